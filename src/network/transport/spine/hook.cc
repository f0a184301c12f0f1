// Hook registration and the ring's memory.
#include "network/transport/spine/hook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/internal.h"

// The table that registration and deregistration work on. It belongs to the context that
// qk_hooks_init ran on last, and is null before the first start.
qk_hook_table_t* g_qk_hooks = nullptr;

namespace {

// Live entries by descending priority, empty ones last; four entries, so an
// insertion sort.
void sort_entries(qk_hook_entry_t* e) {
    for (int i = 1; i < QK_HOOK_ENTRIES; ++i) {
        const qk_hook_entry_t cur = e[i];
        int j = i - 1;
        // The comparison is strict, so entries of equal rank are not moved past each other. An
        // empty entry never goes before another, which pushes the holes to the end.
        auto before = [](const qk_hook_entry_t& a, const qk_hook_entry_t& b) {
            if (a.fn == nullptr) return false;
            if (b.fn == nullptr) return true;
            return a.priority > b.priority;
        };
        // For example, adding priority 9 to {5, 3, empty, empty} puts it in slot 2; it then passes
        // 3 and 5, giving {9, 5, 3, empty}.
        while (j >= 0 && before(cur, e[j])) {
            e[j + 1] = e[j];
            --j;
        }
        e[j + 1] = cur;
    }
}

}  // namespace

int qk_hooks_init(qk_ctx_t* ctx) {
    // Zeroed memory makes a valid empty table, since a null function marks a free entry.
    auto* t = static_cast<qk_hook_table_t*>(calloc(1, sizeof(qk_hook_table_t)));
    if (t == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for hooks, errno %d\n", errno);
        return QK_ERR_NOMEM;
    }
    ctx->hooks = t;
    g_qk_hooks = t;
    return 0;
}

void qk_hooks_clean(qk_ctx_t* ctx) {
    if (ctx->hooks == nullptr) return;
    // A later init may have pointed the global at another context's table, which must stay
    // reachable.
    if (g_qk_hooks == ctx->hooks) g_qk_hooks = nullptr;
    free(ctx->hooks);
    ctx->hooks = nullptr;
}

// Works through the hooks in order and stops at the first that cannot be placed; those before it
// stay registered. A priority already taken is only skipped with a warning, even on a full row,
// and does not make the call fail.
int qk_hooks_register(const qk_hook_t* hooks, int count) {
    qk_hook_table_t* t = g_qk_hooks;
    for (int i = 0; i < count; ++i) {
        const qk_hook_t& h = hooks[i];
        // Without a table, or with a type the table does not have, there is
        // nowhere to put the hook.
        if (t == nullptr || h.type >= QK_HOOK_TYPE_NUM || h.fn == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to register hook, type %d, table %p.\n", h.type,
                   static_cast<void*>(t));
            return QK_ERR_NOT_INIT;
        }
        qk_hook_entry_t* e = t->entries[h.type];
        bool twice = false;
        int empty = -1;
        for (int j = 0; j < QK_HOOK_ENTRIES; ++j) {
            if (e[j].fn == nullptr) {
                if (empty < 0) empty = j;
            } else if (e[j].priority == h.priority) {
                twice = true;
            }
        }
        if (twice) {
            QK_LOG(QK_LOG_WARNING, "Hook %d priority %d double register.\n", h.type, h.priority);
            continue;
        }
        if (empty < 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to register hook caused not enough memory, type %d.\n",
                   h.type);
            return QK_ERR_NOT_INIT;
        }
        e[empty].priority = h.priority;
        e[empty].fn = h.fn;
        sort_entries(e);
    }
    return 0;
}

void qk_hooks_deregister(const qk_hook_t* hooks, int count) {
    qk_hook_table_t* t = g_qk_hooks;
    if (t == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const qk_hook_t& h = hooks[i];
        if (h.type >= QK_HOOK_TYPE_NUM) continue;
        qk_hook_entry_t* e = t->entries[h.type];
        for (int j = 0; j < QK_HOOK_ENTRIES; ++j) {
            // Function and priority must both match, so a hook that was skipped as a duplicate
            // does not remove the entry that held its priority.
            if (e[j].fn != nullptr && e[j].fn == h.fn && e[j].priority == h.priority) {
                e[j].fn = nullptr;
                e[j].priority = 0;
            }
        }
        sort_entries(e);
    }
}

// ---------------------------------------------------------------------------
// Rings.

uint32_t qk_ring_size_for(uint32_t capacity) {
    // Copies the highest set bit into each lower position, then adds one, giving the next power of
    // two strictly above the capacity: 5 gives 8, 8 gives 16 and 0 gives 1.
    uint32_t m = capacity;
    m |= m >> 1;
    m |= m >> 2;
    m |= m >> 3;
    m |= m >> 4;
    m |= m >> 8;
    m |= m >> 16;
    return m + 1;
}

void* qk_alloc_ring_aligned(size_t size, uint32_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        printf("%s(): Invalid alignment: %u\n", __func__, alignment);
        return nullptr;
    }
    // posix_memalign refuses an alignment smaller than a pointer. The size is then rounded up to a
    // multiple, so 100 bytes at 64 become 128, and a zero size takes one full unit.
    const size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    const size_t rounded = (size + align - 1) & ~(align - 1);
    void* p = nullptr;
    if (posix_memalign(&p, align, rounded == 0 ? align : rounded) != 0) return nullptr;
    return p;
}

void qk_ring_init(qk_ring_t* r, uint32_t capacity) {
    r->size = qk_ring_size_for(capacity);
    // Works as an index mask because the size is a power of two.
    r->mask = r->size - 1;
    r->capacity = capacity;
    r->prod.head = r->prod.tail = 0;
    r->cons.head = r->cons.tail = 0;
}

qk_ring_t* qk_ring_create(uint32_t capacity) {
    // Above this the slot count would not fit 32 bits.
    if (capacity > QK_RING_MAX_CAPACITY) {
        printf("Cannot reserve memory\n");
        return nullptr;
    }
    // The slots follow the header in one block. They are not cleared: qk_ring_init sets up the
    // header alone.
    const size_t bytes = sizeof(qk_ring_t) + sizeof(void*) * size_t{qk_ring_size_for(capacity)};
    auto* r = static_cast<qk_ring_t*>(qk_alloc_ring_aligned(bytes, 64));
    if (r == nullptr) {
        printf("Cannot reserve memory\n");
        return nullptr;
    }
    qk_ring_init(r, capacity);
    return r;
}

void qk_ring_free(qk_ring_t* r) { free(r); }
