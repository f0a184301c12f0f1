// Pools, maps and chunk admission of the engine on the test thread, against
// simulated masters in-process, with recording pools and the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/perf_clock/test_clock.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
namespace sim = chunkstore_sim;
using Strings = std::vector<std::string>;

// Nanoseconds in a millisecond. The test clock counts in nanoseconds while the engine's ask time
// is in milliseconds, so tests multiply to advance the clock and divide to compare.
constexpr uint64_t kMs = 1000000ull;

// Records what reaches it; every operation answers `code[op]` (0 when unset).
class RecordingPool : public Pool {
public:
    RecordingPool(uint64_t id, ChunkClientImpl* e) : Pool(id, e) {}
    // The overrides that count also call the base class, so the pool's record and shards are
    // really updated and the engine sees a working pool.
    int SetPoolInfo(const ::store::PoolInfo& info) override {
        ++set_infos;
        return Pool::SetPoolInfo(info);
    }
    void UpdatePGShards() override {
        ++pg_shard_updates;
        Pool::UpdatePGShards();
    }
    int AioAllocChunk(AioAllocChunkContext*) override { return Call("AioAllocChunk"); }
    int AioDeleteChunk(AioDeleteChunkContext*) override { return Call("AioDeleteChunk"); }
    int AioSealChunk(AioSealChunkContext*) override { return Call("AioSealChunk"); }
    int AioQueryChunk(AioQueryChunkContext*) override { return Call("AioQueryChunk"); }
    int AioReadChunk(AioReadChunkContext* ctx) override {
        // In this mode the failure is posted to the engine's queue instead of being returned;
        // HandleReadChunkResponse then finishes the context on a later step.
        if (fail_reads_through_the_queue) {
            // As the chunk engine does with a shard it cannot send.
            client()->ReceiveReadChunkResponse(-12308, &shard, ctx);
            // Zero tells the caller that the read was accepted and that its result will arrive
            // through the callback.
            return 0;
        }
        return Call("AioReadChunk");
    }
    int AioAppendChunk(AioAppendChunkContext*) override { return Call("AioAppendChunk"); }
    int AioSparseReadChunk(AioSparseReadChunkContext*) override { return Call("AioSparseReadChunk"); }
    int AioSetChunkAttr(AioSetChunkAttrContext*) override { return Call("AioSetChunkAttr"); }
    int AllocChunk(uint32_t, std::vector<uint64_t>*) override { return Call("AllocChunk"); }
    int DeleteChunk(uint64_t) override { return Call("DeleteChunk"); }
    int SealChunk(uint64_t, uint32_t) override { return Call("SealChunk"); }
    int QueryChunk(uint64_t, ChunkInfo*) override { return Call("QueryChunk"); }
    int ReadChunk(uint64_t, uint32_t, uint32_t, bool, common::IOSlice*, common::IOSlice*) override {
        return Call("ReadChunk");
    }
    int AppendChunk(uint64_t, const common::IOSlice&, const common::IOSlice&, uint32_t*) override {
        return Call("AppendChunk");
    }
    int SetChunkAttr(uint64_t, std::map<std::string, std::string>) override { return Call("SetChunkAttr"); }
    // Unlike the plain operations this one still does the base class's work and returns its
    // result; an entry in the code map has no effect on it.
    int ClearAllocatedChunk(uint64_t id) override {
        Call("ClearAllocatedChunk");
        return Pool::ClearAllocatedChunk(id);
    }
    uint32_t GetStripeWidth(uint32_t pg) override {
        Call("GetStripeWidth");
        return Pool::GetStripeWidth(pg);
    }
    void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        Handled("HandleReadChunkResponse", r);
        // The argument is used only in this mode, where it is the context given to AioReadChunk.
        // Other tests post completions with a null argument, which must not be touched.
        if (fail_reads_through_the_queue) {
            auto* ctx = static_cast<AioReadChunkContext*>(arg);
            ctx->ret = r;
            ctx->callback(ctx);
        }
    }
    void HandleSparseReadChunkResponse(int r, SparseChunkIORequest*, void*) override {
        Handled("HandleSparseReadChunkResponse", r);
    }
    void HandleQueryChunkResponse(int r, SingleChunkQueryRequest*, void*) override {
        Handled("HandleQueryChunkResponse", r);
    }
    void HandleDeleteChunkResponse(int r, SingleChunkDeleteRequest*, void*) override {
        Handled("HandleDeleteChunkResponse", r);
    }
    void HandleSealChunkResponse(int r, SingleChunkSealRequest*, void*) override {
        Handled("HandleSealChunkResponse", r);
    }
    // Puts a chunk into the pool's cache without an allocation and returns the cached object, or
    // what GetChunk gives if it was not taken.
    Chunk* Cache(uint64_t chunk_id) {
        AddChunk({chunk_id});
        return GetChunk(chunk_id);
    }

    // Operation names in order of arrival; tests clear it before a call to prove that exactly one
    // operation got through.
    Strings calls;
    // Looked up with the subscript operator, which inserts 0 for an operation without an entry, so
    // the default answer is success.
    std::map<std::string, int> code;
    int set_infos = 0;
    int pg_shard_updates = 0;
    // The handler's name and result joined by a blank, with the thread it ran on, so a test can
    // check both routing and thread.
    std::vector<std::pair<std::string, std::thread::id>> handled;
    bool fail_reads_through_the_queue = false;
    // The queue keeps this request's address until the completion is handled, so it has to be a
    // member and not a local. Its chunk id decides which pool gets the completion, so a test sets
    // it first.
    SingleChunkIORequest shard;

private:
    int Call(const std::string& op) {
        calls.push_back(op);
        return code[op];
    }
    void Handled(const std::string& op, int r) {
        handled.emplace_back(op + " " + std::to_string(r), std::this_thread::get_id());
    }
};

// Pool 1: four groups of an ACTIVE map (version 7), SLA type 0.
// Pool 2: eight groups of which six are held, uncertain reads allowed, SLA type 2.
// Pool 3: no map, SLA type 3.
sim::Scenario Scenario(int masters = 1) {
    sim::Scenario s = OnePoolScenario(masters, 0);
    s.mutable_pools(0)->set_pool_ver(4);
    sim::PoolSpec* p2 = s.add_pools();
    p2->set_pool_id(2);
    p2->set_chunk_size(1 << 20);
    p2->set_total_pg_cnt(8);
    // Six of eight groups make numbers 6 and 7 valid for the pool but absent from the map, which
    // the admission tests use as "not held".
    p2->set_avail_pg_cnt(6);
    p2->set_uncertain_read_flag(1);
    p2->set_sla_type(2);
    p2->set_replicas(1);
    p2->set_cdmap_ver(3);
    sim::PoolSpec* p3 = s.add_pools();
    p3->set_pool_id(3);
    p3->set_chunk_size(1 << 20);
    p3->set_total_pg_cnt(4);
    p3->set_replicas(1);
    p3->set_sla_type(3);
    // Distinct values that the listing test looks for, so a listing that mixed up version and
    // topology id would show.
    p3->set_pool_ver(9);
    p3->set_topo_id(5);
    return s;
}

