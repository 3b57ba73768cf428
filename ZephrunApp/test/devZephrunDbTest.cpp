// The device layer in an IOC of the test's own (base's in-process database), against a
// Modbus/TCP server on 127.0.0.1 in the same process: records of each family read what the
// device holds, outputs start from it and write to it, an exception answer and records that
// cannot work show as they should; planned blocks that a device refuses whole, for their count
// or for a hole they bridge, read in the runs it answers; writes that fail complete with their
// alarm, the alarm of an output that follows its device tells what the device holds, and a
// write's completion and a hand-over of polled values are taken in order with parallel
// callback threads. Bits and fields of registers written alone are devZephrunBitsTest's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "alarm.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbUnitTest.h"
#include "epicsExit.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

// What the device holds at the start (the values the records below expect).
const char *const presets[] = {
    "hr:0=215",               // temperature, 21.5 through the record's slope
    "hr:2=16616,0",           // flow, FLOAT32 7.25
    "hr:4=31072,65534",       // counter, INT32_SWAP -100000
    "hr:10=8,2,16320,0,42",   // interlock (bit 3), mode, flowSet 1.5, limitSet
    "hr:16=1,2,3",            // profile
    "ir:0=1013,165,20,65535", // inputRegisters; flags in 1
    "co:3=1",                 // valve
    "di:5=1",                 // door
    "hr:60=1111",             // heldSet
    "hr:64=4444",             // lostSet
    "hr:66=321",              // refusedSet
};

struct ReadCase {
    const char *pv;
    double value;
};

// The device's values as the inputs show them; the outputs' from iocInit's read.
const ReadCase reads[] = {
    {"status", 1},      {"temperature", 21.5}, {"flow", 7.25},    {"counter", -100000},
    {"interlock", 1},   {"mode", 2},           {"flags", 165},    {"valve", 1},
    {"door", 1},        {"flowSet", 1.5},      {"limitSet", 42},  {"modeSet", 2},
    {"valveSet", 1},    {"flowBack", 1.5},     {"limitBack", 42},
};

const epicsInt32 inputRegisters[] = {1013, 165, 20, 65535};

struct WriteCase {
    const char *pv;
    double value;
    char table;  // 'h' holding registers, 'c' coils
    uint16_t address;
    std::vector<uint16_t> words;  // what the device then holds from address on
    const char *readBack;         // the input that follows it
};

const WriteCase writes[] = {
    {"flowSet", 7.5, 'h', 12, {0x40F0, 0x0000}, "flowBack"},
    {"limitSet", -5, 'h', 14, {65531}, "limitBack"},
    {"modeSet", 1, 'h', 11, {1}, "mode"},
    {"valveSet", 0, 'c', 3, {0}, "valve"},
};

const epicsInt16 profile[] = {7, -8, 9};

// Records that cannot work: they never process.
const char *const badRecords[] = {"badOffset", "badLink", "badType", "badCode", "badField", "badBcdField"};

template <typename T, size_t n>
int countOf(const T (&)[n])
{
    return static_cast<int>(n);
}

// Planned blocks refused whole: the device that serves 8 registers a request holds INT32 values
// over 100..121 (the block planned across 108..119 is 22 long), the one with a hole at 213 a
// register each at 200..220.
struct PlannedCase {
    const char *pv;
    double value;
};

const PlannedCase planned[] = {
    {"short100", 70000},  {"short102", -3},    {"short104", 104},   {"short106", 1 << 20},
    {"short120", -70001}, {"hole200", 200},    {"hole202", 202},    {"hole204", 204},
    {"hole206", 206},     {"hole208", 208},    {"hole210", 210},    {"hole212", 212},
    {"hole214", 214},     {"hole216", 216},    {"hole218", 218},    {"hole220", 220},
};

const char *const shortPresets[] = {"hr:100=1,4464,65535,65533,0,104,16,0", "hr:120=65534,61071"};
const char *const holePresets[] = {"hr:200=200,0,202,0,204,0,206,0,208,0,210,0,212,0,214,0,216,0,218,0,220"};

