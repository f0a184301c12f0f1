// The data path: SendMessage, PollCompletion, ReturnMem, the callback
// registrations and GetConnInfo. None of these takes the API lock: they run
// on worker threads next to the control thread and find endpoints and
// channels through the lock-free arrays, and each worker id is driven by one
// thread, so the per-worker counters are plain fields.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/spine/sched.h"

namespace {

constexpr uint64_t kNoChannelWindowUs = 100000;
constexpr uint64_t kFlowControlWindowUs = 1000000;
constexpr uint64_t kPostFailWindowUs = 50000;
constexpr uint64_t kConnStateWindowUs = 1000000;
constexpr uint64_t kHeaderWindowUs = 1000000;

qk_worker_t* worker_of(qk_ctx_t* ctx, uint16_t worker_id) {
    return ctx != nullptr && ctx->workers != nullptr && worker_id < ctx->worker_num ? &ctx->workers[worker_id]
                                                                                      : nullptr;
}

// The endpoint's counters of one (domain, worker).
qk_ep_dstat_t* ep_dstat(qk_ctx_t* ctx, qk_ep_t* ep, uint32_t domain, uint16_t worker) {
    if (domain >= QK_MAX_DOMAIN_NUM || ep->domain_data[domain] == nullptr || worker >= ctx->worker_num)
        return nullptr;
    return static_cast<qk_ep_dstat_t*>(ep->domain_data[domain]) + worker;
}

// The endpoint behind a handle the application gave, when it is live.
qk_ep_t* live_ep(qk_ctx_t* ctx, uint64_t conn) {
    return qk_ep_is_live(ctx, conn) ? reinterpret_cast<qk_ep_t*>(conn) : nullptr;
}

// The limiter's time when there is no context, and so no transport clock:
// the monotonic clock in microseconds. A constant would never open a new
// window, and the line would stop for good after its first eight.
uint64_t no_ctx_now_us() { return mon_now() / 1000; }

qk_ctx_t* ctx_or_log() {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
    return ctx;
}

// A live endpoint, or the accepted one whose new-connection callback is
// running: the registrations and GetConnInfo take it too.
qk_ep_t* callback_ep(qk_ctx_t* ctx, uint64_t conn) {
    if (qk_ep_t* ep = live_ep(ctx, conn)) return ep;
    qk_ep_t* accepting = __atomic_load_n(&ctx->accepting_ep, __ATOMIC_ACQUIRE);
    return conn != 0 && accepting != nullptr && accepting->handle == conn ? accepting : nullptr;
}

qk_ep_t* registered_ep(qk_ctx_t* ctx, uint64_t conn) {
    qk_ep_t* ep = callback_ep(ctx, conn);
    // A handle that is not live is never read through: the endpoint's own
    // handle is logged as 0.
    if (ep == nullptr)
        QK_LOG(QK_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0ul,
               static_cast<unsigned long>(conn));
    return ep;
}

// The receive callback and the receive context are registered by the same
// rules: conn 0 sets the context's default (worker id 0xFFFF) or a worker's;
// a connection's whole-connection form fills each worker slot that still
// holds a default (or nothing), keeping one set for that connection and
// worker; a worker id sets that worker's slot.
template <class T>
int register_rx(uint64_t conn, uint16_t worker_id, T value, T qk_ctx_t::*ctx_field, T qk_worker_t::*worker_field,
                T qk_ep_rx_cb_t::*ep_field) {
    qk_ctx_t* ctx = ctx_or_log();
    if (ctx == nullptr) return -1;
    if (worker_id != QK_ALL_WORKERS && worker_id >= ctx->worker_num) {
        QK_LOG(QK_LOG_ERROR, "Wrong sub_queue, sub_queue %d, worker_num is %d.\n", worker_id, ctx->worker_num);
        return -1;
    }
    if (conn == 0) {
        if (worker_id == QK_ALL_WORKERS)
            ctx->*ctx_field = value;
        else
            ctx->workers[worker_id].*worker_field = value;
        return 0;
    }
    qk_ep_t* ep = registered_ep(ctx, conn);
    if (ep == nullptr) return -1;
    if (worker_id != QK_ALL_WORKERS) {
        ep->rx_cb[worker_id].*ep_field = value;
        return 0;
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        T& slot = ep->rx_cb[w].*ep_field;
        if (slot == nullptr || slot == ctx->workers[w].*worker_field || slot == ctx->*ctx_field) slot = value;
    }
    return 0;
}

qk_send_message_fn_t g_send_seam = nullptr;  // atomic access
qk_return_mem_fn_t g_return_seam = nullptr;

}  // namespace

