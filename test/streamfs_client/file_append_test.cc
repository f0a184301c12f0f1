// Appends over chunks of 64 KiB in the in-memory chunk client, with the inode
// updates at the simulated metadata servers: pieces, chunk switches and
// seals, failed pieces and what their seals report, the consecutive-failure
// bound, reruns that continue, the order of registration and first byte,
// the inode update's retries and stop, the seal's retries and stop, the
// 32-bit file length, and the read-only file.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/error/error_code.h"
#include "streamfs_client/file_rw_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::BlockingCall;
using testing::Bytes;
using testing::CountLogLines;
using testing::MdsFault;
using testing::MemChunkClient;
using testing::WaitFor;

constexpr uint32_t kC = 65536;
constexpr const char* kUpdate = "DealUpdateInodeRequest";

class FileAppendTest : public testing::FileRwTest {
protected:
    FileAppendTest() { chunk_size_ = kC; }
    void SetUp() override {
        FileRwTest::SetUp();
        fd_ = OpenRw();
        ino_ = Ino("DBFS/f");
    }
    uint64_t Appends() const { return mem_->submitted(MemChunkClient::kAppend); }
    static MemChunkClient::Script Fail(int code, bool lands = false) {
        MemChunkClient::Script s;
        s.ret = -code;
        s.lands = lands;
        return s;
    }
    std::string ReadAll() {
        std::string out;
        EXPECT_EQ(PRead(fd_, 0, 4 * kC * 16, &out), 0);
        return out;
    }

    uint32_t fd_ = 0;
    uint64_t ino_ = 0;
};

TEST_F(FileAppendTest, AZeroLengthAppendTouchesNothingAndAReadOnlyFileRefuses) {
    uint32_t n = 7;
    EXPECT_EQ(Append(fd_, "", &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Appends(), 0u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), 0u);
    EXPECT_EQ(sim_.CallCount(kUpdate), 0u);

    test::LogCapture log;
    ASSERT_TRUE(sim_.CreatePath("DBFS/ro", ::streamfs::FILE));
    uint32_t ro = 0;
    ASSERT_EQ(client_->OpenFile(fs_id_, "/ro", ro, kFileOpenReadOnly), 0);
    for (const std::string& data : {std::string(), std::string("abc")}) {
        EXPECT_EQ(Append(ro, data, &n), error::kErrorNoWriteAuth);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(Appends(), 0u);
    EXPECT_EQ(CountLogLines(log, 3, "Error open mode found when appending inode(id="), 2u);
}

TEST_F(FileAppendTest, APieceWithoutRoomGoesWholeIntoANewChunk) {
    const uint32_t k = 100;
    const std::string a = Bytes(kC - k, 1), b = Bytes(k + 1, 2);
    ASSERT_EQ(Append(fd_, a), 0);
    ASSERT_EQ(Append(fd_, b), 0);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_len, kC - k);
    EXPECT_TRUE(chunks[0].is_sealed);
    EXPECT_EQ(mem_->GetChunk(chunks[0].chunk_id)->data, a);
    EXPECT_TRUE(mem_->GetChunk(chunks[0].chunk_id)->sealed);
    EXPECT_EQ(chunks[1].chunk_len, k + 1);
    EXPECT_EQ(mem_->GetChunk(chunks[1].chunk_id)->data, b);
    // The second registration carried the first chunk as sealed.
    const tools::SimInode at = AtMds(ino_);
    ASSERT_EQ(at.data_map.size(), 2);
    EXPECT_EQ(at.data_map[0].chunk_len(), kC - k);
    EXPECT_TRUE(at.data_map[0].is_seal());
    EXPECT_EQ(at.data_map[1].chunk_len(), 0u);
    EXPECT_EQ(sim_.CallCount(kUpdate), 2u);
    EXPECT_EQ(ReadAll(), a + b);
}

TEST_F(FileAppendTest, AnExactFillSealsAtOnce) {
    test::LogCapture log;
    const std::string a = Bytes(kC, 1), b = Bytes(10, 2);
    ASSERT_EQ(Append(fd_, a), 0);
    auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].is_sealed);
    EXPECT_TRUE(mem_->GetChunk(chunks[0].chunk_id)->sealed);
    EXPECT_EQ(CountLogLines(log, 0, " returns r=0. We need to switch another one to append file data. ofs=0, "), 1u);
    ASSERT_EQ(Append(fd_, b), 0);
    EXPECT_EQ(Chunks().size(), 2u);
    EXPECT_EQ(ReadAll(), a + b);
}

