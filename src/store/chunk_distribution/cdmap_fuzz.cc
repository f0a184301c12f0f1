// Feeds an arbitrary map response to a map that already holds a sound map
// of the same pools, then asks every lookup about the pool's groups and
// chunks. A refused response must leave the map as it was. Built as a
// libFuzzer program with clang (fuzz/), and driven by a seeded mutation test
// otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "tevo_log.h"

namespace {

using moruk::tevo::store::AddrList;
using moruk::tevo::store::ChunkDistributionMap;
using moruk::tevo::store::ProtectList;
using moruk::tevo::store::ShardInfoS;
using moruk::tevo::store::ShardList;

std::string Dump(const ChunkDistributionMap& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

void AskChunk(ChunkDistributionMap& m, uint64_t chunk) {
    (void)m.CanChunkBeWriten(chunk);
    (void)m.CanChunkBeReaded(chunk);
    (void)m.CanChunkBeDelete(chunk);
    (void)m.GetCDMapVerByChunkId(chunk);
    (void)m.GetCompAlgByChunkId(chunk);
    (void)m.GetCompUintSizeChunkId(chunk);
    (void)m.GetShardCntByChunkId(chunk);
    const ProtectList* levels = nullptr;
    (void)m.GetProtectInfoByChunkId(chunk, levels);
    const AddrList* addrs = nullptr;
    (void)m.GetAddrsByChunkId(chunk, addrs);
    const ShardList* shards = nullptr;
    (void)m.GetAddrsByChunkId(chunk, shards);
    int32_t err = 0;
    (void)m.GetAddrsByChunkId(chunk, shards, &err);
    AddrList few(3);
    (void)m.GetAddrsByChunkId(chunk, few);
    ShardList two(2);
    (void)m.GetAddrsByChunkId(chunk, two);
    if (chunk != 0) {
        ShardList init, recov, migra;
        (void)m.GetAllShardsByChunkId(chunk, &init, &recov, &migra);
    }
    // A PG id the map itself derived: its index is below the pool's pg_cnt.
    const uint32_t pg = m.GetPGIdByChunkId(chunk);
    ShardInfoS info;
    for (uint32_t vdisk : {0u, 1u, 11u, 21u, 31u}) {
        (void)m.GetShardInfo(pg, vdisk, info);
        (void)m.IsPGIdStoredInVdiskId(pg, vdisk);
    }
    (void)m.GetPGGenByPGId(pg);
    (void)m.GetProtectInfoByPGId(pg, levels);
    (void)m.GetShardCntByPGId(pg);
    std::vector<uint32_t> ids;
    (void)m.GetVdiskIdSetByPGId(pg, ids);
    (void)m.GetAddrsByPGId(pg, shards);
    ShardList mine(4);
    (void)m.GetAddrsByPGId(pg, mine);
    AddrList mine_addrs(5);
    (void)m.GetAddrsByPGId(pg, mine_addrs);
}

}  // namespace

// Only the libFuzzer program calls this: a refusal's log line per input
// would drown its output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    moruk::tevo::Logger::SetEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace moruk::tevo::store;
    ::store::ChunkDistributionMapResponse r;
    if (!r.ParseFromArray(data, static_cast<int>(size))) return 0;

    ChunkDistributionMap m;
    m.Init();
    const uint32_t pool = r.has_cdmap() ? r.cdmap().pool().pool_id() & 0xFF : 0;
    // A sound map of the same pool first, so the response rewrites in place.
    if (!m.NotifyCDMapChanged(moruk::tevo::store::testing::UniformResponse(pool, 8, 6, 6, 6))) std::abort();
    const std::string before = Dump(m);
    if (!m.NotifyCDMapChanged(r) && Dump(m) != before) std::abort();

    for (uint8_t p : {static_cast<uint8_t>(pool), uint8_t{0}, uint8_t{255}}) {
        (void)m.GetCDMapVer(p);
        (void)m.GetPoolVerByPoolId(p);
        (void)m.GetChunkSizeByPoolId(p);
        (void)m.GetVdiskSessionByVdiskId(p, 11);
        (void)m.GetVdiskAddrByVdiskId(p, 11);
        (void)m.GetVdiskCMAAddrByVdiskId(p, 12);
    }
    // Every group of the pool (at most the first 512) and a chunk of each,
    // with high bits set.
    for (uint64_t i = 0; i < 512; ++i) {
        const uint64_t chunk = (static_cast<uint64_t>(pool) << 56) | (i << 40) | i;
        AskChunk(m, chunk);
        AskChunk(m, chunk | 0x00FFFF0000000000ull);
    }
    AskChunk(m, 0);
    AskChunk(m, 0x4200000000000005ull);
    (void)Dump(m);
    m.Exit();
    (void)m.NotifyCDMapChanged(r);
    AskChunk(m, static_cast<uint64_t>(pool) << 56 | 3);
    return 0;
}
