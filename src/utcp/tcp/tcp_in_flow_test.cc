// TCP input against a scripted peer on the ring port, turn by turn (the run
// loop: receive, timers, events, requests, the senders' lists, transmit) at
// the bed's injected time: each scenario is a table of segments in and
// segments expected out.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utcp/port/context.h"
#include "utcp/port/flow.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/testing/stream_events_test_util.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/testing/tcp_in_test_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::kIss;
using utcp_test::kLocalPort;
using utcp_test::kMss;
using utcp_test::kPeerPort;
using utcp_test::LocalAddr;
using utcp_test::MssOption;
using utcp_test::PeerSegment;
using utcp_test::SentSegment;
using utcp_test::TestListener;
using utcp_test::TimestampOption;

constexpr uint8_t kFin = TCP_FLAG_FIN, kSyn = TCP_FLAG_SYN, kAck = TCP_FLAG_ACK,
                  kPsh = TCP_FLAG_PSH;

using UtcpTcpInFlow = utcp_test::TcpInBed;

// One step of a scenario: the peer's segments (seq and ack relative to the
// peer's ISN 300 and to ours), then what must come out, in order.
struct Out {
    uint8_t flags;
    uint32_t ack;  // relative to the peer's ISN
};
struct Step {
    const char* name;
    std::vector<PeerSegment> in;
    std::vector<Out> out;
};

PeerSegment From(uint8_t flags, uint32_t rel_seq, size_t payload = 0) {
    PeerSegment g;
    g.flags = flags;
    g.seq = 300 + rel_seq;
    g.payload.assign(payload, 'p');
    return g;
}

std::string Describe(const std::vector<SentSegment>& out) {
    std::string s;
    for (const SentSegment& o : out) {
        s += "flags " + std::to_string(o.flags) + " seq " + std::to_string(o.seq) + " ack " +
             std::to_string(o.ack) + " len " + std::to_string(o.payload) + "; ";
    }
    return s;
}

// A passive open and the data after it: the SYN gets a SYN-ACK (again for
// the same SYN), the third segment carries data and establishes the stream
// (cwnd 2 x mss, ssthresh 0, queued for accept); in-order data is ACKed
// once per turn however many segments came, out-of-order data at once per
// segment; a window probe gets the aggregated ACK and queues nothing; the
// peer's FIN is ACKed and gives CLOSE_WAIT.
TEST_F(UtcpTcpInFlow, PassiveOpenAndData) {
    TestListener l(LocalAddr(), htons(kLocalPort));
    l.ctx.acceptq = CreateStreamQueue(4);
    ASSERT_NE(l.ctx.acceptq, nullptr);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &l.ctx), 0);

    PeerSegment syn = From(kSyn, 0);
    syn.window = 29200;
    syn.opts = MssOption(kMss);
    auto ts = TimestampOption(40, 0);
    syn.opts.insert(syn.opts.end(), ts.begin(), ts.end());
    now_ = 1000;
    std::vector<SentSegment> out = Exchange(syn);
    ASSERT_EQ(out.size(), 1u) << Describe(out);
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    EXPECT_EQ(out[0].ack, 301u);
    EXPECT_EQ(out[0].sport, kLocalPort);
    EXPECT_EQ(out[0].dport, kPeerPort);
    const uint32_t iss = out[0].seq;
    tcp_stream* s = Lookup();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);

    // Every later segment acknowledges our SYN and carries a timestamp.
    auto peer = [&](uint8_t flags, uint32_t rel_seq, size_t payload = 0) {
        PeerSegment g = From(flags, rel_seq, payload);
        g.ack = iss + 1;
        g.opts = TimestampOption(50, 1000);
        return g;
    };
    const std::vector<Step> steps = {
        {"the same SYN again", {syn}, {{kSyn | kAck, 1}}},
        {"the third segment with data", {peer(kAck | kPsh, 1, 100)}, {{kAck, 101}}},
        {"two in-order segments in one turn",
         {peer(kAck, 101, 100), peer(kAck, 201, 100)},
         {{kAck, 301}}},
        {"two out-of-order segments",
         {peer(kAck, 501, 100), peer(kAck, 701, 100)},
         {{kAck, 301}, {kAck, 301}}},
        {"the gap", {peer(kAck, 301, 100), peer(kAck, 401, 100)}, {{kAck, 601}}},
        {"the rest of the gap", {peer(kAck, 601, 100)}, {{kAck, 801}}},
        {"a window probe", {peer(kAck, 800)}, {{kAck, 801}}},
        {"the peer's FIN", {peer(kFin | kAck, 801)}, {{kAck, 802}}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        now_ += 10;
        out = Exchange(st.in);
        ASSERT_EQ(out.size(), st.out.size()) << Describe(out);
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].flags, st.out[i].flags);
            EXPECT_EQ(out[i].ack, 300 + st.out[i].ack);
            EXPECT_EQ(out[i].seq, st.out[i].flags & kSyn ? iss : iss + 1);
            EXPECT_EQ(out[i].payload, 0u);
        }
        if (st.name == std::string("the third segment with data")) {
            EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
            EXPECT_EQ(s->send_vars->cwnd, 2u * kMss);
            EXPECT_EQ(s->send_vars->ssthresh, 0u);
            EXPECT_EQ(StreamDequeue(l.ctx.acceptq), s);
        }
        if (st.name == std::string("a window probe")) {
            EXPECT_EQ(s->recv_vars->recv_queue->merged_len, 800u);
        }
    }
    EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(s->rcv_nxt, 300u + 802);
    ASSERT_NE(s->recv_vars->recv_queue, nullptr);
    EXPECT_EQ(s->recv_vars->recv_queue->merged_len, 800u);
    std::vector<uint8_t> data(900);
    EXPECT_EQ(dequeue_tcp_seg_copy(s->recv_vars->recv_queue, data.data(), data.size()), 800);
    EXPECT_EQ(data[0], 'p');
    EXPECT_EQ(data[799], 'p');
    jxtcp_flow_remove_listener(m_, &l.ctx);
    DestroyStreamQueue(l.ctx.acceptq);
}

