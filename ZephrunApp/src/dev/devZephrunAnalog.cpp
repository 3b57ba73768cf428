// ai and ao. Types whose every value fits RVAL go through it and the record's conversion;
// floating types and the integers wider than RVAL (UINT32, INT64, UINT64) meet VAL as a double,
// with ASLO and AOFF and, for ai, smoothing, as base's soft supports do. LINR LINEAR maps the
// type's whole raw range onto EGUL..EGUF.
#include <math.h>

#include "aiRecord.h"
#include "aoRecord.h"
#include "cvtTable.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "menuConvert.h"

using namespace zephrunDev;

namespace {

bool throughRval(const Binding &b)
{
    return b.address.type->fitsInt32();
}

// ASLO and AOFF, as base's soft supports apply them: an ASLO of 0 leaves the value unscaled.
template <class R> double adjusted(const R *prec, double raw)
{
    return (prec->aslo != 0.0 ? raw * prec->aslo : raw) + prec->aoff;
}

template <class R> double unadjusted(const R *prec, double value)
{
    value -= prec->aoff;
    return prec->aslo != 0.0 ? value / prec->aslo : value;
}

// ESLO and EOFF from EGUF and EGUL over the type's raw range, as hardware supports set them.
template <class R> long linearConversion(R *prec, int after)
{
    Binding *b = binding(reinterpret_cast<dbCommon *>(prec));
    if (!after || !b || !throughRval(*b))
        return 0;
    const RegisterType &type = *b->address.type;
    double low = static_cast<double>(type.min), high = static_cast<double>(type.max);
    prec->eslo = (prec->eguf - prec->egul) / (high - low);
    prec->eoff = prec->egul - low * prec->eslo;
    return 0;
}

struct AnalogFamily : Family {
    static const long noInitial = 2;  // no value: do not convert

    // A value read into RVAL (0: the record converts it), or as a double with ASLO and AOFF
    // into val (2: it does not).
    template <class R> static long fromDevice(R *prec, const Binding &b, const Number &value, double &val)
    {
        if (throughRval(b)) {
            int64_t raw;
            value.toSigned(INT32_MIN, INT32_MAX, raw);
            prec->rval = static_cast<epicsInt32>(raw);
            return 0;
        }
        val = adjusted(prec, value.asDouble());
        return 2;
    }
    template <class R> static bool bound(R *prec, Binding &)
    {
        if (prec->linr == menuConvertLINEAR)
            linearConversion(prec, 1);
        return true;
    }
};

struct AiTraits : AnalogFamily {
    typedef aiRecord Record;
    static const Rules rules;
    static struct link &field(aiRecord *prec) { return prec->inp; }

    // Whether the last read gave a good value to smooth from.
    struct Smoothing : FamilyState {
        bool from = false;
    };

    static bool &smoothing(Binding &b) { return static_cast<Smoothing &>(*b.own).from; }

    static bool bound(aiRecord *prec, Binding &b)
    {
        b.own.reset(new Smoothing());
        return AnalogFamily::bound(prec, b);
    }

    static long store(aiRecord *prec, Binding &b)
    {
        Number value;
        double val;
        if (!valueOf(b, value))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        if (fromDevice(prec, b, value, val) == 0)
            return 0;
        if (prec->smoo != 0.0 && smoothing(b) && isfinite(prec->val))
            val = val * (1.0 - prec->smoo) + prec->val * prec->smoo;
        prec->val = val;
        prec->udf = isnan(val);
        smoothing(b) = true;
        return 2;
    }

    static void failed(aiRecord *, Binding &b) { smoothing(b) = false; }
};

struct AoTraits : AnalogFamily {
    typedef aoRecord Record;
    static const Rules rules;
    static const bool takesReadback = true;
    static struct link &field(aoRecord *prec) { return prec->out; }

    // What the record does with RVAL at iocInit, for a value its device changed later.
    static void converted(aoRecord *prec, long status)
    {
        if (status != 0) {
            prec->oval = prec->val;
            return;
        }
        double value = adjusted(prec, static_cast<double>(prec->rval) + static_cast<double>(prec->roff));
        if (prec->linr == menuConvertLINEAR || prec->linr == menuConvertSLOPE)
            value = value * prec->eslo + prec->eoff;
        else if (prec->linr != menuConvertNO_CONVERSION)
            cvtRawToEngBpt(&value, prec->linr, prec->init, reinterpret_cast<void **>(&prec->pbrk), &prec->lbrk);
        prec->val = value;
        prec->oval = value;
        prec->udf = isnan(value);
    }

    static long initial(aoRecord *prec, Binding &b)
    {
        Number value;
        double val;
        if (!valueOf(b, value))
            return refusedInitial;
        if (fromDevice(prec, b, value, val) == 0)
            return 0;
        prec->val = val;
        prec->udf = isnan(val);
        return 2;
    }

    // The record clamps RVAL to 32 bits; the raw value is found again from OVAL where the
    // conversion is linear, so that a value beyond the type is refused, not clamped.
    static Number raw(aoRecord *prec)
    {
        if (prec->linr != menuConvertNO_CONVERSION && prec->linr != menuConvertLINEAR &&
            prec->linr != menuConvertSLOPE)
            return Number::fromSigned(prec->rval);
        double value = prec->oval;
        if (prec->linr != menuConvertNO_CONVERSION) {
            if (prec->eslo == 0.0)
                return Number::fromSigned(prec->rval);
            value = (value - prec->eoff) / prec->eslo;
        }
        return Number::fromDouble(unadjusted(prec, value) - prec->roff);
    }

    static bool load(aoRecord *prec, Binding &b)
    {
        if (throughRval(b))
            return encode(*b.address.type, raw(prec), b.values.data());
        return encode(*b.address.type, Number::fromDouble(unadjusted(prec, prec->oval)), b.values.data());
    }
};

const Rules AiTraits::rules = {anyRegisters, numberKinds, 4, false};
const Rules AoTraits::rules = {anyRegisters, numberKinds, 4, false};

}  // namespace

ZEPHRUN_DSET(Ai, inputDset<AiTraits>(devFunction(linearConversion<aiRecord>)))
ZEPHRUN_DSET(Ao, outputDset<AoTraits>(devFunction(linearConversion<aoRecord>)))
