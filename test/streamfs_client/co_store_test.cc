#include "streamfs/client/coroutines/co_store.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/chunkstore_sim_peer.h"
#include "fixtures/log_capture.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_test_util.h"
#include "streamfs/client/coroutines/call_test_util.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using testing::CountLines;
using testing::MemChunkClient;
using Script = MemChunkClient::Script;

constexpr int kTrace = 0;
constexpr int kWarning = 3;

struct CounterView {
    uint64_t samples = 0;
    uint64_t sum = 0;
};

// Runs calls on a started client's thread, with whatever chunk client the
// client made.
class ClientCalls {
public:
    explicit ClientCalls(std::shared_ptr<Client> client) : client_(std::move(client)) {
        testing::OnClientThread(*client_, [&] { cc_ = client_->chunk_client(); });
    }

    const cc_wrapper_ref_t& cc() const { return cc_; }

    // Spawns call on the client thread and waits for its result; counts how
    // often its completion callback ran.
    int Run(std::shared_ptr<CoroutineBase> call) {
        auto result = std::make_shared<std::promise<int>>();
        std::future<int> f = result->get_future();
        auto finished = finished_;
        auto mine = std::make_shared<std::atomic<uint64_t>>(0);
        EXPECT_TRUE(client_->SubmitJob(
            [this, call, result, finished, mine] {
                const int e = client_->co_env()->Spawn(std::shared_ptr<CoroutineBase>(call),
                                                       [result, finished, mine](CoroutineBase*, int r) {
                                                           finished->fetch_add(1);
                                                           if (mine->fetch_add(1) == 0) result->set_value(r);
                                                       });
                if (e != 0) result->set_value(-e);
            },
            kJobPrioCaller));
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not finish";
            return -1;
        }
        return f.get();
    }
    uint64_t finished() const { return finished_->load(); }

    CounterView Counter(const std::string& name) {
        CounterView v;
        testing::OnClientThread(*client_, [&] {
            if (PerfCounter* c = ThreadPerf::GetCounter(name)) v = CounterView{c->Samples(), c->Sum()};
        });
        return v;
    }

private:
    std::shared_ptr<Client> client_;
    cc_wrapper_ref_t cc_;
    std::shared_ptr<std::atomic<uint64_t>> finished_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// A client whose chunk client is the in-memory one.
class StoreCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::StartProcessWide();
        ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
        client_ = Client::CreateInstance("h");
        client_->Start();
        calls_ = std::make_unique<ClientCalls>(client_);
        mem_ = dynamic_cast<MemChunkClient*>(calls_->cc().get());
        ASSERT_NE(mem_, nullptr);
    }
    void TearDown() override {
        calls_.reset();
        if (client_) client_->Stop();
        ChunkClientWrapper::SetFactoryForTest(nullptr);
        ClientConfigs::GetInstance()->configs->sfs_client_use_backgroud_io = true;
    }

    int Run(std::shared_ptr<CoroutineBase> call) { return calls_->Run(std::move(call)); }
    CounterView Counter(const std::string& name) { return calls_->Counter(name); }
    const cc_wrapper_ref_t& cc() const { return calls_->cc(); }

    std::shared_ptr<Client> client_;
    std::unique_ptr<ClientCalls> calls_;
    MemChunkClient* mem_ = nullptr;
};

TEST_F(StoreCallTest, OpenPoolCopiesTheWholeRecordWhenAsked) {
    test::LogCapture log;
    cc::PoolInfo info;
    EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(cc(), 1, &info)), 0);
    const cc::PoolInfo want = mem_->pool_info();
    EXPECT_EQ(info.pool_id, want.pool_id);
    EXPECT_EQ(info.pool_ver, want.pool_ver);
    EXPECT_EQ(info.pool_name, want.pool_name);
    EXPECT_EQ(info.pool_type, want.pool_type);
    EXPECT_EQ(info.chunk_size, want.chunk_size);
    EXPECT_EQ(info.available_capacity, want.available_capacity);
    EXPECT_EQ(info.total_capacity, want.total_capacity);
    EXPECT_EQ(info.topo_id, want.topo_id);
    EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(cc(), 1, nullptr)), 0);
    EXPECT_EQ(Counter("cc_open_pool_lat").samples, 2u);
    EXPECT_EQ(CountLines(log, "streamfsclient", kTrace,
                         "Submit 'OpenPool' request to ChunkClient. (args: pool_id=1)"),
              2u);
    // An unknown pool fails at completion and leaves the record alone.
    cc::PoolInfo untouched;
    untouched.pool_name = "mine";
    EXPECT_EQ(Run(std::make_shared<CoOpenPool_Store>(cc(), 9, &untouched)), 12310);
    EXPECT_EQ(untouched.pool_name, "");
    EXPECT_EQ(CountLines(log, "streamfsclient", kWarning,
                         "Failed to call ChunkClient interface 'OpenPool' with r=-12310.(args: pool_id=9)"),
              1u);
}

