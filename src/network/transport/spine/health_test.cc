// Health checks: registration and the sorted list, every handler over the
// value layouts its owner writes (given here by value functions of the
// test), the actions (report, endpoint recovery, secondary channels through
// the load balancer's slots), the log limits, the statistics dumps, the
// record's start and failure clean-up, and the checkpoints of the control
// state. Checks run under the exclusive gate, as the control cycle runs them.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using Strings = std::vector<std::string>;

constexpr uint64_t kSec = 1000000;  // microseconds
// For the one test that sets the clock in nanoseconds through SetNs. The value functions, the step
// tables and AdvanceUs count in microseconds and use kSec.
constexpr uint64_t kSecNs = 1000000000;

// Filled by the callback in the order the reports come. The callback is a plain function, so the
// list has to be a global, and SetUp empties it because it outlives each test.
std::vector<int> g_reports;
void Report(int code, void*) { g_reports.push_back(code); }

// What the test's value functions write.
uint64_t g_red[QK_MAX_DOMAIN_NUM];                     // checkpoint 3, worker 0
uint32_t g_dev[2 * QK_MAX_IP_ADDR_NUM];                // checkpoint 0
uint32_t g_cq;                                          // checkpoint 1
uint64_t g_abnormal[QK_EP_ARRAY_CH_NUM];                // checkpoint 4, by channel id
uint64_t g_backlog[2][QK_MAX_WORKER_NUM][QK_MAX_DOMAIN_NUM];  // checkpoints 6 (0) and 7 (1)
std::vector<int> g_order;

// Worker 1's buffer is left as it was handed in. The exact log counts of the flow-control test
// hold only if an untouched buffer reads as "no Red time".
void RedTime(qk_ctx_t* ctx, void* values, void* obj) {
    if (obj == &ctx->workers[0]) memcpy(values, g_red, sizeof(g_red));
}
void DevState(qk_ctx_t*, void* values, void*) { memcpy(values, g_dev, sizeof(g_dev)); }
void CqState(qk_ctx_t*, void* values, void*) { memcpy(values, &g_cq, sizeof(g_cq)); }
void Nonzero(qk_ctx_t*, void* values, void*) { memset(values, 0xff, 64); }

// Every channel of the endpoint, with the time the test gives its id.
void ChannelState(qk_ctx_t*, void* values, void* obj) {
    auto* ep = static_cast<qk_ep_t*>(obj);
    auto* base = static_cast<uint8_t*>(values);
    auto* e = reinterpret_cast<qk_hc_channel_entry_t*>(base + QK_HC_CHANNEL_ENTRY_OFF);
    // The first byte of the buffer is the number of entries. It is raised in step with the entry
    // pointer, so it has to be zero on entry, and being one byte it can count at most 255
    // channels.
    for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next, ++base[0], ++e) {
        qk_channel_t* ch = qk_channel_of(l);
        *e = {ch, g_abnormal[ch->ch_id]};
    }
}

// A value function takes no argument of the test's own, so the direction is a template parameter.
// Each direction thereby gets its own function pointer, which the list can tell apart.
template <int Dir>
void Backlog(qk_ctx_t* ctx, void* values, void* obj) {
    // The object handed to these checkpoints is a worker inside ctx->workers, so the pointer
    // difference is its index. With any other object the index would be meaningless.
    const auto w = static_cast<qk_worker_t*>(obj) - ctx->workers;
    memcpy(values, g_backlog[Dir][w], sizeof(g_backlog[Dir][w]));
}

// As the load balancer writes checkpoints 9 and 10.
void NoMainTime(qk_ctx_t* ctx, void* values, void* obj) {
    const auto* ep = static_cast<const qk_ep_t*>(obj);
    // Nothing is written while secondary channels exist. That is why a second check after "create"
    // does not ask for them again, although the worker still lacks a main channel.
    if (ep->fail_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) != 0) return;
    auto* v = static_cast<uint64_t*>(values);
    const uint64_t now = get_current_time(ctx);
    // One word per worker: the microseconds since it lost its main channel, or 0 if it has one.
    // With worker 1 failed 50 ms ago and worker 0 healthy, the words are 0 and 50000.
    for (uint32_t w = 0; w < ctx->worker_num; ++w) v[w] = ep->fail_time[w] != 0 ? now - ep->fail_time[w] : 0;
}
void SecUseTime(qk_ctx_t* ctx, void* values, void* obj) {
    const auto* ep = static_cast<const qk_ep_t*>(obj);
    // The opposite condition to NoMainTime: for a given endpoint at most one of the two functions
    // writes values, depending on QK_EP_F_SEC_CH.
    if (ep->sec_ch_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) == 0) return;
    auto* v = static_cast<uint64_t*>(values);
    const uint64_t now = get_current_time(ctx);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        // Two arrays laid end to end, each worker_num long. With two workers, words 0 and 1 are
        // the raw failure times, nonzero for a worker without a main channel, and words 2 and 3
        // the microseconds since each last used a secondary channel.
        v[w] = ep->fail_time[w];
        v[ctx->worker_num + w] = now - ep->sec_ch_time[w];
    }
}

// Each id gives a separate function, so one entry can be recognised on the list by its pointer,
// and g_order shows which entry ran and when.
template <int Id>
void Order(qk_ctx_t*, void*, void*) { g_order.push_back(Id); }

