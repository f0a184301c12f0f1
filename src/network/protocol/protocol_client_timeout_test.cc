// The protocol client's timers over the fake transport: retries of refused
// posts, reply time-outs with connection resets, timers whose request ended
// inside their own batch, and a randomized run against a small model.
#include <random>

#include "network/protocol/client_test_fixture.h"

namespace moruk::tevo::network::client_test {
namespace {

common::LocalTimer* Timer() { return common::LocalTimer::GetInstance(); }

class TimeoutTest : public ClientTest {
protected:
    SendMsgCtx* Ctx(ProtocolClient* c, int64_t seq) { return c->msg_buffer_.GetMap().at(seq).ctx; }
    // Microseconds until the request's timer is due.
    uint64_t DueInUs(SendMsgCtx* s) { return (Timer()->GetTimestampNs(s->timer_id) - clock_.Now()) / 1000; }
    void AdvanceUs(uint64_t us) { clock_.Advance(us * 1000); }
    void FireAfterUs(uint64_t us) {
        AdvanceUs(us);
        Timer()->Process();
    }
};

TEST_F(TimeoutTest, FirstRetryIntervalPerCode) {
    const std::pair<int, int> table[] = {{-1739, 10},     {-1742, 5000},    {-1748, 5000},  {-1753, 20000},
                                         {-1738, 100000}, {-1754, 100000}, {-1700, 100000}};
    for (auto [code, us] : table) EXPECT_EQ(ProtocolClient::GetRetryInternal(code), us) << code;
}

// Each case scripts the posts of one request and follows its retry timer:
// the intervals it was given, then how it ended.
TEST_F(TimeoutTest, RetrySchedules) {
    struct Case {
        const char* name;
        uint64_t timeout_us;
        std::vector<int> posts;   // refusals in order; then accepted
        uint64_t jump_to_us;      // clock at the first retry's firing (0: when due)
        std::vector<uint64_t> intervals;
        int end_code;             // 1: accepted and waiting for its reply
        uint64_t retries, timeouts, failed;
    };
    std::vector<int> forever(40, -1739);
    std::vector<uint64_t> doubling;
    for (uint64_t us = 10; us <= 327680; us *= 2) doubling.push_back(us);
    std::vector<uint64_t> capped = doubling;
    capped.insert(capped.end(), {500000, 500000, 344650});  // the last cut to the deadline
    std::vector<uint64_t> cut = doubling;
    cut.push_back(344650);
    const Case cases[] = {
        {"refused until the deadline, 2 s", 2000000, forever, 0, capped, -11824, 18, 1, 0},
        {"refused until the deadline, 1 s", 1000000, forever, 0, cut, -11824, 16, 1, 0},
        {"doubling ignores the new code", 1000000, {-1748, -1739, -1739, -1739}, 0, {5000, 10000, 20000, 40000},
         1, 4, 0, 0},
        {"re-post refused for good", 1000000, {-1742, -1729}, 0, {5000}, -1729, 1, 0, 1},
        {"re-post accepted late", 1000000, {-1753}, 900000, {20000}, 1, 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_net_option.request_timeout_us = k.timeout_us;
        outcomes_.clear();
        ProtocolClient* c = Connected();
        const int64_t seq = tls_msg_seq + 1;
        transport_->ScriptPosts(seq, k.posts);
        const uint64_t start_us = clock_.Now() / 1000;
        const size_t posted_before = transport_->SentLog().size();
        ASSERT_EQ(Send(c), 0);
        ASSERT_EQ(last_seq_, seq);
        std::vector<uint64_t> got;
        while (Pending(c) == 1 && Ctx(c, seq)->ret != 0 && got.size() < 100) {
            const uint64_t due = DueInUs(Ctx(c, seq));
            got.push_back(due);
            const uint64_t now = clock_.Now() / 1000;
            FireAfterUs(got.size() == 1 && k.jump_to_us != 0 ? start_us + k.jump_to_us - now : due);
        }
        EXPECT_EQ(got, k.intervals);
        if (k.end_code == 1) {
            ASSERT_EQ(Pending(c), 1u);
            SendMsgCtx* s = Ctx(c, seq);
            EXPECT_EQ(s->timeout_us, k.timeout_us);
            EXPECT_EQ(DueInUs(s), k.timeout_us);  // a full time-out from the accepted post
        } else {
            ASSERT_EQ(outcomes_.size(), 1u);
            EXPECT_EQ(outcomes_[0].code, k.end_code);
            EXPECT_EQ(Pending(c), 0u);
            EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
        }
        EXPECT_EQ(c->send_retry_, k.retries);
        EXPECT_EQ(c->send_timeout_, k.timeouts);
        EXPECT_EQ(c->send_failed_, k.failed);
        // No post once the deadline passed.
        EXPECT_EQ(transport_->SentLog().size() - posted_before, k.end_code == 1 ? 1u : 0u);
        Poll();  // the accepted post's completion, before the close drops it
        clients_.clear();
        transport_->scripts.clear();
        EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    }
}

// With its send completed, a request times out at its timer and never at
// the completion, whatever the completion's status.
TEST_F(TimeoutTest, CompletedSendTimesOutAtItsTimer) {
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed completion" : "completion");
        outcomes_.clear();
        ProtocolClient* c = Connected();
        if (failed) transport_->FailNextCompletion(1729);
        ASSERT_EQ(Send(c), 0);
        Poll();
        EXPECT_EQ(c->msg_buffer_.GetMap().at(last_seq_).state, failed ? kMsgSendFailed : kMsgSendDone);
        EXPECT_TRUE(outcomes_.empty());
        clock_.Advance(kTimeoutUs * 1000 - 1);
        Timer()->Process();
        EXPECT_TRUE(outcomes_.empty());
        clock_.Advance(1);
        Timer()->Process();
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_EQ(outcomes_[0].code, -11824);
        EXPECT_EQ(transport_->resets, 0);
        EXPECT_EQ(c->send_timeout_, 0u);  // counts only retries that ran out
    }
}

// Without a completion the connection is reset every 50 ms; the time-out is
// reported at the first firing after the completion came back.
TEST_F(TimeoutTest, MissingCompletionResetsTheConnectionUntilItComes) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    transport_->SetDumpText("stats of the transport");
    ASSERT_EQ(Send(c), 0);
    const int64_t seq = last_seq_;
    PollPeer();  // delivered; the completion waits for the client's poll
    FireAfterUs(kTimeoutUs);
    EXPECT_EQ(transport_->resets, 1);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(DueInUs(Ctx(c, seq)), 50000u);
    FireAfterUs(50000);
    EXPECT_EQ(transport_->resets, 2);
    EXPECT_TRUE(outcomes_.empty());
    PollClient();
    FireAfterUs(49999);
    EXPECT_TRUE(outcomes_.empty());
    FireAfterUs(1);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, -11824);
    EXPECT_EQ(transport_->resets, 2);
    const std::string text = logs.Text();
    EXPECT_NE(text.find("reset connection success. latency(ns): "), std::string::npos);
    EXPECT_NE(text.find(", transport stat : stats of the transport"), std::string::npos);
    EXPECT_NE(text.find(" protocol client timeout because can't send data to server. "), std::string::npos);
    EXPECT_NE(text.find("reset connection and wait for io's send callback, now io stat: 1, rsp_type: 2, seq: " +
                        std::to_string(seq)),
              std::string::npos);
    EXPECT_NE(text.find("and start timer timeout(us): 50000"), std::string::npos);
    EXPECT_NE(text.find(" protocol client timeout because has not get reply from server. "), std::string::npos);
}

