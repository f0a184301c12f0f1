// The "jxtcp" socket implementation: the layer's calls over the stack's own
// socket calls (utcp_api.h) and event polling (epoll.h), one stack context
// per core. Registered first by the layer's registry when this unit is in
// the program (the library adds it to every program that links it).
#define UTCP_LOG_UNIT "net_impl.c"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "utcp/stack/epoll.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/sock/sock.h"
#include "utcp/stack/stack.h"
#include "utcp/stack/utcp_api.h"

// jx_set_cb stores the caller's function pointer in the stack's record without a cast, so the two
// types have to stay identical.
static_assert(std::is_same_v<sock_cb_fn, utcp_buf_free_cb>, "the layer's callback is the stack's");
// The epoll and group calls below cast whole arrays of sock_event to the stack's type. Equal size
// keeps the second and later elements in place, and an equal offset keeps the caller's data word
// readable.
static_assert(sizeof(sock_event) == sizeof(utcp_epoll_event) &&
                  offsetof(sock_event, data) == offsetof(utcp_epoll_event, data),
              "a group's events are the stack's event records");

// A line logged under the name of the function the opens belong to; each
// site rate-limited, as a caller may retry a failing open once per poll.
#define JX_LOG_AS(func, ...)                                                             \
    do {                                                                                 \
        static utcp_log_limit jx_limit_;                                                 \
        if (utcp_log_wanted(UTCP_LOG_ERROR) && utcp_log_limit_pass(&jx_limit_, UTCP_LOG_ERROR)) \
            utcp_log(UTCP_LOG_ERROR, UTCP_LOG_UNIT, __LINE__, func, __VA_ARGS__);        \
    } while (0)
#define JX_OPEN_LOG(...) JX_LOG_AS("utcp_sock_create", __VA_ARGS__)

