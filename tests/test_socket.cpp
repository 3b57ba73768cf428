// The timed socket steps against real sockets on loopback.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "SocketWithTimeout.h"
#include "TimedTransferBehaviours.h"

namespace {

// Sockets whose handshakes fill the accept queue of a listener that never accepts.
struct FullBacklog {
    // Declared ahead of fillers, so the listener already exists when the constructor body asks it
    // for an address, and it is still open when the destructor body closes the fillers.
    Listener listener{0};
    std::vector<int> fillers;
    FullBacklog()
    {
        struct sockaddr_in addr = listener.address();
        // The sockets are non-blocking, so connect returns at once even where the handshake stays
        // pending. Its result is ignored because some of the four are meant to hang.
        for (int i = 0; i < 4; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        // Gives the loopback handshakes time to settle, so that the queue is full before a test
        // makes its own connect.
        sleepSeconds(0.2);
    }
    ~FullBacklog()
    {
        for (int fd : fillers)
            close(fd);
    }
};

const Receiver exportedReceive = {"ReadWithTimeout", readWithTimeout};
// The TimedReceive behaviours are shared: tests/test_socket_own.cpp instantiates the same suite
// for the internal receive, so a change to the suite affects both.
INSTANTIATE_TEST_SUITE_P(Exported, TimedReceive, testing::Values(exportedReceive), receiverName);
const Sender exportedSend = {"WriteWithTimeout", writeWithTimeout};
INSTANTIATE_TEST_SUITE_P(Exported, TimedSend, testing::Values(exportedSend), senderName);

TEST(TimedTransfers, BadDescriptorFailsAtOnceAndSizeZeroIsANoOp)
{
    char c = 0;
    struct timeval tv = budget(1);
    // A size of zero does not hide a bad descriptor: -1 is expected here, while the same size on a
    // good descriptor below gives 0.
    EXPECT_EQ(-1, readWithTimeout(-1, &c, 0, &tv));
    EXPECT_EQ(-1, writeWithTimeout(-1, &c, 0, &tv));
    EXPECT_EQ(-1, readWithTimeout(-1, &c, 1, &tv));

    SocketPair pair;
    setNonBlocking(pair.client);
    EXPECT_EQ(0, readWithTimeout(pair.client, &c, 0, &tv));
    EXPECT_TRUE(isBlocking(pair.client));
    // Set again because the read has just left the descriptor blocking; without this the check
    // after the write would pass on the read's effect.
    setNonBlocking(pair.client);
    EXPECT_EQ(0, writeWithTimeout(pair.client, &c, 0, &tv));
    EXPECT_TRUE(isBlocking(pair.client));
}

TEST(TimedTransfers, LeaveTheDescriptorBlockingAfterSuccess)
{
    SocketPair pair;
    setNonBlocking(pair.client);
    // One budget serves both transfers of this test, so the read gets what the write has left of
    // the five seconds.
    struct timeval tv = budget(5);
    ASSERT_EQ(0, writeWithTimeout(pair.client, "ping", 4, &tv));
    EXPECT_TRUE(isBlocking(pair.client));
    EXPECT_EQ("ping", recvExact(pair.server, 4));

    setNonBlocking(pair.client);
    sendAll(pair.server, "pong");
    char buf[4];
    ASSERT_EQ(0, readWithTimeout(pair.client, buf, 4, &tv));
    EXPECT_TRUE(isBlocking(pair.client));
}

TEST(WriteWithTimeout, APeerThatHasGoneGivesFailureNotSIGPIPE)
{
    SocketPair pair;
    close(pair.server);
    // The number is given up with the descriptor, since a second close could hit an unrelated
    // descriptor that has been given the same number.
    pair.server = -1;
    std::vector<char> data(1 << 20);
    struct timeval tv = budget(5);
    // The first segments may still be accepted; the connection reset ends the transfer.
    int result = 0;
    // Stops at the first failure. Up to 10 rounds of 1 MiB share one budget, which leaves time for
    // the reset to arrive.
    for (int i = 0; i < 10 && result == 0; i++)
        result = writeWithTimeout(pair.client, data.data(), data.size(), &tv);
    EXPECT_EQ(-1, result);  // still running: no SIGPIPE
}

TEST(ConnectWithTimeout, ConnectsToAListener)
{
    Listener listener;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = listener.address();
    struct timeval tv = budget(5);
    EXPECT_EQ(0, connectWithTimeout(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr, &tv));
    EXPECT_TRUE(isBlocking(fd));
    int peer = listener.accept();
    EXPECT_GE(peer, 0);
    close(peer);
    close(fd);
}

TEST(ConnectWithTimeout, ARefusedConnectFailsWithECONNREFUSED)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(closedPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = budget(5);
    // Cleared so that the check below cannot pass on a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(-1, connectWithTimeout(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr, &tv));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(fd);
}

TEST(ConnectWithTimeout, AHandshakeThatNeverCompletesTimesOut)
{
    FullBacklog full;
    struct sockaddr_in addr = full.listener.address();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = budget(1);
    double start = nowSeconds();
    errno = 0;
    EXPECT_EQ(-1, connectWithTimeout(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr, &tv));
    EXPECT_EQ(ETIMEDOUT, errno);
    // The lower bound is 0.8 s for a budget of 1 s, which tolerates timer inaccuracy but still
    // fails a connect that gives up early.
    EXPECT_GT(secondsSince(start), 0.8);
    // A timeout must also use the budget up, so a caller that passes the same timeval on has no
    // time left.
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    close(fd);
}

TEST(ConnectWithTimeout, ABadDescriptorFailsThroughConnect)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    struct timeval tv = budget(1);
    errno = 0;
    EXPECT_EQ(-1, connectWithTimeout(-1, reinterpret_cast<sockaddr *>(&addr), sizeof addr, &tv));
    EXPECT_EQ(EBADF, errno);
}

TEST(TimedTransfers, WorkOnDescriptorsAbove1023)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // An fd_set for select holds descriptors 0 to 1023, so a wait built on it could not handle
    // 1500.
    const int high = 1500;
    struct rlimit raised = limit;
    // The limit is one more than the highest descriptor allowed, so 1500 needs at least 1501.
    // Raising it fails when the hard limit is lower.
    if (raised.rlim_cur < high + 1) {
        raised.rlim_cur = high + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised)) << "cannot raise the descriptor limit";
    }
    Listener listener;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // dup2 puts the copy at exactly 1500. Closing the original then leaves the high number as the
    // sole descriptor of this socket.
    ASSERT_EQ(high, dup2(fd, high));
    close(fd);

    struct sockaddr_in addr = listener.address();
    struct timeval tv = budget(5);
    ASSERT_EQ(0, connectWithTimeout(high, reinterpret_cast<sockaddr *>(&addr), sizeof addr, &tv));
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, writeWithTimeout(high, "hi", 2, &tv));
    EXPECT_EQ("hi", recvExact(peer, 2));
    // The answer comes 0.1 s late, so the read has to wait on the high descriptor instead of
    // finding the data already there.
    std::thread later([&] {
        sleepSeconds(0.1);
        sendAll(peer, "ok");
    });
    char buf[2];
    EXPECT_EQ(0, readWithTimeout(high, buf, 2, &tv));
    later.join();
    EXPECT_EQ("ok", std::string(buf, 2));
    char c;
    struct timeval shortBudget = budget(0.2);
    EXPECT_EQ(-1, readWithTimeout(high, &c, 1, &shortBudget));  // a wait that runs out
    close(peer);
    close(high);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
