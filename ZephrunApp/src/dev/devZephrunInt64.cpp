// int64in and int64out: every integer type whole, UINT64 up to 2^63 - 1.
#include "devZephrunInteger.h"
#include "epicsExport.h"
#include "int64inRecord.h"
#include "int64outRecord.h"

using namespace zephrunDev;

namespace {

// IntegerFamily does the range check and the conversion, with the limits of epicsInt64; the traits
// add only the record's link field and its rules.
struct Int64inTraits : IntegerFamily<int64inRecord, epicsInt64> {
    static const Rules rules;
    static struct link &field(int64inRecord *prec) { return prec->inp; }
};

struct Int64outTraits : IntegerFamily<int64outRecord, epicsInt64> {
    static const Rules rules;
    static struct link &field(int64outRecord *prec) { return prec->out; }
};

// Input and output rules differ only in their first entry, anyRegisters against manyRegisters.
const Rules Int64inTraits::rules = {anyRegisters, integerKinds, 4, false};
const Rules Int64outTraits::rules = {manyRegisters, integerKinds, 4, false};

}  // namespace

ZEPHRUN_DSET(Int64in, inputDset<Int64inTraits>())
ZEPHRUN_DSET(Int64out, outputDset<Int64outTraits>())
