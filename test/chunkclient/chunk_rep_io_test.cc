// Replicated appends and reads end to end: the engine with its real pools and
// chunks on the test thread, simulated chunk servers (three, one vdisk each,
// one REP x3 pool) in their own process, every case over the data path
// (kernel TCP on the launcher's dummy address) and over RPC.
//
// Reply order: on the data path the three vdisks share one connection and
// one receiving thread of the simulator, so replies come back in the order
// the requests went out (shard 0, 1, 2). Over RPC they race; a case that
// needs an order delays one answer by a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brpc/controller.h"
#include "common/crc/crc32c.h"
#include "fixtures/log_capture.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
namespace sim = chunkstore_sim;

constexpr uint32_t kPool = 1;
constexpr uint32_t kChunkSize = 1048576;
constexpr uint32_t kVdisks[] = {1, 2, 3};  // shards 0, 1, 2
constexpr int32_t kWrite = ::store::WRITE;
constexpr int32_t kRead = ::store::READ;

std::string Scenario(uint32_t pg_cnt, uint64_t cdmap_ver) {
    return R"({"pools": [{"poolId": 1, "chunkSize": 1048576, "totalPgCnt": )" + std::to_string(pg_cnt) +
           R"(, "replicas": 3, "stripeUnit": 4096, "cdmapVer": )" + std::to_string(cdmap_ver) + R"(}],
  "servers": [{"name": "a", "dataPort": 7330, "vdisks": [{"vdiskId": 1}]},
              {"name": "b", "dataPort": 7330, "vdisks": [{"vdiskId": 2}]},
              {"name": "c", "dataPort": 7330, "vdisks": [{"vdiskId": 3}]}],
  "masters": [{}]})";
}

class RepIoEnv : public ::testing::Environment {
public:
    // Held answers wait for the test, not for the layer's time-out.
    void SetUp() override { ASSERT_TRUE(InitDataPathProcess(64, 60)); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RepIoEnv);

// Remembers the first received block of every successful replica reply.
class BlockPool : public Pool {
public:
    using Pool::Pool;
    void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        if (r == 0 && req->data_.backing_block_num() != 0) blocks.push_back(req->data_.piece_at(0)->block);
        Pool::HandleReadChunkResponse(r, req, arg);
    }
    std::vector<const void*> blocks;
};

struct Append {
    AioAppendChunkContext ctx;
    int calls = 0;
    const WatchedEngine* engine = nullptr;
    size_t replies_at_callback = 0;  // data-path replies handled when it ran
};

struct Read {
    AioReadChunkContext ctx;
    int calls = 0;
};

