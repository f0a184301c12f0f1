// Endpoints and channels: state changes with their log lines, and the
// generation-stamped arrays. Every update of an array moves the live entries'
// stamps along with the generation, so an entry drops out simply by being
// left behind, and readers need no lock.
#include "network/transport/spine/connection.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "network/transport/spine/perf_clock.h"

namespace {

const char* const kEpStateNames[QK_EP_STATE_NUM] = {"init", "error", "connected", "disconnected",
                                                    "waiting"};
const char* const kChStateNames[QK_CH_STATE_NUM] = {"init", "connected", "disconnected", "closed"};

constexpr size_t kEpMsgLen = 1024;

qk_ep_array_insert_seam_t g_insert_seam = nullptr;  // atomic access

// Only the writer stores stamps and the generation, so it reads them plainly.
bool entry_free(uint64_t stamp, uint64_t gen) {
    return stamp == 0 || gen - stamp >= QK_EP_ARRAY_REUSE_DIST;
}

// The entry an insert of the key would take; -1 when none is free or the
// key is already live.
int64_t insert_slot(const qk_ep_array_t* arr, uint64_t key) {
    const uint64_t gen = arr->generation;
    int64_t slot = -1;
    for (uint32_t i = 0; i < arr->capacity; ++i) {
        const qk_ep_array_entry_t* e = &arr->entries[i];
        if (e->stamp == gen) {
            // Two live entries with one key would both go on its removal.
            if (e->key == key) return -1;
        } else if (slot < 0 && entry_free(e->stamp, gen)) {
            slot = i;
        }
    }
    return slot;
}

}  // namespace

const char* qk_ep_state_name(uint32_t state) {
    return state < QK_EP_STATE_NUM ? kEpStateNames[state] : "invalid";
}

const char* qk_ch_state_name(uint32_t state) {
    return state < QK_CH_STATE_NUM ? kChStateNames[state] : "invalid";
}

void print_ep_ip(const qk_ep_t* ep, const char* fmt, ...) {
    if (ep == nullptr) return;
    // Formatting costs: skip it when the line would be filtered anyway.
    if (!qk_log_wanted(QK_LOG_INFO)) return;
    char msg[kEpMsgLen];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);  // a longer text is cut
    va_end(args);
    char local[INET_ADDRSTRLEN];
    char peer[INET_ADDRSTRLEN];
    struct in_addr local_ip{};
    uint16_t local_port = 0;
    qk_ep_local_addr(ep, &local_ip.s_addr, &local_port);
    if (inet_ntop(AF_INET, &local_ip, local, sizeof(local)) == nullptr) local[0] = 0;
    if (inet_ntop(AF_INET, &ep->peer_addr.sin_addr, peer, sizeof(peer)) == nullptr) peer[0] = 0;
    QK_LOG(QK_LOG_INFO, "ep 0x%lx local: %s:%d, remote: %s:%d. %s", static_cast<unsigned long>(ep->handle),
           local, ntohs(local_port), peer, ntohs(ep->peer_addr.sin_port), msg);
}

int ep_enter_state(qk_ep_t* ep, uint32_t state) {
    if (ep == nullptr || state >= QK_EP_STATE_NUM) return -1;
    print_ep_ip(ep, "ep change state from %s to %s\n", qk_ep_state_name(ep->state), qk_ep_state_name(state));
    __atomic_store_n(&ep->state, state, __ATOMIC_RELEASE);
    // Without a clock reading the old time stays: a timeout then comes early,
    // never late, and a retry is the worst it causes.
    struct timespec now;
    if (qk_mono_gettime(&now) == 0) ep->state_time = now;
    return 0;
}

int channel_enter_state(qk_channel_t* ch, uint32_t state) {
    if (ch == nullptr || state >= QK_CH_STATE_NUM) return -1;
    print_ep_ip(ch->owner, "channel 0x%lx change state from %s to %s\n", reinterpret_cast<unsigned long>(ch),
                qk_ch_state_name(__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE)), qk_ch_state_name(state));
    __atomic_store_n(&ch->state, state, __ATOMIC_RELEASE);
    struct timespec now;
    if (qk_mono_gettime(&now) == 0) ch->state_time = now;
    return 0;
}

bool is_state_timeout(const struct timespec* since, uint32_t ms) {
    struct timespec now;
    if (qk_mono_gettime(&now) != 0) return false;
    // 32 bits on purpose: the timeouts are short, and a wrapped difference
    // still compares right within about 49 days.
    const uint32_t elapsed = static_cast<uint32_t>(now.tv_sec - since->tv_sec) * 1000u +
                             static_cast<uint32_t>((now.tv_nsec - since->tv_nsec) / 1000000);
    return elapsed >= ms;
}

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

void qk_ep_array_set_insert_seam(qk_ep_array_insert_seam_t fn) { __atomic_store_n(&g_insert_seam, fn, __ATOMIC_RELEASE); }

bool qk_ep_array_can_insert(const qk_ep_array_t* arr, uint64_t key) { return insert_slot(arr, key) >= 0; }

int qk_ep_array_insert(qk_ep_array_t* arr, uint64_t key, void* value) {
    const uint64_t gen = arr->generation;
    // Look first, so that a refused insert leaves every stamp as it was.
    const int64_t slot = insert_slot(arr, key);
    if (slot < 0) return -1;
    qk_ep_array_entry_t* n = &arr->entries[slot];
    // The stamp changes before key and value, so a reader still on the old
    // owner sees the change on its second look at the stamp. Every stamp is
    // stored with release: a reader that reads one sees the key and value
    // stored before it.
    if (n->stamp != 0) __atomic_store_n(&n->stamp, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&n->key, key, __ATOMIC_RELEASE);
    if (const qk_ep_array_insert_seam_t seam = __atomic_load_n(&g_insert_seam, __ATOMIC_ACQUIRE))
        seam(arr, static_cast<uint32_t>(slot));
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
