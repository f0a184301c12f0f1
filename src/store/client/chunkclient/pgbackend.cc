#include "store/client/chunkclient/pgbackend.h"

#include "common/erasure_code/erasure_code.h"
#include "common/error/error_code.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pool.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

ChunkGroupIORequest* PGBackend::GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, Chunk* /*chunk*/) {
    return nullptr;
}

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id) { UpdateActiveShardInfo(pg_id, pool_->client()->cdmap()); }

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id, CDMAPInterface* map) {
    const uint64_t pool_id = pg_id >> 24;
    TEVO_CHECK(pool_id == pool_->GetPoolID());
    const uint32_t n = map->GetShardCntByPGId(pg_id);
    std::vector<ShardInfoS> slots(n);
    const ShardList* listed = nullptr;
    const uint32_t cnt = map->GetAddrsByPGId(pg_id, listed);
    if (listed != nullptr) {
        for (uint32_t i = 0; i < cnt && i < listed->size(); ++i) {
            const ShardInfoS& s = (*listed)[i];
            if (s.shard_idx >= n) {
                // The map broke its own rule; the slot table has n entries.
                TEVO_LOG(chunkclient_logger, warning,
                         "pg_id=" << pg_id << " lists shard_idx=" << uint32_t{s.shard_idx} << " vdisk_id="
                                  << s.vdisk_id << " at or above its shard count=" << n << ", shard left out");
                continue;
            }
            slots[s.shard_idx] = s;
        }
    }
    active_shards_.clear();
    for (const ShardInfoS& s : slots) {
        if (s.vdisk_id != 0) active_shards_.push_back(s);
    }
}

ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_idx) {
    for (ShardInfoS& s : active_shards_) {
        if (s.shard_idx == shard_idx) return &s;
        if (s.shard_idx > shard_idx) break;
    }
    return nullptr;
}

int RepBackend::ConstructReadData(AioReadChunkContext* /*ctx*/, SingleChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
int RepBackend::ConstructReadData(AioSparseReadChunkContext* /*ctx*/, SparseChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* /*ctx*/) { return nullptr; }
ChunkGroupSparseIORequest* RepBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* /*ctx*/) {
    return nullptr;
}

ECBackend::ECBackend(Pool* pool, std::shared_ptr<common::ErasureCode> ec_impl, uint16_t k, uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
    sinfo_.k = k;
    sinfo_.stripe_unit = stripe_unit;
    sinfo_.stripe_width = uint32_t{k} * stripe_unit;
    sinfo_.meta_unit = stripe_unit >> StripeInfo::kFooterOrder;
}

ECBackend::~ECBackend() = default;

int ECBackend::ConstructReadData(AioReadChunkContext* /*ctx*/, SingleChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
int ECBackend::ConstructReadData(AioSparseReadChunkContext* /*ctx*/, SparseChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* /*ctx*/) { return nullptr; }
ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, Chunk* /*chunk*/) {
    return nullptr;
}
ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* /*ctx*/) {
    return nullptr;
}

}  // namespace moruk::tevo::store::cc
