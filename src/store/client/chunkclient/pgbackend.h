// The backend of one placement group (PG) of a pool: it turns one chunk
// operation into a group of shard requests and the shard replies of a read
// back into the caller's bytes. One per PG id, made by the pool on first use
// and kept until the pool goes; a map change refreshes only its active
// shards. Owner thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_records.h"

namespace moruk::tevo::common {
class ErasureCode;
}  // namespace moruk::tevo::common

namespace moruk::tevo::store::cc {

class Chunk;
class ChunkGroupIORequest;
class ChunkGroupSparseIORequest;
class Pool;

// The address of a shard request to an active shard: vdisk id, shard index
// and the shard's generation, no address text (the chunk-server client finds
// the vdisk's channel by its id).
LocalDiskAddress ShardAddress(const ShardInfoS& shard);

class PGBackend {
public:
    explicit PGBackend(Pool* pool) : pool_(pool) {}
    virtual ~PGBackend() = default;
    PGBackend(const PGBackend&) = delete;
    PGBackend& operator=(const PGBackend&) = delete;

    // Read assembly and planning; a slot whose path is not built yet
    // answers -12301 or null.
    virtual int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) = 0;
    virtual int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) = 0;
    virtual ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) = 0;
    // Replicated chunks send their appends themselves: null here.
    virtual ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk);
    virtual ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) = 0;
    virtual uint32_t GetStripeWidth() const { return 0; }

    // Rebuilds active_shards_ from the owner's map: the listed shards by
    // index, those with a vdisk, ascending. A listed index at or above the
    // PG's shard count is left out with a warning.
    void UpdateActiveShardInfo(uint32_t pg_id);
    void UpdateActiveShardInfo(uint32_t pg_id, CDMAPInterface* map);
    // The active shard of that index, or null; valid until the next refresh.
    ShardInfoS* GetShardInfoById(uint8_t shard_idx);

    Pool* pool_;
    std::vector<ShardInfoS> active_shards_;
};

// io_flag bit of a read that wants the meta only (no data is sent back).
inline constexpr uint64_t kMetaOnlyFlag = 0x2;

class RepBackend : public PGBackend {
public:
    RepBackend(Pool* pool, uint32_t stripe_unit_size) : PGBackend(pool), stripe_width_(stripe_unit_size) {}
    ~RepBackend() override = default;

    // Appends the replica's data (unless meta only) and meta to the
    // context's slices, sharing their blocks; 0.
    int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override;
    int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override;
    // One read request per active shard, ascending shard index; meta
    // (length >> 6) only when offset and length are multiples of 4096.
    ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
    using PGBackend::GenerateChunkIORequest;
    ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
    // The stripe unit itself.
    uint32_t GetStripeWidth() const override { return stripe_width_; }

    uint32_t stripe_width_;
};

// The stripe geometry of an erasure-coded PG: k data units of U bytes make a
// stripe of W = k x U; meta is 1/64 of data (MU = U >> 6).
struct StripeInfo {
    static constexpr uint8_t kFooterOrder = 6;

    uint16_t k = 0;
    uint8_t footer_order = kFooterOrder;
    uint32_t stripe_unit = 0;
    uint32_t stripe_width = 0;
    uint32_t meta_unit = 0;
};

class ECBackend : public PGBackend {
public:
    ECBackend(Pool* pool, std::shared_ptr<common::ErasureCode> ec_impl, uint16_t k, uint32_t stripe_unit);
    ~ECBackend() override;

    int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override;
    int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override;
    ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
    ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) override;
    ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
    uint32_t GetStripeWidth() const override { return sinfo_.stripe_width; }

    const std::shared_ptr<common::ErasureCode>& ec_impl() const { return ec_impl_; }

    std::shared_ptr<common::ErasureCode> ec_impl_;
    StripeInfo sinfo_;
    // Nanoseconds of the last append's encoding, the last decode pass and
    // the last append's request build; each reported by the operation that
    // filled it.
    uint64_t encode_time_ns_ = 0;
    uint64_t decode_time_ns_ = 0;
    uint64_t build_req_time_ns_ = 0;
};

}  // namespace moruk::tevo::store::cc
