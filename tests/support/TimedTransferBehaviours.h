// What every timed transfer must do, whichever function does it: each test program that
// includes this instantiates TimedReceive and TimedSend with its own functions.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Loopback.h"

// One receive function under test and its name. The tests expect 0 once exact_size bytes are in
// pbuf, -1 otherwise, and the time used taken off *ptimeout.
struct Receiver {
    const char *name;
    int (*receive)(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout);
};

// Each test gets a new connected pair: the function under test works on the client end, the test
// itself plays the peer on the server end.
class TimedReceive : public testing::TestWithParam<Receiver> {
protected:
    int receive(char *buf, size_t n, struct timeval *tv)
    {
        return GetParam().receive(pair.client, buf, n, tv);
    }
    SocketPair pair;
};

// gtest finds this overload by the parameter's type and prints the name instead of the struct's
// raw bytes.
inline void PrintTo(const Receiver &receiver, std::ostream *os)
{
    *os << receiver.name;
}

// Becomes the end of the test's name, so gtest needs it unique and made of letters, digits and
// underscores.
inline std::string receiverName(const testing::TestParamInfo<Receiver> &info)
{
    return info.param.name;
}

struct Sender {
    const char *name;
    int (*send)(int sFd, const char *pbuf, size_t exact_size, struct timeval *ptimeout);
};

class TimedSend : public testing::TestWithParam<Sender> {
protected:
    int send(const char *buf, size_t n, struct timeval *tv)
    {
        return GetParam().send(pair.client, buf, n, tv);
    }
    SocketPair pair;
};

inline void PrintTo(const Sender &sender, std::ostream *os)
{
    *os << sender.name;
}

inline std::string senderName(const testing::TestParamInfo<Sender> &info)
{
    return info.param.name;
}

TEST_P(TimedSend, DeliversEveryByte)
{
    std::string message(100000, 'm');
    std::string got;
    // Reads while the send runs, so a message larger than the socket buffers cannot stall it. The
    // join below must come before got is compared.
    std::thread peer([&] { got = recvExact(pair.server, message.size()); });
    struct timeval tv = budget(5);
    EXPECT_EQ(0, send(message.data(), message.size(), &tv));
    peer.join();
    EXPECT_EQ(message, got);
}

TEST_P(TimedSend, FailsWhenThePeerNeverReadsAndTheBudgetRunsOut)
{
    // 64 MiB has to exceed what the kernel buffers at both ends, or the send would succeed without
    // a reader.
    std::vector<char> big(64 << 20);
    struct timeval tv = budget(0.5);
    double start = nowSeconds();
    EXPECT_EQ(-1, send(big.data(), big.size(), &tv));
    EXPECT_LT(secondsSince(start), 10);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST_P(TimedReceive, CollectsAMessageSentInSeveralSegments)
{
    std::thread peer([&] {
        // 3 + 4 + 3 bytes fill the buffer of 10, with pauses that make a single read come back
        // short.
        for (const char *piece : {"abc", "defg", "hij"}) {
            sleepSeconds(0.05);
            sendAll(pair.server, piece);
        }
    });
    char buf[10];
    struct timeval tv = budget(5);
    EXPECT_EQ(0, receive(buf, sizeof buf, &tv));
    peer.join();
    EXPECT_EQ("abcdefghij", std::string(buf, sizeof buf));
}

TEST_P(TimedReceive, FailsWhenThePeerClosesMidMessage)
{
    std::thread peer([&] {
        sleepSeconds(0.1);
        sendAll(pair.server, "abc");
        close(pair.server);
    });
    char buf[10];
    struct timeval tv = budget(5);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(buf, sizeof buf, &tv));
    // Well below the 5 s budget, which shows that the close ended the wait and not the timeout.
    EXPECT_LT(secondsSince(start), 4);
    peer.join();
    // The thread has closed this descriptor; -1 keeps the destructor of the pair from closing the
    // number again.
    pair.server = -1;
}

TEST_P(TimedReceive, LeavesBytesBeyondTheRequestInTheStream)
{
    // All ten bytes are sent before the first call, so a function that reads ahead would take
    // bytes the second call needs.
    sendAll(pair.server, "0123456789");
    char head[4], rest[6];
    struct timeval tv = budget(5);
    ASSERT_EQ(0, receive(head, sizeof head, &tv));
    ASSERT_EQ(0, receive(rest, sizeof rest, &tv));
    EXPECT_EQ("0123", std::string(head, 4));
    EXPECT_EQ("456789", std::string(rest, 6));
}

TEST_P(TimedReceive, OneBudgetIsDrawnDownAcrossCalls)
{
    std::thread peer([&] {
        sleepSeconds(0.5);
        sendAll(pair.server, "x");
    });
    char c;
    struct timeval tv = budget(2);
    ASSERT_EQ(0, receive(&c, 1, &tv));
    peer.join();
    // About 2 - 0.5 = 1.5 s should be left; the bounds leave room for a slow machine.
    EXPECT_LT(secondsLeft(tv), 1.8);  // the wait of about 0.5 s was taken off
    EXPECT_GT(secondsLeft(tv), 0.3);

    double start = nowSeconds();
    EXPECT_EQ(-1, receive(&c, 1, &tv));  // nothing more comes
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    EXPECT_LT(secondsSince(start), 1.9);  // only what was left, not a fresh 2 s
}

TEST_P(TimedReceive, ABudgetThatRunsOutIsSpentWhole)
{
    char c;
    struct timeval tv = budget(0.3);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(&c, 1, &tv));
    double took = secondsSince(start);
    // One millisecond of slack covers the rounding in budget and in the clock arithmetic.
    EXPECT_GE(took, 0.299);
    EXPECT_LT(took, 2);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST_P(TimedReceive, AZeroBudgetIsAPoll)
{
    char c;
    struct timeval tv = budget(0);
    double start = nowSeconds();
    EXPECT_EQ(-1, receive(&c, 1, &tv));
    EXPECT_LT(secondsSince(start), 0.5);

    sendAll(pair.server, "y");
    // Gives the byte time to reach the client end, since a zero budget takes only what is already
    // there.
    sleepSeconds(0.1);
    tv = budget(0);
    EXPECT_EQ(0, receive(&c, 1, &tv));
    EXPECT_EQ('y', c);
}

TEST_P(TimedReceive, ANullBudgetWaitsWithoutLimit)
{
    std::thread peer([&] {
        sleepSeconds(0.3);
        sendAll(pair.server, "z");
    });
    char c;
    EXPECT_EQ(0, receive(&c, 1, nullptr));
    peer.join();
    EXPECT_EQ('z', c);
}

inline void ignoreSignal(int) {}

TEST_P(TimedReceive, ASignalEndsTheWaitWithEINTR)
{
    struct sigaction action = {}, saved;
    // Without a handler SIGUSR1 would end the process.
    action.sa_handler = ignoreSignal;
    action.sa_flags = SA_RESTART;  // even so, a bounded wait is not restarted
    sigaction(SIGUSR1, &action, &saved);
    pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        sleepSeconds(0.2);
        // Aimed at the waiting thread; a signal sent to the whole process could be delivered to
        // another one.
        pthread_kill(waiter, SIGUSR1);
    });
    char c;
    struct timeval tv = budget(5);
    double start = nowSeconds();
    errno = 0;
    EXPECT_EQ(-1, receive(&c, 1, &tv));
    EXPECT_EQ(EINTR, errno);
    EXPECT_LT(secondsSince(start), 4);
    // Joined before the old action returns, so the signal cannot arrive when the handler is gone.
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
}
