#include "store/client/chunkclient/pgbackend.h"

#include "common/erasure_code/erasure_code.h"
#include "common/error/error_code.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pool.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

LocalDiskAddress ShardAddress(const ShardInfoS& shard) {
    LocalDiskAddress a;
    a.disk_id = shard.vdisk_id;
    a.shard_idx = shard.shard_idx;
    a.shard_ver = shard.shard_gen;
    return a;
}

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

int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) {
    // By reference: the received blocks are shared, not copied.
    if ((ctx->io_flag & kMetaOnlyFlag) == 0) ctx->data.append(req->data_);
    ctx->meta.append(req->meta_);
    return 0;
}
int RepBackend::ConstructReadData(AioSparseReadChunkContext* /*ctx*/, SparseChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
    auto* group = new RepChunkGroupIORequest(0, ctx->chunk_id);
    // Meta is asked only for a page-aligned range.
    const bool aligned = ctx->offset % 4096 == 0 && ctx->length % 4096 == 0;
    for (const ShardInfoS& s : active_shards_) {
        auto* req = new SingleChunkIORequest();
        req->op_ = OP_READ;
        req->chunk_id_ = ctx->chunk_id;
        req->address_ = ShardAddress(s);
        req->offset_ = ctx->offset;
        req->data_length_ = ctx->length;
        req->meta_length_ = aligned ? ctx->length >> StripeInfo::kFooterOrder : 0;
        req->shard_idx_ = kReplicaShardIdx;
        req->io_flag_ = ctx->io_flag;
        // The message header holds one priority byte.
        req->priority_ = ctx->inner & 0xFFu;
        group->AddSingleChunkIORequest(req);
    }
    return group;
}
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
