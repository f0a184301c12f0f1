// The poller scheduler: policies, per-worker poller groups, round robin and
// active lists, the timer token, RC receive-queue lending, and the placement
// of send queues, receive queues and refill rings by least load.
#include "network/transport/spine/sched.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/rdma/rdma_rc.h"

namespace {

// The bound for the call index j in the RDMA policies. It equals the size of a group, so a worker
// that raises j from 0 can be given as many pollers as the group holds before it gets NULL.
constexpr int kRdmaSeqLimit = QK_SCHED_GROUP_MAX;
// Serves as both the poller count of the group and the bound for j, and must match the length of
// pelk_fns in init_tcp, which is read up to this index.
constexpr int kPelkSeqLimit = 3;
// Tied in the same way to posix_fns in init_tcp. A larger value without a further function there
// would read past the array.
constexpr int kPosixSeqLimit = 2;
// Indexed by the transport kind number, so the order has to follow the QK_TRANS_ values.
const char* const kGroupNames[QK_TRANS_NUM] = {"RC", "XRC", "PELK", "POSIX"};

// The counterpart of take_timer_token. It is registered for every policy by init_common, since
// each kind of RDMA group carries a timer poller.
const qk_hook_t kAfterPollerHook[] = {
    {qk_sched_after_poller_fn, QK_HOOK_TYPE_POST_POLL, 0},
};
// The counterpart of borrow_rxq, registered at the end of init_rdma and only for RC, because XRC
// workers keep their receive queues for good.
const qk_hook_t kRcAfterPollerHook[] = {
    {qk_sched_rc_distributed_after_poller_fn, QK_HOOK_TYPE_POST_POLL, 1},
};

uint64_t ptr_val(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Any kind other than RC maps to the XRC record, so callers may pass only the two RDMA kinds here.
qk_sched_rdma_t* rdma_state(qk_sched_ctx_t* s, uint8_t k) { return k == QK_TRANS_RC ? &s->rc : &s->xrc; }

// The kind's queues when the scheduler runs it; logs and gives NULL otherwise.
qk_sched_rdma_t* scheduled_rdma(qk_ctx_t* ctx, uint8_t k) {
    // The kind pointer doubles as the "running" mark: init_rdma sets it and destroy_rdma zeroes it
    // with the rest of the record. Attach calls therefore fail cleanly with QK_ERR_NOT_INIT before
    // start-up and after teardown.
    qk_sched_ctx_t* s = ctx != nullptr ? ctx->sched_ctx : nullptr;
    if (s == nullptr || rdma_state(s, k)->kind == nullptr) {
        QK_LOG(QK_LOG_ERROR, k == QK_TRANS_RC ? "rc distributed scheduler is not initialized.\n"
                                              : "xrc scheduler is not initialized.\n");
        return nullptr;
    }
    return rdma_state(s, k);
}

// Counts the slots of type 0, the same test create_cq_table uses. Ring sizes are derived from this
// number, so both tests have to stay alike or a ring could be too small for the queues made.
uint8_t rdma_dev_count(const qk_ctx_t* ctx) {
    uint8_t n = 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i)
        if (ctx->dev_slots[i].type == 0) ++n;
    return n;
}

// The queue table of the channel's device slot, NULL when the slot is not one
// of this context's RDMA devices.
qk_rdma_cq_t** device_table(const qk_ctx_t* ctx, qk_rdma_cq_t** const* tables, const qk_dev_slot_t* slot) {
    // The address comparison rejects a slot that belongs to another context but carries a valid
    // dev_id here. Without it the channel could land on a queue of a different device. A slot of
    // another type passes the test, yet its table entry was never filled and gives NULL too.
    if (slot == nullptr || slot->dev_id >= ctx->dev_num || &ctx->dev_slots[slot->dev_id] != slot)
        return nullptr;
    return tables[slot->dev_id];
}

// The completions a channel's queue pair can leave on its send queue (tx)
// or receive queue at once: every request it may have posted.
uint32_t cq_need(const qk_ctx_t* ctx, const qk_channel_t* ch, bool tx) {
    // Attach adds this amount to `planned` and detach subtracts it again, so the answer must be
    // the same at both times for one channel. A receive side that is not RC counts as 0 and uses
    // up no planned room.
    if (tx) return ctx->sq_depth;
    return ch->kind != nullptr && ch->kind->kind == QK_TRANS_RC ? QK_RC_MAX_RECV_WR : 0;
}

// Whether the queue holds `need` more completions beside its channels'.
// A failed queue has none: its worker makes it again once its channels left.
bool cq_has_room(const qk_rdma_cq_t* cq, uint32_t need) {
    if (qk_rdma_cq_failed(cq)) return false;
    // A queue without a verbs object, or with a negative size, has no known limit and counts as
    // having room.
    const ibv_cq* verbs_cq = qk_rdma_cq_verbs(cq);
    if (verbs_cq == nullptr || verbs_cq->cqe < 0) return true;
    // The sum is made in 64 bits so that it cannot wrap. With cqe 1024 and need 128, a queue with
    // 896 planned still fits (1024 <= 1024), while one with 897 does not (1025).
    return uint64_t{cq->planned} + need <= static_cast<uint64_t>(verbs_cq->cqe);
}

// The queue of the kind and domain with the fewest channels among those with
// room for `need` more completions, the first in table order among equals.
// *full tells whether such queues exist but none has room.
qk_rdma_cq_t* least_loaded_cq(const qk_ctx_t* ctx, qk_rdma_cq_t** table, const qk_transport_t* kind,
                              uint8_t domain, uint32_t need, bool* full) {
    // Walks the whole table of one device, which holds domain_num x worker_num entries for all
    // domains together, and filters by kind and domain. NULL with *full false means that no queue
    // matched at all; callers log the two cases differently.
    qk_rdma_cq_t* best = nullptr;
    *full = false;
    const uint32_t n = uint32_t{ctx->domain_num} * ctx->worker_num;
    for (uint32_t i = 0; i < n; ++i) {
        qk_rdma_cq_t* cq = table[i];
        if (cq == nullptr || cq->kind != kind || cq->domain != domain) continue;
        // A full queue is skipped but remembered, so that the caller can tell "no room" from "no
        // such queue".
        if (!cq_has_room(cq, need)) {
            *full = true;
            continue;
        }
        // The strict comparison keeps the earlier entry on a tie: channel counts 3, 1, 1 choose
        // the second entry, not the third.
        if (best == nullptr || cq->ch_num < best->ch_num) best = cq;
    }
    // One queue with room is enough; the full ones passed on the way no longer matter.
    if (best != nullptr) *full = false;
    return best;
}

// This and worker_refill share one signature so that least_loaded_worker and drain_worker_rings
// can take either as ring_of. Both index by domain without a check, so d must be below the
// context's domain_num.
qk_ring_t* worker_txq(qk_worker_t* w, uint8_t k, uint32_t d) { return w->sched->groups[k].txq[d]; }
qk_ring_t* worker_refill(qk_worker_t* w, uint8_t k, uint32_t d) {
    return w->sched->groups[k].refill.rings[d];
}

// Among the active workers serving the domain (other than `skip`), the one
// whose ring holds the fewest entries; the lowest id among equals.
qk_worker_t* least_loaded_worker(qk_ctx_t* ctx, uint8_t k, uint32_t d,
                                 qk_ring_t* (*ring_of)(qk_worker_t*, uint8_t, uint32_t),
                                 const qk_worker_t* skip) {
    // Returns NULL when no worker qualifies. Load means the entries waiting in the ring that
    // ring_of picks: send queues for worker_txq, receivers for worker_refill.
    qk_worker_t* best = nullptr;
    uint32_t best_num = 0;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        // A stopping worker passes itself as `skip`, so that its own entries do not come back to
        // it. Inactive workers, and those whose mask lacks bit d, would never serve the entry: for
        // d = 2 the mask must contain 4.
        if (w == skip || w->sched == nullptr || (w->flags & QK_WORKER_ACTIVE) == 0 ||
            (w->domain_mask & (1u << d)) == 0)
            continue;
        qk_ring_t* r = ring_of(w, k, d);
        if (r == nullptr) continue;
        const uint32_t num = qk_ring_count(r);
        // Ring counts of 4, 2 and 2 choose worker 1, since an equal count does not replace the
        // current best.
        if (best == nullptr || num < best_num) {
            best = w;
            best_num = num;
        }
    }
    return best;
}

// The list, the channel count and the planned completions change together under the lock. Whoever
// calls this must later call cq_unlink with the same `need`. attach_txq does these steps itself
// because it sets the ring flag in the same locked section.
void cq_link(qk_rdma_cq_t* cq, qk_list_t* link, uint32_t need) {
    pthread_spin_lock(&cq->lock);
    qk_list_append(&cq->ch_list, link);
    ++cq->ch_num;
    cq->planned += need;
    pthread_spin_unlock(&cq->lock);
}

void cq_unlink(qk_rdma_cq_t* cq, qk_list_t* link, uint32_t need) {
    pthread_spin_lock(&cq->lock);
    qk_list_unlink(link);
    --cq->ch_num;
    // `planned` is unsigned, so the subtraction stops at 0: with 10 planned and a need of 16 the
    // result is 0 and not a huge number that would make the queue look full forever.
    cq->planned = cq->planned > need ? cq->planned - need : 0;
    pthread_spin_unlock(&cq->lock);
}

