// Erasure-coded reads without a peer: the read plans (stage, shards, offsets,
// lengths, meta, types) over shard sets from a fake distribution map, and the
// assembly of data-shard replies into the caller's bytes, with the replies
// filled from the shard-layout model and held against the reference bytes.
#include <gtest/gtest.h>
#include "chunkclient/ec_read_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

// --- planning

struct Req {
    // The offset counts in the shard's own bytes, not the chunk's: stripe number times unit, plus
    // the place inside the unit. With 64 KiB units, chunk byte 320 KiB is unit 5, which is shard 1
    // in stripe 1, at shard offset 64 KiB. The meta field is a length in bytes, one for every 64
    // bytes of data.
    uint32_t shard, offset, len, meta;
    // 2 for a data shard, 3 for a code shard; with 4+2 the code shards are 4 and 5.
    uint8_t type;
};

// One row of the planning table. The requests are compared by position, so their order matters: a
// partial read lists its shards as the range meets them in the chunk, the other plans by rising
// shard index.
struct PlanCase {
    const char* name;
    uint32_t off, len;
    std::set<uint32_t> down;
    uint16_t stage;  // 0: no group
    uint32_t stripes;
    bool code;
    std::vector<Req> reqs;
};

// The stripe W is 256 KiB here. A range shorter than W whose shards are all up gets stage 1 and
// asks just for the bytes it needs. A range of W or more gets stage 2, with the four lowest shards
// that are up. A short range that has lost a shard it wants must decode: with five shards left it
// asks them all at stage 3, with exactly four it asks those at stage 2. Fewer than four left give
// no group.
TEST_F(ECRead, PlansTheEdgeTableOfFourPlusTwoAt64KiB) {
    const uint32_t U = 64 * KiB;
    // In the wrap case, 96 KiB + 240 KiB starts 32 KiB into shard 1 and ends 80 KiB into stripe 1,
    // so shard 1 is touched twice. Its two pieces, 32 KiB at the end of one unit and 16 KiB at the
    // start of the next, adjoin in the shard and become one request of 48 KiB at offset 32 KiB,
    // with 49152 / 64 = 768 bytes of meta. Meta is asked for when the caller's offset and length
    // are both multiples of 4 KiB; whole units read on behalf of an unaligned range carry none.
    const std::vector<PlanCase> cases = {
        {"exactly W at 256 KiB", 256 * KiB, 256 * KiB, {}, 2, 1, false,
         {{0, U, U, 1 * KiB, 2}, {1, U, U, 1 * KiB, 2}, {2, U, U, 1 * KiB, 2}, {3, U, U, 1 * KiB, 2}}},
        {"W - 1 at 0", 0, 256 * KiB - 1, {}, 1, 1, false,
         {{0, 0, U, 0, 2}, {1, 0, U, 0, 2}, {2, 0, U, 0, 2}, {3, 0, U - 1, 0, 2}}},
        {"inside a unit at 68 KiB", 68 * KiB, 4 * KiB, {}, 1, 1, false, {{1, 4 * KiB, 4 * KiB, 64, 2}}},
        {"inside a unit at 70 KiB", 70 * KiB, 4 * KiB, {}, 1, 1, false, {{1, 6 * KiB, 4 * KiB, 0, 2}}},
        {"crossing into the next stripe", 192 * KiB, 128 * KiB, {}, 1, 2, false,
         {{3, 0, U, 1 * KiB, 2}, {0, U, U, 1 * KiB, 2}}},
        {"the wrap case", 96 * KiB, 240 * KiB, {}, 1, 2, false,
         {{1, 32 * KiB, 48 * KiB, 768, 2}, {2, 0, U, 1 * KiB, 2}, {3, 0, U, 1 * KiB, 2}, {0, U, U, 1 * KiB, 2}}},
        {"512 KiB with shard 1 down", 0, 512 * KiB, {1}, 2, 2, true,
         {{0, 0, 2 * U, 2 * KiB, 2}, {2, 0, 2 * U, 2 * KiB, 2}, {3, 0, 2 * U, 2 * KiB, 2}, {4, 0, 2 * U, 2 * KiB, 3}}},
        {"512 KiB with shards 1 and 2 down", 0, 512 * KiB, {1, 2}, 2, 2, true,
         {{0, 0, 2 * U, 2 * KiB, 2}, {3, 0, 2 * U, 2 * KiB, 2}, {4, 0, 2 * U, 2 * KiB, 3}, {5, 0, 2 * U, 2 * KiB, 3}}},
        {"512 KiB with three down", 0, 512 * KiB, {1, 2, 4}, 0, 0, false, {}},
        {"partial, its shard down, five others", 68 * KiB, 4 * KiB, {1}, 3, 1, true,
         {{0, 0, U, 1 * KiB, 2}, {2, 0, U, 1 * KiB, 2}, {3, 0, U, 1 * KiB, 2}, {4, 0, U, 1 * KiB, 3},
          {5, 0, U, 1 * KiB, 3}}},
        {"partial, its shard down, four others", 70 * KiB, 4 * KiB, {1, 5}, 2, 1, true,
         {{0, 0, U, 0, 2}, {2, 0, U, 0, 2}, {3, 0, U, 0, 2}, {4, 0, U, 0, 3}}},
        {"partial over two stripes, a shard down", 192 * KiB, 128 * KiB, {0}, 3, 2, true,
         {{1, 0, 2 * U, 2 * KiB, 2}, {2, 0, 2 * U, 2 * KiB, 2}, {3, 0, 2 * U, 2 * KiB, 2},
          {4, 0, 2 * U, 2 * KiB, 3}, {5, 0, 2 * U, 2 * KiB, 3}}},
        {"partial, its shard down, three others", 68 * KiB, 4 * KiB, {1, 4, 5}, 0, 0, false, {}},
        {"meta at 4096 for 8192", 4096, 8192, {}, 1, 1, false, {{0, 4096, 8192, 128, 2}}},
        {"no meta at 4096 for 8000", 4096, 8000, {}, 1, 1, false, {{0, 4096, 8000, 0, 2}}},
        {"no meta at 100 for 8192", 100, 8192, {}, 1, 1, false, {{0, 100, 8192, 0, 2}}},
        {"full stripe, no meta at 100", 100, 256 * KiB, {}, 2, 2, false,
         {{0, 0, 2 * U, 0, 2}, {1, 0, 2 * U, 0, 2}, {2, 0, 2 * U, 0, 2}, {3, 0, 2 * U, 0, 2}}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Make(4, 2, U, 1, c.down);
        AioReadChunkContext ctx = Ctx(c.off, c.len);
        test::LogCapture log;
        auto g = Plan(&ctx);
        if (c.stage == 0) {
            EXPECT_EQ(g, nullptr);
            // Of the two refused rows, the 4 KiB read logs 6 - 3 = 3 shards, while the 512 KiB
            // read logs 0.
            const uint32_t avail = 6 - static_cast<uint32_t>(c.down.size());
            const uint32_t logged = c.len >= 256 * KiB ? 0 : avail;  // a full read logs the empty minimum set
            EXPECT_TRUE(HasLine(log, kWarning,
                                "chunk_id=" + std::to_string(kChunkId) +
                                    " have not enough shards, can read shard count=" + std::to_string(logged)))
                << log.Text();
            continue;
        }
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->io_type, 0u);
        EXPECT_EQ(g->chunk_id, kChunkId);
        EXPECT_EQ(g->read_stage, c.stage);
        EXPECT_EQ(g->total_stripe_cnt, c.stripes);
        EXPECT_EQ(g->HaveCodeShard(), c.code);
        EXPECT_EQ(g->data_shard_cnt, 4u);
        // A stage-1 group has no spare shard, so each of its requests has to succeed. The other
        // stages need any k = 4 replies, even when five were asked.
        EXPECT_EQ(g->min_success_cnt, c.stage == 1 ? g->TotalCount() : 4u);
        ASSERT_EQ(g->TotalCount(), c.reqs.size());
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            SCOPED_TRACE(i);
            const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            const Req& e = c.reqs[i];
            EXPECT_EQ(r->shard_idx_, e.shard);
            EXPECT_EQ(r->offset_, e.offset);
            EXPECT_EQ(r->data_length_, e.len);
            EXPECT_EQ(r->meta_length_, e.meta);
            EXPECT_EQ(r->GetReqType(), e.type);
            EXPECT_EQ(r->op_, OP_READ);
            EXPECT_EQ(r->chunk_id_, kChunkId);
            // The address has to follow the shard index, not the position in the group. With shard
            // 1 down the second request is for shard 2 and must go to disk 13.
            EXPECT_EQ(r->address_.disk_id, 11 + e.shard);
            EXPECT_EQ(r->address_.shard_idx, e.shard);
            EXPECT_EQ(r->priority_, 0x34u);
            EXPECT_EQ(r->GetExtentLength(), 0u);
            // The index is the request's position in the group and differs from the shard: in the
            // read crossing into the next stripe, shard 3 has index 0 and shard 0 has index 1.
            EXPECT_EQ(r->index_, i);
            EXPECT_EQ(r->group_, g.get());
            EXPECT_TRUE(r->data_.empty());
            EXPECT_FALSE(r->responded_);
        }
    }
}

