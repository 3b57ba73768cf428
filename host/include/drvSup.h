/* Stand-in for EPICS drvSup.h: the driver entry table. */
#ifndef INC_drvSup_H
#define INC_drvSup_H

typedef long (*DRVSUPFUN)();

typedef struct drvet {
    long number;      /* count of the entry points that follow */
    DRVSUPFUN report; /* called with one int, the interest level */
    DRVSUPFUN init;
} drvet;

#endif
