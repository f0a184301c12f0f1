// The endpoint state machine, the readiness and availability an endpoint
// takes from its channels, and the endpoints' registration with the control
// epoll. Everything here runs under rpc_lock held exclusively: on the control
// thread in its cycle, or on an application thread inside a gated call.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/perf_clock.h"

namespace {

// Endpoint-wide changes pass ep with a null channel, while a single channel's change passes the
// channel with a null ep. A missing context, balancer or hook makes this a no-op, so callers pass
// ctx unchecked.
void lb_update(qk_ctx_t* ctx, qk_ep_t* ep, qk_channel_t* ch) {
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->lb_update != nullptr) ctx->lb->lb_update(ctx, ep, ch);
}

// Runs synchronously, so the application's callback executes with rpc_lock held. Callers update
// the flags first, and a callback that looks at the endpoint finds the new condition.
void give_status(qk_ep_t* ep, int status) {
    if (ep->status_cb != nullptr) ep->status_cb(ep->status_cb_arg, ep->handle, status);
}

// The next link is read first: a kind may take the channel off the list.
void tick_channels(qk_ep_t* ep) {
    for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list;) {
        qk_list_t* next = l->next;
        channel_transfer_state(qk_channel_of(l), QK_CH_EVENT_TICK, 0);
        l = next;
    }
}

// A reconnect rewrites the address while workers log it and applications
// ask for it: its two fields are stored atomically (qk_ep_local_addr).
void read_local_addr(qk_ep_t* ep) {
    struct sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(ep->fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Relaxed order makes each field whole but not the pair: a reader may briefly combine the new
    // address with the old port.
    __atomic_store_n(&ep->local_addr.sin_addr.s_addr, a.sin_addr.s_addr, __ATOMIC_RELAXED);
    __atomic_store_n(&ep->local_addr.sin_port, a.sin_port, __ATOMIC_RELAXED);
    if (a.sin_addr.s_addr == ep->peer_addr.sin_addr.s_addr) qk_ep_flags_set(ep, QK_EP_F_SAME_HOST);
}

// Applies the options in table order and stops at the first failure, leaving the earlier ones in
// force. The result is not reported to ep_connected, so a connection goes on without full
// keepalive.
void ep_enable_keepalive_timer(qk_ep_t* ep) {
    struct Option {
        int level;
        int name;
        int value;
        const char* failure;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "sockfd %d setsockopt SO_KEEPALIVE failed.\n"},
        {IPPROTO_TCP, TCP_KEEPIDLE, QK_EP_KEEPALIVE_IDLE, "sockfd %d setsockopt TCP_KEEPIDLE failed.\n"},
        {IPPROTO_TCP, TCP_KEEPINTVL, QK_EP_KEEPALIVE_INTVL, "sockfd %d setsockopt TCP_KEEPINTVL failed.\n"},
        {IPPROTO_TCP, TCP_KEEPCNT, QK_EP_KEEPALIVE_CNT, "sockfd %d setsockopt TCP_KEEPCNT failed.\n"},
    };
    for (const Option& o : options) {
        if (setsockopt(ep->fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) {
            QK_LOG(QK_LOG_INFO, o.failure, ep->fd);
            print_ep_ip(ep, "failed to enable the keepalive for fd %d\n", ep->fd);
            return;
        }
    }
}

// Reached when connect succeeds at once in ep_run_init, or through the CONNECTED event. It does
// not make the endpoint AVAILABLE: that waits for the first channel to connect, in
// channel_notify_state_change.
void ep_connected(qk_ctx_t* ctx, qk_ep_t* ep) {
    ep_enter_state(ep, QK_EP_STATE_CONNECTED);
    ep_enable_keepalive_timer(ep);
    // The client speaks first; a server endpoint answers the client's message.
    if (ep->listener == nullptr) qk_send_lb_msg(ctx, ep);
    tick_channels(ep);
}

// The connect step. Every failure leaves the endpoint in INIT for the timer.
void ep_run_init(qk_ctx_t* ctx, qk_ep_t* ep) {
    // The flag, not fd, tells whether a socket exists, so a retry after a failed connect reuses
    // the one already made. It is non-blocking because the connect runs under rpc_lock and must
    // not hold it for a network round trip.
    if ((ep->flags & QK_EP_F_SOCKET) == 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to create client socket, errno %d.\n", errno);
            return;
        }
        ep->fd = fd;
        qk_ep_flags_set(ep, QK_EP_F_SOCKET);
    }
    // A second connect on a socket still in its handshake would fail with EALREADY and be logged
    // as a failed attempt.
    if ((ep->flags & QK_EP_F_CONNECTING) != 0) {
        print_ep_ip(ep, "client ep is already connecting to server, waiting reply\n");
        return;
    }
    if (connect(ep->fd, reinterpret_cast<const sockaddr*>(&ep->peer_addr), sizeof(ep->peer_addr)) == 0) {
        print_ep_ip(ep, "[connect] client ep connect to server successfully\n");
        // There is no completion to wait for, so the socket is registered for input straight away.
        add_ep_to_epoll(ctx, ep, true);
        read_local_addr(ep);
        ep_connected(ctx, ep);
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // EINTR counts as in progress too: an interrupted connect is carried on by the kernel, and
        // its end shows up through epoll in the same way.
        print_ep_ip(ep, "[connect] client ep is connecting to server\n");
        qk_ep_flags_set(ep, QK_EP_F_CONNECTING);
        // The socket becomes writable when the handshake ends, hence the registration for output
        // rather than input. modify_ep_in_epoll can switch it to input afterwards.
        add_ep_to_epoll(ctx, ep, false);
        read_local_addr(ep);
    } else {
        // The socket stays: the timer connects again on it.
        print_ep_ip(ep, "[connect] client ep connect to server failed\n");
    }
}

