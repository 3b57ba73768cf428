// Commissioning from the IOC shell: ZPR_Read and ZPR_Write on a configured link, through its
// worker, or on a device named by its address, with a link of their own for the one call.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "devZephrunLink.h"
#include "devZephrunShell.h"

namespace zephrunDev {

namespace {

const unsigned connectLimit = 1;      // s, for a device named by its address
const unsigned transactionLimit = 2;  // s
// A configured link's worker may be in a transaction of its own, or connecting, first.
const double workerWaitMargin = 5.0;  // s

// Where a command goes: a configured link, or an address A.B.C.D[:port][/unit].
struct Target {
    Link *link = nullptr;
    std::string address;
    unsigned port = 502, unit = 255;
};

bool parseNumber(const std::string &text, long low, long high, long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parseTarget(const char *command, const char *text, Target &target)
{
    if (!text || !*text) {
        printf("%s: no link or address given\n", command);
        return false;
    }
    target.link = Link::find(text);
    if (target.link)
        return true;
    std::string rest = text, unit, port;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        unit = rest.substr(slash + 1);
        rest.erase(slash);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        port = rest.substr(colon + 1);
        rest.erase(colon);
    }
    struct in_addr ip;
    long value;
    if (inet_pton(AF_INET, rest.c_str(), &ip) != 1) {
        printf("%s: '%s' is neither a configured link nor an address A.B.C.D[:port][/unit]\n",
               command, text);
        return false;
    }
    if (colon != std::string::npos && !parseNumber(port, 1, 65535, value)) {
        printf("%s %s: bad port '%s'\n", command, text, port.c_str());
        return false;
    }
    if (colon != std::string::npos)
        target.port = static_cast<unsigned>(value);
    if (slash != std::string::npos &&
        (!parseNumber(unit, 0, 255, value) || (value > 247 && value != 255))) {
        printf("%s %s: bad unit '%s'\n", command, text, unit.c_str());
        return false;
    }
    if (slash != std::string::npos)
        target.unit = static_cast<unsigned>(value);
    target.address = rest;
    return true;
}

void printFailure(const char *command, const char *target, unsigned errCode)
{
    char text[64] = "";
    ZPR_ErrCodeToString(errCode, text, sizeof text);
    printf("%s %s: failed, errCode 0x%08x: %s\n", command, target, errCode, text);
}

// Runs the transaction on the target; false after printing why it failed.
bool run(const char *command, const char *name, const Target &target, unsigned fcode,
         unsigned offset, std::vector<uint16_t> &values)
{
    if (target.link) {
        ShellTransaction *transaction = newShellTransaction(fcode, offset, values);
        if (!target.link->runForShell(transaction, transactionLimit + workerWaitMargin)) {
            printf("%s %s: the link's worker did not get to it in time\n", command, name);
            return false;  // the worker frees it when it does
        }
        bool good = transaction->status == 0;
        if (good)
            values = transaction->values;
        else
            printFailure(command, name, transaction->errCode);
        freeShellTransaction(transaction);
        return good;
    }
    ModBusTCP_Link zpr = ZPR_Init(name, target.address.c_str(), static_cast<unsigned short>(target.port),
                                  static_cast<unsigned char>(target.unit));
    if (!zpr)
        return false;  // ZPR_Init has said why
    bool good = ZPR_Connect(zpr, connectLimit) == 0 &&
                runFunction(zpr, fcode, offset, values, transactionLimit) == 0;
    if (!good) {
        unsigned errCode = 0;
        ZPR_GetLastErr(zpr, &errCode);
        printFailure(command, name, errCode);
    }
    ZPR_Release(zpr);
    return good;
}

void zprRead(const char *name, int fcode, int offset, int count)
{
    const char *command = "ZPR_Read";
    Target target;
    if (!parseTarget(command, name, target))
        return;
    if (fcode < 1 || fcode > 4) {
        printf("%s %s: bad function code %d (1 to 4)\n", command, name, fcode);
        return;
    }
    if (offset < 0 || offset > 65535) {
        printf("%s %s: bad offset %d\n", command, name, offset);
        return;
    }
    if (count < 1 || static_cast<unsigned>(count) > maxReadCount(static_cast<unsigned>(fcode)) ||
        offset + count > 65536) {
        printf("%s %s: bad count %d\n", command, name, count);
        return;
    }
    std::vector<uint16_t> values(static_cast<size_t>(count));
    if (!run(command, name, target, static_cast<unsigned>(fcode), static_cast<unsigned>(offset), values))
        return;
    for (size_t n = 0; n < values.size(); n++) {
        unsigned address = static_cast<unsigned>(offset) + static_cast<unsigned>(n);
        if (fcode <= 2)
            printf("%u (0x%04X): %u\n", address, address, values[n]);
        else
            printf("%u (0x%04X): %u (0x%04X)\n", address, address, values[n], values[n]);
    }
}

// ZPR_Write target fcode offset value...: the words after the command, as the shell split them.
void zprWrite(int argc, char **argv)
{
    const char *command = "ZPR_Write";
    const char *name = argc > 1 ? argv[1] : nullptr;
    Target target;
    if (!parseTarget(command, name, target))
        return;
    long fcode = 0, offset = 0;
    if (argc < 3 || !parseNumber(argv[2], 0, 255, fcode) ||
        (fcode != 5 && fcode != 6 && fcode != 15 && fcode != 16)) {
        printf("%s %s: bad function code '%s' (5, 6, 15 or 16)\n", command, name, argc > 2 ? argv[2] : "");
        return;
    }
    if (argc < 4 || !parseNumber(argv[3], 0, 65535, offset)) {
        printf("%s %s: bad offset '%s'\n", command, name, argc > 3 ? argv[3] : "");
        return;
    }
    const bool bits = fcode == 5 || fcode == 15;
    const size_t given = argc > 4 ? static_cast<size_t>(argc - 4) : 0;
    const size_t most = fcode == 15 ? 1968 : fcode == 16 ? 123 : 1;
    if (given < 1 || given > most || static_cast<size_t>(offset) + given > 65536) {
        printf("%s %s: code %ld takes %s, not %zu\n", command, name, fcode,
               most == 1 ? "one value" : fcode == 15 ? "1 to 1968 values" : "1 to 123 values", given);
        return;
    }
    std::vector<uint16_t> values;
    for (size_t n = 0; n < given; n++) {
        long value;
        if (!parseNumber(argv[4 + n], bits ? 0 : -32768, bits ? 1 : 65535, value)) {
            printf("%s %s: bad value '%s' (%s)\n", command, name, argv[4 + n],
                   bits ? "0 or 1" : "-32768 to 65535");
            return;
        }
        values.push_back(static_cast<uint16_t>(value & 0xFFFF));
    }
    if (run(command, name, target, static_cast<unsigned>(fcode), static_cast<unsigned>(offset), values))
        printf("%s %s: %zu %s written from %ld (0x%04lX)\n", command, name, given,
               bits ? (given == 1 ? "coil" : "coils") : (given == 1 ? "register" : "registers"),
               offset, offset);
}

const iocshArg readArg0 = {"target", iocshArgString};
const iocshArg readArg1 = {"fcode", iocshArgInt};
const iocshArg readArg2 = {"offset", iocshArgInt};
const iocshArg readArg3 = {"count", iocshArgInt};
const iocshArg *const readArgs[] = {&readArg0, &readArg1, &readArg2, &readArg3};

void readCall(const iocshArgBuf *args)
{
    zprRead(args[0].sval, args[1].ival, args[2].ival, args[3].ival);
}

const iocshArg writeArg0 = {"target fcode offset value...", iocshArgArgv};
const iocshArg *const writeArgs[] = {&writeArg0};

void writeCall(const iocshArgBuf *args)
{
    zprWrite(args[0].aval.ac, args[0].aval.av);
}

}  // namespace

void registerShellCommands()
{
    static const iocshFuncDef readFuncDef = shellFuncDef("ZPR_Read", 4, readArgs);
    static const iocshFuncDef writeFuncDef = shellFuncDef("ZPR_Write", 1, writeArgs);
    iocshRegister(&readFuncDef, readCall);
    iocshRegister(&writeFuncDef, writeCall);
}

}  // namespace zephrunDev
