// The simulator as a line of several RTU units, on a pseudo-terminal and as RTU over TCP: each
// unit answers from its own map, a unit not on the line never, a broadcast is done by all and
// answered by none, one unit silent or late while the others answer on, and the frames a
// line can carry (back to back, bad, cut, noise) taken off as a device on it would.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "FakeDevice.h"
#include "ModbusSimServer.h"
#include "Pty.h"
#include "Zephrun.h"

namespace {

enum class Line { Pty, RtuOverTcp };

std::string lineName(const ::testing::TestParamInfo<Line> &info)
{
    return info.param == Line::Pty ? "OnAPseudoTerminal" : "RtuOverTcp";
}

unsigned lastErr(ModBusTCP_Link link)
{
    unsigned code = 0;
    ZPR_GetLastErr(link, &code);
    return code;
}

// Waits up to 10 s for the condition, in steps.
bool waitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 500; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Units 3, 17 and 200 on one line, each holding registers 40 and 41 of its own.
class SimLineOfUnits : public ::testing::TestWithParam<Line> {
protected:
    void SetUp() override
    {
        SimOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.rtu = true;
        options.units = {3, 17, 200};
        options.presets = {"hr:40=0x0F0F,0xF0F0"};  // every unit's, the copies made after it
        server.reset(new ModbusSimServer(options));
        ASSERT_TRUE(server->listening()) << server->error();
        std::string reply;
        ASSERT_TRUE(server->command("unit 17 set hr:40=0x1234,0xA5C3", reply)) << reply;
        server->setHolding(200, 40, 0x8001);
        server->setHolding(200, 41, 0x7FFE);
        if (GetParam() == Line::Pty)
            server->serveRtuOn(pty.takeMaster());
        else
            server->start();
    }
    void TearDown() override
    {
        if (link)
            ZPR_Release(link);
        server.reset();
    }
    // libZephrun's link on the line, to unit 3 first.
    void connectLink()
    {
        link = GetParam() == Line::Pty
                   ? ZPR_InitSerial("line", pty.path().c_str(), "115200:8N1", 3)
                   : ZPR_InitRtuTcp("ts", "127.0.0.1", static_cast<unsigned short>(server->port()), 3);
        ASSERT_NE(nullptr, link);
        ASSERT_EQ(0, ZPR_Connect(link, limit));
    }
    // A raw descriptor on the line, for frames libZephrun would never send.
    int openRaw()
    {
        if (GetParam() == Line::Pty)
            return open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    std::string get(const std::string &line)
    {
        std::string reply;
        EXPECT_TRUE(server->command(line, reply)) << line << ": " << reply;
        return reply;
    }
    static const unsigned limit = 2;  // seconds
    Pty pty;
    std::unique_ptr<ModbusSimServer> server;
    ModBusTCP_Link link = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Lines, SimLineOfUnits, ::testing::Values(Line::Pty, Line::RtuOverTcp), lineName);

TEST_P(SimLineOfUnits, ShouldAnswerEachUnitFromItsOwnMapAndAUnitNotOnTheLineNever)
{
    connectLink();
    struct {
        unsigned char unit;
        unsigned short first, second;
    } const units[] = {{3, 0x0F0F, 0xF0F0}, {17, 0x1234, 0xA5C3}, {200, 0x8001, 0x7FFE}};
    for (const auto &u : units) {
        ASSERT_EQ(0, ZPR_SetUNIT(link, u.unit));
        unsigned short got[2] = {};
        EXPECT_EQ(0, ZPR_Function3(link, 40, 2, got, limit)) << int(u.unit) << ": " << std::hex << lastErr(link);
        EXPECT_EQ(u.first, got[0]) << int(u.unit);
        EXPECT_EQ(u.second, got[1]) << int(u.unit);
    }
    // A write lands in its unit's map alone.
    ASSERT_EQ(0, ZPR_SetUNIT(link, 17));
    const unsigned short words[] = {0x5AC3, 0x0180, 0xFE7F};
    EXPECT_EQ(0, ZPR_Function16(link, 50, 3, words, limit));
    EXPECT_EQ(0xFE7F, server->holding(17, 52));
    EXPECT_EQ(0, server->holding(3, 52));
    EXPECT_EQ(0, server->holding(200, 52));
    EXPECT_EQ("hr:50 = 23235 384 65151", get("unit 17 get hr:50,3"));
    EXPECT_EQ("hr:50 = 0 0 0", get("get hr:50,3"));  // the first unit's

    ASSERT_EQ(0, ZPR_SetUNIT(link, 5));
    ZPR_SetTimeLimitMs(link, 400);
    unsigned short got[2] = {0xA5A5, 0xA5A5};
    EXPECT_EQ(-1, ZPR_Function3(link, 40, 2, got, limit));
    EXPECT_EQ(ZPRC_NO_RESPONSE, lastErr(link));
    EXPECT_EQ(0xA5A5, got[0]);
    EXPECT_EQ(1u, server->unitRequests(5));
    ZPR_SetTimeLimitMs(link, 0);
    ASSERT_EQ(0, ZPR_SetUNIT(link, 200));
    EXPECT_EQ(0, ZPR_Function3(link, 40, 2, got, limit));
    EXPECT_EQ(0x7FFE, got[1]);
    EXPECT_EQ("unit 200 requests 2", get("unit 200 count"));
    EXPECT_EQ("dropped 0", get("dropped"));
}

TEST_P(SimLineOfUnits, ShouldDoABroadcastInEveryUnitThatIsOnAndAnswerItInNone)
{
    connectLink();
    get("unit 200 silent");
    ASSERT_EQ(0, ZPR_SetUNIT(link, 0));
    EXPECT_EQ(0, ZPR_Function6(link, 77, 0x5AA5, limit));
    const unsigned short words[] = {0x0102, 0x8180, 0xFEFF};
    EXPECT_EQ(0, ZPR_Function16(link, 78, 3, words, limit));
    // Done when the line's device gets to it: a loaded machine may take a while.
    EXPECT_TRUE(waitFor([&] { return server->holding(17, 80) == 0xFEFF && server->holding(3, 80) == 0xFEFF; }));
    for (int unit : {3, 17}) {
        EXPECT_EQ(0x5AA5, server->holding(unit, 77)) << unit;
        EXPECT_EQ(0x8180, server->holding(unit, 79)) << unit;
    }
    EXPECT_EQ(0, server->holding(200, 77));  // switched off, it passed them by
    EXPECT_EQ(0, server->holding(200, 80));
    EXPECT_EQ(2u, server->unitRequests(0));

    get("unit 200 silent off");
    ASSERT_EQ(0, ZPR_SetUNIT(link, 17));
    unsigned short got[4] = {};
    EXPECT_EQ(0, ZPR_Function3(link, 77, 4, got, limit));
    EXPECT_EQ(0x5AA5, got[0]);
    EXPECT_EQ(0xFEFF, got[3]);
    EXPECT_EQ("dropped 0", get("dropped"));
}

TEST_P(SimLineOfUnits, ShouldLetOneUnitBeSilentLateOrFailingWhileTheOthersAnswerOn)
{
    connectLink();
    unsigned short got[1] = {};
    ZPR_SetTimeLimitMs(link, 400);
    get("unit 17 silent");
    ASSERT_EQ(0, ZPR_SetUNIT(link, 17));
    EXPECT_EQ(-1, ZPR_Function6(link, 41, 0x3C5A, limit));
    EXPECT_EQ(ZPRC_NO_RESPONSE, lastErr(link));
    EXPECT_EQ(0xA5C3, server->holding(17, 41));  // neither done nor answered
    ASSERT_EQ(0, ZPR_SetUNIT(link, 3));
    EXPECT_EQ(0, ZPR_Function3(link, 40, 1, got, limit));
    EXPECT_EQ(0x0F0F, got[0]);
    get("unit 17 silent off");
    ASSERT_EQ(0, ZPR_SetUNIT(link, 17));
    EXPECT_EQ(0, ZPR_Function6(link, 41, 0x3C5A, limit)) << std::hex << lastErr(link);
    EXPECT_EQ(0x3C5A, server->holding(17, 41));
    ZPR_SetTimeLimitMs(link, 0);

    get("unit 17 delay 350");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ZPR_Function3(link, 40, 1, got, limit));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(0x1234, got[0]);
    get("unit 17 delay 0");

