// The frame trace: one line per frame, written whole while other links' threads write theirs.
#include "ZephrunTrace.h"

#include <stdio.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "Zephrun.h"
#include "ZephrunLinkOwn.h"

namespace {

// Read and written as a relaxed atomic without filterLock, because no other data depends on its
// order: the name has its own lock, and a thread that sees a new level late only prints or skips a
// frame.
int traceLevel = 0;

// The one link traced, or every link while null. The shell sets it while other links' threads
// trace; a frame traced at exit still finds it, since nothing destroys the lock or the name.
pthread_mutex_t filterLock = PTHREAD_MUTEX_INITIALIZER;
char *filterName = 0;

// Tests the name and not the level, so zprTracing() is the caller's own test. With no filter set
// even a null link passes; with one set the match is exact, case included.
bool traced(const char *link)
{
    // Held across strcmp, since zprSetTrace frees the old name under the same lock.
    pthread_mutex_lock(&filterLock);
    bool traced = !filterName || (link && strcmp(filterName, link) == 0);
    pthread_mutex_unlock(&filterLock);
    return traced;
}

// The MBAP header is three 16-bit fields and the unit byte: 3 * 2 + 1 = 7.
const unsigned headerSize = 7;

// The test that each code of a rejected response stands for.
const char *testOf(unsigned errCode)
{
    switch (errCode) {
    case ZPRC_WRONG_RES_TID:
        return "transaction identifier";
    case ZPRC_ILLEGAL_PID:
        return "protocol identifier";
    case ZPRC_MBAP_HDR_LEN_ERR:
        return "length";
    case ZPRC_WRONG_RES_UNIT:
        return "unit identifier";
    case ZPRC_WRONG_RES_FCODE:
        return "function code";
    case ZPRC_WRITE_RES_MISMATCH:
        return "echo of the request";
    case ZPRC_RES_DATA_SIZE_ERR:
        return "byte count";
    case ZPRC_DIAG_RES_SIZE_ERR:
        return "diagnostic size";
    case ZPRC_WRONG_RES_SFUNC:
        return "sub-function";
    case ZPRC_CRC_ERR:
        return "CRC";
    case ZPRC_LRC_ERR:
        return "LRC";
    case ZPRC_ASCII_FRAME_ERR:
        return "ASCII frame";
    }
    return "response";
}

void putBytes(const uint8_t *bytes, unsigned size)
{
    for (unsigned i = 0; i < size; i++)
        printf(" %02X", bytes[i]);
}

}  // namespace

bool zprSetTrace(int level, const char *link)
{
    char *name = 0;
    // Copied before the lock is taken, so a failed allocation returns while the old name and level
    // still stand. Null or empty text leaves name null.
    if (link && *link && !(name = strdup(link)))
        return false;
    pthread_mutex_lock(&filterLock);
    free(filterName);
    // Level 0 replaces the name too: switching the trace on again without a link traces every
    // link.
    filterName = name;
    pthread_mutex_unlock(&filterLock);
    __atomic_store_n(&traceLevel, level, __ATOMIC_RELAXED);
    return true;
}

bool zprTracing()
{
    return __atomic_load_n(&traceLevel, __ATOMIC_RELAXED) != 0;
}

void zprTraceFrame(const char *link, bool request, const uint8_t *header, const uint8_t *pdu,
                   unsigned pduSize)
{
    if (!traced(link))
        return;
    // A header alone is counted as 7 bytes, whatever size was passed, and nothing follows its bar.
    if (!pdu)
        pduSize = 0;
    // Keeps the several prints of one line together. The stream lock is recursive, so the stdio
    // calls below can take it again in this thread.
    flockfile(stdout);
    printf("%s %s %u:", link, request ? ">>" : "<<", headerSize + pduSize);
    putBytes(header, headerSize);
    fputs(" |", stdout);
    putBytes(pdu, pduSize);
    putchar('\n');
    fflush(stdout);  // whole and at once, as the library's other lines (zprSay)
    funlockfile(stdout);
}

void zprTraceRejected(const char *link, unsigned errCode)
{
    if (!traced(link))
        return;
    char text[64] = "";
    ZPR_ErrCodeToString(errCode, text, sizeof text);
    zprSay("%s << rejected by the %s test: errCode 0x%08x: %s\n", link, testOf(errCode), errCode,
           text);
}

void zprTraceLine(const char *link, bool request, const uint8_t *frame, unsigned size,
                  unsigned checkSize)
{
    if (!traced(link))
        return;
    flockfile(stdout);
    printf("%s %s %u:", link, request ? ">>" : "<<", size);
    putBytes(frame, size < 1 ? size : 1);
    if (size > 1) {
        // An 8-byte frame with 2 check bytes gives pduEnd 6: byte 0 is the unit, bytes 1 to 5 the
        // PDU, and 6 and 7 follow the second bar.
        unsigned pduEnd = size > checkSize + 1 ? size - checkSize : 1;
        fputs(" |", stdout);
        putBytes(frame + 1, pduEnd - 1);
        if (checkSize && size >= checkSize + 1 + 1) {
            fputs(" |", stdout);
            putBytes(frame + pduEnd, size - pduEnd);
        }
    }
    putchar('\n');
    fflush(stdout);
    funlockfile(stdout);
}

void zprTraceDiscarded(const char *link, unsigned long count)
{
    if (!traced(link))
        return;
    zprSay("%s << discarded %lu bytes while the line resynchronised\n", link, count);
}

void zprTraceMissing(const char *link, unsigned errCode, unsigned long got)
{
    if (!traced(link))
        return;
    char text[64] = "";
    ZPR_ErrCodeToString(errCode, text, sizeof text);
    zprSay("%s << %lu bytes within the limit: errCode 0x%08x: %s\n", link, got, errCode, text);
}
