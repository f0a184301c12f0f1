// The state machine of TCP input from whole frames through a ring port, on
// streams the stream module made: the passive open, SYN_SENT and SYN_RCVD,
// the closing transitions with their close reasons, RST in each state, the
// timestamp test and the window test by state. Events are read from the
// recording event sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utcp/port/context.h"
#include "utcp/port/flow.h"
#include "utcp/testing/listener_test_util.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/stream_events_test_util.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/testing/tcp_in_test_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::kIss;
using utcp_test::kLocalPort;
using utcp_test::kMss;
using utcp_test::LocalAddr;
using utcp_test::LogCapture;
using utcp_test::MssOption;
using utcp_test::PeerSegment;
using utcp_test::SentSegment;
using utcp_test::TestListener;
using utcp_test::TimestampOption;

constexpr uint8_t kFin = TCP_FLAG_FIN, kSyn = TCP_FLAG_SYN, kRst = TCP_FLAG_RST,
                  kAck = TCP_FLAG_ACK;

// The socket of a test stream: every event registered, no epoll object.
struct TestSocket {
    TestSocket() {
        slot.id = 9;
        slot.type = UTCP_SOCK_STREAM;
        slot.epoll_id = -1;
        slot.epoll = UTCP_EPOLLIN | UTCP_EPOLLOUT | UTCP_EPOLLERR | UTCP_EPOLLRDHUP;
    }
    sock_slot slot{};
};

// Whether an event with this bit was raised for the socket.
bool Raised(const sock_slot* sock, uint32_t event) {
    for (const auto& e : utcp_test::RecordedStreamEvents()) {
        if (e.socket == sock && (e.event & event) != 0) return true;
    }
    return false;
}

PeerSegment Seg(uint8_t flags, uint32_t seq = 5001, uint32_t ack = kIss + 1) {
    PeerSegment g;
    g.flags = flags;
    g.seq = seq;
    g.ack = ack;
    return g;
}

class UtcpTcpInState : public utcp_test::TcpInBed {
protected:
    // The stream with a socket of the test's, every event registered.
    tcp_stream* WithSocket(uint8_t state, TestSocket* sock) {
        tcp_stream* s = NewStream(state);
        if (s != nullptr && sock != nullptr) {
            s->socket = &sock->slot;
            sock->slot.stream = s;
        }
        return s;
    }
};