TEST_F(FileAppendTest, PiecesOfTheLimitWithTheirBufferOffsets) {
    test::LogCapture log;
    settings_->configs->sfs_client_max_append_io_size = 16384;
    const std::string a = Bytes(100, 3), b = Bytes(40000, 4);
    ASSERT_EQ(Append(fd_, a), 0);
    uint32_t n = 0;
    ASSERT_EQ(Append(fd_, b, &n), 0);
    EXPECT_EQ(n, 40000u);
    EXPECT_EQ(Appends(), 4u);
    // The success lines of the pieces: "ofs=" is the offset in the caller's buffer.
    auto pieces = [&](const std::string& size, const std::string& ofs) {
        size_t lines = 0;
        for (const auto& l : log.Lines()) {
            lines += l.message.find("] Append " + size + " bytes of data to Inode(i_no=") != std::string::npos &&
                     l.message.find("). ofs=" + ofs + ", FileChunk(") != std::string::npos;
        }
        return lines;
    };
    EXPECT_EQ(pieces("100", "0"), 1u);
    EXPECT_EQ(pieces("16384", "0"), 1u);
    EXPECT_EQ(pieces("16384", "16384"), 1u);
    EXPECT_EQ(pieces("7232", "32768"), 1u);
    EXPECT_EQ(ReadAll(), a + b);
    // 0 stands for the default (1 MiB, above the chunk size here).
    settings_->configs->sfs_client_max_append_io_size = 0;
    ASSERT_EQ(Append(fd_, Bytes(10, 5)), 0);
    EXPECT_EQ(CountLogLines(log, 3, "sfs_client_max_append_io_size is 0; 1048576 is used instead."), 1u);
}

TEST_F(FileAppendTest, BytesOfAFailedPieceThatLandedCountOnce) {
    const std::string a = Bytes(1000, 1), b = Bytes(3000, 2);
    ASSERT_EQ(Append(fd_, a), 0);
    settings_->configs->sfs_client_max_append_io_size = 1000;
    mem_->PushScript(MemChunkClient::kAppend, {});
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail, true));
    uint32_t n = 0;
    ASSERT_EQ(Append(fd_, b, &n), 0);
    EXPECT_EQ(n, 3000u);
    // 1000 + 2000 bytes in the first chunk, sealed there; the rest in a new one.
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_len, 3000u);
    EXPECT_TRUE(chunks[0].is_sealed);
    EXPECT_EQ(chunks[1].chunk_len, 1000u);
    EXPECT_EQ(Appends(), 4u);
    EXPECT_EQ(Stored(), a + b);
    EXPECT_EQ(ReadAll(), a + b);
}

TEST_F(FileAppendTest, ARerunWritesOnlyWhatIsMissing) {
    settings_->configs->sfs_client_max_append_io_size = 1000;
    mem_->PushScript(MemChunkClient::kAppend, {});
    mem_->PushScript(MemChunkClient::kAppend, {});
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    const std::string a = Bytes(2500, 1);
    uint32_t n = 0;
    ASSERT_EQ(Append(fd_, a, &n), 0);
    EXPECT_EQ(n, 2500u);
    EXPECT_EQ(Appends(), 4u);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_len, 2000u);
    EXPECT_EQ(chunks[1].chunk_len, 500u);
    EXPECT_EQ(Stored(), a);
}