class PoolTest : public ::testing::Test {
protected:
    explicit PoolTest(int masters = 1) : sim_(Scenario(masters)) {}

    void SetUp() override {
        options_ = TestOptions(sim_.Addresses());
        // The hook runs before Init, so a derived fixture's options are in force from the engine's
        // first request.
        AdjustOptions(options_.get());
        engine_ = std::make_unique<ChunkClientImpl>(sim_.Addresses(), 0, true);
        // The factory has to be in place before the first open, which is when a pool object is
        // made. The map keeps plain pointers that the fixture does not delete; they are for use
        // while the engine lives.
        engine_->SetPoolFactory([this](uint64_t id, ChunkClientImpl* e) -> Pool* {
            auto* p = new RecordingPool(id, e);
            pools_[id] = p;
            return p;
        });
        ASSERT_EQ(engine_->Init(options_.get()), 0);
        // The periodic ask stays out of the way unless a test moves it.
        engine_->last_ask_master_ms = UINT64_MAX;
    }
    // The engine goes first, while the masters and the options it was given by pointer still
    // exist.
    void TearDown() override { engine_.reset(); }
    virtual void AdjustOptions(ChunkClientOptions* /*options*/) {}

    // Drives the engine until pred holds (the masters answer on their own
    // threads); the tasks run.
    uint32_t RunUntil(const std::function<bool()>& pred) {
        uint32_t ran = 0;
        // The deadline is taken from the real clock, so the wait ends after ten seconds even in
        // tests whose own clock stands still.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            // Up to 16 tasks run per round, and the return values are summed. The short sleep
            // after it leaves the masters' threads time to answer.
            ran += engine_->ProcessCompletion(16);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Running out of time is recorded as a failure but does not end the test, so later lines
        // still run and must cope with that.
        EXPECT_TRUE(pred());
        return ran;
    }
    // Drives the engine for a while, for things that must not happen.
    uint32_t RunFor(std::chrono::milliseconds d) {
        uint32_t ran = 0;
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            // The loop has no early exit: to show that something does not happen, the engine must
            // be driven for the whole period.
            ran += engine_->ProcessCompletion(16);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return ran;
    }
    size_t Requests(const std::string& method) {
        size_t n = 0;
        // Counts what the masters received, not what the engine meant to send, so the number can
        // lag until the request arrives; tests therefore wait on it.
        for (const auto& r : sim_.store().Log()) n += r.method() == method;
        return n;
    }

    SimMasters sim_;
    std::unique_ptr<ChunkClientOptions> options_;
    std::unique_ptr<ChunkClientImpl> engine_;
    std::map<uint64_t, RecordingPool*> pools_;
};

// --- opening

TEST_F(PoolTest, OpensFillThePoolRecordAsTheirTableSays) {
    // The name and the topology id are filled in beforehand to show that an open leaves them
    // alone, while the other checked fields are overwritten.
    PoolInfo info;
    info.pool_name = "kept";
    info.topo_id = 77;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    EXPECT_EQ(info.pool_id, 1u);
    EXPECT_EQ(info.pool_ver, 4u);
    EXPECT_EQ(info.pool_name, "kept");
    EXPECT_EQ(info.pool_type, 1u);  // SLA type 0 opens as 1
    EXPECT_EQ(info.chunk_size, 1u << 20);
    EXPECT_EQ(info.available_capacity, 10u);
    EXPECT_EQ(info.total_capacity, 20u);
    EXPECT_EQ(info.topo_id, 77u);
    EXPECT_TRUE(engine_->IsPoolValid(1));
    EXPECT_TRUE(engine_->IsPoolValid(1 + 256));  // only the low 8 bits count
    EXPECT_NE(engine_->cs_client()->impl()->FindDiskAddress(11), nullptr);  // the server client has the map

    AioOpenPoolContext ctx;
    ctx.pool_id = 2;
    // The two forms of open differ here: the blocking one sets the pool's version, the
    // asynchronous one leaves the caller's 55 in place.
    ctx.info.pool_ver = 55;
    int called = 0;
    ctx.arg = &called;
    ctx.callback = [](AioOpenPoolContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioOpenPool(&ctx), 0);
    // The callback must not run inside the call; it needs a later ProcessCompletion, which
    // RunUntil supplies.
    EXPECT_EQ(called, 0);
    RunUntil([&] { return called == 1; });
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.info.pool_id, 2u);
    EXPECT_EQ(ctx.info.pool_ver, 55u);  // kept by the asynchronous open
    EXPECT_EQ(ctx.info.pool_type, 2u);
    EXPECT_TRUE(engine_->IsPoolValid(2));
    EXPECT_EQ(engine_->cdmap()->GetCDMapVer(2), 3u);
    // Opens do not touch the refresh states.
    EXPECT_EQ(engine_->pool_cdmap_states[1].cdmap_ver, 0u);
    EXPECT_FALSE(engine_->pool_cdmap_states[1].updating);
}

TEST_F(PoolTest, TwoOpensMakeOnePoolObjectAndRefreshItsRecordAndShards) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    EXPECT_EQ(engine_->pool_count(), 1u);
    ASSERT_EQ(pools_.size(), 1u);
    // The second open reuses the pool object, so one factory call goes with two updates of the
    // record and two of the shards.
    EXPECT_EQ(pools_[1]->set_infos, 2);
    EXPECT_EQ(pools_[1]->pg_shard_updates, 2);
    EXPECT_EQ(pools_[1]->pool_info().pool_ver(), 4u);
    EXPECT_EQ(engine_->FindPool(1), pools_[1]);
}

