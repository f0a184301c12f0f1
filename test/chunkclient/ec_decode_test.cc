// Degraded erasure-coded reads without a peer: missing data shards rebuilt
// by the code at the full-stripe and all-shards stages, the unfinished
// stripe from a code shard's extent, the salvage of too few replies, and the
// whole read assembly, over replies filled from the shard-layout model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "chunkclient/ec_read_test_util.h"
#include "store/client/chunkclient/ec_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

using tools::ec_layout::Parity;

// The error the tests give a shard whose chunk copy is not there; other failures use -5. In the
// salvage tests a shard answering this counts as a reply that came but holds nothing.
constexpr int32_t kNotExist = -12102;

// Substring match over the bodies of the lines logged at one severity, so a test fixes only the
// part it names and the rest of the line may change. The severity must match too: an info line is
// not found under kWarning.
bool HasPart(const test::LogCapture& log, int severity, const std::string& part) {
    for (const std::string& b : Bodies(log, severity))
        if (b.find(part) != std::string::npos) return true;
    return false;
}
// What the backend returns when the usable replies can neither be decoded nor salvaged. The tests
// expect it with an empty result, never with partial data.
constexpr int32_t kNotEnough = -12301;

// The model with the code shards' meta: the meta parity of each complete
// stripe, then the meta of the extent's (whole) units.
struct CodedModel : Model {
    // Indexed by shard index less k: code_meta[0] belongs to shard k. Stays a list of m empty
    // strings when the chunk has no meta.
    std::vector<std::string> code_meta;
};

// Work buffers filled with a poison byte, so an uninitialised byte that
// reached a result would show.
class PoisonedBackend : public ECBackend {
public:
    using ECBackend::ECBackend;
    static constexpr uint8_t kPoison = 0xEE;
    void* AllocWorkBuffer(uint64_t bytes) override {
        void* p = ECBackend::AllocWorkBuffer(bytes);
        // The fill comes after the base allocation and is skipped on null, so a failed allocation
        // is still passed on to the caller as null.
        if (p != nullptr) std::memset(p, kPoison, bytes);
        ++made;
        return p;
    }
    // Counts the allocation calls. A test that expects no decode checks it is still 0, since
    // joining data shards or copying an extent needs no work buffer.
    int made = 0;
};

// Common ground of the decode tests. The usual order is Make, a model from Coded, a group from
// Plan or Group, ServeAll, then Fail or another change to single replies, and last Construct;
// results are compared with the model's chunk.
class ECDecode : public ECRead {
protected:
    // Total shard count. Indices 0 to k - 1 are data shards and k to N() - 1 code shards, which is
    // what comparisons such as shard_idx_ < k_ rely on.
    uint32_t N() const { return k_ + m_; }

    // Builds the chunk model and derives the code shards' meta from the chunk's own. At 4+2 with
    // 4096-byte units and two stripes plus two units, the meta is 640 bytes; each code shard gets
    // 2 x 64 bytes of parity and then the last 128 bytes as they are.
    CodedModel Coded(uint64_t seed, uint32_t len, bool with_meta) {
        CodedModel md;
        // Assigns only the Model part of md; code_meta is filled separately below.
        static_cast<Model&>(md) = Chunk(seed, len, with_meta);
        md.code_meta.resize(m_);
        if (!with_meta) return md;
        // One meta byte stands for 64 data bytes, so a 4096-byte unit has 64 and a stripe of four
        // units 256.
        const uint32_t mu = u_ >> 6;
        const uint32_t full = len / W();
        for (uint32_t s = 0; s < full; ++s) {
            const std::vector<std::string> p = Parity(code_, md.meta.substr(s * (W() >> 6), k_ * mu), mu);
            for (uint32_t j = 0; j < m_; ++j) md.code_meta[j] += p[j];
        }
        // The rest after the last complete stripe is not coded: each code shard carries the same
        // copy. When the chunk ends on a stripe, substr starts exactly at the end and gives an
        // empty string, which is valid.
        for (uint32_t j = 0; j < m_; ++j) md.code_meta[j] += md.meta.substr(full * (W() >> 6));
        return md;
    }
    // A healthy server: the data shards as the model serves them, a code
    // shard's meta that of its parity and, with the extent, of the extent.
    void Serve(SingleChunkIORequest* r, const CodedModel& md) const {
        // The base class fills the reply first; what follows replaces only the meta of a code
        // shard. Data shards, reads that ask for no meta and chunks without meta keep what the
        // base served.
        ECRead::Serve(r, md);
        if (r->shard_idx_ < k_ || r->meta_length_ == 0 || md.meta.empty()) return;
        const ShardImage& img = md.shards[r->shard_idx_];
        const std::string& cm = md.code_meta[r->shard_idx_ - k_];
        const uint64_t parity_meta = img.data.size() >> 6;
        const uint64_t mo = r->offset_ >> 6;
        // The requested meta is cut at the end of the parity part: with two parity units (128
        // bytes), offset 0 and length 192 give 128. A start at or past that end gives none, and
        // the test also keeps substr from throwing.
        std::string meta = mo < parity_meta ? cm.substr(mo, std::min<uint64_t>(r->meta_length_, parity_meta - mo)) : "";
        // The extent's meta is appended whole, wherever the parity read started, because the
        // extent itself travels whole at the end of the reply.
        if (r->GetExtentLength() != 0) meta += cm.substr(parity_meta);
        SetMeta(r, meta);
    }
    // Makes every shard of the group answer well. Failures are laid over this afterwards, so Fail
    // must come after it or the reply would be filled again.
    void ServeAll(ECChunkGroupIORequest* g, const CodedModel& md) const {
        for (uint32_t i = 0; i < g->TotalCount(); ++i) Serve(g->GetSingleChunkIORequest(i), md);
    }
    // Turns a served reply into an error reply. Data, meta and extent length are all dropped so
    // that nothing of the good reply can leak into a result, while responded_ stays true: the
    // shard has answered, which differs from one still outstanding.
    static void Fail(SingleChunkIORequest* r, int32_t ret) {
        r->data_.clear();
        r->meta_.clear();
        r->SetExtentLength(0);
        r->ret_ = ret;
        r->responded_ = true;
    }
    // Looks a request up by shard index, not by position: a stage-2 group leaves shards out, so
    // position 1 may hold shard 2. Gives nullptr for a shard outside the group; the group keeps
    // ownership.
    static SingleChunkIORequest* Shard(ECChunkGroupIORequest* g, uint32_t idx) {
        for (uint32_t i = 0; i < g->TotalCount(); ++i)
            if (g->GetSingleChunkIORequest(i)->shard_idx_ == idx) return g->GetSingleChunkIORequest(i);
        return nullptr;
    }
    // Makes a group at a chosen stage without going through the planner, so a test can have stage
    // 3, or a stage-2 group over shards of its own choice, while all shards are in the map. Stage
    // 2 gives a full-stripe group, any other value an all-shards one. The caller owns the result.
    std::unique_ptr<ECChunkGroupIORequest> Group(AioReadChunkContext* ctx, const std::set<int>& shards,
                                                 uint16_t stage) {
        auto* g = stage == 2 ? backend_->GenerateFullStripeReadRequest(ctx, shards)
                             : backend_->GenerateAllShardsReadRequest(ctx, shards);
        return std::unique_ptr<ECChunkGroupIORequest>(static_cast<ECChunkGroupIORequest*>(g));
    }
    std::set<int> All() const {
        std::set<int> s;
        for (uint32_t i = 0; i < N(); ++i) s.insert(static_cast<int>(i));
        return s;
    }
    // The backend's entry point takes a single request instead of the group, so the first one
    // stands for all; the group must hold at least one.
    int Construct(ECChunkGroupIORequest* g, AioReadChunkContext* ctx) {
        return backend_->ConstructReadData(ctx, g->GetSingleChunkIORequest(0));
    }
    // The meta a read gives of [off, off + n): the reference, and in a
    // stripe the code rebuilt, each unit's first half with the rest zero.
    std::string WantMeta(const Model& md, uint32_t off, uint32_t n, bool decoded) const {
        // Meta is expected only when both the start and the length are multiples of 4096 and the
        // start lies within the chunk's meta. A 200-byte window therefore expects none, even on a
        // chunk that has meta.
        if (off % 4096 != 0 || n % 4096 != 0 || (off >> 6) >= md.meta.size()) return "";
        // A window reaching past the chunk's end is cut by substr, just as the data is.
        std::string want = md.meta.substr(off >> 6, n >> 6);
        const uint32_t mu = u_ >> 6;
        const uint64_t len = md.chunk.size();
        for (uint64_t p = 0; p < want.size() && decoded; ++p) {
            // Position in the whole chunk's meta, as p counts from the window's start. Stripe and
            // unit boundaries have to be worked out from the chunk's start.
            const uint64_t q = (off >> 6) + p;
            const uint64_t stripe = (q << 6) / W();
            // Only complete stripes lose their second halves; an unfinished stripe comes from the
            // extent, whose meta is copied unchanged. With 4096-byte units mu is 64, so bytes 32
            // to 63 of each unit are zero; with 64 KiB units it is bytes 512 to 1023.
            if ((stripe + 1) * W() <= len && q % mu >= mu / 2) want[p] = 0;
        }
        return want;
    }
    // Checks that a read left no segment and no segment memory counted in the engine. Several
    // tests call it while their groups and contexts are still in scope, so it speaks of what the
    // read took for itself.
    void ExpectCountersAtBaseline() {
        EXPECT_EQ(engine_.seg_num, 0u);
        EXPECT_EQ(engine_.seg_mem, 0u);
    }
};

