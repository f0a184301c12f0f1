/*
 * Tests cluster membership against a simulated slot master: joining, renewing the lease by
 * keep-alive, rejoining after failures, unregistering on close, and killing the process when the
 * lease runs out. Most tests inject a fake clock and a hand-run timer, so queued work happens only
 * when a test calls RunNext, which also moves the clock on by the task's delay. A test therefore
 * reads the next delay first, runs the task, then checks the call counts kept by the master. The
 * last test uses the real timer thread and real time instead.
 */
#include "kv/indexserver/cluster/cluster.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "indexserver/slot_master_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class ClusterTest : public ::testing::Test {
protected:
    // The timer works on clock_, so delays and the lease share one notion of time. The raw pointer
    // is taken before the move hands ownership to the cluster.
    void SetUp() override {
        auto timer = std::make_unique<ManualTimer>(&clock_);
        timer_ = timer.get();
        cluster_ = std::make_unique<Cluster>(std::move(timer), clock_.Fn());
    }
    // Joins the simulated master; the first keep-alive has run.
    void Join(int64_t ttl_ms = 10000) {
        // The master must exist before Open because the options need its address, and its TTL is
        // set first because Open itself sends the keep-alive that fixes the first lease. A failed
        // ASSERT here returns from Join only, not from the calling test.
        master_ = StartMaster();
        master_->SetTtl(ttl_ms);
        ASSERT_TRUE(cluster_->Open(OptionsFor(master_->Address())).ok());
        ASSERT_EQ(master_->Calls(SimSlotMaster::kKeepAlive), 1);
    }
    // Goes negative once the clock has passed the deadline.
    milliseconds LeaseLeft() {
        return std::chrono::duration_cast<milliseconds>(cluster_->lease_deadline() -
                                                        clock_.Now());
    }

    ServerShards shards_;
    // Declared before cluster_ and so destroyed after it; the cluster's timer refers to this
    // clock.
    FakeClock clock_;
    // Owned by cluster_, so it dangles once cluster_ is reset or replaced without a new assignment
    // here.
    ManualTimer* timer_ = nullptr;
    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<SimSlotMaster> master_;
};

TEST_F(ClusterTest, OpenTwiceAndAfterClose) {
    // A list of just a separator holds no usable endpoint. Open still succeeds, because a join
    // that fails is retried from the timer.
    ASSERT_TRUE(cluster_->Open(OptionsFor(",")).ok());
    EXPECT_EQ(cluster_->Open(OptionsFor(",")).code(), -error::kErrorKvLayerAlreadyInitialized);
    cluster_->Close();
    cluster_->Close();
    // Closing is final: the same object cannot be opened again.
    EXPECT_EQ(cluster_->Open(OptionsFor(",")).code(), -error::kErrorKvServerShutdown);
    // A task that still starts finds the membership closed and queues nothing.
    while (timer_->RunNext()) {
    }
}

TEST_F(ClusterTest, JoinBackoffDoublesUpToItsCeiling) {
    // No usable endpoint: every attempt fails at once and names no cool-down.
    ASSERT_TRUE(cluster_->Open(OptionsFor(",")).ok());
    // The first attempt is due at once, then the delay doubles from 10 ms and stays at 1280 ms.
    const int64_t want[] = {0, 10, 20, 40, 80, 160, 320, 640, 1280, 1280, 1280};
    for (int64_t ms : want) {
        ASSERT_EQ(timer_->Queued(), 1u);
        EXPECT_EQ(timer_->NextDelay().count(), ms);
        ASSERT_TRUE(timer_->RunNext());
    }
    // The delays add up to 1270 + 3 * 1280 = 5110 ms. Failed joins leave the initial 24-hour
    // deadline where it was, so exactly that much of it is used up.
    EXPECT_EQ(LeaseLeft(), milliseconds(86400000 - 5110));
}

