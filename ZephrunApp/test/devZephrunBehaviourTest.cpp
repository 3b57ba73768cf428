// Behaviours of the device layer that only a running IOC shows, each a table of cases, in an IOC
// of the test's own against Modbus/TCP servers on 127.0.0.1 in the same process: reads on
// demand, the PRIO of completions, text counts and lengths, outputs that follow their device,
// address limits, UDFS, SMOO, ASLO, MASK and SHFT, CHAR elements, ENABLE at iocInit, the pause
// of a reconnect, a split block's parts, a poll racing a write, round trips of exception
// answers, units and the default period of a link, and ZPR_Read's codes.
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm.h"
#include "callback.h"
#include "devZephrunTestFixture.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

using namespace zephrunTest;

namespace {

#ifdef ZEPHRUN_HAVE_LIBMODBUS

template <typename T, size_t n>
size_t countOf(const T (&)[n])
{
    return n;
}

std::string field(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

bool severityIs(const char *pv, double stat, double sevr)
{
    return fieldIs(field(pv, "STAT").c_str(), stat) && fieldIs(field(pv, "SEVR").c_str(), sevr);
}

// The characters of a CHAR or UCHAR array, as many as NORD.
std::string chars(const char *pv)
{
    std::vector<long> values;
    std::string text;
    if (getLongs(pv, values))
        for (long value : values)
            text += static_cast<char>(value);
    return text;
}

// A device that takes every connection and closes it at once: each connect succeeds, its first
// transaction fails, and the link pauses before the next. The times of the connects show the
// pauses.
class ClosingDevice {
public:
    ClosingDevice()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&address), size) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
            testAbort("no closing device on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingDevice()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<double> connects()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return times_;
    }

private:
    void serve()
    {
        Clock::time_point start = Clock::now();
        while (!stop_) {
            struct pollfd waiting = {fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) != 1)
                continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            close(client);
            std::lock_guard<std::mutex> hold(lock_);
            times_.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    typedef std::chrono::steady_clock Clock;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<double> times_;
    std::thread thread_;
};

// The devices: the main one with the records' values, and one for each behaviour that counts
// requests or slows the answers.
struct Devices {
    ModbusSimServer main, split, follow, rtt, enable, period, slow;
    ClosingDevice closing;
    explicit Devices(const SimOptions &mainOptions, const SimOptions &followOptions, const SimOptions &rttOptions)
        : main(mainOptions), split(SimOptions(local())), follow(followOptions), rtt(rttOptions),
          enable(local()), period(local()), slow(local(600))
    {
    }
    static SimOptions local(unsigned delayMs = 0)
    {
        SimOptions options;
        options.port = 0;
        options.delayMs = delayMs;
        return options;
    }
};

const char *const presets[] = {
    "hr:2=202,303",                                   // in the hourly block
    "hr:20=0x4142,0x4344,0x4500",                     // ABCDE
    "hr:24=0x6162,0x6364,0x6500,0,0",                 // abcde in 5 registers
    "hr:30=0x7879,0,0x5A5A,0x5A5A",                   // xy, then a register beyond the text
    "hr:40=0x6162,0x6364,0x6566,0x6768,0x696A,0x6B6C,0x6D6E,0x6F70,0x7100",  // a to q
    "hr:160=0x6162,0x6364,0x6500,0x5A5A",             // abcde
    "hr:170=0x7879,0x7A00,0x5A5A,0x5A5A,0x5A5A,0x5A5A,0x5A5A,0x5A5A,0x5A5A",  // xyz, then the rest
    "hr:60=4321", "co:7=1",                           // followed outputs
    "hr:70=0xA5C3",                                   // shifted
    "hr:80=0x4120,0,0x4120,0",                        // FLOAT32 10, twice
    "hr:100=0x4040,0",                                // FLOAT32 3
    "hr:110=0xA5C3",                                  // masked
    "hr:120=5,200,7,0,5,127,7,0,5,256,7,0,5,200,7",   // CHAR and UCHAR elements
    "hr:140=0x1234", "co:140=1",                      // what ZPR_Read must not write
    "hr:152=1520",
};

// ---------------------------------------------------------------- reads on demand
// A Passive input inside a configured block polled hourly reads the device's present value.
void testReadsOnDemand(ModbusSimServer &device)
{
    struct Case {
        const char *pv;
        bool process;  // by .PROC after the device changed; else by PINI at iocInit
        uint16_t address, value;
    };
    const Case cases[] = {{"piniInBlock", false, 3, 303}, {"passiveInBlock", true, 2, 222}};
    for (const Case &c : cases) {
        if (c.process) {
            device.setHolding(c.address, c.value);
            processAndWait(c.pv);
        } else {
            waitCompleted(c.pv);  // iocInit processed it; its read may still be under way
        }
        testOk(fieldIs(c.pv, c.value) && severityIs(c.pv, NO_ALARM, NO_ALARM),
               "%s in an hourly block reads on demand by %s: %g (want %u)", c.pv,
               c.process ? ".PROC" : "PINI", fieldOr(c.pv, -1), c.value);
    }
}

// ---------------------------------------------------------------- PRIO
// With the low callback queue held, writes and reads on demand of a higher PRIO complete.
void testPriorities(ModbusSimServer &device)
{
    struct Case {
        const char *pv;
        bool write;
        uint16_t address;
        double value;
    };
    const Case cases[] = {{"writeHigh", true, 150, 1501}, {"writeMedium", true, 151, 1511},
                          {"readHigh", false, 152, 1520}};
    QueueHold low(priorityLow);
    for (const Case &c : cases) {
        bool done = low.holding() && (c.write ? putDouble(c.pv, c.value) && waitCompleted(c.pv)
                                              : processAndWait(c.pv));
        testOk(done && fieldIs(c.pv, c.value) && device.holding(c.address) == c.value,
               "%s (PRIO %s) completes while the low callback queue is held", c.pv,
               strstr(c.pv, "Medium") ? "MEDIUM" : "HIGH");
    }
    testOk(low.release(), "the low callback queue runs again");
}

// ---------------------------------------------------------------- text
void testTexts(ModbusSimServer &device)
{
    // Read: NELM characters (the last of an odd count in the high byte of a last register),
    // NORD with the NUL when the text is shorter than the array.
    struct ReadCase {
        const char *pv;
        const char *text;
        double nord;
    };
    const ReadCase reads[] = {{"text5", "ABCDE", 5}, {"text9", "abcde", 6}, {"textOut5", "xy", 3}};
    for (const ReadCase &c : reads) {
        if (strncmp(c.pv, "textOut", 7) != 0)
            processAndWait(c.pv);
        std::string have = chars(c.pv);
        size_t length = strlen(c.text);
        testOk(have.substr(0, length) == c.text && (have.size() == length || have[length] == 0) &&
                   fieldIs(field(c.pv, "NORD").c_str(), c.nord),
               "%s reads '%s', NORD %g (have '%s', NORD %g)", c.pv, c.text, c.nord, have.c_str(),
               fieldOr(field(c.pv, "NORD").c_str(), -1));
    }
    // Written: the default count of an odd NELM rounds up, the text padded with NULs.
    putChars("textOut5", "ABCDE", 5);
    waitCompleted("textOut5");
    const uint16_t want[] = {0x4142, 0x4344, 0x4500, 0x5A5A};
    bool same = true;
    for (size_t n = 0; n < countOf(want); n++)
        same = same && device.holding(static_cast<uint16_t>(30 + n)) == want[n];
    testOk(same && severityIs("textOut5", NO_ALARM, NO_ALARM),
           "textOut5 ABCDE (NELM 5): the device holds 4142 4344 4500 and 5A5A beyond");
}

#ifdef ZEPHRUN_INT64_RECORDS
void testLongTexts(ModbusSimServer &device)
{
    // SIZV 17 takes nine registers: a text of 17 characters does not fit VAL with its NUL.
    processAndWait("longText17");
    testOk(severityIs("longText17", HW_LIMIT_ALARM, INVALID_ALARM),
           "longText17 (SIZV 17) of 'a...q': refused with HW_LIMIT_ALARM (STAT %g)",
           fieldOr("longText17.STAT", -1));
    struct Case {
        const char *pv;
        const char *text;
    };
    // LEN counts the NUL, of a read and of an output's value at iocInit.
    const Case cases[] = {{"longText5", "abcde"}, {"longTextOut", "xyz"}};
    for (const Case &c : cases) {
        if (strcmp(c.pv, "longTextOut") != 0)
            processAndWait(c.pv);
        std::string have;
        getString(c.pv, have);
        testOk(have == c.text && fieldIs(field(c.pv, "LEN").c_str(), strlen(c.text) + 1.0),
               "%s reads '%s', LEN %u (have '%s', LEN %g)", c.pv, c.text, static_cast<unsigned>(strlen(c.text) + 1),
               have.c_str(), fieldOr(field(c.pv, "LEN").c_str(), -1));
    }
    // The write covers all nine registers, padded with NULs to the last.
    putString("longTextOut", "abcdef");
    waitCompleted("longTextOut");
    const uint16_t want[] = {0x6162, 0x6364, 0x6566, 0, 0, 0, 0, 0, 0};
    bool same = true;
    for (size_t n = 0; n < countOf(want); n++)
        same = same && device.holding(static_cast<uint16_t>(170 + n)) == want[n];
    testOk(same, "longTextOut abcdef (SIZV 17): the device holds 6162 6364 6566 and 0 up to 178");
}

// Processed before the first poll of its block, the record's UDF alarm has its UDFS.
void testUdfSeverity()
{
    struct Case {
        const char *pv;
        double severity;
    };
    const Case cases[] = {{"udfMinor", MINOR_ALARM}, {"udfMajor", MAJOR_ALARM}};
    for (const Case &c : cases) {
        processAndWait(c.pv);
        testOk(severityIs(c.pv, UDF_ALARM, c.severity),
               "%s before its block's first poll: UDF, severity %g (have %g)", c.pv, c.severity,
               fieldOr(field(c.pv, "SEVR").c_str(), -1));
    }
}
#endif

// ---------------------------------------------------------------- outputs that follow the device
// Polls that find what an output read at iocInit do not process it; a change they find does,
// and a shifted mbboDirect takes the bits from SHFT on, at iocInit and when following.
void testFollowing(ModbusSimServer &device)
{
    waitFor([] { return fieldOr("followProbeCount", 0) >= 5; });
    struct Case {
        const char *pv, *counter;
        double value;
    };
    const Case cases[] = {{"followLong", "followLongCount", 4321}, {"followCoil", "followCoilCount", 1}};
    for (const Case &c : cases)
        testOk(fieldIs(c.pv, c.value) && fieldIs(c.counter, 0),
               "%s starts at %g and does not process at the polls that find it (processed %g times)", c.pv,
               c.value, fieldOr(c.counter, -1));
    struct ShiftCase {
        uint16_t device;  // 0: the value at iocInit
        double value;
    };
    const ShiftCase shifts[] = {{0, 7}, {0x0280, 10}, {0x7E3F, 8}};
    for (const ShiftCase &c : shifts) {
        if (c.device)
            device.setHolding(70, c.device);
        waitFor([&c] { return fieldIs("shifted", c.value); });
        testOk(fieldIs("shifted", c.value), "shifted (NOBT 4, SHFT 6) %s 0x%04X: %g (want %g)",
               c.device ? "follows" : "starts from", c.device ? c.device : 0xA5C3, fieldOr("shifted", -1), c.value);
    }
}

// ---------------------------------------------------------------- address limits
void testAddressLimits()
{
    struct Case {
        const char *pv;
        bool accepted;
    };
    const Case cases[] = {{"lastRegister", true}, {"lastTwoRegisters", true}, {"lastCoil", true},
                          {"lastFourRegisters", true}, {"pastLastRegister", false}};
    for (const Case &c : cases) {
        std::string line = std::string("devZephrun: ") + c.pv + ".INP: the address range passes 65535";
        testOk(fieldIs(field(c.pv, "PACT").c_str(), c.accepted ? 0 : 1) && errlogCount(line) == (c.accepted ? 0 : 1),
               "%s %s", c.pv, c.accepted ? "is accepted" : "passes 65535: refused with its line");
    }
}

// ---------------------------------------------------------------- conversions
void testConversions(ModbusSimServer &device)
{
    // SMOO: the old value 10 weighs SMOO against the new one, 20.
    struct SmoothCase {
        const char *pv;
        uint16_t address;
        double want;
    };
    const SmoothCase smooths[] = {{"smooth9", 80, 11}, {"smooth25", 82, 17.5}};
    for (const SmoothCase &c : smooths) {
        processAndWait(c.pv);
        bool first = fieldIs(c.pv, 10);
        device.setHolding(c.address, 0x41A0);
        processAndWait(c.pv);
        testOk(first && fabs(fieldOr(c.pv, -1) - c.want) < 1e-6, "%s from 10 to 20: %g (want %g)", c.pv,
               fieldOr(c.pv, -1), c.want);
    }
    // ASLO and AOFF on writes of floating and wide types, and on a read.
    struct SlopeCase {
        const char *pv;
        double value;
        uint16_t address;
        std::vector<uint16_t> words;
    };
    const SlopeCase slopes[] = {
        {"slopeFloat", 8.5, 90, {0x4040, 0}},                           // (8.5 - 1) / 2.5 = 3
        {"slopeInt64", -24, 92, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFF6}},      // -10
        {"slopeUint32", 23, 96, {0, 8}},                                // (23 - 3) / 2.5 = 8
    };
    for (const SlopeCase &c : slopes) {
        putDouble(c.pv, c.value);
        waitCompleted(c.pv);
        std::vector<uint16_t> have;
        for (size_t n = 0; n < c.words.size(); n++)
            have.push_back(device.holding(static_cast<uint16_t>(c.address + n)));
        testOk(have == c.words && severityIs(c.pv, NO_ALARM, NO_ALARM),
               "%s %g (ASLO 2.5): the device holds %04X %04X ...", c.pv, c.value, c.words[0], c.words[1]);
    }
    processAndWait("slopeFloatIn");
    testOk(fieldIs("slopeFloatIn", 8.5), "slopeFloatIn of 3 (ASLO 2.5, AOFF 1): %g (want 8.5)",
           fieldOr("slopeFloatIn", -1));
    // MASK of a bi on 0xA5C3.
    struct MaskCase {
        const char *pv;
        double rval, val;
    };
    const MaskCase masks[] = {{"maskClear", 0, 0}, {"maskSet", 0x180, 1}};
    for (const MaskCase &c : masks) {
        processAndWait(c.pv);
        testOk(fieldIs(field(c.pv, "RVAL").c_str(), c.rval) && fieldIs(c.pv, c.val), "%s of 0xA5C3: RVAL %g, VAL %g",
               c.pv, fieldOr(field(c.pv, "RVAL").c_str(), -1), fieldOr(c.pv, -1));
    }
    // Elements beyond CHAR or UCHAR refuse the array.
    struct ElementCase {
        const char *pv;
        bool fits;
        std::vector<long> values;
    };
    const ElementCase elements[] = {{"charOver", false, {}}, {"charTop", true, {5, 127, 7}},
                                    {"ucharOver", false, {}}, {"ucharHigh", true, {5, 200, 7}}};
    for (const ElementCase &c : elements) {
        processAndWait(c.pv);
        std::vector<long> have;
        getLongs(c.pv, have);
        bool expected = c.fits ? have == c.values && severityIs(c.pv, NO_ALARM, NO_ALARM)
                               : severityIs(c.pv, HW_LIMIT_ALARM, INVALID_ALARM);
        testOk(expected, "%s: %s", c.pv, c.fits ? "read whole" : "refused with HW_LIMIT_ALARM");
    }
}

