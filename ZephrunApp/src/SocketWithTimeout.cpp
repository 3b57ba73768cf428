// Timed socket steps. This is the only unit that waits on a descriptor.
//
// Waits use poll, so descriptors of any value work (an fd_set holds only 0 to 1023).
// Transfers are tried first and waited for only when they would block; send and recv
// carry MSG_DONTWAIT, so the descriptor's own mode does not need switching for them. The one
// exception is the receive of an answer on the library's own sockets, which sleeps in a
// blocking recv whose socket timeout ends within the budget.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "epicsExport.h"
#include "SocketWithTimeout.h"
#include "SocketWithTimeoutOwn.h"

namespace {

const int64_t usPerSecond = 1000000;

int64_t nowUs();

}  // namespace

long long monotonicUs()
{
    return nowUs();
}

namespace {

int64_t nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * usPerSecond + ts.tv_nsec / 1000;
}

int64_t budgetUs(const struct timeval *ptimeout)
{
    int64_t us = static_cast<int64_t>(ptimeout->tv_sec) * usPerSecond + ptimeout->tv_usec;
    return us > 0 ? us : 0;
}

void setBudgetUs(struct timeval *ptimeout, int64_t us)
{
    if (us < 0)
        us = 0;
    ptimeout->tv_sec = static_cast<time_t>(us / usPerSecond);
    ptimeout->tv_usec = static_cast<suseconds_t>(us % usPerSecond);
}

void setBlocking(int sFd, bool blocking)
{
    int nonBlocking = blocking ? 0 : 1;
    ioctl(sFd, FIONBIO, &nonBlocking);
}

// Waits until sFd is ready for `events`, drawing on the budget.
// Returns >0 when ready, 0 when the budget ran out (record at zero), <0 on error.
int waitReady(int sFd, short events, struct timeval *ptimeout)
{
    struct pollfd pfd;
    pfd.fd = sFd;
    pfd.events = events;
    pfd.revents = 0;
    if (!ptimeout)
        return ppoll(&pfd, 1, 0, 0);

    int64_t left = budgetUs(ptimeout);
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(left / usPerSecond);
    limit.tv_nsec = static_cast<long>(left % usPerSecond) * 1000;
    int64_t start = nowUs();
    int ready = ppoll(&pfd, 1, &limit, 0);
    setBudgetUs(ptimeout, ready == 0 ? 0 : left - (nowUs() - start));
    return ready;
}

enum Direction { Send, Receive };

