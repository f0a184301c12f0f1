// Flow control of type 0: worker colours and endpoint credits every 5 ms,
// the FC_SYNC messages that carry the credits to the peer, the sync buffers
// carved from the buffer allocator's region, and the credits the send path
// takes from what the peer sent.
#include "network/transport/spine/flow_control.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/datapath.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/tcp/tcp_path.h"

namespace {

constexpr int kCheckpointFcState = 3;  // the health check's worker flow-control checkpoint
// An entry such as "[31]=(Yellow, 4294967295) " takes 26 characters, so 19 of that length fit
// (494) and a twentieth would need 520. fc_print_colors leaves out what does not fit.
constexpr size_t kColourTextLen = 512;

// One worker's counter block of an endpoint domain (domain_data).
struct ep_dcount_t {
    // One block per worker. The timer reads `received` and `returned` of every worker to learn
    // whether the peer has sent anything since its last pass, while the send-done hook counts a
    // finished sync in `tx_done`.
    uint64_t tx;
    uint64_t tx_done;
    uint64_t received;
    uint64_t returned;
};
// The endpoint's allocation spaces the blocks by this length and ep_counts indexes them by type.
// If the two differed, one worker's counters would be read as another's.
static_assert(sizeof(ep_dcount_t) == QK_EP_DOMAIN_DATA_LEN);

// Indexed by the colour value. The order is also the severity: update_worker_colour keeps the
// largest value, and a zeroed record reads as Green.
const char* const kColourNames[3] = {"Green", "Yellow", "Red"};

// The same table serves registration and removal. The first two entries form a pair: what
// get_sync_buf takes from the buffer region, put_sync_buf has to return before that region is
// unregistered.
const qk_hook_t g_fc_hooks[] = {
    {qk_normal_fc_hook_get_sync_buf, QK_HOOK_TYPE_POST_REG_MEM, QK_FC_HOOK_PRIORITY},
    {qk_normal_fc_hook_put_sync_buf, QK_HOOK_TYPE_PRE_UNREG_MEM, QK_FC_HOOK_PRIORITY},
    {qk_normal_fc_hook_pre_send_done, QK_HOOK_TYPE_PRE_SEND_DONE, QK_FC_HOOK_PRIORITY},
    {qk_normal_fc_hook_pre_recv_done, QK_HOOK_TYPE_PRE_RECV_DONE, QK_FC_HOOK_PRIORITY},
};
constexpr int kFcHookNum = sizeof(g_fc_hooks) / sizeof(g_fc_hooks[0]);

// Filled by position, so the order has to follow the declaration of qk_fc_t. The leading 0 is the
// type under which get_flow_control hands it out.
const qk_fc_t g_normal_fc = {0,
                             normal_fc_take_credit,
                             normal_fc_return_credit,
                             normal_fc_kick_timer,
                             qk_normal_fc_new_ep,
                             normal_fc_free_ep,
                             normal_fc_reset_ep,
                             qk_normal_fc_init,
                             normal_fc_clean};

// The cast holds as long as the link is the first member of qk_fc_policy_t. It must not be applied
// to the list head, which is no policy.
qk_fc_policy_t* policy_of(qk_list_t* l) { return reinterpret_cast<qk_fc_policy_t*>(l); }

// Relaxed is enough: the timer needs whole values of counters that workers go on changing, not an
// order between them.
uint64_t load_u64(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Null when the endpoint has no counters in this domain, as for a client in the server domain.
// Callers then count nothing or take 0.
ep_dcount_t* ep_counts(qk_ep_t* ep, uint32_t domain, uint32_t worker) {
    auto* blocks = static_cast<ep_dcount_t*>(ep->domain_data[domain]);
    return blocks != nullptr ? &blocks[worker] : nullptr;
}

bool is_rdma_kind(uint8_t kind) { return kind == QK_TRANS_RC || kind == QK_TRANS_XRC; }

// Syncs flow only over RDMA channels: a context without an RDMA kind keeps no
// sync buffers, and its endpoints need none.
bool needs_sync_bufs(const qk_ctx_t* ctx) {
    // Both the pool hook and qk_normal_fc_new_ep ask this question. If they disagreed, endpoints
    // would look for buffers in a ring that nobody fills.
    return ctx->transports[QK_TRANS_RC] != nullptr || ctx->transports[QK_TRANS_XRC] != nullptr;
}

// The pool lives in the region that runs the buffer allocator; another
// QK_MR_BUF region (refused by the allocator) has nothing to do with it.
bool is_allocator_region(const qk_mr_t* mr) {
    return (mr->flags & QK_MR_BUF) != 0 && g_qk_buf_mr.mr == mr;
}

bool in_domain_mask(const qk_ep_t* ep, uint32_t d) { return (ep->domain_mask & (1u << d)) != 0; }

// The peer's worker a message to `sub_queue` reaches: the low byte, or worker
// 0 when that is beyond the peer's workers, as the RDMA kinds deliver it.
uint32_t remote_index(const qk_ep_t* ep, uint16_t sub_queue) {
    // With four peer workers, queue 0x0102 gives entry 2 and queue 0x0105 gives 5, which is out of
    // range and becomes 0. The cap at QK_MAX_WORKER_NUM keeps the index inside the remote table
    // whatever count the peer announced.
    const uint32_t idx = sub_queue & 0xffu;
    const uint32_t peers = ep->peer_worker_num < QK_MAX_WORKER_NUM ? ep->peer_worker_num : QK_MAX_WORKER_NUM;
    return idx < peers ? idx : 0;
}

// Null for an endpoint without a flow-control record or for a domain out of range. The credit
// calls read that as no limit.
qk_fc_remote_t* remote_entry(qk_ep_t* ep, uint16_t sub_queue, uint32_t domain) {
    qk_fc_ep_t* rec = ep != nullptr ? ep->fc_data : nullptr;
    if (rec == nullptr || domain >= QK_MAX_DOMAIN_NUM) return nullptr;
    return &rec->dom[domain].remote[remote_index(ep, sub_queue)];
}

void add_policy(qk_list_t* head, uint64_t* num, qk_fc_policy_t* p) {
    qk_list_append(head, &p->link);
    ++*num;
}

// Works on the wire layout, so it serves both the table about to be sent and the one just
// received.
void fc_print_colors(const qk_ep_t* ep, const uint8_t* entries, uint32_t count, const char* label,
                     uint32_t domain) {
    char text[kColourTextLen];
    size_t len = 0;
    text[0] = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t credit;
        // Copied because the credit sits at byte 4 of an entry in a message buffer, which need not
        // be aligned for a direct 32-bit read.
        memcpy(&credit, entries + i * QK_FC_SYNC_ENTRY_LEN + 4, sizeof(credit));
        const int n = snprintf(text + len, sizeof(text) - len, "[%d]=(%s, %u) ", static_cast<int>(i),
                               qk_fc_colour_name(entries[i * QK_FC_SYNC_ENTRY_LEN]), credit);
        // snprintf returns the length it would have needed, so a value at or above the space left
        // means that the entry was cut.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - len) {
            // A cut entry is dropped whole.
            text[len] = 0;
            break;
        }
        len += static_cast<size_t>(n);
    }
    print_ep_ip(ep, "domain %d %s: %s.\n", static_cast<int>(domain), label, text);
}

