// The chunk I/O engine's tables, each against the bare work it cannot avoid,
// measured in the same run:
// Logging runs at info, as a server's does.
// - one chunk cached and cleared (AddChunk, ClearAllocatedChunk) against a
//   bare ordered-map insert and erase with a LocalTimer start and cancel
//   (`cycle/bare`, printed); the chunk objects come from the engine's free
//   store, so the steady cycle allocates no more than the bare work does
//   (`news_per_op` against `bare_news_per_op`, and `mallocs_per_op` against
//   `bare_mallocs_per_op`, which count operator new's mallocs too, outside
//   the sanitizers; goal: equal);
// - a chunk's backend found through the map (GetPGBackendOfChunk: its PG
//   id, then the backend table) against a bare ordered-map find over the
//   same 1024 groups (`lookup/bare`, printed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

#include "common/log/logger.h"
#include "common/timer/local_timer.h"
#include "network/transport/fixtures/alloc_count.h"
#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

constexpr uint32_t kGroups = 1024;

using bench::NsPerCall;

class NoTimer : public common::LocalTimerContext {
public:
    void Run(uint64_t) override {}
    void Cancel(uint64_t) override {}
};

// An engine whose pool 1 maps 1024 groups of 3 replicas; false (skipped) when
// it cannot start.
bool Start(ChunkClientImpl& engine, ChunkClientOptions* options, benchmark::State& state) {
    // A server logs from info up; debug lines would be all that is measured.
    Logger::SetCoreSeverityLvl(severity::info);
    if (!bench::InitOrSkip(engine, options, state)) return false;
    auto rsp = store::testing::UniformResponse(1, kGroups, kGroups, 3);
    if (!engine.NotifyCDMapChanged(&rsp)) {
        state.SkipWithError("map refused");
        return false;
    }
    return true;
}

void BM_ChunkCycle(benchmark::State& state) {
    constexpr int kCalls = 100000;
    ChunkClientOptions options = bench::UnansweredMasterOptions();
    ChunkClientImpl engine(options.cm_addr_list, 0, true);
    if (!Start(engine, &options, state)) return;
    Pool* pool = engine.GetPool(1);
    std::vector<uint64_t> one(1);
    uint64_t next = 1;
    // Every group's backend made and the free store holding an object.
    for (uint32_t g = 0; g < kGroups; ++g) {
        one[0] = uint64_t{1} << 56 | g;
        pool->AddChunk(one);
        pool->ClearAllocatedChunk(one[0]);
    }
    std::map<uint64_t, void*> table;
    NoTimer no_timer;
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    double cycle_ns = 0, bare_ns = 0;
    uint64_t news = 0, mallocs = 0, bare_news = 0, bare_mallocs = 0, cached = 0;
    int rounds = 0;
    for (auto _ : state) {
        qk_test::AllocCount::Start();
        cycle_ns += NsPerCall(
            [&] {
                one[0] = uint64_t{1} << 56 | (next++ & 0xFFFFFF);
                pool->AddChunk(one);
                cached += pool->cached_chunks();
                pool->ClearAllocatedChunk(one[0]);
            },
            kCalls);
        qk_test::AllocCount::Stop();
        news += qk_test::AllocCount::News();
        mallocs += qk_test::AllocCount::Mallocs();
        qk_test::AllocCount::Start();
        bare_ns += NsPerCall(
            [&] {
                const uint64_t id = next++;
                auto it = table.emplace(id, &no_timer).first;
                const uint64_t t = timer->StartTimer(86400000, &no_timer);
                timer->CancelTimer(t);
                table.erase(it);
            },
            kCalls);
        qk_test::AllocCount::Stop();
        bare_news += qk_test::AllocCount::News();
        bare_mallocs += qk_test::AllocCount::Mallocs();
        ++rounds;
    }
    const double ops = static_cast<double>(rounds) * kCalls;
    state.counters["cycle_ns"] = cycle_ns / rounds;
    state.counters["bare_ns"] = bare_ns / rounds;
    state.counters["cycle/bare"] = cycle_ns / bare_ns;
    state.counters["news_per_op"] = static_cast<double>(news) / ops;
    state.counters["bare_news_per_op"] = static_cast<double>(bare_news) / ops;
    const bool counted = qk_test::AllocCount::MallocCounted();
    state.counters["mallocs_per_op"] = counted ? static_cast<double>(mallocs) / ops : -1;
    state.counters["bare_mallocs_per_op"] = counted ? static_cast<double>(bare_mallocs) / ops : -1;
    state.counters["cached"] = static_cast<double>(cached) / ops;  // 1: each add took
}
BENCHMARK(BM_ChunkCycle)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_BackendLookup(benchmark::State& state) {
    constexpr int kCalls = 200000;
    ChunkClientOptions options = bench::UnansweredMasterOptions();
    ChunkClientImpl engine(options.cm_addr_list, 0, true);
    if (!Start(engine, &options, state)) return;
    Pool* pool = engine.GetPool(1);
    std::map<uint32_t, PGBackend*> bare;
    for (uint32_t g = 0; g < kGroups; ++g) {
        bare.emplace(1u << 24 | g, pool->GetPGBackendOfChunk(uint64_t{1} << 56 | g));
    }
    uint64_t chunk = 0, found = 0;
    double lookup_ns = 0, bare_ns = 0;
    int rounds = 0;
    for (auto _ : state) {
        lookup_ns += NsPerCall(
            [&] {
                PGBackend* b = pool->GetPGBackendOfChunk(uint64_t{1} << 56 | (chunk++ * 7919 % (1u << 20)));
                found += b != nullptr;
                benchmark::DoNotOptimize(b);
            },
            kCalls);
        bare_ns += NsPerCall(
            [&] {
                auto it = bare.find(1u << 24 | static_cast<uint32_t>(chunk++ * 7919 % kGroups));
                found += it != bare.end();
                benchmark::DoNotOptimize(it);
            },
            kCalls);
        ++rounds;
    }
    state.counters["lookup_ns"] = lookup_ns / rounds;
    state.counters["bare_ns"] = bare_ns / rounds;
    state.counters["lookup/bare"] = lookup_ns / bare_ns;
    state.counters["found"] = static_cast<double>(found) / (2.0 * rounds * kCalls);  // 1: every lookup found one
}
BENCHMARK(BM_BackendLookup)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
