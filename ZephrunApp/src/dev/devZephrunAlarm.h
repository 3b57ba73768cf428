// How a transaction's result shows in a record: its alarm and, on bases that have alarm
// messages, the text of the error code.
#ifndef INC_devZephrunAlarm_H
#define INC_devZephrunAlarm_H

#include <string>

#include "devZephrunRequest.h"

struct dbCommon;

namespace zephrunDev {

// The text of an error code; a code without one (an exception code above 11) as its number.
std::string errorText(unsigned errCode);

// A failed result raises INVALID with COMM_ALARM for a link that is down or a transport or
// framing fault, READ_ALARM or WRITE_ALARM for an exception answer or an answer a line
// rejected; a good one raises nothing
// and leaves no message of an earlier alarm behind.
void raiseAlarm(dbCommon *record, const Result &result, bool write);

}  // namespace zephrunDev

#endif
