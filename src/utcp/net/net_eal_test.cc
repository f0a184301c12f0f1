// The network layer on ring ports: IPv4 input frame by frame, ICMP echo
// answers, ARP answers, learning and pending requests. Each case starts EAL
// in its own namespace (test/netns-run) with the port bed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/testing/ping_child_test_util.h"
#include "utcp/port/context.h"
#include "utcp/base/core.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/eth.h"
#include "utcp/net/icmp.h"
#include "utcp/net/ip_out.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/port/lport.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/net_bed.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"

namespace {

// The TCP segments IPv4 input handed to TCP input: those it took and those
// it dropped for their header or checksum.
uint64_t TcpSegments(const utcp_manager* m) {
    return m->tcp_stat.tcp_in + m->tcp_stat.invalid_tcp_hdr + m->tcp_stat.invalid_tcp_cksum;
}

using utcp_test::Arp;
using utcp_test::Bytes;
using utcp_test::CoreFixture;
using utcp_test::CountDiff;
using utcp_test::EthFrame;
using utcp_test::FoldedSum;
using utcp_test::Icmp;
using utcp_test::Ip;
using utcp_test::Ip4;
using utcp_test::LogCapture;
using utcp_test::Mac;
using utcp_test::PacketBytes;
using utcp_test::ReadCounts;
using utcp_test::RingPort;

constexpr Mac kStackMac = {0x02, 0x95, 0, 0, 0, 0x01};
constexpr Mac kPeerMac = {0x02, 0x95, 0, 0, 0, 0x02};
constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Mac kZero = {};

int StackMac(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, kStackMac.data(), 6);
    return 0;
}

// One core with queues 0 and 1 on a two-queue ring port that is interface 0
// ("eth0" 10.0.0.1/24); interface 1 ("eth1" 10.0.1.1/24) has no port of its
// own here. Frames go in through the port's receive queue 0 and out through
// its transmit rings.
class UtcpNetEal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        utcp_test::ResetPortBedConfig(2);
        CONFIG.no_tx_data_pool = no_tx_data_pool_;
        frames_ = rte_pktmbuf_pool_create("net_frames", 2047, 0, 0, 2048, 0);
        ASSERT_NE(frames_, nullptr);
        utcp_port_seams seams{};
        seams.mac_of = StackMac;
        utcp_port_set_seams(&seams);
        ring_ = std::make_unique<RingPort>("r_net", 2);
        ASSERT_GE(ring_->port, 0);
        AddEth("eth0", "10.0.0.1", ring_->port);
        // A second interface in the table (an address of this host) whose
        // port is not started.
        AddEth("eth1", "10.0.1.1", 31);
        CONFIG.eths[1].flags = 0;
        core_ = std::make_unique<CoreFixture>(0, std::vector<uint16_t>{0, 1}, 1024, 2047, false);
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(dpdk_init_handle(&core_->ctx), 0);
        ASSERT_EQ(init_neighbour(), 0);
        ASSERT_EQ(InitARPTable(), 0);
        ASSERT_EQ(SetRoutingTable(), 0);
        ASSERT_EQ(utcp_arp_learn(Ip("10.0.0.2"), kPeerMac.data()), 0);
    }
    void TearDown() override {
        utcp_arp_pending_clear();
        utcp_arp_set_alloc(nullptr);
        utcp_arp_set_ping_path(nullptr);
        if (core_ != nullptr) {
            for (int q = 0; q < 2; q++) ring_->DrainTx(q);
            dpdk_release_handle(&core_->ctx);
        }
        core_.reset();
        dpdk_free_pools();
        UnloadConfiguration();
        destory_neighbour();
        utcp_port_set_seams(nullptr);
    }

    static void AddEth(const char* name, const char* ip, int port) {
        eth_table& e = CONFIG.eths[CONFIG.eths_num++];
        snprintf(e.name, sizeof(e.name), "%s", name);
        e.ifidx = port;
        e.ip = Ip(ip);
        e.netmask = Ip("255.255.255.0");
        e.flags = UTCP_ETH_IN_USE;
        memcpy(e.mac, kStackMac.data(), 6);
    }

    utcp_manager* mgr() { return &core_->mgr; }
    thread_context* ctx() { return &core_->ctx; }

    // Puts a frame into the port (data_len = the frame's length, unless
    // data_len is given: then the buffer holds all bytes but the frame ends
    // there), receives it and hands it to the stack; then sends what the
    // stack built. The frames sent, per queue.
    std::vector<Bytes> Deliver(const Bytes& frame, uint32_t rss_hash = 0, uint64_t ol_flags = 0,
                               int data_len = -1) {
        rte_mbuf* m = rte_pktmbuf_alloc(frames_);
        EXPECT_NE(m, nullptr);
        if (m == nullptr) return {};
        memcpy(rte_pktmbuf_mtod(m, uint8_t*), frame.data(), frame.size());
        m->data_len =
            static_cast<uint16_t>(data_len >= 0 ? data_len : static_cast<int>(frame.size()));
        m->pkt_len = m->data_len;
        m->ol_flags = ol_flags | RTE_MBUF_F_RX_RSS_HASH;
        m->hash.rss = rss_hash;
        EXPECT_EQ(rte_ring_enqueue(ring_->rx[0], m), 0);
        int n = dpdk_recv_pkts(ctx(), ring_->port, 0);
        EXPECT_EQ(n, 1);
        for (int i = 0; i < n; i++)
            ProcessPacket(mgr(), 0, now_, dpdk_get_rx_buf(ctx(), ring_->port, i, 0));
        return Flush();
    }
    // Sends both queues' batches; the frames of queue 0 then queue 1.
    std::vector<Bytes> Flush() {
        std::vector<Bytes> out;
        for (int q = 0; q < 2; q++) {
            dpdk_send_pkts(ctx(), ring_->port, q);
            std::vector<rte_mbuf*> seen = ring_->TakeTx(q);
            for (rte_mbuf* m : seen) {
                out.push_back(PacketBytes(m));
                sent_qidx_.push_back(*utcp_mbuf_queue_idx(m));
                sent_segs_.push_back(m->nb_segs);
            }
            rte_pktmbuf_free_bulk(seen.data(), static_cast<unsigned>(seen.size()));
            sent_queue_.insert(sent_queue_.end(), seen.size(), q);
        }
        return out;
    }

    rte_mempool* frames_ = nullptr;
    std::unique_ptr<RingPort> ring_;
    std::unique_ptr<CoreFixture> core_;
    uint8_t no_tx_data_pool_ = 0;
    uint32_t now_ = 1000;
    // The queue, queue_idx and segment count of every frame Flush saw.
    std::vector<int> sent_queue_;
    std::vector<uint32_t> sent_qidx_;
    std::vector<int> sent_segs_;
};