// Shell commands that refuse an argument, each with the one line it prints; the links they
// refuse are not configured.
struct RefusalCase {
    const char *command;
    const char *line;
};

const RefusalCase refusals[] = {
    {"ZPR_LinkConfigure \"a b\" 127.0.0.1 502 1 1",
     "ZPR_LinkConfigure: bad link name 'a b' (one word of printable characters, as a link text names it)"},
    {"ZPR_LinkConfigure zero 0.0.0.0 502 1 1",
     "ZPR_LinkConfigure zero: bad address '0.0.0.0' (a device's dotted IPv4 address)"},
    {"ZPR_LinkConfigure all 255.255.255.255 502 1 1",
     "ZPR_LinkConfigure all: bad address '255.255.255.255' (a device's dotted IPv4 address)"},
    {"ZPR_LinkConfigure short 127.1 502 1 1",
     "ZPR_LinkConfigure short: bad address '127.1' (a device's dotted IPv4 address)"},
    {"ZPR_LinkConfigure unit 127.0.0.1 502 4294967297 1",
     "ZPR_LinkConfigure unit: bad unit '4294967297' (0 to 247 or 255)"},
    {"ZPR_LinkConfigure unit 127.0.0.1 502 250 1", "ZPR_LinkConfigure unit: bad unit '250' (0 to 247 or 255)"},
    {"ZPR_LinkConfigure port 127.0.0.1 -1 1 1", "ZPR_LinkConfigure port: bad port '-1' (0 to 65535; 0 means 502)"},
    {"ZPR_LinkConfigure limit 127.0.0.1 502 1 0.009",
     "ZPR_LinkConfigure limit: bad time limit '0.009' (0.01 to 3600 s, at most 3 decimals)"},
    {"ZPR_LinkConfigure limit 127.0.0.1 502 1 1e3",
     "ZPR_LinkConfigure limit: bad time limit '1e3' (0.01 to 3600 s, at most 3 decimals)"},
    {"ZPR_LinkConfigure period 127.0.0.1 502 1 1 99999999999",
     "ZPR_LinkConfigure period: bad period '99999999999' (0 to 3600000 ms; 0 means 100)"},
    {"ZPR_PollConfigure dev 3 0 10 86400000", "ZPR_PollConfigure dev: bad period '86400000' (1 to 3600000 ms)"},
    {"ZPR_PollConfigure dev 3 0x10000 1 100", "ZPR_PollConfigure dev: bad offset '0x10000' (0 to 65535)"},
    {"ZPR_PollConfigure dev 1 0 2001 100", "ZPR_PollConfigure dev: bad count '2001' (1 to 2000)"},
    {"ZPR_PollConfigure dev 3 65530 10 100", "ZPR_PollConfigure dev: offset 65530 and count 10 pass 65535"},
    {"ZPR_PollConfigure \"a b\" 3 0 1 100", "ZPR_PollConfigure: unknown link 'a b'"},
    {"ZPR_PollConfigure zero 3 0 1 100", "ZPR_PollConfigure: unknown link 'zero'"},
    {"ZPR_PollConfigure unit 3 0 1 100", "ZPR_PollConfigure: unknown link 'unit'"},
    {"ZPR_Read dev 3 4294967297 1", "ZPR_Read dev: bad offset '4294967297' (0 to 65535)"},
    {"ZPR_Read 0.0.0.0 3 0 1", "ZPR_Read 0.0.0.0: bad address '0.0.0.0' (a device's dotted IPv4 address)"},
    {"ZPR_Write dev 6 0 99999999999", "ZPR_Write dev: bad value '99999999999' (-32768 to 65535)"},
};

// Writes the device refuses: what it holds after the write that is then let through.
struct FailCase {
    const char *pv;
    const char *target;  // the field put to, when not VAL
    const char *text;    // the value, for a stringout
    long value;
    char table;
    uint16_t address;
    uint16_t word;
};

