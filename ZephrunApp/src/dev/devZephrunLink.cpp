#include "devZephrunLink.h"

#include <arpa/inet.h>

#include <algorithm>

#include "devZephrunAlarm.h"
#include "devZephrunFunctions.h"
#include "devZephrunMessage.h"
#include "devZephrunShell.h"
#include "epicsThread.h"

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

bool isException(unsigned errCode)
{
    return (errCode & 0xFF00U) == ZPRC_EXCPT_PDU;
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

// Whether the registers agree in the bits of the masks (all bits without masks).
bool sameBits(std::vector<uint16_t>::const_iterator first, std::vector<uint16_t>::const_iterator last,
              std::vector<uint16_t>::const_iterator other, const std::vector<uint16_t> &masks)
{
    for (size_t n = 0; first != last; ++first, ++other, ++n) {
        uint16_t mask = masks.empty() ? 0xFFFF : masks[n];
        if ((*first & mask) != (*other & mask))
            return false;
    }
    return true;
}

// While a completion cannot be handed on (a full callback queue), the worker tries it again
// this often.
const double completionRetry = 0.02;  // s

}  // namespace

bool PollBlock::covers(unsigned fc, unsigned first, unsigned n) const
{
    return fc == fcode && first >= offset && first + n <= offset + count;
}

Link::Link(const std::string &name, const std::string &endpoint, ModBusTCP_Link zpr, unsigned limitMs,
           double period)
    : name_(name), endpoint_(endpoint), zpr_(zpr), limitMs_(limitMs), wholeSeconds_((limitMs + 999) / 1000),
      period_(period), maskWrite_(false),
      lock_(epicsMutexMustCreate()),
      wake_(epicsEventMustCreate(epicsEventEmpty)), connectTried_(epicsEventMustCreate(epicsEventEmpty)),
      exited_(epicsEventMustCreate(epicsEventEmpty)), statusScan_(nullptr), state_(notStarted),
      polling_(false), phase_(0), snapshot_{false, false, 0, 0, 0, 0}, enabled_(true), pollsBegun_(false),
      linkFailing_(false), answering_(false), statusAnnounced_(false), lastFault_(0), retryPause_(firstRetryPause),
      disabled_(false), connectsBefore_(0)
{
    scanIoInit(&statusScan_);
    nextConnect_ = Clock::now();
}

Link *Link::create(const char *name, const char *address, unsigned port, unsigned unit, unsigned limitMs,
                   double period)
{
    ModBusTCP_Link zpr = ZPR_Init(name, address, static_cast<unsigned short>(port),
                                  static_cast<unsigned char>(unit));
    if (!zpr)
        return nullptr;
    // The library's own calls take whole seconds; the link's limit replaces them on every step.
    ZPR_SetTimeLimitMs(zpr, limitMs);
    std::string endpoint = std::string(address) + ":" + std::to_string(port ? port : 502);
    Link *link = new Link(name, endpoint, zpr, limitMs, period);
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
    block->outcomes.assign(block->parts.size(), Outcome{false, goodResult(), epicsTimeStamp()});
    block->segmentsRead = 0;
    block->good = block->failed = block->skipped = 0;
    block->lastDuration = 0;
    block->pause = period;
    block->failing = false;
    block->segments.assign(1, PollBlock::SegmentPoll{Segment{0, block->parts.size()}, Clock::time_point(), period,
                                                     false});
    // The worker runs already while iocInit plans; it polls only once told to, after the plan.
    Guard hold(lock_);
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
        bool started = epicsThreadCreate(thread.c_str(), epicsThreadPriorityMedium, workerStack, runThread,
                                         link) != 0;
        {
            Guard hold(link->lock_);
            link->state_ = started ? running : failedToStart;
        }
        if (!started)
            say("devZephrun %s: no worker thread; the link's records stay without data\n",
                link->name_.c_str());
    }
    // A connect ends within its link's limit; the margin is for a machine that is slow to
    // schedule the workers.
    for (Link *link : registry())
        if (link->workerStarted())
            epicsEventWaitWithTimeout(link->connectTried_, link->limit() + 2.0);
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
        limit = std::max(limit, 2.0 * link->limit() + 1.0);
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

void Link::runHere(Request &request)
{
    if (!connected())
        tryConnect();
    request.result = transact(request.fcode, request.offset, request.values);
}