// Tears down the connection, then either parks the endpoint in WAITING or starts a new connect.
// QK_EP_F_CLOSING alone decides which, not the event, so it must be set before a CLOSE event or
// the endpoint reconnects.
void ep_drop(qk_ctx_t* ctx, qk_ep_t* ep) {
    const uint32_t old = ep->state;
    ep_enter_state(ep, QK_EP_STATE_DISCONNECTED);
    // Only a drop from CONNECTED announces the loss. From ERROR, ep_error has already told the
    // balancer and the application; from INIT the connection was never up.
    if (old == QK_EP_STATE_CONNECTED) {
        qk_ep_flags_clear(ep, QK_EP_F_AVAILABLE);
        ep->unavail_ns = get_now_time();
        lb_update(ctx, ep, nullptr);
        // The application closing it needs no word that it went away.
        if ((ep->flags & QK_EP_F_CLOSING) == 0) give_status(ep, QK_CONN_STATUS_UNAVAILABLE);
    }
    // Deregistration must come before close: on a closed descriptor epoll_ctl fails, QK_EP_F_EPOLL
    // stays set, and add_ep_to_epoll would then refuse the replacement socket.
    del_ep_from_epoll(ctx, ep);
    if ((ep->flags & QK_EP_F_SOCKET) != 0) {
        close(ep->fd);
        ep->fd = -1;
    }
    // Control bytes left from the old connection must not be joined to those of the next one.
    ep->ctrl_len = 0;
    // Server endpoints have no such arrays, since qk_ep_alloc creates them for clients only; hence
    // the null checks.
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        if (ep->fail_time != nullptr) ep->fail_time[w] = 0;
        if (ep->sec_ch_time != nullptr) ep->sec_ch_time[w] = 0;
    }
    // With both flags clear, ep_run_init creates a fresh socket and does not take the old
    // handshake for one still running.
    qk_ep_flags_clear(ep, QK_EP_F_SOCKET | QK_EP_F_CONNECTING);
    if ((ep->flags & QK_EP_F_CLOSING) != 0) {
        ep_enter_state(ep, QK_EP_STATE_WAITING);
        return;
    }
    // A reset endpoint reconnects at once.
    ep_enter_state(ep, QK_EP_STATE_INIT);
    // The connect may complete immediately, so a RESET can return with the endpoint already
    // CONNECTED rather than in INIT.
    ep_run_init(ctx, ep);
}

