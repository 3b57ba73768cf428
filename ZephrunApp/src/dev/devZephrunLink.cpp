#include "devZephrunLink.h"

#include <algorithm>

#include "devZephrunAlarm.h"
#include "devZephrunFunctions.h"
#include "devZephrunShell.h"
#include "epicsThread.h"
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

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

Clock::duration interval(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

unsigned lastErrorOf(ModBusTCP_Link zpr)
{
    unsigned errCode = 0;
    ZPR_GetLastErr(zpr, &errCode);
    return errCode;
}

// While a completion cannot be handed on (a full callback queue), the worker tries it again
// this often.
const double completionRetry = 0.02;  // s

}  // namespace

bool PollBlock::covers(unsigned fc, unsigned first, unsigned n) const
{
    return fc == fcode && first >= offset && first + n <= offset + count;
}

Link::Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned toutsec)
    : name_(name), endpoint_(endpoint), zpr_(zpr), toutsec_(toutsec), lock_(epicsMutexMustCreate()),
      wake_(epicsEventMustCreate(epicsEventEmpty)), connectTried_(epicsEventMustCreate(epicsEventEmpty)),
      exited_(epicsEventMustCreate(epicsEventEmpty)), statusScan_(nullptr), state_(notStarted),
      polling_(false), phase_(0), snapshot_{false, 0, 0, 0, 0}, pollsBegun_(false),
      linkFailing_(false), statusAnnounced_(false), lastFault_(0), retryPause_(firstRetryPause)
{
    scanIoInit(&statusScan_);
    nextConnect_ = Clock::now();
}

Link *Link::create(const char *name, const char *address, unsigned port, unsigned unit, unsigned toutsec)
{
    ModBusTCP_Link zpr = ZPR_Init(name, address, static_cast<unsigned short>(port),
                                  static_cast<unsigned char>(unit));
    if (!zpr)
        return nullptr;
    std::string endpoint = std::string(address) + ":" + std::to_string(port ? port : 502);
    Link *link = new Link(name, endpoint, zpr, toutsec ? toutsec : 1);
    registry().push_back(link);
    return link;
}

Link *Link::find(const std::string &name)
{
    for (Link *link : registry())
        if (link->name_ == name)
            return link;
    return nullptr;
}

