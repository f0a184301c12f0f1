// Seals, queries, deletes and chunk attributes end to end: the engine's own
// pools on the test thread (wrapped to trace the shard replies they handle),
// the chunk-server client's control calls over the RPC library, simulated
// chunk servers in their own process whose rules script each shard's answer
// and whose log shows what reached which shard. Under test/netns-run, the
// data path on the launcher's dummy address. Delays run on the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "chunkclient/chunk_client_test_util.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
namespace sim = chunkstore_sim;

// The test clock counts in nanoseconds, so this is one millisecond of it: `Advance(999 * kMs)`
// followed by `Advance(1 * kMs)` makes exactly one second.
constexpr uint64_t kMs = 1000000;
constexpr uint32_t kOneShardPool = 3;  // REP x1
constexpr uint32_t kEditedPool = 4;    // REP x3, its map edited by the refusal tests
constexpr uint32_t kReplicatedShardIndex = 0xFFFFFFFFu;

// One server on the launcher's dummy address with six vdisks; pool 1 REP x3,
// pool 2 EC 4 + 2, pool 3 REP x1, pool 4 REP x3, one group each.
const char* kScenario = R"({
  "pools": [{"poolId": 1, "chunkSize": 1048576, "totalPgCnt": 1, "replicas": 3, "stripeUnit": 4096,
             "cdmapVer": 5, "poolVer": 11},
            {"poolId": 2, "chunkSize": 1048576, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "stripeUnit": 4096, "cdmapVer": 8, "poolVer": 12},
            {"poolId": 3, "chunkSize": 1048576, "totalPgCnt": 1, "replicas": 1, "stripeUnit": 4096, "cdmapVer": 2},
            {"poolId": 4, "chunkSize": 1048576, "totalPgCnt": 1, "replicas": 3, "stripeUnit": 4096, "cdmapVer": 2}],
  "servers": [{"name": "a", "dataPort": 7320,
               "vdisks": [{"vdiskId": 1}, {"vdiskId": 2, "subq": 1}, {"vdiskId": 3}, {"vdiskId": 4},
                          {"vdiskId": 5, "subq": 1}, {"vdiskId": 6}]}],
  "masters": [{}]
})";

// Time-outs far beyond any reply's: a loaded machine slows the simulator,
// and no test here waits for one to expire.
constexpr int64_t kRequestTimeoutS = 60;
// Used twice per test: SetUp stores it as the chunk-server RPC time-out option, and Open passes it
// to the engine it builds.
constexpr int64_t kRpcTimeoutMs = 60000;

class ManageEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(InitDataPathProcess(64, kRequestTimeoutS)); }
    // Started once for the process, so stopped once after every suite: a
    // suite that stopped it would leave the next ones' engines polling a
    // data path that is gone.
    void TearDown() override { ClearDataPathProcess(); }
};
// The pointer is kept just so that the call runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManageEnv);

common::IOSlice Bytes(size_t n) {
    common::IOSlice s;
    s.append(std::string(n, 'b'));
    return s;
}

// One handled shard reply: which operation, the request's index, the result.
struct Handled {
    char op;  // 's' seal, 'q' query, 'd' delete
    uint32_t index;
    // The code as the pool receives it, before any handling. A send that failed at once shows up
    // here too, as -12308, although no shard ever saw the request.
    int r;
};

// The engine's pool, noting every shard reply before handling it.
class TracingPool : public Pool {
public:
    // The trace is borrowed: the vector must outlive every pool that writes to it, and so the
    // engine that owns those pools.
    TracingPool(uint64_t id, ChunkClientImpl* e, std::vector<Handled>* trace)
        : Pool(id, e), trace_(trace) {}
    void HandleSealChunkResponse(int r, SingleChunkSealRequest* req, void* arg) override {
        // Recorded before the base handler runs, so the index is read while the request is
        // certainly intact, and the entry is already there when the handler goes on to call the
        // caller's callback.
        trace_->push_back({'s', req->index_, r});
        Pool::HandleSealChunkResponse(r, req, arg);
    }
    void HandleQueryChunkResponse(int r, SingleChunkQueryRequest* req, void* arg) override {
        trace_->push_back({'q', req->index_, r});
        Pool::HandleQueryChunkResponse(r, req, arg);
    }
    void HandleDeleteChunkResponse(int r, SingleChunkDeleteRequest* req, void* arg) override {
        trace_->push_back({'d', req->index_, r});
        Pool::HandleDeleteChunkResponse(r, req, arg);
    }

private:
    std::vector<Handled>* trace_;
};

