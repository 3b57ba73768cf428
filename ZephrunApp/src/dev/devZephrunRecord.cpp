#include "devZephrunRecord.h"

#include <stdio.h>

#include <algorithm>

#include "alarm.h"
#include "dbCommon.h"
#include "dbScan.h"
#include "devZephrunAlarm.h"
#include "epicsTime.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

namespace zephrunDev {

namespace {

// Bad records wait on a list that is never scanned, so that "I/O Intr" raises no second fault.
IOSCANPVT idleScan()
{
    static IOSCANPVT scan = nullptr;
    if (!scan)
        scanIoInit(&scan);
    return scan;
}

// Finds what the address refers to and how many values it spans; the fault, or empty.
std::string resolve(Binding &b, const Rules &rules)
{
    const Address &a = b.address;
    char text[96];
    if (a.item != itemNone) {
        if (!(rules.items & (1U << a.item)))
            return "link item does not fit the record type";
        return "";
    }
    if (a.fcode > 31 || !(rules.codes & codeBit(a.fcode))) {
        snprintf(text, sizeof text, "function code %u does not fit the record type", a.fcode);
        return text;
    }
    if (isBitCode(a.fcode) && (a.typeGiven || a.bit >= 0))
        return "a coil or input takes no type and no bit";
    if (a.bit >= 0 && !rules.registerBits)
        return "a bit does not fit the record type";
    if (a.bit >= 0 && a.type->width != 1)
        return "a bit takes a 16-bit type";
    if (a.type->isFloat && !rules.floats && !isBitCode(a.fcode))
        return std::string("type ") + a.type->name + " does not fit the record type";
    if (a.fcode == 6 && a.type->width != 1)
        return std::string("code 6 writes one register, not ") + a.type->name;
    b.count = isBitCode(a.fcode) || a.bit >= 0 ? b.elements : b.elements * a.type->width;
    if (a.offset + b.count > 65536)
        return "the address range passes 65535";
    const FunctionCode *function = findFunction(a.fcode);
    if (function && function->write) {
        if (b.count > function->maxCount) {
            snprintf(text, sizeof text, "%u values are more than code %u writes", b.count, a.fcode);
            return text;
        }
        return "";
    }
    b.block = b.link->findCovering(a.fcode, a.offset, b.count);
    if (!b.block) {
        snprintf(text, sizeof text, "no poll block of code %u covers %u..%u", a.fcode, a.offset,
                 a.offset + b.count - 1);
        return text;
    }
    b.index = a.offset - b.block->offset;
    return "";
}

}  // namespace

Binding *bind(dbCommon *record, struct link &field, const char *fieldName, const Rules &rules,
              unsigned elements)
{
    std::string fault;
    Binding *b = new Binding();
    b->link = nullptr;
    b->block = nullptr;
    b->index = 0;
    b->elements = elements;
    b->count = 1;
    if (field.type != INST_IO) {
        fault = "not an INST_IO link";
    } else if (parseAddress(field.value.instio.string, b->address, fault)) {
        b->link = Link::find(b->address.link);
        if (!b->link)
            fault = "unknown link '" + b->address.link + "'";
        else
            fault = resolve(*b, rules);
    }
    if (!fault.empty()) {
        delete b;
        badRecord(record, fieldName, fault);
        return nullptr;
    }
    b->values.assign(b->count, 0);
    b->request = std::make_shared<RecordRequest>(record);
    b->request->fcode = b->address.fcode;
    b->request->offset = b->address.offset;
    record->dpvt = b;
    return b;
}

void badRecord(dbCommon *record, const char *fieldName, const std::string &fault)
{
    errlogPrintf("devZephrun: %s.%s: %s\n", record->name, fieldName, fault.c_str());
    record->dpvt = nullptr;
    record->pact = TRUE;  // never processes
}

bool readValues(dbCommon *record)
{
    Binding *b = binding(record);
    Outcome outcome = b->link->readBlock(*b->block, b->index, b->count, b->values.data());
    if (record->tse == epicsTimeEventDeviceTime && outcome.time.secPastEpoch)
        record->time = outcome.time;
    raiseAlarm(record, outcome.last, false);
    if (!outcome.last.good())
        return false;
    if (!outcome.everGood) {
        recGblSetSevr(record, UDF_ALARM, INVALID_ALARM);
        return false;
    }
    return true;
}

Number readNumber(dbCommon *record, bool &good)
{
    Binding *b = binding(record);
    good = readValues(record);
    const Address &a = b->address;
    if (isBitCode(a.fcode) || a.bit >= 0) {
        unsigned value = a.bit >= 0 ? (b->values[0] >> a.bit) & 1U : b->values[0];
        return Number{false, value, 0.0};
    }
    return decode(*a.type, b->values.data());
}

LinkSnapshot linkSnapshot(dbCommon *record)
{
    return binding(record)->link->snapshot();
}

long getIoIntInfo(int, dbCommon *record, IOSCANPVT *scan)
{
    Binding *b = binding(record);
    *scan = !b ? idleScan() : b->block ? b->block->scan : b->link->statusScan();
    return 0;
}

// A value read from the device is good: the record starts without the UDF alarm (3.14's
// mbboDirect would otherwise take its first value from its bit fields).
bool readInitial(dbCommon *record)
{
    Binding *b = binding(record);
    std::shared_ptr<WaitedRequest> request = std::make_shared<WaitedRequest>();
    request->fcode = findFunction(b->address.fcode)->readCode;
    request->offset = b->address.offset;
    request->values.assign(b->count, 0);
    if (!b->link->submit(request) || !request->wait(b->link->requestLimit()) || !request->result.good())
        return false;
    b->values = request->values;
    record->stat = NO_ALARM;
    record->sevr = NO_ALARM;
    return true;
}

long writeValues(dbCommon *record, size_t count)
{
    Binding *b = binding(record);
    RecordRequest &request = *b->request;
    if (!record->pact) {
        count = std::min(count, b->values.size());
        if (count == 0)
            return 0;  // nothing to send: the record completes at once
        request.values.assign(b->values.begin(), b->values.begin() + count);
        request.priority = record->prio;
        if (!b->link->submit(b->request)) {
            raiseAlarm(record, failedResult(ZPRC_NO_CONNECTION), true);
            return 0;
        }
        record->pact = TRUE;
        return 0;
    }
    raiseAlarm(record, request.result, true);
    return 0;
}

}  // namespace zephrunDev
