// The "posix" socket implementation: the layer's calls over kernel sockets.
// Registered beside "jxtcp" and not selected by the transport; it serves the
// layer's own tests and tools that want kernel TCP behind the same calls.
#define UTCP_LOG_UNIT "posix_impl.c"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/sock/sock.h"

// The epoll calls below cast sock_event arrays to the kernel's type, so both must agree. On x86-64
// the kernel's record is packed: 12 bytes, with data at offset 4.
static_assert(sizeof(epoll_event) == sizeof(sock_event) && offsetof(epoll_event, data) == offsetof(sock_event, data),
              "a group's events are the kernel's epoll records");

namespace {

constexpr int kBacklog = 512;
// Events taken from the kernel by one group poll.
constexpr int kGroupPollMax = 32;

// The context handle: any non-null value, never dereferenced.
char g_posix_ctx_placeholder;

// Returns -1 so that a failing step can close and return in one expression; where a pointer is
// due, the comma operator drops the -1 and null is returned.
int close_keep_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// ctx stays null, as the calls here work from fd alone. On a null result fd is still open and is
// the caller's to close.
sock* new_sock(int fd) {
    auto* s = static_cast<sock*>(calloc(1, sizeof(sock)));
    if (s != nullptr) s->fd = fd;
    return s;
}

// Logged as the function that opens the socket.
void log_addr_not_available(const char* addr) {
    if (!utcp_log_wanted(UTCP_LOG_ERROR)) return;
    utcp_log(UTCP_LOG_ERROR, UTCP_LOG_UNIT, __LINE__, "posix_sock_create",
                "IP address %s not available. Verify IP address in config file and make sure setup script "
                "is run before starting utcp app.\n",
                addr);
}

// An AF_INET stream socket with SO_REUSEADDR and TCP_NODELAY, non-blocking;
// -1 (closed) on failure.
int posix_stream_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return close_keep_errno(fd);
    // F_SETFL replaces the status flags as a set, so the present ones are read first and
    // O_NONBLOCK is added to them.
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return close_keep_errno(fd);
    return fd;
}

bool inet_addr_of(const char* text, uint16_t port, sockaddr_in* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    return text != nullptr && inet_pton(AF_INET, text, &sa->sin_addr) == 1;
}

// The one open behind connect and listen. The address is parsed before a descriptor exists, so
// those refusals have nothing to close; each failure after that closes fd. A passive open binds
// and listens, an active one binds laddr if given and connects.
sock* posix_sock_create(const char* addr, uint16_t port, const char* laddr, bool passive) {
    if (addr == nullptr) return nullptr;
    sockaddr_in sa;
    if (!inet_addr_of(addr, port, &sa)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = posix_stream_socket();
    if (fd < 0) return nullptr;
    if (passive) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            // Other bind errors, such as a port already in use, return null without a log line.
            if (errno == EADDRNOTAVAIL) log_addr_not_available(addr);
            return close_keep_errno(fd), nullptr;
        }
        if (::listen(fd, kBacklog) != 0) return close_keep_errno(fd), nullptr;
    } else {
        if (laddr != nullptr) {
            sockaddr_in la;
            // Stays -1 when laddr does not parse, so that case and a refused bind share the
            // failure branch. Here a bad local address ends the open, while "jxtcp" carries on
            // without it.
            int rc = -1;
            if (inet_addr_of(laddr, 0, &la))
                rc = ::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la);
            else
                errno = EINVAL;
            if (rc != 0) {
                if (errno == EADDRNOTAVAIL) log_addr_not_available(laddr);
                UTCP_ERRLOG("client failed to bond ip %s, errno=%d.<rc:%d>\n", laddr, errno, rc);
                return close_keep_errno(fd), nullptr;
            }
        }
        // On a non-blocking socket connect normally stops at EINPROGRESS with the handshake still
        // running, so the returned sock may not be connected yet.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
            errno != EAGAIN)
            return close_keep_errno(fd), nullptr;
    }
    sock* s = new_sock(fd);
    if (s == nullptr) {
        close_keep_errno(fd);
        errno = ENOMEM;
    }
    return s;
}

sock* posix_connect(const char* raddr, uint16_t port, const char* laddr, mctx*) {
    return posix_sock_create(raddr, port, laddr, false);
}

sock* posix_listen(const char* addr, uint16_t port, mctx*) { return posix_sock_create(addr, port, nullptr, true); }

