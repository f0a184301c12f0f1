// The mounted file system's map: lookups, refreshes shared by their waiters,
// answers older than wanted, failures, refusals by a full queue, the
// heartbeat's version check and the entry-point pattern.
#include "streamfs/client/filesystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLogLines;
using testing::kBeat;
using testing::kGetMap;
using testing::kNsPerMs;
using testing::WaitFor;

// Waiters that record what they were called with (any thread reads).
struct Waiters {
    struct Call {
        int r;
        uint64_t map_ver;
        uint64_t fs_ver;
    };
    // A wanted version of 0 accepts whatever version arrives. The vector keeps its size, as the
    // file system queues pointers to its elements.
    explicit Waiters(size_t n, uint64_t want = 0) : ctxs(n) {
        for (size_t i = 0; i < n; ++i) {
            ctxs[i].want_map_ver = want;
            ctxs[i].cb = [this, i](int r, uint64_t m, uint64_t f) {
                std::lock_guard<std::mutex> lk(mu);
                calls.push_back({r, m, f});
                // Parallel to calls: the same position in both belongs to one callback.
                order.push_back(i);
            };
        }
    }
    // Polled from the test thread while callbacks may still be arriving, hence the lock.
    size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return calls.size();
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lk(mu);
        return calls;
    }
    std::vector<FileSystem::WaitMapUpdateCtx> ctxs;
    std::mutex mu;
    std::vector<Call> calls;
    // The tests read this directly, after Count has shown that the expected calls are in.
    std::vector<size_t> order;
};

// A fault for a single map request at the first master. The caller adds what goes wrong: a code,
// or an answer held back.
tools::SimFault MapFault() {
    tools::SimFault f;
    f.server = tools::Master(0);
    f.method = kGetMap;
    f.count = 1;
    return f;
}

class FileSystemTest : public testing::FsClientTest {
protected:
    void SetUp() override {
        // The long interval keeps heartbeats from adding map requests, so the call counts belong
        // to the test's own requests.
        Boot(3600000, [](tools::SimStreamFsConfig& c) {
            c.mds = 2;
            tools::SimFsConfig fs;
            // Splitting at this path makes two shards, held by metadata servers 1 and 2.
            fs.splits = {"DBFS/d/"};
            fs.shard_mds = {1, 2};
            tools::SimFsConfig other;
            other.name = "OTHER";
            other.fs_id = 2;
            c.filesystems = {fs, other};
        });
        fs_ = LooseFs();
    }
    // Queues every waiter in one job; the codes UpdateMapAsync gave.
    std::vector<err_t> Queue(Waiters& w) {
        std::vector<err_t> out;
        // All waiters go in within one client job. The answer cannot be handled between two of
        // them, so the first starts the request and the rest find it in flight.
        OnClient([&] {
            for (auto& c : w.ctxs) out.push_back(fs_->UpdateMapAsync(&c));
        });
        return out;
    }
    uint64_t LocalVersion() {
        uint64_t v = 0;
        OnClient([&] { v = fs_->GetFsMapVersion(); });
        return v;
    }
    // Fills the client's priority-0 queue from the client thread itself.
    void FillQueue() {
        // Has to run inside a client job: from another thread the client could empty the queue
        // again while it is being filled.
        while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
        }
    }

    std::shared_ptr<FileSystem> fs_;
};

TEST_F(FileSystemTest, PathsOfSlashesAloneAreRefusedWithoutTheMapInBothForms) {
    // The map is loaded first, so the refusals below come from the paths and not from a missing
    // map.
    Waiters w(1);
    Queue(w);
    ASSERT_TRUE(WaitFor([&] { return w.Count() == 1; }));
    OnClient([&] {
        for (const char* p : {"/", "", "///"}) {
            test::LogCapture log;
            PathInfo info;
            // A marker value; a refused lookup must leave the output as the caller passed it.
            info.mds_id = 77;
            std::vector<PathInfo> list(1);
            EXPECT_FALSE(fs_->PathMapping(p, info)) << p;
            EXPECT_FALSE(fs_->PathMapping(p, list)) << p;
            EXPECT_EQ(info.mds_id, 77u);
            // The list form leaves its output alone too, neither clearing it nor adding to it.
            EXPECT_EQ(list.size(), 1u);
            // The refusal happens without a message on the common channel.
            for (const auto& l : log.Lines()) EXPECT_NE(l.channel, "common") << l.message;
        }
        // With its slash the directory lies in the second shard; the list
        // form asks without it: the first shard, then the second.
        PathInfo info;
        ASSERT_TRUE(fs_->PathMapping("DBFS/d/", info));
        EXPECT_EQ(info.mds_id, 2u);
        std::vector<PathInfo> list;
        ASSERT_TRUE(fs_->PathMapping("DBFS/d/", list));
        // Both shards are listed because entries under the directory may lie on either side of the
        // split.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].mds_id, 1u);
        EXPECT_EQ(list[1].mds_id, 2u);
        // Inode numbers map by their upper 32 bits: prefix 2 leads to server 2 and prefix 1 to
        // server 1.
        ASSERT_TRUE(fs_->InodeNumMapping((uint64_t{2} << 32) | 5, info));
        EXPECT_EQ(info.mds_id, 2u);
        ASSERT_TRUE(fs_->InodeNumMapping((uint64_t{1} << 32) | 5, info));
        EXPECT_EQ(info.mds_id, 1u);
    });
}