// An IPv4 frame from the peer to the stack's address.
Bytes V4(Ip4 ip) {
    if (ip.src == 0) ip.src = Ip("10.0.0.2");
    if (ip.dst == 0) ip.dst = Ip("10.0.0.1");
    return EthFrame(kStackMac, kPeerMac, 0x0800, ip.Build());
}

TEST_F(UtcpNetEal, Ipv4InputMovesExactlyItsCounter) {
    const Bytes tcp20(20, 0);
    struct Row {
        const char* name;
        Bytes frame;
        uint64_t ol_flags;
        std::string moved;
        uint64_t tcp;
    };
    Ip4 tcp{.payload = tcp20};
    Ip4 v6 = tcp;
    v6.version_ihl = 0x65;
    Ip4 ihl4 = tcp;
    ihl4.version_ihl = 0x44;
    Ip4 ihl15 = tcp;  // 60 header bytes in a 40-byte packet
    ihl15.version_ihl = 0x4F;
    Ip4 bad = tcp;
    bad.bad_cksum = true;
    Ip4 total19 = tcp;
    total19.total = 19;
    Ip4 total_over = tcp;
    total_over.total = 41;
    Ip4 udp{.proto = 17, .payload = Bytes(8, 0)};
    Ip4 mf = tcp;
    mf.frag = 0x2000;
    Ip4 offset = tcp;
    offset.frag = 0x0001;
    Ip4 other_if = tcp;
    other_if.dst = Ip("10.0.1.1");
    Bytes padded = V4(tcp);
    padded.resize(60 + 10, 0xEE);  // padding behind the 40-byte packet
    Bytes short_ip = EthFrame(kStackMac, kPeerMac, 0x0800, Bytes(19, 0x45));
    const Row rows[] = {
        {"13-byte frame", Bytes(13, 0), 0, "", 0},
        {"IPv6 type", EthFrame(kStackMac, kPeerMac, 0x86DD, {}), 0,
         "net_eth_in+1 net_eth_unknown_l3_pkts+1", 0},
        {"IPv4 of 19 bytes", short_ip, 0, "net_eth_in+1 net_ipv4_invalid_hdr+1", 0},
        {"version 6", V4(v6), 0, "net_eth_in+1 net_ipv4_invalid_hdr+1", 0},
        {"IHL 4", V4(ihl4), 0, "net_eth_in+1 net_ipv4_invalid_hdr+1", 0},
        {"IHL 15 in 40 bytes", V4(ihl15), 0, "net_eth_in+1 net_ipv4_invalid_hdr+1", 0},
        {"bad checksum", V4(bad), 0, "net_eth_in+1 net_ipv4_invalid_cksum+1", 0},
        {"bad checksum, port says good", V4(bad), RTE_MBUF_F_RX_IP_CKSUM_GOOD,
         "net_eth_in+1 net_ipv4_in+1", 1},
        {"good checksum, port says bad", V4(tcp), RTE_MBUF_F_RX_IP_CKSUM_BAD,
         "net_eth_in+1 net_ipv4_invalid_cksum+1", 0},
        {"total length 19", V4(total19), 0, "net_eth_in+1 net_ipv4_invalid_hdr+1", 0},
        {"total length above the frame", V4(total_over), 0, "net_eth_in+1 net_ipv4_invalid_hdr+1",
         0},
        {"Ethernet padding", padded, 0, "net_eth_in+1 net_ipv4_in+1", 1},
        {"more fragments", V4(mf), 0, "net_eth_in+1 net_ipv4_frag+1", 0},
        {"fragment offset", V4(offset), 0, "net_eth_in+1 net_ipv4_frag+1", 0},
        {"another interface's address", V4(other_if), 0, "net_eth_in+1", 0},
        {"UDP", V4(udp), 0, "net_eth_in+1 net_ipv4_in+1 net_ipv4_unknown_l4_pkts+1", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto before = ReadCounts(mgr()->nstat);
        uint64_t tcp_before = TcpSegments(mgr());
        EXPECT_TRUE(Deliver(r.frame, 0, r.ol_flags).empty());
        EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), r.moved);
        EXPECT_EQ(TcpSegments(mgr()) - tcp_before, r.tcp);
    }
}

