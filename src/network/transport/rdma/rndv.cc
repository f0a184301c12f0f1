// The rendezvous of the RDMA kinds (rndv.h).
#include "network/transport/rdma/rndv.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/rdma/rdma_kind.h"
#include "network/transport/rdma/rdma_rx.h"
#include "network/transport/spine/sched.h"

namespace {

constexpr uint32_t kSignalEvery = 8;
constexpr uint32_t kRetryWarnEvery = 10000;
constexpr uint64_t kRetryWarnWindowUs = 1000000;

const qk_rndv_ops_t* g_ops[2] = {};  // by kind; changed only under the exclusive lock
qk_rndv_stat_t g_stats[QK_MAX_WORKER_NUM];

const qk_hook_t g_hooks[] = {
    {rndv_hook_pre_send, QK_HOOK_TYPE_PRE_SEND, 0},
    {rndv_hook_pre_send_done, QK_HOOK_TYPE_PRE_SEND_DONE, 0},
    {rndv_hook_pre_recv_done, QK_HOOK_TYPE_PRE_RECV_DONE, 0},
    {rndv_hook_pre_return_mem, QK_HOOK_TYPE_PRE_RETURN_MEM, 0},
    {rndv_hook_dump_worker_stat, QK_HOOK_TYPE_DUMP_WORKER_STAT, 1},
};
constexpr int kHooks = sizeof(g_hooks) / sizeof(g_hooks[0]);

const qk_rndv_ops_t* ops_of(const qk_channel_t* ch) {
    if (ch == nullptr || ch->kind == nullptr || ch->kind->kind > QK_TRANS_XRC) return nullptr;
    return g_ops[ch->kind->kind];
}

qk_rndv_stat_t* stat_of(const qk_worker_t* w) { return &g_stats[w->id < QK_MAX_WORKER_NUM ? w->id : 0]; }

uint8_t cls_of(uint8_t byte) { return byte & 0x0f; }

// The two areas of one meta block.
qk_wr_t* send_area(const qk_ctx_t* ctx, const qk_wr_t* rx) {
    return reinterpret_cast<qk_wr_t*>(static_cast<char*>(rx->rx.meta) + ctx->tx_wr_off);
}
qk_wr_t* recv_area(const qk_ctx_t* ctx, qk_wr_t* tx) {
    return reinterpret_cast<qk_wr_t*>(reinterpret_cast<char*>(tx) - ctx->tx_wr_off + ctx->rx_wr_off);
}

// A request's own data buffer: saved aside while a rendezvous buffer stands
// in for it. rndv_data is written only here, so it is set exactly while the
// request is inside a rendezvous; the peer can never set it.
char* own_data(const qk_wr_t* q) {
    return static_cast<char*>(q->rx.rndv_data != nullptr ? q->rx.rndv_data : q->rx.data);
}
qk_rndv_state_t load_state(const qk_ctx_t* ctx, const qk_wr_t* q) {
    qk_rndv_state_t s;
    memcpy(&s, own_data(q) + ctx->raw_len - sizeof(s), sizeof(s));
    return s;
}
void store_state(const qk_ctx_t* ctx, const qk_wr_t* q, const qk_rndv_state_t& s) {
    memcpy(own_data(q) + ctx->raw_len - sizeof(s), &s, sizeof(s));
}
qk_rndv_rts_t load_rts(const qk_wr_t* q) {
    qk_rndv_rts_t r;
    memcpy(&r, own_data(q), sizeof(r));
    return r;
}

// The device slot of an RDMA channel, whose registrations give the keys.
uint32_t slot_of(qk_channel_t* ch) {
    const qk_dev_slot_t* slot = qk_sched_ch(ch)->slot;
    return slot != nullptr ? slot->dev_id : 0;
}

uint32_t local_key(qk_ctx_t* ctx, uint64_t addr, uint64_t len, uint32_t dev, uint8_t kind) {
    return get_mr_key_by_range(ctx, addr, len, dev, kind, QK_KEY_LOCAL);
}

int post_error(int ret) {
    if (ret == EINVAL) return QK_ERR_INVALID;
    if (ret == EOPNOTSUPP) return QK_ERR_NOT_SUPPORTED;
    if (ret == ENOMEM) return QK_ERR_POST_FULL;
    return QK_ERR_POST;
}

void append_tx(qk_worker_t* w, uint32_t d, qk_wr_t* wr) {
    qk_worker_evq_t* q = &w->evq[d];
    qk_list_append(&q->tx_evq, &wr->link);
    ++q->tx_evq_num;
}

void fill_send_area(qk_wr_t* s, qk_channel_t* ch, const qk_worker_t* w, uint8_t cls) {
    s->ch = ch;
    s->tx.stamp = 0;
    s->tx.send_ctx = nullptr;
    s->tx.status = 0;
    s->tx.worker_id = static_cast<uint8_t>(w->id);
    s->tx.cls = cls;
    __atomic_store_n(&s->tx.done, 0, __ATOMIC_RELEASE);
}

// Gives a received request back to its receiver, counted as returned for the
// worker (by the kind) and the endpoint. The kind counted it received when it
// came in.
void give_back(qk_ctx_t* ctx, qk_worker_t* w, qk_wr_t* q) {
    qk_channel_t* ch = q->ch;
    if (q->rx.rndv_data != nullptr) {
        q->rx.data = q->rx.rndv_data;
        q->rx.rndv_data = nullptr;
    }
    q->rx.cls &= 0xf0;
    if (ch == nullptr) return;
    qk_ep_t* ep = ch->owner;
    const uint32_t d = ch->domain_idx;
    if (ch->kind != nullptr && ch->kind->return_rx_wr != nullptr) ch->kind->return_rx_wr(ctx, w, q, nullptr);
    if (qk_ep_dstat_t* es = qk_rdma_ep_counts(ctx, ep, d, w->id)) __atomic_fetch_add(&es->returned, 1, __ATOMIC_RELAXED);
}

void put_buf(qk_rndv_state_t* s) {
    if (s->buf != nullptr) qk_buf_put(s->buf);
    s->buf = nullptr;
}

// Puts q on the worker's receive ring again, so that the data path hands it
// to the hooks once more. The kind's receive count goes down at each pass,
// so it goes up here first. False when the ring is full.
bool requeue(qk_ctx_t* ctx, const qk_rndv_ops_t* ops, qk_worker_t* w, qk_wr_t* q) {
    qk_channel_t* ch = q->ch;
    qk_rdma_rx_info_t* rx = ops->get_rx_info(ch, w);
    if (rx != nullptr) __atomic_fetch_add(&rx->received, 1, __ATOMIC_RELAXED);
    if (qk_ring_enqueue(w->evq[ch->domain_idx].rx_evq, q) == 0) return true;
    if (rx != nullptr) __atomic_fetch_sub(&rx->received, 1, __ATOMIC_RELAXED);
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] worker (id=%d) rx_evq is full.\n", qk_ptr_val(ch),
                qk_ptr_val(q), static_cast<int>(w->id));
    return false;
}

