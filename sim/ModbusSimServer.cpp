/*
 * Answers Modbus requests from tables in memory, over TCP or a serial line, with delays and faults
 * that can be changed while it runs. The constructor builds the maps and opens the endpoint,
 * leaving a text in error_ when that fails; start() then sets the threads going, one for each
 * connection. Each thread takes requests off its descriptor and passes them to serveRequest, which
 * counts, delays, refuses or answers them. Text commands work on the same maps and faults from
 * outside. mapLock_ guards the maps and the failing ranges, clientsLock_ the list of connections.
 */
#include "ModbusSimServer.h"
#include "RtuRequest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace {

// "co", "di", "hr" or "ir" and the table's letter; 0 for anything else.
char tableOf(const std::string &name)
{
    // The 0 also serves parseTarget as false and a Range as the mark for no table.
    return name == "co" ? 'c' : name == "di" ? 'd' : name == "hr" ? 'h' : name == "ir" ? 'i' : 0;
}

// Base 0 accepts 4384 and 0x1120 for the same number, and reads 010 as octal 8. Empty text fails,
// and so does anything left over, as in "12x"; value may have been changed by then.
bool parseNumber(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = strtol(text.c_str(), &end, 0);
    return *end == '\0';
}

// "TABLE:ADDRESS" and what follows it after sep ('=' or ',').
bool parseTarget(const std::string &word, char sep, char &table, long &address, std::string &rest)
{
    // With sep ',' the word "hr:10,4" gives table 'h', address 10 and rest "4". Without a
    // separator rest is empty, and what follows the colon is the address.
    size_t colon = word.find(':');
    if (colon == std::string::npos)
        return false;
    table = tableOf(word.substr(0, colon));
    size_t end = word.find(sep, colon);
    rest = end == std::string::npos ? "" : word.substr(end + 1);
    // The address text is end - colon - 1 characters long: 5 - 2 - 1 = 2 for "hr:10,4". Without a
    // separator npos takes all that is left.
    return table && parseNumber(word.substr(colon + 1, end == std::string::npos ? end : end - colon - 1), address) &&
           address >= 0 && address <= 65535;
}

// "BAUD:FORMAT" as libmodbus takes them; false for anything else.
bool parseSerial(const std::string &text, int &baud, char &parity, int &dataBits, int &stopBits)
{
    size_t colon = text.find(':');
    long value;
    if (colon == std::string::npos || !parseNumber(text.substr(0, colon), value) || value <= 0)
        return false;
    // Three characters: data bits, parity, stop bits. "19200:8E1" gives 19200, 8, 'E' and 1. The
    // results are stored only after the whole text has been accepted.
    std::string format = text.substr(colon + 1);
    if (format.size() != 3 || (format[0] != '7' && format[0] != '8') ||
        (format[1] != 'N' && format[1] != 'E' && format[1] != 'O') ||
        (format[2] != '1' && format[2] != '2'))
        return false;
    baud = static_cast<int>(value);
    dataBits = format[0] - '0';
    parity = format[1];
    stopBits = format[2] - '0';
    return true;
}

}  // namespace