// An echo request from the peer, RSS hash 1: the core's queue 1.
Bytes Echo(const Bytes& data, bool bad_cksum = false, uint16_t id = 0x4242, uint16_t seq = 7) {
    return V4(Ip4{.proto = 1, .payload = Icmp(8, id, seq, data, bad_cksum)});
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Checks a reply frame: Ethernet and IPv4 headers back to the peer, both
// checksums, type 0 with id, sequence and data of the request.
void ExpectEchoReply(const Bytes& f, const Bytes& data, uint16_t id = 0x4242, uint16_t seq = 7) {
    ASSERT_EQ(f.size(), 14 + 20 + 8 + data.size());
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac.begin(), kPeerMac.end()));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(kStackMac.begin(), kStackMac.end()));
    EXPECT_EQ(f[12], 0x08);
    EXPECT_EQ(f[13], 0x00);
    const uint8_t* ip = f.data() + 14;
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[2] << 8 | ip[3], static_cast<int>(20 + 8 + data.size()));
    EXPECT_EQ(ip[6], 0x40);  // DF
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 1);
    EXPECT_EQ(FoldedSum(ip, 20), 0xFFFF);
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    EXPECT_EQ(src, Ip("10.0.0.1"));
    EXPECT_EQ(dst, Ip("10.0.0.2"));
    const uint8_t* icmp = ip + 20;
    EXPECT_EQ(icmp[0], 0);
    EXPECT_EQ(icmp[1], 0);
    EXPECT_EQ(icmp[4] << 8 | icmp[5], id);
    EXPECT_EQ(icmp[6] << 8 | icmp[7], seq);
    EXPECT_EQ(FoldedSum(icmp, 8 + data.size()), 0xFFFF);
    EXPECT_EQ(Bytes(icmp + 8, icmp + 8 + data.size()), data);
}

TEST_F(UtcpNetEal, EchoAnsweredOnItsRssQueueAndOtherMessagesLogged) {
    LogCapture log;
    // A default ping's 56 data bytes, hashed to the core's second queue.
    const Bytes data = Pattern(56);
    std::vector<Bytes> out = Deliver(Echo(data), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(sent_queue_.back(), 1);
    EXPECT_EQ(sent_qidx_.back(), 1u);
    ExpectEchoReply(out[0], data);
    // A bad checksum gets no answer.
    EXPECT_TRUE(Deliver(Echo(data, true), 1).empty());
    // A 7-byte message (an echo with a correct checksum over its 7 bytes) is
    // dropped: nothing answered, nothing logged.
    Bytes seven = Icmp(8, 1, 1, {});
    seven.pop_back();
    seven[2] = seven[3] = 0;
    uint16_t c = static_cast<uint16_t>(~FoldedSum(seven.data(), seven.size()));
    seven[2] = static_cast<uint8_t>(c >> 8);
    seven[3] = static_cast<uint8_t>(c);
    auto before = ReadCounts(mgr()->nstat);
    size_t lines = log.Lines().size();
    EXPECT_TRUE(Deliver(V4(Ip4{.proto = 1, .payload = seven})).empty());
    EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), "net_eth_in+1 net_ipv4_in+1");
    EXPECT_EQ(log.Lines().size(), lines);
    // Other types are logged and not answered; an echo reply among them.
    struct {
        uint8_t type;
        const char* line;
    } const logged[] = {
        {3, "0|[INFO] ICMP Destination Unreachable message received\n"},
        {11, "0|[INFO] ICMP Time Exceeded message received\n"},
        {0, "0|[INFO] Unsupported ICMP message type 0 received\n"},
        {13, "0|[INFO] Unsupported ICMP message type d received\n"},
    };
    for (const auto& l : logged) {
        SCOPED_TRACE(l.line);
        EXPECT_TRUE(
            Deliver(V4(Ip4{.proto = 1, .payload = Icmp(l.type, 1, 1, Bytes(8, 0))})).empty());
        EXPECT_EQ(log.Count(l.line), 1);
    }
    // An echo request of the stack's own, on the queue the reply will come
    // back on; and the debugging dumps.
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const uint16_t sum =
        RequestICMP(mgr(), Ip("10.0.0.1"), Ip("10.0.0.2"), 0x0102, 0x0304, hello.data(), 5);
    out = Flush();
    ASSERT_EQ(out.size(), 1u);
    const int queue = GetRSSQueue(Ip("10.0.0.1"), Ip("10.0.0.2"), 0, 0, 2);
    EXPECT_EQ(sent_queue_.back(), queue);
    EXPECT_EQ(sent_qidx_.back(), static_cast<uint32_t>(queue));
    ASSERT_EQ(out[0].size(), 14u + 20 + 8 + 5);
    const uint8_t* icmp = out[0].data() + 34;
    EXPECT_EQ(Bytes(icmp, icmp + 8),
              (Bytes{8, 0, static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), 2, 1, 4, 3}));
    EXPECT_EQ(FoldedSum(icmp, 13), 0xFFFF);
    DumpICMPPacket(mgr(), reinterpret_cast<const rte_icmp_hdr*>(icmp), Ip("10.0.0.1"),
                   Ip("10.0.0.2"));
    EXPECT_TRUE(log.Has("2|ICMP header: \n"));
    EXPECT_TRUE(log.Has("2|Type: 8, Code: 0, ID: 513, Sequence: 1027\n"));
    EXPECT_TRUE(log.Has("2|Sender IP: 10.0.0.1\n"));
    EXPECT_TRUE(log.Has("2|Target IP: 10.0.0.2\n"));
    const Bytes arp = Arp(1, kPeerMac, Ip("10.0.0.2"), kZero, Ip("10.0.0.1"));
    DumpARPPacket(mgr(), reinterpret_cast<const rte_arp_hdr*>(arp.data()));
    EXPECT_TRUE(log.Has("2|ARP header: \n"));
    EXPECT_TRUE(log.Has("2|Hardware type: 1 (len: 6), protocol type: 2048 (len: 4), opcode: 1\n"));
    EXPECT_TRUE(log.Has("2|Sender IP: 10.0.0.2, haddr: 02:95:00:00:00:02\n"));
    EXPECT_TRUE(log.Has("2|Target IP: 10.0.0.1, haddr: 00:00:00:00:00:00\n"));
}

