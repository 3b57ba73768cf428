// stringin and stringout: VAL holds 39 characters and its NUL, and a text that does not fit
// either way is refused.
#include <string.h>

#include "devZephrunRecord.h"
#include "devZephrunString.h"
#include "epicsExport.h"
#include "stringinRecord.h"
#include "stringoutRecord.h"

using namespace zephrunDev;

namespace zephrunDev {

// A text that does not fit is never cut short: the copy is not reached, and the field keeps what
// it had. UDF is cleared only after a text was stored, an output's initial one included.
long storeText(dbCommon *record, const Binding &b, char *field, size_t size, bool alarm)
{
    std::string text = decodeText(*b.address.type, b.values.data(), b.count);
    // size counts the NUL, hence >=: in a field of 40 bytes, 39 characters are stored and 40 are
    // refused.
    if (text.size() >= size)
        return alarm ? refuse(record) : -1;
    memcpy(field, text.c_str(), text.size() + 1);
    record->udf = FALSE;
    return 0;
}

bool loadText(Binding &b, const char *text)
{
    return encodeText(*b.address.type, text, b.count, b.values.data());
}

}  // namespace zephrunDev

namespace {

struct StringinTraits : Family {
    typedef stringinRecord Record;
    static const Rules rules;
    static struct link &field(stringinRecord *prec) { return prec->inp; }
    static unsigned elements(stringinRecord *prec) { return sizeof prec->val; }

    // Leaves alarm at its default, so a text that is too long ends in refuse().
    static long store(stringinRecord *prec, Binding &b)
    {
        return storeText(reinterpret_cast<dbCommon *>(prec), b, prec->val, sizeof prec->val);
    }
};

struct StringoutTraits : Family {
    typedef stringoutRecord Record;
    static const Rules rules;
    static struct link &field(stringoutRecord *prec) { return prec->out; }
    static unsigned elements(stringoutRecord *prec) { return sizeof prec->val; }

    // Asks for no alarm; the -1 for a text that is too long becomes refusedInitial, the code this
    // step reports.
    static long initial(stringoutRecord *prec, Binding &b)
    {
        return storeText(reinterpret_cast<dbCommon *>(prec), b, prec->val, sizeof prec->val, false) == 0
                   ? 0 : refusedInitial;
    }

    static bool load(stringoutRecord *prec, Binding &b) { return loadText(b, prec->val); }
};

// Both records accept the string kind alone; their rules differ only in the registers allowed.
const Rules StringinTraits::rules = {anyRegisters, kindBit(kindString), 1, false};
const Rules StringoutTraits::rules = {manyRegisters, kindBit(kindString), 1, false};

}  // namespace

ZEPHRUN_DSET(Stringin, inputDset<StringinTraits>())
ZEPHRUN_DSET(Stringout, outputDset<StringoutTraits>())