// GetWantToReadShards fills the set of data shards the range touches and returns whether the range
// is shorter than a stripe. A set repeats no shard, so a range that wraps around to its first
// shard names it once.
TEST_F(ECRead, WantedShardsOfARangeShorterThanAStripe) {
    Make(4, 2, 64 * KiB);
    struct Row {
        uint32_t off, len;
        std::set<int> want;
        // Decided by length alone. W - 1 bytes at 0 touch four shards and are still partial, while
        // W bytes at 100 are not, although they start and end inside a unit.
        bool partial;
    };
    for (const Row& r : {Row{68 * KiB, 4 * KiB, {1}, true}, Row{0, 256 * KiB - 1, {0, 1, 2, 3}, true},
                         Row{192 * KiB, 128 * KiB, {0, 3}, true}, Row{96 * KiB, 240 * KiB, {0, 1, 2, 3}, true},
                         Row{200 * KiB, 100 * KiB, {0, 3}, true}, Row{100, 256 * KiB, {0, 1, 2, 3}, false},
                         Row{(256 + 64) * KiB, 64 * KiB, {1}, true}}) {
        SCOPED_TRACE(::testing::Message() << r.off << "+" << r.len);
        AioReadChunkContext ctx = Ctx(r.off, r.len);
        std::set<int> want;
        EXPECT_EQ(backend_->GetWantToReadShards(&ctx, &want), r.partial);
        EXPECT_EQ(want, r.want);
    }
}

TEST_F(ECRead, AMapListingAShardWithoutAVdiskPlansWithoutIt) {
    Make(4, 2, 64 * KiB, 0, {2});
    std::vector<uint32_t> idx;
    for (const ShardInfoS& s : backend_->active_shards_) idx.push_back(s.shard_idx);
    // After the gap a shard's position in active_shards_ is no longer its index: shard 3 stands at
    // position 2. Code that wants a shard by its index has to look it up, and GetShardInfoById
    // gives null for the absent one.
    EXPECT_EQ(idx, (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(backend_->GetShardInfoById(2), nullptr);
    AioReadChunkContext ctx = Ctx(128 * KiB, 4 * KiB);  // shard 2's unit
    auto g = Plan(&ctx);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->read_stage, 3);
    std::vector<uint32_t> asked;
    for (uint32_t i = 0; i < g->TotalCount(); ++i) asked.push_back(g->GetSingleChunkIORequest(i)->shard_idx_);
    // Five shards remain, one more than decoding needs, and the plan asks them all in the order of
    // active_shards_.
    EXPECT_EQ(asked, idx);
    // A read that does not want it stays partial.
    AioReadChunkContext other = Ctx(64 * KiB, 4 * KiB);
    auto p = Plan(&other);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->read_stage, 1);
}

