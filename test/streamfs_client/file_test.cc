// The open file: offsets to chunks, the writable chunk, the state codes,
// seek and tell; the operation frame with scripted bodies on a started
// client: admission by state, the marks around a body, the lookups.
#include "streamfs/client/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLogLines;
using testing::WaitFor;

// Tests the client's open file at two levels. The plain tests build a File by hand over a
// FileSystem with an empty client pointer and call its offset, chunk, position and state helpers
// directly. The frame tests boot a client against the simulator and replace an operation's body
// through Scripted, so that admission and the state changes around the body can be seen apart from
// real I/O. There, Run sets the file's state and spawns the coroutine in one client job, then
// waits for the context's callback. A shared Record carries what the body and the callback saw
// back to the test thread.
constexpr int kWarning = 3;

// The client pointer is empty and the chunk client reference is default made, so this file system
// suits helpers that read the inode and the pool record, not operations that start work.
std::shared_ptr<FileSystem> PoolFs(uint32_t chunk_size) {
    cc::PoolInfo pool;
    pool.pool_id = 3;
    pool.chunk_size = chunk_size;
    return std::make_shared<FileSystem>(1, "DBFS", pool, std::weak_ptr<Client>(), cc_wrapper_ref_t());
}

// Each chunk in the list is written as id, length and sealed flag.
std::shared_ptr<File> FileOf(const std::shared_ptr<FileSystem>& fs, std::vector<FileChunkInfo> chunks) {
    Inode inode;
    inode.i_no = 5;
    inode.chunks = std::move(chunks);
    return std::make_shared<File>(std::weak_ptr<Client>(), fs, inode);
}

TEST(FileTest, OffsetsMapToTheChunkHoldingThemPassingOverEmptyChunks) {
    auto fs = PoolFs(1000);
    auto file = FileOf(fs, {{1, 0, true}, {2, 100, true}, {3, 0, false}, {4, 50, true}, {5, 200, false}});
    struct Case {
        uint32_t ofs;
        // Offset within the chunk; 0 is also expected when no chunk holds the offset.
        uint32_t in_chunk;
        int chunk;  // index in the list, -1 for none
    };
    // With lengths 100, 0, 50 and 200 after an empty head, index 1 covers 0 to 99, index 3 covers
    // 100 to 149 and index 4 covers 150 to 349. So 149 gives 149 - 100 = 49 in index 3, while 350,
    // the length itself, already lies past the end.
    const Case cases[] = {
        {0, 0, 1},   {99, 99, 1},  {100, 0, 3},  {149, 49, 3}, {150, 0, 4},
        {349, 199, 4}, {350, 0, -1}, {351, 0, -1}, {0xFFFFFFFFu, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ofs);
        auto [in_chunk, chunk] = file->MapFileOfs(c.ofs);
        EXPECT_EQ(in_chunk, c.in_chunk);
        // The returned pointer must lead into the file's own chunk list, not to a copy.
        EXPECT_EQ(chunk, c.chunk < 0 ? nullptr : &file->inode_.chunks[c.chunk]);
    }
    EXPECT_EQ(file->GetFileLength(), 350u);
    // Without any bytes even offset 0 has no chunk, whether the list is empty or holds an empty
    // chunk.
    EXPECT_EQ(FileOf(fs, {})->MapFileOfs(0).second, nullptr);
    EXPECT_EQ(FileOf(fs, {{1, 0, false}})->MapFileOfs(0).second, nullptr);
    // The length does not wrap in 32 bits.
    EXPECT_EQ(FileOf(fs, {{1, 0xFFFFFFFFu, true}, {2, 2, false}})->GetFileLength(), 0x100000001u);
    // The file keeps the pool record of its file system.
    EXPECT_EQ(file->pool_info_.pool_id, 3u);
    EXPECT_EQ(file->pool_info_.chunk_size, 1000u);
}

