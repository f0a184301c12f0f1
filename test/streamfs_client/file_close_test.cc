// The close of an open file against the simulated metadata servers and the
// in-memory chunk client: the request and what it frees, the clean of a
// read-write file's unsealed chunks on the test clock, the answers that count
// as closed, a close refused by the file's state, and the stop once the
// attempts are used up.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "common/error/error_code.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/coroutines/co_store.h"
#include "streamfs/client/file.h"
#include "streamfs_client/file_ops_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::BlockingCall;
using testing::CountLogLines;
using testing::kNsPerMs;
using testing::MdsFault;
using testing::MemChunkClient;
using testing::WaitFor;

// Each case enters a file through Open(), which takes the inode at the simulated server, gives out
// a descriptor and adds to the file system's count, so the test can choose the chunk list itself.
// CloseFile then runs, and the cases compare what it leaves in those places: AtMds() for the
// server, Counts() for the file system, IsOpen() for the descriptor. A close that has to pause
// runs in a BlockingCall, since the test's own thread must advance the clock. Chunk appends held
// in flight are released before a case ends.
constexpr const char* kClose = "DealCloseFileRequest";

class FileCloseTest : public testing::FileOpsTest {
protected:
    void SetUp() override {
        FileOpsTest::SetUp();
        ASSERT_TRUE(sim_.CreatePath("DBFS/f", ::streamfs::FILE));
        ino_ = Ino("DBFS/f");
    }

    // Opens the inode at its metadata server and enters the file as a
    // finished open does, counted in the file system; its descriptor.
    uint32_t Open(FileOpenMode mode, const std::vector<FileChunkInfo>& chunks = {}) {
        // The server must really hold a reference, or the later close would have nothing to
        // release there: two read-only opens give ro_refs 2, and one close brings it to 1.
        EXPECT_EQ(RunInodeCall<CoDealOpenInodeBRPC_MDS>(ino_, ino_, mode, static_cast<Inode*>(nullptr)), 0);
        Inode inode;
        inode.i_no = ino_;
        // The chunk list goes only into the client's copy of the inode. The server's data map is
        // not touched here, so a chunk can reach it only through a write-back.
        inode.chunks = chunks;
        uint32_t fd = 0xFFFFFFFF;
        OnClient([&] {
            EXPECT_EQ(client_->OpenFilePrepare("DBFS/f"), 0);
            EXPECT_EQ(client_->OpenFileFinish("DBFS/f", inode, fs_, mode, &fd, &file_), 0);
            fs_->AddOpenedInode(ino_, mode);
        });
        return fd;
    }
    // Gives -1 once the File is destroyed, which tells a freed file from one that is still open in
    // some state.
    int32_t State() {
        int32_t s = -1;
        OnClient([&] {
            if (auto f = file_.lock()) s = f->state_;
        });
        return s;
    }
    // The cast relies on Calls(kClose) returning only close requests. Comparing the result with a
    // one-element vector checks the mode and also that exactly one request was sent.
    std::vector<::streamfs::INodeOpenMode> CloseModes() {
        std::vector<::streamfs::INodeOpenMode> modes;
        for (const auto& c : sim_.Calls(kClose)) {
            const auto& req = static_cast<const ::streamfs::CloseFileRequest&>(*c.request);
            EXPECT_EQ(req.inode_no(), ino_);
            modes.push_back(req.mode());
        }
        return modes;
    }
    // Holds one append in flight on chunk until the mem client's ReleaseHeld.
    void HoldAppend(uint64_t chunk) {
        MemChunkClient::Script held;
        held.hold = true;
        mem_->PushScript(MemChunkClient::kAppend, held);
        OnClient([&] {
            // The append goes straight to the chunk client and bypasses the File, so the file's
            // state stays idle. An append made through the file would get the close refused for
            // its state before any chunk was asked.
            client_->co_env()->Spawn(
                std::make_shared<CoAppendChunk_Store>(client_->chunk_client(), chunk, 0, 2, "ab"), nullptr);
        });
        // Without this wait the close could ask the chunk before the append reached it and find it
        // idle.
        ASSERT_TRUE(WaitFor([&] { return mem_->GetChunk(chunk)->appends_in_flight == 1; }));
    }
    // Lets the held append finish: its coroutine ends before the case does,
    // so nothing of the client is left suspended at the stop.
    void EndHeldAppend(uint64_t chunk) {
        mem_->ReleaseHeld();
        ASSERT_TRUE(WaitFor([&] { return mem_->GetChunk(chunk)->appends_in_flight == 0; }));
        // Behind the posted resumption, which runs first.
        OnClient([] {});
    }
    tools::SimInode AtMds() { return FileOpsTest::AtMds(ino_); }
    INodeRefCounter Counts() { return FileOpsTest::Counts(ino_); }

