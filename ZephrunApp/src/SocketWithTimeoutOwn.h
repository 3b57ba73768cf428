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

/* The transfers of RTU and ASCII links, on a socket (send and recv) or on a terminal in
 * non-blocking mode (read and write). */

/* 0 when all size bytes were sent; -1 otherwise. */
ZPR_INTERNAL int sendOnLine(int fd, bool socket, const char *pbuf, size_t size,
                            struct timeval *ptimeout);

/* 0 when at least size bytes came (at most room, what had arrived); 1 when the budget ran out
 * first; -1 when the peer closed, the terminal hung up or the descriptor failed. *got tells how
 * many bytes came. */
ZPR_INTERNAL int receiveOnLine(int fd, bool socket, char *pbuf, size_t size, size_t room,
                               struct timeval *ptimeout, size_t *got);

/* Reads and drops what has arrived, without waiting: the count, or -1 as receiveOnLine. */
ZPR_INTERNAL long discardOnLine(int fd, bool socket);

/* Waits up to us microseconds for input: >0 when some is there, 0 when none came, <0 failed. */
ZPR_INTERNAL int waitInputUs(int fd, long long us);

/* The monotonic clock in microseconds. */
ZPR_INTERNAL long long monotonicUs();

#endif
