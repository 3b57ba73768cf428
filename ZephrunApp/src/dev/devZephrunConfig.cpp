// The start-up script's commands, ZPR_LinkConfigure, ZPR_RtuTcpConfigure, ZPR_SerialConfigure,
// ZPR_UnitConfigure, ZPR_PollConfigure,
// ZPR_PlanConfigure and ZPR_LinkMaskWrite, each checking its arguments and saying in one line
// what it refuses; the registration of the device layer's commands; and the hooks that start
// the link workers at iocInit, plan the links' polls once every record is bound, and stop the
// workers at exit.
#include <string>

#include "devZephrunArgs.h"
#include "devZephrunFunctions.h"
#include "devZephrunConnection.h"
#include "devZephrunDevice.h"
#include "devZephrunPlanLimits.h"
#include "devZephrunRecord.h"
#include "devZephrunShell.h"
#include "epicsExit.h"
#include "initHooks.h"
#include "iocsh.h"
#include "epicsExport.h"

using zephrunDev::FunctionCode;
using zephrunDev::BlockSettings;
using zephrunDev::Connection;
using zephrunDev::Device;
using zephrunDev::Endpoint;

namespace {

// Set once iocInit has begun: from then on the configuration is fixed.
bool iocStarted = false;
bool workersStarted = false;
bool pollsStarted = false;

bool tooLate(const char *command)
{
    if (iocStarted)
        zephrunDev::reply("%s: not allowed after iocInit\n", command);
    return iocStarted;
}

// A new link's name: one word, not taken by another link or unit.
bool freshName(const char *command, const char *what, const char *name)
{
    zephrunDev::ArgCheck check;
    if (!check.name(what, name).good()) {
        zephrunDev::reply("%s: %s\n", command, check.fault().c_str());
        return false;
    }
    if (Device::find(name)) {
        zephrunDev::reply("%s: duplicate link name '%s'\n", command, name);
        return false;
    }
    return true;
}

// What every kind of link takes after its endpoint: UNIT TOUTSEC [PERIOD_MS]. The link is made
// when the endpoint's arguments (checked into check already) and these are all good.
void makeLink(const char *command, const char *name, zephrunDev::ArgCheck &check, const Endpoint &endpoint,
              const char *unitText, const char *limitText, const char *periodText)
{
    long unit = 0, periodMs = 0;
    unsigned limitMs = 0;
    // On a line a missing unit would be unit 0, the broadcast, which answers nothing.
    check.unit("unit", unitText, unit, endpoint.kind, endpoint.line())
        .seconds("time limit", limitText, 10, 3600000, limitMs)
        .number("period", periodText, 0, zephrunDev::longestPeriodMs, periodMs,
                ("0 to " + std::to_string(zephrunDev::longestPeriodMs) + " ms; 0 means 100").c_str());
    if (!check.good()) {
        zephrunDev::reply("%s %s: %s\n", command, name, check.fault().c_str());
        return;
    }
    Device::create(name, endpoint, static_cast<unsigned>(unit), limitMs ? limitMs : 1000,
                   (periodMs ? periodMs : 100) / 1000.0);
}

// ZPR_LinkConfigure NAME ADDRESS PORT UNIT TOUTSEC [PERIOD_MS]: Modbus/TCP.
void linkConfigure(const char *name, const char *address, const char *portText, const char *unitText,
                   const char *limitText, const char *periodText)
{
    const char *command = "ZPR_LinkConfigure";
    if (tooLate(command) || !freshName(command, "link name", name))
        return;
    zephrunDev::ArgCheck check;
    long port = 0;
    check.address("address", address).number("port", portText, 0, 65535, port, "0 to 65535; 0 means 502");
    makeLink(command, name, check, Endpoint::tcp(address ? address : "", static_cast<unsigned>(port)), unitText,
             limitText, periodText);
}

// ZPR_RtuTcpConfigure NAME ADDRESS PORT UNIT TOUTSEC [PERIOD_MS]: RTU frames through a TCP
// port of a terminal server, which has no port of its own to stand for.
void rtuTcpConfigure(const char *name, const char *address, const char *portText, const char *unitText,
                     const char *limitText, const char *periodText)
{
    const char *command = "ZPR_RtuTcpConfigure";
    if (tooLate(command) || !freshName(command, "link name", name))
        return;
    zephrunDev::ArgCheck check;
    long port = 0;
    check.address("address", address).given("port", portText, "1 to 65535").number("port", portText, 1, 65535, port);
    makeLink(command, name, check, Endpoint::rtuOverTcp(address ? address : "", static_cast<unsigned>(port)),
             unitText, limitText, periodText);
}

// ZPR_SerialConfigure NAME DEVICE SETTINGS UNIT TOUTSEC [PERIOD_MS]: RTU or ASCII on a serial
// device, which one link alone uses; the worker opens it at iocInit.
void serialConfigure(const char *name, const char *device, const char *settings, const char *unitText,
                     const char *limitText, const char *periodText)
{
    const char *command = "ZPR_SerialConfigure";
    if (tooLate(command) || !freshName(command, "link name", name))
        return;
    zephrunDev::ArgCheck check;
    check.serialDevice("device", device).serialSettings(settings);
    const Connection *other = check.good() ? Connection::onDevice(device) : nullptr;
    if (other) {
        zephrunDev::reply("%s %s: device '%s' is in use by link '%s'\n", command, name, device,
                          other->name().c_str());
        return;
    }
    makeLink(command, name, check, Endpoint::serial(device ? device : "", settings ? settings : ""), unitText,
             limitText, periodText);
}

// ZPR_UnitConfigure NAME LINK UNIT [PERIOD_MS]: a further device behind LINK's connection, with
// unit UNIT, its planned blocks every PERIOD_MS (0 or none: LINK's period).
void unitConfigure(const char *name, const char *linkName, const char *unitText, const char *periodText)
{
    const char *command = "ZPR_UnitConfigure";
    if (tooLate(command))
        return;
    zephrunDev::ArgCheck check;
    if (!check.name("unit name", name).good()) {
        zephrunDev::reply("%s: %s\n", command, check.fault().c_str());
        return;
    }
    if (Device::find(name)) {
        zephrunDev::reply("%s: duplicate link name '%s'\n", command, name);
        return;
    }
    Device *link = linkName ? Device::find(linkName) : nullptr;
    if (!link) {
        zephrunDev::reply("%s %s: unknown link '%s'\n", command, name, linkName ? linkName : "");
        return;
    }
    long unit = 0, periodMs = 0;
    int kind = link->connection().endpoint().kind;
    check.unit("unit", unitText, unit, kind, true)
        .number("period", periodText, 0, zephrunDev::longestPeriodMs, periodMs,
                ("0 to " + std::to_string(zephrunDev::longestPeriodMs) + " ms; 0 means the link's").c_str());
    if (!check.good()) {
        zephrunDev::reply("%s %s: %s\n", command, name, check.fault().c_str());
        return;
    }
    for (const Device *behind : link->connection().devices())
        if (behind->unit() == static_cast<unsigned>(unit)) {
            zephrunDev::reply("%s %s: unit %ld is '%s' on the connection of '%s' already\n", command, name, unit,
                              behind->name().c_str(), linkName);
            return;
        }
    Device::createUnit(name, *link, static_cast<unsigned>(unit), periodMs ? periodMs / 1000.0 : link->period());
}

void pollConfigure(const char *linkName, const char *fcodeText, const char *offsetText, const char *countText,
                   const char *periodText)
{
    const char *command = "ZPR_PollConfigure";
    if (tooLate(command))
        return;
    Device *device = linkName ? Device::find(linkName) : nullptr;
    if (!device) {
        zephrunDev::reply("%s: unknown link '%s'\n", command, linkName ? linkName : "");
        return;
    }
    zephrunDev::ArgCheck check;
    long fcode = 0, offset = 0, count = 0, periodMs = 0;
    const FunctionCode *function = nullptr;
    check.number("function code", fcodeText, 1, 4, fcode, "1 to 4");
    if (check.good())
        function = zephrunDev::findFunction(static_cast<unsigned>(fcode));
    check.number("offset", offsetText, 0, 65535, offset);
    if (function)
        check.number("count", countText, 1, static_cast<long>(function->maxCount), count);
    check.number("period", periodText, 1, zephrunDev::longestPeriodMs, periodMs,
                 ("1 to " + std::to_string(zephrunDev::longestPeriodMs) + " ms").c_str());
    std::string fault = check.fault();
    if (fault.empty())
        fault = zephrunDev::rangeFault(*function, offset, count);
    if (!fault.empty())
        zephrunDev::reply("%s %s: %s\n", command, linkName, fault.c_str());
    else if (device->findPoll(function->code, static_cast<unsigned>(offset), static_cast<unsigned>(count)))
        zephrunDev::reply("%s %s: code %ld offset %ld count %ld is polled already\n", command, linkName,
                          fcode, offset, count);
    else
        device->addPoll(BlockSettings{function->code, static_cast<unsigned>(offset), static_cast<unsigned>(count),
                                      periodMs / 1000.0, false, std::vector<zephrunDev::PlanPart>()});
}

// ZPR_PlanConfigure LINK REGISTERS BITS [MAX_REGISTERS [MAX_BITS]]: the widest gaps the link's
// planned blocks read along and their largest reads; a refused argument changes nothing.
void planConfigure(const char *linkName, const char *registerGap, const char *bitGap, const char *maxRegisters,
                   const char *maxBits)
{
    const char *command = "ZPR_PlanConfigure";
    if (tooLate(command))
        return;
    Device *device = linkName ? Device::find(linkName) : nullptr;
    zephrunDev::PlanLimits limits;
    std::string fault;
    if (!device)
        zephrunDev::reply("%s: unknown link '%s'\n", command, linkName ? linkName : "");
    else if (!(fault = zephrunDev::parsePlanLimits(registerGap, bitGap, maxRegisters, maxBits, limits)).empty())
        zephrunDev::reply("%s %s: %s\n", command, linkName, fault.c_str());
    else
        device->setPlanLimits(limits);
}

// The link's device answers Mask Write Register (code 22): bits and fields of its registers
// are written with it, instead of a read and a write.
void linkMaskWrite(const char *linkName)
{
    const char *command = "ZPR_LinkMaskWrite";
    if (tooLate(command))
        return;
    Device *device = linkName ? Device::find(linkName) : nullptr;
    if (!device)
        zephrunDev::reply("%s: unknown link '%s'\n", command, linkName ? linkName : "");
    else
        device->setMaskWrite();
}

void atExit(void *)
{
    Connection::stopAll();
}

// The workers start before the records initialise, so that the outputs' reads of their first
// values find every link connected or given up; the polls begin once the records may be
// scanned. Each once, whatever a pause and restart of the IOC announce.
void initHook(initHookState state)
{
    if (state == initHookAtBeginning) {
        iocStarted = true;
    } else if (state == initHookAfterInitDevSup && !workersStarted) {
        workersStarted = true;
        Connection::connectAll();
        epicsAtExit(atExit, nullptr);
    } else if (state == initHookAfterInitDatabase) {
        zephrunDev::planRecords();  // every record has said what it reads; scanInit comes next
    } else if (state == initHookAfterInterruptAccept && !pollsStarted) {
        pollsStarted = true;
        Connection::startPolls();
    }
}

const iocshArg linkArg0 = {"name", iocshArgString};
const iocshArg linkArg1 = {"address", iocshArgString};
const iocshArg linkArg2 = {"port", iocshArgString};
const iocshArg linkArg3 = {"unit", iocshArgString};
const iocshArg linkArg4 = {"toutsec", iocshArgString};
const iocshArg linkArg5 = {"periodMs", iocshArgString};
const iocshArg *const linkArgs[] = {&linkArg0, &linkArg1, &linkArg2, &linkArg3, &linkArg4, &linkArg5};

void linkCall(const iocshArgBuf *args)
{
    linkConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval, args[5].sval);
}

