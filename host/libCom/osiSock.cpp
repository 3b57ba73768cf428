// Address text: the host name where a reverse lookup finds one, else the dotted form.
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "osiSock.h"

unsigned ipAddrToDottedIP(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize)
{
    if (bufSize == 0)
        return 0;
    unsigned long addr = ntohl(pInetAddr->sin_addr.s_addr);
    char text[32];
    int n = snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%u", (addr >> 24) & 0xff,
                     (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff,
                     static_cast<unsigned>(ntohs(pInetAddr->sin_port)));
    const char *out = static_cast<unsigned>(n) + 1 <= bufSize ? text : "<IPA>";
    size_t len = strlen(out);
    if (len > bufSize - 1)
        len = bufSize - 1;
    memcpy(pBuf, out, len);
    pBuf[len] = '\0';
    return static_cast<unsigned>(len);
}

// The name is cut to the buffer and the port left off where it does not fit, as in EPICS.
unsigned ipAddrToA(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize)
{
    if (bufSize == 0)
        return 0;
    char host[NI_MAXHOST];
    struct sockaddr_in addr = *pInetAddr;
    addr.sin_port = 0;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host, 0,
                    0, NI_NAMEREQD) != 0)
        return ipAddrToDottedIP(pInetAddr, pBuf, bufSize);
    snprintf(pBuf, bufSize, "%s", host);
    size_t len = strlen(pBuf);
    char port[8];
    int n = snprintf(port, sizeof port, ":%u", static_cast<unsigned>(ntohs(pInetAddr->sin_port)));
    if (static_cast<size_t>(n) < bufSize - len) {
        memcpy(pBuf + len, port, static_cast<size_t>(n) + 1);
        len += static_cast<size_t>(n);
    }
    return static_cast<unsigned>(len);
}
