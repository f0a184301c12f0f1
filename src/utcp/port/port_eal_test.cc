// The port module on DPDK's ring driver (in-process ports over rings the
// test holds), net_null and net_tap, the flow tables and the local ports
// with their tables. Each case starts EAL in its own namespace
// (test/netns-run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_ring.h>
#include <rte_tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/port/flow.h"
#include "utcp/testing/flow_record_util.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/port/lport.h"
#include "utcp/testing/veth_bed.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::FlowRecorder;
using utcp_test::LogCapture;
using utcp_test::TestListener;
using utcp_test::RingPort;

uint32_t Ip(const char* s) { return inet_addr(s); }

class UtcpPortEal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        utcp_test::ResetPortBedConfig(1);
        frames_ = rte_pktmbuf_pool_create("test_frames", 2047, 0, 0, 2048, 0);
        ASSERT_NE(frames_, nullptr);
    }
    void TearDown() override {
        if (core_) {
            dpdk_release_handle(&core_->ctx);
            dpdk_free_pools();
        }
        core_.reset();
        ring_.reset();
        utcp_port_set_seams(nullptr);
    }

    // An interface in use for port.
    static void AddEth(int port, const char* ip = "10.0.0.1") {
        eth_table& e = CONFIG.eths[CONFIG.eths_num++];
        snprintf(e.name, sizeof(e.name), "eth%d", port);
        e.ifidx = port;
        e.ip = Ip(ip);
        e.netmask = Ip("255.255.255.0");
        e.flags = UTCP_ETH_IN_USE;
    }

    // Registers the ring port, loads the module and builds the core's batches.
    static void StartRing(const RingPort& ring, CoreFixture* core) {
        ASSERT_GE(ring.port, 0);
        AddEth(ring.port);
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(dpdk_init_handle(&core->ctx), 0);
    }
    // The one-queue ring cases' set-up: ring_ started with core 0's batches,
    // both kept until the case ends, when the batches and the pools are
    // freed; core 0's context.
    thread_context* StartOneQueueRing(const char* name) {
        ring_.emplace(name, 1);
        core_.emplace(0, std::vector<uint16_t>{0}, 1024, 2047, false);
        StartRing(*ring_, &*core_);
        return &core_->ctx;
    }

    // An Ethernet frame of the given type with a queue number.
    rte_mbuf* Frame(uint16_t ether_type, uint32_t queue_idx, uint16_t len = 60) {
        rte_mbuf* m = rte_pktmbuf_alloc(frames_);
        char* p = rte_pktmbuf_append(m, len);
        memset(p, 0, len);
        reinterpret_cast<rte_ether_hdr*>(p)->ether_type = htons(ether_type);
        *utcp_mbuf_queue_idx(m) = queue_idx;
        return m;
    }

    rte_mempool* frames_ = nullptr;
    std::optional<RingPort> ring_;
    std::optional<CoreFixture> core_;
};

// The ring port's transmit batch: 512 handed out, then none; a send gives
// 512 again; the length limit; empty sends and receives.
TEST_F(UtcpPortEal, RingBatchesAndLengthLimit) {
    thread_context* ctx = StartOneQueueRing("r_batch");
    if (HasFatalFailure()) return;
    int p = ring_->port;

    EXPECT_EQ(dpdk_send_pkts(ctx, p, 0), 0);
    EXPECT_EQ(dpdk_recv_pkts(ctx, p, 0), 0);
    EXPECT_EQ(rte_ring_count(ring_->tx[0]), 0u);

    // The room of a header buffer: its data room less the headroom (the pool
    // of 330-byte elements rounds its elements up, so at least 74 bytes).
    const int room = rte_pktmbuf_data_room_size(pktmbuf_tx_hdr_pool[0]) - RTE_PKTMBUF_HEADROOM;
    EXPECT_GE(room, 74);
    EXPECT_EQ(dpdk_get_tx_buf(ctx, p, 0, room + 1), nullptr);
    EXPECT_EQ(dpdk_get_tx_buf(ctx, p, 0, -1), nullptr);
    std::set<rte_mbuf*> first;
    for (int i = 0; i < 512; i++) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 0, i == 0 ? room : 60);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->data_len, i == 0 ? room : 60);
        EXPECT_EQ(m->pkt_len, i == 0 ? static_cast<uint32_t>(room) : 60u);
        EXPECT_EQ(m->nb_segs, 1);
        *utcp_mbuf_queue_idx(m) = 0;
        first.insert(m);
    }
    EXPECT_EQ(first.size(), 512u);
    EXPECT_EQ(dpdk_get_tx_buf(ctx, p, 0, 60), nullptr);
    EXPECT_EQ(dpdk_send_pkts(ctx, p, 0), 512);
    EXPECT_EQ(ring_->DrainTx(0), 512u);
    for (int i = 0; i < 512; i++) ASSERT_NE(dpdk_get_tx_buf(ctx, p, 0, 60), nullptr) << i;
    EXPECT_EQ(dpdk_get_tx_buf(ctx, p, 0, 60), nullptr);
    // Out-of-table ports and queues are refused.
    EXPECT_EQ(dpdk_get_tx_buf(ctx, 32, 0, 60), nullptr);
    EXPECT_EQ(dpdk_get_tx_buf(ctx, p, 128, 60), nullptr);
    EXPECT_EQ(dpdk_link_up_by_ip(Ip("10.0.0.1")), 1);
    EXPECT_EQ(dpdk_link_up_by_ip(Ip("10.0.0.9")), 0);
}

// The release gives back the last receive batch too (the next receive,
// which would free it, never comes).
TEST_F(UtcpPortEal, ReleaseFreesTheLastReceiveBatch) {
    thread_context* ctx = StartOneQueueRing("r_rxrel");
    if (HasFatalFailure()) return;
    const int p = ring_->port;
    const unsigned idle = rte_mempool_in_use_count(frames_);
    for (int i = 0; i < 5; i++) ASSERT_EQ(rte_ring_enqueue(ring_->rx[0], Frame(0x0800, 0)), 0);
    ASSERT_EQ(dpdk_recv_pkts(ctx, p, 0), 5);
    EXPECT_EQ(rte_mempool_in_use_count(frames_), idle + 5);
    dpdk_release_handle(ctx);
    EXPECT_EQ(rte_mempool_in_use_count(frames_), idle);
}