TEST_F(FileAppendTest, SevenFailuresAskForAnImmediateRerunTheEighthForAPause) {
    for (int i = 0; i < 8; ++i) mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    const std::string a = Bytes(100, 1);
    BlockingCall append([&] { return Append(fd_, a); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(Appends(), 8u);
    EXPECT_EQ(Chunks().size(), 1u);  // nothing of the pieces anywhere: the chunk is kept
    NotBefore(1000, [&] { return !append.Done(); });
    EXPECT_EQ(append.Result(), 0);
    EXPECT_EQ(Appends(), 9u);
    EXPECT_EQ(ReadAll(), a);
    // After a success the count starts at 1: 7 failures reach the bound.
    for (int i = 0; i < 7; ++i) mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    settings_->configs->sfs_client_max_append_io_size = 50;
    mem_->PushScript(MemChunkClient::kAppend, {});
    for (int i = 0; i < 7; ++i) mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    const std::string b = Bytes(100, 2);
    BlockingCall second([&] { return Append(fd_, b); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(Appends(), 9u + 15u);
    NotBefore(1000, [&] { return !second.Done(); });
    EXPECT_EQ(second.Result(), 0);
    EXPECT_EQ(ReadAll(), a + b);
}

// The data path away for a while: every piece fails and nothing of it lands
// anywhere. The chunk is asked whether any shard holds a byte of it, kept,
// and appended to again: one chunk, one registration, no seal, over more
// failures than an immediate rerun covers; the bytes read back whole once
// the path is back, and later appends go on in the same chunk.
TEST_F(FileAppendTest, AChunkNoShardHoldsAByteOfIsKeptThroughAnOutage) {
    constexpr int kFailures = 12;  // past the 8 of the immediate reruns
    for (int i = 0; i < kFailures; ++i) mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkNeedSeal));
    const std::string a = Bytes(700, 1), b = Bytes(900, 2);
    const uint64_t allocs = mem_->submitted(MemChunkClient::kAlloc);
    BlockingCall append([&] { return Append(fd_, a); });
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    EXPECT_EQ(Appends(), 8u);
    for (uint64_t tried = 8; tried < kFailures; ++tried) {
        NotBefore(1000, [&] { return !append.Done(); });
        // The next attempt failed too and pauses again.
        ASSERT_TRUE(WaitFor([&] { return Appends() == tried + 1 && Paused(); }));
    }
    NotBefore(1000, [&] { return !append.Done(); });
    EXPECT_EQ(append.Result(), 0);
    EXPECT_EQ(Appends(), kFailures + 1u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kClearError), uint64_t{kFailures});
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 0u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), allocs + 1);  // the first batch of ids
    EXPECT_EQ(sim_.CallCount(kUpdate), 1u);
    ASSERT_EQ(Chunks().size(), 1u);
    ASSERT_EQ(Append(fd_, b), 0);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].chunk_len, a.size() + b.size());
    EXPECT_FALSE(chunks[0].is_sealed);
    EXPECT_EQ(sim_.CallCount(kUpdate), 1u);
    EXPECT_EQ(Stored(), a + b);
    EXPECT_EQ(ReadAll(), a + b);
}

// A kept chunk takes only its own request's retries of the same piece: a
// late copy of the failed piece writes the same bytes there. A request that
// gives up (out of attempts; after EndRetries, at once) leaves it sealed, so
// the next request's other bytes go to a new chunk.
TEST_F(FileAppendTest, ARequestThatGivesUpSealsTheChunkItKept) {
    struct Case {
        const char* name;
        bool end_retries;
        int failures;  // every one of the request's attempts
        int result;
    };
    for (const Case& c : {Case{"out of attempts", false, 3, error::kErrorOpNeedToBeRetriedImmediately},
                          Case{"EndRetries", true, 1, error::kErrorClientIsAlreadyReleased}}) {
        SCOPED_TRACE(c.name);
        fd_ = OpenRw(std::string("/gives-up-") + c.name);
        settings_->configs->sfs_client_op_max_retry = 3;
        if (c.end_retries) client_->EndRetries();
        const uint64_t seals = mem_->submitted(MemChunkClient::kSeal);
        const uint64_t clears = mem_->submitted(MemChunkClient::kClearError);
        for (int i = 0; i < c.failures; ++i) {
            mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkNeedSeal));
        }
        uint32_t n = 9;
        EXPECT_EQ(Append(fd_, Bytes(300, 1), &n), c.result);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kClearError), clears + c.failures);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals + 1);
        auto chunks = Chunks();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_TRUE(chunks[0].is_sealed);
        EXPECT_EQ(chunks[0].chunk_len, 0u);
        const std::string b = Bytes(500, 2);
        ASSERT_EQ(Append(fd_, b), 0);
        chunks = Chunks();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].chunk_len, 0u);
        EXPECT_EQ(chunks[1].chunk_len, b.size());
        EXPECT_EQ(ReadAll(), b);
    }
}

