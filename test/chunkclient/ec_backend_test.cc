// The erasure-coded backend without the network: stripe geometry, the codec
// calls, and the plan of an append (every shard request it builds, the
// caches it fills, the areas of large code-shard shares), on a backend and a
// chunk made directly over an engine that is never started.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chunkstore_sim/ec_layout.h"
#include "store/client/chunkclient/ec_test_util.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

using tools::ec_layout::ChunkByte;
using tools::ec_layout::MakeCode;
using cctest::FailingCode;

// A backend whose code-shard reservations fail for the shards named.
class NoAreaBackend : public ECBackend {
public:
    using ECBackend::ECBackend;
    // Matched against the running count of calls rather than against shard numbers. With one
    // append per backend, 0 stands for shard 4's reservation and 1 for shard 5's.
    std::set<uint64_t> refuse;  // reservation numbers, 0-based
protected:
    // The counter advances on refused calls too, so a number in the set names the same reservation
    // whatever was refused before it.
    void* ReserveCodeArea(common::IOSliceArea* area, uint64_t n) override {
        return refuse.count(calls_++) != 0 ? nullptr : ECBackend::ReserveCodeArea(area, n);
    }

private:
    uint64_t calls_ = 0;
};

// Every piece of `s` lies in a block of `src`: shared, not copied.
bool SharesBlocksOf(const common::IOSlice& s, const common::IOSlice& src) {
    // Blocks are compared by address, so a copy with equal bytes still fails the check. An empty
    // slice passes, having no piece to look up; callers check the contents separately.
    std::set<const void*> blocks;
    for (size_t i = 0; i < src.piece_count(); ++i) blocks.insert(src.piece_at(i)->block);
    for (size_t i = 0; i < s.piece_count(); ++i)
        if (blocks.count(s.piece_at(i)->block) == 0) return false;
    return true;
}

// The top byte is 2, the same number pool_ is constructed with below; the low part, 7, is an
// arbitrary chunk number.
constexpr uint64_t kChunkId = (uint64_t{2} << 56) | 7;

// An engine never started, one pool, a backend with every shard active on
// vdisks 11.. and one chunk whose caches hold its unfinished stripe.
class ECPlan : public ::testing::Test {
protected:
    // Can be called again within a test: each call replaces the backend and the chunk, so caches
    // and active shards start anew, while the engine and the pool stay. It must run before At,
    // because W() is 0 until then and At divides by it. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    void Make(uint32_t k, uint32_t m, uint32_t u, std::shared_ptr<common::ErasureCode> code = nullptr,
              bool no_area = false) {
        k_ = k;
        m_ = m;
        u_ = u;
        if (code == nullptr) code = MakeCode(0, k, m);
        ASSERT_NE(code, nullptr);
        if (no_area)
            backend_ = std::make_unique<NoAreaBackend>(&pool_, code, k, u);
        else
            backend_ = std::make_unique<ECBackend>(&pool_, code, k, u);
        // Shard i sits on disk 11 + i with version 9; the plan table checks that these values
        // arrive in the address of each request.
        for (uint32_t i = 0; i < k + m; ++i)
            backend_->active_shards_.push_back(ShardInfoS{9, 11 + i, static_cast<uint8_t>(i), nullptr, nullptr});
        // The last argument is a full stripe including code shards, 6 * 4096 = 24576 bytes for
        // 4+2.
        chunk_ = std::make_unique<ECChunk>(&pool_, kChunkId, 1u << 30, uint64_t{k + m} * u);
        ASSERT_TRUE(chunk_->AllocCache());
    }
    // Data bytes in one stripe, code shards left out: 4 * 4096 = 16384 in these tests.
    uint32_t W() const { return k_ * u_; }
    // The chunk after L bytes: its unfinished stripe in the data cache.
    void At(uint64_t l) {
        // For l = 20000 the remainder is 3616, so the cache receives chunk bytes 16384 to 19999.
        // On a stripe boundary the remainder is 0 and the cache is left empty. Only the data cache
        // is set; a test that needs cached meta fills it itself.
        chunk_->writed_length_ = l;
        const uint64_t c = l % W();
        for (uint64_t i = 0; i < c; ++i) chunk_->data_cache_.buf_[i] = static_cast<uint8_t>(ChunkByte(1, l - c + i));
        chunk_->data_cache_.length_ = c;
    }
    // Byte i is the reference byte of chunk offset l + i, from the same series At uses, so cache
    // and append join into one continuous stream and parity over both can be checked. The meta
    // stays empty unless the test adds some.
    AioAppendChunkContext Append(uint64_t l, uint64_t d) {
        AioAppendChunkContext ctx;
        ctx.chunk_id = kChunkId;
        std::string b(d, '\0');
        for (uint64_t i = 0; i < d; ++i) b[i] = static_cast<char>(ChunkByte(1, l + i));
        ctx.data.append(b.data(), b.size());
        return ctx;
    }

    // The declaration order matters: pool_ takes the address of engine_, and the chunk and the
    // backend hold the address of pool_. Members are destroyed in reverse, so each goes before
    // what it points to.
    ChunkClientImpl engine_{{}, 0, true};
    Pool pool_{2, &engine_};
    std::unique_ptr<ECBackend> backend_;
    std::unique_ptr<ECChunk> chunk_;
    uint32_t k_ = 0, m_ = 0, u_ = 0;
};

