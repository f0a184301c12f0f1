// The namespace operations through the client's blocking calls against the
// simulated metadata servers: full paths, routing, the servers' codes, map
// refreshes and reruns, stat with the chunk store's lengths; and the frame's
// lookups on their own.
#include "streamfs/client/co_namespace_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs/client/client_sync.h"
#include "streamfs_client/namespace_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

namespace sfs = ::streamfs;
using testing::CountLogLines;
using testing::kGetMap;
using testing::kNsPerMs;
using testing::MemChunkClient;
using testing::WaitFor;
using tools::Mds;

constexpr int kWarning = 3;

// MakeFullPath is tested alone, without a client or simulator. A path made only of slashes gives
// the bare "DBFS" with no slash after it, so the root has one spelling. "//x///" loses the whole
// run at each end, while "a//b/" loses just its last slash.
TEST(FullPathTest, LeadingAndTrailingSlashesGoInnerOnesStay) {
    const struct {
        const char* path;
        const char* full;
    } cases[] = {
        {"", "DBFS"},
        {"/", "DBFS"},
        {"///", "DBFS"},
        {"a//b/", "DBFS/a//b"},
        {"index-3/", "DBFS/index-3"},
        {"index-3/000012.sst", "DBFS/index-3/000012.sst"},
        {"/index-3/000012.sst", "DBFS/index-3/000012.sst"},
        {"//x///", "DBFS/x"},
    };
    // The quotes in the failure text keep the empty path and the slash-only paths readable.
    for (const auto& c : cases) EXPECT_EQ(MakeFullPath("DBFS", c.path), c.full) << "'" << c.path << "'";
}

using NamespaceOpsTest = testing::NamespaceTest;

// The steps build on each other: "a" must exist before "a/f", the file is renamed before it is
// deleted under its new name, and the directory is empty again when it is renamed and removed.
// Results are checked in the simulator's own namespace with Lookup, so a client that merely
// returned 0 would not pass.
TEST_F(NamespaceOpsTest, EachOperationSucceedsAndChangesTheNamespace) {
    tools::SimEntry e;
    ASSERT_EQ(client_->CreateDir(fs_id_, "/a/"), 0);
    ASSERT_TRUE(sim_.Lookup("DBFS/a", &e));
    EXPECT_EQ(e.type, sfs::DIR);
    ASSERT_EQ(client_->CreateFile(fs_id_, "a/f"), 0);
    ASSERT_TRUE(sim_.Lookup("DBFS/a/f", &e));
    EXPECT_EQ(e.type, sfs::FILE);
    // Both presets are needed to show that Access writes its output. With preset false, exists
    // goes false to true for "a/f", then true to false for "a/none". A missing path is an answer
    // here, not an error: the call returns 0.
    for (const bool preset : {false, true}) {
        bool exists = preset;
        EXPECT_EQ(client_->Access(fs_id_, "a/f", &exists), 0);
        EXPECT_TRUE(exists);
        exists = !preset;
        EXPECT_EQ(client_->Access(fs_id_, "a/none", &exists), 0);
        EXPECT_FALSE(exists);
    }
    FileStat st;
    // A nonzero start value shows that a successful Stat also writes a length of zero.
    st.length = 77;
    EXPECT_EQ(client_->Stat(fs_id_, "a/f", st), 0);
    EXPECT_EQ(st.length, 0u) << "an empty file";
    EXPECT_EQ(client_->RenameFile(fs_id_, "a/f", "/a/g"), 0);
    EXPECT_FALSE(sim_.Lookup("DBFS/a/f", &e));
    EXPECT_TRUE(sim_.Lookup("DBFS/a/g", &e));
    EXPECT_EQ(client_->DeleteFile(fs_id_, "a/g"), 0);
    EXPECT_FALSE(sim_.Lookup("DBFS/a/g", &e));
    EXPECT_EQ(client_->RenameDir(fs_id_, "a", "b/"), 0);
    EXPECT_FALSE(sim_.Lookup("DBFS/a", &e));
    EXPECT_TRUE(sim_.Lookup("DBFS/b", &e));
    EXPECT_EQ(client_->DeleteDir(fs_id_, "b"), 0);
    EXPECT_FALSE(sim_.Lookup("DBFS/b", &e));

    // The request carries the full path, routed by name shard.
    const auto creates = Requests<sfs::CreateFileRequest>("DealCreateFileRequest");
    // The simulator's record is not cleared in this test, so the count of 1 covers the whole run,
    // mount included.
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].second.path(), "DBFS/a/f");
    // "DBFS/a/f" sorts before the first split "DBFS/d/h", so it falls in shard 0, which mds 1
    // holds.
    EXPECT_TRUE(creates[0].first == Mds(1));
    EXPECT_EQ(creates[0].second.info().shard_ver().type(), sfs::NAME_SHARD_VERSION);
}

