// The client's identity and lease against the simulated file-system masters:
// the lease loop's attempts, the heartbeat broadcast and the ends of the
// process. Time between attempts moves only with the test clock.
#include "streamfs/client/client_lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/test_coroutine_env.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_test_util.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::OnClientThread;
using testing::WaitFor;
using tools::Master;
using tools::SimFault;
using tools::SimStreamFs;
using tools::SimStreamFsConfig;

constexpr uint64_t kNsPerMs = 1000000;
constexpr const char* kBeat = "DealClientHeartbeatRequest";
constexpr const char* kApply = "DealApplyClientIDRequest";

size_t Lines(const test::LogCapture& log, int severity, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.Lines()) {
        n += l.channel == "streamfsclient" && l.severity == severity && l.message.find(text) != std::string::npos;
    }
    return n;
}

// A fault for the next call of method on master i.
SimFault OnceOn(uint32_t i, const char* method) {
    SimFault f;
    f.server = Master(i);
    f.method = method;
    f.count = 1;
    return f;
}

// The priority-0 queue is topped up to full in every poll while set.
std::atomic<bool> g_fill_queue{false};
// Polls that found the flag set and filled the queue.
std::atomic<uint64_t> g_fills{0};
std::atomic<Client*> g_client{nullptr};

// A client over the simulator's masters; intervals of `interval_ms`.
class LeaseTest : public ::testing::Test {
protected:
    void Boot(uint32_t masters, uint32_t lease_s = 3600, uint32_t interval_ms = 100, bool with_masters = true) {
        testing::StartProcessWide();
        SimStreamFsConfig c;
        c.masters = masters;
        c.lease_seconds = lease_s;
        ASSERT_EQ(sim_.Configure(c), "");
        ASSERT_EQ(sim_.Start(), "");
        ClientConfigs* s = ClientConfigs::GetInstance();
        s->cc_options->fm_addr_list.clear();
        for (uint32_t i = 0; with_masters && i < masters; ++i) s->cc_options->fm_addr_list.push_back(Addr(i));
        s->configs->sfs_client_apply_id_retry_msec = interval_ms;
        s->configs->sfs_client_heartbeat_retry_interval_msec = interval_ms;
        s->configs->sfs_client_heartbeat_timeout_ms = 500;
        s->configs->sfs_client_brpc_timeout_ms = 500;
        testing::FakeChunkClient::OnPoll = [](uint64_t) {
            if (!g_fill_queue.load()) return;
            while (g_client.load()->SubmitJob([] {}, kJobPrioCoroutine)) {
            }
            g_fills.fetch_add(1);
        };
        client_ = Client::CreateInstance("node7");
        g_client.store(client_.get());
    }
    void TearDown() override {
        if (client_) client_->Stop();
        client_.reset();
        g_fill_queue.store(false);
    }

    std::string Addr(uint32_t i) const { return sim_.Address(Master(i)); }
    // Beats the master received.
    size_t Beats(uint32_t i) const {
        size_t n = 0;
        for (const auto& r : sim_.Calls(kBeat)) n += r.server == Master(i);
        return n;
    }
    // Read on the client thread.
    std::string CurrentMaster() {
        std::string m;
        OnClientThread(*client_, [&] { m = client_->master_addr(); });
        return m;
    }
    uint32_t Failures() {
        uint32_t n = 0;
        OnClientThread(*client_, [&] { n = client_->backend_work()->heartbeat_failures(); });
        return n;
    }
    // Waits until the loop sleeps after `lines` lines holding text; then
    // moves the clock on by ms.
    void AfterLines(const test::LogCapture& log, int severity, const std::string& text, size_t lines) {
        ASSERT_TRUE(WaitFor([&] { return Lines(log, severity, text) >= lines; })) << log.Text();
        ASSERT_TRUE(WaitFor([&] { return client_->backend_work()->sleeping(); }));
    }
    // Waits until the loop sleeps after n failed beats in a row.
    void AfterFailures(uint32_t n) {
        ASSERT_TRUE(WaitFor([&] { return client_->backend_work()->sleeping() && Failures() == n; }));
    }
    void Granted() {
        client_->Start();
        ASSERT_TRUE(WaitFor([&] { return client_->state() == Client::kStateRunning; }));
        ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kBeat) >= 1 && client_->backend_work()->sleeping(); }));
    }

    common::ScopedTestClock clock_;
    testing::ScopedFakeChunkClient fake_;
    SimStreamFs sim_;
    std::shared_ptr<Client> client_;
};

