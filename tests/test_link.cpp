// Links: creation, connect, disconnect, release and the accessors, with the exact lines.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Capture.h"
#include "FakeDevice.h"
#include "Loopback.h"
#include "Zephrun.h"

namespace {

// Drives a Modbus/TCP link through its whole life against peers on the loopback interface. The
// tests create a link, connect, disconnect and release it, then compare both the accessor values
// and the exact text sent to stdout and stderr. A link outlives its connections: the connection
// count goes on rising, while a successful connect clears the last error and the other counters.
// The helpers take one snapshot of the five accessor values and bring the printed address to one
// form. Captures are stopped before their text is read.
struct Stats {
    int linkStat;
    unsigned nthOfConn, lastErr, remoteErrCnt, nofPackets;
};

Stats stats(ModBusTCP_Link link)
{
    // These start values match nothing the tests expect, so an accessor that returns 0 without
    // storing a result shows up in the comparison that follows.
    Stats s = {-9, 99, 99, 99, 99};
    EXPECT_EQ(0, ZPR_GetLinkStat(link, &s.linkStat));
    EXPECT_EQ(0, ZPR_GetNthOfConn(link, &s.nthOfConn));
    EXPECT_EQ(0, ZPR_GetLastErr(link, &s.lastErr));
    EXPECT_EQ(0, ZPR_GetRemoteErrCnt(link, &s.remoteErrCnt));
    EXPECT_EQ(0, ZPR_GetNofPackets(link, &s.nofPackets));
    return s;
}

std::string portText(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// EPICS base's ipAddrToA first tries a reverse lookup and gives "localhost:502" where the
// resolver names 127.0.0.1; the stand-in always gives the dotted form. Both are right.
std::string withDottedLoopback(std::string text)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&addr), sizeof addr, host, sizeof host, 0, 0,
                    NI_NAMEREQD) != 0)
        return text;
    const std::string named = std::string(" at ") + host + ":";
    size_t at = text.find(named);
    if (at != std::string::npos)
        text.replace(at, named.size(), " at 127.0.0.1:");
    return text;
}

// One ZPR_Init call with its outcome. The port is 502 in each row, so it is not part of the table.
struct InitCase {
    const char *name, *ip;
    unsigned char unit;
    const char *line;  // null: accepted
};

TEST(Init, ChecksItsArgumentsInOrder)
{
    const InitCase cases[] = {
        {nullptr, nullptr, 1, "No deviceName specified. Check your initialization parameters!\n"},
        {"", "10.0.0.1", 1, "No deviceName specified. Check your initialization parameters!\n"},
        {"PLC", nullptr, 1, "No deviceIP addr specified. Check your initialization parameters!\n"},
        {"PLC", "", 1, "No deviceIP addr specified. Check your initialization parameters!\n"},
        {"PLC", "plc.example", 1,
         "deviceIP addr plc.example is invalid. Check your initialization parameters!\n"},
        {"PLC", "255.255.255.255", 1,
         "deviceIP addr 255.255.255.255 is invalid. Check your initialization parameters!\n"},
        {"PLC", "nonsense", 250,
         "deviceIP addr nonsense is invalid. Check your initialization parameters!\n"},
        {"PLC", "10.0.0.1", 248, "UNIT 248 is invalid. Check your initialization parameters!\n"},
        {"PLC", "10.0.0.1", 254, "UNIT 254 is invalid. Check your initialization parameters!\n"},
        {"PLC", "10.0.0.1", 0, nullptr},
        {"PLC", "10.0.0.1", 247, nullptr},
        {"PLC", "10.0.0.1", 255, nullptr},
    };
    for (const InitCase &c : cases) {
        Capture capture;
        ModBusTCP_Link link = ZPR_Init(c.name, c.ip, 502, c.unit);
        // Stops before the checks, so that a failure message from gtest does not end up in the
        // captured text.
        capture.stop();
        if (c.line) {
            EXPECT_EQ(nullptr, link);
            EXPECT_EQ(c.line, capture.out());
        } else {
            // Ends the test on a null link, because the calls below need a real one.
            ASSERT_NE(nullptr, link) << c.ip << " unit " << int(c.unit);
            EXPECT_EQ("", capture.out());
            unsigned char unit = 0;
            EXPECT_EQ(0, ZPR_GetUNIT(link, &unit));
            EXPECT_EQ(c.unit, unit);
            ZPR_Release(link);
        }
        EXPECT_EQ("", capture.err());
    }
}

