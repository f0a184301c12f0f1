// Stream records for TCP input tests: an established stream record with its
// variable records and a send queue, taken off every list and the wheel
// (and out of the flow table, when it was put there) when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "utcp/port/context.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/testing/loop_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace utcp_test {

constexpr uint16_t kMss = 1460;
constexpr uint16_t kEffMss = 1448;
constexpr uint32_t kIss = 1000;

// The numbers of a test stream, `sent` bytes handed out: iss 1000, snd_una
// 1001, rcv_nxt 5001 (irs 5000), mss 1460 (eff_mss 1448), cwnd 10 x mss,
// ssthresh 64 x mss, the peer's window 65535, its last ACK 1001, hardware
// queue 0.
void SetTestNumbers(tcp_stream* s, uint32_t sent);

// An established stream record with its variable records and a send queue
// whose bytes kIss + 1 .. kIss + 1 + sent have been handed out.
struct RecordStream {
    RecordStream(utcp_manager* m, uint32_t sent, uint8_t state = TCP_ST_ESTABLISHED) : mgr(m) {
        s.id = 7;
        s.state = state;
        s.send_vars = &sv;
        s.recv_vars = &rv;
        s.on_rto_idx = -1;
        sv.nif_out = -1;
        sv.rto = 1000;
        sv.send_queue = &q;
        rv.rcv_wnd = 14600;
        SetTestNumbers(&s, sent);
    }
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    utcp_manager* mgr;
    tcp_stream s{};
    tcp_send_vars sv{};
    tcp_recv_vars rv{};
    zsock_snd_queue q{};
};

// The two ends of the test connection, network byte order.
uint32_t LocalAddr();  // 10.0.0.1
uint32_t PeerAddr();   // 10.0.0.2
constexpr uint16_t kLocalPort = 80;
constexpr uint16_t kPeerPort = 5555;

// A segment from the peer to the local end (ports in host order here).
struct PeerSegment {
    uint8_t flags = 0x10;  // ACK
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t window = 65535;
    std::vector<uint8_t> opts;  // a multiple of 4 bytes
    std::vector<uint8_t> payload;
    uint32_t saddr = PeerAddr();
    uint32_t daddr = LocalAddr();
    uint16_t sport = kPeerPort;
    uint16_t dport = kLocalPort;
};

// NOP, NOP, timestamp; MSS; NOP, window scale.
std::vector<uint8_t> TimestampOption(uint32_t ts_val, uint32_t ts_ecr);
std::vector<uint8_t> MssOption(uint16_t mss);
std::vector<uint8_t> WindowScaleOption(uint8_t shift);

// The segment inside an IPv4 header with a correct TCP checksum.
struct WireSegment {
    explicit WireSegment(const PeerSegment& seg);
    // An IPv4 packet as it is.
    explicit WireSegment(std::vector<uint8_t> ip_packet) : bytes(std::move(ip_packet)) {}
    // Cuts the TCP bytes to n (the IP header follows; the TCP checksum is
    // not made again).
    void Truncate(size_t n);
    // The TCP bytes (the IP payload length).
    int tcp_len() const { return static_cast<int>(bytes.size()) - 20; }
    uint8_t* tcp() { return bytes.data() + 20; }
    std::vector<uint8_t> bytes;
};

// What a segment the stack sent says (ports host order, addresses network
// order).
struct SentSegment {
    uint32_t saddr, daddr;
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    size_t payload;
    std::vector<uint8_t> option_kinds;  // in order, without NOP and EOL
};
// The TCP segment of an Ethernet frame the stack sent; false when the frame
// holds none.
bool ParseSent(const std::vector<uint8_t>& frame, SentSegment* out);

// The wall clock of the tests (utcp_set_wall_clock while a TcpInBed
// lives): fixed unless a test moves it.
extern uint64_t g_wall_ms;

// One core on a ring port (interface eth0 = 10.0.0.1/24, the peer 10.0.0.2
// in the ARP table) with its flow tables, the stream pools and the loop bed
// (the run loop's request queues, the RTO wheel and the senders): frames
// from the peer go in through the port and the IPv4 input, what the stack
// sends comes out of the port. The port bed's jxbuf area holds the packet
// buffers (RESOURCE_LOCK jxbuf_mem). Programs link tevo_utcp_stack and
// compile loop_bed.cc.
class TcpInBed : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The segment from the peer through the port (the L4 checksum verdict
    // as given), then what the stack sent.
    std::vector<SentSegment> Deliver(const PeerSegment& seg, uint64_t cksum_flags = 0);
    std::vector<SentSegment> Deliver(const WireSegment& wire, uint64_t cksum_flags);
    // Sends what the stack queued; the segments, in order.
    std::vector<SentSegment> Flush();
    // The peer's segments into the port, then one call of the run loop at
    // now_ (receive, timers, events, requests, the senders' lists,
    // transmit); what it sent.
    std::vector<SentSegment> Exchange(const std::vector<PeerSegment>& segs);
    std::vector<SentSegment> Exchange(const PeerSegment& seg) {
        return Exchange(std::vector<PeerSegment>{seg});
    }
    // One turn at now_ with nothing received.
    std::vector<SentSegment> Turn() { return Exchange(std::vector<PeerSegment>{}); }
    // One call of the run loop with the stack clock at now_: the loop's
    // cur_ts is the clock's low 32 bits, so the clock keeps g_wall_ms's
    // high bits for the call and is g_wall_ms again afterwards.
    void RunLoop();
    // A stream made by CreateTCPStream, local 10.0.0.1:80, peer
    // 10.0.0.2:5555, in `state`, with RecordStream's numbers: iss 1000 and
    // snd_una 1001 (nothing sent), rcv_nxt 5001, mss 1460.
    tcp_stream* NewStream(uint8_t state);
    // The stream of the test connection in the flow table, or null.
    tcp_stream* Lookup();

    std::unique_ptr<RingPort> ring_;
    // The frame of a peer's segment, in a receive buffer of the port, with
    // rss_hash_ as the port's RSS hash.
    rte_mbuf* Frame(const WireSegment& w, uint64_t cksum_flags);
    uint32_t rss_hash_ = 0;

    std::unique_ptr<CoreFixture> core_;
    std::unique_ptr<LoopBed> turn_;
    utcp_manager* m_ = nullptr;
    uint32_t now_ = 100;
};

}  // namespace utcp_test
