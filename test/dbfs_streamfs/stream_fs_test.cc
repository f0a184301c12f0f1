/*
 * Checks the layer that sits between the database and the stream client: the map of open ids, the
 * check that kills the process when the client is dead, the mock mode, and the file operations
 * themselves. The map and the check are exercised alone. The later cases run on a simulated file
 * system that the fixture starts and mounts as "DBFS". They call an operation on fs_, then look
 * below it, through Tell on the facade, log counts and simulator call counts, to see what really
 * reached the client. The fatal cases start that simulation only inside a child process.
 */
#include "kv/tevodb/fs/streamfs/stream_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "kv/tevodb/fs/errfs/err_fs.h"
#include "dbfs_streamfs/stream_fs_test_util.h"

namespace moruk::tevo::kv::db {
namespace {

using streamfs::client::testing::MemChunkClient;

// The two lookups treat their output set differently: GetFileIds replaces it on a hit and leaves
// it untouched on a miss, while GetAllFileIds adds to what is already there. A caller that reuses
// a set for GetAllFileIds therefore keeps its old ids.
TEST(OpenFileMapTest, RecordsAndForgets) {
    OpenFileMap m;
    OpenFileMap::FileIds ids = {99};
    EXPECT_FALSE(m.GetAllFileIds(1, nullptr)) << "nothing open: no lock, no check";
    EXPECT_FALSE(m.GetFileIds(1, "/a", &ids));
    EXPECT_EQ(ids, OpenFileMap::FileIds{99}) << "left alone";
    m.PutFile(1, 5, "/a");
    m.PutFile(1, 6, "/a");
    m.PutFile(2, 7, "/a");
    m.PutFile(1, 8, "/b");
    EXPECT_TRUE(m.GetFileIds(1, "/a", &ids));
    EXPECT_EQ(ids, (OpenFileMap::FileIds{5, 6})) << "replaced by a copy";
    OpenFileMap::FileIds all = {1};
    EXPECT_TRUE(m.GetAllFileIds(1, &all));
    EXPECT_EQ(all, (OpenFileMap::FileIds{1, 5, 6, 8})) << "added to";
    OpenFileMap::FileIds none;
    // File system 3 has no files, yet the answer is true, because the map as a whole is not empty.
    // The result does not tell whether this file system has open files; the set does.
    EXPECT_TRUE(m.GetAllFileIds(3, &none));
    EXPECT_TRUE(none.empty());
    // The same id again moves it.
    // The same id again overwrites its entry in the id map.
    m.PutFile(1, 8, "/c");
    EXPECT_TRUE(m.GetFileIds(1, "/c", &ids));
    EXPECT_EQ(ids, OpenFileMap::FileIds{8});
    // Four ids are recorded, 5, 6, 7 and 8; putting 8 a second time added none.
    EXPECT_EQ(m.size(), 4u);
    EXPECT_TRUE(m.RemoveFile(5));
    EXPECT_FALSE(m.RemoveFile(5));
    EXPECT_TRUE(m.RemoveFile(6));
    EXPECT_FALSE(m.GetFileIds(1, "/a", &ids)) << "an empty set goes";
    EXPECT_TRUE(m.GetFileIds(2, "/a", &ids));
    EXPECT_EQ(ids, OpenFileMap::FileIds{7});
    // Ids 7 and 8 remain.
    EXPECT_EQ(m.size(), 2u);
}

// Eight threads put and remove ids of their own over shared paths; the two
// maps agree afterwards.
TEST(OpenFileMapTest, EightThreadsKeepTheMapsConsistent) {
    OpenFileMap m;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&m, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread has its own block of 2000 ids, so no two threads ever put the same
                // one: thread 0 uses 1 to 2000, thread 1 uses 2001 to 4000. The added 1 keeps ids
                // above zero.
                const int32_t id = t * kRounds + i + 1;
                const std::string path = "/p" + std::to_string(i % 7);
                // File system and path depend on i alone, so all eight threads insert into and
                // erase from the same sets.
                m.PutFile(1 + i % 2, id, path);
                OpenFileMap::FileIds seen;
                (void)m.GetFileIds(1 + i % 2, path, &seen);
                if (i % 64 == 0) (void)m.GetAllFileIds(1, &seen);
                // Ids whose i is a multiple of 3 stay. The rest must still be found by the thread
                // that put them, whatever the others do meanwhile.
                if (i % 3 != 0) { EXPECT_TRUE(m.RemoveFile(id)); }
            }
        });
    }
    for (auto& th : threads) th.join();
    size_t kept = 0;
    for (int t = 0; t < kThreads; ++t) {
        // Counts the survivors as the threads chose them: i = 0, 3, ..., 1998 gives 667 per
        // thread, 5336 in all.
        for (int i = 0; i < kRounds; i += 3) ++kept;
    }
    EXPECT_EQ(m.size(), kept);
    OpenFileMap::FileIds by_fs;
    ASSERT_TRUE(m.GetAllFileIds(1, &by_fs));
    // Adds to the set filled by the call before, so by_fs ends up as the union of both file
    // systems.
    ASSERT_TRUE(m.GetAllFileIds(2, &by_fs));
    EXPECT_EQ(by_fs.size(), kept);
    OpenFileMap::FileIds by_path;
    for (int fs = 1; fs <= 2; ++fs) {
        for (int p = 0; p < 7; ++p) {
            OpenFileMap::FileIds ids;
            if (!m.GetFileIds(fs, "/p" + std::to_string(p), &ids)) continue;
            for (int32_t id : ids) {
                // A failed insert would mean that one id is listed under two paths or two file
                // systems.
                EXPECT_TRUE(by_path.insert(id).second);
                // Recovers the round from the id and with it where the id belongs. Id 2004 gives
                // 2003 % 2000 = 3: a multiple of 3, so kept, on file system 2 under "/p3".
                const int i = (id - 1) % kRounds;
                EXPECT_EQ(i % 3, 0) << id;
                EXPECT_EQ(1 + i % 2, fs) << id;
                EXPECT_EQ(i % 7, p) << id;
            }
        }
    }
    // The lookup by path and the lookup by file system must list the same ids; an id missing from
    // either one shows here.
    EXPECT_EQ(by_path, by_fs);
}

