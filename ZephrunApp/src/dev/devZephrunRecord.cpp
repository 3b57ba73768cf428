#include "devZephrunRecord.h"

#include <stdio.h>

#include <algorithm>

#include "alarm.h"
#include "dbCommon.h"
#include "dbScan.h"
#include "devZephrunAlarm.h"
#include "epicsTime.h"
#include "epicsVersion.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

namespace zephrunDev {

namespace {

// The severity of a record's UDF alarm: R3.15 and later take its severity from UDFS.
epicsEnum16 udfSeverity(dbCommon *record)
{
#if defined(VERSION_INT)
    return record->udfs;
#else
    (void)record;
    return INVALID_ALARM;
#endif
}

// Bad records wait on a list that is never scanned, so that "I/O Intr" raises no second fault.
IOSCANPVT idleScan()
{
    static IOSCANPVT scan = nullptr;
    if (!scan)
        scanIoInit(&scan);
    return scan;
}

// The registers or bits that count values of the binding's type take, or that its text takes.
uint64_t spanOf(const Binding &b)
{
    const Address &a = b.address;
    if (isBitCode(a.fcode) || a.bit >= 0)
        return b.elements;
    if (a.type->kind == kindString)
        return textCount(b);
    return static_cast<uint64_t>(b.elements) * a.type->width;
}

// Finds what the address refers to and how many values it spans; the fault, or empty.
std::string resolve(Binding &b, const Rules &rules)
{
    const Address &a = b.address;
    const RegisterType &type = *a.type;
    char text[128];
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
    if (a.bit >= 0 && (type.width != 1 || !type.isInteger()))
        return "a bit takes a 16-bit type";
    if (!isBitCode(a.fcode) && (!(rules.kinds & kindBit(type.kind)) || type.width > rules.maxWidth))
        return std::string("type ") + type.name + " does not fit the record type";
    if (a.fcode == 6 && type.width != 1)
        return std::string("code 6 writes one register, not ") + type.name;
    if (a.fcode == 6 && type.kind == kindString && textCount(b) != 1)
        return "code 6 writes one register, not a text of more";
    uint64_t span = spanOf(b);
    const FunctionCode &function = *findFunction(a.fcode);  // the rules name codes of the table
    if (span > function.maxCount) {
        if (b.elements > 1 && type.kind != kindString)
            snprintf(text, sizeof text, "NELM %u of %s needs more %s than a block can hold", b.elements,
                     isBitCode(a.fcode) ? "bits" : type.name, isBitCode(a.fcode) ? "bits" : "registers");
        else
            snprintf(text, sizeof text, "%s %u needs more registers than a block can hold", type.name,
                     textCount(b));
        return text;
    }
    b.count = static_cast<unsigned>(span);
    if (a.offset + b.count > 65536)
        return "the address range passes 65535";
    if (function.write)
        return "";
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
    b->smoothing = false;
    if (field.type != INST_IO) {
        fault = "not an INST_IO link";
    } else if (parseAddress(field.value.instio.string, b->address, fault)) {
        // Text records take text unless the address says otherwise.
        if (!b->address.typeGiven && rules.kinds == kindBit(kindString))
            b->address.type = findRegisterType("STRING");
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

void unbind(dbCommon *record, const char *fieldName, const std::string &fault)
{
    delete binding(record);
    badRecord(record, fieldName, fault);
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
        recGblSetSevr(record, UDF_ALARM, udfSeverity(record));
        return false;
    }
    return true;
}

long refuse(dbCommon *record)
{
    recGblSetSevr(record, HW_LIMIT_ALARM, INVALID_ALARM);
    return -1;
}

unsigned textCount(const Binding &b)
{
    return b.address.count ? b.address.count : static_cast<unsigned>((static_cast<uint64_t>(b.elements) + 1) / 2);
}

bool valueOf(const Binding &b, Number &value)
{
    const Address &a = b.address;
    if (isBitCode(a.fcode) || a.bit >= 0) {
        unsigned bit = a.bit >= 0 ? (b.values[0] >> a.bit) & 1U : b.values[0];
        value = Number::fromUnsigned(bit);
        return true;
    }
    return decode(*a.type, b.values.data(), value);
}

bool bitsOf(const Binding &b, uint64_t &bits)
{
    if (isBitCode(b.address.fcode) || b.address.bit >= 0) {
        Number value;
        valueOf(b, value);
        bits = value.u;
        return true;
    }
    return decodeBits(*b.address.type, b.values.data(), bits);
}

bool putBits(Binding &b, uint64_t bits)
{
    return encodeBits(*b.address.type, bits, b.values.data());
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