// The load balancer's secondary-channel slots, recorded; they switch the
// endpoint's flag as the real ones do.
Strings g_lb_calls;
int RecCreateSec(qk_ctx_t*, qk_ep_t* ep) {
    g_lb_calls.push_back("create");
    // The flag decides which of NoMainTime and SecUseTime writes values. Without setting it here,
    // each later check would ask for the channels again and the destroy side would have nothing to
    // look at.
    ep->flags |= QK_EP_F_SEC_CH;
    return 0;
}
int RecDestroySec(qk_ctx_t*, qk_ep_t* ep) {
    g_lb_calls.push_back("destroy");
    ep->flags &= static_cast<uint16_t>(~QK_EP_F_SEC_CH);
    return 0;
}

std::atomic<int> g_alloc_calls{0};
std::atomic<int> g_fail_at{0};
// The counter is raised before the comparison, so calls are numbered from 1 and g_fail_at = 0
// fails none of them. Just the one numbered call fails; later calls go through to calloc, which
// lets the clean-up path allocate if it has to.
void* FailingCalloc(size_t n, size_t size) { return ++g_alloc_calls == g_fail_at ? nullptr : calloc(n, size); }

std::vector<std::pair<int, qk_hc_value_fn_t>> g_unregistered;
// Records the call and still carries it out, so the teardown under test really removes its
// checkpoints.
void RecUnregister(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn) {
    g_unregistered.emplace_back(id, fn);
    qk_health_checkpoint_unregister(ctx, id, fn);
}

int RecordStatus(void* arg, uint64_t, int status) {
    static_cast<std::vector<int>*>(arg)->push_back(status);
    return 0;
}

// The format must hold exactly one %lx, which the cast to unsigned long matches. Text past 159
// characters is cut off, and a cut line would no longer match the whole log line.
std::string Hex(const char* fmt, const void* p) {
    char buf[160];
    snprintf(buf, sizeof(buf), fmt, reinterpret_cast<unsigned long>(p));
    return buf;
}

class HealthTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_reports.clear();
        g_order.clear();
        g_lb_calls.clear();
        g_unregistered.clear();
        memset(g_red, 0, sizeof(g_red));
        memset(g_dev, 0, sizeof(g_dev));
        g_cq = 0;
        memset(g_abnormal, 0, sizeof(g_abnormal));
        memset(g_backlog, 0, sizeof(g_backlog));
    }

    void TearDown() override {
        // The replaced table lb_ is a member of the fixture, so the context must get its own table
        // back before the base class tears it down. A test that has already called QkExit has no
        // such context left, which the second condition covers.
        if (saved_lb_ != nullptr && get_qk_ctx() == ctx_) {
            rpc_write_lock();
            ctx_->lb = saved_lb_;
            rpc_write_unlock();
        }
        saved_lb_ = nullptr;
        qk_health_set_calloc(nullptr);
        TransportTest::TearDown();
    }

    void Start(InitOptions o = BaseOptions(), bool with_cb = true) {
        // The callback is filled in whether or not it is wanted. Just the QK_OPT_HEALTH_CB bit in
        // the mask differs, so with_cb = false checks that an unannounced field is not used.
        o.health_cb = Report;
        ASSERT_EQ(QkInit(&o, kBaseMask | (with_cb ? QK_OPT_HEALTH_CB : 0)), 0);
        ctx_ = get_qk_ctx();
    }

    void Register(int id, qk_hc_value_fn_t fn) {
        rpc_write_lock();
        EXPECT_EQ(ctx_->health->checkpoint_register(ctx_, id, fn), 0);
        rpc_write_unlock();
    }

    // The checkpoint with this id is the test's alone: whatever the modules
    // registered for it goes first.
    void Take(int id, qk_hc_value_fn_t fn) {
        // Listed returns a copy, so unregistering inside the loop does not disturb the iteration.
        // An id registered several times loses each of its entries, with the function it was
        // listed with.
        for (const auto& [listed_id, listed_fn] : Listed()) {
            if (listed_id != id) continue;
            rpc_write_lock();
            ctx_->health->checkpoint_unregister(ctx_, id, listed_fn);
            rpc_write_unlock();
        }
        Register(id, fn);
    }

    // One health run as the control cycle makes it, on a fresh clock.
    void Check() {
        rpc_write_lock();
        update_clock(ctx_);
        ctx_->health->checkpoint_run(ctx_);
        rpc_write_unlock();
    }

    qk_ep_t* ListedEp(bool client, uint16_t port = 0) {
        // The qualified name is needed: inside the class, plain ListedEp would find this member
        // and not the helper of the namespace. Status changes of the endpoint end up in statuses_.
        return qk_test::ListedEp(client, port, RecordStatus, &statuses_, &listener_);
    }

    void EnterState(qk_ep_t* ep, uint32_t state) {
        rpc_write_lock();
        ep_enter_state(ep, state);
        rpc_write_unlock();
    }

    qk_channel_t* NewChannel(qk_ep_t* ep, uint32_t domain, uint8_t flags = 0) {
        rpc_write_lock();
        qk_channel_t* ch = TestKind(QK_TRANS_POSIX_TCP)->create_channel(ctx_, 0, ep, domain, 1);
        // Assigned, not or-ed in: the channel has exactly the flags the test asks for, whatever
        // its creation set.
        ch->ch_flags = flags;
        rpc_write_unlock();
        return ch;
    }

    void DropChannels(qk_ep_t* ep) {
        rpc_write_lock();
        // The head is read afresh on each round, since the previous channel is gone by then. The
        // loop ends only because destroy_channel takes the channel off the endpoint's list.
        while (!qk_list_empty(&ep->ch_list))
            TestKind(QK_TRANS_POSIX_TCP)->destroy_channel(ctx_, qk_channel_of(ep->ch_list.next));
        rpc_write_unlock();
    }

    // The load balancer's record replaced by a copy whose secondary-channel
    // slots are recorded.
    void RecordLb() {
        rpc_write_lock();
        saved_lb_ = ctx_->lb;
        // The context's table is const, so the slots are changed in a copy. The slots not replaced
        // below keep their real functions, and saved_lb_ lets TearDown undo the swap.
        lb_ = *ctx_->lb;
        lb_.lb_create_sec_channels = RecCreateSec;
        lb_.lb_destroy_sec_channels = RecDestroySec;
        ctx_->lb = &lb_;
        rpc_write_unlock();
    }

    // The ids and value functions on the list, in order.
    std::vector<std::pair<int, qk_hc_value_fn_t>> Listed() {
        std::vector<std::pair<int, qk_hc_value_fn_t>> out;
        qk_health_rec_t* rec = ctx_->health_rec;
        for (qk_list_t* l = rec->list.next; l != &rec->list; l = l->next) {
            // The cast relies on the list link being the first member of qk_checkpoint_t. If that
            // member moves, this must change with it.
            const auto* cp = reinterpret_cast<const qk_checkpoint_t*>(l);
            out.emplace_back(cp->id, cp->fn);
        }
        // Each use of Listed thus also checks that the record's counter agrees with the list,
        // after registrations and removals alike.
        EXPECT_EQ(rec->count, out.size());
        return out;
    }

    qk_ctx_t* ctx_ = nullptr;
    qk_ep_listen_t listener_{};
    std::vector<int> statuses_;
    qk_lb_t lb_{};
    const qk_lb_t* saved_lb_ = nullptr;
};

