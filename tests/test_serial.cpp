// RTU and ASCII links: serial lines as pseudo-terminal pairs served by the simulator
// (libmodbus's RTU server) or by a scripted device for the faults a real one does not make,
// and RTU over TCP against the simulator.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "FakeDevice.h"
#include "LinkProbe.h"
#include "ModbusSimServer.h"
#include "Pty.h"
#include "Zephrun.h"
#include "iocsh.h"

namespace {

// Runs RTU and ASCII links against a device at the other end of a pseudo-terminal, and RTU over
// TCP against the simulator. Tests of normal service use the simulator, while a scripted device
// sends damaged, late or foreign frames. Each scenario checks the return value, the last error,
// the counters and often a second transaction on the same link. The rule behind most checks is
// that a bad or missing answer fails one transaction and leaves the port open, whereas a failure
// of the port or connection takes the link down.
const unsigned limit = 1;  // seconds per transaction

std::string bytes(const std::string &hex)
{
    return hexBytes(hex);
}

unsigned lastErr(ModBusTCP_Link link)
{
    unsigned code = 0;
    ZPR_GetLastErr(link, &code);
    return code;
}

int linkStat(ModBusTCP_Link link)
{
    int stat = -1;
    ZPR_GetLinkStat(link, &stat);
    return stat;
}

// Takes the accessor as a parameter, so one helper reads any of the unsigned counters. It gives 0
// if the accessor stores nothing.
unsigned counter(int (*get)(ModBusTCP_Link, unsigned *), ModBusTCP_Link link)
{
    unsigned value = 0;
    get(link, &value);
    return value;
}

// Switches the trace on for one scope, through the shell command instead of a direct call. The
// destructor also runs when an assertion leaves the scope early, so trace lines do not spill into
// the captures of later tests.
class TraceLines {
public:
    TraceLines() { iocshCmd("ZPR_Trace 1"); }
    ~TraceLines() { iocshCmd("ZPR_Trace 0"); }
};

// ---------------------------------------------------------------------------------------
// Settings and links

struct SettingsCase {
    const char *text;
    int result;
    unsigned baud;
    const char *format;  // data bits, parity, stop bits, then 'a' for ASCII
    const char *why;     // part of the reason
};

// The refused rows show how strict the parser is. Formats are case-sensitive, and 7N1 is refused
// although 7N2 is accepted. A baud rate has to be one of the known values with no sign or blank
// around it. What follows the second colon is taken whole as the mode, so "ascii:x" is refused
// under that name.
const SettingsCase settingsCases[] = {
    {"19200:8E1", 0, 19200, "8E1", nullptr},
    {"9600:7E1:ascii", 0, 9600, "7E1a", nullptr},
    {"115200:8N1", 0, 115200, "8N1", nullptr},
    {"38400:8O1", 0, 38400, "8O1", nullptr},
    {"4800:8N2", 0, 4800, "8N2", nullptr},
    {"1200:7O1", 0, 1200, "7O1", nullptr},
    {"57600:7N2:ascii", 0, 57600, "7N2a", nullptr},
    {"19200:7N1", -1, 0, nullptr, "format '7N1'"},
    {"19200:8e1", -1, 0, nullptr, "format '8e1'"},
    {"19200:9N1", -1, 0, nullptr, "format '9N1'"},
    {"19201:8N1", -1, 0, nullptr, "baud '19201'"},
    {"-9600:8N1", -1, 0, nullptr, "baud '-9600'"},
    {"9600 :8N1", -1, 0, nullptr, "baud '9600 '"},
    {"99999999999:8N1", -1, 0, nullptr, "baud"},
    {"19200", -1, 0, nullptr, "BAUD:FORMAT"},
    {"19200:8N1:rtu", -1, 0, nullptr, "mode 'rtu'"},
    {"19200:8N1:ascii:x", -1, 0, nullptr, "mode 'ascii:x'"},
    {"", -1, 0, nullptr, "no serial settings"},
};

TEST(SerialSettings, ParsesEveryFormatAndRefusesTheRestWithAReason)
{
    for (const SettingsCase &c : settingsCases) {
        ZPR_SerialSettings s;
        // The fill keeps a field that the parser left unset from holding the expected value by
        // chance.
        memset(&s, 0xA5, sizeof s);
        char why[120] = "";
        EXPECT_EQ(c.result, ZPR_ParseSerialSettings(c.text, &s, why, sizeof why)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.baud, s.baud) << c.text;
            // Puts the parsed fields back into text to compare them at once: 7, 'E', 1 and ascii
            // give "7E1a".
            std::string format = std::to_string(s.dataBits) + s.parity + std::to_string(s.stopBits) +
                                 (s.ascii ? "a" : "");
            EXPECT_EQ(c.format, format) << c.text;
        } else {
            // Only a fragment of the reason is compared, so the wording around it may change.
            EXPECT_NE(nullptr, strstr(why, c.why)) << c.text << ": " << why;
        }
    }
    // A null text is refused even when there is nowhere to put the settings or the reason.
    EXPECT_EQ(-1, ZPR_ParseSerialSettings(nullptr, nullptr, nullptr, 0));
}

