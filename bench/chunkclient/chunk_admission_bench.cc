// The admission of one chunk operation (pool gate, map gate, GetPool, the
// pool's operation) against a bare common::MpmcQueue push and pop measured in
// the same run (goal: at most 2.5 x), with operator new counted around the
// admissions (goal: none); and the time from a version bump at a simulated
// master to the new map installed by the periodic ask (printed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "chunkstore_sim/sim_chunk_store.h"
#include "common/executor/mpmc_queue.h"
#include "network/transport/fixtures/alloc_count.h"
#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

using Clock = std::chrono::steady_clock;

// Takes every append and starts nothing.
class AcceptingPool : public Pool {
public:
    using Pool::Pool;
    int AioAppendChunk(AioAppendChunkContext*) override {
        ++accepted;
        return 0;
    }
    uint64_t accepted = 0;
};

using bench::NsPerCall;

void BM_Admission(benchmark::State& state) {
    constexpr int kCalls = 200000;
    ChunkClientOptions options = bench::UnansweredMasterOptions();
    ChunkClientImpl engine(options.cm_addr_list, 0, true);
    if (!bench::InitOrSkip(engine, &options, state)) return;
    engine.SetPoolFactory([](uint64_t id, ChunkClientImpl* e) -> Pool* { return new AcceptingPool(id, e); });
    // A 1024-group pool of 3 replicas, all ACTIVE.
    auto rsp = store::testing::UniformResponse(1, 1024, 1024, 3);
    engine.NotifyCDMapChanged(&rsp);

    AioAppendChunkContext ctx;
    common::MpmcQueue<void*> queue(1024);
    void* token = &ctx;
    uint64_t chunk = 5;
    // The first admission makes the pool object; the count starts after it.
    ctx.chunk_id = uint64_t{1} << 56;
    (void)engine.AioAppendChunk(&ctx);
    double admit_ns = 0, queue_ns = 0;
    uint64_t news = 0, admitted = 0;
    int rounds = 0;
    for (auto _ : state) {
        qk_test::AllocCount::Start();
        admit_ns += NsPerCall(
            [&] {
                ctx.chunk_id = (uint64_t{1} << 56) | (chunk++ & 0xFFFFF);
                admitted += engine.AioAppendChunk(&ctx) == 0;
            },
            kCalls);
        qk_test::AllocCount::Stop();
        news += qk_test::AllocCount::News();
        queue_ns += NsPerCall(
            [&] {
                void* out = nullptr;
                queue.push(token);
                queue.pop(out);
                benchmark::DoNotOptimize(out);
            },
            kCalls);
        ++rounds;
    }
    state.counters["admit_ns"] = admit_ns / rounds;
    state.counters["queue_ns"] = queue_ns / rounds;
    state.counters["admit/queue"] = admit_ns / queue_ns;
    state.counters["news_per_op"] = static_cast<double>(news) / (static_cast<double>(rounds) * kCalls);
    state.counters["admitted"] = static_cast<double>(admitted) / (static_cast<double>(rounds) * kCalls);
}
BENCHMARK(BM_Admission)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_VersionBumpToInstalledMap(benchmark::State& state) {
    chunkstore_sim::Scenario s;
    auto* pool = s.add_pools();
    pool->set_pool_id(1);
    pool->set_chunk_size(1 << 20);
    pool->set_total_pg_cnt(64);
    pool->set_replicas(3);
    pool->set_cdmap_ver(1);
    auto* server = s.add_servers();
    server->set_name("cs0");
    for (uint32_t v = 1; v <= 3; ++v) server->add_vdisks()->set_vdisk_id(v);
    s.add_masters();
    tools::SimChunkStore sim;
    if (!sim.Load(s).empty() || !sim.StartMasters().empty()) {
        state.SkipWithError("simulated master did not start");
        return;
    }
    ChunkClientOptions options;
    options.cm_addr_list = {sim.MasterAddress(0)};
    options.cm_rpc_timeout_ms = 1000;
    options.cc_updatecdmap_intervel_ms = 0;  // ask at every step a millisecond apart
    ChunkClientImpl engine(options.cm_addr_list, 0, true);
    if (engine.Init(&options) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    PoolInfo info;
    (void)engine.OpenPool(1, &info);
    double total_us = 0;
    int bumps = 0;
    for (auto _ : state) {
        const uint64_t want = engine.cdmap()->GetCDMapVer(1) + 1;
        sim.BumpVersion(1);
        const auto t0 = Clock::now();
        while (engine.cdmap()->GetCDMapVer(1) != want && Clock::now() - t0 < std::chrono::seconds(5)) {
            engine.ProcessCompletion(16);
        }
        total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ++bumps;
    }
    state.counters["bump_to_installed_us"] = total_us / bumps;
}
BENCHMARK(BM_VersionBumpToInstalledMap)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