std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class RepIo : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { peer_ = new test::ChunkStoreSimPeer(TEVO_CHUNKSTORE_SIM_PATH, Scenario(1, 5)); }
    static void TearDownTestSuite() {
        ClearDataPathProcess();
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        if (map_edited_) { ASSERT_EQ(peer_->Load(Scenario(1, 5)), ""); }  // the map a case edited comes back
        map_edited_ = false;
        ASSERT_EQ(peer_->ClearRules(), "");
        (void)peer_->ReadLog(true);
        ChunkClientOptions* options = ChunkClientOptions::GetInstance();
        options->cm_addr_list = {peer_->addresses().masters().begin(), peer_->addresses().masters().end()};
        options->cm_rpc_timeout_ms = 20000;  // loaded machines
        options->cs_rpc_timeout_ms = 60000;
        engine_ = std::make_unique<WatchedEngine>(options->cm_addr_list, network::GetTlsSubQueueId(), GetParam());
        engine_->SetPoolFactory([this](uint64_t id, ChunkClientImpl* e) {
            pool_ = new BlockPool(id, e);
            return pool_;
        });
        ASSERT_EQ(engine_->Init(options), 0);
        engine_->last_ask_master_ms = UINT64_MAX;  // maps change only when a case asks
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kPool, &info), 0);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override {
        engine_.reset();
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(peer_->SetFace(sim::RPC_FACE, i, true), "");
    }

    bool brpc() const { return GetParam(); }
    sim::Face face() const { return brpc() ? sim::RPC_FACE : sim::DATA_FACE; }

    uint64_t NewChunk() {
        std::vector<uint64_t> ids;
        EXPECT_EQ(engine_->AllocChunk(kPool, 1, &ids), 0);
        return ids.empty() ? 0 : ids[0];
    }
    // A rule on this case's face for one shard of the chunk.
    sim::Rule On(uint64_t chunk, uint32_t shard, int32_t op) const {
        sim::Rule r;
        r.set_face(face());
        r.set_vdisk(kVdisks[shard]);
        r.set_chunk(chunk);
        r.set_op(op);
        return r;
    }
    static sim::Rule Code(sim::Rule r, int32_t code) {
        r.set_set_code(true);
        r.set_code(code);
        return r;
    }
    // A late answer. On the data path its place in the reply order is fixed
    // anyway; over RPC, where the order matters, the others' answers come
    // first by a wide margin.
    sim::Rule Held(sim::Rule r, bool order_matters = false) const {
        r.set_delay_ms(!brpc() ? 30 : order_matters ? 3000 : 200);
        return r;
    }

    std::unique_ptr<Append> NewAppend(uint64_t chunk, const std::string& data, const std::string& meta) {
        auto a = std::make_unique<Append>();
        a->ctx.chunk_id = chunk;
        a->ctx.data.append(data);
        a->ctx.meta.append(meta);
        a->ctx.arg = a.get();
        a->engine = engine_.get();
        a->ctx.callback = [](AioAppendChunkContext* c) {
            auto* self = static_cast<Append*>(c->arg);
            ++self->calls;
            self->replies_at_callback = self->engine->replies.size();
        };
        return a;
    }
    static std::unique_ptr<Read> NewRead(uint64_t chunk, uint32_t offset, uint32_t length, uint64_t flags = 0) {
        auto r = std::make_unique<Read>();
        r->ctx.chunk_id = chunk;
        r->ctx.offset = offset;
        r->ctx.length = length;
        r->ctx.io_flag = flags;
        r->ctx.arg = r.get();
        r->ctx.callback = [](AioReadChunkContext* c) { ++static_cast<Read*>(c->arg)->calls; };
        return r;
    }
    template <typename Op>
    void WaitOnce(const Op& op) {
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return op->calls > 0; }));
        RunFor(engine_.get(), std::chrono::milliseconds(5));
        EXPECT_EQ(op->calls, 1);
    }
    // Appends and waits for the callback; its result.
    int AppendNow(uint64_t chunk, const std::string& data, const std::string& meta = "") {
        auto a = NewAppend(chunk, data, meta);
        if (const int r = engine_->AioAppendChunk(&a->ctx); r != 0) return r;
        WaitOnce(a);
        return a->ctx.ret;
    }
    // Clears the chunk's append error and waits for the callback: the
    // refusal or the callback's result; the largest length a shard answered
    // to *held.
    int ClearNow(uint64_t chunk, uint32_t* held = nullptr) {
        struct Clear {
            AioClearAppendErrorContext ctx;
            int calls = 0;
        };
        auto c = std::make_unique<Clear>();
        c->ctx.chunk_id = chunk;
        c->ctx.arg = c.get();
        c->ctx.callback = [](AioClearAppendErrorContext* x) { ++static_cast<Clear*>(x->arg)->calls; };
        if (const int r = engine_->AioClearAppendError(&c->ctx); r != 0) return r;
        WaitOnce(c);
        if (held != nullptr) *held = c->ctx.info.length;
        return c->ctx.ret;
    }
    std::unique_ptr<Read> ReadNow(uint64_t chunk, uint32_t offset, uint32_t length, uint64_t flags = 0) {
        auto r = NewRead(chunk, offset, length, flags);
        EXPECT_EQ(engine_->AioReadChunk(&r->ctx), 0);
        WaitOnce(r);
        return r;
    }

    // One shard append or read over RPC past the engine, waited for.
    int RawAppend(uint64_t chunk, uint32_t shard, const std::string& data) {
        ReplicaChunkIORequest rec;
        rec.chunk_id_ = chunk;
        rec.data_length_ = static_cast<uint32_t>(data.size());
        rec.chunk_size_ = rec.data_length_;
        LocalDiskAddress at;
        at.disk_id = kVdisks[shard];
        common::IOSlice d;
        d.append(data);
        std::atomic<bool> done{false};
        int result = 0;
        const int r = engine_->cs_client()->SendReplicaAppendChunkRequestWithBrpc(
            &rec, d, common::IOSlice(), at,
            [&](int res, ReplicaChunkIORequest*, brpc::Controller* c, ::store::ChunkIOResponse* p) {
                delete c;
                delete p;
                result = res;
                done = true;
            });
        if (r != 0) return r;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
    }
    // The data one replica holds.
    std::string Replica(uint64_t chunk, uint32_t shard) {
        SingleChunkIORequest req;
        req.op_ = OP_READ;
        req.chunk_id_ = chunk;
        req.address_.disk_id = kVdisks[shard];
        req.data_length_ = kChunkSize;
        req.shard_idx_ = kReplicaShardIdx;
        std::atomic<bool> done{false};
        int result = 0;
        const int r = engine_->cs_client()->AioReadChunkWithBrpc(
            &req,
            [&](int res, SingleChunkIORequest*, void*) {
                result = res;
                done = true;
            },
            nullptr);
        if (r != 0) return "not sent";
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (result != 0) return "error " + std::to_string(result);
        return req.data_.to_string();
    }
    std::vector<sim::RequestRecord> Log(int32_t op) {
        std::vector<sim::RequestRecord> out;
        for (auto& r : peer_->ReadLog())
            if ((r.face() == sim::RPC_FACE || r.face() == sim::DATA_FACE) && r.op() == op) out.push_back(r);
        return out;
    }
    // The vdisks asked, in order.
    std::vector<uint32_t> Asked(int32_t op) {
        std::vector<uint32_t> out;
        for (const auto& r : Log(op)) out.push_back(r.vdisk());
        return out;
    }
    // A chunk every replica holds data (and meta) of; the log emptied.
    uint64_t Written(const std::string& data, const std::string& meta = "") {
        const uint64_t chunk = NewChunk();
        EXPECT_EQ(AppendNow(chunk, data, meta), 0);
        (void)peer_->ReadLog(true);
        return chunk;
    }
    // The map as the master has it now, installed at once (no completion
    // step runs, so replies in flight wait).
    void InstallMapNow() {
        ::store::ChunkDistributionMapResponse rsp;
        ASSERT_EQ(engine_->cm_client()->GetCDMAP(0, kPool, &rsp), 0);
        ASSERT_TRUE(engine_->NotifyCDMapChanged(&rsp));
        pool_->UpdatePGShards();
    }
    void MoveShardToVdisk0(uint32_t shard) {
        map_edited_ = true;
        sim::MasterEdit edit;
        edit.set_pool(kPool);
        edit.set_pg_index(0);
        edit.set_shard_to_vdisk0(shard);
        ASSERT_EQ(peer_->EditMaster(edit), "");
    }

    static test::ChunkStoreSimPeer* peer_;
    static bool map_edited_;
    std::unique_ptr<WatchedEngine> engine_;
    BlockPool* pool_ = nullptr;
};

test::ChunkStoreSimPeer* RepIo::peer_ = nullptr;
bool RepIo::map_edited_ = false;

// --- appends

