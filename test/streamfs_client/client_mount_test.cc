// Mounting and unmounting against the simulated masters and the in-memory
// chunk client; the blocking mount and description calls.
#include "streamfs/client/client_mount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/error/error_code.h"
#include "streamfs/client/client_sync.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::ClientGate;
using testing::CountLogLines;
using testing::kGetInfo;
using testing::kGetMap;
using testing::kNsPerMs;
using testing::MemChunkClient;
using testing::WaitFor;

// Builds a fault on master 0 for one RPC method, leaving the other fields at their defaults. A
// count of 1 is spent by the first matching call, so the next one goes through; a count of 0 does
// not run out, which the retry tests rely on.
tools::SimFault MasterFault(const char* method, int32_t code, uint32_t count) {
    tools::SimFault f;
    f.server = tools::Master(0);
    f.method = method;
    f.count = count;
    f.code = code;
    return f;
}

class MountTest : public testing::FsClientTest {
protected:
    void SetUp() override { Boot(); }
    // The counter is read on the client thread, where pool opens are submitted. The job has to be
    // over before this returns, because it writes to a local through a reference.
    uint64_t PoolOpens() {
        uint64_t n = 0;
        OnClient([&] { n = MemChunkClient::Last()->submitted(MemChunkClient::kOpenPool); });
        return n;
    }
    // Blocking unmount through the same template that the client's own blocking calls use. Both
    // callbacks are null: there is nothing to put into the context beforehand and nothing to copy
    // out, so just the code comes back.
    int32_t Unmount(uint32_t id) {
        return client_->FileSystemOp<&FileSystem::UnMountFSAsync, UnMountFSAsyncContext>(id, nullptr, nullptr);
    }
};

TEST_F(MountTest, AMountReturnsTheIdAfterDescriptionPoolAndMap) {
    test::LogCapture log;
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(sim_.CallCount(kGetInfo), 1u);
    EXPECT_EQ(sim_.CallCount(kGetMap), 1u);
    EXPECT_EQ(PoolOpens(), 1u) << "the data pool alone; the meta pool is never opened";
    auto fs = Mounted(1);
    ASSERT_TRUE(fs);
    uint64_t ver = 0;
    uint32_t pool = 0;
    // The map version and pool fields belong to the client thread, so they are copied out in a job
    // there and compared afterwards on the test thread.
    OnClient([&] {
        ver = fs->GetFsMapVersion();
        pool = fs->pool_info_.pool_id;
    });
    EXPECT_EQ(ver, SimMapVersion());
    EXPECT_EQ(pool, 1u);
    EXPECT_EQ(fs->fs_name_, "DBFS");
    EXPECT_EQ(CountLogLines(log, 1, "Filesystem with fs_name=DBFS and fsid=1 was mounted."), 1u);
}

// A repeated mount is not cut short by the existing entry. Description, map and pool are each
// requested again, so the counts go from 1 to 2, yet the object under id 1 is left in place and
// earlier holders keep working with the mounted one.
TEST_F(MountTest, ASecondMountRepeatsEveryStepAndKeepsTheFirstFileSystem) {
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    auto first = Mounted(1);
    uint32_t again = 0;
    ASSERT_EQ(client_->MountFS("DBFS", again), 0);
    EXPECT_EQ(again, id);
    // This compares shared pointers, so it proves identity: an equal but newly built file system
    // would fail here.
    EXPECT_EQ(Mounted(1), first);
    EXPECT_EQ(sim_.CallCount(kGetInfo), 2u);
    EXPECT_EQ(sim_.CallCount(kGetMap), 2u);
    EXPECT_EQ(PoolOpens(), 2u);
}

TEST_F(MountTest, AFailedMapRefreshLeavesNoEntry) {
    // The fault covers one call. The first mount meets it and the second, further down, runs
    // against a healthy master, which shows that the failure left nothing behind that blocks a
    // retry.
    sim_.AddFault(MasterFault(kGetMap, 12403, 1));
    test::LogCapture log;
    uint32_t id = 77;
    EXPECT_EQ(client_->MountFS("DBFS", id), 12403);
    // The output id is written on success alone; 77 is a value no mount here would hand out, so an
    // overwrite would be noticed.
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(Mounted(1));
    EXPECT_EQ(CountLogLines(log, 4, "Failed to update fs map for "), 1u);
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    EXPECT_TRUE(Mounted(1));
}

// The pool is checked after the description arrives and before the map is asked for, hence zero
// map calls. With a usable chunk size the same client mounts normally, so the refusal is not
// remembered.
TEST_F(MountTest, ADataPoolWithChunksOfZeroBytesIsRefused) {
    OnClient([&] { MemChunkClient::Last()->SetChunkSize(0); });
    test::LogCapture log;
    uint32_t id = 77;
    EXPECT_EQ(client_->MountFS("DBFS", id), error::kErrorWrongParameters);
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(Mounted(1));
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
    EXPECT_EQ(CountLogLines(log, 4, "has a chunk size of 0. The file system is not mounted."), 1u);
    // 1 << 20 is 1048576 bytes, a size that the mount accepts.
    OnClient([&] { MemChunkClient::Last()->SetChunkSize(1u << 20); });
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    EXPECT_EQ(id, 1u);
}

