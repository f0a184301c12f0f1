// Receive work-request accounting of the RDMA kinds (rdma_rx.h).
#include "network/transport/rdma/rdma_rx.h"

#include <algorithm>
#include <cstring>

#include "network/transport/spine/flow_control.h"

namespace {

// The cast is valid only while link is the first member of qk_wr_t, because own() puts &wr->link
// on the list and this turns that same address back into the request.
qk_wr_t* wr_of(qk_list_t* l) { return reinterpret_cast<qk_wr_t*>(l); }

// Links the request into the owned list and counts it in one locked step, so that all stays equal
// to the length of the list. Ownership is separate from the private ring: a request taken out by
// get_free_wr() stays on the list, which is how recycle_wr() can still find it.
void own(qk_rdma_rx_info_t* rx, qk_wr_t* wr) {
    pthread_spin_lock(&rx->lock);
    qk_list_append(&rx->owned, &wr->link);
    ++rx->all;
    pthread_spin_unlock(&rx->lock);
}

// Must run before the request goes into the shared ring. From then on another taker may link the
// same node into its own list.
void disown(qk_rdma_rx_info_t* rx, qk_wr_t* wr) {
    pthread_spin_lock(&rx->lock);
    qk_list_unlink(&wr->link);
    --rx->all;
    pthread_spin_unlock(&rx->lock);
}

// A period_start of zero means that no statistics period is open. Call this before changing depth,
// since orig has to capture the old value; later calls in the same period leave it alone.
void start_period(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, bool* started) {
    if (rx->period_start != 0) return;
    rx->period_start = get_current_time(ctx);
    rx->orig = rx->depth;
    *started = true;
}

// Moves `amount` requests in bursts from one pool to the other; the number moved.
uint32_t move_wrs(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_channel_t* ch, uint32_t amount, bool borrow,
                  bool* started) {
    qk_ring_t* src = borrow ? rx->pool->link->ring : rx->pool->ring;
    qk_ring_t* dst = borrow ? rx->pool->ring : rx->pool->link->ring;
    // Capped at QK_RX_BURST because objs holds no more than that, however large batch is.
    const uint32_t burst = std::min<uint32_t>(rx->batch, QK_RX_BURST);
    void* objs[QK_RX_BURST];
    uint32_t moved = 0;
    while (moved < amount) {
        const uint32_t got = qk_ring_dequeue_bulk(src, objs, std::min(burst, amount - moved));
        // An empty source ends the move early, so the result can be less than amount.
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i) {
            auto* wr = static_cast<qk_wr_t*>(objs[i]);
            if (borrow) {
                wr->ch = ch;
                own(rx, wr);
            } else {
                disown(rx, wr);
            }
        }
        if (qk_ring_enqueue_bulk(dst, objs, got) != got) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "wr pool %p enqueue failed, count is %d, wr num %d.\n",
                        static_cast<void*>(dst), static_cast<int>(qk_ring_count(dst)), static_cast<int>(got));
            // Back where they came from, with their ownership as it was.
            for (uint32_t i = 0; i < got; ++i) {
                auto* wr = static_cast<qk_wr_t*>(objs[i]);
                if (borrow) disown(rx, wr);
                else own(rx, wr);
            }
            qk_ring_enqueue_bulk(src, objs, got);
            break;
        }
        // Reached only after a burst has landed, so a move that finds nothing opens no period.
        start_period(ctx, rx, started);
        if (borrow) {
            rx->borrowed += got;
            // Snapshots for the statistics line, showing how things stood at the latest borrow.
            rx->last_received = __atomic_load_n(&rx->received, __ATOMIC_RELAXED);
            rx->last_app_hold = __atomic_load_n(&rx->app_hold, __ATOMIC_RELAXED);
        } else {
            rx->returned += got;
        }
        moved += got;
    }
    return moved;
}

}  // namespace

int init_rdma_rx_info(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, uint32_t domain, uint16_t depth) {
    // Clears pool as well, so after a failed init clean_rdma_rx_info() returns at once and never
    // touches the lock, which is set up only on success.
    memset(rx, 0, sizeof(*rx));
    rx->max_rx_depth = QK_RX_MAX_DEPTH;
    rx->init_depth = rx->depth = rx->batch = depth;
    qk_list_init(&rx->owned);
    rx->pool = domain < QK_MAX_DOMAIN_NUM ? qk_wr_pool_create(qk_wr_total_num(ctx, domain), ctx->wr_pools[domain])
                                          : nullptr;
    if (rx->pool == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to create free_rx_wr pool, wr num %d, domain %d.\n",
               domain < ctx->domain_num ? static_cast<int>(ctx->domains[domain].io_depth) : 0,
               static_cast<int>(domain));
        return QK_ERR_RX_POOL;
    }
    // The marks come from the initial depth and do not follow later changes of depth. With a depth
    // of 128, borrowing aims at 128 spare requests and giving back starts at 384.
    rx->low_mark = depth;
    rx->high_mark = 3u * depth;
    pthread_spin_init(&rx->lock, PTHREAD_PROCESS_PRIVATE);
    return 0;
}

