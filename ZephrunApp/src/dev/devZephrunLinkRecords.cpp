// The typed record support tables, so that the database access headers draw no deprecation.
#define USE_TYPED_RSET

#include "devZephrunLinkRecords.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "aiRecord.h"
#include "alarm.h"
#include "biRecord.h"
#include "boRecord.h"
#include "dbBase.h"
#include "devZephrunAddress.h"
#include "devZephrunDevice.h"
#include "devZephrunRecord.h"
#include "link.h"
#include "longinRecord.h"
#include "recGbl.h"
#include "stringinRecord.h"

namespace zephrunDev {

namespace {

// The DPVT of a link's own record.
struct LinkRecord {
    Device *device;
    LinkItem item;
};

LinkRecord &linkRecord(dbCommon *record)
{
    return *static_cast<LinkRecord *>(record->dpvt);
}

// Scanned whenever the link's status or counters change.
long statusScan(int, dbCommon *record, IOSCANPVT *scan)
{
    *scan = linkRecord(record).device->statusScan();
    return 0;
}

long readStatus(biRecord *prec)
{
    LinkRecord &r = linkRecord(reinterpret_cast<dbCommon *>(prec));
    prec->rval = r.device->snapshot().answering ? 1 : 0;
    return 0;
}

long readCounter(longinRecord *prec)
{
    LinkRecord &r = linkRecord(reinterpret_cast<dbCommon *>(prec));
    LinkSnapshot link = r.device->snapshot();
    unsigned count = 0;
    switch (r.item) {
    case itemConnects: count = link.connects; break;
    case itemPackets: count = link.packets; break;
    case itemRemoteErrors: count = link.remoteErrors; break;
    case itemCrcErrors: count = link.checkErrors; break;
    case itemFrameErrors: count = link.frameErrors; break;
    default: count = link.noAnswers; break;
    }
    prec->val = static_cast<epicsInt32>(count);
    return 0;
}

long readLastError(stringinRecord *prec)
{
    LinkRecord &r = linkRecord(reinterpret_cast<dbCommon *>(prec));
    unsigned lastErr = r.device->snapshot().lastErr;
    // Codes without a text (an exception code above 11) show as the number.
    if (ZPR_ErrCodeToString(lastErr, prec->val, sizeof prec->val) != 0 || !prec->val[0])
        snprintf(prec->val, sizeof prec->val, "0x%04X", lastErr);
    prec->udf = FALSE;
    return 0;
}

// In ms, into VAL (2: the record does not convert).
long readRoundTrip(aiRecord *prec)
{
    LinkRecord &r = linkRecord(reinterpret_cast<dbCommon *>(prec));
    RoundTripFigures figures = r.device->roundTrips();
    if (figures.count == 0) {
        recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);  // no transaction yet
        return 2;
    }
    prec->val = r.item == itemRoundTripP50 ? figures.p50 : figures.p99;
    prec->udf = FALSE;
    return 2;
}

// ENABLE starts at 1 unless the record's own initial value (its DOL, or its VAL where the base
// takes that as defined) says otherwise.
long initEnable(dbCommon *record)
{
    boRecord *prec = reinterpret_cast<boRecord *>(record);
    bool given = !prec->udf;
    linkRecord(record).device->setEnabled(given ? prec->val != 0 : true);
    if (given)
        return 2;  // VAL stays
    prec->rval = 1;
    return 0;
}

long writeEnable(boRecord *prec)
{
    linkRecord(reinterpret_cast<dbCommon *>(prec)).device->setEnabled(prec->val != 0);
    return 0;
}

long initInput(dbCommon *)
{
    return 0;
}

// The supports, in the shape of the record types' dsets (ai's has its sixth entry, which the
// record checks for, empty).
const Dset statusDset = {5, nullptr, nullptr, nullptr, devFunction(statusScan), devFunction(readStatus), nullptr};
const Dset counterDset = {5, nullptr, nullptr, nullptr, devFunction(statusScan), devFunction(readCounter), nullptr};
const Dset lastErrorDset = {5, nullptr, nullptr, nullptr, devFunction(statusScan), devFunction(readLastError), nullptr};
const Dset roundTripDset = {6, nullptr, nullptr, nullptr, devFunction(statusScan), devFunction(readRoundTrip), nullptr};
const Dset enableDset = {5, nullptr, nullptr, nullptr, nullptr, devFunction(writeEnable), nullptr};

// Which record type serves which item, and how.
const struct {
    const char *recordType;
    LinkItem item;
    const Dset *dset;
    long (*init)(dbCommon *record);
} supports[] = {
    {"bi", itemStatus, &statusDset, initInput},
    {"longin", itemConnects, &counterDset, initInput},
    {"longin", itemPackets, &counterDset, initInput},
    {"longin", itemRemoteErrors, &counterDset, initInput},
    {"longin", itemCrcErrors, &counterDset, initInput},
    {"longin", itemFrameErrors, &counterDset, initInput},
    {"longin", itemNoAnswers, &counterDset, initInput},
    {"stringin", itemLastError, &lastErrorDset, initInput},
    {"ai", itemRoundTripP50, &roundTripDset, initInput},
    {"ai", itemRoundTripP99, &roundTripDset, initInput},
    {"bo", itemEnable, &enableDset, initEnable},
};

}  // namespace

bool bindLinkItem(dbCommon *record, struct link &field, const char *fieldName, long &status)
{
    Address address;
    std::string fault;
    if (field.type != INST_IO || !parseAddress(field.value.instio.string, address, fault) ||
        address.item == itemNone)
        return false;
    Device *device = Device::find(address.link);
    if (!device) {
        badRecord(record, fieldName, "unknown link '" + address.link + "'");
        return true;
    }
    const char *type = record->rdes->name;
    for (const auto &support : supports)
        if (support.item == address.item && !strcmp(support.recordType, type)) {
            record->dpvt = new LinkRecord{device, address.item};
            // From now on the record calls this support, never its family's.
            record->dset = reinterpret_cast<decltype(record->dset)>(const_cast<Dset *>(support.dset));
            status = support.init(record);
            return true;
        }
    badRecord(record, fieldName, "link item does not fit the record type");
    return true;
}

}  // namespace zephrunDev