TEST_F(ClusterTest, KeepAliveIntervalFollowsTheLease) {
    // The interval is a third of the lease but at least 100 ms: 10000 gives 3333, while 200 would
    // give 66 and is raised to 100.
    const struct {
        int64_t ttl;
        int64_t lo, hi;  // the call's own duration comes off the lease
    } cases[] = {{10000, 3300, 3333}, {300, 100, 100}, {200, 100, 100}, {150, 100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl);
        // Each case needs a fresh cluster, since a closed one cannot be reopened. The old cluster
        // goes here, before Join replaces the master it talked to.
        SetUp();
        Join(c.ttl);
        EXPECT_GE(timer_->NextDelay().count(), c.lo);
        EXPECT_LE(timer_->NextDelay().count(), c.hi);
        EXPECT_LE(LeaseLeft().count(), c.ttl);
        EXPECT_GE(LeaseLeft().count(), c.ttl - 100);
        ASSERT_TRUE(timer_->RunNext());
        EXPECT_EQ(master_->Calls(SimSlotMaster::kKeepAlive), 2);
        cluster_->Close();
    }
}

TEST_F(ClusterTest, ThreeTimeoutsThenRejoin) {
    Join();
    // The third argument is the number of calls to fail, so the keep-alive after the rejoin
    // succeeds.
    master_->FailNext(SimSlotMaster::kKeepAlive, 1008, 3);
    ASSERT_TRUE(timer_->RunNext());  // attempt 0
    EXPECT_EQ(timer_->NextDelay().count(), 0);
    ASSERT_TRUE(timer_->RunNext());  // attempt 1
    EXPECT_EQ(timer_->NextDelay().count(), 0);
    ASSERT_TRUE(timer_->RunNext());  // attempt 2: the third failure
    // The first two timeouts are retried without delay; the third gives up on this master and
    // queues a join 50 ms later.
    EXPECT_EQ(timer_->NextDelay().count(), 50);
    EXPECT_EQ(master_->Calls(SimSlotMaster::kRegister), 1);
    // The failed keep-alives cooled the master down (200 ms from the last
    // one): the join waits for the end of that cool-down.
    ASSERT_TRUE(timer_->RunNext());
    EXPECT_EQ(master_->Calls(SimSlotMaster::kRegister), 1);
    // The join ran 50 ms into the 200 ms cool-down, so 150 ms remain and no registration was sent.
    EXPECT_EQ(timer_->NextDelay().count(), 150);
    ASSERT_TRUE(timer_->RunNext());
    EXPECT_EQ(master_->Calls(SimSlotMaster::kRegister), 2);
    EXPECT_EQ(master_->Streams(), 2);
    // One keep-alive from the first join, three failed ones and one from the rejoin.
    EXPECT_EQ(master_->Calls(SimSlotMaster::kKeepAlive), 5);
}

TEST_F(ClusterTest, KeepAliveErrorsRetryWithinTheLeaseOrRejoin) {
    Join();
    master_->FailNext(SimSlotMaster::kKeepAlive, 13000);  // not a disconnect
    ASSERT_TRUE(timer_->RunNext());
    // The failure does not extend the lease. About 3333 of 10000 ms are gone, so the retry comes
    // after roughly 6667 / 11 = 606 ms; the tolerance covers rounding.
    EXPECT_NEAR(timer_->NextDelay().count(), LeaseLeft().count() / 11, 1);
    ASSERT_TRUE(timer_->RunNext());  // attempt 1 succeeds
    // Back to a third of a renewed lease instead of the short retry delay.
    EXPECT_GT(timer_->NextDelay().count(), 3000);

    master_->FailNext(SimSlotMaster::kKeepAlive, 13212);  // not the leader: rejoin at once
    ASSERT_TRUE(timer_->RunNext());
    EXPECT_EQ(timer_->NextDelay().count(), 50);
    ASSERT_TRUE(timer_->RunNext());
    // Unlike after the timeouts, the first join attempt registers, so no cool-down stands in its
    // way.
    EXPECT_EQ(master_->Calls(SimSlotMaster::kRegister), 2);

    master_->ForgetRegistrations();  // registered=false: register again
    ASSERT_TRUE(timer_->RunNext());
    EXPECT_EQ(timer_->NextDelay().count(), 50);
    ASSERT_TRUE(timer_->RunNext());
    EXPECT_EQ(master_->Calls(SimSlotMaster::kRegister), 3);
    EXPECT_EQ(master_->Streams(), 3);
}