// Clearing the whole entry first keeps old bytes between the colour and the credit from going out
// to the peer.
void write_entry(uint8_t* buf, uint32_t worker, uint8_t colour, uint32_t credit) {
    uint8_t* e = buf + worker * QK_FC_SYNC_ENTRY_LEN;
    memset(e, 0, QK_FC_SYNC_ENTRY_LEN);
    e[0] = colour;
    memcpy(e + 4, &credit, sizeof(credit));
}

// A worker's colour of one domain from its policies (first half of the timer).
void update_worker_colour(qk_ctx_t* ctx, qk_worker_t* w, uint32_t d) {
    qk_fc_worker_t* rec = w->fc_priv;
    if (rec == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "worker flow control private data not initialized.\n");
        return;
    }
    qk_fc_worker_domain_t* wd = &rec->dom[d];
    // Without policies nothing could raise the colour, so the worker is set to Green and any
    // running red time ends.
    if (rec->policy_num == 0) {
        __atomic_store_n(&wd->colour, QK_FC_GREEN, __ATOMIC_RELAXED);
        __atomic_store_n(&wd->red_since, 0, __ATOMIC_RELAXED);
        return;
    }
    uint8_t colour = QK_FC_GREEN;
    // The worst colour wins. The loop does not stop at Red, because a policy may keep counters
    // that have to move on with every tick, as worker_fc_policy_by_accumulated_msg does.
    for (qk_list_t* l = rec->policies.next; l != &rec->policies; l = l->next) {
        const uint8_t c = policy_of(l)->worker_fn(ctx, w, rec, d);
        if (c > colour) colour = c;
    }
    // Comparing first keeps the start of a red period: a worker that turned Red at time 100 and is
    // still Red at 105 keeps 100, and fc_red_time measures from there.
    if (colour != wd->colour) {
        if (colour == QK_FC_RED)
            __atomic_store_n(&wd->red_since, get_current_time(ctx), __ATOMIC_RELAXED);
        else if (colour == QK_FC_GREEN)
            __atomic_store_n(&wd->red_since, 0, __ATOMIC_RELAXED);
    }
    // Stored after the loop, because a policy reads the previous colour from this field to decide
    // the next one.
    __atomic_store_n(&wd->colour, colour, __ATOMIC_RELAXED);
}

// What one domain pass wrote, to be undone when its sync cannot be posted.
struct sync_undo_t {
    // One bit per worker limits this to 32 workers. The entries are a copy of the whole buffer, of
    // which just the marked ones are put back.
    uint32_t mask;  // bit g: worker g's entry was written
    uint8_t colour[QK_MAX_WORKER_NUM];
    uint8_t written[QK_MAX_WORKER_NUM];
    uint8_t entries[QK_MAX_WORKER_NUM * QK_FC_SYNC_ENTRY_LEN];
};