TEST_F(PoolTest, ARefusedOpenReturnsTheMastersCodeAndLeavesThePoolClosed) {
    test::LogCapture log;
    PoolInfo info;
    EXPECT_EQ(engine_->OpenPool(9, &info), -12201);
    EXPECT_TRUE(HasLine(log, kWarning, " GetCDMAP failed pool_id=9 ret=-12201")) << log.Text();
    EXPECT_FALSE(engine_->IsPoolValid(9));
    // The codes tell two cases apart: -12201 for a pool the master does not know, -12203 for a
    // known pool that has no map yet.
    EXPECT_EQ(engine_->OpenPool(3, &info), -12203);  // a pool without a map
    AioOpenPoolContext ctx;
    ctx.pool_id = 9;
    int called = 0;
    ctx.arg = &called;
    ctx.callback = [](AioOpenPoolContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioOpenPool(&ctx), 0);
    RunUntil([&] { return called == 1; });
    EXPECT_EQ(ctx.ret, -12201);
    // Neither form of a failed open may leave a pool object behind, since FindPool would then
    // return a pool without a map.
    EXPECT_EQ(engine_->pool_count(), 0u);
}

TEST_F(PoolTest, AnAnswerWithoutThePoolsOwnMapOrWithABrokenOneOpensNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int ret;
    };
    const Case cases[] = {
        {"r 0 without a map",
         [&] {
             // This rule forces success on an answer that carries no usable map, so the engine has
             // to look at the content and not only at the code.
             sim::Rule r;
             r.set_face(sim::MASTER_FACE);
             r.set_method("DealChunkDistributionMapRequest");
             r.set_set_code(true);
             r.set_code(0);
             sim_.store().AddRule(r);
         },
         -12203},
        {"the map of another pool",
         [&] { sim_.store().EditMap(1, [](::store::ChunkDistributionMap* m) { m->mutable_pool()->set_pool_id(2); }); },
         -12203},
        {"a map the distribution map refuses",
         [&] { sim_.store().EditMap(1, [](::store::ChunkDistributionMap* m) { m->mutable_pool()->set_total_pg_cnt(3); }); },
         -12122},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one engine and one simulator. Dropping the rules and loading the
        // scenario again removes the previous case's change before the next one is arranged.
        sim_.store().ClearRules();
        EXPECT_EQ(sim_.store().Load(Scenario()), "");
        c.arrange();
        PoolInfo info;
        EXPECT_EQ(engine_->OpenPool(1, &info), c.ret);
        // The asynchronous open must end in the same code as the blocking one; here the code
        // arrives in the context, while the call itself returns 0.
        AioOpenPoolContext ctx;
        ctx.pool_id = 1;
        int called = 0;
        ctx.arg = &called;
        ctx.callback = [](AioOpenPoolContext* x) { ++*static_cast<int*>(x->arg); };
        ASSERT_EQ(engine_->AioOpenPool(&ctx), 0);
        RunUntil([&] { return called == 1; });
        EXPECT_EQ(ctx.ret, c.ret);
        EXPECT_FALSE(engine_->IsPoolValid(1));
        EXPECT_EQ(engine_->pool_count(), 0u);  // no pool object either
        // Nor did the chunk-server client hear of the map's vdisk.
        EXPECT_EQ(engine_->cs_client()->impl()->FindDiskAddress(11), nullptr);
    }
}

// --- the periodic ask

class AskTest : public PoolTest {
protected:
    AskTest() : PoolTest(2) {}
    // The test clock stands still, so an ask whose answer timed out is never
    // asked again: answers must not time out on a loaded machine.
    void AdjustOptions(ChunkClientOptions* options) override { options->cm_rpc_timeout_ms = 10000; }
    void SetUp() override {
        PoolTest::SetUp();
        // Replaces the value with which the base fixture holds the asks off. The clock is a member
        // and so already in force, and the interval starts at its present time.
        engine_->last_ask_master_ms = clock_.Now() / kMs;
        sim_.store().ClearLog();  // Init's leader search asked too
    }
    // Moves the clock past the interval and drives the engine until both
    // masters were asked, and a little longer; what the answers lead to is
    // awaited by each test.
    void Ask() {
        // The count is taken before the clock moves, so the two new requests, one per master, are
        // told apart from those of earlier rounds.
        const size_t before = Requests("DealAskRequest");
        // 3001 ms is one more than the interval, which has to be exceeded and not just reached.
        clock_.Advance(3001 * kMs);
        engine_->ProcessCompletion(16);
        RunUntil([&] { return Requests("DealAskRequest") >= before + 2; });
        // Some more rounds let answers that are already on their way be handled; this is no
        // guarantee that a following fetch is complete.
        RunFor(std::chrono::milliseconds(30));
    }
    common::ScopedTestClock clock_;
};

TEST_F(AskTest, AsksOnlyWhenMoreThanTheIntervalHasPassed) {
    // Exactly 3000 ms must not trigger an ask, so the comparison is strict; the one millisecond
    // added below makes the difference.
    clock_.Advance(3000 * kMs);
    RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(Requests("DealAskRequest"), 0u);
    clock_.Advance(1 * kMs);
    // A limit of zero tasks still lets the engine check the time and send the ask.
    engine_->ProcessCompletion(0);
    RunUntil([&] { return Requests("DealAskRequest") == 2; });  // every master at once
    // The time of the ask is stored when it is sent, and with the clock standing still no second
    // round follows.
    EXPECT_EQ(engine_->last_ask_master_ms, clock_.Now() / kMs);
    RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(Requests("DealAskRequest"), 2u);
}

TEST_F(AskTest, AMovedVersionIsFetchedOnceAndAnEqualOneNot) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);
    // Opens use the same request as refreshes, so their number is the baseline for the counts
    // below.
    const size_t opens = Requests("DealChunkDistributionMapRequest");
    test::LogCapture log;
    Ask();  // the refresh states hold 0: each listed pool with a map is fetched once
    RunUntil([&] { return engine_->pool_cdmap_states[1].cdmap_ver == 7 && engine_->pool_cdmap_states[2].cdmap_ver == 3; });
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), opens + 2);
    EXPECT_EQ(engine_->pool_cdmap_states[1].cdmap_ver, 7u);
    EXPECT_EQ(engine_->pool_cdmap_states[2].cdmap_ver, 3u);
    EXPECT_EQ(engine_->pool_cdmap_states[3].cdmap_ver, 0u);  // listed with version 0
    EXPECT_TRUE(HasLine(log, kInfo, "pool_id=1 old_cdmap_ver=0 new_cdmap_ver=7 need Get From ChunkMaster"))
        << log.Text();
    EXPECT_TRUE(HasLine(log, kInfo, " UpdateCDMap Success pool_id=1 new version=7"));
    Ask();
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), opens + 2);
    // Moves pool 1 from version 7 to 8 and leaves pool 2 at 3, so the next round has exactly one
    // map to fetch.
    ASSERT_TRUE(sim_.store().BumpVersion(1));
    Ask();
    RunUntil([&] { return engine_->cdmap()->GetCDMapVer(1) == 8; });
    // One fetch for the bump, none for the round of equal versions before it.
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), opens + 3);
    EXPECT_EQ(pools_[1]->set_infos, 3);  // the open and two refreshes
}

