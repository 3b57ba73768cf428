// Text records' fields and the registers of a STRING type.
#ifndef INC_devZephrunString_H
#define INC_devZephrunString_H

#include <stddef.h>

#include "devZephrunRecord.h"

namespace zephrunDev {

// The binding's text into a field of size bytes, its NUL included; refused when it needs more
// (with HW_LIMIT_ALARM unless alarm is false: an output's value at iocInit).
long storeText(dbCommon *record, const Binding &b, char *field, size_t size, bool alarm = true);
// The text into the binding's registers, padded with NULs; false when it needs more.
bool loadText(Binding &b, const char *text);

}  // namespace zephrunDev

#endif
