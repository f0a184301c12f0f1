/*
 * Checks the loaders behind CONFIG by writing real libconfig text into a scratch directory,
 * running a loader on it and comparing the return code, the resulting fields and the captured log
 * lines. The first fixture unloads the configuration around each test, because CONFIG is one
 * process-wide record that would otherwise carry state across tests. The second fixture, used for
 * routes and ARP entries, also resets the interface tables and points the kernel route source at a
 * file with no routes. Routes have to be loaded before the ARP file when a test looks at the ARP
 * gateway, since that entry is found through the default route.
 */
#include "utcp/config/config.h"

#include <gtest/gtest.h>

#include <rte_config.h>

#include <cstring>
#include <functional>
#include <string>

#include "utcp/testing/config_test_util.h"
#include "utcp/config/neighbour.h"

namespace {

using utcp_test::Ip;
using utcp_test::LogCapture;
using utcp_test::ScratchDir;

// A valid port range is mandatory in jxtcp.conf, so most rows start with this one; without it a
// load ends in "failed to find port range" whatever the key under test does.
constexpr const char* kPorts = "port_min = 30000; port_max = 31000;";

// Value initialisation leaves pci_allow null and no_tx_data_pool 0. Only the pointer dir is
// stored, so its string has to outlive the load. The default cores matter to the expectations:
// with 0 and 1 the lowest core is 0, which is the rpc_cpu reported when the key is absent.
utcp_init_arg Arg(const char* dir, std::initializer_list<int> cores = {0, 1}) {
    utcp_init_arg arg{};
    arg.config_dir = dir;
    CPU_ZERO(&arg.cpu_mask);
    for (int c : cores) CPU_SET(c, &arg.cpu_mask);
    return arg;
}

// Unloading at both ends keeps tests independent of their order.
class UtcpConfigTest : public ::testing::Test {
protected:
    // LoadConfiguration starts from a zeroed record: no table may be live.
    void SetUp() override { UnloadConfiguration(); }
    // GoogleTest runs this even after a fatal assertion has left the test body early, so tables
    // and path copies are released on that path too.
    void TearDown() override { UnloadConfiguration(); }
};

// One load of jxtcp.conf with its expected outcome.
struct ConfRow {
    const char* name;
    std::string global;  // body of the "global" group; null group when "-"
    int rc;
    // Runs after the load and before the unload, while CONFIG still holds the result. Rows that
    // expect a failure just return true, as the fields of a refused load are not part of what is
    // checked.
    std::function<bool()> check;
    // Null means that no particular line is required, not that the load has to be silent. A
    // leading 0 goes with errors, 1 with overridden settings and 2 with information.
    const char* logged;  // "LEVEL|text" or null
};

// A bad value has one of three outcomes, and the rows pin down which key has which. Some are fatal
// (negative counts, a bad port range, an mtu of 68, both hashes at once), some are replaced by a
// default with a log line, and some are adjusted quietly, such as an mtu of 9600 becoming 9000. A
// value of the wrong type counts as absent: mtu = "1000" leaves 1500.
TEST_F(UtcpConfigTest, JxtcpConfKeysAndBounds) {
    const std::string p = kPorts;
    // Bounds are inclusive: rcvbuf accepts 4096 to 6291456 and sndbuf 4096 to 81920000. Ring and
    // descriptor counts go up to a power of two, 5000 to 8192 and 1000 to 1024, while the log line
    // shows the number requested. A positive tcp_timeout is multiplied by 1000, so 30 is stored as
    // 30000 and 2000000000 is held at INT32_MAX instead of overflowing; a tcp_timewait of -5 stays
    // unscaled. The switches match "enable" exactly, so "Enable" leaves them off.
    const ConfRow rows[] = {
        {"max_concurrency negative", p + "max_concurrency = -1;", -1, [] { return true; },
         "0|maximum concurrency should be larger than 0.\n"},
        {"max_concurrency 0", p + "max_concurrency = 0;", 0, [] { return CONFIG.max_concurrency == 0; }, nullptr},
        {"max_num_buffers negative", p + "max_num_buffers = -1;", -1, [] { return true; },
         "0|maximum # buffers should be larger than 0.\n"},
        {"rcvbuf below", p + "rcvbuf = 4095;", 0, [] { return CONFIG.rcvbuf_size == 87380; },
         "0|invalid rcvbuf_size 4095, using default value:87380\n"},
        {"rcvbuf at low bound", p + "rcvbuf = 4096;", 0, [] { return CONFIG.rcvbuf_size == 4096; }, nullptr},
        {"rcvbuf at high bound", p + "rcvbuf = 6291456;", 0, [] { return CONFIG.rcvbuf_size == 6291456; }, nullptr},
        {"rcvbuf above", p + "rcvbuf = 6291457;", 0, [] { return CONFIG.rcvbuf_size == 87380; },
         "0|invalid rcvbuf_size 6291457, using default value:87380\n"},
        {"sndbuf above", p + "sndbuf = 81920001;", 0, [] { return CONFIG.sndbuf_size == 16384; },
         "0|invalid sndbuf_size 81920001, using default value:16384\n"},
        {"sndbuf below", p + "sndbuf = 4095;", 0, [] { return CONFIG.sndbuf_size == 16384; },
         "0|invalid sndbuf_size 4095, using default value:16384\n"},
        {"sndbuf at low bound", p + "sndbuf = 4096;", 0, [] { return CONFIG.sndbuf_size == 4096; }, nullptr},
        {"max_num_buffers 0", p + "max_num_buffers = 0;", 0, [] { return CONFIG.max_num_buffers == 0; }, nullptr},
        {"rx ring 5000", p + "sock_rx_ring_size = 5000;", 0, [] { return CONFIG.sock_rx_ring_size == 8192; },
         "1|sock rx ring overwritten to 5000\n"},
        {"tx ring 8", p + "sock_tx_ring_size = 8;", 0, [] { return CONFIG.sock_tx_ring_size == 8; }, nullptr},
        {"rcv seg 0", p + "sock_rcv_seg = 0;", 0, [] { return CONFIG.sock_rcv_seg == 4096; },
         "1|invalid sock_rcv_seg size: 0\n"},
        {"nb_descs 0", p + "nb_descs = 0;", 0, [] { return CONFIG.nb_descs == 2048; }, nullptr},
        {"tso Enable", p + "tso = \"Enable\";", 0, [] { return CONFIG.tso == 0; }, nullptr},
        {"cycle_num 5", p + "cycle_num = 5;", 0, [] { return CONFIG.cycle_num == 5; }, nullptr},
        {"qelpo_hash", p + "qelpo_hash = \"enable\";", 0, [] { return CONFIG.qelpo_hash == 1; }, nullptr},
        {"sndbuf at high bound", p + "sndbuf = 81920000;", 0, [] { return CONFIG.sndbuf_size == 81920000; }, nullptr},
        {"tcp_timeout 0", p + "tcp_timeout = 0;", 0, [] { return CONFIG.tcp_timeout == 0; }, nullptr},
        {"tcp_timeout 30", p + "tcp_timeout = 30;", 0, [] { return CONFIG.tcp_timeout == 30000; }, nullptr},
        {"tcp_timewait -5", p + "tcp_timewait = -5;", 0, [] { return CONFIG.tcp_timewait == -5; }, nullptr},
        {"tcp_timeout huge", p + "tcp_timeout = 2000000000;", 0, [] { return CONFIG.tcp_timeout == INT32_MAX; }, nullptr},
        {"rpc_cpu absent", p, 0, [] { return CONFIG.rpc_cpu == 0; }, "2|rpc core not specified, pick utcp cpu:0\n"},
        {"rpc_cpu set", p + "rpc_cpu = 7;", 0, [] { return CONFIG.rpc_cpu == 7; }, nullptr},
        {"rpc", p + "rpc = \"127.0.0.1:6000\";", 0,
         [] { return std::string(CONFIG.rpc_addr) == "127.0.0.1:6000"; }, nullptr},
        {"no port range", "port_min = 1;", -1, [] { return true; }, "0|failed to find port range\n"},
        {"reversed ports", "port_min = 40000; port_max = 30000;", -1, [] { return true; }, "0|invalid port range\n"},
        {"port above 65535", "port_min = 1; port_max = 65536;", -1, [] { return true; }, "0|invalid port range\n"},
        {"ports at bounds", "port_min = 0; port_max = 65535;", 0,
         [] { return CONFIG.port_min == 0 && CONFIG.port_max == 65535; }, nullptr},
        {"rxmbuf 8192", p + "rxmbuf_pool_size = 8192;", 0,
         [] { return CONFIG.rxmbuf_pool_size == 8192 && CONFIG.sock_rcv_seg == 8192; }, nullptr},
        {"rxmbuf 100", p + "rxmbuf_pool_size = 100;", 0,
         [] { return CONFIG.rxmbuf_pool_size == 4096 && CONFIG.sock_rcv_seg == 4096; }, nullptr},
        {"txmbuf 4095", p + "txmbuf_pool_size = 4095;", 0, [] { return CONFIG.txmbuf_pool_size == 4096; }, nullptr},
        {"tx ring 5000", p + "sock_tx_ring_size = 5000;", 0, [] { return CONFIG.sock_tx_ring_size == 8192; },
         "1|sock tx ring overwritten to 5000\n"},
        {"rx ring 0", p + "sock_rx_ring_size = 0;", 0, [] { return CONFIG.sock_rx_ring_size == 16384; }, nullptr},
        {"snd seg 8", p + "sock_snd_seg = 8;", 0, [] { return CONFIG.sock_snd_seg == 8; },
         "1|sock snd seg overwritten to 8\n"},
        {"rcv seg below pool", p + "sock_rcv_seg = 100;", 0, [] { return CONFIG.sock_rcv_seg == 4096; },
         "1|invalid sock_rcv_seg size: 100\n"},
        {"rcv seg 5000", p + "sock_rcv_seg = 5000;", 0, [] { return CONFIG.sock_rcv_seg == 8192; },
         "1|sock rcv seg overwritten to 5000\n"},
        {"nb_descs 1000", p + "nb_descs = 1000;", 0, [] { return CONFIG.nb_descs == 1024; },
         "1|nb_descs overwritten to 1000\n"},
        {"nb_tx_mbufs 4095", p + "nb_tx_mbufs = 4095;", 0, [] { return CONFIG.nb_tx_mbufs == 8192; },
         "0|invalid nb_tx_mbufs, ignored\n"},
        {"nb_tx_mbufs 4096", p + "nb_tx_mbufs = 4096;", 0, [] { return CONFIG.nb_tx_mbufs == 4096; },
         "1|nb_tx_mbufs overwritten to 4096\n"},
        {"tso", p + "tso = \"enable\";", 0, [] { return CONFIG.tso == 1; },
         "1|TSO is enabled, will be used if NIC supports it\n"},
        {"cycle_num 0", p + "cycle_num = 0;", 0, [] { return CONFIG.cycle_num == 1; }, nullptr},
        {"queue_num 1", p + "queue_num = 1;", 0, [] { return CONFIG.hw_queue_num == 2; }, nullptr},
        {"queue_num 128", p + "queue_num = 128;", 0, [] { return CONFIG.hw_queue_num == 128; }, nullptr},
        {"queue_num 129", p + "queue_num = 129;", -1, [] { return true; },
         "0|queue_num 129 is above the limit of 128 queues\n"},
        {"mtu 68", p + "mtu = 68;", -1, [] { return true; }, "0|mtu is too small<68>, can't work.\n"},
        {"mtu 69", p + "mtu = 69;", 0, [] { return CONFIG.mtu == 69; }, nullptr},
        {"mtu 9600", p + "mtu = 9600;", 0, [] { return CONFIG.mtu == 9000; }, nullptr},
        {"Enable", p + "s_hash = \"Enable\";", 0, [] { return CONFIG.s_hash == 0; }, nullptr},
        {"s_hash", p + "s_hash = \"enable\";", 0, [] { return CONFIG.s_hash == 1; }, nullptr},
        {"both hashes", p + "s_hash = \"enable\"; qelpo_hash = \"enable\";", -1, [] { return true; },
         "0|s_hash and qelpo_hash cannot coexist.\n"},
        {"wrong type kept", p + "mtu = \"1000\";", 0, [] { return CONFIG.mtu == 1500; }, nullptr},
    };
    // Each row gets its own directory and log capture, so neither a file nor a log line from one
    // row can satisfy the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        dir.Write("jxtcp.conf", "global = {" + row.global + "};\n");
        LogCapture log;
        utcp_init_arg arg = Arg(dir.path().c_str());
        EXPECT_EQ(LoadConfiguration(&arg), row.rc);
        EXPECT_TRUE(row.check());
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.Has(row.logged));
        }
        // A fatal key produces two error lines: its own reason, checked above, and this general
        // one that names the file.
        if (row.rc != 0) {
            EXPECT_TRUE(log.Has("0|Failed to parse configuration file: " + dir.path() + "/jxtcp.conf\n"));
            // Nothing of a failed load stays allocated.
            EXPECT_EQ(CONFIG.route_conf, nullptr);
            EXPECT_EQ(CONFIG.arp_conf, nullptr);
            EXPECT_EQ(CONFIG.port_conf, nullptr);
        } else {
            // The expected text is built from CONFIG because the count varies by row: queue_num =
            // 128 gives 128, while queue_num = 1 ends up as 2.
            EXPECT_TRUE(log.Has("2|Available configure hw queues(s) to utcp: " +
                                std::to_string(CONFIG.hw_queue_num) + "\n"));
        }
        // The fixture unloads only once, after the whole loop. Without this call the next load
        // would zero a record that still owns its path copies.
        UnloadConfiguration();
    }
}