// --- geometry

TEST_F(ECPlan, ReadBoundariesRoundOutToWholeStripes) {
    Make(4, 2, 4096);
    struct Row {
        uint32_t offset, end, start, stripe_end, cnt;
    };
    // The start rounds down and the end rounds up to multiples of 16384. For 20000..50000 that
    // gives 16384 and 65536, three stripes. The range 16383..16385 is two bytes long but straddles
    // a boundary, so it takes two stripes, and an empty range takes none.
    for (const Row& r : {Row{20000, 50000, 16384, 65536, 3}, Row{16384, 32768, 16384, 32768, 1},
                         Row{0, 16384, 0, 16384, 1}, Row{0, 1, 0, 16384, 1}, Row{16383, 16385, 0, 32768, 2},
                         Row{0, 0, 0, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << r.offset << ".." << r.end);
        // Starting from 1 instead of 0 lets the empty row show that the zeros were really written
        // by the call.
        uint32_t s = 1, e = 1, c = 1;
        EXPECT_EQ(backend_->GetReadBoundary(r.offset, r.end, &s, &e, &c), r.cnt);
        EXPECT_EQ(s, r.start);
        EXPECT_EQ(e, r.stripe_end);
        EXPECT_EQ(c, r.cnt);
    }
    EXPECT_EQ(backend_->GetStripeWidth(), 16384u);
    EXPECT_EQ(backend_->GetDataShardCnt(), 4u);
    // One meta byte covers 64 data bytes, so a 4096-byte unit carries 4096 / 64 = 64 bytes of
    // meta.
    EXPECT_EQ(backend_->sinfo_.meta_unit, 64u);
    // Chunk offset 20000: stripe 1, data shard 0, shard offset 7712, meta 312.
    At(20000);
    AioAppendChunkContext ctx = Append(20000, 100);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx, chunk_.get()));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetSingleChunkIORequest(0)->shard_idx_, 0u);
    EXPECT_EQ(g->GetSingleChunkIORequest(0)->offset_, 7712u);
    EXPECT_EQ(20000u >> StripeInfo::kFooterOrder, 312u);
}

