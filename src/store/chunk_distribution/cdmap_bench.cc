// The distribution map's costs against baselines measured in the same run:
//  - applying the map of a 65536-group pool with 6 shards each, beside
//    parsing the same serialised response (notify/parse; the goal is at most
//    4) and the check alone (check/budget against four parses, at most 0.2;
//    check/notify for the share of the update), with the heap and resident
//    memory the map holds;
//  - the per-operation lookups (write gate, the map-owned address list, the
//    shard count) beside a bare MpmcQueue push and pop (op/queue, at most
//    2.5), with operator new calls counted per lookup (none expected); over
//    512 groups (in cache) and over all 65536 (mostly memory misses).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/executor/mpmc_queue.h"
#include "network/transport/fixtures/alloc_count.h"
#include "store/chunk_distribution/cdmap_check.h"
#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"

namespace moruk::tevo::store {
namespace {

constexpr uint32_t kGroups = 65536;
constexpr uint32_t kPool = 7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string& Serialised() {
    static const std::string s =
        testing::UniformResponse(kPool, kGroups, kGroups, 6, 1024).SerializeAsString();
    return s;
}

double ResidentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

// Parsing only: the messages are destroyed after the clock stops.
double ParseSeconds(int reps) {
    std::vector<::store::ChunkDistributionMapResponse> out(static_cast<size_t>(reps));
    const auto t0 = Clock::now();
    for (auto& r : out) benchmark::DoNotOptimize(r.ParseFromString(Serialised()));
    return Seconds(t0) / reps;
}

// range(0): 0 builds the pool in a new map each time, 1 rewrites it in place.
void BM_NotifyBigPool(benchmark::State& state) {
    const bool in_place = state.range(0) == 1;
    ::store::ChunkDistributionMapResponse r;
    r.ParseFromString(Serialised());
    const double parse = ParseSeconds(5);
    double check = 0;
    {
        const auto t0 = Clock::now();
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(CheckCDMapResponse(r));
        check = Seconds(t0) / 5;
    }
    // What one map of the pool holds.
    // Free memory goes back to the system first, so the map's pages are new.
    malloc_trim(0);
    const double heap0 = HeapMiB(), rss0 = ResidentMiB();
    auto held = std::make_unique<ChunkDistributionMap>();
    held->Init();
    held->NotifyCDMapChanged(r);
    const double heap = HeapMiB() - heap0, rss = ResidentMiB() - rss0;

    double total = 0;
    for (auto _ : state) {
        std::unique_ptr<ChunkDistributionMap> fresh;
        if (!in_place) {
            state.PauseTiming();
            fresh = std::make_unique<ChunkDistributionMap>();
            fresh->Init();
            state.ResumeTiming();
        }
        ChunkDistributionMap& m = in_place ? *held : *fresh;
        const auto t0 = Clock::now();
        if (!m.NotifyCDMapChanged(r)) state.SkipWithError("refused");
        total += Seconds(t0);
        if (!in_place) {
            state.PauseTiming();
            fresh.reset();
            state.ResumeTiming();
        }
    }
    const double notify = total / static_cast<double>(state.iterations());
    state.counters["notify_ms"] = notify * 1e3;
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["notify/parse"] = notify / parse;
    state.counters["check_ms"] = check * 1e3;
    state.counters["check/notify"] = check / notify;
    // Against the budget of four parses.
    state.counters["check/budget"] = check / (4 * parse);
    state.counters["map_heap_MiB"] = heap;
    state.counters["map_rss_MiB"] = rss;
    state.counters["wire_MiB"] = static_cast<double>(Serialised().size()) / (1 << 20);
}
BENCHMARK(BM_NotifyBigPool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double QueueNs() {
    common::MpmcQueue<uint64_t> q(64);
    constexpr int kOps = 2000000;
    uint64_t v = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kOps; ++i) {
        q.push(static_cast<uint64_t>(i));
        q.pop(v);
        benchmark::DoNotOptimize(v);
    }
    return Seconds(t0) * 1e9 / kOps;
}

ChunkDistributionMap& BigMap() {
    static ChunkDistributionMap* m = [] {
        auto* map = new ChunkDistributionMap;
        map->Init();
        ::store::ChunkDistributionMapResponse r;
        r.ParseFromString(Serialised());
        map->NotifyCDMapChanged(r);
        return map;
    }();
    return *m;
}

template <class Op>
void RunLookup(benchmark::State& state, Op op) {
    ChunkDistributionMap& m = BigMap();
    const double queue = QueueNs();
    const uint64_t chunk = static_cast<uint64_t>(kPool) << 56;
    const uint64_t span = static_cast<uint64_t>(state.range(0));
    // Warm the vdisk entries up once so no lookup inserts.
    for (uint32_t i = 0; i < kGroups; ++i) op(m, chunk + i);
    qk_test::AllocCount::Start();
    const auto t0 = Clock::now();
    uint64_t i = 0;
    for (auto _ : state) {
        // Groups in a scattered order, as chunks of many files would be,
        // over a working set of range(0) groups.
        op(m, chunk + (i * 40503u) % span);
        ++i;
    }
    const double ns = Seconds(t0) * 1e9 / static_cast<double>(state.iterations());
    qk_test::AllocCount::Stop();
    state.counters["op_ns"] = ns;
    state.counters["queue_ns"] = queue;
    state.counters["op/queue"] = ns / queue;
    state.counters["news_per_op"] =
        static_cast<double>(qk_test::AllocCount::News()) / static_cast<double>(state.iterations());
}

void BM_WriteGate(benchmark::State& state) {
    RunLookup(state, [](ChunkDistributionMap& m, uint64_t c) {
        benchmark::DoNotOptimize(m.CanChunkBeWriten(c));
    });
}
BENCHMARK(BM_WriteGate)->Arg(512)->Arg(kGroups);

void BM_AddrsByChunkIdScratch(benchmark::State& state) {
    RunLookup(state, [](ChunkDistributionMap& m, uint64_t c) {
        const AddrList* addrs = nullptr;
        benchmark::DoNotOptimize(m.GetAddrsByChunkId(c, addrs));
        benchmark::DoNotOptimize(addrs);
    });
}
BENCHMARK(BM_AddrsByChunkIdScratch)->Arg(512)->Arg(kGroups);

void BM_ShardCount(benchmark::State& state) {
    RunLookup(state, [](ChunkDistributionMap& m, uint64_t c) {
        benchmark::DoNotOptimize(m.GetShardCntByChunkId(c));
    });
}
BENCHMARK(BM_ShardCount)->Arg(512)->Arg(kGroups);

}  // namespace
}  // namespace moruk::tevo::store

BENCHMARK_MAIN();