TEST(FileTest, AppendsGoToTheFirstChunkNeitherSealedNorFull) {
    auto fs = PoolFs(100);
    auto file = FileOf(fs, {{1, 100, false}, {2, 40, true}, {3, 40, false}, {4, 0, false}});
    // At a chunk size of 100 the first chunk is full and the second sealed. The third, with 40
    // bytes, wins over the empty fourth because the list is searched in order.
    EXPECT_EQ(file->GetWriteAbleChunk(), &file->inode_.chunks[2]);
    EXPECT_EQ(FileOf(fs, {{1, 100, false}, {2, 40, true}})->GetWriteAbleChunk(), nullptr);
    EXPECT_EQ(FileOf(fs, {})->GetWriteAbleChunk(), nullptr);
    auto fresh = FileOf(fs, {{1, 100, true}});
    // Given as 9, 7, 8, the ids are appended in ascending order, so index i holds id 6 + i. New
    // chunks start empty and unsealed, and the sealed chunk already there stays first.
    fresh->AppendChunksToInode({9, 7, 8});
    ASSERT_EQ(fresh->inode_.chunks.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(fresh->inode_.chunks[i].chunk_id, 6 + i);
        EXPECT_EQ(fresh->inode_.chunks[i].chunk_len, 0u);
        EXPECT_FALSE(fresh->inode_.chunks[i].is_sealed);
    }
    // The sealed first chunk is passed over, which makes the first appended chunk the next one to
    // write.
    EXPECT_EQ(fresh->GetWriteAbleChunk(), &fresh->inode_.chunks[1]);
    char buf[8];
    EXPECT_EQ(File::BufSeek(buf, 5), buf + 5);
    const char* cbuf = buf;
    // The const overload keeps the constness of the buffer it is given.
    EXPECT_EQ(File::BufSeek(cbuf, 3), cbuf + 3);
}

TEST(FileTest, SeekAndTellCompleteInsideTheCallAlsoWithoutACompletion) {
    auto file = FileOf(PoolFs(100), {{1, 10, false}});
    auto seek = std::make_shared<SeekAsyncContext>(nullptr);
    // Far past the 10 bytes of the file: a seek stores the position without checking it against
    // the length.
    seek->offset = 4000;
    // A value that success does not produce, so the 0 below proves that the call wrote the result.
    seek->ret = 99;
    EXPECT_EQ(file->Seek(seek), 0);
    EXPECT_EQ(seek->ret, 0);
    EXPECT_EQ(file->pos_, 4000u);
    auto tell = std::make_shared<TellAsyncContext>(nullptr);
    tell->ret = 99;
    int calls = 0;
    EXPECT_EQ(file->Tell(tell), 0);
    EXPECT_EQ(tell->ret, 0);
    EXPECT_EQ(tell->offset, 4000u);
    // The callback reads the offset, so Tell has to fill it in before it completes the context.
    tell->cb = [&](AsyncContext* c, void*) {
        ++calls;
        EXPECT_EQ(static_cast<TellAsyncContext*>(c)->offset, 4000u);
    };
    EXPECT_EQ(file->Tell(tell), 0);
    // Checked without waiting: the callback has to run before Tell returns.
    EXPECT_EQ(calls, 1);
}

TEST(FileTest, EveryStateHasItsCode) {
    // States 0 to 5 have codes of their own; values outside the known states, such as 6 and -1,
    // share 12526.
    const std::pair<int32_t, int> cases[] = {
        {0, 0}, {1, 12510}, {2, 12516}, {3, 12517}, {4, 12508}, {5, 12506}, {6, 12526}, {-1, 12526},
    };
    for (auto [state, code] : cases) EXPECT_EQ(File::StateToError(static_cast<FileState>(state)), code) << state;
}

// --- the frame on a started client

// What a scripted body saw and what the operation ended with.
struct Record {
    // The fields are atomic because the client thread writes them while the test thread polls. A
    // count of 0 after completion means that the operation was refused before its body.
    std::atomic<int> runs{0};
    // Stays -1 when no body ran.
    std::atomic<int> state_in_body{-1};
    std::atomic<int> done{0};
    std::atomic<int> ret{-1};
};

