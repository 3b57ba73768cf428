// The driver entry table through which the IOC reaches the driver's report and init entries.
#include <stdio.h>

#include "drvSup.h"
#include "drvZephrun.h"
#include "epicsExport.h"

namespace {

long ZPR_Clnt_EPICS_Report(int level)
{
    (void)level;
    printf("\nZephrun Driver Version 1.1.0\n");
    putchar('\n');
    fflush(stdout);
    return 0;
}

long ZPR_Clnt_EPICS_Init(void)
{
    return 0;
}

}  // namespace

// DRVSUPFUN takes no parameters in C++; the IOC calls report with one int. The step through
// void (*)(void) is the cast between function types that compilers accept without a warning.
extern "C" {
epicsShareExtern const drvet drvZephrun;
epicsShareDef const drvet drvZephrun = {
    2,
    (DRVSUPFUN)(void (*)(void))ZPR_Clnt_EPICS_Report,
    (DRVSUPFUN)ZPR_Clnt_EPICS_Init,
};
}

epicsExportAddress(drvet, drvZephrun);
