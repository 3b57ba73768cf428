// What only serial links have, in an IOC of the test's own on pseudo-terminals, against line
// devices scripted in the test (tests/support/Pty.h: several units on one line, and the faults
// no real server makes), the simulator as a line of two units and the simulator on RTU over
// TCP: each unit its own values; a silent unit paused while the line's other units keep their
// polls; a bad CRC, a frame cut short, noise ahead of an answer and an answer from another
// unit, each the READ or WRITE INVALID alarm of the records concerned (an answer refused, as
// an exception answer is) and counted, the port staying open; a late answer never taken for the next
// one; a port in use by another opener, and one that hangs up and comes back; unit 0's
// broadcast writes; ASCII; ZPR_Read, ZPR_Write and ZPR_Trace on a line; the report; and the
// commands' refusals, each configuring nothing.
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarm.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"

#include "Pty.h"
#include "devZephrunTestFixture.h"

#ifdef ZEPHRUN_HAVE_LIBMODBUS
#include "ModbusSimServer.h"
#endif

extern "C" int devZephrunTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

#ifdef ZEPHRUN_HAVE_LIBMODBUS

using namespace zephrunTest;

// How a unit of a scripted line answers.
enum Fault { answers, badCheck, cutShort, noiseFirst, otherUnit, late, silent };

const int lateMs = 1400;          // after the limit of line c (1 s), before its silence ends
const uint16_t lateValue = 57005; // what a late answer carries, never shown

// The units of one line, each with registers and coils of its own, answering RTU or ASCII
// frames; unit 0's writes reach every unit and are never answered.
class Units {
public:
    Units(std::vector<int> units, bool ascii) : ascii_(ascii)
    {
        for (int unit : units) {
            units_[unit].regs.assign(64, 0);
            units_[unit].coils.assign(64, false);
        }
    }
    void set(int unit, unsigned address, uint16_t value)
    {
        std::lock_guard<std::mutex> hold(lock_);
        units_[unit].regs.at(address) = value;
    }
    void setCoil(int unit, unsigned address, bool value)
    {
        std::lock_guard<std::mutex> hold(lock_);
        units_[unit].coils.at(address) = value;
    }
    uint16_t reg(int unit, unsigned address)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return units_[unit].regs.at(address);
    }
    bool coil(int unit, unsigned address)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return units_[unit].coils.at(address);
    }
    void fault(int unit, Fault fault)
    {
        std::lock_guard<std::mutex> hold(lock_);
        units_[unit].fault = fault;
    }
    unsigned requests(int unit)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return units_[unit].requests;
    }
    std::vector<LineDevice::Action> respond(const std::string &request);

private:
    struct Unit {
        std::vector<uint16_t> regs;
        std::vector<bool> coils;
        Fault fault = answers;
        unsigned requests = 0;
    };
    std::string answer(Unit &unit, const std::string &pdu, bool late);
    std::string frame(const std::string &bytes, Fault fault);
    std::mutex lock_;
    std::map<int, Unit> units_;
    const bool ascii_;
};

unsigned word(const std::string &bytes, size_t at)
{
    return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

void putWord(std::string &bytes, unsigned value)
{
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xFF);
}

std::string fromHex(const std::string &text)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(strtoul(text.substr(i, 2).c_str(), NULL, 16));
    return bytes;
}

// The answer PDU to a request PDU, the writes done; an exception for what the map lacks.
std::string Units::answer(Unit &unit, const std::string &pdu, bool lateAnswer)
{
    const unsigned fc = static_cast<unsigned char>(pdu[0]);
    const unsigned first = word(pdu, 1), count = word(pdu, 3);
    std::string out(1, static_cast<char>(fc));
    auto refuse = [&] { return std::string(1, static_cast<char>(fc | 0x80)) + std::string(1, 2); };
    switch (fc) {
    case 1:
    case 2: {
        if (first + count > unit.coils.size())
            return refuse();
        out += static_cast<char>((count + 7) / 8);
        for (unsigned byte = 0; byte < (count + 7) / 8; byte++) {
            unsigned bits = 0;
            for (unsigned bit = 0; bit < 8 && byte * 8 + bit < count; bit++)
                bits |= unit.coils[first + byte * 8 + bit] ? 1u << bit : 0;
            out += static_cast<char>(bits);
        }
        return out;
    }
    case 3:
    case 4:
        if (first + count > unit.regs.size())
            return refuse();
        out += static_cast<char>(2 * count);
        for (unsigned n = 0; n < count; n++)
            putWord(out, lateAnswer ? lateValue : unit.regs[first + n]);
        return out;
    case 5:
        unit.coils.at(first) = count == 0xFF00;
        return pdu.substr(0, 5);
    case 6:
        unit.regs.at(first) = static_cast<uint16_t>(count);
        return pdu.substr(0, 5);
    case 16:
        if (first + count > unit.regs.size())
            return refuse();
        for (unsigned n = 0; n < count; n++)
            unit.regs[first + n] = static_cast<uint16_t>(word(pdu, 6 + 2 * n));
        return pdu.substr(0, 5);
    default:
        return std::string(1, static_cast<char>(fc | 0x80)) + std::string(1, 1);
    }
}

