// lsi and lso: text of up to SIZV - 1 characters.
#include <string.h>

#include "devZephrunRecord.h"
#include "devZephrunString.h"
#include "epicsExport.h"
#include "lsiRecord.h"
#include "lsoRecord.h"

using namespace zephrunDev;

namespace {

// VAL and LEN, its length with the NUL.
template <class R> long storeLongText(R *prec, const Binding &b, bool alarm = true)
{
    long status = storeText(reinterpret_cast<dbCommon *>(prec), b, prec->val, prec->sizv, alarm);
    // LEN counts the NUL, so "abc" gives 4; a failed store leaves LEN as it was.
    if (status == 0)
        prec->len = static_cast<epicsUInt32>(strlen(prec->val) + 1);
    return status;
}

struct LsiTraits : Family {
    typedef lsiRecord Record;
    static const Rules rules;
    static struct link &field(lsiRecord *prec) { return prec->inp; }
    // SIZV decides how many registers are asked for when the address gives no count: textCount
    // packs two characters to a register and rounds up, so 41 makes 21.
    static unsigned elements(lsiRecord *prec) { return prec->sizv; }
    static long store(lsiRecord *prec, Binding &b) { return storeLongText(prec, b); }
};

struct LsoTraits : Family {
    typedef lsoRecord Record;
    static const Rules rules;
    static struct link &field(lsoRecord *prec) { return prec->out; }
    static unsigned elements(lsoRecord *prec) { return prec->sizv; }
    // Passes alarm as false, and folds any failure of the store into refusedInitial.
    static long initial(lsoRecord *prec, Binding &b) { return storeLongText(prec, b, false) == 0 ? 0 : refusedInitial; }
    static bool load(lsoRecord *prec, Binding &b) { return loadText(b, prec->val); }
};

const Rules LsiTraits::rules = {anyRegisters, kindBit(kindString), 1, false};
// With manyRegisters alone, the check in bind turns down a write code whose largest count is one.
const Rules LsoTraits::rules = {manyRegisters, kindBit(kindString), 1, false};

}  // namespace

ZEPHRUN_DSET(Lsi, inputDset<LsiTraits>())
ZEPHRUN_DSET(Lso, outputDset<LsoTraits>())