// The check hands its argument back unchanged unless it is exactly -12537. It takes 64 bits
// because byte counts pass through it as well as error codes.
TEST(CheckFSClientDeadTest, OnlyTheExactCodeIsFatal) {
    EXPECT_EQ(CheckFSClientDead(0), 0);
    EXPECT_EQ(CheckFSClientDead(-11002), -11002);
    EXPECT_EQ(CheckFSClientDead(int64_t{1} << 31), int64_t{1} << 31) << "a count of 2 GiB is a count";
    // Its low 32 bits are -12537: the count must not be taken for the code.
    const int64_t count = (int64_t{1} << 32) - error::kErrorClientDead;
    // The count is 4294967296 - 12537 = 4294954759. Narrowed to 32 bits before the comparison, it
    // would equal the fatal code and kill a healthy process.
    EXPECT_EQ(CheckFSClientDead(count), count);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child dies by SIGKILL. Google Test matches the message against the child's standard
    // error, so standard output, where the report is written, is first pointed there.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            (void)CheckFSClientDead(int64_t{-error::kErrorClientDead});
        },
        ::testing::KilledBySignal(SIGKILL), "tevo fatal `ret != -error::kErrorClientDead' failed");
}

// In mock mode calls succeed without a started client, and an open returns 0 without entering an
// id in the map.
TEST(StreamFsMockTest, EveryOperationAnswersZeroAndRecordsNothing) {
    Mock::get_mock() = true;
    StreamFs fs;  // never started: nothing may reach the client
    EXPECT_EQ(StreamFs::GlobalInit(), 1);
    EXPECT_EQ(fs.Initialize(), 0);
    EXPECT_EQ(fs.MountFS(1, "DBFS"), 0);
    EXPECT_EQ(fs.OpenFile(1, "/a", kFileAuthWriteOnly), 0);
    EXPECT_EQ(fs.CloseFile(3), 0);
    EXPECT_EQ(fs.open_files().size(), 0u);
    // Filled with nonzero values so that the zeros below prove the stat was written, not just
    // skipped.
    FileStat st{5, 5};
    EXPECT_EQ(fs.GetFileStat(1, "/a", &st), 0);
    EXPECT_EQ(st.length, 0u);
    EXPECT_EQ(st.modify_time, 0);
    char b[2];
    EXPECT_EQ(fs.Pread(1, 0, b, 2), 0);
    EXPECT_EQ(fs.Append(1, b, 2), 0);
    EXPECT_EQ(fs.DeleteFile(1, "/a"), 0);
    EXPECT_EQ(fs.RenameFile(1, "/a", "/b"), 0);
    EXPECT_EQ(fs.UnMountFS(1), 0);
    EXPECT_EQ(fs.CreateFS(1, "x"), 0);
    EXPECT_EQ(fs.GetLeaseTime(), 0);
    fs.Shutdown();
    // The flag is reached through a static call and outlives this case, so it must be cleared for
    // the cases after it. The checks above are EXPECT, not ASSERT, so that a failure still gets
    // here.
    Mock::get_mock() = false;
}