void qk_set_send_message_seam(qk_send_message_fn_t fn) { __atomic_store_n(&g_send_seam, fn, __ATOMIC_RELEASE); }
void qk_set_return_mem_seam(qk_return_mem_fn_t fn) { __atomic_store_n(&g_return_seam, fn, __ATOMIC_RELEASE); }

int send_message_internal(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg, Mode* mode,
                          uint8_t* msg_class, void* send_ctx) {
    if (const qk_send_message_fn_t seam = __atomic_load_n(&g_send_seam, __ATOMIC_ACQUIRE))
        return seam(ctx, ep, worker, msg, mode, msg_class, send_ctx);
    // The send work request lives in the meta block right after the header's
    // room: a longer header would be overwritten by it, and the peer would get
    // (and drop the channel over) a header that is not the one written.
    if (msg->iov_num < 1 || msg->iov == nullptr || msg->iov[0].iov_len > ctx->tx_wr_off) {
        QK_LOG_LIMITED(kHeaderWindowUs, get_current_time(ctx), QK_LOG_ERROR,
                       "ep 0x%lx header of %lu bytes does not fit the %u bytes before the send work request, "
                       "message refused.\n",
                       static_cast<unsigned long>(ep->handle),
                       static_cast<unsigned long>(msg->iov_num >= 1 && msg->iov != nullptr ? msg->iov[0].iov_len : 0),
                       static_cast<unsigned>(ctx->tx_wr_off));
        return QK_ERR_INVALID;
    }
    auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(msg->iov[0].iov_base) + ctx->tx_wr_off);
    qk_channel_t* ch = ctx->lb != nullptr && ctx->lb->lb_select_channel != nullptr
                           ? ctx->lb->lb_select_channel(ctx, worker, ep, mode)
                           : nullptr;
    if (ch == nullptr) {
        QK_LOG_LIMITED(kNoChannelWindowUs, get_current_time(ctx), QK_LOG_WARNING,
                       "ep 0x%lx No available channel, worker id %d channel priority %d remote worker id %d.\n",
                       static_cast<unsigned long>(ep->handle), worker->id, mode->priority, mode->remote_sub_queue);
        return QK_ERR_NO_CHANNEL;
    }
    // The RDMA kinds carry the header's length as a count of 4-byte words,
    // 1 to 32 of them: any other length would arrive as another.
    const size_t hdr = msg->iov[0].iov_len;
    const bool rdma = ch->kind != nullptr && (ch->kind->kind == QK_TRANS_RC || ch->kind->kind == QK_TRANS_XRC);
    if (rdma && (hdr == 0 || hdr % 4 != 0 || hdr > 128)) {
        QK_LOG_LIMITED(kHeaderWindowUs, get_current_time(ctx), QK_LOG_ERROR,
                       "ep 0x%lx header of %lu bytes is not 4 to 128 bytes in whole words, message refused.\n",
                       static_cast<unsigned long>(ep->handle), static_cast<unsigned long>(hdr));
        return QK_ERR_INVALID;
    }
    const bool fc = ctx->fc != nullptr && ctx->fc->fc_take_credit != nullptr;
    if (fc && ctx->fc->fc_take_credit(ctx, ep, mode->remote_sub_queue, 1, ch->domain_idx) != 0) {
        QK_LOG_LIMITED(kFlowControlWindowUs, get_current_time(ctx), QK_LOG_WARNING,
                       "Send limit by flow control, ep 0x%lx, worker_id %d channel priority %d remote_sub_queue %d.\n",
                       static_cast<unsigned long>(ep->handle), worker->id, mode->priority, mode->remote_sub_queue);
        return QK_ERR_FC_LIMIT;
    }
    wr->ch = ch;
    wr->tx.cleared = nullptr;
    wr->tx.send_ctx = send_ctx;
    wr->tx.status = 0;
    wr->tx.worker_id = static_cast<uint8_t>(worker->id);
    wr->tx.cls = msg_class != nullptr ? static_cast<uint8_t>(*msg_class & 0x0f) : 0;
    // Another thread's completion path may read the count.
    __atomic_store_n(&wr->tx.done, 0, __ATOMIC_RELEASE);
    int ret = qk_hook_run(QK_HOOK_TYPE_PRE_SEND, ctx, worker, wr, msg, mode);
    if (ret == QK_HOOK_CONTINUE)
        ret = ch->kind != nullptr && ch->kind->post_send != nullptr
                  ? ch->kind->post_send(ctx, worker, ch, wr, msg, mode)
                  : QK_ERR_NOT_SUPPORTED;
    if (ret == 0) {
        if (qk_ep_dstat_t* s = ep_dstat(ctx, ep, ch->domain_idx, worker->id)) ++s->tx;
        // One writer (this worker); the health checks read it on the control thread.
        if (ch->domain_idx < QK_MAX_DOMAIN_NUM) {
            uint64_t* c = &worker->dstat[ch->domain_idx].stat_tx;
            __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
        }
        return 0;
    }
    if (fc && ctx->fc->fc_return_credit != nullptr)
        ctx->fc->fc_return_credit(ctx, ep, mode->remote_sub_queue, 1, ch->domain_idx);
    QK_LOG_LIMITED(kPostFailWindowUs, get_current_time(ctx), QK_LOG_WARNING,
                   "Failed to post send, errno %d, ep = 0x%lx, ch = 0x%lx, worker id %d.\n", ret,
                   static_cast<unsigned long>(ep->handle), reinterpret_cast<unsigned long>(ch), worker->id);
    return ret;
}

