// The TCP transport: a connection with TCP_NODELAY and SO_KEEPALIVE, made within the budget.
// Modbus/TCP and RTU over TCP both use it.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "osiSock.h"
#include "SocketWithTimeout.h"
#include "ZephrunLinkOwn.h"

namespace {

// Creates the socket, sets the options, then connects, leaving the open descriptor in sFd. Each
// failure after creation closes the socket before its code is returned, so the caller has nothing
// to release.
unsigned openTcp(ModBusTCP_Link zpr_link, struct timeval *budget)
{
    zpr_link->sFd = socket(AF_INET, SOCK_STREAM, 0);
    if (zpr_link->sFd == -1) {
        zprSayLine("Failed to create socket!");
        return ZPRC_SOCKET_ERR;
    }

    struct SocketOption {
        int level, option;
        unsigned errCode;
        const char *failure;
    };
    // Each entry pairs an option with its own error code. The options are set before the connect,
    // so they hold from the connection's first byte.
    static const SocketOption options[] = {
        {IPPROTO_TCP, TCP_NODELAY, ZPRC_TCP_NDLY_ERR, "Failed to set socket to TCP_NODELAY!"},
        {SOL_SOCKET, SO_KEEPALIVE, ZPRC_KEEP_ALIVE_ERR, "Failed to set socket to SO_KEEPALIVE!"},
    };
    for (size_t i = 0; i < sizeof options / sizeof options[0]; i++) {
        int on = 1;
        if (setsockopt(zpr_link->sFd, options[i].level, options[i].option, &on, sizeof on) != 0) {
            closeSocket(zpr_link);
            if (debugging())
                zprSayLine(options[i].failure);
            return options[i].errCode;
        }
    }

    if (connectWithTimeout(zpr_link->sFd, reinterpret_cast<const struct sockaddr *>(&zpr_link->addr),
                           sizeof zpr_link->addr, budget) != 0) {
        // Saved at once, since the calls below that format, print and close may overwrite errno.
        int savedErrno = errno;
        unsigned failure;
        if (savedErrno == ETIMEDOUT) {
            failure = ZPRC_CONNECT_TIMEOUT;
            reportConnectFailure(savedErrno, "ModBusTCP connection to device %s timed out!\n",
                                 zpr_link->name);
        } else {
            // Every errno but ETIMEDOUT ends here, an unreachable network as well as a real
            // refusal; savedErrno keeps the difference for the printed reason.
            failure = ZPRC_CONNECT_REFUSED;
            char where[80];
            ipAddrToA(&zpr_link->addr, where, sizeof where);
            reportConnectFailure(savedErrno, "ModBusTCP connection to device %s at %s was refused!\n",
                                 zpr_link->name, where);
        }
        closeSocket(zpr_link);
        return failure;
    }
    return 0;
}

}  // namespace

// The true marks the descriptor as a socket: for RTU over TCP the line code then records socket
// error codes instead of ZPRC_SERIAL_IO_ERR.
const ZPR_Transport zprPortTcp = {"TCP", true, openTcp};
