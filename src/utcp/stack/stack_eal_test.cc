// The stack's start-up, per-core contexts and run loop under a running EAL
// (the port bed: one jxbuf area, -m 512), each case in a namespace of its own
// (test/netns-run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_ring.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <string>
#include <vector>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/port/context.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/stack/epoll.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/mgmt/pcap.h"
#include "utcp/testing/ping_child_test_util.h"
#include "utcp/testing/port_bed.h"
#include "utcp/port/lport.h"
#include "utcp/stack/stack.h"
#include "utcp/testing/stack_test_util.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/stack/utcp_api.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_test::LogCapture;

class UtcpStackEal : public testing::Test {
protected:
    void SetUp() override {
        std::string why = utcp_test::StartPortBed();
        ASSERT_EQ(why, "");
    }
};

// Each read moves a quarter of an injected second; at the second read the
// live cores 2, 7 and 8 pass a quiescent state, as their loops would.
uint64_t g_reads = 0;
uint64_t QuarterSecondTsc() {
    if (g_reads == 1) {
        for (int cpu : {2, 7, 8}) pal_rcu_quiescent(cpu);
    }
    return 250 * g_reads++;
}
uint64_t FakeHz() { return 1000; }

TEST_F(UtcpStackEal, ContextsTakeEntriesInOrderAndHandTheMasterOver) {
    ASSERT_TRUE(utcp_test::ConfigureCores({2, 5, 7, 8}));
    const auto* layout = static_cast<const nic_q_layout*>(CONFIG.nic_q_tcp_layout);
    LogCapture log;
    EXPECT_EQ(utcp_master_core(), -1);

    mctx* c5 = utcp_create_context(5);
    ASSERT_NE(c5, nullptr);
    EXPECT_TRUE(log.Has("2|CPU 5 is now the master thread.\n"));
    // Outside the mask: refused, and no entry taken.
    EXPECT_EQ(utcp_create_context(9), nullptr);
    EXPECT_TRUE(log.Has("0|Failed initialize new utcp context. Requested cpu id 9 not int core mask 4 configured "
                        "to use.\n"));
    mctx* c2 = utcp_create_context(2);
    mctx* c7 = utcp_create_context(7);
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(c7, nullptr);
    EXPECT_EQ(utcp_master_core(), 5);
    // Entries in creation order, whatever the core numbers.
    EXPECT_EQ(layout[0].cpu, 5);
    EXPECT_EQ(layout[1].cpu, 2);
    EXPECT_EQ(layout[2].cpu, 7);
    EXPECT_EQ(c2->queue_cnt, 1);
    EXPECT_EQ(c2->queues[0], 1);
    EXPECT_EQ(c2->port_min, layout[1].port_min);
    EXPECT_EQ(c2->port_max, layout[1].port_max);
    EXPECT_TRUE(log.Has("2|Creating utcp thread context on cpu 2; total q cnt:1, first q:1,  common difference:4, "
                        "last q:1, tcp port range 31232-31743\n"));
    for (int cpu : {5, 2, 7}) {
        SCOPED_TRACE(cpu);
        utcp_manager* mgr = g_utcp[cpu].load();
        ASSERT_NE(mgr, nullptr);
        EXPECT_EQ(mgr->cpu, cpu);
        EXPECT_EQ(mgr->running.load(), 1);
        EXPECT_EQ(mgr->dpcmd.load(), UTCP_DPCMD_NONE);
        ASSERT_NE(g_pctx[cpu], nullptr);
        EXPECT_EQ(g_pctx[cpu]->mtcp, mgr);
        EXPECT_EQ(g_worker_rcu_lock.registered[cpu].load(), 1);
        EXPECT_TRUE(utcp_core_running(cpu));
    }

    // The master goes to the lowest other running core; a later context
    // does not take it.
    g_worker_rcu_lock.reader[5].store(1);
    utcp_destroy_context(c5);
    EXPECT_EQ(utcp_master_core(), 2);
    EXPECT_FALSE(utcp_core_running(5));
    EXPECT_EQ(g_utcp[5].load(), nullptr);
    EXPECT_EQ(g_pctx[5], nullptr);
    EXPECT_TRUE(log.Has("2|UTCP thread 5 destroyed.\n"));
    mctx* c8 = utcp_create_context(8);
    ASSERT_NE(c8, nullptr);
    EXPECT_EQ(layout[3].cpu, 8);
    EXPECT_EQ(utcp_master_core(), 2);

    // The gone core's RCU bytes are clear: a grace-period wait ends.
    EXPECT_EQ(g_worker_rcu_lock.registered[5].load(), 0);
    EXPECT_EQ(g_worker_rcu_lock.reader[5].load(), 0);
    g_reads = 0;
    utcp_set_tsc_source(QuarterSecondTsc, FakeHz);
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
    utcp_set_tsc_source(nullptr, nullptr);

    // Every entry is taken: one more context is refused, as are cores the
    // per-core tables or DPDK cannot index.
    EXPECT_EQ(utcp_create_context(5), nullptr);
    EXPECT_TRUE(log.Has("0|Failed initialize new utcp context. Requested cpu id 5: all 4 layout entries are "
                        "taken.\n"));
    EXPECT_FALSE(utcp_core_running(5));
    for (int cpu : {300, 256, RTE_MAX_LCORE, -1}) {
        SCOPED_TRACE(cpu);
        EXPECT_EQ(utcp_create_context(cpu), nullptr);
        EXPECT_TRUE(log.Has("0|invalid cpu:" + std::to_string(cpu) + "\n"));
    }

    // With no other running core the master stays.
    utcp_destroy_context(c2);
    EXPECT_EQ(utcp_master_core(), 7);
    utcp_destroy_context(c7);
    EXPECT_EQ(utcp_master_core(), 8);
    utcp_destroy_context(c8);
    EXPECT_EQ(utcp_master_core(), 8);
    utcp_destroy_context(nullptr);
    utcp_free_layout();
    UnloadConfiguration();
}