int SendMessage(uint64_t conn, uint16_t worker_id, BufVectorT* msgs, int count, Mode* mode, void* send_ctx,
                int* sent) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG_RATE(no_ctx_now_us(), QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
        return QK_ERR_NOT_INIT;
    }
    qk_worker_t* worker = worker_of(ctx, worker_id);
    qk_ep_t* ep = live_ep(ctx, conn);
    if (sent == nullptr || ep == nullptr || worker == nullptr || count > QK_MAX_SEND_BATCH ||
        (count > 0 && (msgs == nullptr || mode == nullptr))) {
        QK_LOG(QK_LOG_ERROR, "Invalid param, ep->conn 0x%lx, conn 0x%lx num %d, max %d.\n",
               static_cast<unsigned long>(ep != nullptr ? ep->handle : 0), static_cast<unsigned long>(conn), count,
               QK_MAX_SEND_BATCH);
        return QK_ERR_BAD_CONN;
    }
    *sent = 0;
    if ((worker->flags & QK_WORKER_ACTIVE) == 0) {
        QK_LOG(QK_LOG_ERROR, "worker id %d is not valid\n", worker_id);
        return QK_ERR_BAD_WORKER;
    }
    if (__atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) == QK_EP_STATE_ERROR) {
        QK_LOG_LIMITED(kConnStateWindowUs, get_current_time(ctx), QK_LOG_ERROR,
                       "ep 0x%lx is in error state, could never be recovered\n", static_cast<unsigned long>(conn));
        return QK_ERR_CONN_ERROR;
    }
    const uint16_t ep_flags = qk_ep_flags(ep);
    if ((ep_flags & QK_EP_F_READY) == 0) {
        QK_LOG_LIMITED(kConnStateWindowUs, get_current_time(ctx), QK_LOG_INFO,
                       "ep 0x%lx is in initialization<flags:0x%x>\n", static_cast<unsigned long>(conn), ep_flags);
        return QK_ERR_CONN_INIT;
    }
    int ret = 0;
    int n = 0;
    for (; n < count; ++n) {
        ret = send_message_internal(ctx, ep, worker, &msgs[n], mode, nullptr, send_ctx);
        if (ret != 0) break;
    }
    *sent = n;
    worker->stat_tx += static_cast<uint64_t>(n);
    return ret;
}

