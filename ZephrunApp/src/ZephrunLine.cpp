// The line discipline of RTU and ASCII links: silence before each request, answers read by
// their length, faults that keep the port open (ZephrunLine.h).
#include "ZephrunLine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SocketWithTimeoutOwn.h"
#include "ZephrunTrace.h"

namespace {

// RTU over TCP has no character time; after a bad frame the rest may still be in transit.
const long long tcpResyncUs = 20000;

long long budgetUs(const struct timeval *budget)
{
    long long us = static_cast<long long>(budget->tv_sec) * 1000000 + budget->tv_usec;
    return us > 0 ? us : 0;
}

bool onSocket(ModBusTCP_Link zpr_link)
{
    return zpr_link->transport->socket;
}

// A port that failed or hung up is closed: the link is down until ZPR_Connect opens it again.
void closePort(ModBusTCP_Link zpr_link, bool sending)
{
    unsigned code = !onSocket(zpr_link) ? ZPRC_SERIAL_IO_ERR
                    : sending           ? ZPRC_WRITE_SOCKET_ERR
                                        : ZPRC_READ_RESPDU_ERR;
    ZPR_Disconnect(zpr_link, code);
}

void recordLineFault(ModBusTCP_Link zpr_link, unsigned errCode)
{
    storeField(zpr_link->lastErr, errCode);
    if (debugging()) {
        char text[zprErrTextSize];
        errText(errCode, text);
        zprSay("%s: %s, the port stays open\n", zpr_link->name, text);
    }
}

// Waits until the line has been silent for quietUs after its last byte and notBeforeUs has
// passed, discarding what comes meanwhile, within the bound.
int awaitSilence(ModBusTCP_Link zpr_link, struct timeval bound)
{
    ZPR_Line *line = zpr_link->line;
    long long now = monotonicUs();
    const long long deadline = now + budgetUs(&bound);
    // What came after the last answer is not part of any answer.
    long discarded = static_cast<long>(line->inputEnd - line->inputStart);
    line->inputStart = line->inputEnd = 0;
    for (;;) {
        long n = discardOnLine(zpr_link->sFd, onSocket(zpr_link));
        if (n < 0) {
            closePort(zpr_link, false);
            return -1;
        }
        now = monotonicUs();
        if (n > 0) {
            discarded += n;
            line->lastByteUs = now;
        }
        long long settled = line->notBeforeUs < deadline ? line->notBeforeUs : deadline;
        long long readyAt = line->lastByteUs + line->quietUs;
        if (settled > readyAt)
            readyAt = settled;
        if (now >= readyAt)
            break;
        if (now >= deadline || readyAt > deadline) {
            if (discarded && zprTracing())
                zprTraceDiscarded(zpr_link->name, static_cast<unsigned long>(discarded));
            recordLineFault(zpr_link, ZPRC_LINE_NOT_SILENT);
            return -1;
        }
        if (waitInputUs(zpr_link->sFd, readyAt - now) < 0) {
            closePort(zpr_link, false);
            return -1;
        }
    }
    if (discarded && zprTracing())
        zprTraceDiscarded(zpr_link->name, static_cast<unsigned long>(discarded));
    line->quietUs = line->gapUs;
    line->notBeforeUs = 0;
    return 0;
}

}  // namespace

ZPR_Line *zprLineNew(const char *device, const ZPR_SerialSettings *settings)
{
    ZPR_Line *line = static_cast<ZPR_Line *>(calloc(1, sizeof(ZPR_Line)));
    if (!line)
        return 0;
    if (device) {
        size_t size = strlen(device) + 1;
        line->device = static_cast<char *>(malloc(size));
        if (!line->device) {
            free(line);
            return 0;
        }
        memcpy(line->device, device, size);
        line->settings = *settings;
        line->charUs = zprCharacterUs(*settings);
        // 3.5 characters; above 19200 baud a fixed 1750 us, as the line's timing allows.
        line->gapUs = settings->baud > 19200 ? 1750 : (line->charUs * 7 + 1) / 2;
    }
    return line;
}

void zprLineFree(ZPR_Line *line)
{
    if (!line)
        return;
    free(line->device);
    free(line);
}

void zprLineConnected(ModBusTCP_Link zpr_link)
{
    ZPR_Line *line = zpr_link->line;
    line->lastByteUs = monotonicUs();
    line->quietUs = line->gapUs;
    line->notBeforeUs = 0;
    line->inputStart = line->inputEnd = 0;
}

bool zprLineUnanswered(ModBusTCP_Link zpr_link)
{
    return zpr_link->UNIT == 0;
}

int zprLineSend(ModBusTCP_Link zpr_link, const uint8_t *bytes, unsigned size,
                struct timeval *budget)
{
    ZPR_Line *line = zpr_link->line;
    line->limitUs = budgetUs(budget);
    line->unit = zpr_link->UNIT;
    if (awaitSilence(zpr_link, *budget) != 0)
        return -1;
    if (sendOnLine(zpr_link->sFd, onSocket(zpr_link), reinterpret_cast<const char *>(bytes), size,
                   budget) != 0) {
        closePort(zpr_link, true);
        return -1;
    }
    // The last byte leaves the port's buffer this much later.
    line->lastByteUs = monotonicUs() + static_cast<long long>(size) * line->charUs;
    if (zprLineUnanswered(zpr_link))
        line->notBeforeUs = line->lastByteUs + zprTurnaroundUs;
    return 0;
}

