// The device layer at the edges, in an IOC of the test's own against a Modbus/TCP server in
// the same process: bits of byte-swapped registers, the largest float, the lines ENABLE
// prints, and the lines of link texts that are wrong in one word.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "alarm.h"
#include "dbAccess.h"
#include "dbUnitTest.h"
#include "epicsExit.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "errlog.h"
#include "iocsh.h"
#include "testMain.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const char *const presets[] = {
    "hr:0=0xC3A5,0xA5C3",
    "hr:20=0x47EF,0xFFFF,0xE54D,0xAFF8",  // FLOAT64 3.4028235e38
};

struct BitCase {
    const char *pv;
    int value;
};

// Bits 1, 9 and 14 of 0xA5C3 (UINT16_BS over 0xC3A5) are 1, 0, 0; of 0xC3A5 they would be
// 0, 1, 1.
const BitCase bits[] = {
    {"bsBit1", 1}, {"bsBit9", 0}, {"bsBit14", 0}, {"bsIntBit9", 0}, {"bit1", 1}, {"bit14", 0},
};

const char *const badLines[] = {
    "devZephrun: badSecondType.INP: a second type 'INT64' after 'INT32_SWAP'",
    "devZephrun: badReadback.OUT: bad offset 'readback'",
    "devZephrun: badNoOffset.INP: no offset after function code '0': "
    "expected 'link fcode offset[.bit] [type [count]] [readback]'",
    "devZephrun: badCount.INP: count '4' after 'INT16': a count follows a STRING type only",
    "devZephrun: badAfter.OUT: 'INT16' after 'readback', which comes last",
    // The codes of a record type: its direction's in the function table, of what it reaches;
    // Mask Write Register is the device layer's own.
    "devZephrun: badCodeRead.OUT: function code 3 does not fit the record type",
    "devZephrun: badCodeMask.OUT: function code 22 does not fit the record type",
    "devZephrun: badCodeCoils.OUT: function code 15 does not fit the record type",
    "devZephrun: badCodeOneText.OUT: function code 6 does not fit the record type",
    "devZephrun: badCodeBits.INP: function code 2 does not fit the record type",
    "devZephrun: badCodeOneCoil.OUT: function code 5 does not fit the record type",
    // A link's own item on a record type that does not show it.
    "devZephrun: badItem.INP: link item does not fit the record type",
    "devZephrun: badItemOut.OUT: link item does not fit the record type",
};

template <typename T, size_t n>
int countOf(const T (&)[n])
{
    return static_cast<int>(n);
}

const int plannedTests = 2 * countOf(bits) + 9 + 4 + countOf(badLines);

#ifdef ZEPHRUN_HAVE_LIBMODBUS

// The lines errlog hands its listeners.
epicsMutexId linesLock;
std::vector<std::string> lines;

void listen(void *, const char *message)
{
    epicsMutexMustLock(linesLock);
    lines.push_back(message);
    epicsMutexUnlock(linesLock);
}

bool seen(const std::string &line)
{
    errlogFlush();
    epicsMutexMustLock(linesLock);
    bool found = false;
    for (const std::string &have : lines)
        found = found || have == line + "\n";
    epicsMutexUnlock(linesLock);
    return found;
}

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

double number(const char *pv)
{
    DBADDR addr;
    double value = -1;
    long count = 1;
    if (dbNameToAddr(pv, &addr) != 0 || dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) != 0)
        return -1;
    return value;
}

std::string field(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

void testBits()
{
    for (const BitCase &c : bits) {
        waitUntil([&c] { return number(c.pv) == c.value && number(field(c.pv, "SEVR").c_str()) == NO_ALARM; });
        testdbGetFieldEqual(c.pv, DBR_LONG, c.value);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
}

std::vector<uint16_t> holding(ModbusSimServer &device, uint16_t address, size_t n)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < n; i++)
        words.push_back(device.holding(static_cast<uint16_t>(address + i)));
    return words;
}