// A caller's context that counts its callbacks.
template <typename Ctx>
struct Counted {
    explicit Counted(uint64_t chunk_id) {
        ctx.chunk_id = chunk_id;
        // The context points back at this object, which is why copying is deleted: a copy's
        // callback would count on the original. The object must also stay alive until the
        // operation has completed or the engine is gone.
        ctx.arg = this;
        ctx.callback = [](Ctx* c) { ++static_cast<Counted*>(c->arg)->calls; };
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Ctx ctx;
    int calls = 0;
};

// One simulator process serves all tests of a suite, while each test gets its own engine, a
// cleared rule set and an emptied log. A test scripts shard answers with Answer, starts an
// operation, drives the engine itself through Done, RunUntil or RunFor, and then compares three
// views: the caller's context, the replies the pool handled (`trace_`) and the requests the
// simulator logged.
class Manage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new test::ChunkStoreSimPeer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        // Rules and log outlive the test that made them because the simulator is shared, so both
        // are emptied before the new engine sends anything.
        ASSERT_EQ(peer_->ClearRules(), "");
        (void)peer_->ReadLog(true);
        // The wait before a shard that answered -12141 is asked again. The recovery transaction
        // test steps its clock to 2999 ms and then one more, so a change here must be matched
        // there.
        ChunkClientOptions::GetInstance()->cma_seal_txn_timeout_ms = 3000;
        ChunkClientOptions::GetInstance()->cs_rpc_timeout_ms = kRpcTimeoutMs;
        engine_ = Open(false);
        ASSERT_NE(engine_, nullptr);
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kOneShardPool, &info), 0);
        // The map order is noted once, before a test changes an address with Unreachable. Vdisk
        // and ShardsAsked both translate through this table, so shard index i means the same shard
        // when scripting an answer and when reading the log.
        for (uint32_t pool : {kRepPool, kECPool, kOneShardPool}) vdisks_[pool] = VdisksOf(pool);
        ASSERT_EQ(vdisks_[kRepPool].size(), 3u);
        ASSERT_EQ(vdisks_[kECPool].size(), 6u);
        ASSERT_EQ(vdisks_[kOneShardPool].size(), 1u);
    }
    // The engine goes while the trace, the fixture and the simulator still exist, since its pools
    // write to the first and its requests run against the last.
    void TearDown() override { engine_.reset(); }

    // The pool factory captures the fixture, so the engine returned must not outlive the test.
    // `use_brpc` chooses whether chunk data travels over the RPC library or over the data path.
    std::unique_ptr<WatchedEngine> Open(bool use_brpc) {
        return OpenEngine(
            *peer_,
            [this](uint64_t id, ChunkClientImpl* e) -> Pool* {
                return new TracingPool(id, e, &trace_);
            },
            use_brpc, kRpcTimeoutMs);
    }
    // Returns a usable pool even for an id the map does not hold, such as 7; the pool's own calls
    // then refuse with -12205.
    Pool* pool(uint32_t id) { return engine_->GetPool(id); }
    // The pool id sits in the top eight bits and a process-wide counter below: the first chunk of
    // pool 2 would be 0x0200000000001001. The counter is not reset between tests, so rules and log
    // entries that match on a chunk id cannot pick up those of an earlier test.
    uint64_t NewChunk(uint32_t pool) { return (uint64_t{pool} << 56) | ++next_chunk_; }
    std::vector<uint32_t> VdisksOf(uint32_t pool) {
        std::vector<uint32_t> out;
        for (const LocalDiskAddress& a : ShardsOf(engine_.get(), pool))
            out.push_back(static_cast<uint32_t>(a.disk_id));
        return out;
    }
    // Shard i of the pool's group in the map's order.
    uint32_t Vdisk(uint32_t pool, size_t i) { return vdisks_.at(pool).at(i); }

    // Shard `i` answers its next request of `op` on `chunk` with r (and the lengths).
    void Answer(uint32_t pool, size_t i, uint64_t chunk, ::store::ChunkIORequestType op, int r,
                uint32_t len = 0, bool sealed = false) {
        sim::Rule rule;
        rule.set_face(sim::RPC_FACE);
        rule.set_vdisk(Vdisk(pool, i));
        rule.set_chunk(chunk);
        rule.set_op(op);
        // The rule serves one request and is then used up. Calling Answer twice for the same shard
        // therefore scripts two successive answers in the order added, which the recovery
        // transaction test relies on: -12141 first, then the row's second answer.
        rule.set_first(1);
        sim::ScriptedAnswer* a = rule.mutable_answer();
        a->set_r(r);
        // The length is put both in the reply itself and in its chunk part, so this one helper can
        // script seals, queries and deletes alike.
        a->set_data_length(len);
        a->set_has_lc(true);
        a->set_lc_chunk_size(len);
        a->set_is_sealed(sealed);
        // Rule id 0 means the simulator refused the rule. A fatal assertion in a helper leaves
        // just the helper, so the test body still runs on, now already marked as failed.
        ASSERT_NE(peer_->AddRule(rule), 0u);
    }
    // Shard i's vdisk gets a control address the RPC library refuses: its sends fail at once.
    void Unreachable(uint32_t pool, size_t i) {
        ::store::ChunkDistributionMapResponse rsp;
        // The notice names one vdisk and goes to the chunk-server client of the current engine.
        // Neither the masters nor the simulator change, so the next test's new engine reaches the
        // shard again.
        auto* v = rsp.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
        v->set_vdisk_id(Vdisk(pool, i));
        // The part after the comma is the control address, the one that seals, queries and deletes
        // go to. It is text the RPC library cannot parse, so such a send ends with -12308 without
        // touching the network.
        v->set_io_address("10.9.0.1:7320@0,no such address");
        ASSERT_EQ(engine_->cs_client()->NotifyCDMapChanged(&rsp), 0);
    }
    // What reached the simulator for the chunk, in arrival order.
    std::vector<sim::RequestRecord> Sent(uint64_t chunk, ::store::ChunkIORequestType op) {
        std::vector<sim::RequestRecord> out;
        for (auto& r : peer_->ReadLog()) {
            if (r.face() == sim::RPC_FACE && r.chunk() == chunk && r.op() == op) out.push_back(r);
        }
        return out;
    }
    std::vector<uint32_t> Asked(uint64_t chunk, ::store::ChunkIORequestType op) {
        std::vector<uint32_t> out;
        for (const auto& r : Sent(chunk, op)) out.push_back(r.vdisk());
        return out;
    }
    // Turns logged vdisk ids back into positions in the pool's map order. A vdisk outside the pool
    // yields the size of the list, for example 3 on the replicated pool, which matches no expected
    // index and so fails the comparison.
    std::vector<uint32_t> ShardsAsked(uint32_t pool, uint64_t chunk,
                                      ::store::ChunkIORequestType op) {
        std::vector<uint32_t> out;
        for (uint32_t v : Asked(chunk, op)) {
            const auto& all = vdisks_.at(pool);
            out.push_back(
                static_cast<uint32_t>(std::find(all.begin(), all.end(), v) - all.begin()));
        }
        return out;
    }
    size_t Handles(char op) const {
        size_t n = 0;
        for (const Handled& h : trace_) n += h.op == op;
        return n;
    }
    // A control call to the server that completes only after every request
    // sent before it on the same channel has been received there.
    void Barrier() {
        // Without this round trip, a check that nothing was sent could pass merely because a
        // request was still on its way. The query names a fresh chunk, hence -12102, so it does
        // not appear among the requests of the chunk under test, and it goes straight to the
        // client, so it leaves no entry in `trace_`.
        ChunkInfo info;
        uint64_t ver = 0;
        EXPECT_EQ(
            engine_->cs_client()->QueryChunk(NewChunk(kRepPool), Control(kRepPool, 0), &ver, &info),
            -12102);
    }
    LocalDiskAddress Control(uint32_t pool, size_t i) {
        // Sixteen slots are room for any group in the scenario, the largest having six shards. The
        // list is then cut to the number the map filled in.
        ShardList shards(16);
        // A PG id carries the pool id from bit 24 up and the group's number below, so `pool << 24`
        // is group 0, the one group each pool has. Pool 2 gives 0x2000000.
        shards.resize(engine_->cdmap()->GetAddrsByPGId(pool << 24, shards));
        LocalDiskAddress a;
        // The map holds the shard's data address; control calls need the one derived from it.
        engine_->cs_client()->GetControlLocalDiskAddr(shards.at(i), &a);
        return a;
    }
    // Runs the completion step until the context completed (or 20 s passed).
    template <typename Ctx>
    bool Done(const Counted<Ctx>& op) {
        // False means the operation did not complete in time, which is why the callers assert on
        // the result before they read the context.
        return RunUntil(engine_.get(), [&] { return op.calls > 0; });
    }

    static test::ChunkStoreSimPeer* peer_;
    static uint64_t next_chunk_;
    // Declared before the engine so that it is destroyed after it: the pools hold a pointer to
    // this vector.
    std::vector<Handled> trace_;
    std::unique_ptr<WatchedEngine> engine_;
    std::map<uint32_t, std::vector<uint32_t>> vdisks_;
};
test::ChunkStoreSimPeer* Manage::peer_ = nullptr;
uint64_t Manage::next_chunk_ = 0x1000;

// --- seal

