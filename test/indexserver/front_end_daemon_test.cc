// The daemon in memory-store mode, with shards 1 to 3 given by the simulated
// slot master, driven through the client tool: key-value round trips on several shards at
// once, refusals, the shard view and a whole watch round trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "indexserver/served_daemon_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;

class FrontEndDaemonTest : public testing::ServedDaemonTest {
protected:
    void SetUp() override { StartDaemon(); }
    Result Run(std::vector<std::string> args) { return Client(std::move(args)); }
};

TEST_F(FrontEndDaemonTest, KeyValueShardViewAndConsoleThroughTheClient) {
    EXPECT_EQ(Run({"shard-map"}).out, "view_version=0\n") << "no shard has been sent work yet";
    EXPECT_EQ(testing::SortedLines(Run({"shard-status"}).out),
              "shard 1 READY\nshard 2 READY\nshard 3 READY\n");

    std::vector<std::thread> callers;
    for (const std::string shard : {"1", "2", "3"}) {
        callers.emplace_back([this, shard] {
            for (int i = 0; i < 10; ++i) {
                const std::string v = shard + "-" + std::to_string(i);
                EXPECT_EQ(Run({"put", shard, "k", v, "r" + std::to_string(i % 3), shard}).out,
                          "code=0 msg=\n");
                EXPECT_EQ(Run({"get", shard, "k"}).out, "code=0 msg=\nk result=0 value=" + v + "\n");
            }
            EXPECT_EQ(Run({"range", shard, "r", "s"}).out,
                      "code=0 msg=\nr0 value=" + shard + "\nr1 value=" + shard + "\nr2 value=" +
                          shard + "\ncount=3 more=0\n");
            EXPECT_EQ(Run({"delete-range", shard, "r0", "r2"}).out, "code=0 msg=\n");
            EXPECT_EQ(Run({"range", shard, "r", "s"}).out,
                      "code=0 msg=\nr2 value=" + shard + "\ncount=1 more=0\n");
        });
    }
    for (auto& t : callers) t.join();

    // Two workers: shards 1 and 3 on worker 1, shard 2 on worker 0; every
    // worker has sub-queue 0 until the data path exists.
    EXPECT_EQ(Run({"shard-map"}).out,
              "view_version=0\nshard 1 subqueue 0\nshard 2 subqueue 0\nshard 3 subqueue 0\n");
    EXPECT_EQ(Run({"get", "8", "k"}).out,
              "code=13602 msg=index_shard_service not found for shard_sn = 8\n");
    EXPECT_EQ(Run({"get", "1", "absent"}).out, "code=-13601 msg=Unknown Error occured\n");
    const Result range = Run({"console", "config", "get", "--index_io_threads"});
    EXPECT_EQ(range.out, "index_io_threads=2\n");
}

TEST_F(FrontEndDaemonTest, WatchNotifyAcknowledgeAndFinish) {
    EXPECT_EQ(Run({"watch", "1", "k", "a/b"}).out,
              "code=-12305 msg=Received watch key with a client_cookie that holds \"/\".\n");
    Result watch;
    std::thread watcher(
        [&] { watch = Run({"watch", "--count", "1", "--heartbeat-ms", "50", "2", "k", "w1"}); });
    // Not ASSERT: the watcher thread is joined either way.
    EXPECT_TRUE(testing::PollUntil(
        [&] { return Run({"list-watch", "2", "k"}).out == "code=0 msg=\nclient w1\n"; }));
    EXPECT_EQ(Run({"notify", "2", "k", "v1"}).out, "code=0 msg=\nseq=1 watchers=1\n");
    watcher.join();
    EXPECT_NE(watch.out.find("event seq=1 type=PUT key=k value=v1 pre_value=\nack seq=1\n"),
              std::string::npos)
        << watch.out;
    std::string result;
    testing::PollUntil([&] {
        result = Run({"notify-result", "2", "k", "1"}).out;
        return result.find("status=FINISH") != std::string::npos;
    });
    EXPECT_EQ(result, "code=0 msg=\nstatus=FINISH\nack w1 result=0\n");
}

// Values past the shell's argument limit come from a file; one past the
// server's request limit is refused once, with its size and the limit, and
// the server logs the refusal.
TEST_F(FrontEndDaemonTest, AValueFromAFileAndOneOverTheServersLimit) {
    test::TempDir dir;
    const std::string mib = dir.path() + "/mib";
    const std::string value(1 << 20, 'm');
    std::ofstream(mib, std::ios::binary) << value;
    EXPECT_EQ(Run({"put", "--value-file", mib, "1", "big"}).out, "code=0 msg=\n");
    EXPECT_EQ(Run({"get", "1", "big"}).out, "code=0 msg=\nbig result=0 value=" + value + "\n");

    // The daemon keeps the library's default max_body_size of 64 MiB.
    const std::string over = dir.path() + "/over";
    std::ofstream(over, std::ios::binary) << std::string((64 << 20) + 1, 'o');
    const Result refused = Run({"put", "--value-file", over, "1", "over"});
    EXPECT_EQ(refused.status, tools::kClientRpcFailed) << refused.out;
    const std::string limit = " is over the server's max_body_size=67108864\n";
    ASSERT_NE(refused.out.find(limit), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.rfind("rpc failed: [1003] ", 0), 0u) << refused.out;
    // Said once: the call was not sent again.
    EXPECT_EQ(refused.out.find("rpc failed", 1), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("EOF"), std::string::npos) << refused.out;
    EXPECT_TRUE(testing::PollUntil([&] {
        return daemon->Log().find(" is over max_body_size (67108864 bytes): answered EREQUEST") != std::string::npos;
    })) << daemon->Log();
    EXPECT_EQ(Run({"get", "1", "over"}).out, "code=-13601 msg=Unknown Error occured\n");
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