TEST_F(NamespaceOpsTest, TheServersCodesReachTheCallerUnchanged) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "a"), 0);
    ASSERT_EQ(client_->CreateDir(fs_id_, "a/sub"), 0);
    ASSERT_EQ(client_->CreateFile(fs_id_, "a/f"), 0);
    // The lambdas run only in the loop below, after the setup. Each is expected to fail, so the
    // cases leave "a", "a/sub" and "a/f" in place for one another. Note that the two renames onto
    // the wrong kind of entry end with different codes.
    const struct {
        const char* name;
        std::function<int32_t()> op;
        int32_t want;
    } cases[] = {
        {"create an existing file", [&] { return client_->CreateFile(fs_id_, "a/f"); }, error::kErrorFileIsExist},
        {"create a file without parent", [&] { return client_->CreateFile(fs_id_, "x/f"); },
         error::kErrorDiretoryIsNotExist},
        {"delete a missing file", [&] { return client_->DeleteFile(fs_id_, "a/none"); }, error::kErrorFileIsNotExist},
        {"create an existing dir", [&] { return client_->CreateDir(fs_id_, "a/sub"); },
         error::kErrorDiretoryIsAlreadyExist},
        {"delete a missing dir", [&] { return client_->DeleteDir(fs_id_, "a/nodir"); },
         error::kErrorDiretoryIsNotExist},
        {"rename a file onto a dir", [&] { return client_->RenameFile(fs_id_, "a/f", "a/sub"); },
         error::kErrorNewPathOfRenameIsA},
        {"rename a dir onto a file", [&] { return client_->RenameDir(fs_id_, "a/sub", "a/f"); },
         error::kErrorFileIsExist},
        {"stat a missing file", [&] {
             FileStat st;
             return client_->Stat(fs_id_, "a/none", st);
         },
         error::kErrorFileIsNotExist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(), c.want);
    }
}

