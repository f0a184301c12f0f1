// The TCP timers of one core on stream records: the RTO wheel (slots, the
// overflow slot and its re-sort, deadlines armed in any order), the backoff
// by state, the limits and the idle timeout of a stream with a socket, the batch
// limit of the wheel's check (the cases that destroy streams run on the
// stream bed, tcp_timer_eal_test.cc). The turn's time is the cur_ts
// each call is given. EAL runs (the wheel and the senders live in DPDK's
// heap), through test/netns-run.
#include "utcp/tcp/tcp_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/testing/tcp_record_test_util.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::TestStream;

class UtcpTcpTimer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartEal({0}), "");
        memset(&CONFIG, 0, sizeof(CONFIG));
        if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
        CONFIG.max_concurrency = 1024;
        bed_ = std::make_unique<utcp_test::TcpManagerBed>();
        ASSERT_TRUE(bed_->ok);
        tcp_max_syn_retry = 7;
    }
    utcp_manager* M() { return bed_->mgr; }
    TestStream* New(uint8_t state) {
        streams_.push_back(
            std::make_unique<TestStream>(static_cast<uint32_t>(streams_.size() + 1), state));
        return streams_.back().get();
    }
    // Arms a stream deadline ms after cur_ts.
    void Arm(TestStream* t, uint32_t cur_ts, uint32_t deadline) {
        t->sv.ts_rto = cur_ts + deadline;
        AddtoRTOList(M(), &t->s, cur_ts);
    }
    // Runs the wheel's check turn by turn from `from` to `to` (inclusive)
    // and gives the first turn at which the stream's timer fired, or 0.
    uint32_t FiredAt(TestStream* t, uint32_t from, uint32_t to) {
        const uint8_t before = t->sv.nrtx;
        for (uint32_t ts = from; ts <= to; ts++) {
            CheckRtmTimeout(M(), ts, CONFIG.max_concurrency);
            if (t->sv.nrtx != before) return ts;
        }
        return 0;
    }

    // The error event's line is rate-limited per call site on the wall
    // clock: moved a window on, so that the next one shows whatever ran
    // before in this process.
    void FreshLogWindow() {
        utcp_set_wall_clock([] { return wall_ms_.load(); });
        wall_ms_ += UTCP_LOG_LIMIT_WINDOW_MS;
    }
    void TearDown() override { utcp_set_wall_clock(nullptr); }
    static inline std::atomic<uint64_t> wall_ms_{1000000};

    // A stream with a socket that a timer gave up on: closed for reason,
    // the error event logged once on the closed stream, nothing left owed.
    void ExpectClosedOffTheSenders(TestStream* t, uint8_t reason, const LogCapture& log) {
        EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
        EXPECT_EQ(t->s.close_reason, reason);
        const std::string event = "2|stream:0:" + std::to_string(t->s.id) + " dport/sport";
        const std::string closed = ",state:0,close_reason:" + std::to_string(reason) + ",";
        int events = 0;
        for (const std::string& line : log.Lines()) {
            if (line.rfind(event, 0) == 0 && line.find(closed) != std::string::npos) events++;
        }
        EXPECT_EQ(events, 1);
        EXPECT_EQ(log.CountPrefix(event), 1);
        EXPECT_FALSE(t->sv.on_control_list);
        EXPECT_FALSE(t->sv.on_send_list);
        EXPECT_FALSE(t->sv.on_ack_list);
        EXPECT_EQ(M()->default_sender->control_list_cnt, 0);
        EXPECT_EQ(M()->default_sender->send_list_cnt, 0);
        EXPECT_EQ(M()->default_sender->ack_list_cnt, 0);
        EXPECT_EQ(t->s.on_rto_idx, -1);
        EXPECT_EQ(M()->rto_armed_cnt, 0);
    }

    std::unique_ptr<utcp_test::TcpManagerBed> bed_;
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
    EXPECT_EQ(M()->rto_armed_cnt, 2);
    for (uint32_t ts = t0; ts < t0 + 999; ts++) CheckRtmTimeout(M(), ts, 1024);
    EXPECT_EQ(far->s.on_rto_idx, static_cast<int>(RTO_HASH));
    // Once the wheel's time reaches t0 + 1000 (slot 1000), the re-sort has
    // placed it 2000 slots on.
    CheckRtmTimeout(M(), t0 + 999, 1024);
    EXPECT_EQ(M()->rto_store->rto_now_ts, t0 + 1000);
    EXPECT_EQ(far->s.on_rto_idx, 0);  // (1000 + 2000) mod 3000
    EXPECT_EQ(FiredAt(near, t0 + 1001, t0 + 2999), t0 + 2999);
    EXPECT_EQ(FiredAt(far, t0 + 3000, t0 + 3000), t0 + 3000);
    EXPECT_EQ(M()->rto_armed_cnt, 0);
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
    const uint32_t now_slot = M()->rto_store->rto_now_idx;
    d->sv.ts_rto = t0 + 900;
    AddtoRTOList(M(), &d->s, t0 + 1001);
    EXPECT_EQ(d->s.on_rto_idx, static_cast<int>(now_slot));
    EXPECT_EQ(FiredAt(d, t0 + 1001, t0 + 1001), t0 + 1001);
    EXPECT_EQ(FiredAt(c, t0 + 1002, t0 + 4000), t0 + 3001);
}

