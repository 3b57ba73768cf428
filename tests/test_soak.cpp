// Long life: several links polled by several threads that reconnect after every failure, as
// an IOC's polling code does, against devices that at random answer, raise exceptions, answer
// too late, send garbage, reset or close. Afterwards no descriptor, lock or byte of memory may
// be left over, and the links' counters must agree with what the devices saw.
//
// ZEPHRUN_SOAK_SECONDS sets the length (default 5); ZEPHRUN_SOAK_SEED repeats a run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZER_HEAP 1
#endif
#endif
#ifdef SOAK_SANITIZER_HEAP
// From the sanitizers' allocator interface, whose header not every compiler ships.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "Loopback.h"
#include "Zephrun.h"

namespace {

const unsigned toutsec = 2;
const int lateAnswerMs = (toutsec + 1) * 1000;

// glibc's count of bytes in use also holds what its per-thread caches and arenas keep for
// themselves; with those switched off (ctest sets the tunables) it is the program's own.
const char *const exactHeapTunables =
    "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1:glibc.pthread.stack_cache_size=0";

bool heapCountIsExact()
{
#ifdef SOAK_SANITIZER_HEAP
    return true;
#else
    const char *tunables = getenv("GLIBC_TUNABLES");
    return tunables && strcmp(tunables, exactHeapTunables) == 0;
#endif
}

size_t heapBytesInUse()
{
#ifdef SOAK_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void putBe16(std::string &out, unsigned value)
{
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// The device's tables, so that a client can check every value it reads.
uint16_t registerAt(unsigned address, unsigned fCode)
{
    return static_cast<uint16_t>(address * 31u + fCode);
}

bool bitAt(unsigned address)
{
    return address % 3 == 0;
}

// The correct response PDU to a request PDU.
std::string answerTo(const std::string &request)
{
    const uint8_t *pdu = reinterpret_cast<const uint8_t *>(request.data());
    uint8_t fCode = pdu[0];
    unsigned address = be16(pdu + 1), count = be16(pdu + 3);
    std::string out(1, static_cast<char>(fCode));
    switch (fCode) {
    case 1:
    case 2: {
        out += static_cast<char>((count + 7) / 8);
        for (unsigned byte = 0; byte < (count + 7) / 8; byte++) {
            unsigned bits = 0;
            for (unsigned bit = 0; bit < 8 && byte * 8 + bit < count; bit++)
                bits |= bitAt(address + byte * 8 + bit) << bit;
            out += static_cast<char>(bits);
        }
        return out;
    }
    case 3:
    case 4:
    case 23:
        out += static_cast<char>(2 * count);
        for (unsigned i = 0; i < count; i++)
            putBe16(out, registerAt(address + i, fCode));
        return out;
    case 15:
    case 16:
        return request.substr(0, 5);
    default:  // 5, 6, 8: an echo
        return request;
    }
}

// What one connection saw, from the device's side and from the client's.
struct Tally {
    unsigned requests = 0, exceptions = 0, answers = 0;
};

bool operator==(const Tally &a, const Tally &b)
{
    return a.requests == b.requests && a.exceptions == b.exceptions && a.answers == b.answers;
}

std::ostream &operator<<(std::ostream &os, const Tally &t)
{
    return os << "{requests " << t.requests << ", exceptions " << t.exceptions << ", answers "
              << t.answers << "}";
}

class MoodyDevice {
public:
    MoodyDevice(unsigned seed) : seed_(seed), stop_(false), accepter_([this] { acceptLoop(); }) {}
    ~MoodyDevice() { finish(); }
    unsigned short port() const { return listener_.port(); }

    // Ends every connection and returns the tallies in the order the connections came.
    std::vector<Tally> finish()
    {
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread &handler : handlers_)
            handler.join();
        handlers_.clear();
        std::lock_guard<std::mutex> hold(lock_);
        return tallies_;
    }

private:
    // Once stopped, it still takes the connections that are waiting: every connect a client
    // made is matched with one here.
    void acceptLoop()
    {
        for (;;) {
            int fd = listener_.accept(50);
            if (fd < 0) {
                if (stop_)
                    return;
                continue;
            }
            size_t index;
            {
                std::lock_guard<std::mutex> hold(lock_);
                index = tallies_.size();
                tallies_.push_back(Tally());
            }
            handlers_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    // Reads exactly n bytes, until the client goes. When stopped, the clients have gone:
    // what they sent is still read, and a silent connection is given up after a while.
    bool receive(int fd, size_t n, std::string &out)
    {
        int idleAfterStop = 0;
        return recvExactWhile(fd, n, out, 50, [&] { return !(stop_ && ++idleAfterStop > 200); });
    }

    void pause(int ms)
    {
        for (int slept = 0; slept < ms && !stop_; slept += 50)
            usleep(50 * 1000);
    }

    void serve(int fd, size_t index)
    {
        std::mt19937 random(seed_ + static_cast<unsigned>(index) * 7919u);
        Tally tally;
        std::string header, pdu;
        bool open = true;
        while (open && receive(fd, 7, header)) {
            const uint8_t *mbap = reinterpret_cast<const uint8_t *>(header.data());
            unsigned length = be16(mbap + 4);
            if (length < 2 || !receive(fd, length - 1, pdu))
                break;
            tally.requests++;
            std::string reply(header.substr(0, 4));
            std::string body;
            unsigned mood = random() % 100;
            if (mood < 75) {
                body = answerTo(pdu);
                tally.answers++;
            } else if (mood < 83) {
                body += static_cast<char>(pdu[0] | 0x80);
                body += static_cast<char>(1 + random() % 20);  // with codes that have no text
                tally.exceptions++;
            } else if (mood < 87) {
                pause(lateAnswerMs);  // the client has given up and closed by now
                body = answerTo(pdu);
            } else if (mood < 91) {
                std::string garbage(1 + random() % 24, '\0');
                for (char &c : garbage)
                    c = static_cast<char>(random());
                sendAll(fd, garbage);
                continue;
            } else if (mood < 95) {
                struct linger hard = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                open = false;
                continue;
            } else {
                open = false;
                continue;
            }
            putBe16(reply, static_cast<unsigned>(body.size() + 1));
            reply += header[6];
            sendAll(fd, reply + body);
        }
        close(fd);
        std::lock_guard<std::mutex> hold(lock_);
        tallies_[index] = tally;
    }

    Listener listener_;
    unsigned seed_;
    std::atomic<bool> stop_;
    std::mutex lock_;
    std::vector<Tally> tallies_;
    std::vector<std::thread> handlers_;  // touched by the accepting thread until finish()
    std::thread accepter_;
};

// One poll of one link: a random operation with counts a device can answer, checked
// against the device's tables on success and for untouched outputs on failure.
struct Poller {
    ModBusTCP_Link link;
    std::mt19937 random;
    std::vector<std::string> faults;

    void fault(const std::string &what)
    {
        if (faults.size() < 10)
            faults.push_back(what);
    }

    bool pollOnce()
    {
        const uint16_t untouched = 0xA5A5;
        unsigned function = random() % 10;
        uint16_t address = static_cast<uint16_t>(random() % 60000);
        int rc = 0;
        std::vector<uint16_t> words;
        std::vector<uint8_t> bytes;
        uint16_t diag = untouched;
        unsigned fCode = 0, count = 0;
        switch (function) {
        case 0:
        case 1:
            fCode = function + 1;
            count = 1 + random() % 2000;
            bytes.assign((count + 7) / 8, 0xA5);
            rc = (fCode == 1 ? ZPR_Function1 : ZPR_Function2)(link, address, count, bytes.data(),
                                                              toutsec);
            break;
        case 2:
        case 3:
            fCode = function + 1;
            count = 1 + random() % 125;
            words.assign(count, untouched);
            rc = (fCode == 3 ? ZPR_Function3 : ZPR_Function4)(link, address, count, words.data(),
                                                              toutsec);
            break;
        case 4:
            rc = ZPR_Function5(link, address, static_cast<int>(random() % 2), toutsec);
            break;
        case 5:
            rc = ZPR_Function6(link, address, static_cast<uint16_t>(random()), toutsec);
            break;
        case 6: {
            uint16_t data = static_cast<uint16_t>(random());
            rc = ZPR_Function8(link, 0, data, &diag, toutsec);
            if (rc == 0 && diag != data)
                fault("diagnostic echo differs");
            diag = untouched;
            break;
        }
        case 7: {
            std::vector<uint8_t> coils((1 + random() % 1968 + 7) / 8, 0x5A);
            rc = ZPR_Function15(link, address, static_cast<uint16_t>(coils.size() * 8), coils.data(),
                                toutsec);
            break;
        }
        case 8: {
            std::vector<uint16_t> values(1 + random() % 123, 0x1234);
            rc = ZPR_Function16(link, address, static_cast<uint16_t>(values.size()), values.data(),
                                toutsec);
            break;
        }
        default: {
            fCode = 23;
            count = 1 + random() % 121;
            words.assign(count, untouched);
            std::vector<uint16_t> values(1 + random() % 121, 0x4321);
            rc = ZPR_Function23(link, address, count, words.data(), address,
                                static_cast<uint16_t>(values.size()), values.data(), toutsec);
            break;
        }
        }
        if (rc != 0 && rc != -1)
            fault("result " + std::to_string(rc));
        for (size_t i = 0; i < words.size(); i++)
            if (words[i] != (rc == 0 ? registerAt(address + i, fCode) : untouched))
                fault(rc == 0 ? "wrong register value" : "a failure wrote the registers");
        for (size_t i = 0; i < count && !bytes.empty(); i++) {
            bool bit = bytes[i / 8] >> (i % 8) & 1;
            bool want = rc == 0 ? bitAt(address + static_cast<unsigned>(i)) : (0xA5 >> (i % 8) & 1);
            if (bit != want)
                fault(rc == 0 ? "wrong bit value" : "a failure wrote the bits");
        }
        if (diag != untouched)
            fault("a failure wrote the diagnostic word");
        return rc == 0;
    }
};

int linkStat(ModBusTCP_Link link)
{
    int stat = -1;
    ZPR_GetLinkStat(link, &stat);
    return stat;
}

Tally clientTally(ModBusTCP_Link link, unsigned successes)
{
    Tally t;
    ZPR_GetNofPackets(link, &t.requests);
    ZPR_GetRemoteErrCnt(link, &t.exceptions);
    t.answers = successes;
    return t;
}

// Stdout gets a line for every failure; thousands of them say nothing here.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO))
    {
        fflush(stdout);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// Links with one polling thread each, whose every connection is matched with the device's,
// and one link shared by several threads, matched in total.
// Adds the answers the devices gave to *answered.
void soak(double seconds, unsigned seed, unsigned *answered)
{
    const int ownLinks = 3, sharedThreads = 3;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The round lasts its seconds, and then until the shared link has sent a request, for at
    // most a minute more: on a slow machine or under valgrind its first connect and request
    // may take the whole round.
    const auto limit = deadline + std::chrono::seconds(60);
    std::vector<std::unique_ptr<MoodyDevice>> devices;
    std::vector<ModBusTCP_Link> links;
    for (int i = 0; i <= ownLinks; i++) {
        devices.emplace_back(new MoodyDevice(seed + 1000u * static_cast<unsigned>(i)));
        links.push_back(ZPR_Init(("PLC" + std::to_string(i)).c_str(), "127.0.0.1",
                                 devices.back()->port(), 1));
        ASSERT_NE(nullptr, links.back());
    }

    std::vector<std::vector<Tally>> clientTallies(ownLinks);
    std::vector<Poller> pollers;
    for (int i = 0; i < ownLinks + sharedThreads; i++)
        pollers.push_back(Poller{links[i < ownLinks ? i : ownLinks],
                                 std::mt19937(seed + 17u * static_cast<unsigned>(i)), {}});
    std::atomic<unsigned> sharedSuccesses(0);
    auto going = [&] {
        const auto now = std::chrono::steady_clock::now();
        unsigned sent = 0;
        ZPR_GetNofPackets(links[ownLinks], &sent);
        return now < deadline || (sent == 0 && now < limit);
    };
    std::unique_ptr<QuietStdout> quiet(new QuietStdout);
    std::vector<std::thread> threads;
    for (int i = 0; i < ownLinks; i++)
        threads.emplace_back([&, i] {
            Poller &poller = pollers[i];
            bool up = false;
            unsigned successes = 0;
            while (going()) {
                if (up && linkStat(poller.link) != LINK_OK) {
                    clientTallies[i].push_back(clientTally(poller.link, successes));
                    up = false;
                }
                if (!up) {
                    if (ZPR_Connect(poller.link, toutsec) != 0) {
                        poller.fault("connect to the device failed");
                        usleep(10 * 1000);
                        continue;
                    }
                    up = true;
                    successes = 0;
                }
                successes += poller.pollOnce();
            }
            if (up)
                clientTallies[i].push_back(clientTally(poller.link, successes));
            ZPR_Disconnect(poller.link, 0);
        });
    for (int i = ownLinks; i < ownLinks + sharedThreads; i++)
        threads.emplace_back([&, i] {
            Poller &poller = pollers[i];
            while (going()) {
                if (linkStat(poller.link) != LINK_OK && ZPR_Connect(poller.link, toutsec) != 0) {
                    poller.fault("connect to the device failed");
                    usleep(10 * 1000);
                    continue;
                }
                sharedSuccesses += poller.pollOnce();
            }
        });
    for (std::thread &thread : threads)
        thread.join();

    // Every lock is free again: a thread that kept one would stall these for ever.
    std::future<void> released = std::async(std::launch::async, [&] {
        for (ModBusTCP_Link link : links)
            ZPR_Disconnect(link, 0);
    });
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        quiet.reset();
        ADD_FAILURE() << "a link's lock was left held";
        abort();
    }
    quiet.reset();

    for (const Poller &poller : pollers)
        for (const std::string &what : poller.faults)
            ADD_FAILURE() << what;
    for (int i = 0; i < ownLinks; i++) {
        std::vector<Tally> seen = devices[i]->finish();
        EXPECT_EQ(seen, clientTallies[i]) << "link " << i << ": device (left) and client";
        for (const Tally &t : seen)
            *answered += t.answers;
        unsigned connects = 0;
        ZPR_GetNthOfConn(links[i], &connects);
        EXPECT_EQ(seen.size(), connects);
    }
    std::vector<Tally> shared = devices[ownLinks]->finish();
    unsigned requests = 0, answers = 0, connects = 0;
    for (const Tally &t : shared) {
        requests += t.requests;
        answers += t.answers;
    }
    ZPR_GetNthOfConn(links[ownLinks], &connects);
    EXPECT_EQ(shared.size(), connects);
    EXPECT_EQ(answers, sharedSuccesses.load());
    EXPECT_GT(requests, 0u);
    *answered += answers;

    for (ModBusTCP_Link link : links)
        EXPECT_EQ(0, ZPR_Release(link));
}

TEST(Soak, PollingThreadsOutliveAMoodyDeviceAndLeaveNothingBehind)
{
    const char *secondsText = getenv("ZEPHRUN_SOAK_SECONDS");
    const char *seedText = getenv("ZEPHRUN_SOAK_SEED");
    double seconds = secondsText ? atof(secondsText) : 5;
    unsigned seed = seedText ? static_cast<unsigned>(strtoul(seedText, 0, 0))
                             : static_cast<unsigned>(time(0));
    RecordProperty("seed", static_cast<int>(seed));
    printf("soak of %.0f s, ZEPHRUN_SOAK_SEED=%u\n", seconds, seed);
    // A short round first, so that what the process keeps for good (thread caches, stdio
    // buffers) is in place before counting.
    unsigned answered = 0;
    soak(1, seed ^ 0x5A5A5A5Au, &answered);
    const int descriptorsBefore = openDescriptors();
    const size_t bytesBefore = heapBytesInUse();
    answered = 0;
    soak(seconds, seed, &answered);
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(descriptorsBefore, openDescriptors());
    if (heapCountIsExact())
        EXPECT_EQ(bytesBefore, heapBytesInUse());
    else
        printf("heap bytes not compared: needs GLIBC_TUNABLES=%s\n", exactHeapTunables);
}

}  // namespace