// --- the full-stripe stage

TEST_F(ECDecode, FullStripeExampleRebuildsShardOneAndTakesTheExtentTail) {
    // The arguments are k, m, the unit size, the code type and the shards missing from the map.
    // With shard 1 missing, the planner cannot join the data shards and picks a stage-2 group with
    // a code shard.
    Make(4, 2, 4096, 0, {1});
    const CodedModel md = Coded(7, 2 * W() + 5, false);
    AioReadChunkContext ctx = Ctx(0, 2 * W() + 5);
    auto g = Plan(&ctx);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->read_stage, 2);
    ASSERT_TRUE(g->HaveCodeShard());
    ServeAll(g.get(), md);
    // The chunk is two stripes and 5 bytes. Shard 0 holds two units plus the 5 tail bytes (8197),
    // shard 2 just its two units (8192), and shard 4 two parity units followed by a 5-byte extent
    // (again 8197).
    EXPECT_EQ(Shard(g.get(), 0)->data_.size(), 8197u);
    EXPECT_EQ(Shard(g.get(), 2)->data_.size(), 8192u);
    EXPECT_EQ(Shard(g.get(), 4)->data_.size(), 8197u);
    EXPECT_EQ(Shard(g.get(), 4)->GetExtentLength(), 5u);
    common::IOSlice d, mt;
    // Collected directly first and then again through Construct on the same group: collecting must
    // leave the replies whole for the second pass.
    ASSERT_EQ(backend_->CollectFullStripeData(g.get(), &d, &mt), 0);
    EXPECT_EQ(d.size(), 32773u);
    EXPECT_TRUE(d.to_string() == md.chunk);
    EXPECT_TRUE(mt.empty());
    ASSERT_EQ(Construct(g.get(), &ctx), 0);
    EXPECT_TRUE(ctx.data.to_string() == md.chunk);
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, TheSmallestCodeShardFixesTheStripesAndGivesTheTailFirstAmongEquals) {
    // With both data shards 0 and 1 gone, shards 2 to 5 are exactly the k replies a decode needs.
    // No reply can be spared, so dropping one in the last row leaves three and the read fails.
    Make(4, 2, 4096, 0, {0, 1});
    const CodedModel md = Coded(8, 3 * W() + 5, false);
    // One context serves all rows because it is used only for planning; the results go to the
    // slices d and mt.
    AioReadChunkContext ctx = Ctx(0, 3 * W() + 5);
    struct Row {
        const char* name;
        uint32_t spoil_extent_of;  // its extent's first byte changed
        bool shorten_5;            // shard 5 keeps one parity unit
        bool correct;
        uint32_t len;
    };
    for (const Row& row : {Row{"equal: shard 4's extent, 5's spoiled", 5, false, true, 3 * W() + 5},
                           Row{"equal: shard 4's extent spoiled", 4, false, false, 3 * W() + 5},
                           // Shard 5's one parity unit and extent say the chunk ends at W + 5, where
                           // shards 2 and 3 hold three whole units: its reply is not used, and three
                           // replies rebuild nothing.
                           Row{"shard 5 smaller: one stripe and its extent", 4, true, false, 0}}) {
        SCOPED_TRACE(row.name);
        auto g = Plan(&ctx);
        ASSERT_EQ(g->read_stage, 2);
        ServeAll(g.get(), md);
        SingleChunkIORequest* spoiled = Shard(g.get(), row.spoil_extent_of);
        std::string s = spoiled->data_.to_string();
        // The extent is the last 5 bytes of the reply, so size() - 5 is its first byte. The parity
        // before it is untouched, and the stripes still decode to the right bytes.
        s[s.size() - 5] ^= 0x5a;
        SetData(spoiled, s);
        if (row.shorten_5) {
            SingleChunkIORequest* r5 = Shard(g.get(), 5);
            const std::string d5 = r5->data_.to_string();
            // Keeps the first parity unit and the extent, 4101 bytes in all. The extent length
            // stays 5, so the reply alone is well formed and describes a chunk of one stripe and 5
            // bytes.
            SetData(r5, d5.substr(0, 4096) + d5.substr(d5.size() - 5));
        }
        common::IOSlice d, mt;
        ScopedLimitClock clock;  // the line is rate-limited: a fresh window
        test::LogCapture log;
        if (row.shorten_5) {
            EXPECT_EQ(backend_->CollectFullStripeData(g.get(), &d, &mt), kNotEnough);
            EXPECT_TRUE(d.empty());
            EXPECT_TRUE(HasPart(log, kWarning, "shard_idx=5 extent len=5 read len=4101 does not fit")) << log.Text();
            continue;
        }
        ASSERT_EQ(backend_->CollectFullStripeData(g.get(), &d, &mt), 0);
        ASSERT_EQ(d.size(), row.len);
        const std::string got = d.to_string();
        if (row.correct) {
            EXPECT_TRUE(got == md.chunk);
        } else {
            // The three stripes are right whichever extent was spoiled. The wrong byte right after
            // them shows that the tail was taken from shard 4 and not from shard 5, whose copy was
            // good.
            EXPECT_EQ(got.substr(0, 3 * W()), md.chunk.substr(0, 3 * W()));
            EXPECT_NE(got[3 * W()], md.chunk[3 * W()]);
        }
    }
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, UsableLengthZeroGivesTheExtentAloneAndExtentZeroTheStripesAlone) {
    Make(4, 2, 4096, 0, {0});
    auto failing = std::make_shared<cctest::FailingCode>(code_, 0);
    failing->fail_decode = true;  // any decode would show
    backend_ = std::make_unique<PoisonedBackend>(&pool_, failing, 4, 4096);
    // Borrowed from backend_, which still owns the object; valid only until backend_ is replaced.
    auto* poisoned = static_cast<PoisonedBackend*>(backend_.get());
    SetShards({0});
    {
        // 3000 bytes are less than one stripe, so there is no parity at all and the code shard's
        // extent is the whole chunk. The decode is set to fail, so a good result proves it was not
        // called.
        const CodedModel md = Coded(9, 3000, false);
        AioReadChunkContext ctx = Ctx(0, W());
        auto g = Plan(&ctx);
        ASSERT_EQ(g->read_stage, 2);
        ServeAll(g.get(), md);
        EXPECT_EQ(Shard(g.get(), 4)->GetExtentLength(), 3000u);
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
        EXPECT_EQ(poisoned->made, 0);  // no stripe to decode: no work buffer
    }
    {
        // Healthy groups at stages 2 and 3 join their data shards.
        SetShards({});
        const CodedModel md = Coded(26, 3 * W() + 5, false);
        for (uint16_t stage : {2, 3}) {
            AioReadChunkContext ctx = Ctx(0, 3 * W() + 5);
            auto g = stage == 2 ? Plan(&ctx) : Group(&ctx, All(), 3);
            ASSERT_EQ(g->read_stage, stage);
            ServeAll(g.get(), md);
            ASSERT_EQ(Construct(g.get(), &ctx), 0);
            EXPECT_TRUE(ctx.data.to_string() == md.chunk);
        }
        EXPECT_EQ(poisoned->made, 0);
        SetShards({0});
    }
    // From here on a decode is needed: shard 0 is missing and the chunk has complete stripes.
    failing->fail_decode = false;
    {
        // Exactly two stripes leave no rest, so the extent length is 0 and all bytes must come
        // from the decode and the present data shards.
        const CodedModel md = Coded(10, 2 * W(), false);
        AioReadChunkContext ctx = Ctx(0, 2 * W());
        auto g = Plan(&ctx);
        ServeAll(g.get(), md);
        EXPECT_EQ(Shard(g.get(), 4)->GetExtentLength(), 0u);
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
    }
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, MetaIsDecodedOnlyWhenEveryReplyCarriesIt) {
    Make(4, 2, 4096, 0, {1});
    // Two complete stripes and two whole units, so both parts have meta: 512 bytes for the stripes
    // and 128 for the extent.
    const CodedModel md = Coded(11, 2 * W() + 2 * 4096, true);
    for (bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "shard 2 without meta" : "all with meta");
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = Plan(&ctx);
        ASSERT_EQ(g->read_stage, 2);
        ServeAll(g.get(), md);
        // Only the meta goes; the shard's data still takes part in the decode. The chunk must come
        // back whole although its meta does not.
        if (strip) Shard(g.get(), 2)->meta_.clear();
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
        // Stripped: the stripes' meta is not decoded, so the extent's meta
        // (that of the chunk's later bytes) is not appended either.
        EXPECT_TRUE(ctx.meta.to_string() == (strip ? "" : WantMeta(md, 0, 3 * W(), true)));
    }
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, DecodedMetaKeepsHalfUnitsWhileCombinedMetaIsTheReplies) {
    // A decoded meta unit carries its first half, the rest zero, for a
    // present shard too; joined data shards carry their meta unchanged.
    Make(4, 2, 4096, 1);
    const CodedModel md = Coded(12, 2 * W(), true);
    AioReadChunkContext ctx = Ctx(0, 2 * W());
    auto g = Group(&ctx, All(), 3);
    ServeAll(g.get(), md);
    ASSERT_EQ(Construct(g.get(), &ctx), 0);
    // Nothing failed, so the data shards are joined and their meta is passed on byte for byte. The
    // second group below differs only in shard 3 failing.
    EXPECT_TRUE(ctx.meta.to_string() == md.meta);
    AioReadChunkContext ctx2 = Ctx(0, 2 * W());
    auto g2 = Group(&ctx2, All(), 3);
    ServeAll(g2.get(), md);
    Fail(Shard(g2.get(), 3), -5);
    ASSERT_EQ(Construct(g2.get(), &ctx2), 0);
    EXPECT_TRUE(ctx2.data.to_string() == md.chunk);
    const std::string got = ctx2.meta.to_string();
    ASSERT_EQ(got.size(), md.meta.size());
    EXPECT_EQ(got.substr(0, 32), md.meta.substr(0, 32));  // shard 0, present
    // Shard 0 answered with full meta, yet bytes 32 to 63 are zero: after a decode, the whole
    // stripe's meta comes in the half-unit form, not just the rebuilt shard's.
    EXPECT_EQ(got.substr(32, 32), std::string(32, '\0'));
    EXPECT_TRUE(got == WantMeta(md, 0, 2 * W(), true));
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, CollectionTakesTheFirstRequestPerShardAndSkipsUnprocessedAndFailedOnes) {
    Make(4, 2, 4096);
    ECChunkGroupIORequest g(0, kChunkId);
    // Builds a bare reply and adds it to the group as a raw pointer; the test frees none itself.
    // The order of the calls is the order of the group's list, which the later steps index.
    auto add = [&](uint32_t idx, bool replied, int32_t ret, const std::string& d, uint32_t ext) {
        auto* r = new ECSingleChunkIORequest;
        r->chunk_id_ = kChunkId;
        r->shard_idx_ = idx;
        r->responded_ = replied;
        r->ret_ = ret;
        r->data_.append(d.data(), d.size());
        r->SetExtentLength(ext);
        g.AddSingleChunkIORequest(r);
        return r;
    };
    auto* a = add(0, true, 0, std::string(4096, 'a'), 0);
    auto* b = add(4, true, 0, std::string(8192 + 5, 'b'), 5);
    auto* dup = add(4, true, 0, std::string(4096 + 5, 'c'), 5);  // smaller but second: not in the map
    add(5, false, 0, "", 0);
    std::map<uint32_t, SingleChunkIORequest*> responses;
    bool code = false;
    ReadSingleChunkIOResponse* extent_rsp = nullptr;
    backend_->CollectResponseToDecode(&g, &responses, &code, &extent_rsp);
    // The size is checked before the lookups because operator[] would add a null entry for an
    // absent shard. Shard 4 counts once although two replies carry its index, and shard 5 has not
    // answered.
    EXPECT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0], a);
    EXPECT_EQ(responses[4], b);
    EXPECT_TRUE(code);
    EXPECT_EQ(extent_rsp, dup);  // the smallest usable length seen

    // The selection of a stage-3 group: {0: replied, 0}, {1: not replied},
    // {4: replied, -12102} gives {0} and one info line for shard 4.
    ECChunkGroupIORequest g3(0, kChunkId);
    // The requests are moved by swapping list and count, so that each stays in one group only and
    // g is left with g3's empty list. The back pointers are then set by hand, as
    // AddSingleChunkIORequest is not used here.
    std::swap(g3.sck_io_req_list_, g.sck_io_req_list_);
    std::swap(g3.total_cnt, g.total_cnt);
    for (SingleChunkIORequest* r : g3.sck_io_req_list_) r->group_ = &g3;
    // Position 1 was the first reply of shard 4 and becomes shard 1, not yet answered; position 2,
    // the second one, is then the sole request of shard 4 and answers an error. Shard 5 is still
    // unanswered.
    g3.sck_io_req_list_[1]->shard_idx_ = 1;
    g3.sck_io_req_list_[1]->responded_ = false;
    g3.sck_io_req_list_[2]->ret_ = kNotExist;
    ScopedLimitClock clock;
    test::LogCapture log;
    responses.clear();
    backend_->SellectResponseToDecode(&g3, &responses);
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0], a);
    EXPECT_TRUE(HasPart(log, kInfo, "chunk_id=" + std::to_string(kChunkId) + ", shard_idx=4, ret=-12102"))
        << log.Text();
}