PollBlock *Link::addPoll(unsigned fcode, unsigned offset, unsigned count, double period)
{
    PollBlock *block = new PollBlock();
    block->fcode = fcode;
    block->offset = offset;
    block->count = count;
    block->period = period;
    scanIoInit(&block->scan);
    block->values.assign(count, 0);
    block->outcome = Outcome{false, goodResult(), epicsTimeStamp()};
    block->good = block->failed = block->skipped = 0;
    block->lastDuration = 0;
    block->pause = period;
    block->failing = false;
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

PollBlock *Link::findPoll(unsigned fcode, unsigned offset, unsigned count)
{
    for (PollBlock *block : blocks_)
        if (block->fcode == fcode && block->offset == offset && block->count == count)
            return block;
    return nullptr;
}

void Link::connectAll()
{
    for (Link *link : registry()) {
        std::string thread = "zpr:" + link->name_;
        bool started = epicsThreadCreate(thread.c_str(), epicsThreadPriorityMedium,
                                         epicsThreadGetStackSize(epicsThreadStackMedium), runThread,
                                         link) != 0;
        {
            Guard hold(link->lock_);
            link->state_ = started ? running : failedToStart;
        }
        if (!started)
            errlogPrintf("devZephrun %s: no worker thread; the link's records stay without data\n",
                         link->name_.c_str());
    }
    // A connect ends within its link's limit; the margin is for a machine that is slow to
    // schedule the workers.
    for (Link *link : registry())
        if (link->workerStarted())
            epicsEventWaitWithTimeout(link->connectTried_, link->toutsec_ + 2.0);
}

// The links begin their polls spread over their first periods, link k of n at k/n of each
// block's period, so that the polls of all links and the records they wake do not come at once.
void Link::startPolls()
{
    size_t n = registry().size(), k = 0;
    for (Link *link : registry()) {
        {
            Guard hold(link->lock_);
            link->phase_ = static_cast<double>(k++) / static_cast<double>(n);
            link->polling_ = true;
        }
        epicsEventSignal(link->wake_);
    }
}

void Link::stopAll()
{
    double limit = 0;
    for (Link *link : registry()) {
        {
            Guard hold(link->lock_);
            if (link->state_ == running)
                link->state_ = stopping;
        }
        epicsEventSignal(link->wake_);
        limit = std::max(limit, 2.0 * link->toutsec_ + 1.0);
    }
    // A worker finishes its connect and its transaction first, each bounded by the link's
    // limit; all of them within the longest, side by side.
    Clock::time_point deadline = Clock::now() + interval(limit);
    for (Link *link : registry()) {
        bool hadWorker;
        {
            Guard hold(link->lock_);
            hadWorker = link->state_ == stopping;
        }
        double left = std::max(0.0, seconds(deadline - Clock::now()));
        if (hadWorker && epicsEventWaitWithTimeout(link->exited_, left) != epicsEventWaitOK)
            continue;  // still stuck: leave its link alone
        ZPR_Release(link->zpr_);
        link->zpr_ = nullptr;
    }
}

bool Link::workerStarted()
{
    Guard hold(lock_);
    return state_ != notStarted;
}

bool Link::submit(const RequestPtr &request)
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

void Link::runHere(Request &request, unsigned connectLimit)
{
    if (!connected())
        tryConnect(connectLimit);
    request.result = transact(request.fcode, request.offset, request.values);
}

Outcome Link::readBlock(const PollBlock &block, unsigned index, unsigned count, uint16_t *values)
{
    Guard hold(lock_);
    std::copy(block.values.begin() + index, block.values.begin() + index + count, values);
    return block.outcome;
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
    if (!connected())
        tryConnect(toutsec_);
    takeSnapshot();
    epicsEventSignal(connectTried_);
    for (;;) {
        bool polling;
        {
            Guard hold(lock_);
            if (state_ == stopping)
                break;
            polling = polling_;
        }
        if (polling && !pollsBegun_)
            beginPolls();
        if (!connected() && Clock::now() >= nextConnect_)
            tryConnect(toutsec_);
        serveRequests();
        retryCompletions();
        if (polling)
            pollDue();
        takeSnapshot();

        Clock::time_point now = Clock::now();
        double wait = 1.0;  // s; a request or a stop wakes the worker earlier
        if (polling)
            for (const PollBlock *block : blocks_)
                wait = std::min(wait, seconds(block->due - now));
        if (!connected())
            wait = std::min(wait, seconds(nextConnect_ - now));
        if (!unfinished_.empty())
            wait = std::min(wait, completionRetry);
        if (wait > 0)
            epicsEventWaitWithTimeout(wake_, wait);
    }
    finishRequests();
}

bool Link::connected()
{
    int state = LINK_DOWN;
    ZPR_GetLinkStat(zpr_, &state);
    return state == LINK_OK;
}

bool Link::tryConnect(unsigned limit)
{
    if (ZPR_Connect(zpr_, limit) == 0)
        return true;
    linkLost(lastErrorOf(zpr_));
    return false;
}

// The next connect waits for the pause, which grows until a transaction succeeds.
void Link::linkLost(unsigned errCode)
{
    noteFault(errCode);
    nextConnect_ = Clock::now() + interval(retryPause_);
    retryPause_ = std::min(retryPause_ * 2, maxRetryPause);
    if (!linkFailing_) {
        linkFailing_ = true;
        errlogPrintf("devZephrun %s: link down, errCode 0x%08x: %s\n", name_.c_str(), errCode,
                     errorText(errCode).c_str());
    }
}

void Link::noteFault(unsigned errCode)
{
    if (errCode != ZPRC_NO_ERROR)
        lastFault_ = errCode;
}

// Runs the requests queued so far, in order; those that come in meanwhile wait for the next
// round, so that a stream of them cannot hold the polls up for good.
void Link::serveRequests()
{
    for (size_t queued = requests_.size(); queued > 0; queued--) {
        {
            Guard hold(lock_);
            if (state_ == stopping)
                return;
        }
        RequestPtr request = requests_.pop();
        if (!request)
            return;
        request->result = transact(request->fcode, request->offset, request->values);
        if (request->complete())
            continue;
        if (unfinished_.empty())
            errlogPrintf("devZephrun %s: the callback queue is full; completions wait for it\n",
                         name_.c_str());
        unfinished_.push_back(request);
    }
}

void Link::retryCompletions()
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
void Link::finishRequests()
{
    std::deque<RequestPtr> left = requests_.close();
    for (const RequestPtr &request : left) {
        request->result = failedResult(ZPRC_NO_CONNECTION);
        request->complete();
    }
    for (const RequestPtr &request : unfinished_)
        request->complete();
    unfinished_.clear();
}

void Link::beginPolls()
{
    pollsBegun_ = true;
    double phase;
    {
        Guard hold(lock_);
        phase = phase_;
    }
    Clock::time_point start = Clock::now();
    for (PollBlock *block : blocks_)
        block->due = start + interval(block->period * phase);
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
        Result result = poll(*block, start - block->due);
        polled_.push_back(block);
        if (!result.good() && connected()) {
            // Answered, but not with data: again after the block's pause, not every period.
            block->due = start + interval(block->pause);
            block->pause = std::max(block->period, std::min(block->pause * 2, maxBlockPause));
            if (!block->failing) {
                block->failing = true;
                errlogPrintf("devZephrun %s: poll code %u offset %u count %u failing, errCode 0x%08x: %s\n",
                             name_.c_str(), block->fcode, block->offset, block->count, result.errCode,
                             errorText(result.errCode).c_str());
            }
            continue;
        }
        if (result.good()) {
            block->pause = block->period;
            if (block->failing) {
                block->failing = false;
                errlogPrintf("devZephrun %s: poll code %u offset %u count %u good again\n", name_.c_str(),
                             block->fcode, block->offset, block->count);
            }
        }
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

Result Link::poll(PollBlock &block, Clock::duration lateness)
{
    epicsTimeStamp stamp;
    epicsTimeGetCurrent(&stamp);
    Clock::time_point start = Clock::now();
    std::vector<uint16_t> values(block.count);
    Result result = transact(block.fcode, block.offset, values);
    double duration = seconds(Clock::now() - start);
    {
        Guard hold(lock_);
        block.outcome.last = result;
        block.outcome.time = stamp;
        block.lastDuration = duration;
        lateness_.add(std::chrono::duration_cast<std::chrono::microseconds>(lateness).count());
        if (result.good()) {
            block.values.swap(values);
            block.outcome.everGood = true;
            block.good++;
        } else {
            block.failed++;
        }
    }
    return result;
}

// One transaction. A link that is down sends nothing: the result then says why it is down.
Result Link::transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values)
{
    const FunctionCode *function = findFunction(fcode);
    if (!function)
        return failedResult(ZPRC_NO_CONNECTION);
    if (!connected()) {
        bool knownCause = lastFault_ != ZPRC_NO_ERROR && (lastFault_ & 0xFF00U) != ZPRC_EXCPT_PDU;
        return failedResult(knownCause ? lastFault_ : ZPRC_NO_CONNECTION);
    }
    if (function->call(zpr_, offset, values, toutsec_) == 0) {
        retryPause_ = firstRetryPause;
        if (linkFailing_) {
            linkFailing_ = false;
            errlogPrintf("devZephrun %s: link good again\n", name_.c_str());
        }
        return goodResult();
    }
    unsigned errCode = lastErrorOf(zpr_);
    if (connected())
        noteFault(errCode);
    else
        linkLost(errCode);
    return failedResult(errCode);
}

void Link::takeSnapshot()
{
    LinkSnapshot now;
    now.connected = connected();
    ZPR_GetNthOfConn(zpr_, &now.connects);
    ZPR_GetNofPackets(zpr_, &now.packets);
    ZPR_GetRemoteErrCnt(zpr_, &now.remoteErrors);
    now.lastErr = lastFault_;
    bool changed, polling;
    {
        Guard hold(lock_);
        changed = now.connected != snapshot_.connected || now.connects != snapshot_.connects ||
                  now.packets != snapshot_.packets || now.remoteErrors != snapshot_.remoteErrors ||
                  now.lastErr != snapshot_.lastErr;
        snapshot_ = now;
        polling = polling_;
    }
    // The records are scanned only once the IOC accepts interrupts, the first time whatever
    // changed before.
    if (polling && (changed || !statusAnnounced_)) {
        statusAnnounced_ = true;
        scanIoRequest(statusScan_);
    }
}

void Link::reportAll(int level)
{
    for (Link *link : registry())
        link->report(level);
}

// Copied under the lock, printed after it: a console that blocks holds up neither the records
// nor the polls.
void Link::report(int level)
{
    LinkReport copy;
    copy.name = name_;
    copy.endpoint = endpoint_;
    {
        Guard hold(lock_);
        copy.connected = snapshot_.connected;
        copy.connects = snapshot_.connects;
        copy.packets = snapshot_.packets;
        copy.remoteErrors = snapshot_.remoteErrors;
        copy.lastFault = snapshot_.lastErr;
        for (const PollBlock *block : blocks_)
            copy.blocks.push_back(BlockReport{block->fcode, block->offset, block->count, block->period,
                                              block->lastDuration, block->good, block->failed,
                                              block->skipped});
        copy.lateness = lateness_;
    }
    copy.lastFaultText = errorText(copy.lastFault);
    reply("%s", formatReport(copy, level).c_str());
}

}  // namespace zephrunDev