// A failure stores its message and returns early, so the object then exists half built; the
// destructor tests the descriptors and the list of maps for that reason. A serial device implies
// RTU framing whatever the rtu option says.
ModbusSimServer::ModbusSimServer(const SimOptions &options)
    : rtu_(options.rtu || !options.serialDevice.empty()),
      maxRegisters_(options.maxRegisters), maxBits_(options.maxBits), delayMs_(options.delayMs),
      oneConnection_(options.oneConnection), traceWrites_(options.traceWrites), maskWrite_(options.maskWrite)
{
    // Without the watchdog the registers end just below it, so mapped() refuses its address and
    // those above.
    const int mappedRegisters = options.watchdogMapped ? registers : watchdogRegister;
    map_ = modbus_mapping_new_start_address(0, bits, 0, bits, 0, mappedRegisters, 0, mappedRegisters);
    if (!map_) {
        error_ = "cannot allocate the register map";
        return;
    }
    // Recognisable starting data: discrete inputs 0, 3, 6 and so on are on, and each input
    // register holds its own address. Coils and holding registers keep the zeros of a new mapping.
    for (int i = 0; i < bits; i++)
        map_->tab_input_bits[i] = (i % 3) == 0;
    for (int i = 0; i < mappedRegisters; i++)
        map_->tab_input_registers[i] = static_cast<uint16_t>(i);
    if (mapped(watchdogRegister)) {
        map_->tab_registers[watchdogRegister] = options.watchdog;
        map_->tab_input_registers[watchdogRegister] = options.watchdog;
    }
    // Presets are applied before the maps are copied, so each unit starts with them. The first bad
    // one ends construction with the command's own message.
    for (const std::string &preset : options.presets) {
        std::string reply;
        if (!command("set " + preset, reply)) {
            error_ = reply;
            return;
        }
    }
    // A line serves its one unit as a line of one device: its map is the first.
    std::vector<int> served = options.units;
    // On RTU a request is answered only by a unit in this list. On TCP an empty list is kept, and
    // mapOf then gives map_ for whatever unit is asked.
    if (rtu_ && served.empty())
        served.push_back(options.unit);
    for (int unit : served)
        if (rtu_ && (unit < 1 || unit > 247)) {
            error_ = "unit " + std::to_string(unit) + " cannot be served on RTU (1 to 247)";
            return;
        }
    // The first unit takes map_ itself, so commands without a unit prefix act on it; the others
    // get their own copy. Numbers are cut to one byte, as in a request, and of two equal ones
    // mapOf finds the first.
    for (size_t n = 0; n < served.size(); n++) {
        _modbus_mapping_t *copy = map_;
        if (n > 0) {
            copy = modbus_mapping_new_start_address(0, bits, 0, bits, 0, mappedRegisters, 0, mappedRegisters);
            if (!copy) {
                error_ = "cannot allocate the register maps";
                return;
            }
            // A mapping holds one byte for each bit, so bits is already a size in bytes, while
            // registers need two bytes each.
            memcpy(copy->tab_bits, map_->tab_bits, bits);
            memcpy(copy->tab_input_bits, map_->tab_input_bits, bits);
            memcpy(copy->tab_registers, map_->tab_registers, mappedRegisters * sizeof(uint16_t));
            memcpy(copy->tab_input_registers, map_->tab_input_registers, mappedRegisters * sizeof(uint16_t));
        }
        unitMaps_.push_back(std::make_pair(served[n] & 0xff, copy));
    }

    // A serial device is served alone: this branch returns without opening a TCP listener.
    if (!options.serialDevice.empty()) {
        int baud, dataBits, stopBits;
        char parity;
        if (!parseSerial(options.serialSettings, baud, parity, dataBits, stopBits)) {
            error_ = "bad serial settings " + options.serialSettings;
            return;
        }
        modbus_t *ctx = modbus_new_rtu(options.serialDevice.c_str(), baud, parity, dataBits, stopBits);
        if (!ctx || modbus_connect(ctx) != 0) {
            error_ = options.serialDevice + ": " + modbus_strerror(errno);
            if (ctx)
                modbus_free(ctx);
            return;
        }
        // The settings stay with the open device; the server keeps its own descriptor.
        serialFd_ = fcntl(modbus_get_socket(ctx), F_DUPFD_CLOEXEC, 0);
        modbus_close(ctx);
        modbus_free(ctx);
        if (serialFd_ < 0)
            error_ = options.serialDevice + ": " + strerror(errno);
        return;
    }

    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
        error_ = "invalid address " + options.address;
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        error_ = options.address + ":" + std::to_string(options.port) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    // With port 0 the system picks a free port, so the number really bound is read back for port_.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
}

ModbusSimServer::~ModbusSimServer()
{
    // The threads must have ended before the descriptors and maps that they use are released.
    stop();
    if (listenFd_ >= 0)
        close(listenFd_);
    if (serialFd_ >= 0)
        close(serialFd_);
    // Entry 0 is map_, which is freed on its own below; starting at 1 avoids freeing it twice.
    for (size_t n = 1; n < unitMaps_.size(); n++)
        modbus_mapping_free(unitMaps_[n].second);
    if (!unitMaps_.empty())
        map_ = unitMaps_.front().second;
    modbus_mapping_free(map_);
}

// An empty list means one map for each unit number; otherwise null says that the unit is not
// served. The caller holds mapLock_ while it uses the result on register data.
_modbus_mapping_t *ModbusSimServer::mapOf(int unit)
{
    if (unitMaps_.empty())
        return map_;
    for (const std::pair<int, _modbus_mapping_t *> &served : unitMaps_)
        if (served.first == (unit & 0xff))
            return served.second;
    return nullptr;
}

// An unserved unit and an unmapped address both read as 0, the same as a register that holds 0.
uint16_t ModbusSimServer::holding(int unit, uint16_t address)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    _modbus_mapping_t *map = mapOf(unit);
    return map && mapped(address) ? map->tab_registers[address] : 0;
}

void ModbusSimServer::setHolding(int unit, uint16_t address, uint16_t value)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    _modbus_mapping_t *map = mapOf(unit);
    if (!map || !mapped(address))
        return;
    map->tab_registers[address] = value;
    mirrorWatchdog(map);
}

