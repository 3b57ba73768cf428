/*
 * The timed transfers for the library's own sockets: internal, not exported.
 *
 * ZPR_Connect leaves a link's socket in blocking mode and nothing changes it afterwards, since
 * every transfer passes MSG_DONTWAIT. These calls keep the budget and results of
 * writeWithTimeout and readWithTimeout but do not switch the mode back after a success.
 */
#ifndef INC_SocketWithTimeoutOwn_H
#define INC_SocketWithTimeoutOwn_H

#include <stddef.h>
#include <sys/time.h>

#define ZPR_INTERNAL __attribute__((visibility("hidden")))

/* 0 when all exact_size bytes were sent; -1 otherwise. */
ZPR_INTERNAL int sendOnOwnSocket(int sFd, const char *pbuf, size_t exact_size,
                                 struct timeval *ptimeout);

/* 0 when exactly exact_size bytes were received; -1 otherwise. Never reads more.
 * awaitFirst is for data that cannot have arrived yet, such as an answer right after its
 * request: the call then sleeps in the receive itself, bounded by SO_RCVTIMEO within the
 * budget, rather than in a separate wait. The option stays set on the socket, which nothing
 * else reads in blocking mode. */
ZPR_INTERNAL int receiveOnOwnSocket(int sFd, char *pbuf, size_t exact_size,
                                    struct timeval *ptimeout, bool awaitFirst);

#endif
