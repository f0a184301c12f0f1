// The TCP timers on real streams of the stream bed (stream_bed.h), for the
// cases that end them: the SYN retry limit, the retransmission limit without
// a socket and, for a connecting socket, past a SYN retry limit of 16 or
// more, time-wait expiry, the idle timeout and the batch limits of the
// last two checks. A destroyed stream gives its flow back (flow_cnt).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/stream_bed.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/testing/tcp_record_test_util.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::StreamBed;

uint32_t Ip(const char* s) { return inet_addr(s); }

class UtcpTcpTimerStreams : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
        bed_ = std::make_unique<StreamBed>();
        if (!bed_->error.empty()) GTEST_SKIP() << bed_->error;
        timers_ = std::make_unique<utcp_test::TcpManagerBed>(bed_->mgr);
        ASSERT_TRUE(timers_->ok);
        tcp_max_syn_retry = 7;
        InitializeTCPStreamManager();
    }
    void TearDown() override {
        if (bed_ != nullptr && bed_->error.empty()) DestroyResidueFlows(M());
        timers_.reset();
        bed_.reset();
        utcp_set_wall_clock(nullptr);
    }
    utcp_manager* M() { return bed_->mgr; }
    // A stream 10.0.0.1:5000+n -> 10.0.0.2:80 in the given state.
    tcp_stream* New(uint8_t state, sock_slot* socket = nullptr) {
        tcp_stream* s =
            CreateTCPStream(M(), socket, 0, Ip("10.0.0.1"),
                            htons(static_cast<uint16_t>(5000 + n_++)), Ip("10.0.0.2"), htons(80));
        EXPECT_NE(s, nullptr);
        if (s != nullptr) s->state = state;
        return s;
    }

    // The error event's line is rate-limited per call site on the wall
    // clock: moved a window on, so that the next one shows whatever ran
    // before in this process.
    void FreshLogWindow() {
        utcp_set_wall_clock([] { return wall_ms_.load(); });
        wall_ms_ += UTCP_LOG_LIMIT_WINDOW_MS;
    }
    static inline std::atomic<uint64_t> wall_ms_{1000000};

    std::unique_ptr<StreamBed> bed_;
    std::unique_ptr<utcp_test::TcpManagerBed> timers_;
    int n_ = 0;
};

// The eighth SYN timeout of a stream without socket, the timeout after the
// sixteenth retransmission (ESTABLISHED: CONN_LOST; before it: CONN_FAIL),
// and a SYN_RCVD stream that has seen an RST: each stream goes.
TEST_F(UtcpTcpTimerStreams, LimitsEndStreamsWithoutASocket) {
    tcp_stream* syn = New(TCP_ST_SYN_SENT);
    ASSERT_NE(syn, nullptr);
    for (int i = 0; i < 7; i++) HandleRTO(M(), 0, syn);
    EXPECT_EQ(syn->send_vars->rto, 64000u);
    EXPECT_TRUE(syn->send_vars->on_control_list);
    EXPECT_EQ(M()->flow_cnt, 1u);
    HandleRTO(M(), 0, syn);
    EXPECT_EQ(M()->flow_cnt, 0u);
    // It left the control list with it.
    EXPECT_EQ(M()->default_sender->control_list_cnt, 0);
    EXPECT_EQ(M()->default_sender->control_list.head, nullptr);

    for (uint8_t state : {TCP_ST_ESTABLISHED, TCP_ST_SYN_RCVD, TCP_ST_CLOSE_WAIT}) {
        tcp_stream* s = New(state);
        ASSERT_NE(s, nullptr);
        s->send_vars->nrtx = 16;
        s->send_vars->ts_rto = 10;
        AddtoRTOList(M(), s, 0);
        LogCapture log;
        for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 1024);
        EXPECT_EQ(M()->flow_cnt, 0u) << int{state};
        EXPECT_EQ(M()->rto_armed_cnt, 0);
        EXPECT_EQ(log.CountPrefix("2|stream<state:" + std::to_string(state) + ",sock:(nil)>:0:"),
                  1);
    }

    tcp_stream* reset = New(TCP_ST_SYN_RCVD);
    ASSERT_NE(reset, nullptr);
    reset->have_reset = 1;
    HandleRTO(M(), 0, reset);
    EXPECT_EQ(M()->flow_cnt, 0u);
}

