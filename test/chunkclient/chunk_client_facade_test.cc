// The facade's own operations (the batches, the two free functions) over a
// scripted engine, and the engine's statistics and record log on the test
// clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/perf_clock/test_clock.h"
#include "fixtures/free_port.h"
#include "store/client/chunkclient/chunk_client.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
using common::threadpool::detail::MakeTask;
using common::threadpool::detail::Task;

// The pool id is the top 8 bits of the chunk id: 1 << 56 | 5 gives 1, all ones give 255, and a
// bare 5 gives 0. IsNoNeedToRetry is sign-sensitive, so the positive 12310 does not count as
// -12310.
TEST(ChunkClientIds, PoolOfAChunkAndTheOneRefusalNotWorthRepeating) {
    EXPECT_EQ(GetPoolId((uint64_t{1} << 56) | 5), 1u);
    EXPECT_EQ(GetPoolId(UINT64_MAX), 255u);
    EXPECT_EQ(GetPoolId(5), 0u);
    EXPECT_TRUE(IsNoNeedToRetry(-12310));
    for (int r : {0, 12310, -12308, -12305}) EXPECT_FALSE(IsNoNeedToRetry(r)) << r;
}

// Refuses the chunks it is told to at once; completes the others through its
// queues, with the result it is told.
struct ScriptedEngine : ChunkClientImpl {
    // An empty master list is enough because Init is not called on this engine. With use_brpc set,
    // the completion step runs the queued tasks without polling the data path.
    ScriptedEngine() : ChunkClientImpl({}, 0, true) {}
    int AioReadChunk(AioReadChunkContext* ctx) override { return Script(ctx, false); }
    int AioDeleteChunk(AioDeleteChunkContext* ctx) override { return Script(ctx, true); }
    // One body serves reads and deletes. A refusal returns before anything is queued and leaves
    // ctx->ret alone, so a code that later appears in a refused item was written by the facade.
    template <typename Ctx>
    int Script(Ctx* ctx, bool manage) {
        if (auto it = refuse.find(ctx->chunk_id); it != refuse.end()) return it->second;
        submitted.push_back(ctx->chunk_id);
        // The result is looked up now, not when the task runs, so a test must fill the result map
        // before it submits the batch. A chunk with no entry gets 0 from operator[], which means
        // success.
        Task* done = MakeTask([ctx, r = result[ctx->chunk_id]] {
            ctx->ret = r;
            ctx->callback(ctx);
        });
        // The submit calls return true when the task was taken, so the negation gives 0 for
        // success. Reads go through the I/O queue and deletes through the manage queue, and
        // ProcessCompletion serves both.
        return manage ? !SubmitAsyncManageJob(done) : !SubmitAsyncJob(done);
    }
    // Keyed by chunk id: a code in refuse is returned from the call itself, while one in result
    // arrives later through the callback.
    std::map<uint64_t, int> refuse;
    std::map<uint64_t, int> result;
    std::vector<uint64_t> submitted;
};

