// The start-up script's commands, ZPR_LinkConfigure, ZPR_PollConfigure and ZPR_PlanConfigure,
// each checking its arguments and saying in one line what it refuses; the registration of the device layer's
// commands; and the hooks that start the link workers at iocInit, plan the links' polls once
// every record is bound, and stop the workers at exit.
#include <arpa/inet.h>

#include <string>

#include "devZephrunFunctions.h"
#include "devZephrunLink.h"
#include "devZephrunPlanLimits.h"
#include "devZephrunRecord.h"
#include "devZephrunShell.h"
#include "epicsExit.h"
#include "initHooks.h"
#include "iocsh.h"
#include "epicsExport.h"

using zephrunDev::FunctionCode;
using zephrunDev::Link;
using zephrunDev::PollBlock;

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

void linkConfigure(const char *name, const char *address, int port, int unit, int toutsec, int periodMs)
{
    const char *command = "ZPR_LinkConfigure";
    struct in_addr ip;
    if (tooLate(command))
        return;
    if (!name || !*name)
        zephrunDev::reply("%s: missing link name\n", command);
    else if (Link::find(name))
        zephrunDev::reply("%s: duplicate link name '%s'\n", command, name);
    else if (!address || inet_pton(AF_INET, address, &ip) != 1)
        zephrunDev::reply("%s %s: bad address '%s'\n", command, name, address ? address : "");
    else if (port < 0 || port > 65535)
        zephrunDev::reply("%s %s: bad port %d\n", command, name, port);
    else if (unit < 0 || (unit > 247 && unit != 255))
        zephrunDev::reply("%s %s: bad unit %d\n", command, name, unit);
    else if (toutsec < 0 || toutsec > 3600)
        zephrunDev::reply("%s %s: bad time limit %d\n", command, name, toutsec);
    else if (periodMs < 0 || periodMs > 3600000)
        zephrunDev::reply("%s %s: bad period %d\n", command, name, periodMs);
    else
        Link::create(name, address, static_cast<unsigned>(port), static_cast<unsigned>(unit),
                     static_cast<unsigned>(toutsec), (periodMs ? periodMs : 100) / 1000.0);
}

void pollConfigure(const char *linkName, int fcode, int offset, int count, int periodMs)
{
    const char *command = "ZPR_PollConfigure";
    if (tooLate(command))
        return;
    Link *link = linkName ? Link::find(linkName) : nullptr;
    const FunctionCode *function = zephrunDev::findFunction(static_cast<unsigned>(fcode));
    std::string fault;
    if (!link)
        zephrunDev::reply("%s: unknown link '%s'\n", command, linkName ? linkName : "");
    else if (!function || function->write)
        zephrunDev::reply("%s %s: bad function code %d\n", command, linkName, fcode);
    else if (!(fault = zephrunDev::rangeFault(*function, offset, count)).empty())
        zephrunDev::reply("%s %s: %s\n", command, linkName, fault.c_str());
    else if (periodMs < 1)
        zephrunDev::reply("%s %s: bad period %d\n", command, linkName, periodMs);
    else if (link->findPoll(function->code, static_cast<unsigned>(offset), static_cast<unsigned>(count)))
        zephrunDev::reply("%s %s: code %d offset %d count %d is polled already\n", command, linkName,
                          fcode, offset, count);
    else
        link->addPoll(function->code, static_cast<unsigned>(offset), static_cast<unsigned>(count),
                      periodMs / 1000.0);
}

// ZPR_PlanConfigure LINK REGISTERS BITS [MAX_REGISTERS [MAX_BITS]]: the widest gaps the link's
// planned blocks read along and their largest reads; a refused argument changes nothing.
void planConfigure(const char *linkName, const char *registerGap, const char *bitGap, const char *maxRegisters,
                   const char *maxBits)
{
    const char *command = "ZPR_PlanConfigure";
    if (tooLate(command))
        return;
    Link *link = linkName ? Link::find(linkName) : nullptr;
    zephrunDev::PlanLimits limits;
    std::string fault;
    if (!link)
        zephrunDev::reply("%s: unknown link '%s'\n", command, linkName ? linkName : "");
    else if (!(fault = zephrunDev::parsePlanLimits(registerGap, bitGap, maxRegisters, maxBits, limits)).empty())
        zephrunDev::reply("%s %s: %s\n", command, linkName, fault.c_str());
    else
        link->setPlanLimits(limits);
}

void atExit(void *)
{
    Link::stopAll();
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
        Link::connectAll();
        epicsAtExit(atExit, nullptr);
    } else if (state == initHookAfterInitDatabase) {
        zephrunDev::planRecords();  // every record has said what it reads; scanInit comes next
    } else if (state == initHookAfterInterruptAccept && !pollsStarted) {
        pollsStarted = true;
        Link::startPolls();
    }
}

const iocshArg linkArg0 = {"name", iocshArgString};
const iocshArg linkArg1 = {"address", iocshArgString};
const iocshArg linkArg2 = {"port", iocshArgInt};
const iocshArg linkArg3 = {"unit", iocshArgInt};
const iocshArg linkArg4 = {"toutsec", iocshArgInt};
const iocshArg linkArg5 = {"periodMs", iocshArgInt};
const iocshArg *const linkArgs[] = {&linkArg0, &linkArg1, &linkArg2, &linkArg3, &linkArg4, &linkArg5};

void linkCall(const iocshArgBuf *args)
{
    linkConfigure(args[0].sval, args[1].sval, args[2].ival, args[3].ival, args[4].ival, args[5].ival);
}

const iocshArg pollArg0 = {"link", iocshArgString};
const iocshArg pollArg1 = {"fcode", iocshArgInt};
const iocshArg pollArg2 = {"offset", iocshArgInt};
const iocshArg pollArg3 = {"count", iocshArgInt};
const iocshArg pollArg4 = {"periodMs", iocshArgInt};
const iocshArg *const pollArgs[] = {&pollArg0, &pollArg1, &pollArg2, &pollArg3, &pollArg4};

void pollCall(const iocshArgBuf *args)
{
    pollConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].ival, args[4].ival);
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

void devZephrunRegistrar()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const iocshFuncDef linkFuncDef = zephrunDev::shellFuncDef("ZPR_LinkConfigure", 6, linkArgs);
    static const iocshFuncDef pollFuncDef = zephrunDev::shellFuncDef("ZPR_PollConfigure", 5, pollArgs);
    iocshRegister(&linkFuncDef, linkCall);
    static const iocshFuncDef planFuncDef = zephrunDev::shellFuncDef("ZPR_PlanConfigure", 5, planArgs);
    iocshRegister(&pollFuncDef, pollCall);
    iocshRegister(&planFuncDef, planCall);
    zephrunDev::registerShellCommands();
    initHookRegister(initHook);
}

}  // namespace

extern "C" {
epicsExportRegistrar(devZephrunRegistrar);
}