// Unit and PDU framed, with the fault's damage.
std::string Units::frame(const std::string &bytes, Fault fault)
{
    std::string unitAndPdu = bytes;
    if (fault == otherUnit)
        unitAndPdu[0] = static_cast<char>(unitAndPdu[0] + 1);
    std::string framed = ascii_ ? asciiFrame(unitAndPdu) : withCrc(unitAndPdu);
    if (fault == badCheck) {
        size_t at = ascii_ ? framed.size() - 3 : framed.size() - 1;  // the LRC's low digit, the CRC's high byte
        framed[at] = ascii_ ? (framed[at] == '0' ? '1' : '0') : static_cast<char>(framed[at] ^ 0x5A);
    }
    if (fault == cutShort)
        framed.resize(framed.size() - 3);
    if (fault == noiseFirst)
        framed = std::string("\xFF\x13\x37", 3) + framed;
    return framed;
}

std::vector<LineDevice::Action> Units::respond(const std::string &request)
{
    std::string bytes = request;
    if (ascii_) {
        size_t end = request.find("\r\n");
        if (request.empty() || request[0] != ':' || end == std::string::npos)
            return {};
        bytes = fromHex(request.substr(1, end - 1));
        bytes.resize(bytes.size() - 1);  // the LRC
    } else {
        if (request.size() < 4 || withCrc(request.substr(0, request.size() - 2)) != request)
            return {};
        bytes.resize(bytes.size() - 2);  // the CRC
    }
    if (bytes.size() < 5)
        return {};
    std::lock_guard<std::mutex> hold(lock_);
    const int id = static_cast<unsigned char>(bytes[0]);
    if (id == 0) {
        for (auto &each : units_)
            answer(each.second, bytes.substr(1), false);
        return {};
    }
    auto found = units_.find(id);
    if (found == units_.end())
        return {};
    Unit &unit = found->second;
    unit.requests++;
    if (unit.fault == silent)
        return {};
    std::string pdu = answer(unit, bytes.substr(1), unit.fault == late);
    LineDevice::Action action;
    action.bytes = frame(std::string(1, static_cast<char>(id)) + pdu, unit.fault);
    action.delayMs = unit.fault == late ? lateMs : 0;
    return {action};
}

// A line: a pseudo-terminal whose master side a scripted device serves.
struct Line {
    Line(std::vector<int> units, bool ascii) : units(units, ascii) { serve(); }
    void serve()
    {
        device.reset(
            new LineDevice(pty.master(), [this](const std::string &request) { return units.respond(request); }));
    }
    Pty pty;
    Units units;
    std::unique_ptr<LineDevice> device;  // gone before the pty's master is closed
};

std::string pv(const char *name, const char *field)
{
    return std::string(name) + ":" + field;
}

double value(const char *name, const char *field)
{
    return fieldOr(pv(name, field).c_str(), -1);
}

// A counter as it is now: its record processed first (it is scanned only every 0.2 s).
double fresh(const char *name, const char *field)
{
    processAndWait(pv(name, field).c_str());
    return value(name, field);
}

std::string text(const char *name, const char *field)
{
    std::string got;
    getString(pv(name, field).c_str(), got);
    return got;
}

bool shows(const char *name, double want)
{
    std::string v = pv(name, "v");
    return fieldIs(v.c_str(), want) && fieldIs((v + ".SEVR").c_str(), NO_ALARM);
}

// A transaction that failed on the line, not by an exception answer: COMM INVALID.
bool commAlarm(const std::string &record)
{
    return fieldIs((record + ".STAT").c_str(), COMM_ALARM) && fieldIs((record + ".SEVR").c_str(), INVALID_ALARM);
}

bool readAlarm(const char *name)
{
    return commAlarm(pv(name, "v"));
}

// An answer that the line refused: the alarm of the reading or the writing, INVALID.
bool answerAlarm(const std::string &record, int stat)
{
    return fieldIs((record + ".STAT").c_str(), stat) && fieldIs((record + ".SEVR").c_str(), INVALID_ALARM);
}

// The errlog lines that begin with HEAD.
std::vector<std::string> linesFrom(const std::string &head)
{
    std::vector<std::string> found;
    for (const std::string &line : errlogLines())
        if (line.compare(0, head.size(), head) == 0)
            found.push_back(line);
    return found;
}

std::unique_ptr<Line> lineA, lineB, lineC, lineT;
std::unique_ptr<Pty> spare;  // a device no link uses, for the refusals of what follows it
std::unique_ptr<ModbusSimServer> overTcp;
// The simulator as a line of units 4 and 6 (links m and m6), a peer of its own beside the
// scripted lines.
std::unique_ptr<ModbusSimServer> simLine;
std::unique_ptr<Pty> simPty;
int takenFd = -1;  // holds line t's device as another opener would

