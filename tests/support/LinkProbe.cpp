/*
 * Saves link tests from repeating themselves: it connects to a loopback peer, reads a link's four
 * accessors into one value, builds the expected disconnect message, and checks from a second
 * thread that a link's lock was released.
 */
#include "LinkProbe.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <thread>

LinkState linkState(ModBusTCP_Link link)
{
    // Odd starting values, so that an accessor that reports success without storing anything shows
    // up in the comparison.
    LinkState s = {-9, 0xDEAD, 0xDEAD, 0xDEAD};
    EXPECT_EQ(0, ZPR_GetLinkStat(link, &s.linkStat));
    EXPECT_EQ(0, ZPR_GetLastErr(link, &s.lastErr));
    EXPECT_EQ(0, ZPR_GetRemoteErrCnt(link, &s.remoteErrCnt));
    EXPECT_EQ(0, ZPR_GetNofPackets(link, &s.nofPackets));
    return s;
}

ModBusTCP_Link connectedLink(const char *name, unsigned short port)
{
    ModBusTCP_Link link = ZPR_Init(name, "127.0.0.1", port, 1);
    EXPECT_NE(nullptr, link);
    // EXPECT_NE records a failure but does not return, so a null link has to be kept away from
    // ZPR_Connect here.
    if (link) {
        EXPECT_EQ(0, ZPR_Connect(link, 5));
    }
    return link;
}

std::string disconnectLine(const char *name, unsigned errCode, const char *text)
{
    char line[160];
    snprintf(line, sizeof line, "Disconnecting %s.  errCode 0x%08x: %s\n", name, errCode, text);
    return line;
}

bool lockIsFree(ModBusTCP_Link link)
{
    std::promise<void> taken;
    std::future<void> done = taken.get_future();
    std::thread other([&taken, link] {
        epicsMutexLock(link->semZpr);
        epicsMutexUnlock(link->semZpr);
        taken.set_value();
    });
    // A thread blocked on the mutex can be neither joined nor cancelled cleanly, so the program
    // stops here, after naming the link.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fprintf(stderr, "the lock of link %s is still held\n", link->name);
        abort();
    }
    other.join();
    return true;
}
