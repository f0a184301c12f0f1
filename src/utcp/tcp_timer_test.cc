// The TCP timers of one core on stream records: the RTO wheel (slots, the
// overflow slot and its re-sort, deadlines armed in any order), the backoff
// by state, the retransmission limits, the time-wait and idle-timeout lists
// and the batch limits of the three checks. The turn's time is the cur_ts
// each call is given. EAL runs (the wheel and the senders live in DPDK's
// heap), through test/netns-run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "utcp/config.h"
#include "utcp/context.h"
#include "utcp/eal_fixture.h"
#include "utcp/log.h"
#include "utcp/log_capture_util.h"
#include "utcp/tcp_out.h"
#include "utcp/tcp_stream_standin_test_util.h"
#include "utcp/tcp_timer.h"
#include "utcp/tcp_zc_buffer.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::StreamOps;

// A stream record with its two variable records and an empty send queue.
struct TestStream {
    TestStream(uint32_t id, uint8_t state) {
        s.id = id;
        s.state = state;
        s.send_vars = &sv;
        s.recv_vars = &rv;
        s.on_rto_idx = -1;
        sv.rto = 1000;
        sv.mss = 1460;
        sv.nif_out = -1;
        sv.send_queue = &q;
    }
    tcp_stream s{};
    tcp_send_vars sv{};
    tcp_recv_vars rv{};
    zsock_snd_queue q{};
};

class UtcpTcpTimer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartEal({0}), "");
        memset(&CONFIG, 0, sizeof(CONFIG));
        if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
        CONFIG.max_concurrency = 1024;
        mgr_.rto_store = InitRTOHashstore();
        ASSERT_NE(mgr_.rto_store, nullptr);
        ASSERT_EQ(InitTCPSenders(&mgr_), 0);
        StreamOps() = {};
        tcp_max_syn_retry = 7;
    }
    void TearDown() override {
        FreeTCPSenders(&mgr_);
        DestroyRTOHashstore(mgr_.rto_store);
    }

    TestStream* New(uint8_t state) {
        streams_.push_back(std::make_unique<TestStream>(static_cast<uint32_t>(streams_.size() + 1), state));
        return streams_.back().get();
    }
    // Arms a stream deadline ms after cur_ts.
    void Arm(TestStream* t, uint32_t cur_ts, uint32_t deadline) {
        t->sv.ts_rto = cur_ts + deadline;
        AddtoRTOList(&mgr_, &t->s, cur_ts);
    }
    // Runs the wheel's check turn by turn from `from` to `to` (inclusive)
    // and gives the first turn at which the stream's timer fired, or 0.
    uint32_t FiredAt(TestStream* t, uint32_t from, uint32_t to) {
        const uint8_t before = t->sv.nrtx;
        for (uint32_t ts = from; ts <= to; ts++) {
            CheckRtmTimeout(&mgr_, ts, CONFIG.max_concurrency);
            if (t->sv.nrtx != before) return ts;
        }
        return 0;
    }

    utcp_manager mgr_;
    std::vector<std::unique_ptr<TestStream>> streams_;
};

