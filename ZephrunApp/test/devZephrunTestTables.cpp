// The typed record support table, so that the database access headers draw no deprecation.
#define USE_TYPED_RSET

#include "devZephrunTestTables.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "devZephrunTestFixture.h"
#include "epicsUnitTest.h"
#include "iocsh.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

// Generated by the EPICS build from the test IOC's database definitions. It has C linkage and is
// declared outside the namespace so that the name matches.
extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace zephrunTest {

#ifdef ZEPHRUN_HAVE_LIBMODBUS

namespace {

// Splits at any white space, so repeated or trailing blanks add no empty words; a null text gives
// an empty list.
std::vector<std::string> words(const char *text)
{
    std::istringstream in(text ? text : "");
    std::vector<std::string> list;
    std::string word;
    while (in >> word)
        list.push_back(word);
    return list;
}

// True only when strtod uses up the whole text: "12" and "0x10" are numbers, "12 V" is not. value
// may be changed even when the answer is false.
bool number(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end;
    value = strtod(text.c_str(), &end);
    return *end == '\0';
}

bool numbers(const std::vector<std::string> &list, std::vector<double> &values)
{
    values.clear();
    double value;
    for (const std::string &text : list) {
        if (!number(text, value))
            return false;
        values.push_back(value);
    }
    // An empty list does not count as numbers, so an empty text is compared or written as
    // characters.
    return !list.empty();
}

// The tolerance is relative: a wanted 1000 allows 1e-9, a wanted 0 only 0 itself. The plain
// comparison comes first because equal infinities have no usable difference.
bool near(double have, double want)
{
    return have == want || fabs(have - want) <= 1e-12 * fabs(want);
}

std::string fieldOf(const char *pv, const char *name)
{
    return std::string(pv) + "." + name;
}

// These fields are compared and written as text, because a double holds whole numbers exactly only
// up to 2^53. The two types are named only where the build has them.
bool int64Field(const DBADDR &addr)
{
#ifdef ZEPHRUN_INT64_RECORDS
    return addr.field_type == DBF_INT64 || addr.field_type == DBF_UINT64;
#else
    (void)addr;
    return false;
#endif
}

// An array as its elements (NORD of them) or as its characters up to the first NUL.
bool arrayShows(DBADDR &addr, const char *want)
{
    std::vector<double> values(addr.no_elements);
    long count = addr.no_elements;
    if (dbGetField(&addr, DBR_DOUBLE, values.data(), NULL, &count, NULL) != 0)
        return false;
    // count now says how many elements were read, so the unused tail of the array takes no part in
    // the comparison.
    values.resize(count);
    std::vector<double> wanted;
    // Numbers win over characters: a wanted "12" means one element of value 12, not the characters
    // '1' and '2'. With numbers the count must match too.
    if (numbers(words(want), wanted)) {
        if (wanted.size() != values.size())
            return false;
        for (size_t i = 0; i < values.size(); i++)
            if (!near(values[i], wanted[i]))
                return false;
        return true;
    }
    std::string text;
    for (double value : values) {
        if (value == 0)
            break;
        text += static_cast<char>(static_cast<int>(value));
    }
    return text == want;
}

bool valueShows(const char *pv, const char *want)
{
    DBADDR addr;
    // A case without a value asks only that the field exists, which leaves its alarm as the real
    // check.
    if (!want)
        return dbNameToAddr(pv, &addr) == 0;
    if (dbNameToAddr(pv, &addr) != 0)
        return false;
    if (addr.no_elements > 1)
        return arrayShows(addr, want);
    // Numbers as numbers (the text of a double is rounded to PREC), but 64-bit integers whole.
    double wanted, have;
    // A wanted text that is no number, such as the name of a menu choice, falls through to the
    // string comparison below.
    if (addr.field_type != DBF_STRING && !int64Field(addr) && number(want, wanted))
        return getDouble(pv, have) && near(have, wanted);
    std::string text;
    return getString(pv, text) && text == want;
}

// The record's name, without the field.
std::string recordOf(const char *pv)
{
    std::string name(pv);
    // "rec.VAL" gives "rec"; without a dot, find returns npos and the whole name is kept.
    return name.substr(0, name.find('.'));
}

bool alarmIs(const char *pv, int stat, int sevr)
{
    std::string record = recordOf(pv);
    return fieldIs(fieldOf(record.c_str(), "STAT").c_str(), stat) && fieldIs(fieldOf(record.c_str(), "SEVR").c_str(), sevr);
}

// What the record holds, for the lines of a failed case.
std::string described(const char *pv)
{
    std::string value, stat, sevr;
    DBADDR addr;
    if (dbNameToAddr(pv, &addr) == 0 && addr.no_elements > 1) {
        // Shown as whole numbers, so fractions in a floating-point array do not appear in the
        // message.
        std::vector<long> values;
        getLongs(pv, values);
        for (long v : values)
            value += std::to_string(v) + " ";
    } else if (dbNameToAddr(pv, &addr) == 0 && addr.field_type != DBF_STRING && !int64Field(addr)) {
        double number;
        char text[32] = "";
        // 17 significant digits tell any two doubles apart, so a value that differs from the
        // wanted one also looks different in the message.
        if (getDouble(pv, number))
            snprintf(text, sizeof text, "%.17g", number);
        value = text;
    } else {
        getString(pv, value);
    }
    std::string record = recordOf(pv);
    // Read as strings to show the names of the alarm status and severity instead of their numbers.
    getString(fieldOf(record.c_str(), "STAT").c_str(), stat);
    getString(fieldOf(record.c_str(), "SEVR").c_str(), sevr);
    return "'" + value + "' " + stat + " " + sevr;
}

// Writes in the form that fits the field: the pv is a record name without a field, since RTYP is
// appended to it. Array texts made of numbers go as elements, other array texts as characters, and
// single values as a double or a string.
bool putValue(const char *pv, const char *value)
{
    std::string type;
    getString(fieldOf(pv, "RTYP").c_str(), type);
    // An mbboDirect takes its value through a helper record: for "x" the number goes to "x_in",
    // and then "x" itself is processed. The test database must hold both.
    if (type == "mbboDirect")
        return putDouble((std::string(pv) + "_in").c_str(), strtod(value, NULL)) &&
               putDouble(fieldOf(pv, "PROC").c_str(), 1);
    DBADDR addr;
    if (dbNameToAddr(pv, &addr) != 0)
        return false;
    std::vector<double> values;
    if (addr.no_elements > 1) {
        if (numbers(words(value), values))
            return dbPutField(&addr, DBR_DOUBLE, values.data(), static_cast<long>(values.size())) == 0;
        // The terminating NUL is sent along, so "abc" writes 4 characters and a reader that stops
        // at the NUL sees no remains of a longer text.
        return putChars(pv, value, static_cast<long>(strlen(value) + 1));
    }
    double one;
    // Text that is no number, such as a menu choice, goes as a string, and so do 64-bit integers,
    // which a double could round.
    if (addr.field_type == DBF_STRING || int64Field(addr) || !number(value, one))
        return putString(pv, value);
    return putDouble(pv, one);
}

struct Target {
    // 'c' selects the coils; any other letter is read as holding registers by deviceHolds.
    char table;
    unsigned address;
};

// Takes a two-letter table name, a colon and an address: "hr:300" gives 'h' and 300. Base 0 lets
// the address be hexadecimal, so "hr:0x10" is 16. The text must have at least those three leading
// characters.
Target targetOf(const char *text)
{
    Target target = {text[0], static_cast<unsigned>(strtoul(text + 3, NULL, 0))};
    return target;
}

std::vector<unsigned> deviceHolds(ModbusSimServer &device, const Target &target, size_t n)
{
    std::vector<unsigned> held;
    for (size_t i = 0; i < n; i++) {
        // Addresses are 16 bits wide, so a range running past 65535 goes on at 0.
        uint16_t at = static_cast<uint16_t>(target.address + i);
        held.push_back(target.table == 'c' ? device.coil(at) : device.holding(at));
    }
    return held;
}

// Base 0 as in targetOf: "0x10" is 16, and a leading zero means octal, so "010" is 8.
std::vector<unsigned> wordsOf(const char *text)
{
    std::vector<unsigned> list;
    for (const std::string &word : words(text))
        list.push_back(static_cast<unsigned>(strtoul(word.c_str(), NULL, 0)));
    return list;
}

std::string listed(const std::vector<unsigned> &list)
{
    std::string text;
    for (unsigned value : list)
        text += (text.empty() ? "" : " ") + std::to_string(value);
    return text;
}

// Puts, waits for the completion, then for the device to hold WANT and the alarm.
void writeAndCheck(ModbusSimServer &device, const Leaves &c, const char *want, int stat, int sevr)
{
    putValue(c.pv, c.value);
    // Waits out an asynchronous write first, so the two checks below start after the record has
    // finished.
    waitCompleted(c.pv);
    Target target = targetOf(c.target);
    std::vector<unsigned> wanted = wordsOf(want), held;
    // The lambda stores each reading in held, so the test line below judges and prints the very
    // values on which the wait ended.
    waitFor([&] { return (held = deviceHolds(device, target, wanted.size())) == wanted; });
    testOk(held == wanted, "%s '%s': %s holds %s (want %s)", c.pv, c.value, c.target, listed(held).c_str(),
           listed(wanted).c_str());
    bool alarm = waitFor([&] { return alarmIs(c.pv, stat, sevr); });
    testOk(alarm, "%s '%s': alarm %d %d (have %s)", c.pv, c.value, stat, sevr, described(c.pv).c_str());
}

// Adds up the Modbus functions that write: single coil (5), single register (6), several coils
// (15), several registers (16) and masked register (22).
unsigned writesSent(ModbusSimServer &device)
{
    return device.requests(5) + device.requests(6) + device.requests(15) + device.requests(16) +
           device.requests(22);
}

}  // namespace

bool deviceCommand(ModbusSimServer &device, const std::string &line)
{
    std::string reply;
    if (device.command(line, reply))
        return true;
    testDiag("device command '%s': %s", line.c_str(), reply.c_str());
    return false;
}

void testShows(const Shows *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Shows &c = cases[i];
        // Value and alarm must both fit in the same round, so a right value with an alarm still to
        // clear keeps waiting.
        bool ok = waitFor([&c] { return valueShows(c.pv, c.value) && alarmIs(c.pv, c.stat, c.sevr); });
        testOk(ok, "%s: '%s' %d %d (have %s)", c.pv, c.value, c.stat, c.sevr, described(c.pv).c_str());
    }
}

