// The erasure-coded read tests' fixture: a backend over a fake map, chunks
// filled from the shard-layout model and a healthy chunk server's replies.
#pragma once

#include <gtest/gtest.h>


#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chunkstore_sim/ec_layout.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "common/log/log_limit.h"
#include "fixtures/log_capture.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"

namespace moruk::tevo::store::cc {
namespace {

using cctest::Bodies;
using cctest::HasLine;
using cctest::kInfo;
using cctest::kWarning;
using tools::ec_layout::ChunkBytes;
using tools::ec_layout::Layout;
using tools::ec_layout::MakeCode;
using tools::ec_layout::ShardImage;

constexpr uint32_t kPool = 2;
constexpr uint32_t kPg = kPool << 24 | 3;
constexpr uint64_t kChunkId = (uint64_t{kPool} << 56) | 9;
constexpr uint32_t KiB = 1024;

// A chunk's bytes, its meta (when written with meta: whole units only) and
// what each shard holds of them.
struct Model {
    std::string chunk;
    std::string meta;                    // one byte per 64 chunk bytes, or empty
    std::vector<ShardImage> shards;      // the layout model
    std::vector<std::string> shard_meta;  // data shards: the meta of their units
};

// Every piece of `s` lies in one of `blocks`.
inline bool SharesBlocks(const common::IOSlice& s, const std::set<const void*>& blocks) {
    for (size_t i = 0; i < s.piece_count(); ++i)
        if (blocks.count(s.piece_at(i)->block) == 0) return false;
    return true;
}

inline void AddBlocks(const common::IOSlice& s, std::set<const void*>* blocks) {
    for (size_t i = 0; i < s.piece_count(); ++i) blocks->insert(s.piece_at(i)->block);
}

// The rate limiter's clock, far past the monotonic one and moved on by each
// user, so every user starts a window of its own whatever ran before.
long g_limit_s = 1L << 40;
long LimitClock() { return g_limit_s; }
struct ScopedLimitClock {
    ScopedLimitClock() {
        g_limit_s += 1000;
        common::SetLogLimitClock(&LimitClock);
    }
    ~ScopedLimitClock() { common::SetLogLimitClock(nullptr); }
};

// A pool whose backend table holds the fixture's backend, without owning it.
class TablePool : public Pool {
public:
    using Pool::Pool;
    void Adopt(uint32_t pg, PGBackend* b) { pg_backend_map_[pg] = b; }
    void Release() { pg_backend_map_.clear(); }
};

class ECRead : public ::testing::Test {
protected:
    void Make(uint32_t k, uint32_t m, uint32_t u, uint32_t ec_type = 0, std::set<uint32_t> down = {}) {
        k_ = k;
        m_ = m;
        u_ = u;
        code_ = MakeCode(ec_type, k, m);
        ASSERT_NE(code_, nullptr);
        backend_ = std::make_unique<ECBackend>(&pool_, code_, k, u);
        SetShards(down);
    }
    // The map lists every shard, those in `down` without a vdisk.
    void SetShards(const std::set<uint32_t>& down) {
        cctest::ListingMap map;
        map.count = k_ + m_;
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            ShardInfoS s;
            s.shard_idx = static_cast<uint8_t>(i);
            s.vdisk_id = down.count(i) != 0 ? 0 : 11 + i;
            s.shard_gen = 5;
            map.listed.push_back(s);
        }
        backend_->UpdateActiveShardInfo(kPg, &map);
    }
    uint32_t W() const { return k_ * u_; }

    AioReadChunkContext Ctx(uint32_t off, uint32_t len, uint64_t io_flag = 0) {
        AioReadChunkContext ctx;
        ctx.chunk_id = kChunkId;
        ctx.offset = off;
        ctx.length = len;
        ctx.io_flag = io_flag;
        ctx.inner = 0x1234;
        return ctx;
    }
    std::unique_ptr<ECChunkGroupIORequest> Plan(AioReadChunkContext* ctx) {
        return std::unique_ptr<ECChunkGroupIORequest>(
            static_cast<ECChunkGroupIORequest*>(backend_->GenerateChunkIORequest(ctx)));
    }