// A refill that meets an empty header pool: the slots it could not fill
// are never handed out while they name buffers the driver holds; the
// refill resumes once the pool has buffers again.
TEST_F(UtcpPortEal, RefillFromAnEmptyPoolHandsNoSlotOutTwice) {
    thread_context* ctx = StartOneQueueRing("r_refill");
    if (HasFatalFailure()) return;
    int p = ring_->port;
    rte_mempool* pool = pktmbuf_tx_hdr_pool[0];

    std::set<rte_mbuf*> sent;
    for (int i = 0; i < 512; i++) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 0, 60);
        *utcp_mbuf_queue_idx(m) = 0;
        sent.insert(m);
    }
    // Leave 100 buffers in the pool.
    std::vector<rte_mbuf*> held;
    while (rte_mbuf* m = rte_mbuf_raw_alloc(pool)) held.push_back(m);
    ASSERT_GT(held.size(), 100u);
    for (int i = 0; i < 100; i++) {
        rte_mbuf_raw_free(held.back());
        held.pop_back();
    }
    LogCapture log;
    EXPECT_EQ(dpdk_send_pkts(ctx, p, 0), 512);
    EXPECT_EQ(log.Count("0|cpu 0 failed to allocate wmbuf[" + std::to_string(p) + "][0] on port device.\n"), 1);
    // The driver still holds what was sent.
    ASSERT_EQ(rte_ring_count(ring_->tx[0]), 512u);

    std::set<rte_mbuf*> out;
    for (;;) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 0, 60);
        if (m == nullptr) break;
        EXPECT_EQ(sent.count(m), 0u) << "a buffer the driver holds was handed out";
        EXPECT_TRUE(out.insert(m).second) << "a slot handed out twice";
    }
    EXPECT_EQ(out.size(), 100u);
    // Buffers back in the pool: the hand-out resumes to the batch's end.
    for (rte_mbuf* m : held) rte_mbuf_raw_free(m);
    held.clear();
    for (;;) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 0, 60);
        if (m == nullptr) break;
        EXPECT_EQ(sent.count(m), 0u);
        EXPECT_TRUE(out.insert(m).second);
    }
    EXPECT_EQ(out.size(), 512u);
    ring_->DrainTx(0);
    dpdk_release_handle(ctx);

    // A context whose batch cannot be filled gives back what it took.
    while (rte_mbuf* m = rte_mbuf_raw_alloc(pool)) held.push_back(m);
    for (int i = 0; i < 300; i++) {
        rte_mbuf_raw_free(held.back());
        held.pop_back();
    }
    thread_context small{};
    small.cpu = 0;
    small.queue_cnt = 1;
    LogCapture fail_log;
    EXPECT_EQ(dpdk_init_handle(&small), -1);
    EXPECT_TRUE(fail_log.Has("0|Failed to allocate cpu0, wmbuf[" + std::to_string(p) + "][0].m_table[300]\n"));
    EXPECT_EQ(small.io_private_context, nullptr);
    EXPECT_EQ(rte_mempool_avail_count(pool), 300u);
    for (rte_mbuf* m : held) rte_mbuf_raw_free(m);
    dpdk_free_pools();
}

// Receive: a packet without an RSS hash carries its queue number; after
// receives on both queues each answers with its own packets; the next
// receive frees the batch. Send: a wrong queue_idx is logged and sent, ARP
// is not logged; a full transmit ring ends the send after bounded tries.
TEST_F(UtcpPortEal, RingReceiveQueueIdxAndFullTxRing) {
    RingPort ring("r_rxtx", 2, 64);
    CONFIG.hw_queue_num = 2;
    CoreFixture core(0, {0, 1}, 1024, 2047, false);
    StartRing(ring, &core);
    if (HasFatalFailure()) return;
    thread_context* ctx = &core.ctx;
    int p = ring.port;

    unsigned avail = rte_mempool_avail_count(frames_);
    std::vector<rte_mbuf*> sent[2];
    for (int q = 0; q < 2; q++) {
        for (int i = 0; i < 2 + q; i++) {
            sent[q].push_back(Frame(0x0800, 0));
            ASSERT_EQ(rte_ring_enqueue(ring.rx[q], sent[q].back()), 0);
        }
    }
    ASSERT_EQ(dpdk_recv_pkts(ctx, p, 1), 3);
    ASSERT_EQ(dpdk_recv_pkts(ctx, p, 0), 2);
    for (int q = 0; q < 2; q++) {
        for (int i = 0; i < static_cast<int>(sent[q].size()); i++) {
            rte_mbuf* m = dpdk_get_rx_buf(ctx, p, i, q);
            ASSERT_EQ(m, sent[q][static_cast<size_t>(i)]) << "queue " << q << " packet " << i;
            EXPECT_TRUE(m->ol_flags & RTE_MBUF_F_RX_RSS_HASH);
            EXPECT_EQ(m->hash.rss, static_cast<uint32_t>(q));
        }
    }
    EXPECT_EQ(dpdk_get_rx_buf(ctx, p, 3, 1), nullptr);
    EXPECT_EQ(dpdk_recv_pkts(ctx, p, 1), 0);
    EXPECT_EQ(dpdk_recv_pkts(ctx, p, 0), 0);
    EXPECT_EQ(rte_mempool_avail_count(frames_), avail);
    // Packets the stack never asked for are freed by the next receive too
    // (the test keeps a reference to see it dropped).
    rte_mbuf* unasked = Frame(0x0800, 0);
    rte_mbuf_refcnt_update(unasked, 1);
    ASSERT_EQ(rte_ring_enqueue(ring.rx[0], unasked), 0);
    ASSERT_EQ(dpdk_recv_pkts(ctx, p, 0), 1);
    EXPECT_EQ(dpdk_recv_pkts(ctx, p, 0), 0);
    EXPECT_EQ(rte_mbuf_refcnt_read(unasked), 1);
    rte_pktmbuf_free(unasked);
    EXPECT_EQ(rte_mempool_avail_count(frames_), avail);

    {
        LogCapture log;
        rte_mbuf* ip = dpdk_get_tx_buf(ctx, p, 0, 60);
        reinterpret_cast<rte_ether_hdr*>(rte_pktmbuf_mtod(ip, char*))->ether_type = htons(0x0800);
        *utcp_mbuf_queue_idx(ip) = 3;
        rte_mbuf* arp = dpdk_get_tx_buf(ctx, p, 0, 60);
        reinterpret_cast<rte_ether_hdr*>(rte_pktmbuf_mtod(arp, char*))->ether_type = htons(0x0806);
        *utcp_mbuf_queue_idx(arp) = 3;
        // Too short for an Ethernet header: no type read, so not taken for ARP.
        rte_mbuf* runt = dpdk_get_tx_buf(ctx, p, 0, 10);
        reinterpret_cast<rte_ether_hdr*>(rte_pktmbuf_mtod(runt, char*))->ether_type = htons(0x0806);
        *utcp_mbuf_queue_idx(runt) = 3;
        rte_mbuf* own = dpdk_get_tx_buf(ctx, p, 0, 60);
        reinterpret_cast<rte_ether_hdr*>(rte_pktmbuf_mtod(own, char*))->ether_type = htons(0x0800);
        *utcp_mbuf_queue_idx(own) = 0;
        EXPECT_EQ(dpdk_send_pkts(ctx, p, 0), 4);
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0|get pkt queue_idx:3; ctx queue:0, ip_proto:2048\n",
                                                         "0|get pkt queue_idx:3; ctx queue:0, ip_proto:0\n"}));
        EXPECT_EQ(ring.DrainTx(0), 4u);
    }

    // 63 fit in the transmit ring; the rest are given up, not retried forever.
    unsigned hdr_avail = rte_mempool_avail_count(pktmbuf_tx_hdr_pool[0]);
    for (int i = 0; i < 100; i++) *utcp_mbuf_queue_idx(dpdk_get_tx_buf(ctx, p, 1, 60)) = 1;
    LogCapture log;
    EXPECT_EQ(dpdk_send_pkts(ctx, p, 1), 63);
    EXPECT_EQ(log.Count("0|cpu 0 port " + std::to_string(p) + " queue 1: dropped 37 packets the driver did not take\n"),
              1);
    // The 100 were replaced from the pool; the 37 dropped went back to it.
    EXPECT_EQ(rte_mempool_avail_count(pktmbuf_tx_hdr_pool[0]) + 63, hdr_avail);
    EXPECT_EQ(ring.DrainTx(1), 63u);
    dpdk_release_handle(ctx);
    dpdk_free_pools();
}

