// The driver over two ring ports on the port bed (jxbuf area, EAL): both
// cores run their turns, a core whose port stays in use gives its drain up
// after 1000 passes, a clean one drains at once, and the stack unloads.
#include "utcp_driver/utcp_driver.h"
#include "utcp_driver/utcp_driver_test_util.h"

#include <gtest/gtest.h>
#include <rte_ethdev.h>
#include <unistd.h>

#include <string>

#include "utcp/testing/config_test_util.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/port/lport.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/stack/stack.h"

namespace {

using moruk::tevo::tools::UtcpDriver;

int SuppliedMac(uint16_t port, rte_ether_addr* mac) {
    *mac = rte_ether_addr{{0x02, 0, 0, 0, 0x65, static_cast<uint8_t>(port)}};
    return 0;
}

TEST(UtcpDriverTest, RunsTheCoresAndDrainsAsTheTransportDoes) {
    ASSERT_EQ(utcp_test::StartPortBed(), "");
    utcp_test::RingPort r0("drv_r0", 2);
    utcp_test::RingPort r1("drv_r1", 2);
    ASSERT_GE(r0.port, 0);
    ASSERT_GE(r1.port, 0);
    utcp_port_seams seams{};
    seams.mac_of = SuppliedMac;
    utcp_port_set_seams(&seams);

    utcp_test::ScratchDir dir;
    const std::string rpc = dir.path() + "/rpc.sock";
    const utcp_init_arg arg = utcp_test::WriteDriverConfig(dir, "10.9.65.2", "d0", {1, 2});

    UtcpDriver driver;
    std::string err;
    ASSERT_TRUE(driver.Start(arg, {1, 2}, &err)) << err;
    EXPECT_EQ(CONFIG.eths_num, 2);
    uint64_t turns_before = 0;
    // Core 2 keeps a port of its range: its drain cannot end.
    ASSERT_TRUE(driver.RunOnCore(2, [&](mctx* ctx) {
        uint16_t port = 0;
        EXPECT_EQ(utcp_check_and_get_tport(ctx, &port), 0);
        turns_before = g_utcp[2].load()->turns;
    }));
    ASSERT_TRUE(driver.RunOnCore(2, [&](mctx*) { EXPECT_GT(g_utcp[2].load()->turns, turns_before); }));
    EXPECT_FALSE(driver.RunOnCore(3, [](mctx*) {}));

    EXPECT_EQ(driver.Stop(), (std::vector<int>{1, -1}));
    EXPECT_EQ(g_utcp[1].load(), nullptr);
    EXPECT_EQ(g_utcp[2].load(), nullptr);
    EXPECT_EQ(utcp_rpc_get_server(), nullptr);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
    EXPECT_NE(access(rpc.c_str(), F_OK), 0);
    utcp_port_set_seams(nullptr);
    for (int p : {r0.port, r1.port}) rte_eth_dev_stop(static_cast<uint16_t>(p));
    dpdk_free_pools();
}

}  // namespace