// 2999 ms ahead is a wheel slot; 3000 ms ahead waits in the overflow slot,
// which the re-sort a second later moves into the wheel: it fires on time.
TEST_F(UtcpTcpTimer, WheelSlotsAndTheOverflowSlot) {
    TestStream* near = New(TCP_ST_ESTABLISHED);
    TestStream* far = New(TCP_ST_ESTABLISHED);
    const uint32_t t0 = 100000;
    Arm(near, t0, 2999);
    Arm(far, t0, 3000);
    EXPECT_EQ(near->s.on_rto_idx, 2999);
    EXPECT_EQ(far->s.on_rto_idx, static_cast<int>(RTO_HASH));
    EXPECT_EQ(mgr_.rto_armed_cnt, 2);
    for (uint32_t ts = t0; ts < t0 + 999; ts++) CheckRtmTimeout(&mgr_, ts, 1024);
    EXPECT_EQ(far->s.on_rto_idx, static_cast<int>(RTO_HASH));
    // Once the wheel's time reaches t0 + 1000 (slot 1000), the re-sort has
    // placed it 2000 slots on.
    CheckRtmTimeout(&mgr_, t0 + 999, 1024);
    EXPECT_EQ(mgr_.rto_store->rto_now_ts, t0 + 1000);
    EXPECT_EQ(far->s.on_rto_idx, 0);  // (1000 + 2000) mod 3000
    EXPECT_EQ(FiredAt(near, t0 + 1001, t0 + 2999), t0 + 2999);
    EXPECT_EQ(FiredAt(far, t0 + 3000, t0 + 3000), t0 + 3000);
    EXPECT_EQ(mgr_.rto_armed_cnt, 0);
    EXPECT_EQ(near->s.on_rto_idx, -1);
    EXPECT_EQ(far->s.on_rto_idx, -1);
}

// The wheel starts at the turn's time when it is empty, so a deadline armed
// later is placed relative to now: a shorter RTO armed after a longer one
// fires on time, and a deadline already due goes into the current slot.
TEST_F(UtcpTcpTimer, DeadlinesArmedInAnyOrderFireOnTime) {
    TestStream* a = New(TCP_ST_ESTABLISHED);
    TestStream* b = New(TCP_ST_ESTABLISHED);
    const uint32_t t0 = 7000;
    // Armed in an empty wheel, 1000 ms from now: slot 1000 of a wheel at now.
    Arm(a, t0, 1000);
    EXPECT_EQ(a->s.on_rto_idx, 1000);
    Arm(b, t0, 200);
    EXPECT_EQ(b->s.on_rto_idx, 200);
    EXPECT_EQ(FiredAt(b, t0 + 1, t0 + 3000), t0 + 200);
    EXPECT_EQ(FiredAt(a, t0 + 201, t0 + 3000), t0 + 1000);

    // Already due when armed: the slot the next check walks.
    TestStream* c = New(TCP_ST_ESTABLISHED);
    TestStream* d = New(TCP_ST_ESTABLISHED);
    Arm(c, t0 + 1001, 2000);
    const uint32_t now_slot = mgr_.rto_store->rto_now_idx;
    d->sv.ts_rto = t0 + 900;
    AddtoRTOList(&mgr_, &d->s, t0 + 1001);
    EXPECT_EQ(d->s.on_rto_idx, static_cast<int>(now_slot));
    EXPECT_EQ(FiredAt(d, t0 + 1001, t0 + 1001), t0 + 1001);
    EXPECT_EQ(FiredAt(c, t0 + 1002, t0 + 4000), t0 + 3001);
}

// SYN_SENT: 1000 doubles up to 64000 and stays; the eighth timeout (limit
// 7) ends the stream with CONN_FAIL. Each earlier one owes the SYN again.
TEST_F(UtcpTcpTimer, SynSentBackoffAndRetryLimit) {
    TestStream* t = New(TCP_ST_SYN_SENT);
    t->sv.snd_una = 5000;
    const uint32_t want[] = {2000, 4000, 8000, 16000, 32000, 64000, 64000};
    for (int i = 0; i < 7; i++) {
        t->s.snd_nxt = 5001;
        HandleRTO(&mgr_, 1000, &t->s);
        EXPECT_EQ(t->sv.rto, want[i]) << i;
        EXPECT_EQ(t->sv.nrtx, i + 1);
        EXPECT_EQ(t->s.snd_nxt, 5000u);
        EXPECT_TRUE(t->sv.on_control_list);
        RemoveFromControlList(&mgr_, &t->s);
    }
    EXPECT_TRUE(StreamOps().destroyed.empty());
    LogCapture log;
    HandleRTO(&mgr_, 1000, &t->s);
    EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
    EXPECT_EQ(t->s.close_reason, TCP_CR_CONN_FAIL);
    ASSERT_EQ(StreamOps().destroyed.size(), 1u);
    EXPECT_TRUE(log.Has("2|stream: 0:1: SYN retries<8> exceed maximum retries<7>,stream will be set closed.\n"));
    // With a socket the application learns of it instead.
    TestStream* u = New(TCP_ST_SYN_SENT);
    sock_slot sock{};
    u->s.socket = &sock;
    u->sv.nrtx = 7;
    HandleRTO(&mgr_, 1000, &u->s);
    EXPECT_EQ(u->s.close_reason, TCP_CR_CONN_FAIL);
    EXPECT_EQ(StreamOps().errors, std::vector<tcp_stream*>{&u->s});
    EXPECT_EQ(StreamOps().destroyed.size(), 1u);
}