// The line of an attach that found its kind's queues, all without room.
void log_no_room(const qk_ctx_t* ctx, const qk_channel_t* ch, bool tx, uint32_t need) {
    // Goes through the rate-limited log, timed by the context's clock, so that repeated attaches
    // against full queues do not flood the output.
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                "scheduler attach %s cq failled, no queue has room for %u more completions, ch 0x%lx domain %d.\n",
                tx ? "tx" : "rx", need, reinterpret_cast<unsigned long>(ch), ch->domain_idx);
}

// Under the queue's lock, so that it orders with the send-queue poller.
void cq_clear_in_ring(qk_rdma_cq_t* cq) {
    pthread_spin_lock(&cq->lock);
    // The flag must not stay set on a queue that is in no ring: attach_txq would take it as
    // placed, return success, and no worker would poll the queue.
    __atomic_fetch_and(&cq->flags, ~QK_CQ_F_IN_RING, __ATOMIC_RELEASE);
    pthread_spin_unlock(&cq->lock);
}

// ---------------------------------------------------------------------------
// Choosing the next poller.

// The worker may run the timers only while it holds the token.
bool take_timer_token(qk_ctx_t* ctx, qk_sched_ctx_t* s, qk_worker_t* w, qk_poller_t* p) {
    // Only a worker that serves all domains may compete for the token.
    if ((w->flags & QK_WORKER_ALL_DOMAINS) == 0) return false;
    void* token = nullptr;
    // The ring holds one token at most, put there by init_common. An empty ring means another
    // worker is running the timers now, and the caller moves on to its next poller.
    if (qk_ring_dequeue(s->timer_ring, &token) != 0) return false;
    if (token != ctx->clock) {
        // Whatever put it there broke the one-worker rule of the timers.
        QK_LOG(QK_LOG_FATAL, "dequeue invalid clock, dequeue clock = %p, expected clock = %p\n", token,
               static_cast<void*>(ctx->clock));
        fprintf(stderr, "qk transport: dequeue invalid clock, dequeue clock = %p, expected clock = %p\n",
                token, static_cast<void*>(ctx->clock));
        abort();
    }
    // The argument has two uses: it hands the clock to the timer poller, and it tells
    // qk_sched_after_poller_fn that there is a token to give back.
    p->arg = token;
    return true;
}

// Lends the worker up to one receive queue per device of the domain for this
// call; the after-poller hook gives them back.
void borrow_rxq(qk_ctx_t* ctx, qk_sched_ctx_t* s, qk_sched_group_t* g, uint32_t d) {
    // Also covers a domain beyond the configured ones, for which no ring was made.
    if (d >= ctx->domain_num || s->rc.rxq_ring[d] == nullptr) return;
    // The slot belongs to this worker's group and is the argument of its receive-queue poller, so
    // whatever is put here is what the coming poll sees.
    qk_sched_rxq_t* slot = &g->rxq[d];
    // The smaller of device count and slot capacity, so that the array below and slot->cqs cannot
    // overflow.
    const uint32_t want = s->rc.dev_num < QK_SCHED_RXQ_SLOTS ? s->rc.dev_num : QK_SCHED_RXQ_SLOTS;
    // A slot still holding queues keeps them: overwriting would lose them.
    if (slot->num >= want) return;
    void* got[QK_SCHED_RXQ_SLOTS];
    // May return fewer than asked for, even 0, when other workers hold the domain's queues. With
    // two devices, an empty slot and one queue left in the ring, the worker polls just that one.
    // The ring mixes the queues of all devices, so only their number is bounded, not which device
    // each comes from.
    const uint32_t n = qk_ring_dequeue_bulk(s->rc.rxq_ring[d], got, want - slot->num);
    for (uint32_t i = 0; i < n; ++i) slot->cqs[slot->num++] = static_cast<qk_rdma_cq_t*>(got[i]);
}

// Whether the poller may run now: the timer poller needs the token, the RC
// receive-queue poller first borrows its queues.
bool ready_to_run(qk_ctx_t* ctx, qk_worker_t* w, qk_poller_t* p, uint32_t d) {
    // Called just before a poller is handed out, because a true answer may have taken the token or
    // borrowed queues. The poller must then really run, so that the after-poller hooks return
    // them.
    qk_sched_ctx_t* s = ctx->sched_ctx;
    if (p->fn == qk_poller_run_timer) return take_timer_token(ctx, s, w, p);
    qk_sched_group_t* rc = &w->sched->groups[QK_TRANS_RC];
    // Compared by address and not by function: the XRC group uses the same poll function, but on
    // queues its workers own. Running with nothing borrowed is allowed, so this case does not
    // refuse the poller.
    if (s->rc.kind != nullptr && p == &rc->pollers[QK_SCHED_RX_CQ]) borrow_rxq(ctx, s, rc, d);
    return true;
}

// Policies 0 and 1: one cycle of the kind's group per call, each call starting
// where the previous one stopped.
qk_poller_t* rdma_round_robin(qk_ctx_t* ctx, qk_worker_t* w, uint32_t d, uint32_t j, uint8_t k) {
    // The cursor lives in the worker's group and survives between calls, so a worker that stops
    // early does not favour the first pollers.
    qk_sched_ctx_t* s = ctx->sched_ctx;
    if (s == nullptr || w->sched == nullptr) return nullptr;
    qk_sched_group_t* g = &w->sched->groups[k];
    // The caller raises j from 0 within one round; NULL at the limit tells it that the round is
    // over. The test of poller_num also keeps the modulo below from dividing by 0.
    if (j >= rdma_state(s, k)->seq_limit || g->poller_num == 0) return nullptr;
    // Bounded to one full cycle, so a group whose pollers all refuse gives NULL instead of
    // looping.
    for (uint16_t tries = 0; tries < g->poller_num; ++tries) {
        qk_poller_t* p = &g->pollers[g->cursor];
        // Advanced before the readiness test, so a refused poller is passed over. With six
        // pollers, cursor 5 and poller 5 refused, the next try returns poller 0 and leaves the
        // cursor at 1.
        g->cursor = static_cast<uint16_t>((g->cursor + 1) % g->poller_num);
        if (ready_to_run(ctx, w, p, d)) return p;
    }
    return nullptr;
}

qk_poller_t* qk_sched_xrc_next_poller_for_worker(qk_ctx_t* ctx, qk_worker_t* w, uint32_t d, uint32_t j) {
    return rdma_round_robin(ctx, w, d, j, QK_TRANS_XRC);
}

qk_poller_t* qk_sched_rc_next_poller_for_worker(qk_ctx_t* ctx, qk_worker_t* w, uint32_t d, uint32_t j) {
    return rdma_round_robin(ctx, w, d, j, QK_TRANS_RC);
}

// Policies 2 and 3: the cursor moves first, then its poller runs.
qk_poller_t* tcp_round_robin(qk_ctx_t* ctx, qk_worker_t* w, uint32_t j, uint8_t k, uint16_t limit) {
    // TCP pollers need neither a token nor borrowed queues, so the chosen one is returned without
    // ready_to_run. The group's enabled flag is not consulted here; it matters only for the active
    // lists.
    if (w->sched == nullptr) return nullptr;
    qk_sched_group_t* g = &w->sched->groups[k];
    if (j >= limit || g->poller_num == 0) return nullptr;
    if (g->poller_num < 2) return &g->pollers[0];
    // With three pollers and a fresh cursor of 0, successive calls return pollers 1, 2, 0, 1 and
    // so on.
    g->cursor = static_cast<uint16_t>((g->cursor + 1) % g->poller_num);
    return &g->pollers[g->cursor];
}

qk_poller_t* qk_sched_pelk_next_poller_for_worker(qk_ctx_t* ctx, qk_worker_t* w, uint32_t, uint32_t j) {
    // The domain is ignored: the TCP groups have no rings or queues per domain.
    const qk_sched_ctx_t* s = ctx->sched_ctx;
    return s != nullptr ? tcp_round_robin(ctx, w, j, QK_TRANS_PELK_TCP, s->pelk_seq_limit) : nullptr;
}

qk_poller_t* qk_sched_posix_next_poller_for_worker(qk_ctx_t* ctx, qk_worker_t* w, uint32_t, uint32_t j) {
    const qk_sched_ctx_t* s = ctx->sched_ctx;
    return s != nullptr ? tcp_round_robin(ctx, w, j, QK_TRANS_POSIX_TCP, s->posix_seq_limit) : nullptr;
}