// The socket stays open until the endpoint is closed or reset.
void ep_error(qk_ctx_t* ctx, qk_ep_t* ep) {
    // The epoll registration is kept along with the socket, so events can still arrive in this
    // state. Only CLOSE or RESET leads out of it.
    ep_enter_state(ep, QK_EP_STATE_ERROR);
    qk_ep_flags_clear(ep, QK_EP_F_AVAILABLE);
    lb_update(ctx, ep, nullptr);
    give_status(ep, QK_CONN_STATUS_ERROR);
    ep->ctrl_len = 0;
}

void ep_free(qk_ctx_t* ctx, qk_ep_t* ep) {
    // The link and conn_num change under one hold of the lock, so whoever takes it sees a count
    // that matches the list.
    pthread_spin_lock(&ctx->conn_lock);
    qk_list_unlink(qk_ep_link(ep));
    --ctx->conn_num;
    pthread_spin_unlock(&ctx->conn_lock);
    if (ctx->ep_array != nullptr) qk_ep_array_remove(ctx->ep_array, ep->handle);
    // Workers that found it before the removal may still use it: it goes
    // once each of them has passed a quiescent point. Should the postponing
    // fail, the endpoint is lost rather than freed under a reader.
    rcu_postpone(ctx, ep_free_domain(ctx, ep), ep_totally_free, ep);
}

}  // namespace

// Picks the lowest-numbered domain that the endpoint uses and that has priority 0. With mask
// 0b0110, domain 1 at priority 1 and domain 2 at priority 0, the answer is 2.
uint32_t ep_free_domain(const qk_ctx_t* ctx, const qk_ep_t* ep) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        if ((ep->domain_mask & (1u << d)) != 0 && ctx->domains[d].priority == 0) return d;
    // With no match the last domain serves, or 0 when there are none, which keeps the subtraction
    // from wrapping.
    return ctx->domain_num > 0 ? ctx->domain_num - 1u : 0u;
}

// Monotonic nanoseconds, meant for differences: 2 s and 5 ns give 2000000005. A failed clock read
// gives 0, which callers do not tell apart from a time.
uint64_t get_now_time() {
    struct timespec ts;
    if (qk_mono_gettime(&ts) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to get monotonic clock time.\n");
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Gives the endpoint one zeroed block, with a slot for each worker, in every domain of the wanted
// service type. If domains 0 and 2 match, domain_mask becomes 0b101. It fails when nothing matches
// or an allocation fails; blocks already made are left for ep_totally_free.
int qk_ep_init_domain_data(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t service_type) {
    bool any = false;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ctx->domains[d].service_type != service_type) continue;
        // The bit goes with the allocation, so the free finds it either way.
        ep->domain_mask |= static_cast<uint16_t>(1u << d);
        ep->domain_data[d] = calloc(ctx->worker_num, QK_EP_DOMAIN_DATA_LEN);
        if (ep->domain_data[d] == nullptr) return -1;
        any = true;
    }
    return any ? 0 : -1;
}

int qk_ep_set_callbacks(qk_ctx_t* ctx, qk_ep_t* ep) {
    ep->send_cb = ctx->send_cb;
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const qk_worker_t& worker = ctx->workers[w];
        // Callback and context fall back separately: a worker with its own callback but no context
        // of its own gets the context-wide rx_ctx.
        ep->rx_cb[w].cb = worker.recv_cb != nullptr ? worker.recv_cb : ctx->recv_cb;
        ep->rx_cb[w].ctx = worker.rx_ctx != nullptr ? worker.rx_ctx : ctx->rx_ctx;
    }
    return 0;
}

// The handle is only compared, never dereferenced, so a stale one can be asked about. Zero is
// turned away first, because a null lookup result would compare equal to it.
bool qk_ep_is_live(const qk_ctx_t* ctx, uint64_t conn) {
    return conn != 0 && ctx->ep_array != nullptr &&
           reinterpret_cast<uint64_t>(qk_ep_array_find(ctx->ep_array, conn)) == conn;
}

