#include "ModbusSimServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

ModbusSimServer::ModbusSimServer(const SimOptions &options)
{
    const int mappedRegisters = options.watchdogMapped ? registers : watchdogRegister;
    map_ = modbus_mapping_new_start_address(0, bits, 0, bits, 0, mappedRegisters, 0, mappedRegisters);
    if (!map_) {
        error_ = "cannot allocate the register map";
        return;
    }
    for (int i = 0; i < bits; i++)
        map_->tab_input_bits[i] = (i % 3) == 0;
    for (int i = 0; i < mappedRegisters; i++)
        map_->tab_input_registers[i] = static_cast<uint16_t>(i);
    if (mapped(watchdogRegister)) {
        map_->tab_registers[watchdogRegister] = options.watchdog;
        map_->tab_input_registers[watchdogRegister] = options.watchdog;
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
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
}

ModbusSimServer::~ModbusSimServer()
{
    stop();
    if (listenFd_ >= 0)
        close(listenFd_);
    modbus_mapping_free(map_);
}

void ModbusSimServer::start()
{
    if (listening() && !acceptThread_.joinable())
        acceptThread_ = std::thread(&ModbusSimServer::acceptLoop, this);
}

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
        if (poll(&pfd, 1, 50) != 1)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        accepted_++;
        reapClients(false);
        Client *client = new Client;
        client->fd = fd;
        std::lock_guard<std::mutex> hold(clientsLock_);
        clients_.push_back(client);
        client->thread = std::thread(&ModbusSimServer::serveClient, this, client);
    }
}

void ModbusSimServer::serveClient(Client *client)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    if (ctx) {
        modbus_set_socket(ctx, client->fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            int rc = modbus_receive(ctx, query);
            if (rc < 0)
                break;  // closed, or a frame libmodbus cannot parse
            if (rc == 0)
                continue;
            int header = modbus_get_header_length(ctx);
            if (rc > header)
                requests_[query[header] & 0x7f]++;
            std::lock_guard<std::mutex> hold(mapLock_);
            if (modbus_reply(ctx, query, rc, map_) < 0)
                break;
            mirrorWatchdog();
        }
        modbus_free(ctx);  // does not close a socket it did not open
    }
    client->done = true;
}

void ModbusSimServer::reapClients(bool all)
{
    std::lock_guard<std::mutex> hold(clientsLock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client *client = *it;
        if (!all && !client->done) {
            ++it;
            continue;
        }
        shutdown(client->fd, SHUT_RDWR);  // wakes a thread blocked in modbus_receive
        client->thread.join();
        close(client->fd);
        delete client;
        it = clients_.erase(it);
    }
}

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
    mirrorWatchdog();
}

// Input register 4384 shows the holding register; the caller holds the map's lock.
void ModbusSimServer::mirrorWatchdog()
{
    if (mapped(watchdogRegister))
        map_->tab_input_registers[watchdogRegister] = map_->tab_registers[watchdogRegister];
}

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
