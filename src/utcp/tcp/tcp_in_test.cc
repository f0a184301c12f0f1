// TCP input on stream records: acknowledgement processing (invalid ACKs,
// duplicate ACKs and fast retransmit, the recovery ACK, the round-trip
// estimator, window growth in slow start and congestion avoidance) and the
// congestion window by state. EAL runs (the wheel and the senders live in
// DPDK's heap), through test/netns-run; no packet buffers.
#include "utcp/tcp/tcp_in.h"

#include <gtest/gtest.h>
#include <rte_tcp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/base/log.h"
#include "utcp/testing/tcp_in_test_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/testing/tcp_record_test_util.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::kEffMss;
using utcp_test::kIss;
using utcp_test::kMss;
using utcp_test::RecordStream;

class UtcpTcpIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartEal({0}), "");
        memset(&CONFIG, 0, sizeof(CONFIG));
        if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
        CONFIG.max_concurrency = 1024;
        bed_ = std::make_unique<utcp_test::TcpManagerBed>();
        ASSERT_TRUE(bed_->ok);
        m_ = bed_->mgr;
    }

    // One ACK segment from the peer: seq 5001, the window unscaled.
    void Ack(RecordStream* t, uint32_t cur_ts, uint32_t ack_seq, uint16_t window = 65535,
             int payloadlen = 0) {
        rte_tcp_hdr th{};
        th.tcp_flags = TCP_FLAG_ACK;
        ProcessACK(m_, &t->s, cur_ts, &th, 5001, ack_seq, window, payloadlen);
    }

    std::unique_ptr<utcp_test::TcpManagerBed> bed_;
    utcp_manager* m_ = nullptr;
};

// ACKs of nothing sent yet, or of bytes before snd_una, are counted and
// change nothing.
TEST_F(UtcpTcpIn, AcksOutsideTheSentRangeAreCounted) {
    RecordStream t(m_, 10 * kEffMss);
    const uint32_t cases[] = {kIss, kIss + 1 + 10 * kEffMss + 1, kIss + 1 - 100000};
    for (uint32_t ack : cases) {
        Ack(&t, 100, ack);
    }
    EXPECT_EQ(t.s.invalid_ack_cnt, 3u);
    EXPECT_EQ(t.sv.snd_una, kIss + 1);
    EXPECT_EQ(t.sv.cwnd, 10u * kMss);
    EXPECT_EQ(t.rv.dup_acks, 0);
}

// Three duplicates: fast retransmit with ssthresh = min(cwnd, peer_wnd) / 2
// (at least 2 x mss) and cwnd = ssthresh + 3 x mss; the fourth adds one mss;
// an ACK beyond the rewound snd_nxt brings cwnd back to ssthresh before the
// newly acknowledged segments grow it.
TEST_F(UtcpTcpIn, DuplicateAcksFastRetransmitAndRecovery) {
    struct Case {
        uint32_t cwnd, peer_wnd, want_ssthresh;
    } cases[] = {
        {20 * kMss, 20000, 10000},
        {8 * kMss, 65535, 4 * kMss},
        {3 * kMss, 65535, 2 * kMss},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwnd);
        RecordStream t(m_, 10 * kEffMss);
        t.sv.cwnd = c.cwnd;
        t.sv.peer_wnd = c.peer_wnd;
        const uint32_t una = kIss + 1;
        for (int i = 1; i <= 2; i++) Ack(&t, 100, una, c.peer_wnd);
        EXPECT_EQ(t.rv.dup_acks, 2);
        EXPECT_EQ(t.sv.cwnd, c.cwnd);
        EXPECT_EQ(t.sv.on_send_list, 0);
        Ack(&t, 100, una, c.peer_wnd);
        EXPECT_EQ(t.rv.dup_acks, 3);
        EXPECT_EQ(t.sv.ssthresh, c.want_ssthresh);
        EXPECT_EQ(t.sv.cwnd, c.want_ssthresh + 3 * kMss);
        EXPECT_EQ(t.s.snd_nxt, una);
        EXPECT_EQ(t.sv.nrtx, 1);
        EXPECT_EQ(t.sv.on_send_list, 1);
        EXPECT_EQ(t.s.fast_retrans_cnt, 1u);

        // The output resends one segment; the fourth duplicate adds one mss.
        t.s.snd_nxt = una + kEffMss;
        Ack(&t, 100, una, c.peer_wnd);
        EXPECT_EQ(t.rv.dup_acks, 4);
        EXPECT_EQ(t.sv.cwnd, c.want_ssthresh + 4 * kMss);
        EXPECT_EQ(t.s.fast_retrans_cnt, 1u);

        // Five segments acknowledged beyond snd_nxt: recovery, then one
        // avoidance step for five packets.
        const uint32_t ack = una + 5 * kEffMss;
        Ack(&t, 100, ack, c.peer_wnd);
        EXPECT_EQ(t.rv.dup_acks, 0);
        EXPECT_EQ(t.s.snd_nxt, ack);
        EXPECT_EQ(t.sv.snd_una, ack);
        const uint32_t ss = c.want_ssthresh;
        EXPECT_EQ(t.sv.cwnd, ss + 5u * kMss * kMss / ss);
    }
}