using Listing = std::vector<std::pair<int, qk_hc_value_fn_t>>;

bool Has(const Listing& l, int id, qk_hc_value_fn_t fn) {
    for (const auto& e : l)
        if (e.first == id && e.second == fn) return true;
    return false;
}

// The entries of the control state and of this test, leaving out what other
// modules registered.
Listing Ours(const Listing& l) {
    Listing out;
    // The control state's endpoint checkpoint has no value function, so a null pointer identifies
    // it here.
    for (const auto& e : l)
        if (e.second == nullptr || e.second == worker_poll_gap || e.second == Order<5> || e.second == Order<8> ||
            e.second == Order<9>)
            out.push_back(e);
    return out;
}

TEST_F(HealthTest, StartRegistersTheControlCheckpointsAndTheTeardownRemovesThem) {
    Start();
    EXPECT_TRUE(Has(Listed(), QK_HC_CP_EP, nullptr));
    EXPECT_TRUE(Has(Listed(), QK_HC_CP_WORKER_POLL, worker_poll_gap));
    // The teardown unregisters through the table, which this copy records.
    static qk_health_t recording;
    rpc_write_lock();
    recording = *ctx_->health;
    recording.checkpoint_unregister = RecUnregister;
    ctx_->health = &recording;
    rpc_write_unlock();
    QkExit();
    // The context and its list are gone after QkExit, so what the teardown removed can be seen
    // only in what RecUnregister kept.
    EXPECT_TRUE(Has(g_unregistered, QK_HC_CP_EP, nullptr));
    EXPECT_TRUE(Has(g_unregistered, QK_HC_CP_WORKER_POLL, worker_poll_gap));
}

TEST_F(HealthTest, CheckpointsRunSortedByIdAndBadIdsAreRefused) {
    Start();
    // Checkpoints 5 and 9 are called per endpoint. With no endpoint listed, the run below would
    // record the two calls for 8 and nothing else.
    ListedEp(true);
    Register(8, Order<8>);
    Register(5, Order<5>);
    Register(9, Order<9>);
    // Equal ids keep their registration order: the start's come first.
    const Listing sorted = {{5, nullptr}, {5, Order<5>}, {8, worker_poll_gap}, {8, Order<8>}, {9, Order<9>}};
    EXPECT_EQ(Ours(Listed()), sorted);
    const Listing all = Listed();
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].first, all[i].first);
    Check();
    // 5 and 9 once for the endpoint, 8 once per worker.
    EXPECT_EQ(g_order, (std::vector<int>{5, 8, 8, 9}));

    // Ids 9 and 10 belong to the secondary channels, so 11 is the first one past them; -1 tests
    // the lower end. A refused id must log one line and leave the list as it was.
    for (const int bad : {11, 100, -1}) {
        SCOPED_TRACE(bad);
        LogCapture::Clear();
        rpc_write_lock();
        EXPECT_EQ(ctx_->health->checkpoint_register(ctx_, bad, Order<0>), QK_ERR_INVALID);
        rpc_write_unlock();
        EXPECT_EQ(LogCapture::Count("Reg is invaild.\n"), 1);
        EXPECT_EQ(Listed(), all);
    }

    // Only the first checkpoint with both the id and the function goes.
    Register(9, Order<9>);
    // Two equal entries for 9 exist now. The first call has the right id with the wrong function
    // and removes nothing; the second removes one of the two. The list then equals the earlier
    // one, which it would not if both or neither had gone.
    rpc_write_lock();
    ctx_->health->checkpoint_unregister(ctx_, 9, Order<8>);
    ctx_->health->checkpoint_unregister(ctx_, 9, Order<9>);
    rpc_write_unlock();
    EXPECT_EQ(Listed(), all);
}

