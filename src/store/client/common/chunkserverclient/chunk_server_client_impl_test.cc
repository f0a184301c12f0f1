#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brpc/callback.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/error/error_code.h"
#include "common/log/log_limit.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using Shard = ShardInfoS;

// One map entry as a test writes it. The address text reads "data@sub-queue,control": "a:1@7,b:2"
// gives data address a:1, sub-queue 7 and control address b:2.
struct VDisk {
    uint32_t id;
    std::string io_address;
};

::store::ChunkDistributionMapResponse MapResponse(const std::vector<VDisk>& vdisks) {
    ::store::ChunkDistributionMapResponse rsp;
    // Taking the mutable map marks it as present even when the list is empty, so MapResponse({})
    // is a response with an empty map, which differs from a response that has no map.
    auto* set = rsp.mutable_cdmap()->mutable_vdisks_set();
    for (const VDisk& v : vdisks) {
        ::store::VDiskInfo* info = set->add_vdisks_set();
        info->set_vdisk_id(v.id);
        info->set_io_address(v.io_address);
        // The session id and the cma address are filler: no test here reads them back.
        info->set_session_id(99);
        info->set_cma_address("ignored:1");
    }
    return rsp;
}

// A client that was built but not initialised must already answer its getters: no channel options,
// zero time-out, no vdisks, and means of 0 when there are no samples.
TEST(ChunkServerClientImplTest, ConstructionOpensNothing) {
    ChunkServerClientImpl core(12);
    EXPECT_EQ(core.sub_queue_id(), 12);
    EXPECT_FALSE(core.inited());
    EXPECT_EQ(core.channel_options(), nullptr);
    EXPECT_EQ(core.rpc_timeout_ms(), 0);
    // The extra parentheses keep the commas of the array type and its values from being taken as
    // separate macro arguments.
    EXPECT_EQ(core.io_req_types(), (std::array<int32_t, 3>{1, 2, 10}));
    EXPECT_EQ(core.FindDiskAddress(1), nullptr);
    EXPECT_EQ(core.AppendReqLatencyMean(), 0u);
    EXPECT_EQ(core.ReadReqLatencyMean(), 0u);
}

// The test sets only the call time-out, so 5000 proves that it is carried through, while the
// connect time-out and the retry count are values the test never supplied.
TEST(ChunkServerClientImplTest, InitTwiceCreatesTheChannelOptionsOnce) {
    test::LogCapture log;
    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = 5000;
    ChunkServerClientImpl core(0);
    ASSERT_EQ(core.Init(&options), 0);
    EXPECT_TRUE(core.inited());
    // Kept as a pointer because the later checks compare identity: an equal but newly made options
    // object would fail them.
    const brpc::ChannelOptions* first = core.channel_options();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->protocol.name()), "baidu_std");
    EXPECT_EQ(first->timeout_ms, 5000);
    EXPECT_EQ(first->connect_timeout_ms, 1000);
    EXPECT_EQ(first->max_retry, 3);
    EXPECT_EQ(core.rpc_timeout_ms(), 5000);
    EXPECT_EQ(core.connect_timeout_ms(), 1000);
    EXPECT_EQ(core.max_retry(), 3);

    // Changes the same object that the second Init receives, so a second reading would show up as
    // 777 instead of 5000.
    options.cs_rpc_timeout_ms = 777;
    EXPECT_EQ(core.Init(&options), 0);
    EXPECT_EQ(core.channel_options(), first) << "made once";
    EXPECT_EQ(core.channel_options()->timeout_ms, 5000) << "the options are not read again";
    EXPECT_NE(log.Text().find("csimpl already init "), std::string::npos) << log.Text();

    // Shutdown clears the inited flag but leaves the options alive, and calling it again is a
    // harmless repeat that also returns 0.
    EXPECT_EQ(core.Shutdown(), 0);
    EXPECT_FALSE(core.inited());
    EXPECT_EQ(core.channel_options(), first) << "kept until destruction";
    EXPECT_EQ(core.Shutdown(), 0);
}