// Every call: a refusal is its magnitude at once, writes nothing, takes no
// sample, logs the submission failure, and the object goes with its owner.
TEST_F(StoreCallTest, ARefusedSubmissionReturnsTheMagnitudeAndLeavesNoTrace) {
    const uint64_t chunk = mem_->AddChunk("abcdef");
    uint32_t out_len = 777;
    bool out_sealed = true;
    cc::PoolInfo info;
    info.pool_name = "mine";
    char buf[8] = "1234567";
    const char src[4] = "xyz";
    struct Case {
        MemChunkClient::Op op;
        const char* counter;
        std::function<std::shared_ptr<CoroutineBase>()> make;
        std::string line;
    };
    const std::string id = std::to_string(chunk);
    const std::vector<Case> cases = {
        {MemChunkClient::kOpenPool, "cc_open_pool_lat", [&] { return std::make_shared<CoOpenPool_Store>(cc(), 1, &info); },
         "'OpenPool' request to ChunkClient with r=-12310.(args: pool_id=1)"},
        {MemChunkClient::kAlloc, "cc_alloc_lat", [&] { return std::make_shared<CoAllocChunk_Store>(cc(), 1, 5); },
         "'AllocChunk' request to ChunkClient with r=-12310.(args: pool_id=1, alloc_num=5)"},
        {MemChunkClient::kSeal, "cc_seal_lat", [&] { return std::make_shared<CoSealChunk_Store>(cc(), chunk, 6, &out_len); },
         "'SealChunk' request to ChunkClient with r=-12310.(args: chunk_id=" + id + ", length=6)"},
        {MemChunkClient::kQuery, "cc_query_lat",
         [&] { return std::make_shared<CoQueryChunk_Store>(cc(), chunk, &out_len, &out_sealed); },
         "'QueryChunk' request to ChunkClient with r=-12310.(args: chunk_id=" + id + ")"},
        {MemChunkClient::kRead, "cc_read_lat",
         [&] { return std::make_shared<CoReadChunk_Store>(cc(), chunk, 2, 4, buf, &out_len); },
         "'ReadChunk' request to ChunkClient with r=-12310.(args: chunk_id=" + id + ", length=4, ofs=2)"},
        {MemChunkClient::kAppend, "cc_append_lat",
         [&] { return std::make_shared<CoAppendChunk_Store>(cc(), chunk, 6, 3, src); },
         "'AppendChunk' request to ChunkClient with r=-12310.(args: chunk_id=" + id + ", length=3, ofs=6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        test::LogCapture log;
        Script s;
        s.refuse = -12310;
        mem_->PushScript(c.op, s);
        std::shared_ptr<CoroutineBase> call = c.make();
        std::weak_ptr<CoroutineBase> watch = call;
        EXPECT_EQ(Run(call), 12310);
        EXPECT_EQ(CountLines(log, "streamfsclient", kWarning, "Failed to submit " + c.line), 1u) << log.Text();
        EXPECT_EQ(Counter(c.counter).samples, 0u);
        call.reset();
        EXPECT_TRUE(testing::WaitFor([&] { return watch.expired(); })) << "the completion reference was kept";
    }
    EXPECT_EQ(out_len, 777u);
    EXPECT_TRUE(out_sealed);
    EXPECT_EQ(info.pool_name, "mine");
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(Counter("cc_read").samples, 0u);
    EXPECT_EQ(Counter("cc_append").samples, 0u);
    EXPECT_EQ(mem_->GetChunk(chunk)->data, "abcdef");
    EXPECT_EQ(mem_->pending(), 0u);
}

struct ReadCase {
    const char* name;
    uint32_t ofs;
    uint32_t length;
    int32_t read_extra;
    bool with_buf;
    std::string want;      // bytes landing in buf
    uint32_t want_len;     // out_len
};

// The mend: a reply longer than asked fills length_ bytes and no more (the
// buffer is exactly that big, so ASan sees any byte beyond), while out_len
// tells its true size.
TEST_F(StoreCallTest, ReadsCopyWhatCameAndNeverPastTheBuffer) {
    const uint64_t chunk = mem_->AddChunk("0123456789");
    const std::vector<ReadCase> cases = {
        {"whole", 0, 10, 0, true, "0123456789", 10},
        {"middle", 3, 4, 0, true, "3456", 4},
        {"short at the end", 6, 8, 0, true, "6789", 4},
        {"short reply", 0, 6, -2, true, "0123", 4},
        {"longer than asked", 2, 4, 100, true, "2345", 104},
        {"no buffer", 1, 5, 0, false, "", 5},
        {"past the end", 12, 4, 0, true, "", 0},
    };
    uint64_t bytes_asked = 0;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.read_extra = c.read_extra;
        mem_->PushScript(MemChunkClient::kRead, s);
        std::unique_ptr<char[]> buf(new char[c.length]);
        std::memset(buf.get(), '.', c.length);
        uint32_t out_len = 999;
        EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(cc(), chunk, c.ofs, c.length, c.with_buf ? buf.get() : nullptr,
                                                          &out_len)),
                  0);
        EXPECT_EQ(out_len, c.want_len);
        std::string want = c.want;
        want.resize(c.length, '.');
        EXPECT_EQ(std::string(buf.get(), c.length), want);
        bytes_asked += c.length;
    }
    // "cc_read" gets the length asked, whatever came.
    EXPECT_EQ(Counter("cc_read").sum, bytes_asked);
    EXPECT_EQ(Counter("cc_read").samples, cases.size());
    EXPECT_EQ(Counter("cc_read_lat").samples, cases.size());
    // A null count is skipped.
    char two[2];
    EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(cc(), chunk, 0, 2, two, nullptr)), 0);
    EXPECT_EQ(std::string(two, 2), "01");
}

