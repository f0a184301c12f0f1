// The stack's management methods that answer from the configuration, the
// devices and the registry, through the server.
#include <gtest/gtest.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_ring.h>

#include <cstring>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/testing/ctl_test_util.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/config/neighbour.h"

namespace {

using utcp_ctl_test::Error;
using utcp_ctl_test::Request;
using utcp_ctl_test::Result;
using utcp_ctl_test::RpcBed;
using utcp_test::LogCapture;

// Sends management requests to the server as JSON text and compares whole answer strings, so
// member order, number formatting and error text are pinned along with the values. The fixture
// starts the bed and holds the connection that the tests ask through. Expected answers come from
// settings a test has just written, or from querying the device library directly. The
// configuration, the TCP settings and the device ports are process-wide, so a test that changes
// them restores, unloads or closes them before it ends.
class StackRpcTest : public ::testing::Test {
protected:
    // A bed that cannot start skips the test with its reason, since GTEST_SKIP returns from here
    // and the body does not run. A started bed with an unusable rpc_ is a failure instead.
    void SetUp() override {
        const std::string err = utcp_ctl_test::StartBed();
        if (!err.empty()) GTEST_SKIP() << err;
        ASSERT_TRUE(rpc_.ok());
    }
    // Constructed with the fixture, so before SetUp starts the bed; each test gets a fresh one.
    RpcBed rpc_;
};

// The inside of a JSON array without its brackets, so that the aliases can be joined in front.
// Later registrations stand nearer the front, which puts the seven log methods, registered first,
// at the tail. A new method must be added here at the place its registration gives it.
const char* const kMethods =
    "\"utcp_get_version\",\"rpc_get_methods\",\"rpc_monitor_stats\",\"rpc_get_flow_cnt\",\"rpc_debug\","
    "\"rpc_pcap_list_sessions\",\"rpc_pcap_list_caps\","
    "\"rpc_pcap_destroy\",\"rpc_pcap_create\",\"rpc_dump_neigh\",\"rpc_get_mem_stats\",\"rpc_sync_arp\","
    "\"rpc_echo\",\"rpc_log_stream\",\"rpc_get_cpu_usage\",\"rpc_dump_arp_table\",\"rpc_dump_route_table\","
    "\"rpc_dump_global_config\",\"rpc_dump_session\",\"rpc_tcp_stats\",\"rpc_get_hw_xstats\",\"rpc_ifconfig\",\"rpc_get_hw_stats\",\"rpc_proc_tun\","
    "\"log_get_flags\","
    "\"log_clear_flag\",\"log_set_flag\",\"log_get_level\",\"log_set_level\",\"log_get_print_level\","
    "\"log_set_print_level\"";
// Same form and order rule as kMethods: two aliases for general methods, then seven for the log
// methods.
const char* const kAliases =
    "\"get_utcp_version\",\"get_rpc_methods\",\"get_log_flags\",\"clear_log_flag\",\"set_log_flag\","
    "\"get_log_level\",\"set_log_level\",\"get_log_print_level\",\"set_log_print_level\"";

// The list newest first, with the aliases (registered last) in front; the
// version; parameters refused where none are taken; an alias runs its
// method and warns once.
TEST_F(StackRpcTest, MethodListVersionAndAliases) {
    // Without parameters the aliases are left out.
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_get_methods")), Result(1, std::string("[") + kMethods + "]"));
    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_get_methods", "{\"include_aliases\":true}")),
              Result(2, std::string("[") + kAliases + "," + kMethods + "]"));
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_get_methods", "{\"current\":true}")),
              Result(3, std::string("[") + kMethods + "]"));
    // The number 1 is not taken for true; a member of the wrong type fails the decoding.
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_get_methods", "{\"current\":1}")), Error(4, -32602, "Invalid parameters"));
    EXPECT_EQ(rpc_.Ask(Request(5, "utcp_get_version")),
              Result(5, "{\"version\":\"UTCP v1.0.0-pre\",\"fields\":{\"major\":1,\"minor\":0,\"patch\":0,"
                        "\"suffix\":\"-pre\"}}"));
    // An empty object still counts as parameters. This method refuses it with a text of its own,
    // while those in the loop below share the general one.
    EXPECT_EQ(rpc_.Ask(Request(6, "utcp_get_version", "{}")),
              Error(6, -32602, "utcp_get_version method requires no parameters"));
    for (const char* m : {"rpc_ifconfig", "rpc_dump_global_config", "rpc_dump_route_table", "rpc_dump_arp_table",
                          "rpc_get_mem_stats", "rpc_pcap_list_caps", "rpc_pcap_list_sessions", "rpc_dump_neigh",
                          "rpc_get_flow_cnt", "rpc_tcp_stats"}) {
        EXPECT_EQ(rpc_.Ask(Request(7, m, "{}")), Error(7, -32602, "Invalid parameters")) << m;
    }
    LogCapture log;
    // The answer under the current name is the reference. All three requests carry id 8, so the
    // complete strings can be compared.
    const std::string level = rpc_.Ask(Request(8, "log_get_level"));
    EXPECT_EQ(rpc_.Ask(Request(8, "get_log_level")), level);
    EXPECT_EQ(rpc_.Ask(Request(8, "get_log_level")), level);
    // Two calls through the alias, one warning: the second call ran the method silently.
    EXPECT_EQ(log.Count("1|RPC method get_log_level is deprecated.  Use log_get_level instead.\n"), 1);
}