// Gives two test results per case, one for what the device holds and one for the alarm.
void testLeaves(ModbusSimServer &device, const Leaves *cases, size_t n)
{
    for (size_t i = 0; i < n; i++)
        writeAndCheck(device, cases[i], cases[i].held, cases[i].stat, cases[i].sevr);
}

// Here each case's held words are what the device holds already, since no write may reach it.
// Unchanged words alone could hide a write of the same value, so the write requests are counted
// too; that adds one result to the two per case.
void testRefused(ModbusSimServer &device, const Leaves *cases, size_t n)
{
    unsigned before = writesSent(device);
    testLeaves(device, cases, n);
    unsigned after = writesSent(device);
    testOk(after == before, "refused writes: %u write requests sent", after - before);
}

// Writes each case twice, first with the device made to fail at the target and then with it
// working again, which gives four results per case. The target must hold zeros beforehand, because
// the first round expects zeros to remain there.
void testAnswered(ModbusSimServer &device, const Leaves *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Leaves &c = cases[i];
        std::string zeros;
        size_t count = wordsOf(c.held).size();
        for (size_t k = 0; k < count; k++)
            zeros += "0 ";
        // Covers as many addresses as the case has words: two words at "hr:100" give "fail
        // hr:100,2 4".
        deviceCommand(device, std::string("fail ") + c.target + "," + std::to_string(count) + " 4");
        writeAndCheck(device, c, zeros.c_str(), WRITE_ALARM, INVALID_ALARM);
        // Lifted before the second write, which must then land and clear the alarm without
        // anything else being done.
        deviceCommand(device, "fail off");
        writeAndCheck(device, c, c.held, NO_ALARM, NO_ALARM);
    }
}

