#include "store/client/chunkclient/pgbackend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/buffer/aligned.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pool.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

LocalDiskAddress ShardAddress(const ShardInfoS& shard) {
    LocalDiskAddress a;
    a.disk_id = shard.vdisk_id;
    a.shard_idx = shard.shard_idx;
    a.shard_ver = shard.shard_gen;
    return a;
}

ChunkGroupIORequest* PGBackend::GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, Chunk* /*chunk*/) {
    return nullptr;
}

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id) { UpdateActiveShardInfo(pg_id, pool_->client()->cdmap()); }

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id, CDMAPInterface* map) {
    const uint64_t pool_id = pg_id >> 24;
    TEVO_CHECK(pool_id == pool_->GetPoolID());
    const uint32_t n = map->GetShardCntByPGId(pg_id);
    std::vector<ShardInfoS> slots(n);
    const ShardList* listed = nullptr;
    const uint32_t cnt = map->GetAddrsByPGId(pg_id, listed);
    if (listed != nullptr) {
        for (uint32_t i = 0; i < cnt && i < listed->size(); ++i) {
            const ShardInfoS& s = (*listed)[i];
            if (s.shard_idx >= n) {
                // The map broke its own rule; the slot table has n entries.
                TEVO_LOG(chunkclient_logger, warning,
                         "pg_id=" << pg_id << " lists shard_idx=" << uint32_t{s.shard_idx} << " vdisk_id="
                                  << s.vdisk_id << " at or above its shard count=" << n << ", shard left out");
                continue;
            }
            slots[s.shard_idx] = s;
        }
    }
    active_shards_.clear();
    for (const ShardInfoS& s : slots) {
        if (s.vdisk_id != 0) active_shards_.push_back(s);
    }
}

ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_idx) {
    for (ShardInfoS& s : active_shards_) {
        if (s.shard_idx == shard_idx) return &s;
        if (s.shard_idx > shard_idx) break;
    }
    return nullptr;
}

int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) {
    // By reference: the received blocks are shared, not copied.
    if ((ctx->io_flag & kMetaOnlyFlag) == 0) ctx->data.append(req->data_);
    ctx->meta.append(req->meta_);
    return 0;
}
int RepBackend::ConstructReadData(AioSparseReadChunkContext* /*ctx*/, SparseChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
    auto* group = new RepChunkGroupIORequest(0, ctx->chunk_id);
    // Meta is asked only for a page-aligned range.
    const bool aligned = ctx->offset % 4096 == 0 && ctx->length % 4096 == 0;
    for (const ShardInfoS& s : active_shards_) {
        auto* req = new SingleChunkIORequest();
        req->op_ = OP_READ;
        req->chunk_id_ = ctx->chunk_id;
        req->address_ = ShardAddress(s);
        req->offset_ = ctx->offset;
        req->data_length_ = ctx->length;
        req->meta_length_ = aligned ? ctx->length >> StripeInfo::kFooterOrder : 0;
        req->shard_idx_ = kReplicaShardIdx;
        req->io_flag_ = ctx->io_flag;
        // The message header holds one priority byte.
        req->priority_ = ctx->inner & 0xFFu;
        group->AddSingleChunkIORequest(req);
    }
    return group;
}
ChunkGroupSparseIORequest* RepBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* /*ctx*/) {
    return nullptr;
}

ECBackend::ECBackend(Pool* pool, std::shared_ptr<common::ErasureCode> ec_impl, uint16_t k, uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
    sinfo_.k = k;
    sinfo_.stripe_unit = stripe_unit;
    sinfo_.stripe_width = uint32_t{k} * stripe_unit;
    sinfo_.meta_unit = stripe_unit >> StripeInfo::kFooterOrder;
}

ECBackend::~ECBackend() = default;

int ECBackend::ConstructReadData(AioReadChunkContext* /*ctx*/, SingleChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
int ECBackend::ConstructReadData(AioSparseReadChunkContext* /*ctx*/, SparseChunkIORequest* /*req*/) {
    return -error::kErrorNotEnoughChunkShard;
}
ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* /*ctx*/) { return nullptr; }
ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* /*ctx*/) {
    return nullptr;
}