// Policies 4-6: round robin over the active list, rebuilt by the worker itself
// at the start of a call after enable_pollers or disable_pollers.
qk_poller_t* qk_sched_xrc_tcp_next_poller_for_worker(qk_ctx_t* ctx, qk_worker_t* w, uint32_t d,
                                                     uint32_t j) {
    // The list holds pointers into the worker's groups in kind order, so RDMA and TCP pollers take
    // turns in a single cycle and a group's share grows with its number of pollers.
    qk_sched_worker_t* sw = w->sched;
    if (ctx->sched_ctx == nullptr || sw == nullptr) return nullptr;
    // The two counters form a generation check: set_pollers raises reload_req and the reload
    // copies the value it served into reload_done. Testing only at j == 0 keeps the list and its
    // cursor stable within one round. The acquire pairs with the release in set_pollers, so the
    // new group flags are visible as well.
    if (j == 0 && __atomic_load_n(&sw->reload_req, __ATOMIC_ACQUIRE) != sw->reload_done) {
        // The lock is taken only when the worker's `locked` field asks for it; otherwise the
        // worker rebuilds its own list without locking.
        if (sw->locked != 0) pthread_spin_lock(&sw->lock);
        sw->reload(ctx, w);
        if (sw->locked != 0) pthread_spin_unlock(&sw->lock);
    }
    // Also ends the call when every group is disabled: active_num is then 0, so even j = 0 returns
    // here and the modulo below is never reached.
    if (j >= sw->active_num) return nullptr;
    for (uint16_t tries = 0; tries < sw->active_num; ++tries) {
        qk_poller_t* p = sw->active[sw->active_cursor];
        sw->active_cursor = static_cast<uint16_t>((sw->active_cursor + 1) % sw->active_num);
        // The same refusals apply as in rdma_round_robin, because the list may contain RDMA
        // pollers with a timer or a borrowing receive poller among them.
        if (ready_to_run(ctx, w, p, d)) return p;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Attachment.

// The worker the XRC kind names for the channel, NULL when it names none.
qk_worker_t* xrc_worker_of(qk_ctx_t* ctx, qk_channel_t* ch) {
    // XRC receive work is bound to a worker chosen by the transport and not by load. A missing
    // query function, a failed query, an id out of range and a worker without scheduler state all
    // count as "none".
    uint32_t id = 0;
    const qk_transport_t* kind = ch->kind;
    if (kind == nullptr || kind->query_channel == nullptr ||
        kind->query_channel(ctx, QK_QUERY_WORKER, ch, &id) != 0 || id >= ctx->worker_num ||
        ctx->workers[id].sched == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Xrc(0x%lx) qurey worker affinity failed.\n", ptr_val(ch));
        return nullptr;
    }
    return &ctx->workers[id];
}

// Works in two steps: the channel joins the least loaded queue of its device and domain, then a
// queue that no worker polls yet goes to the least loaded worker. Most attaches end after the
// first step. A failure in the second undoes the first.
int attach_txq(qk_ctx_t* ctx, qk_channel_t* ch, uint8_t k) {
    const qk_sched_rdma_t* r = scheduled_rdma(ctx, k);
    if (r == nullptr) return QK_ERR_NOT_INIT;
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    // Attaching twice is harmless and adds nothing to the counts.
    if (sc->tx_cq != nullptr) return 0;
    const bool rc = k == QK_TRANS_RC;
    qk_rdma_cq_t** table = device_table(ctx, r->txq, sc->slot);
    // Only RC stops here. XRC without a table goes on with a NULL queue and ends in the error
    // below, with the same return code but its own log line.
    if (table == nullptr && rc) {
        QK_LOG(QK_LOG_ERROR,
               "scheduler attach tx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
               ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
        return QK_ERR_ATTACH;
    }
    const uint8_t d = ch->domain_idx;
    const uint32_t need = cq_need(ctx, ch, true);
    bool full = false;
    qk_rdma_cq_t* cq = table != nullptr ? least_loaded_cq(ctx, table, ch->kind, d, need, &full) : nullptr;
    // Tested before the NULL case, since a full result also comes with a NULL queue and needs the
    // other message.
    if (full) {
        log_no_room(ctx, ch, true, need);
        return QK_ERR_ATTACH;
    }
    if (cq == nullptr) {
        QK_LOG(QK_LOG_ERROR,
               rc ? "scheduler attach rc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n"
                  : "scheduler attach xrc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
               ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
        return QK_ERR_ATTACH;
    }
    pthread_spin_lock(&cq->lock);
    qk_list_append(&cq->ch_list, &sc->tx_link);
    ++cq->ch_num;
    cq->planned += need;
    // The old value of the flag decides who places the queue. Of several channels attaching at
    // once, only the one that turns the bit on sees it clear and goes on to pick a worker; the
    // others return. So a queue enters one worker's ring and is not polled by two.
    const bool placed = (__atomic_fetch_or(&cq->flags, QK_CQ_F_IN_RING, __ATOMIC_ACQ_REL) & QK_CQ_F_IN_RING) != 0;
    pthread_spin_unlock(&cq->lock);
    sc->tx_cq = cq;
    QK_LOG(QK_LOG_INFO, "ch 0x%lx attach tx cq 0x%lx success, domain id %d.\n", ptr_val(ch), ptr_val(cq), d);
    if (placed) return 0;
    // Load is the number of send queues in each worker's ring for this domain, not the number of
    // channels on them.
    qk_worker_t* w = least_loaded_worker(ctx, k, d, worker_txq, nullptr);
    if (w == nullptr || qk_ring_enqueue(worker_txq(w, k, d), cq) != 0) {
        if (w == nullptr)
            QK_LOG(QK_LOG_ERROR,
                   rc ? "scheduler attach rc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, "
                        "transport 0x%lx.\n"
                      : "scheduler attach xrc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, "
                        "transport 0x%lx.\n",
                   ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
        else
            QK_LOG(QK_LOG_ERROR, "Failed to enqueue worker tx cq ring when attach tx cq channel.\n");
        // A failed attach leaves the channel off the queue and the queue free
        // to be placed by the next attach.
        pthread_spin_lock(&cq->lock);
        // Reverses the steps of the locked section above: list entry, channel count, planned
        // completions and ring flag. With the flag left set, later attaches would succeed on a
        // queue nobody polls.
        qk_list_unlink(&sc->tx_link);
        --cq->ch_num;
        cq->planned -= need;
        __atomic_fetch_and(&cq->flags, ~QK_CQ_F_IN_RING, __ATOMIC_RELEASE);
        pthread_spin_unlock(&cq->lock);
        // Cleared so that a later detach does not unlink the channel a second time, and a later
        // attach does not return early as already attached.
        sc->tx_cq = nullptr;
        return QK_ERR_ATTACH;
    }
    if (rc)
        QK_LOG(QK_LOG_INFO, "tx cq 0x%lx attach tx worker %d success, domain id %d.\n", ptr_val(cq), w->id, d);
    else
        QK_LOG(QK_LOG_INFO, "tx cq 0x%lx attach tx worker %d success.\n", ptr_val(cq), w->id);
    return 0;
}

int qk_sched_attach_xrc_txq_by_average(qk_ctx_t* ctx, qk_channel_t* ch) {
    return attach_txq(ctx, ch, QK_TRANS_XRC);
}

int qk_sched_attach_rc_distributed_txq_by_average(qk_ctx_t* ctx, qk_channel_t* ch) {
    return attach_txq(ctx, ch, QK_TRANS_RC);
}

// Shared by both directions and both RDMA kinds, since the channel itself remembers its queue. A
// send queue keeps its ring flag and its place in the worker's ring even when the last channel
// leaves, so the next attach needs no new placement.
int detach_cq(qk_ctx_t* ctx, qk_channel_t* ch, bool tx) {
    if (ctx->sched_ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "scheduler is not initialized.\n");
        return QK_ERR_NOT_INIT;
    }
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    // A reference to the channel's own field, so that the assignment at the end clears it there.
    qk_rdma_cq_t*& cq = tx ? sc->tx_cq : sc->rx_cq;
    // Makes a repeated detach, or one after a failed attach, succeed without touching any counts.
    if (cq == nullptr) return 0;
    cq_unlink(cq, tx ? &sc->tx_link : &sc->rx_link, cq_need(ctx, ch, tx));
    QK_LOG(QK_LOG_INFO,
           tx ? "ch 0x%lx detach tx cq 0x%lx end, domain id %d.\n" : "ch 0x%lx detach rx cq 0x%lx end, domain id %d.\n",
           ptr_val(ch), ptr_val(cq), ch->domain_idx);
    cq = nullptr;
    return 0;
}

int qk_sched_detach_txq(qk_ctx_t* ctx, qk_channel_t* ch) { return detach_cq(ctx, ch, true); }
int qk_sched_detach_rxq(qk_ctx_t* ctx, qk_channel_t* ch) { return detach_cq(ctx, ch, false); }

// Does not check for room; the RC caller has done so through least_loaded_cq, and for an XRC
// channel the need is 0.
void link_rxq(const qk_ctx_t* ctx, qk_channel_t* ch, qk_rdma_cq_t* cq) {
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    cq_link(cq, &sc->rx_link, cq_need(ctx, ch, false));
    sc->rx_cq = cq;
    QK_LOG(QK_LOG_INFO, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", ptr_val(ch), ptr_val(cq),
           ch->domain_idx);
}

// Looks only among the queues owned by the worker that the transport names, because no other
// worker polls them. There is no choice by load, and no placement step, since these queues stay
// with their worker.
int qk_sched_attach_xrc_rxq(qk_ctx_t* ctx, qk_channel_t* ch) {
    if (scheduled_rdma(ctx, QK_TRANS_XRC) == nullptr) return QK_ERR_NOT_INIT;
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    if (sc->rx_cq != nullptr) return 0;
    qk_worker_t* w = xrc_worker_of(ctx, ch);
    if (w == nullptr) return QK_ERR_QUERY;
    const uint8_t d = ch->domain_idx;
    // rxq is indexed by domain, so one beyond the configured range goes straight to the error.
    if (d < ctx->domain_num) {
        const qk_sched_rxq_t* own = &w->sched->groups[QK_TRANS_XRC].rxq[d];
        for (uint32_t i = 0; i < own->num; ++i) {
            qk_rdma_cq_t* cq = own->cqs[i];
            // The worker has a queue for each device here; a channel can use only the one made on
            // its own device and by its own kind.
            if (cq->slot != sc->slot || cq->kind != ch->kind) continue;
            link_rxq(ctx, ch, cq);
            return 0;
        }
    }
    QK_LOG(QK_LOG_ERROR,
           "scheduler attach xrc rx cq failled, domain id %d, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n", d,
           ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
    return QK_ERR_ATTACH;
}

// Unlike the send side, no worker is chosen: the receive queues circulate through the domain's
// rxq_ring, from which workers borrow them. Joining the least loaded queue is therefore all that
// is needed.
int qk_sched_attach_rc_distributed_rxq_by_average(qk_ctx_t* ctx, qk_channel_t* ch) {
    const qk_sched_rdma_t* r = scheduled_rdma(ctx, QK_TRANS_RC);
    if (r == nullptr) return QK_ERR_NOT_INIT;
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    if (sc->rx_cq != nullptr) return 0;
    qk_rdma_cq_t** table = device_table(ctx, r->rxq, sc->slot);
    if (table == nullptr) {
        QK_LOG(QK_LOG_ERROR,
               "scheduler attach rx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
               ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
        return QK_ERR_ATTACH;
    }
    const uint32_t need = cq_need(ctx, ch, false);
    bool full = false;
    qk_rdma_cq_t* cq = least_loaded_cq(ctx, table, ch->kind, ch->domain_idx, need, &full);
    if (full) {
        log_no_room(ctx, ch, false, need);
        return QK_ERR_ATTACH;
    }
    if (cq == nullptr) {
        QK_LOG(QK_LOG_ERROR, "scheduler attach rc rx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
               ptr_val(ch), ptr_val(sc->slot), ptr_val(ch->kind));
        return QK_ERR_ATTACH;
    }
    link_rxq(ctx, ch, cq);
    return 0;
}

// Puts the receiver into the worker's refill ring of its domain.
int place_refill(qk_channel_t* ch, qk_worker_t* w, uint8_t k) {
    const uint8_t d = ch->domain_idx;
    qk_ring_t* ring = worker_refill(w, k, d);
    // The ring has a fixed capacity, so a full one is a normal failure. refill_worker keeps its
    // former value in that case.
    if (qk_ring_enqueue(ring, ch) != 0) {
        QK_LOG(QK_LOG_ERROR, "channel %p failed to attach to refill poller, channels num %d.\n",
               static_cast<void*>(ch), static_cast<int>(qk_ring_count(ring)));
        return QK_ERR_ATTACH;
    }
    // Remembered so that detach_refill can tell this worker, and no other, to purge its rings.
    __atomic_store_n(&qk_sched_ch(ch)->refill_worker, static_cast<int16_t>(w->id), __ATOMIC_RELAXED);
    QK_LOG(QK_LOG_INFO, "ch 0x%lx attach worker %d refill poller success, domain id %d\n", ptr_val(ch), w->id, d);
    return 0;
}

// Must run before the receiver enters a ring. A mark left from an earlier detach would make the
// refill poller drop the newly attached receiver at its next purge.
void clear_detach_mark(qk_channel_t* ch) {
    qk_ch_flags_clear(ch, QK_CH_FLAG_DETACH_REFILL);
}

int qk_sched_attach_xrc_refill(qk_ctx_t* ctx, qk_channel_t* ch) {
    if (scheduled_rdma(ctx, QK_TRANS_XRC) == nullptr) return QK_ERR_NOT_INIT;
    qk_worker_t* w = xrc_worker_of(ctx, ch);
    if (w == nullptr) return QK_ERR_QUERY;
    // Checked before the ring lookup, which indexes by domain without a test of its own.
    if (ch->domain_idx >= ctx->domain_num) return QK_ERR_ATTACH;
    clear_detach_mark(ch);
    return place_refill(ch, w, QK_TRANS_XRC);
}

// RC: the active worker of the domain with the fewest receivers to refill.
int attach_rc_refill(qk_ctx_t* ctx, qk_channel_t* ch, const qk_worker_t* skip) {
    // `skip` is NULL for a normal attach and the stopping worker when called from the reattach
    // path. This clears the detach mark, so a caller that cares about the mark has to read it
    // first.
    clear_detach_mark(ch);
    qk_worker_t* w = ch->domain_idx < ctx->domain_num
                         ? least_loaded_worker(ctx, QK_TRANS_RC, ch->domain_idx, worker_refill, skip)
                         : nullptr;
    if (w == nullptr) {
        QK_LOG(QK_LOG_ERROR, "channel %p failed to attach to refill poller, no invalid worker.\n",
               static_cast<void*>(ch));
        return QK_ERR_ATTACH;
    }
    return place_refill(ch, w, QK_TRANS_RC);
}

int qk_sched_attach_rc_distributed_refill_by_average(qk_ctx_t* ctx, qk_channel_t* ch) {
    if (scheduled_rdma(ctx, QK_TRANS_RC) == nullptr) return QK_ERR_NOT_INIT;
    return attach_rc_refill(ctx, ch, nullptr);
}

// The refill poller drops a marked receiver when it next purges its rings.
template <uint8_t K>
int detach_refill(qk_ctx_t* ctx, qk_channel_t* ch) {
    // The kind is a template parameter so that the function fits the policy table, whose entries
    // take only a context and a channel.
    if (scheduled_rdma(ctx, K) == nullptr) return QK_ERR_NOT_INIT;
    // The mark goes first and the generation is raised second, with release order. A worker that
    // reads the new generation with acquire then sees the mark too; the other way round it could
    // purge and miss this receiver.
    qk_ch_flags_set(ch, QK_CH_FLAG_DETACH_REFILL);
    // An id that names no worker fails the range test below. The mark alone is then enough,
    // because no worker is recorded whose rings would need a purge.
    const int16_t id = __atomic_load_n(&qk_sched_ch(ch)->refill_worker, __ATOMIC_RELAXED);
    if (id >= 0 && id < ctx->worker_num && ctx->workers[id].sched != nullptr)
        __atomic_fetch_add(&ctx->workers[id].sched->groups[K].refill.req_gen, 1, __ATOMIC_RELEASE);
    return 0;
}

// Empties a stopping worker's rings (those ring_of picks) domain by domain,
// handing every entry to `move`; the last failure's code, 0 when none.
template <class F>
int drain_worker_rings(qk_ctx_t* ctx, qk_worker_t* w, uint8_t k,
                       qk_ring_t* (*ring_of)(qk_worker_t*, uint8_t, uint32_t), F move) {
    // `move` must not put an entry back into the ring being drained, or the loop would not end.
    // Both users ensure this by passing w as the worker to skip.
    if (scheduled_rdma(ctx, k) == nullptr) return QK_ERR_NOT_INIT;
    if (w->sched == nullptr) return 0;
    int ret = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qk_ring_t* ring = ring_of(w, k, d);
        void* obj = nullptr;
        while (ring != nullptr && qk_ring_dequeue(ring, &obj) == 0) {
            const int r = move(obj, d);
            // A failure is kept but does not stop the drain, so the remaining entries still get
            // their chance to move.
            if (r != 0) ret = r;
        }
    }
    return ret;
}

// At worker stop (RC): every receiver of the worker's refill rings goes to
// another worker, except those already detached.
int qk_sched_reattach_rc_distributed_refill(qk_ctx_t* ctx, qk_worker_t* w) {
    return drain_worker_rings(ctx, w, QK_TRANS_RC, worker_refill, [&](void* obj, uint32_t) {
        auto* ch = static_cast<qk_channel_t*>(obj);
        // Reset first, so that a receiver that is dropped, or finds no new worker, does not keep
        // pointing at the stopped one. A successful attach stores the new id.
        __atomic_store_n(&qk_sched_ch(ch)->refill_worker, QK_SCHED_NO_WORKER, __ATOMIC_RELAXED);
        // This test must come before attach_rc_refill, which clears the mark: in the other order a
        // detached receiver would be brought back into a ring.
        if ((qk_ch_flags(ch) & QK_CH_FLAG_DETACH_REFILL) != 0) return 0;
        if (attach_rc_refill(ctx, ch, w) == 0) return 0;
        QK_LOG(QK_LOG_ERROR, "channel %p failed to reattach to refill poller\n", obj);
        return QK_ERR_ATTACH;
    });
}

// At worker stop: the worker's send queues go, domain by domain, to the active
// worker of the domain with the fewest.
int reattach_txq(qk_ctx_t* ctx, qk_worker_t* w, uint8_t k) {
    const bool rc = k == QK_TRANS_RC;
    // The ring flag stays set while a queue moves from one ring to the other, so an attach at that
    // moment sees it as placed and does not put it into a second ring. It is cleared only where
    // the queue ends up in no ring.
    return drain_worker_rings(ctx, w, k, worker_txq, [&](void* obj, uint32_t d) {
        auto* cq = static_cast<qk_rdma_cq_t*>(obj);
        qk_worker_t* to = least_loaded_worker(ctx, k, d, worker_txq, w);
        if (to == nullptr) {
            QK_LOG(QK_LOG_WARNING,
                   rc ? "scheduler attach rc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n"
                      : "scheduler attach xrc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n",
                   ptr_val(cq), d);
            // Left unplaced, so that the next attach to it finds it a worker.
            cq_clear_in_ring(cq);
            // Having no other active worker is not an error at stop, which is why the result is 0,
            // unlike a failed enqueue below.
            return 0;
        }
        if (qk_ring_enqueue(worker_txq(to, k, d), cq) != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to enqueue worker tx cq ring when reattach tx cq 0x%lx domain %d.\n",
                   ptr_val(cq), d);
            cq_clear_in_ring(cq);
            return QK_ERR_ATTACH;
        }
        if (rc)
            QK_LOG(QK_LOG_INFO, "Domain %d tx cq 0x%lx reattach tx worker %d from worker %d success.\n", d,
                   ptr_val(cq), to->id, w->id);
        else
            QK_LOG(QK_LOG_INFO, "Domain %d tx cq 0x%lx reattach tx worker %d success.\n", d, ptr_val(cq), to->id);
        return 0;
    });
}

int qk_sched_reattach_xrc_txq(qk_ctx_t* ctx, qk_worker_t* w) { return reattach_txq(ctx, w, QK_TRANS_XRC); }
int qk_sched_reattach_rc_distributed_txq(qk_ctx_t* ctx, qk_worker_t* w) {
    return reattach_txq(ctx, w, QK_TRANS_RC);
}

// ---------------------------------------------------------------------------
// Statistics, enabling.

int qk_sched_query_poller_stats(qk_ctx_t* ctx, qk_worker_t* w, char* buf, int size) {
    // Gives an empty result, length 0, on missing arguments and also when bit 0 of opt_flags is
    // off. The buffer is not written in either case.
    if (ctx == nullptr || w == nullptr || w->sched == nullptr || buf == nullptr || size <= 0 ||
        (ctx->opt_flags & 0x1) == 0)
        return 0;
    int len = 0;
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_sched_group_t* g = &w->sched->groups[k];
        // Groups of kinds that the policy does not run have no pollers and get no heading.
        if (g->poller_num == 0) continue;
        qk_dump_append(buf, size, &len, "--%s pollers stat--\n", kGroupNames[k]);
        qk_dump_append(buf, size, &len,
                       "%-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t\n", "poller id",
                       "total cnt", "average", "max", "50-100", "100-200", "200-1000", "1000-10000", ">10000");
        for (uint16_t i = 0; i < g->poller_num; ++i) {
            const qk_poller_t& p = g->pollers[i];
            // The guard avoids a division by zero for a poller that has not run yet. 1200 ns in 4
            // runs give 300.
            const uint64_t avg = p.runs != 0 ? p.total_ns / p.runs : 0;
            qk_dump_append(buf, size, &len,
                           "%-20d\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t "
                           "%-20llu\t\n",
                           i, static_cast<unsigned long long>(p.runs), static_cast<unsigned long long>(avg),
                           static_cast<unsigned long long>(p.max_ns), static_cast<unsigned long long>(p.hist[0]),
                           static_cast<unsigned long long>(p.hist[1]), static_cast<unsigned long long>(p.hist[2]),
                           static_cast<unsigned long long>(p.hist[3]), static_cast<unsigned long long>(p.hist[4]));
        }
    }
    return len;
}

// Only flips the groups' bits and asks every worker to rebuild its list; the
// workers do that themselves at their next call.
int set_pollers(qk_ctx_t* ctx, uint8_t kind, bool on) {
    if (ctx == nullptr || ctx->sched_ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "scheduler is not initialized.\n");
        return QK_ERR_NOT_INIT;
    }
    // Worker 0 can stand for all workers, because init_rdma and init_tcp fill the same groups for
    // every worker.
    if (kind >= QK_TRANS_NUM || ctx->workers[0].sched == nullptr ||
        ctx->workers[0].sched->groups[kind].poller_num == 0) {
        QK_LOG(QK_LOG_ERROR, "transport type %d has no pollers.\n", kind);
        return QK_ERR_INVALID;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_worker_t* sw = ctx->workers[i].sched;
        if (on)
            __atomic_fetch_or(&sw->groups[kind].flags, QK_SCHED_GROUP_ENABLED, __ATOMIC_RELEASE);
        else
            __atomic_fetch_and(&sw->groups[kind].flags, static_cast<uint16_t>(~QK_SCHED_GROUP_ENABLED),
                               __ATOMIC_RELEASE);
        // Raised after the flag has changed, with release order, so a worker that sees the new
        // number also sees the new flag. It is a counter and not a switch: a request made during a
        // rebuild leaves it different from reload_done and triggers another one.
        __atomic_fetch_add(&sw->reload_req, 1, __ATOMIC_RELEASE);
    }
    return 0;
}

int qk_sched_enable_pollers(qk_ctx_t* ctx, uint8_t kind) { return set_pollers(ctx, kind, true); }
int qk_sched_disable_pollers(qk_ctx_t* ctx, uint8_t kind) { return set_pollers(ctx, kind, false); }

// ---------------------------------------------------------------------------
// Start-up and teardown.

// The six pollers of an RDMA group and its rings; -1 when a ring is missing.
int init_rdma_group(qk_ctx_t* ctx, qk_worker_t* w, uint8_t k, uint32_t refill_cap, uint8_t dev_num) {
    // Ties each poller to the data it works on. The arrays of send and receive queues are passed
    // whole, indexed by domain, while the timer starts with NULL and gets its argument with the
    // token.
    qk_sched_group_t* g = &w->sched->groups[k];
    pthread_spin_init(&g->refill.lock, PTHREAD_PROCESS_PRIVATE);
    g->refill.purge = qk_poller_refill_rx_buffer_slowpath;
    g->pollers[QK_SCHED_REFILL] = {qk_poller_refill_rx_buffer, &g->refill};
    g->pollers[QK_SCHED_TX_CQ] = {qk_poller_poll_tx_cq, g->txq};
    g->pollers[QK_SCHED_TX_DONE] = {qk_poller_process_tx_done, w};
    g->pollers[QK_SCHED_RX_CQ] = {qk_poller_poll_rx_cq, g->rxq};
    g->pollers[QK_SCHED_RX_DONE] = {qk_poller_process_rx_done, w};
    g->pollers[QK_SCHED_TIMER] = {qk_poller_run_timer, nullptr};
    // Set before the rings are made. destroy_rdma skips groups with a count of 0, so a failure
    // further down would otherwise leave the rings made so far unfreed.
    g->poller_num = QK_SCHED_GROUP_MAX;
    // Enabled from the start: the timers, and XRC's receive queues, need the
    // pollers before any channel of the kind exists.
    g->flags = QK_SCHED_GROUP_ENABLED;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // Room for every send queue of the domain: with 4 workers and 2 devices there are 8, and
        // one worker may end up with all of them when the others stop.
        g->txq[d] = qk_ring_create(uint32_t{ctx->worker_num} * dev_num);
        g->refill.rings[d] = qk_ring_create(refill_cap);
        if (g->txq[d] == nullptr || g->refill.rings[d] == nullptr) return -1;
    }
    return 0;
}

// Per RDMA device slot, domain_num x worker_num queues, each tagged with its domain.
int create_cq_table(qk_ctx_t* ctx, qk_sched_rdma_t* r, bool tx) {
    // The same number of queues as there are pairs of domain and worker, although a queue is not
    // bound to a worker here; that happens later, through the rings.
    const uint32_t n = uint32_t{ctx->domain_num} * ctx->worker_num;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* slot = &ctx->dev_slots[i];
        // The entry of a device of another type stays NULL, which device_table, for_each_cq and
        // the teardown all rely on.
        if (slot->type != 0) continue;
        auto* table = static_cast<qk_rdma_cq_t**>(calloc(n, sizeof(qk_rdma_cq_t*)));
        if (table == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate cq table, errno %d.\n", errno);
            return QK_ERR_NOMEM;
        }
        (tx ? r->txq : r->rxq)[i] = table;
        // The table is stored in the record before it is filled and starts zeroed. If a create
        // fails halfway, destroy_rdma finds the queues made so far and passes over the NULL rest.
        for (uint32_t q = 0; q < n; ++q) {
            auto create = tx ? r->kind->create_tx_cq : r->kind->create_rx_cq;
            qk_rdma_cq_t* cq = create != nullptr ? create(ctx, slot, tx ? ctx->tx_cq_depth : ctx->rx_cq_depth) : nullptr;
            if (cq == nullptr) {
                QK_LOG(QK_LOG_ERROR, tx ? "Failed to create dev tx_cq.\n" : "Failed to create dev rx_cq.\n");
                return QK_ERR_CQ;
            }
            // The table is laid out domain by domain. With 4 workers, entries 0 to 3 belong to
            // domain 0 and 4 to 7 to domain 1; entry 5 gives 5 / 4 = 1.
            cq->domain = static_cast<uint8_t>(q / ctx->worker_num);
            table[q] = cq;
        }
    }
    return 0;
}

