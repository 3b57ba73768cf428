// mbbi, mbbiDirect, mbbo, mbboDirect: the raw value through RVAL, masked by the record's
// NOBT bits from bit SHFT on (all bits when NOBT is 0), as base's raw soft supports do; the
// record shifts and does the rest.
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "mbbiDirectRecord.h"
#include "mbbiRecord.h"
#include "mbboDirectRecord.h"
#include "mbboRecord.h"

using namespace zephrunDev;

namespace {

const Rules inRules = {codeBit(3) | codeBit(4), 0, false, false};
const Rules outRules = {codeBit(6) | codeBit(16), 0, false, false};

epicsUInt32 masked(epicsUInt32 raw, epicsUInt32 mask)
{
    return raw & mask;
}

// The record sets MASK from NOBT before device support starts; the register holds it shifted.
template <class R> void shiftMask(R *prec)
{
    if (prec->nobt == 0)
        prec->mask = 0xffffffff;
    prec->mask <<= prec->shft;
}

template <class R> long initIn(R *prec)
{
    shiftMask(prec);
    bind(reinterpret_cast<dbCommon *>(prec), prec->inp, "INP", inRules);
    return 0;
}

template <class R> long readIn(R *prec)
{
    bool good;
    Number value = readNumber(reinterpret_cast<dbCommon *>(prec), good);
    if (!good)
        return 2;
    prec->rval = masked(static_cast<epicsUInt32>(value.i), prec->mask);
    return 0;
}

// The state whose value the register shows, as mbbo takes its initial read; a value of no
// state leaves VAL as it is.
void takeState(mbboRecord *prec, epicsUInt32 value)
{
    if (!prec->sdef) {
        prec->val = static_cast<epicsEnum16>(value);
        prec->udf = FALSE;
        return;
    }
    const epicsUInt32 *states = &prec->zrvl;
    for (epicsEnum16 state = 0; state < 16; state++)
        if (states[state] == value) {
            prec->val = state;
            prec->udf = FALSE;
            return;
        }
}

void takeState(mbboDirectRecord *prec, epicsUInt32 value)
{
    prec->val = static_cast<decltype(prec->val)>(value);
    prec->udf = FALSE;
}

template <class R> void followOut(dbCommon *record, const uint16_t *values)
{
    R *prec = reinterpret_cast<R *>(record);
    prec->rval = masked(static_cast<epicsUInt32>(decode(*binding(record)->address.type, values).i), prec->mask);
    takeState(prec, prec->rval >> prec->shft);
}

template <class R> long initOut(R *prec)
{
    shiftMask(prec);
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", outRules, 1, followOut<R>);
    if (!b || !readInitial(record))
        return 2;
    prec->rval = masked(static_cast<epicsUInt32>(decode(*b->address.type, b->values.data()).i), prec->mask);
    return 0;
}

template <class R> long writeOut(R *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (!prec->pact)
        encodeInteger(*b->address.type, masked(prec->rval, prec->mask), b->values.data());
    return writeValues(record);
}

}  // namespace

extern "C" {
Dset devZephrunMbbi = {5, nullptr, nullptr, devFunction(initIn<mbbiRecord>), devFunction(getIoIntInfo),
                       devFunction(readIn<mbbiRecord>), nullptr};
Dset devZephrunMbbiDirect = {5, nullptr, nullptr, devFunction(initIn<mbbiDirectRecord>),
                             devFunction(getIoIntInfo), devFunction(readIn<mbbiDirectRecord>), nullptr};
Dset devZephrunMbbo = {5, nullptr, nullptr, devFunction(initOut<mbboRecord>), nullptr,
                       devFunction(writeOut<mbboRecord>), nullptr};
Dset devZephrunMbboDirect = {5, nullptr, nullptr, devFunction(initOut<mbboDirectRecord>), nullptr,
                             devFunction(writeOut<mbboDirectRecord>), nullptr};
epicsExportAddress(dset, devZephrunMbbi);
epicsExportAddress(dset, devZephrunMbbiDirect);
epicsExportAddress(dset, devZephrunMbbo);
epicsExportAddress(dset, devZephrunMbboDirect);
}