// Tops the private ring up to target from the shared ring and returns the resulting free count,
// which may fall short. With target 256, 100 free and 50 shared, it moves 50 and returns 150.
uint32_t fill_wr(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, uint32_t target) {
    if (rx->pool == nullptr || rx->pool->link == nullptr) {
        QK_LOG(QK_LOG_WARNING, "rx info has no parent pool.\n");
        return rx->pool != nullptr ? qk_ring_count(rx->pool->ring) : 0;
    }
    qk_ring_t* shared = rx->pool->link->ring;
    const uint32_t free_cnt = qk_ring_count(rx->pool->ring);
    if (free_cnt >= target) return free_cnt;
    const uint32_t fill = std::min(target - free_cnt, qk_ring_count(shared));
    QK_LOG(QK_LOG_INFO, "Record rx(0x%lx): num %d old_free_cnt %d fill_cnt %d global wr pool %d.\n",
           reinterpret_cast<unsigned long>(rx), static_cast<int>(target), static_cast<int>(free_cnt),
           static_cast<int>(fill), static_cast<int>(qk_ring_count(shared)));
    (void)ctx;
    for (uint32_t i = 0; i < fill; ++i) {
        void* obj;
        // The shared count above was only a snapshot; other takers may have emptied the ring
        // since.
        if (qk_ring_dequeue(shared, &obj) != 0) break;
        auto* wr = static_cast<qk_wr_t*>(obj);
        own(rx, wr);
        if (qk_ring_enqueue(rx->pool->ring, wr) != 0) {
            QK_LOG(QK_LOG_WARNING, "rx_info %p free_rx_wr_pool is full.\n", static_cast<void*>(rx));
            disown(rx, wr);
            qk_ring_enqueue(shared, wr);
            break;
        }
    }
    return qk_ring_count(rx->pool->ring);
}

// Ownership does not change here or in return_wr(): the request is still on the owned list and
// still counted in all.
uint32_t get_free_wr(qk_rdma_rx_info_t* rx, uint32_t n, qk_wr_t** out) {
    return qk_ring_dequeue_bulk(rx->pool->ring, reinterpret_cast<void**>(out), n);
}

uint32_t return_wr(qk_rdma_rx_info_t* rx, uint32_t n, qk_wr_t** wrs) {
    return qk_ring_enqueue_bulk(rx->pool->ring, reinterpret_cast<void* const*>(wrs), n);
}

// Gives back what is on the owned list, not just what is in the private ring, so requests that are
// still out are included. The accounting check only logs a mismatch and does not stop the walk.
void recycle_wr(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx) {
    if (rx->pool == nullptr || rx->pool->link == nullptr) {
        QK_LOG(QK_LOG_WARNING, "rx info has no parent pool.\n");
        return;
    }
    (void)ctx;
    qk_ring_t* shared = rx->pool->link->ring;
    const uint32_t freed = qk_ring_count(rx->pool->ring);
    const uint64_t posted =
        __atomic_load_n(&rx->posted, __ATOMIC_ACQUIRE) - __atomic_load_n(&rx->consumed, __ATOMIC_ACQUIRE);
    QK_LOG(QK_LOG_INFO, "clean rx(0x%lx) info, check recycle rx wr is completed\n", reinterpret_cast<unsigned long>(rx));
    QK_LOG(QK_LOG_INFO, "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n",
           reinterpret_cast<unsigned long>(rx), static_cast<int>(rx->all), static_cast<int>(freed),
           static_cast<int>(posted), static_cast<int>(rx->received), static_cast<int>(rx->app_hold));
    if (rx->all != freed + posted)
        QK_LOG(QK_LOG_INFO, "recycle rx wr is not complete free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt %d\n",
               static_cast<int>(freed), static_cast<int>(posted), static_cast<int>(rx->all));
    // Drained first, so that the private pool holds nothing the walk gives away.
    void* obj;
    while (qk_ring_dequeue(rx->pool->ring, &obj) == 0) {
    }
    while (!qk_list_empty(&rx->owned)) {
        qk_wr_t* wr = wr_of(rx->owned.next);
        // Unlinking the head is what moves the loop on to the next request.
        disown(rx, wr);
        wr->ch = nullptr;
        if (qk_ring_enqueue(shared, wr) != 0) {
            QK_LOG(QK_LOG_WARNING, "global wr pool(0x%lx) is full(%d).\n", reinterpret_cast<unsigned long>(shared),
                   static_cast<int>(qk_ring_count(shared)));
            break;
        }
    }
    QK_LOG(QK_LOG_INFO, "ctx wr pool cnt %u\n", qk_ring_count(shared));
}

