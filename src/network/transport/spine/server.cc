// Servers and connections: listening endpoints (StartServer, StopServer), the
// control thread's acceptance of a new control connection, and the client
// endpoints of OpenConnection, CloseConnection and ResetConnection. Every
// body runs under rpc_lock held exclusively: the entry points go through the
// gate, and the acceptance runs inside the control cycle.
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "network/transport/spine/internal.h"

namespace {

bool same_addr(const sockaddr_in& a, const EntityAddrT* addr) {
    return a.sin_addr.s_addr == addr->ip && a.sin_port == addr->port;
}

sockaddr_in to_sockaddr(const EntityAddrT* addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = addr->port;
    a.sin_addr.s_addr = addr->ip;
    return a;
}

int fc_new_ep(qk_ctx_t* ctx, qk_ep_t* ep) {
    return ctx->fc != nullptr && ctx->fc->fc_new_ep != nullptr ? ctx->fc->fc_new_ep(ctx, ep) : 0;
}

void destroy_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ctx->lb != nullptr && ctx->lb->lb_destroy_channels != nullptr) ctx->lb->lb_destroy_channels(ctx, ep);
}

// An endpoint that failed before it was listed or put in the array: no
// reader can have seen it, so it goes at once (flow control's record too).
void release_ep(qk_ctx_t* ctx, qk_ep_t* ep) {
    del_ep_from_epoll(ctx, ep);
    if ((ep->flags & QK_EP_F_SOCKET) != 0) close(ep->fd);
    ep_totally_free(ep);
}

void append_conn(qk_ctx_t* ctx, qk_ep_t* ep) {
    pthread_spin_lock(&ctx->conn_lock);
    qk_list_append(&ctx->conn_list, qk_ep_link(ep));
    ++ctx->conn_num;
    pthread_spin_unlock(&ctx->conn_lock);
}

// The endpoint behind a handle the application gives back, with the
// context, or NULL (logged) without a context, for a handle that is no live
// endpoint, or for one with no open left: a second close must neither wrap
// the count nor touch an endpoint that may be freed.
qk_ep_t* open_ep_of(uint64_t conn, const char* call, qk_ctx_t** ctx) {
    *ctx = get_qk_ctx();
    if (*ctx == nullptr) {
        QK_LOG(QK_LOG_WARNING, "QK transport not initialized or already exit.\n");
        return nullptr;
    }
    if (!qk_ep_is_live(*ctx, conn)) {
        QK_LOG(QK_LOG_ERROR, "%s: connection 0x%lx is not a live connection, ignored.\n", call,
               static_cast<unsigned long>(conn));
        return nullptr;
    }
    auto* ep = reinterpret_cast<qk_ep_t*>(conn);
    if (ep->refcount == 0) {
        QK_LOG(QK_LOG_ERROR, "%s: connection 0x%lx is already closed, ignored.\n", call,
               static_cast<unsigned long>(conn));
        return nullptr;
    }
    return ep;
}

// The first shared endpoint to the address, or NULL.
qk_ep_t* find_shared(qk_ctx_t* ctx, const EntityAddrT* addr) {
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
        qk_ep_t* ep = qk_ep_of(l);
        if ((ep->flags & QK_EP_F_SHARED) != 0 && same_addr(ep->peer_addr, addr)) return ep;
    }
    return nullptr;
}

// The kind of a one-bit transport mask, or -1. User-space TCP falls back to
// kernel TCP when it is not enabled.
int pick_kind(const qk_ctx_t* ctx, uint16_t mask) {
    if (mask == (1u << QK_TRANS_PELK_TCP) && ctx->transports[QK_TRANS_PELK_TCP] == nullptr)
        mask = 1u << QK_TRANS_POSIX_TCP;
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k)
        if (mask == (1u << k) && ctx->transports[k] != nullptr) return k;
    return -1;
}

int count_server_workers(const qk_ctx_t* ctx) {
    int n = 0;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        const qk_worker_t& w = ctx->workers[i];
        if ((w.flags & QK_WORKER_ACTIVE) != 0 && (w.service_type & QK_SERVICE_SERVER) != 0) ++n;
    }
    return n;
}

// The listening socket, or a code (logged; nothing left open).
int open_listen_socket(const sockaddr_in& addr, int* out) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to create server socket, errno %d.\n", errno);
        return QK_ERR_SOCKET;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int ret = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to bind socket, ret %d, errno %d.\n", ret, errno);
        close(fd);
        return QK_ERR_BIND;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    ret = listen(fd, QK_LISTEN_BACKLOG);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to listen on socket, ret %d, errno %d.\n", ret, errno);
        close(fd);
        return QK_ERR_LISTEN;
    }
    *out = fd;
    return 0;
}

}  // namespace

