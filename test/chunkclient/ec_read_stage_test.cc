// The pool's judging of erasure-coded read replies without a peer: the
// shard replies are handed to HandleReadECChunkResponse one by one, in a
// chosen order, filled from the layout model. The engine has no map, so a
// stage-3 retry is refused with -12205 here (the retry itself is tested end
// to end in ec_append_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "common/perf_clock.h"
#include "chunkclient/ec_read_test_util.h"
#include "store/client/chunkclient/ec_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

// One read: the callbacks it got and what it delivered.
struct Seen {
    int calls = 0;
    int ret = 1;
    std::string data;
    std::string meta;
};

constexpr int kNotExist = -12102;
constexpr int kDeleted = -12117;
constexpr int kConnectFail = -12308;
constexpr int kIOError = -2103;
constexpr int kOk = 0;

class ECReadStages : public ECRead {
protected:
    void SetUp() override { Make(4, 2, 4 * KiB); }
    void TearDown() override { tpool_.Release(); }
    void Adopt() { tpool_.Adopt(kPg, backend_.get()); }

    // A heap context that records its completion into `seen` and frees
    // itself there, so any later touch is a use after free under ASan.
    static AioReadChunkContext* NewCtx(uint32_t off, uint32_t len, Seen* seen, uint64_t io_flag = 0) {
        auto* ctx = new AioReadChunkContext;
        ctx->chunk_id = kChunkId;
        ctx->offset = off;
        ctx->length = len;
        ctx->io_flag = io_flag;
        ctx->arg = seen;
        ctx->callback = [](AioReadChunkContext* c) {
            auto* s = static_cast<Seen*>(c->arg);
            ++s->calls;
            s->ret = c->ret;
            c->data.copy_to(&s->data, c->data.size());
            c->meta.copy_to(&s->meta, c->meta.size());
            delete c;
        };
        return ctx;
    }
    ChunkGroupIORequest* Stage3(AioReadChunkContext* ctx) {
        std::set<int> all;
        for (uint32_t i = 0; i < k_ + m_; ++i) all.insert(static_cast<int>(i));
        ChunkGroupIORequest* g = backend_->GenerateAllShardsReadRequest(ctx, all);
        g->pg_id = kPg;
        return g;
    }
    ChunkGroupIORequest* Planned(AioReadChunkContext* ctx) {
        ChunkGroupIORequest* g = backend_->GenerateChunkIORequest(ctx);
        g->pg_id = kPg;
        return g;
    }
    // Request i of the group answers r (0: served from the model).
    void Reply(ChunkGroupIORequest* g, uint32_t i, int r, const Model& md, AioReadChunkContext* ctx,
               uint64_t latency = 100) {
        SingleChunkIORequest* q = g->GetSingleChunkIORequest(i);
        if (r == 0) Serve(q, md);
        q->send_time_ = common::PerfClock::FioNow();
        q->latency_ = latency;
        tpool_.HandleReadECChunkResponse(r, q, ctx);
    }
    uint32_t IndexOfShard(ChunkGroupIORequest* g, uint32_t shard) {
        for (uint32_t i = 0; i < g->TotalCount(); ++i)
            if (g->GetSingleChunkIORequest(i)->shard_idx_ == shard) return i;
        ADD_FAILURE() << "no request for shard " << shard;
        return 0;
    }

    TablePool tpool_{kPool, &engine_};
};

// A stage-3 group of six with shards 1 and 4 slow: the read completes with
// the fourth usable reply; the last two only count; the group's one latency
// sample is its slowest reply.
TEST_F(ECReadStages, EarlyDecodeCompletesOnTheFourthUsableReplyAndTheGroupLivesToItsLast) {
    Adopt();
    const Model md = Chunk(7, 2 * W() + 5, false);
    Seen seen;
    AioReadChunkContext* ctx = NewCtx(0, 2 * W() + 5, &seen);
    ChunkGroupIORequest* g = Stage3(ctx);
    ASSERT_EQ(g->read_stage, 3);
    ASSERT_EQ(g->TotalCount(), 6u);
    const uint32_t order[] = {0, 2, 3, 5, 1, 4};
    for (uint32_t n = 0; n < 6; ++n) {
        Reply(g, IndexOfShard(g, order[n]), kOk, md, ctx, n == 5 ? 900 : 100 + n);
        EXPECT_EQ(seen.calls, n >= 3 ? 1 : 0) << "after reply " << n + 1;
    }
    EXPECT_EQ(seen.ret, 0);
    EXPECT_TRUE(seen.data == md.chunk);
    EXPECT_EQ(engine_.GetMaxShardReadReplyLat(), 900u);
}

