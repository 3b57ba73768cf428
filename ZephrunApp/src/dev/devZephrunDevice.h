// A configured device: one unit behind a connection (devZephrunConnection.h, whose rules of
// threads and locks hold here), the poll blocks read from it (configured, or planned for its
// records), its records' readback and its counters. Records read what the connection's worker
// last polled; they and the shell hand it their transactions through the device, which sends
// each with its unit. ZPR_LinkConfigure makes a connection and its first device, of the same
// name; ZPR_UnitConfigure adds further devices (units) behind it, served by the same worker.
// A unit of several that finds no answer in time is paused, with the pace a failing block has:
// none of its requests is sent until its pause ends, so that a dead unit behind a gateway costs
// the others at most one time limit per pause. On a line (RTU or ASCII, whose port stays open)
// a silent unit pauses alone too; there the line waits one time limit more for a late answer
// to be over before it carries the next request, so a pause costs the others two limits. On a connection of several units each counts
// its own packets, remote errors, last error and STATUS; the connects are the connection's.
#ifndef INC_devZephrunDevice_H
#define INC_devZephrunDevice_H

#include <stdint.h>

#include <string>
#include <vector>

#include "callback.h"
#include "dbScan.h"
#include "devZephrunBackoff.h"
#include "devZephrunConnection.h"
#include "devZephrunPlan.h"
#include "devZephrunPlanLimits.h"
#include "devZephrunReport.h"
#include "devZephrunRequest.h"
#include "devZephrunRoundTrip.h"
#include "devZephrunSegments.h"
#include "epicsTime.h"

namespace zephrunDev {

// A block that fails while its link stays up (an exception answer) is polled again after a
// pause that starts at its period and doubles up to this, until it is answered again.
const double maxBlockPause = 8.0;  // s

// How good a poll block's values are: whether a poll has ever succeeded, the result of the last
// one and when it began.
struct Outcome {
    bool everGood;
    Result last;
    epicsTimeStamp time;
};

// An output with readback: it shows what its device holds. After a good poll of its block the
// values go to the record when they differ from what it shows, or when they end the alarm of a
// failed write; a poll that began while a write of the record was out, or before one was
// queued, hands nothing over, so that a completion and a hand-over are never taken out of
// order, whatever callback thread runs them. A failed write's alarm holds until the device
// shows the values it asked for or the record is written again; a value the device holds
// meanwhile is taken with the alarm. A write refused before it was sent (a value the type
// cannot hold) keeps its alarm until the next write, and the next good poll hands over what the
// device holds. Owned by the record; guarded by the connection's lock.
struct Readback {
    dbCommon *record;
    CALLBACK callback;             // processes the record with the values
    unsigned part, index;          // in the block
    std::vector<uint16_t> known;   // what the record shows: what it last wrote or took
    std::vector<uint16_t> masks;   // the bits of each register it shows; empty: all
    std::vector<uint16_t> polled;  // what the last poll found, for the callback
    std::vector<uint16_t> asked;   // what its last write asked for
    Result held;                   // that write's result while its alarm holds; good: none
    bool refused;                  // the last write was refused, not sent
    bool stale;                    // and the record shows its value, not the device's
    unsigned long queued;          // writes queued so far
    unsigned long answered;        // of them, those the worker has done with
    unsigned long queuedAtPoll;    // queued when the last poll began
    bool settledAtPoll;            // no write was out when it began
    bool pending;                  // polled waits for the record
};

// What a block reads, fixed when it is made.
struct BlockSettings {
    unsigned fcode, offset, count;
    double period;  // s
    bool planned;   // by the device for its records, or configured by hand
    // The runs of addresses that records ask for; a configured block is one part.
    std::vector<PlanPart> parts;
};

// What the records and the report read of a block: guarded by the connection's lock.
struct BlockShared {
    std::vector<uint16_t> values;   // one per register or bit (0 or 1)
    std::vector<Outcome> outcomes;  // one per part
    unsigned segmentsRead;  // 0 while read whole; else in this many requests
    unsigned long good, failed, skipped;
    double lastDuration;  // s
};

// The pace of a block, or of a segment of one: when its next poll is due, and its backoff.
struct Pace {
    Clock::time_point due;
    Backoff backoff;
};

// The worker's own.
struct BlockWorker {
    Pace pace;
    // One while the block is read whole; once the device has refused it whole, the runs of
    // parts it answers (devZephrunSegments.h), each paced as a block is.
    struct SegmentPoll {
        Segment segment;
        Pace pace;
    };
    std::vector<SegmentPoll> segments;
};

struct PollBlock {
    PollBlock(const BlockSettings &settings);
    bool covers(unsigned fcode, unsigned offset, unsigned count) const;

    const BlockSettings settings;
    // Set while the records bind, at iocInit before the polls begin.
    unsigned served;  // records that take their values from it
    std::vector<Readback *> readbacks;
    IOSCANPVT scan;
    BlockShared shared;
    BlockWorker worker;
};

// The device's counters, as the worker last saw them.
typedef TransportCounters LinkSnapshot;

class Device {
public:
    // Configuration, before iocInit, with arguments already checked: a device of this unit
    // behind the connection, its blocks planned with this period; null when the library
    // refuses the connection (it has said why).
    static Device *create(const char *name, const Endpoint &endpoint, unsigned unit, unsigned limitMs,
                          double period);
    // A further device of this unit behind the link's connection, its blocks planned with this
    // period.
    static Device *createUnit(const char *name, Device &link, unsigned unit, double period);
    static Device *find(const std::string &name);
    static void reportAll(int level);