// A reply whose data does not fit the header buffer carries it in a chained
// buffer of the core's transmit data pool.
// The lines a peer can repeat as often as it sends: each call site logs at
// most UTCP_LOG_LIMIT_LINES of them in a window, however many come.
TEST_F(UtcpNetEal, LinesAPeerCanRepeatAreRateLimited) {
    LogCapture log;
    constexpr int kFlood = 50;
    for (uint8_t type : {3, 11, 13}) {
        for (int i = 0; i < kFlood; i++) Deliver(V4(Ip4{.proto = 1, .payload = Icmp(type, 1, 1, Bytes(8, 0))}));
    }
    for (int i = 0; i < kFlood; i++) EXPECT_EQ(EthernetOutput(mgr(), 0x0800, -1, 0, kPeerMac.data(), 20), nullptr);
    // Requests for as many addresses as peers made the stack ask for, all
    // timing out on one turn.
    const uint32_t t0 = 5000;
    for (int i = 0; i < kFlood; i++) {
        RequestARP(mgr(), Ip(("10.0.0." + std::to_string(100 + i)).c_str()), ring_->port, 0, t0);
    }
    Flush();
    ARPTimer(mgr(), t0 + 1001);
    EXPECT_EQ(utcp_arp_pending_count(), 0);
    const int limit = static_cast<int>(UTCP_LOG_LIMIT_LINES);
    for (const char* prefix : {"0|[INFO] ICMP Destination Unreachable message received", "0|[INFO] ICMP Time Exceeded message received",
                               "0|[INFO] Unsupported ICMP message type d received", "0|No interface set!",
                               "2|[CPU 0] ARP request for 10.0.0."}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(log.CountPrefix(prefix), limit);
    }
}

