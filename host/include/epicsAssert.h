/* Stand-in for EPICS epicsAssert.h: assert() reports through epicsAssert. */
#ifndef INC_epicsAssert_H
#define INC_epicsAssert_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc void epicsAssert(const char *pFile, const unsigned line,
                                const char *pExp, const char *pAuthorName);

#ifdef __cplusplus
}
#endif

#ifndef epicsAssertAuthor
/* A source file may define this as a string before the include; the default 0 reaches epicsAssert
   as a null pAuthorName. */
#define epicsAssertAuthor 0
#endif

#undef assert
#ifdef NDEBUG
/* With NDEBUG the argument is dropped unevaluated, so an asserted expression must not carry side
   effects the program needs. */
#define assert(ignore) ((void)0)
#else
#define assert(exp) \
    ((exp) ? (void)0 : epicsAssert(__FILE__, __LINE__, #exp, epicsAssertAuthor))
#endif

#endif
