// What a broken or hostile peer, or one nobody answers for, meets: scripted
// segments on the ring-port bed, turn by turn through the run loop at the
// bed's injected time.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utcp/config/neighbour.h"
#include "utcp/port/context.h"
#include "utcp/port/flow.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/testing/tcp_in_test_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::kEffMss;
using utcp_test::kIss;
using utcp_test::kLocalPort;
using utcp_test::kMss;
using utcp_test::kPeerPort;
using utcp_test::LocalAddr;
using utcp_test::MssOption;
using utcp_test::PeerAddr;
using utcp_test::PeerSegment;
using utcp_test::SentSegment;
using utcp_test::TestListener;
using utcp_test::TimestampOption;
using utcp_test::WindowScaleOption;

constexpr uint8_t kSyn = TCP_FLAG_SYN, kAck = TCP_FLAG_ACK, kFin = TCP_FLAG_FIN;
// Option kinds.
constexpr uint8_t kMssKind = 2, kWsKind = 3, kTsKind = 8;

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// On the interface's subnet, never in the ARP table: nobody answers for it.
uint32_t SilentAddr() { return inet_addr("10.0.0.9"); }

class UtcpTcpInPeer : public utcp_test::TcpInBed {
protected:
    void TearDown() override {
        if (listener_ != nullptr) {
            jxtcp_flow_remove_listener(m_, &listener_->ctx);
            DestroyResidueFlows(m_);
            DestroyStreamQueue(listener_->ctx.acceptq);
        }
        TcpInBed::TearDown();
    }
    // A listener on 10.0.0.1:80 with an accept queue of `backlog`.
    void Listen(int backlog = 16) {
        listener_ = std::make_unique<TestListener>(LocalAddr(), htons(kLocalPort));
        listener_->ctx.backlog = backlog;
        listener_->ctx.acceptq = CreateStreamQueue(backlog);
        ASSERT_NE(listener_->ctx.acceptq, nullptr);
        ASSERT_EQ(jxtcp_flow_insert_listener(m_, &listener_->ctx), 0);
    }
    // A SYN with an MSS option from saddr:sport.
    static PeerSegment Syn(uint32_t saddr, uint16_t sport) {
        PeerSegment g;
        g.flags = kSyn;
        g.seq = 300;
        g.saddr = saddr;
        g.sport = sport;
        g.opts = MssOption(kMss);
        return g;
    }
    // The stream of the peer saddr:sport to 10.0.0.1:80, or null.
    tcp_stream* StreamOf(uint32_t saddr, uint16_t sport) {
        utcp_flow_key k{saddr, LocalAddr(), htons(sport), htons(kLocalPort), 0};
        return jxtcp_flow_lookup_establish(m_, &k);
    }
    // An active open from 10.0.0.1 to daddr:80 as the connect call leaves
    // it for the run loop (on the connect queue), with the socket slot.
    tcp_stream* Connect(uint32_t daddr) {
        tcp_stream* s = CreateTCPStream(m_, &slot_, SOCK_STREAM, LocalAddr(), htons(4000), daddr, htons(80));
        if (s == nullptr) return nullptr;
        slot_.type = UTCP_SOCK_STREAM;
        slot_.epoll_id = -1;
        slot_.stream = s;
        s->hw_queue = 0;
        s->send_vars->cwnd = 1;
        s->send_vars->ssthresh = 10u * s->send_vars->mss;
        s->state = TCP_ST_SYN_SENT;
        s->send_vars->on_connectq = 1;
        EXPECT_EQ(StreamEnqueue(m_->connectq, s), 0);
        return s;
    }

    // A stream of the bed in `state` whose three full segments of data
    // (kIss + 1 on) went out in one turn at now_.
    tcp_stream* SentThreeSegments(uint8_t state) {
        tcp_stream* s = NewStream(state);
        if (s == nullptr) return nullptr;
        std::vector<uint8_t> data(3 * kEffMss, 'd');
        EXPECT_EQ(queue_snd_buf_merge_copy(s->send_vars->send_queue, data.data(), 3 * kEffMss, 0, 1, kEffMss),
                  3u * kEffMss);
        AddtoSendList(m_, s);
        EXPECT_EQ(Turn().size(), 3u);
        return s;
    }
    // A segment of the test connection's peer (seq from 5001 on).
    static PeerSegment FromPeer(uint8_t flags, uint32_t seq, uint32_t ack) {
        PeerSegment g;
        g.flags = flags;
        g.seq = seq;
        g.ack = ack;
        return g;
    }