// The lines a peer (or a port that stops taking packets) can repeat: each
// call site logs at most UTCP_LOG_LIMIT_LINES of them in a window.
TEST_F(UtcpPortEal, LinesAPeerCanRepeatAreRateLimited) {
    RingPort ring("r_limit", 2, 64);
    CONFIG.hw_queue_num = 2;
    CoreFixture core(0, {0, 1}, 1024, 2047, false);
    StartRing(ring, &core);
    if (HasFatalFailure()) return;
    thread_context* ctx = &core.ctx;
    const int p = ring.port;
    LogCapture log;
    // Frames whose hash belongs to queue 0 arriving on queue 1.
    uint32_t hash = 0;
    while (utcp_rss_hash_queue(ctx, hash) != 0) hash++;
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 5; i++) {
            rte_mbuf* m = Frame(0x0800, 1);
            m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
            m->hash.rss = hash;
            ASSERT_EQ(rte_ring_enqueue(ring.rx[1], m), 0);
        }
        ASSERT_EQ(dpdk_recv_pkts(ctx, p, 1), 5);
    }
    EXPECT_EQ(dpdk_recv_pkts(ctx, p, 1), 0);
    // A transmit ring nobody drains: every send after the first drops.
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 100; i++) *utcp_mbuf_queue_idx(dpdk_get_tx_buf(ctx, p, 1, 60)) = 1;
        dpdk_send_pkts(ctx, p, 1);
    }
    const int limit = static_cast<int>(UTCP_LOG_LIMIT_LINES);
    EXPECT_EQ(log.CountPrefix("1|<fdir lo:"), limit);
    EXPECT_EQ(log.CountPrefix("0|cpu 0 port " + std::to_string(p) + " queue 1: dropped "), limit);
    EXPECT_EQ(ring.DrainTx(1), 63u);
    dpdk_release_handle(ctx);
    dpdk_free_pools();
}

// Control commands on a port without offloads: every one but 8 gives -1,
// on an empty batch and after a hand-out.
TEST_F(UtcpPortEal, RingControlCommandsByCapability) {
    thread_context* ctx = StartOneQueueRing("r_ctl");
    if (HasFatalFailure()) return;
    int p = ring_->port;
    uint8_t hdr[64] = {0x45};
    for (int round = 0; round < 2; round++) {
        for (int cmd : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
            EXPECT_EQ(dpdk_dev_control(ctx, p, 0, cmd, hdr), -1) << cmd << " round " << round;
        }
        const char* driver = nullptr;
        EXPECT_EQ(dpdk_dev_control(ctx, p, 0, DRIVER_NAME, &driver), 0);
        EXPECT_STREQ(driver, "net_ring");
        ASSERT_NE(dpdk_get_tx_buf(ctx, p, 0, 60), nullptr);
    }
}

int SuppliedMac(uint16_t, rte_ether_addr* mac) {
    const uint8_t m[6] = {0x02, 0, 0, 0, 0x94, 0x01};
    memcpy(mac->addr_bytes, m, 6);
    return 0;
}

