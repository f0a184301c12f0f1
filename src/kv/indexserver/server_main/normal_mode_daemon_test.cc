// The index server in normal mode end to end: its shard databases on the
// simulated stream file system, their bytes in the simulated chunk store,
// its slots from the simulated slot master, driven by the client tool. Every
// case runs over both chunk transports (the data path on kernel TCP, and the
// RPC library). The binary runs under test/netns-run.
#include <gtest/gtest.h>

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
    std::string Run(std::vector<std::string> args) { return cluster_->Run(std::move(args)); }

    std::unique_ptr<NormalModeCluster> cluster_;
    std::unique_ptr<Daemon> daemon_;
    std::string node_;
};

TEST_P(NormalModeTest, TheFirstWholeSliceKeepsEveryShardInTheStreamFileSystem) {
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
}

INSTANTIATE_TEST_SUITE_P(Transports, NormalModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Rpc" : "DataPath";
                         });

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