// A worker's own XRC receive queue per domain and device.
int create_xrc_rxqs(qk_ctx_t* ctx, const qk_sched_rdma_t* r, qk_sched_group_t* g) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // Stops when the slot array is full, so devices beyond QK_SCHED_RXQ_SLOTS get no XRC
        // receive queue, and channels on them fail to attach.
        for (uint32_t i = 0; i < ctx->dev_num && g->rxq[d].num < QK_SCHED_RXQ_SLOTS; ++i) {
            qk_dev_slot_t* slot = &ctx->dev_slots[i];
            if (slot->type != 0) continue;
            qk_rdma_cq_t* cq =
                r->kind->create_rx_cq != nullptr ? r->kind->create_rx_cq(ctx, slot, ctx->rx_cq_depth) : nullptr;
            if (cq == nullptr) {
                QK_LOG(QK_LOG_ERROR, "Failed to create rx_cq.\n");
                return QK_ERR_CQ;
            }
            cq->domain = static_cast<uint8_t>(d);
            // The count grows only after a successful create, so it always tells how many queues
            // destroy_rdma has to give back.
            g->rxq[d].cqs[g->rxq[d].num++] = cq;
        }
    }
    return 0;
}

// RC: every receive queue of a domain waits in the domain's ring until a
// worker borrows it.
int create_rc_rxq_rings(qk_ctx_t* ctx, qk_sched_rdma_t* r) {
    // Needs the receive table and dev_num, so init_rdma calls it after both are set.
    const uint32_t n = uint32_t{ctx->domain_num} * ctx->worker_num;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // Sized for all receive queues of one domain, so that every borrowed queue has a place to
        // return to.
        r->rxq_ring[d] = qk_ring_create(uint32_t{ctx->worker_num} * r->dev_num);
        if (r->rxq_ring[d] == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate rx cq ring.\n");
            return QK_ERR_RING;
        }
    }
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        for (uint32_t q = 0; r->rxq[i] != nullptr && q < n; ++q) {
            qk_rdma_cq_t* cq = r->rxq[i][q];
            // The queue's own domain tag selects the ring. Workers must find only queues of the
            // domain they are polling.
            if (qk_ring_enqueue(r->rxq_ring[cq->domain], cq) != 0) {
                QK_LOG(QK_LOG_ERROR, "rx cq %p failed to attach to rx_cq_ring, num %d, domain id %d.\n",
                       static_cast<void*>(cq), static_cast<int>(qk_ring_count(r->rxq_ring[cq->domain])), cq->domain);
                return QK_ERR_RING;
            }
        }
    }
    return 0;
}

