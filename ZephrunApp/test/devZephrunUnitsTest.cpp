// Several units behind one connection, in an IOC of the test's own against gateways in the
// same process (the simulator with a map per unit): ten units on one connection that takes
// only one, with planned and configured blocks and writes interleaved, checked at the device;
// a gateway's exception 11 for one unit; a unit that never answers, paused while the others
// keep their polls; the report of each unit under its connection; and the commands refused.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alarm.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"

#include "devZephrunTestFixture.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

#ifdef ZEPHRUN_HAVE_LIBMODBUS

using namespace zephrunTest;

const int units = 10;       // behind gateway a, m1 to m10 (unit n for mn)
const int deadUnit = 9;     // behind gateway b, which serves units 1 and 2 only

// Values that differ from unit to unit and from block to block, odd, both bytes in use.
uint16_t plannedValue(int unit)
{
    return static_cast<uint16_t>(1000 + 37 * unit);
}

uint16_t configuredValue(int unit)
{
    return static_cast<uint16_t>(0x2A5 + 0x101 * unit);
}

std::string pv(const char *name, const char *field)
{
    return std::string(name) + ":" + field;
}

std::string unitName(int unit)
{
    return "m" + std::to_string(unit);
}

bool hasText(const std::string &pvName, const std::string &want)
{
    std::string value;
    return getString(pvName.c_str(), value) && value.find(want) != std::string::npos;
}

// Each unit's planned and configured values, good.
void testValues()
{
    for (int unit = 1; unit <= units; unit++) {
        std::string name = unitName(unit);
        std::string planned = pv(name.c_str(), "planned"), configured = pv(name.c_str(), "configured");
        bool good = waitFor([&] {
            return fieldIs(planned.c_str(), plannedValue(unit)) && fieldIs(configured.c_str(), configuredValue(unit)) &&
                   fieldIs((planned + ".SEVR").c_str(), NO_ALARM) && fieldIs((configured + ".SEVR").c_str(), NO_ALARM);
        });
        testOk(good, "%s (unit %d): planned %g, configured %g, want %u and %u", name.c_str(), unit,
               fieldOr(planned.c_str(), -1), fieldOr(configured.c_str(), -1), plannedValue(unit), configuredValue(unit));
    }
}

// Writes to several units put one right after another each reach their own unit, and no other.
void testWrites(ModbusSimServer &gateway)
{
    const int written[] = {2, 7, 3, 10, 4};
    for (int unit : written)
        putDouble(pv(unitName(unit).c_str(), "set").c_str(), 3000 + 111 * unit);
    for (int unit = 1; unit <= units; unit++) {
        bool isWritten = false;
        for (int w : written)
            isWritten = isWritten || w == unit;
        uint16_t want = isWritten ? static_cast<uint16_t>(3000 + 111 * unit) : 0;
        std::string set = pv(unitName(unit).c_str(), "set");
        bool done = waitFor([&] { return gateway.holding(unit, 10) == want && fieldIs((set + ".PACT").c_str(), 0); });
        testOk(done && fieldIs((set + ".SEVR").c_str(), NO_ALARM), "unit %d holds %u at hr 10, want %u", unit,
               gateway.holding(unit, 10), want);
    }
}

// One connection served all ten units: the gateway, which closes any second one, saw none.
void testOneConnection(ModbusSimServer &gateway)
{
    waitFor([] { return fieldIs("m1:connects", 1) && fieldIs("m10:connects", 1); });
    testOk(gateway.connections() == 1 && gateway.refusedConnections() == 0 && fieldIs("m1:connects", 1) &&
               fieldIs("m10:connects", 1),
           "ten units on one connection: %u taken, %u refused, CONNECTS %g", gateway.connections(),
           gateway.refusedConnections(), fieldOr("m10:connects", -1));
}

// Exception 11 from the gateway for unit 5: its records alarm, its STATUS is 0 and LAST_ERROR
// says so; unit 6 keeps its polls and its STATUS, and the connection stays up. Unit 5 comes
// back once the gateway answers for it again.
void testGatewayException(ModbusSimServer &gateway)
{
    gateway.failUnit(5, 11);
    bool alarmed = waitFor([] {
        return fieldIs("m5:planned.SEVR", INVALID_ALARM) && fieldIs("m5:configured.SEVR", INVALID_ALARM) &&
               fieldIs("m5:status", 0) && hasText("m5:error", "GTW TGT FAIL");
    });
    std::string error;
    getString("m5:error", error);
    testOk(alarmed, "exception 11 for unit 5: its records INVALID, STATUS 0, LAST_ERROR '%s'", error.c_str());
    gateway.setHolding(6, 0, 0x1357);
    bool others = waitFor([] { return fieldIs("m6:planned", 0x1357) && fieldIs("m6:status", 1); });
    testOk(others && fieldIs("m6:planned.SEVR", NO_ALARM) && gateway.connections() == 1,
           "unit 6 meanwhile: its new value, STATUS 1, the connection kept (%u taken)", gateway.connections());
    bool counted = waitFor([] { return fieldOr("m5:remote", 0) > 0; });
    testOk(counted && fieldIs("m6:remote", 0) && fieldIs("m4:remote", 0),
           "remote errors per unit: unit 5 %g, unit 6 %g, unit 4 %g", fieldOr("m5:remote", -1),
           fieldOr("m6:remote", -1), fieldOr("m4:remote", -1));
    gateway.failUnit(5, 0);
    bool back = waitFor([] {
        return fieldIs("m5:planned.SEVR", NO_ALARM) && fieldIs("m5:configured.SEVR", NO_ALARM) && fieldIs("m5:status", 1);
    });
    testOk(back, "unit 5 answered again: good, STATUS 1");
}