int start_server_internal(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
        return QK_ERR_NOT_INIT;
    }
    // Accepted endpoints are served by the server workers: all of them must
    // be up before the first connection arrives.
    const int inited = count_server_workers(ctx);
    if (inited != server_worker_num) {
        QK_LOG(QK_LOG_ERROR, "Exist server worker not init, server worker num %d init worker num %d.\n",
               server_worker_num, inited);
        return QK_ERR_NOT_INIT;
    }
    auto* listener = static_cast<qk_ep_listen_t*>(calloc(1, sizeof(qk_ep_listen_t)));
    if (listener == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to server endpoint, errno %d.\n", errno);
        return QK_ERR_NOMEM;
    }
    listener->listen_addr = to_sockaddr(addr);
    int fd = -1;
    const int ret = open_listen_socket(listener->listen_addr, &fd);
    if (ret != 0) {
        free(listener);
        return ret;
    }
    listener->fd = fd;
    listener->flags = QK_EP_F_SOCKET | QK_EP_F_LISTEN;
    listener->conn_cb = cb;
    listener->conn_cb_arg = user;
    auto* ep = reinterpret_cast<qk_ep_t*>(listener);
    pthread_spin_lock(&ctx->listen_lock);
    qk_list_append(&ctx->listen_list, qk_ep_link(ep));
    ++ctx->listen_num;
    pthread_spin_unlock(&ctx->listen_lock);
    add_ep_to_epoll(ctx, ep, true);
    return 0;
}

void stop_server_internal(EntityAddrT* addr) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
        return;
    }
    // The next link first: the destroy unlinks the listener.
    for (qk_list_t* l = ctx->listen_list.next; l != &ctx->listen_list;) {
        qk_list_t* next = l->next;
        qk_ep_listen_t* listener = qk_ep_listen_of(l);
        if (same_addr(listener->listen_addr, addr)) destroy_server_ep(ctx, listener);
        l = next;
    }
}

void destroy_server_ep(qk_ctx_t* ctx, qk_ep_listen_t* listener) {
    auto* lep = reinterpret_cast<qk_ep_t*>(listener);
    del_ep_from_epoll(ctx, lep);
    if ((listener->flags & QK_EP_F_SOCKET) != 0) close(listener->fd);
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list;) {
        qk_list_t* next = l->next;
        qk_ep_t* ep = qk_ep_of(l);
        // One the application closed already only waits to be freed.
        if (ep->listener == lep && ep->refcount > 0) close_connection_internal(ep->handle);
        l = next;
    }
    pthread_spin_lock(&ctx->listen_lock);
    qk_list_unlink(qk_ep_link(lep));
    --ctx->listen_num;
    pthread_spin_unlock(&ctx->listen_lock);
    free(listener);
}

namespace {

// The open accepted control connections from one peer address.
uint32_t accepted_from(qk_ctx_t* ctx, in_addr_t host) {
    uint32_t n = 0;
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
        const qk_ep_t* ep = qk_ep_of(l);
        if (ep->listener != nullptr && ep->refcount > 0 && (ep->flags & QK_EP_F_CLOSING) == 0 &&
            ep->peer_addr.sin_addr.s_addr == host)
            ++n;
    }
    return n;
}

}  // namespace