TEST(SerialLinks, RefuseBadArgumentsWithALineAndKeepTheirKind)
{
    struct Case {
        const char *name, *device, *settings;
        unsigned unit;
        const char *line;
    };
    // Each row has a single bad argument, so the line printed tells which check refused it. Unit
    // 255 is refused on a serial line, while the TCP link made further down accepts it.
    const Case cases[] = {
        {"", "/dev/null", "9600:8N1", 1, "No deviceName specified"},
        {"s", "", "9600:8N1", 1, "No serial device specified"},
        {"s", "/dev/x", "9600:8X1", 1, "format '8X1' is not one of"},
        {"s", "/dev/x", "9600:8N1", 248, "UNIT 248 is invalid"},
        {"s", "/dev/x", "9600:8N1", 255, "UNIT 255 is invalid"},
    };
    for (const Case &c : cases) {
        Capture capture;
        EXPECT_EQ(nullptr, ZPR_InitSerial(c.name, c.device, c.settings, static_cast<unsigned char>(c.unit)));
        capture.stop();
        EXPECT_NE(std::string::npos, capture.out().find(c.line)) << capture.out();
    }
    {
        Capture capture;
        // Port 0 is an error for RTU over TCP, whereas ZPR_Init accepts it and uses the Modbus
        // port. The other two calls are refused for unit 255 and for an address with a part above
        // 255.
        EXPECT_EQ(nullptr, ZPR_InitRtuTcp("t", "127.0.0.1", 0, 1));
        EXPECT_EQ(nullptr, ZPR_InitRtuTcp("t", "127.0.0.1", 4001, 255));
        EXPECT_EQ(nullptr, ZPR_InitRtuTcp("t", "127.0.0.300", 4001, 1));
    }

    // None of these three links is connected in this test, so it needs neither the device nor a
    // server.
    ModBusTCP_Link serial = ZPR_InitSerial("s", "/dev/ttyS7", "9600:7E1:ascii", 0);
    ModBusTCP_Link rtuTcp = ZPR_InitRtuTcp("t", "127.0.0.1", 4001, 247);
    ModBusTCP_Link tcp = ZPR_Init("m", "127.0.0.1", 0, 255);
    ASSERT_TRUE(serial && rtuTcp && tcp);
    int kind = -1;
    ZPR_GetKind(serial, &kind);
    EXPECT_EQ(ZPR_KIND_ASCII, kind);
    ZPR_GetKind(rtuTcp, &kind);
    EXPECT_EQ(ZPR_KIND_RTU_TCP, kind);
    ZPR_GetKind(tcp, &kind);
    EXPECT_EQ(ZPR_KIND_TCP, kind);
    EXPECT_STREQ("/dev/ttyS7", ZPR_GetDevice(serial));
    // A link without a serial port has no device path, and asking for its serial settings fails as
    // well.
    EXPECT_EQ(nullptr, ZPR_GetDevice(rtuTcp));
    ZPR_SerialSettings s;
    ASSERT_EQ(0, ZPR_GetSerialSettings(serial, &s));
    EXPECT_EQ(9600u, s.baud);
    EXPECT_EQ(7, s.dataBits);
    EXPECT_EQ('E', s.parity);
    EXPECT_EQ(-1, ZPR_GetSerialSettings(tcp, &s));

    // The unit changes between transactions within each kind's range.
    const struct {
        ModBusTCP_Link link;
        unsigned unit;
        int result;
    } units[] = {
        {serial, 247, 0}, {serial, 248, -1}, {serial, 255, -1}, {rtuTcp, 0, 0},
        {tcp, 255, 0},    {tcp, 0, 0},       {tcp, 250, -1},    {tcp, 17, 0},
    };
    // The rows run in order on the same links, and a refused unit must leave the previous one in
    // place. The serial link is set to 247 and still has it after 248 and 255 are refused.
    for (const auto &u : units) {
        unsigned char before = 0, after = 0;
        ZPR_GetUNIT(u.link, &before);
        EXPECT_EQ(u.result, ZPR_SetUNIT(u.link, static_cast<unsigned char>(u.unit))) << u.unit;
        ZPR_GetUNIT(u.link, &after);
        EXPECT_EQ(u.result == 0 ? u.unit : before, after) << u.unit;
    }
    EXPECT_EQ(-1, ZPR_SetUNIT(nullptr, 1));
    ZPR_Release(serial);
    ZPR_Release(rtuTcp);
    ZPR_Release(tcp);
}

// ---------------------------------------------------------------------------------------
// The simulator on a pseudo-terminal

class SimLine : public ::testing::Test {
protected:
    // The simulator gets the master side before the link opens the other end by its path, so a
    // device is there from the first request on.
    void SetUp() override
    {
        server.reset(new ModbusSimServer(rtuOptions()));
        server->serveRtuOn(pty.takeMaster());
        link = ZPR_InitSerial("line", pty.path().c_str(), "115200:8N1", 1);
        ASSERT_NE(nullptr, link);
        ASSERT_EQ(0, ZPR_Connect(link, limit));
    }
    void TearDown() override
    {
        // A test may release the link itself and set it to null, as the one with the second opener
        // does.
        if (link)
            ZPR_Release(link);
        server.reset();
    }
    // Shared by SetUp and the test that brings a second simulator to the same line, so both serve
    // unit 1 with the same map.
    static SimOptions rtuOptions()
    {
        SimOptions options;
        options.rtu = true;
        options.port = 0;
        options.address = "127.0.0.1";
        options.unit = 1;
        return options;
    }
    // Declared before the server and therefore destroyed after it.
    Pty pty;
    std::unique_ptr<ModbusSimServer> server;
    ModBusTCP_Link link = nullptr;
};