void rtuTcpCall(const iocshArgBuf *args)
{
    rtuTcpConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval, args[5].sval);
}

const iocshArg serialArg1 = {"device", iocshArgString};
const iocshArg serialArg2 = {"settings", iocshArgString};
const iocshArg *const serialArgs[] = {&linkArg0, &serialArg1, &serialArg2, &linkArg3, &linkArg4, &linkArg5};

void serialCall(const iocshArgBuf *args)
{
    serialConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval, args[5].sval);
}

const iocshArg unitArg0 = {"name", iocshArgString};
const iocshArg unitArg1 = {"link", iocshArgString};
const iocshArg unitArg2 = {"unit", iocshArgString};
const iocshArg unitArg3 = {"periodMs", iocshArgString};
const iocshArg *const unitArgs[] = {&unitArg0, &unitArg1, &unitArg2, &unitArg3};

void unitCall(const iocshArgBuf *args)
{
    unitConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval);
}

const iocshArg pollArg0 = {"link", iocshArgString};
const iocshArg pollArg1 = {"fcode", iocshArgString};
const iocshArg pollArg2 = {"offset", iocshArgString};
const iocshArg pollArg3 = {"count", iocshArgString};
const iocshArg pollArg4 = {"periodMs", iocshArgString};
const iocshArg *const pollArgs[] = {&pollArg0, &pollArg1, &pollArg2, &pollArg3, &pollArg4};

