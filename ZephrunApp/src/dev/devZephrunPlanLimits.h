// How far a link's planned blocks may reach: the widest run of addresses that no record asks for
// that a block reads along, and the most values one planned read carries, for registers and for
// bits. Set for a link by ZPR_PlanConfigure before iocInit.
#ifndef INC_devZephrunPlanLimits_H
#define INC_devZephrunPlanLimits_H

#include <string>

namespace zephrunDev {

// By default a block reads along gaps of up to 16 registers or 256 bits: reading addresses that
// no record names is cheap, but on some devices it is not harmless (holes in the map answered
// with an exception, registers cleared by reading), so a link bridges wider gaps only when told
// to. The largest reads are the protocol's, 125 registers and 2000 bits.
struct PlanLimits {
    unsigned registerGap = 16, bitGap = 256;
    unsigned maxRegisters = 125, maxBits = 2000;
};

// How many values a block of a code may span, and the longest run of addresses between two
// ranges that a block reads along.
struct CodeLimits {
    unsigned maxCount, maxGap;
};

// A read code's limits; {0, 0} for a code that is not a read.
CodeLimits codeLimits(unsigned fcode, const PlanLimits &limits = PlanLimits());

// The arguments of ZPR_PlanConfigure after the link's name, as the shell gave them (null when
// left out; the largest reads may be): the limits, or why they are refused ("bad register gap
// '126' (0 to 125)").
std::string parsePlanLimits(const char *registerGap, const char *bitGap, const char *maxRegisters,
                            const char *maxBits, PlanLimits &limits);

}  // namespace zephrunDev

#endif
