/* Stand-in for EPICS epicsMutex.h: recursive mutexes. */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#include "shareLib.h"

typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
    epicsMutexLockOK = 0,
    epicsMutexLockTimeout = 1,
    epicsMutexLockError = 2
} epicsMutexLockStatus;

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
/* A thread that already holds the mutex gets it again at once, and owes one unlock for each lock. */
epicsShareFunc epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
epicsShareFunc void epicsMutexUnlock(epicsMutexId id);
epicsShareFunc void epicsMutexDestroy(epicsMutexId id);

#ifdef __cplusplus
}
#endif

/* A macro, so that a failed creation is reported with the caller's file and line. */
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)

#endif
