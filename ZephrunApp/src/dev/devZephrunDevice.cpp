#include "devZephrunDevice.h"

#include <algorithm>

#include "devZephrunAlarm.h"
#include "devZephrunFunctions.h"
#include "devZephrunMessage.h"
#include "devZephrunShell.h"

namespace zephrunDev {

namespace {

// Devices in the order they were configured; never freed, records point into them. The list
// itself is never destroyed either, so that it still holds them while the process exits.
std::vector<Device *> &registry()
{
    static std::vector<Device *> *devices = new std::vector<Device *>;
    return *devices;
}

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

}  // namespace

PollBlock::PollBlock(const BlockSettings &given)
    : settings(given), served(0), scan(nullptr), worker{Pace{Clock::time_point(), Backoff(given.period, maxBlockPause)},
                                                        std::vector<BlockWorker::SegmentPoll>()}
{
    scanIoInit(&scan);
    shared.values.assign(settings.count, 0);
    shared.outcomes.assign(settings.parts.size(), Outcome{false, goodResult(), epicsTimeStamp()});
    shared.segmentsRead = 0;
    shared.good = shared.failed = shared.skipped = 0;
    shared.lastDuration = 0;
    worker.segments.push_back(BlockWorker::SegmentPoll{Segment{0, settings.parts.size()}, worker.pace});
}

bool PollBlock::covers(unsigned fc, unsigned first, unsigned n) const
{
    return fc == settings.fcode && first >= settings.offset && first + n <= settings.offset + settings.count;
}

Device::Device(const std::string &name, Connection &connection, unsigned unit, double period)
    : name_(name), connection_(connection), unit_(unit), period_(period), maskWrite_(false),
      lock_(connection.lock()), statusScan_(nullptr), snapshot_{false, false, 0, 0, 0, 0, 0, 0, 0},
      pausedShown_(false), statusAnnounced_(false), packets_(0), remoteErrors_(0), lastErr_(0), checkErrors_(0),
      frameErrors_(0), noAnswers_(0), answering_(false), pause_(period, maxBlockPause), pauseErr_(0)
{
    scanIoInit(&statusScan_);
}

Device *Device::create(const char *name, const Endpoint &endpoint, unsigned unit, unsigned limitMs, double period)
{
    Connection *connection = Connection::create(name, endpoint, unit, limitMs);
    if (!connection)
        return nullptr;
    Device *device = new Device(name, *connection, unit, period);
    connection->add(device);
    registry().push_back(device);
    return device;
}

Device *Device::createUnit(const char *name, Device &link, unsigned unit, double period)
{
    Device *device = new Device(name, link.connection_, unit, period);
    link.connection_.add(device);
    registry().push_back(device);
    return device;
}

Device *Device::find(const std::string &name)
{
    for (Device *device : registry())
        if (device->name_ == name)
            return device;
    return nullptr;
}

PollBlock *Device::addPoll(const BlockSettings &given)
{
    BlockSettings settings = given;
    if (settings.parts.empty())
        settings.parts.assign(1, PlanPart{settings.offset, settings.count});
    PollBlock *block = new PollBlock(settings);
    // The worker runs already while iocInit plans; it polls only once told to, after the plan.
    Guard hold(lock_);
    blocks_.push_back(block);
    polled_.reserve(blocks_.size());
    return block;
}

PollBlock *Device::findCovering(unsigned fcode, unsigned offset, unsigned count)
{
    for (PollBlock *block : blocks_)
        if (block->covers(fcode, offset, count))
            return block;
    return nullptr;
}

PollBlock *Device::findPoll(unsigned fcode, unsigned offset, unsigned count)
{
    for (PollBlock *block : blocks_)
        if (block->settings.fcode == fcode && block->settings.offset == offset && block->settings.count == count)
            return block;
    return nullptr;
}

Device::Sent Device::send(const std::shared_ptr<RecordRequest> &request)
{
    return hand(request, nullptr);
}

Device::Sent Device::send(const std::shared_ptr<WaitedRequest> &request)
{
    return hand(request, request.get());
}

Device::Sent Device::hand(const RequestPtr &request, WaitedRequest *waited)
{
    request->device = this;
    if (waited && !connection_.workerStarted()) {
        // Before iocInit there is no worker: the shell's thread is the only one on the link.
        connection_.connectIfDown();
        request->result = transact(request->fcode, request->offset, request->values);
        return done;
    }
    if (!connection_.submit(request))
        return noWorker;
    if (!waited)
        return queued;
    return waited->wait(connection_.requestLimit()) ? done : late;
}

Outcome Device::readBlock(const PollBlock &block, unsigned part, unsigned index, unsigned count, uint16_t *values)
{
    Guard hold(lock_);
    std::copy(block.shared.values.begin() + index, block.shared.values.begin() + index + count, values);
    return block.shared.outcomes[part];
}

void Device::noteWrite(Readback &readback, const std::vector<uint16_t> &values)
{
    Guard hold(lock_);
    readback.queued++;
    readback.pending = false;
    readback.held = goodResult();
    readback.refused = readback.stale = false;
    std::copy(values.begin(), values.begin() + std::min(values.size(), readback.known.size()),
              readback.known.begin());
    readback.asked = readback.known;
}

// The record shows a value that the device does not hold: the next good poll hands over the
// device's, whatever it is.
void Device::noteRefused(Readback &readback)
{
    Guard hold(lock_);
    readback.pending = false;
    readback.held = goodResult();
    readback.refused = readback.stale = true;
}

void Device::noteAnswer(const Request &request)
{
    if (!request.readback)
        return;
    Guard hold(lock_);
    request.readback->answered++;
    request.readback->held = request.result;
}

bool Device::takeReadback(Readback &readback, uint16_t *values, Result &alarm, bool &refused)
{
    Guard hold(lock_);
    bool take = readback.pending && readback.queued == readback.queuedAtPoll;
    readback.pending = false;
    if (take) {
        std::copy(readback.polled.begin(), readback.polled.end(), values);
        readback.known = readback.polled;
        readback.stale = false;
        if (sameBits(readback.known.begin(), readback.known.end(), readback.asked.begin(), readback.masks))
            readback.held = goodResult();
        alarm = readback.held;
        refused = readback.refused;
    }
    return take;
}

RoundTripFigures Device::roundTrips()
{
    RoundTrips trips;
    {
        Guard hold(lock_);
        trips = roundTrips_;
    }
    return trips.figures();
}

LinkSnapshot Device::snapshot()
{
    Guard hold(lock_);
    return snapshot_;
}

// The transport's counters are the device's while it is the only one behind its connection;
// with other units beside it, its own.
void Device::takeSnapshot(bool polling)
{
    LinkSnapshot now = connection_.counters();
    if (connection_.shared()) {
        now.answering = now.connected && answering_;
        now.packets = packets_;
        now.remoteErrors = remoteErrors_;
        now.lastErr = lastErr_;
    }
    now.checkErrors = checkErrors_;
    now.frameErrors = frameErrors_;
    now.noAnswers = noAnswers_;
    bool changed;
    {
        Guard hold(lock_);
        changed = now.connected != snapshot_.connected || now.answering != snapshot_.answering ||
                  now.connects != snapshot_.connects || now.packets != snapshot_.packets ||
                  now.remoteErrors != snapshot_.remoteErrors || now.lastErr != snapshot_.lastErr ||
                  now.checkErrors != snapshot_.checkErrors || now.frameErrors != snapshot_.frameErrors ||
                  now.noAnswers != snapshot_.noAnswers;
        snapshot_ = now;
        pausedShown_ = paused(Clock::now());
    }
    // The records are scanned only once the IOC accepts interrupts, the first time whatever
    // changed before.
    if (polling && (changed || !statusAnnounced_)) {
        statusAnnounced_ = true;
        scanIoRequest(statusScan_);
    }
}

bool Device::paused(Clock::time_point now) const
{
    return pause_.failing() && now < pause_.due();
}

// While paused, a unit's requests fail at once with what paused it; a unit that finds no answer
// in time pauses, one that answers ends its pause.
Result Device::transact(unsigned fcode, unsigned offset, std::vector<uint16_t> &values)
{
    if (paused(Clock::now()))
        return failedResult(pauseErr_);
    Trip trip = connection_.transact(unit_, fcode, offset, values);
    noteTrip(trip);
    if (trip.answered) {
        Guard hold(lock_);
        roundTrips_.add(trip.ms);
    }
    return trip.result;
}

// A gateway's exception 10 (no path) or 11 (the target did not answer) is an answer of the
// gateway, not of the unit: its STATUS is 0 while the connection stays up.
void Device::noteTrip(const Trip &trip)
{
    packets_ += trip.packets;
    remoteErrors_ += trip.remoteErrors;
    checkErrors_ += trip.checkErrors;
    frameErrors_ += trip.frameErrors;
    noAnswers_ += trip.noAnswers;
    if (!trip.result.good())
        lastErr_ = trip.result.errCode;
    unsigned exception = ZPR_EXCEPTION_OF(trip.result.errCode);
    answering_ = trip.answered && exception != 10 && exception != 11;
    if (trip.unitSilent) {
        pauseErr_ = trip.result.errCode;
        double pause = pause_.pause();
        if (pause_.failed(Clock::now()))
            say("devZephrun %s: unit %u did not answer in %g s, errCode 0x%08x: %s; paused for %g s%s\n",
                name_.c_str(), unit_, connection_.limit(), trip.result.errCode,
                errorText(trip.result.errCode).c_str(), pause,
                connection_.shared() ? ", the connection serves the other units" : "");
    } else if (trip.answered && pause_.good()) {
        say("devZephrun %s: unit %u answers again\n", name_.c_str(), unit_);
    }
}

// One transaction for the batch, whose requests all take its result.
void Device::serve(const std::vector<RequestPtr> &batch)
{
    Request &first = *batch.front();
    if (batch.size() == 1) {
        first.result = first.masks.empty() ? transact(first.fcode, first.offset, first.values) : writeBits(first);
        noteAnswer(first);
        return;
    }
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

// The bits of the masks alone, the others kept as the device has them: with Mask Write
// Register, a register at a time, where the device has it; else the registers read and written
// back in one step of the worker, so that no other write of the IOC comes between the two (the
// device itself may change them meanwhile).
Result Device::writeBits(const Request &request)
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

void Device::setBlocksDown(bool pollsBegun)
{
    {
        Guard hold(lock_);
        for (PollBlock *block : blocks_)
            for (Outcome &outcome : block->shared.outcomes)
                outcome.last = failedResult(ZPRC_NO_CONNECTION);
    }
    if (pollsBegun)
        for (PollBlock *block : blocks_)
            scanIoRequest(block->scan);
}

void Device::beginPolls(Clock::time_point start, double phase)
{
    for (PollBlock *block : blocks_)
        block->worker.pace.due = start + interval(block->settings.period * phase);
}

void Device::restartPolls(Clock::time_point now)
{
    for (PollBlock *block : blocks_)
        block->worker.pace.due = now;
}

Clock::time_point Device::nextDue() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const PollBlock *block : blocks_)
        next = std::min(next, block->worker.pace.due);
    if (!blocks_.empty() && pause_.failing())
        next = std::max(next, pause_.due());
    return next;
}

