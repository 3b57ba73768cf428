// bi (a coil, an input, a register or one bit of it; or the link's STATUS) and bo (a coil).
#include "biRecord.h"
#include "boRecord.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"

using namespace zephrunDev;

namespace {

const Rules biRules = {codeBit(1) | codeBit(2) | codeBit(3) | codeBit(4), 1U << itemStatus, false, true};
const Rules boRules = {codeBit(5), 0, false, false};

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

long initBo(boRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", boRules);
    if (!b || !readInitial(record))
        return 2;
    prec->rval = b->values[0];
    return 0;
}

long writeBo(boRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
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