TEST_F(AskTest, AnOutstandingRefreshBlocksASecondAndAFailedOneClearsUpdating) {
    sim::Rule slow;
    slow.set_face(sim::MASTER_FACE);
    slow.set_method("DealChunkDistributionMapRequest");
    // The delay is real time and keeps the first fetches open while the second ask runs; it must
    // stay well above the time that ask takes.
    slow.set_delay_ms(300);
    slow.set_set_code(true);
    slow.set_code(12209);  // "cm has same cdmap version with request"
    sim_.store().AddRule(slow);
    Ask();
    RunUntil([&] { return Requests("DealChunkDistributionMapRequest") == 2; });  // pools 1 and 2
    EXPECT_TRUE(engine_->pool_cdmap_states[1].updating);
    // The masters now list version 8 against a stored 0, so only the updating mark can hold back
    // another fetch for pool 1.
    ASSERT_TRUE(sim_.store().BumpVersion(1));
    Ask();
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), 2u);
    // The failure code must clear the mark as success does; a mark left set would block the pool's
    // refreshes from then on.
    RunUntil([&] { return !engine_->pool_cdmap_states[1].updating && !engine_->pool_cdmap_states[2].updating; });
    EXPECT_EQ(engine_->pool_cdmap_states[1].cdmap_ver, 0u);
    EXPECT_FALSE(engine_->IsPoolValid(1));
    sim_.store().ClearRules();
    Ask();  // still ahead: fetched again
    RunUntil([&] { return engine_->IsPoolValid(1); });
    // The version is taken from the map fetched now, 8 after the bump, and not from the 7 that was
    // listed when the failed fetch began.
    EXPECT_EQ(engine_->pool_cdmap_states[1].cdmap_ver, 8u);
    // A refresh made the pool object.
    EXPECT_EQ(engine_->pool_count(), 2u);
}

TEST_F(AskTest, DestructionWaitsForARefreshInFlightUntilItsAnswerIsHandled) {
    sim::Rule slow;
    slow.set_face(sim::MASTER_FACE);
    slow.set_method("DealChunkDistributionMapRequest");
    // Only a delay is set and no code, so the answer itself is a good one and would be applied if
    // the engine were not stopping.
    slow.set_delay_ms(300);
    sim_.store().AddRule(slow);
    Ask();
    RunUntil([&] { return Requests("DealChunkDistributionMapRequest") == 2; });
    ASSERT_TRUE(engine_->pool_cdmap_states[1].updating);
    test::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    engine_.reset();  // the test clock stands still: only the answer ends the drain
    // Real time is measured, as the test clock would show no progress at all. The bound is
    // generous against the 300 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Handled while stopping: dropped after its bookkeeping.
    for (const std::string& b : Bodies(log, kInfo)) EXPECT_EQ(b.find("UpdateCDMap Success"), std::string::npos);
    // This line belongs to the drain that gives up waiting; its absence shows that the answer
    // ended the wait.
    EXPECT_FALSE(HasLine(log, kWarning, " refresh fetches still in flight after 2000 ms, destruction goes on"));
}

TEST_F(AskTest, ARefusedRefreshIsDroppedAndRetried) {
    // The pool has four groups, so a total of 3 contradicts the map's own content and the
    // distribution map refuses it.
    ASSERT_TRUE(sim_.store().EditMap(1, [](::store::ChunkDistributionMap* m) { m->mutable_pool()->set_total_pg_cnt(3); }));
    Ask();
    RunUntil([&] { return Requests("DealChunkDistributionMapRequest") == 2 && !engine_->pool_cdmap_states[1].updating; });
    // The stored version stays 0 after a refusal. That is what makes the next round see version 7
    // as ahead and fetch again; storing it here would keep the pool closed.
    EXPECT_EQ(engine_->pool_cdmap_states[1].cdmap_ver, 0u);
    EXPECT_FALSE(engine_->IsPoolValid(1));
    EXPECT_EQ(engine_->FindPool(1), nullptr);
    ASSERT_TRUE(sim_.store().EditMap(1, [](::store::ChunkDistributionMap* m) { m->mutable_pool()->set_total_pg_cnt(4); }));
    Ask();
    RunUntil([&] { return engine_->IsPoolValid(1); });
}

TEST_F(AskTest, NoLeaderChangesNothingAndAMovedLeaderIsFollowed) {
    EXPECT_EQ(engine_->cm_client()->cur_master(), 0u);
    // There are two masters, numbered 0 and 1, so naming 7 as the leader leaves none that answers
    // as one.
    sim_.store().SetLeader(7);  // nobody answers success
    const size_t fetches = Requests("DealChunkDistributionMapRequest");
    Ask();
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), fetches);
    EXPECT_EQ(engine_->cm_client()->cur_master(), 0u);
    sim_.store().SetLeader(1);
    Ask();
    RunUntil([&] { return engine_->cm_client()->cur_master() == 1; });
    // Following the leader covers the address as well as the index, so later requests go to the
    // master that now leads.
    EXPECT_EQ(engine_->cm_client()->GetCMChannelFIP(1), sim_.store().MasterAddress(1));
}

TEST_F(AskTest, AnAnswerWhileStoppingIsDroppedWithItsLine) {
    // The leader is moved so that an answer applied by mistake would show as current master 1
    // instead of 0.
    sim_.store().SetLeader(1);
    engine_->stopping = true;
    test::LogCapture log;
    Ask();
    RunUntil([&] { return HasLine(log, kInfo, " ChunkClient will delete, should not Update CDMap"); });
    EXPECT_EQ(engine_->cm_client()->cur_master(), 0u);
    EXPECT_EQ(Requests("DealChunkDistributionMapRequest"), 0u);
    // The flag was set by hand, so it is put back before the fixture destroys the engine, which
    // then stops from its ordinary state.
    engine_->stopping = false;
}