// Runs the facade's batches over a ScriptedEngine on the test thread. Submitted items complete
// only when Drain is called, so a test can look at a batch between submission and its callback.
class BatchTest : public ::testing::Test {
protected:
    BatchTest() : client_(&engine_) {}
    // n read items for chunks 1..n and a batch over them.
    void MakeReads(size_t n) {
        // The vector gets its full size before item addresses are taken, as a later reallocation
        // would leave the batch with dangling pointers. For the same reason, and because items are
        // appended to the batch, call this once per test.
        reads_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // Chunk ids start at 1, so chunk k is reads_[k - 1]: refusing chunk 3 concerns
            // reads_[2].
            reads_[i].chunk_id = i + 1;
            // 99 is neither success nor a code that the scripts use, so a result the facade failed
            // to write would show.
            reads_[i].ret = 99;  // stale
            read_batch_.items.push_back(&reads_[i]);
        }
        // The lambda captures nothing, so the counter's address travels as an integer in the
        // batch's user word and is cast back here.
        read_batch_.callback = [](AioBatchReadChunkContext* b) { ++*reinterpret_cast<int*>(b->user_word0); };
        read_batch_.user_word0 = reinterpret_cast<uint64_t>(&callbacks_);
    }
    void MakeDeletes(size_t n) {
        deletes_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            deletes_[i].chunk_id = i + 1;
            delete_batch_.items.push_back(&deletes_[i]);
        }
        delete_batch_.callback = [](AioBatchDeleteChunkContext* b) { ++*reinterpret_cast<int*>(b->user_word); };
        delete_batch_.user_word = reinterpret_cast<uint64_t>(&callbacks_);
    }
    // Each pass runs up to 16 tasks of each queue. The loop ends at the first pass that runs none,
    // so tasks queued by other tasks are run too.
    void Drain() {
        while (engine_.ProcessCompletion(16) != 0) {
        }
    }

    // Declared ahead of client_, so the engine is built first and outlives the facade that points
    // to it.
    ScriptedEngine engine_;
    ChunkClient client_;
    std::vector<AioReadChunkContext> reads_;
    std::vector<AioDeleteChunkContext> deletes_;
    AioBatchReadChunkContext read_batch_;
    AioBatchDeleteChunkContext delete_batch_;
    // Shared by read and delete batches; it counts batch callbacks, not items.
    int callbacks_ = 0;
};

// MakeReads and MakeDeletes have not run, so both batches have empty item lists. That gets the
// same code as a null batch, and nothing is queued for Drain to find.
TEST_F(BatchTest, ABatchWithoutItemsIsRefused) {
    EXPECT_EQ(client_.AioBatchReadChunk(nullptr), -12305);
    EXPECT_EQ(client_.AioBatchReadChunk(&read_batch_), -12305);
    EXPECT_EQ(client_.AioBatchDeleteChunk(nullptr), -12305);
    EXPECT_EQ(client_.AioBatchDeleteChunk(&delete_batch_), -12305);
    Drain();
    EXPECT_EQ(callbacks_, 0);
}

// Nothing is in flight when the first item is refused, so the return value is the only report. A
// callback as well would tell the caller of the same failure twice.
TEST_F(BatchTest, AReadBatchWhoseFirstItemIsRefusedReturnsItsCodeAndNeverCallsBack) {
    MakeReads(3);
    engine_.refuse[1] = -12310;
    test::LogCapture log;
    EXPECT_EQ(client_.AioBatchReadChunk(&read_batch_), -12310);
    Drain();
    EXPECT_EQ(callbacks_, 0);
    EXPECT_TRUE(engine_.submitted.empty());
    EXPECT_TRUE(HasLine(log, kWarning, "batch read failed, chunk_id=1 r=-12310 no async callback will be called"));
}

// A read batch stops at its first refusal: chunks 1 and 2 are in flight, 3 is refused, and 4 and 5
// are not tried. The call still returns 0, because the callback will report the outcome.
TEST_F(BatchTest, AReadBatchStoppedAtItsThirdItemCallsBackOnceAfterTheTwoSubmitted) {
    MakeReads(5);
    engine_.refuse[3] = -12122;
    test::LogCapture log;
    EXPECT_EQ(client_.AioBatchReadChunk(&read_batch_), 0);
    EXPECT_EQ(engine_.submitted, (std::vector<uint64_t>{1, 2}));
    // Counted during the call, before any completion: five items less the two submitted.
    EXPECT_EQ(read_batch_.failed, 3u);
    EXPECT_EQ(read_batch_.ret, -12122);
    // The items not submitted say why; none keeps a stale result.
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(reads_[i].ret, -12122) << i;
    EXPECT_TRUE(HasLine(log, kWarning, "batch read failed, chunk_id=3 r=-12122 i=2 will async callback"));
    EXPECT_EQ(callbacks_, 0);  // never inside the call
    Drain();
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(read_batch_.succeeded, 2u);
    EXPECT_EQ(read_batch_.failed, 3u);
    // The two successful completions do not reset the code that the refusal left.
    EXPECT_EQ(read_batch_.ret, -12122);
}

