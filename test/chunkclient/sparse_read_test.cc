// Sparse reads without a peer: the replicated plan (runs merged where
// segments touch, one request per replica) and its assembly into the
// segments, with replies that do not fit them; the erasure-coded plan (the
// segments on whole stripes, the runs every shard is asked for) and the
// assembly of every stage's replies, filled from the shard-layout model,
// into the segments, held against the reference bytes; and the pool's
// judging of erasure-coded sparse replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>

#include "chunkclient/ec_read_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

using Segs = std::vector<std::pair<uint32_t, uint32_t>>;

// A sparse context over segments it owns.
struct Sparse {
    // ctx.segments holds raw pointers into storage, so storage is sized in one go before any
    // address is taken; growing it later could leave them dangling. A copy of a Sparse would still
    // point at the segments of the first.
    explicit Sparse(const Segs& segs, uint64_t io_flag = 0) {
        ctx.chunk_id = kChunkId;
        ctx.io_flag = io_flag;
        storage.resize(segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            storage[i].offset = segs[i].first;
            storage[i].length = segs[i].second;
            ctx.segments.push_back(&storage[i]);
        }
    }
    AioSparseReadChunkContext ctx;
    std::vector<SparseSegment> storage;
};

// Plain pairs compare with == and print on failure, so a planned list can be held against a Segs
// literal in one EXPECT_EQ.
std::vector<std::pair<uint32_t, uint32_t>> RunsOf(const std::vector<ReadSegment>& runs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const ReadSegment& r : runs) out.emplace_back(r.offset, r.length);
    return out;
}

void SetSlice(common::IOSlice* s, const std::string& b) {
    s->clear();
    s->append(b.data(), b.size());
}

// --- the replicated plan and assembly

class RepSparse : public ::testing::Test {
protected:
    void SetUp() override {
        // Shard 1 has no vdisk.
        cctest::ListingMap map;
        map.count = 4;
        // Four replicas are listed, but shard 1 gets vdisk 0, so only disks 21, 23 and 24 can be
        // asked. Request index and shard index part ways from there: request 1 is for shard 2.
        for (uint32_t i : {0u, 1u, 2u, 3u}) {
            ShardInfoS s;
            s.shard_idx = static_cast<uint8_t>(i);
            s.vdisk_id = i == 1 ? 0 : 21 + i;
            s.shard_gen = 3;
            map.listed.push_back(s);
        }
        backend_.UpdateActiveShardInfo(kPg, &map);
    }
    // The caller owns the returned group. The cast is unchecked and rests on RepBackend planning
    // its sparse reads as this type.
    std::unique_ptr<RepChunkGroupSparseIORequest> Plan(Sparse* s) {
        return std::unique_ptr<RepChunkGroupSparseIORequest>(
            static_cast<RepChunkGroupSparseIORequest*>(backend_.GenerateChunkSparseIORequest(&s->ctx)));
    }
    // Construction follows this order: pool_ is given the address of engine_, and backend_ that of
    // pool_. Destruction runs the other way, so each object outlives the one that points to it.
    ChunkClientImpl engine_{{}, 0, true};
    Pool pool_{kPool, &engine_};
    RepBackend backend_{&pool_, 4096};
};

