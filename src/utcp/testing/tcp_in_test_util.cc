/*
 * Drives the TCP input path with crafted segments and reads back what the stack sends. A
 * PeerSegment becomes checksummed IPv4 bytes in WireSegment, then an Ethernet frame in an mbuf,
 * and enters through the receive ring. Deliver hands it straight to ProcessPacket, while Exchange
 * lets the run loop pick it up; both end in Flush, which parses the frames in the transmit ring.
 * SetUp must finish before any of this, and time stands still unless a test moves it.
 */
#include "utcp/testing/tcp_in_test_util.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/net/eth.h"
#include "utcp/port/flow.h"
#include "utcp/base/log.h"
#include "utcp/testing/loop_bed.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/net_bed.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_util.h"
#include "utcp/base/utcp_clock.h"

namespace utcp_test {

uint32_t LocalAddr() { return inet_addr("10.0.0.1"); }
uint32_t PeerAddr() { return inet_addr("10.0.0.2"); }

// Gives a stream matching numbers on both sides, as if the SYNs had been exchanged and sent bytes
// were unacknowledged. With sent = 100, snd_una is kIss + 1 and snd_nxt is kIss + 101; the peer's
// SYN took 5000, so 5001 is expected next.
void SetTestNumbers(tcp_stream* s, uint32_t sent) {
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    s->hw_queue = 0;
    sv->mss = kMss;
    sv->eff_mss = kEffMss;
    sv->iss = kIss;
    sv->snd_una = kIss + 1;
    s->snd_nxt = kIss + 1 + sent;
    sv->cwnd = 10 * kMss;
    sv->ssthresh = 64 * kMss;
    sv->peer_wnd = 65535;
    zsock_snd_queue* q = sv->send_queue;
    // The queue must agree with the send variables: its head is the oldest unacknowledged byte,
    // and sndq_head_seq equals snd_nxt.
    q->sb_head = q->init_seq = kIss + 1;
    q->sndq_head_seq = kIss + 1 + sent;
    rv->irs = 5000;
    rv->snd_wl1 = 5001;
    rv->snd_wl2 = kIss + 1;
    rv->last_ack_seq = kIss + 1;
    s->rcv_nxt = 5001;
}

// Takes the record off the manager's lists, so that none keeps a pointer to it once this object is
// gone.
RecordStream::~RecordStream() {
    RemoveFromRTOList(mgr, &s);
    RemoveFromControlList(mgr, &s);
    RemoveFromSendList(mgr, &s);
    RemoveFromACKList(mgr, &s);
    if (s.on_timewait_list) RemoveFromTimewaitList(mgr, &s);
    if (s.on_timeout_list) RemoveFromTimeoutList(mgr, &s);
}

std::vector<uint8_t> TimestampOption(uint32_t ts_val, uint32_t ts_ecr) {
    // Two no-operation bytes pad the 10-byte option to 12, as the TCP header length counts in
    // units of 4.
    std::vector<uint8_t> o = {1, 1, 8, 10};
    for (uint32_t v : {ts_val, ts_ecr}) {
        for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<uint8_t>(v >> shift));
    }
    return o;
}