// Walks through the ways a load can go without a usable jxtcp.conf. The blocks share one directory
// and run in order: the file is first missing, then malformed, then lacking its group, then valid.
TEST_F(UtcpConfigTest, FileFailuresAndDefaults) {
    ScratchDir dir;
    {
        LogCapture log;
        // A null directory is a valid way to start: no file is read, the port range is not
        // demanded and the built-in defaults stand.
        utcp_init_arg arg = Arg(nullptr, {3, 5});
        EXPECT_EQ(LoadConfiguration(&arg), 0);
        // This default survives only when no file is read. Once a jxtcp.conf is parsed, the
        // segment size is settled against rxmbuf_pool_size, which is why the rows of the test
        // above see 4096 or 8192.
        EXPECT_EQ(CONFIG.sock_rcv_seg, 2097152);
        // Cores 3 and 5 give 2: the number of bits set, not the highest core.
        EXPECT_EQ(CONFIG.num_cores, 2);
        EXPECT_EQ(CONFIG.hw_queue_num, 2);
        EXPECT_EQ(CONFIG.route_conf, nullptr);
        EXPECT_EQ(std::string(CONFIG.rpc_addr), "/var/tmp/jxtcp.sock");
        EXPECT_TRUE(log.Has("2|Available core(s) to utcp: 2\n"));
        // Static files are optional. With a null path both setters succeed and log it as
        // information, whereas a path that cannot be read is an error (see FileFailures).
        EXPECT_EQ(SetRoutingTable(), 0);
        EXPECT_EQ(SetARPTable(), 0);
        EXPECT_TRUE(log.Has("2|not found static route file.\n"));
        EXPECT_TRUE(log.Has("2|not found static arp file.\n"));
        UnloadConfiguration();
    }
    {
        LogCapture log;
        utcp_init_arg arg = Arg(dir.path().c_str());
        // Nothing has been written to the directory yet, so this is the missing-file case.
        EXPECT_EQ(LoadConfiguration(&arg), -1);
        EXPECT_TRUE(log.Has("0|Failed to read configuration file: " + dir.path() + "/jxtcp.conf\n"));
        UnloadConfiguration();
    }
    {
        // The group is never closed, so libconfig rejects the text. The log line is the same as
        // for a missing file; "Failed to parse" is kept for files that are well formed but have
        // unacceptable content.
        dir.Write("jxtcp.conf", "global = { port_min = 1 \n");
        LogCapture log;
        utcp_init_arg arg = Arg(dir.path().c_str());
        EXPECT_EQ(LoadConfiguration(&arg), -1);
        EXPECT_TRUE(log.Has("0|Failed to read configuration file: " + dir.path() + "/jxtcp.conf\n"));
        UnloadConfiguration();
    }
    {
        // Well-formed text without the global group gets past reading and fails in parsing, hence
        // the two different messages.
        dir.Write("jxtcp.conf", "other = { port_min = 1; };\n");
        LogCapture log;
        utcp_init_arg arg = Arg(dir.path().c_str());
        EXPECT_EQ(LoadConfiguration(&arg), -1);
        EXPECT_TRUE(log.Has("0|missing global section\n"));
        EXPECT_TRUE(log.Has("0|Failed to parse configuration file: " + dir.path() + "/jxtcp.conf\n"));
        UnloadConfiguration();
    }
    {
        // Without rpc_cpu the lowest core of the set is reported.
        dir.Write("jxtcp.conf", std::string("global = {") + kPorts + "};\n");
        LogCapture log;
        // A cpu set is a bitmap, so the order 9, 4, 17 is lost and the lowest set bit, 4, is
        // chosen.
        utcp_init_arg arg = Arg(dir.path().c_str(), {9, 4, 17});
        EXPECT_EQ(LoadConfiguration(&arg), 0);
        EXPECT_EQ(CONFIG.rpc_cpu, 4);
        EXPECT_TRUE(log.Has("2|rpc core not specified, pick utcp cpu:4\n"));
        UnloadConfiguration();
    }
    {
        LogCapture log;
        // With no core set the load fails even though no file is involved. The null argument below
        // has to be refused as well, before it is dereferenced.
        utcp_init_arg none = Arg(nullptr, {});
        EXPECT_EQ(LoadConfiguration(&none), -1);
        EXPECT_TRUE(log.Has("0|invalid core count:0\n"));
        EXPECT_EQ(LoadConfiguration(nullptr), -1);
    }
}

