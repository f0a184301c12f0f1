/*
 * Tests the client for a single slot master, from its pure helpers to its calls against a
 * simulated master. Calls return a Result holding an error and, where the master names one, a new
 * leader; registration comes before the slot subscription, which opens a stream. The long test
 * runs one client through leader query, redirect, registration, subscription, keep-alive and
 * close, so its steps depend on the state left by earlier ones.
 */
#include "kv/indexserver/kv_master/kv_master.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <limits>

#include "common/net_util/net_util.h"

#include "indexserver/slot_master_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace testing;

// Time spent in the call comes off the lease, with a started millisecond counted as whole: 3000 ms
// less 2999999 us leaves 0. A latency that reaches the lease gives -1, which keeps it apart from a
// granted 0. A lease of 0 or less and a negative latency leave the value unchanged.
TEST(AmendMasterTTLTest, LeaseLeftAfterTheCall) {
    // The largest leases guard against overflow: turning them into microseconds would not fit in
    // an int64_t.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t ttl, latency_us, left;
    } cases[] = {
        {3000, 250000, 2750}, {3000, 2999999, 0},  {3000, 3000000, -1}, {3000, 3000001, -1},
        {0, 12345, 0},        {-5, 1, -5},         {1, 0, 1},           {kMax, 0, kMax},
        {kMax, 1, kMax - 1},  {kMax / 1000 + 1, 1000, kMax / 1000},     {5, -7, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AmendMasterTTL(c.ttl, c.latency_us), c.left) << c.ttl << " " << c.latency_us;
}

TEST(KVMasterTest, HostIdentityAndEndPoint) {
    slotmasterpb::Host host = tools::HostOf("10.0.0.1:8000");
    EXPECT_EQ(PbHostToStr(host), "10.0.0.1:8000");
    EXPECT_EQ(host.port(), 8000);

    MasterOptions options = OptionsFor("192.0.2.9:7000");
    options.node_endpoint = "10.0.0.1";  // no port
    KVMaster master(options);
    EXPECT_EQ(master.host().port(), 0);
    EXPECT_EQ(PbHostToStr(master.host()), "10.0.0.1:0");
    // An endpoint carries its port in network byte order, while Host.port() above is in host
    // order.
    EXPECT_EQ(master.EndPoint(), (MasterEndPoint{common::StrToInAddr("192.0.2.9"), htons(7000)}));
}

TEST(KVMasterTest, CallsWithoutStubsFailWith13000) {
    KVMaster master(OptionsFor("127.0.0.1:1"));  // never opened
    slotmasterpb::KeepAliveResponse keepalive;
    slotmasterpb::ReportPerformanceRequest perf;
    uint32_t interval = 0;
    // Errors from this layer are negated codes.
    const int32_t kInvalid = -error::kErrorKvLayerReceivedInvalidParameters;
    EXPECT_EQ(master.WhosLeader().error.code(), kInvalid);
    EXPECT_EQ(master.Register().error.code(), kInvalid);
    EXPECT_EQ(master.Unregister().error.code(), kInvalid);
    EXPECT_EQ(master.KeepAlive(&keepalive).error.code(), kInvalid);
    EXPECT_EQ(master.SubscribeSlots().error.code(), kInvalid);
    EXPECT_EQ(master.ReportPerf(perf, &interval).error.code(), kInvalid);
    master.Close();  // unregister fails; nothing else to do
}

TEST(KVMasterTest, CallsAgainstTheMaster) {
    ServerShards shards;
    auto sim = StartMaster();
    KVMaster master(OptionsFor(sim->Address()));
    ASSERT_TRUE(master.Open().ok());
    ASSERT_TRUE(master.Open().ok());  // nothing more to create

    KVMaster::Result leader = master.WhosLeader();
    ASSERT_TRUE(leader.error.ok());
    ASSERT_TRUE(leader.new_leader);
    EXPECT_EQ(PbHostToStr(*leader.new_leader), sim->Address());
    // No known leader is still an answer: new_leader is set but its address is 0, so a caller must
    // check the address before following it.
    sim->SetLeader("");
    leader = master.WhosLeader();  // answered without a leader: the empty Host
    ASSERT_TRUE(leader.new_leader);
    EXPECT_EQ(leader.new_leader->addr(), 0u);

    // A not-leader answer names the leader and leaves no stream.
    sim->SetRedirect("127.0.0.1:5555");
    KVMaster::Result reg = master.Register();
    EXPECT_EQ(reg.error.code(), -error::kErrorCurrentKvmasterIsNotLeader);
    ASSERT_TRUE(reg.new_leader);
    EXPECT_EQ(PbHostToStr(*reg.new_leader), "127.0.0.1:5555");
    EXPECT_EQ(master.stream_id(), brpc::INVALID_STREAM_ID);
    slotmasterpb::KeepAliveResponse keepalive;
    EXPECT_EQ(master.KeepAlive(&keepalive).error.code(),
              -error::kErrorCurrentKvmasterIsNotLeader);
    // Without this the registration below would be turned away again.
    sim->ClearRedirect();

    ASSERT_TRUE(master.Register().error.ok());
    EXPECT_EQ(sim->LastRegistration().host().node_name(), "slot-test-node");
    ASSERT_TRUE(master.SubscribeSlots().error.ok());
    const brpc::StreamId first = master.stream_id();
    ASSERT_TRUE(master.SubscribeSlots().error.ok());  // replaces the first stream
    EXPECT_NE(master.stream_id(), first);
    // The simulated master counts streams opened over time, so the replaced one is included.
    EXPECT_EQ(sim->Streams(), 2);

    sim->SetTtl(3000);
    sim->SetViewVersion(77);
    sim->SetPoolVersion(5);
    ASSERT_TRUE(master.KeepAlive(&keepalive).error.ok());
    EXPECT_TRUE(keepalive.registered());
    EXPECT_EQ(keepalive.pool_version(), 5);
    // The response already has the call's duration taken off, so it may be a little under the 3000
    // ms granted.
    EXPECT_GT(keepalive.ttl_ms(), 2000);
    EXPECT_LE(keepalive.ttl_ms(), 3000);
    // A keep-alive also passes the master's view version on to the shard router, not just to the
    // response.
    EXPECT_EQ(shards.router.GetViewVersion(), 77);

    sim->FailNext(SimSlotMaster::kKeepAlive, 13000, 1, "bad");
    // A fresh response, so a TTL still at 0 shows that a failed call fills in nothing.
    slotmasterpb::KeepAliveResponse untouched;
    EXPECT_EQ(master.KeepAlive(&untouched).error.code(), -13000);
    EXPECT_EQ(untouched.ttl_ms(), 0);

    master.Close();
    master.Reset();  // nothing left to close
    EXPECT_EQ(master.stream_id(), brpc::INVALID_STREAM_ID);
    // Close unregisters once, and the Reset after it does not repeat that.
    EXPECT_EQ(sim->Unregistrations(kNode), 1);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
