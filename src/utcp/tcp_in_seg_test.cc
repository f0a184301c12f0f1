// TCP input from whole segments (IPv4 and TCP headers, options, checksum)
// handed to ProcessTCPPacket on one core with its flow tables: the header
// and checksum tests, the replies to segments of no stream, the timestamp
// and window tests, and the state machine on stream records put into the
// flow table. EAL runs (the tables, the wheel and the senders live in
// DPDK's memory), through test/netns-run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mbuf.h>

#include <cstring>
#include <memory>
#include <string>

#include "utcp/config.h"
#include "utcp/context.h"
#include "utcp/core_fixture.h"
#include "utcp/eal_fixture.h"
#include "utcp/flow.h"
#include "utcp/listener_test_util.h"
#include "utcp/log.h"
#include "utcp/log_capture_util.h"
#include "utcp/tcp_in.h"
#include "utcp/tcp_in_standin_test_util.h"
#include "utcp/tcp_in_test_util.h"
#include "utcp/tcp_out.h"
#include "utcp/tcp_stream_standin_test_util.h"
#include "utcp/tcp_timer.h"
#include "utcp/utcp_clock.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::Feed;
using utcp_test::kEffMss;
using utcp_test::kIss;
using utcp_test::kLocalPort;
using utcp_test::kMss;
using utcp_test::LocalAddr;
using utcp_test::LogCapture;
using utcp_test::PeerAddr;
using utcp_test::PeerSegment;
using utcp_test::StreamOps;
using utcp_test::TcpInCalls;
using utcp_test::TestListener;
using utcp_test::TestStream;
using utcp_test::TimestampOption;
using utcp_test::WireSegment;

constexpr uint8_t kFin = TCP_FLAG_FIN, kSyn = TCP_FLAG_SYN, kRst = TCP_FLAG_RST, kAck = TCP_FLAG_ACK;

using UtcpTcpInSeg = utcp_test::TcpInCore;

