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

struct PollBlock {
    unsigned fcode, offset, count;
    double period;  // s
    IOSCANPVT scan;
    // Guarded by the link's lock: one value per register or bit (0 or 1).
    std::vector<uint16_t> values;
    Outcome outcome;
    unsigned long good, failed, skipped;
    double lastDuration;  // s
    // The worker's own.
    Clock::time_point due;

    bool covers(unsigned fcode, unsigned offset, unsigned count) const;
};

// A record's write, owned by the record, queued with the link until the worker has sent it.
struct WriteRequest {
    dbCommon *record;
    CALLBACK callback;
    unsigned fcode, offset;
    std::vector<uint16_t> values;  // registers, or one 0/1 per coil
    unsigned short alarm;          // result, guarded by the link's lock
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
    static Link *configure(const char *name, const char *address, int port, int unit, int toutsec);
    static Link *find(const std::string &name);
    PollBlock *addPoll(unsigned fcode, unsigned offset, unsigned count, double period);
    // The block of this code that holds count values from offset on, or null.
    PollBlock *findCovering(unsigned fcode, unsigned offset, unsigned count);

    static void startAll();  // after interrupts are accepted
    static void stopAll();   // at exit
    static void reportAll(int level);

    const std::string &name() const { return name_; }

    // For output records at iocInit, before the worker starts: one read, connecting first
    // the first time only, so that a link that does not answer delays iocInit once.
    bool initialRead(unsigned fcode, unsigned offset, unsigned count, uint16_t *values);

    // Copies count values of a block from index on and says how good they are.
    Outcome readBlock(const PollBlock &block, unsigned index, unsigned count, uint16_t *values);
    void queueWrite(WriteRequest *request);
    unsigned short writeResult(const WriteRequest &request);
    // Runs the transaction for a shell command through the worker (before iocInit, when there
    // is no worker yet, in the calling thread). False when it did not end within limit s: the
    // worker then frees it; otherwise the caller does.
    bool runForShell(ShellTransaction *transaction, double limit);
    LinkSnapshot snapshot();
    IOSCANPVT statusScan() const { return statusScan_; }

private:
    Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned toutsec);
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
    unsigned short transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values, bool write);
    void takeSnapshot();
    void report(int level);

    const std::string name_;
    const std::string endpoint_;  // address:port, for the report
    ModBusTCP_Link zpr_;  // used by the worker only (and iocInit before it starts)
    const unsigned toutsec_;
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
    // How late each poll started after it was due: a count per bucket (latenessBucket).
    std::vector<unsigned long> lateness_;
    // The worker's own.
    std::vector<PollBlock *> polled_;  // in this round, for their scans
    double phase_;                     // of the period, when the first polls are due
    double retryPause_;
    Clock::time_point nextConnect_;
};

}  // namespace zephrunDev

#endif