// While the request that kept a chunk pauses between attempts, the chunk is
// sealed before other bytes go to it: those of another request admitted in
// the pause, or a piece of another length (the limit changed meanwhile).
// The request then goes on in the new chunk.
TEST_F(FileAppendTest, OtherBytesThanTheFailedPiecesNeverGoToTheChunkKeptForIt) {
    for (const bool other_request : {true, false}) {
        SCOPED_TRACE(other_request ? "another request" : "another piece");
        fd_ = OpenRw(std::string("/other-") + (other_request ? "request" : "piece"));
        settings_->configs->sfs_client_max_append_io_size = 100;
        const uint64_t seals = mem_->submitted(MemChunkClient::kSeal);
        for (int i = 0; i < 8; ++i) mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkNeedSeal));
        const std::string a = Bytes(200, 3), b = Bytes(150, 4);
        BlockingCall append([&] { return Append(fd_, a); });
        ASSERT_TRUE(WaitFor([&] { return Paused(); }));
        ASSERT_EQ(Chunks().size(), 1u);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals);
        if (other_request) {
            ASSERT_EQ(Append(fd_, b), 0);
        } else {
            settings_->configs->sfs_client_max_append_io_size = 50;
        }
        NotBefore(1000, [&] { return !append.Done(); });
        EXPECT_EQ(append.Result(), 0);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals + 1);
        const auto chunks = Chunks();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_TRUE(chunks[0].is_sealed);
        EXPECT_EQ(chunks[0].chunk_len, 0u);
        EXPECT_EQ(ReadAll(), other_request ? b + a : a);
    }
}

// A chunk that may hold bytes somewhere is sealed and replaced as ever: the
// failed piece's bytes landed, a shard answers that it holds some, or a
// shard cannot be asked; and a chunk that holds bytes already is not asked.
TEST_F(FileAppendTest, AChunkAShardMayHoldBytesOfIsSealedAndReplaced) {
    struct Case {
        const char* name;
        bool lands;
        int clear;  // the clearing's scripted code, 0 for the chunk client's own verdict
    };
    for (const Case& c : {Case{"landed", true, 0}, Case{"a shard holds bytes", false, error::kErrorChunkNeedSeal},
                          Case{"a shard not asked", false, error::kErrorConnectFail}}) {
        SCOPED_TRACE(c.name);
        fd_ = OpenRw(std::string("/held-") + c.name);
        const size_t updates = sim_.CallCount(kUpdate);
        const uint64_t seals = mem_->submitted(MemChunkClient::kSeal);
        const uint64_t clears = mem_->submitted(MemChunkClient::kClearError);
        mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkNeedSeal, c.lands));
        if (c.clear != 0) mem_->PushScript(MemChunkClient::kClearError, Fail(c.clear));
        const std::string a = Bytes(300, 3);
        uint32_t n = 0;
        ASSERT_EQ(Append(fd_, a, &n), 0);
        EXPECT_EQ(n, 300u);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kClearError), clears + 1);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals + 1);
        auto chunks = Chunks();
        if (c.lands) {
            // The seal found the piece in the chunk: counted, nothing more to write.
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0].chunk_len, 300u);
            EXPECT_TRUE(chunks[0].is_sealed);
            EXPECT_EQ(sim_.CallCount(kUpdate), updates + 1);
        } else {
            ASSERT_EQ(chunks.size(), 2u);
            EXPECT_TRUE(chunks[0].is_sealed);
            EXPECT_EQ(chunks[0].chunk_len, 0u);
            EXPECT_EQ(chunks[1].chunk_len, 300u);
            EXPECT_EQ(sim_.CallCount(kUpdate), updates + 2);
        }
        EXPECT_EQ(ReadAll(), a);
        if (c.lands) continue;  // its chunk is sealed: the next piece goes to a fresh one
        // With bytes of its own, a chunk whose piece failed is sealed unasked.
        mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkNeedSeal));
        ASSERT_EQ(Append(fd_, "xyz"), 0);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kClearError), clears + 1);
        chunks = Chunks();
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_TRUE(chunks[1].is_sealed);
        EXPECT_EQ(chunks[1].chunk_len, 300u);
        EXPECT_EQ(ReadAll(), a + "xyz");
    }
}

