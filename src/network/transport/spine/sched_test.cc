// The poller scheduler, driven the way PollCompletion drives it (next_poller
// for j = 0, 1, ... and after each poller the POST_POLL hooks): the policy
// each kind mask picks, the groups' run order, the timer token, the lending of
// RC receive queues, least-load placement of queues and refill rings, worker
// stops, active lists, statistics, and start-up failures.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/test_kinds.h"
#include "network/transport/rdma/verbs.h"

namespace qk_test {
namespace {

using Strings = std::vector<std::string>;

// The first five names reach the list through the observer, while "timer" is added by RunPoller
// itself. The order is that of QK_SCHED_REFILL to QK_SCHED_TIMER, so a change to that enum changes
// this list too.
const Strings kRdmaCycle = {"qk_poller_refill_rx_buffer", "qk_poller_poll_tx_cq", "qk_poller_process_tx_done",
                            "qk_poller_poll_rx_cq",       "qk_poller_process_rx_done", "timer"};
// Listed from poller 0, as an active list runs them. Under the single-kind policy a call starts at
// poller 1, so the cycle test spells out its own rotated order.
const Strings kPelkPollers = {"PelkRunStack", "PelkPollSockGroup", "PelkThreadMsgRunBatch"};
const Strings kPosixPollers = {"PosixPollSockGroup", "PosixThreadMsgRunBatch"};

Strings Concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Passes a, b and n whatever the format uses; printf ignores surplus arguments. A format must take
// them in that order, as one or two %lx and then %d. Results are cut at 255 characters.
std::string Hex(const char* fmt, const void* a, const void* b = nullptr, int n = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, reinterpret_cast<unsigned long>(a), reinterpret_cast<unsigned long>(b), n);
    return buf;
}

// What the stand-in pollers of the calling thread report.
thread_local Strings* t_names = nullptr;
// The pointer is per thread, but several threads may point it at one function object, as the
// lending test does. Such a function must then do its own synchronisation.
thread_local std::function<void(const char*, void*, uint32_t)>* t_watch = nullptr;

// Runs on whichever thread calls the poller. Both pointers may be null: code that calls RunPoller
// directly, outside Poll, leaves t_names unset, and then only the timer lands in the list it
// passed.
void Observe(const char* name, qk_worker_t*, uint32_t d, void* arg) {
    if (t_names != nullptr) t_names->push_back(name);
    if (t_watch != nullptr) (*t_watch)(name, arg, d);
}

// Workers holding the timer token while their timer poller runs.
std::atomic<int> g_timer_runs{0};
// Highest value g_timer_runs has reached. With a single token it can't pass 1; a 2 would mean two
// workers were inside the timer poller together.
std::atomic<int> g_timer_max{0};

// Runs one poller between its hooks. The POST_POLL hooks are what put the timer token and the
// borrowed receive queues back, so a poller taken from next_poller has to go through here, or the
// rings stay short for the other workers. The hooks take a pointer to the domain, the poller its
// value.
void RunPoller(qk_ctx_t* ctx, qk_worker_t* w, qk_poller_t* p, uint32_t* d, Strings* names) {
    qk_hook_run(QK_HOOK_TYPE_PRE_POLL, ctx, w, p, d);
    const bool timer = p->fn == qk_poller_run_timer;
    if (timer) {
        const int now = ++g_timer_runs;
        int seen = g_timer_max.load();
        // Atomic maximum. A failed exchange reloads seen, so the loop ends either when this thread
        // has stored its value or when another has stored one at least as high.
        while (now > seen && !g_timer_max.compare_exchange_weak(seen, now)) {
        }
        // The timer poller's argument should be the token taken from the ring, which is the
        // context's clock. Another argument yields a different name, so the comparison of the
        // cycle fails and shows where.
        names->push_back(p->arg == ctx->clock ? "timer" : "timer without token");
    }
    p->fn(ctx, w, *d, p->arg, 64);
    // Has to come before the POST_POLL hooks. They put the token back, and another worker may take
    // it at once; counting down later could show two holders where there was no overlap.
    if (timer) --g_timer_runs;
    qk_hook_run(QK_HOOK_TYPE_POST_POLL, ctx, w, p, d);
}

// One PollCompletion call of a worker for domain d: the pollers that ran.
Strings Poll(qk_ctx_t* ctx, uint16_t id, uint32_t d = 0) {
    Strings names;
    // Points at a local, so it is reset before the return; a poller reporting later on this thread
    // would otherwise write into a dead list.
    t_names = &names;
    qk_worker_t* w = &ctx->workers[id];
    // The bound keeps a next_poller that does not return NULL from hanging the test. The longest
    // list compared here has nine pollers, six of an RDMA kind and three of Pelk, so 64 leaves
    // ample room.
    for (uint32_t j = 0; j < 64; ++j) {
        qk_poller_t* p = ctx->sched->next_poller(ctx, w, d, j);
        if (p == nullptr) break;
        RunPoller(ctx, w, p, &d, &names);
    }
    t_names = nullptr;
    return names;
}

// Fixture for all the tests here. Start has to come first, since the accessors go through ctx_,
// and each Start replaces that pointer. Tests that loop over QkExit must therefore fetch contexts,
// queues and rings again after each Start.
class SchedTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        qk_set_poller_observer(Observe);
    }
    void TearDown() override {
        // The reverse of SetUp: reporting ends before the base class takes the transport down.
        qk_set_poller_observer(nullptr);
        TransportTest::TearDown();
    }

    // A start with these kinds, workers and RDMA devices; two domains (client
    // and server) when asked.
    int Start(uint8_t kinds, uint32_t workers, uint32_t devs = 1, bool two_domains = false, uint32_t extra = 0) {
        InitOptions o = two_domains ? ClientServerOptions() : BaseOptions();
        o.transport = kinds;
        o.worker_num = workers;
        o.ip_addr_num = devs;
        // Depths are passed on only when a test has set cq_depth_ before Start. The option bits go
        // with them, so that otherwise the depths of the start are left alone.
        if (cq_depth_ != 0) {
            o.tx_cq_depth = o.rx_cq_depth = cq_depth_;
            extra |= QK_OPT_TX_CQ_DEPTH | QK_OPT_RX_CQ_DEPTH;
        }
        for (uint32_t i = 0; i < devs; ++i)
            inet_pton(AF_INET, ("10.0.0." + std::to_string(i + 1)).c_str(), o.ip_addr[i]);
        const int ret = QkInit(&o, kBaseMask | kPelkMask | extra);
        // Read after a failed start as well: ctx_ is then null, so a test must check the result
        // before it uses an accessor.
        ctx_ = get_qk_ctx();
        return ret;
    }

    // Workers serving the client domain (every domain of a one-domain start).
    void StartWorkers(uint32_t n, uint16_t mask = QK_SERVICE_CLIENT) {
        // Starts ids 0 to n - 1. A failed ASSERT in this helper only leaves the helper; the
        // calling test goes on with fewer workers.
        for (uint16_t i = 0; i < n; ++i) {
            WorkerInitOptions wo{mask};
            ASSERT_EQ(QkWorkerInit(i, &wo), 0);
        }
    }

    qk_sched_worker_t* Sw(uint16_t id) { return ctx_->workers[id].sched; }
    qk_sched_ctx_t* S() { return ctx_->sched_ctx; }
    qk_sched_rdma_t* Rdma(uint8_t kind) { return kind == QK_TRANS_RC ? &S()->rc : &S()->xrc; }
    // The table is domain-major, so i alone is the worker index only within domain 0. With three
    // workers, worker 2 of domain 1 would be entry 1 * 3 + 2 = 5.
    qk_rdma_cq_t* TxCq(uint8_t kind, uint32_t i, uint32_t dev = 0) { return Rdma(kind)->txq[dev][i]; }
    uint32_t TxRing(uint16_t id, uint8_t kind, uint32_t d = 0) { return qk_ring_count(Sw(id)->groups[kind].txq[d]); }
    uint32_t RefillRing(uint16_t id, uint8_t kind, uint32_t d = 0) {
        return qk_ring_count(Sw(id)->groups[kind].refill.rings[d]);
    }

    // Makes a bare channel record that is on no queue and no ring. Lists and refill rings keep raw
    // pointers to these records, so each has its own allocation: growth of channels_ moves the
    // owning pointers, not the channels, and they live as long as the fixture.
    qk_channel_t* NewChannel(uint8_t kind, uint32_t dev = 0, uint8_t domain = 0) {
        channels_.push_back(std::make_unique<qk_rdma_channel_t>());
        qk_channel_t* ch = &channels_.back()->ch;
        ch->kind = TestKind(kind);
        ch->domain_idx = domain;
        qk_sched_ch_init(ch, &ctx_->dev_slots[dev]);
        return ch;
    }

    // A policy slot called as the kinds call it: under the exclusive lock.
    template <class F>
    int Locked(F f) {
        // The result is taken inside the lock and returned after it is released. The lock is not
        // released by a guard, so an exception thrown from f would leave it held.
        rpc_write_lock();
        const int r = f();
        rpc_write_unlock();
        return r;
    }
    // attach_txq and attach_refill are NULL in policies without an RDMA kind, so these two helpers
    // need a start that has one.
    int AttachTx(qk_channel_t* ch) { return Locked([&] { return ctx_->sched->attach_txq(ctx_, ch); }); }
    int AttachRefill(qk_channel_t* ch) { return Locked([&] { return ctx_->sched->attach_refill(ctx_, ch); }); }

    qk_ctx_t* ctx_ = nullptr;
    uint32_t cq_depth_ = 0;  // both completion queue depths when set
    std::vector<std::unique_ptr<qk_rdma_channel_t>> channels_;
};

