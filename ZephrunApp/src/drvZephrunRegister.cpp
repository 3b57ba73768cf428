// The shell commands ZPR_DRV_DEBUG, ZPR_Trace and ZPR_Test, registered when the library is
// loaded.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "iocsh.h"
#include "ZephrunShellDef.h"
#include "ZephrunTrace.h"
#include "Zephrun.h"
#include "drvZephrun.h"
#include "epicsExport.h"

namespace {

const iocshArg ZPR_DRV_DEBUGArg0 = {"value", iocshArgInt};
const iocshArg *const ZPR_DRV_DEBUGArgs[1] = {&ZPR_DRV_DEBUGArg0};
const iocshFuncDef ZPR_DRV_DEBUGDef = ZPR_SHELL_FUNCDEF("ZPR_DRV_DEBUG", 1, ZPR_DRV_DEBUGArgs);

void ZPR_DRV_DEBUGCall(const iocshArgBuf *args)
{
    // Operations read the flag without a lock; a whole store keeps that read well defined.
    __atomic_store_n(&ZPR_DRV_DEBUG, args[0].ival, __ATOMIC_RELAXED);
}

// ZPR_Trace LEVEL [LINK]: 0 off, any other integer on, for the link of that name alone or,
// without one, for every link. The level is taken as text and checked whole, so that no
// number is cut to fit an int.
const iocshArg ZPR_TraceArg0 = {"level", iocshArgString};
const iocshArg ZPR_TraceArg1 = {"link", iocshArgString};
const iocshArg *const ZPR_TraceArgs[2] = {&ZPR_TraceArg0, &ZPR_TraceArg1};
const iocshFuncDef ZPR_TraceDef = ZPR_SHELL_FUNCDEF("ZPR_Trace", 2, ZPR_TraceArgs);

void ZPR_TraceCall(const iocshArgBuf *args)
{
    const char *text = args[0].sval;
    long level = 0;
    if (text && *text) {
        char *end = 0;
        errno = 0;
        level = strtol(text, &end, 0);
        if (errno != 0 || *end != '\0' || isspace(static_cast<unsigned char>(*text)) ||
            level < INT_MIN || level > INT_MAX) {
            printf("ZPR_Trace: bad level '%s' (an integer: 0 off, any other on)\n", text);
            fflush(stdout);
            return;
        }
    }
    if (!zprSetTrace(static_cast<int>(level), args[1].sval)) {
        printf("ZPR_Trace: no memory for the link's name; the trace is as it was\n");
        fflush(stdout);
    }
}

const iocshArg ZPR_TestArg0 = {"IPAddr", iocshArgString};
const iocshArg *const ZPR_TestArgs[1] = {&ZPR_TestArg0};
const iocshFuncDef ZPR_TestDef = ZPR_SHELL_FUNCDEF("ZPR_Test", 1, ZPR_TestArgs);

void ZPR_TestCall(const iocshArgBuf *args)
{
    (void)ZPR_Test(args[0].sval);
}

class drvZephrun_iocshReg {
public:
    drvZephrun_iocshReg() { drvZephrun_Register(); }
};

drvZephrun_iocshReg drvZephrun_iocshRegObj;

}  // namespace

void drvZephrun_Register(void)
{
    static int firstTime = 1;
    if (!firstTime)
        return;
    firstTime = 0;
    iocshRegister(&ZPR_DRV_DEBUGDef, ZPR_DRV_DEBUGCall);
    iocshRegister(&ZPR_TraceDef, ZPR_TraceCall);
    iocshRegister(&ZPR_TestDef, ZPR_TestCall);
}
