/*
 * Carries messages between two endpoints of one context by copying memory, with no socket
 * involved. A send copies its bytes into a free receive request of the peer channel's domain,
 * queues that on the target worker's ring and marks itself done. PollRxDone later hands the queued
 * requests in batches to the endpoint's callback, PollTxDone reports finished sends, and returned
 * requests go back to the domain's pool. Connect builds a client and a server endpoint and links
 * their channels through peer pointers; until then sends fail. Delivery batches and counts are
 * kept per worker, without locks.
 */
#include "network/transport/mem_kind.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "network/transport/datapath.h"
#include "network/transport/kind_fixture.h"
#include "network/transport/load_balancer.h"

namespace qk_mem {
namespace {

constexpr uint32_t kMaxBatch = 64;   // messages one delivery run takes
constexpr uint32_t kMaxIovs = 128;   // iovecs one callback call carries

// A worker's delivery batch and counts; only that worker's thread uses it.
struct MemWorker {
    MemWorkerStats stats;
    // Each entry points into iovs, and both arrays are reused after a Flush, so a callback may use
    // the vectors only until it returns.
    BufVectorT msgs[kMaxBatch];
    iovec iovs[kMaxIovs];
};

MemWorker g_workers[QK_MAX_WORKER_NUM];
// Any value but 0 makes each send return that code before it takes or changes anything.
int g_post_result = 0;  // atomic access
// Called once the request is back in its pool, so by then another thread may have taken it again.
void (*g_after_return)(qk_wr_t*) = nullptr;  // atomic access

// The load balancer's group of one (worker, remote sub-queue) pair: the
// endpoint's one channel.
struct MemGroup {
    qk_channel_t* ch;
};

bool connected(const qk_channel_t* ch) {
    return __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CONNECTED;
}

// domain_data holds one block per worker for a domain; null means there are no blocks, and callers
// then skip the endpoint's count.
qk_ep_dstat_t* ep_counts(qk_ep_t* ep, uint32_t domain, uint32_t worker) {
    auto* blocks = static_cast<qk_ep_dstat_t*>(ep->domain_data[domain]);
    return blocks != nullptr ? &blocks[worker] : nullptr;
}

void put_back(qk_ctx_t* ctx, uint32_t domain, qk_wr_t* wr) {
    // Cleared before the enqueue, because from then on another thread may take the request and set
    // its channel.
    wr->ch = nullptr;
    qk_ring_enqueue(ctx->wr_pools[domain]->ring, wr);
}

// The message's bytes into a free receive request of the peer's domain,
// queued on the worker the sender named; the send completes at once.
int MemPostSend(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg, Mode* mode) {
    const int forced = __atomic_load_n(&g_post_result, __ATOMIC_RELAXED);
    if (forced != 0) return forced;
    // The acquire load pairs with the release stores in Connect and MemDestroyChannel. The pointer
    // is null before linking and after the other side is destroyed, and both cases end in -1729.
    MemChannel* peer = __atomic_load_n(&reinterpret_cast<MemChannel*>(ch)->peer, __ATOMIC_ACQUIRE);
    if (peer == nullptr || !connected(&peer->ch) || msg->iov == nullptr || msg->iov_num < 1) return -1729;
    // Pool and receive ring follow the receiving channel's domain, while the sender's own
    // completion below uses the sending channel's domain.
    const uint32_t d = peer->ch.domain_idx;
    qk_wr_pool_t* pool = d < ctx->domain_num ? ctx->wr_pools[d] : nullptr;
    void* obj = nullptr;
    if (pool == nullptr || qk_ring_dequeue(pool->ring, &obj) != 0) return QK_ERR_NOMEM;
    auto* rx = static_cast<qk_wr_t*>(obj);
    // The header only, never the work-request areas behind it.
    size_t meta_len = msg->iov[0].iov_len;
    if (meta_len > ctx->hdr_len) meta_len = ctx->hdr_len;
    memcpy(rx->rx.meta, msg->iov[0].iov_base, meta_len);
    size_t data_len = 0;
    for (int i = 1; i < msg->iov_num; ++i) {
        const size_t len = msg->iov[i].iov_len;
        // Segments are packed back to back and checked before each copy. With a raw_len of 4096,
        // segments of 3000 and 1096 fit exactly; with 3000 and 1097 the second is refused and the
        // request goes back to its pool.
        if (data_len + len > ctx->raw_len) {
            put_back(ctx, d, rx);
            return QK_ERR_INVALID;
        }
        memcpy(static_cast<char*>(rx->rx.data) + data_len, msg->iov[i].iov_base, len);
        data_len += len;
    }
    // A sub-queue out of range falls back to worker 0: with 4 workers, 3 stays 3 and 4 becomes 0.
    const uint16_t target = mode->remote_sub_queue < ctx->worker_num ? mode->remote_sub_queue : 0;
    rx->ch = &peer->ch;
    rx->rx.data_len = static_cast<uint32_t>(data_len);
    rx->rx.meta_len = static_cast<uint16_t>(meta_len);
    rx->rx.worker_id = static_cast<uint8_t>(target);
    // The high four bits stay the request's own, since MemReturnRxWr reads the pool's domain from
    // them; the low four come from the sender. For example 0x20 with a sender's 0x15 gives 0x25.
    rx->rx.cls = static_cast<uint8_t>((rx->rx.cls & 0xf0) | (tx_wr->tx.cls & 0x0f));
    rx->rx.imm = 0;
    // Counted before the request is visible to the receiver, which checks
    // its returns against these.
    qk_worker_t* to = &ctx->workers[target];
    __atomic_fetch_add(&to->dstat[d].received, 1, __ATOMIC_RELAXED);
    qk_ep_dstat_t* pc = ep_counts(peer->ch.owner, d, target);
    if (pc != nullptr) __atomic_fetch_add(&pc->received, 1, __ATOMIC_RELAXED);
    // If the ring refuses the request, both counts are taken back and the request returns to its
    // pool, so a failed send leaves no trace in the totals.
    if (qk_ring_enqueue(to->evq[d].rx_evq, rx) != 0) {
        __atomic_fetch_sub(&to->dstat[d].received, 1, __ATOMIC_RELAXED);
        if (pc != nullptr) __atomic_fetch_sub(&pc->received, 1, __ATOMIC_RELAXED);
        put_back(ctx, d, rx);
        return QK_ERR_RING;
    }
    qk_worker_evq_t* q = &worker->evq[ch->domain_idx];
    // Reached only on success; after an error the send request is on no list here. The list is
    // changed without a lock, so this must run on the thread that runs the worker's PollTxDone.
    qk_list_append(&q->tx_evq, &tx_wr->link);
    ++q->tx_evq_num;
    __atomic_store_n(&tx_wr->tx.done, 1, __ATOMIC_RELEASE);
    ++g_workers[worker->id].stats.posts;
    return 0;
}

// The domain comes from the high four bits of cls, so 0x25 goes back to pool 2. The return is
// counted before the request becomes free for reuse.
int MemReturnRxWr(qk_ctx_t* ctx, qk_worker_t* worker, qk_wr_t* wr, BufVectorT*) {
    const uint32_t d = wr->rx.cls >> 4;
    ++g_workers[worker->id].stats.returns;
    __atomic_fetch_add(&worker->dstat[d].returned, 1, __ATOMIC_RELAXED);
    put_back(ctx, d, wr);
    if (auto fn = __atomic_load_n(&g_after_return, __ATOMIC_ACQUIRE)) fn(wr);
    return 0;
}

qk_channel_t* MemCreateChannel(qk_ctx_t* ctx, uint32_t, qk_ep_t* ep, uint32_t domain, uint8_t is_main) {
    // Zeroed memory leaves peer null, so sends on the channel fail until Connect links it.
    auto* mc = static_cast<MemChannel*>(calloc(1, sizeof(MemChannel)));
    if (mc == nullptr) return nullptr;
    // Other functions cast the channel pointer straight back to MemChannel, and one frees it that
    // way, so ch has to stay at the very start of that struct.
    qk_channel_t* ch = &mc->ch;
    ch->owner = ep;
    ch->kind = Kind();
    ch->ch_type = QK_CH_TYPE_POSIX_TCP;
    ch->ch_id = ep->next_ch_id++;
    ch->domain_idx = static_cast<uint8_t>(domain);
    ch->is_main = is_main;
    ch->state = QK_CH_STATE_INIT;
    // Owner and ch_id must be set by now, as the channel is entered in the endpoint's array under
    // its id.
    qk_test::ListChannel(ep, ch);
    // Every worker of this side reaches every sub-queue of the other through it.
    auto* lb = static_cast<qk_lb_ep_t*>(ep->lb_data);
    auto* table = lb != nullptr ? static_cast<qk_lb_group_slot_t*>(lb->main) : nullptr;
    for (uint32_t w = 0; table != nullptr && w < ctx->worker_num; ++w) {
        for (uint32_t r = 0; r < ctx->worker_num; ++r) {
            auto* g = static_cast<MemGroup*>(malloc(sizeof(MemGroup)));
            if (g == nullptr) continue;
            g->ch = ch;
            // Rows are QK_LB_MAX_WORKERS wide whatever the worker count: worker 2 to sub-queue 1
            // is entry 2 * QK_LB_MAX_WORKERS + 1. MemSelectChannel casts the entry back to
            // MemGroup.
            table[w * QK_LB_MAX_WORKERS + r] = reinterpret_cast<qk_tcp_ch_group_t*>(g);
        }
    }
    return ch;
}

void MemDestroyChannel(qk_ctx_t*, qk_channel_t* ch) {
    auto* mc = reinterpret_cast<MemChannel*>(ch);
    MemChannel* peer = __atomic_load_n(&mc->peer, __ATOMIC_ACQUIRE);
    // The other side's pointer is cleared before this channel is freed, so its later sends see
    // null and return -1729.
    if (peer != nullptr) __atomic_store_n(&peer->peer, static_cast<MemChannel*>(nullptr), __ATOMIC_RELEASE);
    qk_test::UnlistChannel(ch->owner, ch);
    free(mc);
}

// Gives null for a missing group and for a channel that is not CONNECTED, so a new channel is not
// picked before Connect changes its state.
qk_channel_t* MemSelectChannel(void* group) {
    qk_channel_t* ch = group != nullptr ? static_cast<MemGroup*>(group)->ch : nullptr;
    return ch != nullptr && connected(ch) ? ch : nullptr;
}

int MemInit(qk_ctx_t*) { return 0; }
void MemClean(qk_ctx_t*) {}
// Messages are moved by memcpy, so there is no memory to register and success is reported at once.
int MemRegMr(qk_ctx_t*, qk_mr_t*) { return 0; }
void MemDeregMr(qk_ctx_t*, qk_mr_t*) {}

constexpr qk_transport_t MakeKind() {
    qk_transport_t t{};
    // Takes the kernel TCP kind's number, which NewEp also gives its endpoints and SetGroupPollers
    // uses to find the poller group. Slots not assigned here, such as setup_msg and start_listen,
    // stay empty.
    t.kind = QK_TRANS_POSIX_TCP;
    t.post_send = MemPostSend;
    t.return_rx_wr = MemReturnRxWr;
    t.create_channel = MemCreateChannel;
    t.destroy_channel = MemDestroyChannel;
    t.init_ctx = MemInit;
    t.clean_ctx = MemClean;
    t.reg_mr = MemRegMr;
    t.dereg_mr = MemDeregMr;
    t.select_channel = MemSelectChannel;
    return t;
}
const qk_transport_t g_kind = MakeKind();

// Hands a batch of one channel's messages to its endpoint's callback of this
// worker; without a callback they go straight back.
int Flush(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, qk_channel_t* ch, MemWorker& mw, int n) {
    if (n == 0) return 0;
    qk_ep_t* ep = ch->owner;
    const qk_ep_rx_cb_t& rcb = ep->rx_cb[worker->id];
    if (rcb.cb == nullptr) {
        for (int i = 0; i < n; ++i) {
            // The first vector starts at the request's header area, and the request itself lies
            // rx_wr_off bytes further on, so its address follows from the header's.
            auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(mw.msgs[i].iov[0].iov_base) + ctx->rx_wr_off);
            MemReturnRxWr(ctx, worker, wr, &mw.msgs[i]);
        }
        return 0;
    }
    // From here the requests belong to the callback's side; nothing in this function returns them
    // to the pool.
    rcb.cb(ep->handle, worker->id, ctx->domains[d].priority, mw.msgs, n, rcb.ctx);
    worker->stat_rx += static_cast<uint64_t>(n);
    return n;
}

}  // namespace

