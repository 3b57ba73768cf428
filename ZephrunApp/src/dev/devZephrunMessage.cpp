#include "devZephrunMessage.h"

#include <stdarg.h>
#include <stdio.h>

#include "errlog.h"

namespace zephrunDev {

void say(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The console's copy at once, in one write: errlog's thread would print it later, out of
    // order with the library's lines, and drops lines while its small buffer is full (R3.14
    // holds some four), as when many links go down together.
    flockfile(stderr);
    fputs(line, stderr);
    fflush(stderr);
    funlockfile(stderr);
    errlogPrintfNoConsole("%s", line);
}

}  // namespace zephrunDev
