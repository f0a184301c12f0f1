// Blocking calls over the client thread: the lookup on the client thread,
// a full caller queue, contexts outliving their calls, the read context's
// positional form.
#include "streamfs/client/client_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::ClientGate;
using testing::CountLogLines;
using testing::WaitFor;

// Counts entries into the operation below; a value of 0 proves that a failed lookup stops before
// the operation is called.
std::atomic<int> g_op_calls{0};

err_t NeverCalled(FileSystem&, const std::shared_ptr<ListDirAsyncContext>&) {
    g_op_calls.fetch_add(1);
    return 0;
}

// A context that counts its destructions.
struct CountedContext : FileSystemOpAsyncContext {
    using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
    // Counts destructions across all instances, so a test can tell a context that is still held
    // from one that has been freed, and would see a double free as a second count.
    ~CountedContext() override { destroyed.fetch_add(1); }
    static inline std::atomic<int> destroyed{0};
    std::string out;
};

// What the operation keeps after completing (client thread only).
std::shared_ptr<CountedContext> g_kept;

// Completes first and stores the reference afterwards. The blocked caller may thus wake and return
// while this function is still running, which is the overlap that shared ownership of the context
// has to survive.
err_t CompleteAndKeep(FileSystem&, const std::shared_ptr<CountedContext>& ctx) {
    ctx->out = "done";
    ctx->Complete(0);
    g_kept = ctx;
    return 0;
}

class SyncCallTest : public testing::FsClientTest {
protected:
    void SetUp() override {
        Boot();
        uint32_t id = 0;
        ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    }
};

TEST_F(SyncCallTest, AnUnmountedIdIs12504AndAListingComesBackEmpty) {
    test::LogCapture log;
    // Begins with a leftover entry. The result callback copies the context's list even when the
    // lookup fails, and the fresh context holds an empty one, so the stale entry must disappear.
    std::vector<DirEntry> entries{DirEntry{1, "stale"}};
    int results = 0;
    // The first callback fills the context before the call is submitted and the second copies out
    // of it afterwards. Id 7 is not mounted, so the lookup on the client thread supplies the code,
    // yet the second callback still runs once.
    const int32_t r = client_->FileSystemOp<&NeverCalled, ListDirAsyncContext>(
        7, [](FileSystemOpAsyncContext* c) { static_cast<ListDirAsyncContext*>(c)->path = "DBFS/x"; },
        [&](FileSystemOpAsyncContext* c) {
            ++results;
            entries = static_cast<ListDirAsyncContext*>(c)->entries;
        });
    EXPECT_EQ(r, error::kErrorFilesystemIsNotMounted);
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(g_op_calls.load(), 0);
    EXPECT_EQ(CountLogLines(log, 3, " No mounted filesystem with id=7 found!"), 1u);
}

TEST_F(SyncCallTest, WithTheClientHeldOneCallerBeyondTheQueueIsRefusedAtOnce) {
    // 512 queue places plus one caller too many.
    constexpr int kCallers = 513;
    test::LogCapture log;
    std::atomic<int> busy{0};
    std::atomic<int> unmounted{0};
    std::atomic<int> results{0};
    std::vector<std::thread> callers;
    {
        // While the gate is held no accepted call can finish, so places are taken but not given
        // back. Without it the client could drain the queue and no caller would be refused.
        ClientGate gate(*client_);
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                // Id 99 is not mounted, so an accepted call ends quickly in the lookup once the
                // client runs again. The two outcomes are counted apart.
                const int32_t r = client_->FileSystemOp<&FileSystem::UnMountFSAsync, UnMountFSAsyncContext>(
                    99, nullptr, [&](FileSystemOpAsyncContext*) { results.fetch_add(1); });
                (r == error::kErrorClientIsBusy ? busy : unmounted).fetch_add(1);
            });
        }
        // Exactly one finds the 512 places taken, while the client is held.
        ASSERT_TRUE(WaitFor([&] { return busy.load() == 1; }));
        EXPECT_EQ(unmounted.load(), 0);
        EXPECT_EQ(results.load(), 0);
    }
    // The joins come after the gate's block, because the 512 accepted callers are blocked until
    // the client thread runs again.
    for (auto& t : callers) t.join();
    EXPECT_EQ(busy.load(), 1);
    EXPECT_EQ(unmounted.load(), kCallers - 1);
    // The refused caller gets no result callback: 513 calls give 512 results.
    EXPECT_EQ(results.load(), kCallers - 1);
    EXPECT_EQ(CountLogLines(log, 3, " Client is busy!"), 1u);
}