TEST_F(UtcpNetEal, LargeEchoAnsweredThroughAChainedDataBuffer) {
    const Bytes data = Pattern(992);  // a 1,000-byte ICMP message
    std::vector<Bytes> out = Deliver(Echo(data, false, 9, 99), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(sent_segs_.back(), 2);
    EXPECT_EQ(sent_qidx_.back(), 1u);
    ExpectEchoReply(out[0], data, 9, 99);
    // The 1,400-byte message of "ping -s 1400" too.
    const Bytes big = Pattern(1400);
    out = Deliver(Echo(big, false, 10, 100), 1);
    ASSERT_EQ(out.size(), 1u);
    ExpectEchoReply(out[0], big, 10, 100);
}

class UtcpNetEalNoDataPool : public UtcpNetEal {
protected:
    UtcpNetEalNoDataPool() { no_tx_data_pool_ = 1; }
};

// Without a data buffer a reply that does not fit the header buffer is
// dropped; one that fits still goes.
TEST_F(UtcpNetEalNoDataPool, LargeEchoDroppedWithoutADataBuffer) {
    const int room = rte_pktmbuf_data_room_size(pktmbuf_tx_hdr_pool[0]) - RTE_PKTMBUF_HEADROOM;
    const size_t fits = static_cast<size_t>(room - 42);
    EXPECT_TRUE(Deliver(Echo(Pattern(fits + 1)), 1).empty());
    std::vector<Bytes> out = Deliver(Echo(Pattern(fits)), 1);
    ASSERT_EQ(out.size(), 1u);
    ExpectEchoReply(out[0], Pattern(fits));
}

// An ARP request from (mac, ip) for target.
Bytes ArpRequest(const Mac& mac, const char* ip, const char* target) {
    return EthFrame(kBroadcast, mac, 0x0806, Arp(1, mac, Ip(ip), kZero, Ip(target)));
}

TEST_F(UtcpNetEal, ArpRequestAnsweredAndSenderLearned) {
    const Mac m5 = {0x02, 0x95, 0, 0, 0, 0x05};
    // Queue 1 by the request's RSS hash.
    std::vector<Bytes> out = Deliver(ArpRequest(m5, "10.0.0.5", "10.0.0.1"), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(sent_queue_.back(), 1);
    Bytes want =
        EthFrame(m5, kStackMac, 0x0806, Arp(2, kStackMac, Ip("10.0.0.1"), m5, Ip("10.0.0.5")));
    want.resize(60, 0);
    EXPECT_EQ(out[0], want);
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Ip("10.0.0.5"), false, &mac), 0);
    EXPECT_EQ(memcmp(mac, m5.data(), 6), 0);
    const int learned = utcp_arp_count().load();
    // Known senders are not appended again; a request for an address that
    // is none of the interfaces' is ignored (no answer, nothing learned).
    EXPECT_EQ(Deliver(ArpRequest(m5, "10.0.0.5", "10.0.0.1")).size(), 1u);
    EXPECT_EQ(utcp_arp_count().load(), learned);
    const Mac m6 = {0x02, 0x95, 0, 0, 0, 0x06};
    EXPECT_TRUE(Deliver(ArpRequest(m6, "10.0.0.6", "10.0.0.99")).empty());
    EXPECT_NE(GetDestinationHWaddr(Ip("10.0.0.6"), false, &mac), 0);
    // A 41-byte frame is dropped before it is read, though the buffer's
    // next byte would complete a request for the stack's address.
    Bytes full = ArpRequest(m6, "10.0.0.6", "10.0.0.1");
    EXPECT_TRUE(Deliver(full, 0, 0, 41).empty());
    EXPECT_NE(GetDestinationHWaddr(Ip("10.0.0.6"), false, &mac), 0);
    EXPECT_EQ(Deliver(full, 0, 0, 42).size(), 1u);
}

void* NoMemory(size_t) { return nullptr; }

TEST_F(UtcpNetEal, PendingRequestsExpireAfterOneSecondOfStackTime) {
    LogCapture log;
    const uint32_t t0 = 5000;
    auto before = ReadCounts(mgr()->nstat);
    RequestARP(mgr(), Ip("10.0.0.77"), ring_->port, 0, t0);
    std::vector<Bytes> out = Flush();
    ASSERT_EQ(out.size(), 1u);
    Bytes want = EthFrame(kBroadcast, kStackMac, 0x0806,
                          Arp(1, kStackMac, Ip("10.0.0.1"), kZero, Ip("10.0.0.77")));
    want.resize(60, 0);
    EXPECT_EQ(out[0], want);
    EXPECT_TRUE(utcp_arp_is_pending(Ip("10.0.0.77")));
    // A second request while one is pending sends nothing.
    RequestARP(mgr(), Ip("10.0.0.77"), ring_->port, 0, t0 + 10);
    EXPECT_TRUE(Flush().empty());
    EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), "net_eth_out+1");
    // 1000 ms is not yet over; 1001 ms is.
    ARPTimer(mgr(), t0 + 1000);
    EXPECT_TRUE(utcp_arp_is_pending(Ip("10.0.0.77")));
    ARPTimer(mgr(), t0 + 1001);
    EXPECT_FALSE(utcp_arp_is_pending(Ip("10.0.0.77")));
    EXPECT_EQ(utcp_arp_pending_count(), 0);
    EXPECT_EQ(log.Count("2|[CPU 0] ARP request for 10.0.0.77 timed out.\n"), 1);
    // The next attempt asks again.
    RequestARP(mgr(), Ip("10.0.0.77"), ring_->port, 0, t0 + 1002);
    out = Flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], want);
    // A reply removes the pending record (and teaches the sender).
    const Mac m77 = {0x02, 0x95, 0, 0, 0, 0x77};
    EXPECT_TRUE(Deliver(EthFrame(kStackMac, m77, 0x0806,
                                 Arp(2, m77, Ip("10.0.0.77"), kStackMac, Ip("10.0.0.1"))))
                    .empty());
    EXPECT_FALSE(utcp_arp_is_pending(Ip("10.0.0.77")));
    EXPECT_EQ(utcp_arp_pending_count(), 0);
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Ip("10.0.0.77"), false, &mac), 0);
    EXPECT_EQ(memcmp(mac, m77.data(), 6), 0);

    // A record that cannot be allocated is not recorded; the request still
    // goes, as it does when the ping child of an mlx interface cannot be
    // started.
    utcp_arp_set_alloc(NoMemory);
    utcp_arp_set_ping_path("/nonexistent/tevo-ping");
    utcp_eth_flags(0).fetch_or(UTCP_ETH_MLX);
    RequestARP(mgr(), Ip("10.0.0.78"), ring_->port, 0, 100);
    EXPECT_EQ(Flush().size(), 1u);
    EXPECT_EQ(log.Count("0|Err on execve to ping -c 1 10.0.0.78\n"), 1);
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
    EXPECT_EQ(utcp_arp_pending_count(), 0);
    EXPECT_FALSE(utcp_arp_is_pending(Ip("10.0.0.78")));
    utcp_arp_set_alloc(nullptr);

    // At most 1024 are kept; a request beyond still goes out.
    for (int i = 0; i <= UTCP_ARP_MAX_PENDING; i++) {
        RequestARP(mgr(), htonl(0x0a400000u + static_cast<uint32_t>(i)), ring_->port, 0, t0 + 2000);
        if (i % 256 == 255) Flush();
    }
    EXPECT_EQ(Flush().size(), 1u);
    EXPECT_EQ(utcp_arp_pending_count(), UTCP_ARP_MAX_PENDING);
    EXPECT_FALSE(utcp_arp_is_pending(htonl(0x0a400000u + UTCP_ARP_MAX_PENDING)));
    ARPTimer(mgr(), t0 + 3001);
    EXPECT_EQ(utcp_arp_pending_count(), 0);
}

