// bi (a coil, an input, a register or one bit of it; or the link's STATUS) and bo (a coil; or
// the link's ENABLE).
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
    static const bool follows = true;
    static struct link &field(boRecord *prec) { return prec->out; }

    // ENABLE starts at 1 unless the record's own initial value (its DOL, or its VAL where the
    // base takes that as defined) says otherwise.
    static long initItem(boRecord *prec, Binding &b)
    {
        bool given = !prec->udf;
        b.link->setEnabled(given ? prec->val != 0 : true);
        if (given)
            return 2;
        prec->rval = 1;
        return 0;
    }

    static long writeItem(boRecord *prec, Binding &b)
    {
        b.link->setEnabled(prec->val != 0);
        return 0;
    }

    static void converted(boRecord *prec, long)
    {
        prec->val = prec->rval ? 1 : 0;
        prec->udf = FALSE;
    }

    static long initial(boRecord *prec, Binding &b)
    {
        prec->rval = b.values[0];
        return 0;
    }

    static bool load(boRecord *prec, Binding &b)
    {
        b.values[0] = prec->val ? 1 : 0;
        return true;
    }
};

const Rules BiTraits::rules = {codeBit(1) | codeBit(2) | codeBit(3) | codeBit(4), 1U << itemStatus,
                               integerKinds, 2, true};
const Rules BoTraits::rules = {codeBit(5), 1U << itemEnable, 0, 1, false};

}  // namespace

extern "C" {
Dset devZephrunBi = inputDset<BiTraits>();
Dset devZephrunBo = outputDset<BoTraits>();
epicsExportAddress(dset, devZephrunBi);
epicsExportAddress(dset, devZephrunBo);
}
