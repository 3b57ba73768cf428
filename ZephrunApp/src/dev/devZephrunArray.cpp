// waveform and aai (NELM consecutive values of a poll block) and aao (NELM coils or values,
// written with code 15 or 16). Every element converts to or from the record's FTVL; one that
// does not fit refuses the whole array. A STRING type fills a CHAR or UCHAR array with text.
// Typed record support tables, so that EPICS 7 does not flag the old ones as deprecated.
#define USE_TYPED_RSET
#include <math.h>
#include <string.h>

#include <string>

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

bool isCharacter(epicsEnum16 ftvl)
{
    return ftvl == menuFtypeCHAR || ftvl == menuFtypeUCHAR;
}

bool fits(epicsEnum16 ftvl)
{
    switch (ftvl) {
    case menuFtypeCHAR: case menuFtypeUCHAR: case menuFtypeSHORT: case menuFtypeUSHORT:
    case menuFtypeLONG: case menuFtypeULONG: case menuFtypeFLOAT: case menuFtypeDOUBLE:
#ifdef ZEPHRUN_INT64_RECORDS
    case menuFtypeINT64: case menuFtypeUINT64:
#endif
        return true;
    default:
        return false;
    }
}

template <class E> bool storeSigned(void *buffer, unsigned n, const Number &value, int64_t lo, int64_t hi)
{
    int64_t i;
    if (!value.toSigned(lo, hi, i))
        return false;
    static_cast<E *>(buffer)[n] = static_cast<E>(i);
    return true;
}

template <class E> bool storeUnsigned(void *buffer, unsigned n, const Number &value, uint64_t hi)
{
    uint64_t u;
    if (!value.toUnsigned(hi, u))
        return false;
    static_cast<E *>(buffer)[n] = static_cast<E>(u);
    return true;
}

bool store(void *buffer, epicsEnum16 ftvl, unsigned n, const Number &value)
{
    switch (ftvl) {
    case menuFtypeCHAR: return storeSigned<epicsInt8>(buffer, n, value, INT8_MIN, INT8_MAX);
    case menuFtypeUCHAR: return storeUnsigned<epicsUInt8>(buffer, n, value, UINT8_MAX);
    case menuFtypeSHORT: return storeSigned<epicsInt16>(buffer, n, value, INT16_MIN, INT16_MAX);
    case menuFtypeUSHORT: return storeUnsigned<epicsUInt16>(buffer, n, value, UINT16_MAX);
    case menuFtypeLONG: return storeSigned<epicsInt32>(buffer, n, value, INT32_MIN, INT32_MAX);
    case menuFtypeULONG: return storeUnsigned<epicsUInt32>(buffer, n, value, UINT32_MAX);
#ifdef ZEPHRUN_INT64_RECORDS
    case menuFtypeINT64: return storeSigned<epicsInt64>(buffer, n, value, INT64_MIN, INT64_MAX);
    case menuFtypeUINT64: return storeUnsigned<epicsUInt64>(buffer, n, value, UINT64_MAX);
#endif
    case menuFtypeFLOAT: {
        float f;
        if (!value.toFloat32(f))
            return false;
        static_cast<epicsFloat32 *>(buffer)[n] = f;
        return true;
    }
    default: static_cast<epicsFloat64 *>(buffer)[n] = value.asDouble(); return true;
    }
}

Number load(const void *buffer, epicsEnum16 ftvl, unsigned n)
{
    switch (ftvl) {
    case menuFtypeCHAR: return Number::fromSigned(static_cast<const epicsInt8 *>(buffer)[n]);
    case menuFtypeUCHAR: return Number::fromUnsigned(static_cast<const epicsUInt8 *>(buffer)[n]);
    case menuFtypeSHORT: return Number::fromSigned(static_cast<const epicsInt16 *>(buffer)[n]);
    case menuFtypeUSHORT: return Number::fromUnsigned(static_cast<const epicsUInt16 *>(buffer)[n]);
    case menuFtypeLONG: return Number::fromSigned(static_cast<const epicsInt32 *>(buffer)[n]);
    case menuFtypeULONG: return Number::fromUnsigned(static_cast<const epicsUInt32 *>(buffer)[n]);
#ifdef ZEPHRUN_INT64_RECORDS
    case menuFtypeINT64: return Number::fromSigned(static_cast<const epicsInt64 *>(buffer)[n]);
    case menuFtypeUINT64: return Number::fromUnsigned(static_cast<const epicsUInt64 *>(buffer)[n]);
#endif
    case menuFtypeFLOAT: return Number::fromDouble(static_cast<const epicsFloat32 *>(buffer)[n]);
    default: return Number::fromDouble(static_cast<const epicsFloat64 *>(buffer)[n]);
    }
}

bool isText(const Binding &b)
{
    return b.address.type->kind == kindString;
}