    PollBlock *addPoll(const BlockSettings &settings);
    // The block of this code that holds count values from offset on, or null.
    PollBlock *findCovering(unsigned fcode, unsigned offset, unsigned count);
    // The block of exactly this code, offset and count, or null.
    PollBlock *findPoll(unsigned fcode, unsigned offset, unsigned count);

    const std::string &name() const { return name_; }
    unsigned unit() const { return unit_; }
    Connection &connection() { return connection_; }
    double period() const { return period_; }  // s, of the blocks it plans
    // How far its planned blocks may reach; set before iocInit plans them.
    const PlanLimits &planLimits() const { return planLimits_; }
    void setPlanLimits(const PlanLimits &limits) { planLimits_ = limits; }
    // Configuration: the device answers Mask Write Register (code 22), so that bits of its
    // registers are written with it instead of a read and a write.
    void setMaskWrite() { maskWrite_ = true; }

    // How a request handed over went: it is queued (a record's completes later, through its
    // callback), it is done (its result is there), no worker took it (nothing is completed:
    // the caller says so), or the worker did not get to it within the requester's bound.
    enum Sent { queued, done, noWorker, late };
    // Hands the request to the worker, or before the worker starts runs it in the calling
    // thread. A waited request is waited for within the connection's request limit.
    Sent send(const std::shared_ptr<RecordRequest> &request);
    Sent send(const std::shared_ptr<WaitedRequest> &request);

    // Copies count values of a block from index on and says how good the part that holds them is.
    Outcome readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count, uint16_t *values);
    // A readback record queues a write of these values, or refuses one; the worker (or the
    // record, when there is none to take it) is done with its write; the record takes the
    // values the last poll handed over (false when none are waiting, or a write came after the
    // poll that found them) with the alarm that holds.
    void noteWrite(Readback &readback, const std::vector<uint16_t> &values);
    void noteRefused(Readback &readback);
    void noteAnswer(const Request &request);
    bool takeReadback(Readback &readback, uint16_t *values, Result &alarm, bool &refused);
    // ENABLE: false disconnects the link and stops its polls until it is true again.
    void setEnabled(bool enabled) { connection_.setEnabled(enabled); }
    RoundTripFigures roundTrips();
    LinkSnapshot snapshot();
    IOSCANPVT statusScan() const { return statusScan_; }

    // The connection's worker.
    void beginPolls(Clock::time_point start, double phase);
    void restartPolls(Clock::time_point now);  // ENABLE 1: polls due at once
    void setBlocksDown(bool pollsBegun);        // ENABLE 0: the records see the link down
    void pollDue();
    Clock::time_point nextDue() const;  // of its blocks
    void serve(const std::vector<RequestPtr> &batch);  // all for this device
    void takeSnapshot(bool polling);

private:
    Device(const std::string &name, Connection &connection, unsigned unit, double period);
    ~Device() = delete;  // devices live as long as the IOC's records
    Sent hand(const RequestPtr &request, WaitedRequest *waited);
    Result transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values);
    Result writeBits(const Request &request);
    Result poll(PollBlock &block, Clock::duration lateness);
    Result readWhole(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                     std::vector<bool> &read);
    Result readSegments(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                        std::vector<bool> &read);
    Result readSegment(PollBlock &block, const Segment &segment, std::vector<uint16_t> &values,
                       std::vector<Result> &results, std::vector<bool> &read);
    std::vector<BlockWorker::SegmentPoll> resolve(PollBlock &block, const Segment &segment, unsigned errCode,
                                                  std::vector<uint16_t> &values, std::vector<Result> &results,
                                                  std::vector<bool> &read);
    // A poll's pace after a good answer or a failure, with the line that a change of state
    // makes; after a failure on a connection that stayed up the pace waits its pause.
    void paceGood(Pace &pace, unsigned fcode, unsigned offset, unsigned count);
    void paceFailed(Pace &pace, unsigned fcode, unsigned offset, unsigned count, const Result &result,
                    Clock::time_point now);
    void handOverReadbacks(PollBlock &block);
    bool paused(Clock::time_point now) const;
    void noteTrip(const Trip &trip);
    void report(int level, bool asUnit);

    const std::string name_;
    Connection &connection_;
    const unsigned unit_;
    const double period_;
    PlanLimits planLimits_;
    bool maskWrite_;  // set before iocInit
    epicsMutexId lock_;  // the connection's
    std::vector<PollBlock *> blocks_;  // added to before the polls begin
    IOSCANPVT statusScan_;
    // Guarded by lock_.
    LinkSnapshot snapshot_;
    bool pausedShown_;  // paused when the worker last took the snapshot
    LatenessHistogram lateness_;
    RoundTrips roundTrips_;
    // The worker's own.
    std::vector<PollBlock *> polled_;  // in this round, for their scans
    bool statusAnnounced_;  // the status records scanned since the polls began
    // Its own counts, which its snapshot shows while the connection serves other units too.
    unsigned packets_, remoteErrors_, lastErr_;
    unsigned checkErrors_, frameErrors_, noAnswers_;  // on a line, whatever shares it
    bool answering_;  // its last transaction was answered, and not by a gateway for a silent unit
    Backoff pause_;   // failing while the unit does not answer in time
    unsigned pauseErr_;  // why it is paused: what its requests fail with meanwhile
};

}  // namespace zephrunDev

#endif