// A SYN retry limit of 16 or more is never reached: the timeout after the
// sixteenth retransmission ends the connecting stream. With a socket it is
// left CLOSED with CONN_FAIL (connect reads ETIMEDOUT), off the control list
// and the wheel, and told through an error event: destroyed, the socket
// would name freed memory.
TEST_F(UtcpTcpTimerStreams, SynSentPastSixteenRetriesWithASocket) {
    for (unsigned limit : {16u, 255u}) {
        SCOPED_TRACE(limit);
        tcp_max_syn_retry = static_cast<uint8_t>(limit);
        FreshLogWindow();
        sock_slot sock{};
        tcp_stream* s = New(TCP_ST_SYN_SENT, &sock);
        ASSERT_NE(s, nullptr);
        const std::string event = "2|stream:0:" + std::to_string(s->id) + " dport/sport";
        LogCapture log;
        for (int i = 0; i < 16; i++) {
            s->send_vars->ts_rto = 10;
            AddtoRTOList(M(), s, 0);
            for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 1024);
            ASSERT_EQ(s->send_vars->nrtx, i + 1);
            ASSERT_TRUE(s->send_vars->on_control_list);  // the SYN again
        }
        EXPECT_EQ(log.CountPrefix(event), 0);
        s->send_vars->ts_rto = 10;
        AddtoRTOList(M(), s, 0);
        for (uint32_t ts = 0; ts <= 10; ts++) CheckRtmTimeout(M(), ts, 1024);
        ASSERT_EQ(M()->flow_cnt, 1u);  // still the socket's
        EXPECT_EQ(s->state, TCP_ST_CLOSED);
        EXPECT_EQ(s->close_reason, TCP_CR_CONN_FAIL);
        EXPECT_FALSE(s->send_vars->on_control_list);
        EXPECT_EQ(M()->default_sender->control_list_cnt, 0);
        EXPECT_EQ(s->on_rto_idx, -1);
        EXPECT_EQ(M()->rto_armed_cnt, 0);
        EXPECT_EQ(log.CountPrefix("2|stream<state:2,sock:"), 1);
        // Once, raised on the closed stream.
        EXPECT_EQ(log.CountPrefix(event), 1);
        int closed_events = 0;
        for (const std::string& line : log.Lines()) {
            if (line.rfind(event, 0) == 0 &&
                line.find(",state:0,close_reason:3,") != std::string::npos)
                closed_events++;
        }
        EXPECT_EQ(closed_events, 1);
        // The application's close: the stream goes.
        s->socket = nullptr;
        DestroyTCPStream(M(), s);
        EXPECT_EQ(M()->flow_cnt, 0u);
    }
}

// Time-wait: expiry order, a move to the tail when added again, never on
// the wheel at the same time; with tcp_timewait 0 the stream closes at the
// first check after its last ACK has left the control list.
TEST_F(UtcpTcpTimerStreams, TimeWait) {
    CONFIG.tcp_timewait = 0;
    tcp_stream* t = New(TCP_ST_TIME_WAIT);
    ASSERT_NE(t, nullptr);
    t->send_vars->ts_rto = 100;
    AddtoRTOList(M(), t, 0);
    LogCapture log;
    AddtoControlList(M(), t, 0);
    AddtoTimewaitList(M(), t, 0);
    EXPECT_TRUE(log.Has("0|Stream 0:0: cannot be in both timewait and rto list.\n"));
    EXPECT_EQ(t->on_rto_idx, -1);
    EXPECT_EQ(M()->rto_armed_cnt, 0);
    EXPECT_TRUE(t->on_timewait_list);
    EXPECT_EQ(M()->timewait_list_cnt, 1);
    AddtoRTOList(M(), t, 0);
    EXPECT_TRUE(log.Has("0|Stream 0:0: cannot be in both rto and timewait list.\n"));
    EXPECT_EQ(t->on_rto_idx, -1);

    CheckTimewaitExpire(M(), 0, 1024);
    EXPECT_EQ(M()->flow_cnt, 1u);   // its ACK is still owed
    RemoveFromControlList(M(), t);  // the ACK went out
    utcp_log_set_flag("state");
    CheckTimewaitExpire(M(), 1, 1024);
    utcp_log_clear_flag("state");
    EXPECT_EQ(M()->flow_cnt, 0u);
    EXPECT_TRUE(log.Has("3|stream: 0:0: TCP_ST_CLOSED\n"));
    EXPECT_EQ(M()->timewait_list_cnt, 0);
    EXPECT_EQ(M()->timewait_list.head, nullptr);
    EXPECT_EQ(M()->timewait_check_cnt, 2u);

    CONFIG.tcp_timewait = 60000;
    tcp_stream* a = New(TCP_ST_TIME_WAIT);
    tcp_stream* b = New(TCP_ST_TIME_WAIT);
    AddtoTimewaitList(M(), a, 1000);
    AddtoTimewaitList(M(), b, 2000);
    AddtoTimewaitList(M(), a, 3000);  // again: to the tail, counted once
    EXPECT_EQ(M()->timewait_list_cnt, 2);
    EXPECT_EQ(M()->timewait_list.head, b);
    EXPECT_EQ(a->recv_vars->ts_tw_expire, 63000u);
    CheckTimewaitExpire(M(), 61999, 1024);
    EXPECT_EQ(M()->flow_cnt, 2u);
    CheckTimewaitExpire(M(), 62000, 1024);
    EXPECT_EQ(M()->flow_cnt, 1u);
    EXPECT_EQ(M()->timewait_list.head, a);
    CheckTimewaitExpire(M(), 63000, 1024);
    EXPECT_EQ(M()->flow_cnt, 0u);
    EXPECT_EQ(M()->timewait_list_cnt, 0);
}