// A queue pair that can no longer write local memory: gone, or reset.
bool qp_quiet(ibv_qp* qp) { return qp == nullptr || query_qp_state(qp) == IBV_QPS_RESET; }

// An RTS that will never be read: its buffer released (or, when reads of it
// may still land there, left to leak), its request back.
void drop_rts(qk_ctx_t* ctx, qk_worker_t* w, qk_wr_t* q, qk_rndv_state_t* s, bool keep_buf = false) {
    if (keep_buf) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] rndv buf kept for reads in flight.\n",
                    qk_ptr_val(q->ch), qk_ptr_val(q));
        s->buf = nullptr;
    }
    put_buf(s);
    s->flags = 0;
    s->chain = nullptr;
    store_state(ctx, q, *s);
    ++stat_of(w)->dropped_rts;
    give_back(ctx, w, q);
}

// Why a fresh RTS from the peer cannot be read, or nullptr. The list must
// have arrived whole, add up to the length, fit the reads' room, and the
// length must fit one buffer of the allocator.
const char* refuse_rts(const qk_ctx_t* ctx, const qk_wr_t* q, const qk_rndv_rts_t& r) {
    if (q->rx.data_len < sizeof(qk_rndv_rts_t) ||
        (q->rx.data_len - sizeof(qk_rndv_rts_t)) / sizeof(qk_rndv_sge_t) < r.num_sge)
        return "Rts shorter than its sge list";
    if (r.rts_wr != 0) return "Rts with a nonzero rts_wr";
    if (!qk_rndv_sge_fits(ctx->raw_len, r.num_sge)) return "Sge list too long";
    uint64_t sum = 0;
    const char* list = own_data(q) + sizeof(qk_rndv_rts_t);
    for (uint32_t i = 0; i < r.num_sge; ++i) {
        qk_rndv_sge_t e;
        memcpy(&e, list + i * sizeof(e), sizeof(e));
        sum += e.length;
    }
    if (r.length == 0 || sum != r.length) return "Rts sge lengths do not add up to its length";
    const uint64_t chunk = g_qk_buf_mr.chunk_size;
    const uint64_t room = chunk > QK_BUF_CHUNK_HDR_SIZE + QK_BUF_DESC_SIZE ? chunk - QK_BUF_CHUNK_HDR_SIZE - QK_BUF_DESC_SIZE : 0;
    if ((uint64_t{r.length} + QK_BUF_ALIGN - 1) / QK_BUF_ALIGN * QK_BUF_ALIGN > room) return "Rts length above a buffer";
    return nullptr;
}