// These two planners take the shard set from the caller and leave the choice of stage to whoever
// calls them: the first marks its group stage 3 and the second stage 2, whatever the set holds.
TEST_F(ECRead, TheAllShardsPlannerTakesAnySet) {
    Make(4, 2, 64 * KiB);
    AioReadChunkContext ctx = Ctx(0, 300 * KiB);
    struct Row {
        std::set<int> set;
        bool code;
    };
    for (const Row& r : {Row{{0, 2, 3, 5}, true}, Row{{0, 1, 2, 3}, false}, Row{{0, 1, 2, 3, 4, 5}, true}}) {
        // The planner hands back a raw pointer, and the test takes ownership of it so that the
        // group is freed on each pass.
        std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateAllShardsReadRequest(&ctx, r.set));
        EXPECT_EQ(g->read_stage, 3);
        EXPECT_EQ(g->min_success_cnt, 4u);
        EXPECT_EQ(g->total_stripe_cnt, 2u);
        EXPECT_EQ(g->HaveCodeShard(), r.code);
        std::set<int> asked;
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            const SingleChunkIORequest* q = g->GetSingleChunkIORequest(i);
            asked.insert(static_cast<int>(q->shard_idx_));
            EXPECT_EQ(q->GetReqType(), q->shard_idx_ < 4 ? 2 : 3);
            // Decoding works on whole units, so the range is widened to the stripes it touches:
            // 300 KiB reaches 44 KiB into stripe 1, which makes two units, 128 KiB, from every
            // shard asked, code shards included.
            EXPECT_EQ(q->data_length_, 128 * KiB);
        }
        EXPECT_EQ(asked, r.set);
    }
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&ctx, {1, 2, 3, 4}));
    EXPECT_EQ(g->read_stage, 2);
    EXPECT_TRUE(g->HaveCodeShard());
}

// --- partial reads

TEST_F(ECRead, PartialReadsCollectTheWorkedExamplesInChunkOrder) {
    // The first row starts 904 bytes into shard 1 and ends at chunk byte 21000, which is 520 bytes
    // into shard 1's unit of stripe 1. Shard 1's one request is therefore 3192 + 520 = 3712 bytes
    // long, and its reply has to be split: the head goes first, then shards 2, 3 and 0, then the
    // last 520 bytes. 3192 + 3 * 4096 + 520 gives the 16000 asked for.
    Make(4, 2, 4096);
    const Model md = Chunk(3, 5 * 16384, false);
    struct Row {
        uint32_t off, len, stripes;
        std::vector<Req> reqs;
    };
    for (const Row& r : {Row{5000, 16000, 2, {{1, 904, 3712, 0, 2}, {2, 0, 4096, 0, 2}, {3, 0, 4096, 0, 2},
                                              {0, 4096, 4096, 0, 2}}},
                         Row{5000, 12000, 2, {{1, 904, 3192, 0, 2}, {2, 0, 4096, 0, 2}, {3, 0, 4096, 0, 2},
                                              {0, 4096, 616, 0, 2}}},
                         Row{20000, 100, 1, {{0, 4096 + 3616, 100, 0, 2}}}}) {
        SCOPED_TRACE(r.off);
        AioReadChunkContext ctx = Ctx(r.off, r.len);
        auto g = Plan(&ctx);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->read_stage, 1);
        EXPECT_EQ(g->total_stripe_cnt, r.stripes);
        ASSERT_EQ(g->TotalCount(), r.reqs.size());
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            EXPECT_EQ(g->GetSingleChunkIORequest(i)->shard_idx_, r.reqs[i].shard);
            EXPECT_EQ(g->GetSingleChunkIORequest(i)->offset_, r.reqs[i].offset);
            EXPECT_EQ(g->GetSingleChunkIORequest(i)->data_length_, r.reqs[i].len);
        }
        ServeAll(g.get(), md);
        test::LogCapture log;
        Assemble(g.get(), &ctx);
        EXPECT_EQ(ctx.data.to_string(), md.chunk.substr(r.off, r.len));
        // Replies of exactly the expected lengths must not trip any of the checks that drop or
        // stop with a warning.
        EXPECT_TRUE(Bodies(log, kWarning).empty()) << log.Text();
    }
}

// A partial read served from the model, then one reply spoiled: the bytes
// and meta it gives (ranges of the chunk and its meta), and a warning.
struct Spoiled {
    const char* name;
    uint32_t off, len;
    // Runs after the group has been served from the model and before the assembly, and replaces
    // the reply of one request, picked by its position in the group.
    std::function<void(ECChunkGroupIORequest*, const Model&)> spoil;
    // Where the expected bytes lie in the model's chunk and in its meta. A length of 0 means that
    // nothing may be delivered.
    uint32_t data_from, data_len, meta_from, meta_len;
    std::string warning;  // after "chunk_id=<id>"; empty: none checked
};

// Each case plans a new group, so a spoiled reply does not reach the next case. The log capture
// starts after the spoiling, which leaves the lines of the assembly alone in it. Partial
// collection is what is under test, so a case whose range does not plan as stage 1 ends the run.
void ECRead::RunSpoiled(const Model& md, const std::vector<Spoiled>& cases) {
    for (const Spoiled& c : cases) {
        SCOPED_TRACE(c.name);
        AioReadChunkContext ctx = Ctx(c.off, c.len);
        auto g = Plan(&ctx);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->read_stage, 1);
        ServeAll(g.get(), md);
        c.spoil(g.get(), md);
        test::LogCapture log;
        Assemble(g.get(), &ctx);
        EXPECT_EQ(ctx.data.to_string(), md.chunk.substr(c.data_from, c.data_len));
        EXPECT_EQ(ctx.meta.to_string(), md.meta.substr(c.meta_from, c.meta_len));
        if (!c.warning.empty()) {
            EXPECT_TRUE(HasLine(log, kWarning, "chunk_id=" + std::to_string(kChunkId) + c.warning)) << log.Text();
        }
    }
}