// Units 1 (the link a), 2 and 3 (a2, a3) and the broadcast a0 on one RTU line at 19200 baud,
// limit 0.5 s; unit 5 on an ASCII line (b); unit 7 alone on line c, limit 1 s; unit 9 on line
// t, whose device another holder has taken; unit 1 of the simulator through RTU over TCP (r).
void configure()
{
    iocshCmd(("ZPR_SerialConfigure a " + lineA->pty.path() + " 19200:8E1 1 0.5 200").c_str());
    iocshCmd("ZPR_UnitConfigure a2 a 2");
    iocshCmd("ZPR_UnitConfigure a3 a 3");
    iocshCmd("ZPR_UnitConfigure a0 a 0");
    iocshCmd(("ZPR_SerialConfigure b " + lineB->pty.path() + " 9600:7E1:ascii 5 0.5 200").c_str());
    iocshCmd(("ZPR_SerialConfigure c " + lineC->pty.path() + " 38400:8N1 7 1 200").c_str());
    iocshCmd(("ZPR_SerialConfigure t " + lineT->pty.path() + " 115200:8O1 9 0.5 200").c_str());
    iocshCmd(("ZPR_RtuTcpConfigure r 127.0.0.1 " + std::to_string(overTcp->port()) + " 1 1 200").c_str());
    iocshCmd(("ZPR_SerialConfigure m " + simPty->path() + " 19200:8E1 4 0.5 200").c_str());
    iocshCmd("ZPR_UnitConfigure m6 m 6");
    for (const char *name : {"a", "a2", "a3", "a0", "b", "c", "t", "r", "m", "m6"})
        iocLoadRecords("devZephrunSerialTest.db", (std::string("N=") + name).c_str());
    iocLoadRecords("devZephrunSerialOther.db", NULL);
}

// The commands' refusals before iocInit: each its one line, and nothing configured.
struct Refusal {
    std::string command, line, name;  // the name that must not have been configured
};

std::vector<Refusal> refusals()
{
    char real[PATH_MAX] = "";
    if (!realpath(lineA->pty.path().c_str(), real))
        testDiag("%s: no real path", lineA->pty.path().c_str());
    std::string c = spare->path(), r = real;
    return {
        {"ZPR_SerialConfigure S3 /dev/null 19200:8E1 1 1",
         "ZPR_SerialConfigure S3: bad device '/dev/null' (a serial device: not a terminal)", "S3"},
        {"ZPR_SerialConfigure S4 /nonexist 19200:8E1 1 1",
         "ZPR_SerialConfigure S4: bad device '/nonexist' (a serial device: No such file or directory)", "S4"},
        {"ZPR_SerialConfigure S5 " + c + " 19201:8E1 1 1",
         "ZPR_SerialConfigure S5: baud '19201' is not one a serial port can be set to", "S5"},
        {"ZPR_SerialConfigure S6 " + c + " 19200:8X1 1 1",
         "ZPR_SerialConfigure S6: format '8X1' is not one of 8N1 8E1 8O1 8N2 7E1 7O1 7N2", "S6"},
        // The device of link a by its other path.
        {"ZPR_SerialConfigure S2 " + r + " 19200:8E1 1 1",
         "ZPR_SerialConfigure S2: device '" + r + "' is in use by link 'a'", "S2"},
        {"ZPR_SerialConfigure S7 " + c + " 19200:8E1 248 1", "ZPR_SerialConfigure S7: bad unit '248' (0 to 247)",
         "S7"},
        {"ZPR_SerialConfigure S8 " + c + " 19200:8E1", "ZPR_SerialConfigure S8: missing unit (0 to 247)", "S8"},
        {"ZPR_SerialConfigure a " + c + " 19200:8E1 1 1", "ZPR_SerialConfigure: duplicate link name 'a'", ""},
        {"ZPR_SerialConfigure S9 " + c + " 19200",
         "ZPR_SerialConfigure S9: serial settings '19200' are not BAUD:FORMAT[:ascii]", "S9"},
        {"ZPR_RtuTcpConfigure R1 127.0.0.1 0 1 1", "ZPR_RtuTcpConfigure R1: bad port '0' (1 to 65535)", "R1"},
        {"ZPR_RtuTcpConfigure R2 127.0.0.1", "ZPR_RtuTcpConfigure R2: missing port (1 to 65535)", "R2"},
        {"ZPR_RtuTcpConfigure R3 127.0.0.1 5020 255 1", "ZPR_RtuTcpConfigure R3: bad unit '255' (0 to 247)", "R3"},
        {"ZPR_UnitConfigure U3 a 255", "ZPR_UnitConfigure U3: bad unit '255' (0 to 247)", "U3"},
        {"ZPR_UnitConfigure U4 r 248", "ZPR_UnitConfigure U4: bad unit '248' (0 to 247)", "U4"},
    };
}

