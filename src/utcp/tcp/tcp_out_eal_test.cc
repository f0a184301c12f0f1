// TCP output on a ring port, byte by byte: the segments of each kind, the
// IPv4 header below them, the software checksum, and the list rules as the
// run loop writes them. Each case starts EAL in its own namespace
// (test/netns-run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_ring.h>
#include <rte_tcp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/loop_bed.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/net_bed.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/testing/tcp_record_test_util.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_test::Bytes;
using utcp_test::CoreFixture;
using utcp_test::LogCapture;
using utcp_test::LoopBed;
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
uint32_t Get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(Get16(b, at)) << 16 | Get16(b, at + 2);
}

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

// The TCP payload of a frame (after the header its data offset names).
Bytes PayloadOf(const Bytes& f) { return Bytes(f.begin() + 34 + (f[46] >> 4) * 4, f.end()); }

// Whether the TCP checksum of a frame verifies in software.
bool ChecksumVerifies(const Bytes& f) {
    Bytes pseudo(f.begin() + 26, f.begin() + 34);
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(static_cast<uint8_t>((f.size() - 34) >> 8));
    pseudo.push_back(static_cast<uint8_t>(f.size() - 34));
    pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
    return utcp_test::FoldedSum(pseudo.data(), pseudo.size()) == 0xFFFF;
}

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
// ("eth0" 10.0.0.1/24, the peer 10.0.0.2 in the ARP table), with its flow
// tables and stream pools, and the loop bed on it.
class UtcpTcpOutEal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        utcp_test::ResetPortBedConfig(1);
        TuneConfig();
        payloads_ =
            rte_pktmbuf_pool_create("out_payloads", 255, 0, 0, 2048 + RTE_PKTMBUF_HEADROOM, 0);
        ASSERT_NE(payloads_, nullptr);
        utcp_port_seams seams{};
        seams.mac_of = StackMac;
        seams.flow_support = flow_support_;
        utcp_port_set_seams(&seams);
        port_ = OpenPort();
        if (port_ == kSkip) GTEST_SKIP() << "no such port here";
        ASSERT_GE(port_, 0);
        eth_table& e = CONFIG.eths[CONFIG.eths_num++];
        snprintf(e.name, sizeof(e.name), "eth0");
        e.ifidx = port_;
        e.ip = Ip("10.0.0.1");
        e.netmask = Ip("255.255.255.0");
        e.flags = UTCP_ETH_IN_USE | eth_flags_;
        memcpy(e.mac, kStackMac.data(), 6);
        core_ = std::make_unique<CoreFixture>(0, std::vector<uint16_t>{0}, 1024, 2047, true);
        ASSERT_TRUE(core_->ok);
        ASSERT_EQ(dpdk_load_module(), 0);
        ASSERT_EQ(dpdk_init_handle(&core_->ctx), 0);
        ASSERT_EQ(init_neighbour(), 0);
        ASSERT_EQ(InitARPTable(), 0);
        ASSERT_EQ(SetRoutingTable(), 0);
        ASSERT_EQ(utcp_arp_learn(Ip("10.0.0.2"), kPeerMac.data()), 0);
        CONFIG.sndbuf_size = 262144;
        CONFIG.rcvbuf_size = 65536;
        M()->flow_pool = MPCreate("out_flow", sizeof(tcp_stream), sizeof(tcp_stream) * 64);
        M()->rv_pool = MPCreate("out_rv", sizeof(tcp_recv_vars), sizeof(tcp_recv_vars) * 64);
        M()->sv_pool = MPCreate("out_sv", sizeof(tcp_send_vars), sizeof(tcp_send_vars) * 64);
        ASSERT_TRUE(M()->flow_pool != nullptr && M()->rv_pool != nullptr &&
                    M()->sv_pool != nullptr);
        InitializeTCPStreamManager();
        turn_ = std::make_unique<LoopBed>(M(), &core_->ctx, &core_->handle);
        ASSERT_TRUE(turn_->ok);
    }
    void TearDown() override {
        if (core_ != nullptr && M()->flow_pool != nullptr) DestroyResidueFlows(M());
        turn_.reset();
        if (core_ != nullptr) {
            if (ring_ != nullptr) ring_->DrainTx(0);
            dpdk_release_handle(&core_->ctx);
        }
        core_.reset();
        ClosePort();
        dpdk_free_pools();
        UnloadConfiguration();
        destory_neighbour();
        utcp_port_set_seams(nullptr);
    }

    static constexpr int kSkip = -2;
    virtual void TuneConfig() {}
    // The port the interface is on (kSkip: none here): a ring port here.
    virtual int OpenPort() {
        ring_ = std::make_unique<RingPort>("r_out", 1);
        return ring_->port;
    }
    // Before the pools go (a tap port's queues hold their buffers).
    virtual void ClosePort() {}

    utcp_manager* M() { return &core_->mgr; }

    // An established stream 10.0.0.1:1025 -> 10.0.0.2:80 on the ring port.
    TestStream* New(uint8_t state) {
        streams_.push_back(
            std::make_unique<TestStream>(static_cast<uint32_t>(streams_.size() + 1), state));
        TestStream* t = streams_.back().get();
        t->s.saddr = Ip("10.0.0.1");
        t->s.daddr = Ip("10.0.0.2");
        t->s.sport = htons(1025);
        t->s.dport = htons(80);
        t->s.hw_queue = 0;
        t->sv.nif_out = static_cast<int8_t>(port_);
        t->sv.wscale_me = 7;
        t->s.saw_timestamp = 1;  // the peer's SYN offered timestamps
        t->sv.eff_mss = 1448;
        t->sv.tso_seg_size = 1448;
        t->rv.rcv_wnd = 14600;
        return t;
    }
    // A stream 10.0.0.1:(2000 + n) -> 10.0.0.2:80 of the stream module on
    // queue 0, in the given state, with a receive queue (its ACKs are sent)
    // and eff_mss 1448.
    tcp_stream* NewStream(uint8_t state) {
        tcp_stream* s =
            CreateTCPStream(M(), nullptr, 0, Ip("10.0.0.1"),
                            htons(static_cast<uint16_t>(2000 + n_++)), Ip("10.0.0.2"), htons(80));
        if (s == nullptr) return nullptr;
        s->state = state;
        s->hw_queue = 0;
        s->saw_timestamp = 1;  // the peer's SYN offered timestamps
        // As after the handshake: the SYN took iss.
        s->snd_nxt = s->send_vars->snd_una = s->send_vars->iss + 1;
        s->send_vars->eff_mss = 1448;
        s->rcv_nxt = 7000;
        s->recv_vars->recv_queue = zsock_rcv_queue_init(M(), 7000, 65536);
        return s;
    }
    // n bytes copied into the stream's send queue.
    void Queue(tcp_stream* s, uint32_t n) {
        std::vector<uint8_t> data(n);
        for (uint32_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(queue_snd_buf_merge_copy(s->send_vars->send_queue, data.data(), n, 0, 1, 1448),
                  n);
    }
    // A stream of NewStream with n bytes queued (none sent) and the peer's
    // window and cwnd as given; null when it could not be made.
    tcp_stream* QueuedStream(uint8_t state, uint32_t n, uint32_t peer_wnd, uint32_t cwnd) {
        tcp_stream* s = NewStream(state);
        if (s == nullptr) return nullptr;
        Queue(s, n);
        if (HasFatalFailure()) return nullptr;
        s->send_vars->peer_wnd = peer_wnd;
        s->send_vars->cwnd = cwnd;
        return s;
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
        dpdk_send_pkts(&core_->ctx, port_, 0);
        std::vector<Bytes> out;
        std::vector<rte_mbuf*> seen = ring_->TakeTx(0);
        for (rte_mbuf* m : seen) out.push_back(utcp_test::PacketBytes(m));
        rte_pktmbuf_free_bulk(seen.data(), static_cast<unsigned>(seen.size()));
        return out;
    }

    rte_mempool* payloads_ = nullptr;
    std::unique_ptr<RingPort> ring_;
    int port_ = -1;
    uint16_t eth_flags_ = 0;
    int (*flow_support_)(uint16_t) = nullptr;
    std::unique_ptr<CoreFixture> core_;
    std::vector<std::unique_ptr<TestStream>> streams_;
    std::unique_ptr<LoopBed> turn_;
    int n_ = 0;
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
    for (Row r : {Row{TCP_FLAG_RST | TCP_FLAG_ACK, 0}, Row{TCP_FLAG_RST, 0},
                  Row{TCP_FLAG_SYN | TCP_FLAG_ACK, 1}}) {
        EXPECT_EQ(
            SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("10.0.0.2"), htons(80),
                                    5000, 6000, 512, r.flags, nullptr, 0, 777, 555),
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
        EXPECT_TRUE(ChecksumVerifies(sent[0]));
    }
    LogCapture log;
    EXPECT_EQ(SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("10.0.0.2"), htons(80),
                                      1, 2, 0, TCP_FLAG_RST, nullptr, 1449, 0, 0),
              -1);
    EXPECT_TRUE(log.Has("0|Payload size exceeds MSS.\n"));
    // No route to the peer: nothing to send.
    EXPECT_EQ(SendTCPPacketStandalone(M(), Ip("10.0.0.1"), htons(1025), Ip("192.168.77.2"),
                                      htons(80), 1, 2, 0, TCP_FLAG_RST, nullptr, 0, 0, 0),
              -1);
    EXPECT_TRUE(Sent().empty());
}
// SYN: 40-byte header, MSS, NOP, NOP, timestamp, NOP, window scale 7, the
// window not scaled; SYN-ACK from the control list (snd_nxt back to iss).
TEST_F(UtcpTcpOutEal, SynAndSynAckBytes) {
    TestStream* t = New(TCP_ST_SYN_SENT);
    t->sv.iss = 1000;
    t->s.snd_nxt = 1000;
    t->rv.ts_recent = 0;
    t->rv.rcv_wnd = 14600;
    EXPECT_EQ(SendTCPPacket(M(), &t->s, 5000, TCP_FLAG_SYN, nullptr, 0), 1);
    EXPECT_EQ(t->s.snd_nxt, 1001u);
    EXPECT_GE(t->s.on_rto_idx, 0);
    EXPECT_EQ(t->sv.ts_rto, 6000u);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    Want syn;
    syn.seq = 1000;
    syn.flags = TCP_FLAG_SYN;
    syn.window = 14600;
    syn.syn_options = true;
    syn.tsval = 5000;
    EXPECT_EQ(Hex(sent[0]), Hex(syn.Frame()));

    TestStream* r = New(TCP_ST_SYN_RCVD);
    r->sv.iss = 7000;
    r->s.snd_nxt = 7005;
    r->s.rcv_nxt = 300;
    r->rv.ts_recent = 4242;
    r->rv.rcv_wnd = 100000;  // capped, unscaled
    AddtoControlList(M(), &r->s, 5001);
    turn_->Turn(5001);
    std::vector<Bytes> wire = Sent();
    ASSERT_EQ(wire.size(), 1u);
    Want synack;
    synack.seq = 7000;
    synack.ack = 300;
    synack.flags = TCP_FLAG_SYN | TCP_FLAG_ACK;
    synack.window = 65535;
    synack.syn_options = true;
    synack.tsval = 5001;
    synack.tsecr = 4242;
    synack.ip_id = 0;
    EXPECT_EQ(Hex(wire[0]), Hex(synack.Frame()));
    EXPECT_EQ(r->s.snd_nxt, 7001u);
    EXPECT_FALSE(r->sv.on_control_list);
}

