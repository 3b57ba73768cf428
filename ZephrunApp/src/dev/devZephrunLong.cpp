// longin (a register value, or one of the link's counters) and longout.
#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "longinRecord.h"
#include "longoutRecord.h"

using namespace zephrunDev;

namespace {

const Rules longinRules = {codeBit(3) | codeBit(4),
                           (1U << itemConnects) | (1U << itemPackets) | (1U << itemRemoteErrors),
                           false, false};
const Rules longoutRules = {codeBit(6) | codeBit(16), 0, false, false};

long initLongin(longinRecord *prec)
{
    bind(reinterpret_cast<dbCommon *>(prec), prec->inp, "INP", longinRules);
    return 0;
}

long readLongin(longinRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (b->address.item != itemNone) {
        LinkSnapshot link = linkSnapshot(record);
        unsigned count = b->address.item == itemConnects ? link.connects
                         : b->address.item == itemPackets ? link.packets
                                                           : link.remoteErrors;
        prec->val = static_cast<epicsInt32>(count);
        return 0;
    }
    bool good;
    Number value = readNumber(record, good);
    if (!good)
        return 2;
    prec->val = static_cast<epicsInt32>(value.i);
    return 0;
}

void followLongout(dbCommon *record, const uint16_t *values)
{
    longoutRecord *prec = reinterpret_cast<longoutRecord *>(record);
    prec->val = static_cast<epicsInt32>(decode(*binding(record)->address.type, values).i);
    prec->udf = FALSE;
}

long initLongout(longoutRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = bind(record, prec->out, "OUT", longoutRules, 1, followLongout);
    if (b && readInitial(record)) {
        prec->val = static_cast<epicsInt32>(decode(*b->address.type, b->values.data()).i);
        prec->udf = FALSE;
    }
    return 0;
}

long writeLongout(longoutRecord *prec)
{
    dbCommon *record = reinterpret_cast<dbCommon *>(prec);
    Binding *b = binding(record);
    if (!prec->pact)
        encodeInteger(*b->address.type, prec->val, b->values.data());
    return writeValues(record);
}

}  // namespace

extern "C" {
Dset devZephrunLongin = {5, nullptr, nullptr, devFunction(initLongin), devFunction(getIoIntInfo),
                         devFunction(readLongin), nullptr};
Dset devZephrunLongout = {5, nullptr, nullptr, devFunction(initLongout), nullptr,
                          devFunction(writeLongout), nullptr};
epicsExportAddress(dset, devZephrunLongin);
epicsExportAddress(dset, devZephrunLongout);
}