// The zero-copy buffers a release callback was told of.
std::vector<void*> g_zc_released;

// The lines of a context's destroy for the stream sockets left open.
std::vector<std::string> ClosingLines(const LogCapture& log) {
    std::vector<std::string> got;
    for (const std::string& l : log.Lines()) {
        if (l.rfind("0|Closing remaining socket ", 0) == 0) got.push_back(l);
    }
    return got;
}

// A ring port over rings of its own (one queue); its number.
int RingPort(const std::string& name) {
    rte_ring* rx = rte_ring_create((name + "rx").c_str(), 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    rte_ring* tx = rte_ring_create((name + "tx").c_str(), 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (rx == nullptr || tx == nullptr) return -1;
    return rte_eth_from_rings(name.c_str(), &rx, 1, &tx, 1, 0);
}

// Ring ports have an all-zero MAC, which set-up skips: give each its own.
int SuppliedMac(uint16_t port, rte_ether_addr* mac) {
    *mac = rte_ether_addr{{0x02, 0, 0, 0, 0x64, static_cast<uint8_t>(port)}};
    return 0;
}

// What a start leaves when it fails: no server, no layout, no interfaces,
// no routes.
void ExpectNothingLoaded() {
    EXPECT_EQ(utcp_rpc_get_server(), nullptr);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
    EXPECT_EQ(CONFIG.eths_num, 0);
    EXPECT_EQ(CONFIG.rtable, nullptr);
    EXPECT_EQ(CONFIG.route_cnt, 0);
    EXPECT_EQ(ctl_thread_ring(), nullptr);
    EXPECT_EQ(rte_pdump_get_ext_filter(), nullptr);
}

// Each failing step returns -1 with its line and leaves nothing loaded; two
// ring ports then start; a second start is refused; the teardown unloads.
TEST_F(UtcpStackEal, InitOnRingPortsStepByStep) {
    utcp_test::ScratchDir dir;
    const std::string rpc = dir.path() + "/rpc.sock";
    utcp_init_arg arg{};
    arg.config_dir = dir.path().c_str();
    CPU_ZERO(&arg.cpu_mask);
    CPU_SET(1, &arg.cpu_mask);
    CPU_SET(2, &arg.cpu_mask);
    arg.no_tx_data_pool = 1;
    const std::string good = "global = { port_min = 30720; port_max = 32767; max_concurrency = 64; rpc = \"" + rpc +
                             "\"; sock_snd_seg = 256; };\n";
    dir.Write("jxtcp.conf", good);
    {
        LogCapture log;
        EXPECT_EQ(utcp_init(&arg), -1);
        EXPECT_TRUE(log.Has("0|You cntnot run utcp without bind net devivce.\n"));
        ExpectNothingLoaded();
    }
    const int p0 = RingPort("st_r0");
    const int p1 = RingPort("st_r1");
    ASSERT_GE(p0, 0);
    ASSERT_GE(p1, 0);
    utcp_port_seams seams{};
    seams.mac_of = SuppliedMac;
    utcp_port_set_seams(&seams);
    struct Step {
        const char* name;
        std::string jxtcp;
        std::string port_conf;  // "" for none
        std::string line;
    };
    const std::vector<Step> steps = {
        {"a bad jxtcp.conf", "global = { port_min = 1 \n", "", "0|Error occured while loading configuration.\n"},
        {"no port.conf: port 0 cannot be set up", good, "", "0|Error occured while seting the port 0.\n"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        dir.Write("jxtcp.conf", st.jxtcp);
        LogCapture log;
        EXPECT_EQ(utcp_init(&arg), -1);
        EXPECT_TRUE(log.Has(st.line)) << testing::PrintToString(log.Lines());
        ExpectNothingLoaded();
        EXPECT_NE(access(rpc.c_str(), F_OK), 0);
    }

    dir.Write("jxtcp.conf", good);
    dir.Write("port.conf", "portinfo = ( { vlan_id = 0; ip = \"10.9.64.2\"; prefix = 24; ifname = \"r0\"; } );\n");
    {
        LogCapture log;
        ASSERT_EQ(utcp_init(&arg), 0) << testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has("2|RPC: Listening on socket: " + rpc + "\n"));
    }
    EXPECT_EQ(CONFIG.eths_num, 2);
    EXPECT_EQ(CONFIG.eths[0].ifidx, p0);
    EXPECT_EQ(CONFIG.eths[1].ifidx, p1);
    EXPECT_EQ(CONFIG.eths[1].flags & UTCP_ETH_IN_USE, UTCP_ETH_IN_USE);
    EXPECT_NE(utcp_rpc_get_server(), nullptr);
    EXPECT_EQ(utcp_rpc_get_state(), 1u);
    ASSERT_NE(CONFIG.nic_q_tcp_layout, nullptr);
    EXPECT_EQ(access(rpc.c_str(), F_OK), 0);
    // Capture is set up and the control thread runs.
    EXPECT_NE(rte_pdump_get_ext_filter(), nullptr);
    EXPECT_NE(ctl_thread_ring(), nullptr);
    {
        LogCapture log;
        EXPECT_EQ(utcp_init(&arg), -1);
        EXPECT_TRUE(log.Has("0|utcp is already initialized in this process.\n"));
        EXPECT_EQ(CONFIG.eths_num, 2);
    }

    // A context whose only stream was opened passively (it holds no port of
    // the core's range), with a received buffer in its receive queue: the
    // stream goes with the context, and the buffer back to its pool.
    {
        mctx* c = utcp_create_context(2);
        ASSERT_NE(c, nullptr);
        utcp_manager* m = g_utcp[2].load();
        tcp_stream* passive = CreateTCPStream(m, nullptr, SOCK_STREAM, utcp_test::Ip("10.9.64.2"), htons(80),
                                              utcp_test::Ip("10.9.64.9"), htons(5555));
        ASSERT_NE(passive, nullptr);
        passive->state = TCP_ST_ESTABLISHED;
        rte_mempool* rx = nullptr;
        for (int q = UTCP_MAX_CPUS - 1; q >= 0 && rx == nullptr; q--) rx = pktmbuf_rx_pool[p0][q];
        ASSERT_NE(rx, nullptr);
        const unsigned idle = rte_mempool_in_use_count(rx);
        rte_mbuf* got = rte_pktmbuf_alloc(rx);
        ASSERT_NE(got, nullptr);
        passive->recv_vars->recv_queue = zsock_rcv_queue_init(m, 1, 65536);
        ASSERT_NE(passive->recv_vars->recv_queue, nullptr);
        ASSERT_EQ(queue_tcp_seg(passive->recv_vars->recv_queue, rte_pktmbuf_mtod(got, uint8_t*), 100, 1, passive),
                  100);
        rte_pktmbuf_free(got);  // the receive queue holds it now
        EXPECT_EQ(rte_mempool_in_use_count(rx), idle + 1);
        // Zero-copy data sent and still named by a payload buffer in the
        // ring: its send queue must wait past the stream, and the teardown
        // frees it, its release callback told.
        passive->cb.free_cb = [](void* buf, int, void*) { g_zc_released.push_back(buf); };
        g_zc_released.clear();
        zsock_snd_queue* sq = passive->send_vars->send_queue;
        ASSERT_NE(sq, nullptr);
        auto* zc = static_cast<uint8_t*>(jxtcp_jxbuf_malloc(3000));
        ASSERT_NE(zc, nullptr);
        ASSERT_EQ(queue_snd_buf(sq, zc, 3000, 1448, UTCP_SEG_KIND_JXBUF), 0);
        snd_seg* seg = xmit_pkt(sq, sq->sndq_head_seq, 65535, false);
        ASSERT_NE(seg, nullptr);
        rte_mbuf* in_ring = tcp_snd_seg_to_mbuf(sq, seg);
        ASSERT_NE(in_ring, nullptr);
        enqueue_to_retrans_queue(sq, seg);
        LogCapture log;
        utcp_destroy_context(c);
        EXPECT_EQ(log.CountPrefix("2|CPU 2: Destroying residue stream("), 1) << testing::PrintToString(log.Lines());
        EXPECT_EQ(rte_mempool_in_use_count(rx), idle);
        EXPECT_EQ(g_zc_released, std::vector<void*>{zc});
        rte_pktmbuf_free(in_ring);  // the ring's completion
        jxtcp_jxbuf_free(zc);
    }

    // A context whose stream still holds a port of the core's range: the
    // stream goes with the context.
    mctx* c1 = utcp_create_context(1);
    ASSERT_NE(c1, nullptr);
    utcp_manager* mgr = g_utcp[1].load();
    EXPECT_NE(mgr->connectq, nullptr);
    EXPECT_NE(mgr->destroyq, nullptr);
    uint16_t port = 0;
    ASSERT_EQ(utcp_check_and_get_tport(c1, &port), 0);
    // Its socket is still open: the destroy closes it first.
    const int sock = utcp_socket(c1, AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(sock, 0);
    tcp_stream* s = CreateTCPStream(mgr, &mgr->smap[sock], SOCK_STREAM, utcp_test::Ip("10.9.64.2"), htons(port),
                                    utcp_test::Ip("10.9.64.9"), htons(80));
    ASSERT_NE(s, nullptr);
    s->state = TCP_ST_ESTABLISHED;
    EXPECT_EQ(mgr->flow_cnt, 1u);
    // The ping child of an mlx interface still running (it waits for its
    // answer) when the stack goes down: the destroy ends and reaps it.
    const std::string ping = utcp_test::SleepingPingScript();
    ASSERT_NE(ping, "");
    utcp_arp_set_ping_path(ping.c_str());
    utcp_eth_flags(0).fetch_and(static_cast<uint16_t>(~UTCP_ETH_PING_SENT));
    utcp_eth_flags(0).fetch_or(UTCP_ETH_MLX);
    RequestARP(mgr, utcp_test::Ip("10.9.64.77"), CONFIG.eths[0].ifidx, 0, 100);
    const pid_t ping_child = utcp_arp_ping_child(0);
    EXPECT_GT(ping_child, 0);
    LogCapture log;
    utcp_destroy_context(c1);
    EXPECT_EQ(ClosingLines(log), std::vector<std::string>{"0|Closing remaining socket 0 (TCP_ST_ESTABILSHED)\n"})
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.CountPrefix("2|CPU 1: Destroying residue stream("), 1) << testing::PrintToString(log.Lines());

    utcp_destroy();
    EXPECT_TRUE(log.Has("2|All UTCP threads are joined.\n"));
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
    utcp_test::ExpectReaped(ping_child);
    utcp_eth_flags(0).fetch_and(static_cast<uint16_t>(~(UTCP_ETH_MLX | UTCP_ETH_PING_SENT)));
    utcp_arp_set_ping_path(nullptr);
    utcp_arp_pending_clear();
    utcp_test::RemovePingScript(ping);
    EXPECT_TRUE(log.Has("2|cleanup ctl rpc thread\n")) << testing::PrintToString(log.Lines());
    EXPECT_EQ(ctl_thread_ring(), nullptr);
    EXPECT_EQ(rte_pdump_get_ext_filter(), nullptr);
    EXPECT_EQ(utcp_rpc_get_server(), nullptr);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
    EXPECT_NE(access(rpc.c_str(), F_OK), 0);
    utcp_port_set_seams(nullptr);
    dpdk_free_pools();
}

// A context's destroy closes, through the stack's close, the stream sockets
// the application left open, each with its line (an epoll object is no
// stream socket); a core that is exiting closes nothing. A socket with an
// established stream: InitOnRingPortsStepByStep.
TEST_F(UtcpStackEal, DestroyClosesTheStreamSocketsLeftOpen) {
    ASSERT_TRUE(utcp_test::ConfigureCores({6, 7}));
    mctx* c6 = utcp_create_context(6);
    ASSERT_NE(c6, nullptr);
    const int bare = utcp_socket(c6, AF_INET, SOCK_STREAM, 0);
    const int ep = utcp_epoll_create(c6, 4);
    const int bare2 = utcp_socket(c6, AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ((std::vector<int>{bare, ep, bare2}), (std::vector<int>{0, 1, 2}));
    // A listener left open with an accept blocked on it: the destroy closes
    // it, and the acceptor wakes with an error.
    const int lid = utcp_socket(c6, AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(utcp_listen(c6, lid, 4), 0);
    listen_ctx* lc = g_utcp[6].load()->smap[lid].listener;
    // Shared with the acceptor, which may outlive the test when it is
    // never woken.
    struct Accept {
        std::atomic<int> rc{0}, err{0};
        std::atomic<bool> done{false};
    };
    auto acc = std::make_shared<Accept>();
    std::thread acceptor([acc, c6, lid] {
        acc->rc = utcp_accept(c6, lid, nullptr, nullptr);
        acc->err = errno;
        acc->done = true;
    });
    for (int i = 0; i < 100000; i++) {
        pthread_mutex_lock(&lc->accept_lock);
        const int waiting = lc->waiters;
        pthread_mutex_unlock(&lc->accept_lock);
        if (waiting == 1) break;
        usleep(100);
    }
    {
        LogCapture log;
        utcp_destroy_context(c6);
        for (int i = 0; i < 100000 && !acc->done; i++) usleep(100);
        if (acc->done) {
            acceptor.join();
        } else {
            ADD_FAILURE() << "the blocked accept was never woken";
            acceptor.detach();
        }
        EXPECT_EQ(acc->rc.load(), -1);
        EXPECT_EQ(acc->err.load(), EINVAL);
        EXPECT_TRUE(log.Has("0|Closing remaining listener 3\n")) << testing::PrintToString(log.Lines());
        const std::vector<std::string> closing = {"0|Closing remaining socket 0 (UNKNOWN)\n",
                                                  "0|Closing remaining socket 2 (UNKNOWN)\n"};
        EXPECT_EQ(ClosingLines(log), closing) << testing::PrintToString(log.Lines());
        // The stack's close ran: it finds no stream behind either socket.
        EXPECT_TRUE(log.Has("0|Socket 0: stream does not exist.\n")) << testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has("0|Socket 2: stream does not exist.\n"));
    }

    mctx* c7 = utcp_create_context(7);
    ASSERT_NE(c7, nullptr);
    ASSERT_EQ(utcp_socket(c7, AF_INET, SOCK_STREAM, 0), 0);
    // A listener goes even from a core that is exiting (its record and
    // queue would be lost with the table).
    const int l7 = utcp_socket(c7, AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(utcp_listen(c7, l7, 4), 0);
    g_pctx[7]->flags |= UTCP_CTX_EXITING;
    {
        LogCapture log;
        utcp_destroy_context(c7);
        EXPECT_EQ(ClosingLines(log), std::vector<std::string>{});
        EXPECT_TRUE(log.Has("0|Closing remaining listener 1\n")) << testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Has("2|UTCP thread 7 destroyed.\n"));
    }
    utcp_free_layout();
    UnloadConfiguration();
}

// The loop's collaborators: a hand-moved wall clock, and the master's two
// periodic calls counted.
uint64_t g_wall_ms = 0;
uint64_t HandClock() { return g_wall_ms; }
int g_server_polls = 0;
std::vector<uint32_t> g_arp_ticks;
// A clock that reads as the script says, read by read (the last value
// stays).
std::vector<uint64_t> g_clock_script;
size_t g_clock_reads = 0;
uint64_t ScriptedClock() {
    const size_t i = g_clock_reads < g_clock_script.size() ? g_clock_reads : g_clock_script.size() - 1;
    g_clock_reads++;
    return g_clock_script[i];
}
void CountPoll() { g_server_polls++; }
void RecordArp(utcp_manager*, uint32_t cur_ts) { g_arp_ticks.push_back(cur_ts); }
std::thread::id g_cmd_thread;
void* g_cmd_arg = nullptr;
void RecordCommand(void* arg) {
    g_cmd_thread = std::this_thread::get_id();
    g_cmd_arg = arg;
}

// One core's thread (DPDK's per-thread core id set) runs its context and
// its turns; commands are posted from the test's own thread.
TEST_F(UtcpStackEal, TurnsOfTheMasterCore) {
    ASSERT_TRUE(utcp_test::ConfigureCores({3, 4}));
    CONFIG.cycle_num = 3;
    utcp_set_wall_clock(HandClock);
    utcp_loop_seams seams{CountPoll, RecordArp};
    utcp_set_loop_seams(&seams);
    ASSERT_EQ(sys_dpcmd_register(5, RecordCommand), 0);

    mctx* ctx = nullptr;
    std::thread::id core_thread;
    auto on_core = [&](auto fn) {
        std::thread t([&] {
            RTE_PER_LCORE(_lcore_id) = 3;
            core_thread = std::this_thread::get_id();
            fn();
        });
        t.join();
    };
    on_core([&] { ctx = utcp_create_context(3); });
    ASSERT_NE(ctx, nullptr);
    utcp_manager* mgr = g_utcp[3].load();
    ASSERT_EQ(utcp_master_core(), 3);

    // Three turns of one call at one millisecond: one ARP tick, one poll.
    g_wall_ms = 100000;
    int rc = -1;
    on_core([&] { rc = jxtcp_run_stack(ctx); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mgr->turns, 3u);
    EXPECT_EQ(mgr->rx_passes, 3u);
    EXPECT_EQ(mgr->cur_ts, 100000u);
    EXPECT_EQ(g_arp_ticks, (std::vector<uint32_t>{100000}));
    EXPECT_EQ(g_server_polls, 1);

    // The server at most once per 500 ms of stack time.
    struct Step {
        uint64_t ms;
        int polls;
    };
    // The last two: the same 32-bit stamp after 2^32 ms; then a stall of
    // 4294968 ms, whose difference scaled by 1000 would wrap below 500000.
    for (const Step& st : {Step{100300, 1}, Step{100500, 1}, Step{100501, 2}, Step{100900, 2}, Step{101002, 3},
                           Step{101002 + (1ull << 32), 3}, Step{101002 + 4294968, 4}}) {
        SCOPED_TRACE(st.ms);
        g_wall_ms = st.ms;
        on_core([&] { jxtcp_run_stack(ctx); });
        EXPECT_EQ(g_server_polls, st.polls);
    }
    // Every call starts from a previous-turn time of 0: the ARP timer ran
    // once in each.
    EXPECT_EQ(g_arp_ticks.size(), 8u);

    // The core's RCU byte is cleared by a turn; a command posted from
    // another thread runs on the core's, and the slot is free again.
    g_worker_rcu_lock.reader[3].store(1);
    int token = 0;
    mgr->dpcmd_arg.store(&token, std::memory_order_relaxed);
    mgr->dpcmd.store(5, std::memory_order_release);
    on_core([&] { jxtcp_run_stack(ctx); });
    EXPECT_EQ(g_worker_rcu_lock.reader[3].load(), 0);
    EXPECT_EQ(g_cmd_thread, core_thread);
    EXPECT_NE(g_cmd_thread, std::this_thread::get_id());
    EXPECT_EQ(g_cmd_arg, &token);
    EXPECT_EQ(mgr->dpcmd.load(), UTCP_DPCMD_NONE);

    // Another core's turns do none of the master's work.
    mctx* other = nullptr;
    std::thread t4([&] {
        RTE_PER_LCORE(_lcore_id) = 4;
        other = utcp_create_context(4);
        g_wall_ms += 10000;
        jxtcp_run_stack(other);
        utcp_destroy_context(other);
    });
    t4.join();
    EXPECT_EQ(g_server_polls, 4);
    EXPECT_EQ(g_arp_ticks.size(), 9u);  // the master's command call only

    // A context has its senders and RTO wheel. With flows a turn handles the
    // application's requests (the wake-up flag is cleared) and reports 1;
    // without, the queues wait.
    EXPECT_NE(mgr->default_sender, nullptr);
    EXPECT_NE(mgr->rto_store, nullptr);
    mgr->wakeup_flag = 1;
    on_core([&] { rc = jxtcp_run_stack(ctx); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mgr->wakeup_flag, 1u);
    mgr->flow_cnt = 1;
    on_core([&] { rc = jxtcp_run_stack(ctx); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(mgr->wakeup_flag, 0u);
    mgr->flow_cnt = 0;

    // Within one call the ARP timer runs when the millisecond changes: turns
    // at T, T and T + 1 tick at T and T + 1; each turn reads the clock once.
    const uint64_t t = g_wall_ms + 1000;
    g_clock_script = {t, t, t + 1};
    g_clock_reads = 0;
    utcp_set_wall_clock(ScriptedClock);
    const size_t ticks = g_arp_ticks.size();
    on_core([&] { jxtcp_run_stack(ctx); });
    EXPECT_EQ(g_clock_reads, 3u);
    EXPECT_EQ(std::vector<uint32_t>(g_arp_ticks.begin() + static_cast<std::ptrdiff_t>(ticks), g_arp_ticks.end()),
              (std::vector<uint32_t>{static_cast<uint32_t>(t), static_cast<uint32_t>(t + 1)}));

    on_core([&] { utcp_destroy_context(ctx); });
    utcp_set_loop_seams(nullptr);
    utcp_set_wall_clock(nullptr);
    utcp_free_layout();
    UnloadConfiguration();
}

}  // namespace