TEST_F(LeaseTest, AGrantGivesStateTwoAndTheFirstBeatLeavesAtOnce) {
    Boot(2);
    test::LogCapture log;
    Granted();
    EXPECT_EQ(Lines(log, 2, "Call Apply Client Id succeed for Client(" + client_->client_name() + "). client_id="),
              1u)
        << log.Text();
    const std::string name = client_->client_name();
    EXPECT_EQ(name.rfind("node7_" + std::to_string(::getpid()) + "_", 0), 0u) << name;

    // The apply went to both masters, as the thread renamed the client, with
    // consecutive log ids. The first answer decides, so the other master
    // may log its call only later.
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kApply) >= 2; }));
    const auto applies = sim_.Calls(kApply);
    ASSERT_EQ(applies.size(), 2u);
    for (const auto& a : applies) {
        EXPECT_EQ(dynamic_cast<const ::streamfs::ApplyClientIDRequest&>(*a.request).wwn(), name);
    }
    EXPECT_EQ(std::max(applies[0].log_id, applies[1].log_id), std::min(applies[0].log_id, applies[1].log_id) + 1);

    // No time passed: the beat followed the grant at once, to the granting
    // master, with the low 32 bits of the id and no file systems.
    const auto beats = sim_.Calls(kBeat);
    ASSERT_EQ(beats.size(), 1u);
    const auto& beat = dynamic_cast<const ::streamfs::ClientHeartbeatRequest&>(*beats[0].request);
    EXPECT_EQ(beat.client_id(), sim_.ClientIdOf(name));
    EXPECT_EQ(beat.fsid_list_size(), 0);
    const std::string current = CurrentMaster();
    EXPECT_EQ(Addr(beats[0].server.id), current);
    uint64_t granted_id = 0;
    OnClientThread(*client_, [&] { granted_id = client_->lease().client_id; });
    EXPECT_EQ(granted_id, sim_.ClientIdOf(name));

    // One beat per interval, to the current master alone.
    clock_.Advance(99 * kNsPerMs);
    clock_.Advance(1 * kNsPerMs);
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kBeat) == 2 && client_->backend_work()->sleeping(); }));
    EXPECT_EQ(Beats(beats[0].server.id), 2u);
    const auto all = sim_.Calls(kBeat);
    EXPECT_EQ(all[1].log_id, all[0].log_id + 1);
    EXPECT_EQ(client_->state(), Client::kStateRunning);
}

TEST_F(LeaseTest, WithoutMastersEveryAttemptFailsAtOnceAndTheStateStaysOne) {
    Boot(1, 3600, 100, /*with_masters=*/false);
    test::LogCapture log;
    client_->Start();
    for (size_t n = 1; n <= 3; ++n) {
        AfterLines(log, 3, "Call Apply Client Id returns r=12308.", n);
        clock_.Advance(100 * kNsPerMs);
    }
    EXPECT_EQ(Lines(log, 1, "All masters can not be connected when Calling DealApplyClientID."), 3u);
    EXPECT_EQ(sim_.CallCount(kApply), 0u);
    EXPECT_EQ(client_->state(), Client::kStateApplying);
}

