// The senders and their lists on stream records: which sender a stream
// belongs to, each list holding a stream at most once, the ACK kinds and
// the owed-ACK count. EAL runs (the senders live in DPDK's heap), through
// test/netns-run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/testing/tcp_record_test_util.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::TestStream;

class UtcpTcpSender : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartEal({0}), "");
        memset(&CONFIG, 0, sizeof(CONFIG));
        if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
        // Two interfaces, on DPDK ports 3 and 5.
        CONFIG.eths_num = 2;
        CONFIG.eths[0].ifidx = 3;
        CONFIG.eths[1].ifidx = 5;
        bed_ = std::make_unique<utcp_test::TcpManagerBed>();
        ASSERT_TRUE(bed_->ok);
    }
    utcp_manager* M() { return bed_->mgr; }

    std::unique_ptr<utcp_test::TcpManagerBed> bed_;
};

// One sender per interface in table order; nif_out picks the one of the
// interface on that port. A port no interface carries, or none, keeps the
// stream on the global sender.
TEST_F(UtcpTcpSender, SenderOfAStream) {
    ASSERT_EQ(M()->port_sender_cnt, 2);
    EXPECT_EQ(M()->default_sender->ifidx, -1);
    EXPECT_EQ(M()->port_senders[0].ifidx, 0);
    EXPECT_EQ(M()->port_senders[1].ifidx, 1);
    struct Row {
        int8_t nif_out;
        tcp_sender* want;
    };
    const Row rows[] = {
        {-1, M()->default_sender}, {3, &M()->port_senders[0]}, {5, &M()->port_senders[1]},
        {0, M()->default_sender},  {2, M()->default_sender},   {4, M()->default_sender},
        {31, M()->default_sender}, {127, M()->default_sender},
    };
    for (const Row& r : rows) {
        TestStream t(1, TCP_ST_ESTABLISHED);
        t.sv.nif_out = r.nif_out;
        EXPECT_EQ(GetSender(M(), &t.s), r.want) << int{r.nif_out};
        AddtoControlList(M(), &t.s, 0);
        EXPECT_EQ(r.want->control_list.head, &t.s) << int{r.nif_out};
        EXPECT_EQ(RemoveFromControlList(M(), &t.s), r.want);
        EXPECT_EQ(r.want->control_list_cnt, 0);
    }
}

// Each list holds a stream at most once; removal clears the flag, unlinks
// and answers the sender, and a second removal changes nothing. A stream
// without send queue never enters the data list.
TEST_F(UtcpTcpSender, ListsHoldAStreamOnce) {
    TestStream a(1, TCP_ST_ESTABLISHED), b(2, TCP_ST_ESTABLISHED), c(3, TCP_ST_ESTABLISHED);
    tcp_sender* g = M()->default_sender;
    for (int i = 0; i < 3; i++) {
        for (TestStream* t : {&a, &b, &c}) {
            AddtoControlList(M(), &t->s, 0);
            AddtoSendList(M(), &t->s);
            EnqueueACK(M(), &t->s, 0, ACK_AGGREGATE);
        }
    }
    EXPECT_EQ(g->control_list_cnt, 3);
    EXPECT_EQ(g->send_list_cnt, 3);
    EXPECT_EQ(g->ack_list_cnt, 3);
    EXPECT_EQ(g->control_list.head, &a.s);
    EXPECT_EQ(a.sv.control_link.tqe_next, &b.s);
    EXPECT_EQ(b.sv.control_link.tqe_next, &c.s);
    EXPECT_EQ(g->control_list.tail, &c.sv.control_link.tqe_next);

    // The middle, the tail, then the head.
    EXPECT_EQ(RemoveFromSendList(M(), &b.s), g);
    EXPECT_EQ(RemoveFromSendList(M(), &b.s), g);
    EXPECT_FALSE(b.sv.on_send_list);
    EXPECT_EQ(g->send_list_cnt, 2);
    EXPECT_EQ(a.sv.send_link.tqe_next, &c.s);
    RemoveFromSendList(M(), &c.s);
    EXPECT_EQ(g->send_list.tail, &a.sv.send_link.tqe_next);
    RemoveFromSendList(M(), &a.s);
    EXPECT_EQ(g->send_list.head, nullptr);
    EXPECT_EQ(g->send_list_cnt, 0);
    AddtoSendList(M(), &c.s);  // an emptied list takes streams again
    EXPECT_EQ(g->send_list.head, &c.s);
    EXPECT_EQ(g->send_list.tail, &c.sv.send_link.tqe_next);
    for (TestStream* t : {&a, &b, &c}) {
        RemoveFromACKList(M(), &t->s);
        RemoveFromControlList(M(), &t->s);
    }
    EXPECT_EQ(g->ack_list_cnt, 0);
    EXPECT_EQ(g->control_list_cnt, 0);

    TestStream bare(4, TCP_ST_ESTABLISHED);
    bare.sv.send_queue = nullptr;
    LogCapture log;
    AddtoSendList(M(), &bare.s);
    EXPECT_FALSE(bare.sv.on_send_list);
    EXPECT_TRUE(log.Has("0|[0] stream: 0:4: No send buffer available.\n"));
}

// ACK_NOW adds one owed ACK and stops at 63 (the count has six bits: 64
// owed ACKs never turn into none); ACK_AGGREGATE asks for at least one;
// ACK_WACK owes a window probe. A state that sends no pure ACK is logged,
// and the stream still queued (the write takes it off).
TEST_F(UtcpTcpSender, EnqueueAckKindsAndTheOwedCount) {
    TestStream t(1, TCP_ST_ESTABLISHED);
    for (int i = 0; i < 64; i++) EnqueueACK(M(), &t.s, 0, ACK_NOW);
    EXPECT_EQ(t.sv.ack_cnt, 63);
    EXPECT_EQ(M()->default_sender->ack_list_cnt, 1);
    EnqueueACK(M(), &t.s, 0, ACK_AGGREGATE);
    EXPECT_EQ(t.sv.ack_cnt, 63);
    EXPECT_FALSE(t.sv.is_wack);
    EnqueueACK(M(), &t.s, 0, ACK_WACK);
    EXPECT_TRUE(t.sv.is_wack);
    EXPECT_EQ(t.sv.ack_cnt, 63);

    TestStream u(2, TCP_ST_CLOSE_WAIT);
    EnqueueACK(M(), &u.s, 0, ACK_AGGREGATE);
    EXPECT_EQ(u.sv.ack_cnt, 1);
    EnqueueACK(M(), &u.s, 0, ACK_NOW);
    EnqueueACK(M(), &u.s, 0, ACK_AGGREGATE);
    EXPECT_EQ(u.sv.ack_cnt, 2);

    LogCapture log;
    for (uint8_t state : {TCP_ST_SYN_RCVD, TCP_ST_TIME_WAIT, TCP_ST_FIN_WAIT_2}) {
        TestStream w(3, state);
        EnqueueACK(M(), &w.s, 0, ACK_NOW);
        EXPECT_TRUE(w.sv.on_ack_list);
        RemoveFromACKList(M(), &w.s);
    }
    EXPECT_TRUE(log.Has("0|Stream 0:3: Enqueueing ack at state TCP_ST_SYN_RCVD\n"));
    EXPECT_TRUE(log.Has("0|Stream 0:3: Enqueueing ack at state TCP_ST_TIME_WAIT\n"));
    EXPECT_EQ(log.CountPrefix("0|Stream 0:3: Enqueueing ack"), 2);
    RemoveFromACKList(M(), &t.s);
    RemoveFromACKList(M(), &u.s);
}

}  // namespace