TEST_F(ECPlan, ShardSetsOverTheActiveShards) {
    Make(4, 2, 4096);
    // The 7 is there beforehand to show that the call adds the data shards to the set and does not
    // clear what it finds.
    std::set<int> want = {7};
    backend_->GetWantToReadShards(&want);
    EXPECT_EQ(want, (std::set<int>{0, 1, 2, 3, 7}));

    struct Row {
        const char* name;
        std::vector<uint8_t> active;
        std::set<int> want;
        bool all_avail, only_want;
        int r;
        std::set<int> out;  // {99} stays when refused
    };
    // Shard 3 is absent from the active list throughout. With only_want set, a missing wanted
    // shard is refused with no substitute. Without it, the minimum row swaps shard 3 for code
    // shard 4 to reach k = 4. With all_avail set, whatever is active is returned with result 0,
    // even three shards, so that mode does not enforce k.
    const Row rows[] = {
        {"wanted, all there", {0, 1, 2, 4, 5}, {0, 1}, false, true, 0, {0, 1}},
        {"wanted, one missing", {0, 1, 2, 4, 5}, {0, 3}, false, true, -12301, {99}},
        {"wanted, empty", {0, 1, 2, 4, 5}, {}, false, true, 0, {}},
        {"minimum", {0, 1, 2, 4, 5}, {0, 1, 2, 3}, false, false, 0, {0, 1, 2, 4}},
        {"every available", {0, 1, 2, 4, 5}, {0, 1, 2, 3}, true, false, 0, {0, 1, 2, 4, 5}},
        {"fewer than k", {0, 1, 5}, {0, 1, 2, 3}, false, false, -5, {99}},
        {"every available, fewer than k", {0, 1, 5}, {0, 1, 2, 3}, true, false, 0, {0, 1, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        backend_->active_shards_.clear();
        for (uint8_t i : row.active) backend_->active_shards_.push_back(ShardInfoS{1, 11u + i, i, nullptr, nullptr});
        std::set<int> out;
        // The marker 99 proves that a refused call leaves the output set as it was.
        if (row.r != 0) out = {99};
        EXPECT_EQ(backend_->GetMinAvailToReadShards(row.want, row.all_avail, row.only_want, &out), row.r);
        EXPECT_EQ(out, row.out);
    }
}

// Stripes of reference bytes, encoded by the erasure code itself.
struct Stripe {
    // All n units lie back to back in one zero-filled buffer, so the first k of them can be read
    // as the stripe's plain data. The product is taken in 64 bits.
    explicit Stripe(uint32_t n, uint32_t u) : bytes(uint64_t{n} * u) {}
    std::vector<uint8_t> bytes;
    uint8_t* unit(uint32_t i, uint32_t u) { return bytes.data() + uint64_t{i} * u; }
};

TEST_F(ECPlan, DecodeAppendsTheStripeOrNothing) {
    // The 0 means no encode call is made to fail, so the Encode below works; decoding is switched
    // to failure row by row through fail_decode.
    auto failing = std::make_shared<FailingCode>(MakeCode(0, 4, 2), 0);
    Make(4, 2, 4096, failing);
    const uint32_t u = 4096;
    Stripe s(6, u);
    // Only the four data units are filled. Units 4 and 5 stay zero until Encode writes the parity
    // into them through the pointers.
    for (size_t i = 0; i < 4 * u; ++i) s.bytes[i] = static_cast<uint8_t>(ChunkByte(3, i));
    std::vector<void*> units;
    for (uint32_t i = 0; i < 6; ++i) units.push_back(s.unit(i, u));
    ASSERT_EQ(backend_->Encode(&units, u), 0);
    const std::string want_bytes(reinterpret_cast<char*>(s.bytes.data()), 4 * u);

    struct Row {
        const char* name;
        std::set<int> missing;
        bool fail;
        int r;
    };
    for (const Row& row : {Row{"all present", {}, false, 0}, Row{"data 1 and 3 missing", {1, 3}, false, 0},
                           Row{"data 0 missing, code fails", {0}, true, -5}}) {
        SCOPED_TRACE(row.name);
        failing->fail_decode = row.fail;
        Stripe out(6, u);
        std::vector<void*> in, outp;
        // A missing shard is a null input pointer, yet its output pointer still leads to a zeroed
        // unit, which gives the decoder a place to rebuild it.
        for (uint32_t i = 0; i < 6; ++i) {
            const bool gone = row.missing.count(static_cast<int>(i)) != 0;
            if (!gone) std::memcpy(out.unit(i, u), s.unit(i, u), u);
            in.push_back(gone ? nullptr : out.unit(i, u));
            outp.push_back(out.unit(i, u));
        }
        common::IOSlice data;
        // The byte put in first shows that Decode appends: success gives 1 + 16384 bytes with the
        // x still in front, and failure leaves just the x.
        data.append("x", 1);
        const uint64_t before = backend_->decode_time_ns_;
        EXPECT_EQ(backend_->Decode({0, 1, 2, 3}, in, &outp, &data, u), row.r);
        if (row.r != 0) {
            EXPECT_EQ(data.to_string(), "x");
            EXPECT_EQ(backend_->decode_time_ns_, before);
        } else {
            EXPECT_EQ(data.size(), 1 + 4 * uint64_t{u});
            EXPECT_EQ(data.to_string().substr(1), want_bytes);
        }
    }
}

TEST_F(ECPlan, AMiddleStripeSharesItsDataAndCopiesOnlyParity) {
    Make(4, 2, 4096);
    AioAppendChunkContext ctx = Append(0, 3 * 16384);
    std::string meta(3 * 256, '\0');
    for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<char>(ChunkByte(9, i));
    ctx.meta.append(meta.data(), meta.size());
    const std::string all = ctx.data.to_string();
    // Independent parity of stripe 1 and of its meta.
    const std::vector<std::string> parity = tools::ec_layout::Parity(MakeCode(0, 4, 2), all.substr(16384, 16384), 4096);
    // Each stripe has 4 * 64 = 256 meta bytes, so stripe 1 owns bytes 256 to 511, and its meta is
    // encoded as units of 64.
    const std::vector<std::string> mparity = tools::ec_layout::Parity(MakeCode(0, 4, 2), meta.substr(256, 256), 64);

    struct Row {
        const char* name;
        bool meta, dst;
    };
    for (const Row& row : {Row{"no meta", false, false}, Row{"meta", true, false}, Row{"areas", true, true}}) {
        SCOPED_TRACE(row.name);
        // Room for six data units and then six meta units: 6 * 4096 + 6 * 64, where the 384 is the
        // meta part. Passing null for that second part leaves the meta out.
        std::vector<uint8_t> buf(6 * 4096 + 384);
        std::vector<common::IOSlice> data(6), mout(6);
        std::vector<uint8_t> area(2 * 4096);
        std::vector<uint8_t*> dst = {area.data(), area.data() + 4096};
        // The backend is shared by the rows, so without this reset the time from an earlier row
        // would satisfy the check below.
        backend_->encode_time_ns_ = 0;
        ASSERT_EQ(backend_->EncodeInEC(&ctx, buf.data(), row.meta ? buf.data() + 6 * 4096 : nullptr, 16384, &data,
                                       &mout, chunk_.get(), row.dst ? &dst : nullptr),
                  0);
        EXPECT_GT(backend_->encode_time_ns_, 0u);
        for (uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(data[j].to_string(), all.substr(16384 + j * 4096, 4096));
            EXPECT_TRUE(SharesBlocksOf(data[j], ctx.data));
            EXPECT_EQ(mout[j].to_string(), row.meta ? meta.substr(256 + j * 64, 64) : "");
        }
        for (uint32_t i = 4; i < 6; ++i) {
            // When destinations are given, parity goes straight into the area and the code shards'
            // slices stay empty; otherwise it arrives in the slices.
            if (row.dst) {
                EXPECT_TRUE(data[i].empty());
                EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()) + (i - 4) * 4096, 4096), parity[i - 4]);
            } else {
                EXPECT_EQ(data[i].to_string(), parity[i - 4]);
            }
            EXPECT_EQ(mout[i].to_string(), row.meta ? mparity[i - 4] : "");
        }
        // The call moves the destination forward by one unit, so encoding the next stripe
        // continues right behind this one in the same area.
        if (row.dst) { EXPECT_EQ(dst[0], area.data() + 4096); }
    }
}

