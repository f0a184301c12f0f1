// TCP output on a ring port, byte by byte: the segments of each kind, the
// IPv4 header below them, the software checksum, and the list rules as the
// turn fixture writes them. Each case starts EAL in its own namespace
// (test/netns-run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_ring.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utcp/config.h"
#include "utcp/context.h"
#include "utcp/core_fixture.h"
#include "utcp/dpdk_module.h"
#include "utcp/log.h"
#include "utcp/log_capture_util.h"
#include "utcp/net_bed.h"
#include "utcp/neighbour.h"
#include "utcp/port_bed.h"
#include "utcp/ring_port_util.h"
#include "utcp/tcp_out.h"
#include "utcp/tcp_record_test_util.h"
#include "utcp/tcp_timer.h"

namespace {

using utcp_test::Bytes;
using utcp_test::CoreFixture;
using utcp_test::LogCapture;
using utcp_test::Mac;
using utcp_test::RingPort;
using utcp_test::TestStream;

uint32_t Ip(const char* s) { return inet_addr(s); }

const Mac kStackMac = {0x02, 0, 0, 0, 0x97, 0x01};
const Mac kPeerMac = {0x02, 0, 0, 0, 0x97, 0x02};

int StackMac(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, kStackMac.data(), 6);
    return 0;
}

void Put16(Bytes* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v >> 16));
    Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) { return static_cast<uint32_t>(Get16(b, at)) << 16 | Get16(b, at + 2); }

// The frame a segment must be on the wire: Ethernet from the stack to the
// peer, IPv4 10.0.0.1 -> 10.0.0.2 (DF, TTL 64, the given id), TCP 1025 ->
// 80 with the options of its kind and correct checksums.
struct Want {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    bool syn_options = false;
    bool standalone_syn = false;  // 40 bytes: the timestamp, then 8 zero bytes
    uint16_t mss = 1460;
    uint32_t tsval = 0;
    uint32_t tsecr = 0;
    uint16_t ip_id = 0;
    Bytes payload;
    uint32_t saddr = Ip("10.0.0.1");
    uint32_t daddr = Ip("10.0.0.2");
    uint16_t sport = 1025;
    uint16_t dport = 80;

    Bytes Frame() const {
        const size_t hdr = syn_options || standalone_syn ? 40 : 32;
        Bytes tcp(hdr, 0);
        Put16(&tcp, 0, sport);
        Put16(&tcp, 2, dport);
        Put32(&tcp, 4, seq);
        Put32(&tcp, 8, ack);
        tcp[12] = static_cast<uint8_t>((hdr / 4) << 4);
        tcp[13] = flags;
        Put16(&tcp, 14, window);
        size_t i = 20;
        if (syn_options) {
            tcp[i++] = 2;
            tcp[i++] = 4;
            Put16(&tcp, i, mss);
            i += 2;
        }
        tcp[i++] = 1;
        tcp[i++] = 1;
        tcp[i++] = 8;
        tcp[i++] = 10;
        Put32(&tcp, i, tsval);
        Put32(&tcp, i + 4, tsecr);
        i += 8;
        if (syn_options) {
            tcp[i++] = 1;
            tcp[i++] = 3;
            tcp[i++] = 3;
            tcp[i++] = 7;
        }
        tcp.resize(hdr);
        tcp.insert(tcp.end(), payload.begin(), payload.end());
        // The pseudo-header, then the segment.
        Bytes pseudo(12, 0);
        memcpy(pseudo.data(), &saddr, 4);
        memcpy(pseudo.data() + 4, &daddr, 4);
        pseudo[9] = 6;
        Put16(&pseudo, 10, static_cast<uint16_t>(tcp.size()));
        Bytes all = pseudo;
        all.insert(all.end(), tcp.begin(), tcp.end());
        Put16(&tcp, 16, static_cast<uint16_t>(~utcp_test::FoldedSum(all.data(), all.size())));

        Bytes ip(20, 0);
        ip[0] = 0x45;
        Put16(&ip, 2, static_cast<uint16_t>(20 + tcp.size()));
        Put16(&ip, 4, ip_id);
        Put16(&ip, 6, 0x4000);
        ip[8] = 64;
        ip[9] = 6;
        memcpy(ip.data() + 12, &saddr, 4);
        memcpy(ip.data() + 16, &daddr, 4);
        Put16(&ip, 10, static_cast<uint16_t>(~utcp_test::FoldedSum(ip.data(), 20)));
        ip.insert(ip.end(), tcp.begin(), tcp.end());
        return utcp_test::EthFrame(kPeerMac, kStackMac, 0x0800, ip);
    }
};

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof(buf), "%02x%s", b[i], i % 16 == 15 ? "\n" : " ");
        s += buf;
    }
    return s;
}