// Data after the application's close (FIN_WAIT_1 and FIN_WAIT_2; there is
// no half close): nobody reads it, so it is answered with an RST at
// snd_nxt and the stream goes, nothing of it acknowledged. A FIN alone
// still moves FIN_WAIT_1 to CLOSING with its ACK.
TEST_F(UtcpTcpInFlow, DataAfterTheCloseIsAnsweredWithAReset) {
    for (uint8_t state : {TCP_ST_FIN_WAIT_1, TCP_ST_FIN_WAIT_2}) {
        SCOPED_TRACE(static_cast<int>(state));
        tcp_stream* s = NewStream(state);
        ASSERT_NE(s, nullptr);
        s->send_vars->is_fin_sent = 1;
        s->send_vars->fss = kIss + 1;
        s->snd_nxt = kIss + 2;
        PeerSegment g;
        g.flags = kFin | kAck;
        g.seq = 5001;
        g.ack = state == TCP_ST_FIN_WAIT_1 ? kIss + 1 : kIss + 2;
        g.payload.assign(300, 'q');
        now_ += 10;
        std::vector<SentSegment> out = Exchange(g);
        ASSERT_EQ(out.size(), 1u) << Describe(out);
        EXPECT_EQ(out[0].flags, TCP_FLAG_RST);
        EXPECT_EQ(out[0].seq, kIss + 2);
        EXPECT_EQ(Lookup(), nullptr);
    }
    tcp_stream* s = NewStream(TCP_ST_FIN_WAIT_1);
    ASSERT_NE(s, nullptr);
    s->send_vars->is_fin_sent = 1;
    s->send_vars->fss = kIss + 1;
    s->snd_nxt = kIss + 2;
    PeerSegment fin;
    fin.flags = kFin | kAck;
    fin.seq = 5001;
    fin.ack = kIss + 1;
    now_ += 10;
    std::vector<SentSegment> out = Exchange(fin);
    EXPECT_EQ(s->state, TCP_ST_CLOSING);
    EXPECT_EQ(s->rcv_nxt, 5002u);
    ASSERT_FALSE(out.empty()) << Describe(out);
    EXPECT_EQ(out.back().ack, 5002u);
}

