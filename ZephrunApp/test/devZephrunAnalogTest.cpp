// ai and ao records, each a table of cases, in the test IOC against a Modbus/TCP server in the
// same process: every register type they read and write, the SLOPE and LINEAR conversions, the
// last register of a block, the time of the poll (TSE -2), values before a block's first poll,
// outputs that start from the device (or stay UDF), writes at and beyond each type's limits
// (those beyond never sent) and writes that the device answers with an exception.
#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

// hr 100..: INT16 -2; INT32 -100000 (and swapped); UINT32 2000000000 (and swapped); FLOAT32
// 3.14 (and swapped); FLOAT64 -2.5 (and swapped); 1000 for a conversion; the last register of
// the block 100..139; 123 and 2.5 for the outputs; UINT32 0xFFFFFFFF; the LINEAR conversions'
// ends.
const char *const presets[] = {
    "hr:100=-2,0xFFFE,0x7960,0x7960,0xFFFE,0x7735,0x9400,0x9400,0x7735",
    "hr:109=0x4048,0xF5C3,0xF5C3,0x4048,0xC004,0,0,0,0,0,0,0xC004",
    "hr:123=1000",
    "hr:139=777",
    "hr:400=123,0,0x4020,0",
    "ir:200=0x1234",
    "hr:663=0xFFFF,0xFFFF,32767,-32768,65535,0",
};

const char *const polls[] = {"3 100 40 200", "4 200 10 200", "3 400 40 200", "3 500 120 200", "3 660 10 200"};

const Shows reads[] = {
    {"i_int16", "-2", NO_ALARM, NO_ALARM},
    {"i_int16.UDF", "0", NO_ALARM, NO_ALARM},
    {"i_uint16", "65534", NO_ALARM, NO_ALARM},
    {"i_int32", "-100000", NO_ALARM, NO_ALARM},
    {"i_int32s", "-100000", NO_ALARM, NO_ALARM},
    {"i_uint32", "2000000000", NO_ALARM, NO_ALARM},
    {"i_uint32s", "2000000000", NO_ALARM, NO_ALARM},
    {"i_f32", "3.1400001049041748", NO_ALARM, NO_ALARM},
    {"i_f32s", "3.1400001049041748", NO_ALARM, NO_ALARM},
    // Floating types set VAL; the good poll clears UDF (3.14's ai record does not).
    {"i_f32.UDF", "0", NO_ALARM, NO_ALARM},
    {"i_f64", "-2.5", NO_ALARM, NO_ALARM},
    {"i_f64s", "-2.5", NO_ALARM, NO_ALARM},
    {"i_f64s.UDF", "0", NO_ALARM, NO_ALARM},
    {"i_linear", "510", NO_ALARM, NO_ALARM},
    {"i_periodic", "-2", NO_ALARM, NO_ALARM},
    {"i_ir", "4660", NO_ALARM, NO_ALARM},
    {"e_last16", "777", NO_ALARM, NO_ALARM},
    {"v_aiu32max", "4294967295", NO_ALARM, NO_ALARM},
    {"v_lin16", "10", NO_ALARM, NO_ALARM},
    {"v_lin16low", "-10", NO_ALARM, NO_ALARM},
    {"v_linu16", "100", NO_ALARM, NO_ALARM},
    {"v_linu16low", "0", NO_ALARM, NO_ALARM},
    // Outputs start from the device; the one whose device never answered stays UDF.
    {"o_ao16", "123", NO_ALARM, NO_ALARM},
    {"o_ao16.UDF", "0", NO_ALARM, NO_ALARM},
    {"o_aof32", "2.5", NO_ALARM, NO_ALARM},
    {"g_out", nullptr, UDF_ALARM, INVALID_ALARM},
    {"g_out.UDF", "1", UDF_ALARM, INVALID_ALARM},
};

const Leaves writes[] = {
    {"o_ao16", "-5", "hr:400", "65531", NO_ALARM, NO_ALARM},
    {"o_aof32", "1.25", "hr:402", "16288 0", NO_ALARM, NO_ALARM},
    {"o_aoi32s", "-100000", "hr:404", "31072 65534", NO_ALARM, NO_ALARM},
    {"o_aof64", "-2.5", "hr:406", "49156 0 0 0", NO_ALARM, NO_ALARM},
    {"o_aolinear", "510", "hr:424", "1000", NO_ALARM, NO_ALARM},
    // The largest and smallest values of each type.
    {"w_aoi16", "32767", "hr:741", "32767", NO_ALARM, NO_ALARM},
    {"w_i32", "2147483647", "hr:743", "32767 65535", NO_ALARM, NO_ALARM},
    {"w_i32", "-2147483648", "hr:743", "32768 0", NO_ALARM, NO_ALARM},
    {"w_u32", "4294967295", "hr:745", "65535 65535", NO_ALARM, NO_ALARM},
    {"w_f32", "3.4e38", "hr:750", "32639 51614", NO_ALARM, NO_ALARM},
    {"w_f32", "-3.4028235e38", "hr:750", "65407 65535", NO_ALARM, NO_ALARM},
    {"w_f32", "3.4028235e38", "hr:750", "32639 65535", NO_ALARM, NO_ALARM},
    {"w_i64", "-1e15", "hr:752", "65532 29313 23353 32768", NO_ALARM, NO_ALARM},
    {"w_u64", "1.8e19", "hr:734", "63948 55457 50440 0", NO_ALARM, NO_ALARM},
};

// The same writes read back through the polls.
const Shows readBacks[] = {{"rb_ao16", "-5", NO_ALARM, NO_ALARM}};

