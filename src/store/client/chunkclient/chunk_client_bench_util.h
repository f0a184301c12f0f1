// Shared by the chunk client's benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace moruk::tevo::store::cc::bench
