// Routes the sock_ calls to an implementation's table of operations. A constructor function fills
// a linked registry, sock_library_init picks an entry by name, and the connect, listen, accept and
// group create calls stamp the entry into the new object, through which later calls find their
// table. The layer itself adds the null checks, the answers for absent operations and each group's
// member list. That list runs through link fields inside the sockets, so joining or leaving a
// group needs no allocation here.
#define UTCP_LOG_UNIT "net_impl.c"

#include "utcp/sock/sock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"
#include "utcp/base/utcp_ctor.h"

// Weak: the layer links without the stack, and then has no "jxtcp".
extern net_impl g_jxtcp_net_impl __attribute__((weak));
void utcp_stub() __attribute__((weak));

namespace {

// Constant-initialised, so registration needs no other unit's static
// initialisation.
net_impl* g_impl_head = nullptr;
// The link that the next registration fills: the head while the registry is empty, then the last
// entry's next field, so appending has no special case.
net_impl** g_impl_tail = &g_impl_head;

// The registry in its fixed order, whatever the link order of the units.
UTCP_CONSTRUCTOR(UTCP_CTOR_SOCK_IMPLS) void sock_register_impls() {
    // "jxtcp" comes first when the program has the stack.
    if (&g_jxtcp_net_impl != nullptr) net_impl_register(&g_jxtcp_net_impl);
    net_impl_register(&g_posix_net_impl);
}

// A per-socket operation the socket's implementation lacks.
int unsupported() {
    errno = EOPNOTSUPP;
    return -1;
}

// Takes a void pointer so that sockets, groups, epoll wrappers and implementations can share it.
// True means errno is set and the caller must return its own failure value.
bool null_sock(const void* handle) {
    if (handle != nullptr) return false;
    errno = EBADF;
    return true;
}

}  // namespace

// The record itself is the list node, so it must stay alive and be registered once: a second call
// would rewrite its link and break the list.
void net_impl_register(net_impl* impl) {
    impl->next = nullptr;
    *g_impl_tail = impl;
    g_impl_tail = &impl->next;
}

net_impl* net_impl_first() { return g_impl_head; }

net_impl* sock_library_init(const char* name, void* arg) {
    // A weak function that no unit defines has a null address, so it is tested before the call.
    if (utcp_stub != nullptr) utcp_stub();
    posix_stub();
    if (name == nullptr) return nullptr;
    net_impl* impl = g_impl_head;
    while (impl != nullptr && strcmp(impl->name, name) != 0) impl = impl->next;
    if (impl == nullptr) {
        UTCP_ERRLOG("sock impl %s not found\n", name);
        return nullptr;
    }
    // Only a negative result is a failure. Nothing remembers earlier calls, so each successful
    // lookup runs init again.
    if (impl->init != nullptr && impl->init(arg) < 0) return nullptr;
    return impl;
}

// The record stays registered, so a later sock_library_init can find it again.
int sock_library_fini(net_impl* impl) {
    if (impl == nullptr) return -1;
    if (impl->fini != nullptr) impl->fini();
    return 0;
}

mctx* create_sock_context(net_impl* impl, uint32_t core) {
    if (impl == nullptr || impl->create_ctx == nullptr) return nullptr;
    return impl->create_ctx(core);
}

void destroy_sock_context(net_impl* impl, mctx* ctx) {
    if (impl != nullptr && impl->destroy_ctx != nullptr) impl->destroy_ctx(ctx);
}

int sock_run_stack(net_impl* impl, mctx* ctx) {
    if (impl == nullptr || impl->run_stack == nullptr) return -1;
    return impl->run_stack(ctx);
}

int check_sock_res_leak(net_impl* impl, mctx* ctx) {
    if (impl == nullptr || impl->check_res_leak == nullptr) return -1;
    return impl->check_res_leak(ctx);
}