// ---------------------------------------------------------------------------
// Policies and start-up.

TEST_F(SchedTest, KindMaskPicksPolicyWithItsGroupsSlotsAndQueues) {
    // Bits 0 to 3 of the mask stand for RC, XRC, Pelk TCP and Posix TCP. One kind alone gets a
    // policy from 0 to 3; in the mixes, RC gives 5, XRC gives 4 and TCP kinds alone give 6. So
    // 0xd, which is RC with both TCP kinds, expects 5.
    const struct {
        uint8_t mask;
        uint8_t policy;
        const char* line;  // the start's scheduler line of the first kind
    } cases[] = {
        {0x1, 1, "Scheduler seq limit 6, ib dev num 1"},       {0x2, 0, "Scheduler ib dev num 1 seq limit 6."},
        {0x4, 2, "Pelk tcp Scheduler seq limit 3, ib dev num 1"}, {0x8, 3, "Posix tcp Scheduler seq limit 2, ib dev num 1"},
        {0x5, 5, "Scheduler seq limit 6"},                     {0x6, 4, "Scheduler ib dev num 1"},
        {0x9, 5, "Posix tcp Scheduler"},                       {0xa, 4, "Posix tcp Scheduler"},
        {0xc, 6, "Pelk tcp Scheduler"},                        {0xd, 5, "Pelk tcp Scheduler"},
        {0xe, 4, "Pelk tcp Scheduler"},
    };
    // Indexed by kind number. Mask 0xa, for example, expects groups of 0, 6, 0 and 2 pollers; the
    // 0 marks a kind that is not enabled.
    const uint16_t group_size[QK_TRANS_NUM] = {6, 6, 3, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // The scripts' call counts add up over starts. Without this reset the second RDMA case
        // would see four send queue creations where it expects two.
        for (KindScript* s : {&Script(QK_TRANS_RC), &Script(QK_TRANS_XRC)}) *s = KindScript{};
        LogCapture::Clear();
        ASSERT_EQ(Start(c.mask, 2), 0);
        const qk_sched_policy_t* p = ctx_->sched;
        EXPECT_EQ(p->id, c.policy);
        EXPECT_EQ(p, get_sched_policy(c.policy));
        EXPECT_EQ(LogCapture::Count(c.line), 1);
        for (uint8_t k = 0; k < QK_TRANS_NUM; ++k)
            EXPECT_EQ(Sw(1)->groups[k].poller_num, (c.mask & Bit(k)) != 0 ? group_size[k] : 0) << int(k);
        const bool rdma = (c.mask & 0x3) != 0, rc = (c.mask & 0x1) != 0;
        EXPECT_EQ(p->attach_txq != nullptr, rdma);
        EXPECT_EQ(p->attach_refill != nullptr, rdma);
        // A policy with XRC but no RC has no worker_exit slot. Its send queues still have to move
        // when a worker stops, as StoppingWorkerSendQueuesMoveToTheLeastLoaded checks, so that
        // move can't depend on this slot.
        EXPECT_EQ(p->worker_exit != nullptr, rc);
        EXPECT_EQ(p->enable_pollers != nullptr, c.policy >= 4);
        EXPECT_EQ(p->disable_pollers != nullptr, c.policy >= 4);
        EXPECT_NE(p->query_poller_stats, nullptr);
        // Two workers, one domain, one device: RC has a send and a receive
        // queue per worker; XRC a send queue and each worker's own receive queue.
        const KindScript& s = Script(rc ? QK_TRANS_RC : QK_TRANS_XRC);
        EXPECT_EQ(s.tx_cq_calls, rdma ? 2 : 0);
        EXPECT_EQ(s.rx_cq_calls, rdma ? 2 : 0);
        EXPECT_EQ(s.live_cqs, rdma ? 4 : 0);
        QkExit();
        EXPECT_EQ(Script(QK_TRANS_RC).live_cqs + Script(QK_TRANS_XRC).live_cqs, 0);
    }
    // Policies are numbered 0 to 6, so 7 is the first id without one. The log was last cleared
    // before the final case, and the valid lookups since then add no such line.
    EXPECT_EQ(get_sched_policy(7), nullptr);
    EXPECT_EQ(LogCapture::Count("Schedule type 7 is invaild."), 1);
}