TEST_F(FileSystemTest, WaitersArrivingDuringARefreshShareOneRequest) {
    test::LogCapture log;
    Waiters w(5);
    const auto codes = Queue(w);
    for (err_t c : codes) EXPECT_EQ(c, 0);
    ASSERT_TRUE(WaitFor([&] { return w.Count() == 5; }));
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
    const auto map = sim_.Map("DBFS");
    for (const auto& c : w.Calls()) {
        EXPECT_EQ(c.r, 0);
        EXPECT_EQ(c.map_ver, map.map_version());
        EXPECT_EQ(c.fs_ver, map.fs_version());
    }
    // Waiters are called in the order in which they queued.
    EXPECT_EQ(w.order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    // Four of the five: the first one started the request and did not find it running.
    EXPECT_EQ(CountLogLines(log, 0, "is updating. Add CTX to queue"), 4u);
    EXPECT_EQ(CountLogLines(log, 2, "Update fsmap for fs with id:1 succeed. fsmap_ver=" +
                                        std::to_string(map.map_version())),
              1u);
    EXPECT_EQ(LocalVersion(), map.map_version());
    // Starts as true, so a false result must have been read from the file system.
    bool updating = true;
    OnClient([&] { updating = fs_->map_updating_; });
    EXPECT_FALSE(updating);
}

TEST_F(FileSystemTest, AnAnswerOlderThanWantedIsAskedAgainAtOnce) {
    sim_.BumpMapVersion("DBFS");
    const uint64_t want = SimMapVersion();
    // The next answer carries a version below the one wanted.
    sim_.ServeOlderMap("DBFS", 1);
    test::LogCapture log;
    Waiters w(2, want);
    // This waiter would accept any version.
    w.ctxs[0].want_map_ver = 0;
    Queue(w);
    ASSERT_TRUE(WaitFor([&] { return w.Count() == 2; }));
    // The older answer and the follow-up it caused.
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
    for (const auto& c : w.Calls()) {
        EXPECT_EQ(c.r, 0);
        // Holds for the waiter that wanted version 0 as well: the first answer did not wake it,
        // since one waiter still unsatisfied keeps the whole queue waiting.
        EXPECT_EQ(c.map_ver, want);
    }
    EXPECT_EQ(CountLogLines(log, 1, "A Newer version of fsmap for fs with id:1 found."), 1u);
}

TEST_F(FileSystemTest, AFailedAnswerFailsEveryWaiter) {
    tools::SimFault f = MapFault();
    f.code = 12403;
    sim_.AddFault(f);
    test::LogCapture log;
    Waiters w(3);
    Queue(w);
    ASSERT_TRUE(WaitFor([&] { return w.Count() == 3; }));
    for (const auto& c : w.Calls()) {
        EXPECT_EQ(c.r, 12403);
        // A failure reports 0 for both versions.
        EXPECT_EQ(c.map_ver, 0u);
        EXPECT_EQ(c.fs_ver, 0u);
    }
    EXPECT_EQ(CountLogLines(log, 3, "Update fsmap for fs with id:1 failed. r=12403"), 1u);
    // An error from the server is passed on and not asked again.
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
}

TEST_F(FileSystemTest, ALateOlderAnswerBesideANewerOneNeverTakesTheMapBack) {
    tools::SimFault f = MapFault();
    f.withhold = true;
    sim_.AddFault(f);
    const uint64_t first = SimMapVersion();
    Waiters w(1);
    Queue(w);
    // The server must have built its answer before the bump below, or the withheld map would carry
    // the newer version.
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    sim_.BumpMapVersion("DBFS");
    // The heartbeat's way: a request of its own, whatever is in flight.
    err_t r = -1;
    OnClient([&] { r = fs_->SubmitUpdateMapAsync(); });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(WaitFor([&] { return w.Count() == 1; }));
    // The second request's answer wakes the waiter, though the first request was started for it.
    EXPECT_EQ(w.Calls()[0].map_ver, first + 1);
    EXPECT_EQ(LocalVersion(), first + 1);
    test::LogCapture log;
    sim_.ReleaseWithheld();
    // The older answer comes last and leaves the newer map in place.
    ASSERT_TRUE(WaitFor([&] {
        return CountLogLines(log, 3, "An fsmap of version " + std::to_string(first) +
                                         " for fs with id:1 came after the newer one held.") == 1;
    }));
    // Installing a map compares versions, so the order in which answers arrive does not matter.
    EXPECT_EQ(LocalVersion(), first + 1);
    // The late answer finds no one queued and does not call the waiter again.
    EXPECT_EQ(w.Count(), 1u);
    // A waiter of the newer version is answered by the map held, without a
    // new request, also when an older answer is what wakes it.
    Waiters late(1, first + 1);
    OnClient([&] {
        // As if a request were in flight with this waiter queued.
        fs_->map_updating_ = true;
        fs_->update_map_wait_queue_.push_back(&late.ctxs[0]);
        ::streamfs::GetFsMapResponse older;
        older.set_r(0);
        older.mutable_fsmap_info()->set_map_version(first);
        fs_->UpdateMapCB(0, &older);
    });
    ASSERT_TRUE(WaitFor([&] { return late.Count() == 1; }));
    // The version reported is that of the map held, not of the older answer that triggered the
    // wake-up. The wanted version is therefore met.
    EXPECT_EQ(late.Calls()[0].map_ver, first + 1);
    EXPECT_EQ(LocalVersion(), first + 1);
    // Still the withheld request and the one after the bump; the late waiter caused none.
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
}

TEST_F(FileSystemTest, AFullQueueRefusesTheRequestAndQueuesNoWaiter) {
    Waiters w(1);
    OnClient([&] {
        FillQueue();
        EXPECT_EQ(fs_->SubmitUpdateMapAsync(), error::kErrorClientIsBusy);
        // The flag must not stay set after a refused start, or later waiters would queue for an
        // answer that does not come.
        EXPECT_FALSE(fs_->map_updating_);
        EXPECT_EQ(fs_->UpdateMapAsync(&w.ctxs[0]), error::kErrorClientIsBusy);
        EXPECT_TRUE(fs_->update_map_wait_queue_.empty());
        EXPECT_FALSE(fs_->map_updating_);
    });
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
    // The caller learns of the refusal from the return value, not through the callback.
    EXPECT_EQ(w.Count(), 0u);
}

TEST_F(FileSystemTest, AFollowUpRequestThatCannotStartDrainsTheWaiters) {
    ::streamfs::GetFsMapResponse older;
    older.set_r(0);
    *older.mutable_fsmap_info() = sim_.Map("DBFS");
    // One version more than the answer prepared above, so that answer cannot satisfy them.
    Waiters w(2, older.fsmap_info().map_version() + 1);
    OnClient([&] {
        // A request in flight (its answer will find the queue empty).
        for (auto& c : w.ctxs) ASSERT_EQ(fs_->UpdateMapAsync(&c), 0);
        // Filled after the first request is under way, so the refusal hits the follow-up alone.
        FillQueue();
        // Handled directly in this job: the answer is too old, the follow-up is refused, and the
        // queue is drained with that code.
        fs_->UpdateMapCB(0, &older);
        EXPECT_FALSE(fs_->map_updating_);
        EXPECT_TRUE(fs_->update_map_wait_queue_.empty());
    });
    // No wait is needed, as the callbacks ran inside the job above.
    ASSERT_EQ(w.Count(), 2u);
    for (const auto& c : w.Calls()) EXPECT_EQ(c.r, error::kErrorClientIsBusy);
    // The map that came is kept although the waiters were failed, because it is newer than having
    // none.
    EXPECT_EQ(LocalVersion(), older.fsmap_info().map_version());
}

// A map request's answer withheld until the stop has begun.
class MapStopTest : public FileSystemTest {
protected:
    // The one call of a waiter of version want, whose request is answered
    // only after the stop has begun.
    Waiters::Call StopWhileWithheld(uint64_t want) {
        // One job a pass: the pass that runs the held job below runs
        // nothing after it, so the answer is left to the stop's drain.
        OnClient([] { ClientConfigs::GetInstance()->configs->sfs_client_polling_count_wq = 1; });
        // With the answer held at the server, the request is certain to be open when the stop
        // begins.
        tools::SimFault f = MapFault();
        f.withhold = true;
        sim_.AddFault(f);
        Waiters w(1, want);
        Queue(w);
        EXPECT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
        // Occupies the client thread, so neither the answer nor the drain can run until both are
        // in place.
        testing::ClientGate held(*client_);
        // Stop needs the client thread to finish, so calling it here would block the test before
        // it could release that thread.
        std::thread stopper([&] { client_->Stop(); });
        // The answer is let go after the stop is visible; otherwise it might be served as in
        // normal running.
        EXPECT_TRUE(WaitFor([&] { return client_->stopping(); }));
        sim_.ReleaseWithheld();
        held.Release();
        stopper.join();
        // One request in both tests, so the stop adds no follow-up.
        EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
        // Without exactly one call there may be no first element to return, so the failure is
        // recorded and a marker code given back.
        if (w.Count() != 1) {
            ADD_FAILURE() << w.Count() << " calls of the waiter";
            return {-1, 0, 0};
        }
        return w.Calls()[0];
    }
};

TEST_F(MapStopTest, TheStopServesAMapAnswerThatComesAfterIt) {
    // Wanting version 0, the waiter is content with the withheld answer, which the drain still
    // delivers.
    const Waiters::Call c = StopWhileWithheld(0);
    EXPECT_EQ(c.r, 0);
    EXPECT_EQ(c.map_ver, SimMapVersion());
}

TEST_F(MapStopTest, TheStopStartsNoFollowUpMapRequest) {
    // The answer is older than wanted: a follow-up would be asked.
    const Waiters::Call c = StopWhileWithheld(SimMapVersion() + 1);
    EXPECT_EQ(c.r, error::kErrorClientIsAlreadyReleased);
    // As with other failures the version is 0, although an older map did arrive.
    EXPECT_EQ(c.map_ver, 0u);
}

// A coroutine of the entry-point pattern: completes its context with 0.
class CompletingOp : public CoroutineBase {
public:
    explicit CompletingOp(std::shared_ptr<StatFileAsyncContext> ctx) : ctx_(std::move(ctx)) {}
    int CoEntry(std::weak_ptr<CoroutineBase>) override {
        // Set before Complete, since completing the context makes its result visible to the
        // callback.
        ctx_->stat.length = 42;
        ctx_->Complete(0);
        return 0;
    }

private:
    std::shared_ptr<StatFileAsyncContext> ctx_;
};

TEST_F(FileSystemTest, AnEntryPointCompletesItsContextOnceAlsoWhenItsCoroutineCannotStart) {
    // Covers a coroutine that runs and one that is refused by a full queue.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full);
        auto ctx = std::make_shared<StatFileAsyncContext>(client_);
        std::atomic<int> calls{0};
        ctx->cb = [&](AsyncContext*, void*) { calls.fetch_add(1); };
        OnClient([&] {
            if (full) FillQueue();
            // Returns 0 in both cases, so a caller looks for the outcome in the context and not in
            // this value.
            EXPECT_EQ(fs_->StartOp<CompletingOp>(ctx), 0);
            // The context is tied to the file system even when the coroutine does not start.
            EXPECT_EQ(ctx->fs, fs_);
        });
        ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
        // Another pass through the client thread, so that a second completion would be counted.
        OnClient([] {});
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(ctx->ret, full ? error::kErrorClientIsBusy : 0);
        // A length still at 0 shows that the refused coroutine's body did not run.
        EXPECT_EQ(ctx->stat.length, full ? 0u : 42u);
    }
}

