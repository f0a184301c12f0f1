// Endpoints and channels. For now: the generation-stamped arrays through which
// the data path finds endpoints and channels without taking a lock.
#pragma once

#include <cstdint>

constexpr uint32_t QK_EP_ARRAY_EP_NUM = 4096;  // the context's endpoint array
constexpr uint32_t QK_EP_ARRAY_CH_NUM = 32;    // an endpoint's channel array
// A removed entry is taken again by the 16th update after its removal at the
// earliest: a reader that found it just before has that long to finish.
constexpr uint64_t QK_EP_ARRAY_REUSE_DIST = 16;

struct qk_ep_array_entry_t {
    uint64_t stamp;  // live while >= the array's generation; 0: never used
    uint64_t key;
    void* value;
};
static_assert(sizeof(qk_ep_array_entry_t) == 24, "stamp, key, value");

// One writer at a time (the callers hold rpc_lock exclusively); readers on
// any thread use qk_ep_array_find and never lock. `generation`, `high_water`
// and the entries are stored atomically for them.
struct qk_ep_array_t {
    uint64_t generation;  // starts at 1; +1 for every insert and remove
    uint32_t capacity;
    uint32_t high_water;  // one past the highest live entry; readers scan below it
    qk_ep_array_entry_t entries[];  // capacity, plus one spare that stays zero
};

// NULL for a capacity of 0 or when memory is short.
qk_ep_array_t* qk_ep_array_create(uint32_t capacity);
// Readers may still scan the array: callers free it through deferred freeing.
void qk_ep_array_destroy(qk_ep_array_t* arr);
// The index of the entry taken, or -1 when no entry is free or the key is
// already live; a refused insert changes nothing.
int qk_ep_array_insert(qk_ep_array_t* arr, uint64_t key, void* value);
// 0, or -1 (nothing changes) when no live entry has the key.
int qk_ep_array_remove(qk_ep_array_t* arr, uint64_t key);

// The value of the live entry with the key, or NULL. Lock-free. The value
// stays valid until the reader's next quiescent point as long as the writer
// frees removed values only through deferred freeing.
static inline void* qk_ep_array_find(const qk_ep_array_t* arr, uint64_t key) {
    const uint64_t gen = __atomic_load_n(&arr->generation, __ATOMIC_ACQUIRE);
    const uint32_t top = __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < top; ++i) {
        const qk_ep_array_entry_t* e = &arr->entries[i];
        uint64_t stamp = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
        // Every update moves the stamps of live entries, so a changed stamp
        // alone is no reason to give up: look again. An entry being taken by
        // a new owner shows stamp 0 before its key and value change, so an
        // unchanged stamp means key and value belong together even for a
        // reader held up longer than the reuse distance.
        while (stamp >= gen && __atomic_load_n(&e->key, __ATOMIC_ACQUIRE) == key) {
            void* value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
            const uint64_t again = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
            if (again == stamp) return value;
            stamp = again;
        }
    }
    return nullptr;
}
