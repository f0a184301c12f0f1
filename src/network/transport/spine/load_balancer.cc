// The load balancer. Channel sets are created, destroyed and switched on the
// control thread or under the exclusive gate; the choice runs on the sending
// workers without locks, so what they read (lb_data, the tables, the choice
// entries, the per-worker times) is stored atomically, and what they may still
// hold after a detach goes through deferred freeing.
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/sched.h"

#include <cerrno>
#include <cstdlib>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/tcp/tcp_path.h"

namespace {

// Gives an endpoint its set of channels, picks one of them for each message a worker sends, and
// takes the set down again. rdma_create_channels hangs a record on ep->lb_data whose main part
// depends on ep->trans_kind: a table of channel groups for the TCP kinds, a choice table per
// priority and worker for the others. qk_lb_select_channel reads that record and, when the main
// part yields nothing and the endpoint allows it, turns to the secondary kernel-TCP table.
// Teardown first unlinks what senders can reach and then retires it. The fail_time and sec_ch_time
// stamps written during selection feed the two health checkpoints.
bool is_tcp_kind(uint8_t kind) { return kind == QK_TRANS_PELK_TCP || kind == QK_TRANS_POSIX_TCP; }

// Null both for a kind out of range and for one whose slot in ctx->transports is empty, so callers
// need a single test.
const qk_transport_t* enabled_kind(const qk_ctx_t* ctx, uint8_t kind) {
    return kind < QK_TRANS_NUM ? ctx->transports[kind] : nullptr;
}

// The acquire load pairs with the release stores to lb_data, so a non-null result shows the record
// with its zeroed fields, not memory still being set up.
qk_lb_ep_t* lb_of(qk_ep_t* ep) { return static_cast<qk_lb_ep_t*>(__atomic_load_n(&ep->lb_data, __ATOMIC_ACQUIRE)); }

bool is_connected(const qk_channel_t* ch) {
    return ch != nullptr && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CONNECTED;
}

// Frees the groups as well as the array, so each slot must hold either null or a pointer from the
// malloc family. Slots never filled are still null from calloc, which free accepts.
void free_table(void* arg) {
    auto* table = static_cast<qk_lb_group_slot_t*>(arg);
    for (uint32_t i = 0; i < QK_LB_GROUP_NUM; ++i) free(table[i]);
    free(table);
}

void free_record(void* arg) { free(arg); }

// The lock is destroyed here rather than at detach, because a sender that loaded the record
// earlier may still take it for a rebuild.
void free_rdma(void* arg) {
    pthread_spin_destroy(&static_cast<qk_lb_rdma_t*>(arg)->lock);
    free(arg);
}

// A sender that loaded the record before it was detached may still read it:
// it goes once every sender has passed a quiescent point. Should postponing
// fail, the record is lost rather than freed under a reader.
void retire(qk_ctx_t* ctx, const qk_ep_t* ep, qk_rcu_fn_t fn, void* p) {
    if (p != nullptr) rcu_postpone(ctx, ep_free_domain(ctx, ep), fn, p);
}

// The first domain of the endpoint serving channel priority `prio`, or -1.
int first_domain_of_priority(const qk_ctx_t* ctx, const qk_ep_t* ep, uint8_t prio) {
    // The lowest domain index wins: with domain_mask 6 and domains 1 and 2 both of the wanted
    // priority, the result is 1.
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        if ((ep->domain_mask & (1u << d)) != 0 && ctx->domains[d].priority == prio) return static_cast<int>(d);
    return -1;
}

// The endpoint's channels of the kind, of that role (is_main), or of either
// role when `main` is negative.
void destroy_channels_of(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t kind, int main) {
    // The kind may take the channel off the list: the next link is read first.
    for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list;) {
        qk_list_t* next = l->next;
        qk_channel_t* ch = qk_channel_of(l);
        if (ch->kind != nullptr && ch->kind->kind == kind && (main < 0 || ch->is_main == main) &&
            ch->kind->destroy_channel != nullptr)
            ch->kind->destroy_channel(ctx, ch);
        l = next;
    }
}

