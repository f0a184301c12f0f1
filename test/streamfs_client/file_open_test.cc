// The open of a file against the simulated metadata servers and the
// in-memory chunk client: missing files, creation, the read-write-once check
// and its reservation, another client holding the inode (a client in a child
// process), the undo of half-done opens, the chunk lengths an open brings,
// and the stop when the undoing close keeps failing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "fixtures/ready_peer.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/client/file.h"
#include "streamfs_client/file_ops_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLogLines;
using testing::kNsPerMs;
using testing::MdsFault;
using testing::MemChunkClient;
using testing::WaitFor;

constexpr const char* kQuery = "DealQueryInodeNoRequest";
constexpr const char* kCreate = "DealCreateFileRequest";
constexpr const char* kOpenInode = "DealOpenInodeRequest";
constexpr const char* kClose = "DealCloseFileRequest";
constexpr int kWarning = 3;

// An open on a thread of its own (the blocking call), with its descriptor.
class AsyncOpen : public testing::BlockingCall {
public:
    AsyncOpen(Client& client, uint32_t fs_id, const std::string& path, FileOpenMode mode)
        : BlockingCall([this, &client, fs_id, path, mode] { return client.OpenFile(fs_id, path, fd_, mode); }) {}
    uint32_t fd() {
        Result();
        return fd_;
    }

private:
    uint32_t fd_ = 0xFFFFFFFF;
};

class FileOpenTest : public testing::FileOpsTest {
protected:
    int Open(const std::string& path, FileOpenMode mode, uint32_t* fd = nullptr) {
        uint32_t d = 0xFFFFFFFF;
        const int r = client_->OpenFile(fs_id_, path, d, mode);
        if (fd != nullptr) *fd = d;
        return r;
    }
    // The path is admitted at once: no open of it is pending.
    bool NotPending(const std::string& full) {
        int r = -1;
        OnClient([&] {
            r = client_->OpenFilePrepare(full);
            client_->OpenFileAbort(full);
        });
        return r == 0;
    }
    std::vector<std::string> MdsMethods() {
        std::vector<std::string> out;
        for (const auto& c : sim_.Calls()) {
            if (c.server.kind == tools::SimServer::kMds) out.push_back(c.method);
        }
        return out;
    }
    Inode OpenedInode(uint32_t fd) {
        Inode inode;
        OnClient([&] {
            if (auto f = client_->GetOpenedFile(fd)) inode = f->inode_;
        });
        return inode;
    }
};

TEST_F(FileOpenTest, AReadOnlyOpenOfAMissingFileFailsQuietlyAndCreatesNothing) {
    test::LogCapture log;
    EXPECT_EQ(Open("/f", kFileOpenReadOnly), error::kErrorFileIsNotExist);
    EXPECT_EQ(sim_.CallCount(kQuery), 1u);
    EXPECT_EQ(sim_.CallCount(kCreate), 0u);
    tools::SimEntry e;
    EXPECT_FALSE(sim_.Lookup("DBFS/f", &e));
    for (const auto& l : log.Lines()) EXPECT_LT(l.severity, kWarning) << l.message;
    EXPECT_TRUE(NotPending("DBFS/f"));
}

TEST_F(FileOpenTest, AReadWriteOpenOfAMissingFileCreatesItQueriesAgainAndOpensIt) {
    test::LogCapture log;
    uint32_t fd = 0;
    ASSERT_EQ(Open("/g", kFileOpenReadWrite, &fd), 0);
    EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kCreate, kQuery, kOpenInode}));
    const uint64_t ino = Ino("DBFS/g");
    EXPECT_EQ(AtMds(ino).rw_holder, MyId());
    EXPECT_EQ(Counts(ino).rw_ref, 1u);
    EXPECT_EQ(OpenedInode(fd).i_no, ino);
    EXPECT_EQ(CountLogLines(log, 2, "Open file: DBFS/g finished. inode:Inode(i_no=" + std::to_string(ino)), 1u);
    EXPECT_EQ(CountLogLines(log, 2, ", mode1"), 1u);
    EXPECT_EQ(client_->CloseFile(fd), 0);
    EXPECT_EQ(AtMds(ino).rw_holder, 0u);
    EXPECT_EQ(Counts(ino).rw_ref, 0u);
}

TEST_F(FileOpenTest, AFileAnotherClientCreatedFirstIsOpened) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/h", ::streamfs::FILE));
    // The first query misses it; the create then finds it there (12618).
    sim_.AddFault(MdsFault(kQuery, error::kErrorFileIsNotExist, 1));
    uint32_t fd = 0;
    ASSERT_EQ(Open("/h", kFileOpenReadWrite, &fd), 0);
    EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kCreate, kQuery, kOpenInode}));
    EXPECT_EQ(AtMds(Ino("DBFS/h")).rw_holder, MyId());
    EXPECT_EQ(client_->CloseFile(fd), 0);
}