TEST_P(RepIo, AnAppendReachesEveryReplicaAndCompletesOnceAfterTheLastReply) {
    const uint64_t chunk = NewChunk();
    const std::string first = Bytes(8192, 'a'), first_meta = Bytes(128, 'm');
    ASSERT_EQ(AppendNow(chunk, first, first_meta), 0);
    const std::string second = Bytes(4096, 'b'), second_meta = Bytes(64, 'n');
    ASSERT_NE(peer_->AddRule(Held(On(chunk, 2, kWrite))), 0u);
    (void)peer_->ReadLog(true);
    const size_t replies = engine_->replies.size();
    auto a = NewAppend(chunk, second, second_meta);
    a->ctx.offset = 8192;
    ASSERT_EQ(engine_->AioAppendChunk(&a->ctx), 0);
    // While it is in flight a further append is refused.
    auto busy = NewAppend(chunk, "x", "");
    EXPECT_EQ(engine_->AioAppendChunk(&busy->ctx), -12303);
    WaitOnce(a);
    // At the third reply (the data path hands replies over as they come).
    if (!brpc()) { EXPECT_EQ(a->replies_at_callback, replies + 3); }
    EXPECT_EQ(a->ctx.ret, 0);
    EXPECT_EQ(a->ctx.length, 8192u + 4096u);
    EXPECT_EQ(busy->calls, 0);
    EXPECT_EQ(pool_->GetChunk(chunk)->writed_length_, 8192u + 4096u);
    EXPECT_EQ(pool_->GetChunk(chunk)->is_appending_, 0);
    // One request per replica in shard order, with the shared request's fields.
    auto log = Log(kWrite);
    ASSERT_EQ(log.size(), 3u);
    // Over RPC the three servers log them as they arrive.
    std::sort(log.begin(), log.end(), [](const auto& x, const auto& y) { return x.vdisk() < y.vdisk(); });
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].vdisk(), kVdisks[i]);
        EXPECT_EQ(log[i].offset(), 8192u);
        EXPECT_EQ(log[i].data_length(), 4096u);
        EXPECT_EQ(log[i].meta_length(), 64u);
        EXPECT_EQ(log[i].lc_chunk_size(), 8192u + 4096u);
        EXPECT_EQ(log[i].lc_shard_idx(), kReplicaShardIdx);
        EXPECT_EQ(log[i].shard_ver(), 1u);  // the shard's generation
        // Data then meta, exactly.
        const std::string payload = second + second_meta;
        EXPECT_EQ(log[i].payload_length(), payload.size());
        EXPECT_EQ(log[i].payload_crc(), ~crc32c(payload.data(), static_cast<unsigned>(payload.size()), 0xFFFFFFFFu));
    }
    // Every replica holds exactly the data.
    for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(Replica(chunk, s), first + second) << s;
    // Both latency samples of an append were taken.
    EXPECT_GT(engine_->GetSendAppendReqLat(), 0u);
    EXPECT_GT(engine_->GetMaxShardAppendReplyLat(), 0u);
    // The next append at that offset is admitted.
    auto next = NewAppend(chunk, "tail", "");
    next->ctx.offset = 8192 + 4096;
    ASSERT_EQ(engine_->AioAppendChunk(&next->ctx), 0);
    WaitOnce(next);
    EXPECT_EQ(next->ctx.ret, 0);
    EXPECT_EQ(next->ctx.length, 8192u + 4096u + 4u);
}

// The most recent failure decides between -12107 and -12306.
TEST_P(RepIo, TheLatestFailureDecidesTheResultAndTheChunkRefusesFurtherAppends) {
    struct Case {
        int32_t first, second, want;
    };
    for (const Case& c : {Case{12107, 12104, -12306}, Case{12104, 12107, -12107}}) {
        SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
        const uint64_t chunk = NewChunk();
        ASSERT_EQ(peer_->ClearRules(), "");
        ASSERT_NE(peer_->AddRule(Code(On(chunk, 0, kWrite), c.first)), 0u);
        ASSERT_NE(peer_->AddRule(Held(Code(On(chunk, 1, kWrite), c.second), true)), 0u);
        auto a = NewAppend(chunk, Bytes(4096, 'c'), "");
        ASSERT_EQ(engine_->AioAppendChunk(&a->ctx), 0);
        WaitOnce(a);
        EXPECT_EQ(a->ctx.ret, c.want);
        EXPECT_EQ(a->ctx.length, 0u);  // not written on failure
        Chunk* ch = pool_->GetChunk(chunk);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->writed_length_, 0u);
        EXPECT_EQ(ch->is_appending_, 0);
        EXPECT_EQ(ch->last_append_error_, 1);
        EXPECT_EQ(AppendNow(chunk, "more"), -12312);
    }
}

// Every replica refuses the append and keeps nothing (the data path in
// trouble): the chunk refuses appends, until the clearing has every replica
// answer that it does not hold the chunk; then it takes them again, at
// offset 0, and every replica holds the bytes. Appends wait while the
// replicas are asked.
TEST_P(RepIo, AChunkNoReplicaHoldsAByteOfTakesAppendsAgainOnceItsErrorIsCleared) {
    const uint64_t chunk = NewChunk();
    for (uint32_t shard = 0; shard < 3; ++shard)
        ASSERT_NE(peer_->AddRule(Code(On(chunk, shard, kWrite), -12308)), 0u);
    EXPECT_EQ(AppendNow(chunk, Bytes(100, 'e')), -12306);
    EXPECT_EQ(AppendNow(chunk, Bytes(100, 'e')), -12312);
    ASSERT_EQ(peer_->ClearRules(), "");
    (void)peer_->ReadLog(true);
    AioClearAppendErrorContext ctx;
    int calls = 0;
    ctx.chunk_id = chunk;
    ctx.arg = &calls;
    ctx.callback = [](AioClearAppendErrorContext* c) { ++*static_cast<int*>(c->arg); };
    ctx.info.length = 77;
    ASSERT_EQ(engine_->AioClearAppendError(&ctx), 0);
    EXPECT_EQ(AppendNow(chunk, "x"), -12307);
    EXPECT_EQ(engine_->AioClearAppendError(&ctx), -12307);
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return calls > 0; }));
    RunFor(engine_.get(), std::chrono::milliseconds(5));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.info.length, 0u);
    std::vector<uint32_t> asked = Asked(::store::QUERY);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2, 3}));
    Chunk* ch = pool_->GetChunk(chunk);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->last_append_error_, 0);
    EXPECT_EQ(ch->clearing_, 0);
    const std::string data = Bytes(4096, 'f');
    auto a = NewAppend(chunk, data, "");
    a->ctx.offset = 0;
    ASSERT_EQ(engine_->AioAppendChunk(&a->ctx), 0);
    WaitOnce(a);
    EXPECT_EQ(a->ctx.ret, 0);
    EXPECT_EQ(a->ctx.length, 4096u);
    for (uint32_t shard = 0; shard < 3; ++shard) EXPECT_EQ(Replica(chunk, shard), data) << shard;
    // Bytes of its own now: refused at once, nothing asked.
    (void)peer_->ReadLog(true);
    EXPECT_EQ(ClearNow(chunk), -12306);
    EXPECT_EQ(ClearNow(chunk + 1000), -12302);
    EXPECT_TRUE(Log(::store::QUERY).empty());
}

