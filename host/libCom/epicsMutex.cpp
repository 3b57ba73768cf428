// Recursive mutexes on POSIX threads, as every EPICS platform provides them.
#include <pthread.h>
#include <stdlib.h>

#include "epicsAssert.h"
#include "epicsMutex.h"

struct epicsMutexParm {
    pthread_mutex_t mutex;
};

// Hands back a mutex ready for use or ends the process through epicsAssert, so callers need no
// null test.
epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno)
{
    epicsMutexId id = static_cast<epicsMutexId>(malloc(sizeof(epicsMutexParm)));
    pthread_mutexattr_t attr;
    // The attributes are destroyed only if they were initialised, and free accepts the null that a
    // failed malloc leaves.
    bool made = id && pthread_mutexattr_init(&attr) == 0;
    if (made) {
        made = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
               pthread_mutex_init(&id->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!made) {
        free(id);
        epicsAssert(pFileName, static_cast<unsigned>(lineno), "epicsMutexOsiMustCreate", 0);
        return 0;
    }
    return id;
}

epicsMutexLockStatus epicsMutexLock(epicsMutexId id)
{
    return pthread_mutex_lock(&id->mutex) == 0 ? epicsMutexLockOK : epicsMutexLockError;
}

void epicsMutexUnlock(epicsMutexId id)
{
    pthread_mutex_unlock(&id->mutex);
}

// The mutex must be unlocked and wanted by no thread; the id is invalid afterwards.
void epicsMutexDestroy(epicsMutexId id)
{
    pthread_mutex_destroy(&id->mutex);
    free(id);
}