void pollCall(const iocshArgBuf *args)
{
    pollConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval);
}

const iocshArg planArg0 = {"link", iocshArgString};
const iocshArg planArg1 = {"registerGap", iocshArgString};
const iocshArg planArg2 = {"bitGap", iocshArgString};
const iocshArg planArg3 = {"maxRegisters", iocshArgString};
const iocshArg planArg4 = {"maxBits", iocshArgString};
const iocshArg *const planArgs[] = {&planArg0, &planArg1, &planArg2, &planArg3, &planArg4};

void planCall(const iocshArgBuf *args)
{
    planConfigure(args[0].sval, args[1].sval, args[2].sval, args[3].sval, args[4].sval);
}

const iocshArg maskArg0 = {"link", iocshArgString};
const iocshArg *const maskArgs[] = {&maskArg0};

void maskCall(const iocshArgBuf *args)
{
    linkMaskWrite(args[0].sval);
}

void devZephrunRegistrar()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const iocshFuncDef linkFuncDef = zephrunDev::shellFuncDef("ZPR_LinkConfigure", 6, linkArgs);
    static const iocshFuncDef pollFuncDef = zephrunDev::shellFuncDef("ZPR_PollConfigure", 5, pollArgs);
    iocshRegister(&linkFuncDef, linkCall);
    static const iocshFuncDef rtuTcpFuncDef = zephrunDev::shellFuncDef("ZPR_RtuTcpConfigure", 6, linkArgs);
    iocshRegister(&rtuTcpFuncDef, rtuTcpCall);
    static const iocshFuncDef serialFuncDef = zephrunDev::shellFuncDef("ZPR_SerialConfigure", 6, serialArgs);
    iocshRegister(&serialFuncDef, serialCall);
    static const iocshFuncDef unitFuncDef = zephrunDev::shellFuncDef("ZPR_UnitConfigure", 4, unitArgs);
    iocshRegister(&unitFuncDef, unitCall);
    static const iocshFuncDef planFuncDef = zephrunDev::shellFuncDef("ZPR_PlanConfigure", 5, planArgs);
    iocshRegister(&pollFuncDef, pollCall);
    iocshRegister(&planFuncDef, planCall);
    static const iocshFuncDef maskFuncDef = zephrunDev::shellFuncDef("ZPR_LinkMaskWrite", 1, maskArgs);
    iocshRegister(&maskFuncDef, maskCall);
    zephrunDev::registerShellCommands();
    initHookRegister(initHook);
}

}  // namespace

extern "C" {
epicsExportRegistrar(devZephrunRegistrar);
}