// --- the salvage

TEST_F(ECDecode, SalvageTakesTheWholeExtentOrTheDataShardsFromShardZero) {
    Make(4, 2, 64 * KiB, 0, {1});
    ScopedLimitClock clock;
    const std::string id = "chunk_id=" + std::to_string(kChunkId);
    {
        SCOPED_TRACE("10,000 bytes from code shard 4");
        // A stripe is 262144 bytes here, so the 10,000 bytes form no complete stripe and are all
        // in each code shard's extent. One code shard is then enough for the whole chunk, however
        // few others answer.
        const CodedModel md = Coded(13, 10000, false);
        AioReadChunkContext ctx = Ctx(0, 300000);
        auto g = Plan(&ctx);
        ASSERT_EQ(g->read_stage, 2);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 2), kNotExist);
        Fail(Shard(g.get(), 3), kNotExist);
        EXPECT_EQ(Shard(g.get(), 4)->data_.size(), 10000u);
        test::LogCapture log;
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
        EXPECT_TRUE(HasPart(log, kInfo, id + ", decode in rep less from code shard, shard idx=4")) << log.Text();
    }
    {
        SCOPED_TRACE("300,000 bytes, shard 3 not there");
        const CodedModel md = Coded(14, 300000, false);
        AioReadChunkContext ctx = Ctx(0, 300000);
        auto g = Plan(&ctx);
        ServeAll(g.get(), md);
        // 300000 - 262144 = 37856 bytes lie past the one complete stripe. This extent cannot stand
        // for the chunk alone, so the salvage turns to the data shards.
        EXPECT_EQ(Shard(g.get(), 4)->GetExtentLength(), 37856u);
        Fail(Shard(g.get(), 3), kNotExist);
        test::LogCapture log;
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        // Shard 0 gives its first unit of 65536 bytes, and shard 1 is missing from the map. The
        // result stops at the first gap: shard 2 did answer, but its bytes do not follow on.
        EXPECT_EQ(ctx.data.size(), 65536u);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk.substr(0, 65536));
        EXPECT_TRUE(HasPart(log, kInfo, id + ", decode in rep less from data shard, stripe_cnt=1, total_stripe_cnt=2"))
            << log.Text();
    }
    {
        SCOPED_TRACE("no code shard answered: the data shards only");
        // All 3000 bytes lie in shard 0's first unit, so the remaining data shards are enough for
        // the whole chunk even with no code shard answering.
        const CodedModel md = Coded(15, 3000, false);
        AioReadChunkContext ctx = Ctx(0, W());
        auto g = Plan(&ctx);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 2), kNotExist);
        Fail(Shard(g.get(), 4), kNotExist);
        test::LogCapture log;
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);  // a partial unit at stripe 0
        EXPECT_TRUE(HasPart(log, kInfo, id + ", decode in rep less from data shard, stripe_cnt=1, total_stripe_cnt=1"))
            << log.Text();
        std::map<uint32_t, SingleChunkIORequest*> none;
        common::IOSlice d, mt;
        // Called directly with an empty response map and no extent reply: the data-shard path
        // reads the replies from the group itself and gives the same 3000 bytes.
        EXPECT_TRUE(backend_->DecodeInRepLess(g.get(), none, false, nullptr, &d, &mt));
        EXPECT_EQ(d.size(), 3000u);
    }
    {
        SCOPED_TRACE("position 0 not shard 0");
        // Without shard 0 in the group no prefix of the chunk can start, and the extent covers
        // only the second stripe. Three replies are left, one too few to decode, so the read fails
        // instead of returning bytes from the middle.
        SetShards({0});
        const CodedModel md = Coded(16, 300000, false);
        AioReadChunkContext ctx = Ctx(0, 300000);
        auto g = Plan(&ctx);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 2), kNotExist);
        test::LogCapture log;
        EXPECT_EQ(Construct(g.get(), &ctx), kNotEnough);
        EXPECT_TRUE(ctx.data.empty());
        EXPECT_TRUE(HasPart(log, kWarning, id + " have not enough shards to decode, valid response cnt=3"))
            << log.Text();
        // Puts the map back to shard 1 missing, as at the start of the test.
        SetShards({1});
    }
    {
        SCOPED_TRACE("a meta-only copy");
        Make(4, 2, 4096, 0, {1});
        const CodedModel md = Coded(17, 2 * 4096, true);
        AioReadChunkContext ctx = Ctx(0, W(), kMetaOnlyFlag);
        auto g = Plan(&ctx);
        ASSERT_EQ(g->read_stage, 2);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 2), kNotExist);
        Fail(Shard(g.get(), 3), kNotExist);
        // Two units of 4096 bytes have 8192 / 64 = 128 bytes of meta, and with no complete stripe
        // all of it is the extent's. The salvage must work from this alone, as a meta-only reply
        // has no data.
        ASSERT_EQ(Shard(g.get(), 4)->meta_.size(), 128u);
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.empty());
        EXPECT_TRUE(ctx.meta.to_string() == md.meta);
    }
    ExpectCountersAtBaseline();
}