std::vector<uint8_t> MssOption(uint16_t mss) {
    return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

// One no-operation byte pads the 3-byte option to 4.
std::vector<uint8_t> WindowScaleOption(uint8_t shift) { return {1, 3, 3, shift}; }

// Ports and sequence numbers come in host order and are converted here; addresses are already in
// network order and are copied.
WireSegment::WireSegment(const PeerSegment& seg) {
    const size_t tcp_len = sizeof(rte_tcp_hdr) + seg.opts.size() + seg.payload.size();
    bytes.assign(20 + tcp_len, 0);
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(bytes.data());
    ip->version_ihl = 0x45;
    ip->total_length = htons(static_cast<uint16_t>(bytes.size()));
    ip->time_to_live = 64;
    ip->next_proto_id = IPPROTO_TCP;
    ip->src_addr = seg.saddr;
    ip->dst_addr = seg.daddr;
    auto* th = reinterpret_cast<rte_tcp_hdr*>(tcp());
    th->src_port = htons(seg.sport);
    th->dst_port = htons(seg.dport);
    th->sent_seq = htonl(seg.seq);
    th->recv_ack = htonl(seg.ack);
    // The high four bits hold the header length in 32-bit words, so the options must fill whole
    // words: 12 option bytes give 32 / 4 = 8, stored as 0x80.
    th->data_off = static_cast<uint8_t>(((sizeof(rte_tcp_hdr) + seg.opts.size()) / 4) << 4);
    th->tcp_flags = seg.flags;
    th->rx_win = htons(seg.window);
    uint8_t* p = tcp() + sizeof(rte_tcp_hdr);
    if (!seg.opts.empty()) memcpy(p, seg.opts.data(), seg.opts.size());
    if (!seg.payload.empty()) memcpy(p + seg.opts.size(), seg.payload.data(), seg.payload.size());
    // Comes after the options and payload, which it covers along with the addresses. The checksum
    // field is still zero from the assign above.
    th->cksum = TCPCalcChecksum(reinterpret_cast<const uint16_t*>(tcp()),
                                static_cast<uint16_t>(tcp_len), seg.saddr, seg.daddr);
    ip->hdr_checksum = rte_ipv4_cksum(ip);
}

// Leaves n bytes of TCP and corrects the IP length and checksum, so the IP header stays valid
// while the segment is cut short. The TCP checksum keeps its old value.
void WireSegment::Truncate(size_t n) {
    bytes.resize(20 + n);
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(bytes.data());
    ip->total_length = htons(static_cast<uint16_t>(bytes.size()));
    // rte_ipv4_cksum sums the whole header, so the old checksum must be cleared first.
    ip->hdr_checksum = 0;
    ip->hdr_checksum = rte_ipv4_cksum(ip);
}

uint64_t g_wall_ms = 0;

namespace {
uint64_t TestWallMs() { return g_wall_ms; }
}  // namespace

namespace {

const uint8_t kStackMac[6] = {0x02, 0, 0, 0, 0x98, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0x98, 0x02};

int StackMac(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, kStackMac, 6);
    return 0;
}

}  // namespace

bool ParseSent(const std::vector<uint8_t>& f, SentSegment* out) {
    // 54 bytes are the least that hold Ethernet, IPv4 and TCP headers without options.
    if (f.size() < 14 + 20 + 20 || f[12] != 0x08 || f[13] != 0x00) return false;
    const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(f.data() + 14);
    if (ip->next_proto_id != IPPROTO_TCP) return false;
    const size_t ihl = (ip->version_ihl & 0x0f) * 4u;
    const auto* th = reinterpret_cast<const rte_tcp_hdr*>(f.data() + 14 + ihl);
    // Taken from the IP length rather than the frame size, so trailing padding isn't counted. A
    // total of 152 with a 20-byte IP header leaves 132; a 32-byte TCP header then makes the
    // payload 100.
    const size_t tcp_len = ntohs(ip->total_length) - ihl;
    out->saddr = ip->src_addr;
    out->daddr = ip->dst_addr;
    out->sport = ntohs(th->src_port);
    out->dport = ntohs(th->dst_port);
    out->seq = ntohl(th->sent_seq);
    out->ack = ntohl(th->recv_ack);
    out->flags = th->tcp_flags;
    out->window = ntohs(th->rx_win);
    const size_t hdr_len = (th->data_off >> 4) * 4u;
    out->payload = tcp_len - hdr_len;
    out->option_kinds.clear();
    const uint8_t* o = reinterpret_cast<const uint8_t*>(th) + sizeof(rte_tcp_hdr);
    // Kind 0 ends the list and kind 1 is a single byte without a length. Any other kind has a
    // length that includes its own two bytes, so one below 2 stops the walk; a length of 0 would
    // loop forever.
    for (size_t i = 0; i + sizeof(rte_tcp_hdr) < hdr_len;) {
        if (o[i] == 0) break;
        if (o[i] == 1) {
            i++;
            continue;
        }
        out->option_kinds.push_back(o[i]);
        if (i + 1 + sizeof(rte_tcp_hdr) >= hdr_len || o[i + 1] < 2) break;
        i += o[i + 1];
    }
    return true;
}

