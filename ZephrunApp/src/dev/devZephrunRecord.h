// What every record type of the device layer shares: binding a record to its link and address
// at iocInit (or saying in one line why it cannot be), reading its values with the alarm and
// time that go with them, and the asynchronous write. A record family is a small traits class
// over one generic input and one generic output support (below), as EPICS base's soft
// supports are: the traits say which addresses fit and how the record's field meets the
// register type's value.
#ifndef INC_devZephrunRecord_H
#define INC_devZephrunRecord_H

#include <algorithm>
#include <memory>
#include <vector>

#include "alarm.h"
#include "dbCommon.h"
#include "devSup.h"
#include "devZephrunAddress.h"
#include "devZephrunFunctions.h"
#include "devZephrunDevice.h"
#include "devZephrunLinkRecords.h"
#include "devZephrunRecordTypes.h"
#include "devZephrunRequest.h"
#include "devZephrunTypes.h"

struct link;

// ZEPHRUN_INT64_RECORDS, set by the build for a base that has them: int64in, int64out, lsi,
// lso and 64-bit array elements.

namespace zephrunDev {

inline unsigned kindBit(ValueKind kind) { return 1U << kind; }
const unsigned numberKinds = (1U << kindSigned) | (1U << kindUnsigned) | (1U << kindFloat) | (1U << kindBcd);
const unsigned integerKinds = (1U << kindSigned) | (1U << kindUnsigned) | (1U << kindBcd);

// What a record type reaches with the function codes of its direction (the reads for an input,
// the writes for an output; Mask Write Register is the device layer's own): bits or registers,
// with codes that carry one value or many.
enum Reach { oneBit = 1, manyBits = 2, oneRegister = 4, manyRegisters = 8 };
const unsigned anyBits = oneBit | manyBits;
const unsigned anyRegisters = oneRegister | manyRegisters;

// Which addresses fit a record type.
struct Rules {
    unsigned reach;     // Reach bits: the codes that fit
    unsigned kinds;     // kindBit of the register types that fit
    unsigned maxWidth;  // registers of one value at most
    bool registerBits;  // ".bit" of a register fits
};

// Why a record's device support is called: its read or write routine switches on it once.
enum class Reason {
    poll,       // an input with I/O Intr or a periodic scan: the values its block last polled
    demand,     // any other input: its read on demand is queued
    readDone,   // that read is answered: the record takes the values
    write,      // an output processed: its values are sent
    writeDone,  // its write is done, the result already its alarm
    readback,   // its device changed what it shows: the record takes the values
    initial     // at iocInit, an output takes what its device holds
};

// The base of what a record family keeps of its own for a record (Binding::own).
struct FamilyState {
    virtual ~FamilyState() {}
};

// A record's DPVT.
struct Binding {
    Device *device;
    Address address;
    // Where polled values come from: inputs with I/O Intr or a periodic scan, and outputs with
    // readback; null for a Passive input without a poll, which reads on demand.
    PollBlock *block;
    unsigned part;     // of the block, that holds the record's range
    unsigned index;    // of the first value in the block
    unsigned count;    // registers or bits the record reads or writes
    unsigned elements; // values of the type; characters of a STRING
    unsigned pollCode; // the read code polled for the record, and how often (s)
    double pollPeriod;
    bool polled;       // counted among the records its block serves
    std::vector<uint16_t> values;
    // Outputs: the write the worker sends; inputs: their read on demand.
    std::shared_ptr<RecordRequest> request;
    Readback readback;                    // outputs with readback
    bool readbackFits;                    // the record type takes readback
    std::vector<uint16_t> readbackValues; // the values the device changed, while the record takes them
    Result readbackAlarm;                 // and the alarm that holds with them
    bool readbackRefused;                 // or the refused write's
    bool inReadback;                      // set while the record processes to take them
    // What the record's family keeps of its own for it.
    std::unique_ptr<FamilyState> own;
};

// Binds the record (an input, or an output) and returns its binding, or prints
// "devZephrun: RECORD.FIELD: fault", leaves the record active for good and returns null. An
// output type that takes readback says so.
Binding *bind(dbCommon *record, struct link &field, const char *fieldName, const Rules &rules, bool output,
              unsigned elements = 1, bool readbackFits = false);

// At iocInit, once every record is bound: the polls of the records that no configured block
// serves, planned link by link.
void planRecords();

inline Binding *binding(dbCommon *record)
{
    return static_cast<Binding *>(record->dpvt);
}

// Prints the one line of a record that cannot work and leaves it active for good.
void badRecord(dbCommon *record, const char *fieldName, const std::string &fault);
// The same for a record already bound: its binding goes.
void unbind(dbCommon *record, const char *fieldName, const std::string &fault);

// A value the record's field or the register type cannot hold: INVALID with HW_LIMIT_ALARM;
// the status that a device support returns for it.
long refuse(dbCommon *record);

Reason reasonOf(dbCommon *record);

// Reason::poll: fills binding->values from the poll block and sets alarm (with the error's text
// on bases with alarm messages) and time; false when the values are not good and current.
bool readPolled(dbCommon *record);
// Reason::demand and Reason::write: queues the record's request with the device's worker, the
// first count of binding->values (all by default) for an output, and sets PACT. Once the worker
// is done the record processes again at its PRIO with the result already its alarm and message
// (where the record calls its device support again, there is nothing left to do). False, with
// an alarm and the request completed, when the device has no worker to take it.
bool sendRequest(dbCommon *record, size_t count = static_cast<size_t>(-1));
// Reason::readDone: the answer into binding->values, with the time; false when it failed.
bool takeAnswer(dbCommon *record);
// Reason::readback: binding->values are the device's; and once the record has taken them, the
// alarm that holds with them.
void takeReadback(dbCommon *record);
void endReadback(dbCommon *record);
long getIoIntInfo(int command, dbCommon *record, IOSCANPVT *scan);

// The first value of binding->values as its type holds it (a coil or a register bit as 0 or
// 1); false when the registers hold no value of the type.
bool valueOf(const Binding &b, Number &value);
// The same as bits for bit-pattern records: the registers' bits as they are, never
// sign-extended (a BCD type's number).
bool bitsOf(const Binding &b, uint64_t &bits);
// Values of bit-pattern records into binding->values; false when the type cannot hold them.
bool putBits(Binding &b, uint64_t bits);
// Outputs that write bits of their registers (a bo's bit, an mbbo's field): one mask per
// register, the bits they write and follow; the device keeps the others.
void writeBitsOnly(Binding &b, const std::vector<uint16_t> &masks);
// How many registers of a STRING the binding covers.
unsigned textCount(const Binding &b);

// Reason::initial: the device's present values into binding->values, read through the
// device's worker within its limit; false without an answer.
bool readInitial(dbCommon *record);

// The defaults of a record family's traits; each family's traits derive from it and give
// Record, rules, field(), store() (inputs) or load() and initial() (outputs).
struct Family {
    static const long noInitial = 0;  // init_record's status without a value from the device
    template <class R> static void prepare(R *) {}
    template <class R> static unsigned elements(R *) { return 1; }
    // Checks what needs the address too; false after unbind.
    template <class R> static bool bound(R *, Binding &) { return true; }
    template <class R> static void failed(R *, Binding &) {}
    template <class R> static size_t sendCount(R *, const Binding &) { return static_cast<size_t>(-1); }
    // Whether the family's outputs take readback, and what the record itself does after
    // initial() with its status at iocInit (0: it converts RVAL), which readback does too.
    static const bool takesReadback = false;
    template <class R> static void converted(R *, long) {}
};

// The status of init_record for a value from the device that the record cannot hold.
const long refusedInitial = -1;

// Binds a record of the family T, or returns null after its one line.
template <class T>
Binding *bindRecord(dbCommon *record, const char *fieldName, bool output, bool readbackFits = false)
{
    typename T::Record *prec = reinterpret_cast<typename T::Record *>(record);
    T::prepare(prec);
    Binding *b = bind(record, T::field(prec), fieldName, T::rules, output, T::elements(prec), readbackFits);
    return b && T::bound(prec, *b) ? b : nullptr;
}

template <class T> struct InputSupport {
    typedef typename T::Record R;

    static long initRecord(dbCommon *record)
    {
        long status = 0;
        if (!bindLinkItem(record, T::field(reinterpret_cast<R *>(record)), "INP", status))
            bindRecord<T>(record, "INP", false);
        return status;
    }

    // Without good data the status is an error: the record keeps UDF until its first value.
    static long read(dbCommon *record)
    {
        R *prec = reinterpret_cast<R *>(record);
        Binding *b = binding(record);
        bool good;
        switch (reasonOf(record)) {
        case Reason::demand:
            // Queued (PACT now set), it has not failed: an ai still smooths its answer from
            // the value before. The status does not count while PACT is set.
            if (sendRequest(record))
                return -1;
            good = false;
            break;
        case Reason::readDone:
            good = takeAnswer(record);
            break;
        default:
            good = readPolled(record);
            break;
        }
        if (!good) {
            T::failed(prec, *b);
            return -1;
        }
        return T::store(prec, *b);
    }
};

template <class T> struct OutputSupport {
    typedef typename T::Record R;

    // A value read at iocInit is good: the record starts without the UDF alarm (3.14's
    // mbboDirect would otherwise take its first value from its bit fields).
    static long initRecord(dbCommon *record)
    {
        R *prec = reinterpret_cast<R *>(record);
        long status = T::noInitial;
        if (bindLinkItem(record, T::field(prec), "OUT", status))
            return status;
        Binding *b = bindRecord<T>(record, "OUT", true, T::takesReadback);
        if (!b || !readInitial(record))
            return T::noInitial;
        status = take(prec, *b, Reason::initial);
        if (status == refusedInitial)
            return T::noInitial;
        record->stat = NO_ALARM;
        record->sevr = NO_ALARM;
        return status;
    }

    // A value that the register type cannot hold is not sent.
    static long write(dbCommon *record)
    {
        R *prec = reinterpret_cast<R *>(record);
        Binding *b = binding(record);
        switch (reasonOf(record)) {
        case Reason::readback:
            takeReadback(record);
            take(prec, *b, Reason::readback);
            endReadback(record);
            return 0;
        case Reason::writeDone:
            return 0;
        default:
            break;
        }
        if (!T::load(prec, *b)) {
            if (b->address.readback)
                b->device->noteRefused(b->readback);
            return refuse(record);
        }
        // With nothing to send the record completes at once; so does every write.
        if (std::min(T::sendCount(prec, *b), b->values.size()) > 0)
            sendRequest(record, T::sendCount(prec, *b));
        return 0;
    }

    // Values from the device, at iocInit or for readback; a value the record cannot hold leaves
    // it as it was, and one taken for readback the record converts as it would at iocInit.
    static long take(R *prec, Binding &b, Reason reason)
    {
        long status = T::initial(prec, b);
        if (reason == Reason::readback && status != refusedInitial)
            T::converted(prec, status);
        return status;
    }
};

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

template <class T> Dset inputDset(DEVSUPFUN specialLinconv = nullptr)
{
    return Dset{specialLinconv ? 6 : 5, nullptr, nullptr, devFunction(InputSupport<T>::initRecord),
                devFunction(getIoIntInfo), devFunction(InputSupport<T>::read), specialLinconv};
}

template <class T> Dset outputDset(DEVSUPFUN specialLinconv = nullptr)
{
    return Dset{specialLinconv ? 6 : 5, nullptr, nullptr, devFunction(OutputSupport<T>::initRecord),
                nullptr, devFunction(OutputSupport<T>::write), specialLinconv};
}

}  // namespace zephrunDev

// The dsets of the record types in devZephrunRecordTypes.h; each family defines and exports
// its own with ZEPHRUN_DSET(Name, value).
#define ZEPHRUN_DECLARE_DSET(type, Name) extern zephrunDev::Dset devZephrun##Name;
extern "C" {
ZEPHRUN_ALL_RECORD_TYPES(ZEPHRUN_DECLARE_DSET)
}

#define ZEPHRUN_DSET(Name, ...)                     \
    extern "C" {                                   \
    zephrunDev::Dset devZephrun##Name = __VA_ARGS__; \
    epicsExportAddress(dset, devZephrun##Name);    \
    }

#endif
