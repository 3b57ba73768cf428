// Modbus ASCII framing: ':', the unit, PDU and LRC as two upper-case hex digits each, CR LF.
// The LRC is the two's complement of the sum of the unit and PDU bytes.
#include <stdint.h>
#include <stdio.h>

#include "ZephrunLine.h"
#include "ZephrunTrace.h"

namespace {

// Turns a request PDU into one ASCII frame and an answer's characters back into binary.
// writeRequest builds unit, PDU and LRC in binary first, then spells them as hex and sends the
// whole frame in one call. Answers are read by zprLineReadAnswer, which reaches readStart,
// readBytes and readCheck through the ascii table. The LRC is computed over the binary bytes on
// both paths, not over the characters.
const unsigned maxRequestPDU = 253;
const char hexDigits[] = "0123456789ABCDEF";

// The sum wraps at 256, so the frame's bytes and their LRC add up to 0 modulo 256: 01 and 03 sum
// to 04 and give FC.
uint8_t lrc(const uint8_t *bytes, unsigned size)
{
    uint8_t sum = 0;
    for (unsigned i = 0; i < size; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}

int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int writeRequest(ModBusTCP_Link zpr_link, const uint8_t *pdu, unsigned size,
                 struct timeval *budget)
{
    // Must come before the copy, since binary has room for 253 PDU bytes besides the unit and the
    // LRC.
    if (size > maxRequestPDU) {
        zprLineRefuse(zpr_link, ZPRC_SEND_SIZE_TOO_BIG);
        return -1;
    }
    uint8_t binary[1 + maxRequestPDU + 1];
    binary[0] = zpr_link->UNIT;
    for (unsigned i = 0; i < size; i++)
        binary[1 + i] = pdu[i];
    binary[1 + size] = lrc(binary, 1 + size);
    const unsigned binarySize = size + 2;
    uint8_t text[1 + 2 * sizeof binary + 2];
    unsigned n = 0;
    text[n++] = ':';
    for (unsigned i = 0; i < binarySize; i++) {
        text[n++] = static_cast<uint8_t>(hexDigits[binary[i] >> 4]);
        text[n++] = static_cast<uint8_t>(hexDigits[binary[i] & 0xF]);
    }
    text[n++] = '\r';
    text[n++] = '\n';
    // Counted before sending, so a request whose send fails is counted too.
    countField(zpr_link->NofPackets);
    if (zprTracing())
        zprTraceLine(zpr_link->name, true, binary, binarySize, 1);
    return zprLineSend(zpr_link, text, n, budget);
}

int readStart(ModBusTCP_Link zpr_link, struct timeval *budget)
{
    uint8_t colon;
    if (zprLineReceive(zpr_link, &colon, 1, budget, true) != 0)
        return -1;
    // Any other first character rejects the answer at once; no search for a later ':' is made
    // here.
    if (colon == ':')
        return 0;
    zprLineReject(zpr_link, ZPRC_ASCII_FRAME_ERR);
    return -1;
}

int readBytes(ModBusTCP_Link zpr_link, uint8_t *out, unsigned n, struct timeval *budget, bool)
{
    // Room for 255 bytes at two digits each, so callers must keep n at 255 or less.
    uint8_t text[2 * 255];
    if (n == 0)
        return 0;
    if (zprLineReceive(zpr_link, text, 2 * n, budget, false) != 0)
        return -1;
    for (unsigned i = 0; i < n; i++) {
        int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            zprLineReject(zpr_link, ZPRC_ASCII_FRAME_ERR);
            return -1;
        }
        // The characters '3' and 'A' give 3 << 4 | 10, which is 0x3A.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 0;
}

int readCheck(ModBusTCP_Link zpr_link, uint8_t *frame, unsigned size, struct timeval *budget)
{
    // The LRC lands just behind the data, so frame needs one spare byte after size.
    if (readBytes(zpr_link, frame + size, 1, budget, false) != 0)
        return -1;
    uint8_t end[2];
    if (zprLineReceive(zpr_link, end, 2, budget, false) != 0)
        return -1;
    unsigned fault = 0;
    if (debugging())
        zprSay("Resp ASCII: UNIT %d, LRC %02X (computed %02X)\n", frame[0], frame[size],
               lrc(frame, size));
    // The LRC is judged first: an answer with both a wrong LRC and a wrong line end is reported as
    // ZPRC_LRC_ERR.
    if (frame[size] != lrc(frame, size))
        fault = ZPRC_LRC_ERR;
    else if (end[0] != '\r' || end[1] != '\n')
        fault = ZPRC_ASCII_FRAME_ERR;
    if (!fault)
        return 0;
    if (zprTracing())
        zprTraceLine(zpr_link->name, false, frame, size + 1, 1);
    zprLineReject(zpr_link, fault);
    return -1;
}

const ZprLineCodec ascii = {1, readStart, readBytes, readCheck};

int readResponse(ModBusTCP_Link zpr_link, uint8_t fCode, ResponseShape shape, uint8_t **ppdu,
                 unsigned *psize, struct timeval *budget)
{
    return zprLineReadAnswer(zpr_link, ascii, fCode, shape, ppdu, psize, budget);
}

}  // namespace

const ZPR_Framing zprFrameAscii = {"ASCII", writeRequest, readResponse, zprLineReject,
                                   zprLineUnanswered};