// Set-up: a zero MAC is skipped; with a MAC supplied, port.conf gives the
// addresses. mtu 9000 gives jumbo receive pools; a port without TSO then
// lowers mtu to 1500. hw_queue_num falls to the port's Rx queue limit.
TEST_F(UtcpPortEal, RingSetupJumboPoolsAndQueueLimit) {
    RingPort ring("r_setup", 2);
    ASSERT_GE(ring.port, 0);
    uint16_t p = static_cast<uint16_t>(ring.port);
    rte_ether_addr mac{};
    ASSERT_EQ(rte_eth_macaddr_get(p, &mac), 0);
    EXPECT_TRUE(rte_is_zero_ether_addr(&mac));
    rte_ether_addr want{{0x02, 0, 0, 0, 0x94, 0x01}};
    EXPECT_EQ(rte_eth_dev_default_mac_addr_set(p, &want), -95);

    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(p, &info), 0);
    {
        LogCapture log;
        EXPECT_EQ(setup_dpdk_device(p, 1, &info), 0);
        EXPECT_EQ(CONFIG.eths_num, 0);
        EXPECT_TRUE(log.Has("2|port " + std::to_string(p) + " mac is 0x00.\n"));
        EXPECT_EQ(setup_dpdk_device(p, 1, nullptr), -1);
    }
    utcp_test::ScratchDir dir;
    CONFIG.port_conf = strdup(
        dir.Write("port.conf", "portinfo = ( { vlan_id = 5; ip = \"10.1.0.2\"; prefix = 24; ifname = \"r0\"; } );\n")
            .c_str());
    utcp_port_seams seams{};
    seams.mac_of = SuppliedMac;
    utcp_port_set_seams(&seams);
    {
        LogCapture log;
        ASSERT_EQ(setup_dpdk_device(p, 1, &info), 0);
        ASSERT_EQ(CONFIG.eths_num, 1);
        const eth_table& e = CONFIG.eths[0];
        EXPECT_STREQ(e.name, "r0");
        EXPECT_EQ(e.vlan_id, 5);
        EXPECT_EQ(e.ifidx, p);
        EXPECT_EQ(e.ip, Ip("10.1.0.2"));
        EXPECT_EQ(e.netmask, Ip("255.255.255.0"));
        EXPECT_EQ(e.mac[5], 0x01);
        EXPECT_EQ(e.flags, UTCP_ETH_IN_USE);
        EXPECT_TRUE(log.Has("2|Setup dpdk device, name:r0, ifidx:" + std::to_string(p) +
                            ", ip:10.1.0.2, netmask:255.255.255.0, mac:02:00:00:00:94:01\n"));
    }
    free(CONFIG.port_conf);
    CONFIG.port_conf = nullptr;

    CONFIG.mtu = 9000;
    CONFIG.hw_queue_num = 4;
    LogCapture log;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_EQ(CONFIG.hw_queue_num, 2);
    EXPECT_EQ(CONFIG.mtu, 1500);
    EXPECT_TRUE(log.Has("2|port" + std::to_string(p) + " change mtu from 9000 to 1500,beacuse of not suporrt tso.\n"));
    for (int q = 0; q < 4; q++) {
        std::string name = "jumbombuf_pool_rx-" + std::to_string(p) + "-" + std::to_string(q);
        rte_mempool* mp = rte_mempool_lookup(name.c_str());
        ASSERT_NE(mp, nullptr) << name;
        EXPECT_EQ(mp->elt_size, UTCP_RX_JUMBO_ELT_SIZE);
    }
    dpdk_free_pools();
}

// A port offering more Rx queues than the batch tables hold.
TEST_F(UtcpPortEal, QueueNumberNeverExceedsTheTables) {
    ASSERT_EQ(rte_vdev_init("net_null0", nullptr), 0);
    uint16_t p = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_null0", &p), 0);
    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(p, &info), 0);
    ASSERT_GT(info.max_rx_queues, UTCP_MAX_HW_QUEUES);
    AddEth(p);
    CONFIG.hw_queue_num = 200;
    CONFIG.rxmbuf_pool_size = 128;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_EQ(CONFIG.hw_queue_num, UTCP_MAX_HW_QUEUES);
    dpdk_free_pools();
}

unsigned g_delays = 0;
unsigned g_delay_us_total = 0;
void CountDelay(unsigned us) {
    g_delays++;
    g_delay_us_total += us;
}

// A link that never comes up: 90 checks, no real wait, and the load still
// succeeds.
TEST_F(UtcpPortEal, LinkNeverUpIsReportedAfterNinetyChecks) {
    RingPort ring("r_link", 1);
    ASSERT_GE(ring.port, 0);
    AddEth(ring.port);
    AddEth(31, "10.0.0.2");  // no such port: its link never answers up
    utcp_port_seams seams{};
    seams.delay_us = CountDelay;
    utcp_port_set_seams(&seams);
    LogCapture log;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_EQ(g_delays, 90u);
    EXPECT_EQ(g_delay_us_total, 90u * 100000u);
    EXPECT_TRUE(log.Has("2|Checking link status..........\n"));
    EXPECT_TRUE(log.Has("2|done\n"));
    EXPECT_TRUE(log.Has("2|Port 31 Link Down\n"));
    EXPECT_EQ(log.CountPrefix("2|Port " + std::to_string(ring.port) + " Link Up - speed "), 1);
    EXPECT_TRUE(log.Has("0|failed to get dev info on port:31\n"));
    dpdk_free_pools();
}

int WithFlow(uint16_t) { return 1; }
rte_eth_link LinkOf(uint16_t port) {
    rte_eth_link link{};
    rte_eth_link_get_nowait(port, &link);
    return link;
}

