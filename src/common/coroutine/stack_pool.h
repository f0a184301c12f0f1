// Coroutine stacks kept for reuse. Mapping a stack with its guard page and
// unmapping it again dominates the cost of a short coroutine (some 49 us for
// creating, running and finishing one), so coroutines that opt in take the
// stack of one that has finished instead. A kept stack keeps its guard page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace moruk::tevo::common::coroutine {

class StackPool {
public:
    // Keeps at most capacity finished stacks; more are unmapped at once.
    explicit StackPool(size_t capacity);
    // Unmaps the kept stacks; stacks still in use must be back first.
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // The process-wide pool, never destroyed; usable from any thread.
    static StackPool& Default();
    static constexpr size_t kDefaultCapacity = 256;

    // The lowest address of a mapping of StackBytes() bytes, guard page at
    // the bottom: a kept one, else a new one. Raises std::bad_alloc.
    void* Take();
    // Hands back a mapping that Take returned.
    void Give(void* base) noexcept;

    // Whole mapping: the usable bytes and the guard page below them.
    static size_t StackBytes();
    static size_t GuardBytes();
    // Maps and unmaps one stack outside any pool.
    static void* MapStack();
    static void UnmapStack(void* base) noexcept;

    uint64_t mapped() const;  // stacks this pool mapped
    uint64_t reused() const;  // takes served from kept stacks
    size_t kept() const;
    std::vector<void*> KeptBases() const;

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::vector<void*> free_;
    uint64_t mapped_ = 0;
    uint64_t reused_ = 0;
};

}  // namespace moruk::tevo::common::coroutine
