// Hooks (fixed points where optional modules step in, by type and priority) and
// qk_ring_t, the bounded lock-free multi-producer multi-consumer pointer ring
// used for every queue that crosses threads.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>

struct qk_ctx_t;

// A hook's result that lets the next hook, or the normal path, go on.
constexpr int QK_HOOK_CONTINUE = -256;

enum : uint8_t {
    QK_HOOK_TYPE_POST_INIT = 0,
    QK_HOOK_TYPE_POST_REG_MEM = 1,
    QK_HOOK_TYPE_PRE_SEND = 2,
    QK_HOOK_TYPE_PRE_POLL = 3,
    QK_HOOK_TYPE_POST_POLL = 4,
    QK_HOOK_TYPE_PRE_SEND_DONE = 5,
    QK_HOOK_TYPE_PRE_RECV_DONE = 6,
    QK_HOOK_TYPE_POST_RECV_DONE = 7,
    QK_HOOK_TYPE_PRE_RETURN_MEM = 8,
    QK_HOOK_TYPE_PRE_UNREG_MEM = 9,
    QK_HOOK_TYPE_PRE_EXIT = 10,
    QK_HOOK_TYPE_DUMP_EP_STAT = 11,
    QK_HOOK_TYPE_DUMP_WORKER_STAT = 12,
    QK_HOOK_TYPE_NUM = 13,
};
constexpr int QK_HOOK_ENTRIES = 4;

// Every argument of every hook point is a pointer (context, worker, region,
// buffer, pointer to a size, ...); unused ones are NULL.
typedef int (*qk_hook_fn_t)(void* a1, void* a2, void* a3, void* a4, void* a5);

// A registration record, kept by its owner in a static array.
struct qk_hook_t {
    qk_hook_fn_t fn;
    uint8_t type;
    uint8_t priority;
};

struct qk_hook_entry_t {
    uint8_t priority;
    qk_hook_fn_t fn;  // NULL: empty
};

// Per type, live entries by descending priority, empty ones after them.
struct qk_hook_table_t {
    qk_hook_entry_t entries[QK_HOOK_TYPE_NUM][QK_HOOK_ENTRIES];
};

// The process-wide table (also the context's `hooks`); NULL without a context.
extern qk_hook_table_t* g_qk_hooks;

int qk_hooks_init(qk_ctx_t* ctx);
void qk_hooks_clean(qk_ctx_t* ctx);
int qk_hooks_register(const qk_hook_t* hooks, int count);
void qk_hooks_deregister(const qk_hook_t* hooks, int count);

// Runs the hooks of one type; the first result other than QK_HOOK_CONTINUE
// wins. Inline: a point without hooks costs one table read. The table is
// changed only under the exclusive API lock, before traffic flows.
static inline int qk_hook_run(uint32_t type, void* a1 = nullptr, void* a2 = nullptr,
                              void* a3 = nullptr, void* a4 = nullptr, void* a5 = nullptr) {
    const qk_hook_table_t* t = g_qk_hooks;
    if (t == nullptr || type >= QK_HOOK_TYPE_NUM) return QK_HOOK_CONTINUE;
    const qk_hook_entry_t* e = t->entries[type];
    for (int i = 0; i < QK_HOOK_ENTRIES && e[i].fn != nullptr; ++i) {
        const int r = e[i].fn(a1, a2, a3, a4, a5);
        if (r != QK_HOOK_CONTINUE) return r;
    }
    return QK_HOOK_CONTINUE;
}

// ---------------------------------------------------------------------------
// Ring. Indices run freely over 32 bits; all differences are taken modulo 2^32.

struct alignas(64) qk_ring_headtail_t {
    uint32_t head;  // claimed up to here
    uint32_t tail;  // published up to here
};

struct qk_ring_t {
    uint32_t size;      // power of two, strictly greater than capacity
    uint32_t mask;      // size - 1
    uint32_t capacity;  // the ring never holds more
    qk_ring_headtail_t prod;  // own cache line
    qk_ring_headtail_t cons;  // own cache line
    // `size` slot pointers follow the header.
};
static_assert(sizeof(qk_ring_t) % 64 == 0);

constexpr uint32_t QK_RING_MAX_CAPACITY = 0x7fffffffu;

