// Commissioning from the IOC shell: ZPR_Read and ZPR_Write on a configured link, through its
// worker, or on a device named by its address, with a link of their own for the one call.
#include <arpa/inet.h>
#include <stdarg.h>

#include <memory>
#include <string>
#include <vector>

#include "devZephrunAlarm.h"
#include "devZephrunArgs.h"
#include "devZephrunFunctions.h"
#include "devZephrunDevice.h"
#include "devZephrunShell.h"
#include "epicsStdio.h"

namespace zephrunDev {

namespace {

const unsigned connectLimit = 1;      // s, for a device named by its address
const unsigned transactionLimit = 2;  // s, for a device named by its address

// Where a command goes: a configured link, or an address A.B.C.D[:port][/unit].
struct Target {
    // When set, the command goes through this link's worker, and the fields below keep their
    // defaults unused.
    Device *device = nullptr;
    std::string address;
    unsigned port = ZPR_DEFAULT_PORT, unit = 255;
};

// Tries the text as a configured link first, so a link's name wins over any reading as an address.
// Every false return has already printed its reason, so the callers just return. The address, port
// and unit are set only once all of them have passed their checks.
bool parseTarget(const char *command, const char *text, Target &target)
{
    if (!text || !*text) {
        reply("%s: no link or address given\n", command);
        return false;
    }
    target.device = Device::find(text);
    if (target.device)
        return true;
    // The unit is cut off before the port is looked for: A.B.C.D:503/7 gives unit 7, then port
    // 503. The other way round, the port's text would be 503/7.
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
    // inet_pton takes the dotted form only, so a host name is refused here as well. ip itself is
    // not used: the text is what ZPR_Init gets.
    struct in_addr ip;
    if (inet_pton(AF_INET, rest.c_str(), &ip) != 1) {
        reply("%s: '%s' is neither a configured link nor an address A.B.C.D[:port][/unit]\n",
              command, text);
        return false;
    }
    ArgCheck check;
    long portValue = ZPR_DEFAULT_PORT, unitValue = 255;
    check.address("address", rest.c_str());
    // Here and for the unit, the test is whether the separator was there, not whether text follows
    // it: a trailing ':' or '/' goes to the check instead of quietly taking the default.
    if (colon != std::string::npos)
        check.number("port", port.c_str(), 1, 65535, portValue);
    if (slash != std::string::npos)
        check.unit("unit", unit.c_str(), unitValue);
    if (!check.good()) {
        reply("%s %s: %s\n", command, text, check.fault().c_str());
        return false;
    }
    target.port = static_cast<unsigned>(portValue);
    target.unit = static_cast<unsigned>(unitValue);
    target.address = rest;
    return true;
}

void printFailure(const char *command, const char *target, unsigned errCode)
{
    reply("%s %s: failed, errCode 0x%08x: %s\n", command, target, errCode, errorText(errCode).c_str());
}

// Runs the transaction on the target; false after printing why it failed.
bool run(const char *command, const char *name, const Target &target, const FunctionCode &function,
         unsigned offset, std::vector<uint16_t> &values)
{
    if (target.device) {
        // The request has its own copy of the values and is shared with the queue. When send gives
        // late, this function returns while the worker may still hold the request, and the
        // caller's vector must not depend on that.
        std::shared_ptr<WaitedRequest> request = std::make_shared<WaitedRequest>();
        request->fcode = function.code;
        request->offset = offset;
        request->values = values;
        Device::Sent sent = target.device->send(request);
        if (sent == Device::noWorker) {
            reply("%s %s: the link has no worker\n", command, name);
            return false;
        } else if (sent == Device::late) {
            reply("%s %s: the link's worker did not get to it in time\n", command, name);
            return false;
        }
        if (!request->result.good()) {
            printFailure(command, name, request->result.errCode);
            return false;
        }
        values = request->values;
        return true;
    }
    ModBusTCP_Link zpr = ZPR_Init(name, target.address.c_str(), static_cast<unsigned short>(target.port),
                                  static_cast<unsigned char>(target.unit));
    if (!zpr)
        return false;  // ZPR_Init has said why
    // The && keeps the transaction from being tried on a link that did not connect; a failure of
    // either step is then reported from the link's last error.
    bool good = ZPR_Connect(zpr, connectLimit) == 0 && function.call(zpr, offset, values, transactionLimit) == 0;
    if (!good) {
        // Fetched before ZPR_Release, after which zpr must not be used. The release is reached on
        // success and failure alike.
        unsigned errCode = 0;
        ZPR_GetLastErr(zpr, &errCode);
        printFailure(command, name, errCode);
    }
    ZPR_Release(zpr);
    return good;
}

void zprRead(const char *name, const char *fcodeText, const char *offsetText, const char *countText)
{
    const char *command = "ZPR_Read";
    Target target;
    if (!parseTarget(command, name, target))
        return;
    ArgCheck check;
    long fcode = 0, offset = 0, count = 0;
    check.number("function code", fcodeText, 1, 4, fcode, "1 to 4");
    // The count's limit depends on the function, so the code is looked up first. When the code was
    // refused, function stays null and the count is not checked at all.
    const FunctionCode *function = check.good() ? findFunction(static_cast<unsigned>(fcode)) : nullptr;
    check.number("offset", offsetText, 0, 65535, offset);
    if (function)
        check.number("count", countText, 1, static_cast<long>(function->maxCount), count);
    // rangeFault is given *function, so it is asked only when check holds no fault. It sees offset
    // and count together, which the single checks above do not.
    std::string fault = check.fault();
    if (fault.empty())
        fault = rangeFault(*function, offset, count);
    if (!fault.empty()) {
        reply("%s %s: %s\n", command, name, fault.c_str());
        return;
    }
    std::vector<uint16_t> values(static_cast<size_t>(count));
    if (!run(command, name, target, *function, static_cast<unsigned>(offset), values))
        return;
    for (size_t n = 0; n < values.size(); n++) {
        unsigned address = static_cast<unsigned>(offset) + static_cast<unsigned>(n);
        if (function->bits)
            reply("%u (0x%04X): %u\n", address, address, values[n]);
        else
            reply("%u (0x%04X): %u (0x%04X)\n", address, address, values[n], values[n]);
    }
}

// ZPR_Write target fcode offset value...: the words after the command, as the shell split them.
void zprWrite(int argc, char **argv)
{
    // argv[0] is the command itself, so the target is argv[1], the code argv[2], the offset
    // argv[3], and the values start at argv[4]: an argc of 6 means two values. A missing word is
    // passed on as null.
    const char *command = "ZPR_Write";
    const char *name = argc > 1 ? argv[1] : nullptr;
    Target target;
    if (!parseTarget(command, name, target))
        return;
    ArgCheck check;
    long fcode = 0, offset = 0;
    const FunctionCode *function = nullptr;
    check.number("function code", argc > 2 ? argv[2] : nullptr, 0, 255, fcode, "5, 6, 15 or 16");
    if (check.good())
        function = findFunction(static_cast<unsigned>(fcode));
    // Being a known code is not enough: a read code has write unset, and a write with masks is
    // refused because the command line gives values only.
    check.require(function && function->write && !function->masks, "function code", argc > 2 ? argv[2] : nullptr,
                  "5, 6, 15 or 16")
        .number("offset", argc > 3 ? argv[3] : nullptr, 0, 65535, offset);
    if (!check.good()) {
        reply("%s %s: %s\n", command, name, check.fault().c_str());
        return;
    }
    const bool bits = function->bits;
    const size_t given = argc > 4 ? static_cast<size_t>(argc - 4) : 0;
    const size_t most = function->maxCount;
    if (given < 1 || given > most) {
        if (most == 1)
            reply("%s %s: code %ld takes one value, not %zu\n", command, name, fcode, given);
        else
            reply("%s %s: code %ld takes 1 to %zu values, not %zu\n", command, name, fcode,
                  most, given);
        return;
    }
    std::string fault = rangeFault(*function, offset, static_cast<long>(given));
    if (!fault.empty()) {
        reply("%s %s: %s\n", command, name, fault.c_str());
        return;
    }
    std::vector<uint16_t> values;
    // All values are converted before run is called, so a bad one anywhere in the list ends the
    // command with nothing sent.
    for (size_t n = 0; n < given; n++) {
        long value = 0;
        if (!check.number("value", argv[4 + n], bits ? 0 : -32768, bits ? 1 : 65535, value,
                          bits ? "0 or 1" : "-32768 to 65535").good()) {
            reply("%s %s: %s\n", command, name, check.fault().c_str());
            return;
        }
        // Negative values go out as two's complement: -1 becomes 65535, and -32768 becomes 32768.
        values.push_back(static_cast<uint16_t>(value & 0xFFFF));
    }
    if (run(command, name, target, *function, static_cast<unsigned>(offset), values))
        reply("%s %s: %zu %s written from %ld (0x%04lX)\n", command, name, given,
              bits ? (given == 1 ? "coil" : "coils") : (given == 1 ? "register" : "registers"),
              offset, offset);
}

// Strings even for the numbers, so that ArgCheck gets the text as typed and not what iocsh would
// have converted it to.
const iocshArg readArg0 = {"target", iocshArgString};
const iocshArg readArg1 = {"fcode", iocshArgString};
const iocshArg readArg2 = {"offset", iocshArgString};
const iocshArg readArg3 = {"count", iocshArgString};
const iocshArg *const readArgs[] = {&readArg0, &readArg1, &readArg2, &readArg3};

void readCall(const iocshArgBuf *args)
{
    zprRead(args[0].sval, args[1].sval, args[2].sval, args[3].sval);
}

// iocshArgArgv hands over the command line as argc and argv, which leaves the number of values
// open.
const iocshArg writeArg0 = {"target fcode offset value...", iocshArgArgv};
const iocshArg *const writeArgs[] = {&writeArg0};

void writeCall(const iocshArgBuf *args)
{
    zprWrite(args[0].aval.ac, args[0].aval.av);
}

}  // namespace

// epicsGetStdout gives the calling thread's stream, which is where iocsh puts a redirection; plain
// stdout would miss it.
void reply(const char *format, ...)
           {
           FILE *out = epicsGetStdout();
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

void registerShellCommands()
{
    // Static because iocshRegister keeps the pointer it is given. The counts must match the
    // arrays: readCall uses args[0] to args[3].
    static const iocshFuncDef readFuncDef = shellFuncDef("ZPR_Read", 4, readArgs);
    static const iocshFuncDef writeFuncDef = shellFuncDef("ZPR_Write", 1, writeArgs);
    iocshRegister(&readFuncDef, readCall);
    iocshRegister(&writeFuncDef, writeCall);
}

}  // namespace zephrunDev