// Co with its body replaced: body(op) is one run.
template <typename Co>
class Scripted : public Co {
public:
    using Body = std::function<int(Scripted&)>;
    Scripted(std::shared_ptr<typename Co::Context> ctx, Body body, std::shared_ptr<Record> rec)
        : Co(std::move(ctx)), body_(std::move(body)), rec_(std::move(rec)) {}
    File& file() { return *this->file_; }
    // Sets the state a close leaves behind. For the other operations this does nothing, and the
    // constexpr test keeps the missing member from being compiled for them.
    void SetFinishState(FileState s) {
        if constexpr (std::is_same_v<Co, CoClose>) this->finish_state = s;
    }

protected:
    // Records the run and the state before calling the script, so the script cannot disturb what
    // was seen. Counting runs also exposes a body that is run again.
    int OpEntry(std::weak_ptr<CoroutineBase>) override {
        rec_->runs.fetch_add(1);
        rec_->state_in_body.store(this->file_->state_);
        return body_(*this);
    }

private:
    Body body_;
    std::shared_ptr<Record> rec_;
};

class FileFrameTest : public testing::FsClientTest {
protected:
    // Inode prefix 1: the simulator's first metadata server holds it.
    static constexpr uint64_t kIno = (uint64_t{1} << 32) | 5;

    void SetUp() override {
        Boot();
        ASSERT_EQ(client_->MountFS("DBFS", fs_id_), 0);
        auto fs = Mounted(fs_id_);
        Inode inode;
        inode.i_no = kIno;
        inode.chunks = {{11, 100, true}};
        fd_ = InjectFile(fs, "DBFS/a", inode, &weak_);
        // The strong reference keeps the file alive after the client has dropped it, which the
        // unmount test relies on.
        file_ = weak_.lock();
        ASSERT_TRUE(file_);
    }
    void TearDown() override {
        // Released before the base class takes the client down.
        file_.reset();
        FsClientTest::TearDown();
    }

    // Runs a scripted Co on the file from state `state` until it is done.
    template <typename Co>
    std::shared_ptr<Record> Run(int32_t state, typename Scripted<Co>::Body body) {
        // Shared with the callback and the coroutine, so it stays valid even if the wait below
        // gives up first.
        auto rec = std::make_shared<Record>();
        auto ctx = std::make_shared<typename Co::Context>(client_);
        ctx->cb = [rec](AsyncContext* c, void*) {
            // The code is stored before the count is raised, so a waiter that sees done at 1 also
            // sees the code.
            rec->ret.store(c->ret);
            rec->done.fetch_add(1);
        };
        // Setting the state and spawning happen in one client job, so no other job can change the
        // state between them.
        OnClient([&] {
            file_->state_ = static_cast<FileState>(state);
            ctx->file = file_;
            auto op = std::make_shared<Scripted<Co>>(ctx, std::move(body), rec);
            EXPECT_EQ(client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), nullptr), 0);
        });
        EXPECT_TRUE(WaitFor([&] { return rec->done.load() == 1; }));
        return rec;
    }
    // Reads the state on the client thread, where the operations change it.
    int32_t StateNow() {
        int32_t s = -1;
        OnClient([&] { s = file_->state_; });
        return s;
    }

    uint32_t fs_id_ = 0;
    uint32_t fd_ = 0;
    std::weak_ptr<File> weak_;
    std::shared_ptr<File> file_;
};

