// Sequential and positional reads over chunks of the in-memory chunk client:
// pieces inside one chunk each, empty chunks passed over, the piece limit,
// the end of the file, short and failed chunk reads, the position, the slow
// read's warning, and positional reads beside an append (the file's state,
// the chunk list growing under a read).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/file_rw_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::BlockingCall;
using testing::Bytes;
using testing::CountLogLines;
using testing::kNsPerMs;
using testing::MemChunkClient;
using testing::WaitFor;

class FileReadTest : public testing::FileRwTest {
protected:
    uint64_t Reads() const { return mem_->submitted(MemChunkClient::kRead); }
};

// Chunks of 64 KiB, for cases that fill them.
class FileReadSmallChunkTest : public FileReadTest {
protected:
    FileReadSmallChunkTest() { chunk_size_ = 65536; }
};

TEST_F(FileReadTest, PiecesStayInsideOneChunkAndEmptyChunksArePassedOver) {
    const std::string a = Bytes(100, 1), b = Bytes(50, 2), big = Bytes(3 * 1048576 + 10, 3);
    const uint32_t fd = Inject({Chunk(a), Chunk(""), Chunk(b, false), Chunk(big)});
    const std::string all = a + b + big;
    struct Case {
        uint32_t ofs, len;
        uint64_t reads;
    } cases[] = {
        {90, 30, 2},                 // across the border, the empty chunk between skipped
        {0, 100, 1},                 // exactly the first chunk
        {100, 50, 1},                // the chunk after the empty one
        {150, 3 * 1048576, 3},       // 3 MiB inside one chunk: three 1 MiB reads
        {0, 150 + 1048576, 3},       // three chunks
        {150 + 3 * 1048576, 100, 1}, // runs past the end: the bytes up to it
    };
    for (const Case& c : cases) {
        const uint64_t before = Reads();
        std::string out;
        EXPECT_EQ(PRead(fd, c.ofs, c.len, &out), 0) << c.ofs;
        EXPECT_EQ(out, all.substr(c.ofs, c.len)) << c.ofs;
        EXPECT_EQ(Reads() - before, c.reads) << c.ofs;
    }
}

TEST_F(FileReadTest, AtOrPastTheEndReadsNothing) {
    test::LogCapture log;
    const uint32_t fd = Inject({Chunk(Bytes(64, 1))});
    for (uint32_t ofs : {64u, 65u, 1000000u}) {
        std::string out = "x";
        EXPECT_EQ(PRead(fd, ofs, 10, &out), 0);
        EXPECT_EQ(out, "");
    }
    std::string out;
    EXPECT_EQ(PRead(fd, 3, 0, &out), 0);
    EXPECT_EQ(Reads(), 0u);
    const std::string ino = std::to_string(inj_ino_);
    EXPECT_EQ(CountLogLines(log, 1, "Cannot map offset=64 to file(i_no=" + ino + "), return null."), 1u);
    EXPECT_EQ(CountLogLines(log, 1, "Read 0 from file(i_no=" + ino + "). offset=3, request_len=0"), 1u);
    // A sequential read there leaves the position alone.
    ASSERT_EQ(client_->Seek(fd, 64), 0);
    uint32_t got = 1;
    char buf[8];
    EXPECT_EQ(client_->Read(fd, sizeof buf, buf, &got), 0);
    EXPECT_EQ(got, 0u);
    uint32_t pos = 0;
    ASSERT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), 0);
    EXPECT_EQ(pos, 64u);
}

TEST_F(FileReadTest, AWrongCountEndsTheReadWithOnlyTheEarlierPieces) {
    test::LogCapture log;
    const std::string a = Bytes(100, 1), b = Bytes(100, 2);
    const uint32_t fd = Inject({Chunk(a), Chunk(b)});
    for (int32_t extra : {-1, 5}) {
        mem_->PushScript(MemChunkClient::kRead, {});
        MemChunkClient::Script wrong;
        wrong.read_extra = extra;
        mem_->PushScript(MemChunkClient::kRead, wrong);
        std::string out;
        EXPECT_EQ(PRead(fd, 50, 100, &out), error::kErrorBadReadLength);
        EXPECT_EQ(out, a.substr(50)) << extra;
    }
    EXPECT_EQ(CountLogLines(log, 3, "Expected to read 50 bytes from FileChunk(chunk_id="), 2u);
    EXPECT_EQ(Reads(), 4u);  // final: no rerun
}

