// stringin: the text of the link's last error code.
#include <stdio.h>

#include "devZephrunRecord.h"
#include "epicsExport.h"
#include "stringinRecord.h"

using namespace zephrunDev;

namespace {

const Rules rules = {0, 1U << itemLastError, false, false};

long initStringin(stringinRecord *prec)
{
    bind(reinterpret_cast<dbCommon *>(prec), prec->inp, "INP", rules);
    return 0;
}

long readStringin(stringinRecord *prec)
{
    unsigned code = linkSnapshot(reinterpret_cast<dbCommon *>(prec)).lastErr;
    // Codes without a text (an exception code above 11) show as the number.
    if (ZPR_ErrCodeToString(code, prec->val, sizeof prec->val) != 0 || !prec->val[0])
        snprintf(prec->val, sizeof prec->val, "0x%04X", code);
    prec->udf = FALSE;
    return 0;
}

}  // namespace

extern "C" {
Dset devZephrunStringin = {5, nullptr, nullptr, devFunction(initStringin), devFunction(getIoIntInfo),
                           devFunction(readStringin), nullptr};
epicsExportAddress(dset, devZephrunStringin);
}
