// Real TCP sockets on 127.0.0.1 for tests.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <functional>
#include <string>

// A listening socket on 127.0.0.1 and an ephemeral port.
class Listener {
public:
    explicit Listener(int backlog = 16);
    ~Listener();
    unsigned short port() const { return port_; }
    int fd() const { return fd_; }
    struct sockaddr_in address() const;
    int accept(int timeoutMs = 5000);  // -1 when nothing connects in time
    void close();

private:
    int fd_;
    unsigned short port_;
};

// A connected pair: client (the side under test) and server (the peer), both blocking.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    int client, server;
};

// A port on 127.0.0.1 with nothing listening on it.
unsigned short closedPort();

void sendAll(int fd, const std::string &bytes);
// Reads exactly n bytes into out; false on close or error, or when keepWaiting, asked after
// every quiet slice of sliceMs, says to give up.
bool recvExactWhile(int fd, size_t n, std::string &out, int sliceMs,
                    const std::function<bool()> &keepWaiting);
// Reads exactly n bytes within the time limit; fewer on timeout or close.
std::string recvExact(int fd, size_t n, int timeoutMs = 5000);
bool isBlocking(int fd);
void setNonBlocking(int fd);
double secondsSince(double start);
double nowSeconds();

// Time budgets as the timed socket steps take them.
struct timeval budget(double seconds);
double secondsLeft(const struct timeval &tv);
void sleepSeconds(double seconds);