// Rules through the recording seam on a port counted as supporting
// rte_flow: flush and isolation before the start, then one rule per core's
// range, or one for the whole range with s_hash; a refused rule fails the
// load and stops the port. A port without rte_flow sees no call.
TEST_F(UtcpPortEal, FlowRulesAroundThePortStart) {
    RingPort ring("r_flow", 4);
    ASSERT_GE(ring.port, 0);
    uint16_t p = static_cast<uint16_t>(ring.port);
    AddEth(p);
    CONFIG.hw_queue_num = 4;
    nic_q_layout layout[2] = {};
    layout[0].cpu = 0;
    layout[0].queue_cnt = 2;
    layout[0].queues[0] = 0;
    layout[0].queues[1] = 1;
    layout[0].port_min = 1024;
    layout[0].port_max = 2047;
    layout[1].cpu = 1;
    layout[1].queue_cnt = 2;
    layout[1].queues[0] = 2;
    layout[1].queues[1] = 3;
    layout[1].port_min = 2048;
    layout[1].port_max = 3071;
    CONFIG.nic_q_tcp_layout = layout;
    CONFIG.num_cores = 2;
    CONFIG.port_min = 1024;
    CONFIG.port_max = 3071;

    {
        // The ring driver has no rte_flow: no call at all.
        FlowRecorder rec;
        ASSERT_EQ(dpdk_load_module(), 0);
        EXPECT_TRUE(rec.calls.empty());
        rte_eth_conf conf{};
        ASSERT_EQ(rte_eth_dev_conf_get(p, &conf), 0);
        EXPECT_EQ(conf.rxmode.mq_mode, RTE_ETH_MQ_RX_NONE);  // no RSS to ask for
        rte_eth_dev_stop(p);
        dpdk_free_pools();
    }
    utcp_port_seams seams{};
    seams.flow_support = WithFlow;
    utcp_port_set_seams(&seams);
    {
        FlowRecorder rec;
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(rec.calls.size(), 4u);
        EXPECT_EQ(rec.calls[0].op, "flush");
        EXPECT_EQ(rec.calls[1].op, "isolate");
        EXPECT_EQ(rec.calls[2].op, "create");
        EXPECT_EQ(rec.calls[3].op, "create");
        ASSERT_EQ(rec.rules.size(), 2u);
        EXPECT_EQ(rec.rules[0].queues, (std::vector<uint16_t>{0, 1}));
        EXPECT_EQ(rec.rules[0].dst_spec, 1024);
        EXPECT_EQ(rec.rules[0].dst_last, 2047);
        EXPECT_EQ(rec.rules[0].dst_mask, 0xFC00);
        EXPECT_EQ(rec.rules[1].queues, (std::vector<uint16_t>{2, 3}));
        EXPECT_EQ(rec.rules[1].dst_spec, 2048);
        EXPECT_EQ(rec.rules[1].dst_last, 3071);
        EXPECT_EQ(rec.rules[1].rss_types, 0x3Cu);  // the ring driver answers no RSS query
        EXPECT_EQ(LinkOf(p).link_status, 1);
        rte_eth_dev_stop(p);
        dpdk_free_pools();
    }
    {
        CONFIG.s_hash = 1;
        FlowRecorder rec;
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(rec.rules.size(), 1u);
        EXPECT_EQ(rec.rules[0].queues, (std::vector<uint16_t>{0, 1, 2, 3}));
        EXPECT_EQ(rec.rules[0].dst_spec, 1024);
        EXPECT_EQ(rec.rules[0].dst_last, 3071);
        rte_eth_dev_stop(p);
        dpdk_free_pools();
        CONFIG.s_hash = 0;
    }
    {
        FlowRecorder rec;
        rec.refuse_create = true;
        LogCapture log;
        EXPECT_EQ(dpdk_load_module(), -1);
        EXPECT_TRUE(log.Has("0|failed to create flow: " + std::to_string(RTE_FLOW_ERROR_TYPE_ACTION) +
                            " rule refused by the recorder\n"));
        EXPECT_TRUE(log.Has("0|failed configure rte flow,nic port:" + std::to_string(p) + ", tcp port 1024-2047, err:-1\n"));
        EXPECT_EQ(LinkOf(p).link_status, 0);  // stopped
        EXPECT_EQ(rte_mempool_lookup(("mbuf_pool_rx-" + std::to_string(p) + "-0").c_str()), nullptr);
    }
    {
        RingPort other("r_flow2", 4);
        ASSERT_GE(other.port, 0);
        CONFIG.eths[0].ifidx = other.port;
        FlowRecorder rec;
        rec.isolate_rc = -95;
        EXPECT_EQ(dpdk_load_module(), -1);
        EXPECT_EQ(rec.rules.size(), 0u);
    }
    CONFIG.nic_q_tcp_layout = nullptr;
}

