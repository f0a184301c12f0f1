// Erasure-coded appends end to end: the engine on the test thread with real
// pools and chunks, the chunk-server client over the RPC library or the data
// path (kernel TCP on the launcher's dummy address 10.9.0.1), and simulated
// chunk servers in their own process keeping every shard, whose contents are
// held against the layout model after every append.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "chunkstore_sim/ec_layout.h"
#include "fixtures/log_capture.h"
#include "store/client/chunkclient/chunk.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/chunkclient/ec_test_util.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

namespace sim = chunkstore_sim;
using namespace tools::ec_layout;

// Pool 2: EC 4 + 2 Vandermonde, U 4 KiB; pool 3: 4 + 2 Cauchy, U 64 KiB;
// pool 4: 8 + 3 Vandermonde, U 64 KiB; pool 5 as pool 2, for a map that loses
// a shard. One group each over eleven vdisks.
const char* kScenario = R"({
  "pools": [{"poolId": 2, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "ecType": 0, "stripeUnit": 4096, "cdmapVer": 3},
            {"poolId": 3, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "ecType": 1, "stripeUnit": 65536, "cdmapVer": 3},
            {"poolId": 4, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 8, "parityShards": 3,
             "ecType": 0, "stripeUnit": 65536, "cdmapVer": 3},
            {"poolId": 5, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "ecType": 0, "stripeUnit": 4096, "cdmapVer": 3}],
  "servers": [{"name": "a", "dataPort": 7330,
               "vdisks": [{"vdiskId": 1}, {"vdiskId": 2}, {"vdiskId": 3}, {"vdiskId": 4}, {"vdiskId": 5},
                          {"vdiskId": 6}, {"vdiskId": 7}, {"vdiskId": 8}, {"vdiskId": 9}, {"vdiskId": 10},
                          {"vdiskId": 11}]}],
  "masters": [{}]
})";

struct Geometry {
    uint32_t pool, k, m, unit, ec_type;
    uint32_t W() const { return k * unit; }
};
constexpr Geometry k42Small{2, 4, 2, 4096, 0};
constexpr Geometry k42Large{3, 4, 2, 65536, 1};
constexpr Geometry k83{4, 8, 3, 65536, 0};

// The long mode of the degraded-read matrix (TEVO_EC_READ_LONG=1) waits out
// real time-outs; the sample CI runs has no request that waits on purpose.
bool LongMode() {
    const char* v = std::getenv("TEVO_EC_READ_LONG");
    return v != nullptr && std::string(v) == "1";
}

// The data path and the simulator for every suite of the binary: the data
// path is process-wide and is cleared before the simulator stops.
class SimEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // A generous time-out keeps a loaded machine's slow connection set-up
        // from failing an append; the long mode's withheld answers need a short one.
        ASSERT_TRUE(cctest::InitDataPathProcess(64, LongMode() ? 1 : 30));
        peer = new test::ChunkStoreSimPeer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    }
    void TearDown() override {
        cctest::ClearDataPathProcess();  // before the peers stop, and not left to the process's exit
        delete peer;
        peer = nullptr;
    }
    static test::ChunkStoreSimPeer* peer;
};
test::ChunkStoreSimPeer* SimEnv::peer = nullptr;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SimEnv);

// One shard as read back from the simulator.
struct Stored {
    std::string data, meta;
    uint32_t ex_length = 0;
};

// What one append came back with.
struct Done {
    int start = 0;  // AioAppendChunk's own result
    int ret = 0;
    uint32_t length = 0;
    bool called = false;
};

