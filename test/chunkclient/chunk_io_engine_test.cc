// The chunk I/O engine's foundation on the test thread as the owning thread:
// pools with their backend and chunk tables against a simulated chunk
// master in-process, the append state and its admission, idle recycling on
// the test clock, the request groups and the seal retry context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/perf_clock/test_clock.h"
#include "common/timer/local_timer.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
namespace sim = chunkstore_sim;

// Drives the chunk client engine, its pools, backends, chunk tables and request groups on the test
// thread, while a simulated master and, in some tests, simulated chunk servers answer in-process.
// The fixture opens three pools; tests then often write engine, chunk or group fields directly, so
// that a state such as an append in flight exists without traffic. Asynchronous results arrive
// when ProcessCompletion is called, which is why tests pump it and count callbacks. Idle and retry
// deadlines sit in the LocalTimer singleton, moved by hand through a ScopedTestClock. The request
// group tests need no fixture and check counting, indexing and ownership on groups built by hand.
constexpr uint64_t kMs = 1000000ull;
// 1 MiB, or 1048576 bytes. The expected log lines spell that number out, so changing this constant
// means changing those strings and the segment table too.
constexpr uint32_t kChunkSize = 1u << 20;
// In milliseconds, while the test clock counts in nanoseconds. An idle deadline is therefore
// kIdleMs * kMs = 1000000000 ns after the last append attempt.
constexpr uint64_t kIdleMs = 1000;

// Pool 1: REP 3, U = 64 KiB. Pool 2: EC 4 + 2 reed_sol_van, U = 4 KiB.
// Pool 3: EC 4 + 2 cauchy, U = 64 KiB. Four groups each, six vdisks.
sim::Scenario EngineScenario() {
    sim::Scenario s;
    // A replicated pool passes k = m = 0 and an erasure-coded pool passes replicas = 0; the two
    // shapes are never mixed in one call.
    auto add = [&s](uint32_t id, uint32_t replicas, uint32_t k, uint32_t m, uint32_t ec_type, uint32_t unit) {
        sim::PoolSpec* p = s.add_pools();
        p->set_pool_id(id);
        p->set_chunk_size(kChunkSize);
        // Tests rely on this count to know where a chunk lands: the low part of its id modulo the
        // group count is its group, so low 5 is in group 1 of 4.
        p->set_total_pg_cnt(4);
        p->set_replicas(replicas);
        p->set_data_shards(k);
        p->set_parity_shards(m);
        p->set_ec_type(ec_type);
        p->set_stripe_unit(unit);
        p->set_cdmap_ver(5);
        // Makes the version differ per pool: pool 2 gets 42, which the map change test compares.
        p->set_pool_ver(40 + id);
    };
    add(1, 3, 0, 0, 0, 65536);
    add(2, 0, 4, 2, 0, 4096);
    add(3, 0, 4, 2, 1, 65536);
    sim::ServerSpec* server = s.add_servers();
    server->set_name("cs0");
    // Six vdisks give a 4 + 2 group one vdisk per shard. The ids start above 0 because a shard
    // listed with vdisk 0 counts as having no vdisk.
    for (uint32_t v = 11; v <= 16; ++v) server->add_vdisks()->set_vdisk_id(v);
    s.add_masters();
    s.set_leader(0);
    return s;
}

// The pool id takes the top byte, so low must stay below 2^56. The shift binds tighter than the
// or: ChunkOf(2, 5) is 0x0200000000000005.
uint64_t ChunkOf(uint64_t pool, uint64_t low) { return pool << 56 | low; }
// The same layout in 32 bits, with the pool in the top byte and the index in the lower 24 bits:
// PgOf(2, 5) is 0x02000005.
uint32_t PgOf(uint32_t pool, uint32_t index) { return pool << 24 | index; }

ProtectLevel Level(uint8_t policy, uint8_t k, uint8_t m, uint8_t ec_type, uint32_t unit) {
    ProtectLevel l;
    l.protect_policy = policy;
    l.data_shard_cnt = k;
    l.parity_shard_cnt = m;
    // Equal to the data count for both policies. A REP level passes its number of copies as k, so
    // there the minimum is every copy.
    l.min_shard_cnt = k;
    l.ec_type = ec_type;
    l.stripe_unit_size = unit;
    return l;
}

common::IOSlice Bytes(size_t n) {
    common::IOSlice s;
    const std::string b(n, 'x');
    s.append(b.data(), b.size());
    return s;
}

class IoEngineTest : public ::testing::Test {
protected:
    explicit IoEngineTest(const sim::Scenario& s = EngineScenario()) : sim_(s) {}

    // The order matters: the options must be complete before Init, the periodic ask is held back
    // before any pool is opened, and the opens come last because they need a working engine.
    // ASSERT stops here, so a test body does not run on a half-built engine.
    void SetUp() override {
        options_ = TestOptions(sim_.Addresses());
        options_->cc_chunk_not_append_timeout = kIdleMs;
        // The opens below ask the masters, and some tests the chunk servers'
        // RPC face; 200 ms is too short on a loaded machine.
        options_->cm_rpc_timeout_ms = 5000;
        options_->cs_rpc_timeout_ms = 5000;
        engine_ = std::make_unique<ChunkClientImpl>(sim_.Addresses(), 0, true);
        ASSERT_EQ(engine_->Init(options_.get()), 0);
        // With the last ask this far ahead, a map changes only when a test opens the pool again.
        // The test that wants the periodic refresh sets the field to 0 and puts this value back
        // afterwards.
        engine_->last_ask_master_ms = UINT64_MAX;  // no periodic ask
        PoolInfo info;
        for (uint64_t id : {1, 2, 3}) ASSERT_EQ(engine_->OpenPool(id, &info), 0);
    }
    // Ends the engine while the simulated masters and the options still exist. Tests that already
    // destroyed the engine are fine, since resetting an empty pointer does nothing.
    void TearDown() override { engine_.reset(); }

    Pool* pool(uint64_t id) { return engine_->GetPool(id); }
    // Returns a pointer into the engine's map, not a copy to be freed. Use it before the next
    // OpenPool, which may install another map. The count is checked with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    const ProtectList* LevelsOf(uint32_t pg_id) {
        const ProtectList* levels = nullptr;
        EXPECT_EQ(engine_->cdmap()->GetProtectInfoByPGId(pg_id, levels), 1u);
        return levels;
    }
    // Drives the engine until pred holds (the master answers on its threads).
    void RunUntil(const std::function<bool()>& pred) {
        // Measured on the real steady clock, not the test clock. Under a ScopedTestClock time
        // stands still unless advanced, so a deadline taken from it would never pass and a failing
        // wait would hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            engine_->ProcessCompletion(16);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Evaluates pred once more, so a predicate must have no side effects. A failed ASSERT
        // leaves only this helper; the calling test goes on with its next line.
        ASSERT_TRUE(pred());
    }
    // An asynchronous allocation run to its completion.
    AioAllocChunkContext AioAlloc(uint64_t pool_id, uint32_t count) {
        // The engine keeps the address of this local context until the callback runs, so the
        // function must not return earlier. Waiting for called == 1 guarantees that.
        AioAllocChunkContext ctx;
        ctx.pool_id = pool_id;
        ctx.count = count;
        int called = 0;
        ctx.arg = &called;
        ctx.callback = [](AioAllocChunkContext* c) { ++*static_cast<int*>(c->arg); };
        EXPECT_EQ(engine_->AioAllocChunk(&ctx), 0);
        RunUntil([&] { return called == 1; });
        // The counter dies with this frame, so the returned context must not carry its address.
        ctx.arg = nullptr;
        return ctx;
    }
    // Makes the master answer allocations with the given code while holding back some of the ids.
    // With fewer = 3, a request for 8 chunks brings back 5. The code goes in positive and the
    // engine reports it negated: 12208 becomes -12208.
    void AddRule(uint32_t code, uint32_t fewer) {
        sim::Rule rule;
        rule.set_face(sim::MASTER_FACE);
        rule.set_method("DealChunkAllocRequest");
        // Switches the override on; the value itself goes into the separate code field on the next
        // line.
        rule.set_set_code(true);
        rule.set_code(static_cast<int32_t>(code));
        rule.set_fewer_ids(fewer);
        sim_.store().AddRule(rule);
    }

    // Declared first so that it is destroyed last: the options and the engine both depend on its
    // addresses.
    SimMasters sim_;
    // The engine is handed the raw pointer and reads the options through it, so the object must
    // outlive the engine. The sparse read test uses this to change a limit after Init.
    std::unique_ptr<ChunkClientOptions> options_;
    std::unique_ptr<ChunkClientImpl> engine_;
};

// --- backends