// SYN_SENT: 1000 doubles up to 64000 and stays; each timeout owes the SYN
// again. The eighth (limit 7) ends it with CONN_FAIL: with a socket the
// application learns through an error event (streams without one go; the
// stream bed's cases show it).
TEST_F(UtcpTcpTimer, SynSentBackoffAndRetryLimit) {
    TestStream* t = New(TCP_ST_SYN_SENT);
    sock_slot sock{};
    t->s.socket = &sock;
    t->sv.snd_una = 5000;
    const uint32_t want[] = {2000, 4000, 8000, 16000, 32000, 64000, 64000};
    for (int i = 0; i < 7; i++) {
        t->s.snd_nxt = 5001;
        HandleRTO(M(), 1000, &t->s);
        EXPECT_EQ(t->sv.rto, want[i]) << i;
        EXPECT_EQ(t->sv.nrtx, i + 1);
        EXPECT_EQ(t->s.snd_nxt, 5000u);
        EXPECT_TRUE(t->sv.on_control_list);
        RemoveFromControlList(M(), &t->s);
    }
    EXPECT_EQ(t->s.close_reason, TCP_CR_NOT_CLOSED);
    LogCapture log;
    HandleRTO(M(), 1000, &t->s);
    EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
    EXPECT_EQ(t->s.close_reason, TCP_CR_CONN_FAIL);
    EXPECT_FALSE(t->sv.on_control_list);
    EXPECT_TRUE(log.Has(
        "2|stream: 0:1: SYN retries<8> exceed maximum retries<7>,stream will be set closed.\n"));
    EXPECT_EQ(log.CountPrefix("2|stream:0:1 dport/sport"), 1);  // the error event
}

// ESTABLISHED: (srtt / 8 + rttvar) << min(nrtx, 7), the sum at least
// 200 ms, so that a stream without RTT samples backs off too. After any
// timeout cwnd is one mss and ssthresh at least two.
TEST_F(UtcpTcpTimer, EstablishedBackoffAndCongestionWindow) {
    TestStream* t = New(TCP_ST_ESTABLISHED);
    t->rv.srtt = 80;
    t->rv.rttvar = 200;
    const uint32_t want[] = {420, 840, 1680, 3360, 6720, 13440, 26880, 26880, 26880};
    for (int i = 0; i < 9; i++) {
        HandleRTO(M(), 1000, &t->s);
        EXPECT_EQ(t->sv.rto, want[i]) << i;
    }
    EXPECT_EQ(t->sv.max_nrtx, 9);
    EXPECT_TRUE(t->sv.on_send_list);

    // Estimator terms as large as a peer's timestamps can make them: the
    // timeout is capped, never wrapped, and its deadline lies ahead.
    for (uint32_t rttvar : {0x40000000u, 0xffffffffu}) {
        TestStream* big = New(TCP_ST_ESTABLISHED);
        big->rv.srtt = 0xfffffff8u;
        big->rv.rttvar = rttvar;
        for (int i = 0; i < 8; i++) {
            HandleRTO(M(), 1000, &big->s);
            EXPECT_EQ(big->sv.rto, TCP_RTO_CEIL) << rttvar << " " << i;
        }
        RemoveFromSendList(M(), &big->s);
        Arm(big, 1000, big->sv.rto);
        EXPECT_EQ(big->s.on_rto_idx, static_cast<int>(RTO_HASH));
        RemoveFromRTOList(M(), &big->s);
    }

    // No RTT samples (srtt and rttvar 0): the 200 ms floor is shifted.
    TestStream* quiet = New(TCP_ST_CLOSE_WAIT);
    const uint32_t floor_want[] = {400, 800, 1600, 3200, 6400, 12800, 25600, 25600};
    for (int i = 0; i < 8; i++) {
        HandleRTO(M(), 1000, &quiet->s);
        EXPECT_EQ(quiet->sv.rto, floor_want[i]) << i;
    }

    struct Row {
        uint32_t cwnd, peer_wnd, ssthresh;
    };
    for (Row r : {Row{10000, 3000, 2920}, Row{20000, 30000, 10000}, Row{1460, 0, 2920}}) {
        TestStream* w = New(TCP_ST_ESTABLISHED);
        w->sv.cwnd = r.cwnd;
        w->sv.peer_wnd = r.peer_wnd;
        HandleRTO(M(), 1000, &w->s);
        EXPECT_EQ(w->sv.cwnd, 1460u);
        EXPECT_EQ(w->sv.ssthresh, r.ssthresh) << r.cwnd << " " << r.peer_wnd;
    }
}

