// The network layer against the kernel on a veth pair (veth_bed.h): the
// kernel end pings the stack and resolves its address, ARP requests and
// replies cross the wire; on the "mlx" path the kernel, which shares the
// interface, resolves neighbours for the stack with a ping child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/port/context.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/eth.h"
#include "utcp/net/ip_out.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/net_bed.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/veth_bed.h"

namespace {

using utcp_test::Arp;
using utcp_test::Bytes;
using utcp_test::CoreFixture;
using utcp_test::EthFrame;
using utcp_test::Ip;
using utcp_test::LogCapture;
using utcp_test::Mac;
using utcp_test::ScratchDir;
using utcp_test::VethBed;

constexpr uint16_t kMarkerType = 0x88B5;  // local experimental

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool CountAsMlx(const char*) { return true; }

// One core on an af_packet port over the near end of a veth pair.
// Interface 0 is the stack's: 10.95.N.1/24 with the near end's MAC; the
// kernel end holds 10.95.N.2/24. With mlx, the interface is set up by the
// "mlx" path: the near end itself then carries the stack's address, and the
// kernel drops the stack's TCP port range there.
class UtcpNetVeth : public ::testing::Test {
protected:
    void Start(int n, bool mlx) {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        utcp_test::ResetPortBedConfig(1);
        net_ = "10.95." + std::to_string(n) + ".";
        near_ = "tv95n" + std::to_string(n);
        far_ = "tv95f" + std::to_string(n);
        bed_ = std::make_unique<VethBed>(near_, far_, net_ + "2/24");
        if (!bed_->error().empty()) GTEST_SKIP() << bed_->error();
        near_mac_ = bed_->NearMac();
        ASSERT_EQ(near_mac_.size(), 6u);
        const std::string vdev = "net_af_packet" + std::to_string(n);
        ASSERT_EQ(rte_vdev_init(vdev.c_str(), ("iface=" + near_ + ",qpairs=1").c_str()), 0);
        uint16_t p = 0;
        ASSERT_EQ(rte_eth_dev_get_port_by_name(vdev.c_str(), &p), 0);
        port_ = p;
        if (mlx) {
            const std::string rule =
                "nft add table inet tevo95 && "
                "nft add chain inet tevo95 in \"{ type filter hook input priority 0; }\" && "
                "nft add rule inet tevo95 in iifname " +
                near_ + " tcp dport 30720-32767 drop";
            ASSERT_EQ(std::system(("ip addr add " + net_ + "1/24 dev " + near_).c_str()), 0);
            if (std::system((rule + " 2>/dev/null").c_str()) != 0)
                GTEST_SKIP() << "no nftables here";
            utcp_port_seams seams{};
            seams.is_mlx = CountAsMlx;
            utcp_port_set_seams(&seams);
            rte_eth_dev_info info{};
            ASSERT_EQ(rte_eth_dev_info_get(p, &info), 0);
            ASSERT_EQ(setup_dpdk_device(p, 1, &info), 0);
            ASSERT_EQ(CONFIG.eths[0].flags, UTCP_ETH_IN_USE | UTCP_ETH_MLX);
        } else {
            eth_table& e = CONFIG.eths[CONFIG.eths_num++];
            snprintf(e.name, sizeof(e.name), "%s", near_.c_str());
            e.ifidx = p;
            e.ip = Ip((net_ + "1").c_str());
            e.netmask = Ip("255.255.255.0");
            e.flags = UTCP_ETH_IN_USE;
            memcpy(e.mac, near_mac_.data(), 6);
        }
        ASSERT_EQ(dpdk_load_module(), 0);
        core_ = std::make_unique<CoreFixture>(0, std::vector<uint16_t>{0}, 1024, 2047, false);
        ASSERT_EQ(dpdk_init_handle(&core_->ctx), 0);
        ASSERT_EQ(init_neighbour(), 0);
        ASSERT_EQ(InitARPTable(), 0);
        ASSERT_EQ(SetRoutingTable(), 0);
        peer_ = bed_->PeerPacketSocket();
        ASSERT_GE(peer_, 0);
        timeval tv{5, 0};
        setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ASSERT_EQ(bed_->InPeer("ip -o link show dev " + far_ +
                               " | grep -o \"ether [0-9a-f:]*\" | cut -d\" \" -f2 > " +
                               dir_.path() + "/far_mac"),
                  0);
        unsigned m[6] = {};
        ASSERT_EQ(sscanf(ReadFile(dir_.path() + "/far_mac").c_str(), "%x:%x:%x:%x:%x:%x", &m[0],
                         &m[1], &m[2], &m[3], &m[4], &m[5]),
                  6);
        for (int i = 0; i < 6; i++) far_mac_[i] = static_cast<uint8_t>(m[i]);
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
        utcp_arp_pending_clear();
        utcp_arp_set_ping_path(nullptr);
        if (core_ != nullptr) dpdk_release_handle(&core_->ctx);
        core_.reset();
        if (port_ >= 0) {
            rte_eth_dev_stop(static_cast<uint16_t>(port_));
            rte_eth_dev_close(static_cast<uint16_t>(port_));  // its queues hold receive buffers
        }
        dpdk_free_pools();
        UnloadConfiguration();
        destory_neighbour();
        utcp_port_set_seams(nullptr);
    }