// --- geometry and codec calls

uint32_t ECBackend::GetReadBoundary(uint32_t offset, uint32_t end, uint32_t* start, uint32_t* stripe_end,
                                    uint32_t* stripe_cnt) const {
    const uint32_t w = sinfo_.stripe_width;
    *start = offset - offset % w;
    *stripe_end = end % w == 0 ? end : end + w - end % w;
    *stripe_cnt = (*stripe_end - *start) / w;
    return *stripe_cnt;
}

uint32_t ECBackend::GetDataShardCnt() const { return ec_impl_->get_data_chunk_count(); }

void ECBackend::GetWantToReadShards(std::set<int>* want) const {
    const int k = static_cast<int>(GetDataShardCnt());
    for (int i = 0; i < k; ++i) want->insert(i);
}

int ECBackend::GetMinAvailToReadShards(const std::set<int>& want, bool all_avail, bool only_want,
                                       std::set<int>* out) {
    std::set<int> avail;
    for (const ShardInfoS& s : active_shards_) avail.insert(s.shard_idx);
    if (only_want) {
        for (int w : want)
            if (avail.count(w) == 0) return -error::kErrorNotEnoughChunkShard;
        *out = want;
        return 0;
    }
    if (all_avail) {
        *out = avail;
        return 0;
    }
    return ec_impl_->minimum_to_decode(want, avail, out);
}

int ECBackend::Encode(std::vector<void*>* units, uint32_t size) { return ec_impl_->encode(units, size); }

int ECBackend::TimedEncode(std::vector<void*>* units, uint32_t size) {
    const uint64_t t0 = common::PerfClock::FioNow();
    const int r = Encode(units, size);
    encode_time_ns_ += common::PerfClock::FioNow() - t0;
    return r;
}

int ECBackend::Decode(const std::set<int>& want, const std::vector<void*>& in, std::vector<void*>* out,
                      common::IOSlice* data, uint32_t size) {
    const uint64_t t0 = common::PerfClock::FioNow();
    const int r = ec_impl_->decode(want, in, out, size);
    if (r != 0) return r;
    decode_time_ns_ += common::PerfClock::FioNow() - t0;
    data->append((*out)[0], uint64_t{GetDataShardCnt()} * size);
    return 0;
}

bool ECBackend::InPlaceParity(std::vector<void*>* units, std::vector<uint8_t*>* parity_dst) const {
    if (parity_dst == nullptr) return false;
    const uint32_t k = GetDataShardCnt();
    for (uint32_t i = k; i < units->size() && i - k < parity_dst->size(); ++i)
        if ((*parity_dst)[i - k] != nullptr) (*units)[i] = (*parity_dst)[i - k];
    return true;
}

void ECBackend::PutParity(uint32_t i, const uint8_t* unit, uint32_t len, std::vector<common::IOSlice>* data_out,
                          std::vector<uint8_t*>* parity_dst, bool in_place) {
    const uint32_t k = GetDataShardCnt();
    uint8_t** dst = parity_dst != nullptr && parity_dst->size() > i - k ? &(*parity_dst)[i - k] : nullptr;
    if (dst != nullptr && *dst != nullptr) {
        if (!in_place) std::memcpy(*dst, unit, len);
        *dst += len;
    } else {
        (*data_out)[i].append(unit, len);
    }
}

