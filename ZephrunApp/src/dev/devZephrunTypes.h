// What a record's link text names: a link, a function code, an address and how its registers
// make a value. Shared by every record type of the device layer.
#ifndef INC_devZephrunTypes_H
#define INC_devZephrunTypes_H

#include <stdint.h>
#include <string>

namespace zephrunDev {

// How one value lies in consecutive registers. Wider types put the most significant register
// first unless swap is set.
struct RegisterType {
    const char *name;
    unsigned width;  // registers
    bool isFloat;
    bool isSigned;
    bool swap;
};

const RegisterType *findRegisterType(const char *name);
const RegisterType &defaultRegisterType();  // INT16

// A decoded value: integers keep all their bits, floats their precision.
struct Number {
    bool isFloat;
    int64_t i;
    double d;
    double asDouble() const { return isFloat ? d : static_cast<double>(i); }
    int64_t asInteger() const;  // floats rounded and clamped
};

Number decode(const RegisterType &type, const uint16_t *words);
void encodeInteger(const RegisterType &type, int64_t value, uint16_t *words);
void encodeDouble(const RegisterType &type, double value, uint16_t *words);

// Items of a link itself, for link records.
enum LinkItem {
    itemNone, itemStatus, itemConnects, itemPackets, itemRemoteErrors, itemLastError,
    itemRoundTripP50, itemRoundTripP99, itemEnable
};

// "@link fcode offset[.bit] [type] [readback]" or "@link ITEM".
struct Address {
    std::string link;
    LinkItem item;
    unsigned fcode;
    unsigned offset;
    int bit;  // -1: the whole register
    const RegisterType *type;
    bool typeGiven;
    bool readback;  // an output that follows the device
};

// False with a short fault text when the link text is malformed.
bool parseAddress(const char *text, Address &address, std::string &fault);

}  // namespace zephrunDev

#endif