// The established table keys by (remote, local): a segment key with the two
// sides swapped does not match. Listeners, the for-each walks, and the port
// pool's second pass over the tables.
TEST_F(UtcpPortEal, FlowTablesAndPortReuse) {
    CONFIG.hw_queue_num = 1;
    CoreFixture core(0, {0}, 4000, 4000, true);
    ASSERT_TRUE(core.ok);
    utcp_manager* m = &core.mgr;
    auto stream = [](uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
        tcp_stream st{};
        st.saddr = saddr;
        st.daddr = daddr;
        st.sport = sport;
        st.dport = dport;
        return st;
    };
    tcp_stream s = stream(Ip("10.0.0.1"), Ip("10.0.0.2"), htons(4000), htons(80));
    ASSERT_EQ(jxtcp_flow_insert(m, &s), 0);
    utcp_flow_key in{Ip("10.0.0.2"), Ip("10.0.0.1"), htons(80), htons(4000), 0};
    EXPECT_EQ(jxtcp_flow_lookup_establish(m, &in), &s);
    utcp_flow_key swapped{Ip("10.0.0.1"), Ip("10.0.0.2"), htons(4000), htons(80), 0};
    EXPECT_EQ(jxtcp_flow_lookup_establish(m, &swapped), nullptr);

    TestListener any_l(0, htons(5000));
    listen_ctx& any = any_l.ctx;
    ASSERT_EQ(jxtcp_flow_insert_listener(m, &any), 0);
    utcp_listener_key k0{0, htons(5000)};
    EXPECT_EQ(jxtcp_flow_lookup_listener(m, &k0), &any);

    int count = 0;
    auto counter = [](void*, void* arg) { ++*static_cast<int*>(arg); };
    EXPECT_EQ(jxtcp_flow_for_each(m->tcp_flow_table, counter, &count), 0);
    EXPECT_EQ(jxtcp_flow_for_each_listener(m->listener_table, counter, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(jxtcp_flow_for_each(m->tcp_flow_table, nullptr, &count), -1);
    EXPECT_EQ(jxtcp_flow_for_each_listener(nullptr, counter, &count), -1);

    // The only port is shared by connections to two remote ends; one more
    // to an end it already serves finds none.
    uint32_t local = Ip("10.0.0.1");
    int a = get_ephemeral_port(m, local, Ip("10.0.0.2"), htons(80), 0, 0);
    ASSERT_EQ(a, 4000);
    EXPECT_EQ(check_ephemeral_port(m, local, Ip("10.0.0.2"), htons(4000), htons(80), 0, 0), 0);
    int b = get_ephemeral_port(m, local, Ip("10.0.0.3"), htons(80), 0, 0);
    ASSERT_EQ(b, 4000);
    tcp_stream s3 = stream(local, Ip("10.0.0.3"), htons(4000), htons(80));
    ASSERT_EQ(jxtcp_flow_insert(m, &s3), 0);
    EXPECT_EQ(get_ephemeral_port(m, local, Ip("10.0.0.2"), htons(80), 0, 0), -1);
    EXPECT_EQ(get_ephemeral_port(m, local, Ip("10.0.0.3"), htons(80), 0, 0), -1);
    // A listener on the port makes it unusable too.
    TestListener on_port(local, htons(4000), 2);
    ASSERT_EQ(jxtcp_flow_insert_listener(m, &on_port.ctx), 0);
    EXPECT_EQ(get_ephemeral_port(m, local, Ip("10.0.0.4"), htons(80), 0, 0), -1);
    EXPECT_EQ(check_ephemeral_port(m, local, Ip("10.0.0.4"), htons(4000), htons(80), 0, 0), 0);

    put_ephemeral_port(m, 4000);
    EXPECT_EQ(is_stream_leak(m), 1);
    put_ephemeral_port(m, 4000);
    EXPECT_EQ(is_stream_leak(m), 0);
    EXPECT_EQ(jxtcp_flow_remove(m, &s), 0);
    EXPECT_LT(jxtcp_flow_remove(m, &s), 0);
    EXPECT_GE(jxtcp_flow_remove_listener(m, &any), 0);
}

// A segment finds the listener bound to its destination address first, then
// one bound to address 0: the table hashes the whole key, so the wildcard
// listener is only found under its own key.
TEST_F(UtcpPortEal, ListenerLookupTriesTheAddressThenTheWildcard) {
    CoreFixture core(0, {0}, 4000, 4000, true);
    ASSERT_TRUE(core.ok);
    utcp_manager* m = &core.mgr;
    TestListener wild5000(0, htons(5000), 1);
    TestListener bound6000(Ip("10.0.0.1"), htons(6000), 2);
    TestListener wild6000(0, htons(6000), 3);
    for (TestListener* l : {&wild5000, &bound6000, &wild6000}) ASSERT_EQ(jxtcp_flow_insert_listener(m, &l->ctx), 0);
    struct Case {
        const char* daddr;
        uint16_t port;
        listen_ctx* want;
    } cases[] = {
        {"10.0.0.1", 5000, &wild5000.ctx}, {"10.0.0.2", 5000, &wild5000.ctx}, {"0.0.0.0", 5000, &wild5000.ctx},
        {"10.0.0.1", 6000, &bound6000.ctx}, {"10.0.0.2", 6000, &wild6000.ctx}, {"10.0.0.1", 7000, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utcp_find_listener(m, Ip(c.daddr), htons(c.port)), c.want) << c.daddr << ":" << c.port;
    }
}

}  // namespace

namespace {

int WithoutFlow(uint16_t) { return 0; }

// The one's-complement sum of big-endian 16-bit words, folded.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
uint32_t SumWords(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t{p[i]} << 8) | p[i + 1];
    return s;
}

// net_tap, its kernel end in this namespace, counted as without rte_flow
// (this kernel refuses tap's rules): RSS with the symmetric key on its
// queues, and the checksum commands byte-exact.
TEST_F(UtcpPortEal, TapRssAndChecksumCommands) {
    if (rte_vdev_init("net_tap0", "iface=tevotap94") != 0) GTEST_SKIP() << "no net_tap here";
    uint16_t p = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_tap0", &p), 0);
    ASSERT_LT(p, UTCP_MAX_ETHPORTS);
    utcp_port_seams seams{};
    seams.flow_support = WithoutFlow;
    utcp_port_set_seams(&seams);
    // The interface entry whose index is the port number carries TSO.
    ASSERT_EQ(p, 0);
    AddEth(p);
    CONFIG.eths[0].flags |= UTCP_ETH_TSO;
    CONFIG.nb_descs = 128;  // tap fills each ring from its pool
    CONFIG.hw_queue_num = 4;
    FlowRecorder rec;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(CONFIG.hw_queue_num, 4);
    // The configuration the port was given: RSS over its queues under the
    // symmetric key (tap answers no RSS query of its own).
    rte_eth_conf conf{};
    ASSERT_EQ(rte_eth_dev_conf_get(p, &conf), 0);
    EXPECT_EQ(conf.rxmode.mq_mode, RTE_ETH_MQ_RX_RSS);
    ASSERT_EQ(conf.rx_adv_conf.rss_conf.rss_key_len, 40);
    ASSERT_NE(conf.rx_adv_conf.rss_conf.rss_key, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(conf.rx_adv_conf.rss_conf.rss_key, conf.rx_adv_conf.rss_conf.rss_key + 40),
              std::vector<uint8_t>(utcp_sym_rss_key, utcp_sym_rss_key + 40));
    EXPECT_NE(conf.rx_adv_conf.rss_conf.rss_hf, 0u);
    EXPECT_EQ(conf.rx_adv_conf.rss_conf.rss_hf & ~uint64_t{0x34}, 0u);

    CoreFixture core(0, {0, 1, 2, 3}, 1024, 2047, false);
    ASSERT_EQ(dpdk_init_handle(&core.ctx), 0);
    thread_context* ctx = &core.ctx;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    // A fresh IPv4 + TCP header (20 + 20 bytes) in a handed-out buffer.
    auto build = [&](rte_mbuf** out) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 1, 54);
        uint8_t* f = rte_pktmbuf_mtod(m, uint8_t*);
        memset(f, 0, 54);
        auto* ip = reinterpret_cast<rte_ipv4_hdr*>(f + 14);
        ip->version_ihl = 0x45;
        ip->total_length = htons(40);
        ip->time_to_live = 64;
        ip->next_proto_id = IPPROTO_TCP;
        memcpy(&ip->src_addr, src, 4);
        memcpy(&ip->dst_addr, dst, 4);
        reinterpret_cast<rte_tcp_hdr*>(f + 34)->data_off = 0x50;
        *out = m;
        return ip;
    };
    auto tcp_of = [](rte_ipv4_hdr* ip) { return reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(ip) + 20); };
    uint32_t pseudo = SumWords(src, 4) + SumWords(dst, 4) + IPPROTO_TCP;
    uint16_t with_len = htons(Fold(pseudo + 20));
    uint16_t without_len = htons(Fold(pseudo));

    EXPECT_EQ(dpdk_dev_control(ctx, p, 1, RX_IP_CKSUM, nullptr), -1);  // empty batch
    rte_mbuf* m = nullptr;
    rte_ipv4_hdr* ip = build(&m);
    EXPECT_EQ(dpdk_dev_control(ctx, p, 1, RX_IP_CKSUM, nullptr), 0);
    EXPECT_EQ(dpdk_dev_control(ctx, p, 1, RX_TCP_CKSUM, nullptr), 0);
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_IP_CKSUM, ip), 0);
    EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM);
    EXPECT_EQ(m->l2_len, 14u);
    EXPECT_EQ(m->l3_len, 20u);
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_TCP_CKSUM, ip), 0);
    EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM);
    EXPECT_EQ(tcp_of(ip)->cksum, with_len);

    ip = build(&m);
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_TCPIP_CKSUM, ip), 0);
    EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM);
    EXPECT_EQ(m->l4_len, 20u);
    EXPECT_EQ(tcp_of(ip)->cksum, with_len);

    // Longer than one frame (a chain behind the header): segmentation, and
    // the pseudo-header sum without the length.
    ip = build(&m);
    m->pkt_len = 3000;
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_TCPIP_CKSUM, ip), 0);
    EXPECT_EQ(m->ol_flags,
              RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM | RTE_MBUF_F_TX_TCP_SEG);
    uint16_t mtu = 0;
    ASSERT_EQ(rte_eth_dev_get_mtu(p, &mtu), 0);
    EXPECT_EQ(m->tso_segsz, mtu - 40u);
    EXPECT_EQ(tcp_of(ip)->cksum, without_len);
    // Segmentation already marked: command 2 leaves the length out too.
    tcp_of(ip)->cksum = 0;
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_TCP_CKSUM, ip), 0);
    EXPECT_EQ(tcp_of(ip)->cksum, without_len);

    ip = build(&m);
    ip->hdr_checksum = 0x1234;  // overwritten, not summed
    ASSERT_EQ(dpdk_dev_control(ctx, p, 1, TX_IP_CKSUM_FILL, ip), 0);
    EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM);
    uint8_t copy[20];
    memcpy(copy, ip, 20);
    copy[10] = copy[11] = 0;
    EXPECT_EQ(ip->hdr_checksum, htons(static_cast<uint16_t>(~Fold(SumWords(copy, 20)))));
    const char* driver = nullptr;
    EXPECT_EQ(dpdk_dev_control(ctx, p, 1, DRIVER_NAME, &driver), 0);
    EXPECT_STREQ(driver, "net_tap");
    dpdk_release_handle(ctx);
    rte_eth_dev_stop(p);
    rte_eth_dev_close(p);  // its queues hold receive buffers
    dpdk_free_pools();
}

}  // namespace

