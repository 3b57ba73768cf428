/*
 * What the parts of the client core share: internal, not exported.
 *
 * The operations (Zephrun.cpp) build a PDU and test its answer; a framing (ZephrunFrameTcp,
 * ZephrunFrameRtu, ZephrunFrameAscii) puts the PDU on the wire and takes the answer's PDU off
 * it; a transport (ZephrunPortTcp, ZephrunPortSerial) opens the connection or the port. Each
 * link holds one of each, chosen when it is made.
 */
#ifndef INC_ZephrunLinkOwn_H
#define INC_ZephrunLinkOwn_H

#include <stdint.h>
#include <sys/time.h>

#include "Zephrun.h"

#define ZPR_OWN __attribute__((visibility("hidden")))

// Fields that the accessors and the debug flag read without the link's lock are loaded
// and stored whole, so that a reader sees the value from before or after a change.
template <typename T> ZPR_OWN T loadField(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T> ZPR_OWN void storeField(T &field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

template <typename T> ZPR_OWN void countField(T &field)
{
    storeField(field, static_cast<T>(loadField(field) + 1));
}

ZPR_OWN inline bool debugging()
{
    return loadField(ZPR_DRV_DEBUG) != 0;
}

const int zprErrTextSize = 40;

// The text of a code for the library's own lines, never an unwritten buffer.
ZPR_OWN void errText(unsigned errCode, char (&text)[zprErrTextSize]);

// The library's lines on standard output, each written whole and flushed as it is printed: on
// a pipe (a log, a service manager) the stream is fully buffered, and a line held back would
// come out late and split wherever the buffer filled, among the lines others print meanwhile.
ZPR_OWN void zprSay(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZPR_OWN void zprSayLine(const char *text);

// Formats into a buffer sized to the message and prints it through perror.
ZPR_OWN void reportConnectFailure(int savedErrno, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Closes the link's descriptor.
ZPR_OWN void closeSocket(ModBusTCP_Link zpr_link);

// An answer's function code with bit 7 set: an exception answer, which keeps the link
// connected; it is counted and recorded.
ZPR_OWN inline bool isExceptionAnswer(uint8_t fCode)
{
    return (fCode & 0x80) != 0;
}
ZPR_OWN void recordException(ModBusTCP_Link zpr_link, const uint8_t *pdu, unsigned size);

ZPR_OWN inline uint16_t getBE16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

ZPR_OWN inline void putBE16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value & 0xFF);
}

// The answer's PDU size where the function code fixes it; byteCounted for an answer whose
// second byte counts the data bytes that follow. An exception answer is always 2 bytes.
struct ResponseShape {
    bool byteCounted;
    unsigned fixedSize;
};

// A framing puts one request PDU on the wire and takes its answer's PDU off it, under the
// link's lock, drawing on one budget. Both return 0, or -1 with the fault recorded (and the
// link closed where the framing closes it). readResponse hands over a malloc'ed PDU whose
// function code is the request's (bit 7 clear) or an exception's already recorded (-1).
struct ZPR_Framing {
    const char *name;
    int (*writeRequest)(ModBusTCP_Link zpr_link, const uint8_t *pdu, unsigned size,
                        struct timeval *budget);
    int (*readResponse)(ModBusTCP_Link zpr_link, uint8_t fCode, ResponseShape shape,
                        uint8_t **ppdu, unsigned *psize, struct timeval *budget);
    // An answer that failed the operation's test: recorded, and the link closed or the
    // line brought back in step.
    void (*rejectAnswer)(ModBusTCP_Link zpr_link, unsigned errCode);
    // A request to this unit is answered by no one (RTU and ASCII broadcast).
    bool (*unanswered)(ModBusTCP_Link zpr_link);
};

extern ZPR_OWN const ZPR_Framing zprFrameTcp;
extern ZPR_OWN const ZPR_Framing zprFrameRtu;
extern ZPR_OWN const ZPR_Framing zprFrameAscii;

// A transport opens the link's descriptor (sFd) within the budget. 0, or the error code with
// the descriptor closed and the reason printed. `socket` tells the transfers which calls fit.
struct ZPR_Transport {
    const char *name;
    bool socket;
    unsigned (*open)(ModBusTCP_Link zpr_link, struct timeval *budget);
};

extern ZPR_OWN const ZPR_Transport zprPortTcp;
extern ZPR_OWN const ZPR_Transport zprPortSerial;

// Opens the serial device with the settings, for exclusive use. The descriptor, or -1 with
// the error code in *errCode and the system's reason in errno.
ZPR_OWN int zprOpenSerialPort(const char *device, const ZPR_SerialSettings &settings,
                              unsigned *errCode);

// Microseconds of one character on the line: start bit, data, parity and stop bits.
ZPR_OWN int64_t zprCharacterUs(const ZPR_SerialSettings &settings);

// The line state of RTU and ASCII links (ZephrunLine.cpp).
ZPR_OWN void zprLineConnected(ModBusTCP_Link zpr_link);
ZPR_OWN void zprLineFree(struct ZPR_Line *line);

#endif