// A data segment: 32-byte header, TSval = cur_ts, TSecr = ts_recent,
// PSH|ACK, the window rcv_wnd >> 7 capped at 65535; a window of 0 owes an
// update. The payload is chained, not copied. FIN|ACK carries fss; RST;
// a window probe carries snd_nxt - 1.
TEST_F(UtcpTcpOutEal, SegmentBytesByKind) {
    struct Row {
        uint32_t rcv_wnd;
        uint16_t window;
        bool adv;
    };
    uint16_t ip_id = 0;
    for (Row r : {Row{14600, 114, false}, Row{100000000, 65535, false}, Row{100, 0, true}}) {
        tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
        ASSERT_NE(s, nullptr);
        s->snd_nxt = 2000;
        s->rcv_nxt = 9000;
        s->recv_vars->ts_recent = 31337;
        s->recv_vars->rcv_wnd = r.rcv_wnd;
        rte_mbuf* p = Payload(100);
        EXPECT_EQ(SendTCPPacket(M(), s, 4000, TCP_FLAG_ACK | TCP_FLAG_PSH, p, 100), 100);
        EXPECT_EQ(s->snd_nxt, 2100u);
        EXPECT_EQ(s->need_wnd_adv, r.adv ? 1 : 0);
        EXPECT_EQ(s->send_vars->ts_lastack_sent, 4000u);
        EXPECT_EQ(s->send_vars->last_ack_sent_seq, 9000u);
        EXPECT_EQ(s->last_activity_ts, 4000u);
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        Want w;
        w.sport = ntohs(s->sport);
        w.seq = 2000;
        w.ack = 9000;
        w.flags = TCP_FLAG_ACK | TCP_FLAG_PSH;
        w.window = r.window;
        w.tsval = 4000;
        w.tsecr = 31337;
        w.ip_id = ip_id;  // each stream's own counter
        for (int i = 0; i < 100; i++) w.payload.push_back(static_cast<uint8_t>(i));
        EXPECT_EQ(Hex(sent[0]), Hex(w.Frame())) << r.rcv_wnd;
        EXPECT_TRUE(ChecksumVerifies(sent[0]));
    }
    tcp_stream* s = NewStream(TCP_ST_FIN_WAIT_1);
    s->snd_nxt = 5000;
    s->send_vars->fss = 5000;
    s->rcv_nxt = 77;
    EXPECT_EQ(SendTCPPacket(M(), s, 10, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0), 1);
    EXPECT_TRUE(s->send_vars->is_fin_sent);
    EXPECT_EQ(s->snd_nxt, 5001u);
    EXPECT_EQ(SendTCPPacket(M(), s, 11, TCP_FLAG_RST, nullptr, 0), 0);
    EXPECT_EQ(SendTCPPacket(M(), s, 12, TCP_FLAG_ACK | TCP_FLAG_WACK, nullptr, 0), 0);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    Want fin;
    fin.sport = ntohs(s->sport);
    fin.seq = 5000;
    fin.ack = 77;
    fin.flags = TCP_FLAG_FIN | TCP_FLAG_ACK;
    fin.window = 114;
    fin.tsval = 10;
    EXPECT_EQ(Hex(sent[0]), Hex(fin.Frame()));
    Want rst = fin;
    rst.seq = 5001;
    rst.ack = 0;
    rst.flags = TCP_FLAG_RST;
    rst.tsval = 11;
    rst.ip_id = 1;
    EXPECT_EQ(Hex(sent[1]), Hex(rst.Frame()));
    Want probe = fin;
    probe.seq = 5000;  // snd_nxt - 1
    probe.flags = TCP_FLAG_ACK;
    probe.tsval = 12;
    probe.ip_id = 2;
    EXPECT_EQ(Hex(sent[2]), Hex(probe.Frame()));
    // Longer than the MSS without TSO: refused and counted, never cut.
    rte_mbuf* big = Payload(1449);
    EXPECT_EQ(SendTCPPacket(M(), s, 13, TCP_FLAG_ACK, big, 1449), -1);
    rte_pktmbuf_free(big);
    EXPECT_EQ(s->stats.invalid_payload_len, 1u);
    EXPECT_EQ(M()->tcp_stat.invalid_payload_len, 1u);
}

