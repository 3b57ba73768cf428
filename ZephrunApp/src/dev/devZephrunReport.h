// The report of a link (dbior devZephrun LEVEL): what a link's worker counted, copied out of
// the link under its lock, and the text made of it, printed after the lock is let go. Free of
// EPICS and of the library, so that it builds on its own.
#ifndef INC_devZephrunReport_H
#define INC_devZephrunReport_H

#include <string>
#include <vector>

#include "devZephrunRoundTrip.h"

namespace zephrunDev {

struct BlockReport {
    unsigned fcode, offset, count;
    double period, lastDuration;  // s
    unsigned long good, failed, skipped;
    bool planned;         // by the link, or configured
    unsigned served;      // records
    unsigned partsRead;   // 0: read whole; else in this many requests, the runs of its parts
                          // that the device answers
};

struct LinkReport {
    std::string name, endpoint;
    bool unit = false;  // a further unit behind a link's connection, shown under it
    unsigned unitId = 0;
    bool connected = false, answering = false, paused = false;
    bool line = false, ascii = false;  // RTU or ASCII frames; ASCII's check is an LRC
    unsigned connects, packets, remoteErrors;
    unsigned checkErrors = 0, frameErrors = 0, noAnswers = 0;  // on a line
    unsigned lastFault;
    std::string lastFaultText;
    std::vector<BlockReport> blocks;
    LatenessHistogram lateness;
    RoundTripFigures roundTrips;
};

// Level 0: name, address, state; 1: the counters, the last fault and the round trips; 2: each
// poll block and the lateness's percentiles; 3: the lateness's histogram. A unit's lines are
// indented under its link's, with its unit and whether it answers instead of the address, and
// its own counters without the connection's connects. A line's counters add the answers with a
// bad CRC (LRC), the other rejected answers and the requests never answered; its first unit
// shows "paused" after its state while it is.
std::string formatReport(const LinkReport &report, int level);

}  // namespace zephrunDev

#endif