// Core numbers must lie below RTE_MAX_LCORE. The limit is taken from rte_config.h so that the test
// follows the DPDK build in use.
TEST_F(UtcpConfigTest, CoreAtOrAboveTheDpdkLimitFailsTheLoad) {
    LogCapture log;
    // glibc's CPU_SET ignores an index at or above CPU_SETSIZE, so this case works only while
    // RTE_MAX_LCORE is smaller than that. Core 1 is valid, which shows that one bad core is enough
    // to fail the load.
    utcp_init_arg arg = Arg(nullptr, {1, RTE_MAX_LCORE});
    EXPECT_EQ(LoadConfiguration(&arg), -1);
    EXPECT_TRUE(log.Has("0|core " + std::to_string(RTE_MAX_LCORE) +
                        " in the cpu set is not below the core limit " + std::to_string(RTE_MAX_LCORE) + "\n"));
    // The highest permitted core, one below the limit, loads.
    utcp_init_arg ok = Arg(nullptr, {1, RTE_MAX_LCORE - 1});
    EXPECT_EQ(LoadConfiguration(&ok), 0);
}

// Elements of portinfo are applied in file order to the same four outputs, so a later one
// overwrites an earlier one.
TEST_F(UtcpConfigTest, PortConfLastElementWinsAndMissingIfnameStops) {
    ScratchDir dir;
    // The path has to be a heap copy, because it is released with free, here at the end of the
    // test or by UnloadConfiguration. The later writes replace the same file, so the path stays
    // valid for them.
    CONFIG.port_conf = strdup(dir.Write("port.conf",
                                        "portinfo = ( { vlan_id = 5; ip = \"10.1.0.2\"; prefix = 24; ifname = \"a0\"; },\n"
                                        "             { vlan_id = 7; ip = \"10.2.0.2\"; prefix = 16; ifname = \"b1\"; } );\n")
                                  .c_str());
    uint16_t vlan = 0;
    uint32_t ip = 0, mask = 0;
    // 128 bytes is the least that load_port_conf_info requires of its caller.
    char name[128] = "";
    EXPECT_EQ(load_port_conf_info(&vlan, &ip, &mask, name), 0);
    EXPECT_EQ(vlan, 7);
    EXPECT_EQ(ip, Ip("10.2.0.2"));
    EXPECT_EQ(mask, Ip("255.255.0.0"));
    EXPECT_STREQ(name, "b1");

    dir.Write("port.conf",
              "portinfo = ( { vlan_id = 5; ip = \"10.1.0.2\"; prefix = 24; ifname = \"a0\"; },\n"
              "             { vlan_id = 9; ip = \"10.3.0.2\"; prefix = 8; } );\n");
    LogCapture log;
    // A missing ifname ends the reading but not with an error: the call returns 0 and keeps what
    // has been stored so far.
    EXPECT_EQ(load_port_conf_info(&vlan, &ip, &mask, name), 0);
    EXPECT_EQ(vlan, 9);
    EXPECT_EQ(ip, Ip("10.3.0.2"));
    EXPECT_EQ(mask, Ip("255.0.0.0"));
    // The second element had already replaced vlan_id, ip and netmask when its missing name was
    // noticed, so the result mixes both elements. The buffer held "b1" from the first call, so
    // "a0" proves that the first element was applied.
    EXPECT_STREQ(name, "a0");
    EXPECT_TRUE(log.Has("0|port info idx:1 missing ifname.\n"));

    // Without a portinfo list there is nothing to return, and unlike a missing ifname that is a
    // failure.
    dir.Write("port.conf", "other = 1;\n");
    EXPECT_EQ(load_port_conf_info(&vlan, &ip, &mask, name), -1);
    EXPECT_TRUE(log.Has("0|the jxtcp.conf missing port info.\n"));
    free(CONFIG.port_conf);
    // Null is the input for the next case, and it also keeps the fixture's UnloadConfiguration
    // from freeing the path a second time.
    CONFIG.port_conf = nullptr;
    EXPECT_EQ(load_port_conf_info(&vlan, &ip, &mask, name), -1);
    EXPECT_TRUE(log.Has("0|Failed to get the port configuration file.\n"));
}

