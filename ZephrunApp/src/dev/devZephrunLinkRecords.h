// The link's own records: "@LINK ITEM" in place of an address names one of the link's counters
// or states (STATUS, CONNECTS, PACKETS, REMOTE_ERRORS, LAST_ERROR, RTT_P50, RTT_P99) or the
// switch that takes it off the wire (ENABLE). Their support is chosen once, at init_record,
// by the record's type; a record family's support never sees them.
#ifndef INC_devZephrunLinkRecords_H
#define INC_devZephrunLinkRecords_H

#include "dbCommon.h"

struct link;

namespace zephrunDev {

// At init_record, before the record family binds the record: false when the link text names
// no item of a link (the family binds it, and says what is wrong with the text). Otherwise the
// record takes the support of its type for the item from now on, with status what its
// init_record returns, or it has failed with its one line (status as it was).
bool bindLinkItem(dbCommon *record, struct link &field, const char *fieldName, long &status);

}  // namespace zephrunDev

#endif
