// The low-precision clock and its timers, with the clock set by the test:
// registration rules, periods measured from the turn that ran a timer,
// forced expiry, order, at most one run per clock value, and the start's use.
#include <string>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

struct Fired {
    std::string name;
    uint64_t now;  // microseconds since the test clock's start
};

// A clock of its own on a bare context; a turn is one run of the timer poller.
class TransportTimerTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        ASSERT_EQ(lpt_timer_init(&ctx_), 0);
        worker_.id = 3;
    }
    void TearDown() override {
        lpt_timer_clean(&ctx_);
        TransportTest::TearDown();
    }
    // The control thread's refresh at `us` after the start.
    void At(uint64_t us) {
        TestClock::SetNs(TestClock::StartNs() + us * 1000);
        update_clock(&ctx_);
    }
    void Turn() { EXPECT_EQ(qk_poller_run_timer(&ctx_, &worker_, 0, ctx_.clock, 16), 0); }
    uint64_t Since(uint64_t abs_us) const { return abs_us - TestClock::StartNs() / 1000; }

    struct Rec {
        TransportTimerTest* test;
        std::string name;
        int result = 0;
    };
    static int Record(qk_ctx_t* ctx, qk_worker_t* w, void* arg) {
        auto* r = static_cast<Rec*>(arg);
        EXPECT_EQ(w, &r->test->worker_);
        r->test->fired_.push_back({r->name, r->test->Since(get_current_time(ctx))});
        return r->result;
    }
    // A timer of `ms` registered at the test clock's current time.
    qk_lpt_timer_t* Timer(const std::string& name, uint16_t ms, uint8_t type) {
        recs_.push_back(std::make_unique<Rec>(Rec{this, name}));
        timers_.push_back(std::make_unique<qk_lpt_timer_t>());
        qk_lpt_timer_t* t = timers_.back().get();
        t->type = type;
        t->timeout = ms;
        t->fn = Record;
        t->arg = recs_.back().get();
        EXPECT_EQ(register_lpt_timer(&ctx_, t), 0);
        return t;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> v;
        for (const Fired& f : fired_) v.push_back(f.name);
        return v;
    }

    qk_ctx_t ctx_{};
    qk_worker_t worker_{};
    std::vector<Fired> fired_;
    std::vector<std::unique_ptr<Rec>> recs_;
    std::vector<std::unique_ptr<qk_lpt_timer_t>> timers_;
};

TEST_F(TransportTimerTest, RegistrationRules) {
    int (*fn)(qk_ctx_t*, qk_worker_t*, void*) = [](qk_ctx_t*, qk_worker_t*, void*) { return 0; };
    const struct {
        const char* name;
        uint16_t ms;
        uint8_t type;
        bool with_fn;
        int code;
        const char* text;
    } cases[] = {
        {"5 ms", 5, QK_LPT_TIMER_ONESHOT, true, 0, nullptr},
        {"5 ms periodic", 5, QK_LPT_TIMER_PERIODIC, true, 0, nullptr},
        {"4 ms", 4, QK_LPT_TIMER_ONESHOT, true, -1734, "Not support timer timeout 4ms less than 5ms.\n"},
        {"type 2", 5, 2, true, -1734, "timer type 2 not supported.\n"},
        {"no callback", 5, QK_LPT_TIMER_ONESHOT, false, -1734, "There is no timer function.\n"},
    };
    std::vector<qk_lpt_timer_t> ts(sizeof(cases) / sizeof(cases[0]));
    uint64_t listed = 0;
    for (size_t i = 0; i < ts.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        ts[i] = {};
        ts[i].timeout = c.ms;
        ts[i].type = c.type;
        ts[i].fn = c.with_fn ? fn : nullptr;
        EXPECT_EQ(register_lpt_timer(&ctx_, &ts[i]), c.code);
        if (c.code == 0) ++listed;
        if (c.text != nullptr) {
            EXPECT_EQ(LogCapture::Count(c.text), 1) << LogCapture::All();
        }
        EXPECT_EQ(ctx_.clock->timer_num, listed);
    }
    // The expiry is read afresh from the monotonic clock.
    EXPECT_EQ(ts[0].expire, TestClock::Us() + 5000);
    TestClock::Fail(true);
    qk_lpt_timer_t late{};
    late.timeout = 5;
    late.fn = fn;
    EXPECT_EQ(register_lpt_timer(&ctx_, &late), -1700);
    EXPECT_EQ(LogCapture::Count("Failed to get time, errno 22.\n"), 1);
    TestClock::Fail(false);
    qk_ctx_t bare{};
    EXPECT_EQ(register_lpt_timer(&bare, &late), -1741);
    EXPECT_EQ(LogCapture::Count("Clock is not init or already free.\n"), 1);
    for (qk_lpt_timer_t& t : ts) unregister_lpt_timer(&ctx_, &t);
    EXPECT_EQ(ctx_.clock->timer_num, 0u);
}