void enable_pollers(qk_ctx_t* ctx, uint8_t kind) {
    if (ctx->sched != nullptr && ctx->sched->enable_pollers != nullptr) ctx->sched->enable_pollers(ctx, kind);
}

// Worker and remote sub-queue each index 32 rows or columns: anything beyond
// would read past the table (or another worker's row), so it has no group.
qk_tcp_ch_group_t* group_at(qk_lb_group_slot_t* table, uint32_t worker, uint32_t rsq) {
    if (table == nullptr || worker >= QK_LB_MAX_WORKERS || rsq >= QK_LB_MAX_WORKERS) return nullptr;
    // Rows are workers and columns are remote sub-queues: worker 2 with sub-queue 5 reads slot 2 *
    // 32 + 5 = 69. Without the check above, sub-queue 40 would give slot 104, which is column 8 of
    // worker 3.
    return __atomic_load_n(&table[worker * QK_LB_MAX_WORKERS + rsq], __ATOMIC_ACQUIRE);
}

qk_channel_t* tcp_pick(const qk_transport_t* kind, qk_lb_group_slot_t* table, uint32_t worker, uint32_t rsq) {
    if (kind == nullptr || kind->select_channel == nullptr) return nullptr;
    qk_tcp_ch_group_t* g = group_at(table, worker, rsq);
    return g != nullptr ? kind->select_channel(g) : nullptr;
}

// Returns a connected channel for the worker and priority, or null. The choice table is rebuilt
// lazily: whoever finds version and built different does it during its own send, and while the two
// agree no lock is touched.
qk_channel_t* rdma_select_channel(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_rdma_t* r, uint16_t worker, uint8_t prio) {
    if (prio >= QK_LB_PRIO_NUM || r == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "rdma_priv is NULL or invalid channel priority %d\n", prio);
        return nullptr;
    }
    if (__atomic_load_n(&r->version, __ATOMIC_ACQUIRE) != __atomic_load_n(&r->built, __ATOMIC_ACQUIRE)) {
        if (r->use_lock != 0) pthread_spin_lock(&r->lock);
        // Another worker may have rebuilt while this one waited.
        if (__atomic_load_n(&r->version, __ATOMIC_ACQUIRE) != __atomic_load_n(&r->built, __ATOMIC_RELAXED)) {
            // The rebuild stores into r->choice, which other workers read without the lock, so
            // they may see old and new entries side by side; each entry on its own is a whole
            // pointer.
            r->rebuild(ctx, ep, r, 0, 0);
            // built moves by one step and is not set to version, so an update arriving during the
            // rebuild is not lost. With version 5 and built 3, this call leaves 4 and the next
            // selection rebuilds once more to reach 5. The release store comes after the rebuild,
            // so a worker that sees the new built also sees the new choices.
            __atomic_store_n(&r->built, r->built + 1, __ATOMIC_RELEASE);
        }
        if (r->use_lock != 0) pthread_spin_unlock(&r->lock);
    }
    // The chosen channel may have gone down since the last rebuild, so its state is tested again
    // here before it is returned.
    qk_channel_t* ch = __atomic_load_n(&r->choice[prio][worker], __ATOMIC_ACQUIRE);
    // A high-priority message may take the normal channel, never the reverse.
    if (!is_connected(ch) && prio == 1) ch = __atomic_load_n(&r->choice[0][worker], __ATOMIC_ACQUIRE);
    if (is_connected(ch)) return ch;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_INFO, "no channel available for the ep 0x%lx channel priority %d.\n",
                static_cast<unsigned long>(ep->handle), prio);
    return nullptr;
}

