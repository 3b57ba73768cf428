#include "devZephrunLink.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>

#include "alarm.h"
#include "epicsTypes.h"
#include "errlog.h"

namespace zephrunDev {

namespace {

// Links in the order they were configured; never freed, records point into them. The list
// itself is never destroyed either, so that it still holds them while the process exits.
std::vector<Link *> &registry()
{
    static std::vector<Link *> *links = new std::vector<Link *>;
    return *links;
}

class Guard {
public:
    explicit Guard(epicsMutexId lock) : lock_(lock) { epicsMutexMustLock(lock_); }
    ~Guard() { epicsMutexUnlock(lock_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    epicsMutexId lock_;
};

bool isException(unsigned errCode)
{
    return (errCode & 0xFF00U) == ZPRC_EXCPT_PDU;
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

Clock::duration interval(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The buckets of a poll's lateness: 10 us wide up to 2 ms, 100 us up to 20 ms, 1 ms up to
// 200 ms, and one for all that is later.
const unsigned latenessBuckets = 200 + 180 + 180 + 1;

unsigned latenessBucket(Clock::duration lateness)
{
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(lateness).count();
    if (us < 0)
        us = 0;
    if (us < 2000)
        return static_cast<unsigned>(us / 10);
    if (us < 20000)
        return static_cast<unsigned>(200 + (us - 2000) / 100);
    if (us < 200000)
        return static_cast<unsigned>(380 + (us - 20000) / 1000);
    return latenessBuckets - 1;
}

// The bucket's first microsecond, and the one after its last (0 for the last bucket, which has
// no end).
unsigned long bucketStart(unsigned bucket)
{
    if (bucket < 200)
        return bucket * 10UL;
    if (bucket < 380)
        return 2000 + (bucket - 200) * 100UL;
    return 20000 + (bucket - 380) * 1000UL;
}

unsigned long bucketEnd(unsigned bucket)
{
    return bucket + 1 < latenessBuckets ? bucketStart(bucket + 1) : 0;
}

// The end of the bucket that holds the given fraction of the counts, in ms; the last bucket
// says its start.
double percentileMs(const std::vector<unsigned long> &counts, unsigned long total, double fraction)
{
    unsigned long rank = static_cast<unsigned long>(fraction * total), seen = 0;
    for (unsigned bucket = 0; bucket < counts.size(); bucket++) {
        seen += counts[bucket];
        if (seen > rank)
            return (bucketEnd(bucket) ? bucketEnd(bucket) : bucketStart(bucket)) / 1e3;
    }
    return 0;
}

}  // namespace

unsigned maxReadCount(unsigned fcode)
{
    return fcode == 1 || fcode == 2 ? 2000 : 125;
}

bool PollBlock::covers(unsigned fc, unsigned first, unsigned n) const
{
    return fc == fcode && first >= offset && first + n <= offset + count;
}

Link::Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned toutsec,
           double period)
    : name_(name), endpoint_(endpoint), zpr_(zpr), toutsec_(toutsec), period_(period),
      lock_(epicsMutexMustCreate()),
      wake_(epicsEventMustCreate(epicsEventEmpty)), exited_(epicsEventMustCreate(epicsEventEmpty)),
      statusScan_(nullptr), initTried_(false), snapshot_{false, 0, 0, 0, 0}, stopping_(false),
      running_(false), enabled_(true), lateness_(latenessBuckets, 0), phase_(0),
      retryPause_(firstRetryPause), disabled_(false)
{
    scanIoInit(&statusScan_);
    nextConnect_ = Clock::now();
}

Link *Link::configure(const char *name, const char *address, int port, int unit, int toutsec,
                      int periodMs)
{
    const char *command = "ZPR_LinkConfigure";
    struct in_addr ip;
    if (!name || !*name) {
        printf("%s: missing link name\n", command);
    } else if (find(name)) {
        printf("%s: duplicate link name '%s'\n", command, name);
    } else if (!address || inet_pton(AF_INET, address, &ip) != 1) {
        printf("%s %s: bad address '%s'\n", command, name, address ? address : "");
    } else if (port < 0 || port > 65535) {
        printf("%s %s: bad port %d\n", command, name, port);
    } else if (unit < 0 || (unit > 247 && unit != 255)) {
        printf("%s %s: bad unit %d\n", command, name, unit);
    } else if (toutsec < 0 || toutsec > 3600) {
        printf("%s %s: bad time limit %d\n", command, name, toutsec);
    } else if (periodMs < 0 || periodMs > 3600000) {
        printf("%s %s: bad period %d\n", command, name, periodMs);
    } else {
        ModBusTCP_Link zpr = ZPR_Init(name, address, static_cast<unsigned short>(port),
                                      static_cast<unsigned char>(unit));
        if (!zpr)
            return nullptr;  // ZPR_Init has said why
        std::string endpoint = std::string(address) + ":" + std::to_string(port ? port : 502);
        Link *link = new Link(name, endpoint, zpr, toutsec ? static_cast<unsigned>(toutsec) : 1,
                              (periodMs ? periodMs : 100) / 1000.0);
        registry().push_back(link);
        return link;
    }
    return nullptr;
}

Link *Link::find(const std::string &name)
{
    for (Link *link : registry())
        if (link->name_ == name)
            return link;
    return nullptr;
}

PollBlock *Link::addPoll(unsigned fcode, unsigned offset, unsigned count, double period, bool planned,
                         const std::vector<PlanPart> &parts)
{
    PollBlock *block = new PollBlock();
    block->fcode = fcode;
    block->offset = offset;
    block->count = count;
    block->period = period;
    block->planned = planned;
    block->parts = parts.empty() ? std::vector<PlanPart>(1, PlanPart{offset, count}) : parts;
    block->served = 0;
    scanIoInit(&block->scan);
    block->values.assign(count, 0);
    block->outcomes.assign(block->parts.size(), Outcome{false, 0, epicsTimeStamp()});
    block->split = false;
    block->good = block->failed = block->skipped = 0;
    block->lastDuration = 0;
    blocks_.push_back(block);
    return block;
}

PollBlock *Link::findCovering(unsigned fcode, unsigned offset, unsigned count)
{
    for (PollBlock *block : blocks_)
        if (block->covers(fcode, offset, count))
            return block;
    return nullptr;
}

// The links begin their polls spread over their first periods, link k of n at k/n of each
// block's period, so that the polls of all links and the records they wake do not come at once.
void Link::startAll()
{
    size_t n = registry().size(), k = 0;
    for (Link *link : registry()) {
        link->phase_ = static_cast<double>(k++) / static_cast<double>(n);
        // What iocInit's reads of the outputs left, for a report before the worker's first round.
        link->takeSnapshot();
        std::string thread = "zpr:" + link->name_;
        link->running_ = epicsThreadCreate(thread.c_str(), epicsThreadPriorityMedium,
                                           epicsThreadGetStackSize(epicsThreadStackMedium),
                                           runThread, link) != 0;
        if (!link->running_)
            printf("devZephrun %s: no worker thread; the link's records stay without data\n",
                   link->name_.c_str());
    }
}

void Link::stopAll()
{
    for (Link *link : registry()) {
        {
            Guard hold(link->lock_);
            link->stopping_ = true;
        }
        epicsEventSignal(link->wake_);
    }
    // A worker finishes its connect and its transaction first, each bounded by the link's limit.
    for (Link *link : registry()) {
        double limit = 2.0 * link->toutsec_ + 1.0;
        if (link->running_ && epicsEventWaitWithTimeout(link->exited_, limit) != epicsEventWaitOK)
            continue;  // still stuck: leave its link alone
        ZPR_Release(link->zpr_);
        link->zpr_ = nullptr;
    }
}

bool Link::initialRead(unsigned fcode, unsigned offset, unsigned count, uint16_t *values)
{
    if (!initTried_) {
        initTried_ = true;
        ZPR_Connect(zpr_, toutsec_);
    }
    if (!connected())
        return false;
    std::vector<uint16_t> buffer(count);
    if (transact(fcode, offset, buffer, false) != 0)
        return false;
    std::copy(buffer.begin(), buffer.end(), values);
    return true;
}

Outcome Link::readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count,
                        uint16_t *values)
{
    Guard hold(lock_);
    std::copy(block.values.begin() + index, block.values.begin() + index + count, values);
    return block.outcomes[part];
}

void Link::queueWrite(WriteRequest *request)
{
    {
        Guard hold(lock_);
        request->alarm = 0;
        if (Follower *follower = request->follower) {
            follower->writes++;
            follower->known = request->values;
        }
        writes_.push_back(request);
    }
    epicsEventSignal(wake_);
}

unsigned short Link::readResult(const WriteRequest &request, uint16_t *values, epicsTimeStamp &time)
{
    Guard hold(lock_);
    std::copy(request.values.begin(), request.values.end(), values);
    time = request.time;
    return request.alarm;
}

void Link::setKnown(Follower &follower, const uint16_t *values)
{
    Guard hold(lock_);
    std::copy(values, values + follower.known.size(), follower.known.begin());
}

bool Link::takeFollowed(Follower &follower, uint16_t *values)
{
    Guard hold(lock_);
    bool take = follower.pending && follower.writes == follower.writesAtPoll;
    follower.pending = false;
    if (take) {
        std::copy(follower.polled.begin(), follower.polled.end(), values);
        follower.known = follower.polled;
    }
    return take;
}

void Link::setEnabled(bool enabled)
{
    {
        Guard hold(lock_);
        enabled_ = enabled;
    }
    epicsEventSignal(wake_);
}

RoundTripFigures Link::roundTrips()
{
    RoundTrips trips;
    {
        Guard hold(lock_);
        trips = roundTrips_;
    }
    return trips.figures();
}

unsigned short Link::writeResult(const WriteRequest &request)
{
    Guard hold(lock_);
    return request.alarm;
}

LinkSnapshot Link::snapshot()
{
    Guard hold(lock_);
    return snapshot_;
}

void Link::runThread(void *self)
{
    Link *link = static_cast<Link *>(self);
    link->run();
    epicsEventSignal(link->exited_);
}

void Link::run()
{
    polled_.reserve(blocks_.size());
    Clock::time_point start = Clock::now();
    for (PollBlock *block : blocks_)
        block->due = start + interval(block->period * phase_);
    takeSnapshot();
    for (;;) {
        bool enabled;
        {
            Guard hold(lock_);
            if (stopping_)
                return;
            enabled = enabled_;
        }
        if (enabled && disabled_) {
            // Enabled again: connect now, and poll from now on without counting the pause as
            // skipped periods.
            disabled_ = false;
            retryPause_ = firstRetryPause;
            nextConnect_ = Clock::now();
            for (PollBlock *block : blocks_)
                block->due = nextConnect_;
        } else if (!enabled && !disabled_) {
            disabled_ = true;
            if (connected())
                ZPR_Disconnect(zpr_, 0);
            setBlocksDown();
        }
        if (enabled && !connected() && Clock::now() >= nextConnect_)
            tryConnect();
        serveWrites();
        serveShell();
        if (enabled)
            pollDue();
        takeSnapshot();

        Clock::time_point now = Clock::now();
        double wait = 1.0;  // s; a write, ENABLE or a stop wakes the worker earlier
        if (enabled) {
            for (const PollBlock *block : blocks_)
                wait = std::min(wait, seconds(block->due - now));
            if (!connected())
                wait = std::min(wait, seconds(nextConnect_ - now));
        }
        if (wait > 0)
            epicsEventWaitWithTimeout(wake_, wait);
    }
}

bool Link::connected()
{
    int state = LINK_DOWN;
    ZPR_GetLinkStat(zpr_, &state);
    return state == LINK_OK;
}

void Link::tryConnect()
{
    if (ZPR_Connect(zpr_, toutsec_) != 0)
        linkLost();
}

// The next connect waits for the pause, which grows until a transaction succeeds.
void Link::linkLost()
{
    nextConnect_ = Clock::now() + interval(retryPause_);
    retryPause_ = std::min(retryPause_ * 2, maxRetryPause);
}

// Sends the writes queued so far, in order; those that come in meanwhile wait for the next
// round, so that a stream of writes cannot hold the polls up for good.
void Link::serveWrites()
{
    size_t queued;
    {
        Guard hold(lock_);
        queued = writes_.size();
    }
    for (; queued > 0; queued--) {
        WriteRequest *request;
        {
            Guard hold(lock_);
            if (stopping_)
                return;
            request = writes_.front();
            writes_.pop_front();
        }
        epicsTimeStamp stamp;
        epicsTimeGetCurrent(&stamp);
        std::vector<uint16_t> values(request->values);
        bool write = request->fcode >= 5;
        unsigned short alarm = transact(request->fcode, request->offset, values, write);
        {
            Guard hold(lock_);
            request->alarm = alarm;
            request->time = stamp;
            if (!write && alarm == 0)
                request->values.swap(values);
        }
        callbackRequestProcessCallback(&request->callback, priorityMedium, request->record);
    }
}

bool Link::runForShell(ShellTransaction *transaction, double limit)
{
    transaction->done = transaction->abandoned = false;
    bool queued = false;
    {
        Guard hold(lock_);
        if (running_ && !stopping_) {
            shell_.push_back(transaction);
            queued = true;
        }
    }
    if (!queued) {
        // Before iocInit there is no worker: the shell's thread is the only one on the link.
        if (!connected() && ZPR_Connect(zpr_, 1) != 0) {
            transaction->status = -1;
            ZPR_GetLastErr(zpr_, &transaction->errCode);
        } else {
            runShellTransaction(*transaction);
        }
        return true;
    }
    epicsEventSignal(wake_);
    epicsEventWaitWithTimeout(transaction->finished, limit);
    Guard hold(lock_);
    if (!transaction->done)
        transaction->abandoned = true;
    return transaction->done;
}

// The worker's side: a transaction whose command gave up waiting is the worker's to free.
void Link::serveShell()
{
    for (;;) {
        ShellTransaction *transaction;
        {
            Guard hold(lock_);
            if (shell_.empty() || stopping_)
                return;
            transaction = shell_.front();
            shell_.pop_front();
        }
        runShellTransaction(*transaction);
        bool abandoned;
        {
            Guard hold(lock_);
            transaction->done = true;
            abandoned = transaction->abandoned;
        }
        if (abandoned)
            freeShellTransaction(transaction);
        else
            epicsEventSignal(transaction->finished);
    }
}

void Link::runShellTransaction(ShellTransaction &transaction)
{
    transaction.status = -1;
    transaction.errCode = ZPRC_NO_CONNECTION;
    if (!connected())
        return;
    if (transact(transaction.fcode, transaction.offset, transaction.values, transaction.fcode >= 5) == 0)
        transaction.status = 0;
    else
        ZPR_GetLastErr(zpr_, &transaction.errCode);
}

ShellTransaction *newShellTransaction(unsigned fcode, unsigned offset, const std::vector<uint16_t> &values)
{
    ShellTransaction *transaction = new ShellTransaction();
    transaction->fcode = fcode;
    transaction->offset = offset;
    transaction->values = values;
    transaction->status = -1;
    transaction->errCode = 0;
    transaction->finished = epicsEventMustCreate(epicsEventEmpty);
    return transaction;
}

void freeShellTransaction(ShellTransaction *transaction)
{
    epicsEventDestroy(transaction->finished);
    delete transaction;
}

// Runs every block that is due; a block that has fallen a period or more behind skips the
// periods it missed instead of running them late. The scans of the blocks polled are requested
// after the round: the thread that processes the records, woken by a request, can take the
// worker's processor, and the polls due with it would start late.
void Link::pollDue()
{
    polled_.clear();
    for (PollBlock *block : blocks_) {
        Clock::time_point start = Clock::now();
        if (start < block->due)
            continue;
        poll(*block, start - block->due);
        polled_.push_back(block);
        Clock::duration period = interval(block->period);
        block->due += period;
        Clock::time_point now = Clock::now();
        if (block->due <= now) {
            unsigned long missed = static_cast<unsigned long>((now - block->due) / period) + 1;
            block->due += period * static_cast<Clock::rep>(missed);
            Guard hold(lock_);
            block->skipped += missed;
        }
    }
    for (PollBlock *block : polled_)
        scanIoRequest(block->scan);
}

// A block is read whole until the device refuses a planned one that bridges gaps for an
// illegal address, which may lie in a gap; from then on each part is read on its own, so that
// no record is alarmed for an address it did not ask for.
void Link::poll(PollBlock &block, Clock::duration lateness)
{
    epicsTimeStamp stamp;
    epicsTimeGetCurrent(&stamp);
    Clock::time_point start = Clock::now();
    bool split;
    {
        Guard hold(lock_);
        split = block.split;
        for (Follower *follower : block.followers)
            follower->writesAtPoll = follower->writes;
    }
    std::vector<uint16_t> values(block.count);
    std::vector<unsigned short> alarms(block.parts.size(), 0);
    if (!split) {
        unsigned errCode = 0;
        unsigned short alarm = transact(block.fcode, block.offset, values, false, &errCode);
        alarms.assign(alarms.size(), alarm);
        if (alarm && block.planned && isException(errCode) && splitsAfter(block.parts, errCode & 0xFFU)) {
            split = true;
            errlogPrintf("devZephrun %s: code %u offset %u count %u refused for an illegal address; "
                         "reading its %u parts on their own from now on\n",
                         name_.c_str(), block.fcode, block.offset, block.count,
                         static_cast<unsigned>(block.parts.size()));
        }
    }
    if (split) {
        for (size_t p = 0; p < block.parts.size(); p++) {
            const PlanPart &part = block.parts[p];
            std::vector<uint16_t> partValues(part.count);
            alarms[p] = transact(block.fcode, part.offset, partValues, false);
            std::copy(partValues.begin(), partValues.end(), values.begin() + (part.offset - block.offset));
        }
    }
    double duration = seconds(Clock::now() - start);
    {
        Guard hold(lock_);
        block.split = split;
        block.lastDuration = duration;
        lateness_[latenessBucket(lateness)]++;
        bool allGood = true;
        for (size_t p = 0; p < block.parts.size(); p++) {
            Outcome &outcome = block.outcomes[p];
            outcome.alarm = alarms[p];
            outcome.time = stamp;
            if (alarms[p]) {
                allGood = false;
                continue;
            }
            outcome.everGood = true;
            const PlanPart &part = block.parts[p];
            unsigned first = part.offset - block.offset;
            std::copy(values.begin() + first, values.begin() + first + part.count, block.values.begin() + first);
        }
        if (allGood)
            block.good++;
        else
            block.failed++;
    }
    follow(block);
}

// Hands each follower of the block the values that differ from what its record knows, unless
// the record queued a write since the poll began: that write wins.
void Link::follow(PollBlock &block)
{
    for (Follower *follower : block.followers) {
        bool changed;
        {
            Guard hold(lock_);
            size_t count = follower->known.size();
            std::vector<uint16_t>::const_iterator first = block.values.begin() + follower->index;
            changed = block.outcomes[follower->part].alarm == 0 &&
                      follower->writes == follower->writesAtPoll &&
                      !std::equal(first, first + static_cast<std::ptrdiff_t>(count), follower->known.begin());
            if (changed) {
                follower->polled.assign(first, first + static_cast<std::ptrdiff_t>(count));
                follower->pending = true;
            }
        }
        if (changed)
            callbackRequest(&follower->callback);
    }
}

// The link has been disabled: every block's records see it down.
void Link::setBlocksDown()
{
    {
        Guard hold(lock_);
        for (PollBlock *block : blocks_)
            for (Outcome &outcome : block->outcomes)
                outcome.alarm = COMM_ALARM;
    }
    for (PollBlock *block : blocks_)
        scanIoRequest(block->scan);
}

int runFunction(ModBusTCP_Link zpr, unsigned fcode, unsigned offset, std::vector<uint16_t> &values,
                unsigned toutsec)
{
    unsigned short first = static_cast<unsigned short>(offset);
    unsigned short count = static_cast<unsigned short>(values.size());
    std::vector<unsigned char> bytes((values.size() + 7) / 8);
    int status = -1;
    switch (fcode) {
    case 1:
    case 2:
        status = (fcode == 1 ? ZPR_Function1 : ZPR_Function2)(zpr, first, count, bytes.data(), toutsec);
        if (status == 0)
            for (size_t n = 0; n < values.size(); n++)
                values[n] = (bytes[n / 8] >> (n % 8)) & 1;
        break;
    case 3:
        status = ZPR_Function3(zpr, first, count, values.data(), toutsec);
        break;
    case 4:
        status = ZPR_Function4(zpr, first, count, values.data(), toutsec);
        break;
    case 5:
        status = ZPR_Function5(zpr, first, values.at(0), toutsec);
        break;
    case 6:
        status = ZPR_Function6(zpr, first, values.at(0), toutsec);
        break;
    case 15:
        for (size_t n = 0; n < values.size(); n++)
            if (values[n])
                bytes[n / 8] |= static_cast<unsigned char>(1U << (n % 8));
        status = ZPR_Function15(zpr, first, count, bytes.data(), toutsec);
        break;
    case 16:
        status = ZPR_Function16(zpr, first, count, values.data(), toutsec);
        break;
    }
    return status;
}

// One transaction; 0, or the alarm that its failure raises. Its round trip counts when the
// device answered, with an exception too.
unsigned short Link::transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values, bool write,
                              unsigned *errCodeOut)
{
    if (!connected())
        return COMM_ALARM;
    Clock::time_point sent = Clock::now();
    int status = runFunction(zpr_, fcode, offset, values, toutsec_);
    double ms = seconds(Clock::now() - sent) * 1e3;
    unsigned errCode = 0;
    if (status != 0)
        ZPR_GetLastErr(zpr_, &errCode);
    if (errCodeOut)
        *errCodeOut = errCode;
    if (status == 0 || isException(errCode)) {
        Guard hold(lock_);
        roundTrips_.add(ms);
    }
    if (status == 0) {
        retryPause_ = firstRetryPause;
        return 0;
    }
    if (!connected())
        linkLost();
    if (isException(errCode))
        return write ? WRITE_ALARM : READ_ALARM;
    return COMM_ALARM;
}

void Link::takeSnapshot()
{
    LinkSnapshot now;
    now.connected = connected();
    ZPR_GetNthOfConn(zpr_, &now.connects);
    ZPR_GetNofPackets(zpr_, &now.packets);
    ZPR_GetRemoteErrCnt(zpr_, &now.remoteErrors);
    ZPR_GetLastErr(zpr_, &now.lastErr);
    bool changed;
    {
        Guard hold(lock_);
        changed = now.connected != snapshot_.connected || now.connects != snapshot_.connects ||
                  now.packets != snapshot_.packets || now.remoteErrors != snapshot_.remoteErrors ||
                  now.lastErr != snapshot_.lastErr;
        snapshot_ = now;
    }
    if (changed)
        scanIoRequest(statusScan_);
}

void Link::reportAll(int level)
{
    for (Link *link : registry())
        link->report(level);
}

void Link::report(int level)
{
    LinkSnapshot now = snapshot();
    printf("%s %s %s\n", name_.c_str(), endpoint_.c_str(), now.connected ? "connected" : "down");
    if (level < 1)
        return;
    char text[64] = "";
    ZPR_ErrCodeToString(now.lastErr, text, sizeof text);
    printf("  connects %u, packets %u, remote errors %u, last error 0x%04X: %s\n", now.connects,
           now.packets, now.remoteErrors, now.lastErr, text);
    RoundTripFigures trips = roundTrips();
    if (trips.count > 0)
        printf("  round trip p50 %.2f ms, p99 %.2f ms, of %u transactions\n", trips.p50, trips.p99,
               trips.count);
    if (level < 2)
        return;
    for (const PollBlock *block : blocks_) {
        Guard hold(lock_);
        char split[48] = "";
        if (block->split)
            snprintf(split, sizeof split, ", read as its %u parts", static_cast<unsigned>(block->parts.size()));
        printf("  poll code %u offset %u count %u every %.0f ms: last %.1f ms, good %lu, failed %lu, skipped %lu; %s, %u records%s\n",
               block->fcode, block->offset, block->count, block->period * 1e3,
               block->lastDuration * 1e3, block->good, block->failed, block->skipped,
               block->planned ? "planned" : "configured", block->served, split);
    }
    std::vector<unsigned long> counts;
    {
        Guard hold(lock_);
        counts = lateness_;
    }
    unsigned long total = 0;
    for (unsigned long count : counts)
        total += count;
    if (total > 0)
        printf("  poll start lateness p50 %.2f ms, p99 %.2f ms, of %lu polls\n",
               percentileMs(counts, total, 0.50), percentileMs(counts, total, 0.99), total);
    if (level < 3)
        return;
    // Every bucket that holds a poll, as start-end:count in us, for tools that compare two reports.
    printf("  lateness us");
    for (unsigned bucket = 0; bucket < counts.size(); bucket++)
        if (counts[bucket])
            printf(" %lu-%lu:%lu", bucketStart(bucket), bucketEnd(bucket), counts[bucket]);
    printf("\n");
}

}  // namespace zephrunDev