// Both getters parse the same text but treat the sub-queue differently: the data getter takes the
// number after "@", and the control getter writes 0 whatever the text says.
TEST(ChunkServerClientImplTest, DataAndControlAddressesOfAShard) {
    ChunkServerClientImpl core(0);
    const std::string text = "10.0.0.1:8200@3,10.0.0.2:8300";
    const Shard shard{5, 42, 2, &text, nullptr};

    LocalDiskAddress data;
    // Marker values: 1234 must survive the call, while 88 must be replaced by the 3 from the text.
    // Zeros would not tell an untouched field from a cleared one.
    data.shard_ver = 1234;
    data.sub_queue_id = 88;
    core.GetDataLocalDiskAddr(shard, &data);
    EXPECT_EQ(data.disk_id, 42u);
    EXPECT_EQ(data.shard_idx, 2u);
    EXPECT_EQ(data.addr, "10.0.0.1:8200");
    EXPECT_EQ(data.sub_queue_id, 3u);
    EXPECT_EQ(data.shard_ver, 1234u) << "not touched";

    LocalDiskAddress cntl;
    cntl.shard_ver = 1234;
    cntl.sub_queue_id = 88;
    core.GetControlLocalDiskAddr(shard, &cntl);
    EXPECT_EQ(cntl.disk_id, 42u);
    EXPECT_EQ(cntl.addr, "10.0.0.2:8300");
    EXPECT_EQ(cntl.sub_queue_id, 0u) << "always 0";
    EXPECT_EQ(cntl.shard_ver, 1234u);

    // Without a sub-queue in the text the caller's value stays.
    const std::string bare = "10.0.0.1:8200";
    LocalDiskAddress kept;
    // Here 88 must survive, since the text has no "@" part to replace it. A caller therefore has
    // to set a sensible sub-queue before the call.
    kept.sub_queue_id = 88;
    core.GetDataLocalDiskAddr(Shard{0, 1, 0, &bare, nullptr}, &kept);
    EXPECT_EQ(kept.addr, "10.0.0.1:8200");
    EXPECT_EQ(kept.sub_queue_id, 88u);

    // No text at all: empty addresses.
    LocalDiskAddress none;
    // Starts non-empty to show that the getter clears the address rather than leaving the old one
    // in place.
    none.addr = "stale";
    core.GetDataLocalDiskAddr(Shard{}, &none);
    EXPECT_EQ(none.addr, "");
}

// Gives each test a fresh client that was never initialised, since applying a map and looking up a
// vdisk do not need Init. The two channel members are never opened; only their addresses matter.
class NotifyTest : public testing::Test {
protected:
    void Apply(const std::vector<VDisk>& vdisks) {
        const auto rsp = MapResponse(vdisks);
        core_.NotifyCDMapChanged(&rsp);
    }
    // Stands for the channels the transports cache on first use.
    void CacheChannels(uint32_t id) {
        // A failed ASSERT returns from this helper only, not from the test that called it.
        DiskAddressInfo* d = core_.FindDiskAddress(id);
        ASSERT_NE(d, nullptr);
        d->rdma_channel = &rdma_;
        d->cs_channel = &cs_;
    }

    ChunkServerClientImpl core_{0};
    RdmaChannel rdma_;
    CSChannel cs_;
};

// Each row replaces "a:1@7,b:2" and states what remains. The rdma pointer lasts as long as the
// data address is the same, the cs pointer as long as the control address is the same, and a new
// sub-queue number alone drops neither. In the 70000 row the data address becomes empty, which
// counts as a change, so only the cs pointer stays.
TEST_F(NotifyTest, ChangesTable) {
    struct Case {
        const char* name;
        std::string new_text;
        std::string cntl_addr;
        std::string data_addr;
        uint32_t sub_queue_id;
        bool keeps_rdma;
        bool keeps_cs;
    };
    const Case cases[] = {
        {"same text", "a:1@7,b:2", "b:2", "a:1", 7, true, true},
        {"sub-queue only", "a:1@9,b:2", "b:2", "a:1", 9, true, true},
        {"sub-queue dropped", "a:1,b:2", "b:2", "a:1", 0, true, true},
        {"control changed", "a:1@7,c:3", "c:3", "a:1", 7, true, false},
        {"data changed", "d:4@7,b:2", "b:2", "d:4", 7, false, true},
        {"both changed", "d:4@8,c:3", "c:3", "d:4", 8, false, false},
        {"sub-queue out of range", "a:1@70000,b:2", "b:2", "", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own for each row, so that no row starts from the addresses or pointers
        // left by the one before.
        ChunkServerClientImpl core(0);
        const auto first = MapResponse({{7, "a:1@7,b:2"}});
        core.NotifyCDMapChanged(&first);
        DiskAddressInfo* d = core.FindDiskAddress(7);
        ASSERT_NE(d, nullptr);
        d->rdma_channel = &rdma_;
        d->cs_channel = &cs_;
        const auto second = MapResponse({{7, c.new_text}});
        core.NotifyCDMapChanged(&second);
        // Looked up again, so the checks do not depend on the entry staying at the same place
        // during the update.
        d = core.FindDiskAddress(7);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->cntl_addr, c.cntl_addr);
        EXPECT_EQ(d->data_addr, c.data_addr);
        EXPECT_EQ(d->sub_queue_id, c.sub_queue_id);
        EXPECT_EQ(d->rdma_channel, c.keeps_rdma ? &rdma_ : nullptr);
        EXPECT_EQ(d->cs_channel, c.keeps_cs ? &cs_ : nullptr);
    }
}

