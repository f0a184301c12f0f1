// The control thread: requests through the ring, the eventfd wake-up, the
// cycle's clock refresh and deferred frees, the teardown on the control
// thread, and an epoll failure that must not free the context under workers.
#include <pthread.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "network/transport/spine/control.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// Waits for a condition, bounded; the bound is a failure, never a timing claim.
template <class P>
bool WaitFor(P p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return p();
}

// Searches one local copy of the record, so both iterators belong to the same vector even if
// Calls() returns something new on the next call.
bool HasCall(const std::string& c) {
    const std::vector<std::string> calls = Calls();
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}

// What the injected waits saw.
std::atomic<int> g_waits{0};
// The largest event count a single wait returned. It stays 0 as long as the waits only time out or
// fail.
std::atomic<int> g_max_events{0};
std::atomic<int> g_eventfd_seen{0};
std::atomic<int> g_fail_errno{0};
std::atomic<int> g_eintr_left{0};

// Does the real wait and counts around it. A return of -1 skips the loop and leaves the maximum as
// it was.
int CountingWait(int epfd, epoll_event* events, int max, int timeout_ms) {
    ++g_waits;
    const int n = epoll_wait(epfd, events, max, timeout_ms);
    for (int i = 0; i < n; ++i)
        if (events[i].data.u64 == QK_EPOLL_EVENTFD_DATA) ++g_eventfd_seen;
    if (n > g_max_events.load()) g_max_events = n;
    return n;
}

// Fails without touching the epoll descriptor. errno belongs to the calling thread, so it has to
// be set here and not by the test, which hands the value over in g_fail_errno.
int FailingWait(int, epoll_event*, int, int) {
    ++g_waits;
    errno = g_fail_errno.load();
    return -1;
}

int InterruptedWait(int epfd, epoll_event* events, int max, int timeout_ms) {
    ++g_waits;
    // fetch_sub returns the old value: starting from 3, the calls see 3, 2 and 1 and fail, and the
    // fourth sees 0 and does the real wait. The counter then runs on below zero, which still lets
    // the calls through.
    if (g_eintr_left.fetch_sub(1) > 0) {
        errno = EINTR;
        return -1;
    }
    return epoll_wait(epfd, events, max, timeout_ms);
}

// Filled in by a callback on one thread and read by the test on another, hence the atomics. arg8
// starts at -1, which no uint8_t can produce, so an untouched probe can be told from a call with
// 0.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<pthread_t> thread{};
    std::atomic<int> arg8{-1};
};

void ProbeCall(void* arg, uint8_t arg8) {
    auto* p = static_cast<Probe*>(arg);
    p->thread = pthread_self();
    p->arg8 = arg8;
    // Counted last: a test that has seen calls reach 1 also sees the thread and arg8 stored before
    // it.
    ++p->calls;
}

void ProbeFree(void* arg) { ProbeCall(arg, 0); }

Probe* g_exit_probe = nullptr;
int ExitHook(void*, void*, void*, void*, void*) {
    // The hook may run with no probe set, and then it only lets the exit go on.
    if (g_exit_probe != nullptr) ProbeCall(g_exit_probe, 0);
    return QK_HOOK_CONTINUE;
}
const qk_hook_t kExitHook[1] = {{ExitHook, QK_HOOK_TYPE_PRE_EXIT, 1}};

std::atomic<int> g_health_calls{0};
std::atomic<int> g_health_event{-1};
void HealthCb(int event, void*) {
    // Stored before the count goes up, so whoever waits for the count reads the event that belongs
    // to it.
    g_health_event = event;
    ++g_health_calls;
}

class TransportControlTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        qk_set_epoll_wait(nullptr);
        g_waits = 0;
        g_max_events = 0;
        g_eventfd_seen = 0;
        g_fail_errno = 0;
        g_eintr_left = 0;
        g_health_calls = 0;
        // Not 0, because 0 is the event the epoll failure test expects.
        g_health_event = -1;
        g_exit_probe = nullptr;
    }
    void TearDown() override {
        TransportTest::TearDown();
        g_exit_probe = nullptr;
        qk_set_ctrl_start(nullptr);
    }

    // An injected wait or start seam has to be set before this call, or the control thread's first
    // steps may miss it. A failed QkInit is only an EXPECT here, since ASSERT needs a function
    // returning void; callers therefore check the result for null.
    qk_ctx_t* Start(uint32_t extra_mask = 0) {
        InitOptions o = BaseOptions();
        o.health_cb = HealthCb;
        EXPECT_EQ(QkInit(&o, kBaseMask | extra_mask), 0);
        return get_qk_ctx();
    }

    // Waits until a cycle that began after this call has refreshed the clock.
    static bool WaitForCycle(qk_ctx_t* ctx) {
        // Time moves only by this step, so the context's clock can equal the new value only after
        // a refresh that follows it. Another advance during the wait would make the equality
        // unreachable.
        TestClock::AdvanceUs(7000);
        const uint64_t want = TestClock::Us();
        return WaitFor([&] { return get_current_time(ctx) == want; });
    }
};

