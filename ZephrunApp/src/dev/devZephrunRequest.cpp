// The typed record support table, so that the record support header draws no deprecation.
#define USE_TYPED_RSET

#include "devZephrunRequest.h"

#include <chrono>

#include "dbCommon.h"
#include "dbLock.h"
#include "devZephrunAlarm.h"
#include "devZephrunFunctions.h"
#include "epicsVersion.h"
#include "recSup.h"

namespace zephrunDev {

namespace {

// 3.14 queues the callback or drops it, without a word to the caller; later releases say
// when their queue was full. A request refused by a full queue can leave it refusing every
// later one for good (EPICS 7 marks the queue full after the push failed, and a callback
// thread that drained it meanwhile does not clear the mark): where the queue's fill shows,
// a full one is not pushed onto at all, and is tried again later.
bool requestCallback(CALLBACK *callback, int priority)
{
    callbackSetPriority(priority, callback);
#if EPICS_VERSION == 3 && EPICS_REVISION < 15
    callbackRequest(callback);
    return true;
#else
#if defined(VERSION_INT) && EPICS_VERSION_INT >= VERSION_INT(7, 0, 3, 0)
    callbackQueueStats stats;
    if (callbackQueueStatus(0, &stats) == 0 && stats.numUsed[priority] >= stats.size)
        return false;
#endif
    return callbackRequest(callback) == 0;
#endif
}

// What base's process callback does, with the result raised first, the one place where it
// becomes the record's alarm: 3.14's aao completes without calling its device support again.
void completeRecord(CALLBACK *callback)
{
    void *user;
    callbackGetUser(user, callback);
    RecordRequest *request = static_cast<RecordRequest *>(user);
    dbCommon *record = request->record();
    const FunctionCode *function = findFunction(request->fcode);
    dbScanLock(record);
    raiseAlarm(record, request->result, function && function->write);
    // 3.14's table declares it without arguments; through void (*)(void), as every cast of
    // a function type that differs.
    reinterpret_cast<long (*)(dbCommon *)>(reinterpret_cast<void (*)(void)>(record->rset->process))(record);
    dbScanUnlock(record);
}

}  // namespace

RecordRequest::RecordRequest(dbCommon *record) : priority(priorityLow), record_(record), callback_()
{
    callbackSetCallback(completeRecord, &callback_);
    callbackSetUser(static_cast<void *>(this), &callback_);
}

bool RecordRequest::complete()
{
    return requestCallback(&callback_, priority);
}

bool WaitedRequest::complete()
{
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    finished_.notify_all();
    return true;
}

bool WaitedRequest::wait(double seconds)
{
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return done_; });
    return done_;
}

bool RequestQueue::push(const RequestPtr &request)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_)
        return false;
    requests_.push_back(request);
    return true;
}

RequestPtr RequestQueue::pop()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (requests_.empty())
        return RequestPtr();
    RequestPtr request = requests_.front();
    requests_.pop_front();
    return request;
}

RequestPtr RequestQueue::popIf(const std::function<bool(const Request &)> &matches)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (requests_.empty() || !matches(*requests_.front()))
        return RequestPtr();
    RequestPtr request = requests_.front();
    requests_.pop_front();
    return request;
}

size_t RequestQueue::size()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_.size();
}

std::deque<RequestPtr> RequestQueue::close()
{
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    std::deque<RequestPtr> left;
    left.swap(requests_);
    return left;
}

}  // namespace zephrunDev
