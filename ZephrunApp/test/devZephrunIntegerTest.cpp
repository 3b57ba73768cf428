// longin, longout, int64in and int64out records, each a table of cases, in the test IOC against
// a Modbus/TCP server in the same process: every integer and BCD register type read and
// written, values beyond the field (a bad BCD nibble, a UINT32 beyond longin, 2^63 beyond
// int64in), the last register of a block, values before a block's first poll, outputs that
// start from the device, writes at and beyond each type's limits (those beyond never sent) and
// writes that the device answers with an exception.
#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

// hr 100..: INT16 -2, INT32 -100000; the block 100..139 ending in INT32 66313; an output's
// INT32 -100000; 2^63 as UINT64; BCD with a bad nibble; UINT32 0xFFFFFFFF; ir 201 UINT32_SWAP.
const char *const presets[] = {
    "hr:100=-2,0xFFFE,0x7960", "hr:138=1,777", "hr:440=0xFFFE,0x7960", "hr:640=0x8000,0,0,0",
    "hr:662=0x12A4,0xFFFF,0xFFFF", "ir:200=0x1234,0x5678,0x1234",
};

const char *const polls[] = {"3 100 40 200", "4 200 10 200", "3 500 120 200", "3 640 30 200"};

const Shows reads[] = {
    {"i_li32", "-100000", NO_ALARM, NO_ALARM},
    {"i_liu16", "65534", NO_ALARM, NO_ALARM},
    {"i_liir", "305419896", NO_ALARM, NO_ALARM},
    {"e_last32", "66313", NO_ALARM, NO_ALARM},
    {"v_bcdbad", nullptr, HW_LIMIT_ALARM, INVALID_ALARM},
    {"v_liu32max", nullptr, HW_LIMIT_ALARM, INVALID_ALARM},
    {"o_lo_boot", "-100000", NO_ALARM, NO_ALARM},
};

const Shows newReads[] = {
    {"v_i64u64max", "4294967295", NO_ALARM, NO_ALARM},
    {"v_i64u64big", nullptr, HW_LIMIT_ALARM, INVALID_ALARM},
};

const Leaves writes[] = {
    {"o_lou16", "40000", "hr:410", "40000", NO_ALARM, NO_ALARM},
    {"o_lo32", "-100000", "hr:411", "65534 31072", NO_ALARM, NO_ALARM},
    {"o_lou16", "1234", "hr:410", "1234", NO_ALARM, NO_ALARM},
    {"w_i16", "32767", "hr:740", "32767", NO_ALARM, NO_ALARM},
    {"w_i16", "-32768", "hr:740", "32768", NO_ALARM, NO_ALARM},
    {"w_u16", "65535", "hr:742", "65535", NO_ALARM, NO_ALARM},
    {"w_u16", "0", "hr:742", "0", NO_ALARM, NO_ALARM},
    {"w_bcd", "9999", "hr:747", "39321", NO_ALARM, NO_ALARM},
    {"w_bcd32", "99999999", "hr:748", "39321 39321", NO_ALARM, NO_ALARM},
};

// 64-bit values whole, which Channel Access would carry as a double.
const Leaves newWrites[] = {
    {"w_i64max", "9223372036854775807", "hr:795", "32767 65535 65535 65535", NO_ALARM, NO_ALARM},
    {"w_i64max", "-9223372036854775808", "hr:795", "32768 0 0 0", NO_ALARM, NO_ALARM},
    {"w_u64out", "0", "hr:790", "0 0 0 0", NO_ALARM, NO_ALARM},
};