TEST_F(SimLine, EveryReadAndWriteCodeReachesTheDevice)
{
    // Writes land in the device's map, reads give it back, on both sides of a byte.
    const unsigned short words[] = {0x1234, 0xFEDC, 0x00FF, 0x8001, 0x7F80};
    EXPECT_EQ(0, ZPR_Function16(link, 300, 5, words, limit));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(words[i], server->holding(static_cast<uint16_t>(300 + i)));
    EXPECT_EQ(0, ZPR_Function6(link, 306, 0xBEEF, limit));
    EXPECT_EQ(0xBEEF, server->holding(306));

    unsigned short got[7] = {};
    // Reads 300 to 306 in one go. The first five words come from the multiple write, 305 was not
    // written, and the last is the single write to 306.
    EXPECT_EQ(0, ZPR_Function3(link, 300, 7, got, limit));
    EXPECT_EQ(0x1234, got[0]);
    EXPECT_EQ(0x7F80, got[4]);
    EXPECT_EQ(0xBEEF, got[6]);
    EXPECT_EQ(0, ZPR_Function4(link, 1003, 3, got, limit));  // input registers hold their address
    EXPECT_EQ(1003, got[0]);
    EXPECT_EQ(1005, got[2]);

    const unsigned char coils[] = {0xA5, 0x03};  // 10 coils: 1,0,1,0,0,1,0,1, 1,1
    EXPECT_EQ(0, ZPR_Function15(link, 21, 10, coils, limit));
    const bool expected[] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(expected[i], server->coil(static_cast<uint16_t>(21 + i))) << i;
    EXPECT_EQ(0, ZPR_Function5(link, 40, 1, limit));
    EXPECT_TRUE(server->coil(40));
    unsigned char bits[2] = {};
    // Asks for one coil more than was written, so the second byte has a bit that must be 0 beside
    // the two that are on.
    EXPECT_EQ(0, ZPR_Function1(link, 21, 11, bits, limit));
    EXPECT_EQ(0xA5, bits[0]);
    EXPECT_EQ(0x03, bits[1]);  // coil 31 is off
    EXPECT_EQ(0, ZPR_Function2(link, 3, 10, bits, limit));  // inputs: every third on
    // Inputs 3, 6, 9 and 12 are on, which are bits 0, 3, 6 and 9 when counted from input 3. That
    // makes 0x49 in the first byte and 0x02 in the second.
    EXPECT_EQ(0x49, bits[0]);
    EXPECT_EQ(0x02, bits[1]);

    const unsigned short written[] = {0x0A0B, 0xC0D0};
    unsigned short readBack[3] = {};
    EXPECT_EQ(0, ZPR_Function23(link, 400, 3, readBack, 401, 2, written, limit));
    EXPECT_EQ(0x0A0B, server->holding(401));
    // The third word read is register 402, written by the same request, so the device wrote before
    // it read.
    EXPECT_EQ(0xC0D0, readBack[2]);

    // Mask Write Register: its answer, the whole request, framed as the others'.
    EXPECT_EQ(0, ZPR_Function22(link, 306, 0xFF0F, 0x00A0, limit));
    EXPECT_EQ(0xBEAF, server->holding(306));

    EXPECT_EQ(ZPRC_NO_ERROR, lastErr(link));
    // Ten transactions, one for each function code used. The checks on the server object send
    // nothing.
    EXPECT_EQ(10u, counter(ZPR_GetNofPackets, link));
    EXPECT_EQ(0u, counter(ZPR_GetFrameErrCnt, link));
    EXPECT_EQ(1u, server->requests(23));
    EXPECT_EQ(1u, server->requests(22));
}

TEST_F(SimLine, AnExceptionKeepsThePortOpen)
{
    unsigned short got[2];
    // Register 4607 is the last one, so a count of 2 reaches one past the end.
    EXPECT_EQ(-1, ZPR_Function3(link, 4607, 2, got, limit));  // beyond the map
    EXPECT_EQ(ZPRC_EXCPT_PDU | 2, lastErr(link));
    EXPECT_EQ(1u, counter(ZPR_GetRemoteErrCnt, link));
    EXPECT_EQ(LINK_OK, linkStat(link));
    EXPECT_EQ(0, ZPR_Function3(link, ModbusSimServer::watchdogRegister, 1, got, limit));
    EXPECT_EQ(1000, got[0]);
}

