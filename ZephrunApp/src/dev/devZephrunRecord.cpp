// The typed record support table, so that the database access headers draw no deprecation.
#define USE_TYPED_RSET

#include "devZephrunRecord.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "alarm.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devZephrunAlarm.h"
#include "epicsTime.h"
#include "epicsVersion.h"
#include "devZephrunMessage.h"
#include "link.h"
#include "menuScan.h"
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

// Records whose polls the links plan once every record is bound; never destroyed, as the
// device registry is not, so that nothing a record still reaches goes at exit.
std::vector<Binding *> &unplanned()
{
    static std::vector<Binding *> *bindings = new std::vector<Binding *>;
    return *bindings;
}

// The period of a periodic scan, from its menu text ("10 second", ".5 second", "2 Hz",
// "1 minute"); 0 for one that does not read so.
double scanSeconds(unsigned short scan)
{
    dbMenu *menu = pdbbase ? dbFindMenu(pdbbase, "menuScan") : nullptr;
    if (!menu || scan >= menu->nChoice || !menu->papChoiceValue[scan])
        return 0;
    const char *text = menu->papChoiceValue[scan];
    char *unit = nullptr;
    double value = strtod(text, &unit);
    while (unit && *unit == ' ')
        unit++;
    if (!unit || value <= 0)
        return 0;
    if (!strncmp(unit, "second", 6))
        return value;
    if (!strncmp(unit, "minute", 6))
        return value * 60;
    if (!strncmp(unit, "hour", 4))
        return value * 3600;
    if (!strncmp(unit, "Hz", 2))
        return 1 / value;
    return 0;
}

bool isPeriodic(const dbCommon *record)
{
    return record->scan >= SCAN_1ST_PERIODIC;
}

// Inputs that neither I/O Intr nor a periodic scan processes read on demand.
bool readsOnDemand(const dbCommon *record, const Binding &b)
{
    return !b.block || (record->scan != menuScanI_O_Intr && !isPeriodic(record));
}

void attach(Binding &b, PollBlock &block, unsigned part)
{
    b.block = &block;
    b.part = part;
    b.index = b.address.offset - block.settings.offset;
    b.polled = true;
    block.served++;
    if (b.address.readback) {
        b.readback.part = part;
        b.readback.index = b.index;
        block.readbacks.push_back(&b.readback);
    }
}

// Inputs with I/O Intr or a periodic scan, and outputs with readback, take their
// values from a configured block that covers them, or else from one the device plans for them.
// A Passive input may use a configured block once its scan changes, but reads on demand.
void findPoll(Binding &b, dbCommon *record, unsigned fcode)
{
    bool polled = b.address.readback || record->scan == menuScanI_O_Intr || isPeriodic(record);
    b.pollCode = fcode;
    b.pollPeriod = isPeriodic(record) ? scanSeconds(record->scan) : 0;
    if (b.pollPeriod <= 0)
        b.pollPeriod = b.device->period();
    PollBlock *block = b.device->findCovering(fcode, b.address.offset, b.count);
    if (block && polled) {
        attach(b, *block, 0);
    } else if (block) {
        b.block = block;
        b.index = b.address.offset - block->settings.offset;
    } else if (polled) {
        unplanned().push_back(&b);
    }
}

