// The device layer's own lines: a link, a poll or ENABLE changing state, a record that cannot
// work.
#ifndef INC_devZephrunMessage_H
#define INC_devZephrunMessage_H

namespace zephrunDev {

// One whole line on errlog's console (standard error), printed before the call returns, so
// that it keeps its place among the library's lines, which go out as they happen; and the
// same line to errlog's listeners (a log server, say). A console that blocks holds the caller
// here, as it holds the library's lines.
void say(const char *format, ...) __attribute__((format(__printf__, 1, 2)));

}  // namespace zephrunDev

#endif
