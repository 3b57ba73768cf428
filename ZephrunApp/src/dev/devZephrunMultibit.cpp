// mbbi, mbbiDirect, mbbo, mbboDirect: the register's bits as they are through RVAL, masked by
// the record's NOBT bits from bit SHFT on (all bits when NOBT is 0), as base's raw soft
// supports do; the record shifts and does the rest.
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "mbbiDirectRecord.h"
#include "mbbiRecord.h"
#include "mbboDirectRecord.h"
#include "mbboRecord.h"

using namespace zephrunDev;

namespace {

struct MultibitFamily : Family {
    static const long noInitial = 2;

    // The record sets MASK from NOBT before device support starts; the register holds it shifted.
    template <class R> static void prepare(R *prec)
    {
        if (prec->nobt == 0)
            prec->mask = 0xffffffff;
        prec->mask <<= prec->shft;
    }

    template <class R> static long store(R *prec, Binding &b)
    {
        uint64_t bits;
        if (!bitsOf(b, bits))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        prec->rval = static_cast<epicsUInt32>(bits) & prec->mask;
        return 0;
    }

    template <class R> static long initial(R *prec, Binding &b)
    {
        uint64_t bits;
        if (!bitsOf(b, bits))
            return refusedInitial;
        prec->rval = static_cast<epicsUInt32>(bits) & prec->mask;
        return 0;
    }

    template <class R> static bool load(R *prec, Binding &b) { return putBits(b, prec->rval & prec->mask); }
};

const Rules inRules = {codeBit(3) | codeBit(4), 0, integerKinds, 2, false};
const Rules outRules = {codeBit(6) | codeBit(16), 0, integerKinds, 2, false};

struct MbbiTraits : MultibitFamily {
    typedef mbbiRecord Record;
    static const Rules rules;
    static struct link &field(mbbiRecord *prec) { return prec->inp; }
};

struct MbbiDirectTraits : MultibitFamily {
    typedef mbbiDirectRecord Record;
    static const Rules rules;
    static struct link &field(mbbiDirectRecord *prec) { return prec->inp; }
};

struct MbboTraits : MultibitFamily {
    typedef mbboRecord Record;
    static const Rules rules;
    static struct link &field(mbboRecord *prec) { return prec->out; }

    // A device value that is none of the record's states leaves it UDF, as if nothing had been
    // read: the record would otherwise carry the alarm of an unknown state into its first write.
    static long initial(mbboRecord *prec, Binding &b)
    {
        if (MultibitFamily::initial(prec, b) != 0)
            return refusedInitial;
        const epicsUInt32 *values = &prec->zrvl;
        const char(*names)[sizeof prec->zrst] = &prec->zrst;
        bool defined = false;
        epicsUInt32 state = prec->rval >> prec->shft;
        for (int n = 0; n < 16; n++) {
            if (values[n] == state)
                return 0;
            defined = defined || values[n] != 0 || names[n][0] != '\0';
        }
        return defined ? refusedInitial : 0;
    }
};

struct MbboDirectTraits : MultibitFamily {
    typedef mbboDirectRecord Record;
    static const Rules rules;
    static struct link &field(mbboDirectRecord *prec) { return prec->out; }
};

const Rules MbbiTraits::rules = inRules;
const Rules MbbiDirectTraits::rules = inRules;
const Rules MbboTraits::rules = outRules;
const Rules MbboDirectTraits::rules = outRules;

}  // namespace

extern "C" {
Dset devZephrunMbbi = inputDset<MbbiTraits>();
Dset devZephrunMbbiDirect = inputDset<MbbiDirectTraits>();
Dset devZephrunMbbo = outputDset<MbboTraits>();
Dset devZephrunMbboDirect = outputDset<MbboDirectTraits>();
epicsExportAddress(dset, devZephrunMbbi);
epicsExportAddress(dset, devZephrunMbbiDirect);
epicsExportAddress(dset, devZephrunMbbo);
epicsExportAddress(dset, devZephrunMbboDirect);
}