// The worker has no main channel: remember since when, and try the secondary
// kernel-TCP channels.
qk_channel_t* secondary_select_channel(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_ep_t* lb, uint16_t worker, uint16_t rsq) {
    const uint64_t now = get_current_time(ctx);
    // Only the first miss is stamped. Later misses keep the old value, so the time without a main
    // channel is measured from its start; 0 means no outage is being timed, and
    // qk_lb_select_channel puts it back once a main channel is found.
    if (ep->fail_time != nullptr && __atomic_load_n(&ep->fail_time[worker], __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&ep->fail_time[worker], now, __ATOMIC_RELAXED);
    qk_channel_t* ch = tcp_pick(enabled_kind(ctx, QK_TRANS_POSIX_TCP),
                                __atomic_load_n(&lb->secondary, __ATOMIC_ACQUIRE), worker, rsq);
    // Stamped only when a secondary channel was really picked, so the value is the last time this
    // worker used one.
    if (ch != nullptr && ep->sec_ch_time != nullptr) __atomic_store_n(&ep->sec_ch_time[worker], now, __ATOMIC_RELAXED);
    return ch;
}

// The entries are positional and must follow the field order of qk_lb_t. Several share a
// signature, such as creating and destroying the secondary channels, so the compiler would accept
// them swapped.
const qk_lb_t g_lb = {0,
                      qk_lb_select_channel,
                      lb_update_version,
                      rdma_create_channels,
                      lb_destroy_all_channels,
                      qk_lb_create_secondary_channels,
                      qk_lb_destroy_secondary_channels,
                      lb_count_kind_channel,
                      lb_reg_checkpoints,
                      lb_unreg_checkpoints};

}  // namespace

const qk_lb_t* get_load_balancer(uint32_t type) {
    if (type != 0) {
        QK_LOG(QK_LOG_ERROR, "LB type %d is invaild.\n", static_cast<int>(type));
        return nullptr;
    }
    return &g_lb;
}

// Runs on each send. Null means that nothing can carry the message now: bad arguments, a worker
// without a row, an endpoint that is not connected, or no usable main or secondary channel. A null
// mode stands for a default-built one.
qk_channel_t* qk_lb_select_channel(qk_ctx_t* ctx, qk_worker_t* worker, qk_ep_t* ep, Mode* mode) {
    if (ep == nullptr || worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "ep or worker is null.\n");
        return nullptr;
    }
    const uint16_t w = worker->id;
    // The per-worker times and the choice table have a row per worker.
    if (w >= ctx->worker_num || w >= QK_LB_MAX_WORKERS) return nullptr;
    qk_lb_ep_t* lb = lb_of(ep);
    if (lb == nullptr || __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) != QK_EP_STATE_CONNECTED) return nullptr;
    const Mode m = mode != nullptr ? *mode : Mode{};
    // What main points to depends on ep->trans_kind, so the cast must follow the same test that
    // rdma_create_channels used when it stored the pointer.
    void* main = __atomic_load_n(&lb->main, __ATOMIC_ACQUIRE);
    qk_channel_t* ch = nullptr;
    if (is_tcp_kind(ep->trans_kind))
        ch = tcp_pick(enabled_kind(ctx, ep->trans_kind), static_cast<qk_lb_group_slot_t*>(main), w,
                      m.remote_sub_queue);
    else
        ch = rdma_select_channel(ctx, ep, static_cast<qk_lb_rdma_t*>(main), w, m.priority);
    if (ch != nullptr) {
        // The stamp is read first, so a worker whose main channel keeps working does not write to
        // it on every message.
        if (ep->sec_ch_allowed != 0 && ep->fail_time != nullptr &&
            __atomic_load_n(&ep->fail_time[w], __ATOMIC_RELAXED) != 0)
            __atomic_store_n(&ep->fail_time[w], 0, __ATOMIC_RELAXED);
        return ch;
    }
    if (ep->sec_ch_allowed == 0) return nullptr;
    return secondary_select_channel(ctx, ep, lb, w, m.remote_sub_queue);
}