// Takes the buffer and builds the reads behind the record and list.
bool build_chain(qk_ctx_t* ctx, const qk_rndv_ops_t* ops, qk_worker_t* w, qk_wr_t* q, const qk_rndv_rts_t& r,
                 qk_rndv_state_t* s) {
    qk_channel_t* ch = q->ch;
    if (w->buf_domain < 0 || (s->buf = qk_buf_get(static_cast<uint32_t>(w->buf_domain), r.length, 0)) == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] Failed to get rndv buf.\n", qk_ptr_val(ch),
                    qk_ptr_val(q));
        return false;
    }
    qk_wr_t* sa = send_area(ctx, q);
    fill_send_area(sa, ch, w, QK_MSG_CLASS_RDMA_READ);
    char* base = own_data(q);
    const auto* list = reinterpret_cast<const qk_rndv_sge_t*>(base + sizeof(qk_rndv_rts_t));
    auto* sges = reinterpret_cast<ibv_sge*>(base + sizeof(qk_rndv_rts_t) + r.num_sge * sizeof(qk_rndv_sge_t));
    auto* wrs = reinterpret_cast<ibv_send_wr*>(reinterpret_cast<char*>(sges) + r.num_sge * sizeof(ibv_sge));
    const uint8_t kind = ch->kind->kind;
    const uint32_t lkey = local_key(ctx, s->buf->addr, s->buf->len, slot_of(ch), kind);
    qk_rndv_build_reads(list, r.num_sge, s->buf->addr, lkey, reinterpret_cast<uint64_t>(sa), sges, wrs);
    for (uint32_t i = 0; i < r.num_sge; ++i) ops->set_target(&wrs[i], ch, r.local_sub_queue);
    sa->tx.stamp = qk_perf_now();
    s->chain = wrs;
    return true;
}

// The RTS in q: read it, or try again on a later poll.
int handle_rts(qk_ctx_t* ctx, const qk_rndv_ops_t* ops, qk_worker_t* w, qk_wr_t* q) {
    qk_channel_t* ch = q->ch;
    qk_rndv_state_t s = load_state(ctx, q);
    // A retry is known by its flag and the saved data pointer, both written
    // here: the state sits where the peer's SEND may have written.
    const bool retry = (s.flags & QK_RNDV_F_RETRY) != 0 && q->rx.rndv_data != nullptr;
    const qk_rndv_rts_t r = load_rts(q);
    if (!retry) {
        s = {};
        q->rx.rndv_data = q->rx.data;
        QK_LOG(QK_LOG_DEBUG,
               "[0x%lx:0x%lx] OK <- rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
               "length %u, num_sge %u).\n",
               qk_ptr_val(ch), qk_ptr_val(q), static_cast<unsigned long>(r.orig_wr),
               static_cast<unsigned long>(r.rts_wr), r.local_sub_queue, r.remote_sub_queue, r.length, r.num_sge);
    }
    if (qk_ch_state(ch) != QK_CH_STATE_CONNECTED) {
        // Reads posted before a failed post may still write the buffer until
        // the queue pair is reset or gone (its flush took them back): the
        // request waits on the ring until then.
        if (retry && (s.flags & QK_RNDV_F_POSTED) != 0 && !qp_quiet(ops->get_qp(ch))) {
            if (!requeue(ctx, ops, w, q)) drop_rts(ctx, w, q, &s, true);
            return 0;
        }
        drop_rts(ctx, w, q, &s);
        return 0;
    }
    if (!retry) {
        if (const char* why = refuse_rts(ctx, q, r)) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                        "[0x%lx:0x%lx] %s. (orig_wr 0x%lx, rts_wr 0x%lx, length %u, num_sge %u, data_len %u).\n",
                        qk_ptr_val(ch), qk_ptr_val(q), why, static_cast<unsigned long>(r.orig_wr),
                        static_cast<unsigned long>(r.rts_wr), r.length, r.num_sge, q->rx.data_len);
            drop_rts(ctx, w, q, &s);
            return 0;
        }
    }
    ibv_qp* qp = ops->get_qp(ch);
    int ret = -1;
    if (s.chain != nullptr || build_chain(ctx, ops, w, q, r, &s)) {
        ibv_send_wr* bad = nullptr;
        ret = qp != nullptr ? qk_verbs.post_send(qp, s.chain, &bad) : EINVAL;
        if (ret == 0) {
            QK_LOG(QK_LOG_DEBUG, "[0x%lx:0x%lx] OK -> %d RDMA READ request(s).\n", qk_ptr_val(ch), qk_ptr_val(q),
                   static_cast<int>(r.num_sge));
            s.chain = nullptr;
            s.flags &= static_cast<uint8_t>(~(QK_RNDV_F_RETRY | QK_RNDV_F_POSTED));
            store_state(ctx, q, s);
            append_tx(w, ch->domain_idx, send_area(ctx, q));
            ++stat_of(w)->send_rdma_read;
            ++stat_of(w)->recv_rts;
            return 0;
        }
        // What was posted before the failed request is in flight.
        if (bad != nullptr && bad != s.chain) s.flags |= QK_RNDV_F_POSTED;
        if (bad != nullptr) s.chain = bad;
    }
    ++s.retries;
    if (s.retries == 1 || s.retries % kRetryWarnEvery == 0)
        QK_LOG_LIMITED(kRetryWarnWindowUs, get_current_time(ctx), QK_LOG_WARNING,
                       "[0x%lx:0x%lx] RTS retry %u, qp state %d.\n", qk_ptr_val(ch), qk_ptr_val(q), s.retries,
                       query_qp_state(qp));
    s.flags |= QK_RNDV_F_RETRY;
    store_state(ctx, q, s);
    if (!requeue(ctx, ops, w, q)) drop_rts(ctx, w, q, &s);
    return 0;
}