    uint64_t ino_ = 0;
    // Weak, so that the test does not keep the File alive and State() can see it go. Each Open()
    // points it at the newest file.
    std::weak_ptr<File> file_;
};

// Two opens of one inode show that a close gives back a single reference and does not drop all
// that the client holds.
TEST_F(FileCloseTest, AReadOnlyCloseFreesItsDescriptorAndOneReadOnlyCount) {
    const uint32_t first = Open(kFileOpenReadOnly, {{mem_->AddChunk("xy"), 2, false}});
    const uint32_t fd = Open(kFileOpenReadOnly);
    ASSERT_EQ(AtMds().ro_refs, 2u);
    test::LogCapture log;
    EXPECT_EQ(client_->CloseFile(fd), 0);
    EXPECT_EQ(CloseModes(), (std::vector<::streamfs::INodeOpenMode>{::streamfs::MODE_RO}));
    EXPECT_EQ(AtMds().ro_refs, 1u);
    EXPECT_EQ(Counts().ro_ref, 1u);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_TRUE(IsOpen(first));
    EXPECT_EQ(mem_->clear_calls(), 0u);  // nothing to settle for a reader
    EXPECT_EQ(CountLogLines(log, 2, "Close inode: Inode(i_no=" + std::to_string(ino_)), 1u);
    EXPECT_EQ(CountLogLines(log, 2, " finished."), 1u);
    // The descriptor is the lowest free one again.
    EXPECT_EQ(Open(kFileOpenReadOnly), fd);
}

TEST_F(FileCloseTest, AReadWriteCloseWaitsForEachUnsealedChunkOnTheClock) {
    const uint64_t sealed = mem_->AddChunk("s", true);
    const uint64_t idle = mem_->AddChunk("");
    const uint64_t busy = mem_->AddChunk("");
    const uint32_t fd = Open(kFileOpenReadWrite, {{sealed, 1, true}, {idle, 0, false}, {busy, 0, false}});
    HoldAppend(busy);
    // On a thread of its own, because the close sleeps on the test clock until this thread
    // advances it.
    BlockingCall close([&] { return client_->CloseFile(fd); });
    // The idle chunk once, the busy one once, then a pause.
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(mem_->clear_calls(), 2u);
    EXPECT_EQ(State(), kFileClosing);
    // Each 10 ms pause is followed by one more question to the busy chunk alone: the total goes
    // from 2 to 5 in three rounds, and the idle chunk, already settled, is not asked again.
    for (uint64_t asked = 3; asked <= 5; ++asked) {
        NotBefore(10, [&] { return mem_->clear_calls() == asked - 1; });
        ASSERT_TRUE(WaitFor([&] { return mem_->clear_calls() == asked && Paused(); }));
    }
    EXPECT_EQ(sim_.CallCount(kClose), 0u);
    mem_->ReleaseHeld();
    // The append must be finished before the clock moves. Otherwise the sixth question could still
    // find the chunk busy, and the close would sleep again with nobody to advance the clock.
    ASSERT_TRUE(WaitFor([&] { return mem_->GetChunk(busy)->appends_in_flight == 0; }));
    clock_.Advance(10 * kNsPerMs);
    EXPECT_EQ(close.Result(), 0);
    // One question for the idle chunk and five for the busy one; the sealed chunk is not asked at
    // all.
    EXPECT_EQ(mem_->clear_calls(), 6u);
    EXPECT_EQ(CloseModes(), (std::vector<::streamfs::INodeOpenMode>{::streamfs::MODE_RW}));
    EXPECT_EQ(AtMds().rw_holder, 0u);
    EXPECT_TRUE(NoneOpen());
    EXPECT_FALSE(IsOpen(fd));
}

