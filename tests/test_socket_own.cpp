// The library-internal transfers on its own sockets, against real sockets on loopback.
// Each receive behaviour holds both when the data may already be there (the try comes first)
// and when the caller expects to wait (a blocking receive bounded within the budget).
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "SocketWithTimeoutOwn.h"

namespace {

struct timeval budget(double seconds)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}

double left(const struct timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

void sleepSeconds(double s)
{
    usleep(static_cast<useconds_t>(s * 1e6));
}

class ReceiveOnOwnSocket : public testing::TestWithParam<bool> {
protected:
    int receive(int fd, char *buf, size_t n, struct timeval *tv)
    {
        return receiveOnOwnSocket(fd, buf, n, tv, GetParam());
    }
    SocketPair pair;
};

TEST_P(ReceiveOnOwnSocket, CollectsAMessageSentInSeveralSegments)
{
    std::thread peer([&] {
        for (const char *piece : {"abc", "defg", "hij"}) {
            sleepSeconds(0.05);
            sendAll(pair.server, piece);
        }
    });
    char buf[10];
    struct timeval tv = budget(5);
    EXPECT_EQ(0, receive(pair.client, buf, sizeof buf, &tv));
    peer.join();
    EXPECT_EQ("abcdefghij", std::string(buf, sizeof buf));
    EXPECT_TRUE(isBlocking(pair.client));
}

TEST_P(ReceiveOnOwnSocket, LeavesBytesBeyondTheRequestInTheStream)
{
    sendAll(pair.server, "0123456789");
    char head[4], rest[6];
    struct timeval tv = budget(5);
    ASSERT_EQ(0, receive(pair.client, head, sizeof head, &tv));
    ASSERT_EQ(0, receive(pair.client, rest, sizeof rest, &tv));
    EXPECT_EQ("0123", std::string(head, 4));
    EXPECT_EQ("456789", std::string(rest, 6));
}

TEST_P(ReceiveOnOwnSocket, FailsWhenThePeerClosesMidMessage)
{
    std::thread peer([&] {
        sleepSeconds(0.1);
        sendAll(pair.server, "abc");
        close(pair.server);
    });
    char buf[10];
    struct timeval tv = budget(5);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(pair.client, buf, sizeof buf, &tv));
    EXPECT_LT(secondsSince(start), 4);
    peer.join();
    pair.server = -1;
}

TEST_P(ReceiveOnOwnSocket, OneBudgetIsDrawnDownAcrossCalls)
{
    std::thread peer([&] {
        sleepSeconds(0.5);
        sendAll(pair.server, "x");
    });
    char c;
    struct timeval tv = budget(2);
    ASSERT_EQ(0, receive(pair.client, &c, 1, &tv));
    peer.join();
    EXPECT_LT(left(tv), 1.8);  // the wait of about 0.5 s was taken off
    EXPECT_GT(left(tv), 0.3);

    double start = nowSeconds();
    EXPECT_EQ(-1, receive(pair.client, &c, 1, &tv));  // nothing more comes
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    EXPECT_LT(secondsSince(start), 1.9);  // only what was left, not a fresh 2 s
}

TEST_P(ReceiveOnOwnSocket, ABudgetThatRunsOutIsSpentWhole)
{
    // The blocking receive stops short of the budget; the rest must still be waited for.
    char c;
    struct timeval tv = budget(0.3);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(pair.client, &c, 1, &tv));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.299);
    EXPECT_LT(took, 2);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST_P(ReceiveOnOwnSocket, AZeroBudgetIsAPoll)
{
    char c;
    struct timeval tv = budget(0);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(pair.client, &c, 1, &tv));
    EXPECT_LT(secondsSince(start), 0.5);

    sendAll(pair.server, "y");
    sleepSeconds(0.1);
    tv = budget(0);
    EXPECT_EQ(0, receive(pair.client, &c, 1, &tv));
    EXPECT_EQ('y', c);
}

TEST_P(ReceiveOnOwnSocket, ANullBudgetWaitsWithoutLimit)
{
    std::thread peer([&] {
        sleepSeconds(0.3);
        sendAll(pair.server, "z");
    });
    char c;
    EXPECT_EQ(0, receive(pair.client, &c, 1, nullptr));
    peer.join();
    EXPECT_EQ('z', c);
}

TEST_P(ReceiveOnOwnSocket, ANonBlockingDescriptorStillWaitsAndIsLeftAsItWas)
{
    setNonBlocking(pair.client);
    std::thread peer([&] {
        sleepSeconds(0.2);
        sendAll(pair.server, "late");
    });
    char buf[4];
    struct timeval tv = budget(5);
    EXPECT_EQ(0, receive(pair.client, buf, sizeof buf, &tv));
    peer.join();
    EXPECT_EQ("late", std::string(buf, 4));
    EXPECT_FALSE(isBlocking(pair.client));  // no mode switch on the library's own sockets
}

void onSignal(int) {}

TEST_P(ReceiveOnOwnSocket, ASignalEndsTheWaitWithEINTR)
{
    struct sigaction action = {}, saved;
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;  // even so, a bounded wait is not restarted
    sigaction(SIGUSR1, &action, &saved);
    pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        sleepSeconds(0.2);
        pthread_kill(waiter, SIGUSR1);
    });
    char c;
    struct timeval tv = budget(5);
    double start = nowSeconds();
    errno = 0;
    EXPECT_EQ(-1, receive(pair.client, &c, 1, &tv));
    EXPECT_EQ(EINTR, errno);
    EXPECT_LT(secondsSince(start), 4);
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
}

INSTANTIATE_TEST_SUITE_P(TryFirstAndAwaitFirst, ReceiveOnOwnSocket, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "AwaitFirst" : "TryFirst";
                         });

TEST(TransfersOnOwnSocket, BadDescriptorFailsAtOnce)
{
    char c = 0;
    struct timeval tv = budget(1);
    for (bool awaitFirst : {false, true}) {
        EXPECT_EQ(-1, receiveOnOwnSocket(-1, &c, 0, &tv, awaitFirst));
        EXPECT_EQ(-1, receiveOnOwnSocket(-1, &c, 1, &tv, awaitFirst));
    }
    EXPECT_EQ(-1, sendOnOwnSocket(-1, &c, 0, &tv));
    EXPECT_EQ(-1, sendOnOwnSocket(-1, &c, 1, &tv));
    EXPECT_EQ(1, tv.tv_sec);  // no wait drew on the budget
}

TEST(TransfersOnOwnSocket, SendFailsWhenThePeerNeverReadsAndTheBudgetRunsOut)
{
    SocketPair pair;
    std::vector<char> big(64 << 20);
    struct timeval tv = budget(0.5);
    double start = nowSeconds();
    EXPECT_EQ(-1, sendOnOwnSocket(pair.client, big.data(), big.size(), &tv));
    EXPECT_LT(secondsSince(start), 10);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST(TransfersOnOwnSocket, SendDeliversEveryByteAndKeepsTheMode)
{
    SocketPair pair;
    std::string message(100000, 'm');
    std::string got;
    std::thread peer([&] { got = recvExact(pair.server, message.size()); });
    struct timeval tv = budget(5);
    EXPECT_EQ(0, sendOnOwnSocket(pair.client, message.data(), message.size(), &tv));
    peer.join();
    EXPECT_EQ(message, got);
    EXPECT_TRUE(isBlocking(pair.client));
}

}  // namespace