TEST_F(HealthTest, WithoutARecordEveryCallOnlyLogs) {
    const qk_health_t* h = get_health_policy(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get_health_policy(1), nullptr);
    // A zeroed context has a null health_rec. Each of the three calls must notice this and log one
    // line, and registration, the one that returns a value, must also report an error.
    qk_ctx_t bare{};
    EXPECT_EQ(h->checkpoint_register(&bare, 3, RedTime), QK_ERR_INVALID);
    h->checkpoint_unregister(&bare, 3, RedTime);
    h->checkpoint_run(&bare);
    EXPECT_EQ(LogCapture::Count("Health is not init or already free.\n"), 3);
}

// Each allocation of the start fails in turn; the start then leaves nothing
// behind (the leak checker sees the rest).
TEST_F(HealthTest, AFailedStartCleansUpWhatItAllocated) {
    struct Case {
        int fail_at;
        int result;
        const char* line;
    };
    // The start makes five allocations through the replaceable calloc, in this order. The first
    // three belong to the health record and surface from QkInit as QK_ERR_NOT_INIT; the last two
    // are made when the control state registers its checkpoints and surface as QK_ERR_NOMEM.
    const Case cases[] = {
        {1, QK_ERR_NOT_INIT, "Failed to alloc memory for health, errno"},
        {2, QK_ERR_NOT_INIT, "Failed to alloc memory for health worker record, errno"},
        {3, QK_ERR_NOT_INIT, "Calloc state buf failed.\n"},
        {4, QK_ERR_NOMEM, "Failed to alloc memory.\n"},  // checkpoint 5
        {5, QK_ERR_NOMEM, "Failed to alloc memory.\n"},  // checkpoint 8
    };
    qk_health_set_calloc(FailingCalloc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        LogCapture::Clear();
        g_alloc_calls = 0;
        g_fail_at = c.fail_at;
        InitOptions o = BaseOptions();
        o.health_cb = Report;
        EXPECT_EQ(QkInit(&o, kBaseMask | QK_OPT_HEALTH_CB), c.result);
        EXPECT_EQ(get_qk_ctx(), nullptr);
        EXPECT_EQ(LogCapture::Count(c.line), 1);
        EXPECT_EQ(LogCapture::Count(c.fail_at <= 3 ? "Failed to init health.\n" : "Failed to init connection.\n"), 1);
    }
    // A record that could not be completed is not left on the context.
    g_alloc_calls = 0;
    g_fail_at = 3;
    qk_ctx_t bare{};
    bare.worker_num = 2;
    // Called directly, the failure of the third allocation is QK_ERR_NOMEM; it is QkInit that
    // turned it into QK_ERR_NOT_INIT in the table above. Both fields must be null, or a later call
    // would take the record for a usable one.
    EXPECT_EQ(qk_health_init(&bare, Report), QK_ERR_NOMEM);
    EXPECT_EQ(bare.health_rec, nullptr);
    EXPECT_EQ(bare.health_cb, nullptr);
}

// Domain 1 stays Green next to a Red domain 0: the worker's period goes on.
TEST_F(HealthTest, AWorkerRedTooLongIsReportedAndDumpedOncePerPeriod) {
    Start(ClientServerOptions());
    Take(QK_HC_CP_WORKER_FC, RedTime);
    struct Step {
        uint64_t red_us;
        int logs;  // "has been in flow control", so far
        int reports;
    };
    // The limit is exclusive: 30 s is quiet and one microsecond more is not. Each step past it
    // logs, but the dump and the report come once until the Red time has dropped back, so 31 s
    // after the drop makes the second report.
    const Step steps[] = {
        {30 * kSec, 0, 0},       {30 * kSec + 1, 1, 1}, {30 * kSec + kSec / 2, 2, 1}, {31 * kSec, 3, 1},
        {0, 3, 1},               // Green ends the period
        {29 * kSec, 3, 1},       {31 * kSec, 4, 2},     {32 * kSec, 5, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.red_us);
        // The Red time comes from g_red and not from the clock. The clock is moved so that the
        // checks lie a second apart.
        TestClock::AdvanceUs(kSec);
        g_red[0] = s.red_us;
        Check();
        EXPECT_EQ(LogCapture::Count("has been in flow control for"), s.logs);
        EXPECT_EQ(LogCapture::Count("Dump worker stat\n=== worker 0 ===\n"), s.reports);
        EXPECT_EQ(g_reports.size(), static_cast<size_t>(s.reports));
    }
    // The fourth and the seventh step both carry exactly 31 s, one in each period, hence two such
    // lines.
    EXPECT_EQ(LogCapture::Count("Worker 0 domain 0 has been in flow control for 31000000 us.\n"), 2);
    EXPECT_EQ(LogCapture::Count("Health event occurs, need report to upper application.\n"), 2);
    EXPECT_EQ(g_reports, (std::vector<int>{0, 0}));
}