// The data flush within the windows: a 500-byte window with nothing in
// flight sends 500 bytes; with data in flight a window below mss sends
// nothing; a peer window shut for 600 ms of stack time owes a probe (sent
// from the ACK list with seq snd_nxt - 1); 500 ms do not.
TEST_F(UtcpTcpOutEal, WriteStreamDataWithinTheWindows) {
    tcp_stream* s = QueuedStream(TCP_ST_ESTABLISHED, 3000, 500, 14600);
    ASSERT_NE(s, nullptr);
    tcp_send_vars* sv = s->send_vars;
    const uint32_t first = s->snd_nxt;
    sv->ts_lastack_sent = 10000;
    EXPECT_EQ(WriteStreamData(M(), s, 10000), -3);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(PayloadOf(sent[0]).size(), 500u);
    EXPECT_EQ(Get32(sent[0], 38), first);
    EXPECT_EQ(s->snd_nxt, first + 500);
    EXPECT_EQ(s->stats.tcp_out, 1u);
    EXPECT_EQ(s->stats.full_peer_win, 1u);
    EXPECT_FALSE(sv->is_wack);  // not shut for long enough yet

    // In flight, the window below mss: nothing.
    sv->peer_wnd = 500 + 1000;
    EXPECT_EQ(WriteStreamData(M(), s, 10500), -3);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(sv->is_wack);
    EXPECT_EQ(WriteStreamData(M(), s, 10601), -3);
    EXPECT_TRUE(sv->is_wack);
    EXPECT_TRUE(sv->on_ack_list);
    EXPECT_EQ(s->stats.full_peer_win, 3u);
    // The probe goes from the ACK list (the stream has a receive queue).
    WriteTCPACKList(M(), M()->port_senders, 10601, 1024);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Get32(sent[0], 38), first + 500 - 1);
    EXPECT_TRUE(PayloadOf(sent[0]).empty());
    EXPECT_FALSE(sv->on_ack_list);

    // The window opens: the rest as it was queued (1448-byte segments, the
    // first cut at 500), none longer than eff_mss.
    sv->snd_una = first + 500;
    sv->peer_wnd = 65535;
    EXPECT_EQ(WriteStreamData(M(), s, 11000), 3);
    sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(PayloadOf(sent[0]).size(), 948u);
    EXPECT_EQ(PayloadOf(sent[1]).size(), 1448u);
    EXPECT_EQ(PayloadOf(sent[2]).size(), 104u);
    EXPECT_EQ(Get32(sent[2], 38), first + 2896);
    EXPECT_EQ(s->snd_nxt, first + 3000);
    EXPECT_EQ(sv->send_queue->rtxq_len, 3000u);
    EXPECT_EQ(sv->send_queue->sndq_len, 0u);
}