    utcp_manager* mgr() { return &core_->mgr; }
    uint32_t Addr(const char* host) const { return Ip((net_ + host).c_str()); }

    // One turn: what arrived goes to the stack (a marker frame instead sets
    // *marker), what it built goes out. The frames received.
    int Poll(int* marker = nullptr) {
        thread_context* ctx = &core_->ctx;
        int n = dpdk_recv_pkts(ctx, port_, 0);
        for (int i = 0; i < n; i++) {
            rte_mbuf* m = dpdk_get_rx_buf(ctx, port_, i, 0);
            const auto* f = rte_pktmbuf_mtod(m, const uint8_t*);
            if (marker != nullptr && m->data_len >= 15 && (f[12] << 8 | f[13]) == kMarkerType) {
                *marker = f[14];
                continue;
            }
            ProcessPacket(mgr(), 0, now_, m);
        }
        dpdk_send_pkts(ctx, port_, 0);
        return n;
    }
    // Runs a command in the kernel end's namespace while the stack polls.
    int InPeerWhilePolling(const std::string& command) {
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread t([&] {
            rc = bed_->InPeer(command);
            done = true;
        });
        while (!done.load()) {
            if (Poll() == 0) usleep(100);
        }
        t.join();
        return rc;
    }
    // Sends frames from the kernel end, then a marker; the stack polls until
    // the marker has come (the frames before it were handed to the stack).
    void FromPeer(const std::vector<Bytes>& frames) {
        static int next_marker = 1;
        const int want = next_marker++;
        for (const Bytes& f : frames)
            ASSERT_EQ(send(peer_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
        Bytes marker = EthFrame(NearMac(), {0x02, 0, 0, 0, 0, 0x99}, kMarkerType, Bytes(46, 0));
        marker[14] = static_cast<uint8_t>(want);
        ASSERT_EQ(send(peer_, marker.data(), marker.size(), 0),
                  static_cast<ssize_t>(marker.size()));
        int seen = 0;
        for (int i = 0; i < 1000000 && seen != want; i++) {
            if (Poll(&seen) == 0) usleep(100);
        }
        ASSERT_EQ(seen, want);
    }
    Mac NearMac() const {
        Mac m{};
        memcpy(m.data(), near_mac_.data(), 6);
        return m;
    }
    // The ARP requests for target that the kernel end saw from the stack
    // until one for until_target came.
    int RequestsSeenUntil(uint32_t target, uint32_t until_target) {
        int count = 0;
        uint8_t buf[2048];
        for (;;) {
            ssize_t n = recv(peer_, buf, sizeof(buf), 0);
            if (n < 0) return -1;
            if (n < 42 || memcmp(buf + 6, near_mac_.data(), 6) != 0 || buf[12] != 0x08 ||
                buf[13] != 0x06 || buf[21] != 1)
                continue;
            uint32_t tip;
            memcpy(&tip, buf + 38, 4);
            if (tip == until_target) return count;
            if (tip == target) count++;
        }
    }
    // Waits until the child has ended (a zombie until it is reaped).
    static bool WaitZombie(pid_t pid) {
        for (int i = 0; i < 1000000; i++) {
            std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            size_t close_paren = stat.rfind(')');
            if (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
                stat[close_paren + 2] == 'Z')
                return true;
            usleep(100);
        }
        return false;
    }

    ScratchDir dir_;
    std::string net_, near_, far_;
    std::unique_ptr<VethBed> bed_;
    std::vector<uint8_t> near_mac_;
    Mac far_mac_{};
    int port_ = -1;
    int peer_ = -1;
    std::unique_ptr<CoreFixture> core_;
    uint32_t now_ = 1000;
};

// The kernel end pings the stack: it resolves the stack's address (the
// stack answers and learns the kernel end), and default and 1400-byte
// echoes are answered.
TEST_F(UtcpNetVeth, KernelPingsAreAnswered) {
    Start(1, false);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(InPeerWhilePolling("ping -c 3 -i 0.2 -W 5 " + net_ + "1"), 0);
    EXPECT_EQ(InPeerWhilePolling("ping -c 2 -i 0.2 -s 1400 -W 5 " + net_ + "1"), 0);
    char mac[32];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", near_mac_[0], near_mac_[1],
             near_mac_[2], near_mac_[3], near_mac_[4], near_mac_[5]);
    EXPECT_EQ(bed_->InPeer("ip neigh show " + net_ + "1 dev " + far_ + " | grep -qi " + mac), 0);
    const uint8_t* learned = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Addr("2"), false, &learned), 0);
    EXPECT_EQ(memcmp(learned, far_mac_.data(), 6), 0);
}

