// Endpoints and channels: the generation-stamped arrays. Every update moves
// the live entries' stamps along with the generation, so an entry drops out
// simply by being left behind, and readers need no lock.
#include "network/transport/connection.h"

#include <cstddef>
#include <cstdlib>

namespace {

// Only the writer stores stamps and the generation, so it reads them plainly.
bool entry_free(uint64_t stamp, uint64_t gen) {
    return stamp == 0 || gen - stamp >= QK_EP_ARRAY_REUSE_DIST;
}

}  // namespace

qk_ep_array_t* qk_ep_array_create(uint32_t capacity) {
    if (capacity == 0) return nullptr;
    const size_t bytes = sizeof(qk_ep_array_t) + (static_cast<size_t>(capacity) + 1) * sizeof(qk_ep_array_entry_t);
    auto* arr = static_cast<qk_ep_array_t*>(calloc(1, bytes));
    if (arr == nullptr) return nullptr;
    arr->generation = 1;
    arr->capacity = capacity;
    return arr;
}

void qk_ep_array_destroy(qk_ep_array_t* arr) { free(arr); }

int qk_ep_array_insert(qk_ep_array_t* arr, uint64_t key, void* value) {
    const uint64_t gen = arr->generation;
    int64_t slot = -1;
    // Look first, so that a refused insert leaves every stamp as it was.
    for (uint32_t i = 0; i < arr->capacity; ++i) {
        const qk_ep_array_entry_t* e = &arr->entries[i];
        if (e->stamp == gen) {
            // Two live entries with one key would both go on its removal.
            if (e->key == key) return -1;
        } else if (slot < 0 && entry_free(e->stamp, gen)) {
            slot = i;
        }
    }
    if (slot < 0) return -1;
    qk_ep_array_entry_t* n = &arr->entries[slot];
    // The stamp changes before key and value, so a reader still on the old
    // owner sees the change on its second look at the stamp. Every stamp is
    // stored with release: a reader that reads one sees the key and value
    // stored before it.
    if (n->stamp != 0) __atomic_store_n(&n->stamp, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&n->key, key, __ATOMIC_RELEASE);
    __atomic_store_n(&n->value, value, __ATOMIC_RELEASE);
    for (uint32_t i = 0; i < arr->capacity; ++i) {
        qk_ep_array_entry_t* e = &arr->entries[i];
        if (e->stamp == gen) __atomic_store_n(&e->stamp, gen + 1, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&n->stamp, gen + 1, __ATOMIC_RELEASE);
    if (arr->high_water < slot + 1) __atomic_store_n(&arr->high_water, static_cast<uint32_t>(slot + 1), __ATOMIC_RELEASE);
    // Readers that see the new generation see every stamp moved before it.
    __atomic_store_n(&arr->generation, gen + 1, __ATOMIC_RELEASE);
    return static_cast<int>(slot);
}

int qk_ep_array_remove(qk_ep_array_t* arr, uint64_t key) {
    const uint64_t gen = arr->generation;
    int64_t slot = -1;
    for (uint32_t i = 0; i < arr->capacity && slot < 0; ++i)
        if (arr->entries[i].stamp == gen && arr->entries[i].key == key) slot = i;
    if (slot < 0) return -1;
    // The removed entry keeps its stamp and falls behind the new generation;
    // readers still on the old one may use it until their quiescent point.
    uint32_t top = 0;  // one past the last other live entry
    for (uint32_t i = 0; i < arr->capacity; ++i) {
        qk_ep_array_entry_t* e = &arr->entries[i];
        if (e->stamp != gen || i == slot) continue;
        __atomic_store_n(&e->stamp, gen + 1, __ATOMIC_RELEASE);
        top = i + 1;
    }
    if (slot + 1 == arr->high_water) __atomic_store_n(&arr->high_water, top, __ATOMIC_RELEASE);
    __atomic_store_n(&arr->generation, gen + 1, __ATOMIC_RELEASE);
    return 0;
}