TEST_F(MountTest, AnUnreachableMasterIsRetriedUpToTheLimit) {
    // The limit is 3 runs with a period of 0 ms, so the retries follow one another without the
    // test clock being moved. The settings are changed on the client thread because operations
    // read them there.
    OnClient([&] {
        settings_->configs->sfs_client_op_max_retry = 3;
        settings_->configs->sfs_client_op_retry_period_ms = 0;
    });
    sim_.AddFault(MasterFault(kGetInfo, error::kErrorConnectFail, 0));
    test::LogCapture log;
    uint32_t id = 0;
    EXPECT_EQ(client_->MountFS("DBFS", id), error::kErrorConnectFail);
    EXPECT_EQ(sim_.CallCount(kGetInfo), 3u);
    // There is one line per run rather than one per mount: three attempts leave three lines with
    // the same code.
    EXPECT_EQ(CountLogLines(log, 4, "Failed to get fs info for fs_name=DBFS. r=12308"), 3u);
    EXPECT_FALSE(Mounted(1));
}

// A shard code makes the retry loop pause and then refresh the map. During a mount there is no
// file system to refresh yet, so the loop ends with 12504 instead of asking for the description
// again, and both call counts stay where they were.
TEST_F(MountTest, ARefreshCodeInTheMountEndsWith12504) {
    sim_.AddFault(MasterFault(kGetInfo, error::kErrorShardIsNotExistInMds, 0));
    // MountFS blocks until the operation ends, and the operation waits for the test clock. The
    // call therefore needs its own thread, or nobody would be left to advance the clock.
    auto f = std::async(std::launch::async, [&] {
        uint32_t id = 0;
        return client_->MountFS("DBFS", id);
    });
    // Both conditions matter. If the clock moved after the request but before the pause had set
    // its timer, the timer would count from the later time and the mount would go on sleeping.
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kGetInfo) == 1 && Paused(); }));
    clock_.Advance(1000 * kNsPerMs);
    EXPECT_EQ(f.get(), error::kErrorFilesystemIsNotMounted);
    EXPECT_EQ(sim_.CallCount(kGetInfo), 1u);
    EXPECT_EQ(sim_.CallCount(kGetMap), 0u);
}

// The unknown name gives 12403, which is final: one request, no pause. The caller's struct is
// filled on success alone, so the name and id set beforehand survive the failure.
TEST_F(MountTest, GetFsInfoAsksOnceAndLeavesInfoAloneOnAFailure) {
    FsInfo info;
    info.name = "untouched";
    info.fsid = 99;
    EXPECT_EQ(client_->GetFsInfo("NOSUCH", info), 12403);
    EXPECT_EQ(sim_.CallCount(kGetInfo), 1u);
    EXPECT_EQ(info.name, "untouched");
    EXPECT_EQ(info.fsid, 99u);
    ASSERT_EQ(client_->GetFsInfo("DBFS", info), 0);
    EXPECT_EQ(info.name, "DBFS");
    EXPECT_EQ(info.fsid, 1u);
    EXPECT_EQ(info.data_pool, 1u);
    EXPECT_EQ(info.meta_pool, 2u);
    EXPECT_EQ(info.map_ver, SimMapVersion());
}

TEST_F(MountTest, AFullCoroutineQueueRefusesMountAndDescriptionAtOnce) {
    {
        // The gate holds the client thread, so nothing queued can run and the queue stays full
        // until the end of this block.
        ClientGate gate(*client_);
        // Jobs are added until one is refused. From then on a further submission at this priority
        // fails at once, which is what both blocking calls must report instead of waiting.
        while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
        }
        uint32_t id = 5;
        FsInfo info;
        info.fsid = 9;
        EXPECT_EQ(client_->MountFS("DBFS", id), error::kErrorClientIsBusy);
        EXPECT_EQ(client_->GetFsInfo("DBFS", info), error::kErrorClientIsBusy);
        EXPECT_EQ(id, 5u);
        EXPECT_EQ(info.fsid, 9u);
    }
    // With the gate gone, an empty job passes through the client before the counters are read,
    // giving anything wrongly left in the queue by the two calls a chance to show itself.
    OnClient([] {});
    EXPECT_EQ(sim_.CallCount(kGetInfo), 0u);
    EXPECT_FALSE(Mounted(1));
}

