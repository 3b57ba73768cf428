// Bits and fields of registers written alone, a table of cases, in the test IOC against two
// Modbus servers in the same process (on the kind of link the test is linked with), one with Mask Write Register and one without (each
// counts the codes that came): bits 0, 7, 8 and 15, a bit of a byte-swapped register, fields of
// an mbbo and of mbboDirects, the device keeping the other bits (its own changes between the
// writes included); one code 22 a register on the link told that its device has it, a read and
// a write of code 6 or 16 on the other; values beyond the field refused, nothing sent; and two
// outputs that follow their bits while they write them, racing the polls.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "alarm.h"
#include "dbAccess.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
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

// What the bits' devices hold at the start.
const char *const bitPresets[] = {
    "hr:100=0x5A3C",         // bits 0, 7, 8 and 15 clear
    "hr:101=0xA5C3",         // the mbbo's field, bits 4 to 6, holds 4: its state 3
    "hr:102=0x1230",         // the mbboDirect's four bits 0
    "hr:103=0x0A04",         // bits 2 and 9 set, followed by raced and racedOther
    "hr:106=0x1234,0x5678",  // UINT32 0x12345678
};

// Writes of bits, one after the other; the device may change other bits first (deviceSets,
// or -1). Each is one write of its code, read first without code 22; with it one code 22 a
// register written.
struct BitCase {
    const char *pv;
    epicsInt32 value;
    uint16_t address;
    long deviceSets;
    std::vector<uint16_t> after;
    unsigned code;
    unsigned masked;  // registers written with code 22
};

const BitCase bitWrites[] = {
    {"bit0", 1, 100, -1, {0x5A3D}, 6, 1},
    {"bit7", 1, 100, -1, {0x5ABD}, 16, 1},
    {"bit8", 1, 100, 0x5EBF, {0x5FBF}, 6, 1},  // the device sets bits 1 and 10 first
    {"bit15", 1, 100, -1, {0xDFBF}, 16, 1},
    {"bit0", 0, 100, -1, {0xDFBE}, 6, 1},
    {"bit15", 0, 100, -1, {0x5FBE}, 16, 1},
    {"bit8", 0, 100, -1, {0x5EBE}, 6, 1},
    {"bit7", 0, 100, 0xDEBF, {0xDE3F}, 16, 1},  // bits 0 and 15 set by the device
    {"bitBs", 1, 104, -1, {0x0100}, 6, 1},      // bit 0 of INT16_BS: the register's bit 8
    {"field", 2, 101, -1, {0xA5A3}, 6, 1},      // state 2 into bits 4 to 6 of 0xA5C3
    {"direct", 9, 102, -1, {0x1239}, 6, 1},
    {"wide", 0xAB, 106, -1, {0x123A, 0xB678}, 16, 2},  // bits 12 to 19 across both registers
};

// Values beyond the field: refused, nothing sent.
struct RefusedCase {
    const char *pv;
    epicsInt32 value;
    uint16_t address;
};

const RefusedCase beyondField[] = {
    {"direct", 31, 102},  // NOBT 4
    {"field", 4, 101},    // state 4's value 9 in NOBT 3
};

struct ReadCase {
    const char *pv;
    double value;
};

// The outputs' values from iocInit's read, as their types read the bits.
const ReadCase bitStarts[] = {
    {"bit0", 0}, {"bit15", 0}, {"field", 3}, {"direct", 0}, {"wide", 0x45}, {"raced", 1}, {"racedOther", 1},
};

const int racedRounds = 12;

std::string field(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

// One test: the field comes to hold the value.
void expectField(const std::string &pv, double want)
{
    testOk(waitFor([&] { return fieldIs(pv.c_str(), want); }), "%s: %g (have %g)", pv.c_str(), want,
           fieldOr(pv.c_str(), -1));
}

std::vector<uint16_t> deviceWords(ModbusSimServer &device, char table, uint16_t address, size_t n)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < n; i++)
        words.push_back(table == 'c' ? device.coil(address + i) : device.holding(address + i));
    return words;
}

double valueOf(const std::string &pv)
{
    DBADDR addr;
    double value = -1;
    long count = 1;
    if (dbNameToAddr(pv.c_str(), &addr) == 0)
        dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL);
    return value;
}

std::string pvOf(const char *prefix, const char *name)
{
    return std::string(prefix) + name;
}