TEST_F(ClusterTest, CloseUnregistersEveryContactedMasterOnce) {
    auto other = StartMaster();
    master_ = StartMaster();
    // Whichever is asked first, both are contacted: one sends the server on
    // to the other.
    other->SetLeader(master_->Address());
    master_->SetLeader(master_->Address());
    master_->SetRedirect(other->Address());
    ASSERT_TRUE(cluster_->Open(OptionsFor(master_->Address() + "," + other->Address())).ok());
    cluster_->Close();
    cluster_->Close();
    EXPECT_FALSE(timer_->RunNext() && master_->Calls(SimSlotMaster::kKeepAlive) > 1);
    // Destroying the cluster before counting makes the checks cover both Close calls and the
    // destructor.
    cluster_.reset();
    EXPECT_EQ(master_->Calls(SimSlotMaster::kUnregister), 1);
    EXPECT_EQ(other->Calls(SimSlotMaster::kUnregister), 1);
}

// A file that cannot be opened reads as an empty string, so the search for the log line fails
// rather than this helper.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(ClusterTest, LostLeaseEndsTheProcessWithSigkill) {
    // The process has RPC threads: children start afresh and find the files
    // by the parent's process id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("tevo-lease-" + std::to_string(in_child ? getppid() : getpid())))
                                 .string();
    // Each lose function runs only in the child and must bring the lease to its end. In the first
    // case the clock lands exactly on the 24-hour deadline, which already counts as lost.
    const struct {
        const char* name;
        std::function<void()> lose;
        std::string line;
    } cases[] = {
        {"no master before the first lease ends",
         [this] {
             ASSERT_TRUE(cluster_->Open(OptionsFor(",")).ok());
             clock_.Advance(std::chrono::hours(24));
             timer_->RunNext();
         },
         "\ntevo fatal `lost heartbeat with master lost more than 86400000 ms, deadline "
         "reached. server exit.' failed at cluster.cc:"},
        {"a lease of 0",
         [this] {
             Join(1000);
             // The next keep-alive succeeds but grants no time, so the process must end within
             // that same task.
             master_->SetTtl(0);
             timer_->RunNext();
         },
         "\ntevo fatal `lost heartbeat with master lost more than "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index gives each case its own file, and parent and child compute the same name.
        const std::string out = base + "-" + std::to_string(&c - cases) + ".out";
        // Exit code 3 means the redirect failed and 4 that the process survived; neither is a
        // signal, so both fail the check. SIGKILL leaves no chance to flush, so the message must
        // reach the file before it.
        EXPECT_EXIT(
            {
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
                c.lose();
                std::_Exit(4);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // Log lines without a log settings file go to standard output too.
        EXPECT_NE(("\n" + ReadAll(out)).find(c.line), std::string::npos) << ReadAll(out);
        std::filesystem::remove(out);
    }
}

// The real timer thread: keep-alives run on their own until Close.
TEST(ClusterTimerTest, KeepsTheLeaseOnItsThreadUntilClosed) {
    ServerShards shards;
    auto master = StartMaster();
    // A 300 ms lease gives a keep-alive about every 100 ms, which keeps the test short.
    master->SetTtl(300);
    {
        Cluster cluster;
        ASSERT_TRUE(cluster.Open(OptionsFor(master->Address())).ok());
        // Waits up to about 5 seconds, far more than three keep-alives need, so a slow machine
        // does not fail the test.
        for (int i = 0; i < 500 && master->Calls(SimSlotMaster::kKeepAlive) < 3; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_GE(master->Calls(SimSlotMaster::kKeepAlive), 3);
        cluster.Close();
        const int after_close = master->Calls(SimSlotMaster::kKeepAlive);
        // Long enough for two more intervals; the one extra call allowed below is a keep-alive
        // already under way when Close ran.
        std::this_thread::sleep_for(milliseconds(250));
        EXPECT_LE(master->Calls(SimSlotMaster::kKeepAlive), after_close + 1);
    }
    EXPECT_EQ(master->Calls(SimSlotMaster::kUnregister), 1);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