// The interfaces, the settings, the static route and ARP tables as the
// configuration holds them.
TEST_F(StackRpcTest, ConfigurationDumps) {
    // Nothing below defines an interface, so the three that rpc_ifconfig reports are in place
    // after this call.
    utcp_test::ResetTables();
    CONFIG.mtu = 1500;
    // Two cores with a gap between them: the dump must give the count 2 and the ids [2,5], not a
    // range.
    CPU_ZERO(&CONFIG.cpu_mask);
    CPU_SET(2, &CONFIG.cpu_mask);
    CPU_SET(5, &CONFIG.cpu_mask);
    CONFIG.max_concurrency = 1000;
    CONFIG.tcp_timewait = 60000;
    CONFIG.tcp_timeout = 30000;
    CONFIG.sndbuf_size = 65536;
    CONFIG.rcvbuf_size = 131072;
    snprintf(CONFIG.rpc_addr, sizeof CONFIG.rpc_addr, "/run/utcp.sock");
    CONFIG.rpc_cpu = 2;
    CONFIG.arp_conf = strdup("/etc/arp.conf");
    // Consecutive distinct values from here to nb_tx_mbufs, so that two members swapped in the
    // dump would show.
    CONFIG.rxmbuf_pool_size = 1;
    CONFIG.txmbuf_pool_size = 2;
    CONFIG.sock_snd_seg = 3;
    CONFIG.sock_rcv_seg = 4;
    CONFIG.sock_tx_ring_size = 5;
    CONFIG.sock_rx_ring_size = 6;
    CONFIG.nb_descs = 7;
    CONFIG.nb_tx_mbufs = 8;
    // As the routing table's set-up leaves it (freed with the configuration).
    CONFIG.rtable = static_cast<route_table*>(calloc(UTCP_MAX_ROUTE_ENTRY, sizeof(route_table)));
    ASSERT_EQ(EnrollRouteTableEntry("eth0", "10.1.0.0", "10.0.0.254", 16), 0);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_EQ(utcp_arp_append(utcp_test::Ip("10.0.0.9"), 32, 0xffffffff, mac, false), 0);

    // The mtu is the one global setting, repeated for each interface. The ifidx of "bad" is -1
    // printed as an unsigned 32-bit number, 4294967295.
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_ifconfig")),
              Result(1, "[{\"name\":\"eth0\",\"ifidx\":0,\"mtu\":1500,\"hwaddr\":\"10:11:12:13:14:15\","
                        "\"netmask\":\"255.255.255.0\",\"ipaddr\":\"10.0.0.1\"},"
                        "{\"name\":\"eth1\",\"ifidx\":1,\"mtu\":1500,\"hwaddr\":\"20:21:22:23:24:25\","
                        "\"netmask\":\"255.255.0.0\",\"ipaddr\":\"192.168.1.1\"},"
                        "{\"name\":\"bad\",\"ifidx\":4294967295,\"mtu\":1500,\"hwaddr\":\"30:31:32:33:34:35\","
                        "\"netmask\":\"255.255.255.0\",\"ipaddr\":\"172.16.0.1\"}]"));
    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_dump_global_config")),
              Result(2, "{\"utcp core number\":2,\"cpus\":[2,5],\"max flows\":1000,\"tcp wait time\":60000,"
                        "\"tcp timeout\":30000,\"snd buf size\":65536,\"rcv buf size\":131072,"
                        "\"rpc address\":\"/run/utcp.sock\",\"rpc core\":2,"
                        "\"arp configuraion file\":\"/etc/arp.conf\",\"number of rx mbufs pool size\":1,"
                        "\"number of tx mbufs pool size\":2,\"snd seg number\":3,\"rcv seg number\":4,"
                        "\"sock tx ring size\":5,\"sock rx ring size\":6,\"number of driver descriptor\":7,"
                        "\"number of driver tx mbufs\":8}"));
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_dump_route_table")),
              Result(3, "[{\"location\":0,\"destination\":\"10.1.0.0\",\"getway\":\"10.0.0.254\","
                        "\"source\":\"10.0.0.1\",\"netmask\":\"255.255.0.0\",\"out_if\":0,\"prefix\":16}]"));
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_dump_arp_table")),
              Result(4, "[{\"ip\":\"10.0.0.9\",\"hwaddr\":\"02:00:00:00:00:09\"}]"));
    // Comes after the last dump, because the dumps read the tables released here.
    UnloadConfiguration();
}