void testBeforeFirstPoll(const char *const *pvs, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const char *pv = pvs[i];
        DBADDR addr;
        bool stamped = dbNameToAddr(pv, &addr) == 0 && waitFor([&addr] {
            dbCommon *record = addr.precord;
            // Processing writes the time stamp on other threads, so it is read under the record's
            // lock. Zero seconds means that no processing has stamped the record yet.
            dbScanLock(record);
            bool has = record->time.secPastEpoch != 0;
            dbScanUnlock(record);
            return has;
        });
        testOk(stamped, "%s: processed, it has a time stamp", pv);
        // Checked once, without a wait: the stamp above shows that the record was processed, and
        // waiting could let a first poll in.
        testOk(alarmIs(pv, UDF_ALARM, INVALID_ALARM),
               "%s: before its block's first poll UDF INVALID (have %s)", pv, described(pv).c_str());
    }
}

// Gives each layout four registers, so one of up to four words does not reach into the next: with
// first 100 the third layout starts at "hr:108".
void layoutPresets(const Layout *layouts, size_t n, unsigned first, std::vector<std::string> &presets)
{
    for (size_t i = 0; i < n; i++)
        presets.push_back("hr:" + std::to_string(first + 4 * i) + "=" + layouts[i].words);
}

// Uses the same addresses as layoutPresets for A; W lies 300 higher. The read and written ranges
// stay apart while there are at most 75 layouts, as 75 times 4 is 300.
void layoutLoads(const Layout *layouts, size_t n, unsigned first, std::vector<Load> &loads)
{
    for (size_t i = 0; i < n; i++) {
        const Layout &l = layouts[i];
        loads.push_back(Load{"devZephrunLayouts.db", std::string("T=") + l.type + ",IN=" + l.in + ",OUT=" + l.out +
                                                         ",A=" + std::to_string(first + 4 * i) +
                                                         ",W=" + std::to_string(first + 4 * i + 300)});
    }
}

