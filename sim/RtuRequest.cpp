#include "RtuRequest.h"

namespace rtu {

long requestLength(const uint8_t *frame, size_t have)
{
    const size_t address = 1, crc = 2;
    if (have < address + 1)
        return needMore;
    // The fixed bytes after the function code, and where a byte count of values follows.
    size_t fixed;
    size_t countAt = 0;  // 0: none
    switch (frame[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        fixed = 4;  // address and count, or address and value
        break;
    case 7: case 11: case 12: case 17:
        fixed = 0;
        break;
    case 15: case 16:
        fixed = 5;  // address, count, byte count
        countAt = address + 1 + 4;
        break;
    case 22:
        fixed = 6;  // address, and-mask, or-mask
        break;
    case 23:
        fixed = 9;  // read address and count, write address and count, byte count
        countAt = address + 1 + 8;
        break;
    default:
        return untold;
    }
    size_t length = address + 1 + fixed + crc;
    if (countAt) {
        if (have <= countAt)
            return needMore;
        length += frame[countAt];
    }
    return length > maxFrame ? tooLong : static_cast<long>(length);
}

bool crcGood(const uint8_t *frame, size_t length)
{
    if (length < 4)
        return false;
    unsigned crc = 0xFFFF;
    for (size_t n = 0; n + 2 < length; n++) {
        crc ^= frame[n];
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

}  // namespace rtu
