#include "devZephrunTypes.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <vector>

namespace zephrunDev {

namespace {

const RegisterType registerTypes[] = {
    {"INT16", 1, false, true, false},        {"UINT16", 1, false, false, false},
    {"INT32", 2, false, true, false},        {"INT32_SWAP", 2, false, true, true},
    {"UINT32", 2, false, false, false},      {"UINT32_SWAP", 2, false, false, true},
    {"FLOAT32", 2, true, true, false},       {"FLOAT32_SWAP", 2, true, true, true},
    {"FLOAT64", 4, true, true, false},       {"FLOAT64_SWAP", 4, true, true, true},
};

const struct {
    const char *name;
    LinkItem item;
} linkItems[] = {
    {"STATUS", itemStatus},
    {"CONNECTS", itemConnects},
    {"PACKETS", itemPackets},
    {"REMOTE_ERRORS", itemRemoteErrors},
    {"LAST_ERROR", itemLastError},
    {"RTT_P50", itemRoundTripP50},
    {"RTT_P99", itemRoundTripP99},
    {"ENABLE", itemEnable},
};

// The registers as one number, the most significant first.
uint64_t gather(const RegisterType &type, const uint16_t *words)
{
    uint64_t raw = 0;
    for (unsigned n = 0; n < type.width; n++)
        raw = (raw << 16) | words[type.swap ? type.width - 1 - n : n];
    return raw;
}

void scatter(const RegisterType &type, uint64_t raw, uint16_t *words)
{
    for (unsigned n = 0; n < type.width; n++) {
        unsigned slot = type.swap ? n : type.width - 1 - n;
        words[slot] = static_cast<uint16_t>(raw & 0xFFFF);
        raw >>= 16;
    }
}

// Decimal, or hexadecimal after 0x; the whole word must be a number no larger than max.
bool parseUnsigned(const std::string &word, unsigned long max, unsigned long &value)
{
    if (word.empty() || !isdigit(static_cast<unsigned char>(word[0])))
        return false;
    bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    char *end = nullptr;
    value = strtoul(word.c_str(), &end, hex ? 16 : 10);
    return *end == '\0' && value <= max;
}

}  // namespace

const RegisterType *findRegisterType(const char *name)
{
    for (const RegisterType &type : registerTypes)
        if (name && strcmp(type.name, name) == 0)
            return &type;
    return nullptr;
}

const RegisterType &defaultRegisterType()
{
    return registerTypes[0];
}

int64_t Number::asInteger() const
{
    if (!isFloat)
        return i;
    if (isnan(d))
        return 0;
    if (d >= 9.2e18)
        return INT64_MAX;
    if (d <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(llround(d));
}

Number decode(const RegisterType &type, const uint16_t *words)
{
    uint64_t raw = gather(type, words);
    Number number = {type.isFloat, 0, 0.0};
    if (type.isFloat && type.width == 2) {
        uint32_t bits = static_cast<uint32_t>(raw);
        float f;
        memcpy(&f, &bits, sizeof f);
        number.d = f;
    } else if (type.isFloat) {
        memcpy(&number.d, &raw, sizeof number.d);
    } else if (type.isSigned && type.width == 1) {
        number.i = static_cast<int16_t>(raw);
    } else if (type.isSigned) {
        number.i = static_cast<int32_t>(static_cast<uint32_t>(raw));
    } else {
        number.i = static_cast<int64_t>(raw);
    }
    return number;
}

void encodeInteger(const RegisterType &type, int64_t value, uint16_t *words)
{
    if (type.isFloat)
        return encodeDouble(type, static_cast<double>(value), words);
    // Two's complement keeps the low bits of negative values for any width.
    scatter(type, static_cast<uint64_t>(value), words);
}

void encodeDouble(const RegisterType &type, double value, uint16_t *words)
{
    if (!type.isFloat) {
        Number number = {true, 0, value};
        return encodeInteger(type, number.asInteger(), words);
    }
    uint64_t raw;
    if (type.width == 2) {
        float f = static_cast<float>(value);
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        raw = bits;
    } else {
        memcpy(&raw, &value, sizeof raw);
    }
    scatter(type, raw, words);
}

bool parseAddress(const char *text, Address &address, std::string &fault)
{
    address = Address{std::string(), itemNone, 0, 0, -1, &defaultRegisterType(), false, false};
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) {
        fault = "no link name";
        return false;
    }
    address.link = words[0];
    if (words.size() == 2 && isalpha(static_cast<unsigned char>(words[1][0]))) {
        for (const auto &entry : linkItems)
            if (words[1] == entry.name) {
                address.item = entry.item;
                return true;
            }
        fault = "unknown link item '" + words[1] + "'";
        return false;
    }
    if (words.size() >= 4 && words.back() == "readback") {
        address.readback = true;
        words.pop_back();
    }
    if (words.size() < 3 || words.size() > 4) {
        fault = "expected 'link fcode offset[.bit] [type] [readback]'";
        return false;
    }
    unsigned long value;
    if (!parseUnsigned(words[1], 255, value)) {
        fault = "bad function code '" + words[1] + "'";
        return false;
    }
    address.fcode = static_cast<unsigned>(value);
    std::string offset = words[2];
    size_t dot = offset.find('.');
    if (dot != std::string::npos) {
        if (!parseUnsigned(offset.substr(dot + 1), 15, value)) {
            fault = "bad bit '" + offset.substr(dot + 1) + "'";
            return false;
        }
        address.bit = static_cast<int>(value);
        offset.resize(dot);
    }
    if (!parseUnsigned(offset, 65535, value)) {
        fault = "bad offset '" + offset + "'";
        return false;
    }
    address.offset = static_cast<unsigned>(value);
    if (words.size() == 4) {
        address.type = findRegisterType(words[3].c_str());
        address.typeGiven = true;
        if (!address.type) {
            fault = "unknown type '" + words[3] + "'";
            return false;
        }
    }
    return true;
}

}  // namespace zephrunDev