size_t linesStarting(const std::string &start)
{
    size_t n = 0;
    for (const std::string &line : errlogLines())
        n += line.compare(0, start.size(), start) == 0;
    return n;
}

// ---------------------------------------------------------------- a split block
// The device refuses an address in the gap: the block is read as its parts; then one part's
// own address: that part pauses, the other keeps the period, which the configured block of
// code 4 on the same link shows; and no line says the block fails.
void testSplitBlock(ModbusSimServer &device)
{
    std::string reply;
    device.command("fail hr:105,1 2", reply);
    const std::string splitLine = "devZephrun split: poll code 3 offset 100 count 11 refused for an illegal address";
    testOk(waitFor([&] { return linesStarting(splitLine) == 1; }), "the block over the gap is read as its parts");
    device.command("fail hr:110,1 2", reply);
    waitFor([] { return severityIs("splitHigh", READ_ALARM, INVALID_ALARM); });
    unsigned parts0 = device.requests(3), reference0 = device.requests(4);
    waitFor([&] { return device.requests(4) - reference0 >= 50; }, 60);
    unsigned parts = device.requests(3) - parts0, reference = device.requests(4) - reference0;
    testOk(parts >= reference * 4 / 5,
           "the good part keeps the period: %u reads of the parts for %u of the block beside", parts, reference);
    device.setHolding(100, 1001);
    waitFor([] { return fieldIs("splitLow", 1001); });
    testOk(fieldIs("splitLow", 1001) && severityIs("splitLow", NO_ALARM, NO_ALARM) &&
               severityIs("splitHigh", READ_ALARM, INVALID_ALARM),
           "splitLow follows the device, splitHigh has its own alarm");
    const std::string partLine =
        "devZephrun split: poll code 3 offset 110 count 1 failing, errCode 0x00000902: EXCPT PDU: Wrong Addr";
    size_t blockLines = linesStarting("devZephrun split: poll code 3 offset 100 count 11 failing");
    testOk(errlogCount(partLine) == 1 && blockLines == 0, "one line for the failing part, none for the block (%u)",
           static_cast<unsigned>(blockLines));
    device.command("fail off", reply);
}