// The parameter: over the RPC library (true) or the data path.
class ECAppend : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        peer_ = SimEnv::peer;
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        ASSERT_EQ(peer_->addresses().servers(0).data(), "10.9.0.1:7330");
        ASSERT_EQ(peer_->ClearRules(), "");
        ChunkClientOptions* options = ChunkClientOptions::GetInstance();
        options->cm_addr_list = {peer_->addresses().masters().begin(), peer_->addresses().masters().end()};
        options->cm_rpc_timeout_ms = 2000;
        options->cs_rpc_timeout_ms = LongMode() ? 1000 : 5000;
        engine_ = std::make_unique<ChunkClientImpl>(options->cm_addr_list, network::GetTlsSubQueueId(), GetParam());
        Prepare();
        ASSERT_EQ(engine_->Init(options), 0);
        engine_->last_ask_master_ms = UINT64_MAX;  // no periodic ask in the way
        PoolInfo info;
        for (uint32_t p : {2, 3, 4, 5}) ASSERT_EQ(engine_->OpenPool(p, &info), 0);
        brpc::ChannelOptions o;
        o.timeout_ms = 10000;
        o.max_retry = 0;
        ASSERT_EQ(server_.Init(peer_->addresses().servers(0).rpc().c_str(), &o), 0);
        (void)peer_->ReadLog(true);
    }
    void TearDown() override { engine_.reset(); }
    // Before the engine's Init: a suite's seams.
    virtual void Prepare() {}

    Pool* pool(uint32_t id) { return engine_->GetPool(id); }
    uint64_t NewChunk(uint32_t pool_id) {
        std::vector<uint64_t> ids;
        EXPECT_EQ(pool(pool_id)->AllocChunk(1, &ids), 0);
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? 0 : ids[0];
    }
    Chunk* ChunkOf(uint64_t id) { return pool(static_cast<uint32_t>(id >> 56))->GetChunk(id); }

    Done Append(uint64_t id, const std::string& data, const std::string& meta = "") {
        auto ctx = std::make_unique<AioAppendChunkContext>();
        Done done;
        ctx->chunk_id = id;
        ctx->data.append(data.data(), data.size());
        if (!meta.empty()) ctx->meta.append(meta.data(), meta.size());
        ctx->length = 777;
        ctx->arg = &done;
        ctx->callback = [](AioAppendChunkContext* c) {
            auto* d = static_cast<Done*>(c->arg);
            d->called = true;
            d->ret = c->ret;
            d->length = c->length;
        };
        done.start = engine_->AioAppendChunk(ctx.get());
        if (done.start != 0) {
            done.length = ctx->length;
            return done;
        }
        EXPECT_TRUE(cctest::RunUntil(engine_.get(), [&] { return done.called; }));
        return done;
    }

    // The shards of the chunk's group by shard index.
    std::vector<ShardInfoS> Shards(uint64_t id) {
        const uint32_t pg = engine_->cdmap()->GetPGIdByChunkId(id);
        ShardList list(16);
        list.resize(engine_->cdmap()->GetAddrsByPGId(pg, list));
        std::vector<ShardInfoS> out(list.size());
        for (const ShardInfoS& s : list) out.at(s.shard_idx) = s;
        return out;
    }
    // A whole shard from the simulator's RPC face; code shards with their
    // extent. The data, then the meta alone (a meta-only read).
    Stored Read(uint32_t vdisk, uint64_t id, bool code_shard) {
        auto read = [&](uint64_t io_flag, ::store::ChunkIOResponse* rsp) {
            ::store::ChunkIORequest req;
            req.set_type(::store::READ);
            req.set_disk_id(vdisk);
            req.set_chunk_id(id);
            req.set_offset(0);
            req.set_data_length(1u << 30);
            req.set_meta_length(1u << 30);
            req.set_io_flag(io_flag);
            if (code_shard) req.mutable_tx();
            brpc::Controller c;
            ::store::ChunkServerService_Stub(&server_).DealChunkIORequest(&c, &req, rsp, nullptr);
            EXPECT_FALSE(c.Failed()) << c.ErrorText();
            return c.response_attachment().to_string();
        };
        Stored s;
        ::store::ChunkIOResponse rsp;
        s.data = read(0, &rsp);
        if (rsp.r() == kChunkNotExistCode) return {};
        EXPECT_EQ(rsp.r(), 0);
        s.ex_length = rsp.ex_length();
        s.meta = read(0x2, &rsp);
        EXPECT_EQ(rsp.r(), 0);
        return s;
    }
    // Every shard against the layout of `chunk` (and of `meta` at unit U/64),
    // and every complete stripe decoded from k stored shards chosen by `rng`.
    void Check(const Geometry& g, uint64_t id, const std::string& chunk, const std::string& meta,
               std::mt19937* rng) {
        const auto code = MakeCode(g.ec_type, g.k, g.m);
        const auto layout = Layout(code, g.k, g.m, g.unit, chunk);
        const auto mlayout = Layout(code, g.k, g.m, g.unit >> 6, meta);
        const std::vector<ShardInfoS> shards = Shards(id);
        ASSERT_EQ(shards.size(), g.k + g.m);
        std::vector<ShardImage> stored(g.k + g.m);
        for (uint32_t i = 0; i < g.k + g.m; ++i) {
            SCOPED_TRACE(::testing::Message() << "shard " << i << " at " << chunk.size());
            const bool code_shard = i >= g.k;
            const Stored s = Read(shards[i].vdisk_id, id, code_shard);
            if (code_shard) {
                ASSERT_EQ(s.ex_length, layout[i].extent.size());
                EXPECT_TRUE(s.data == layout[i].data + layout[i].extent);
                if (!meta.empty()) { EXPECT_TRUE(s.meta == mlayout[i].data + mlayout[i].extent); }
                stored[i].data = s.data.substr(0, s.data.size() - s.ex_length);
            } else {
                EXPECT_TRUE(s.data == layout[i].data) << s.data.size() << " " << layout[i].data.size();
                if (!meta.empty()) { EXPECT_TRUE(s.meta == mlayout[i].data); }
                stored[i].data = s.data;
            }
        }
        std::vector<int> all(g.k + g.m);
        for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
        for (uint32_t s = 0; s < chunk.size() / g.W(); ++s) {
            std::shuffle(all.begin(), all.end(), *rng);
            const std::vector<int> use(all.begin(), all.begin() + g.k);
            EXPECT_TRUE(DecodeStripe(code, stored, s, g.unit, use) == chunk.substr(uint64_t{s} * g.W(), g.W()))
                << "stripe " << s;
        }
    }
    // The chunk's requests of one op as the simulator logged them, in order.
    std::vector<sim::RequestRecord> Logged(uint64_t id, int32_t op) {
        std::vector<sim::RequestRecord> out;
        for (const auto& r : peer_->ReadLog(true))
            if (r.chunk() == id && r.op() == op) out.push_back(r);
        return out;
    }
    std::vector<sim::RequestRecord> Writes(uint64_t id) { return Logged(id, ::store::WRITE); }
    // A rule for one vdisk's requests of `op` on this case's face.
    sim::Rule FaceRule(uint32_t vdisk, int32_t op) {
        sim::Rule r;
        r.set_face(GetParam() ? sim::RPC_FACE : sim::DATA_FACE);
        r.set_vdisk(vdisk);
        r.set_op(op);
        return r;
    }
    sim::Rule ShardRule(uint32_t vdisk, int32_t code) {
        sim::Rule r = FaceRule(vdisk, ::store::WRITE);
        r.set_set_code(true);
        r.set_code(code);
        r.set_first(1);
        return r;
    }
    std::string CacheBytes(uint64_t id) {
        CacheSlice* c = ChunkOf(id)->GetDataCache();
        return std::string(reinterpret_cast<const char*>(c->Buffer()), c->Length());
    }

    static constexpr int32_t kChunkNotExistCode = 12102;
    test::ChunkStoreSimPeer* peer_ = nullptr;
    std::unique_ptr<ChunkClientImpl> engine_;
    brpc::Channel server_;
};

TEST_P(ECAppend, CompletingACachedStripeSendsParityOnlyAfterEveryDataShard) {
    const uint64_t id = NewChunk(2);
    const std::string bytes = ChunkBytes(1, 0, 20000);
    Done d = Append(id, bytes.substr(0, 10000));
    ASSERT_EQ(d.start, 0);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.length, 10000u);
    EXPECT_EQ(Writes(id).size(), 5u);  // shards 0, 1, 2 and both code shards, at once
    d = Append(id, bytes.substr(10000));
    ASSERT_EQ(d.start, 0);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.length, 20000u);
    const auto writes = Writes(id);
    ASSERT_EQ(writes.size(), 5u);
    std::vector<uint32_t> vdisks;
    for (size_t i = 0; i < writes.size(); ++i) {
        // Data shards 0, 2 and 3 first, then the two code shards.
        EXPECT_EQ(writes[i].code_shard(), i >= 3) << i;
        vdisks.push_back(writes[i].vdisk());
    }
    const auto shards = Shards(id);
    std::sort(vdisks.begin(), vdisks.begin() + 3);
    std::vector<uint32_t> data_vdisks = {shards[0].vdisk_id, shards[2].vdisk_id, shards[3].vdisk_id};
    std::sort(data_vdisks.begin(), data_vdisks.end());
    EXPECT_EQ(std::vector<uint32_t>(vdisks.begin(), vdisks.begin() + 3), data_vdisks);
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(writes[i].tx_offset(), 16384u);
        EXPECT_EQ(writes[i].tx_length(), 3616u);
    }
    EXPECT_EQ(CacheBytes(id), bytes.substr(16384));
    std::mt19937 rng(7);
    Check(k42Small, id, bytes, "", &rng);
}

TEST_P(ECAppend, TheDataCacheFollowsTheUnfinishedStripe) {
    std::mt19937 rng(8);
    const uint64_t id = NewChunk(2);
    const std::string bytes = ChunkBytes(2, 0, 16384 + 300);
    ASSERT_EQ(Append(id, bytes.substr(0, 16384)).ret, 0);
    EXPECT_EQ(ChunkOf(id)->GetDataCache()->Length(), 0u);  // ended on a stripe
    Check(k42Small, id, bytes.substr(0, 16384), "", &rng);
    ASSERT_EQ(Append(id, bytes.substr(16384, 100)).ret, 0);
    ASSERT_EQ(Append(id, bytes.substr(16484)).ret, 0);
    EXPECT_EQ(CacheBytes(id), bytes.substr(16384));  // the two small appends, in order
    EXPECT_EQ(ChunkOf(id)->GetWritingDataCache()->Length(), 0u);
    Check(k42Small, id, bytes, "", &rng);
}