TEST_F(FileReadTest, AFailedChunkReadRerunsFromTheOffsetAfterThePause) {
    test::LogCapture log;
    const std::string a = Bytes(100, 1), b = Bytes(100, 2);
    const uint32_t fd = Inject({Chunk(a), Chunk(b)});
    mem_->PushScript(MemChunkClient::kRead, {});
    MemChunkClient::Script fail;
    fail.ret = -error::kErrorChunkServerAcquireVerifyRecoveryTransaction;  // whatever the code: 12535
    mem_->PushScript(MemChunkClient::kRead, fail);
    std::string out;
    BlockingCall read([&] { return PRead(fd, 10, 150, &out); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(Reads(), 2u);
    EXPECT_EQ(CountLogLines(log, 3, "Failed to read 60bytes from FileChunk(chunk_id="), 1u);
    NotBefore(1000, [&] { return !read.Done(); });
    EXPECT_EQ(read.Result(), 0);
    EXPECT_EQ(out, (a + b).substr(10, 150));
    EXPECT_EQ(Reads(), 4u);  // both pieces again
}

TEST_F(FileReadTest, ASequentialReadHasTheRetryBudgetOfAPositionalOne) {
    settings_->configs->sfs_client_op_max_retry = 3;
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    const uint32_t fd = Inject({Chunk(Bytes(100, 5))});
    ASSERT_EQ(client_->Seek(fd, 10), 0);
    // As many failing chunk reads as a retry loop inside a retry loop takes.
    MemChunkClient::Script fail;
    fail.ret = -error::kErrorConnectFail;
    for (int i = 0; i < 9; ++i) mem_->PushScript(MemChunkClient::kRead, fail);
    std::string buf(50, '\0');
    uint32_t got = 0;
    EXPECT_EQ(client_->Read(fd, 50, buf.data(), &got), error::kErrorOpNeedToBeRetried);
    EXPECT_EQ(Reads(), 3u);
    uint32_t pos = 0;
    ASSERT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), 0);
    EXPECT_EQ(pos, 10u);
    // The positional reads take 3 each, as the sequential one did.
    for (uint64_t total : {6u, 9u}) {
        EXPECT_EQ(client_->PRead(fd, 10, 50, buf.data(), &got), error::kErrorOpNeedToBeRetried);
        EXPECT_EQ(Reads(), total);
    }
    EXPECT_EQ(client_->Read(fd, 50, buf.data(), &got), 0);
    EXPECT_EQ(got, 50u);
}

TEST_F(FileReadTest, SequentialReadsMoveThePositionByWhatTheyRead) {
    const std::string all = Bytes(300, 4);
    const uint32_t fd = Inject({Chunk(all.substr(0, 120)), Chunk(all.substr(120))});
    ASSERT_EQ(client_->Seek(fd, 7), 0);
    std::string got;
    for (uint32_t n : {100u, 50u, 1000u}) {
        std::string buf(n, '\0');
        uint32_t read = 0;
        ASSERT_EQ(client_->Read(fd, n, buf.data(), &read), 0);
        got += buf.substr(0, read);
    }
    EXPECT_EQ(got, all.substr(7));
    uint32_t pos = 0;
    ASSERT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), 0);
    EXPECT_EQ(pos, 300u);
    // A failed read leaves it where it was.
    ASSERT_EQ(client_->Seek(fd, 10), 0);
    MemChunkClient::Script wrong;
    wrong.read_extra = -1;
    mem_->PushScript(MemChunkClient::kRead, wrong);
    char buf[20];
    uint32_t read = 0;
    EXPECT_EQ(client_->Read(fd, sizeof buf, buf, &read), error::kErrorBadReadLength);
    ASSERT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), 0);
    EXPECT_EQ(pos, 10u);
}

