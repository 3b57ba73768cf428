// A failed assertion is reported and ends the process; a real IOC suspends the thread instead.
#include <stdio.h>
#include <stdlib.h>

#include "epicsAssert.h"

void epicsAssert(const char *pFile, const unsigned line, const char *pExp, const char *pAuthorName)
{
    fflush(stdout);
    fprintf(stderr, "A call to 'assert(%s)' failed in %s line %u.\n", pExp, pFile, line);
    if (pAuthorName)
        fprintf(stderr, "Please send a copy of the output from \"tt\" and \"ti\" to %s.\n", pAuthorName);
    fflush(stderr);
    abort();
}