// The RDMA kinds' queues are verbs queues of the options' depths, polled by
// the send-queue poller through the kind, and all released by the stop.
TEST_F(SchedTest, RdmaQueuesAreVerbsQueuesOfTheOptionsDepths) {
    for (uint8_t kind : {QK_TRANS_RC, QK_TRANS_XRC}) {
        SCOPED_TRACE(int(kind));
        ASSERT_EQ(Start(Bit(kind), 2), 0);
        // One device and one domain with two workers: two send queues and two receive queues.
        EXPECT_EQ(VerbsCqs(), 4);
        for (uint32_t i = 0; i < 2; ++i) {
            qk_rdma_cq_t* tx = TxCq(kind, i);
            ASSERT_NE(tx->cq, nullptr);
            EXPECT_EQ(static_cast<uint32_t>(tx->cq->cqe), ctx_->tx_cq_depth);
            EXPECT_EQ(tx->kind->dispatch_tx_done(ctx_, &ctx_->workers[i], tx), 0);  // nothing sent yet
        }
        // The kinds keep receive queues in different places. RC has them in the shared table by
        // device, since any worker may borrow them; XRC hangs one per device on each worker's own
        // group.
        qk_rdma_cq_t* rx = kind == QK_TRANS_RC ? Rdma(kind)->rxq[0][0] : Sw(0)->groups[kind].rxq[0].cqs[0];
        ASSERT_NE(rx, nullptr);
        ASSERT_NE(rx->cq, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(rx->cq->cqe), ctx_->rx_cq_depth);
        QkExit();
        EXPECT_EQ(VerbsCqs(), 0);
    }
}

