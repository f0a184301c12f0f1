// The control thread and its requests. The thread waits on one epoll set,
// runs every cycle under the exclusive gate (so a cycle never overlaps a
// configuration call), and at its end runs the teardown itself.
#include "network/transport/spine/control.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/spine/server.h"

namespace {

qk_epoll_wait_fn_t g_epoll_wait = nullptr;  // atomic access; nullptr: epoll_wait
qk_ctrl_start_fn_t g_ctrl_start = nullptr;  // atomic access
qk_ctrl_created_fn_t g_ctrl_created = nullptr;  // atomic access
uint32_t g_ep_array_capacity = 0;  // atomic access; 0: QK_EP_ARRAY_EP_NUM
uint32_t g_ctrl_per_host_max = 0;  // atomic access; 0: QK_CTRL_PER_HOST_MAX

int call_epoll_wait(int epfd, epoll_event* events, int max, int timeout_ms) {
    const qk_epoll_wait_fn_t fn = __atomic_load_n(&g_epoll_wait, __ATOMIC_ACQUIRE);
    return fn != nullptr ? fn(epfd, events, max, timeout_ms) : epoll_wait(epfd, events, max, timeout_ms);
}

bool stop_requested(const qk_ctx_t* ctx) {
    return (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_STOP) != 0;
}

void free_pending_requests(qk_ctx_t* ctx) {
    void* obj;
    while (qk_ring_dequeue(ctx->ctrl_ring, &obj) == 0) free(obj);
}

// At the teardown the calls still queued (the kinds' channel-list changes)
// run before the endpoints go: a channel whose listing or delisting were
// dropped would never be freed. Other requests are freed unhandled.
void run_pending_calls(qk_ctx_t* ctx) {
    void* obj;
    while (qk_ring_dequeue(ctx->ctrl_ring, &obj) == 0) {
        auto* req = static_cast<qk_ctrl_req_t*>(obj);
        if (req->kind == QK_CTRL_REQ_CHANNEL && req->channel.action == QK_CTRL_ACT_CALL && req->channel.fn != nullptr)
            req->channel.fn(req->channel.arg, req->channel.arg8);
        free(req);
    }
}

// Undoes what qk_init_connection built, in reverse; each step copes with a
// part that was never built.
void release_connection_state(qk_ctx_t* ctx) {
    if (ctx->ctrl_ring != nullptr) {
        free_pending_requests(ctx);
        qk_ring_free(ctx->ctrl_ring);
        ctx->ctrl_ring = nullptr;
    }
    if (ctx->event_fd >= 0) {
        if (ctx->epoll_fd >= 0) epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, ctx->event_fd, nullptr);
        close(ctx->event_fd);
        ctx->event_fd = -1;
    }
    if (ctx->ep_array != nullptr) {
        qk_ep_array_destroy(ctx->ep_array);
        ctx->ep_array = nullptr;
    }
    if (ctx->epoll_fd >= 0) {
        close(ctx->epoll_fd);
        ctx->epoll_fd = -1;
    }
}

void proc_channel_req(qk_ctrl_req_t* req) {
    qk_channel_t* ch = req->channel.ch;
    switch (req->channel.action) {
        case QK_CTRL_ACT_RESET:
            if (ch != nullptr)
                print_ep_ip(ch->owner, "channel 0x%lx occur ep error, need to reset QP\n",
                            reinterpret_cast<unsigned long>(ch));
            channel_transfer_state(ch, QK_CH_EVENT_RESET, 0);
            break;
        case QK_CTRL_ACT_CALL:
            if (req->channel.fn != nullptr) req->channel.fn(req->channel.arg, req->channel.arg8);
            break;
        default:
            break;
    }
}