TEST_F(UtcpTcpInState, ClosingTransitionsAndResets) {
    struct Case {
        const char* name;
        uint8_t state;
        bool fin_sent;
        uint8_t flags;
        uint32_t seq, ack;
        uint8_t want_state, want_reason;
        bool destroyed, control, timewait, close_event;
        uint32_t want_rcv_nxt;
    } cases[] = {
        {"FIN in ESTABLISHED", TCP_ST_ESTABLISHED, false, kFin | kAck, 5001, 1001,
         TCP_ST_CLOSE_WAIT, TCP_CR_NOT_CLOSED, false, true, false, true, 5002},
        {"FIN out of order in ESTABLISHED", TCP_ST_ESTABLISHED, false, kFin | kAck, 5011, 1001,
         TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED, false, false, false, false, 5001},
        {"our FIN acked in FIN_WAIT_1", TCP_ST_FIN_WAIT_1, true, kAck, 5001, 1002,
         TCP_ST_FIN_WAIT_2, TCP_CR_NOT_CLOSED, false, false, false, false, 5001},
        {"FIN and the ACK of ours in FIN_WAIT_1", TCP_ST_FIN_WAIT_1, true, kFin | kAck, 5001, 1002,
         TCP_ST_TIME_WAIT, TCP_CR_NOT_CLOSED, false, true, true, false, 5002},
        {"FIN crossing ours: CLOSING", TCP_ST_FIN_WAIT_1, true, kFin | kAck, 5001, 1001,
         TCP_ST_CLOSING, TCP_CR_NOT_CLOSED, false, true, false, false, 5002},
        {"FIN in FIN_WAIT_2", TCP_ST_FIN_WAIT_2, true, kFin | kAck, 5001, 1002, TCP_ST_TIME_WAIT,
         TCP_CR_NOT_CLOSED, false, true, true, false, 5002},
        {"our FIN acked in CLOSING", TCP_ST_CLOSING, true, kAck, 5002, 1002, TCP_ST_TIME_WAIT,
         TCP_CR_NOT_CLOSED, false, false, true, false, 5001},
        {"our FIN acked in LAST_ACK", TCP_ST_LAST_ACK, true, kAck, 5001, 1002, TCP_ST_CLOSED,
         TCP_CR_CLOSED, true, false, false, false, 5001},
        {"another ACK in LAST_ACK", TCP_ST_LAST_ACK, true, kAck, 5001, 1001, TCP_ST_LAST_ACK,
         TCP_CR_NOT_CLOSED, false, true, false, false, 5001},
        {"RST in ESTABLISHED", TCP_ST_ESTABLISHED, false, kRst, 5001, 0, TCP_ST_CLOSED,
         TCP_CR_RESET, false, false, false, true, 5001},
        {"RST in CLOSE_WAIT", TCP_ST_CLOSE_WAIT, false, kRst, 5001, 0, TCP_ST_CLOSED, TCP_CR_RESET,
         false, false, false, true, 5001},
        {"RST in FIN_WAIT_1", TCP_ST_FIN_WAIT_1, true, kRst, 5001, 0, TCP_ST_CLOSED, TCP_CR_CLOSE,
         true, false, false, false, 5001},
        {"RST in FIN_WAIT_2", TCP_ST_FIN_WAIT_2, true, kRst, 5001, 0, TCP_ST_CLOSED, TCP_CR_CLOSE,
         true, false, false, false, 5001},
        {"RST in CLOSING", TCP_ST_CLOSING, true, kRst, 5002, 0, TCP_ST_CLOSED, TCP_CR_CLOSE, true,
         false, false, false, 5001},
        {"RST in LAST_ACK", TCP_ST_LAST_ACK, true, kRst, 5001, 0, TCP_ST_CLOSED, TCP_CR_CLOSE, true,
         false, false, false, 5001},
        {"RST in TIME_WAIT", TCP_ST_TIME_WAIT, true, kRst, 5001, 0, TCP_ST_CLOSED, TCP_CR_CLOSE,
         true, false, false, false, 5001},
        {"RST acking our SYN-ACK in SYN_RCVD", TCP_ST_SYN_RCVD, false, kRst | kAck, 5001, 1001,
         TCP_ST_CLOSED, TCP_CR_RESET, true, false, false, false, 5001},
        {"RST of another number in SYN_RCVD", TCP_ST_SYN_RCVD, false, kRst | kAck, 5001, 999,
         TCP_ST_SYN_RCVD, TCP_CR_NOT_CLOSED, false, false, false, false, 5001},
        {"a segment in TIME_WAIT restarts it", TCP_ST_TIME_WAIT, true, kAck, 5001, 1002,
         TCP_ST_TIME_WAIT, TCP_CR_NOT_CLOSED, false, true, true, false, 5001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utcp_test::RecordStreamEvents();
        TestSocket sock;
        tcp_stream* s = WithSocket(c.state, &sock);
        ASSERT_NE(s, nullptr);
        tcp_send_vars* sv = s->send_vars;
        tcp_recv_vars* rv = s->recv_vars;
        if (c.fin_sent) {
            sv->is_fin_sent = 1;
            sv->fss = kIss + 1;
            s->snd_nxt = kIss + 2;
        }
        if (c.state == TCP_ST_CLOSING) s->rcv_nxt = 5002;  // the peer's FIN is in
        if (c.state == TCP_ST_TIME_WAIT) AddtoTimewaitList(m_, s, 0);
        now_ = 500;
        EXPECT_TRUE(Deliver(Seg(c.flags, c.seq, c.ack)).empty());
        EXPECT_EQ(Lookup() == nullptr, c.destroyed);
        // A destroyed stream's record is back in its pool, unchanged until
        // the next creation: its last state and close reason still read.
        EXPECT_EQ(s->state, c.want_state);
        EXPECT_EQ(s->close_reason, c.want_reason);
        EXPECT_EQ(Raised(&sock.slot, UTCP_EPOLLRDHUP), c.close_event);
        if (c.destroyed) continue;
        EXPECT_EQ(sv->on_control_list != 0, c.control);
        EXPECT_EQ(s->on_timewait_list != 0, c.timewait);
        if (c.state != TCP_ST_CLOSING) {
            EXPECT_EQ(s->rcv_nxt, c.want_rcv_nxt);
        }
        if (c.timewait) {
            EXPECT_EQ(rv->ts_tw_expire, 1500u);
        }
        if ((c.flags & kRst) != 0) {
            EXPECT_EQ(s->have_reset, 1);
        }
        const bool our_fin_acked =
            (c.state == TCP_ST_FIN_WAIT_1 || c.state == TCP_ST_CLOSING) && c.ack == kIss + 2;
        EXPECT_EQ(sv->snd_una, our_fin_acked ? kIss + 2 : kIss + 1);
        DestroyTCPStream(m_, s);
    }
}

// An active open: the SYN-ACK establishes with cwnd 2 x mss while
// tcp_init_cwnd is 1 (mss otherwise) and ssthresh 10 x mss; a SYN alone is a
// simultaneous open; an unacceptable ACK gets an RST; an RST with an
// acceptable ACK gives CLOSE_WAIT (RESET); a SYN-ACK to a stream without
// socket gets RST|ACK and the stream goes.
TEST_F(UtcpTcpInState, ActiveOpen) {
    struct Case {
        const char* name;
        uint8_t init_cwnd;
        bool socket;
        uint8_t flags;
        uint32_t ack;
        uint8_t want_state, want_reason;
        uint32_t want_cwnd;
        bool control, destroyed, error_event;
        int reply_flags;  // -1: no reply
        uint32_t reply_seq, reply_ack;
    } cases[] = {
        {"SYN-ACK", 1, true, kSyn | kAck, 1001, TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED, 2 * kMss,
         true, false, false, -1, 0, 0},
        {"SYN-ACK, init_cwnd changed", 3, true, kSyn | kAck, 1001, TCP_ST_ESTABLISHED,
         TCP_CR_NOT_CLOSED, kMss, true, false, false, -1, 0, 0},
        {"SYN alone", 1, true, kSyn, 0, TCP_ST_SYN_RCVD, TCP_CR_NOT_CLOSED, 1, true, false, false,
         -1, 0, 0},
        {"ACK past snd_nxt", 1, true, kAck, 1005, TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, 1, false,
         false, false, kRst, 1005, 0},
        {"ACK of the ISS", 1, true, kSyn | kAck, 1000, TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, 1, false,
         false, false, kRst, 1000, 0},
        {"RST, unacceptable ACK", 1, true, kRst | kAck, 1005, TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, 1,
         false, false, false, -1, 0, 0},
        {"RST without ACK", 1, true, kRst, 0, TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, 1, false, false,
         false, -1, 0, 0},
        {"RST, acceptable ACK", 1, true, kRst | kAck, 1001, TCP_ST_CLOSE_WAIT, TCP_CR_RESET, 1,
         false, false, true, -1, 0, 0},
        {"RST, acceptable ACK, no socket", 1, false, kRst | kAck, 1001, TCP_ST_CLOSE_WAIT,
         TCP_CR_RESET, 1, false, true, false, -1, 0, 0},
        {"SYN-ACK, no socket", 1, false, kSyn | kAck, 1001, TCP_ST_ESTABLISHED, TCP_CR_CLOSE,
         2 * kMss, false, true, false, kRst | kAck, 0, 7001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utcp_test::RecordStreamEvents();
        tcp_init_cwnd = c.init_cwnd;
        TestSocket sock;
        tcp_stream* s = WithSocket(TCP_ST_SYN_SENT, c.socket ? &sock : nullptr);
        ASSERT_NE(s, nullptr);
        tcp_send_vars* sv = s->send_vars;
        tcp_recv_vars* rv = s->recv_vars;
        sv->snd_una = kIss;
        s->snd_nxt = kIss + 1;
        sv->cwnd = 1;
        sv->ssthresh = 0;
        s->rcv_nxt = 0;
        rv->irs = 0;
        PeerSegment g = Seg(c.flags, 7000, c.ack);
        g.opts = MssOption(kMss);
        auto ts = TimestampOption(40, 0);
        g.opts.insert(g.opts.end(), ts.begin(), ts.end());
        std::vector<SentSegment> out = Deliver(g);
        EXPECT_EQ(Lookup() == nullptr, c.destroyed);
        EXPECT_EQ(s->state, c.want_state);
        EXPECT_EQ(s->close_reason, c.want_reason);
        EXPECT_EQ(Raised(&sock.slot, UTCP_EPOLLERR), c.error_event);
        if (c.reply_flags < 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, c.reply_flags);
            EXPECT_EQ(out[0].seq, c.reply_seq);
            EXPECT_EQ(out[0].ack, c.reply_ack);
            EXPECT_EQ(out[0].sport, kLocalPort);
        }
        if (c.destroyed) continue;
        EXPECT_EQ(sv->cwnd, c.want_cwnd);
        EXPECT_EQ(sv->on_control_list != 0, c.control);
        if (c.want_state == TCP_ST_ESTABLISHED) {
            EXPECT_EQ(sv->ssthresh, 10u * kMss);
            EXPECT_EQ(sv->snd_una, kIss + 1);
            EXPECT_EQ(s->rcv_nxt, 7001u);
            EXPECT_EQ(rv->irs, 7000u);
            EXPECT_EQ(s->saw_timestamp, 1);
            EXPECT_TRUE(Raised(&sock.slot, UTCP_EPOLLOUT));
        }
        if (c.want_state == TCP_ST_SYN_RCVD) {
            EXPECT_EQ(s->snd_nxt, kIss);
        }
        DestroyTCPStream(m_, s);
    }
}

// SYN_RCVD: the ACK of our SYN-ACK establishes with cwnd 2 x mss and
// ssthresh 0 and queues the stream for accept (and tells a listening socket
// that registered IN); a full queue ends it with DENIED and an RST from the
// control list; a listener gone meanwhile ends it alike, touching no accept
// queue; the same SYN again repeats the SYN-ACK; a wildcard listener takes
// it.
TEST_F(UtcpTcpInState, SynReceived) {
    struct Case {
        const char* name;
        int listener;  // 0 none, 1 bound to 10.0.0.1, 2 bound to 0
        bool full;
        uint8_t flags;
        uint32_t seq, ack;
        uint8_t want_state, want_reason;
        bool enqueued, control;
        const char* want_log;  // the stream's counter in place of %u
    } cases[] = {
        {"ACK of our SYN", 1, false, kAck, 5001, 1001, TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED, true,
         false, "2|stream: 0:%u inserted into acceptq.\n"},
        {"accept queue full", 1, true, kAck, 5001, 1001, TCP_ST_CLOSED, TCP_CR_DENIED, false, true,
         "0|stream: 0:%u: Failed to enqueue to the listen backlog!\n"},
        {"listener gone", 0, false, kAck, 5001, 1001, TCP_ST_CLOSED, TCP_CR_DENIED, false, true,
         nullptr},
        {"wildcard listener", 2, false, kAck, 5001, 1001, TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED,
         true, false, nullptr},
        {"the SYN again", 1, false, kSyn, 5000, 0, TCP_ST_SYN_RCVD, TCP_CR_NOT_CLOSED, false, true,
         nullptr},
        {"no ACK", 1, false, 0, 5001, 0, TCP_ST_SYN_RCVD, TCP_CR_NOT_CLOSED, false, true,
         "0|stream: 0:%u (TCP_ST_SYN_RCVD): No ACK.\n"},
        {"another ACK", 1, false, kAck, 5001, 1500, TCP_ST_SYN_RCVD, TCP_CR_NOT_CLOSED, false,
         false, "0|stream: 0:%u (TCP_ST_SYN_RCVD): weird ack_seq: 1500, iss: 1000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utcp_test::RecordStreamEvents();
        utcp_test::g_wall_ms += 20000;  // past the lines' rate limit
        LogCapture log;
        TestListener l(c.listener == 2 ? 0 : LocalAddr(), htons(kLocalPort));
        l.slot.epoll = UTCP_EPOLLIN;
        l.ctx.acceptq = CreateStreamQueue(1);
        ASSERT_NE(l.ctx.acceptq, nullptr);
        tcp_stream* filler = nullptr;
        if (c.full) {
            filler = NewStream(TCP_ST_CLOSED);
            ASSERT_EQ(StreamEnqueue(l.ctx.acceptq, filler), 0);
            jxtcp_flow_remove(m_, filler);  // out of the test connection's way
        }
        if (c.listener != 0) {
            ASSERT_EQ(jxtcp_flow_insert_listener(m_, &l.ctx), 0);
        }
        tcp_stream* s = NewStream(TCP_ST_SYN_RCVD);
        ASSERT_NE(s, nullptr);
        s->send_vars->snd_una = kIss;
        s->snd_nxt = kIss + 1;
        s->send_vars->cwnd = 1;
        s->send_vars->ssthresh = 0;
        EXPECT_TRUE(Deliver(Seg(c.flags, c.seq, c.ack)).empty());
        if (c.listener != 0) jxtcp_flow_remove_listener(m_, &l.ctx);
        if (filler != nullptr) {
            EXPECT_EQ(StreamDequeue(l.ctx.acceptq), filler);
        }
        EXPECT_EQ(StreamDequeue(l.ctx.acceptq), c.enqueued ? s : nullptr);
        DestroyStreamQueue(l.ctx.acceptq);
        EXPECT_EQ(Raised(&l.slot, UTCP_EPOLLIN), c.enqueued || c.full);
        EXPECT_EQ(s->state, c.want_state);
        EXPECT_EQ(s->close_reason, c.want_reason);
        EXPECT_EQ(s->send_vars->on_control_list != 0, c.control);
        EXPECT_EQ(Lookup(), s);
        if (c.want_log != nullptr) {
            char line[160];
            snprintf(line, sizeof(line), c.want_log, s->id & 0xffffff);
            EXPECT_TRUE(log.Has(line)) << line;
        }
        if (c.ack == 1001) {
            EXPECT_EQ(s->send_vars->cwnd, 2u * kMss);
            EXPECT_EQ(s->send_vars->ssthresh, 0u);
            EXPECT_EQ(s->send_vars->snd_una, kIss + 1);
            EXPECT_EQ(s->rcv_nxt, 5001u);
        }
        if (c.flags == 0) {
            EXPECT_EQ(s->snd_nxt, kIss);
        }
        if (c.flags == kSyn) {
            EXPECT_EQ(s->rcv_nxt, 5001u);
        }
        DestroyTCPStream(m_, s);
        if (filler != nullptr) {
            jxtcp_flow_insert(m_, filler);
            DestroyTCPStream(m_, filler);
        }
    }
}

// A SYN a listener takes: the new stream records the peer's ISN and window
// and its options and goes to SYN_RCVD with the SYN-ACK queued; with RST
// as well (no ACK) it is made all the same, marked reset.
TEST_F(UtcpTcpInState, PassiveOpen) {
    TestListener l(LocalAddr(), htons(kLocalPort));
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &l.ctx), 0);
    for (uint8_t flags : {kSyn, static_cast<uint8_t>(kSyn | kRst)}) {
        SCOPED_TRACE(flags);
        PeerSegment g = Seg(flags, 300, 0);
        g.window = 29200;
        g.opts = MssOption(1400);
        auto ts = TimestampOption(40, 0);
        g.opts.insert(g.opts.end(), ts.begin(), ts.end());
        EXPECT_TRUE(Deliver(g).empty());
        tcp_stream* s = Lookup();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(m_->flow_cnt, 1u);
        EXPECT_EQ(s->socket, nullptr);
        EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);
        EXPECT_EQ(s->recv_vars->irs, 300u);
        EXPECT_EQ(s->rcv_nxt, 301u);
        EXPECT_EQ(s->send_vars->peer_wnd, 29200u);
        EXPECT_EQ(s->send_vars->cwnd, 1u);
        EXPECT_EQ(s->send_vars->mss, 1400);
        EXPECT_EQ(s->saw_timestamp, 1);
        EXPECT_EQ(s->hw_queue, 0);
        EXPECT_EQ(s->send_vars->on_control_list, 1);
        EXPECT_EQ(s->have_reset, (flags & kRst) != 0 ? 1 : 0);
        // The same SYN again: the SYN-ACK again, nothing else moves. (With
        // RST as well, the RST now ends processing in SYN_RCVD.)
        if ((flags & kRst) == 0) {
            RemoveFromControlList(m_, s);
            EXPECT_TRUE(Deliver(g).empty());
            EXPECT_EQ(Lookup(), s);
            EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);
            EXPECT_EQ(s->rcv_nxt, 301u);
            EXPECT_EQ(s->send_vars->on_control_list, 1);
        }
        DestroyTCPStream(m_, s);
    }
    jxtcp_flow_remove_listener(m_, &l.ctx);
}