// NULL when the capacity is too large or memory is short ("Cannot reserve
// memory" on standard output).
qk_ring_t* qk_ring_create(uint32_t capacity);
void qk_ring_init(qk_ring_t* r, uint32_t capacity);
void qk_ring_free(qk_ring_t* r);
// Size rounded up to the alignment; NULL for an alignment that is not a power
// of two ("%s(): Invalid alignment: %u" on standard output).
void* qk_alloc_ring_aligned(size_t size, uint32_t alignment);
// Slot count for a capacity: the smallest power of two strictly above it.
uint32_t qk_ring_size_for(uint32_t capacity);

static inline void** qk_ring_slots(qk_ring_t* r) { return reinterpret_cast<void**>(r + 1); }

static inline void qk_ring_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until the earlier claimers of a side have published (tail reaches h).
// Acquiring their tail makes their slots part of what this side publishes
// next. A claimer preempted between claim and publish holds everyone after
// it, so a long wait yields the processor instead of spinning it away.
static inline void qk_ring_wait_tail(const uint32_t* tail, uint32_t h) {
    for (uint32_t spins = 0; __atomic_load_n(tail, __ATOMIC_ACQUIRE) != h; ++spins) {
        if (spins < 256)
            qk_ring_pause();
        else
            sched_yield();
    }
}

// All n or none: returns n, or 0 when fewer than n slots are free.
static inline uint32_t qk_ring_enqueue_bulk(qk_ring_t* r, void* const* objs, uint32_t n) {
    if (n == 0) return 0;
    uint32_t h = __atomic_load_n(&r->prod.head, __ATOMIC_ACQUIRE);
    uint32_t next;
    for (;;) {
        const uint32_t ctail = __atomic_load_n(&r->cons.tail, __ATOMIC_ACQUIRE);
        // With a stale head this exceeds the capacity, and the claim below
        // fails and retries; it never wraps into a false "full".
        const uint32_t free_slots = r->capacity + ctail - h;
        if (n > free_slots) return 0;
        next = h + n;
        if (__atomic_compare_exchange_n(&r->prod.head, &h, next, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_ACQUIRE))
            break;
        qk_ring_pause();
    }
    void** slots = qk_ring_slots(r);
    for (uint32_t i = 0; i < n; ++i) slots[(h + i) & r->mask] = objs[i];
    // Producers publish in the order they claimed.
    qk_ring_wait_tail(&r->prod.tail, h);
    __atomic_store_n(&r->prod.tail, next, __ATOMIC_RELEASE);
    return n;
}

// Up to n: returns how many were taken (0 when empty).
static inline uint32_t qk_ring_dequeue_bulk(qk_ring_t* r, void** objs, uint32_t n) {
    if (n == 0) return 0;
    uint32_t h = __atomic_load_n(&r->cons.head, __ATOMIC_ACQUIRE);
    uint32_t m, next;
    for (;;) {
        const uint32_t ptail = __atomic_load_n(&r->prod.tail, __ATOMIC_ACQUIRE);
        const uint32_t avail = ptail - h;
        m = n < avail ? n : avail;
        if (m == 0) return 0;
        next = h + m;
        if (__atomic_compare_exchange_n(&r->cons.head, &h, next, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_ACQUIRE))
            break;
        qk_ring_pause();
    }
    void** slots = qk_ring_slots(r);
    for (uint32_t i = 0; i < m; ++i) objs[i] = slots[(h + i) & r->mask];
    qk_ring_wait_tail(&r->cons.tail, h);
    __atomic_store_n(&r->cons.tail, next, __ATOMIC_RELEASE);
    return m;
}

// 0, or -1 when full.
static inline int qk_ring_enqueue(qk_ring_t* r, void* obj) {
    return qk_ring_enqueue_bulk(r, &obj, 1) == 1 ? 0 : -1;
}

// 0, or -1 when empty.
static inline int qk_ring_dequeue(qk_ring_t* r, void** obj) {
    return qk_ring_dequeue_bulk(r, obj, 1) == 1 ? 0 : -1;
}

static inline uint32_t qk_ring_count(const qk_ring_t* r) {
    // Consumer tail first: the producer tail read after it is never behind it.
    const uint32_t ctail = __atomic_load_n(&r->cons.tail, __ATOMIC_ACQUIRE);
    const uint32_t ptail = __atomic_load_n(&r->prod.tail, __ATOMIC_ACQUIRE);
    const uint32_t n = (ptail - ctail) & r->mask;
    return n < r->capacity ? n : r->capacity;
}