qk_ep_t* qk_ep_alloc(qk_ctx_t* ctx, bool client, uint8_t* failed) {
    uint8_t missing = 0;
    if (failed == nullptr) failed = &missing;
    // One allocation holds the record, one rx_cb entry per worker and, for a client, two peer
    // buffers of QK_EP_TCP_PEER_LEN bytes. The tcp_peer pointers point inside it and must not be
    // freed separately.
    const size_t head = sizeof(qk_ep_t) + ctx->worker_num * sizeof(qk_ep_rx_cb_t);
    const size_t bytes = head + (client ? 2 * QK_EP_TCP_PEER_LEN : 0);
    // Zeroing matters to the failure path: ep_totally_free relies on unset pointers being null and
    // on an empty domain_mask.
    auto* ep = static_cast<qk_ep_t*>(calloc(1, bytes));
    if (ep == nullptr) {
        *failed = QK_EP_ALLOC_RECORD;
        return nullptr;
    }
    // Zero is a valid descriptor, so the zeroed field cannot stand for no socket.
    ep->fd = -1;
    ep->handle = reinterpret_cast<uint64_t>(ep);
    ep->refcount = 1;
    ep->state = QK_EP_STATE_INIT;
    pthread_spin_init(&ep->ch_lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&ep->ch_list);
    if (client) {
        char* peer = reinterpret_cast<char*>(ep) + head;
        ep->tcp_peer[0] = peer;
        ep->tcp_peer[1] = peer + QK_EP_TCP_PEER_LEN;
    }
    ep->ctrl_buf = static_cast<char*>(calloc(1, QK_EP_CTRL_BUF_LEN));
    ep->ch_array = qk_ep_array_create(QK_EP_ARRAY_CH_NUM);
    *failed = ep->ctrl_buf == nullptr ? QK_EP_ALLOC_CTRL_BUF : ep->ch_array == nullptr ? QK_EP_ALLOC_OTHER : 0;
    if (*failed == 0 && client) {
        ep->fail_time = static_cast<uint64_t*>(calloc(ctx->worker_num, sizeof(uint64_t)));
        ep->sec_ch_time = static_cast<uint64_t*>(calloc(ctx->worker_num, sizeof(uint64_t)));
        if (ep->fail_time == nullptr || ep->sec_ch_time == nullptr) *failed = QK_EP_ALLOC_OTHER;
    }
    if (*failed == 0 && qk_ep_init_domain_data(ctx, ep, client ? QK_SERVICE_CLIENT : QK_SERVICE_SERVER) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to get valid domain for ep.\n");
        *failed = QK_EP_ALLOC_OTHER;
    }
    if (*failed != 0) {
        // Freed directly, without rcu_postpone, because no worker has been able to find this
        // endpoint yet.
        ep_totally_free(ep);
        return nullptr;
    }
    qk_ep_set_callbacks(ctx, ep);
    // The outage clock starts at creation, so the first cost logged on becoming available covers
    // the whole setup.
    ep->unavail_ns = get_now_time();
    return ep;
}

// Takes void* so that rcu_postpone can call it. It also serves qk_ep_alloc, so it has to cope with
// a partly built endpoint.
void ep_totally_free(void* arg) {
    auto* ep = static_cast<qk_ep_t*>(arg);
    print_ep_ip(ep, "totally free ep\n");
    pthread_spin_destroy(&ep->ch_lock);
    ep->ch_num = 0;
    qk_list_init(&ep->ch_list);
    qk_ep_array_destroy(ep->ch_array);
    ep->ch_array = nullptr;
    qk_ctx_t* ctx = get_qk_ctx();
    // The flow control hook receives the endpoint, so it must run before the record is freed; by
    // then the channel list and array are already gone.
    if (ctx != nullptr && ctx->fc != nullptr && ctx->fc->fc_free_ep != nullptr) ctx->fc->fc_free_ep(ctx, ep);
    // Scans the full mask range rather than ctx->domain_num, since the context may be null here. A
    // bit whose calloc failed has a null pointer, which free ignores.
    for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d)
        if ((ep->domain_mask & (1u << d)) != 0) free(ep->domain_data[d]);
    free(ep->fail_time);
    free(ep->sec_ch_time);
    free(ep->ctrl_buf);
    free(ep);
}