// The ping child of an mlx interface may still run when the stack goes
// down (it waits for its answer); the teardown ends and reaps it, so that it
// neither outlives the process nor stays a zombie of it.
TEST_F(UtcpNetEal, TheTeardownEndsAndReapsAPingChildStillRunning) {
    const std::string path = utcp_test::SleepingPingScript();
    ASSERT_NE(path, "");
    utcp_arp_set_ping_path(path.c_str());
    utcp_eth_flags(0).fetch_and(static_cast<uint16_t>(~UTCP_ETH_PING_SENT));
    utcp_eth_flags(0).fetch_or(UTCP_ETH_MLX);
    RequestARP(mgr(), Ip("10.0.0.79"), ring_->port, 0, 100);
    Flush();
    const pid_t child = utcp_arp_ping_child(0);
    EXPECT_GT(child, 0);
    utcp_arp_stop_ping_children();
    EXPECT_EQ(utcp_arp_ping_child(0), 0);
    utcp_test::ExpectReaped(child);
    utcp_eth_flags(0).fetch_and(static_cast<uint16_t>(~UTCP_ETH_MLX));
    utcp_test::RemovePingScript(path);
}

// A full static table refuses a learned sender (logged once); the request is
// still answered. A sender that is the default route's gateway becomes the
// gateway entry.
TEST_F(UtcpNetEal, LearningIntoAFullTableAndTheGatewayEntry) {
    route_table def{};
    def.gateway = Ip("10.0.0.254");
    def.nif = ring_->port;
    def.saddr = Ip("10.0.0.1");
    utcp_default_route().store(&def);
    const Mac mgw = {0x02, 0x95, 0, 0, 0, 0xfe};
    EXPECT_EQ(Deliver(ArpRequest(mgw, "10.0.0.254", "10.0.0.1")).size(), 1u);
    ASSERT_NE(utcp_arp_gateway().load(), nullptr);
    EXPECT_EQ(utcp_arp_gateway().load()->ip, Ip("10.0.0.254"));
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Ip("8.8.8.8"), true, &mac), 0);
    EXPECT_EQ(memcmp(mac, mgw.data(), 6), 0);
    utcp_default_route().store(nullptr);

    LogCapture log;
    for (int i = utcp_arp_count().load(); i < UTCP_MAX_ARP_ENTRY; i++) {
        const uint8_t m[6] = {
            0x02, 0x96, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_EQ(utcp_arp_learn(htonl(0x0a800000u + static_cast<uint32_t>(i)), m), 0);
    }
    const Mac m8 = {0x02, 0x95, 0, 0, 0, 0x08}, m9 = {0x02, 0x95, 0, 0, 0, 0x09};
    EXPECT_EQ(Deliver(ArpRequest(m8, "10.0.0.8", "10.0.0.1")).size(), 1u);
    EXPECT_EQ(Deliver(ArpRequest(m9, "10.0.0.9", "10.0.0.1")).size(), 1u);
    EXPECT_EQ(utcp_arp_count().load(), UTCP_MAX_ARP_ENTRY);
    EXPECT_NE(GetDestinationHWaddr(Ip("10.0.0.8"), false, &mac), 0);
    EXPECT_EQ(log.CountPrefix("0|static arp table full"), 1);
}