// A binding that goes after all leaves no trace in the plan or in a block.
void detach(Binding &b)
{
    std::vector<Binding *> &pending = unplanned();
    pending.erase(std::remove(pending.begin(), pending.end(), &b), pending.end());
    if (!b.polled)
        return;
    b.block->served--;
    std::vector<Readback *> &readbacks = b.block->readbacks;
    readbacks.erase(std::remove(readbacks.begin(), readbacks.end(), &b.readback), readbacks.end());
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

// Bad records wait on a list that is never scanned, so that "I/O Intr" raises no second fault.
IOSCANPVT idleScan()
{
    static IOSCANPVT scan = nullptr;
    if (!scan)
        scanIoInit(&scan);
    return scan;
}

// Whether the function code goes in the record's direction and reaches what the record does.
bool fits(const FunctionCode *function, bool output, unsigned reach)
{
    if (!function || function->write != output || function->masks)
        return false;
    bool one = function->maxCount == 1;
    return (reach & (function->bits ? (one ? oneBit : manyBits) : (one ? oneRegister : manyRegisters))) != 0;
}

// Finds what the address refers to and how many values it spans; the fault, or empty.
std::string resolve(Binding &b, dbCommon *record, const Rules &rules, bool output)
{
    const Address &a = b.address;
    const RegisterType &type = *a.type;
    char text[128];
    if (!fits(findFunction(a.fcode), output, rules.reach)) {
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
    const FunctionCode *function = findFunction(a.fcode);
    uint64_t span = spanOf(b);
    if (span > function->maxCount) {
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
    if (a.readback && !b.readbackFits)
        return "readback does not fit the record type";
    // A write code's read (1 or 3) carries at least as many values as the write.
    if (function->write) {
        if (a.readback)
            findPoll(b, record, function->readCode);
        return "";
    }
    findPoll(b, record, a.fcode);
    return "";
}

// The completion of a readback hand-over: the record processes with the device's values,
// unless a write of its own is under way or was queued since the poll began; one that is under
// way hands over nothing either, since the poll that found them began before its answer.
void processReadback(CALLBACK *callback)
{
    void *user;
    callbackGetUser(user, callback);
    dbCommon *record = static_cast<dbCommon *>(user);
    Binding *b = binding(record);
    dbScanLock(record);
    if (!record->pact &&
        b->device->takeReadback(b->readback, b->readbackValues.data(), b->readbackAlarm, b->readbackRefused)) {
        b->inReadback = true;
        dbProcess(record);
        b->inReadback = false;
    }
    dbScanUnlock(record);
}

}  // namespace

Binding *bind(dbCommon *record, struct link &field, const char *fieldName, const Rules &rules, bool output,
              unsigned elements, bool readbackFits)
{
    std::string fault;
    Binding *b = new Binding();
    b->device = nullptr;
    b->block = nullptr;
    b->part = b->index = 0;
    b->elements = elements;
    b->count = 1;
    b->pollCode = 0;
    b->pollPeriod = 0;
    b->polled = false;
    b->readbackFits = readbackFits;
    b->inReadback = false;
    if (field.type != INST_IO) {
        fault = "not an INST_IO link";
    } else if (parseAddress(field.value.instio.string, b->address, fault)) {
        // Text records take text unless the address says otherwise.
        if (!b->address.typeGiven && rules.kinds == kindBit(kindString))
            b->address.type = findRegisterType("STRING");
        b->device = Device::find(b->address.link);
        if (!b->device)
            fault = "unknown link '" + b->address.link + "'";
        else
            fault = resolve(*b, record, rules, output);
    }
    if (!fault.empty()) {
        detach(*b);
        delete b;
        badRecord(record, fieldName, fault);
        return nullptr;
    }
    b->values.assign(b->count, 0);
    b->request = std::make_shared<RecordRequest>(record);
    b->request->fcode = b->address.fcode;
    b->request->offset = b->address.offset;
    b->readback.record = record;
    b->readback.known.assign(b->count, 0);
    b->readback.asked = b->readback.known;
    b->readback.held = goodResult();
    b->readback.refused = b->readback.stale = false;
    b->readback.queued = b->readback.answered = b->readback.queuedAtPoll = 0;
    b->readback.settledAtPoll = true;
    b->readback.pending = false;
    b->readbackAlarm = goodResult();
    b->readbackRefused = false;
    if (b->address.readback)
        b->request->readback = &b->readback;
    b->readbackValues.assign(b->count, 0);
    callbackSetCallback(processReadback, &b->readback.callback);
    callbackSetPriority(record->prio, &b->readback.callback);
    callbackSetUser(record, &b->readback.callback);
    record->dpvt = b;
    return b;
}

void planRecords()
{
    std::vector<Binding *> &pending = unplanned();
    // Device by device, in the order their records came.
    std::map<Device *, size_t> slots;
    std::vector<std::vector<Binding *> > groups;
    for (Binding *b : pending) {
        std::map<Device *, size_t>::iterator slot = slots.find(b->device);
        if (slot == slots.end()) {
            slot = slots.insert(std::make_pair(b->device, groups.size())).first;
            groups.push_back(std::vector<Binding *>());
        }
        groups[slot->second].push_back(b);
    }
    for (const std::vector<Binding *> &bindings : groups) {
        Device *device = bindings.front()->device;
        std::vector<PlanRange> ranges;
        ranges.reserve(bindings.size());
        for (const Binding *b : bindings)
            ranges.push_back(PlanRange{b->pollCode, b->pollPeriod, b->address.offset, b->count});
        Plan plan = planBlocks(ranges, device->planLimits());
        std::vector<PollBlock *> blocks;
        for (const PlannedBlock &planned : plan.blocks)
            blocks.push_back(device->addPoll(
                BlockSettings{planned.fcode, planned.offset, planned.count, planned.period, true, planned.parts}));
        // Every range fits one request: bind has refused those that do not.
        for (size_t n = 0; n < bindings.size(); n++)
            attach(*bindings[n], *blocks[plan.blockOf[n]], static_cast<unsigned>(plan.partOf[n]));
    }
    std::vector<Binding *>().swap(pending);
}

void badRecord(dbCommon *record, const char *fieldName, const std::string &fault)
{
    say("devZephrun: %s.%s: %s\n", record->name, fieldName, fault.c_str());
    record->dpvt = nullptr;
    record->pact = TRUE;  // never processes
}

void unbind(dbCommon *record, const char *fieldName, const std::string &fault)
{
    Binding *b = binding(record);
    detach(*b);
    delete b;
    badRecord(record, fieldName, fault);
}

Reason reasonOf(dbCommon *record)
{
    Binding *b = binding(record);
    if (!findFunction(b->address.fcode)->write) {
        if (record->pact)
            return Reason::readDone;
        return readsOnDemand(record, *b) ? Reason::demand : Reason::poll;
    }
    if (b->inReadback)
        return Reason::readback;
    return record->pact ? Reason::writeDone : Reason::write;
}

bool readPolled(dbCommon *record)
{
    Binding *b = binding(record);
    Outcome outcome = b->device->readBlock(*b->block, b->part, b->index, b->count, b->values.data());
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
    if (isBitCode(a.fcode)) {
        value = Number::fromUnsigned(b.values[0]);
        return true;
    }
    if (a.bit >= 0) {
        unsigned bit;
        if (!decodeBit(*a.type, b.values.data(), static_cast<unsigned>(a.bit), bit))
            return false;
        value = Number::fromUnsigned(bit);
        return true;
    }
    return decode(*a.type, b.values.data(), value);
}

bool bitsOf(const Binding &b, uint64_t &bits)
{
    if (isBitCode(b.address.fcode) || b.address.bit >= 0) {
        Number value;
        if (!valueOf(b, value))
            return false;
        bits = value.u;
        return true;
    }
    return decodeBits(*b.address.type, b.values.data(), bits);
}

void writeBitsOnly(Binding &b, const std::vector<uint16_t> &masks)
{
    b.request->masks = masks;
    b.readback.masks = masks;
}

bool putBits(Binding &b, uint64_t bits)
{
    return encodeBits(*b.address.type, bits, b.values.data());
}

long getIoIntInfo(int, dbCommon *record, IOSCANPVT *scan)
{
    Binding *b = binding(record);
    // An input whose scan became I/O Intr after iocInit has no poll to wait for.
    *scan = b && b->block ? b->block->scan : idleScan();
    return 0;
}

bool readInitial(dbCommon *record)
{
    Binding *b = binding(record);
    std::shared_ptr<WaitedRequest> request = std::make_shared<WaitedRequest>();
    request->fcode = findFunction(b->address.fcode)->readCode;
    request->offset = b->address.offset;
    request->values.assign(b->count, 0);
    if (b->device->send(request) != Device::done || !request->result.good())
        return false;
    b->values = request->values;
    b->readback.known = b->readback.asked = b->values;
    return true;
}

bool sendRequest(dbCommon *record, size_t count)
{
    Binding *b = binding(record);
    RecordRequest &request = *b->request;
    bool write = findFunction(request.fcode)->write;
    if (write)
        request.values.assign(b->values.begin(), b->values.begin() + std::min(count, b->values.size()));
    else
        request.values.assign(b->count, 0);
    request.priority = record->prio;
    if (write && b->address.readback)
        b->device->noteWrite(b->readback, request.values);
    if (b->device->send(b->request) == Device::noWorker) {
        request.result = failedResult(ZPRC_NO_CONNECTION);
        b->device->noteAnswer(request);
        raiseAlarm(record, request.result, write);
        return false;
    }
    record->pact = TRUE;
    return true;
}

bool takeAnswer(dbCommon *record)
{
    Binding *b = binding(record);
    // The completion has raised the result already.
    if (record->tse == epicsTimeEventDeviceTime)
        epicsTimeGetCurrent(&record->time);
    if (!b->request->result.good())
        return false;
    b->values = b->request->values;
    return true;
}

void takeReadback(dbCommon *record)
{
    Binding *b = binding(record);
    std::copy(b->readbackValues.begin(), b->readbackValues.end(), b->values.begin());
}

void endReadback(dbCommon *record)
{
    Binding *b = binding(record);
    if (b->readbackRefused)
        refuse(record);
    else
        raiseAlarm(record, b->readbackAlarm, true);
}

}  // namespace zephrunDev
