// The register types: the device layer's value model: each knows its width,
// byte order and range, decodes registers into a value and encodes a value into registers, or
// refuses one that it cannot hold. Shared by every record type of the device layer.
#ifndef INC_devZephrunTypes_H
#define INC_devZephrunTypes_H

#include <stddef.h>
#include <stdint.h>
#include <string>

namespace zephrunDev {

enum ValueKind { kindSigned, kindUnsigned, kindFloat, kindBcd, kindString };

// How one value lies in consecutive registers. The most significant register comes first and
// the high byte of each register first (ABCD), unless swap (registers in reverse order: CDAB)
// or byteSwap (the bytes of every register: BADC; both: DCBA). A STRING holds two characters
// per register, the first in the high byte (in the low byte with byteSwap).
struct RegisterType {
    const char *name;
    ValueKind kind;
    unsigned width;  // registers of one value; 1 for STRING, whose count the address gives
    bool swap;
    bool byteSwap;
    // Integer and BCD types: the values they hold.
    int64_t min;
    uint64_t max;

    bool isInteger() const { return kind == kindSigned || kind == kindUnsigned || kind == kindBcd; }
    // Whether every value fits a 32-bit signed field (RVAL, longin's VAL).
    bool fitsInt32() const { return isInteger() && min >= INT32_MIN && max <= INT32_MAX; }
};

size_t registerTypeCount();
const RegisterType &registerTypeAt(size_t n);
const RegisterType *findRegisterType(const char *name);
const RegisterType &defaultRegisterType();  // INT16

// A value in the form a register type or a record field holds it.
struct Number {
    enum Form { signedInteger, unsignedInteger, real } form;
    int64_t i;
    uint64_t u;
    double d;

    static Number fromSigned(int64_t value) { return Number{signedInteger, value, 0, 0.0}; }
    static Number fromUnsigned(uint64_t value) { return Number{unsignedInteger, 0, value, 0.0}; }
    static Number fromDouble(double value) { return Number{real, 0, 0, value}; }
    bool isFloat() const { return form == real; }
    double asDouble() const;
    // The value as an integer from lo to hi; false, and out untouched, when it is not one
    // (floats are rounded to the nearest; NaN never fits).
    bool toSigned(int64_t lo, int64_t hi, int64_t &out) const;
    bool toUnsigned(uint64_t hi, uint64_t &out) const;
    // The value as an IEEE single, rounded to the nearest; false when it rounds beyond the
    // largest finite one (infinities and NaN pass as they are).
    bool toFloat32(float &out) const;
};

// The registers of one value as one number, most significant byte first, never sign-extended.
uint64_t rawBits(const RegisterType &type, const uint16_t *words);
// One value; false for registers that hold none (a BCD nibble above 9).
bool decode(const RegisterType &type, const uint16_t *words, Number &value);
// One value into type.width registers; false, and the registers untouched, when the type
// cannot hold it.
bool encode(const RegisterType &type, const Number &value, uint16_t *words);

// Bit patterns: the registers' bits as they are (the number of a BCD type); false for BCD
// with a nibble above 9, and on encoding for bits beyond the type's width.
bool decodeBits(const RegisterType &type, const uint16_t *words, uint64_t &bits);
bool encodeBits(const RegisterType &type, uint64_t bits, uint16_t *words);
// A bit of a register: bit n of the value as the type reads it (of 0xA5C3 for UINT16_BS
// registers holding 0xC3A5; of a BCD type's number), for reads and writes alike. decodeBit is
// false for registers that hold no value of the type; replaceBits sets the bits of mask to
// those of bits and keeps the others, false (the registers untouched) when the result is no
// value of the type.
bool decodeBit(const RegisterType &type, const uint16_t *words, unsigned bit, unsigned &value);
bool replaceBits(const RegisterType &type, uint64_t mask, uint64_t bits, uint16_t *words);

// The registers' bits that hold the bits of mask of an integer type's value (a field of it),
// in the type's register and byte order; false for BCD, whose bits are decimal digits.
bool registerMasks(const RegisterType &type, uint64_t mask, uint16_t *words);
// How many bits a value of the type has: 16 per register.
unsigned valueBits(const RegisterType &type);

// Text in count registers of a STRING type: up to the first NUL.
std::string decodeText(const RegisterType &type, const uint16_t *words, unsigned count);
// The text padded with NULs to count registers; false when it needs more.
bool encodeText(const RegisterType &type, const char *text, unsigned count, uint16_t *words);

}  // namespace zephrunDev

#endif