int init_rdma(qk_ctx_t* ctx, uint8_t k) {
    const bool rc = k == QK_TRANS_RC;
    qk_sched_rdma_t* r = rdma_state(ctx->sched_ctx, k);
    if (ctx->transports[k] == nullptr) {
        QK_LOG(QK_LOG_ERROR, rc ? "Rc transport not available.\n" : "xrc transport not available.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    // Set before anything is allocated: the create functions are reached through it, and
    // destroy_rdma returns early while it is NULL, which would leave a partly built record behind.
    r->kind = ctx->transports[k];
    // Has to precede the calls below, since the ring capacities are computed from it.
    r->dev_num = rdma_dev_count(ctx);
    r->seq_limit = kRdmaSeqLimit;
    if (rc)
        QK_LOG(QK_LOG_INFO, "Scheduler seq limit %d, ib dev num %d\n", r->seq_limit, r->dev_num);
    else
        QK_LOG(QK_LOG_INFO, "Scheduler ib dev num %d seq limit %d.\n", r->dev_num, r->seq_limit);
    int ret = create_cq_table(ctx, r, true);
    // Only RC has a shared receive table. XRC's receive queues are made per worker in the loop
    // below, and its rxq entries stay NULL.
    if (ret == 0 && rc) ret = create_cq_table(ctx, r, false);
    if (ret == 0 && rc) ret = create_rc_rxq_rings(ctx, r);
    if (ret != 0) return ret;
    // RC receivers are spread by load and move to other workers when one stops, so each RC ring
    // gets room for more. With a batch of 64 and 4 workers an RC ring holds 256 and an XRC ring
    // 64.
    const uint32_t refill_cap = rc ? uint32_t{ctx->refill_batch} * ctx->worker_num : ctx->refill_batch;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        if (init_rdma_group(ctx, w, k, refill_cap, r->dev_num) != 0) {
            QK_LOG(QK_LOG_ERROR, rc ? "Failed to init rc poller (type %d).\n" : "Failed to init poller (type %d).\n", k);
            return QK_ERR_POLLER;
        }
        if (!rc) {
            ret = create_xrc_rxqs(ctx, r, &w->sched->groups[k]);
            if (ret != 0) return ret;
        }
    }
    // Registered last, once the rings that the hook returns queues to exist.
    return rc ? qk_hooks_register(kRcAfterPollerHook, 1) : 0;
}

int init_tcp(qk_ctx_t* ctx, uint8_t k) {
    const bool pelk = k == QK_TRANS_PELK_TCP;
    if (ctx->transports[k] == nullptr) {
        QK_LOG(QK_LOG_ERROR, pelk ? "Pelk tcp transport not available.\n" : "Posix tcp transport not available.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    qk_sched_ctx_t* s = ctx->sched_ctx;
    // One number sets both the poller count and the bound for j, so a round can run each TCP
    // poller once.
    const uint16_t limit = pelk ? kPelkSeqLimit : kPosixSeqLimit;
    (pelk ? s->pelk_seq_limit : s->posix_seq_limit) = limit;
    QK_LOG(QK_LOG_INFO, pelk ? "Pelk tcp Scheduler seq limit %d, ib dev num %d\n" : "Posix tcp Scheduler seq limit %d, ib dev num %d\n",
           limit, rdma_dev_count(ctx));
    const qk_poller_fn_t pelk_fns[] = {PelkRunStack, PelkPollSockGroup, PelkThreadMsgRunBatch};
    const qk_poller_fn_t posix_fns[] = {PosixPollSockGroup, PosixThreadMsgRunBatch};
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_group_t* g = &ctx->workers[i].sched->groups[k];
        for (uint16_t p = 0; p < limit; ++p) g->pollers[p] = {pelk ? pelk_fns[p] : posix_fns[p], nullptr};
        // The enabled flag is not set here, unlike in init_rdma_group. Under the active-list
        // policies a TCP group therefore runs only after enable_pollers; policies 2 and 3 do not
        // look at the flag.
        g->poller_num = limit;
    }
    return 0;
}

int init_common(qk_ctx_t* ctx) {
    auto* s = static_cast<qk_sched_ctx_t*>(calloc(1, sizeof(qk_sched_ctx_t)));
    if (s == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate scheduler ctx.\n");
        return QK_ERR_NOMEM;
    }
    // Published at once, so that qk_sched_destroy can clean up after any failure that follows.
    ctx->sched_ctx = s;
    // Capacity 1 is what makes the token unique: a worker that takes it leaves the ring empty for
    // the others.
    s->timer_ring = qk_ring_create(1);
    if (s->timer_ring == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate timer ring.\n");
        return QK_ERR_RING;
    }
    // The clock itself is the token, so it must exist before the scheduler starts.
    // take_timer_token later compares against this same pointer.
    if (ctx->clock == nullptr || qk_ring_enqueue(s->timer_ring, ctx->clock) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to enqueue timer ring.\n");
        return QK_ERR_NOT_INIT;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        // Scheduler state left on a worker means it is already set up; replacing it would lose the
        // old record.
        if (w->sched != nullptr) {
            QK_LOG(QK_LOG_ERROR, "sched worker already initialized.\n");
            return QK_ERR_TWICE;
        }
        auto* sw = static_cast<qk_sched_worker_t*>(calloc(1, sizeof(qk_sched_worker_t)));
        if (sw == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate sched worker, errno %d.\n", errno);
            return QK_ERR_NOMEM;
        }
        pthread_spin_init(&sw->lock, PTHREAD_PROCESS_PRIVATE);
        // The record is zeroed, so reload_done is 0 and differs from the request of 1 set below.
        sw->reload = qk_sched_reload_poller;
        sw->reload_req = 1;  // the first call builds the active list
        w->sched = sw;
    }
    return qk_hooks_register(kAfterPollerHook, 1);
}

// Room for every poller of every group.
int alloc_active_lists(qk_ctx_t* ctx) {
    // Must run after all groups are set up, since it adds up their final poller counts. Disabled
    // groups count too, because they may be enabled later without a new allocation. An RDMA group
    // of six and the PELK group of three need 9 entries.
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_worker_t* sw = ctx->workers[i].sched;
        uint32_t total = 0;
        for (const qk_sched_group_t& g : sw->groups) total += g.poller_num;
        // At least one entry is requested, because calloc with a count of 0 may return NULL and
        // would look like a failed allocation.
        sw->active = static_cast<qk_poller_t**>(calloc(total != 0 ? total : 1, sizeof(qk_poller_t*)));
        if (sw->active == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate sched worker, errno %d.\n", errno);
            return QK_ERR_NOMEM;
        }
    }
    return 0;
}

void destroy_cq(const qk_transport_t* kind, qk_ctx_t* ctx, qk_rdma_cq_t* cq, bool tx) {
    // Tables and slots may be only partly filled after a failed start, so NULL entries are
    // expected.
    if (cq == nullptr) return;
    auto destroy = tx ? kind->destroy_tx_cq : kind->destroy_rx_cq;
    if (destroy != nullptr) destroy(ctx, cq);
}

void destroy_rdma(qk_ctx_t* ctx, uint8_t k) {
    qk_sched_rdma_t* r = rdma_state(ctx->sched_ctx, k);
    // Done first, so that the hook no longer runs while the rings it returns queues to are being
    // freed.
    if (k == QK_TRANS_RC) qk_hooks_deregister(kRcAfterPollerHook, 1);
    if (r->kind == nullptr) return;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_worker_t* sw = ctx->workers[i].sched;
        // A group with no pollers was never set up: its lock is not initialised and must not be
        // destroyed.
        if (sw == nullptr || sw->groups[k].poller_num == 0) continue;
        qk_sched_group_t* g = &sw->groups[k];
        for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d) {
            // RC's slots hold only borrowed queues, which the tables own.
            if (k == QK_TRANS_XRC)
                for (uint32_t q = 0; q < g->rxq[d].num; ++q) destroy_cq(r->kind, ctx, g->rxq[d].cqs[q], false);
            qk_ring_free(g->txq[d]);
            qk_ring_free(g->refill.rings[d]);
        }
        pthread_spin_destroy(&g->refill.lock);
        // Zeroes poller_num as well, so the group is not torn down twice and no policy hands out
        // its pollers any more.
        memset(g, 0, sizeof(*g));
    }
    const uint32_t n = uint32_t{ctx->domain_num} * ctx->worker_num;
    for (uint32_t i = 0; i < QK_MAX_IP_ADDR_NUM; ++i) {
        for (uint32_t q = 0; q < n; ++q) {
            // Borrowed RC queues are destroyed here with the rest: borrowing takes a queue out of
            // its ring but not out of its table.
            if (r->txq[i] != nullptr) destroy_cq(r->kind, ctx, r->txq[i][q], true);
            if (r->rxq[i] != nullptr) destroy_cq(r->kind, ctx, r->rxq[i][q], false);
        }
        free(r->txq[i]);
        free(r->rxq[i]);
    }
    // The rings hold only pointers, so freeing them after the queues releases no queue twice.
    for (qk_ring_t* ring : r->rxq_ring) qk_ring_free(ring);
    // Clears the kind pointer, after which scheduled_rdma refuses further attaches.
    memset(r, 0, sizeof(*r));
}