TEST_F(UtcpNetVeth, ArpRequestsAndRepliesOnTheWire) {
    Start(2, false);
    if (IsSkipped() || HasFatalFailure()) return;
    LogCapture log;
    // Output to the kernel end without its MAC: counted, and one request;
    // the kernel's reply removes the pending record and teaches the stack
    // its MAC.
    tcp_send_vars sv{};
    sv.nif_out = -1;
    tcp_stream st{};
    st.saddr = Addr("1");
    st.daddr = Addr("2");
    st.hw_queue = 0;
    st.send_vars = &sv;
    EXPECT_EQ(IPOutput(mgr(), &st, 20, now_), nullptr);
    EXPECT_EQ(mgr()->nstat.net_ipv4no_dmac.load(), 1u);
    EXPECT_EQ(mgr()->nstat.net_eth_out.load(), 1u);
    dpdk_send_pkts(&core_->ctx, port_, 0);
    EXPECT_TRUE(utcp_arp_is_pending(Addr("2")));
    for (int i = 0; i < 1000000 && utcp_arp_is_pending(Addr("2")); i++) {
        if (Poll() == 0) usleep(100);
    }
    EXPECT_FALSE(utcp_arp_is_pending(Addr("2")));
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Addr("2"), false, &mac), 0);
    EXPECT_EQ(memcmp(mac, far_mac_.data(), 6), 0);
    rte_mbuf* m = IPOutput(mgr(), &st, 20, now_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(rte_pktmbuf_mtod(m, uint8_t*), far_mac_.data(), 6), 0);
    // A zero TCP header (bad checksum): the kernel drops the segment.
    memset(rte_pktmbuf_mtod_offset(m, uint8_t*, 34), 0, 20);
    *utcp_mbuf_queue_idx(m) = 0;
    EXPECT_EQ(dpdk_send_pkts(&core_->ctx, port_, 0), 1);

    // Nobody has .77: one request while it is pending, another after it timed
    // out in stack time.
    RequestARP(mgr(), Addr("77"), port_, 0, now_);
    RequestARP(mgr(), Addr("77"), port_, 0, now_ + 500);
    ARPTimer(mgr(), now_ + 1000);
    EXPECT_TRUE(utcp_arp_is_pending(Addr("77")));
    ARPTimer(mgr(), now_ + 1001);
    EXPECT_FALSE(utcp_arp_is_pending(Addr("77")));
    EXPECT_EQ(log.Count("2|[CPU 0] ARP request for " + net_ + "77 timed out.\n"), 1);
    RequestARP(mgr(), Addr("77"), port_, 0, now_ + 1002);
    RequestARP(mgr(), Addr("78"), port_, 0, now_ + 1002);
    dpdk_send_pkts(&core_->ctx, port_, 0);
    EXPECT_EQ(RequestsSeenUntil(Addr("77"), Addr("78")), 2);

    // From the kernel end's raw socket: a request for an address that is none
    // of the interfaces', a 41-byte request for the stack's address, and
    // requests that a full static table cannot learn. Only the last are
    // answered.
    const Mac fake = {0x02, 0x95, 0, 0, 0, 0x50};
    auto request = [&](const char* sender, const char* target) {
        return EthFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, fake, 0x0806,
                        Arp(1, fake, Addr(sender), {}, Addr(target)));
    };
    const uint64_t out_before = mgr()->nstat.net_eth_out.load();
    Bytes short_frame = request("50", "1");
    short_frame.resize(41);
    FromPeer({request("50", "99"), short_frame});
    EXPECT_EQ(mgr()->nstat.net_eth_out.load(), out_before);
    EXPECT_NE(GetDestinationHWaddr(Addr("50"), false, &mac), 0);
    for (int i = utcp_arp_count().load(); i < UTCP_MAX_ARP_ENTRY; i++) {
        const uint8_t m[6] = {
            0x02, 0x96, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_EQ(utcp_arp_learn(htonl(0x0a800000u + static_cast<uint32_t>(i)), m), 0);
    }
    FromPeer({request("51", "1"), request("52", "1")});
    EXPECT_EQ(mgr()->nstat.net_eth_out.load(), out_before + 2);
    EXPECT_NE(GetDestinationHWaddr(Addr("51"), false, &mac), 0);
    EXPECT_EQ(log.CountPrefix("0|static arp table full"), 1);
}

