// The first whole slice: the simulated slot master assigns shards to the
// daemon in memory-store mode, and the client tool puts, gets, reads and
// deletes ranges, watches and notifies on them; a restarted daemon joins
// again and finds its data and its idle watchers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kv/indexserver/server_main/daemon_test_util.h"
#include "kvclient/kv_client.h"
#include "slotmaster/sim_slot_master.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::ExpectInOrder;
using testing::SortedLines;
using tools::SimSlotMaster;

class SlotMasterDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(master_.Start("127.0.0.1:0"), 0);
        master_.SetViewVersion(5);
        master_.AssignAll(endpoint_, 3);
        daemon_ = std::make_unique<Daemon>("127.0.0.1/32", port_,
                                           "[kvmaster]\nkm_addr_list = " + master_.Address() + "\n");
    }
    void TearDown() override {
        if (running_) Stop();
    }
    // Starts the daemon and waits until the master's three slots are open.
    void Start(size_t reports_before) {
        daemon_->Spawn({"-m"});
        running_ = true;
        ASSERT_TRUE(daemon_->WaitServing()) << daemon_->Stderr() << daemon_->Log();
        ASSERT_TRUE(master_.WaitReports(reports_before + 3, testing::kHangGuard)) << daemon_->Log();
        const auto reports = master_.Reports();
        for (size_t i = reports_before; i < reports_before + 3; ++i) {
            ASSERT_EQ(reports[i].slot_status_size(), 1);
            EXPECT_EQ(reports[i].slot_status(0).slot_sn(), static_cast<int>(i - reports_before + 1));
            EXPECT_EQ(reports[i].slot_status(0).state(), slotmasterpb::SlotStatus_State_READY);
            EXPECT_EQ(reports[i].slot_status(0).retry_ms(), 1000);
        }
    }
    void Stop() {
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Log();
        running_ = false;
    }
    // One command of the client tool; its calls may take seconds on a loaded machine.
    std::string Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", endpoint_, "--timeout-ms", "20000"});
        std::ostringstream out, err;
        tools::RunClient(args, out, err);
        return out.str() + err.str();
    }
    // Polls until the client's answer is `want`.
    bool Eventually(const std::vector<std::string>& args, const std::string& want) {
        return testing::PollUntil([&] { return Run(args) == want; });
    }

    SimSlotMaster master_;
    // Held for the whole case: the restart finds its port free.
    const testing::PortHolder port_holder_{testing::PortHolder::kReserved};
    const int port_ = port_holder_.port;
    std::string endpoint_ = "127.0.0.1:" + std::to_string(port_);
    std::unique_ptr<Daemon> daemon_;
    bool running_ = false;
};

TEST_F(SlotMasterDaemonTest, AssignedShardsServeAndComeBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(Start(0));
    EXPECT_EQ(master_.LastRegistration().host().node_name(), daemon_->node());
    EXPECT_EQ(SortedLines(Run({"shard-status"})),
              "shard 1 READY\nshard 2 READY\nshard 3 READY\n");

    for (const std::string shard : {"1", "2", "3"}) {
        SCOPED_TRACE(shard);
        EXPECT_EQ(Run({"put", shard, "k", "v" + shard, "r0", "a", "r1", "b", "r2", "c"}),
                  "code=0 msg=\n");
        EXPECT_EQ(Run({"get", shard, "k"}), "code=0 msg=\nk result=0 value=v" + shard + "\n");
        EXPECT_EQ(Run({"delete-range", shard, "r0", "r1"}), "code=0 msg=\n");
        EXPECT_EQ(Run({"range", shard, "r", "s"}),
                  "code=0 msg=\nr1 value=b\nr2 value=c\ncount=2 more=0\n");
    }
    EXPECT_EQ(Run({"shard-map"}).rfind("view_version=5\n", 0), 0u);

    // A watcher on each of two shards takes one event and leaves its record.
    const auto before_idle = std::chrono::system_clock::now();
    for (const std::string shard : {"2", "3"}) {
        SCOPED_TRACE(shard);
        std::string events;
        std::thread watcher([&] {
            events = Run({"watch", "--count", "1", "--heartbeat-ms", "50", shard, "w", "c" + shard});
        });
        // Not ASSERT: the watcher thread is joined either way.
        EXPECT_TRUE(Eventually({"list-watch", shard, "w"}, "code=0 msg=\nclient c" + shard + "\n"));
        EXPECT_EQ(Run({"notify", shard, "w", "n" + shard}), "code=0 msg=\nseq=1 watchers=1\n");
        watcher.join();
        EXPECT_NE(events.find("event seq=1 type=PUT key=w value=n" + shard), std::string::npos)
            << events;
    }

    // Moved away: the shard is gone from this server.
    master_.PushMigrate("127.0.0.1:1", {1}, 6);
    ASSERT_TRUE(master_.WaitReports(4, testing::kHangGuard)) << daemon_->Log();
    EXPECT_EQ(Run({"get", "1", "k"}).rfind("code=13602 ", 0), 0u);

    Stop();
    EXPECT_EQ(master_.Unregistrations(endpoint_), 1);

    ASSERT_NO_FATAL_FAILURE(Start(4));
    EXPECT_EQ(master_.Calls(SimSlotMaster::kRegister), 2);
    for (const std::string shard : {"1", "2", "3"})
        EXPECT_EQ(Run({"get", shard, "k"}), "code=0 msg=\nk result=0 value=v" + shard + "\n");
    const std::string listed = Run({"list-watch", "2", "w"}) + Run({"list-watch", "3", "w"});
    // Past the idle window the records are rightly gone: nothing to check then.
    if (testing::IdleRecordMustLive(before_idle)) {
        EXPECT_EQ(listed, "code=0 msg=\nclient c2\ncode=0 msg=\nclient c3\n");
    }
}

// A stop signal that comes while the daemon is still joining the cluster
// (its first leader query unanswered) ends it in order once the start is
// over.
TEST_F(SlotMasterDaemonTest, AStopSignalWhileJoiningEndsTheStartThenStopsInOrder) {
    const struct {
        const char* name;
        std::function<void()> script;
    } cases[] = {
        // Answered long after the daemon's call has given up on it.
        {"leader query answered late",
         [&] { master_.SetDelay(SimSlotMaster::kQueryLeader, 3000ms); }},
        {"leader query naming no leader",
         [&] {
             master_.SetDelay(SimSlotMaster::kQueryLeader, 0ms);
             master_.SetLeader("");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        const int queries = master_.Calls(SimSlotMaster::kQueryLeader);
        daemon_->Spawn({"-m"});
        running_ = true;
        testing::PollUntil([&] { return master_.Calls(SimSlotMaster::kQueryLeader) > queries; });
        ASSERT_GT(master_.Calls(SimSlotMaster::kQueryLeader), queries) << daemon_->Log();
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Log();
        running_ = false;
        ExpectInOrder(daemon_->Log(), {
            "Server started successfully, listening: " + endpoint_ + ", memstore=1",
            "IndexServer begin stop",
            "shard manager begin stop",
            "shard manager stop success",
            "IndexServer stop success",
            "explicit stop rpc server with status=1",
            "======== KV Server stopped. ========",
        });
    }
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