// The endpoint's credits of one domain, and its sync when one changed
// (second half of the timer).
void sync_ep_domain(qk_ctx_t* ctx, qk_worker_t* timer_worker, qk_ep_t* ep, qk_fc_ep_t* rec, uint32_t d) {
    qk_fc_ep_domain_t* ed = &rec->dom[d];
    // While an earlier sync is still being sent, its buffer must not be rewritten, so the whole
    // pass waits for a later tick. The acquire pairs with the release in the send-done hook that
    // clears the mark.
    if (__atomic_load_n(&ed->sync_busy, __ATOMIC_ACQUIRE) != 0) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "ep 0x%lx domain id %d sync buf is in used.\n",
                    static_cast<unsigned long>(ep->handle), static_cast<int>(d));
        return;
    }
    // Loaded once and kept for the pass. The put hook sets the pointer to null when the region
    // goes away, and the endpoint then sends no more syncs.
    uint8_t* buf = __atomic_load_n(&ed->sync_buf, __ATOMIC_ACQUIRE);
    if (buf == nullptr) return;
    const uint32_t workers = ctx->worker_num;
    sync_undo_t undo;
    undo.mask = 0;
    // Taken before the first write_entry, so that it holds what earlier syncs left in the buffer.
    memcpy(undo.entries, buf, workers * QK_FC_SYNC_ENTRY_LEN);
    uint32_t changes = 0;
    for (uint32_t g = 0; g < workers; ++g) {
        qk_worker_t* w = &ctx->workers[g];
        qk_fc_worker_t* wrec = w->fc_priv;
        if (wrec == nullptr) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "worker flow control private data not initialized.\n");
            continue;
        }
        // The smallest answer of the policies wins, starting from no limit. This relies on
        // QK_FC_NO_LIMIT being larger than any real credit.
        uint32_t credit = QK_FC_NO_LIMIT;
        for (qk_list_t* l = rec->policies.next; l != &rec->policies; l = l->next) {
            qk_fc_policy_t* p = policy_of(l);
            const uint32_t c = p->ep_fn(ctx, w, wrec, ep, rec, p->user, d);
            if (c < credit) credit = c;
        }
        // No limit gives Green, 0 gives Red, and anything between, such as 100, gives Yellow: the
        // peer may send, but a counted amount.
        const uint8_t colour = credit == QK_FC_NO_LIMIT ? QK_FC_GREEN : credit == 0 ? QK_FC_RED : QK_FC_YELLOW;
        qk_fc_local_t* loc = &ed->local[g];
        const uint8_t old = loc->colour;
        loc->colour = colour;
        loc->credit = credit;
        const ep_dcount_t* cnt = ep_counts(ep, d, g);
        const uint64_t received = cnt != nullptr ? load_u64(&cnt->received) : 0;
        const uint64_t returned = cnt != nullptr ? load_u64(&cnt->returned) : 0;
        // A colour that has not changed since the last pass is not written again. For a peer that
        // was last told Red, the change to Green passes without any new traffic, which matters
        // because a peer held back sends nothing that could prompt it.
        if ((loc->written != QK_FC_GREEN || received != loc->received) && colour != old) {
            ++changes;
            undo.mask |= 1u << g;
            undo.colour[g] = old;
            undo.written[g] = loc->written;
            loc->written = colour;
            write_entry(buf, g, colour, credit);
        }
        // Updated on every pass, whether or not an entry was written, so the comparison above
        // means "since the last pass".
        loc->received = received;
        loc->returned = returned;
    }
    if (changes == 0) return;
    fc_print_colors(ep, buf, workers, "send color sync message", d);
    // The message carries the full table, not just the changed entries. A worker's position in it
    // is its index, so the receiver needs no worker numbers.
    iovec iov = {buf, workers * QK_FC_SYNC_ENTRY_LEN};
    BufVectorT msg = {&iov, 1};
    Mode mode = {0, ctx->domains[d].priority, 0};
    uint8_t cls = QK_MSG_CLASS_FC_SYNC;
    // Busy before the post, so a completion can never come before the mark.
    __atomic_store_n(&ed->sync_busy, 1, __ATOMIC_RELEASE);
    if (send_message_internal(ctx, ep, timer_worker, &msg, &mode, &cls, nullptr) == 0) return;
    // No completion will come for a message that was not posted, so the mark has to be cleared
    // here. Left at 1, it would stop this domain's syncs.
    __atomic_store_n(&ed->sync_busy, 0, __ATOMIC_RELEASE);
    // Nothing reached the peer: what this pass wrote counts as unsent, so the
    // next tick sees the same changes again. Otherwise a lost Green after a
    // Red with no credit would hold the peer back for good, since it may not
    // send and nothing would arrive to trigger a resend.
    for (uint32_t g = 0; g < workers; ++g) {
        if ((undo.mask & (1u << g)) == 0) continue;
        // The credit is not put back, because the next pass computes it afresh before anything
        // reads it for a message.
        ed->local[g].colour = undo.colour[g];
        ed->local[g].written = undo.written[g];
        memcpy(buf + g * QK_FC_SYNC_ENTRY_LEN, undo.entries + g * QK_FC_SYNC_ENTRY_LEN, QK_FC_SYNC_ENTRY_LEN);
    }
}