// The mlx path, with a script in ping's place: started once per interface
// with only descriptors 0-2 open and an empty environment, reaped by the
// next timer turn.
TEST_F(UtcpNetVeth, MlxPingChildStartsOnceWithNothingInherited) {
    Start(3, true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string d = dir_.path();
    // The descriptors are listed first, by find itself: a shell redirection
    // would leave the shell's own saved copies among them. A script sees its
    // own path as $0: the arguments from the first on.
    const std::string script =
        dir_.Write("ping.sh", "#!/bin/sh\n/usr/bin/find /proc/$$/fd/ -mindepth 1 -fprintf " + d +
                                  "/fds \"%f %l\\n\"\n/bin/cp /proc/$$/environ " + d +
                                  "/env\necho \"$1|$2|$3\" > " + d + "/args.tmp\n/bin/mv " + d +
                                  "/args.tmp " + d + "/args\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    utcp_arp_set_ping_path(script.c_str());
    RequestARP(mgr(), Addr("2"), port_, 0, now_);
    const pid_t child = utcp_arp_ping_child(0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(utcp_eth_flags(0).load() & UTCP_ETH_PING_SENT);
    // Later requests, for any address, start none.
    RequestARP(mgr(), Addr("3"), port_, 0, now_);
    EXPECT_EQ(utcp_arp_ping_child(0), child);
    ASSERT_TRUE(WaitZombie(child));
    EXPECT_EQ(ReadFile(d + "/args"), "-c 1|" + net_ + "2|\n");
    EXPECT_EQ(ReadFile(d + "/env"), "");
    // The shell's own descriptor on the script aside, only 0-2.
    std::stringstream fds(ReadFile(d + "/fds"));
    std::vector<std::string> open;
    for (std::string line; std::getline(fds, line);) {
        size_t space = line.find(' ');
        if (line.substr(space + 1) != script) open.push_back(line.substr(0, space));
    }
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << ReadFile(d + "/fds");
    ARPTimer(mgr(), now_ + 1);
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    RequestARP(mgr(), Addr("4"), port_, 0, now_ + 2);
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
}

// The real ping: the kernel resolves the kernel end, and the stack reads the
// answer from the kernel's table at its next timer turn.
TEST_F(UtcpNetVeth, MlxKernelAnswerReachesTheStackThroughTheNeighbourSync) {
    Start(4, true);
    if (IsSkipped() || HasFatalFailure()) return;
    const uint8_t* mac = nullptr;
    EXPECT_NE(find_mac_from_ip(Addr("2"), &mac), 0);
    RequestARP(mgr(), Addr("2"), port_, 0, now_);
    const pid_t child = utcp_arp_ping_child(0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WaitZombie(child));
    // The stack never polled: only the kernel's table can have the answer.
    ARPTimer(mgr(), now_ + 1);
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
    ASSERT_EQ(find_mac_from_ip(Addr("2"), &mac), 0);
    EXPECT_EQ(memcmp(mac, far_mac_.data(), 6), 0);
}

}  // namespace