// After a timeout rewinds snd_nxt, the flush resends from the
// retransmission list, segment by segment, and counts them.
TEST_F(UtcpTcpOutEal, RewoundStreamResendsFromTheRetransmissionList) {
    tcp_stream* s = QueuedStream(TCP_ST_ESTABLISHED, 3000, 65535, 65535);
    ASSERT_NE(s, nullptr);
    tcp_send_vars* sv = s->send_vars;
    const uint32_t first = s->snd_nxt;
    EXPECT_EQ(WriteStreamData(M(), s, 100), 3);
    std::vector<Bytes> before = Sent();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_GE(s->on_rto_idx, 0);

    s->snd_nxt = sv->snd_una;  // as a timeout leaves it
    sv->snd_wnd = 1000;        // the room, which the resent bytes do not take again below 0
    EXPECT_EQ(WriteStreamData(M(), s, 200), 3);
    EXPECT_EQ(sv->snd_wnd, 0u);
    std::vector<Bytes> again = Sent();
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(PayloadOf(again[i]), PayloadOf(before[i])) << i;
        EXPECT_EQ(Get32(again[i], 38), Get32(before[i], 38)) << i;
    }
    EXPECT_EQ(s->snd_nxt, first + 3000);
    EXPECT_EQ(s->stats.retransmits, 3u);
    EXPECT_EQ(M()->tcp_stat.retransmits, 3u);
    EXPECT_EQ(sv->send_queue->rtxq_len, 3000u);
}

