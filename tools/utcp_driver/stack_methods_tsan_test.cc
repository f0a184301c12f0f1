// The stream walks while two other cores open and close streams: the dumps,
// the log flag and the flow counts are made by each core on its own table,
// so the walks stay correct and race-free (run under ThreadSanitizer). The
// stream queues one core frees and the other gets back from DPDK's heap are
// ordered by the heap's lock, which the sanitizer sees through utcp_heap.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utcp_driver/stack_methods_bed.h"
#include "utcp/tcp/tcp_stream.h"

namespace {

class StackMethodsChurn : public utcp_test::StackMethodsBed {
protected:
    std::vector<int> cores() const override { return {1, 2, 3}; }
};

// Cores 2 and 3 each keep one stream and open and close another, turn after
// turn, while the master answers dumps and flow counts.
TEST_F(StackMethodsChurn, WalksStayCorrectWhileTwoCoresOpenAndCloseStreams) {
    for (int core : {2, 3}) {
        ASSERT_NE(NewStream(core, "10.9.66.2", static_cast<uint16_t>(41000 + core), "10.9.66.9", 80), nullptr);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int core : {2, 3}) {
        churn.emplace_back([this, core, &stop] {
            // Opened in one pass between two turns, closed in the next: the
            // walks meet it in the table now and then.
            tcp_stream* open = nullptr;
            for (uint16_t i = 0; !stop.load() || open != nullptr; i++) {
                driver_.RunOnCore(core, [core, i, &open](mctx*) {
                    utcp_manager* m = g_utcp[core].load();
                    if (open != nullptr) {
                        DestroyTCPStream(m, open);
                        open = nullptr;
                        return;
                    }
                    open = CreateTCPStream(m, nullptr, 0, utcp_test::Ip("10.9.66.2"),
                                           htons(static_cast<uint16_t>(42000 + 1000 * core + i % 1000)),
                                           utcp_test::Ip("10.9.66.10"), htons(90));
                });
            }
        });
    }
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const std::string all = Ask("rpc_dump_session", "{}");
        // The kept streams are there every time; each core's churned one at
        // most once.
        EXPECT_NE(all.find("\"session id\":\"2:0\""), std::string::npos) << all;
        EXPECT_NE(all.find("\"session id\":\"3:0\""), std::string::npos) << all;
        size_t churned = 0;
        for (size_t at = all.find("\"dport\":90"); at != std::string::npos; at = all.find("\"dport\":90", at + 1)) {
            churned++;
        }
        EXPECT_LE(churned, 2u) << all;
        const std::string one = Ask("rpc_dump_session", "{\"session_id\":33554432}");
        EXPECT_EQ(one.find("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"session id\":\"2:0\""), 0u) << one;
        EXPECT_EQ(Ask("rpc_log_stream", "{\"id\":50331648,\"enable\":false}"), Result("true"));
        // Each churning core counts its kept stream and, between its two
        // passes, the churned one.
        const std::string counts = Ask("rpc_get_flow_cnt");
        bool known = false;
        for (int two : {1, 2}) {
            for (int three : {1, 2}) {
                known = known || counts == Result("[{\"flow cnt\":0,\"max flow\":64},{\"flow cnt\":" +
                                                  std::to_string(two) + ",\"max flow\":64},{\"flow cnt\":" +
                                                  std::to_string(three) + ",\"max flow\":64}]");
            }
        }
        EXPECT_TRUE(known) << counts;
    }
    stop.store(true);
    for (std::thread& t : churn) t.join();
    for (int core : {2, 3}) {
        EXPECT_TRUE(driver_.RunOnCore(core, [core](mctx*) { EXPECT_EQ(g_utcp[core].load()->flow_cnt, 1u); }));
    }
}

}  // namespace
