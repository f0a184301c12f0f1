// A smoke test of TCP input against the kernel's TCP over a veth pair: a
// kernel client in the pair's second namespace connects to a listener the
// test inserted, sends 1 MiB and closes; the run loop turns on the stack
// clock, the test reads the stream's receive queue as it fills and compares
// the bytes' hash, and the client's close brings the stream to CLOSE_WAIT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/port/flow.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/testing/loop_bed.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/port_bed.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/testing/veth_bed.h"

namespace {

uint64_t Fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

TEST(UtcpTcpInVeth, KernelClientSendsOneMebibyte) {
    ASSERT_EQ(utcp_test::StartPortBed(), "");
    utcp_test::ResetPortBedConfig(1);
    CONFIG.rxmbuf_pool_size = 1024;
    CONFIG.max_concurrency = 16;
    CONFIG.rcvbuf_size = 4 << 20;
    CONFIG.sndbuf_size = 65536;
    utcp_test::VethBed bed("tv98n", "tv98f", "10.98.0.2/24");
    if (!bed.error().empty()) GTEST_SKIP() << bed.error();
    std::vector<uint8_t> near_mac = bed.NearMac();
    ASSERT_EQ(near_mac.size(), 6u);
    ASSERT_EQ(rte_vdev_init("net_af_packet98", "iface=tv98n,qpairs=1"), 0);
    uint16_t port = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_af_packet98", &port), 0);
    eth_table& e = CONFIG.eths[CONFIG.eths_num++];
    snprintf(e.name, sizeof(e.name), "tv98n");
    e.ifidx = port;
    e.ip = inet_addr("10.98.0.1");
    e.netmask = inet_addr("255.255.255.0");
    e.flags = UTCP_ETH_IN_USE;
    memcpy(e.mac, near_mac.data(), 6);
    ASSERT_EQ(dpdk_load_module(), 0);
    auto core =
        std::make_unique<utcp_test::CoreFixture>(0, std::vector<uint16_t>{0}, 4000, 4100, true);
    ASSERT_TRUE(core->ok);
    utcp_manager* m = &core->mgr;
    ASSERT_EQ(dpdk_init_handle(&core->ctx), 0);
    ASSERT_EQ(init_neighbour(), 0);
    ASSERT_EQ(InitARPTable(), 0);
    ASSERT_EQ(SetRoutingTable(), 0);
    const auto n = static_cast<uint32_t>(CONFIG.max_concurrency);
    m->flow_pool = MPCreate("veth98_flow", sizeof(tcp_stream), sizeof(tcp_stream) * n);
    m->rv_pool = MPCreate("veth98_rv", sizeof(tcp_recv_vars), sizeof(tcp_recv_vars) * n);
    m->sv_pool = MPCreate("veth98_sv", sizeof(tcp_send_vars), sizeof(tcp_send_vars) * n);
    ASSERT_TRUE(m->flow_pool != nullptr && m->rv_pool != nullptr && m->sv_pool != nullptr);
    InitializeTCPStreamManager();
    auto turn = std::make_unique<utcp_test::LoopBed>(m, &core->ctx, &core->handle);
    ASSERT_TRUE(turn->ok);
    utcp_test::TestListener listener(inet_addr("10.98.0.1"), htons(8098));
    listener.ctx.acceptq = CreateStreamQueue(4);
    ASSERT_NE(listener.ctx.acceptq, nullptr);
    ASSERT_EQ(jxtcp_flow_insert_listener(m, &listener.ctx), 0);

    // The client: 1 MiB of a pattern, then close.
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    const uint64_t want = Fnv1a(kFnvBasis, data.data(), data.size());
    char path[] = "/tmp/tevo-veth98-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(file);
    std::atomic<bool> client_done{false};
    std::atomic<int> client_rc{-1};
    std::thread client([&] {
        // bash's /dev/tcp: connect, send the file, close.
        client_rc =
            bed.InPeer(std::string("bash -c \"cat ") + path + " > /dev/tcp/10.98.0.1/8098\"");
        client_done = true;
    });

    // The stack: turns until the stream is in CLOSE_WAIT with every byte
    // read, or the bound of turns is used up.
    tcp_stream* s = nullptr;
    uint64_t got = kFnvBasis;
    size_t received = 0;
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 2000000; i++) {
        turn->Turn();
        if (s == nullptr) s = StreamDequeue(listener.ctx.acceptq);
        if (s == nullptr) continue;
        zsock_rcv_queue* q = s->recv_vars->recv_queue;
        if (q != nullptr) {
            int64_t k = dequeue_tcp_seg_copy(q, buf.data(), buf.size());
            if (k > 0) {
                got = Fnv1a(got, buf.data(), static_cast<size_t>(k));
                received += static_cast<size_t>(k);
                // What the socket calls do after a read: the window opens.
                s->recv_vars->rcv_wnd = static_cast<uint32_t>(q->size - q->merged_len);
            }
        }
        if (s->state == TCP_ST_CLOSE_WAIT && received == data.size() && client_done.load()) break;
        if (i % 64 == 63) usleep(50);
    }
    client.join();
    unlink(path);
    EXPECT_EQ(client_rc.load(), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);

    jxtcp_flow_remove_listener(m, &listener.ctx);
    DestroyStreamQueue(listener.ctx.acceptq);
    DestroyResidueFlows(m);
    turn.reset();
    for (rte_mempool* p : {m->flow_pool, m->rv_pool, m->sv_pool}) MPDestroy(p);
    dpdk_release_handle(&core->ctx);
    core.reset();
    rte_eth_dev_stop(port);
    rte_eth_dev_close(port);  // its queues hold receive buffers
    dpdk_free_pools();
    UnloadConfiguration();
    destory_neighbour();
}

}  // namespace