// The blocking calls copy the context's outputs whatever the result; the
// operations write them only on success, so a context that starts with the
// caller's values hands them back after a failure.
TEST_F(NamespaceOpsTest, FailedAccessAndStatLeaveTheirOutputsAlone) {
    ASSERT_EQ(client_->CreateFile(fs_id_, "f"), 0);
    for (const bool preset : {false, true}) {
        // The fault answers one call, so each turn of the loop adds its own.
        sim_.AddFault(Fault("DealQueryPathRequest", error::kErrorDiretoryIsNotExist));
        // The local starts as the opposite of the context's value. It can equal preset at the end
        // only if the copy-out lambda ran and the failed operation left the context's field alone.
        bool exists = !preset;
        // FileSystemOp is called directly so the test can plant a value in the context's output
        // field: the first lambda fills the context before the operation, the second copies from
        // it afterwards.
        EXPECT_EQ((client_->FileSystemOp<&FileSystem::AccessAsync, AccessAsyncContext>(
                      fs_id_,
                      [&](FileSystemOpAsyncContext* c) {
                          auto* a = static_cast<AccessAsyncContext*>(c);
                          a->path = "f";
                          a->exists = preset;
                      },
                      [&](FileSystemOpAsyncContext* c) { exists = static_cast<AccessAsyncContext*>(c)->exists; })),
                  error::kErrorDiretoryIsNotExist);
        EXPECT_EQ(exists, preset);
    }
    // Stat fails at its second request: nothing of the first reaches the output.
    sim_.AddFault(Fault("DealOpenInodeRequest", error::kErrorFileIsNotExist));
    FileStat st;
    EXPECT_EQ((client_->FileSystemOp<&FileSystem::StatFileAsync, StatFileAsyncContext>(
                  fs_id_,
                  [&](FileSystemOpAsyncContext* c) {
                      auto* a = static_cast<StatFileAsyncContext*>(c);
                      a->path = "f";
                      a->stat = FileStat{5, 6};
                  },
                  [&](FileSystemOpAsyncContext* c) { st = static_cast<StatFileAsyncContext*>(c)->stat; })),
              error::kErrorFileIsNotExist);
    // 5 and 6 are the values planted in the context, length first. Had the first request's answer
    // been stored early, one of them would be gone.
    EXPECT_EQ(st.length, 5u);
    EXPECT_EQ(st.modify_time, 6u);
}

TEST_F(NamespaceOpsTest, AnUnroutedPathEndsWith12533AndSendsNothing) {
    sim_.SetMapInvalid("DBFS", true);
    RefreshMap();
    // Cleared after RefreshMap, because the refresh itself calls the server and would spoil the
    // count of zero below.
    sim_.ClearCalls();
    test::LogCapture log;
    bool exists = true;
    FileStat st;
    std::vector<DirEntry> list(1);
    // RefreshMap has already waited until the client holds the invalid map, so all nine calls meet
    // it.
    const int32_t results[] = {
        client_->CreateDir(fs_id_, "a"),          client_->DeleteDir(fs_id_, "a"),
        client_->CreateFile(fs_id_, "a/f"),       client_->DeleteFile(fs_id_, "a/f"),
        client_->RenameFile(fs_id_, "a/f", "b"),  client_->RenameDir(fs_id_, "a", "b"),
        client_->Access(fs_id_, "a", &exists),    client_->Stat(fs_id_, "a/f", st),
        client_->ListDir(fs_id_, "a", list),
    };
    for (const int32_t r : results) EXPECT_EQ(r, error::kErrorGetMdsInfoForParticularName);
    EXPECT_EQ(sim_.Calls().size(), 0u);
    // The four for "DBFS/a" are CreateDir, DeleteDir, RenameDir and Access; the four for
    // "DBFS/a/f" are CreateFile, DeleteFile, RenameFile and Stat. A rename is logged under its old
    // path. ListDir looks up a list of shards and has its own message.
    EXPECT_EQ(CountLogLines(log, kWarning, "Get names shard info of path: 'DBFS/a' failed."), 4u);
    EXPECT_EQ(CountLogLines(log, kWarning, "Get names shard info of path: 'DBFS/a/f' failed."), 4u);
    EXPECT_EQ(CountLogLines(log, kWarning, "Get names shards info list of path: 'DBFS/a' failed. "), 1u);
}