// Marks the choices as stale; the rebuild itself is left to the next sender. A channel, when
// given, decides the endpoint and ep is ignored. Since the rebuild reads channel states, a state
// change has to be stored before this call, or the rebuild may still see the old one.
int lb_update_version(qk_ctx_t*, qk_ep_t* ep, qk_channel_t* ch) {
    if (ch != nullptr) ep = ch->owner;
    // TCP endpoints leave here because their main is a group table: treating it as the other
    // record and bumping version would overwrite part of that table.
    if (ep == nullptr || is_tcp_kind(ep->trans_kind)) return 0;
    qk_lb_ep_t* lb = lb_of(ep);
    if (lb == nullptr || lb->main == nullptr) return 0;
    __atomic_fetch_add(&static_cast<qk_lb_rdma_t*>(lb->main)->version, 1, __ATOMIC_RELEASE);
    return 0;
}

int rdma_channels_callback(qk_ctx_t* ctx, qk_ep_t*, qk_lb_rdma_t* r, uint64_t, uint64_t) {
    for (uint32_t p = 0; p < QK_LB_PRIO_NUM; ++p) {
        qk_channel_t* up[QK_LB_MAX_DEVS];
        uint32_t k = 0;
        for (qk_channel_t* ch : r->channels[p])
            if (is_connected(ch)) up[k++] = ch;
        // Workers are spread over the connected channels by remainder. With three up, worker 5
        // gets up[2]; after one goes down, k is 2 and it gets up[1]. With none up the entry
        // becomes null, which also avoids a remainder by zero.
        for (uint32_t w = 0; w < ctx->worker_num && w < QK_LB_MAX_WORKERS; ++w)
            __atomic_store_n(&r->choice[p][w], k == 0 ? nullptr : up[w % k], __ATOMIC_RELEASE);
    }
    return 0;
}

// A non-null result means that the table exists and is published, not that a channel is up: what
// create_channel returns is not looked at. Until a slot holds a group, tcp_pick finds nothing
// there and selection returns null.
qk_lb_group_slot_t* tcp_create_channels(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t kind, uint8_t main) {
    const qk_transport_t* t = enabled_kind(ctx, kind);
    qk_lb_ep_t* lb = lb_of(ep);
    if (t == nullptr || lb == nullptr) return nullptr;
    auto* table = static_cast<qk_lb_group_slot_t*>(calloc(QK_LB_GROUP_NUM, sizeof(qk_lb_group_slot_t)));
    if (table == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to allocate tcp LB ep private data, errno %d.\n", errno);
        return nullptr;
    }
    const int d = first_domain_of_priority(ctx, ep, 0);
    // The table is linked before create_channel runs, so code called from there can already find
    // it through the endpoint.
    if (main != 0)
        __atomic_store_n(&lb->main, static_cast<void*>(table), __ATOMIC_RELEASE);
    else
        __atomic_store_n(&lb->secondary, table, __ATOMIC_RELEASE);
    if (t->create_channel != nullptr) t->create_channel(ctx, 0, ep, d < 0 ? 0u : static_cast<uint32_t>(d), main);
    return table;
}

