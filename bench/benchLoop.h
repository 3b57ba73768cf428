// What the client benchmarks share: the clocks, the timed loop of transactions, medians, and
// the device's servers in a child process forked before any thread, so that each client's CPU
// time is its own.
#ifndef INC_benchLoop_H
#define INC_benchLoop_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace bench {

// The program's name in its messages.
extern const char *const program;

[[noreturn]] inline void die(const char *what)
{
    fprintf(stderr, "%s: %s\n", program, what);
    exit(1);
}

inline int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t threadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The middle value; of an even number, the mean of the two in the middle.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Runs COUNT steps in the calling thread (a failed one ends the program); the time from one
// step's end to the next's is appended to LAT, when given.
template <typename Step>
void timedLoop(unsigned count, Step step, std::vector<int64_t> *lat, int64_t &wallNs, int64_t &cpuNs)
{
    int64_t cpu0 = threadCpuNs(), t0 = nowNs(), last = t0;
    for (unsigned i = 0; i < count; i++) {
        if (!step(i))
            die("a transaction failed");
        int64_t t = nowNs();
        if (lat)
            lat->push_back(t - last);
        last = t;
    }
    wallNs = last - t0;
    cpuNs = threadCpuNs() - cpu0;
}

// A child process, forked before any thread, that starts the servers (SERVE returns their
// ports), reports their ports and serves until the parent stops it.
struct ServerProcess {
    pid_t pid = -1;
    int control = -1;  // closing it tells the child to stop
    std::vector<int> ports;

    void start(const std::function<std::vector<int>()> &serve)
    {
        int portPipe[2], controlPipe[2];
        if (pipe(portPipe) != 0 || pipe(controlPipe) != 0)
            die("pipe failed");
        pid = fork();
        if (pid < 0)
            die("fork failed");
        if (pid == 0) {
            close(portPipe[0]);
            close(controlPipe[1]);
            std::vector<int> served = serve();
            unsigned n = static_cast<unsigned>(served.size());
            if (!writeAll(portPipe[1], &n, sizeof n) ||
                (n && !writeAll(portPipe[1], served.data(), n * sizeof served[0])))
                _exit(1);
            close(portPipe[1]);
            char c;
            while (read(controlPipe[0], &c, 1) > 0) {
            }
            _exit(0);  // the servers end with the process
        }
        close(portPipe[1]);
        close(controlPipe[0]);
        control = controlPipe[1];
        unsigned n = 0;
        if (!readAll(portPipe[0], &n, sizeof n))
            die("the server process did not start");
        ports.resize(n);
        if (n && !readAll(portPipe[0], ports.data(), n * sizeof ports[0]))
            die("the server process did not start");
        close(portPipe[0]);
    }

    void stop()
    {
        if (pid < 0)
            return;
        close(control);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    static bool writeAll(int fd, const void *data, size_t size)
    {
        return write(fd, data, size) == static_cast<ssize_t>(size);
    }
    static bool readAll(int fd, void *data, size_t size)
    {
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, static_cast<char *>(data) + got, size - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
};

}  // namespace bench

#endif