TEST_F(TimeoutTest, ClientWithoutConnectionSkipsTheReset) {
    transport_->keep_open = true;  // the completion still comes, after the end
    ProtocolClient* c = Connected();
    const uint64_t conn = c->conn_;
    ASSERT_EQ(Send(c), 0);
    PollPeer();
    c->Close();
    FireAfterUs(kTimeoutUs);
    FireAfterUs(50000);
    EXPECT_EQ(transport_->resets, 0);
    EXPECT_TRUE(outcomes_.empty());
    clients_.clear();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, -1729);
    Poll();
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
    transport_->FakeTransport::CloseConnection(conn);
}

// Two reply timers due in one batch: the first one's upper layer polls (and
// so takes the second request's reply) and sends anew from its dispatcher.
// The second timer, taken out with the batch, must neither end its request
// again nor touch the record the new request got.
TEST_F(TimeoutTest, RequestEndedInsideItsTimersBatch) {
    ProtocolClient* c = Connected();
    int a = 0, b = 0, d = 0;
    ASSERT_EQ(Send(c, "a", &a), 0);
    ASSERT_EQ(Send(c, "b", &b), 0);
    const int64_t seq_b = last_seq_;
    Poll();
    ReplyOne(seq_b);  // waits in the client worker's queue
    int64_t seq_d = 0;
    on_outcome_ = [&](const Outcome& o) {
        if (o.ctx != &a) return;
        PollClient();
        ASSERT_EQ(Send(c, "d", &d), 0);
        seq_d = last_seq_;
    };
    FireAfterUs(kTimeoutUs + 1);  // both timers, a nanosecond apart, in one batch
    on_outcome_ = nullptr;
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[0].ctx, &a);
    EXPECT_EQ(outcomes_[0].code, -11824);
    EXPECT_EQ(outcomes_[1].ctx, &b);
    EXPECT_EQ(outcomes_[1].code, 0);
    ASSERT_EQ(Pending(c), 1u);
    EXPECT_EQ(Ctx(c, seq_d)->ctx, &d);
    // The new request keeps its own full reply timer; nothing was reset.
    EXPECT_EQ(DueInUs(Ctx(c, seq_d)), kTimeoutUs);
    EXPECT_EQ(transport_->resets, 0);
    Poll();
    ReplyOne(seq_d);
    Poll();
    ASSERT_EQ(outcomes_.size(), 3u);
    EXPECT_EQ(outcomes_[2].ctx, &d);
    EXPECT_EQ(outcomes_[2].code, 0);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
}

