/*
 * Checks the request records that the chunk-server client passes around, without a client, channel
 * or server. The tests build records directly and look at what the senders and completions depend
 * on: the request kind and extent seen through a base pointer, accessors that point into the
 * record, and the default field values. Two tests go further: one compares the count of live slice
 * blocks before and after a record is destroyed, the other writes one replica record from three
 * threads.
 */
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace moruk::tevo::store::cc {
namespace {

static_assert(std::is_same_v<SingleChunkEventRequest, SingleChunkIORequest>);
// Pins the numeric values of the operations, so that renumbering one fails the build instead of a
// test run.
static_assert(OP_READ == 0 && OP_APPEND == 1 && Chunk_Delete == 10 && Chunk_Seal == 11 &&
              Chunk_Query == 12 && Chunk_Attr == 13);
static_assert(std::is_same_v<std::underlying_type_t<ChunkOp>, uint32_t>);

// The kinds through the base, as the transports see them.
TEST(ShardRequestTest, RequestKindsAndExtentThroughTheBase) {
    auto plain = std::make_unique<SingleChunkIORequest>();
    plain->decode_in_ec_ = true;
    auto ec = std::make_unique<ECSingleChunkIORequest>();
    auto extent = std::make_unique<ECSingleChunkIORequest>();
    extent->req_type_ = 3;
    extent->extent_chunk_offset_ = 100;
    extent->extent_length_ = 200;

    // Base pointers on purpose: the calls below must reach the derived class, which reports 2 by
    // default and 3 once req_type_ says so.
    const SingleChunkIORequest* base[] = {plain.get(), ec.get(), extent.get()};
    EXPECT_EQ(base[0]->GetReqType(), 1);
    EXPECT_EQ(base[1]->GetReqType(), 2);
    EXPECT_EQ(base[2]->GetReqType(), 3);
    EXPECT_TRUE(base[0]->IsDecodeInEC());
    EXPECT_FALSE(base[1]->IsDecodeInEC());
    EXPECT_EQ(base[2]->GetExtentChunkOffset(), 100u);
    EXPECT_EQ(base[2]->GetExtentLength(), 200u);

    // Mirrors how a read completion stores the reply's extent length, through the base type. The
    // plain record has no extent and must stay at 0.
    SingleChunkIORequest* as_base = extent.get();
    as_base->SetExtentLength(7);
    EXPECT_EQ(extent->extent_length_, 7u);
    plain->SetExtentLength(7);
    EXPECT_EQ(plain->GetExtentLength(), 0u) << "the base ignores it";
    EXPECT_EQ(plain->GetExtentChunkOffset(), 0u);
}

TEST(ShardRequestTest, AccessorsReachTheRecordsOwnSlices) {
    SingleChunkIORequest r;
    r.op_ = Chunk_Seal;
    r.data_length_ = 11;
    r.meta_length_ = 22;
    EXPECT_EQ(r.GetOp(), Chunk_Seal);
    // Read and write accessors return the same slice, so one buffer serves either direction.
    EXPECT_EQ(r.GetWritebuff(), &r.data_);
    EXPECT_EQ(r.GetReadbuff(), &r.data_);
    EXPECT_EQ(r.GetWritemeta(), &r.meta_);
    EXPECT_EQ(r.GetReadmeta(), &r.meta_);
    EXPECT_EQ(r.GetDataLength(), 11u);
    EXPECT_EQ(r.GetMetaLength(), 22u);
}

// Deleting a request through the base releases its slices.
TEST(ShardRequestTest, DestroyingThroughTheBaseReleasesTheSlices) {
    // The thread's block chain keeps one block back: drop it on both sides.
    common::ioslice::remove_tls_block_chain();
    const uint64_t blocks = common::IOSlice::block_count();
    {
        std::unique_ptr<SingleChunkIORequest> r = std::make_unique<ECSingleChunkIORequest>();
        r->data_.append(std::string(10000, 'x'));
        r->meta_.append(std::string(100, 'y'));
        r->address_.addr = "10.0.0.1:8200";
        EXPECT_GT(common::IOSlice::block_count(), blocks);
    }
    common::ioslice::remove_tls_block_chain();
    EXPECT_EQ(common::IOSlice::block_count(), blocks);
}

TEST(ShardRequestTest, ReplicatedRecordsCarryNoShardIndex) {
    const ReplicaChunkIORequest rep;
    // The cast lets a signed field compare with the unsigned constant: a 32-bit -1 becomes
    // 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(rep.shard_idx_), kReplicaShardIdx);
    EXPECT_EQ(kReplicaShardIdx, 0xFFFFFFFFu);
    EXPECT_EQ(rep.op_, OP_APPEND);
    EXPECT_EQ(SparseChunkIORequest().shard_idx_, kReplicaShardIdx);
    EXPECT_FALSE(SparseChunkIORequest().is_ec_);
    EXPECT_EQ(SingleChunkSealRequest().shard_idx_, kReplicaShardIdx);
}

TEST(ShardRequestTest, ControlRecordsStartWithARetryBudgetOfFive) {
    EXPECT_EQ(SingleChunkDeleteRequest().retry_budget_, 5u);
    EXPECT_EQ(SingleChunkSealRequest().retry_budget_, 5u);
    EXPECT_EQ(SingleChunkQueryRequest().pool_ver_, 0u);
    const ChunkInfo info;
    EXPECT_EQ(info.chunk_id, 0u);
    EXPECT_EQ(info.length, 0u);
    EXPECT_FALSE(info.sealed);
}

// The replicas' completions write the shared record's latency and map
// version from several threads at once.
TEST(ShardRequestTest, ReplicaLatencyAndVersionTakeConcurrentWrites) {
    ReplicaChunkIORequest rep;
    std::vector<std::thread> replicas;
    for (uint64_t i = 1; i <= 3; ++i) {
        // i is captured by value, since the loop changes it while earlier threads are still
        // running.
        replicas.emplace_back([&rep, i] {
            for (int n = 0; n < 1000; ++n) {
                rep.latency_.store(i * 1000 + n, std::memory_order_relaxed);
                rep.cdmap_ver_.store(i, std::memory_order_relaxed);
            }
        });
    }
    // The joins come before the loads, so every store has finished and the values are final.
    for (auto& t : replicas) t.join();
    const uint64_t v = rep.cdmap_ver_.load(std::memory_order_relaxed);
    EXPECT_TRUE(v >= 1 && v <= 3);
    // Whichever thread stored last, it stored its own last value.
    const uint64_t lat = rep.latency_.load(std::memory_order_relaxed);
    // Each thread ends with i * 1000 + 999, so the survivor is 1999, 2999 or 3999: the remainder
    // is 999 and the quotient names the thread.
    EXPECT_EQ(lat % 1000, 999u);
    EXPECT_TRUE(lat / 1000 >= 1 && lat / 1000 <= 3);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