// Serves the TCP kinds as well, despite the name. On success the endpoint owns the record until
// lb_destroy_all_channels; on failure lb_data is null again, so a later call may try afresh.
int rdma_create_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ctx == nullptr || ep == nullptr) return QK_LB_ERR_NO_CHANNELS;
    // A repeated exchange on the same connection would leak the set it has
    // and make a second one: the first set stays, the message is refused.
    if (ep->lb_data != nullptr) {
        QK_LOG(QK_LOG_ERROR, "ep 0x%lx already has its channels, refuse to create them again.\n",
               static_cast<unsigned long>(ep->handle));
        return QK_LB_ERR_NO_CHANNELS;
    }
    auto* lb = static_cast<qk_lb_ep_t*>(calloc(1, sizeof(qk_lb_ep_t)));
    if (lb == nullptr) return QK_ERR_NOMEM;
    // The record is published before any channel is made, because tcp_create_channels looks it up
    // through ep->lb_data and would fail without it.
    __atomic_store_n(&ep->lb_data, static_cast<void*>(lb), __ATOMIC_RELEASE);
    const uint8_t kind = ep->trans_kind;
    enable_pollers(ctx, kind);
    if (is_tcp_kind(kind)) {
        if (tcp_create_channels(ctx, ep, kind, 1) != nullptr) return 0;
    } else if (const qk_transport_t* t = enabled_kind(ctx, kind)) {
        auto* r = static_cast<qk_lb_rdma_t*>(calloc(1, sizeof(qk_lb_rdma_t)));
        if (r != nullptr) {
            lb->main = r;
            // Both sides must arrive at the same count, so the larger device number is used. With
            // 2 local and 4 peer devices, n is 4 and the local device index runs 0, 1, 0, 1, while
            // the peer uses 0 to 3.
            uint32_t n = ctx->dev_num > ep->peer_dev_num ? ctx->dev_num : ep->peer_dev_num;
            if (n > QK_LB_MAX_DEVS) n = QK_LB_MAX_DEVS;
            uint32_t base = 0;
            for (uint8_t p = 0; p < QK_LB_PRIO_NUM; ++p) {
                const int d = first_domain_of_priority(ctx, ep, p);
                if (d < 0) continue;
                // The peer makes the same channels in the same order, so ids
                // and types match on both sides.
                for (uint32_t j = 0; j < n; ++j) {
                    ep->next_ch_id = static_cast<uint8_t>(base + j);
                    r->channels[p][j] =
                        t->create_channel != nullptr
                            ? t->create_channel(ctx, j % ctx->dev_num, ep, static_cast<uint32_t>(d), 0)
                            : nullptr;
                }
                // Ids go on from one priority to the next: with n of 2, the first priority served
                // gets 0 and 1, the second 2 and 3. A priority without a domain is skipped above
                // and uses up no ids.
                base += n;
            }
            r->use_lock = 1;
            pthread_spin_init(&r->lock, PTHREAD_PROCESS_PRIVATE);
            r->rebuild = rdma_channels_callback;
            // calloc left version and built both 0, so this step makes the first selection build
            // the choice table. It comes last because the rebuild needs the lock and the callback
            // set just before.
            __atomic_fetch_add(&r->version, 1, __ATOMIC_RELEASE);
            return 0;
        }
        QK_LOG(QK_LOG_ERROR, "failed to allocate LB ep private data, errno %d.\n", errno);
    }
    // No sender can have found a channel of this endpoint yet.
    __atomic_store_n(&ep->lb_data, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    free(lb);
    return QK_LB_ERR_NO_CHANNELS;
}

// The caller must already have unlinked the table, since postponed freeing only covers senders
// that loaded it earlier. Passing main keeps the two sets apart when the main kind is kernel TCP
// too.
void lb_destroy_kind_channels(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_group_slot_t* table, uint8_t kind, uint8_t main) {
    destroy_channels_of(ctx, ep, kind, main);
    retire(ctx, ep, free_table, table);
}

void lb_destroy_all_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ep == nullptr || ep->lb_data == nullptr) return;
    print_ep_ip(ep, "destroy connection\n");
    auto* lb = static_cast<qk_lb_ep_t*>(ep->lb_data);
    // This has to come before lb_data is cleared, since qk_lb_destroy_secondary_channels returns
    // early without it.
    if ((ep->flags & QK_EP_F_SEC_CH) != 0 || lb->secondary != nullptr) qk_lb_destroy_secondary_channels(ctx, ep);
    // From here on new selections find no record, and a version update caused by a channel going
    // down returns early instead of touching a record that is being retired.
    __atomic_store_n(&ep->lb_data, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    const uint8_t kind = ep->trans_kind;
    if (is_tcp_kind(kind)) {
        lb_destroy_kind_channels(ctx, ep, static_cast<qk_lb_group_slot_t*>(lb->main), kind, 1);
    } else {
        retire(ctx, ep, free_rdma, lb->main);
        destroy_channels_of(ctx, ep, kind, -1);
    }
    retire(ctx, ep, free_record, lb);
}