void qk_proc_internal_mr_msg(qk_ctx_t* ctx, qk_ctrl_req_t* req) {
    qk_mr_t* mr = req->mr.mr;
    const uint8_t k = req->mr.trans;
    const qk_transport_t* t = k < QK_TRANS_NUM ? ctx->transports[k] : nullptr;
    if (mr == nullptr) return;
    const uint32_t end = uint32_t{req->mr.first} + req->mr.count;
    for (uint32_t i = req->mr.first; i < end; ++i) {
        mr->window = i;
        if (t == nullptr || t->reg_mr == nullptr) continue;
        if (t->reg_mr(ctx, mr) != 0) {
            QK_LOG(QK_LOG_ERROR, "Not initialized, or transport is NULL.\n");
            break;
        }
    }
}

// Only what is queued now: a request posted while this runs waits for its own
// wake-up, so a busy producer cannot keep the cycle here.
void proc_requests(qk_ctx_t* ctx) {
    qk_eventfd_wait(ctx);
    uint32_t n = qk_ring_count(ctx->ctrl_ring);
    if (n > QK_CTRL_RING_SLOTS) n = QK_CTRL_RING_SLOTS;
    for (; n > 0; --n) {
        void* obj;
        if (qk_ring_dequeue(ctx->ctrl_ring, &obj) != 0) break;
        auto* req = static_cast<qk_ctrl_req_t*>(obj);
        if (req->kind == QK_CTRL_REQ_CHANNEL)
            proc_channel_req(req);
        else if (req->kind == QK_CTRL_REQ_MR)
            qk_proc_internal_mr_msg(ctx, req);
        free(req);
    }
}

void proc_ep_event(qk_ctx_t* ctx, qk_ep_t* ep, uint32_t events) {
    if ((events & EPOLLIN) != 0) {
        if ((ep->flags & QK_EP_F_LISTEN) != 0)
            accept_new_connection(ctx, ep);
        else
            qk_ep_read_ctrl(ctx, ep);
    } else if ((events & EPOLLERR) != 0) {
        // A refused connect. The socket stays open: the timer connects again
        // on it. Linux would answer that next connect with this attempt's
        // error instead of trying, so the failed attempt is dissolved first.
        if (ep->state == QK_EP_STATE_INIT) {
            print_ep_ip(ep, "[epoll] client ep connect to server failed\n");
            qk_ep_flags_clear(ep, QK_EP_F_CONNECTING);
            del_ep_from_epoll(ctx, ep);
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            connect(ep->fd, &none, sizeof(none));
        }
    } else if ((events & EPOLLOUT) != 0) {
        modify_ep_in_epoll(ctx, ep);
        qk_ep_flags_clear(ep, QK_EP_F_CONNECTING);
        print_ep_ip(ep, "[epoll] client ep connect to server success\n");
        ep_transfer_state(ep, QK_EP_EVENT_CONNECTED);
    }
}

// Every listener, with the connections it accepted. The next link first:
// the destroy unlinks the listener.
void destroy_listeners(qk_ctx_t* ctx) {
    for (qk_list_t* l = ctx->listen_list.next; l != &ctx->listen_list;) {
        qk_list_t* next = l->next;
        destroy_server_ep(ctx, qk_ep_listen_of(l));
        l = next;
    }
}

// The teardown closes every connection whatever its open count, so that
// none outlives the context: one close that is the last. Those with no open
// left are closing already.
void close_for_teardown(qk_ctx_t* ctx) {
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list;) {
        qk_list_t* next = l->next;
        qk_ep_t* ep = qk_ep_of(l);
        if (ep->refcount > 0) {
            ep->refcount = 1;
            close_connection_internal(ep->handle);
        }
        l = next;
    }
}

// Checkpoints 5 (endpoints in ERROR) and 8 (workers that stopped polling),
// through the health table when there is one. 0 or the registration's code,
// with nothing left registered on failure.
int register_checkpoints(qk_ctx_t* ctx) {
    const qk_health_t* h = ctx->health;
    if (h == nullptr || h->checkpoint_register == nullptr) return 0;
    int ret = h->checkpoint_register(ctx, QK_HC_CP_EP, nullptr);
    if (ret != 0) return ret;
    ret = h->checkpoint_register(ctx, QK_HC_CP_WORKER_POLL, worker_poll_gap);
    if (ret != 0 && h->checkpoint_unregister != nullptr) h->checkpoint_unregister(ctx, QK_HC_CP_EP, nullptr);
    return ret;
}

