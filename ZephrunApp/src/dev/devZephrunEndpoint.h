// What a connection reaches and how: a Modbus/TCP server, a terminal server passing RTU frames
// through a TCP port, or a serial device carrying RTU or ASCII. It makes the library's handle
// of its kind, and names itself in the report.
#ifndef INC_devZephrunEndpoint_H
#define INC_devZephrunEndpoint_H

#include <string>

#include "Zephrun.h"

namespace zephrunDev {

struct Endpoint {
    int kind;              // ZPR_KIND_TCP, ZPR_KIND_RTU_TCP, ZPR_KIND_RTU or ZPR_KIND_ASCII
    std::string address;   // the server's dotted address, or the serial device
    unsigned port;         // on TCP: 0 stands for 502
    std::string settings;  // on a serial device: "BAUD:FORMAT[:ascii]"

    static Endpoint tcp(const std::string &address, unsigned port);
    static Endpoint rtuOverTcp(const std::string &address, unsigned port);
    // The kind follows from the settings, which are good already.
    static Endpoint serial(const std::string &device, const std::string &settings);

    // RTU or ASCII: one frame at a time on a line that carries no transaction identifier.
    bool line() const { return kind != ZPR_KIND_TCP; }
    bool onSerialDevice() const { return kind == ZPR_KIND_RTU || kind == ZPR_KIND_ASCII; }
    // "127.0.0.1:502", "10.0.0.9:4001 RTU over TCP", "/dev/ttyUSB0 19200:8E1 RTU"
    std::string text() const;
    // The library's handle of this kind with this unit and time limit; null when the library
    // refuses it (it has said why).
    ModBusTCP_Link open(const std::string &name, unsigned unit, unsigned limitMs) const;
};

}  // namespace zephrunDev

#endif
