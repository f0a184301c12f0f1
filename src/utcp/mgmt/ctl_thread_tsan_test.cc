// Real threads: two cores capture into one session while the listing reads
// its counters and the dumper drains it; flow counts taken while the cores
// change their tables.
#include <gtest/gtest.h>
#include <rte_hash.h>
#include <rte_jhash.h>
#include <rte_mbuf.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/ctl_test_util.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/mgmt/pcap.h"

namespace {

using utcp_ctl_test::Cores;
using utcp_ctl_test::Request;
using utcp_ctl_test::Result;
using utcp_ctl_test::RpcBed;

// The two threads race, so how the packets split between captured and dropped is not fixed. Only
// the sum is checked at the end: it must equal the number of packets offered.
TEST(CtlThreadTsan, TwoCoresCaptureWhileTheListingReads) {
    const std::string err = utcp_ctl_test::StartBed();
    if (!err.empty()) GTEST_SKIP() << err;
    utcp_test::LogCapture log;
    pcap_set_session_buffers(512);
    ASSERT_EQ(init_pcap(), 0);
    RpcBed rpc;
    ASSERT_TRUE(rpc.ok());
    utcp_rpc_test::PrivateDir dir;
    pcap_flow_spec none{};
    const int id = create_pcap_session(UTCP_CAPTURE_RX, dir.File("rx.pcap").c_str(), &none, 0, nullptr);
    ASSERT_EQ(id, 0);

    rte_mempool* pool = rte_pktmbuf_pool_create("tsan-pkts", 63, 0, 0, 2048, SOCKET_ID_ANY);
    ASSERT_NE(pool, nullptr);
    constexpr int kBurst = 4;
    constexpr int kRounds = 500;
    std::vector<rte_mbuf*> pkts;
    // Two bursts of four packets, one burst per core; each packet is 60 bytes filled with its own
    // index, 0 to 7.
    for (int i = 0; i < 2 * kBurst; i++) {
        rte_mbuf* m = rte_pktmbuf_alloc(pool);
        ASSERT_NE(m, nullptr);
        memset(rte_pktmbuf_append(m, 60), i, 60);
        pkts.push_back(m);
    }
    std::atomic<int> done{0};
    std::vector<std::thread> cores;
    for (int c = 0; c < 2; c++) {
        cores.emplace_back([&, c] {
            // Core 0 offers packets 0 to 3 and core 1 packets 4 to 7: the threads share the
            // session but no packet.
            for (int r = 0; r < kRounds; r++) capture_pkt(UTCP_CAPTURE_RX, pkts.data() + c * kBurst, kBurst);
            done++;
        });
    }
    const std::string list = Request(1, "rpc_pcap_list_sessions");
    // Only the head of the answer is compared, because the counters change while the cores run.
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"id\":0,";
    while (done.load() < 2) EXPECT_EQ(rpc.Ask(list).rfind(head, 0), 0u);
    for (std::thread& t : cores) t.join();
    // The session is destroyed once both cores have joined, and the dumper is joined before the
    // log is searched for the line with the final counts.
    ASSERT_EQ(destroy_pcap_session(id), 0);
    pcap_join_dumper();
    uint64_t captured = 0, dropped = 0;
    for (const std::string& l : log.Lines()) {
        unsigned long a, b;
        // sscanf gives 2 only when both numbers were read, so other log lines leave the totals
        // alone.
        if (sscanf(l.c_str(), "2|pcap: captured:%lu dropped:%lu for session:0", &a, &b) == 2) {
            captured = a;
            dropped = b;
        }
    }
    // 2 cores * 4 packets * 500 rounds = 4000 packets.
    EXPECT_EQ(captured + dropped, uint64_t{2 * kBurst * kRounds});
    for (rte_mbuf* m : pkts) rte_pktmbuf_free(m);
    rte_mempool_free(pool);
    uninit_pcap();
}

TEST(CtlThreadTsan, FlowCountsWhileTheCoresChangeTheirTables) {
    const std::string err = utcp_ctl_test::StartBed();
    if (!err.empty()) GTEST_SKIP() << err;
    RpcBed rpc;
    ASSERT_TRUE(rpc.ok());
    ASSERT_EQ(create_ctl_thread(), 0);
    rte_hash* tables[2];
    for (int i = 0; i < 2; i++) {
        // DPDK refuses a second hash table under a name in use, so each table gets its own.
        const std::string name = "tsan-flows-" + std::to_string(i);
        rte_hash_parameters p{};
        p.name = name.c_str();
        p.entries = 64;
        p.key_len = sizeof(uint32_t);
        p.hash_func = rte_jhash;
        p.socket_id = SOCKET_ID_ANY;
        tables[i] = rte_hash_create(&p);
        ASSERT_NE(tables[i], nullptr);
    }
    CPU_ZERO(&CONFIG.cpu_mask);
    CPU_SET(2, &CONFIG.cpu_mask);
    CPU_SET(3, &CONFIG.cpu_mask);
    CONFIG.max_concurrency = 10;
    {
        // Each core opens and closes a stream every turn.
        Cores cores({2, 3}, false, [&tables](size_t i, utcp_manager*) {
            // The key is added and removed within one turn, so a count taken between turns is 0,
            // as expected below.
            const uint32_t k = 7;
            rte_hash_add_key(tables[i], &k);
            rte_hash_del_key(tables[i], &k);
        });
        cores.Manager(0).tcp_flow_table = tables[0];
        cores.Manager(1).tcp_flow_table = tables[1];
        for (int r = 0; r < 20; r++) {
            EXPECT_EQ(rpc.Ask(Request(r, "rpc_get_flow_cnt")),
                      Result(r, "[{\"flow cnt\":0,\"max flow\":10},{\"flow cnt\":0,\"max flow\":10}]"));
        }
    }
    // The cores went out of scope above and the control thread stops here, before the tables they
    // used are freed.
    kill_ctl_thread();
    for (rte_hash* t : tables) rte_hash_free(t);
}

}  // namespace
