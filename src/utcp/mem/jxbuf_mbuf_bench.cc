// jxbuf_get_mbuf (an address in the first and in the eighth of eight pools)
// beside a plain table load over the same addresses, in the same run;
// "ratio" is lookup / load (goal: at most 8, well under 10 ns a call).
// Runs as root: a mount namespace of its own for the areas and a --no-huge
// EAL (jxbuf_bed.h).
#include <benchmark/benchmark.h>
#include <rte_eal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utcp/mem/jxbuf.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/mem/lookup_bench.h"

namespace {

constexpr unsigned kElt = sizeof(rte_mbuf) + RTE_MBUF_DEFAULT_BUF_SIZE;
std::vector<rte_mempool*> g_pools;

void BM_GetMbuf(benchmark::State& state) {
    constexpr int kQueries = 1024;
    rte_mempool* mp = g_pools[state.range(0)];
    std::vector<uint64_t> addrs;
    std::vector<rte_mbuf*> mbufs;
    rte_mempool_obj_iter(
        mp, [](rte_mempool*, void* arg, void* obj, unsigned) {
            static_cast<std::vector<rte_mbuf*>*>(arg)->push_back(static_cast<rte_mbuf*>(obj));
        },
        &mbufs);
    for (int i = 0; i < kQueries; i++) {
        addrs.push_back(reinterpret_cast<uint64_t>(mbufs[(i * 37) % mbufs.size()]) + (i * 13) % kElt);
    }
    auto [lookup, load] = utcp_test::LookupBesideLoad(
        state, addrs, [](uint64_t a) { return reinterpret_cast<uint64_t>(jxbuf_get_mbuf(a)); });
    state.counters["get_mbuf_ns"] = lookup;
    state.counters["load_ns"] = load;
    state.counters["ratio"] = lookup / load;
    std::printf("jxbuf_get_mbuf, pool %ld of 8: %.2f ns, table load %.2f ns, ratio %.2f\n",
                static_cast<long>(state.range(0)) + 1, lookup, load, lookup / load);
}
BENCHMARK(BM_GetMbuf)->Arg(0)->Arg(7);

}  // namespace

int main(int argc, char** argv) {
    std::string err = utcp_test::EnterJxbufBed(true);
    if (!err.empty()) {
        std::fprintf(stderr, "jxbuf bed: %s\n", err.c_str());
        return 1;
    }
    std::string prefix = "tevo-jxbench-" + std::to_string(getpid());
    std::vector<std::string> args = {"bench", "--no-huge", "--no-pci", "--no-telemetry", "--file-prefix",
                                     prefix, "--log-level=error"};
    std::vector<char*> eal_argv;
    for (std::string& a : args) eal_argv.push_back(a.data());
    if (rte_eal_init(static_cast<int>(eal_argv.size()), eal_argv.data()) < 0) {
        std::fprintf(stderr, "rte_eal_init failed\n");
        return 1;
    }
    utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL});
    if (jxtcp_jxbuf_init(JXBUF_GIB, nullptr) != 0) {
        std::fprintf(stderr, "jxtcp_jxbuf_init failed\n");
        return 1;
    }
    for (int i = 0; i < 8; i++) {
        std::string name = "bench" + std::to_string(i);
        rte_mempool* mp = jxtcp_jxbuf_mempool_create(name.c_str(), 512, kElt, 0);
        if (mp == nullptr) {
            std::fprintf(stderr, "pool %d failed\n", i);
            return 1;
        }
        g_pools.push_back(mp);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rte_eal_cleanup();
    return 0;
}
