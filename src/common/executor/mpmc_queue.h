// A lock-free multi-producer multi-consumer FIFO of small trivially copyable
// values (pointers, thread ids): the Michael-Scott queue over nodes addressed
// by 32-bit index with 32-bit tags against ABA. Nodes are recycled through a
// lock-free free list and never returned to the heap while the queue lives,
// so a stale reader only ever touches live node memory; every shared field is
// atomic, which keeps the queue clean under ThreadSanitizer.
//
// Unbounded by default (push takes more nodes when they run out). A bounded
// queue (MpmcQueue(capacity, kMpmcBounded)) allocates its capacity up front
// and never more: try_push refuses a value beyond it, push throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace moruk::tevo::common {

struct MpmcBounded {};
inline constexpr MpmcBounded kMpmcBounded{};

template <typename T>
class MpmcQueue {
    static_assert(std::is_trivially_copyable_v<T>, "values are copied through atomics");

public:
    // Reserves `reserve` nodes; more are allocated when they run out.
    explicit MpmcQueue(size_t reserve) { Start(reserve + 1); }
    // Exactly `capacity` values fit (one more node is the queue's dummy); all
    // nodes are allocated here. Throws std::bad_alloc when they cannot be had.
    MpmcQueue(size_t capacity, MpmcBounded) : bounded_(true) { Start(capacity + 1); }
    MpmcQueue(const MpmcQueue&) = delete;
    MpmcQueue& operator=(const MpmcQueue&) = delete;

    // Throws std::bad_alloc when memory is exhausted, or a bounded queue is full.
    void push(T value) { Link(TakeNode(), value); }

    // Never allocates: false when no free node is left (a bounded queue at its
    // capacity, an unbounded one whose nodes are all in use).
    bool try_push(T value) {
        const uint32_t n = PopFree();
        if (n == kNil) return false;
        Link(n, value);
        return true;
    }

    bool pop(T& out) {
        for (;;) {
            uint64_t head = head_.load();
            const uint64_t tail = tail_.load();
            const uint64_t next = At(Index(head)).next.load();
            if (head != head_.load()) continue;
            if (Index(head) == Index(tail)) {
                if (Index(next) == kNil) return false;
                uint64_t expected = tail;
                tail_.compare_exchange_strong(expected, Pack(Index(next), Tag(tail) + 1));
                continue;
            }
            const T value = At(Index(next)).value.load(std::memory_order_relaxed);
            if (head_.compare_exchange_weak(head, Pack(Index(next), Tag(head) + 1))) {
                PushFree(Index(head));
                out = value;
                return true;
            }
        }
    }

    bool empty() const { return Index(At(Index(head_.load())).next.load()) == kNil; }
    bool bounded() const { return bounded_; }

private:
    void Start(size_t nodes) {
        Grow(nodes);
        const uint32_t dummy = PopFree();
        Node& d = At(dummy);
        d.next.store(Pack(kNil, Tag(d.next.load()) + 1));
        head_.store(Pack(dummy, 0));
        tail_.store(Pack(dummy, 0));
    }

    void Link(uint32_t n, T value) {
        Node& node = At(n);
        node.value.store(value, std::memory_order_relaxed);
        node.next.store(Pack(kNil, Tag(node.next.load()) + 1));
        for (;;) {
            const uint64_t tail = tail_.load();
            Node& last = At(Index(tail));
            uint64_t next = last.next.load();
            if (tail != tail_.load()) continue;
            if (Index(next) == kNil) {
                if (last.next.compare_exchange_weak(next, Pack(n, Tag(next) + 1))) {
                    uint64_t expected = tail;
                    tail_.compare_exchange_strong(expected, Pack(n, Tag(tail) + 1));
                    return;
                }
            } else {
                uint64_t expected = tail;
                tail_.compare_exchange_strong(expected, Pack(Index(next), Tag(tail) + 1));
            }
        }
    }

    static constexpr uint32_t kNil = 0xFFFFFFFFu;
    static constexpr int kChunks = 21;             // keeps every index below kNil
    static constexpr uint32_t kFirstChunk = 1024;  // chunk k holds kFirstChunk << k nodes

    struct Node {
        std::atomic<uint64_t> next{uint64_t{kNil}};
        std::atomic<T> value{};
    };

    static uint64_t Pack(uint32_t idx, uint32_t tag) { return uint64_t{tag} << 32 | idx; }
    static uint32_t Index(uint64_t v) { return static_cast<uint32_t>(v); }
    static uint32_t Tag(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

    Node& At(uint32_t idx) const {
        const uint64_t q = uint64_t{idx} / kFirstChunk + 1;
        const int k = 63 - __builtin_clzll(q);
        const uint64_t base = uint64_t{kFirstChunk} * ((uint64_t{1} << k) - 1);
        return chunks_[k].load(std::memory_order_acquire)[idx - base];
    }

    uint32_t PopFree() {
        uint64_t top = free_.load();
        for (;;) {
            if (Index(top) == kNil) return kNil;
            const uint64_t next = At(Index(top)).next.load();
            if (free_.compare_exchange_weak(top, Pack(Index(next), Tag(top) + 1))) {
                return Index(top);
            }
        }
    }

    void PushFree(uint32_t idx) {
        Node& node = At(idx);
        uint64_t top = free_.load();
        for (;;) {
            // Bumping the node's own tag fails any stale CAS still aimed at it.
            node.next.store(Pack(Index(top), Tag(node.next.load()) + 1));
            if (free_.compare_exchange_weak(top, Pack(idx, Tag(top) + 1))) return;
        }
    }

    uint32_t TakeNode() {
        for (;;) {
            const uint32_t idx = PopFree();
            if (idx != kNil) return idx;
            Grow(1);
        }
    }

    // Adds chunks until at least `want` nodes were added, unless another
    // thread refilled the free list meanwhile.
    // A bounded queue grows once, from its constructor, and its last chunk
    // holds only the nodes still wanted.
    void Grow(size_t want) {
        std::lock_guard<std::mutex> guard(grow_mutex_);
        if (Index(free_.load()) != kNil && want == 1) return;
        if (bounded_ && used_chunks_ != 0) throw std::bad_alloc();
        size_t added = 0;
        while (added < want) {
            if (used_chunks_ == kChunks) throw std::bad_alloc();
            const int k = used_chunks_;
            uint32_t size = kFirstChunk << k;
            if (bounded_ && want - added < size) size = static_cast<uint32_t>(want - added);
            owned_[k] = std::make_unique<Node[]>(size);
            chunks_[k].store(owned_[k].get(), std::memory_order_release);
            ++used_chunks_;
            const uint32_t base = kFirstChunk * ((1u << k) - 1);
            for (uint32_t i = size; i-- > 0;) PushFree(base + i);
            added += size;
        }
    }

    alignas(64) std::atomic<uint64_t> head_{uint64_t{kNil}};
    alignas(64) std::atomic<uint64_t> tail_{uint64_t{kNil}};
    alignas(64) std::atomic<uint64_t> free_{uint64_t{kNil}};
    std::atomic<Node*> chunks_[kChunks] = {};
    std::unique_ptr<Node[]> owned_[kChunks];
    int used_chunks_ = 0;
    const bool bounded_ = false;
    std::mutex grow_mutex_;
};

}  // namespace moruk::tevo::common
