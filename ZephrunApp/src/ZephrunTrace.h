/*
 * The frame trace: while it is on, every request and response on every link, or on the one
 * link named, is printed as one line, "<link> >> <length>: <MBAP header> | <PDU>" (<< for a
 * response; on RTU and ASCII links "<unit> | <PDU> | <CRC or LRC>", ASCII decoded from its hex), and a response that a
 * test rejects gets a line naming the test. The shell command ZPR_Trace
 * switches it; it is independent of ZPR_DRV_DEBUG.
 *
 * Internal to the library: hidden from its exports whatever the build's visibility.
 */
#ifndef INC_ZephrunTrace_H
#define INC_ZephrunTrace_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZPR_LIBRARY_LOCAL __attribute__((visibility("hidden")))
#else
#define ZPR_LIBRARY_LOCAL
#endif

/* level 0 off; any other on, for the link of that name alone, or every link when null or
 * empty. False, with nothing changed, when there is no memory for the name. */
ZPR_LIBRARY_LOCAL bool zprSetTrace(int level, const char *link);
/* One relaxed load: what a transaction pays while the trace is off. The frame functions
 * leave out the links that are not traced. */
ZPR_LIBRARY_LOCAL bool zprTracing();
/* A whole frame, or a response header alone (pdu null) that its tests rejected. */
ZPR_LIBRARY_LOCAL void zprTraceFrame(const char *link, bool request, const uint8_t *header,
                                     const uint8_t *pdu, unsigned pduSize);
/* A frame of an RTU or ASCII link: unit, PDU, then checkSize check bytes. */
ZPR_LIBRARY_LOCAL void zprTraceLine(const char *link, bool request, const uint8_t *frame,
                                    unsigned size, unsigned checkSize);
/* Bytes dropped from a line while it resynchronised. */
ZPR_LIBRARY_LOCAL void zprTraceDiscarded(const char *link, unsigned long count);
/* An answer that did not come whole within the limit: got bytes of it came. */
ZPR_LIBRARY_LOCAL void zprTraceMissing(const char *link, unsigned errCode, unsigned long got);
/* The line of a response rejected with errCode. */
ZPR_LIBRARY_LOCAL void zprTraceRejected(const char *link, unsigned errCode);

#endif