// Replies that end the seal or move it on at once (no wait), per the reply rules.
TEST_F(Manage, SealRepliesDecideTheResultAndWhichShardIsAskedNext) {
    struct Row {
        const char* name;
        uint32_t pool;
        uint32_t length;
        // Shards without an entry have no script and are expected not to be asked at all, which
        // `asked` confirms. A shard reports "already sealed" as positive 12132, and the caller
        // gets it as -12132 together with the shard's length.
        std::vector<std::pair<int, uint32_t>> answers;  // shard i's answer (r, length)
        int ret;
        uint32_t out_length;
        std::vector<uint32_t> asked;  // shard indexes in order
    };
    // The lengths are all non-zero because a failure at length 0 would wait a second before the
    // next shard. In the third row shard 0 fails with -12104, shard 1 answers 12132 with 6000, and
    // the caller sees -12132 and 6000 in place of the 8192 it asked for.
    const Row rows[] = {
        {"shard 0 seals", kRepPool, 8192, {{0, 8192}}, 0, 8192, {0}},
        {"a failure at length 8192 asks the next shard at once",
         kRepPool,
         8192,
         {{-12104, 0}, {0, 4096}},
         0,
         4096,
         {0, 1}},
        {"already sealed after a failure gives its length",
         kRepPool,
         8192,
         {{-12104, 0}, {12132, 6000}},
         -12132,
         6000,
         {0, 1}},
        {"every shard failing gives the last error, the length unchanged",
         kRepPool,
         8192,
         {{-12104, 0}, {-12105, 0}, {-12106, 0}},
         -12106,
         8192,
         {0, 1, 2}},
        {"a one-shard group answering -12141 ends at once",
         kOneShardPool,
         8192,
         {{-12141, 0}},
         -12141,
         8192,
         {0}},
        {"erasure coded: the fourth shard seals",
         kECPool,
         100,
         {{-12104, 0}, {-12104, 0}, {-12104, 0}, {0, 100}},
         0,
         100,
         {0, 1, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t chunk = NewChunk(row.pool);
        // Cached beforehand so that the later check for a null chunk proves a drop; an uncached
        // chunk would pass it without the seal doing anything.
        ASSERT_EQ(pool(row.pool)->AddChunk({chunk}), 0);
        ASSERT_NE(pool(row.pool)->GetChunk(chunk), nullptr);
        for (size_t i = 0; i < row.answers.size(); ++i)
            Answer(row.pool, i, chunk, ::store::SEAL, row.answers[i].first, row.answers[i].second);
        Counted<AioSealChunkContext> op(chunk);
        op.ctx.length = row.length;
        // A value no seal produces. Reading 0 straight after the start, before any completion step
        // ran, shows that the start itself cleared it.
        op.ctx.ret = 77;
        ASSERT_EQ(engine_->AioSealChunk(&op.ctx), 0);
        EXPECT_EQ(op.ctx.ret, 0);  // set when the seal starts
        ASSERT_TRUE(Done(op));
        // The engine runs on for a moment so that a second callback or a surplus request would
        // have the chance to show up before the counts are checked.
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        EXPECT_EQ(op.calls, 1);
        EXPECT_EQ(op.ctx.ret, row.ret);
        EXPECT_EQ(op.ctx.length, row.out_length);
        EXPECT_EQ(pool(row.pool)->GetChunk(chunk), nullptr) << "every end drops the chunk";
        Barrier();
        EXPECT_EQ(ShardsAsked(row.pool, chunk, ::store::SEAL), row.asked);
        const std::vector<sim::RequestRecord> sent = Sent(chunk, ::store::SEAL);
        // Each request must carry the length the caller gave, so a failed shard's reply of length
        // 0 must not leak into the request for the next one.
        for (size_t i = 0; i < sent.size(); ++i) {
            ::store::ChunkIORequest req;
            ASSERT_TRUE(req.ParseFromString(sent[i].request()));
            EXPECT_EQ(req.data_length(), row.length);
            // The PG shard index on an erasure-coded level, all ones on a replicated one.
            EXPECT_EQ(req.lc().shard_idx(),
                      row.pool == kECPool ? row.asked[i] : kReplicatedShardIndex);
        }
    }
}

TEST_F(Manage, AFailureAtLengthZeroAsksTheNextShardOnlyAfterOneSecond) {
    common::ScopedTestClock clock;
    const uint64_t chunk = NewChunk(kRepPool);
    ASSERT_EQ(pool(kRepPool)->AddChunk({chunk}), 0);
    Answer(kRepPool, 0, chunk, ::store::SEAL, -12104);
    Answer(kRepPool, 1, chunk, ::store::SEAL, 0, 4096);
    Counted<AioSealChunkContext> op(chunk);
    op.ctx.length = 0;
    ASSERT_EQ(engine_->AioSealChunk(&op.ctx), 0);
    // The first reply has to be handled before the clock moves, because the one-second wait counts
    // from that point. Advancing earlier would leave the boundary undefined.
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return Handles('s') == 1; }));
    clock.Advance(999 * kMs);
    // The completion step is turned several times at 999 ms so that a retry due too early would
    // really be sent, and Barrier then makes sure it would be in the log.
    for (int i = 0; i < 20; ++i) engine_->ProcessCompletion(16);
    Barrier();
    EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::SEAL), (std::vector<uint32_t>{0}));
    EXPECT_EQ(op.calls, 0);
    // The last millisecond completes 1000 ms, and shard 1 is asked now. Its 4096 replaces the
    // caller's length of 0.
    clock.Advance(1 * kMs);
    ASSERT_TRUE(Done(op));
    EXPECT_EQ(op.ctx.ret, 0);
    EXPECT_EQ(op.ctx.length, 4096u);
    EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::SEAL), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(pool(kRepPool)->GetChunk(chunk), nullptr);
}

TEST_F(Manage, ARecoveryTransactionFailureAsksTheSameShardAgainAfterTheTimeOutAndOnlyOnce) {
    struct Row {
        const char* name;
        // In the first row -12104 at length 512 would normally pass the seal on to shard 1. After
        // a repeat for -12141 it ends the seal instead, and that difference is the point of the
        // row.
        int second;  // shard 0's answer the second time
        int ret;
    };
    for (const Row& row :
         {Row{"then a failure ends it", -12104, -12104}, Row{"then a success", 0, 0}}) {
        SCOPED_TRACE(row.name);
        common::ScopedTestClock clock;
        const uint64_t chunk = NewChunk(kRepPool);
        Answer(kRepPool, 0, chunk, ::store::SEAL, -12141);
        Answer(kRepPool, 0, chunk, ::store::SEAL, row.second, 512);
        Counted<AioSealChunkContext> op(chunk);
        op.ctx.length = 512;
        ASSERT_EQ(engine_->AioSealChunk(&op.ctx), 0);
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return Handles('s') == 1; }));
        // One millisecond short of the 3000 that SetUp configured: shard 0 must have been asked
        // once so far.
        clock.Advance(2999 * kMs);
        for (int i = 0; i < 20; ++i) engine_->ProcessCompletion(16);
        Barrier();
        EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::SEAL), (std::vector<uint32_t>{0}));
        clock.Advance(1 * kMs);
        ASSERT_TRUE(Done(op));
        EXPECT_EQ(op.ctx.ret, row.ret);
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        Barrier();
        // Shards 1 and 2 are never asked: the repeated request was the last.
        EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::SEAL), (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(op.calls, 1);
        // The next row waits for exactly one handled seal reply, so entries left over from this
        // row would break that wait.
        trace_.clear();
    }
}

TEST_F(Manage, AnUnreachableShardZeroFailsAtOnceAndTheSealMovesToShardOne) {
    Unreachable(kRepPool, 0);
    const uint64_t chunk = NewChunk(kRepPool);
    Answer(kRepPool, 1, chunk, ::store::SEAL, 0, 300);
    test::LogCapture log;
    Counted<AioSealChunkContext> op(chunk);
    op.ctx.length = 300;
    ASSERT_EQ(engine_->AioSealChunk(&op.ctx), 0);
    ASSERT_TRUE(Done(op));
    EXPECT_EQ(op.ctx.ret, 0);
    EXPECT_EQ(op.ctx.length, 300u);
    // The refused send and shard 1's reply pass through the same pool handler, so the trace holds
    // both: first -12308 for index 0, then the answer that ends the seal.
    ASSERT_GE(trace_.size(), 2u);
    EXPECT_EQ(trace_[0].r, -12308);
    EXPECT_TRUE(
        HasLine(log, kWarning,
                " AioSealChunk error, ret =-12308 chunk_id=" + std::to_string(chunk) + " index=0"))
        << log.Text();
    // Shard 0 is missing here because its request never left the client, even though the pool
    // counted a failure for it.
    EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::SEAL), (std::vector<uint32_t>{1}));
}