sock* posix_accept(sock* ls) {
    alignas(sockaddr_storage) char addr[128];
    socklen_t len = sizeof addr;
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the flag is
    // asked for here. With nothing pending the non-blocking listener gives EAGAIN and the result
    // is null.
    int fd = ::accept4(ls->fd, reinterpret_cast<sockaddr*>(addr), &len, SOCK_NONBLOCK);
    if (fd < 0) return nullptr;
    sock* s = new_sock(fd);
    if (s == nullptr) {
        UTCP_LIMITED_ERRLOG("sock allocation failed\n");
        close_keep_errno(fd);
        errno = ENOMEM;
    }
    return s;
}

// The record is freed even when close reports an error, so s must not be used afterwards.
int posix_close(sock* s) {
    int rc = ::close(s->fd);
    free(s);
    return rc;
}

// An address as numeric text and its port in host order.
int addr_text(const sockaddr_storage& sa, socklen_t len, char* buf, size_t size, uint16_t* port) {
    // A null buffer becomes a failure without calling getnameinfo. NI_NUMERICHOST keeps the call
    // from doing a name lookup, which could block.
    int rc = buf == nullptr ? EAI_FAIL
                            : getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, buf,
                                          static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        UTCP_LIMITED_ERRLOG("getnameinfo() failed (errno=%d)\n", errno);
        return -1;
    }
    if (port != nullptr) {
        uint16_t p = sa.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port
                                              : reinterpret_cast<const sockaddr_in*>(&sa)->sin_port;
        *port = ntohs(p);
    }
    return 0;
}

int posix_getaddr(sock* s, char* laddr, size_t lsize, uint16_t* lport, char* paddr, size_t psize,
                  uint16_t* pport) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return -1;
    if (addr_text(sa, len, laddr, lsize, lport) != 0) return -1;
    // getsockname replaced len with the size of the address it wrote, 16 for IPv4, so the full
    // room is stated again for the peer.
    len = sizeof sa;
    // Fails for a socket without a peer, such as a listener; laddr and lport have been written by
    // then.
    if (::getpeername(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("getpeername() failed (errno=%d)\n", errno);
        return -1;
    }
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return -1;
    return addr_text(sa, len, paddr, psize, pport);
}

int posix_get_fd(sock* s) { return s->fd; }

// Each core gets the same handle. It has to be non-null because null is the answer for a failed
// create, and it owns nothing, so the table has no destroy_ctx.
mctx* posix_create_ctx(uint32_t) { return reinterpret_cast<mctx*>(&g_posix_ctx_placeholder); }

int posix_run_stack(mctx*) { return 0; }

// MSG_DONTWAIT makes an empty socket answer -1 with EAGAIN whatever its own flags say.
ssize_t posix_recv(sock* s, void* buf, size_t len, int flags) { return ::recv(s->fd, buf, len, flags | MSG_DONTWAIT); }

ssize_t posix_writev(sock* s, const struct iovec* iov, int iovcnt) { return ::writev(s->fd, iov, iovcnt); }

int posix_getsockopt(sock* s, int level, int name, void* val, socklen_t* len) {
    return ::getsockopt(s->fd, level, name, val, len);
}

int posix_setsockopt(sock* s, int level, int name, const void* val, socklen_t len) {
    return ::setsockopt(s->fd, level, name, val, len);
}

int set_int_option(sock* s, int name, int value) {
    return ::setsockopt(s->fd, SOL_SOCKET, name, &value, sizeof value) == 0 ? 0 : -1;
}
int posix_set_recvlowat(sock* s, int value) { return set_int_option(s, SO_RCVLOWAT, value); }
// Linux doubles the size it is given, within the system limit, so 65536 can read back as 131072.
int posix_set_recvbuf(sock* s, int value) { return set_int_option(s, SO_RCVBUF, value); }
int posix_set_sendbuf(sock* s, int value) { return set_int_option(s, SO_SNDBUF, value); }

// The code is the return value itself; errno is not set.
int posix_set_zerocopy(sock*) { return -EOPNOTSUPP; }

// The -1 of a failed query matches neither family, so both questions below answer 0.
int local_family(sock* s) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    return sa.ss_family;
}
int posix_is_ipv6(sock* s) { return local_family(s) == AF_INET6; }
int posix_is_ipv4(sock* s) { return local_family(s) == AF_INET; }