// ---------------------------------------------------------------- a poll racing a write
// The device answers after a second. With the follower's callbacks (low, the records' PRIO at
// iocInit) held while the writes complete (high), a poll that began before a write, or one
// whose values were handed on before it, never takes the record back to what it found:
//   - during: the device changes, a poll of it begins, and the write comes while it is out;
//   - after: the device changes, a poll hands the change on, and the write comes before the
//     record takes it, completing before the next poll begins.
void testPollRacingWrite(ModbusSimServer &device)
{
    struct Case {
        const char *pv;
        bool during;
        uint16_t address, changed, written;
    };
    const Case cases[] = {{"followDuring", true, 20, 2222, 2020}, {"followAfter", false, 30, 3333, 3030}};
    for (const Case &c : cases) {
        putString(field(c.pv, "PRIO").c_str(), "HIGH");
        QueueHold low(priorityLow);
        device.setHolding(c.address, c.changed);
        unsigned polls = device.requests(3);
        waitFor([&] { return device.requests(3) >= polls + (c.during ? 1 : 2); });
        putDouble(c.pv, c.written);
        bool completed = waitCompleted(c.pv);
        polls = device.requests(3);
        waitFor([&] { return device.requests(3) >= polls + 2; });
        bool held = low.holding();
        low.release();
        testOk(held && completed && fieldIs(c.pv, c.written) && device.holding(c.address) == c.written,
               "%s: a write %s a poll that found %u: %g (want %u; the device holds %u)", c.pv,
               c.during ? "during" : "after", c.changed, fieldOr(c.pv, -1), c.written, device.holding(c.address));
    }
}