// Learning from the wire: only senders on the receiving interface's subnet;
// unsolicited senders (spoofed requests from a /16 here) stop at their quota,
// so a reply to our own request and a configured entry still get in; a
// learned peer's new MAC is taken from a reply (not from a request), and a
// configured entry never changes.
TEST_F(UtcpNetEal, ArpLearningKeepsRoomForWhatWeAskAndConfigure) {
    const uint8_t* mac = nullptr;
    const Mac off = {0x02, 0x97, 0, 0, 0, 0x01};
    EXPECT_EQ(Deliver(ArpRequest(off, "10.1.0.5", "10.0.0.1")).size(), 1u);  // answered
    EXPECT_NE(GetDestinationHWaddr(Ip("10.1.0.5"), false, &mac), 0);          // not learned

    CONFIG.eths[0].netmask = Ip("255.255.0.0");
    LogCapture log;
    for (int i = 0; i < UTCP_MAX_ARP_ENTRY; i++) {
        const Mac m = {0x02, 0x98, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        const std::string ip = "10.0." + std::to_string(100 + i / 200) + "." + std::to_string(1 + i % 200);
        ASSERT_EQ(Deliver(ArpRequest(m, ip.c_str(), "10.0.0.1")).size(), 1u);
    }
    EXPECT_LT(utcp_arp_count().load(), UTCP_MAX_ARP_ENTRY);
    EXPECT_EQ(log.CountPrefix("0|arp senders learned at their quota"), 1);

    const Mac asked = {0x02, 0x95, 0, 0, 0, 0x33};
    RequestARP(mgr(), Ip("10.0.0.33"), ring_->port, 0, now_);
    Flush();
    EXPECT_TRUE(Deliver(EthFrame(kStackMac, asked, 0x0806, Arp(2, asked, Ip("10.0.0.33"), kStackMac, Ip("10.0.0.1"))))
                    .empty());
    ASSERT_EQ(GetDestinationHWaddr(Ip("10.0.0.33"), false, &mac), 0);
    EXPECT_EQ(memcmp(mac, asked.data(), 6), 0);
    const Mac conf = {0x02, 0x95, 0, 0, 0, 0x44};
    EXPECT_EQ(utcp_arp_append(Ip("10.0.0.44"), 32, 0xffffffffu, conf.data(), false), 0);

    // The asked peer moves to a new MAC: a request does not move it, a
    // reply does, in the entry streams already hold.
    const Mac moved = {0x02, 0x95, 0, 0, 0, 0x34};
    Deliver(ArpRequest(moved, "10.0.0.33", "10.0.0.1"));
    EXPECT_EQ(memcmp(mac, asked.data(), 6), 0);
    Deliver(EthFrame(kStackMac, moved, 0x0806, Arp(2, moved, Ip("10.0.0.33"), kStackMac, Ip("10.0.0.1"))));
    EXPECT_EQ(memcmp(mac, moved.data(), 6), 0);
    const uint8_t* conf_mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Ip("10.0.0.44"), false, &conf_mac), 0);
    Deliver(EthFrame(kStackMac, moved, 0x0806, Arp(2, moved, Ip("10.0.0.44"), kStackMac, Ip("10.0.0.1"))));
    EXPECT_EQ(memcmp(conf_mac, conf.data(), 6), 0);
}

// A stream of the core from 10.0.0.1 on queue 1, nothing resolved yet.
struct Stream {
    explicit Stream(const char* daddr) {
        s.saddr = Ip("10.0.0.1");
        s.daddr = Ip(daddr);
        s.hw_queue = 1;
        s.send_vars = &sv;
        sv.nif_out = -1;
    }
    tcp_stream s{};
    tcp_send_vars sv{};
};

// Writes a zero TCP header behind IPOutput's headers, for queue 1.
void SendSegment(rte_mbuf* m) {
    memset(rte_pktmbuf_mtod_offset(m, uint8_t*, 34), 0, 20);
    *utcp_mbuf_queue_idx(m) = 1;
}

TEST_F(UtcpNetEal, StreamOutputResolvesOnceAndKeepsItsNextHop) {
    Stream st("10.0.0.2");
    st.sv.ip_id = 0xFFFF;
    auto before = ReadCounts(mgr()->nstat);
    rte_mbuf* m = IPOutput(mgr(), &st.s, 20, now_);
    ASSERT_NE(m, nullptr);
    SendSegment(m);
    EXPECT_EQ(st.sv.nif_out, ring_->port);
    EXPECT_EQ(st.s.via_gateway, 0);
    ASSERT_NE(st.sv.dst_haddr, nullptr);
    EXPECT_EQ(memcmp(st.sv.dst_haddr, kPeerMac.data(), 6), 0);
    EXPECT_EQ(st.sv.ip_id, 0);
    m = IPOutput(mgr(), &st.s, 20, now_);
    ASSERT_NE(m, nullptr);
    SendSegment(m);
    std::vector<Bytes> out = Flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(sent_queue_.back(), 1);
    EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), "net_eth_out+2 net_ipv4_out+2");
    for (int i = 0; i < 2; i++) {
        const Bytes& f = out[i];
        ASSERT_EQ(f.size(), 54u);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac.begin(), kPeerMac.end()));
        Ip4 want{.src = Ip("10.0.0.1"), .dst = Ip("10.0.0.2"), .proto = 6, .payload = Bytes(20, 0)};
        Bytes ip = want.Build();
        ip[4] = i == 0 ? 0xFF : 0x00;  // the stream's counter, network order
        ip[5] = i == 0 ? 0xFF : 0x00;
        ip[10] = ip[11] = 0;
        const uint16_t c = static_cast<uint16_t>(~FoldedSum(ip.data(), 20));
        ip[10] = static_cast<uint8_t>(c >> 8);
        ip[11] = static_cast<uint8_t>(c);
        EXPECT_EQ(Bytes(f.begin() + 14, f.end()), ip) << i;
    }

    // Through the default route's gateway: its ARP entry's MAC.
    route_table def{};
    def.gateway = Ip("10.0.0.254");
    def.nif = ring_->port;
    utcp_default_route().store(&def);
    const Mac mgw = {0x02, 0x95, 0, 0, 0, 0xfe};
    ASSERT_EQ(utcp_arp_learn(Ip("10.0.0.254"), mgw.data()), 0);
    Stream far("8.8.8.8");
    m = IPOutput(mgr(), &far.s, 20, now_);
    ASSERT_NE(m, nullptr);
    SendSegment(m);
    EXPECT_EQ(far.s.via_gateway, 1);
    EXPECT_EQ(far.s.gateway_addr, Ip("10.0.0.254"));
    out = Flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), Bytes(mgw.begin(), mgw.end()));
    utcp_default_route().store(nullptr);
}