TEST_F(ECDecode, MetaOnAPartialUnitEndsTheSalvageThere) {
    // The data shards' scan over a group of the four data shards, shard 0
    // sending meta for its partial unit of stripe 1.
    Make(4, 2, 4096);
    // Shard 0 holds 4096 + 3000 = 7096 bytes and the other data shards one unit each, so only
    // shard 0 reaches stripe 1.
    const CodedModel md = Coded(18, W() + 3000, false);
    AioReadChunkContext ctx = Ctx(0, 2 * W());
    auto g2 = Group(&ctx, {0, 1, 2, 3}, 3);
    ServeAll(g2.get(), md);
    // The 110 bytes are 7096 / 64 rounded down: 64 for the full unit and 46 for the partial one.
    // Meta belongs to whole units, so the scan warns and ends before the partial unit, dropping
    // its 3000 data bytes too.
    for (uint32_t i = 0; i < 4; ++i) SetMeta(Shard(g2.get(), i), std::string(i == 0 ? 110 : 64, 'm'));
    test::LogCapture log;
    std::map<uint32_t, SingleChunkIORequest*> none;
    common::IOSlice d, mt;
    // Returns true although the result is short: stripe 0 is a correct prefix of the chunk, with
    // four units' meta.
    EXPECT_TRUE(backend_->DecodeInRepLess(g2.get(), none, false, nullptr, &d, &mt));
    EXPECT_TRUE(d.to_string() == md.chunk.substr(0, W()));
    EXPECT_EQ(mt.size(), 4u * 64);
    EXPECT_TRUE(HasPart(log, kWarning,
                        "chunk_id=" + std::to_string(kChunkId) +
                            " shard_idx=0 carries meta len=110 on a partial unit at shard offset=4096 len=3000"))
        << log.Text();
}

