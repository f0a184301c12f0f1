// The control thread: its tasks through the management methods, the ring's
// bound, unknown types and the stop.
#include <gtest/gtest.h>
#include <rte_hash.h>
#include <rte_jhash.h>
#include <rte_ring.h>

#include <string>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/testing/ctl_test_util.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_ctl_test::Cores;
using utcp_ctl_test::Error;
using utcp_ctl_test::Eventually;
using utcp_ctl_test::Request;
using utcp_ctl_test::Result;
using utcp_ctl_test::RpcBed;
using utcp_test::LogCapture;

uint64_t FixedTsc() { return 1000; }
// Never reached by the RCU wait's limit in these cases.
uint64_t HugeHz() { return UINT64_MAX / 2; }

class CtlThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string err = utcp_ctl_test::StartBed();
        if (!err.empty()) GTEST_SKIP() << err;
        static bool registered = false;
        if (!registered) {
            registered = true;
            sys_dpcmd_register(0, sys_dpcmd_get_cpu_usage);
        }
        utcp_set_tsc_source(FixedTsc, HugeHz);
        CPU_ZERO(&CONFIG.cpu_mask);
        ASSERT_TRUE(rpc_.ok());
        ASSERT_EQ(create_ctl_thread(), 0);
    }
    void TearDown() override {
        kill_ctl_thread();
        utcp_set_tsc_source(nullptr, nullptr);
    }

    // Keeps the control thread busy: a CPU-usage task waits for a core that
    // is held. Answered (id 99) once the core is released.
    void HoldThread(Cores& held) {
        CPU_SET(7, &CONFIG.cpu_mask);
        rpc_.Send(Request(99, "rpc_get_cpu_usage"));
        ASSERT_TRUE(Eventually([&] {
            utcp_rpc_server_poll();
            return held.Asked(0);
        }));
    }

    RpcBed rpc_;
};

// Echo and CPU usage are written by the control thread: the test thread
// only polls the server. The usage lists the stack's cores 2 and 5 only,
// each "cpu[N]" with its busy share in percent; core 6 runs and is asked,
// but is not the stack's.
TEST_F(CtlThreadTest, EchoAndCpuUsageAnsweredByTheControlThread) {
    {
        // One thread and ring at a time: a second start is refused and
        // leaves the first alone.
        LogCapture log;
        EXPECT_EQ(create_ctl_thread(), -1);
        EXPECT_TRUE(log.Has("0|ctl msg ring creation failed\n"));
    }
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_echo")), Result(1, "{\"head\":\"hello utcp\"}"));
    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_echo", "{}")), Error(2, -32602, "Invalid parameters"));

    Cores cores({2, 5, 6});
    const uint32_t busy[] = {25, 50, 75};
    for (size_t i = 0; i < 3; i++) {
        utcp_manager& m = cores.Manager(i);
        m.cpu_busy_cycles = busy[i];
        m.cpu_idle_cycles = 100 - busy[i];
        m.cpu_last_tsc = FixedTsc();
    }
    CPU_SET(2, &CONFIG.cpu_mask);
    CPU_SET(5, &CONFIG.cpu_mask);
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_get_cpu_usage")), Result(3, "[{\"cpu[2]\":25},{\"cpu[5]\":50}]"));
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_get_cpu_usage", "{}")), Error(4, -32602, "Invalid parameters"));
}

