// A configured link: one Modbus/TCP device, the poll blocks read from it and the worker thread
// that alone talks to it. Records read what the worker last polled and hand it their writes;
// everything the two sides share is guarded by the link's lock.
#ifndef INC_devZephrunLink_H
#define INC_devZephrunLink_H

#include <stdint.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "Zephrun.h"
#include "callback.h"
#include "devZephrunPlan.h"
#include "devZephrunRoundTrip.h"
#include "dbScan.h"
#include "epicsEvent.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "epicsTime.h"

struct dbCommon;

namespace zephrunDev {

// The worker schedules on a clock that setting the time of day does not move.
typedef std::chrono::steady_clock Clock;

// The pause before a connect is tried again: it doubles after every failed connect or lost
// connection, up to the maximum, and falls back to the first after a good transaction.
const double firstRetryPause = 0.5;  // s
const double maxRetryPause = 8.0;    // s

// Register reads carry at most 125 registers, bit reads 2000 bits.
unsigned maxReadCount(unsigned fcode);

// One transaction of a read (1 to 4) or write code (5, 6, 15, 16) on a library link: values
// holds what to write, or as many values as to read and then what was read (bits as 0 or 1).
int runFunction(ModBusTCP_Link zpr, unsigned fcode, unsigned offset, std::vector<uint16_t> &values,
                unsigned toutsec);

// How good a poll block's values are: whether a poll has ever succeeded, the alarm of the last
// one (0, COMM_ALARM or READ_ALARM) and when it began.
struct Outcome {
    bool everGood;
    unsigned short alarm;
    epicsTimeStamp time;
};

// An output that follows the device (readback): after a good poll of its block, values that
// differ from what the record last wrote or read are handed to the record, unless the record
// queued a write since that poll began. Owned by the record; guarded by the link's lock.
struct Follower {
    dbCommon *record;
    CALLBACK callback;        // processes the record with the values
    unsigned part, index;     // in the block
    std::vector<uint16_t> known;   // what the record last wrote or read
    std::vector<uint16_t> polled;  // what the poll found, for the callback
    unsigned long writes;          // queued so far
    unsigned long writesAtPoll;    // queued when the poll that found polled began
    bool pending;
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
    bool split;  // read as its parts, since the device refused an address in a gap
    unsigned long good, failed, skipped;
    double lastDuration;  // s
    // The worker's own.
    Clock::time_point due;

    bool covers(unsigned fcode, unsigned offset, unsigned count) const;
};

// A record's write, or its read on demand (a read code), owned by the record, queued with the
// link until the worker has sent it.
struct WriteRequest {
    dbCommon *record;
    CALLBACK callback;
    unsigned fcode, offset;
    std::vector<uint16_t> values;  // registers, or one 0/1 per coil; a read's results
    unsigned short alarm;          // result, guarded by the link's lock
    epicsTimeStamp time;           // when the worker sent it
    Follower *follower;            // an output that follows the device, or null
};

// A transaction that a shell command asks of a configured link. The worker runs it between
// its rounds, so that it never races the polls; the command waits for it within a bound and
// leaves it to the worker when the bound runs out.
struct ShellTransaction {
    unsigned fcode, offset;
    std::vector<uint16_t> values;  // to write, or as many as to read and then what was read
    int status;                    // 0, or -1 with errCode
    unsigned errCode;
    bool done, abandoned;          // guarded by the link's lock
    epicsEventId finished;
};
ShellTransaction *newShellTransaction(unsigned fcode, unsigned offset,
                                      const std::vector<uint16_t> &values);
void freeShellTransaction(ShellTransaction *transaction);

// The link's own counters, as the worker last saw them.
struct LinkSnapshot {
    bool connected;
    unsigned connects, packets, remoteErrors, lastErr;
};

class Link {
public:
    // Configuration, before iocInit; each prints its one line and returns null on a fault.
    static Link *configure(const char *name, const char *address, int port, int unit, int toutsec,
                           int periodMs);
    static Link *find(const std::string &name);
    PollBlock *addPoll(unsigned fcode, unsigned offset, unsigned count, double period,
                       bool planned = false, const std::vector<PlanPart> &parts = std::vector<PlanPart>());
    // The block of this code that holds count values from offset on, or null.
    PollBlock *findCovering(unsigned fcode, unsigned offset, unsigned count);

    static void startAll();  // after interrupts are accepted
    static void stopAll();   // at exit
    static void reportAll(int level);

    const std::string &name() const { return name_; }
    double period() const { return period_; }  // s, of its planned blocks

    // For output records at iocInit, before the worker starts: one read, connecting first
    // the first time only, so that a link that does not answer delays iocInit once.
    bool initialRead(unsigned fcode, unsigned offset, unsigned count, uint16_t *values);

    // Copies count values of a block from index on and says how good they are.
    Outcome readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count,
                      uint16_t *values);
    void queueWrite(WriteRequest *request);
    unsigned short writeResult(const WriteRequest &request);
    // A read's result: its alarm, and its values and time into the request's caller's copies.
    unsigned short readResult(const WriteRequest &request, uint16_t *values, epicsTimeStamp &time);
    // What a follower's record last read, and the values a poll handed it: false when none are
    // waiting or a write came after the poll began.
    void setKnown(Follower &follower, const uint16_t *values);
    bool takeFollowed(Follower &follower, uint16_t *values);
    // ENABLE: false disconnects the link and stops its polls until it is true again.
    void setEnabled(bool enabled);
    RoundTripFigures roundTrips();
    // Runs the transaction for a shell command through the worker (before iocInit, when there
    // is no worker yet, in the calling thread). False when it did not end within limit s: the
    // worker then frees it; otherwise the caller does.
    bool runForShell(ShellTransaction *transaction, double limit);
    LinkSnapshot snapshot();
    IOSCANPVT statusScan() const { return statusScan_; }

private:
    Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned toutsec,
         double period);
    ~Link() = delete;  // links live as long as the IOC's records
    static void runThread(void *self);
    void run();
    bool connected();
    void tryConnect();
    void linkLost();
    void serveWrites();
    void serveShell();
    void runShellTransaction(ShellTransaction &transaction);
    void pollDue();
    void poll(PollBlock &block, Clock::duration lateness);
    void follow(PollBlock &block);
    void setBlocksDown();
    unsigned short transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values, bool write,
                            unsigned *errCode = nullptr);
    void takeSnapshot();
    void report(int level);

    const std::string name_;
    const std::string endpoint_;  // address:port, for the report
    ModBusTCP_Link zpr_;  // used by the worker only (and iocInit before it starts)
    const unsigned toutsec_;
    const double period_;
    epicsMutexId lock_;
    epicsEventId wake_;
    epicsEventId exited_;
    std::vector<PollBlock *> blocks_;
    IOSCANPVT statusScan_;
    bool initTried_;
    // Guarded by lock_.
    std::deque<WriteRequest *> writes_;
    std::deque<ShellTransaction *> shell_;
    LinkSnapshot snapshot_;
    bool stopping_;
    bool running_;
    bool enabled_;
    RoundTrips roundTrips_;
    // How late each poll started after it was due: a count per bucket (latenessBucket).
    std::vector<unsigned long> lateness_;
    // The worker's own.
    std::vector<PollBlock *> polled_;  // in this round, for their scans
    double phase_;                     // of the period, when the first polls are due
    double retryPause_;
    Clock::time_point nextConnect_;
    bool disabled_;  // the worker has acted on enabled_ false
};

}  // namespace zephrunDev

#endif