int ECBackend::EncodeInEC(AioAppendChunkContext* ctx, void* data_buf, void* meta_buf, uint32_t offset,
                          std::vector<common::IOSlice>* data_out, std::vector<common::IOSlice>* meta_out,
                          Chunk* /*chunk*/, std::vector<uint8_t*>* parity_dst) {
    const uint32_t n = ec_impl_->get_chunk_count();
    const uint32_t k = GetDataShardCnt();
    const uint32_t u = sinfo_.stripe_unit;
    const uint32_t mu = sinfo_.meta_unit;
    auto* buf = static_cast<uint8_t*>(data_buf);
    auto* mbuf = static_cast<uint8_t*>(meta_buf);
    ctx->data.copy_to(buf, sinfo_.stripe_width, offset);
    std::vector<void*> units(n);
    for (uint32_t i = 0; i < n; ++i) units[i] = buf + uint64_t{i} * u;
    // Parity bound for an area is computed there in place: the same bytes
    // as a copy, one pass fewer.
    const bool in_place = InPlaceParity(&units, parity_dst);
    if (const int r = TimedEncode(&units, u); r != 0) return r;
    if (mbuf != nullptr) {
        ctx->meta.copy_to(mbuf, sinfo_.stripe_width >> StripeInfo::kFooterOrder, offset >> StripeInfo::kFooterOrder);
        std::vector<void*> meta_units(n);
        for (uint32_t i = 0; i < n; ++i) meta_units[i] = mbuf + uint64_t{i} * mu;
        if (const int r = TimedEncode(&meta_units, mu); r != 0) return r;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = uint64_t{offset} + uint64_t{i} * u;
        if (i < k) {
            ctx->data.append_to(&(*data_out)[i], u, at);
            if (mbuf != nullptr) ctx->meta.append_to(&(*meta_out)[i], mu, at >> StripeInfo::kFooterOrder);
        } else {
            PutParity(i, static_cast<const uint8_t*>(units[i]), u, data_out, parity_dst, in_place);
            if (mbuf != nullptr) (*meta_out)[i].append(mbuf + uint64_t{i} * mu, mu);
        }
    }
    return 0;
}

// --- append encoding

int ECBackend::EncodeInEC(AioAppendChunkContext* ctx, uint8_t* stripe_buf, uint8_t* meta_buf,
                          std::vector<common::IOSlice>* data_out, std::vector<common::IOSlice>* meta_out,
                          uint32_t cached_len, Chunk* /*chunk*/, std::vector<uint8_t*>* parity_dst) {
    const uint32_t n = ec_impl_->get_chunk_count();
    const uint32_t k = GetDataShardCnt();
    const uint32_t u = sinfo_.stripe_unit;
    const uint32_t mu = sinfo_.meta_unit;
    const bool have_meta = meta_buf != nullptr;
    std::vector<void*> units(n);
    for (uint32_t i = 0; i < n; ++i) units[i] = stripe_buf + uint64_t{i} * u;
    const bool in_place = InPlaceParity(&units, parity_dst);
    if (const int r = TimedEncode(&units, u); r != 0) return r;
    std::vector<void*> parity(units.begin() + k, units.end());
    if (have_meta) {
        for (uint32_t i = 0; i < n; ++i) units[i] = meta_buf + uint64_t{i} * mu;
        if (const int r = TimedEncode(&units, mu); r != 0) return r;
    }
    const uint32_t j0 = cached_len / u;
    const uint32_t rem = cached_len % u;
    uint64_t p = 0;
    uint32_t i = j0;
    if (rem != 0) {
        TEVO_CHECK(have_meta == false);
        ctx->data.append_to(&(*data_out)[j0], u - rem, 0);
        p = u - rem;
        i = j0 + 1;
    }
    for (; i < n; ++i) {
        if (i < k) {
            ctx->data.append_to(&(*data_out)[i], u, p);
            if (have_meta) ctx->meta.append_to(&(*meta_out)[i], mu, p >> StripeInfo::kFooterOrder);
            p += u;
        } else {
            PutParity(i, static_cast<const uint8_t*>(parity[i - k]), u, data_out, parity_dst, in_place);
            if (have_meta) (*meta_out)[i].append(meta_buf + uint64_t{i} * mu, mu);
        }
    }
    return 0;
}