class StreamFsTest : public StreamFsSimTest {};

// Ids still open on a path are closed at the client before the path is deleted or renamed, and
// those of a file system before it is unmounted. Tell shows it: -12506 for a closed descriptor, 0
// for a fresh open one.
TEST_F(StreamFsTest, ClosesBeforeDeleteRenameAndUnmount) {
    MakeFile("/p", "pp");
    const int a = fs_.OpenFile(fs_id_, "/p", kFileAuthReadOnly);
    const int b = fs_.OpenFile(fs_id_, "/p", kFileAuthReadOnly);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(fs_.DeleteFile(fs_id_, "/p"), 0);
    EXPECT_EQ(fs_.open_files().size(), 0u);
    EXPECT_EQ(fs_.facade().Tell(a), -12506) << "closed at the client";
    EXPECT_EQ(fs_.facade().Tell(b), -12506);

    MakeFile("/ra", "a");
    MakeFile("/rb", "b");
    const int ra = fs_.OpenFile(fs_id_, "/ra", kFileAuthReadOnly);
    const int rb = fs_.OpenFile(fs_id_, "/rb", kFileAuthReadOnly);
    // Only ids on the source path "/ra" are closed. "/rb" is neither source nor new name, so its
    // descriptor keeps working and stays in the map.
    EXPECT_EQ(fs_.RenameFile(fs_id_, "/ra", "/rc"), 0);
    EXPECT_EQ(fs_.facade().Tell(ra), -12506);
    EXPECT_EQ(fs_.facade().Tell(rb), 0) << "the target's file is not touched";
    OpenFileMap::FileIds ids;
    EXPECT_TRUE(fs_.open_files().GetFileIds(fs_id_, "/rb", &ids));

    // Unmounting the other file system closes only its files.
    const int other = fs_.MountFS(1, "OTHER");
    ASSERT_GT(other, 0);
    ASSERT_NE(other, fs_id_);
    const int o = fs_.OpenFile(other, "/o", kFileAuthReadWrite);
    ASSERT_GT(o, 0);
    EXPECT_EQ(fs_.UnMountFS(other), 0);
    EXPECT_EQ(fs_.facade().Tell(o), -12506);
    EXPECT_EQ(fs_.facade().Tell(rb), 0);
    EXPECT_EQ(fs_.open_files().size(), 1u);
    EXPECT_EQ(fs_.CloseFile(rb), 0);
    // With nothing open the unmount goes straight to the client.
    EXPECT_EQ(fs_.UnMountFS(fs_id_), 0);
    // No mount is left to release, so the id is refused.
    EXPECT_EQ(fs_.UnMountFS(fs_id_), -12504);
}