// The same interleaving when the pool already holds a full ring: a record
// given back then is freed, so the second timer of the batch would run on
// freed memory. Ended inside the batch, the record waits for that timer
// instead, which gives it back (and the pool frees it then).
TEST_F(TimeoutTest, RequestEndedInsideItsTimersBatchWhenThePoolIsFull) {
    ProtocolClient* c = Connected();
    int a = 0, b = 0;
    ASSERT_EQ(Send(c, "a", &a), 0);
    ASSERT_EQ(Send(c, "b", &b), 0);
    const int64_t seq_b = last_seq_;
    Poll();
    AdvanceUs(10);  // the other requests' timers come later
    SendMsgCtxPool* pool = ProtocolClient::GetSendMsgCtxPool();
    std::vector<int64_t> others;
    for (uint32_t i = 0; i < SendMsgCtxPool::kPoolSize; ++i) {
        ASSERT_EQ(Send(c, "x"), 0);
        others.push_back(last_seq_);
    }
    Poll();
    std::vector<std::pair<int64_t, ReplySpec>> replies;
    for (int64_t seq : others) {
        replies.emplace_back(seq, ReplySpec{});
        if (replies.size() == 64) {
            Reply(replies);
            replies.clear();
        }
    }
    Poll();
    ASSERT_EQ(Pending(c), 2u);
    ASSERT_EQ(pool->cached(), SendMsgCtxPool::kPoolSize) << "the ring is full";
    const uint64_t freed = pool->freed();
    ReplyOne(seq_b);  // waits in the client worker's queue
    on_outcome_ = [&](const Outcome& o) {
        if (o.ctx == &a) PollClient();
    };
    FireAfterUs(kTimeoutUs - 10 + 1);  // a's and b's timers, in one batch
    on_outcome_ = nullptr;
    ASSERT_EQ(outcomes_.size(), SendMsgCtxPool::kPoolSize + 2);
    EXPECT_EQ(outcomes_[SendMsgCtxPool::kPoolSize].ctx, &a);
    EXPECT_EQ(outcomes_[SendMsgCtxPool::kPoolSize].code, -11824);
    EXPECT_EQ(outcomes_[SendMsgCtxPool::kPoolSize + 1].ctx, &b);
    EXPECT_EQ(outcomes_[SendMsgCtxPool::kPoolSize + 1].code, 0);
    EXPECT_EQ(pool->freed(), freed + 2) << "both records, each once its timer was done with it";
    EXPECT_EQ(pool->in_use(), 0u);
    EXPECT_EQ(transport_->resets, 0);
}