TEST_F(FileOpenTest, ASecondReadWriteOpenIsRefusedAndAReadOnlyOneBesideItIsNot) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/x", ::streamfs::FILE));
    const uint64_t ino = Ino("DBFS/x");
    uint32_t rw = 0;
    ASSERT_EQ(Open("/x", kFileOpenReadWrite, &rw), 0);
    test::LogCapture log;
    EXPECT_EQ(Open("/x", kFileOpenReadWrite), error::kErrorCanNotOpenAInodeWith);
    EXPECT_EQ(CountLogLines(log, kWarning, "Inode(id:" + std::to_string(ino) + ") is already opened with RW mode."),
              1u);
    EXPECT_TRUE(NotPending("DBFS/x"));
    uint32_t ro = 0;
    ASSERT_EQ(Open("/x", kFileOpenReadOnly, &ro), 0);
    EXPECT_EQ(Counts(ino).rw_ref, 1u);
    EXPECT_EQ(Counts(ino).ro_ref, 1u);
    EXPECT_EQ(sim_.CallCount(kOpenInode), 2u);
    EXPECT_EQ(client_->CloseFile(ro), 0);
    EXPECT_EQ(client_->CloseFile(rw), 0);
    EXPECT_TRUE(NoneOpen());
}

// The first open waits on its OpenInode answer past the path's 5 s hold; a
// second read-write open of the path is admitted then and meets the count
// the first reserved at its check.
TEST_F(FileOpenTest, AReadWriteOpenAdmittedAfterTheHoldMeetsTheFirstOnesReservation) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/r", ::streamfs::FILE));
    const uint64_t ino = Ino("DBFS/r");
    for (const int first_code : {0, int{error::kErrorInodeIsWritingByOtherClient}}) {
        SCOPED_TRACE(first_code);
        tools::SimFault held = MdsFault(kOpenInode, first_code, 1);
        held.withhold = true;
        sim_.AddFault(held);
        AsyncOpen first(*client_, fs_id_, "/r", kFileOpenReadWrite);
        ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
        clock_.Advance(5000 * kNsPerMs + 1);
        EXPECT_EQ(Open("/r", kFileOpenReadWrite), error::kErrorCanNotOpenAInodeWith);
        sim_.ReleaseWithheld();
        EXPECT_EQ(first.Result(), first_code);
        EXPECT_EQ(Counts(ino).rw_ref, first_code == 0 ? 1u : 0u);
        if (first_code == 0) {
            EXPECT_EQ(client_->CloseFile(first.fd()), 0);
        } else {
            // The failed open gave its count back: a new one goes through.
            uint32_t fd = 0;
            ASSERT_EQ(Open("/r", kFileOpenReadWrite, &fd), 0);
            EXPECT_EQ(client_->CloseFile(fd), 0);
        }
        EXPECT_TRUE(NoneOpen());
        sim_.ClearFaults();
    }
}

TEST_F(FileOpenTest, AnInodeHeldByAnotherClientIsRefusedWithoutAClose) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/o", ::streamfs::FILE));
    const std::string self = "/proc/self/exe";
    test::ReadyPeer peer({self, "--gtest_filter=OpenPeer.DISABLED_HoldsAFileReadWrite",
                          "--gtest_also_run_disabled_tests", "--open-peer-master=" + sim_.Address(tools::Master(0)),
                          "--open-peer-path=/o"});
    ASSERT_EQ(peer.ready().substr(0, 5), "ready") << "the peer did not open the file";
    const uint64_t ino = Ino("DBFS/o");
    EXPECT_NE(AtMds(ino).rw_holder, 0u);
    EXPECT_NE(AtMds(ino).rw_holder, MyId());
    sim_.ClearCalls();
    EXPECT_EQ(Open("/o", kFileOpenReadWrite), error::kErrorInodeIsWritingByOtherClient);
    EXPECT_EQ(sim_.CallCount(kClose), 0u);
    EXPECT_TRUE(NoneOpen());
    EXPECT_TRUE(NotPending("DBFS/o"));
    // A reader is not kept out.
    uint32_t fd = 0;
    ASSERT_EQ(Open("/o", kFileOpenReadOnly, &fd), 0);
    EXPECT_EQ(client_->CloseFile(fd), 0);
    EXPECT_EQ(peer.Stop(), 0);
    EXPECT_EQ(AtMds(ino).rw_holder, 0u);
}