MemWorkerStats Stats(uint16_t worker) { return g_workers[worker].stats; }
void SetPostResult(int code) { __atomic_store_n(&g_post_result, code, __ATOMIC_RELAXED); }
void SetAfterReturn(void (*fn)(qk_wr_t*)) { __atomic_store_n(&g_after_return, fn, __ATOMIC_RELEASE); }

// The counts are cleared with plain writes, so call this while no worker is posting or polling.
// Channels and their links are left as they are.
void Reset() {
    for (MemWorker& w : g_workers) w.stats = MemWorkerStats{};
    SetPostResult(0);
    SetAfterReturn(nullptr);
}

const qk_transport_t* Kind() { return &g_kind; }
void Plug() { qk_transport_plug(&g_kind); }

// Ignores the budget and returns 0 whatever it completed; the length of the list at entry is what
// bounds a run.
int PollTxDone(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void*, int) {
    MemWorker& mw = g_workers[worker->id];
    ++mw.stats.tx_polls;
    if (d >= ctx->domain_num) return 0;
    qk_worker_evq_t* q = &worker->evq[d];
    // Sends a callback posts wait for the next run.
    uint64_t left = q->tx_evq_num;
    for (qk_list_t* l = q->tx_evq.next; l != &q->tx_evq && left > 0; --left) {
        // Read before the unlink and the callback, both of which can change the list around this
        // entry.
        qk_list_t* next = l->next;
        auto* wr = reinterpret_cast<qk_wr_t*>(l);
        // An unfinished send stays queued for a later run but still uses up one of the entries
        // counted in left.
        if (__atomic_load_n(&wr->tx.done, __ATOMIC_ACQUIRE) == 0) {
            l = next;
            continue;
        }
        qk_list_unlink(l);
        --q->tx_evq_num;
        l = next;
        // When a hook stops the chain, the request is already off the list, and neither the counts
        // nor send_cb see it.
        if (qk_hook_run(QK_HOOK_TYPE_PRE_SEND_DONE, ctx, worker, wr, &d) != QK_HOOK_CONTINUE) continue;
        qk_ep_t* ep = wr->ch->owner;
        if (qk_ep_dstat_t* c = ep_counts(ep, d, worker->id)) ++c->tx_done;
        ++worker->stat_tx_done;
        ++worker->dstat[d].stat_tx_done;
        ++mw.stats.tx_done;
        if (ep->send_cb != nullptr) ep->send_cb(ep->handle, wr->tx.send_ctx, wr->tx.status);
    }
    return 0;
}