TEST_F(FileSystemTest, WithoutItsClientNothingIsAskedAnd12529Comes) {
    auto fs = std::make_shared<FileSystem>(1, "DBFS", cc::PoolInfo(), std::weak_ptr<Client>(), nullptr);
    test::LogCapture log;
    Waiters w(1);
    EXPECT_EQ(fs->UpdateMapAsync(&w.ctxs[0]), error::kErrorClientIsAlreadyReleased);
    EXPECT_TRUE(fs->update_map_wait_queue_.empty());
    auto [client, r] = fs->GetClientRef();
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(r, error::kErrorClientIsAlreadyReleased);
    // One line from UpdateMapAsync and one from GetClientRef.
    EXPECT_EQ(CountLogLines(log, 4, "[BUG] client is already release. It's unexpected."), 2u);
}

// The heartbeat's version check over mounted file systems.
class VersionCheckTest : public FileSystemTest {
protected:
    void SetUp() override {
        // Beats come every 100 ms of the test's clock, which moves when a test advances it.
        Boot(100);
        uint32_t id = 0;
        ASSERT_EQ(client_->MountFS("DBFS", id), 0);
        // The mounted instance is used here because the version check looks file systems up among
        // the client's mounts.
        fs_ = Mounted(1);
        ASSERT_TRUE(fs_);
    }
    // Waits for beat n and the loop asleep after it, then for no refresh in
    // flight.
    void AfterBeat(size_t n) {
        // Waiting for the loop to sleep matters: advancing the clock earlier could come before the
        // loop has set its next wake-up.
        ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kBeat) == n && client_->backend_work()->sleeping(); }));
        ASSERT_TRUE(WaitFor([&] {
            bool idle = false;
            // The flag belongs to the client thread, so each poll reads it in a job there.
            OnClient([&] { idle = !fs_->map_updating_; });
            return idle;
        }));
    }
};