// The TCP settings: a nonzero value is stored (an 8-bit setting keeps the
// low byte: 266 stores 10), zeros change nothing, the answer shows what is
// in force; all four members are required.
TEST_F(StackRpcTest, ProcTunStoresNonzeroValues) {
    // Saved because these settings outlive the test; the last four lines put them back.
    const uint8_t cwnd = tcp_init_cwnd.load(), retry = tcp_max_syn_retry.load();
    const int32_t rcv = CONFIG.rcvbuf_size, snd = CONFIG.sndbuf_size;
    // Starting values that differ from every value requested below, so a kept setting can be told
    // from a stored one.
    tcp_init_cwnd = 1;
    tcp_max_syn_retry = 7;
    CONFIG.rcvbuf_size = 1000;
    CONFIG.sndbuf_size = 2000;
    // Two settings are stored and two kept: 266 - 256 = 10 and 4096 go in, while the zeros leave 7
    // and 1000. The request says rcv_buf_sz where the answer says rcv_buf_size.
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_proc_tun",
                               "{\"init_cwnd\":266,\"syn_max_retry\":0,\"rcv_buf_sz\":0,\"snd_buf_sz\":4096}")),
              Result(1, "{\"init_cwnd\":10,\"syn_max_retry\":7,\"rcv_buf_size\":1000,\"snd_buf_size\":4096}"));
    EXPECT_EQ(tcp_init_cwnd.load(), 10);
    // All zeros works as a plain read of the settings.
    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_proc_tun",
                               "{\"init_cwnd\":0,\"syn_max_retry\":0,\"rcv_buf_sz\":0,\"snd_buf_sz\":0}")),
              Result(2, "{\"init_cwnd\":10,\"syn_max_retry\":7,\"rcv_buf_size\":1000,\"snd_buf_size\":4096}"));
    // snd_buf_sz is missing. The valid init_cwnd of 3 must not be stored either, which the check
    // for 10 below confirms.
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_proc_tun", "{\"init_cwnd\":3,\"syn_max_retry\":2,\"rcv_buf_sz\":5}")),
              Error(3, -32602, "Invalid parameters"));
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_proc_tun")), Error(4, -32602, "Invalid parameters"));
    EXPECT_EQ(tcp_init_cwnd.load(), 10) << "a refused call changes nothing";
    tcp_init_cwnd = cwnd;
    tcp_max_syn_retry = retry;
    CONFIG.rcvbuf_size = rcv;
    CONFIG.sndbuf_size = snd;
}