// An error completion still takes its sample and runs DealResponse: the
// caller gets what the context holds.
TEST_F(StoreCallTest, AnErrorCompletionStillHandsBackWhatCame) {
    test::LogCapture log;
    const uint64_t chunk = mem_->AddChunk("abcdef");
    const std::string id = std::to_string(chunk);
    Script fail;
    fail.ret = -12101;

    mem_->PushScript(MemChunkClient::kRead, fail);
    char buf[3];
    uint32_t out_len = 0;
    EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(cc(), chunk, 1, 3, buf, &out_len)), 12101);
    EXPECT_EQ(std::string(buf, 3), "bcd");
    EXPECT_EQ(out_len, 3u);
    EXPECT_EQ(Counter("cc_read_lat").samples, 1u);
    EXPECT_EQ(Counter("cc_read").sum, 3u);
    EXPECT_EQ(CountLines(log, "streamfsclient", kWarning,
                         "Failed to call ChunkClient interface 'ReadChunk' with r=-12101.(args: chunk_id=" + id +
                             ", length=3, ofs=1)"),
              1u);

    Script alloc_fail = fail;
    alloc_fail.alloc_count = 2;
    mem_->PushScript(MemChunkClient::kAlloc, alloc_fail);
    auto alloc = std::make_shared<CoAllocChunk_Store>(cc(), 1, 5);
    EXPECT_EQ(Run(alloc), 12101);
    EXPECT_EQ(alloc->chunk_ids().size(), 2u);
    EXPECT_EQ(Counter("cc_alloc_lat").samples, 1u);

    mem_->PushScript(MemChunkClient::kAppend, fail);
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, 6, 2, "gh")), 12101);
    EXPECT_EQ(Counter("cc_append_lat").samples, 1u);
    EXPECT_EQ(Counter("cc_append").sum, 2u);
    EXPECT_EQ(mem_->GetChunk(chunk)->data, "abcdef");

    // The failed chunk takes no more appends; on another, an append at the
    // wrong offset fails at completion.
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, 6, 2, "gh")), 12312);
    const uint64_t other = mem_->AddChunk("abcdef");
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), other, 2, 2, "gh")), 12101);
    EXPECT_EQ(mem_->GetChunk(other)->data, "abcdef");
}

