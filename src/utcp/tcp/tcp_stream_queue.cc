// Two fixed-capacity FIFO rings of stream pointers, which differ in how they tell full from empty.
// stream_ring leaves one slot unused and compares two atomic indices, so neither side writes the
// other's index and no lock is needed. internal_stream_ring uses each slot and keeps a plain
// count, which both ends change, so it must stay on one thread. Destroying a ring frees its memory
// but not the streams still in it.
#define UTCP_LOG_UNIT "tcp_stream_queue.c"
#include "utcp/tcp/tcp_stream_queue.h"

#include <rte_lcore.h>
#include <rte_malloc.h>

#include <new>

#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"

namespace {

// Large enough for any configured concurrency, small enough that the slot
// count and its byte size cannot overflow.
constexpr int kMaxCapacity = 1 << 30;

// The zeroed memory is what starts the internal ring's head, tail and count at 0.
void* Zalloc(const char* name, size_t size) { return rte_zmalloc_socket(name, size, 0, static_cast<int>(rte_socket_id())); }

}  // namespace

stream_ring* CreateStreamQueue(int capacity) {
    if (capacity <= 0 || capacity > kMaxCapacity) return nullptr;
    void* mem = Zalloc("sq", sizeof(stream_ring));
    if (mem == nullptr) return nullptr;
    // The atomic indices need real construction, so the ring is built in place and its destructor
    // is run before the memory is freed.
    stream_ring* sq = new (mem) stream_ring{};
    sq->capacity = capacity;
    sq->slots = static_cast<tcp_stream**>(Zalloc("sq", sizeof(tcp_stream*) * (static_cast<size_t>(capacity) + 1)));
    if (sq->slots == nullptr) {
        sq->~stream_ring();
        rte_free(mem);
        return nullptr;
    }
    return sq;
}

void DestroyStreamQueue(stream_ring* sq) {
    if (sq == nullptr) return;
    rte_free(sq->slots);
    sq->~stream_ring();
    rte_free(sq);
}

// With capacity 4 the indices run from 0 to 4: tail 4 is followed by 0, and the ring is full when
// that next index equals head.
int StreamEnqueue(stream_ring* sq, tcp_stream* stream) {
    // Relaxed is enough, since the producer alone writes tail.
    const uint32_t tail = sq->tail.load(std::memory_order_relaxed);
    const uint32_t next = tail == static_cast<uint32_t>(sq->capacity) ? 0 : tail + 1;
    if (next == sq->head.load(std::memory_order_acquire)) {
        // A peer can fill an accept queue with SYNs: at most a few lines.
        UTCP_LIMITED_LOG(UTCP_LOG_ERROR, "Exceed capacity of stream queue!\n");
        return -1;
    }
    sq->slots[tail] = stream;
    sq->tail.store(next, std::memory_order_release);
    return 0;
}

tcp_stream* StreamDequeue(stream_ring* sq) {
    const uint32_t head = sq->head.load(std::memory_order_relaxed);
    if (head == sq->tail.load(std::memory_order_acquire)) return nullptr;
    tcp_stream* stream = sq->slots[head];
    sq->head.store(head == static_cast<uint32_t>(sq->capacity) ? 0 : head + 1, std::memory_order_release);
    return stream;
}

// A snapshot: the other thread may change the answer right after it is read.
int StreamQueueIsEmpty(stream_ring* sq) {
    return sq->head.load(std::memory_order_acquire) == sq->tail.load(std::memory_order_acquire) ? 1 : 0;
}

internal_stream_ring* CreateInternalStreamQueue(int capacity) {
    if (capacity <= 0 || capacity > kMaxCapacity) return nullptr;
    auto* sq = static_cast<internal_stream_ring*>(Zalloc("sq_int", sizeof(internal_stream_ring)));
    if (sq == nullptr) return nullptr;
    sq->capacity = capacity;
    sq->slots = static_cast<tcp_stream**>(Zalloc(nullptr, sizeof(tcp_stream*) * static_cast<size_t>(capacity)));
    if (sq->slots == nullptr) {
        rte_free(sq);
        return nullptr;
    }
    return sq;
}

void DestroyInternalStreamQueue(internal_stream_ring* sq) {
    if (sq == nullptr) return;
    rte_free(sq->slots);
    rte_free(sq);
}

// The count tells full from empty, as head equals tail in both cases.
int StreamInternalEnqueue(internal_stream_ring* sq, tcp_stream* stream) {
    if (sq->count >= sq->capacity) {
        UTCP_LIMITED_LOG(UTCP_LOG_ERROR, "[WARNING] Queue overflow. Set larger queue size! count: %d, size: %d\n",
                         sq->count, sq->capacity);
        return -1;
    }
    sq->slots[sq->tail] = stream;
    sq->tail = sq->tail + 1 == sq->capacity ? 0 : sq->tail + 1;
    sq->count++;
    return 0;
}

tcp_stream* StreamInternalDequeue(internal_stream_ring* sq) {
    if (sq->count <= 0) return nullptr;
    tcp_stream* stream = sq->slots[sq->head];
    sq->head = sq->head + 1 == sq->capacity ? 0 : sq->head + 1;
    sq->count--;
    return stream;
}
