// The device layer in an IOC of the test's own (base's in-process database), against a
// Modbus/TCP server on 127.0.0.1 in the same process: records of each family read what the
// device holds, outputs start from it and write to it, an exception answer and records that
// cannot work show as they should; planned blocks that a device refuses whole, for their count
// or for a hole they bridge, read in the runs it answers.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "alarm.h"
#include "dbAccess.h"
#include "dbUnitTest.h"
#include "epicsExit.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

// What the device holds at the start (the values the records below expect).
const char *const presets[] = {
    "hr:0=215",               // temperature, 21.5 through the record's slope
    "hr:2=16616,0",           // flow, FLOAT32 7.25
    "hr:4=31072,65534",       // counter, INT32_SWAP -100000
    "hr:10=8,2,16320,0,42",   // interlock (bit 3), mode, flowSet 1.5, limitSet
    "hr:16=1,2,3",            // profile
    "ir:0=1013,165,20,65535", // inputRegisters; flags in 1
    "co:3=1",                 // valve
    "di:5=1",                 // door
};

struct ReadCase {
    const char *pv;
    double value;
};

// The device's values as the inputs show them; the outputs' from iocInit's read.
const ReadCase reads[] = {
    {"status", 1},      {"temperature", 21.5}, {"flow", 7.25},    {"counter", -100000},
    {"interlock", 1},   {"mode", 2},           {"flags", 165},    {"valve", 1},
    {"door", 1},        {"flowSet", 1.5},      {"limitSet", 42},  {"modeSet", 2},
    {"valveSet", 1},    {"flowBack", 1.5},     {"limitBack", 42},
};

const epicsInt32 inputRegisters[] = {1013, 165, 20, 65535};

struct WriteCase {
    const char *pv;
    double value;
    char table;  // 'h' holding registers, 'c' coils
    uint16_t address;
    std::vector<uint16_t> words;  // what the device then holds from address on
    const char *readBack;         // the input that follows it
};

const WriteCase writes[] = {
    {"flowSet", 7.5, 'h', 12, {0x40F0, 0x0000}, "flowBack"},
    {"limitSet", -5, 'h', 14, {65531}, "limitBack"},
    {"modeSet", 1, 'h', 11, {1}, "mode"},
    {"valveSet", 0, 'c', 3, {0}, "valve"},
};

const epicsInt16 profile[] = {7, -8, 9};

// Records that cannot work: they never process.
const char *const badRecords[] = {"badOffset", "badLink", "badType", "badCode"};

template <typename T, size_t n>
int countOf(const T (&)[n])
{
    return static_cast<int>(n);
}

// Planned blocks refused whole: the device that serves 8 registers a request holds INT32 values
// over 100..121 (the block planned across 108..119 is 22 long), the one with a hole at 213 a
// register each at 200..220.
struct PlannedCase {
    const char *pv;
    double value;
};

const PlannedCase planned[] = {
    {"short100", 70000},  {"short102", -3},    {"short104", 104},   {"short106", 1 << 20},
    {"short120", -70001}, {"hole200", 200},    {"hole202", 202},    {"hole204", 204},
    {"hole206", 206},     {"hole208", 208},    {"hole210", 210},    {"hole212", 212},
    {"hole214", 214},     {"hole216", 216},    {"hole218", 218},    {"hole220", 220},
};

const char *const shortPresets[] = {"hr:100=1,4464,65535,65533,0,104,16,0", "hr:120=65534,61071"};
const char *const holePresets[] = {"hr:200=200,0,202,0,204,0,206,0,208,0,210,0,212,0,214,0,216,0,218,0,220"};

// What testReads, testWrites, testExceptions, testBadRecords and testPlanned check.
const int plannedTests = (2 * countOf(reads) + 2) + (4 * countOf(writes) + 4) + 9 +
                         (countOf(badRecords) + 2) + 2 * countOf(planned);

#ifdef ZEPHRUN_HAVE_LIBMODBUS