// A zero window from the peer, then its update: the update raises writable
// for the data in flight.
TEST_F(UtcpTcpInFlow, ZeroWindowThenItsUpdate) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    sock_slot slot{};
    slot.type = UTCP_SOCK_STREAM;
    slot.epoll_id = -1;
    slot.epoll = UTCP_EPOLLOUT;
    slot.stream = s;
    s->socket = &slot;
    s->snd_nxt = kIss + 1 + 1000;  // 1000 bytes in flight
    s->send_vars->send_queue->sndq_head_seq = kIss + 1 + 1000;
    auto write_events = [&] {
        int n = 0;
        for (const auto& e : utcp_test::RecordedStreamEvents())
            n += e.socket == &slot && (e.event & UTCP_EPOLLOUT);
        return n;
    };
    PeerSegment g;
    g.flags = kAck;
    g.seq = 5001;
    g.ack = kIss + 1;
    g.window = 0;
    utcp_test::RecordStreamEvents();
    Deliver(g);
    EXPECT_EQ(s->send_vars->peer_wnd, 0u);
    EXPECT_EQ(write_events(), 0);
    g.window = 65535;
    Deliver(g);
    EXPECT_EQ(s->send_vars->peer_wnd, 65535u);
    EXPECT_EQ(write_events(), 1);
    EXPECT_EQ(s->recv_vars->dup_acks, 0);
    s->socket = nullptr;
}

// How a passive open ends when it cannot be accepted: a full accept queue
// and a listener gone during the handshake both answer the ACK with an RST
// and destroy the stream (DENIED); a SYN with RST but no ACK makes a stream
// that answers with a SYN-ACK and goes at its first retransmission timeout.
TEST_F(UtcpTcpInFlow, PassiveOpensThatEnd) {
    enum Kind { kFull, kGone, kSynRst };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {{"full accept queue", kFull}, {"listener gone", kGone}, {"SYN+RST", kSynRst}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener l(LocalAddr(), htons(kLocalPort));
        l.ctx.acceptq = CreateStreamQueue(1);
        ASSERT_NE(l.ctx.acceptq, nullptr);
        // A full queue holds some other stream already.
        int other = 0;
        if (c.kind == kFull) {
            ASSERT_EQ(StreamEnqueue(l.ctx.acceptq, reinterpret_cast<tcp_stream*>(&other)), 0);
        }
        ASSERT_EQ(jxtcp_flow_insert_listener(m_, &l.ctx), 0);
        PeerSegment syn = From(c.kind == kSynRst ? kSyn | TCP_FLAG_RST : kSyn, 0);
        syn.opts = MssOption(kMss);
        now_ += 10;
        std::vector<SentSegment> out = Exchange(syn);
        ASSERT_EQ(out.size(), 1u) << Describe(out);
        EXPECT_EQ(out[0].flags, kSyn | kAck);
        const uint32_t iss = out[0].seq;
        ASSERT_NE(Lookup(), nullptr);
        if (c.kind == kGone) jxtcp_flow_remove_listener(m_, &l.ctx);
        if (c.kind == kSynRst) {
            EXPECT_EQ(Lookup()->have_reset, 1);
            now_ += 999;
            EXPECT_TRUE(Turn().empty());
            EXPECT_NE(Lookup(), nullptr);
            now_ += 1;
            EXPECT_TRUE(Turn().empty());
        } else {
            PeerSegment ack = From(kAck, 1);
            ack.ack = iss + 1;
            now_ += 10;
            out = Exchange(ack);
            ASSERT_EQ(out.size(), 1u) << Describe(out);
            EXPECT_EQ(out[0].flags & TCP_FLAG_RST, TCP_FLAG_RST);
            EXPECT_EQ(out[0].seq, iss + 1);
        }
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_EQ(m_->flow_cnt, 0u);
        if (c.kind != kGone) jxtcp_flow_remove_listener(m_, &l.ctx);
        DestroyStreamQueue(l.ctx.acceptq);
    }
}

// An active open completes with the ACK of the peer's SYN-ACK on the wire.
TEST_F(UtcpTcpInFlow, ActiveOpenAcksTheSynAck) {
    tcp_stream* s = NewStream(TCP_ST_SYN_SENT);
    ASSERT_NE(s, nullptr);
    sock_slot slot{};
    slot.type = UTCP_SOCK_STREAM;
    slot.epoll_id = -1;
    slot.stream = s;
    s->socket = &slot;
    s->send_vars->snd_una = kIss;
    s->snd_nxt = kIss + 1;
    s->send_vars->cwnd = 1;
    s->rcv_nxt = 0;
    PeerSegment synack = From(kSyn | kAck, 0);
    synack.ack = kIss + 1;
    synack.opts = MssOption(kMss);
    std::vector<SentSegment> out = Exchange(synack);
    ASSERT_EQ(out.size(), 1u) << Describe(out);
    EXPECT_EQ(out[0].flags, kAck);
    EXPECT_EQ(out[0].seq, kIss + 1);
    EXPECT_EQ(out[0].ack, 301u);
    EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(s->send_vars->cwnd, 2u * kMss);
    EXPECT_EQ(s->send_vars->ssthresh, 10u * kMss);
    s->socket = nullptr;
}