// A stale id reaching a record does nothing; the record's own id still works.
TEST_F(TimeoutTest, RunWithAnotherIdIsIgnored) {
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    Poll();
    SendMsgCtx* s = Ctx(c, last_seq_);
    s->Run(s->timer_id + 1000);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(Pending(c), 1u);
    FireAfterUs(kTimeoutUs);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, -11824);
}

// The reset delivers the completion and the reply from inside the call (as
// kernel TCP does on the channels' own worker): the request ends there and
// its record goes back to the pool while its timer is still running.
TEST_F(TimeoutTest, ReplyDeliveredInsideTheReset) {
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    const int64_t seq = last_seq_;
    PollPeer();
    ReplyOne(seq);
    transport_->poll_in_reset = true;
    FireAfterUs(kTimeoutUs);
    EXPECT_EQ(transport_->resets, 1);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, 0);
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    FireAfterUs(kTimeoutUs);
    EXPECT_EQ(outcomes_.size(), 1u);
    // The record serves the next request normally.
    ASSERT_EQ(Send(c), 0);
    Poll();
    ReplyOne(last_seq_);
    Poll();
    EXPECT_EQ(outcomes_.size(), 2u);
}

// The same with a client that the upper layer destroys from inside the
// reset's reply.
TEST_F(TimeoutTest, ClientDestroyedInsideTheReset) {
    ProtocolClient* c = Connected();
    int a = 0, b = 0;
    ASSERT_EQ(Send(c, "a", &a), 0);
    const int64_t seq_a = last_seq_;
    ASSERT_EQ(Send(c, "b", &b), 0);
    PollPeer();
    ReplyOne(seq_a);
    transport_->poll_in_reset = true;
    on_outcome_ = [&](const Outcome& o) {
        if (o.ctx == &a) clients_.clear();
    };
    FireAfterUs(kTimeoutUs);
    on_outcome_ = nullptr;
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[0].code, 0);
    EXPECT_EQ(outcomes_[1].ctx, &b);
    EXPECT_EQ(outcomes_[1].code, -1729);
    FireAfterUs(kTimeoutUs);
    EXPECT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
}

