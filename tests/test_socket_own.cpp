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
#include "TimedReceiveBehaviours.h"

namespace {

int tryFirst(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout)
{
    return receiveOnOwnSocket(sFd, pbuf, exact_size, ptimeout, false);
}

int awaitFirst(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout)
{
    return receiveOnOwnSocket(sFd, pbuf, exact_size, ptimeout, true);
}

const Receiver ownReceivers[] = {{"TryFirst", tryFirst}, {"AwaitFirst", awaitFirst}};
INSTANTIATE_TEST_SUITE_P(OwnSocket, TimedReceive, testing::ValuesIn(ownReceivers), receiverName);

TEST(TransfersOnOwnSocket, ANonBlockingDescriptorStillWaitsAndIsLeftAsItWas)
{
    for (const Receiver &receiver : ownReceivers) {
        SocketPair pair;
        setNonBlocking(pair.client);
        std::thread peer([&] {
            sleepSeconds(0.2);
            sendAll(pair.server, "late");
        });
        char buf[4];
        struct timeval tv = budget(5);
        EXPECT_EQ(0, receiver.receive(pair.client, buf, sizeof buf, &tv)) << receiver.name;
        peer.join();
        EXPECT_EQ("late", std::string(buf, 4));
        EXPECT_FALSE(isBlocking(pair.client));  // no mode switch on the library's own sockets
    }
}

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