TEST_F(LeaseTest, MastersDownRepeatAtTheApplyIntervalUntilOneServes) {
    Boot(2);
    ASSERT_EQ(sim_.StopServer(Master(0)), "");
    ASSERT_EQ(sim_.StopServer(Master(1)), "");
    test::LogCapture log;
    client_->Start();
    AfterLines(log, 3, "Call Apply Client Id returns r=12308.", 1);
    clock_.Advance(99 * kNsPerMs);  // not yet
    // A pass of the client thread sees the clock without a new attempt.
    OnClientThread(*client_, [] {});
    OnClientThread(*client_, [] {});
    EXPECT_EQ(Lines(log, 3, "Call Apply Client Id returns r=12308."), 1u);
    clock_.Advance(1 * kNsPerMs);
    AfterLines(log, 3, "Call Apply Client Id returns r=12308.", 2);
    ASSERT_EQ(sim_.StartServer(Master(1)), "");
    clock_.Advance(100 * kNsPerMs);
    ASSERT_TRUE(WaitFor([&] { return client_->state() == Client::kStateRunning; }));
    EXPECT_EQ(CurrentMaster(), Addr(1));
}

TEST_F(LeaseTest, TheFirstAnswerDecidesEvenARefusalWhileAnotherWouldGrant) {
    Boot(2);
    SimFault refuse = OnceOn(0, kApply);
    refuse.code = 12402;
    sim_.AddFault(refuse);
    SimFault slow = OnceOn(1, kApply);
    slow.delay_ms = 200;
    sim_.AddFault(slow);
    test::LogCapture log;
    client_->Start();
    AfterLines(log, 3, "Call Apply Client Id returns r=12402. master_addr=" + Addr(0), 1);
    EXPECT_EQ(client_->state(), Client::kStateApplying);
    EXPECT_EQ(Lines(log, 1, "Calling DealApplyClientID returns r=12402. master_addr=" + Addr(0)), 1u);
    // The late grant keeps its record alive and changes nothing.
    ASSERT_TRUE(WaitFor([&] { return sim_.ClientIdOf(client_->client_name()) != 0; }));
    OnClientThread(*client_, [] {});
    EXPECT_EQ(client_->state(), Client::kStateApplying);
    clock_.Advance(100 * kNsPerMs);
    ASSERT_TRUE(WaitFor([&] { return client_->state() == Client::kStateRunning; }));
    EXPECT_TRUE(WaitFor([&] { return sim_.CallCount(kApply) == 4; })) << "one call per master and attempt";
}

TEST_F(LeaseTest, NoSuchMethodIs11301) {
    Boot(1);
    SimFault f = OnceOn(0, kApply);
    f.rpc_error = 1002;
    sim_.AddFault(f);
    test::LogCapture log;
    client_->Start();
    AfterLines(log, 3, "Call Apply Client Id returns r=11301. master_addr=" + Addr(0), 1);
    clock_.Advance(100 * kNsPerMs);
    ASSERT_TRUE(WaitFor([&] { return client_->state() == Client::kStateRunning; }));
}

TEST_F(LeaseTest, AnUnreachableBeatMakesTheNextABroadcastAndItsAnswererCurrent) {
    Boot(2);
    test::LogCapture log;
    Granted();
    const std::string first = CurrentMaster();
    const uint32_t current = first == Addr(0) ? 0 : 1;
    const uint32_t other = 1 - current;
    ASSERT_EQ(sim_.StopServer(Master(current)), "");
    clock_.Advance(100 * kNsPerMs);
    AfterLines(log, 3, "SendHeartBeat got connecttion errors. master_addr=" + first, 1);
    EXPECT_EQ(Failures(), 1u);
    EXPECT_EQ(CurrentMaster(), first);

    const size_t before = Beats(other);
    clock_.Advance(100 * kNsPerMs);
    AfterLines(log, 2, "Found alived fsmaster. add= " + Addr(other), 1);
    EXPECT_EQ(Lines(log, 3, "Sending heartbeat failed 1 times. Use broadcast."), 1u);
    EXPECT_EQ(Beats(other), before + 1);
    EXPECT_EQ(CurrentMaster(), Addr(other));
    EXPECT_EQ(Failures(), 0u);

    // The following beat goes to the new master alone. The broadcast's late
    // call to the stopped master ends first, or it could reach it restarted.
    ASSERT_TRUE(WaitFor([&] {
        bool in_flight = true;
        OnClientThread(*client_, [&] { in_flight = client_->backend_work()->CallsInFlight(); });
        return !in_flight;
    }));
    ASSERT_EQ(sim_.StartServer(Master(current)), "");
    const size_t old_before = Beats(current);
    clock_.Advance(100 * kNsPerMs);
    ASSERT_TRUE(WaitFor([&] { return Beats(other) == before + 2 && client_->backend_work()->sleeping(); }));
    EXPECT_EQ(Beats(current), old_before);
    EXPECT_EQ(client_->state(), Client::kStateRunning);
}

