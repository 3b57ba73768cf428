// A configured link: one Modbus/TCP device, the poll blocks read from it (configured, or planned
// for its records) and the worker thread that alone talks to it once iocInit has begun. Records
// read what the worker last polled; they and the shell hand it their transactions as requests
// (devZephrunRequest.h). What the two sides share is guarded by the link's lock, which is never
// held while printing.
#ifndef INC_devZephrunLink_H
#define INC_devZephrunLink_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "Zephrun.h"
#include "callback.h"
#include "dbScan.h"
#include "devZephrunPlan.h"
#include "devZephrunPlanLimits.h"
#include "devZephrunSegments.h"
#include "devZephrunReport.h"
#include "devZephrunRequest.h"
#include "devZephrunRoundTrip.h"
#include "epicsEvent.h"
#include "epicsMutex.h"
#include "epicsTime.h"

namespace zephrunDev {

// The worker schedules on a clock that setting the time of day does not move.
typedef std::chrono::steady_clock Clock;

// The pause before a connect is tried again: it doubles after every failed connect or lost
// connection, up to the maximum, and falls back to the first after a good transaction.
const double firstRetryPause = 0.5;  // s
const double maxRetryPause = 8.0;    // s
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

// An output that follows the device (readback). After a good poll of its block the values
// go to the record when they differ from what it shows, or when they end the alarm of a failed
// write; a poll that began while a write of the record was out, or before one was queued,
// hands nothing over, so that a completion and a hand-over are never taken out of order,
// whatever callback thread runs them. A failed write's alarm holds until the device shows the
// values it asked for or the record is written again; a value the device holds meanwhile is
// taken with the alarm. A write refused before it was sent (a value the type cannot hold)
// keeps its alarm until the next write, and the next good poll hands over what the device
// holds. Owned by the record; guarded by the link's lock.
struct Follower {
    dbCommon *record;
    CALLBACK callback;             // processes the record with the values
    unsigned part, index;          // in the block
    std::vector<uint16_t> known;   // what the record shows: what it last wrote or took
    std::vector<uint16_t> masks;   // the bits of each register it follows; empty: all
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

struct PollBlock {
    unsigned fcode, offset, count;
    double period;  // s
    bool planned;   // by the link for its records, or configured by hand
    // The runs of addresses that records ask for; a configured block is one part.
    std::vector<PlanPart> parts;
    unsigned served;  // records that take their values from it
    std::vector<Follower *> followers;
    IOSCANPVT scan;
    // Guarded by the link's lock: one value per register or bit (0 or 1).
    std::vector<uint16_t> values;
    std::vector<Outcome> outcomes;  // one per part
    unsigned segmentsRead;  // 0 while read whole; else in this many requests
    unsigned long good, failed, skipped;
    double lastDuration;  // s
    // The worker's own.
    Clock::time_point due;
    double pause;  // s, before the next poll after a failure on a link that stayed up
    bool failing;  // since a failure on a link that stayed up, until a good answer
    // One while the block is read whole; once the device has refused it whole, the runs of
    // parts it answers (devZephrunSegments.h), each paced as a block is.
    struct SegmentPoll {
        Segment segment;
        Clock::time_point due;
        double pause;
        bool failing;
    };
    std::vector<SegmentPoll> segments;

    bool covers(unsigned fcode, unsigned offset, unsigned count) const;
};

// The link's own counters, as the worker last saw them.
struct LinkSnapshot {
    bool connected;
    bool answering;  // the last transaction was answered (an exception too) on this connection
    unsigned connects, packets, remoteErrors;
    unsigned lastErr;  // the code of the link's last fault, kept until the next one
};

class Link {
public:
    // Configuration, before iocInit, with arguments already checked; null when the library
    // refuses the link (it has said why).
    // Every step on the link, its connect included, is bounded by limitMs.
    static Link *create(const char *name, const char *address, unsigned port, unsigned unit,
                        unsigned limitMs, double period);
    static Link *find(const std::string &name);
    PollBlock *addPoll(unsigned fcode, unsigned offset, unsigned count, double period,
                       bool planned = false, const std::vector<PlanPart> &parts = std::vector<PlanPart>());
    // The block of this code that holds count values from offset on, or null.
    PollBlock *findCovering(unsigned fcode, unsigned offset, unsigned count);
    // The block of exactly this code, offset and count, or null.
    PollBlock *findPoll(unsigned fcode, unsigned offset, unsigned count);

    // At iocInit, before the records initialise: every link's worker starts and connects,
    // side by side, and this waits for all the connects, each bounded by its link's limit.
    static void connectAll();
    static void startPolls();  // once the IOC accepts interrupts
    static void stopAll();     // at exit, within the links' limits
    static void reportAll(int level);

