// The operation retry loop on a started client: a scripted body, pauses on
// the test clock, map refreshes against the simulated master.
#include "streamfs/client/co_client_op.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLogLines;
using testing::kGetMap;
using testing::kNsPerMs;
using testing::WaitFor;

// What one operation did, shared between it and the test. The fields are atomic because the client
// thread writes them while the test thread polls, and codes start at -1 so an unset one stands
// out.
struct OpRecord {
    std::atomic<int> runs{0};
    std::atomic<int> done{0};
    std::atomic<int> done_r{-1};
    std::atomic<int> hooks{0};
    std::atomic<int> hook_r{-1};
};

// Run i returns script[i] (the last entry once past the end).
class ScriptedOp : public CoClientOP {
public:
    ScriptedOp(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> fs, std::vector<int> script,
               std::shared_ptr<OpRecord> rec)
        : CoClientOP(std::move(client), std::move(fs)), script_(std::move(script)), rec_(std::move(rec)) {}

protected:
    int Entry(std::weak_ptr<CoroutineBase>) override {
        // The number of finished runs is the index into the script. Past the end the last entry
        // repeats, so {code} means failing forever. The script must hold at least one entry, or
        // size() - 1 would wrap around.
        const size_t i = static_cast<size_t>(rec_->runs.load());
        const int r = script_[std::min(i, script_.size() - 1)];
        rec_->runs.fetch_add(1);
        return r;
    }
    int Done(int r) override {
        // The code is stored before the count goes up, so a test that has seen done reach 1 also
        // reads the right code.
        rec_->done_r.store(r);
        rec_->done.fetch_add(1);
        return r;
    }
    void OnReachedMaxRetry(int r) override {
        rec_->hook_r.store(r);
        rec_->hooks.fetch_add(1);
    }

private:
    std::vector<int> script_;
    std::shared_ptr<OpRecord> rec_;
};

class RetryLoopTest : public testing::FsClientTest {
protected:
    void SetUp() override { Boot(); }

    // Returns as soon as the operation is spawned; the returned record is how the test follows it.
    // The file system is passed weakly, so a test that needs one has to hold it itself.
    std::shared_ptr<OpRecord> Start(std::vector<int> script, std::weak_ptr<FileSystem> fs = {}) {
        auto rec = std::make_shared<OpRecord>();
        auto op = std::make_shared<ScriptedOp>(client_, std::move(fs), std::move(script), rec);
        EXPECT_EQ(client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), nullptr), 0);
        return rec;
    }
    // Applies to operations started afterwards, as the limit is read once per operation.
    void SetLimit(uint64_t limit) {
        OnClient([&] { settings_->configs->sfs_client_op_max_retry = limit; });
    }
    void SetPeriod(uint64_t ms) {
        OnClient([&] { settings_->configs->sfs_client_op_retry_period_ms = ms; });
    }
    // Waits until the operation has run n times and sleeps.
    void AfterRuns(const OpRecord& rec, int n) {
        // Waiting for the pause as well as the run count ensures that the timer exists before the
        // caller moves the clock.
        ASSERT_TRUE(WaitFor([&] { return rec.runs.load() == n && Paused(); })) << rec.runs.load();
    }
    void Finished(const OpRecord& rec) { ASSERT_TRUE(WaitFor([&] { return rec.done.load() == 1; })); }
};

TEST_F(RetryLoopTest, ASuccessAtOnceEndsWithoutPauseOrLine) {
    test::LogCapture log;
    auto rec = Start({0});
    Finished(*rec);
    // A job behind the operation's last step lets it finish its cleanup before timers and log
    // lines are counted.
    OnClient([] {});
    EXPECT_EQ(rec->runs.load(), 1);
    EXPECT_EQ(rec->done_r.load(), 0);
    EXPECT_EQ(rec->hooks.load(), 0);
    // Back at the number of timers noted before the operation, so no pause was ever armed or left
    // behind.
    EXPECT_EQ(client_->work_queue()->pending_timers(), base_timers_);
    EXPECT_EQ(CountLogLines(log, 1, "Op returns r="), 0u);
    EXPECT_EQ(CountLogLines(log, 3, "Op returns r="), 0u);
}

