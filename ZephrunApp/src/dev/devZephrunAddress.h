// What a record's link text names: a link, a function code, an address and how its registers
// make a value, or an item of the link itself. Its grammar is here alone.
#ifndef INC_devZephrunAddress_H
#define INC_devZephrunAddress_H

#include <string>

#include "devZephrunTypes.h"

namespace zephrunDev {

// Items of a link itself, for link records.
enum LinkItem {
    itemNone, itemStatus, itemConnects, itemPackets, itemRemoteErrors, itemLastError,
    itemRoundTripP50, itemRoundTripP99, itemEnable, itemCrcErrors, itemFrameErrors, itemNoAnswers
};

// "@link fcode offset[.bit] [type [count]] [readback]" or "@link ITEM".
struct Address {
    std::string link;
    LinkItem item;
    unsigned fcode;
    unsigned offset;
    int bit;  // -1: the whole register
    const RegisterType *type;
    bool typeGiven;
    unsigned count;  // registers of a STRING; 0: as many as the record holds characters, halved
    bool readback;   // an output that follows the device
};

// False with a short fault text when the link text is malformed.
bool parseAddress(const char *text, Address &address, std::string &fault);

}  // namespace zephrunDev

#endif