// "rpc_sync_arp" answers 0 while the control thread is still busy; the
// synchronisation runs afterwards, and the neighbour dump shows it.
TEST_F(CtlThreadTest, SyncArpAnswersAtOnceAndTheNeighbourDumpShowsItsWork) {
    utcp_test::ResetTables();
    utcp_test::ScratchDir dir;
    const std::string arp = dir.Write("arp",
                                      "IP address       HW type     Flags       HW address            Mask     Device\n"
                                      "10.0.0.7         0x1         0x2         02:00:00:00:00:07     *        eth0\n");
    const std::string route =
        dir.Write("route",
                  "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                  "eth1\t0005000A\tFE00000A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    utcp_neigh_set_proc_paths(arp.c_str(), route.c_str());
    sync_route_neighbour();

    Cores held({7}, true);
    HoldThread(held);
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_sync_arp")), Result(1, "0"));
    int hosts = 0;
    utcp_neigh_walk([](uint32_t, const uint8_t*, void* n) { ++*static_cast<int*>(n); },
                    [](int, int, const route_table*, void*) {}, &hosts);
    EXPECT_EQ(hosts, 0) << "the synchronisation ran before the answer";
    held.Release();
    EXPECT_EQ(rpc_.NextLine(), Result(99, "[{\"cpu[7]\":0}]"));

    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_dump_neigh")),
              Result(2, "[{\"ip\":\"10.0.0.7\",\"mac\":\"02:00:00:00:00:07\"},"
                        "{\"location\":\"table " +
                            std::to_string(utcp_neigh_bucket(utcp_test::Ip("10.0.5.0"))) +
                            ", entry location:0\",\"destination\":\"10.0.5.0\",\"getway\":\"10.0.0.254\","
                            "\"source\":\"192.168.1.1\",\"netmask\":\"255.255.255.0\",\"prefix\":24,"
                            "\"out_if\":\"eth1<1>\"}]"));
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_sync_arp", "[]")), Error(3, -32602, "Invalid parameters"));
    utcp_neigh_set_proc_paths(nullptr, nullptr);
    UnloadConfiguration();
}

// 128 tasks fill the ring; the next is refused (the caller frees it, and a
// method answers -32603). A task of an unknown type is freed unanswered.
TEST_F(CtlThreadTest, FullRingRefusesAndUnknownTypesGoUnanswered) {
    utcp_rpc_test::RegisterTestMethods();
    {
        Cores held({7}, true);
        HoldThread(held);
        for (unsigned i = 0; i < UTCP_CTL_RING_SLOTS; i++) {
            ASSERT_EQ(send_ctl_cmd(alloc_and_init_ctl_task(7, nullptr)), 0) << i;
        }
        ctl_task* extra = alloc_and_init_ctl_task(7, nullptr);
        EXPECT_EQ(send_ctl_cmd(extra), -1);
        free_ctl_task(extra);
        EXPECT_EQ(send_ctl_cmd(nullptr), -1);
        EXPECT_EQ(rpc_.Ask(Request(1, "rpc_echo")), Error(1, -32603, "operation failed"));
        EXPECT_EQ(rpc_.Ask(Request(2, "rpc_sync_arp")), Error(2, -32603, "operation failed"));
        held.Release();
        EXPECT_EQ(rpc_.NextLine(), Result(99, "[{\"cpu[7]\":0}]"));
    }
    // A held request handed over as type 7, then an echo behind it.
    rpc_.Send(Request(3, "test_hold"));
    ASSERT_TRUE(Eventually([] {
        utcp_rpc_server_poll();
        return !utcp_rpc_test::HeldRequests().empty();
    }));
    utcp_jsonrpc_request* held_request = utcp_rpc_test::HeldRequests().back();
    ASSERT_EQ(send_ctl_cmd(alloc_and_init_ctl_task(7, held_request)), 0);
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_echo")), Result(4, "{\"head\":\"hello utcp\"}"));
    EXPECT_EQ(rpc_.Quiet(), "") << "the type-7 task was answered";
    utcp_rpc_test::HeldRequests().clear();
    utcp_jsonrpc_send_error_response(held_request, -1, "by the test");
    EXPECT_EQ(rpc_.NextLine(), Error(3, -1, "by the test"));
}

