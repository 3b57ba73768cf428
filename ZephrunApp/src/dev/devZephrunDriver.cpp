// The device layer's driver entry table: dbior's report of every link.
#include "devZephrunDevice.h"
#include "drvSup.h"
#include "epicsExport.h"

namespace {

long report(int level)
{
    zephrunDev::Device::reportAll(level);
    return 0;
}

}  // namespace

// DRVSUPFUN takes no parameters in C++; the IOC calls report with one int. The step through
// void (*)(void) is the cast between function types that compilers accept without a warning.
extern "C" {
epicsShareExtern drvet devZephrun;
epicsShareDef drvet devZephrun = {2, (DRVSUPFUN)(void (*)(void))report, nullptr};
epicsExportAddress(drvet, devZephrun);
}