void ECBackend::EncodeInRep(AioAppendChunkContext* ctx, uint32_t data_off, std::vector<common::IOSlice>* data_out,
                            std::vector<common::IOSlice>* meta_out, uint32_t cached_len, Chunk* chunk,
                            std::vector<uint8_t*>* parity_dst) {
    const uint32_t n = ec_impl_->get_chunk_count();
    const uint32_t k = GetDataShardCnt();
    const uint32_t u = sinfo_.stripe_unit;
    const uint32_t mu = sinfo_.meta_unit;
    const bool have_meta = !ctx->meta.empty();
    const uint64_t d_len = ctx->data.size();
    const uint64_t r_len = d_len - data_off;
    const uint32_t j0 = cached_len / u;
    const uint32_t r0 = cached_len % u;
    const uint64_t e = cached_len + r_len;
    const uint64_t j1 = e / u;
    const uint64_t r1 = e % u;
    uint64_t pos = data_off;
    if (j0 == j1) {
        if (r_len > 0) {
            TEVO_CHECK(have_meta == false);
            ctx->data.append_to(&(*data_out)[j0], r_len, pos);
            pos += r_len;
        }
    } else {
        uint32_t i = j0;
        if (r0 != 0) {
            TEVO_CHECK(have_meta == false);
            ctx->data.append_to(&(*data_out)[j0], u - r0, pos);
            pos += u - r0;
            i = j0 + 1;
        }
        for (; i < j1; ++i) {
            ctx->data.append_to(&(*data_out)[i], u, pos);
            if (have_meta) ctx->meta.append_to(&(*meta_out)[i], mu, pos >> StripeInfo::kFooterOrder);
            pos += u;
        }
        if (r1 != 0) {
            TEVO_CHECK(have_meta == false);
            ctx->data.append_to(&(*data_out)[j1], r1, pos);
            pos += r1;
        }
    }
    const uint64_t appended_off = pos;
    TEVO_CHECK(appended_off == ctx->data.size());
    const uint64_t meta_off = uint64_t{data_off} >> StripeInfo::kFooterOrder;
    const uint64_t meta_len = r_len >> StripeInfo::kFooterOrder;
    for (uint32_t i = k; i < n; ++i) {
        uint8_t** dst = parity_dst != nullptr && parity_dst->size() > i - k ? &(*parity_dst)[i - k] : nullptr;
        if (dst != nullptr && *dst != nullptr) {
            ctx->data.copy_to(*dst, r_len, data_off);
            *dst += r_len;
        } else {
            ctx->data.append_to(&(*data_out)[i], r_len, data_off);
        }
        if (have_meta) ctx->meta.append_to(&(*meta_out)[i], meta_len, meta_off);
    }
    CacheSlice* wdata = chunk->GetWritingDataCache();
    CacheSlice* wmeta = chunk->GetWritingMetaCache();
    TEVO_CHECK(chunk->GetWritingDataCache()->Length() == 0);
    ctx->data.copy_to(wdata->Buffer(), r_len, data_off);
    wdata->length_ = r_len;
    if (have_meta) {
        ctx->meta.copy_to(wmeta->Buffer(), meta_len, meta_off);
        wmeta->length_ = meta_len;
    }
}

void* ECBackend::ReserveCodeArea(common::IOSliceArea* area, uint64_t n) { return area->reserve(n); }