// The frame's lookups on the client thread, on an operation that never runs.
TEST_F(NamespaceOpsTest, TheLookupsFillTheirRecordsOrFailWithTheirCodes) {
    auto ctx = std::make_shared<StatFileAsyncContext>(client_);
    // The operation is never spawned, so the test sets the file system the lookups work on by
    // hand.
    ctx->fs = fs_;
    auto op = std::make_shared<CoStatFile>(ctx);
    test::LogCapture log;
    OnClient([&] {
        NamesShardInfo names;
        // "DBFS/d/k" lies between the splits "DBFS/d/h" and "DBFS/d/p": shard 1, on mds 2.
        ASSERT_EQ(op->GetNameShardInfo("DBFS/d/k", names), 0);
        EXPECT_EQ(names.mds_id, 2u);
        EXPECT_EQ(names.fs_id, fs_id_);
        EXPECT_EQ(names.client_id, client_->lease().client_id);
        EXPECT_FALSE(names.addr.empty());
        // The list form appends: twice, both answers.
        std::vector<NamesShardInfo> shards;
        ASSERT_EQ(op->GetNamesShardInfo("DBFS/d", shards), 0);
        ASSERT_EQ(op->GetNamesShardInfo("DBFS/d", shards), 0);
        // Entries of "DBFS/d" can lie on either side of both splits, so one call gives three
        // shards and two calls give six. They come in key order, mds 1, 2, 1, and index 3 is where
        // the second answer begins.
        ASSERT_EQ(shards.size(), 6u);
        EXPECT_EQ(shards[0].mds_id, 1u);
        EXPECT_EQ(shards[1].mds_id, 2u);
        EXPECT_EQ(shards[2].mds_id, 1u);
        EXPECT_EQ(shards[3].shard_ver, shards[0].shard_ver);
        std::vector<NamesShardInfo> one;
        ASSERT_EQ(op->GetNamesShardInfo("DBFS/a", one), 0);
        // Every name under "DBFS/a/" sorts before the first split, so a single shard covers the
        // directory.
        EXPECT_EQ(one.size(), 1u);

        InodesShardInfo inodes;
        // The number's upper 32 bits decide in these cases: 1 leads to mds 1, 2 leads to mds 2
        // further down, and 77 has no shard.
        EXPECT_EQ(op->GetInodesShardInfo(uint64_t{1} << 32, inodes), 0);
        EXPECT_EQ(inodes.mds_id, 1u);
        // 99 is no server's id, so finding it after the failed lookup proves that the record was
        // not written.
        inodes.mds_id = 99;
        EXPECT_EQ(op->GetInodesShardInfo(uint64_t{77} << 32, inodes), error::kErrorGetMdsInfoForParticularInode);
        EXPECT_EQ(inodes.mds_id, 99u) << "untouched";
    });
    EXPECT_EQ(CountLogLines(log, kWarning, "Get inodes shard info of inode_no: '" +
                                               std::to_string(uint64_t{77} << 32) + "' failed."),
              1u);
    // An invalid map still answers for inode numbers.
    sim_.SetMapInvalid("DBFS", true);
    RefreshMap();
    OnClient([&] {
        InodesShardInfo inodes;
        EXPECT_EQ(op->GetInodesShardInfo(uint64_t{2} << 32, inodes), 0);
        EXPECT_EQ(inodes.mds_id, 2u);
    });
    EXPECT_EQ(ctx->ret, 0) << "nothing completed";
}

TEST_F(NamespaceOpsTest, ARenameGoesToTheOldPathsServerOnly) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "d"), 0);
    ASSERT_EQ(client_->CreateFile(fs_id_, "d/a"), 0);
    ASSERT_EQ(client_->CreateDir(fs_id_, "d/b"), 0);
    // The setup calls are dropped here so that the total at the end counts the renames alone.
    sim_.ClearCalls();
    // d/a and d/b lie in shard 0 (mds 1); d/k and d/q in shards 1 and 2.
    ASSERT_EQ(client_->RenameFile(fs_id_, "d/a", "d/k"), 0);
    ASSERT_EQ(client_->RenameDir(fs_id_, "d/b", "/d/q/"), 0);
    const auto files = Requests<sfs::RenameFileRequest>("DealRenameFileRequest");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].first == Mds(1));
    EXPECT_EQ(files[0].second.old_path(), "DBFS/d/a");
    EXPECT_EQ(files[0].second.new_path(), "DBFS/d/k");
    const auto dirs = Requests<sfs::RenameDirRequest>("DealRenameDirRequest");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(dirs[0].first == Mds(1));
    EXPECT_EQ(dirs[0].second.new_path(), "DBFS/d/q");
    // Two calls for two renames: mds 2, which holds the shard of "d/k", is not asked, and no map
    // is fetched.
    EXPECT_EQ(sim_.Calls().size(), 2u);
    tools::SimEntry e;
    EXPECT_TRUE(sim_.Lookup("DBFS/d/k", &e));
    EXPECT_TRUE(sim_.Lookup("DBFS/d/q", &e));
}