// --- the plan of one append

struct Req {
    uint32_t shard, offset, length;
    // In the plans below, data shards use 2 and code shards use 3.
    uint8_t type;
    // Chunk offset and length of the unencoded tail that a code shard carries after its parity.
    // With no tail the length is 0 and the offset is the end of the append; data shards have 0 in
    // both.
    uint32_t ext_off, ext_len;
    bool operator==(const Req&) const = default;
};
// Lets gtest print a readable plan on a mismatch. The cast to int is needed because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& o, const Req& r) {
    return o << "{" << r.shard << " @" << r.offset << " +" << r.length << " t" << int{r.type} << " x" << r.ext_off
             << "/" << r.ext_len << "}";
}

std::vector<Req> Plan(const ChunkGroupIORequest& g) {
    std::vector<Req> out;
    for (uint32_t i = 0; i < g.TotalCount(); ++i) {
        const SingleChunkIORequest* r = g.GetSingleChunkIORequest(i);
        out.push_back({r->shard_idx_, r->offset_, r->data_length_, r->GetReqType(), r->GetExtentChunkOffset(),
                       r->GetExtentLength()});
    }
    return out;
}

TEST_F(ECPlan, TheAppendPlanTable) {
    struct Row {
        uint64_t l, d;
        std::vector<Req> reqs;
        // Number of requests in the first batch, or 0 when the group is not batched. Here it is
        // nonzero only for appends that start inside a stripe and complete it, and it equals the
        // number of data shards touched.
        uint32_t first_batch;
        uint64_t writing;
        bool encoded;
    };
    // The last row ends at 40000, which is 7232 bytes into stripe 2. Shard 1 gets a unit of 4096
    // in stripe 1 and 7232 - 4096 = 3136 in stripe 2, together 7232. Each code shard gets two
    // parity units and the raw tail, 8192 + 7232 = 15424. The first row completes no stripe, so
    // its code shards carry the 3000 raw bytes and nothing is encoded.
    const Row rows[] = {
        {5000, 3000, {{1, 904, 3000, 2, 0, 0}, {4, 0, 3000, 3, 5000, 3000}, {5, 0, 3000, 3, 5000, 3000}}, 0, 3000,
         false},
        {10000,
         6384,
         {{2, 1808, 2288, 2, 0, 0}, {3, 0, 4096, 2, 0, 0}, {4, 0, 4096, 3, 16384, 0}, {5, 0, 4096, 3, 16384, 0}},
         2,
         0,
         true},
        {0,
         32768,
         {{0, 0, 8192, 2, 0, 0},
          {1, 0, 8192, 2, 0, 0},
          {2, 0, 8192, 2, 0, 0},
          {3, 0, 8192, 2, 0, 0},
          {4, 0, 8192, 3, 32768, 0},
          {5, 0, 8192, 3, 32768, 0}},
         0,
         0,
         true},
        {10000,
         30000,
         {{0, 4096, 8192, 2, 0, 0},
          {1, 4096, 7232, 2, 0, 0},
          {2, 1808, 6384, 2, 0, 0},
          {3, 0, 8192, 2, 0, 0},
          {4, 0, 15424, 3, 32768, 7232},
          {5, 0, 15424, 3, 32768, 7232}},
         4,
         7232,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.l << " + " << row.d);
        Make(4, 2, 4096);
        At(row.l);
        AioAppendChunkContext ctx = Append(row.l, row.d);
        ctx.io_flag = 0x10;
        ctx.inner = 0x103;
        std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx, chunk_.get()));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(Plan(*g), row.reqs);
        EXPECT_EQ(g->io_type, 1u);
        EXPECT_EQ(g->chunk_id, kChunkId);
        EXPECT_EQ(g->IsInBatchs(), row.first_batch != 0);
        EXPECT_EQ(g->first_batch_cnt, row.first_batch);
        EXPECT_EQ(chunk_->writing_data_cache_.length_, row.writing);
        EXPECT_EQ(chunk_->data_cache_.length_, row.l % 16384);  // only the writing caches' lengths change
        const std::string all = ctx.data.to_string();
        // The writing cache must equal the end of the append. For 10000 + 30000 it holds the last
        // 7232 bytes, from position 22768 of the data.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk_->writing_data_cache_.buf_), row.writing),
                  all.substr(row.d - row.writing));
        for (uint32_t i = 0; i < g->TotalCount(); ++i) {
            const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            EXPECT_EQ(r->op_, OP_APPEND);
            EXPECT_EQ(r->chunk_id_, kChunkId);
            // The size sent is the chunk's length once this append is done, not the length before
            // it.
            EXPECT_EQ(r->chunk_size_, row.l + row.d);
            EXPECT_EQ(r->address_.disk_id, 11 + r->shard_idx_);
            EXPECT_EQ(r->address_.shard_idx, r->shard_idx_);
            EXPECT_EQ(r->address_.shard_ver, 9u);
            EXPECT_EQ(r->io_flag_, 0x10u);
            EXPECT_EQ(r->priority_, 3u);  // of inner 0x103
            EXPECT_EQ(r->data_.size(), r->data_length_);
            if (r->shard_idx_ < 4) { EXPECT_TRUE(SharesBlocksOf(r->data_, ctx.data)); }
            EXPECT_EQ(r->meta_length_, 0u);
            EXPECT_EQ(r->index_, i);
            EXPECT_EQ(r->group_, g.get());
        }
        // An append inside its stripe reports no encode figure.
        EXPECT_EQ(engine_.GetEncodeLat() != 0, row.encoded);
        EXPECT_EQ(engine_.seg_num, 4u);  // the work buffer is gone again
    }
}