void unregister_checkpoints(qk_ctx_t* ctx) {
    const qk_health_t* h = ctx->health;
    if (h == nullptr || h->checkpoint_unregister == nullptr) return;
    h->checkpoint_unregister(ctx, QK_HC_CP_EP, nullptr);
    h->checkpoint_unregister(ctx, QK_HC_CP_WORKER_POLL, worker_poll_gap);
}

// After an epoll failure: no more events, only the stop bit.
void wait_for_stop(const qk_ctx_t* ctx) {
    const timespec step = {0, QK_CTRL_WAIT_MS * 1000000L};
    while (!stop_requested(ctx)) nanosleep(&step, nullptr);
}

}  // namespace

void worker_poll_gap(qk_ctx_t* ctx, void* values, void* obj) {
    const auto* w = static_cast<const qk_worker_t*>(obj);
    // Stamped by the worker's own thread in PollCompletion.
    const uint64_t last = __atomic_load_n(&w->last_poll, __ATOMIC_RELAXED);
    const uint64_t now = get_current_time(ctx);
    *static_cast<uint64_t*>(values) = last != 0 && now > last ? now - last : 0;
}

void qk_set_epoll_wait(qk_epoll_wait_fn_t fn) { __atomic_store_n(&g_epoll_wait, fn, __ATOMIC_RELEASE); }

void qk_set_ctrl_start(qk_ctrl_start_fn_t fn) { __atomic_store_n(&g_ctrl_start, fn, __ATOMIC_RELEASE); }

void qk_set_ctrl_created(qk_ctrl_created_fn_t fn) { __atomic_store_n(&g_ctrl_created, fn, __ATOMIC_RELEASE); }

void qk_set_ep_array_capacity(uint32_t n) { __atomic_store_n(&g_ep_array_capacity, n, __ATOMIC_RELEASE); }

void qk_set_ctrl_per_host_max(uint32_t n) { __atomic_store_n(&g_ctrl_per_host_max, n, __ATOMIC_RELEASE); }

void qk_eventfd_notify(qk_ctx_t* ctx) {
    const uint64_t one = 1;
    const ssize_t n = write(ctx->event_fd, &one, sizeof(one));
    if (n != static_cast<ssize_t>(sizeof(one)))
        QK_LOG(QK_LOG_ERROR, "eventfd write error, n %d, errno %d.\n", static_cast<int>(n), errno);
}

void qk_eventfd_wait(qk_ctx_t* ctx) {
    const ssize_t n = read(ctx->event_fd, &ctx->event_buf, sizeof(ctx->event_buf));
    if (n != static_cast<ssize_t>(sizeof(ctx->event_buf)))
        QK_LOG(QK_LOG_ERROR, "eventfd read error, n %d, errno %d.\n", static_cast<int>(n), errno);
}

int qk_ctrl_req_post(qk_ctx_t* ctx, qk_ctrl_req_t* req) {
    if (qk_ring_enqueue(ctx->ctrl_ring, req) != 0) {
        free(req);
        return -1;
    }
    qk_eventfd_notify(ctx);
    return 0;
}

