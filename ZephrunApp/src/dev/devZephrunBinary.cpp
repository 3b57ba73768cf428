// bi (a coil, an input, a register or one bit of it; or the link's STATUS) and bo (a coil, or
// one bit of a register, written alone; or the link's ENABLE).
// A register's bits are taken as they are, never sign-extended.
#include "biRecord.h"
#include "boRecord.h"
#include "devZephrunRecord.h"
#include "epicsExport.h"

using namespace zephrunDev;

namespace {

struct BiTraits : Family {
    typedef biRecord Record;
    static const Rules rules;
    static struct link &field(biRecord *prec) { return prec->inp; }

    static long item(biRecord *prec, LinkItem, const LinkSnapshot &link)
    {
        prec->rval = link.answering ? 1 : 0;
        return 0;
    }

    static long store(biRecord *prec, Binding &b)
    {
        uint64_t bits;
        if (!bitsOf(b, bits))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        epicsUInt32 raw = static_cast<epicsUInt32>(bits);
        prec->rval = prec->mask ? raw & prec->mask : raw;
        return 0;
    }
};

struct BoTraits : Family {
    typedef boRecord Record;
    static const Rules rules;
    static const long noInitial = 2;
    static const bool takesReadback = true;
    static struct link &field(boRecord *prec) { return prec->out; }

    // A register's bit is written alone: the device keeps the register's other bits.
    static bool bound(boRecord *prec, Binding &b)
    {
        const Address &a = b.address;
        if (a.item != itemNone || isBitCode(a.fcode))
            return true;
        if (a.bit < 0) {
            unbind(reinterpret_cast<dbCommon *>(prec), "OUT", "a bo on a register takes a bit");
            return false;
        }
        if (!bitMask(b)) {
            unbind(reinterpret_cast<dbCommon *>(prec), "OUT", "a bo writes no bit of a BCD register");
            return false;
        }
        writeBitsOnly(b, std::vector<uint16_t>(1, bitMask(b)));
        return true;
    }

    // Where the bit of the value, as its type reads it, lies in the register; 0 for BCD,
    // whose bits are decimal digits.
    static uint16_t bitMask(const Binding &b)
    {
        uint16_t mask = 0;
        if (!registerMasks(*b.address.type, UINT64_C(1) << b.address.bit, &mask))
            return 0;
        return mask;
    }

    // ENABLE starts at 1 unless the record's own initial value (its DOL, or its VAL where the
    // base takes that as defined) says otherwise.
    static long initItem(boRecord *prec, Binding &b)
    {
        bool given = !prec->udf;
        b.device->setEnabled(given ? prec->val != 0 : true);
        if (given)
            return 2;
        prec->rval = 1;
        return 0;
    }

    static long writeItem(boRecord *prec, Binding &b)
    {
        b.device->setEnabled(prec->val != 0);
        return 0;
    }

    static void converted(boRecord *prec, long)
    {
        prec->val = prec->rval ? 1 : 0;
        prec->udf = FALSE;
    }

    static long initial(boRecord *prec, Binding &b)
    {
        Number value;
        valueOf(b, value);
        prec->rval = static_cast<epicsUInt32>(value.u);
        return 0;
    }

    static bool load(boRecord *prec, Binding &b)
    {
        uint16_t on = b.address.bit >= 0 ? bitMask(b) : 1;
        b.values[0] = prec->val ? on : 0;
        return true;
    }
};

const Rules BiTraits::rules = {codeBit(1) | codeBit(2) | codeBit(3) | codeBit(4), 1U << itemStatus,
                               integerKinds, 2, true};
const Rules BoTraits::rules = {codeBit(5) | codeBit(6) | codeBit(16), 1U << itemEnable, integerKinds, 1, true};

}  // namespace

extern "C" {
Dset devZephrunBi = inputDset<BiTraits>();
Dset devZephrunBo = outputDset<BoTraits>();
epicsExportAddress(dset, devZephrunBi);
epicsExportAddress(dset, devZephrunBo);
}