TEST_F(HealthTest, AWorkerThatStopsPollingIsReportedAfterThirtySeconds) {
    Start();
    qk_worker_t* w = &ctx_->workers[0];
    struct Case {
        const char* name;
        uint64_t gap_us;  // 0: never polled
        uint64_t polls;   // since the previous check
        bool logged;
        bool reported;
    };
    // A worker should poll once per 50 ms of gap: 31 s / 50 ms = 620 polls pass and 619 are
    // logged, while 100 ms needs 2, so 1 is logged too. The report also needs a gap above 30 s, so
    // exactly 30 s is logged but not reported.
    const Case cases[] = {
        {"never polled", 0, 0, false, false},
        {"50 ms is no concern", 50000, 0, false, false},
        {"one poll per 50 ms of gap is enough", 31 * kSec, 620, false, false},
        {"one poll short", 31 * kSec, 619, true, true},
        {"short gap, too few polls", 100000, 1, true, false},
        {"30 s is not yet reported", 30 * kSec, 0, true, false},
    };
    Check();  // the counts every later check compares with
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the 5 s log window, and past any gap, of the previous case.
        TestClock::AdvanceUs(40 * kSec);
        LogCapture::Clear();
        g_reports.clear();
        rpc_write_lock();
        // The gap is built by setting the last poll back from the present moment. Zero stands for
        // "never polled" and must not be read as a poll at the start of the clock, which would
        // look like a huge gap.
        w->last_poll = c.gap_us == 0 ? 0 : TestClock::Us() - c.gap_us;
        w->poll_count += c.polls;
        rpc_write_unlock();
        Check();
        EXPECT_EQ(LogCapture::Count("Subqueue 0 tid 0 has been more than "), c.logged ? 1 : 0);
        EXPECT_EQ(LogCapture::Count("no call func:PollCompletion"), c.logged ? 1 : 0) << "worker 1 never polled";
        EXPECT_EQ(g_reports, c.reported ? std::vector<int>{0} : std::vector<int>{});
    }
    LogCapture::Clear();
    TestClock::AdvanceUs(40 * kSec);
    rpc_write_lock();
    w->last_poll = TestClock::Us() - 31 * kSec;
    rpc_write_unlock();
    Check();
    char line[128];
    // The numbers in brackets are the present time and the gap, not the last poll itself; their
    // difference is the time of the last poll.
    snprintf(line, sizeof(line), "Subqueue 0 tid 0 has been more than 31000ms(%lu-%lu) no call func:PollCompletion.\n",
             static_cast<unsigned long>(TestClock::Us()), static_cast<unsigned long>(31 * kSec));
    EXPECT_EQ(LogCapture::Count(line), 1);
}

// Recovery comes at the first check whose whole second is past the one the
// endpoint entered ERROR in.
TEST_F(HealthTest, AnEndpointInErrorIsRecoveredOnceItsSecondHasPassed) {
    Start(ClientServerOptions());
    PeerListener peer;
    struct Case {
        bool client;
        uint64_t enter_ms;  // into the second 10.x of a case
        uint64_t last_quiet_ms;
    };
    // An endpoint entering at 10.900 is recovered after 100 ms, one entering at 10.000 after a
    // full second: both at 11.000, since whole seconds are compared. The last column is the latest
    // moment checked at which the endpoint must still be in ERROR.
    const Case cases[] = {{true, 10900, 10999}, {true, 10000, 10999}, {false, 10900, 10950}, {false, 10000, 10500}};
    uint64_t base = TestClock::StartNs();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client ? "client" : "server") + " entering at " + std::to_string(c.enter_ms));
        // Spaced far apart so that one case's times do not reach into the next. The fractions in
        // the table hold only if StartNs lies on a whole second.
        base += 100 * kSecNs;
        statuses_.clear();
        qk_ep_t* ep = ListedEp(c.client, peer.port());
        EnterState(ep, QK_EP_STATE_CONNECTED);
        TestClock::SetNs(base + c.enter_ms * 1000000);
        rpc_write_lock();
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        rpc_write_unlock();
        TestClock::SetNs(base + c.last_quiet_ms * 1000000);
        RunCycle(0);
        EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
        TestClock::SetNs(base + 11 * kSecNs);
        LogCapture::Clear();
        RunCycle(0);
        EXPECT_EQ(LogCapture::Count(Hex("ep 0x%lx has been in error state for 1s.\n", ep)), 1);
        if (c.client) {
            // Reset: it reconnects at once.
            EXPECT_EQ(LogCapture::Count("reset connection\n"), 1);
            // The reconnection may go on within the same cycle, so only the first two changes are
            // compared. A further one, such as reaching the listener, does not matter here.
            const Strings changes = StateChanges(ep->handle);
            ASSERT_GE(changes.size(), 2u);
            EXPECT_EQ(Strings(changes.begin(), changes.begin() + 2), (Strings{"error>disconnected", "disconnected>init"}));
            EXPECT_EQ(ep->refcount, 1);
        } else {
            EXPECT_EQ(LogCapture::Count("close connection\n"), 1);
            EXPECT_EQ(ep->state, QK_EP_STATE_WAITING);
            EXPECT_EQ(ep->refcount, 0);
        }
        EXPECT_EQ(statuses_.back(), c.client ? QK_CONN_STATUS_ERROR : QK_CONN_STATUS_CLOSED);
    }
}