const Leaves beyond[] = {
    {"w_i16", "32768", "hr:740", "32768", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i16", "70000", "hr:740", "32768", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i16", "-32769", "hr:740", "32768", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u16", "65536", "hr:742", "0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u16", "-1", "hr:742", "0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_bcd", "10000", "hr:747", "39321", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_bcd", "-1", "hr:747", "39321", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_bcd32", "100000000", "hr:748", "39321 39321", HW_LIMIT_ALARM, INVALID_ALARM},
};

const Leaves newBeyond[] = {{"w_u64out", "-1", "hr:790", "0 0 0 0", HW_LIMIT_ALARM, INVALID_ALARM}};

const Leaves fitsAgain[] = {{"w_i16", "5", "hr:740", "5", NO_ALARM, NO_ALARM}};

const Leaves answered[] = {{"f_lo", "70001", "hr:1301", "1 4465", NO_ALARM, NO_ALARM}};
const Leaves newAnswered[] = {{"f_i64", "-3", "hr:1310", "65535 65535 65535 65533", NO_ALARM, NO_ALARM}};

// Every integer and BCD layout; the 64-bit ones through int64in and int64out where the base has
// them (through ai and ao in devZephrunAnalogTest where it does not).
const Layout layouts[] = {
    {"INT16", "longin", "longout", "0xA5C3", "-23101"},
    {"INT16_BS", "longin", "longout", "0xC3A5", "-23101"},
    {"UINT16", "longin", "longout", "0xA5C3", "42435"},
    {"UINT16_BS", "longin", "longout", "0xC3A5", "42435"},
    {"INT32", "longin", "longout", "0x1122,0x3344", "287454020"},
    {"INT32_SWAP", "longin", "longout", "0x3344,0x1122", "287454020"},
    {"INT32_BS", "longin", "longout", "0x2211,0x4433", "287454020"},
    {"INT32_SWAP_BS", "longin", "longout", "0x4433,0x2211", "287454020"},
    {"BCD", "longin", "longout", "0x1234", "1234"},
    {"BCD_BS", "longin", "longout", "0x3412", "1234"},
    {"BCD32", "longin", "longout", "0x9876,0x5432", "98765432"},
    {"BCD32_SWAP", "longin", "longout", "0x5432,0x9876", "98765432"},
    {"BCD32_BS", "longin", "longout", "0x7698,0x3254", "98765432"},
    {"BCD32_SWAP_BS", "longin", "longout", "0x3254,0x7698", "98765432"},
#ifdef ZEPHRUN_INT64_RECORDS
    {"INT64", "int64in", "int64out", "0x1122,0x3344,0x5566,0x7788", "1234605616436508552"},
    {"INT64_SWAP", "int64in", "int64out", "0x7788,0x5566,0x3344,0x1122", "1234605616436508552"},
    {"INT64_BS", "int64in", "int64out", "0x2211,0x4433,0x6655,0x8877", "1234605616436508552"},
    {"INT64_SWAP_BS", "int64in", "int64out", "0x8877,0x6655,0x4433,0x2211", "1234605616436508552"},
    {"UINT64", "int64in", "int64out", "0x7FFF,0xFFFF,0xFFFF,0xFFFE", "9223372036854775806"},
    {"UINT64_SWAP", "int64in", "int64out", "0xFFFE,0xFFFF,0xFFFF,0x7FFF", "9223372036854775806"},
    {"UINT64_BS", "int64in", "int64out", "0xFF7F,0xFFFF,0xFFFF,0xFEFF", "9223372036854775806"},
    {"UINT64_SWAP_BS", "int64in", "int64out", "0xFEFF,0xFFFF,0xFFFF,0xFF7F", "9223372036854775806"},
#endif
};

const unsigned layoutsFrom = 500;

const char *const beforeFirstPoll[] = {"n_li"};

}  // namespace

MAIN(devZephrunIntegerTest)
{
    Family family;
    family.presets.assign(presets, presets + countOf(presets));
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunIntegerTest.db", ""}};
    if (newRecords())
        family.loads.push_back(Load{"devZephrunIntegerFrom3161.db", ""});
    family.layouts = layouts;
    family.layoutCount = countOf(layouts);
    family.layoutsFrom = layoutsFrom;
    family.otherLinks = true;
    return runFamily(family, [](ModbusSimServer &device) {
        testShows(reads, countOf(reads));
        testBeforeFirstPoll(beforeFirstPoll, countOf(beforeFirstPoll));
        testLeaves(device, writes, countOf(writes));
        testRefused(device, beyond, countOf(beyond));
        testLeaves(device, fitsAgain, countOf(fitsAgain));
        testAnswered(device, answered, countOf(answered));
        if (newRecords()) {
            testShows(newReads, countOf(newReads));
            testLeaves(device, newWrites, countOf(newWrites));
            testRefused(device, newBeyond, countOf(newBeyond));
            testAnswered(device, newAnswered, countOf(newAnswered));
        }
        testLayouts(device, layouts, countOf(layouts), layoutsFrom);
    });
}