// Exception 0 clears the fault, because serveRequest takes it to mean none.
void ModbusSimServer::failUnit(int unit, uint8_t exception)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    unitFaults_[unit & 0xff] = exception;
}

// serveRequest looks at this flag again after its delay, so a request already waiting when the
// unit is silenced goes unanswered too.
void ModbusSimServer::silenceUnit(int unit, bool silent)
{
    unitSilent_[unit & 0xff] = silent;
}

// Added to the delay of the whole server, not put in its place: 100 ms there and 50 ms here make
// 150 ms.
void ModbusSimServer::delayUnit(int unit, unsigned ms)
{
    unitDelayMs_[unit & 0xff] = ms;
}

void ModbusSimServer::start()
{
    // The descriptor passes to the client, and reapClients closes it. The -1 keeps the destructor
    // from closing it again and a second call from serving it twice.
    if (serialFd_ >= 0) {
        addClient(serialFd_, false);
        serialFd_ = -1;
    } else if (listening() && !acceptThread_.joinable()) {
        acceptThread_ = std::thread(&ModbusSimServer::acceptLoop, this);
    }
}

// The server takes over fd and closes it when the client is reaped.
void ModbusSimServer::serveRtuOn(int fd)
{
    addClient(fd, false);
}

void ModbusSimServer::addClient(int fd, bool socket)
{
    Client *client = new Client;
    client->fd = fd;
    client->socket = socket;
    // Held until the thread is stored, so that reapClients cannot meet a client that has no thread
    // to join yet.
    std::lock_guard<std::mutex> hold(clientsLock_);
    clients_.push_back(client);
    client->thread = std::thread(&ModbusSimServer::serveClient, this, client);
}

modbus_t *ModbusSimServer::newContext() const
{
    // This address and port are not connected to: serveClient puts the client's descriptor into
    // the context.
    if (!rtu_)
        return modbus_new_tcp("127.0.0.1", 0);
    // The device is never opened by this context: it answers on the descriptor it is given,
    // each answer as the unit asked (modbus_set_slave), the requests taken off by serveRtu.
    return modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
}

// The accept thread is joined before the clients are reaped; otherwise it could add one more after
// the last had been joined. A second call finds nothing left to do, as when the destructor follows
// an explicit stop.
void ModbusSimServer::stop()
{
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    reapClients(true);
}

void ModbusSimServer::acceptLoop()
{
    while (!stopping_) {
        struct pollfd pfd = {listenFd_, POLLIN, 0};
        // Returns at least every 50 ms so that stopping_ is noticed; a timeout or an interrupted
        // call just goes round again.
        if (poll(&pfd, 1, 50) != 1)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int on = 1;
        // Small answers go out at once instead of being held back to be joined with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Finished connections are cleared away when the next one arrives, not when they end.
        reapClients(false);
        if (oneConnection_) {
            // A client that has just closed its connection connects again at once: its old
            // connection's thread is given a moment to see the close.
            bool open = true;
            // At most 25 waits of 20 ms, half a second in all; after that the newcomer counts as a
            // second connection and is closed. The list is unlocked during each sleep.
            for (int tries = 0; open && tries < 25; tries++) {
                {
                    std::lock_guard<std::mutex> hold(clientsLock_);
                    open = false;
                    for (Client *client : clients_)
                        open = open || !client->done;
                }
                if (open)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The old connection may have ended during the wait, so its entry is cleared now.
            reapClients(false);
            if (open) {
                refused_++;
                close(fd);
                continue;
            }
        }
        accepted_++;
        addClient(fd, true);
    }
}

// Runs on the client's own thread. done is set last and on each path, even without a context,
// since reapClients takes it as leave to join and delete the client. The descriptor stays open
// here because reapClients may still shut it down.
void ModbusSimServer::serveClient(Client *client)
{
    modbus_t *ctx = newContext();
    if (ctx) {
        modbus_set_socket(ctx, client->fd);
        if (rtu_)
            serveRtu(ctx, client);
        else
            serveTcp(ctx, client);
        modbus_free(ctx);  // does not close a socket it did not open
    }
    client->done = true;
}

void ModbusSimServer::serveTcp(modbus_t *ctx, Client *client)
{
    // A descriptor cannot be shut down to wake the thread: it looks at stopping_ often.
    if (!client->socket)
        modbus_set_indication_timeout(ctx, 0, 100000);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping_) {
        int rc = modbus_receive(ctx, query);
        if (rc < 0)
            break;  // closed, or a frame libmodbus cannot parse
        if (rc > 0 && !serveRequest(ctx, query, rc))
            break;
    }
}

