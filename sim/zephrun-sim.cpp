// zephrun-sim: a bus-coupler simulator for trying libZephrun without a device.
//   zephrun-sim [--address A.B.C.D] [--port N] [--watchdog MS] [--no-watchdog] [--delay MS]
//               [--limit REGISTERS[,BITS]] [--no-mask-write] [--set TABLE:ADDRESS=V[,V...]]... [--commands]
//               [--rtu] [--serial DEVICE [--settings BAUD:FORMAT]] [--unit N] [--units N,N...]
//               [--one-connection] [--trace-writes]
// --rtu serves RTU frames on the TCP connections (a terminal server's RTU over TCP); --serial
// serves RTU on a serial device instead of TCP (one end of a socat pty pair, for instance),
// 19200:8E1 unless --settings says otherwise; both serve one unit, 1 unless --unit says, or
// with --units a line of several (1 to 247), each with a map of its own (a copy of the first):
// other units are never answered, and a write to unit 0 (broadcast) is done by all of them
// and answered by none.
// --no-watchdog leaves the registers from 4384 on out of the map: a device that answers
// every request for the watchdog with an exception. --delay makes every answer wait, as a slow
// device's would. --limit answers reads of more registers (bits) with exception 3, as a device
// that serves fewer than the protocol allows. --no-mask-write answers Mask Write Register (code
// 22) with exception 1, as a device without it. --set presets values (co, di, hr, ir); --commands
// reads set, get, fail, lose, limit, delay, count and dropped commands, and "unit N" before
// set, get, fail, silent, delay or count for one unit's own (ModbusSimServer::command), from
// standard input, one a line, and answers each with one line. --trace-writes prints a line for
// every write done. --units serves Modbus/TCP as a gateway: each unit listed has a map of its
// own (a copy of the first), other units are never answered. --one-connection closes every
// further connection while one is open, as a gateway that takes one.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ModbusSimServer.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

int usage()
{
    fprintf(stderr, "usage: zephrun-sim [--address A.B.C.D] [--port N] [--watchdog MS] [--no-watchdog] [--delay MS]\n"
                    "                   [--limit REGISTERS[,BITS]] [--no-mask-write] [--set TABLE:ADDRESS=V[,V...]]... [--commands]\n"
                    "                   [--rtu] [--serial DEVICE [--settings BAUD:FORMAT]] [--unit N] [--units N,N...] [--one-connection] [--trace-writes]\n"
                    "--units: a gateway's units on Modbus/TCP, a line's (1 to 247) with --rtu or --serial\n"
                    "--commands: set, get, fail, lose, limit, delay, count, dropped; unit N set, get, fail, silent, delay, count\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    SimOptions options;
    bool commands = false;
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(argv[i], "--address") && value)
            options.address = argv[++i];
        else if (!strcmp(argv[i], "--port") && value)
            options.port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--watchdog") && value)
            options.watchdog = static_cast<uint16_t>(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--no-watchdog"))
            options.watchdogMapped = false;
        else if (!strcmp(argv[i], "--delay") && value)
            options.delayMs = static_cast<unsigned>(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--no-mask-write"))
            options.maskWrite = false;
        else if (!strcmp(argv[i], "--limit") && value) {
            char *end = nullptr;
            long registers = strtol(argv[++i], &end, 10), bits = 0;
            if (*end == ',')
                bits = strtol(end + 1, &end, 10);
            if (*end || registers < 0 || registers > 125 || bits < 0 || bits > 2000)
                return usage();
            options.maxRegisters = static_cast<unsigned>(registers);
            options.maxBits = static_cast<unsigned>(bits);
        } else if (!strcmp(argv[i], "--set") && value)
            options.presets.push_back(argv[++i]);
        else if (!strcmp(argv[i], "--commands"))
            commands = true;
        else if (!strcmp(argv[i], "--trace-writes"))
            options.traceWrites = true;
        else if (!strcmp(argv[i], "--rtu"))
            options.rtu = true;
        else if (!strcmp(argv[i], "--serial") && value)
            options.serialDevice = argv[++i];
        else if (!strcmp(argv[i], "--settings") && value)
            options.serialSettings = argv[++i];
        else if (!strcmp(argv[i], "--unit") && value)
            options.unit = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--units") && value) {
            for (char *word = strtok(argv[++i], ","); word; word = strtok(nullptr, ","))
                options.units.push_back(atoi(word));
        } else if (!strcmp(argv[i], "--one-connection"))
            options.oneConnection = true;
        else
            return usage();
    }
    // The stop signals stay blocked except inside sigsuspend, so none can slip in between
    // the test of the flag and the wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ModbusSimServer server(options);
    if (!server.listening()) {
        fprintf(stderr, "zephrun-sim: %s\n", server.error().c_str());
        return 1;
    }
    server.start();
    std::string units = "unit " + std::to_string(options.unit);
    for (size_t n = 0; n < options.units.size(); n++)
        units = (n ? units + "," : "units ") + std::to_string(options.units[n]);
    if (!options.serialDevice.empty())
        printf("zephrun-sim: serving RTU %s on %s at %s\n", units.c_str(), options.serialDevice.c_str(),
               options.serialSettings.c_str());
    else if (options.rtu)
        printf("zephrun-sim: serving RTU %s over TCP on %s:%d\n", units.c_str(), options.address.c_str(),
               server.port());
    else if (options.watchdogMapped)
        printf("zephrun-sim: serving %s:%d, watchdog %u ms\n", options.address.c_str(),
               server.port(), static_cast<unsigned>(options.watchdog));
    else
        printf("zephrun-sim: serving %s:%d, no watchdog register\n", options.address.c_str(),
               server.port());
    fflush(stdout);
    // Commands are read whole lines at a time; end of input leaves the device serving.
    std::string pending;
    while (!stopRequested) {
        if (!commands) {
            sigsuspend(&waitMask);
            continue;
        }
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (ppoll(&in, 1, nullptr, &waitMask) != 1)
            continue;
        char buffer[4096];
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            commands = false;
            continue;
        }
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end), reply;
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            server.command(line, reply);
            printf("zephrun-sim: %s\n", reply.c_str());
            fflush(stdout);
        }
    }
    server.stop();
    printf("zephrun-sim: stopped after %u connections\n", server.connections());
    return 0;
}
