// Side-by-side benchmark on 127.0.0.1: (a) libZephrun, (b) libmodbus's client, (c) the floor,
// a client that writes the request with one blocking write and reads the header and then the
// PDU with blocking reads, with no waits, mode switches, allocation or checks.
//
// All three talk to the same libmodbus server (ModbusSimServer, modbus_reply, TCP_NODELAY),
// which runs in a child process so that the client's CPU time is its own. Rounds are
// interleaved a b c a b c ...; every figure is the median over the rounds, every ratio the
// median of the ratios within a round. Nothing here asserts a timing.
#include <algorithm>
#include <atomic>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ModbusSimServer.h"
#include "Zephrun.h"
#include "benchLoop.h"

using bench::die;
using bench::median;
using bench::nowNs;
using bench::threadCpuNs;
using bench::timedLoop;

// Forks the servers first, then runs up to three parts: the workloads on one link, many links in
// threads, and a connect loop. In each part a round function drives one client kind through
// timedLoop and returns a Sample; main collects the samples per kind and round, and printRows
// reduces them to medians and ratios. The flags in measured, set while the arguments are parsed,
// decide which kinds run. The fork has to come before any client connects or thread starts, and
// the servers are stopped only after the last client is gone.
const char *const bench::program = "zephrun-bench";

