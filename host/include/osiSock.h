/* Stand-in for EPICS osiSock.h: the socket headers and address-to-text conversion. */
#ifndef INC_osiSock_H
#define INC_osiSock_H

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "a.b.c.d:port"; returns the characters stored, without the terminator. */
epicsShareFunc unsigned ipAddrToA(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize);
epicsShareFunc unsigned ipAddrToDottedIP(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize);

#ifdef __cplusplus
}
#endif

#endif
