// bi (a coil, an input, a register or one bit of it; or the link's STATUS) and bo (a coil; or
// the link's ENABLE).
#include "biRecord.h"
#include "boRecord.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"

using namespace zephrunDev;

namespace {

const Rules biRules = {codeBit(1) | codeBit(2) | codeBit(3) | codeBit(4), 1U << itemStatus, false, true};
const Rules boRules = {codeBit(5), 1U << itemEnable, false, false};

long initBi(biRecord *prec)
{
    bind(reinterpret_cast<dbCommon *>(prec), prec->inp, "INP", biRules);
    return 0;
}

long readBi(biRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (b->address.item == itemStatus) {
        prec->rval = linkSnapshot(record).connected ? 1 : 0;
        return 0;
    }
    bool good;
    Number value = readNumber(record, good);
    if (!good)
        return 2;
    epicsUInt32 raw = static_cast<epicsUInt32>(value.i);
    prec->rval = prec->mask ? raw & prec->mask : raw;
    return 0;
}

void followBo(dbCommon *record, const uint16_t *values)
{
    boRecord *prec = reinterpret_cast<boRecord *>(record);
    prec->rval = values[0];
    prec->val = values[0] ? 1 : 0;
    prec->udf = FALSE;
}

// ENABLE starts at 1 unless the record's own initial value (its DOL, or its VAL where the base
// takes that as defined) says otherwise.
long initEnable(boRecord *prec, Link &link)
{
    bool given = !prec->udf;
    link.setEnabled(given ? prec->val != 0 : true);
    if (given)
        return 2;
    prec->rval = 1;
    return 0;
}

long initBo(boRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", boRules, 1, followBo);
    if (b && b->address.item == itemEnable)
        return initEnable(prec, *b->link);
    if (!b || !readInitial(record))
        return 2;
    prec->rval = b->values[0];
    return 0;
}

long writeBo(boRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (b->address.item == itemEnable) {
        b->link->setEnabled(prec->val != 0);
        return 0;
    }
    if (!prec->pact)
        binding(record)->values[0] = prec->val ? 1 : 0;
    return writeValues(record);
}

}  // namespace

extern "C" {
Dset devZephrunBi = {5, nullptr, nullptr, devFunction(initBi), devFunction(getIoIntInfo),
                     devFunction(readBi), nullptr};
Dset devZephrunBo = {5, nullptr, nullptr, devFunction(initBo), nullptr, devFunction(writeBo), nullptr};
epicsExportAddress(dset, devZephrunBi);
epicsExportAddress(dset, devZephrunBo);
}