TEST_F(TransportTimerTest, PeriodRunsFromTheTurnThatRanTheTimer) {
    qk_lpt_timer_t* t = Timer("p", 10, QK_LPT_TIMER_PERIODIC);
    At(9999);
    Turn();
    EXPECT_TRUE(fired_.empty());
    At(10500);  // the first turn after the expiry
    Turn();
    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0].now, 10500u);
    EXPECT_EQ(Since(t->expire), 20500u);
    At(20499);
    Turn();
    EXPECT_EQ(fired_.size(), 1u);
    At(20500);
    Turn();
    ASSERT_EQ(fired_.size(), 2u);
    EXPECT_EQ(fired_[1].now, 20500u);
    EXPECT_EQ(ctx_.clock->timer_num, 1u);  // periodic: still listed
}

TEST_F(TransportTimerTest, OneClockValueRunsEachTimerAtMostOnce) {
    Timer("p", 5, QK_LPT_TIMER_PERIODIC);
    Timer("o", 5, QK_LPT_TIMER_ONESHOT);
    // A jump of a whole second is one turn, not two hundred runs.
    At(1000000);
    for (int i = 0; i < 3; ++i) Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"p", "o"}));
    EXPECT_EQ(ctx_.clock->timer_num, 1u);  // the one-shot is gone
    At(1004999);
    Turn();
    At(1005000);
    Turn();
    Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"p", "o", "p"}));
}

TEST_F(TransportTimerTest, ForcedTimerRunsAtTheNextTurnWithoutTheClockMoving) {
    Timer("half", 30000, QK_LPT_TIMER_ONESHOT);
    qk_lpt_timer_t* minute = Timer("minute", 60000, QK_LPT_TIMER_PERIODIC);
    At(1000);
    Turn();
    EXPECT_TRUE(fired_.empty());
    lpt_timer_force_expired(&ctx_, minute);
    EXPECT_EQ(ctx_.clock->last_run, 0u);
    Turn();  // same clock value; the timer due earlier stays put
    EXPECT_EQ(Names(), (std::vector<std::string>{"minute"}));
    EXPECT_EQ(Since(minute->expire), 1000u + 60000000u);
    Turn();
    EXPECT_EQ(fired_.size(), 1u);
    At(30000000);
    Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"minute", "half"}));
}

TEST_F(TransportTimerTest, EqualExpiriesRunInRegistrationOrder) {
    Timer("a", 20, QK_LPT_TIMER_ONESHOT);
    Timer("b", 20, QK_LPT_TIMER_ONESHOT);
    Timer("early", 10, QK_LPT_TIMER_ONESHOT);
    Timer("c", 20, QK_LPT_TIMER_ONESHOT);
    TestClock::AdvanceUs(10000);
    Timer("d", 10, QK_LPT_TIMER_ONESHOT);  // due with a, b and c, registered last
    At(30000);
    Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"early", "a", "b", "c", "d"}));
    EXPECT_EQ(ctx_.clock->timer_num, 0u);
}