int init_all(qk_ctx_t* ctx) {
    int ret = init_common(ctx);
    for (uint8_t k = 0; ret == 0 && k < QK_TRANS_NUM; ++k) {
        // Bit k of the transport mask selects kind k: a mask of 5 (binary 101) starts kinds 0 and
        // 2. The first error ends the loop.
        if ((ctx->transport & (1u << k)) == 0) continue;
        ret = k == QK_TRANS_RC || k == QK_TRANS_XRC ? init_rdma(ctx, k) : init_tcp(ctx, k);
    }
    // The active lists come last, because their size depends on the groups set up in the loop.
    return ret != 0 ? ret : alloc_active_lists(ctx);
}

void qk_sched_destroy(qk_ctx_t* ctx) {
    // Works on a partly built scheduler too, since qk_sched_init calls it after any failure.
    // Calling it without a scheduler does nothing.
    qk_sched_ctx_t* s = ctx->sched_ctx;
    if (s == nullptr) return;
    // The RDMA parts go before the worker records, because the groups with their rings and owned
    // queues are reached through those records.
    destroy_rdma(ctx, QK_TRANS_RC);
    destroy_rdma(ctx, QK_TRANS_XRC);
    // The TCP groups own nothing beyond their records.
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_sched_worker_t* sw = ctx->workers[i].sched;
        if (sw == nullptr) continue;
        free(sw->active);
        pthread_spin_destroy(&sw->lock);
        free(sw);
        // Without this the next qk_sched_init would find the worker's old state and fail with
        // QK_ERR_TWICE.
        ctx->workers[i].sched = nullptr;
    }
    qk_ring_free(s->timer_ring);
    qk_hooks_deregister(kAfterPollerHook, 1);
    free(s);
    ctx->sched_ctx = nullptr;
}

