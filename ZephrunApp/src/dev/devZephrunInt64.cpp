// int64in and int64out: every integer type whole, UINT64 up to 2^63 - 1.
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "int64inRecord.h"
#include "int64outRecord.h"

using namespace zephrunDev;

namespace {

struct Int64inTraits : Family {
    typedef int64inRecord Record;
    static const Rules rules;
    static struct link &field(int64inRecord *prec) { return prec->inp; }

    static long store(int64inRecord *prec, Binding &b)
    {
        Number value;
        int64_t val;
        if (!valueOf(b, value) || !value.toSigned(INT64_MIN, INT64_MAX, val))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        prec->val = val;
        return 0;
    }
};

struct Int64outTraits : Family {
    typedef int64outRecord Record;
    static const Rules rules;
    static struct link &field(int64outRecord *prec) { return prec->out; }

    static long initial(int64outRecord *prec, Binding &b)
    {
        Number value;
        int64_t val;
        if (!valueOf(b, value) || !value.toSigned(INT64_MIN, INT64_MAX, val))
            return refusedInitial;
        prec->val = val;
        prec->udf = FALSE;
        return 0;
    }

    static bool load(int64outRecord *prec, Binding &b)
    {
        return encode(*b.address.type, Number::fromSigned(prec->val), b.values.data());
    }
};

const Rules Int64inTraits::rules = {codeBit(3) | codeBit(4), 0, integerKinds, 4, false};
const Rules Int64outTraits::rules = {codeBit(16), 0, integerKinds, 4, false};

}  // namespace

extern "C" {
Dset devZephrunInt64in = inputDset<Int64inTraits>();
Dset devZephrunInt64out = outputDset<Int64outTraits>();
epicsExportAddress(dset, devZephrunInt64in);
epicsExportAddress(dset, devZephrunInt64out);
}