// ESTABLISHED: (srtt / 8 + rttvar) << min(nrtx, 7); without RTT samples the
// initial 1000 ms stays, without backoff. After any timeout cwnd is one mss
// and ssthresh at least two.
TEST_F(UtcpTcpTimer, EstablishedBackoffAndCongestionWindow) {
    TestStream* t = New(TCP_ST_ESTABLISHED);
    t->rv.srtt = 80;
    t->rv.rttvar = 200;
    const uint32_t want[] = {420, 840, 1680, 3360, 6720, 13440, 26880, 26880, 26880};
    for (int i = 0; i < 9; i++) {
        HandleRTO(&mgr_, 1000, &t->s);
        EXPECT_EQ(t->sv.rto, want[i]) << i;
    }
    EXPECT_EQ(t->sv.max_nrtx, 9);
    EXPECT_TRUE(t->sv.on_send_list);

    TestStream* quiet = New(TCP_ST_CLOSE_WAIT);
    for (int i = 0; i < 5; i++) {
        HandleRTO(&mgr_, 1000, &quiet->s);
        EXPECT_EQ(quiet->sv.rto, 1000u) << i;
    }

    struct Row {
        uint32_t cwnd, peer_wnd, ssthresh;
    };
    for (Row r : {Row{10000, 3000, 2920}, Row{20000, 30000, 10000}, Row{1460, 0, 2920}}) {
        TestStream* w = New(TCP_ST_ESTABLISHED);
        w->sv.cwnd = r.cwnd;
        w->sv.peer_wnd = r.peer_wnd;
        HandleRTO(&mgr_, 1000, &w->s);
        EXPECT_EQ(w->sv.cwnd, 1460u);
        EXPECT_EQ(w->sv.ssthresh, r.ssthresh) << r.cwnd << " " << r.peer_wnd;
    }
}