TEST_F(RetryLoopTest, AFinalCodeEndsAtOnceAndCallsTheHookOnlyAtLimitOne) {
    // The hook depends on the number of runs, not on the kind of code. With a limit of 1 the
    // single run already reaches it; 2 and 30 are not reached, and 0 means no limit.
    for (const uint64_t limit : {1u, 2u, 30u, 0u}) {
        SCOPED_TRACE(limit);
        SetLimit(limit);
        test::LogCapture log;
        auto rec = Start({error::kErrorFileIsNotExist});
        Finished(*rec);
        OnClient([] {});
        EXPECT_EQ(rec->runs.load(), 1);
        EXPECT_EQ(rec->done_r.load(), error::kErrorFileIsNotExist);
        EXPECT_EQ(rec->hooks.load(), limit == 1 ? 1 : 0);
        if (limit == 1) {
            EXPECT_EQ(rec->hook_r.load(), error::kErrorFileIsNotExist);
        }
        EXPECT_EQ(CountLogLines(log, 1, "Op returns r="), 0u) << "no line of the loop for a final code";
    }
}

TEST_F(RetryLoopTest, AnImmediateRetryRunsAgainWithoutPauseButCounts) {
    auto rec = Start({error::kErrorOpNeedToBeRetriedImmediately, error::kErrorOpNeedToBeRetriedImmediately, 0});
    // Finishes without the clock being moved, which is the proof that no pause lies between the
    // runs.
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 3);
    EXPECT_EQ(rec->done_r.load(), 0);

    // Immediate retries count against the limit as well. With 2 allowed, the third entry, the 0,
    // is not reached, and the operation ends with the code of its last run.
    SetLimit(2);
    rec = Start({error::kErrorOpNeedToBeRetriedImmediately, error::kErrorOpNeedToBeRetriedImmediately, 0});
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 2);
    EXPECT_EQ(rec->hooks.load(), 1);
    EXPECT_EQ(rec->done_r.load(), error::kErrorOpNeedToBeRetriedImmediately);
}

TEST_F(RetryLoopTest, TimedCodesPauseTheirPeriodBeforeTheNextRun) {
    // The recovery code waits 3000 ms and the others the usual 1000 ms.
    const struct {
        int code;
        uint64_t pause_ms;
    } cases[] = {
        {error::kErrorChunkServerAcquireVerifyRecoveryTransaction, 3000},
        {error::kErrorAllocChunksFails, 1000},
        {error::kErrorCMABusy, 1000},
        {error::kErrorConnectFail, 1000},
        {error::kErrorOpNeedToBeRetried, 1000},
        {error::kErrorWriteInodeToChunkFailedRetry, 1000},
        {error::kErrorQueueIsFullRetryLater, 1000},
        {error::kErrorCanTWriteToAllLog, 1000},
        {error::kErrorFsIsLoadingRedoLater, 1000},
        {error::kErrorFsIsBusyPleaseTryLater, 1000},
        {error::kErrorMDSGetAClientIdNot, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        test::LogCapture log;
        auto rec = Start({c.code, 0});
        AfterRuns(*rec, 1);
        // Checks that no second run starts early and also carries the clock through the period,
        // which is why no Advance follows before the operation finishes.
        NotBefore(c.pause_ms, [&] { return rec->runs.load() == 1; });
        Finished(*rec);
        EXPECT_EQ(rec->runs.load(), 2);
        EXPECT_EQ(rec->done_r.load(), 0);
        EXPECT_EQ(CountLogLines(log, 1, "Op returns r=" + std::to_string(c.code) + ". (retry=1)"), 1u);
    }
}

TEST_F(RetryLoopTest, ARefreshCodePausesThenRefreshesThenRuns) {
    auto fs = LooseFs();
    test::LogCapture log;
    auto rec = Start({error::kErrorShardIsNotExistInMds, 0}, fs);
    // The refresh code is logged at the warning level, before the pause starts.
    AfterRuns(*rec, 1);
    EXPECT_EQ(CountLogLines(log, 3, "Op returns r=12607. We will update map and retry."), 1u);
    // The refresh comes after the pause and not before it: until the 1000 ms are over the master
    // sees no map request.
    NotBefore(1000, [&] { return sim_.CallCount(kGetMap) == 0; });
    Finished(*rec);
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
    EXPECT_EQ(rec->runs.load(), 2);
    EXPECT_EQ(rec->done_r.load(), 0);
    uint64_t ver = 0;
    OnClient([&] { ver = fs->GetFsMapVersion(); });
    EXPECT_EQ(ver, SimMapVersion());
}

TEST_F(RetryLoopTest, ARefreshCodeAfterANewerMapCameRerunsWithoutAFetch) {
    auto fs = LooseFs();
    auto rec = Start({error::kErrorShardIsNotExistInMds, 0}, fs);
    // The operation already sleeps here, so the map delivered below arrives after the run it would
    // have served.
    AfterRuns(*rec, 1);
    // During the pause a newer map than the run was routed by comes in (the
    // fetch of another operation or of the heartbeat).
    ::streamfs::GetFsMapResponse newer;
    newer.set_r(0);
    *newer.mutable_fsmap_info() = sim_.Map("DBFS");
    // Handed in through the same callback that takes a master's answer, on the client thread. The
    // version the file system holds is now newer than the one the run used.
    OnClient([&] { fs->UpdateMapCB(0, &newer); });
    clock_.Advance(1000 * kNsPerMs);
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 2);
    EXPECT_EQ(rec->done_r.load(), 0);
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u) << "the newer map is the refresh";
}