// Consecutive messages of one channel share a callback call. The result counts messages given to a
// callback, not those taken from the ring, so hook-stopped messages and those without a callback
// are left out.
int PollRxDone(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void*, int budget) {
    MemWorker& mw = g_workers[worker->id];
    ++mw.stats.rx_polls;
    if (budget <= 0 || d >= ctx->domain_num) return 0;
    void* got[kMaxBatch];
    // A budget of 10 takes up to 10 messages, one of 100 only 64, the size of the arrays.
    const uint32_t want = static_cast<uint32_t>(budget) < kMaxBatch ? static_cast<uint32_t>(budget) : kMaxBatch;
    const uint32_t n = qk_ring_dequeue_bulk(worker->evq[d].rx_evq, got, want);
    int delivered = 0;
    int batch = 0;
    uint32_t iovs = 0;
    qk_channel_t* batch_ch = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        auto* wr = static_cast<qk_wr_t*>(got[i]);
        if (qk_hook_run(QK_HOOK_TYPE_PRE_RECV_DONE, ctx, worker, nullptr, wr) != QK_HOOK_CONTINUE) continue;
        const uint32_t need = wr->rx.data_len != 0 ? 2 : 1;
        // Messages of channels A, A, B make two calls, of 2 and 1. The vector limit is not reached
        // with the present sizes, as 64 messages of 2 vectors need exactly 128.
        if (batch > 0 && (wr->ch != batch_ch || iovs + need > kMaxIovs)) {
            delivered += Flush(ctx, worker, d, batch_ch, mw, batch);
            batch = 0;
            iovs = 0;
        }
        iovec* v = &mw.iovs[iovs];
        // The header must come first, even with no data behind it, because Flush finds the request
        // from it.
        v[0] = {wr->rx.meta, wr->rx.meta_len};
        if (need == 2) v[1] = {wr->rx.data, wr->rx.data_len};
        mw.msgs[batch++] = {v, static_cast<int>(need)};
        iovs += need;
        batch_ch = wr->ch;
    }
    // Delivers what the loop left over. With nothing batched, Flush returns 0 before it touches
    // the channel, which may still be null.
    return delivered + Flush(ctx, worker, d, batch_ch, mw, batch);
}

