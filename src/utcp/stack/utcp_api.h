// The stack's own socket calls. Each takes the context handle of one core and
// runs on that core's thread, between turns of its run loop: a call edits the
// socket table, the stream and its queues directly, and anything that must
// send packets goes on one of the core's request queues with the wake-up flag
// raised, for the next turn to handle.
//
// Every call answers 0 (or its non-negative value) or -1 with errno set.
// Unless a call says otherwise it first checks, in this order: the handle
// (EINVAL), the core's stop bits (EPERM), the socket id's range (EBADF) and a
// free slot (EBADF). Addresses are IPv4 only (AF_INET, 16 bytes).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "utcp/port/context.h"

// The zero-copy callback option of utcp_setsockopt (level SOL_SOCKET, a
// 32-byte value: two words kept for the caller, the release callback and its
// argument).
constexpr int UTCP_SO_ZC_CALLBACK = 0x4000;
// utcp_socket's type for a socket that starts in zero-copy mode.
constexpr int UTCP_SOCK_STREAM_ZC = 5;

int utcp_socket(mctx* handle, int domain, int type, int protocol);
int utcp_bind(mctx* handle, int sockid, const sockaddr* addr, socklen_t addrlen);
int utcp_listen(mctx* handle, int sockid, int backlog);
// The new socket id. A blocking listener waits on its accept condition; the
// address out-arguments get at most *addrlen bytes, and *addrlen becomes 16.
int utcp_accept(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen);
// 0 once established (blocking), -1 with EINPROGRESS once the SYN is queued
// (non-blocking). A blocking connect whose stream falls back to CLOSED ends
// with ECONNREFUSED after a reset, else ETIMEDOUT.
int utcp_connect(mctx* handle, int sockid, const sockaddr* addr, socklen_t addrlen);
int utcp_sock_is_connected(mctx* handle, int sockid);
int utcp_close(mctx* handle, int sockid);
// A listening socket of a core whose context is being destroyed (also
// while it is exiting, when utcp_close refuses): its blocked acceptors wake
// and fail (EINVAL), its record goes and the slot is freed. Anything else
// is left alone.
void utcp_close_listener_at_destroy(mctx* handle, int sockid);
ssize_t utcp_recv(mctx* handle, int sockid, char* buf, size_t len, int flags);
// Copy mode: bytes; zero-copy mode: the iovec entries filled (each entry's
// packet buffer is the caller's from then on).
int utcp_readv(mctx* handle, int sockid, const iovec* iov, int numiov);
ssize_t utcp_write(mctx* handle, int sockid, const char* buf, size_t len);
// Copy mode: bytes; zero-copy mode: the iovec entries taken.
int utcp_writev(mctx* handle, int sockid, const iovec* iov, int numiov);
int utcp_getsockname(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen);
int utcp_getpeername(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen);
int utcp_getsockopt(mctx* handle, int sockid, int level, int optname, void* optval,
                    socklen_t* optlen);
int utcp_setsockopt(mctx* handle, int sockid, int level, int optname, const void* optval,
                    socklen_t optlen);
int utcp_setsock_nonblock(mctx* handle, int sockid);
int utcp_setsock_zerocopy(mctx* handle, int sockid);
int utcp_socket_ioctl(mctx* handle, int sockid, int request, void* argp);

// No common checks: the link state of the interface that owns the IPv4
// address (network order), and the route lookup's output port.
int utcp_check_port_link_status(uint32_t ip);
int utcp_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway);

// What a blocking connect does between two looks at its stream (1000 us):
// replaceable by tests, which play the stack's part there; null restores the
// default sleep.
void utcp_set_connect_sleep(void (*sleep_us)(unsigned us));