void TcpInBed::SetUp() {
    ASSERT_EQ(StartPortBed(), "");
    ResetPortBedConfig(1);
    CONFIG.max_concurrency = 64;
    CONFIG.tcp_timewait = 1000;
    CONFIG.sndbuf_size = 65536;
    CONFIG.rcvbuf_size = 65536;
    utcp_port_seams seams{};
    seams.mac_of = StackMac;
    utcp_port_set_seams(&seams);
    ring_ = std::make_unique<RingPort>("r_tcpin", 1);
    ASSERT_GE(ring_->port, 0);
    // The entry carries the ring port's number, so the rings have to exist first.
    eth_table& e = CONFIG.eths[CONFIG.eths_num++];
    snprintf(e.name, sizeof(e.name), "eth0");
    e.ifidx = ring_->port;
    e.ip = LocalAddr();
    e.netmask = inet_addr("255.255.255.0");
    e.flags = UTCP_ETH_IN_USE;
    memcpy(e.mac, kStackMac, 6);
    core_ = std::make_unique<CoreFixture>(0, std::vector<uint16_t>{0}, 4000, 4100, true);
    ASSERT_TRUE(core_->ok);
    m_ = &core_->mgr;
    ASSERT_EQ(dpdk_load_module(), 0);
    ASSERT_EQ(dpdk_init_handle(&core_->ctx), 0);
    ASSERT_EQ(init_neighbour(), 0);
    ASSERT_EQ(InitARPTable(), 0);
    ASSERT_EQ(SetRoutingTable(), 0);
    // With the peer's MAC address known beforehand, replies need no ARP exchange first.
    ASSERT_EQ(utcp_arp_learn(PeerAddr(), kPeerMac), 0);
    const auto n = static_cast<uint32_t>(CONFIG.max_concurrency);
    m_->flow_pool = MPCreate("tcpin_flow", sizeof(tcp_stream), sizeof(tcp_stream) * n);
    m_->rv_pool = MPCreate("tcpin_rv", sizeof(tcp_recv_vars), sizeof(tcp_recv_vars) * n);
    m_->sv_pool = MPCreate("tcpin_sv", sizeof(tcp_send_vars), sizeof(tcp_send_vars) * n);
    ASSERT_TRUE(m_->flow_pool != nullptr && m_->rv_pool != nullptr && m_->sv_pool != nullptr);
    InitializeTCPStreamManager();
    turn_ = std::make_unique<LoopBed>(m_, &core_->ctx, &core_->handle);
    ASSERT_TRUE(turn_->ok);
    tcp_init_cwnd = 1;
    // From here the wall clock reads g_wall_ms, which moves only when it is assigned.
    g_wall_ms = 1000000000000ull;
    utcp_set_wall_clock(TestWallMs);
}

void TcpInBed::TearDown() {
    utcp_set_wall_clock(nullptr);
    // m_ is still null when SetUp stopped before the core stood. Otherwise the remaining flows go
    // first, while their pools exist, and unread sent mbufs are freed before dpdk_free_pools runs.
    if (m_ != nullptr) {
        DestroyResidueFlows(m_);
        turn_.reset();
        for (rte_mempool* p : {m_->flow_pool, m_->rv_pool, m_->sv_pool}) {
            if (p != nullptr) MPDestroy(p);
        }
        ring_->DrainTx(0);
        dpdk_release_handle(&core_->ctx);
    }
    core_.reset();
    dpdk_free_pools();
    UnloadConfiguration();
    destory_neighbour();
    utcp_port_set_seams(nullptr);
}

std::vector<SentSegment> TcpInBed::Deliver(const PeerSegment& seg, uint64_t cksum_flags) {
    return Deliver(WireSegment(seg), cksum_flags);
}