TEST_F(ECPlan, AMetaAppendOnWholeUnitsGivesEveryShardItsMeta) {
    Make(4, 2, 4096);
    At(8192);
    const uint64_t d = 8192 + 12288;  // completes stripe 0, then three units of stripe 1
    AioAppendChunkContext ctx = Append(8192, d);
    // One byte per 64 of data: 20480 >> 6 = 320. The first 128 finish stripe 0 and the other 192
    // belong to the three units of stripe 1.
    std::string meta(d >> 6, '\0');
    for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<char>(ChunkByte(5, i));
    ctx.meta.append(meta.data(), meta.size());
    // At leaves the meta cache alone, so the meta of the 8192 bytes already in the chunk, 8192 /
    // 64 = 128, is set by hand.
    for (uint64_t i = 0; i < 128; ++i) chunk_->meta_cache_.buf_[i] = static_cast<uint8_t>(ChunkByte(6, i));
    chunk_->meta_cache_.length_ = 128;
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx, chunk_.get()));
    ASSERT_NE(g, nullptr);
    std::string stripe_meta(reinterpret_cast<char*>(chunk_->meta_cache_.buf_), 128);
    stripe_meta += meta.substr(0, 128);
    const auto mparity = tools::ec_layout::Parity(MakeCode(0, 4, 2), stripe_meta, 64);
    for (uint32_t i = 0; i < g->TotalCount(); ++i) {
        const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
        SCOPED_TRACE(r->shard_idx_);
        if (r->shard_idx_ < 4) {
            EXPECT_EQ(r->meta_length_, r->data_length_ >> 6);
        } else {
            // 64 bytes of parity for the finished stripe, then 192 raw bytes for the unfinished
            // one, in the same order as the shard's data.
            EXPECT_EQ(r->meta_length_, 64u + 192u);
            EXPECT_EQ(r->meta_.to_string(), mparity[r->shard_idx_ - 4] + meta.substr(128, 192));
        }
    }
    EXPECT_EQ(chunk_->writing_meta_cache_.length_, 192u);
}