// A passively opened stream sends from the core's queue its SYN's RSS hash
// names: with a queue count that is not a power of two the hash is masked
// by 511 (not 127, 255 or 1023, nor left whole) before the count divides
// it. Each row's hash tells 511 from the others: 0x100 from 127 and 255,
// 0x200 and 0x300 from 1023 and no mask.
TEST_F(UtcpTcpInState, APassiveStreamsQueueMasksTheHashBy511) {
    TestListener l(LocalAddr(), htons(kLocalPort));
    l.ctx.backlog = 4;
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &l.ctx), 0);
    // The core's queue table as it was, back also when a row fails.
    struct SavedQueues {
        explicit SavedQueues(thread_context* c) : ctx(c), cnt(c->queue_cnt) {
            memcpy(queues, c->queues, sizeof queues);
        }
        ~SavedQueues() {
            ctx->queue_cnt = cnt;
            memcpy(ctx->queues, queues, sizeof queues);
        }
        thread_context* ctx;
        uint16_t cnt;
        uint16_t queues[UTCP_MAX_HW_QUEUES];
    };
    thread_context& ctx = core_->ctx;
    SavedQueues saved(&ctx);
    struct Row {
        uint16_t queue_cnt;
        uint32_t hash;
        int index;  // into the core's queue table
    };
    const Row rows[] = {
        {3, 0x100, 1},  // 256 % 3; masked by 127 or 255: 0
        {3, 0x200, 0},  // 0 % 3; by 1023 or whole: 512 % 3 = 2
        {6, 0x100, 4},  // 256 % 6; by 127 or 255: 0
        {6, 0x300, 4},  // 256 % 6; by 1023 or whole: 768 % 6 = 0
        {5, 0xfff, 1},  // 511 % 5; by 127: 2, by 255: 0, by 1023: 3
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.queue_cnt) + " queues, hash " + std::to_string(row.hash));
        ctx.queue_cnt = row.queue_cnt;
        for (int i = 0; i < row.queue_cnt; i++) ctx.queues[i] = static_cast<uint16_t>(20 + i);
        rss_hash_ = row.hash;
        Deliver(Seg(kSyn, 300, 0));
        tcp_stream* s = Lookup();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hw_queue, 20 + row.index);
        DestroyTCPStream(m_, s);
    }
    rss_hash_ = 0;
    jxtcp_flow_remove_listener(m_, &l.ctx);
}