TEST_P(ECAppend, AFirstBatchFailureSendsNoParityAndLeavesTheChunkRefusing) {
    const uint64_t id = NewChunk(2);
    const std::string bytes = ChunkBytes(3, 0, 20000);
    ASSERT_EQ(Append(id, bytes.substr(0, 10000)).ret, 0);
    (void)Writes(id);
    ASSERT_NE(peer_->AddRule(ShardRule(Shards(id)[2].vdisk_id, 2103)), 0u);
    const Done d = Append(id, bytes.substr(10000));
    ASSERT_EQ(d.start, 0);
    EXPECT_EQ(d.ret, -12306);
    EXPECT_EQ(d.length, 777u);  // not written
    for (const auto& w : Writes(id)) EXPECT_FALSE(w.code_shard());
    Chunk* c = ChunkOf(id);
    EXPECT_EQ(c->writed_length_, 10000u);
    EXPECT_EQ(CacheBytes(id), bytes.substr(0, 10000));
    EXPECT_EQ(c->GetWritingDataCache()->Length(), 0u);
    EXPECT_EQ(c->is_appending_, 0);
    EXPECT_EQ(Append(id, "x").start, -12312);
}

// A failed append to an erasure-coded chunk of length 0: its error is
// cleared only when no shard holds the chunk at all (a code shard may keep a
// stripe's tail in an extent its length does not show), and the chunk then
// takes the append whole; one shard holding its part keeps the error.
TEST_P(ECAppend, AnAppendErrorIsClearedOnlyWhenNoShardHoldsTheChunk) {
    const auto clear = [&](uint64_t id) {
        AioClearAppendErrorContext ctx;
        bool called = false;
        ctx.chunk_id = id;
        ctx.arg = &called;
        ctx.callback = [](AioClearAppendErrorContext* c) { *static_cast<bool*>(c->arg) = true; };
        if (const int r = engine_->AioClearAppendError(&ctx); r != 0) return r;
        EXPECT_TRUE(cctest::RunUntil(engine_.get(), [&] { return called; }));
        return ctx.ret;
    };
    const std::string bytes = ChunkBytes(4, 0, 10000);
    for (const bool one_holds : {false, true}) {
        SCOPED_TRACE(one_holds ? "shard 0 holds its part" : "no shard holds any");
        const uint64_t id = NewChunk(2);
        const std::vector<ShardInfoS> shards = Shards(id);
        for (size_t i = one_holds ? 1 : 0; i < shards.size(); ++i) {
            sim::Rule r = ShardRule(shards[i].vdisk_id, 2103);
            r.set_chunk(id);
            ASSERT_NE(peer_->AddRule(r), 0u);
        }
        EXPECT_EQ(Append(id, bytes).ret, -12306);
        EXPECT_EQ(Append(id, bytes).start, -12312);
        ASSERT_EQ(peer_->ClearRules(), "");
        if (one_holds) {
            EXPECT_EQ(clear(id), -12306);
            EXPECT_EQ(Append(id, bytes).start, -12312);
            continue;
        }
        EXPECT_EQ(clear(id), 0);
        const Done d = Append(id, bytes);
        EXPECT_EQ(d.ret, 0);
        EXPECT_EQ(d.length, 10000u);
        std::mt19937 rng(7);
        Check(k42Small, id, bytes, "", &rng);
    }
}

TEST_P(ECAppend, AFinalBatchFailureKeepsTheLength) {
    struct Row {
        int32_t code;
        int ret;
    };
    for (const Row& row : {Row{12107, -12107}, Row{2103, -12306}}) {
        SCOPED_TRACE(row.code);
        const uint64_t id = NewChunk(2);
        const std::string bytes = ChunkBytes(4, 0, 20000);
        ASSERT_EQ(Append(id, bytes.substr(0, 10000)).ret, 0);
        ASSERT_EQ(peer_->ClearRules(), "");
        ASSERT_NE(peer_->AddRule(ShardRule(Shards(id)[5].vdisk_id, row.code)), 0u);
        const Done d = Append(id, bytes.substr(10000));
        EXPECT_EQ(d.ret, row.ret);
        EXPECT_EQ(d.length, 10000u);
        EXPECT_EQ(ChunkOf(id)->writed_length_, 10000u);
        EXPECT_EQ(CacheBytes(id), bytes.substr(0, 10000));
        EXPECT_EQ(Append(id, "x").start, -12312);
    }
}

// Seeded sizes from 1 byte to 1 MiB, some ending exactly on a stripe; with
// meta the appends keep to whole units.
TEST_P(ECAppend, RoundTripsHoldEveryShardToTheLayout) {
    for (const Geometry& g : {k42Small, k42Large, k83}) {
        for (bool with_meta : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "pool " << g.pool << (with_meta ? " with meta" : ""));
            std::mt19937 rng(g.pool * 10 + with_meta);
            const uint64_t id = NewChunk(g.pool);
            const uint64_t seed = id;
            const uint64_t base = engine_->seg_num;
            std::string chunk, meta;
            const uint64_t u = g.unit;
            for (int step = 0; step < 7; ++step) {
                uint64_t n = 0;
                const uint64_t to_stripe = g.W() - chunk.size() % g.W();
                switch (step) {
                    case 0: n = with_meta ? u : 1; break;
                    case 1: n = to_stripe; break;  // exactly to the stripe's end
                    case 2: n = 1u << 20; break;
                    case 4: n = to_stripe + g.W(); break;
                    default: n = std::uniform_int_distribution<uint64_t>(1, 1u << 20)(rng);
                }
                if (with_meta) n = std::max<uint64_t>(u, n - n % u);
                const std::string data = ChunkBytes(seed, chunk.size(), n);
                const std::string m = with_meta ? ChunkBytes(seed + 1, chunk.size() >> 6, n >> 6) : "";
                const Done d = Append(id, data, m);
                ASSERT_EQ(d.start, 0) << step;
                ASSERT_EQ(d.ret, 0) << step;
                chunk += data;
                meta += m;
                EXPECT_EQ(d.length, chunk.size());
                EXPECT_EQ(engine_->seg_num, base + 4);  // the chunk's caches; no work buffer left
                EXPECT_EQ(CacheBytes(id), chunk.substr(chunk.size() - chunk.size() % g.W()));
                Check(g, id, chunk, meta, &rng);
            }
        }
    }
}

// A code that refuses to encode: nothing is sent, the chunk stays ready.
TEST_P(ECAppend, AFailingEncodeRefusesBeforeAnythingIsSent) {
    const uint64_t id = NewChunk(2);
    const std::string bytes = ChunkBytes(5, 0, 40000);
    ASSERT_EQ(Append(id, bytes.substr(0, 10000)).ret, 0);
    (void)Writes(id);
    auto* backend = dynamic_cast<ECBackend*>(pool(2)->GetPGBackendOfChunk(id));
    ASSERT_NE(backend, nullptr);
    const auto real = backend->ec_impl_;
    auto failing = std::make_shared<cctest::FailingCode>(real, 1);
    backend->ec_impl_ = failing;
    for (int at : {1, 2}) {  // the head stripe's encode, the middle stripe's
        failing->FailAt(at);
        const Done d = Append(id, bytes.substr(10000));
        EXPECT_EQ(d.start, -12305);
        EXPECT_FALSE(d.called);
        Chunk* c = ChunkOf(id);
        EXPECT_EQ(c->is_appending_, 0);
        EXPECT_EQ(c->last_append_error_, 0);
        EXPECT_EQ(c->GetWritingDataCache()->Length(), 0u);
        EXPECT_EQ(c->GetDataCache()->Length(), 10000u);
    }
    EXPECT_TRUE(Writes(id).empty());
    backend->ec_impl_ = real;
    ASSERT_EQ(Append(id, bytes.substr(10000)).ret, 0);
    std::mt19937 rng(9);
    Check(k42Small, id, bytes, "", &rng);
}

