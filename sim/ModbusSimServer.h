// A Modbus server built on libmodbus that serves the register map of a bus coupler:
// the watchdog time in holding register 4384, mirrored in input register 4384, among a
// modest map of coils, inputs and registers. Used by zephrun-sim, the tests and the benchmark.
// It serves Modbus/TCP, alone or as a gateway to several units, or RTU as one unit or a line of
// several: on a serial device, on descriptors handed to it (a pseudo-terminal's master side) or
// on TCP connections (a terminal server's RTU over TCP).
#pragma once

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

struct _modbus_mapping_t;
struct _modbus;

struct SimOptions {
    std::string address = "127.0.0.1";
    int port = 502;           // 0: an ephemeral port
    uint16_t watchdog = 1000; // ms, in register 4384
    bool watchdogMapped = true; // false: registers from 4384 on are left out of the map, so
                                // every request for the watchdog gets an exception
    std::vector<std::string> presets;  // "set" commands applied before serving
    unsigned delayMs = 0;  // every answer waits this long, as a slow device's would
    bool maskWrite = true; // false: Mask Write Register (code 22) gets exception 1, as from a
                           // device without it
    unsigned maxRegisters = 0, maxBits = 0;  // reads of more answer exception 3 (0: no limit)
    bool rtu = false;      // RTU frames on the TCP connections instead of MBAP
    int unit = 1;          // the RTU unit served when units is empty; others get no answer
    // Each of these units has a map of its own (a copy of the first, as the presets leave it),
    // and requests for any other unit are never answered: on Modbus/TCP a gateway with a device
    // missing behind it, on RTU a line of several devices (units 1 to 247), where a write to
    // unit 0 (broadcast) is done by every unit and answered by none. Empty: on Modbus/TCP one
    // map answers every unit; RTU serves unit alone.
    std::vector<int> units;
    bool oneConnection = false;  // a further connection while one is open is closed at once
    std::string serialDevice;  // non-empty: RTU on this serial device, no TCP listener
    std::string serialSettings = "19200:8E1";  // BAUD:FORMAT of the serial device
    // Every write done prints "write CODE ADDRESS V..." (registers, or coils as 0 and 1) on
    // standard output, so that a test can count them.
    bool traceWrites = false;
};

class ModbusSimServer {
public:
    static const uint16_t watchdogRegister = 4384;  // 0x1120
    static const int bits = 2048;                   // coils and discrete inputs 0..2047
    static const int registers = 4608;              // holding and input registers 0..4607

    explicit ModbusSimServer(const SimOptions &options = SimOptions());
    ~ModbusSimServer();
    ModbusSimServer(const ModbusSimServer &) = delete;
    ModbusSimServer &operator=(const ModbusSimServer &) = delete;

    bool listening() const { return listenFd_ >= 0 || serialFd_ >= 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }

    void start();  // serves in a background thread until stop()
    // Serves RTU on a descriptor that it then owns (closes at stop), in a thread of its own.
    void serveRtuOn(int fd);
    void stop();   // closes every connection and joins every thread

    // The map, for tests; each call takes the map's lock. Without a unit, the first unit's.
    uint16_t holding(uint16_t address);
    void setHolding(uint16_t address, uint16_t value);
    uint16_t holding(int unit, uint16_t address);
    void setHolding(int unit, uint16_t address, uint16_t value);
    // Requests for the unit answer exception CODE from now on (0: answered again), as from a
    // gateway whose device behind it fails (10: no path, 11: the device did not respond).
    void failUnit(int unit, uint8_t exception);
    // Requests for the unit are neither done nor answered from now on (false: again), as by a
    // device switched off; a broadcast passes it by too. On a line the others answer on.
    void silenceUnit(int unit, bool silent);
    // The unit's answers wait this much longer than every answer's delay (0: no longer).
    void delayUnit(int unit, unsigned ms);
    // Requests received for this unit, answered or not (on a line: every good frame for it).
    unsigned unitRequests(int unit) const { return unitRequests_[unit & 0xff].load(); }
    // Frames dropped from RTU lines (a bad CRC, cut short, too long), each once the line has been
    // quiet after it: what follows is served.
    unsigned droppedFrames() const { return dropped_.load(); }
    // The silence that ends an RTU frame, from the last byte received.
    static const int quietMs = 20;
    uint16_t input(uint16_t address);
    bool coil(uint16_t address);
    unsigned connections() const { return accepted_.load(); }
    unsigned refusedConnections() const { return refused_.load(); }  // by oneConnection