// Builds one element of the routes list with all four keys present; callers join elements with
// commas. A case that needs a key left out has to write its element by hand.
std::string Route(const char* ifname, const char* daddr, const char* gw, int prefix) {
    return std::string("{ ifname = \"") + ifname + "\"; daddr = \"" + daddr + "\"; gwaddr = \"" + gw +
           "\"; prefix = " + std::to_string(prefix) + "; }";
}

class UtcpRouteTest : public UtcpConfigTest {
protected:
    // Replaces the base SetUp instead of extending it; the tables are reset through ResetTables.
    void SetUp() override {
        utcp_test::ResetTables();
        // No kernel routes in these cases.
        empty_ = dir_.Write("proc_route", "Iface\tDestination\tGateway\n");
        utcp_neigh_set_proc_paths(nullptr, empty_.c_str());
    }
    void TearDown() override {
        // Done first because the path handed over in SetUp points into empty_, which is destroyed
        // with the fixture.
        utcp_neigh_set_proc_paths(nullptr, nullptr);
        UtcpConfigTest::TearDown();
    }
    // Wraps the elements in a list, writes route.conf and builds the whole table. route_conf is
    // overwritten without a free, so a test should call this once.
    void Load(const std::string& routes) {
        CONFIG.route_conf = strdup(dir_.Write("route.conf", "routes = (" + routes + ");\n").c_str());
        // A fatal assertion in a helper leaves only the helper, so the test body still runs on
        // after a failure here. It is also why the function returns void.
        ASSERT_EQ(SetRoutingTable(), 0);
    }
    ScratchDir dir_;
    // Holds the path of the file, not its content.
    std::string empty_;
};

