// Degraded erasure-coded reads without a peer: a 1 MiB read (4+2 and 8+3,
// U = 64 KiB) with one or two data shards missing, planned at stage 2 (the
// minimum set) or stage 3 (every shard left), its replies attached by
// reference and assembled through ConstructReadData with the copies into and
// out of the work buffer, beside raw ISA-L rebuilding the same units of the
// same stripes (gf_invert_matrix and ec_init_tables once, ec_encode_data per
// stripe), in alternating slices of the same run; GB/s of read bytes and the
// ratio (goal: at least 0.5). The healthy 1 MiB read beside them.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chunkstore_sim/ec_layout.h"
#include "common/buffer/ioslice.h"
#include "common/log/logger.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

constexpr uint32_t kU = 64 * 1024;
constexpr uint64_t kRead = 1u << 20;

template <class Ours, class Base>
std::pair<double, double> Compare(Ours ours, Base base) {
    return bench::CompareGBps(ours, base, kRead, 8);
}

void BM_DegradedRead(benchmark::State& state) {
    const auto k = static_cast<uint32_t>(state.range(0));
    const auto m = static_cast<uint32_t>(state.range(1));
    const auto missing = static_cast<uint32_t>(state.range(2));  // data shards 0 .. missing - 1
    const auto stage = static_cast<uint16_t>(state.range(3));
    const uint32_t n = k + m;
    const uint64_t w = uint64_t{k} * kU;
    const uint64_t stripes = kRead / w;
    Logger::SetCoreSeverityLvl(severity::warning);
    ChunkClientImpl engine({}, 0, true);
    Pool pool(2, &engine);
    auto code = tools::ec_layout::MakeCode(0, k, m);
    if (code == nullptr) {
        state.SkipWithError("no code");
        return;
    }
    ECBackend backend(&pool, code, static_cast<uint16_t>(k), kU);
    for (uint32_t i = 0; i < n; ++i)
        backend.active_shards_.push_back(ShardInfoS{1, 11 + i, static_cast<uint8_t>(i), nullptr, nullptr});
    const std::string chunk = tools::ec_layout::ChunkBytes(1, 0, kRead);
    const std::vector<tools::ec_layout::ShardImage> shards = tools::ec_layout::Layout(code, k, m, kU, chunk);

    std::set<int> set;
    for (uint32_t i = missing; i < n; ++i)
        if (stage == 3 || set.size() < k) set.insert(static_cast<int>(i));
    AioReadChunkContext plan;
    plan.offset = 0;
    plan.length = static_cast<uint32_t>(kRead);
    std::vector<common::IOSlice> replies;
    {
        std::unique_ptr<ChunkGroupIORequest> g(stage == 2 ? backend.GenerateFullStripeReadRequest(&plan, set)
                                                          : backend.GenerateAllShardsReadRequest(&plan, set));
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            const std::string bytes = shards[r->shard_idx_].data.substr(r->offset_, r->data_length_);
            replies.emplace_back();
            replies.back().append(bytes.data(), bytes.size());
        }
    }
    uint64_t got = 0;
    auto ours = [&] {
        AioReadChunkContext ctx;
        ctx.offset = 0;
        ctx.length = static_cast<uint32_t>(kRead);
        std::unique_ptr<ChunkGroupIORequest> g(stage == 2 ? backend.GenerateFullStripeReadRequest(&ctx, set)
                                                          : backend.GenerateAllShardsReadRequest(&ctx, set));
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            r->data_ = replies[i];
            r->responded_ = true;
        }
        backend.ConstructReadData(&ctx, g->GetSingleChunkIORequest(0));
        got = ctx.data.size();
    };

    // Raw ISA-L: the k surviving rows of the generator inverted once, the
    // missing data rows' tables built once, then each stripe rebuilt.
    std::vector<unsigned char> a(size_t{k} * n), b(size_t{k} * k), d(size_t{k} * k);
    gf_gen_rs_matrix(a.data(), static_cast<int>(n), static_cast<int>(k));
    std::vector<uint32_t> survivors;
    for (uint32_t i = missing; i < n && survivors.size() < k; ++i) survivors.push_back(i);
    for (uint32_t r = 0; r < k; ++r) std::memcpy(&b[size_t{r} * k], &a[size_t{survivors[r]} * k], k);
    std::vector<unsigned char> c(size_t{k} * std::max<uint32_t>(missing, 1));
    std::vector<unsigned char> tables(32 * c.size());
    if (missing > 0) {
        gf_invert_matrix(b.data(), d.data(), static_cast<int>(k));
        for (uint32_t j = 0; j < missing; ++j) std::memcpy(&c[size_t{j} * k], &d[size_t{j} * k], k);
        ec_init_tables(static_cast<int>(k), static_cast<int>(missing), c.data(), tables.data());
    }
    std::vector<std::string> flat(n);
    for (uint32_t i = 0; i < n; ++i) flat[i] = shards[i].data;
    std::vector<unsigned char> out(uint64_t{std::max<uint32_t>(missing, 1)} * kU);
    std::vector<unsigned char*> src(k), dst(std::max<uint32_t>(missing, 1));
    for (uint32_t j = 0; j < dst.size(); ++j) dst[j] = out.data() + uint64_t{j} * kU;
    auto raw = [&] {
        for (uint64_t s = 0; s < stripes; ++s) {
            for (uint32_t r = 0; r < k; ++r)
                src[r] = reinterpret_cast<unsigned char*>(flat[survivors[r]].data()) + s * kU;
            if (missing > 0)
                ec_encode_data(static_cast<int>(kU), static_cast<int>(k), static_cast<int>(missing), tables.data(),
                               src.data(), dst.data());
            benchmark::DoNotOptimize(out.data());
        }
    };
    for (auto _ : state) {
        const auto r = Compare(ours, raw);
        state.counters["ours_GBps"] = r.first;
        state.counters["raw_GBps"] = missing > 0 ? r.second : 0;
        state.counters["ours/raw"] = missing > 0 ? r.first / r.second : 0;
    }
    state.counters["bytes_per_read"] = static_cast<double>(got);
    state.counters["seg_num_after"] = static_cast<double>(engine.seg_num);
}
BENCHMARK(BM_DegradedRead)
    ->ArgNames({"k", "m", "missing", "stage"})
    ->Args({4, 2, 0, 2})
    ->Args({4, 2, 1, 2})
    ->Args({4, 2, 2, 2})
    ->Args({4, 2, 1, 3})
    ->Args({4, 2, 2, 3})
    ->Args({8, 3, 0, 2})
    ->Args({8, 3, 1, 2})
    ->Args({8, 3, 2, 2})
    ->Args({8, 3, 1, 3})
    ->Args({8, 3, 2, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