std::vector<Refusal> refused;
std::vector<std::string> refusedOutput;

void runRefusals()
{
    refused = refusals();
    for (const Refusal &c : refused)
        refusedOutput.push_back(shellOutput(c.command.c_str()));
}

void testRefusals()
{
    std::string report = shellOutput("dbior devZephrun 0");
    for (size_t i = 0; i < refused.size(); i++) {
        const Refusal &c = refused[i];
        bool configured = !c.name.empty() && (report.find("\n" + c.name + " ") != std::string::npos ||
                                              report.find("  " + c.name + " unit") != std::string::npos);
        testOk(refusedOutput[i] == c.line + "\n" && !configured, "%s: '%s'%s", c.command.c_str(),
               refusedOutput[i].c_str(), configured ? ", configured all the same" : "");
    }
}

// Each unit of line a its own value, read and written; the ASCII line's record types; RTU over
// TCP; and the link t, down while its device is taken, up once it is free.
void testValues()
{
    lineA->units.set(1, 0, 0x1A2B);
    lineA->units.set(2, 0, 0x2C3D);
    lineA->units.set(3, 0, 0x3E4F);
    bool each = waitFor([] { return shows("a", 0x1A2B) && shows("a2", 0x2C3D) && shows("a3", 0x3E4F); });
    testOk(each, "line a: units 1, 2, 3 each their own value (%g %g %g)", value("a", "v"), value("a2", "v"),
           value("a3", "v"));
    const struct {
        const char *name;
        int unit;
        int value;
    } writes[] = {{"a", 1, 4097}, {"a2", 2, 8738}, {"a3", 3, 13107}};
    for (const auto &w : writes)
        putDouble(pv(w.name, "w").c_str(), w.value);
    for (const auto &w : writes) {
        bool done = waitFor([&] {
            return lineA->units.reg(w.unit, 10) == w.value && fieldIs((pv(w.name, "w") + ".PACT").c_str(), 0);
        });
        testOk(done && fieldIs((pv(w.name, "w") + ".SEVR").c_str(), NO_ALARM),
               "%s: unit %d holds %u at hr 10, want %d (others %u %u %u)", w.name, w.unit,
               lineA->units.reg(w.unit, 10), w.value, lineA->units.reg(1, 10), lineA->units.reg(2, 10),
               lineA->units.reg(3, 10));
    }

    // ASCII: an INT16, a FLOAT32, a coil both ways, registers as text.
    lineB->units.set(5, 0, 0xFEDC);  // -292
    lineB->units.set(5, 20, 0x4049);  // 3.1415927
    lineB->units.set(5, 21, 0x0FDB);
    lineB->units.setCoil(5, 3, true);
    lineB->units.set(5, 30, 0x5A65);  // "Zephr"
    lineB->units.set(5, 31, 0x7068);
    lineB->units.set(5, 32, 0x7200);
    bool ascii = waitFor([] {
        return shows("b", -292) && fabs(fieldOr("b:f32", 0) - 3.14159274101257) < 1e-12 &&
               fieldIs("b:coil", 1) && fieldIs("b:f32.SEVR", NO_ALARM);
    });
    std::string string;
    getString("b:text", string);
    testOk(ascii && string == "Zephr", "ASCII: INT16 %g, FLOAT32 %.14f, coil %g, text '%s'", value("b", "v"),
           fieldOr("b:f32", 0), fieldOr("b:coil", -1), string.c_str());
    putDouble("b:set", 1);
    putDouble("b:w", -12345);
    bool written = waitFor([] {
        return lineB->units.coil(5, 4) && lineB->units.reg(5, 10) == 53191 && fieldIs("b:set.PACT", 0) &&
               fieldIs("b:w.PACT", 0) && fieldIs("b:w.SEVR", NO_ALARM) && fieldIs("b:set.SEVR", NO_ALARM);
    });
    testOk(written, "ASCII: coil 4 written %d, hr 10 holds %u (want 53191)", lineB->units.coil(5, 4) ? 1 : 0,
           lineB->units.reg(5, 10));

    overTcp->setHolding(0, 0x5A3C);
    bool tcp = waitFor([] { return shows("r", 0x5A3C); });
    putDouble("r:w", 0x3C5A);
    bool tcpWritten = waitFor([] { return overTcp->holding(10) == 0x3C5A && fieldIs("r:w.PACT", 0); });
    testOk(tcp && tcpWritten && fieldIs("r:w.SEVR", NO_ALARM), "RTU over TCP: read %g, wrote %u", value("r", "v"),
           overTcp->holding(10));
}

