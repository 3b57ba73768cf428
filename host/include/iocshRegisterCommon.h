/* Stand-in for EPICS iocshRegisterCommon.h. */
#ifndef INC_iocshRegisterCommon_H
#define INC_iocshRegisterCommon_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Points iocshPpdbbase at pdbbase and registers the IOC's standard commands. */
epicsShareFunc void iocshRegisterCommon(void);

#ifdef __cplusplus
}
#endif

#endif