// Two sequential reads on one descriptor started before either has run: the
// first marks the file from its admission on, so the second is refused
// (12517) instead of reading from the same position.
TEST_F(FileReadTest, ASecondSequentialReadWhileOneIsUnderWayIsRefused) {
    const std::string all = Bytes(200, 3);
    const uint32_t fd = Inject({Chunk(all)});
    std::string bufs[2] = {std::string(100, '\0'), std::string(100, '\0')};
    int results[2] = {-1, -1};
    std::atomic<int> done{0};
    OnClient([&] {
        for (int i = 0; i < 2; ++i) {
            auto ctx = std::make_shared<ReadAsyncContext>(client_);
            ctx->length = 100;
            ctx->buf = bufs[i].data();
            ctx->cb = [&results, &done, i](AsyncContext* c, void*) {
                results[i] = c->ret;
                done.fetch_add(1);
            };
            file_->ReadAsync(ctx);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return done.load() == 2; }));
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(bufs[0], all.substr(0, 100));
    EXPECT_EQ(results[1], error::kErrorFileIsReading);
    uint32_t pos = 0;
    ASSERT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), 0);
    EXPECT_EQ(pos, 100u);
    EXPECT_EQ(State(), kFileIdle);
    // The next one reads on from there.
    std::string buf(100, '\0');
    uint32_t got = 0;
    ASSERT_EQ(client_->Read(fd, 100, buf.data(), &got), 0);
    EXPECT_EQ(buf, all.substr(100));
}

TEST_F(FileReadTest, APieceLimitOfZeroStandsForTheDefault) {
    test::LogCapture log;
    settings_->configs->sfs_client_max_read_io_size = 0;
    const std::string big = Bytes(1048576 + 1000, 5);
    const uint32_t fd = Inject({Chunk(big)});
    std::string out;
    EXPECT_EQ(PRead(fd, 0, static_cast<uint32_t>(big.size()), &out), 0);
    EXPECT_EQ(out, big);
    EXPECT_EQ(Reads(), 2u);
    EXPECT_EQ(CountLogLines(log, 3, "sfs_client_max_read_io_size is 0; 1048576 is used instead."), 1u);
    // Only the low 32 bits count.
    settings_->configs->sfs_client_max_read_io_size = (uint64_t{1} << 32) | 400;
    EXPECT_EQ(PRead(fd, 0, 1000, &out), 0);
    EXPECT_EQ(Reads(), 5u);
}

TEST_F(FileReadTest, ASlowChunkReadIsLogged) {
    test::LogCapture log;
    const uint32_t fd = Inject({Chunk(Bytes(100, 1))});
    MemChunkClient::Script held;
    held.hold = true;
    mem_->PushScript(MemChunkClient::kRead, held);
    std::string out;
    BlockingCall read([&] { return PRead(fd, 0, 100, &out); });
    ASSERT_TRUE(WaitFor([&] { return mem_->pending() == 1; }));
    clock_.Advance(51 * kNsPerMs);
    mem_->ReleaseHeld();
    EXPECT_EQ(read.Result(), 0);
    EXPECT_EQ(CountLogLines(log, 3,
                            "51ms was costed for PREAD. inode_no = " + std::to_string(inj_ino_) +
                                " data_length = 100 ret = 0"),
              1u);
    // 50 ms is not slow.
    mem_->PushScript(MemChunkClient::kRead, held);
    BlockingCall again([&] { return PRead(fd, 0, 100, &out); });
    ASSERT_TRUE(WaitFor([&] { return mem_->pending() == 1; }));
    clock_.Advance(50 * kNsPerMs);
    mem_->ReleaseHeld();
    EXPECT_EQ(again.Result(), 0);
    EXPECT_EQ(CountLogLines(log, 3, "ms was costed for PREAD."), 1u);
}

// A positional read admitted during an append leaves the append's state
// alone, and both see the right bytes.
TEST_F(FileReadSmallChunkTest, APositionalReadBesideAnAppendKeepsTheAppendsState) {
    const uint32_t fd = OpenRw();
    const std::string first = Bytes(1000, 1), second = Bytes(500, 2);
    ASSERT_EQ(Append(fd, first), 0);
    // Parked: the read's completions are not held back behind it.
    MemChunkClient::Script parked;
    parked.park = true;
    mem_->PushScript(MemChunkClient::kAppend, parked);
    BlockingCall append([&] { return Append(fd, second); });
    ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
    EXPECT_EQ(State(), kFileAppending);
    std::string out;
    EXPECT_EQ(PRead(fd, 100, 900, &out), 0);
    EXPECT_EQ(out, first.substr(100));
    EXPECT_EQ(State(), kFileAppending);
    // A second append is still refused.
    EXPECT_EQ(Append(fd, "x"), error::kErrorFileIsAppending);
    mem_->ReleaseParked();
    EXPECT_EQ(append.Result(), 0);
    EXPECT_EQ(State(), kFileIdle);
    EXPECT_EQ(PRead(fd, 0, 2000, &out), 0);
    EXPECT_EQ(out, first + second);
    EXPECT_EQ(State(), kFileIdle);
}

