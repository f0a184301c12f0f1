// The append encoding of the erasure-coded backend beside raw ISA-L
// ec_encode_data on the same bytes and geometry, measured in alternating
// slices of the same run: ECBackend::Encode alone over every stripe of a
// 1 MiB append (goal: at least 0.95 of raw), and the whole EncodeShards of a
// 1 MiB append that starts on a stripe and one that does not, with its copies
// into the cache and the work buffer and the per-shard slices (goal: at least
// 0.7). GB/s count the append's data bytes.
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chunkstore_sim/ec_layout.h"
#include "common/buffer/aligned.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

constexpr uint64_t kAppend = 1u << 20;

template <class Ours, class Base>
std::pair<double, double> Compare(Ours ours, Base base) {
    return bench::CompareGBps(ours, base, kAppend, 10);
}

struct Geometry {
    const char* name;
    uint32_t k, m, unit, ec_type;
};

void Run(const Geometry& g) {
    const uint32_t n = g.k + g.m;
    const uint64_t w = uint64_t{g.k} * g.unit;
    ChunkClientImpl engine({}, 0, true);
    Pool pool(2, &engine);
    auto code = tools::ec_layout::MakeCode(g.ec_type, g.k, g.m);
    ECBackend backend(&pool, code, static_cast<uint16_t>(g.k), g.unit);
    for (uint32_t i = 0; i < n; ++i)
        backend.active_shards_.push_back(ShardInfoS{1, 11 + i, static_cast<uint8_t>(i), nullptr, nullptr});
    ECChunk chunk(&pool, (uint64_t{2} << 56) | 1, 1u << 30, uint64_t{n} * g.unit);
    chunk.AllocCache();

    // The append's bytes, contiguous and aligned as a caller's block.
    const std::string bytes = tools::ec_layout::ChunkBytes(1, 0, kAppend + w);
    auto* data = static_cast<uint8_t*>(common::AlignedAlloc(64, kAppend));
    std::memcpy(data, bytes.data(), kAppend);
    std::vector<uint8_t> parity(uint64_t{g.m} * g.unit);

    // Raw ISA-L: the generator's parity rows, then every stripe in place.
    std::vector<unsigned char> a(size_t{g.k} * n);
    if (g.ec_type == 1)
        gf_gen_cauchy1_matrix(a.data(), static_cast<int>(n), static_cast<int>(g.k));
    else
        gf_gen_rs_matrix(a.data(), static_cast<int>(n), static_cast<int>(g.k));
    std::vector<unsigned char> tables(32 * size_t{g.k} * g.m);
    ec_init_tables(static_cast<int>(g.k), static_cast<int>(g.m), &a[size_t{g.k} * g.k], tables.data());
    std::vector<unsigned char*> src(g.k), dst(g.m);
    for (uint32_t i = 0; i < g.m; ++i) dst[i] = parity.data() + uint64_t{i} * g.unit;
    auto raw = [&] {
        for (uint64_t s = 0; s < kAppend / w; ++s) {
            for (uint32_t j = 0; j < g.k; ++j) src[j] = data + s * w + uint64_t{j} * g.unit;
            ec_encode_data(static_cast<int>(g.unit), static_cast<int>(g.k), static_cast<int>(g.m), tables.data(),
                           src.data(), dst.data());
        }
    };
    std::vector<void*> units(n);
    auto encode = [&] {
        for (uint64_t s = 0; s < kAppend / w; ++s) {
            for (uint32_t j = 0; j < g.k; ++j) units[j] = data + s * w + uint64_t{j} * g.unit;
            for (uint32_t i = 0; i < g.m; ++i) units[g.k + i] = dst[i];
            backend.Encode(&units, g.unit);
        }
    };
    const auto e = Compare(encode, raw);
    std::printf("%-10s ECBackend::Encode        %6.2f GB/s  raw ec_encode_data %6.2f GB/s  ratio %.3f (goal >= 0.95)\n",
                g.name, e.first, e.second, e.first / e.second);

    for (uint64_t start : {uint64_t{0}, uint64_t{1000}}) {
        AioAppendChunkContext ctx;
        ctx.chunk_id = chunk.chunk_id_;
        ctx.data.append_user_data(data, kAppend, [](void*) {}, nullptr);
        auto shards = [&] {
            chunk.writed_length_ = start;
            chunk.data_cache_.length_ = start % w;
            chunk.writing_data_cache_.length_ = 0;
            std::vector<common::IOSlice> d(n), m(n);
            uint32_t tail = 0;
            bool batches = false;
            backend.EncodeShards(&ctx, &d, &m, &tail, &batches, &chunk);
        };
        const auto r = Compare(shards, raw);
        std::printf("%-10s EncodeShards %-9s    %6.2f GB/s  raw ec_encode_data %6.2f GB/s  ratio %.3f (goal >= 0.7)\n",
                    g.name, start == 0 ? "aligned" : "unaligned", r.first, r.second, r.first / r.second);
    }
    common::AlignedFree(data);
}

}  // namespace
}  // namespace moruk::tevo::store::cc

int main() {
    moruk::tevo::Logger::SetCoreSeverityLvl(moruk::tevo::severity::warning);
    using moruk::tevo::store::cc::Geometry;
    for (const Geometry& g : {Geometry{"4+2/4K", 4, 2, 4096, 0}, Geometry{"4+2/64K", 4, 2, 65536, 1},
                              Geometry{"8+3/64K", 8, 3, 65536, 0}})
        moruk::tevo::store::cc::Run(g);
    return 0;
}