TEST_F(HealthTest, TheKeepaliveFlagSendsOneKeepaliveAndIsCleared) {
    Start(ClientServerOptions());
    PeerListener l;
    CtrlPeer far = CtrlPeer::Connect(l.port());
    CtrlPeer near = l.Accept();
    ASSERT_TRUE(far.ok() && near.ok());
    qk_ep_t* ep = ListedEp(false);
    qk_ep_t* unconnected = ListedEp(true, l.port());
    rpc_write_lock();
    // The endpoint gets a descriptor of its own, so closing it and closing near's stay
    // independent.
    ep->fd = dup(near.fd());
    ep->flags |= QK_EP_F_SOCKET;
    ep_transfer_state(ep, QK_EP_EVENT_CONNECTED);  // a server endpoint sends nothing of its own
    ep->flags |= QK_EP_F_KEEPALIVE_CHECK;
    unconnected->flags |= QK_EP_F_KEEPALIVE_CHECK;
    rpc_write_unlock();
    Check();
    // The second run shows that the first cleared the flag. A flag left set would send far a
    // second keepalive and log a second failure for the unconnected endpoint.
    Check();
    EXPECT_EQ(far.Recv(16), Keepalive());
    EXPECT_TRUE(far.RecvSome(0).empty()) << "one keepalive only";
    EXPECT_EQ(ep->flags & QK_EP_F_KEEPALIVE_CHECK, 0);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    // Not connected: the send fails, the flag goes all the same.
    EXPECT_EQ(LogCapture::Count(Hex("ep ep 0x%lx failed to send keepalive msg.<ret:-1>\n", unconnected)), 1);
    EXPECT_EQ(unconnected->flags & QK_EP_F_KEEPALIVE_CHECK, 0);
}

