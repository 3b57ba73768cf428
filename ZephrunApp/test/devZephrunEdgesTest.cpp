// The device layer at the edges, in the test IOC against a Modbus/TCP server in the same
// process: the largest float written and read, and the lines ENABLE prints.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

const char *const presets[] = {
    "hr:20=0x47EF,0xFFFF,0xE54D,0xAFF8",  // FLOAT64 3.4028235e38
};

// What rounds to FLT_MAX is sent as it, what rounds beyond it refused; read the same way.
const Leaves largest[] = {
    {"f32Set", "3.4028235e38", "hr:10", "32639 65535", NO_ALARM, NO_ALARM},
    {"f32Array", "3.4028235e38 -3.4028235e38", "hr:12", "32639 65535 65407 65535", NO_ALARM, NO_ALARM},
};
const Leaves beyondLargest[] = {
    {"f32Set", "3.4028236e38", "hr:10", "32639 65535", HW_LIMIT_ALARM, INVALID_ALARM},
};
const Shows largestRead[] = {{"f64AsFloat", "3.4028234663852886e38", NO_ALARM, NO_ALARM}};

// ENABLE 0 and 1 each say so in one line of the device layer; the close prints no
// "Disconnecting" line (the library's line of a fault), and the connects count on. The
// library's lines go to standard output, caught in a file meanwhile (so nothing else prints).
void testEnable()
{
    waitFor([] { return fieldIs("status", 1) && fieldIs("connects", 1); });
    StdoutCatch console;
    bool putOff = putDouble("enable", 0);
    bool disabled = putOff && waitFor([] {
        return errlogCount("devZephrun dev: disabled (ENABLE 0): link closed, polls stopped") == 1;
    });
    bool down = waitFor([] { return fieldIs("status", 0); });
    bool putOn = putDouble("enable", 1);
    bool enabled =
        putOn && waitFor([] { return errlogCount("devZephrun dev: enabled again (ENABLE 1): connecting") == 1; });
    bool again = waitFor([] { return fieldIs("status", 1) && fieldIs("connects", 2); });
    std::string printed = console.text();
    testOk(disabled, "ENABLE 0: its line");
    testOk(enabled, "ENABLE 1: its line");
    testOk(down && again, "ENABLE 0 and 1: the link went down, and up again with its second connect");
    if (!testOk(printed.find("Disconnecting") == std::string::npos, "ENABLE 0: no disconnect line"))
        testDiag("printed: %s", printed.c_str());
}

}  // namespace

MAIN(devZephrunEdgesTest)
{
    Family family;
    family.presets.assign(presets, presets + countOf(presets));
    family.loads = {{"devZephrunEdgesTest.db", ""}};
    return runFamily(family, [](ModbusSimServer &device) {
        testLeaves(device, largest, countOf(largest));
        testRefused(device, beyondLargest, countOf(beyondLargest));
        testShows(largestRead, countOf(largestRead));
        testEnable();
    });
}