TEST_F(PoolTest, AnAskEntryForAPoolAbove255IsSkipped) {
    // The answer is built on the heap because it is handed to the handler as a plain pointer; the
    // test does not touch it afterwards.
    auto* rsp = new ::store::AskChunkMasterResponse();
    rsp->set_success(true);
    ::store::CDMapInfo* big = rsp->add_cdmap_info();
    big->set_pool_id(300);
    big->set_cdmap_ver(5);
    ::store::CDMapInfo* one = rsp->add_cdmap_info();
    one->set_pool_id(1);
    one->set_cdmap_ver(7);
    test::LogCapture log;
    engine_->HandleAskMasterResponse(rsp, sim_.store().MasterAddress(0));
    EXPECT_TRUE(engine_->pool_cdmap_states[1].updating);
    // 300 % 256 is 44, the slot a shortened id would hit. Marking it would make pool 44 look busy
    // because of an entry that is not its own.
    EXPECT_FALSE(engine_->pool_cdmap_states[300 % 256].updating);
    bool warned = false;
    for (const std::string& b : Bodies(log, kWarning)) warned |= b.rfind(" pool_id=300 ", 0) == 0;
    EXPECT_TRUE(warned) << log.Text();
    // The handler has started a real fetch for pool 1, and waiting for it shows that the skipped
    // entry did not spoil the one after it.
    RunUntil([&] { return engine_->IsPoolValid(1); });
}

// --- listings, capacities, the cluster

TEST_F(PoolTest, ListingAppendsEveryPoolWithItsListedType) {
    // One entry is there beforehand, so a listing that replaced the vector would lose it; three
    // pools after it make four.
    std::vector<PoolInfo> pools(1);
    pools[0].pool_name = "already there";
    ASSERT_EQ(engine_->ListPoolsInfo(&pools), 0);
    ASSERT_EQ(pools.size(), 4u);
    EXPECT_EQ(pools[0].pool_name, "already there");
    // A listing reports SLA type 0 as 2, whereas an open of the same pool reports 1, so the two
    // conversions must not be merged.
    const uint32_t types[] = {2, 2, 3};  // SLA types 0, 2 and 3
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pools[i + 1].pool_id, i + 1);
        EXPECT_EQ(pools[i + 1].pool_type, types[i]);
    }
    EXPECT_EQ(pools[3].pool_ver, 9u);
    EXPECT_EQ(pools[3].topo_id, 5u);

    AioListPoolsInfoContext ctx;
    // The asynchronous form appends too: two empty entries and three pools make five.
    ctx.pools.resize(2);
    int called = 0;
    ctx.arg = &called;
    ctx.callback = [](AioListPoolsInfoContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioListPoolsInfo(&ctx), 0);
    RunUntil([&] { return called == 1; });
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.pools.size(), 5u);
}

TEST_F(PoolTest, CapacitiesKeepTheAskedOrderAndTheClusterGivesItsWwn) {
    CapicityInfo caps;
    // Asking for no pool is a success with an empty result and not an error.
    ASSERT_EQ(engine_->GetCapicityInfo({}, &caps), 0);
    EXPECT_TRUE(caps.pool_caps.empty());
    // A repeated id gets an entry for each time it was asked, and the unknown pool 9 keeps its
    // place, so the result can be matched to the request by index.
    ASSERT_EQ(engine_->GetCapicityInfo({1, 1, 9}, &caps), 0);
    ASSERT_EQ(caps.pool_caps.size(), 3u);
    EXPECT_EQ(caps.pool_caps[0].pool_id, 1u);
    EXPECT_EQ(caps.pool_caps[0].total_capacity, 20u);
    EXPECT_EQ(caps.pool_caps[1].pool_id, 1u);
    EXPECT_EQ(caps.pool_caps[2].total_capacity, 0u);  // unknown: zeros
    EXPECT_EQ(caps.total_cluster_capacity, 20u);  // as the master sums it

    AioGetPoolsCapContext cap_ctx;
    cap_ctx.pool_ids = {2, 1};
    int called = 0;
    cap_ctx.arg = &called;
    cap_ctx.callback = [](AioGetPoolsCapContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioGetPoolsCap(&cap_ctx), 0);
    AioGetClusterInfoContext cluster;
    cluster.arg = &called;
    cluster.callback = [](AioGetClusterInfoContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioGetClusterInfo(&cluster), 0);
    // Both contexts count into the same variable, so the wait ends only when both callbacks have
    // run, in whichever order.
    RunUntil([&] { return called == 2; });
    ASSERT_EQ(cap_ctx.pool_caps.size(), 2u);
    EXPECT_EQ(cap_ctx.pool_caps[0].pool_id, 2u);
    EXPECT_EQ(cap_ctx.total_cluster_capacity, 20u);
    EXPECT_EQ(cluster.ret, 0);
    EXPECT_EQ(cluster.cluster_id, "wwn-test");
}

TEST_F(PoolTest, AFailedCallLeavesTheOutputsAsTheyWere) {
    ASSERT_EQ(sim_.store().StopMaster(0), "");
    std::vector<PoolInfo> pools(1);
    EXPECT_EQ(engine_->ListPoolsInfo(&pools), -12308);
    EXPECT_EQ(pools.size(), 1u);
    CapicityInfo caps;
    // A value other than the default, to prove that a failed call does not write to the output,
    // not even a zero.
    caps.total_cluster_capacity = 5;
    test::LogCapture log;
    EXPECT_EQ(engine_->GetCapicityInfo({1}, &caps), -12308);
    EXPECT_EQ(caps.total_cluster_capacity, 5u);
    EXPECT_TRUE(caps.pool_caps.empty());
    EXPECT_TRUE(HasLine(log, kWarning, " get pool capacity info from chunkmaster failed, ret=-12308"));
    AioGetClusterInfoContext cluster;
    cluster.cluster_id = "before";
    AioGetPoolsCapContext cap_ctx;
    cap_ctx.total_cluster_capacity = 6;
    int called = 0;
    cluster.arg = cap_ctx.arg = &called;
    cluster.callback = [](AioGetClusterInfoContext* c) { ++*static_cast<int*>(c->arg); };
    cap_ctx.callback = [](AioGetPoolsCapContext* c) { ++*static_cast<int*>(c->arg); };
    // With the master stopped both calls are still accepted with 0; the failure comes only through
    // the contexts.
    ASSERT_EQ(engine_->AioGetClusterInfo(&cluster), 0);
    ASSERT_EQ(engine_->AioGetPoolsCap(&cap_ctx), 0);
    RunUntil([&] { return called == 2; });
    EXPECT_EQ(cluster.ret, -12308);
    EXPECT_EQ(cluster.cluster_id, "before");
    EXPECT_EQ(cap_ctx.ret, -12308);
    EXPECT_EQ(cap_ctx.total_cluster_capacity, 6u);
}