// The file lists the default route first and the /30 third, so the expected order cannot come from
// simply keeping the file's order.
TEST_F(UtcpRouteTest, OrderDefaultLastAndInterfaceRoutesFirst) {
    LogCapture log;
    Load(Route("eth0", "0.0.0.0", "10.0.0.254", 0) + "," + Route("eth0", "10.9.0.0", "10.0.0.2", 16) + "," +
         Route("eth1", "10.8.8.0", "192.168.0.9", 30) + "," + Route("eth0", "10.7.0.0", "10.0.0.3", 16));
    // Two interface routes (the unusable port gives none), /24 before /16.
    ASSERT_EQ(CONFIG.route_cnt, 2 + 4);
    const route_table* t = CONFIG.rtable;
    EXPECT_EQ(t[0].prefix, 24);
    EXPECT_EQ(t[0].daddr, Ip("10.0.0.0"));
    EXPECT_EQ(t[0].gateway, 0u);
    EXPECT_EQ(t[1].prefix, 16);
    EXPECT_EQ(t[1].nif, 1);
    // File routes longest first, equal prefixes in the file's order, the
    // /30 after the interface /16 whatever its length.
    EXPECT_EQ(t[2].daddr, Ip("10.8.8.0"));
    EXPECT_EQ(t[2].prefix, 30);
    EXPECT_EQ(t[3].daddr, Ip("10.9.0.0"));
    EXPECT_EQ(t[4].daddr, Ip("10.7.0.0"));
    EXPECT_EQ(t[5].prefix, 0);
    EXPECT_EQ(t[5].gateway, Ip("10.0.0.254"));
    // The file gives no source address; it is taken from the interface that the route names.
    EXPECT_EQ(t[5].saddr, Ip("10.0.0.1"));
    // default_route points into rtable and is not a copy, so it is valid only as long as the table
    // is.
    EXPECT_EQ(CONFIG.default_route, &t[5]);
    EXPECT_TRUE(log.Has("2|Default Route GW set!\n"));
    EXPECT_TRUE(log.Has("2|add static route entry for dest ip:10.8.8.0, outif:eth1<1>\n"));
}