// The good, failed and skipped periods of the link's first block in the report, or false.
bool blockCounts(const char *link, unsigned long counts[3])
{
    std::string report = shellOutput("dbior devZephrun 2");
    size_t at = report.find(std::string(link) + " ");
    if (at == std::string::npos)
        return false;
    at = report.find("good ", at);
    return at != std::string::npos &&
           sscanf(report.c_str() + at, "good %lu, failed %lu, skipped %lu", &counts[0], &counts[1], &counts[2]) == 3;
}

// Unit 9 behind gateway b never answers: its STATUS is 0 and LAST_ERROR says why, the units
// beside it keep STATUS 1 and at least half their polls, and the dead one is paused: over the
// same stretch it gets a few requests, not one per round.
void testDeadUnit(ModbusSimServer &gateway)
{
    bool seen = waitFor([] {
        return fieldIs("bdead:status", 0) && hasText("bdead:error", "Read MBAP_HDR") &&
               fieldIs("bdead:planned.SEVR", INVALID_ALARM);
    });
    std::string error;
    getString("bdead:error", error);
    testOk(seen, "the silent unit: STATUS 0, LAST_ERROR '%s', its input INVALID", error.c_str());
    // Once its pause has grown, over a stretch of 50 polls of unit 1.
    waitFor([&] { return gateway.unitRequests(deadUnit) >= 6; }, 60);
    unsigned long before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
    bool counted = blockCounts("b1", before);
    unsigned first = gateway.unitRequests(1), dead = gateway.unitRequests(deadUnit);
    waitFor([&] { return gateway.unitRequests(1) - first >= 50; }, 60);
    counted = counted && blockCounts("b1", after);
    unsigned polls = gateway.unitRequests(1) - first, deadPolls = gateway.unitRequests(deadUnit) - dead;
    unsigned long good = after[0] - before[0], skipped = after[2] - before[2];
    testOk(counted && polls >= 50 && deadPolls * 5 <= polls && skipped <= good,
           "beside the silent unit: unit 1 %u requests (%lu periods polled, %lu skipped), the silent one %u",
           polls, good, skipped, deadPolls);
    testOk(fieldIs("b1:status", 1) && fieldIs("b2:status", 1) && fieldIs("b2:planned.SEVR", NO_ALARM) &&
               fieldIs("bdead:status", 0),
           "STATUS: units 1 and 2 still 1, the silent unit 0");
    bool paused = waitFor([] { return shellOutput("dbior devZephrun 0").find("  bdead unit 9 paused\n") != std::string::npos; });
    testOk(paused, "the report shows the silent unit paused");
}

// Each unit under its connection, in order, with its own counters; the connects are the
// connection's.
void testReport(int port)
{
    std::string report = shellOutput("dbior devZephrun 1");
    size_t at = report.find("m1 127.0.0.1:" + std::to_string(port) + " connected\n  connects 1, packets ");
    bool ordered = at != std::string::npos;
    for (int unit = 2; unit <= units && ordered; unit++) {
        size_t next = report.find("  " + unitName(unit) + " unit " + std::to_string(unit) + " answering\n    packets ", at);
        ordered = next != std::string::npos && next > at;
        at = next;
    }
    size_t b1 = report.find("\nb1 127.0.0.1:");
    if (!testOk(ordered && b1 != std::string::npos && b1 > at, "dbior devZephrun 1: units 2 to 10 under m1, then b1"))
        testDiag("%s", report.c_str());
}

struct BadCommand {
    const char *command, *line;
};