// Waits long, as a shared machine may need, for what the polls and writes bring about.
bool waitUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 400; i++) {
        if (done())
            return true;
        epicsThreadSleep(0.05);
    }
    testDiag("still not so after 20 s");
    return false;
}

bool fieldIs(const char *pv, double want)
{
    DBADDR addr;
    double value;
    long count = 1;
    return dbNameToAddr(pv, &addr) == 0 &&
           dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) == 0 && value == want;
}

std::string field(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

// An output has completed when the device has answered: then it no longer waits (PACT).
void waitCompleted(const char *pv)
{
    waitUntil([pv] { return fieldIs(field(pv, "PACT").c_str(), 0); });
}

std::vector<uint16_t> deviceWords(ModbusSimServer &device, char table, uint16_t address, size_t n)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < n; i++)
        words.push_back(table == 'c' ? device.coil(address + i) : device.holding(address + i));
    return words;
}

void testReads()
{
    for (const ReadCase &c : reads) {
        waitUntil([&c] { return fieldIs(c.pv, c.value); });
        testdbGetFieldEqual(c.pv, DBR_DOUBLE, c.value);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
    waitUntil([] { return fieldIs("inputRegisters.NORD", 4); });
    testdbGetArrFieldEqual("inputRegisters", DBF_LONG, 4, 4, inputRegisters);
    // A periodic scan takes the latest poll.
    waitUntil([] { return fieldIs("connects", 1); });
    testdbGetFieldEqual("connects", DBR_LONG, 1);
}

void testWrites(ModbusSimServer &device)
{
    for (const WriteCase &c : writes) {
        testdbPutFieldOk(c.pv, DBR_DOUBLE, c.value);
        std::vector<uint16_t> words;
        waitUntil([&] { return (words = deviceWords(device, c.table, c.address, c.words.size())) == c.words; });
        testOk(words == c.words, "%s %g: the device holds it from %c:%u", c.pv, c.value, c.table,
               c.address);
        waitCompleted(c.pv);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
        waitUntil([&c] { return fieldIs(c.readBack, c.value); });
        testdbGetFieldEqual(c.readBack, DBR_DOUBLE, c.value);
    }
    testdbPutArrFieldOk("profileSet", DBF_SHORT, 3, profile);
    const std::vector<uint16_t> want = {7, 65528, 9};
    std::vector<uint16_t> words;
    waitUntil([&] { return (words = deviceWords(device, 'h', 16, 3)) == want; });
    testOk(words == want, "profileSet 7 -8 9: the device holds it from h:16");
    waitUntil([] { return fieldIs("profileBack", 7); });
    testdbGetArrFieldEqual("profileBack", DBF_SHORT, 3, 3, profile);
    testdbGetFieldEqual("profileSet.SEVR", DBR_LONG, NO_ALARM);
}

// The device answers "illegal data address": the records say so and the link stays up.
void testExceptions()
{
    waitUntil([] { return fieldIs("missing.STAT", READ_ALARM); });
    testdbGetFieldEqual("missing.STAT", DBR_LONG, READ_ALARM);
    testdbGetFieldEqual("missing.SEVR", DBR_LONG, INVALID_ALARM);
    testdbGetFieldEqual("missingSet.UDF", DBR_UCHAR, 1);  // iocInit's read had no answer
    testdbPutFieldOk("missingSet", DBR_LONG, 1);
    waitCompleted("missingSet");
    testdbGetFieldEqual("missingSet.STAT", DBR_LONG, WRITE_ALARM);
    testdbGetFieldEqual("missingSet.SEVR", DBR_LONG, INVALID_ALARM);
    waitUntil([] {
        DBADDR addr;
        char text[MAX_STRING_SIZE];
        long count = 1;
        return dbNameToAddr("lastError", &addr) == 0 &&
               dbGetField(&addr, DBR_STRING, text, NULL, &count, NULL) == 0 &&
               strcmp(text, "EXCPT PDU: Wrong Addr") == 0;
    });
    testdbGetFieldEqual("lastError", DBR_STRING, "EXCPT PDU: Wrong Addr");
    testdbGetFieldEqual("status", DBR_LONG, 1);
    testdbGetFieldEqual("connects", DBR_LONG, 1);
}

void testBadRecords()
{
    for (const char *pv : badRecords)
        testdbGetFieldEqual(field(pv, "PACT").c_str(), DBR_UCHAR, 1);
    // Processing them does nothing, and they stay without a value.
    testdbPutFieldOk("badCode", DBR_LONG, 1);
    testdbGetFieldEqual("badOffset.UDF", DBR_UCHAR, 1);
}

void testPlanned()
{
    for (const PlannedCase &c : planned) {
        waitUntil([&c] { return fieldIs(c.pv, c.value) && fieldIs(field(c.pv, "SEVR").c_str(), NO_ALARM); });
        testdbGetFieldEqual(c.pv, DBR_DOUBLE, c.value);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
}

void linkTo(const char *name, const ModbusSimServer &device)
{
    char command[128];
    snprintf(command, sizeof command, "ZPR_LinkConfigure %s 127.0.0.1 %d 1 2", name, device.port());
    iocshCmd(command);
}

void runIoc(ModbusSimServer &device, ModbusSimServer &shortDevice, ModbusSimServer &holeDevice)
{
    testdbPrepare();
    testdbReadDatabase("devZephrunTestIoc.dbd", NULL, NULL);
    devZephrunTestIoc_registerRecordDeviceDriver(pdbbase);
    char command[128];
    snprintf(command, sizeof command, "ZPR_LinkConfigure dev 127.0.0.1 %d 1 2", device.port());
    iocshCmd(command);
    iocshCmd("ZPR_PollConfigure dev 3 0 20 100");
    iocshCmd("ZPR_PollConfigure dev 3 5000 2 1000");
    iocshCmd("ZPR_PollConfigure dev 4 0 4 100");
    iocshCmd("ZPR_PollConfigure dev 1 0 8 100");
    iocshCmd("ZPR_PollConfigure dev 2 0 8 100");
    testdbReadDatabase("devZephrunDbTest.db", NULL, "L=dev");
    linkTo("short", shortDevice);
    iocshCmd("ZPR_PlanConfigure short 12 256");
    linkTo("holes", holeDevice);
    testdbReadDatabase("devZephrunPlanTest.db", NULL, "S=short,H=holes");
    testIocInitOk();

    testReads();
    testWrites(device);
    testExceptions();
    testBadRecords();
    testPlanned();

    // The IOC's exit stops the link workers before the database goes; shutting down after it
    // finds nothing left to do.
    epicsExitCallAtExits();
    testIocShutdownOk();
    testdbCleanup();
}

#endif

}  // namespace

MAIN(devZephrunDbTest)
{
    testPlan(plannedTests);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    SimOptions options;
    options.port = 0;
    options.presets.assign(presets, presets + countOf(presets));
    ModbusSimServer device(options);
    if (!device.listening())
        testAbort("no Modbus/TCP server on 127.0.0.1: %s", device.error().c_str());
    device.start();
    SimOptions shortOptions;
    shortOptions.port = 0;
    shortOptions.maxRegisters = 8;
    shortOptions.presets.assign(shortPresets, shortPresets + countOf(shortPresets));
    ModbusSimServer shortDevice(shortOptions);
    SimOptions holeOptions;
    holeOptions.port = 0;
    holeOptions.presets.assign(holePresets, holePresets + countOf(holePresets));
    ModbusSimServer holeDevice(holeOptions);
    std::string reply;
    if (!shortDevice.listening() || !holeDevice.listening() || !holeDevice.command("fail hr:213 2", reply))
        testAbort("no Modbus/TCP servers on 127.0.0.1 for the planned blocks: %s %s", shortDevice.error().c_str(),
                  holeDevice.error().c_str());
    shortDevice.start();
    holeDevice.start();
    runIoc(device, shortDevice, holeDevice);
    holeDevice.stop();
    shortDevice.stop();
    device.stop();
#else
    testSkip(plannedTests, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