TEST_F(UtcpRouteTest, BadElementsAreSkipped) {
    LogCapture log;
    Load(Route("wlan9", "10.5.0.0", "10.0.0.2", 16) + "," + Route("bad", "10.6.0.0", "10.0.0.2", 16) + "," +
         "{ ifname = \"eth0\"; daddr = \"10.4.0.0\"; prefix = 16; }," + Route("eth0", "10.3.0.0", "0.0.0.0", 33) +
         "," + Route("eth0", "10.x.0.0", "0.0.0.0", 8) + "," + Route("eth0", "10.2.0.0", "0.0.0.0", 16) + "," +
         Route("", "10.1.0.0", "0.0.0.0", 16));
    // Two interface routes plus the one good element.
    ASSERT_EQ(CONFIG.route_cnt, 3);
    EXPECT_EQ(CONFIG.rtable[2].daddr, Ip("10.2.0.0"));
    // No accepted element has prefix 0, so no default route is set.
    EXPECT_EQ(CONFIG.default_route, nullptr);
    EXPECT_TRUE(log.Has("0|device wlan9 isn't in the ethernet port init table.\n"));
    EXPECT_TRUE(log.Has("0|device bad isn't in the ethernet port init table.\n"));
    // An empty name matches no unused entry.
    EXPECT_TRUE(log.Has("0|device  isn't in the ethernet port init table.\n"));
    EXPECT_TRUE(log.Has("0|Invalid route entry\n"));
    EXPECT_TRUE(log.Has("0|Prefix length should be between 0 - 32.\n"));
    EXPECT_TRUE(log.Has("0|Invalid route daddr\n"));
}