void testTaken()
{
    bool down = waitFor([] { return fieldIs("t:status", 0) && text("t", "error") == "ZPRC: Serial Port Busy"; });
    size_t said = errlogCount("devZephrun t: link down, errCode 0x00002800: ZPRC: Serial Port Busy");
    testOk(down && said == 1, "line t, its device taken: STATUS %g, LAST_ERROR '%s', its line %u times",
           value("t", "status"), text("t", "error").c_str(), static_cast<unsigned>(said));
    lineT->units.set(9, 0, 0x0909);
    close(takenFd);
    takenFd = -1;
    bool up = waitFor([] { return shows("t", 0x0909) && fieldIs("t:status", 1); });
    testOk(up && errlogCount("devZephrun t: link good again") == 1,
           "line t, its device free again: the link opens it (%g, STATUS %g)", value("t", "v"), value("t", "status"));
}

// A fault of unit 2's answers: the error that it is, and the counter that counts it.
struct FrameFault {
    Fault fault;
    const char *error;
    const char *counter;  // of crc, frame
};

const FrameFault frameFaults[] = {
    {badCheck, "ZPRC: RTU CRC Error", "crc"},
    {cutShort, "ZPRC: Short Frame", "frame"},
    {noiseFirst, "ZPRC: Wrong RES UNIT", "frame"},
    {otherUnit, "ZPRC: Wrong RES UNIT", "frame"},
};

// Each fault of unit 2 makes its read and its write INVALID, says what it was and is counted
// as it should, while units 1 and 3 on the same line keep their polls; once it is gone, unit 2
// reads again. The port is never closed.
void testFrameFaults()
{
    uint16_t next = 0x4101;
    for (const FrameFault &f : frameFaults) {
        double crc = fresh("a2", "crc"), frame = fresh("a2", "frame"), noans = fresh("a2", "noans");
        lineA->units.fault(2, f.fault);
        bool alarmed = waitFor([&] {
            return answerAlarm(pv("a2", "v"), READ_ALARM) && text("a2", "error") == f.error &&
                   value("a2", f.counter) > (f.counter[0] == 'c' ? crc : frame);
        });
        putDouble("a2:w", next);
        bool writeAlarm = waitFor([] { return fieldIs("a2:w.PACT", 0) && answerAlarm("a2:w", WRITE_ALARM); });
        lineA->units.set(1, 0, next + 1);
        lineA->units.set(3, 0, next + 3);
        bool others = waitFor([&] { return shows("a", next + 1) && shows("a3", next + 3); });
        bool counted = f.counter[0] == 'c' ? fresh("a2", "frame") == frame : fresh("a2", "crc") == crc;
        counted = counted && fresh("a2", "noans") == noans;
        testOk(alarmed && writeAlarm && counted,
               "unit 2 answering with fault %d: its read READ and its write WRITE INVALID, '%s', %s %g -> %g (crc %g, "
               "frame %g, no answer %g)",
               f.fault, text("a2", "error").c_str(), f.counter, f.counter[0] == 'c' ? crc : frame,
               value("a2", f.counter), value("a2", "crc"), value("a2", "frame"), value("a2", "noans"));
        testOk(others, "beside it units 1 and 3 keep their polls (%g, %g)", value("a", "v"), value("a3", "v"));
        lineA->units.fault(2, answers);
        lineA->units.set(2, 0, next + 2);
        bool back = waitFor([&] { return shows("a2", next + 2); });
        testOk(back, "unit 2 reads again: %g", value("a2", "v"));
        next = static_cast<uint16_t>(next + 0x111);
    }
    waitFor([] { return value("a", "packets") > 0; });
    testOk(value("a", "connects") == 1 && value("a", "status") == 1,
           "line a stayed open through them all: CONNECTS %g, STATUS %g",
           value("a", "connects"), value("a", "status"));
}

// The simulator's line: each unit its own value and its own writes; unit 6 switched off is
// paused while unit 4 keeps its polls, and comes back.
void testSimulatorLine()
{
    simLine->setHolding(4, 0, 0x4C4D);
    simLine->setHolding(6, 0, 0x6E6F);
    bool each = waitFor([] { return shows("m", 0x4C4D) && shows("m6", 0x6E6F); });
    testOk(each, "the simulator's line: units 4 and 6 each their own value (%g, %g)", value("m", "v"),
           value("m6", "v"));
    putDouble("m:w", 1234);
    putDouble("m6:w", 5678);
    bool written = waitFor([] {
        return simLine->holding(4, 10) == 1234 && simLine->holding(6, 10) == 5678 && fieldIs("m:w.PACT", 0) &&
               fieldIs("m6:w.PACT", 0);
    });
    testOk(written && fieldIs("m:w.SEVR", NO_ALARM) && fieldIs("m6:w.SEVR", NO_ALARM),
           "the simulator's line: unit 4 holds %u, unit 6 %u at hr 10", simLine->holding(4, 10),
           simLine->holding(6, 10));
    simLine->silenceUnit(6, true);
    bool paused = waitFor([] { return readAlarm("m6") && fieldIs("m6:status", 0); });
    simLine->setHolding(4, 0, 0x4E4F);
    bool other = waitFor([] { return shows("m", 0x4E4F) && fieldIs("m:status", 1); });
    std::vector<std::string> said = linesFrom("devZephrun m6: unit 6 did not answer in 0.5 s, errCode 0x00002300");
    bool serves = said.size() == 1 && said[0].find(", the connection serves the other units") != std::string::npos;
    testOk(paused && other && serves,
           "unit 6 switched off: COMM INVALID, STATUS %g, unit 4 polled on (%g), '%s'", value("m6", "status"),
           value("m", "v"), said.empty() ? "" : said[0].c_str());
    simLine->setHolding(6, 0, 0x6A6B);
    simLine->silenceUnit(6, false);
    bool again = waitFor([] { return shows("m6", 0x6A6B) && fieldIs("m6:status", 1); });
    testOk(again && errlogCount("devZephrun m6: unit 6 answers again") == 1 && fresh("m", "connects") == 1,
           "unit 6 answers again (%g), CONNECTS %g", value("m6", "v"), value("m", "connects"));
}