// ---------------------------------------------------------------- round trips of exceptions
void testExceptionRoundTrips()
{
    const char *const pvs[] = {"rttMedian", "rttTop"};
    for (const char *pv : pvs) {
        waitFor([pv] { return processAndWait(pv) && severityIs(pv, NO_ALARM, NO_ALARM); });
        testOk(fieldOr(pv, 0) >= 149, "%s of a device that answers exceptions after 150 ms: %g ms", pv,
               fieldOr(pv, -1));
    }
    // Each shows its own figure: processed one just after the other, the median is no more than
    // the 99th percentile.
    bool ordered = processAndWait("rttMedian") && processAndWait("rttTop") &&
                   fieldOr("rttMedian", 1e9) <= fieldOr("rttTop", -1);
    testOk(ordered, "rttMedian %g ms is no more than rttTop %g ms", fieldOr("rttMedian", -1), fieldOr("rttTop", -1));
}

// ---------------------------------------------------------------- ENABLE at iocInit
void testEnableAtInit(ModbusSimServer &device)
{
    waitFor([&] { return device.requests(4) >= 20; });
    struct Case {
        const char *status, *input;
        unsigned fcode;
        bool enabled;
    };
    const Case cases[] = {{"offStatus", "offInput", 3, false}, {"onStatus", "onInput", 4, true}};
    for (const Case &c : cases) {
        // The disabled link's input never processes: no poll ever scans it.
        bool expected = c.enabled ? fieldIs(c.status, 1) && severityIs(c.input, NO_ALARM, NO_ALARM) &&
                                        device.requests(c.fcode) >= 20
                                  : fieldIs(c.status, 0) && fieldIs(field(c.input, "SEVR").c_str(), INVALID_ALARM) &&
                                        device.requests(c.fcode) == 0;
        testOk(expected, "ENABLE with DOL %d: STATUS %g, %u polls", c.enabled, fieldOr(c.status, -1),
               device.requests(c.fcode));
    }
}

