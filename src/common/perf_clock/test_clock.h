// A settable clock for tests: while an instance lives, PerfClock::FioNow (and
// with it every LocalTimer) reads the time it holds, so a test moves time on
// instead of sleeping. One instance at a time per process.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/perf_clock.h"

namespace moruk::tevo::common {

class ScopedTestClock {
public:
    // Far from 0, so that "now minus a while" stays positive.
    explicit ScopedTestClock(uint64_t start_ns = 1000000000000ull) {
        now_.store(start_ns, std::memory_order_relaxed);
        PerfClock::SetTestClock(&Read);
    }
    ~ScopedTestClock() { PerfClock::SetTestClock(nullptr); }
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;

    uint64_t Now() const { return Read(); }
    void Set(uint64_t ns) { now_.store(ns, std::memory_order_relaxed); }
    void Advance(uint64_t ns) { now_.fetch_add(ns, std::memory_order_relaxed); }

private:
    static uint64_t Read() { return now_.load(std::memory_order_relaxed); }
    static inline std::atomic<uint64_t> now_{0};
};

}  // namespace moruk::tevo::common
