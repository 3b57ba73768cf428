#include "devZephrunRequest.h"

#include <chrono>

#include "dbCommon.h"
#include "epicsVersion.h"

namespace zephrunDev {

namespace {

// 3.14 queues the callback or drops it, without a word to the caller; later releases say
// when their queue was full. A request refused by a full queue can leave it refusing every
// later one for good (EPICS 7 marks the queue full after the push failed, and a callback
// thread that drained it meanwhile does not clear the mark): where the queue's fill shows,
// a full one is not pushed onto at all, and is tried again later.
bool requestProcessing(CALLBACK *callback, int priority, dbCommon *record)
{
#if EPICS_VERSION == 3 && EPICS_REVISION < 15
    callbackRequestProcessCallback(callback, priority, record);
    return true;
#else
#if defined(VERSION_INT) && EPICS_VERSION_INT >= VERSION_INT(7, 0, 3, 0)
    callbackQueueStats stats;
    if (callbackQueueStatus(0, &stats) == 0 && stats.numUsed[priority] >= stats.size)
        return false;
#endif
    return callbackRequestProcessCallback(callback, priority, record) == 0;
#endif
}

}  // namespace

RecordRequest::RecordRequest(dbCommon *record) : priority(priorityLow), record_(record), callback_() {}

bool RecordRequest::complete()
{
    return requestProcessing(&callback_, priority, record_);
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