// A stream whose segment size is not known yet (eff_mss 0, no TSO) sends
// nothing and leaves its data queued.
TEST_F(UtcpTcpOutEal, NoSegmentSizeSendsNothing) {
    tcp_stream* s = QueuedStream(TCP_ST_ESTABLISHED, 1000, 65535, 65535);
    ASSERT_NE(s, nullptr);
    s->send_vars->eff_mss = 0;
    EXPECT_EQ(WriteStreamData(M(), s, 100), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(s->send_vars->send_queue->sndq_len, 1000u);
}

// A FIN in FIN_WAIT_1 waits while the stream is on the data or ACK list:
// the first turn sends the data (the ACK rides on it), the FIN goes at the
// next. An RST owed in CLOSED waits for the data and ACK lists too, and the
// stream is destroyed once it is out.
TEST_F(UtcpTcpOutEal, FinAndRstWaitForDataAndAcks) {
    tcp_stream* s = QueuedStream(TCP_ST_FIN_WAIT_1, 1000, 65535, 65535);
    ASSERT_NE(s, nullptr);
    tcp_send_vars* sv = s->send_vars;
    const uint32_t first = s->snd_nxt;
    sv->fss = first + 1000;
    AddtoControlList(M(), s, 0);
    AddtoSendList(M(), s);
    EnqueueACK(M(), s, 0, ACK_AGGREGATE);
    turn_->Turn(100);
    std::vector<Bytes> sent = Sent();
    // The pure ACK, then the data; the FIN waited.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][47], TCP_FLAG_ACK);
    EXPECT_EQ(sent[1][47], TCP_FLAG_ACK | TCP_FLAG_PSH);
    EXPECT_EQ(PayloadOf(sent[1]).size(), 1000u);
    EXPECT_TRUE(sv->on_control_list);
    EXPECT_FALSE(sv->on_send_list);
    EXPECT_FALSE(sv->on_ack_list);
    turn_->Turn(101);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][47], TCP_FLAG_FIN | TCP_FLAG_ACK);
    EXPECT_EQ(Get32(sent[0], 38), first + 1000);
    EXPECT_FALSE(sv->on_control_list);

    tcp_stream* c = NewStream(TCP_ST_CLOSED);
    ASSERT_NE(c, nullptr);
    const uint32_t flows = M()->flow_cnt;
    AddtoControlList(M(), c, 0);
    AddtoSendList(M(), c);
    LogCapture log;
    turn_->Turn(102);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(M()->flow_cnt, flows);
    turn_->Turn(103);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][47], TCP_FLAG_RST);
    EXPECT_EQ(M()->flow_cnt, flows - 1);
    EXPECT_EQ(log.CountPrefix("0|stream: 0:1: Try sending RST (TCP_ST_CLOSED)"), 2);
}

