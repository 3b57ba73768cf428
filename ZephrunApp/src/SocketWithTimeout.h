/*
 * Socket steps bounded by a time budget.
 *
 * The budget is the caller's timeval: on entry the time still allowed, on return the time
 * still left (zero after a wait that ran out), so successive calls with one record draw on
 * one budget. A null budget means no limit. After every success the descriptor is in
 * blocking mode.
 */
#ifndef INC_SocketWithTimeout_H
#define INC_SocketWithTimeout_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when connected; -1 with errno set, ETIMEDOUT when the budget ran out. */
epicsShareFunc int connectWithTimeout(int sFd, const struct sockaddr *addr, int addr_size,
                                      struct timeval *ptimeout);

/* 0 when all exact_size bytes were sent; -1 otherwise. */
epicsShareFunc int writeWithTimeout(int sFd, const char *pbuf, size_t exact_size,
                                    struct timeval *ptimeout);

/* 0 when exactly exact_size bytes were received; -1 otherwise. Never reads more. */
epicsShareFunc int readWithTimeout(int sFd, char *pbuf, size_t exact_size,
                                   struct timeval *ptimeout);

#ifdef __cplusplus
}
#endif

#endif