TEST_F(FileAppendTest, TheStoresOwnCodes) {
    const std::string a = Bytes(300, 1), b = Bytes(300, 2);
    ASSERT_EQ(Append(fd_, a), 0);
    // 12302 empties the free-chunk pool before the chunk is sealed.
    size_t pooled = 0;
    OnClient([&] { pooled = fs_->free_chunks_.size(); });
    ASSERT_GT(pooled, 0u);
    const uint64_t allocs = mem_->submitted(MemChunkClient::kAlloc);
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorNoChunkToBeAppended));
    ASSERT_EQ(Append(fd_, b), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), allocs + 1);
    // 12115: the chunk is marked sealed; its seal answers 12132.
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorChunkIsAlreadySealed));
    ASSERT_EQ(Append(fd_, a), 0);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].chunk_len, 300u) << i;
    EXPECT_TRUE(chunks[0].is_sealed);
    EXPECT_TRUE(chunks[1].is_sealed);
    EXPECT_FALSE(chunks[2].is_sealed);
    EXPECT_EQ(ReadAll(), a + b + a);
}

TEST_F(FileAppendTest, ASealReportingBytesNotThisAppendsEndsIt) {
    test::LogCapture log;
    const std::string a = Bytes(500, 1);
    ASSERT_EQ(Append(fd_, a), 0);
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail, true));
    MemChunkClient::Script seal;
    seal.sealed_len = 500 + 200 + 1;
    mem_->PushScript(MemChunkClient::kSeal, seal);
    uint32_t n = 0;
    EXPECT_EQ(Append(fd_, Bytes(200, 2), &n), error::kErrorStreamfsClientInternalError);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(CountLogLines(log, 4, "holds 201 bytes more than the 500 known, but only 200 can be this append's."),
              1u);
    // Nor after a piece that filled its chunk: that piece is counted already.
    seal.sealed_len = kC + 5;
    mem_->PushScript(MemChunkClient::kSeal, seal);
    EXPECT_EQ(Append(fd_, Bytes(kC, 3), &n), error::kErrorStreamfsClientInternalError);
    EXPECT_EQ(n, kC);
    EXPECT_EQ(CountLogLines(log, 4, "holds 5 bytes more than the 65536 known, but only 0 can be this append's."), 1u);
}

TEST_F(FileAppendTest, ANewChunkIsRegisteredBeforeItsFirstByte) {
    std::atomic<int> unregistered{0};
    std::atomic<int> first_bytes{0};
    std::vector<uint64_t> seen;
    mem_->SetSubmitHook(MemChunkClient::kAppend, [&](uint64_t id) {
        for (uint64_t s : seen) {
            if (s == id) return;
        }
        seen.push_back(id);
        ++first_bytes;
        tools::SimInode at;
        bool found = false;
        if (sim_.Inode("DBFS", ino_, &at)) {
            for (const auto& c : at.data_map) found |= c.chunk_id() == id && c.chunk_len() == 0 && !c.is_seal();
        }
        if (!found) ++unregistered;
    });
    settings_->configs->sfs_client_max_append_io_size = 30000;
    ASSERT_EQ(Append(fd_, Bytes(3 * kC + 5, 1)), 0);
    mem_->SetSubmitHook(MemChunkClient::kAppend, nullptr);
    EXPECT_EQ(first_bytes.load(), 4);
    EXPECT_EQ(unregistered.load(), 0);
    EXPECT_EQ(sim_.CallCount(kUpdate), 4u);
}

TEST_F(FileAppendTest, TheInodeUpdateRetriesItsOutagesAndReturnsOtherCodes) {
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    sim_.AddFault(MdsFault(kUpdate, error::kErrorConnectFail, 30));
    ASSERT_EQ(Append(fd_, "abc"), 0);
    EXPECT_EQ(sim_.CallCount(kUpdate), 31u);
    sim_.ClearFaults();
    // 12657 and 12647 as well.
    ASSERT_EQ(Append(fd_, Bytes(kC, 1)), 0);  // a second chunk, filled
    sim_.AddFault(MdsFault(kUpdate, error::kErrorFsIsBusyPleaseTryLater, 1));
    sim_.AddFault(MdsFault(kUpdate, error::kErrorFsIsLoadingRedoLater, 1));
    const size_t before = sim_.CallCount(kUpdate);
    const size_t chunks = Chunks().size();
    ASSERT_EQ(Append(fd_, Bytes(kC, 2)), 0);
    EXPECT_EQ(sim_.CallCount(kUpdate), before + 3);
    EXPECT_EQ(Chunks().size(), chunks + 1);
    // Another code ends the append; the new id is dropped, the list unchanged.
    sim_.AddFault(MdsFault(kUpdate, error::kErrorOpIsNotSupportIlleagalParameter, 1));
    uint32_t n = 9;
    EXPECT_EQ(Append(fd_, Bytes(kC, 3), &n), error::kErrorOpIsNotSupportIlleagalParameter);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Chunks().size(), chunks + 1);
}

