// What the two RDMA kinds (RC, rdma_rc.cc; XRC, rdma_xrc.cc) share beside
// the verbs layer: the per-worker scratch of a send, the send and receive
// posting, the hand-over of a received message to its worker, the address
// vector towards a peer, the channel's log budget and state notifications,
// deferral on the channel's domain, and opening the slots' devices.
#pragma once

#include <cstdint>

#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/rdma/rdma_rx.h"
#include "network/transport/rdma/rdma_wire.h"
#include "network/transport/spine/sched.h"

// Codes of the RDMA kinds.
constexpr int QK_ERR_NO_WORKER_PRIV = -1720;  // the worker has no record of the kind
constexpr int QK_ERR_QP_STATE = -1725;        // a queue pair refused a state change
constexpr int QK_ERR_XRCD = -1726;            // the XRC domain did not open
constexpr int QK_ERR_SRQ = -1727;             // a shared receive queue could not be made
constexpr int QK_ERR_SRQ_POST = -1731;        // posting receives to a shared queue failed
constexpr int QK_ERR_RQ_POST = -1732;         // posting receives failed
constexpr int QK_ERR_POST_FULL = -1742;       // the send queue is full
constexpr int QK_ERR_POST = -1743;            // any other post failure
constexpr int QK_ERR_SGE_NUM = -1745;         // more elements than max_send_sge
constexpr int QK_ERR_FILL = -1746;            // not enough receive requests at registration

// query_channel types of the RDMA kinds beside QK_QUERY_WORKER and QK_QUERY_QPS.
constexpr uint32_t QK_QUERY_FREE_WR = 2;   // u32 free count of the receive pool
constexpr uint32_t QK_QUERY_RX_INFO = 4;   // copy of the qk_rdma_rx_info_t
constexpr uint32_t QK_QUERY_RECYCLED = 5;  // u8: every received message returned

constexpr uint32_t QK_RDMA_POST_BATCH = 64;  // receives per post
constexpr int QK_RDMA_POLL_BATCH = 64;       // completions per poll
constexpr uint32_t QK_RDMA_POLL_MAX = 256;   // completions per dispatch call
constexpr uint32_t QK_RDMA_NEGO_RETRY_MS = 1000;
constexpr uint32_t QK_RDMA_LOG_BUDGET = 100;

// A worker's scratch area for one send: 64 elements, then the request.
struct qk_temp_buf_t {
    ibv_sge sge[64];
    ibv_send_wr wr;
};
static_assert(sizeof(qk_temp_buf_t) <= 1152, "scratch of one send");

// The initial receive depth of a device-slot class (0, 1, 2).
static inline uint16_t qk_rdma_class_depth(uint8_t dev_class) {
    return dev_class == 2 ? 256 : dev_class == 1 ? 192 : 80;
}

static inline unsigned long qk_ptr_val(const void* p) { return reinterpret_cast<unsigned long>(p); }
static inline uint32_t qk_ch_state(const qk_channel_t* ch) { return __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE); }
static inline uint64_t qk_rdma_rx_outstanding(const qk_rdma_rx_info_t* rx) {
    return __atomic_load_n(&rx->posted, __ATOMIC_ACQUIRE) - __atomic_load_n(&rx->consumed, __ATOMIC_ACQUIRE);
}
static inline uint32_t qk_rdma_slot_id(const qk_rdma_dev_t* dev) {
    return dev != nullptr && dev->slot != nullptr ? dev->slot->dev_id : 0;
}

// The immediate value of a message: class, meta length and, for RC, the
// target worker in bits 9-16.
uint32_t qk_rdma_imm(uint8_t cls, uint32_t meta_len, uint16_t remote_sub_queue, bool rc);

// Lines about one channel: a connected channel always logs (the call site
// rate-limits), one that is not connected within its budget.
bool qk_rdma_budget_allows(const qk_channel_t* ch, uint32_t* budget);
void qk_rdma_lb_count(qk_ctx_t* ctx, qk_channel_t* ch, int up);
// channel_enter_state, then the notification when the state changed.
void qk_rdma_enter(qk_channel_t* ch, uint32_t state);
qk_ep_dstat_t* qk_rdma_ep_counts(const qk_ctx_t* ctx, const qk_ep_t* ep, uint32_t domain, uint32_t worker);
void qk_rdma_log_rx_stat(const qk_rdma_rx_info_t* rx);
// The kind's line of a receiver for the statistics dumps.
void qk_rdma_append_rx_stat(char* buf, int room, int* len, const qk_rdma_rx_info_t* rx);
// The channel leaves its send and receive queues and its refill poller.
void qk_rdma_detach_all(qk_ctx_t* ctx, qk_channel_t* ch);
// fn(ch) once the channel's domain has passed a grace period; at once when
// that cannot be queued, so that no channel is stranded half-reset.
void qk_rdma_defer(qk_ctx_t* ctx, qk_channel_t* ch, qk_rcu_fn_t fn);
// Whether the context is being torn down (channels then go without waiting).
bool qk_rdma_tearing_down(const qk_ctx_t* ctx);