// Every frame on the line is taken off whatever unit it is for (libmodbus's own receiving
// drops those for any unit but its context's), each ended by its length. A bad frame (its CRC
// wrong, cut short, too long) is dropped with whatever follows it until the line is quiet, as
// a device finds the next frame's start by the silence before it; so is a frame of a function
// whose length the code does not tell, unless the silence ends it with a good CRC.
void ModbusSimServer::serveRtu(modbus_t *ctx, Client *client)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds quiet(quietMs);
    std::vector<uint8_t> frame;
    bool dropping = false;
    Clock::time_point last = Clock::now();
    while (!stopping_) {
        // Briefly, to look at stopping_ (a descriptor cannot be shut down to wake the thread).
        struct pollfd pfd = {client->fd, POLLIN, 0};
        // Between frames 100 ms is enough to notice stopping_; inside a frame, or while dropping,
        // the shorter wait is needed to see the silence that ends it.
        int ready = poll(&pfd, 1, frame.empty() && !dropping ? 100 : quietMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 1) {
            uint8_t buffer[512];
            ssize_t got = read(client->fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                break;  // closed, or a line that hung up
            // Renewed for dropped bytes too, as the silence is measured from the last byte of any
            // kind.
            last = Clock::now();
            if (!dropping)
                frame.insert(frame.end(), buffer, buffer + got);
        } else if (Clock::now() - last >= quiet && (dropping || !frame.empty())) {
            // The line is quiet: what has come is all of the frame.
            if (!dropping && rtu::requestLength(frame.data(), frame.size()) == rtu::untold &&
                rtu::crcGood(frame.data(), frame.size())) {
                if (!serveRequest(ctx, frame.data(), static_cast<int>(frame.size())))
                    break;
            } else {
                // Counted when the line falls quiet, so a burst of noise adds one however many
                // bytes were thrown away.
                dropped_++;
            }
            frame.clear();
            dropping = false;
            continue;
        }
        bool lost = false;
        // One read may bring several requests or end inside one, so complete frames are served and
        // cut off the front. If 11 bytes begin with a request of 8, that one is served and 3 bytes
        // wait for the next read.
        while (!frame.empty() && !lost) {
            // A frame of untold length waits for the silence only while it is no longer than
            // maxFrame.
            long length = rtu::requestLength(frame.data(), frame.size());
            if (length == rtu::needMore || (length == rtu::untold && frame.size() <= rtu::maxFrame) ||
                (length > 0 && size_t(length) > frame.size()))
                break;  // the rest is still to come, or the silence ends it
            if (length < 0 || !rtu::crcGood(frame.data(), size_t(length))) {
                frame.clear();
                dropping = true;
                break;
            }
            lost = !serveRequest(ctx, frame.data(), static_cast<int>(length));
            frame.erase(frame.begin(), frame.begin() + length);
        }
        if (lost)
            break;
    }
}

// One request: counted, then done and answered as the unit that it is for would (or not at
// all); false when the answer cannot be sent, which ends the connection.
bool ModbusSimServer::serveRequest(modbus_t *ctx, uint8_t *query, int length)
{
    // The header is 7 bytes on TCP and 1 on RTU, so query[header] is the function code on both,
    // and the byte before it the unit.
    const int header = modbus_get_header_length(ctx);
    if (length > header)
        requests_[query[header] & 0x7f]++;
    const int unit = query[header - 1];  // the MBAP's last byte, or the RTU address
    // Counted ahead of the checks below, so requests to a silent or failing unit show as well.
    unitRequests_[unit]++;
    // Unit 0 means all units only on a serial line; over TCP it is looked up like another number.
    if (rtu_ && unit == MODBUS_BROADCAST_ADDRESS) {
        broadcast(query, header);
        return true;
    }
    {
        // The lock is let go again before the delay, so that other connections and commands are
        // not held up by a slow unit.
        std::lock_guard<std::mutex> hold(mapLock_);
        if (!mapOf(unit))
            return true;  // no such device on the line or behind the gateway: never answered
    }
    // In steps, so that a device made silent by a long delay still stops at once.
    const unsigned delay = unitSilent_[unit] ? 0 : delayMs_.load() + unitDelayMs_[unit].load();
    // A delay of 50 ms is slept as 20, 20 and 10.
    for (unsigned waited = 0; waited < delay && !stopping_; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20u, delay - waited)));
    // Held to the end, so that the write, its trace line and the mirrored register appear as one
    // step to other threads.
    std::lock_guard<std::mutex> hold(mapLock_);
    if (unitSilent_[unit])
        return true;  // switched off: neither done nor answered
    _modbus_mapping_t *map = mapOf(unit);
    // Only a write that applyWrite can carry out is lost. A read of the same range, or a write
    // beyond the map, goes on to be answered in the usual way.
    if (touches(losing_, query, header) && applyWrite(map, query + header)) {
        traceWrite(query + header);
        mirrorWatchdog(map);
        return true;  // done, but the answer is lost
    }
    // The write's line comes before its answer: a device killed between the two has
    // answered a write that it would otherwise never have shown.
    uint8_t exception = unitFaults_[unit];
    // A fault of the whole unit goes before the limits and the failing ranges.
    if (!exception)
        exception = refusal(query, header);
    if (!exception)
        traceWrite(query + header);
    // The context is shared by the units on the line, so it must be given the address asked for,
    // or the answer would carry another.
    if (rtu_)
        modbus_set_slave(ctx, unit);
    // modbus_reply both carries out the request on the map and sends the answer, so the mirror can
    // only be brought up to date after it.
    int replied = exception ? modbus_reply_exception(ctx, query, exception) : modbus_reply(ctx, query, length, map);
    mirrorWatchdog(map);
    return replied >= 0;
}