// The early assembly: tried when the fourth success is a not-exist reply
// (three usable replies give only a prefix, which is dropped, and the next
// reply tries again); not tried while every success is a not-exist one.
TEST_F(ECReadStages, EarlyDecodeLeansOnlyOnRepliesWithData) {
    Adopt();
    const Model md = Chunk(8, 3 * W(), false);
    const std::string id = std::to_string(kChunkId);
    {
        test::LogCapture log;
        Seen seen;
        AioReadChunkContext* ctx = NewCtx(0, 3 * W(), &seen);
        ChunkGroupIORequest* g = Stage3(ctx);
        const std::pair<uint32_t, int> replies[] = {{0, kOk}, {2, kOk}, {3, kOk}, {5, kNotExist}, {1, kOk}, {4, kOk}};
        for (uint32_t n = 0; n < 6; ++n) {
            Reply(g, IndexOfShard(g, replies[n].first), replies[n].second, md, ctx);
            EXPECT_EQ(seen.calls, n >= 4 ? 1 : 0) << "after reply " << n + 1;
            if (n == 3) {
                EXPECT_TRUE(HasLine(log, kWarning,
                                    "chunk_id=" + id + " try to decode early, but data is less, read data len=4096 "
                                    "expected data len=49152 read meta len=0 aioctx->offset=0"))
                    << log.Text();
                EXPECT_EQ(ctx->data.size(), 0u);
            }
        }
        EXPECT_EQ(seen.ret, 0);
        EXPECT_TRUE(seen.data == md.chunk);
    }
    {
        test::LogCapture log;
        Seen seen;
        AioReadChunkContext* ctx = NewCtx(0, 3 * W(), &seen);
        ChunkGroupIORequest* g = Stage3(ctx);
        for (uint32_t s : {0, 1, 2, 3}) Reply(g, IndexOfShard(g, s), kNotExist, md, ctx);
        for (const std::string& b : Bodies(log, kWarning)) EXPECT_EQ(b.find("try to decode early"), std::string::npos);
        // One reply with data: the assembly is tried, and its short result dropped.
        Reply(g, IndexOfShard(g, 4), kOk, md, ctx);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(HasLine(log, kWarning,
                            "chunk_id=" + id + " try to decode early, but data is less, read data len=0 "
                            "expected data len=49152 read meta len=0 aioctx->offset=0"))
            << log.Text();
        // The last reply: two replies with data cannot show where the chunk
        // ends, so the short assembly is no success.
        Reply(g, IndexOfShard(g, 5), kOk, md, ctx);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.ret, -12301);
        EXPECT_TRUE(seen.data.empty());
    }
}

