// The shell commands ZPR_DRV_DEBUG, ZPR_Trace and ZPR_Test, registered when the library is
// loaded.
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

// 0 off, anything else on: every frame of every link as a line of its own.
const iocshArg ZPR_TraceArg0 = {"level", iocshArgInt};
const iocshArg *const ZPR_TraceArgs[1] = {&ZPR_TraceArg0};
const iocshFuncDef ZPR_TraceDef = ZPR_SHELL_FUNCDEF("ZPR_Trace", 1, ZPR_TraceArgs);

void ZPR_TraceCall(const iocshArgBuf *args)
{
    zprSetTrace(args[0].ival);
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
