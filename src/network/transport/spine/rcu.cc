// Deferred freeing per domain: a retired object's callback runs once every
// active worker of the domain has finished a PollCompletion since it was
// queued. No thread of its own: the control thread drains the queues.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "network/transport/spine/internal.h"

namespace {

// Returns the domain's record, or null after logging an error when the id is out of range, ctx is
// null or the domain was never set up. Callers therefore just return on null without a message of
// their own.
qk_rcu_t* rcu_of(qk_ctx_t* ctx, uint32_t domain) {
    qk_rcu_t* r = domain < QK_MAX_DOMAIN_NUM && ctx != nullptr ? ctx->rcu[domain] : nullptr;
    if (r == nullptr)
        QK_LOG(QK_LOG_ERROR, "valid rcu id %d, max rcu num %d.\n", static_cast<int>(domain),
               static_cast<int>(QK_MAX_DOMAIN_NUM));
    return r;
}

// Steps back from the embedded link to its entry. The list head sits in no entry, so it must never
// be passed here.
qk_rcu_entry_t* entry_of(qk_list_t* l) {
    return reinterpret_cast<qk_rcu_entry_t*>(reinterpret_cast<char*>(l) - offsetof(qk_rcu_entry_t, link));
}

qk_rcu_node_t* node_of(qk_list_t* l) {
    return reinterpret_cast<qk_rcu_node_t*>(reinterpret_cast<char*>(l) - offsetof(qk_rcu_node_t, link));
}

}  // namespace

int rcu_init(qk_ctx_t* ctx, uint32_t domain) {
    if (domain >= QK_MAX_DOMAIN_NUM) {
        QK_LOG(QK_LOG_ERROR, "rcu init failed valid rcu id %d, max rcu num %d.\n",
               static_cast<int>(domain), static_cast<int>(QK_MAX_DOMAIN_NUM));
        return -1;
    }
    auto* r = static_cast<qk_rcu_t*>(calloc(1, sizeof(qk_rcu_t)));
    if (r == nullptr) {
        QK_LOG(QK_LOG_ERROR, "rcu init calloc failed.\n");
        return -1;
    }
    // Numbering starts at 1 because a node's seen value of 0 marks an inactive worker.
    r->next_seq = 1;
    r->id = domain;
    pthread_spin_init(&r->pending_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&r->reader_lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&r->pending);
    qk_list_init(&r->readers);
    ctx->rcu[domain] = r;
    return 0;
}

void rcu_destroy(qk_ctx_t* ctx, uint32_t domain) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr) return;
    // The teardown drains the queues before this; whatever is still queued
    // runs now rather than leaking, since no worker polls any more.
    if (r->pending_num != 0) rcu_clean(ctx, domain);
    pthread_spin_destroy(&r->pending_lock);
    pthread_spin_destroy(&r->reader_lock);
    free(r);
    // With the slot cleared, a later call for this domain gets the logged error from rcu_of
    // instead of freed memory.
    ctx->rcu[domain] = nullptr;
}

int register_rcu_thread(qk_ctx_t* ctx, uint32_t domain, qk_rcu_node_t* node) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr || node == nullptr) return -1;
    // A registered worker starts inactive and holds nothing back until start_rcu_thread. The list
    // links the caller's node itself, so the node must stay alive until it is unregistered.
    __atomic_store_n(&node->seen, 0, __ATOMIC_RELAXED);
    pthread_spin_lock(&r->reader_lock);
    qk_list_append(&r->readers, &node->link);
    ++r->reader_num;
    pthread_spin_unlock(&r->reader_lock);
    return 0;
}

void unregister_rcu_thread(qk_ctx_t* ctx, uint32_t domain, qk_rcu_node_t* node) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr || node == nullptr) return;
    pthread_spin_lock(&r->reader_lock);
    if (!qk_list_empty(&r->readers)) {
        qk_list_unlink(&node->link);
        --r->reader_num;
    }
    pthread_spin_unlock(&r->reader_lock);
}

// 1 is the lowest number an entry can have, so a worker that has just started holds back
// everything still queued until it records a later number.
void start_rcu_thread(qk_rcu_node_t* node) { __atomic_store_n(&node->seen, 1, __ATOMIC_RELEASE); }

// rcu_try_free skips a node at 0, so the worker must no longer use any retired object when this is
// called.
void stop_rcu_thread(qk_rcu_node_t* node) { __atomic_store_n(&node->seen, 0, __ATOMIC_RELEASE); }

// The object must already be out of reach of new readers. On -1 nothing was queued and arg stays
// with the caller. Calls for one domain need serialising by the caller, because next_seq is read
// and advanced outside pending_lock.
int rcu_postpone(qk_ctx_t* ctx, uint32_t domain, qk_rcu_fn_t fn, void* arg) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr) return -1;
    auto* e = static_cast<qk_rcu_entry_t*>(malloc(sizeof(qk_rcu_entry_t)));
    if (e == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed allocate to register rcu, errno %d.\n", errno);
        return -1;
    }
    e->fn = fn;
    e->arg = arg;
    e->seq = r->next_seq;
    pthread_spin_lock(&r->pending_lock);
    qk_list_append(&r->pending, &e->link);
    ++r->pending_num;
    pthread_spin_unlock(&r->pending_lock);
    // A worker that reads the new number has finished a poll that began
    // after the object was retired.
    __atomic_store_n(&r->next_seq, e->seq + 1, __ATOMIC_RELEASE);
    return 0;
}

// Runs the callbacks of entries numbered below the smallest seen value among active workers. Entry
// 1 moves next_seq to 2: a worker still at 1 holds it back (1 < 1 fails), and one that has
// recorded 2 lets it go. A nonzero force ignores the workers.
void rcu_try_free(qk_ctx_t* ctx, uint32_t domain, int force) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr) return;
    // This limit stands when no worker is active, which makes every queued entry due.
    uint64_t limit = UINT64_MAX;
    if (force == 0) {
        pthread_spin_lock(&r->reader_lock);
        for (qk_list_t* l = r->readers.next; l != &r->readers; l = l->next) {
            const uint64_t seen = __atomic_load_n(&node_of(l)->seen, __ATOMIC_ACQUIRE);
            if (seen != 0 && seen < limit) limit = seen;
        }
        pthread_spin_unlock(&r->reader_lock);
    }
    qk_list_t due;
    qk_list_init(&due);
    pthread_spin_lock(&r->pending_lock);
    for (qk_list_t* l = r->pending.next; l != &r->pending;) {
        // Appending to due rewrites the link, so the successor is read first.
        qk_list_t* next = l->next;
        if (entry_of(l)->seq < limit) {
            qk_list_unlink(l);
            qk_list_append(&due, l);
            --r->pending_num;
        }
        l = next;
    }
    pthread_spin_unlock(&r->pending_lock);
    // Callbacks run outside the lock and in queueing order.
    while (!qk_list_empty(&due)) {
        qk_rcu_entry_t* e = entry_of(due.next);
        qk_list_unlink(&e->link);
        e->fn(e->arg);
        free(e);
    }
}

// Loops because a callback may itself queue another entry while a pass is running.
void rcu_clean(qk_ctx_t* ctx, uint32_t domain) {
    qk_rcu_t* r = rcu_of(ctx, domain);
    if (r == nullptr) return;
    while (__atomic_load_n(&r->pending_num, __ATOMIC_RELAXED) != 0) rcu_try_free(ctx, domain, 1);
}