TEST(Init, MakesALinkThatIsDownWithZeroCounters)
{
    std::string name = "PLC1";
    ModBusTCP_Link link = ZPR_Init(name.c_str(), "10.0.0.1", 0, 1);
    ASSERT_NE(nullptr, link);
    name[0] = 'X';  // the link keeps its own copy
    EXPECT_STREQ("PLC1", ZPR_GetName(link));
    Stats s = stats(link);
    EXPECT_EQ(LINK_DOWN, s.linkStat);
    EXPECT_EQ(0u, s.nthOfConn);
    EXPECT_EQ(0u, s.lastErr);
    EXPECT_EQ(0u, s.remoteErrCnt);
    EXPECT_EQ(0u, s.nofPackets);

    struct sockaddr_in addr;
    // The fill pattern proves that ZPR_GetAddr writes the whole structure. Without it, the
    // sin_zero check below could pass on zeros that happened to be there.
    memset(&addr, 0x55, sizeof addr);
    ASSERT_EQ(0, ZPR_GetAddr(link, &addr));
    EXPECT_EQ(AF_INET, addr.sin_family);
    EXPECT_EQ(htons(502), addr.sin_port);  // port 0 means the Modbus port
    EXPECT_EQ(inet_addr("10.0.0.1"), addr.sin_addr.s_addr);
    for (unsigned char b : addr.sin_zero)
        EXPECT_EQ(0, b);
    EXPECT_EQ(0, ZPR_Release(link));
}

TEST(Init, PrintsTheLayoutSizesWhenDebugging)
{
    // The flag is global. It goes back to 0 before the first check, so that debug lines do not
    // reach the captures of other tests.
    ZPR_DRV_DEBUG = 1;
    Capture capture;
    ModBusTCP_Link link = ZPR_Init("PLC", "10.0.0.1", 502, 1);
    capture.stop();
    ZPR_DRV_DEBUG = 0;
    // The header is 7 bytes on the wire: three 16-bit fields and the unit byte. A 5-byte request
    // is the function code and two 16-bit fields. Padding would round these odd sizes up, and the
    // structures would no longer match the frame.
    EXPECT_EQ("\n\nMBAP_HDR 7\n"
              "ZPR_F1_REQ 5, ZPR_F2_REQ 5, ZPR_F3_REQ 5, ZPR_F4_REQ 5, ZPR_F5_REQ 5\n"
              "ZPR_F6_REQ 5, ZPR_F8_REQ 5, ZPR_F15_REQ 7, ZPR_F16_REQ 8, ZPR_F23_REQ 12\n\n",
              capture.out());
    ZPR_Release(link);
}

TEST(NullHandle, EveryCallFailsAndOnlyConnectAndReleaseSaySo)
{
    Capture capture;
    int i;
    unsigned u;
    unsigned char c;
    struct sockaddr_in a;
    EXPECT_EQ(-1, ZPR_Connect(nullptr, 1));
    EXPECT_EQ(-1, ZPR_Disconnect(nullptr, ZPRC_SOCKET_ERR));
    EXPECT_EQ(-1, ZPR_GetLinkStat(nullptr, &i));
    EXPECT_EQ(-1, ZPR_GetNthOfConn(nullptr, &u));
    EXPECT_EQ(-1, ZPR_GetLastErr(nullptr, &u));
    EXPECT_EQ(-1, ZPR_GetRemoteErrCnt(nullptr, &u));
    EXPECT_EQ(-1, ZPR_GetNofPackets(nullptr, &u));
    EXPECT_EQ(-1, ZPR_GetUNIT(nullptr, &c));
    EXPECT_EQ(-1, ZPR_GetAddr(nullptr, &a));
    EXPECT_EQ(nullptr, ZPR_GetName(nullptr));
    EXPECT_EQ(-1, ZPR_Release(nullptr));
    capture.stop();
    // Eleven calls leave two lines, the first from connect and the second from release. The
    // disconnect and the accessors fail without a word.
    EXPECT_EQ("Invalid ModBusTCP_Link ptr!\nNothing to release!\n", capture.out());
    EXPECT_EQ("", capture.err());
}