TEST_F(IoEngineTest, ABackendIsMadeOncePerGroupAndKeptWhateverALaterLevelSays) {
    Pool* p1 = pool(1);
    EXPECT_EQ(p1->backends(), 0u);
    // The form with one argument only looks up and creates nothing. The form with levels creates
    // the backend when the group has none.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p1->GetPGBackend(PgOf(1, i)), nullptr);
    PGBackend* rep = p1->GetPGBackend(PgOf(1, 0), LevelsOf(PgOf(1, 0)), 1);
    ASSERT_NE(dynamic_cast<RepBackend*>(rep), nullptr);
    // An erasure-coded level offered for a group that already has a replicated backend. The
    // existing object must come back, because requests in flight may still point to it.
    const ProtectList other = {Level(::store::PROTECT_POLICY_EC, 8, 3, 1, 4096)};
    EXPECT_EQ(p1->GetPGBackend(PgOf(1, 0), &other, 1), rep);
    EXPECT_EQ(p1->GetPGBackend(PgOf(1, 0)), rep);
    EXPECT_EQ(p1->backends(), 1u);
    EXPECT_EQ(rep->GetStripeWidth(), 65536u);
    // The cast selects the overload for append contexts. A replicated backend builds no request
    // here and answers null, even with null arguments.
    EXPECT_EQ(rep->GenerateChunkIORequest(static_cast<AioAppendChunkContext*>(nullptr), nullptr), nullptr);
    ASSERT_EQ(rep->active_shards_.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(rep->active_shards_[i].shard_idx, i);

    // EC types 0 and 1: the "isa" codes of the two matrices.
    struct Case {
        uint32_t pool;
        int matrix;
        uint32_t unit;
    };
    // Worked sizes: a 4096 unit gives a stripe of 4 * 4096 = 16384 bytes and a meta unit of 4096
    // >> 6 = 64; a 65536 unit gives 262144 and 1024.
    for (const Case& c : {Case{2, common::ErasureCodeIsaDefault::kVandermonde, 4096},
                          Case{3, common::ErasureCodeIsaDefault::kCauchy, 65536}}) {
        SCOPED_TRACE(c.pool);
        const uint32_t pg = PgOf(c.pool, 1);
        auto* ec = dynamic_cast<ECBackend*>(pool(c.pool)->GetPGBackend(pg, LevelsOf(pg), 1));
        ASSERT_NE(ec, nullptr);
        auto* isa = dynamic_cast<common::ErasureCodeIsaDefault*>(ec->ec_impl().get());
        ASSERT_NE(isa, nullptr);
        EXPECT_EQ(isa->matrixtype, c.matrix);
        EXPECT_EQ(ec->ec_impl()->get_data_chunk_count(), 4u);
        EXPECT_EQ(ec->ec_impl()->get_chunk_count(), 6u);
        EXPECT_EQ(ec->sinfo_.k, 4);
        EXPECT_EQ(ec->sinfo_.footer_order, 6);
        EXPECT_EQ(ec->sinfo_.stripe_unit, c.unit);
        EXPECT_EQ(ec->sinfo_.stripe_width, 4 * c.unit);
        EXPECT_EQ(ec->sinfo_.meta_unit, c.unit >> 6);
        // The three timing counters are unsigned, so a sum of zero shows in one check that none
        // has started counting.
        EXPECT_EQ(ec->encode_time_ns_ + ec->decode_time_ns_ + ec->build_req_time_ns_, 0u);
        ASSERT_EQ(ec->active_shards_.size(), 6u);
        for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(ec->active_shards_[i].shard_idx, i);
        // A later REP level does not rebuild it.
        const ProtectList rep_level = {Level(::store::PROTECT_POLICY_REP, 3, 0, 0, 65536)};
        EXPECT_EQ(pool(c.pool)->GetPGBackend(pg, &rep_level, 1), ec);
        EXPECT_EQ(ec->GetStripeWidth(), 4 * c.unit);
    }
}

TEST_F(IoEngineTest, LevelsTheEngineCannotServeGiveNoBackendAndNoAbort) {
    const uint8_t EC = ::store::PROTECT_POLICY_EC;
    const ProtectLevel good = Level(EC, 4, 2, 0, 4096);
    struct Case {
        const char* name;
        ProtectList levels;
        uint32_t cnt;
    };
    // Copies the good level and lets the case change it, so a refusal can be traced to the one
    // thing the row names. Each row gets its own copy and rows cannot affect each other.
    auto with = [&](const std::function<void(ProtectLevel&)>& f) {
        ProtectLevel l = good;
        f(l);
        return ProtectList{l};
    };
    const Case cases[] = {
        {"no level", {}, 0},
        {"two levels", {good, good}, 2},
        {"invalid policy", with([](ProtectLevel& l) { l.protect_policy = ::store::PROTECT_POLICY_INVALID; }), 1},
        {"policy 3", with([](ProtectLevel& l) { l.protect_policy = 3; }), 1},
        {"EC_ZQV", with([](ProtectLevel& l) { l.ec_type = ::store::EC_ZQV; }), 1},
        {"ec_type 9", with([](ProtectLevel& l) { l.ec_type = 9; }), 1},
        {"unit 0", with([](ProtectLevel& l) { l.stripe_unit_size = 0; }), 1},
        {"REP unit 0", with([](ProtectLevel& l) { l = Level(::store::PROTECT_POLICY_REP, 3, 0, 0, 0); }), 1},
        {"k 1", with([](ProtectLevel& l) { l.data_shard_cnt = 1; }), 1},
        {"m 0", with([](ProtectLevel& l) { l.parity_shard_cnt = 0; }), 1},
        {"k 33 over Vandermonde", with([](ProtectLevel& l) { l.data_shard_cnt = 33; }), 1},
    };
    Pool* p = pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without levels is tried with a null pointer here and with an empty list on the
        // next line. For the other rows the second call shows that a refusal repeats and leaves
        // nothing behind.
        EXPECT_EQ(p->GetPGBackend(PgOf(2, 0), c.cnt == 0 ? nullptr : &c.levels, c.cnt), nullptr);
        EXPECT_EQ(p->GetPGBackend(PgOf(2, 0), &c.levels, c.cnt), nullptr);
        EXPECT_EQ(p->backends(), 0u);
    }
    // A group of another pool is not this pool's to make.
    const ProtectList ok = {good};
    // The top byte of the group id names pool 3, so pool 2 refuses it although the level itself is
    // good.
    EXPECT_EQ(p->GetPGBackend(PgOf(3, 0), &ok, 1), nullptr);
    // The same group succeeds at last with a servable level, which shows that the earlier refusals
    // did not mark it as failed.
    EXPECT_NE(p->GetPGBackend(PgOf(2, 0), &ok, 1), nullptr);
}

// The simulated master serves maps the engine cannot serve; every operation
// that needs a backend is refused before anything is built or sent.
TEST_F(IoEngineTest, AMapTheEngineCannotServeRefusesWhatNeedsABackend) {
    struct Case {
        const char* name;
        std::function<void(::store::PoolProtectInfo*)> edit;
    };
    const Case cases[] = {
        {"EC_ZQV", [](::store::PoolProtectInfo* row) { row->mutable_protect_level(0)->set_ec_type(::store::EC_ZQV); }},
        {"invalid policy",
         [](::store::PoolProtectInfo* row) {
             row->mutable_protect_level(0)->set_protect_policy(::store::PROTECT_POLICY_INVALID);
         }},
        {"unit 0", [](::store::PoolProtectInfo* row) { row->mutable_protect_level(0)->set_stripe_unit_size(0); }},
        {"two levels", [](::store::PoolProtectInfo* row) { *row->add_protect_level() = row->protect_level(0); }},
        {"k 1", [](::store::PoolProtectInfo* row) { row->mutable_protect_level(0)->set_data_shard_cnt(1); }},
    };
    const uint64_t chunk = ChunkOf(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads the scenario so that each case edits a fresh map. Without it the edits would
        // pile up, and a later row could be refused for an earlier row's reason.
        sim_.store().Load(EngineScenario());
        ASSERT_TRUE(sim_.store().EditMap(2, [&](::store::ChunkDistributionMap* m) {
            c.edit(m->mutable_pool()->mutable_protect_table(0));
        }));
        PoolInfo info;
        // Opening still succeeds: the map is accepted as a whole, and the refusal comes later,
        // when something needs a backend.
        ASSERT_EQ(engine_->OpenPool(2, &info), 0);
        Pool* p = pool(2);
        EXPECT_EQ(p->GetPGBackendOfChunk(chunk), nullptr);
        EXPECT_EQ(p->GetStripeWidth(engine_->cdmap()->GetPGIdByChunkId(chunk)), 0u);
        EXPECT_EQ(engine_->GetStripeSizeByChunkId(chunk), 0);
        test::LogCapture log;
        // Returns 0 even though the chunk is not cached. A caller learns that from GetChunk or
        // from the error line, not from the return value.
        EXPECT_EQ(p->AddChunk({chunk}), 0);
        EXPECT_EQ(p->GetChunk(chunk), nullptr);
        EXPECT_TRUE(HasLine(log, kError, " chunk=" + std::to_string(chunk) +
                                        " pool_id=2 its placement group cannot be served, not cached"))
            << log.Text();
        AioAppendChunkContext append;
        append.chunk_id = chunk;
        append.data = Bytes(8);
        // Append and read fail with different codes. An append looks for the cached chunk first
        // and finds none, giving -12302. A read does not depend on the chunk table and fails for
        // want of a backend, giving -12305.
        EXPECT_EQ(engine_->AioAppendChunk(&append), -12302);
        AioReadChunkContext read;
        read.chunk_id = chunk;
        read.length = 1;
        EXPECT_EQ(p->AioReadChunk(&read), -12305);
        AioSparseReadChunkContext sparse;
        sparse.chunk_id = chunk;
        EXPECT_EQ(p->AioSparseReadChunk(&sparse), -12305);
        EXPECT_EQ(p->backends(), 0u);
    }
    for (const auto& r : sim_.store().Log()) EXPECT_EQ(r.face(), sim::MASTER_FACE);  // no server contacted
}