TEST_F(Manage, ASynchronousSealReturnsTheResult) {
    const uint64_t chunk = NewChunk(kECPool);
    Answer(kECPool, 0, chunk, ::store::SEAL, 12132, 64);
    // The synchronous form has no way to return a length, so the shard's 64 is dropped and the
    // caller learns just that the chunk was sealed before.
    EXPECT_EQ(engine_->SealChunk(chunk, 128), -12132);
    EXPECT_EQ(ShardsAsked(kECPool, chunk, ::store::SEAL), (std::vector<uint32_t>{0}));
}

// --- refusals: nothing is sent and no callback runs

TEST_F(Manage, AnAppendingChunkIsNeitherSealedNorDeletedAndStaysCached) {
    const uint64_t chunk = NewChunk(kRepPool);
    ASSERT_EQ(pool(kRepPool)->AddChunk({chunk}), 0);
    Chunk* c = pool(kRepPool)->GetChunk(chunk);
    ASSERT_NE(c, nullptr);
    // Set by hand to stand for an append in flight, without sending one. No completion will clear
    // it, so the test resets it before the engine is torn down.
    c->is_appending_ = 1;
    Counted<AioSealChunkContext> seal(chunk);
    // Still 5 after the call, which shows that the refusal comes before the seal starts: a seal
    // that starts writes 0 here.
    seal.ctx.ret = 5;
    EXPECT_EQ(engine_->AioSealChunk(&seal.ctx), -12307);
    EXPECT_EQ(seal.ctx.ret, 5);
    Counted<AioDeleteChunkContext> del(chunk);
    EXPECT_EQ(engine_->AioDeleteChunk(&del.ctx), -12307);
    EXPECT_EQ(engine_->SealChunk(chunk, 0), -12307);
    EXPECT_EQ(engine_->DeleteChunk(chunk), -12307);
    RunFor(engine_.get(), std::chrono::milliseconds(50));
    // The same pointer, not merely some chunk: the refusals neither dropped the cached object nor
    // replaced it.
    EXPECT_EQ(pool(kRepPool)->GetChunk(chunk), c);
    c->is_appending_ = 0;
    Barrier();
    EXPECT_TRUE(Sent(chunk, ::store::SEAL).empty());
    EXPECT_TRUE(Sent(chunk, ::store::PURGE).empty());
    EXPECT_EQ(seal.calls + del.calls, 0);
    EXPECT_TRUE(trace_.empty());
}

TEST_F(Manage, AnAppendWhileASealOrDeleteRunsIsRefused) {
    for (const bool seal : {true, false}) {
        SCOPED_TRACE(seal ? "seal" : "delete");
        const uint64_t chunk = NewChunk(kRepPool);
        ASSERT_EQ(pool(kRepPool)->AddChunk({chunk}), 0);
        Counted<AioSealChunkContext> s(chunk);
        Counted<AioDeleteChunkContext> d(chunk);
        s.ctx.length = 10;
        // No completion step runs between this call and the append below, so the seal or delete is
        // certainly still in flight when the append is tried.
        ASSERT_EQ(seal ? engine_->AioSealChunk(&s.ctx) : engine_->AioDeleteChunk(&d.ctx), 0);
        AioAppendChunkContext append;
        append.chunk_id = chunk;
        append.offset = 0xFFFFFFFFu;
        append.data = Bytes(8);
        // A refused context is not taken over by the engine, so the same one can be offered again
        // after the chunk has been dropped.
        EXPECT_EQ(engine_->AioAppendChunk(&append), -12307);
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return s.calls + d.calls == 1; }));
        EXPECT_EQ(pool(kRepPool)->GetChunk(chunk), nullptr);
        EXPECT_EQ(engine_->AioAppendChunk(&append), -12302);  // the chunk is gone
    }
}

// Maps the engine cannot serve: the pool's map edited at the masters and
// installed again. (A map without a level is refused by the map object; a
// PG the map does not hold is the -12205 case below.)
TEST_F(Manage, SealsAndQueriesOfAnUnservablePolicyOrNoShardAreRefused) {
    struct Row {
        const char* name;
        std::function<void(::store::ChunkDistributionMap*)> edit;
        int seal, query;
        int del;  // 0: the delete is not refused (it needs no level), not tried here
    };
    const Row rows[] = {
        {"a policy neither EC nor REP",
         [](::store::ChunkDistributionMap* m) {
             // The group keeps its shards; just the level's policy becomes invalid. The seal is
             // refused with -12305 before it starts and leaves the caller's `ret` at 5.
             m->mutable_pool()
                 ->mutable_protect_table(0)
                 ->mutable_protect_level(0)
                 ->set_protect_policy(::store::PROTECT_POLICY_INVALID);
         },
         -12305, -12305, 0},
        {"no shard",
         [](::store::ChunkDistributionMap* m) {
             // The policy stays valid but the group has nobody to ask. The seal finds this out
             // after it has started, so `ret` is already 0 although the call returns -12301.
             m->mutable_pgs_set()->mutable_pgs(0)->clear_auth_set();
         },
         -12301, -12301, -12301},
    };
    const std::string original = peer_->GetMap(kEditedPool);
    ASSERT_FALSE(original.empty());
    uint64_t version = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::store::ChunkDistributionMap map;
        // Every row edits a fresh copy of the original map, so the edits do not add up.
        ASSERT_TRUE(map.ParseFromString(original));
        if (version == 0) version = map.cdmap_ver();
        row.edit(&map);
        // Each installed map gets a higher version than the one before. Starting from the
        // scenario's version 2, the two rows use 3 and 4 and the restored map 5.
        map.set_cdmap_ver(++version);
        sim::MasterEdit edit;
        edit.set_pool(kEditedPool);
        edit.set_map(map.SerializeAsString());
        ASSERT_EQ(peer_->EditMaster(edit), "");
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kEditedPool, &info), 0);
        const uint64_t chunk = NewChunk(kEditedPool);
        Counted<AioSealChunkContext> seal(chunk);
        seal.ctx.ret = 5;
        EXPECT_EQ(pool(kEditedPool)->AioSealChunk(&seal.ctx), row.seal);
        EXPECT_EQ(seal.ctx.ret, row.seal == -12301 ? 0 : 5);  // -12301 comes after the seal started
        Counted<AioQueryChunkContext> query(chunk);
        EXPECT_EQ(pool(kEditedPool)->AioQueryChunk(&query.ctx), row.query);
        Counted<AioDeleteChunkContext> del(chunk);
        if (row.del != 0) { EXPECT_EQ(pool(kEditedPool)->AioDeleteChunk(&del.ctx), row.del); }
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        EXPECT_EQ(seal.calls + query.calls + del.calls, 0);
        Barrier();
        EXPECT_TRUE(Sent(chunk, ::store::SEAL).empty());
        EXPECT_TRUE(Sent(chunk, ::store::QUERY).empty());
        EXPECT_TRUE(Sent(chunk, ::store::PURGE).empty());
    }
    // The masters live as long as the simulator, so the original content is put back, under a
    // newer version, for the tests that follow.
    sim::MasterEdit restore;
    restore.set_pool(kEditedPool);
    ::store::ChunkDistributionMap map;
    ASSERT_TRUE(map.ParseFromString(original));
    map.set_cdmap_ver(version + 1);
    restore.set_map(map.SerializeAsString());
    EXPECT_EQ(peer_->EditMaster(restore), "");
}