// The timeout after the sixteenth retransmission, on a stream with a
// socket: the stream is closed as lost (what SO_ERROR reads as ETIMEDOUT)
// before the error event tells the application, off the wheel and off the
// sender lists (a closed stream there would be sent an RST and freed under
// its socket). A stream being closed is left alone.
TEST_F(UtcpTcpTimer, RetransmissionLimitWithASocket) {
    struct Row {
        const char* name;
        uint8_t state;
        bool owes_control;  // a control packet still queued at the limit
    };
    for (const Row& r : {Row{"established", TCP_ST_ESTABLISHED, false},
                         Row{"established, ACK owed", TCP_ST_ESTABLISHED, true},
                         Row{"close-wait", TCP_ST_CLOSE_WAIT, false}}) {
        SCOPED_TRACE(r.name);
        TestStream* t = New(r.state);
        sock_slot sock{};
        t->s.socket = &sock;
        t->sv.snd_una = 100;
        const std::string id = "0:" + std::to_string(t->s.id);
        LogCapture log;
        for (int i = 0; i < 16; i++) {
            t->s.snd_nxt = 200;
            Arm(t, 0, 10);
            EXPECT_EQ(FiredAt(t, 0, 10), 10u) << i;
            RemoveFromSendList(M(), &t->s);
        }
        EXPECT_EQ(t->sv.nrtx, 16);
        EXPECT_EQ(t->s.state, r.state);
        EXPECT_EQ(log.CountPrefix("2|stream:" + id + " dport/sport"), 0);
        t->s.snd_nxt = 200;
        AddtoSendList(M(), &t->s);
        if (r.owes_control) AddtoControlList(M(), &t->s, 0);
        Arm(t, 0, 10);
        for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 1024);
        EXPECT_EQ(log.CountPrefix("2|stream<state:" + std::to_string(r.state) + ",sock:"), 1);
        // The event is raised on the closed stream.
        EXPECT_EQ(log.CountPrefix("2|stream:" + id + " dport/sport"), 1);
        int closed_events = 0;
        for (const std::string& line : log.Lines()) {
            if (line.rfind("2|stream:" + id + " dport/sport", 0) == 0 &&
                line.find(",state:0,close_reason:4,") != std::string::npos)
                closed_events++;
        }
        EXPECT_EQ(closed_events, 1);
        EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
        EXPECT_EQ(t->s.close_reason, TCP_CR_CONN_LOST);
        EXPECT_EQ(t->s.on_rto_idx, -1);
        EXPECT_EQ(M()->rto_armed_cnt, 0);
        EXPECT_FALSE(t->sv.on_send_list);
        EXPECT_FALSE(t->sv.on_control_list);
        EXPECT_EQ(M()->default_sender->send_list_cnt, 0);
        EXPECT_EQ(M()->default_sender->control_list_cnt, 0);
        // Closed: a later timeout leaves it as it is.
        HandleRTO(M(), 20, &t->s);
        EXPECT_EQ(t->sv.nrtx, 16);
        EXPECT_FALSE(t->sv.on_send_list);
    }

    TestStream* closing = New(TCP_ST_ESTABLISHED);
    closing->s.close_reason = TCP_CR_RESET;
    HandleRTO(M(), 0, &closing->s);
    EXPECT_EQ(closing->sv.nrtx, 0);
    EXPECT_FALSE(closing->sv.on_send_list);
}

