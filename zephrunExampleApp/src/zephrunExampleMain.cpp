// The application's main, as EPICS's example IOCs have it: the start-up script, then the
// shell on standard input.
#include <stddef.h>

#include "drvZephrun.h"
#include "epicsExit.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    // Linked from the static library, the commands' unit is not pulled in by any symbol
    // that the application uses: this call brings it, and registers them once.
    drvZephrun_Register();
    if (argc >= 2)
        iocsh(argv[1]);
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