// Allocation keeps the delivered order, also with fewer ids than asked; the
// ids carry the pool in their top byte.
TEST_F(StoreCallTest, AllocationKeepsTheDeliveredOrder) {
    test::LogCapture log;
    auto five = std::make_shared<CoAllocChunk_Store>(cc(), 1, 5);
    EXPECT_EQ(Run(five), 0);
    ASSERT_EQ(five->chunk_ids().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cc::GetPoolId(five->chunk_ids()[i]), 1u);
        if (i > 0) {
            EXPECT_EQ(five->chunk_ids()[i], five->chunk_ids()[i - 1] + 1);
        }
    }
    Script fewer;
    fewer.alloc_count = 2;
    mem_->PushScript(MemChunkClient::kAlloc, fewer);
    auto two = std::make_shared<CoAllocChunk_Store>(cc(), 1, 5);
    EXPECT_EQ(Run(two), 0);
    ASSERT_EQ(two->chunk_ids().size(), 2u);
    EXPECT_EQ(two->chunk_ids()[0], five->chunk_ids()[4] + 1);
    EXPECT_EQ(two->chunk_ids()[1], five->chunk_ids()[4] + 2);
    EXPECT_EQ(Counter("cc_alloc_lat").samples, 2u);
    EXPECT_EQ(CountLines(log, "streamfsclient", kTrace,
                         "Submit 'AllocChunk' request to ChunkClient. (args: pool_id=1, alloc_num=5)"),
              2u);
    EXPECT_EQ(CountLines(log, "streamfsclient", kWarning, "ChunkClient"), 0u);
}

// Seal at the current length, sealed again (12132 with the length), unknown
// (12102); query lengths and the sealed flag; null places skipped.
TEST_F(StoreCallTest, SealAndQueryHandBackLengthAndFlag) {
    const uint64_t chunk = mem_->AddChunk("abcd");
    uint32_t len = 0;
    bool sealed = true;
    EXPECT_EQ(Run(std::make_shared<CoQueryChunk_Store>(cc(), chunk, &len, &sealed)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_FALSE(sealed);
    len = 0;
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(cc(), chunk, 4, &len)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Run(std::make_shared<CoQueryChunk_Store>(cc(), chunk, nullptr, &sealed)), 0);
    EXPECT_TRUE(sealed);
    len = 0;
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(cc(), chunk, 0, &len)), 12132);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(cc(), chunk, 0, nullptr)), 12132);
    const uint64_t unknown = (uint64_t{1} << 56) | 0xFFFFFF;
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(cc(), unknown, 0, &len)), 12102);
    EXPECT_EQ(Run(std::make_shared<CoQueryChunk_Store>(cc(), unknown, &len, nullptr)), 12102);
    // A sealed length to report, as a chunk client that sealed elsewhere.
    const uint64_t other = mem_->AddChunk("xy");
    Script s;
    s.sealed_len = 1234;
    mem_->PushScript(MemChunkClient::kSeal, s);
    EXPECT_EQ(Run(std::make_shared<CoSealChunk_Store>(cc(), other, 0, &len)), 0);
    EXPECT_EQ(len, 1234u);
    EXPECT_EQ(Counter("cc_seal_lat").samples, 5u);
    EXPECT_EQ(Counter("cc_query_lat").samples, 3u);
}

