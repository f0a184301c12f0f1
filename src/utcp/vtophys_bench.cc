// jxtcp_vtophys beside a plain table load over the same addresses, in the
// same run; "ratio" is vtophys / load (goal: at most 8, well under 10 ns a
// call). The 64 MiB registered are never touched: the physical addresses
// come through the seam.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "utcp/vtophys.h"

namespace {

constexpr uint64_t kBase = 0x7e0000000000ULL;
constexpr uint64_t kLen = 64ULL << 20;

uint64_t Presented(const void* va) { return 0x4000000000ULL + (reinterpret_cast<uint64_t>(va) - kBase); }

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Vtophys(benchmark::State& state) {
    constexpr int kQueries = 1024;
    std::vector<uint64_t> addrs;
    for (int i = 0; i < kQueries; i++) addrs.push_back(kBase + (i * 40961ULL) % kLen);
    std::vector<uint64_t> table(kLen / UTCP_MEM_UNIT, 7);
    double vt = 0, load = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t a : addrs) sink += jxtcp_vtophys(a);
        vt += Since(t0);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t a : addrs) sink += table[(a - kBase) >> 21] + (a & (UTCP_MEM_UNIT - 1));
        load += Since(t0);
        benchmark::DoNotOptimize(sink);
    }
    double n = static_cast<double>(state.iterations()) * kQueries;
    state.counters["vtophys_ns"] = vt / n;
    state.counters["load_ns"] = load / n;
    state.counters["ratio"] = vt / load;
    std::printf("jxtcp_vtophys %.2f ns, table load %.2f ns, ratio %.2f\n", vt / n, load / n, vt / load);
}
BENCHMARK(BM_Vtophys);

}  // namespace

int main(int argc, char** argv) {
    jxtcp_vtophys_set_phys_source(Presented);
    if (jxtcp_mem_map_init() != 0 || jxtcp_vtophys_map_init() != 0 ||
        jxtcp_mem_register(kBase, kLen, 0) != 0) {
        std::fprintf(stderr, "vtophys set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
