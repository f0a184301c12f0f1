// The index server in normal mode end to end: its shard databases on the
// simulated stream file system, their bytes in the simulated chunk store,
// its slots from the simulated slot master, driven by the client tool. Every
// case runs over both chunk transports (the data path on kernel TCP, and the
// RPC library). The binary runs under test/netns-run.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "kv/indexserver/server_main/normal_mode_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::NormalModeCluster;
using testing::NormalModeOptions;
using testing::SortedLines;

std::string AllReady(int shards) {
    std::string want;
    for (int s = 1; s <= shards; ++s) want += "shard " + std::to_string(s) + " READY\n";
    return SortedLines(want);
}

class NormalModeTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        NormalModeOptions options;
        options.rpc_chunk = GetParam();
        cluster_ = std::make_unique<NormalModeCluster>(options);
        ASSERT_EQ(cluster_->StartPeers(), "");
    }
    void TearDown() override {
        if (daemon_ != nullptr && daemon_->pid() > 0) {
            daemon_->Signal(SIGTERM);
            EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
        }
    }
    void Start(size_t reports_before = 0) {
        daemon_ = cluster_->MakeDaemon(node_);
        node_ = daemon_->node();
        ASSERT_TRUE(cluster_->StartDaemon(daemon_.get(), reports_before + 8));
    }
    void Stop() {
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    }
    std::string Run(std::vector<std::string> args) { return cluster_->Run(std::move(args)); }
    // The state the latest report of the daemon on control port `port` (0:
    // any) gave the slot.
    slotmasterpb::SlotStatus_State LastState(int slot, int port = 0) {
        slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
        for (const auto& report : cluster_->master.Reports())
            for (const auto& st : report.slot_status())
                if (st.slot_sn() == slot && (port == 0 || st.host().port() == port))
                    state = st.state();
        return state;
    }

    std::unique_ptr<NormalModeCluster> cluster_;
    std::unique_ptr<Daemon> daemon_;
    std::string node_;
};

TEST_P(NormalModeTest, TheFirstWholeSliceLivesInTheStreamFileSystemAndComesBackAfterARestart) {
    Start();
    EXPECT_EQ(SortedLines(Run({"shard-status"})), AllReady(8));
    for (int s = 1; s <= 8; ++s) {
        const std::string shard = std::to_string(s);
        SCOPED_TRACE(shard);
        EXPECT_EQ(Run({"put", shard, "k", "v" + shard, "r0", "a", "r1", "b", "r2", "c"}),
                  "code=0 msg=\n");
        EXPECT_EQ(Run({"get", shard, "k"}), "code=0 msg=\nk result=0 value=v" + shard + "\n");
        EXPECT_EQ(Run({"delete-range", shard, "r0", "r1"}), "code=0 msg=\n");
        EXPECT_EQ(Run({"range", shard, "r", "s"}),
                  "code=0 msg=\nr1 value=b\nr2 value=c\ncount=2 more=0\n");
    }
    std::string events;
    std::thread watcher([&] {
        events = Run({"watch", "--count", "1", "--heartbeat-ms", "50", "3", "w", "c3"});
    });
    ASSERT_TRUE(cluster_->Eventually({"list-watch", "3", "w"}, "code=0 msg=\nclient c3\n"));
    EXPECT_EQ(Run({"notify", "3", "w", "n3"}), "code=0 msg=\nseq=1 watchers=1\n");
    watcher.join();
    EXPECT_NE(events.find("event seq=1 type=PUT key=w value=n3"), std::string::npos) << events;

    for (int s = 1; s <= 8; ++s) {
        const std::string dir = "DBFS/index-" + std::to_string(s);
        SCOPED_TRACE(dir);
        tools::SimEntry entry;
        ASSERT_TRUE(cluster_->streamfs.Lookup(dir, &entry));
        std::string current;
        ASSERT_TRUE(cluster_->FileBytes(dir + "/CURRENT", &current));
        ASSERT_EQ(current.rfind("MANIFEST-", 0), 0u) << "[" << current << "] " << current.size();
        std::string manifest;
        EXPECT_TRUE(cluster_->FileBytes(dir + "/" + current.substr(0, current.size() - 1), &manifest));
        EXPECT_FALSE(manifest.empty());
        EXPECT_TRUE(cluster_->streamfs.Lookup(dir + "/LOCK", &entry));
    }

    // A new daemon on the same node name finds every key and the idle watcher.
    Stop();
    Start(8);
    for (int s = 1; s <= 8; ++s) {
        const std::string shard = std::to_string(s);
        EXPECT_EQ(Run({"get", shard, "k", "r1"}),
                  "code=0 msg=\nk result=0 value=v" + shard + "\nr1 result=0 value=b\n");
    }
    EXPECT_EQ(Run({"list-watch", "3", "w"}), "code=0 msg=\nclient c3\n");
}