TEST_F(RetryLoopTest, ARefreshFailingWithATimedCodeIsFollowedByAnotherRefresh) {
    auto fs = LooseFs();
    tools::SimFault f;
    f.server = tools::Master(0);
    f.method = kGetMap;
    // One failure, so the second refresh succeeds.
    f.count = 1;
    f.code = error::kErrorConnectFail;
    sim_.AddFault(f);
    auto rec = Start({error::kErrorReceiveShardVersionIsDifferentMds, 0}, fs);
    AfterRuns(*rec, 1);
    clock_.Advance(1000 * kNsPerMs);
    // The refresh failed: a pause, and no run meanwhile.
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kGetMap) == 1 && Paused(); }));
    // The failed refresh costs a pause of its own but no run. Running again with the old map would
    // just bring the same shard code back.
    NotBefore(1000, [&] { return rec->runs.load() == 1 && sim_.CallCount(kGetMap) == 1; });
    Finished(*rec);
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
    EXPECT_EQ(rec->runs.load(), 2);
    EXPECT_EQ(rec->done_r.load(), 0);
}

TEST_F(RetryLoopTest, ThirtyTimedFailuresMakeThirtyRunsAndPausesThenTheHook) {
    SetPeriod(5);
    auto rec = Start({error::kErrorOpNeedToBeRetried});
    // The pause also follows the 30th run: the operation sleeps and is not done until the clock
    // moves once more. The hook therefore comes after 30 pauses of 5 ms, 150 ms of test time.
    for (int n = 1; n <= 30; ++n) {
        AfterRuns(*rec, n);
        EXPECT_EQ(rec->done.load(), 0);
        clock_.Advance(5 * kNsPerMs);
    }
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 30);
    EXPECT_EQ(rec->hooks.load(), 1);
    EXPECT_EQ(rec->hook_r.load(), error::kErrorOpNeedToBeRetried);
    EXPECT_EQ(rec->done_r.load(), error::kErrorOpNeedToBeRetried);
}

TEST_F(RetryLoopTest, TheLimitIsReadOnceAtTheStart) {
    SetPeriod(5);
    SetLimit(2);
    auto rec = Start({error::kErrorOpNeedToBeRetried});
    AfterRuns(*rec, 1);
    // Raised while the operation sleeps after its first run. It still stops after the second, so
    // changing the setting does not prolong operations under way.
    SetLimit(100);
    clock_.Advance(5 * kNsPerMs);
    AfterRuns(*rec, 2);
    clock_.Advance(5 * kNsPerMs);
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 2);
    EXPECT_EQ(rec->hooks.load(), 1);
}

TEST_F(RetryLoopTest, LimitZeroNeverGivesUp) {
    SetPeriod(5);
    SetLimit(0);
    // Forty failures are more than the 30 runs at which the fixture's default limit gives up. The
    // 0 at the end makes run 41 succeed.
    std::vector<int> script(40, error::kErrorOpNeedToBeRetried);
    script.push_back(0);
    auto rec = Start(script);
    for (int n = 1; n <= 40; ++n) {
        AfterRuns(*rec, n);
        clock_.Advance(5 * kNsPerMs);
    }
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 41);
    EXPECT_EQ(rec->hooks.load(), 0);
    EXPECT_EQ(rec->done_r.load(), 0);
}