    // A chunk of `len` bytes, with meta on its (whole) units when asked.
    Model Chunk(uint64_t seed, uint32_t len, bool with_meta) {
        Model md;
        md.chunk = ChunkBytes(seed, 0, len);
        md.shards = Layout(code_, k_, m_, u_, md.chunk);
        md.shard_meta.resize(k_);
        if (with_meta) {
            md.meta = ChunkBytes(seed + 1000, 0, len >> 6);
            const uint32_t mu = u_ >> 6;
            for (uint64_t at = 0; at + u_ <= len; at += u_) {
                const uint32_t j = static_cast<uint32_t>(at % W() / u_);
                md.shard_meta[j] += md.meta.substr(at >> 6, mu);
            }
        }
        return md;
    }

    // A healthy chunk server's reply: the asked range cut at the shard's
    // end; a code shard's read reaching past its parity gets the whole
    // extent behind what it returned (and its length) when the read
    // starts no later than the extent; meta only when the
    // returned data lies in whole units.
    static void Serve(SingleChunkIORequest* r, const Model& md) {
        const ShardImage& img = md.shards[r->shard_idx_];
        std::string stored = img.data;
        std::string data = stored.size() > r->offset_ ? stored.substr(r->offset_, r->data_length_) : "";
        // The extent lies at the parity's end: a read starting past it has none.
        if (r->GetReqType() == 3 && r->offset_ <= stored.size() &&
            uint64_t{r->offset_} + r->data_length_ > stored.size() && !img.extent.empty()) {
            data += img.extent;
            r->SetExtentLength(static_cast<uint32_t>(img.extent.size()));
        }
        if ((r->io_flag_ & kMetaOnlyFlag) == 0 && !data.empty()) r->data_.append(data.data(), data.size());
        if (r->meta_length_ != 0 && r->shard_idx_ < md.shard_meta.size()) {
            const std::string& sm = md.shard_meta[r->shard_idx_];
            const uint64_t mo = r->offset_ >> 6;
            if (sm.size() > mo) {
                const std::string meta = sm.substr(mo, r->meta_length_);
                r->meta_.append(meta.data(), meta.size());
            }
        }
        r->ret_ = 0;
        r->responded_ = true;
    }
    static void ServeAll(ECChunkGroupIORequest* g, const Model& md) {
        for (uint32_t i = 0; i < g->TotalCount(); ++i) Serve(g->GetSingleChunkIORequest(i), md);
    }
    static void SetData(SingleChunkIORequest* r, const std::string& d) {
        r->data_.clear();
        r->data_.append(d.data(), d.size());
    }
    static void SetMeta(SingleChunkIORequest* r, const std::string& d) {
        r->meta_.clear();
        r->meta_.append(d.data(), d.size());
    }
    void RunSpoiled(const Model& md, const std::vector<struct Spoiled>& cases);
    // Assembly and fill as the read's stage asks.
    void Assemble(ECChunkGroupIORequest* g, AioReadChunkContext* ctx) {
        common::IOSlice d, mt;
        if (g->read_stage == 1) {
            EXPECT_EQ(backend_->CollectPartialReadData(g, &d, &mt), 0);
        } else {
            backend_->CombineShardsData(g, &d, &mt);
        }
        backend_->FillAioData(ctx, &d, &mt, g->read_stage);
    }

    ChunkClientImpl engine_{{}, 0, true};
    Pool pool_{kPool, &engine_};
    std::shared_ptr<common::ErasureCode> code_;
    std::unique_ptr<ECBackend> backend_;
    uint32_t k_ = 0, m_ = 0, u_ = 0;
};

}  // namespace
}  // namespace moruk::tevo::store::cc
