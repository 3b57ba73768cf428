// The device layer's own lines: a link or a poll changing state, a record that cannot work.
#ifndef INC_devZephrunMessage_H
#define INC_devZephrunMessage_H

namespace zephrunDev {

// One whole line through errlog (to its console and its listeners), printed before the call
// returns, so that it keeps its place among the library's lines, which go to standard output
// as they happen. A console that blocks holds the caller here, as it holds the library's lines.
void say(const char *format, ...) __attribute__((format(__printf__, 1, 2)));

}  // namespace zephrunDev

#endif
