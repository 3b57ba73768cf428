/* Stand-in for EPICS dbAccessDefs.h. */
#ifndef INC_dbAccessDefs_H
#define INC_dbAccessDefs_H

#include "shareLib.h"
#include "dbBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current database, null until a database definition is loaded. */
epicsShareExtern struct dbBase *pdbbase;

#ifdef __cplusplus
}
#endif

#endif