// Short headers, a data offset outside the segment and bad checksums are
// counted per core and dropped; a port's GOOD verdict is taken as it is.
TEST_F(UtcpTcpInSeg, HeaderAndChecksumTests) {
    struct Case {
        const char* name;
        int ip_len_delta;  // added to the segment's length
        int data_off;      // words; 0 keeps the segment's
        uint64_t verdict;
        bool corrupt;
        uint64_t want_hdr, want_cksum, want_in;
    } cases[] = {
        {"19 bytes", -1, 0, RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN, false, 1, 0, 0},
        {"offset 4", 0, 4, RTE_MBUF_F_RX_L4_CKSUM_GOOD, false, 1, 0, 0},
        {"offset past the end", 0, 6, RTE_MBUF_F_RX_L4_CKSUM_GOOD, false, 1, 0, 0},
        {"BAD verdict", 0, 0, RTE_MBUF_F_RX_L4_CKSUM_BAD, false, 0, 1, 0},
        {"unknown, corrupt", 0, 0, RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN, true, 0, 1, 0},
        {"none, corrupt", 0, 0, RTE_MBUF_F_RX_L4_CKSUM_NONE, true, 0, 1, 0},
        {"GOOD, corrupt", 0, 0, RTE_MBUF_F_RX_L4_CKSUM_GOOD, true, 0, 0, 1},
        {"unknown, intact", 0, 0, RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_->tcp_stat = {};
        TcpInCalls() = {};
        WireSegment w(Seg(kAck, 5001, 777));
        if (c.data_off != 0) w.tcp()[12] = static_cast<uint8_t>(c.data_off << 4);
        if (c.corrupt) w.tcp()[4] ^= 0x01;
        int len = c.ip_len_delta < 0 ? 19 : w.tcp_len();
        Feed(m_, 100, w, c.verdict, len);
        EXPECT_EQ(m_->tcp_stat.invalid_tcp_hdr, c.want_hdr);
        EXPECT_EQ(m_->tcp_stat.invalid_tcp_cksum, c.want_cksum);
        EXPECT_EQ(m_->tcp_stat.tcp_in, c.want_in);
        // An accepted bare ACK of no stream is answered with an RST.
        EXPECT_EQ(TcpInCalls().replies.size(), c.want_in);
    }
}

// Segments of no stream: a SYN nobody takes gets RST|ACK acknowledging
// seq + payload + 1, a bare ACK an RST with its acknowledgement as sequence,
// a segment without ACK an RST|ACK of seq + payload, an RST nothing. A SYN
// that a listener takes but no stream can be made for gets RST|ACK too.
TEST_F(UtcpTcpInSeg, SegmentsWithoutAStream) {
    TestListener bound(LocalAddr(), htons(kLocalPort), 1);
    TestListener other(inet_addr("10.0.0.9"), htons(81), 2);
    TestListener wild(0, htons(82), 3);
    TestListener wild_unknown(0, htons(83), 4);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &bound.ctx), 0);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &other.ctx), 0);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &wild.ctx), 0);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &wild_unknown.ctx), 0);
    struct Case {
        const char* name;
        uint8_t flags;
        uint16_t dport;
        uint32_t daddr;
        size_t payload;
        bool reply;
        uint8_t want_flags;
        uint32_t want_seq, want_ack;
        const char* want_log;
    } cases[] = {
        {"SYN, no listener", kSyn, 90, LocalAddr(), 0, true, kRst | kAck, 0, 301, "1|Refusing SYN packet.\n"},
        {"SYN with data, no listener", kSyn, 90, LocalAddr(), 10, true, kRst | kAck, 0, 311, nullptr},
        {"SYN, listener on another address", kSyn, 81, LocalAddr(), 0, true, kRst | kAck, 0, 301, nullptr},
        {"SYN, wildcard, address not ours", kSyn, 83, inet_addr("10.0.0.7"), 0, true, kRst | kAck, 0, 301, nullptr},
        {"SYN, no stream to be had", kSyn, kLocalPort, LocalAddr(), 0, true, kRst | kAck, 0, 301,
         "0|Not available space in flow pool.\n"},
        {"SYN, wildcard, no stream to be had", kSyn, 82, LocalAddr(), 0, true, kRst | kAck, 0, 301,
         "0|INFO: Could not allocate tcp_stream!\n"},
        {"bare ACK", kAck, 90, LocalAddr(), 0, true, kRst, 777, 0, nullptr},
        {"FIN with data", kFin, 90, LocalAddr(), 5, true, kRst | kAck, 0, 305, nullptr},
        {"RST", kRst, 90, LocalAddr(), 0, false, 0, 0, 0, nullptr},
        {"RST|ACK", kRst | kAck, 90, LocalAddr(), 0, false, 0, 0, 0, nullptr},
        {"SYN|RST|ACK", kSyn | kRst | kAck, 90, LocalAddr(), 0, false, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpInCalls() = {};
        utcp_test::g_wall_ms += 20000;  // past the lines' rate limit
        LogCapture log;
        PeerSegment g = Seg(c.flags, 300, 777);
        g.dport = c.dport;
        g.daddr = c.daddr;
        g.payload.assign(c.payload, 'x');
        Feed(m_, 100, g);
        ASSERT_EQ(TcpInCalls().replies.size(), c.reply ? 1u : 0u);
        if (c.want_log != nullptr) EXPECT_TRUE(log.Has(c.want_log));
        EXPECT_GE(log.CountPrefix("0|new stream create failed.<cpu:0,"), 1);
        if (!c.reply) continue;
        const auto& r = TcpInCalls().replies[0];
        EXPECT_EQ(r.flags, c.want_flags);
        EXPECT_EQ(r.seq, c.want_seq);
        EXPECT_EQ(r.ack_seq, c.want_ack);
        EXPECT_EQ(r.saddr, c.daddr);
        EXPECT_EQ(r.sport, htons(c.dport));
        EXPECT_EQ(r.daddr, PeerAddr());
        EXPECT_EQ(r.dport, htons(utcp_test::kPeerPort));
    }
}

}  // namespace