TEST_F(IoEngineTest, AMapChangeRefreshesTheActiveShardsOfTheSameBackend) {
    const uint64_t chunk = ChunkOf(2, 0);
    Pool* p = pool(2);
    ASSERT_EQ(p->AddChunk({chunk}), 0);
    PGBackend* b = p->GetPGBackendOfChunk(chunk);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->active_shards_.size(), 6u);
    // Puts shard 3 of group 0 on vdisk 0, which means no vdisk, so the refresh has to drop it from
    // the active list.
    ASSERT_TRUE(sim_.store().MoveShardToVdisk0(2, 0, 3));
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);  // installs the map, then UpdatePGShards
    EXPECT_EQ(p->GetPGBackend(PgOf(2, 0)), b);
    EXPECT_EQ(p->backends(), 1u);
    std::vector<uint32_t> idx;
    for (const ShardInfoS& s : b->active_shards_) idx.push_back(s.shard_idx);
    // The list closes up over the dropped shard, so position and shard index no longer agree:
    // shard 4 now sits at position 3. Lookups must go by shard_idx, as the next checks on 3, 4 and
    // 9 show.
    EXPECT_EQ(idx, (std::vector<uint32_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(b->GetShardInfoById(3), nullptr);
    ASSERT_NE(b->GetShardInfoById(4), nullptr);
    EXPECT_EQ(b->GetShardInfoById(4)->shard_idx, 4);
    EXPECT_EQ(b->GetShardInfoById(9), nullptr);
    EXPECT_NE(p->GetChunk(chunk), nullptr);  // the chunk table is not touched
    EXPECT_EQ(p->pool_info().pool_ver(), 42u);
}

ShardInfoS Shard(uint8_t idx, uint32_t vdisk) {
    ShardInfoS s;
    s.shard_idx = idx;
    s.vdisk_id = vdisk;
    return s;
}

TEST(PGBackendShards, AnIndexAtOrAboveTheShardCountIsLeftOutAndNothingIsWrittenOutside) {
    // Never initialised; it only gives the pool an owner. Engine and pool are declared before the
    // backend, so they outlive it.
    ChunkClientImpl engine({}, 0, true);
    Pool p(5, &engine);
    RepBackend b(&p, 4096);
    EXPECT_EQ(b.GetShardInfoById(0), nullptr);  // empty list
    ListingMap map;
    map.count = 3;
    // With a count of 3, index 7 and index 3 are both out of range (3 is the first bad one) and
    // index 1 has vdisk 0. Shards 0 and 2 remain, in index order although listed the other way
    // round: vdisks 20 and 23.
    map.listed = {Shard(2, 23), Shard(7, 27), Shard(0, 20), Shard(3, 24), Shard(1, 0)};
    test::LogCapture log;
    b.UpdateActiveShardInfo(PgOf(5, 0), &map);
    ASSERT_EQ(b.active_shards_.size(), 2u);
    EXPECT_EQ(b.active_shards_[0].vdisk_id, 20u);
    EXPECT_EQ(b.active_shards_[1].vdisk_id, 23u);
    EXPECT_EQ(b.GetShardInfoById(1), nullptr);  // listed without a vdisk
    EXPECT_TRUE(HasLine(log, kWarning,
                        "pg_id=" + std::to_string(PgOf(5, 0)) +
                            " lists shard_idx=7 vdisk_id=27 at or above its shard count=3, shard left out"))
        << log.Text();
    // A map that reports no shards leaves the list empty.
    map.count = 0;
    // An update replaces the list instead of merging into it, so the two shards from the first
    // call must not survive.
    map.listed.clear();
    b.UpdateActiveShardInfo(PgOf(5, 0), &map);
    EXPECT_TRUE(b.active_shards_.empty());
}

TEST_F(IoEngineTest, StripeWidthsWithAndWithoutABackend) {
    struct Case {
        uint32_t pool;
        uint32_t width;
    };
    // A replicated stripe is one unit, 65536. An erasure-coded stripe is k units: 4 * 4096 = 16384
    // and 4 * 65536 = 262144.
    for (const Case& c : {Case{2, 16384}, Case{1, 65536}, Case{3, 262144}}) {
        SCOPED_TRACE(c.pool);
        const uint32_t pg = PgOf(c.pool, 2);
        // Asked twice, before and after the backend exists. The first answer comes from the map
        // and the second may come from the backend, and both must agree or the width of a group
        // would depend on when it was asked.
        EXPECT_EQ(pool(c.pool)->GetStripeWidth(pg), c.width);
        EXPECT_EQ(pool(c.pool)->backends(), 0u);  // the query makes none
        ASSERT_NE(pool(c.pool)->GetPGBackend(pg, LevelsOf(pg), 1), nullptr);
        EXPECT_EQ(pool(c.pool)->GetStripeWidth(pg), c.width);
        EXPECT_EQ(engine_->GetStripeSizeByChunkId(ChunkOf(c.pool, 2)), static_cast<int>(c.width));
    }
    EXPECT_EQ(pool(9)->GetStripeWidth(PgOf(9, 0)), 0u);  // no map
}

// --- allocation

TEST_F(IoEngineTest, AnAsynchronousAllocationCachesTheMastersIdsShuffled) {
    AioAllocChunkContext ctx = AioAlloc(1, 16);
    EXPECT_EQ(ctx.ret, 0);
    ASSERT_EQ(ctx.chunk_ids.size(), 16u);
    // Sixteen ids in random order come out ascending about once in 2 * 10^13 shuffles, so a sorted
    // result practically means no shuffle took place. The set on the next line shows that
    // shuffling neither lost nor repeated an id.
    EXPECT_FALSE(std::is_sorted(ctx.chunk_ids.begin(), ctx.chunk_ids.end()));  // the master's order is ascending
    EXPECT_EQ(std::set<uint64_t>(ctx.chunk_ids.begin(), ctx.chunk_ids.end()).size(), 16u);
    for (const uint64_t id : ctx.chunk_ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(GetPoolId(id), 1u);
        Chunk* c = pool(1)->GetChunk(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->chunk_id_, id);
        EXPECT_EQ(c->writed_length_, 0u);
        EXPECT_EQ(c->max_chunk_length_, kChunkSize);
        EXPECT_NE(c->timer_id_, 0u);
        EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(c->timer_id_));
        // GetType and alloc_type_ number the kinds in opposite ways: a replicated chunk has type 2
        // and alloc type 1, an erasure-coded one type 1 and alloc type 2. Never compare one with
        // the other.
        EXPECT_EQ(c->GetType(), 2);
        EXPECT_EQ(c->alloc_type_, 1u);
        EXPECT_EQ(c->is_appending_ + c->last_append_error_, 0);
        EXPECT_EQ(c->GetDataCache(), nullptr);
        EXPECT_EQ(c->GetWritingMetaCache(), nullptr);
    }
    EXPECT_EQ(engine_->rep_num, 16u);
    EXPECT_EQ(pool(1)->cached_chunks(), 16u);
}

TEST_F(IoEngineTest, ABlockingAllocationKeepsTheMastersOrder) {
    // The leading 42 shows that the call appends to the caller's vector and does not clear it.
    // That is why the order check and the loop below start at element 1.
    std::vector<uint64_t> ids{42};
    ASSERT_EQ(engine_->AllocChunk(2, 8, &ids), 0);
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids[0], 42u);
    EXPECT_TRUE(std::is_sorted(ids.begin() + 1, ids.end()));
    for (size_t i = 1; i < ids.size(); ++i) {
        Chunk* c = pool(2)->GetChunk(ids[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetType(), 1);
        EXPECT_EQ(c->alloc_type_, 2u);
    }
    EXPECT_EQ(engine_->ec_num, 8u);
}

TEST_F(IoEngineTest, APartialAnswerCachesItsIdsAFailedOneWithoutIdsNone) {
    // Three ids are held back per request: the request for 8 yields 5 and the later one for 4
    // yields 1. Ids that did arrive are cached despite the error code, since the master has handed
    // them out.
    AddRule(12208, 3);
    std::vector<uint64_t> ids;
    EXPECT_EQ(engine_->AllocChunk(1, 8, &ids), -12208);
    ASSERT_EQ(ids.size(), 5u);
    for (const uint64_t id : ids) EXPECT_NE(pool(1)->GetChunk(id), nullptr);
    AioAllocChunkContext ctx = AioAlloc(1, 4);
    EXPECT_EQ(ctx.ret, -12208);
    ASSERT_EQ(ctx.chunk_ids.size(), 1u);
    EXPECT_NE(pool(1)->GetChunk(ctx.chunk_ids[0]), nullptr);

    // Removes the first rule so that it cannot answer in place of the second, which holds back all
    // 8 ids.
    sim_.store().ClearRules();
    AddRule(12208, 8);
    ids.clear();
    EXPECT_EQ(engine_->AllocChunk(1, 8, &ids), -12208);
    EXPECT_TRUE(ids.empty());
    ctx = AioAlloc(1, 8);
    EXPECT_EQ(ctx.ret, -12208);
    EXPECT_TRUE(ctx.chunk_ids.empty());
    // The 5 and 1 chunks of the partial answers. The two answers without ids added nothing.
    EXPECT_EQ(pool(1)->cached_chunks(), 6u);
}

TEST_F(IoEngineTest, AStoppedMasterGivesConnectFail) {
    // An empty string means the stop succeeded; otherwise it carries the error text. The same
    // holds for StartServerRpc.
    ASSERT_EQ(sim_.store().StopMaster(0), "");
    std::vector<uint64_t> ids;
    test::LogCapture log;
    EXPECT_EQ(engine_->AllocChunk(1, 2, &ids), -12308);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(HasLine(log, kWarning, "AllocChunk error, ret = -12308 pool_id= 1")) << log.Text();
    AioAllocChunkContext ctx = AioAlloc(1, 2);
    EXPECT_EQ(ctx.ret, -12308);
    EXPECT_TRUE(ctx.chunk_ids.empty());
    EXPECT_EQ(pool(1)->cached_chunks(), 0u);
}

// --- the chunk table and the append state