qk_ctrl_req_t* NewChannelReq(qk_channel_t* ch, uint32_t action) {
    // Zeroed memory leaves fn, arg and arg8 empty for the requests that don't use them. The tests
    // never free a request after posting it.
    auto* req = static_cast<qk_ctrl_req_t*>(calloc(1, sizeof(qk_ctrl_req_t)));
    req->kind = QK_CTRL_REQ_CHANNEL;
    req->channel.ch = ch;
    req->channel.action = action;
    return req;
}

TEST_F(TransportControlTest, ResetRequestReachesTheChannelsKind) {
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    qk_channel_t ch{};
    ch.kind = TestKind(QK_TRANS_POSIX_TCP);
    // Drops what the start recorded, so only calls made from here on can match.
    ClearCalls();
    ASSERT_EQ(qk_ctrl_req_post(ctx, NewChannelReq(&ch, QK_CTRL_ACT_RESET)), 0);
    EXPECT_TRUE(WaitFor([] { return HasCall("state 3 e" + std::to_string(QK_CH_EVENT_RESET) + " a0"); }));
}

TEST_F(TransportControlTest, CallRequestRunsOnTheControlThread) {
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    Probe p;
    qk_ctrl_req_t* req = NewChannelReq(nullptr, QK_CTRL_ACT_CALL);
    req->channel.fn = ProbeCall;
    req->channel.arg = &p;
    // Differs from both the initial -1 and the 0 that the other probe callbacks pass.
    req->channel.arg8 = 42;
    ASSERT_EQ(qk_ctrl_req_post(ctx, req), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() == 1; }));
    EXPECT_TRUE(pthread_equal(p.thread.load(), ctx->ctrl_thread));
    EXPECT_EQ(p.arg8.load(), 42);
}

TEST_F(TransportControlTest, MemoryRegionRequestRegistersEachIndexWithItsKind) {
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    qk_mr_t mr{};
    mr.id = 7;
    ClearCalls();
    auto* req = static_cast<qk_ctrl_req_t*>(calloc(1, sizeof(qk_ctrl_req_t)));
    req->kind = QK_CTRL_REQ_MR;
    req->mr.mr = &mr;
    req->mr.trans = QK_TRANS_POSIX_TCP;
    // First 3 and count 2 cover the indexes 3 and 4. The two recorded strings are identical, so it
    // is the window, expected to end at 4, that shows the second index was reached.
    req->mr.first = 3;
    req->mr.count = 2;
    ASSERT_EQ(qk_ctrl_req_post(ctx, req), 0);
    ASSERT_TRUE(WaitFor([] { return Calls().size() == 2; }));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m7", "reg 3 m7"}));
    rpc_write_lock();
    EXPECT_EQ(mr.window, 4u);
    rpc_write_unlock();
}

TEST_F(TransportControlTest, WakeWithAnEmptyRingHandlesNothing) {
    qk_set_epoll_wait(CountingWait);
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    ClearCalls();
    // Wakes the thread without posting a request, so the ring stays empty.
    qk_eventfd_notify(ctx);
    ASSERT_TRUE(WaitFor([] { return g_eventfd_seen.load() == 1; }));
    // The eventfd count rises inside the wait, before the control thread has acted on the event.
    // Waiting for a clock refresh as well gives it time to do so before the checks.
    ASSERT_TRUE(WaitForCycle(ctx));
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(LogCapture::Count("eventfd read error"), 0);
    rpc_write_lock();
    EXPECT_EQ(ctx->event_buf, 1u);
    EXPECT_EQ(qk_ring_count(ctx->ctrl_ring), 0u);
    rpc_write_unlock();
}

TEST_F(TransportControlTest, ZeroEventCycleRefreshesTheClockAndRunsDeferredFrees) {
    qk_set_epoll_wait(CountingWait);
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitForCycle(ctx));
    Probe p;
    rpc_write_lock();
    // ProbeFree only records the call and releases nothing, so a probe on the stack can be passed.
    ASSERT_EQ(rcu_postpone(ctx, 0, ProbeFree, &p), 0);
    rpc_write_unlock();
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() == 1; }));
    EXPECT_TRUE(pthread_equal(p.thread.load(), ctx->ctrl_thread));
    // Nothing woke the thread: every cycle so far had no events.
    EXPECT_EQ(g_max_events.load(), 0);
}