TEST_F(NamespaceOpsTest, ARefreshCodeRefreshesOnceAndRerunsByTheNewMap) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "a"), 0);
    for (const int code : {error::kErrorShardIsNotExistInMds, error::kErrorReceiveShardVersionIsDifferentMds,
                           error::kErrorClientInodeShardVersionIsDifferent}) {
        SCOPED_TRACE(code);
        sim_.ClearCalls();
        sim_.AddFault(Fault("DealCreateFileRequest", code));
        // Each code gets its own file name, since the rerun creates the file and a second create
        // of the same name would fail as already existing.
        const std::string name = "a/f" + std::to_string(code);
        auto f = Async([&] { return client_->CreateFile(fs_id_, name); });
        // The clock may move only once the operation is paused. Advanced earlier, the time would
        // be used up before the pause began, and f.get() would wait on a clock nobody moves.
        ASSERT_TRUE(WaitFor([&] { return Paused(); }));
        EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
        clock_.Advance(1000 * kNsPerMs);
        EXPECT_EQ(f.get(), 0);
        EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
        // The call that met the fault and the rerun.
        EXPECT_EQ(sim_.CallCount("DealCreateFileRequest"), 2u);
    }
    // A real move: the old server answers 12607 and the rerun goes to the new one.
    ASSERT_TRUE(sim_.MoveNameShard("DBFS", "", 2));
    // The client is not refreshed after the move, so its map still names mds 1 for this path and
    // the first request goes there.
    sim_.ClearCalls();
    auto f = Async([&] { return client_->CreateFile(fs_id_, "a/moved"); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    clock_.Advance(1000 * kNsPerMs);
    EXPECT_EQ(f.get(), 0);
    const auto creates = Requests<sfs::CreateFileRequest>("DealCreateFileRequest");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_TRUE(creates[0].first == Mds(1));
    EXPECT_TRUE(creates[1].first == Mds(2));
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
}

TEST_F(NamespaceOpsTest, FsLoadingRerunsAfterTheRetryPeriodWithoutRefresh) {
    sim_.ClearCalls();
    sim_.AddFault(Fault("DealCreateDirRequest", error::kErrorFsIsLoadingRedoLater));
    auto f = Async([&] { return client_->CreateDir(fs_id_, "a"); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    // Until the retry period of 1000 ms is over, only the first request may have been sent.
    NotBefore(1000, [&] { return sim_.CallCount("DealCreateDirRequest") == 1; });
    EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(sim_.CallCount("DealCreateDirRequest"), 2u);
    // This sets the loading code apart from the refresh codes: the same map is used again.
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
}

TEST_F(NamespaceOpsTest, AServerDownForLessThanTheRetryWindowOnlyAddsLatency) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "a"), 0);
    ASSERT_EQ(sim_.StopServer(Mds(1)), "");
    auto f = Async([&] { return client_->CreateFile(fs_id_, "a/f"); });
    // The refused attempt (12308) pauses one retry period.
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    // The refusal must not reach the caller; the call is still running.
    EXPECT_FALSE(Ready(f));
    ASSERT_EQ(sim_.StartServer(Mds(1)), "");
    // Until the library's channel sees the server again an attempt may
    // still fail: each pause is passed as it comes.
    ASSERT_TRUE(WaitFor([&] {
        // The condition does work of its own: each poll that finds the operation paused moves the
        // clock one period, until the call has ended.
        if (Paused()) clock_.Advance(1000 * kNsPerMs);
        return Ready(f);
    }));
    EXPECT_EQ(f.get(), 0);
    tools::SimEntry e;
    EXPECT_TRUE(sim_.Lookup("DBFS/a/f", &e));
}

