// The free-chunk pool of a mounted file system (takes, batched allocations
// from the in-memory chunk client, the waiters' queue) and its opened-inode
// counts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs/client/filesystem.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::MemChunkClient;
using testing::WaitFor;

// Chunk-id waiters that record the order and the codes they were called with.
struct AllocWaiters {
    // The vector gets its full size here and does not grow later: the file system queues raw
    // pointers to its elements, and the callbacks hold the address of this object.
    explicit AllocWaiters(std::vector<uint64_t> counts) : ctxs(counts.size()) {
        for (size_t i = 0; i < counts.size(); ++i) {
            ctxs[i].count = counts[i];
            // The index tells the waiters apart, so the calls show in which order they were woken.
            ctxs[i].cb = [this, i](int r) {
                std::lock_guard<std::mutex> lk(mu);
                calls.push_back({i, r});
            };
        }
    }
    // Returns a copy taken under the lock, since the callbacks may run on the client thread while
    // the test thread reads.
    std::vector<std::pair<size_t, int>> Calls() {
        std::lock_guard<std::mutex> lk(mu);
        return calls;
    }
    // An element must stay alive until its callback has run or it has left the queue, so the tests
    // wait for the calls before this object goes out of scope.
    std::vector<FileSystem::WaitChunkAllocCtx> ctxs;
    std::mutex mu;
    std::vector<std::pair<size_t, int>> calls;
};

class ChunkPoolTest : public testing::FsClientTest {
protected:
    void SetUp() override {
        Boot();
        // The smallest number of ids an allocation asks for; the sizes expected in the tests below
        // rest on this 5.
        settings_->configs->sfs_client_chunk_alloc_num = 5;
        OnClient([&] {
            mem_ = MemChunkClient::Last();
            // Built directly instead of mounted, with the pool record and the chunk client that
            // the scripts act on, so the tests can reach its pool and queue.
            fs_ = std::make_shared<FileSystem>(1, "DBFS", mem_->pool_info(), client_, client_->chunk_client());
        });
    }
    void TearDown() override {
        // Dropped before the base class takes the client down.
        fs_.reset();
        FsClientTest::TearDown();
    }
    // Pool and flag belong to the client thread, so they are read in a job there.
    size_t PoolSize() {
        size_t n = 0;
        OnClient([&] { n = fs_->free_chunks_.size(); });
        return n;
    }
    bool Allocating() {
        bool b = false;
        OnClient([&] { b = fs_->chunk_allocing_; });
        return b;
    }
    // Fills the client's priority-0 queue from the client thread itself.
    void FillQueue() {
        // Ends at the first refused job. Since the caller occupies the client thread, the queue
        // stays full until the caller's own job returns.
        while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
        }
    }

    MemChunkClient* mem_ = nullptr;
    std::shared_ptr<FileSystem> fs_;
};

TEST_F(ChunkPoolTest, TakesMoveTheSmallestIdsOrNothing) {
    OnClient([&] {
        fs_->free_chunks_ = {40, 10, 30, 20};
        std::set<uint64_t> out;
        // Five ids out of four: the take fails as a whole and moves nothing, neither to the output
        // nor out of the pool.
        EXPECT_EQ(fs_->GetFreeChunk(out, 5), error::kErrorNoChunkInMetacache);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(fs_->free_chunks_.size(), 4u);
        // Asking for none succeeds and leaves the pool alone.
        EXPECT_EQ(fs_->GetFreeChunk(out, 0), 0);
        EXPECT_TRUE(out.empty());
        // An id already in the output leaves the pool all the same.
        out = {10};
        EXPECT_EQ(fs_->GetFreeChunk(out, 1), 0);
        // The pool gave up id 10, but the set already held it. The output therefore did not grow,
        // though one id was taken.
        EXPECT_EQ(out, (std::set<uint64_t>{10}));
        EXPECT_EQ(fs_->free_chunks_, (std::set<uint64_t>{20, 30, 40}));
        out.clear();
        EXPECT_EQ(fs_->GetFreeChunk(out, 3), 0);
        EXPECT_EQ(std::vector<uint64_t>(out.begin(), out.end()), (std::vector<uint64_t>{20, 30, 40}));
        EXPECT_TRUE(fs_->free_chunks_.empty());
        fs_->free_chunks_ = {1, 2};
        fs_->CleanFreeChunks();
        EXPECT_TRUE(fs_->free_chunks_.empty());
    });
}