// What no type holds is not sent: HW_LIMIT INVALID, the device keeps the value before.
const Leaves beyond[] = {
    {"w_aoi16", "40000", "hr:741", "32767", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i32", "2147483648", "hr:743", "32768 0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i32", "-2147483649", "hr:743", "32768 0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u32", "4294967296", "hr:745", "65535 65535", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u32", "-1", "hr:745", "65535 65535", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_f32", "3.5e38", "hr:750", "32639 65535", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_f32", "3.4028236e38", "hr:750", "32639 65535", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i64", "1e19", "hr:752", "65532 29313 23353 32768", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_i64", "9223372036854775808", "hr:752", "65532 29313 23353 32768", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u64", "18446744073709551616", "hr:734", "63948 55457 50440 0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u64", "2e19", "hr:734", "63948 55457 50440 0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"w_u64", "-1", "hr:734", "63948 55457 50440 0", HW_LIMIT_ALARM, INVALID_ALARM},
};

// The next value that fits clears the alarm.
const Leaves fitsAgain[] = {{"w_aoi16", "5", "hr:741", "5", NO_ALARM, NO_ALARM}};

const Leaves answered[] = {{"f_ao", "-7", "hr:1300", "65529", NO_ALARM, NO_ALARM}};

// Every layout of ai and ao; the 64-bit ones where the base has no int64 records (exact below 2^53).
const Layout layouts[] = {
    {"UINT32", "ai", "ao", "0xB2D0,0x5E00", "3000000000"},
    {"UINT32_SWAP", "ai", "ao", "0x5E00,0xB2D0", "3000000000"},
    {"UINT32_BS", "ai", "ao", "0xD0B2,0x005E", "3000000000"},
    {"UINT32_SWAP_BS", "ai", "ao", "0x005E,0xD0B2", "3000000000"},
    {"FLOAT32", "ai", "ao", "0xC2F6,0xE979", "-123.45600128173828"},
    {"FLOAT32_SWAP", "ai", "ao", "0xE979,0xC2F6", "-123.45600128173828"},
    {"FLOAT32_BS", "ai", "ao", "0xF6C2,0x79E9", "-123.45600128173828"},
    {"FLOAT32_SWAP_BS", "ai", "ao", "0x79E9,0xF6C2", "-123.45600128173828"},
    {"FLOAT64", "ai", "ao", "0xC0FE,0x240C,0x9FBE,0x76C9", "-123456.789"},
    {"FLOAT64_SWAP", "ai", "ao", "0x76C9,0x9FBE,0x240C,0xC0FE", "-123456.789"},
    {"FLOAT64_BS", "ai", "ao", "0xFEC0,0x0C24,0xBE9F,0xC976", "-123456.789"},
    {"FLOAT64_SWAP_BS", "ai", "ao", "0xC976,0xBE9F,0x0C24,0xFEC0", "-123456.789"},
#ifndef ZEPHRUN_INT64_RECORDS
    {"INT64", "ai", "ao", "0xFFFE,0xFFFD,0xFFFC,0xFFFC", "-281483566841860"},
    {"INT64_SWAP", "ai", "ao", "0xFFFC,0xFFFC,0xFFFD,0xFFFE", "-281483566841860"},
    {"INT64_BS", "ai", "ao", "0xFEFF,0xFDFF,0xFCFF,0xFCFF", "-281483566841860"},
    {"INT64_SWAP_BS", "ai", "ao", "0xFCFF,0xFCFF,0xFDFF,0xFEFF", "-281483566841860"},
    {"UINT64", "ai", "ao", "0x0001,0x0002,0x0003,0x0004", "281483566841860"},
    {"UINT64_SWAP", "ai", "ao", "0x0004,0x0003,0x0002,0x0001", "281483566841860"},
    {"UINT64_BS", "ai", "ao", "0x0100,0x0200,0x0300,0x0400", "281483566841860"},
    {"UINT64_SWAP_BS", "ai", "ao", "0x0400,0x0300,0x0200,0x0100", "281483566841860"},
#endif
};

const unsigned layoutsFrom = 500;

const char *const beforeFirstPoll[] = {"n_ai"};

bool stampOf(const char *pv, epicsTimeStamp &stamp)
{
    DBADDR addr;
    if (dbNameToAddr(pv, &addr) != 0)
        return false;
    dbScanLock(addr.precord);
    stamp = addr.precord->time;
    dbScanUnlock(addr.precord);
    return true;
}

// TSE -2: both records carry the time of their poll, the same one.
void testPollTime()
{
    epicsTimeStamp one = {0, 0}, two = {0, 0};
    bool same = waitFor([&] {
        return stampOf("i_tse1", one) && stampOf("i_tse2", two) && one.secPastEpoch != 0 &&
               one.secPastEpoch == two.secPastEpoch && one.nsec == two.nsec;
    });
    testOk(same, "i_tse1 and i_tse2 carry the time of the same poll (%u.%09u, %u.%09u)", one.secPastEpoch, one.nsec,
           two.secPastEpoch, two.nsec);
}

}  // namespace

MAIN(devZephrunAnalogTest)
{
    Family family;
    family.presets.assign(presets, presets + countOf(presets));
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunAnalogTest.db", ""}};
    family.layouts = layouts;
    family.layoutCount = countOf(layouts);
    family.layoutsFrom = layoutsFrom;
    family.otherLinks = true;
    return runFamily(family, [](ModbusSimServer &device) {
        testShows(reads, countOf(reads));
        testPollTime();
        testBeforeFirstPoll(beforeFirstPoll, countOf(beforeFirstPoll));
        testLeaves(device, writes, countOf(writes));
        testShows(readBacks, countOf(readBacks));
        testRefused(device, beyond, countOf(beyond));
        testLeaves(device, fitsAgain, countOf(fitsAgain));
        testAnswered(device, answered, countOf(answered));
        testLayouts(device, layouts, countOf(layouts), layoutsFrom);
    });
}