    std::unique_ptr<TestListener> listener_;
    sock_slot slot_{};
};

// A SYN inside the window of a synchronised stream, acknowledging part of a
// sent segment: a challenge ACK at snd_nxt, and nothing moves (no send
// sequence, no acknowledgement, no state); the timeout then resends the
// first segment under its own sequence number.
TEST_F(UtcpTcpInPeer, AnInWindowSynGetsAChallengeAckAndMovesNothing) {
    for (uint8_t state : {TCP_ST_ESTABLISHED, TCP_ST_CLOSE_WAIT}) {
        SCOPED_TRACE(static_cast<int>(state));
        now_ = 1000;
        tcp_stream* s = SentThreeSegments(state);
        ASSERT_NE(s, nullptr);
        const uint32_t nxt = kIss + 1 + 3 * kEffMss;
        now_ = 1010;
        std::vector<SentSegment> out = Exchange(FromPeer(kSyn | kAck, 5001 + 10, kIss + 1 + 700));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kAck);
        EXPECT_EQ(out[0].seq, nxt);
        EXPECT_EQ(out[0].ack, 5001u);
        EXPECT_EQ(s->snd_nxt, nxt);
        EXPECT_EQ(s->send_vars->snd_una, kIss + 1);
        EXPECT_EQ(s->state, state);
        now_ = s->send_vars->ts_rto;
        out = Turn();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].seq, kIss + 1);
        EXPECT_EQ(out[0].payload, kEffMss);
        DestroyTCPStream(m_, s);
    }
}

// The FIN is lost after the data: three duplicate ACKs resend the data, and
// the FIN follows it again, so the stream reaches FIN_WAIT_2 once the peer
// acknowledges it.
TEST_F(UtcpTcpInPeer, AFinLostAfterAFastRetransmitGoesAgain) {
    now_ = 1000;
    tcp_stream* s = SentThreeSegments(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    const uint32_t fss = kIss + 1 + 3 * kEffMss;
    s->send_vars->on_closeq = 1;
    ASSERT_EQ(StreamEnqueue(m_->closeq, s), 0);
    now_ = 1005;
    std::vector<SentSegment> out = Turn();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kFin | kAck);
    EXPECT_EQ(out[0].seq, fss);
    ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_1);

    // The first segment and the FIN were lost.
    const PeerSegment dup = FromPeer(kAck, 5001, kIss + 1);
    now_ = 1010;
    Exchange({dup, dup, dup});
    int fins = 0;
    now_ = 1020;
    for (const SentSegment& o : Exchange(FromPeer(kAck, 5001, fss))) fins += (o.flags & kFin) != 0;
    for (int i = 0; i < 100 && fins == 0; i++) {
        now_ += 100;
        for (const SentSegment& o : Turn()) {
            if ((o.flags & kFin) != 0) {
                EXPECT_EQ(o.seq, fss);
                fins++;
            }
        }
    }
    EXPECT_EQ(fins, 1);
    now_ += 10;
    Exchange(FromPeer(kAck, 5001, fss + 1));
    EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_2);
}

