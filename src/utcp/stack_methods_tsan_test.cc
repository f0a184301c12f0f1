// The stream walks while another core opens and closes streams: the dumps,
// the log flag and the flow counts are made by each core on its own table,
// so the walks stay correct and race-free (run under ThreadSanitizer). One
// core churns: with two, ThreadSanitizer reports DPDK's heap (send queues
// freed by one core and allocated by the other through rte_malloc, whose
// lock it cannot see).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utcp/stack_methods_bed.h"
#include "utcp/tcp_stream.h"

namespace {

class StackMethodsChurn : public utcp_test::StackMethodsBed {
protected:
    std::vector<int> cores() const override { return {1, 2, 3}; }
};

// Cores 2 and 3 each keep one stream; core 2 opens and closes another, turn
// after turn, while the master answers dumps and flow counts and core 3 runs
// its turns.
TEST_F(StackMethodsChurn, WalksStayCorrectWhileACoreOpensAndClosesStreams) {
    for (int core : {2, 3}) {
        ASSERT_NE(NewStream(core, "10.9.66.2", static_cast<uint16_t>(41000 + core), "10.9.66.9", 80), nullptr);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int core : {2}) {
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
                                           htons(static_cast<uint16_t>(42000 + i % 1000)), utcp_test::Ip("10.9.66.10"),
                                           htons(90));
                });
            }
        });
    }
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const std::string all = Ask("rpc_dump_session", "{}");
        // The kept streams are there every time; the churned one at most
        // once.
        EXPECT_NE(all.find("\"session id\":\"2:0\""), std::string::npos) << all;
        EXPECT_NE(all.find("\"session id\":\"3:0\""), std::string::npos) << all;
        const size_t churned = all.find("\"dport\":90");
        EXPECT_TRUE(churned == std::string::npos || all.find("\"dport\":90", churned + 1) == std::string::npos) << all;
        const std::string one = Ask("rpc_dump_session", "{\"session_id\":33554432}");
        EXPECT_EQ(one.find("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"session id\":\"2:0\""), 0u) << one;
        EXPECT_EQ(Ask("rpc_log_stream", "{\"id\":50331648,\"enable\":false}"), Result("true"));
        const std::string counts = Ask("rpc_get_flow_cnt");
        EXPECT_TRUE(counts == Result("[{\"flow cnt\":0,\"max flow\":64},{\"flow cnt\":1,\"max flow\":64},"
                                     "{\"flow cnt\":1,\"max flow\":64}]") ||
                    counts == Result("[{\"flow cnt\":0,\"max flow\":64},{\"flow cnt\":2,\"max flow\":64},"
                                     "{\"flow cnt\":1,\"max flow\":64}]"))
            << counts;
    }
    stop.store(true);
    for (std::thread& t : churn) t.join();
    EXPECT_TRUE(driver_.RunOnCore(3, [](mctx*) {
        utcp_manager* m = g_utcp[3].load();
        EXPECT_EQ(m->flow_cnt, 1u);
    }));
}

}  // namespace
