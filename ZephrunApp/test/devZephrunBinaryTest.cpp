// bi, bo, mbbi, mbbo, mbbiDirect and mbboDirect records, each a table of cases, in the test IOC
// against a Modbus/TCP server in the same process: bits of registers (bit 15 among them, and
// bits of byte-swapped types as the type reads the value), coils and discrete inputs (the last
// of a block among them), fields of NOBT and SHFT, states, values before a block's first poll,
// outputs that start from the device (or from a value none of their states has), writes read
// back, and writes that the device answers with an exception. Bits and fields of registers
// written alone are devZephrunDbTest's (devZephrunBitsTest.db).
#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

// 0xFFFE (bit 15 set); 0xA5 for the multi-bit records and 0x0005 for bits; bit patterns with
// bit 15 set; 0xC3A5 for the byte-swapped types; 0x1A5 for an mbbo of NOBT 4 from bit 4; an mbbo
// whose value is none of its states (7) and an mbboDirect's 0xA5C3.
const char *const presets[] = {
    "hr:100=0xFFFE", "hr:121=0xA5,5", "co:10=1,0,1,1", "co:50=1", "co:79=1", "di:20=1,1,0",
    "hr:442=0x1A5", "hr:660=0xA5C3,0x8000,0xC3A5", "hr:730=7,0xA5C3",
};

const char *const polls[] = {"3 100 40 200", "1 0 80 200", "2 0 40 200", "3 660 10 200"};

const Shows reads[] = {
    {"i_mbbi", "10", NO_ALARM, NO_ALARM},
    {"i_mbbid", "165", NO_ALARM, NO_ALARM},
    {"i_mbbid.B0", "1", NO_ALARM, NO_ALARM},
    {"i_mbbid.B1", "0", NO_ALARM, NO_ALARM},
    {"i_bit0", "1", NO_ALARM, NO_ALARM},
    {"i_bit1", "0", NO_ALARM, NO_ALARM},
    {"i_bit2", "1", NO_ALARM, NO_ALARM},
    {"i_bit15", "1", NO_ALARM, NO_ALARM},
    {"i_coil10", "1", NO_ALARM, NO_ALARM},
    {"i_coil11", "0", NO_ALARM, NO_ALARM},
    {"i_di20", "1", NO_ALARM, NO_ALARM},
    {"i_di22", "0", NO_ALARM, NO_ALARM},
    {"e_lastcoil", "1", NO_ALARM, NO_ALARM},
    // Bit patterns take bit 15 as it is.
    {"v_mbbid15", "42435", NO_ALARM, NO_ALARM},
    {"v_mbbid15.BF", "1", NO_ALARM, NO_ALARM},
    {"v_mbbi8000", "1", NO_ALARM, NO_ALARM},
    {"v_bi15", "1", NO_ALARM, NO_ALARM},
    // Bits 1, 9 and 14 of 0xA5C3 are 1, 0, 0; of 0xC3A5 they are 0, 1, 1.
    {"v_bsbit1", "1", NO_ALARM, NO_ALARM},
    {"v_bsbit9", "0", NO_ALARM, NO_ALARM},
    {"v_bsbit14", "0", NO_ALARM, NO_ALARM},
    {"v_bsintbit9", "0", NO_ALARM, NO_ALARM},
    {"v_bit1", "0", NO_ALARM, NO_ALARM},
    {"v_bit9", "1", NO_ALARM, NO_ALARM},
    {"v_bit14", "1", NO_ALARM, NO_ALARM},
    // Outputs start from the device.
    {"o_bo", "1", NO_ALARM, NO_ALARM},
    {"o_mbbo_boot", "10", NO_ALARM, NO_ALARM},
    {"w_mbbod15", "42435", NO_ALARM, NO_ALARM},
    // An mbbo whose device value is none of its states starts UDF.
    {"w_mbbo", nullptr, UDF_ALARM, INVALID_ALARM},
};

const Leaves writes[] = {
    {"o_mbbo", "10", "hr:413", "160", NO_ALARM, NO_ALARM},
    {"o_mbbod", "165", "hr:414", "165", NO_ALARM, NO_ALARM},
    {"o_bo", "0", "co:50", "0", NO_ALARM, NO_ALARM},
    {"o_mbbod4", "9", "hr:415", "9", NO_ALARM, NO_ALARM},
    {"w_mbbod15", "23235", "hr:731", "23235", NO_ALARM, NO_ALARM},
    {"w_mbbod15", "42435", "hr:731", "42435", NO_ALARM, NO_ALARM},
    // Its first write is good.
    {"w_mbbo", "1", "hr:730", "2", NO_ALARM, NO_ALARM},
};

const Shows readBacks[] = {{"rb_bo", "0", NO_ALARM, NO_ALARM}};

const Leaves answered[] = {
    {"f_mbbo", "2", "hr:1303", "2", NO_ALARM, NO_ALARM},
    {"f_mbbod", "163", "hr:1304", "163", NO_ALARM, NO_ALARM},
    {"f_bo", "1", "co:304", "1", NO_ALARM, NO_ALARM},
};

const char *const beforeFirstPoll[] = {"n_bi"};

}  // namespace

MAIN(devZephrunBinaryTest)
{
    Family family;
    family.presets.assign(presets, presets + countOf(presets));
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunBinaryTest.db", ""}};
    family.otherLinks = true;
    return runFamily(family, [](ModbusSimServer &device) {
        testShows(reads, countOf(reads));
        testBeforeFirstPoll(beforeFirstPoll, countOf(beforeFirstPoll));
        testLeaves(device, writes, countOf(writes));
        testShows(readBacks, countOf(readBacks));
        testAnswered(device, answered, countOf(answered));
    });
}