// No transmit buffer for a control packet: the stream goes back to the
// head and the walk stops, so the order survives the shortage. A walk
// stops after the entry that was last when it began (a stream put back at
// the tail is not taken twice) and at its limit.
TEST_F(UtcpTcpOutEal, ControlWalkShortageOrderAndLimit) {
    std::vector<tcp_stream*> st;
    for (int i = 0; i < 3; i++) {
        st.push_back(NewStream(TCP_ST_ESTABLISHED));
        ASSERT_NE(st.back(), nullptr);
        AddtoControlList(M(), st.back(), 0);
    }
    tcp_sender* snd = M()->port_senders;
    // All but one transmit buffer of the batch taken.
    for (int i = 0; i < UTCP_MAX_PKT_BURST - 1; i++) {
        ASSERT_NE(dpdk_get_tx_buf(&core_->ctx, port_, 0, 60), nullptr);
    }
    EXPECT_EQ(WriteTCPControlList(M(), snd, 50, 1024), 2);
    EXPECT_EQ(snd->control_list_cnt, 2);
    EXPECT_EQ(snd->control_list.head, st[1]);
    EXPECT_EQ(st[1]->send_vars->control_link.tqe_next, st[2]);
    EXPECT_FALSE(st[0]->send_vars->on_control_list);
    {
        LogCapture dump;
        DumpControlList(M(), snd);
        auto id = [](tcp_stream* s) {
            return "0|Stream id: " + std::to_string(s->id >> 24) + ":" + std::to_string(s->id & 0xffffff) +
                   " in control list\n";
        };
        EXPECT_EQ(dump.Lines(), (std::vector<std::string>{"0|Dumping control list (count: 2):\n", id(st[1]), id(st[2])}));
    }
    EXPECT_EQ(Sent().size(), static_cast<size_t>(UTCP_MAX_PKT_BURST));
    EXPECT_EQ(WriteTCPControlList(M(), snd, 51, 1), 1);
    EXPECT_EQ(snd->control_list.head, st[2]);
    EXPECT_EQ(WriteTCPControlList(M(), snd, 52, 1024), 1);
    EXPECT_EQ(snd->control_list_cnt, 0);
    EXPECT_EQ(Sent().size(), 2u);

    // A FIN that must wait goes back to the tail: the walk handles each
    // entry once.
    tcp_stream* wait = NewStream(TCP_ST_FIN_WAIT_1);
    ASSERT_NE(wait, nullptr);
    EnqueueACK(M(), wait, 0, ACK_AGGREGATE);
    AddtoControlList(M(), wait, 0);
    AddtoControlList(M(), st[0], 0);
    EXPECT_EQ(WriteTCPControlList(M(), snd, 53, 1024), 2);
    EXPECT_EQ(snd->control_list.head, wait);
    EXPECT_EQ(snd->control_list_cnt, 1);
    EXPECT_EQ(Sent().size(), 1u);
}

// Pure ACKs: as many as owed (63 at most: 64 ACK_NOW calls do not turn into
// none), from a stream with a receive queue; a stream on the ACK list in a
// state that sends none is taken off with the log line.
TEST_F(UtcpTcpOutEal, AckListWrites) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 64; i++) EnqueueACK(M(), s, 0, ACK_NOW);
    turn_->Turn(10);
    std::vector<Bytes> sent = Sent();
    EXPECT_EQ(sent.size(), 63u);
    EXPECT_FALSE(s->send_vars->on_ack_list);
    EXPECT_EQ(s->send_vars->ack_cnt, 0);

    tcp_stream* early = NewStream(TCP_ST_SYN_SENT);
    ASSERT_NE(early, nullptr);
    LogCapture log;
    EnqueueACK(M(), early, 0, ACK_NOW);
    turn_->Turn(11);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(early->send_vars->on_ack_list);
    EXPECT_EQ(early->send_vars->ack_cnt, 0);
    EXPECT_EQ(M()->port_senders->ack_list_cnt, 0);
    EXPECT_EQ(log.CountPrefix("0|Stream<"), 1);
    bool found = false;
    for (const std::string& l : log.Lines()) {
        if (l.find(
                " 0:1 (TCP_ST_SYN_SENT): Try sending socket<(nil)> ack at not proper state<2>.") !=
            std::string::npos)
            found = true;
    }
    EXPECT_TRUE(found);
}