void accept_new_connection(qk_ctx_t* ctx, qk_ep_t* lep) {
    auto* listener = reinterpret_cast<qk_ep_listen_t*>(lep);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        const uint64_t now = get_current_time(ctx);
        QK_LOG_RATE(now, QK_LOG_ERROR, "Failed to accept new connection from ep 0x%lx.\n",
                    reinterpret_cast<unsigned long>(lep));
        // The listener stays readable while nothing can be accepted: out of
        // the poll set for a while, or every cycle would fail on it.
        if (qk_accept_exhausted(err) && del_ep_from_epoll(ctx, lep) == 0) {
            listener->accept_paused = 1;
            listener->accept_paused_us = now;
            QK_LOG_RATE(now, QK_LOG_WARNING, "Listener ep 0x%lx paused for %llu us, errno %d.\n",
                        reinterpret_cast<unsigned long>(lep), static_cast<unsigned long long>(QK_ACCEPT_BACKOFF_US),
                        err);
        }
        return;
    }
    // One host holds at most its share of the endpoint slots.
    if (const uint32_t held = accepted_from(ctx, peer.sin_addr.s_addr); held >= ctx->ctrl_per_host_max) {
        ++ctx->ctrl_per_host_refused;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING,
                    "Refused a control connection from %s: it holds %u, the most one host may.<refused:%llu>\n", ip,
                    held, static_cast<unsigned long long>(ctx->ctrl_per_host_refused));
        close(fd);
        return;
    }
    uint8_t failed = 0;
    qk_ep_t* ep = qk_ep_alloc(ctx, false, &failed);
    if (ep == nullptr) {
        const uint64_t now = get_current_time(ctx);
        if (failed == QK_EP_ALLOC_RECORD)
            QK_LOG_RATE(now, QK_LOG_ERROR, "Failed to allocate server endpoint, worker num %d errno %d.\n",
                        ctx->worker_num, errno);
        else if (failed == QK_EP_ALLOC_CTRL_BUF)
            QK_LOG_RATE(now, QK_LOG_ERROR, "Failed to allocate server endpoint\n");
        close(fd);
        return;
    }
    qk_ep_flags_set(ep, QK_EP_F_SOCKET | QK_EP_F_READY);
    ep->fd = fd;
    ep->listener = lep;
    ep->peer_addr = peer;
    // The listening address, not the accepted socket's.
    ep->local_addr = listener->listen_addr;
    if (ep->local_addr.sin_addr.s_addr == peer.sin_addr.s_addr) qk_ep_flags_set(ep, QK_EP_F_SAME_HOST);
    // Every refusal comes before the application hears of the endpoint: a
    // handle it was given must never be freed under it.
    // A flood of connections repeats these per cycle.
    if (fc_new_ep(ctx, ep) != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "Failed to initialize flow control for ep.\n");
        release_ep(ctx, ep);
        return;
    }
    if (!qk_ep_array_can_insert(ctx->ep_array, ep->handle)) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n",
                    static_cast<unsigned long>(ep->handle));
        release_ep(ctx, ep);
        return;
    }
    // Before the data path can find it, so the application has the handle
    // before any message of the endpoint reaches it.
    // The callback may register its callbacks on the handle and describe it.
    if (listener->conn_cb != nullptr) {
        __atomic_store_n(&ctx->accepting_ep, ep, __ATOMIC_RELEASE);
        listener->conn_cb(ep->handle, nullptr, 0, listener->conn_cb_arg);
        __atomic_store_n(&ctx->accepting_ep, nullptr, __ATOMIC_RELEASE);
    }
    ep_transfer_state(ep, QK_EP_EVENT_CONNECTED);
    // Cannot fail: the check above found room, and neither the callback
    // (which may not call back into the gate) nor a server endpoint's
    // connected step updates the array.
    qk_ep_array_insert(ctx->ep_array, ep->handle, ep);
    print_ep_ip(ep, "accept new connection\n");
    add_ep_to_epoll(ctx, ep, true);
    append_conn(ctx, ep);
}

void qk_resume_listeners(qk_ctx_t* ctx) {
    const uint64_t now = get_current_time(ctx);
    for (qk_list_t* l = ctx->listen_list.next; l != &ctx->listen_list; l = l->next) {
        qk_ep_listen_t* listener = qk_ep_listen_of(l);
        if (listener->accept_paused == 0 || now < listener->accept_paused_us + QK_ACCEPT_BACKOFF_US) continue;
        if (add_ep_to_epoll(ctx, reinterpret_cast<qk_ep_t*>(listener), true) == 0) {
            listener->accept_paused = 0;
        } else {
            listener->accept_paused_us = now;
            QK_LOG_RATE(now, QK_LOG_ERROR, "Listener ep 0x%lx failed to rejoin epoll, errno %d.\n",
                        reinterpret_cast<unsigned long>(listener), errno);
        }
    }
}

bool qk_handshake_expired(const qk_ep_t* ep) {
    return ep->listener != nullptr && ep->refcount > 0 && (ep->flags & QK_EP_F_CLOSING) == 0 && !qk_ep_handshaken(ep) &&
           (ep->state == QK_EP_STATE_CONNECTED || ep->state == QK_EP_STATE_ERROR) &&
           is_state_timeout(&ep->state_time, QK_EP_HANDSHAKE_TIMEOUT_MS);
}

