// The Modbus/TCP client core: error texts, links, the transaction, the operation frame,
// the operations and the watchdog self-test.
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "epicsAssert.h"
#include "epicsMutex.h"
#include "osiSock.h"
#include "SocketWithTimeout.h"
#include "SocketWithTimeoutOwn.h"
#include "ZephrunTrace.h"
#include "drvZephrun.h"
#include "epicsExport.h"
#include "Zephrun.h"
#include "ZephrunLine.h"
#include "ZephrunLinkOwn.h"

// Implements the client side of Modbus for TCP, RTU and ASCII links: it makes and connects links,
// runs function codes over them and turns error codes into text. A link comes from one of the Init
// calls, must be brought up by ZPR_Connect before operations succeed, and ends with ZPR_Release.
// Each ZPR_FunctionN call fills an Operation; runOperation then builds the request, passes it to
// the link's framing, tests the answer and stores the results. The link's lock is held for the
// whole transaction, while most getters read single status fields without it.
int ZPR_DRV_DEBUG = 0;

namespace {

// ---------------------------------------------------------------------------------------
// Error texts

const int errTextSize = zprErrTextSize;
// ZPR_ErrCodeToString checks the category against this before it indexes the table. Raise it along
// with the table: a surplus text fails to compile, while a missing one becomes an empty row.
const unsigned errCategories = 43;
const unsigned exceptionTexts = 12;

// The row number is the category, bits 8 to 15 of an error code, so rows can't be reordered. The
// eight blank rows hold places 24 to 31 and keep the RTU CRC text at 32 (0x20).
const char ZPRC_Error_Msg[errCategories][errTextSize] = {
    "ZPRC: No Error",
    "ZPRC: Socket Error",
    "ZPRC: Connect Refused",
    "ZPRC: Connect Timeout",
    "ZPRC: Write Socket Error",
    "ZPRC: Read MBAP_HDR Error",
    "ZPRC: MBAP_HDR Len Error",
    "ZPRC: Malloc RESPDU Error",
    "ZPRC: Read RESPDU Error",
    "EXCPT PDU:",
    "ZPRC: TCP_NDLY Error",
    "ZPRC: KEEP_ALIVE Error",
    "ZPRC: Wrong RES fcode",
    "ZPRC: RES Data Size Error",
    "ZPRC: Wrong RES TID",
    "ZPRC: Malloc ADU Error",
    "ZPRC: Write RES DisMactch",
    "ZPRC: Send Size too Big",
    "ZPRC: Illegal PID",
    "ZPRC: Wrong RES UNIT",
    "ZPRC: No Connection",
    "ZPRC: Wrong RES SFUNC",
    "ZPRC: Diag RES Size Error",
    "ZPRC: Malloc REQPDU Error",
    "", "", "", "", "", "", "", "",
    "ZPRC: RTU CRC Error",
    "ZPRC: ASCII LRC Error",
    "ZPRC: Short Frame",
    "ZPRC: No Response",
    "ZPRC: ASCII Frame Error",
    "ZPRC: Line Not Silent",
    "ZPRC: Broadcast Read",
    "ZPRC: Serial Open Error",
    "ZPRC: Serial Port Busy",
    "ZPRC: Serial Setup Error",
    "ZPRC: Serial I/O Error",
};

// Indexed by the exception code that the device sent, the low byte of the error code. Code 2, for
// example, gives the wrong address text.
const char EXCPT_PDU_Msg[exceptionTexts][errTextSize] = {
    "EXCPT PDU: No Error",
    "EXCPT PDU: Wrong Func",
    "EXCPT PDU: Wrong Addr",
    "EXCPT PDU: Wrong Data",
    "EXCPT PDU: Slave Fail",
    "EXCPT PDU: Ack",
    "EXCPT PDU: Slave Busy",
    "EXCPT PDU: Not Defined",
    "EXCPT PDU: Parity Error",
    "EXCPT PDU: Not Defined",
    "EXCPT PDU: GTW NOPATH",
    "EXCPT PDU: GTW TGT FAIL",
};

// Shown in the library's own lines for an exception code that has no text.
const char unknownExceptionText[] = "EXCPT PDU: Unknown";

// ---------------------------------------------------------------------------------------
// Locks and budgets

void lockLink(ModBusTCP_Link zpr_link)
{
    // The function returns nothing, so a failed lock goes to epicsAssert instead of being reported
    // to the caller. An epicsMutex is recursive: runOperation relies on that when it calls
    // ZPR_Disconnect with the lock already held.
    epicsMutexLockStatus status = epicsMutexLock(zpr_link->semZpr);
    if (status != epicsMutexLockOK)
        epicsAssert(__FILE__, __LINE__, "status == epicsMutexLockOK", 0);
}

void unlockLink(ModBusTCP_Link zpr_link)
{
    epicsMutexUnlock(zpr_link->semZpr);
}

// The budget of one connect or transaction: the link's own limit in ms when it has one
// (ZPR_SetTimeLimitMs), otherwise the call's whole seconds.
struct timeval makeBudget(ModBusTCP_Link zpr_link, unsigned int toutsec)
{
    struct timeval budget;
    // Read once into a local, because ZPR_SetTimeLimitMs can change the field without the lock,
    // and the test and the two divisions must use the same value. A limit of 2500 gives 2 s and
    // 500000 us.
    const unsigned int limitMs = loadField(zpr_link->limitMs);
    if (limitMs != 0) {
        budget.tv_sec = static_cast<time_t>(limitMs / 1000u);
        budget.tv_usec = static_cast<suseconds_t>(limitMs % 1000u * 1000u);
        return budget;
    }
    // time_t is 32 bits wide on older 32-bit targets: clamp rather than wrap negative.
    const unsigned long long maxSeconds =
        sizeof(time_t) >= 8 ? 0xFFFFFFFFull : static_cast<unsigned long long>(INT32_MAX);
    // With no limit in ms, zero seconds make a budget of zero, which isn't the same as no limit:
    // the timed socket steps take only a null budget as unlimited.
    budget.tv_sec = static_cast<time_t>(toutsec > maxSeconds ? maxSeconds : toutsec);
    budget.tv_usec = 0;
    return budget;
}

}  // namespace

