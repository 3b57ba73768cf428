// ai and ao: integer types through RVAL and the record's conversion, floating types as VAL;
// ai also shows the link's round trips (RTT_P50, RTT_P99, in ms).
#include <math.h>

#include "aiRecord.h"
#include "alarm.h"
#include "aoRecord.h"
#include "cvtTable.h"
#include "devZephrunRecord.h"
#include "menuConvert.h"
#include "recGbl.h"
#include "epicsExport.h"

using namespace zephrunDev;

namespace {

const Rules aiRules = {codeBit(3) | codeBit(4), (1U << itemRoundTripP50) | (1U << itemRoundTripP99), true,
                       false};
const Rules aoRules = {codeBit(6) | codeBit(16), 0, true, false};

long initAi(aiRecord *prec)
{
    bind(reinterpret_cast<dbCommon *>(prec), prec->inp, "INP", aiRules);
    return 0;
}

// An integer goes to RVAL for the record's conversion (0), a floating value straight to VAL
// (2: do not convert).
template <class R> long store(R *prec, const Number &value)
{
    if (!value.isFloat) {
        prec->rval = static_cast<epicsInt32>(value.i);
        return 0;
    }
    prec->val = value.d;
    prec->udf = isnan(value.d);
    return 2;
}

long readRoundTrip(aiRecord *prec, LinkItem item)
{
    RoundTripFigures figures = binding(reinterpret_cast<dbCommon *>(prec))->link->roundTrips();
    if (figures.count == 0) {
        recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);  // no transaction yet
        return 2;
    }
    prec->val = item == itemRoundTripP50 ? figures.p50 : figures.p99;
    prec->udf = FALSE;
    return 2;
}

long readAi(aiRecord *prec)
{
    LinkItem item = binding(reinterpret_cast<dbCommon *>(prec))->address.item;
    if (item != itemNone)
        return readRoundTrip(prec, item);
    bool good;
    Number value = readNumber(reinterpret_cast<dbCommon *>(prec), good);
    return good ? store(prec, value) : 2;
}

// What the record does with RVAL at iocInit, for a value its device changed later.
double engineering(aoRecord *prec)
{
    double value = static_cast<double>(prec->rval) + static_cast<double>(prec->roff);
    if (prec->aslo != 0.0)
        value *= prec->aslo;
    value += prec->aoff;
    if (prec->linr == menuConvertLINEAR || prec->linr == menuConvertSLOPE)
        value = value * prec->eslo + prec->eoff;
    else if (prec->linr != menuConvertNO_CONVERSION)
        cvtRawToEngBpt(&value, prec->linr, prec->init, reinterpret_cast<void **>(&prec->pbrk), &prec->lbrk);
    return value;
}

void followAo(dbCommon *record, const uint16_t *values)
{
    aoRecord *prec = reinterpret_cast<aoRecord *>(record);
    if (store(prec, decode(*binding(record)->address.type, values)) == 0)
        prec->val = engineering(prec);
    prec->oval = prec->val;
    prec->udf = isnan(prec->val);
}

long initAo(aoRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", aoRules, 1, followAo);
    if (!b || !readInitial(record))
        return 2;
    return store(prec, decode(*b->address.type, b->values.data()));
}

long writeAo(aoRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (!prec->pact) {
        if (b->address.type->isFloat)
            encodeDouble(*b->address.type, prec->oval, b->values.data());
        else
            encodeInteger(*b->address.type, prec->rval, b->values.data());
    }
    return writeValues(record);
}

}  // namespace

extern "C" {
Dset devZephrunAi = {6, nullptr, nullptr, devFunction(initAi), devFunction(getIoIntInfo),
                     devFunction(readAi), nullptr};
Dset devZephrunAo = {6, nullptr, nullptr, devFunction(initAo), nullptr, devFunction(writeAo), nullptr};
epicsExportAddress(dset, devZephrunAi);
epicsExportAddress(dset, devZephrunAo);
}