// --- the all-shards stage

TEST_F(ECDecode, AllShardsStageCases) {
    Make(4, 2, 4096);
    {
        SCOPED_TRACE("k - 1 good replies: 2 x U from shards 0 and 1");
        const CodedModel md = Coded(19, 3 * W(), false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = Group(&ctx, All(), 3);
        ServeAll(g.get(), md);
        // Leaves shards 0, 1 and 4, one fewer than k. Stripe 0 cannot be decoded, so only the
        // units before the gap at shard 2 are returned.
        for (uint32_t i : {2u, 3u, 5u}) Fail(Shard(g.get(), i), -5);
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk.substr(0, 2 * 4096));
    }
    {
        SCOPED_TRACE("stripe count 0");
        const CodedModel md = Coded(20, 3 * W(), false);
        AioReadChunkContext ctx = Ctx(0, W());
        auto g = Group(&ctx, All(), 3);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 1), -5);
        // Set by hand after planning. With no stripe to walk, the collection succeeds with no data
        // even though a shard has failed, and it is not reported as too few replies.
        g->total_stripe_cnt = 0;
        common::IOSlice d, mt;
        EXPECT_EQ(backend_->CollectAllShardsReadData(g.get(), &d, &mt), 0);
        EXPECT_TRUE(d.empty());
    }
    {
        SCOPED_TRACE("data shards only");
        const CodedModel md = Coded(21, 2 * W() + 5, false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = Group(&ctx, {0, 1, 2, 3}, 3);
        ASSERT_FALSE(g->HaveCodeShard());
        ServeAll(g.get(), md);
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
    }
    {
        SCOPED_TRACE("a code shard reaching a stripe only through its extent");
        // One byte short of three stripes, so the third is incomplete and has no parity. Its 16383
        // bytes are the extent.
        const CodedModel md = Coded(22, 2 * W() + 4 * 4096 - 1, false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = Group(&ctx, All(), 3);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 1), -5);
        // Shard 4's reply is 8192 + 16383 = 24575 bytes, longer than three parity units. Judged by
        // reply length alone, stripe 2 would seem to have parity; the extent length must be taken
        // off first. The missing log line below shows that no decode of stripe 2 was tried.
        ASSERT_GE(Shard(g.get(), 4)->data_.size(), 3u * 4096);
        test::LogCapture log;
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.to_string() == md.chunk);
        EXPECT_FALSE(HasPart(log, kInfo, "need decode in ec, curr_stripe_cnt=2")) << log.Text();
    }
    {
        SCOPED_TRACE("an early call while replies are outstanding");
        const CodedModel md = Coded(23, 3 * W(), false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = Group(&ctx, All(), 3);
        ServeAll(g.get(), md);
        Fail(Shard(g.get(), 1), -5);
        // Shard 1 has failed for good while 0 and 5 have yet to answer, which leaves 2, 3 and 4.
        // That is too few for now, so the call returns 0 with no data instead of an error, as
        // later replies may still complete the read.
        Shard(g.get(), 0)->responded_ = false;
        Shard(g.get(), 5)->responded_ = false;
        ASSERT_EQ(Construct(g.get(), &ctx), 0);
        EXPECT_TRUE(ctx.data.empty());  // three replies, shard 0 not yet: nothing
        Shard(g.get(), 5)->responded_ = true;
        // Each further attempt gets an empty context, so its result can be compared with the chunk
        // on its own. The group and its replies are used again.
        AioReadChunkContext early = Ctx(0, 3 * W());
        ASSERT_EQ(Construct(g.get(), &early), 0);
        EXPECT_TRUE(early.data.to_string() == md.chunk);  // shards 2 to 5 rebuild 0 and 1
        Shard(g.get(), 0)->responded_ = true;
        AioReadChunkContext again = Ctx(0, 3 * W());
        ASSERT_EQ(Construct(g.get(), &again), 0);
        EXPECT_TRUE(again.data.to_string() == md.chunk);
    }
    ExpectCountersAtBaseline();
}

// --- mends

