// The management methods against the running stack with real TCP traffic:
// the driver's core on the near end of a veth pair (net_af_packet), a kernel
// client in the pair's second namespace connecting to a listener made with
// the socket calls. The counters move, the session dump shows the receive
// queue the client filled, the debug close ends the real connection (the
// client sees its end of file), both capture points write the connection's
// packets; and the TCP counters are read from another thread while the core
// counts (race-free under ThreadSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "utcp/mgmt/pcap.h"
#include "utcp/testing/pcap_read_test_util.h"
#include "utcp_driver/stack_methods_bed.h"
#include "utcp/mgmt/stack_rpc.h"
#include "utcp/stack/utcp_api.h"
#include "utcp/testing/veth_bed.h"

namespace {

constexpr uint16_t kPort = 8102;
constexpr size_t kBytes = 3000;

std::vector<uint8_t> g_near_mac;
int NearMac(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, g_near_mac.data(), 6);
    return 0;
}

// The number after "name": in an answer; -1 when the member is missing.
int64_t Member(const std::string& answer, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = answer.find(key);
    if (at == std::string::npos) return -1;
    return strtoll(answer.c_str() + at + key.size(), nullptr, 10);
}

// One core on the near end of a veth pair; the kernel end 10.102.0.2 holds
// the client.
class StackVeth : public utcp_test::StackRpcBed {
protected:
    std::vector<int> cores() const override { return {1}; }
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        bed_ = std::make_unique<utcp_test::VethBed>("ts102n", "ts102f", "10.102.0.2/24");
        if (!bed_->error().empty()) GTEST_SKIP() << bed_->error();
        g_near_mac = bed_->NearMac();
        ASSERT_EQ(g_near_mac.size(), 6u);
        ASSERT_EQ(rte_vdev_init("net_af_packet102", "iface=ts102n,qpairs=1"), 0);
        ASSERT_EQ(rte_eth_dev_get_port_by_name("net_af_packet102", &port_), 0);
        vdev_ = true;
        utcp_port_seams seams{};
        seams.mac_of = NearMac;
        utcp_port_set_seams(&seams);
        StartStack("10.102.0.1", "v0");
        // The listener, made with the socket calls on the core's thread.
        ASSERT_TRUE(driver_.RunOnCore(1, [this](mctx* ctx) {
            listener_ = utcp_socket(ctx, AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            a.sin_addr.s_addr = inet_addr("10.102.0.1");
            if (listener_ < 0 || utcp_setsock_nonblock(ctx, listener_) != 0 ||
                utcp_bind(ctx, listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                utcp_listen(ctx, listener_, 4) != 0) {
                listener_ = -1;
            }
        }));
        ASSERT_GE(listener_, 0);
        for (size_t i = 0; i < kBytes; i++) data_.push_back(static_cast<char>('a' + i % 26));
        dir_.Write("data", data_);
    }
    void TearDown() override {
        if (client_.joinable()) client_.join();
        if (started_ && listener_ >= 0) {
            driver_.RunOnCore(1, [this](mctx* ctx) { utcp_close(ctx, listener_); });
        }
        StopStack();
        utcp_port_set_seams(nullptr);
        if (vdev_) {
            rte_eth_dev_stop(port_);
            rte_eth_dev_close(port_);
        }
        dpdk_free_pools();
    }

    // The kernel client: connects, sends the data file, then reads until the
    // stack ends the connection (exit status 0 only after that end of file;
    // a client that sees no end gives up after 60 s).
    void StartClient() {
        client_ = std::thread([this] {
            const int rc = bed_->InPeer("timeout 60 bash -c \"exec 3<>/dev/tcp/10.102.0.1/" + std::to_string(kPort) +
                                      " && cat " + dir_.path() + "/data >&3 && cat <&3 >/dev/null\"");
            client_rc_.store(rc);
            client_done_.store(true);
        });
    }
    // The client still waits for the stack (it ends only after its end of
    // file): a wait on the connection stops as soon as it gave up.
    bool ClientWaits() const { return !client_done_.load(); }
    // The accepted socket once every byte of the client is in its receive
    // queue; -1 when that never came within many turns.
    int AcceptWithAllBytes() {
        int sock = -1;
        int queued = 0;
        for (int i = 0; i < 20000 && queued < static_cast<int>(kBytes) && ClientWaits(); i++) {
            driver_.RunOnCore(1, [&](mctx* ctx) {
                if (sock < 0) sock = utcp_accept(ctx, listener_, nullptr, nullptr);
                if (sock >= 0 && utcp_socket_ioctl(ctx, sock, FIONREAD, &queued) != 0) queued = 0;
            });
            if (queued < static_cast<int>(kBytes)) usleep(1000);
        }
        EXPECT_EQ(queued, static_cast<int>(kBytes)) << "client exit status " << client_rc_.load();
        return sock;
    }

    std::unique_ptr<utcp_test::VethBed> bed_;
    uint16_t port_ = 0;
    bool vdev_ = false;
    int listener_ = -1;
    std::thread client_;
    std::atomic<int> client_rc_{-1};
    std::atomic<bool> client_done_{false};
    std::string data_;
};

// Another thread than the core's reads the TCP counters while the core
// counts the client's segments: the core's block is written with relaxed
// atomic stores, so the reads race with nothing.
TEST_F(StackVeth, TheTcpCountersAreReadWhileTheCoreCountsTheClientsSegments) {
    StartClient();
    // Waits for the handshake and the data, reading only the counters (no
    // call to the core orders its writes before these reads).
    tcp_stats tcp{};
    for (int i = 0; i < 20000 && tcp.tcp_in < 3 && ClientWaits(); i++) {
        tcp = tcp_stats{};
        utcp_ipv4_stats ipv4{};
        utcp_eth_stats eth{};
        utcp_get_tcpip_stats(&tcp, &ipv4, &eth);
        if (tcp.tcp_in < 3) usleep(1000);
    }
    EXPECT_GE(tcp.tcp_in, 3u) << "client exit status " << client_rc_.load();
    const int sock = AcceptWithAllBytes();
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(driver_.RunOnCore(1, [sock](mctx* ctx) { EXPECT_EQ(utcp_close(ctx, sock), 0); }));
    client_.join();
    EXPECT_EQ(client_rc_.load(), 0);
}

struct Segment {
    uint8_t flags;
    uint16_t sport, dport;
    uint32_t seq;
    std::string payload;
};

// The TCP/IPv4 segments of a capture file (Ethernet frames, no VLAN).
std::vector<Segment> ReadSegments(const std::string& path) {
    std::vector<Segment> out;
    for (const std::vector<uint8_t>& f : utcp_test::ReadPcapFrames(path)) {
        const uint8_t* d = f.data();
        if (f.size() < 54 || d[12] != 0x08 || d[13] != 0x00 || d[23] != IPPROTO_TCP) {
            out.push_back({0xff, 0, 0, 0, ""});  // not TCP/IPv4: the filter let it through
            continue;
        }
        const size_t ihl = (d[14] & 0x0f) * 4u;
        const size_t total = (static_cast<size_t>(d[16]) << 8) | d[17];
        const uint8_t* th = d + 14 + ihl;
        const size_t thl = (th[12] >> 4) * 4u;
        Segment s{th[13], static_cast<uint16_t>((th[0] << 8) | th[1]), static_cast<uint16_t>((th[2] << 8) | th[3]),
                  (static_cast<uint32_t>(th[4]) << 24) | (static_cast<uint32_t>(th[5]) << 16) |
                      (static_cast<uint32_t>(th[6]) << 8) | th[7],
                  ""};
        if (14 + total <= f.size() && total > ihl + thl) {
            s.payload.assign(reinterpret_cast<const char*>(th + thl), total - ihl - thl);
        }
        out.push_back(s);
    }
    return out;
}

// The methods over one real connection: statistics, the session dump with
// the receive queue the client filled, captures of both directions, and the
// debug close ending the connection.
TEST_F(StackVeth, TheMethodsSeeAndEndARealConnection) {
    // A fresh stack has counted no TCP, and the port little else: what the
    // connection adds is seen against zero.
    const std::string monitor = "{\"port_id\":" + std::to_string(port_) + ",\"max_q_number\":1}";

    // Both points, each kept to the connection by its port.
    pcap_set_session_buffers(256);
    const std::string rx = dir_.path() + "/rx.pcap";
    const std::string tx = dir_.path() + "/tx.pcap";
    auto create = [this](const std::string& point, const std::string& file, const std::string& ports) {
        return Member(Ask("rpc_pcap_create", "{\"capture_point\":\"" + point + "\",\"file\":\"" + file +
                                                 "\",\"count\":0,\"src\":0,\"dst\":0," + ports + ",\"cpu\":0}"),
                      "result");
    };
    const int64_t rx_id = create("PKT_CAPTURE_DRIVER_RX", rx, "\"src_port\":0,\"dst_port\":" + std::to_string(kPort));
    const int64_t tx_id = create("PKT_CAPTURE_DRIVER_TX", tx, "\"src_port\":" + std::to_string(kPort) + ",\"dst_port\":0");
    ASSERT_GE(rx_id, 0);
    ASSERT_GE(tx_id, 0);

    StartClient();
    const int sock = AcceptWithAllBytes();
    ASSERT_GE(sock, 0);

    // The handshake and the data moved the counters of both methods (the
    // SYN, the ACK and the data in; the SYN-ACK and the ACKs out).
    const std::string after = Ask("rpc_tcp_stats");
    for (const char* name : {"tcp_in", "ipv4_in", "ipv4_out", "eth_in", "eth_out"}) {
        EXPECT_GE(Member(after, name), 2) << name << " " << after;
    }
    const std::string monitor_after = Ask("rpc_monitor_stats", monitor);
    for (const char* name : {"net_tcp_in", "net_ipv4_in", "net_eth_out", "driver_ipackets", "driver_opackets"}) {
        EXPECT_GE(Member(monitor_after, name), 2) << name << " " << monitor_after;
    }

    // The brief dump names the stream; the detailed one shows its receive
    // queue holding what the client sent.
    const std::string all = Ask("rpc_dump_session", "{}");
    const size_t at = all.find("\"session id\":\"1:");
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_NE(all.find("\"sport\":" + std::to_string(kPort)), std::string::npos) << all;
    const int64_t counter = strtoll(all.c_str() + at + 16, nullptr, 10);
    const std::string one = Ask("rpc_dump_session", "{\"session_id\":" + std::to_string((1 << 24) | counter) + "}");
    EXPECT_NE(one.find("\"RecvSocket\":{"), std::string::npos) << one;
    EXPECT_NE(one.find("\"SendSocket\":{"), std::string::npos) << one;
    EXPECT_EQ(Member(one, "Recv-Q"), static_cast<int64_t>(kBytes)) << one;

    // The debug close runs the core's own close: the client reads its end of
    // file and exits 0.
    EXPECT_EQ(Ask("rpc_debug", "{\"cmd\":\"close\",\"ctx\":1,\"arg\":" + std::to_string(sock) + "}"), Result("0"));
    client_.join();
    EXPECT_EQ(client_rc_.load(), 0);
    EXPECT_EQ(Ask("rpc_pcap_destroy", "{\"session_id\":" + std::to_string(rx_id) + "}"), Result("0"));
    EXPECT_EQ(Ask("rpc_pcap_destroy", "{\"session_id\":" + std::to_string(tx_id) + "}"), Result("0"));
    pcap_join_dumper();

    // In: the SYN first, every segment to the listener's port, the client's
    // bytes by sequence number.
    const std::vector<Segment> in = ReadSegments(rx);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in[0].flags & 0x12, 0x02);
    std::map<uint32_t, std::string> by_seq;
    for (const Segment& s : in) {
        EXPECT_EQ(s.dport, kPort);
        if (!s.payload.empty()) by_seq[s.seq - in[0].seq - 1] = s.payload;
    }
    std::string got;
    for (const auto& [off, bytes] : by_seq) {
        if (off <= got.size() && off + bytes.size() > got.size()) got += bytes.substr(got.size() - off);
    }
    EXPECT_EQ(got, data_);
    // Out: the SYN-ACK, every segment from that port, the stack's FIN.
    const std::vector<Segment> out = ReadSegments(tx);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].flags & 0x12, 0x12);
    bool fin_out = false;
    for (const Segment& s : out) {
        EXPECT_EQ(s.sport, kPort);
        fin_out = fin_out || (s.flags & 0x01) != 0;
    }
    EXPECT_TRUE(fin_out);
}

}  // namespace