// Runs every block that is due; a block that has fallen a period or more behind skips the
// periods it missed instead of running them late. The scans of the blocks polled are requested
// after the round: the thread that processes the records, woken by a request, can take the
// worker's processor, and the polls due with it would start late.
void Device::pollDue()
{
    polled_.clear();
    for (PollBlock *block : blocks_) {
        const BlockSettings &s = block->settings;
        Pace &pace = block->worker.pace;
        Clock::time_point start = Clock::now();
        if (start < pace.due || paused(start))
            continue;
        Result result = poll(*block, start - pace.due);
        polled_.push_back(block);
        if (!result.good() && connection_.connected()) {
            // Answered, but not with data: again after the block's pause, not every period.
            paceFailed(pace, s.fcode, s.offset, s.count, result, start);
            continue;
        }
        if (result.good())
            paceGood(pace, s.fcode, s.offset, s.count);
        Clock::duration period = interval(s.period);
        pace.due += period;
        Clock::time_point now = Clock::now();
        if (pace.due <= now) {
            unsigned long missed = static_cast<unsigned long>((now - pace.due) / period) + 1;
            pace.due += period * static_cast<Clock::rep>(missed);
            Guard hold(lock_);
            block->shared.skipped += missed;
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
Result Device::poll(PollBlock &block, Clock::duration lateness)
{
    const BlockSettings &s = block.settings;
    epicsTimeStamp stamp;
    epicsTimeGetCurrent(&stamp);
    Clock::time_point start = Clock::now();
    {
        Guard hold(lock_);
        for (Readback *readback : block.readbacks) {
            readback->queuedAtPoll = readback->queued;
            readback->settledAtPoll = readback->answered == readback->queued;
        }
    }
    std::vector<uint16_t> values(s.count);
    std::vector<Result> results(s.parts.size(), goodResult());
    std::vector<bool> read(s.parts.size(), false);
    Result result = block.worker.segments.size() == 1 ? readWhole(block, values, results, read)
                                                      : readSegments(block, values, results, read);
    double duration = seconds(Clock::now() - start);
    {
        Guard hold(lock_);
        BlockShared &shared = block.shared;
        shared.segmentsRead =
            block.worker.segments.size() > 1 ? static_cast<unsigned>(block.worker.segments.size()) : 0;
        shared.lastDuration = duration;
        lateness_.add(std::chrono::duration_cast<std::chrono::microseconds>(lateness).count());
        for (size_t p = 0; p < s.parts.size(); p++) {
            if (!read[p])
                continue;
            Outcome &outcome = shared.outcomes[p];
            outcome.last = results[p];
            outcome.time = stamp;
            if (!results[p].good())
                continue;
            outcome.everGood = true;
            unsigned first = s.parts[p].offset - s.offset;
            std::copy(values.begin() + first, values.begin() + first + s.parts[p].count,
                      shared.values.begin() + first);
        }
        if (result.good())
            shared.good++;
        else
            shared.failed++;
    }
    handOverReadbacks(block);
    return result;
}

// The block in one request; when the device refuses it whole, the segments that it answers
// from then on, if a search finds them.
Result Device::readWhole(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                         std::vector<bool> &read)
{
    Segment whole = block.worker.segments.front().segment;
    Result result = readSegment(block, whole, values, results, read);
    if (result.good())
        return result;
    std::vector<BlockWorker::SegmentPoll> segments = resolve(block, whole, result.errCode, values, results, read);
    if (segments.size() > 1) {
        block.worker.segments.swap(segments);
        bool anyGood = false;
        for (size_t p = 0; p < read.size(); p++)
            anyGood = anyGood || (read[p] && results[p].good());
        return anyGood ? goodResult() : result;
    }
    results.assign(results.size(), result);
    read.assign(read.size(), true);
    return result;
}

// One request for a segment; when answered, its values and its parts' results are kept.
Result Device::readSegment(PollBlock &block, const Segment &segment, std::vector<uint16_t> &values,
                             std::vector<Result> &results, std::vector<bool> &read)
{
    const BlockSettings &s = block.settings;
    unsigned offset = segmentOffset(s.parts, segment);
    std::vector<uint16_t> segmentValues(segmentCount(s.parts, segment));
    Result result = transact(s.fcode, offset, segmentValues);
    if (!result.good())
        return result;
    std::copy(segmentValues.begin(), segmentValues.end(), values.begin() + (offset - s.offset));
    for (size_t p = segment.first; p < segment.end; p++) {
        results[p] = goodResult();
        read[p] = true;
    }
    return result;
}

// A planned segment of two parts or more refused for an address or its count: the segments the
// device answers instead, with a line saying what the link found; the segments that still fail
// begin their pauses. Empty when the refusal was of another kind, or the search found nothing
// to split.
std::vector<BlockWorker::SegmentPoll> Device::resolve(PollBlock &block, const Segment &segment, unsigned errCode,
                                                      std::vector<uint16_t> &values, std::vector<Result> &results,
                                                      std::vector<bool> &read)
{
    const BlockSettings &s = block.settings;
    std::vector<BlockWorker::SegmentPoll> segments;
    unsigned exception = ZPR_EXCEPTION_OF(errCode);
    if (!s.planned || segment.end - segment.first < 2 || (exception != 2 && exception != 3) ||
        !connection_.connected())
        return segments;
    // A search takes a request for each step; a stop ends it, the rest left as it is.
    Resolution found = resolveSegment(s.parts, segment, errCode, [&](const Segment &part) {
        if (connection_.stopping())
            return static_cast<unsigned>(ZPRC_NO_CONNECTION);
        return readSegment(block, part, values, results, read).errCode;
    });
    if (found.segments.size() < 2)
        return segments;
    unsigned offset = segmentOffset(s.parts, segment), count = segmentCount(s.parts, segment);
    Clock::time_point now = Clock::now();
    unsigned largest = 0;
    for (size_t n = 0; n < found.segments.size(); n++) {
        const Segment &part = found.segments[n];
        BlockWorker::SegmentPoll poll{part, Pace{now, Backoff(s.period, maxBlockPause)}};
        unsigned code = found.errCodes[n];
        if (code == 0) {
            largest = std::max(largest, segmentCount(s.parts, part));
        } else {
            for (size_t p = part.first; p < part.end; p++) {
                results[p] = failedResult(code);
                read[p] = true;
            }
            if (connection_.connected())
                paceFailed(poll.pace, s.fcode, segmentOffset(s.parts, part), segmentCount(s.parts, part),
                           failedResult(code), now);
        }
        segments.push_back(poll);
    }
    unsigned requests = static_cast<unsigned>(found.segments.size());
    if (found.countRefused && largest)
        say("devZephrun %s: poll code %u offset %u count %u refused for its count; the device takes %u: "
            "reading it in %u requests from now on\n",
            name_.c_str(), s.fcode, offset, count, largest, requests);
    else if (found.countRefused)
        say("devZephrun %s: poll code %u offset %u count %u refused for its count; the device answers "
            "none of its halves: reading it in %u requests from now on\n",
            name_.c_str(), s.fcode, offset, count, requests);
    if (found.addressRefused)
        say("devZephrun %s: poll code %u offset %u count %u refused for an illegal address; "
            "reading it in %u requests from now on\n",
            name_.c_str(), s.fcode, offset, count, requests);
    return segments;
}

// Each segment on its own; a segment answered with an exception waits, as a block does, a
// pause that starts at the block's period and doubles up to the longest, so that one address
// the device refuses neither holds up the others nor fills the console. A segment that the
// device refuses whole again (a hole that came later) is resolved again. Fails only when every
// segment read failed.
Result Device::readSegments(PollBlock &block, std::vector<uint16_t> &values, std::vector<Result> &results,
                            std::vector<bool> &read)
{
    const BlockSettings &s = block.settings;
    Result result = goodResult();
    bool anyGood = false, anyRead = false;
    std::vector<BlockWorker::SegmentPoll> next;
    next.reserve(block.worker.segments.size());
    for (BlockWorker::SegmentPoll &state : block.worker.segments) {
        Clock::time_point now = Clock::now();
        if (now < state.pace.due) {
            next.push_back(state);
            continue;
        }
        anyRead = true;
        const Segment &segment = state.segment;
        unsigned offset = segmentOffset(s.parts, segment), count = segmentCount(s.parts, segment);
        Result answer = readSegment(block, segment, values, results, read);
        if (answer.good()) {
            anyGood = true;
            paceGood(state.pace, s.fcode, offset, count);
            next.push_back(state);
            continue;
        }
        result = answer;
        std::vector<BlockWorker::SegmentPoll> split = resolve(block, segment, answer.errCode, values, results, read);
        if (!split.empty()) {
            for (const BlockWorker::SegmentPoll &part : split)
                anyGood = anyGood || results[part.segment.first].good();
            next.insert(next.end(), split.begin(), split.end());
            continue;
        }
        for (size_t p = segment.first; p < segment.end; p++) {
            results[p] = result;
            read[p] = true;
        }
        if (connection_.connected())
            paceFailed(state.pace, s.fcode, offset, count, result, now);
        next.push_back(state);
    }
    block.worker.segments.swap(next);
    return anyGood || !anyRead ? goodResult() : result;
}

// A good answer ends the pause, with one line when the poll was failing.
void Device::paceGood(Pace &pace, unsigned fcode, unsigned offset, unsigned count)
{
    if (pace.backoff.good())
        say("devZephrun %s: poll code %u offset %u count %u good again\n", name_.c_str(), fcode, offset, count);
}

// A failure on a link that stayed up: the poll waits its pause from now on, with one line as
// it begins failing.
void Device::paceFailed(Pace &pace, unsigned fcode, unsigned offset, unsigned count, const Result &result,
                        Clock::time_point now)
{
    bool began = pace.backoff.failed(now);
    pace.due = pace.backoff.due();
    if (began)
        say("devZephrun %s: poll code %u offset %u count %u failing, errCode 0x%08x: %s\n", name_.c_str(),
            fcode, offset, count, result.errCode, errorText(result.errCode).c_str());
}

// Hands each readback record of the block the values that differ from what it shows, or that
// end its failed write's alarm (the values it asked for), or all of them after a refused write,
// unless a write of the record was out when the poll began or was queued since: that write
// wins. Values the record already shows cancel an earlier hand-over that it has not taken yet.
void Device::handOverReadbacks(PollBlock &block)
{
    for (Readback *readback : block.readbacks) {
        bool changed;
        {
            Guard hold(lock_);
            if (!block.shared.outcomes[readback->part].last.good())
                continue;
            std::vector<uint16_t>::const_iterator first =
                block.shared.values.begin() + static_cast<std::ptrdiff_t>(readback->index);
            std::vector<uint16_t>::const_iterator last =
                first + static_cast<std::ptrdiff_t>(readback->known.size());
            bool current = readback->settledAtPoll && readback->queued == readback->queuedAtPoll;
            bool ends = !readback->held.good() && sameBits(first, last, readback->asked.begin(), readback->masks);
            changed = current &&
                      (ends || readback->stale || !sameBits(first, last, readback->known.begin(), readback->masks));
            if (current)
                readback->pending = changed;
            if (changed)
                readback->polled.assign(first, last);
        }
        if (changed)
            callbackRequest(&readback->callback);
    }
}

// Each link, then the further units behind its connection.
void Device::reportAll(int level)
{
    for (Device *device : registry()) {
        const std::vector<Device *> &devices = device->connection_.devices();
        if (devices.front() != device)
            continue;
        for (Device *behind : devices)
            behind->report(level, behind != device);
    }
}

// Copied under the lock, printed after it: a console that blocks holds up neither the records
// nor the polls.
void Device::report(int level, bool asUnit)
{
    LinkReport copy;
    copy.name = name_;
    copy.endpoint = connection_.endpoint().text();
    copy.line = connection_.endpoint().line();
    copy.ascii = connection_.endpoint().kind == ZPR_KIND_ASCII;
    copy.unit = asUnit;
    copy.unitId = unit_;
    {
        Guard hold(lock_);
        copy.paused = pausedShown_;
        copy.connected = snapshot_.connected;
        copy.answering = snapshot_.answering;
        copy.connects = snapshot_.connects;
        copy.packets = snapshot_.packets;
        copy.remoteErrors = snapshot_.remoteErrors;
        copy.lastFault = snapshot_.lastErr;
        copy.checkErrors = snapshot_.checkErrors;
        copy.frameErrors = snapshot_.frameErrors;
        copy.noAnswers = snapshot_.noAnswers;
        for (const PollBlock *block : blocks_) {
            const BlockSettings &s = block->settings;
            const BlockShared &shared = block->shared;
            copy.blocks.push_back(BlockReport{s.fcode, s.offset, s.count, s.period, shared.lastDuration, shared.good,
                                              shared.failed, shared.skipped, s.planned, block->served,
                                              shared.segmentsRead});
        }
        copy.lateness = lateness_;
    }
    copy.roundTrips = roundTrips();
    copy.lastFaultText = errorText(copy.lastFault);
    reply("%s", formatReport(copy, level).c_str());
}

}  // namespace zephrunDev