// The binding's values into the record's buffer; the elements read, or -1 when one does not fit.
long unpack(const Binding &b, void *buffer, epicsEnum16 ftvl)
{
    if (isText(b)) {
        std::string text = decodeText(*b.address.type, b.values.data(), b.count);
        if (text.size() > b.elements)
            return -1;
        memset(buffer, 0, b.elements);
        memcpy(buffer, text.data(), text.size());
        return text.size() < b.elements ? static_cast<long>(text.size()) + 1 : static_cast<long>(text.size());
    }
    const RegisterType &type = *b.address.type;
    for (unsigned n = 0; n < b.elements; n++) {
        Number value;
        if (isBitCode(b.address.fcode))
            value = Number::fromUnsigned(b.values[n]);
        else if (!decode(type, &b.values[n * type.width], value))
            return -1;
        if (!store(buffer, ftvl, n, value))
            return -1;
    }
    return b.elements;
}

// The first count elements of the record's buffer into the binding's values; false when one
// does not fit the type.
bool pack(Binding &b, const void *buffer, epicsEnum16 ftvl, unsigned count)
{
    if (isText(b)) {
        std::string text(static_cast<const char *>(buffer), count);
        return encodeText(*b.address.type, text.c_str(), b.count, b.values.data());
    }
    const RegisterType &type = *b.address.type;
    for (unsigned n = 0; n < count; n++) {
        Number value = load(buffer, ftvl, n);
        if (isBitCode(b.address.fcode))
            b.values[n] = value.asDouble() != 0;
        else if (!encode(type, value, &b.values[n * type.width]))
            return false;
    }
    return true;
}

// Arrays write with the codes that carry many values.
const Rules inRules = {anyBits | anyRegisters, numberKinds | kindBit(kindString), 4, false};
const Rules outRules = {manyBits | manyRegisters, numberKinds | kindBit(kindString), 4, false};

struct ArrayFamily : Family {
    template <class R> static unsigned elements(R *prec) { return prec->nelm; }

    // The element type is checked once the address is known: a STRING takes characters.
    template <class R> static bool bound(R *prec, Binding &b)
    {
        const char *fault = !fits(prec->ftvl)                        ? "the element type does not fit"
                            : isText(b) && !isCharacter(prec->ftvl) ? "a STRING takes an FTVL of CHAR or UCHAR"
                                                                    : nullptr;
        if (fault)
            unbind(reinterpret_cast<dbCommon *>(prec), "FTVL", fault);
        return !fault;
    }

    template <class R> static long store(R *prec, Binding &b)
    {
        long read = unpack(b, prec->bptr, prec->ftvl);
        if (read < 0)
            return refuse(reinterpret_cast<dbCommon *>(prec));
        prec->nord = static_cast<epicsUInt32>(read);
        return 0;
    }
};

struct WaveformTraits : ArrayFamily {
    typedef waveformRecord Record;
    static const Rules rules;
    static struct link &field(waveformRecord *prec) { return prec->inp; }
};

// aai and aao leave their buffers to device support in the first pass; the record allocates
// what device support did not. A record that cannot work gets one element, not the NELM that
// made it fail.
template <class R> void allocate(R *prec)
{
    if (!binding(reinterpret_cast<dbCommon *>(prec))) {
        prec->nelm = 1;
        return;
    }
    if (!prec->bptr)
        prec->bptr = callocMustSucceed(prec->nelm, dbValueSize(prec->ftvl), "devZephrun: array buffer");
}

struct AaiTraits : ArrayFamily {
    typedef aaiRecord Record;
    static const Rules rules;
    static struct link &field(aaiRecord *prec) { return prec->inp; }
};

struct AaoTraits : ArrayFamily {
    typedef aaoRecord Record;
    static const Rules rules;
    static struct link &field(aaoRecord *prec) { return prec->out; }

    static long initial(aaoRecord *prec, Binding &b)
    {
        allocate(prec);
        long read = unpack(b, prec->bptr, prec->ftvl);
        if (read < 0)
            return refusedInitial;
        prec->nord = static_cast<epicsUInt32>(read);
        prec->udf = FALSE;
        return 0;
    }

    // Only the NORD elements that the put holds go out, the device keeping the rest; a text
    // goes out whole, padded with NULs.
    static bool load(aaoRecord *prec, Binding &b) { return pack(b, prec->bptr, prec->ftvl, prec->nord); }

    static size_t sendCount(aaoRecord *prec, const Binding &b)
    {
        return isText(b) ? b.count : static_cast<size_t>(prec->nord) * (b.count / b.elements);
    }
};

const Rules WaveformTraits::rules = inRules;
const Rules AaiTraits::rules = inRules;
const Rules AaoTraits::rules = outRules;

// aai and aao: the record's buffer is settled in init_record's first pass.
long initAai(dbCommon *record)
{
    long status = InputSupport<AaiTraits>::initRecord(record);
    allocate(reinterpret_cast<aaiRecord *>(record));
    return status;
}

long initAao(dbCommon *record)
{
    long status = OutputSupport<AaoTraits>::initRecord(record);
    allocate(reinterpret_cast<aaoRecord *>(record));
    return status;
}

Dset withInit(Dset dset, long (*init)(dbCommon *))
{
    dset.initRecord = devFunction(init);
    return dset;
}

}  // namespace

ZEPHRUN_DSET(Waveform, inputDset<WaveformTraits>())
ZEPHRUN_DSET(Aai, withInit(inputDset<AaiTraits>(), initAai))
ZEPHRUN_DSET(Aao, withInit(outputDset<AaoTraits>(), initAao))