// Four workers and two devices make eight queues in each direction. Failing at 3 or 5 therefore
// stops the start with some queues already made, and failing at 0 with none of that direction;
// either way live_cqs has to come back to zero.
TEST_F(SchedTest, StartFailuresUndoEverything) {
    const struct {
        uint8_t kind;
        int tx_fail_at;
        int rx_fail_at;
        const char* line;
    } cases[] = {
        {QK_TRANS_RC, 3, -1, "Failed to create dev tx_cq."},
        {QK_TRANS_RC, -1, 0, "Failed to create dev rx_cq."},
        {QK_TRANS_XRC, 0, -1, "Failed to create dev tx_cq."},
        {QK_TRANS_XRC, -1, 5, "Failed to create rx_cq."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Script(c.kind) = KindScript{};
        Script(c.kind).tx_cq_fail_at = c.tx_fail_at;
        Script(c.kind).rx_cq_fail_at = c.rx_fail_at;
        LogCapture::Clear();
        // The added TCP kind makes this a mixed policy, 5 with RC and 4 with XRC, so the undo is
        // checked with a second group in place.
        EXPECT_EQ(Start(Bit(c.kind) | Bit(QK_TRANS_POSIX_TCP), 4, 2), -1716);
        EXPECT_EQ(LogCapture::Count(c.line), 1);
        EXPECT_EQ(LogCapture::Count("Failed to init schedule."), 1);
        // Guards the checks that follow: a start that failed before it made a queue would also
        // leave live_cqs at zero and prove nothing.
        EXPECT_GT(Script(c.kind).tx_cq_calls, 0);
        EXPECT_EQ(Script(c.kind).live_cqs, 0);
        EXPECT_EQ(get_qk_ctx(), nullptr);
    }
}

TEST_F(SchedTest, SecondStartRefusedAndMissingKindRefused) {
    ASSERT_EQ(Start(Bit(QK_TRANS_RC), 2), 0);
    qk_sched_ctx_t* running = S();
    EXPECT_EQ(Locked([&] { return ctx_->sched->sched_init(ctx_); }), -1711);
    EXPECT_EQ(LogCapture::Count("xrc scheduler already initialized."), 1);
    // The refused call must neither replace nor free the context that the workers are using.
    EXPECT_EQ(S(), running);
    // Rebuilt without the kind's record: refused, and nothing is left.
    EXPECT_EQ(Locked([&] {
                  // Everything happens under one hold of the lock, so no other holder sees the
                  // context between the destroy and the end of the init. The kind's record is put
                  // back before the lock goes, because the last sched_init of this test needs it.
                  ctx_->sched->sched_destroy(ctx_);
                  const qk_transport_t* rc = ctx_->transports[QK_TRANS_RC];
                  ctx_->transports[QK_TRANS_RC] = nullptr;
                  const int r = ctx_->sched->sched_init(ctx_);
                  ctx_->transports[QK_TRANS_RC] = rc;
                  return r;
              }),
              -1723);
    EXPECT_EQ(LogCapture::Count("Rc transport not available."), 1);
    EXPECT_EQ(S(), nullptr);
    EXPECT_EQ(ctx_->workers[0].sched, nullptr);
    EXPECT_EQ(Script(QK_TRANS_RC).live_cqs, 0);
    EXPECT_EQ(Locked([&] { return ctx_->sched->sched_init(ctx_); }), 0);
    // The refused init left nothing that blocks a new one, and the new one makes the full set
    // again: two send queues and two receive queues.
    EXPECT_EQ(Script(QK_TRANS_RC).live_cqs, 4);
}

// ---------------------------------------------------------------------------
// Round robin and the timer token.

TEST_F(SchedTest, OneCallRunsOneCycleOfTheGroupAndTheNextStartsAgain) {
    const struct {
        uint8_t kinds;
        Strings cycle;
    } cases[] = {
        {Bit(QK_TRANS_RC), kRdmaCycle},
        {Bit(QK_TRANS_XRC), kRdmaCycle},
        // The TCP groups move their cursor before they run.
        {Bit(QK_TRANS_PELK_TCP), {"PelkPollSockGroup", "PelkThreadMsgRunBatch", "PelkRunStack"}},
        {Bit(QK_TRANS_POSIX_TCP), {"PosixThreadMsgRunBatch", "PosixPollSockGroup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kinds));
        ASSERT_EQ(Start(c.kinds, 1), 0);
        StartWorkers(1);
        EXPECT_EQ(Poll(ctx_, 0), c.cycle);
        // A second identical cycle shows that the cursor came full circle. The Pelk group goes
        // from 0 to 1, 2 and back to 0, running the poller it lands on each time, so the next call
        // again begins with poller 1.
        EXPECT_EQ(Poll(ctx_, 0), c.cycle);
        QkExit();
    }
}

TEST_F(SchedTest, TimerPollerRunsTheTimersWithTheToken) {
    ASSERT_EQ(Start(Bit(QK_TRANS_RC), 1), 0);
    StartWorkers(1);
    // Static because the timer function is a plain function pointer and its lambda can't capture.
    // It is set to zero separately, as a static is initialised only once per process.
    static int fired;
    fired = 0;
    qk_lpt_timer_t t{};
    t.timeout = 5;
    t.fn = [](qk_ctx_t*, qk_worker_t*, void*) {
        ++fired;
        return 0;
    };
    ASSERT_EQ(Locked([&] { return register_lpt_timer(ctx_, &t); }), 0);
    // 6000 microseconds take the test clock past the timeout of 5. The context's clock has to be
    // updated after that, so that the timer is due when the poll runs.
    TestClock::AdvanceUs(6000);
    update_clock(ctx_);
    EXPECT_EQ(Poll(ctx_, 0).back(), "timer");
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(qk_ring_count(S()->timer_ring), 1u);
}

TEST_F(SchedTest, WorkerWithoutAllDomainsNeverRunsTheTimer) {
    // Covers both ways of choosing pollers: the RC group alone, and an active list. The Posix
    // group is not enabled here, so that list also holds just the six RDMA pollers.
    for (uint8_t kinds : {Bit(QK_TRANS_RC), uint8_t(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP))}) {
        SCOPED_TRACE(int(kinds));
        ASSERT_EQ(Start(kinds, 1, 1, true), 0);
        StartWorkers(1, QK_SERVICE_CLIENT);
        for (int call = 0; call < 7; ++call) {
            const Strings ran = Poll(ctx_, 0);
            // A call still has six turns, but only five pollers can take them, so one of the five
            // runs twice.
            EXPECT_EQ(ran.size(), 6u);  // the skipped timer's turn goes to the next poller
            EXPECT_EQ(std::count(ran.begin(), ran.end(), "timer"), 0);
        }
        // The worker must leave the token where it is; taking it without being allowed to run the
        // timers would stop them for everyone.
        EXPECT_EQ(qk_ring_count(S()->timer_ring), 1u);
        QkExit();
    }
}

TEST_F(SchedTest, TwoWorkersNeverRunTheTimerInTheSameCall) {
    ASSERT_EQ(Start(Bit(QK_TRANS_RC), 2), 0);
    StartWorkers(2);
    // Worker 0 stops with the token in hand, just before its timer poller.
    qk_worker_t* w0 = &ctx_->workers[0];
    qk_poller_t* p = nullptr;
    uint32_t j = 0;
    uint32_t d = 0;
    Strings names;
    // Runs the five pollers before the timer and stops with the timer poller picked but not run.
    // By then next_poller has already taken the token out of the ring, which the check of p->arg
    // confirms.
    for (; j < 6; ++j) {
        p = ctx_->sched->next_poller(ctx_, w0, 0, j);
        ASSERT_NE(p, nullptr);
        if (p->fn == qk_poller_run_timer) break;
        RunPoller(ctx_, w0, p, &d, &names);
    }
    ASSERT_EQ(p->arg, ctx_->clock);
    const Strings second = Poll(ctx_, 1);
    // The empty timer ring doesn't shorten worker 1's call: the timer's turn goes to the next
    // poller, so six still run.
    EXPECT_EQ(second.size(), 6u);
    EXPECT_EQ(std::count(second.begin(), second.end(), "timer"), 0);
    RunPoller(ctx_, w0, p, &d, &names);
    // j is the timer's position, 5, so j + 1 = 6 lies past the end of this call's cycle.
    EXPECT_EQ(ctx_->sched->next_poller(ctx_, w0, 0, j + 1), nullptr);
    const Strings third = Poll(ctx_, 1);
    EXPECT_EQ(std::count(third.begin(), third.end(), "timer"), 1);

    // And while both poll at once.
    g_timer_max = 0;
    std::atomic<int> timers{0};
    auto loop = [&](uint16_t id) {
        for (int i = 0; i < 3000; ++i) {
            const Strings ran = Poll(ctx_, id);
            timers += static_cast<int>(std::count(ran.begin(), ran.end(), "timer"));
        }
    };
    std::thread a(loop, 0), b(loop, 1);
    a.join();
    b.join();
    // Exactly 1 says two things: the timer ran at least once since the reset, and no two runs
    // overlapped.
    EXPECT_EQ(g_timer_max.load(), 1);
    EXPECT_GT(timers.load(), 0);
    EXPECT_EQ(qk_ring_count(S()->timer_ring), 1u);
}

using SchedDeathTest = SchedTest;

TEST_F(SchedDeathTest, ForeignValueInTheTimerRingIsFatal) {
    // In this style the child process runs the test again from its start up to the death
    // statement, and does not merely fork a process that may have threads. The ring is tampered
    // with only in the child, so the parent's token is still there for the teardown.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(Start(Bit(QK_TRANS_RC), 1), 0);
    StartWorkers(1);
    EXPECT_DEATH(
        {
            void* token = nullptr;
            qk_ring_dequeue(S()->timer_ring, &token);
            static int foreign;
            qk_ring_enqueue(S()->timer_ring, &foreign);
            Poll(ctx_, 0);
        },
        "dequeue invalid clock, dequeue clock = 0x[0-9a-f]+, expected clock = 0x[0-9a-f]+");
}

// ---------------------------------------------------------------------------
// RC receive queues.

TEST_F(SchedTest, RcReceiveQueuesAreLentPerCallAndGivenBack) {
    for (uint32_t devs : {1u, 2u}) {
        SCOPED_TRACE(devs);
        ASSERT_EQ(Start(Bit(QK_TRANS_RC), 4, devs), 0);
        StartWorkers(4);
        qk_ring_t* ring = S()->rc.rxq_ring[0];
        // A one-domain start has one receive queue per worker and device, and at rest they are all
        // in the ring.
        ASSERT_EQ(qk_ring_count(ring), 4 * devs);
        std::atomic<uint32_t> most{0};
        std::atomic<int> polls{0};
        // Called from inside the receive poller, while the queues are still borrowed; after the
        // POST_POLL hooks num is 0 again. The argument is the group's array of views, one per
        // domain, hence the index d. The threads below share this object, so it touches only
        // atomics.
        std::function<void(const char*, void*, uint32_t)> watch = [&](const char* name, void* arg, uint32_t d) {
            if (std::string(name) != "qk_poller_poll_rx_cq") return;
            const uint32_t n = static_cast<qk_sched_rxq_t*>(arg)[d].num;
            uint32_t seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            ++polls;
        };
        // One at a time: each call holds one queue per device while it polls.
        t_watch = &watch;
        for (uint16_t w = 0; w < 4; ++w) {
            Poll(ctx_, w);
            EXPECT_EQ(qk_ring_count(ring), 4 * devs);
            EXPECT_EQ(Sw(w)->groups[QK_TRANS_RC].rxq[0].num, 0u);
        }
        EXPECT_EQ(most.load(), devs);
        t_watch = nullptr;
        // All four at once: never more than one per device, and every queue back.
        auto loop = [&](uint16_t id) {
            // Thread-local, so each thread has to set it for itself; otherwise its polls would go
            // uncounted.
            t_watch = &watch;
            for (int i = 0; i < 2000; ++i) Poll(ctx_, id);
            t_watch = nullptr;
        };
        std::vector<std::thread> threads;
        for (uint16_t w = 0; w < 4; ++w) threads.emplace_back(loop, w);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(most.load(), devs);
        // A lower bound: 4 calls one by one and 4 * 2000 at once, so 8004. A call that finds the
        // token taken gives the timer's turn to another poller, so the receive poller may run
        // twice in one call.
        EXPECT_GE(polls.load(), 4 + 4 * 2000);
        // A set, so that a queue returned twice in place of a lost one counts once and the size
        // falls short.
        std::set<void*> back;
        void* cq = nullptr;
        while (qk_ring_dequeue(ring, &cq) == 0) back.insert(cq);
        EXPECT_EQ(back.size(), 4 * devs);
        // The ring is filled again before the stop, so that QkExit finds the queues where they are
        // at rest.
        for (void* c : back) qk_ring_enqueue(ring, c);
        QkExit();
    }
}

// ---------------------------------------------------------------------------
// Placement by least load.

class SchedPlacementTest : public SchedTest, public ::testing::WithParamInterface<uint8_t> {
protected:
    uint8_t Kind() const { return GetParam(); }
    bool Rc() const { return Kind() == QK_TRANS_RC; }
};

INSTANTIATE_TEST_SUITE_P(RdmaKinds, SchedPlacementTest, ::testing::Values(QK_TRANS_RC, QK_TRANS_XRC),
                         [](const auto& info) { return info.param == QK_TRANS_RC ? "Rc" : "Xrc"; });

TEST_P(SchedPlacementTest, SendQueueOfTheFewestChannelsFirstAmongEquals) {
    ASSERT_EQ(Start(Bit(Kind()), 3), 0);
    StartWorkers(3);
    qk_channel_t* ch[5];
    for (qk_channel_t*& c : ch) c = NewChannel(Kind());
    // Ties go to the lowest index: channels 0, 1 and 2 take queues 0, 1 and 2, and channel 3 goes
    // back to queue 0. That leaves counts of 2, 1 and 1, so channel 4 must pick queue 1.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(AttachTx(ch[i]), 0);
    ASSERT_EQ(TxCq(Kind(), 0)->ch_num, 2u);
    ASSERT_EQ(TxCq(Kind(), 1)->ch_num, 1u);
    ASSERT_EQ(TxCq(Kind(), 2)->ch_num, 1u);
    EXPECT_EQ(AttachTx(ch[4]), 0);
    EXPECT_EQ(qk_sched_ch(ch[4])->tx_cq, TxCq(Kind(), 1));
    EXPECT_EQ(TxCq(Kind(), 1)->ch_num, 2u);
    // Each queue went to the worker with the fewest queues, once.
    for (uint16_t w = 0; w < 3; ++w) {
        // Queues 0 and 1 were attached to twice but placed once. QK_CQ_F_IN_RING tells the second
        // attach that the queue already has a worker.
        EXPECT_EQ(TxRing(w, Kind()), 1u) << w;
        EXPECT_NE(TxCq(Kind(), w)->flags & QK_CQ_F_IN_RING, 0u);
    }
    EXPECT_EQ(LogCapture::Count(Rc() ? "attach tx worker 1 success, domain id 0." : "attach tx worker 1 success."), 1);
    EXPECT_EQ(LogCapture::Count(Hex("ch 0x%lx attach tx cq 0x%lx success, domain id 0.", ch[4], TxCq(Kind(), 1))), 1);
    // Attached already: left alone.
    EXPECT_EQ(AttachTx(ch[4]), 0);
    EXPECT_EQ(TxCq(Kind(), 1)->ch_num, 2u);
    for (qk_channel_t* c : ch) EXPECT_EQ(Locked([&] { return ctx_->sched->detach_txq(ctx_, c); }), 0);
    // Detaching a channel that is on no queue is a success that does nothing, so the counts below
    // must still be 0 and not wrap around.
    EXPECT_EQ(Locked([&] { return ctx_->sched->detach_txq(ctx_, ch[0]); }), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(TxCq(Kind(), i)->ch_num, 0u);
        EXPECT_TRUE(qk_list_empty(&TxCq(Kind(), i)->ch_list));
    }
    EXPECT_EQ(qk_sched_ch(ch[4])->tx_cq, nullptr);
    EXPECT_EQ(LogCapture::Count(Hex("ch 0x%lx detach tx cq 0x%lx end, domain id 0.", ch[4], TxCq(Kind(), 1))), 1);
}

// A refused attach leaves the channel off the queue, so a later attach
// places the queue and the queue's count stays true.
TEST_P(SchedPlacementTest, RefusedSendQueueAttachLeavesNothingBehind) {
    ASSERT_EQ(Start(Bit(Kind()), 2, 1, true), 0);
    StartWorkers(2, QK_SERVICE_SERVER);  // nobody serves the client domain 0
    qk_channel_t* ch = NewChannel(Kind());
    EXPECT_EQ(AttachTx(ch), -1733);
    EXPECT_EQ(LogCapture::Count(Rc() ? "scheduler attach rc tx cq failled cause no invalid worker, ch"
                                     : "scheduler attach xrc tx cq failled cause no invalid worker, ch"),
              1);
    EXPECT_EQ(qk_sched_ch(ch)->tx_cq, nullptr);
    EXPECT_EQ(TxCq(Kind(), 0)->ch_num, 0u);
    EXPECT_TRUE(qk_list_empty(&TxCq(Kind(), 0)->ch_list));
    EXPECT_EQ(TxCq(Kind(), 0)->flags & QK_CQ_F_IN_RING, 0u);
    // Worker 1 is initialised again with a wider mask and now serves domain 0. The flag was left
    // clear by the refused attach, so the next attach knows the queue still needs a worker.
    WorkerInitOptions wo{QK_SERVICE_CLIENT | QK_SERVICE_SERVER};
    ASSERT_EQ(QkWorkerInit(1, &wo), 0);
    EXPECT_EQ(AttachTx(ch), 0);
    EXPECT_EQ(TxRing(1, Kind()), 1u);
}

// A queue takes channels only while an error flush of all of them fits it:
// with queues of 8192 entries and 4096 requests a queue pair, two channels
// each (send queues of both kinds, RC receive queues); one more is refused
// until a channel leaves.
TEST_P(SchedPlacementTest, QueuesTakeOnlyTheChannelsWhoseFlushFits) {
    // Has to be set before Start, which turns it into the options. 8192 / 4096 gives room for two
    // channels on each queue.
    cq_depth_ = 8192;
    ASSERT_EQ(Start(Bit(Kind()), 2), 0);
    StartWorkers(2);
    struct Dir {
        const char* name;
        bool tx;
    };
    std::vector<Dir> dirs = {{"send", true}};
    // Only RC chooses among receive queues. An XRC channel goes to the queue of the worker that
    // its kind names, so there is no other one to fall back on.
    if (Rc()) dirs.push_back({"receive", false});
    for (const Dir& dir : dirs) {
        SCOPED_TRACE(dir.name);
        auto attach = [&](qk_channel_t* c) {
            return Locked([&] { return dir.tx ? ctx_->sched->attach_txq(ctx_, c) : ctx_->sched->attach_rxq(ctx_, c); });
        };
        auto cq_of = [&](qk_channel_t* c) { return dir.tx ? qk_sched_ch(c)->tx_cq : qk_sched_ch(c)->rx_cq; };
        std::vector<qk_channel_t*> chs;
        for (int i = 0; i < 4; ++i) {
            chs.push_back(NewChannel(Kind()));
            ASSERT_EQ(attach(chs.back()), 0);
        }
        EXPECT_NE(cq_of(chs[0]), cq_of(chs[1]));
        EXPECT_EQ(cq_of(chs[0])->ch_num, 2u);
        EXPECT_EQ(cq_of(chs[1])->ch_num, 2u);
        // Two channels at 4096 requests each: the queue is planned exactly to its depth, and that
        // is still allowed.
        EXPECT_EQ(cq_of(chs[0])->planned, 8192u);
        qk_channel_t* more = NewChannel(Kind());
        // The log isn't cleared between the two directions, so the new line is counted against the
        // number seen before.
        const int lines = LogCapture::Count("no queue has room for 4096 more completions");
        EXPECT_EQ(attach(more), -1733);
        EXPECT_EQ(LogCapture::Count("no queue has room for 4096 more completions"), lines + 1);
        EXPECT_EQ(cq_of(more), nullptr);
        // Kept before the detach, which sets the channel's queue pointer to NULL.
        qk_rdma_cq_t* freed = cq_of(chs[1]);
        ASSERT_EQ(Locked([&] { return dir.tx ? ctx_->sched->detach_txq(ctx_, chs[1]) : ctx_->sched->detach_rxq(ctx_, chs[1]); }), 0);
        EXPECT_EQ(freed->planned, 4096u);
        // 4096 still planned plus 4096 is 8192 again, so the refused channel now fits, and only on
        // the freed queue.
        EXPECT_EQ(attach(more), 0);
        EXPECT_EQ(cq_of(more), freed);
    }
}

TEST_P(SchedPlacementTest, SendQueueAttachRefusals) {
    ASSERT_EQ(Start(Bit(Kind()), 2, 2, true), 0);
    StartWorkers(2);
    // A slot that is not in the context's table, so no device index can be found for it.
    qk_dev_slot_t stray{};
    struct Case {
        const char* name;
        std::function<void(qk_channel_t*)> set;
        const char* line;
    };
    const Case cases[] = {
        {"slot of no context", [&](qk_channel_t* c) { qk_sched_ch(c)->slot = &stray; },
         Rc() ? "scheduler attach tx cq failled, no match device." : "scheduler attach xrc tx cq failled, ch"},
        {"another kind's channel", [&](qk_channel_t* c) { c->kind = TestKind(QK_TRANS_POSIX_TCP); },
         Rc() ? "scheduler attach rc tx cq failled, ch" : "scheduler attach xrc tx cq failled, ch"},
        {"domain without queues", [&](qk_channel_t* c) { c->domain_idx = 3; },
         Rc() ? "scheduler attach rc tx cq failled, ch" : "scheduler attach xrc tx cq failled, ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        qk_channel_t* ch = NewChannel(Kind(), 1);
        c.set(ch);
        EXPECT_EQ(AttachTx(ch), -1733);
        EXPECT_EQ(LogCapture::Count(c.line), 1);
        EXPECT_EQ(qk_sched_ch(ch)->tx_cq, nullptr);
    }
    // A zeroed context has no scheduler context. That gives its own code, -1700, apart from the
    // -1733 of an attach that finds no place.
    qk_ctx_t bare{};
    EXPECT_EQ(ctx_->sched->attach_txq(&bare, NewChannel(Kind())), -1700);
    EXPECT_EQ(LogCapture::Count(Rc() ? "rc distributed scheduler is not initialized." : "xrc scheduler is not initialized."),
              1);
}

// A stopping worker's send queues go to the active worker with the fewest;
// with none left they stay unpolled until an attach finds them a worker.
TEST_P(SchedPlacementTest, StoppingWorkerSendQueuesMoveToTheLeastLoaded) {
    ASSERT_EQ(Start(Bit(Kind()), 3), 0);
    StartWorkers(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AttachTx(NewChannel(Kind())), 0);
    const std::string from0 = Rc() ? " from worker 0 success." : " success.";
    EXPECT_EQ(QkWorkerExit(0), 0);
    EXPECT_EQ(LogCapture::Count(Hex("Domain 0 tx cq 0x%lx reattach tx worker 1", TxCq(Kind(), 0)) + from0), 1);
    // Each worker began with one queue. Worker 0's goes to worker 1, the lower id of two equals,
    // giving 0, 2, 1; when worker 1 stops, both of its queues join worker 2's for a total of 3.
    EXPECT_EQ(TxRing(0, Kind()), 0u);
    EXPECT_EQ(TxRing(1, Kind()), 2u);
    EXPECT_EQ(TxRing(2, Kind()), 1u);
    EXPECT_EQ(QkWorkerExit(1), 0);
    EXPECT_EQ(TxRing(2, Kind()), 3u);
    LogCapture::Clear();
    EXPECT_EQ(QkWorkerExit(2), 0);
    EXPECT_EQ(TxRing(2, Kind()), 0u);
    const char* none = Rc() ? "scheduler attach rc tx cq failled cause no invalid worker, tx cq 0x%lx domain 0."
                            : "scheduler attach xrc tx cq failled cause no invalid worker, tx cq 0x%lx domain 0.";
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string line = Hex(none, TxCq(Kind(), i));
        EXPECT_EQ(LogCapture::Count(line), 1);
        // Looks up the matching lines to check their level: a queue left without a worker is
        // reported as a warning, once for each of the three.
        for (const LogLine& l : LogCapture::Lines())
            if (l.text.find(line) != std::string::npos) {
                EXPECT_EQ(l.level, QK_LOG_WARNING);
            }
    }
    // A worker comes back and a channel attaches to an orphaned queue.
    StartWorkers(1);
    ASSERT_EQ(AttachTx(NewChannel(Kind())), 0);
    // All three queues have one channel, so the new one goes to queue 0. That queue must have lost
    // its QK_CQ_F_IN_RING at the last stop, or the attach would take it for placed. The other two
    // stay unpolled.
    EXPECT_EQ(TxRing(0, Kind()), 1u);
}

TEST_P(SchedPlacementTest, ReceiveQueueAndRefillAttachment) {
    ASSERT_EQ(Start(Bit(Kind()), 3, 2), 0);
    StartWorkers(3);
    // Only XRC asks for a worker. Every channel is told worker 2, except the one with ch_id 9,
    // whose query fails and so tests the refusal.
    Script(Kind()).query = [](uint32_t type, qk_channel_t* ch, void* out) {
        if (type != QK_QUERY_WORKER || ch->ch_id == 9) return -1734;
        *static_cast<uint32_t*>(out) = 2;
        return 0;
    };
    // Both channels sit on device 1, so a lookup that ignored the device index would return a
    // queue of the wrong slot.
    qk_channel_t* a = NewChannel(Kind(), 1);
    qk_channel_t* b = NewChannel(Kind(), 1);
    for (qk_channel_t* c : {a, b}) {
        ASSERT_EQ(Locked([&] { return ctx_->sched->attach_rxq(ctx_, c); }), 0);
        ASSERT_EQ(AttachRefill(c), 0);
    }
    qk_rdma_cq_t* ra = qk_sched_ch(a)->rx_cq;
    qk_rdma_cq_t* rb = qk_sched_ch(b)->rx_cq;
    ASSERT_NE(ra, nullptr);
    // Attached already: left alone, the queue's list stays whole.
    const uint32_t on_ra = ra->ch_num;
    EXPECT_EQ(Locked([&] { return ctx_->sched->attach_rxq(ctx_, a); }), 0);
    EXPECT_EQ(ra->ch_num, on_ra);
    EXPECT_EQ(ra->slot, &ctx_->dev_slots[1]);
    if (Rc()) {
        // The device's least loaded receive queues, in table order.
        EXPECT_EQ(ra, S()->rc.rxq[1][0]);
        EXPECT_EQ(rb, S()->rc.rxq[1][1]);
        // Refill rings are balanced on their own: the first channel goes to worker 0, the second
        // to worker 1.
        EXPECT_EQ(RefillRing(0, Kind()), 1u);
        EXPECT_EQ(RefillRing(1, Kind()), 1u);
    } else {
        // The named worker's own receive queue of the device.
        EXPECT_EQ(ra, Sw(2)->groups[QK_TRANS_XRC].rxq[0].cqs[1]);
        EXPECT_EQ(rb, ra);
        EXPECT_EQ(ra->ch_num, 2u);
        EXPECT_EQ(RefillRing(2, Kind()), 2u);
        qk_channel_t* c = NewChannel(Kind(), 1);
        c->ch_id = 9;
        // The query's -1734 is not passed on; attach reports its own -1735. Receive queue and
        // refill both ask, hence two log lines.
        EXPECT_EQ(Locked([&] { return ctx_->sched->attach_rxq(ctx_, c); }), -1735);
        EXPECT_EQ(AttachRefill(c), -1735);
        EXPECT_EQ(LogCapture::Count(Hex("Xrc(0x%lx) qurey worker affinity failed.", c)), 2);
    }
    EXPECT_EQ(LogCapture::Count(Hex("ch 0x%lx attach rx cq 0x%lx success, domain id 0", a, ra)), 1);
    EXPECT_EQ(Locked([&] { return ctx_->sched->detach_rxq(ctx_, a); }), 0);
    EXPECT_EQ(qk_sched_ch(a)->rx_cq, nullptr);
    EXPECT_EQ(LogCapture::Count(Hex("ch 0x%lx detach rx cq 0x%lx end, domain id 0.", a, ra)), 1);
    // Detaching from refill marks the channel and asks its worker to purge.
    const uint16_t owner = static_cast<uint16_t>(qk_sched_ch(b)->refill_worker);
    // The ring belongs to its worker's poller, so a detach doesn't take the channel out itself. It
    // sets the mark and raises req_gen by one; the poller drops marked channels when it sees the
    // new number.
    const uint32_t gen = Sw(owner)->groups[Kind()].refill.req_gen;
    EXPECT_EQ(Locked([&] { return ctx_->sched->detach_refill(ctx_, b); }), 0);
    EXPECT_NE(b->ch_flags & QK_CH_FLAG_DETACH_REFILL, 0);
    EXPECT_EQ(Sw(owner)->groups[Kind()].refill.req_gen, gen + 1);
    // Attached again: the mark goes, or the purge would drop it.
    ASSERT_EQ(AttachRefill(b), 0);
    EXPECT_EQ(b->ch_flags & QK_CH_FLAG_DETACH_REFILL, 0);
}

TEST_F(SchedTest, StoppingRcWorkerHandsItsRefillChannelsOn) {
    ASSERT_EQ(Start(Bit(QK_TRANS_RC), 3), 0);
    StartWorkers(3);
    qk_channel_t* ch[4];
    // The channels land on workers 0, 1, 2 and 0 again, so worker 0 holds channels 0 and 3 when it
    // stops.
    for (qk_channel_t*& c : ch) {
        c = NewChannel(QK_TRANS_RC);
        ASSERT_EQ(AttachRefill(c), 0);
    }
    EXPECT_EQ(qk_sched_ch(ch[3])->refill_worker, 0);  // the fewest, the lowest id among equals
    // Only marks channel 3, which is still in worker 0's ring. The stop has to honour the mark and
    // drop the channel, not hand it on.
    EXPECT_EQ(Locked([&] { return ctx_->sched->detach_refill(ctx_, ch[3]); }), 0);
    EXPECT_EQ(QkWorkerExit(0), 0);
    EXPECT_EQ(RefillRing(0, QK_TRANS_RC), 0u);
    EXPECT_EQ(qk_sched_ch(ch[0])->refill_worker, 1);
    EXPECT_EQ(qk_sched_ch(ch[3])->refill_worker, QK_SCHED_NO_WORKER);  // detached: dropped
    // Channel 0 joins channel 1 on worker 1, the lower id of two equals. When worker 1 stops too,
    // both move to worker 2, which then has 3.
    EXPECT_EQ(RefillRing(1, QK_TRANS_RC), 2u);
    EXPECT_EQ(RefillRing(2, QK_TRANS_RC), 1u);
    EXPECT_EQ(QkWorkerExit(1), 0);
    EXPECT_EQ(RefillRing(2, QK_TRANS_RC), 3u);
    // The last one: nobody is left to take them.
    LogCapture::Clear();
    EXPECT_EQ(QkWorkerExit(2), 0);
    EXPECT_EQ(RefillRing(2, QK_TRANS_RC), 0u);
    EXPECT_EQ(LogCapture::Count("failed to attach to refill poller, no invalid worker."), 3);
    EXPECT_EQ(LogCapture::Count("failed to reattach to refill poller"), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qk_sched_ch(ch[i])->refill_worker, QK_SCHED_NO_WORKER);
}

// ---------------------------------------------------------------------------
// Active lists (policies 4-6).

TEST_F(SchedTest, ActiveListsFollowEnableAndDisable) {
    const Strings rdma = kRdmaCycle;
    const struct {
        uint8_t kinds;
        Strings start;  // RDMA groups run from the start, TCP ones once enabled
        uint8_t enable;
        Strings enabled;
        uint8_t disable;
        Strings disabled;
    } cases[] = {
        {uint8_t(Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP)), {}, QK_TRANS_POSIX_TCP, kPosixPollers,
         QK_TRANS_POSIX_TCP, {}},
        {uint8_t(Bit(QK_TRANS_XRC) | Bit(QK_TRANS_PELK_TCP)), rdma, QK_TRANS_PELK_TCP, Concat(rdma, kPelkPollers),
         QK_TRANS_XRC, kPelkPollers},
        {uint8_t(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP)), rdma, QK_TRANS_POSIX_TCP, Concat(rdma, kPosixPollers),
         QK_TRANS_RC, kPosixPollers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kinds));
        ASSERT_EQ(Start(c.kinds, 2), 0);
        StartWorkers(2);
        // Only worker 1 takes the lock, so the rebuild is checked both with and without it.
        Sw(1)->locked = 1;  // rebuilds under the record's lock
        for (uint16_t w : {0, 1}) EXPECT_EQ(Poll(ctx_, w), c.start) << w;
        LogCapture::Clear();
        // Enabling doesn't rebuild the lists itself; it raises a request that each worker meets in
        // its next poll. That is why the log lines are counted only after both workers have
        // polled.
        EXPECT_EQ(Locked([&] { return ctx_->sched->enable_pollers(ctx_, c.enable); }), 0);
        for (uint16_t w : {0, 1}) {
            EXPECT_EQ(Poll(ctx_, w), c.enabled) << w;
            EXPECT_EQ(Poll(ctx_, w), c.enabled) << w;  // the same list again, from its start
        }
        // Once, although the worker polled twice: a request that was met is not repeated.
        EXPECT_EQ(LogCapture::Count("worker 0 reload transport type " + std::to_string(c.enable) + " poller."), 1);
        EXPECT_EQ(LogCapture::Count("worker 1 active pollers num " + std::to_string(c.enabled.size()) + "."), 1);
        // A repeat only asks for another rebuild.
        EXPECT_EQ(Locked([&] { return ctx_->sched->enable_pollers(ctx_, c.enable); }), 0);
        EXPECT_EQ(Poll(ctx_, 0), c.enabled);
        // Counted since the log was cleared: one rebuild for the first enable and one for the
        // repeat.
        EXPECT_EQ(LogCapture::Count("worker 0 active pollers num"), 2);
        EXPECT_EQ(Locked([&] { return ctx_->sched->disable_pollers(ctx_, c.disable); }), 0);
        for (uint16_t w : {0, 1}) EXPECT_EQ(Poll(ctx_, w), c.disabled) << w;
        // A kind this start has no pollers for.
        const uint8_t absent = (c.kinds & Bit(QK_TRANS_RC)) != 0 ? QK_TRANS_XRC : QK_TRANS_RC;
        EXPECT_EQ(Locked([&] { return ctx_->sched->enable_pollers(ctx_, absent); }), -1741);
        EXPECT_EQ(Locked([&] { return ctx_->sched->enable_pollers(ctx_, 4); }), -1741);
        if ((c.kinds & Bit(QK_TRANS_RC)) != 0) {
            // Dropping the RC group must not strand what its pollers borrow: both receive queues
            // and the timer token are back in their rings.
            EXPECT_EQ(qk_ring_count(S()->rc.rxq_ring[0]), 2u);
            EXPECT_EQ(qk_ring_count(S()->timer_ring), 1u);
        }
        QkExit();
    }
}