const FailCase failedWrites[] = {
    {"failAo", nullptr, nullptr, 17, 'h', 40, 17},
    {"failLo", nullptr, nullptr, 70000, 'h', 42, 4464},  // the low register of 0x11170
    {"failMbbo", nullptr, nullptr, 2, 'h', 43, 2},
    {"failSo", nullptr, "Hi", 0, 'h', 44, 0x4869},
    {"failAao", nullptr, nullptr, 5, 'h', 46, 5},
    // Through a bit: 7.0 before 7.0.6.1 builds VAL from the bits as it processes.
    {"failMbbod", "B0", nullptr, 1, 'h', 48, 1},
    {"failBo", nullptr, nullptr, 1, 'c', 20, 1},
};

// Rounds in which a hand-over and a write's completion race for the record, and the callback
// threads of each priority.
const int orderRounds = 6;
const int parallelThreads = 4;

// What testReads, testWrites, testExceptions, testBadRecords, testPlanned, testRefusals,
// testAnswers, testFailedWrites, testHeldAlarm and testOrder check.
const int plannedTests = (2 * countOf(reads) + 2) + (4 * countOf(writes) + 4) + 9 +
                         (countOf(badRecords) + 2) + 2 * countOf(planned) + countOf(refusals) + 12 +
                         7 * countOf(failedWrites) + 19 + 7 + 1 + orderRounds;

#ifdef ZEPHRUN_HAVE_LIBMODBUS

// Waits long, as a shared machine may need, for what the polls and writes bring about.
bool waitUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 400; i++) {
        if (done())
            return true;
        epicsThreadSleep(0.05);
    }
    testDiag("still not so after 20 s");
    return false;
}

bool fieldIs(const char *pv, double want)
{
    DBADDR addr;
    double value;
    long count = 1;
    return dbNameToAddr(pv, &addr) == 0 &&
           dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) == 0 && value == want;
}

std::string field(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

// An output has completed when the device has answered: then it no longer waits (PACT).
void waitCompleted(const char *pv)
{
    waitUntil([pv] { return fieldIs(field(pv, "PACT").c_str(), 0); });
}

std::vector<uint16_t> deviceWords(ModbusSimServer &device, char table, uint16_t address, size_t n)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < n; i++)
        words.push_back(table == 'c' ? device.coil(address + i) : device.holding(address + i));
    return words;
}