// Reads each preset through its "l_in_" record, then writes the same value through "l_out_" and
// expects the same words at the address 300 higher. first must be the one given to layoutPresets
// and layoutLoads. Three results per layout.
void testLayouts(ModbusSimServer &device, const Layout *layouts, size_t n, unsigned first)
{
    for (size_t i = 0; i < n; i++) {
        const Layout &l = layouts[i];
        std::string in = std::string("l_in_") + l.type, out = std::string("l_out_") + l.type;
        std::string target = "hr:" + std::to_string(first + 4 * i + 300), held = l.words;
        // The presets separate words by commas, wordsOf by white space: "1,2" becomes "1 2".
        for (char &c : held)
            c = c == ',' ? ' ' : c;
        // This case and the write below borrow their texts from the strings above, which must
        // outlive the calls.
        Shows read = {in.c_str(), l.value, NO_ALARM, NO_ALARM};
        testShows(&read, 1);
        Leaves write = {out.c_str(), l.value, target.c_str(), held.c_str(), NO_ALARM, NO_ALARM};
        testLeaves(device, &write, 1);
    }
}

namespace {

// The lines of "dev", "late" and "gone" on RTU: even parity, as many devices have it.
const char *const lineSettings = "38400:8E1";

}  // namespace

// On RTU a new pseudo-terminal, whose master side the simulator serves (or nothing).
void configureLink(ModbusSimServer &device, const std::string &name, const std::string &rest, bool served,
                   Lines &lines)
{
    std::string port = served ? std::to_string(device.port()) : "1";  // port 1: refused
    if (lineKind == onTcp) {
        iocshCmd(("ZPR_LinkConfigure " + name + " 127.0.0.1 " + port + " " + rest).c_str());
    } else if (lineKind == onRtuTcp) {
        iocshCmd(("ZPR_RtuTcpConfigure " + name + " 127.0.0.1 " + port + " " + rest).c_str());
    } else {
        // Kept in the caller's list, because the line must stay open for as long as the IOC uses
        // its path.
        lines.emplace_back(new Pty);
        Pty &line = *lines.back();
        iocshCmd(("ZPR_SerialConfigure " + name + " " + line.path() + " " + lineSettings + " " + rest).c_str());
        // Hands the master side to the simulator. Without this the path can be opened, but nobody
        // answers on it.
        if (served)
            device.serveRtuOn(line.takeMaster());
    }
}