// ---------------------------------------------------------------- the time limit across ENABLE
// A device that answers in 0.6 s behind a link whose limit is 0.3 s (the library's own would be
// a whole second): no read succeeds, before ENABLE 0 and 1 as after, when the link's transport
// has been made again. The first read that times out drops the connection; ENABLE 0 comes once
// the link has connected again (its second connect), so that it closes a connected transport,
// which is then made anew. Two reads in a row after each put: the second is served in a round
// of the worker that has seen it.
void testLimitAcrossEnable(ModbusSimServer &device)
{
    for (int cycle = 0; cycle < 2; cycle++) {
        if (cycle) {
            waitFor([] { return fieldOr("slowConnects", 0) >= 2; });
            putDouble("slowEnable", 0);
            processAndWait("slowRead");
            processAndWait("slowRead");
            putDouble("slowEnable", 1);
        }
        unsigned before = device.requests(3);
        bool anyGood = false;
        for (int n = 0; n < 3; n++)
            anyGood = !processAndWait("slowRead") || severityIs("slowRead", NO_ALARM, NO_ALARM) || anyGood;
        bool reached = waitFor([&] { return device.requests(3) > before; });
        testOk(reached && !anyGood, "a 0.6 s answer exceeds the 0.3 s limit %s ENABLE 0 and 1 (%u requests, %g connects)",
               cycle ? "after" : "before", device.requests(3) - before, fieldOr("slowConnects", -1));
    }
}

