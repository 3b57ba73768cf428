// The Modbus function codes that the device layer sends: what each one reads or writes, how
// much one request carries and the library call that does it. Everything that knows a code
// asks this table.
#ifndef INC_devZephrunFunctions_H
#define INC_devZephrunFunctions_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Zephrun.h"

namespace zephrunDev {

struct FunctionCode {
    unsigned code;
    bool bits;          // coils or discrete inputs; registers otherwise
    bool write;
    unsigned maxCount;  // values in one request
    unsigned readCode;  // the read that shows what this code addresses (a read: itself)
    // One transaction: values holds what to write, or as many values as to read and then what
    // was read (bits as 0 or 1). 0, or -1 with the link's error code set.
    int (*call)(ModBusTCP_Link zpr, unsigned offset, std::vector<uint16_t> &values, unsigned toutsec);
    // Mask Write Register: values holds the and-mask and the or-mask of one register, not
    // values of registers; the link sends it for bits of a register, no command takes it.
    bool masks;
};

// The entry of a code, or null for one that the device layer does not send.
const FunctionCode *findFunction(unsigned fcode);

bool isBitCode(unsigned fcode);

// Why count values from offset do not fit the code ("bad count 0", "offset 65530 and count 10
// pass 65535"), or empty when they do.
std::string rangeFault(const FunctionCode &function, long offset, long count);

}  // namespace zephrunDev

#endif
