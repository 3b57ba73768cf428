// How an RTU request frame ends: its length from the function code (and the byte count of the
// writes of several values), as a device on a line of several units takes each frame off the
// line whatever unit it is for; and the frame's CRC.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rtu {

const size_t maxFrame = 256;  // address, PDU of at most 253 bytes, CRC

// The whole frame's length once enough of it has come to tell (address and PDU and CRC);
// needMore while too few bytes have come, untold for a function code whose length the line's
// silence alone tells, tooLong for one that would exceed an RTU frame.
const long needMore = 0, untold = -1, tooLong = -2;
long requestLength(const uint8_t *frame, size_t have);

// Whether the frame's last two bytes are the CRC-16 of the others, low byte first.
bool crcGood(const uint8_t *frame, size_t length);

}  // namespace rtu