int ECBackend::EncodeShards(AioAppendChunkContext* ctx, std::vector<common::IOSlice>* data_out,
                            std::vector<common::IOSlice>* meta_out, uint32_t* tail_len, bool* in_batchs,
                            Chunk* chunk) {
    const uint32_t w = sinfo_.stripe_width;
    const uint32_t u = sinfo_.stripe_unit;
    const uint32_t n = ec_impl_->get_chunk_count();
    const uint32_t k = GetDataShardCnt();
    const uint32_t cached_data_len = static_cast<uint32_t>(chunk->writed_length_ % w);
    TEVO_CHECK(cached_data_len == chunk->GetDataCache()->length_);
    const uint64_t d_len = ctx->data.size();
    const uint64_t wait_for_ec_len = cached_data_len + d_len;
    const bool have_meta = !ctx->meta.empty();
    if (wait_for_ec_len < w) {
        TEVO_LOG(chunkclient_logger, debug,
                 "encode head stripe in rep, cached_data_len=" << cached_data_len
                                                               << " wait_for_ec_len=" << wait_for_ec_len);
        EncodeInRep(ctx, 0, data_out, meta_out, cached_data_len, chunk, nullptr);
        *tail_len = static_cast<uint32_t>(d_len);
        return 0;
    }
    *in_batchs = cached_data_len != 0;
    const uint64_t code_shard_data_len = wait_for_ec_len / w * u + wait_for_ec_len % w;
    const uint64_t start = common::PerfClock::FioNow();

    uint64_t data_off = w - cached_data_len;
    CacheSlice* dcache = chunk->GetDataCache();
    CacheSlice* mcache = chunk->GetMetaCache();
    ctx->data.copy_to(dcache->Buffer() + cached_data_len, data_off, 0);
    if (have_meta)
        ctx->meta.copy_to(mcache->Buffer() + (cached_data_len >> StripeInfo::kFooterOrder),
                          data_off >> StripeInfo::kFooterOrder, 0);

    // One contiguous region per code shard keeps its slice to one piece; a
    // shard whose region cannot be had takes its bytes piece by piece.
    std::vector<std::unique_ptr<common::IOSliceArea>> areas;
    std::vector<uint8_t*> areas_mem;
    if (code_shard_data_len > kCodeShardAreaMin) {
        for (uint32_t i = k; i < n; ++i) {
            areas.push_back(std::make_unique<common::IOSliceArea>(&(*data_out)[i]));
            auto* mem = static_cast<uint8_t*>(ReserveCodeArea(areas.back().get(), code_shard_data_len));
            if (mem == nullptr)
                TEVO_LOG(chunkclient_logger, warning,
                         "chunk_id=" << ctx->chunk_id << " shard_idx=" << i << " no area of code_shard_data_len="
                                     << code_shard_data_len << ", its bytes go piece by piece");
            areas_mem.push_back(mem);
        }
        TEVO_LOG(chunkclient_logger, trace,
                 "chunk_id=" << ctx->chunk_id << ", code shard use ioarea mem for reduce piece, areas_mem.size()="
                             << areas_mem.size() << ", code_shard_data_len=" << code_shard_data_len);
    }
    std::vector<uint8_t*>* dst = areas_mem.empty() ? nullptr : &areas_mem;

    TEVO_LOG(chunkclient_logger, debug,
             "encode head stripe in ec, data_off=0, cached_data_len=" << cached_data_len
                                                                      << ", code_shard_data_len=" << code_shard_data_len);
    encode_time_ns_ = 0;
    if (const int r = EncodeInEC(ctx, dcache->Buffer(), have_meta ? mcache->Buffer() : nullptr, data_out, meta_out,
                                 cached_data_len, chunk, dst);
        r != 0)
        return r;

    uint64_t rest = wait_for_ec_len - w;
    const uint64_t middle_num = rest / w;
    TEVO_LOG(chunkclient_logger, debug,
             "encode middle stripe in ec, data_off=" << data_off << " cached_data_len=" << cached_data_len
                                                     << " middle_num=" << middle_num);
    if (rest >= w) {
        const uint64_t data_bytes = uint64_t{n} * u;
        const uint64_t bytes = data_bytes + (have_meta ? data_bytes >> StripeInfo::kFooterOrder : 0);
        auto* buf = static_cast<uint8_t*>(common::AlignedAlloc(CacheSlice::kAlign, bytes));
        if (buf == nullptr) return -ENOMEM;
        ChunkClientImpl* client = pool_->client();
        ++client->seg_num;
        client->seg_mem += bytes;
        int r = 0;
        for (uint64_t s = 0; s < middle_num && r == 0; ++s) {
            r = EncodeInEC(ctx, buf, have_meta ? buf + data_bytes : nullptr, static_cast<uint32_t>(data_off),
                           data_out, meta_out, chunk, dst);
            data_off += w;
            rest -= w;
        }
        common::AlignedFree(buf);
        --client->seg_num;
        client->seg_mem -= bytes;
        if (r != 0) return r;
    }
    if (rest != 0) {
        const uint64_t wait_for_ec_len_tail = rest;
        TEVO_CHECK(wait_for_ec_len_tail == ctx->data.size() - data_off);
        TEVO_LOG(chunkclient_logger, debug,
                 "encode tail stripe in rep, data_off=" << data_off << " cached_data_len=" << cached_data_len);
        EncodeInRep(ctx, static_cast<uint32_t>(data_off), data_out, meta_out, 0, chunk, dst);
        *tail_len = static_cast<uint32_t>(rest);
    }
    const uint64_t end = common::PerfClock::FioNow();
    const auto sec = static_cast<int64_t>(end / 1000000000ull);
    pool_->client()->AddECEncodeLat(sec, encode_time_ns_);
    pool_->client()->AddEncodeLat(sec, end - start);
    return 0;
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) {
    uint64_t t = common::PerfClock::FioNow();
    build_req_time_ns_ = 0;
    auto group = std::make_unique<ECChunkGroupIORequest>(1, ctx->chunk_id);
    build_req_time_ns_ += common::PerfClock::FioNow() - t;

    const uint32_t n = ec_impl_->get_chunk_count();
    const uint32_t k = GetDataShardCnt();
    const uint32_t u = sinfo_.stripe_unit;
    const uint32_t w = sinfo_.stripe_width;
    std::vector<common::IOSlice> data(n);
    std::vector<common::IOSlice> meta(n);
    uint32_t tail_len = 0;
    bool in_batchs = false;
    if (const int r = EncodeShards(ctx, &data, &meta, &tail_len, &in_batchs, chunk); r != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "chunk_id=" << ctx->chunk_id << " encode failed, r=" << r << ", append not sent");
        chunk->GetWritingDataCache()->length_ = 0;
        chunk->GetWritingMetaCache()->length_ = 0;
        return nullptr;
    }

    const uint64_t l_len = chunk->writed_length_;
    const auto s_off = static_cast<uint32_t>(l_len / w * u);
    std::vector<uint32_t> o(k);
    uint64_t rem = l_len % w;
    for (uint32_t j = 0; j < k; ++j) {
        o[j] = static_cast<uint32_t>(std::min<uint64_t>(rem, u));
        rem -= o[j];
    }
    const uint64_t tmp_len = rem;
    TEVO_CHECK(tmp_len == 0);
    const auto logical = static_cast<uint32_t>(l_len + ctx->data.size());

    auto add = [&](uint32_t i, uint32_t offset, uint8_t type) {
        t = common::PerfClock::FioNow();
        const ShardInfoS& shard_info = active_shards_[i];
        TEVO_CHECK(shard_info.shard_idx == i);
        auto* req = new ECSingleChunkIORequest;
        req->op_ = OP_APPEND;
        req->chunk_id_ = ctx->chunk_id;
        req->address_ = ShardAddress(shard_info);
        req->offset_ = offset;
        req->data_length_ = static_cast<uint32_t>(data[i].size());
        req->meta_length_ = static_cast<uint32_t>(meta[i].size());
        req->data_ = std::move(data[i]);
        req->meta_ = std::move(meta[i]);
        req->chunk_size_ = logical;
        req->shard_idx_ = i;
        req->io_flag_ = ctx->io_flag;
        req->priority_ = ctx->inner & 0xFFu;  // the channel priority
        req->req_type_ = type;
        if (type == 3) {
            req->extent_chunk_offset_ = logical - tail_len;
            req->extent_length_ = tail_len;
        }
        TEVO_LOG(chunkclient_logger, debug,
                 "append chunk_id=" << ctx->chunk_id << " shard_idx=" << i << " shard_ver=" << shard_info.shard_gen
                                    << " shard offset=" << offset << " shard data len=" << req->data_length_
                                    << " shard meta len=" << req->meta_length_ << " logical chunk size=" << logical
                                    << (type == 3 ? " extent info offset=" : "")
                                    << (type == 3 ? std::to_string(req->extent_chunk_offset_) : "")
                                    << (type == 3 ? " extent info len=" : "")
                                    << (type == 3 ? std::to_string(req->extent_length_) : ""));
        group->AddSingleChunkIORequest(req);
        build_req_time_ns_ += common::PerfClock::FioNow() - t;
    };
    for (uint32_t j = 0; j < k; ++j) {
        if (data[j].empty()) continue;
        add(j, s_off + o[j], 2);
        if (in_batchs) ++group->first_batch_cnt;
    }
    for (uint32_t i = k; i < n; ++i) add(i, s_off, 3);
    group->in_batchs = in_batchs;
    pool_->client()->AddNewReqLat(static_cast<int64_t>(common::PerfClock::FioNow() / 1000000000ull),
                                  build_req_time_ns_);
    return group.release();
}

}  // namespace moruk::tevo::store::cc