TEST_F(NotifyTest, NewVdisksAreInsertedAndOmittedOnesStay) {
    Apply({{1, "a:1@7,b:2"}, {2, "c:3@1,d:4"}});
    CacheChannels(2);
    // Vdisk 1 moves from first to second place in the list, so entries have to be matched by id
    // and not by position.
    Apply({{3, "e:5"}, {1, "a:1@7,b:2"}});  // 2 omitted, 3 new

    const DiskAddressInfo* two = core_.FindDiskAddress(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->data_addr, "c:3");
    EXPECT_EQ(two->cntl_addr, "d:4");
    EXPECT_EQ(two->sub_queue_id, 1u);
    EXPECT_EQ(two->rdma_channel, &rdma_) << "an omitted vdisk keeps everything";
    EXPECT_EQ(two->cs_channel, &cs_);

    const DiskAddressInfo* three = core_.FindDiskAddress(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->data_addr, "e:5");
    // A text with a single part serves as both data and control address, and without "@" the
    // sub-queue of a new entry is 0.
    EXPECT_EQ(three->cntl_addr, "e:5");
    EXPECT_EQ(three->sub_queue_id, 0u);
    EXPECT_EQ(three->rdma_channel, nullptr);
    EXPECT_EQ(three->cs_channel, nullptr);
}

// Covers three kinds of nothing: a response without a map, a null response, and a map with an
// empty list. None of them may erase vdisk 1.
TEST_F(NotifyTest, ResponsesWithoutVdisksChangeNothing) {
    Apply({{1, "a:1@7,b:2"}});
    ::store::ChunkDistributionMapResponse no_map;
    core_.NotifyCDMapChanged(&no_map);
    core_.NotifyCDMapChanged(nullptr);
    Apply({});
    const DiskAddressInfo* one = core_.FindDiskAddress(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->data_addr, "a:1");
    // Guards against an entry made from default values, which would have appeared under id 0.
    EXPECT_EQ(core_.FindDiskAddress(0), nullptr);
}

// The mend: a sub-queue beyond 16 bits is not cut down; the vdisk gets no
// data address (its data-path requests then fail) and an error names it.
TEST_F(NotifyTest, SubQueueBeyondSixteenBitsIsRefusedWithAnError) {
    // Must exist before the map is applied, because the error is written while the text is being
    // parsed.
    test::LogCapture log;
    Apply({{31, "a:1@70000,b:2"}});
    const DiskAddressInfo* d = core_.FindDiskAddress(31);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data_addr, "");
    // Cutting 70000 down to 16 bits would have given 70000 - 65536 = 4464, a plausible but wrong
    // queue; 0 shows that this did not happen.
    EXPECT_EQ(d->sub_queue_id, 0u);
    EXPECT_EQ(d->cntl_addr, "b:2") << "the control address is unaffected";

    int errors = 0;
    for (const auto& l : log.Lines()) {
        if (l.severity != 4) continue;
        ++errors;
        EXPECT_EQ(l.channel, "chunkclient");
        // The blanks on both sides make the match exact, so that an id such as 310 would not pass
        // for 31.
        EXPECT_NE(l.message.find(" disk_id=31 "), std::string::npos) << l.message;
        EXPECT_NE(l.message.find("a:1@70000,b:2"), std::string::npos) << l.message;
    }
    EXPECT_EQ(errors, 1);

    // The getter parses the shard's own text and must apply the same rule as the map. The
    // difference is in the sub-queue: the table entry holds 0, while here the caller's 5 is left
    // alone.
    const std::string text = "a:1@70000,b:2";
    LocalDiskAddress addr;
    addr.sub_queue_id = 5;
    core_.GetDataLocalDiskAddr(Shard{0, 31, 0, &text, nullptr}, &addr);
    EXPECT_EQ(addr.addr, "");
    EXPECT_EQ(addr.sub_queue_id, 5u) << "no number taken";
}

TEST(ChunkServerClientImplTest, CreateRequestLatencyPairsAreSeparate) {
    // Installed before the client is built, so that any time read during construction also comes
    // from the test clock. Times are in nanoseconds, so this starts at 500 seconds.
    common::ScopedTestClock clock(500 * 1000000000ull);
    ChunkServerClientImpl core(0);
    core.RecordAppendReqLatency(3000);
    core.RecordAppendReqLatency(5000);
    core.RecordReadReqLatency(10);
    // (3000 + 5000) / 2 = 4000; the read sample of 10 would have lowered it if the two shared one
    // recorder.
    EXPECT_EQ(core.AppendReqLatencyMean(), 4000u);
    EXPECT_EQ(core.ReadReqLatencyMean(), 10u);
    // Sixteen seconds later the samples no longer count, and both means return to 0 instead of
    // keeping their last value.
    clock.Advance(16 * 1000000000ull);
    EXPECT_EQ(core.AppendReqLatencyMean(), 0u);
    EXPECT_EQ(core.ReadReqLatencyMean(), 0u);
}