// Chunk 2 is accepted but completes with an error, so failed goes from 3 to 4 and succeeded stays
// at 1. The later code, -12308, replaces the refusal's -12122 in the batch.
TEST_F(BatchTest, ALaterFailedReadLeavesItsCodeInTheBatch) {
    MakeReads(5);
    engine_.refuse[3] = -12122;
    engine_.result[2] = -12308;
    EXPECT_EQ(client_.AioBatchReadChunk(&read_batch_), 0);
    Drain();
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(read_batch_.succeeded, 1u);
    EXPECT_EQ(read_batch_.failed, 4u);
    EXPECT_EQ(read_batch_.ret, -12308);
    EXPECT_EQ(reads_[1].ret, -12308);
}

TEST_F(BatchTest, AReadBatchOfThreeThatAllSucceedCallsBackOnceWithZero) {
    MakeReads(3);
    EXPECT_EQ(client_.AioBatchReadChunk(&read_batch_), 0);
    Drain();
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(read_batch_.ret, 0);
    EXPECT_EQ(read_batch_.succeeded, 3u);
    EXPECT_EQ(read_batch_.failed, 0u);
    for (const auto& r : reads_) {
        EXPECT_EQ(r.ret, 0);
        // The facade points each item's arg at the batch, so a caller's own value there would not
        // survive the call.
        EXPECT_EQ(r.arg, &read_batch_);
    }
}

// Deletes go on past a refusal, so all three are tried. With none in flight there is no callback
// and the call returns the last code; chunk 1 has a different one, which tells last from first.
// Each item keeps its own.
TEST_F(BatchTest, ADeleteBatchWhoseEveryItemIsRefusedReturnsTheLastRefusal) {
    MakeDeletes(3);
    engine_.refuse = {{1, -12310}, {2, -12301}, {3, -12301}};
    test::LogCapture log;
    EXPECT_EQ(client_.AioBatchDeleteChunk(&delete_batch_), -12301);
    Drain();
    EXPECT_EQ(callbacks_, 0);
    EXPECT_EQ(delete_batch_.failed, 3u);
    EXPECT_EQ(deletes_[0].ret, -12310);
    EXPECT_TRUE(HasLine(log, kWarning, "delete chunk failed, chunk_id=3, ret=-12301, curr failed cnt=3"));
}