TEST_F(RetryLoopTest, AClientDyingDuringAPauseEndsWithoutAnotherRun) {
    auto rec = Start({error::kErrorOpNeedToBeRetried, 0});
    AfterRuns(*rec, 1);
    // The client dies while the operation sleeps. When it wakes, the check comes before the next
    // run, so the scripted 0 is not used and the end is kErrorClientDead.
    client_->MarkDeadForTest();
    clock_.Advance(1000 * kNsPerMs);
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 1);
    // Ending because the client died is not the same as using up the retries, so the hook stays
    // silent.
    EXPECT_EQ(rec->hooks.load(), 0);
    EXPECT_EQ(rec->done_r.load(), error::kErrorClientDead);
    // A dead client runs nothing at all.
    auto second = Start({0});
    // Done is still called for an operation that got no run, so whoever waits for it is not left
    // hanging.
    Finished(*second);
    EXPECT_EQ(second->runs.load(), 0);
    EXPECT_EQ(second->done_r.load(), error::kErrorClientDead);
}

TEST_F(RetryLoopTest, ARefreshWithoutFileSystemIsFinal) {
    auto rec = Start({error::kErrorClientInodeShardVersionIsDifferent});
    AfterRuns(*rec, 1);
    // The pause comes first even here; the missing file system is noticed when the refresh is due.
    // The code turns into 12504 and no request is sent.
    clock_.Advance(1000 * kNsPerMs);
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 1);
    EXPECT_EQ(rec->done_r.load(), error::kErrorFilesystemIsNotMounted);
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
}

// Its body fills the priority-0 queue, as other callers' work does under
// load, then calls a child that returns 7.
class StepUnderLoadOp : public CoClientOP {
public:
    StepUnderLoadOp(std::shared_ptr<Client> client, std::shared_ptr<OpRecord> rec,
                    std::shared_ptr<std::atomic<int>> fillers)
        : CoClientOP(std::move(client), {}), rec_(std::move(rec)), fillers_(std::move(fillers)) {}

protected:
    int Entry(std::weak_ptr<CoroutineBase>) override {
        rec_->runs.fetch_add(1);
        // Each filler holds this counter by its own shared pointer, so it may run after the
        // operation has been destroyed.
        std::shared_ptr<std::atomic<int>> left = fillers_;
        while (client_->SubmitJob([left] { left->fetch_sub(1); }, kJobPrioCoroutine)) left->fetch_add(1);
        // Call gives back the child's own return value. A 7 shows that the child really ran; any
        // other value is turned into a failure the test would notice.
        return Call(std::make_shared<common::coroutine::AnonymousCoroutine>([](std::weak_ptr<CoroutineBase>) {
                   return 7;
               })) == 7
                   ? 0
                   : error::kErrorClientIsBusy;
    }
    int Done(int r) override {
        rec_->done_r.store(r);
        rec_->done.fetch_add(1);
        return r;
    }

private:
    std::shared_ptr<OpRecord> rec_;
    std::shared_ptr<std::atomic<int>> fillers_;
};

// An operation's child call is its next step, not new work: a full queue
// does not refuse it (else a piece of an append under way would fail).
TEST_F(RetryLoopTest, AChildCallIsNotRefusedForAFullQueue) {
    auto rec = std::make_shared<OpRecord>();
    auto fillers = std::make_shared<std::atomic<int>>(0);
    auto op = std::make_shared<StepUnderLoadOp>(client_, rec, fillers);
    ASSERT_EQ(client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), nullptr), 0);
    Finished(*rec);
    EXPECT_EQ(rec->runs.load(), 1);
    EXPECT_EQ(rec->done_r.load(), 0);
    // Each accepted filler adds one and takes it off when it runs. Zero means the queue has
    // drained and that the fillers were delayed, not lost.
    ASSERT_TRUE(WaitFor([&] { return fillers->load() == 0; }));
}

TEST(RetryClassesTest, OnlyTheThreeShardCodesAskForARefresh) {
    for (int r : {12607, 12613, 12615}) EXPECT_TRUE(CoClientOP::NeedUpdateMapAndRetry(r)) << r;
    // 12608 and 12614 sit right between the accepted codes, which rules out a check by range.
    for (int r : {0, 12608, 12614, 12535, 12538, 12504}) EXPECT_FALSE(CoClientOP::NeedUpdateMapAndRetry(r)) << r;
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