// A SYN from an address nobody answers ARP for: its SYN-ACK cannot leave,
// but the stream waits on its timer, not at the head of the control list,
// so the next peer's SYN-ACK goes in the same turn. Once the address is
// resolved, the timeout sends the SYN-ACK.
TEST_F(UtcpTcpInPeer, AnUnresolvedPeerWaitsOnItsTimerNotAtTheHeadOfTheControlList) {
    Listen();
    now_ = 1000;
    std::vector<SentSegment> out = Exchange({Syn(SilentAddr(), 6000), Syn(PeerAddr(), kPeerPort)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].daddr, PeerAddr());
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    tcp_stream* silent = StreamOf(SilentAddr(), 6000);
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->state, TCP_ST_SYN_RCVD);
    EXPECT_FALSE(silent->send_vars->on_control_list);
    EXPECT_GE(silent->on_rto_idx, 0);

    const uint8_t mac[6] = {0x02, 0, 0, 0, 0x98, 0x09};
    ASSERT_EQ(utcp_arp_learn(SilentAddr(), mac), 0);
    now_ = silent->send_vars->ts_rto;
    out = Turn();
    ASSERT_EQ(out.size(), 2u);  // the other SYN-ACK is due too
    EXPECT_EQ(out[0].daddr, SilentAddr());
    EXPECT_EQ(out[0].flags, kSyn | kAck);
}

// A connect to a host that is down (no ARP answer): the SYN never leaves,
// yet the SYN retry limit ends the connect (SO_ERROR reads ETIMEDOUT), and
// the control list keeps working for the other streams meanwhile.
TEST_F(UtcpTcpInPeer, AConnectToAHostThatIsDownTimesOut) {
    tcp_stream* s = Connect(SilentAddr());
    ASSERT_NE(s, nullptr);
    now_ = 1000;
    EXPECT_TRUE(Turn().empty());
    EXPECT_FALSE(s->send_vars->on_control_list);
    Listen();
    now_ = 1010;
    std::vector<SentSegment> out = Exchange(Syn(PeerAddr(), kPeerPort));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    // The backoff doubles from 1 s: 1 + 2 + ... + 64 + 128 s to the limit.
    for (int i = 0; i < 400 && s->state == TCP_ST_SYN_SENT; i++) {
        now_ += 1000;
        Turn();
    }
    EXPECT_EQ(s->state, TCP_ST_CLOSED);
    EXPECT_EQ(s->close_reason, TCP_CR_CONN_FAIL);
    EXPECT_EQ(s->send_vars->nrtx, static_cast<uint8_t>(tcp_max_syn_retry.load() + 1));
    slot_.stream = nullptr;
    s->socket = nullptr;
    DestroyTCPStream(m_, s);
}

// What the peer's SYN offered decides the options and the window scale:
// the SYN-ACK carries the window scale and the timestamp only when the SYN
// did, and later segments scale their window only when both SYNs carried
// the option (65436 bytes of room: 511 scaled by 7, else as it is).
TEST_F(UtcpTcpInPeer, PassiveOpenScalesAndStampsOnlyWhatThePeerOffered) {
    struct Row {
        const char* name;
        std::vector<uint8_t> opts;
        std::vector<uint8_t> synack_kinds;
        std::vector<uint8_t> ack_kinds;
        uint16_t ack_window;
    };
    const std::vector<Row> rows = {
        {"MSS only", MssOption(kMss), {kMssKind}, {}, 65436},
        {"window scale", Join({MssOption(kMss), WindowScaleOption(2)}), {kMssKind, kWsKind}, {}, 511},
        {"timestamps", Join({MssOption(kMss), TimestampOption(40, 0)}), {kMssKind, kTsKind}, {kTsKind}, 65436},
        {"both", Join({MssOption(kMss), TimestampOption(40, 0), WindowScaleOption(2)}),
         {kMssKind, kTsKind, kWsKind}, {kTsKind}, 511},
    };
    Listen();
    uint16_t port = 7000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PeerSegment syn = Syn(PeerAddr(), ++port);
        syn.opts = r.opts;
        now_ += 10;
        std::vector<SentSegment> out = Exchange(syn);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kSyn | kAck);
        EXPECT_EQ(out[0].option_kinds, r.synack_kinds);
        const uint32_t iss = out[0].seq;
        PeerSegment data = FromPeer(kAck, 301, iss + 1);
        data.sport = port;
        data.payload.assign(100, 'p');
        if (r.ack_kinds.size() == 1) data.opts = TimestampOption(50, now_);
        now_ += 10;
        out = Exchange(data);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kAck);
        EXPECT_EQ(out[0].ack, 401u);
        EXPECT_EQ(out[0].option_kinds, r.ack_kinds);
        EXPECT_EQ(out[0].window, r.ack_window);
    }
}