// Unlike a read batch, the item after the refused one is still submitted. Two deletes in flight
// make the call return 0, and their success leaves the refusal's code in the batch.
TEST_F(BatchTest, ADeleteBatchWithOneRefusedItemGoesOnAndCallsBackAfterTheOthers) {
    MakeDeletes(3);
    engine_.refuse[2] = -12301;
    EXPECT_EQ(client_.AioBatchDeleteChunk(&delete_batch_), 0);
    EXPECT_EQ(engine_.submitted, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(callbacks_, 0);
    Drain();
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(delete_batch_.succeeded, 2u);
    EXPECT_EQ(delete_batch_.failed, 1u);
    EXPECT_EQ(delete_batch_.ret, -12301);
    EXPECT_EQ(deletes_[1].ret, -12301);
}

// --- statistics and the record log

// An engine with the given options and no master (Init stores the options
// first, then stops at the empty master list).
void GiveOptions(ChunkClientImpl* e, ChunkClientOptions* o) { ASSERT_EQ(e->Init(o), -12305); }

// Nanoseconds in a second, the unit the test clock is set in.
constexpr uint64_t kSec = 1000000000ull;

TEST(ChunkClientStats, EveryStatisticMeansItsLast15SecondsOnTheProcessClock) {
    using Add = void (ChunkClientImpl::*)(int64_t, uint64_t);
    using Get = uint64_t (ChunkClientImpl::*)();
    // Pairs of member pointers let one body check each add function against its own getter.
    const std::pair<Add, Get> stats[] = {
        {&ChunkClientImpl::AddSendAppendIOReqLat, &ChunkClientImpl::GetSendAppendReqLat},
        {&ChunkClientImpl::AddSendReadIOReqLat, &ChunkClientImpl::GetSendReadReqLat},
        {&ChunkClientImpl::AddEncodeLat, &ChunkClientImpl::GetEncodeLat},
        {&ChunkClientImpl::AddDecodeLat, &ChunkClientImpl::GetDecodeLat},
        {&ChunkClientImpl::AddECEncodeLat, &ChunkClientImpl::GetECEncodeLat},
        {&ChunkClientImpl::AddECDecodeLat, &ChunkClientImpl::GetECDecodeLat},
        {&ChunkClientImpl::AddNewReqLat, &ChunkClientImpl::GetNewReqLat},
        {&ChunkClientImpl::AddMaxShardAppendReplyLat, &ChunkClientImpl::GetMaxShardAppendReplyLat},
        {&ChunkClientImpl::AddMaxShardReadReplyLat, &ChunkClientImpl::GetMaxShardReadReplyLat},
    };
    common::ScopedTestClock clock(20 * kSec);
    for (size_t i = 0; i < std::size(stats); ++i) {
        SCOPED_TRACE(i);
        ChunkClientImpl e({}, 0, true);
        auto [add, get] = stats[i];
        (e.*add)(10, 100);
        (e.*add)(11, 300);
        // Only the statistic fed moves.
        for (size_t j = 0; j < std::size(stats); ++j) {
            if (j != i) {
                EXPECT_EQ((e.*stats[j].second)(), 0u) << j;
            }
        }
        // The samples are 100 in second 10 and 300 in second 11. At 20 and 24 both count, giving
        // 200. At 25 second 10 is 15 seconds old and drops out, leaving 300; at 26 nothing is left
        // and the mean is 0.
        const std::pair<uint64_t, uint64_t> reads[] = {{20, 200}, {24, 200}, {25, 300}, {26, 0}};
        for (auto [second, mean] : reads) {
            clock.Set(second * kSec);
            EXPECT_EQ((e.*get)(), mean) << "second " << second;
        }
        EXPECT_EQ(e.GetWaitinCompleteQueueLat(), 0u);  // only RPC append completions feed it
    }
}

// The wait is now minus the time received. The two refused calls add no zero samples either: 400
// and 200 average 300, while one extra zero would bring the mean down to 200.
TEST(ChunkClientStats, TheWaitInTheQueueCountsOnlyCompletionsReceivedBeforeNow) {
    common::ScopedTestClock clock(100 * kSec);
    ChunkClientImpl e({}, 0, true);
    e.AddWaitInCompleteQueueLat(clock.Now());      // not earlier: nothing
    e.AddWaitInCompleteQueueLat(clock.Now() + 5);  // later: nothing
    EXPECT_EQ(e.GetWaitinCompleteQueueLat(), 0u);
    e.AddWaitInCompleteQueueLat(clock.Now() - 400);
    e.AddWaitInCompleteQueueLat(clock.Now() - 200);
    EXPECT_EQ(e.GetWaitinCompleteQueueLat(), 300u);
}

TEST(ChunkClientStats, TheLatencyRecordComesInItsFieldOrderWithTheServerClientsTwo) {
    const std::vector<std::string> masters{"127.0.0.1:" + std::to_string(test::PortHolder(false).port)};
    auto options = TestOptions(masters);
    ChunkClientImpl e(masters, 0, true);
    ASSERT_EQ(e.Init(options.get()), 0);
    // The samples below carry second 50, the clock's current second, so they fall inside the
    // averaging window.
    common::ScopedTestClock clock(50 * kSec);
    e.AddSendAppendIOReqLat(50, 1);
    e.AddSendReadIOReqLat(50, 2);
    e.AddWaitInCompleteQueueLat(clock.Now() - 3);
    e.SetCreateReadIOReqLat(5);
    e.AddEncodeLat(50, 6);
    e.AddDecodeLat(50, 7);
    e.AddECEncodeLat(50, 8);
    e.AddECDecodeLat(50, 9);
    e.AddNewReqLat(50, 10);
    e.AddMaxShardAppendReplyLat(50, 11);
    e.AddMaxShardReadReplyLat(50, 12);
    ChunkClientLatencies l;
    e.GetChunkClientLatencies(&l);
    // A null record must simply be tolerated.
    e.GetChunkClientLatencies(nullptr);
    const uint64_t got[] = {l.send_append_req_lat, l.send_read_req_lat, l.wait_in_complete_queue_lat,
                            l.create_append_req_lat, l.create_read_req_lat, l.encode_lat, l.decode_lat,
                            l.ec_encode_lat, l.ec_decode_lat, l.new_req_lat, l.max_shard_append_reply_lat,
                            l.max_shard_read_reply_lat};
    // Distinct values expose two swapped fields. The fourth is 0 because nothing here sets the
    // append creation latency.
    const uint64_t want[] = {1, 2, 3, 0, 5, 6, 7, 8, 9, 10, 11, 12};
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(e.GetCreateReadReqLat(), 5u);
    EXPECT_EQ(e.GetCreateAppendReqLat(), 0u);
}

TEST(ChunkClientRecordLog, CountsAtMostOncePerIntervalWithTheAlarmPastTheThreshold) {
    struct Case {
        uint64_t seg_num;
        uint64_t seg_mem;
        const char* alarm;  // null: none
    };
    // The alarm's count is a quarter of seg_num in whole numbers: 8196 gives 2049, past the
    // threshold of 2048, while 8195 gives 2048, which is not. The 5000 bytes are shown as 4 whole
    // KiB.
    const Case cases[] = {
        {8196, 5000, "alarm_code: 4006, Too many appending EC chunks, cnt=2049 used mem=4KiB"},
        {8195, 5000, nullptr},
        {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seg_num);
        // The last log time starts at 0, so at second 1000 the 120 s interval is long over and the
        // first step logs at once.
        common::ScopedTestClock clock(1000 * kSec);
        ChunkClientImpl e({}, 0, true);
        ChunkClientOptions options;  // interval 120 s, threshold 2048
        GiveOptions(&e, &options);
        e.rep_num = 3;
        e.ec_num = 4;
        e.seg_num = c.seg_num;
        e.seg_mem = c.seg_mem;
        {
            // The inner scope ends this capture before the next begins, so the later checks see
            // only later lines.
            test::LogCapture log;
            e.ProcessCompletion(0);
            EXPECT_TRUE(HasLine(log, kInfo, " RepNum=3 ECNum=4 SegNum=" + std::to_string(c.seg_num))) << log.Text();
            const std::vector<std::string> warnings = Bodies(log, kWarning);
            if (c.alarm != nullptr) {
                EXPECT_EQ(warnings, std::vector<std::string>{c.alarm});
            } else {
                EXPECT_TRUE(warnings.empty()) << log.Text();
            }
            EXPECT_EQ(e.last_record_log_s, 1000u);
        }
        test::LogCapture log;
        clock.Set(1120 * kSec);  // 120 s is not more than the interval
        e.PrintRecordLog();
        EXPECT_TRUE(Bodies(log, kInfo).empty());
        // 121 s after the first record is past the interval. The silent call at 1120 must not have
        // moved the stamp, or this one would be silent too.
        clock.Set(1121 * kSec);
        e.PrintRecordLog();
        EXPECT_EQ(Bodies(log, kInfo).size(), 1u);
        EXPECT_EQ(e.last_record_log_s, 1121u);
    }
}

}  // namespace
}  // namespace moruk::tevo::store::cc
