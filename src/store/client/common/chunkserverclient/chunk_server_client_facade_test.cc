/*
 * Exercises the chunk-server client facade through its own calls and looks at the core behind it
 * through impl(). The first two tests cover the life cycle: a core exists only between Init and
 * Shutdown, and outside that span calls must fail or report zero without side effects. The other
 * two follow data through a live core: a vdisk's address text and a distribution map into address
 * records, and latency samples into means under a test clock. No test here sends a request to a
 * live chunk server.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

::store::ChunkDistributionMapResponse OneVDisk(uint32_t id, const std::string& io_address) {
    ::store::ChunkDistributionMapResponse rsp;
    ::store::VDiskInfo* info = rsp.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    // The mutable_cdmap() call above also marks the map as present. Without it NotifyCDMapChanged
    // would return early and add no vdisk.
    info->set_vdisk_id(id);
    info->set_io_address(io_address);
    return rsp;
}

// Walks one facade through no core, first Init, repeated Init, Shutdown and repeated Shutdown. The
// sub-queue 7 comes from the constructor and the 300 ms time-out from the options, so both routes
// into the core are checked.
TEST(ChunkServerClientFacadeTest, InitCreatesTheCoreOnceAndShutdownReleasesIt) {
    test::LogCapture log;
    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = 300;
    ChunkServerClient client(7);
    EXPECT_EQ(client.impl(), nullptr);

    ASSERT_EQ(client.Init(&options), 0);
    ChunkServerClientImpl* core = client.impl();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->inited());
    EXPECT_EQ(core->sub_queue_id(), 7);
    EXPECT_EQ(core->rpc_timeout_ms(), 300);
    EXPECT_NE(log.Text().find("chunkclient_init:chunkserverclient init successful "),
              std::string::npos);

    EXPECT_EQ(client.Init(&options), 0);  // keeps the first core
    EXPECT_EQ(client.impl(), core);

    EXPECT_EQ(client.Shutdown(), 0);
    EXPECT_EQ(client.impl(), nullptr);
    // With the core already gone, a second Shutdown has nothing to release and must still report
    // success.
    EXPECT_EQ(client.Shutdown(), 0);
}

// Runs the same calls against two facades without a core, one never initialised and one already
// shut down. Both must behave alike.
TEST(ChunkServerClientFacadeTest, CallsWithoutACoreFailAndTouchNothing) {
    ChunkClientOptions options;
    std::string io_address = "10.0.0.1:9000@3,10.0.0.1:8000";
    ShardInfoS shard{};
    shard.vdisk_id = 5;
    shard.shard_idx = 2;
    // The shard holds a pointer to the text, not a copy, so io_address has to outlive every use of
    // the shard.
    shard.io_address = &io_address;
    ::store::ChunkDistributionMapResponse map = OneVDisk(5, io_address);

    ChunkServerClient before(0);
    ChunkServerClient after(0);
    ASSERT_EQ(after.Init(&options), 0);
    ASSERT_EQ(after.Shutdown(), 0);
    for (ChunkServerClient* client : {&before, &after}) {
        LocalDiskAddress addr;
        // A marker value: had a lookup filled the record before failing, addr would hold an
        // address from the text and disk_id would be 5 instead of 0.
        addr.addr = "untouched";
        EXPECT_EQ(client->GetDataLocalDiskAddr(shard, &addr), -12308);
        EXPECT_EQ(client->GetControlLocalDiskAddr(shard, &addr), -12308);
        EXPECT_EQ(addr.addr, "untouched");
        EXPECT_EQ(addr.disk_id, 0u);
        EXPECT_EQ(client->NotifyCDMapChanged(&map), -12308);
        // The setter returns nothing to check, so the zero means that follow show that the sample
        // of 1000 was dropped.
        client->SetCreateReadIOReqLatency(1000);
        EXPECT_EQ(client->CreateReadReqLatency(), 0u);
        EXPECT_EQ(client->CreateAppendReqLatency(), 0u);

        // Reads, appends and control calls: -12308, no callback, nothing written.
        int called = 0;
        // The request records are locals of this pass and the callbacks capture `called` by
        // reference. That holds only because a refused call never completes later.
        SingleChunkIORequest read;
        read.op_ = OP_READ;
        auto on_read = [&](int, SingleChunkIORequest*, void*) { ++called; };
        EXPECT_EQ(client->AioReadChunk(&read, on_read, nullptr), -12308);
        EXPECT_EQ(client->AioReadChunkWithBrpc(&read, on_read, nullptr), -12308);
        SparseChunkIORequest sparse;
        EXPECT_EQ(client->AioSparseReadChunkWithBrpc(
                      &sparse, [&](int, SparseChunkIORequest*, void*) { ++called; }, nullptr),
                  -12308);
        ReplicaChunkIORequest replica;
        EXPECT_EQ(client->SendReplicaAppendChunkRequestWithBrpc(
                      &replica, common::IOSlice(), common::IOSlice(), addr,
                      [&](int, ReplicaChunkIORequest*, brpc::Controller*, ::store::ChunkIOResponse*) {
                          ++called;
                      }),
                  -12308);
        SingleChunkIORequest ec;
        ec.op_ = OP_APPEND;
        EXPECT_EQ(client->SendECAppendChunkRequestWithBrpc(
                      &ec,
                      [&](int, brpc::Controller*, SingleChunkIORequest*, ::store::ChunkIOResponse*,
                          void*) { ++called; },
                      nullptr),
                  -12308);
        SingleChunkDeleteRequest del;
        // The 9 here, the 77 in the seal record and the 5 in `ver` are markers read back at the
        // end of the pass. A changed value would mean that a failed call had written to its
        // caller's record.
        del.cdmap_ver_ = 9;
        EXPECT_EQ(client->AioDeleteChunk(&del, [&](int, SingleChunkDeleteRequest*, void*) { ++called; },
                                         nullptr),
                  -12308);
        SingleChunkSealRequest seal;
        seal.seal_length_ = 77;
        EXPECT_EQ(client->AioSealChunk(&seal, [&](int, SingleChunkSealRequest*, void*) { ++called; },
                                       nullptr),
                  -12308);
        SingleChunkQueryRequest query;
        EXPECT_EQ(client->AioQueryChunk(&query, [&](int, SingleChunkQueryRequest*, void*) { ++called; },
                                        nullptr),
                  -12308);
        EXPECT_EQ(client->AioSetChunkAttr(1, {{"k", "v"}}, addr,
                                          [&](int, uint64_t, void*) { ++called; }, nullptr),
                  -12308);
        uint64_t ver = 5;
        ChunkInfo info;
        EXPECT_EQ(client->DeleteChunk(1, addr, &ver), -12308);
        EXPECT_EQ(client->SealChunk(1, 4096, addr, &ver), -12308);
        EXPECT_EQ(client->QueryChunk(1, addr, &ver, &info), -12308);
        EXPECT_EQ(client->SetChunkAttr(1, {}, addr, &ver), -12308);
        EXPECT_EQ(ver, 5u);
        EXPECT_EQ(info.chunk_id, 0u);
        EXPECT_EQ(del.cdmap_ver_, 9u);
        EXPECT_EQ(seal.seal_length_, 77u);
        // Checked last, so the one counter covers every callback handed out in this pass.
        EXPECT_EQ(called, 0);
    }
}

// Splits one address text through the facade, then feeds the same text in as a distribution map
// and reads the resulting record from the core.
TEST(ChunkServerClientFacadeTest, AddressesAndMapChangesReachTheCore) {
    ChunkClientOptions options;
    ChunkServerClient client(0);
    ASSERT_EQ(client.Init(&options), 0);
    std::string io_address = "10.0.0.1:9000@3,10.0.0.1:8000";
    ShardInfoS shard{};
    shard.vdisk_id = 5;
    shard.shard_idx = 2;
    shard.io_address = &io_address;

    LocalDiskAddress data;
    ASSERT_EQ(client.GetDataLocalDiskAddr(shard, &data), 0);
    EXPECT_EQ(data.addr, "10.0.0.1:9000");
    // The 3 is the number after '@' in the data half. The suffix must not stay in addr, which ends
    // at port 9000.
    EXPECT_EQ(data.sub_queue_id, 3u);
    EXPECT_EQ(data.shard_idx, 2u);
    LocalDiskAddress control;
    ASSERT_EQ(client.GetControlLocalDiskAddr(shard, &control), 0);
    // The half after the comma, with port 8000, is the control address. It carries no sub-queue.
    EXPECT_EQ(control.addr, "10.0.0.1:8000");
    EXPECT_EQ(control.disk_id, 5u);

    ::store::ChunkDistributionMapResponse map = OneVDisk(5, io_address);
    ASSERT_EQ(client.NotifyCDMapChanged(&map), 0);
    // The map names vdisk 5 alone, so its record must now exist. FindDiskAddress gives null for a
    // vdisk the core has not heard of.
    const DiskAddressInfo* info = client.impl()->FindDiskAddress(5);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cntl_addr, "10.0.0.1:8000");
    EXPECT_EQ(client.Shutdown(), 0);
}

TEST(ChunkServerClientFacadeTest, CreateRequestLatencyMeansOverFifteenSeconds) {
    // Declared before the client and so destroyed after it. The ull suffix makes the product
    // 64-bit, as 500 seconds in nanoseconds do not fit in 32 bits.
    common::ScopedTestClock clock(500 * 1000000000ull);
    ChunkClientOptions options;
    ChunkServerClient client(0);
    ASSERT_EQ(client.Init(&options), 0);
    EXPECT_EQ(client.CreateReadReqLatency(), 0u);
    EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

    client.SetCreateReadIOReqLatency(3000);
    client.SetCreateReadIOReqLatency(5000);
    // Append samples are recorded on the core itself. Both pairs hold 3000 and 5000, so each mean
    // is 8000 / 2 = 4000.
    client.impl()->RecordAppendReqLatency(3000);
    client.impl()->RecordAppendReqLatency(5000);
    EXPECT_EQ(client.CreateReadReqLatency(), 4000u);
    EXPECT_EQ(client.CreateAppendReqLatency(), 4000u);

    // The samples were taken at second 500 and the clock now reads 515. A sample exactly 15
    // seconds old must already have left the window, and an empty window gives 0.
    clock.Advance(15 * 1000000000ull);
    EXPECT_EQ(client.CreateReadReqLatency(), 0u);
    EXPECT_EQ(client.CreateAppendReqLatency(), 0u);
    EXPECT_EQ(client.Shutdown(), 0);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