uint64_t open_connection_internal(EntityAddrT* addr, ConnOptions* opts, qk_status_cb_t cb, void* user) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
        return 0;
    }
    const bool shared = opts->share_mode == QK_CONN_SHARED;
    if (shared) {
        qk_ep_t* ep = find_shared(ctx, addr);
        // A closing endpoint still holds the address: a second one would
        // make two shared connections to one peer.
        if (ep != nullptr && ep->refcount == 0) {
            QK_LOG(QK_LOG_ERROR, "Shared connection %p can not open while it is closing.\n", static_cast<void*>(ep));
            return 0;
        }
        if (ep != nullptr && ep->refcount == UINT16_MAX) {
            QK_LOG(QK_LOG_ERROR, "Shared connection %p is opened too many times.\n", static_cast<void*>(ep));
            return 0;
        }
        if (ep != nullptr) {
            ++ep->refcount;
            QK_LOG(QK_LOG_INFO, "Shared connection %p reopend.\n", static_cast<void*>(ep));
            return ep->handle;
        }
    }
    qk_ep_t* ep = qk_ep_alloc(ctx, true);
    if (ep == nullptr) return 0;
    ep->peer_addr = to_sockaddr(addr);
    qk_ep_flags_set(ep, shared ? QK_EP_F_SHARED : QK_EP_F_DEDICATED);
    ep->status_cb = cb;
    ep->status_cb_arg = user;
    // A thread that is no worker opens for worker 0.
    const int worker = get_wrk_idx();
    ep->worker_idx = static_cast<uint16_t>(worker < 0 ? 0 : worker);
    const int kind = pick_kind(ctx, opts->trans_mask);
    if (kind < 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to get transport type for ep, transport mask %d.\n", opts->trans_mask);
        release_ep(ctx, ep);
        return 0;
    }
    ep->trans_kind = static_cast<uint8_t>(kind);
    if (fc_new_ep(ctx, ep) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to initialize flow control for ep.\n");
        release_ep(ctx, ep);
        return 0;
    }
    if (ep_transfer_state(ep, QK_EP_EVENT_OPEN) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to open connection, ep 0x%lx.\n", static_cast<unsigned long>(ep->handle));
        release_ep(ctx, ep);
        return 0;
    }
    if (qk_ep_array_insert(ctx->ep_array, ep->handle, ep) < 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n", static_cast<unsigned long>(ep->handle));
        release_ep(ctx, ep);
        return 0;
    }
    print_ep_ip(ep, "open connection success\n");
    append_conn(ctx, ep);
    return ep->handle;
}

void close_connection_internal(uint64_t conn) {
    qk_ctx_t* ctx = nullptr;
    qk_ep_t* ep = open_ep_of(conn, "CloseConnection", &ctx);
    if (ep == nullptr) return;
    // Another opener of the shared connection still uses it.
    if (--ep->refcount > 0) return;
    print_ep_ip(ep, "close connection\n");
    if (ep->listener != nullptr && ep->status_cb != nullptr)
        ep->status_cb(ep->status_cb_arg, ep->handle, QK_CONN_STATUS_CLOSED);
    qk_ep_flags_set(ep, QK_EP_F_CLOSING);
    ep_transfer_state(ep, QK_EP_EVENT_CLOSE);
    // The free step takes the endpoint once its channels are gone.
    destroy_channels(ctx, ep);
}

void reset_connection_internal(uint64_t conn) {
    qk_ctx_t* ctx = nullptr;
    qk_ep_t* ep = open_ep_of(conn, "ResetConnection", &ctx);
    if (ep == nullptr) return;
    print_ep_ip(ep, "reset connection\n");
    ep_transfer_state(ep, QK_EP_EVENT_RESET);
    // The channels come again after the next load-balancer exchange.
    destroy_channels(ctx, ep);
    if (ctx->fc != nullptr && ctx->fc->fc_reset_ep != nullptr) ctx->fc->fc_reset_ep(ctx, ep);
}

int StartServer(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user) {
    return static_cast<int>(rpc_call(QK_RPC_FN(start_server_internal), reinterpret_cast<uint64_t>(addr),
                                     static_cast<uint64_t>(server_worker_num), reinterpret_cast<uint64_t>(cb),
                                     reinterpret_cast<uint64_t>(user)));
}

int StopServer(EntityAddrT* addr) {
    rpc_call(QK_RPC_FN(stop_server_internal), reinterpret_cast<uint64_t>(addr));
    return 0;
}

uint64_t OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user) {
    return static_cast<uint64_t>(rpc_call(QK_RPC_FN(open_connection_internal), reinterpret_cast<uint64_t>(peer),
                                          reinterpret_cast<uint64_t>(opts), reinterpret_cast<uint64_t>(cb),
                                          reinterpret_cast<uint64_t>(user)));
}

int CloseConnection(uint64_t conn) {
    rpc_call(QK_RPC_FN(close_connection_internal), conn);
    return 0;
}

int ResetConnection(uint64_t conn) {
    rpc_call(QK_RPC_FN(reset_connection_internal), conn);
    return 0;
}