TEST_F(ECRead, ShortLaterShardsEndTheCollectionWithTheirWarnings) {
    Make(4, 2, 4096);
    const Model md = Chunk(4, 5 * 16384, false);
    // The 12000-byte read at 5000 asks shards 1, 2, 3 and 0, in that order, for 3192, 4096, 4096
    // and 616 bytes. Bytes are joined in chunk order, so once a reply is short nothing after it
    // may be added: the result would have a hole that the caller cannot see.
    RunSpoiled(
        md,
        {
            {"the second shard returns half", 5000, 12000,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // Shard 2's first 2048 bytes still follow on from shard 1's and are kept. The
                 // replies of shards 3 and 0 lie behind the gap, which is the count of 2 in the
                 // warning.
                 SetData(g->GetSingleChunkIORequest(1), m.shards[2].data.substr(0, 2048));
             },
             5000, 3192 + 2048, 0, 0,
             " read shard data len is less than expected, shard_idx=2 stop collect data, drop read shard data cnt=2"},
            {"a later shard 100 bytes long", 5000, 12000,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // Request 3 expects the 616 bytes of shard 0 in stripe 1 up to chunk byte 17000.
                 // The surplus 100 are true bytes of the chunk but lie past the caller's range, so
                 // they are cut and the read keeps its full length.
                 SetData(g->GetSingleChunkIORequest(3), m.shards[0].data.substr(4096, 716));
             },
             5000, 12000, 0, 0,
             " read shard data len is more than expected, shard_idx=0 drop extra read data len=100"},
            {"a first shard without data", 5000, 12000,
             [](ECChunkGroupIORequest* g, const Model&) { g->GetSingleChunkIORequest(0)->data_.clear(); }, 0, 0, 0,
             0, " read shard data len is null, shard_idx=1 stop collect data"},
            {"a short head of a two-stripe group", 5000, 16000,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // This reply should hold a head of 3192 bytes and a tail of 520. With 1000 bytes
                 // not even the head is complete, so those 1000 are the whole result and the other
                 // three replies are dropped.
                 SetData(g->GetSingleChunkIORequest(0), m.shards[1].data.substr(904, 1000));
             },
             5000, 1000, 0, 0,
             " read shard data len is less than expected, shard_idx=1 real read head len=1000 expected_head_len=3192 "
             "stop collect data, drop read shard data cnt=3"},
        });
}

// With the meta-only flag the replies hold no data, so a check on data length would take each one
// for empty. The collection has to work out a reply's length from its meta instead: 64 bytes of
// meta stand for a unit of 4096. The three offsets start the range at shards 1, 3 and 2, and the
// last two cross into the next stripe.
TEST_F(ECRead, MetaOnlyPartialReadsMeasureRepliesByTheirMeta) {
    Make(4, 2, 4096);
    const Model md = Chunk(5, 4 * 16384, true);
    for (uint32_t off : {4096u, 12288u, 8192u}) {
        SCOPED_TRACE(off);
        AioReadChunkContext ctx = Ctx(off, 16384 - 4096, kMetaOnlyFlag);
        auto g = Plan(&ctx);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->read_stage, 1);
        ServeAll(g.get(), md);
        for (uint32_t i = 0; i < g->TotalCount(); ++i) EXPECT_TRUE(g->GetSingleChunkIORequest(i)->data_.empty());
        Assemble(g.get(), &ctx);
        EXPECT_TRUE(ctx.data.empty());
        EXPECT_EQ(ctx.meta.to_string(), md.meta.substr(off >> 6, (16384 - 4096) >> 6));
    }
    // A later shard returning half its meta is half its bytes.
    AioReadChunkContext ctx = Ctx(4096, 12288, kMetaOnlyFlag);
    auto g = Plan(&ctx);
    ServeAll(g.get(), md);
    // 32 bytes of meta stand for 2048 of the 4096 bytes expected from shard 2, so the collection
    // stops there as it would for short data. Shard 1 gives 64 bytes and shard 2 gives 32; shard
    // 3's meta is left out.
    SetMeta(g->GetSingleChunkIORequest(1), md.shard_meta[2].substr(0, 32));
    Assemble(g.get(), &ctx);
    EXPECT_EQ(ctx.meta.to_string(), md.meta.substr(64, 64 + 32));
}

// Replies a chunk server should not send: the result is the right bytes or
// a true prefix of them, never an abort.
TEST_F(ECRead, MalformedPartialRepliesGiveTheRightBytesOrATruePrefix) {
    Make(4, 2, 4096);
    const Model md = Chunk(6, 4 * 16384, true);
    RunSpoiled(
        md,
        {
            {"an over-long first shard of a one-stripe group", 5000, 6000,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // The extra 500 bytes come from shard 1's next unit, which belongs to stripe 1.
                 // Left in, they would push shard 2's bytes out of place, so the head is cut at
                 // 3192.
                 SetData(g->GetSingleChunkIORequest(0), m.shards[1].data.substr(904, 3192 + 500));
             },
             5000, 6000, 0, 0, " read shard data len is more than expected, shard_idx=1 drop extra read data len=500"},
            {"an over-long first shard of a two-stripe group", 5000, 16000,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // The expected 3712 bytes are the head of 3192 and the tail of 520. The 300
                 // beyond them have to be cut from the tail, and the split between head and tail
                 // must not move because the reply is longer.
                 SetData(g->GetSingleChunkIORequest(0), m.shards[1].data.substr(904, 3712 + 300));
             },
             5000, 16000, 0, 0, ""},
            {"an over-long later shard with the meta of all it returned", 4096, 8192,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // Data and meta agree with each other here, 8192 bytes and 128, so the mismatch
                 // check does not apply. Both have to be cut to the one unit asked for, or the
                 // meta would run past the data.
                 SetData(g->GetSingleChunkIORequest(1), m.shards[2].data.substr(0, 8192));
                 SetMeta(g->GetSingleChunkIORequest(1), m.shard_meta[2].substr(0, 128));
             },
             4096, 8192, 64, 128, ""},
            {"surplus meta on a later shard", 4096, 8192,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // 4096 bytes of data call for 64 bytes of meta, not 128. As it is unclear which
                 // bytes the meta describes, the whole reply is dropped, its data too, and shard
                 // 1's unit is the result.
                 SetMeta(g->GetSingleChunkIORequest(1), m.shard_meta[2].substr(0, 128));
             },
             4096, 4096, 64, 64,
             " read shard meta len=128 is not data len=4096 >> 6, shard_idx=2 stop collect data, drop read shard data "
             "cnt=1"},
            // Shard 3, then shard 0 of the next stripe.
            {"surplus meta on the first shard of a two-stripe group", 12288, 8192,
             [](ECChunkGroupIORequest* g, const Model& m) {
                 // The same mismatch in the first reply leaves nothing in front of it to keep, so
                 // neither data nor meta is delivered.
                 SetMeta(g->GetSingleChunkIORequest(0), m.shard_meta[3].substr(0, 128));
             },
             0, 0, 0, 0, ""},
            {"a shard without the meta the others carry", 0, 12288,
             [](ECChunkGroupIORequest* g, const Model&) { g->GetSingleChunkIORequest(1)->meta_.clear(); }, 0, 12288,
             0, 64, ""},  // meta of a prefix, never shifted
        });
}