// ---------------------------------------------------------------- the default period
// Planned I/O Intr blocks of a link configured without a period (or 0) beside a configured
// block of 100 ms on the same link: as many polls.
void testDefaultPeriod(ModbusSimServer &device)
{
    struct Case {
        const char *link;
        unsigned planned, configured;
    };
    const Case cases[] = {{"dflt (no period)", 3, 4}, {"zero (period 0)", 2, 1}};
    unsigned before[5];
    for (unsigned code = 1; code <= 4; code++)
        before[code] = device.requests(static_cast<uint8_t>(code));
    waitFor([&] { return device.requests(4) - before[4] >= 50 && device.requests(1) - before[1] >= 50; }, 60);
    for (const Case &c : cases) {
        double planned = device.requests(static_cast<uint8_t>(c.planned)) - before[c.planned];
        double configured = device.requests(static_cast<uint8_t>(c.configured)) - before[c.configured];
        testOk(configured > 0 && planned / configured > 0.8 && planned / configured < 1.25,
               "%s: %g planned polls for %g of the configured block of 100 ms", c.link, planned, configured);
    }
}

// ---------------------------------------------------------------- the shell
void testUnits(const std::string &output)
{
    struct Case {
        int unit;
        bool accepted;
    };
    const Case cases[] = {{247, true}, {248, false}, {250, false}, {254, false}, {255, true}};
    for (const Case &c : cases) {
        char pv[16], line[64];
        snprintf(pv, sizeof pv, "unit%d", c.unit);
        snprintf(line, sizeof line, "ZPR_LinkConfigure u%d: bad unit '%d' (0 to 247 or 255)\n", c.unit, c.unit);
        bool refused = output.find(line) != std::string::npos;
        testOk(refused != c.accepted && fieldIs(field(pv, "PACT").c_str(), c.accepted ? 0 : 1),
               "ZPR_LinkConfigure unit %d: %s", c.unit, c.accepted ? "a link" : "refused, no link");
    }
}

void testReadCodes(ModbusSimServer &device)
{
    const int codes[] = {5, 6, 15, 16};
    for (int code : codes) {
        unsigned sent = device.requests(static_cast<uint8_t>(code));
        char command[64], line[64];
        snprintf(command, sizeof command, "ZPR_Read dev %d 140 1", code);
        snprintf(line, sizeof line, "ZPR_Read dev: bad function code '%d' (1 to 4)\n", code);
        std::string output = shellOutput(command);
        testOk(output == line && device.requests(static_cast<uint8_t>(code)) == sent && device.holding(140) == 0x1234 &&
                   device.coil(140),
               "ZPR_Read with write code %d: refused, nothing sent ('%s')", code, output.c_str());
    }
}

// ---------------------------------------------------------------- the reconnect pause
// The pauses between the connects double from 0.5 s and stop at 8 s: the sixth is no longer
// than the fifth (the seventh connect some 23.5 s after the first).
void testReconnectPause(ClosingDevice &device)
{
    std::vector<double> times;
    waitFor([&] { return (times = device.connects()).size() >= 7; }, 90);
    if (times.size() < 7) {
        testFail("the link connected %u times, want 7", static_cast<unsigned>(times.size()));
        return;
    }
    // A busy machine stretches a pause by what the worker waits for the processor, seconds at
    // worst: the sixth pause of a cap of 16 s would be twice the fifth.
    double fourth = times[4] - times[3], fifth = times[5] - times[4], sixth = times[6] - times[5];
    testOk(fifth >= 7.5 && sixth < 1.5 * fifth,
           "pauses between connects %.2f, %.2f, %.2f s: they stop doubling at 8 s", fourth, fifth, sixth);
}