TEST_F(HealthTest, RdmaDeviceFaultsAreReportedWhenNothingElseCarriesMessages) {
    struct Case {
        const char* name;
        bool kernel_tcp;
        uint32_t fatal[2];
        uint32_t recovered[2];
        bool reported;
        int fatal_logs;  // at most one per second
        int recovery_logs;
    };
    // Fatal devices are reported only when both have failed and no kernel TCP is configured to
    // carry messages. A recovery is reported even with kernel TCP. Two fatal devices still give
    // one line, because the log is limited to one per second.
    const Case cases[] = {
        {"healthy", false, {0, 0}, {0, 0}, false, 0, 0},
        {"one of two fatal", false, {1, 0}, {0, 0}, false, 1, 0},
        {"both fatal", false, {1, 1}, {0, 0}, true, 1, 0},
        {"both fatal with kernel TCP", true, {1, 1}, {0, 0}, false, 1, 0},
        {"one recovering", true, {1, 0}, {1, 0}, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock::AdvanceUs(kSec);
        InitOptions o = BaseOptions();
        o.transport = static_cast<uint8_t>(Bit(QK_TRANS_RC) | (c.kernel_tcp ? Bit(QK_TRANS_POSIX_TCP) : 0));
        o.ip_addr_num = 2;
        inet_pton(AF_INET, "10.0.0.2", o.ip_addr[1]);
        Start(o);
        strcpy(ctx_->dev_slots[0].dev_name, "mlx5_0");
        strcpy(ctx_->dev_slots[1].dev_name, "mlx5_1");
        for (int i = 0; i < 2; ++i) {
            g_dev[i] = c.fatal[i];
            // With two addresses the fatal flags are words 0 and 1 and the recovery flags words 2
            // and 3. The second half starts at the number of addresses in use, not at
            // QK_MAX_IP_ADDR_NUM.
            g_dev[2 + i] = c.recovered[i];
        }
        Take(QK_HC_CP_DEVICE, DevState);
        LogCapture::Clear();
        g_reports.clear();
        Check();
        EXPECT_EQ(LogCapture::Count(" have fatal errors, IP: "), c.fatal_logs);
        EXPECT_EQ(LogCapture::Count(" have been recovery success, IP: "), c.recovery_logs);
        EXPECT_EQ(g_reports, c.reported ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(LogCapture::Count("Devices mlx5_0 have fatal errors, IP: 10.0.0.1, device type: 0.\n"), c.fatal_logs);
        EXPECT_EQ(LogCapture::Count("Devices mlx5_0 have been recovery success, IP: 10.0.0.1, device type: 0.\n"),
                  c.recovery_logs);
        // Each case needs other transports, which are fixed at the start, so the context is taken
        // down before the next Start.
        QkExit();
    }
}

TEST_F(HealthTest, AReportWithoutACallbackDoesNothing) {
    for (const bool with_cb : {false, true}) {
        SCOPED_TRACE(with_cb);
        Start(BaseOptions(), with_cb);
        g_cq = 1;
        Take(QK_HC_CP_CQ, CqState);
        Take(QK_HC_CP_RESERVED, Nonzero);  // never acts
        LogCapture::Clear();
        Check();
        // The fault itself is logged with or without a callback; the callback decides only about
        // the report and its log line.
        EXPECT_EQ(LogCapture::Count("cq overrun error.\n"), 1);
        EXPECT_EQ(LogCapture::Count("Health event occurs, need report to upper application.\n"), with_cb ? 1 : 0);
        EXPECT_EQ(g_reports, with_cb ? std::vector<int>{0} : std::vector<int>{});
        QkExit();
    }
}

// Two client domains: 0 of channel priority 0, 1 of priority 1.
InitOptions TwoPriorities() {
    InitOptions o = BaseOptions();
    o.domain_num = 2;
    o.domains[1] = {1, 0, QK_SERVICE_CLIENT, 64};
    return o;
}

TEST_F(HealthTest, AnAbnormalChannelIsDumpedAndReportedOncePerPeriod) {
    Start(TwoPriorities());
    Take(QK_HC_CP_CHANNEL, ChannelState);
    qk_ep_t* ep = ListedEp(true);
    EnterState(ep, QK_EP_STATE_CONNECTED);
    qk_channel_t* ch = NewChannel(ep, 0, QK_CH_FLAG_QP_FAILED);
    struct Step {
        uint64_t abnormal_us;
        int logs;  // "has been in abnormal state", so far
        int dumps;
    };
    // Above 15 s each step logs, but the dump and the report come once per period. The zero in
    // between clears the channel's dumped flag, so the next 16 s dumps and reports again.
    const Step steps[] = {
        {15 * kSec, 0, 0}, {15 * kSec + 1, 1, 1}, {16 * kSec, 2, 1},
        {0, 2, 1},  // connected again: a new period may follow
        {16 * kSec, 3, 2}, {17 * kSec, 4, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.abnormal_us);
        TestClock::AdvanceUs(kSec);
        g_abnormal[ch->ch_id] = s.abnormal_us;
        Check();
        EXPECT_EQ(LogCapture::Count("has been in abnormal state for"), s.logs);
        EXPECT_EQ(LogCapture::Count("Dump all worker and ep stat\n=== worker 0 ===\n"), s.dumps);
        EXPECT_EQ(g_reports.size(), static_cast<size_t>(s.dumps));
        EXPECT_EQ((ch->ch_flags & QK_CH_FLAG_STAT_DUMPED) != 0, s.abnormal_us > 15 * kSec);
    }
    EXPECT_EQ(LogCapture::Count(Hex("channel 0x%lx in using priority 0 has been in abnormal state for 16000000 us.\n", ch)),
              2);
    DropChannels(ep);
}

// Only channels in use on priority 0 count, and all of them must be dumped.
TEST_F(HealthTest, AnEndpointIsReportedWhenEveryCountedChannelIsAbnormal) {
    Start(TwoPriorities());
    Take(QK_HC_CP_CHANNEL, ChannelState);
    qk_ep_t* ep = ListedEp(true);
    EnterState(ep, QK_EP_STATE_CONNECTED);
    struct Chan {
        uint32_t domain;
        uint8_t flags;
        uint64_t abnormal_us;
    };
    struct Case {
        const char* name;
        std::vector<Chan> chans;
        uint16_t ep_flags;
        bool reported;
    };
    const uint64_t bad = 20 * kSec;
    const Case cases[] = {
        {"one failed channel", {{0, QK_CH_FLAG_QP_FAILED, bad}}, 0, true},
        {"another channel still connected", {{0, QK_CH_FLAG_QP_FAILED, bad}, {0, 0, 0}}, 0, false},
        {"the other one is high priority", {{0, QK_CH_FLAG_QP_FAILED, bad}, {1, 0, 0}}, 0, true},
        {"the other one is being destroyed", {{0, QK_CH_FLAG_QP_FAILED, bad}, {0, QK_CH_FLAG_DESTROYING, 0}}, 0, true},
        {"only high priority", {{1, QK_CH_FLAG_QP_FAILED, bad}}, 0, false},
        {"abnormal but not failed", {{0, 0, bad}}, 0, false},
        {"secondary channels carry on", {{0, QK_CH_FLAG_QP_FAILED, bad}}, QK_EP_F_SEC_CH, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock::AdvanceUs(kSec);
        g_reports.clear();
        // The value function looks times up by channel id, so the channel has to exist before its
        // time can be set. Domain 1 has priority 1 and therefore does not count.
        for (const Chan& x : c.chans) g_abnormal[NewChannel(ep, x.domain, x.flags)->ch_id] = x.abnormal_us;
        ep->flags |= c.ep_flags;
        Check();
        EXPECT_EQ(g_reports, c.reported ? std::vector<int>{0} : std::vector<int>{});
        ep->flags &= static_cast<uint16_t>(~c.ep_flags);
        DropChannels(ep);
        // A later case's channel may get an id used before and would then start with the old
        // abnormal time.
        memset(g_abnormal, 0, sizeof(g_abnormal));
    }
}

// A channel closed for 15 s on a connected endpoint is dumped when the kind
// says messages are still held.
TEST_F(HealthTest, AClosedChannelHoldingMessagesIsDumped) {
    Start(TwoPriorities());
    Take(QK_HC_CP_CHANNEL, ChannelState);
    qk_ep_t* ep = ListedEp(true);
    EnterState(ep, QK_EP_STATE_CONNECTED);
    qk_channel_t* ch = NewChannel(ep, 0);
    uint8_t answer = 1;
    // The lambda refers to the local answer, so the assignments below change what later queries
    // return: 1 means every message is back, 0 that some are still held. It must not be called
    // once the test body has ended.
    Script(QK_TRANS_POSIX_TCP).query = [&](uint32_t, qk_channel_t*, void* out) {
        *static_cast<uint8_t*>(out) = answer;
        return 0;
    };
    rpc_write_lock();
    channel_enter_state(ch, QK_CH_STATE_CLOSED);
    rpc_write_unlock();
    // Already past the 15 s limit for abnormal channels, so what holds the query back at first is
    // the time since the channel was closed, not this value.
    g_abnormal[ch->ch_id] = 20 * kSec;
    const std::string query = "query 3 t5 c" + std::to_string(ch->ch_id);
    auto queries = [&] {
        int n = 0;
        for (const std::string& s : Calls()) n += s == query ? 1 : 0;
        return n;
    };

    TestClock::AdvanceUs(15 * kSec - 1);  // 14 whole seconds
    Check();
    EXPECT_EQ(queries(), 0);
    TestClock::AdvanceUs(1);
    Check();  // every message back
    EXPECT_EQ(queries(), 1);
    EXPECT_EQ(ch->ch_flags & QK_CH_FLAG_STAT_DUMPED, 0);
    EnterState(ep, QK_EP_STATE_ERROR);
    // The answer that leads to a dump is set while the endpoint is in ERROR. An unchanged query
    // count shows that the endpoint's state is tested before the kind is asked.
    answer = 0;
    Check();
    EXPECT_EQ(queries(), 1) << "only a connected endpoint's channel is asked";
    EnterState(ep, QK_EP_STATE_CONNECTED);
    Check();
    EXPECT_EQ(queries(), 2);
    EXPECT_NE(ch->ch_flags & QK_CH_FLAG_STAT_DUMPED, 0);
    EXPECT_EQ(LogCapture::Count("Dump all worker and ep stat\n"), 1);
    EXPECT_EQ(g_reports, std::vector<int>{0});
    DropChannels(ep);
}

TEST_F(HealthTest, SecondaryChannelsComeWithoutAMainChannelAndGoAfterTheirLastUse) {
    Start(ClientServerOptions());
    RecordLb();
    Take(QK_HC_CP_SEC_CREATE, NoMainTime);
    Take(QK_HC_CP_SEC_DESTROY, SecUseTime);
    qk_ep_t* ep = ListedEp(true);
    ListedEp(false);  // no per-worker times: never asked
    const uint64_t lost = TestClock::Us();
    // One worker without a main channel is enough; worker 0 keeps its own throughout.
    ep->fail_time[1] = lost;
    TestClock::AdvanceUs(49999);
    Check();
    EXPECT_TRUE(g_lb_calls.empty());
    // The create limit is inclusive: 49999 us is too early and 50000 us is enough. The destroy
    // limit below is exclusive.
    TestClock::AdvanceUs(1);
    Check();
    Check();
    EXPECT_EQ(g_lb_calls, Strings{"create"});
    EXPECT_EQ(LogCapture::Count(Hex("ep 0x%lx need create secondary channels.\n", ep)), 1);

    // Worker 0 used a secondary channel; worker 1's main channel is back
    // later, and only then do the 10 s count.
    ep->sec_ch_time[0] = TestClock::Us();
    ep->sec_ch_time[1] = TestClock::Us();
    TestClock::AdvanceUs(11 * kSec);
    Check();
    EXPECT_EQ(g_lb_calls, Strings{"create"}) << "worker 1 still has no main channel";
    ep->fail_time[1] = 0;
    // Only worker 0's last use is renewed. At the next check worker 1's is 21 s old and worker 0's
    // exactly 10 s, and nothing is destroyed: every worker has to be past 10 s, which one more
    // microsecond brings about.
    ep->sec_ch_time[0] = TestClock::Us();
    TestClock::AdvanceUs(10 * kSec);
    Check();
    EXPECT_EQ(g_lb_calls, Strings{"create"});
    TestClock::AdvanceUs(1);
    Check();
    Check();
    EXPECT_EQ(g_lb_calls, (Strings{"create", "destroy"}));
    EXPECT_EQ(LogCapture::Count(Hex(
                  "ep 0x%lx don't use secondary channels any more and need destroy these secondary channels.\n", ep)),
              1);
}

// Each direction at most (worker count) lines per 10 s, each with its own
// allowance.
TEST_F(HealthTest, BacklogWarningsAreLimitedPerDirection) {
    Start();  // io_depth 64
    Take(QK_HC_CP_TX_IO, Backlog<0>);
    Take(QK_HC_CP_RX_IO, Backlog<1>);
    auto tx = [] { return LogCapture::Count("for process tx(domain 0)"); };
    auto rx = [] { return LogCapture::Count("for process rx(domain 0)"); };
    // The limits differ by direction: tx warns from the queue depth of 64, rx from twice that,
    // 128. Worker 0 is one below each limit and worker 1 exactly on it, so each direction logs one
    // line.
    g_backlog[0][0][0] = 63;
    g_backlog[0][1][0] = 64;
    g_backlog[1][0][0] = 127;
    g_backlog[1][1][0] = 128;
    Check();
    EXPECT_EQ(LogCapture::Count("Subqueue 1 necessary to call func PollCompletion for process tx(domain 0) event(64).\n"), 1);
    EXPECT_EQ(LogCapture::Count("Subqueue 1 necessary to call func PollCompletion for process rx(domain 0) event(128).\n"), 1);
    EXPECT_EQ(tx(), 1);
    EXPECT_EQ(rx(), 1);

    g_backlog[0][0][0] = g_backlog[1][0][0] = 500;
    TestClock::AdvanceUs(10 * kSec);
    // Both workers are now over the limit, so three checks would give six lines per direction. Two
    // are allowed per window, which takes each count from 1 to 3; the next window adds two more
    // and makes 5.
    for (int i = 0; i < 3; ++i) Check();
    EXPECT_EQ(tx(), 3);
    EXPECT_EQ(rx(), 3);
    TestClock::AdvanceUs(10 * kSec);
    Check();
    EXPECT_EQ(tx(), 5);
    EXPECT_EQ(rx(), 5);
    EXPECT_TRUE(g_reports.empty());
}

}  // namespace
}  // namespace qk_test