rte_mbuf* TcpInBed::Frame(const WireSegment& w, uint64_t cksum_flags) {
    std::vector<uint8_t> frame(14);
    memcpy(frame.data(), kStackMac, 6);
    memcpy(frame.data() + 6, kPeerMac, 6);
    // The next byte is zero from the vector's construction, which completes the IPv4 type 0x0800.
    frame[12] = 0x08;
    frame.insert(frame.end(), w.bytes.begin(), w.bytes.end());
    rte_mbuf* m = rte_pktmbuf_alloc(pktmbuf_rx_pool[ring_->port][0]);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return nullptr;
    memcpy(rte_pktmbuf_mtod(m, uint8_t*), frame.data(), frame.size());
    // The bytes were copied in without an append, so both lengths are set by hand; they are equal
    // as there is one segment.
    m->data_len = static_cast<uint16_t>(frame.size());
    m->pkt_len = m->data_len;
    // The hash flag marks hash.rss as valid for the receiver.
    m->ol_flags = cksum_flags | RTE_MBUF_F_RX_RSS_HASH;
    m->hash.rss = rss_hash_;
    return m;
}

// Bypasses the run loop: one frame is received and processed at now_, so timers and other loop
// work don't run in between.
std::vector<SentSegment> TcpInBed::Deliver(const WireSegment& w, uint64_t cksum_flags) {
    rte_mbuf* m = Frame(w, cksum_flags);
    if (m == nullptr) return {};
    EXPECT_EQ(rte_ring_enqueue(ring_->rx[0], m), 0);
    int n = dpdk_recv_pkts(&core_->ctx, ring_->port, 0);
    EXPECT_EQ(n, 1);
    for (int i = 0; i < n; i++)
        ProcessPacket(m_, 0, now_, dpdk_get_rx_buf(&core_->ctx, ring_->port, i, 0));
    return Flush();
}

std::vector<SentSegment> TcpInBed::Exchange(const std::vector<PeerSegment>& segs) {
    for (const PeerSegment& seg : segs) {
        // Flags of 0 carry no checksum verdict from the hardware. All segments are queued before
        // the loop runs, so one turn can find them together.
        rte_mbuf* m = Frame(WireSegment(seg), 0);
        if (m != nullptr) {
            EXPECT_EQ(rte_ring_enqueue(ring_->rx[0], m), 0);
        }
    }
    const uint64_t turns = m_->turns;
    RunLoop();
    EXPECT_GT(m_->turns, turns) << "the run loop did not turn";
    return Flush();
}

void TcpInBed::RunLoop() {
    const uint64_t wall = g_wall_ms;
    // Swaps the low 32 bits for now_ and keeps the rest, so a clock cut to 32 bits reads now_.
    // With 1000000000000 and now_ = 5000 the loop sees 996432417672; the old value is put back
    // afterwards.
    g_wall_ms = (wall & ~uint64_t{0xffffffff}) | now_;
    turn_->Turn();
    g_wall_ms = wall;
}

std::vector<SentSegment> TcpInBed::Flush() {
    dpdk_send_pkts(&core_->ctx, ring_->port, 0);
    std::vector<SentSegment> out;
    std::vector<rte_mbuf*> seen = ring_->TakeTx(0);
    for (rte_mbuf* m : seen) {
        SentSegment s{};
        // Frames that aren't TCP over IPv4, such as ARP, are left out of the result but still
        // freed below.
        if (ParseSent(PacketBytes(m), &s)) out.push_back(s);
    }
    rte_pktmbuf_free_bulk(seen.data(), static_cast<unsigned>(seen.size()));
    return out;
}

tcp_stream* TcpInBed::NewStream(uint8_t state) {
    tcp_stream* s = CreateTCPStream(m_, nullptr, 0, LocalAddr(), htons(kLocalPort), PeerAddr(),
                                    htons(kPeerPort));
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    s->state = state;
    // Runs after creation so that these fixed numbers replace the ones the stream was created
    // with.
    SetTestNumbers(s, 0);
    return s;
}

tcp_stream* TcpInBed::Lookup() {
    // The key names the peer first and the local end second, the reverse of the order
    // CreateTCPStream takes.
    utcp_flow_key k{PeerAddr(), LocalAddr(), htons(kPeerPort), htons(kLocalPort), 0};
    return jxtcp_flow_lookup_establish(m_, &k);
}

}  // namespace utcp_test
