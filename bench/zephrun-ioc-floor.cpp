// The floor of the IOC benchmark (bench/ioc-bench.sh): the polls that the device layer's
// workers make, issued by a bare loop on libZephrun. One thread per link, as the IOC has, each
// connected to its device and reading its blocks of holding registers every period on a
// steady clock; a block that falls a period or more behind skips the periods it missed, as the
// worker does, and the links begin spread over the first period, as the workers do. Between
// polls a thread sleeps until the next one is due.
//
//   zephrun-ioc-floor [--links K] [--blocks B] [--count N] [--period-ms P] [--address-base A.B.C.]
//                     [--port N] [--warmup S] [--seconds S]
//
// Link k (1..K) goes to A.B.C.k, block b (0..B-1) reads N registers from b*N on. After the
// warm-up it measures a window and prints one line of figures (key value ...): the polls, the
// process's CPU time (user + system, all threads), the failed polls, the skipped periods and the lateness of the
// poll starts (p50, p99, ms). Nothing here asserts a timing.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Zephrun.h"
#include "benchLoop.h"

const char *const bench::program = "zephrun-ioc-floor";

namespace {

using bench::nowNs;

const unsigned toutsec = 2;

struct Options {
    unsigned links = 20, blocks = 5, count = 100, periodMs = 100;
    std::string addressBase = "127.0.0.";
    unsigned port = 5020;
    double warmup = 2, seconds = 10;
};

double processCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void sleepUntil(int64_t ns)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Lateness in buckets of 10 us up to 2 ms, then 100 us up to 20 ms, then one for all later.
const unsigned buckets = 200 + 180 + 1;

unsigned bucketOf(int64_t lateNs)
{
    int64_t us = lateNs < 0 ? 0 : lateNs / 1000;
    if (us < 2000)
        return static_cast<unsigned>(us / 10);
    if (us < 20000)
        return static_cast<unsigned>(200 + (us - 2000) / 100);
    return buckets - 1;
}

double bucketEndMs(unsigned bucket)
{
    if (bucket < 200)
        return (bucket + 1) * 0.01;
    return 2.0 + (bucket - 199) * 0.1;  // the last bucket says 20 ms
}

struct Counters {
    std::atomic<unsigned long> polls{0}, failed{0}, skipped{0};
    std::vector<std::atomic<unsigned long>> lateness;
    Counters() : lateness(buckets) {}
};

std::atomic<bool> stopping{false};

void runLink(const Options &options, unsigned index, Counters &counters)
{
    std::string name = "floor" + std::to_string(index);
    std::string address = options.addressBase + std::to_string(index);
    ModBusTCP_Link link = ZPR_Init(name.c_str(), address.c_str(), static_cast<unsigned short>(options.port), 1);
    if (!link || ZPR_Connect(link, toutsec) != 0) {
        fprintf(stderr, "zephrun-ioc-floor: no connection to %s:%u\n", address.c_str(), options.port);
        if (link)
            ZPR_Release(link);
        stopping = true;
        return;
    }
    const int64_t period = options.periodMs * 1000000LL;
    // Link k of K begins at (k - 1)/K of the period, as the device layer's links do.
    std::vector<int64_t> due(options.blocks, nowNs() + period * (index - 1) / options.links);
    std::vector<unsigned short> values(options.count);
    while (!stopping) {
        for (unsigned b = 0; b < options.blocks; b++) {
            int64_t start = nowNs();
            if (start < due[b])
                continue;
            counters.lateness[bucketOf(start - due[b])].fetch_add(1, std::memory_order_relaxed);
            if (ZPR_Function3(link, static_cast<unsigned short>(b * options.count),
                              static_cast<unsigned short>(options.count), values.data(), toutsec) != 0)
                counters.failed.fetch_add(1, std::memory_order_relaxed);
            counters.polls.fetch_add(1, std::memory_order_relaxed);
            due[b] += period;
            int64_t now = nowNs();
            if (due[b] <= now) {
                int64_t missed = (now - due[b]) / period + 1;
                due[b] += missed * period;
                counters.skipped.fetch_add(static_cast<unsigned long>(missed), std::memory_order_relaxed);
            }
        }
        int64_t next = due[0];
        for (int64_t d : due)
            next = std::min(next, d);
        sleepUntil(next);
    }
    ZPR_Release(link);
}

struct Snapshot {
    double cpu;
    unsigned long polls, failed, skipped;
    std::vector<unsigned long> lateness;
};

Snapshot snapshot(const std::vector<Counters *> &all)
{
    Snapshot s{processCpuSeconds(), 0, 0, 0, std::vector<unsigned long>(buckets, 0)};
    for (const Counters *c : all) {
        s.polls += c->polls.load(std::memory_order_relaxed);
        s.failed += c->failed.load(std::memory_order_relaxed);
        s.skipped += c->skipped.load(std::memory_order_relaxed);
        for (unsigned b = 0; b < buckets; b++)
            s.lateness[b] += c->lateness[b].load(std::memory_order_relaxed);
    }
    return s;
}

double percentileMs(const std::vector<unsigned long> &counts, double fraction)
{
    unsigned long total = 0, seen = 0;
    for (unsigned long c : counts)
        total += c;
    unsigned long rank = static_cast<unsigned long>(fraction * total);
    for (unsigned b = 0; b < counts.size(); b++) {
        seen += counts[b];
        if (seen > rank)
            return bucketEndMs(b);
    }
    return 0;
}

void usage()
{
    fprintf(stderr, "usage: zephrun-ioc-floor [--links K] [--blocks B] [--count N] [--period-ms P]\n"
                    "                         [--address-base A.B.C.] [--port N] [--warmup S] [--seconds S]\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc)
            usage();
        const char *key = argv[i], *value = argv[++i];
        if (!strcmp(key, "--links"))
            options.links = static_cast<unsigned>(atoi(value));
        else if (!strcmp(key, "--blocks"))
            options.blocks = static_cast<unsigned>(atoi(value));
        else if (!strcmp(key, "--count"))
            options.count = static_cast<unsigned>(atoi(value));
        else if (!strcmp(key, "--period-ms"))
            options.periodMs = static_cast<unsigned>(atoi(value));
        else if (!strcmp(key, "--address-base"))
            options.addressBase = value;
        else if (!strcmp(key, "--port"))
            options.port = static_cast<unsigned>(atoi(value));
        else if (!strcmp(key, "--warmup"))
            options.warmup = atof(value);
        else if (!strcmp(key, "--seconds"))
            options.seconds = atof(value);
        else
            usage();
    }
    if (options.links < 1 || options.links > 254 || options.blocks < 1 || options.count < 1 ||
        options.count > 125 || options.blocks * options.count > 65536 || options.periodMs < 1 ||
        options.seconds <= 0 || options.seconds > 3600 || options.warmup < 0 || options.warmup > 3600)
        usage();

    std::vector<Counters *> counters;
    std::vector<std::thread> threads;
    for (unsigned k = 1; k <= options.links; k++) {
        counters.push_back(new Counters());
        threads.emplace_back(runLink, std::cref(options), k, std::ref(*counters.back()));
    }
    int64_t end = nowNs() + static_cast<int64_t>(options.warmup * 1e9);
    sleepUntil(end);
    Snapshot first = snapshot(counters);
    int64_t windowStart = nowNs();
    sleepUntil(windowStart + static_cast<int64_t>(options.seconds * 1e9));
    Snapshot last = snapshot(counters);
    double window = (nowNs() - windowStart) / 1e9;
    bool failedToStart = stopping;
    stopping = true;
    for (std::thread &t : threads)
        t.join();
    for (Counters *c : counters)
        delete c;
    if (failedToStart)
        return 1;

    std::vector<unsigned long> lateness(buckets);
    for (unsigned b = 0; b < buckets; b++)
        lateness[b] = last.lateness[b] - first.lateness[b];
    printf("window %.3f polls %lu failed %lu skipped %lu cpu %.4f late_p50 %.2f late_p99 %.2f\n", window,
           last.polls - first.polls, last.failed - first.failed, last.skipped - first.skipped,
           last.cpu - first.cpu,
           percentileMs(lateness, 0.50), percentileMs(lateness, 0.99));
    return 0;
}
