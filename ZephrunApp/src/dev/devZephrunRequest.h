// A transaction that a link's worker runs for someone else between its polls: a record's
// write (or read on demand), or a shell command's. Each is queued with the link, run once,
// and completed: the worker sets its result and calls complete(), after which it no longer
// touches it. Requests are shared between their requester and the queue, so that neither
// side frees one that the other still uses.
#ifndef INC_devZephrunRequest_H
#define INC_devZephrunRequest_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Zephrun.h"
#include "callback.h"

struct dbCommon;

namespace zephrunDev {

struct Readback;
class Device;

// What a transaction came to: status 0, or -1 with its error code (the library's, or why the
// link could not send it).
// rejected: the device's answer came and was refused (a bad CRC, cut short, of another unit)
// on a line, whose port stays open: a fault of the reading or writing, as an exception answer,
// not of the link.
struct Result {
    int status;
    unsigned errCode;
    bool rejected;
    bool good() const { return status == 0; }
};

inline Result goodResult() { return Result{0, 0, false}; }
inline Result failedResult(unsigned errCode) { return Result{-1, errCode, false}; }

class Request {
public:
    Request() : fcode(0), offset(0), result(failedResult(ZPRC_NO_CONNECTION)), device(nullptr), readback(nullptr) {}
    virtual ~Request() {}
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    unsigned fcode, offset;
    std::vector<uint16_t> values;  // to write, or as many as to read and then what was read
    // A write of bits of registers: one per register of values, the bits written (the others
    // are kept as the device has them); empty for a write of whole registers.
    std::vector<uint16_t> masks;
    Result result;
    // The device it goes to, with its unit (set as it is handed over).
    Device *device;
    // The write of an output with readback: the worker tells its readback the result before
    // the completion.
    Readback *readback;

    // Tells the requester that the result is there; false when that could not be done now
    // and must be tried again later.
    virtual bool complete() = 0;
};

typedef std::shared_ptr<Request> RequestPtr;

// A record's request, a write or a read on demand (a read code, values sized to what to read):
// its completion processes the record again in a callback thread (never in the worker's), at
// the priority that the requester set from the record's PRIO; the record, PACT meanwhile, then
// takes the values read. The result is the record's alarm before it processes: a record that
// does not call its device support a second time (3.14's aao) completes with it all the same.
class RecordRequest : public Request {
public:
    explicit RecordRequest(dbCommon *record);
    bool complete() override;
    dbCommon *record() const { return record_; }

    int priority;

private:
    dbCommon *record_;
    CALLBACK callback_;
};

// A request that its requester waits for within a bound: a shell command's, or an output's
// read of its initial value at iocInit.
class WaitedRequest : public Request {
public:
    WaitedRequest() : done_(false) {}
    bool complete() override;
    // True once the request has completed, false when the bound ran out first.
    bool wait(double seconds);

private:
    std::mutex lock_;
    std::condition_variable finished_;
    bool done_;
};

// The requests waiting for the worker, in the order they came. Once closed it takes no more.
class RequestQueue {
public:
    RequestQueue() : closed_(false) {}
    bool push(const RequestPtr &request);  // false when closed
    RequestPtr pop();                      // null when empty
    // The first request when it matches, else null (and the queue untouched).
    RequestPtr popIf(const std::function<bool(const Request &)> &matches);
    size_t size();
    // Closes the queue and hands back what was still in it.
    std::deque<RequestPtr> close();

private:
    std::mutex lock_;
    std::deque<RequestPtr> requests_;
    bool closed_;
};

}  // namespace zephrunDev

#endif