// Replaces both pollers on each worker that has a scheduler record and skips the others. The
// exclusive lock is held across the whole change.
void SetGroupPollers(qk_ctx_t* ctx, qk_poller_fn_t first, qk_poller_fn_t second) {
    rpc_write_lock();
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_worker_t* sw = ctx->workers[i].sched;
        if (sw == nullptr) continue;
        qk_sched_group_t* g = &sw->groups[QK_TRANS_POSIX_TCP];
        g->pollers[0] = {first, nullptr};
        g->pollers[1] = {second, nullptr};
    }
    rpc_write_unlock();
}

namespace {

qk_ep_listen_t g_listener{};  // names the server endpoint as an accepted one

void SetAddr(sockaddr_in* a, const char* ip, uint16_t port) {
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    a->sin_port = htons(port);
}

// Under the exclusive lock: listed, CONNECTED, with its channel from the
// load balancer.
qk_ep_t* NewEp(qk_ctx_t* ctx, bool client) {
    qk_ep_t* ep = qk_ep_alloc(ctx, client);
    if (ep == nullptr) return nullptr;
    ep->trans_kind = QK_TRANS_POSIX_TCP;
    ep->peer_worker_num = ctx->worker_num;
    // The two sides mirror each other: one's local address is the other's peer address. Each pair
    // gets the same values, so they do not tell pairs apart.
    SetAddr(&ep->local_addr, client ? "10.0.0.1" : "10.0.0.2", client ? 41000 : 42000);
    SetAddr(&ep->peer_addr, client ? "10.0.0.2" : "10.0.0.1", client ? 42000 : 41000);
    if (!client) ep->listener = reinterpret_cast<qk_ep_t*>(&g_listener);
    // Done before the endpoint is listed and counted, so a failure only has the endpoint itself to
    // free.
    if (qk_ep_array_insert(ctx->ep_array, ep->handle, ep) < 0) {
        ep_totally_free(ep);
        return nullptr;
    }
    qk_list_append(&ctx->conn_list, qk_ep_link(ep));
    ++ctx->conn_num;
    ep_enter_state(ep, QK_EP_STATE_CONNECTED);
    if (ctx->lb != nullptr && ctx->lb->lb_create_channels != nullptr) ctx->lb->lb_create_channels(ctx, ep);
    return ep;
}

// ListChannel appends at the tail, so the entry after the head is the oldest channel still listed.
MemChannel* FirstChannel(qk_ep_t* ep) {
    if (ep == nullptr || qk_list_empty(&ep->ch_list)) return nullptr;
    return reinterpret_cast<MemChannel*>(qk_channel_of(ep->ch_list.next));
}

}  // namespace

// Either endpoint or channel in the result may be null. The channels are linked and connected only
// when both exist, so callers must check before sending.
Link Connect(qk_ctx_t* ctx) {
    Link link{};
    rpc_write_lock();
    link.client = NewEp(ctx, true);
    link.server = NewEp(ctx, false);
    link.client_ch = FirstChannel(link.client);
    link.server_ch = FirstChannel(link.server);
    if (link.client_ch != nullptr && link.server_ch != nullptr) {
        // Both links are set before either channel becomes CONNECTED, so a channel that
        // MemSelectChannel hands out already has its peer.
        __atomic_store_n(&link.client_ch->peer, link.server_ch, __ATOMIC_RELEASE);
        __atomic_store_n(&link.server_ch->peer, link.client_ch, __ATOMIC_RELEASE);
        for (MemChannel* mc : {link.client_ch, link.server_ch}) {
            channel_enter_state(&mc->ch, QK_CH_STATE_CONNECTED);
            channel_notify_state_change(&mc->ch, QK_CH_STATE_INIT, QK_CH_STATE_CONNECTED);
        }
    }
    rpc_write_unlock();
    return link;
}

}  // namespace qk_mem