// Short answers at stage 3 (a code shard's extent one byte short, as one
// that missed the last append states it; a data shard one byte short) with
// failing shards: the read succeeds only with every byte of its window,
// else it fails. 4+2, U 4 KiB, a chunk of 2W + U read whole.
TEST_F(ECReadStages, ShortAnswersAtStageThreeGiveEveryByteOrAnError) {
    Adopt();
    const Model md = Chunk(12, 2 * W() + 4 * KiB, false);
    struct Case {
        const char* name;
        std::map<uint32_t, int> failed;  // shard, answer
        std::set<uint32_t> short_by_one;
        int ret;
    };
    const Case cases[] = {
        {"data 0 fails, code 4's extent short: the codes disagree", {{0, kConnectFail}}, {4}, -12301},
        {"data 0 fails, code 5's extent short after the early decode", {{0, kConnectFail}}, {5}, 0},
        {"data 1 and 0 fail, code 4's extent short", {{0, kConnectFail}, {1, kIOError}}, {4}, -12301},
        {"data 0 short, code 4 fails: code 5 shows the end", {{4, kConnectFail}}, {0}, 0},
        {"code 4's extent short, every other shard answers", {}, {4}, 0},
        {"data 0 short, every other shard answers", {}, {0}, 0},
        {"data 3 fails, code 4's extent short", {{3, kIOError}}, {4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        AioReadChunkContext* ctx = NewCtx(0, static_cast<uint32_t>(md.chunk.size()), &seen);
        ChunkGroupIORequest* g = Stage3(ctx);
        for (uint32_t shard = 0; shard < k_ + m_; ++shard) {
            SingleChunkIORequest* q = g->GetSingleChunkIORequest(IndexOfShard(g, shard));
            const auto f = c.failed.find(shard);
            const int r = f == c.failed.end() ? kOk : f->second;
            if (r == kOk) Serve(q, md);
            if (r == kOk && c.short_by_one.count(shard) != 0) {
                const std::string d = q->data_.to_string();
                SetData(q, d.substr(0, d.size() - 1));
                if (q->GetExtentLength() != 0) q->SetExtentLength(q->GetExtentLength() - 1);
            }
            q->send_time_ = common::PerfClock::FioNow();
            q->latency_ = 100;
            tpool_.HandleReadECChunkResponse(r, q, ctx);
        }
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.ret, c.ret);
        if (c.ret == 0) {
            EXPECT_TRUE(seen.data == md.chunk) << seen.data.size();
        } else {
            EXPECT_TRUE(seen.data.empty()) << seen.data.size();
        }
    }
}

// An early assembly that fails (a code that cannot rebuild) leaves the
// context untouched, and the next reply, making decoding needless, completes.
TEST_F(ECReadStages, AFailingEarlyAssemblyWaitsForTheNextReply) {
    auto failing = std::make_shared<cctest::FailingCode>(MakeCode(0, 4, 2), 0);
    failing->fail_decode = true;
    code_ = failing;
    backend_ = std::make_unique<ECBackend>(&pool_, code_, 4, 4 * KiB);
    SetShards({});
    Adopt();
    const Model md = Chunk(9, 3 * W(), false);
    test::LogCapture log;
    Seen seen;
    AioReadChunkContext* ctx = NewCtx(0, 3 * W(), &seen);
    ChunkGroupIORequest* g = Stage3(ctx);
    for (uint32_t s : {0, 2, 3, 4}) Reply(g, IndexOfShard(g, s), kOk, md, ctx);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(ctx->data.size(), 0u);
    EXPECT_TRUE(HasLine(log, kWarning, "chunk_id=" + std::to_string(kChunkId) + " try to decode early failed, ret=-12301"))
        << log.Text();
    Reply(g, IndexOfShard(g, 1), kOk, md, ctx);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ret, 0);
    EXPECT_TRUE(seen.data == md.chunk);
    Reply(g, IndexOfShard(g, 5), kOk, md, ctx);
    EXPECT_EQ(seen.calls, 1);
}

// Every outcome once the group has replied. Here a retry is
// refused (-12205, no map), which tells a retried read from one that is not.
struct Row {
    const char* name;
    uint32_t chunk_len, off, len;
    bool stage3;                      // the all-shards plan, else the planner's choice
    std::set<uint32_t> down;          // shards without a vdisk
    uint16_t stage;                   // the stage expected of the plan
    std::vector<std::pair<uint32_t, int>> replies;  // shard, answer; every request, in order
    int ret;
    uint32_t delivered;  // bytes from off expected (ret 0)
    const char* line;    // a warning or info line expected (after "chunk_id=ID" where it starts so)
};