void qk_ep_state_timeout_proc(qk_ctx_t* ctx) {
    uint32_t idle = 0;
    // The next link first: the free step unlinks the endpoint.
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list;) {
        qk_list_t* next = l->next;
        qk_ep_t* ep = qk_ep_of(l);
        // A control connection that never finished its handshake holds an
        // endpoint slot: it goes (its free step may run at once below).
        if (qk_handshake_expired(ep)) {
            close_connection_internal(ep->handle);
            ++idle;
        }
        ep_transfer_state(ep, QK_EP_EVENT_TIMER);
        l = next;
    }
    if (idle == 0) return;
    ctx->idle_ctrl_closed += idle;
    QK_LOG_LIMITED_N(1, 1000000u, get_current_time(ctx), QK_LOG_WARNING,
                     "closed %u accepted control connections whose handshake did not finish within %u ms.<total:%llu>\n",
                     idle, QK_EP_HANDSHAKE_TIMEOUT_MS, static_cast<unsigned long long>(ctx->idle_ctrl_closed));
}

int qk_proc_connection_event_internal(qk_ctx_t* ctx, epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == 0) continue;
        const uint64_t tag = data >> QK_EPOLL_TAG_SHIFT;
        if (tag == QK_EPOLL_TAG_EVENTFD)
            proc_requests(ctx);
        else if (tag == QK_EPOLL_TAG_ASYNC)
            qk_proc_async_event(ctx, reinterpret_cast<ibv_context*>(data & ((uint64_t{1} << QK_EPOLL_TAG_SHIFT) - 1)));
        else
            proc_ep_event(ctx, reinterpret_cast<qk_ep_t*>(data), events[i].events);
    }
    qk_resume_listeners(ctx);
    qk_ep_state_timeout_proc(ctx);
    update_clock(ctx);
    if (ctx->health != nullptr && ctx->health->checkpoint_run != nullptr) ctx->health->checkpoint_run(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) rcu_try_free(ctx, d, 0);
    return 0;
}

void qk_proc_connection_event(qk_ctx_t* ctx, epoll_event* events, int count) {
    rpc_call(QK_RPC_FN(qk_proc_connection_event_internal), reinterpret_cast<uint64_t>(ctx),
             reinterpret_cast<uint64_t>(events), static_cast<uint64_t>(count));
}

void* qk_transport_connection_main(void* arg) {
    auto* ctx = static_cast<qk_ctx_t*>(arg);
    // Nothing runs before the starter stored this thread's id: the thread
    // itself compares it (the teardown's direct calls).
    while (__atomic_load_n(&ctx->ctrl_go, __ATOMIC_ACQUIRE) == 0) {
        __atomic_store_n(&ctx->ctrl_waiting, 1, __ATOMIC_RELEASE);  // the seam's sign that it waits
        sched_yield();
    }
    const qk_ctrl_start_fn_t observe = __atomic_load_n(&g_ctrl_start, __ATOMIC_ACQUIRE);
    if (observe != nullptr) observe(ctx);
    epoll_event events[QK_CTRL_MAX_EVENTS];
    while (!stop_requested(ctx)) {
        const int n = call_epoll_wait(ctx->epoll_fd, events, QK_CTRL_MAX_EVENTS, QK_CTRL_WAIT_MS);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Workers may still be in SendMessage and PollCompletion on this
            // context: tearing down here would free it under them. Report and
            // keep it until QkExit asks.
            QK_LOG(QK_LOG_FATAL, "epoll_wait wrong, errno %d.\n", errno);
            if (ctx->health_cb != nullptr) ctx->health_cb(0, nullptr);
            wait_for_stop(ctx);
            break;
        }
        qk_proc_connection_event(ctx, events, n);
    }
    qk_exit();
    return nullptr;
}

