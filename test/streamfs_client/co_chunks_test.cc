// The seal and query of an inode's unsealed chunks inside an operation's
// body, against the in-memory chunk client: which chunks are asked, how each
// answer changes its entry, which code ends the call, and children that
// finish after it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs/client/co_client_op.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLogLines;
using testing::MemChunkClient;
using testing::WaitFor;

// The log level at which failed seals and queries are counted below.
constexpr int kWarning = 3;

// An operation whose one run calls body and keeps what it returned; the run
// itself succeeds, so the retry loop never pauses.
class ChunkOp : public CoClientOP {
public:
    using Body = std::function<int(ChunkOp&)>;
    // No file system is attached, since the chunk calls work on the chunk client alone. The result
    // is shared because the test thread reads it while the operation may still be ending.
    ChunkOp(std::shared_ptr<Client> client, Body body, std::shared_ptr<std::atomic<int>> result)
        : CoClientOP(std::move(client), {}), body_(std::move(body)), result_(std::move(result)) {}

    using CoClientOP::QueryChunkParallel;
    using CoClientOP::QueryMetaForUnsealedChunks;
    using CoClientOP::SealAllUnsealedChunks;
    using CoClientOP::SealChunk;
    using CoClientOP::SealChunkParallel;

protected:
    int Entry(std::weak_ptr<CoroutineBase>) override {
        result_->store(body_(*this));
        return 0;
    }

private:
    Body body_;
    std::shared_ptr<std::atomic<int>> result_;
};

class ChunkSealQueryTest : public testing::FsClientTest {
protected:
    void SetUp() override {
        Boot();
        // The chunk client is taken on the client thread, which has run the job before cc_ is used
        // by any test.
        OnClient([&] { cc_ = client_->chunk_client(); });
        mem_ = MemChunkClient::Last();
        ASSERT_NE(mem_, nullptr);
    }

    // Runs body in an operation on the client thread and waits for its code.
    int Run(ChunkOp::Body body) {
        // -1 means that the body has not returned yet, so a body must not itself return -1 or the
        // wait would run into its timeout.
        auto result = std::make_shared<std::atomic<int>>(-1);
        OnClient([&] {
            auto op = std::make_shared<ChunkOp>(client_, std::move(body), result);
            EXPECT_EQ(client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(op), nullptr), 0);
        });
        // Bodies capture the test's locals by reference. Waiting here keeps those locals alive for
        // as long as the body runs.
        EXPECT_TRUE(WaitFor([&] { return result->load() != -1; }));
        return result->load();
    }
    // take_len decides whether the length the store reports replaces the one in the entry; the
    // sealed flag is set either way.
    int SealAll(Inode& inode, bool take_len) {
        return Run([&](ChunkOp& op) { return op.SealAllUnsealedChunks(cc_, &inode, take_len); });
    }
    int QueryAll(Inode& inode) {
        return Run([&](ChunkOp& op) { return op.QueryMetaForUnsealedChunks(cc_, &inode); });
    }
    static FileChunkInfo Chunk(uint64_t id, uint32_t len, bool sealed = false) {
        FileChunkInfo c;
        c.chunk_id = id;
        c.chunk_len = len;
        c.is_sealed = sealed;
        return c;
    }
    // hold: until ReleaseHeld, holding back the completions queued behind;
    // now: completes inside the submission, ahead of those queued.
    MemChunkClient::Script Fails(int code, bool hold = false, bool now = false) {
        // The store answers with negative codes, while the operations report positive ones, so the
        // code is negated here. A code of 0 leaves an ordinary success, which is useful together
        // with hold.
        MemChunkClient::Script s;
        s.ret = -code;
        s.hold = hold;
        s.inline_completion = now;
        return s;
    }
    // Fills the coroutine queue to the point of refusal. It has to be called from a body: that
    // runs on the client thread, so no filler can leave the queue until the body yields.
    void FillQueue() {
        while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
        }
    }

    cc_wrapper_ref_t cc_;
    MemChunkClient* mem_ = nullptr;
};

// An id the store never handed out.
constexpr uint64_t kUnknownId = (uint64_t{1} << 56) | 0xABCDEF;

