/*
 * Keeps per-second totals in a ring of 15 buckets and derives a mean from two such rings. A sample
 * goes through Add on both rings with the same second, so sum and count cover the same samples. A
 * read advances both to the asked second, then divides their totals.
 */
#include "store/client/common/latency_window.h"

#include "common/perf_clock.h"

namespace moruk::tevo::store::cc {

void LatencyWindow::Advance(uint32_t sec) {
    const uint32_t gap = sec - last_sec;  // modulo 2^32, as the window counts
    // Starting at k = 1 spares the last second's own bucket until the gap reaches 15: from second
    // 10 to 25, k = 15 wraps round to bucket 10.
    for (uint32_t k = 1; k <= gap && k <= kBuckets; ++k) buckets[(cur_idx + k) % kBuckets] = 0;
}

void LatencyWindow::Add(uint64_t sec, uint64_t value) {
    const auto sec32 = static_cast<uint32_t>(sec);
    Advance(sec32);
    last_sec = sec32;
    const auto idx = static_cast<uint32_t>(sec % kBuckets);
    if (idx == cur_idx) {
        buckets[idx] += value;
    } else {
        buckets[idx] = value;
        cur_idx = idx;
    }
}

uint64_t LatencyWindow::Total() const {
    uint64_t total = 0;
    for (const uint64_t b : buckets) total += b;
    return total;
}

uint64_t LatencyNowSecond() { return common::PerfClock::FioNow() / 1000000000ull; }

void AddLatencySample(LatencyWindow& sum, LatencyWindow& count, uint64_t sec, uint64_t value) {
    sum.Add(sec, value);
    count.Add(sec, 1);
}

void RecordLatencySample(LatencyWindow& sum, LatencyWindow& count, uint64_t value) {
    AddLatencySample(sum, count, LatencyNowSecond(), value);
}

uint64_t LatencyMeanAt(LatencyWindow& sum, LatencyWindow& count, uint64_t sec) {
    const auto sec32 = static_cast<uint32_t>(sec);
    sum.Advance(sec32);
    count.Advance(sec32);
    const uint64_t n = count.Total();
    return n == 0 ? 0 : sum.Total() / n;
}

uint64_t LatencyMean(LatencyWindow& sum, LatencyWindow& count) {
    return LatencyMeanAt(sum, count, LatencyNowSecond());
}

}  // namespace moruk::tevo::store::cc