int qk_sched_init(qk_ctx_t* ctx) {
    if (ctx->sched_ctx != nullptr) {
        QK_LOG(QK_LOG_ERROR, "xrc scheduler already initialized.\n");
        return QK_ERR_TWICE;
    }
    const int ret = init_all(ctx);
    // A failed start leaves ctx->sched_ctx NULL again, so the caller can try once more and needs
    // no cleanup of its own.
    if (ret != 0) qk_sched_destroy(ctx);
    return ret;
}

// The queue slots of an RDMA kind's policies; none for the TCP-only ones.
struct rdma_slots_t {
    // One set per RDMA kind, shared by its plain policy and its active-list policy. A NULL entry
    // is passed on into the policy, where it means that the operation does not exist.
    int (*attach_txq)(qk_ctx_t*, qk_channel_t*);
    int (*reattach_txq)(qk_ctx_t*, qk_worker_t*);
    int (*attach_rxq)(qk_ctx_t*, qk_channel_t*);
    int (*attach_refill)(qk_ctx_t*, qk_channel_t*);
    int (*detach_refill)(qk_ctx_t*, qk_channel_t*);
    // Moves a stopping worker's receivers elsewhere. It is NULL for XRC, where the transport names
    // the worker of each channel and the scheduler cannot choose another.
    int (*worker_exit)(qk_ctx_t*, qk_worker_t*);
};
constexpr rdma_slots_t kXrcSlots = {qk_sched_attach_xrc_txq_by_average, qk_sched_reattach_xrc_txq,
                                    qk_sched_attach_xrc_rxq,            qk_sched_attach_xrc_refill,
                                    detach_refill<QK_TRANS_XRC>,        nullptr};
constexpr rdma_slots_t kRcSlots = {qk_sched_attach_rc_distributed_txq_by_average,
                                   qk_sched_reattach_rc_distributed_txq,
                                   qk_sched_attach_rc_distributed_rxq_by_average,
                                   qk_sched_attach_rc_distributed_refill_by_average,
                                   detach_refill<QK_TRANS_RC>,
                                   qk_sched_reattach_rc_distributed_refill};
// With every entry NULL, Policy() also leaves out the two detach functions.
constexpr rdma_slots_t kNoRdma = {};

// Policies 4-6 (active lists) also enable and disable pollers by kind.
constexpr qk_sched_policy_t Policy(uint8_t id, decltype(qk_sched_policy_t::next_poller) next,
                                   const rdma_slots_t& r, bool lists) {
    // attach_txq stands for the whole set: a kind that attaches send queues also gets the shared
    // detach functions, which work from what the channel remembers.
    const bool rdma = r.attach_txq != nullptr;
    return {id,
            next,
            r.attach_txq,
            rdma ? qk_sched_detach_txq : nullptr,
            r.reattach_txq,
            r.attach_rxq,
            rdma ? qk_sched_detach_rxq : nullptr,
            r.attach_refill,
            r.detach_refill,
            r.worker_exit,
            qk_sched_query_poller_stats,
            lists ? qk_sched_enable_pollers : nullptr,
            lists ? qk_sched_disable_pollers : nullptr,
            qk_sched_init,
            qk_sched_destroy};
}

// get_sched_policy uses the id as an index, so each row must stand at the position of its first
// argument. Policies 4, 5 and 6 share one next_poller function and differ in their RDMA slots.
const qk_sched_policy_t g_policies[QK_SCHED_POLICY_NUM] = {
    Policy(0, qk_sched_xrc_next_poller_for_worker, kXrcSlots, false),
    Policy(1, qk_sched_rc_next_poller_for_worker, kRcSlots, false),
    Policy(2, qk_sched_pelk_next_poller_for_worker, kNoRdma, false),
    Policy(3, qk_sched_posix_next_poller_for_worker, kNoRdma, false),
    Policy(4, qk_sched_xrc_tcp_next_poller_for_worker, kXrcSlots, true),
    Policy(5, qk_sched_xrc_tcp_next_poller_for_worker, kRcSlots, true),
    Policy(6, qk_sched_xrc_tcp_next_poller_for_worker, kNoRdma, true),
};

}  // namespace

const qk_sched_policy_t* get_sched_policy(uint8_t id) {
    // Besides ids out of range, this rejects a row left empty if QK_SCHED_POLICY_NUM grows without
    // a matching entry.
    if (id >= QK_SCHED_POLICY_NUM || g_policies[id].sched_init == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Schedule type %d is invaild.\n", id);
        return nullptr;
    }
    return &g_policies[id];
}

void qk_sched_reload_poller(qk_ctx_t* ctx, qk_worker_t* w) {
    // Called through sw->reload by the worker itself, so the list is not in use while it is
    // rewritten.
    qk_sched_worker_t* sw = w->sched;
    // Requests arriving during the rebuild are served by the next call.
    const uint32_t req = __atomic_load_n(&sw->reload_req, __ATOMIC_ACQUIRE);
    uint16_t n = 0;
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        qk_sched_group_t* g = &sw->groups[k];
        if (g->poller_num == 0 || (__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & QK_SCHED_GROUP_ENABLED) == 0)
            continue;
        QK_LOG(QK_LOG_INFO, "worker %d reload transport type %d poller.\n", w->id, k);
        // Cannot overrun the list, which alloc_active_lists sized for all groups, enabled or not.
        for (uint16_t i = 0; i < g->poller_num; ++i) sw->active[n++] = &g->pollers[i];
    }
    sw->active_num = n;
    // The old cursor might lie beyond a list that has become shorter.
    sw->active_cursor = 0;
    // Stores the number read before the flags were looked at. If it read the counter afresh here,
    // a change made during the loop would be marked as served without being in the list.
    sw->reload_done = req;
    QK_LOG(QK_LOG_INFO, "worker %d active pollers num %d.\n", w->id, n);
}