namespace {

bool CountAsMlx(const char*) { return true; }

// The "mlx" path on net_af_packet: the kernel interface with the port's MAC
// gives the name, address, netmask and MTU.
TEST_F(UtcpPortEal, MlxSetupFindsTheVethEndByMac) {
    utcp_test::VethBed bed("tv94m0", "tv94m1", "10.94.2.2/24");
    if (!bed.error().empty()) GTEST_SKIP() << bed.error();
    ASSERT_EQ(std::system("ip addr add 10.94.2.1/24 dev tv94m0 && ip link set tv94m0 mtu 1400"), 0);
    ASSERT_EQ(rte_vdev_init("net_af_packet0", "iface=tv94m0,qpairs=1"), 0);
    uint16_t p = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_af_packet0", &p), 0);
    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(p, &info), 0);
    utcp_port_seams seams{};
    seams.is_mlx = CountAsMlx;
    utcp_port_set_seams(&seams);
    ASSERT_EQ(setup_dpdk_device(p, 1, &info), 0);
    ASSERT_EQ(CONFIG.eths_num, 1);
    const eth_table& e = CONFIG.eths[0];
    EXPECT_STREQ(e.name, "tv94m0");
    EXPECT_EQ(e.ip, Ip("10.94.2.1"));
    EXPECT_EQ(e.netmask, Ip("255.255.255.0"));
    EXPECT_EQ(std::vector<uint8_t>(e.mac, e.mac + 6), bed.NearMac());
    EXPECT_EQ(e.flags, UTCP_ETH_IN_USE | UTCP_ETH_MLX);
    EXPECT_EQ(CONFIG.mtu, 1400);
    rte_vdev_uninit("net_af_packet0");
}