// What rounds to FLT_MAX is sent as it, what rounds beyond it refused; read the same way.
void testLargestFloat(ModbusSimServer &device)
{
    const std::vector<uint16_t> largest = {0x7F7F, 0xFFFF};
    testdbPutFieldOk("f32Set", DBR_DOUBLE, 3.4028235e38);
    waitUntil([&] { return holding(device, 10, 2) == largest && number("f32Set.PACT") == 0; });
    testOk(holding(device, 10, 2) == largest, "f32Set 3.4028235e38: the device holds FLT_MAX");
    testdbGetFieldEqual("f32Set.SEVR", DBR_LONG, NO_ALARM);
    // The record's processing fails with the alarm: the put says so too.
    double beyond = 3.4028236e38;
    DBADDR addr;
    if (dbNameToAddr("f32Set", &addr) == 0)
        dbPutField(&addr, DBR_DOUBLE, &beyond, 1);
    waitUntil([] { return number("f32Set.PACT") == 0 && number("f32Set.STAT") == HW_LIMIT_ALARM; });
    testdbGetFieldEqual("f32Set.STAT", DBR_LONG, HW_LIMIT_ALARM);
    testOk(holding(device, 10, 2) == largest, "f32Set 3.4028236e38: refused, the device keeps FLT_MAX");

    const double both[] = {3.4028235e38, -3.4028235e38};
    const std::vector<uint16_t> pair = {0x7F7F, 0xFFFF, 0xFF7F, 0xFFFF};
    testdbPutArrFieldOk("f32Array", DBF_DOUBLE, 2, both);
    waitUntil([&] { return holding(device, 12, 4) == pair && number("f32Array.PACT") == 0; });
    testOk(holding(device, 12, 4) == pair, "f32Array +-3.4028235e38: the device holds +-FLT_MAX");
    testdbGetFieldEqual("f32Array.SEVR", DBR_LONG, NO_ALARM);

    waitUntil([] { return number("f64AsFloat.NORD") == 1; });
    testdbGetFieldEqual("f64AsFloat.SEVR", DBR_LONG, NO_ALARM);
}

bool put(const char *pv, epicsInt32 value)
{
    DBADDR addr;
    return dbNameToAddr(pv, &addr) == 0 && dbPutField(&addr, DBR_LONG, &value, 1) == 0;
}

// ENABLE 0 and 1 each say so in one line of the device layer; the close prints no
// "Disconnecting" line (the library's line of a fault), and the connects count on. The
// library's lines go to standard output, caught in a file meanwhile (so nothing else prints).
void testEnable()
{
    waitUntil([] { return number("status") == 1 && number("connects") == 1; });
    fflush(stdout);
    FILE *out = tmpfile();
    int console = dup(1);
    dup2(fileno(out), 1);
    bool putOff = put("enable", 0);
    bool disabled = putOff && waitUntil([] { return seen("devZephrun dev: disabled (ENABLE 0): link closed, polls stopped"); });
    bool down = waitUntil([] { return number("status") == 0; });
    bool putOn = put("enable", 1);
    bool enabled = putOn && waitUntil([] { return seen("devZephrun dev: enabled again (ENABLE 1): connecting"); });
    bool again = waitUntil([] { return number("status") == 1 && number("connects") == 2; });
    fflush(stdout);
    dup2(console, 1);
    close(console);
    std::string printed;
    char buffer[256];
    rewind(out);
    while (fgets(buffer, sizeof buffer, out))
        printed += buffer;
    fclose(out);
    testOk(disabled, "ENABLE 0: its line");
    testOk(enabled, "ENABLE 1: its line");
    testOk(down && again, "ENABLE 0 and 1: the link went down, and up again with its second connect");
    if (!testOk(printed.find("Disconnecting") == std::string::npos, "ENABLE 0: no disconnect line"))
        testDiag("printed: %s", printed.c_str());
}

void testBadRecords()
{
    for (const char *line : badLines)
        testOk(seen(line), "%s", line);
}

void runIoc(ModbusSimServer &device)
{
    linesLock = epicsMutexMustCreate();
    testdbPrepare();
    testdbReadDatabase("devZephrunTestIoc.dbd", NULL, NULL);
    devZephrunTestIoc_registerRecordDeviceDriver(pdbbase);
    errlogAddListener(listen, nullptr);
    char command[128];
    snprintf(command, sizeof command, "ZPR_LinkConfigure dev 127.0.0.1 %d 1 2", device.port());
    iocshCmd(command);
    testdbReadDatabase("devZephrunEdgesTest.db", NULL, "L=dev");
    testIocInitOk();

    testBits();
    testLargestFloat(device);
    testEnable();
    testBadRecords();

    epicsExitCallAtExits();
    testIocShutdownOk();
    errlogRemoveListeners(listen, nullptr);
    testdbCleanup();
}

#endif

}  // namespace

MAIN(devZephrunEdgesTest)
{
    testPlan(plannedTests);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    // A buffer for errlog that holds every line iocInit prints at once: with its default (1280
    // bytes on 7.0.3) it drops lines of the bad records, which the listener then never sees.
    errlogInit(1 << 16);
    SimOptions options;
    options.port = 0;
    options.presets.assign(presets, presets + countOf(presets));
    ModbusSimServer device(options);
    if (!device.listening())
        testAbort("no Modbus/TCP server on 127.0.0.1: %s", device.error().c_str());
    device.start();
    runIoc(device);
    device.stop();
#else
    testSkip(plannedTests, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
