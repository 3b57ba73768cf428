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
    errlogPrintf("%s", line);
    // errlog prints from a thread of its own, later; the line is out once that thread is done.
    errlogFlush();
}

}  // namespace zephrunDev