TEST_P(ECAppend, MetaOffWholeUnitsIsRefusedAtAdmission) {
    struct Row {
        const char* name;
        uint64_t before;  // bytes appended first
        uint64_t data, meta;
    };
    for (const Row& row : {Row{"meta not data / 64", 0, 8192, 64}, Row{"start inside a unit", 100, 8192, 128},
                           Row{"end inside a unit", 0, 8200, 128}}) {
        SCOPED_TRACE(row.name);
        const uint64_t id = NewChunk(2);
        if (row.before != 0) { ASSERT_EQ(Append(id, ChunkBytes(6, 0, row.before)).ret, 0); }
        (void)Writes(id);
        const Done d = Append(id, ChunkBytes(6, row.before, row.data), std::string(row.meta, 'm'));
        EXPECT_EQ(d.start, -12305);
        EXPECT_TRUE(Writes(id).empty());
        EXPECT_EQ(ChunkOf(id)->is_appending_, 0);
        EXPECT_EQ(ChunkOf(id)->last_append_error_, 0);
    }
}

TEST_P(ECAppend, AShardOnVdiskZeroRefusesTheAppend) {
    const uint64_t id = NewChunk(5);
    (void)Writes(id);
    sim::MasterEdit edit;
    edit.set_pool(5);
    edit.set_pg_index(0);
    edit.set_shard_to_vdisk0(3);
    ASSERT_EQ(peer_->EditMaster(edit), "");
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(5, &info), 0);  // installs the map, then refreshes the shards
    ASSERT_EQ(pool(5)->GetPGBackendOfChunk(id)->active_shards_.size(), 5u);
    const Done d = Append(id, ChunkBytes(7, 0, 5000));
    EXPECT_EQ(d.start, -12301);
    EXPECT_TRUE(Writes(id).empty());
    EXPECT_EQ(ChunkOf(id)->is_appending_, 0);
    EXPECT_EQ(ChunkOf(id)->last_append_error_, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ECAppend, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Rpc" : "DataPath"; });

// --- erasure-coded reads end to end: data written by the appends above, every
// read held against the reference bytes, faults scripted at the simulator.

// What one read came back with.
struct ReadDone {
    int start = 0;  // AioReadChunk's own result
    int calls = 0;
    int ret = 1;
    std::string data, meta;
};

// A fault of one shard's reads.
// kShort: a successful answer one byte short, the lengths stated to match
// (a code shard's extent one byte short, as one that missed the last append
// states it; a data shard's last byte missing).
enum class Fault { kVdisk0, kError, kNoAnswer, kCorrupt, kShort };

// Counts the shard reads sent and the replies handled: a read completed
// early still owes replies, and the engine must not go before them.
class CountingPool : public Pool {
public:
    CountingPool(uint64_t id, ChunkClientImpl* e, uint64_t* sent, uint64_t* handled)
        : Pool(id, e), sent_(sent), handled_(handled) {}
    void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        ++*handled_;
        Pool::HandleReadChunkResponse(r, req, arg);
    }
    void HandleSparseReadChunkResponse(int r, SparseChunkIORequest* req, void* arg) override {
        ++*handled_;
        Pool::HandleSparseReadChunkResponse(r, req, arg);
    }

protected:
    void SendRead(SingleChunkIORequest* req, void* ctx) override {
        ++*sent_;
        Pool::SendRead(req, ctx);
    }
    void SendSparseRead(SparseChunkIORequest* req, void* ctx) override {
        ++*sent_;
        Pool::SendSparseRead(req, ctx);
    }

private:
    uint64_t* sent_;
    uint64_t* handled_;
};

class ECReadEnd : public ECAppend {
protected:
    void SetUp() override {
        // The appends' suite and the cases here move shards to vdisk 0:
        // every case starts from the scenario's own maps.
        ASSERT_TRUE(SimEnv::peer->ready());
        ASSERT_EQ(SimEnv::peer->Load(kScenario), "");
        ECAppend::SetUp();
    }
    void Prepare() override {
        sent_ = handled_ = 0;
        engine_->SetPoolFactory(
            [this](uint64_t id, ChunkClientImpl* e) { return new CountingPool(id, e, &sent_, &handled_); });
    }
    void TearDown() override {
        if (engine_ != nullptr) Drain();
        // Every read started completed once, also those whose groups replied after.
        for (const auto& r : reads_) EXPECT_EQ(r->done.calls, r->done.start == 0 ? 1 : 0);
        reads_.clear();
        ECAppend::TearDown();
    }
    // Every shard read sent has had its reply handled.
    void Drain() { EXPECT_TRUE(cctest::RunUntil(engine_.get(), [&] { return handled_ == sent_; })); }