// A stop while tasks are queued: the task in hand finishes, the clean-up
// line is logged, the queued tasks are dropped unanswered, and a later
// hand-over is refused.
TEST_F(CtlThreadTest, StopDropsTheQueuedTasksUnanswered) {
    utcp_rpc_test::RegisterTestMethods();
    for (int id = 1; id <= 3; id++) rpc_.Send(Request(id, "test_hold"));
    ASSERT_TRUE(Eventually([] {
        utcp_rpc_server_poll();
        return utcp_rpc_test::HeldRequests().size() == 3;
    }));
    std::vector<utcp_jsonrpc_request*> requests = utcp_rpc_test::HeldRequests();
    utcp_rpc_test::HeldRequests().clear();
    LogCapture log;
    {
        Cores held({7}, true);
        HoldThread(held);
        for (utcp_jsonrpc_request* r : requests) ASSERT_EQ(send_ctl_cmd(alloc_and_init_ctl_task(UTCP_CTL_ECHO, r)), 0);
        ctl_thread_request_stop();
        held.Release();
        kill_ctl_thread();
    }
    EXPECT_EQ(rpc_.NextLine(), Result(99, "[{\"cpu[7]\":0}]"));
    EXPECT_EQ(rpc_.Quiet(), "") << "a queued task was answered";
    EXPECT_EQ(log.Count("2|cleanup ctl rpc thread\n"), 1);
    EXPECT_EQ(ctl_thread_ring(), nullptr);

    ctl_task* late = alloc_and_init_ctl_task(UTCP_CTL_ECHO, nullptr);
    EXPECT_EQ(send_ctl_cmd(late), -1);
    free_ctl_task(late);
    EXPECT_TRUE(log.Has("1|ctl msg ring not initalized\n"));
    EXPECT_EQ(rpc_.Ask(Request(5, "rpc_echo")), Error(5, -32603, "operation failed"));

    // The requests are the server's: answered here so that they are freed.
    for (utcp_jsonrpc_request* r : requests) utcp_jsonrpc_send_error_response(r, -1, "by the test");
    for (int id = 1; id <= 3; id++) EXPECT_EQ(rpc_.NextLine(), Error(id, -1, "by the test"));
}

rte_hash* FlowTable(const std::string& name, uint32_t keys) {
    rte_hash_parameters p{};
    p.name = name.c_str();
    p.entries = 64;
    p.key_len = sizeof(uint32_t);
    p.hash_func = rte_jhash;
    p.socket_id = SOCKET_ID_ANY;
    rte_hash* h = rte_hash_create(&p);
    for (uint32_t k = 0; h != nullptr && k < keys; k++) rte_hash_add_key(h, &k);
    return h;
}

// Flow counts are taken by each core on its own thread, between turns in
// which it adds and removes a stream; a core whose context is not running
// counts none (its table is not read); a core of the set without a manager
// is not listed.
TEST_F(CtlThreadTest, FlowCountsAreTakenOnEachCore) {
    CONFIG.max_concurrency = 1000;
    rte_hash* tables[] = {FlowTable("flows-2", 3), FlowTable("flows-3", 5), FlowTable("flows-5", 2)};
    for (rte_hash* t : tables) ASSERT_NE(t, nullptr);
    utcp_manager stopped;
    stopped.tcp_flow_table = tables[2];
    g_utcp[5].store(&stopped);
    {
        // Each core churns its own table; the tables reach the managers
        // before the command that reads them is posted (release).
        Cores cores({2, 3}, false, [&tables](size_t i, utcp_manager*) {
            const uint32_t k = 1000;
            rte_hash_add_key(tables[i], &k);
            rte_hash_del_key(tables[i], &k);
        });
        cores.Manager(0).tcp_flow_table = tables[0];
        cores.Manager(1).tcp_flow_table = tables[1];
        for (int c : {2, 3, 5, 6}) CPU_SET(c, &CONFIG.cpu_mask);
        EXPECT_EQ(rpc_.Ask(Request(1, "rpc_get_flow_cnt")),
                  Result(1, "[{\"flow cnt\":3,\"max flow\":1000},{\"flow cnt\":5,\"max flow\":1000},"
                            "{\"flow cnt\":0,\"max flow\":1000}]"));
        EXPECT_EQ(rpc_.Ask(Request(2, "rpc_get_flow_cnt", "{}")), Error(2, -32602, "Invalid parameters"));
    }
    g_utcp[5].store(nullptr);
    for (rte_hash* t : tables) rte_hash_free(t);
}

}  // namespace
