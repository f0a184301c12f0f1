// The benchmarks' measure of an address lookup: each iteration times the
// lookup over a set of addresses, then a plain load from a 4,096-entry
// table indexed by the same addresses, in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace utcp_test {

// Nanoseconds per call of the lookup and of the load.
template <class Lookup>
std::pair<double, double> LookupBesideLoad(benchmark::State& state, const std::vector<uint64_t>& addrs,
                                           Lookup lookup) {
    std::vector<uint64_t> table(4096, 7);
    double looked = 0, loaded = 0;
    uint64_t sink = 0;
    auto since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t a : addrs) sink += lookup(a);
        looked += since(t0);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t a : addrs) sink += table[(a >> 12) & 4095] + (a & 0xfff);
        loaded += since(t0);
        benchmark::DoNotOptimize(sink);
    }
    double n = static_cast<double>(state.iterations()) * static_cast<double>(addrs.size());
    return {looked / n, loaded / n};
}

}  // namespace utcp_test