// Unregistered timers never run; registering a listed timer again re-arms it
// instead of linking it twice; a failing callback is logged and a periodic
// timer stays.
TEST_F(TransportTimerTest, UnregisterReRegisterAndFailures) {
    qk_lpt_timer_t* gone = Timer("gone", 5, QK_LPT_TIMER_PERIODIC);
    qk_lpt_timer_t* twice = Timer("twice", 5, QK_LPT_TIMER_PERIODIC);
    qk_lpt_timer_t* failing = Timer("failing", 5, QK_LPT_TIMER_PERIODIC);
    static_cast<Rec*>(failing->arg)->result = -1741;
    unregister_lpt_timer(&ctx_, gone);
    unregister_lpt_timer(&ctx_, gone);  // not listed: nothing
    EXPECT_EQ(ctx_.clock->timer_num, 2u);
    TestClock::AdvanceUs(3000);
    ASSERT_EQ(register_lpt_timer(&ctx_, twice), 0);
    EXPECT_EQ(ctx_.clock->timer_num, 2u);
    At(5000);
    Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"failing"}));
    char text[128];
    snprintf(text, sizeof(text), "timer %p process failed, errno -1741.\n", reinterpret_cast<void*>(failing->fn));
    EXPECT_EQ(LogCapture::Count(text), 1) << LogCapture::All();
    At(8000);
    Turn();
    EXPECT_EQ(Names(), (std::vector<std::string>{"failing", "twice"}));
    EXPECT_EQ(ctx_.clock->timer_num, 2u);
}

// A callback may arm its own timer again, even a periodic one.
TEST_F(TransportTimerTest, CallbackMayArmItsTimerAgain) {
    static qk_lpt_timer_t t;
    static int runs;
    t = {};
    runs = 0;
    t.timeout = 5;
    t.type = QK_LPT_TIMER_PERIODIC;
    t.fn = [](qk_ctx_t* ctx, qk_worker_t*, void*) {
        ++runs;
        return register_lpt_timer(ctx, &t);
    };
    ASSERT_EQ(register_lpt_timer(&ctx_, &t), 0);
    At(5000);
    Turn();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ctx_.clock->timer_num, 1u);
    At(10000);
    Turn();
    EXPECT_EQ(runs, 2);
    unregister_lpt_timer(&ctx_, &t);
    EXPECT_EQ(ctx_.clock->timer_num, 0u);
    EXPECT_TRUE(qk_list_empty(&ctx_.clock->timers));
}

TEST_F(TransportTimerTest, ClockRefreshAndItsFailure) {
    EXPECT_EQ(get_current_time(&ctx_), TestClock::Us());
    At(1234);
    EXPECT_EQ(Since(get_current_time(&ctx_)), 1234u);
    TestClock::Fail(true);
    update_clock(&ctx_);
    EXPECT_EQ(Since(get_current_time(&ctx_)), 1234u);
    const std::vector<LogLine> lines = LogCapture::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Failed to get time for update, errno 22.\n");
    EXPECT_EQ(lines[0].level, QK_LOG_WARNING);
    qk_ctx_t bare{};
    update_clock(&bare);
    EXPECT_EQ(get_current_time(&bare), 0u);
}

using TransportTimerStartTest = TransportTest;

TEST_F(TransportTimerStartTest, StartBuildsTheClockAndFailsWithoutOne) {
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    const qk_lpt_clock_t* c = get_qk_ctx()->clock;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->now, TestClock::Us());
    EXPECT_EQ(c->last_run, c->now);
    EXPECT_EQ(c->min_timeout, 5u);
    QkExit();
    LogCapture::Clear();
    TestClock::Fail(true);
    EXPECT_EQ(QkInit(&o, kBaseMask), -1700);
    EXPECT_EQ(LogCapture::Count("Failed to get time, errno 22.\n"), 1);
    EXPECT_EQ(LogCapture::Count("Failed to init lpt timer.\n"), 1);
    EXPECT_EQ(get_qk_ctx(), nullptr);
}

}  // namespace
}  // namespace qk_test
