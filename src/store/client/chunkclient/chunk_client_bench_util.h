// Shared by the chunk client's benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "store/client/chunkclient/chunk_client_impl.h"

namespace moruk::tevo::store::cc::bench {

// Options naming one master nobody answers: Init succeeds and the engine is
// whole (its periodic ask included), without a master to talk to.
inline ChunkClientOptions UnansweredMasterOptions() {
    ChunkClientOptions options;
    options.cm_addr_list = {"127.0.0.1:1"};
    options.cm_rpc_timeout_ms = 100;
    return options;
}

// Init on the calling thread; false (the benchmark skipped) when it fails.
inline bool InitOrSkip(ChunkClientImpl& engine, ChunkClientOptions* options, benchmark::State& state) {
    if (engine.Init(options) == 0) return true;
    state.SkipWithError("init failed");
    return false;
}

// The mean wall time of one of `calls` calls of fn, in nanoseconds.
template <class Fn>
double NsPerCall(Fn fn, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
}

// GB/s of fn, each call counting `bytes`, over a slice of at least 20 ms.
template <class Fn>
double SliceGBps(Fn& fn, uint64_t bytes) {
    using Clock = std::chrono::steady_clock;
    size_t reps = 0;
    const auto t0 = Clock::now();
    double s = 0;
    do {
        fn();
        ++reps;
        s = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (s < 0.02);
    return static_cast<double>(bytes) * static_cast<double>(reps) / s / 1e9;
}

// Best GB/s of ours and of the baseline over `rounds` alternating slices.
template <class Ours, class Base>
std::pair<double, double> CompareGBps(Ours ours, Base base, uint64_t bytes, int rounds) {
    ours();
    base();
    double best_ours = 0, best_base = 0;
    for (int round = 0; round < rounds; ++round) {
        best_base = std::max(best_base, SliceGBps(base, bytes));
        best_ours = std::max(best_ours, SliceGBps(ours, bytes));
    }
    return {best_ours, best_base};
}

}  // namespace moruk::tevo::store::cc::bench