    // A chunk of `len` bytes appended in seeded pieces (whole units when
    // with meta, which then covers every byte); its bytes and meta.
    struct Written {
        uint64_t id = 0;
        std::string data, meta;
    };
    Written Write(const Geometry& g, uint32_t len, uint64_t seed, bool with_meta = false) {
        Written w;
        w.id = NewChunk(g.pool);
        w.data = ChunkBytes(seed, 0, len);
        if (with_meta) w.meta = ChunkBytes(seed + 1, 0, len >> 6);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (uint32_t at = 0; at < len;) {
            uint32_t n = std::min<uint32_t>(len - at, 1 + rng() % (2 * g.W()));
            if (with_meta) n = std::min<uint32_t>(len - at, (1 + rng() % (2 * g.k)) * g.unit);
            const Done d = Append(w.id, w.data.substr(at, n), with_meta ? w.meta.substr(at >> 6, n >> 6) : "");
            EXPECT_EQ(d.start, 0);
            EXPECT_EQ(d.ret, 0);
            if (d.start != 0 || d.ret != 0) return w;
            at += n;
        }
        return w;
    }
    // Starts a read; its context lives until the case ends, so a second
    // completion would show.
    ReadDone* Start(uint64_t id, uint32_t off, uint32_t len, uint64_t io_flag = 0) {
        auto& r = reads_.emplace_back(std::make_unique<ReadCtx>());
        r->ctx.chunk_id = id;
        r->ctx.offset = off;
        r->ctx.length = len;
        r->ctx.io_flag = io_flag;
        r->ctx.arg = &r->done;
        r->ctx.callback = [](AioReadChunkContext* c) {
            auto* d = static_cast<ReadDone*>(c->arg);
            ++d->calls;
            d->ret = c->ret;
            d->data.clear();
            d->meta.clear();
            c->data.copy_to(&d->data, c->data.size());
            c->meta.copy_to(&d->meta, c->meta.size());
        };
        r->done.start = engine_->AioReadChunk(&r->ctx);
        return &r->done;
    }
    ReadDone Read(uint64_t id, uint32_t off, uint32_t len, uint64_t io_flag = 0) {
        ReadDone* d = Start(id, off, len, io_flag);
        if (d->start == 0) { EXPECT_TRUE(cctest::RunUntil(engine_.get(), [&] { return d->calls != 0; })); }
        return *d;
    }
    std::vector<sim::RequestRecord> Reads(uint64_t id) { return Logged(id, ::store::READ); }
    sim::Rule ReadRule(uint64_t id, uint32_t vdisk) {
        sim::Rule r = FaceRule(vdisk, ::store::READ);
        r.set_chunk(id);
        return r;
    }
    // Shard `shard` of the chunk answers its reads with `code`.
    void FailShard(uint64_t id, uint32_t shard, int32_t code) {
        sim::Rule r = ReadRule(id, Shards(id).at(shard).vdisk_id);
        r.set_set_code(true);
        r.set_code(code);
        ASSERT_NE(peer_->AddRule(r), 0u);
    }
    // The fault at the simulator (or, for kVdisk0, in the map the engine
    // installs now) for every shard of `shards`.
    // Whether the shards answer "not exist" (a success that carries no data).
    bool Inject(const Geometry& g, uint64_t id, const std::vector<uint32_t>& shards, Fault f, uint32_t draw) {
        static constexpr int32_t kCodes[] = {2103, 12102, 12308};
        const std::vector<ShardInfoS> list = Shards(id);
        for (const uint32_t s : shards) {
            sim::Rule r = ReadRule(id, list.at(s).vdisk_id);
            switch (f) {
                case Fault::kVdisk0: {
                    sim::MasterEdit edit;
                    edit.set_pool(g.pool);
                    edit.set_pg_index(0);
                    edit.set_shard_to_vdisk0(s);
                    EXPECT_EQ(peer_->EditMaster(edit), "");
                    continue;
                }
                case Fault::kError: {
                    r.set_set_code(true);
                    r.set_code(kCodes[draw % 3]);
                    break;
                }
                case Fault::kNoAnswer:
                    r.set_no_answer(true);
                    r.set_hold_ms(3000);
                    break;
                case Fault::kCorrupt:
                    // A short payload (data path) or data length (RPC), a
                    // misstated extent on a code shard (by a whole unit at
                    // U 4 KiB, which still fits the layout: the other replies
                    // show the chunk's length), a wrong reply block.
                    if (s >= g.k && draw % 2 == 0) {
                        r.set_ex_length_delta(draw % 4 == 0 ? 4096 : -100);
                    } else if (GetParam()) {
                        r.set_attachment_delta(-7);
                    } else if (draw % 3 == 0) {
                        r.set_reply_block_delta(1);
                    } else {
                        r.set_payload_delta(-7);
                    }
                    break;
                case Fault::kShort:
                    r.set_read_length_delta(-1);
                    break;
            }
            EXPECT_NE(peer_->AddRule(r), 0u);
        }
        if (f == Fault::kVdisk0) {
            PoolInfo info;
            EXPECT_EQ(engine_->OpenPool(g.pool, &info), 0);  // installs the map, then refreshes the shards
        }
        return f == Fault::kError && kCodes[draw % 3] == 12102;
    }
    // The whole map of a pool as the master has it now, installed at once
    // without a completion step, so replies in flight wait.
    void InstallMapNow(uint32_t pool_id) {
        ::store::ChunkDistributionMapResponse rsp;
        ASSERT_EQ(engine_->cm_client()->GetCDMAP(0, pool_id, &rsp), 0);
        ASSERT_TRUE(engine_->NotifyCDMapChanged(&rsp));
        pool(pool_id)->UpdatePGShards();
    }

    // The window's meta: as written, but where a stripe was rebuilt each
    // meta unit keeps its first half, the rest zero (the decoding's rule). A
    // malformed reply's meta is dropped with what follows it (the assembly
    // keeps the meta of a prefix), so only a corrupt reply may leave it short.
    static void ExpectMeta(const Geometry& g, const std::string& meta, uint32_t off, uint32_t len,
                           const std::string& got, bool may_be_short) {
        const uint32_t mu = g.unit >> 6;
        if (may_be_short) {
            ASSERT_LE(got.size(), len >> 6);
        } else {
            ASSERT_EQ(got.size(), len >> 6);
        }
        for (uint32_t i = 0; i < got.size(); ++i) {
            const uint32_t p = (off >> 6) + i;
            if (got[i] == meta[p]) continue;
            ASSERT_TRUE(p % mu >= mu / 2 && got[i] == 0) << "meta byte " << p;
        }
    }

    struct ReadCtx {
        AioReadChunkContext ctx;
        ReadDone done;
    };
    std::vector<std::unique_ptr<ReadCtx>> reads_;
    uint64_t sent_ = 0, handled_ = 0;
};

// Each outcome reached by the simulator's answers: the result, the
// bytes and the shard reads the simulator saw (first stage, then stage 3).
TEST_P(ECReadEnd, EachOutcomeOverTheWire) {
    const Geometry& g = k42Small;
    const uint32_t W = g.W();
    struct Row {
        const char* name;
        uint32_t off, len;
        std::vector<std::pair<uint32_t, int32_t>> fail;  // shard, code (every read of it)
        int ret;
        uint32_t delivered;  // bytes from off (ret 0)
        size_t reads;        // shard reads sent, both stages
    };
    const std::vector<Row> rows = {
        {"a stage-2 group all deleted, no stage 3", 0, W, {{0, 12117}, {1, 12117}, {2, 12117}, {3, 12117}},
         -12117, 0, 4},
        {"one not-exist shard at stage 1; stage 3 all not-exist", 5, 100,
         {{0, 12102}, {1, 12102}, {2, 12102}, {3, 12102}, {4, 12102}, {5, 12102}}, -12102, 0, 1 + 6},
        {"a stage-1 shard without the chunk; stage 3 delivers all", 5, 100, {{0, 12102}}, 0, 100, 1 + 6},
        {"a stage-2 group with one failing shard; stage 3 succeeds", 3, W + 9, {{1, 2103}}, 0, W + 9, 4 + 6},
        {"more than m failing, the failed code after stage 3", 0, W, {{0, 2103}, {1, 2103}, {3, 2103}}, -2103, 0, 4 + 6},
        {"past the written end: stage 3, the shorter data", W, 2 * W, {}, 0, W + 5, 4 + 6},
        {"healthy stage 1", 4000, 200, {}, 0, 200, 2},
        {"healthy stage 2", 0, 2 * W + 5, {}, 0, 2 * W + 5, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(peer_->ClearRules(), "");
        const Written w = Write(g, 2 * W + 5, 31);
        (void)Reads(w.id);
        for (const auto& [shard, code] : row.fail) FailShard(w.id, shard, code);
        const ReadDone d = Read(w.id, row.off, row.len);
        ASSERT_EQ(d.start, 0);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.ret, row.ret);
        if (row.ret == 0) {
            EXPECT_TRUE(d.data == w.data.substr(row.off, row.delivered)) << d.data.size();
        } else {
            EXPECT_TRUE(d.data.empty());
        }
        Drain();  // a read completed early still has shard reads out
        EXPECT_EQ(Reads(w.id).size(), row.reads);
    }
}