// An mbboDirect takes its value from its own _in record (see devZephrunBitsTest.db). A put
// whose value the device support refuses fails: the record's processing says so.
void putBits(const std::string &pv, epicsInt32 value, bool refused = false)
{
    DBADDR addr;
    char type[MAX_STRING_SIZE] = "";
    long count = 1;
    if (dbNameToAddr(field(pv.c_str(), "RTYP").c_str(), &addr) == 0)
        dbGetField(&addr, DBR_STRING, type, NULL, &count, NULL);
    std::string target = pv;
    epicsInt32 put = value;
    if (strcmp(type, "mbboDirect") == 0) {
        testOk(putDouble((pv + "_in").c_str(), value), "put %s_in %d", pv.c_str(), value);
        target = field(pv.c_str(), "PROC");
        put = 1;
    } else {
        testPass("%s: one put", pv.c_str());
    }
    long status = dbNameToAddr(target.c_str(), &addr);
    if (status == 0)
        status = dbPutField(&addr, DBR_LONG, &put, 1);
    testOk(refused ? status != 0 : status == 0, "put %s %d: status %ld", target.c_str(), put, status);
}

struct Counts {
    unsigned c3, c6, c16, c22;
};

Counts countsOf(ModbusSimServer &device)
{
    return Counts{device.requests(3), device.requests(6), device.requests(16), device.requests(22)};
}