// Device counters of a ring port; a port that does not exist; the heap of
// each NUMA socket.
TEST_F(StackRpcTest, DeviceAndMemoryStatistics) {
    // Rings stand in for a network card. The size must be a power of two, and nothing is ever
    // enqueued, so the port's counters stay at zero.
    rte_ring* rx = rte_ring_create("stack-rpc-rx", 64, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    rte_ring* tx = rte_ring_create("stack-rpc-tx", 64, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    const int port = rte_eth_from_rings("stack-rpc", &rx, 1, &tx, 1, 0);
    ASSERT_GE(port, 0);
    // The port number depends on which devices already exist, so the parameter text is built from
    // the one returned.
    const std::string p = "{\"port_id\":" + std::to_string(port) + "}";
    EXPECT_EQ(rpc_.Ask(Request(1, "rpc_get_hw_stats", p)),
              Result(1, "{\"ipackets\":0,\"opackets\":0,\"ibytes\":0,\"obytes\":0,\"imissed\":0,\"ierrors\":0,"
                        "\"oerrors\":0,\"rx_nombuf\":0}"));
    // 31 is a well-formed port number with no device behind it, so the method itself fails with
    // -32603. The 70000 below exceeds the 16-bit maximum of 65535 and is refused as a parameter,
    // -32602.
    EXPECT_EQ(rpc_.Ask(Request(2, "rpc_get_hw_stats", "{\"port_id\":31}")), Error(2, -32603, "Method failed"));
    EXPECT_EQ(rpc_.Ask(Request(3, "rpc_get_hw_stats")), Error(3, -32602, "Invalid parameters"));
    EXPECT_EQ(rpc_.Ask(Request(4, "rpc_get_hw_xstats", "{\"port_id\":31}")), Error(4, -32603, "Method failed"));
    EXPECT_EQ(rpc_.Ask(Request(5, "rpc_get_hw_xstats", "{\"port_id\":70000}")),
              Error(5, -32602, "Invalid parameters"));

    // With no array the call returns just the number of names; the second call fills an array of
    // that size. The names belong to the driver, so they are asked for rather than written out
    // here.
    const int n = rte_eth_xstats_get_names(static_cast<uint16_t>(port), nullptr, 0);
    ASSERT_GT(n, 0);
    std::vector<rte_eth_xstat_name> names(static_cast<size_t>(n));
    ASSERT_EQ(rte_eth_xstats_get_names(static_cast<uint16_t>(port), names.data(), static_cast<unsigned>(n)), n);
    std::string want = "{";
    // The size is 1 while only the brace is there, so the first member gets no comma: {"a":0 and
    // then ,"b":0. The answer must keep the driver's order.
    for (const rte_eth_xstat_name& x : names) want += std::string(want.size() > 1 ? "," : "") + "\"" + x.name + "\":0";
    EXPECT_EQ(rpc_.Ask(Request(6, "rpc_get_hw_xstats", p)), Result(6, want + "}"));

    const std::string mem = rpc_.Ask(Request(7, "rpc_get_mem_stats"));
    // rfind from position 0 matches only at the start, so this is a prefix test. Heap sizes vary
    // between runs and machines, so names are checked and values are not.
    EXPECT_EQ(mem.rfind("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[{\"total_sz_numa[0]\":", 0), 0u) << mem;
    for (const char* m : {"\"alloc_sz_numa[0]\":", "\"free_sz_numa[0]\":", "\"alloc_cnt_numa[0]\":",
                          "\"free_cnt_numa[0]\":"}) {
        EXPECT_NE(mem.find(m), std::string::npos) << m;
    }
    // The port's queues use the rings, so the port is closed before they are freed.
    rte_eth_dev_close(static_cast<uint16_t>(port));
    rte_ring_free(rx);
    rte_ring_free(tx);
}

}  // namespace