// One shard answering more or less than it was asked (or than it holds), on
// each shard index, at every stage: the read completes with the written
// bytes (the other shards rebuild what the faulty one withheld), never with
// result 0 and other bytes. Windows lie inside the written bytes: past the
// chunk's end a data shard's surplus cannot be told from the chunk's tail.
TEST_P(ECReadEnd, AShardAnsweringMoreOrLessThanAskedNeverGivesOtherBytes) {
    const Geometry& g = k42Small;
    const uint32_t U = g.unit, W = g.W();
    const Written plain = Write(g, 2 * W + 5, 61);
    const Written with_meta = Write(g, 2 * W + U, 62, true);
    struct Window {
        const Written* w;
        uint32_t off, len;
        uint64_t io_flag;
    };
    const Window windows[] = {
        {&plain, 5000, 6000, 0},        // stage 1 over two shards
        {&plain, 100, 200, 0},          // stage 1 in one unit
        {&plain, W - 100, 300, 0},      // stage 1 across a stripe boundary
        {&plain, 0, W, 0},              // stage 2, one stripe
        {&plain, 3, 2 * W + 2, 0},      // stage 2 into the unfinished stripe
        {&with_meta, U, 2 * U, 0},      // with meta
        {&with_meta, U, 2 * U, 0x2},    // meta only, stage 1
        {&with_meta, 0, 2 * W + U, 0x2},  // meta only, every stripe
    };
    for (const int32_t delta : {500, 1, -1, -100}) {
        for (uint32_t s = 0; s < g.k + g.m; ++s) {
            ASSERT_EQ(peer_->ClearRules(), "");
            for (const Written* w : {&plain, &with_meta}) {
                sim::Rule r = ReadRule(w->id, Shards(w->id).at(s).vdisk_id);
                r.set_read_length_delta(delta);
                ASSERT_NE(peer_->AddRule(r), 0u);
            }
            for (const Window& win : windows) {
                SCOPED_TRACE(::testing::Message() << "shard " << s << " delta " << delta << " window " << win.off
                                                  << "+" << win.len << " flag " << win.io_flag);
                const ReadDone d = Read(win.w->id, win.off, win.len, win.io_flag);
                // The received blocks go back to the transport: many reads here.
                reads_.back()->ctx.data.clear();
                reads_.back()->ctx.meta.clear();
                ASSERT_EQ(d.start, 0);
                EXPECT_EQ(d.calls, 1);
                ASSERT_EQ(d.ret, 0);
                if (win.io_flag == 0) {
                    EXPECT_TRUE(d.data == win.w->data.substr(win.off, win.len)) << d.data.size();
                } else {
                    EXPECT_TRUE(d.data.empty());
                    ExpectMeta(g, win.w->meta, win.off, win.len, d.meta, false);
                }
            }
        }
    }
}

// One shard answering one byte short (a code shard's extent, as one that
// missed the last append states it; a data shard's last byte), each index,
// with each other shard failing: within m, so the read gives the written
// bytes or, where the codes disagree and nothing shows the chunk's end, an
// error; never 0 with fewer bytes. A chunk of 2W + U read whole.
TEST_P(ECReadEnd, AShortAnswerBesideAFailingShardGivesTheBytesOrAnError) {
    const Geometry& g = k42Small;
    const uint32_t U = g.unit, W = g.W();
    const Written w = Write(g, 2 * W + U, 63);
    const std::vector<ShardInfoS> list = Shards(w.id);
    int errors = 0;
    for (uint32_t s = 0; s < g.k + g.m; ++s) {
        for (uint32_t t = 0; t < g.k + g.m; ++t) {
            if (t == s) continue;
            SCOPED_TRACE(::testing::Message() << "shard " << s << " short, shard " << t << " failing");
            ASSERT_EQ(peer_->ClearRules(), "");
            sim::Rule r = ReadRule(w.id, list.at(s).vdisk_id);
            r.set_read_length_delta(-1);
            ASSERT_NE(peer_->AddRule(r), 0u);
            FailShard(w.id, t, 12308);
            const ReadDone d = Read(w.id, 0, 2 * W + U);
            reads_.back()->ctx.data.clear();
            ASSERT_EQ(d.start, 0);
            EXPECT_EQ(d.calls, 1);
            if (d.ret == 0) {
                EXPECT_TRUE(d.data == w.data) << d.data.size();
            } else {
                EXPECT_TRUE(d.data.empty());
                ++errors;
            }
        }
    }
    // Code shard 4 short beside data shard 0, where the two codes disagree on
    // the last stripe, may fail: the replies' order decides.
    RecordProperty("errors", errors);
}

// Meta-only reads of a chunk written with meta: every stage, healthy.
TEST_P(ECReadEnd, MetaOnlyReadsDeliverTheWrittenMeta) {
    const Geometry& g = k42Large;
    const uint32_t U = g.unit, W = g.W();
    const Written w = Write(g, 2 * W + U, 51, true);
    struct Window {
        uint32_t off, len;
    };
    for (const Window win : {Window{U, 2 * U}, Window{0, 2 * W + U}, Window{W, 4096}, Window{2 * W, U}}) {
        SCOPED_TRACE(::testing::Message() << win.off << "+" << win.len);
        const ReadDone d = Read(w.id, win.off, win.len, 0x2);
        ASSERT_EQ(d.start, 0);
        EXPECT_EQ(d.ret, 0);
        EXPECT_TRUE(d.data.empty());
        EXPECT_EQ(d.meta.size(), win.len >> 6);
        EXPECT_TRUE(d.meta == w.meta.substr(win.off >> 6, win.len >> 6));
    }
}

// A map refresh while the stage-2 group is out leaves three active shards,
// fewer than min_shard_cnt (4): its failed shard's retry is refused.
TEST_P(ECReadEnd, ARetryAfterARefreshLeavingTooFewShardsEndsWithNotEnoughShards) {
    const Geometry g{5, 4, 2, 4096, 0};
    const Written w = Write(g, 3 * g.W(), 41);
    FailShard(w.id, 1, 2103);
    (void)Reads(w.id);
    ReadDone* d = Start(w.id, 0, g.W());
    ASSERT_EQ(d->start, 0);
    // No completion step runs here, so the group's replies wait.
    for (const uint32_t s : {0, 4, 5}) {
        sim::MasterEdit edit;
        edit.set_pool(5);
        edit.set_pg_index(0);
        edit.set_shard_to_vdisk0(s);
        ASSERT_EQ(peer_->EditMaster(edit), "");
    }
    InstallMapNow(5);
    ASSERT_EQ(pool(5)->GetPGBackendOfChunk(w.id)->active_shards_.size(), 3u);
    test::LogCapture log;
    ASSERT_TRUE(cctest::RunUntil(engine_.get(), [&] { return d->calls != 0; }));
    EXPECT_EQ(d->ret, -12301);
    Drain();
    EXPECT_EQ(Reads(w.id).size(), 4u);
    EXPECT_NE(log.Text().find("retry read EC failed, chunk_id=" + std::to_string(w.id) + " ret=-12301"),
              std::string::npos)
        << log.Text();
}