// Calling it again while a secondary table exists is harmless and returns 0. The endpoint must be
// connected and already have its main record.
int qk_lb_create_secondary_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ep == nullptr || ep->lb_data == nullptr || ep->state != QK_EP_STATE_CONNECTED) return QK_LB_ERR_INVALID_CONN;
    if (static_cast<qk_lb_ep_t*>(ep->lb_data)->secondary != nullptr) {
        QK_LOG(QK_LOG_WARNING, "posix tcp channel already init, don't init any more\n");
        return 0;
    }
    // The server makes its side when it hears of it.
    if (ep->listener == nullptr) qk_send_lb_sec_channel_msg(ctx, ep, QK_CTRL_SEC_CREATE);
    enable_pollers(ctx, QK_TRANS_POSIX_TCP);
    qk_lb_group_slot_t* table = tcp_create_channels(ctx, ep, QK_TRANS_POSIX_TCP, 0);
    if (table == nullptr) {
        QK_LOG(QK_LOG_WARNING, "posix tcp transport type not enabled\n");
        return QK_LB_ERR_NO_CHANNELS;
    }
    const uint64_t now = get_current_time(ctx);
    // Every worker starts with the creation time, so lb_sec_use_time counts idle time from now and
    // not from zero or from an earlier secondary set. The flag that lets that checkpoint report is
    // set only afterwards.
    if (ep->sec_ch_time != nullptr)
        for (uint32_t w = 0; w < ctx->worker_num; ++w) __atomic_store_n(&ep->sec_ch_time[w], now, __ATOMIC_RELAXED);
    qk_ep_flags_set(ep, QK_EP_F_SEC_CH);
    QK_LOG(QK_LOG_INFO, "create secondary posix channels lb_tcp_priv:%p, ep:%p\n", static_cast<void*>(table),
           static_cast<void*>(ep));
    return 0;
}

int qk_lb_destroy_secondary_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ep == nullptr || ep->lb_data == nullptr) return QK_ERR_INVALID;
    auto* lb = static_cast<qk_lb_ep_t*>(ep->lb_data);
    if (lb->secondary == nullptr) {
        QK_LOG(QK_LOG_WARNING, "posix tcp channel already destroy, don't destroy any more\n");
        return 0;
    }
    // The side without a listener tells the peer, and only while connected; during teardown of a
    // connection in another state no message is sent.
    if (ep->listener == nullptr && ep->state == QK_EP_STATE_CONNECTED)
        qk_send_lb_sec_channel_msg(ctx, ep, QK_CTRL_SEC_DESTROY);
    qk_ep_flags_clear(ep, QK_EP_F_SEC_CH);
    qk_lb_group_slot_t* table = lb->secondary;
    // Unlinked before its channels are destroyed, so no new selection can reach them through the
    // table; senders already holding it are covered by the deferred free.
    __atomic_store_n(&lb->secondary, static_cast<qk_lb_group_slot_t*>(nullptr), __ATOMIC_RELEASE);
    lb_destroy_kind_channels(ctx, ep, table, QK_TRANS_POSIX_TCP, 0);
    QK_LOG(QK_LOG_INFO, "ep 0x%lx destroy secondary channels. \n", static_cast<unsigned long>(ep->handle));
    return 0;
}