// A chunk some replica may hold bytes of keeps refusing appends: two of the
// three took the piece (its length answered), or one could not be asked.
TEST_P(RepIo, AChunkAReplicaMayHoldBytesOfKeepsItsAppendError) {
    {
        SCOPED_TRACE("two replicas hold the piece");
        const uint64_t chunk = NewChunk();
        ASSERT_NE(peer_->AddRule(Code(On(chunk, 2, kWrite), -12107)), 0u);
        EXPECT_EQ(AppendNow(chunk, Bytes(100, 'g')), -12107);
        uint32_t held = 0;
        EXPECT_EQ(ClearNow(chunk, &held), -12306);
        EXPECT_EQ(held, 100u);
        EXPECT_EQ(AppendNow(chunk, "more"), -12312);
    }
    {
        SCOPED_TRACE("a replica not asked");
        const uint64_t chunk = NewChunk();
        for (uint32_t shard = 0; shard < 3; ++shard)
            ASSERT_NE(peer_->AddRule(Code(On(chunk, shard, kWrite), -12308)), 0u);
        EXPECT_EQ(AppendNow(chunk, Bytes(100, 'h')), -12306);
        sim::Rule q;
        q.set_face(sim::RPC_FACE);
        q.set_vdisk(kVdisks[1]);
        q.set_chunk(chunk);
        q.set_op(::store::QUERY);
        ASSERT_NE(peer_->AddRule(Code(q, -12104)), 0u);
        EXPECT_EQ(ClearNow(chunk), -12104);
        EXPECT_EQ(AppendNow(chunk, "more"), -12312);
        // Once every replica answers, the chunk is shown empty.
        ASSERT_EQ(peer_->ClearRules(), "");
        EXPECT_EQ(ClearNow(chunk), 0);
        EXPECT_EQ(AppendNow(chunk, "more"), 0);
    }
}

TEST_P(RepIo, AReplicaThatCannotBeReachedStillEndsTheAppendThroughItsCallback) {
    const uint64_t chunk = NewChunk();
    ScopedPostWatch watch;
    if (brpc())
        ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 2, false), "");  // the call fails
    else
        watch->refuse_posts = {2};  // the third replica's send is refused at once
    auto a = NewAppend(chunk, Bytes(100, 'd'), "");
    ASSERT_EQ(engine_->AioAppendChunk(&a->ctx), 0);
    WaitOnce(a);
    EXPECT_EQ(a->ctx.ret, -12306);
    if (!brpc()) { EXPECT_EQ(watch->refused, 1); }
    std::vector<uint32_t> asked = Asked(kWrite);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2}));  // the reached replicas took it
    EXPECT_EQ(AppendNow(chunk, "more"), -12312);
}

TEST_P(RepIo, AnAppendIsRefusedBeforeAnythingIsSentWhenAReplicaHasNoVdisk) {
    const uint64_t chunk = NewChunk();
    MoveShardToVdisk0(1);
    InstallMapNow();
    ASSERT_EQ(engine_->cdmap()->GetCDMapVer(kPool), 6u);
    (void)peer_->ReadLog(true);
    test::LogCapture log;
    auto a = NewAppend(chunk, "abc", "");
    EXPECT_EQ(engine_->AioAppendChunk(&a->ctx), -12301);
    RunFor(engine_.get(), std::chrono::milliseconds(50));
    EXPECT_EQ(a->calls, 0);
    EXPECT_TRUE(Log(kWrite).empty());
    EXPECT_EQ(pool_->GetChunk(chunk)->is_appending_, 0);
    EXPECT_EQ(pool_->GetChunk(chunk)->last_append_error_, 0);
    EXPECT_NE(log.Text().find("active shard count=2 replica count=3, not enough chunk shard"), std::string::npos)
        << log.Text();
}

TEST_P(RepIo, ACachedReplicatedChunkWhoseGroupIsNoLongerReplicatedIsRefused) {
    const uint64_t chunk = NewChunk();
    ASSERT_EQ(AppendNow(chunk, "abcd"), 0);
    // The same pool, now erasure coded 2 + 1: as many shards as before.
    const std::string ec = R"({"pools": [{"poolId": 1, "chunkSize": 1048576, "totalPgCnt": 1, "dataShards": 2,
      "parityShards": 1, "stripeUnit": 4096, "cdmapVer": 6}],
      "servers": [{"name": "a", "dataPort": 7330, "vdisks": [{"vdiskId": 1}]},
                  {"name": "b", "dataPort": 7330, "vdisks": [{"vdiskId": 2}]},
                  {"name": "c", "dataPort": 7330, "vdisks": [{"vdiskId": 3}]}],
      "masters": [{}]})";
    map_edited_ = true;
    ASSERT_EQ(peer_->Load(ec), "");
    InstallMapNow();
    (void)peer_->ReadLog(true);
    test::LogCapture log;
    EXPECT_EQ(AppendNow(chunk, "efgh"), -12305);
    EXPECT_TRUE(Log(kWrite).empty());
    EXPECT_EQ(pool_->GetChunk(chunk)->writed_length_, 4u);
    EXPECT_NE(log.Text().find("is not one replicated level, can not append"), std::string::npos) << log.Text();
}