TEST_F(ChunkSealQueryTest, NoUnsealedChunkAsksTheStoreNothing) {
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty);
        Inode inode;
        // The second entry names a chunk unknown to the store but is marked sealed. The mark alone
        // keeps it from being asked about.
        if (!empty) inode.chunks = {Chunk(mem_->AddChunk("abc", true), 3, true), Chunk(kUnknownId, 0, true)};
        EXPECT_EQ(SealAll(inode, true), 0);
        EXPECT_EQ(QueryAll(inode), 0);
        std::vector<FileChunkInfo*> all;
        for (auto& c : inode.chunks) all.push_back(&c);
        // The parallel calls also skip sealed entries themselves when handed the list directly,
        // and having nothing left to do counts as success.
        EXPECT_EQ(Run([&](ChunkOp& op) { return op.SealChunkParallel(cc_, all, true); }), 0);
        EXPECT_EQ(Run([&](ChunkOp& op) { return op.QueryChunkParallel(cc_, all); }), 0);
    }
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 0u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kQuery), 0u);
}

TEST_F(ChunkSealQueryTest, EachSealAnswerDecidesTheChunkAndTheCode) {
    enum Store { kOpen, kSealedThere, kUnknown };
    // Each row sets what the store holds, what the entry claims and what must come out. In "open
    // at 0, keep" the store has 5 bytes and the entry says 0: the chunk is sealed and the length
    // stays 0, while the row above it takes the 5. For 12102 and 12148 the entry's length decides:
    // at 0 nothing was lost and the chunk counts as sealed, at 4 the call fails.
    const struct {
        const char* name;
        Store store;
        uint32_t data;   // bytes in the store
        uint32_t entry;  // the entry's length
        int fail;        // a code the store answers with
        bool take_len;
        int want_r;
        uint32_t want_len;
        bool want_sealed;
    } cases[] = {
        {"open, take", kOpen, 5, 5, 0, true, 0, 5, true},
        {"open at 0, take", kOpen, 5, 0, 0, true, 0, 5, true},
        {"open at 0, keep", kOpen, 5, 0, 0, false, 0, 0, true},
        {"12132, take", kSealedThere, 7, 3, 0, true, 0, 7, true},
        {"12132, keep", kSealedThere, 7, 3, 0, false, 0, 3, true},
        {"12102 empty", kUnknown, 0, 0, 0, true, 0, 0, true},
        {"12102 with data", kUnknown, 0, 4, 0, true, error::kErrorOpNeedToBeRetried, 4, false},
        {"12148 empty", kOpen, 0, 0, error::kErrorFoundPartiallyPurgedChunkWhichCan, false, 0, 0, true},
        {"12148 with data", kOpen, 4, 4, error::kErrorFoundPartiallyPurgedChunkWhichCan, true,
         error::kErrorOpNeedToBeRetried, 4, false},
        {"12141", kOpen, 4, 4, error::kErrorChunkServerAcquireVerifyRecoveryTransaction, true,
         error::kErrorChunkServerAcquireVerifyRecoveryTransaction, 4, false},
        {"other", kOpen, 4, 4, error::kErrorConnectFail, true, error::kErrorOpNeedToBeRetried, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Each row gets a chunk of its own, so a seal done by one row cannot turn the next row's
        // answer into 12132.
        const uint64_t id = c.store == kUnknown ? kUnknownId : mem_->AddChunk(std::string(c.data, 'x'), c.store == kSealedThere);
        if (c.fail != 0) mem_->PushScript(MemChunkClient::kSeal, Fails(c.fail));
        Inode inode;
        inode.chunks = {Chunk(id, c.entry)};
        // Failures mostly leave as the general retry code. 12141 is passed on unchanged, which
        // lets the retry loop give it its longer pause.
        EXPECT_EQ(SealAll(inode, c.take_len), c.want_r);
        EXPECT_EQ(inode.chunks[0].chunk_len, c.want_len);
        // A failing row leaves the entry both unsealed and at its old length, so a retry starts
        // from the same state.
        EXPECT_EQ(inode.chunks[0].is_sealed, c.want_sealed);
        // Only rows that fail use this text for a line. An unknown chunk is reported by the store
        // itself, so its code is not in the fail column.
        const std::string reported =
            std::to_string(c.store == kUnknown ? error::kErrorChunkIsNotExist : c.fail);
        EXPECT_EQ(CountLogLines(log, kWarning, "failed. r=" + reported), c.want_r != 0 ? 1u : 0u)
            << "the line shows the store's code";
    }
}

TEST_F(ChunkSealQueryTest, OneSealTakesWhatTheParallelSealTakes) {
    const uint64_t open = mem_->AddChunk("hello");
    const uint64_t done = mem_->AddChunk("sealed!", true);
    Inode inode;
    inode.chunks = {Chunk(open, 2), Chunk(done, 1), Chunk(kUnknownId, 0), Chunk(kUnknownId, 3)};
    // The store has 5 bytes and the entry says 2. With the last argument false the entry is sealed
    // but keeps its 2.
    EXPECT_EQ(Run([&](ChunkOp& op) { return op.SealChunk(cc_, &inode.chunks[0], 5, false); }), 0);
    EXPECT_EQ(inode.chunks[0].chunk_len, 2u);
    EXPECT_TRUE(inode.chunks[0].is_sealed);
    // A chunk already sealed in the store counts as success, and here the length is taken: 1
    // becomes 7.
    EXPECT_EQ(Run([&](ChunkOp& op) { return op.SealChunk(cc_, &inode.chunks[1], 7, true); }), 0);
    EXPECT_EQ(inode.chunks[1].chunk_len, 7u);
    EXPECT_TRUE(inode.chunks[1].is_sealed);
    // An empty chunk the store does not know was never written: sealed.
    EXPECT_EQ(Run([&](ChunkOp& op) { return op.SealChunk(cc_, &inode.chunks[2], 0, true); }), 0);
    EXPECT_TRUE(inode.chunks[2].is_sealed);
    EXPECT_EQ(inode.chunks[2].chunk_len, 0u);
    // One with bytes is a failure.
    EXPECT_EQ(Run([&](ChunkOp& op) { return op.SealChunk(cc_, &inode.chunks[3], 0, true); }),
              error::kErrorChunkIsNotExist);
    EXPECT_FALSE(inode.chunks[3].is_sealed);
    EXPECT_EQ(inode.chunks[3].chunk_len, 3u);
}

TEST_F(ChunkSealQueryTest, EachQueryAnswerDecidesTheChunkAndTheCode) {
    const uint64_t open = mem_->AddChunk("123456789");
    const uint64_t sealed = mem_->AddChunk("1234", true);
    const uint64_t failing = mem_->AddChunk("12");
    Inode inode;
    // The last entry repeats the id of the second but is marked sealed with a length of 99. Were
    // it asked, the 99 would become 4.
    inode.chunks = {Chunk(open, 2), Chunk(sealed, 1), Chunk(kUnknownId, 8), Chunk(sealed, 99, true)};
    EXPECT_EQ(QueryAll(inode), 0);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kQuery), 3u) << "the chunk marked sealed is not asked";
    EXPECT_EQ(inode.chunks[0].chunk_len, 9u);
    EXPECT_FALSE(inode.chunks[0].is_sealed);
    EXPECT_EQ(inode.chunks[1].chunk_len, 4u);
    EXPECT_TRUE(inode.chunks[1].is_sealed);
    // For a query an unknown chunk is no error even when the entry claims 8 bytes: the length
    // drops to 0 and the entry stays unsealed. A seal of such an entry fails.
    EXPECT_EQ(inode.chunks[2].chunk_len, 0u) << "unknown to the store: empty";
    EXPECT_FALSE(inode.chunks[2].is_sealed);
    EXPECT_EQ(inode.chunks[3].chunk_len, 99u);

    test::LogCapture log;
    mem_->PushScript(MemChunkClient::kQuery, Fails(error::kErrorConnectFail));
    Inode other;
    other.chunks = {Chunk(failing, 1)};
    // Unlike the parallel seal, the query does not turn a connection failure into the general
    // retry code.
    EXPECT_EQ(QueryAll(other), error::kErrorConnectFail) << "returned unchanged";
    EXPECT_EQ(other.chunks[0].chunk_len, 1u);
    EXPECT_FALSE(other.chunks[0].is_sealed);
    EXPECT_EQ(CountLogLines(log, kWarning, "failed. r=" + std::to_string(error::kErrorConnectFail)), 1u);
}

