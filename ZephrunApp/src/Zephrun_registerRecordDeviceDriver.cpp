// Registers the driver that Zephrun.dbd declares with the IOC's database. Its tables mirror
// that file: one driver and nothing else.

// The record support tables of EPICS 7 in their typed form, which its headers otherwise
// warn about, as its own generated registration units ask for them.
#ifndef USE_TYPED_RSET
#define USE_TYPED_RSET
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "iocsh.h"
#include "ZephrunShellDef.h"
#include "iocshRegisterCommon.h"
#include "registryCommon.h"
#include "drvSup.h"
#include "dbStaticLib.h"
#include "epicsExport.h"

#ifndef ZEPHRUN_BUILD_TOP
#error "the build passes the module's top directory as ZEPHRUN_BUILD_TOP"
#endif

extern "C" {
epicsShareExtern drvet *pvar_drvet_drvZephrun;
epicsShareFunc int Zephrun_registerRecordDeviceDriver(DBBASE *pbase);
}

namespace {

const char bldTop[] = ZEPHRUN_BUILD_TOP;

const char *const driverSupportNames[1] = {"drvZephrun"};
drvet *drvsl[1] = {pvar_drvet_drvZephrun};

const iocshArg registerRecordDeviceDriverArg0 = {"pdbbase", iocshArgPdbbase};
const iocshArg *const registerRecordDeviceDriverArgs[1] = {&registerRecordDeviceDriverArg0};
const iocshFuncDef registerRecordDeviceDriverFuncDef = ZPR_SHELL_FUNCDEF(
    "Zephrun_registerRecordDeviceDriver", 1, registerRecordDeviceDriverArgs);

void registerRecordDeviceDriverCallFunc(const iocshArgBuf *)
{
    // The database current now, whatever word the shell was given.
    (void)Zephrun_registerRecordDeviceDriver(*iocshPpdbbase);
}

int Registration()
{
    iocshRegisterCommon();
    iocshRegister(&registerRecordDeviceDriverFuncDef, registerRecordDeviceDriverCallFunc);
    return 0;
}

int registered = Registration();

}  // namespace

int Zephrun_registerRecordDeviceDriver(DBBASE *pbase)
{
    const char *envTop = getenv("TOP");
    if (envTop && strcmp(envTop, bldTop) != 0)
        printf("Warning: IOC is booting with TOP = \"%s\"\n"
               "          but was built with TOP = \"%s\"\n",
               envTop, bldTop);
    if (!pbase) {
        printf("pdbbase is NULL; you must load a DBD file first.\n");
        return -1;
    }
    registerDrivers(pbase, 1, driverSupportNames, drvsl);
    return 0;
}
