// Helpers for tests that run operations on a link to a loopback peer.
#pragma once

#include <string>

#include "Zephrun.h"

// What a link shows through its accessors.
struct LinkState {
    int linkStat;
    unsigned lastErr, remoteErrCnt, nofPackets;
};
LinkState linkState(ModBusTCP_Link link);

// A link to 127.0.0.1:port, unit 1, connected; fails the test when it cannot connect.
ModBusTCP_Link connectedLink(const char *name, unsigned short port);

// True when another thread can take the link's lock at once, i.e. the last call released
// it (the lock is recursive, so the calling thread could not tell). A lock still held
// after a while aborts the test program, which could not end cleanly otherwise.
bool lockIsFree(ModBusTCP_Link link);

// The line that closing a link prints.
std::string disconnectLine(const char *name, unsigned errCode, const char *text);

// The library's debug lines are on while one of these exists.
class DebugLines {
public:
    DebugLines() { ZPR_DRV_DEBUG = 1; }
    ~DebugLines() { ZPR_DRV_DEBUG = 0; }
};
