#include "devZephrunConnection.h"

#include <sys/stat.h>

#include <algorithm>

#include "devZephrunDevice.h"
#include "devZephrunAlarm.h"
#include "devZephrunFunctions.h"
#include "devZephrunMessage.h"
#include "devZephrunShell.h"
#include "epicsThread.h"

namespace zephrunDev {

namespace {

// Connections in the order they were configured; never freed, devices and records point into
// them. The list itself is never destroyed either, so that it still holds them while the
// process exits.
std::vector<Connection *> &registry()
{
    static std::vector<Connection *> *connections = new std::vector<Connection *>;
    return *connections;
}

unsigned lastErrorOf(ModBusTCP_Link zpr)
{
    unsigned errCode = 0;
    ZPR_GetLastErr(zpr, &errCode);
    return errCode;
}

// The worker's stack. Its deepest path is a failure's: the library's lines and trace (printf),
// errlog's formatting of the device layer's lines, a block refused whole and searched for its
// holes (a loop, not a recursion). bench/scale-bench.sh --faults measures it (the pages its
// stacks touched, as an ordinary user): 20 KB at most on 64-bit, about as much on 32-bit. A
// root IOC on EPICS 7 locks all its memory (mlockall), so all of it is resident for every
// link: 64 KB, not EPICS's medium stack of 1 MB, keeps 1000 links' stacks at 64 MB. The
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const unsigned workerStack = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const unsigned workerStack = 512 * 1024;
#else
const unsigned workerStack = 64 * 1024;
#endif
#else
const unsigned workerStack = 64 * 1024;
#endif

// While a completion cannot be handed on (a full callback queue), the worker tries it again
// this often.
const double completionRetry = 0.02;  // s

}  // namespace

Connection::Connection(const std::string &name, const Endpoint &endpoint, unsigned unit, unsigned limitMs,
                       ModBusTCP_Link zpr)
    : name_(name), endpoint_(endpoint), unit_(unit), limitMs_(limitMs),
      wholeSeconds_((limitMs + 999) / 1000), zpr_(zpr), lock_(epicsMutexMustCreate()),
      wake_(epicsEventMustCreate(epicsEventEmpty)), connectTried_(epicsEventMustCreate(epicsEventEmpty)),
      exited_(epicsEventMustCreate(epicsEventEmpty)), state_(notStarted), polling_(false), phase_(0),
      enabled_(true), pollsBegun_(false), answering_(false), lastFault_(0), currentUnit_(unit),
      connect_(firstRetryPause, maxRetryPause), disabled_(false), connectsBefore_(0)
{
    connect_.restart(Clock::now());
}

Connection *Connection::create(const std::string &name, const Endpoint &endpoint, unsigned unit,
                               unsigned limitMs)
{
    ModBusTCP_Link zpr = endpoint.open(name, unit, limitMs);
    if (!zpr)
        return nullptr;
    Connection *connection = new Connection(name, endpoint, unit, limitMs, zpr);
    registry().push_back(connection);
    return connection;
}

Connection *Connection::onDevice(const std::string &device)
{
    struct stat wanted;
    if (stat(device.c_str(), &wanted) != 0)
        return nullptr;
    for (Connection *connection : registry()) {
        struct stat other;
        if (connection->endpoint_.onSerialDevice() && stat(connection->endpoint_.address.c_str(), &other) == 0 &&
            other.st_rdev == wanted.st_rdev)
            return connection;
    }
    return nullptr;
}

void Connection::add(Device *device)
{
    devices_.push_back(device);
}

void Connection::connectAll()
{
    for (Connection *connection : registry()) {
        std::string thread = "zpr:" + connection->name_;
        bool started = epicsThreadCreate(thread.c_str(), epicsThreadPriorityMedium, workerStack, runThread,
                                         connection) != 0;
        {
            Guard hold(connection->lock_);
            connection->state_ = started ? running : failedToStart;
        }
        if (!started)
            say("devZephrun %s: no worker thread; the link's records stay without data\n",
                connection->name_.c_str());
    }
    // A connect ends within its connection's limit; the margin is for a machine that is slow
    // to schedule the workers.
    for (Connection *connection : registry())
        if (connection->workerStarted())
            epicsEventWaitWithTimeout(connection->connectTried_, connection->limit() + 2.0);
}

// The connections begin their polls spread over their first periods, connection k of n at k/n
// of each block's period, so that the polls of all of them and the records they wake do not
// come at once.
void Connection::startPolls()
{
    size_t n = registry().size(), k = 0;
    for (Connection *connection : registry()) {
        {
            Guard hold(connection->lock_);
            connection->phase_ = static_cast<double>(k++) / static_cast<double>(n);
            connection->polling_ = true;
        }
        epicsEventSignal(connection->wake_);
    }
}

void Connection::stopAll()
{
    double limit = 0;
    for (Connection *connection : registry()) {
        {
            Guard hold(connection->lock_);
            if (connection->state_ == running)
                connection->state_ = stopping_;
        }
        epicsEventSignal(connection->wake_);
        limit = std::max(limit, 2.0 * connection->limit() + 1.0);
    }
    // A worker finishes its connect and its transaction first, each bounded by the
    // connection's limit; all of them within the longest, side by side.
    Clock::time_point deadline = Clock::now() + interval(limit);
    for (Connection *connection : registry()) {
        bool hadWorker;
        {
            Guard hold(connection->lock_);
            hadWorker = connection->state_ == stopping_;
        }
        double left = std::max(0.0, seconds(deadline - Clock::now()));
        if (hadWorker && epicsEventWaitWithTimeout(connection->exited_, left) != epicsEventWaitOK)
            continue;  // still stuck: leave its transport alone
        ZPR_Release(connection->zpr_);
        connection->zpr_ = nullptr;
    }
}

bool Connection::workerStarted()
{
    Guard hold(lock_);
    return state_ != notStarted;
}

bool Connection::stopping()
{
    Guard hold(lock_);
    return state_ == stopping_;
}

bool Connection::submit(const RequestPtr &request)
{
    {
        Guard hold(lock_);
        if (state_ != running)
            return false;
    }
    if (!requests_.push(request))
        return false;
    epicsEventSignal(wake_);
    return true;
}

void Connection::setEnabled(bool enabled)
{
    {
        Guard hold(lock_);
        enabled_ = enabled;
    }
    epicsEventSignal(wake_);
}

void Connection::runThread(void *self)
{
    Connection *connection = static_cast<Connection *>(self);
    connection->run();
    epicsEventSignal(connection->exited_);
}

void Connection::run()
{
    connectIfDown();
    for (Device *device : devices_)
        device->takeSnapshot(false);
    epicsEventSignal(connectTried_);
    for (;;) {
        bool polling, enabled;
        double phase;
        {
            Guard hold(lock_);
            if (state_ == stopping_)
                break;
            polling = polling_;
            enabled = enabled_;
            phase = phase_;
        }
        if (polling && !pollsBegun_) {
            pollsBegun_ = true;
            Clock::time_point start = Clock::now();
            for (Device *device : devices_)
                device->beginPolls(start, phase);
        }
        applyEnable(enabled);
        // The status records are scanned from the start of the polls on, with ENABLE 0 too.
        bool polls = polling && enabled;
        if (enabled && !connected() && Clock::now() >= connect_.due())
            tryConnect();
        serveRequests();
        retryCompletions();
        for (Device *device : devices_) {
            if (polls)
                device->pollDue();
            device->takeSnapshot(polling);
        }
        double wait = untilNext(polls, enabled);
        if (wait > 0)
            epicsEventWaitWithTimeout(wake_, wait);
    }
    finishRequests();
}

// How long the worker may wait before it has something to do: a poll, a connect, a completion
// to try again. A request or a stop wakes it earlier.
double Connection::untilNext(bool polls, bool enabled)
{
    Clock::time_point now = Clock::now();
    double wait = 1.0;  // s
    if (polls)
        for (const Device *device : devices_)
            wait = std::min(wait, seconds(device->nextDue() - now));
    if (enabled && !connected())
        wait = std::min(wait, seconds(connect_.due() - now));
    if (!unfinished_.empty())
        wait = std::min(wait, completionRetry);
    return wait;
}

bool Connection::connected()
{
    int state = LINK_DOWN;
    ZPR_GetLinkStat(zpr_, &state);
    return state == LINK_OK;
}

void Connection::connectIfDown()
{
    if (!connected())
        tryConnect();
}

bool Connection::tryConnect()
{
    answering_ = false;  // a new connection has been answered by nothing yet
    if (ZPR_Connect(zpr_, wholeSeconds_) == 0)
        return true;
    linkLost(lastErrorOf(zpr_));
    return false;
}

// The next connect waits for the pause, which grows until a transaction succeeds.
void Connection::linkLost(unsigned errCode, bool noAnswer)
{
    answering_ = false;
    noteFault(errCode);
    if (!connect_.failed(Clock::now()))
        return;
    if (noAnswer)
        say("devZephrun %s: link down, errCode 0x%08x: %s (no answer in %g s)\n", name_.c_str(), errCode,
            errorText(errCode).c_str(), limit());
    else
        say("devZephrun %s: link down, errCode 0x%08x: %s\n", name_.c_str(), errCode,
            errorText(errCode).c_str());
}

// One unit of several did not answer in time, and the library closed the connection: that is
// the unit's fault, not the connection's (the unit pauses, devZephrunDevice.h), so the connection
// is made again at once for the others, without a pause and without a line of its own (a
// connect that fails is the connection's fault again).
void Connection::unitSilent(unsigned errCode)
{
    noteFault(errCode);
    tryConnect();
}

void Connection::noteFault(unsigned errCode)
{
    if (errCode != ZPRC_NO_ERROR)
        lastFault_ = errCode;
}

Trip Connection::transact(unsigned unit, unsigned fcode, unsigned offset, std::vector<uint16_t> &values)
{
    const FunctionCode *function = findFunction(fcode);
    if (disabled_ || !function)
        return Trip{failedResult(ZPRC_NO_CONNECTION), false, 0, false, 0, 0, 0, 0, 0};
    if (!connected()) {
        bool knownCause = lastFault_ != ZPRC_NO_ERROR && !ZPR_IS_EXCEPTION(lastFault_);
        return Trip{failedResult(knownCause ? lastFault_ : ZPRC_NO_CONNECTION), false, 0, false, 0, 0, 0, 0, 0};
    }
    // A unit the transport cannot carry (above 247 on a serial line) is never sent as another.
    if (unit != currentUnit_) {
        if (ZPR_SetUNIT(zpr_, static_cast<unsigned char>(unit)) != 0)
            return Trip{failedResult(ZPRC_WRONG_RES_UNIT), false, 0, false, 0, 0, 0, 0, 0};
        currentUnit_ = unit;
    }
    const bool line = endpoint_.line();
    unsigned packetsBefore = 0, remoteBefore = 0, packetsAfter = 0, remoteAfter = 0;
    unsigned framesBefore = 0, silentBefore = 0, framesAfter = 0, silentAfter = 0;
    ZPR_GetNofPackets(zpr_, &packetsBefore);
    ZPR_GetRemoteErrCnt(zpr_, &remoteBefore);
    if (line) {
        ZPR_GetFrameErrCnt(zpr_, &framesBefore);
        ZPR_GetNoAnswerCnt(zpr_, &silentBefore);
    }
    Clock::time_point sent = Clock::now();
    int status = function->call(zpr_, offset, values, wholeSeconds_);
    double ms = seconds(Clock::now() - sent) * 1e3;
    ZPR_GetNofPackets(zpr_, &packetsAfter);
    ZPR_GetRemoteErrCnt(zpr_, &remoteAfter);
    if (line) {
        ZPR_GetFrameErrCnt(zpr_, &framesAfter);
        ZPR_GetNoAnswerCnt(zpr_, &silentAfter);
    }
    unsigned errCode = status == 0 ? 0 : lastErrorOf(zpr_);
    // A frame with a bad check is one of the rejected ones; the report shows it apart.
    unsigned rejected = framesAfter - framesBefore;
    unsigned badCheck = (errCode == ZPRC_CRC_ERR || errCode == ZPRC_LRC_ERR) && rejected ? 1 : 0;
    Trip trip{goodResult(), true, ms, false, packetsAfter - packetsBefore, remoteAfter - remoteBefore,
              badCheck, rejected - badCheck, silentAfter - silentBefore};
    // The round trip counts whenever the device answered, with an exception too; so does STATUS.
    answering_ = status == 0 || ZPR_IS_EXCEPTION(errCode);
    if (status == 0) {
        if (connect_.good())
            say("devZephrun %s: link good again\n", name_.c_str());
        return trip;
    }
    trip.result = failedResult(errCode);
    trip.answered = answering_;
    if (connected()) {
        noteFault(errCode);
        trip.result.rejected = line && rejected > 0;
        // A line stays open when a unit is silent: the unit pauses, alone or with others.
        trip.unitSilent = (shared() || line) && errCode == ZPRC_NO_RESPONSE;
        return trip;
    }
    // A read that failed when the budget was spent found no answer in time, rather than a
    // connection closed by the device.
    bool read = errCode == ZPRC_READ_MBAP_HDR_ERR || errCode == ZPRC_READ_RESPDU_ERR;
    bool noAnswer = read && ms >= 0.9 * limitMs_;
    trip.unitSilent = shared() && noAnswer;
    if (trip.unitSilent)
        unitSilent(errCode);
    else
        linkLost(errCode, noAnswer);
    return trip;
}

TransportCounters Connection::counters()
{
    TransportCounters now;
    now.connected = connected();
    now.answering = now.connected && answering_;
    ZPR_GetNthOfConn(zpr_, &now.connects);
    now.connects += connectsBefore_;
    ZPR_GetNofPackets(zpr_, &now.packets);
    ZPR_GetRemoteErrCnt(zpr_, &now.remoteErrors);
    now.lastErr = lastFault_;
    now.checkErrors = now.frameErrors = now.noAnswers = 0;
    return now;
}

// Runs the requests queued so far, in order; those that come in meanwhile wait for the next
// round, so that a stream of them cannot hold the polls up for good.
void Connection::serveRequests()
{
    for (size_t queued = requests_.size(); queued > 0; queued--) {
        if (stopping())
            return;
        RequestPtr request = requests_.pop();
        if (!request)
            return;
        std::vector<RequestPtr> batch(1, request);
        // Writes of bits of the same registers of one device queued one after the other go as
        // one: each later one's bits over the earlier ones'.
        if (!request->masks.empty()) {
            RequestPtr next;
            while (queued > 1 && (next = requests_.popIf([&request](const Request &r) {
                                      return !r.masks.empty() && r.device == request->device &&
                                             r.fcode == request->fcode && r.offset == request->offset &&
                                             r.masks.size() == request->masks.size();
                                  }))) {
                batch.push_back(next);
                queued--;
            }
        }
        request->device->serve(batch);
        complete(batch);
    }
}

// Every request of the batch completes, or waits for a full callback queue to take it.
void Connection::complete(const std::vector<RequestPtr> &batch)
{
    for (const RequestPtr &request : batch) {
        if (request->complete())
            continue;
        if (unfinished_.empty())
            say("devZephrun %s: the callback queue is full; completions wait for it\n", name_.c_str());
        unfinished_.push_back(request);
    }
}

void Connection::retryCompletions()
{
    if (unfinished_.empty())
        return;
    std::vector<RequestPtr> left;
    for (const RequestPtr &request : unfinished_)
        if (!request->complete())
            left.push_back(request);
    if (left.size() == unfinished_.size())
        return;
    unfinished_.swap(left);
}

// At the worker's end: what is still queued completes without being sent.
void Connection::finishRequests()
{
    std::deque<RequestPtr> left = requests_.close();
    for (const RequestPtr &request : left) {
        request->result = failedResult(ZPRC_NO_CONNECTION);
        request->device->noteAnswer(*request);
        request->complete();
    }
    for (const RequestPtr &request : unfinished_)
        request->complete();
    unfinished_.clear();
}

// ENABLE off: the transport is closed and the devices' records see it down; on again: it
// connects at once and polls from then on, without counting the pause as skipped periods.
void Connection::applyEnable(bool enabled)
{
    if (enabled == !disabled_)
        return;
    disabled_ = !enabled;
    if (!enabled) {
        say("devZephrun %s: disabled (ENABLE 0): link closed, polls stopped\n", name_.c_str());
        if (connected())
            closeQuietly();
        for (Device *device : devices_)
            device->setBlocksDown(pollsBegun_);
        return;
    }
    say("devZephrun %s: enabled again (ENABLE 1): connecting\n", name_.c_str());
    Clock::time_point now = Clock::now();
    connect_.restart(now);
    if (pollsBegun_)
        for (Device *device : devices_)
            device->restartPolls(now);
}

// A close asked for is no fault, yet the library's disconnect line names the last one: a fresh
// transport with every setting of this one takes the connected one's place instead, and the
// connects are counted on across it. Without room for a fresh one, the library's disconnect.
void Connection::closeQuietly()
{
    ModBusTCP_Link fresh = endpoint_.open(name_, unit_, limitMs_);
    if (!fresh) {
        ZPR_Disconnect(zpr_, 0);
        return;
    }
    unsigned connects = 0;
    ZPR_GetNthOfConn(zpr_, &connects);
    connectsBefore_ += connects;
    ZPR_Release(zpr_);
    zpr_ = fresh;
    currentUnit_ = unit_;
}

}  // namespace zephrunDev