// Output without a MAC or a route: standalone (counted, no request) and for
// a stream (counted, one request while it is pending; the route looked up
// again each time); and the source MAC of a port that no interface has.
TEST_F(UtcpNetEal, OutputWithoutMacOrRouteAndTheSourceMac) {
    LogCapture log;
    {
        auto before = ReadCounts(mgr()->nstat);
        // No MAC for 10.0.0.3: counted, no request sent.
        EXPECT_EQ(IPOutputStandalone(mgr(), 1, 0, Ip("10.0.0.1"), Ip("10.0.0.3"), 8, 0), nullptr);
        EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), "net_ipv4no_dmac+1");
        EXPECT_TRUE(Flush().empty());
        EXPECT_FALSE(utcp_arp_is_pending(Ip("10.0.0.3")));
        // No route.
        EXPECT_EQ(IPOutputStandalone(mgr(), 1, 0, Ip("10.0.0.1"), Ip("172.20.0.1"), 8, 0), nullptr);
        EXPECT_EQ(log.Count("2|No route to 172.20.0.1, from 10.0.0.1\n"), 1);
        // A negative port.
        EXPECT_EQ(EthernetOutput(mgr(), 0x0800, -1, 0, kPeerMac.data(), 20), nullptr);
        EXPECT_EQ(log.Count("0|No interface set!\n"), 1);
        // The interface table names the port under another index than its own:
        // that entry's MAC; a port of no entry: entry 0's.
        CONFIG.eths[0].mac[5] = 0xA0;
        CONFIG.eths[1].mac[5] = 0xA1;
        CONFIG.eths[1].ifidx = ring_->port;
        CONFIG.eths[0].ifidx = 30;
        rte_mbuf* m = EthernetOutput(mgr(), 0x0800, ring_->port, 0, kPeerMac.data(), 46);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(rte_pktmbuf_mtod(m, uint8_t*)[11], 0xA1);
        CONFIG.eths[1].ifidx = 29;
        m = EthernetOutput(mgr(), 0x0800, ring_->port, 0, kPeerMac.data(), 46);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(rte_pktmbuf_mtod(m, uint8_t*)[11], 0xA0);
        CONFIG.eths[0].ifidx = ring_->port;
        CONFIG.eths[0].mac[5] = CONFIG.eths[1].mac[5] = kStackMac[5];
        Flush();
    }
    {
        // No MAC: counted, one request on the stream's port and queue while it
        // is pending.
        Stream st("10.0.0.3");
        auto before = ReadCounts(mgr()->nstat);
        EXPECT_EQ(IPOutput(mgr(), &st.s, 20, now_), nullptr);
        EXPECT_EQ(IPOutput(mgr(), &st.s, 20, now_ + 1), nullptr);
        std::vector<Bytes> out = Flush();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(sent_queue_.back(), 1);
        Bytes want = EthFrame(kBroadcast, kStackMac, 0x0806,
                              Arp(1, kStackMac, Ip("10.0.0.1"), kZero, Ip("10.0.0.3")));
        want.resize(60, 0);
        EXPECT_EQ(out[0], want);
        EXPECT_EQ(CountDiff(before, ReadCounts(mgr()->nstat)), "net_eth_out+1 net_ipv4no_dmac+2");
        EXPECT_TRUE(utcp_arp_is_pending(Ip("10.0.0.3")));
        // The answer resolves the next output.
        const Mac m3 = {0x02, 0x95, 0, 0, 0, 0x03};
        Deliver(
            EthFrame(kStackMac, m3, 0x0806, Arp(2, m3, Ip("10.0.0.3"), kStackMac, Ip("10.0.0.1"))));
        rte_mbuf* m = IPOutput(mgr(), &st.s, 20, now_ + 2);
        ASSERT_NE(m, nullptr);
        SendSegment(m);
        EXPECT_EQ(Flush().size(), 1u);
        // No route: the port stays unresolved and every output looks again.
        Stream lost("172.20.0.1");
        EXPECT_EQ(IPOutput(mgr(), &lost.s, 20, now_), nullptr);
        EXPECT_EQ(lost.sv.nif_out, -1);
        EXPECT_EQ(IPOutput(mgr(), &lost.s, 20, now_), nullptr);
        EXPECT_EQ(log.Count("2|No route to 172.20.0.1, from 10.0.0.1\n"), 3);
        EXPECT_TRUE(Flush().empty());
    }
}

}  // namespace