// A stream that has had no payload yet (no receive queue) still sends its
// owed ACKs and window probes; once a FIN has arrived (rcv_nxt past irs + 1)
// the ACK is the control list's.
TEST_F(UtcpTcpOutEal, AcksOfAStreamWithoutReceiveQueue) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    zsock_rcv_queue_fini(s->recv_vars->recv_queue);
    rte_free(s->recv_vars->recv_queue);
    s->recv_vars->recv_queue = nullptr;
    s->recv_vars->irs = 6999;
    s->rcv_nxt = 7000;
    EnqueueACK(M(), s, 0, ACK_WACK);
    turn_->Turn(20);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Get32(sent[0], 38), s->snd_nxt - 1);
    EXPECT_FALSE(s->send_vars->on_ack_list);

    s->state = TCP_ST_CLOSE_WAIT;
    s->rcv_nxt = 7001;  // the peer's FIN
    EnqueueACK(M(), s, 0, ACK_NOW);
    turn_->Turn(21);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(s->send_vars->on_ack_list);
    EXPECT_EQ(s->send_vars->ack_cnt, 0);
}

// With tcp_timewait 0 a stream in TIME_WAIT closes at the turn after its
// last ACK went out.
TEST_F(UtcpTcpOutEal, TimeWaitZeroClosesOnceTheAckIsOut) {
    CONFIG.tcp_timewait = 0;
    tcp_stream* s = NewStream(TCP_ST_TIME_WAIT);
    ASSERT_NE(s, nullptr);
    const uint32_t flows = M()->flow_cnt;
    AddtoControlList(M(), s, 500);
    AddtoTimewaitList(M(), s, 500);
    turn_->Turn(500);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][47], TCP_FLAG_ACK);
    EXPECT_EQ(M()->flow_cnt, flows);
    turn_->Turn(501);
    EXPECT_EQ(M()->flow_cnt, flows - 1);
}

uint64_t g_wall_ms = 0;
uint64_t TestWallMs() { return g_wall_ms; }

// One turn at the stack clock's time: a frame waiting on the ring port is
// received (an echo request, answered), the retransmission timer that has
// come due fires, its data is written again, and both leave the port.
TEST_F(UtcpTcpOutEal, TurnReceivesChecksWritesAndTransmits) {
    utcp_set_wall_clock(TestWallMs);
    g_wall_ms = (uint64_t{1} << 32) + 50000;  // cur_ts is the low 32 bits
    tcp_stream* s = QueuedStream(TCP_ST_ESTABLISHED, 100, 65535, 65535);
    ASSERT_NE(s, nullptr);
    AddtoSendList(M(), s);
    turn_->Turn();
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Get32(sent[0], 58), 50000u);  // TSval: the turn's time
    EXPECT_EQ(s->send_vars->ts_rto, 51000u);

    g_wall_ms += 999;
    turn_->Turn();
    EXPECT_TRUE(Sent().empty());
    const uint64_t rto_rounds = M()->rto_check_cnt;

    utcp_test::Ip4 ip;
    ip.src = Ip("10.0.0.2");
    ip.dst = Ip("10.0.0.1");
    ip.proto = 1;
    ip.payload = utcp_test::Icmp(8, 0x4242, 7, Bytes(16, 0xab));
    const Bytes frame = utcp_test::EthFrame(kStackMac, kPeerMac, 0x0800, ip.Build());
    rte_mbuf* m = rte_pktmbuf_alloc(payloads_);
    ASSERT_NE(m, nullptr);
    memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size())), frame.data(), frame.size());
    ASSERT_EQ(rte_ring_enqueue(ring_->rx[0], m), 0);
    g_wall_ms += 1;
    turn_->Turn();
    EXPECT_EQ(M()->rto_check_cnt, rto_rounds + 1);
    EXPECT_EQ(M()->nstat.net_ipv4_in.load(), 1u);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][23], 1);  // the echo reply first: received before the lists are written
    EXPECT_EQ(sent[0][34], 0);
    EXPECT_EQ(PayloadOf(sent[1]).size(), 100u);
    EXPECT_EQ(Get32(sent[1], 58), 51000u);
    EXPECT_EQ(s->stats.retransmits, 1u);
    EXPECT_EQ(M()->turns, 3u);
    utcp_set_wall_clock(nullptr);
}

int WithoutFlow(uint16_t) { return 0; }