TEST_F(IoEngineTest, ECCachesAreSizedFromTheLevelAndMadeOnTheFirstAppendAttempt) {
    const uint64_t a = ChunkOf(2, 0), b = ChunkOf(2, 1), r = ChunkOf(1, 0);
    ASSERT_EQ(pool(2)->AddChunk({a, b}), 0);
    ASSERT_EQ(pool(1)->AddChunk({r}), 0);
    for (uint64_t id : {a, b}) {
        Chunk* c = pool(2)->GetChunk(id);
        ASSERT_NE(c, nullptr);
        for (CacheSlice* s : {c->GetDataCache(), c->GetWritingDataCache()}) {
            // 24576 is 6 * 4096, room for one unit per shard of a 4 + 2 stripe. The meta caches
            // hold 6 * 64 = 384, with 64 = 4096 >> 6. Capacity is set when the chunk is cached,
            // while the buffer stays null so that idle chunks cost no memory.
            EXPECT_EQ(s->Capacity(), 24576u);
            EXPECT_EQ(s->Buffer(), nullptr);
        }
        for (CacheSlice* s : {c->GetMetaCache(), c->GetWritingMetaCache()}) {
            EXPECT_EQ(s->Capacity(), 384u);
            EXPECT_EQ(s->Buffer(), nullptr);
        }
    }
    Chunk* rep = pool(1)->GetChunk(r);
    EXPECT_EQ(rep->GetDataCache(), nullptr);
    EXPECT_EQ(rep->GetMetaCache(), nullptr);
    EXPECT_EQ(rep->GetWritingDataCache(), nullptr);
    EXPECT_EQ(rep->GetWritingMetaCache(), nullptr);
    EXPECT_EQ(engine_->seg_num, 0u);
    EXPECT_EQ(engine_->seg_mem, 0u);

    // A chunk has a data and a meta cache, each in a current and a writing version: four segments,
    // 2 * 24960 = 49920 bytes. seg_num and seg_mem count these over the whole engine.
    const uint64_t per_chunk = 2 * (24576 + 384);
    AioAppendChunkContext sent;
    sent.chunk_id = a;
    sent.data = Bytes(100);
    int called = 0;
    sent.arg = &called;
    sent.callback = [](AioAppendChunkContext* x) { ++*static_cast<int*>(x->arg); };
    EXPECT_EQ(pool(2)->AioAppendChunk(&sent), 0);  // admitted and sent; no chunk server listens
    EXPECT_EQ(engine_->seg_num, 4u);
    EXPECT_EQ(engine_->seg_mem, per_chunk);
    RunUntil([&] { return called == 1; });
    EXPECT_EQ(sent.ret, -12306);
    AioAppendChunkContext ctx;
    ctx.data = Bytes(100);
    ctx.chunk_id = b;
    ctx.offset = 5;  // refused, but the attempt makes the buffers
    EXPECT_EQ(pool(2)->AioAppendChunk(&ctx), -12305);
    EXPECT_EQ(engine_->seg_num, 8u);
    EXPECT_EQ(engine_->seg_mem, 2 * per_chunk);
    Chunk* c = pool(2)->GetChunk(b);
    for (CacheSlice* s : {c->GetDataCache(), c->GetMetaCache(), c->GetWritingDataCache(), c->GetWritingMetaCache()}) {
        ASSERT_NE(s->Buffer(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s->Buffer()) % 64, 0u);
        EXPECT_EQ(s->Length(), 0u);
    }
    EXPECT_EQ(pool(2)->AioAppendChunk(&ctx), -12305);  // a second attempt makes nothing more
    EXPECT_EQ(engine_->seg_num, 8u);

    // The failed append did not release the buffers; dropping the chunk does. Both ways of
    // dropping, ClearAllocatedChunk and ClearChunk, must give the memory back to the counters.
    EXPECT_EQ(pool(2)->ClearAllocatedChunk(a), 0);
    EXPECT_EQ(engine_->seg_num, 4u);
    EXPECT_EQ(engine_->seg_mem, per_chunk);
    pool(2)->ClearChunk(b);
    EXPECT_EQ(engine_->seg_num, 0u);
    EXPECT_EQ(engine_->seg_mem, 0u);
    EXPECT_EQ(engine_->ec_num, 0u);
    // The replicated chunk is still cached. It never owned buffers, so it never showed in the
    // segment counters.
    EXPECT_EQ(engine_->rep_num, 1u);
}

// Chunk states set up directly; each row's expected code, in the order the
// checks run. Both kinds share them.
TEST_F(IoEngineTest, AdmissionRefusesInItsOrderAndChangesNothing) {
    // As an offset, this value means append at the current end, so the comparison with the written
    // length is skipped.
    constexpr uint32_t kAtEnd = 0xFFFFFFFFu;
    struct Row {
        const char* name;
        uint64_t written;
        uint32_t offset;
        size_t data;
        uint8_t appending;
        uint8_t failed;
        int code;  // kAdmitted: started
    };
    // Admitted: the append starts (no chunk server answers here: it ends in
    // -12306).
    constexpr int kAdmitted = 1;
    // Rows with several reasons for refusal pin the order. Offset 7, 1 MiB of data, appending and
    // failed together give -12305; with the offset right it is -12304, with the length right
    // -12303, and with no append running -12312. The maximum is inclusive: 1048566 + 10 = 1048576
    // is admitted, 1048566 + 11 is not.
    const Row rows[] = {
        {"at the end", 100, kAtEnd, 10, 0, 0, kAdmitted},
        {"offset equal", 100, 100, 10, 0, 0, kAdmitted},
        {"offset differs", 100, 99, 10, 0, 0, -12305},
        {"offset past the length", 100, 101, 10, 0, 0, -12305},
        {"exactly the maximum", kChunkSize - 10, kAtEnd, 10, 0, 0, kAdmitted},
        {"one byte more", kChunkSize - 10, kAtEnd, 11, 0, 0, -12304},
        {"appending", 100, kAtEnd, 10, 1, 0, -12303},
        {"failed", 100, kAtEnd, 10, 0, 1, -12312},
        {"offset before the rest", 100, 7, kChunkSize, 1, 1, -12305},
        {"length before appending", 100, kAtEnd, kChunkSize, 1, 1, -12304},
        {"appending before failed", 100, kAtEnd, 10, 1, 1, -12303},
        {"empty data before the chunk's checks", 100, 7, 0, 1, 1, -12305},
    };
    common::ScopedTestClock clock;
    for (uint64_t pool_id : {1, 2}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << "pool " << pool_id << ": " << row.name);
            const uint64_t id = ChunkOf(pool_id, 3);
            Pool* p = pool(pool_id);
            ASSERT_EQ(p->AddChunk({id}), 0);
            Chunk* c = p->GetChunk(id);
            // The state is written straight into the chunk. For pool 2 the cached tail set below
            // must fit the written length, as a real append would leave it: 100 % 16384 = 100, and
            // 1048566 % 16384 = 16374.
            c->writed_length_ = row.written;
            c->is_appending_ = row.appending;
            c->last_append_error_ = row.failed;
            // An erasure-coded chunk caches its unfinished stripe.
            if (pool_id == 2) c->GetDataCache()->length_ = row.written % 16384;
            const uint64_t timer = c->timer_id_;
            // Moves time so that a restarted deadline differs from the first one. Without this
            // step the timestamp check below could not tell a new timer from the old one.
            clock.Advance(10 * kMs);
            AioAppendChunkContext ctx;
            ctx.chunk_id = id;
            ctx.offset = row.offset;
            ctx.data = Bytes(row.data);
            int called = 0;
            ctx.arg = &called;
            ctx.callback = [](AioAppendChunkContext* x) { ++*static_cast<int*>(x->arg); };
            const bool started = row.code == kAdmitted;
            // A started append returns 0 at once and reports its real outcome through the
            // callback. A refused one returns its code and never calls back.
            EXPECT_EQ(engine_->AioAppendChunk(&ctx), started ? 0 : row.code);
            ASSERT_EQ(p->GetChunk(id), c);
            EXPECT_EQ(c->writed_length_, row.written);
            EXPECT_EQ(c->is_appending_, started ? 1 : row.appending);
            EXPECT_EQ(c->last_append_error_, row.failed);
            // Nothing has been pumped yet, so length and ret are untouched in both cases. A
            // refusal must not write into the context either.
            EXPECT_EQ(ctx.length, 0u);
            EXPECT_EQ(ctx.ret, 0);
            // Every attempt restarts the idle time.
            EXPECT_NE(c->timer_id_, timer);
            EXPECT_FALSE(common::LocalTimer::GetInstance()->Exist(timer));
            EXPECT_EQ(common::LocalTimer::GetInstance()->GetTimestampNs(c->timer_id_),
                      clock.Now() + kIdleMs * kMs);
            // Over RPC to chunk servers nobody runs: each call fails on its own time.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The body runs at least once, so a refused append also gets a completion step in
            // which a stray callback would show up.
            do engine_->ProcessCompletion(16);
            while (started && called == 0 && std::chrono::steady_clock::now() < until);
            EXPECT_EQ(called, started ? 1 : 0);
            if (started) {
                EXPECT_EQ(ctx.ret, -12306);
                EXPECT_EQ(c->writed_length_, row.written);
                EXPECT_EQ(c->is_appending_, 0);
                // A failed append leaves this mark on the chunk while the written length stays as
                // it was. With the mark set, later appends are refused with -12312 until the chunk
                // is dropped.
                EXPECT_EQ(c->last_append_error_, 1);
            }
            // Some rows set the flag by hand and no reply will clear it. Clearing would then be
            // refused with -12307, and the next row would meet the old chunk again.
            c->is_appending_ = 0;
            EXPECT_EQ(p->ClearAllocatedChunk(id), 0);
        }
    }
    // Not cached.
    AioAppendChunkContext ctx;
    ctx.chunk_id = ChunkOf(1, 77);
    ctx.data = Bytes(1);
    test::LogCapture log;
    EXPECT_EQ(engine_->AioAppendChunk(&ctx), -12302);
    EXPECT_TRUE(HasLine(log, kWarning,
                        " chunk=" + std::to_string(ctx.chunk_id) +
                            ", chunk info not cached, can not append, Reason maybe: chunk is 24h not append, "
                            "chunk is sealed, chunk is deleted"))
        << log.Text();
}

TEST_F(IoEngineTest, AdmissionLinesNameTheChunkAndTheValues) {
    const uint64_t id = ChunkOf(1, 1);
    ASSERT_EQ(pool(1)->AddChunk({id}), 0);
    Chunk* c = pool(1)->GetChunk(id);
    c->writed_length_ = 100;
    const std::string head = " chunk=" + std::to_string(id);
    test::LogCapture log;
    AioAppendChunkContext ctx;
    ctx.chunk_id = id;
    ctx.offset = 99;
    ctx.data = Bytes(10);
    // Return codes are ignored here, as the test compares only the warnings. The final check on
    // the full list also proves that each refusal writes exactly one line.
    pool(1)->AioAppendChunk(&ctx);
    ctx.offset = 0xFFFFFFFFu;
    ctx.data = Bytes(kChunkSize);
    pool(1)->AioAppendChunk(&ctx);
    ctx.data = Bytes(1);
    c->is_appending_ = 1;
    pool(1)->AioAppendChunk(&ctx);
    c->is_appending_ = 0;
    c->last_append_error_ = 1;
    pool(1)->AioAppendChunk(&ctx);
    const std::vector<std::string> want = {
        head + " request offset mismatch, can not append writed_length_=100 req offset=99",
        head + " excceed max chunk length, can not append writed_length_=100 will_append_length=1048576 "
               "max_chunk_length=1048576",
        head + " is appending, can not append now",
        head + " last append error, can't append now",
    };
    EXPECT_EQ(Bodies(log, kWarning), want);
}

