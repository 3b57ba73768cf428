// Registers what devZephrun.dbd declares, for an IOC that loads the library with dlload (the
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
#include "epicsExport.h"

extern "C" {
epicsShareExtern dset *pvar_dset_devZephrunAi, *pvar_dset_devZephrunAo, *pvar_dset_devZephrunBi,
    *pvar_dset_devZephrunBo, *pvar_dset_devZephrunLongin, *pvar_dset_devZephrunLongout,
    *pvar_dset_devZephrunMbbi, *pvar_dset_devZephrunMbbiDirect, *pvar_dset_devZephrunMbbo,
    *pvar_dset_devZephrunMbboDirect, *pvar_dset_devZephrunWaveform, *pvar_dset_devZephrunAai,
    *pvar_dset_devZephrunAao, *pvar_dset_devZephrunStringin, *pvar_dset_devZephrunStringout;
#ifdef ZEPHRUN_INT64_RECORDS
epicsShareExtern dset *pvar_dset_devZephrunInt64in, *pvar_dset_devZephrunInt64out, *pvar_dset_devZephrunLsi,
    *pvar_dset_devZephrunLso;
#endif
epicsShareExtern drvet *pvar_drvet_devZephrun;
epicsShareExtern REGISTRAR pvar_func_devZephrunRegistrar;
epicsShareFunc int devZephrun_registerRecordDeviceDriver(DBBASE *pbase);
}

namespace {

const char *const deviceSupportNames[] = {
    "devZephrunAi", "devZephrunAo", "devZephrunBi", "devZephrunBo", "devZephrunLongin",
    "devZephrunLongout", "devZephrunMbbi", "devZephrunMbbiDirect", "devZephrunMbbo",
    "devZephrunMbboDirect", "devZephrunWaveform", "devZephrunAai", "devZephrunAao",
    "devZephrunStringin", "devZephrunStringout",
#ifdef ZEPHRUN_INT64_RECORDS
    "devZephrunInt64in", "devZephrunInt64out", "devZephrunLsi", "devZephrunLso",
#endif
};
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
    const dset *const devsl[] = {
        pvar_dset_devZephrunAi, pvar_dset_devZephrunAo, pvar_dset_devZephrunBi,
        pvar_dset_devZephrunBo, pvar_dset_devZephrunLongin, pvar_dset_devZephrunLongout,
        pvar_dset_devZephrunMbbi, pvar_dset_devZephrunMbbiDirect, pvar_dset_devZephrunMbbo,
        pvar_dset_devZephrunMbboDirect, pvar_dset_devZephrunWaveform, pvar_dset_devZephrunAai,
        pvar_dset_devZephrunAao, pvar_dset_devZephrunStringin, pvar_dset_devZephrunStringout,
#ifdef ZEPHRUN_INT64_RECORDS
        pvar_dset_devZephrunInt64in, pvar_dset_devZephrunInt64out, pvar_dset_devZephrunLsi,
        pvar_dset_devZephrunLso,
#endif
    };
    drvet *drvsl[] = {pvar_drvet_devZephrun};
    registerDevices(pbase, deviceSupports, deviceSupportNames, devsl);
    registerDrivers(pbase, 1, driverSupportNames, drvsl);
    pvar_func_devZephrunRegistrar();
    return 0;
}
