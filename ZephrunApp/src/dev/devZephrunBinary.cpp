// bi (a coil, an input, a register or one bit of it) and bo (a coil, or one bit of a register,
// written alone).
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
        if (isBitCode(a.fcode))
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

const Rules BiTraits::rules = {anyBits | anyRegisters, integerKinds, 2, true};
// One coil, or a register's bit with either register write.
const Rules BoTraits::rules = {oneBit | anyRegisters, integerKinds, 1, true};

}  // namespace

ZEPHRUN_DSET(Bi, inputDset<BiTraits>())
ZEPHRUN_DSET(Bo, outputDset<BoTraits>())