// Two positional reads in flight: the first to end leaves the file reading,
// the last leaves it idle.
TEST_F(FileReadTest, TheLastPositionalReadInFlightLeavesTheFileIdle) {
    const std::string a = Bytes(100, 1);
    const uint32_t fd = Inject({Chunk(a)});
    MemChunkClient::Script parked;
    parked.park = true;
    mem_->PushScript(MemChunkClient::kRead, parked);
    std::string out1, out2;
    BlockingCall r1([&] { return PRead(fd, 0, 100, &out1); });
    ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
    EXPECT_EQ(State(), kFileReading);
    EXPECT_EQ(PRead(fd, 50, 50, &out2), 0);
    EXPECT_EQ(out2, a.substr(50));
    EXPECT_EQ(State(), kFileReading);
    // Appends and sequential reads wait for an idle file.
    EXPECT_EQ(Append(fd, "x"), error::kErrorFileIsReading);
    char buf[4];
    uint32_t got = 0;
    EXPECT_EQ(client_->Read(fd, sizeof buf, buf, &got), error::kErrorFileIsReading);
    EXPECT_EQ(mem_->ReleaseParked(), 1u);
    EXPECT_EQ(r1.Result(), 0);
    EXPECT_EQ(out1, a);
    EXPECT_EQ(State(), kFileIdle);
}

TEST_F(FileReadTest, APositionalReadOfAClosedFileIsRefused) {
    const uint32_t fd = Inject({Chunk(Bytes(10, 1))});
    ASSERT_EQ(client_->CloseFile(fd), 0);
    ASSERT_EQ(State(), kFileNotOpened);
    std::atomic<int> r{-1};
    auto ctx = std::make_shared<PReadAsyncContext>(client_);
    char buf[10];
    ctx->length = 10;
    ctx->buf = buf;
    ctx->cb = [&r](AsyncContext* c, void*) { r.store(c->ret); };
    OnClient([&] { file_->PReadAsync(ctx); });
    ASSERT_TRUE(WaitFor([&] { return r.load() != -1; }));
    EXPECT_EQ(r.load(), error::kErrorFileIsNotOpened);
    EXPECT_EQ(Reads(), 0u);
    EXPECT_EQ(State(), kFileNotOpened);
}

// An append that adds a chunk while a positional read waits for its piece:
// the read goes on with its own copy of the chunk's entry (under ASan a
// pointer into the old list would show).
TEST_F(FileReadSmallChunkTest, TheChunkListGrowingUnderAReadIsHarmless) {
    test::LogCapture log;
    const uint32_t fd = OpenRw();
    const std::string a = Bytes(65536, 1);
    ASSERT_EQ(Append(fd, a), 0);  // fills the first chunk: sealed
    ASSERT_EQ(Chunks().size(), 1u);
    OnClient([&] { fs_->CleanFreeChunks(); });
    MemChunkClient::Script held;
    held.hold = true;
    mem_->PushScript(MemChunkClient::kAlloc, held);
    BlockingCall append([&] { return Append(fd, "tail"); });
    ASSERT_TRUE(WaitFor([&] { return State() == kFileAllocating && mem_->pending() == 1; }));
    MemChunkClient::Script parked;
    parked.park = true;
    parked.read_extra = -1;
    mem_->PushScript(MemChunkClient::kRead, parked);
    std::string out;
    BlockingCall read([&] { return PRead(fd, 10, 20, &out); });
    ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
    EXPECT_EQ(State(), kFileAllocating);
    mem_->ReleaseHeld();
    EXPECT_EQ(append.Result(), 0);
    EXPECT_EQ(Chunks().size(), 2u);
    mem_->ReleaseParked();
    EXPECT_EQ(read.Result(), error::kErrorBadReadLength);
    EXPECT_EQ(CountLogLines(log, 3,
                            "Expected to read 20 bytes from FileChunk(chunk_id=" +
                                std::to_string(Chunks()[0].chunk_id) + ", len=65536, is_sealed=true) but 19"),
              1u);
    EXPECT_EQ(State(), kFileIdle);
    EXPECT_EQ(PRead(fd, 65530, 100, &out), 0);
    EXPECT_EQ(out, a.substr(65530) + "tail");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