// When the operation is absent the answer is 0 and *port keeps the caller's value, so 0 alone does
// not prove that a port was written. The range and route calls below treat their outputs the same
// way.
int sock_check_and_get_tport(net_impl* impl, mctx* ctx, uint16_t* port) {
    if (impl == nullptr) return -1;
    return impl->check_and_get_tport != nullptr ? impl->check_and_get_tport(ctx, port) : 0;
}

int sock_release_tcp_port(net_impl* impl, mctx* ctx, uint16_t port) {
    if (impl == nullptr) return -1;
    return impl->release_tcp_port != nullptr ? impl->release_tcp_port(ctx, port) : 0;
}

int sock_get_tport_range(net_impl* impl, mctx* ctx, uint16_t* min, uint16_t* max) {
    if (impl == nullptr) return -1;
    return impl->get_tport_range != nullptr ? impl->get_tport_range(ctx, min, max) : 0;
}

int sock_get_route_outif(net_impl* impl, uint32_t dst, uint32_t src, uint8_t* gw_flag, uint32_t* gw) {
    if (impl == nullptr) return -1;
    return impl->get_route_outif != nullptr ? impl->get_route_outif(dst, src, gw_flag, gw) : 0;
}

// Here a null implementation answers 1 and an absent operation 0.
int sock_check_port_link_status(net_impl* impl, uint32_t ip) {
    if (impl == nullptr) return 1;
    return impl->check_port_link_status != nullptr ? impl->check_port_link_status(ip) : 0;
}

sock* sock_connect(net_impl* impl, const char* raddr, uint16_t port, const char* laddr, mctx* ctx) {
    if (impl == nullptr || impl->connect == nullptr) return nullptr;
    sock* s = impl->connect(raddr, port, laddr, ctx);
    // Set only after connect returns, so code running inside connect cannot dispatch through the
    // new socket.
    if (s != nullptr) s->impl = impl;
    return s;
}

sock* sock_listen(net_impl* impl, const char* addr, uint16_t port, mctx* ctx) {
    if (impl == nullptr || impl->listen == nullptr) return nullptr;
    sock* s = impl->listen(addr, port, ctx);
    if (s != nullptr) s->impl = impl;
    return s;
}

// Needs a listener whose impl is set, as sock_listen does; the accepted socket takes over the same
// table.
sock* sock_accept(sock* ls) {
    if (null_sock(ls)) return nullptr;
    if (ls->impl->accept == nullptr) {
        unsupported();
        return nullptr;
    }
    sock* s = ls->impl->accept(ls);
    if (s != nullptr) s->impl = ls->impl;
    return s;
}

// Not a plain boolean: an absent operation gives -1, which also tests as true.
int sock_is_connected(sock* s) {
    if (null_sock(s)) return 1;
    return s->impl->is_connected != nullptr ? s->impl->is_connected(s) : unsupported();
}

int sock_close(sock* s) {
    if (null_sock(s)) return -1;
    // A closed socket must not stay linked into its group's list: the
    // group's next walk would read the freed record.
    if (s->group != nullptr) sock_group_remove_sock(s->group, s);
    return s->impl->close != nullptr ? s->impl->close(s) : unsupported();
}

// The implementation's result passes through unchanged, so short counts, 0 and errno mean what it
// says they mean; the layer adds only its two -1 cases. The send and vector calls work alike.
ssize_t sock_recv(sock* s, void* buf, size_t len, int flags) {
    if (null_sock(s)) return -1;
    return s->impl->recv != nullptr ? s->impl->recv(s, buf, len, flags) : unsupported();
}

ssize_t sock_send(sock* s, const void* buf, size_t len) {
    if (null_sock(s)) return -1;
    return s->impl->send != nullptr ? s->impl->send(s, buf, len) : unsupported();
}

ssize_t sock_readv(sock* s, const struct iovec* iov, int iovcnt) {
    if (null_sock(s)) return -1;
    return s->impl->readv != nullptr ? s->impl->readv(s, iov, iovcnt) : unsupported();
}

