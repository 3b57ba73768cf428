// Records whose VAL is an integer (longin, longout, int64in, int64out): a value read must fit
// VAL whole, and VAL goes to the register type as it is.
#ifndef INC_devZephrunInteger_H
#define INC_devZephrunInteger_H

#include <limits>

#include "devZephrunRecord.h"

namespace zephrunDev {

template <class R, class V> struct IntegerFamily : Family {
    typedef R Record;
    static const bool takesReadback = true;  // the outputs: VAL takes what initial() takes

    static bool valueFor(const Binding &b, V &val)
    {
        Number value;
        int64_t i;
        if (!valueOf(b, value) ||
            !value.toSigned(std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), i))
            return false;
        val = static_cast<V>(i);
        return true;
    }

    static long store(R *prec, Binding &b)
    {
        if (!valueFor(b, prec->val))
            return refuse(reinterpret_cast<dbCommon *>(prec));
        return 0;
    }

    static long initial(R *prec, Binding &b)
    {
        if (!valueFor(b, prec->val))
            return refusedInitial;
        prec->udf = FALSE;
        return 0;
    }

    static bool load(R *prec, Binding &b)
    {
        return encode(*b.address.type, Number::fromSigned(prec->val), b.values.data());
    }
};

}  // namespace zephrunDev

#endif
