/*
 * Shell command definitions that fit every EPICS release: iocshFuncDef gained a fourth
 * member, the usage text, in 7.0.4 (announced by IOCSHFUNCDEF_HAS_USAGE). The library's
 * commands have none.
 */
#ifndef INC_ZephrunShellDef_H
#define INC_ZephrunShellDef_H

#include "iocsh.h"

#ifdef IOCSHFUNCDEF_HAS_USAGE
#define ZPR_SHELL_FUNCDEF(name, nargs, args) {name, nargs, args, 0}
#else
#define ZPR_SHELL_FUNCDEF(name, nargs, args) {name, nargs, args}
#endif

#endif