// The one's-complement sum of big-endian 16-bit words, folded.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// net_tap, its kernel end in this namespace, counted as without rte_flow
// (this kernel refuses tap's rules); its interface carries TSO.
class UtcpTcpOutTap : public UtcpTcpOutEal {
protected:
    void TuneConfig() override {
        CONFIG.nb_descs = 128;  // tap fills each ring from its pool
        eth_flags_ = UTCP_ETH_TSO;
        flow_support_ = WithoutFlow;
    }
    int OpenPort() override {
        if (rte_vdev_init("net_tap0", "iface=tevotap97") != 0) return kSkip;
        uint16_t p = 0;
        if (rte_eth_dev_get_port_by_name("net_tap0", &p) != 0) return -1;
        tap_ = true;
        return p;
    }
    void ClosePort() override {
        if (!tap_) return;
        rte_eth_dev_stop(static_cast<uint16_t>(port_));
        rte_eth_dev_close(static_cast<uint16_t>(port_));
    }
    // The buffers handed out on queue 0 since the last send.
    std::vector<rte_mbuf*> HandedOut() {
        const mbuf_table& t = core_->ctx.io_private_context->wmbuf[port_][0];
        return std::vector<rte_mbuf*>(t.m_table, t.m_table + t.len);
    }
    // The pseudo-header sum of a segment (with its TCP length, or without
    // it for segmentation), as the port expects it.
    static uint16_t PseudoSum(uint32_t tcp_len) {
        const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
        uint32_t sum = (src[0] << 8 | src[1]) + (src[2] << 8 | src[3]) + (dst[0] << 8 | dst[1]) +
                       (dst[2] << 8 | dst[3]) + 6 + tcp_len;
        return htons(Fold(sum));
    }

    bool tap_ = false;
};

// On tap the checksums are the port's: the offload flags and lengths, and
// the pseudo-header sum in the TCP checksum field.
TEST_F(UtcpTcpOutTap, ChecksumOffloadedToThePort) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->send_vars->tso_on, 1);
    EXPECT_EQ(s->send_vars->tso_seg_size, 65407);
    ASSERT_EQ(SendTCPPacket(M(), s, 100, TCP_FLAG_ACK, nullptr, 0), 0);
    std::vector<rte_mbuf*> out = HandedOut();
    ASSERT_EQ(out.size(), 1u);
    rte_mbuf* m = out[0];
    EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM);
    EXPECT_EQ(m->l2_len, 14u);
    EXPECT_EQ(m->l3_len, 20u);
    EXPECT_EQ(m->l4_len, 32u);
    EXPECT_EQ(m->pkt_len, 66u);
    const auto* tcph = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
    EXPECT_EQ(tcph->cksum, PseudoSum(32));
    dpdk_send_pkts(&core_->ctx, port_, 0);
}

// With TSO a data segment carries up to 65407 bytes (zero-copy, chained
// behind the header buffer), marked for segmentation: the pseudo-header sum
// then leaves the length out.
TEST_F(UtcpTcpOutTap, TsoSegmentsCarryUpTo65407Bytes) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    static std::vector<uint8_t> data(140000, 0x5a);
    ASSERT_EQ(queue_snd_buf(s->send_vars->send_queue, data.data(), 140000,
                            s->send_vars->tso_seg_size, UTCP_SEG_KIND_OTHER),
              0);
    s->send_vars->peer_wnd = 1u << 20;
    s->send_vars->cwnd = 1u << 20;
    const uint32_t first = s->snd_nxt;
    EXPECT_EQ(WriteStreamData(M(), s, 100), 3);
    EXPECT_EQ(s->snd_nxt, first + 140000);
    std::vector<rte_mbuf*> out = HandedOut();
    ASSERT_EQ(out.size(), 3u);
    const uint32_t lens[] = {65407, 65407, 140000 - 2 * 65407};
    uint16_t mtu = 0;
    ASSERT_EQ(rte_eth_dev_get_mtu(static_cast<uint16_t>(port_), &mtu), 0);
    for (int i = 0; i < 3; i++) {
        rte_mbuf* m = out[i];
        EXPECT_EQ(m->pkt_len, 66u + lens[i]) << i;
        EXPECT_EQ(m->data_len, 66u) << i;
        EXPECT_EQ(m->nb_segs, 2) << i;
        ASSERT_NE(m->next, nullptr);
        EXPECT_EQ(m->next->data_len, lens[i]) << i;
        EXPECT_EQ(m->ol_flags & RTE_MBUF_F_TX_TCP_SEG, RTE_MBUF_F_TX_TCP_SEG) << i;
        EXPECT_EQ(m->tso_segsz, mtu - 20u - 32u) << i;  // the timestamp option included
        const auto* iph = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14);
        EXPECT_EQ(ntohs(iph->total_length), 52u + lens[i]) << i;
        const auto* tcph = rte_pktmbuf_mtod_offset(m, const rte_tcp_hdr*, 34);
        EXPECT_EQ(ntohl(tcph->sent_seq), first + i * 65407u) << i;
        EXPECT_EQ(tcph->cksum, PseudoSum(0)) << i;
    }
    dpdk_send_pkts(&core_->ctx, port_, 0);
}

}  // namespace