// The timestamp test of an established stream: an older TSval is dropped
// with an immediate ACK unless ts_recent was stored more than 24 days ago;
// a segment without the option is dropped; a newer one is taken and
// recorded. The FIN shows whether the segment went on.
TEST_F(UtcpTcpInState, Timestamps) {
    const uint32_t day24 = 2073600000u;
    struct Case {
        const char* name;
        bool option;
        uint32_t ts_val;
        uint32_t stored_ago;
        bool taken;
        uint64_t paws, no_ts;
    } cases[] = {
        {"older", true, 900, 1000, false, 1, 0},
        {"older, stored 24 days ago", true, 900, day24, false, 1, 0},
        {"older, stored longer ago", true, 900, day24 + 1, true, 0, 0},
        {"no timestamp", false, 0, 1000, false, 0, 1},
        {"newer", true, 1100, 1000, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
        ASSERT_NE(s, nullptr);
        tcp_recv_vars* rv = s->recv_vars;
        s->saw_timestamp = 1;
        rv->ts_recent = 1000;
        rv->ts_recent_wall_ms = static_cast<uint32_t>(utcp_test::g_wall_ms) - c.stored_ago;
        s->send_vars->last_ack_sent_seq = 5001;
        PeerSegment g = Seg(kFin | kAck);
        if (c.option) g.opts = TimestampOption(c.ts_val, 77);
        now_ = 500;
        EXPECT_TRUE(Deliver(g).empty());
        EXPECT_EQ(s->state, c.taken ? TCP_ST_CLOSE_WAIT : TCP_ST_ESTABLISHED);
        EXPECT_EQ(s->paws_cnt, c.paws);
        EXPECT_EQ(s->no_timestamp_cnt, c.no_ts);
        EXPECT_EQ(s->send_vars->ack_cnt, c.paws);
        if (c.taken) {
            EXPECT_EQ(rv->ts_recent, c.ts_val);
            EXPECT_EQ(rv->ts_recent_wall_ms, static_cast<uint32_t>(utcp_test::g_wall_ms));
        }
        if (c.name == std::string("newer")) {
            EXPECT_EQ(rv->ts_lastack_rcvd, 77u);
            EXPECT_EQ(rv->ts_last_ts_upd, 500u);
        }
        DestroyTCPStream(m_, s);
    }
    // An RST needs no timestamp.
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    ASSERT_NE(s, nullptr);
    s->saw_timestamp = 1;
    EXPECT_TRUE(Deliver(Seg(kRst)).empty());
    EXPECT_EQ(s->state, TCP_ST_CLOSED);
    EXPECT_EQ(s->close_reason, TCP_CR_RESET);
}

// Segments outside the window are counted per stream and core and answered
// by state: ESTABLISHED with an aggregated ACK for a window probe or old
// data and an immediate one otherwise, TIME_WAIT with the interval restarted
// and an ACK, other states with a control packet; an RST gets nothing.
TEST_F(UtcpTcpInState, OutsideTheWindow) {
    struct Case {
        const char* name;
        uint8_t state;
        uint8_t flags;
        uint32_t seq;
        size_t payload;
        uint8_t want_ack_cnt;  // after two such segments
        bool control, timewait;
    } cases[] = {
        {"window probe", TCP_ST_ESTABLISHED, kAck, 5000, 0, 1, false, false},
        {"old data", TCP_ST_ESTABLISHED, kAck, 4000, 10, 1, false, false},
        {"beyond the window", TCP_ST_ESTABLISHED, kAck, 5001 + 14601, 0, 2, false, false},
        {"beyond, TIME_WAIT", TCP_ST_TIME_WAIT, kAck, 5001 + 14601, 0, 0, true, true},
        {"beyond, CLOSE_WAIT", TCP_ST_CLOSE_WAIT, kAck, 5001 + 14601, 0, 0, true, false},
        {"RST beyond", TCP_ST_ESTABLISHED, kRst, 5001 + 14601, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_->tcp_stat = {};
        tcp_stream* s = NewStream(c.state);
        ASSERT_NE(s, nullptr);
        PeerSegment g = Seg(c.flags, c.seq);
        g.payload.assign(c.payload, 'x');
        now_ = 500;
        EXPECT_TRUE(Deliver(g).empty());
        now_ = 600;
        EXPECT_TRUE(Deliver(g).empty());
        EXPECT_EQ(s->stats.invalid_tcp_seq, 2u);
        EXPECT_EQ(m_->tcp_stat.invalid_tcp_seq, 2u);
        EXPECT_EQ(s->send_vars->ack_cnt, c.want_ack_cnt);
        EXPECT_EQ(s->send_vars->on_control_list != 0, c.control);
        EXPECT_EQ(s->on_timewait_list != 0, c.timewait);
        if (c.timewait) {
            EXPECT_EQ(s->recv_vars->ts_tw_expire, 1600u);
        }
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->rcv_nxt, 5001u);
        DestroyTCPStream(m_, s);
    }
}

// The window's right edge: a segment ending exactly at rcv_nxt + rcv_wnd is
// in it (not counted as outside) and its bytes are kept, out of order; one
// byte further is neither.
TEST_F(UtcpTcpInState, TheWindowsRightEdge) {
    for (const uint32_t past : {0u, 1u}) {
        SCOPED_TRACE(past);
        m_->tcp_stat = {};
        tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
        ASSERT_NE(s, nullptr);
        const uint32_t wnd = s->recv_vars->rcv_wnd;
        ASSERT_GT(wnd, 100u);
        PeerSegment g = Seg(kAck, s->rcv_nxt + wnd - 10 + past);
        g.payload.assign(10, 'x');
        now_ = 500;
        Deliver(g);
        EXPECT_EQ(s->stats.invalid_tcp_seq, past);
        EXPECT_EQ(s->rcv_nxt, 5001u);
        const zsock_rcv_queue* q = s->recv_vars->recv_queue;
        EXPECT_EQ(q != nullptr ? q->total_len : 0, past == 0 ? 10u : 0u);
        DestroyTCPStream(m_, s);
    }
}

}  // namespace