// A full table is not a failure: the entries that fit are kept, Load still sees 0, and each
// further entry is refused with its own log line.
TEST_F(UtcpRouteTest, The257thEntryIsRefused) {
    std::string routes;
    for (int i = 0; i < 260; i++) {
        if (i > 0) routes += ",";
        std::string d = "10." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250) + ".0";
        routes += Route("eth0", d.c_str(), "10.0.0.2", 24);
    }
    LogCapture log;
    Load(routes);
    EXPECT_EQ(CONFIG.route_cnt, 256);
    EXPECT_EQ(log.Count("0|Maximum routing entry limit (256) has been reached.Consider increasing "
                        "MAX_ROUTE_ENTRY.\n"),
              6);  // 2 interface routes + 254 file routes fit
}

// Calls the file step directly to see its own return code for an unreadable file and for an empty
// list.
TEST_F(UtcpRouteTest, FileFailures) {
    LogCapture log;
    CONFIG.route_conf = strdup((dir_.path() + "/missing.conf").c_str());
    EXPECT_EQ(SetRoutingTableFromFile(), -1);
    EXPECT_TRUE(log.Has("0|Skip loading static routing table\n"));
    // Creates the file at the path already in route_conf, so the same setting now leads to a
    // readable file with an empty list.
    dir_.Write("missing.conf", "routes = ();\n");
    EXPECT_EQ(SetRoutingTableFromFile(), -1);
    EXPECT_TRUE(log.Has("0|No routes found\n"));
}

// Builds one element of the arp list. The MAC is passed through as text so that malformed ones can
// be written too.
std::string Arp(const char* ip, int prefix, const char* mac) {
    return std::string("{ ip = \"") + ip + "\"; prefix = " + std::to_string(prefix) + "; mac = \"" + mac + "\"; }";
}