TEST_F(VersionCheckTest, ABumpAtTheMasterRefreshesAtEachBeatUntilTheVersionsMatch) {
    AfterBeat(1);
    // The one request so far is the mount's own.
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
    sim_.BumpMapVersion("DBFS");
    // Makes the refresh at the next beat bring back the version already held.
    sim_.ServeOlderMap("DBFS", 1);
    test::LogCapture log;
    clock_.Advance(100 * kNsPerMs);
    AfterBeat(2);
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
    // Nobody was waiting for a given version, so the older answer causes no immediate follow-up
    // and the mismatch lasts until the next beat.
    EXPECT_EQ(LocalVersion(), SimMapVersion() - 1) << "the older answer";
    const std::string line = "Fsmap version " + std::to_string(SimMapVersion()) +
                             " on fsmaster of fs:DBFS is inconsistent with local fsmap version " +
                             std::to_string(SimMapVersion() - 1) + ". Submit update map request.";
    EXPECT_EQ(CountLogLines(log, 2, line), 1u) << log.Text();
    clock_.Advance(100 * kNsPerMs);
    AfterBeat(3);
    EXPECT_EQ(sim_.CallCount(kGetMap), 3u);
    EXPECT_EQ(LocalVersion(), SimMapVersion());
    // The same text twice, because the local version had not moved between the two beats.
    EXPECT_EQ(CountLogLines(log, 2, line), 2u);
    clock_.Advance(100 * kNsPerMs);
    AfterBeat(4);
    EXPECT_EQ(sim_.CallCount(kGetMap), 3u) << "the versions match";
}