// The timeout after the sixteenth retransmission: an error event for a
// stream with a socket (its state stays, nothing is armed); without a
// socket CONN_LOST, before ESTABLISHED CONN_FAIL, both destroyed.
TEST_F(UtcpTcpTimer, RetransmissionLimit) {
    TestStream* t = New(TCP_ST_ESTABLISHED);
    sock_slot sock{};
    t->s.socket = &sock;
    t->sv.snd_una = 100;
    for (int i = 0; i < 16; i++) {
        t->s.snd_nxt = 200;
        Arm(t, 0, 10);
        EXPECT_EQ(FiredAt(t, 0, 10), 10u) << i;
        RemoveFromSendList(&mgr_, &t->s);
    }
    EXPECT_EQ(t->sv.nrtx, 16);
    EXPECT_TRUE(StreamOps().errors.empty());
    Arm(t, 0, 10);
    LogCapture log;
    for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(&mgr_, ts, 1024);
    EXPECT_EQ(StreamOps().errors, std::vector<tcp_stream*>{&t->s});
    EXPECT_EQ(t->s.state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(t->s.close_reason, TCP_CR_NOT_CLOSED);
    EXPECT_EQ(t->s.on_rto_idx, -1);
    EXPECT_FALSE(t->sv.on_send_list);
    EXPECT_EQ(log.CountPrefix("2|stream<state:4,sock:"), 1);

    struct Row {
        uint8_t state;
        uint8_t reason;
    };
    for (Row r : {Row{TCP_ST_ESTABLISHED, TCP_CR_CONN_LOST}, Row{TCP_ST_SYN_RCVD, TCP_CR_CONN_FAIL}}) {
        TestStream* u = New(r.state);
        u->sv.nrtx = 16;
        StreamOps() = {};
        HandleRTO(&mgr_, 0, &u->s);
        EXPECT_EQ(u->s.state, TCP_ST_CLOSED);
        EXPECT_EQ(u->s.close_reason, r.reason);
        EXPECT_EQ(StreamOps().destroyed, std::vector<tcp_stream*>{&u->s});
    }
    // A stream being closed is left alone.
    TestStream* closing = New(TCP_ST_ESTABLISHED);
    closing->s.close_reason = TCP_CR_RESET;
    HandleRTO(&mgr_, 0, &closing->s);
    EXPECT_EQ(closing->sv.nrtx, 0);
}

// The closing states resend the FIN, or the data first when some lies
// before it (the FIN then waits for the data).
TEST_F(UtcpTcpTimer, ClosingStatesResendDataBeforeTheFin) {
    TestStream* data = New(TCP_ST_FIN_WAIT_1);
    data->sv.snd_una = 100;
    data->s.snd_nxt = 301;
    data->sv.fss = 300;
    AddtoControlList(&mgr_, &data->s, 0);
    HandleRTO(&mgr_, 0, &data->s);
    EXPECT_EQ(data->s.snd_nxt, 100u);
    EXPECT_FALSE(data->sv.on_control_list);
    EXPECT_TRUE(data->s.control_wait);
    EXPECT_TRUE(data->sv.on_send_list);

    TestStream* fin = New(TCP_ST_LAST_ACK);
    fin->sv.snd_una = 300;
    fin->s.snd_nxt = 301;
    fin->sv.fss = 300;
    HandleRTO(&mgr_, 0, &fin->s);
    EXPECT_EQ(fin->s.snd_nxt, 300u);
    EXPECT_TRUE(fin->sv.on_control_list);
    EXPECT_FALSE(fin->sv.on_send_list);

    // SYN_RCVD after an RST goes; otherwise the SYN-ACK again.
    TestStream* reset = New(TCP_ST_SYN_RCVD);
    reset->s.have_reset = 1;
    HandleRTO(&mgr_, 0, &reset->s);
    EXPECT_EQ(StreamOps().destroyed, std::vector<tcp_stream*>{&reset->s});
    TestStream* synack = New(TCP_ST_SYN_RCVD);
    HandleRTO(&mgr_, 0, &synack->s);
    EXPECT_TRUE(synack->sv.on_control_list);
}

// Progress restarts the count and the timer from now; with nothing
// outstanding the stream is disarmed.
TEST_F(UtcpTcpTimer, UpdateRetransmissionTimer) {
    TestStream* t = New(TCP_ST_ESTABLISHED);
    t->sv.snd_una = 10;
    t->s.snd_nxt = 20;
    t->sv.nrtx = 3;
    t->sv.rto = 500;
    Arm(t, 0, 100);
    UpdateRetransmissionTimer(&mgr_, &t->s, 50);
    EXPECT_EQ(t->sv.nrtx, 0);
    EXPECT_EQ(t->sv.ts_rto, 550u);
    // Alone on the wheel: it starts again at 50.
    EXPECT_EQ(mgr_.rto_store->rto_now_ts, 50u);
    EXPECT_EQ(t->s.on_rto_idx, 500);
    EXPECT_EQ(mgr_.rto_armed_cnt, 1);
    t->sv.snd_una = 20;
    UpdateRetransmissionTimer(&mgr_, &t->s, 60);
    EXPECT_EQ(t->s.on_rto_idx, -1);
    EXPECT_EQ(mgr_.rto_armed_cnt, 0);
}

// Time-wait: expiry order, a move to the tail when added again, never on
// the wheel at the same time; with tcp_timewait 0 the stream closes at the
// first check after its last ACK has left the control list.
TEST_F(UtcpTcpTimer, TimeWait) {
    CONFIG.tcp_timewait = 0;
    TestStream* t = New(TCP_ST_TIME_WAIT);
    Arm(t, 0, 100);
    LogCapture log;
    AddtoControlList(&mgr_, &t->s, 0);
    AddtoTimewaitList(&mgr_, &t->s, 0);
    EXPECT_TRUE(log.Has("0|Stream 0:1: cannot be in both timewait and rto list.\n"));
    EXPECT_EQ(t->s.on_rto_idx, -1);
    EXPECT_EQ(mgr_.rto_armed_cnt, 0);
    EXPECT_TRUE(t->s.on_timewait_list);
    EXPECT_EQ(mgr_.timewait_list_cnt, 1);
    AddtoRTOList(&mgr_, &t->s, 0);
    EXPECT_TRUE(log.Has("0|Stream 0:1: cannot be in both rto and timewait list.\n"));
    EXPECT_EQ(t->s.on_rto_idx, -1);

    CheckTimewaitExpire(&mgr_, 0, 1024);
    EXPECT_TRUE(StreamOps().destroyed.empty());  // its ACK is still owed
    RemoveFromControlList(&mgr_, &t->s);  // the ACK went out
    CheckTimewaitExpire(&mgr_, 1, 1024);
    EXPECT_EQ(StreamOps().destroyed, std::vector<tcp_stream*>{&t->s});
    EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
    EXPECT_EQ(t->s.close_reason, TCP_CR_CLOSE);
    EXPECT_EQ(mgr_.timewait_list_cnt, 0);
    EXPECT_FALSE(t->s.on_timewait_list);
    EXPECT_EQ(mgr_.timewait_check_cnt, 2u);

    CONFIG.tcp_timewait = 60000;
    TestStream* a = New(TCP_ST_TIME_WAIT);
    TestStream* b = New(TCP_ST_TIME_WAIT);
    AddtoTimewaitList(&mgr_, &a->s, 1000);
    AddtoTimewaitList(&mgr_, &b->s, 2000);
    AddtoTimewaitList(&mgr_, &a->s, 3000);  // again: to the tail, counted once
    EXPECT_EQ(mgr_.timewait_list_cnt, 2);
    EXPECT_EQ(mgr_.timewait_list.head, &b->s);
    CheckTimewaitExpire(&mgr_, 61999, 1024);
    EXPECT_EQ(StreamOps().destroyed.size(), 1u);
    CheckTimewaitExpire(&mgr_, 62000, 1024);
    EXPECT_EQ(StreamOps().destroyed.back(), &b->s);
    CheckTimewaitExpire(&mgr_, 63000, 1024);
    EXPECT_EQ(StreamOps().destroyed.back(), &a->s);
    EXPECT_EQ(mgr_.timewait_list_cnt, 0);
    EXPECT_EQ(mgr_.timewait_list.head, nullptr);
}

// tcp_timeout 30 s: 30,000 ms without traffic raise an error event (a
// stream without socket goes); one that keeps exchanging segments, each
// moving it to the tail, never times out.
TEST_F(UtcpTcpTimer, IdleTimeout) {
    CONFIG.tcp_timeout = 30000;
    sock_slot sock{};
    TestStream* idle = New(TCP_ST_ESTABLISHED);
    idle->s.socket = &sock;
    TestStream* busy = New(TCP_ST_ESTABLISHED);
    busy->s.socket = &sock;
    TestStream* orphan = New(TCP_ST_ESTABLISHED);
    for (TestStream* t : {idle, busy, orphan}) {
        t->s.last_activity_ts = 1000;
        AddtoTimeoutList(&mgr_, &t->s);
    }
    AddtoTimeoutList(&mgr_, &idle->s);
    EXPECT_EQ(mgr_.timeout_list_cnt, 3);
    for (uint32_t ts = 1000; ts < 31000; ts += 100) {
        if (ts % 10000 == 0) {
            busy->s.last_activity_ts = ts;
            UpdateTimeoutList(&mgr_, &busy->s);
        }
        CheckConnectionTimeout(&mgr_, ts, 1024);
    }
    EXPECT_TRUE(StreamOps().errors.empty());
    EXPECT_TRUE(StreamOps().destroyed.empty());
    CheckConnectionTimeout(&mgr_, 31000, 1024);
    EXPECT_EQ(StreamOps().errors, std::vector<tcp_stream*>{&idle->s});
    EXPECT_EQ(StreamOps().destroyed, std::vector<tcp_stream*>{&orphan->s});
    EXPECT_EQ(idle->s.state, TCP_ST_CLOSED);
    EXPECT_EQ(idle->s.close_reason, TCP_CR_TIMEDOUT);
    EXPECT_FALSE(idle->s.on_timeout_list);
    EXPECT_EQ(mgr_.timeout_list_cnt, 1);
    for (uint32_t ts = 31000; ts < 100000; ts += 1000) {
        busy->s.last_activity_ts = ts;
        UpdateTimeoutList(&mgr_, &busy->s);
        CheckConnectionTimeout(&mgr_, ts + 500, 1024);
    }
    EXPECT_EQ(busy->s.state, TCP_ST_ESTABLISHED);
    RemoveFromTimeoutList(&mgr_, &busy->s);
    EXPECT_EQ(mgr_.timeout_list_cnt, 0);
}

// Each check handles at most its limit of streams per turn and leaves the
// rest for the next.
TEST_F(UtcpTcpTimer, ChecksStopAtTheirBatchLimit) {
    CONFIG.tcp_timewait = 0;
    CONFIG.tcp_timeout = 1000;
    std::vector<TestStream*> rto, tw, idle;
    for (int i = 0; i < 5; i++) {
        rto.push_back(New(TCP_ST_ESTABLISHED));
        Arm(rto.back(), 0, 10);
        tw.push_back(New(TCP_ST_TIME_WAIT));
        AddtoTimewaitList(&mgr_, &tw.back()->s, 0);
        idle.push_back(New(TCP_ST_ESTABLISHED));
        AddtoTimeoutList(&mgr_, &idle.back()->s);
    }
    auto fired = [&] {
        int n = 0;
        for (TestStream* t : rto) n += t->sv.nrtx;
        return n;
    };
    for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(&mgr_, ts, 2);
    EXPECT_EQ(fired(), 2);
    EXPECT_EQ(mgr_.rto_armed_cnt, 3);
    CheckRtmTimeout(&mgr_, 11, 2);
    EXPECT_EQ(fired(), 4);
    CheckRtmTimeout(&mgr_, 12, 2);
    EXPECT_EQ(fired(), 5);
    EXPECT_EQ(mgr_.rto_armed_cnt, 0);

    CheckTimewaitExpire(&mgr_, 5, 2);
    EXPECT_EQ(mgr_.timewait_list_cnt, 3);
    CheckTimewaitExpire(&mgr_, 6, 2);
    CheckTimewaitExpire(&mgr_, 7, 2);
    EXPECT_EQ(mgr_.timewait_list_cnt, 0);

    CheckConnectionTimeout(&mgr_, 5000, 2);
    EXPECT_EQ(mgr_.timeout_list_cnt, 3);
    CheckConnectionTimeout(&mgr_, 5001, 2);
    CheckConnectionTimeout(&mgr_, 5002, 2);
    EXPECT_EQ(mgr_.timeout_list_cnt, 0);
    EXPECT_EQ(StreamOps().destroyed.size(), 10u);
}

}  // namespace