// A duplicate needs no payload, the same window and an ACK below snd_nxt.
TEST_F(UtcpTcpIn, WhatIsNoDuplicate) {
    RecordStream t(m_, 10 * kEffMss);
    const uint32_t una = kIss + 1;
    for (int i = 0; i < 5; i++) Ack(&t, 100, una, 65535, 100);  // with payload
    EXPECT_EQ(t.rv.dup_acks, 0);
    t.sv.peer_wnd = 30000;
    for (int i = 0; i < 5; i++)
        Ack(&t, 100, una, static_cast<uint16_t>(40000 + i * 1000));  // window grows
    EXPECT_EQ(t.rv.dup_acks, 0);
    EXPECT_EQ(t.s.fast_retrans_cnt, 0u);
}

// A first sample of 1 ms: srtt 8, mdev 2, rttvar 200, rto 201; a second
// sample of 9 ms moves srtt by the error.
TEST_F(UtcpTcpIn, RoundTripEstimator) {
    RecordStream t(m_, 10 * kEffMss);
    t.s.saw_timestamp = 1;
    t.rv.ts_lastack_rcvd = 99;
    Ack(&t, 100, kIss + 1 + kEffMss);
    EXPECT_EQ(t.rv.srtt, 8u);
    EXPECT_EQ(t.rv.mdev, 2u);
    EXPECT_EQ(t.rv.rttvar, 200u);
    EXPECT_EQ(t.rv.mdev_max, 200u);
    EXPECT_EQ(t.sv.rto, 201u);
    EXPECT_EQ(t.rv.rtt_seq, t.s.snd_nxt);

    // m = 9: err = 9 - 1 = 8; srtt 16; e = 8 - 0 = 8, mdev 10.
    t.rv.ts_lastack_rcvd = 191;
    Ack(&t, 200, kIss + 1 + 2 * kEffMss);
    EXPECT_EQ(t.rv.srtt, 16u);
    EXPECT_EQ(t.rv.mdev, 10u);
    EXPECT_EQ(t.sv.rto, 16u / 8 + t.rv.rttvar);

    // An echoed time in the future counts as 1 ms; no timestamps, no sample.
    RecordStream u(m_, 10 * kEffMss);
    u.s.saw_timestamp = 1;
    u.rv.ts_lastack_rcvd = 5000;
    Ack(&u, 100, kIss + 1 + kEffMss);
    EXPECT_EQ(u.rv.srtt, 8u);
    RecordStream v(m_, 10 * kEffMss);
    v.rv.ts_lastack_rcvd = 99;
    Ack(&v, 100, kIss + 1 + kEffMss);
    EXPECT_EQ(v.rv.srtt, 0u);
    EXPECT_EQ(v.sv.rto, 1000u);
}

// Below ssthresh the window grows by mss per acknowledged segment, above it
// by packets x mss x mss / cwnd; before ESTABLISHED it does not grow.
TEST_F(UtcpTcpIn, WindowGrowth) {
    struct Case {
        uint8_t state;
        uint32_t cwnd, ssthresh, acked_segments, want;
    } cases[] = {
        {TCP_ST_ESTABLISHED, 2 * kMss, 10 * kMss, 2, 4 * kMss},
        {TCP_ST_ESTABLISHED, 10 * kMss, 10 * kMss, 2, 10 * kMss + 2 * kMss / 10},
        {TCP_ST_ESTABLISHED, 2 * kMss, 0, 1, 2 * kMss + kMss / 2},
        {TCP_ST_CLOSE_WAIT, 2 * kMss, 10 * kMss, 1, 3 * kMss},
        {TCP_ST_SYN_RCVD, 2 * kMss, 10 * kMss, 1, 2 * kMss},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwnd);
        RecordStream t(m_, 10 * kEffMss, c.state);
        t.sv.cwnd = c.cwnd;
        t.sv.ssthresh = c.ssthresh;
        Ack(&t, 100, kIss + 1 + c.acked_segments * kEffMss);
        EXPECT_EQ(t.sv.cwnd, c.want);
    }
}

// A peer that sent no MSS option leaves eff_mss 0: segments are counted by
// mss, and nothing divides by zero.
TEST_F(UtcpTcpIn, NoPeerMssCountsByOwnMss) {
    RecordStream t(m_, 10 * kEffMss);
    t.sv.eff_mss = 0;
    t.sv.cwnd = 2 * kMss;
    Ack(&t, 100, kIss + 1 + 2 * kMss);
    EXPECT_EQ(t.sv.cwnd, 4u * kMss);
    RecordStream u(m_, 10 * kEffMss);
    u.sv.eff_mss = 0;
    u.sv.mss = 0;
    u.sv.cwnd = 0;
    Ack(&u, 100, kIss + 1 + kEffMss);
    EXPECT_EQ(u.sv.snd_una, kIss + 1 + kEffMss);
}

}  // namespace