TEST_F(SimLine, ABroadcastWritesWithoutAnswerAndAReadToItIsRefused)
{
    // Unit 0 addresses all devices on the line, and none of them answers.
    ASSERT_EQ(0, ZPR_SetUNIT(link, 0));
    auto start = std::chrono::steady_clock::now();
    // Returns success once the request is sent, since there is no answer that could confirm it.
    EXPECT_EQ(0, ZPR_Function6(link, 77, 4321, limit));
    EXPECT_EQ(0, ZPR_Function6(link, 78, 4322, limit));
    auto took = std::chrono::steady_clock::now() - start;
    // the second request waited for the turnaround after the first
    EXPECT_GE(took, std::chrono::milliseconds(100));
    unsigned short got[1] = {0xA5A5};
    unsigned packets = counter(ZPR_GetNofPackets, link);
    // A read needs an answer and a broadcast gets none, so the call fails before anything goes
    // out. The packet count and the buffer stay as they were.
    EXPECT_EQ(-1, ZPR_Function3(link, 77, 1, got, limit));
    EXPECT_EQ(ZPRC_BROADCAST_READ, lastErr(link));
    EXPECT_EQ(packets, counter(ZPR_GetNofPackets, link));  // nothing was sent
    EXPECT_EQ(0xA5A5, got[0]);
    ASSERT_EQ(0, ZPR_SetUNIT(link, 1));
    // The device does the broadcast when it gets to it: a loaded machine (valgrind) may take
    // well over the turnaround.
    for (int i = 0; i < 500 && server->holding(78) != 4322; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above waited for register 78, which is written second, so 77 is in place too. It
    // gives up after 500 waits of 20 ms, about 10 s, and leaves it to these checks to fail.
    EXPECT_EQ(4321, server->holding(77));
    EXPECT_EQ(4322, server->holding(78));
    EXPECT_EQ(0, ZPR_Function3(link, 77, 1, got, limit));
    EXPECT_EQ(4321, got[0]);
}

TEST_F(SimLine, AUnitThatDoesNotAnswerIsTheTransactionsErrorAndThePortStaysOpen)
{
    ASSERT_EQ(0, ZPR_SetUNIT(link, 9));  // the simulator serves unit 1 only
    unsigned short got[1] = {0xA5A5};
    EXPECT_EQ(-1, ZPR_Function3(link, 10, 1, got, limit));
    // Silence is counted apart from damaged frames, in the no-answer counter, and leaves the
    // caller's buffer untouched.
    EXPECT_EQ(ZPRC_NO_RESPONSE, lastErr(link));
    EXPECT_EQ(LINK_OK, linkStat(link));
    EXPECT_EQ(1u, counter(ZPR_GetNoAnswerCnt, link));
    EXPECT_EQ(0xA5A5, got[0]);
    ASSERT_EQ(0, ZPR_SetUNIT(link, 1));
    EXPECT_EQ(0, ZPR_Function3(link, 10, 1, got, limit));
    // Still the first connection: the port was not closed and opened again between the two reads.
    EXPECT_EQ(1u, counter(ZPR_GetNthOfConn, link));
}

TEST_F(SimLine, APortThatHangsUpIsClosedAndOpensAgainWhenTheDeviceComesBack)
{
    unsigned short got[1];
    ASSERT_EQ(0, ZPR_Function3(link, 20, 1, got, limit));
    server.reset();  // closes the master side it served
    pty.hangUp();
    Capture capture;
    // The port itself fails here, not just the answer, so the link is closed instead of being kept
    // for the next request.
    EXPECT_EQ(-1, ZPR_Function3(link, 20, 1, got, limit));
    EXPECT_EQ(ZPRC_SERIAL_IO_ERR, lastErr(link));
    EXPECT_EQ(LINK_DOWN, linkStat(link));
    EXPECT_EQ(-1, ZPR_Connect(link, limit));  // the device is gone
    EXPECT_EQ(ZPRC_SERIAL_OPEN_ERR, lastErr(link));
    // The capture covers both failures. The disconnect line goes to stdout, and the message about
    // the port that cannot be opened goes to stderr.
    capture.stop();
    EXPECT_NE(std::string::npos, capture.out().find("Disconnecting line.  errCode 0x00002a00: ZPRC: Serial I/O Error"));
    EXPECT_NE(std::string::npos, capture.err().find("Serial port " + pty.path() + " of device line cannot be opened!"))
        << capture.err();

    // The link still has the path it was created with, so the new pseudo-terminal has to be found
    // under that path. The simulator is replaced too, since the old one went away with its master
    // side.
    pty.reopen();
    server.reset(new ModbusSimServer(rtuOptions()));
    server->serveRtuOn(pty.takeMaster());
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    EXPECT_EQ(0, ZPR_Function4(link, 20, 1, got, limit));
    EXPECT_EQ(20, got[0]);
    // The failed open in between is not counted, so this is the second connection.
    EXPECT_EQ(2u, counter(ZPR_GetNthOfConn, link));
}

// A pseudo-terminal keeps 8 bits without parity, and refuses (EINVAL) a parity asked again
// once it is raw at the speed: the port opens all the same, each time.
TEST_F(SimLine, AParityThatAPseudoTerminalCannotTakeOpensAgainAndAgain)
{
    // The fixture's link holds the port, and a port in use is refused to a second link, so it is
    // released before the other one connects.
    ZPR_Release(link);
    link = ZPR_InitSerial("parity", pty.path().c_str(), "19200:8E1", 1);
    ASSERT_NE(nullptr, link);
    server->setHolding(20, 0x4E31);
    for (unsigned open = 1; open <= 3; open++) {
        ASSERT_EQ(0, ZPR_Connect(link, limit)) << "open " << open;
        unsigned short got[1] = {0};
        EXPECT_EQ(0, ZPR_Function3(link, 20, 1, got, limit));
        EXPECT_EQ(0x4E31, got[0]);
        EXPECT_EQ(open, counter(ZPR_GetNthOfConn, link));
        // Closes the port, so that the next round really opens it and applies the settings once
        // more.
        ZPR_Disconnect(link, ZPRC_NO_ERROR);
    }
}

TEST_F(SimLine, ASecondOpenerIsRefused)
{
    ModBusTCP_Link second = ZPR_InitSerial("second", pty.path().c_str(), "115200:8N1", 1);
    ASSERT_NE(nullptr, second);
    Capture capture;
    EXPECT_EQ(-1, ZPR_Connect(second, limit));
    capture.stop();
    // The port in use has an error code of its own, apart from the one for a port that cannot be
    // opened. The link that was refused stays down and can try again later.
    EXPECT_EQ(ZPRC_SERIAL_BUSY, lastErr(second));
    EXPECT_EQ(LINK_DOWN, linkStat(second));
    EXPECT_NE(std::string::npos, capture.err().find("Serial port " + pty.path() + " of device second is in use!"))
        << capture.err();
    unsigned short got[1];
    EXPECT_EQ(0, ZPR_Function3(link, 20, 1, got, limit));  // the first keeps its port
    ZPR_Release(link);
    // Tells TearDown that the link is already released. Its release above is what frees the port
    // for the second link.
    link = nullptr;
    EXPECT_EQ(0, ZPR_Connect(second, limit));
    EXPECT_EQ(0, ZPR_Function3(second, 20, 1, got, limit));
    ZPR_Release(second);
}

// ---------------------------------------------------------------------------------------
// A scripted device on a pseudo-terminal: the faults

using Action = LineDevice::Action;

// An action is the raw bytes to send and a delay in milliseconds. This one is sent without delay.
Action now(const std::string &raw)
{
    return Action{raw, 0};
}

// The answer to "read 2 holding registers from 100 of unit 1": 0x0102 0x0304.
const std::string goodAnswer = withCrc(bytes("01 03 04 01 02 03 04"));
// The request behind that answer: function 3, address 0x0064 = 100, count 2.
const std::string goodRequest = withCrc(bytes("01 03 00 64 00 02"));

// The first answer of the scripted device and what the link must record for it. An empty reply
// means that the device stays silent.
struct FaultCase {
    const char *name;
    std::vector<Action> reply;  // to the first request; every later one gets goodAnswer
    unsigned errCode;
    unsigned frameErrors, noAnswers;
};

// Flips one bit of the byte at the given index, which a CRC-16 always detects. The frame is taken
// by value, so the caller's string keeps its content. Index 4 of goodAnswer changes from 0x02 to
// 0x12.
std::string corrupted(std::string frame, size_t at)
{
    frame[at] = static_cast<char>(frame[at] ^ 0x10);
    return frame;
}

// The frames with a wrong unit, function code or byte count carry a valid CRC, so they can only
// fail for their content. In the last row the noise runs together with the answer, and its first
// byte 0xFF stands where unit 1 is expected. The table copies goodAnswer at startup and so has to
// be defined after it.
const FaultCase faultCases[] = {
    {"CRC that does not match", {now(corrupted(goodAnswer, goodAnswer.size() - 1))}, ZPRC_CRC_ERR, 1, 0},
    {"data bit flipped", {now(corrupted(goodAnswer, 4))}, ZPRC_CRC_ERR, 1, 0},
    {"frame cut short", {now(goodAnswer.substr(0, 5))}, ZPRC_SHORT_FRAME, 1, 0},
    {"another unit's frame", {now(withCrc(bytes("02 03 04 01 02 03 04")))}, ZPRC_WRONG_RES_UNIT, 1, 0},
    {"wrong function code", {now(withCrc(bytes("01 04 04 01 02 03 04")))}, ZPRC_WRONG_RES_FCODE, 1, 0},
    {"byte count of another request", {now(withCrc(bytes("01 03 02 01 02")))}, ZPRC_RES_DATA_SIZE_ERR, 1, 0},
    {"never answers", {}, ZPRC_NO_RESPONSE, 0, 1},
    {"noise before the answer", {now(bytes("FF 00")), now(goodAnswer)}, ZPRC_WRONG_RES_UNIT, 1, 0},
};

TEST(LineFaults, EachIsTheTransactionsErrorAndTheLineResynchronises)
{
    for (const FaultCase &c : faultCases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        // Counts the requests for the device's callback, which holds a reference to it. It is
        // declared before the device and so outlives it.
        int calls = 0;
        LineDevice device(pty.master(), [&](const std::string &) {
            return calls++ == 0 ? c.reply : std::vector<Action>{now(goodAnswer)};
        });
        ModBusTCP_Link link = ZPR_InitSerial("fault", pty.path().c_str(), "38400:8N1", 1);
        ASSERT_NE(nullptr, link);
        ASSERT_EQ(0, ZPR_Connect(link, limit));
        unsigned short got[2] = {0xA5A5, 0xA5A5};
        EXPECT_EQ(-1, ZPR_Function3(link, 100, 2, got, limit));
        EXPECT_EQ(c.errCode, lastErr(link));
        EXPECT_EQ(0xA5A5, got[0]);
        EXPECT_EQ(LINK_OK, linkStat(link));
        EXPECT_EQ(c.frameErrors, counter(ZPR_GetFrameErrCnt, link));
        EXPECT_EQ(c.noAnswers, counter(ZPR_GetNoAnswerCnt, link));
        // The same request succeeds on the same connection, so nothing of the bad answer was left
        // over to be read as part of this one.
        EXPECT_EQ(0, ZPR_Function3(link, 100, 2, got, limit));
        EXPECT_EQ(0x0102, got[0]);
        EXPECT_EQ(0x0304, got[1]);
        EXPECT_EQ(1u, counter(ZPR_GetNthOfConn, link));
        std::vector<std::string> requests = device.requests();
        // Two calls gave two requests: a failed transaction is not repeated on its own.
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(hexText(goodRequest), hexText(requests[0]));
        EXPECT_EQ(hexText(goodRequest), hexText(requests[1]));
        ZPR_Release(link);
    }
}

TEST(LineFaults, ALateAnswerIsNotTakenForTheNextOne)
{
    Pty pty;
    int calls = 0;
    // An RTU frame has no transaction identifier, and both requests are the same, so the late
    // answer would look right for the second one. Only the different data show which answer was
    // used.
    const std::string second = withCrc(bytes("01 03 04 0A 0B 0C 0D"));
    LineDevice device(pty.master(), [&](const std::string &) {
        // the first answer comes a second after the limit; the second at once
        return calls++ == 0 ? std::vector<Action>{Action{goodAnswer, 3000}}
                            : std::vector<Action>{now(second)};
    });
    const unsigned lateLimit = 2;  // a second of margin on either side of the late answer
    ModBusTCP_Link link = ZPR_InitSerial("late", pty.path().c_str(), "19200:8E1", 1);
    ASSERT_EQ(0, ZPR_Connect(link, lateLimit));
    unsigned short got[2] = {};
    EXPECT_EQ(-1, ZPR_Function3(link, 100, 2, got, lateLimit));
    EXPECT_EQ(ZPRC_NO_RESPONSE, lastErr(link));
    // Starts about 2 s after the first request, so the late answer, due at 3 s, arrives while this
    // call is under way.
    EXPECT_EQ(0, ZPR_Function3(link, 100, 2, got, lateLimit));
    EXPECT_EQ(0x0A0B, got[0]);
    EXPECT_EQ(0x0C0D, got[1]);
    ZPR_Release(link);
}

TEST(LineFaults, NoiseBetweenFramesIsDiscardedAndTraced)
{
    Pty pty;
    LineDevice device(pty.master(), [&](const std::string &) {
        // Five stray bytes follow each answer after 20 ms, so they are not part of the frame
        // before them.
        return std::vector<Action>{now(goodAnswer), Action{bytes("00 FF 13 37 42"), 20}};
    });
    ModBusTCP_Link link = ZPR_InitSerial("noisy", pty.path().c_str(), "9600:8N1", 1);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    unsigned short got[2] = {};
    EXPECT_EQ(0, ZPR_Function3(link, 100, 2, got, limit));
    // Waits until the answer and the noise of the first request have both been sent. Otherwise the
    // second request could go out before there is anything to discard.
    ASSERT_TRUE(device.waitActions(2));  // the noise is on the line
    Capture capture;
    {
        TraceLines trace;
        EXPECT_EQ(0, ZPR_Function3(link, 100, 2, got, limit));
    }
    capture.stop();
    EXPECT_EQ(0x0304, got[1]);
    // Bytes thrown away between frames are not a frame error, as no answer was lost to them.
    EXPECT_EQ(0u, counter(ZPR_GetFrameErrCnt, link));
    // A trace line gives the frame's length, then unit, PDU and CRC between bars. The request has
    // 1 + 5 + 2 = 8 bytes and the answer 1 + 6 + 2 = 9, so the CRC starts at index 6 and index 7.
    EXPECT_EQ("noisy >> 8: 01 | 03 00 64 00 02 | " + hexText(goodRequest.substr(6)) + "\n"
              "noisy << discarded 5 bytes while the line resynchronised\n"
              "noisy << 9: 01 | 03 04 01 02 03 04 | " + hexText(goodAnswer.substr(7)) + "\n",
              capture.out());
    ZPR_Release(link);
}

TEST(LineFaults, TheTraceShowsRejectedFramesWithTheirCrc)
{
    Pty pty;
    // Damages the first data byte, 0x01 to 0x11, and leaves the CRC as it was.
    const std::string bad = corrupted(goodAnswer, 3);
    LineDevice device(pty.master(), [&](const std::string &) { return std::vector<Action>{now(bad)}; });
    ModBusTCP_Link link = ZPR_InitSerial("tr", pty.path().c_str(), "19200:8E1", 1);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    unsigned short got[2] = {};
    Capture capture;
    {
        TraceLines trace;
        EXPECT_EQ(-1, ZPR_Function3(link, 100, 2, got, limit));
    }
    capture.stop();
    // The rejected frame is shown as it was received, with the reason on the next line, so the
    // damage can be seen in the trace.
    EXPECT_EQ("tr >> 8: 01 | 03 00 64 00 02 | " + hexText(goodRequest.substr(6)) + "\n"
              "tr << 9: 01 | 03 04 11 02 03 04 | " + hexText(bad.substr(7)) + "\n"
              "tr << rejected by the CRC test: errCode 0x00002000: ZPRC: RTU CRC Error\n"
              "ZPR_Function3: Read Socket Error!\n",
              capture.out());
    ZPR_Release(link);
}

TEST(LineFaults, DebugLinesShowTheAnswersCrcBesideTheComputedOne)
{
    Pty pty;
    int calls = 0;
    LineDevice device(pty.master(), [&](const std::string &) {
        // The second answer has intact data and a damaged last CRC byte. The computed CRC is
        // therefore the same for both answers, and only the received one differs.
        return std::vector<Action>{now(calls++ == 0 ? goodAnswer : corrupted(goodAnswer, 8))};
    });
    ModBusTCP_Link link = ZPR_InitSerial("dbg", pty.path().c_str(), "19200:8E1", 1);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    unsigned short got[2] = {};
    Capture capture;
    {
        DebugLines debug;
        EXPECT_EQ(0, ZPR_Function3(link, 100, 2, got, limit));
        EXPECT_EQ(-1, ZPR_Function3(link, 100, 2, got, limit));
    }
    capture.stop();
    const std::string crc = hexText(goodAnswer.substr(7));
    const std::string bad = hexText(corrupted(goodAnswer, 8).substr(7));
    // The good answer also gives its PDU size, 6, and its first word, 0x0102 = 258. Those two
    // lines are missing for the bad one, which is turned away before its content is looked at.
    EXPECT_EQ("Resp RTU: UNIT 1, CRC " + crc + " (computed " + crc + ")\n"
              "Res PDU SIZE F3: 6\n"
              "First data PDU F3: 258\n"
              "Resp RTU: UNIT 1, CRC " + bad + " (computed " + crc + ")\n"
              "dbg: ZPRC: RTU CRC Error, the port stays open\n"
              "ZPR_Function3: Read Socket Error!\n",
              capture.out());
    ZPR_Release(link);
}

TEST(LineFaults, TheAnswerMustCarryTheUnitOfItsRequest)
{
    Pty pty;
    LineDevice device(pty.master(), [&](const std::string &request) {
        // answers as the unit the request named, but unit 5 answers as 6
        std::string unit = request.substr(0, 1);
        if (unit[0] == 5)
            unit[0] = 6;
        // Echoes address and value, bytes 2 to 5 of the request, under the chosen unit. The CRC is
        // computed anew, so the answer from unit 6 is a valid frame and is wrong only in its unit.
        return std::vector<Action>{now(withCrc(unit + bytes("06") + request.substr(2, 4)))};
    });
    ModBusTCP_Link link = ZPR_InitSerial("units", pty.path().c_str(), "19200:8E1", 3);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    EXPECT_EQ(0, ZPR_Function6(link, 9, 0x0309, limit));
    // The unit can change while the port is open and applies from the next request on.
    ASSERT_EQ(0, ZPR_SetUNIT(link, 5));
    EXPECT_EQ(-1, ZPR_Function6(link, 9, 0x0509, limit));
    EXPECT_EQ(ZPRC_WRONG_RES_UNIT, lastErr(link));
    ASSERT_EQ(0, ZPR_SetUNIT(link, 7));
    EXPECT_EQ(0, ZPR_Function6(link, 9, 0x0709, limit));
    std::vector<std::string> requests = device.requests();
    ASSERT_EQ(3u, requests.size());
    // The high byte of each value repeats the unit the request was meant for, so a request that
    // went out with an old unit would be easy to spot.
    EXPECT_EQ(hexText(withCrc(bytes("03 06 00 09 03 09"))), hexText(requests[0]));
    EXPECT_EQ(hexText(withCrc(bytes("05 06 00 09 05 09"))), hexText(requests[1]));
    EXPECT_EQ(hexText(withCrc(bytes("07 06 00 09 07 09"))), hexText(requests[2]));
    ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// ASCII

TEST(AsciiLine, FramesRequestsAndReadsAnswersAsHexWithTheirLrc)
{
    Pty pty;
    LineDevice device(pty.master(), [&](const std::string &request) {
        // Stays empty for a request that matches none below, and the call then fails for want of
        // an answer. A frame is a colon and two hex digits per byte. In the answers to function 4,
        // positions 11 and 12 are thus the LRC after five bytes, and position 5 is a digit of the
        // byte count, where "G" is not hexadecimal.
        std::string frame;
        if (request == asciiFrame(bytes("11 03 00 6B 00 03")))
            frame = asciiFrame(bytes("11 03 06 AE 41 56 52 43 40"));
        else if (request == asciiFrame(bytes("11 06 00 01 00 03")))
            frame = asciiFrame(bytes("11 06 00 01 00 03"));
        else if (request == asciiFrame(bytes("11 10 00 01 00 02 04 00 0A 01 02")))
            frame = asciiFrame(bytes("11 10 00 01 00 02"));
        else if (request == asciiFrame(bytes("11 01 00 13 00 0A")))
            frame = asciiFrame(bytes("11 81 02"));
        else if (request == asciiFrame(bytes("11 04 00 08 00 01")))
            frame = asciiFrame(bytes("11 04 02 00 0A")).replace(11, 2, "00");  // LRC broken
        else if (request == asciiFrame(bytes("11 04 00 09 00 01")))
            frame = asciiFrame(bytes("11 04 02 00 0A")).replace(5, 1, "G");
        return std::vector<Action>{now(frame)};
    });
    ModBusTCP_Link link = ZPR_InitSerial("ascii", pty.path().c_str(), "9600:7E1:ascii", 0x11);
    ASSERT_NE(nullptr, link);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    unsigned short got[3] = {};
    EXPECT_EQ(0, ZPR_Function3(link, 0x6B, 3, got, limit));
    EXPECT_EQ(0xAE41, got[0]);
    EXPECT_EQ(0x4340, got[2]);
    EXPECT_EQ(0, ZPR_Function6(link, 1, 3, limit));
    const unsigned short words[] = {0x000A, 0x0102};
    EXPECT_EQ(0, ZPR_Function16(link, 1, 2, words, limit));
    unsigned char bits[2];
    EXPECT_EQ(-1, ZPR_Function1(link, 0x13, 10, bits, limit));
    // 0x81 is function 1 with the exception bit set, so the frame is sound and the device's
    // exception code 2 is recorded.
    EXPECT_EQ(ZPRC_EXCPT_PDU | 2, lastErr(link));
    EXPECT_EQ(-1, ZPR_Function4(link, 8, 1, got, limit));
    EXPECT_EQ(ZPRC_LRC_ERR, lastErr(link));
    EXPECT_EQ(-1, ZPR_Function4(link, 9, 1, got, limit));
    EXPECT_EQ(ZPRC_ASCII_FRAME_ERR, lastErr(link));
    // The wrong LRC and the invalid digit count as frame errors. The exception does not, because
    // its frame arrived whole.
    EXPECT_EQ(2u, counter(ZPR_GetFrameErrCnt, link));
    EXPECT_EQ(LINK_OK, linkStat(link));
    // Repeats the first request to show that the line still works after both damaged answers.
    EXPECT_EQ(0, ZPR_Function3(link, 0x6B, 3, got, limit));
    ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// RTU over TCP

TEST(RtuOverTcp, ServesTheOperationsAndLosesTheConnectionWithTheServer)
{
    SimOptions options;
    options.rtu = true;
    options.port = 0;
    // The simulator serves this unit only, which the request to unit 5 further down relies on.
    options.unit = 4;
    std::unique_ptr<ModbusSimServer> server(new ModbusSimServer(options));
    ASSERT_TRUE(server->listening()) << server->error();
    server->start();
    ModBusTCP_Link link = ZPR_InitRtuTcp("ts", "127.0.0.1", static_cast<unsigned short>(server->port()), 4);
    ASSERT_NE(nullptr, link);
    ASSERT_EQ(0, ZPR_Connect(link, limit));
    const unsigned short words[] = {0x0F0E, 0x1011, 0xF00D};
    EXPECT_EQ(0, ZPR_Function16(link, 500, 3, words, limit));
    EXPECT_EQ(0xF00D, server->holding(502));
    unsigned short got[3] = {};
    EXPECT_EQ(0, ZPR_Function3(link, 500, 3, got, limit));
    EXPECT_EQ(0x1011, got[1]);
    EXPECT_EQ(0, ZPR_Function5(link, 9, 1, limit));
    EXPECT_TRUE(server->coil(9));
    ASSERT_EQ(0, ZPR_SetUNIT(link, 5));
    EXPECT_EQ(-1, ZPR_Function3(link, 500, 3, got, limit));
    // As on a serial line, a unit that does not answer costs one transaction and not the
    // connection.
    EXPECT_EQ(ZPRC_NO_RESPONSE, lastErr(link));
    EXPECT_EQ(LINK_OK, linkStat(link));
    ASSERT_EQ(0, ZPR_SetUNIT(link, 4));
    EXPECT_EQ(0, ZPR_Function4(link, 77, 1, got, limit));
    EXPECT_EQ(77, got[0]);

    // Destroys the server, and its end of the connection goes with it.
    server.reset();
    Capture capture;
    EXPECT_EQ(-1, ZPR_Function4(link, 77, 1, got, limit));
    capture.stop();
    EXPECT_EQ(LINK_DOWN, linkStat(link));
    unsigned code = lastErr(link);
    // Whether the write or the read after it is the first to meet the closed connection depends on
    // timing, so both codes are accepted.
    EXPECT_TRUE(code == ZPRC_READ_RESPDU_ERR || code == ZPRC_WRITE_SOCKET_ERR) << std::hex << code;
    ZPR_Release(link);
}

}  // namespace
