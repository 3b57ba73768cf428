/*
 * Supplies the limits that planBlocks obeys for each function code, and reads a link's own limits
 * from shell text. All arguments go through one ArgCheck, and the caller's limits are assigned
 * only once it reports them good, so a refused call changes nothing.
 */
#include "devZephrunPlanLimits.h"

#include "devZephrunArgs.h"
#include "devZephrunFunctions.h"

namespace zephrunDev {

namespace {

const unsigned registerCount = 125, bitCount = 2000;  // one read's most

}  // namespace

CodeLimits codeLimits(unsigned fcode, const PlanLimits &limits)
{
    // Unknown codes and writes get a largest count of 0, with which planBlocks leaves their ranges
    // out.
    const FunctionCode *function = findFunction(fcode);
    if (!function || function->write)
        return CodeLimits{0, 0};
    if (function->bits)
        return CodeLimits{limits.maxBits, limits.bitGap};
    return CodeLimits{limits.maxRegisters, limits.registerGap};
}

std::string parsePlanLimits(const char *registerGap, const char *bitGap, const char *maxRegisters,
                            const char *maxBits, PlanLimits &limits)
{
    const std::string registerRange = "0 to " + std::to_string(registerCount);
    const std::string bitRange = "0 to " + std::to_string(bitCount);
    long registers = 0, bits = 0, mostRegisters = limits.maxRegisters, mostBits = limits.maxBits;
    ArgCheck check;
    check.given("register gap", registerGap, registerRange.c_str())
        .number("register gap", registerGap, 0, registerCount, registers)
        .given("bit gap", bitGap, bitRange.c_str())
        .number("bit gap", bitGap, 0, bitCount, bits);
    // Holds the defaults: a largest read left out goes back to 125 or 2000, even if the limits
    // passed in held another value.
    PlanLimits parsed;
    // The least is 1, not 0 as for the gaps: a gap of 0 still joins adjacent ranges, but a largest
    // read of 0 would plan nothing.
    if (maxRegisters)
        check.number("largest register read", maxRegisters, 1, registerCount, mostRegisters);
    else
        mostRegisters = parsed.maxRegisters;
    if (maxBits)
        check.number("largest bit read", maxBits, 1, bitCount, mostBits);
    else
        mostBits = parsed.maxBits;
    if (!check.good())
        return check.fault();
    limits.registerGap = static_cast<unsigned>(registers);
    limits.bitGap = static_cast<unsigned>(bits);
    limits.maxRegisters = static_cast<unsigned>(mostRegisters);
    limits.maxBits = static_cast<unsigned>(mostBits);
    return std::string();
}

}  // namespace zephrunDev