// A write for unit 0 on a line: done by every unit that is on and would take it, answered by
// none. The write's line shows once.
void ModbusSimServer::broadcast(const uint8_t *query, int header)
{
    const uint8_t *pdu = query + header;
    std::lock_guard<std::mutex> hold(mapLock_);
    // A broadcast gets no answer, so there is nothing to carry the exception and the request is
    // just dropped.
    if (refusal(query, header))
        return;
    bool done = false;
    for (const std::pair<int, _modbus_mapping_t *> &served : unitMaps_) {
        // applyWrite stands last so that a silent or failing unit is left unchanged. It is false
        // for a read, which therefore has no effect as a broadcast.
        if (unitSilent_[served.first] || unitFaults_[served.first] || !applyWrite(served.second, pdu))
            continue;
        mirrorWatchdog(served.second);
        done = true;
    }
    if (done)
        traceWrite(pdu);
}

// With all false only clients that have finished are taken, so the join is short. With all true it
// waits for each thread, which has to see stopping_ or the shutdown. The join happens under
// clientsLock_, so code run by a client thread must not take that lock.
void ModbusSimServer::reapClients(bool all)
{
    std::lock_guard<std::mutex> hold(clientsLock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client *client = *it;
        if (!all && !client->done) {
            ++it;
            continue;
        }
        if (client->socket)
            shutdown(client->fd, SHUT_RDWR);  // wakes a thread blocked in modbus_receive
        client->thread.join();
        // Closed only after the join, since the number could otherwise be reused for another file
        // while the thread still reads from it.
        close(client->fd);
        delete client;
        it = clients_.erase(it);
    }
}

// Reads map_, which is the first unit's map when units are listed.
uint16_t ModbusSimServer::holding(uint16_t address)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    return mapped(address) ? map_->tab_registers[address] : 0;
}

void ModbusSimServer::setHolding(uint16_t address, uint16_t value)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    if (!mapped(address))
        return;
    map_->tab_registers[address] = value;
    mirrorWatchdog(map_);
}

// Input register 4384 shows the holding register; the caller holds the map's lock.
void ModbusSimServer::mirrorWatchdog(_modbus_mapping_t *map)
{
    // The copy goes one way: a value set directly in this input register is overwritten the next
    // time the map is mirrored.
    if (mapped(watchdogRegister))
        map->tab_input_registers[watchdogRegister] = map->tab_registers[watchdogRegister];
}

// Holding and input registers are created with the same count, for each unit alike, so this one
// number answers for all of them.
bool ModbusSimServer::mapped(uint16_t address) const
{
    return address < map_->nb_registers;
}

uint16_t ModbusSimServer::input(uint16_t address)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    return mapped(address) ? map_->tab_input_registers[address] : 0;
}

bool ModbusSimServer::coil(uint16_t address)
{
    std::lock_guard<std::mutex> hold(mapLock_);
    return address < bits && map_->tab_bits[address] != 0;
}

// Whether the request touches the range (none when its table is 0).
bool ModbusSimServer::touches(const Range &range, const uint8_t *query, int header)
{
    const uint8_t *pdu = query + header;
    unsigned function = pdu[0];
    // Numbers are sent high byte first: 0x11 and 0x20 make 4384.
    unsigned first = (pdu[1] << 8) | pdu[2];
    // Functions 5, 6 and 22 address a single item; bytes 3 and 4 then hold a value or a mask, not
    // a count.
    unsigned count = function == 5 || function == 6 || function == 22 ? 1 : (pdu[3] << 8) | pdu[4];
    char table = function == 1 || function == 5 || function == 15                  ? 'c'
                 : function == 2                                                  ? 'd'
                 : function == 3 || function == 6 || function == 16 || function == 22 ? 'h'
                 : function == 4                                                  ? 'i'
                                                                                  : 0;
    // Two ranges overlap when each starts before the other ends. A range of 4 from 10 is touched
    // by a read of 2 from 13, as 13 < 14 and 10 < 15, but not by one from 14.
    return range.table && table == range.table && first < range.first + range.count &&
           range.first < first + count;
}

