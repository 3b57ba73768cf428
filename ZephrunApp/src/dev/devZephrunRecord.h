// What every record type of the device layer shares: binding a record to its link and address
// at iocInit (or saying in one line why it cannot be), reading its values with the alarm and
// time that go with them, and the asynchronous write.
#ifndef INC_devZephrunRecord_H
#define INC_devZephrunRecord_H

#include <memory>
#include <vector>

#include "dbCommon.h"
#include "devSup.h"
#include "devZephrunFunctions.h"
#include "devZephrunLink.h"
#include "devZephrunRequest.h"
#include "devZephrunTypes.h"

struct link;

namespace zephrunDev {

// Which addresses fit a record type.
struct Rules {
    unsigned codes;     // bit n set: function code n fits
    unsigned items;     // bit n set: LinkItem n fits
    bool floats;        // floating types fit
    bool registerBits;  // ".bit" of a register fits
};

inline unsigned codeBit(unsigned fcode) { return 1U << fcode; }

// An output type's way of taking values its device changed into the record (VAL and what
// goes with it), as its initial read does.
typedef void (*FollowFunction)(dbCommon *record, const uint16_t *values);

// A record's DPVT.
struct Binding {
    Link *link;
    Address address;
    // Where polled values come from: inputs with I/O Intr or a periodic scan, and outputs that
    // follow the device; null for a Passive input without a poll, which reads on demand.
    PollBlock *block;
    unsigned part;     // of the block, that holds the record's range
    unsigned index;    // of the first value in the block
    unsigned count;    // registers or bits the record reads or writes
    unsigned elements; // values of the type
    unsigned pollCode; // the read code polled for the record, and how often (s)
    double pollPeriod;
    std::vector<uint16_t> values;
    // Outputs: the write the worker sends; inputs: their read on demand.
    std::shared_ptr<RecordRequest> request;
    Follower follower;  // outputs that follow the device
    FollowFunction follow;
    std::vector<uint16_t> followed;  // the values the device changed, while the record takes them
    bool following;                  // set while the record processes to take them
};

// Binds the record (input or output by the rules' codes) and returns its binding, or prints
// "devZephrun: RECORD.FIELD: fault", leaves the record active for good and returns null. An
// output that can follow its device gives the function that takes the device's values.
Binding *bind(dbCommon *record, struct link &field, const char *fieldName, const Rules &rules,
              unsigned elements = 1, FollowFunction follow = nullptr);

// At iocInit, once every record is bound: the polls of the records that no configured block
// serves, planned link by link.
void planRecords();

inline Binding *binding(dbCommon *record)
{
    return static_cast<Binding *>(record->dpvt);
}

// Prints the one line of a record that cannot work and leaves it active for good.
void badRecord(dbCommon *record, const char *fieldName, const std::string &fault);

// Inputs: fills binding->values from the poll block, or for a Passive input from a read of its
// own through the link's worker, and sets alarm (with the error's text on bases with alarm
// messages) and time; false when the values are not good and current, and while the read is
// under way (PACT set).
bool readValues(dbCommon *record);
Number readNumber(dbCommon *record, bool &good);  // the first value, as its type
LinkSnapshot linkSnapshot(dbCommon *record);
long getIoIntInfo(int command, dbCommon *record, IOSCANPVT *scan);

// Outputs: at iocInit, the device's present values into binding->values, read through the
// link's worker within its limit; false without an answer.
bool readInitial(dbCommon *record);
// First call (PACT clear): queues the first count of binding->values (all by default) with the
// link's worker and leaves PACT set; with none to send it completes at once, and so it does,
// with an alarm, when the link has no worker to take it. Second call, once the worker is done
// (the record processes again at its PRIO): PACT is set, and the result becomes the record's
// alarm and message. Every write completes. While the record takes values its device changed,
// it takes them instead and sends nothing.
long writeValues(dbCommon *record, size_t count = static_cast<size_t>(-1));

// The device-support function types of the record supports; DEVSUPFUN differs between
// releases, so every entry goes through devFunction.
template <class F> DEVSUPFUN devFunction(F function)
{
    return reinterpret_cast<DEVSUPFUN>(reinterpret_cast<void (*)(void)>(function));
}

struct Dset {
    long number;
    DEVSUPFUN report, init, initRecord, getIoIntInfo, io, specialLinconv;
};

}  // namespace zephrunDev

#endif