// tcp_timeout 30 s: 30,000 ms without traffic raise an error event (a
// stream without socket goes); one that keeps exchanging segments, each
// moving it to the tail, never times out.
TEST_F(UtcpTcpTimerStreams, IdleTimeout) {
    CONFIG.tcp_timeout = 30000;
    sock_slot sock_idle{}, sock_busy{};
    tcp_stream* idle = New(TCP_ST_ESTABLISHED, &sock_idle);
    tcp_stream* busy = New(TCP_ST_ESTABLISHED, &sock_busy);
    tcp_stream* orphan = New(TCP_ST_ESTABLISHED);
    ASSERT_TRUE(idle != nullptr && busy != nullptr && orphan != nullptr);
    for (tcp_stream* s : {idle, busy, orphan}) {
        s->last_activity_ts = 1000;
        AddtoTimeoutList(M(), s);
    }
    AddtoTimeoutList(M(), idle);
    EXPECT_EQ(M()->timeout_list_cnt, 3);
    LogCapture log;
    for (uint32_t ts = 1000; ts < 31000; ts += 100) {
        if (ts % 10000 == 0) {
            busy->last_activity_ts = ts;
            UpdateTimeoutList(M(), busy);
        }
        CheckConnectionTimeout(M(), ts, 1024);
    }
    EXPECT_EQ(M()->flow_cnt, 3u);
    EXPECT_EQ(log.CountPrefix("2|stream:0:"), 0);
    CheckConnectionTimeout(M(), 31000, 1024);
    EXPECT_EQ(log.CountPrefix("2|stream:0:0 dport/sport"), 1);  // idle's error event
    EXPECT_EQ(M()->flow_cnt, 2u);                               // the orphan went
    EXPECT_EQ(idle->state, TCP_ST_CLOSED);
    EXPECT_EQ(idle->close_reason, TCP_CR_TIMEDOUT);
    EXPECT_FALSE(idle->on_timeout_list);
    EXPECT_EQ(M()->timeout_list_cnt, 1);
    for (uint32_t ts = 31000; ts < 100000; ts += 1000) {
        busy->last_activity_ts = ts;
        UpdateTimeoutList(M(), busy);
        CheckConnectionTimeout(M(), ts + 500, 1024);
    }
    EXPECT_EQ(busy->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(log.CountPrefix("2|stream:0:1 dport/sport"), 0);
    // Destruction takes a stream off the list.
    idle->socket = busy->socket = nullptr;
    DestroyTCPStream(M(), busy);
    EXPECT_EQ(M()->timeout_list_cnt, 0);
    EXPECT_EQ(M()->timeout_list.head, nullptr);
}

// The time-wait and idle checks handle at most their limit per turn and
// leave the rest for the next.
TEST_F(UtcpTcpTimerStreams, ChecksStopAtTheirBatchLimit) {
    CONFIG.tcp_timewait = 0;
    CONFIG.tcp_timeout = 1000;
    for (int i = 0; i < 5; i++) {
        tcp_stream* tw = New(TCP_ST_TIME_WAIT);
        ASSERT_NE(tw, nullptr);
        AddtoTimewaitList(M(), tw, 0);
        tcp_stream* idle = New(TCP_ST_ESTABLISHED);
        ASSERT_NE(idle, nullptr);
        AddtoTimeoutList(M(), idle);
    }
    CheckTimewaitExpire(M(), 5, 2);
    EXPECT_EQ(M()->timewait_list_cnt, 3);
    CheckTimewaitExpire(M(), 6, 2);
    EXPECT_EQ(M()->timewait_list_cnt, 1);
    CheckTimewaitExpire(M(), 7, 2);
    EXPECT_EQ(M()->timewait_list_cnt, 0);
    EXPECT_EQ(M()->flow_cnt, 5u);

    CheckConnectionTimeout(M(), 5000, 2);
    EXPECT_EQ(M()->timeout_list_cnt, 3);
    CheckConnectionTimeout(M(), 5001, 2);
    CheckConnectionTimeout(M(), 5002, 2);
    EXPECT_EQ(M()->timeout_list_cnt, 0);
    EXPECT_EQ(M()->flow_cnt, 0u);
}

}  // namespace