// One core with queue 0 on a one-queue ring port that is interface 0
// ("eth0" 10.0.0.1/24, the peer 10.0.0.2 in the ARP table).
class UtcpTcpOutEal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        utcp_test::ResetPortBedConfig(1);
        payloads_ = rte_pktmbuf_pool_create("out_payloads", 255, 0, 0, 2048 + RTE_PKTMBUF_HEADROOM, 0);
        ASSERT_NE(payloads_, nullptr);
        utcp_port_seams seams{};
        seams.mac_of = StackMac;
        utcp_port_set_seams(&seams);
        ring_ = std::make_unique<RingPort>("r_out", 1);
        ASSERT_GE(ring_->port, 0);
        eth_table& e = CONFIG.eths[CONFIG.eths_num++];
        snprintf(e.name, sizeof(e.name), "eth0");
        e.ifidx = ring_->port;
        e.ip = Ip("10.0.0.1");
        e.netmask = Ip("255.255.255.0");
        e.flags = UTCP_ETH_IN_USE;
        memcpy(e.mac, kStackMac.data(), 6);
        core_ = std::make_unique<CoreFixture>(0, std::vector<uint16_t>{0}, 1024, 2047, false);
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(dpdk_init_handle(&core_->ctx), 0);
        ASSERT_EQ(init_neighbour(), 0);
        ASSERT_EQ(InitARPTable(), 0);
        ASSERT_EQ(SetRoutingTable(), 0);
        ASSERT_EQ(utcp_arp_learn(Ip("10.0.0.2"), kPeerMac.data()), 0);
    }
    void TearDown() override {
        if (core_ != nullptr) {
            ring_->DrainTx(0);
            dpdk_release_handle(&core_->ctx);
        }
        core_.reset();
        dpdk_free_pools();
        UnloadConfiguration();
        destory_neighbour();
        utcp_port_set_seams(nullptr);
    }

    utcp_manager* M() { return &core_->mgr; }

    // An established stream 10.0.0.1:1025 -> 10.0.0.2:80 on the ring port.
    TestStream* New(uint8_t state) {
        streams_.push_back(std::make_unique<TestStream>(static_cast<uint32_t>(streams_.size() + 1), state));
        TestStream* t = streams_.back().get();
        t->s.saddr = Ip("10.0.0.1");
        t->s.daddr = Ip("10.0.0.2");
        t->s.sport = htons(1025);
        t->s.dport = htons(80);
        t->s.hw_queue = 0;
        t->sv.nif_out = static_cast<int8_t>(ring_->port);
        t->sv.wscale_me = 7;
        t->sv.eff_mss = 1448;
        t->sv.tso_seg_size = 1448;
        t->rv.rcv_wnd = 14600;
        return t;
    }
    // A payload buffer of n bytes 0, 1, 2, ...
    rte_mbuf* Payload(size_t n) {
        rte_mbuf* m = rte_pktmbuf_alloc(payloads_);
        char* p = rte_pktmbuf_append(m, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(i);
        return m;
    }
    // What the ring port sent, frame by frame.
    std::vector<Bytes> Sent() {
        dpdk_send_pkts(&core_->ctx, ring_->port, 0);
        std::vector<Bytes> out;
        std::vector<rte_mbuf*> seen = ring_->TakeTx(0);
        for (rte_mbuf* m : seen) out.push_back(utcp_test::PacketBytes(m));
        rte_pktmbuf_free_bulk(seen.data(), static_cast<unsigned>(seen.size()));
        return out;
    }

    rte_mempool* payloads_ = nullptr;
    std::unique_ptr<RingPort> ring_;
    std::unique_ptr<CoreFixture> core_;
    std::vector<std::unique_ptr<TestStream>> streams_;
};

// A segment of no stream: the given ports, seq, ack_seq (only with ACK),
// window and flags, the timestamp option with the echo value (with SYN a
// 40-byte header whose last 8 bytes stay zero), IPv4 id 0, the checksum in
// software (the ring port offloads nothing).
TEST_F(UtcpTcpOutEal, StandaloneSegments) {
    struct Row {
        uint8_t flags;
        int ret;
    };
    for (Row r : {Row{TCP_FLAG_RST | TCP_FLAG_ACK, 0}, Row{TCP_FLAG_RST, 0}, Row{TCP_FLAG_SYN | TCP_FLAG_ACK, 1}}) {
        EXPECT_EQ(SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("10.0.0.2"), htons(80), 5000, 6000,
                                          512, r.flags, nullptr, 0, 777, 555),
                  r.ret);
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        Want w;
        w.seq = 5000;
        w.ack = (r.flags & TCP_FLAG_ACK) ? 6000 : 0;
        w.flags = r.flags;
        w.window = 512;
        w.standalone_syn = (r.flags & TCP_FLAG_SYN) != 0;
        w.tsval = 777;
        w.tsecr = 555;
        EXPECT_EQ(Hex(sent[0]), Hex(w.Frame())) << int{r.flags};
        // The TCP checksum verifies in software.
        const Bytes& f = sent[0];
        Bytes pseudo(f.begin() + 26, f.begin() + 34);
        pseudo.push_back(0);
        pseudo.push_back(6);
        pseudo.push_back(static_cast<uint8_t>((f.size() - 34) >> 8));
        pseudo.push_back(static_cast<uint8_t>(f.size() - 34));
        pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
        EXPECT_EQ(utcp_test::FoldedSum(pseudo.data(), pseudo.size()), 0xFFFF);
    }
    LogCapture log;
    EXPECT_EQ(SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("10.0.0.2"), htons(80), 1, 2, 0,
                                      TCP_FLAG_RST, nullptr, 1449, 0, 0),
              -1);
    EXPECT_TRUE(log.Has("0|Payload size exceeds MSS.\n"));
    // No route to the peer: nothing to send.
    EXPECT_EQ(SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("192.168.77.2"), htons(80), 1, 2, 0,
                                      TCP_FLAG_RST, nullptr, 0, 0, 0),
              -1);
    EXPECT_TRUE(Sent().empty());
}
}  // namespace
