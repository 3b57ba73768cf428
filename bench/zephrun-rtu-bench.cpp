// RTU side by side: libZephrun's RTU links and libmodbus's RTU client on the same line, one
// transaction at a time (read 10 holding registers, write 4), on (a) a pseudo-terminal at
// 115200 baud 8N1 and (b) RTU over TCP on 127.0.0.1.
//
// The device is the simulator (libmodbus's RTU server) in a child process forked before any
// thread, so that each client's CPU time is its own. Rounds alternate Zephrun, libmodbus; each
// figure is the median over the rounds, each ratio the median of the ratios within a round.
// A pseudo-terminal carries bytes at memory speed whatever its baud, so the figures show the
// clients' own costs; libZephrun also keeps the line silent for 1.75 ms before each request
// (3.5 characters above 19200 baud), which libmodbus does not, and which bounds its rate on a
// pseudo-terminal. Nothing here asserts a timing.
//   zephrun-rtu-bench [--quick] [--count N] [--rounds N]
#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ModbusSimServer.h"
#include "Zephrun.h"
#include "benchLoop.h"

using bench::die;
using bench::median;
using bench::timedLoop;

const char *const bench::program = "zephrun-rtu-bench";

namespace {

const int unit = 1;
const unsigned toutsec = 5;

// The device in a child process: RTU on the pseudo-terminal's master, and RTU over TCP.
struct Device {
    bench::ServerProcess process;
    int port = 0;
    std::string tty;

    void start()
    {
        int master, slave;
        struct termios raw;
        memset(&raw, 0, sizeof raw);
        cfmakeraw(&raw);
        cfsetspeed(&raw, B115200);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
            die("openpty failed");
        tty = ttyname(slave);
        process.start([master] {
            SimOptions options;
            options.rtu = true;
            options.port = 0;
            options.unit = unit;
            ModbusSimServer *server = new ModbusSimServer(options);  // lives as long as the process
            if (!server->listening())
                _exit(1);
            server->serveRtuOn(master);
            server->start();
            return std::vector<int>(1, server->port());
        });
        close(master);
        port = process.ports.at(0);
        // The slave stays open here, so that the master never reads a hang-up between rounds.
        (void)slave;
    }
    void stop() { process.stop(); }
};

// One transaction pair per step: read 10 holding registers, write 4.
struct Client {
    virtual ~Client() {}
    virtual bool open() = 0;
    virtual bool step(uint16_t value) = 0;
    virtual void close() = 0;
};

struct ZephrunClient : Client {
    bool overTcp;
    const Device &device;
    ModBusTCP_Link link = nullptr;
    ZephrunClient(bool tcp, const Device &d) : overTcp(tcp), device(d) {}
    bool open() override
    {
        link = overTcp ? ZPR_InitRtuTcp("bench", "127.0.0.1", static_cast<unsigned short>(device.port), unit)
                       : ZPR_InitSerial("bench", device.tty.c_str(), "115200:8N1", unit);
        return link && ZPR_Connect(link, toutsec) == 0;
    }
    bool step(uint16_t value) override
    {
        unsigned short regs[10];
        const unsigned short w[4] = {value, static_cast<unsigned short>(value + 1), 3, 4};
        return ZPR_Function3(link, 100, 10, regs, toutsec) == 0 &&
               ZPR_Function16(link, 200, 4, w, toutsec) == 0;
    }
    void close() override
    {
        ZPR_Release(link);
        link = nullptr;
    }
};

struct LibmodbusClient : Client {
    bool overTcp;
    const Device &device;
    modbus_t *ctx = nullptr;
    int socketFd = -1;
    LibmodbusClient(bool tcp, const Device &d) : overTcp(tcp), device(d) {}
    bool open() override
    {
        ctx = modbus_new_rtu(device.tty.c_str(), 115200, 'N', 8, 1);
        if (!ctx)
            return false;
        modbus_set_slave(ctx, unit);
        modbus_set_response_timeout(ctx, toutsec, 0);
        if (!overTcp)
            return modbus_connect(ctx) == 0;
        // libmodbus has no RTU-over-TCP client: its RTU backend on a connected socket.
        socketFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(device.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(socketFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        modbus_set_socket(ctx, socketFd);
        return true;
    }
    bool step(uint16_t value) override
    {
        uint16_t regs[10];
        const uint16_t w[4] = {value, static_cast<uint16_t>(value + 1), 3, 4};
        return modbus_read_registers(ctx, 100, 10, regs) == 10 &&
               modbus_write_registers(ctx, 200, 4, w) == 4;
    }
    void close() override
    {
        if (overTcp) {
            ::close(socketFd);
            socketFd = -1;
        } else {
            modbus_close(ctx);
        }
        modbus_free(ctx);
        ctx = nullptr;
    }
};

struct Sample {
    double tps;        // transactions per second
    double cpuUs;      // CPU per transaction
};

Sample round(Client &client, unsigned count)
{
    if (!client.open())
        die("a client could not open the line");
    int64_t wall = 0, cpu = 0;
    timedLoop(count, [&client](unsigned i) { return client.step(static_cast<uint16_t>(i)); }, nullptr, wall, cpu);
    client.close();
    const double transactions = 2.0 * count;
    return Sample{transactions * 1e9 / static_cast<double>(wall), static_cast<double>(cpu) / 1e3 / transactions};
}

void compare(const char *line, Client &zephrun, Client &libmodbus, unsigned count, unsigned rounds)
{
    std::vector<double> zTps, mTps, zCpu, mCpu, tpsRatio, cpuRatio;
    round(zephrun, count / 10 + 1);  // warm-up
    round(libmodbus, count / 10 + 1);
    for (unsigned r = 0; r < rounds; r++) {
        Sample z = round(zephrun, count), m = round(libmodbus, count);
        zTps.push_back(z.tps);
        mTps.push_back(m.tps);
        zCpu.push_back(z.cpuUs);
        mCpu.push_back(m.cpuUs);
        tpsRatio.push_back(z.tps / m.tps);
        cpuRatio.push_back(z.cpuUs / m.cpuUs);
    }
    printf("%-28s %10.0f %10.0f %8.2f   %9.1f %9.1f %8.2f\n", line, median(zTps), median(mTps),
           median(tpsRatio), median(zCpu), median(mCpu), median(cpuRatio));
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned count = 2000, rounds = 5;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            count = 100;
            rounds = 1;
        } else if (!strcmp(argv[i], "--count") && i + 1 < argc) {
            count = static_cast<unsigned>(atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = static_cast<unsigned>(atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: zephrun-rtu-bench [--quick] [--count N] [--rounds N]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    Device device;
    device.start();
    printf("RTU, one transaction at a time (read 10 registers / write 4), %u each per round, "
           "%u rounds\n", count, rounds);
    printf("%-28s %10s %10s %8s   %9s %9s %8s\n", "line", "Zephrun/s", "libmodbus/s", "ratio",
           "Z us CPU", "lm us CPU", "ratio");
    ZephrunClient zPty(false, device), zTcp(true, device);
    LibmodbusClient mPty(false, device), mTcp(true, device);
    compare("pty 115200 8N1", zPty, mPty, count, rounds);
    compare("RTU over TCP 127.0.0.1", zTcp, mTcp, count, rounds);
    device.stop();
    return 0;
}