TEST_F(Manage, AChunkOfAPoolTheMapDoesNotHoldIsRefusedAtThePool) {
    // The scenario has pools 1 to 4, so no map covers pool 7. The calls go to the pool object
    // directly and are refused before any context is taken, hence no callbacks.
    const uint64_t chunk = NewChunk(7);
    Counted<AioDeleteChunkContext> del(chunk);
    EXPECT_EQ(pool(7)->AioDeleteChunk(&del.ctx), -12205);
    Counted<AioQueryChunkContext> query(chunk);
    EXPECT_EQ(pool(7)->AioQueryChunk(&query.ctx), -12205);
    Counted<AioSealChunkContext> seal(chunk);
    EXPECT_EQ(pool(7)->AioSealChunk(&seal.ctx), -12205);
    EXPECT_EQ(pool(7)->DeleteChunk(chunk), -12205);
    RunFor(engine_.get(), std::chrono::milliseconds(20));
    EXPECT_EQ(del.calls + query.calls + seal.calls, 0);
}

// --- delete

TEST_F(Manage, DeleteAsksEveryShardAndGivesTheFailureThatArrivedLast) {
    struct Row {
        const char* name;
        std::vector<int> answers;
        int ret;
    };
    const Row rows[] = {
        {"success and already deleted count as success", {0, -12117, 0}, 0},
        {"one failure", {0, -12104, 0}, -12104},
        {"erasure coded", {0, 0, 0, -12117, 0, 0}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The number of answers picks the pool: three shards for the replicated one, six for the 4
        // + 2 one.
        const uint32_t p = row.answers.size() == 3 ? kRepPool : kECPool;
        const uint64_t chunk = NewChunk(p);
        ASSERT_EQ(pool(p)->AddChunk({chunk}), 0);
        for (size_t i = 0; i < row.answers.size(); ++i)
            Answer(p, i, chunk, ::store::PURGE, row.answers[i]);
        Counted<AioDeleteChunkContext> del(chunk);
        ASSERT_EQ(engine_->AioDeleteChunk(&del.ctx), 0);
        ASSERT_TRUE(Done(del));
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        EXPECT_EQ(del.calls, 1);
        EXPECT_EQ(del.ctx.ret, row.ret);
        // A delete does not stop at a failure: in the second row shard 1 answers -12104 and all
        // three replies are still handled. -12117, already deleted, does not count as an error.
        EXPECT_EQ(Handles('d'), row.answers.size());
        EXPECT_EQ(pool(p)->GetChunk(chunk), nullptr);
        std::vector<uint32_t> asked = ShardsAsked(p, chunk, ::store::PURGE);
        // Deletes go to all shards without waiting for one another, so the arrival order is open.
        // After sorting, equality with 0, 1, 2 and so on also proves that no shard was asked
        // twice.
        std::sort(asked.begin(), asked.end());
        std::vector<uint32_t> all(row.answers.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
        EXPECT_EQ(asked, all);
        trace_.clear();
    }
}

TEST_F(Manage, ADeleteEndsOnlyAfterItsLastReplyWhichGivesTheResult) {
    const uint64_t chunk = NewChunk(kRepPool);
    ASSERT_EQ(pool(kRepPool)->AddChunk({chunk}), 0);
    Answer(kRepPool, 0, chunk, ::store::PURGE, 0);
    Answer(kRepPool, 1, chunk, ::store::PURGE, -12104);
    // Shard 2's RPC fails, but only once its answer is let go.
    sim::Rule held;
    held.set_face(sim::RPC_FACE);
    held.set_vdisk(Vdisk(kRepPool, 2));
    held.set_chunk(chunk);
    held.set_op(::store::PURGE);
    held.set_rpc_fail(true);
    // The rule holds the failure back as long as the face is up. That makes the order of arrival
    // certain: shards 0 and 1 first, shard 2 last.
    held.set_no_answer(true);
    ASSERT_NE(peer_->AddRule(held), 0u);
    Counted<AioDeleteChunkContext> del(chunk);
    ASSERT_EQ(engine_->AioDeleteChunk(&del.ctx), 0);
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return Handles('d') == 2; }));
    RunFor(engine_.get(), std::chrono::milliseconds(20));
    EXPECT_EQ(del.calls, 0);
    // The chunk stays cached while one reply is missing, even though two shards have already
    // answered.
    EXPECT_NE(pool(kRepPool)->GetChunk(chunk), nullptr);
    // Stopping the face answers what it withholds first.
    ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, false), "");
    ASSERT_TRUE(Done(del));
    // The simulator is shared with the following tests, so the face has to be started again here.
    ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, true), "");
    // Shard 1 had failed with -12104 earlier. The later failure of shard 2 replaces it, so the
    // result follows arrival, not the first error.
    EXPECT_EQ(del.ctx.ret, -12308);
    ASSERT_EQ(trace_.size(), 3u);
    EXPECT_EQ(trace_[2].index, 2u);
    EXPECT_EQ(pool(kRepPool)->GetChunk(chunk), nullptr);
}

TEST_F(Manage, ARefusedDeleteSendStillLetsTheNextShardBeSent) {
    // The middle shard is chosen on purpose: shard 2 comes after the refused send and must still
    // be reached.
    Unreachable(kRepPool, 1);
    const uint64_t chunk = NewChunk(kRepPool);
    test::LogCapture log;
    Counted<AioDeleteChunkContext> del(chunk);
    ASSERT_EQ(engine_->AioDeleteChunk(&del.ctx), 0);
    ASSERT_TRUE(Done(del));
    EXPECT_EQ(del.ctx.ret, -12308);
    EXPECT_TRUE(HasLine(
        log, kWarning,
        " AioDeleteChunk error, ret =-12308 chunk_id=" + std::to_string(chunk) + " index=1"))
        << log.Text();
    std::vector<uint32_t> asked = ShardsAsked(kRepPool, chunk, ::store::PURGE);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<uint32_t>{0, 2}));
    // The refused send counts as a reply of its own. Otherwise the delete would wait for a third
    // answer that no shard will give.
    EXPECT_EQ(Handles('d'), 3u);
}

TEST_F(Manage, ASynchronousDeleteOfAStoredChunkPurgesEveryShard) {
    const uint64_t chunk = NewChunk(kRepPool);
    // Never written: every shard answers "already deleted" or that it holds no such chunk.
    EXPECT_EQ(engine_->DeleteChunk(chunk), 0);
    EXPECT_EQ(Sent(chunk, ::store::PURGE).size(), 3u);
}

// --- query