const BadCommand badCommands[] = {
    {"ZPR_UnitConfigure x1 nosuch 3", "ZPR_UnitConfigure x1: unknown link 'nosuch'\n"},
    {"ZPR_UnitConfigure x2 m1 4", "ZPR_UnitConfigure x2: unit 4 is 'm4' on the connection of 'm1' already\n"},
    {"ZPR_UnitConfigure x3 m7 1", "ZPR_UnitConfigure x3: unit 1 is 'm1' on the connection of 'm7' already\n"},
    {"ZPR_UnitConfigure x4 m1 248", "ZPR_UnitConfigure x4: bad unit '248' (0 to 247 or 255)\n"},
    {"ZPR_UnitConfigure x5 m1 256", "ZPR_UnitConfigure x5: bad unit '256' (0 to 247 or 255)\n"},
    {"ZPR_UnitConfigure x6 m1 -1", "ZPR_UnitConfigure x6: bad unit '-1' (0 to 247 or 255)\n"},
    {"ZPR_UnitConfigure x7 m1", "ZPR_UnitConfigure x7: missing unit (0 to 247 or 255)\n"},
    {"ZPR_UnitConfigure x8 m1 31 1e2", "ZPR_UnitConfigure x8: bad period '1e2' (0 to 3600000 ms; 0 means the link's)\n"},
    {"ZPR_UnitConfigure x9 m1 32 3600001",
     "ZPR_UnitConfigure x9: bad period '3600001' (0 to 3600000 ms; 0 means the link's)\n"},
    {"ZPR_UnitConfigure m3 m1 33", "ZPR_UnitConfigure: duplicate link name 'm3'\n"},
    {"ZPR_UnitConfigure x10 m1 0x0C", "ZPR_UnitConfigure x10: unit 12 is 'z12' on the connection of 'm1' already\n"},
};

std::vector<std::string> refusals()
{
    std::vector<std::string> printed;
    for (const BadCommand &c : badCommands)
        printed.push_back(shellOutput(c.command));
    return printed;
}

// Each refused in one line; none of them made a unit (the report names none).
void testBadCommands(const std::vector<std::string> &printed)
{
    std::string report = shellOutput("dbior devZephrun 0");
    for (size_t n = 0; n < printed.size(); n++) {
        const BadCommand &c = badCommands[n];
        std::string name = std::string(c.command).substr(strlen("ZPR_UnitConfigure "));
        name = "  " + name.substr(0, name.find(' ')) + " unit ";
        bool made = name != "  m3 unit " && report.find(name) != std::string::npos;
        if (!testOk(printed[n] == c.line && !made, "'%s': refused", c.command))
            testDiag("printed '%s'", printed[n].c_str());
    }
    std::string late = shellOutput("ZPR_UnitConfigure late m1 40");
    testOk(late == "ZPR_UnitConfigure: not allowed after iocInit\n", "after iocInit: '%s'", late.c_str());
}

void run(ModbusSimServer &a, ModbusSimServer &b)
{
    char command[160];
    iocLoad(devZephrunTestIoc_registerRecordDeviceDriver);
    snprintf(command, sizeof command, "ZPR_LinkConfigure m1 127.0.0.1 %d 1 2 100", a.port());
    iocshCmd(command);
    for (int unit = 2; unit <= units; unit++) {
        // Unit 3 plans with a period of its own.
        snprintf(command, sizeof command, "ZPR_UnitConfigure m%d m1 %d%s", unit, unit, unit == 3 ? " 150" : "");
        iocshCmd(command);
    }
    iocshCmd("ZPR_UnitConfigure z12 m1 12");  // for the unit given in hexadecimal
    iocshCmd("ZPR_UnitConfigure z0 m1 0");
    iocshCmd("ZPR_UnitConfigure z255 m1 255");
    for (int unit = 1; unit <= units; unit++) {
        snprintf(command, sizeof command, "ZPR_PollConfigure m%d 3 20 2 100", unit);
        iocshCmd(command);
    }
    std::vector<std::string> refused = refusals();
    snprintf(command, sizeof command, "ZPR_LinkConfigure b1 127.0.0.1 %d 1 0.5 100", b.port());
    iocshCmd(command);
    iocshCmd("ZPR_UnitConfigure b2 b1 2");
    snprintf(command, sizeof command, "ZPR_UnitConfigure bdead b1 %d", deadUnit);
    iocshCmd(command);
    for (int unit = 1; unit <= units; unit++)
        iocLoadRecords("devZephrunUnitsTest.db", ("N=" + unitName(unit)).c_str());
    for (const char *name : {"b1", "b2", "bdead"})
        iocLoadRecords("devZephrunUnitsTest.db", (std::string("N=") + name).c_str());
    iocStart();

    testValues();
    testWrites(a);
    testOneConnection(a);
    testGatewayException(a);
    testReport(a.port());
    testBadCommands(refused);
    testDeadUnit(b);

    iocStop();
}

SimOptions gateway(std::vector<int> served)
{
    SimOptions options;
    options.port = 0;
    options.units = served;
    options.oneConnection = true;
    return options;
}

#endif

}  // namespace

MAIN(devZephrunUnitsTest)
{
    testPlan(0);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    std::vector<int> served;
    for (int unit = 1; unit <= units; unit++)
        served.push_back(unit);
    served.push_back(12);
    ModbusSimServer a(gateway(served)), b(gateway({1, 2}));
    for (ModbusSimServer *server : {&a, &b}) {
        if (!server->listening())
            testAbort("no Modbus/TCP server on 127.0.0.1: %s", server->error().c_str());
        for (int unit = 1; unit <= units; unit++) {
            server->setHolding(unit, 0, plannedValue(unit));
            server->setHolding(unit, 20, configuredValue(unit));
        }
        server->start();
    }
    run(a, b);
    a.stop();
    b.stop();
#else
    testSkip(1, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
