/*
 * Gives every function code the same call signature, with values as 16-bit words whether they
 * stand for bits or registers, and keeps the codes' limits in one table. A caller looks a code up
 * with findFunction, can check a request with rangeFault, and runs it through the entry's call.
 * The wrappers convert between words and the library's arguments; they check no range and cut
 * offset and count to 16 bits, so a request must fit before it gets there.
 */
#include "devZephrunFunctions.h"

#include <stdio.h>

namespace zephrunDev {

namespace {

typedef int (*BitRead)(ModBusTCP_Link, unsigned short, unsigned short, unsigned char *, unsigned);
typedef int (*WordRead)(ModBusTCP_Link, unsigned short, unsigned short, unsigned short *, unsigned);

// Coils and inputs travel packed eight to a byte, the first in bit 0.
int readBits(BitRead read, ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values,
             unsigned toutsec)
{
    // Rounded up to whole bytes: 10 values need (10 + 7) / 8 = 2.
    std::vector<unsigned char> bytes((values.size() + 7) / 8);
    int status = read(zpr, static_cast<unsigned short>(offset), static_cast<unsigned short>(values.size()),
                      bytes.data(), toutsec);
    // Unpacked only on success, so a failed read leaves values as it was. Value 9 comes from byte
    // 1, bit 1.
    if (status == 0)
        for (size_t n = 0; n < values.size(); n++)
            values[n] = (bytes[n / 8] >> (n % 8)) & 1;
    return status;
}

int readWords(WordRead read, ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values,
              unsigned toutsec)
{
    // The size of values is the count asked for, and the library writes straight into its buffer.
    return read(zpr, static_cast<unsigned short>(offset), static_cast<unsigned short>(values.size()),
                values.data(), toutsec);
}

int call1(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return readBits(ZPR_Function1, zpr, offset, values, toutsec);
}

int call2(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return readBits(ZPR_Function2, zpr, offset, values, toutsec);
}

int call3(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return readWords(ZPR_Function3, zpr, offset, values, toutsec);
}

int call4(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return readWords(ZPR_Function4, zpr, offset, values, toutsec);
}

int call5(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    // at(0) throws std::out_of_range on an empty vector instead of reading past its end.
    return ZPR_Function5(zpr, static_cast<unsigned short>(offset), values.at(0), toutsec);
}

int call6(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return ZPR_Function6(zpr, static_cast<unsigned short>(offset), values.at(0), toutsec);
}

// Mask Write Register: values holds the and-mask and the or-mask.
int call22(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return ZPR_Function22(zpr, static_cast<unsigned short>(offset), values.at(0), values.at(1), toutsec);
}

int call15(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    // The bytes start at zero, so only the set bits are written and the spare ones in the last
    // byte stay 0. Any nonzero value counts as on: {1, 0, 2} packs to 0x05.
    std::vector<unsigned char> bytes((values.size() + 7) / 8);
    for (size_t n = 0; n < values.size(); n++)
        if (values[n])
            bytes[n / 8] |= static_cast<unsigned char>(1U << (n % 8));
    return ZPR_Function15(zpr, static_cast<unsigned short>(offset), static_cast<unsigned short>(values.size()),
                          bytes.data(), toutsec);
}

int call16(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec)
{
    return ZPR_Function16(zpr, static_cast<unsigned short>(offset), static_cast<unsigned short>(values.size()),
                          values.data(), toutsec);
}

// Reads stop at what libmodbus serves (2000 bits, 125 registers), writes at what one request
// PDU holds (1968 coils, 123 registers).
const FunctionCode functions[] = {
    {1, true, false, 2000, 1, call1, false},
    {2, true, false, 2000, 2, call2, false},
    {3, false, false, 125, 3, call3, false},
    {4, false, false, 125, 4, call4, false},
    {5, true, true, 1, 1, call5, false},
    {6, false, true, 1, 3, call6, false},
    {15, true, true, 1968, 1, call15, false},
    {16, false, true, 123, 3, call16, false},
    {22, false, true, 1, 3, call22, true},
};

}  // namespace

const FunctionCode *findFunction(unsigned fcode)
{
    // The pointer handed back leads into the constant table, so it stays valid and nobody frees
    // it.
    for (const FunctionCode &function : functions)
        if (function.code == fcode)
            return &function;
    return nullptr;
}

bool isBitCode(unsigned fcode)
{
    const FunctionCode *function = findFunction(fcode);
    // An unknown code gives false, just as a register code does; findFunction tells the two apart.
    return function && function->bits;
}

std::string rangeFault(const FunctionCode &function, long offset, long count)
{
    char text[64] = "";
    // The order matters: the sum is formed only once both numbers are within bounds, so it cannot
    // overflow. Offset 65530 with count 6 gives 65536 and fits, its last address being 65535.
    if (offset < 0 || offset > 65535)
        snprintf(text, sizeof text, "bad offset %ld", offset);
    else if (count < 1 || count > static_cast<long>(function.maxCount))
        snprintf(text, sizeof text, "bad count %ld", count);
    else if (offset + count > 65536)
        snprintf(text, sizeof text, "offset %ld and count %ld pass 65535", offset, count);
    return text;
}

}  // namespace zephrunDev
