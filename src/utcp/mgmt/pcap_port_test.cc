// Capture through the port module on the port bed: what a ring port sends
// and receives reaches the files of the transmit and receive sessions.
#include <gtest/gtest.h>
#include <rte_eth_ring.h>
#include <rte_ring.h>

#include <cstring>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/mgmt/pcap.h"
#include "utcp/testing/pcap_read_test_util.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/rpc_test_util.h"

namespace {

// A 60-byte IPv4 frame whose byte 20 tells it apart.
void Fill(uint8_t* p, uint8_t tag) {
    memset(p, 0, 60);
    // Byte 13 stays 0 from the memset, so the type reads 0x0800. The IP header after it is not
    // valid (its version is 0), so these frames suit only sessions whose flow filter is off.
    p[12] = 0x08;
    p[20] = tag;
}

TEST(PcapPort, BothDirectionsOfARingPortAreCaptured) {
    ASSERT_EQ(utcp_test::StartPortBed(), "");
    // The port tests' settings.
    memset(&CONFIG, 0, sizeof(CONFIG));
    CONFIG.hw_queue_num = 1;
    CONFIG.mtu = 1500;
    CONFIG.rxmbuf_pool_size = 256;
    CONFIG.txmbuf_pool_size = 2048;
    CONFIG.sock_snd_seg = 256;
    CONFIG.sock_rcv_seg = 256;
    CONFIG.nb_descs = 512;
    CONFIG.max_concurrency = 1024;
    CPU_SET(0, &CONFIG.cpu_mask);
    // The test stands in for the wire: it enqueues on rx what the port is to receive, and what the
    // port sends piles up in tx. One thread does both, hence the single-producer, single-consumer
    // flags.
    rte_ring* rx = rte_ring_create("pcap-port-rx", 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    rte_ring* tx = rte_ring_create("pcap-port-tx", 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    const int port = rte_eth_from_rings("pcap-port", &rx, 1, &tx, 1, 0);
    ASSERT_GE(port, 0);
    eth_table& e = CONFIG.eths[CONFIG.eths_num++];
    snprintf(e.name, sizeof(e.name), "eth%d", port);
    e.ifidx = port;
    e.flags = UTCP_ETH_IN_USE;
    utcp_test::CoreFixture core(0, {0}, 1024, 2047, false);
    ASSERT_EQ(dpdk_load_module(), 0);
    ASSERT_EQ(dpdk_init_handle(&core.ctx), 0);
    thread_context* ctx = &core.ctx;

    // Must come before the sessions are created, since the size applies only to later ones.
    pcap_set_session_buffers(512);
    ASSERT_EQ(init_pcap(), 0);
    utcp_rpc_test::PrivateDir dir;
    // All zero means filter_on and limit_on are off, so neither addresses nor a count hold a frame
    // back.
    pcap_flow_spec none{};
    const int tx_id = create_pcap_session(UTCP_CAPTURE_TX, dir.File("tx.pcap").c_str(), &none, 0, nullptr);
    const int rx_id = create_pcap_session(UTCP_CAPTURE_RX, dir.File("rx.pcap").c_str(), &none, 0, nullptr);
    ASSERT_GE(tx_id, 0);
    ASSERT_GE(rx_id, 0);

    // dpdk_get_tx_buf also queues the buffer for the port, so the send below takes no packets and
    // still returns 5. Each frame must be filled before that send, where the capture copies it.
    for (uint8_t i = 0; i < 5; i++) {
        rte_mbuf* m = dpdk_get_tx_buf(ctx, port, 0, 60);
        ASSERT_NE(m, nullptr);
        Fill(rte_pktmbuf_mtod(m, uint8_t*), static_cast<uint8_t>(0x10 + i));
        *utcp_mbuf_queue_idx(m) = 0;
    }
    ASSERT_EQ(dpdk_send_pkts(ctx, port, 0), 5);
    rte_mempool* frames = rte_pktmbuf_pool_create("pcap-port-frames", 63, 0, 0, 2048, 0);
    ASSERT_NE(frames, nullptr);
    for (uint8_t i = 0; i < 3; i++) {
        rte_mbuf* m = rte_pktmbuf_alloc(frames);
        Fill(reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, 60)), static_cast<uint8_t>(0x20 + i));
        *utcp_mbuf_queue_idx(m) = 0;
        ASSERT_EQ(rte_ring_enqueue(rx, m), 0);
    }
    ASSERT_EQ(dpdk_recv_pkts(ctx, port, 0), 3);
    // The first poll took all three frames, so an empty one must add nothing to the capture.
    EXPECT_EQ(dpdk_recv_pkts(ctx, port, 0), 0);

    ASSERT_EQ(destroy_pcap_session(tx_id), 0);
    ASSERT_EQ(destroy_pcap_session(rx_id), 0);
    // The files are complete only once the dumper has drained both sessions and ended, so they are
    // read after the join.
    pcap_join_dumper();
    const auto sent = utcp_test::ReadPcapFrames(dir.File("tx.pcap"));
    const auto received = utcp_test::ReadPcapFrames(dir.File("rx.pcap"));
    ASSERT_EQ(sent.size(), 5u);
    ASSERT_EQ(received.size(), 3u);
    // Order is kept, so the last sent frame carries 0x14. Received tags start at 0x20, so a frame
    // in the wrong file would show.
    for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i][20], 0x10 + i);
    for (size_t i = 0; i < received.size(); i++) EXPECT_EQ(received[i][20], 0x20 + i);
    uninit_pcap();

    // The sent mbufs still sit in the tx ring and must go back to their pool before the pools are
    // freed.
    rte_mbuf* m[64];
    while (unsigned n = rte_ring_dequeue_burst(tx, reinterpret_cast<void**>(m), 64, nullptr)) rte_pktmbuf_free_bulk(m, n);
    dpdk_release_handle(ctx);
    dpdk_free_pools();
    rte_mempool_free(frames);
}

}  // namespace