// The segment list's checks, in their order, on the REP pool (chunk size
// 1 MiB, limits 256 segments and 2 MiB).
TEST_F(IoEngineTest, ASparseSegmentListIsCheckedInItsOrder) {
    using Segs = std::vector<std::pair<uint32_t, uint32_t>>;
    const uint64_t chunk = ChunkOf(1, 0);
    const std::string id = std::to_string(chunk);
    // Segments of 16 bytes every 4096, in order and apart. With 257 of them the last ends at 256 *
    // 4096 + 16 = 1048592, past the chunk, so getting the count warning and not -12304 shows that
    // the count is checked first.
    auto many = [](uint32_t n) {
        Segs out;
        for (uint32_t i = 0; i < n; ++i) out.emplace_back(i * 4096, 16);
        return out;
    };
    struct Case {
        const char* name;
        Segs segs;
        int ret;
        std::string warning;  // "": none
        // Rows that leave it out run with 2 MiB. The wrapping row raises it to the 32-bit maximum,
        // so that its first segment of 4294967280 bytes is within the limit and the end check is
        // what refuses the list.
        uint32_t size_limit = 2097152;
    };
    // Each row expects one warning at most, because the check stops at the first reason it finds.
    // Ranges are half open: a segment starting at 100 may follow one that ends at 100, but one
    // starting at 99 overlaps it.
    const Case cases[] = {
        {"256 segments", many(256), 0, ""},
        {"257 segments", many(257), -12305, "sparse read io count is more than 256, chunk_id=" + id},
        // Exactly the size limit passes its test and meets the chunk size.
        {"exactly 2 MiB", {{0, 1 << 20}, {1 << 20, 1 << 20}}, -12304,
         "sparse read is exceed chunk max size 1048576, chunk_id=" + id + ", pre_end=2097152"},
        {"2 MiB and a byte", {{0, 1 << 20}, {1 << 20, (1 << 20) + 1}}, -12305,
         "sparse read io size is more than 2097152, chunk_id=" + id},
        {"touching", {{0, 100}, {100, 100}}, 0, ""},
        {"overlapping", {{0, 100}, {99, 100}}, -12305,
         "sparse read context is not allow to recover, chunk_id=" + id + ", pre_end=100, offset=99"},
        {"equal offsets", {{100, 10}, {100, 20}}, -12305,
         "sparse read context offset is not in order, chunk_id=" + id + ", pre_start=100, offset=100"},
        {"length 0 after an out-of-order pair", {{200, 10}, {100, 0}}, -12305,
         "sparse read context offset is not in order, chunk_id=" + id + ", pre_start=200, offset=100"},
        {"length 0", {{0, 10}, {20, 0}}, -12305, "sparse read context length is not allow 0, chunk_id=" + id},
        {"the last at the chunk size", {{0, 10}, {(1 << 20) - 10, 10}}, 0, ""},
        {"the last a byte past it", {{0, 10}, {(1 << 20) - 10, 11}}, -12304,
         "sparse read is exceed chunk max size 1048576, chunk_id=" + id + ", pre_end=1048577"},
        // In 32 bits the total (0x10) and the end (0x10) would wrap past both limits.
        {"a total that wraps in 32 bits", {{0, 0xFFFFFFF0u}, {0xFFFFFFF0u, 0x20}}, -12305,
         "sparse read context end is past 4294967295, chunk_id=" + id + ", offset=4294967280, length=32",
         0xFFFFFFFFu},
    };
    Pool* p = pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options_->cc_max_sparse_io_size = c.size_limit;
        // Sized once before any address is taken. The context stores pointers to the elements, and
        // growing the vector later would leave them dangling.
        std::vector<SparseSegment> storage(c.segs.size());
        AioSparseReadChunkContext ctx;
        ctx.chunk_id = chunk;
        for (size_t i = 0; i < c.segs.size(); ++i) {
            storage[i].offset = c.segs[i].first;
            storage[i].length = c.segs[i].second;
            ctx.segments.push_back(&storage[i]);
        }
        test::LogCapture log;
        EXPECT_EQ(p->CheckSparseReadContext(&ctx), c.ret);
        const std::vector<std::string> warnings = Bodies(log, kWarning);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << log.Text();
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << log.Text();
        }
    }
    // Puts the limit back so that the calls below run with the normal setting.
    options_->cc_max_sparse_io_size = 2097152;
    // The entry refuses with the check's code and one line of its own; an
    // empty list writes that line alone. Nothing is sent, nothing called.
    AioSparseReadChunkContext empty;
    empty.chunk_id = chunk;
    empty.callback = [](AioSparseReadChunkContext*) { ADD_FAILURE() << "called back"; };
    test::LogCapture log;
    EXPECT_EQ(p->AioSparseReadChunk(&empty), -12305);
    EXPECT_EQ(Bodies(log, kWarning),
              std::vector<std::string>{"check sparse read context failed, chunk_id=" + id + ", res=-12305"});
    // A completion step after the refusal, so that anything wrongly queued would run now and trip
    // the callback or show in the request log.
    engine_->ProcessCompletion(16);
    for (const auto& r : sim_.store().Log()) EXPECT_EQ(r.face(), sim::MASTER_FACE);
}

TEST_F(IoEngineTest, AnIdleChunkLeavesTheTableAndAnAttemptMovesItsDeadline) {
    common::ScopedTestClock clock;
    // Timeline in milliseconds: all three are cached at 0 and due at 1000. The attempt at 600
    // moves a to 1600. At 999 nothing goes, at 1001 b and e go, and at 1601 a goes.
    const uint64_t a = ChunkOf(1, 0), b = ChunkOf(1, 1), e = ChunkOf(2, 2);
    ASSERT_EQ(pool(1)->AddChunk({a, b}), 0);
    ASSERT_EQ(pool(2)->AddChunk({e}), 0);
    clock.Advance(600 * kMs);
    AioAppendChunkContext empty;
    empty.chunk_id = a;
    EXPECT_EQ(pool(1)->AioAppendChunk(&empty), -12305);  // refused, yet the deadline moves
    clock.Advance(399 * kMs);
    engine_->ProcessCompletion(16);
    EXPECT_EQ(pool(1)->cached_chunks(), 2u);
    test::LogCapture log;
    clock.Advance(2 * kMs);  // past b's and e's deadlines (timers of one instant are a nanosecond apart)
    engine_->ProcessCompletion(16);
    EXPECT_EQ(pool(1)->GetChunk(b), nullptr);
    EXPECT_EQ(pool(2)->GetChunk(e), nullptr);
    EXPECT_NE(pool(1)->GetChunk(a), nullptr);
    EXPECT_TRUE(HasLine(log, kInfo, " chunk=" + std::to_string(b) + " not append for 24 hours, will recycle it"));
    // A recycled chunk object is kept in the free store of its kind for reuse, hence one of each.
    EXPECT_EQ(engine_->free_rep_chunks.size(), 1u);
    EXPECT_EQ(engine_->free_ec_chunks.size(), 1u);
    clock.Advance(600 * kMs);
    engine_->ProcessCompletion(16);
    EXPECT_EQ(pool(1)->GetChunk(a), nullptr);
    EXPECT_EQ(engine_->rep_num + engine_->ec_num, 0u);
    // Empty data would be refused with -12305 before the table is looked at. One byte is needed to
    // reach the -12302 that shows the chunk is gone.
    empty.data = Bytes(1);
    EXPECT_EQ(pool(1)->AioAppendChunk(&empty), -12302);
}

TEST_F(IoEngineTest, AnAppendingChunkSurvivesItsTimer) {
    common::ScopedTestClock clock;
    const uint64_t id = ChunkOf(2, 0);
    ASSERT_EQ(pool(2)->AddChunk({id}), 0);
    Chunk* c = pool(2)->GetChunk(id);
    c->is_appending_ = 1;
    clock.Advance(kIdleMs * kMs);
    engine_->ProcessCompletion(16);
    ASSERT_EQ(pool(2)->GetChunk(id), c);
    EXPECT_NE(c->timer_id_, 0u);
    // The timer fired, found the append running and armed itself for another full idle period from
    // now. Without that the chunk would never be recycled once the append ends.
    EXPECT_EQ(common::LocalTimer::GetInstance()->GetTimestampNs(c->timer_id_), clock.Now() + kIdleMs * kMs);
    c->is_appending_ = 0;
    clock.Advance(kIdleMs * kMs);
    engine_->ProcessCompletion(16);
    EXPECT_EQ(pool(2)->GetChunk(id), nullptr);
}

TEST_F(IoEngineTest, ClearingWaitsForTheAppendAndAnUncachedIdChangesNothing) {
    const uint64_t id = ChunkOf(1, 2);
    ASSERT_EQ(pool(1)->AddChunk({id}), 0);
    Chunk* c = pool(1)->GetChunk(id);
    const uint64_t timer = c->timer_id_;
    // Caching the same id again keeps the chunk and its timer.
    c->writed_length_ = 5;
    // Must change nothing: replacing the object would lose the written length and leave a dangling
    // pointer with anyone who holds the chunk.
    ASSERT_EQ(pool(1)->AddChunk({id}), 0);
    EXPECT_EQ(pool(1)->GetChunk(id), c);
    EXPECT_EQ(c->timer_id_, timer);
    EXPECT_EQ(c->writed_length_, 5u);
    EXPECT_EQ(engine_->rep_num, 1u);

    c->is_appending_ = 1;
    test::LogCapture log;
    // Refused while an append runs, because its replies still have to be applied to this chunk.
    // The timer stays armed too, so idle recycling keeps working after the refusal.
    EXPECT_EQ(engine_->ClearAllocatedChunk(id), -12307);
    EXPECT_EQ(pool(1)->GetChunk(id), c);
    EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(timer));
    EXPECT_TRUE(HasLine(log, kWarning, "chunk is appending, chunk id =" + std::to_string(id)));
    c->is_appending_ = 0;
    EXPECT_EQ(engine_->ClearAllocatedChunk(id), 0);
    EXPECT_EQ(pool(1)->GetChunk(id), nullptr);
    // The timer has to go with the chunk, or it would fire later for an object that is already in
    // the free store or in use for another id.
    EXPECT_FALSE(common::LocalTimer::GetInstance()->Exist(timer));

    ASSERT_EQ(pool(1)->AddChunk({ChunkOf(1, 3)}), 0);
    // Clearing an id that is not cached is a success. The counters must not drop, or rep_num would
    // no longer match the table.
    EXPECT_EQ(engine_->ClearAllocatedChunk(id), 0);
    pool(1)->ClearChunk(id);
    EXPECT_EQ(pool(1)->cached_chunks(), 1u);
    EXPECT_EQ(engine_->rep_num, 1u);
}

