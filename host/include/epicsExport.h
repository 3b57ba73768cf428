/* Stand-in for EPICS epicsExport.h: the last EPICS header a library source includes. */
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#define epicsExportSharedSymbols
#include "shareLib.h"

/* Both arguments are pasted into one identifier, so they must be plain names:
   EPICS_EXPORT_POBJ(drvet, myDrv) becomes pvar_drvet_myDrv. */
#define EPICS_EXPORT_POBJ(typ, obj) pvar_##typ##_##obj

#ifdef __cplusplus
/* The extern "C" declaration has to precede the definition, which then takes C linkage and an
   unmangled name. */
#define epicsExportAddress(typ, obj)                                  \
    extern "C" { epicsShareExtern typ *EPICS_EXPORT_POBJ(typ, obj); } \
    epicsShareDef typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj
#else
#define epicsExportAddress(typ, obj)                 \
    epicsShareExtern typ *EPICS_EXPORT_POBJ(typ, obj); \
    epicsShareDef typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj
#endif

#endif
