// TCP input from whole frames through a ring port and the IPv4 input: the
// header and checksum tests, and the replies to segments of no stream as
// they leave the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mbuf.h>

#include <string>
#include <vector>

#include "utcp/port/context.h"
#include "utcp/port/flow.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/testing/tcp_in_test_util.h"
#include "utcp/tcp/tcp_out.h"

namespace {

using utcp_test::kLocalPort;
using utcp_test::kPeerPort;
using utcp_test::LocalAddr;
using utcp_test::LogCapture;
using utcp_test::PeerAddr;
using utcp_test::PeerSegment;
using utcp_test::SentSegment;
using utcp_test::TestListener;
using utcp_test::WireSegment;

constexpr uint8_t kFin = TCP_FLAG_FIN, kSyn = TCP_FLAG_SYN, kRst = TCP_FLAG_RST,
                  kAck = TCP_FLAG_ACK;

using UtcpTcpInSeg = utcp_test::TcpInBed;

PeerSegment Seg(uint8_t flags, uint32_t seq, uint32_t ack) {
    PeerSegment g;
    g.flags = flags;
    g.seq = seq;
    g.ack = ack;
    return g;
}

// Short headers, a data offset outside the segment and bad checksums are
// counted per core and dropped; a port's GOOD verdict is taken as it is.
TEST_F(UtcpTcpInSeg, HeaderAndChecksumTests) {
    struct Case {
        const char* name;
        int tcp_len;   // cut to; 0 keeps the segment's
        int data_off;  // words; 0 keeps the segment's
        uint64_t verdict;
        bool corrupt;
        uint64_t want_hdr, want_cksum, want_in;
    } cases[] = {
        {"19 bytes", 19, 0, RTE_MBUF_F_RX_L4_CKSUM_GOOD, false, 1, 0, 0},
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
        WireSegment w(Seg(kAck, 5001, 777));
        if (c.data_off != 0) w.tcp()[12] = static_cast<uint8_t>(c.data_off << 4);
        if (c.corrupt) w.tcp()[4] ^= 0x01;
        if (c.tcp_len != 0) w.Truncate(static_cast<size_t>(c.tcp_len));
        std::vector<SentSegment> out = Deliver(w, c.verdict);
        EXPECT_EQ(m_->tcp_stat.invalid_tcp_hdr, c.want_hdr);
        EXPECT_EQ(m_->tcp_stat.invalid_tcp_cksum, c.want_cksum);
        EXPECT_EQ(m_->tcp_stat.tcp_in, c.want_in);
        // An accepted bare ACK of no stream is answered with an RST.
        EXPECT_EQ(out.size(), c.want_in);
    }
}

// Segments of no stream: a SYN nobody takes gets RST|ACK acknowledging
// seq + payload + 1, a bare ACK an RST with its acknowledgement as sequence,
// a segment without ACK an RST|ACK of seq + payload, an RST nothing. A SYN
// that a listener takes but no stream can be made for (the flow pool is
// empty) gets RST|ACK too.
TEST_F(UtcpTcpInSeg, SegmentsWithoutAStream) {
    TestListener bound(LocalAddr(), htons(kLocalPort), 1);
    TestListener other(inet_addr("10.0.0.9"), htons(81), 2);
    TestListener wild(0, htons(82), 3);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &bound.ctx), 0);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &other.ctx), 0);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &wild.ctx), 0);
    struct Case {
        const char* name;
        uint8_t flags;
        uint16_t dport;
        size_t payload;
        bool pool_empty;
        bool reply;
        uint8_t want_flags;
        uint32_t want_seq, want_ack;
        const char* want_log;
    } cases[] = {
        {"SYN, no listener", kSyn, 90, 0, false, true, kRst | kAck, 0, 301,
         "1|Refusing SYN packet.\n"},
        {"SYN with data, no listener", kSyn, 90, 10, false, true, kRst | kAck, 0, 311, nullptr},
        {"SYN, listener on another address", kSyn, 81, 0, false, true, kRst | kAck, 0, 301,
         "1|Refusing SYN packet.\n"},
        {"SYN, flow pool empty", kSyn, kLocalPort, 0, true, true, kRst | kAck, 0, 301,
         "0|Not available space in flow pool.\n"},
        {"SYN to a wildcard listener, flow pool empty", kSyn, 82, 0, true, true, kRst | kAck, 0,
         301, "0|INFO: Could not allocate tcp_stream!\n"},
        {"bare ACK", kAck, 90, 0, false, true, kRst, 777, 0, nullptr},
        {"FIN with data", kFin, 90, 5, false, true, kRst | kAck, 0, 305, nullptr},
        {"RST", kRst, 90, 0, false, false, 0, 0, 0, nullptr},
        {"RST|ACK", kRst | kAck, 90, 0, false, false, 0, 0, 0, nullptr},
        {"SYN|RST|ACK", kSyn | kRst | kAck, 90, 0, false, false, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utcp_test::g_wall_ms += 20000;  // past the lines' rate limit
        std::vector<void*> taken;
        while (c.pool_empty) {
            void* chunk = MPAllocateChunk(m_->flow_pool);
            if (chunk == nullptr) break;
            taken.push_back(chunk);
        }
        LogCapture log;
        PeerSegment g = Seg(c.flags, 300, 777);
        g.dport = c.dport;
        g.payload.assign(c.payload, 'x');
        std::vector<SentSegment> out = Deliver(g);
        for (void* chunk : taken) MPFreeChunk(m_->flow_pool, chunk);
        EXPECT_EQ(m_->flow_cnt, 0u);
        ASSERT_EQ(out.size(), c.reply ? 1u : 0u);
        if (c.want_log != nullptr) {
            EXPECT_TRUE(log.Has(c.want_log));
        }
        EXPECT_GE(log.CountPrefix("0|new stream create failed.<cpu:0,"), 1);
        if (!c.reply) continue;
        EXPECT_EQ(out[0].flags, c.want_flags);
        EXPECT_EQ(out[0].seq, c.want_seq);
        EXPECT_EQ(out[0].ack, c.want_ack);
        EXPECT_EQ(out[0].saddr, LocalAddr());
        EXPECT_EQ(out[0].sport, c.dport);
        EXPECT_EQ(out[0].daddr, PeerAddr());
        EXPECT_EQ(out[0].dport, kPeerPort);
        EXPECT_EQ(out[0].window, 0);
    }
    for (TestListener* l : {&bound, &other, &wild}) jxtcp_flow_remove_listener(m_, &l->ctx);
}

}  // namespace
