/*
 * Turns the text of a record's link into an Address, or into one line saying which word is wrong.
 * parseAddress splits the text at blanks and decides by the second word: with exactly two words
 * and a leading letter it is looked up as an item of the link, otherwise the words are a function
 * code and an offset with an optional bit. parseTail then reads whatever follows the offset.
 * Parsing stops at the first fault, and by then the Address may be partly filled, so it is of use
 * only after a true result.
 */
#include "devZephrunAddress.h"

#include <ctype.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

namespace zephrunDev {

namespace {

// The item names as a link text spells them, matched whole and with case. A LinkItem without an
// entry here cannot be reached from a link text.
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
    {"CRC_ERRORS", itemCrcErrors},
    {"FRAME_ERRORS", itemFrameErrors},
    {"NO_ANSWERS", itemNoAnswers},
};

// Decimal, or hexadecimal after 0x; the whole word must be a number no larger than max.
bool parseUnsigned(const std::string &word, unsigned long max, unsigned long &value)
{
    // A leading digit is demanded because strtoul would also take blanks and a sign, and turn "-1"
    // into a huge value.
    if (word.empty() || !isdigit(static_cast<unsigned char>(word[0])))
        return false;
    // Without 0x the base is 10, so "010" is ten and not octal eight. A bare "0x" is read as
    // decimal, stops at the x and is refused.
    bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    char *end = nullptr;
    value = strtoul(word.c_str(), &end, hex ? 16 : 10);
    // A number too long for strtoul comes back as ULONG_MAX, which is above each max passed in
    // this code. The value is written even on a refusal, so callers use it only after true.
    return *end == '\0' && value <= max;
}

// The register counts that fit a block: one read of 125 registers.
const unsigned long maxTextCount = 125;

const char *const usage = "expected 'link fcode offset[.bit] [type [count]] [readback]'";

// What follows the offset: [type [count]] [readback], each word checked in its place, so that
// a fault names the word that is wrong.
bool parseTail(const std::vector<std::string> &words, Address &address, std::string &fault)
{
    bool counted = false;
    // Words 0 to 2 are the link, function code and offset, so words[n - 1] exists even in the
    // first round. The order of the branches is the grammar: "readback" is tested first because it
    // may come without a type, which leaves the default type in place.
    for (size_t n = 3; n < words.size(); n++) {
        const std::string &word = words[n];
        const std::string before = "'" + words[n - 1] + "'";
        const RegisterType *type = findRegisterType(word.c_str());
        if (word == "readback") {
            if (address.readback) {
                fault = "a second 'readback'";
                return false;
            }
            address.readback = true;
        } else if (address.readback) {
            fault = "'" + word + "' after 'readback', which comes last";
            return false;
        } else if (!address.typeGiven) {
            if (!type) {
                fault = "unknown type '" + word + "'";
                return false;
            }
            address.type = type;
            address.typeGiven = true;
        } else if (type) {
            fault = "a second type '" + word + "' after " + before;
            return false;
        } else if (counted) {
            fault = "'" + word + "' after the count " + before;
            return false;
        } else if (address.type->kind != kindString) {
            fault = "count '" + word + "' after " + before + ": a count follows a STRING type only";
            return false;
        } else {
            unsigned long value;
            // Zero is refused because a count of 0 in the Address means that none was given.
            if (!parseUnsigned(word, maxTextCount, value) || value == 0) {
                fault = "bad count '" + word + "'";
                return false;
            }
            address.count = static_cast<unsigned>(value);
            counted = true;
        }
    }
    return true;
}

}  // namespace

bool parseAddress(const char *text, Address &address, std::string &fault)
{
    // Every field is reset first, so an Address used before carries nothing over from its last
    // text.
    address = Address{std::string(), itemNone, 0, 0, -1, &defaultRegisterType(), false, 0, false};
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) {
        fault = "no link name";
        return false;
    }
    address.link = words[0];
    // Three or more words never name an item: "dev STATUS x" goes on and fails with STATUS as a
    // bad function code.
    if (words.size() == 2 && isalpha(static_cast<unsigned char>(words[1][0]))) {
        for (const auto &entry : linkItems)
            if (words[1] == entry.name) {
                address.item = entry.item;
                return true;
            }
        fault = "unknown link item '" + words[1] + "'";
        return false;
    }
    if (words.size() == 1) {
        fault = "no function code after '" + words[0] + "': " + usage;
        return false;
    }
    unsigned long value;
    if (!parseUnsigned(words[1], 255, value)) {
        fault = "bad function code '" + words[1] + "'";
        return false;
    }
    address.fcode = static_cast<unsigned>(value);
    if (words.size() == 2) {
        fault = "no offset after function code '" + words[1] + "': " + usage;
        return false;
    }
    const std::string &offset = words[2];
    size_t dot = offset.find('.');
    // Without a dot, substr(0, npos) is the whole word. "0x10.3" gives offset 16 and bit 3, while
    // "16." leaves an empty bit, which parseUnsigned refuses.
    if (!parseUnsigned(offset.substr(0, dot), 65535, value)) {
        fault = "bad offset '" + offset + "'";
        return false;
    }
    address.offset = static_cast<unsigned>(value);
    if (dot != std::string::npos) {
        if (!parseUnsigned(offset.substr(dot + 1), 15, value)) {
            fault = "bad bit '" + offset.substr(dot + 1) + "'";
            return false;
        }
        address.bit = static_cast<int>(value);
    }
    return parseTail(words, address, fault);
}

}  // namespace zephrunDev