// The last read of q completed: acknowledge and deliver.
int reads_done(qk_ctx_t* ctx, const qk_rndv_ops_t* ops, qk_worker_t* w, qk_wr_t* sa, uint32_t d) {
    qk_wr_t* q = recv_area(ctx, sa);
    qk_channel_t* ch = sa->ch;
    qk_rndv_state_t s = load_state(ctx, q);
    if (sa->tx.status != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] FAIL(%d) <- RDMA READ response(s).\n",
                    qk_ptr_val(ch), qk_ptr_val(q), static_cast<int>(sa->tx.status));
        drop_rts(ctx, w, q, &s);
        return 0;
    }
    if (qk_ch_state(ch) != QK_CH_STATE_CONNECTED) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] Insert back to sendq.\n", qk_ptr_val(ch),
                    qk_ptr_val(q));
        __atomic_store_n(&sa->tx.done, 1, __ATOMIC_RELEASE);
        append_tx(w, d, sa);
        return 0;
    }
    const qk_rndv_rts_t r = load_rts(q);
    const uint64_t now = qk_perf_now();
    const uint64_t read_ns = now > sa->tx.stamp ? now - sa->tx.stamp : 0;
    // The ATS record from the state's room, sent from it.
    s.ats = {r.orig_wr, 0, r.length};
    store_state(ctx, q, s);
    fill_send_area(sa, ch, w, QK_MSG_CLASS_ATS);
    const uint8_t kind = ch->kind->kind;
    ibv_qp* qp = ops->get_qp(ch);
    // The record, padded to the header area the receiving kind expects
    // whole (the padding's bytes are the request's own buffer, never read).
    const uint32_t dev = slot_of(ch);
    const auto ats_addr = reinterpret_cast<uint64_t>(own_data(q) + ctx->raw_len - sizeof(qk_rndv_ats_t));
    const auto pad_addr = reinterpret_cast<uint64_t>(own_data(q));
    const uint32_t pad = ctx->hdr_len > sizeof(qk_rndv_ats_t) ? ctx->hdr_len - sizeof(qk_rndv_ats_t) : 0;
    ibv_sge sge[2] = {{ats_addr, sizeof(qk_rndv_ats_t), local_key(ctx, ats_addr, sizeof(qk_rndv_ats_t), dev, kind)},
                      {pad_addr, pad, local_key(ctx, pad_addr, pad, dev, kind)}};
    ibv_send_wr wr{};
    wr.wr_id = reinterpret_cast<uint64_t>(sa);
    wr.sg_list = sge;
    wr.num_sge = pad != 0 ? 2 : 1;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(QK_RNDV_ATS_IMM);
    ops->set_target(&wr, ch, r.local_sub_queue);
    ibv_send_wr* bad = nullptr;
    const int ret = qp != nullptr ? qk_verbs.post_send(qp, &wr, &bad) : EINVAL;
    if (ret != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "[0x%lx:0x%lx] FAIL(%d) -> ats (orig_wr 0x%lx, status %u, length %u), qp state %d.\n",
                    qk_ptr_val(ch), qk_ptr_val(q), ret, static_cast<unsigned long>(r.orig_wr), 0u, r.length,
                    query_qp_state(qp));
        // Handled again as a finished read on a later poll.
        fill_send_area(sa, ch, w, QK_MSG_CLASS_RDMA_READ);
        sa->tx.stamp = now - read_ns;
        __atomic_store_n(&sa->tx.done, 1, __ATOMIC_RELEASE);
        append_tx(w, d, sa);
        return 0;
    }
    QK_LOG(QK_LOG_DEBUG, "[0x%lx:0x%lx] OK -> ats (orig_wr 0x%lx, status %u, length %u).\n", qk_ptr_val(ch),
           qk_ptr_val(q), static_cast<unsigned long>(r.orig_wr), 0u, r.length);
    append_tx(w, ch->domain_idx, sa);
    ++stat_of(w)->send_ats;
    s.flags |= QK_RNDV_F_ATS;
    w->rdma_read_ns += read_ns;
    QK_LOG(QK_LOG_DEBUG, "[0x%lx:0x%lx] OK <- RDMA READ response(s).\n", qk_ptr_val(ch), qk_ptr_val(q));
    ++stat_of(w)->comp_rdma_read;
    q->rx.cls = static_cast<uint8_t>((q->rx.cls & 0xf0) | QK_MSG_CLASS_RNDV_DATA);
    s.flags |= QK_RNDV_F_APP_HOLD;
    store_state(ctx, q, s);
    if (!requeue(ctx, ops, w, q)) {
        // Never delivered: the data goes, the request waits for its ATS.
        s.flags &= static_cast<uint8_t>(~QK_RNDV_F_APP_HOLD);
        put_buf(&s);
        store_state(ctx, q, s);
    }
    return 0;
}