// --- admission

enum Group { kActive, kDegrade, kUncertain0, kUncertain1, kReconstruction, kNotHeld };

class AdmissionTest : public PoolTest {
protected:
    // The states are set before the base set-up, so the maps fetched by the opens already carry
    // them.
    void SetUp() override {
        using S = ::store::ChunkProtectGroupStatus;
        // Pool 1 (uncertain reads refused): groups 0..3; pool 2 (allowed): 0..5 of 8.
        sim_.store().SetGroupStatus(1, 1, S::PG_STATUS_DEGRADE);
        sim_.store().SetGroupStatus(1, 2, S::PG_STATUS_UNCERTAIN);
        sim_.store().SetGroupStatus(1, 3, S::PG_STATUS_RECONSTRUCTION);
        sim_.store().SetGroupStatus(2, 2, S::PG_STATUS_UNCERTAIN);
        PoolTest::SetUp();
    }
    // The pool id sits in the top 8 bits and here the low bits pick the group: (1 << 56) | 2 is
    // group 2 of pool 1. Each value pairs a group state with a pool whose flag decides on
    // uncertain reads.
    static uint64_t ChunkIn(Group g) {
        switch (g) {
            case kActive: return (uint64_t{1} << 56) | 0;
            case kDegrade: return (uint64_t{1} << 56) | 1;
            case kUncertain0: return (uint64_t{1} << 56) | 2;
            case kUncertain1: return (uint64_t{2} << 56) | 2;
            case kReconstruction: return (uint64_t{1} << 56) | 3;
            // Group 6 lies within pool 2's eight groups but beyond the six in the map, so the
            // lookup finds the pool and not the group.
            case kNotHeld: return (uint64_t{2} << 56) | 6;
        }
        return 0;
    }
};

struct Op {
    const char* name;
    // Returns the code the engine gives at once; callbacks, if there were some, would be counted
    // through the last argument.
    std::function<int(ChunkClientImpl*, uint64_t chunk, int* calls)> run;
};

// The callback captures nothing and reaches the counter through the context's argument, so the
// context can be copied or moved freely before it is used.
template <typename Ctx>
Ctx Counting(uint64_t chunk, int* calls) {
    Ctx c;
    c.chunk_id = chunk;
    c.arg = calls;
    c.callback = [](Ctx* x) { ++*static_cast<int*>(x->arg); };
    return c;
}

TEST_F(AdmissionTest, EveryOperationPassesThePoolGateThenItsMapGateThenReachesThePool) {
    // Kept alive while the engine might still call back.
    std::vector<std::unique_ptr<AioReadChunkContext>> reads;
    std::vector<std::unique_ptr<AioAppendChunkContext>> appends;
    std::vector<std::unique_ptr<AioDeleteChunkContext>> deletes;
    std::vector<std::unique_ptr<AioSealChunkContext>> seals;
    std::vector<std::unique_ptr<AioQueryChunkContext>> queries;
    std::vector<std::unique_ptr<AioSetChunkAttrContext>> attrs;
    std::vector<std::unique_ptr<AioSparseReadChunkContext>> sparse;
    // Moves the context to the heap and returns its address. The vectors hold pointers, so they
    // can grow without moving a context the engine may still refer to.
    auto keep = [](auto& v, auto c) {
        v.push_back(std::make_unique<decltype(c)>(std::move(c)));
        return v.back().get();
    };
    const Op ops[] = {
        {"AioAppendChunk", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioAppendChunk(keep(appends, Counting<AioAppendChunkContext>(c, n))); }},
        {"AioReadChunk", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioReadChunk(keep(reads, Counting<AioReadChunkContext>(c, n))); }},
        {"AioSparseReadChunk",
         [&](ChunkClientImpl* e, uint64_t c, int* n) {
             AioSparseReadChunkContext s;
             s.chunk_id = c;
             // This operation does not use the counter; a callback is reported as a failure
             // directly.
             s.callback = [](AioSparseReadChunkContext*) { ADD_FAILURE() << "called back"; };
             return e->AioSparseReadChunk(keep(sparse, std::move(s)));
         }},
        {"AioDeleteChunk", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioDeleteChunk(keep(deletes, Counting<AioDeleteChunkContext>(c, n))); }},
        {"AioSealChunk", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioSealChunk(keep(seals, Counting<AioSealChunkContext>(c, n))); }},
        {"AioQueryChunk", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioQueryChunk(keep(queries, Counting<AioQueryChunkContext>(c, n))); }},
        {"AioSetChunkAttr", [&](ChunkClientImpl* e, uint64_t c, int* n) { return e->AioSetChunkAttr(keep(attrs, Counting<AioSetChunkAttrContext>(c, n))); }},
        {"DeleteChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->DeleteChunk(c); }},
        {"SealChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->SealChunk(c, 0); }},
        {"QueryChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->QueryChunk(c, nullptr); }},
        {"ReadChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->ReadChunk(c, 0, 1, false, nullptr, nullptr); }},
        {"AppendChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->AppendChunk(c, {}, {}, nullptr); }},
        {"SetChunkAttr", [](ChunkClientImpl* e, uint64_t c, int*) { return e->SetChunkAttr(c, {}); }},
        {"ClearAllocatedChunk", [](ChunkClientImpl* e, uint64_t c, int*) { return e->ClearAllocatedChunk(c); }},
        {"GetStripeWidth", [](ChunkClientImpl* e, uint64_t c, int*) { return e->GetStripeSizeByChunkId(c) < 0 ? e->GetStripeSizeByChunkId(c) : 0; }},
    };
    // The refusal by group (0: the pool is reached), for each operation.
    const std::map<std::string, std::array<int, 6>> want = {
        {"AioAppendChunk", {0, -12122, -12122, -12122, -12122, -12122}},
        {"AioReadChunk", {0, 0, -12122, 0, 0, -12122}},
        {"AioSparseReadChunk", {0, 0, -12122, 0, 0, -12122}},
        {"AioDeleteChunk", {0, 0, -12301, -12301, -12301, -12301}},
    };
    const Group groups[] = {kActive, kDegrade, kUncertain0, kUncertain1, kReconstruction, kNotHeld};

    // Never opened: every operation is refused, nothing reached, nothing called back.
    int calls = 0;
    // Before an open the pool gate answers first with one code for every operation and group, so
    // the state of a group plays no part yet.
    for (const Op& op : ops) {
        for (Group g : groups) EXPECT_EQ(op.run(engine_.get(), ChunkIn(g), &calls), -12310) << op.name << " " << g;
    }
    EXPECT_TRUE(pools_.empty());

    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);
    for (const Op& op : ops) {
        for (Group g : groups) {
            SCOPED_TRACE(::testing::Message() << op.name << " group " << g);
            const uint64_t chunk = ChunkIn(g);
            // The pool is found from the chunk id as the engine does it, so the check also proves
            // that the operation went to the right one of the two pools.
            RecordingPool* pool = pools_[GetPoolId(chunk)];
            pool->calls.clear();
            auto it = want.find(op.name);
            // The columns of the table follow the order of the Group enum, which serves as index.
            // An operation missing from the table has no gate of its own and must reach the pool
            // even for a group that is not held. The stripe width's wrapper turns a width of zero
            // or more into 0 to fit this comparison.
            const int expected = it == want.end() ? 0 : it->second[g];
            EXPECT_EQ(op.run(engine_.get(), chunk, &calls), expected);
            const std::string reached = std::string(op.name) == "GetStripeWidth" ? "GetStripeWidth" : op.name;
            if (expected == 0) {
                // Comparing the whole list shows that the pool was called once and by no other
                // operation on the way.
                EXPECT_EQ(pool->calls, Strings{reached});
            } else {
                EXPECT_TRUE(pool->calls.empty());
            }
        }
    }
    RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 0);  // the recording pools start nothing
    EXPECT_TRUE(sim_.store().Log().size() > 0);
    for (const auto& r : sim_.store().Log()) EXPECT_EQ(r.face(), sim::MASTER_FACE);  // no server contacted
}

TEST_F(AdmissionTest, RefusalsLogTheirLines) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    test::LogCapture log;
    // These contexts carry no callback: each call is refused before anything starts, so the return
    // value is the whole answer.
    AioAppendChunkContext a;
    a.chunk_id = ChunkIn(kDegrade);
    AioReadChunkContext r;
    r.chunk_id = ChunkIn(kUncertain0);
    AioDeleteChunkContext d;
    d.chunk_id = ChunkIn(kReconstruction);
    AioQueryChunkContext q;
    // Pool 7 is neither in the scenario nor opened, so this one is stopped by the pool gate and
    // the three before it by the map gates.
    q.chunk_id = uint64_t{7} << 56;
    EXPECT_EQ(engine_->AioAppendChunk(&a), -12122);
    EXPECT_EQ(engine_->AioReadChunk(&r), -12122);
    EXPECT_EQ(engine_->AioDeleteChunk(&d), -12301);
    EXPECT_EQ(engine_->AioQueryChunk(&q), -12310);
    const Strings lines = Bodies(log, kWarning);
    const Strings expected = {
        " chunk=" + std::to_string(a.chunk_id) + " can not be writted, please seal and try other chunk",
        " chunk=" + std::to_string(r.chunk_id) + " can not be read",
        " chunk can not be delete now, chunk_id=" + std::to_string(d.chunk_id),
        " pool_id=7 Not Update CDMap Success yet",
    };
    // The lists are compared whole, so each refusal must log exactly one warning, in the order of
    // the calls, and nothing else at that level.
    EXPECT_EQ(lines, expected);
    bool named = false;
    // The operation's name stands in the prefix, so the full lines are searched here and not the
    // bodies used above.
    for (const auto& l : log.Lines()) named |= l.message.find("[AioQueryChunk()]") != std::string::npos;
    EXPECT_TRUE(named) << log.Text();  // the prefix names the operation
}

