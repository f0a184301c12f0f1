// Latency statistics over the last 15 seconds without keeping samples: a
// statistic is a pair of per-second rings, one summing the values and one
// counting them, so recording and reading are constant-time and allocate
// nothing. Owner-thread only: nothing here is locked or atomic.
#pragma once

#include <array>
#include <cstdint>

namespace moruk::tevo::store::cc {

struct LatencyWindow {
    static constexpr uint32_t kBuckets = 15;

    // Second of the last recorded sample (low 32 bits of the second count).
    uint32_t last_sec = 0;
    // Bucket of that second: the full second count mod 15.
    uint32_t cur_idx = 0;
    // Bucket i holds the seconds s with s mod 15 == i.
    std::array<uint64_t, kBuckets> buckets{};

    // Zeroes the buckets of the seconds after last_sec up to sec (never more
    // than all 15); last_sec and cur_idx stay. A second before last_sec (the
    // clock went back) counts as far away and clears everything.
    void Advance(uint32_t sec);
    // Advances to sec, makes it the last second and adds value to its bucket
    // (the bucket starts afresh when sec opens a new one).
    void Add(uint64_t sec, uint64_t value);
    uint64_t Total() const;
};

// The current second of the process clock (PerfClock nanoseconds / 10^9).
uint64_t LatencyNowSecond();

// Adds one sample of second sec to a statistic: value to sum, 1 to count.
void AddLatencySample(LatencyWindow& sum, LatencyWindow& count, uint64_t sec, uint64_t value);
// The same at the current second.
void RecordLatencySample(LatencyWindow& sum, LatencyWindow& count, uint64_t value);

// The mean of the samples of second sec and the 14 before it, truncated; 0
// without samples. Stale buckets are zeroed on the way.
uint64_t LatencyMeanAt(LatencyWindow& sum, LatencyWindow& count, uint64_t sec);
// The same at the current second.
uint64_t LatencyMean(LatencyWindow& sum, LatencyWindow& count);

}  // namespace moruk::tevo::store::cc