// The sender's large message an ATS names, when it is one: a pending send
// work request in this side's outgoing meta blocks, of the channel the ATS
// came on, carrying a rendezvous stamp. The peer's value is never followed
// anywhere else.
qk_wr_t* pending_large(qk_ctx_t* ctx, const qk_channel_t* ch, uint64_t orig_wr) {
    const qk_mr_t* mr = get_mr_by_range(ctx, orig_wr, sizeof(qk_wr_t));
    if (mr == nullptr || (mr->flags & QK_MR_META_TX) == 0 || orig_wr % alignof(qk_wr_t) != 0) return nullptr;
    auto* w = reinterpret_cast<qk_wr_t*>(orig_wr);
    if (w->ch != ch || w->tx.stamp == 0 || __atomic_load_n(&w->tx.done, __ATOMIC_ACQUIRE) != 0) return nullptr;
    return w;
}

int handle_ats(qk_ctx_t* ctx, qk_worker_t* w, qk_wr_t* q) {
    qk_channel_t* ch = q->ch;
    qk_rndv_ats_t a{};
    const bool whole = q->rx.meta_len >= sizeof(a);
    if (whole) memcpy(&a, q->rx.meta, sizeof(a));
    QK_LOG(QK_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ats {orig_wr 0x%lx, status %u, length %u}.\n", qk_ptr_val(ch),
           qk_ptr_val(q), static_cast<unsigned long>(a.orig_wr), a.status, a.length);
    if (whole && qk_ch_state(ch) != QK_CH_STATE_CLOSED) {
        if (qk_wr_t* large = pending_large(ctx, ch, a.orig_wr)) {
            const uint64_t now = qk_perf_now();
            w->rts_ats_ns += now > large->tx.stamp ? now - large->tx.stamp : 0;
            large->tx.stamp = 0;
            __atomic_store_n(&large->tx.done, 1, __ATOMIC_RELEASE);
        } else {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                        "[0x%lx:0x%lx] Ats names no pending message (orig_wr 0x%lx).\n", qk_ptr_val(ch),
                        qk_ptr_val(q), static_cast<unsigned long>(a.orig_wr));
        }
    }
    give_back(ctx, w, q);
    ++stat_of(w)->recv_ats;
    return 0;
}

// The line of an RTS's or ATS's send completion; whether it succeeded.
bool acked(qk_ctx_t* ctx, const qk_channel_t* ch, const qk_wr_t* q, uint32_t status, const char* what) {
    if (status != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] FAIL(%d) <- ACK %s.\n", qk_ptr_val(ch),
                    qk_ptr_val(q), static_cast<int>(status), what);
        return false;
    }
    QK_LOG(QK_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ACK %s.\n", qk_ptr_val(ch), qk_ptr_val(q), what);
    return true;
}

}  // namespace

