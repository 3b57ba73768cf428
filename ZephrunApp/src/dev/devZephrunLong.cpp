// longin (a register value, or one of the link's counters) and longout: VAL is 32-bit signed,
// and a value beyond it, either way, is refused.
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "longinRecord.h"
#include "longoutRecord.h"

using namespace zephrunDev;

namespace {

struct LonginTraits : Family {
    typedef longinRecord Record;
    static const Rules rules;
    static struct link &field(longinRecord *prec) { return prec->inp; }

    static long item(longinRecord *prec, LinkItem item, const LinkSnapshot &link)
    {
        unsigned count = item == itemConnects ? link.connects
                         : item == itemPackets ? link.packets
                                               : link.remoteErrors;
        prec->val = static_cast<epicsInt32>(count);
        return 0;
    }

    static long store(longinRecord *prec, Binding &b)
    {
        Number value;
        int64_t val;
        if (!valueOf(b, value) || !value.toSigned(INT32_MIN, INT32_MAX, val))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        prec->val = static_cast<epicsInt32>(val);
        return 0;
    }
};

struct LongoutTraits : Family {
    typedef longoutRecord Record;
    static const Rules rules;
    static struct link &field(longoutRecord *prec) { return prec->out; }

    static long initial(longoutRecord *prec, Binding &b)
    {
        Number value;
        int64_t val;
        if (!valueOf(b, value) || !value.toSigned(INT32_MIN, INT32_MAX, val))
            return refusedInitial;
        prec->val = static_cast<epicsInt32>(val);
        prec->udf = FALSE;
        return 0;
    }

    static bool load(longoutRecord *prec, Binding &b)
    {
        return encode(*b.address.type, Number::fromSigned(prec->val), b.values.data());
    }
};

const Rules LonginTraits::rules = {codeBit(3) | codeBit(4),
                                   (1U << itemConnects) | (1U << itemPackets) | (1U << itemRemoteErrors),
                                   integerKinds, 4, false};
const Rules LongoutTraits::rules = {codeBit(6) | codeBit(16), 0, integerKinds, 4, false};

}  // namespace

extern "C" {
Dset devZephrunLongin = inputDset<LonginTraits>();
Dset devZephrunLongout = outputDset<LongoutTraits>();
epicsExportAddress(dset, devZephrunLongin);
epicsExportAddress(dset, devZephrunLongout);
}