// The address vector towards the peer, the same for both kinds.
void qk_rdma_fill_ah(qk_ctx_t* ctx, const qk_channel_t* ch, const qk_rdma_dev_t* dev, const qk_rdma_qp_info_t* peer,
                     ibv_ah_attr* ah);
// A channel-init payload the channel may take: the parse over what the
// message holds, and an MTU some port has. False otherwise.
bool qk_rdma_take_nego(const qk_channel_t* ch, const void* payload, bool xrc, qk_rdma_nego_t* out);
// After a GID change of the slot: the device's LID and GID again into local.
// 0, or the update's failure.
int qk_rdma_refresh_gid(qk_channel_t* ch, qk_rdma_dev_t* dev, qk_rdma_qp_info_t* local);
// The channel messages other than CH_INIT: a reset makes a connected channel
// fail, an error stops the init messages, anything else is logged.
void qk_rdma_other_msg(qk_channel_t* ch, uint32_t type);

// The send of one message on a queue pair: the elements (the first one
// stretched to hdr_len, so the data lands in the receiver's data buffer;
// the real meta length rides in the immediate), SEND_WITH_IMM, signalled,
// then the send request on the worker's send list. 0 or a code.
int qk_rdma_post_msg(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                     qk_temp_buf_t* t, uint32_t dev_id, uint8_t kind, ibv_qp* qp, uint32_t imm, uint32_t remote_srqn,
                     uint32_t* budget);
// Receive requests for n work requests: the meta block's header area and the
// data buffer, chained; each request's channel is `owner` when given.
void qk_rdma_build_recvs(qk_ctx_t* ctx, qk_wr_t** wrs, uint32_t n, uint32_t dev_id, uint8_t kind,
                         qk_channel_t* owner, ibv_recv_wr* rwr, ibv_sge* sge);
// A received request to its worker's delivery ring, counted for the worker,
// the endpoint and the receiver; a full ring gives it back to rx. Whether it
// was queued.
bool qk_rdma_deliver(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_wr_t* wr, qk_channel_t* ch, uint32_t target,
                     uint32_t* budget);

// A slot's device for a kind: a zeroed record of `size` bytes (the kind's
// own record starts with qk_rdma_dev_t), found by the slot's address,
// opened and checked against the options. 0 with *out set, or a code.
int qk_rdma_open_slot_dev(qk_ctx_t* ctx, qk_dev_slot_t* s, size_t size, qk_rdma_dev_t** out);
// Deregisters from the kind every region still registered with it.
void qk_rdma_dereg_all(qk_ctx_t* ctx, uint8_t kind);

// ---------------------------------------------------------------------------
// The channel state machine both kinds run, told apart by these steps.
struct qk_rdma_sm_t {
    void (*try_connect)(qk_ctx_t* ctx, qk_channel_t* ch);  // step T
    void (*disconnect)(qk_ctx_t* ctx, qk_channel_t* ch);
    void (*destroy_in_init)(qk_ctx_t* ctx, qk_channel_t* ch);
    void (*recycled)(qk_ctx_t* ctx, qk_channel_t* ch);  // every message back: connect again
    qk_rcu_fn_t drain_wait;
    uint32_t* (*budget)(qk_channel_t* ch);
};
int qk_rdma_transfer(const qk_rdma_sm_t* sm, qk_channel_t* ch, uint32_t event);
// The end of a channel-init: ready (a server answers with its own init), or
// failed (a client tells its peer to reset; the channel fails).
void qk_rdma_finish_connect(qk_ctx_t* ctx, qk_channel_t* ch, bool ok);

// Both hook arrays of a kind and the health checks; all or nothing.
int qk_rdma_register_hooks(qk_ctx_t* ctx, const qk_hook_t* a, int na, const qk_hook_t* b, int nb);
void qk_rdma_deregister_hooks(qk_ctx_t* ctx, const qk_hook_t* a, int na, const qk_hook_t* b, int nb);

// The channel on and off its endpoint's list.
void qk_rdma_link_channel(qk_ep_t* ep, qk_channel_t* ch);
void qk_rdma_unlink_channel(qk_channel_t* ch);