void testReads()
{
    for (const ReadCase &c : reads) {
        waitUntil([&c] { return fieldIs(c.pv, c.value); });
        testdbGetFieldEqual(c.pv, DBR_DOUBLE, c.value);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
    waitUntil([] { return fieldIs("inputRegisters.NORD", 4); });
    testdbGetArrFieldEqual("inputRegisters", DBF_LONG, 4, 4, inputRegisters);
    // A periodic scan takes the latest poll.
    waitUntil([] { return fieldIs("connects", 1); });
    testdbGetFieldEqual("connects", DBR_LONG, 1);
}

void testWrites(ModbusSimServer &device)
{
    for (const WriteCase &c : writes) {
        testdbPutFieldOk(c.pv, DBR_DOUBLE, c.value);
        std::vector<uint16_t> words;
        waitUntil([&] { return (words = deviceWords(device, c.table, c.address, c.words.size())) == c.words; });
        testOk(words == c.words, "%s %g: the device holds it from %c:%u", c.pv, c.value, c.table,
               c.address);
        waitCompleted(c.pv);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
        waitUntil([&c] { return fieldIs(c.readBack, c.value); });
        testdbGetFieldEqual(c.readBack, DBR_DOUBLE, c.value);
    }
    testdbPutArrFieldOk("profileSet", DBF_SHORT, 3, profile);
    const std::vector<uint16_t> want = {7, 65528, 9};
    std::vector<uint16_t> words;
    waitUntil([&] { return (words = deviceWords(device, 'h', 16, 3)) == want; });
    testOk(words == want, "profileSet 7 -8 9: the device holds it from h:16");
    waitUntil([] { return fieldIs("profileBack", 7); });
    testdbGetArrFieldEqual("profileBack", DBF_SHORT, 3, 3, profile);
    testdbGetFieldEqual("profileSet.SEVR", DBR_LONG, NO_ALARM);
}

// The device answers "illegal data address": the records say so and the link stays up.
void testExceptions()
{
    waitUntil([] { return fieldIs("missing.STAT", READ_ALARM); });
    testdbGetFieldEqual("missing.STAT", DBR_LONG, READ_ALARM);
    testdbGetFieldEqual("missing.SEVR", DBR_LONG, INVALID_ALARM);
    testdbGetFieldEqual("missingSet.UDF", DBR_UCHAR, 1);  // iocInit's read had no answer
    testdbPutFieldOk("missingSet", DBR_LONG, 1);
    waitCompleted("missingSet");
    testdbGetFieldEqual("missingSet.STAT", DBR_LONG, WRITE_ALARM);
    testdbGetFieldEqual("missingSet.SEVR", DBR_LONG, INVALID_ALARM);
    waitUntil([] {
        DBADDR addr;
        char text[MAX_STRING_SIZE];
        long count = 1;
        return dbNameToAddr("lastError", &addr) == 0 &&
               dbGetField(&addr, DBR_STRING, text, NULL, &count, NULL) == 0 &&
               strcmp(text, "EXCPT PDU: Wrong Addr") == 0;
    });
    testdbGetFieldEqual("lastError", DBR_STRING, "EXCPT PDU: Wrong Addr");
    testdbGetFieldEqual("status", DBR_LONG, 1);
    testdbGetFieldEqual("connects", DBR_LONG, 1);
}

void testBadRecords()
{
    for (const char *pv : badRecords)
        testdbGetFieldEqual(field(pv, "PACT").c_str(), DBR_UCHAR, 1);
    // Processing them does nothing, and they stay without a value.
    testdbPutFieldOk("badCode", DBR_LONG, 1);
    testdbGetFieldEqual("badOffset.UDF", DBR_UCHAR, 1);
}

void testPlanned()
{
    for (const PlannedCase &c : planned) {
        waitUntil([&c] { return fieldIs(c.pv, c.value) && fieldIs(field(c.pv, "SEVR").c_str(), NO_ALARM); });
        testdbGetFieldEqual(c.pv, DBR_DOUBLE, c.value);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
}

// The line that a command prints, from the shell's redirection to a file.
std::string printed(const char *command)
{
    const char *file = "devZephrunDbTest.out";
    std::string line = std::string(command) + " > " + file;
    iocshCmd(line.c_str());
    std::string text;
    if (FILE *in = fopen(file, "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, in))
            text += buffer;
        fclose(in);
    }
    remove(file);
    return text;
}

void testRefusals()
{
    for (const RefusalCase &c : refusals) {
        std::string text = printed(c.command);
        testOk(text == std::string(c.line) + "\n", "%s: %s", c.command, text.c_str());
    }
}

// A device that takes the connection and never answers: a socket that listens and never
// accepts (the kernel completes the handshake all the same).
class SilentDevice {
public:
    SilentDevice() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(0)
    {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr), &size) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentDevice()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

void configureLink(const char *name, int port, const char *limit)
{
    char command[128];
    snprintf(command, sizeof command, "ZPR_LinkConfigure %s 127.0.0.1 %d 1 %s", name, port, limit);
    iocshCmd(command);
}

bool atLeast(const char *pv, double least)
{
    DBADDR addr;
    double value;
    long count = 1;
    return dbNameToAddr(pv, &addr) == 0 &&
           dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) == 0 && value >= least;
}

// STATUS is 1 while the device answers, an exception too; a device that never answers, or
// answers after the link's limit of 0.2 s, shows 0 however often the link connects to it.
void testAnswers()
{
    waitUntil([] { return fieldIs("quickValue", 2345); });
    testdbGetFieldEqual("quickValue", DBR_DOUBLE, 2345.0);
    testdbGetFieldEqual("quickValue.SEVR", DBR_LONG, NO_ALARM);
    waitUntil([] { return fieldIs("quickStatus", 1); });
    testdbGetFieldEqual("quickStatus", DBR_LONG, 1);
    waitUntil([] { return fieldIs("refusingValue.STAT", READ_ALARM); });
    testdbGetFieldEqual("refusingValue.STAT", DBR_LONG, READ_ALARM);
    waitUntil([] { return fieldIs("refusingStatus", 1); });
    testdbGetFieldEqual("refusingStatus", DBR_LONG, 1);
    waitUntil([] { return atLeast("silentConnects", 3) && atLeast("lateConnects", 3); });
    testOk(atLeast("silentConnects", 3) && atLeast("lateConnects", 3), "silent and late connected three times");
    testdbGetFieldEqual("silentStatus", DBR_LONG, 0);
    testdbGetFieldEqual("silentOnes", DBR_LONG, 0);
    testdbGetFieldEqual("silentValue.STAT", DBR_LONG, COMM_ALARM);
    testdbGetFieldEqual("lateStatus", DBR_LONG, 0);
    testdbGetFieldEqual("lateOnes", DBR_LONG, 0);
    testdbGetFieldEqual("lateValue.STAT", DBR_LONG, COMM_ALARM);
}

void simCommand(ModbusSimServer &device, const std::string &line)
{
    std::string reply;
    if (!device.command(line, reply))
        testAbort("simulator: '%s': %s", line.c_str(), reply.c_str());
}

void put(const FailCase &c)
{
    std::string pv = c.target ? field(c.pv, c.target) : c.pv;
    if (c.text)
        testdbPutFieldOk(pv.c_str(), DBR_STRING, c.text);
    else
        testdbPutFieldOk(pv.c_str(), DBR_LONG, c.value);
}

// Until the device has answered this many more requests of the code, the worker's rounds of
// polls seen to go by.
void waitRequests(ModbusSimServer &device, uint8_t code, unsigned more)
{
    unsigned until = device.requests(code) + more;
    waitUntil([&] { return device.requests(code) >= until; });
}

// Each output family's write answered with an exception completes INVALID with WRITE_ALARM,
// where its record calls the device support once more and where it does not (3.14's aao); the
// same write let through completes good.
void testFailedWrites(ModbusSimServer &device)
{
    for (const FailCase &c : failedWrites) {
        char window[32];
        snprintf(window, sizeof window, "fail %s:%u,1 4", c.table == 'c' ? "co" : "hr", c.address);
        simCommand(device, window);
        put(c);
        waitCompleted(c.pv);
        testdbGetFieldEqual(field(c.pv, "STAT").c_str(), DBR_LONG, WRITE_ALARM);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, INVALID_ALARM);
        testOk(deviceWords(device, c.table, c.address, 1)[0] == 0, "%s: the refused write left %c:%u 0",
               c.pv, c.table, c.address);
        simCommand(device, "fail off");
        put(c);
        std::vector<uint16_t> words;
        waitUntil([&] { return (words = deviceWords(device, c.table, c.address, 1))[0] == c.word; });
        testOk(words[0] == c.word, "%s: the write let through left %c:%u %u", c.pv, c.table, c.address,
               c.word);
        waitCompleted(c.pv);
        testdbGetFieldEqual(field(c.pv, "SEVR").c_str(), DBR_LONG, NO_ALARM);
    }
}

bool alarmIs(const char *pv, long stat, long sevr)
{
    return fieldIs(field(pv, "STAT").c_str(), stat) && fieldIs(field(pv, "SEVR").c_str(), sevr);
}

// A failed write's alarm holds until the device shows the value asked for or the record is
// written again; meanwhile VAL shows what the device holds. A write that the device took but
// whose answer was lost ends its alarm at the first good poll that shows it.
void testHeldAlarm(ModbusSimServer &device)
{
    waitUntil([] { return fieldIs("heldSet", 1111) && fieldIs("lostSet", 4444); });
    simCommand(device, "fail hr:60,1 4");
    testdbPutFieldOk("heldSet", DBR_LONG, 2222);
    waitCompleted("heldSet");
    testOk(alarmIs("heldSet", WRITE_ALARM, INVALID_ALARM), "heldSet 2222 refused: WRITE INVALID");
    simCommand(device, "fail off");
    // Good polls of the old value: VAL takes it, the alarm holds.
    waitUntil([] { return fieldIs("heldSet", 1111); });
    waitRequests(device, 3, 20);
    testdbGetFieldEqual("heldSet", DBR_LONG, 1111);
    testOk(alarmIs("heldSet", WRITE_ALARM, INVALID_ALARM), "heldSet: after good polls of 1111, still WRITE INVALID");
    // Another value on the device: taken, the alarm still holds.
    device.setHolding(60, 3333);
    waitUntil([] { return fieldIs("heldSet", 3333); });
    testdbGetFieldEqual("heldSet", DBR_LONG, 3333);
    testOk(alarmIs("heldSet", WRITE_ALARM, INVALID_ALARM), "heldSet: the device's 3333 taken, still WRITE INVALID");
    // The value asked for: the alarm ends.
    device.setHolding(60, 2222);
    waitUntil([] { return alarmIs("heldSet", NO_ALARM, NO_ALARM); });
    testdbGetFieldEqual("heldSet", DBR_LONG, 2222);
    testOk(alarmIs("heldSet", NO_ALARM, NO_ALARM), "heldSet: the device shows 2222: NO_ALARM");
    // Written again: that write's result is the alarm.
    simCommand(device, "fail hr:60,1 4");
    testdbPutFieldOk("heldSet", DBR_LONG, 5555);
    waitCompleted("heldSet");
    testOk(alarmIs("heldSet", WRITE_ALARM, INVALID_ALARM), "heldSet 5555 refused: WRITE INVALID");
    simCommand(device, "fail off");
    testdbPutFieldOk("heldSet", DBR_LONG, 6666);
    waitUntil([&] { return device.holding(60) == 6666; });
    testOk(device.holding(60) == 6666, "heldSet 6666: the device holds it");
    waitCompleted("heldSet");
    testOk(alarmIs("heldSet", NO_ALARM, NO_ALARM), "heldSet 6666: NO_ALARM");
    waitRequests(device, 3, 20);
    testOk(alarmIs("heldSet", NO_ALARM, NO_ALARM) && fieldIs("heldSet", 6666),
           "heldSet: good polls of 6666 leave it 6666, NO_ALARM");

    // The device takes the write, its answer is lost: the write fails, and the first good poll
    // that shows the value ends the alarm.
    simCommand(device, "lose hr:64,1");
    testdbPutFieldOk("lostSet", DBR_LONG, 7777);
    waitCompleted("lostSet");
    testOk(alarmIs("lostSet", COMM_ALARM, INVALID_ALARM), "lostSet 7777, its answer lost: COMM INVALID");
    testOk(device.holding(64) == 7777, "lostSet: the device holds 7777");
    simCommand(device, "lose off");
    waitUntil([] { return alarmIs("lostSet", NO_ALARM, NO_ALARM); });
    testOk(alarmIs("lostSet", NO_ALARM, NO_ALARM), "lostSet: a good poll of 7777 ends the alarm");
    testdbGetFieldEqual("lostSet", DBR_LONG, 7777);

    // A value the type cannot hold is not sent: its alarm holds until the next write, and VAL
    // takes back what the device holds at the next good poll.
    waitUntil([] { return fieldIs("refusedSet", 321); });
    testdbPutFieldFail(-1, "refusedSet", DBR_LONG, 40000);  // the status of a write not sent
    testOk(alarmIs("refusedSet", HW_LIMIT_ALARM, INVALID_ALARM), "refusedSet 40000 refused: HW_LIMIT INVALID");
    waitUntil([] { return fieldIs("refusedSet", 321); });
    testdbGetFieldEqual("refusedSet", DBR_LONG, 321);
    waitRequests(device, 3, 20);
    testOk(alarmIs("refusedSet", HW_LIMIT_ALARM, INVALID_ALARM) && fieldIs("refusedSet", 321),
           "refusedSet: good polls of 321 leave it 321, HW_LIMIT INVALID");
    testdbPutFieldOk("refusedSet", DBR_LONG, 123);
    waitUntil([&] { return device.holding(66) == 123; });
    testOk(device.holding(66) == 123, "refusedSet 123: the device holds it");
    waitCompleted("refusedSet");
    testOk(alarmIs("refusedSet", NO_ALARM, NO_ALARM), "refusedSet 123: NO_ALARM");
}

// Callbacks that hold every low-priority callback thread until released.
class Blockers {
public:
    Blockers() : released_(false), running_(parallelThreads)
    {
        for (CALLBACK &callback : callbacks_) {
            callbackSetCallback(hold, &callback);
            callbackSetPriority(priorityLow, &callback);
            callbackSetUser(static_cast<void *>(this), &callback);
            callbackRequest(&callback);
        }
    }
    // Released, and gone from the callback threads.
    ~Blockers()
    {
        std::unique_lock<std::mutex> hold(lock_);
        released_ = true;
        done_.notify_all();
        if (!done_.wait_for(hold, std::chrono::seconds(60), [this] { return running_ == 0; }))
            testAbort("the callback threads stay held");
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        done_.notify_all();
    }

private:
    static void hold(CALLBACK *callback)
    {
        void *user;
        callbackGetUser(user, callback);
        Blockers *self = static_cast<Blockers *>(user);
        std::unique_lock<std::mutex> hold(self->lock_);
        self->done_.wait_for(hold, std::chrono::seconds(60), [self] { return self->released_; });
        self->running_--;
        self->done_.notify_all();
    }
    CALLBACK callbacks_[parallelThreads];
    std::mutex lock_;
    std::condition_variable done_;
    bool released_;
    int running_;
};

// A write queued while the worker serves another request waits for its next round, and the
// polls of this round read the device before it: what they find never reaches the record,
// whichever callback thread takes the hand-over and the completion, and in whatever order.
// Here the completion comes first: orderSet's PRIO is HIGH now, its hand-overs go at the LOW
// of iocInit, and the low threads are held until the write has completed. Each write posts
// its value once.
void testOrder(ModbusSimServer &device)
{
    simCommand(device, "delay 100");
    testdbPutFieldOk("orderSet.PRIO", DBR_STRING, "HIGH");
    DBADDR orderSet, orderOther;
    if (dbNameToAddr("orderSet", &orderSet) || dbNameToAddr("orderOther", &orderOther))
        testAbort("no orderSet or orderOther");
    testMonitor *monitor = testMonitorCreate("orderSet", DBE_VALUE, 0);
    for (int round = 0; round < orderRounds; round++) {
        const epicsInt32 old = 1000 + round, asked = 2000 + round;
        device.setHolding(70, static_cast<uint16_t>(old));
        waitUntil([&] { return fieldIs("orderSet", old) && fieldIs("orderSet.PACT", 0); });
        waitRequests(device, 3, 6);  // its monitor delivered
        testMonitorCount(monitor, 1);
        Blockers blockers;
        unsigned other = device.requests(6);
        epicsInt32 value = round;
        dbPutField(&orderOther, DBR_LONG, &value, 1);
        waitUntil([&] { return device.requests(6) > other; });
        dbPutField(&orderSet, DBR_LONG, &asked, 1);
        waitCompleted("orderSet");
        blockers.release();
        waitRequests(device, 3, 12);
        unsigned posted = testMonitorCount(monitor, 1);
        testOk(posted == 1 && fieldIs("orderSet", asked), "round %d: orderSet %d posted %u times, now %s", round,
               asked, posted, fieldIs("orderSet", asked) ? "so" : "other");
    }
    testMonitorDestroy(monitor);
    simCommand(device, "delay 0");
}

void linkTo(const char *name, const ModbusSimServer &device)
{
    configureLink(name, device.port(), "2");
}

void runIoc(ModbusSimServer &device, ModbusSimServer &shortDevice, ModbusSimServer &holeDevice,
            ModbusSimServer &quick, ModbusSimServer &late, const SilentDevice &silent)
{
    testdbPrepare();
    testdbReadDatabase("devZephrunTestIoc.dbd", NULL, NULL);
    devZephrunTestIoc_registerRecordDeviceDriver(pdbbase);
    char command[128];
    snprintf(command, sizeof command, "ZPR_LinkConfigure dev 127.0.0.1 %d 1 2", device.port());
    iocshCmd(command);
    iocshCmd("ZPR_PollConfigure dev 3 0 20 100");
    iocshCmd("ZPR_PollConfigure dev 3 5000 2 1000");
    iocshCmd("ZPR_PollConfigure dev 4 0 4 100");
    iocshCmd("ZPR_PollConfigure dev 1 0 8 100");
    iocshCmd("ZPR_PollConfigure dev 2 0 8 100");
    configureLink("silent", silent.port(), ".2");
    configureLink("refusing", device.port(), "0.2");
    configureLink("quick", quick.port(), "0.2");
    configureLink("late", late.port(), "0.200");
    testRefusals();
    testdbReadDatabase("devZephrunDbTest.db", NULL, "L=dev");
    linkTo("short", shortDevice);
    iocshCmd("ZPR_PlanConfigure short 12 256");
    linkTo("holes", holeDevice);
    testdbReadDatabase("devZephrunPlanTest.db", NULL, "S=short,H=holes");
    // Records complete and take polled values in any of several callback threads.
    char threads[64];
    snprintf(threads, sizeof threads, "callbackParallelThreads %d", parallelThreads);
    iocshCmd(threads);
    testIocInitOk();

    testReads();
    testWrites(device);
    testExceptions();
    testBadRecords();
    testPlanned();
    testAnswers();
    testFailedWrites(device);
    testHeldAlarm(device);
    testOrder(device);

    // The IOC's exit stops the link workers before the database goes; shutting down after it
    // finds nothing left to do.
    epicsExitCallAtExits();
    testIocShutdownOk();
    testdbCleanup();
}

#endif

}  // namespace

