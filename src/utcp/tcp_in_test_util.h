// Stream records for TCP input tests: an established stream record with its
// variable records and a send queue, taken off every list and the wheel
// (and out of the flow table, when it was put there) when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "utcp/context.h"
#include "utcp/core_fixture.h"
#include "utcp/tcp_zc_buffer.h"

namespace utcp_test {

constexpr uint16_t kMss = 1460;
constexpr uint16_t kEffMss = 1448;
constexpr uint32_t kIss = 1000;

// An established stream record with its variable records and a send queue
// whose bytes kIss + 1 .. kIss + 1 + sent have been handed out.
struct RecordStream {
    RecordStream(utcp_manager* m, uint32_t sent, uint8_t state = TCP_ST_ESTABLISHED) : mgr(m) {
        s.id = 7;
        s.state = state;
        s.send_vars = &sv;
        s.recv_vars = &rv;
        s.on_rto_idx = -1;
        s.hw_queue = 0;
        sv.mss = kMss;
        sv.eff_mss = kEffMss;
        sv.nif_out = -1;
        sv.rto = 1000;
        sv.iss = kIss;
        sv.snd_una = kIss + 1;
        s.snd_nxt = kIss + 1 + sent;
        sv.cwnd = 10 * kMss;
        sv.ssthresh = 64 * kMss;
        sv.peer_wnd = 65535;
        sv.send_queue = &q;
        q.sb_head = kIss + 1;
        q.sndq_head_seq = kIss + 1 + sent;
        q.init_seq = kIss + 1;
        rv.irs = 5000;
        rv.snd_wl1 = 5001;
        rv.snd_wl2 = kIss + 1;
        rv.last_ack_seq = kIss + 1;
        rv.rcv_wnd = 14600;
        s.rcv_nxt = 5001;
    }
    ~RecordStream();
    // Into the manager's flow table as local 10.0.0.1:80, peer 10.0.0.2:5555.
    bool InsertFlow();
    bool in_flow = false;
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

// NOP, NOP, timestamp; MSS.
std::vector<uint8_t> TimestampOption(uint32_t ts_val, uint32_t ts_ecr);
std::vector<uint8_t> MssOption(uint16_t mss);

// The segment inside an IPv4 header with a correct TCP checksum.
struct WireSegment {
    explicit WireSegment(const PeerSegment& seg);
    // The TCP bytes (the IP payload length).
    int tcp_len() const { return static_cast<int>(bytes.size()) - 20; }
    uint8_t* tcp() { return bytes.data() + 20; }
    std::vector<uint8_t> bytes;
};

// Hands the segment to ProcessTCPPacket with this L4 checksum verdict of
// the packet buffer; ip_len below 0 means the segment's own length.
void Feed(utcp_manager* mtcp, uint32_t cur_ts, WireSegment& wire, uint64_t cksum_flags, int ip_len = -1);
void Feed(utcp_manager* mtcp, uint32_t cur_ts, const PeerSegment& seg);

// The wall clock of the tests (utcp_set_wall_clock while a TcpInCore
// lives): fixed unless a test moves it.
extern uint64_t g_wall_ms;

// One core for TCP input: EAL, the core's manager with its flow tables, the
// RTO wheel and the senders; CONFIG with interface eth0 = 10.0.0.1 and a
// time-wait of 1 s; tcp_init_cwnd 1.
class TcpInCore : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A stream in `state` in the flow table: rcv_nxt 5001, snd_una 1001,
    // `sent` bytes handed out.
    std::unique_ptr<RecordStream> Stream(uint8_t state, uint32_t sent = 0);
    // From the peer, in the window of Stream()'s streams.
    static PeerSegment Seg(uint8_t flags, uint32_t seq = 5001, uint32_t ack = kIss + 1);

    std::unique_ptr<CoreFixture> core_;
    utcp_manager* m_ = nullptr;
};

}  // namespace utcp_test