TEST_F(VersionCheckTest, ADifferentVersionStartsNoRequestWhileOneIsInFlight) {
    AfterBeat(1);
    tools::SimFault f = MapFault();
    f.withhold = true;
    sim_.AddFault(f);
    // Puts a request in flight that stays open until its answer is released.
    OnClient([&] { ASSERT_EQ(fs_->SubmitUpdateMapAsync(), 0); });
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    const uint64_t local = LocalVersion();
    test::LogCapture log;
    OnClient([&] {
        // A version that differs from the local one and would start a refresh if none were
        // running.
        std::map<uint32_t, uint64_t> v{{1, local + 1}};
        client_->backend_work()->CheckFSVer(v);
    });
    // Started requests say so on the client thread, inside the check.
    EXPECT_EQ(CountLogLines(log, 1, "Submit GetFsMap for fs(DBFS)."), 0u);
    // The mismatch is not even logged while a refresh is in flight.
    EXPECT_EQ(CountLogLines(log, 2, "Fsmap version"), 0u);
    sim_.ReleaseWithheld();
    // No beat has passed since the first, so this waits just for the open request to finish.
    AfterBeat(1);
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u) << "the mount's and the one in flight";
}

TEST_F(VersionCheckTest, AnIdNotMountedIsPassedOverAndALowerVersionAlsoRefreshes) {
    AfterBeat(1);
    test::LogCapture log;
    const uint64_t local = LocalVersion();
    OnClient([&] {
        // Id 1 matches the local version, and ids 2 and 7 are not mounted, so none of the three
        // starts a request.
        std::map<uint32_t, uint64_t> v{{1, local}, {2, local + 9}, {7, 1}};
        client_->backend_work()->CheckFSVer(v);
        EXPECT_FALSE(fs_->map_updating_);
    });
    EXPECT_EQ(CountLogLines(log, 2, "Fsmap version"), 0u);
    OnClient([&] {
        // The check tests for a difference, not for a newer version: a master that reports less
        // than the local map also causes a refresh.
        std::map<uint32_t, uint64_t> v{{1, local - 1}};
        client_->backend_work()->CheckFSVer(v);
        EXPECT_TRUE(fs_->map_updating_);
    });
    AfterBeat(1);
    // The mount's request and the one for the lower version.
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
    EXPECT_EQ(CountLogLines(log, 2, "Fsmap version " + std::to_string(local - 1)), 1u);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