// Frames of the kernel end arrive through dpdk_recv_pkts; frames built in
// transmit buffers reach a raw socket there. af_packet has one queue, no
// RSS and no rte_flow: no mode, flush, isolation or rule is asked for.
TEST_F(UtcpPortEal, VethFramesBothWaysOnAfPacket) {
    utcp_test::VethBed bed("tv94d0", "tv94d1", "10.94.3.2/24");
    if (!bed.error().empty()) GTEST_SKIP() << bed.error();
    ASSERT_EQ(rte_vdev_init("net_af_packet1", "iface=tv94d0,qpairs=1"), 0);
    uint16_t p = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_af_packet1", &p), 0);
    rte_flow_error ferr{};
    EXPECT_EQ(rte_flow_flush(p, &ferr), -ENOSYS);
    AddEth(p);
    CONFIG.hw_queue_num = 4;  // lowered to af_packet's one queue pair
    FlowRecorder rec;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(CONFIG.hw_queue_num, 1);
    rte_eth_conf conf{};
    ASSERT_EQ(rte_eth_dev_conf_get(p, &conf), 0);
    EXPECT_EQ(conf.rxmode.mq_mode, RTE_ETH_MQ_RX_NONE);
    CoreFixture core(0, {0}, 1024, 2047, false);
    ASSERT_EQ(dpdk_init_handle(&core.ctx), 0);
    thread_context* ctx = &core.ctx;

    int peer = bed.PeerPacketSocket();
    ASSERT_GE(peer, 0);
    timeval tv{2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::vector<uint8_t> near = bed.NearMac();
    ASSERT_EQ(near.size(), 6u);
    constexpr uint16_t kType = 0x88B5;  // local experimental
    constexpr int kFrames = 10;
    for (int i = 0; i < kFrames; i++) {
        uint8_t f[64] = {};
        memcpy(f, near.data(), 6);
        f[6] = 0x02;
        f[12] = kType >> 8;
        f[13] = kType & 0xFF;
        f[14] = static_cast<uint8_t>(i);
        ASSERT_EQ(send(peer, f, sizeof(f), 0), static_cast<ssize_t>(sizeof(f)));
    }
    // The kernel delivers asynchronously: poll until they are all in.
    std::set<int> seen;
    for (int poll = 0; poll < 20000 && static_cast<int>(seen.size()) < kFrames; poll++) {
        int n = dpdk_recv_pkts(ctx, p, 0);
        for (int i = 0; i < n; i++) {
            rte_mbuf* m = dpdk_get_rx_buf(ctx, p, i, 0);
            const uint8_t* f = rte_pktmbuf_mtod(m, const uint8_t*);
            if (m->data_len >= 15 && f[12] == (kType >> 8) && f[13] == (kType & 0xFF)) seen.insert(f[14]);
        }
        if (n == 0) usleep(100);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), kFrames);

    for (int i = 0; i < 5; i++) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, p, 0, 60);
        ASSERT_NE(m, nullptr);
        uint8_t* f = rte_pktmbuf_mtod(m, uint8_t*);
        memset(f, 0, 60);
        memset(f, 0xFF, 6);
        memcpy(f + 6, near.data(), 6);
        f[12] = kType >> 8;
        f[13] = kType & 0xFF;
        f[14] = static_cast<uint8_t>(100 + i);
        *utcp_mbuf_queue_idx(m) = 0;
    }
    EXPECT_EQ(dpdk_send_pkts(ctx, p, 0), 5);
    std::set<int> caught;
    uint8_t buf[2048];
    while (caught.size() < 5) {
        ssize_t n = recv(peer, buf, sizeof(buf), 0);
        if (n < 0) break;
        if (n >= 15 && buf[12] == (kType >> 8) && buf[13] == (kType & 0xFF)) caught.insert(buf[14]);
    }
    EXPECT_EQ(caught, (std::set<int>{100, 101, 102, 103, 104}));
    close(peer);
    dpdk_release_handle(ctx);
    rte_eth_dev_stop(p);
    rte_eth_dev_close(p);  // its queues hold receive buffers
    dpdk_free_pools();
}

}  // namespace

namespace {

// A SYN from the kernel end reaches the queue of the core that owns its
// destination port, by that core's rule. The rules take effect only when the
// port can be isolated; this kernel lacks tap's flow modules, so the case
// says so and skips there.
TEST_F(UtcpPortEal, TapSynReachesTheOwningCoresQueue) {
    if (rte_vdev_init("net_tap1", "iface=tevotap95") != 0) GTEST_SKIP() << "no net_tap here";
    uint16_t p = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_tap1", &p), 0);
    ASSERT_TRUE(utcp_port_has_flow(p));
    nic_q_layout layout[2] = {};
    for (int c = 0; c < 2; c++) {
        layout[c].cpu = static_cast<uint16_t>(c);
        layout[c].queue_cnt = 2;
        layout[c].queues[0] = static_cast<uint16_t>(2 * c);
        layout[c].queues[1] = static_cast<uint16_t>(2 * c + 1);
        layout[c].port_min = static_cast<uint16_t>(1024 * (c + 1));
        layout[c].port_max = static_cast<uint16_t>(1024 * (c + 2) - 1);
    }
    CONFIG.nic_q_tcp_layout = layout;
    CONFIG.num_cores = 2;
    CONFIG.hw_queue_num = 4;
    CONFIG.nb_descs = 128;
    AddEth(p, "10.95.0.2");
    {
        LogCapture log;
        if (dpdk_load_module() != 0) {
            std::string why;
            for (const std::string& line : log.Lines()) why += line;
            if (log.CountPrefix("0|failed to isolated flow") > 0) {
                CONFIG.nic_q_tcp_layout = nullptr;
                GTEST_SKIP() << "tap refuses isolation here, so its rules cannot take effect: " << why;
            }
            FAIL() << why;
        }
    }
    rte_ether_addr mac{};
    ASSERT_EQ(rte_eth_macaddr_get(p, &mac), 0);
    char neigh[160];
    snprintf(neigh, sizeof(neigh),
             "ip addr add 10.95.0.1/24 dev tevotap95 && ip neigh replace 10.95.0.2 lladdr "
             "%02x:%02x:%02x:%02x:%02x:%02x dev tevotap95",
             mac.addr_bytes[0], mac.addr_bytes[1], mac.addr_bytes[2], mac.addr_bytes[3], mac.addr_bytes[4],
             mac.addr_bytes[5]);
    ASSERT_EQ(std::system(neigh), 0);
    CoreFixture core(0, {0, 1, 2, 3}, 1024, 3071, false);
    ASSERT_EQ(dpdk_init_handle(&core.ctx), 0);
    for (int c = 0; c < 2; c++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(layout[c].port_min + 7));
        to.sin_addr.s_addr = Ip("10.95.0.2");
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        int found = -1;
        for (int poll = 0; poll < 20000 && found < 0; poll++) {
            for (int q = 0; q < 4 && found < 0; q++) {
                int n = dpdk_recv_pkts(&core.ctx, p, q);
                for (int i = 0; i < n; i++) {
                    const uint8_t* f = rte_pktmbuf_mtod(dpdk_get_rx_buf(&core.ctx, p, i, q), const uint8_t*);
                    uint16_t dport = static_cast<uint16_t>((f[36] << 8) | f[37]);
                    if (f[12] == 0x08 && f[13] == 0x00 && f[23] == IPPROTO_TCP && dport == ntohs(to.sin_port)) found = q;
                }
            }
            if (found < 0) usleep(100);
        }
        EXPECT_TRUE(found == layout[c].queues[0] || found == layout[c].queues[1]) << "core " << c << " queue " << found;
        close(fd);
    }
    dpdk_release_handle(&core.ctx);
    rte_eth_dev_stop(p);
    rte_eth_dev_close(p);
    dpdk_free_pools();
    CONFIG.nic_q_tcp_layout = nullptr;
}

}  // namespace
