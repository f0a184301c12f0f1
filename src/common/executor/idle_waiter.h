// How a polling thread waits when it has nothing to do. A loop that polls
// what cannot wake it (a transport's completions) and takes work queued by
// other threads polls on for a short spell after its last work, yielding
// between polls, so that steady traffic never waits; then it sleeps in
// bounded waits (what it polls is seen within one wait) that a queued job
// ends at once. So an idle thread leaves its core to the others instead of
// spinning.
//
//   uint32_t epoch = waiter.Epoch();      // before looking for work
//   if (Poll() > 0) waiter.Worked(); else waiter.Idle(epoch);
//   ... and whoever queues work: push, then waiter.Notify().
//
// A Notify after Epoch() is never lost: Idle then returns at once.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>

namespace moruk::tevo::common {

class IdleWaiter {
public:
    struct Policy {
        // Polling goes on this long after the last work before any wait.
        std::chrono::nanoseconds spin = std::chrono::milliseconds(1);
        // The bound of one wait: what only polling finds waits at most this.
        std::chrono::nanoseconds nap = std::chrono::milliseconds(1);
        // Tests: the clock, in nanoseconds (default: the monotonic clock).
        std::function<int64_t()> now_ns;
    };

    IdleWaiter() = default;
    explicit IdleWaiter(Policy policy) : policy_(std::move(policy)) {}
    IdleWaiter(const IdleWaiter&) = delete;
    IdleWaiter& operator=(const IdleWaiter&) = delete;

    // Any thread, after queuing work: a wait begun or about to begin ends.
    void Notify() {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
        }
    }

    // The polling thread, before it looks for work.
    uint32_t Epoch() const { return epoch_.load(std::memory_order_seq_cst); }

    // The polling thread: the last look found work.
    void Worked() { idle_since_ns_ = -1; }

    // The polling thread: the look begun at `epoch` found nothing. Within the
    // spin after the last work it gives its core to any other thread that
    // wants it (on a machine of few cores the peer that answers next must
    // not wait out the poller's time slice) and returns; after it, waits at
    // most one nap, or not at all when work was queued since `epoch`. True
    // when it waited.
    bool Idle(uint32_t epoch) {
        const int64_t now = Now();
        if (idle_since_ns_ < 0) idle_since_ns_ = now;
        if (now - idle_since_ns_ < policy_.spin.count()) {
            sched_yield();
            return false;
        }
        waits_.fetch_add(1, std::memory_order_relaxed);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        const int64_t nap = policy_.nap.count();
        timespec ts{static_cast<time_t>(nap / 1000000000), static_cast<long>(nap % 1000000000)};
        // Returns at once when the epoch moved since the look.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, epoch, &ts, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return true;
    }

    // Waits begun so far (any thread may read it).
    uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

private:
    int64_t Now() const {
        if (policy_.now_ns) return policy_.now_ns();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const Policy policy_;
    std::atomic<uint32_t> epoch_{0};
    std::atomic<int> sleepers_{0};
    int64_t idle_since_ns_ = -1;  // polling thread: start of the idle spell; -1: working
    std::atomic<uint64_t> waits_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the epoch itself");
};

}  // namespace moruk::tevo::common