// Requests with random fates: refusals (passing, lasting, final), lost and
// failed completions, replies in time, dropped or after the time-out. Each
// request that Send accepted ends exactly once as the model says, and every
// record and header block is back at the end.
TEST_F(TimeoutTest, RandomFatesEndAsTheModelSays) {
    constexpr int kRequests = 300;
    constexpr uint64_t kStepUs = 1000;
    std::mt19937 rng(20261217);
    ProtocolClient* c = Connected();
    enum Fate { kReply, kDrop, kLate, kFailedSend, kLostSend, kRefusedForever, kRefusedFinal, kRefusedFirst };
    struct Req {
        int index;
        int64_t seq;
        Fate fate;
        uint64_t reply_at_us;  // kReply and kLate, once the peer has it
        int expect;
        bool received = false;
        int seen = 0;
        int code = 1;
    };
    std::vector<Req> reqs(kRequests);
    std::map<int64_t, Req*> by_seq;
    const uint64_t t0 = clock_.Now() / 1000;
    on_outcome_ = [&](const Outcome& o) {
        Req* r = static_cast<Req*>(o.ctx);
        ++r->seen;
        r->code = o.code;
    };
    auto now_us = [&] { return clock_.Now() / 1000 - t0; };
    int next = 0;
    int accepted = 0;
    for (uint64_t step = 0; step < 4000; ++step) {
        // A few new requests during the first second.
        while (next < kRequests && now_us() >= static_cast<uint64_t>(next) * 3000) {
            Req& r = reqs[next];
            r.index = next++;
            r.seq = tls_msg_seq + 1;
            r.fate = static_cast<Fate>(rng() % 8);
            r.expect = -11824;
            std::vector<int> posts;
            const int passing[] = {-1739, -1742, -1748, -1753};
            for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) posts.push_back(passing[rng() % 4]);
            switch (r.fate) {
                case kReply:
                    r.expect = 0;
                    r.reply_at_us = now_us() + 40000 + rng() % 800000;
                    break;
                case kLate:
                    r.reply_at_us = now_us() + kTimeoutUs + 200000 + rng() % 500000;
                    break;
                case kFailedSend:
                    break;
                case kLostSend:
                    transport_->HoldCompletion(r.seq);
                    break;
                case kRefusedForever:
                    posts.assign(60, -1739);
                    break;
                case kRefusedFinal:
                    if (posts.empty()) posts.push_back(-1748);
                    posts.push_back(-1729);
                    r.expect = -1729;
                    break;
                case kRefusedFirst:
                    posts = {-1729};
                    r.expect = -1729;
                    break;
                case kDrop:
                    break;
            }
            transport_->ScriptPosts(r.seq, posts);
            if (r.fate == kFailedSend && posts.empty()) transport_->FailNextCompletion(1729);
            if (r.fate == kFailedSend && !posts.empty()) r.fate = kDrop;  // the flag would hit another post
            const int code = Send(c, "request " + std::to_string(r.index), &r);
            if (r.fate == kRefusedFirst) {
                EXPECT_EQ(code, -1729);
                r.seen = -1;  // never accepted: no outcome may come
                continue;
            }
            ASSERT_EQ(code, 0) << r.index;
            ++accepted;
            by_seq[r.seq] = &r;
        }
        transport_->PollCompletion(kPeerWorker, 0, 0, 0);
        // The peer answers what it has and is due.
        for (const Request& got : requests_) by_seq.at(static_cast<int64_t>(got.head.seq))->received = true;
        for (auto& [seq, r] : by_seq) {
            if ((r->fate == kReply || r->fate == kLate) && r->received && r->reply_at_us <= now_us()) {
                Reply({{seq, {}}}, kClientWorker, server_conn_);
                r->reply_at_us = UINT64_MAX;
            }
        }
        requests_.clear();
        PollClient();
        Timer()->Process();
        AdvanceUs(kStepUs);
    }
    on_outcome_ = nullptr;
    int ended = 0;
    for (const Req& r : reqs) {
        if (r.seen == -1) continue;
        EXPECT_EQ(r.seen, 1) << r.index << " fate " << r.fate;
        EXPECT_EQ(r.code, r.expect) << r.index << " fate " << r.fate;
        ended += r.seen == 1;
    }
    EXPECT_EQ(ended, accepted);
    EXPECT_GT(accepted, kRequests / 2);
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_EQ(c->io_depth_, 0);
    EXPECT_TRUE(transport_->held.empty());
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
    EXPECT_EQ(mempool::BlockPool::GetHeadPool()->Size(),
              static_cast<uint64_t>(mempool::BlockPool::GetHeadPool()->Capacity()));
}

}  // namespace
}  // namespace moruk::tevo::network::client_test