// The exception that answers the request: Mask Write Register on a device without it, a read
// longer than the limit, or one that touches a failing range (the first added); 0 for none.
// The caller holds the map's lock.
uint8_t ModbusSimServer::refusal(const uint8_t *query, int header)
{
    const uint8_t *pdu = query + header;
    unsigned function = pdu[0];
    unsigned count = function == 5 || function == 6 || function == 22 ? 1 : (pdu[3] << 8) | pdu[4];
    const unsigned maskWriteCode = 22;
    if (!maskWrite_ && function == maskWriteCode)
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    // 0 stands for no limit, and is also what the writes get.
    unsigned limit = function == 1 || function == 2 ? maxBits_ : function == 3 || function == 4 ? maxRegisters_ : 0;
    if (limit && count > limit)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    for (const Range &range : failing_)
        if (touches(range, query, header))
            return range.exception;
    return 0;
}

// A write request's values into the map, as an answered one would leave them; false for any
// other request, or one beyond the map. The caller holds the map's lock.
bool ModbusSimServer::applyWrite(_modbus_mapping_t *map, const uint8_t *pdu)
{
    unsigned function = pdu[0];
    unsigned first = (pdu[1] << 8) | pdu[2];
    unsigned word = (pdu[3] << 8) | pdu[4];
    switch (function) {
    case 5:
        if (first >= unsigned(bits))
            return false;
        // Modbus sends 0xFF00 for on and 0 for off.
        map->tab_bits[first] = word == 0xFF00;
        return true;
    case 6:
        if (first >= unsigned(map->nb_registers))
            return false;
        map->tab_registers[first] = static_cast<uint16_t>(word);
        return true;
    case 15:
        // Both numbers come from 16 bits, so their sum cannot wrap round and slip under the bound.
        if (first + word > unsigned(bits))
            return false;
        // Coils are packed eight to a byte, lowest bit first, after the byte count in pdu[5].
        // Counting from 0, coil 10 of the request is bit 2 of pdu[7].
        for (unsigned n = 0; n < word; n++)
            map->tab_bits[first + n] = (pdu[6 + n / 8] >> (n % 8)) & 1;
        return true;
    case 16:
        if (first + word > unsigned(map->nb_registers))
            return false;
        // Two bytes to a register, high byte first: counting from 0, value 1 is in pdu[8] and
        // pdu[9].
        for (unsigned n = 0; n < word; n++)
            map->tab_registers[first + n] = static_cast<uint16_t>((pdu[6 + 2 * n] << 8) | pdu[7 + 2 * n]);
        return true;
    case 22: {
        if (first >= unsigned(map->nb_registers))
            return false;
        const unsigned orMask = (pdu[5] << 8) | pdu[6];
        const unsigned held = map->tab_registers[first];
        // Bits set in the and-mask keep the held value and the others come from the or-mask:
        // 0x1234 with masks 0xFF00 and 0x0056 becomes 0x1256.
        map->tab_registers[first] = static_cast<uint16_t>((held & word) | (orMask & ~word));
        return true;
    }
    default:
        return false;
    }
}

// The caller holds the map's lock, which keeps the lines whole and in the order of the writes.
void ModbusSimServer::traceWrite(const uint8_t *pdu)
{
    unsigned function = pdu[0];
    if (!traceWrites_ || (function != 5 && function != 6 && function != 15 && function != 16 && function != 22))
        return;
    unsigned first = (pdu[1] << 8) | pdu[2];
    unsigned word = (pdu[3] << 8) | pdu[4];
    std::ostringstream line;
    // A write of 7 and 8 from register 100 shows as "write 16 100 7 8".
    line << "write " << function << ' ' << first;
    if (function == 5)
        line << ' ' << (word == 0xFF00 ? 1 : 0);
    else if (function == 6)
        line << ' ' << word;
    else if (function == 22)
        line << ' ' << word << ' ' << ((pdu[5] << 8) | pdu[6]);  // and-mask, or-mask
    // word is a count only for functions 15 and 16, hence the function test in both loop
    // conditions.
    for (unsigned n = 0; function == 15 && n < word; n++)
        line << ' ' << ((pdu[6 + n / 8] >> (n % 8)) & 1);
    for (unsigned n = 0; function == 16 && n < word; n++)
        line << ' ' << ((pdu[6 + 2 * n] << 8) | pdu[7 + 2 * n]);
    printf("%s\n", line.str().c_str());
    // Flushed each time so that a program reading the output through a pipe gets the line without
    // waiting for a full buffer.
    fflush(stdout);
}