void run(Devices &devices)
{
    char command[160];
    iocLoad(devZephrunTestIoc_registerRecordDeviceDriver);
    struct Link {
        const char *name;
        int port;
        const char *rest;
    };
    const Link links[] = {
        {"dev", devices.main.port(), "1 2"},
        {"late", devices.main.port(), "1 2"},  // not the first link: its first polls come late
        {"split", devices.split.port(), "1 2"},
        {"follow", devices.follow.port(), "1 3"},
        {"rtt", devices.rtt.port(), "1 2"},
        {"off", devices.enable.port(), "1 2"},
        {"on", devices.enable.port(), "1 2"},
        {"dflt", devices.period.port(), "1 2"},
        {"zero", devices.period.port(), "1 2 0"},
        {"retry", devices.closing.port(), "1 1"},
        {"slow", devices.slow.port(), "1 0.3"},
    };
    for (const Link &link : links) {
        snprintf(command, sizeof command, "ZPR_LinkConfigure %s 127.0.0.1 %d %s", link.name, link.port, link.rest);
        iocshCmd(command);
    }
    std::string units;
    for (int unit : {247, 248, 250, 254, 255}) {
        snprintf(command, sizeof command, "ZPR_LinkConfigure u%d 127.0.0.1 %d %d 1", unit, devices.main.port(), unit);
        units += shellOutput(command);
    }
    const char *const polls[] = {
        "ZPR_PollConfigure dev 3 0 10 3600000", "ZPR_PollConfigure late 3 4500 2 3600000",
        "ZPR_PollConfigure split 4 0 1 100",    "ZPR_PollConfigure rtt 4 0 2 100",
        "ZPR_PollConfigure dflt 4 0 1 100",     "ZPR_PollConfigure zero 1 0 1 100",
        "ZPR_PollConfigure retry 3 0 1 100",
    };
    for (const char *poll : polls)
        iocshCmd(poll);
    iocLoadRecords("devZephrunBehaviourTest.db", NULL);
#ifdef ZEPHRUN_INT64_RECORDS
    iocLoadRecords("devZephrunBehaviourFrom3161.db", NULL);
#endif
    iocStart();

    testReadsOnDemand(devices.main);
    testPriorities(devices.main);
    testTexts(devices.main);
#ifdef ZEPHRUN_INT64_RECORDS
    testLongTexts(devices.main);
    testUdfSeverity();
#endif
    testFollowing(devices.main);
    testAddressLimits();
    testConversions(devices.main);
    testEnableAtInit(devices.enable);
    testUnits(units);
    testReadCodes(devices.main);
    testExceptionRoundTrips();
    testPollRacingWrite(devices.follow);
    testSplitBlock(devices.split);
    testDefaultPeriod(devices.period);
    testReconnectPause(devices.closing);
    testLimitAcrossEnable(devices.slow);

    iocStop();
}

#endif

}  // namespace

MAIN(devZephrunBehaviourTest)
{
    testPlan(0);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    SimOptions mainOptions = Devices::local(), followOptions = Devices::local(), rttOptions = Devices::local();
    mainOptions.presets.assign(presets, presets + countOf(presets));
    followOptions.presets.push_back("hr:20=1");
    followOptions.presets.push_back("hr:30=1");
    followOptions.delayMs = 1000;
    rttOptions.delayMs = 150;
    Devices devices(mainOptions, followOptions, rttOptions);
    std::string reply;
    devices.rtt.command("fail ir:0,2 4", reply);
    ModbusSimServer *servers[] = {&devices.main, &devices.split, &devices.follow, &devices.rtt, &devices.enable,
                                  &devices.period, &devices.slow};
    for (ModbusSimServer *server : servers) {
        if (!server->listening())
            testAbort("no Modbus/TCP server on 127.0.0.1: %s", server->error().c_str());
        server->start();
    }
    run(devices);
    for (ModbusSimServer *server : servers)
        server->stop();
#else
    testSkip(1, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