    const std::string &name() const { return name_; }
    double period() const { return period_; }  // s, of the blocks it plans
    // How far its planned blocks may reach; set before iocInit plans them.
    const PlanLimits &planLimits() const { return planLimits_; }
    void setPlanLimits(const PlanLimits &limits) { planLimits_ = limits; }
    // Configuration: the device answers Mask Write Register (code 22), so that bits of its
    // registers are written with it instead of a read and a write.
    void setMaskWrite() { maskWrite_ = true; }
    bool maskWrite() const { return maskWrite_; }
    // How long a requester waits for the worker: its own transaction or connect, then this one.
    double requestLimit() const { return 2.0 * limit() + 3.0; }
    double limit() const { return limitMs_ / 1000.0; }  // s, of each connect and transaction

    // Whether the link's worker has been started (it may have failed to start, or stopped).
    bool workerStarted();
    // Hands the request to the worker. False when there is no worker to take it (it did not
    // start, or it is stopping): the request is then not completed, the caller says so.
    bool submit(const RequestPtr &request);
    // Before the worker starts, in the calling thread: connects first when the link is down,
    // then runs the request and sets its result.
    void runHere(Request &request);

    // Copies count values of a block from index on and says how good the part that holds them is.
    Outcome readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count,
                      uint16_t *values);
    // A follower's record queues a write of these values, or refuses one; the worker (or the record, when
    // there is none to take it) is done with a follower's write; the record takes the values
    // the last poll handed over (false when none are waiting, or a write came after the poll
    // that found them) with the alarm that holds.
    void noteWrite(Follower &follower, const std::vector<uint16_t> &values);
    void noteRefused(Follower &follower);
    void noteAnswer(const Request &request);
    bool takeFollowed(Follower &follower, uint16_t *values, Result &alarm, bool &refused);
    // ENABLE: false disconnects the link and stops its polls until it is true again.
    void setEnabled(bool enabled);
    RoundTripFigures roundTrips();
    LinkSnapshot snapshot();
    IOSCANPVT statusScan() const { return statusScan_; }

private:
    enum WorkerState { notStarted, running, failedToStart, stopping };

    Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned limitMs,
         double period);
    ~Link() = delete;  // links live as long as the IOC's records
    static void runThread(void *self);
    void run();
    bool connected();
    bool tryConnect();
    void linkLost(unsigned errCode, bool noAnswer = false);
    void serveRequests();
    void retryCompletions();
    void finishRequests();
    void beginPolls();
    void pollDue();
    Result poll(PollBlock &block, Clock::duration lateness);
    Result readSegments(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                        std::vector<bool> &read);
    unsigned readSegment(PollBlock &block, const Segment &segment, std::vector<uint16_t> &values,
                         std::vector<Result> &results, std::vector<bool> &read);
    std::vector<PollBlock::SegmentPoll> resolve(PollBlock &block, const Segment &segment, unsigned errCode,
                                                std::vector<uint16_t> &values, std::vector<Result> &results,
                                                std::vector<bool> &read);
    void pollGood(unsigned fcode, unsigned offset, unsigned count, double period, double &pause, bool &failing);
    Clock::time_point pollFailed(unsigned fcode, unsigned offset, unsigned count, const Result &result,
                                 Clock::time_point from, double period, double &pause, bool &failing);
    void follow(PollBlock &block);
    void applyEnable(bool enabled);
    void closeQuietly();
    void setBlocksDown();
    Result transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values);
    Result writeBits(const Request &request);
    void serve(const std::vector<RequestPtr> &batch);
    void noteFault(unsigned errCode);
    void takeSnapshot();
    void report(int level);

    const std::string name_;
    const std::string endpoint_;  // address:port, for the report
    ModBusTCP_Link zpr_;          // the worker's alone once it has started
    const unsigned limitMs_;
    const unsigned wholeSeconds_;  // what the library's calls take beside the link's own limit
    const double period_;
    PlanLimits planLimits_;
    bool maskWrite_;  // set before iocInit
    epicsMutexId lock_;
    epicsEventId wake_;
    epicsEventId connectTried_;
    epicsEventId exited_;
    std::vector<PollBlock *> blocks_;
    IOSCANPVT statusScan_;
    RequestQueue requests_;
    // Guarded by lock_.
    WorkerState state_;
    bool polling_;
    double phase_;  // of the period, when the first polls are due
    LinkSnapshot snapshot_;
    LatenessHistogram lateness_;
    RoundTrips roundTrips_;
    bool enabled_;
    // The worker's own (the shell's before the worker starts).
    std::vector<PollBlock *> polled_;    // in this round, for their scans
    std::vector<RequestPtr> unfinished_; // served, their completion to be tried again
    bool pollsBegun_;
    bool linkFailing_;  // since a failed connect or a lost connection, until a good answer
    bool answering_;    // since an answer, until a failed transaction or a lost connection
    bool statusAnnounced_;  // the status records scanned since the polls began
    unsigned lastFault_;
    double retryPause_;
    Clock::time_point nextConnect_;
    bool disabled_;  // the worker has acted on enabled_ false
    unsigned connectsBefore_;  // of the links that closeQuietly replaced
};

}  // namespace zephrunDev

#endif