// A shard the slot master hands to a second daemon while the first holds it:
// the second cannot take the database's lock and reports the shard DOWN; the
// first keeps serving it.
TEST_P(NormalModeTest, AShardHeldByOneDaemonCannotBeOpenedByAnother) {
    Start();
    ASSERT_EQ(Run({"put", "1", "k", "first"}), "code=0 msg=\n");
    const int port2 = testing::PortHolder(false).port;
    const std::string endpoint2 = "127.0.0.1:" + std::to_string(port2);
    cluster_->master.AssignAll(endpoint2, 1);
    std::unique_ptr<Daemon> second = cluster_->MakeDaemon("", port2);
    ASSERT_TRUE(cluster_->StartDaemon(second.get(), 9));
    EXPECT_EQ(LastState(1, port2), slotmasterpb::SlotStatus_State_DOWN);
    EXPECT_NE(second->Log().find("already locked by others"), std::string::npos) << second->Log();
    EXPECT_EQ(Run({"get", "1", "k"}), "code=0 msg=\nk result=0 value=first\n");
    EXPECT_EQ(Run({"put", "1", "k", "still"}), "code=0 msg=\n");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(), 0) << second->Stderr();
    EXPECT_EQ(Run({"get", "1", "k"}), "code=0 msg=\nk result=0 value=still\n");
}

// A client whose lease is gone may not write on: the daemon ends at once.
TEST_P(NormalModeTest, ADroppedLeaseEndsTheDaemon) {
    Start();
    ASSERT_EQ(Run({"put", "2", "k", "v"}), "code=0 msg=\n");
    const std::vector<uint32_t> clients = cluster_->streamfs.Clients();
    ASSERT_EQ(clients.size(), 1u);
    cluster_->streamfs.DropClient(clients[0]);
    EXPECT_EQ(daemon_->Wait(120s), 1000 + SIGKILL) << daemon_->Log();
    EXPECT_NE((daemon_->Log() + daemon_->Stderr()).find("Streamfs Client lost heartbeat."),
              std::string::npos)
        << daemon_->Log();
}

// Stopped under a write load: every caller's call ends before the client
// thread does (a hang is the test's time-out).
TEST_P(NormalModeTest, AStopUnderLoadEndsInOrder) {
    Start();
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string shard = std::to_string(w * 2 + 1 + i % 2);
                if (Run({"put", shard, "k" + std::to_string(i), "v"}) == "code=0 msg=\n") ++acked;
            }
        });
    }
    while (acked.load() < 40) std::this_thread::sleep_for(1ms);
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    stop = true;
    for (auto& t : writers) t.join();
    testing::ExpectInOrder(daemon_->Log(), {"IndexServer begin stop", "io workers joined",
                                            "database file systems shut down",
                                            "======== KV Server stopped. ========"});
}

INSTANTIATE_TEST_SUITE_P(Transports, NormalModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Rpc" : "DataPath";
                         });

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