// Sorts the line by its first word: unit commands go to unitCommand, the dropped frames are
// counted for the whole server, and the rest is tried on map_. On false, reply holds the reason.
bool ModbusSimServer::command(const std::string &line, std::string &reply)
{
    std::istringstream in(line);
    std::string verb, word;
    in >> verb >> word;
    if (verb == "unit")
        return unitCommand(line, reply);
    if (verb == "dropped" && word.empty()) {
        reply = "dropped " + std::to_string(droppedFrames());
        return true;
    }
    return mapCommand(line, map_, reply);
}

// "unit N COMMAND": the unit's own map, faults and count.
bool ModbusSimServer::unitCommand(const std::string &line, std::string &reply)
{
    std::istringstream in(line);
    std::string verb, number, sub, word, extra;
    in >> verb >> number >> sub >> word >> extra;
    long unit;
    if (!parseNumber(number, unit) || unit < 0 || unit > 255) {
        reply = "bad unit '" + number + "'";
        return false;
    }
    _modbus_mapping_t *map;
    {
        std::lock_guard<std::mutex> hold(mapLock_);
        // The pointer is used after the lock is released, which works because the list of maps is
        // left alone between constructor and destructor.
        map = mapOf(static_cast<int>(unit));
    }
    if (!map) {
        reply = "unit " + number + " is not served";
        return false;
    }
    if (sub == "set" || sub == "get") {
        // The line is read again so that the text after the number is passed on whole: "unit 3 get
        // hr:10,2" becomes "get hr:10,2".
        std::istringstream again(line);
        std::string rest;
        again >> verb >> number >> std::ws;
        std::getline(again, rest);
        return mapCommand(rest, map, reply);
    }
    reply = "ok";
    if (sub == "fail" && extra.empty()) {
        // Without a code the unit answers exception 4, device failure. "off" leaves the 0 that
        // clears the fault, and a code given must lie between 1 and 11.
        long exception = word.empty() ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE : 0;
        if (word != "off" && !word.empty() && (!parseNumber(word, exception) || exception < 1 || exception > 11)) {
            reply = "bad exception code '" + word + "'";
            return false;
        }
        failUnit(static_cast<int>(unit), static_cast<uint8_t>(exception));
        return true;
    }
    if (sub == "silent" && (word.empty() || word == "off") && extra.empty()) {
        silenceUnit(static_cast<int>(unit), word.empty());
        return true;
    }
    long ms;
    if (sub == "delay" && extra.empty()) {
        // A missing number is an error too, since parseNumber refuses empty text; 0 takes the
        // delay away.
        if (!parseNumber(word, ms) || ms < 0 || ms > 60000) {
            reply = "bad delay '" + word + "'";
            return false;
        }
        delayUnit(static_cast<int>(unit), static_cast<unsigned>(ms));
        return true;
    }
    if (sub == "count" && word.empty()) {
        reply = "unit " + std::to_string(unit) + " requests " + std::to_string(unitRequests(static_cast<int>(unit)));
        return true;
    }
    reply = "bad command '" + line + "'";
    return false;
}