namespace {

void configureOtherLinks(ModbusSimServer &device, Lines &lines)
{
    configureLink(device, "late", "1 1 3600000", true, lines);
    iocshCmd("ZPR_PollConfigure late 3 0 10 3600000");
    // Where these tests run with a loopback of their own, nothing listens on port 1.
    configureLink(device, "gone", "1 1", false, lines);
}

}  // namespace

// Runs one test program from start to end: the simulated device, the IOC with its links, polls and
// records, the tests, then the shutdown in reverse. The return value is testDone's, for main to
// return.
int runFamily(const Family &family, const std::function<void(ModbusSimServer &)> &tests)
{
    // Zero leaves the number of tests open, as it depends on the family's cases.
    testPlan(0);
    testDiag("the links on %s", lineKindName());
    SimOptions options;
    // Port 0 lets the system choose a free port, so test programs can run side by side;
    // configureLink asks the device which one it got.
    options.port = 0;
    options.rtu = lineKind != onTcp;
    options.presets = family.presets;
    // Must come before the server is made, since the presets reach it through its options.
    layoutPresets(family.layouts, family.layoutCount, family.layoutsFrom, options.presets);
    ModbusSimServer device(options);
    if (!device.listening())
        testAbort("no Modbus server on 127.0.0.1: %s", device.error().c_str());
    device.start();

    iocLoad(devZephrunTestIoc_registerRecordDeviceDriver);
    Lines lines;
    // Links and polls are set up before the records are loaded and the IOC starts, so that device
    // support finds them when the records initialise.
    configureLink(device, "dev", "1 2", true, lines);
    for (const std::string &poll : family.polls)
        iocshCmd(("ZPR_PollConfigure dev " + poll).c_str());
    if (family.otherLinks)
        configureOtherLinks(device, lines);
    std::vector<Load> loads = family.loads;
    layoutLoads(family.layouts, family.layoutCount, family.layoutsFrom, loads);
    // Puts every load on the link "dev" by default: macros "A=1" become "L=dev,A=1", and empty
    // ones leave no trailing comma. A load that sets L itself comes later in the list and wins.
    for (const Load &load : loads)
        iocLoadRecords(load.file.c_str(), ("L=dev" + (load.macros.empty() ? "" : "," + load.macros)).c_str());
    if (family.beforeInit)
        family.beforeInit();
    iocStart();

    tests(device);

    // The IOC stops first, while the device can still answer its workers; then the device stops,
    // and the pseudo-terminals go last, when neither end uses them.
    iocStop();
    device.stop();
    lines.clear();
    return testDone();
}

#else

// Without a device the tests are never run: runFamily skips them.
void testShows(const Shows *, size_t) {}
void testLeaves(ModbusSimServer &, const Leaves *, size_t) {}
void testRefused(ModbusSimServer &, const Leaves *, size_t) {}
void testAnswered(ModbusSimServer &, const Leaves *, size_t) {}
void testBeforeFirstPoll(const char *const *, size_t) {}
void testLayouts(ModbusSimServer &, const Layout *, size_t, unsigned) {}
bool deviceCommand(ModbusSimServer &, const std::string &)
{
    return false;
}

int runFamily(const Family &, const std::function<void(ModbusSimServer &)> &)
{
    // One planned and skipped test makes the harness report a skip instead of a failure; the tests
    // function is not called.
    testPlan(1);
    testSkip(1, "built without libmodbus: no device to test against");
    return testDone();
}

#endif

// Names the kind of link for the test output; what is neither kind of RTU counts as Modbus/TCP.
const char *lineKindName()
{
    return lineKind == onRtu ? "RTU on a pseudo-terminal" : lineKind == onRtuTcp ? "RTU over TCP" : "Modbus/TCP";
}

// Decided at build time by the same macro as int64Field, so a test can leave out cases whose
// record types the base does not have.
bool newRecords()
{
#ifdef ZEPHRUN_INT64_RECORDS
    return true;
#else
    return false;
#endif
}

}  // namespace zephrunTest