// --- data-shard assembly

TEST_F(ECRead, CombineShardsDataUpToTheFirstUnitTheShardsDoNotHold) {
    // The 300000-byte chunk holds 37856 bytes of stripe 1, all in shard 0, whose reply is 65536 +
    // 37856 = 103392 bytes. The others end after stripe 0. The assembly goes through the shards
    // stripe by stripe, takes shard 0's short unit as the end, and so needs no chunk length from
    // outside.
    Make(4, 2, 64 * KiB);
    for (uint32_t len : {300000u, 262144u}) {
        SCOPED_TRACE(len);
        const Model md = Chunk(7, len, false);
        AioReadChunkContext ctx = Ctx(0, len);
        auto g = Plan(&ctx);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->read_stage, 2);
        EXPECT_EQ(g->total_stripe_cnt, len == 300000u ? 2u : 1u);
        ServeAll(g.get(), md);
        if (len == 300000u) {
            EXPECT_EQ(g->GetSingleChunkIORequest(0)->data_.size(), 103392u);
            EXPECT_EQ(g->GetSingleChunkIORequest(1)->data_.size(), 65536u);
        }
        common::IOSlice d, mt;
        backend_->CombineShardsData(g.get(), &d, &mt);
        EXPECT_EQ(d.to_string(), md.chunk);
        EXPECT_TRUE(mt.empty());
    }
    // The same 262,144-byte chunk read over two stripes: shard 0 holds
    // exactly f bytes at stripe 1.
    const Model md = Chunk(8, 262144, false);
    AioReadChunkContext ctx = Ctx(0, 300000);
    auto g = Plan(&ctx);
    ServeAll(g.get(), md);
    common::IOSlice d, mt;
    // Stripe 1 starts at shard offset 65536, which is just where shard 0's reply ends. No bytes
    // remaining there has to count as the end of the chunk, not as a unit to cut.
    backend_->CombineShardsData(g.get(), &d, &mt);
    EXPECT_EQ(d.size(), 262144u);
}

TEST_F(ECRead, CombineShardsDataOfAMetaOnlyRead) {
    Make(4, 2, 64 * KiB);
    const Model md = Chunk(9, 2 * 262144, true);
    AioReadChunkContext ctx = Ctx(0, 2 * 262144, kMetaOnlyFlag);
    auto g = Plan(&ctx);
    ASSERT_NE(g, nullptr);
    ServeAll(g.get(), md);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g->GetSingleChunkIORequest(i)->meta_.size(), 2 * KiB);
    common::IOSlice d, mt;
    backend_->CombineShardsData(g.get(), &d, &mt);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(mt.to_string(), md.meta);
    EXPECT_EQ(mt.size(), 8 * KiB);
    // The final cut has to work with meta alone: the range starts at the stripe's first byte and
    // covers both stripes, so all 8 KiB pass through although there is no data to measure.
    backend_->FillAioData(&ctx, &d, &mt, 2);
    EXPECT_EQ(ctx.meta.to_string(), md.meta);
}

TEST_F(ECRead, CombineShardsDataEndsTheMetaWhereAUnitLacksIt) {
    Make(4, 2, 64 * KiB);
    const Model md = Chunk(15, 2 * 262144, true);
    AioReadChunkContext ctx = Ctx(0, 2 * 262144);
    auto g = Plan(&ctx);
    ServeAll(g.get(), md);
    // Shard 2 still has its data, so the missing meta ends the meta alone and the data runs on to
    // the end of the chunk.
    g->GetSingleChunkIORequest(2)->meta_.clear();
    common::IOSlice d, mt;
    backend_->CombineShardsData(g.get(), &d, &mt);
    EXPECT_EQ(d.to_string(), md.chunk);
    EXPECT_EQ(mt.to_string(), md.meta.substr(0, 2 * KiB));  // shards 0 and 1 of stripe 0, never shifted
}

