// The start-up script's commands, ZPR_LinkConfigure and ZPR_PollConfigure, the registration of
// the device layer's commands, and the hooks that plan the links' polls once every record has
// been initialised, start the link workers once the IOC accepts interrupts and stop them at exit.
#include <stdio.h>

#include "devZephrunLink.h"
#include "devZephrunRecord.h"
#include "devZephrunShell.h"
#include "epicsExit.h"
#include "initHooks.h"
#include "iocsh.h"
#include "epicsExport.h"

using zephrunDev::Link;
using zephrunDev::PollBlock;

namespace {

// Set once iocInit has begun: from then on the configuration is fixed.
bool iocStarted = false;
bool workersStarted = false;

bool tooLate(const char *command)
{
    if (iocStarted)
        printf("%s: not allowed after iocInit\n", command);
    return iocStarted;
}

void linkConfigure(const char *name, const char *address, int port, int unit, int toutsec, int periodMs)
{
    if (!tooLate("ZPR_LinkConfigure"))
        Link::configure(name, address, port, unit, toutsec, periodMs);
}

void pollConfigure(const char *linkName, int fcode, int offset, int count, int periodMs)
{
    const char *command = "ZPR_PollConfigure";
    if (tooLate(command))
        return;
    Link *link = linkName ? Link::find(linkName) : nullptr;
    if (!link)
        printf("%s: unknown link '%s'\n", command, linkName ? linkName : "");
    else if (fcode < 1 || fcode > 4)
        printf("%s %s: bad function code %d\n", command, linkName, fcode);
    else if (offset < 0 || offset > 65535)
        printf("%s %s: bad offset %d\n", command, linkName, offset);
    else if (count < 1 || static_cast<unsigned>(count) > zephrunDev::maxReadCount(fcode) ||
             offset + count > 65536)
        printf("%s %s: bad count %d\n", command, linkName, count);
    else if (periodMs < 1)
        printf("%s %s: bad period %d\n", command, linkName, periodMs);
    else
        link->addPoll(fcode, offset, count, periodMs / 1000.0);
}

void atExit(void *)
{
    Link::stopAll();
}

void initHook(initHookState state)
{
    if (state == initHookAtBeginning) {
        iocStarted = true;
    } else if (state == initHookAfterInitDatabase) {
        zephrunDev::planRecords();  // every record has said what it reads; scanInit comes next
    } else if (state == initHookAfterInterruptAccept && !workersStarted) {
        workersStarted = true;  // once, whatever a pause and restart of the IOC announce
        Link::startAll();
        epicsAtExit(atExit, nullptr);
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

void devZephrunRegistrar()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const iocshFuncDef linkFuncDef = zephrunDev::shellFuncDef("ZPR_LinkConfigure", 6, linkArgs);
    static const iocshFuncDef pollFuncDef = zephrunDev::shellFuncDef("ZPR_PollConfigure", 5, pollArgs);
    iocshRegister(&linkFuncDef, linkCall);
    iocshRegister(&pollFuncDef, pollCall);
    zephrunDev::registerShellCommands();
    initHookRegister(initHook);
}

}  // namespace

extern "C" {
epicsExportRegistrar(devZephrunRegistrar);
}