// ARP entries are all or nothing, unlike routes: one bad element discards the whole file.
TEST_F(UtcpRouteTest, ArpConf) {
    Load(Route("eth0", "0.0.0.0", "10.0.0.254", 0));
    ASSERT_NE(CONFIG.default_route, nullptr);
    CONFIG.arp_conf = strdup((dir_.path() + "/arp.conf").c_str());
    {
        // The first MAC has one-digit bytes, which are accepted: "f" is read as 0x0f. The second
        // entry carries the default gateway's address, so arp_gateway must point at index 1.
        dir_.Write("arp.conf", "arp = (" + Arp("10.0.0.5", 32, "a:b:c:d:e:f") + "," +
                                   Arp("10.0.0.254", 32, "02:00:00:00:00:fe") + ");\n");
        LogCapture log;
        EXPECT_EQ(SetARPTable(), 0);
        ASSERT_EQ(CONFIG.arp_cnt, 2);
        EXPECT_EQ(CONFIG.arp_table[0].mac[5], 0x0f);
        EXPECT_EQ(CONFIG.arp_gateway, &CONFIG.arp_table[1]);
        EXPECT_TRUE(log.Has("2|ARP Gateway SET!\n"));
    }
    // The first row puts two good entries, one of them the gateway's, ahead of the bad one, so a
    // loader that kept the entries read so far would be caught.
    struct {
        const char* name;
        std::string text;
        const char* logged;
    } const bad[] = {
        {"five-field MAC third",
         "arp = (" + Arp("10.0.0.254", 32, "1:2:3:4:5:6") + "," + Arp("10.0.0.6", 32, "1:2:3:4:5:6") + "," +
             Arp("10.0.0.7", 32, "1:2:3:4:5") + ");",
         "0|ARP idx:2 invalid mac address:1:2:3:4:5\n"},
        {"trailing text", "arp = (" + Arp("10.0.0.7", 32, "1:2:3:4:5:6:7") + ");",
         "0|ARP idx:0 invalid mac address:1:2:3:4:5:6:7\n"},
        {"byte above ff", "arp = (" + Arp("10.0.0.7", 32, "1:2:3:4:5:100") + ");",
         "0|ARP idx:0 invalid mac address:1:2:3:4:5:100\n"},
        {"prefix 33", "arp = (" + Arp("10.0.0.7", 33, "1:2:3:4:5:6") + ");", "0|ARP idx:0 invalid prefix value:33\n"},
        {"bad ip", "arp = (" + Arp("10.0.0", 32, "1:2:3:4:5:6") + ");", "0|ARP idx:0 Invalid IP address:10.0.0\n"},
        {"no mac", "arp = ( { ip = \"10.0.0.1\"; prefix = 3; } );", "0|ARP idx:0 missing mac\n"},
        {"no list", "other = 1;", "0|No ARP section found\n"},
        {"empty list", "arp = ();", "0|No ARP entry found\n"},
        {"syntax", "arp = (", "0|Skip loading static ARP table\n"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        dir_.Write("arp.conf", row.text + "\n");
        LogCapture log;
        EXPECT_EQ(SetARPTable(), -1);
        // The good load above left 2 entries, so the first row also shows that a failed reload
        // clears the old table.
        EXPECT_EQ(CONFIG.arp_cnt, 0);
        // A failed file designates no gateway entry either.
        EXPECT_EQ(CONFIG.arp_gateway, nullptr);
        const uint8_t* mac = nullptr;
        // The gateway's address was resolvable after the good load. A lookup must now fail rather
        // than return the old MAC.
        EXPECT_EQ(GetDestinationHWaddr(Ip("10.0.0.254"), true, &mac), -1);
        EXPECT_TRUE(log.Has(row.logged));
    }
}

// The limit is UTCP_MAX_ARP_ENTRY. The full count loads; one more refuses the file instead of
// dropping the surplus entry, as the routing table would.
TEST_F(UtcpRouteTest, ArpConfWithMoreEntriesThanTheTableIsRefused) {
    CONFIG.arp_conf = strdup((dir_.path() + "/arp.conf").c_str());
    // 1024 goes first, so the refused load has a full table to clear down to 0.
    for (int count : {1024, 1025}) {
        SCOPED_TRACE(count);
        std::string text = "arp = (";
        for (int i = 0; i < count; i++) {
            if (i > 0) text += ",";
            std::string ip = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            text += Arp(ip.c_str(), 32, "1:2:3:4:5:6");
        }
        dir_.Write("arp.conf", text + ");\n");
        LogCapture log;
        EXPECT_EQ(SetARPTable(), count == 1024 ? 0 : -1);
        EXPECT_EQ(CONFIG.arp_cnt, count == 1024 ? 1024 : 0);
        if (count == 1025) {
            EXPECT_TRUE(log.Has("0|ARP table holds at most 1024 entries, 1025 listed\n"));
        }
    }
}

}  // namespace