// The lease is tested only when no master answers: beats answered by the
// other master keep the client alive well past one lease length.
TEST_F(LeaseTest, NoDeathWhileOneMasterAnswers) {
    Boot(2, /*lease_s=*/2, /*interval_ms=*/900);
    Granted();
    const uint32_t current = CurrentMaster() == Addr(0) ? 0 : 1;
    ASSERT_EQ(sim_.StopServer(Master(current)), "");
    clock_.Advance(900 * kNsPerMs);
    AfterFailures(1);
    for (int i = 0; i < 4; ++i) {
        clock_.Advance(900 * kNsPerMs);
        // The beat reached the master while the loop waits for it; then the
        // loop sleeps again.
        ASSERT_TRUE(WaitFor([&] { return Beats(1 - current) == size_t(i) + 1; }));
        AfterFailures(0);
    }
    EXPECT_EQ(CurrentMaster(), Addr(1 - current));
    EXPECT_FALSE(client_->dead());
    EXPECT_EQ(client_->state(), Client::kStateRunning);
}

TEST_F(LeaseTest, AFullQueueDuringABeatCountsAsAFailureNotADeath) {
    Boot(2);
    test::LogCapture log;
    Granted();
    const std::string first = CurrentMaster();
    const size_t beats = sim_.CallCount(kBeat);
    // The clock moves only once a poll has filled the queue: a pass that
    // began before the flag would otherwise run the due beat unhindered.
    const uint64_t fills = g_fills.load();
    g_fill_queue.store(true);
    ASSERT_TRUE(WaitFor([&] { return g_fills.load() > fills; }));
    clock_.Advance(100 * kNsPerMs);
    AfterLines(log, 3, "SendHeartBeat got connecttion errors. master_addr=" + first + ", r=12530", 1);
    g_fill_queue.store(false);
    EXPECT_EQ(sim_.CallCount(kBeat), beats) << "no master was asked";
    EXPECT_EQ(Failures(), 1u);
    EXPECT_EQ(CurrentMaster(), first);
    EXPECT_FALSE(client_->dead());
    clock_.Advance(100 * kNsPerMs);
    AfterLines(log, 2, "Found alived fsmaster. add= ", 1);
    EXPECT_EQ(Failures(), 0u);
    EXPECT_EQ(client_->state(), Client::kStateRunning);
}

TEST_F(LeaseTest, StopEndsTheLoopWhetherItSleepsOrWaitsForAMaster) {
    Boot(1);
    Granted();
    auto lease = client_->backend_work();
    client_->Stop();
    EXPECT_EQ(lease->state(), common::coroutine::CoroutineBase::kFinished);

    // A beat held by the master at the stop: the thread lets it end first.
    client_.reset();
    SimFault hold;
    hold.method = kBeat;
    hold.any_server = true;
    hold.withhold = true;
    sim_.AddFault(hold);
    client_ = Client::CreateInstance("node8");
    g_client.store(client_.get());
    client_->Start();
    ASSERT_TRUE(WaitFor([&] { return client_->state() == Client::kStateRunning; }));
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    lease = client_->backend_work();
    client_->Stop();
    EXPECT_EQ(lease->state(), common::coroutine::CoroutineBase::kFinished);
    sim_.ReleaseWithheld();
}

