// The low-precision clock, refreshed by the control thread, and the timers
// that the worker holding the timer token runs from its timer poller.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"

namespace {

int mono_us(uint64_t* us) {
    timespec ts;
    if (qk_mono_gettime(&ts) != 0) return -1;
    *us = static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    return 0;
}

uint64_t expire_of(const qk_lpt_timer_t* t) { return __atomic_load_n(&t->expire, __ATOMIC_RELAXED); }

void unlink_timer(qk_lpt_timer_t* t) {
    t->link.prev->next = t->link.next;
    t->link.next->prev = t->link.prev;
    t->link.next = t->link.prev = nullptr;
}

qk_lpt_timer_t* timer_of(qk_list_t* l) {
    return reinterpret_cast<qk_lpt_timer_t*>(reinterpret_cast<char*>(l) - offsetof(qk_lpt_timer_t, link));
}

// Before the first later timer, so equal expiries keep their order.
void insert_sorted(qk_list_t* head, qk_lpt_timer_t* t) {
    const uint64_t e = expire_of(t);
    qk_list_t* pos = head->next;
    while (pos != head && expire_of(timer_of(pos)) <= e) pos = pos->next;
    t->link.next = pos;
    t->link.prev = pos->prev;
    pos->prev->next = &t->link;
    pos->prev = &t->link;
}

bool in_list(qk_list_t* head, const qk_lpt_timer_t* t) {
    for (qk_list_t* l = head->next; l != head; l = l->next)
        if (l == &t->link) return true;
    return false;
}

// A forced timer keeps its place in the list while its expiry drops to now;
// the next turn puts the list in order again, so that it runs even behind a
// timer that is not due.
void resort(qk_list_t* head) {
    qk_list_t all;
    qk_list_init(&all);
    if (!qk_list_empty(head)) {
        all.next = head->next;
        all.prev = head->prev;
        all.next->prev = &all;
        all.prev->next = &all;
        qk_list_init(head);
    }
    while (!qk_list_empty(&all)) {
        qk_lpt_timer_t* t = timer_of(all.next);
        unlink_timer(t);
        insert_sorted(head, t);
    }
}

}  // namespace

int lpt_timer_init(qk_ctx_t* ctx) {
    auto* c = static_cast<qk_lpt_clock_t*>(calloc(1, sizeof(qk_lpt_clock_t)));
    if (c == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for timer, errno %d.\n", errno);
        return QK_ERR_NOMEM;
    }
    uint64_t now;
    if (mono_us(&now) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
        free(c);
        return QK_ERR_NOT_INIT;
    }
    c->now = now;
    c->last_run = now;
    c->min_timeout = QK_LPT_MIN_TIMEOUT_MS;
    pthread_spin_init(&c->lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&c->timers);
    ctx->clock = c;
    return 0;
}

void lpt_timer_clean(qk_ctx_t* ctx) {
    qk_lpt_clock_t* c = ctx->clock;
    if (c == nullptr) return;
    ctx->clock = nullptr;
    pthread_spin_destroy(&c->lock);
    free(c);
}

void update_clock(qk_ctx_t* ctx) {
    qk_lpt_clock_t* c = ctx->clock;
    if (c == nullptr) return;
    uint64_t now;
    if (mono_us(&now) != 0) {
        QK_LOG(QK_LOG_WARNING, "Failed to get time for update, errno %d.\n", errno);
        return;
    }
    __atomic_store_n(&c->now, now, __ATOMIC_RELAXED);
}

int register_lpt_timer(qk_ctx_t* ctx, qk_lpt_timer_t* timer) {
    qk_lpt_clock_t* c = ctx->clock;
    if (c == nullptr || timer == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Clock is not init or already free.\n");
        return QK_ERR_INVALID;
    }
    if (timer->timeout < c->min_timeout) {
        QK_LOG(QK_LOG_ERROR, "Not support timer timeout %dms less than %dms.\n", timer->timeout,
               static_cast<int>(c->min_timeout));
        return QK_ERR_NOT_SUPPORTED;
    }
    if (timer->type > QK_LPT_TIMER_PERIODIC) {
        QK_LOG(QK_LOG_ERROR, "timer type %d not supported.\n", timer->type);
        return QK_ERR_NOT_SUPPORTED;
    }
    if (timer->fn == nullptr) {
        QK_LOG(QK_LOG_ERROR, "There is no timer function.\n");
        return QK_ERR_NOT_SUPPORTED;
    }
    uint64_t now;
    if (mono_us(&now) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
        return QK_ERR_NOT_INIT;
    }
    // Linking a listed timer twice would tie the list into a loop: a second
    // registration re-arms it instead.
    if (in_list(&c->timers, timer)) {
        unlink_timer(timer);
        --c->timer_num;
    }
    __atomic_store_n(&timer->expire, now + uint64_t{timer->timeout} * 1000, __ATOMIC_RELAXED);
    insert_sorted(&c->timers, timer);
    ++c->timer_num;
    return 0;
}

void unregister_lpt_timer(qk_ctx_t* ctx, qk_lpt_timer_t* timer) {
    qk_lpt_clock_t* c = ctx->clock;
    if (c == nullptr || timer == nullptr || !in_list(&c->timers, timer)) return;
    unlink_timer(timer);
    --c->timer_num;
}

void lpt_timer_force_expired(qk_ctx_t* ctx, qk_lpt_timer_t* timer) {
    qk_lpt_clock_t* c = ctx->clock;
    if (c == nullptr || timer == nullptr) return;
    // May come from a worker while another one runs the poller: only these
    // two words change, and the poller orders the list itself.
    __atomic_store_n(&timer->expire, __atomic_load_n(&c->now, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&c->last_run, 0, __ATOMIC_RELEASE);
}

void qk_run_timer(qk_ctx_t* ctx, qk_worker_t* worker, qk_lpt_clock_t* clock, qk_lpt_timer_t* timer,
                  uint64_t now) {
    unlink_timer(timer);
    --clock->timer_num;
    __atomic_store_n(&timer->expire, now + uint64_t{timer->timeout} * 1000, __ATOMIC_RELAXED);
    const int ret = timer->fn(ctx, worker, timer->arg);
    if (ret != 0)
        QK_LOG(QK_LOG_ERROR, "timer %p process failed, errno %d.\n", reinterpret_cast<void*>(timer->fn),
               ret);
    // A callback that registered its own timer again has already put it back.
    if (timer->type == QK_LPT_TIMER_PERIODIC && timer->link.next == nullptr) {
        insert_sorted(&clock->timers, timer);
        ++clock->timer_num;
    }
}

int qk_poller_run_timer(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t, void* arg, int) {
    auto* c = static_cast<qk_lpt_clock_t*>(arg);
    if (c == nullptr) return 0;
    const uint64_t now = __atomic_load_n(&c->now, __ATOMIC_RELAXED);
    if (__atomic_load_n(&c->last_run, __ATOMIC_ACQUIRE) == now) return 0;
    // An exchange, so that a force arriving during this turn is kept for the
    // next one.
    const uint64_t last = __atomic_exchange_n(&c->last_run, now, __ATOMIC_ACQ_REL);
    if (last == 0) resort(&c->timers);
    while (!qk_list_empty(&c->timers)) {
        qk_lpt_timer_t* t = timer_of(c->timers.next);
        if (expire_of(t) > now) break;
        qk_run_timer(ctx, worker, c, t, now);
    }
    return 0;
}
