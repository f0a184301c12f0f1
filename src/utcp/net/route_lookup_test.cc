// The output route lookup over the configured table, the default pointer and
// the neighbour routes; no EAL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/net/ip_out.h"
#include "utcp/config/neighbour.h"

namespace {

using utcp_test::Ip;
using utcp_test::LogCapture;

struct Route {
    const char* saddr;
    const char* daddr;
    int prefix;
    const char* gateway;
    int nif;
};

class UtcpRouteLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        utcp_test::ResetTables();
        // The kernel's files exist but hold no neighbour or route.
        arp_ = dir_.Write(
            "arp",
            "IP address       HW type     Flags       HW address            Mask     Device\n");
        route_ =
            dir_.Write("route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
        utcp_neigh_set_proc_paths(arp_.c_str(), route_.c_str());
    }
    void TearDown() override {
        utcp_neigh_set_proc_paths(nullptr, nullptr);
        UnloadConfiguration();
    }
    // The table in the given order (callers list it longest prefix first).
    void Routes(std::initializer_list<Route> routes) {
        CONFIG.rtable =
            static_cast<route_table*>(calloc(UTCP_MAX_ROUTE_ENTRY, sizeof(route_table)));
        CONFIG.route_cnt = 0;
        for (const Route& r : routes) {
            route_table& rt = CONFIG.rtable[CONFIG.route_cnt++];
            rt.saddr = Ip(r.saddr);
            rt.daddr = Ip(r.daddr);
            rt.mask = utcp_prefix_to_mask(r.prefix);
            rt.masked = rt.daddr & rt.mask;
            rt.prefix = r.prefix;
            rt.gateway = Ip(r.gateway);
            rt.nif = r.nif;
        }
    }
    struct Answer {
        int nif;
        uint8_t is_gateway;
        uint32_t gateway;
    };
    static Answer Lookup(const char* daddr, const char* saddr = "0.0.0.0") {
        Answer a{0, 7, 7};
        a.nif = GetOutputInterface(Ip(daddr), Ip(saddr), &a.is_gateway, &a.gateway);
        return a;
    }
    utcp_test::ScratchDir dir_;
    std::string arp_, route_;
};

TEST_F(UtcpRouteLookupTest, LongestPrefixFirstAndDefaultOnlyThroughItsPointer) {
    Routes({{"192.168.1.1", "10.1.0.0", 16, "0.0.0.0", 1},
            {"10.0.0.1", "10.0.0.0", 8, "10.0.0.254", 0},
            {"192.168.1.1", "0.0.0.0", 0, "192.168.0.1", 1}});
    Answer a = Lookup("10.1.2.3");
    EXPECT_EQ(a.nif, 1);
    EXPECT_EQ(a.is_gateway, 0);
    EXPECT_EQ(a.gateway, 0u);
    a = Lookup("10.2.0.9");
    EXPECT_EQ(a.nif, 0);
    EXPECT_EQ(a.is_gateway, 1);
    EXPECT_EQ(a.gateway, Ip("10.0.0.254"));
    // The table's 0.0.0.0/0 entry is no match of the scan ...
    {
        LogCapture log;
        EXPECT_EQ(Lookup("8.8.8.8").nif, -1);
        EXPECT_TRUE(log.Has("2|No route to 8.8.8.8, from 0.0.0.0\n"));
    }
    // ... only the default pointer reaches it.
    utcp_default_route().store(&CONFIG.rtable[2]);
    a = Lookup("8.8.8.8");
    EXPECT_EQ(a.nif, 1);
    EXPECT_EQ(a.is_gateway, 1);
    EXPECT_EQ(a.gateway, Ip("192.168.0.1"));
}

TEST_F(UtcpRouteLookupTest, WithASourceTheFirstRouteOfThatSourceWhateverItsPrefix) {
    Routes({{"192.168.1.1", "10.1.0.0", 16, "0.0.0.0", 1},
            {"10.0.0.1", "10.0.0.0", 8, "0.0.0.0", 0},
            {"192.168.1.1", "0.0.0.0", 0, "192.168.0.1", 1}});
    struct {
        const char* daddr;
        const char* saddr;
        int nif;
        const char* gateway;
    } const rows[] = {
        {"10.1.2.3", "10.0.0.1", 0, "0.0.0.0"},         // the /16 is another source's
        {"10.1.2.3", "192.168.1.1", 1, "0.0.0.0"},      // its own /16
        {"10.2.0.9", "192.168.1.1", 1, "192.168.0.1"},  // its prefix-0 entry is taken
        {"8.8.8.8", "10.0.0.1", -1, "0.0.0.0"},         // no route of that source
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.daddr) + " from " + r.saddr);
        Answer a = Lookup(r.daddr, r.saddr);
        EXPECT_EQ(a.nif, r.nif);
        EXPECT_EQ(a.gateway, Ip(r.gateway));
        EXPECT_EQ(a.is_gateway, Ip(r.gateway) != 0 ? 1 : 0);
    }
}

TEST_F(UtcpRouteLookupTest, AMissOrAnUnusableRouteAsksTheNeighbourRoutes) {
    // 10.5.0.0/16 is configured on an unusable port; the kernel knows it.
    Routes({{"172.16.0.1", "10.5.0.0", 16, "0.0.0.0", -1}});
    update_route_neighbour("eth1", Ip("10.5.0.0"), Ip("192.168.0.7"), Ip("255.255.0.0"));
    update_route_neighbour("eth0", Ip("10.6.0.0"), 0, Ip("255.255.0.0"));
    Answer a = Lookup("10.5.1.1");
    EXPECT_EQ(a.nif, 1);
    EXPECT_EQ(a.is_gateway, 1);
    EXPECT_EQ(a.gateway, Ip("192.168.0.7"));
    a = Lookup("10.6.1.1");
    EXPECT_EQ(a.nif, 0);
    EXPECT_EQ(a.is_gateway, 0);
    // A final miss is logged with both addresses.
    LogCapture log;
    a = Lookup("10.7.1.1", "10.0.0.1");
    EXPECT_EQ(a.nif, -1);
    EXPECT_EQ(a.is_gateway, 0);
    EXPECT_EQ(log.Count("2|No route to 10.7.1.1, from 10.0.0.1\n"), 1);
}

}  // namespace
