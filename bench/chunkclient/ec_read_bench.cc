// Erasure-coded reads without a peer: planning plus the healthy assembly of
// the data shards' replies (attached by reference, as the transport hands
// them over) and the caller's fill, for a 4 KiB read (one unit), a 64 KiB
// read across two shards (stage 1) and a 1 MiB read of four whole stripes
// (stage 2), 4+2 at U = 64 KiB; ns and operator new calls per read
// (`news_per_read`, a replaced global operator new), beside a memcpy of the
// same 1 MiB in the same run (`read/memcpy_1m`; goal for the 1 MiB read,
// planning included: at most 0.1). Logging at info, as a server's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chunkstore_sim/ec_layout.h"
#include "common/buffer/ioslice.h"
#include "common/log/logger.h"
#include "network/transport/fixtures/alloc_count.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

using bench::NsPerCall;

constexpr uint32_t kK = 4, kM = 2, kU = 64 * 1024, kW = kK * kU;
constexpr uint32_t kMiB = 1024 * 1024;

double MemcpyNs(int calls) {
    std::vector<char> src(kMiB, 'x'), dst(kMiB);
    return NsPerCall(
        [&] {
            std::memcpy(dst.data(), src.data(), kMiB);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        },
        calls);
}

void BM_ECRead(benchmark::State& state) {
    const uint32_t off = static_cast<uint32_t>(state.range(0));
    const uint32_t len = static_cast<uint32_t>(state.range(1));
    constexpr int kCalls = 20000;
    Logger::SetCoreSeverityLvl(severity::info);
    ChunkClientImpl engine({}, 0, true);
    Pool pool(2, &engine);
    auto code = tools::ec_layout::MakeCode(0, kK, kM);
    if (code == nullptr) {
        state.SkipWithError("no code");
        return;
    }
    ECBackend backend(&pool, code, kK, kU);
    for (uint32_t i = 0; i < kK + kM; ++i)
        backend.active_shards_.push_back(ShardInfoS{1, 11 + i, static_cast<uint8_t>(i), nullptr, nullptr});
    // Each shard's reply for this read, built once: the transport's blocks.
    const std::string chunk = tools::ec_layout::ChunkBytes(1, 0, 4 * kW);
    const std::vector<tools::ec_layout::ShardImage> shards = tools::ec_layout::Layout(code, kK, kM, kU, chunk);
    std::vector<common::IOSlice> replies;
    {
        AioReadChunkContext ctx;
        ctx.offset = off;
        ctx.length = len;
        std::unique_ptr<ChunkGroupIORequest> g(backend.GenerateChunkIORequest(&ctx));
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            const std::string bytes = shards[r->shard_idx_].data.substr(r->offset_, r->data_length_);
            replies.emplace_back();
            replies.back().append(bytes.data(), bytes.size());
        }
    }
    uint64_t bytes = 0, news = 0;
    double read_ns = 0, copy_ns = 0;
    int rounds = 0;
    for (auto _ : state) {
        qk_test::AllocCount::Start();
        read_ns += NsPerCall(
            [&] {
                AioReadChunkContext ctx;
                ctx.offset = off;
                ctx.length = len;
                std::unique_ptr<ChunkGroupIORequest> g(backend.GenerateChunkIORequest(&ctx));
                auto* eg = static_cast<ECChunkGroupIORequest*>(g.get());
                for (uint32_t i = 0; i < eg->TotalCount(); ++i) {
                    SingleChunkIORequest* r = eg->GetSingleChunkIORequest(i);
                    r->data_ = replies[i];
                    r->responded_ = true;
                }
                common::IOSlice d, m;
                if (eg->read_stage == 1)
                    backend.CollectPartialReadData(eg, &d, &m);
                else
                    backend.CombineShardsData(eg, &d, &m);
                backend.FillAioData(&ctx, &d, &m, eg->read_stage);
                bytes += ctx.data.size();
            },
            kCalls);
        qk_test::AllocCount::Stop();
        news += qk_test::AllocCount::News();
        copy_ns += MemcpyNs(kCalls / 20);
        ++rounds;
    }
    state.counters["read_ns"] = read_ns / rounds;
    state.counters["memcpy_1m_ns"] = copy_ns / rounds;
    state.counters["read/memcpy_1m"] = read_ns / copy_ns;
    state.counters["news_per_read"] = static_cast<double>(news) / (static_cast<double>(rounds) * kCalls);
    state.counters["bytes_per_read"] = static_cast<double>(bytes) / (static_cast<double>(rounds) * kCalls);
}
BENCHMARK(BM_ECRead)
    ->ArgNames({"off", "len"})
    ->Args({68 * 1024, 4096})
    ->Args({32 * 1024, 64 * 1024})
    ->Args({0, kMiB})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
