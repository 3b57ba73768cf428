// ai and ao: integer types through RVAL and the record's conversion, floating types as VAL.
#include <math.h>

#include "aiRecord.h"
#include "aoRecord.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"

using namespace zephrunDev;

namespace {

const Rules aiRules = {codeBit(3) | codeBit(4), 0, true, false};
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

long readAi(aiRecord *prec)
{
    bool good;
    Number value = readNumber(reinterpret_cast<dbCommon *>(prec), good);
    return good ? store(prec, value) : 2;
}

long initAo(aoRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", aoRules);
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
