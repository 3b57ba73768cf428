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
#include "TimedTransferBehaviours.h"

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
const Sender ownSend = {"SendOnOwnSocket", sendOnOwnSocket};
INSTANTIATE_TEST_SUITE_P(OwnSocket, TimedSend, testing::Values(ownSend), senderName);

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

TEST(TransfersOnOwnSocket, SendKeepsTheBlockingMode)
{
    SocketPair pair;
    struct timeval tv = budget(5);
    EXPECT_EQ(0, sendOnOwnSocket(pair.client, "ping", 4, &tv));
    EXPECT_EQ("ping", recvExact(pair.server, 4));
    EXPECT_TRUE(isBlocking(pair.client));
}

}  // namespace