ssize_t sock_writev(sock* s, const struct iovec* iov, int iovcnt) {
    if (null_sock(s)) return -1;
    return s->impl->writev != nullptr ? s->impl->writev(s, iov, iovcnt) : unsupported();
}

int sock_set_recvlowat(sock* s, int value) {
    if (null_sock(s)) return -1;
    return s->impl->set_recvlowat != nullptr ? s->impl->set_recvlowat(s, value) : unsupported();
}

int sock_set_recvbuf(sock* s, int value) {
    if (null_sock(s)) return -1;
    return s->impl->set_recvbuf != nullptr ? s->impl->set_recvbuf(s, value) : unsupported();
}

int sock_set_sendbuf(sock* s, int value) {
    if (null_sock(s)) return -1;
    return s->impl->set_sendbuf != nullptr ? s->impl->set_sendbuf(s, value) : unsupported();
}

int sock_set_zerocopy(sock* s) {
    if (null_sock(s)) return -1;
    return s->impl->set_zerocopy != nullptr ? s->impl->set_zerocopy(s) : unsupported();
}

// The two words and cb_arg are handed on unread; the layer neither stores cb nor calls it.
int sock_set_cb(sock* s, uint64_t word1, uint64_t word2, sock_cb_fn cb, void* cb_arg) {
    if (null_sock(s)) return -1;
    return s->impl->set_cb != nullptr ? s->impl->set_cb(s, word1, word2, cb, cb_arg) : unsupported();
}

// Gives the address of the slot, not its content, so the caller reads and writes through it while
// the socket record lives.
void** sock_get_app_argaddr(sock* s) {
    if (null_sock(s)) return nullptr;
    return &s->app_arg;
}

int sock_getaddr(sock* s, char* laddr, size_t lsize, uint16_t* lport, char* paddr, size_t psize,
                 uint16_t* pport) {
    if (null_sock(s)) return -1;
    if (s->impl->getaddr == nullptr) return unsupported();
    return s->impl->getaddr(s, laddr, lsize, lport, paddr, psize, pport);
}

int sock_get_fd(sock* s) {
    if (null_sock(s)) return -1;
    return s->impl->get_fd != nullptr ? s->impl->get_fd(s) : 0;
}

int sock_is_ipv4(sock* s) {
    if (null_sock(s)) return 1;
    return s->impl->is_ipv4 != nullptr ? s->impl->is_ipv4(s) : unsupported();
}

int sock_is_ipv6(sock* s) {
    if (null_sock(s)) return 1;
    return s->impl->is_ipv6 != nullptr ? s->impl->is_ipv6(s) : unsupported();
}

// The implementation must allocate the record so that free can take it, because sock_group_close
// releases it that way.
sock_group* sock_group_create(net_impl* impl, mctx* ctx) {
    if (impl == nullptr || impl->group_impl_create == nullptr) return nullptr;
    sock_group* g = impl->group_impl_create(ctx);
    if (g == nullptr) return nullptr;
    g->impl = impl;
    g->first = nullptr;
    g->last_link = &g->first;
    return g;
}

namespace {

// Like null_sock but with EINVAL; sock_group_close uses null_sock and so reports EBADF.
bool null_group(const sock_group* g) {
    if (g != nullptr) return false;
    errno = EINVAL;
    return true;
}

// Takes constant time, because group_prev holds the address of the link that points at the socket.
// In a list A, B, C, removing B sets A's group_next to C and C's group_prev to that link; removing
// C instead moves last_link back to B's group_next. The socket must be in g: nothing here checks
// it.
void group_unlink(sock_group* g, sock* s) {
    *s->group_prev = s->group_next;
    if (s->group_next != nullptr)
        s->group_next->group_prev = s->group_prev;
    else
        g->last_link = s->group_prev;
    // Cleared fields mark the socket as free to join: sock_group_add_sock tests group_prev and
    // sock_close tests group.
    s->group_next = nullptr;
    s->group_prev = nullptr;
    s->group = nullptr;
}

}  // namespace