// Every shard's environment mounts "DBFS" on the one pooled instance, from
// threads of its own: one mount at the client, one map fetch, one id; the
// unmount reaches the client only with the last of them.
TEST_F(StreamFsTest, ANameIsMountedOncePerInstance) {
    // Taken as a baseline because the fixture has already mounted "DBFS" once; the checks below
    // compare against it.
    const size_t mounts = Count(1, " MountFS Begin:");
    const size_t fetches = sim_.CallCount("DealGetFSMapRequest");
    const size_t infos = sim_.CallCount("DealGetFSInfoRequest");
    std::vector<int> ids(8, -1);
    std::vector<std::thread> shards;
    // Each thread writes only its own element of ids, and the vector is not resized while they
    // run, so no lock is needed.
    for (int& id : ids) shards.emplace_back([&] { id = fs_.MountFS(1, "DBFS"); });
    for (std::thread& t : shards) t.join();
    for (int id : ids) EXPECT_EQ(id, fs_id_);
    EXPECT_EQ(Count(1, " MountFS Begin:"), mounts);
    EXPECT_EQ(sim_.CallCount("DealGetFSMapRequest"), fetches);
    EXPECT_EQ(sim_.CallCount("DealGetFSInfoRequest"), infos);
    // Another name is a mount of its own.
    const int other = fs_.MountFS(1, "OTHER");
    ASSERT_GT(other, 0);
    EXPECT_NE(other, fs_id_);
    EXPECT_EQ(Count(1, " MountFS Begin:"), mounts + 1);
    EXPECT_EQ(fs_.UnMountFS(other), 0);
    // The first mount and the eight beside it: eight unmounts leave it
    // mounted, with its files open.
    const int id = fs_.OpenFile(fs_id_, "/shared", kFileAuthReadWrite);
    ASSERT_GT(id, 0);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fs_.UnMountFS(fs_id_), 0) << i;
    EXPECT_EQ(fs_.facade().Tell(id), 0);
    EXPECT_EQ(fs_.IsExist(fs_id_, "/shared"), 0);
    // The ninth unmount matches the last of nine mounts. Only now is the open file closed, and one
    // more unmount answers -12504.
    EXPECT_EQ(fs_.UnMountFS(fs_id_), 0);
    EXPECT_EQ(fs_.facade().Tell(id), -12506);
    EXPECT_EQ(fs_.UnMountFS(fs_id_), -12504);
    // Mounted again after that: a new mount at the client.
    EXPECT_EQ(fs_.MountFS(1, "DBFS"), fs_id_);
    // Two more than the baseline: one for "OTHER" and one for mounting "DBFS" again.
    EXPECT_EQ(Count(1, " MountFS Begin:"), mounts + 2);
}

// The map decides whether a close goes on to the client; an id it does not hold answers 0. A zero
// from CloseFile therefore does not prove that the file was open.
TEST_F(StreamFsTest, CloseOfAnUnknownIdDoesNotReachTheClient) {
    const size_t before = Count(1, " CloseFile Begin:");
    EXPECT_EQ(fs_.CloseFile(17), 0);
    EXPECT_EQ(fs_.CloseFile(0), 0);
    EXPECT_EQ(Count(1, " CloseFile Begin:"), before);
    const int id = fs_.OpenFile(fs_id_, "/u", kFileAuthReadWrite);
    ASSERT_GT(id, 0);
    EXPECT_EQ(fs_.CloseFile(id), 0);
    EXPECT_EQ(fs_.CloseFile(id), 0) << "already closed";
    EXPECT_EQ(Count(1, " CloseFile Begin:"), before + 1);
}

TEST_F(StreamFsTest, ModesAndResults) {
    MakeFile("/m", "abc");
    const int ro = fs_.OpenFile(fs_id_, "/m", kFileAuthReadOnly);
    EXPECT_LT(fs_.Append(ro, "x", 1), 0) << "0 opens read-only";
    EXPECT_EQ(fs_.CloseFile(ro), 0);
    // 1 and any value outside 0..2 open read-write, keeping the content.
    for (int mode : {1, 3, -1}) {
        const int rw = fs_.OpenFile(fs_id_, "/m", static_cast<FileAuth>(mode));
        ASSERT_GT(rw, 0) << mode;
        // One byte per mode lands after the existing content, which turns "abc" into "abcxxx" over
        // the three rounds.
        EXPECT_EQ(fs_.Append(rw, "x", 1), 1) << mode;
        EXPECT_EQ(fs_.CloseFile(rw), 0);
    }
    EXPECT_EQ(Read("/m"), "abcxxx");
    FileStat st{9, 9};
    EXPECT_EQ(fs_.GetFileStat(fs_id_, "/m", &st), 0);
    EXPECT_EQ(st.length, 6u);
    EXPECT_EQ(st.modify_time, 0);
    st = {9, 9};
    // A failed lookup also zeroes the stat, so a caller never sees the values it held before.
    EXPECT_EQ(fs_.GetFileStat(fs_id_, "/none", &st), -11002);
    EXPECT_EQ(st.length, 0u);
    EXPECT_EQ(st.modify_time, 0);
    EXPECT_EQ(fs_.GetFileStat(fs_id_, "/m", nullptr), 0) << "a stat nobody reads";
    EXPECT_EQ(fs_.IsExist(fs_id_, "/m"), 0);
    EXPECT_EQ(fs_.IsExist(fs_id_, "/none"), -11002);
    EXPECT_EQ(fs_.OpenFile(fs_id_, "/none", kFileAuthReadOnly), -11002);
    EXPECT_EQ(fs_.open_files().size(), 0u);
    EXPECT_EQ(fs_.CreateDirectory(fs_id_, "/dir"), 0);
    std::vector<std::string> out = {"kept"};
    EXPECT_EQ(fs_.ListDirectory(fs_id_, "/", &out), 0);
    // Entries are appended after what the vector held, named relative to the listed directory,
    // with a slash after directories. "/none" is absent: the failed read-only open did not create
    // it.
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "dir/", "m"}));
    // Positive here, while CreateFS and DeleteFS answer the same number negated.
    EXPECT_EQ(fs_.GetLeaseTime(), 12534);
    EXPECT_EQ(fs_.CreateFS(1, "X"), -12534);
    EXPECT_EQ(fs_.DeleteFS(1, "X"), -12534);
    EXPECT_EQ(fs_.Initialize(), 0) << "a second start returns at once";
}

