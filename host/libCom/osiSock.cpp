// Address text without the reverse host-name lookup that EPICS tries first.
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

unsigned ipAddrToA(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize)
{
    return ipAddrToDottedIP(pInetAddr, pBuf, bufSize);
}