TEST_F(ECDecode, ACodeShardBreakingTheLayoutIsNotUsed) {
    struct Row {
        const char* name;
        uint16_t stage;
        int32_t extent_delta;  // added to the extent length; -1: one byte short (parity + 1)
        bool too_long;         // the extent length above the reply
    };
    for (const Row& row : {Row{"stage 2, extent above the reply", 2, 0, true},
                           Row{"stage 2, parity not whole units", 2, -1, false},
                           Row{"stage 3, extent above the reply", 3, 0, true},
                           Row{"stage 3, parity not whole units", 3, -1, false}}) {
        SCOPED_TRACE(row.name);
        Make(4, 2, 4096, 0, row.stage == 2 ? std::set<uint32_t>{1} : std::set<uint32_t>{});
        backend_ = std::make_unique<PoisonedBackend>(&pool_, code_, 4, 4096);
        SetShards(row.stage == 2 ? std::set<uint32_t>{1} : std::set<uint32_t>{});
        const CodedModel md = Coded(24, 2 * W() + 5, false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = row.stage == 2 ? Plan(&ctx) : Group(&ctx, All(), 3);
        ASSERT_EQ(g->read_stage, row.stage);
        ServeAll(g.get(), md);
        if (row.stage == 3) Fail(Shard(g.get(), 1), -5);
        SingleChunkIORequest* bad = Shard(g.get(), 4);
        // The reply's bytes stay as served; only the stated extent length changes. An extent of l
        // + 4096 is longer than the reply itself, and 5 - 1 = 4 leaves 8193 bytes as parity, which
        // is not a whole number of units.
        const uint32_t l = static_cast<uint32_t>(bad->data_.size());
        bad->SetExtentLength(row.too_long ? l + 4096 : bad->GetExtentLength() + row.extent_delta);
        test::LogCapture log;
        const int r = Construct(g.get(), &ctx);
        const std::string got = ctx.data.to_string();
        if (row.stage == 3) {
            // Shard 5 serves in its place.
            ASSERT_EQ(r, 0);
            EXPECT_TRUE(got == md.chunk);
        } else {
            // Too few usable replies: a true prefix or nothing.
            EXPECT_TRUE(r == 0 || r == kNotEnough) << r;
            EXPECT_TRUE(got == md.chunk.substr(0, got.size()));
        }
        EXPECT_TRUE(HasPart(log, kWarning, "shard_idx=4 read len=")) << log.Text();
        ExpectCountersAtBaseline();
    }
}

// A code shard's extent length misstated by whole units fits the layout, so
// the reply alone cannot show it: the extent is held against the chunk's
// logical length as the group's other replies show it (a data shard's bytes,
// another code shard's extent) and against the stripe width. With more than
// m other shards failing the read then ends short or fails, never with other
// bytes; with a single usable reply nothing tells the length, which is left.
TEST_F(ECDecode, ACodeShardMisstatingItsExtentWithinTheLayoutIsNotUsed) {
    struct Row {
        const char* name;
        uint16_t stage;
        uint32_t len;                 // the chunk
        std::set<uint32_t> failed;    // shards answering an error (stage 2: absent)
        int32_t units;                // whole units moved from the parity into the extent
        bool whole;                   // the honest replies still give every byte
    };
    // Shadows nothing in the rows below: the lengths are written as stripes x 4 units + 5, so each
    // honest extent is 5 bytes.
    const uint32_t U = 4096;
    const Row rows[] = {
        {"stage 3, data shard 3 and code shard 5 left", 3, 2 * 4 * U + 5, {0, 1, 2}, 1, false},
        {"stage 3, two units", 3, 2 * 4 * U + 5, {0, 1, 2}, 2, false},
        {"stage 3, data shard 3 left beside the liar", 3, 2 * 4 * U + 5, {0, 1, 2, 5}, 2, false},
        {"stage 3, only the code shards left", 3, 2 * 4 * U + 5, {0, 1, 2, 3}, 2, false},
        {"stage 3, an extent of a whole stripe", 3, 5 * 4 * U + 5, {0, 1, 2, 3, 5}, 4, false},
        {"stage 3, one failing: decoded around the liar", 3, 2 * 4 * U + 5, {1}, 1, true},
        {"stage 2, the extent of the decode", 2, 2 * 4 * U + 5, {1}, 1, false},
        {"stage 2, two units", 2, 2 * 4 * U + 5, {1}, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // At stage 2 the failed shards are missing from the map and never asked; at stage 3 the
        // group asks all six and the failed ones answer an error.
        const std::set<uint32_t> absent = row.stage == 2 ? row.failed : std::set<uint32_t>{};
        Make(4, 2, U, 0, absent);
        backend_ = std::make_unique<PoisonedBackend>(&pool_, code_, 4, U);
        SetShards(absent);
        const CodedModel md = Coded(26, row.len, false);
        AioReadChunkContext ctx = Ctx(0, row.len);
        auto g = row.stage == 2 ? Plan(&ctx) : Group(&ctx, All(), 3);
        ASSERT_EQ(g->read_stage, row.stage);
        ASSERT_NE(Shard(g.get(), 4), nullptr);
        ServeAll(g.get(), md);
        if (row.stage == 3)
            for (uint32_t f : row.failed) Fail(Shard(g.get(), f), -5);
        SingleChunkIORequest* liar = Shard(g.get(), 4);
        // Makes sure the raised extent still fits in the reply. Otherwise the plain layout check
        // would refuse it and the comparison with the other replies would go untested.
        ASSERT_GE(liar->data_.size(), liar->GetExtentLength() + row.units * U);
        // With one unit moved, shard 4 states an extent of 5 + 4096 = 4101 and one parity unit
        // less, a layout that a shorter chunk could really have. With four units moved, 16389 is
        // at least a whole stripe, which no extent can be, so no other reply is needed to tell.
        liar->SetExtentLength(liar->GetExtentLength() + row.units * U);
        ScopedLimitClock clock;
        test::LogCapture log;
        const int r = Construct(g.get(), &ctx);
        const std::string got = ctx.data.to_string();
        EXPECT_TRUE(r == 0 || r == kNotEnough) << r;
        // The main rule of the test: a read may end early, but each byte it gives must be the
        // chunk's. An empty result passes too; the warning checked below shows that the false
        // length was noticed.
        EXPECT_TRUE(got == md.chunk.substr(0, got.size())) << "not a prefix, " << got.size();
        if (row.whole) { EXPECT_TRUE(got == md.chunk) << got.size(); }
        EXPECT_TRUE(HasPart(log, kWarning, "shard_idx=4 extent len=")) << log.Text();
        ExpectCountersAtBaseline();
    }
}

TEST_F(ECDecode, ACodeFailingInStripeOneFailsStageThreeAndShortensStageTwo) {
    for (uint16_t stage : {2, 3}) {
        SCOPED_TRACE(stage);
        Make(4, 2, 4096, 0, stage == 2 ? std::set<uint32_t>{1} : std::set<uint32_t>{});
        auto failing = std::make_shared<cctest::FailingCode>(code_, 0);
        // The first stripe's decode succeeds and the second one fails, so there is good data in
        // hand when the error comes.
        failing->fail_decode_at = 2;
        backend_ = std::make_unique<ECBackend>(&pool_, failing, 4, 4096);
        SetShards(stage == 2 ? std::set<uint32_t>{1} : std::set<uint32_t>{});
        const CodedModel md = Coded(25, 3 * W() + 5, false);
        AioReadChunkContext ctx = Ctx(0, 3 * W());
        auto g = stage == 2 ? Plan(&ctx) : Group(&ctx, All(), 3);
        ASSERT_EQ(g->read_stage, stage);
        ServeAll(g.get(), md);
        if (stage == 3) Fail(Shard(g.get(), 1), -5);
        test::LogCapture log;
        const int r = Construct(g.get(), &ctx);
        EXPECT_TRUE(HasPart(log, kWarning, "Decode data failed, r=-5")) << log.Text();
        // The two stages treat this differently: stage 3 gives up the whole read with no data,
        // while stage 2 returns 0 with the first stripe, 16384 bytes. A caller of stage 2 must
        // therefore go by the length it got, not by the return code.
        if (stage == 3) {
            EXPECT_EQ(r, kNotEnough);
            EXPECT_TRUE(ctx.data.empty());
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(ctx.data.to_string() == md.chunk.substr(0, W()));
        }
        ExpectCountersAtBaseline();
    }
}

// --- the degraded matrix over the layout model

struct Window {
    // Printed in the failure trace to tell the cases apart; it has no effect on the read.
    const char* name;
    uint32_t off, len;
    uint64_t flag;
};

// Runs the read assembly over failure patterns, chunk lengths and windows. RunGeometry picks the
// cases, and RunCase puts each through up to three ways in which the same shards can fail.
class ECDecodeMatrix : public ECDecode {
protected:
    std::vector<Window> Windows(uint32_t len) const {
        const uint32_t w = W();
        // Start of the unfinished stripe: for 2W + 5 it is 2W and the window is 5 bytes. When the
        // chunk ends on a stripe, the start equals the length and the window is given one byte, so
        // it becomes a read just past the end.
        const uint32_t tail = len - len % w;
        // The number of windows is the same for each length; RunGeometry relies on it when it
        // numbers the pairs. For short chunks some windows start past the end, and these expect an
        // empty result.
        return {{"whole chunk", 0, len, 0},
                {"inside one unit", u_ / 4, u_ / 2, 0},
                {"across a stripe boundary", w - 100, 200, 0},
                {"4096-aligned with meta", w, 2 * w, 0},
                {"meta only", 0, 2 * w, kMetaOnlyFlag},
                {"the unfinished tail", tail, std::max<uint32_t>(len % w, 1), 0}};
    }
    // Every shard set of `size` from n.
    static void Subsets(uint32_t n, uint32_t size, std::vector<std::set<uint32_t>>* out) {
        std::vector<uint32_t> idx(size);
        // Picks the indices in rising order, each level starting after the one before, so no set
        // comes twice. For n = 6 and size 2 this gives 15 sets. They are appended, so calls for
        // several sizes gather in one list.
        std::function<void(uint32_t, uint32_t)> rec = [&](uint32_t from, uint32_t depth) {
            if (depth == size) {
                out->emplace_back(idx.begin(), idx.end());
                return;
            }
            for (uint32_t i = from; i < n; ++i) {
                idx[depth] = i;
                rec(i + 1, depth + 1);
            }
        };
        rec(0, 0);
    }
    // One window with `failed` shards: absent from the map, then answering
    // an error in a stage-3 group, then inside a stage-2 group.
    void RunCase(const CodedModel& md, const Window& win, const std::set<uint32_t>& failed) {
        const uint32_t len = static_cast<uint32_t>(md.chunk.size());
        // Guards substr, which throws for a start past the end; such a window expects no data.
        const std::string want = win.off < len ? md.chunk.substr(win.off, win.len) : "";
        const bool meta_only = win.flag != 0;
        bool data_down = false;
        // Only a failed data shard forces a decode and so the half-unit meta. When just code
        // shards fail, the data shards are joined and the meta must be complete.
        for (uint32_t f : failed) data_down = data_down || f < k_;
        const bool beyond = failed.size() > m_;
        // Judges one result. decoded chooses which form of meta is expected; prefix_ok relaxes the
        // check from the exact window to any prefix of it, for cases where too few shards are
        // left.
        auto check = [&](const char* mode, int r, const AioReadChunkContext& ctx, bool decoded, bool prefix_ok) {
            SCOPED_TRACE(mode);
            const std::string got = ctx.data.to_string();
            const std::string got_meta = ctx.meta.to_string();
            const std::string want_meta = WantMeta(md, win.off, win.len, decoded);
            // A meta-only read of a chunk without meta has nothing to give;
            // a code shard's extent without its meta is then no usable reply.
            if (meta_only && md.meta.empty()) {
                EXPECT_TRUE(r == 0 || r == kNotEnough) << r;
                EXPECT_TRUE(got.empty() && got_meta.empty());
                return;
            }
            if (!prefix_ok) {
                // A fatal assertion leaves only this lambda, not RunCase; RunGeometry asks
                // HasFatalFailure after each case to stop the run.
                ASSERT_EQ(r, 0);
                EXPECT_TRUE(got == (meta_only ? "" : want)) << got.size() << " vs " << want.size();
                EXPECT_TRUE(got_meta == want_meta) << got_meta.size() << " vs " << want_meta.size();
                return;
            }
            // A salvaged prefix carries the replies' meta, a decoded one the
            // half units.
            const std::string plain_meta = WantMeta(md, win.off, win.len, false);
            EXPECT_TRUE(r == 0 || r == kNotEnough) << r;
            EXPECT_TRUE(got == want.substr(0, got.size())) << "not a prefix, " << got.size();
            EXPECT_TRUE(got_meta == want_meta.substr(0, got_meta.size()) ||
                        got_meta == plain_meta.substr(0, got_meta.size()))
                << "meta not a prefix";
        };
        {
            SetShards(failed);
            AioReadChunkContext ctx = Ctx(win.off, win.len, win.flag);
            auto g = Plan(&ctx);
            // Beyond m failures only a partial read of shards still there.
            if (beyond && g != nullptr) { EXPECT_EQ(g->read_stage, 1); }
            if (!beyond) { ASSERT_NE(g, nullptr); }
            if (g != nullptr) {
                ServeAll(g.get(), md);
                const int r = Construct(g.get(), &ctx);
                // At stage 1 the read touches only shards that are there, so nothing is decoded
                // and the meta is expected whole even with a data shard down. A group that could
                // be planned must give the exact window, so no prefix is accepted here.
                check("absent from the map", r, ctx, data_down && g->read_stage != 1, false);
            }
            // Brings all shards back into the map, so that in the two groups below failures come
            // from the replies alone.
            SetShards({});
        }
        {
            AioReadChunkContext ctx = Ctx(win.off, win.len, win.flag);
            auto g = Group(&ctx, All(), 3);
            ServeAll(g.get(), md);
            int n = 0;
            // The errors alternate between not-exist and -5 in index order, so patterns of two or
            // more shards mix both kinds.
            for (uint32_t f : failed) Fail(Shard(g.get(), f), n++ % 2 == 0 ? kNotExist : -5);
            const int r = Construct(g.get(), &ctx);
            check("answering an error at stage 3", r, ctx, data_down, beyond);
        }
        if (!beyond) {
            // The k lowest shards but the first failed one, the others failed
            // answering not-exist: decoded, salvaged, or -12301.
            std::set<int> set;
            // For 4+2 with shards 1 and 3 failed, the set is {0, 2, 3, 4}, and shard 3 then fails
            // inside it. There are always k shards to pick, as just one of the N() is left out.
            // The pattern must not be empty, since its first element is read.
            for (uint32_t i = 0; i < N() && set.size() < k_; ++i)
                if (i != *failed.begin()) set.insert(static_cast<int>(i));
            AioReadChunkContext ctx = Ctx(win.off, win.len, win.flag);
            auto g = Group(&ctx, set, 2);
            ServeAll(g.get(), md);
            bool others = false;
            for (uint32_t f : failed)
                if (f != *failed.begin() && set.count(static_cast<int>(f)) != 0) {
                    Fail(Shard(g.get(), f), kNotExist);
                    others = true;
                }
            const int r = Construct(g.get(), &ctx);
            // The pattern is sorted, so if its first shard is a code shard then no data shard
            // failed, the set is the k data shards and nothing is decoded.
            check("inside a stage-2 group", r, ctx, *failed.begin() < k_, others);
        }
    }
    // `draws` seeded (length, window) pairs per failure pattern, each pattern
    // its own draw from the seed; 0 runs every pair.
    void RunGeometry(uint32_t ec_type, uint32_t k, uint32_t m, uint32_t u, uint64_t seed, uint32_t draws) {
        Make(k, m, u, ec_type);
        // Poisoned work buffers: an uninitialised byte in a result would show.
        backend_ = std::make_unique<PoisonedBackend>(&pool_, code_, static_cast<uint16_t>(k), u);
        SetShards({});
        // A single generator feeds the model seeds and then the shuffles. Changing the order or
        // number of draws changes which cases a given seed runs.
        std::mt19937_64 rng(seed);
        const uint32_t w = W();
        std::vector<std::set<uint32_t>> patterns;
        // Goes one past what the code can repair, so short and failed reads are covered too. At
        // 4+2 that is 6 + 15 + 20 = 41 patterns, at 8+3 11 + 55 + 165 + 330 = 561.
        for (uint32_t size = 1; size <= m + 1; ++size) Subsets(N(), size, &patterns);
        // Less than one unit, one byte short of a stripe, exact stripes, a tiny tail, and a tail
        // of one full unit and 7 bytes, which reaches into the second data shard.
        const std::vector<uint32_t> lens = {3000, w - 1, w, 2 * w + 5, 3 * w, 5 * w + u + 7};
        std::vector<CodedModel> models;
        // Meta exists for whole units only, so just the lengths w and 3w carry it. The models are
        // built once and shared by all patterns.
        for (uint32_t len : lens) models.push_back(Coded(rng(), len, len % u == 0));
        const size_t pairs = lens.size() * Windows(lens[0]).size();
        std::vector<std::vector<bool>> chosen(patterns.size(), std::vector<bool>(pairs, draws == 0));
        for (size_t pi = 0; draws != 0 && pi < patterns.size(); ++pi) {
            std::vector<size_t> order(pairs);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // Takes the first draws entries of a shuffled order, so a pattern never gets the same
            // pair twice; more draws than the 36 pairs simply means all of them.
            for (size_t i = 0; i < std::min<size_t>(draws, pairs); ++i) chosen[pi][order[i]] = true;
        }
        for (size_t li = 0; li < lens.size(); ++li) {
            const std::vector<Window> wins = Windows(lens[li]);
            for (size_t wi = 0; wi < wins.size(); ++wi)
                for (size_t pi = 0; pi < patterns.size(); ++pi) {
                    // Pairs are numbered by length first and then window, the same flat index that
                    // the shuffle drew from.
                    if (!chosen[pi][li * wins.size() + wi]) continue;
                    std::string p;
                    for (uint32_t f : patterns[pi]) p += std::to_string(f) + " ";
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << " type " << ec_type << " " << k << "+"
                                                      << m << " U " << u << " chunk " << lens[li] << " window "
                                                      << wins[wi].name << " failed " << p);
                    RunCase(models[li], wins[wi], patterns[pi]);
                    if (HasFatalFailure()) return;
                }
        }
        ExpectCountersAtBaseline();
    }
};

// The matrices run on the test thread alone, so ThreadSanitizer has nothing
// to find in them and only multiplies their minutes: its tree leaves them out
// and the AddressSanitizer tree runs them.
#if !defined(__SANITIZE_THREAD__)
TEST_F(ECDecodeMatrix, FourPlusTwoAt4KiBEveryCase) {
    // Zero draws means every pair: 41 patterns x 36 pairs = 1476 cases for each code type.
    for (uint32_t type : {0u, 1u}) RunGeometry(type, 4, 2, 4096, 5601 + type, 0);
}

// The 64 KiB matrices (36 length and window pairs per failure pattern):
// TEVO_EC_DECODE_FULL=1 runs every case (minutes); otherwise
// TEVO_EC_DECODE_DRAWS seeded pairs per pattern (by default 8 at 4+2 and 2
// at 8+3, seconds), the seed from TEVO_EC_DECODE_SEED (by default a fixed
// one), printed with the draws.
uint32_t MatrixDraws(uint32_t fallback) {
    const char* full = std::getenv("TEVO_EC_DECODE_FULL");
    // Wins over the draw count when both are set; only the exact value 1 turns it on.
    if (full != nullptr && std::string(full) == "1") return 0;
    const char* d = std::getenv("TEVO_EC_DECODE_DRAWS");
    // At least 1, because 0 means every case to RunGeometry. A value of 0 or text that is not a
    // number, which strtoul reads as 0, gives one draw per pattern and not the full run.
    return d != nullptr ? static_cast<uint32_t>(std::max(1ul, std::strtoul(d, nullptr, 10))) : fallback;
}
// To repeat a run, set the variable to the seed printed here. The failure trace shows the seed
// after the code type was added, so for type 1 it is one higher than the value to set.
uint64_t MatrixSeed(uint64_t fixed, uint32_t draws) {
    const char* s = std::getenv("TEVO_EC_DECODE_SEED");
    const uint64_t seed = s != nullptr ? std::strtoull(s, nullptr, 10) : fixed;
    std::printf("degraded matrix: TEVO_EC_DECODE_SEED=%llu, %u draws per pattern (0: every case)\n",
                static_cast<unsigned long long>(seed), draws);
    ::testing::Test::RecordProperty("TEVO_EC_DECODE_SEED", std::to_string(seed));
    return seed;
}

TEST_F(ECDecodeMatrix, FourPlusTwoAt64KiBEveryPattern) {
    // At the default this is 41 x 8 = 328 of the 1476 cases for each code type.
    const uint32_t draws = MatrixDraws(8);
    const uint64_t seed = MatrixSeed(5603, draws);
    for (uint32_t type : {0u, 1u}) RunGeometry(type, 4, 2, 64 * KiB, seed + type, draws);
}

TEST_F(ECDecodeMatrix, EightPlusThreeAt64KiBEveryPattern) {
    // Fewer draws per pattern, as there are far more patterns: 561 x 2 = 1122 cases for each code
    // type by default.
    const uint32_t draws = MatrixDraws(2);
    const uint64_t seed = MatrixSeed(5605, draws);
    for (uint32_t type : {0u, 1u}) RunGeometry(type, 8, 3, 64 * KiB, seed + type, draws);
}
#endif  // !__SANITIZE_THREAD__

}  // namespace
}  // namespace moruk::tevo::store::cc