// Unit 3 falls silent: its records INVALID, its STATUS 0, its line; units 1 and 2 keep their
// polls, the port stays open; it answers again, with its line.
void testSilentUnit()
{
    lineA->units.fault(3, silent);
    bool paused = waitFor([] { return readAlarm("a3") && fieldIs("a3:status", 0); });
    lineA->units.set(1, 0, 0x1357);
    lineA->units.set(2, 0, 0x2468);
    bool others = waitFor([] { return shows("a", 0x1357) && shows("a2", 0x2468) && fieldIs("a2:status", 1); });
    const std::string head =
        "devZephrun a3: unit 3 did not answer in 0.5 s, errCode 0x00002300: ZPRC: No Response; paused for ";
    const std::string tail = " s, the connection serves the other units";
    std::vector<std::string> said = linesFrom(head);
    bool line = said.size() == 1 && said[0].size() > tail.size() &&
                said[0].compare(said[0].size() - tail.size(), tail.size(), tail) == 0;
    testOk(paused && line, "unit 3 silent: COMM INVALID, STATUS %g, LAST_ERROR '%s', its line: '%s'",
           value("a3", "status"), text("a3", "error").c_str(), said.empty() ? "" : said[0].c_str());
    testOk(others && value("a", "connects") == 1, "units 1 and 2 keep their polls (%g, %g), CONNECTS %g",
           value("a", "v"), value("a2", "v"), value("a", "connects"));
    bool reported =
        waitFor([] { return shellOutput("dbior devZephrun 0").find("\n  a3 unit 3 paused\n") != std::string::npos; });
    testOk(reported, "the report shows unit 3 paused");
    bool counted = waitFor([] { return value("a3", "noans") > 0; });
    testOk(counted && value("a", "noans") == 0 && value("a2", "noans") == 0,
           "no answers counted for unit 3 alone: %g (units 1 and 2: %g, %g)", value("a3", "noans"),
           value("a", "noans"), value("a2", "noans"));
    lineA->units.set(3, 0, 0x3579);
    lineA->units.fault(3, answers);
    bool again = waitFor([] { return shows("a3", 0x3579) && fieldIs("a3:status", 1); });
    testOk(again && errlogCount("devZephrun a3: unit 3 answers again") == 1, "unit 3 answers again: %g, its line",
           value("a3", "v"));
}

// Unit 0: a write reaches every unit of the line, unanswered and not missed; a read of it
// cannot be, and says so.
void testBroadcast()
{
    double noans = fresh("a0", "noans");
    putDouble("a0:w", 0x2B3C);
    bool done = waitFor([] {
        return lineA->units.reg(1, 12) == 0x2B3C && lineA->units.reg(2, 12) == 0x2B3C &&
               lineA->units.reg(3, 12) == 0x2B3C && fieldIs("a0:w.PACT", 0);
    });
    testOk(done && fieldIs("a0:w.SEVR", NO_ALARM) && fresh("a0", "noans") == noans,
           "broadcast write: units 1, 2, 3 hold %u %u %u at hr 12, the write good, no answer missed (%g)",
           lineA->units.reg(1, 12), lineA->units.reg(2, 12), lineA->units.reg(3, 12), value("a0", "noans"));
    processAndWait("a0:r");
    bool refused = waitFor([] {
        return commAlarm("a0:r") && text("a0", "error") == "ZPRC: Broadcast Read";
    });
    testOk(refused, "a read of unit 0: COMM INVALID, '%s'", text("a0", "error").c_str());
}