TEST_F(IoEngineTest, After2048DropsOfOneKindTheNextObjectGoesToTheHeap) {
    std::vector<uint64_t> ids;
    // Runs to kCapacity inclusive, one chunk more than the ring can hold.
    for (uint64_t i = 0; i <= FreeChunkRing::kCapacity; ++i) ids.push_back(ChunkOf(1, 100 + i));
    ASSERT_EQ(pool(1)->AddChunk(ids), 0);
    ASSERT_EQ(pool(1)->cached_chunks(), ids.size());
    EXPECT_EQ(engine_->rep_num, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(pool(1)->ClearAllocatedChunk(ids[i]), 0);
        // Grows by one per drop and stops at the capacity: the last drop finds the ring full and
        // its object is not stored.
        EXPECT_EQ(engine_->free_rep_chunks.size(), std::min<size_t>(i + 1, FreeChunkRing::kCapacity));
    }
    EXPECT_EQ(engine_->rep_num, 0u);
    EXPECT_EQ(engine_->free_ec_chunks.size(), 0u);
    // Caching a chunk takes an object from the ring before allocating, so the ring shrinks by one.
    ASSERT_EQ(pool(1)->AddChunk({ids[0]}), 0);  // from the store
    EXPECT_EQ(engine_->free_rep_chunks.size(), FreeChunkRing::kCapacity - 1);
}

TEST_F(IoEngineTest, ASynchronousFormRefusedAtOnceNeverRunsTheCompletionStep) {
    bool ran = false;
    // A tripwire: the job runs only inside a completion step. If a refused synchronous call pumped
    // completions, other callers' callbacks would run inside it, and ran would already be true.
    ASSERT_TRUE(engine_->SubmitAsyncJob(common::threadpool::detail::MakeTask([&ran] { ran = true; })));
    // An arbitrary value that must survive the refusals, which shows that the out parameter is
    // written only by an append that got started.
    uint32_t length = 99;
    EXPECT_EQ(pool(1)->AppendChunk(ChunkOf(1, 9), Bytes(4), {}, &length), -12302);
    EXPECT_EQ(length, 99u);
    const uint64_t id = ChunkOf(1, 1);
    ASSERT_EQ(pool(1)->AddChunk({id}), 0);
    EXPECT_EQ(pool(1)->AppendChunk(id, {}, {}, &length), -12305);
    // An erasure-coded append with meta off whole units, and an empty read
    // of an erasure-coded chunk, are refused at once.
    const uint64_t ec_id = ChunkOf(2, 1);
    ASSERT_EQ(pool(2)->AddChunk({ec_id}), 0);
    EXPECT_EQ(pool(2)->AppendChunk(ec_id, Bytes(64), Bytes(1), &length), -12305);
    EXPECT_EQ(length, 99u);
    common::IOSlice data = Bytes(3);
    EXPECT_EQ(pool(2)->ReadChunk(ec_id, 0, 0, false, &data, nullptr), -12305);
    EXPECT_EQ(data.size(), 3u);
    EXPECT_FALSE(ran);
    engine_->ProcessCompletion(16);
    EXPECT_TRUE(ran);
}

// --- groups

// A shard request that counts its destruction.
class CountedECRequest : public ECSingleChunkIORequest {
public:
    explicit CountedECRequest(int* destroyed) : destroyed_(destroyed) {
        // Gives the request real data and meta slices. If the group deleted it without running
        // this class's destructor, the memory would leak as well as the count being short.
        const std::string bytes(5000, 'd');
        data_.append(bytes.data(), bytes.size());
        meta_.append(bytes.data(), 64);
    }
    ~CountedECRequest() override { ++*destroyed_; }

private:
    // Points to the test's counter, which must outlive the group that owns this request.
    int* destroyed_;
};

TEST(RequestGroups, IsSuccessByKindAndCounts) {
    struct Row {
        const char* name;
        std::function<ChunkGroupIORequest*()> make;
        uint32_t total, success, min;
        bool want;
    };
    // The first argument separates reads (0) from appends (1), and it decides the success rule. A
    // replicated group and an EC append need every request to succeed, while an EC read needs only
    // min_success_cnt, since any k shards can rebuild the data.
    auto rep = [] { return new RepChunkGroupIORequest(0, 1); };
    auto ec_read = [] { return new ECChunkGroupIORequest(0, 1); };
    auto ec_append = [] { return new ECChunkGroupIORequest(1, 1); };
    // The row with a minimum of 7 shows that an EC append ignores min_success_cnt: 6 of 6 is a
    // success. With a total of 0 every kind succeeds, because nothing is left to wait for.
    const Row rows[] = {
        {"REP two of three", rep, 3, 2, 0, false},
        {"REP three of three", rep, 3, 3, 0, true},
        {"EC read four of six, two outstanding", ec_read, 6, 4, 4, true},
        {"EC read three of six", ec_read, 6, 3, 4, false},
        {"EC read nothing needed", ec_read, 6, 0, 0, true},
        {"EC append five of six", ec_append, 6, 5, 4, false},
        {"EC append six of six", ec_append, 6, 6, 7, true},
        {"EC append 0 of 0", ec_append, 0, 0, 0, true},
        {"REP 0 of 0", rep, 0, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ChunkGroupIORequest> g(row.make());
        g->total_cnt = row.total;
        g->success_cnt = row.success;
        g->fail_cnt = row.total - row.success;
        g->min_success_cnt = row.min;
        EXPECT_EQ(g->IsSuccess(), row.want);
        EXPECT_EQ(g->success_cnt, row.success);  // unchanged
    }
    RepChunkGroupSparseIORequest rs(1);
    rs.total_cnt = 2;
    rs.success_cnt = 1;
    EXPECT_FALSE(rs.IsSuccess());
    ECChunkGroupSparseIORequest es(1);
    es.total_cnt = 6;
    es.success_cnt = 4;
    es.min_success_cnt = 4;
    EXPECT_TRUE(es.IsSuccess());
    ChunkGroupSealRequest seal(1);
    // A group that has counted no requests reports true here; the counts are filled in only
    // afterwards.
    EXPECT_TRUE(seal.SealZero());
    seal.total_cnt = 3;
    seal.success_cnt = 2;
    EXPECT_FALSE(seal.IsSuccess());
}

TEST(RequestGroups, AddRulesOfEveryKind) {
    ECChunkGroupIORequest io(0, 9);
    std::vector<SingleChunkIORequest*> added;
    for (int i = 0; i < 3; ++i) {
        added.push_back(new ECSingleChunkIORequest());
        // A wrong index set beforehand, to show that the group overwrites it with the position in
        // its list. Replies find their slot by this number.
        added.back()->index_ = 77;
        io.AddSingleChunkIORequest(added.back());
    }
    EXPECT_EQ(io.TotalCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(io.GetSingleChunkIORequest(i), added[i]);
        EXPECT_EQ(added[i]->index_, i);
        EXPECT_EQ(added[i]->group_, &io);
    }
    ChunkGroupQueryRequest query(9);
    std::vector<SingleChunkQueryRequest*> queries;
    for (int i = 0; i < 3; ++i) {
        queries.push_back(new SingleChunkQueryRequest());
        queries.back()->index_ = 77;
        query.AddSingleChunkQueryRequest(queries.back());
    }
    EXPECT_EQ(query.total_cnt, 3u);
    EXPECT_EQ(query.GetSingleChunkQueryRequest(2), queries[2]);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(queries[i]->index_, i);
        EXPECT_EQ(queries[i]->group_, &query);
    }
    // Sparse: counted, neither index nor group set by the group.
    ECChunkGroupSparseIORequest sparse(9);
    // A sparse request keeps a null group pointer after being added, so whoever builds it has to
    // set the link itself.
    auto* s = new SparseChunkIORequest();
    sparse.AddSparseIORequest(s);
    EXPECT_EQ(sparse.SparseIORequestNum(), 1u);
    EXPECT_EQ(sparse.GetSparseIORequest(0), s);
    EXPECT_EQ(s->group_, nullptr);
    // Seal and delete: the group set, the builder's index kept.
    ChunkGroupSealRequest seal(9);
    auto* sr = new SingleChunkSealRequest();
    sr->index_ = 5;
    seal.AddSingleChunkSealRequest(sr);
    EXPECT_EQ(seal.total_cnt, 1u);
    EXPECT_EQ(sr->group_, &seal);
    EXPECT_EQ(sr->index_, 5u);
    EXPECT_EQ(seal.GetSingleChunkSealRequest(0), sr);
    ChunkGroupDeleteRequest del(9);
    auto* dr = new SingleChunkDeleteRequest();
    dr->index_ = 6;
    del.AddSingleChunkDeleteRequest(dr);
    // Pushed past the add method, so total_cnt stays 1: the count follows the adds, not the length
    // of the list.
    del.sck_delete_req_list_.push_back(nullptr);  // skipped by the destructor
    EXPECT_EQ(del.total_cnt, 1u);
    EXPECT_EQ(dr->group_, &del);
    EXPECT_EQ(dr->index_, 6u);
    EXPECT_EQ(del.GetSingleChunkDeleteRequest(0), dr);
}

// The check's report goes to standard output; the child sends it to stderr.
void ExpectCheckFails(const std::function<void()>& f, const std::string& list) {
    // The statement runs in a child process, and the pattern is matched against the child's
    // stderr. Stdout is flushed first so that buffered text does not end up in the redirected
    // stream. The list name goes into the pattern unescaped, which works because it is a plain
    // identifier.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            f();
        },
        ::testing::KilledBySignal(SIGABRT), "tevo abort `i < " + list + "\\.size\\(\\)' failed");
}