// The clearing after a failed append: a chunk without bytes takes appends
// again; one with bytes answers 12306 with its length; an unknown one is
// refused (12302); the latency goes with the queries'.
TEST_F(StoreCallTest, ClearingAnAppendErrorNeedsAChunkWithoutBytes) {
    const uint64_t chunk = mem_->AddChunk("", false);
    Script fail;
    fail.ret = -12306;
    mem_->PushScript(MemChunkClient::kAppend, fail);
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, 0, 2, "ab")), 12306);
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, 0, 2, "ab")), 12312);
    uint32_t len = 77;
    EXPECT_EQ(Run(std::make_shared<CoClearAppendError_Store>(cc(), chunk, &len)), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, 0, 2, "ab")), 0);
    EXPECT_EQ(Run(std::make_shared<CoClearAppendError_Store>(cc(), chunk, &len)), 12306);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(Run(std::make_shared<CoClearAppendError_Store>(cc(), (uint64_t{1} << 56) | 0xFFFFFF, nullptr)), 12302);
    EXPECT_EQ(Counter("cc_query_lat").samples, 2u);
}

template <typename Ctx>
concept HasIoFlag = requires(Ctx c) { c.io_flag; };

// The bit follows the setting on reads and appends and keeps the other
// bits' place; the other four contexts have no flag word at all.
TEST_F(StoreCallTest, TheBackgroundBitFollowsTheSetting) {
    const uint64_t chunk = mem_->AddChunk("");
    char buf[1];
    for (bool background : {true, false}) {
        SCOPED_TRACE(background);
        ClientConfigs::GetInstance()->configs->sfs_client_use_backgroud_io = background;
        const uint32_t at = mem_->GetChunk(chunk)->data.size();
        EXPECT_EQ(Run(std::make_shared<CoAppendChunk_Store>(cc(), chunk, at, 1, "a")), 0);
        EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(cc(), chunk, 0, 1, buf, nullptr)), 0);
        EXPECT_EQ(mem_->IoFlags(MemChunkClient::kAppend).back(), background ? 0x10u : 0u);
        EXPECT_EQ(mem_->IoFlags(MemChunkClient::kRead).back(), background ? 0x10u : 0u);
    }
    static_assert(!HasIoFlag<cc::AioSealChunkContext> && !HasIoFlag<cc::AioQueryChunkContext> &&
                  !HasIoFlag<cc::AioAllocChunkContext> && !HasIoFlag<cc::AioOpenPoolContext>);
}

