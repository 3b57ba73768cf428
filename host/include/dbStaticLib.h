/* Stand-in for EPICS dbStaticLib.h. */
#ifndef INC_dbStaticLib_H
#define INC_dbStaticLib_H

#include "dbBase.h"

typedef struct dbBase DBBASE;

#endif