TEST_F(FileAppendTest, ASealKeepsTryingAndZeroAttemptsMeansNoLimit) {
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    settings_->configs->sfs_client_max_close_retry = 0;
    // The chunk cannot be shown empty, so it is sealed.
    mem_->PushScript(MemChunkClient::kClearError, Fail(error::kErrorConnectFail));
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    for (int i = 0; i < 40; ++i) mem_->PushScript(MemChunkClient::kSeal, Fail(error::kErrorConnectFail));
    ASSERT_EQ(Append(fd_, "abc"), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 41u);
    settings_->configs->sfs_client_max_close_retry = 3;
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    for (int i = 0; i < 2; ++i) mem_->PushScript(MemChunkClient::kSeal, Fail(error::kErrorConnectFail));
    ASSERT_EQ(Append(fd_, "def"), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 44u);
    EXPECT_EQ(ReadAll(), "abcdef");
}

TEST_F(FileAppendTest, AFileAtTheLengthLimitRefusesMore) {
    // Entered with 4096 chunks summing to 4294967295 - 10 bytes.
    std::vector<FileChunkInfo> chunks(4096);
    for (size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].chunk_id = 1000 + i;
        chunks[i].chunk_len = 1048576;
        chunks[i].is_sealed = true;
    }
    chunks.back().chunk_len -= 11;
    const uint32_t fd = Inject(chunks);
    uint32_t n = 9;
    EXPECT_EQ(Append(fd, Bytes(11, 1), &n), error::kErrorWrongParameters);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Append(fd, Bytes(4000, 1), &n), error::kErrorWrongParameters);
    EXPECT_EQ(Append(fd, "", &n), 0);
    EXPECT_EQ(Appends(), 0u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAlloc), 0u);
}

// The stop while a piece of an append is parked in the chunk client: no
// call enters once it has begun (a Tell returns 12529 at once), the chunk
// client is still polled, the parked piece lands, the append takes no next
// piece and returns 12529 with what it wrote; then the thread ends.
TEST_F(FileAppendTest, AStopEndsAnAppendParkedInTheChunkClientAndRefusesLaterCalls) {
    settings_->configs->sfs_client_max_append_io_size = 50;
    const uint32_t fd = fd_;
    MemChunkClient::Script parked;
    parked.park = true;
    mem_->PushScript(MemChunkClient::kAppend, parked);
    const std::string data = Bytes(100, 9);
    uint32_t written = 0;
    BlockingCall append([&] { return Append(fd, data, &written); });
    ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
    BlockingCall stop([&] {
        client_->Stop();
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return client_->stopping(); }));
    uint32_t pos = 77;
    EXPECT_EQ(client_->Tell(static_cast<int32_t>(fd), pos), error::kErrorClientIsAlreadyReleased);
    EXPECT_EQ(pos, 77u);
    EXPECT_FALSE(append.Done());
    mem_->ReleaseParked();
    EXPECT_EQ(append.Result(), error::kErrorClientIsAlreadyReleased);
    EXPECT_EQ(written, 50u);
    EXPECT_EQ(stop.Result(), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kAppend), 1u);
}