// The chunk client reads the bytes only at completion here: the caller's
// source, overwritten while the request is held, must not show.
TEST_F(StoreCallTest, TheAppendSourceMayBeReusedOnceTheCallHasStarted) {
    const uint64_t chunk = mem_->AddChunk("ab");
    Script held;
    held.hold = true;
    mem_->PushScript(MemChunkClient::kAppend, held);
    auto src = std::make_unique<char[]>(4);
    std::memcpy(src.get(), "cdef", 4);
    auto call = std::make_shared<CoAppendChunk_Store>(cc(), chunk, 2, 4, src.get());
    std::future<int> r = std::async(std::launch::async, [&] { return Run(call); });
    ASSERT_TRUE(testing::WaitFor([&] { return mem_->submitted(MemChunkClient::kAppend) == 1; }));
    std::memcpy(src.get(), "XXXX", 4);
    src.reset();
    // ClearAllocatedChunk refuses while the append is in flight.
    int clear = 0;
    testing::OnClientThread(*client_, [&] { clear = cc()->ClearAllocatedChunk(chunk); });
    EXPECT_EQ(clear, -12307);
    // Still waiting: the completion is held.
    EXPECT_EQ(r.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    mem_->ReleaseHeld();
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(mem_->GetChunk(chunk)->data, "abcdef");
    testing::OnClientThread(*client_, [&] { clear = cc()->ClearAllocatedChunk(chunk); });
    EXPECT_EQ(clear, 0);
}

// A completion that runs inside the submission, before the coroutine has
// suspended, still resumes it, once.
TEST_F(StoreCallTest, ACompletionBeforeTheSuspensionResumesExactlyOnce) {
    const uint64_t chunk = mem_->AddChunk("abc");
    Script now;
    now.inline_completion = true;
    for (MemChunkClient::Op op : {MemChunkClient::kQuery, MemChunkClient::kRead}) mem_->PushScript(op, now);
    uint32_t len = 0;
    EXPECT_EQ(Run(std::make_shared<CoQueryChunk_Store>(cc(), chunk, &len, nullptr)), 0);
    EXPECT_EQ(len, 3u);
    char buf[3];
    EXPECT_EQ(Run(std::make_shared<CoReadChunk_Store>(cc(), chunk, 0, 3, buf, &len)), 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    client_->Stop();  // nothing further can run
    EXPECT_EQ(calls_->finished(), 2u);
    EXPECT_EQ(mem_->pending(), 0u);
}

// A completion that comes while the client's priority-0 queue is full still
// resumes its call (the resumption waits on the overflow list).
TEST_F(StoreCallTest, ACompletionOnAFullQueueStillResumesTheCall) {
    const uint64_t chunk = mem_->AddChunk("abc");
    Script held;
    held.hold = true;
    mem_->PushScript(MemChunkClient::kQuery, held);
    uint32_t len = 0;
    std::future<int> r = std::async(std::launch::async, [&] {
        return Run(std::make_shared<CoQueryChunk_Store>(cc(), chunk, &len, nullptr));
    });
    ASSERT_TRUE(testing::WaitFor([&] { return mem_->pending() == 1; }));
    // Hold the client thread while the queue fills; then it polls the
    // chunk client itself, so the completion meets the full queue.
    std::promise<void> busy, release;
    std::shared_future<void> gate = release.get_future().share();
    ChunkClientWrapper* wrapper = cc().get();
    ASSERT_TRUE(client_->SubmitJob(
        [&busy, gate, wrapper] {
            busy.set_value();
            gate.wait();
            wrapper->ProcessCompletion(1);
        },
        kJobPrioCoroutine));
    busy.get_future().wait();
    while (client_->SubmitJob([] {}, kJobPrioCoroutine)) {
    }
    mem_->ReleaseHeld();
    release.set_value();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(mem_->pending(), 0u);
}

std::string OnePoolScenarioJson() {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(store::cc::cctest::OnePoolScenario(), &json);
    return json;
}

// The real chunk client over the RPC library (cc_fc_use_rdma false) against
// the simulated chunk store in its own process: what it serves today.
class RealChunkClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_.ready()) << store_.ready_line();
        testing::StartProcessWide();
        options_->cm_addr_list.assign(store_.addresses().masters().begin(), store_.addresses().masters().end());
        options_->stream_fsclient_use_rdma = false;
        client_ = Client::CreateInstance("h");
        client_->Start();
        calls_ = std::make_unique<ClientCalls>(client_);
    }
    void TearDown() override {
        calls_.reset();
        if (client_) client_->Stop();
        options_->stream_fsclient_use_rdma = was_rdma_;
    }

    store::cc::ChunkClientOptions* options_ = store::cc::ChunkClientOptions::GetInstance();
    bool was_rdma_ = options_->stream_fsclient_use_rdma;
    test::ChunkStoreSimPeer store_{TEVO_CHUNKSTORE_SIM_PATH, OnePoolScenarioJson()};
    std::shared_ptr<Client> client_;
    std::unique_ptr<ClientCalls> calls_;
};