// Zero here means no tries, so the close succeeds with an append still in flight. For
// sfs_client_max_close_retry, zero means the opposite: no limit.
TEST_F(FileCloseTest, ACleanCountOfZeroAsksNoChunk) {
    settings_->configs->sfs_client_clean_chunk_retry_count = 0;
    const uint64_t busy = mem_->AddChunk("");
    const uint32_t fd = Open(kFileOpenReadWrite, {{busy, 0, false}});
    HoldAppend(busy);
    EXPECT_EQ(client_->CloseFile(fd), 0);
    EXPECT_EQ(mem_->clear_calls(), 0u);
    EXPECT_EQ(CloseModes(), (std::vector<::streamfs::INodeOpenMode>{::streamfs::MODE_RW}));
    EndHeldAppend(busy);
}

// With a count of 2 the close asks, pauses 10 ms, asks again, pauses 10 ms and then fails, so the
// clock has to advance twice for two questions.
TEST_F(FileCloseTest, AChunkStillBusyAfterTheLastTryFailsTheCloseAndKeepsTheFile) {
    settings_->configs->sfs_client_clean_chunk_retry_count = 2;
    const uint64_t busy = mem_->AddChunk("");
    const uint32_t fd = Open(kFileOpenReadWrite, {{busy, 0, false}});
    HoldAppend(busy);
    test::LogCapture log;
    BlockingCall close([&] { return client_->CloseFile(fd); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    clock_.Advance(10 * kNsPerMs);
    // The last try is followed by its pause, then the failure.
    ASSERT_TRUE(WaitFor([&] { return mem_->clear_calls() == 2 && Paused(); }));
    EXPECT_FALSE(close.Done());
    clock_.Advance(10 * kNsPerMs);
    EXPECT_EQ(close.Result(), error::kErrorChunkHaveInflightingIo);
    EXPECT_EQ(CountLogLines(log, 3, "Failed to clean FileChunk(chunk_id=" + std::to_string(busy)), 1u);
    EXPECT_EQ(CountLogLines(log, 3, ". r=12307"), 1u);
    EXPECT_EQ(sim_.CallCount(kClose), 0u);
    EXPECT_TRUE(IsOpen(fd));
    // The file goes back from closing to idle, and its descriptor and count remain, so the caller
    // still has an open file.
    EXPECT_EQ(State(), kFileIdle);
    EXPECT_EQ(Counts().rw_ref, 1u);
    EndHeldAppend(busy);
}

TEST_F(FileCloseTest, SealAtCloseSealsTheChunksAndWritesTheInodeBackEvenWhenAnotherWrites) {
    settings_->configs->sfs_client_seal_at_close = true;
    for (const int code : {0, int{error::kErrorInodeIsWritingByOtherClient}}) {
        SCOPED_TRACE(code);
        sim_.ClearCalls();
        const uint64_t a = mem_->AddChunk("abc");
        const uint64_t b = mem_->AddChunk("de");
        // Both lengths are listed as 0, so the 3 and 2 found in the update request can only come
        // from sealing the chunks.
        const uint32_t fd = Open(kFileOpenReadWrite, {{a, 0, false}, {b, 0, false}});
        if (code != 0) sim_.AddFault(MdsFault("DealUpdateInodeRequest", code, 1));
        EXPECT_EQ(client_->CloseFile(fd), 0);
        EXPECT_TRUE(mem_->GetChunk(a)->sealed);
        EXPECT_TRUE(mem_->GetChunk(b)->sealed);
        // Sealing takes the place of the clean, so no chunk is asked whether it is idle.
        EXPECT_EQ(mem_->clear_calls(), 0u);
        const auto updates = sim_.Calls("DealUpdateInodeRequest");
        ASSERT_EQ(updates.size(), 1u);
        const auto& inode = static_cast<const ::streamfs::UpdateInodeRequest&>(*updates[0].request).inode_info();
        ASSERT_EQ(inode.data_map_size(), 2);
        EXPECT_EQ(inode.data_map(0).chunk_len(), 3u);
        EXPECT_TRUE(inode.data_map(0).is_seal());
        EXPECT_EQ(inode.data_map(1).chunk_len(), 2u);
        // The refused write-back left the inode as the metadata server had it.
        const auto held = AtMds().data_map;
        // In the first pass the map starts with this pass's chunk. In the refused pass it still
        // holds the first pass's chunks, so its first id differs from the new a and both sides are
        // false.
        EXPECT_EQ(!held.empty() && held[0].chunk_id() == a, code == 0);
        EXPECT_EQ(CloseModes(), (std::vector<::streamfs::INodeOpenMode>{::streamfs::MODE_RW}));
        EXPECT_FALSE(IsOpen(fd));
        sim_.ClearFaults();
    }
}

TEST_F(FileCloseTest, AnInodeGoneOrNotHeldCountsAsClosed) {
    for (const int code : {error::kErrorInodeIsNotExist, error::kErrorTheClientIdIsNotIn}) {
        SCOPED_TRACE(code);
        sim_.ClearCalls();
        const uint32_t fd = Open(kFileOpenReadOnly);
        // The fault applies to one call only. A retry would therefore get a normal answer, and the
        // call count of 1 shows that the close stopped at this code.
        sim_.AddFault(MdsFault(kClose, code, 1));
        EXPECT_EQ(client_->CloseFile(fd), 0);
        EXPECT_EQ(sim_.CallCount(kClose), 1u);
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_TRUE(NoneOpen());
        EXPECT_EQ(State(), -1);  // the table held the last reference
        sim_.ClearFaults();
    }
}

TEST_F(FileCloseTest, ACloseDuringAnAppendIsRefusedAndChangesNothing) {
    const uint32_t fd = Open(kFileOpenReadWrite);
    // Setting the state directly stands in for a running append, so no chunk or held call is
    // needed.
    OnClient([&] { file_.lock()->state_ = kFileAppending; });
    EXPECT_EQ(client_->CloseFile(fd), error::kErrorFileIsAppending);
    EXPECT_EQ(sim_.CallCount(kClose), 0u);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(State(), kFileAppending);
    EXPECT_EQ(Counts().rw_ref, 1u);
    EXPECT_EQ(AtMds().rw_holder, client_->lease().client_id);
}

TEST_F(FileCloseTest, ABudgetOfZeroKeepsTrying) {
    settings_->configs->sfs_client_max_close_retry = 0;
    // CloseFile runs on the test's own thread here, so a pause on the test clock would never end.
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    const uint32_t fd = Open(kFileOpenReadOnly);
    sim_.AddFault(MdsFault(kClose, error::kErrorConnectFail, 40));  // more than the default budget
    EXPECT_EQ(client_->CloseFile(fd), 0);
    // Forty failed calls and the one that succeeds.
    EXPECT_EQ(sim_.CallCount(kClose), 41u);
    EXPECT_FALSE(IsOpen(fd));
}

using FileCloseDeathTest = testing::StopTest<FileCloseTest>;

TEST_F(FileCloseDeathTest, ACloseOutOfAttemptsEndsTheProcess) {
    // A fault count of 0 never runs out, so the three attempts all fail. The exit with 0 is
    // reached only if CloseFile returns, and the case then fails because no SIGABRT ended the
    // child.
    EXPECT_EXIT(
        {
            ChildSetUp();
            settings_->configs->sfs_client_max_close_retry = 3;
            const uint32_t fd = Open(kFileOpenReadOnly);
            sim_.AddFault(MdsFault(kClose, error::kErrorConnectFail, 0));
            client_->CloseFile(fd);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Close failed. It's may casuse a deadlock of inode.");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