TEST_F(ChunkPoolTest, AnAllocationAsksForAtLeastTheConfiguredBatch) {
    // The request is the larger of need and batch size: a need of 2 asks for 5, a need of 8 asks
    // for 8.
    const std::pair<uint64_t, size_t> cases[] = {{2, 5}, {8, 8}, {5, 5}};
    for (auto [need, batch] : cases) {
        SCOPED_TRACE(need);
        // Removes what the case before left over, such as 3 of its 5 ids, which would otherwise
        // add to the pool size checked below.
        OnClient([&] { fs_->CleanFreeChunks(); });
        AllocWaiters w({need});
        OnClient([&] {
            ASSERT_EQ(fs_->AllocChunkAsync(&w.ctxs[0]), 0);
            EXPECT_TRUE(fs_->chunk_allocing_);
        });
        ASSERT_TRUE(WaitFor([&] { return w.Calls().size() == 1; }));
        EXPECT_EQ(w.Calls()[0].second, 0);
        // Waking a waiter takes nothing out of the pool, so the whole batch is still there.
        EXPECT_EQ(PoolSize(), batch);
        EXPECT_FALSE(Allocating());
        // The woken waiter takes its ids itself.
        OnClient([&] {
            std::set<uint64_t> out;
            EXPECT_EQ(fs_->GetFreeChunk(out, need), 0);
            EXPECT_EQ(out.size(), need);
        });
    }
    // One request for each of the three cases.
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), 3u);
}

TEST_F(ChunkPoolTest, WaitersThatFitAreWokenAndTheRestAskedForInOneRequest) {
    MemChunkClient::Script six;
    // The first request is answered with 6 ids instead of the 5 it asks for.
    six.alloc_count = 6;
    mem_->PushScript(MemChunkClient::kAlloc, six);
    AllocWaiters w({3, 10, 2});
    OnClient([&] {
        // The first starts the allocation; the others queue behind it.
        for (auto& c : w.ctxs) ASSERT_EQ(fs_->AllocChunkAsync(&c), 0);
        // The waiter that starts the request is queued like the others.
        EXPECT_EQ(fs_->alloc_wait_queue_.size(), 3u);
    });
    ASSERT_TRUE(WaitFor([&] { return w.Calls().size() == 3; }));
    const auto calls = w.Calls();
    // Of 6 ids the first waiter needs 3, leaving 3. The second needs 10 and is passed over, and
    // the third needs 2 and fits. The second is woken by the follow-up, so the order is 0, 2, 1.
    EXPECT_EQ(calls[0], (std::pair<size_t, int>{0, 0}));
    EXPECT_EQ(calls[1], (std::pair<size_t, int>{2, 0}));
    EXPECT_EQ(calls[2], (std::pair<size_t, int>{1, 0}));
    // 6 ids, then the follow-up of exactly the 10 still wanted.
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), 2u);
    // 6 + 10 ids, all still in the pool because these waiters take none.
    EXPECT_EQ(PoolSize(), 16u);
    EXPECT_FALSE(Allocating());
}

TEST_F(ChunkPoolTest, TheWakeUpPassesOverALargerWaiter) {
    AllocWaiters w({3, 10, 2});
    OnClient([&] {
        // Queued by hand, so no request starts and the wake-up is tested alone.
        for (auto& c : w.ctxs) fs_->alloc_wait_queue_.push_back(&c);
        // The return value is the sum of the ids still wanted, here the 10 of the waiter left
        // behind.
        EXPECT_EQ(fs_->AllocWaitQueueWakeUp(6), 10u);
        ASSERT_EQ(fs_->alloc_wait_queue_.size(), 1u);
        EXPECT_EQ(fs_->alloc_wait_queue_.front(), &w.ctxs[1]);
        // The contexts live on the test's stack, so the queue must not keep a pointer to one.
        fs_->alloc_wait_queue_.clear();
    });
    const auto calls = w.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, 0u);
    EXPECT_EQ(calls[1].first, 2u);
}