TEST_F(Manage, QueryAsksOneShardAtATimeAndStopsAtTheFirstAnswer) {
    struct Row {
        const char* name;
        std::vector<int> answers;  // shard i's result; an answer of 0 carries length 700, sealed
        int ret;
        std::vector<uint32_t> asked;
    };
    // -12102 ends a query because the chunk's absence is an answer, whereas -12308 and the -1210x
    // failures of the last row pass it on to the next shard. In the third row shards 1 and 2 are
    // scripted to succeed and must still not be asked.
    const Row rows[] = {
        {"the first shard answers", {0}, 0, {0}},
        {"a transport failure, then an answer", {-12308, 0}, 0, {0, 1}},
        {"not exist ends it at once", {-12102, 0, 0}, -12102, {0}},
        {"three failures give the third's error", {-12104, -12105, -12106}, -12106, {0, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t chunk = NewChunk(kRepPool);
        for (size_t i = 0; i < row.answers.size(); ++i)
            Answer(kRepPool, i, chunk, ::store::QUERY, row.answers[i], 700, true);
        test::LogCapture log;
        Counted<AioQueryChunkContext> q(chunk);
        // Recognisable contents to start from. The scripted failures also carry length 700 and the
        // sealed flag, so finding 1 and 2 afterwards shows that a failed reply's fields were not
        // copied.
        q.ctx.info = ChunkInfo{1, 2, false};
        ASSERT_EQ(engine_->AioQueryChunk(&q.ctx), 0);
        ASSERT_TRUE(Done(q));
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        EXPECT_EQ(q.calls, 1);
        EXPECT_EQ(q.ctx.ret, row.ret);
        if (row.ret == 0) {
            EXPECT_EQ(q.ctx.info.chunk_id, chunk);
            EXPECT_EQ(q.ctx.info.length, 700u);
            EXPECT_TRUE(q.ctx.info.sealed);
        } else {
            EXPECT_EQ(q.ctx.info.chunk_id, 1u) << "untouched after a failure";
            EXPECT_EQ(q.ctx.info.length, 2u);
        }
        Barrier();
        EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::QUERY), row.asked);
        for (const std::string& b : Bodies(log, kWarning))
            EXPECT_EQ(b.find("ret=-12102"), std::string::npos) << "not exist is not logged: " << b;
    }
}

TEST_F(Manage, ARefusedFirstQuerySendMovesToTheNextShard) {
    Unreachable(kRepPool, 0);
    const uint64_t chunk = NewChunk(kRepPool);
    Answer(kRepPool, 1, chunk, ::store::QUERY, 0, 33);
    test::LogCapture log;
    Counted<AioQueryChunkContext> q(chunk);
    ASSERT_EQ(engine_->AioQueryChunk(&q.ctx), 0);
    ASSERT_TRUE(Done(q));
    EXPECT_EQ(q.ctx.ret, 0);
    EXPECT_EQ(q.ctx.info.length, 33u);
    EXPECT_TRUE(HasLine(
        log, kWarning,
        "send query request failed, chunk_id = " + std::to_string(chunk) + ", ret = -12308"))
        << log.Text();
    // As with a seal, the refused send leaves no trace at the simulator, and shard 1 is the first
    // to see the query.
    EXPECT_EQ(ShardsAsked(kRepPool, chunk, ::store::QUERY), (std::vector<uint32_t>{1}));
}

TEST_F(Manage, ASynchronousQueryCopiesTheInfoWhateverTheResult) {
    const uint64_t chunk = NewChunk(kECPool);
    Answer(kECPool, 0, chunk, ::store::QUERY, 0, 4100, false);
    ChunkInfo info{9, 9, true};
    EXPECT_EQ(engine_->QueryChunk(chunk, &info), 0);
    EXPECT_EQ(info.chunk_id, chunk);
    EXPECT_EQ(info.length, 4100u);
    EXPECT_FALSE(info.sealed);
    const uint64_t failing = NewChunk(kECPool);
    // Shard i fails with -12104 - i, so the last of the six gives -12109. Getting that value back
    // shows that all six were asked in order.
    for (size_t i = 0; i < 6; ++i)
        Answer(kECPool, i, failing, ::store::QUERY, -12104 - static_cast<int>(i));
    info = ChunkInfo{9, 9, true};
    EXPECT_EQ(engine_->QueryChunk(failing, &info), -12109);
    // Unlike the asynchronous form, which leaves the caller's info alone on failure, this call
    // copies its own info out in any case. That info was never filled, so the caller's 9, 9, true
    // become zeros.
    EXPECT_EQ(info.chunk_id, 0u);
    EXPECT_EQ(info.length, 0u);
    EXPECT_FALSE(info.sealed);
}

// --- attributes

TEST_F(Manage, AttributesChangeNothingSendNothingAndRunNoCallback) {
    const uint64_t cached = NewChunk(kRepPool);
    const uint64_t uncached = NewChunk(kRepPool);
    ASSERT_EQ(pool(kRepPool)->AddChunk({cached}), 0);
    const size_t before = pool(kRepPool)->cached_chunks();
    // One chunk in the cache and one outside it, because the call must neither alter the first nor
    // bring in the second.
    for (const uint64_t chunk : {cached, uncached}) {
        EXPECT_EQ(engine_->SetChunkAttr(chunk, {{"a", "1"}, {"b", "2"}}), 0);
        Counted<AioSetChunkAttrContext> op(chunk);
        // Neither the start nor a completion may write here: the value has to be 42 at the end,
        // although the call returns 0.
        op.ctx.ret = 42;
        op.ctx.attrs = {{"a", "1"}};
        EXPECT_EQ(engine_->AioSetChunkAttr(&op.ctx), 0);
        RunFor(engine_.get(), std::chrono::milliseconds(20));
        EXPECT_EQ(op.calls, 0);
        EXPECT_EQ(op.ctx.ret, 42);
    }
    EXPECT_EQ(pool(kRepPool)->cached_chunks(), before);
    EXPECT_EQ(pool(kRepPool)->GetChunk(uncached), nullptr);
    Barrier();
    for (const uint64_t chunk : {cached, uncached}) EXPECT_TRUE(Sent(chunk, ::store::ATTR).empty());
}

// --- seals, queries and deletes racing appends

// A seeded schedule on the owning thread: appends stream into 16 chunks while
// seals, queries and deletes of the same chunks start at random points and
// every shard answers after a random 0..5 ms. Every completion is checked
// against what the test has had acknowledged.
class Race {
public:
    // What the test believes about one chunk. Start functions and completion callbacks keep it up
    // to date, and every engine result is compared with it, so each change here must happen on the
    // same event as in the engine.
    struct ChunkModel {
        uint64_t id = 0;
        std::string acked;      // the acknowledged bytes
        uint64_t inflight = 0;  // bytes of the append in flight
        bool appending = false;
        int controls = 0;  // seals and deletes in flight on the cached chunk
        bool cached = true;
        bool sealed = false;               // a seal completed
        bool deleting = false;             // a delete started: no seal or query from then on
        int pending = 0;                   // seals and queries in flight: no delete meanwhile
        std::vector<uint64_t> ends = {0};  // every length an acknowledged or started append leaves
    };
    // One attempted operation, holding a context of each kind of which one is used. The engine
    // keeps a pointer to that context until completion, so an Op must not move or be freed before
    // then.
    struct Op {
        Race* race = nullptr;
        size_t chunk = 0;
        bool started = false;
        int calls = 0;
        // Set at the start.
        uint64_t acked_at_start = 0;
        // Lets a completed query be held to the stricter rule: a chunk sealed before the query
        // began must come back as sealed and with its exact length.
        bool sealed_at_start = false;
        std::string data;
        AioAppendChunkContext append;
        AioSealChunkContext seal;
        AioQueryChunkContext query;
        AioDeleteChunkContext del;
    };

    Race(ChunkClientImpl* e, std::vector<uint64_t> ids, uint64_t seed) : e_(e), rng_(seed) {
        for (uint64_t id : ids) {
            ChunkModel m;
            m.id = id;
            chunks_.push_back(std::move(m));
        }
    }

