#include "devZephrunPlanLimits.h"

#include <errno.h>
#include <stdlib.h>

#include "devZephrunFunctions.h"

namespace zephrunDev {

namespace {

const unsigned registerCount = 125, bitCount = 2000;  // one read's most

// A whole number from low to high, decimal or 0x hexadecimal.
bool parseCount(const char *text, unsigned long low, unsigned long high, unsigned &value)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long number = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<unsigned>(number);
    return true;
}

std::string fault(const char *what, const char *text, unsigned low, unsigned high)
{
    return std::string(text ? "bad " : "no ") + what + (text ? " '" + std::string(text) + "'" : std::string()) +
           " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
}

}  // namespace

CodeLimits codeLimits(unsigned fcode, const PlanLimits &limits)
{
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
    PlanLimits parsed;
    if (!parseCount(registerGap, 0, registerCount, parsed.registerGap))
        return fault("register gap", registerGap, 0, registerCount);
    if (!parseCount(bitGap, 0, bitCount, parsed.bitGap))
        return fault("bit gap", bitGap, 0, bitCount);
    if (maxRegisters && !parseCount(maxRegisters, 1, registerCount, parsed.maxRegisters))
        return fault("largest register read", maxRegisters, 1, registerCount);
    if (maxBits && !parseCount(maxBits, 1, bitCount, parsed.maxBits))
        return fault("largest bit read", maxBits, 1, bitCount);
    limits = parsed;
    return std::string();
}

}  // namespace zephrunDev