int posix_epoll_create(mctx*, int size) { return ::epoll_create(size); }
int posix_epoll_create1(mctx*, int flags) { return ::epoll_create1(flags); }

int posix_epoll_ctl(mctx*, int epid, int op, int fd, sock_event* event) {
    // Copies the two fields over instead of casting. A null event, as used for a removal, is
    // passed to the kernel as null.
    epoll_event ev{};
    if (event != nullptr) {
        ev.events = event->events;
        ev.data.u64 = event->data;
    }
    return ::epoll_ctl(epid, op, fd, event != nullptr ? &ev : nullptr);
}

int posix_epoll_wait(mctx*, int epid, sock_event* events, int maxevents, int timeout) {
    return ::epoll_wait(epid, reinterpret_cast<epoll_event*>(events), maxevents, timeout);
}

sock_group* posix_group_create(mctx*) {
    int epfd = ::epoll_create1(0);
    if (epfd < 0) return nullptr;
    auto* g = static_cast<sock_group*>(calloc(1, sizeof(sock_group)));
    if (g == nullptr) {
        UTCP_ERRLOG("group_impl allocation failed\n");
        close_keep_errno(epfd);
        errno = ENOMEM;
        return nullptr;
    }
    g->epfd = epfd;
    return g;
}

int posix_group_add_sock(sock_group* g, sock* s) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The kernel hands this pointer back with the event, so the record has to stay allocated while
    // it is in the group.
    ev.data.ptr = s;
    return ::epoll_ctl(g->epfd, EPOLL_CTL_ADD, s->fd, &ev);
}

int posix_group_remove_sock(sock_group* g, sock* s) { return ::epoll_ctl(g->epfd, EPOLL_CTL_DEL, s->fd, nullptr); }

// The caller reads each event's sock back from its data, as with "jxtcp".
int posix_group_poll(sock_group* g, int maxevents, sock_event* events) {
    // Timeout 0 returns at once. A request for 100 events is cut to 32; as sockets are added
    // without EPOLLET, those left over are reported again by a later poll.
    return ::epoll_wait(g->epfd, reinterpret_cast<epoll_event*>(events), std::min(maxevents, kGroupPollMax), 0);
}

// Closes the epoll descriptor and leaves the record allocated.
int posix_group_close(sock_group* g) { return ::close(g->epfd); }

}  // namespace

// A null entry is an operation this implementation lacks. The layer answers for it: sock_send on a
// "posix" socket gives -1 with EOPNOTSUPP, so data goes out through writev.
net_impl g_posix_net_impl = {
    .name = "posix",
    .getaddr = posix_getaddr,
    .get_fd = posix_get_fd,
    .init = nullptr,
    .fini = nullptr,
    .create_ctx = posix_create_ctx,
    .destroy_ctx = nullptr,
    .run_stack = posix_run_stack,
    .connect = posix_connect,
    .listen = posix_listen,
    .accept = posix_accept,
    .is_connected = nullptr,
    .close = posix_close,
    .recv = posix_recv,
    .send = nullptr,
    .readv = nullptr,
    .writev = posix_writev,
    .getsockopt = posix_getsockopt,
    .setsockopt = posix_setsockopt,
    .set_recvlowat = posix_set_recvlowat,
    .set_recvbuf = posix_set_recvbuf,
    .set_sendbuf = posix_set_sendbuf,
    .set_zerocopy = posix_set_zerocopy,
    .set_cb = nullptr,
    .is_ipv6 = posix_is_ipv6,
    .is_ipv4 = posix_is_ipv4,
    .epoll_create = posix_epoll_create,
    .epoll_create1 = posix_epoll_create1,
    .epoll_ctl = posix_epoll_ctl,
    .epoll_wait = posix_epoll_wait,
    .group_impl_create = posix_group_create,
    .group_impl_add_sock = posix_group_add_sock,
    .group_impl_remove_sock = posix_group_remove_sock,
    .group_impl_poll = posix_group_poll,
    .group_impl_close = posix_group_close,
    .check_and_get_tport = nullptr,
    .release_tcp_port = nullptr,
    .get_tport_range = nullptr,
    .check_res_leak = nullptr,
    .check_port_link_status = nullptr,
    .get_route_outif = nullptr,
    .next = nullptr,
};

void posix_stub() {}