// Visits the array up to its high-water mark. Slots below it may be empty, since endpoints come
// and go in any order.
void sync_endpoints(qk_ctx_t* ctx, qk_worker_t* timer_worker) {
    const qk_ep_array_t* arr = ctx->ep_array;
    if (arr == nullptr) return;
    const uint32_t top = __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < top; ++i) {
        auto* ep = static_cast<qk_ep_t*>(qk_ep_array_value_at(arr, i));
        if (ep == nullptr) continue;
        qk_fc_ep_t* rec = ep->fc_data;
        if (rec == nullptr) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "ep flow control private data not initialized.\n");
            continue;
        }
        // Endpoints of other transport kinds are skipped, as syncs are meant for RDMA channels.
        // The kind is read on every tick, so an endpoint joins in as soon as it is set.
        if (!is_rdma_kind(__atomic_load_n(&ep->trans_kind, __ATOMIC_ACQUIRE))) continue;
        for (uint32_t d = 0; d < ctx->domain_num; ++d)
            if (in_domain_mask(ep, d)) sync_ep_domain(ctx, timer_worker, ep, rec, d);
    }
}

// Workers without a record are passed over, so this also cleans up after an init that failed
// halfway through the workers.
void free_worker_records(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_fc_worker_t* rec = ctx->workers[i].fc_priv;
        if (rec == nullptr) continue;
        ctx->workers[i].fc_priv = nullptr;
        pthread_spin_destroy(&rec->lock);
        free(rec);
    }
}

// The generation tells an endpoint whether its buffers belong to the current pool. One created
// under generation 0 and freed after this call finds 1 and does not put its old addresses into the
// ring.
void release_sync_pool(qk_fc_ctx_t* f) {
    if (f->sync_pool == nullptr) return;
    qk_buf_put(f->sync_pool);
    qk_domain_id_free(static_cast<int>(f->sync_domain));
    f->sync_pool = nullptr;
    ++f->pool_gen;
}

qk_fc_ctx_t* fc_ctx_or_log(qk_ctx_t* ctx) {
    qk_fc_ctx_t* f = ctx != nullptr ? ctx->fc_priv : nullptr;
    if (f == nullptr) QK_LOG(QK_LOG_ERROR, "flow control private data not initialized.\n");
    return f;
}

}  // namespace

// Callers have to check for null: 0 is the one type provided here.
const qk_fc_t* get_flow_control(uint32_t type) { return type == 0 ? &g_normal_fc : nullptr; }

// The colour may be a raw byte from a peer's message, so the modulo keeps the index inside the
// table: 5 prints as "Red".
const char* qk_fc_colour_name(uint8_t colour) { return kColourNames[colour % 3]; }

int normal_fc_take_credit(qk_ctx_t*, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain) {
    qk_fc_remote_t* r = remote_entry(ep, sub_queue, domain);
    // Green means unlimited and nothing is counted. An entry also reads Green before the first
    // sync arrives, so a new endpoint can send at once.
    if (r == nullptr || __atomic_load_n(&r->colour, __ATOMIC_RELAXED) == QK_FC_GREEN) return 0;
    const uint32_t used = __atomic_load_n(&r->used, __ATOMIC_RELAXED);
    // The check comes before the count is added, so one call may go past the limit: with limit 10
    // and 9 used, a request for 4 succeeds and leaves 13, and the next is refused. Red carries
    // limit 0 and is refused at once.
    if (used >= __atomic_load_n(&r->limit, __ATOMIC_RELAXED)) return QK_ERR_FC_NO_CREDIT;
    __atomic_store_n(&r->used, used + count, __ATOMIC_RELAXED);
    return 0;
}

void normal_fc_return_credit(qk_ctx_t*, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain) {
    qk_fc_remote_t* r = remote_entry(ep, sub_queue, domain);
    // Matches normal_fc_take_credit: under Green nothing was counted, so there is nothing to give
    // back.
    if (r == nullptr || __atomic_load_n(&r->colour, __ATOMIC_RELAXED) == QK_FC_GREEN) return;
    __atomic_store_n(&r->used, __atomic_load_n(&r->used, __ATOMIC_RELAXED) - count, __ATOMIC_RELAXED);
}

void normal_fc_kick_timer(qk_ctx_t* ctx) {
    qk_fc_ctx_t* f = ctx != nullptr ? ctx->fc_priv : nullptr;
    // Makes the timer due now instead of at the end of its period, so that a change of colour
    // reaches the peer sooner. Before init and after clean there is no timer and the call does
    // nothing.
    if (f != nullptr) lpt_timer_force_expired(ctx, &f->timer);
}