// Bits 0, 7, 8 and 15, a bit of a byte-swapped register, fields of an mbbo and mbboDirects
// written alone, the device keeping the other bits (its own changes between the writes
// included); the codes that came; values beyond the field refused; and outputs that follow
// their bits while they write them, one after the other and racing the polls.
void testBits(ModbusSimServer &device, const char *prefix, bool maskWrite)
{
    testDiag("bits of registers on the link %s, %s code 22", prefix, maskWrite ? "with" : "without");
    for (const ReadCase &c : bitStarts) {
        std::string pv = pvOf(prefix, c.pv);
        expectField(pv, c.value);
    }
    unsigned reads = 0;
    for (const BitCase &c : bitWrites) {
        std::string pv = pvOf(prefix, c.pv);
        if (c.deviceSets >= 0)
            device.setHolding(c.address, static_cast<uint16_t>(c.deviceSets));
        Counts before = countsOf(device);
        putBits(pv, c.value);
        waitCompleted(pv.c_str());
        std::vector<uint16_t> words = deviceWords(device, 'h', c.address, c.after.size());
        testOk(words == c.after, "%s %d: the device holds 0x%04X from hr:%u", pv.c_str(), c.value,
               words.empty() ? 0 : words[0], c.address);
        expectField(field(pv.c_str(), "SEVR"), NO_ALARM);
        Counts now = countsOf(device);
        unsigned sent6 = now.c6 - before.c6, sent16 = now.c16 - before.c16, sent22 = now.c22 - before.c22;
        bool codes = maskWrite ? sent22 == c.masked && sent6 == 0 && sent16 == 0
                               : sent22 == 0 && (c.code == 6 ? sent6 == 1 && sent16 == 0 : sent16 == 1 && sent6 == 0);
        testOk(codes, "%s: code 6 %u, code 16 %u, code 22 %u sent", pv.c_str(), sent6, sent16, sent22);
        reads += now.c3 - before.c3;
    }
    // Without code 22 each write reads its registers first (among the polls).
    testOk(maskWrite || reads >= static_cast<unsigned>(countOf(bitWrites)), "%u reads of code 3 among the writes", reads);
    waitFor([prefix] { return fieldIs(pvOf(prefix, "bitBsIn").c_str(), 1); });
    expectField(pvOf(prefix, "bitBsIn"), 1);

    for (const RefusedCase &c : beyondField) {
        std::string pv = pvOf(prefix, c.pv);
        uint16_t held = device.holding(c.address);
        Counts before = countsOf(device);
        putBits(pv, c.value, true);
        waitCompleted(pv.c_str());
        expectField(field(pv.c_str(), "STAT"), HW_LIMIT_ALARM);
        expectField(field(pv.c_str(), "SEVR"), INVALID_ALARM);
        Counts now = countsOf(device);
        testOk(now.c6 == before.c6 && now.c16 == before.c16 && now.c22 == before.c22,
               "%s %d: nothing written", pv.c_str(), c.value);
        testOk(device.holding(c.address) == held, "%s %d: hr:%u still 0x%04X", pv.c_str(), c.value, c.address, held);
    }
    // A value that fits is written again.
    std::string direct = pvOf(prefix, "direct");
    putBits(direct, 5);
    waitCompleted(direct.c_str());
    testOk(device.holding(102) == 0x1235, "%s 5 after the refusal: hr:102 0x%04X", direct.c_str(), device.holding(102));
    expectField(field(direct.c_str(), "SEVR"), NO_ALARM);

    // Two bits of one register written together, again and again, while the poll that serves
    // their readback runs: each keeps the other's bit and the device's, and no poll takes a
    // record back from what it wrote. Each put processes raced once more (its forward link
    // counts); the device's changes of other bits never do, a change of its own bit does.
    std::string raced = pvOf(prefix, "raced"), other = pvOf(prefix, "racedOther");
    std::string follows = pvOf(prefix, "follows"), word = pvOf(prefix, "word");
    double counted = valueOf(follows);
    uint16_t expected = device.holding(103);
    epicsInt32 mine = 0, theirs = 0;
    for (int round = 0; round < racedRounds; round++) {
        mine = round % 2;
        theirs = (round / 2) % 2;
        DBADDR mineAddr, theirsAddr;
        if (dbNameToAddr(raced.c_str(), &mineAddr) == 0 && dbNameToAddr(other.c_str(), &theirsAddr) == 0) {
            dbPutField(&mineAddr, DBR_LONG, &mine, 1);
            dbPutField(&theirsAddr, DBR_LONG, &theirs, 1);
        }
        waitCompleted(raced.c_str());
        waitCompleted(other.c_str());
        expected = static_cast<uint16_t>((expected & ~0x0204U) | (mine << 2) | (theirs << 9));
        uint16_t held = 0;
        waitFor([&] { return (held = device.holding(103)) == expected; });
        testOk(held == expected, "round %d: %s %d and %s %d leave hr:103 0x%04X", round, raced.c_str(), mine,
               other.c_str(), theirs, held);
    }
    // The device changes bit 12 alone: once a poll has shown it, neither record has moved.
    expected ^= 0x1000;
    device.setHolding(103, expected);
    waitFor([&] { return fieldIs(word.c_str(), expected); });
    testOk(fieldIs(raced.c_str(), mine) && fieldIs(other.c_str(), theirs), "%s %d and %s %d after the polls",
           raced.c_str(), mine, other.c_str(), theirs);
    expectField(word, expected);
    testOk(valueOf(follows) == counted + racedRounds, "%s processed %g times for %d puts", raced.c_str(),
           valueOf(follows) - counted, racedRounds);
    // Its own bit, changed by the device, it follows: once.
    device.setHolding(103, static_cast<uint16_t>(expected & ~0x0004U));
    waitFor([&] { return fieldIs(raced.c_str(), 0) && valueOf(follows) > counted + racedRounds; });
    expectField(raced, 0);
    testOk(valueOf(follows) == counted + racedRounds + 1, "%s followed its bit once", raced.c_str());
}

#endif

}  // namespace

MAIN(devZephrunBitsTest)
{
    testPlan(0);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    SimOptions options;
    options.port = 0;
    options.rtu = lineKind != onTcp;
    options.presets.assign(bitPresets, bitPresets + countOf(bitPresets));
    ModbusSimServer with22(options);
    options.maskWrite = false;
    ModbusSimServer without22(options);
    for (ModbusSimServer *server : {&with22, &without22}) {
        if (!server->listening())
            testAbort("no Modbus server on 127.0.0.1 for the bits: %s", server->error().c_str());
        server->start();
    }
    iocLoad(devZephrunTestIoc_registerRecordDeviceDriver);
    testDiag("the links on %s", lineKindName());
    Lines lines;
    configureLink(with22, "m22", "1 2", true, lines);
    iocshCmd("ZPR_LinkMaskWrite m22");
    configureLink(without22, "rmw", "1 2", true, lines);
    iocLoadRecords("devZephrunBitsTest.db", "L=m22,P=m22:");
    iocLoadRecords("devZephrunBitsTest.db", "L=rmw,P=rmw:");
    iocStart();

    testBits(with22, "m22:", true);
    testBits(without22, "rmw:", false);

    iocStop();
    without22.stop();
    with22.stop();
    lines.clear();
#else
    testSkip(1, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