// Loss: data unacknowledged for one RTO goes again with cwnd mss and
// ssthresh half the window; the ACK that follows recovers (snd_una, the
// retransmission queue, the timer) and grows the window in slow start.
TEST_F(UtcpTcpInFlow, RetransmissionOnTimeoutAndRecovery) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    tcp_send_vars* sv = s->send_vars;
    sv->cwnd = 10 * kMss;
    std::vector<uint8_t> data(1000, 'd');
    ASSERT_EQ(queue_snd_buf_merge_copy(sv->send_queue, data.data(), 1000, 0, 1, utcp_test::kEffMss),
              1000u);
    AddtoSendList(m_, s);
    now_ = 1000;
    std::vector<SentSegment> out = Turn();
    ASSERT_EQ(out.size(), 1u) << Describe(out);
    EXPECT_EQ(out[0].seq, kIss + 1);
    EXPECT_EQ(out[0].payload, 1000u);
    now_ = 1999;
    EXPECT_TRUE(Turn().empty());
    now_ = 2000;
    out = Turn();
    ASSERT_EQ(out.size(), 1u) << Describe(out);
    EXPECT_EQ(out[0].seq, kIss + 1);
    EXPECT_EQ(out[0].payload, 1000u);
    EXPECT_EQ(s->stats.retransmits, 1u);
    EXPECT_EQ(sv->nrtx, 1);
    EXPECT_EQ(sv->cwnd, kMss);
    EXPECT_EQ(sv->ssthresh, 5u * kMss);

    PeerSegment ack;
    ack.flags = kAck;
    ack.seq = 5001;
    ack.ack = kIss + 1 + 1000;
    now_ = 2010;
    EXPECT_TRUE(Exchange(ack).empty());
    EXPECT_EQ(sv->snd_una, kIss + 1 + 1000);
    EXPECT_EQ(sv->send_queue->rtxq_len, 0u);
    EXPECT_EQ(sv->nrtx, 0);
    EXPECT_EQ(s->on_rto_idx, -1);
    EXPECT_EQ(sv->cwnd, 2u * kMss);
    // Nothing more goes out: no timer runs.
    now_ = 5000;
    EXPECT_TRUE(Turn().empty());
}

// Loss on the wire: three duplicate ACKs of the first of three segments
// resend it at once (fast retransmit) with ssthresh half the window and
// cwnd ssthresh + 3 x mss; the ACK of everything then ends the recovery.
TEST_F(UtcpTcpInFlow, FastRetransmitOnTheWire) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    tcp_send_vars* sv = s->send_vars;
    const uint32_t seg = utcp_test::kEffMss;
    std::vector<uint8_t> data(3 * seg, 'f');
    ASSERT_EQ(queue_snd_buf_merge_copy(sv->send_queue, data.data(), 3 * seg, 0, 1, seg), 3 * seg);
    AddtoSendList(m_, s);
    now_ = 1000;
    std::vector<SentSegment> out = Turn();
    ASSERT_EQ(out.size(), 3u) << Describe(out);
    PeerSegment dup;
    dup.flags = kAck;
    dup.seq = 5001;
    dup.ack = kIss + 1;
    now_ = 1010;
    out = Exchange({dup, dup});
    EXPECT_TRUE(out.empty()) << Describe(out);
    EXPECT_EQ(s->recv_vars->dup_acks, 2);
    now_ = 1020;
    out = Exchange(dup);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, kIss + 1);
    EXPECT_EQ(out[0].payload, seg);
    EXPECT_EQ(s->fast_retrans_cnt, 1u);
    EXPECT_EQ(sv->ssthresh, 5u * kMss);  // min(10 x mss, 65535) / 2
    EXPECT_EQ(sv->cwnd, 8u * kMss);
    PeerSegment all = dup;
    all.ack = kIss + 1 + 3 * seg;
    now_ = 1030;
    out = Exchange(all);
    EXPECT_TRUE(out.empty()) << Describe(out);
    EXPECT_EQ(sv->snd_una, kIss + 1 + 3 * seg);
    EXPECT_EQ(sv->send_queue->rtxq_len, 0u);
    EXPECT_EQ(s->recv_vars->dup_acks, 0);
    EXPECT_EQ(s->on_rto_idx, -1);
}

}  // namespace