// The ASCII line's bad LRC is its CRC_ERRORS, and the report calls it so.
void testAsciiCheck()
{
    double crc = fresh("b", "crc");
    lineB->units.fault(5, badCheck);
    bool alarmed = waitFor(
        [&] { return answerAlarm(pv("b", "v"), READ_ALARM) && text("b", "error") == "ZPRC: ASCII LRC Error" && value("b", "crc") > crc; });
    lineB->units.fault(5, answers);
    lineB->units.set(5, 0, 0x0B0B);
    bool again = waitFor([] { return shows("b", 0x0B0B); });
    testOk(alarmed && again && fresh("b", "frame") == 0 && value("b", "connects") == 1,
           "ASCII: a bad LRC is READ INVALID, counted as a check error (%g), the line stays open (CONNECTS %g)",
           value("b", "crc"), value("b", "connects"));
}

// Unit 7 alone on line c answers late: no answer in time, paused (with no other unit to
// serve), and the late answer is never shown; then it answers again.
void testLateAnswer()
{
    const unsigned before = lineC->units.requests(7);
    lineC->units.fault(7, late);
    bool missed = waitFor([] { return readAlarm("c") && text("c", "error") == "ZPRC: No Response"; });
    // Three late answers at least, each followed by a request of its own.
    bool several = waitFor([&] { return lineC->units.requests(7) >= before + 4; }, 60);
    const std::string header = "c " + lineC->pty.path() + " 38400:8N1 RTU connected, paused\n";
    bool reported = waitFor([&] { return shellOutput("dbior devZephrun 0").find(header) != std::string::npos; });
    testOk(reported, "the report: '%s'", header.substr(0, header.size() - 1).c_str());
    lineC->units.set(7, 0, 0x0707);
    lineC->units.fault(7, answers);
    bool again = waitFor([] { return shows("c", 0x0707); });
    const std::string said =
        "devZephrun c: unit 7 did not answer in 1 s, errCode 0x00002300: ZPRC: No Response; paused for ";
    std::vector<std::string> lines = linesFrom(said);
    bool alone = lines.size() == 1 && lines[0].find("the connection serves") == std::string::npos;
    testOk(missed && alone, "line c's one unit late: COMM INVALID, '%s', its line '%s'", text("c", "error").c_str(),
           lines.empty() ? "" : lines[0].c_str());
    testOk(several && again && fieldIs("c:sawLate", 0),
           "%u requests meanwhile, the late answers' %u never shown, and the next good answer is (%g)",
           lineC->units.requests(7) - before, lateValue, value("c", "v"));
    testOk(errlogCount("devZephrun c: unit 7 answers again") == 1 && fresh("c", "connects") == 1 &&
               fresh("c", "noans") >= 3 && fresh("c", "frame") == 0,
           "unit 7 answers again; CONNECTS %g, no answer %g, frame errors %g", value("c", "connects"),
           value("c", "noans"), value("c", "frame"));
}

// An RTU frame as the trace shows it: "07 | 03 00 28 00 02 | 44 65".
std::string traceBytes(const std::string &frame)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < frame.size(); i++) {
        snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(frame[i]));
        text += (i == 0 ? "" : i == 1 || i == frame.size() - 2 ? " | " : " ") + std::string(byte);
    }
    return text;
}

// ZPR_Read, ZPR_Write and ZPR_Trace on line c: the trace shows the RTU frames with their CRC.
void testShell()
{
    lineC->units.set(7, 40, 0x0A0B);
    lineC->units.set(7, 41, 0xFFFE);
    StdoutCatch console;
    iocshCmd("ZPR_Trace 1 c");
    std::string read = shellOutput("ZPR_Read c 3 40 2");
    std::string write = shellOutput("ZPR_Write c 6 42 -3");
    iocshCmd("ZPR_Trace 0 c");
    std::string traced = console.text();
    testOk(read.find("2571") != std::string::npos && read.find("65534") != std::string::npos,
           "ZPR_Read c 3 40 2: '%s'", read.c_str());
    testOk(lineC->units.reg(7, 42) == 65533, "ZPR_Write c 6 42 -3: '%s', unit 7 holds %u", write.c_str(),
           lineC->units.reg(7, 42));
    // The request and its answer, unit | PDU | CRC, as the line carries them.
    const std::string wanted[] = {
        "c >> 8: " + traceBytes(withCrc(std::string("\x07\x03\x00\x28\x00\x02", 6))),
        "c << 9: " + traceBytes(withCrc(std::string("\x07\x03\x04\x0A\x0B\xFF\xFE", 7))),
    };
    bool both = true;
    for (const std::string &want : wanted)
        both = testOk(traced.find(want + "\n") != std::string::npos, "ZPR_Trace: '%s'", want.c_str()) && both;
    if (!both)
        testDiag("traced: %s", traced.c_str());
}

