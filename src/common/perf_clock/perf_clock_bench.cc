#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "common/perf_clock.h"

namespace moruk::tevo::common {
namespace {

void BM_FioNow(benchmark::State& state) {
    PerfClock::Init();
    for (auto _ : state) benchmark::DoNotOptimize(PerfClock::FioNow());
    state.SetLabel(PerfClock::cycles_per_msec.load() ? "tsc" : "monotonic");
}
BENCHMARK(BM_FioNow);

// Nanoseconds per call of fn over n calls.
template <class Fn>
double NsPerCall(Fn fn, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
               .count() /
           n;
}

// The test-clock seam's cost: FioNow against the same read without the seam,
// in alternating rounds of the same run so that frequency changes hit both.
// seam/plain near 1.0 means the seam is free.
void BM_FioNowSeamCost(benchmark::State& state) {
    PerfClock::Init();
    constexpr int kCalls = 1 << 16;
    double seam = 0;
    double plain = 0;
    bool seam_first = true;  // alternated, so that neither side always runs warm
    for (auto _ : state) {
        if (seam_first) seam += NsPerCall([] { return PerfClock::FioNow(); }, kCalls);
        plain += NsPerCall([] { return PerfClock::HardwareNow(); }, kCalls);
        if (!seam_first) seam += NsPerCall([] { return PerfClock::FioNow(); }, kCalls);
        seam_first = !seam_first;
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["seam_ns"] = seam / rounds;
    state.counters["plain_ns"] = plain / rounds;
    state.counters["seam/plain"] = seam / plain;
    state.SetLabel(PerfClock::cycles_per_msec.load() ? "tsc" : "monotonic");
}
BENCHMARK(BM_FioNowSeamCost)->Iterations(200);

void BM_MonoNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PerfClock::MonoNow());
}
BENCHMARK(BM_MonoNow);

void BM_PerfPointRecord(benchmark::State& state) {
    auto p = std::make_unique<PerfPoint>();
    uint64_t v = 12345;
    for (auto _ : state) {
        p->Record(v);
        v = v * 6364136223846793005ull + 1442695040888963407ull;
        v >>= 40;  // spread over ~16M, across the log-linear buckets
    }
    benchmark::DoNotOptimize(p->count);
}
BENCHMARK(BM_PerfPointRecord);

}  // namespace
}  // namespace moruk::tevo::common

BENCHMARK_MAIN();