// Code shares above 32767 bytes sit in one piece; a refused reservation
// gives the same bytes piece by piece.
TEST_F(ECPlan, CodeShardAreasFromThirtyTwoKilobytesAndTheFallbackSendsTheSameBytes) {
    struct Row {
        uint64_t d;
        uint64_t code_len;
        std::set<uint64_t> refuse;
        // Indexed by code shard: entry 0 is shard 4 and entry 1 is shard 5.
        bool one_piece[2];
    };
    // The two sizes stand on either side of the limit. 81919 gives 4 * 4096 + 16383 = 32767 bytes
    // per code shard, and 94208 gives 5 * 4096 + 12288 = 32768.
    const Row rows[] = {
        {81919, 32767, {}, {false, false}},   // 4 stripes + 16383: no areas
        {94208, 32768, {}, {true, true}},     // 5 stripes + 12288: one area each
        {94208, 32768, {1}, {true, false}},   // shard 5's reservation refused
        {94208, 32768, {0, 1}, {false, false}},
    };
    std::vector<std::string> reference;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.d << " refused " << row.refuse.size());
        // A new backend per row also restarts the reservation count, which the numbers in refuse
        // rely on.
        Make(4, 2, 4096, nullptr, true);
        static_cast<NoAreaBackend*>(backend_.get())->refuse = row.refuse;
        At(0);
        AioAppendChunkContext ctx = Append(0, row.d);
        std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx, chunk_.get()));
        ASSERT_NE(g, nullptr);
        // Both sizes touch all four data shards, so the code shards are requests 4 and 5; the loop
        // below indexes them by position.
        ASSERT_EQ(g->TotalCount(), 6u);
        std::vector<std::string> code;
        for (uint32_t i = 4; i < 6; ++i) {
            const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
            EXPECT_EQ(r->data_length_, row.code_len);
            EXPECT_EQ(r->data_.piece_count() == 1, row.one_piece[i - 4]) << r->data_.piece_count();
            code.push_back(r->data_.to_string());
        }
        if (row.d == 94208) {
            // The row without refusals comes first among those of this size and sets the bytes
            // that the refused rows must reproduce.
            if (reference.empty()) reference = code;
            EXPECT_EQ(code, reference);
        }
        const std::string all = ctx.data.to_string();
        const auto layout = tools::ec_layout::Layout(MakeCode(0, 4, 2), 4, 2, 4096, all);
        // A second check that doesn't depend on the backend: parity followed by the raw tail, as
        // the layout helper computes them from the appended data alone.
        for (uint32_t i = 4; i < 6; ++i) EXPECT_EQ(code[i - 4], layout[i].data + layout[i].extent);
    }
}