int PollCompletion(uint16_t worker_id, uint8_t service_type, uint8_t priority, int budget) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG_RATE(no_ctx_now_us(), QK_LOG_ERROR,
                    "Not initialized, or Wrong worker ID. worker id %d, worker num %d \n", worker_id, 0);
        return 0;
    }
    qk_worker_t* worker = worker_of(ctx, worker_id);
    if (worker == nullptr || ctx->sched == nullptr || ctx->sched->next_poller == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d, worker num %d \n", worker_id,
               ctx->worker_num);
        return 0;
    }
    uint32_t d = 0;
    while (d < ctx->domain_num &&
           (ctx->domains[d].priority != priority || ctx->domains[d].service_type != service_type))
        ++d;
    if (d == ctx->domain_num) {
        QK_LOG(QK_LOG_ERROR, "could not get domain id, service type %d, channel priority %d.\n", service_type,
               priority);
        return 0;
    }
    const bool timed = (__atomic_load_n(&ctx->opt_flags, __ATOMIC_RELAXED) & 0x1) != 0;
    int left = budget;
    for (uint32_t j = 0;; ++j) {
        qk_poller_t* p = ctx->sched->next_poller(ctx, worker, d, j);
        if (p == nullptr) break;
        const uint64_t start = timed ? qk_perf_now() : 0;
        qk_hook_run(QK_HOOK_TYPE_PRE_POLL, ctx, worker, p, &d);
        left -= p->fn(ctx, worker, d, p->arg, left);
        qk_hook_run(QK_HOOK_TYPE_POST_POLL, ctx, worker, p, &d);
        if (timed) qk_poller_account(p, qk_perf_now() - start);
    }
    // The control thread's health checks read both while the worker polls.
    __atomic_store_n(&worker->poll_count, worker->poll_count + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&worker->last_poll, get_current_time(ctx), __ATOMIC_RELAXED);
    // Only a reader the worker's start activated records its progress: a poll
    // after QkWorkerExit, or of a domain the worker does not serve, would
    // otherwise turn the node on, and every later deferred free of the domain
    // would wait for a worker that never polls it again.
    if (d < QK_MAX_DOMAIN_NUM && ctx->rcu[d] != nullptr &&
        __atomic_load_n(&worker->rcu_node[d].seen, __ATOMIC_RELAXED) != 0)
        rcu_record_quiescent(ctx, d, &worker->rcu_node[d]);
    return budget - left;
}

void qk_poller_account(qk_poller_t* p, uint64_t ns) {
    if (ns > p->max_ns) p->max_ns = ns;
    p->total_ns += ns;
    ++p->runs;
    const uint64_t edges[QK_POLLER_HIST_NUM] = {50, 100, 200, 1000, 10000};
    for (int b = QK_POLLER_HIST_NUM - 1; b >= 0; --b) {
        if (ns > edges[b]) {
            ++p->hist[b];
            break;
        }
    }
}