    // One random action, its immediate result checked.
    void Step() {
        // Out of 100 draws about 70 are appends, 18 queries, 10 seals and 2 deletes.
        const size_t c = rng_() % chunks_.size();
        const uint32_t pick = rng_() % 100;
        if (pick < 70) {
            Append(c);
        } else if (pick < 88) {
            Query(c);
        } else if (pick < 98) {
            // Most chunks take a few appends before their first seal.
            if (chunks_[c].ends.size() > 4 || rng_() % 4 == 0) Seal(c);
        } else if (deletes_ < chunks_.size() / 4) {
            Delete(c);
        }
    }
    // Some chunk still takes appends.
    bool Appendable() const {
        // A chunk whose seal is still in flight counts as appendable, since it stays cached until
        // that seal ends.
        for (const ChunkModel& m : chunks_)
            if (m.cached && !m.deleting) return true;
        return false;
    }
    size_t outstanding() const { return outstanding_; }
    size_t acked_appends() const { return acked_appends_; }
    const std::vector<ChunkModel>& chunks() const { return chunks_; }
    const std::vector<std::unique_ptr<Op>>& ops() const { return ops_; }

private:
    Op* NewOp(size_t c) {
        // Ops are held by pointer so that growing the vector does not move the contexts the engine
        // points to. Refused ones are kept as well, to check at the end that they were not called
        // back.
        ops_.push_back(std::make_unique<Op>());
        Op* op = ops_.back().get();
        op->race = this;
        op->chunk = c;
        // The lower bound for a query: bytes acknowledged before it began must be part of the
        // length it reports.
        op->acked_at_start = chunks_[c].acked.size();
        op->sealed_at_start = chunks_[c].sealed;
        return op;
    }
    template <typename Ctx>
    static void Bind(Op* op, Ctx* ctx, uint64_t id, void (*done)(Ctx*)) {
        ctx->chunk_id = id;
        ctx->arg = op;
        ctx->callback = done;
    }
    void Started(Op* op, int r) {
        // Has to follow the engine call before the next completion step, because Finished expects
        // the flag to be set. `outstanding_` is then the number of started operations without a
        // callback.
        op->started = r == 0;
        if (op->started) ++outstanding_;
    }
    static Op* Finished(void* arg) {
        // Every completion callback goes through here first. It catches a second callback and one
        // for a refused operation, and lowers the count the test drains to zero.
        auto* op = static_cast<Op*>(arg);
        ++op->calls;
        EXPECT_EQ(op->calls, 1) << "a context completed twice";
        EXPECT_TRUE(op->started) << "a refused context completed";
        --op->race->outstanding_;
        return op;
    }

    void Append(size_t c) {
        ChunkModel& m = chunks_[c];
        Op* op = NewOp(c);
        // Without meta, so the erasure-coded pool admits any length too.
        const size_t n = 1 + rng_() % 4096;
        op->data.resize(n);
        for (char& b : op->data) b = static_cast<char>(rng_());
        Bind(op, &op->append, m.id, &AppendDone);
        op->append.offset = 0xFFFFFFFFu;
        op->append.data.append(op->data);
        const int r = e_->AioAppendChunk(&op->append);
        // What the engine must answer, from the model alone. An uncached chunk comes first, since
        // after a seal or delete nothing else about it matters. A control operation and an append
        // cannot be in flight together, as each is refused while the other runs.
        int want = 0;
        if (!m.cached) {
            want = -12302;
        } else if (m.controls > 0) {
            want = -12307;  // a seal or delete is in flight
        } else if (m.appending) {
            want = -12303;
        }
        EXPECT_EQ(r, want) << "append to chunk " << c;
        Started(op, r);
        if (r == 0) {
            m.appending = true;
            m.inflight = n;
            // Noted at the start, not at the acknowledgement, because a query may see the new
            // bytes on a shard before the append completes. With 100 bytes acknowledged and an
            // append of 50, 150 becomes a permitted length.
            m.ends.push_back(m.acked.size() + n);
        }
    }
    static void AppendDone(AioAppendChunkContext* ctx) {
        Op* op = Finished(ctx->arg);
        ChunkModel& m = op->race->chunks_[op->chunk];
        // Appends must succeed even in this mix: seals and deletes are refused while one is in
        // flight, so nothing can close the chunk under it.
        EXPECT_EQ(ctx->ret, 0);
        // Checked before the model takes the new bytes, so the expected total is the old length
        // plus this append.
        EXPECT_EQ(ctx->length, m.acked.size() + op->data.size());
        m.acked += op->data;
        m.appending = false;
        m.inflight = 0;
        ++op->race->acked_appends_;
    }

    void Seal(size_t c) {
        ChunkModel& m = chunks_[c];
        // A chunk without bytes has no shard to seal, and a deleted one none either.
        if (m.acked.empty() || m.deleting) return;
        Op* op = NewOp(c);
        Bind(op, &op->seal, m.id, &SealDone);
        // Half the seals pass length 0 and half the acknowledged length. Both must end with the
        // same sealed length, the one SealDone compares.
        op->seal.length = rng_() % 2 == 0 ? 0 : static_cast<uint32_t>(m.acked.size());
        const int r = e_->AioSealChunk(&op->seal);
        // A chunk that an earlier seal dropped from the cache may be sealed again; that call
        // starts normally and is expected to end with -12132.
        EXPECT_EQ(r, m.cached && m.appending ? -12307 : 0) << "seal of chunk " << c;
        Started(op, r);
        // Counted for uncached chunks too, since a delete must not overtake this seal. `controls`
        // is raised for cached chunks alone, as it predicts the refusal of appends.
        if (r == 0) ++m.pending;
        if (r == 0 && m.cached) ++m.controls;
    }
    static void SealDone(AioSealChunkContext* ctx) {
        Op* op = Finished(ctx->arg);
        ChunkModel& m = op->race->chunks_[op->chunk];
        EXPECT_TRUE(ctx->ret == 0 || ctx->ret == -12132) << ctx->ret;
        EXPECT_EQ(ctx->length, m.acked.size()) << "the sealed length is the last acknowledged one";
        EXPECT_FALSE(m.appending);
        --m.pending;
        m.sealed = true;
        m.cached = false;  // every end drops the chunk
        // Set to zero, not lowered by one: several seals of one chunk can run at once, and the
        // first to end drops the chunk, after which appends get -12302 whatever the others do.
        m.controls = 0;
    }

    void Query(size_t c) {
        ChunkModel& m = chunks_[c];
        // Queries are allowed next to appends and seals but not after a delete began, because the
        // shards may already have purged the chunk.
        if (m.deleting) return;
        Op* op = NewOp(c);
        Bind(op, &op->query, m.id, &QueryDone);
        const int r = e_->AioQueryChunk(&op->query);
        EXPECT_EQ(r, 0);
        Started(op, r);
        if (r == 0) ++m.pending;
    }
    static void QueryDone(AioQueryChunkContext* ctx) {
        Op* op = Finished(ctx->arg);
        ChunkModel& m = op->race->chunks_[op->chunk];
        --m.pending;
        // Not found is acceptable for a chunk that had no acknowledged bytes when the query
        // started: its shards may not have received anything yet.
        if (ctx->ret == -12102) {
            EXPECT_EQ(op->acked_at_start, 0u) << "a chunk with acknowledged bytes was not found";
            return;
        }
        ASSERT_EQ(ctx->ret, 0);
        const uint64_t len = ctx->info.length;
        // The length must fall on an append boundary, so a half-written append is caught. With 100
        // bytes acknowledged at the start, 150 now and 50 in flight, 100, 150 and 200 can pass,
        // while 120 cannot unless some append ended there.
        const bool known = std::find(m.ends.begin(), m.ends.end(), len) != m.ends.end();
        EXPECT_TRUE(known && len >= op->acked_at_start && len <= m.acked.size() + m.inflight)
            << "query length " << len << " acknowledged at start " << op->acked_at_start << " now "
            << m.acked.size() << " in flight " << m.inflight;
        if (op->sealed_at_start) {
            EXPECT_TRUE(ctx->info.sealed);
            EXPECT_EQ(len, m.acked.size());
        }
    }