// --- reads

// Each replica holds its own bytes (or fewer), so the result shows whose
// bytes were kept.
TEST_P(RepIo, ReadsWalkTheReplicasInOrderOnFailuresAndShortReads) {
    enum Effect { kOk, kFail, kRefused, kLong };
    struct Case {
        const char* name;
        uint32_t held[3];  // bytes each replica holds
        Effect effect[3];
        std::vector<uint32_t> asked;
        int ret;
        int kept;  // whose bytes the context holds (-1: none)
        uint32_t bytes;
    };
    const Case cases[] = {
        {"0 fails, 1 answers", {4096, 4096, 4096}, {kFail, kOk, kOk}, {1, 2}, 0, 1, 4096},
        {"all fail", {4096, 4096, 4096}, {kFail, kFail, kFail}, {1, 2, 3}, -12113, -1, 0},
        {"0's send refused", {4096, 4096, 4096}, {kRefused, kOk, kOk}, {2}, 0, 1, 4096},
        {"0 short, 1 full", {100, 4096, 4096}, {kOk, kOk, kOk}, {1, 2}, 0, 1, 4096},
        {"the last short", {4096, 4096, 100}, {kFail, kFail, kOk}, {1, 2, 3}, 0, 2, 100},
        {"the last fails after short ones", {100, 100, 4096}, {kOk, kOk, kFail}, {1, 2, 3}, -12113, -1, 0},
        // A replica answering more than asked is a failed one.
        {"longer than asked", {4096, 4096, 4096}, {kLong, kOk, kOk}, {1, 2}, 0, 1, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t chunk = NewChunk();
        for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(RawAppend(chunk, s, Bytes(c.held[s], 'A' + s)), 0);
        ASSERT_EQ(peer_->ClearRules(), "");
        for (uint32_t s = 0; s < 3; ++s) {
            if (c.effect[s] == kFail) { ASSERT_NE(peer_->AddRule(Code(On(chunk, s, kRead), 12111 + s)), 0u); }
            if (c.effect[s] == kLong) {
                sim::Rule r = On(chunk, s, kRead);
                r.set_read_length_delta(5000 - 4096);
                ASSERT_NE(peer_->AddRule(r), 0u);
            }
        }
        std::unique_ptr<ScopedPostWatch> watch;
        if (c.effect[0] == kRefused) {
            if (brpc()) {
                ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, false), "");
            } else {
                watch = std::make_unique<ScopedPostWatch>();
                (*watch)->refuse_posts = {0};
            }
        }
        (void)peer_->ReadLog(true);
        test::LogCapture log;
        auto r = ReadNow(chunk, 0, 4096);
        watch.reset();
        if (c.effect[0] == kRefused && brpc()) { ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, true), ""); }
        EXPECT_EQ(r->ctx.ret, c.ret);
        EXPECT_EQ(r->ctx.data.size(), c.bytes);
        if (c.kept >= 0) { EXPECT_EQ(r->ctx.data.to_string(), Bytes(c.bytes, 'A' + c.kept)); }
        EXPECT_TRUE(r->ctx.meta.empty());  // not asked without the meta flag
        std::vector<uint32_t> asked = Asked(kRead);
        EXPECT_EQ(asked, c.asked);
        // One warning per failed replica, with the failures before it.
        const size_t tried = c.effect[0] == kRefused ? asked.size() + 1 : asked.size();
        size_t failed = 0;
        for (size_t s = 0; s < tried; ++s) {
            if (c.effect[s] == kOk) continue;
            const std::string line = " read replica chunk failed, ret=" +
                                     std::to_string(c.effect[s] == kFail ? -12111 - static_cast<int>(s) : -12308) +
                                     " retry cnt=" + std::to_string(s);
            EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
            ++failed;
        }
        size_t lines = 0;
        for (size_t at = 0; (at = log.Text().find(" retry cnt=", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, failed);
    }
}

// A replica answering more or less than it holds, on each replica index,
// for data and for a meta-only read: the read's bytes are the written ones
// (the others answer whole), never the surplus with result 0.
TEST_P(RepIo, AReplicaAnsweringMoreOrLessThanAskedNeverGivesOtherBytes) {
    const std::string data = Bytes(16384, 'q'), meta = Bytes(256, 'm');
    const uint64_t chunk = Written(data, meta);
    for (const int32_t delta : {500, 64, 1, -1, -100}) {
        for (uint32_t s = 0; s < 3; ++s) {
            for (const uint64_t flag : {uint64_t{0}, kMetaOnlyFlag}) {
                SCOPED_TRACE(::testing::Message() << "replica " << s << " delta " << delta << " flag " << flag);
                ASSERT_EQ(peer_->ClearRules(), "");
                sim::Rule r = On(chunk, s, kRead);
                r.set_read_length_delta(delta);
                ASSERT_NE(peer_->AddRule(r), 0u);
                auto rd = ReadNow(chunk, 4096, 8192, flag);
                ASSERT_EQ(rd->ctx.ret, 0);
                if (flag == 0) {
                    EXPECT_TRUE(rd->ctx.data.to_string() == data.substr(4096, 8192)) << rd->ctx.data.size();
                    EXPECT_TRUE(rd->ctx.meta.empty());  // the simulator sends meta with 0x2 only
                } else {
                    EXPECT_TRUE(rd->ctx.data.empty());
                    EXPECT_TRUE(rd->ctx.meta.to_string() == meta.substr(64, 128)) << rd->ctx.meta.size();
                }
            }
        }
    }
}

