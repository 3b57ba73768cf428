// The record types that the device layer serves, one line each: the record type and the name
// of its dset (devZephrunAi). This list alone makes the device lines of devZephrun.dbd (the
// module's Makefile reads it), the registration for dlload and the declarations of the dsets,
// which each family defines with ZEPHRUN_DSET. An entry is "    X(type, Name) \", and a list
// ends with an empty line.
#ifndef INC_devZephrunRecordTypes_H
#define INC_devZephrunRecordTypes_H

#define ZEPHRUN_RECORD_TYPES(X) \
    X(ai, Ai) \
    X(ao, Ao) \
    X(bi, Bi) \
    X(bo, Bo) \
    X(longin, Longin) \
    X(longout, Longout) \
    X(mbbi, Mbbi) \
    X(mbbiDirect, MbbiDirect) \
    X(mbbo, Mbbo) \
    X(mbboDirect, MbboDirect) \
    X(waveform, Waveform) \
    X(aai, Aai) \
    X(aao, Aao) \
    X(stringin, Stringin) \
    X(stringout, Stringout)

// The record types of bases from R3.16.1 on, where the build sets ZEPHRUN_INT64_RECORDS.
#define ZEPHRUN_INT64_RECORD_TYPES(X) \
    X(int64in, Int64in) \
    X(int64out, Int64out) \
    X(lsi, Lsi) \
    X(lso, Lso)

#ifdef ZEPHRUN_INT64_RECORDS
#define ZEPHRUN_ALL_RECORD_TYPES(X) ZEPHRUN_RECORD_TYPES(X) ZEPHRUN_INT64_RECORD_TYPES(X)
#else
#define ZEPHRUN_ALL_RECORD_TYPES(X) ZEPHRUN_RECORD_TYPES(X)
#endif

#endif
