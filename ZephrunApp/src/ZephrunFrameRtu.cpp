// Modbus RTU framing: unit, PDU and CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF, low
// byte first), on a serial line or a TCP connection to a terminal server.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ZephrunLine.h"
#include "ZephrunTrace.h"

namespace {

// Wraps a request PDU in unit and CRC, sends it as raw bytes, and checks the CRC of the answer.
// Reading is driven by zprLineReadAnswer through the rtu table. RTU has no start character, so the
// table has no start step, and readBytes passes the first flag on to zprLineReceive.
const unsigned maxRequestPDU = 253;  // 256-byte frame
const unsigned crcSize = 2;

// Each byte enters the low half of the CRC and is shifted out lowest bit first; a 1 shifted out
// applies the polynomial.
uint16_t crc16(const uint8_t *bytes, unsigned size)
{
    uint16_t crc = 0xFFFF;
    for (unsigned i = 0; i < size; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

int writeRequest(ModBusTCP_Link zpr_link, const uint8_t *pdu, unsigned size,
                 struct timeval *budget)
{
    // Keeps the memcpy below within frame, which holds exactly 1 + 253 + 2 bytes.
    if (size > maxRequestPDU) {
        zprLineRefuse(zpr_link, ZPRC_SEND_SIZE_TOO_BIG);
        return -1;
    }
    uint8_t frame[1 + maxRequestPDU + crcSize];
    frame[0] = zpr_link->UNIT;
    memcpy(frame + 1, pdu, size);
    uint16_t crc = crc16(frame, 1 + size);
    // Low byte first: a CRC of 0x1234 is sent as 34 12.
    frame[1 + size] = static_cast<uint8_t>(crc & 0xFF);
    frame[2 + size] = static_cast<uint8_t>(crc >> 8);
    countField(zpr_link->NofPackets);
    if (zprTracing())
        zprTraceLine(zpr_link->name, true, frame, size + 1 + crcSize, crcSize);
    return zprLineSend(zpr_link, frame, size + 1 + crcSize, budget);
}

int readBytes(ModBusTCP_Link zpr_link, uint8_t *out, unsigned n, struct timeval *budget,
              bool first)
{
    return zprLineReceive(zpr_link, out, n, budget, first);
}

int readCheck(ModBusTCP_Link zpr_link, uint8_t *frame, unsigned size, struct timeval *budget)
{
    // Both CRC bytes are stored behind the data, so frame needs two spare bytes after size.
    if (zprLineReceive(zpr_link, frame + size, crcSize, budget, false) != 0)
        return -1;
    uint16_t crc = crc16(frame, size);
    if (debugging())
        zprSay("Resp RTU: UNIT %d, CRC %02X %02X (computed %02X %02X)\n", frame[0], frame[size],
               frame[size + 1], crc & 0xFF, crc >> 8);
    // Compares in wire order, low byte first, matching writeRequest; a mismatch in either byte
    // rejects the answer.
    if (frame[size] == (crc & 0xFF) && frame[size + 1] == (crc >> 8))
        return 0;
    if (zprTracing())
        zprTraceLine(zpr_link->name, false, frame, size + crcSize, crcSize);
    zprLineReject(zpr_link, ZPRC_CRC_ERR);
    return -1;
}

const ZprLineCodec rtu = {crcSize, 0, readBytes, readCheck};

int readResponse(ModBusTCP_Link zpr_link, uint8_t fCode, ResponseShape shape, uint8_t **ppdu,
                 unsigned *psize, struct timeval *budget)
{
    return zprLineReadAnswer(zpr_link, rtu, fCode, shape, ppdu, psize, budget);
}

}  // namespace

const ZPR_Framing zprFrameRtu = {"RTU", writeRequest, readResponse, zprLineReject,
                                 zprLineUnanswered};