    // Commands on the map, as zephrun-sim reads them (TABLE is co, di, hr or ir; numbers are
    // decimal, 0x hexadecimal or negative):
    //   set TABLE:ADDRESS=V[,V...]   values from ADDRESS on
    //   get TABLE:ADDRESS[,COUNT]    replies "TABLE:ADDRESS = V V ..."
    //   fail TABLE:ADDRESS[,COUNT] [CODE]
    //                                requests that touch these answer exception CODE (1 to 11;
    //                                by default 4, device failure; 2, illegal data address, makes
    //                                a hole in the map); each adds a range, up to 64
    //   fail off                     answers normally again
    //   lose TABLE:ADDRESS[,COUNT]   writes that touch these are done but never answered, as
    //                                when a device's answer is lost on the way
    //   lose off                     answers them again
    //   limit REGISTERS [BITS]       reads of more registers (bits) than these answer exception
    //                                3, as a device that serves fewer than the protocol allows
    //                                (0: no limit; BITS left out: none for bits)
    //   limit off                    no limit
    //   delay MS                     every answer waits MS ms from now on (0: none)
    //   count                        replies "requests 1:N 2:N 3:N 4:N 5:N 6:N 15:N 16:N 22:N",
    //                                how many requests of each code came in so far
    //   dropped                      replies "dropped N", the frames dropped from RTU lines
    //   unit N COMMAND               one unit's own, N a unit served (any on Modbus/TCP without
    //                                units), COMMAND one of:
    //     set ..., get ...           as above, on the unit's map (without unit: the first's)
    //     fail [CODE]                every request for it answers exception CODE (1 to 11; 4 by
    //                                default), as a gateway's device that fails (10, 11)
    //     fail off                   answers again
    //     silent                     its requests are neither done nor answered, as by a device
    //                                switched off (broadcasts too)
    //     silent off                 answers again
    //     delay MS                   its answers wait MS ms more than every answer's (0: no more)
    //     count                      replies "unit N requests K", its requests received so far
    // False with the reply naming the fault.
    bool command(const std::string &line, std::string &reply);
    // Requests received with this function code, answered or not.
    unsigned requests(uint8_t functionCode) const { return requests_[functionCode & 0x7f].load(); }

private:
    struct Client {
        int fd;
        bool socket = true;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void acceptLoop();
    void serveClient(Client *client);
    void serveTcp(_modbus *ctx, Client *client);
    void serveRtu(_modbus *ctx, Client *client);
    bool serveRequest(_modbus *ctx, uint8_t *query, int length);
    void broadcast(const uint8_t *query, int header);
    bool unitCommand(const std::string &line, std::string &reply);
    bool mapCommand(const std::string &line, _modbus_mapping_t *map, std::string &reply);
    _modbus *newContext() const;
    void addClient(int fd, bool socket);
    int serialFd_ = -1;
    bool rtu_ = false;
    void reapClients(bool all);
    void mirrorWatchdog(_modbus_mapping_t *map);
    bool mapped(uint16_t address) const;
    struct Range {
        char table = 0;  // 0: none
        unsigned first = 0, count = 0;
        uint8_t exception = 0;
    };
    static bool touches(const Range &range, const uint8_t *query, int header);
    uint8_t refusal(const uint8_t *query, int header);
    bool applyWrite(_modbus_mapping_t *map, const uint8_t *pdu);
    void traceWrite(const uint8_t *pdu);
    _modbus_mapping_t *mapOf(int unit);  // null for a unit not served; under mapLock_
    std::vector<std::pair<int, _modbus_mapping_t *>> unitMaps_;  // set before serving
    uint8_t unitFaults_[256] = {};  // guarded by mapLock_
    std::atomic<unsigned> unitRequests_[256] = {};
    std::atomic<bool> unitSilent_[256] = {};
    std::atomic<unsigned> unitDelayMs_[256] = {};
    std::atomic<unsigned> dropped_{0};
    std::vector<Range> failing_;  // guarded by mapLock_
    Range losing_;                // guarded by mapLock_
    unsigned maxRegisters_, maxBits_;  // guarded by mapLock_
    std::atomic<unsigned> delayMs_{0};
    const bool oneConnection_;
    const bool traceWrites_;
    const bool maskWrite_;

    int listenFd_ = -1;
    int port_ = 0;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> accepted_{0};
    std::atomic<unsigned> refused_{0};
    std::atomic<unsigned> requests_[128] = {};
    std::thread acceptThread_;
    std::mutex mapLock_;
    _modbus_mapping_t *map_ = nullptr;
    std::mutex clientsLock_;
    std::vector<Client *> clients_;
};