// The report: each line's header, and its counters as the link records show them.
void testReport()
{
    for (const char *name : {"a2", "b"})
        for (const char *counter : {"crc", "frame", "noans"})
            fresh(name, counter);
    std::string report = shellOutput("dbior devZephrun 1");
    const std::string wanted[] = {
        "a " + lineA->pty.path() + " 19200:8E1 RTU connected\n",
        "b " + lineB->pty.path() + " 9600:7E1:ascii connected\n",
        "c " + lineC->pty.path() + " 38400:8N1 RTU connected\n",
        "r 127.0.0.1:" + std::to_string(overTcp->port()) + " RTU over TCP connected\n",
        "  a2 unit 2 answering\n",
    };
    for (const std::string &line : wanted)
        testOk(report.find(line) != std::string::npos, "dbior devZephrun 1: '%s'",
               line.substr(0, line.size() - 1).c_str());
    // After a header, its counters; the checks counted by kind.
    auto counters = [&](const std::string &head) {
        size_t at = report.find(head);
        if (at == std::string::npos)
            return std::string();
        at = report.find('\n', at) + 1;
        return report.substr(at, report.find('\n', at) - at);
    };
    char want[160];
    snprintf(want, sizeof want, "CRC errors %g, frame errors %g, no answer %g, last error", value("a2", "crc"),
             value("a2", "frame"), value("a2", "noans"));
    std::string unit2 = counters("  a2 unit 2");
    testOk(unit2.find(want) != std::string::npos && value("a2", "crc") >= 1 && value("a2", "frame") >= 3,
           "unit 2's counters: '%s'", unit2.c_str());
    std::string ascii = counters("b " + lineB->pty.path());
    snprintf(want, sizeof want, "LRC errors %g, frame errors 0, no answer 0, last error", value("b", "crc"));
    testOk(ascii.compare(0, 12, "  connects 1") == 0 && ascii.find(want) != std::string::npos,
           "the ASCII line's counters: '%s'", ascii.c_str());
    std::string rtuTcp = counters("r 127.0.0.1");
    testOk(rtuTcp.find("CRC errors 0, frame errors 0, no answer 0") != std::string::npos, "RTU over TCP's: '%s'",
           rtuTcp.c_str());
}

// Line c hangs up (its device unplugged): the link goes down with its reason; a device behind
// the same path again, and it is good.
void testHangUp()
{
    lineC->device.reset();
    lineC->pty.hangUp();
    bool down = waitFor([] { return fieldIs("c:status", 0) && readAlarm("c"); });
    std::string error = text("c", "error");
    size_t said = linesFrom("devZephrun c: link down, errCode 0x00002a00: ZPRC: Serial I/O Error").size();
    testOk(down && said == 1, "line c hung up: STATUS %g, LAST_ERROR '%s', its line %u times", value("c", "status"),
           error.c_str(), static_cast<unsigned>(said));
    lineC->pty.reopen();
    lineC->serve();
    lineC->units.set(7, 0, 0x7007);
    bool up = waitFor([] { return shows("c", 0x7007) && fieldIs("c:status", 1) && fieldIs("c:connects", 2); });
    testOk(up && errlogCount("devZephrun c: link good again") == 1, "line c back: %g, CONNECTS %g, its line",
           value("c", "v"), value("c", "connects"));
}

#endif

}  // namespace

MAIN(devZephrunSerialTest)
{
    testPlan(0);
#ifdef ZEPHRUN_HAVE_LIBMODBUS
    lineA.reset(new Line({1, 2, 3}, false));
    lineB.reset(new Line({5}, true));
    lineC.reset(new Line({7}, false));
    lineT.reset(new Line({9}, false));
    spare.reset(new Pty);
    SimOptions options;
    options.port = 0;
    options.rtu = true;
    overTcp.reset(new ModbusSimServer(options));
    if (!overTcp->listening())
        testAbort("no RTU over TCP server on 127.0.0.1: %s", overTcp->error().c_str());
    overTcp->start();
    SimOptions line;
    line.rtu = true;
    line.port = 0;
    line.units = {4, 6};
    simLine.reset(new ModbusSimServer(line));
    simPty.reset(new Pty);
    simLine->serveRtuOn(simPty->takeMaster());
    // Another holder of line t's device, as another process would be.
    takenFd = open(lineT->pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (takenFd < 0 || flock(takenFd, LOCK_EX | LOCK_NB) != 0)
        testAbort("%s: cannot be held", lineT->pty.path().c_str());

    iocLoad(devZephrunTestIoc_registerRecordDeviceDriver);
    configure();
    runRefusals();
    iocStart();

    testRefusals();
    testValues();
    testTaken();
    testFrameFaults();
    testSimulatorLine();
    testSilentUnit();
    testBroadcast();
    testAsciiCheck();
    testLateAnswer();
    testShell();
    testReport();
    testHangUp();

    iocStop();
    overTcp->stop();
    simLine->stop();
    simLine.reset();
    simPty.reset();
    for (std::unique_ptr<Line> *line : {&lineA, &lineB, &lineC, &lineT})
        line->reset();
    spare.reset();
#else
    testSkip(1, "built without libmodbus: no device to test against");
#endif
    return testDone();
}
