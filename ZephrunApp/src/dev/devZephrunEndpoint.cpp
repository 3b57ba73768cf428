/*
 * Builds endpoints of the four kinds and turns each into a library handle or a line of report
 * text. The three factories fix the kind, and text() and open() both branch on it, so a new kind
 * needs a branch in each.
 */
#include "devZephrunEndpoint.h"

namespace zephrunDev {

Endpoint Endpoint::tcp(const std::string &address, unsigned port)
{
    // The default is filled in here, so that text() and open() see the same real port.
    return Endpoint{ZPR_KIND_TCP, address, port ? port : ZPR_DEFAULT_PORT, std::string()};
}

Endpoint Endpoint::rtuOverTcp(const std::string &address, unsigned port)
{
    return Endpoint{ZPR_KIND_RTU_TCP, address, port, std::string()};
}

Endpoint Endpoint::serial(const std::string &device, const std::string &settings)
{
    ZPR_SerialSettings parsed = ZPR_SerialSettings();
    ZPR_ParseSerialSettings(settings.c_str(), &parsed, nullptr, 0);
    // The port is 0 because neither text() nor open() uses it for a serial kind.
    return Endpoint{parsed.ascii ? ZPR_KIND_ASCII : ZPR_KIND_RTU, device, 0, settings};
}

std::string Endpoint::text() const
{
    switch (kind) {
    case ZPR_KIND_RTU_TCP:
        return address + ":" + std::to_string(port) + " RTU over TCP";
    case ZPR_KIND_RTU:
        return address + " " + settings + " RTU";
    case ZPR_KIND_ASCII:
        return address + " " + settings;  // the settings end in ":ascii"
    default:
        return address + ":" + std::to_string(port);
    }
}

// Every step of the handle, its connect or open included, takes the connection's limit in ms
// instead of the whole seconds of the library's calls.
ModBusTCP_Link Endpoint::open(const std::string &name, unsigned unit, unsigned limitMs) const
{
    ModBusTCP_Link zpr = nullptr;
    unsigned char id = static_cast<unsigned char>(unit);
    if (kind == ZPR_KIND_TCP)
        zpr = ZPR_Init(name.c_str(), address.c_str(), static_cast<unsigned short>(port), id);
    else if (kind == ZPR_KIND_RTU_TCP)
        zpr = ZPR_InitRtuTcp(name.c_str(), address.c_str(), static_cast<unsigned short>(port), id);
    else
        zpr = ZPR_InitSerial(name.c_str(), address.c_str(), settings.c_str(), id);
    // The limit is set on the handle itself, so a refused one skips this and the null goes back to
    // the caller.
    if (zpr)
        ZPR_SetTimeLimitMs(zpr, limitMs);
    return zpr;
}

}  // namespace zephrunDev
