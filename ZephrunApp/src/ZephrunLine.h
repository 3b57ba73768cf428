/*
 * The line discipline of RTU and ASCII links: internal, not exported.
 *
 * A serial line carries no transaction identifier, so an answer is known only by its place:
 * every request waits until the line has been silent (3.5 characters, 1.75 ms above 19200
 * baud) and discards whatever came before; an answer's length follows from its function code
 * and byte count, so that a frame ends when its bytes are in, not on a timer. A bad or missing
 * answer is the transaction's error and leaves the port open: the next request first waits
 * for silence again, after a missing answer for as long as the limit it had (so that the late
 * answer is discarded rather than taken for the next one), after a broadcast for the
 * turnaround delay. Only a port that fails or hangs up is closed.
 */
#ifndef INC_ZephrunLine_H
#define INC_ZephrunLine_H

#include <stdint.h>
#include <sys/time.h>

#include "ZephrunLinkOwn.h"

struct ZPR_Line {
    char *device;                 // the serial device; null for RTU over TCP
    ZPR_SerialSettings settings;  // unused for RTU over TCP
    long long charUs;             // one character on the wire; 0 on TCP
    long long gapUs;              // silence before every request
    long long lastByteUs;         // when the line last carried a byte, sent or received
    long long quietUs;            // silence after lastByteUs that the next request waits for
    long long notBeforeUs;        // nor does it go before this (settle, turnaround)
    long long limitUs;            // the budget of the transaction in flight
    unsigned char unit;           // the unit of the request in flight
    // Bytes read with the answer but not yet taken: an answer comes in one or two reads, and
    // anything past its end is dropped with the line's next silence.
    unsigned char input[520];
    unsigned inputStart, inputEnd;
};

// After a broadcast: time for every unit to act on it before the next request.
const long long zprTurnaroundUs = 100000;

// A new line state for a serial device with its settings, or for RTU over TCP (device null).
ZPR_OWN ZPR_Line *zprLineNew(const char *device, const ZPR_SerialSettings *settings);

// The answer's bytes after the unit and function code, as a framing reads them: RTU takes
// them as they come, ASCII two hex digits each.
struct ZprLineCodec {
    unsigned trailerSize;  // check bytes after the PDU: CRC 2, LRC 1
    // Before the first byte (ASCII's ':'); 0, or -1 with the fault recorded.
    int (*readStart)(ModBusTCP_Link zpr_link, struct timeval *budget);
    // n bytes of the frame; first for the bytes that open it. 0, or -1 with the fault recorded.
    int (*readBytes)(ModBusTCP_Link zpr_link, uint8_t *out, unsigned n, struct timeval *budget,
                     bool first);
    // Reads the check bytes to frame + size and what ends the frame (ASCII's CR LF), and
    // tests them against the frame's size bytes. 0, or -1 with the fault recorded.
    int (*readCheck)(ModBusTCP_Link zpr_link, uint8_t *frame, unsigned size,
                     struct timeval *budget);
};

// Waits for the line's silence within its own bound (a copy of the budget), then sends the
// frame. 0, or -1 with the fault recorded (the port closed when it failed).
ZPR_OWN int zprLineSend(ModBusTCP_Link zpr_link, const uint8_t *bytes, unsigned size,
                        struct timeval *budget);

// Exactly n bytes within the budget. 0; -1 with the fault recorded: no answer, a frame cut
// short (first tells which when nothing came), or the port closed.
ZPR_OWN int zprLineReceive(ModBusTCP_Link zpr_link, uint8_t *out, unsigned n,
                           struct timeval *budget, bool first);

// The answer to the request in flight, up to its check bytes, through the codec.
ZPR_OWN int zprLineReadAnswer(ModBusTCP_Link zpr_link, const ZprLineCodec &codec, uint8_t fCode,
                              ResponseShape shape, uint8_t **ppdu, unsigned *psize,
                              struct timeval *budget);

// A request that cannot be framed: recorded and counted as a packet, nothing sent.
ZPR_OWN void zprLineRefuse(ModBusTCP_Link zpr_link, unsigned errCode);

// An answer rejected: recorded, counted, traced; the line resynchronises before the next
// request.
ZPR_OWN void zprLineReject(ModBusTCP_Link zpr_link, unsigned errCode);

// Unit 0 on a line is a broadcast.
ZPR_OWN bool zprLineUnanswered(ModBusTCP_Link zpr_link);

#endif
