#include "devZephrunAlarm.h"

#include <stdio.h>

#include "alarm.h"
#include "dbCommon.h"
#include "recGbl.h"

namespace zephrunDev {

std::string errorText(unsigned errCode)
{
    char text[64] = "";
    if (ZPR_ErrCodeToString(errCode, text, sizeof text) != 0 || !text[0])
        snprintf(text, sizeof text, "0x%04X", errCode);
    return text;
}

void raiseAlarm(dbCommon *record, const Result &result, bool write)
{
    if (result.good()) {
#ifdef HAS_ALARM_MESSAGE
        // Base keeps the last message for the next alarm to replace; with none raised yet in
        // this processing it would show again beside NO_ALARM.
        if (record->nsev == NO_ALARM)
            record->namsg[0] = '\0';
#endif
        return;
    }
    bool answered = ZPR_IS_EXCEPTION(result.errCode) || result.rejected;
    epicsEnum16 stat = !answered ? COMM_ALARM : write ? WRITE_ALARM : READ_ALARM;
#ifdef HAS_ALARM_MESSAGE
    recGblSetSevrMsg(record, stat, INVALID_ALARM, "%s", errorText(result.errCode).c_str());
#else
    recGblSetSevr(record, stat, INVALID_ALARM);
#endif
}

}  // namespace zephrunDev