// A new writable file starts empty also when its name is taken: a stream
// file cannot be cut, so the old one goes.
TEST_F(StreamFsTest, AWriteOnlyOpenOfAnExistingFileStartsEmpty) {
    MakeFile("/w", "old bytes of a crashed writer");
    const int first = fs_.OpenFile(fs_id_, "/w", kFileAuthReadOnly);
    const int second = fs_.OpenFile(fs_id_, "/w", kFileAuthReadOnly);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const int id = fs_.OpenFile(fs_id_, "/w", kFileAuthWriteOnly);
    ASSERT_GT(id, 0);
    // The ids on the path were closed first: the lowest descriptor is free
    // again, and the other one is gone.
    EXPECT_EQ(id, std::min(first, second));
    EXPECT_EQ(fs_.facade().Tell(std::max(first, second)), -12506);
    OpenFileMap::FileIds ids;
    EXPECT_TRUE(fs_.open_files().GetFileIds(fs_id_, "/w", &ids));
    EXPECT_EQ(ids, OpenFileMap::FileIds{id});
    EXPECT_EQ(fs_.Append(id, "new", 3), 3);
    EXPECT_EQ(fs_.CloseFile(id), 0);
    // The old content was longer than three bytes, so any remainder of it would show.
    EXPECT_EQ(Read("/w"), "new");
    // A missing file is simply created.
    const int fresh = fs_.OpenFile(fs_id_, "/fresh", kFileAuthWriteOnly);
    ASSERT_GT(fresh, 0);
    EXPECT_EQ(fs_.CloseFile(fresh), 0);
    EXPECT_EQ(Read("/fresh"), "");
}

// Directory operations pass the dead client's code back to the caller. The file operations in the
// death cases below end the process on the same code.
TEST_F(StreamFsTest, ADeadClientIsReturnedByTheUntestedOperations) {
    fs_.facade().client()->MarkDeadForTest();
    EXPECT_EQ(fs_.CreateDirectory(fs_id_, "/x"), -12537);
    EXPECT_EQ(fs_.DeleteDirectory(fs_id_, "/x"), -12537);
}

// SetUp leaves the simulation off, since the threadsafe style runs the test again from its start
// in a child, where ChildSetUp boots it. In the parent, the inherited TearDown thus calls Shutdown
// on an fs_ that was never initialized.
class StreamFsDeathTest : public StreamFsSimTest {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void ChildSetUp() {
        dup2(2, 1);  // the fatal report goes to standard output
        StreamFsSimTest::SetUp();
    }
};

TEST_F(StreamFsDeathTest, ADeadClientOnATestedOperationStopsTheProcess) {
    EXPECT_EXIT(
        {
            ChildSetUp();
            fs_.facade().client()->MarkDeadForTest();
            (void)fs_.CreateFile(fs_id_, "/x");
        },
        ::testing::KilledBySignal(SIGKILL), "tevo fatal `ret != -error::kErrorClientDead' failed");
    // Opened while the client is still alive, so that it is Append that meets the dead client, not
    // the open. This covers an operation that returns a byte count.
    EXPECT_EXIT(
        {
            ChildSetUp();
            const int id = fs_.OpenFile(fs_id_, "/y", kFileAuthWriteOnly);
            fs_.facade().client()->MarkDeadForTest();
            (void)fs_.Append(id, "y", 1);
        },
        ::testing::KilledBySignal(SIGKILL), "tevo fatal `ret != -error::kErrorClientDead' failed");
}

}  // namespace
}  // namespace moruk::tevo::kv::db
