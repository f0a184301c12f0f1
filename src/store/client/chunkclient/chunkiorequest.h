// The groups of shard I/O: one group per chunk read, sparse read or
// erasure-coded append. A group owns its shard requests and every request
// points back at its group, so a reply handler that gets one request finds
// the group, counts the reply in it and decides whether the operation goes
// on or completes. Owner thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace moruk::tevo::store::cc {

struct SparseSegment;

// Where one segment of an erasure-coded sparse read lies in the stripe
// array (the stripes every shard is asked for, in order).
struct SegStripe {
    uint32_t array_idx_ = 0;  // position of the segment's first stripe in the array
    uint32_t count_ = 0;      // stripes the segment touches
    uint32_t start_ = 0;      // chunk offset of its first stripe
    uint32_t end_ = 0;        // chunk offset just past its last stripe
    SparseSegment* seg_ = nullptr;  // the caller's, not owned
};

class ChunkGroupIORequest {
public:
    // Every count, flag and length 0, no request.
    ChunkGroupIORequest(uint32_t io_type, uint64_t chunk_id) : io_type(io_type), chunk_id(chunk_id) {}
    // Destroys every request through its own virtual destructor (null
    // entries skipped), then zeroes the counts and frees the list.
    virtual ~ChunkGroupIORequest();
    ChunkGroupIORequest(const ChunkGroupIORequest&) = delete;
    ChunkGroupIORequest& operator=(const ChunkGroupIORequest&) = delete;

    virtual bool IsSuccess() const = 0;

    // Takes ownership: the request's index is the count before, its group this one.
    void AddSingleChunkIORequest(SingleChunkIORequest* req);
    SingleChunkIORequest* GetSingleChunkIORequest(uint32_t i) const;

    uint32_t TotalCount() const { return total_cnt; }
    bool HaveCodeShard() const { return have_code_shard; }
    bool IsInBatchs() const { return in_batchs; }
    bool IsCallback() const { return is_callback; }

    uint32_t io_type = 0;  // 0 read, 1 erasure-coded append
    uint64_t chunk_id = 0;
    // The PG the operation was planned for: its replies find the backend by
    // it, whatever the map says by then.
    uint32_t pg_id = 0;
    uint64_t max_reply_lat = 0;  // ns
    uint32_t total_cnt = 0;
    uint32_t success_cnt = 0;
    uint32_t fail_cnt = 0;
    uint32_t not_exist_cnt = 0;
    uint32_t total_stripe_cnt = 0;
    uint32_t first_batch_cnt = 0;
    uint32_t min_success_cnt = 0;
    uint32_t data_shard_cnt = 0;
    uint16_t read_stage = 0;  // 1 partial, 2 full stripe, 3 all available shards
    int32_t ret = 0;          // of the last reply counted as a failure
    bool have_code_shard = false;
    bool in_batchs = false;
    bool is_callback = false;
    std::vector<SingleChunkIORequest*> sck_io_req_list_;
    // Erasure-coded reads: by index within the group, the requests whose
    // replies the owning thread has handled. A transport thread may still be
    // writing the others (their records are not to be read until then).
    std::vector<bool> handled;
};

class RepChunkGroupIORequest : public ChunkGroupIORequest {
public:
    using ChunkGroupIORequest::ChunkGroupIORequest;
    ~RepChunkGroupIORequest() override = default;
    // Every request succeeded.
    bool IsSuccess() const override { return success_cnt == total_cnt; }
};

class ECChunkGroupIORequest : public ChunkGroupIORequest {
public:
    using ChunkGroupIORequest::ChunkGroupIORequest;
    ~ECChunkGroupIORequest() override = default;
    // An append needs every shard; a read its min_success_cnt.
    bool IsSuccess() const override {
        return io_type != 0 ? success_cnt == total_cnt : success_cnt >= min_success_cnt;
    }
};

class ChunkGroupSparseIORequest {
public:
    explicit ChunkGroupSparseIORequest(uint64_t chunk_id) : chunk_id(chunk_id) {}
    // Destroys every request (null entries skipped) with its slices.
    virtual ~ChunkGroupSparseIORequest();
    ChunkGroupSparseIORequest(const ChunkGroupSparseIORequest&) = delete;
    ChunkGroupSparseIORequest& operator=(const ChunkGroupSparseIORequest&) = delete;

    virtual bool IsSuccess() const = 0;

    // Takes ownership and counts it; the builder sets the request's group.
    void AddSparseIORequest(SparseChunkIORequest* req);
    SparseChunkIORequest* GetSparseIORequest(uint32_t i) const;

    uint32_t SparseIORequestNum() const { return total_cnt; }
    bool IsCallback() const { return is_callback; }

    uint64_t chunk_id = 0;
    // The PG the read was planned for: its replies find the backend by it.
    uint32_t pg_id = 0;
    uint32_t total_cnt = 0;
    uint32_t success_cnt = 0;
    uint32_t fail_cnt = 0;
    uint32_t expect_len = 0;  // the segments' total length
    uint32_t real_len = 0;    // what the last assembly delivered into them
    int32_t ret = 0;
    bool is_callback = false;
    std::vector<SparseChunkIORequest*> sparse_req_list_;
    // Erasure-coded sparse reads: as ChunkGroupIORequest::handled, by
    // position in sparse_req_list_.
    std::vector<bool> handled;
};

class RepChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
public:
    using ChunkGroupSparseIORequest::ChunkGroupSparseIORequest;
    ~RepChunkGroupSparseIORequest() override = default;
    bool IsSuccess() const override { return success_cnt == total_cnt; }
};

// The stripe layout (seg_stripes_, total_stripe_cnt) ties the segments to
// the stripes the shards return.
class ECChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
public:
    using ChunkGroupSparseIORequest::ChunkGroupSparseIORequest;
    ~ECChunkGroupSparseIORequest() override = default;
    bool IsSuccess() const override { return success_cnt >= min_success_cnt; }
    bool HaveCodeShardRequest() const { return have_code_shard; }

    uint32_t not_exist_cnt = 0;
    uint32_t data_shard_cnt = 0;
    uint32_t min_success_cnt = 0;
    uint32_t total_stripe_cnt = 0;
    uint16_t read_stage = 0;  // 2 full stripe, 3 all available shards
    bool have_code_shard = false;
    std::vector<SegStripe> seg_stripes_;  // one per segment, the caller's order
};

}  // namespace moruk::tevo::store::cc
