// jxtcp_vtophys beside a plain table load over the same addresses, in the
// same run; "ratio" is vtophys / load (goal: at most 8, well under 10 ns a
// call). The 64 MiB registered are never touched: the physical addresses
// come through the seam.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "utcp/mem/lookup_bench.h"
#include "utcp/mem/vtophys.h"

namespace {

constexpr uint64_t kBase = 0x7e0000000000ULL;
constexpr uint64_t kLen = 64ULL << 20;

uint64_t Presented(const void* va) { return 0x4000000000ULL + (reinterpret_cast<uint64_t>(va) - kBase); }

void BM_Vtophys(benchmark::State& state) {
    constexpr int kQueries = 1024;
    std::vector<uint64_t> addrs;
    for (int i = 0; i < kQueries; i++) addrs.push_back(kBase + (i * 40961ULL) % kLen);
    auto [vt, load] = utcp_test::LookupBesideLoad(state, addrs, [](uint64_t a) { return jxtcp_vtophys(a); });
    state.counters["vtophys_ns"] = vt;
    state.counters["load_ns"] = load;
    state.counters["ratio"] = vt / load;
    std::printf("jxtcp_vtophys %.2f ns, table load %.2f ns, ratio %.2f\n", vt, load, vt / load);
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