TEST(Connect, CountsConnectionsAndResetsCountersEachTime)
{
    FakeDevice device;
    // 0x83 is function 3 with the exception bit 0x80 set, and 02 is the exception code. Each read
    // in this test therefore fails while the connection stays up.
    device.respondWith([](const std::string &) { return answer("83 02"); });
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", device.port(), 1);
    ASSERT_NE(nullptr, link);
    // Each round ends disconnected, with errors counted and a code recorded, so the zero checks of
    // the next round show that the connect cleared them.
    for (unsigned n = 1; n <= 3; n++) {
        Capture capture;
        ASSERT_EQ(0, ZPR_Connect(link, 5));
        EXPECT_EQ(0, ZPR_Connect(link, 5));  // already connected: nothing changes
        capture.stop();
        EXPECT_EQ("", capture.out());
        Stats s = stats(link);
        EXPECT_EQ(LINK_OK, s.linkStat);
        EXPECT_EQ(n, s.nthOfConn);
        EXPECT_EQ(0u, s.lastErr);
        EXPECT_EQ(0u, s.remoteErrCnt);
        EXPECT_EQ(0u, s.nofPackets);

        // Counters the next connect must clear: exception answers, each one a packet.
        Capture busy;
        // One register is asked for but never stored, as both answers are exceptions. The error
        // lines they print are held by the capture and not compared here.
        unsigned short words[1];
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(-1, ZPR_Function3(link, 0, 1, words, 5));
        busy.stop();
        s = stats(link);
        EXPECT_EQ(2u, s.remoteErrCnt);
        EXPECT_EQ(2u, s.nofPackets);

        Capture down;
        EXPECT_EQ(0, ZPR_Disconnect(link, ZPRC_WRITE_SOCKET_ERR));
        down.stop();
        EXPECT_EQ("Disconnecting PLC1.  errCode 0x00000400: ZPRC: Write Socket Error\n", down.out());
        s = stats(link);
        EXPECT_EQ(LINK_DOWN, s.linkStat);
        // The code given to the disconnect becomes the last error and stays until the next
        // connect. The connection count is not touched.
        EXPECT_EQ(ZPRC_WRITE_SOCKET_ERR, s.lastErr);
        EXPECT_EQ(n, s.nthOfConn);
    }
    ZPR_Release(link);
}

TEST(Disconnect, ClosesTheSocket)
{
    Listener listener;
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", listener.port(), 1);
    ASSERT_EQ(0, ZPR_Connect(link, 5));
    // The kernel completes the handshake while the connection waits in the listen queue, so
    // connect and accept can follow each other on one thread.
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    Capture down;
    ZPR_Disconnect(link, ZPRC_WRITE_SOCKET_ERR);
    down.stop();
    EXPECT_EQ("", recvExact(peer, 1, 2000));  // end of stream
    close(peer);
    ZPR_Release(link);
}

TEST(Disconnect, WithCodeZeroKeepsTheRecordedCode)
{
    FakeDevice device;
    device.respondWith([](const std::string &) { return answer("83 02"); });
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", device.port(), 1);
    ASSERT_EQ(0, ZPR_Connect(link, 5));
    Capture first;
    // ZPRC_EXCPT_PDU is 0x0900, and 12 is 0x0c, which gives the 0x090c in the line. The upper part
    // still selects the "EXCPT PDU" text when the exception code has none of its own.
    ZPR_Disconnect(link, ZPRC_EXCPT_PDU | 12);  // an exception code without text
    first.stop();
    EXPECT_EQ("Disconnecting PLC1.  errCode 0x0000090c: EXCPT PDU: Unknown\n", first.out());

    ASSERT_EQ(0, ZPR_Connect(link, 5));
    Capture zero;
    unsigned short words[1];
    EXPECT_EQ(-1, ZPR_Function3(link, 0, 1, words, 5));  // records 0x0902
    // An exception leaves the link up, so there is still a connection to close here. Code 0 does
    // not overwrite the recorded 0x0902, which is what gets printed.
    ZPR_Disconnect(link, 0);
    zero.stop();
    EXPECT_EQ("ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr\n"
              "ZPR_Function3: Read Socket Error!\n"
              "Disconnecting PLC1.  errCode 0x00000902: EXCPT PDU: Wrong Addr\n",
              zero.out());
    EXPECT_EQ(0x0902u, stats(link).lastErr);

    // After a connect has cleared the record, 0 is what there is to show.
    ASSERT_EQ(0, ZPR_Connect(link, 5));
    Capture cleared;
    ZPR_Disconnect(link, 0);
    cleared.stop();
    EXPECT_EQ("Disconnecting PLC1.  errCode 0x00000000: ZPRC: No Error\n", cleared.out());
    ZPR_Release(link);
}

TEST(Disconnect, OnALinkThatIsNotConnectedDoesNothing)
{
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", 1502, 1);
    Capture capture;
    EXPECT_EQ(0, ZPR_Disconnect(link, ZPRC_WRITE_SOCKET_ERR));
    capture.stop();
    EXPECT_EQ("", capture.out());
    // The code passed in is not recorded either: the last error stays 0 because there was no
    // connection to end.
    Stats s = stats(link);
    EXPECT_EQ(LINK_DOWN, s.linkStat);
    EXPECT_EQ(0u, s.lastErr);
    ZPR_Release(link);
}