// An active open offers both; a SYN-ACK that carries neither leaves the
// stream without timestamps and without scaling.
TEST_F(UtcpTcpInPeer, ActiveOpenDropsWhatTheSynAckLacks) {
    tcp_stream* s = Connect(PeerAddr());
    ASSERT_NE(s, nullptr);
    now_ = 1000;
    std::vector<SentSegment> out = Turn();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kSyn);
    EXPECT_EQ(out[0].option_kinds, (std::vector<uint8_t>{kMssKind, kTsKind, kWsKind}));
    PeerSegment synack = FromPeer(kSyn | kAck, 300, out[0].seq + 1);
    synack.sport = 80;
    synack.dport = 4000;
    synack.opts = MssOption(kMss);
    now_ = 1010;
    out = Exchange(synack);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
    EXPECT_TRUE(out[0].option_kinds.empty());
    EXPECT_EQ(out[0].window, 14600);  // the initial window, unscaled
    EXPECT_EQ(s->send_vars->wscale_me, 0);
    slot_.stream = nullptr;
    s->socket = nullptr;
    DestroyTCPStream(m_, s);
}

// Blind resets: an RST inside the window but not at rcv_nxt gets a
// challenge ACK and the stream lives on; the exact one resets it.
TEST_F(UtcpTcpInPeer, OnlyAnExactResetEndsTheStream) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    for (uint32_t seq : {5001u + 1, 5001u + 14000}) {
        SCOPED_TRACE(seq);
        now_ += 10;
        std::vector<SentSegment> out = Exchange(FromPeer(TCP_FLAG_RST, seq, 0));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kAck);
        EXPECT_EQ(out[0].seq, kIss + 1);
        EXPECT_EQ(out[0].ack, 5001u);
        EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
    }
    now_ += 10;
    EXPECT_TRUE(Exchange(FromPeer(TCP_FLAG_RST, 5001, 0)).empty());
    EXPECT_EQ(s->state, TCP_ST_CLOSED);
    EXPECT_EQ(s->close_reason, TCP_CR_RESET);
}

// A forged TSval far ahead on a segment that moves nothing (a pure ACK of
// nothing new, inside the window) is not stored: the honest segments that
// follow still pass the timestamp test. A segment with new data stores it.
TEST_F(UtcpTcpInPeer, OnlyASegmentThatMovesTheConnectionOnSetsTsRecent) {
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    s->saw_timestamp = 1;
    s->recv_vars->ts_recent = 1000;
    s->recv_vars->ts_recent_wall_ms = static_cast<uint32_t>(utcp_test::g_wall_ms);
    s->send_vars->last_ack_sent_seq = 5001;  // our last ACK
    PeerSegment forged = FromPeer(kAck, 5001, kIss + 1);
    forged.opts = TimestampOption(1000u + (1u << 31) - 256, 0);
    now_ += 10;
    Exchange(forged);
    EXPECT_EQ(s->recv_vars->ts_recent, 1000u);

    PeerSegment honest = FromPeer(kAck, 5001, kIss + 1);
    honest.opts = TimestampOption(1010, now_);
    honest.payload.assign(100, 'h');
    now_ += 10;
    std::vector<SentSegment> out = Exchange(honest);
    EXPECT_EQ(s->paws_cnt, 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 5101u);
    EXPECT_EQ(s->recv_vars->ts_recent, 1010u);
}