// Degraded reads byte for byte: single and double shard faults of 4+2 (both
// EC types) and 8+3, over chunks shorter than U, of 2W + 5 and of 5W + U + 7
// bytes and a chunk written with meta, in the windows that matter. CI runs
// a seeded sample (TEVO_EC_READ_SEED picks it); TEVO_EC_READ_LONG=1 runs every
// pattern, window and fault, the withheld answers waiting out the time-outs.
TEST_P(ECReadEnd, DegradedReadsReturnTheReferenceBytes) {
    const bool full = LongMode();
    const char* seed_env = std::getenv("TEVO_EC_READ_SEED");
    const uint32_t seed0 = seed_env != nullptr ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10)) : 20261218;
    SCOPED_TRACE(::testing::Message() << "TEVO_EC_READ_SEED=" << seed0);
    std::mt19937 rng(seed0);
    std::vector<Fault> faults = {Fault::kError, Fault::kCorrupt, Fault::kShort, Fault::kVdisk0};
    if (full) faults.insert(faults.begin(), Fault::kNoAnswer);
    const Geometry geometries[] = {k42Small, k42Large, k83};
    for (const Geometry& g : geometries) {
        const uint32_t n = g.k + g.m;
        const uint32_t U = g.unit, W = g.W();
        // Every single and double pattern, and one beyond m.
        std::vector<std::vector<uint32_t>> patterns;
        for (uint32_t a = 0; a < n; ++a) {
            patterns.push_back({a});
            for (uint32_t b = a + 1; b < n; ++b) patterns.push_back({a, b});
        }
        std::vector<uint32_t> beyond;
        for (uint32_t i = 0; i <= g.m; ++i) beyond.push_back(i * 2 % n);
        patterns.push_back(beyond);
        if (!full) {
            std::shuffle(patterns.begin(), patterns.end() - 1, rng);
            patterns.erase(patterns.begin() + 2, patterns.end() - 1);  // two drawn, and the one beyond m
        }
        const uint32_t lens[] = {U - 3, 2 * W + 5, 5 * W + U + 7};
        for (const std::vector<uint32_t>& pattern : patterns) {
            const uint32_t li = full ? 0 : rng() % 3;
            for (uint32_t l = li; l < (full ? 3 : li + 1); ++l) {
                const uint32_t len = lens[l];
                const bool with_meta = g.pool == k42Large.pool && l == 1;  // 2W + U: whole units
                const uint32_t wlen = with_meta ? 2 * W + U : len;
                // One chunk for every fault; the map edits come last, since
                // the scenario's maps come back (and the stored shards go) after them.
                const Written w = Write(g, wlen, 1000 + l, with_meta);
                for (const Fault f : faults) {
                    SCOPED_TRACE(::testing::Message() << "pool " << g.pool << " chunk " << wlen << " shards "
                                                      << ::testing::PrintToString(pattern) << " fault "
                                                      << static_cast<int>(f));
                    ASSERT_EQ(peer_->ClearRules(), "");
                    (void)Inject(g, w.id, pattern, f, rng());
                    struct Window {
                        uint32_t off, len;
                        uint64_t io_flag;
                    };
                    std::vector<Window> windows = {
                        {0, wlen, 0},                                         // the whole chunk
                        {std::min(wlen - 1, U + 3), std::min(wlen - std::min(wlen - 1, U + 3), U - 9), 0},  // one unit
                        {W > wlen ? 0 : W - 100, std::min(wlen, 200u), 0},    // across a stripe boundary
                        {wlen - wlen % W, wlen % W == 0 ? 1 : wlen % W, 0},   // the unfinished tail
                    };
                    if (with_meta) {
                        windows.push_back({U, 2 * U, 0});       // 4096-aligned with meta
                        windows.push_back({U, 2 * U, 0x2});     // meta only
                        windows.push_back({0, wlen, 0x2});
                    }
                    if (!full) {
                        std::shuffle(windows.begin(), windows.end(), rng);
                        windows.resize(2);
                    }
                    const bool too_many = pattern.size() > g.m;
                    for (const Window& win : windows) {
                        if (win.off >= wlen) continue;
                        const uint32_t len_w = std::min(win.len, wlen - win.off);
                        SCOPED_TRACE(::testing::Message() << "window " << win.off << "+" << len_w << " flag "
                                                          << win.io_flag);
                        const ReadDone d = Read(w.id, win.off, len_w, win.io_flag);
                        if (d.start != 0) {
                            // Refused before sending: only with fewer shards than needed.
                            EXPECT_TRUE(too_many && f == Fault::kVdisk0) << d.start;
                            continue;
                        }
                        EXPECT_EQ(d.calls, 1);
                        const std::string want = w.data.substr(win.off, len_w);
                        if (too_many) {
                            // Too few shards for every stripe: a success only with the
                            // whole window (its shards answered), else an error.
                            if (d.ret == 0) {
                                EXPECT_TRUE(win.io_flag != 0 || d.data == want) << d.data.size();
                            } else {
                                EXPECT_NE(d.ret, 0) << d.data.size();
                                EXPECT_TRUE(d.data.empty());
                            }
                            continue;
                        }
                        ASSERT_EQ(d.ret, 0);
                        if (win.io_flag == 0) {
                            EXPECT_TRUE(d.data == want) << d.data.size();
                        } else {
                            EXPECT_TRUE(d.data.empty());
                        }
                        // Meta comes back with meta-only reads (the simulated servers send it then).
                        if (win.io_flag != 0) ExpectMeta(g, w.meta, win.off, len_w, d.meta, f == Fault::kCorrupt);
                    }
                    if (f == Fault::kVdisk0) {
                        TearDown();
                        SetUp();
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ECReadEnd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Rpc" : "DataPath"; });

// --- erasure-coded sparse reads end to end: every sparse shard read goes
// over RPC whatever the transport of the case, and each segment is held
// against the reference bytes.

// What one sparse read came back with, segment by segment.
struct SparseDone {
    int start = 0;  // AioSparseReadChunk's own result
    int calls = 0;
    int ret = 1;
    std::vector<std::string> data, meta;
};

class ECSparseEnd : public ECReadEnd {
protected:
    void TearDown() override {
        if (engine_ != nullptr) Drain();
        for (const auto& r : sparse_) EXPECT_EQ(r->done.calls, r->done.start == 0 ? 1 : 0);
        sparse_.clear();
        ECReadEnd::TearDown();
    }
    using Segs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct SparseCtx {
        AioSparseReadChunkContext ctx;
        std::vector<SparseSegment> segs;
        SparseDone done;
    };
    SparseDone SparseRead(uint64_t id, const Segs& segs, uint64_t io_flag = 0) {
        auto& r = sparse_.emplace_back(std::make_unique<SparseCtx>());
        r->ctx.chunk_id = id;
        r->ctx.io_flag = io_flag;
        r->ctx.user_word = reinterpret_cast<uint64_t>(&r->done);
        r->segs.resize(segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            r->segs[i].offset = segs[i].first;
            r->segs[i].length = segs[i].second;
            r->ctx.segments.push_back(&r->segs[i]);
        }
        r->ctx.callback = [](AioSparseReadChunkContext* c) {
            auto* d = reinterpret_cast<SparseDone*>(c->user_word);
            ++d->calls;
            d->ret = c->ret;
            d->data.clear();
            d->meta.clear();
            for (const SparseSegment* g : c->segments) {
                d->data.push_back(g->data.to_string());
                d->meta.push_back(g->meta.to_string());
            }
        };
        SparseDone* d = &r->done;
        d->start = engine_->AioSparseReadChunk(&r->ctx);
        if (d->start == 0) { EXPECT_TRUE(cctest::RunUntil(engine_.get(), [&] { return d->calls != 0; })); }
        return *d;
    }
    // Seeded segments on 64 bytes, rising, apart or touching, ending by `end`.
    static Segs RandomSegs(std::mt19937* rng, uint32_t end, size_t n) {
        Segs out;
        uint32_t at = static_cast<uint32_t>((*rng)() % 8) * 64;
        for (size_t i = 0; i < n && at + 64 <= end; ++i) {
            const uint32_t room = (end - at) / 64;
            const uint32_t l = 64 * (1 + static_cast<uint32_t>((*rng)() % std::min<uint32_t>(room, 400)));
            out.emplace_back(at, l);
            at += l + 64 * ((*rng)() % 3 == 0 ? 0 : static_cast<uint32_t>((*rng)() % 600));
        }
        return out;
    }
    // The sparse reads the simulator saw for the chunk: every one on its RPC face.
    size_t SparseReads(uint64_t id) {
        const std::vector<sim::RequestRecord> got = Logged(id, ::store::SPARSE_READ);
        for (const auto& r : got) EXPECT_EQ(r.face(), sim::RPC_FACE);
        return got.size();
    }
    // Each segment's reference bytes, cut at the chunk's end.
    static std::string WantOf(const std::string& data, uint32_t off, uint32_t len) {
        return off < data.size() ? data.substr(off, len) : std::string();
    }

    std::vector<std::unique_ptr<SparseCtx>> sparse_;
};

// Healthy reads of every geometry: stage 2 over k shards gives each
// segment its bytes and meta; a list reaching past the written end is
// retried at stage 3 over every shard and delivers the shorter data with 0.
TEST_P(ECSparseEnd, SeededSegmentListsOfEveryGeometryGetTheirBytesAndMeta) {
    std::mt19937 rng(5800);
    for (const Geometry& g : {k42Small, k42Large, k83}) {
        SCOPED_TRACE(::testing::Message() << "pool " << g.pool);
        const uint32_t len = 2 * g.W() + g.unit;  // whole units, so meta covers every byte
        const Written w = Write(g, len, 580 + g.pool, true);
        (void)SparseReads(w.id);
        for (int round = 0; round < 3; ++round) {
            const bool past = round == 2;
            const Segs segs = RandomSegs(&rng, past ? len + g.W() : len, 1 + rng() % 40);
            if (segs.empty()) continue;
            if (past && segs.back().first + segs.back().second <= len) continue;
            SCOPED_TRACE(::testing::Message() << "round " << round << " " << ::testing::PrintToString(segs));
            const SparseDone d = SparseRead(w.id, segs);
            ASSERT_EQ(d.start, 0);
            ASSERT_EQ(d.ret, 0);
            for (size_t i = 0; i < segs.size(); ++i) {
                const auto [off, l] = segs[i];
                EXPECT_TRUE(d.data[i] == WantOf(w.data, off, l)) << "segment " << i << " " << d.data[i].size();
                if (!past) { EXPECT_TRUE(d.meta[i] == w.meta.substr(off >> 6, l >> 6)) << "segment " << i; }
            }
            Drain();
            EXPECT_EQ(SparseReads(w.id), past ? g.k + g.k + g.m : g.k);
        }
    }
}

// Degraded sparse reads byte for byte: a seeded sample of single and double
// shard faults per geometry (error answers, shards moved to vdisk 0; with
// TEVO_EC_READ_LONG=1 every pattern and also withheld answers, waiting out
// the time-outs), through stage 2 and the stage-3 retry.
TEST_P(ECSparseEnd, DegradedSparseReadsReturnTheReferenceBytes) {
    const bool full = LongMode();
    std::mt19937 rng(20261218);
    // The map edit last: the scenario's maps come back (and the stored shards go) after it.
    std::vector<Fault> faults = {Fault::kError};
    if (full) faults.push_back(Fault::kNoAnswer);
    faults.push_back(Fault::kVdisk0);
    for (const Geometry& g : {k42Small, k42Large, k83}) {
        const uint32_t n = g.k + g.m;
        std::vector<std::vector<uint32_t>> patterns;
        for (uint32_t a = 0; a < n; ++a) {
            patterns.push_back({a});
            for (uint32_t b = a + 1; b < n; ++b) patterns.push_back({a, b});
        }
        if (!full) {
            std::shuffle(patterns.begin(), patterns.end(), rng);
            patterns.resize(2);
        }
        // An unfinished stripe at the end. Written with meta: the simulated
        // shards keep meta for an append without it only as zeros before its
        // offset, so one reply's runs could have meta and not, which the
        // assembly takes for a malformed reply (a true prefix, no error).
        const uint32_t len = 3 * g.W() + g.unit;
        for (const std::vector<uint32_t>& pattern : patterns) {
            const Written w = Write(g, len, 5800 + g.pool, true);
            for (const Fault f : faults) {
                SCOPED_TRACE(::testing::Message() << "pool " << g.pool << " shards "
                                                  << ::testing::PrintToString(pattern) << " fault "
                                                  << static_cast<int>(f));
                ASSERT_EQ(peer_->ClearRules(), "");
                if (f == Fault::kVdisk0) {
                    (void)Inject(g, w.id, pattern, f, 0);
                } else {
                    const std::vector<ShardInfoS> list = Shards(w.id);
                    for (const uint32_t s : pattern) {
                        sim::Rule r;
                        r.set_face(sim::RPC_FACE);
                        r.set_vdisk(list.at(s).vdisk_id);
                        r.set_op(::store::SPARSE_READ);
                        r.set_chunk(w.id);
                        if (f == Fault::kError) {
                            r.set_set_code(true);
                            r.set_code(2103);
                        } else {
                            r.set_no_answer(true);
                            r.set_hold_ms(3000);
                        }
                        ASSERT_NE(peer_->AddRule(r), 0u);
                    }
                }
                const Segs segs = RandomSegs(&rng, len, 1 + rng() % 30);
                SCOPED_TRACE(::testing::PrintToString(segs));
                const SparseDone d = SparseRead(w.id, segs);
                ASSERT_EQ(d.start, 0);
                ASSERT_EQ(d.ret, 0);
                for (size_t i = 0; i < segs.size(); ++i)
                    EXPECT_TRUE(d.data[i] == WantOf(w.data, segs[i].first, segs[i].second))
                        << "segment " << i << " " << d.data[i].size();
                if (f == Fault::kVdisk0) {
                    TearDown();
                    SetUp();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ECSparseEnd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Rpc" : "DataPath"; });

}  // namespace
}  // namespace moruk::tevo::store::cc
