// Buffer allocator get/put pairs beside malloc/free of the same sizes, and a
// calibrated perf-clock read beside a bare rdtsc; each baseline is measured in
// the same run and the ratio is reported as a counter.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdlib>

#include "network/transport/spine/bench_lib.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"

namespace {

// Both benchmarks time two loops one after the other in each iteration, add up the nanoseconds per
// operation, and publish the averages and their quotient as counters. The framework's own time
// column covers both loops together, so the counters are the figures to compare. PairsNs drives
// the allocator comparison, while the clock comparison uses a local lambda. Both start from Lib()
// and skip with an error when the library is not running.
constexpr uint32_t kWindow = 16;  // buffers in flight, as a sender keeps them
constexpr int kPairs = 1 << 20;

using qk_bench::Lib;
using qk_bench::Library;

// The window is filled before the clock starts and emptied after it has been read, so only steady
// pairs are timed.
template <class Get, class Put>
double PairsNs(Get get, Put put) {
    void* window[kWindow] = {};
    for (uint32_t i = 0; i < kWindow; ++i) window[i] = get();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
        // Slots are reused in a ring, so the buffer released here is the oldest one, taken 16
        // rounds earlier.
        const uint32_t slot = static_cast<uint32_t>(i) % kWindow;
        put(window[slot]);
        window[slot] = get();
        benchmark::DoNotOptimize(window[slot]);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    for (void* p : window) put(p);
    return ns / kPairs;
}

void BM_BufPairsVsMalloc(benchmark::State& state) {
    Library& lib = Lib();
    if (!lib.ok) {
        state.SkipWithError("no running library with a buffer region");
        return;
    }
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t domain = static_cast<uint32_t>(lib.buf_domain);
    double buf_ns = 0, malloc_ns = 0;
    bool failed = false;
    for (auto _ : state) {
        buf_ns += PairsNs(
            [&]() -> void* {
                qk_buf_t* b = qk_buf_get(domain, size, 0);
                // Remembered across iterations, because one failed get makes the averages
                // worthless and the check after the loop then drops them.
                failed |= b == nullptr;
                return b;
            },
            [](void* b) { qk_buf_put(static_cast<qk_buf_t*>(b)); });
        malloc_ns += PairsNs([&]() { return malloc(size); }, [](void* p) { free(p); });
    }
    if (failed) {
        state.SkipWithError("qk_buf_get failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    // buf_ns / n is nanoseconds per pair, so 50 ns gives 1e3 / 50 = 20 million pairs per second.
    state.counters["buf_Mpairs_s"] = 1e3 / (buf_ns / n);
    state.counters["malloc_Mpairs_s"] = 1e3 / (malloc_ns / n);
    state.counters["malloc/buf"] = malloc_ns / buf_ns;
}
BENCHMARK(BM_BufPairsVsMalloc)
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(32768)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// QkInit calibrates the process clock, so the reads below take the counter
// path.
void BM_PerfNowVsRdtsc(benchmark::State& state) {
    if (!Lib().ok || g_qk_perf_clock.cycles_per_msec == 0) {
        state.SkipWithError("perf clock not calibrated");
        return;
    }
    constexpr int kReads = 1 << 22;
    auto per_read_ns = [&](auto&& read) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
            uint64_t v = read();
            benchmark::DoNotOptimize(v);
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kReads;
    };
    double now_ns = 0, tsc_ns = 0;
    for (auto _ : state) {
        now_ns += per_read_ns([] { return qk_perf_now(); });
        tsc_ns += per_read_ns([] { return static_cast<uint64_t>(__rdtsc()); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["perf_now_ns"] = now_ns / n;
    state.counters["rdtsc_ns"] = tsc_ns / n;
    // Above 1 means qk_perf_now costs more than the bare read, whereas malloc/buf above 1 favours
    // the buffer allocator.
    state.counters["now/rdtsc"] = now_ns / tsc_ns;
}
BENCHMARK(BM_PerfNowVsRdtsc)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