TEST_F(ChunkSealQueryTest, AllChunksAreAskedAtOnceAndTheFirstFailureTakenEndsTheSeal) {
    // The first chunk's answer is held back: the second's failure, taken
    // first, decides; the third's failure is never taken.
    const uint64_t a = mem_->AddChunk("aaaa");
    const uint64_t b = mem_->AddChunk("bbbb");
    const uint64_t c = mem_->AddChunk("cccc");
    // Scripts are used up in submission order, so the three pushed here belong to a, b and c in
    // turn.
    mem_->PushScript(MemChunkClient::kSeal, Fails(0, true));
    // This one completes inside its own submission, ahead of the answers that wait in the queue,
    // and is therefore the first the parent takes.
    mem_->PushScript(MemChunkClient::kSeal,
                     Fails(error::kErrorChunkServerAcquireVerifyRecoveryTransaction, false, true));
    // This failure waits behind the held answer. Had it been taken, the log would show a second
    // line.
    mem_->PushScript(MemChunkClient::kSeal, Fails(error::kErrorConnectFail));
    test::LogCapture log;
    // Held by pointer so that it can be destroyed while the first child is still waiting for its
    // answer.
    auto inode = std::make_shared<Inode>();
    inode->chunks = {Chunk(a, 4), Chunk(b, 4), Chunk(c, 4)};
    EXPECT_EQ(SealAll(*inode, true), error::kErrorChunkServerAcquireVerifyRecoveryTransaction);
    // All three seals were submitted before the first failure ended the call; a failure does not
    // stop its siblings from being asked.
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 3u);
    EXPECT_EQ(CountLogLines(log, kWarning, "Seal FileChunk"), 1u);
    EXPECT_EQ(CountLogLines(log, kWarning, " failed. r=12141"), 1u);
    // Taken in list order, the held answer would have kept the call
    // waiting. It comes after the call ended and the inode is gone.
    inode.reset();
    // Lets the first child finish after its parent's call is over and its entry's memory is gone.
    // It must not write through the old entry pointer.
    mem_->ReleaseHeld();
    ASSERT_TRUE(WaitFor([&] { return mem_->pending() == 0; }));
    OnClient([] {});
    // The store did seal the chunk although no entry recorded it. A later seal of it would get the
    // already sealed answer, which counts as success.
    EXPECT_TRUE(mem_->GetChunk(a)->sealed);
    EXPECT_EQ(CountLogLines(log, kWarning, "Seal FileChunk"), 1u);
}

