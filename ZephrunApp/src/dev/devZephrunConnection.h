// A connection: one transport (the library's handle: Modbus/TCP, RTU over TCP, or RTU or ASCII
// on a serial device, devZephrunEndpoint.h), the worker thread that alone
// talks on it once iocInit has begun, the queue of requests the records and the shell hand the
// worker, the connect and its backoff, and the time limit of every step. The devices behind it
// (devZephrunDevice.h: a unit identifier each, with its blocks, records and counters) are
// polled and served by this worker, each transaction with its device's unit.
//
// Threads and what each may touch:
// - The shell's thread, before iocInit: configures (create, add, the devices' blocks and
//   settings) and, before the worker starts, runs the shell's transactions itself (runHere):
//   until connectAll it is the only thread on the transport.
// - The worker (one per connection, from connectAll until stopAll): the transport handle zpr_
//   and everything marked "the worker's own" below and in the devices. It replaces zpr_ when
//   ENABLE closes the link; nothing else reads zpr_ while the worker runs.
// - Records (their scan and callback threads) and the shell after iocInit: hand requests over
//   (submit, never the transport), read what the worker published, set ENABLE.
// - The exit hook (stopAll): tells the worker to stop, waits for it within the limits, and
//   only then releases zpr_; a worker still stuck keeps its handle.
// lock_ guards what both sides share: the worker's state, the ENABLE switch, the start of the
// polls, and the devices' shared parts (their blocks' values and outcomes, readback state,
// counters and snapshots). It is never held while printing, while calling the library, or
// while requesting a callback or a scan; a request's own result and values pass from the
// worker to the requester through its completion (devZephrunRequest.h), not under lock_.
#ifndef INC_devZephrunConnection_H
#define INC_devZephrunConnection_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Zephrun.h"
#include "devZephrunBackoff.h"
#include "devZephrunEndpoint.h"
#include "devZephrunRequest.h"
#include "epicsEvent.h"
#include "epicsMutex.h"

namespace zephrunDev {

class Device;

// The pause before a connect is tried again: it doubles after every failed connect or lost
// connection, up to the longest, and falls back to the first after a good transaction.
const double firstRetryPause = 0.5;  // s
const double maxRetryPause = 8.0;    // s

// Holds a mutex for its scope.
class Guard {
public:
    explicit Guard(epicsMutexId lock) : lock_(lock) { epicsMutexMustLock(lock_); }
    ~Guard() { epicsMutexUnlock(lock_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    epicsMutexId lock_;
};

// One transaction on the connection: what it came to, whether the device answered it (with an
// exception too), how long it took, whether the unit found no answer in time where that is the
// unit's fault rather than the connection's (another unit behind a gateway, or any unit on a
// line, whose port stays open), and what the transport counted for it: on a line also the
// answers it rejected (a bad check among them) and those that never came.
struct Trip {
    Result result;
    bool answered;
    double ms;
    bool unitSilent;
    unsigned packets, remoteErrors;
    unsigned checkErrors, frameErrors, noAnswers;
};

// The transport's own counters, as the worker last saw them.
struct TransportCounters {
    bool connected;
    bool answering;  // the last transaction was answered (an exception too) on this connection
    unsigned connects, packets, remoteErrors;
    unsigned lastErr;  // the code of the link's last fault, kept until the next one
    // On a line, the device's own since iocInit: answers with a bad CRC (LRC on ASCII), other
    // answers rejected (cut short, of another unit or function), requests never answered.
    unsigned checkErrors, frameErrors, noAnswers;
};

class Connection {
public:
    // Configuration, before iocInit, with arguments already checked; null when the library
    // refuses the transport (it has said why). Every step on it, its connect included, is
    // bounded by limitMs.
    static Connection *create(const std::string &name, const Endpoint &endpoint, unsigned unit,
                              unsigned limitMs);
    // The connection on this serial device (the same device under any name), or null.
    static Connection *onDevice(const std::string &device);
    // Before iocInit: a device behind the connection, polled and served by its worker.
    void add(Device *device);
    // Set before iocInit: the first is the link's own, the others its units (ZPR_UnitConfigure).
    const std::vector<Device *> &devices() const { return devices_; }
    bool shared() const { return devices_.size() > 1; }

    // At iocInit, before the records initialise: every worker starts and connects, side by
    // side, and this waits for all the connects, each bounded by its connection's limit.
    static void connectAll();
    static void startPolls();  // once the IOC accepts interrupts
    static void stopAll();     // at exit, within the connections' limits

    const std::string &name() const { return name_; }
    const Endpoint &endpoint() const { return endpoint_; }
    double limit() const { return limitMs_ / 1000.0; }  // s, of each connect and transaction
    // How long a requester waits for the worker: its own transaction or connect, then this one.
    double requestLimit() const { return 2.0 * limit() + 3.0; }
    epicsMutexId lock() const { return lock_; }

    // Whether the worker has been started (it may have failed to start, or stopped).
    bool workerStarted();
    // Hands the request to the worker. False when there is no worker to take it (it did not
    // start, or it is stopping): the request is then not completed, the caller says so.
    bool submit(const RequestPtr &request);
    // ENABLE: false closes the transport and stops the polls until it is true again.
    void setEnabled(bool enabled);

    // The worker's (the shell's before the worker starts): one transaction with this unit; a
    // transport that is down or closed by ENABLE sends nothing, and the result says why.
    Trip transact(unsigned unit, unsigned fcode, unsigned offset, std::vector<uint16_t> &values);
    // The worker's, before the worker starts the shell's: connects when the transport is down.
    void connectIfDown();
    bool connected();
    bool stopping();  // the worker is to stop: a long search ends early
    TransportCounters counters();

private:
    enum WorkerState { notStarted, running, failedToStart, stopping_ };

    Connection(const std::string &name, const Endpoint &endpoint, unsigned unit, unsigned limitMs,
               ModBusTCP_Link zpr);
    ~Connection() = delete;  // connections live as long as the IOC's records
    static void runThread(void *self);
    void run();
    double untilNext(bool polls, bool enabled);  // s
    bool tryConnect();
    void linkLost(unsigned errCode, bool noAnswer = false);
    void unitSilent(unsigned errCode);
    void noteFault(unsigned errCode);
    void serveRequests();
    void complete(const std::vector<RequestPtr> &batch);
    void retryCompletions();
    void finishRequests();
    void applyEnable(bool enabled);
    void closeQuietly();

    const std::string name_;
    const Endpoint endpoint_;
    const unsigned unit_;          // the transport's unit when it is made
    const unsigned limitMs_;
    const unsigned wholeSeconds_;  // what the library's calls take beside the limit
    ModBusTCP_Link zpr_;           // the worker's alone once it has started
    std::vector<Device *> devices_;  // set before iocInit
    epicsMutexId lock_;
    epicsEventId wake_;
    epicsEventId connectTried_;
    epicsEventId exited_;
    RequestQueue requests_;
    // Guarded by lock_.
    WorkerState state_;
    bool polling_;
    double phase_;  // of the period, when the first polls are due
    bool enabled_;
    // The worker's own (the shell's before the worker starts).
    std::vector<RequestPtr> unfinished_;  // served, their completion to be tried again
    bool pollsBegun_;
    bool answering_;  // since an answer, until a failed transaction or a lost connection
    unsigned lastFault_;
    unsigned currentUnit_;  // the unit the transport's next request carries
    Backoff connect_;       // failing since a failed connect or a lost connection
    bool disabled_;         // the worker has acted on enabled_ false
    unsigned connectsBefore_;  // of the transports that closeQuietly replaced
};

}  // namespace zephrunDev

#endif