TEST_F(ECRead, MetaOnAPartialUnitEndsTheAssemblyThere) {
    Make(4, 2, 4096);
    const std::string id = std::to_string(kChunkId);
    // The chunk ends 5000 bytes into stripe 1: shard 0 holds a whole unit there and shard 1 the
    // last 904 bytes. The meta covers 16384 + 4096 bytes, which makes 320 bytes of it.
    const Model md = Chunk(10, 16384 + 5000, true);  // meta on the whole units only
    AioReadChunkContext ctx = Ctx(0, 32768);
    auto g = Plan(&ctx);
    ASSERT_EQ(g->read_stage, 2);
    ServeAll(g.get(), md);
    // Shard 1 holds 904 bytes of stripe 1 and claims meta for them.
    SetMeta(g->GetSingleChunkIORequest(1), md.shard_meta[1] + std::string(14, 'x'));
    {
        test::LogCapture log;
        common::IOSlice d, mt;
        // Shard 1's 78 bytes of meta are 64 for its first unit and 14 for the partial one, and 904
        // >> 6 is 14, so the lengths agree. Yet meta exists for whole units only, so the claim
        // marks the unit as unsound and its 904 bytes are left out along with the meta.
        backend_->CombineShardsData(g.get(), &d, &mt);
        EXPECT_EQ(d.to_string(), md.chunk.substr(0, 16384 + 4096));
        EXPECT_EQ(mt.to_string(), md.meta.substr(0, (16384 + 4096) >> 6));
        EXPECT_TRUE(HasLine(log, kWarning,
                            "chunk_id=" + id +
                                " shard_idx=1 carries meta len=78 on a partial unit at shard offset=4096 len=904, stop "
                                "combine data"))
            << log.Text();
    }
    {
        // The same reply in a tail: nothing of its unit.
        std::map<uint32_t, SingleChunkIORequest*> rsps;
        for (uint32_t i = 0; i < 4; ++i) rsps[i] = g->GetSingleChunkIORequest(i);
        common::IOSlice d, mt;
        backend_->CombineTailData(rsps, 1, &d, &mt);
        EXPECT_EQ(d.to_string(), md.chunk.substr(16384, 4096));
        EXPECT_EQ(mt.to_string(), md.meta.substr(16384 >> 6, 64));
    }
    // Without the claimed meta the partial unit is the chunk's last bytes.
    SetMeta(g->GetSingleChunkIORequest(1), md.shard_meta[1]);
    common::IOSlice d, mt;
    backend_->CombineShardsData(g.get(), &d, &mt);
    EXPECT_EQ(d.to_string(), md.chunk);
    EXPECT_EQ(mt.to_string(), md.meta.substr(0, (16384 + 4096) >> 6));
}

// k = 3 replies of three whole stripes, shards 0..2 in order.
std::vector<std::unique_ptr<ECSingleChunkIORequest>> StripeReplies(const Model& md, uint32_t k, uint32_t len,
                                                                   bool meta) {
    std::vector<std::unique_ptr<ECSingleChunkIORequest>> out;
    // The loop index becomes the shard index, so in a 3+2 layout a call with k = 5 also makes the
    // code shards 3 and 4. The replies belong to no group and hold no bytes until Serve fills
    // them, and the returned vector owns them.
    for (uint32_t i = 0; i < k; ++i) {
        auto r = std::make_unique<ECSingleChunkIORequest>();
        r->chunk_id_ = kChunkId;
        r->shard_idx_ = i;
        r->data_length_ = len;
        r->meta_length_ = meta ? len >> 6 : 0;
        out.push_back(std::move(r));
    }
    return out;
}

TEST_F(ECRead, CombineStripeDataTakesOneStripeOfTheDataShards) {
    Make(3, 2, 64 * KiB);
    const Model md = Chunk(11, 3 * 3 * 64 * KiB, true);
    auto owned = StripeReplies(md, 3, 3 * 64 * KiB, true);
    std::vector<ECSingleChunkIORequest*> rsps;
    std::set<const void*> blocks;
    for (auto& r : owned) {
        Serve(r.get(), md);
        AddBlocks(r->data_, &blocks);
        AddBlocks(r->meta_, &blocks);
        rsps.push_back(r.get());
    }
    common::IOSlice d, mt;
    // Stripe 1 is the middle one of three, so the cut has a neighbour on both sides: a wrong start
    // or length in any shard would bring in bytes of stripe 0 or 2. Each shard gives its bytes
    // from 64 to 128 KiB.
    backend_->CombineStripeData(rsps, 1, &d, &mt);
    EXPECT_EQ(d.size(), 192 * KiB);
    EXPECT_EQ(d.to_string(), md.chunk.substr(192 * KiB, 192 * KiB));
    EXPECT_EQ(mt.size(), 3 * KiB);
    EXPECT_EQ(mt.to_string(), md.meta.substr(3 * KiB, 3 * KiB));
    // The results are to be slices over the replies' own memory, not copies of it.
    EXPECT_TRUE(SharesBlocks(d, blocks));
    EXPECT_TRUE(SharesBlocks(mt, blocks));
}