TEST_F(ChunkSealQueryTest, AQueryAnswerTakenAfterTheEndChangesNoEntry) {
    const uint64_t a = mem_->AddChunk("aaaaaa");
    const uint64_t b = mem_->AddChunk("bb");
    // The first round keeps the inode, so a late write would show in the entry. The second
    // destroys it, so a late write would hit freed memory.
    for (const bool keep_inode : {true, false}) {
        SCOPED_TRACE(keep_inode);
        mem_->PushScript(MemChunkClient::kQuery, Fails(0, true));
        mem_->PushScript(MemChunkClient::kQuery, Fails(error::kErrorConnectFail, false, true));
        auto inode = std::make_shared<Inode>();
        inode->chunks = {Chunk(a, 1), Chunk(b, 1)};
        EXPECT_EQ(QueryAll(*inode), error::kErrorConnectFail);
        // Used further down in the round that keeps the inode only, since in the other one it
        // dangles.
        FileChunkInfo* first = &inode->chunks[0];
        if (!keep_inode) inode.reset();
        mem_->ReleaseHeld();
        ASSERT_TRUE(WaitFor([&] { return mem_->pending() == 0; }));
        // An empty job gives the late child its turn on the client thread before the entry is
        // checked.
        OnClient([] {});
        if (keep_inode) {
            EXPECT_EQ(first->chunk_len, 1u) << "the late answer (6) is not taken";
            EXPECT_FALSE(first->is_sealed);
        }
    }
}

// When the queue refuses every child, no answer comes in at all. Ending with 0 would pass off the
// chunks as handled, so the seal reports the general retry code and the query kErrorClientIsBusy,
// and the entries stay untouched.
TEST_F(ChunkSealQueryTest, NoChildStartedIsAFailureNotASuccess) {
    const uint64_t a = mem_->AddChunk("a");
    Inode inode;
    inode.chunks = {Chunk(a, 1)};
    EXPECT_EQ(Run([&](ChunkOp& op) {
                  // Filled inside the body, after the operation itself has started; a queue filled
                  // beforehand could refuse the operation instead of its children.
                  FillQueue();
                  return op.SealAllUnsealedChunks(cc_, &inode, true);
              }),
              error::kErrorOpNeedToBeRetried);
    EXPECT_FALSE(inode.chunks[0].is_sealed);
    EXPECT_EQ(Run([&](ChunkOp& op) {
                  FillQueue();
                  return op.QueryMetaForUnsealedChunks(cc_, &inode);
              }),
              error::kErrorClientIsBusy);
    EXPECT_EQ(inode.chunks[0].chunk_len, 1u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kSeal), 0u);
    EXPECT_EQ(mem_->submitted(MemChunkClient::kQuery), 0u);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