TEST(LeaseClockTest, ExpiryCountsWholeMillisecondsInSixtyFourBits) {
    testing::StartProcessWide();
    common::ScopedTestClock clock;
    auto client = Client::CreateInstance("h");
    struct Row {
        uint32_t lease_s;
        uint64_t elapsed_ns;
        bool expired;
    } rows[] = {
        {2, 2000 * kNsPerMs, false},
        {2, 2000 * kNsPerMs + 999999, false},  // still 2000 whole ms
        {2, 2001 * kNsPerMs, true},
        {0, 0, false},
        {0, kNsPerMs, true},
        // 4294968 s × 1000 wraps in 32 bits to 704 ms.
        {4294968, 705 * kNsPerMs, false},
        {4294967295u, 3600ull * 1000 * kNsPerMs, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lease_s);
        client->OnNewIDApplied(ClientLeaseInfo{r.lease_s, 9}, "m");
        clock.Advance(r.elapsed_ns);
        EXPECT_EQ(client->IsHeartBeatExpired(), r.expired);
    }
    EXPECT_EQ(client->state(), Client::kStateRunning);
    EXPECT_EQ(client->master_addr(), "m");
    client->OnLeaseMayExpired();
    EXPECT_EQ(client->state(), Client::kStateApplying);
}

// --- the ends of the process, each in a child of its own with its own
// simulator (the test binary runs again up to the statement).

TEST(LeaseStateDeathTest, ALoopOnAClientNeitherApplyingNorRunningFailsTheCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the check path prints its report on standard output
            testing::StartProcessWide();
            auto client = Client::CreateInstance("h");  // state 0
            common::coroutine::TestCoroutineEnv env;
            env.Spawn(std::make_shared<Client::CoClientBackendWork>(client.get()), nullptr);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGABRT), "Unexpected state of client!");
}

class LeaseDeathTest : public LeaseTest {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LeaseDeathTest, ARefusedBeatEndsTheProcess) {
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the fatal path prints its report on standard output
            Boot(1);
            Granted();
            sim_.DropClient(sim_.ClientIdOf(client_->client_name()));
            clock_.Advance(100 * kNsPerMs);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGKILL),
        "SendHeartBeat got an return r=12402, mark client to death(.|\n)*tevo fatal `!\"Streamfs Client lost "
        "heartbeat.\"' failed at");
}

TEST_F(LeaseDeathTest, ABroadcastRefusedFirstMovesTheMasterAndEndsTheProcess) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Boot(2);
            Granted();
            const uint32_t current = CurrentMaster() == Addr(0) ? 0 : 1;
            if (sim_.StopServer(Master(current)) != "") std::_Exit(3);
            clock_.Advance(100 * kNsPerMs);
            AfterFailures(1);
            sim_.DropClient(sim_.ClientIdOf(client_->client_name()));
            clock_.Advance(100 * kNsPerMs);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGKILL),
        "Found alived fsmaster. add= 127.0.0.1:[0-9]+(.|\n)*SendHeartBeat got an return r=12402, mark client to "
        "death. master_addr=127.0.0.1(.|\n)*Streamfs Client lost heartbeat");
}

// Every master silent: alive at exactly lease × 1000 ms, dead at the first
// failed beat after it.
TEST_F(LeaseDeathTest, SilentMastersEndTheProcessOnlyPastTheLease) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Boot(2, /*lease_s=*/2, /*interval_ms=*/1);
            Granted();
            const uint64_t t0 = clock_.Now();
            if (sim_.StopServer(Master(0)) != "" || sim_.StopServer(Master(1)) != "") std::_Exit(3);
            clock_.Set(t0 + 1000 * kNsPerMs);
            AfterFailures(1);
            clock_.Set(t0 + 2000 * kNsPerMs);
            AfterFailures(2);
            if (client_->dead()) std::_Exit(4);
            std::fprintf(stderr, "alive at the lease\n");
            clock_.Set(t0 + 2001 * kNsPerMs);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGKILL),
        "alive at the lease(.|\n)*Renewal failed! Mark client to death.(.|\n)*Streamfs Client lost heartbeat");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