TEST_F(SyncCallTest, AContextKeptByItsOperationIsFreedOnceAndCompletedOnce) {
    // The counter is static and shared, so it is set back before use.
    CountedContext::destroyed = 0;
    std::string out;
    std::atomic<int> results{0};
    const int32_t r = client_->FileSystemOp<&CompleteAndKeep, CountedContext>(
        1, nullptr, [&](FileSystemOpAsyncContext* c) {
            results.fetch_add(1);
            out = static_cast<CountedContext*>(c)->out;
        });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "done");
    EXPECT_EQ(results.load(), 1);
    // The caller has returned; the operation still holds the context.
    OnClient([&] { EXPECT_EQ(CountedContext::destroyed.load(), 0); });
    // The kept reference is dropped on the client thread, the one that assigned it. By now the
    // caller's reference is gone, so this is the last one and the destructor runs inside this job.
    OnClient([&] {
        g_kept.reset();
    });
    EXPECT_EQ(CountedContext::destroyed.load(), 1);
    EXPECT_EQ(results.load(), 1);
}

TEST(ReadContextTest, ThePositionalFormCopiesTheReadAndKeepsItsCount) {
    char buf[8];
    ReadAsyncContext read(nullptr);
    read.length = 8;
    read.buf = buf;
    read.ret = 12535;
    int marker = 0;
    read.arg = &marker;
    int calls = 0;
    read.cb = [&](AsyncContext*, void*) { ++calls; };
    PReadAsyncContext pread(nullptr);
    pread.bytes_read = 3;
    // Length, buffer, code, argument and callback come from the read and the offset from the
    // parameter. The target's bytes_read is left as it was, so the 3 set above survives.
    read.ToPReadCtx(&pread, 4096);
    EXPECT_EQ(pread.offset, 4096u);
    EXPECT_EQ(pread.length, 8u);
    EXPECT_EQ(pread.buf, buf);
    EXPECT_EQ(pread.ret, 12535);
    EXPECT_EQ(pread.arg, &marker);
    EXPECT_EQ(pread.bytes_read, 3u);
    ASSERT_TRUE(pread.cb);
    // Completing the copy runs the callback taken from the read and replaces the copied 12535 with
    // 0.
    pread.Complete(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pread.ret, 0);

    ReadAsyncContext silent(nullptr);
    // A read without a callback clears the one left in the target from the first conversion, so a
    // reused target does not call it again.
    silent.ToPReadCtx(&pread, 0);
    EXPECT_FALSE(pread.cb);
    EXPECT_EQ(pread.bytes_read, 3u);
}

TEST(SyncToAsyncHelperTest, TheWakeUpOfAnotherThreadEndsTheWait) {
    // Repeated so that the completion falls sometimes before the wait starts and sometimes during
    // it. A wake-up lost in the early case would hang the test.
    for (int i = 0; i < 100; ++i) {
        SyncToAsyncHelper waiter;
        auto ctx = std::make_shared<AccessAsyncContext>(nullptr);
        // The wake-up must be installed before the thread starts, or the completion could find
        // nothing to call.
        waiter.SetResumeCBToAsyncCtx(ctx.get());
        std::thread t([ctx] { ctx->Complete(0); });
        waiter.WaitCond();
        // The waiter lives on this stack frame. Joining before it goes out of scope keeps it alive
        // until the completing thread has left it.
        t.join();
    }
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