// Builds the endpoint's record with its policies and, in an RDMA context, one sync buffer for each
// domain it joins. On failure nothing stays attached to the endpoint.
int qk_normal_fc_new_ep(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ep->fc_data != nullptr) {
        QK_LOG(QK_LOG_ERROR, "ep flow control information already initialized.\n");
        return QK_ERR_FC_EP_EXISTS;
    }
    qk_fc_ctx_t* f = ctx->fc_priv;
    if (f == nullptr) {
        QK_LOG(QK_LOG_ERROR, "flow control context not initialized.\n");
        return QK_ERR_NOT_INIT;
    }
    auto* rec = static_cast<qk_fc_ep_t*>(calloc(1, sizeof(qk_fc_ep_t)));
    if (rec == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate ep flow control information, errno %d.\n", errno);
        return QK_ERR_NOMEM;
    }
    pthread_spin_init(&rec->lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&rec->policies);
    // Set before any buffer is taken, so that the clean-up on failure recognises the buffers as
    // part of the current pool and returns them to the ring.
    rec->pool_gen = f->pool_gen;
    // Attached before the loop, because normal_fc_free_ep finds the record and the buffers taken
    // so far through the endpoint.
    ep->fc_data = rec;
    if (needs_sync_bufs(ctx)) {
        for (uint32_t d = 0; d < ctx->domain_num; ++d) {
            if (!in_domain_mask(ep, d)) continue;
            void* buf = nullptr;
            // The ring is filled when the buffer region is registered. In an RDMA context an
            // endpoint created before that fails here, just as when all buffers are taken.
            if (qk_ring_dequeue(f->sync_ring, &buf) != 0) {
                QK_LOG(QK_LOG_ERROR, "Failed to allocate flow control sync buffer.\n");
                normal_fc_free_ep(ctx, ep);
                return QK_ERR_FC_NO_SYNC_BUF;
            }
            // A buffer another endpoint used still holds its entries: they
            // would reach this peer with its next sync as if just computed.
            memset(buf, 0, ctx->worker_num * QK_FC_SYNC_ENTRY_LEN);
            rec->dom[d].sync_buf = static_cast<uint8_t*>(buf);
        }
    }
    // The policies live inside the record and are merely linked into its list, so freeing the
    // record frees them too.
    rec->policy_mem[0].ep_fn = fc_ep_policy_worker_color;
    rec->policy_mem[1].ep_fn = fc_ep_policy_rc_ring;
    for (qk_fc_policy_t& p : rec->policy_mem) add_policy(&rec->policies, &rec->policy_num, &p);
    return 0;
}

// Accepts an endpoint without a record, so calling it a second time or after a failed creation
// does no harm.
void normal_fc_free_ep(qk_ctx_t* ctx, qk_ep_t* ep) {
    qk_fc_ep_t* rec = ep->fc_data;
    if (rec == nullptr) return;
    qk_fc_ctx_t* f = ctx != nullptr ? ctx->fc_priv : nullptr;
    // Buffers of a pool released since were taken back with it.
    const bool give_back = f != nullptr && f->sync_ring != nullptr && rec->pool_gen == f->pool_gen;
    for (qk_fc_ep_domain_t& ed : rec->dom) {
        // The ring is how a buffer reaches the next endpoint, so it goes back before the record
        // that knows its address is freed.
        if (give_back && ed.sync_buf != nullptr) qk_ring_enqueue(f->sync_ring, ed.sync_buf);
        ed.sync_buf = nullptr;
    }
    ep->fc_data = nullptr;
    pthread_spin_destroy(&rec->lock);
    free(rec);
}

// Takes an endpoint back to the state of a new one for its next connection: no history of its own,
// and no limits from the old peer. The buffers stay assigned.
void normal_fc_reset_ep(qk_ctx_t* ctx, qk_ep_t* ep) {
    qk_fc_ep_t* rec = ep->fc_data;
    if (rec == nullptr) return;
    for (qk_fc_ep_domain_t& ed : rec->dom) {
        memset(ed.local, 0, sizeof(ed.local));
        for (qk_fc_remote_t& r : ed.remote) {
            __atomic_store_n(&r.colour, QK_FC_GREEN, __ATOMIC_RELAXED);
            __atomic_store_n(&r.limit, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&r.used, 0, __ATOMIC_RELAXED);
        }
        // The entries go with the colours they were written from: a later
        // sync must not carry what was sent before the reset.
        if (ed.sync_buf != nullptr) memset(ed.sync_buf, 0, ctx->worker_num * QK_FC_SYNC_ENTRY_LEN);
    }
}

int qk_normal_fc_init(qk_ctx_t* ctx) {
    auto* f = static_cast<qk_fc_ctx_t*>(calloc(1, sizeof(qk_fc_ctx_t)));
    if (f == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc flow control private data.\n");
        return QK_ERR_NOMEM;
    }
    // Stored at once, because normal_fc_clean works from the context and is the way out of every
    // later failure.
    ctx->fc_priv = f;
    f->sync_ring = qk_ring_create(QK_FC_SYNC_BUF_NUM);
    if (f->sync_ring == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to create sync buf ring.\n");
        normal_fc_clean(ctx);
        return QK_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        auto* rec = static_cast<qk_fc_worker_t*>(calloc(1, sizeof(qk_fc_worker_t)));
        if (rec == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to create flow control private data for worker.\n");
            normal_fc_clean(ctx);
            return QK_ERR_NOMEM;
        }
        pthread_spin_init(&rec->lock, PTHREAD_PROCESS_PRIVATE);
        qk_list_init(&rec->policies);
        rec->policy_mem[0].worker_fn = worker_fc_policy_by_accumulated_msg;
        rec->policy_mem[1].worker_fn = fc_worker_policy_xrc_ring;
        for (qk_fc_policy_t& p : rec->policy_mem) add_policy(&rec->policies, &rec->policy_num, &p);
        // Attached once the record is complete. If the next worker's allocation fails,
        // free_worker_records still finds this one.
        ctx->workers[i].fc_priv = rec;
    }
    f->timer.type = QK_LPT_TIMER_PERIODIC;
    f->timer.timeout = QK_FC_TIMER_MS;
    f->timer.fn = qk_normal_fc_timer;
    f->timer.arg = f;
    // Each step runs just if the one before succeeded. On failure normal_fc_clean undoes all of
    // them, including those not reached, so the calls that unregister must accept something that
    // was never registered.
    int ret = register_lpt_timer(ctx, &f->timer);
    if (ret == 0) ret = qk_hooks_register(g_fc_hooks, kFcHookNum);
    if (ret == 0 && ctx->health != nullptr && ctx->health->checkpoint_register != nullptr)
        ret = ctx->health->checkpoint_register(ctx, kCheckpointFcState, fc_red_time);
    if (ret != 0) {
        normal_fc_clean(ctx);
        return ret;
    }
    return 0;
}

