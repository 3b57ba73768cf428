// waveform, aai and aao records of numbers, each a table of cases, in the test IOC against a
// Modbus/TCP server in the same process: elements of each width from registers, input
// registers and coils; a value beyond a FLOAT element, refused; values before a block's first
// poll; outputs that start from the device; writes of registers and coils, of fewer elements
// than NELM (the device keeps the others) and of 64-bit elements; and writes that the device
// answers with an exception (also 3.14's aao, whose record does not call the device support
// again at completion).
#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

// INT16 -2 -2 31072; FLOAT64_SWAP -2.5; FLOAT32 1.5 and -0.25; coils; an output's 5 -6 7;
// INT64_SWAP 1234605616436508552; FLOAT64 1e300. Input registers hold their addresses.
const char *const presets[] = {
    "hr:100=-2,0xFFFE,0x7960", "hr:117=0,0,0,0xC004", "hr:130=0x3FC0,0,0xBE80,0", "co:10=1,0,1,1",
    "hr:443=5,-6,7",           "hr:608=0x7788,0x5566,0x3344,0x1122",            "hr:720=0x7E37,0xE43C,0x8800,0x759C",
};

const char *const polls[] = {"3 100 40 200", "4 300 5 200", "1 0 20 200", "3 600 12 200", "3 720 4 200"};

const Shows reads[] = {
    {"i_wf", "-2 -2 31072", NO_ALARM, NO_ALARM},
    {"i_wff", "1.5 -0.25", NO_ALARM, NO_ALARM},
    {"i_wfir", "300 301 302 303 304", NO_ALARM, NO_ALARM},
    {"i_aaico", "1 0 1 1", NO_ALARM, NO_ALARM},
    {"i_aaif64", "-2.5", NO_ALARM, NO_ALARM},
    {"v_wfbig", nullptr, HW_LIMIT_ALARM, INVALID_ALARM},
    {"o_aao_boot", "5 -6 7", NO_ALARM, NO_ALARM},
};

const Shows newReads[] = {{"v_wf64", "1234605616436508552", NO_ALARM, NO_ALARM}};

const Leaves writes[] = {
    {"o_aao16", "1 -2 3", "hr:420", "1 65534 3", NO_ALARM, NO_ALARM},
    {"o_aaoco", "1 0 1 1", "co:60", "1 0 1 1", NO_ALARM, NO_ALARM},
};

// A put of fewer elements than NELM writes those alone; the device keeps the others (99, set
// by the device before).
const Leaves fewer[] = {{"o_aao16", "7 8", "hr:420", "7 8 99", NO_ALARM, NO_ALARM}};

const Leaves newWrites[] = {{"v_aao64", "1 4294967296", "hr:780", "0 0 0 1 0 1 0 0", NO_ALARM, NO_ALARM}};

const Leaves answered[] = {
    {"f_aao", "5 -6", "hr:1307", "5 65530", NO_ALARM, NO_ALARM},
    {"f_aaoco", "1 0 1", "co:300", "1 0 1", NO_ALARM, NO_ALARM},
};

const char *const beforeFirstPoll[] = {"n_wf"};

}  // namespace

MAIN(devZephrunArrayTest)
{
    Family family;
    family.presets.assign(presets, presets + countOf(presets));
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunArrayTest.db", ""}};
    if (newRecords())
        family.loads.push_back(Load{"devZephrunArrayFrom3161.db", ""});
    family.otherLinks = true;
    return runFamily(family, [](ModbusSimServer &device) {
        testShows(reads, countOf(reads));
        testBeforeFirstPoll(beforeFirstPoll, countOf(beforeFirstPoll));
        testLeaves(device, writes, countOf(writes));
        deviceCommand(device, "set hr:422=99");
        testLeaves(device, fewer, countOf(fewer));
        testAnswered(device, answered, countOf(answered));
        if (newRecords()) {
            testShows(newReads, countOf(newReads));
            testLeaves(device, newWrites, countOf(newWrites));
        }
    });
}