TEST_F(AdmissionTest, AllocationsAskTheMasterBeforeAnOpenAndRefuseAPoolIdAbove255) {
    engine_->SetPoolFactory(nullptr);  // the real pool, which asks the master
    // The 42 shows that new ids are appended: one old and three new make four, and only the new
    // ones are checked for the pool.
    std::vector<uint64_t> ids{42};
    ASSERT_EQ(engine_->AllocChunk(1, 3, &ids), 0);
    ASSERT_EQ(ids.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(GetPoolId(ids[i]), 1u);
    EXPECT_EQ(Requests("DealChunkAllocRequest"), 1u);
    // Without the pool's map the ids have no placement group to append through.
    EXPECT_EQ(engine_->FindPool(1)->GetChunk(ids[1]), nullptr);

    AioAllocChunkContext ctx;
    ctx.pool_id = 1;
    ctx.count = 2;
    // The pool object exists since the allocation above, but its map has not been fetched, and
    // that is what this form checks.
    EXPECT_EQ(engine_->AioAllocChunk(&ctx), -12310);  // the asynchronous form needs the map
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    int called = 0;
    ctx.arg = &called;
    ctx.callback = [](AioAllocChunkContext* c) { ++*static_cast<int*>(c->arg); };
    ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
    RunUntil([&] { return called == 1; });
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.chunk_ids.size(), 2u);
    for (const uint64_t id : ctx.chunk_ids) EXPECT_NE(engine_->FindPool(1)->GetChunk(id), nullptr);  // cached

    test::LogCapture log;
    // Allocation takes a pool id and not a chunk id, so the whole number is checked. Cut to 8
    // bits, 257 would allocate from pool 1 without notice.
    EXPECT_EQ(engine_->AllocChunk(257, 1, &ids), -12305);
    ctx.pool_id = 257;  // its low 8 bits name the opened pool 1
    EXPECT_EQ(engine_->AioAllocChunk(&ctx), -12305);
    EXPECT_EQ(engine_->FindPool(257), nullptr);
    EXPECT_TRUE(HasLine(log, kWarning, " pool_id=257 wrong parameters"));
}