    get("unit 17 fail 11");
    EXPECT_EQ(-1, ZPR_Function3(link, 40, 1, got, limit));
    EXPECT_EQ(ZPRC_EXCPT_PDU | 11, lastErr(link));
    ASSERT_EQ(0, ZPR_SetUNIT(link, 200));
    EXPECT_EQ(0, ZPR_Function3(link, 40, 1, got, limit));
    EXPECT_EQ(0x8001, got[0]);
    get("unit 17 fail off");
    ASSERT_EQ(0, ZPR_SetUNIT(link, 17));
    EXPECT_EQ(0, ZPR_Function3(link, 41, 1, got, limit));
    EXPECT_EQ(0x3C5A, got[0]);
}

// What a line can carry, each row followed by a request to unit 17 whose answer must be the
// next bytes on the line: whatever the row's frames got was answered before it, or not at all.
struct FrameCase {
    const char *name;
    std::string sent;
    std::string answer;   // empty: none
    bool dropped;         // settled once the simulator has dropped it
    int unit;             // else settled once this unit's request has been counted (-1: by the answer)
};

std::string rtu(const std::string &hex)
{
    return withCrc(hexBytes(hex));
}

TEST_P(SimLineOfUnits, ShouldTakeEveryFrameOffTheLineAndDropTheBadOnes)
{
    std::string badCrc = rtu("03 03 00 28 00 01");
    badCrc.back() = static_cast<char>(badCrc.back() ^ 0x40);
    const FrameCase cases[] = {
        {"a unit's read", rtu("C8 03 00 28 00 01"), rtu("C8 03 02 80 01"), false, -1},
        {"two frames back to back", rtu("03 03 00 29 00 01") + rtu("C8 06 00 2A 5A C3"),
         rtu("03 03 02 F0 F0") + rtu("C8 06 00 2A 5A C3"), false, -1},
        {"a unit not on the line", rtu("05 03 00 28 00 01"), "", false, 5},
        {"a broadcast", rtu("00 06 00 2B 12 34"), "", false, 0},
        {"a bad CRC", badCrc, "", true, -1},
        {"a frame right behind a bad one, lost with it", badCrc + rtu("C8 03 00 28 00 01"), "", true, -1},
        {"a frame cut short", rtu("03 03 00 28 00 01").substr(0, 5), "", true, -1},
        {"a write longer than a frame", hexBytes("03 10 00 00 00 7D FA") + std::string(40, '\x55'), "", true, -1},
        {"noise", hexBytes("7E 00 FF 3C 81"), "", true, -1},
        {"a function whose length the silence tells", rtu("03 41 01 02 03"), rtu("03 C1 01"), false, -1},
        {"diagnostics, which this device lacks", rtu("11 08 00 00 A5 5A"), rtu("11 88 01"), false, -1},
    };
    const std::string probe = rtu("11 03 00 28 00 02"), probeAnswer = rtu("11 03 04 12 34 A5 C3");
    int fd = openRaw();
    ASSERT_GE(fd, 0) << strerror(errno);
    // Reads n bytes within 5 s.
    auto receive = [&](size_t n) {
        std::string got;
        for (int i = 0; i < 500 && got.size() < n; i++) {
            struct pollfd pfd = {fd, POLLIN, 0};
            char buffer[300];
            if (poll(&pfd, 1, 10) == 1) {
                ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
                if (r <= 0)
                    break;
                got.append(buffer, static_cast<size_t>(r));
            }
        }
        return got;
    };
    for (const FrameCase &c : cases) {
        const unsigned dropped = server->droppedFrames();
        const unsigned counted = c.unit >= 0 ? server->unitRequests(c.unit) : 0;
        ASSERT_EQ(ssize_t(c.sent.size()), write(fd, c.sent.data(), c.sent.size())) << c.name;
        if (!c.answer.empty())
            EXPECT_EQ(hexText(c.answer), hexText(receive(c.answer.size()))) << c.name;
        else if (c.dropped)
            EXPECT_TRUE(waitFor([&] { return server->droppedFrames() > dropped; })) << c.name;
        else
            EXPECT_TRUE(waitFor([&] { return server->unitRequests(c.unit) > counted; })) << c.name;
        ASSERT_EQ(ssize_t(probe.size()), write(fd, probe.data(), probe.size())) << c.name;
        EXPECT_EQ(hexText(probeAnswer), hexText(receive(probeAnswer.size()))) << c.name;
        EXPECT_EQ(dropped + (c.dropped ? 1 : 0), server->droppedFrames()) << c.name;
    }
    close(fd);
    EXPECT_EQ(0x5AC3, server->holding(200, 42));
    EXPECT_EQ(0x1234, server->holding(3, 43));  // the broadcast, in every unit
    EXPECT_EQ(0x1234, server->holding(17, 43));
    EXPECT_EQ(0x1234, server->holding(200, 43));
}

}  // namespace