// ---------------------------------------------------------------------------
// Statistics.

// One table row: each cell left-aligned in 20 columns, then a tab.
std::string Row(const Strings& cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
        std::string cell = cells[i];
        // Pads short cells and leaves long ones whole, as a printf width would. "poller id" has 9
        // characters and gets 11 spaces.
        cell.resize(cell.size() < 20 ? 20 : cell.size(), ' ');
        // Every cell ends in a tab, and a space goes before each one but the first, so columns are
        // parted by a tab and a space.
        s += (i == 0 ? "" : " ") + cell + "\t";
    }
    return s + "\n";
}

std::string Table(const char* name, int pollers, int row_of, const Strings& row) {
    std::string s = std::string("--") + name + " pollers stat--\n" +
                    Row({"poller id", "total cnt", "average", "max", "50-100", "100-200", "200-1000", "1000-10000",
                         ">10000"});
    // Only row_of is given in full, with its id as the first cell; the other rows are pollers that
    // have never been timed.
    for (int i = 0; i < pollers; ++i)
        s += i == row_of ? Row(row) : Row({std::to_string(i), "0", "0", "0", "0", "0", "0", "0", "0"});
    return s;
}

TEST_F(SchedTest, PollerStatsTable) {
    ASSERT_EQ(Start(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP), 1), 0);
    char buf[8192];
    qk_worker_t* w = &ctx_->workers[0];
    EXPECT_EQ(ctx_->sched->query_poller_stats(ctx_, w, buf, sizeof(buf)), 0);  // statistics off
    SetOptions on{1};
    ASSERT_EQ(QkSet(&on, QK_SET_LATENCY_STAT), 0);
    // With no room at all nothing is written, and the size 0 is returned.
    EXPECT_EQ(ctx_->sched->query_poller_stats(ctx_, w, buf, 0), 0);
    qk_poller_t& p = Sw(0)->groups[QK_TRANS_RC].pollers[QK_SCHED_TX_CQ];
    // The record is filled by hand and no worker polls in this test, so the numbers can't shift.
    // The average is 1002 / 4 = 250, cut to a whole number, and the histogram adds up to the 4
    // runs.
    p.runs = 4;
    p.total_ns = 1002;
    p.max_ns = 400;
    p.hist[0] = 1;
    p.hist[1] = 2;
    p.hist[3] = 1;
    // With runs at 0 the average must come out as 0 and not divide by zero, while the maximum is
    // still shown.
    Sw(0)->groups[QK_TRANS_POSIX_TCP].pollers[1].max_ns = 7;  // never timed: average 0
    const std::string want = Table("RC", 6, 1, {"1", "4", "250", "400", "1", "2", "0", "1", "0"}) +
                             Table("POSIX", 2, 1, {"1", "0", "0", "7", "0", "0", "0", "0", "0"});
    const int n = ctx_->sched->query_poller_stats(ctx_, w, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
    // A buffer of 100 holds 99 characters and the terminator, yet the result is the full size,
    // 100. A caller can tell from this that the table was cut.
    EXPECT_EQ(ctx_->sched->query_poller_stats(ctx_, w, buf, 100), 100);  // filled up
    EXPECT_EQ(std::string(buf, 99), want.substr(0, 99));
}

}  // namespace
}  // namespace qk_test