// The other client of the case above, in a process of its own: it opens the
// file read-write, prints its ready line and holds the file until its
// standard input closes.
TEST(OpenPeer, DISABLED_HoldsAFileReadWrite) {
    std::string master;
    std::string path;
    for (const std::string& a : ::testing::internal::GetArgvs()) {
        if (a.rfind("--open-peer-master=", 0) == 0) master = a.substr(19);
        if (a.rfind("--open-peer-path=", 0) == 0) path = a.substr(17);
    }
    ASSERT_FALSE(master.empty());
    testing::StartProcessWide();
    ClientConfigs::GetInstance()->cc_options->fm_addr_list = {master};
    ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
    auto client = Client::CreateInstance("openpeer");
    client->Start();
    ASSERT_TRUE(WaitFor([&] { return client->state() == Client::kStateRunning; }));
    uint32_t id = 0;
    ASSERT_EQ(client->MountFS("DBFS", id), 0);
    uint32_t fd = 0;
    ASSERT_EQ(client->OpenFile(id, path, fd, kFileOpenReadWrite), 0);
    std::cout << "ready" << std::endl;
    // The reader of the ready line stops reading there.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    EXPECT_EQ(client->CloseFile(fd), 0);
    client->Stop();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(FileOpenTest, ALostOpenAnswerIsFollowedByACloseAndTheRerunOpens) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/l", ::streamfs::FILE));
    const uint64_t ino = Ino("DBFS/l");
    // Long enough for every other call on a loaded machine.
    settings_->configs->sfs_client_brpc_timeout_ms = 1500;
    tools::SimFault slow = MdsFault(kOpenInode, 0, 1);
    slow.delay_ms = 60000;  // served at once, answered past the time-out (dropped at the stop)
    sim_.AddFault(slow);
    AsyncOpen open(*client_, fs_id_, "/l", kFileOpenReadWrite);
    // The undo is over (the count given back after the close): the pause is
    // the retry loop's.
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kClose) >= 1 && Counts(ino).rw_ref == 0 && Paused(); }));
    EXPECT_EQ(sim_.CallCount(kClose), 1u);
    EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kOpenInode, kClose}));
    // The close came before the error: nothing is held meanwhile.
    EXPECT_EQ(AtMds(ino).rw_holder, 0u);
    EXPECT_FALSE(open.Done());
    clock_.Advance(1000 * kNsPerMs);
    EXPECT_EQ(open.Result(), 0);
    EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kOpenInode, kClose, kQuery, kOpenInode}));
    EXPECT_EQ(AtMds(ino).rw_holder, MyId());
    EXPECT_EQ(AtMds(ino).rw_refs, 1u);
    EXPECT_EQ(client_->CloseFile(open.fd()), 0);
}

TEST_F(FileOpenTest, NoDescriptorLeftClosesTheInodeAndLeavesNoPendingOpen) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/d", ::streamfs::FILE));
    const uint64_t ino = Ino("DBFS/d");
    for (const FileOpenMode mode : {kFileOpenReadOnly, kFileOpenReadWrite}) {
        SCOPED_TRACE(mode);
        sim_.ClearCalls();
        tools::SimFault held = MdsFault(kOpenInode, 0, 1);
        held.withhold = true;
        sim_.AddFault(held);
        AsyncOpen open(*client_, fs_id_, "/d", mode);
        ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
        // The last descriptor goes while the open waits.
        OnClient([&] { client_->SetMaxFdsForTest(0); });
        sim_.ReleaseWithheld();
        EXPECT_EQ(open.Result(), error::kErrorReachedMaxOpenedFileNumber);
        OnClient([&] { client_->SetMaxFdsForTest(0xFFFFFFFF); });
        EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kOpenInode, kClose}));
        const auto closes = sim_.Calls(kClose);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(static_cast<const ::streamfs::CloseFileRequest&>(*closes[0].request).mode(),
                  static_cast<::streamfs::INodeOpenMode>(mode));
        EXPECT_EQ(AtMds(ino).rw_holder, 0u);
        EXPECT_EQ(AtMds(ino).ro_refs, 0u);
        EXPECT_TRUE(NoneOpen());
        EXPECT_TRUE(NotPending("DBFS/d"));
        sim_.ClearFaults();
    }
}