// Which states each operation is admitted in, the state its body runs in and
// the state it leaves behind after a failed run (a final code).
TEST_F(FileFrameTest, EachOperationIsAdmittedOnlyInItsStatesAndMarksTheFileAroundItsBody) {
    constexpr int kBodyCode = 12625;  // final for the retry loop
    // The six named states and 9, a value outside them.
    const int32_t states[] = {0, 1, 2, 3, 4, 5, 9};
    using StateFn = std::function<int32_t(int32_t)>;
    struct Op {
        const char* name;
        std::function<std::shared_ptr<Record>(int32_t)> run;
        std::function<bool(int32_t)> admits;
        StateFn body_state;    // from the state it found
        StateFn finish_state;  // from the state it found
    };
    // Each body fails with the same code, so the finish states below are those after a failure.
    auto fail = [](auto&) { return kBodyCode; };
    auto idle_only = [](int32_t s) { return s == 0; };
    auto to = [](int32_t v) { return StateFn([v](int32_t) { return v; }); };
    // A positional read marks only an idle file and leaves idle only a file
    // it finds reading (none other in flight here); it is refused once closed.
    auto pread_marks = [](int32_t s) { return s == 0 ? 3 : s; };
    // Found idle or reading (3), the file ends idle; found in state 1, it stays in 1.
    auto pread_leaves = [](int32_t s) { return s == 0 || s == 3 ? 0 : s; };
    // The body of an append runs in state 2 and that of a close in state 4; a failure takes both
    // back to idle.
    const Op ops[] = {
        // A sequential read marks the file from its admission (its child
        // positional read starts later).
        {"read", [&](int32_t s) { return Run<CoRead>(s, fail); }, idle_only, pread_marks, pread_leaves},
        {"pread", [&](int32_t s) { return Run<CoPRead>(s, fail); }, [](int32_t s) { return s != 5; }, pread_marks,
         pread_leaves},
        {"append", [&](int32_t s) { return Run<CoAppend>(s, fail); }, idle_only, to(2), to(0)},
        {"close", [&](int32_t s) { return Run<CoClose>(s, fail); }, idle_only, to(4), to(0)},
    };
    for (const Op& op : ops) {
        for (int32_t s : states) {
            SCOPED_TRACE(std::string(op.name) + " in state " + std::to_string(s));
            auto rec = op.run(s);
            if (op.admits(s)) {
                EXPECT_EQ(rec->runs.load(), 1);
                EXPECT_EQ(rec->ret.load(), kBodyCode);
                EXPECT_EQ(rec->state_in_body.load(), op.body_state(s));
                EXPECT_EQ(StateNow(), op.finish_state(s));
            } else {
                // A refused operation runs no body and ends with the code of the state it found: a
                // close in state 3 ends with 12517, one in state 9 with 12526. The state stays as
                // it was.
                EXPECT_EQ(rec->runs.load(), 0);
                EXPECT_EQ(rec->ret.load(), File::StateToError(static_cast<FileState>(s)));
                EXPECT_EQ(StateNow(), s);
            }
        }
    }
}

TEST_F(FileFrameTest, ASuccessfulCloseLeavesTheFileNotOpenedForEveryLaterOperation) {
    auto rec = Run<CoClose>(0, [](Scripted<CoClose>& op) {
        // The body decides the final state. Without this the close would leave the file idle, as
        // after a failed body.
        op.SetFinishState(kFileNotOpened);
        return 0;
    });
    EXPECT_EQ(rec->ret.load(), 0);
    EXPECT_EQ(rec->state_in_body.load(), kFileClosing);
    EXPECT_EQ(StateNow(), kFileNotOpened);
    // The body would return 0, so the error can come from the admission alone.
    auto again = Run<CoClose>(kFileNotOpened, [](auto&) { return 0; });
    EXPECT_EQ(again->ret.load(), error::kErrorFileIsNotOpened);
    EXPECT_EQ(again->runs.load(), 0);
    // So is a positional read, which leaves the state as it is.
    auto pread = Run<CoPRead>(kFileNotOpened, [](auto&) { return 0; });
    EXPECT_EQ(pread->ret.load(), error::kErrorFileIsNotOpened);
    EXPECT_EQ(pread->runs.load(), 0);
    EXPECT_EQ(StateNow(), kFileNotOpened);
}