// A vdisk whose text has three or more parts has no control address: every
// RPC request for it fails to make a channel. The two lines that say so are
// rate-limited, so a caller retrying in its poll loop cannot flood the log.
long FrozenLimitClock() { return 1000; }

TEST(ChunkServerClientImplTest, RequestsForAVdiskWithoutControlAddressLogAtMost60LinesEachPer10s) {
    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = 300;
    ChunkServerClientImpl core(0);
    ASSERT_EQ(core.Init(&options), 0);
    // Three comma-separated parts, which leaves the control address empty although the vdisk
    // itself is in the table.
    const auto rsp = MapResponse({{7, "10.0.0.1:8200@0,10.0.0.2:8300,10.0.0.3:8400"}});
    core.NotifyCDMapChanged(&rsp);
    ASSERT_NE(core.FindDiskAddress(7), nullptr);
    EXPECT_EQ(core.FindDiskAddress(7)->cntl_addr, "");
    // With the limiter's time standing still, all 500 requests fall into one window, so the
    // expected counts are exact however slowly the test runs.
    common::SetLogLimitClock(&FrozenLimitClock);
    test::LogCapture log;
    for (int i = 0; i < 500; ++i) {
        SingleChunkIORequest req;
        req.op_ = OP_READ;
        req.address_.disk_id = 7;
        req.data_length_ = 4096;
        // The failure is reported by the return value, so the callback can be empty.
        ASSERT_EQ(core.AioReadChunkWithBrpc(&req, [](int, SingleChunkIORequest*, void*) {}, nullptr),
                  -error::kErrorConnectFail);
    }
    common::SetLogLimitClock(nullptr);
    int init_failed = 0;
    int create_failed = 0;
    for (const auto& l : log.Lines()) {
        if (l.channel != "chunkclient" || l.severity != 3) continue;
        // One failed request passes two log statements, each with its own limit. They are counted
        // apart, since a shared limit would give 60 in total rather than 60 of each.
        if (l.message.find("csbrpc init failed") != std::string::npos) ++init_failed;
        if (l.message.find("CreateChannel failed") != std::string::npos) ++create_failed;
    }
    EXPECT_EQ(init_failed, 60);
    EXPECT_EQ(create_failed, 60);
    EXPECT_EQ(core.cs_channel_count(), 0u) << "nothing kept";
}

// Stands in for a real completion: the counter shows whether a closure passed its call on.
void Count(int* n) { ++*n; }

// The done closures of asynchronous calls are counted until they have run;
// Shutdown waits for them at most twice the call time-out, and a closure
// that comes after that frees the controller and response without running
// the completion (so it touches nothing of the gone owner).
TEST(ChunkServerClientImplTest, ShutdownGivesUpCallsStillOwedAfterItsBound) {
    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = 1;  // a bound of 2 ms
    ChunkServerClientImpl core(0);
    ASSERT_EQ(core.Init(&options), 0);
    int ran = 0;
    // The completion would free controller and response; these are the test's own.
    brpc::Controller cntl;
    ::store::ChunkIOResponse response;
    google::protobuf::Closure* answered = core.Tracked(brpc::NewCallback(&Count, &ran), &cntl, &response);
    // Controller, response and event request are on the heap because this closure runs after
    // Shutdown has given up, and then frees them itself.
    google::protobuf::Closure* late =
        core.Tracked(brpc::NewCallback(&Count, &ran), new brpc::Controller, new ::store::ChunkIOResponse,
                     new SingleChunkEventRequest);
    EXPECT_EQ(core.calls_in_flight(), 2u);
    // Run before Shutdown, so it takes the normal path: the completion is called and the call
    // leaves the count.
    answered->Run();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(core.calls_in_flight(), 1u);
    test::LogCapture log;
    // Giving up on a call is not an error for the caller: the result is still 0, and only the log
    // tells of the one call left.
    EXPECT_EQ(core.Shutdown(), 0);
    EXPECT_NE(log.Text().find(" shutdown: 1 chunk server calls still in flight after 2 ms, their completions "
                              "will do nothing"),
              std::string::npos)
        << log.Text();
    late->Run();  // frees what it carries (LeakSanitizer checks)
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(core.calls_in_flight(), 0u);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