namespace {

const unsigned char unitId = 255;  // MODBUS_TCP_SLAVE, what libmodbus sends by default
// Seconds: handed to the ZPR calls and to libmodbus as its response timeout. The floor's blocking
// reads have no limit.
const unsigned toutsec = 5;

// ---------------------------------------------------------------------------------------
// The servers: one ModbusSimServer per link, in a child process.

std::vector<int> serveLinks(unsigned count)
{
    std::vector<int> ports;
    for (unsigned i = 0; i < count; i++) {
        SimOptions options;
        // No fixed port is asked for; the number is taken from port() below and reaches the parent
        // through the pipe.
        options.port = 0;
        ModbusSimServer *server = new ModbusSimServer(options);  // lives as long as the process
        if (!server->listening()) {
            fprintf(stderr, "zephrun-bench: server: %s\n", server->error().c_str());
            // Ends the child at once, without exit handlers. The parent then finds the port pipe
            // at its end and dies with its own message.
            _exit(1);
        }
        server->start();
        ports.push_back(server->port());
    }
    return ports;
}

// ---------------------------------------------------------------------------------------
// Workloads and the three clients

enum Code { READ3, WRITE6, WRITE16, RW23 };

// The name is both the row's label and what --only matches by prefix. The counts are in registers,
// 0 for a direction that is not used, and must stay within the 125 entries of the client's value
// arrays.
struct Workload {
    const char *name;
    Code code;
    unsigned readCount, writeCount;
};

// The order matters: connectRound takes its request from entry 0 (read 1) and manyLinksRound uses
// entry 1 (read 10), as the printed headings say.
const Workload workloads[] = {
    {"read 1 (3)", READ3, 1, 0},
    {"read 10 (3)", READ3, 10, 0},
    {"read 125 (3)", READ3, 125, 0},
    {"write 1 (6)", WRITE6, 0, 1},
    {"write 123 (16)", WRITE16, 0, 123},
    {"r/w 60+60 (23)", RW23, 60, 60},
};

// The reads cover at most registers 0 to 124 and the writes 1000 to 1122, so the written values
// never change what is read.
const uint16_t readAddress = 0, writeAddress = 1000;

// The values index every array of size KINDS, so their order must match kindNames and the clients
// array in main; it is also the a, b, c of the output.
enum Kind { ZEPHRUN, LIBMODBUS, FLOOR, KINDS };
const char *const kindNames[KINDS] = {"zephrun", "libmodbus", "floor"};
bool measured[KINDS] = {true, true, true};  // --client picks one, for profiling

// The request ADU that the floor sends, laid out as every client puts it on the wire.
std::vector<uint8_t> requestADU(const Workload &w, const uint16_t *values)
{
    std::vector<uint8_t> adu = {0, 0, 0, 0, 0, 0, unitId};  // the MBAP header, len set below
    // High byte first: 0x1234 goes out as 0x12, 0x34.
    auto put16 = [&adu](unsigned v) {
        adu.push_back(static_cast<uint8_t>(v >> 8));
        adu.push_back(static_cast<uint8_t>(v));
    };
    // The byte count comes before the values and has one byte to fit in: 123 registers give 246.
    auto putWords = [&] {
        adu.push_back(static_cast<uint8_t>(2 * w.writeCount));
        for (unsigned i = 0; i < w.writeCount; i++)
            put16(values[i]);
    };
    switch (w.code) {
    case READ3:
        adu.push_back(3);
        put16(readAddress);
        put16(w.readCount);
        break;
    case WRITE6:
        // A single write carries its value straight after the address, with no count. The write
        // codes read values, so only a read may be built with a null pointer.
        adu.push_back(6);
        put16(writeAddress);
        put16(values[0]);
        break;
    case WRITE16:
        adu.push_back(16);
        put16(writeAddress);
        put16(w.writeCount);
        putWords();
        break;
    case RW23:
        adu.push_back(23);
        put16(readAddress);
        put16(w.readCount);
        put16(writeAddress);
        put16(w.writeCount);
        putWords();
        break;
    }
    // The first six bytes do not count themselves. A read request is 12 bytes long, so len is 6;
    // the write of 123 registers is 259 bytes, so len is 253 and goes out as 0x00, 0xFD.
    size_t len = adu.size() - 6;  // the unit and the PDU
    adu[4] = static_cast<uint8_t>(len >> 8);
    adu[5] = static_cast<uint8_t>(len);
    return adu;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int floorConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets a small request leave at once instead of being held back while earlier data is
    // unacknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client of one kind on one link, connected for as long as it lives.
class Client {
public:
    // Sets just the handle of its own kind; the other two keep their null or -1, which is how the
    // destructor knows what to release. A failed connection ends the program, so a constructed
    // client is connected.
    Client(Kind kind, int port) : kind_(kind)
    {
        // Fills the whole array, 0x1234 to 0x12B0, so that any write count up to 125 has defined
        // values.
        for (unsigned i = 0; i < 125; i++)
            values_[i] = static_cast<uint16_t>(0x1234 + i);
        switch (kind) {
        case ZEPHRUN:
            link_ = ZPR_Init("bench", "127.0.0.1", static_cast<unsigned short>(port), unitId);
            if (!link_ || ZPR_Connect(link_, toutsec) != 0)
                die("libZephrun cannot connect");
            break;
        case LIBMODBUS:
            ctx_ = modbus_new_tcp("127.0.0.1", port);
            if (!ctx_ || modbus_connect(ctx_) != 0)
                die("libmodbus cannot connect");
            modbus_set_response_timeout(ctx_, toutsec, 0);
            break;
        case FLOOR:
            fd_ = floorConnect(port);
            if (fd_ < 0)
                die("the floor client cannot connect");
            break;
        default:
            break;
        }
    }
    ~Client()
    {
        if (link_)
            ZPR_Release(link_);
        if (ctx_) {
            // The connection is closed first, since the context cannot be used once it is freed.
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would hold the same handles and release them a second time.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Has to run before the floor's first transaction, whose request is empty until then. Building
    // the bytes here keeps that work out of the timed loop.
    void prepare(const Workload &w)
    {
        workload_ = w;
        adu_ = requestADU(w, values_);
    }

    // One transaction; false on a failure (the floor checks nothing).
    bool transact()
    {
        const Workload &w = workload_;
        switch (kind_) {
        case ZEPHRUN:
            switch (w.code) {
            case READ3:
                // The ZPR calls report success as 0, whereas the libmodbus calls below return the
                // number of registers, which is compared with the count asked for.
                return ZPR_Function3(link_, readAddress, static_cast<unsigned short>(w.readCount),
                                     readBack_, toutsec) == 0;
            case WRITE6:
                return ZPR_Function6(link_, writeAddress, values_[0], toutsec) == 0;
            case WRITE16:
                return ZPR_Function16(link_, writeAddress, static_cast<unsigned short>(w.writeCount),
                                      values_, toutsec) == 0;
            case RW23:
                return ZPR_Function23(link_, readAddress, static_cast<unsigned short>(w.readCount),
                                      readBack_, writeAddress,
                                      static_cast<unsigned short>(w.writeCount), values_,
                                      toutsec) == 0;
            }
            return false;
        case LIBMODBUS:
            switch (w.code) {
            case READ3:
                return modbus_read_registers(ctx_, readAddress, static_cast<int>(w.readCount),
                                             readBack_) == static_cast<int>(w.readCount);
            case WRITE6:
                return modbus_write_register(ctx_, writeAddress, values_[0]) == 1;
            case WRITE16:
                return modbus_write_registers(ctx_, writeAddress, static_cast<int>(w.writeCount),
                                              values_) == static_cast<int>(w.writeCount);
            case RW23:
                // libmodbus takes the write range before the read range, the reverse of
                // ZPR_Function23 above.
                return modbus_write_and_read_registers(
                           ctx_, writeAddress, static_cast<int>(w.writeCount), values_, readAddress,
                           static_cast<int>(w.readCount), readBack_) == static_cast<int>(w.readCount);
            }
            return false;
        default:
            return floorTransact();
        }
    }

private:
    // Only the transaction number changes between requests; it wraps from 65535 to 0. The length
    // in the answer's bytes 4 and 5 includes the unit, which the 7-byte header read has already
    // taken, so the PDU is one byte shorter: reading 10 registers gives a length of 23 and a PDU
    // of 22 bytes.
    bool floorTransact()
    {
        adu_[0] = static_cast<uint8_t>(tid_ >> 8);
        adu_[1] = static_cast<uint8_t>(tid_);
        tid_++;
        if (write(fd_, adu_.data(), adu_.size()) != static_cast<ssize_t>(adu_.size()))
            return false;
        if (!floorRead(answer_, 7))
            return false;
        return floorRead(answer_ + 7, ((answer_[4] << 8) | answer_[5]) - 1u);
    }
    // A stream may deliver an answer in pieces, so it reads on until n bytes are in. A closed
    // connection (0) counts as a failure, like an error.
    bool floorRead(uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t got = read(fd_, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    Kind kind_;
    ModBusTCP_Link link_ = nullptr;
    modbus_t *ctx_ = nullptr;
    int fd_ = -1;
    Workload workload_ = workloads[0];
    std::vector<uint8_t> adu_;
    uint16_t tid_ = 0;
    uint16_t values_[125];
    uint16_t readBack_[125];
    uint8_t answer_[7 + 65535];
};

// ---------------------------------------------------------------------------------------
// Measurement

struct Sample {
    double tps = 0, p50us = 0, p99us = 0, cpuUs = 0;
};

// Reorders lat, which does no harm to a second call, as the values stay the same. For 5000 values
// and q = 0.50 the index is 2500; the min keeps it inside the vector when q is 1. Nanoseconds go
// in, microseconds come out.
double percentileUs(std::vector<int64_t> &lat, double q)
{
    if (lat.empty())
        return 0;
    size_t k = std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())));
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
    return static_cast<double>(lat[k]) / 1e3;
}

// Takes the median of each figure by itself, so one printed row may combine figures from different
// rounds.
Sample medianSample(const std::vector<Sample> &rounds)
{
    std::vector<double> tps, p50, p99, cpu;
    for (const Sample &s : rounds) {
        tps.push_back(s.tps);
        p50.push_back(s.p50us);
        p99.push_back(s.p99us);
        cpu.push_back(s.cpuUs);
    }
    Sample m;
    m.tps = median(tps);
    m.p50us = median(p50);
    m.p99us = median(p99);
    m.cpuUs = median(cpu);
    return m;
}

Sample oneLinkRound(Client &client, unsigned count)
{
    std::vector<int64_t> lat;
    // Reserved ahead so that no reallocation falls inside the timed loop.
    lat.reserve(count);
    int64_t wall = 0, cpu = 0;
    // Untimed: a tenth of the count plus one, at most 50. A count of 300 gives 31 transactions,
    // 5000 gives 50.
    for (unsigned i = 0; i < std::min(count / 10 + 1, 50u); i++)  // warm the path
        if (!client.transact())
            die("a transaction failed");
    timedLoop(count, [&](unsigned) { return client.transact(); }, &lat, wall, cpu);
    Sample s;
    s.tps = count / (static_cast<double>(wall) / 1e9);
    s.p50us = percentileUs(lat, 0.50);
    s.p99us = percentileUs(lat, 0.99);
    // Nanoseconds of this thread's CPU time, turned into microseconds per transaction.
    s.cpuUs = static_cast<double>(cpu) / 1e3 / count;
    return s;
}

// N links in N threads, each to its own server; aggregate over all threads.
Sample manyLinksRound(Kind kind, const std::vector<int> &ports, unsigned links, unsigned count)
{
    // The clients are made and connected here, before any thread runs, and deleted after the join.
    // There must be at least as many ports as links.
    std::vector<Client *> clients;
    for (unsigned i = 0; i < links; i++) {
        clients.push_back(new Client(kind, ports[i]));
        clients.back()->prepare(workloads[1]);
    }
    // Each thread writes only the elements at its own index and they are read after the join, so
    // they need no lock.
    std::vector<std::vector<int64_t>> lat(links);
    std::vector<int64_t> cpu(links), wall(links), start(links);
    // Together these form a starting gate: a thread counts itself ready after its warm-up and then
    // waits for go, so no link is measured while another is still warming up.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < links; i++)
        threads.emplace_back([&, i] {
            lat[i].reserve(count);
            for (unsigned k = 0; k < 20; k++)
                if (!clients[i]->transact())
                    die("a transaction failed");
            ready++;
            while (!go.load())
                std::this_thread::yield();
            start[i] = nowNs();
            // Runs in the link's own thread because timedLoop reads the CPU clock of the calling
            // thread; the warm-up and the wait at the gate are left out.
            timedLoop(count, [&](unsigned) { return clients[i]->transact(); }, &lat[i], wall[i], cpu[i]);
        });
    while (ready.load() < links)
        std::this_thread::yield();
    go = true;
    for (std::thread &t : threads)
        t.join();
    // The threads do not leave the gate at the same instant, so the window runs from the earliest
    // start to the latest end. Starts at 0 and 1 ms with durations of 10 and 12 ms make a window
    // of 13 ms.
    int64_t first = *std::min_element(start.begin(), start.end()), end = 0, cpuSum = 0;
    std::vector<int64_t> all;
    for (unsigned i = 0; i < links; i++) {
        end = std::max(end, start[i] + wall[i]);
        cpuSum += cpu[i];
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        delete clients[i];
    }
    Sample s;
    // Multiplied as a double, so that links times count cannot wrap around in unsigned.
    double total = static_cast<double>(links) * count;
    s.tps = total / (static_cast<double>(end - first) / 1e9);
    s.p50us = percentileUs(all, 0.50);
    s.p99us = percentileUs(all, 0.99);
    s.cpuUs = static_cast<double>(cpuSum) / 1e3 / total;
    return s;
}

// Connect, read one register, release; one link at a time. The read makes every cycle wait
// until the server has taken the connection, so the loop cannot outrun its accept queue.
Sample connectRound(Kind kind, int port, unsigned count)
{
    std::vector<int64_t> lat;
    lat.reserve(count);
    int64_t wall = 0, cpu = 0;
    // Built once outside the loop. The null values are fine because a read request does not look
    // at them.
    const std::vector<uint8_t> request = requestADU(workloads[0], nullptr);
    auto step = [&]() -> bool {
        uint16_t value = 0;
        switch (kind) {
        case ZEPHRUN: {
            ModBusTCP_Link link =
                ZPR_Init("bench", "127.0.0.1", static_cast<unsigned short>(port), unitId);
            // The && chain stops at the first step that fails, so nothing is read on a link that
            // did not connect.
            bool ok = link && ZPR_Connect(link, toutsec) == 0 &&
                      ZPR_Function3(link, readAddress, 1, &value, toutsec) == 0;
            ZPR_Release(link);
            return ok;
        }
        case LIBMODBUS: {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            if (!ctx)
                return false;
            modbus_set_response_timeout(ctx, toutsec, 0);
            bool ok = modbus_connect(ctx) == 0 &&
                      modbus_read_registers(ctx, readAddress, 1, &value) == 1;
            modbus_close(ctx);
            modbus_free(ctx);
            return ok;
        }
        default: {
            int fd = floorConnect(port);
            if (fd < 0)
                return false;
            // The 7-byte header, then function code, byte count and one register of two bytes.
            uint8_t answer[7 + 4];
            ssize_t size = static_cast<ssize_t>(request.size());
            bool ok = write(fd, request.data(), request.size()) == size &&
                      read(fd, answer, sizeof answer) > 0;
            close(fd);
            return ok;
        }
        }
    };
    // There is no warm-up here; each latency covers a full cycle, the release included.
    timedLoop(count, [&](unsigned) { return step(); }, &lat, wall, cpu);
    Sample s;
    s.tps = count / (static_cast<double>(wall) / 1e9);
    s.p50us = percentileUs(lat, 0.50);
    s.p99us = percentileUs(lat, 0.99);
    s.cpuUs = static_cast<double>(cpu) / 1e3 / count;
    return s;
}

// ---------------------------------------------------------------------------------------
// Output

void printHeader(const char *first)
{
    // The column widths must match those of the rows in printRows.
    printf("%-16s %-10s %10s %9s %9s %11s\n", first, "client", "tx/s", "p50 us", "p99 us",
           "cpu us/tx");
}

// One vector per kind, with one sample per round in the order they ran; a kind that is not
// measured keeps an empty one.
typedef std::vector<Sample> Rounds[KINDS];

// The median over rounds of the ratio within each round: the clients of one round ran
// one after the other, so the machine's load drifts less between them than across rounds.
double pairedRatio(const Rounds &rounds, Kind x, Kind y, double Sample::*field)
{
    // With x = 10, 20, 30 and y = 40, 10, 30 the ratios are 0.25, 2 and 1, so the result is 1,
    // while dividing the medians would give 20/30.
    std::vector<double> ratios;
    for (size_t r = 0; r < rounds[x].size() && r < rounds[y].size(); r++)
        ratios.push_back(rounds[x][r].*field / rounds[y][r].*field);
    return median(ratios);
}

// Prints the medians of each client and the ratios; stores the median throughputs in tps.
void printRows(const char *label, const Rounds &rounds, double (*tps)[KINDS] = nullptr)
{
    bool first = true;
    for (int k = 0; k < KINDS; k++) {
        if (!measured[k])
            continue;
        Sample m = medianSample(rounds[k]);
        // Entries of kinds that are not measured keep what the caller put there.
        if (tps)
            (*tps)[k] = m.tps;
        printf("%-16s %-10s %10.0f %9.1f %9.1f %11.2f\n", first ? label : "", kindNames[k], m.tps,
               m.p50us, m.p99us, m.cpuUs);
        first = false;
    }
    // Each ratio needs two kinds, so with --client there is nothing to compare.
    if (!measured[ZEPHRUN] || !measured[LIBMODBUS] || !measured[FLOOR])
        return;
    // A throughput ratio above 1 means that a is faster; a CPU ratio above 1 means that a spends
    // more time per transaction.
    printf("%-16s %-10s a/b %.2f   a/c %.2f   cpu a/c %.2f\n", "", "ratios",
           pairedRatio(rounds, ZEPHRUN, LIBMODBUS, &Sample::tps),
           pairedRatio(rounds, ZEPHRUN, FLOOR, &Sample::tps),
           pairedRatio(rounds, ZEPHRUN, FLOOR, &Sample::cpuUs));
}

struct Options {
    unsigned rounds = 15;
    unsigned count = 5000;
    unsigned linkCount = 3000;
    unsigned connectCount = 1000;
    // 0 stands for not given; parse replaces it with the number of processors online.
    unsigned maxLinks = 0;
    std::string only;  // a workload name prefix, "links" or "connect"
};

// Does not return, which parse relies on when a value is missing.
void usage()
{
    fprintf(stderr,
            "usage: zephrun-bench [--quick] [--rounds N] [--count N] [--max-links N] [--only WHAT]\n"
            "                     [--client zephrun|libmodbus|floor]\n"
            "  --quick       a few hundred transactions per workload, 3 rounds\n"
            "  --only WHAT   one part: a workload name such as \"read 10\", \"links\" or \"connect\"\n"
            "  --client C    measure one client only (for strace or perf); no ratios\n");
    exit(2);
}

// Arguments apply in order and later ones win: --quick --count 50 runs 3 rounds of 50, while
// --count 50 --quick runs 300.
Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i on, so the loop does not take the value for an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--quick") {
            o.rounds = 3;
            o.count = o.linkCount = 300;
            o.connectCount = 200;
        } else if (a == "--rounds") {
            // atoi gives 0 for text that is no number, and the max raises that to 1.
            o.rounds = static_cast<unsigned>(std::max(1, atoi(value().c_str())));
        } else if (a == "--count") {
            o.count = o.linkCount = static_cast<unsigned>(std::max(1, atoi(value().c_str())));
            // Connecting costs more per step, so it gets a tenth: --count 5000 gives 500 cycles,
            // --count 5 gives 1.
            o.connectCount = std::max(1u, o.count / 10);
        } else if (a == "--max-links") {
            o.maxLinks = static_cast<unsigned>(std::max(1, atoi(value().c_str())));
        } else if (a == "--client") {
            std::string name = value();
            // Every flag is set anew, so the last --client counts; an unknown name clears them all
            // and ends in usage.
            for (int k = 0; k < KINDS; k++)
                measured[k] = name == kindNames[k];
            if (!measured[ZEPHRUN] && !measured[LIBMODBUS] && !measured[FLOOR])
                usage();
        } else if (a == "--only") {
            o.only = value();
        } else {
            usage();
        }
    }
    if (o.maxLinks == 0) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        o.maxLinks = cores > 0 ? static_cast<unsigned>(cores) : 1;
    }
    return o;
}