TEST_F(RepSparse, TouchingSegmentsTravelAsOneRunAndEveryReplicaGetsItsOwnCopy) {
    struct Case {
        const char* name;
        Segs segs;
        Segs runs;
        uint32_t expect_len;
    };
    // Segments merge only where one ends exactly where the next begins: 0+4096 meets 4096+4096,
    // which meets 8192+100, giving the single run 0+8292. In the second case bytes 10 to 19 were
    // not asked for, so two runs remain and expect_len is 10 + 10 = 20, without the gap.
    const Case cases[] = {
        {"touching", {{0, 4096}, {4096, 4096}, {8192, 100}}, {{0, 8292}}, 8292},
        {"a gap", {{0, 10}, {20, 10}}, {{0, 10}, {20, 10}}, 20},
        {"one", {{777, 5}}, {{777, 5}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sparse s(c.segs, 0x12);
        test::LogCapture log;
        auto g = Plan(&s);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->expect_len, c.expect_len);
        EXPECT_EQ(g->real_len, 0u);
        ASSERT_EQ(g->SparseIORequestNum(), 3u);
        for (const auto& [o, l] : c.runs) {
            EXPECT_TRUE(HasLine(log, cctest::kDebug,
                                "add read seg, chunk_id=" + std::to_string(kChunkId) + ", offset=" + std::to_string(o) +
                                    ", length=" + std::to_string(l)))
                << log.Text();
        }
        // The shard behind each request. The address keeps this true index, while the request's
        // own shard_idx_ is kReplicaShardIdx for all three.
        const uint32_t shards[] = {0, 2, 3};
        for (uint32_t i = 0; i < 3; ++i) {
            SparseChunkIORequest* r = g->GetSparseIORequest(i);
            EXPECT_EQ(r->chunk_id_, kChunkId);
            EXPECT_EQ(r->group_, g.get());
            EXPECT_EQ(r->address_.disk_id, 21 + shards[i]);
            EXPECT_EQ(r->address_.shard_idx, shards[i]);
            EXPECT_EQ(r->address_.shard_ver, 3u);
            EXPECT_TRUE(r->address_.addr.empty());
            EXPECT_EQ(r->shard_idx_, kReplicaShardIdx);
            EXPECT_FALSE(r->is_ec_);
            EXPECT_EQ(r->io_flag_, 0x12u);
            EXPECT_EQ(RunsOf(r->segments_), c.runs);
            // Equal runs are not enough: each request needs its own buffer, so that a change to
            // one request's segments cannot reach another's.
            if (i > 0) { EXPECT_NE(r->segments_.data(), g->GetSparseIORequest(0)->segments_.data()); }
        }
    }
}

TEST_F(RepSparse, AReplyIsCutIntoTheSegmentsByReferenceAndOneThatDoesNotFitFails) {
    const std::string chunk = ChunkBytes(7, 0, 16384);
    const std::string meta = ChunkBytes(8, 0, 256);
    struct Case {
        const char* name;
        Segs segs;
        uint64_t flag;
        std::string data, meta;  // the reply
        int ret;
        uint32_t real_len;
        // A row that expects a failure leaves this empty, so only the return value and real_len
        // are held for it.
        std::vector<std::pair<std::string, std::string>> want;  // per segment
    };
    // Data fills the segments in order: of 5000 bytes the first takes 4096 and the second the
    // remaining 904. Meta is one byte per 64 of data, rounded down, so 5000 bytes come with 78,
    // split as 64 and 14. In a meta-only read real_len is counted from the meta: 64 bytes stand
    // for 4096, one byte for 64. Data that comes along anyway does not reach the segments.
    const Case cases[] = {
        {"5000 bytes for two segments",
         {{0, 4096}, {8192, 4096}},
         0,
         chunk.substr(0, 5000),
         meta.substr(0, 78),
         0,
         5000,
         {{chunk.substr(0, 4096), meta.substr(0, 64)}, {chunk.substr(4096, 904), meta.substr(64, 14)}}},
        {"meta only, 4096", {{0, 4096}}, kMetaOnlyFlag, "", meta.substr(0, 64), 0, 4096, {{"", meta.substr(0, 64)}}},
        {"meta only, 100", {{0, 100}, {200, 64}}, kMetaOnlyFlag, "", meta.substr(0, 1), 0, 64,
         {{"", meta.substr(0, 1)}, {"", ""}}},
        {"meta only, data anyway", {{0, 4096}}, kMetaOnlyFlag, chunk.substr(0, 4096), meta.substr(0, 64), 0, 4096,
         {{"", meta.substr(0, 64)}}},
        {"no meta at all", {{0, 100}, {300, 28}}, 0, chunk.substr(0, 128), "", 0, 128,
         {{chunk.substr(0, 100), ""}, {chunk.substr(100, 28), ""}}},
        {"data beyond the segments", {{0, 100}}, 0, chunk.substr(0, 150), meta.substr(0, 2), -12308, 100, {}},
        {"meta not 1/64 of it", {{0, 128}}, 0, chunk.substr(0, 128), meta.substr(0, 5), -12308, 128, {}},
        {"meta beyond a short meta-only read", {{0, 100}, {200, 64}}, kMetaOnlyFlag, "", meta.substr(0, 2), -12308,
         64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sparse s(c.segs, c.flag);
        auto g = Plan(&s);
        // One replica's reply is a whole answer, so only request 0 is filled and passed in; the
        // other two stay unanswered.
        SparseChunkIORequest* r = g->GetSparseIORequest(0);
        SetSlice(&r->data_, c.data);
        SetSlice(&r->meta_, c.meta);
        // The reply's block addresses are taken before the assembly, so the check below can tell
        // segments that refer to these blocks from segments that hold copies, whatever the
        // assembly leaves in the reply.
        std::set<const void*> blocks;
        AddBlocks(r->data_, &blocks);
        AddBlocks(r->meta_, &blocks);
        // A failure still sets real_len: 150 bytes for a segment of 100 give -12308 with real_len
        // 100, and 128 bytes with 5 of meta, where 2 belong, give it with 128. Meta may be missing
        // altogether, but once present beside data it has to match.
        EXPECT_EQ(backend_.ConstructReadData(&s.ctx, r), c.ret);
        EXPECT_EQ(g->real_len, c.real_len);
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(s.storage[i].data.to_string(), c.want[i].first) << i;
            EXPECT_EQ(s.storage[i].meta.to_string(), c.want[i].second) << i;
            EXPECT_TRUE(SharesBlocks(s.storage[i].data, blocks));
            EXPECT_TRUE(SharesBlocks(s.storage[i].meta, blocks));
        }
    }
}

// --- the erasure-coded plan

class ECSparse : public ECRead {
protected:
    // The stage-2 plan, over the smallest set of shards that can give the data. With too few
    // shards up the result is null.
    std::unique_ptr<ECChunkGroupSparseIORequest> Plan(Sparse* s) {
        return std::unique_ptr<ECChunkGroupSparseIORequest>(
            static_cast<ECChunkGroupSparseIORequest*>(backend_->GenerateChunkSparseIORequest(&s->ctx)));
    }
    std::unique_ptr<ECChunkGroupSparseIORequest> PlanAll(Sparse* s) {
        // all receives every shard that is up, and the 3 passed below becomes the group's
        // read_stage. The return code is checked with EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        std::set<int> want, all;
        backend_->GetWantToReadShards(&want);
        EXPECT_EQ(backend_->GetMinAvailToReadShards(want, true, false, &all), 0);
        return std::unique_ptr<ECChunkGroupSparseIORequest>(
            static_cast<ECChunkGroupSparseIORequest*>(backend_->GenerateFullStripeSparseReadRequest(&s->ctx, all, 3)));
    }

    // A healthy chunk server's sparse reply from the model: each run's
    // bytes of the shard (cut at its end), a code shard's extent behind the
    // run that reaches past its parity, and the data shards' meta of them.
    static void Serve(SparseChunkIORequest* r, const Model& md) {
        const ShardImage& img = md.shards[r->shard_idx_];
        // shard_meta has entries for the data shards alone, so an index at or past its size marks
        // a code shard.
        const bool code = r->shard_idx_ >= md.shard_meta.size();
        std::string data, meta;
        // Doubles as the mark that the extent has been sent: several runs may reach past the
        // parity, but the extent goes out once, behind the first of them.
        r->ex_length_ = 0;
        for (const ReadSegment& run : r->segments_) {
            const uint64_t end = img.data.size();
            // substr throws when it starts past the end, hence the guard; a run that starts inside
            // and reaches past the end is cut by substr itself.
            if (run.offset < end) data += img.data.substr(run.offset, run.length);
            // Widened to 64 bits, so a run near the top of the 32-bit range cannot wrap around and
            // seem to end inside the parity.
            if (code && uint64_t{run.offset} + run.length > end && !img.extent.empty() && r->ex_length_ == 0) {
                data += img.extent;
                r->ex_length_ = static_cast<uint32_t>(img.extent.size());
            }
            if (!code) {
                const std::string& sm = md.shard_meta[r->shard_idx_];
                // One meta byte covers 64 shard bytes, so the run 16384+4096 takes 64 bytes from
                // meta offset 256. A shard whose meta ends earlier gives what it has, or nothing.
                if (sm.size() > (run.offset >> 6)) meta += sm.substr(run.offset >> 6, run.length >> 6);
            }
        }
        if ((r->io_flag_ & kMetaOnlyFlag) == 0) SetSlice(&r->data_, data);
        SetSlice(&r->meta_, meta);
        // The assembly goes by ret_ and responded_. A test that wants a shard to fail has to
        // change them after serving, since serving sets both back to good.
        r->ret_ = 0;
        r->responded_ = true;
    }
    static void ServeAll(ECChunkGroupSparseIORequest* g, const Model& md) {
        for (uint32_t i = 0; i < g->SparseIORequestNum(); ++i) Serve(g->GetSparseIORequest(i), md);
    }
    // Every segment holds the reference bytes (and, when asked, meta).
    static void ExpectSegments(const Sparse& s, const Model& md, bool meta) {
        // Both substr calls need the segment to start inside the reference. The shifts round down,
        // so meta compares exactly only for offsets and lengths on 64 bytes.
        for (const SparseSegment& g : s.storage) {
            SCOPED_TRACE(::testing::Message() << "segment " << g.offset << "+" << g.length);
            if ((s.ctx.io_flag & kMetaOnlyFlag) == 0) { EXPECT_EQ(g.data.to_string(), md.chunk.substr(g.offset, g.length)); }
            if (meta) { EXPECT_EQ(g.meta.to_string(), md.meta.substr(g.offset >> 6, g.length >> 6)); }
        }
    }
};

TEST_F(ECSparse, SegmentsLieOnWholeStripesAndTheStripesMergeIntoRuns) {
    Make(4, 2, 4096);
    struct Case {
        const char* name;
        Segs segs;
        Segs runs;
        // array_idx_ counts among the stripes that are read, not among those of the chunk; start_
        // and end_ are chunk offsets.
        std::vector<std::array<uint32_t, 4>> stripes;  // array_idx_, count_, start_, end_
        uint32_t expect_len, total_stripe_cnt;
    };
    // A stripe is 4 x 4096 = 16384 bytes. In the worked example 5000+20000 ends at 25000 and so
    // spans stripes 0 and 1, 40000 lies in stripe 2 and 100000 in stripe 6. Stripes 3 to 5 are not
    // read, so stripe 6 has array_idx_ 3. A shard holds 4096 bytes of each stripe: stripes 0 to 2
    // become the run 0+12288, stripe 6 becomes 24576+4096. expect_len counts the bytes asked for,
    // 2000 + 20000 + 100 + 10 = 22110, not the stripes.
    const Case cases[] = {
        {"the worked example",
         {{1000, 2000}, {5000, 20000}, {40000, 100}, {100000, 10}},
         {{0, 12288}, {24576, 4096}},
         {{{0, 1, 0, 16384}}, {{0, 2, 0, 32768}}, {{2, 1, 32768, 49152}}, {{3, 1, 98304, 114688}}},
         22110,
         4},
        {"two in one stripe", {{100, 10}, {5000, 10}}, {{0, 4096}}, {{{0, 1, 0, 16384}}, {{0, 1, 0, 16384}}}, 20, 1},
        {"ending with the one before, later and at its start",
         {{0, 20000}, {20000, 100}, {20200, 100}},
         {{0, 8192}},
         {{{0, 2, 0, 32768}}, {{1, 1, 16384, 32768}}, {{1, 1, 16384, 32768}}},
         20200,
         2},
        // Only an overlapping list (which the pool refuses) ends inside the one before.
        {"inside the one before, later and at its start",
         {{0, 40000}, {20000, 100}, {20200, 10}},
         {{0, 12288}},
         {{{0, 3, 0, 49152}}, {{1, 1, 16384, 32768}}, {{1, 1, 16384, 32768}}},
         40110,
         3},
        {"stripes 3 and 7", {{3 * 16384 + 5, 100}, {7 * 16384 + 16000, 300}}, {{3 * 4096, 4096}, {7 * 4096, 4096}},
         {{{0, 1, 3 * 16384, 4 * 16384}}, {{1, 1, 7 * 16384, 8 * 16384}}}, 400, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sparse s(c.segs);
        // A bare group is enough: GetSparseReadSegs itself fills in the lengths, the stripe count
        // and seg_stripes_, and no shard is chosen yet.
        ECChunkGroupSparseIORequest g(kChunkId);
        std::vector<ReadSegment> runs;
        backend_->GetSparseReadSegs(&s.ctx, &g, runs);
        EXPECT_EQ(RunsOf(runs), c.runs);
        EXPECT_EQ(g.expect_len, c.expect_len);
        // A stripe shared by several segments counts once: 0+20000 and 20000+100 both touch stripe
        // 1, yet the total is 2.
        EXPECT_EQ(g.total_stripe_cnt, c.total_stripe_cnt);
        ASSERT_EQ(g.seg_stripes_.size(), c.stripes.size());
        for (size_t i = 0; i < c.stripes.size(); ++i) {
            const SegStripe& ss = g.seg_stripes_[i];
            // The outer parentheses keep the commas in the braces from splitting the macro's
            // arguments.
            EXPECT_EQ((std::array<uint32_t, 4>{ss.array_idx_, ss.count_, ss.start_, ss.end_}), c.stripes[i]) << i;
            EXPECT_EQ(ss.seg_, &s.storage[i]);
        }
    }
    // The worked example's last segment is cut at 3 x W + 1696 of the
    // assembled stripes, which is chunk offset 100000.
    Sparse s({{1000, 2000}, {5000, 20000}, {40000, 100}, {100000, 10}});
    ECChunkGroupSparseIORequest g(kChunkId);
    std::vector<ReadSegment> runs;
    backend_->GetSparseReadSegs(&s.ctx, &g, runs);
    const std::string chunk = ChunkBytes(3, 0, 114688);
    common::IOSlice data, meta;
    // The four planned stripes back to back: stripes 0 to 2 give 49152 bytes and stripe 6 follows
    // at once, without the three that were skipped. FillAioData cuts by position in this buffer,
    // so a stripe out of order would put wrong bytes into the segments.
    const std::string assembled = chunk.substr(0, 49152) + chunk.substr(98304, 16384);
    SetSlice(&data, assembled);
    backend_->FillAioData(&s.ctx, &g, &data, &meta);
    EXPECT_EQ(s.storage[3].data.to_string(), assembled.substr(50848, 10));
    EXPECT_EQ(s.storage[3].data.to_string(), chunk.substr(100000, 10));
    for (const SparseSegment& seg : s.storage) EXPECT_EQ(seg.data.to_string(), chunk.substr(seg.offset, seg.length));
    EXPECT_EQ(g.real_len, 22110u);
}

TEST_F(ECSparse, FillingStopsAtTheFirstShortSegmentAndMetaOnlyCountsMetaTimes64) {
    Make(4, 2, 4096);
    const std::string chunk = ChunkBytes(4, 0, 65536);
    const std::string meta = ChunkBytes(5, 0, 1024);
    {
        Sparse s({{0, 4096}, {20000, 100}, {40000, 100}});
        ECChunkGroupSparseIORequest g(kChunkId);
        std::vector<ReadSegment> runs;
        backend_->GetSparseReadSegs(&s.ctx, &g, runs);
        common::IOSlice data, meta_s;
        // Chunk offset 20000 is 3616 bytes into stripe 1, so the second segment is cut to 50 bytes
        // and the third gets nothing. real_len is 4096 + 50 = 4146 of the 4296 expected.
        SetSlice(&data, chunk.substr(0, 16384 + 3616 + 50));  // ends inside the second segment
        test::LogCapture log;
        backend_->FillAioData(&s.ctx, &g, &data, &meta_s);
        EXPECT_EQ(s.storage[0].data.to_string(), chunk.substr(0, 4096));
        EXPECT_EQ(s.storage[1].data.size(), 50u);
        EXPECT_TRUE(s.storage[2].data.empty());
        EXPECT_EQ(g.real_len, 4146u);
        EXPECT_TRUE(HasLine(log, kWarning,
                            "sparse read less than expected, chunk_id=" + std::to_string(kChunkId) +
                                ", need fill data=1, expect data len=4296, real read data len=4146, real read meta len=0"))
            << log.Text();
    }
    {
        Sparse s({{4096, 4096}, {16384, 128}}, kMetaOnlyFlag);
        ECChunkGroupSparseIORequest g(kChunkId);
        std::vector<ReadSegment> runs;
        backend_->GetSparseReadSegs(&s.ctx, &g, runs);
        common::IOSlice data, meta_s;
        // A stripe has 16384 / 64 = 256 bytes of meta. The first segment starts at 4096, so its 64
        // bytes begin at 64; the second starts stripe 1, so its 2 bytes begin at 256. With no data
        // to count, real_len is (64 + 2) x 64 = 4224.
        SetSlice(&meta_s, meta.substr(0, 512));  // two stripes' meta
        backend_->FillAioData(&s.ctx, &g, &data, &meta_s);
        EXPECT_TRUE(s.storage[0].data.empty());
        EXPECT_EQ(s.storage[0].meta.to_string(), meta.substr(64, 64));
        EXPECT_EQ(s.storage[1].meta.to_string(), meta.substr(256, 2));
        EXPECT_EQ(g.real_len, 66u * 64);
    }
}

TEST_F(ECSparse, PlansStageTwoOverTheMinimumSetAndStageThreeOverEveryAvailableShard) {
    struct Case {
        const char* name;
        std::set<uint32_t> down;
        std::vector<uint32_t> shards;  // empty: no group
        bool code;
    };
    // Four of the six shards are needed. Without shard 1, code shard 4 joins; without 0 and 3,
    // both code shards do. With three down only three are left, and there is no plan.
    const Case cases[] = {
        {"all there", {}, {0, 1, 2, 3}, false},
        {"shard 1 down", {1}, {0, 2, 3, 4}, true},
        {"shards 0 and 3 down", {0, 3}, {1, 2, 4, 5}, true},
        {"three down", {0, 1, 5}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(4, 2, 4096, 0, c.down);
        Sparse s({{100, 10}, {70000, 5000}}, 0x10);
        test::LogCapture log;
        auto g = Plan(&s);
        if (c.shards.empty()) {
            EXPECT_EQ(g, nullptr);
            EXPECT_TRUE(HasLine(log, kWarning,
                                "chunk_id=" + std::to_string(kChunkId) + " have not enough shards, real_to_read.size()=0"))
                << log.Text();
            continue;
        }
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->read_stage, 2);
        EXPECT_EQ(g->min_success_cnt, 4u);
        EXPECT_EQ(g->data_shard_cnt, 4u);
        EXPECT_EQ(g->HaveCodeShardRequest(), c.code);
        EXPECT_EQ(g->total_stripe_cnt, 2u);
        EXPECT_EQ(g->expect_len, 5010u);
        ASSERT_EQ(g->SparseIORequestNum(), c.shards.size());
        for (uint32_t i = 0; i < c.shards.size(); ++i) {
            SparseChunkIORequest* r = g->GetSparseIORequest(i);
            EXPECT_EQ(r->shard_idx_, c.shards[i]);
            EXPECT_EQ(r->address_.disk_id, 11 + c.shards[i]);
            EXPECT_EQ(r->group_, g.get());
            EXPECT_TRUE(r->is_ec_);
            EXPECT_FALSE(r->decode_in_ec_);
            EXPECT_EQ(r->io_flag_, 0x10u);
            // 70000 to 75000 lies in stripe 4, whose part of each shard starts at 4 x 4096 =
            // 16384. It does not touch stripe 0, so two runs remain, the same for data and code
            // shards.
            EXPECT_EQ(RunsOf(r->segments_), (Segs{{0, 4096}, {16384, 4096}}));
        }
        // Stage 3 takes the code shards even when every data shard is up: six requests with none
        // down, five with one, four with two. The case with three down has left the loop above, as
        // PlanAll expects the choice of shards to succeed.
        auto all = PlanAll(&s);
        EXPECT_EQ(all->read_stage, 3);
        EXPECT_EQ(all->SparseIORequestNum(), 6 - c.down.size());
        EXPECT_EQ(all->HaveCodeShardRequest(), true);
    }
}

// --- the erasure-coded assembly against the reference

struct Geometry {
    uint32_t k, m, u, ec_type;
};

// Seeded segments of a chunk of `len` bytes: offsets and lengths on 64
// bytes (so each segment's meta is its own), rising, apart or touching.
Segs RandomSegs(std::mt19937_64* rng, uint32_t len, size_t n) {
    Segs out;
    // Starts at 0, 64, 128 or 192. The loop ends once less than 64 bytes are left, so fewer than n
    // segments may come back.
    uint32_t at = static_cast<uint32_t>((*rng)() % 4) * 64;
    for (size_t i = 0; i < n && at + 64 <= len; ++i) {
        // The loop condition keeps room at 1 or more, so the modulo below never divides by zero.
        // Lengths run from 64 to 200 x 64 = 12800 bytes and stay within len.
        const uint32_t room = (len - at) / 64;
        const uint32_t l = 64 * (1 + static_cast<uint32_t>((*rng)() % std::min<uint32_t>(room, 200)));
        out.emplace_back(at, l);
        // One time in three the next segment touches this one; otherwise the gap is 0 to 299 times
        // 64 bytes. The position only rises, so segments cannot overlap.
        at += l + 64 * static_cast<uint32_t>((*rng)() % 3 == 0 ? 0 : (*rng)() % 300);
    }
    return out;
}

TEST_F(ECSparse, EveryStageAssemblesTheSegmentsByteForByteAsTheModelHoldsThem) {
    const Geometry geometries[] = {{4, 2, 4096, 0}, {4, 2, 4096, 1}, {8, 3, 4096, 0}};
    std::mt19937_64 rng(58);
    for (const Geometry& geo : geometries) {
        Make(geo.k, geo.m, geo.u, geo.ec_type);
        const uint32_t w = W();
        // Whole units with meta, then an unfinished stripe without.
        const uint32_t len = 5 * w + geo.u + 700;
        Model md = Chunk(rng(), len, true);
        for (int round = 0; round < 6; ++round) {
            const Segs segs = RandomSegs(&rng, len, 1 + rng() % 12);
            SCOPED_TRACE(::testing::Message() << geo.k << "+" << geo.m << " type " << geo.ec_type << " round " << round);
            // Meta is compared where the model has it: the complete units.
            const bool all_meta = segs.back().first + segs.back().second <= (len / geo.u) * geo.u;
            const uint32_t a = static_cast<uint32_t>(rng() % geo.k);
            // Adding 1 to k - 1 never leads back to a. With k = 4 and a = 3 the sum is 4, 5 or 6,
            // which gives 0, 1 or 2.
            const uint32_t b = static_cast<uint32_t>((a + 1 + rng() % (geo.k - 1)) % geo.k);
            struct Pass {
                const char* name;
                uint64_t flags;
                std::set<uint32_t> down;  // data shards away: stage 2 decodes over code shards
                bool all;                 // stage 3 over every shard, two of them failed
                bool meta;
                bool two_data = false;    // at stage 3, the two failed being data shards a and b
            };
            // Stage 2 leaves the missing shards out of the plan, so all its replies are good;
            // stage 3 asks every shard and loses two replies afterwards. Meta is compared only
            // where all data shards answer, as code shards serve none.
            const Pass passes[] = {
                {"stage 2, healthy", 0, {}, false, all_meta},
                {"meta only", kMetaOnlyFlag, {}, false, true},
                {"stage 2 without one data shard", 0, {a}, false, false},
                {"stage 2 without two", 0, {a, b}, false, false},
                {"stage 3, two failed", 0, {}, true, false},
                {"stage 3, two data shards failed", 0, {}, true, false, true},
            };
            for (const Pass& p : passes) {
                // A meta-only read that reaches the unfinished stripe would expect more meta than
                // the model has.
                if (p.flags != 0 && !all_meta) continue;
                SCOPED_TRACE(p.name);
                Make(geo.k, geo.m, geo.u, geo.ec_type, p.down);
                Sparse s(segs, p.flags);
                auto g = p.all ? PlanAll(&s) : Plan(&s);
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(g->HaveCodeShardRequest(), p.all || !p.down.empty());
                ServeAll(g.get(), md);
                if (p.all) {
                    // With every shard up, request i is the one for shard i. The served bytes stay
                    // in the failed replies, so the assembly has to pass over them by ret_ and
                    // responded_ alone. Of 4+2 four good replies are left, just enough; of 8+3
                    // nine.
                    g->GetSparseIORequest(a)->ret_ = -12308;
                    if (p.two_data) {
                        g->GetSparseIORequest(b)->ret_ = -2103;
                    } else {
                        g->GetSparseIORequest(geo.k)->responded_ = false;
                    }
                }
                // Request 0 only leads to the group here: a can be 0, and then the request passed
                // in is itself a failed one, yet the read succeeds.
                EXPECT_EQ(backend_->ConstructReadData(&s.ctx, g->GetSparseIORequest(0)), 0);
                EXPECT_EQ(g->real_len, g->expect_len);
                ExpectSegments(s, md, p.meta);
            }
        }
    }
}

// With shard 1 down the requests are for shards 0, 2, 3 and 4. Both blocks leave two good replies
// where decoding needs four, so all depends on whether those two still hold the bytes from the
// chunk's start.
TEST_F(ECSparse, TooFewUsableRepliesSalvageThePrefixOrFail) {
    Make(4, 2, 4096, 0, {1});
    const uint32_t len = 10000;  // shorter than one stripe: the code shards hold it as their extent
    Model md = Chunk(9, len, false);
    {
        Sparse s({{0, 100}, {8000, 2000}});
        auto g = Plan(&s);
        ServeAll(g.get(), md);  // shards 0, 2, 3, 4
        // Requests 1 and 2 are shards 2 and 3. Code shard 4 remains, and its extent of 10000 bytes
        // covers both segments, 100 + 2000 bytes.
        for (uint32_t i : {1u, 2u}) {
            SparseChunkIORequest* r = g->GetSparseIORequest(i);
            r->data_.clear();
            r->ret_ = -12102;
        }
        EXPECT_EQ(backend_->ConstructReadData(&s.ctx, g->GetSparseIORequest(0)), 0);
        EXPECT_EQ(g->real_len, 2100u);  // the code shard's extent is the whole chunk
        ExpectSegments(s, md, false);
    }
    {
        Sparse s({{0, 100}});
        auto g = Plan(&s);
        ServeAll(g.get(), md);
        // Now shard 0 and code shard 4 fail. Shards 2 and 3 hold bytes from 8192 on, so nothing is
        // left that covers the chunk's start.
        for (uint32_t i : {0u, 3u}) g->GetSparseIORequest(i)->ret_ = -12102;
        test::LogCapture log;
        EXPECT_EQ(backend_->ConstructReadData(&s.ctx, g->GetSparseIORequest(0)), -12301);
        EXPECT_TRUE(s.storage[0].data.empty());
    }
}

// --- the pool's judging of erasure-coded sparse replies, handed over one
// by one in a chosen order. The engine has no map, so a stage-3 retry is
// refused with -12205 here (it is tested end to end in ec_append_test.cc).

// What one sparse read delivered, segment by segment.
struct SparseSeen {
    // A ret of 1 means no callback yet, as the results here are 0 or negative. The record lives
    // outside HeapSparse, which is gone once its callback has run.
    int calls = 0;
    int ret = 1;
    std::vector<std::string> data;
};

// A heap read that records its completion and frees itself there, so a
// later touch is a use after free under ASan.
struct HeapSparse {
    HeapSparse(const Segs& segs, SparseSeen* seen) : s(segs), seen(seen) {
        s.ctx.user_word = reinterpret_cast<uint64_t>(this);
        s.ctx.callback = [](AioSparseReadChunkContext* c) {
            auto* h = reinterpret_cast<HeapSparse*>(c->user_word);
            ++h->seen->calls;
            h->seen->ret = c->ret;
            h->seen->data.clear();
            // The bytes are copied out before the delete, which frees the context and its segments
            // along with the object.
            for (const SparseSegment* g : c->segments) h->seen->data.push_back(g->data.to_string());
            delete h;
        };
    }
    Sparse s;
    SparseSeen* seen;
};

class ECSparsePool : public ECSparse {
protected:
    void SetUp() override { Make(4, 2, 4 * KiB); }
    // Adopt hands over a raw pointer while backend_ keeps the ownership, so the table has to let
    // go before the fixture destroys the backend.
    void TearDown() override { tpool_.Release(); }
    void Adopt() { tpool_.Adopt(kPg, backend_.get()); }
    ECChunkGroupSparseIORequest* Planned(HeapSparse* h, bool all) {
        // The unique_ptr gives the group up because the pool frees it with its last reply. A test
        // therefore has to answer every request, or the group leaks. pg_id is set to the key under
        // which Adopt lists the backend.
        auto g = all ? PlanAll(&h->s) : Plan(&h->s);
        g->pg_id = kPg;
        return g.release();
    }
    // Request i answers r (0: served from the model).
    void Reply(ECChunkGroupSparseIORequest* g, uint32_t i, int r, const Model& md, AioSparseReadChunkContext* ctx) {
        SparseChunkIORequest* q = g->GetSparseIORequest(i);
        // Served before the hand-over, since the handler may free the group, and q with it, on the
        // last reply.
        if (r == 0) Serve(q, md);
        tpool_.HandleSparseReadECChunkResponse(r, q, ctx);
    }
    // Position equals shard index only while no lower shard is missing from the plan. ADD_FAILURE
    // records a miss and goes on, so some index still has to be returned.
    static uint32_t IndexOfShard(ECChunkGroupSparseIORequest* g, uint32_t shard) {
        for (uint32_t i = 0; i < g->SparseIORequestNum(); ++i)
            if (g->GetSparseIORequest(i)->shard_idx_ == shard) return i;
        ADD_FAILURE() << "no request for shard " << shard;
        return 0;
    }
    // The reference bytes of each segment, cut at the chunk's end.
    static std::vector<std::string> Want(const Segs& segs, const Model& md) {
        std::vector<std::string> out;
        // A segment that straddles the end is cut by substr: 16384+32768 of a chunk of 32773 bytes
        // gives 16389. One that starts at or past the end is expected empty.
        for (const auto& [off, len] : segs) out.push_back(off < md.chunk.size() ? md.chunk.substr(off, len) : "");
        return out;
    }

    TablePool tpool_{kPool, &engine_};
};

// A stage-3 group of six: the read completes on the fourth usable reply,
// the last two only count, and the group goes with its last (LSan).
TEST_F(ECSparsePool, EarlyDecodeCompletesOnTheFourthUsableReplyAndTheGroupLivesToItsLast) {
    Adopt();
    const Model md = Chunk(7, 2 * W() + 5, false);
    const Segs segs = {{100, 5000}, {W() + 17, W() - 17}, {2 * W(), 5}};
    SparseSeen seen;
    auto* h = new HeapSparse(segs, &seen);
    AioSparseReadChunkContext* ctx = &h->s.ctx;
    ECChunkGroupSparseIORequest* g = Planned(h, true);
    ASSERT_EQ(g->read_stage, 3);
    ASSERT_EQ(g->SparseIORequestNum(), 6u);
    // The fourth reply is code shard 5 while data shard 1 is still out, so the read can complete
    // there only by decoding.
    const uint32_t order[] = {0, 2, 3, 5, 1, 4};
    for (uint32_t n = 0; n < 6; ++n) {
        // From the fourth reply on, ctx points to freed memory, as the callback has deleted h. It
        // is still passed in, so the pool may not look at it once the read is done.
        Reply(g, IndexOfShard(g, order[n]), 0, md, ctx);
        EXPECT_EQ(seen.calls, n >= 3 ? 1 : 0) << "after reply " << n + 1;
    }
    EXPECT_EQ(seen.ret, 0);
    EXPECT_EQ(seen.data, Want(segs, md));
}

// The final decision, row by row, with the sparse lines.
TEST_F(ECSparsePool, TheFinalDecisionRows) {
    const uint32_t W = 4 * 4 * KiB;
    struct Row {
        const char* name;
        uint32_t chunk_len;
        Segs segs;
        bool stage3;
        std::vector<std::pair<uint32_t, int>> replies;  // shard, answer; every request, in order
        int ret;
        bool data;         // the reference bytes delivered (cut at the chunk's end)
        int sev;           // of the line
        const char* line;  // "%ID" stands for the chunk id
    };
    const int kDel = -12117, kNot = -12102, kIO = -2103;
    // Row e3 asks for 32768 bytes from 16384 of a chunk that ends at 32773: at stage 3 the 16389
    // bytes there are count as success. Row e12 gets 5 of its 100 bytes at stage 2, where a short
    // result is not final but asked for again. Row f has three good replies of the four it needs.
    // In row g four of six fail, more than the two that can be made up for.
    const std::vector<Row> rows = {
        {"a: stage 2, every shard already deleted", 2 * W, {{0, W}}, false,
         {{0, kDel}, {1, kDel}, {2, kDel}, {3, kDel}}, kDel, false, kWarning, "chunk_id=%ID is not exist"},
        {"d: stage 2, healthy", 2 * W + 5, {{3, 100}, {W, W + 5}}, false, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0, true,
         0, nullptr},
        {"e3: stage 3 past the written end", 2 * W + 5, {{W, 2 * W}}, true,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 0, true, kWarning, "sparse read EC failed, chunk_id=%ID res=0"},
        {"e12: a short stage-2 result is retried", W + 5, {{W, 100}}, false, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, -12205,
         false, kWarning, "retry sparse read EC failed, chunk_id=%ID res=-12205"},
        {"f: stage 2 with one failing shard", 2 * W, {{0, W}}, false, {{0, 0}, {1, kIO}, {2, 0}, {3, 0}}, -12205,
         false, kInfo, "sparse retry read EC failed, chunk_id=%ID ret=-12205"},
        {"g: stage 3 with more than m failing, the last failed code", 2 * W, {{0, W}}, true,
         {{0, 0}, {1, kIO}, {2, 0}, {3, -12308}, {4, kNot}, {5, kIO}}, kIO, false, kWarning,
         "sparse read EC chunk failed, chunk_id=%ID read stage=3 ret=-2103"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Make(4, 2, 4 * KiB);
        Adopt();
        const Model md = Chunk(11, row.chunk_len, false);
        test::LogCapture log;
        SparseSeen seen;
        auto* h = new HeapSparse(row.segs, &seen);
        AioSparseReadChunkContext* ctx = &h->s.ctx;
        ECChunkGroupSparseIORequest* g = Planned(h, row.stage3);
        ASSERT_EQ(g->read_stage, row.stage3 ? 3 : 2);
        ASSERT_EQ(g->SparseIORequestNum(), row.replies.size());
        for (const auto& [shard, r] : row.replies) {
            // No row may complete before its last reply. In e3 the short result keeps the read
            // open past the fourth usable reply, unlike the early decode above; g stays open
            // although its third failure has already put success out of reach.
            EXPECT_EQ(seen.calls, 0);
            Reply(g, IndexOfShard(g, shard), r, md, ctx);
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.ret, row.ret);
        if (row.data) {
            EXPECT_EQ(seen.data, Want(row.segs, md));
        } else {
            for (const std::string& d : seen.data) EXPECT_TRUE(d.empty());
        }
        if (row.line != nullptr) {
            std::string line = row.line;
            line.replace(line.find("%ID"), 3, std::to_string(kChunkId));
            EXPECT_TRUE(HasLine(log, row.sev, line)) << log.Text();
        }
        // The next row's Make builds a new backend, so the table lets go of this one first.
        tpool_.Release();
    }
}

// Seeded sparse reads with every shard answering in a random order, with
// data, not-exist or an error, some without a callback: each read with a
// callback completes exactly once, every group goes with its last reply
// (LSan), and a success delivers every segment whole up to the chunk's end.
TEST_F(ECSparsePool, SeededRepliesCompleteEveryReadOnceWithTrueBytes) {
    Adopt();
    std::mt19937_64 rng(5858);
    std::vector<Model> models;
    // 4093 bytes, less than one unit; 32773, two stripes and 5 bytes; 86023, five stripes, one
    // unit and 7 bytes.
    for (const uint32_t len : {4 * KiB - 3, 2 * W() + 5, 5 * W() + 4 * KiB + 7}) models.push_back(Chunk(len, len, false));
    for (int n = 0; n < 2000; ++n) {
        // Each read draws from its own generator, so the seed in the trace is enough to repeat
        // that one read.
        const uint64_t seed = rng();
        std::mt19937_64 r(seed);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const Model& md = models[r() % models.size()];
        const uint32_t size = static_cast<uint32_t>(md.chunk.size());
        Segs segs = RandomSegs(&r, size + W(), 1 + r() % 6);  // may reach past the end
        if (segs.empty()) continue;
        SparseSeen seen;
        auto* h = new HeapSparse(segs, &seen);
        const bool with_callback = r() % 4 != 0;
        std::unique_ptr<HeapSparse> kept;
        // Without a callback nothing deletes h, so kept takes it. With one, kept stays empty, or
        // the object would be freed twice.
        if (!with_callback) {
            h->s.ctx.callback = nullptr;
            kept.reset(h);
        }
        AioSparseReadChunkContext* ctx = &h->s.ctx;
        ECChunkGroupSparseIORequest* g = Planned(h, (r() & 1) != 0);
        std::vector<uint32_t> order(g->SparseIORequestNum());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), r);
        for (const uint32_t i : order) {
            const uint32_t d = r() % 10;
            // Seven replies in ten are good; each of the three failure codes comes once in ten.
            const int res = d < 7 ? 0 : d < 8 ? -12102 : d < 9 ? -12308 : -2103;
            Reply(g, i, res, md, ctx);
        }
        if (!with_callback) {
            EXPECT_NE(kept->s.ctx.ret, 1);
            continue;
        }
        // A failed read is a valid outcome too, so only a success has its bytes checked. h is gone
        // by now, which leaves seen to look at.
        ASSERT_EQ(seen.calls, 1);
        if (seen.ret != 0) continue;
        // Every segment whole, cut only at the chunk's end.
        ASSERT_EQ(seen.data, Want(segs, md));
    }
}

}  // namespace
}  // namespace moruk::tevo::store::cc