const qk_rndv_stat_t* qk_rndv_stat(uint32_t worker_id) {
    return worker_id < QK_MAX_WORKER_NUM ? &g_stats[worker_id] : nullptr;
}

void qk_rndv_build_reads(const qk_rndv_sge_t* list, uint32_t n, uint64_t local_addr, uint32_t lkey, uint64_t id,
                         ibv_sge* sges, ibv_send_wr* wrs) {
    uint64_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        qk_rndv_sge_t e;
        memcpy(&e, &list[i], sizeof(e));
        sges[i] = {local_addr + off, e.length, lkey};
        off += e.length;
        ibv_send_wr* r = &wrs[i];
        memset(r, 0, sizeof(*r));
        const bool last = i + 1 == n;
        r->wr_id = last ? id : id | 1;
        r->next = last ? nullptr : &wrs[i + 1];
        r->sg_list = &sges[i];
        r->num_sge = 1;
        r->opcode = IBV_WR_RDMA_READ;
        r->send_flags = last || (i + 1) % kSignalEvery == 0 ? IBV_SEND_SIGNALED : 0;
        r->wr.rdma.remote_addr = e.addr;
        r->wr.rdma.rkey = e.rkey;
    }
}

int rndv_init(const qk_rndv_ops_t* ops) {
    if (ops == nullptr || ops->kind > QK_TRANS_XRC || ops->set_target == nullptr || ops->get_rx_info == nullptr ||
        ops->get_qp == nullptr)
        return -EINVAL;
    auto* copy = static_cast<qk_rndv_ops_t*>(malloc(sizeof(qk_rndv_ops_t)));
    if (copy == nullptr) return -ENOMEM;
    *copy = *ops;
    const bool first = g_ops[0] == nullptr && g_ops[1] == nullptr;
    if (first) {
        const int ret = qk_hooks_register(g_hooks, kHooks);
        if (ret != 0) {
            free(copy);
            return ret;
        }
        memset(g_stats, 0, sizeof(g_stats));
    }
    free(const_cast<qk_rndv_ops_t*>(g_ops[ops->kind]));
    g_ops[ops->kind] = copy;
    return 0;
}

void rndv_uninit(uint32_t kind) {
    if (kind > QK_TRANS_XRC || g_ops[kind] == nullptr) return;
    free(const_cast<qk_rndv_ops_t*>(g_ops[kind]));
    g_ops[kind] = nullptr;
    if (g_ops[0] == nullptr && g_ops[1] == nullptr) qk_hooks_deregister(g_hooks, kHooks);
}

