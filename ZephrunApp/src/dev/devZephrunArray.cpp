// waveform and aai (NELM consecutive values of a poll block) and aao (NELM coils or values,
// written with code 15 or 16). Every element converts to or from the record's FTVL.
// Typed record support tables, so that EPICS 7 does not flag the old ones as deprecated.
#define USE_TYPED_RSET
#include "aaiRecord.h"
#include "aaoRecord.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "menuFtype.h"
#include "waveformRecord.h"

using namespace zephrunDev;

namespace {

const Rules inRules = {codeBit(1) | codeBit(2) | codeBit(3) | codeBit(4), 0, true, false};
const Rules outRules = {codeBit(15) | codeBit(16), 0, true, false};

bool fits(epicsEnum16 ftvl)
{
    switch (ftvl) {
    case menuFtypeCHAR: case menuFtypeUCHAR: case menuFtypeSHORT: case menuFtypeUSHORT:
    case menuFtypeLONG: case menuFtypeULONG: case menuFtypeFLOAT: case menuFtypeDOUBLE:
        return true;
    default:
        return false;
    }
}

void store(void *buffer, epicsEnum16 ftvl, unsigned n, const Number &value)
{
    int64_t i = value.asInteger();
    switch (ftvl) {
    case menuFtypeCHAR: static_cast<epicsInt8 *>(buffer)[n] = static_cast<epicsInt8>(i); break;
    case menuFtypeUCHAR: static_cast<epicsUInt8 *>(buffer)[n] = static_cast<epicsUInt8>(i); break;
    case menuFtypeSHORT: static_cast<epicsInt16 *>(buffer)[n] = static_cast<epicsInt16>(i); break;
    case menuFtypeUSHORT: static_cast<epicsUInt16 *>(buffer)[n] = static_cast<epicsUInt16>(i); break;
    case menuFtypeLONG: static_cast<epicsInt32 *>(buffer)[n] = static_cast<epicsInt32>(i); break;
    case menuFtypeULONG: static_cast<epicsUInt32 *>(buffer)[n] = static_cast<epicsUInt32>(i); break;
    case menuFtypeFLOAT: static_cast<epicsFloat32 *>(buffer)[n] = static_cast<epicsFloat32>(value.asDouble()); break;
    case menuFtypeDOUBLE: static_cast<epicsFloat64 *>(buffer)[n] = value.asDouble(); break;
    }
}

Number load(const void *buffer, epicsEnum16 ftvl, unsigned n)
{
    switch (ftvl) {
    case menuFtypeCHAR: return Number{false, static_cast<const epicsInt8 *>(buffer)[n], 0};
    case menuFtypeUCHAR: return Number{false, static_cast<const epicsUInt8 *>(buffer)[n], 0};
    case menuFtypeSHORT: return Number{false, static_cast<const epicsInt16 *>(buffer)[n], 0};
    case menuFtypeUSHORT: return Number{false, static_cast<const epicsUInt16 *>(buffer)[n], 0};
    case menuFtypeLONG: return Number{false, static_cast<const epicsInt32 *>(buffer)[n], 0};
    case menuFtypeULONG: return Number{false, static_cast<const epicsUInt32 *>(buffer)[n], 0};
    case menuFtypeFLOAT: return Number{true, 0, static_cast<const epicsFloat32 *>(buffer)[n]};
    default: return Number{true, 0, static_cast<const epicsFloat64 *>(buffer)[n]};
    }
}

// The values of the binding into the record's buffer.
void unpack(const Binding &b, void *buffer, epicsEnum16 ftvl)
{
    const RegisterType &type = *b.address.type;
    for (unsigned n = 0; n < b.elements; n++)
        if (isBitCode(b.address.fcode))
            store(buffer, ftvl, n, Number{false, b.values[n], 0});
        else
            store(buffer, ftvl, n, decode(type, &b.values[n * type.width]));
}

void pack(Binding &b, const void *buffer, epicsEnum16 ftvl)
{
    const RegisterType &type = *b.address.type;
    for (unsigned n = 0; n < b.elements; n++) {
        Number value = load(buffer, ftvl, n);
        if (isBitCode(b.address.fcode))
            b.values[n] = value.asInteger() != 0;
        else if (value.isFloat)
            encodeDouble(type, value.d, &b.values[n * type.width]);
        else
            encodeInteger(type, value.i, &b.values[n * type.width]);
    }
}

template <class R> Binding *bindArray(R *prec, struct link &field, const char *fieldName, const Rules &rules)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    if (!fits(prec->ftvl)) {
        badRecord(record, "FTVL", "the element type does not fit");
        return nullptr;
    }
    return bind(record, field, fieldName, rules, prec->nelm);
}

template <class R> long readIn(R *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    if (!readValues(record))
        return 0;
    unpack(*binding(record), prec->bptr, prec->ftvl);
    prec->nord = prec->nelm;
    return 0;
}

long initWaveform(waveformRecord *prec)
{
    bindArray(prec, prec->inp, "INP", inRules);
    return 0;
}

// aai and aao leave their buffers to device support in the first pass.
template <class R> void allocate(R *prec)
{
    if (prec->nelm < 1)
        prec->nelm = 1;
    if (!prec->bptr)
        prec->bptr = callocMustSucceed(prec->nelm, dbValueSize(prec->ftvl), "devZephrun: array buffer");
}

long initAai(aaiRecord *prec)
{
    allocate(prec);
    bindArray(prec, prec->inp, "INP", inRules);
    return 0;
}

long initAao(aaoRecord *prec)
{
    allocate(prec);
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bindArray(prec, prec->out, "OUT", outRules);
    if (b && readInitial(record)) {
        unpack(*b, prec->bptr, prec->ftvl);
        prec->nord = prec->nelm;
        prec->udf = FALSE;
    }
    return 0;
}

// Only the NORD elements that the put holds go out; the device keeps the rest.
long writeAao(aaoRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (!prec->pact)
        pack(*b, prec->bptr, prec->ftvl);
    return writeValues(record, static_cast<size_t>(prec->nord) * (b->count / b->elements));
}

}  // namespace

extern "C" {
Dset devZephrunWaveform = {5, nullptr, nullptr, devFunction(initWaveform), devFunction(getIoIntInfo),
                           devFunction(readIn<waveformRecord>), nullptr};
Dset devZephrunAai = {5, nullptr, nullptr, devFunction(initAai), devFunction(getIoIntInfo),
                      devFunction(readIn<aaiRecord>), nullptr};
Dset devZephrunAao = {5, nullptr, nullptr, devFunction(initAao), nullptr, devFunction(writeAao), nullptr};
epicsExportAddress(dset, devZephrunWaveform);
epicsExportAddress(dset, devZephrunAai);
epicsExportAddress(dset, devZephrunAao);
}