TEST_F(AdmissionTest, ThePoolTakesAttributesSilentlyAndAReadWithoutADataPathEndsInConnectFail) {
    engine_->SetPoolFactory(nullptr);
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    const uint64_t chunk = ChunkIn(kActive);
    int calls = 0;
    AioSetChunkAttrContext attr = Counting<AioSetChunkAttrContext>(chunk, &calls);
    attr.attrs = {{"k", "v"}};
    // Zero is the complete answer for attributes, in both forms; the counter is checked at the end
    // to show that no callback followed.
    EXPECT_EQ(engine_->AioSetChunkAttr(&attr), 0);
    EXPECT_EQ(engine_->SetChunkAttr(chunk, {{"k", "v"}}), 0);
    // No chunk server answers here: every replica fails, and the read ends
    // once with the last replica's -12308.
    int read_calls = 0;
    // The read has a counter of its own, so its one callback is not mixed up with the zero
    // expected for the attributes.
    AioReadChunkContext read = Counting<AioReadChunkContext>(chunk, &read_calls);
    read.length = 1;
    EXPECT_EQ(engine_->AioReadChunk(&read), 0);
    EXPECT_EQ(engine_->ReadChunk(chunk, 0, 1, true, nullptr, nullptr), -12308);
    RunUntil([&] { return read_calls == 1; });
    // The extra time would expose a second completion, for instance one per failed replica instead
    // of one per read.
    RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(read_calls, 1);
    EXPECT_EQ(read.ret, -12308);
    EXPECT_EQ(calls, 0);  // no callback for attributes, ever
    // The stripe width of a replicated group is its stripe unit.
    const ProtectList* levels = nullptr;
    ASSERT_EQ(engine_->cdmap()->GetProtectInfoByPGId(engine_->cdmap()->GetPGIdByChunkId(chunk), levels), 1u);
    EXPECT_EQ(engine_->GetStripeSizeByChunkId(chunk), static_cast<int>(levels->front().stripe_unit_size));
    // The scenario's stripe unit is 64 KiB; the check against the map above would also hold if
    // both sides were wrong in the same way.
    EXPECT_EQ(engine_->GetStripeSizeByChunkId(chunk), 65536);
    EXPECT_EQ(engine_->ClearAllocatedChunk(chunk), 0);  // uncached
}

TEST_F(AdmissionTest, ADeleteOrSealFailingOtherwiseThanBusyDropsTheChunkFromTheCache) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    const uint64_t chunk = ChunkIn(kActive);
    RecordingPool* pool = pools_[1];
    struct Case {
        const char* op;
        int code;
        bool cached_after;
    };
    // The code -12307 means busy and keeps the chunk, as does 0, since the operation can still go
    // on. Another failure, such as -12308 or -12205, drops it, so later calls do not work with
    // stale state.
    for (const Case& c : {Case{"AioSealChunk", -12307, true}, Case{"AioSealChunk", -12308, false},
                          Case{"AioSealChunk", 0, true}, Case{"AioDeleteChunk", -12307, true},
                          Case{"AioDeleteChunk", -12205, false}}) {
        SCOPED_TRACE(::testing::Message() << c.op << " " << c.code);
        // The chunk is put back in each round, because the round before may have dropped it.
        pool->Cache(chunk);
        pool->code[c.op] = c.code;
        int r;
        if (std::string(c.op) == "AioSealChunk") {
            // A context on the stack is enough here, as the recording pool answers at once and
            // keeps no pointer to it.
            AioSealChunkContext s;
            s.chunk_id = chunk;
            r = engine_->AioSealChunk(&s);
        } else {
            AioDeleteChunkContext d;
            d.chunk_id = chunk;
            r = engine_->AioDeleteChunk(&d);
        }
        EXPECT_EQ(r, c.code);
        EXPECT_EQ(pool->GetChunk(chunk) != nullptr, c.cached_after);
    }
}

TEST_F(AdmissionTest, ShardCompletionsReceivedElsewhereRunOnTheOwnerInTheirChunksPool) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    ASSERT_EQ(engine_->OpenPool(2, &info), 0);
    SingleChunkIORequest read;
    // The engine picks the pool by this id, so one request is aimed at pool 2 and the others at
    // pool 1. The requests live in this function, and the wait below must see them handled before
    // it returns.
    read.chunk_id_ = ChunkIn(kUncertain1);  // pool 2
    SparseChunkIORequest sparse_req;
    sparse_req.chunk_id_ = ChunkIn(kActive);
    SingleChunkQueryRequest query;
    query.chunk_id_ = ChunkIn(kActive);
    SingleChunkDeleteRequest del;
    del.chunk_id_ = ChunkIn(kActive);
    SingleChunkSealRequest seal;
    seal.chunk_id_ = ChunkIn(kActive);
    // A second thread stands in for the threads on which the RPC library delivers completions.
    // There the engine may only queue them, which the true results report.
    std::thread rpc([&] {
        EXPECT_TRUE(engine_->ReceiveReadChunkResponse(0, &read, nullptr));
        EXPECT_TRUE(engine_->ReceiveSparseReadChunkResponse(-3, &sparse_req, nullptr));
        EXPECT_TRUE(engine_->ReceiveQueryChunkResponse(0, &query, nullptr));
        EXPECT_TRUE(engine_->ReceiveDeleteChunkResponse(-12117, &del, nullptr));
        EXPECT_TRUE(engine_->ReceiveSealChunkResponse(0, &seal, nullptr));
    });
    // Joining first makes the next two checks firm: the five completions are queued, yet no
    // handler has run because the owner has not driven the engine.
    rpc.join();
    EXPECT_TRUE(pools_[1]->handled.empty());
    EXPECT_TRUE(pools_[2]->handled.empty());
    RunUntil([&] { return pools_[1]->handled.size() == 4 && pools_[2]->handled.size() == 1; });
    EXPECT_EQ(pools_[2]->handled[0].first, "HandleReadChunkResponse 0");
    Strings names;
    for (const auto& [name, tid] : pools_[1]->handled) {
        names.push_back(name);
        EXPECT_EQ(tid, std::this_thread::get_id());
    }
    // The handlers' order is not part of the rule, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"HandleDeleteChunkResponse -12117", "HandleQueryChunkResponse 0",
                              "HandleSealChunkResponse 0", "HandleSparseReadChunkResponse -3"}));
}

TEST_F(AdmissionTest, AShardThatCannotBeSentCompletesOnALaterStepNeverInsideTheCall) {
    PoolInfo info;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    // With this set, the pool posts the failure from inside AioReadChunk itself, on the owner's
    // thread, where running it directly would be possible.
    pools_[1]->fail_reads_through_the_queue = true;
    pools_[1]->shard.chunk_id_ = ChunkIn(kActive);
    int calls = 0;
    AioReadChunkContext ctx = Counting<AioReadChunkContext>(ChunkIn(kActive), &calls);
    ASSERT_EQ(engine_->AioReadChunk(&ctx), 0);
    // A callback inside the call would reach a caller that has not yet seen the return value and
    // may still be using the context.
    EXPECT_EQ(calls, 0);
    // Exactly one task was queued, and this single step both runs it and calls back.
    EXPECT_EQ(engine_->ProcessCompletion(16), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ctx.ret, -12308);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