TEST_F(FileOpenTest, AReadWriteOpenSealsEveryChunkAndAReadOnlyOneFetchesTheirLengths) {
    uint32_t fd = 0;
    ASSERT_EQ(Open("/c", kFileOpenReadWrite, &fd), 0);
    const uint64_t ino = Ino("DBFS/c");
    const uint64_t a = mem_->AddChunk("abc");
    const uint64_t b = mem_->AddChunk("de");
    const uint64_t s = mem_->AddChunk("z", true);
    // The chunks as an append registers them: empty and unsealed.
    Inode listed;
    listed.i_no = ino;
    listed.chunks = {{s, 1, true}, {a, 0, false}, {b, 0, false}};
    ASSERT_EQ(RunInodeCall<CoDealUpdateInodeRequestBRPC_MDS>(ino, listed), 0);
    ASSERT_EQ(client_->CloseFile(fd), 0);

    ASSERT_EQ(Open("/c", kFileOpenReadOnly, &fd), 0);
    Inode seen = OpenedInode(fd);
    ASSERT_EQ(seen.chunks.size(), 3u);
    EXPECT_EQ(seen.chunks[1].chunk_len, 3u);
    EXPECT_FALSE(seen.chunks[1].is_sealed);
    EXPECT_EQ(seen.chunks[2].chunk_len, 2u);
    EXPECT_FALSE(mem_->GetChunk(a)->sealed);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kQuery), 2u);
    ASSERT_EQ(client_->CloseFile(fd), 0);

    ASSERT_EQ(Open("/c", kFileOpenReadWrite, &fd), 0);
    seen = OpenedInode(fd);
    ASSERT_EQ(seen.chunks.size(), 3u);
    for (const auto& c : seen.chunks) EXPECT_TRUE(c.is_sealed) << c.chunk_id;
    EXPECT_EQ(seen.chunks[1].chunk_len, 3u);
    EXPECT_EQ(seen.chunks[2].chunk_len, 2u);
    EXPECT_TRUE(mem_->GetChunk(a)->sealed);
    EXPECT_TRUE(mem_->GetChunk(b)->sealed);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 2u);
    ASSERT_EQ(client_->CloseFile(fd), 0);
}

TEST_F(FileOpenTest, ADataMapLongerThan32BitsIsRefusedAndTheInodeClosed) {
    uint32_t fd = 0;
    ASSERT_EQ(Open("/big", kFileOpenReadWrite, &fd), 0);
    const uint64_t ino = Ino("DBFS/big");
    Inode listed;
    listed.i_no = ino;
    // Sealed: no chunk-store call changes them; 2^32 + 4 bytes in all.
    listed.chunks = {{201, 0x80000000u, true}, {202, 0x80000004u, true}};
    ASSERT_EQ(RunInodeCall<CoDealUpdateInodeRequestBRPC_MDS>(ino, listed), 0);
    ASSERT_EQ(client_->CloseFile(fd), 0);
    for (FileOpenMode mode : {kFileOpenReadOnly, kFileOpenReadWrite}) {
        SCOPED_TRACE(static_cast<int>(mode));
        sim_.ClearCalls();
        fd = 0xFFFFFFFF;
        EXPECT_EQ(Open("/big", mode, &fd), error::kErrorWrongParameters);
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_TRUE(NoneOpen());
        EXPECT_TRUE(NotPending("DBFS/big"));
        // The server holds nothing for this client.
        EXPECT_EQ(sim_.CallCount(kClose), 1u);
        const tools::SimInode at = AtMds(ino);
        EXPECT_EQ(at.rw_holder, 0u);
        EXPECT_EQ(at.rw_refs, 0u);
        EXPECT_EQ(at.ro_refs, 0u);
    }
}

// A read-write open whose seal of the inode's chunks fails once (step 9,
// after the inode open) undoes itself and gives its count back: the rerun
// after the pause opens instead of meeting its own count (12536).
TEST_F(FileOpenTest, AFailedSealAfterTheInodeOpenGivesTheCountBackForTheRerun) {
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    uint32_t fd = 0;
    ASSERT_EQ(Open("/s", kFileOpenReadWrite, &fd), 0);
    const uint64_t ino = Ino("DBFS/s");
    const uint64_t a = mem_->AddChunk("abc");
    Inode listed;
    listed.i_no = ino;
    listed.chunks = {{a, 0, false}};
    ASSERT_EQ(RunInodeCall<CoDealUpdateInodeRequestBRPC_MDS>(ino, listed), 0);
    ASSERT_EQ(client_->CloseFile(fd), 0);
    MemChunkClient::Script fail;
    fail.ret = -error::kErrorConnectFail;
    mem_->PushScript(MemChunkClient::kSeal, fail);
    sim_.ClearCalls();
    ASSERT_EQ(Open("/s", kFileOpenReadWrite, &fd), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 2u);
    // Open, the undoing close, open again.
    EXPECT_EQ(MdsMethods(), (std::vector<std::string>{kQuery, kOpenInode, kClose, kQuery, kOpenInode}));
    EXPECT_EQ(Counts(ino).rw_ref, 1u);
    ASSERT_EQ(client_->CloseFile(fd), 0);
    EXPECT_TRUE(NoneOpen());
}