// Events that a state does not list are ignored, and the result is 0 in every case. After a TIMER
// in WAITING the endpoint may have been handed over for freeing, so the caller must not keep using
// it.
int ep_transfer_state(qk_ep_t* ep, uint32_t event) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ep == nullptr || ctx == nullptr) return 0;
    switch (ep->state) {
        case QK_EP_STATE_INIT:
            if (event == QK_EP_EVENT_OPEN) {
                ep_enter_state(ep, QK_EP_STATE_INIT);
                ep_run_init(ctx, ep);
            } else if (event == QK_EP_EVENT_TIMER) {
                // Spaces out the timer's attempts by QK_EP_RECONNECT_MS; an OPEN event connects
                // without this wait.
                if (is_state_timeout(&ep->state_time, QK_EP_RECONNECT_MS)) {
                    ep_enter_state(ep, QK_EP_STATE_INIT);
                    ep_run_init(ctx, ep);
                }
            } else if (event == QK_EP_EVENT_CONNECTED) {
                ep_connected(ctx, ep);
            } else if (event == QK_EP_EVENT_CLOSE) {
                ep_drop(ctx, ep);
            }
            break;
        case QK_EP_STATE_ERROR:
            // Repeated errors just discard control bytes, so the application and the balancer hear
            // of the failure once.
            if (event == QK_EP_EVENT_ERROR)
                ep->ctrl_len = 0;
            else if (event == QK_EP_EVENT_CLOSE || event == QK_EP_EVENT_RESET)
                ep_drop(ctx, ep);
            break;
        case QK_EP_STATE_CONNECTED:
            if (event == QK_EP_EVENT_CLOSE || event == QK_EP_EVENT_RESET)
                ep_drop(ctx, ep);
            else if (event == QK_EP_EVENT_ERROR)
                ep_error(ctx, ep);
            else if (event == QK_EP_EVENT_OPEN || event == QK_EP_EVENT_CONNECTED || event == QK_EP_EVENT_TIMER)
                tick_channels(ep);
            break;
        case QK_EP_STATE_WAITING:
            // Channels reach the endpoint through their owner pointer, so it must outlive the last
            // of them.
            if (event == QK_EP_EVENT_TIMER && ep->ch_num == 0) ep_free(ctx, ep);
            break;
        default:  // DISCONNECTED lasts only inside the drop step
            break;
    }
    return 0;
}

// The balancer hears of each channel's connect and loss, the application only of the edges. With
// two channels, the first connect gives AVAILABLE, the second nothing; losing one gives nothing,
// losing the other gives UNAVAILABLE.
void channel_notify_state_change(qk_channel_t* ch, uint32_t old_state, uint32_t new_state) {
    qk_ep_t* ep = ch != nullptr ? ch->owner : nullptr;
    if (ep == nullptr) return;
    qk_ctx_t* ctx = get_qk_ctx();
    if (old_state == QK_CH_STATE_INIT && new_state == QK_CH_STATE_CONNECTED) {
        qk_ep_flags_set(ep, QK_EP_F_READY);
        qk_ep_mark_handshaken(ep);
        if ((ep->flags & QK_EP_F_AVAILABLE) == 0) {
            qk_ep_flags_set(ep, QK_EP_F_AVAILABLE);
            // The division turns nanoseconds into microseconds: an outage of 5000000 ns is logged
            // as 5000 us.
            print_ep_ip(ep, "conn enter available status, total cost %llu us.\n",
                        static_cast<unsigned long long>((get_now_time() - ep->unavail_ns) / 1000));
            give_status(ep, QK_CONN_STATUS_AVAILABLE);
        }
        ch->abnormal_since = 0;
        lb_update(ctx, nullptr, ch);
    } else if (old_state == QK_CH_STATE_CONNECTED && new_state == QK_CH_STATE_DISCONNECTED) {
        // Once ep_drop or ep_error has cleared the flag, channels going down afterwards do not
        // announce the same loss again.
        if ((ep->flags & QK_EP_F_AVAILABLE) != 0) {
            // The kinds call this with or without ch_lock; they change the
            // list only under rpc_lock, which the caller holds. A channel's
            // state is written on its worker too (a close seen there).
            bool any = false;
            // The scan includes ch itself, so its new state must be stored before this call;
            // otherwise it would count as still connected and hide the loss of the last channel.
            for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list && !any; l = l->next)
                any = __atomic_load_n(&qk_channel_of(l)->state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CONNECTED;
            if (!any) {
                qk_ep_flags_clear(ep, QK_EP_F_AVAILABLE);
                ep->unavail_ns = get_now_time();
                give_status(ep, QK_CONN_STATUS_UNAVAILABLE);
            }
        }
        ch->abnormal_since = ctx != nullptr ? get_current_time(ctx) : 0;
        lb_update(ctx, nullptr, ch);
    }
}

