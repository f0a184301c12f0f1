/*
 * Tests how a set of slot masters is parsed, searched for its leader and cooled down after errors.
 * Open asks a master for the leader, registers with the one named and follows redirects until a
 * master accepts, all are cooling down or the deadline passes. On a cool-down it hands back
 * through its second argument when to try again. A fake clock stands still unless a test advances
 * it or gives it a step per reading, which makes those times exact.
 */
#include "kv/indexserver/kv_master/master_cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/net_util/net_util.h"
#include "indexserver/slot_master_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace testing;

// Builds the expected endpoint with the same address parser the code under test relies on; the
// port stays 0 if the text has none.
MasterEndPoint EP(const std::string& text) {
    uint16_t port = 0;
    const uint32_t addr = common::StrToInAddr(text, &port);
    return {addr, port};
}

TEST(MasterClusterTest, SplitEndPoint) {
    const MasterEndPoint none{0, 0};
    // Commas and semicolons both separate, and a space after one is ignored. An empty entry is
    // kept as the all-zero endpoint, a host name keeps its port but gets address 0, and port 65535
    // is treated like a missing port.
    const struct {
        std::string list;
        std::vector<MasterEndPoint> endpoints;  // in any order
    } cases[] = {
        {"192.0.2.1:7000,192.0.2.2:7000;192.0.2.3:7000",
         {EP("192.0.2.1:7000"), EP("192.0.2.2:7000"), EP("192.0.2.3:7000")}},
        {"192.0.2.1:7000, 192.0.2.2:7000", {EP("192.0.2.1:7000"), EP("192.0.2.2:7000")}},
        {"", {none}},
        {"192.0.2.1:7000,,192.0.2.2:7000",
         {EP("192.0.2.1:7000"), none, EP("192.0.2.2:7000")}},
        {"192.0.2.1", {{common::StrToInAddr("192.0.2.1"), 0}}},
        {"192.0.2.1:65535", {{common::StrToInAddr("192.0.2.1"), 0}}},
        {"master.example:7000", {{0, htons(7000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto got = MasterCluster::SplitEndPoint(c.list);
        auto want = c.endpoints;
        // The split promises no order, so both sides are sorted before comparing.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(MasterClusterTest, BackoffByErrorCode) {
    // Codes arrive negated. Network failures wait 2000 or 200 ms, other errors 100 ms and success
    // nothing. INT32_MIN has no positive counterpart, so it checks that the lookup copes with a
    // value that cannot be negated.
    const struct {
        int32_t code;
        bool network;
        int32_t backoff;
    } cases[] = {{0, false, 0},        {-112, true, 2000},    {-2003, true, 2000},
                 {-111, true, 200},    {-1008, true, 200},    {-2004, true, 200},
                 {-3002, true, 200},   {-13212, false, 100},  {-13101, false, 100},
                 {-1019, false, 100},  {INT32_MIN, false, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsNetworkFailure(c.code), c.network) << c.code;
        EXPECT_EQ(ErrorBackoffMs(c.code), c.backoff) << c.code;
    }
}

class MasterSetTest : public ::testing::Test {
protected:
    // An hour ahead on the fake clock, so Open ends by its outcome and not by its deadline.
    SteadyClock::time_point Far() { return clock_.Now() + 1h; }

    ServerShards shards_;
    FakeClock clock_;
};

TEST_F(MasterSetTest, RedirectChainAcrossThreeMastersAndCloseUnregistersEachOnce) {
    auto a = StartMaster(), b = StartMaster(), c = StartMaster();
    a->SetRedirect(b->Address());
    b->SetRedirect(c->Address());
    // All three name a as leader, so whichever is asked first, registration starts at a and goes
    // on to b and then c.
    a->SetLeader(a->Address());
    b->SetLeader(a->Address());
    c->SetLeader(a->Address());
    MasterCluster set(OptionsFor(a->Address() + "," + b->Address() + ";" + c->Address()),
                      clock_.Fn());
    SteadyClock::time_point retry = clock_.Now();
    ASSERT_TRUE(set.Open(Far(), &retry).ok());
    EXPECT_EQ(set.Leader(), EP(c->Address()));
    EXPECT_EQ(c->Streams(), 1);
    // A master that redirects opens no stream.
    EXPECT_EQ(a->Streams() + b->Streams(), 0);

    // Keep-alives go to the recorded leader.
    slotmasterpb::KeepAliveResponse keepalive;
    ASSERT_TRUE(set.KeepAlive(&keepalive).ok());
    EXPECT_EQ(c->Calls(SimSlotMaster::kKeepAlive), 1);

    set.Close();
    set.Close();
    // The masters that only redirected are unregistered as well, and the second Close adds no
    // calls.
    for (auto* m : {a.get(), b.get(), c.get()}) EXPECT_EQ(m->Calls(SimSlotMaster::kUnregister), 1);
}

TEST_F(MasterSetTest, LeadersOutsideTheConfiguredListAreNotFollowed) {
    auto a = StartMaster(), stranger = StartMaster();
    const struct {
        const char* name;
        std::function<void()> script;
    } cases[] = {
        {"km_leader", [&] { a->SetLeader(stranger->Address()); }},
        {"new_leader", [&] {
             // Undoes the first case, so that the stranger is now named by the registration and
             // not by the leader query.
             a->SetLeader(a->Address());
             a->SetRedirect(stranger->Address());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        // A new set for each case, since a cool-down from the previous one would hide the result.
        MasterCluster set(OptionsFor(a->Address()), clock_.Fn());
        SteadyClock::time_point retry = clock_.Now();
        // The only master cools down after the refused answer.
        EXPECT_EQ(set.Open(Far(), &retry).code(), -error::kErrorKvServerMasterCooldown);
        EXPECT_EQ(retry, clock_.Now() + 100ms);
        // Neither a query nor a registration may reach a master that is not in the configured
        // list.
        EXPECT_EQ(stranger->Calls(SimSlotMaster::kRegister), 0);
        EXPECT_EQ(stranger->Calls(SimSlotMaster::kQueryLeader), 0);
    }
}

TEST_F(MasterSetTest, ALeaderQueryNamingNoLeaderCoolsTheMasterDownLikeAnyFailure) {
    auto a = StartMaster();
    a->SetLeader("");
    MasterCluster set(OptionsFor(a->Address()), clock_.Fn());
    // The clock moves on every reading, so a discovery that spun on the
    // answer would end at its deadline, after many queries.
    clock_.SetStep(1ms);
    const SteadyClock::time_point start = clock_.Now();
    SteadyClock::time_point retry = start;
    EXPECT_EQ(set.Open(start + 1s, &retry).code(), -error::kErrorKvServerMasterCooldown);
    EXPECT_EQ(a->Calls(SimSlotMaster::kQueryLeader), 1);
    // The cool-down of 100 ms starts a few clock readings after start. Ending below 110 ms means
    // fewer than ten readings at 1 ms each, so discovery stopped promptly.
    EXPECT_GT(retry, start + 100ms);
    EXPECT_LT(retry, start + 110ms);

    // Asked again once its cool-down is over.
    clock_.SetStep(0ms);
    // Exactly at the end of the cool-down, which already counts as over.
    clock_.Set(retry);
    a->SetLeader(a->Address());
    EXPECT_TRUE(set.Open(start + 1s, &retry).ok());
    EXPECT_EQ(a->Calls(SimSlotMaster::kQueryLeader), 2);
    EXPECT_EQ(set.Leader(), EP(a->Address()));
}

TEST_F(MasterSetTest, CoolDownsSteerDiscoveryAndHandBackTheEarliestEnd) {
    auto a = StartMaster();
    // Only the next query fails, with the host-down code that brings the 2000 ms cool-down.
    a->FailNext(SimSlotMaster::kQueryLeader, 112);
    {
        MasterCluster set(OptionsFor(a->Address()), clock_.Fn());
        SteadyClock::time_point retry = clock_.Now();
        EXPECT_EQ(set.Open(Far(), &retry).code(), -error::kErrorKvServerMasterCooldown);
        EXPECT_EQ(retry, clock_.Now() + 2000ms);
        // One millisecond short of the end, so the master must still be skipped.
        clock_.Advance(1999ms);
        EXPECT_EQ(set.Open(Far(), &retry).code(), -error::kErrorKvServerMasterCooldown);
        clock_.Advance(1ms);
        EXPECT_TRUE(set.Open(Far(), &retry).ok());
    }
    // Nobody listening: every master is refused, which a call reports as
    // EHOSTDOWN (the host-down cool-down); the earliest cool-down wins.
    MasterCluster set(OptionsFor(UnusedEndpoint() + "," + UnusedEndpoint()), clock_.Fn());
    SteadyClock::time_point retry = clock_.Now();
    EXPECT_EQ(set.Open(Far(), &retry).code(), -error::kErrorKvServerMasterCooldown);
    // The clock stands still, so both cool-downs end at the same moment.
    EXPECT_EQ(retry, clock_.Now() + 2000ms);
}

TEST_F(MasterSetTest, InvalidEndpointsAndEndlessRedirectsEnd) {
    MasterCluster none(OptionsFor(","), clock_.Fn());
    SteadyClock::time_point retry = clock_.Now();
    // With no usable endpoint the code differs from the cool-down one.
    EXPECT_EQ(none.Open(Far(), &retry).code(), -error::kErrorKvServerCannotLoadMasterEndpoint);

    // Two masters naming each other: bounded by the deadline only.
    auto a = StartMaster(), b = StartMaster();
    a->SetRedirect(b->Address());
    b->SetRedirect(a->Address());
    MasterCluster set(OptionsFor(a->Address() + "," + b->Address()), clock_.Fn());
    // Needed for the loop to end: the deadline can only arrive if reading the clock moves it. At
    // 10 ms a reading, 1 s is used up after about 100 readings.
    clock_.SetStep(10ms);
    const SteadyClock::time_point deadline = clock_.Now() + 1s;
    EXPECT_EQ(set.Open(deadline, &retry).code(), -ETIMEDOUT);
    // More than four registrations show that the redirects were followed round repeatedly, so a
    // redirect does not cool a master down.
    EXPECT_GT(a->Calls(SimSlotMaster::kRegister) + b->Calls(SimSlotMaster::kRegister), 4);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