TEST(RequestGroups, AnIndexPastTheListFailsItsCheck) {
    // Starts the child by running the test binary again instead of only forking, which is needed
    // when other threads may be alive in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RepChunkGroupIORequest io(0, 1);
    io.AddSingleChunkIORequest(new SingleChunkIORequest());
    // One request was added, so index 1 equals the size and is the first invalid one. The lists
    // below are empty, so there index 0 already fails.
    ExpectCheckFails([&] { io.GetSingleChunkIORequest(1); }, "sck_io_req_list_");
    RepChunkGroupSparseIORequest sparse(1);
    ExpectCheckFails([&] { sparse.GetSparseIORequest(0); }, "sparse_req_list_");
    ChunkGroupSealRequest seal(1);
    ExpectCheckFails([&] { seal.GetSingleChunkSealRequest(0); }, "sck_seal_req_list_");
    ChunkGroupQueryRequest query(1);
    ExpectCheckFails([&] { query.GetSingleChunkQueryRequest(0); }, "sck_query_req_list_");
    ChunkGroupDeleteRequest del(1);
    ExpectCheckFails([&] { del.GetSingleChunkDeleteRequest(0); }, "sck_delete_req_list_");
}

TEST(RequestGroups, AGroupDestroysItsECRequestsThroughTheirOwnDestructor) {
    int destroyed = 0;
    std::unique_ptr<ChunkGroupIORequest> g(new ECChunkGroupIORequest(0, 1));
    // The group takes ownership on adding; the test must not delete these requests.
    for (int i = 0; i < 6; ++i) g->AddSingleChunkIORequest(new CountedECRequest(&destroyed));
    g->sck_io_req_list_.push_back(nullptr);  // skipped
    g.reset();
    EXPECT_EQ(destroyed, 6);  // and LSan finds their slices released
    auto* req = new ECSingleChunkIORequest();
    EXPECT_EQ(req->GetReqType(), 2);
    req->req_type_ = 3;
    // The EC request stores an extent length, while the plain one ignores the setter and keeps
    // reporting 0. Code holding a base pointer therefore cannot assume that a value it set can be
    // read back.
    req->SetExtentLength(12);
    EXPECT_EQ(req->GetExtentLength(), 12u);
    SingleChunkIORequest plain;
    plain.SetExtentLength(12);
    EXPECT_EQ(plain.GetExtentLength(), 0u);
    EXPECT_EQ(plain.GetReqType(), 1);
    // Deletes through the base type and reads the type through it too, so both the destructor and
    // GetReqType must be virtual for this to give 3.
    std::unique_ptr<SingleChunkIORequest> base(req);
    EXPECT_EQ(base->GetReqType(), 3);
}

TEST_F(IoEngineTest, ASealRetryCancelledSendsNothingAndOneThatFiresTakesTheReplyRoad) {
    common::ScopedTestClock clock;
    auto* group = new ChunkGroupSealRequest(ChunkOf(1, 1));
    for (int i = 0; i < 2; ++i) {
        auto* r = new SingleChunkSealRequest();
        r->chunk_id_ = group->chunk_id;
        // Set by hand because a seal group keeps the builder's index and does not assign one.
        r->index_ = static_cast<uint32_t>(i);
        group->AddSingleChunkSealRequest(r);
    }
    AioSealChunkContext ctx;
    ctx.chunk_id = group->chunk_id;
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    auto* cancelled = new RetrySealContext(&ctx, group, engine_.get(), 0);
    cancelled->timer_id_ = timer->StartTimer(1000, cancelled);
    // Cancelling frees the retry context but not the group, which the second context below uses
    // again.
    timer->CancelTimer(cancelled->timer_id_);  // frees it (LSan)
    clock.Advance(2000 * kMs);
    // The clock is well past the 1000 ms delay, so a timer that survived the cancel would fire in
    // this step.
    EXPECT_EQ(engine_->ProcessCompletion(16), 0u);

    // Started at shard index 1, which the expected warning names.
    auto* fired = new RetrySealContext(&ctx, group, engine_.get(), 1);
    fired->timer_id_ = timer->StartTimer(1000, fired);
    test::LogCapture log;
    clock.Advance(1000 * kMs);
    EXPECT_EQ(engine_->ProcessCompletion(16), 0u);  // fires now; its reply is queued for the next step
    EXPECT_TRUE(HasLine(log, kWarning,
                        " AioSealChunk error, ret =-12308 chunk_id=" + std::to_string(group->chunk_id) + " index=1"))
        << log.Text();
    EXPECT_EQ(engine_->ProcessCompletion(16), 1u);
    // That reply scheduled the next retry: the pool cancels it when it goes
    // and frees the group with it (LeakSanitizer checks).
}

// An append reply whose chunk is no longer cached is counted, and the last
// one completes the append with -12302 and frees its record (LeakSanitizer
// checks), over either reply road; nothing is applied to another chunk.
TEST_F(IoEngineTest, AppendRepliesWithoutTheirCachedChunkCompleteTheAppendWithAnError) {
    struct Seen {
        int calls = 0;
        int ret = 0;
    };
    const auto record = [](AioAppendChunkContext* c) {
        auto* seen = static_cast<Seen*>(c->arg);
        ++seen->calls;
        seen->ret = c->ret;
    };
    // A cached chunk in the same pool. If a reply fell back to some other chunk, its fields would
    // change, and the last two checks would show it.
    const uint64_t other = ChunkOf(1, 7);
    ASSERT_EQ(pool(1)->AddChunk({other}), 0);
    for (const bool rpc : {false, true}) {
        SCOPED_TRACE(rpc);
        Seen seen;
        AioAppendChunkContext ctx;
        ctx.arg = &seen;
        ctx.callback = record;
        // Must be on the heap: the third reply frees it. Nothing may touch the request after the
        // loop.
        auto* req = new ReplicaChunkIORequest();
        req->op_ = OP_APPEND;
        req->chunk_id_ = ChunkOf(1, 5);  // never cached
        req->shard_count_ = 3;
        req->user_ctx_ = &ctx;
        // One failure among three replies. The append still ends with -12302 and not with -12308,
        // because the absent chunk decides the result once the last reply is in.
        for (const int r : {0, -12308, 0}) {
            EXPECT_EQ(seen.calls, 0);
            if (rpc) {
                engine_->HandleAppendChunkResponse(r, req, nullptr, nullptr, 0);
            } else {
                engine_->HandleReplicaAppendReply(r, req);
            }
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.ret, -12302);
    }
    // Erasure-coded: a group in two batches whose first batch (two data
    // shards) has replied ends there.
    Seen seen;
    AioAppendChunkContext ctx;
    ctx.arg = &seen;
    ctx.callback = record;
    auto* group = new ECChunkGroupIORequest(1, ChunkOf(2, 5));
    for (int i = 0; i < 3; ++i) group->AddSingleChunkIORequest(new ECSingleChunkIORequest());
    group->in_batchs = true;
    // Two of the three shards form the first batch. The third request was never sent, so the group
    // must end after two replies; waiting for a third would leave the append open for good.
    group->first_batch_cnt = 2;
    engine_->HandleECAppendReply(0, group->GetSingleChunkIORequest(0), &ctx);
    EXPECT_EQ(seen.calls, 0);
    // The second reply comes in by the other road. Both roads count into the same group, so mixing
    // them still completes it exactly once.
    engine_->HandleAppendECChunkResponse(0, group->GetSingleChunkIORequest(1), nullptr, nullptr, &ctx, 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ret, -12302);
    EXPECT_EQ(pool(1)->GetChunk(other)->is_appending_, 0);  // no other chunk touched
    EXPECT_EQ(pool(1)->GetChunk(other)->writed_length_, 0u);
}

// A backend is kept whatever later levels say; a chunk of its group is then
// left uncached with an error line instead of being made of the other kind.
TEST_F(IoEngineTest, AddChunkOfAGroupWhoseKeptBackendIsOfTheOtherKindLeavesItUncached) {
    Pool* p = pool(2);
    const uint64_t kept = ChunkOf(2, 1);
    const uint64_t fresh = ChunkOf(2, 2);
    // This lookup by chunk creates the group's backend, so group 1 holds an erasure-coded one
    // before the map changes. Group 2 is left without.
    ASSERT_NE(dynamic_cast<ECBackend*>(p->GetPGBackendOfChunk(kept)), nullptr);
    ASSERT_TRUE(sim_.store().EditMap(2, [](::store::ChunkDistributionMap* m) {
        ::store::ProtectLevelInfo* l = m->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0);
        l->set_protect_policy(::store::PROTECT_POLICY_REP);
        // Six copies, so that the replicated level matches the six shards each group of the map
        // lists.
        l->set_data_shard_cnt(6);
        l->set_parity_shard_cnt(0);
    }));
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);
    test::LogCapture log;
    // Returns 0 although one of the two is skipped; a bad chunk does not stop the rest of the
    // list.
    EXPECT_EQ(p->AddChunk({kept, fresh}), 0);
    EXPECT_EQ(p->GetChunk(kept), nullptr);
    EXPECT_TRUE(HasLine(log, kError, " chunk=" + std::to_string(kept) +
                                    " pool_id=2 its placement group's backend is of another kind than its "
                                    "protect level, not cached"))
        << log.Text();
    // A group without a kept backend gets one of the level's kind, and its chunk.
    ASSERT_NE(p->GetChunk(fresh), nullptr);
    EXPECT_EQ(p->GetChunk(fresh)->alloc_type_, Chunk::kRepAlloc);
    EXPECT_NE(dynamic_cast<RepBackend*>(p->GetPGBackendOfChunk(fresh)), nullptr);
    AioAppendChunkContext append;
    append.chunk_id = kept;
    append.data = Bytes(8);
    EXPECT_EQ(engine_->AioAppendChunk(&append), -12302);
}

