// The socket layer: one procedural interface (the sock_ calls) over named
// implementations, each a table of operations. The layer holds nothing but
// the registry; every socket and group remembers the implementation that
// made it, so later calls dispatch on the object alone.
//
// Null handles: a call given a null socket or epoll wrapper sets EBADF and
// answers -1 (sock_is_connected, sock_is_ipv4 and sock_is_ipv6 answer 1, the
// transport relies on it); a call given a null implementation answers -1
// without touching errno. The calls that take an implementation or a group,
// and sock_get_fd, answer 0 when the implementation lacks the operation
// (sock_run_stack and check_sock_res_leak -1); a per-socket call whose
// implementation lacks the operation fails with -1 and EOPNOTSUPP.
//
// A socket, group and context belong to one core and are used only on the
// thread that runs that core's stack loop: the layer has no locks.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct mctx;
struct net_impl;

// One event of a poll group or epoll object: the event mask (EPOLL values),
// then the 64-bit data, packed (the kernel's epoll_event on x86-64).
struct sock_event {
    uint32_t events;
    uint64_t data;
} __attribute__((packed));
static_assert(sizeof(sock_event) == 12);

// The socket record's common head; each implementation's part follows.
// Zero-filled on creation.
struct sock {
    net_impl* impl;       // written by the layer after creation
    void* app_arg;        // the caller's slot (sock_get_app_argaddr)
    sock* group_next;     // the next socket of the poll group
    sock** group_prev;    // the link field that points at this socket
    struct sock_group* group;  // the poll group it is in, or null
    int32_t sockid;       // "jxtcp": the stack socket id
    mctx* ctx;            // "jxtcp": the context of the owning core
    int32_t fd;           // "posix": the kernel descriptor
};

// A poll group: the sockets registered for input events.
struct sock_group {
    net_impl* impl;
    sock* first;          // null when empty
    sock** last_link;     // group_next of the last socket, or &first
    int32_t epid;         // "jxtcp": the stack's epoll id
    mctx* ctx;            // "jxtcp": the context of the owning core
    int32_t epfd;         // "posix": the epoll descriptor
};

// The caller's epoll object (filled by the caller).
struct sock_epoll {
    net_impl* impl;
    mctx* ctx;
    int32_t epid;
};

// Called by the stack when a zero-copy send buffer of the socket is
// released: the buffer, the stack's flag, the argument given with it.
typedef void (*sock_cb_fn)(void* buf, int flag, void* arg);

// An implementation: a name and 40 operations, then the registry link. A
// null operation is one the implementation lacks. One static record per
// implementation, never freed.
struct net_impl {
    const char* name;
    int (*getaddr)(sock* s, char* laddr, size_t lsize, uint16_t* lport, char* paddr, size_t psize,
                   uint16_t* pport);
    int (*get_fd)(sock* s);
    int (*init)(void* arg);
    void (*fini)();
    mctx* (*create_ctx)(uint32_t core);
    void (*destroy_ctx)(mctx* ctx);
    int (*run_stack)(mctx* ctx);
    sock* (*connect)(const char* raddr, uint16_t port, const char* laddr, mctx* ctx);
    sock* (*listen)(const char* addr, uint16_t port, mctx* ctx);
    sock* (*accept)(sock* ls);
    int (*is_connected)(sock* s);
    int (*close)(sock* s);
    ssize_t (*recv)(sock* s, void* buf, size_t len, int flags);
    ssize_t (*send)(sock* s, const void* buf, size_t len);
    ssize_t (*readv)(sock* s, const struct iovec* iov, int iovcnt);
    ssize_t (*writev)(sock* s, const struct iovec* iov, int iovcnt);
    int (*getsockopt)(sock* s, int level, int name, void* val, socklen_t* len);
    int (*setsockopt)(sock* s, int level, int name, const void* val, socklen_t len);
    int (*set_recvlowat)(sock* s, int value);
    int (*set_recvbuf)(sock* s, int value);
    int (*set_sendbuf)(sock* s, int value);
    int (*set_zerocopy)(sock* s);
    int (*set_cb)(sock* s, uint64_t word1, uint64_t word2, sock_cb_fn cb, void* cb_arg);
    int (*is_ipv6)(sock* s);
    int (*is_ipv4)(sock* s);
    int (*epoll_create)(mctx* ctx, int size);
    int (*epoll_create1)(mctx* ctx, int flags);
    int (*epoll_ctl)(mctx* ctx, int epid, int op, int fd, sock_event* event);
    int (*epoll_wait)(mctx* ctx, int epid, sock_event* events, int maxevents, int timeout);
    sock_group* (*group_impl_create)(mctx* ctx);
    int (*group_impl_add_sock)(sock_group* g, sock* s);
    int (*group_impl_remove_sock)(sock_group* g, sock* s);
    int (*group_impl_poll)(sock_group* g, int maxevents, sock_event* events);
    int (*group_impl_close)(sock_group* g);
    int (*check_and_get_tport)(mctx* ctx, uint16_t* port);
    int (*release_tcp_port)(mctx* ctx, uint16_t port);
    int (*get_tport_range)(mctx* ctx, uint16_t* min, uint16_t* max);
    int (*check_res_leak)(mctx* ctx);
    int (*check_port_link_status)(uint32_t ip);
    int (*get_route_outif)(uint32_t dst, uint32_t src, uint8_t* gw_flag, uint32_t* gw);
    net_impl* next;
};
static_assert(offsetof(net_impl, next) == 41 * sizeof(void*), "a name, 40 operations, the link");