void ReturnMem(BufVectorT* msg) {
    if (const qk_return_mem_fn_t seam = __atomic_load_n(&g_return_seam, __ATOMIC_ACQUIRE)) {
        seam(msg);
        return;
    }
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG_RATE(no_ctx_now_us(), QK_LOG_ERROR, "QK context not initialized or already exit.\n");
        return;
    }
    if (msg == nullptr || msg->iov_num < 1 || msg->iov == nullptr) return;
    const auto addr = reinterpret_cast<uint64_t>(msg->iov[0].iov_base);
    const qk_mr_t* mr = get_mr_by_range(ctx, addr, msg->iov[0].iov_len);
    if (mr == nullptr || (mr->flags & QK_MR_META_RX) == 0) {
        QK_LOG(QK_LOG_ERROR, "The first iov of message is not META_RX.\n");
        return;
    }
    auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(msg->iov[0].iov_base) + ctx->rx_wr_off);
    const uint8_t wid = wr->rx.worker_id;
    if (wid >= ctx->worker_num) {
        QK_LOG(QK_LOG_ERROR, "Wrong worker id in rx WR, recv worker id is %d, worker_num is %d.\n", wid,
               ctx->worker_num);
        return;
    }
    qk_channel_t* ch = wr->ch;
    if (ch == nullptr) {
        QK_LOG(QK_LOG_WARNING, "No channel in rx WR.\n");
        return;
    }
    qk_worker_t* worker = &ctx->workers[wid];
    ++worker->stat_rx_done;
    if (qk_hook_run(QK_HOOK_TYPE_PRE_RETURN_MEM, ctx, worker, wr) != QK_HOOK_CONTINUE) return;
    // Once the kind has it back, the work request may be another message's
    // on another thread: everything needed afterwards is read first.
    qk_ep_t* ep = ch->owner;
    const uint32_t ch_domain = ch->domain_idx;
    const uint32_t d = wr->rx.cls >> 4;
    if (ch->kind != nullptr && ch->kind->return_rx_wr != nullptr) ch->kind->return_rx_wr(ctx, worker, wr, msg);
    if (d < QK_MAX_DOMAIN_NUM) {
        // The kinds count receives on the thread that polled the queue,
        // which need not be this worker's.
        const qk_worker_dstat_t& s = worker->dstat[d];
        const uint64_t returned = __atomic_load_n(&s.returned, __ATOMIC_RELAXED);
        const uint64_t received = __atomic_load_n(&s.received, __ATOMIC_RELAXED);
        // The kind counted the return. More returns than receives means a
        // message went back twice: its buffers may already be someone else's.
        if (returned > received) {
            QK_LOG(QK_LOG_FATAL, "Worker %d domain %u returned %llu messages but received %llu.\n", wid, d,
                   static_cast<unsigned long long>(returned), static_cast<unsigned long long>(received));
            fprintf(stderr, "qk transport: worker %d domain %u returned %llu messages but received %llu\n", wid, d,
                    static_cast<unsigned long long>(returned), static_cast<unsigned long long>(received));
            abort();
        }
    }
    // Flow control's timer reads the count on another worker.
    if (ep != nullptr)
        if (qk_ep_dstat_t* es = ep_dstat(ctx, ep, ch_domain, wid)) __atomic_fetch_add(&es->returned, 1, __ATOMIC_RELAXED);
}

int RegisterConnStatusCallback(uint64_t conn, qk_status_cb_t cb, void* user) {
    qk_ctx_t* ctx = ctx_or_log();
    if (ctx == nullptr) return -1;
    qk_ep_t* ep = callback_ep(ctx, conn);
    if (ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Wrong connection ID, conn 0x%lx.\n", static_cast<unsigned long>(conn));
        return -1;
    }
    ep->status_cb = cb;
    ep->status_cb_arg = user;
    return 0;
}

int RegisterSendCallback(uint64_t conn, qk_send_cb_t cb) {
    qk_ctx_t* ctx = ctx_or_log();
    if (ctx == nullptr) return -1;
    if (conn == 0) {
        ctx->send_cb = cb;
        return 0;
    }
    qk_ep_t* ep = registered_ep(ctx, conn);
    if (ep == nullptr) return -1;
    ep->send_cb = cb;
    return 0;
}

int RegisterReceiveCallback(uint64_t conn, uint16_t worker_id, qk_recv_cb_t cb) {
    return register_rx(conn, worker_id, cb, &qk_ctx_t::recv_cb, &qk_worker_t::recv_cb, &qk_ep_rx_cb_t::cb);
}

int RegisterConnectionRxContext(uint64_t conn, uint16_t worker_id, void* rx_ctx) {
    return register_rx(conn, worker_id, rx_ctx, &qk_ctx_t::rx_ctx, &qk_worker_t::rx_ctx, &qk_ep_rx_cb_t::ctx);
}

int GetConnInfo(uint64_t conn, ConnInfo* out) {
    qk_ctx_t* ctx = ctx_or_log();
    if (ctx == nullptr) return -1;
    qk_ep_t* ep = registered_ep(ctx, conn);
    if (ep == nullptr || out == nullptr) return -1;
    *out = ConnInfo{};
    out->peer.ip = ep->peer_addr.sin_addr.s_addr;
    out->peer.port = ep->peer_addr.sin_port;
    qk_ep_local_addr(ep, &out->local.ip, &out->local.port);
    return 0;
}
