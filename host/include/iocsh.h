/* Stand-in for EPICS iocsh.h: the IOC shell. */
#ifndef INC_iocsh_H
#define INC_iocsh_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    iocshArgInt = 0,
    iocshArgDouble = 1,
    iocshArgString = 2,
    iocshArgPdbbase = 3,
    iocshArgArgv = 4,
    iocshArgPersistentString = 5
} iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval;
    void *vval;
    struct {
        int ac;
        char **av;
    } aval;
} iocshArgBuf;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

/* The layout of EPICS 7.0.4 and later, whose usage text 3.14 does not have: a definition
 * made here fits the shell of every release, and this shell, as 3.14's, never reads it. */
#define IOCSHFUNCDEF_HAS_USAGE
typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg *const *arg;
    const char *usage;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

/* Keeps both pointers; a name registered again replaces the earlier command. */
epicsShareFunc void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
/* Runs the commands of a file, or of standard input for a null name; -1 when the file
 * cannot be opened. */
epicsShareFunc int iocsh(const char *pathname);
epicsShareFunc int iocshCmd(const char *cmd);

/* Where the shell finds the current database; set by iocshRegisterCommon(). */
epicsShareExtern struct dbBase **iocshPpdbbase;

#ifdef __cplusplus
}
#endif

#endif