TEST_F(ChunkPoolTest, AFailedAllocationFailsEveryWaiterWithItsCode) {
    MemChunkClient::Script fail;
    // The chunk client reports the failure as a negative number, while the waiters receive the
    // positive code.
    fail.ret = -error::kErrorAllocChunksFails;
    mem_->PushScript(MemChunkClient::kAlloc, fail);
    AllocWaiters w({1, 7, 2});
    OnClient([&] {
        for (auto& c : w.ctxs) ASSERT_EQ(fs_->AllocChunkAsync(&c), 0);
    });
    ASSERT_TRUE(WaitFor([&] { return w.Calls().size() == 3; }));
    // Failure goes through the queue in order, whatever number of ids each waiter wanted.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w.Calls()[i], (std::pair<size_t, int>{i, error::kErrorAllocChunksFails}));
    OnClient([&] {
        EXPECT_TRUE(fs_->alloc_wait_queue_.empty());
        // With the flag cleared a later call can start a new allocation.
        EXPECT_FALSE(fs_->chunk_allocing_);
        EXPECT_TRUE(fs_->free_chunks_.empty());
    });
}

TEST_F(ChunkPoolTest, AnAllocationThatCannotStartLeavesNoneInFlight) {
    AllocWaiters first({1});
    AllocWaiters w({2, 9});
    OnClient([&] {
        FillQueue();
        // The refusal is the return value. The waiter is not left in the queue and its callback is
        // not called, so the caller handles the failure once.
        EXPECT_EQ(fs_->AllocChunkAsync(&first.ctxs[0]), error::kErrorClientIsBusy);
        EXPECT_FALSE(fs_->chunk_allocing_);
        EXPECT_TRUE(fs_->alloc_wait_queue_.empty());
    });
    // A follow-up that cannot start fails the waiters it was meant for.
    OnClient([&] {
        // Marks a request as in flight, so that both waiters queue without starting one.
        fs_->chunk_allocing_ = true;
        for (auto& c : w.ctxs) ASSERT_EQ(fs_->AllocChunkAsync(&c), 0);
        FillQueue();
        // The two ids satisfy the waiter that wants 2. The other wants 9, the follow-up meets a
        // full queue, and that waiter gets the busy code.
        fs_->AllocChunkCB(0, {101, 102});
        EXPECT_FALSE(fs_->chunk_allocing_);
        EXPECT_TRUE(fs_->alloc_wait_queue_.empty());
        // The ids that did arrive stay in the pool although the follow-up failed.
        EXPECT_EQ(fs_->free_chunks_.size(), 2u);
    });
    const auto calls = w.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<size_t, int>{0, 0}));
    EXPECT_EQ(calls[1], (std::pair<size_t, int>{1, error::kErrorClientIsBusy}));
    EXPECT_TRUE(first.Calls().empty());
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), 0u);
}

// An allocation still to run when the client thread leaves its loop: the
// stop's drain runs it to its end, so its waiter hears the ids, and a later
// one is refused at once. The job holds the thread until the stop has begun,
// so the loop leaves right after it, with the allocation's coroutine queued.
TEST_F(ChunkPoolTest, TheStopWaitsForAnAllocationInFlight) {
    AllocWaiters w({2});
    // More than the batch leaves: its ids need a follow-up request.
    AllocWaiters late({4});
    // Holds the stop back until the first allocation has been accepted.
    std::atomic<bool> started{false};
    std::thread stopper([&] {
        while (!started.load()) std::this_thread::yield();
        client_->Stop();
    });
    // Strong references of its own keep the file system and the client alive for the job and for
    // the checks after the stop.
    std::shared_ptr<FileSystem> fs = fs_;
    std::shared_ptr<Client> client = client_;
    ASSERT_TRUE(client->SubmitJob(
        [&, fs, client] {
            EXPECT_EQ(fs->AllocChunkAsync(&w.ctxs[0]), 0);
            started.store(true);
            while (!client->stopping()) std::this_thread::yield();
            EXPECT_EQ(fs->AllocChunkAsync(&late.ctxs[0]), 0) << "queued behind the one in flight";
        },
        kJobPrioCoroutine));
    // Stop has returned by now with the drain behind it, so the calls are read without waiting.
    // The batch of 5 leaves 3 ids after the first waiter, one short of the 4 the late one wants.
    stopper.join();
    EXPECT_EQ(w.Calls(), (std::vector<std::pair<size_t, int>>{{0, 0}}));
    // The follow-up for the late waiter cannot start once the stop began.
    EXPECT_EQ(late.Calls(), (std::vector<std::pair<size_t, int>>{{0, error::kErrorClientIsAlreadyReleased}}));
    EXPECT_EQ(*client->alloc_calls_in_flight(), 0u);
}