TEST_F(ECRead, CombineTailDataTakesTheLongerOfTheDataShardsAndTheExtents) {
    Make(3, 2, 64 * KiB);
    const uint32_t U = 64 * KiB;
    // The chunk is two stripes of 192 KiB and 32 KiB more. Shard 0 holds those last 32 KiB after
    // its two units, and shards 1 and 2 have nothing there. A code shard holds 128 KiB of parity
    // followed by an extent, which is a plain copy of the unfinished stripe's bytes. The tail can
    // thus come from either kind of shard without decoding.
    const Model md = Chunk(12, 2 * 3 * U + 32 * KiB, false);  // stripe 2 holds 32 KiB
    auto owned = StripeReplies(md, 5, 3 * U, false);
    for (auto& r : owned) {
        r->req_type_ = r->shard_idx_ < 3 ? 2 : 3;
        Serve(r.get(), md);
    }
    ASSERT_EQ(owned[0]->data_.size(), 160 * KiB);
    ASSERT_EQ(owned[1]->data_.size(), 128 * KiB);
    ASSERT_EQ(owned[4]->data_.size(), 160 * KiB);
    ASSERT_EQ(owned[4]->GetExtentLength(), 32 * KiB);
    const std::string tail = md.chunk.substr(2 * 3 * U);
    auto run = [&](std::map<uint32_t, SingleChunkIORequest*> rsps, uint32_t s, common::IOSlice* d) {
        common::IOSlice mt;
        backend_->CombineTailData(rsps, s, d, &mt);
        EXPECT_TRUE(mt.empty());
    };
    // Shard 0 and the extents hold the same tail bytes, so comparing contents cannot tell which
    // one was used. The memory blocks under the result can.
    auto from = [](const common::IOSlice& d, const SingleChunkIORequest* r) {
        std::set<const void*> b;
        AddBlocks(r->data_, &b);
        return SharesBlocks(d, b);
    };
    ScopedLimitClock limit_clock;
    {
        SCOPED_TRACE("the data scan wins a tie");
        common::IOSlice d;
        test::LogCapture log;
        // The data shards are scanned first and give 32768 bytes. Shard 4's extent is just as long
        // and replaces a result only when it is longer, so both log lines report 32768 and the
        // bytes stay shard 0's.
        run({{0, owned[0].get()}, {1, owned[1].get()}, {4, owned[4].get()}}, 2, &d);
        EXPECT_EQ(d.to_string(), tail);
        EXPECT_TRUE(from(d, owned[0].get()));
        const std::string id = std::to_string(kChunkId);
        std::vector<std::string> info = Bodies(log, kInfo);
        ASSERT_EQ(info.size(), 2u) << log.Text();
        EXPECT_NE(info[0].find("chunk_id=" + id + ", after scan data shards, curr max data len=32768, curr max meta "
                                                  "len=0"),
                  std::string::npos)
            << info[0];
        EXPECT_NE(info[1].find("chunk_id=" + id + ", after scan code shards, curr max data len=32768, curr max meta "
                                                  "len=0"),
                  std::string::npos)
            << info[1];
    }
    {
        SCOPED_TRACE("without shard 0 the extent");
        common::IOSlice d;
        // Shard 1 ends at 128 KiB and has nothing in stripe 2, so the scan of the data shards
        // finds no bytes and the extent wins with its 32 KiB.
        run({{1, owned[1].get()}, {4, owned[4].get()}}, 2, &d);
        EXPECT_EQ(d.to_string(), tail);
        EXPECT_TRUE(from(d, owned[4].get()));
    }
    {
        SCOPED_TRACE("a code shard whose parity is not all of stripes before s");
        common::IOSlice d;
        // Stripe 1 has one unit, 64 KiB, of parity before it, but these code shards hold 128 KiB
        // before their extents. The extents belong to stripe 2 and would be wrong bytes for stripe
        // 1. Shard 1's unit does not help either, since shard 0's, which comes before it, is
        // missing.
        run({{1, owned[1].get()}, {3, owned[3].get()}, {4, owned[4].get()}}, 1, &d);
        EXPECT_TRUE(d.empty());
    }
    {
        SCOPED_TRACE("an empty map");
        common::IOSlice d;
        test::LogCapture log;
        run({}, 2, &d);
        EXPECT_TRUE(d.empty());
        EXPECT_TRUE(Bodies(log, kInfo).empty());
    }
    // At s = 0, code shards holding their extents alone: the longest, and on
    // equal length the highest shard index.
    const Model small = Chunk(13, 32 * KiB, false);
    auto codes = StripeReplies(small, 5, U, false);
    for (auto& r : codes) {
        r->req_type_ = 3;
        Serve(r.get(), small);
        ASSERT_EQ(r->GetExtentLength(), r->shard_idx_ < 3 ? 0u : 32 * KiB);
    }
    {
        common::IOSlice d;
        run({{3, codes[3].get()}, {4, codes[4].get()}}, 0, &d);
        EXPECT_EQ(d.to_string(), small.chunk);
        EXPECT_TRUE(from(d, codes[4].get()));
    }
    // The data and the stated extent are shortened together, so that no parity seems to precede
    // the extent, as stripe 0 requires. Shard 4 now offers 16 KiB against shard 3's 32 KiB, and
    // length counts before the shard index.
    SetData(codes[4].get(), small.chunk.substr(0, 16 * KiB));
    codes[4]->SetExtentLength(16 * KiB);
    {
        common::IOSlice d;
        run({{3, codes[3].get()}, {4, codes[4].get()}}, 0, &d);
        EXPECT_EQ(d.to_string(), small.chunk);
        EXPECT_TRUE(from(d, codes[3].get()));
    }
}

// Each of the two lines is limited on its own, so 25 calls log 20 of each rather than 20 in total.
// The limit touches the log alone: the calls beyond it still deliver their 32 KiB.
TEST_F(ECRead, TheTailLinesAreLimitedTo20Per60Seconds) {
    Make(3, 2, 64 * KiB);
    const Model md = Chunk(16, 32 * KiB, false);
    auto owned = StripeReplies(md, 1, 64 * KiB, false);
    Serve(owned[0].get(), md);
    std::map<uint32_t, SingleChunkIORequest*> rsps{{0, owned[0].get()}};
    ScopedLimitClock limit_clock;
    auto count = [](const test::LogCapture& log, const std::string& part) {
        int n = 0;
        for (const std::string& b : Bodies(log, kInfo)) n += b.find(part) != std::string::npos;
        return n;
    };
    test::LogCapture log;
    for (int i = 0; i < 25; ++i) {
        common::IOSlice d, mt;
        backend_->CombineTailData(rsps, 0, &d, &mt);
        EXPECT_EQ(d.size(), 32 * KiB);
    }
    EXPECT_EQ(count(log, "after scan data shards"), 20);
    EXPECT_EQ(count(log, "after scan code shards"), 20);
    EXPECT_NE(Bodies(log, kInfo).back().find("[20/60:"), std::string::npos) << Bodies(log, kInfo).back();
    // At 59 seconds the window is still the first one and the call logs nothing. One second more
    // makes it 60, and the next call is logged as the 21st.
    g_limit_s += 59;
    common::IOSlice d, mt;
    backend_->CombineTailData(rsps, 0, &d, &mt);
    EXPECT_EQ(count(log, "after scan data shards"), 20);
    g_limit_s += 1;
    backend_->CombineTailData(rsps, 0, &d, &mt);
    EXPECT_EQ(count(log, "after scan data shards"), 21);
}

