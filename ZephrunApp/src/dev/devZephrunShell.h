// The device layer's shell commands: the definitions that fit every release, and the
// commissioning commands ZPR_Read and ZPR_Write.
#ifndef INC_devZephrunShell_H
#define INC_devZephrunShell_H

#include "iocsh.h"

namespace zephrunDev {

// Filled in field by field: EPICS 7 adds a usage text that 3.14 does not have.
inline iocshFuncDef shellFuncDef(const char *name, int nargs, const iocshArg *const *args)
{
    iocshFuncDef def = iocshFuncDef();
    def.name = name;
    def.nargs = nargs;
    def.arg = args;
    return def;
}

void registerShellCommands();

// Prints what answers a command to the shell's output (a file when the command's output is
// redirected), flushed at once so that a console on a pipe shows it when it happens.
void reply(const char *format, ...) __attribute__((format(__printf__, 1, 2)));

}  // namespace zephrunDev

#endif