// An empty choice selects everything. As a prefix, "read 1" selects all three read workloads,
// while "read 10" selects one.
bool selected(const Options &o, const std::string &name)
{
    return o.only.empty() || name.compare(0, o.only.size(), o.only) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    // A write to a connection that the peer has closed then returns an error, which is reported as
    // a failed transaction, instead of killing the process. Set before the fork, it holds in the
    // child too.
    signal(SIGPIPE, SIG_IGN);
    // Each row appears as soon as it is complete, even when the output goes to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Powers of two below the maximum, then the maximum itself: 6 gives 1, 2, 4, 6 and 8 gives 1,
    // 2, 4, 8. The strict comparison keeps the last one from appearing twice.
    std::vector<unsigned> linkCounts;
    for (unsigned n = 1; n < o.maxLinks; n *= 2)
        linkCounts.push_back(n);
    linkCounts.push_back(o.maxLinks);

    bench::ServerProcess servers;
    // One server for each link of the largest step; the smaller steps use the first n ports. The
    // first server also serves the one-link and connect parts.
    servers.start([&o] { return serveLinks(o.maxLinks); });
    const int port = servers.ports[0];

    printf("zephrun-bench: 127.0.0.1, %u rounds interleaved a b c; medians over the rounds,\n"
           "ratios as the median of the ratios within each round;\n"
           "a = libZephrun, b = libmodbus %s, c = floor (blocking write, read header, read PDU)\n\n",
           o.rounds, LIBMODBUS_VERSION_STRING);

    printf("One link, %u transactions per round\n", o.count);
    printHeader("workload");
    {
        // All three connect even when --client picks one, and they stay connected across the
        // workloads. The block ends their connections before the next part starts.
        Client zephrun(ZEPHRUN, port), libmodbus(LIBMODBUS, port), floorClient(FLOOR, port);
        Client *clients[KINDS] = {&zephrun, &libmodbus, &floorClient};
        for (const Workload &w : workloads) {
            if (!selected(o, w.name))
                continue;
            Rounds rounds;
            for (Client *c : clients)
                c->prepare(w);
            // The kinds are the inner loop, which is what interleaves the clients and makes entry
            // r of each vector belong to the same round.
            for (unsigned r = 0; r < o.rounds; r++)
                for (int k = 0; k < KINDS; k++)
                    if (measured[k])
                        rounds[k].push_back(oneLinkRound(*clients[k], o.count));
            printRows(w.name, rounds);
        }
    }

    if (selected(o, "links")) {
        printf("\nN links in N threads, each to its own server; read 10 (3), %u per link per round\n",
               o.linkCount);
        printHeader("links");
        double single[KINDS] = {0, 0, 0};
        for (unsigned n : linkCounts) {
            Rounds rounds;
            for (unsigned r = 0; r < o.rounds; r++)
                for (int k = 0; k < KINDS; k++)
                    if (measured[k])
                        rounds[k].push_back(
                            manyLinksRound(static_cast<Kind>(k), servers.ports, n, o.linkCount));
            char label[32];
            snprintf(label, sizeof label, "N = %u", n);
            double tps[KINDS] = {0, 0, 0};
            printRows(label, rounds, &tps);
            // The link counts begin with 1, so the base for the scaling figures is set before the
            // first division by it.
            if (n == 1)
                std::copy(tps, tps + KINDS, single);
            // 1.00 means perfect scaling: with 4 links at 36000 tx/s together and 10000 for one
            // link, the figure is 0.90.
            if (measured[ZEPHRUN] && measured[LIBMODBUS] && measured[FLOOR])
                printf("%-16s %-10s per link vs N = 1: a %.2f   b %.2f   c %.2f\n", "", "scaling",
                       tps[ZEPHRUN] / n / single[ZEPHRUN], tps[LIBMODBUS] / n / single[LIBMODBUS],
                       tps[FLOOR] / n / single[FLOOR]);
        }
    }

    if (selected(o, "connect")) {
        printf("\nConnect, read 1 register, release, %u per round\n", o.connectCount);
        printHeader("loop");
        Rounds rounds;
        for (unsigned r = 0; r < o.rounds; r++)
            for (int k = 0; k < KINDS; k++)
                if (measured[k])
                    rounds[k].push_back(connectRound(static_cast<Kind>(k), port, o.connectCount));
        printRows("connect+read 1", rounds);
    }

    // Closes the control pipe, which ends the child's wait, and then collects the child.
    servers.stop();
    return 0;
}