// The idle timeout of a stream with a socket, with something still owed on
// it: data on the send list, an ACK, a control packet, unacknowledged data
// on the wheel. Closed as timed out (SO_ERROR's ETIMEDOUT) and told, and off
// every sender list and the wheel: the sender would answer a closed stream
// with an RST and free it while the socket still names it.
TEST_F(UtcpTcpTimer, IdleTimeoutWithASocket) {
    struct Row {
        const char* name;
        uint8_t state;
        bool send, ack, control, armed;
    };
    CONFIG.tcp_timeout = 30000;
    for (const Row& r : {Row{"data owed", TCP_ST_ESTABLISHED, true, false, false, true},
                         Row{"ACK owed", TCP_ST_ESTABLISHED, false, true, false, false},
                         Row{"control owed", TCP_ST_ESTABLISHED, false, false, true, false},
                         Row{"close-wait, all owed", TCP_ST_CLOSE_WAIT, true, true, true, true}}) {
        SCOPED_TRACE(r.name);
        TestStream* t = New(r.state);
        sock_slot sock{};
        t->s.socket = &sock;
        t->s.last_activity_ts = 1000;
        t->sv.snd_una = 100;
        t->s.snd_nxt = 200;
        AddtoTimeoutList(M(), &t->s);
        if (r.send) AddtoSendList(M(), &t->s);
        if (r.ack) EnqueueACK(M(), &t->s, 1000, ACK_NOW);
        if (r.control) AddtoControlList(M(), &t->s, 1000);
        if (r.armed) Arm(t, 1000, 60000);
        LogCapture log;
        CheckConnectionTimeout(M(), 30999, 1024);
        EXPECT_EQ(t->s.state, r.state);
        FreshLogWindow();
        CheckConnectionTimeout(M(), 31000, 1024);
        ExpectClosedOffTheSenders(t, TCP_CR_TIMEDOUT, log);
        EXPECT_FALSE(t->s.on_timeout_list);
        EXPECT_EQ(M()->timeout_list_cnt, 0);
    }
}

// The SYN retry limit of a connecting socket whose SYN is still queued (the
// port took nothing on the last turn): closed as failed and told, off the
// control list and the wheel, as the idle timeout leaves it.
TEST_F(UtcpTcpTimer, SynRetryLimitWithASocket) {
    TestStream* t = New(TCP_ST_SYN_SENT);
    sock_slot sock{};
    t->s.socket = &sock;
    t->sv.snd_una = 5000;
    t->sv.nrtx = 7;
    t->s.snd_nxt = 5001;
    AddtoControlList(M(), &t->s, 0);
    Arm(t, 0, 10);
    LogCapture log;
    FreshLogWindow();
    for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 1024);
    EXPECT_TRUE(log.Has(
        "2|stream: 0:1: SYN retries<8> exceed maximum retries<7>,stream will be set closed.\n"));
    ExpectClosedOffTheSenders(t, TCP_CR_CONN_FAIL, log);
}