namespace {

constexpr int kBacklog = 512;
constexpr socklen_t kAddrBuf = 128;

// Closes the stack socket and keeps the errno of the failure.
void close_keep_errno(mctx* ctx, int id) {
    // Read before the close, since utcp_close may set errno itself and hide the reason for the
    // failure.
    int saved = errno;
    utcp_close(ctx, id);
    errno = saved;
}

// calloc leaves the remaining fields zero, among them impl and the group links, so a new record is
// in no group. On null the stack socket is still open and is the caller's to close.
sock* new_sock(int id, mctx* ctx) {
    auto* s = static_cast<sock*>(calloc(1, sizeof(sock)));
    if (s == nullptr) return nullptr;
    s->sockid = id;
    s->ctx = ctx;
    return s;
}

// Accepts dotted-quad text; a host name such as "localhost" or a null text gives false. The family
// and port are filled in either way, the port in network order: 80 becomes the bytes 0 and 80.
bool ipv4_of(const char* text, uint16_t port, sockaddr_in* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    return text != nullptr && inet_pton(AF_INET, text, &sa->sin_addr) == 1;
}

// Steps shared by both opens: the address and port into sa, then an AF_INET
// stream socket with SO_REUSEADDR and TCP_NODELAY, non-blocking; -1 (closed)
// on failure.
int open_socket(const char* addr, uint16_t port, mctx* ctx, sockaddr_in* sa) {
    // A null address leaves errno as it was, whereas text that does not parse sets EINVAL. No
    // stack socket exists yet in either case.
    if (addr == nullptr) return -1;
    if (!ipv4_of(addr, port, sa)) {
        errno = EINVAL;
        return -1;
    }
    int id = utcp_socket(ctx, AF_INET, SOCK_STREAM, 0);
    if (id < 0) {
        JX_OPEN_LOG("can't create socket\n");
        return -1;
    }
    int one = 1;
    if (utcp_setsockopt(ctx, id, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        JX_OPEN_LOG("can't set so reuse addr\n");
        close_keep_errno(ctx, id);
        return -1;
    }
    if (utcp_setsockopt(ctx, id, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        JX_OPEN_LOG("can't set tcp no delay\n");
        close_keep_errno(ctx, id);
        return -1;
    }
    if (utcp_setsock_nonblock(ctx, id) != 0) {
        JX_OPEN_LOG("fcntl can't set nonblocking mode for socket, fd: %d (%d)\n", id, errno);
        close_keep_errno(ctx, id);
        return -1;
    }
    return id;
}

// Takes over id: the caller gets a record that owns it, or null with the socket closed and errno
// set to ENOMEM after the close, which could otherwise replace it.
sock* wrap_or_close(int id, mctx* ctx, const char* func) {
    sock* s = new_sock(id, ctx);
    if (s == nullptr) {
        JX_LOG_AS(func, "sock allocation failed\n");
        utcp_close(ctx, id);
        errno = ENOMEM;
    }
    return s;
}

// Opens the socket, binds the local address if one is given, then starts the connect. EINPROGRESS
// counts as success, so the returned sock may still be in its handshake; jx_is_connected reports
// the later state.
sock* jx_connect(const char* raddr, uint16_t port, const char* laddr, mctx* ctx) {
    sockaddr_in sa;
    int id = open_socket(raddr, port, ctx, &sa);
    if (id < 0) return nullptr;
    if (laddr != nullptr) {
        sockaddr_in la;
        // Stays -1 when laddr does not parse, so bad text and a refused bind reach the same log
        // line and differ there by errno.
        int rc = -1;
        if (ipv4_of(laddr, 0, &la))
            rc = utcp_bind(ctx, id, reinterpret_cast<sockaddr*>(&la), sizeof la);
        else
            errno = EINVAL;
        // The open goes on from the route's own source address.
        if (rc != 0) JX_OPEN_LOG("client failed to bond ip %s, errno=%d.<rc:%d>\n", laddr, errno, rc);
    }
    if (utcp_connect(ctx, id, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        JX_OPEN_LOG("connect() failed, errno = %d\n", errno);
        close_keep_errno(ctx, id);
        return nullptr;
    }
    return wrap_or_close(id, ctx, "utcp_sock_create");
}

// Opens, checks the port, binds, then listens. ctx is read directly, so it must not be null. The
// range includes both ends: with 1000-1999, port 1999 passes and 2000 is refused.
sock* jx_listen(const char* addr, uint16_t port, mctx* ctx) {
    sockaddr_in sa;
    int id = open_socket(addr, port, ctx, &sa);
    if (id < 0) return nullptr;
    // A listener outside the core's range would take packets the port's
    // queue split sends to another core.
    if (port < ctx->port_min || port > ctx->port_max) {
        JX_OPEN_LOG("tcp port %d is not in the range %u-%u of cpu%d\n", port, ctx->port_min, ctx->port_max,
                    ctx->cpu);
        // The socket is already open here and has to be closed; EINVAL is set last so that the
        // close cannot replace it.
        utcp_close(ctx, id);
        errno = EINVAL;
        return nullptr;
    }
    if (utcp_bind(ctx, id, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        JX_OPEN_LOG("bind() failed, errno = %d\n", errno);
        if (errno == EADDRNOTAVAIL)
            JX_OPEN_LOG("IP address %s not available. Verify IP address in config file and make sure setup "
                        "script is run before starting utcp app.\n",
                        addr);
        close_keep_errno(ctx, id);
        return nullptr;
    }
    if (utcp_listen(ctx, id, kBacklog) != 0) {
        JX_OPEN_LOG("listen() failed, errno = %d\n", errno);
        close_keep_errno(ctx, id);
        return nullptr;
    }
    return wrap_or_close(id, ctx, "utcp_sock_create");
}

// Takes one pending connection, or returns null with errno as utcp_accept left it. The new sock
// keeps the listener's context. The peer's address is dropped; jx_getaddr asks the stack for it
// again.
sock* jx_accept(sock* ls) {
    alignas(sockaddr_storage) char addr[kAddrBuf];
    socklen_t len = kAddrBuf;
    int id = utcp_accept(ls->ctx, ls->sockid, reinterpret_cast<sockaddr*>(addr), &len);
    if (id < 0) return nullptr;
    return wrap_or_close(id, ls->ctx, "utcp_sock_accept");
}

// The record is freed whatever utcp_close answers, so s is dead after this call even when the
// result is an error.
int jx_close(sock* s) {
    int rc = utcp_close(s->ctx, s->sockid);
    free(s);
    return rc;
}

int jx_get_fd(sock* s) { return s->sockid; }

// Exactly 1 from the stack means connected; an error such as -1 reads as 0, not connected.
int jx_is_connected(sock* s) { return utcp_sock_is_connected(s->ctx, s->sockid) == 1 ? 1 : 0; }

ssize_t jx_recv(sock* s, void* buf, size_t len, int flags) {
    return utcp_recv(s->ctx, s->sockid, static_cast<char*>(buf), len, flags);
}

ssize_t jx_send(sock* s, const void* buf, size_t len) {
    return utcp_write(s->ctx, s->sockid, static_cast<const char*>(buf), len);
}

ssize_t jx_readv(sock* s, const struct iovec* iov, int iovcnt) { return utcp_readv(s->ctx, s->sockid, iov, iovcnt); }

ssize_t jx_writev(sock* s, const struct iovec* iov, int iovcnt) {
    return utcp_writev(s->ctx, s->sockid, iov, iovcnt);
}

int jx_getsockopt(sock* s, int level, int name, void* val, socklen_t* len) {
    return utcp_getsockopt(s->ctx, s->sockid, level, name, val, len);
}

int jx_setsockopt(sock* s, int level, int name, const void* val, socklen_t len) {
    return utcp_setsockopt(s->ctx, s->sockid, level, name, val, len);
}

// Turns a non-zero answer into -1, so the three setters below share one failure value.
int set_int_option(sock* s, int name, int value) {
    return utcp_setsockopt(s->ctx, s->sockid, SOL_SOCKET, name, &value, sizeof value) == 0 ? 0 : -1;
}
int jx_set_recvlowat(sock* s, int value) { return set_int_option(s, SO_RCVLOWAT, value); }
int jx_set_recvbuf(sock* s, int value) { return set_int_option(s, SO_RCVBUF, value); }
int jx_set_sendbuf(sock* s, int value) { return set_int_option(s, SO_SNDBUF, value); }

int jx_set_zerocopy(sock* s) { return utcp_setsock_zerocopy(s->ctx, s->sockid); }

// The stack keeps the words in the opposite order of the call's.
int jx_set_cb(sock* s, uint64_t word1, uint64_t word2, sock_cb_fn cb, void* cb_arg) {
    // The initialiser follows the record's member order, so word1 = 1 and word2 = 2 are stored as
    // 2, 1, then the callback and its argument.
    tcp_stream_cb v{word2, word1, cb, cb_arg};
    // Four eight-byte members without padding. The size travels as the option length, so a changed
    // record stops the build here instead of reaching the stack.
    static_assert(sizeof v == 32);
    return utcp_setsockopt(s->ctx, s->sockid, SOL_SOCKET, UTCP_SO_ZC_CALLBACK, &v, sizeof v);
}

// Writes the text first, then the port in host order. A nine-character address needs ten bytes
// with its terminator, so a size of 8 gives -1 and leaves port unwritten. port may be null, buf
// may not.
int addr_text(const sockaddr_in& sa, char* buf, size_t size, uint16_t* port) {
    if (buf == nullptr || inet_ntop(AF_INET, &sa.sin_addr, buf, static_cast<socklen_t>(size)) == nullptr) {
        UTCP_LIMITED_ERRLOG("getnameinfo() failed (errno=%d)\n", errno);
        return -1;
    }
    if (port != nullptr) *port = ntohs(sa.sin_port);
    return 0;
}

// Fills the local half, then the peer half. If the peer step fails, laddr and lport have already
// been written, so the outputs count only when the answer is 0.
int jx_getaddr(sock* s, char* laddr, size_t lsize, uint16_t* lport, char* paddr, size_t psize, uint16_t* pport) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (utcp_getsockname(s->ctx, s->sockid, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("utcp_getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    if (sa.sin_family != AF_INET) return -1;
    if (addr_text(sa, laddr, lsize, lport) != 0) return -1;
    sa = sockaddr_in{};
    len = sizeof sa;
    if (utcp_getpeername(s->ctx, s->sockid, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("utcp_getpeername() failed (errno=%d)\n", errno);
        return -1;
    }
    // The stack's addresses are IPv4 only.
    if (sa.sin_family != AF_INET) return -1;
    return addr_text(sa, paddr, psize, pport);
}

// The -1 of a failed query matches neither family, so both questions below then answer 0.
int local_family(sock* s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (utcp_getsockname(s->ctx, s->sockid, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        UTCP_LIMITED_ERRLOG("utcp_getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    return sa.sin_family;
}
int jx_is_ipv6(sock* s) { return local_family(s) == AF_INET6; }
int jx_is_ipv4(sock* s) { return local_family(s) == AF_INET; }

int jx_init(void* arg) { return utcp_init(static_cast<const utcp_init_arg*>(arg)); }
void jx_fini() { utcp_destroy(); }
mctx* jx_create_ctx(uint32_t core) { return utcp_create_context(static_cast<int>(core)); }
void jx_destroy_ctx(mctx* ctx) { utcp_destroy_context(ctx); }
int jx_run_stack(mctx* ctx) { return jxtcp_run_stack(ctx); }

int jx_epoll_create(mctx* ctx, int size) { return utcp_epoll_create(ctx, size); }
int jx_epoll_create1(mctx* ctx, int flags) { return utcp_epoll_create1(ctx, flags); }
int jx_epoll_ctl(mctx* ctx, int epid, int op, int fd, sock_event* event) {
    return utcp_epoll_ctl(ctx, epid, op, fd, reinterpret_cast<const utcp_epoll_event*>(event));
}
int jx_epoll_wait(mctx* ctx, int epid, sock_event* events, int maxevents, int timeout) {
    // The stack fills the caller's array in place, so events needs room for maxevents records.
    return utcp_epoll_wait(ctx, epid, reinterpret_cast<utcp_epoll_event*>(events), maxevents, timeout);
}

// The record holds an epoll object of the stack, which has to be closed again if the allocation
// fails. jx_group_close closes that object but does not free the record.
sock_group* jx_group_create(mctx* ctx) {
    int epid = utcp_epoll_create1(ctx, 0);
    if (epid < 0) return nullptr;
    auto* g = static_cast<sock_group*>(calloc(1, sizeof(sock_group)));
    if (g == nullptr) {
        UTCP_LIMITED_ERRLOG("group_impl allocation failed\n");
        close_keep_errno(ctx, epid);
        errno = ENOMEM;
        return nullptr;
    }
    g->epid = epid;
    g->ctx = ctx;
    return g;
}

// Stores the sock's address as the event data, which is how a poller gets from an event back to
// its sock. The record must therefore outlive its place in the group.
int jx_group_add_sock(sock_group* g, sock* s) {
    utcp_epoll_event ev{UTCP_EPOLLIN, reinterpret_cast<uintptr_t>(s)};
    return utcp_epoll_ctl(g->ctx, g->epid, UTCP_EPOLL_CTL_ADD, s->sockid, &ev);
}

int jx_group_remove_sock(sock_group* g, sock* s) {
    utcp_epoll_event ev{UTCP_EPOLLIN, reinterpret_cast<uintptr_t>(s)};
    return utcp_epoll_ctl(g->ctx, g->epid, UTCP_EPOLL_CTL_DEL, s->sockid, &ev);
}

// Timeout 0 reports what is ready now and returns at once, so an idle group does not hold up the
// caller's loop.
int jx_group_poll(sock_group* g, int maxevents, sock_event* events) {
    return utcp_epoll_wait(g->ctx, g->epid, reinterpret_cast<utcp_epoll_event*>(events), maxevents, 0);
}

int jx_group_close(sock_group* g) { return utcp_close(g->ctx, g->epid); }

// The wrappers that take a context refuse null inputs before the stack sees
// them.
int jx_check_and_get_tport(mctx* ctx, uint16_t* port) {
    if (ctx == nullptr || port == nullptr) return -1;
    return utcp_check_and_get_tport(ctx, port);
}
// utcp_put_tport's outcome is not looked at, so 0 means only that the inputs were accepted.
int jx_release_tcp_port(mctx* ctx, uint16_t port) {
    if (ctx == nullptr || port == 0) return -1;
    utcp_put_tport(ctx, port);
    return 0;
}
int jx_get_tport_range(mctx* ctx, uint16_t* min, uint16_t* max) {
    if (ctx == nullptr || min == nullptr || max == nullptr) return -1;
    return utcp_get_tport_cfg_range(ctx, min, max);
}
int jx_check_res_leak(mctx* ctx) { return utcp_check_res_leak(ctx); }
// Keeps the low eight bits, so the answer is 0 to 255: a -1 from the stack would come back as 255.
int jx_check_port_link_status(uint32_t ip) { return utcp_check_port_link_status(ip) & 0xff; }
int jx_get_route_outif(uint32_t dst, uint32_t src, uint8_t* gw_flag, uint32_t* gw) {
    return utcp_get_out_if(dst, src, gw_flag, gw);
}

}  // namespace

// The functions above are local to this unit and are reached through this table. C++ wants the
// designators in the order of net_impl's members, so a new entry goes where its member is
// declared. next links registered implementations.
net_impl g_jxtcp_net_impl = {
    .name = "jxtcp",
    .getaddr = jx_getaddr,
    .get_fd = jx_get_fd,
    .init = jx_init,
    .fini = jx_fini,
    .create_ctx = jx_create_ctx,
    .destroy_ctx = jx_destroy_ctx,
    .run_stack = jx_run_stack,
    .connect = jx_connect,
    .listen = jx_listen,
    .accept = jx_accept,
    .is_connected = jx_is_connected,
    .close = jx_close,
    .recv = jx_recv,
    .send = jx_send,
    .readv = jx_readv,
    .writev = jx_writev,
    .getsockopt = jx_getsockopt,
    .setsockopt = jx_setsockopt,
    .set_recvlowat = jx_set_recvlowat,
    .set_recvbuf = jx_set_recvbuf,
    .set_sendbuf = jx_set_sendbuf,
    .set_zerocopy = jx_set_zerocopy,
    .set_cb = jx_set_cb,
    .is_ipv6 = jx_is_ipv6,
    .is_ipv4 = jx_is_ipv4,
    .epoll_create = jx_epoll_create,
    .epoll_create1 = jx_epoll_create1,
    .epoll_ctl = jx_epoll_ctl,
    .epoll_wait = jx_epoll_wait,
    .group_impl_create = jx_group_create,
    .group_impl_add_sock = jx_group_add_sock,
    .group_impl_remove_sock = jx_group_remove_sock,
    .group_impl_poll = jx_group_poll,
    .group_impl_close = jx_group_close,
    .check_and_get_tport = jx_check_and_get_tport,
    .release_tcp_port = jx_release_tcp_port,
    .get_tport_range = jx_get_tport_range,
    .check_res_leak = jx_check_res_leak,
    .check_port_link_status = jx_check_port_link_status,
    .get_route_outif = jx_get_route_outif,
    .next = nullptr,
};

void utcp_stub() {}