// A code that refuses to encode stops the append before anything is built:
// no group, the writing caches empty.
TEST_F(ECPlan, AFailingEncodeGivesNoGroupAndEmptyWritingCaches) {
    struct Row {
        const char* name;
        uint64_t l, d;
        bool meta;
        int fail_at;
    };
    // fail_at counts encode calls from 1. Without meta each finished stripe takes one call, so 2
    // hits the stripe after the head. With meta a stripe takes two, data then meta, so 2 is the
    // first stripe's meta and 4 the second's.
    for (const Row& row : {Row{"head data", 10000, 30000, false, 1}, Row{"middle data", 10000, 30000, false, 2},
                           Row{"head meta", 8192, 24576, true, 2}, Row{"middle meta", 0, 49152, true, 4}}) {
        SCOPED_TRACE(row.name);
        Make(4, 2, 4096, std::make_shared<FailingCode>(MakeCode(0, 4, 2), row.fail_at));
        At(row.l);
        AioAppendChunkContext ctx = Append(row.l, row.d);
        if (row.meta) {
            const std::string meta(row.d >> 6, 'm');
            ctx.meta.append(meta.data(), meta.size());
        }
        EXPECT_EQ(backend_->GenerateChunkIORequest(&ctx, chunk_.get()), nullptr);
        EXPECT_EQ(chunk_->writing_data_cache_.length_, 0u);
        EXPECT_EQ(chunk_->writing_meta_cache_.length_, 0u);
        // The cached stripe keeps its length, so the chunk still stands where it did before the
        // failed append.
        EXPECT_EQ(chunk_->data_cache_.length_, row.l % 16384);
        // The same count as after a successful append, so the work buffer is given back on the
        // failing path as well.
        EXPECT_EQ(engine_.seg_num, 4u);
    }
}

}  // namespace
}  // namespace moruk::tevo::store::cc
