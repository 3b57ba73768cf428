// mbbi, mbbiDirect, mbbo, mbboDirect: the register's bits as they are through RVAL, masked by
// the record's NOBT bits from bit SHFT on (all bits when NOBT is 0), as base's raw soft
// supports do; the record shifts and does the rest. An output with NOBT writes the bits of its
// field alone, the device keeping the others, and refuses a value that the field cannot hold.
#include <stdio.h>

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

// Outputs: the field of NOBT bits from SHFT on lies within the type's bits; its bits alone are
// written, and a value beyond NOBT bits is refused.
struct MultibitOutFamily : MultibitFamily {
    static const bool takesReadback = true;

    template <class R> static bool bound(R *prec, Binding &b)
    {
        if (prec->nobt == 0)
            return true;
        const RegisterType &type = *b.address.type;
        char fault[96] = "";
        std::vector<uint16_t> masks(type.width);
        unsigned nobt = prec->nobt, shft = prec->shft;
        if (nobt > 32 || shft + nobt > valueBits(type))
            snprintf(fault, sizeof fault, "NOBT %u from SHFT %u passes the %u bits of %s", nobt, shft,
                     valueBits(type), type.name);
        else if (!registerMasks(type, ((UINT64_C(1) << nobt) - 1) << shft, masks.data()))
            snprintf(fault, sizeof fault, "a field of NOBT bits takes a binary type, not %s", type.name);
        if (fault[0]) {
            unbind(reinterpret_cast<dbCommon *>(prec), "OUT", fault);
            return false;
        }
        for (uint16_t mask : masks)
            if (mask != 0xFFFF) {
                writeBitsOnly(b, masks);
                break;
            }
        return true;
    }

    template <class R> static bool load(R *prec, Binding &b)
    {
        if (prec->nobt != 0 && prec->nobt < 64 && fieldValue(prec) >> prec->nobt)
            return false;
        return MultibitFamily::load(prec, b);
    }

    // The value before the record shifts it into RVAL: a state's value, or VAL.
    static uint64_t fieldValue(mbboRecord *prec)
    {
        const epicsUInt32 *values = &prec->zrvl;
        return prec->sdef && prec->val < 16 ? values[prec->val] : prec->val;
    }
    static uint64_t fieldValue(mbboDirectRecord *prec) { return prec->val; }
};

const Rules inRules = {anyRegisters, integerKinds, 2, false};
const Rules outRules = {anyRegisters, integerKinds, 2, false};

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

struct MbboTraits : MultibitOutFamily {
    typedef mbboRecord Record;
    static const Rules rules;
    static struct link &field(mbboRecord *prec) { return prec->out; }

    // What the record does with RVAL at iocInit: the state whose value it is.
    static void converted(mbboRecord *prec, long)
    {
        epicsUInt32 state = prec->rval >> prec->shft;
        const epicsUInt32 *values = &prec->zrvl;
        if (!prec->sdef) {
            prec->val = static_cast<epicsEnum16>(state);
            prec->udf = FALSE;
            return;
        }
        for (epicsEnum16 n = 0; n < 16; n++)
            if (values[n] == state) {
                prec->val = n;
                prec->udf = FALSE;
                return;
            }
    }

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

struct MbboDirectTraits : MultibitOutFamily {
    typedef mbboDirectRecord Record;
    static const Rules rules;
    static struct link &field(mbboDirectRecord *prec) { return prec->out; }

    static void converted(mbboDirectRecord *prec, long)
    {
        prec->val = static_cast<decltype(prec->val)>(prec->rval >> prec->shft);
        prec->udf = FALSE;
    }
};

const Rules MbbiTraits::rules = inRules;
const Rules MbbiDirectTraits::rules = inRules;
const Rules MbboTraits::rules = outRules;
const Rules MbboDirectTraits::rules = outRules;

}  // namespace

ZEPHRUN_DSET(Mbbi, inputDset<MbbiTraits>())
ZEPHRUN_DSET(MbbiDirect, inputDset<MbbiDirectTraits>())
ZEPHRUN_DSET(Mbbo, outputDset<MbboTraits>())
ZEPHRUN_DSET(MbboDirect, outputDset<MbboDirectTraits>())