void clean_rdma_rx_info(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx) {
    if (rx->pool == nullptr) return;
    // Has to come first, as it still uses the private ring and the lock released below. The final
    // memset leaves pool null, which makes a second call a no-op.
    recycle_wr(ctx, rx);
    qk_ring_free(rx->pool->ring);
    free(rx->pool);
    pthread_spin_destroy(&rx->lock);
    memset(rx, 0, sizeof(*rx));
}

// Works in two steps: first adapts depth to the completions since the last call, then borrows or
// returns requests so that the private ring can cover the shortfall in posted requests plus a
// reserve.
void balance_shared_pool(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_channel_t* ch) {
    if (rx->pool == nullptr || rx->pool->link == nullptr) return;
    bool started = false;
    // The receive side counts completions on whichever worker polls the
    // queue, not necessarily this one.
    const uint32_t consumed = static_cast<uint32_t>(__atomic_load_n(&rx->consumed, __ATOMIC_ACQUIRE));
    // Unsigned subtraction keeps the difference right when the 32-bit count wraps: from 0xFFFFFFFE
    // to 5 gives 7.
    const uint32_t delta = consumed - rx->last_consumed;
    rx->last_consumed = consumed;
    const uint32_t free_cnt = qk_ring_count(rx->pool->ring);
    const uint64_t outstanding =
        __atomic_load_n(&rx->posted, __ATOMIC_ACQUIRE) - __atomic_load_n(&rx->consumed, __ATOMIC_ACQUIRE);
    if (delta != 0) {
        rx->idle_calls = 0;
        // Doubles once more than half the depth was consumed since the last call: at depth 128, a
        // delta of 65 grows it to 256, while 64 does not. A depth exactly at the limit can still
        // double once.
        if (rx->depth < 2u * delta && rx->depth <= QK_RX_GROW_LIMIT) {
            start_period(ctx, rx, &started);
            if (outstanding == 0) ++rx->used_up;
            rx->depth = static_cast<uint16_t>(rx->depth * 2);
            rx->max = std::max(rx->max, rx->depth);
            ++rx->changes;
        }
    } else {
        ++rx->idle_calls;
        // Requiring twice init_depth keeps halving from going below the initial depth. Resetting
        // idle_calls makes each further halving wait for a full new run of idle calls.
        if (rx->idle_calls > QK_RX_IDLE_CALLS && rx->depth >= 2u * rx->init_depth) {
            start_period(ctx, rx, &started);
            rx->idle_calls = 0;
            rx->depth = static_cast<uint16_t>(rx->depth / 2);
            // Zero stands for "not set yet" in this period, so it must not win as the minimum.
            if (rx->depth < rx->min || rx->min == 0) rx->min = rx->depth;
            ++rx->changes;
        }
    }
    // Clamped because outstanding can exceed depth after a halving, and the unsigned subtraction
    // would wrap.
    const uint64_t need = outstanding < rx->depth ? rx->depth - outstanding : 0;
    if (rx->low_mark + need > free_cnt) {
        const uint64_t want = rx->low_mark + need - free_cnt;
        // Rounds up to whole batches. With low_mark 128, need 40, 100 free and batch 128, want is
        // 68 and amount becomes 128.
        const uint64_t amount = (want + rx->batch - 1) / rx->batch * rx->batch;
        move_wrs(ctx, rx, ch, static_cast<uint32_t>(amount), true, &started);
    } else if (rx->high_mark + need <= free_cnt) {
        // Gives back a single batch per call. The gap between the marks leaves the ring above the
        // borrowing threshold afterwards, so the two branches do not undo each other.
        move_wrs(ctx, rx, ch, rx->batch, false, &started);
    }
    const uint64_t now = get_current_time(ctx);
    // Tests the count taken before the move, so a ring found empty triggers the kick even if it
    // was just refilled. hunger_tick limits this to one kick per clock value.
    if (free_cnt == 0 && ctx->fc != nullptr && ctx->fc->fc_kick_timer != nullptr && rx->hunger_tick != now) {
        rx->hunger_tick = now;
        ctx->fc->fc_kick_timer(ctx);
    }
    // A period opened during this call is not reported in it. Periods close only here, so the line
    // appears on the first call after the time has run out, not on a timer.
    if (!started && rx->period_start != 0 && now - rx->period_start >= QK_RX_STAT_PERIOD_US) {
        QK_LOG(QK_LOG_INFO,
               "rx_info %p: rx_depth (changes %d, orig %d, cur %d, max %d, min %d), rqe used up %d, borrowed %d, "
               "returned %d, last received %d, last app_hold %d.\n",
               static_cast<void*>(rx), rx->changes, rx->orig, rx->depth, rx->max, rx->min, rx->used_up,
               static_cast<int>(rx->borrowed), static_cast<int>(rx->returned), static_cast<int>(rx->last_received),
               static_cast<int>(rx->last_app_hold));
        rx->period_start = 0;
        rx->changes = rx->max = rx->min = rx->orig = rx->used_up = 0;
        rx->borrowed = rx->returned = 0;
        rx->last_received = rx->last_app_hold = 0;
    }
}