int zprLineReceive(ModBusTCP_Link zpr_link, uint8_t *out, unsigned n, struct timeval *budget,
                   bool first)
{
    ZPR_Line *line = zpr_link->line;
    unsigned have = line->inputEnd - line->inputStart;
    if (have < n) {
        // Move what is left to the front, then read what has arrived, at least the rest.
        memmove(line->input, line->input + line->inputStart, have);
        line->inputStart = 0;
        line->inputEnd = have;
        size_t got = 0;
        int result = receiveOnLine(zpr_link->sFd, onSocket(zpr_link),
                                   reinterpret_cast<char *>(line->input) + have, n - have,
                                   sizeof line->input - have, budget, &got);
        line->inputEnd += static_cast<unsigned>(got);
        if (got)
            line->lastByteUs = monotonicUs();
        if (result < 0) {
            closePort(zpr_link, false);
            return -1;
        }
        if (result > 0) {
            // The limit ran out: whatever is still coming is late, and must not pass for the
            // answer to the next request.
            line->notBeforeUs = monotonicUs() + line->limitUs;
            const unsigned long came = line->inputEnd;
            const unsigned code = first && came == 0 ? ZPRC_NO_RESPONSE : ZPRC_SHORT_FRAME;
            if (zprTracing())
                zprTraceMissing(zpr_link->name, code, came);
            countField(code == ZPRC_NO_RESPONSE ? zpr_link->noAnswerCnt : zpr_link->frameErrCnt);
            recordLineFault(zpr_link, code);
            return -1;
        }
    }
    memcpy(out, line->input + line->inputStart, n);
    line->inputStart += n;
    return 0;
}

void zprLineRefuse(ModBusTCP_Link zpr_link, unsigned errCode)
{
    countField(zpr_link->NofPackets);
    recordLineFault(zpr_link, errCode);
}

void zprLineReject(ModBusTCP_Link zpr_link, unsigned errCode)
{
    ZPR_Line *line = zpr_link->line;
    countField(zpr_link->frameErrCnt);
    if (zprTracing())
        zprTraceRejected(zpr_link->name, errCode);
    recordLineFault(zpr_link, errCode);
    // The rest of the frame, if any, is discarded before the next request.
    if (!line->device && line->quietUs < tcpResyncUs)
        line->quietUs = tcpResyncUs;
}

int zprLineReadAnswer(ModBusTCP_Link zpr_link, const ZprLineCodec &codec, uint8_t fCode,
                      ResponseShape shape, uint8_t **ppdu, unsigned *psize,
                      struct timeval *budget)
{
    // unit, function code, at most a byte count and 255 data bytes, and the check bytes
    uint8_t frame[3 + 255 + 2];
    if (codec.readStart && codec.readStart(zpr_link, budget) != 0)
        return -1;
    if (codec.readBytes(zpr_link, frame, 2, budget, true) != 0)
        return -1;
    const bool tracing = zprTracing();
    unsigned fault = 0;
    if (frame[0] != zpr_link->line->unit)
        fault = ZPRC_WRONG_RES_UNIT;
    else if ((frame[1] & 0x7F) != fCode)
        fault = ZPRC_WRONG_RES_FCODE;
    if (fault) {
        if (tracing)
            zprTraceLine(zpr_link->name, false, frame, 2, 0);
        zprLineReject(zpr_link, fault);
        return -1;
    }
    unsigned size = 2;  // unit and function code so far
    unsigned rest;
    if (isExceptionAnswer(frame[1])) {
        rest = 1;  // the exception code
    } else if (shape.byteCounted) {
        if (codec.readBytes(zpr_link, frame + size, 1, budget, false) != 0)
            return -1;
        rest = frame[size++];
    } else {
        rest = shape.fixedSize - 1;
    }
    if (codec.readBytes(zpr_link, frame + size, rest, budget, false) != 0)
        return -1;
    size += rest;
    if (codec.readCheck(zpr_link, frame, size, budget) != 0)
        return -1;
    if (tracing)
        zprTraceLine(zpr_link->name, false, frame, size + codec.trailerSize, codec.trailerSize);

    unsigned pduSize = size - 1;
    uint8_t *pdu = static_cast<uint8_t *>(malloc(pduSize));
    if (!pdu) {
        ZPR_Disconnect(zpr_link, ZPRC_MALLOC_RESPDU_ERR);
        return -1;
    }
    memcpy(pdu, frame + 1, pduSize);
    if (isExceptionAnswer(pdu[0])) {
        recordException(zpr_link, pdu, pduSize);
        free(pdu);
        return -1;
    }
    *ppdu = pdu;
    *psize = pduSize;
    return 0;
}