// QK_EP_F_EPOLL mirrors the kernel's registration and changes only when epoll_ctl succeeds.
// Without a socket, or when already registered, it returns -1 and leaves errno alone.
int add_ep_to_epoll(qk_ctx_t* ctx, qk_ep_t* ep, bool readable) {
    if ((ep->flags & QK_EP_F_SOCKET) == 0 || (ep->flags & QK_EP_F_EPOLL) != 0) return -1;
    epoll_event ev{};
    ev.events = readable ? EPOLLIN : (EPOLLOUT | EPOLLERR);
    ev.data.ptr = ep;
    const int rc = epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, ep->fd, &ev);
    if (rc == 0) qk_ep_flags_set(ep, QK_EP_F_EPOLL);
    return rc;
}

int modify_ep_in_epoll(qk_ctx_t* ctx, qk_ep_t* ep) {
    if ((ep->flags & QK_EP_F_SOCKET) == 0 || (ep->flags & QK_EP_F_EPOLL) == 0) return -1;
    epoll_event ev{};
    // MOD replaces the whole event, so data.ptr is set again. Dropping EPOLLOUT matters: a
    // connected socket is nearly always writable and would keep waking the control thread.
    ev.events = EPOLLIN;
    ev.data.ptr = ep;
    return epoll_ctl(ctx->epoll_fd, EPOLL_CTL_MOD, ep->fd, &ev);
}

int del_ep_from_epoll(qk_ctx_t* ctx, qk_ep_t* ep) {
    if ((ep->flags & QK_EP_F_EPOLL) == 0) return -1;
    const int rc = epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, ep->fd, nullptr);
    if (rc == 0) qk_ep_flags_clear(ep, QK_EP_F_EPOLL);
    return rc;
}

int add_asyncfd_to_epoll(int fd, void* dev) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) return -1;
    const int fl = fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the current ones are read first and kept. This
    // precedes registration so that a read after a wakeup cannot block the control thread.
    const int rc = fl < 0 ? fl : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    if (rc < 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to set async fd to non-blocking: %d.\n", errno);
        return rc;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The tag sits above QK_EPOLL_TAG_SHIFT and the mask keeps the pointer bits below it, so one
    // 64-bit value carries both. Endpoints register a bare pointer instead.
    ev.data.u64 = (QK_EPOLL_TAG_ASYNC << QK_EPOLL_TAG_SHIFT) |
                  (reinterpret_cast<uint64_t>(dev) & ((uint64_t{1} << QK_EPOLL_TAG_SHIFT) - 1));
    const int ret = epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    if (ret != 0) QK_LOG(QK_LOG_ERROR, "Failed to add async to epoll: %d.\n", errno);
    return ret;
}

// Call it while fd is still open, as epoll_ctl rejects a closed descriptor. The O_NONBLOCK set at
// registration stays on.
int del_asyncfd_from_epoll(int fd) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) return -1;
    return epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}