TEST(Connect, ARefusedConnectIsReportedAndCanBeRetried)
{
    unsigned short port = closedPort();
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", port, 1);
    // The second attempt starts from LINK_REFUSED instead of LINK_DOWN and must behave in the same
    // way. A refused attempt is not counted as a connection.
    for (int attempt = 0; attempt < 2; attempt++) {
        Capture capture;
        EXPECT_EQ(-1, ZPR_Connect(link, 5));
        capture.stop();
        EXPECT_EQ("", capture.out());
        // The system's error text follows the message, whose own newline puts the colon at the
        // start of the second line.
        EXPECT_EQ("ModBusTCP connection to device PLC1 at " + portText(port) +
                      " was refused!\n: Connection refused\n",
                  withDottedLoopback(capture.err()));
        Stats s = stats(link);
        EXPECT_EQ(LINK_REFUSED, s.linkStat);
        EXPECT_EQ(ZPRC_CONNECT_REFUSED, s.lastErr);
        EXPECT_EQ(0u, s.nthOfConn);
    }
    // The link can connect once the server is there.
    Listener listener;
    // The listener has a port of its own, and a link gets its address from ZPR_Init, so a second
    // link is made for it.
    ZPR_Release(link);
    link = ZPR_Init("PLC1", "127.0.0.1", listener.port(), 1);
    EXPECT_EQ(0, ZPR_Connect(link, 5));
    ZPR_Release(link);
}

TEST(Connect, AHandshakeThatNeverCompletesTimesOut)
{
    Listener listener(0);
    struct sockaddr_in addr = listener.address();
    std::vector<int> fillers;
    // These connections are never accepted and take up the listener's queue. Linux then leaves the
    // link's own handshake unanswered, which gives a timeout and not a refusal. The sockets are
    // non-blocking so that a connect that cannot finish does not hold up the loop.
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    usleep(200000);
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", listener.port(), 1);
    int seenMeanwhile = -1;
    // Looks at the link from a second thread 400 ms into the 1 s limit, while ZPR_Connect is still
    // waiting.
    std::thread observer([&] {
        usleep(400000);
        ZPR_GetLinkStat(link, &seenMeanwhile);  // accessors take no lock
    });
    Capture capture;
    double start = nowSeconds();
    EXPECT_EQ(-1, ZPR_Connect(link, 1));
    double took = secondsSince(start);
    capture.stop();
    // The thread uses references to the link and to seenMeanwhile, so it has to end before the
    // value is read and before the link is released.
    observer.join();
    EXPECT_EQ(LINK_CONNECTING, seenMeanwhile);
    // The lower bound shows that the connect waited for its limit. It stays under 1 s to allow for
    // timer differences.
    EXPECT_GT(took, 0.8);
    EXPECT_EQ("ModBusTCP connection to device PLC1 timed out!\n: Connection timed out\n",
              capture.err());
    EXPECT_EQ("", capture.out());
    Stats s = stats(link);
    // A timeout ends in LINK_DOWN, unlike a refusal, which leaves LINK_REFUSED.
    EXPECT_EQ(LINK_DOWN, s.linkStat);
    EXPECT_EQ(ZPRC_CONNECT_TIMEOUT, s.lastErr);
    ZPR_Release(link);
    for (int fd : fillers)
        close(fd);
}

TEST(Connect, ALongDeviceNameIsPrintedWhole)
{
    unsigned short port = closedPort();
    // Long enough to be cut short by a message buffer of a few hundred bytes.
    std::string name(500, 'N');
    ModBusTCP_Link link = ZPR_Init(name.c_str(), "127.0.0.1", port, 1);
    Capture capture;
    EXPECT_EQ(-1, ZPR_Connect(link, 5));
    capture.stop();
    EXPECT_EQ("ModBusTCP connection to device " + name + " at " + portText(port) +
                  " was refused!\n: Connection refused\n",
              withDottedLoopback(capture.err()));
    ZPR_Release(link);
}

TEST(Connect, ASocketThatCannotBeCreatedIsReported)
{
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", 1502, 1);
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. A limit of 64
    // also keeps the number of files opened below small.
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // With the descriptors used up, socket() has none to give. The result is kept and checked
    // later, because the test first has to close its files and restore the limit.
    int result = ZPR_Connect(link, 1);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // Output is checked after the descriptors are back, since capturing needs some.
    EXPECT_EQ(-1, result);
    Stats s = stats(link);
    EXPECT_EQ(LINK_DOWN, s.linkStat);
    EXPECT_EQ(ZPRC_SOCKET_ERR, s.lastErr);
    ZPR_Release(link);
}

TEST(Release, ClosesAConnectedLinkSilently)
{
    Listener listener;
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", listener.port(), 1);
    ASSERT_EQ(0, ZPR_Connect(link, 5));
    int peer = listener.accept();
    Capture capture;
    EXPECT_EQ(0, ZPR_Release(link));
    capture.stop();
    // Release closes the socket without the "Disconnecting" line that ZPR_Disconnect prints. The
    // peer's end of stream below shows that it was closed all the same.
    EXPECT_EQ("", capture.out());
    EXPECT_EQ("", recvExact(peer, 1, 2000));  // closed
    close(peer);
}

}  // namespace