// A stream whose peer sends no timestamps, on the wheel turn by turn from
// its first send: the gaps between timeouts grow from the 200 ms floor and
// stop at a shift of 7, and the timeout after the sixteenth retransmission
// closes it, 282.2 s after the first send (not 17 s of unchanged 1 s
// timeouts).
TEST_F(UtcpTcpTimer, BackoffWithoutRttSamplesUntilTheLimit) {
    TestStream* t = New(TCP_ST_ESTABLISHED);
    sock_slot sock{};
    t->s.socket = &sock;
    t->sv.snd_una = 100;
    const uint32_t want[] = {1000, 400,   800,   1600,  3200,  6400,  12800, 25600, 25600,
                             25600, 25600, 25600, 25600, 25600, 25600, 25600, 25600};
    uint32_t now = 5000;
    uint32_t first = now;
    for (size_t i = 0; i < std::size(want); i++) {
        // As the resend does: armed rto after the segment leaves.
        t->s.snd_nxt = 200;
        Arm(t, now, t->sv.rto);
        const uint8_t before = t->sv.nrtx;
        uint32_t fired = 0;
        for (uint32_t ts = now + 1; ts <= now + 30000 && fired == 0; ts++) {
            CheckRtmTimeout(M(), ts, 1024);
            if (t->sv.nrtx != before || t->s.state == TCP_ST_CLOSED) fired = ts;
        }
        ASSERT_NE(fired, 0u) << i;
        EXPECT_EQ(fired - now, want[i]) << i;
        now = fired;
        RemoveFromSendList(M(), &t->s);
    }
    EXPECT_EQ(now - first, 282200u);
    EXPECT_EQ(t->s.state, TCP_ST_CLOSED);
    EXPECT_EQ(t->s.close_reason, TCP_CR_CONN_LOST);
    EXPECT_EQ(t->sv.max_nrtx, 16);
}

// The closing states resend the FIN, or the data first when some lies
// before it (the FIN then waits for the data).
TEST_F(UtcpTcpTimer, ClosingStatesResendDataBeforeTheFin) {
    TestStream* data = New(TCP_ST_FIN_WAIT_1);
    data->sv.snd_una = 100;
    data->s.snd_nxt = 301;
    data->sv.fss = 300;
    AddtoControlList(M(), &data->s, 0);
    HandleRTO(M(), 0, &data->s);
    EXPECT_EQ(data->s.snd_nxt, 100u);
    EXPECT_FALSE(data->sv.on_control_list);
    EXPECT_TRUE(data->s.control_wait);
    EXPECT_TRUE(data->sv.on_send_list);

    TestStream* fin = New(TCP_ST_LAST_ACK);
    fin->sv.snd_una = 300;
    fin->s.snd_nxt = 301;
    fin->sv.fss = 300;
    HandleRTO(M(), 0, &fin->s);
    EXPECT_EQ(fin->s.snd_nxt, 300u);
    EXPECT_TRUE(fin->sv.on_control_list);
    EXPECT_FALSE(fin->sv.on_send_list);

    // SYN_RCVD: the SYN-ACK again.
    TestStream* synack = New(TCP_ST_SYN_RCVD);
    HandleRTO(M(), 0, &synack->s);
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
    UpdateRetransmissionTimer(M(), &t->s, 50);
    EXPECT_EQ(t->sv.nrtx, 0);
    EXPECT_EQ(t->sv.ts_rto, 550u);
    // Alone on the wheel: it starts again at 50.
    EXPECT_EQ(M()->rto_store->rto_now_ts, 50u);
    EXPECT_EQ(t->s.on_rto_idx, 500);
    EXPECT_EQ(M()->rto_armed_cnt, 1);
    t->sv.snd_una = 20;
    UpdateRetransmissionTimer(M(), &t->s, 60);
    EXPECT_EQ(t->s.on_rto_idx, -1);
    EXPECT_EQ(M()->rto_armed_cnt, 0);
}

// The wheel's check handles at most its limit of streams per turn; the
// rest of the slot is walked at the next turn.
TEST_F(UtcpTcpTimer, RtoCheckStopsAtItsBatchLimit) {
    std::vector<TestStream*> rto;
    for (int i = 0; i < 5; i++) {
        rto.push_back(New(TCP_ST_ESTABLISHED));
        Arm(rto.back(), 0, 10);
    }
    auto fired = [&] {
        int n = 0;
        for (TestStream* t : rto) n += t->sv.nrtx;
        return n;
    };
    for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 2);
    EXPECT_EQ(fired(), 2);
    EXPECT_EQ(M()->rto_armed_cnt, 3);
    CheckRtmTimeout(M(), 11, 2);
    EXPECT_EQ(fired(), 4);
    CheckRtmTimeout(M(), 12, 2);
    EXPECT_EQ(fired(), 5);
    EXPECT_EQ(M()->rto_armed_cnt, 0);
    EXPECT_EQ(M()->rto_check_cnt, 13u);
}

}  // namespace
