// longin (a register value, or one of the link's counters) and longout: VAL is 32-bit signed,
// and a value beyond it, either way, is refused.
#include "devZephrunInteger.h"
#include "epicsExport.h"
#include "longinRecord.h"
#include "longoutRecord.h"

using namespace zephrunDev;

namespace {

struct LonginTraits : IntegerFamily<longinRecord, epicsInt32> {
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
};

struct LongoutTraits : IntegerFamily<longoutRecord, epicsInt32> {
    static const Rules rules;
    static struct link &field(longoutRecord *prec) { return prec->out; }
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