// The order matters: the checkpoint, the hooks and the timer all reach the records through the
// context, so they are removed before anything they use is freed.
void normal_fc_clean(qk_ctx_t* ctx) {
    qk_fc_ctx_t* f = ctx->fc_priv;
    if (f == nullptr) return;
    if (ctx->health != nullptr && ctx->health->checkpoint_unregister != nullptr)
        ctx->health->checkpoint_unregister(ctx, kCheckpointFcState, fc_red_time);
    qk_hooks_deregister(g_fc_hooks, kFcHookNum);
    unregister_lpt_timer(ctx, &f->timer);
    free_worker_records(ctx);
    // The buffer region may still be registered: the pool goes back while
    // the allocator runs.
    release_sync_pool(f);
    qk_ring_free(f->sync_ring);
    ctx->fc_priv = nullptr;
    free(f);
}

// Colours come first for all workers and domains, because fc_ep_policy_worker_color reads the
// stored colour while the endpoints are handled. A worker turning Red thus shows in the same
// tick's syncs.
int qk_normal_fc_timer(qk_ctx_t* ctx, qk_worker_t* worker, void*) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        for (uint32_t w = 0; w < ctx->worker_num; ++w) update_worker_colour(ctx, &ctx->workers[w], d);
    sync_endpoints(ctx, worker);
    return 0;
}

// Writes one duration per domain, so `values` needs room for domain_num entries. With a red period
// that began at 1000 and a current time of 1600 the result is 600; a worker that is not in one
// gives 0.
void fc_red_time(qk_ctx_t* ctx, void* values, void* worker) {
    auto* out = static_cast<uint64_t*>(values);
    const qk_fc_worker_t* rec = static_cast<qk_worker_t*>(worker)->fc_priv;
    const uint64_t now = get_current_time(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // Read once into a local, so that the timer clearing the field between the test and the
        // subtraction cannot turn the result into the whole current time.
        const uint64_t since = rec != nullptr ? __atomic_load_n(&rec->dom[d].red_since, __ATOMIC_RELAXED) : 0;
        out[d] = since != 0 ? now - since : 0;
    }
}

int qk_normal_fc_hook_get_sync_buf(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(a1);
    const auto* mr = static_cast<const qk_mr_t*>(a2);
    qk_fc_ctx_t* f = fc_ctx_or_log(ctx);
    if (f == nullptr) return QK_ERR_NOT_INIT;
    // An existing pool is kept, so registering further regions does not carve a second one or fill
    // the ring twice.
    if (f->sync_pool != nullptr || !is_allocator_region(mr) || !needs_sync_bufs(ctx)) return QK_HOOK_CONTINUE;
    // Multiplied in 64 bits, so that the check against UINT32_MAX sees the true size and not one
    // that has wrapped around. The allocator takes a 32-bit length.
    const uint64_t bytes = uint64_t{QK_FC_SYNC_BUF_NUM} * ctx->meta_block;
    const int domain = qk_domain_id_alloc();
    qk_buf_t* pool = domain >= 0 && bytes <= UINT32_MAX
                         ? qk_buf_get(static_cast<uint32_t>(domain), static_cast<uint32_t>(bytes), 0)
                         : nullptr;
    if (pool == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc sync buf pool.\n");
        // The domain id was taken before the pool, so it has to be returned when the pool cannot
        // be had.
        if (domain >= 0) qk_domain_id_free(domain);
        return QK_ERR_NOMEM;
    }
    f->sync_domain = static_cast<uint32_t>(domain);
    f->sync_pool = pool;
    // Buffer i starts i blocks into the pool: with a meta_block of 4096 the third one begins at
    // offset 8192. The ring holds bare addresses, and the pool itself is what goes back to the
    // allocator.
    for (uint32_t i = 0; i < QK_FC_SYNC_BUF_NUM; ++i)
        qk_ring_enqueue(f->sync_ring, reinterpret_cast<void*>(pool->addr + uint64_t{i} * ctx->meta_block));
    return QK_HOOK_CONTINUE;
}

