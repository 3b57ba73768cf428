// Registers what devZephrun.dbd declares (its record types from devZephrunRecordTypes.h), for an IOC that loads the library with dlload (the
// stock softIoc): the device supports, the driver and the registrar. An application that links
// the library has this done by its own generated registration instead.
// Typed record support tables, so that EPICS 7 does not flag the old ones as deprecated.
#define USE_TYPED_RSET
#include "dbStaticLib.h"
#include "devSup.h"
#include "drvSup.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "registryCommon.h"
#include "devZephrunRecordTypes.h"
#include "epicsExport.h"

#define ZEPHRUN_DSET_POINTER(type, Name) epicsShareExtern dset *pvar_dset_devZephrun##Name;
#define ZEPHRUN_DSET_NAME(type, Name) "devZephrun" #Name,
#define ZEPHRUN_DSET_ENTRY(type, Name) pvar_dset_devZephrun##Name,

extern "C" {
ZEPHRUN_ALL_RECORD_TYPES(ZEPHRUN_DSET_POINTER)
epicsShareExtern drvet *pvar_drvet_devZephrun;
epicsShareExtern REGISTRAR pvar_func_devZephrunRegistrar;
epicsShareFunc int devZephrun_registerRecordDeviceDriver(DBBASE *pbase);
}

namespace {

const char *const deviceSupportNames[] = {ZEPHRUN_ALL_RECORD_TYPES(ZEPHRUN_DSET_NAME)};
const int deviceSupports = sizeof deviceSupportNames / sizeof deviceSupportNames[0];

const char *const driverSupportNames[] = {"devZephrun"};

const iocshArg registerArg0 = {"pdbbase", iocshArgPdbbase};
const iocshArg *const registerArgs[] = {&registerArg0};

void registerCall(const iocshArgBuf *)
{
    (void)devZephrun_registerRecordDeviceDriver(*iocshPpdbbase);
}

int Registration()
{
    // Filled in field by field: EPICS 7 adds a usage text that 3.14 does not have.
    static iocshFuncDef registerFuncDef = iocshFuncDef();
    registerFuncDef.name = "devZephrun_registerRecordDeviceDriver";
    registerFuncDef.nargs = 1;
    registerFuncDef.arg = registerArgs;
    iocshRegister(&registerFuncDef, registerCall);
    return 0;
}

int registered = Registration();

}  // namespace

int devZephrun_registerRecordDeviceDriver(DBBASE *pbase)
{
    if (!pbase) {
        epicsStdoutPrintf("pdbbase is NULL; you must load a DBD file first.\n");
        return -1;
    }
    const dset *const devsl[] = {ZEPHRUN_ALL_RECORD_TYPES(ZEPHRUN_DSET_ENTRY)};
    drvet *drvsl[] = {pvar_drvet_devZephrun};
    registerDevices(pbase, deviceSupports, deviceSupportNames, devsl);
    registerDrivers(pbase, 1, driverSupportNames, drvsl);
    pvar_func_devZephrunRegistrar();
    return 0;
}