TEST_F(FileFrameTest, TheBodyFindsItsFileSystemAndInodeShardUntilTheUnmount) {
    test::LogCapture log;
    uint64_t client_id = 0;
    OnClient([&] { client_id = client_->lease().client_id; });
    InodesShardInfo shard;
    auto found = Run<CoPRead>(0, [&](Scripted<CoPRead>& op) {
        // The file system is looked up first and its code returned on failure, so the shard lookup
        // gets a valid reference.
        auto [fs, r] = op.GetFsRef();
        if (r != 0) return r;
        return op.GetInodeShardInfo(fs, op.file().inode_.i_no, shard);
    });
    EXPECT_EQ(found->ret.load(), 0);
    EXPECT_EQ(shard.fs_id, fs_id_);
    EXPECT_EQ(shard.client_id, client_id);
    EXPECT_FALSE(shard.addr.empty());
    // The upper 32 bits of the inode number choose the shard: prefix 1 leads to metadata server 1.
    EXPECT_EQ(shard.mds_id, 1u);

    auto missing = Run<CoPRead>(0, [&](Scripted<CoPRead>& op) {
        auto [fs, r] = op.GetFsRef();
        if (r != 0) return r;
        InodesShardInfo out;
        return op.GetInodeShardInfo(fs, (uint64_t{77} << 32) | 1, out);
    });
    EXPECT_EQ(missing->ret.load(), error::kErrorGetMdsInfoForParticularInode);
    // 4294967301 is (1 << 32) | 5, the file's own inode number, which the warning names.
    EXPECT_EQ(CountLogLines(log, kWarning, "Get inode shard info of i_no: 4294967301 failed."), 1u);

    // Unmounted (nothing counts the inode here), the file outlives its file system.
    OnClient([&] { client_->RemoveOpenedFile(fd_); });
    ASSERT_EQ(client_->UnMountFS(fs_id_), 0);
    // The idle file still admits the read, and the lookup inside the body reports that the file
    // system is gone.
    auto gone = Run<CoPRead>(0, [](Scripted<CoPRead>& op) { return op.GetFsRef().second; });
    EXPECT_EQ(gone->ret.load(), error::kErrorFilesystemIsNotMounted);
    EXPECT_EQ(CountLogLines(log, kWarning, "Filesystem is already unmounted."), 1u);
}

TEST_F(FileFrameTest, AStartThatTheClientRefusesCompletesTheContextAtOnceWith12530) {
    struct Counts {
        int calls = 0;
        int32_t ret = -1;
    };
    // The counters are captured by reference and must outlive the contexts' callbacks.
    auto hook = [](Counts& n) {
        return [&n](AsyncContext* c, void*) {
            ++n.calls;
            n.ret = c->ret;
        };
    };
    Counts read, pread, append, close;
    OnClient([&] {
        // Jobs are added until one is refused. This runs on the client thread itself, so none of
        // them can run and free a slot before the starts below.
        while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
        }
        auto r = std::make_shared<ReadAsyncContext>(client_);
        r->cb = hook(read);
        // The call still returns 0: the refusal reaches the caller through the context.
        EXPECT_EQ(file_->ReadAsync(r), 0);
        EXPECT_EQ(r->file, file_);
        auto p = std::make_shared<PReadAsyncContext>(client_);
        p->cb = hook(pread);
        EXPECT_EQ(file_->PReadAsync(p), 0);
        auto a = std::make_shared<AppendAsyncContext>(client_);
        a->cb = hook(append);
        EXPECT_EQ(file_->AppendAsync(a), 0);
        auto c = std::make_shared<CloseFileAsyncContext>(client_);
        c->cb = hook(close);
        EXPECT_EQ(file_->CloseAsync(c), 0);
        // Completed before the call returned, the file untouched.
        for (const Counts* n : {&read, &pread, &append, &close}) {
            EXPECT_EQ(n->calls, 1);
            EXPECT_EQ(n->ret, error::kErrorClientIsBusy);
        }
        EXPECT_EQ(file_->state_, kFileIdle);
    });
    // One more trip through the client thread gives a second completion the chance to show up in
    // the counts.
    OnClient([] {});
    for (const Counts* n : {&read, &pread, &append, &close}) EXPECT_EQ(n->calls, 1);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