// Registry.
void net_impl_register(net_impl* impl);
// The registered implementations, in registration order.
net_impl* net_impl_first();

// The implementation registered under the name (exact, case-sensitive),
// initialised with the argument; null when not found (logged) or when its
// initialisation fails.
net_impl* sock_library_init(const char* name, void* arg);
int sock_library_fini(net_impl* impl);

mctx* create_sock_context(net_impl* impl, uint32_t core);
void destroy_sock_context(net_impl* impl, mctx* ctx);
int sock_run_stack(net_impl* impl, mctx* ctx);
int check_sock_res_leak(net_impl* impl, mctx* ctx);
int sock_check_and_get_tport(net_impl* impl, mctx* ctx, uint16_t* port);
int sock_release_tcp_port(net_impl* impl, mctx* ctx, uint16_t port);
int sock_get_tport_range(net_impl* impl, mctx* ctx, uint16_t* min, uint16_t* max);
int sock_get_route_outif(net_impl* impl, uint32_t dst, uint32_t src, uint8_t* gw_flag, uint32_t* gw);
// ip: the local IPv4 address the port carries.
int sock_check_port_link_status(net_impl* impl, uint32_t ip);

sock* sock_connect(net_impl* impl, const char* raddr, uint16_t port, const char* laddr, mctx* ctx);
sock* sock_listen(net_impl* impl, const char* addr, uint16_t port, mctx* ctx);
sock* sock_accept(sock* ls);
int sock_is_connected(sock* s);
int sock_close(sock* s);
ssize_t sock_recv(sock* s, void* buf, size_t len, int flags);
ssize_t sock_send(sock* s, const void* buf, size_t len);
ssize_t sock_readv(sock* s, const struct iovec* iov, int iovcnt);
ssize_t sock_writev(sock* s, const struct iovec* iov, int iovcnt);
int sock_set_recvlowat(sock* s, int value);
int sock_set_recvbuf(sock* s, int value);
int sock_set_sendbuf(sock* s, int value);
int sock_set_zerocopy(sock* s);
int sock_set_cb(sock* s, uint64_t word1, uint64_t word2, sock_cb_fn cb, void* cb_arg);
void** sock_get_app_argaddr(sock* s);
int sock_getaddr(sock* s, char* laddr, size_t lsize, uint16_t* lport, char* paddr, size_t psize,
                 uint16_t* pport);
int sock_get_fd(sock* s);
int sock_is_ipv4(sock* s);
int sock_is_ipv6(sock* s);

// Poll groups: the sockets of a group report input events through
// sock_group_impl_poll, each a sock_event whose data is the sock's address.
// A socket is in at most one group at a time.
sock_group* sock_group_create(net_impl* impl, mctx* ctx);
int sock_group_add_sock(sock_group* g, sock* s);
int sock_group_remove_sock(sock_group* g, sock* s);
int sock_group_impl_poll(sock_group* g, int maxevents, sock_event* events);
int sock_group_close(sock_group* g);

int sock_epoll_create(sock_epoll* ep, int size);
int sock_epoll_create1(sock_epoll* ep, int flags);
int sock_epoll_ctl(sock_epoll* ep, int op, sock* s, sock_event* event);
int sock_epoll_wait(sock_epoll* ep, sock_event* events, int maxevents, int timeout);

// The "jxtcp" implementation, over the stack's socket calls (registered
// first). Its unit is in a program that links tevo_utcp_jxtcp; the layer
// refers to it weakly, so a program without the stack has only "posix".
extern net_impl g_jxtcp_net_impl;
// Empty, as posix_stub.
void utcp_stub();

// The "posix" implementation, over kernel sockets (registered second).
extern net_impl g_posix_net_impl;
// Empty: referencing it keeps the implementation's unit in the program.
void posix_stub();