// A peer that acknowledges our FIN but never sends its own: the orphaned
// stream waits tcp_fin_wait2_timeout (60 s by default) and then goes, its
// ACKs meanwhile keeping nothing alive; the peer's FIN in time gives
// TIME_WAIT instead.
TEST_F(UtcpTcpInPeer, AnOrphanedFinWait2EndsAtItsTimeout) {
    ASSERT_EQ(tcp_fin_wait2_timeout.load(), 60000u);
    for (bool fin_in_time : {false, true}) {
        SCOPED_TRACE(fin_in_time);
        tcp_stream* s = NewStream(TCP_ST_FIN_WAIT_1);
        ASSERT_NE(s, nullptr);
        s->send_vars->is_fin_sent = 1;
        s->send_vars->fss = kIss + 1;
        s->snd_nxt = kIss + 2;
        now_ = 1000;
        EXPECT_TRUE(Exchange(FromPeer(kAck, 5001, kIss + 2)).empty());
        ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_2);
        now_ = 31000;
        Exchange(FromPeer(kAck, 5001, kIss + 2));
        ASSERT_EQ(Lookup(), s);
        if (fin_in_time) {
            now_ = 60999;
            Exchange(FromPeer(kFin | kAck, 5001, kIss + 2));
            EXPECT_EQ(s->state, TCP_ST_TIME_WAIT);
            EXPECT_EQ(s->on_rto_idx, -1);
            now_ = 61000 + 1000;  // the time-wait interval
            Turn();
            EXPECT_EQ(Lookup(), nullptr);
            continue;
        }
        now_ = 60999;
        Turn();
        ASSERT_EQ(Lookup(), s);
        now_ = 61000;
        Turn();
        EXPECT_EQ(Lookup(), nullptr);
    }
}

// A SYN whose sender never completes the handshake: the SYN-ACK goes once
// and tcp_max_synack_retry (5) times more, backing off from 1 s, and the
// stream goes at the next timeout (63 s after the SYN).
TEST_F(UtcpTcpInPeer, AHalfOpenStreamEndsAtTheSynAckRetryLimit) {
    ASSERT_EQ(tcp_max_synack_retry.load(), 5);
    Listen();
    now_ = 1000;
    int synacks = static_cast<int>(Exchange(Syn(PeerAddr(), kPeerPort)).size());
    ASSERT_NE(Lookup(), nullptr);
    while (now_ < 1000 + 62999) {
        now_ = std::min<uint32_t>(now_ + 100, 1000 + 62999);
        synacks += static_cast<int>(Turn().size());
    }
    EXPECT_EQ(synacks, 6);
    ASSERT_NE(Lookup(), nullptr);
    EXPECT_EQ(listener_->ctx.half_open, 1);
    now_ = 1000 + 63000;
    EXPECT_TRUE(Turn().empty());
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(listener_->ctx.half_open, 0);
    EXPECT_EQ(m_->flow_cnt, 0u);
}

// A SYN flood on a listener: it holds at most backlog half-open streams
// (the flow pool keeps room for every other connection); each SYN beyond
// them takes the place of the oldest, so an honest client that comes during
// the flood is answered and completes its handshake.
TEST_F(UtcpTcpInPeer, AListenersHalfOpenStreamsStopAtItsBacklog) {
    Listen(4);
    std::vector<PeerSegment> flood;
    for (uint16_t port = 9000; port < 9010; port++) flood.push_back(Syn(inet_addr("10.0.0.2"), port));
    now_ = 1000;
    std::vector<SentSegment> out = Exchange(flood);
    EXPECT_EQ(listener_->ctx.half_open, 4);
    EXPECT_EQ(m_->flow_cnt, 4u);
    // The newest four are kept, and answered (the others went before
    // their SYN-ACK left).
    ASSERT_EQ(out.size(), 4u);
    for (uint16_t port = 9000; port < 9010; port++) {
        EXPECT_EQ(StreamOf(inet_addr("10.0.0.2"), port) != nullptr, port >= 9006) << port;
    }
    for (const SentSegment& o : out) EXPECT_GE(o.dport, 9006) << o.dport;

    now_ = 1010;
    out = Exchange(Syn(PeerAddr(), kPeerPort));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    EXPECT_EQ(listener_->ctx.half_open, 4);
    EXPECT_EQ(m_->flow_cnt, 4u);
    // The honest client completes: established, no longer half-open.
    now_ = 1020;
    Exchange(FromPeer(kAck, 301, out[0].seq + 1));
    ASSERT_NE(Lookup(), nullptr);
    EXPECT_EQ(Lookup()->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(listener_->ctx.half_open, 3);
}

}  // namespace