int sock_group_add_sock(sock_group* g, sock* s) {
    if (null_group(g) || null_sock(s)) return -1;
    // The list link is the socket's own: a second group would take it over
    // and leave the first one's list pointing through it.
    if (s->group_prev != nullptr) {
        errno = EEXIST;
        return -1;
    }
    // The implementation goes first, so its refusal leaves the list and the socket's links as they
    // were.
    if (g->impl->group_impl_add_sock != nullptr) {
        int rc = g->impl->group_impl_add_sock(g, s);
        if (rc != 0) return rc;
    }
    // Appends through last_link: the first socket is written into g->first, the second into the
    // first one's group_next.
    s->group_next = nullptr;
    s->group_prev = g->last_link;
    s->group = g;
    *g->last_link = s;
    g->last_link = &s->group_next;
    return 0;
}

int sock_group_remove_sock(sock_group* g, sock* s) {
    if (null_group(g) || null_sock(s)) return -1;
    if (g->impl->group_impl_remove_sock != nullptr) {
        int rc = g->impl->group_impl_remove_sock(g, s);
        if (rc != 0) return rc;
    }
    // A socket of another group, or of none, is left linked as it was; unlinking it here could
    // move the wrong group's last_link.
    if (s->group == g) group_unlink(g, s);
    return 0;
}

int sock_group_impl_poll(sock_group* g, int maxevents, sock_event* events) {
    if (null_group(g)) return -1;
    // An empty group answers 0 without reaching the implementation, and events stays unwritten.
    if (g->first == nullptr || g->impl->group_impl_poll == nullptr) return 0;
    return g->impl->group_impl_poll(g, maxevents, events);
}

int sock_group_close(sock_group* g) {
    if (null_sock(g)) return -1;
    // Sockets still in the group keep no link into the freed record, so
    // they can join another group later.
    while (g->first != nullptr) group_unlink(g, g->first);
    // A failure is only logged: the sockets are already unlinked and the record is freed either
    // way, so the caller still gets 0.
    if (g->impl->group_impl_close != nullptr && g->impl->group_impl_close(g) != 0)
        UTCP_ERRLOG("group_impl_close for net(%s) failed.\n", g->impl->name);
    free(g);
    return 0;
}

// The result is only returned. The caller must put the id into ep->epid itself, since
// sock_epoll_ctl and sock_epoll_wait read it there.
int sock_epoll_create(sock_epoll* ep, int size) {
    if (null_sock(ep)) return -1;
    if (ep->impl == nullptr) return -1;
    if (ep->impl->epoll_create == nullptr) return unsupported();
    return ep->impl->epoll_create(ep->ctx, size);
}

int sock_epoll_create1(sock_epoll* ep, int flags) {
    if (null_sock(ep)) return -1;
    if (ep->impl == nullptr) return -1;
    if (ep->impl->epoll_create1 == nullptr) return unsupported();
    return ep->impl->epoll_create1(ep->ctx, flags);
}

int sock_epoll_ctl(sock_epoll* ep, int op, sock* s, sock_event* event) {
    if (null_sock(ep) || null_sock(ep->impl) || null_sock(s)) return -1;
    if (ep->impl->epoll_ctl == nullptr) return unsupported();
    // The operation takes a descriptor, so the socket is translated through its own table; it
    // should belong to the same implementation as ep.
    return ep->impl->epoll_ctl(ep->ctx, ep->epid, op, sock_get_fd(s), event);
}

// The array needs room for maxevents entries; the count is passed on unchecked.
int sock_epoll_wait(sock_epoll* ep, sock_event* events, int maxevents, int timeout) {
    if (null_sock(ep)) return -1;
    if (ep->impl == nullptr) return -1;
    if (ep->impl->epoll_wait == nullptr) return unsupported();
    return ep->impl->epoll_wait(ep->ctx, ep->epid, events, maxevents, timeout);
}