TEST_P(RepIo, MetaIsAskedOnlyForPageAlignedRangesAndAMetaOnlyReadSucceedsOnItsMeta) {
    const std::string data = Bytes(16384, 'f'), meta = Bytes(256, 'g');
    const uint64_t chunk = Written(data, meta);
    struct Case {
        uint32_t offset, length, meta_asked;
    };
    for (const Case& c : {Case{8192, 4096, 64}, Case{100, 4096, 0}, Case{0, 4000, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        (void)peer_->ReadLog(true);
        auto r = ReadNow(chunk, c.offset, c.length);
        EXPECT_EQ(r->ctx.ret, 0);
        EXPECT_EQ(r->ctx.data.to_string(), data.substr(c.offset, c.length));
        const auto log = Log(kRead);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].meta_length(), c.meta_asked);
        EXPECT_EQ(log[0].data_length(), c.length);
    }
    // Meta only: success on 64 meta bytes, the data slice empty; over RPC
    // the attachment carries the meta alone, on the data path it follows
    // the data, which is not taken.
    auto m = ReadNow(chunk, 4096, 4096, kMetaOnlyFlag);
    EXPECT_EQ(m->ctx.ret, 0);
    EXPECT_TRUE(m->ctx.data.empty());
    EXPECT_EQ(m->ctx.meta.to_string(), meta.substr(64, 64));
    // The synchronous form: both outputs on success, untouched on failure.
    common::IOSlice out_data, out_meta;
    ASSERT_EQ(pool_->ReadChunk(chunk, 0, 4096, true, &out_data, &out_meta), 0);
    EXPECT_TRUE(out_data.empty());
    EXPECT_EQ(out_meta.to_string(), meta.substr(0, 64));
    ASSERT_EQ(pool_->ReadChunk(chunk, 4096, 4096, false, &out_data, &out_meta), 0);
    EXPECT_EQ(out_data.to_string(), data.substr(4096, 4096));
    for (uint32_t s = 0; s < 3; ++s) ASSERT_NE(peer_->AddRule(Code(On(chunk, s, kRead), 12102)), 0u);
    common::IOSlice kept_data, kept_meta;
    kept_data.append("keep");
    kept_meta.append("me");
    EXPECT_EQ(pool_->ReadChunk(chunk, 0, 4096, false, &kept_data, &kept_meta), -12102);
    EXPECT_EQ(kept_data.to_string(), "keep");
    EXPECT_EQ(kept_meta.to_string(), "me");
}

TEST_P(RepIo, ReadsAreRefusedInTheirOrderWithNothingSent) {
    const uint64_t chunk = Written("abcd");
    // A range ending at the chunk size is read (here: past the replicas'
    // end, which each answers as a failure).
    auto at_end = NewRead(chunk, kChunkSize - 4096, 4096);
    EXPECT_EQ(engine_->AioReadChunk(&at_end->ctx), 0);
    WaitOnce(at_end);
    EXPECT_EQ(Asked(kRead).size(), 3u);
    (void)peer_->ReadLog(true);
    struct Case {
        uint32_t offset, length;
        int code;
    };
    for (const Case& c : {Case{kChunkSize - 4096, 4097, -12304}, Case{0, 0, -12305}, Case{kChunkSize + 1, 0, -12304},
                          Case{0xFFFFFFFFu, 2, -12304}}) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        auto r = NewRead(chunk, c.offset, c.length);
        EXPECT_EQ(engine_->AioReadChunk(&r->ctx), c.code);
        RunFor(engine_.get(), std::chrono::milliseconds(5));
        EXPECT_EQ(r->calls, 0);
    }
    // Fewer active shards than min_shard_cnt (1): none left.
    for (uint32_t s = 0; s < 3; ++s) MoveShardToVdisk0(s);
    InstallMapNow();
    test::LogCapture log;
    auto r = NewRead(chunk, 0, 4);
    EXPECT_EQ(pool_->AioReadChunk(&r->ctx), -12301);
    EXPECT_NE(log.Text().find("chunk_id=" + std::to_string(chunk) +
                              " have not enough shard, shard count=0 min shard count=1"),
              std::string::npos)
        << log.Text();
    RunFor(engine_.get(), std::chrono::milliseconds(5));
    EXPECT_EQ(r->calls, 0);
    EXPECT_TRUE(Asked(kRead).empty());
}

TEST_P(RepIo, AReadTakesTheReceivedBlocksByReference) {
    const std::string data = Bytes(65536, 'h');
    const uint64_t chunk = Written(data);
    pool_->blocks.clear();
    auto r = ReadNow(chunk, 0, 65536);
    ASSERT_EQ(r->ctx.ret, 0);
    EXPECT_EQ(r->ctx.data.to_string(), data);
    ASSERT_EQ(pool_->blocks.size(), 1u);
    ASSERT_GT(r->ctx.data.backing_block_num(), 0u);
    EXPECT_EQ(r->ctx.data.piece_at(0)->block, pool_->blocks[0]);
    if (!brpc()) { EXPECT_TRUE(AllPiecesRegistered(r->ctx.data)); }  // still the transport's receive memory
}

// The message header has one priority byte: a wider priority goes out as
// its low byte (a wider value would stop the process in the header's setter).
TEST_P(RepIo, AppendsAndReadsSendTheLowByteOfThePriority) {
    const uint64_t chunk = NewChunk();
    auto a = NewAppend(chunk, "abcd", "");
    a->ctx.inner = 0x104;
    ASSERT_EQ(engine_->AioAppendChunk(&a->ctx), 0);
    WaitOnce(a);
    EXPECT_EQ(a->ctx.ret, 0);
    auto r = NewRead(chunk, 0, 4);
    r->ctx.inner = 0x105;
    ASSERT_EQ(engine_->AioReadChunk(&r->ctx), 0);
    WaitOnce(r);
    EXPECT_EQ(r->ctx.ret, 0);
    EXPECT_EQ(r->ctx.data.to_string(), "abcd");
    if (brpc()) return;  // RPC carries no priority
    for (const auto& w : Log(kWrite)) EXPECT_EQ(w.priority(), 4u);
    const auto reads = Log(kRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].priority(), 5u);
}