// A seal whose first shard failed at length 0 waits 1000 ms in the owner
// thread's timer before asking the next shard. The engine going meanwhile
// cancels that retry (and frees its group), so it never fires later on the
// thread against the freed engine (AddressSanitizer would stop the process).
TEST_F(IoEngineTest, ASealRetryStillWaitingIsCancelledWhenTheEngineGoes) {
    // Holds time still, so the retry cannot fire on its own while RunUntil waits in real time for
    // the log line.
    common::ScopedTestClock clock;
    ASSERT_EQ(sim_.store().StartServerRpc(), "");
    PoolInfo info;
    // Opening again fetches addresses that now answer. Without it the seal would fail on the
    // connection instead of with the rule's code.
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);  // the shards' control addresses now listen
    sim::Rule fail;
    fail.set_face(sim::RPC_FACE);
    fail.set_op(::store::SEAL);
    fail.set_set_code(true);
    fail.set_code(12305);
    sim_.store().AddRule(fail);
    int callbacks = 0;
    AioSealChunkContext ctx;
    ctx.chunk_id = ChunkOf(1, 3);
    ctx.arg = &callbacks;
    ctx.callback = [](AioSealChunkContext* c) { ++*static_cast<int*>(c->arg); };
    test::LogCapture log;
    ASSERT_EQ(engine_->AioSealChunk(&ctx), 0);
    const std::string waiting = " will retry seal at next shard after 1000ms chunk_id=" + std::to_string(ctx.chunk_id);
    RunUntil([&] { return HasLine(log, kInfo, waiting); });
    engine_.reset();
    clock.Advance(2000 * kMs);
    // Drives the timer directly, as there is no engine left to pump it.
    common::LocalTimer::GetInstance()->Process();
    // The caller of a cancelled seal gets no callback, so it must not wait for one once it has
    // destroyed the engine.
    EXPECT_EQ(callbacks, 0);
    size_t seals = 0;
    for (const auto& r : sim_.store().Log()) seals += r.face() == sim::RPC_FACE ? 1 : 0;
    EXPECT_EQ(seals, 1u);  // the next shard was never asked
}

// The same with the engine destroyed on another thread (as the stream file
// system client may): the retry waits in the owner thread's timer, and when
// that fires later it finds its engine gone and sends nothing.
TEST_F(IoEngineTest, ASealRetryOfAnEngineDestroyedOnAnotherThreadSendsNothing) {
    common::ScopedTestClock clock;
    ASSERT_EQ(sim_.store().StartServerRpc(), "");
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    sim::Rule fail;
    fail.set_face(sim::RPC_FACE);
    fail.set_op(::store::SEAL);
    fail.set_set_code(true);
    fail.set_code(12305);
    sim_.store().AddRule(fail);
    int callbacks = 0;
    AioSealChunkContext ctx;
    ctx.chunk_id = ChunkOf(1, 3);
    ctx.arg = &callbacks;
    ctx.callback = [](AioSealChunkContext* c) { ++*static_cast<int*>(c->arg); };
    test::LogCapture log;
    ASSERT_EQ(engine_->AioSealChunk(&ctx), 0);
    const std::string waiting = " will retry seal at next shard after 1000ms chunk_id=" + std::to_string(ctx.chunk_id);
    RunUntil([&] { return HasLine(log, kInfo, waiting); });
    // Joined at once, so the engine is completely gone before the clock moves. The other thread
    // cannot reach this thread's timer, so the retry stays armed here and has to notice the loss
    // itself when it fires.
    std::thread([this] { engine_.reset(); }).join();
    clock.Advance(2000 * kMs);
    common::LocalTimer::GetInstance()->Process();
    EXPECT_EQ(callbacks, 0);
    size_t seals = 0;
    for (const auto& r : sim_.store().Log()) seals += r.face() == sim::RPC_FACE ? 1 : 0;
    EXPECT_EQ(seals, 1u);
}

// An erasure-coded append completes through the backend it was planned on,
// whatever the map says by then: here a refresh doubles the PG count (the
// new groups not yet available), so the chunk's group by the new map has no
// backend, while the append's replies are still owed (the old code stopped
// the process on the width check).
TEST_F(IoEngineTest, AnECAppendInFlightCompletesOnItsPlannedGroupAfterARefreshChangesThePGCount) {
    ASSERT_EQ(sim_.store().StartServerRpc(), "");
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);  // the shards' control addresses now listen
    const uint64_t chunk = ChunkOf(2, 5);       // group 1 of 4, group 5 of 8
    ASSERT_EQ(pool(2)->AddChunk({chunk}), 0);
    int callbacks = 0;
    AioAppendChunkContext append;
    append.chunk_id = chunk;
    // 16384 bytes fill the stripe exactly, so no partial stripe is left in the chunk's cache and
    // the whole length counts as written.
    append.data = Bytes(4 * 4096);  // one whole stripe
    append.arg = &callbacks;
    append.callback = [](AioAppendChunkContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioAppendChunk(&append), 0);
    // Its replies are handled only by the completion step, after the refresh.
    ASSERT_TRUE(sim_.store().EditMap(2, [](::store::ChunkDistributionMap* m) {
        m->mutable_pool()->set_total_pg_cnt(8);
        // Only the first four groups can be used, so group 5, where the new map puts the chunk,
        // exists in the count but has no backend.
        m->mutable_pool()->set_avail_pg_cnt(4);
    }));
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);
    ASSERT_EQ(engine_->cdmap()->GetPGIdByChunkId(chunk), PgOf(2, 5));
    EXPECT_EQ(pool(2)->GetPGBackend(PgOf(2, 5)), nullptr);
    // The replies arrive after the map has changed. Looking the backend up again by chunk id would
    // find none, so the append has to use what was planned when it was sent.
    RunUntil([&] { return callbacks == 1; });
    EXPECT_EQ(append.ret, 0);
    EXPECT_EQ(append.length, 4u * 4096);
    EXPECT_EQ(pool(2)->GetChunk(chunk)->writed_length_, 4u * 4096);
}

// A valid map may lower a pool's PG count. Backends of groups it no longer
// has are kept without refresh (asking the map about them would stop the
// process), and chunks are placed by the new map: here groups i and i + 2
// of pool 1 lie on the same vdisks, so the chunks written before stay
// readable. Lowered by the periodic refresh (4 to 2), then by an open (2 to 1).
TEST_F(IoEngineTest, AMapLoweringThePGCountKeepsTheProcessAndTheChunksReadable) {
    ASSERT_EQ(sim_.store().StartServerRpc(), "");
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);  // the shards' control addresses now listen
    Pool* p = pool(1);
    const uint64_t chunks[] = {ChunkOf(1, 2), ChunkOf(1, 3)};
    ASSERT_EQ(p->AddChunk({chunks[0], chunks[1]}), 0);
    for (const uint64_t chunk : chunks) {
        int done = 0;
        AioAppendChunkContext append;
        append.chunk_id = chunk;
        // The letter comes from the chunk id, 'c' for low 2 and 'd' for low 3. A read served from
        // the wrong chunk would show up in the content.
        append.data.append(std::string(4096, static_cast<char>('a' + (chunk & 0xF))));
        append.arg = &done;
        append.callback = [](AioAppendChunkContext* c) { ++*static_cast<int*>(c->arg); };
        ASSERT_EQ(engine_->AioAppendChunk(&append), 0);
        RunUntil([&] { return done == 1; });
        ASSERT_EQ(append.ret, 0);
    }
    // The appends made these two backends. They belong to the groups the smaller maps no longer
    // have.
    ASSERT_NE(p->GetPGBackend(PgOf(1, 2)), nullptr);
    ASSERT_NE(p->GetPGBackend(PgOf(1, 3)), nullptr);
    const auto read_back = [&](uint64_t chunk) {
        SCOPED_TRACE(chunk);
        int done = 0;
        AioReadChunkContext read;
        read.chunk_id = chunk;
        read.length = 4096;
        read.arg = &done;
        read.callback = [](AioReadChunkContext* c) { ++*static_cast<int*>(c->arg); };
        ASSERT_EQ(engine_->AioReadChunk(&read), 0);
        RunUntil([&] { return done == 1; });
        EXPECT_EQ(read.ret, 0);
        EXPECT_EQ(read.data.to_string(), std::string(4096, static_cast<char>('a' + (chunk & 0xF))));
    };
    const auto lower_to = [&](uint32_t pg_cnt) {
        // Count and list must shrink together, so groups are removed from the end until the list
        // has pg_cnt entries.
        return sim_.store().EditMap(1, [pg_cnt](::store::ChunkDistributionMap* m) {
            m->mutable_pool()->set_total_pg_cnt(pg_cnt);
            m->mutable_pool()->set_avail_pg_cnt(pg_cnt);
            while (static_cast<uint32_t>(m->pgs_set().pgs_size()) > pg_cnt) m->mutable_pgs_set()->mutable_pgs()->RemoveLast();
        });
    };
    // The periodic ask sees the moved version and refreshes the map.
    ASSERT_TRUE(lower_to(2));
    const uint64_t lowered = sim_.store().Map(1).cdmap_ver();
    // Makes the last ask look long past, so the next completion steps query the master. The wait
    // below ends when the engine has recorded the new map version.
    engine_->last_ask_master_ms = 0;
    RunUntil([&] { return engine_->pool_cdmap_states[1].cdmap_ver == lowered; });
    engine_->last_ask_master_ms = UINT64_MAX;
    // With two groups, low 3 falls in 3 % 2 = 1, and low 2 in group 0.
    EXPECT_EQ(engine_->cdmap()->GetPGIdByChunkId(chunks[1]), PgOf(1, 1));
    for (const uint64_t chunk : chunks) read_back(chunk);
    // An open installs the whole map the same way.
    ASSERT_TRUE(lower_to(1));
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    EXPECT_EQ(engine_->cdmap()->GetPGIdByChunkId(chunks[0]), PgOf(1, 0));
    // Only the first chunk is read back. With one group left both ids map to group 0, which shares
    // its vdisks with the old group 2 but not with group 3, where the second chunk was written.
    read_back(chunks[0]);
    EXPECT_EQ(p->GetPGBackend(PgOf(1, 3)) != nullptr, true) << "kept";
}

}  // namespace
}  // namespace moruk::tevo::store::cc