    void Delete(size_t c) {
        ChunkModel& m = chunks_[c];
        // A shard purged under a seal or query in flight would answer neither.
        if (m.deleting || m.pending > 0) return;
        Op* op = NewOp(c);
        Bind(op, &op->del, m.id, &DeleteDone);
        const int r = e_->AioDeleteChunk(&op->del);
        EXPECT_EQ(r, m.cached && m.appending ? -12307 : 0) << "delete of chunk " << c;
        Started(op, r);
        if (r == 0) {
            ++deletes_;
            // Stays set for good, so the model starts no further seal, query or delete on this
            // chunk. Appends are still tried and must be refused.
            m.deleting = true;
            if (m.cached) ++m.controls;
        }
    }
    static void DeleteDone(AioDeleteChunkContext* ctx) {
        Op* op = Finished(ctx->arg);
        ChunkModel& m = op->race->chunks_[op->chunk];
        EXPECT_EQ(ctx->ret, 0);
        // From here on an append must get -12302 instead of the -12307 it got while the delete
        // ran.
        m.cached = false;
        m.controls = 0;
    }

    ChunkClientImpl* e_;
    // Drives the choice of chunk, the action, lengths and contents. Some draws depend on what has
    // completed so far, so the same seed repeats a run exactly only if the replies also arrive in
    // the same order.
    std::mt19937_64 rng_;
    std::vector<ChunkModel> chunks_;
    std::vector<std::unique_ptr<Op>> ops_;
    size_t outstanding_ = 0;
    size_t acked_appends_ = 0;
    size_t deletes_ = 0;
};

// The same schedule on each pool kind.
class ManageRace : public Manage, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ManageRace, SealsQueriesAndDeletesRacingAppendsKeepEveryRule) {
    const uint32_t p = GetParam();
    uint64_t first_seed = 20261217;
    // The environment variable replaces the first seed, read as a decimal number; the one after it
    // is run as well. The trace message names the seed and the transport, which is what is needed
    // to repeat a failure.
    if (const char* s = std::getenv("TEVO_RACE_SEED")) first_seed = std::strtoull(s, nullptr, 10);
    for (const bool use_brpc : {false, true}) {
        for (uint64_t seed = first_seed; seed < first_seed + 2; ++seed) {
            SCOPED_TRACE("seed=" + std::to_string(seed) +
                         (use_brpc ? " over RPC" : " over the data path"));
            // The previous engine goes before the trace is cleared, because its pools may still
            // record replies while it closes. The new engine then starts with an empty trace.
            engine_.reset();
            trace_.clear();
            engine_ = Open(use_brpc);
            ASSERT_NE(engine_, nullptr);
            // Drops the delay rules of the previous round, whose jitter would otherwise still be
            // in force next to the new one.
            ASSERT_EQ(peer_->ClearRules(), "");
            for (const sim::Face face : {sim::RPC_FACE, sim::DATA_FACE}) {
                for (size_t i = 0; i < vdisks_[p].size(); ++i) {
                    sim::Rule jitter;
                    jitter.set_face(face);
                    jitter.set_vdisk(Vdisk(p, i));
                    jitter.set_delay_jitter_ms(5);
                    // Gives every shard and face its own sequence. The index is at most 5, so the
                    // control face uses offsets 0 to 5 and the data face 8 to 13, and steps of 16
                    // keep neighbouring seeds apart.
                    jitter.set_jitter_seed(seed * 16 + i + (face == sim::DATA_FACE ? 8 : 0));
                    ASSERT_NE(peer_->AddRule(jitter), 0u);
                }
            }
            std::vector<uint64_t> ids;
            ASSERT_EQ(engine_->AllocChunk(p, 16, &ids), 0);
            ASSERT_EQ(ids.size(), 16u);
            Race race(engine_.get(), ids, seed);
            // A failed wait leaves requests in flight whose contexts live in `race`: the
            // engine completes each of them when it goes, so it must go first.
            struct EngineBeforeRace {
                std::unique_ptr<WatchedEngine>& engine;
                ~EngineBeforeRace() {
                    // Declared after `race`, so it is destroyed first, also when an assertion
                    // leaves the scope early. Without a failure all operations have completed and
                    // the engine may stay for the next round to replace.
                    if (::testing::Test::HasFailure()) engine.reset();
                }
            } engine_first{engine_};
            // A generator of its own, so that the number of completion rounds between actions does
            // not shift the draws that choose the actions.
            std::mt19937_64 pace(seed);
            // Ends at 200 acknowledged appends, or when every chunk has been dropped or is being
            // deleted. The 6000 steps are a limit for schedules that reach neither.
            for (int step = 0; step < 6000 && race.acked_appends() < 200 && race.Appendable();
                 ++step) {
                race.Step();
                // Let some replies in between actions, a random number of rounds.
                for (uint32_t k = pace() % 1000; k > 0; --k) Step(engine_.get());
            }
            ASSERT_TRUE(RunUntil(engine_.get(), [&] { return race.outstanding() == 0; }));
            RunFor(engine_.get(), std::chrono::milliseconds(20));
            EXPECT_EQ(race.outstanding(), 0u);
            EXPECT_GT(race.acked_appends(), 0u);
            // Each started operation must have been called back exactly once and each refused one
            // not at all.
            for (const auto& op : race.ops()) EXPECT_EQ(op->calls, op->started ? 1 : 0);
            // After a seal every acknowledged byte reads back as it was appended.
            size_t sealed = 0;
            for (const Race::ChunkModel& m : race.chunks()) {
                // The model and the pool must agree on which chunks are cached, once nothing is in
                // flight any more.
                if (m.cached) { EXPECT_NE(pool(p)->GetChunk(m.id), nullptr); }
                if (!m.cached) { EXPECT_EQ(pool(p)->GetChunk(m.id), nullptr); }
                // A chunk that was sealed and then deleted has no bytes left to read, so it is
                // passed over.
                if (!m.sealed || m.deleting) continue;
                ++sealed;
                // Reads of erasure-coded chunks are checked where they are built;
                // here the sealed length (checked at every seal's end) must do.
                if (p == kECPool) continue;
                common::IOSlice data;
                ASSERT_EQ(engine_->ReadChunk(m.id, 0, static_cast<uint32_t>(m.acked.size()), false,
                                             &data, nullptr),
                          0);
                EXPECT_EQ(data.to_string(), m.acked) << "chunk " << m.id;
            }
            // Guards against an empty success: without a sealed chunk the loop above would have
            // compared nothing.
            EXPECT_GT(sealed, 0u);
            // What reached the shards: seals and deletes only from started operations, each
            // shard request answered once into the pool.
            size_t seal_requests = 0;
            // Reading empties the log, so the next round starts counting from zero, in step with
            // its cleared trace. No address is made unreachable here, so every seal reply the pool
            // handled must have a logged request behind it.
            for (const auto& r : peer_->ReadLog(true))
                if (r.face() == sim::RPC_FACE && r.op() == ::store::SEAL) ++seal_requests;
            EXPECT_EQ(seal_requests, Handles('s'));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, ManageRace, ::testing::Values(kRepPool, kECPool),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Test names must be unique within the suite. Any pool other than the
                             // erasure-coded one is called Replicated, so adding a third pool
                             // needs a name of its own here.
                             return info.param == kECPool ? "ErasureCoded" : "Replicated";
                         });

}  // namespace
}  // namespace moruk::tevo::store::cc