TEST_F(MountTest, UnmountWithAnOpenInodeIsRefusedAndTheFileSystemStays) {
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    auto fs = Mounted(id);
    // Plants a single reader reference in the table of open inodes without going through an open.
    // That one entry is enough for the unmount to refuse.
    OnClient([&] { fs->opened_inodes_[(uint64_t{1} << 32) | 3].ro_ref = 1; });
    test::LogCapture log;
    EXPECT_EQ(Unmount(id), error::kErrorFileIsNotClosed);
    // A refused unmount leaves the very same object registered, so open files keep working.
    EXPECT_EQ(Mounted(id), fs);
    EXPECT_EQ(CountLogLines(log, 3, "Opened files are found when unmount fs. fs_name=DBFS, fsid=1"), 1u);
    OnClient([&] { fs->opened_inodes_.clear(); });
    EXPECT_EQ(Unmount(id), 0);
    EXPECT_FALSE(Mounted(id));
    EXPECT_EQ(CountLogLines(log, 1, "Filesystem with fs_name=DBFS and fsid=1 was unmounted."), 1u);
    // The local pointer still holds the object here, so this line tells that the client has
    // dropped its entry, not that the memory is gone.
    EXPECT_EQ(CountLogLines(log, 0, "FileSystem with id:1 is released."), 1u);
    // The entry went away with the successful unmount, so a second one fails in the lookup.
    EXPECT_EQ(Unmount(id), error::kErrorFilesystemIsNotMounted);
}

TEST_F(MountTest, UnmountDuringAnOpenIsRefusedAndTheOpensDescriptorCloses) {
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    auto fs = Mounted(id);
    ASSERT_TRUE(sim_.CreatePath("DBFS/f", ::streamfs::FILE));
    // Holds back the answer to one inode query on whichever server receives it. That keeps
    // OpenFile in progress, with no descriptor handed out yet, for as long as the test needs.
    tools::SimFault hold;
    hold.server = tools::Mds(1);
    hold.any_server = true;
    hold.method = "DealQueryInodeNoRequest";
    hold.count = 1;
    hold.withhold = true;
    sim_.AddFault(hold);
    uint32_t fd = 0xFFFFFFFF;
    // Starts at -1 so that an open which has not returned cannot be mistaken for one that returned
    // 0.
    std::atomic<int> opened{-1};
    std::thread open([&] { opened.store(client_->OpenFile(id, "/f", fd, kFileOpenReadWrite)); });
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    test::LogCapture log;
    // No inode is open yet at this point; the open in progress alone blocks the unmount. Without
    // that, the late answer would produce a descriptor on a file system that is no longer mounted.
    EXPECT_EQ(Unmount(id), error::kErrorFileIsNotClosed);
    EXPECT_EQ(CountLogLines(log, 3, "1 opens in progress are found when unmount fs. fs_name=DBFS, fsid=1"), 1u);
    EXPECT_EQ(Mounted(id), fs);
    // Once its answer arrives the open ends normally, its descriptor closes, and then the unmount
    // goes through. The refusal before did not disturb it.
    sim_.ReleaseWithheld();
    open.join();
    ASSERT_EQ(opened.load(), 0);
    EXPECT_EQ(client_->CloseFile(fd), 0);
    EXPECT_EQ(Unmount(id), 0);
    EXPECT_FALSE(Mounted(id));
}

TEST_F(MountTest, UnmountFailsQueuedWaitersWith12504ThenForgetsTheId) {
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    auto fs = Mounted(id);
    // Code 0 with withhold delays a good answer rather than failing it. It is added after the
    // mount, so its single use falls on the refresh started below and not on the mount's own map
    // request.
    tools::SimFault hold = MasterFault(kGetMap, 0, 1);
    hold.withhold = true;
    sim_.AddFault(hold);
    std::vector<int> got;
    std::vector<FileSystem::WaitMapUpdateCtx> waiters(2);
    // Map waiters record the code as it is, while the allocation waiter below records it negated,
    // so one list shows both who was woken and in which order.
    for (auto& w : waiters) w.cb = [&got](int r, uint64_t, uint64_t) { got.push_back(r); };
    FileSystem::WaitChunkAllocCtx alloc;
    alloc.cb = [&got](int r) { got.push_back(-r); };
    OnClient([&] {
        for (auto& w : waiters) ASSERT_EQ(fs->UpdateMapAsync(&w), 0);
        // The allocation waiter is put straight into the queue, so no real allocation is needed.
        // The queue holds a plain pointer, and the local context must outlive the unmount that
        // takes it out.
        fs->alloc_wait_queue_.push_back(&alloc);
    });
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    EXPECT_EQ(Unmount(id), 0);
    // The allocation waiter is failed first, then the two map waiters, all with 12504. The
    // callbacks have run by the time the blocking unmount returns.
    EXPECT_EQ(got, (std::vector<int>{-12504, 12504, 12504}));
    EXPECT_FALSE(Mounted(id));
    // The late answer still lands in the object and wakes nobody.
    sim_.ReleaseWithheld();
    // The local pointer keeps the unmounted object alive, so the late answer has somewhere to
    // land. The flag is polled on the client thread and drops once that answer has been handled.
    ASSERT_TRUE(WaitFor([&] {
        bool idle = false;
        OnClient([&] { idle = !fs->map_updating_; });
        return idle;
    }));
    EXPECT_EQ(got.size(), 3u);
}

// An id without an entry is ignored without a log line, and the file system under id 1 is not
// touched.
TEST_F(MountTest, ReleasingAnUnknownIdDoesNothing) {
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("DBFS", id), 0);
    test::LogCapture log;
    OnClient([&] { client_->ReleaseFileSystem(9); });
    EXPECT_TRUE(Mounted(1));
    EXPECT_EQ(CountLogLines(log, 0, "is released."), 0u);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
