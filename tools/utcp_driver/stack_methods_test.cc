// The management methods that walk the cores' streams and sum their
// counters, through the running stack's server: the driver runs two cores
// over ring ports (the port bed: a jxbuf area, EAL), the master core polls
// the server, and a client on the Unix socket in the test's own directory
// asks. Each case in a namespace of its own (test/netns-run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "utcp_driver/stack_methods_bed.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/stack/utcp_api.h"

namespace {

using StackMethodsTest = utcp_test::StackMethodsBed;

const char* const kBrief10 =
    "{\"session id\":\"1:0\",\"saddr\":\"10.9.66.2\",\"daddr\":\"10.9.66.9\",\"sport\":40000,\"dport\":80,"
    "\"state\":\"TCP_ST_LISTEN\"}";
const char* const kBrief11 =
    "{\"session id\":\"1:1\",\"saddr\":\"10.9.66.2\",\"daddr\":\"10.9.66.10\",\"sport\":40001,\"dport\":81,"
    "\"state\":\"TCP_ST_LISTEN\"}";
const char* const kBrief20 =
    "{\"session id\":\"2:0\",\"saddr\":\"10.9.66.2\",\"daddr\":\"10.9.66.11\",\"sport\":40002,\"dport\":82,"
    "\"state\":\"TCP_ST_LISTEN\"}";

// The dumps, the stream log flag, the flow counts and the debug command,
// each walked on the core that owns the streams.
TEST_F(StackMethodsTest, StreamWalksRunOnEachCore) {
    tcp_stream* s10 = NewStream(1, "10.9.66.2", 40000, "10.9.66.9", 80);
    tcp_stream* s11 = NewStream(1, "10.9.66.2", 40001, "10.9.66.10", 81);
    tcp_stream* s20 = NewStream(2, "10.9.66.2", 40002, "10.9.66.11", 82);
    ASSERT_NE(s10, nullptr);
    ASSERT_NE(s11, nullptr);
    ASSERT_NE(s20, nullptr);
    ASSERT_EQ(s11->id, 16777217u);

    EXPECT_EQ(Ask("rpc_dump_session"), Error(-32602, "Invalid parameters"));
    const std::string all = Ask("rpc_dump_session", "{}");
    // Core order; a core's streams in its table's order.
    EXPECT_EQ(all.find(kBrief20), all.size() - strlen(kBrief20) - 2) << all;
    EXPECT_NE(all.find(kBrief10), std::string::npos) << all;
    EXPECT_NE(all.find(kBrief11), std::string::npos) << all;
    // The detailed form: the brief members, the send queue's counters (no
    // receive queue yet: no RecvSocket), the stream's variables; "level"
    // changes nothing.
    const std::string one = Ask("rpc_dump_session", "{\"session_id\":16777217,\"level\":3}");
    const std::string head = std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[") +
                             std::string(kBrief11).substr(0, strlen(kBrief11) - 1) +
                             ",\"SendSocket\":{\"tx queue snd seg error\":0,\"tx queue snd data pool no nbuf\":0,"
                             "\"tx queue hash\":18446744073709551615,\"tx split snd seg\":0,\"tx split rtx seg\":0,"
                             "\"tx no send window\":0,\"tx from backlog queue\":0,\"tx oustanding\":0,"
                             "\"tx ring empty\":0,\"tx length error\":0,\"tx free mbufs\":";
    EXPECT_EQ(one.substr(0, head.size()), head) << one;
    const std::string tail = ",\"tx snd queue len\":0,\"tx rtx queue len\":0,\"tx snd buf size\":" +
                             std::to_string(s11->send_vars->send_queue->size) +
                             "},\"Recv-Q\":0,\"Recv-Total-Q\":0,\"Send-Q\":0,\"snd_nxt\":" +
                             std::to_string(s11->snd_nxt) + ",\"rcv_nxt\":0,\"wscale\":\"" +
                             std::to_string(s11->send_vars->wscale_me) + "," +
                             std::to_string(s11->send_vars->wscale_peer) + "\",\"rto\":" +
                             std::to_string(s11->send_vars->rto) + ",\"mss\":" + std::to_string(s11->send_vars->mss) +
                             ",\"cwnd\":" + std::to_string(s11->send_vars->cwnd) + ",\"ssthresh\":" +
                             std::to_string(s11->send_vars->ssthresh) +
                             ",\"tcp_in\":0,\"tcp_out\":0,\"invalid_tcp_seq\":0,\"invalid_payload_len\":0,"
                             "\"full_peer_win\":0,\"xmit_queue_empty\":0,\"no_snd_seg\":0,\"retransmits\":0}]}";
    ASSERT_GE(one.size(), tail.size());
    EXPECT_EQ(one.substr(one.size() - tail.size()), tail) << one;
    EXPECT_EQ(one.find("RecvSocket"), std::string::npos);
    EXPECT_EQ(Ask("rpc_dump_session", "{\"session_id\":5}"), Result("[]"));
    EXPECT_EQ(Ask("rpc_dump_session", "{\"session\":5}"), Error(-32602, "Invalid parameters"));

    EXPECT_EQ(Ask("rpc_log_stream", "{\"id\":16777217,\"enable\":false}"), Result("true"));
    EXPECT_TRUE(driver_.RunOnCore(1, [&](mctx*) {
        EXPECT_EQ(s11->log_stream, 1);
        EXPECT_EQ(s10->log_stream, 0);
    }));
    EXPECT_EQ(Ask("rpc_log_stream", "{\"id\":16777217,\"enable\":true}"), Result("true"));
    EXPECT_TRUE(driver_.RunOnCore(1, [&](mctx*) { EXPECT_EQ(s11->log_stream, 0); }));
    EXPECT_EQ(Ask("rpc_log_stream", "{\"id\":1}"), Error(-32602, "Invalid parameters"));

    EXPECT_EQ(Ask("rpc_get_flow_cnt"),
              Result("[{\"flow cnt\":2,\"max flow\":64},{\"flow cnt\":1,\"max flow\":64}]"));

    // Unknown commands close nothing; a core without a context closes
    // nothing either.
    EXPECT_EQ(Ask("rpc_debug", "{\"cmd\":\"open\",\"ctx\":1,\"arg\":0}"), Result("-1"));
    EXPECT_EQ(Ask("rpc_debug", "{\"cmd\":\"close\",\"ctx\":3,\"arg\":0}"), Result("-1"));
    EXPECT_EQ(Ask("rpc_debug", "{\"cmd\":\"close\",\"ctx\":1}"), Error(-32602, "Invalid parameters"));
    // A socket of core 1 is closed there by its own socket call: a socket
    // without a connection answers -1 (ENOTCONN) and its slot is free after.
    int sockid = -1;
    EXPECT_TRUE(driver_.RunOnCore(1, [&](mctx* h) { sockid = utcp_socket(h, AF_INET, SOCK_STREAM, 0); }));
    ASSERT_GE(sockid, 0);
    EXPECT_EQ(Ask("rpc_debug", "{\"cmd\":\"close\",\"ctx\":1,\"arg\":" + std::to_string(sockid) + "}"),
              Result("-1"));
    EXPECT_TRUE(driver_.RunOnCore(1, [&](mctx* h) {
        errno = 0;
        EXPECT_EQ(utcp_close(h, sockid), -1);
        EXPECT_EQ(errno, EBADF) << "the debug close freed the slot";
    }));

    for (auto [core, s] : {std::pair{1, s10}, std::pair{1, s11}, std::pair{2, s20}}) {
        EXPECT_TRUE(driver_.RunOnCore(core, [&, core = core, s = s](mctx*) { DestroyTCPStream(g_utcp[core].load(), s); }));
    }
    EXPECT_EQ(Ask("rpc_dump_session", "{}"), Result("[]"));
}

// While core 2 is held between two turns, the dump waits for it: the walk
// of its table is its own, made at its next command point, and it sees the
// stream the core made before it let go.
TEST_F(StackMethodsTest, TheDumpWaitsForTheCoreThatOwnsTheTable) {
    ASSERT_NE(NewStream(1, "10.9.66.2", 40000, "10.9.66.9", 80), nullptr);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    tcp_stream* late = nullptr;
    std::thread holder([&] {
        driver_.RunOnCore(2, [&](mctx*) {
            held.store(true);
            while (!release.load()) std::this_thread::yield();
            late = CreateTCPStream(g_utcp[2].load(), nullptr, 0, utcp_test::Ip("10.9.66.2"), htons(40009),
                                   utcp_test::Ip("10.9.66.19"), htons(89));
        });
    });
    while (!held.load()) std::this_thread::yield();
    utcp_rpc_test::SendAll(fd_, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc_dump_session\",\"params\":{}}\n");
    // The master keeps polling meanwhile (it answers other requests).
    EXPECT_EQ(Ask("utcp_get_version").find("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"version\""), 0u);
    EXPECT_EQ(pending_, "");
    release.store(true);
    holder.join();
    ASSERT_NE(late, nullptr);
    const std::string all = NextLine();
    EXPECT_NE(all.find("\"session id\":\"1:0\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"session id\":\"2:0\""), std::string::npos) << all;
}

// The per-core counters summed over both cores, in both statistics
// methods; the queue filter of the device's extended statistics.
TEST_F(StackMethodsTest, CountersAreSummedOverTheCores) {
    for (int core : {1, 2}) {
        ASSERT_TRUE(driver_.RunOnCore(core, [core](mctx*) {
            utcp_manager* m = g_utcp[core].load();
            m->tcp_stat.tcp_in += 10 * core;
            m->tcp_stat.retransmits += core;
            m->nstat.net_ipv4_in.fetch_add(100 * core);
            m->nstat.net_eth_unknown_l3_pkts.fetch_add(core);
        }));
    }
    const std::string tcp = Ask("rpc_tcp_stats");
    EXPECT_NE(tcp.find("{\"tcp\":{\"tcp_in\":30,\"tcp_out\":"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("\"retransmits\":3,\"xmit_queue_empty\":"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("\"ipv4\":{\"ipv4_out\":"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("\"ipv4_in\":300,"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("\"unknown_l3_pkts\":3},\"debug statistics\":{\"nr delay freed sessions\":0}}"),
              std::string::npos)
        << tcp;
    EXPECT_EQ(Ask("rpc_tcp_stats", "{}"), Error(-32602, "Invalid parameters"));

    const std::string port = std::to_string(r0_->port);
    const std::string none = Ask("rpc_monitor_stats", "{\"port_id\":" + port + ",\"max_q_number\":0}");
    EXPECT_NE(none.find("{\"net_tcp_in\":30,"), std::string::npos) << none;
    EXPECT_NE(none.find("\"net_ipv4_in\":300,"), std::string::npos) << none;
    EXPECT_NE(none.find("\"net_eth_unknown_l3_pkts\":3,\"net_nr delay freed sessions\":0,\"driver_ipackets\":"),
              std::string::npos)
        << none;
    EXPECT_NE(none.find("\"mem_total_sz_numa[0]\":"), std::string::npos) << none;
    EXPECT_EQ(none.find("driver_rx_q"), std::string::npos) << none;
    EXPECT_EQ(none.find("driver_tx_q"), std::string::npos) << none;
    // One queue of the two: its receive and transmit counters only.
    const std::string one = Ask("rpc_monitor_stats", "{\"port_id\":" + port + ",\"max_q_number\":1}");
    EXPECT_NE(one.find("\"driver_rx_q0_packets\":"), std::string::npos) << one;
    EXPECT_NE(one.find("\"driver_tx_q0_packets\":"), std::string::npos) << one;
    EXPECT_EQ(one.find("driver_rx_q1"), std::string::npos) << one;
    EXPECT_EQ(one.find("driver_tx_q1"), std::string::npos) << one;
    EXPECT_EQ(Ask("rpc_monitor_stats", "{\"port_id\":77,\"max_q_number\":1}"), Error(-32603, "Method failed"));
    EXPECT_EQ(Ask("rpc_monitor_stats", "{\"port_id\":0}"), Error(-32602, "Invalid parameters"));
    // The answer of a control task comes through the control thread.
    EXPECT_EQ(Ask("rpc_echo"), Result("{\"head\":\"hello utcp\"}"));
}

// net_tap under the stack, counted as without rte_flow (this kernel refuses
// tap's rules): four cores, so four queues.
int WithoutFlow(uint16_t) { return 0; }

class StackMethodsTap : public utcp_test::StackRpcBed {
protected:
    std::vector<int> cores() const override { return {1, 2, 3, 4}; }
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        if (rte_vdev_init("net_tap0", "iface=tevotap102") != 0) GTEST_SKIP() << "no net_tap here";
        ASSERT_EQ(rte_eth_dev_get_port_by_name("net_tap0", &port_), 0);
        tap_ = true;
        utcp_port_seams seams{};
        seams.flow_support = WithoutFlow;
        utcp_port_set_seams(&seams);
        utcp_set_wall_clock(utcp_test::FastWall);
        StartStack("10.9.67.2", "t0");
    }
    void TearDown() override {
        StopStack();
        utcp_set_wall_clock(nullptr);
        utcp_port_set_seams(nullptr);
        // Tap's receive queues hold pool buffers: closed before the pools go.
        if (tap_) {
            rte_eth_dev_stop(port_);
            rte_eth_dev_close(port_);
        }
        dpdk_free_pools();
    }
    uint16_t port_ = 0;
    bool tap_ = false;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The per-queue counters of the first max_q_number queues of four: three
// receive and two transmit members a queue, none beyond the port's queues.
TEST_F(StackMethodsTap, TheQueueFilterOfFourQueues) {
    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(port_, &info), 0);
    ASSERT_EQ(info.nb_rx_queues, 4);
    ASSERT_EQ(info.nb_tx_queues, 4);
    struct Row {
        int max_q;
        size_t rx, tx;
        const char* last;  // the last queue shown ("" for none)
    };
    for (const Row& row : {Row{0, 0, 0, ""}, Row{1, 3, 2, "q0_"}, Row{3, 9, 6, "q2_"}, Row{4, 12, 8, "q3_"},
                           Row{9, 12, 8, "q3_"}}) {
        SCOPED_TRACE(row.max_q);
        const std::string answer = Ask("rpc_monitor_stats", "{\"port_id\":" + std::to_string(port_) +
                                                                ",\"max_q_number\":" + std::to_string(row.max_q) + "}");
        ASSERT_EQ(answer.find("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"net_tcp_in\":"), 0u) << answer;
        EXPECT_EQ(Count(answer, "\"driver_rx_q"), row.rx) << answer;
        EXPECT_EQ(Count(answer, "\"driver_tx_q"), row.tx) << answer;
        if (*row.last != '\0') {
            EXPECT_NE(answer.find(std::string("\"driver_rx_") + row.last + "packets\":"), std::string::npos) << answer;
            EXPECT_NE(answer.find(std::string("\"driver_tx_") + row.last + "bytes\":"), std::string::npos) << answer;
        }
    }
}

}  // namespace