int rndv_hook_pre_send(void* c, void* wk, void* wr_arg, void* msg_arg, void* mode_arg) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    auto* w = static_cast<qk_worker_t*>(wk);
    auto* big = static_cast<qk_wr_t*>(wr_arg);
    auto* msg = static_cast<BufVectorT*>(msg_arg);
    auto* mode = static_cast<Mode*>(mode_arg);
    qk_channel_t* ch = big->ch;
    const qk_rndv_ops_t* ops = ops_of(ch);
    if (ops == nullptr || msg->iov_num < 2) return QK_HOOK_CONTINUE;
    uint64_t len = 0;
    for (int i = 1; i < msg->iov_num; ++i) len += msg->iov[i].iov_len;
    // What a receive buffer holds goes as one send; more would overrun the
    // peer's posted buffer (and reset the channel).
    if (len <= ctx->raw_len) return QK_HOOK_CONTINUE;
    qk_rdma_rx_info_t* rx = ops->get_rx_info(ch, w);
    qk_wr_t* r = nullptr;
    if (rx == nullptr || rx->pool == nullptr || get_free_wr(rx, 1, &r) != 1) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] Failed to get rts wr.\n", qk_ptr_val(ch),
                    qk_ptr_val(big));
        return QK_ERR_NOMEM;
    }
    const uint8_t kind = ch->kind->kind;
    ibv_qp* qp = ops->get_qp(ch);
    const uint32_t dev = slot_of(ch);
    // Each iovec gives at most two entries; they must fit the request's buffer.
    const uint64_t worst = 2 * static_cast<uint64_t>(msg->iov_num - 1);
    if (sizeof(qk_rndv_rts_t) + worst * sizeof(qk_rndv_sge_t) > ctx->raw_len) {
        return_wr(rx, 1, &r);
        return QK_ERR_SGE_NUM;
    }
    char* data = static_cast<char*>(r->rx.data);
    auto* list = reinterpret_cast<ibv_sge*>(data + sizeof(qk_rndv_rts_t));
    static_assert(sizeof(ibv_sge) == sizeof(qk_rndv_sge_t), "an ibv_sge is the entry's layout");
    const int n = get_sgl_from_iovs(ctx, list, msg->iov + 1, static_cast<uint32_t>(msg->iov_num - 1), dev, kind,
                                    QK_KEY_REMOTE);
    if (n < 0 || len > UINT32_MAX) {
        return_wr(rx, 1, &r);
        return n < 0 ? n : QK_ERR_INVALID;  // the record's length is 32 bits
    }
    const qk_rndv_rts_t rts = {reinterpret_cast<uint64_t>(big), 0, w->id, mode != nullptr ? mode->remote_sub_queue : 0u,
                               static_cast<uint32_t>(len), static_cast<uint32_t>(n)};
    memcpy(data, &rts, sizeof(rts));
    qk_wr_t* sa = send_area(ctx, r);
    fill_send_area(sa, ch, w, QK_MSG_CLASS_RTS);
    const auto hdr = reinterpret_cast<uint64_t>(msg->iov[0].iov_base);
    const auto rec = reinterpret_cast<uint64_t>(data);
    const uint32_t list_len = static_cast<uint32_t>(n) * sizeof(qk_rndv_sge_t);
    const uint32_t rec_key = local_key(ctx, rec, sizeof(rts) + list_len, dev, kind);
    ibv_sge sge[QK_RNDV_RTS_SGE] = {{hdr, ctx->hdr_len, local_key(ctx, hdr, ctx->hdr_len, dev, kind)},
                      {rec, sizeof(rts), rec_key},
                      {rec + sizeof(rts), list_len, rec_key}};
    ibv_send_wr wr{};
    wr.wr_id = reinterpret_cast<uint64_t>(sa);
    wr.sg_list = sge;
    wr.num_sge = QK_RNDV_RTS_SGE;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(qk_rdma_imm(QK_MSG_CLASS_RTS, static_cast<uint32_t>(msg->iov[0].iov_len), 0, false));
    ops->set_target(&wr, ch, rts.remote_sub_queue);
    ibv_send_wr* bad = nullptr;
    const int ret = qp != nullptr ? qk_verbs.post_send(qp, &wr, &bad) : EINVAL;
    if (ret != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "[0x%lx:0x%lx] FAIL(%d) -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, "
                    "remote_sub_queue 0x%x, length %u, num_sge %u), qp state %d.\n",
                    qk_ptr_val(ch), qk_ptr_val(big), ret, static_cast<unsigned long>(rts.orig_wr), 0ul,
                    rts.local_sub_queue, rts.remote_sub_queue, rts.length, rts.num_sge, query_qp_state(qp));
        return_wr(rx, 1, &r);
        return post_error(ret);
    }
    QK_LOG(QK_LOG_DEBUG,
           "[0x%lx:0x%lx] OK -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
           "length %u, num_sge %u).\n",
           qk_ptr_val(ch), qk_ptr_val(big), static_cast<unsigned long>(rts.orig_wr), 0ul, rts.local_sub_queue,
           rts.remote_sub_queue, rts.length, rts.num_sge);
    append_tx(w, ch->domain_idx, sa);
    ++stat_of(w)->send_rts;
    // The large message itself waits, unposted, for its ATS.
    const uint64_t now = qk_perf_now();
    big->tx.stamp = now != 0 ? now : 1;
    append_tx(w, ch->domain_idx, big);
    return 0;
}

int rndv_hook_pre_send_done(void* c, void* wk, void* wr_arg, void* d_arg, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    auto* w = static_cast<qk_worker_t*>(wk);
    auto* sa = static_cast<qk_wr_t*>(wr_arg);
    const uint8_t cls = cls_of(sa->tx.cls);
    if (cls == 0) {
        // A large message leaving its list, by its ATS or a closed channel:
        // its stamp no longer marks it pending.
        sa->tx.stamp = 0;
        return QK_HOOK_CONTINUE;
    }
    if (cls != QK_MSG_CLASS_RTS && cls != QK_MSG_CLASS_ATS && cls != QK_MSG_CLASS_RDMA_READ) return QK_HOOK_CONTINUE;
    qk_channel_t* ch = sa->ch;
    const qk_rndv_ops_t* ops = ops_of(ch);
    if (ops == nullptr) return QK_HOOK_CONTINUE;
    const uint32_t d = d_arg != nullptr ? *static_cast<uint32_t*>(d_arg) : ch->domain_idx;
    if (cls == QK_MSG_CLASS_RDMA_READ) return reads_done(ctx, ops, w, sa, d);
    qk_wr_t* q = recv_area(ctx, sa);
    const uint32_t status = sa->tx.status;
    if (cls == QK_MSG_CLASS_RTS) {
        if (acked(ctx, ch, q, status, "rts")) ++stat_of(w)->comp_rts;
        // This side's own record: rts_wr is always 0, so it always goes back.
        qk_rdma_rx_info_t* rx = ops->get_rx_info(ch, w);
        if (rx != nullptr && rx->pool != nullptr) return_wr(rx, 1, &q);
        return 0;
    }
    if (acked(ctx, ch, q, status, "ats")) ++stat_of(w)->comp_ats;
    qk_rndv_state_t s = load_state(ctx, q);
    s.flags &= static_cast<uint8_t>(~QK_RNDV_F_ATS);
    store_state(ctx, q, s);
    if ((s.flags & QK_RNDV_F_APP_HOLD) == 0) give_back(ctx, w, q);
    return 0;
}

