/* Stand-in for EPICS registryCommon.h: the driver registry. */
#ifndef INC_registryCommon_H
#define INC_registryCommon_H

#include "shareLib.h"
#include "dbStaticLib.h"
#include "drvSup.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds each name and table not yet registered; keeps the pointers. */
epicsShareFunc void registerDrivers(DBBASE *pbase, int nDrivers,
                                    const char *const *driverSupportNames,
                                    struct drvet *const *drvsl);

#ifdef __cplusplus
}
#endif

#endif
