/* Stand-in for EPICS shareLib.h: export markers for Linux with hidden default visibility. */
#ifndef INC_shareLib_H
#define INC_shareLib_H

#define epicsShareFunc __attribute__((visibility("default")))
#define epicsShareExtern extern __attribute__((visibility("default")))
#define epicsShareDef
#define epicsShareClass
#define epicsShareAPI

#endif