int qk_init_connection(qk_ctx_t* ctx) {
    ctx->epoll_fd = -1;
    ctx->event_fd = -1;
    pthread_spin_init(&ctx->conn_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&ctx->listen_lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&ctx->conn_list);
    qk_list_init(&ctx->listen_list);
    ctx->conn_num = 0;
    ctx->listen_num = 0;
    int ret = QK_ERR_NOT_INIT;
    bool registered = false;
    ctx->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (ctx->epoll_fd < 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to create epoll fd, errno %d\n", errno);
        goto fail;
    }
    {
        const uint32_t capacity = __atomic_load_n(&g_ep_array_capacity, __ATOMIC_ACQUIRE);
        ctx->ep_array = qk_ep_array_create(capacity != 0 ? capacity : QK_EP_ARRAY_EP_NUM);
        const uint32_t per_host = __atomic_load_n(&g_ctrl_per_host_max, __ATOMIC_ACQUIRE);
        ctx->ctrl_per_host_max = per_host != 0 ? per_host : QK_CTRL_PER_HOST_MAX;
    }
    if (ctx->ep_array == nullptr) goto fail;
    ctx->ctrl_ring = qk_ring_create(QK_CTRL_RING_SLOTS);
    if (ctx->ctrl_ring == nullptr) goto fail;
    ctx->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctx->event_fd < 0) QK_LOG(QK_LOG_ERROR, "Failed to create eventfd, errno %d.\n", errno);
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = QK_EPOLL_EVENTFD_DATA;
        if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, ctx->event_fd, &ev) != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to add notify fd, errno %d\n", errno);
            goto fail;
        }
    }
    ret = register_checkpoints(ctx);
    if (ret != 0) goto fail;
    registered = true;
    {
        pthread_t t;
        const int rc = pthread_create(&t, nullptr, qk_transport_connection_main, ctx);
        if (rc != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to create connection thread,errno %d\n", rc);
            ret = QK_ERR_PTHREAD;
            goto fail;
        }
        if (const qk_ctrl_created_fn_t created = __atomic_load_n(&g_ctrl_created, __ATOMIC_ACQUIRE))
            created(ctx);
        pthread_setname_np(t, "qk_ctrl");
        ctx->ctrl_thread = t;
        __atomic_store_n(&ctx->ctrl_go, 1, __ATOMIC_RELEASE);
    }
    return 0;
fail:
    if (registered) unregister_checkpoints(ctx);
    release_connection_state(ctx);
    pthread_spin_destroy(&ctx->conn_lock);
    pthread_spin_destroy(&ctx->listen_lock);
    return ret;
}

void qk_destroy_connection(qk_ctx_t* ctx) {
    if (ctx->ctrl_ring != nullptr) run_pending_calls(ctx);
    destroy_listeners(ctx);
    if (ctx->ctrl_ring != nullptr) {
        // Requests nobody will handle now are the producers' allocations.
        free_pending_requests(ctx);
        qk_ring_free(ctx->ctrl_ring);
        ctx->ctrl_ring = nullptr;
    }
    if (ctx->event_fd >= 0) {
        epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, ctx->event_fd, nullptr);
        close(ctx->event_fd);
        ctx->event_fd = -1;
    }
    close_for_teardown(ctx);
    __atomic_fetch_or(&ctx->stop, QK_CTX_FORCE_EXIT, __ATOMIC_SEQ_CST);
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        if (ctx->rcu[d] != nullptr) rcu_clean(ctx, d);
    if (!qk_list_empty(&ctx->conn_list)) {
        qk_ep_state_timeout_proc(ctx);
        // The endpoints that step freed must go while flow control, whose
        // records they hold, still exists: it is cleaned right after this.
        for (uint32_t d = 0; d < ctx->domain_num; ++d)
            if (ctx->rcu[d] != nullptr) rcu_clean(ctx, d);
    }
    if (ctx->ep_array != nullptr) {
        qk_ep_array_destroy(ctx->ep_array);
        ctx->ep_array = nullptr;
    }
    pthread_spin_destroy(&ctx->conn_lock);
    pthread_spin_destroy(&ctx->listen_lock);
    qk_list_init(&ctx->conn_list);
    qk_list_init(&ctx->listen_list);
    ctx->conn_num = 0;
    ctx->listen_num = 0;
    if (ctx->epoll_fd >= 0) {
        close(ctx->epoll_fd);
        ctx->epoll_fd = -1;
    }
    unregister_checkpoints(ctx);
}