// Moves exactly exact_size bytes, trying the transfer first and waiting only when it would
// block.
int transferExact(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout,
                  Direction direction)
{
    if (sFd == -1)
        return -1;
    const short events = direction == Send ? POLLOUT : POLLIN;
    size_t done = 0;
    while (done < exact_size) {
        ssize_t n = direction == Send
                        ? send(sFd, pbuf + done, exact_size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : recv(sFd, pbuf + done, exact_size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;  // peer closed, or a socket error
        if (waitReady(sFd, events, ptimeout) <= 0)
            return -1;
    }
    return 0;
}

// A socket timeout expires late: up to one tick (10 ms at HZ=100) plus the timer wheel's
// granularity, at most an eighth of the timeout. A blocking receive is therefore limited to
// what surely ends within the budget, and the rest is waited for with ppoll, which keeps to
// the microsecond.
const int64_t tickMarginUs = 20000;

int64_t socketTimeoutWithinUs(int64_t budget)
{
    return budget > 2 * tickMarginUs ? (budget - tickMarginUs) * 6 / 7 : 0;
}

// One blocking receive of up to `size` bytes, bounded by SO_RCVTIMEO within the budget, which
// it draws down: it sleeps in the receive itself, with no separate wait. Returns the count
// received, 0 when its limit passed first or the budget is too small to use this way, and -1
// when the peer closed, the socket failed or a signal interrupted it.
ssize_t receiveBlocking(int sFd, char *pbuf, size_t size, struct timeval *ptimeout)
{
    if (!ptimeout)
        return 0;
    int64_t left = budgetUs(ptimeout);
    int64_t limitUs = socketTimeoutWithinUs(left);
    if (limitUs == 0)
        return 0;
    struct timeval limit;
    setBudgetUs(&limit, limitUs);
    if (setsockopt(sFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return 0;
    int64_t start = nowUs();
    ssize_t n = recv(sFd, pbuf, size, MSG_WAITALL);
    setBudgetUs(ptimeout, left - (nowUs() - start));
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return -1;
}

}  // namespace

int connectWithTimeout(int sFd, const struct sockaddr *addr, int addr_size,
                       struct timeval *ptimeout)
{
    setBlocking(sFd, false);
    if (connect(sFd, addr, static_cast<socklen_t>(addr_size)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return -1;
        int ready = waitReady(sFd, POLLOUT, ptimeout);
        if (ready == 0)
            errno = ETIMEDOUT;
        if (ready <= 0)
            return -1;
        // Writable means finished, not connected: a refusal shows only as the pending error.
        int pending = 0;
        socklen_t len = sizeof pending;
        if (getsockopt(sFd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
            return -1;
        if (pending != 0) {
            errno = pending;
            return -1;
        }
    }
    setBlocking(sFd, true);
    return 0;
}

// The descriptor may arrive in either mode; it leaves a success in blocking mode.
int writeWithTimeout(int sFd, const char *pbuf, size_t exact_size, struct timeval *ptimeout)
{
    if (transferExact(sFd, const_cast<char *>(pbuf), exact_size, ptimeout, Send) != 0)
        return -1;
    setBlocking(sFd, true);
    return 0;
}

int readWithTimeout(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout)
{
    if (transferExact(sFd, pbuf, exact_size, ptimeout, Receive) != 0)
        return -1;
    setBlocking(sFd, true);
    return 0;
}

// The library's own sockets never leave blocking mode (the transfers use MSG_DONTWAIT), so
// these skip the switch back and its system call.
int sendOnOwnSocket(int sFd, const char *pbuf, size_t exact_size, struct timeval *ptimeout)
{
    return transferExact(sFd, const_cast<char *>(pbuf), exact_size, ptimeout, Send);
}

int receiveOnOwnSocket(int sFd, char *pbuf, size_t exact_size, struct timeval *ptimeout,
                       bool awaitFirst)
{
    size_t done = 0;
    if (awaitFirst && sFd != -1 && exact_size > 0) {
        ssize_t n = receiveBlocking(sFd, pbuf, exact_size, ptimeout);
        if (n < 0)
            return -1;
        done = static_cast<size_t>(n);
    }
    return transferExact(sFd, pbuf + done, exact_size - done, ptimeout, Receive);
}

// ---------------------------------------------------------------------------------------
// Lines: a socket or a terminal, both descriptors that never block (a terminal is opened
// O_NONBLOCK, a socket is given MSG_DONTWAIT).

namespace {

// One attempt: the count moved, 0 for "would block", -1 for closed or failed.
ssize_t lineTransfer(int fd, bool socket, char *pbuf, size_t size, Direction direction)
{
    ssize_t n;
    do {
        if (direction == Send)
            n = socket ? send(fd, pbuf, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, pbuf, size);
        else
            n = socket ? recv(fd, pbuf, size, MSG_DONTWAIT) : read(fd, pbuf, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n == 0 && direction == Send)
        return 0;
    return -1;  // peer closed, terminal hung up (read gives 0), or an error
}

}  // namespace

int sendOnLine(int fd, bool socket, const char *pbuf, size_t size, struct timeval *ptimeout)
{
    if (fd == -1)
        return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = lineTransfer(fd, socket, const_cast<char *>(pbuf) + done, size - done, Send);
        if (n < 0)
            return -1;
        done += static_cast<size_t>(n);
        if (done < size && n == 0 && waitReady(fd, POLLOUT, ptimeout) <= 0)
            return -1;
    }
    return 0;
}

int receiveOnLine(int fd, bool socket, char *pbuf, size_t size, size_t room,
                  struct timeval *ptimeout, size_t *got)
{
    *got = 0;
    if (fd == -1)
        return -1;
    while (*got < size) {
        ssize_t n = lineTransfer(fd, socket, pbuf + *got, room - *got, Receive);
        if (n < 0)
            return -1;
        *got += static_cast<size_t>(n);
        if (*got >= size)
            break;
        if (n == 0) {
            int ready = waitReady(fd, POLLIN, ptimeout);
            if (ready == 0)
                return 1;
            if (ready < 0)
                return -1;
        }
    }
    return 0;
}

long discardOnLine(int fd, bool socket)
{
    if (fd == -1)
        return -1;
    long total = 0;
    for (;;) {
        char sink[256];
        ssize_t n = lineTransfer(fd, socket, sink, sizeof sink, Receive);
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        total += static_cast<long>(n);
    }
}

int waitInputUs(int fd, long long us)
{
    struct timeval budget;
    setBudgetUs(&budget, us);
    return waitReady(fd, POLLIN, &budget);
}