Outcome Link::readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count,
                        uint16_t *values)
{
    Guard hold(lock_);
    std::copy(block.values.begin() + index, block.values.begin() + index + count, values);
    return block.outcomes[part];
}

void Link::noteWrite(Follower &follower, const std::vector<uint16_t> &values)
{
    Guard hold(lock_);
    follower.queued++;
    follower.pending = false;
    follower.held = goodResult();
    follower.refused = follower.stale = false;
    std::copy(values.begin(), values.begin() + std::min(values.size(), follower.known.size()),
              follower.known.begin());
    follower.asked = follower.known;
}

// The record shows a value that the device does not hold: the next good poll hands over the
// device's, whatever it is.
void Link::noteRefused(Follower &follower)
{
    Guard hold(lock_);
    follower.pending = false;
    follower.held = goodResult();
    follower.refused = follower.stale = true;
}

void Link::noteAnswer(const Request &request)
{
    if (!request.follower)
        return;
    Guard hold(lock_);
    request.follower->answered++;
    request.follower->held = request.result;
}

bool Link::takeFollowed(Follower &follower, uint16_t *values, Result &alarm, bool &refused)
{
    Guard hold(lock_);
    bool take = follower.pending && follower.queued == follower.queuedAtPoll;
    follower.pending = false;
    if (take) {
        std::copy(follower.polled.begin(), follower.polled.end(), values);
        follower.known = follower.polled;
        follower.stale = false;
        if (sameBits(follower.known.begin(), follower.known.end(), follower.asked.begin(), follower.masks))
            follower.held = goodResult();
        alarm = follower.held;
        refused = follower.refused;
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
        tryConnect();
    takeSnapshot();
    epicsEventSignal(connectTried_);
    for (;;) {
        bool polling, enabled;
        {
            Guard hold(lock_);
            if (state_ == stopping)
                break;
            polling = polling_;
            enabled = enabled_;
        }
        if (polling && !pollsBegun_)
            beginPolls();
        applyEnable(enabled);
        polling = polling && enabled;
        if (enabled && !connected() && Clock::now() >= nextConnect_)
            tryConnect();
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
        if (enabled && !connected())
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

bool Link::tryConnect()
{
    answering_ = false;  // a new connection has been answered by nothing yet
    if (ZPR_Connect(zpr_, wholeSeconds_) == 0)
        return true;
    linkLost(lastErrorOf(zpr_));
    return false;
}

// The next connect waits for the pause, which grows until a transaction succeeds.
void Link::linkLost(unsigned errCode, bool noAnswer)
{
    answering_ = false;
    noteFault(errCode);
    nextConnect_ = Clock::now() + interval(retryPause_);
    retryPause_ = std::min(retryPause_ * 2, maxRetryPause);
    if (!linkFailing_) {
        linkFailing_ = true;
        if (noAnswer)
            say("devZephrun %s: link down, errCode 0x%08x: %s (no answer in %g s)\n", name_.c_str(), errCode,
                errorText(errCode).c_str(), limit());
        else
            say("devZephrun %s: link down, errCode 0x%08x: %s\n", name_.c_str(), errCode,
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
        std::vector<RequestPtr> batch(1, request);
        // Writes of bits of the same registers queued one after the other go as one: each
        // later one's bits over the earlier ones'.
        if (!request->masks.empty()) {
            RequestPtr next;
            while (queued > 1 && (next = requests_.popIf([&request](const Request &r) {
                                      return !r.masks.empty() && r.fcode == request->fcode &&
                                             r.offset == request->offset && r.masks.size() == request->masks.size();
                                  }))) {
                batch.push_back(next);
                queued--;
            }
        }
        serve(batch);
    }
}

// One transaction for the batch, whose requests all complete with its result.
void Link::serve(const std::vector<RequestPtr> &batch)
{
    Request &first = *batch.front();
    if (batch.size() == 1) {
        first.result = first.masks.empty() ? transact(first.fcode, first.offset, first.values) : writeBits(first);
        noteAnswer(first);
    } else {
        WaitedRequest merged;
        merged.fcode = first.fcode;
        merged.offset = first.offset;
        merged.values.assign(first.values.size(), 0);
        merged.masks.assign(first.masks.size(), 0);
        for (const RequestPtr &request : batch)
            for (size_t n = 0; n < merged.values.size(); n++) {
                uint16_t mask = request->masks[n];
                merged.values[n] = static_cast<uint16_t>((merged.values[n] & ~mask) | (request->values[n] & mask));
                merged.masks[n] = static_cast<uint16_t>(merged.masks[n] | mask);
            }
        Result result = writeBits(merged);
        for (const RequestPtr &request : batch) {
            request->result = result;
            noteAnswer(*request);
        }
    }
    for (const RequestPtr &request : batch) {
        if (request->complete())
            continue;
        if (unfinished_.empty())
            say("devZephrun %s: the callback queue is full; completions wait for it\n",
                name_.c_str());
        unfinished_.push_back(request);
    }
}

// The bits of the masks alone, the others kept as the device has them: with Mask Write
// Register, a register at a time, where the device has it; else the registers read and written
// back in one step of the worker, so that no other write of the IOC comes between the two (the
// device itself may change them meanwhile).
Result Link::writeBits(const Request &request)
{
    const size_t n = request.values.size();
    if (maskWrite_) {
        for (size_t i = 0; i < n; i++) {
            uint16_t mask = request.masks[i];
            if (!mask)
                continue;
            std::vector<uint16_t> masks = {static_cast<uint16_t>(~mask),
                                           static_cast<uint16_t>(request.values[i] & mask)};
            Result result = transact(22, request.offset + static_cast<unsigned>(i), masks);
            if (!result.good())
                return result;
        }
        return goodResult();
    }
    std::vector<uint16_t> words(n);
    Result result = transact(findFunction(request.fcode)->readCode, request.offset, words);
    if (!result.good())
        return result;
    for (size_t i = 0; i < n; i++)
        words[i] = static_cast<uint16_t>((words[i] & ~request.masks[i]) | (request.values[i] & request.masks[i]));
    return transact(request.fcode, request.offset, words);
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
        noteAnswer(*request);
        request->complete();
    }
    for (const RequestPtr &request : unfinished_)
        request->complete();
    unfinished_.clear();
}

// ENABLE off: the link is closed and its blocks' records see it down; on again: it connects at
// once and polls from then on, without counting the pause as skipped periods.
void Link::applyEnable(bool enabled)
{
    if (enabled == !disabled_)
        return;
    disabled_ = !enabled;
    if (!enabled) {
        say("devZephrun %s: disabled (ENABLE 0): link closed, polls stopped\n", name_.c_str());
        if (connected())
            closeQuietly();
        setBlocksDown();
        return;
    }
    say("devZephrun %s: enabled again (ENABLE 1): connecting\n", name_.c_str());
    retryPause_ = firstRetryPause;
    nextConnect_ = Clock::now();
    if (pollsBegun_)
        for (PollBlock *block : blocks_)
            block->due = nextConnect_;
}

// A close asked for is no fault, yet the library's disconnect line names the last one: a fresh
// link of the same name, address and unit (made as Link::create makes it) takes the connected
// one's place instead, and the connects are counted on across it. Without room for a fresh
// one, the library's disconnect.
void Link::closeQuietly()
{
    struct sockaddr_in address;
    unsigned char unit = 0;
    char ip[INET_ADDRSTRLEN];
    ModBusTCP_Link fresh = nullptr;
    if (ZPR_GetAddr(zpr_, &address) == 0 && ZPR_GetUNIT(zpr_, &unit) == 0 &&
        inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip))
        fresh = ZPR_Init(name_.c_str(), ip, ntohs(address.sin_port), unit);
    if (!fresh) {
        ZPR_Disconnect(zpr_, 0);
        return;
    }
    unsigned connects = 0;
    ZPR_GetNthOfConn(zpr_, &connects);
    connectsBefore_ += connects;
    ZPR_Release(zpr_);
    zpr_ = fresh;
}

void Link::setBlocksDown()
{
    {
        Guard hold(lock_);
        for (PollBlock *block : blocks_)
            for (Outcome &outcome : block->outcomes)
                outcome.last = failedResult(ZPRC_NO_CONNECTION);
    }
    if (pollsBegun_)
        for (PollBlock *block : blocks_)
            scanIoRequest(block->scan);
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
            block->due = pollFailed(block->fcode, block->offset, block->count, result, start, block->period,
                                    block->pause, block->failing);
            continue;
        }
        if (result.good())
            pollGood(block->fcode, block->offset, block->count, block->period, block->pause, block->failing);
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

// A block is read whole until the device refuses a planned one whole, for an illegal address
// (one in a gap it bridges, say) or for its count (a device that serves fewer values than the
// protocol allows): from then on it is read as the runs of its parts that the device answers,
// so that no record is alarmed for an address it did not ask for and each hole costs one more
// request. A block read in segments fails only when all of them do: each part's records see
// their own result.
Result Link::poll(PollBlock &block, Clock::duration lateness)
{
    epicsTimeStamp stamp;
    epicsTimeGetCurrent(&stamp);
    Clock::time_point start = Clock::now();
    {
        Guard hold(lock_);
        for (Follower *follower : block.followers) {
            follower->queuedAtPoll = follower->queued;
            follower->settledAtPoll = follower->answered == follower->queued;
        }
    }
    std::vector<uint16_t> values(block.count);
    std::vector<Result> results(block.parts.size(), goodResult());
    std::vector<bool> read(block.parts.size(), false);
    Result result = goodResult();
    if (block.segments.size() == 1) {
        Segment whole = block.segments.front().segment;
        unsigned errCode = readSegment(block, whole, values, results, read);
        std::vector<PollBlock::SegmentPoll> segments;
        if (errCode != 0)
            segments = resolve(block, whole, errCode, values, results, read);
        if (segments.size() > 1) {
            block.segments.swap(segments);
            bool anyGood = false;
            for (size_t p = 0; p < read.size(); p++)
                anyGood = anyGood || (read[p] && results[p].good());
            result = anyGood ? goodResult() : failedResult(errCode);
        } else if (errCode != 0) {
            result = failedResult(errCode);
            results.assign(results.size(), result);
            read.assign(read.size(), true);
        }
    } else {
        result = readSegments(block, values, results, read);
    }
    double duration = seconds(Clock::now() - start);
    {
        Guard hold(lock_);
        block.segmentsRead = block.segments.size() > 1 ? static_cast<unsigned>(block.segments.size()) : 0;
        block.lastDuration = duration;
        lateness_.add(std::chrono::duration_cast<std::chrono::microseconds>(lateness).count());
        for (size_t p = 0; p < block.parts.size(); p++) {
            if (!read[p])
                continue;
            Outcome &outcome = block.outcomes[p];
            outcome.last = results[p];
            outcome.time = stamp;
            if (!results[p].good())
                continue;
            outcome.everGood = true;
            unsigned first = block.parts[p].offset - block.offset;
            std::copy(values.begin() + first, values.begin() + first + block.parts[p].count,
                      block.values.begin() + first);
        }
        if (result.good())
            block.good++;
        else
            block.failed++;
    }
    follow(block);
    return result;
}

// One request for a segment; when answered, its values and its parts' results are kept.
unsigned Link::readSegment(PollBlock &block, const Segment &segment, std::vector<uint16_t> &values,
                           std::vector<Result> &results, std::vector<bool> &read)
{
    unsigned offset = segmentOffset(block.parts, segment);
    std::vector<uint16_t> segmentValues(segmentCount(block.parts, segment));
    Result result = transact(block.fcode, offset, segmentValues);
    if (!result.good())
        return result.errCode;
    std::copy(segmentValues.begin(), segmentValues.end(), values.begin() + (offset - block.offset));
    for (size_t p = segment.first; p < segment.end; p++) {
        results[p] = goodResult();
        read[p] = true;
    }
    return 0;
}

// A planned segment of two parts or more refused for an address or its count: the segments the
// device answers instead, with a line saying what the link found; the segments that still fail
// begin their pauses. Empty when the refusal was of another kind, or the search found nothing
// to split.
std::vector<PollBlock::SegmentPoll> Link::resolve(PollBlock &block, const Segment &segment, unsigned errCode,
                                                  std::vector<uint16_t> &values, std::vector<Result> &results,
                                                  std::vector<bool> &read)
{
    std::vector<PollBlock::SegmentPoll> segments;
    unsigned exception = exceptionOf(errCode);
    if (!block.planned || segment.end - segment.first < 2 || (exception != 2 && exception != 3) || !connected())
        return segments;
    // A search takes a request for each step; a stop ends it, the rest left as it is.
    Resolution found = resolveSegment(block.parts, segment, errCode, [&](const Segment &s) {
        {
            Guard hold(lock_);
            if (state_ == stopping)
                return static_cast<unsigned>(ZPRC_NO_CONNECTION);
        }
        return readSegment(block, s, values, results, read);
    });
    if (found.segments.size() < 2)
        return segments;
    unsigned offset = segmentOffset(block.parts, segment), count = segmentCount(block.parts, segment);
    Clock::time_point now = Clock::now();
    unsigned largest = 0;
    for (size_t n = 0; n < found.segments.size(); n++) {
        const Segment &s = found.segments[n];
        PollBlock::SegmentPoll poll{s, now, block.period, false};
        unsigned code = found.errCodes[n];
        if (code == 0) {
            largest = std::max(largest, segmentCount(block.parts, s));
        } else {
            for (size_t p = s.first; p < s.end; p++) {
                results[p] = failedResult(code);
                read[p] = true;
            }
            if (connected())
                poll.due = pollFailed(block.fcode, segmentOffset(block.parts, s), segmentCount(block.parts, s),
                                      failedResult(code), now, block.period, poll.pause, poll.failing);
        }
        segments.push_back(poll);
    }
    unsigned requests = static_cast<unsigned>(found.segments.size());
    if (found.countRefused && largest)
        say("devZephrun %s: poll code %u offset %u count %u refused for its count; the device takes %u: "
            "reading it in %u requests from now on\n",
            name_.c_str(), block.fcode, offset, count, largest, requests);
    else if (found.countRefused)
        say("devZephrun %s: poll code %u offset %u count %u refused for its count; the device answers "
            "none of its halves: reading it in %u requests from now on\n",
            name_.c_str(), block.fcode, offset, count, requests);
    if (found.addressRefused)
        say("devZephrun %s: poll code %u offset %u count %u refused for an illegal address; "
            "reading it in %u requests from now on\n",
            name_.c_str(), block.fcode, offset, count, requests);
    return segments;
}

// Each segment on its own; a segment answered with an exception waits, as a block does, a
// pause that starts at the block's period and doubles up to the longest, so that one address
// the device refuses neither holds up the others nor fills the console. A segment that the
// device refuses whole again (a hole that came later) is resolved again. Fails only when every
// segment read failed.
Result Link::readSegments(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                          std::vector<bool> &read)
{
    Result result = goodResult();
    bool anyGood = false, anyRead = false;
    std::vector<PollBlock::SegmentPoll> next;
    next.reserve(block.segments.size());
    for (PollBlock::SegmentPoll &state : block.segments) {
        Clock::time_point now = Clock::now();
        if (now < state.due) {
            next.push_back(state);
            continue;
        }
        anyRead = true;
        const Segment &segment = state.segment;
        unsigned offset = segmentOffset(block.parts, segment), count = segmentCount(block.parts, segment);
        unsigned errCode = readSegment(block, segment, values, results, read);
        if (errCode == 0) {
            anyGood = true;
            pollGood(block.fcode, offset, count, block.period, state.pause, state.failing);
            next.push_back(state);
            continue;
        }
        result = failedResult(errCode);
        std::vector<PollBlock::SegmentPoll> split = resolve(block, segment, errCode, values, results, read);
        if (!split.empty()) {
            for (const PollBlock::SegmentPoll &part : split)
                anyGood = anyGood || results[part.segment.first].good();
            next.insert(next.end(), split.begin(), split.end());
            continue;
        }
        for (size_t p = segment.first; p < segment.end; p++) {
            results[p] = result;
            read[p] = true;
        }
        if (connected())
            state.due = pollFailed(block.fcode, offset, count, result, now, block.period, state.pause,
                                   state.failing);
        next.push_back(state);
    }
    block.segments.swap(next);
    return anyGood || !anyRead ? goodResult() : result;
}

// The pace of a poll, a block's or a part's. A good answer ends its pause, with one line when
// it was failing; a failure on a link that stayed up makes it wait its pause from the given
// time on (the time handed back), the pause then doubling from the block's period up to the
// longest, with one line as it begins failing.
void Link::pollGood(unsigned fcode, unsigned offset, unsigned count, double period, double &pause,
                    bool &failing)
{
    pause = period;
    if (failing) {
        failing = false;
        say("devZephrun %s: poll code %u offset %u count %u good again\n", name_.c_str(), fcode,
            offset, count);
    }
}

Clock::time_point Link::pollFailed(unsigned fcode, unsigned offset, unsigned count, const Result &result,
                                   Clock::time_point from, double period, double &pause, bool &failing)
{
    Clock::time_point next = from + interval(pause);
    pause = std::max(period, std::min(pause * 2, maxBlockPause));
    if (!failing) {
        failing = true;
        say("devZephrun %s: poll code %u offset %u count %u failing, errCode 0x%08x: %s\n",
            name_.c_str(), fcode, offset, count, result.errCode, errorText(result.errCode).c_str());
    }
    return next;
}

// Hands each follower of the block the values that differ from what its record shows, or that
// end its failed write's alarm (the values it asked for), or all of them after a refused write,
// unless a write of the record was out
// when the poll began or was queued since: that write wins. Values the record already shows
// cancel an earlier hand-over that it has not taken yet.
void Link::follow(PollBlock &block)
{
    for (Follower *follower : block.followers) {
        bool changed;
        {
            Guard hold(lock_);
            if (!block.outcomes[follower->part].last.good())
                continue;
            std::vector<uint16_t>::const_iterator first =
                block.values.begin() + static_cast<std::ptrdiff_t>(follower->index);
            std::vector<uint16_t>::const_iterator last =
                first + static_cast<std::ptrdiff_t>(follower->known.size());
            bool current = follower->settledAtPoll && follower->queued == follower->queuedAtPoll;
            bool ends = !follower->held.good() && sameBits(first, last, follower->asked.begin(), follower->masks);
            changed = current && (ends || follower->stale || !sameBits(first, last, follower->known.begin(), follower->masks));
            if (current)
                follower->pending = changed;
            if (changed)
                follower->polled.assign(first, last);
        }
        if (changed)
            callbackRequest(&follower->callback);
    }
}

// One transaction. A link that is down sends nothing: the result then says why it is down.
Result Link::transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values)
{
    const FunctionCode *function = findFunction(fcode);
    if (disabled_ || !function)
        return failedResult(ZPRC_NO_CONNECTION);
    if (!connected()) {
        bool knownCause = lastFault_ != ZPRC_NO_ERROR && !isException(lastFault_);
        return failedResult(knownCause ? lastFault_ : ZPRC_NO_CONNECTION);
    }
    Clock::time_point sent = Clock::now();
    int status = function->call(zpr_, offset, values, wholeSeconds_);
    double ms = seconds(Clock::now() - sent) * 1e3;
    unsigned errCode = status == 0 ? 0 : lastErrorOf(zpr_);
    // The round trip counts whenever the device answered, with an exception too; so does STATUS.
    answering_ = status == 0 || isException(errCode);
    if (answering_) {
        Guard hold(lock_);
        roundTrips_.add(ms);
    }
    if (status == 0) {
        retryPause_ = firstRetryPause;
        if (linkFailing_) {
            linkFailing_ = false;
            say("devZephrun %s: link good again\n", name_.c_str());
        }
        return goodResult();
    }
    if (connected()) {
        noteFault(errCode);
    } else {
        // A read that failed when the budget was spent found no answer in time, rather than a
        // connection closed by the device.
        bool read = errCode == ZPRC_READ_MBAP_HDR_ERR || errCode == ZPRC_READ_RESPDU_ERR;
        linkLost(errCode, read && ms >= 0.9 * limitMs_);
    }
    return failedResult(errCode);
}

void Link::takeSnapshot()
{
    LinkSnapshot now;
    now.connected = connected();
    now.answering = now.connected && answering_;
    ZPR_GetNthOfConn(zpr_, &now.connects);
    now.connects += connectsBefore_;
    ZPR_GetNofPackets(zpr_, &now.packets);
    ZPR_GetRemoteErrCnt(zpr_, &now.remoteErrors);
    now.lastErr = lastFault_;
    bool changed, polling;
    {
        Guard hold(lock_);
        changed = now.connected != snapshot_.connected || now.answering != snapshot_.answering ||
                  now.connects != snapshot_.connects ||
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
                                              block->skipped, block->planned, block->served,
                                              block->segmentsRead});
        copy.lateness = lateness_;
    }
    copy.roundTrips = roundTrips();
    copy.lastFaultText = errorText(copy.lastFault);
    reply("%s", formatReport(copy, level).c_str());
}

}  // namespace zephrunDev