// Acts only after the timer poller, and only if that poller holds a token. The result is always
// "continue", so other hooks still run.
int qk_sched_after_poller_fn(void* c, void* wk, void* poller, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    auto* p = static_cast<qk_poller_t*>(poller);
    if (ctx == nullptr || p == nullptr || ctx->sched_ctx == nullptr || p->fn != qk_poller_run_timer ||
        p->arg == nullptr)
        return QK_HOOK_CONTINUE;
    void* token = p->arg;
    // Cleared before the token goes back, so that the same token cannot be returned twice.
    p->arg = nullptr;
    qk_ring_t* ring = ctx->sched_ctx->timer_ring;
    if (qk_ring_enqueue(ring, token) != 0)
        QK_LOG(QK_LOG_ERROR, "timer %p failed to return to timer ring, num %d.\n", token,
               static_cast<int>(qk_ring_count(ring)));
    return QK_HOOK_CONTINUE;
}

int qk_sched_rc_distributed_after_poller_fn(void* c, void* wk, void* poller, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    // The poller is recognised by its address within this worker's RC group, the same test that
    // ready_to_run uses to borrow, so each loan meets its return.
    auto* w = static_cast<qk_worker_t*>(wk);
    if (ctx == nullptr || w == nullptr || ctx->sched_ctx == nullptr || w->sched == nullptr ||
        poller != &w->sched->groups[QK_TRANS_RC].pollers[QK_SCHED_RX_CQ])
        return QK_HOOK_CONTINUE;
    const qk_sched_rdma_t* r = &ctx->sched_ctx->rc;
    // Every domain: a hook before this one may have changed the call's domain.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qk_sched_rxq_t* slot = &w->sched->groups[QK_TRANS_RC].rxq[d];
        // Domains without a loan are passed over; after a normal call at most the polled one holds
        // queues.
        if (slot->num == 0) continue;
        void* back[QK_SCHED_RXQ_SLOTS];
        // The bulk call takes an array of void pointers, so the typed entries are copied.
        for (uint32_t i = 0; i < slot->num; ++i) back[i] = slot->cqs[i];
        if (qk_ring_enqueue_bulk(r->rxq_ring[d], back, slot->num) != slot->num)
            QK_LOG(QK_LOG_ERROR,
                   "worker %d domain %d rx cq failed to return to rx_cqs_ring num %d, active rx cqs num %d.\n",
                   w->id, d, static_cast<int>(qk_ring_count(r->rxq_ring[d])), static_cast<int>(slot->num));
        // Marks the slot as free for the next borrow_rxq. From here on the returned queues may
        // already be polled by another worker and must not be touched through this slot.
        slot->num = 0;
    }
    return QK_HOOK_CONTINUE;
}

void qk_rdma_cq_sched_init(qk_rdma_cq_t* cq) {
    cq->ch_num = 0;
    cq->planned = 0;
    cq->flags = 0;
    // A placeholder: create_cq_table and create_xrc_rxqs write the real domain after the queue has
    // been created.
    cq->domain = 0;
    pthread_spin_init(&cq->lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&cq->ch_list);
}

void qk_rdma_cq_sched_clean(qk_rdma_cq_t* cq) {
    cq->ch_num = 0;
    cq->planned = 0;
    cq->flags = 0;
    // Resets only the head. The links of channels still on the list would keep pointing here, so
    // channels have to be detached beforehand.
    qk_list_init(&cq->ch_list);
    pthread_spin_destroy(&cq->lock);
}

namespace {

qk_channel_t* channel_of_link(qk_list_t* l, bool tx) {
    // Steps back from the link to the start of the qk_rdma_channel_t around it, which relies on
    // the qk_channel_t lying at that start. `tx` must match the list the link came from, because
    // the two links have different offsets.
    const size_t off = offsetof(qk_rdma_channel_t, sched) +
                       (tx ? offsetof(qk_sched_ch_t, tx_link) : offsetof(qk_sched_ch_t, rx_link));
    return reinterpret_cast<qk_channel_t*>(reinterpret_cast<char*>(l) - off);
}

// Every queue record of the scheduled RDMA kinds: the tables, and XRC's
// workers' own receive queues (RC's slots only borrow from the tables).
template <class F>
void for_each_cq(qk_ctx_t* ctx, F f) {
    qk_sched_ctx_t* s = ctx->sched_ctx;
    if (s == nullptr) return;
    const uint32_t n = uint32_t{ctx->domain_num} * ctx->worker_num;
    // A queue is visited once even while it is lent out, since the tables keep their entries
    // during a loan.
    for (qk_sched_rdma_t* r : {&s->rc, &s->xrc}) {
        if (r->kind == nullptr) continue;
        for (uint32_t i = 0; i < QK_MAX_IP_ADDR_NUM; ++i)
            for (uint32_t q = 0; q < n; ++q) {
                if (r->txq[i] != nullptr && r->txq[i][q] != nullptr) f(r->txq[i][q]);
                if (r->rxq[i] != nullptr && r->rxq[i][q] != nullptr) f(r->rxq[i][q]);
            }
    }
    if (s->xrc.kind == nullptr) return;
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        qk_sched_worker_t* sw = ctx->workers[w].sched;
        if (sw == nullptr) continue;
        const qk_sched_group_t* g = &sw->groups[QK_TRANS_XRC];
        for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d)
            for (uint32_t q = 0; q < g->rxq[d].num; ++q) f(g->rxq[d].cqs[q]);
    }
}

}  // namespace

bool qk_rdma_cq_fail(qk_ctx_t* ctx, const ibv_cq* verbs_cq) {
    // Finds the record behind a verbs queue, marks it failed once, and resets the channels on it.
    // False means that the queue is not one of this scheduler's or was already marked.
    qk_rdma_cq_t* hit = nullptr;
    if (ctx == nullptr || verbs_cq == nullptr) return false;
    for_each_cq(ctx, [&](qk_rdma_cq_t* cq) {
        if (hit == nullptr && qk_rdma_cq_verbs(cq) == verbs_cq) hit = cq;
    });
    // The previous value of the error bit lets only the first report through, so a queue that
    // reports its failure several times resets its channels once.
    if (hit == nullptr || (__atomic_fetch_or(&hit->flags, QK_CQ_F_ERR, __ATOMIC_ACQ_REL) & QK_CQ_F_ERR) != 0)
        return false;
    // Collected first: the resets detach channels from this very list. A
    // receive pseudo-channel stays; its worker makes its queue again.
    std::vector<qk_channel_t*> chs;
    // The lock covers only the walk. The resets below lead to detaches, which take this same spin
    // lock and would wait forever if it were still held.
    pthread_spin_lock(&hit->lock);
    for (qk_list_t* l = hit->ch_list.next; l != &hit->ch_list; l = l->next) {
        // A send queue's list is threaded through tx_link and a receive queue's through rx_link,
        // so the direction of the queue decides the offset.
        qk_channel_t* ch = channel_of_link(l, hit->tx != 0);
        if (ch->ch_type != QK_CH_TYPE_SRQ) chs.push_back(ch);
    }
    pthread_spin_unlock(&hit->lock);
    QK_LOG(QK_LOG_WARNING, "%s cq 0x%lx in error, domain %d: %u channels reset.\n", hit->tx != 0 ? "tx" : "rx",
           ptr_val(hit), hit->domain, static_cast<unsigned>(chs.size()));
    // A send queue in no worker's ring has no poller to make it again, nor
    // any channel: it is made again here.
    if (hit->tx != 0 && (__atomic_load_n(&hit->flags, __ATOMIC_ACQUIRE) & QK_CQ_F_IN_RING) == 0)
        qk_rdma_cq_renew(ctx, hit, true);
    for (qk_channel_t* ch : chs) {
        // The state is read afresh for each channel, as it may have changed since the list was
        // collected. Channels that are neither connected nor in the initial state get no event.
        const uint32_t st = __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE);
        if (st == QK_CH_STATE_CONNECTED)
            channel_transfer_state(ch, QK_CH_EVENT_RESET, 0);  // the peer is told
        else if (st == QK_CH_STATE_INIT)
            channel_transfer_state(ch, QK_CH_EVENT_ERROR, 0);
    }
    return true;
}

void qk_sched_ch_init(qk_channel_t* ch, qk_dev_slot_t* slot) {
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    // device_table later compares this pointer with the context's own slots, so it has to point
    // into that array. With NULL here no queue table is found for the channel.
    sc->slot = slot;
    sc->tx_cq = nullptr;
    sc->rx_cq = nullptr;
    // Prepares both links before the channel can be put on any queue's list.
    qk_list_init(&sc->tx_link);
    qk_list_init(&sc->rx_link);
    sc->refill_worker = QK_SCHED_NO_WORKER;
}

namespace {
// One observer for the whole process, shared by all contexts and workers; NULL means none is set.
qk_poller_observer_t g_poller_observer = nullptr;  // atomic access
}  // namespace

// May be called while workers run. The release pairs with the acquire in qk_poller_observe, so
// data the caller prepared before setting the function is visible to it. Passing NULL switches the
// observer off.
void qk_set_poller_observer(qk_poller_observer_t fn) { __atomic_store_n(&g_poller_observer, fn, __ATOMIC_RELEASE); }

void qk_poller_observe(const char* name, qk_worker_t* worker, uint32_t domain, void* arg) {
    // Loaded once into a local, so that the pointer tested is the pointer called. Reading the
    // global twice could find it set in the test and NULL at the call.
    const qk_poller_observer_t fn = __atomic_load_n(&g_poller_observer, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(name, worker, domain, arg);
}