TEST_F(NamespaceOpsTest, StatTakesTheChunkStoresLengthOfUnsealedChunks) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "a"), 0);
    ASSERT_EQ(client_->CreateFile(fs_id_, "a/log"), 0);
    // The server knows 3 bytes of the last chunk; the store holds 8 by now.
    const uint64_t first = mem_->AddChunk(std::string(10, 'x'), true);
    const uint64_t last = mem_->AddChunk(std::string(8, 'y'));
    Inode inode;
    inode.modify_time = 1700000123;
    // By the server's record alone the file would have 10 + 3 = 13 bytes; with the store's length
    // for the unsealed chunk it has 10 + 8 = 18.
    inode.chunks = {FileChunkInfo{first, 10, true}, FileChunkInfo{last, 3, false}};
    ASSERT_EQ(StoreInode("DBFS/a/log", inode), 0);
    // StoreInode opens and closes the file itself, which would upset the counts of opens and
    // closes below.
    sim_.ClearCalls();
    FileStat st;
    ASSERT_EQ(client_->Stat(fs_id_, "/a/log", st), 0);
    EXPECT_EQ(st.length, 18u);
    EXPECT_EQ(st.modify_time, 1700000123u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kQuery), 1u) << "the sealed chunk is not asked";
    // Query-mode open, no close.
    const auto opens = Requests<sfs::OpenInodeRequest>("DealOpenInodeRequest");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].second.mode(), sfs::MODE_QUERY);
    EXPECT_EQ(opens[0].second.info().shard_ver().type(), sfs::INODE_SHARD_VERSION);
    EXPECT_EQ(sim_.CallCount("DealCloseFileRequest"), 0u);

    // A final failure of the chunk store is the stat's.
    MemChunkClient::Script fail;
    // The chunk client reports the code negated, and Stat hands it to the caller as a positive
    // one.
    fail.ret = -error::kErrorFoundPartiallyPurgedChunkWhichCan;
    mem_->PushScript(MemChunkClient::kQuery, fail);
    EXPECT_EQ(client_->Stat(fs_id_, "a/log", st), error::kErrorFoundPartiallyPurgedChunkWhichCan);
}

TEST_F(NamespaceOpsTest, AStatOfADataMapLongerThan32BitsIsRefused) {
    ASSERT_EQ(client_->CreateDir(fs_id_, "a"), 0);
    ASSERT_EQ(client_->CreateFile(fs_id_, "a/big"), 0);
    // Sealed chunks: the server's lengths stand, and they add up to 2^32 + 4.
    Inode inode;
    inode.modify_time = 5;
    // The chunk ids are not in the memory store, which is fine because sealed chunks are not
    // queried. Kept in 32 bits, the sum would wrap to 4.
    inode.chunks = {FileChunkInfo{101, 0x80000000u, true}, FileChunkInfo{102, 0x80000004u, true}};
    ASSERT_EQ(StoreInode("DBFS/a/big", inode), 0);
    FileStat st;
    EXPECT_EQ(client_->Stat(fs_id_, "a/big", st), error::kErrorWrongParameters);
    // One byte less is a file of the longest length.
    inode.chunks[1].chunk_len = 0x7FFFFFFFu;
    ASSERT_EQ(StoreInode("DBFS/a/big", inode), 0);
    EXPECT_EQ(client_->Stat(fs_id_, "a/big", st), 0);
    // 0x80000000 + 0x7FFFFFFF = 0xFFFFFFFF, the largest length that 32 bits hold, and still
    // accepted.
    EXPECT_EQ(st.length, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