// Only set and get use the map handed in; the other verbs act on the whole server. mapLock_ is
// taken in here and is not recursive, so the caller must not hold it.
bool ModbusSimServer::mapCommand(const std::string &line, _modbus_mapping_t *map, std::string &reply)
{
    std::istringstream in(line);
    std::string verb, word;
    in >> verb >> word;
    char table = 0;
    long address = 0;
    std::string rest;
    if (verb == "count" && word.empty()) {
        std::ostringstream out;
        out << "requests";
        // Requests with other function codes are counted as well but not listed.
        for (unsigned code : {1, 2, 3, 4, 5, 6, 15, 16, 22})
            out << ' ' << code << ':' << requests(static_cast<uint8_t>(code));
        reply = out.str();
        return true;
    }
    if (verb == "delay") {
        long ms;
        if (!parseNumber(word, ms) || ms < 0 || ms > 60000) {
            reply = "bad delay '" + word + "'";
            return false;
        }
        delayMs_ = static_cast<unsigned>(ms);
        reply = "ok";
        return true;
    }
    if (verb == "fail" && word == "off") {
        std::lock_guard<std::mutex> hold(mapLock_);
        failing_.clear();
        reply = "ok";
        return true;
    }
    if (verb == "lose" && word == "off") {
        std::lock_guard<std::mutex> hold(mapLock_);
        losing_ = Range();
        reply = "ok";
        return true;
    }
    if (verb == "limit") {
        std::string bits;
        in >> bits;
        long registerLimit = 0, bitLimit = 0;
        // 125 registers and 2000 bits are the most that the protocol lets one read ask for. "off"
        // leaves both at 0, no limit, and so does leaving out the second number for bits: "limit
        // 10" caps registers only.
        if (word != "off" && (!parseNumber(word, registerLimit) || registerLimit < 0 || registerLimit > 125 ||
                              (!bits.empty() && (!parseNumber(bits, bitLimit) || bitLimit < 0 || bitLimit > 2000)))) {
            reply = "bad limit '" + line.substr(line.find("limit") + 5) + "'";
            return false;
        }
        std::lock_guard<std::mutex> hold(mapLock_);
        maxRegisters_ = static_cast<unsigned>(registerLimit);
        maxBits_ = static_cast<unsigned>(bitLimit);
        reply = "ok";
        return true;
    }
    // set puts '=' before its values, as in "set hr:10=5,6"; the other verbs put ',' before a
    // count, as in "get hr:10,4".
    if ((verb != "set" && verb != "get" && verb != "fail" && verb != "lose") ||
        (verb == "set" && word.find('=') == std::string::npos) ||
        !parseTarget(word, verb == "set" ? '=' : ',', table, address, rest)) {
        reply = "bad command '" + line + "'";
        return false;
    }
    long size = table == 'c' || table == 'd' ? bits : map_->nb_registers;
    if (verb == "set") {
        // The whole list is parsed and its range checked before the first store, so a bad item
        // leaves the map unchanged.
        std::vector<long> values;
        std::istringstream list(rest);
        for (std::string item; std::getline(list, item, ',');) {
            long value;
            if (!parseNumber(item, value) || value < -32768 || value > 65535) {
                reply = "bad value '" + item + "'";
                return false;
            }
            values.push_back(value);
        }
        if (values.empty() || address + static_cast<long>(values.size()) > size) {
            reply = "bad range '" + word + "'";
            return false;
        }
        std::lock_guard<std::mutex> hold(mapLock_);
        for (size_t n = 0; n < values.size(); n++) {
            // Negative input is stored as two's complement: -1 becomes 65535.
            uint16_t value = static_cast<uint16_t>(values[n]);
            switch (table) {
            case 'c': map->tab_bits[address + n] = value != 0; break;
            case 'd': map->tab_input_bits[address + n] = value != 0; break;
            case 'h': map->tab_registers[address + n] = value; break;
            default: map->tab_input_registers[address + n] = value; break;
            }
        }
        mirrorWatchdog(map);
        reply = "ok";
        return true;
    }
    long count = 1;
    if (!rest.empty() && (!parseNumber(rest, count) || count < 1 || count > 65536)) {
        reply = "bad count '" + rest + "'";
        return false;
    }
    if (verb == "lose") {
        // There is one lost range, and a new one replaces it; failing ranges add up instead, to at
        // most 64.
        std::lock_guard<std::mutex> hold(mapLock_);
        losing_.table = table;
        losing_.first = static_cast<unsigned>(address);
        losing_.count = static_cast<unsigned>(count);
        reply = "ok";
        return true;
    }
    if (verb == "fail") {
        long exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        std::string code;
        // The stream stands just after the target, so the code is an optional further word: "fail
        // hr:10,4 2" answers exception 2 for registers 10 to 13.
        if (in >> code && (!parseNumber(code, exception) || exception < 1 || exception > 11)) {
            reply = "bad exception code '" + code + "'";
            return false;
        }
        std::lock_guard<std::mutex> hold(mapLock_);
        if (failing_.size() >= 64) {
            reply = "too many failing ranges (64)";
            return false;
        }
        Range range;
        range.table = table;
        range.first = static_cast<unsigned>(address);
        range.count = static_cast<unsigned>(count);
        range.exception = static_cast<uint8_t>(exception);
        failing_.push_back(range);
        reply = "ok";
        return true;
    }
    // Only get comes this far; ranges for fail and lose are accepted even where they run past the
    // end of the map.
    if (address + count > size) {
        reply = "bad range '" + word + "'";
        return false;
    }
    std::ostringstream out;
    // "get hr:10,2" is answered in the form "hr:10 = 7 8".
    out << word.substr(0, word.find(',')) << " =";
    std::lock_guard<std::mutex> hold(mapLock_);
    for (long n = 0; n < count; n++) {
        switch (table) {
        // Converted because the table's elements are bytes, which a stream would print as
        // characters.
        case 'c': out << ' ' << unsigned(map->tab_bits[address + n]); break;
        case 'd': out << ' ' << unsigned(map->tab_input_bits[address + n]); break;
        case 'h': out << ' ' << map->tab_registers[address + n]; break;
        default: out << ' ' << map->tab_input_registers[address + n]; break;
        }
    }
    reply = out.str();
    return true;
}
