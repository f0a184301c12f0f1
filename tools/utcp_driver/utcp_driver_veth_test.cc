// The driver end to end on a veth pair against the kernel: the stack started
// on the pair's near end (net_af_packet), one core's thread running turns; a
// kernel client in the pair's second namespace connects to a listener of the
// core and sends a line. The listener's epoll object gets IN, and the bytes
// are read back from the new stream's receive queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utcp/testing/config_test_util.h"
#include "utcp/port/context.h"
#include "utcp/base/core.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/stack/epoll.h"
#include "utcp/port/flow.h"
#include "utcp/testing/port_bed.h"
#include "utcp/stack/socket_table.h"
#include "utcp/stack/stack.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/testing/veth_bed.h"
#include "utcp_driver/utcp_driver.h"
#include "utcp_driver/utcp_driver_test_util.h"

namespace {

using moruk::tevo::tools::UtcpDriver;

std::vector<uint8_t> g_near_mac;
int NearMac(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, g_near_mac.data(), 6);
    return 0;
}

TEST(UtcpDriverVeth, KernelClientReachesAListenerThroughItsEpollObject) {
    ASSERT_EQ(utcp_test::StartPortBed(), "");
    utcp_test::VethBed bed("td100n", "td100f", "10.100.0.2/24");
    if (!bed.error().empty()) GTEST_SKIP() << bed.error();
    g_near_mac = bed.NearMac();
    ASSERT_EQ(g_near_mac.size(), 6u);
    ASSERT_EQ(rte_vdev_init("net_af_packet100", "iface=td100n,qpairs=1"), 0);
    uint16_t port = 0;
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_af_packet100", &port), 0);
    utcp_port_seams seams{};
    seams.mac_of = NearMac;
    utcp_port_set_seams(&seams);

    utcp_test::ScratchDir dir;
    const utcp_init_arg arg = utcp_test::WriteDriverConfig(dir, "10.100.0.1", "v0", {1});
    UtcpDriver driver;
    std::string err;
    ASSERT_TRUE(driver.Start(arg, {1}, &err)) << err;

    // The listener on 10.100.0.1:8100, its slot registered for IN.
    sock_slot* slot = nullptr;
    int epid = -1;
    listen_ctx listener{};
    ASSERT_TRUE(driver.RunOnCore(1, [&](mctx* ctx) {
        slot = AllocateSocket(ctx, UTCP_SOCK_LISTENER, 0);
        if (slot == nullptr) return;
        slot->opts = UTCP_SOCK_OPT_BOUND;
        slot->saddr.sin_family = AF_INET;
        slot->saddr.sin_addr.s_addr = inet_addr("10.100.0.1");
        slot->saddr.sin_port = htons(8100);
        slot->listener = &listener;
        listener.socket_id = slot->id;
        listener.socket = slot;
        listener.backlog = 4;
        listener.acceptq = CreateStreamQueue(4);
        EXPECT_EQ(jxtcp_flow_insert_listener(g_utcp[1].load(), &listener), 0);
        epid = utcp_epoll_create(ctx, 4);
        utcp_epoll_event ev{UTCP_EPOLLIN, 77};
        EXPECT_EQ(utcp_epoll_ctl(ctx, epid, UTCP_EPOLL_CTL_ADD, slot->id, &ev), 0);
    }));
    ASSERT_NE(slot, nullptr);
    ASSERT_GE(epid, 0);

    const std::string line = "hello from the kernel";
    std::atomic<int> client_rc{-1};
    const std::string path = dir.path() + "/line";
    dir.Write("line", line);
    // bash's /dev/tcp: connect, send the file, close (a client that gets no
    // answer gives up after 20 s).
    std::thread client([&] {
        client_rc =
            bed.InPeer("timeout 20 bash -c \"cat " + path + " > /dev/tcp/10.100.0.1/8100\"");
    });

    // Polls between the core's turns, a bounded number of times.
    bool in_raised = false;
    std::string got;
    tcp_stream* s = nullptr;
    for (int i = 0; i < 20000 && got.size() < line.size(); i++) {
        driver.RunOnCore(1, [&](mctx* ctx) {
            utcp_epoll_event evs[4];
            const int n = utcp_epoll_wait(ctx, epid, evs, 4, 0);
            for (int k = 0; k < n; k++) {
                if (evs[k].data == 77 && (evs[k].events & UTCP_EPOLLIN) != 0) in_raised = true;
            }
            if (s == nullptr) s = StreamDequeue(listener.acceptq);
            if (s == nullptr || s->recv_vars == nullptr || s->recv_vars->recv_queue == nullptr)
                return;
            uint8_t buf[256];
            const int64_t k = dequeue_tcp_seg_copy(s->recv_vars->recv_queue, buf, sizeof(buf));
            if (k > 0) got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
        });
        if (got.size() < line.size()) usleep(200);
    }
    client.join();
    EXPECT_EQ(client_rc.load(), 0);
    EXPECT_TRUE(in_raised);
    EXPECT_EQ(got, line);

    driver.RunOnCore(1, [&](mctx* ctx) {
        CloseEpollSocket(ctx, epid);
        jxtcp_flow_remove_listener(g_utcp[1].load(), &listener);
        DestroyStreamQueue(listener.acceptq);
        slot->listener = nullptr;
        FreeSocket(ctx, slot->id, 0);
    });
    EXPECT_EQ(driver.Stop(), (std::vector<int>{1}));
    EXPECT_EQ(g_utcp[1].load(), nullptr);
    utcp_port_set_seams(nullptr);
    rte_eth_dev_stop(port);
    rte_eth_dev_close(port);
    dpdk_free_pools();
}

}  // namespace