int qk_normal_fc_hook_put_sync_buf(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(a1);
    const auto* mr = static_cast<const qk_mr_t*>(a2);
    qk_fc_ctx_t* f = fc_ctx_or_log(ctx);
    if (f == nullptr) return QK_ERR_NOT_INIT;
    if (f->sync_pool == nullptr || !is_allocator_region(mr)) return QK_HOOK_CONTINUE;
    // The memory goes back to its owner: no buffer of it may stay in the
    // ring or on an endpoint, or a later pool would share addresses with it
    // and syncs would write into memory nobody owns.
    void* buf;
    // Empties the ring by dropping the addresses. The memory is returned as one piece by
    // release_sync_pool below.
    while (qk_ring_dequeue(f->sync_ring, &buf) == 0) {
    }
    const qk_ep_array_t* arr = ctx->ep_array;
    const uint32_t top = arr != nullptr ? __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE) : 0;
    for (uint32_t i = 0; i < top; ++i) {
        auto* ep = static_cast<qk_ep_t*>(qk_ep_array_value_at(arr, i));
        if (ep == nullptr || ep->fc_data == nullptr) continue;
        // The release pairs with the acquire load in sync_ep_domain, which skips a domain without
        // a buffer. The endpoints keep their records and can still be freed, since their pool
        // generation no longer matches.
        for (qk_fc_ep_domain_t& ed : ep->fc_data->dom) __atomic_store_n(&ed.sync_buf, nullptr, __ATOMIC_RELEASE);
    }
    release_sync_pool(f);
    return QK_HOOK_CONTINUE;
}

int qk_normal_fc_hook_pre_send_done(void*, void* a2, void* a3, void*, void*) {
    auto* wr = static_cast<qk_wr_t*>(a3);
    // The class is in the low four bits of the byte; the upper ones are masked off. Messages of
    // other classes go on to the next hook.
    if ((wr->tx.cls & 0x0f) != QK_MSG_CLASS_FC_SYNC) return QK_HOOK_CONTINUE;
    auto* worker = static_cast<qk_worker_t*>(a2);
    qk_channel_t* ch = wr->ch;
    qk_ep_t* ep = ch != nullptr ? ch->owner : nullptr;
    // Returns 0 and not QK_HOOK_CONTINUE: the message is a sync and is dealt with here, even if
    // its endpoint is gone.
    if (ep == nullptr || ch->domain_idx >= QK_MAX_DOMAIN_NUM) return 0;
    const uint32_t d = ch->domain_idx;
    // From here on the timer may write the buffer again. The release makes it see the mark cleared
    // after the send has finished with the memory.
    if (ep->fc_data != nullptr) __atomic_store_n(&ep->fc_data->dom[d].sync_busy, 0, __ATOMIC_RELEASE);
    ep_dcount_t* cnt = ep_counts(ep, d, worker->id);
    // A sync counts as a finished transmission in the endpoint's and the worker's statistics, like
    // other messages.
    if (cnt != nullptr) ++cnt->tx_done;
    ++worker->dstat[d].stat_tx_done;
    return 0;
}

int qk_normal_fc_hook_pre_recv_done(void* a1, void* a2, void*, void* a4, void*) {
    auto* wr = static_cast<qk_wr_t*>(a4);
    if ((wr->rx.cls & 0x0f) != QK_MSG_CLASS_FC_SYNC) return QK_HOOK_CONTINUE;
    auto* ctx = static_cast<qk_ctx_t*>(a1);
    qk_channel_t* ch = wr->ch;
    qk_ep_t* ep = ch != nullptr ? ch->owner : nullptr;
    qk_fc_ep_t* rec = ep != nullptr ? ep->fc_data : nullptr;
    if (rec == nullptr || ch->domain_idx >= QK_MAX_DOMAIN_NUM) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "ep received FC_SYNC message but flow control is not enabled on ep");
        return QK_HOOK_CONTINUE;
    }
    // Run from here because this hook finishes the message itself and returns 0 instead of
    // QK_HOOK_CONTINUE. It has to come before ReturnMem, while the message's memory is still
    // there.
    qk_hook_run(QK_HOOK_TYPE_POST_RECV_DONE, ctx, a2, nullptr, wr);
    const uint32_t d = ch->domain_idx;
    const auto* entries = static_cast<const uint8_t*>(wr->rx.meta);
    // The peer's length, never more entries than it has workers or than
    // the table holds.
    uint32_t n = wr->rx.meta_len / QK_FC_SYNC_ENTRY_LEN;
    if (n > QK_MAX_WORKER_NUM) n = QK_MAX_WORKER_NUM;
    if (n > ep->peer_worker_num) n = ep->peer_worker_num;
    fc_print_colors(ep, entries, n, "received color sync message", d);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries + i * QK_FC_SYNC_ENTRY_LEN;
        uint32_t credit;
        memcpy(&credit, e + 4, sizeof(credit));
        qk_fc_remote_t* r = &rec->dom[d].remote[i];
        // The peer's credit is a new allowance and not an addition: the limit is replaced and the
        // use starts at 0 again. Afterwards normal_fc_take_credit counts against these values.
        __atomic_store_n(&r->limit, credit, __ATOMIC_RELAXED);
        __atomic_store_n(&r->used, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&r->colour, e[0], __ATOMIC_RELAXED);
    }
    iovec iov[2] = {{wr->rx.meta, wr->rx.meta_len}, {wr->rx.data, wr->rx.data_len}};
    // The second part is given back just when the message carried data. After ReturnMem neither
    // `entries` nor the request's buffers may be read.
    BufVectorT msg = {iov, wr->rx.data_len != 0 ? 2 : 1};
    ReturnMem(&msg);
    return 0;
}

