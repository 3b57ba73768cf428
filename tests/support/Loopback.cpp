/*
 * Gives tests real TCP connections inside one process. Listener lets the kernel pick a port and
 * reads the number back; SocketPair and closedPort both build on a short-lived Listener, the first
 * keeping the two connected ends, the second only the number. Errors while setting up a pair or
 * listener abort the program, whereas the transfer helpers just stop early and leave it to the
 * test to notice missing bytes. Waits are measured on the monotonic clock, so setting the system
 * time does not disturb them.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

void fail(const char *what)
{
    perror(what);
    abort();
}

struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

Listener::Listener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(0)
{
    if (fd_ < 0)
        fail("socket");
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = loopback(0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, backlog) != 0)
        fail("bind/listen");
    // The bind asked for port 0, so the number the kernel chose has to be fetched, and turned from
    // network to host order.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener()
{
    close();
}

void Listener::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // With -1 stored, the destructor's close after an explicit one does nothing.
    fd_ = -1;
}

struct sockaddr_in Listener::address() const
{
    return loopback(port_);
}

int Listener::accept(int timeoutMs)
{
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1)
        return -1;
    return ::accept(fd_, 0, 0);
}

SocketPair::SocketPair()
{
    Listener listener;
    client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = listener.address();
    // The kernel completes the connection through the listener's backlog, so connect returns
    // before accept is called and one thread can do both.
    if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("connect");
    server = listener.accept();
    if (server < 0)
        fail("accept");
}

SocketPair::~SocketPair()
{
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

unsigned short closedPort()
{
    Listener listener;
    return listener.port();  // closed again when the listener goes
}

void sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

bool recvExactWhile(int fd, size_t n, std::string &out, int sliceMs,
                    const std::function<bool()> &keepWaiting)
{
    out.clear();
    while (out.size() < n) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, sliceMs);
        if (ready < 0)
            return false;
        // Only a slice without data asks keepWaiting; bytes that keep arriving are read on without
        // asking.
        if (ready == 0) {
            if (!keepWaiting())
                return false;
            continue;
        }
        char buf[65536];
        // Never more than is still missing, so bytes of a following message stay in the socket.
        // For n = 70000 the first read asks for 65536.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd, buf, want, 0);
        if (got <= 0)
            return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

std::string recvExact(int fd, size_t n, int timeoutMs)
{
    std::string got;
    double deadline = nowSeconds() + timeoutMs / 1000.0;
    // The result can be ignored, because got keeps what arrived before a timeout or close and its
    // length tells the caller.
    recvExactWhile(fd, n, got, 10, [&] { return nowSeconds() < deadline; });
    return got;
}

bool isBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

double nowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double secondsSince(double start)
{
    return nowSeconds() - start;
}

struct timeval budget(double seconds)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // 0.5 becomes 0 s and 500000 us; what is left below a microsecond is cut off.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}

double secondsLeft(const struct timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

void sleepSeconds(double seconds)
{
    usleep(static_cast<useconds_t>(seconds * 1e6));
}
