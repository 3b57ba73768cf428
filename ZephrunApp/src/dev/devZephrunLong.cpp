// longin and longout: VAL is 32-bit signed, and a value beyond it, either way, is refused.
#include "devZephrunInteger.h"
#include "epicsExport.h"
#include "longinRecord.h"
#include "longoutRecord.h"

using namespace zephrunDev;

namespace {

struct LonginTraits : IntegerFamily<longinRecord, epicsInt32> {
    static const Rules rules;
    static struct link &field(longinRecord *prec) { return prec->inp; }
};

struct LongoutTraits : IntegerFamily<longoutRecord, epicsInt32> {
    static const Rules rules;
    static struct link &field(longoutRecord *prec) { return prec->out; }
};

const Rules LonginTraits::rules = {anyRegisters, integerKinds, 4, false};
const Rules LongoutTraits::rules = {anyRegisters, integerKinds, 4, false};

}  // namespace

ZEPHRUN_DSET(Longin, inputDset<LonginTraits>())
ZEPHRUN_DSET(Longout, outputDset<LongoutTraits>())