TEST_P(RepIo, AReadInFlightCompletesAfterAMapRefreshThatDoublesThePGCount) {
    // A chunk whose PG changes when the count doubles.
    uint64_t chunk = 0;
    for (int i = 0; i < 4 && (chunk & 1) == 0; ++i) chunk = NewChunk();
    ASSERT_EQ(chunk & 1, 1u);
    ASSERT_EQ(AppendNow(chunk, Bytes(4096, 'i')), 0);
    const uint32_t planned_pg = engine_->cdmap()->GetPGIdByChunkId(chunk);
    ASSERT_NE(peer_->AddRule(Held(On(chunk, 0, kRead))), 0u);
    auto r = NewRead(chunk, 0, 4096);
    ASSERT_EQ(engine_->AioReadChunk(&r->ctx), 0);
    map_edited_ = true;
    ASSERT_EQ(peer_->Load(Scenario(2, 6)), "");
    InstallMapNow();
    ASSERT_EQ(engine_->cdmap()->GetCDMapVer(kPool), 6u);
    ASSERT_NE(engine_->cdmap()->GetPGIdByChunkId(chunk), planned_pg);
    ASSERT_EQ(pool_->GetPGBackend(engine_->cdmap()->GetPGIdByChunkId(chunk)), nullptr);
    EXPECT_EQ(r->calls, 0);
    WaitOnce(r);
    EXPECT_EQ(r->ctx.ret, 0);
    EXPECT_EQ(r->ctx.data.to_string(), Bytes(4096, 'i'));
}

struct SparseRead {
    AioSparseReadChunkContext ctx;
    std::vector<SparseSegment> segs;
    int calls = 0;
};

// Seeded segments inside `len` bytes, on 64 bytes (so each one's meta is
// its own), rising, apart or touching.
std::vector<std::pair<uint32_t, uint32_t>> SeededSegments(std::mt19937_64* rng, uint32_t len) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const size_t n = 1 + (*rng)() % 256;
    uint32_t at = static_cast<uint32_t>((*rng)() % 64) * 64;
    while (out.size() < n && at + 64 <= len) {
        const uint32_t l = 64 * (1 + static_cast<uint32_t>((*rng)() % std::min<uint32_t>((len - at) / 64, 64)));
        out.emplace_back(at, l);
        at += l + ((*rng)() % 4 == 0 ? 0 : 64 * static_cast<uint32_t>((*rng)() % 32));
    }
    return out;
}

std::unique_ptr<SparseRead> NewSparse(uint64_t chunk, const std::vector<std::pair<uint32_t, uint32_t>>& segs,
                                      uint64_t flags = 0) {
    auto r = std::make_unique<SparseRead>();
    r->ctx.chunk_id = chunk;
    r->ctx.io_flag = flags;
    r->segs.resize(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        r->segs[i].offset = segs[i].first;
        r->segs[i].length = segs[i].second;
        r->ctx.segments.push_back(&r->segs[i]);
    }
    r->ctx.user_word = reinterpret_cast<uint64_t>(r.get());
    r->ctx.callback = [](AioSparseReadChunkContext* c) { ++reinterpret_cast<SparseRead*>(c->user_word)->calls; };
    return r;
}

constexpr int32_t kSparse = ::store::SPARSE_READ;

// Sparse reads go over the RPC library whatever the transport (the data
// path has no sparse request), so their rules name the RPC face and each
// case runs with use_brpc off too.
sim::Rule OnRpc(uint64_t chunk, uint32_t shard) {
    sim::Rule r;
    r.set_face(sim::RPC_FACE);
    r.set_vdisk(kVdisks[shard]);
    r.set_chunk(chunk);
    r.set_op(kSparse);
    return r;
}

TEST_P(RepIo, SparseSeededSegmentListsGetTheirDataAndMetaFromTheFirstReplica) {
    const std::string data = Bytes(256 * 1024, 'a');
    const std::string meta = Bytes(4096, 'M');
    const uint64_t chunk = Written(data, meta);
    std::mt19937_64 rng(5800 + (brpc() ? 1 : 0));
    for (int round = 0; round < 4; ++round) {
        const auto segs = SeededSegments(&rng, static_cast<uint32_t>(data.size()));
        const uint64_t flags = round == 3 ? kMetaOnlyFlag : 0;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << segs.size() << " segments");
        auto r = NewSparse(chunk, segs, flags);
        ASSERT_EQ(engine_->AioSparseReadChunk(&r->ctx), 0);
        WaitOnce(r);
        EXPECT_EQ(r->ctx.ret, 0);
        for (const SparseSegment& g : r->segs) {
            EXPECT_EQ(g.data.to_string(), flags != 0 ? "" : data.substr(g.offset, g.length)) << g.offset;
            EXPECT_EQ(g.meta.to_string(), meta.substr(g.offset >> 6, g.length >> 6)) << g.offset;
        }
        // One request, to the first replica, with the runs of the list.
        const auto log = Log(kSparse);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].face(), sim::RPC_FACE);
        EXPECT_EQ(log[0].vdisk(), 1u);
        uint64_t asked = 0;
        for (int i = 0; i < log[0].seg_lengths_size(); ++i) asked += log[0].seg_lengths(i);
        uint64_t total = 0;
        for (const auto& [o, l] : segs) total += l;
        EXPECT_EQ(asked, total);
        EXPECT_LE(static_cast<size_t>(log[0].seg_lengths_size()), segs.size());
        (void)peer_->ReadLog(true);
    }
}