TEST_F(ChunkPoolTest, AnAllocationWithoutClientQueuesNothing) {
    // The client pointer is empty from the start, as it would be once the client is gone.
    auto orphan = std::make_shared<FileSystem>(1, "DBFS", cc::PoolInfo(), std::weak_ptr<Client>(), nullptr);
    AllocWaiters w({1});
    EXPECT_EQ(orphan->AllocChunkAsync(&w.ctxs[0]), error::kErrorClientIsAlreadyReleased);
    EXPECT_FALSE(orphan->chunk_allocing_);
    EXPECT_TRUE(orphan->alloc_wait_queue_.empty());
    // The return code is the whole answer; the callback stays uncalled.
    EXPECT_TRUE(w.Calls().empty());
}

TEST_F(ChunkPoolTest, OpenCountsFollowEachModeAndGoWithTheLastClose) {
    constexpr inode_no_t kIno = (uint64_t{1} << 32) | 9;
    OnClient([&] {
        EXPECT_EQ(fs_->GetInodeRWRefCount(kIno), 0u);
        fs_->RemoveOpenedInode(kIno, kFileOpenReadOnly);  // no entry: nothing
        EXPECT_TRUE(fs_->opened_inodes_.empty());
        fs_->AddOpenedInode(kIno, kFileOpenReadOnly);
        fs_->AddOpenedInode(kIno, kFileOpenReadOnly);
        fs_->AddOpenedInode(kIno, kFileOpenReadWrite);
        // Counts the read-write opens alone; the two read-only ones do not show.
        EXPECT_EQ(fs_->GetInodeRWRefCount(kIno), 1u);
        EXPECT_EQ(fs_->GetInodeRWRefCount(kIno + 1), 0u);
        fs_->RemoveOpenedInode(kIno, kFileOpenReadWrite);
        // The entry outlives its last read-write close because two read-only opens remain. It is
        // checked before the subscript below, which would create a missing entry.
        ASSERT_EQ(fs_->opened_inodes_.count(kIno), 1u);
        EXPECT_EQ(fs_->opened_inodes_[kIno].ro_ref, 2u);
        EXPECT_EQ(fs_->GetInodeRWRefCount(kIno), 0u);
        fs_->RemoveOpenedInode(kIno, kFileOpenReadOnly);
        fs_->RemoveOpenedInode(kIno, kFileOpenReadOnly);
        // The entry goes once both counts are back at zero.
        EXPECT_TRUE(fs_->opened_inodes_.empty());
    });
}

TEST(ChunkPoolDeathTest, AWrongModeOrACloseBelowZeroFailsTheCheck) {
    // In this style the child process starts the test binary afresh, so it does not inherit
    // threads in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        bool add;
        FileOpenMode mode;
        // Expected in the child's output; the last two name the count that would drop below zero.
        const char* text;
    } cases[] = {
        {true, kFileOpenQuery, "Unknown open mode."},
        {false, kFileOpenQuery, "Unknown open mode."},
        {false, kFileOpenReadWrite, "c.rw_ref"},
        {false, kFileOpenReadOnly, "c.ro_ref"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Passes when the child aborts and its standard error matches the text. If the check does
        // not fire, the child reaches exit(0) and the expectation fails.
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the check path prints its report on standard output
                FileSystem fs(1, "DBFS", cc::PoolInfo(), std::weak_ptr<Client>(), nullptr);
                // An entry with the other mode's count only.
                fs.AddOpenedInode(7, c.mode == kFileOpenReadWrite ? kFileOpenReadOnly : kFileOpenReadWrite);
                if (c.add) {
                    fs.AddOpenedInode(7, c.mode);
                } else {
                    // The entry must exist with the other count, since a removal without an entry
                    // does nothing and would not reach the check.
                    fs.RemoveOpenedInode(7, c.mode);
                }
                std::exit(0);
            },
            ::testing::KilledBySignal(SIGABRT), c.text);
    }
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