// The control thread compares its own id with ctrl_thread (the teardown's
// direct calls): the id must be there before the thread runs anything. The
// seam reads it first thing; ThreadSanitizer also reports the unordered read.
// The starter is held right after the thread was created until the thread
// is at its wait or has run its seam, so a thread that runs before its id is
// stored is caught every time, not by chance.
std::atomic<int> g_start_seen{0};  // 1 its own id, 2 another value
void ObserveStart(qk_ctx_t* ctx) { g_start_seen = pthread_equal(pthread_self(), ctx->ctrl_thread) != 0 ? 1 : 2; }
void HoldStarter(qk_ctx_t* ctx) {
    (void)WaitFor([ctx] {
        return __atomic_load_n(&ctx->ctrl_waiting, __ATOMIC_ACQUIRE) != 0 || g_start_seen.load() != 0;
    });
}

TEST_F(TransportControlTest, ControlThreadFindsItsIdStoredBeforeItRuns) {
    // SetUp does not reset this one, and HoldStarter would let go at once on a value left from an
    // earlier run.
    g_start_seen = 0;
    qk_set_ctrl_start(ObserveStart);
    qk_set_ctrl_created(HoldStarter);
    qk_ctx_t* ctx = Start();
    // Cleared here because TearDown resets only the start seam.
    qk_set_ctrl_created(nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_start_seen.load() != 0; }));
    qk_set_ctrl_start(nullptr);
    EXPECT_EQ(g_start_seen.load(), 1);
}

TEST_F(TransportControlTest, QkExitJoinsAndTheTeardownRunsOnTheControlThread) {
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    // Linux limits a thread name to 16 bytes, the terminating null included.
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(ctx->ctrl_thread, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "qk_ctrl");
    Probe p;
    g_exit_probe = &p;
    ASSERT_EQ(qk_hooks_register(kExitHook, 1), 0);
    // Copied while the context still exists, for the comparison after QkExit.
    const pthread_t ctrl = ctx->ctrl_thread;
    QkExit();
    EXPECT_EQ(get_qk_ctx(), nullptr);
    // Checked without waiting: the teardown has to be over by the time QkExit returns.
    EXPECT_EQ(p.calls.load(), 1);
    EXPECT_TRUE(pthread_equal(p.thread.load(), ctrl));
    EXPECT_FALSE(pthread_equal(p.thread.load(), pthread_self()));
}

TEST_F(TransportControlTest, EpollFailureKeepsTheContextUntilQkExit) {
    g_fail_errno = EBADF;
    qk_set_epoll_wait(FailingWait);
    // Start sets the callback either way; this mask bit is what makes the test expect it to be
    // called.
    qk_ctx_t* ctx = Start(QK_OPT_HEALTH_CB);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_health_calls.load() == 1; }));
    EXPECT_EQ(g_health_event.load(), 0);
    EXPECT_EQ(LogCapture::Count("epoll_wait wrong, errno " + std::to_string(EBADF) + "."), 1);
    bool fatal = false;
    for (const LogLine& l : LogCapture::Lines())
        if (l.text.find("epoll_wait wrong") != std::string::npos) fatal = l.level == QK_LOG_FATAL;
    EXPECT_TRUE(fatal);
    // Still there and still served by the gate; the thread waits no more.
    EXPECT_EQ(get_qk_ctx(), ctx);
    SetOptions so{1};
    EXPECT_EQ(QkSet(&so, QK_SET_LATENCY_STAT), 0);
    // One wait in all: unlike EINTR, this error must not be retried.
    EXPECT_EQ(g_waits.load(), 1);
    Probe p;
    g_exit_probe = &p;
    ASSERT_EQ(qk_hooks_register(kExitHook, 1), 0);
    const pthread_t ctrl = ctx->ctrl_thread;
    QkExit();
    EXPECT_EQ(get_qk_ctx(), nullptr);
    EXPECT_EQ(p.calls.load(), 1);
    EXPECT_TRUE(pthread_equal(p.thread.load(), ctrl));
}

TEST_F(TransportControlTest, EpollFailureWithoutHealthCallbackStillWaitsForQkExit) {
    g_fail_errno = EINVAL;
    qk_set_epoll_wait(FailingWait);
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitFor([] { return LogCapture::Count("epoll_wait wrong") == 1; }));
    // The callback was set but its option bit was not, so no call is expected.
    EXPECT_EQ(g_health_calls.load(), 0);
    EXPECT_EQ(get_qk_ctx(), ctx);
    QkExit();
    EXPECT_EQ(get_qk_ctx(), nullptr);
}

TEST_F(TransportControlTest, InterruptedWaitIsRetried) {
    g_eintr_left = 3;
    qk_set_epoll_wait(InterruptedWait);
    qk_ctx_t* ctx = Start();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitForCycle(ctx));
    // Three interrupted waits and at least one real one. Later cycles may add more, so this is a
    // lower bound.
    EXPECT_GE(g_waits.load(), 4);
    EXPECT_EQ(LogCapture::Count("epoll_wait wrong"), 0);
}

}  // namespace
}  // namespace qk_test