TEST_P(RepIo, SparseFailedShortAndMalformedRepliesMoveToTheNextReplica) {
    enum Effect { kOk, kFail, kRefused, kMalformed };
    struct Case {
        const char* name;
        uint32_t held[3];
        Effect effect[3];
        std::vector<uint32_t> asked;
        int ret;
        int kept;  // whose bytes the segments hold (-1: none)
        uint32_t bytes;
    };
    const Case cases[] = {
        // Short: the second run ends past what the replica holds.
        {"0 short, 1 full", {1100, 4096, 4096}, {kOk, kOk, kOk}, {1, 2}, 0, 1, 1564},
        {"0 malformed", {4096, 4096, 4096}, {kMalformed, kOk, kOk}, {1, 2}, 0, 1, 1564},
        {"0's send refused", {4096, 4096, 4096}, {kRefused, kOk, kOk}, {2}, 0, 1, 1564},
        {"all fail", {4096, 4096, 4096}, {kFail, kFail, kFail}, {1, 2, 3}, -12113, -1, 0},
        {"the last short", {4096, 4096, 1100}, {kFail, kMalformed, kOk}, {1, 2, 3}, 0, 2, 164},
    };
    const std::vector<std::pair<uint32_t, uint32_t>> segs = {{0, 64}, {1000, 1000}, {2000, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t chunk = NewChunk();
        for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(RawAppend(chunk, s, Bytes(c.held[s], 'A' + s)), 0);
        ASSERT_EQ(peer_->ClearRules(), "");
        for (uint32_t s = 0; s < 3; ++s) {
            if (c.effect[s] == kFail) { ASSERT_NE(peer_->AddRule(Code(OnRpc(chunk, s), 12111 + s)), 0u); }
            if (c.effect[s] == kMalformed) {
                // More data than the segments take.
                sim::Rule r = OnRpc(chunk, s);
                r.mutable_answer()->set_data_length(1600);
                r.mutable_answer()->set_attachment(Bytes(1600, 'A' + s));
                ASSERT_NE(peer_->AddRule(r), 0u);
            }
        }
        if (c.effect[0] == kRefused) { ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, false), ""); }
        (void)peer_->ReadLog(true);
        test::LogCapture log;
        auto r = NewSparse(chunk, segs);
        ASSERT_EQ(engine_->AioSparseReadChunk(&r->ctx), 0);
        WaitOnce(r);
        if (c.effect[0] == kRefused) { ASSERT_EQ(peer_->SetFace(sim::RPC_FACE, 0, true), ""); }
        EXPECT_EQ(r->ctx.ret, c.ret);
        const std::string held = c.kept >= 0 ? Bytes(c.held[c.kept], 'A' + c.kept) : "";
        uint32_t got = 0;
        for (const SparseSegment& g : r->segs) {
            got += static_cast<uint32_t>(g.data.size());
            EXPECT_EQ(g.data.to_string(), held.size() > g.offset ? held.substr(g.offset, g.length) : "") << g.offset;
            EXPECT_TRUE(g.meta.empty());  // written without meta
        }
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(Asked(kSparse), c.asked);
        const std::string id = std::to_string(chunk);
        for (size_t s = 0; s < 3 && s + 1 < c.asked.size() + (c.effect[0] == kRefused ? 1 : 0); ++s) {
            std::string line;
            if (c.effect[s] == kOk) {
                line = "chunk_id=" + id + " sparse read data length less than expected, read len=" +
                       std::to_string(64 + c.held[s] - 1000) + " expected len=1564 is_finished=0";
            } else {
                const int code = c.effect[s] == kFail ? -12111 - static_cast<int>(s) : -12308;
                line = "chunk_id=" + id + " sparse read replica chunk failed, ret=" + std::to_string(code) +
                       " retry cnt=" + std::to_string(s);
            }
            EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
            EXPECT_NE(log.Text().find("chunk_id=" + id + " retry sparse read replica chunk, cur_index=" +
                                      std::to_string(s + 1)),
                      std::string::npos)
                << log.Text();
        }
        if (c.ret != 0) {
            EXPECT_NE(log.Text().find("chunk_id=" + id + " sparse read replica chunk failed, ret=" +
                                      std::to_string(c.ret) + "\n"),
                      std::string::npos)
                << log.Text();
        }
    }
}

TEST_P(RepIo, SparseASparseReadInFlightCompletesAfterAMapRefreshThatDoublesThePGCount) {
    uint64_t chunk = 0;
    for (int i = 0; i < 4 && (chunk & 1) == 0; ++i) chunk = NewChunk();
    ASSERT_EQ(chunk & 1, 1u);
    ASSERT_EQ(AppendNow(chunk, Bytes(4096, 'i')), 0);
    const uint32_t planned_pg = engine_->cdmap()->GetPGIdByChunkId(chunk);
    sim::Rule held = OnRpc(chunk, 0);
    held.set_delay_ms(200);
    ASSERT_NE(peer_->AddRule(held), 0u);
    auto r = NewSparse(chunk, {{0, 100}, {200, 100}});
    ASSERT_EQ(engine_->AioSparseReadChunk(&r->ctx), 0);
    map_edited_ = true;
    ASSERT_EQ(peer_->Load(Scenario(2, 6)), "");
    InstallMapNow();
    ASSERT_NE(engine_->cdmap()->GetPGIdByChunkId(chunk), planned_pg);
    EXPECT_EQ(r->calls, 0);
    WaitOnce(r);
    EXPECT_EQ(r->ctx.ret, 0);
    EXPECT_EQ(r->segs[1].data.to_string(), Bytes(4096, 'i').substr(200, 100));
}

INSTANTIATE_TEST_SUITE_P(Transports, RepIo, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Rpc" : "DataPath"; });

}  // namespace
}  // namespace moruk::tevo::store::cc