int rndv_hook_pre_recv_done(void* c, void* wk, void*, void* wr_arg, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    auto* w = static_cast<qk_worker_t*>(wk);
    auto* q = static_cast<qk_wr_t*>(wr_arg);
    const uint8_t cls = cls_of(q->rx.cls);
    if (cls != QK_MSG_CLASS_RTS && cls != QK_MSG_CLASS_ATS && cls != QK_MSG_CLASS_RNDV_DATA) return QK_HOOK_CONTINUE;
    const qk_rndv_ops_t* ops = ops_of(q->ch);
    if (ops == nullptr) return QK_HOOK_CONTINUE;
    if (cls == QK_MSG_CLASS_RTS) return handle_rts(ctx, ops, w, q);
    if (cls == QK_MSG_CLASS_ATS) return handle_ats(ctx, w, q);
    // Class 1 is this side's own mark on a request whose data was read; the
    // same class from the peer is not trusted.
    qk_rndv_state_t s{};
    if (q->rx.rndv_data != nullptr) s = load_state(ctx, q);
    if (s.buf == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "[0x%lx:0x%lx] No rndv buf for a rndv message.\n",
                    qk_ptr_val(q->ch), qk_ptr_val(q));
        if (q->rx.rndv_data == nullptr || (s.flags & QK_RNDV_F_ATS) == 0) give_back(ctx, w, q);
        return 0;
    }
    q->rx.data = reinterpret_cast<void*>(s.buf->addr);
    q->rx.data_len = s.buf->len;
    return QK_HOOK_CONTINUE;
}

int rndv_hook_pre_return_mem(void* c, void*, void* wr_arg, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    auto* q = static_cast<qk_wr_t*>(wr_arg);
    if (cls_of(q->rx.cls) != QK_MSG_CLASS_RNDV_DATA || q->rx.rndv_data == nullptr || ops_of(q->ch) == nullptr)
        return QK_HOOK_CONTINUE;
    qk_rndv_state_t s = load_state(ctx, q);
    q->rx.data = q->rx.rndv_data;
    put_buf(&s);
    q->rx.cls &= 0xf0;
    s.flags &= static_cast<uint8_t>(~QK_RNDV_F_APP_HOLD);
    store_state(ctx, q, s);
    // The ATS still in flight keeps the request; its completion gives it back.
    if ((s.flags & QK_RNDV_F_ATS) != 0) return 0;
    q->rx.rndv_data = nullptr;
    return QK_HOOK_CONTINUE;
}

int rndv_hook_dump_worker_stat(void* wk, void* b, void* size, void* used, void*) {
    const auto* w = static_cast<const qk_worker_t*>(wk);
    auto* buf = static_cast<char*>(b);
    const int room = *static_cast<int*>(size);
    auto* len = static_cast<int*>(used);
    if (w == nullptr || *len >= room) return QK_HOOK_CONTINUE;
    const qk_rndv_stat_t& s = *stat_of(w);
    qk_dump_append(buf, room, len,
                   "send_rts %u send_ats %u send_rdma_read %u\nrecv_rts %u recv_ats %u recv_rdma_read %u\n"
                   "comp_rts %u comp_ats %u comp_rdma_read %u\n",
                   s.send_rts, s.send_ats, s.send_rdma_read, s.recv_rts, s.recv_ats, s.recv_rdma_read, s.comp_rts,
                   s.comp_ats, s.comp_rdma_read);
    const auto read_rtt = static_cast<unsigned>(s.comp_rdma_read != 0 ? w->rdma_read_ns / s.comp_rdma_read : 0);
    const auto send_rtt = static_cast<unsigned>(s.recv_ats != 0 ? w->rts_ats_ns / s.recv_ats : 0);
    qk_dump_append(buf, room, len, "rdma_read_rtt %u send_rtt %u.\n", read_rtt, send_rtt);
    return QK_HOOK_CONTINUE;
}