// The stop while an append waits for a chunk request that never ends (an
// allocation or a piece parked in the chunk client for good): the drain
// ends at its bound on the test clock, the caller gets 12529, the stop
// returns. The parked request is let go only after the test clock has
// shown it.
class FileAppendStopTest : public FileAppendTest {
protected:
    // fault makes every try fail; tries counts them.
    void StopDuringRetries(const std::function<void()>& fault, const std::function<uint64_t()>& tries) {
        settings_->configs->sfs_client_op_retry_period_ms = 1000;
        const uint64_t before = tries();
        fault();
        BlockingCall append([&] { return Append(fd_, "abc"); });
        ASSERT_TRUE(WaitFor([&] { return tries() >= before + 1 && Paused(); }));
        BlockingCall stop([&] {
            client_->Stop();
            return 0;
        });
        ASSERT_TRUE(WaitFor([&] { return client_->stopping(); }));
        ASSERT_TRUE(WaitFor([&] {
            clock_.Advance(1000 * testing::kNsPerMs);
            return append.Done();
        }));
        EXPECT_EQ(append.Result(), error::kErrorClientIsAlreadyReleased);
        EXPECT_EQ(stop.Result(), 0);
        EXPECT_EQ(file_->state_, kFileIdle) << "the retrying coroutine never ended";
        EXPECT_LT(tries(), before + 8);
    }
    void StopWithParked(MemChunkClient::Op op) {
        // An empty pool: the append's first step asks for chunk ids.
        if (op == MemChunkClient::kAlloc) OnClient([&] { fs_->CleanFreeChunks(); });
        MemChunkClient::Script parked;
        parked.park = true;
        mem_->PushScript(op, parked);
        const uint64_t asked = mem_->submitted(op);
        const std::string data = Bytes(100, 5);
        BlockingCall append([&] { return Append(fd_, data); });
        ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
        EXPECT_EQ(mem_->submitted(op), asked + 1);
        BlockingCall stop([&] {
            client_->Stop();
            return 0;
        });
        ASSERT_TRUE(WaitFor([&] { return client_->stopping(); }));
        // The drain's start is not seen from here: each step is a whole bound.
        const bool stopped = WaitFor([&] {
            clock_.Advance(Client::kStopDrainMs * testing::kNsPerMs);
            return stop.Done();
        });
        EXPECT_TRUE(stopped) << "the stop waits for the parked request";
        const bool released = WaitFor([&] { return append.Done(); });
        EXPECT_TRUE(released) << "the caller still waits after the stop";
        // Let a failed run end.
        if (!stopped) mem_->ReleaseParked();
        if (!released) client_->call_gate().ReleaseAll();
        EXPECT_EQ(append.Result(), error::kErrorClientIsAlreadyReleased);
        EXPECT_EQ(stop.Result(), 0);
        if (stopped) {
            // The client thread is gone: the parked request ends here, on
            // this thread, as a real chunk client's request would time out,
            // so that the coroutines waiting on it finish and are freed.
            EXPECT_EQ(mem_->ReleaseParked(), 1u);
            for (int idle = 0; idle < 3;) {
                idle = mem_->ProcessCompletion(10) + client_->work_queue()->Process(10) == 0 ? idle + 1 : 0;
            }
        }
    }
};

TEST_F(FileAppendStopTest, AnAllocationThatNeverEndsIsWaitedForOnlyUntilTheBound) {
    test::LogCapture log;
    StopWithParked(MemChunkClient::kAlloc);
    EXPECT_EQ(CountLogLines(log, 3, "1 chunk allocations had not ended 5000ms after the stop"), 1u) << log.Text();
}

TEST_F(FileAppendStopTest, APieceThatNeverEndsLeavesItsCallerReleasedByTheStop) {
    StopWithParked(MemChunkClient::kAppend);
}

// The stop while an append waits on the metadata server's answer to the
// inode update of its fresh chunk: the caller is released at the bound, and
// the client thread serves its queue until that call has ended, so the
// append's coroutine finishes (it takes no next step) instead of staying
// suspended for ever with what it holds. The answer comes 2 s (real time)
// after the request, long after the callers' release; the file is read from
// here once the client thread is gone.
TEST_F(FileAppendStopTest, AnInodeUpdateInFlightEndsBeforeTheClientThread) {
    tools::SimFault late = MdsFault(kUpdate, 0, 1);
    late.delay_ms = 2000;
    sim_.AddFault(late);
    const uint64_t appends = Appends();
    const std::string data = Bytes(100, 6);
    BlockingCall append([&] { return Append(fd_, data); });
    ASSERT_TRUE(WaitFor([&] { return sim_.CallCount(kUpdate) == 1; }));
    BlockingCall stop([&] {
        client_->Stop();
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return client_->stopping(); }));
    ASSERT_TRUE(WaitFor([&] {
        clock_.Advance(Client::kStopDrainMs * testing::kNsPerMs);
        return append.Done();
    }));
    EXPECT_EQ(append.Result(), error::kErrorClientIsAlreadyReleased);
    EXPECT_EQ(stop.Result(), 0);
    EXPECT_EQ(file_->state_, kFileIdle) << "the append's coroutine never ended";
    EXPECT_EQ(file_->inode_.chunks.size(), 1u);
    EXPECT_EQ(Appends(), appends) << "no piece after the stop";
}