// The assembled bytes start at the stripe that holds the offset, not at the chunk's start. Offset
// 20000 lies 20000 - 16384 = 3616 bytes into stripe 1, and that is where the cut begins.
TEST_F(ECRead, FillAioDataCutsTheRangeFromItsStripe) {
    Make(4, 2, 4096);
    const std::string run = ChunkBytes(14, 16384, 32768);
    common::IOSlice d, mt;
    d.append(run.data(), run.size());
    AioReadChunkContext ctx = Ctx(20000, 100);
    backend_->FillAioData(&ctx, &d, &mt, 2);
    EXPECT_EQ(ctx.data.to_string(), run.substr(3616, 100));
    EXPECT_TRUE(ctx.meta.empty());
    // Past what was assembled: nothing.
    AioReadChunkContext past = Ctx(16384 * 3 + 200, 100);
    common::IOSlice small;
    small.append(run.data(), 100);
    // The range starts 200 bytes into its stripe and just 100 bytes were assembled. The start has
    // to be checked against that size before a length is worked out from it.
    backend_->FillAioData(&past, &small, &mt, 3);
    EXPECT_TRUE(past.data.empty());
}

// --- the layout model

struct Geometry {
    uint32_t ec_type, k, m, u;
};

TEST_F(ECRead, HealthyReadsGiveTheReferenceBytesOverTheLayoutModel) {
    // A fixed seed makes a failing read come back on the next run; the traces name the geometry,
    // the chunk and the range.
    const uint64_t seed = 20261217;
    std::mt19937_64 rng(seed);
    for (const Geometry& geo : {Geometry{0, 4, 2, 4096}, Geometry{1, 4, 2, 4096}, Geometry{0, 4, 2, 64 * KiB},
                                Geometry{1, 4, 2, 64 * KiB}, Geometry{0, 8, 3, 4096}, Geometry{1, 8, 3, 4096}}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " type " << geo.ec_type << " " << geo.k << "+"
                                          << geo.m << " U " << geo.u);
        Make(geo.k, geo.m, geo.u, geo.ec_type);
        const uint32_t w = W();
        // With 4+2 and 4 KiB units a chunk has at most 4 * 16384 + 4096 + 7 = 69639 bytes, while
        // offsets go up to 81919. Some reads therefore cross the written end or start beyond it,
        // and the chunk's end falls on and off unit borders.
        const uint32_t max_len = 4 * w + geo.u + 7;
        const uint32_t chunk_size = 5 * w;
        for (int c = 0; c < 12; ++c) {
            // Chunks written with meta end on a unit (meta needs whole units).
            const bool with_meta = c % 3 == 0;
            const uint32_t len = with_meta ? static_cast<uint32_t>(rng() % (max_len / geo.u) + 1) * geo.u
                                           : static_cast<uint32_t>(rng() % max_len + 1);
            const Model md = Chunk(rng(), len, with_meta);
            for (int t = 0; t < 25; ++t) {
                uint32_t off = static_cast<uint32_t>(rng() % chunk_size);
                uint32_t n = static_cast<uint32_t>(rng() % std::min<uint32_t>(chunk_size - off, 2 * w) + 1);
                // Half of the reads are aligned to 4 KiB so that they ask for meta. Rounding down
                // can turn a short length into 0, hence the floor of 4096. The chunk size is a
                // multiple of 4096 too, so the last limit keeps the length aligned.
                if (t % 2 == 0) {
                    off &= ~4095u;
                    n = std::max<uint32_t>(n & ~4095u, 4096);
                    n = std::min(n, chunk_size - off);
                }
                SCOPED_TRACE(::testing::Message() << "chunk " << len << " read " << off << "+" << n);
                AioReadChunkContext ctx = Ctx(off, n);
                auto g = Plan(&ctx);
                ASSERT_NE(g, nullptr);
                ASSERT_EQ(g->read_stage, n >= w ? 2 : 1);
                ASSERT_FALSE(g->HaveCodeShard());
                ServeAll(g.get(), md);
                std::set<const void*> blocks;
                for (uint32_t i = 0; i < g->TotalCount(); ++i) {
                    AddBlocks(g->GetSingleChunkIORequest(i)->data_, &blocks);
                    AddBlocks(g->GetSingleChunkIORequest(i)->meta_, &blocks);
                }
                const uint64_t block_count = common::IOSlice::block_count();
                Assemble(g.get(), &ctx);
                // The assembly must leave the number of memory blocks as it was: the context gets
                // references into the replies and no new buffers.
                EXPECT_EQ(common::IOSlice::block_count(), block_count);
                // A start beyond the end would make substr throw, so it is handled first; such a
                // read succeeds with no bytes. A range that crosses the end is clipped by substr,
                // just as the read is expected to be.
                const std::string want = off < len ? md.chunk.substr(off, n) : "";
                ASSERT_EQ(ctx.data.size(), want.size());
                EXPECT_TRUE(ctx.data.to_string() == want);
                // Meta is due when offset and length are both aligned and the chunk has meta at
                // that place. An aligned read at 8192 for 4096 bytes expects 64 bytes from 128 on;
                // for a chunk written without meta it expects none.
                const bool aligned = off % 4096 == 0 && n % 4096 == 0;
                const std::string want_meta = aligned && (off >> 6) < md.meta.size()
                                                  ? md.meta.substr(off >> 6, n >> 6)
                                                  : "";
                EXPECT_TRUE(ctx.meta.to_string() == want_meta) << ctx.meta.size() << " vs " << want_meta.size();
                EXPECT_TRUE(SharesBlocks(ctx.data, blocks));
                EXPECT_TRUE(SharesBlocks(ctx.meta, blocks));
            }
        }
    }
    EXPECT_EQ(engine_.seg_num, 0u);
    EXPECT_EQ(engine_.seg_mem, 0u);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