TEST_F(ECReadStages, EveryOutcomeOnceTheGroupHasReplied) {
    const uint32_t W = 4 * 4 * KiB;
    const std::vector<Row> rows = {
        {"stage 2, every shard already deleted: no retry", 2 * W, 0, W, false, {}, 2,
         {{0, kDeleted}, {1, kDeleted}, {2, kDeleted}, {3, kDeleted}}, kDeleted, 0, " is not exist"},
        {"one not-exist shard at stage 1 is retried", 2 * W, 5, 100, false, {}, 1, {{0, kNotExist}}, -12205, 0,
         "retry read EC failed, chunk_id=%ID res=-12205"},
        {"stage 2 with a code shard, too few usable, nothing to salvage", 2 * W, 0, W, false, {1}, 2,
         {{0, kNotExist}, {2, kNotExist}, {3, kOk}, {4, kOk}}, -12301, 0,
         "construct data error, not retry, chunk_id=%ID res=-12301 aioctx->offset=0 aioctx->length=16384 curr read "
         "stage=2"},
        {"stage 2, healthy", 2 * W + 5, 3, W + 2, false, {}, 2, {{0, kOk}, {1, kOk}, {2, kOk}, {3, kOk}}, 0,
         W + 2, nullptr},
        {"stage 1, healthy", 2 * W + 5, 4000, 200, false, {}, 1, {{0, kOk}, {1, kOk}}, 0, 200, nullptr},
        {"stage 3 past the written end: the shorter data", 2 * W + 5, W, 2 * W, true, {}, 3,
         {{0, kOk}, {1, kOk}, {2, kOk}, {3, kOk}, {4, kOk}, {5, kOk}}, 0, W + 5,
         "read EC failed, chunk_id=%ID res=0 aioctx->offset=16384 aioctx->length=32768"},
        {"a short stage-1 result is retried", W + 5, W, 100, false, {}, 1, {{0, kOk}}, -12205, 0,
         "retry read EC failed, chunk_id=%ID res=-12205"},
        {"stage 2 with one failing shard is retried", 2 * W, 0, W, false, {}, 2,
         {{0, kOk}, {1, kIOError}, {2, kOk}, {3, kOk}}, -12205, 0,
         "retry read EC failed, chunk_id=%ID ret=-12205"},
        {"stage 3 with more than m failing, the last failed code", 2 * W, 0, W, true, {}, 3,
         {{0, kOk}, {1, kIOError}, {2, kOk}, {3, kConnectFail}, {4, kNotExist}, {5, kIOError}}, kIOError, 0,
         "read EC chunk failed, chunk_id=%ID read stage=3 ret=-2103 aioctx->offset=0 aioctx->length=16384"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Make(4, 2, 4 * KiB, 0, row.down);
        Adopt();
        const Model md = Chunk(11, row.chunk_len, false);
        test::LogCapture log;
        Seen seen;
        AioReadChunkContext* ctx = NewCtx(row.off, row.len, &seen);
        ChunkGroupIORequest* g = row.stage3 ? Stage3(ctx) : Planned(ctx);
        ASSERT_EQ(g->read_stage, row.stage);
        ASSERT_EQ(g->TotalCount(), row.replies.size());
        for (const auto& [shard, r] : row.replies) {
            EXPECT_EQ(seen.calls, 0);
            Reply(g, IndexOfShard(g, shard), r, md, ctx);
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.ret, row.ret);
        if (row.ret == 0) {
            EXPECT_TRUE(seen.data == md.chunk.substr(row.off, row.delivered)) << seen.data.size();
        } else {
            EXPECT_TRUE(seen.data.empty());
        }
        if (row.line != nullptr) {
            std::string line = row.line;
            const std::string id = std::to_string(kChunkId);
            if (const size_t at = line.find("%ID"); at != std::string::npos) {
                line.replace(at, 3, id);
            } else {
                line = "chunk_id=" + id + line;
            }
            const int sev = line.rfind("retry read EC failed", 0) == 0 ? kInfo : kWarning;
            EXPECT_TRUE(HasLine(log, sev, line)) << log.Text();
        }
        tpool_.Release();
    }
}

// Seeded reads with every shard answering in a random order, each with data,
// not-exist or an error: every context completes exactly once (it frees
// itself in its callback), every group goes with its last reply (LSan), and
// a read that succeeds delivers its whole window up to the chunk's end.
TEST_F(ECReadStages, SeededRepliesCompleteEveryReadOnceWithTrueBytes) {
    Adopt();
    const uint32_t seed0 = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
    std::mt19937 rng(seed0);
    std::vector<Model> models;
    for (const uint32_t len : {4 * KiB - 3, 2 * W() + 5, 5 * W() + 4 * KiB + 7}) models.push_back(Chunk(len, len, false));
    for (int n = 0; n < 10000; ++n) {
        const uint32_t seed = rng();
        std::mt19937 r(seed);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const Model& md = models[r() % models.size()];
        const uint32_t size = static_cast<uint32_t>(md.chunk.size());
        const uint32_t off = r() % size;
        const uint32_t len = 1 + r() % (size - off + W());  // may reach past the end
        Seen seen;
        AioReadChunkContext* ctx = NewCtx(off, len, &seen);
        ChunkGroupIORequest* g = (r() & 1) != 0 ? Stage3(ctx) : Planned(ctx);
        std::vector<uint32_t> order(g->TotalCount());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), r);
        for (const uint32_t i : order) {
            const uint32_t d = r() % 10;
            const int res = d < 7 ? kOk : d < 8 ? kNotExist : d < 9 ? kConnectFail : kIOError;
            Reply(g, i, res, md, ctx, r() % 1000);
        }
        ASSERT_EQ(seen.calls, 1) << "seed " << seed;
        if (seen.ret != 0) {
            ASSERT_TRUE(seen.data.empty()) << "seed " << seed;
            continue;
        }
        ASSERT_TRUE(seen.data == md.chunk.substr(off, len)) << "seed " << seed << " " << seen.data.size();
    }
}

}  // namespace
}  // namespace moruk::tevo::store::cc