// The start of the process's stop (EndRetries): calls are still served and
// each step is tried, but a failed one is not tried again: the append gives
// up with 12529 after one attempt instead of rerunning.
TEST_F(FileAppendStopTest, AfterEndRetriesAFailedStepIsNotTriedAgain) {
    client_->EndRetries();
    ASSERT_EQ(Append(fd_, "abc"), 0);
    const uint64_t appends = Appends();
    mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
    uint32_t n = 9;
    EXPECT_EQ(Append(fd_, "def", &n), error::kErrorClientIsAlreadyReleased);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Appends(), appends + 1);
    EXPECT_EQ(ReadAll(), "abc");
}

// The stop while an append retries what its budget would end with a
// fail-stop check (an inode update meeting an outage of the metadata
// server, a seal meeting one of the chunk store): the retry after the
// pause gives up with 12529, the operation ends (the file is idle again)
// and the process goes on. Pauses of 1 s on the test clock.
TEST_F(FileAppendStopTest, AnInodeUpdateRetryingAnOutageGivesUpAtTheStop) {
    StopDuringRetries([&] { sim_.AddFault(MdsFault(kUpdate, error::kErrorConnectFail, 0)); },
                      [&] { return static_cast<uint64_t>(sim_.CallCount(kUpdate)); });
}

TEST_F(FileAppendStopTest, ASealRetryingAnOutageGivesUpAtTheStop) {
    StopDuringRetries(
        [&] {
            // No shard can be asked either: the chunk needs its seal.
            mem_->PushScript(MemChunkClient::kClearError, Fail(error::kErrorConnectFail));
            mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
            for (int i = 0; i < 40; ++i) mem_->PushScript(MemChunkClient::kSeal, Fail(error::kErrorConnectFail));
        },
        [&] { return mem_->submitted(MemChunkClient::kSeal); });
}

TEST_F(FileAppendTest, AStoreThatDoesNotKnowTheChunk) {
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    settings_->configs->sfs_client_max_close_retry = 3;
    for (int code :
         {error::kErrorChunkIsNotExist, error::kErrorFoundPartiallyPurgedChunkWhichCan}) {
        SCOPED_TRACE(code);
        test::LogCapture log;
        fd_ = OpenRw("/unknown-" + std::to_string(code));
        const uint64_t seals = mem_->submitted(MemChunkClient::kSeal);
        // A fresh chunk whose first append failed, and a shard that could
        // not say whether it holds any of it.
        mem_->PushScript(MemChunkClient::kClearError, Fail(error::kErrorConnectFail));
        mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
        mem_->PushScript(MemChunkClient::kSeal, Fail(code));
        const std::string a = Bytes(100, static_cast<uint32_t>(code));
        ASSERT_EQ(Append(fd_, a), 0);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals + 1);
        auto chunks = Chunks();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_TRUE(chunks[0].is_sealed);
        EXPECT_EQ(chunks[0].chunk_len, 0u);
        EXPECT_EQ(chunks[1].chunk_len, 100u);
        EXPECT_EQ(ReadAll(), a);
        // The chunk that holds those 100 bytes is unknown as well.
        mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
        mem_->PushScript(MemChunkClient::kSeal, Fail(code));
        uint32_t n = 9;
        EXPECT_EQ(Append(fd_, "xyz", &n), code);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), seals + 2);
        chunks = Chunks();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_FALSE(chunks[1].is_sealed);
        EXPECT_EQ(
            CountLogLines(log, 4,
                          "with length:100 failed: the store does not hold the chunk's bytes. r=" +
                              std::to_string(code)),
            1u);
    }
}

using FileAppendDeathTest = testing::StopTest<FileAppendTest>;

TEST_F(FileAppendDeathTest, AnInodeUpdateThatKeepsFailingEndsTheProcess) {
    EXPECT_EXIT(
        {
            ChildSetUp();  // the default 30 further tries, without pauses
            sim_.AddFault(MdsFault(kUpdate, error::kErrorConnectFail, 0));
            Append(fd_, "abc");
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Update inode timeout");
}

TEST_F(FileAppendDeathTest, ASealOutOfAttemptsEndsTheProcess) {
    EXPECT_EXIT(
        {
            ChildSetUp();
            settings_->configs->sfs_client_max_close_retry = 3;
            ASSERT_EQ(Append(fd_, "abc"), 0);
            mem_->PushScript(MemChunkClient::kAppend, Fail(error::kErrorConnectFail));
            for (int i = 0; i < 3; ++i) mem_->PushScript(MemChunkClient::kSeal, Fail(error::kErrorConnectFail));
            Append(fd_, "def");
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Can not reach here.");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