// Keeps the number of live channels per kind and stops the kind's pollers when the last one goes.
// It always returns 0, also for a channel without a valid kind.
int lb_count_kind_channel(qk_ctx_t* ctx, qk_channel_t* ch, int up) {
    if (ch == nullptr || ch->kind == nullptr || ch->kind->kind >= QK_TRANS_NUM) return 0;
    const uint8_t kind = ch->kind->kind;
    uint32_t* n = &ctx->lb_ch_num[kind];
    if (up != 0) {
        __atomic_fetch_add(n, 1, __ATOMIC_RELAXED);
        return 0;
    }
    // A down without its up must not wrap the count, which would then never
    // reach 0 again and keep the kind's pollers running for good.
    uint32_t cur = __atomic_load_n(n, __ATOMIC_RELAXED);
    do {
        if (cur == 0) return 0;
    } while (!__atomic_compare_exchange_n(n, &cur, cur - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    // cur holds the value before the decrement, so only the call that went from 1 to 0 gets here,
    // even if several channels go down at once.
    if (cur == 1 && ctx->sched != nullptr && ctx->sched->disable_pollers != nullptr)
        ctx->sched->disable_pollers(ctx, kind);
    return 0;
}

// Both checkpoints are registered or neither: when the second fails, the first is taken back where
// the health module can do so. Having no health module counts as success.
int lb_reg_checkpoints(qk_ctx_t* ctx) {
    const qk_health_t* h = ctx->health;
    if (h == nullptr || h->checkpoint_register == nullptr) return 0;
    int ret = h->checkpoint_register(ctx, QK_LB_CHECKPOINT_NO_MAIN, lb_no_main_time);
    if (ret != 0) return ret;
    ret = h->checkpoint_register(ctx, QK_LB_CHECKPOINT_SEC_USE, lb_sec_use_time);
    // A start that fails here never runs lb_unreg_checkpoints.
    if (ret != 0 && h->checkpoint_unregister != nullptr)
        h->checkpoint_unregister(ctx, QK_LB_CHECKPOINT_NO_MAIN, lb_no_main_time);
    return ret;
}

void lb_unreg_checkpoints(qk_ctx_t* ctx) {
    const qk_health_t* h = ctx->health;
    if (h == nullptr || h->checkpoint_unregister == nullptr) return;
    h->checkpoint_unregister(ctx, QK_LB_CHECKPOINT_NO_MAIN, lb_no_main_time);
    h->checkpoint_unregister(ctx, QK_LB_CHECKPOINT_SEC_USE, lb_sec_use_time);
}

// Fills one value per worker: how long it has been without a main channel, or 0. While secondary
// channels are in use it leaves values untouched and lb_sec_use_time reports instead.
void lb_no_main_time(qk_ctx_t* ctx, void* values, void* obj) {
    auto* ep = static_cast<qk_ep_t*>(obj);
    if (ep == nullptr || ep->fail_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) != 0) return;
    auto* v = static_cast<uint64_t*>(values);
    const uint64_t now = get_current_time(ctx);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const uint64_t since = __atomic_load_n(&ep->fail_time[w], __ATOMIC_RELAXED);
        v[w] = since != 0 ? now - since : 0;
    }
}

// Needs room for twice worker_num values. With 4 workers, worker 1 fills v[1] and v[5]: the first
// is the raw stamp of when its main channel was missed, 0 if it is not missing, and the second is
// the time since it last used a secondary channel.
void lb_sec_use_time(qk_ctx_t* ctx, void* values, void* obj) {
    auto* ep = static_cast<qk_ep_t*>(obj);
    if (ep == nullptr || ep->sec_ch_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) == 0) return;
    auto* v = static_cast<uint64_t*>(values);
    const uint64_t now = get_current_time(ctx);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        v[w] = ep->fail_time != nullptr ? __atomic_load_n(&ep->fail_time[w], __ATOMIC_RELAXED) : 0;
        v[ctx->worker_num + w] = now - __atomic_load_n(&ep->sec_ch_time[w], __ATOMIC_RELAXED);
    }
}