MAIN(devZephrunDbTest)
{
    testPlan(plannedTests);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    SimOptions options;
    options.port = 0;
    options.presets.assign(presets, presets + countOf(presets));
    ModbusSimServer device(options);
    if (!device.listening())
        testAbort("no Modbus/TCP server on 127.0.0.1: %s", device.error().c_str());
    device.start();
    SimOptions shortOptions;
    shortOptions.port = 0;
    shortOptions.maxRegisters = 8;
    shortOptions.presets.assign(shortPresets, shortPresets + countOf(shortPresets));
    ModbusSimServer shortDevice(shortOptions);
    SimOptions holeOptions;
    holeOptions.port = 0;
    holeOptions.presets.assign(holePresets, holePresets + countOf(holePresets));
    ModbusSimServer holeDevice(holeOptions);
    std::string reply;
    if (!shortDevice.listening() || !holeDevice.listening() || !holeDevice.command("fail hr:213 2", reply))
        testAbort("no Modbus/TCP servers on 127.0.0.1 for the planned blocks: %s %s", shortDevice.error().c_str(),
                  holeDevice.error().c_str());
    shortDevice.start();
    holeDevice.start();
    // Devices that answer after 0.1 s and after 0.3 s, beside a link's limit of 0.2 s.
    options.delayMs = 100;
    options.presets.assign(1, "hr:0=2345");
    ModbusSimServer quick(options);
    options.delayMs = 300;
    ModbusSimServer late(options);
    SilentDevice silent;
    if (!quick.listening() || !late.listening() || !silent.port())
        testAbort("no slow or silent server on 127.0.0.1");
    quick.start();
    late.start();
    runIoc(device, shortDevice, holeDevice, quick, late, silent);
    late.stop();
    quick.stop();
    holeDevice.stop();
    shortDevice.stop();
    device.stop();
#else
    testSkip(plannedTests, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