// A read-write open whose inode has no shard in the map (step 7, 12532
// after the count is taken) gives the count back: once the map routes the
// inode again, a read-write open succeeds.
TEST_F(FileOpenTest, AnUnroutedInodeAfterTheCountIsTakenGivesItBack) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/u", ::streamfs::FILE));
    const uint64_t ino = Ino("DBFS/u");
    ::streamfs::GetFsMapResponse answer;
    answer.set_r(0);
    *answer.mutable_fsmap_info() = sim_.Map("DBFS");
    const uint64_t ver = answer.fsmap_info().map_version();
    ::streamfs::GetFsMapResponse unrouted = answer;
    unrouted.mutable_fsmap_info()->clear_inodeprefix_list();
    unrouted.mutable_fsmap_info()->set_map_version(ver + 1);
    // The query's answer is held while the map loses the inode shards.
    sim_.AddFault([] {
        tools::SimFault f = MdsFault(kQuery, 0, 1);
        f.withhold = true;
        return f;
    }());
    AsyncOpen open(*client_, fs_id_, "/u", kFileOpenReadWrite);
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(20)));
    OnClient([&] { fs_->UpdateMapCB(0, &unrouted); });
    sim_.ReleaseWithheld();
    EXPECT_EQ(open.Result(), error::kErrorGetMdsInfoForParticularInode);
    EXPECT_EQ(Counts(ino).rw_ref, 0u);
    EXPECT_TRUE(NotPending("DBFS/u"));
    answer.mutable_fsmap_info()->set_map_version(ver + 2);
    OnClient([&] { fs_->UpdateMapCB(0, &answer); });
    uint32_t fd = 0;
    ASSERT_EQ(Open("/u", kFileOpenReadWrite, &fd), 0);
    EXPECT_EQ(Counts(ino).rw_ref, 1u);
    EXPECT_EQ(client_->CloseFile(fd), 0);
}

TEST_F(FileOpenTest, AFileThatStaysMissingAfterItsCreatesIsRetriedLater) {
    // The server keeps saying missing and then that it exists.
    sim_.AddFault(MdsFault(kQuery, error::kErrorFileIsNotExist, 0));
    AsyncOpen open(*client_, fs_id_, "/m", kFileOpenReadWrite);
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(sim_.CallCount(kQuery), 3u);
    EXPECT_EQ(sim_.CallCount(kCreate), 3u);
    EXPECT_TRUE(NotPending("DBFS/m"));
    EXPECT_FALSE(open.Done());
    sim_.ClearFaults();
    clock_.Advance(1000 * kNsPerMs);
    EXPECT_EQ(open.Result(), 0);
    EXPECT_EQ(sim_.CallCount(kQuery), 4u);
    EXPECT_EQ(client_->CloseFile(open.fd()), 0);
}

TEST_F(FileOpenTest, AnUndoingCloseWithABudgetOfZeroKeepsTrying) {
    ASSERT_TRUE(sim_.CreatePath("DBFS/z", ::streamfs::FILE));
    settings_->configs->sfs_client_max_close_retry = 0;
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    sim_.AddFault(MdsFault(kOpenInode, error::kErrorConnectFail, 1));
    sim_.AddFault(MdsFault(kClose, error::kErrorConnectFail, 5));
    uint32_t fd = 0;
    ASSERT_EQ(Open("/z", kFileOpenReadWrite, &fd), 0);
    EXPECT_EQ(sim_.CallCount(kClose), 6u);
    EXPECT_EQ(sim_.CallCount(kOpenInode), 2u);
    EXPECT_EQ(client_->CloseFile(fd), 0);
}

using FileOpenDeathTest = testing::StopTest<FileOpenTest>;

TEST_F(FileOpenDeathTest, AnUndoingCloseOutOfAttemptsEndsTheProcess) {
    EXPECT_EXIT(
        {
            ChildSetUp();
            settings_->configs->sfs_client_max_close_retry = 2;
            ASSERT_TRUE(sim_.CreatePath("DBFS/k", ::streamfs::FILE));
            sim_.AddFault(MdsFault(kOpenInode, error::kErrorConnectFail, 1));
            sim_.AddFault(MdsFault(kClose, error::kErrorConnectFail, 0));
            Open("/k", kFileOpenReadWrite);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Inode lock may be legacied.");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