// The receive counters of the hooks at priority 100, on the receiver a
// kind's RxOf(worker, request) names (NULL: not a message of the kind).
template <qk_rdma_rx_info_t* (*RxOf)(void* worker, void* wr)>
struct qk_rdma_count_hooks {
    static int pre_recv_done(void*, void* w, void*, void* wr, void*) {
        if (qk_rdma_rx_info_t* rx = RxOf(w, wr)) __atomic_fetch_sub(&rx->received, 1, __ATOMIC_RELAXED);
        return QK_HOOK_CONTINUE;
    }
    static int post_recv_done(void*, void* w, void*, void* wr, void*) {
        if (qk_rdma_rx_info_t* rx = RxOf(w, wr)) __atomic_fetch_add(&rx->app_hold, 1, __ATOMIC_RELAXED);
        return QK_HOOK_CONTINUE;
    }
    static int pre_return_mem(void*, void* w, void* wr, void*, void*) {
        if (qk_rdma_rx_info_t* rx = RxOf(w, wr)) __atomic_fetch_sub(&rx->app_hold, 1, __ATOMIC_RELAXED);
        return QK_HOOK_CONTINUE;
    }
};

// A kind's completion queues of a slot's device record.
template <bool Tx>
qk_rdma_cq_t* qk_rdma_kind_cq(qk_ctx_t* ctx, qk_rdma_dev_t* dev, const qk_transport_t* kind) {
    if (dev == nullptr) return nullptr;
    qk_rdma_cq_t* cq = Tx ? qk_rdma_create_tx_cq(ctx, dev) : qk_rdma_create_rx_cq(ctx, dev);
    if (cq != nullptr) cq->kind = kind;
    return cq;
}
void qk_rdma_kind_destroy_tx_cq(qk_ctx_t* ctx, qk_rdma_cq_t* cq);
void qk_rdma_kind_destroy_rx_cq(qk_ctx_t* ctx, qk_rdma_cq_t* cq);

// Tops the receiver's posted requests up to its depth, at most 64 per
// post(first, &bad) (post_recv or post_srq_recv); each request's channel is
// `owner` when given. 0, or the post's error after the requests it did not
// take went back to the free pool.
template <class Post>
int qk_rdma_refill_loop(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, uint32_t dev_id, uint8_t kind, qk_channel_t* owner,
                        Post post) {
    for (;;) {
        const uint64_t outstanding = qk_rdma_rx_outstanding(rx);
        if (outstanding >= rx->depth) return 0;
        qk_wr_t* wrs[QK_RDMA_POST_BATCH];
        const uint64_t room = rx->depth - outstanding;
        const uint32_t got = get_free_wr(rx, room < QK_RDMA_POST_BATCH ? static_cast<uint32_t>(room) : QK_RDMA_POST_BATCH, wrs);
        if (got == 0) {
            if (outstanding == 0) ++rx->rx_buf_hunger;
            return 0;
        }
        ibv_recv_wr rwr[QK_RDMA_POST_BATCH];
        ibv_sge sge[2 * QK_RDMA_POST_BATCH];
        qk_rdma_build_recvs(ctx, wrs, got, dev_id, kind, owner, rwr, sge);
        ibv_recv_wr* bad = nullptr;
        const int ret = post(rwr, &bad);
        if (ret != 0) {
            const uint32_t done = bad != nullptr ? static_cast<uint32_t>(bad - rwr) : 0;
            __atomic_fetch_add(&rx->posted, done, __ATOMIC_RELEASE);
            for (uint32_t i = done; i < got; ++i) wrs[i]->rx.posted = 0;
            if (done < got) return_wr(rx, got - done, wrs + done);
            return ret;
        }
        __atomic_fetch_add(&rx->posted, got, __ATOMIC_RELEASE);
    }
}

// Polls a receive queue 64 completions at a time while a poll fills, at most
// 256 in all, handing each to each(wc). The number taken.
template <class Each>
int qk_rdma_poll_rx(qk_rdma_cq_t* cq, Each each) {
    ibv_cq* verbs_cq = cq != nullptr ? qk_rdma_cq_verbs(cq) : nullptr;
    if (verbs_cq == nullptr) return 0;
    ibv_wc wc[QK_RDMA_POLL_BATCH];
    uint32_t taken = 0;
    int n;
    do {
        n = qk_verbs.poll_cq(verbs_cq, QK_RDMA_POLL_BATCH, wc);
        if (n <= 0) break;
        taken += static_cast<uint32_t>(n);
        for (int i = 0; i < n; ++i) each(wc[i]);
    } while (n == QK_RDMA_POLL_BATCH && taken < QK_RDMA_POLL_MAX);
    return static_cast<int>(taken);
}

// The attributes of RTR towards the peer (with the responder's part, max
// dest RD atomic 16 and min RNR timer 12, for RC and the XRC receive side)
// and of a requester's RTS; each gives its attribute mask.
int qk_rdma_rtr_attr(qk_ctx_t* ctx, const qk_channel_t* ch, const qk_rdma_dev_t* dev, const qk_rdma_qp_info_t* peer,
                     uint32_t dest_qpn, uint32_t mtu, uint32_t rq_psn, bool responder, ibv_qp_attr* a);
int qk_rdma_rts_attr(uint32_t sq_psn, ibv_qp_attr* a);