void zprSay(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Holding the stream lock over both calls keeps another thread's output from landing between
    // the text and its flush. The lock is recursive, so vprintf can take it again.
    flockfile(stdout);
    vprintf(fmt, args);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

void zprSayLine(const char *text)
{
    // The text is passed as an argument and not as the format, so a percent sign in it prints as
    // it stands.
    zprSay("%s\n", text);
}

// Formats into a buffer sized to the message and prints it through perror; a long device
// name takes a buffer of its own (cut to the short one if that cannot be had).
void reportConnectFailure(int savedErrno, const char *fmt, ...)
{
    char shortMessage[256];
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole message needs, even when it cuts it. A result of 300
    // exceeds the 256 bytes here and leads to a buffer of 301, with room for the terminator.
    const int size = vsnprintf(shortMessage, sizeof shortMessage, fmt, args);
    va_end(args);
    char *longMessage = 0;
    if (size >= static_cast<int>(sizeof shortMessage)) {
        longMessage = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
        if (longMessage) {
            // The first vsnprintf used up the argument list, so it has to be started afresh for
            // the second pass.
            va_start(args, fmt);
            vsnprintf(longMessage, static_cast<size_t>(size) + 1, fmt, args);
            va_end(args);
        }
    }
    // Formatting and malloc may have changed errno, and perror takes its explanation from there,
    // so the saved value is put back last.
    errno = savedErrno;
    perror(longMessage ? longMessage : shortMessage);
    free(longMessage);
}

void closeSocket(ModBusTCP_Link zpr_link)
{
    // A serial port's exclusive use ends with the link's hold on it: the terminal keeps the
    // flag while any other descriptor of it is open (a pseudo-terminal's, say), and would
    // refuse the next opener that is not privileged, this link's own reconnect included.
    if (zpr_link->transport && !zpr_link->transport->socket && zpr_link->sFd >= 0)
        ioctl(zpr_link->sFd, TIOCNXCL);
    close(zpr_link->sFd);
    // The kernel may give the same number to the next descriptor opened. With -1 in its place, the
    // timed transfers refuse at once instead of reaching some other file.
    zpr_link->sFd = -1;
}

// ZPR_ErrCodeToString fails here only for an exception code beyond its table, since the length
// passed is that of the array. The reference to an array of fixed size makes the compiler reject
// shorter buffers.
void errText(unsigned errCode, char (&text)[zprErrTextSize])
{
    if (ZPR_ErrCodeToString(errCode, text, zprErrTextSize) != 0)
        snprintf(text, sizeof text, "%s", unknownExceptionText);
}

// An exception response keeps the link connected; it is counted and recorded.
void recordException(ModBusTCP_Link zpr_link, const uint8_t *pdu, unsigned size)
{
    // Byte 1 of the PDU holds the exception code. When it's missing, the category is recorded
    // alone; otherwise the code is merged into it, so lastErr tells both that the device refused
    // and why.
    unsigned errCode = ZPRC_EXCPT_PDU;
    if (size < sizeof(ZPR_EXCPT_PDU)) {
        zprSayLine("ZPR_Read_Response: Remote err code missing from a 1-byte exception PDU");
    } else {
        unsigned errcode = pdu[1];
        errCode |= errcode;
        char text[errTextSize];
        errText(errCode, text);
        zprSay("ZPR_Read_Response: Remote err code %d: %s\n", static_cast<int>(errcode), text);
    }
    countField(zpr_link->remoteErrCnt);
    storeField(zpr_link->lastErr, errCode);
}


// ---------------------------------------------------------------------------------------
// Error texts

int ZPR_ErrCodeToString(unsigned int errCode, char *errString, int len)
{
    if (len < 1)
        return -1;
    // The code splits into a category in bits 8 to 15 and a detail in bits 0 to 7: 0x0300 gives
    // category 3 and detail 0, the connect timeout text.
    unsigned category = (errCode >> 8) & 0xFF;
    unsigned detail = errCode & 0xFF;
    const char *source = "";
    if (ZPR_IS_EXCEPTION(errCode)) {
        // This is the one failure besides a length below 1, and it leaves errString unwritten. An
        // unknown category instead succeeds with an empty string.
        if (detail >= exceptionTexts)
            return -1;
        source = EXCPT_PDU_Msg[detail];
    } else if (category < errCategories) {
        source = ZPRC_Error_Msg[category];
    }
    // strncpy doesn't terminate a text that fills its limit, so the last byte is set by hand. A
    // buffer too short gets a cut text and still a result of 0.
    strncpy(errString, source, static_cast<size_t>(len - 1));
    errString[len - 1] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------------------
// Links

namespace {

// What each kind of link is made of, by ZPR_KIND_*: constant data, nothing to construct or
// destroy.
struct KindParts {
    const ZPR_Framing *framing;
    const ZPR_Transport *transport;
};

// newLink indexes this by kind with no range check, so the order must follow the ZPR_KIND_* values
// and a new kind needs its row here. Framing and transport combine freely: RTU frames travel over
// TCP or a serial port.
const KindParts kindParts[] = {
    {&zprFrameTcp, &zprPortTcp},       // ZPR_KIND_TCP
    {&zprFrameRtu, &zprPortTcp},       // ZPR_KIND_RTU_TCP
    {&zprFrameRtu, &zprPortSerial},    // ZPR_KIND_RTU
    {&zprFrameAscii, &zprPortSerial},  // ZPR_KIND_ASCII
};

bool unitAllowed(int kind, unsigned UNIT)
{
    return ZPR_UNIT_FITS(kind, UNIT);
}

// The dotted address, or INADDR_NONE after printing why.
in_addr_t parseAddress(const char *deviceIP)
{
    if (!deviceIP || !*deviceIP) {
        zprSayLine("No deviceIP addr specified. Check your initialization parameters!");
        return INADDR_NONE;
    }
    in_addr_t ip = inet_addr(deviceIP);
    if (ip == INADDR_NONE)
        zprSay("deviceIP addr %s is invalid. Check your initialization parameters!\n", deviceIP);
    return ip;
}

// A link of the kind, down, with its own copy of the name; null after printing why.
ModBusTCP_Link newLink(const char *deviceName, int kind, unsigned char UNIT)
{
    // Every failure below frees what was made before it, in reverse order, so the caller gets
    // either a complete link or null with nothing left to clean up.
    ModBusTCP_Link zpr_link = static_cast<ModBusTCP_Link>(malloc(sizeof(ModBusTCP_CB)));
    if (!zpr_link) {
        zprSayLine("Fail to malloc memory for ModBusTCP control block!");
        return 0;
    }
    // Zeroing also sets linkStat. ZPR_Connect opens a link only from LINK_DOWN or LINK_REFUSED, so
    // zero has to mean one of these.
    memset(zpr_link, 0, sizeof(ModBusTCP_CB));
    // Zero is a valid descriptor number, so the zeroed field must be replaced by -1 to mean that
    // nothing is open.
    zpr_link->sFd = -1;

    zpr_link->semZpr = epicsMutexOsiMustCreate(__FILE__, __LINE__);
    if (!zpr_link->semZpr) {
        zprSayLine("Failed to create semaphore!");
        free(zpr_link);
        return 0;
    }
    size_t nameSize = strlen(deviceName) + 1;
    zpr_link->name = static_cast<char *>(malloc(nameSize));
    if (!zpr_link->name) {
        zprSayLine("Fail to malloc memory to save the device name!");
        epicsMutexDestroy(zpr_link->semZpr);
        free(zpr_link);
        return 0;
    }
    memcpy(zpr_link->name, deviceName, nameSize);
    zpr_link->UNIT = UNIT;
    zpr_link->kind = kind;
    zpr_link->framing = kindParts[kind].framing;
    zpr_link->transport = kindParts[kind].transport;
    return zpr_link;
}

bool nameGiven(const char *deviceName)
{
    if (deviceName && *deviceName)
        return true;
    zprSayLine("No deviceName specified. Check your initialization parameters!");
    return false;
}

// Prints on refusal, for the Init calls. ZPR_SetUNIT uses the silent unitAllowed and reports by
// its result alone.
bool unitGiven(int kind, unsigned char UNIT)
{
    if (unitAllowed(kind, UNIT))
        return true;
    zprSay("UNIT %u is invalid. Check your initialization parameters!\n", UNIT);
    return false;
}

// A line state for an RTU or ASCII link; false after releasing the link and printing why.
bool giveLine(ModBusTCP_Link zpr_link, const char *device, const ZPR_SerialSettings *settings)
{
    zpr_link->line = zprLineNew(device, settings);
    if (zpr_link->line)
        return true;
    zprSayLine("Fail to malloc memory for the line state!");
    // The link is down at this point, so this closes no descriptor and frees the mutex, the name
    // and the link itself. The pointer is dead once giveLine returns false.
    ZPR_Release(zpr_link);
    return false;
}

}  // namespace

// All arguments are checked before anything is allocated, so a refused one needs no cleanup. The
// call opens nothing; ZPR_Connect does that.
ModBusTCP_Link ZPR_Init(const char *deviceName, const char *deviceIP, unsigned short port,
                        unsigned char UNIT)
{
    if (!nameGiven(deviceName))
        return 0;
    in_addr_t ip = parseAddress(deviceIP);
    if (ip == INADDR_NONE)
        return 0;
    if (!unitGiven(ZPR_KIND_TCP, UNIT))
        return 0;
    if (debugging()) {
        zprSay("\n\nMBAP_HDR %zu\n", sizeof(MBAP_HDR));
        zprSay("ZPR_F1_REQ %zu, ZPR_F2_REQ %zu, ZPR_F3_REQ %zu, ZPR_F4_REQ %zu, ZPR_F5_REQ %zu\n",
               sizeof(ZPR_F1_REQ), sizeof(ZPR_F2_REQ), sizeof(ZPR_F3_REQ), sizeof(ZPR_F4_REQ),
               sizeof(ZPR_F5_REQ));
        zprSay("ZPR_F6_REQ %zu, ZPR_F8_REQ %zu, ZPR_F15_REQ %zu, ZPR_F16_REQ %zu, ZPR_F23_REQ %zu\n\n",
               sizeof(ZPR_F6_REQ), sizeof(ZPR_F8_REQ), sizeof(ZPR_F15_REQ), sizeof(ZPR_F16_REQ),
               sizeof(ZPR_F23_REQ));
    }

    ModBusTCP_Link zpr_link = newLink(deviceName, ZPR_KIND_TCP, UNIT);
    if (!zpr_link)
        return 0;
    zpr_link->addr.sin_family = AF_INET;
    // Port 0 selects the default port. ZPR_InitRtuTcp has no such fallback and refuses 0.
    zpr_link->addr.sin_port = htons(port ? port : ZPR_DEFAULT_PORT);
    zpr_link->addr.sin_addr.s_addr = ip;
    return zpr_link;
}

ModBusTCP_Link ZPR_InitRtuTcp(const char *deviceName, const char *deviceIP, unsigned short port,
                              unsigned char UNIT)
{
    if (!nameGiven(deviceName))
        return 0;
    in_addr_t ip = parseAddress(deviceIP);
    if (ip == INADDR_NONE)
        return 0;
    if (port == 0) {
        zprSayLine("No port specified for RTU over TCP. Check your initialization parameters!");
        return 0;
    }
    if (!unitGiven(ZPR_KIND_RTU_TCP, UNIT))
        return 0;
    ModBusTCP_Link zpr_link = newLink(deviceName, ZPR_KIND_RTU_TCP, UNIT);
    // If newLink fails, giveLine isn't called; if giveLine fails, it has already released the
    // link. Either way there's nothing to free here.
    if (!zpr_link || !giveLine(zpr_link, 0, 0))
        return 0;
    zpr_link->addr.sin_family = AF_INET;
    zpr_link->addr.sin_port = htons(port);
    zpr_link->addr.sin_addr.s_addr = ip;
    return zpr_link;
}

ModBusTCP_Link ZPR_InitSerial(const char *deviceName, const char *device, const char *settings,
                              unsigned char UNIT)
{
    if (!nameGiven(deviceName))
        return 0;
    if (!device || !*device) {
        zprSayLine("No serial device specified. Check your initialization parameters!");
        return 0;
    }
    ZPR_SerialSettings parsed;
    char why[120];
    // On failure the parser's explanation in why is what gets printed. Parsing has to come before
    // the unit check, because the settings decide between ASCII and RTU, and the units allowed
    // depend on the kind.
    if (ZPR_ParseSerialSettings(settings, &parsed, why, sizeof why) != 0) {
        zprSay("%s. Check your initialization parameters!\n", why);
        return 0;
    }
    int kind = parsed.ascii ? ZPR_KIND_ASCII : ZPR_KIND_RTU;
    if (!unitGiven(kind, UNIT))
        return 0;
    ModBusTCP_Link zpr_link = newLink(deviceName, kind, UNIT);
    if (!zpr_link || !giveLine(zpr_link, device, &parsed))
        return 0;
    return zpr_link;
}

int ZPR_Connect(ModBusTCP_Link zpr_link, unsigned int toutsec)
{
    if (!zpr_link) {
        zprSayLine("Invalid ModBusTCP_Link ptr!");
        return -1;
    }
    lockLink(zpr_link);
    int state = loadField(zpr_link->linkStat);
    // A link in any other state counts as connected already: the call returns 0 and leaves its
    // counters as they are. Both LINK_DOWN and LINK_REFUSED allow another attempt.
    if (state != LINK_DOWN && state != LINK_REFUSED) {
        unlockLink(zpr_link);
        return 0;
    }
    // This state is replaced before the lock is released below, but a thread calling
    // ZPR_GetLinkStat can see it during a slow open, since that getter doesn't wait for the lock.
    storeField(zpr_link->linkStat, LINK_CONNECTING);

    struct timeval budget = makeBudget(zpr_link, toutsec);
    unsigned failure = zpr_link->transport->open(zpr_link, &budget);
    if (failure) {
        // A refusal gets a state of its own, so a caller can tell a host that answered and
        // declined from one that couldn't be reached. The precise cause goes to lastErr.
        storeField(zpr_link->linkStat, failure == ZPRC_CONNECT_REFUSED ? LINK_REFUSED : LINK_DOWN);
        storeField(zpr_link->lastErr, failure);
        unlockLink(zpr_link);
        return -1;
    }

    // This count runs on over the life of the link, while the counters below start again with each
    // connection.
    countField(zpr_link->NthOfConn);
    storeField(zpr_link->lastErr, ZPRC_NO_ERROR);
    storeField(zpr_link->remoteErrCnt, 0u);
    storeField(zpr_link->NofPackets, 0u);
    storeField(zpr_link->frameErrCnt, 0u);
    storeField(zpr_link->noAnswerCnt, 0u);
    zpr_link->LtID = 0;
    // Only RTU and ASCII links have a line. Its state is prepared before the link is marked
    // LINK_OK, so no operation runs on a line that still carries the previous connection's state.
    if (zpr_link->line)
        zprLineConnected(zpr_link);
    storeField(zpr_link->linkStat, LINK_OK);
    unlockLink(zpr_link);
    return 0;
}

int ZPR_Disconnect(ModBusTCP_Link zpr_link, unsigned int errCode)
{
    if (!zpr_link)
        return -1;
    lockLink(zpr_link);
    // A link that isn't up has no descriptor to close, so a second disconnect changes nothing, not
    // even lastErr, and still returns 0.
    if (loadField(zpr_link->linkStat) != LINK_OK) {
        unlockLink(zpr_link);
        return 0;
    }
    storeField(zpr_link->linkStat, LINK_DOWN);
    // An errCode of 0 keeps the error recorded earlier, and that one is then printed below.
    if (errCode != 0)
        storeField(zpr_link->lastErr, errCode);
    closeSocket(zpr_link);
    // Copied under the lock, so the line printed after the unlock shows this disconnect's error
    // even if another thread has reconnected the link by then.
    unsigned recorded = loadField(zpr_link->lastErr);
    unlockLink(zpr_link);

    char text[errTextSize];
    errText(recorded, text);
    zprSay("Disconnecting %s.  errCode 0x%08x: %s\n", zpr_link->name, recorded, text);
    return 0;
}

int ZPR_Release(ModBusTCP_Link zpr_link)
{
    if (!zpr_link) {
        zprSayLine("Nothing to release!");
        return -1;
    }
    // Taking the lock lets a running transaction finish first. It can't protect later users: the
    // mutex and the link are destroyed below, so the caller must make sure that no other thread
    // still uses the link or waits for it.
    lockLink(zpr_link);
    if (loadField(zpr_link->linkStat) == LINK_OK) {
        storeField(zpr_link->linkStat, LINK_DOWN);
        closeSocket(zpr_link);
    }
    unlockLink(zpr_link);
    if (zpr_link->semZpr)
        epicsMutexDestroy(zpr_link->semZpr);
    zprLineFree(zpr_link->line);
    free(zpr_link->name);
    free(zpr_link);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Accessors

const char *ZPR_GetName(ModBusTCP_Link zpr_link)
{
    // This is the link's own copy of the name, valid until ZPR_Release; the caller must not free
    // it.
    return zpr_link ? zpr_link->name : 0;
}

namespace {

// The member pointer selects the field and fixes the type of out, so a getter with a mismatched
// type doesn't compile. No lock is taken, so a getter doesn't wait for a transaction in progress.
// With a null link, out stays untouched.
template <typename T> int getField(ModBusTCP_Link zpr_link, const T ModBusTCP_CB::*field, T *out)
{
    if (!zpr_link)
        return -1;
    *out = loadField(zpr_link->*field);
    return 0;
}

}  // namespace

int ZPR_GetLinkStat(ModBusTCP_Link zpr_link, int *plinkStat)
{
    return getField(zpr_link, &ModBusTCP_CB::linkStat, plinkStat);
}

int ZPR_GetNthOfConn(ModBusTCP_Link zpr_link, unsigned int *pNthOfConn)
{
    return getField(zpr_link, &ModBusTCP_CB::NthOfConn, pNthOfConn);
}

int ZPR_GetLastErr(ModBusTCP_Link zpr_link, unsigned int *plastErr)
{
    return getField(zpr_link, &ModBusTCP_CB::lastErr, plastErr);
}

int ZPR_GetRemoteErrCnt(ModBusTCP_Link zpr_link, unsigned int *premoteErrCnt)
{
    return getField(zpr_link, &ModBusTCP_CB::remoteErrCnt, premoteErrCnt);
}

int ZPR_GetNofPackets(ModBusTCP_Link zpr_link, unsigned int *pNofPackets)
{
    return getField(zpr_link, &ModBusTCP_CB::NofPackets, pNofPackets);
}

int ZPR_GetUNIT(ModBusTCP_Link zpr_link, unsigned char *pUNIT)
{
    return getField(zpr_link, &ModBusTCP_CB::UNIT, pUNIT);
}

int ZPR_SetTimeLimitMs(ModBusTCP_Link zpr_link, unsigned int limitMs)
{
    if (!zpr_link)
        return -1;
    // makeBudget reads this when a connect or transaction begins, so one already running keeps its
    // budget. Setting 0 brings back the whole seconds passed with each call.
    storeField(zpr_link->limitMs, limitMs);
    return 0;
}

int ZPR_GetAddr(ModBusTCP_Link zpr_link, struct sockaddr_in *paddr)
{
    // ZPR_InitSerial doesn't fill in the address, so for a serial link the result is 0 with a
    // zeroed address.
    if (!zpr_link)
        return -1;
    *paddr = zpr_link->addr;
    return 0;
}

int ZPR_GetKind(ModBusTCP_Link zpr_link, int *pkind)
{
    return getField(zpr_link, &ModBusTCP_CB::kind, pkind);
}

int ZPR_GetFrameErrCnt(ModBusTCP_Link zpr_link, unsigned int *pframeErrCnt)
{
    return getField(zpr_link, &ModBusTCP_CB::frameErrCnt, pframeErrCnt);
}

int ZPR_GetNoAnswerCnt(ModBusTCP_Link zpr_link, unsigned int *pnoAnswerCnt)
{
    return getField(zpr_link, &ModBusTCP_CB::noAnswerCnt, pnoAnswerCnt);
}

const char *ZPR_GetDevice(ModBusTCP_Link zpr_link)
{
    // A Modbus/TCP link has no line at all, hence the second test before the device is read.
    return zpr_link && zpr_link->line ? zpr_link->line->device : 0;
}

int ZPR_GetSerialSettings(ModBusTCP_Link zpr_link, ZPR_SerialSettings *psettings)
{
    if (!zpr_link || !zpr_link->line || !zpr_link->line->device)
        return -1;
    *psettings = zpr_link->line->settings;
    return 0;
}

int ZPR_SetUNIT(ModBusTCP_Link zpr_link, unsigned char UNIT)
{
    if (!zpr_link || !unitAllowed(zpr_link->kind, UNIT))
        return -1;
    // runOperation holds the lock from request to answer, so the unit can't change between the
    // two; this call waits until the transaction is over.
    lockLink(zpr_link);
    storeField(zpr_link->UNIT, UNIT);
    unlockLink(zpr_link);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The operation frame. An operation describes its request, how its response is tested and
// where its results go; runOperation does the rest, the same way for every function code.
// At most one transaction is outstanding per link; it runs under the link's lock.

namespace {

// buildRequest, testResponse and storeResult work with byte offsets, not with these structures.
// The assertions stop the build if padding or a changed member makes the two disagree.
static_assert(sizeof(ZPR_EXCPT_PDU) == 2, "exception PDU is 2 bytes");
static_assert(sizeof(ZPR_F1_REQ) == 5 && sizeof(ZPR_F2_REQ) == 5 && sizeof(ZPR_F3_REQ) == 5 &&
                  sizeof(ZPR_F4_REQ) == 5 && sizeof(ZPR_F5_REQ) == 5 && sizeof(ZPR_F6_REQ) == 5 &&
                  sizeof(ZPR_F8_REQ) == 5,
              "fixed requests are 5 bytes");
// Code 15 takes 1 + 2 + 2 + 1 bytes and one data byte, 7 in all. Code 23 takes 1 + 4 * 2 + 1 bytes
// and one data word, 12 in all.
static_assert(sizeof(ZPR_F15_REQ) == 7 && sizeof(ZPR_F16_REQ) == 8 && sizeof(ZPR_F23_REQ) == 12,
              "data requests count one element of their data");
static_assert(sizeof(ZPR_F15_RES) == 5 && sizeof(ZPR_F16_RES) == 5, "write echoes are 5 bytes");
static_assert(sizeof(ZPR_F22_REQ) == 7, "a mask write and its echo are 7 bytes");
static_assert(offsetof(ZPR_F15_REQ, WByteData) == 6 && offsetof(ZPR_F16_REQ, WWordData) == 6 &&
                  offsetof(ZPR_F23_REQ, WWordData) == 10 && offsetof(ZPR_F3_RES, RWordData) == 2,
              "data follows the fixed part without a gap");

enum ResponseTest {
    ECHO_TEST,        // codes 5, 6, 15, 16, 22: the request up to its data comes back
    BYTE_COUNT_TEST,  // codes 1 to 4 and 23: the byte count and size fit the request
    DIAG_TEST         // code 8: five bytes with the same sub-function
};

// NO_RESULT must stay first: makeOperation zeroes the record and leaves this as the default. It
// also marks the operations that may be broadcast.
enum ResultKind { NO_RESULT, BYTE_RESULT, WORD_RESULT, DIAG_RESULT };

// The longest request without data has three fields: 1 + 3 * 2 = 7 bytes. Code 23 has four but
// carries data, so its request goes to the heap instead.
const unsigned fixedRequestSize = sizeof(ZPR_F22_REQ);

// Describes one call and owns none of its buffers: the data pointers and out belong to the caller
// and must stay valid until runOperation returns.
struct Operation {
    uint8_t fCode;
    unsigned nFields;          // big-endian 16-bit fields after the function code
    uint16_t field[4];         // at most 3 without data: fixedRequestSize holds them
    bool carriesData;          // a byte count and data follow (codes 15, 16, 23)
    unsigned dataBytes;
    const uint8_t *byteData;   // sent unchanged
    const uint16_t *wordData;  // sent big-endian
    ResponseTest test;
    unsigned expectedByteCount;
    ResultKind result;
    // Written only after the answer has passed its test, so a failed operation leaves the caller's
    // buffer as it was.
    void *out;
    // Counts elements, not bytes: coils or inputs for BYTE_RESULT, registers for WORD_RESULT.
    unsigned outCount;
    bool reportsFailures;      // code 3 names its failed step after the lock is released
};

Operation makeOperation(uint8_t fCode, uint16_t first, uint16_t second, ResponseTest test)
{
    // Value initialization zeroes every member, so unless the caller sets more, the operation
    // carries no data, stores no result and prints no failure.
    Operation op = Operation();
    op.fCode = fCode;
    op.nFields = 2;
    op.field[0] = first;
    op.field[1] = second;
    op.test = test;
    return op;
}

// The function code and the fields: what an echo answer repeats.
unsigned echoSize(const Operation &op)
{
    // For code 16 this is 1 + 2 * 2 = 5 however many registers were written, since the answer
    // leaves out the byte count and the data.
    return 1 + 2 * op.nFields;
}

unsigned requestSize(const Operation &op)
{
    // Writing 3 registers with code 16 takes 1 + 4 + 1 + 6 = 12 bytes. The result must agree with
    // what buildRequest writes, because it sizes the buffer.
    return 1 + 2 * op.nFields + (op.carriesData ? 1 + op.dataBytes : 0);
}

void buildRequest(const Operation &op, uint8_t *pdu)
{
    uint8_t *p = pdu;
    *p++ = op.fCode;
    for (unsigned i = 0; i < op.nFields; i++, p += 2)
        putBE16(p, op.field[i]);
    if (!op.carriesData)
        return;
    *p++ = static_cast<uint8_t>(op.dataBytes);
    // Bits arrive packed in bytes and need no conversion, whereas registers are in host order and
    // are swapped one by one. A null byteData selects the registers.
    if (op.byteData)
        memcpy(p, op.byteData, op.dataBytes);
    else
        for (unsigned i = 0; i < op.dataBytes / 2; i++)
            putBE16(p + 2 * i, op.wordData[i]);
}

// 0 when the response passes, else the code that closes the link.
unsigned testResponse(const Operation &op, const uint8_t *request, const uint8_t *response,
                      unsigned size)
{
    switch (op.test) {
    case ECHO_TEST:
        // The size is compared first, so memcmp doesn't read past a short answer. The comparison
        // needs the original request, which is why runOperation keeps it for this test.
        return size == echoSize(op) && memcmp(response, request, echoSize(op)) == 0
                   ? 0
                   : ZPRC_WRITE_RES_MISMATCH;
    case BYTE_COUNT_TEST:
        // The size check must come first, because a one-byte answer has no byte count to read.
        // Asking for 10 coils expects a count of 2 and so a size of 4.
        return size >= 2 && response[1] == op.expectedByteCount && size == response[1] + 2u
                   ? 0
                   : ZPRC_RES_DATA_SIZE_ERR;
    case DIAG_TEST:
        if (size != 5)
            return ZPRC_DIAG_RES_SIZE_ERR;
        // Only the sub-function has to match. The data field may rightly differ from the one sent,
        // as when a diagnostic counter is returned.
        return getBE16(response + 1) == op.field[0] ? 0 : ZPRC_WRONG_RES_SFUNC;
    }
    // Reached only if test holds none of the listed values; the answer then counts as faulty.
    return ZPRC_RES_DATA_SIZE_ERR;
}

// What the framing needs to know of the answer's length before it reads the answer.
ResponseShape responseShape(const Operation &op)
{
    ResponseShape shape = ResponseShape();
    switch (op.test) {
    case ECHO_TEST:
    case DIAG_TEST:
        // The answer repeats the request's fields, without its data.
        shape.fixedSize = echoSize(op);
        break;
    case BYTE_COUNT_TEST:
        // The length depends on a byte inside the answer, so the framing can't know it beforehand.
        // This matters for RTU, whose frames have no length field of their own.
        shape.byteCounted = true;
        break;
    }
    return shape;
}

void storeResult(const Operation &op, const uint8_t *response)
{
    switch (op.result) {
    case NO_RESULT:
        break;
    case BYTE_RESULT:
        // testResponse has already matched this byte with the expected count, so the copy stays
        // within the (count + 7) / 8 bytes that the caller must provide.
        memcpy(op.out, response + 2, response[1]);
        break;
    case WORD_RESULT:
        // The registers start after the function code and the byte count: three of them lie at
        // offsets 2, 4 and 6.
        for (unsigned i = 0; i < op.outCount; i++)
            static_cast<uint16_t *>(op.out)[i] = getBE16(response + 2 + 2 * i);
        break;
    case DIAG_RESULT:
        *static_cast<uint16_t *>(op.out) = getBE16(response + 3);
        break;
    }
}

void printResultLine(const Operation &op)
{
    // Code 23 may write without reading, and then outCount is 0 and out has no first element to
    // print.
    if (op.result == NO_RESULT || op.outCount == 0)
        return;
    if (op.result == DIAG_RESULT)
        zprSay("Response Data of Diagnostics PDU F%u: %d\n", op.fCode,
               static_cast<int>(*static_cast<const uint16_t *>(op.out)));
    else if (op.result == BYTE_RESULT)
        zprSay("First data PDU F%u: %d\n", op.fCode,
               static_cast<int>(static_cast<const uint8_t *>(op.out)[0]));
    else
        zprSay("First data PDU F%u: %d\n", op.fCode,
               static_cast<int>(static_cast<const uint16_t *>(op.out)[0]));
}

// Remembers where the transaction stopped, so that the message can wait until the lock is released
// and printing doesn't hold up other users of the link.
enum FailedStep { NO_FAILURE, WRITE_FAILED, READ_FAILED, TEST_FAILED };

// The order of the first checks shows in the results: a null link gives -1 even for an empty
// operation, while an empty one on a link that's down gives 0 and leaves lastErr alone.
int runOperation(ModBusTCP_Link zpr_link, bool empty, const Operation &op, unsigned int toutsec)
{
    if (!zpr_link)
        return -1;
    if (empty)
        return 0;
    lockLink(zpr_link);
    if (loadField(zpr_link->linkStat) != LINK_OK) {
        storeField(zpr_link->lastErr, ZPRC_NO_CONNECTION);
        unlockLink(zpr_link);
        return -1;
    }

    const ZPR_Framing *framing = zpr_link->framing;
    // A broadcast is answered by no one: it can write, but not read.
    const bool unanswered = framing->unanswered(zpr_link);
    // Refused before anything is sent, so the link stays up. This covers code 8 as well, since it
    // stores its answer.
    if (unanswered && op.result != NO_RESULT) {
        storeField(zpr_link->lastErr, ZPRC_BROADCAST_READ);
        unlockLink(zpr_link);
        return -1;
    }

    const unsigned pduSize = requestSize(op);
    uint8_t fixedRequest[fixedRequestSize];
    uint8_t *request = fixedRequest;
    if (op.carriesData) {
        request = static_cast<uint8_t *>(malloc(pduSize));
        if (!request) {
            // ZPR_Disconnect takes and releases the recursive lock a second time, so the hold
            // taken above still has to be released afterwards.
            ZPR_Disconnect(zpr_link, ZPRC_MALLOC_REQPDU_ERR);
            unlockLink(zpr_link);
            return -1;
        }
    }
    buildRequest(op, request);

    // Writing and reading draw on this one budget: time spent sending leaves less for the answer.
    struct timeval timeout = makeBudget(zpr_link, toutsec);
    FailedStep failed = NO_FAILURE;
    uint8_t *response = 0;
    unsigned responseSize = 0;
    if (framing->writeRequest(zpr_link, request, pduSize, &timeout) != 0)
        failed = WRITE_FAILED;
    // Large data needn't stay allocated while the answer is awaited. The pointer is cleared so
    // that the free after the transaction does nothing in this case.
    if (op.carriesData && (failed || op.test != ECHO_TEST)) {
        free(request);  // only the echo test needs the request after it was sent
        request = 0;
    }
    // A broadcast skips both this and the test below, so it succeeds as soon as the request is
    // written.
    if (!failed && !unanswered &&
        framing->readResponse(zpr_link, op.fCode, responseShape(op), &response, &responseSize,
                              &timeout) != 0)
        failed = READ_FAILED;
    if (!failed && !unanswered) {
        if (debugging())
            zprSay("Res PDU SIZE F%u: %d\n", op.fCode, static_cast<int>(responseSize));
        unsigned fault = testResponse(op, request, response, responseSize);
        if (fault) {
            if (zprTracing())
                zprTraceRejected(zpr_link->name, fault);
            framing->rejectAnswer(zpr_link, fault);
            failed = TEST_FAILED;
        } else {
            storeResult(op, response);
        }
        free(response);
    }
    // The condition protects fixedRequest, which is on the stack and must not be freed.
    if (op.carriesData)
        free(request);
    unlockLink(zpr_link);

    // From here on only locals and op are used, because another thread may already be running its
    // own transaction on the link.
    switch (failed) {
    case NO_FAILURE:
        if (debugging())
            printResultLine(op);
        return 0;
    case WRITE_FAILED:
        if (op.reportsFailures)
            zprSay("ZPR_Function%u: Write Socket Error!\n", op.fCode);
        break;
    case READ_FAILED:
        if (op.reportsFailures)
            zprSay("ZPR_Function%u: Read Socket Error!\n", op.fCode);
        break;
    case TEST_FAILED:
        if (op.reportsFailures && debugging())
            zprSay("ZPR_Function%u: Incorrect size %d\n", op.fCode, static_cast<int>(responseSize));
        break;
    }
    return -1;
}

Operation readOperation(uint8_t fCode, uint16_t offset, uint16_t count, ResultKind result,
                        void *out)
{
    Operation op = makeOperation(fCode, offset, count, BYTE_COUNT_TEST);
    // Bits are rounded up to whole bytes: 10 give 17 / 8 = 2. Ten registers give 20.
    op.expectedByteCount = result == BYTE_RESULT ? (count + 7u) / 8u : 2u * count;
    op.result = result;
    op.out = out;
    op.outCount = count;
    return op;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Operations

int ZPR_Function1(ModBusTCP_Link zpr_link, unsigned short bROoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned int toutsec)
{
    // A count of 0 makes the operation empty: it returns 0 and sends nothing. The bits come back
    // packed eight to a byte, as the device sent them.
    return runOperation(zpr_link, RBitCount == 0,
                        readOperation(1, bROoffset, RBitCount, BYTE_RESULT, pRByteData), toutsec);
}

int ZPR_Function2(ModBusTCP_Link zpr_link, unsigned short bRIoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned int toutsec)
{
    return runOperation(zpr_link, RBitCount == 0,
                        readOperation(2, bRIoffset, RBitCount, BYTE_RESULT, pRByteData), toutsec);
}

int ZPR_Function3(ModBusTCP_Link zpr_link, unsigned short wRIORoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned int toutsec)
{
    Operation op = readOperation(3, wRIORoffset, RWordCount, WORD_RESULT, pRWordData);
    op.reportsFailures = true;
    return runOperation(zpr_link, RWordCount == 0, op, toutsec);
}

int ZPR_Function4(ModBusTCP_Link zpr_link, unsigned short wRIRoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned int toutsec)
{
    return runOperation(zpr_link, RWordCount == 0,
                        readOperation(4, wRIRoffset, RWordCount, WORD_RESULT, pRWordData), toutsec);
}

int ZPR_Function5(ModBusTCP_Link zpr_link, unsigned short bWOoffset, int state,
                  unsigned int toutsec)
{
    // The protocol allows just these two values for a coil, so any nonzero state is turned into
    // 0xFF00.
    const uint16_t coilOn = 0xFF00, coilOff = 0x0000;
    return runOperation(zpr_link, false,
                        makeOperation(5, bWOoffset, state ? coilOn : coilOff, ECHO_TEST), toutsec);
}

int ZPR_Function6(ModBusTCP_Link zpr_link, unsigned short wWORoffset, unsigned short Wworddata,
                  unsigned int toutsec)
{
    return runOperation(zpr_link, false, makeOperation(6, wWORoffset, Wworddata, ECHO_TEST),
                        toutsec);
}

int ZPR_Function8(ModBusTCP_Link zpr_link, unsigned short subFunction, unsigned short WDworddata,
                  unsigned short *pRDworddata, unsigned int toutsec)
{
    // The sub-function must be the first field, since testResponse compares field[0] with the one
    // in the answer.
    Operation op = makeOperation(8, subFunction, WDworddata, DIAG_TEST);
    op.result = DIAG_RESULT;
    op.out = pRDworddata;
    op.outCount = 1;
    return runOperation(zpr_link, false, op, toutsec);
}

int ZPR_Function15(ModBusTCP_Link zpr_link, unsigned short bWOoffset, unsigned short WBitCount,
                   const unsigned char *pWByteData, unsigned int toutsec)
{
    Operation op = makeOperation(15, bWOoffset, WBitCount, ECHO_TEST);
    op.carriesData = true;
    // Nine coils take (9 + 7) / 8 = 2 bytes, and pWByteData must hold that many.
    op.dataBytes = (WBitCount + 7u) / 8u;
    op.byteData = pWByteData;
    return runOperation(zpr_link, WBitCount == 0, op, toutsec);
}

int ZPR_Function16(ModBusTCP_Link zpr_link, unsigned short wWORoffset, unsigned short WWordCount,
                   const unsigned short *pWWordData, unsigned int toutsec)
{
    Operation op = makeOperation(16, wWORoffset, WWordCount, ECHO_TEST);
    op.carriesData = true;
    // Three registers make 6 data bytes. They are swapped while the request is built, so the
    // caller's array isn't changed.
    op.dataBytes = 2u * WWordCount;
    op.wordData = pWWordData;
    return runOperation(zpr_link, WWordCount == 0, op, toutsec);
}

int ZPR_Function22(ModBusTCP_Link zpr_link, unsigned short wWORoffset, unsigned short andMask,
                   unsigned short orMask, unsigned int toutsec)
{
    Operation op = makeOperation(22, wWORoffset, andMask, ECHO_TEST);
    // The third field lengthens both the request and the expected echo to 7 bytes, exactly the
    // size of fixedRequest.
    op.nFields = 3;
    op.field[2] = orMask;
    return runOperation(zpr_link, false, op, toutsec);
}

int ZPR_Function23(ModBusTCP_Link zpr_link, unsigned short wRIRoffset, unsigned short RWordCount,
                   unsigned short *pRWordData, unsigned short wWORoffset,
                   unsigned short WWordCount, const unsigned short *pWWordData,
                   unsigned int toutsec)
{
    // The byte count expected in the answer depends on the registers read, not on those written.
    // The write part is added below: with 2 registers the request is 1 + 8 + 1 + 4 = 14 bytes.
    Operation op = readOperation(23, wRIRoffset, RWordCount, WORD_RESULT, pRWordData);
    op.nFields = 4;
    op.field[2] = wWORoffset;
    op.field[3] = WWordCount;
    op.carriesData = true;
    op.dataBytes = 2u * WWordCount;
    op.wordData = pWWordData;
    // Empty only when there's nothing to read and nothing to write. With just a write, the answer
    // must still come and carry a byte count of 0.
    return runOperation(zpr_link, RWordCount == 0 && WWordCount == 0, op, toutsec);
}

// ---------------------------------------------------------------------------------------
// Watchdog self-test of a bus coupler: read the watchdog time, clear it, read it back and
// restore it. A value that could not be read is neither printed nor written back.

int ZPR_Test(const char *IPAddr)
{
    const unsigned short watchdogRegister = 4384;  // 0x1120
    const unsigned connectLimit = 3, operationLimit = 2;
    unsigned short WDdataOrig = 0, WDdata = 0;

    // No result is checked here. If the link is null or didn't connect, each operation below
    // returns -1 and the messages say that the value couldn't be read.
    ModBusTCP_Link zpr_link = ZPR_Init("BH1", IPAddr, 502, 255);
    ZPR_Connect(zpr_link, connectLimit);
    bool haveOrig = ZPR_Function3(zpr_link, watchdogRegister, 1, &WDdataOrig, operationLimit) == 0;
    if (haveOrig)
        zprSay("Watchdog timeout is %dms!\n", static_cast<int>(WDdataOrig));
    else
        zprSay("Watchdog timeout could not be read!\n");
    zprSay("\nDisable Watchdog...\n");
    ZPR_Function6(zpr_link, watchdogRegister, 0, operationLimit);
    zprSay("\n");
    if (ZPR_Function4(zpr_link, watchdogRegister, 1, &WDdata, operationLimit) == 0)
        zprSay("Watchdog timeout is now %dms!\n", static_cast<int>(WDdata));
    else
        zprSay("Watchdog timeout could not be read back!\n");
    if (haveOrig) {
        zprSay("\nReset watchdog to original timeout of %dms\n", static_cast<int>(WDdataOrig));
        // Runs whenever the first read worked, even if clearing or reading back failed, so the
        // device gets its original time again.
        ZPR_Function6(zpr_link, watchdogRegister, WDdataOrig, operationLimit);
    } else {
        zprSay("\nOriginal watchdog timeout unknown: not reset\n");
    }
    ZPR_Release(zpr_link);
    // Zero means that the sequence ran to its end, not that its steps succeeded; the printed lines
    // tell that.
    return 0;
}