// Turns Red when too many received messages wait for the application, and Green again when it
// catches up. The two conditions differ on purpose of stability: a backlog just below the depth is
// not enough to leave Red.
uint8_t worker_fc_policy_by_accumulated_msg(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* rec,
                                            uint32_t d) {
    const qk_domain_attr_t& attr = ctx->domains[d];
    if (attr.fc_enable == 0) return QK_FC_GREEN;
    qk_fc_worker_domain_t* wd = &rec->dom[d];
    const uint64_t received = load_u64(&worker->dstat[d].received);
    const uint64_t processed_total = load_u64(&worker->dstat[d].returned);
    // Messages received but not yet returned by the application. The next value counts those
    // returned since the previous call, so it depends on this policy running once per tick.
    const auto accumulated = static_cast<uint32_t>(received - processed_total);
    const auto processed = static_cast<uint32_t>(processed_total - wd->processed);
    // The worker's combined colour, so a Red that came from another policy is also seen here and
    // has to meet this policy's condition for Green.
    const uint8_t old = wd->colour;
    uint8_t colour = old;
    if (old == QK_FC_GREEN)
        colour = accumulated >= attr.io_depth ? QK_FC_RED : QK_FC_GREEN;
    else if (old == QK_FC_RED)
        colour = processed >= accumulated ? QK_FC_GREEN : QK_FC_RED;
    if (colour != old)
        QK_LOG(QK_LOG_INFO,
               "worker %d domain %d color changed, %s->%s: accumulated = %u, processed = %u, "
               "io_depth = %u.\n",
               worker->id, static_cast<int>(d), qk_fc_colour_name(old), qk_fc_colour_name(colour), accumulated,
               processed, attr.io_depth);
    wd->received = received;
    wd->processed = processed_total;
    return colour;
}

uint8_t fc_worker_policy_xrc_ring(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t*, uint32_t d) {
    const qk_transport_t* xrc = ctx->transports[QK_TRANS_XRC];
    if (xrc == nullptr || xrc->query_channel == nullptr) return QK_FC_GREEN;
    for (uint32_t j = 0; j < ctx->dev_num; ++j) {
        // The same four bytes carry the question and the answer: domain and device go in, and a
        // successful query overwrites them with a 32-bit count of free entries.
        uint8_t out[4] = {static_cast<uint8_t>(d), ctx->dev_slots[j].dev_id, 0, 0};
        // The query takes a channel pointer, but for this question the worker is passed in its
        // place. A device whose query fails is left out of the decision.
        if (xrc->query_channel(ctx, QK_FC_QUERY_RING, reinterpret_cast<qk_channel_t*>(worker), out) != 0) continue;
        uint32_t free_count;
        memcpy(&free_count, out, sizeof(free_count));
        // One device without free entries is enough for Red, since messages for this worker may
        // arrive through any of them.
        if (free_count == 0) return QK_FC_RED;
    }
    return QK_FC_GREEN;
}

// Carries the worker's colour over to every endpoint: with anything but Green, each peer gets
// credit 0 for this worker.
uint32_t fc_ep_policy_worker_color(qk_ctx_t*, qk_worker_t*, qk_fc_worker_t* wrec, qk_ep_t*, qk_fc_ep_t*, void*,
                                   uint32_t d) {
    return __atomic_load_n(&wrec->dom[d].colour, __ATOMIC_RELAXED) == QK_FC_GREEN ? QK_FC_NO_LIMIT : 0;
}

// Looks at the endpoint's own connected RC channels in this domain. A single one without free
// entries stops the peer, for all workers alike, since the worker is not part of the question.
uint32_t fc_ep_policy_rc_ring(qk_ctx_t* ctx, qk_worker_t*, qk_fc_worker_t*, qk_ep_t* ep, qk_fc_ep_t*, void*,
                              uint32_t d) {
    const qk_transport_t* rc = ctx->transports[QK_TRANS_RC];
    const qk_ep_array_t* arr = ep->ch_array;
    if (rc == nullptr || rc->query_channel == nullptr || arr == nullptr) return QK_FC_NO_LIMIT;
    const uint32_t top = __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < top; ++i) {
        auto* ch = static_cast<qk_channel_t*>(qk_ep_array_value_at(arr, i));
        if (ch == nullptr || ch->domain_idx != d || ch->ch_type != QK_CH_TYPE_RC ||
            __atomic_load_n(&ch->state, __ATOMIC_RELAXED) != QK_CH_STATE_CONNECTED)
            continue;
        // Starts at 1 so that a query which succeeds without writing a count is not taken for an
        // empty ring.
        uint32_t free_count = 1;
        if (rc->query_channel(ctx, QK_FC_QUERY_RING, ch, &free_count) == 0 && free_count == 0) return 0;
    }
    return QK_FC_NO_LIMIT;
}