// Pool 1 opens and 5 ids come from the simulated masters; an append and a read
// reach the simulated chunk servers, while queries and seals have no road to
// them yet and are refused at submission (12308), leaving their outputs alone.
TEST_F(RealChunkClientTest, OpenPoolAllocateAndTheChunkOperations) {
    cc::PoolInfo info;
    ASSERT_EQ(calls_->Run(std::make_shared<CoOpenPool_Store>(calls_->cc(), 1, &info)), 0);
    EXPECT_EQ(info.pool_id, 1u);
    EXPECT_EQ(info.chunk_size, 1u << 20);
    EXPECT_EQ(calls_->Counter("cc_open_pool_lat").samples, 1u);

    auto alloc = std::make_shared<CoAllocChunk_Store>(calls_->cc(), 1, 5);
    ASSERT_EQ(calls_->Run(alloc), 0);
    ASSERT_EQ(alloc->chunk_ids().size(), 5u);
    const std::set<uint64_t> distinct(alloc->chunk_ids().begin(), alloc->chunk_ids().end());
    EXPECT_EQ(distinct.size(), 5u);
    for (uint64_t id : alloc->chunk_ids()) EXPECT_EQ(cc::GetPoolId(id), 1u) << std::hex << id;
    EXPECT_EQ(calls_->Counter("cc_alloc_lat").samples, 1u);

    const uint64_t id = alloc->chunk_ids()[0];
    uint32_t len = 77;
    bool sealed = true;
    char buf[4] = {'.', '.', '.', '.'};
    EXPECT_EQ(calls_->Run(std::make_shared<CoAppendChunk_Store>(calls_->cc(), id, 0, 4, "abcd")), 0);
    EXPECT_EQ(calls_->Run(std::make_shared<CoReadChunk_Store>(calls_->cc(), id, 0, 4, buf, &len)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    for (const char* counter : {"cc_append_lat", "cc_read_lat", "cc_read", "cc_append"}) {
        EXPECT_EQ(calls_->Counter(counter).samples, 1u) << counter;
    }
    len = 77;
    EXPECT_EQ(calls_->Run(std::make_shared<CoQueryChunk_Store>(calls_->cc(), id, &len, &sealed)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_FALSE(sealed);
    // A seal at length 0 takes the length the servers hold.
    len = 77;
    EXPECT_EQ(calls_->Run(std::make_shared<CoSealChunk_Store>(calls_->cc(), id, 0, &len)), 0);
    EXPECT_EQ(len, 4u);
    for (const char* counter : {"cc_query_lat", "cc_seal_lat"}) {
        EXPECT_EQ(calls_->Counter(counter).samples, 1u) << counter;
    }
    // An unknown pool is refused at submission.
    EXPECT_EQ(calls_->Run(std::make_shared<CoAllocChunk_Store>(calls_->cc(), 9, 1)), 12310);
}

// Appends failing on the chunk server's side with nothing kept: the chunk
// refuses appends until the clearing finds no shard holding it, then takes
// them at offset 0 and reads back whole.
TEST_F(RealChunkClientTest, AChunkNoShardHoldsTakesAppendsAgainOnceItsErrorIsCleared) {
    cc::PoolInfo info;
    ASSERT_EQ(calls_->Run(std::make_shared<CoOpenPool_Store>(calls_->cc(), 1, &info)), 0);
    auto alloc = std::make_shared<CoAllocChunk_Store>(calls_->cc(), 1, 1);
    ASSERT_EQ(calls_->Run(alloc), 0);
    ASSERT_EQ(alloc->chunk_ids().size(), 1u);
    const uint64_t id = alloc->chunk_ids()[0];
    chunkstore_sim::Rule rule;
    rule.set_face(chunkstore_sim::RPC_FACE);
    rule.set_chunk(id);
    rule.set_op(::store::WRITE);
    rule.set_set_code(true);
    rule.set_code(-12308);
    ASSERT_NE(store_.AddRule(rule), 0u);
    EXPECT_EQ(calls_->Run(std::make_shared<CoAppendChunk_Store>(calls_->cc(), id, 0, 4, "abcd")), 12306);
    EXPECT_EQ(calls_->Run(std::make_shared<CoAppendChunk_Store>(calls_->cc(), id, 0, 4, "abcd")), 12312);
    ASSERT_EQ(store_.ClearRules(), "");
    EXPECT_EQ(calls_->Run(std::make_shared<CoClearAppendError_Store>(calls_->cc(), id, nullptr)), 0);
    EXPECT_EQ(calls_->Run(std::make_shared<CoAppendChunk_Store>(calls_->cc(), id, 0, 4, "abcd")), 0);
    char buf[4] = {'.', '.', '.', '.'};
    uint32_t len = 0;
    EXPECT_EQ(calls_->Run(std::make_shared<CoReadChunk_Store>(calls_->cc(), id, 0, 4, buf, &len)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // It holds bytes now: the clearing refuses.
    EXPECT_EQ(calls_->Run(std::make_shared<CoClearAppendError_Store>(calls_->cc(), id, nullptr)), 12306);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
