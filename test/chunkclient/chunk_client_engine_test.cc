// The engine on the test thread: its task queues and completion step, Init
// against simulated masters, the instance pointer, and destruction.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/perf_clock/test_clock.h"
#include "common/timer/local_timer.h"
#include "fixtures/free_port.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
using common::threadpool::detail::MakeTask;
using common::threadpool::detail::Task;

// Restores the thread's instance pointer when a test ends.
struct InstanceGuard {
    ChunkClientImpl* saved = ChunkClientImpl::p_instance;
    ~InstanceGuard() { ChunkClientImpl::p_instance = saved; }
};

TEST(FreeChunkRing, AStackAtItsHeadEndOf2048Blocks) {
    FreeChunkRing ring;
    EXPECT_EQ(ring.Take(), nullptr);
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < FreeChunkRing::kCapacity; ++i) {
        blocks.push_back(std::malloc(16));
        ASSERT_TRUE(ring.Put(blocks.back()));
    }
    void* extra = std::malloc(16);
    EXPECT_FALSE(ring.Put(extra));  // full: the caller frees it
    std::free(extra);
    EXPECT_EQ(ring.size(), FreeChunkRing::kCapacity);
    EXPECT_EQ(ring.tail, 0u);  // tail never moves
    void* last = ring.Take();
    EXPECT_EQ(last, blocks.back());  // the last put comes out first
    std::free(last);
    // The rest is freed by Release (LeakSanitizer checks), and a released ring refuses.
    ring.Release();
    EXPECT_FALSE(ring.Put(&ring));
    EXPECT_EQ(ring.Take(), nullptr);
}

TEST(ChunkClientEngine, ConstructionContactsNothingAndStartsIdle) {
    InstanceGuard guard;
    ChunkClientImpl* before = ChunkClientImpl::p_instance;
    ChunkClientImpl e({"10.0.0.1:1", "10.0.0.2:2"}, 7, true);
    EXPECT_EQ(ChunkClientImpl::p_instance, before);
    EXPECT_EQ(e.cm_addr_list(), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
    EXPECT_EQ(e.subqueue_id(), 7);
    EXPECT_TRUE(e.use_brpc);
    EXPECT_EQ(e.cm_client(), nullptr);
    EXPECT_EQ(e.cs_client(), nullptr);
    EXPECT_EQ(e.cdmap(), nullptr);
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(e.pool_cdmap_states[i].pool_id, i);
        EXPECT_FALSE(e.pool_cdmap_states[i].updating);
        EXPECT_EQ(e.pool_cdmap_states[i].cdmap_ver, 0u);
    }
    EXPECT_EQ(e.rep_num + e.ec_num + e.seg_num + e.seg_mem + e.last_ask_master_ms + e.last_record_log_s, 0u);
    EXPECT_FALSE(e.stopping);
    EXPECT_EQ(e.GetSendAppendReqLat(), 0u);
}

TEST(ChunkClientEngine, ATaskPushedFromAnotherThreadRunsOnlyInsideTheOwnersCompletionStep) {
    ChunkClientImpl e({}, 0, true);
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    std::thread pusher([&] {
        EXPECT_TRUE(e.SubmitAsyncJob(MakeTask([&] {
            ran_on = std::this_thread::get_id();
            ++runs;
        })));
        EXPECT_TRUE(e.SubmitAsyncManageJob(MakeTask([&] { ++runs; })));
    });
    pusher.join();
    EXPECT_EQ(runs.load(), 0);  // pushed, not run
    EXPECT_EQ(e.ProcessCompletion(8), 2u);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(e.ProcessCompletion(8), 0u);
}

TEST(ChunkClientEngine, BudgetNRunsAtMostNOfEachQueueOldestFirst) {
    ChunkClientImpl e({}, 0, true);
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        e.SubmitAsyncJob(MakeTask([&order, i] { order.push_back("io" + std::to_string(i)); }));
        e.SubmitAsyncManageJob(MakeTask([&order, i] { order.push_back("m" + std::to_string(i)); }));
    }
    EXPECT_EQ(e.ProcessCompletion(2), 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"io0", "io1", "m0", "m1"}));
    EXPECT_EQ(e.PollingAsyncManageJobs(1), 1u);
    EXPECT_EQ(e.ProcessCompletion(10), 5u);
    EXPECT_EQ(order, (std::vector<std::string>{"io0", "io1", "m0", "m1", "m2", "io2", "io3", "io4", "m3", "m4"}));
    EXPECT_EQ(e.PollingAsyncIOJobs(0), 0u);
}

TEST(ChunkClientEngine, PushesFarBeyondTheReservedNodesAllSucceedBeforeTheFirstPoll) {
    ChunkClientImpl e({}, 0, true);
    constexpr uint32_t kTasks = 100000;  // more than the I/O queue's 81920 reserved nodes
    uint32_t runs = 0;
    for (uint32_t i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(e.SubmitAsyncJob(MakeTask([&runs] { ++runs; })));
        ASSERT_TRUE(e.SubmitAsyncManageJob(MakeTask([&runs] { ++runs; })));
    }
    EXPECT_EQ(e.ProcessCompletion(kTasks), 2 * kTasks);
    EXPECT_EQ(runs, 2 * kTasks);
}

// A timer that counts its firing.
struct CountingTimer : common::LocalTimerContext {
    int runs = 0;
    void Run(uint64_t) override { ++runs; }
    void Cancel(uint64_t) override {}
};

TEST(ChunkClientEngine, DataPathPollsComeHighPriorityFirstWithTwiceTheBudgetAndNeverUnderUseBrpc) {
    struct Case {
        bool use_brpc;
        bool high_priority;
        uint32_t budget;
        std::vector<CountingTransport::Poll> polls;
    };
    const Case cases[] = {
        {false, true, 16, {{5, 1, 1, 32}, {5, 1, 0, 16}}},
        {false, true, 0, {{5, 1, 1, 0}, {5, 1, 0, 0}}},
        {false, false, 16, {{5, 1, 0, 16}}},
        {true, true, 16, {}},
        {true, false, 16, {}},
    };
    ScopedCountingTransport transport;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "use_brpc=" << c.use_brpc << " high=" << c.high_priority
                                        << " n=" << c.budget);
        ChunkClientImpl e({}, 5, c.use_brpc);
        ChunkClientOptions options;
        options.high_priority_channel = c.high_priority;
        // Init stores the options first; without a master it stops right after.
        ASSERT_EQ(e.Init(&options), -12305);
        transport->clear();
        e.ProcessCompletion(c.budget);
        std::vector<CountingTransport::Poll> polls = transport->polls();
        EXPECT_EQ(polls.size(), c.polls.size());
        for (size_t i = 0; i < polls.size() && i < c.polls.size(); ++i) EXPECT_TRUE(polls[i] == c.polls[i]) << i;
    }
}

TEST(ChunkClientEngine, BudgetZeroRunsNoTaskButStillPollsRunsTimersAndTheRecordLog) {
    common::ScopedTestClock clock;  // 1000 s: past the record log's 120 s
    ScopedCountingTransport transport;
    // A master nobody answers: Init succeeds, so the periodic ask has all it needs.
    const std::vector<std::string> masters{"127.0.0.1:" + std::to_string(test::PortHolder(false).port)};
    auto options = TestOptions(masters);
    ChunkClientImpl e(masters, 3, false);
    ASSERT_EQ(e.Init(options.get()), 0);
    int runs = 0;
    e.SubmitAsyncJob(MakeTask([&runs] { ++runs; }));
    e.SubmitAsyncManageJob(MakeTask([&runs] { ++runs; }));
    CountingTimer timer;
    common::LocalTimer::GetInstance()->StartTimer(1, &timer);
    clock.Advance(2000000);
    transport->clear();
    EXPECT_EQ(e.ProcessCompletion(0), 0u);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(transport->polls().size(), 1u);  // the normal channel, budget 0
    EXPECT_EQ(transport->polls()[0].budget, 0);
    EXPECT_EQ(timer.runs, 1);
    EXPECT_EQ(e.last_ask_master_ms, clock.Now() / 1000000ull);  // the periodic ask ran
    EXPECT_EQ(e.last_record_log_s, clock.Now() / 1000000000ull);
}

TEST(ChunkClientEngine, InitFailuresLeaveTheThreadsInstanceAsItWas) {
    InstanceGuard guard;
    ChunkClientImpl sentinel({}, 0, true);
    ChunkClientImpl::p_instance = &sentinel;
    struct Case {
        std::vector<std::string> masters;
        int ret;
        std::string line;
    };
    const Case cases[] = {
        {{}, -12305, "chunk_master_client init failed, ret=-12305"},
        {{"not an address"}, -12308, "chunk_master_client init failed, ret=-12308"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        auto options = TestOptions(c.masters);
        ChunkClientImpl e(c.masters, 0, true);
        EXPECT_EQ(e.Init(options.get()), c.ret);
        EXPECT_EQ(ChunkClientImpl::p_instance, &sentinel);
        EXPECT_TRUE(HasLine(log, kWarning, c.line)) << log.Text();
    }
}

TEST(ChunkClientEngine, InitSucceedsWithoutAReachableMasterAndASecondEngineTakesTheInstance) {
    InstanceGuard guard;
    const int closed = test::PortHolder(false).port;
    const std::vector<std::string> masters{"127.0.0.1:" + std::to_string(closed)};
    auto options = TestOptions(masters);
    test::LogCapture log;
    ChunkClientImpl first(masters, 4, true);
    ASSERT_EQ(first.Init(options.get()), 0);
    EXPECT_EQ(ChunkClientImpl::p_instance, &first);
    EXPECT_NE(first.cm_client(), nullptr);
    EXPECT_NE(first.cs_client(), nullptr);
    EXPECT_NE(first.cdmap(), nullptr);
    EXPECT_TRUE(HasLine(log, kInfo, " ChunkClient init finish, use_brpc=1 subqueue_id=4")) << log.Text();
    {
        ChunkClientImpl second(masters, 5, true);
        ASSERT_EQ(second.Init(options.get()), 0);
        EXPECT_EQ(ChunkClientImpl::p_instance, &second);
    }
    // The destroyed engine does not leave its address behind.
    EXPECT_EQ(ChunkClientImpl::p_instance, nullptr);
}

TEST(ChunkClientEngine, InitFindsTheLeaderAmongSimulatedMasters) {
    InstanceGuard guard;
    SimMasters sim(OnePoolScenario(3, 2));
    auto options = TestOptions(sim.Addresses());
    ChunkClientImpl e(sim.Addresses(), 0, true);
    ASSERT_EQ(e.Init(options.get()), 0);
    EXPECT_EQ(e.cm_client()->cur_master(), 2u);
}

TEST(ChunkClientEngine, DestructionWaitsForARefreshInFlightUntilItsCompletionRuns) {
    common::ScopedTestClock clock;
    auto e = std::make_unique<ChunkClientImpl>(std::vector<std::string>{}, 0, true);
    e->pool_cdmap_states[1].updating = true;
    e->pool_cdmap_states[1].cdmap_ver = 0;  // a first fetch: the drain must not overlook it
    bool completed = false;
    ChunkClientImpl* raw = e.get();
    e->SubmitAsyncManageJob(MakeTask([raw, &completed] {
        raw->pool_cdmap_states[1].updating = false;
        completed = true;
    }));
    e.reset();
    EXPECT_TRUE(completed);
}

TEST(ChunkClientEngine, DestructionGivesUpOnARefreshAfter2000MsOfTheProcessClock) {
    common::ScopedTestClock clock;
    auto e = std::make_unique<ChunkClientImpl>(std::vector<std::string>{}, 0, true);
    e->pool_cdmap_states[9].updating = true;
    e->pool_cdmap_states[9].cdmap_ver = 3;
    // Each task moves the clock 100 ms on and queues the next; a pass of the
    // drain runs ten of them, so 1000 ms go by per pass.
    int passes = 0;
    ChunkClientImpl* raw = e.get();
    std::function<void()> tick = [&] {
        ++passes;
        clock.Advance(100 * 1000000ull);
        raw->SubmitAsyncManageJob(MakeTask(tick));
    };
    e->SubmitAsyncManageJob(MakeTask(tick));
    test::LogCapture log;
    e.reset();
    EXPECT_EQ(passes, 30);  // after two passes 2000 ms is not yet more than 2000
    EXPECT_TRUE(HasLine(log, kWarning, " refresh fetches still in flight after 2000 ms, destruction goes on"))
        << log.Text();
}

// Carried beside a response: counts its own destruction.
struct Gone {
    explicit Gone(std::atomic<int>* n) : n(n) {}
    Gone(Gone&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
    ~Gone() {
        if (n != nullptr) ++*n;
    }
    std::atomic<int>* n;
};

TEST(ChunkClientEngine, DestructionWithMasterCallsInFlightFreesWhatTheirTasksCarry) {
    InstanceGuard guard;
    SimMasters sim;
    chunkstore_sim::Rule slow;
    slow.set_face(chunkstore_sim::MASTER_FACE);
    slow.set_method("DealPoolListRequest");
    slow.set_delay_ms(100);
    sim.store().AddRule(slow);
    auto options = TestOptions(sim.Addresses());
    std::atomic<int> gone{0};
    std::atomic<int> ran{0};
    {
        ChunkClientImpl e(sim.Addresses(), 0, true);
        ASSERT_EQ(e.Init(options.get()), 0);
        ChunkClientImpl* raw = &e;
        for (int i = 0; i < 3; ++i) {
            e.cm_client()->AioListPoolsInfo(
                new ::store::PoolListResponse(),
                [raw, &ran, &gone](int, ::store::PoolListResponse* rsp, void*) {
                    // As a receive operation does: the response travels owned by the task.
                    raw->SubmitAsyncManageJob(
                        MakeTask([&ran, owned = std::unique_ptr<::store::PoolListResponse>(rsp),
                                  g = Gone(&gone)] { ++ran; }));
                },
                nullptr);
        }
        e.SubmitAsyncJob(MakeTask([&ran, g = Gone(&gone)] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 0);   // dropped unrun
    EXPECT_EQ(gone.load(), 4);  // and freed with what they carried
    EXPECT_EQ(ChunkClientImpl::p_instance, nullptr);  // it pointed at the engine
}

// Shard reads over the RPC library still owed an answer when the engine goes:
// the chunk-server client's Shutdown waits for their completions, which land
// in the engine's queue and are dropped unrun with it, so no callback runs
// and nothing reaches the freed pools (AddressSanitizer would stop the
// process at a late completion).
TEST(ChunkClientEngine, DestructionWithShardReadsInFlightWaitsForTheirCompletions) {
    InstanceGuard guard;
    SimMasters sim;
    ASSERT_EQ(sim.store().StartServerRpc(), "");
    chunkstore_sim::Rule slow;
    slow.set_face(chunkstore_sim::RPC_FACE);
    slow.set_op(::store::READ);
    slow.set_delay_ms(300);
    sim.store().AddRule(slow);
    auto options = TestOptions(sim.Addresses());
    options->cm_rpc_timeout_ms = 5000;
    options->cs_rpc_timeout_ms = 5000;
    int callbacks = 0;
    std::vector<std::unique_ptr<AioReadChunkContext>> reads;
    auto e = std::make_unique<ChunkClientImpl>(sim.Addresses(), 0, true);
    ASSERT_EQ(e->Init(options.get()), 0);
    PoolInfo info;
    ASSERT_EQ(e->OpenPool(1, &info), 0);
    for (uint64_t i = 1; i <= 4; ++i) {
#if defined(__SANITIZE_ADDRESS__)
        // The read groups go with the dropped completions' tasks unfreed: a
        // destroyed engine completes nothing, so nothing frees them.
        __lsan::ScopedDisabler unfreed;
#endif
        auto ctx = std::make_unique<AioReadChunkContext>();
        ctx->chunk_id = uint64_t{1} << 56 | i;
        ctx->length = 4096;
        ctx->arg = &callbacks;
        ctx->callback = [](AioReadChunkContext* c) { ++*static_cast<int*>(c->arg); };
        ASSERT_EQ(e->AioReadChunk(ctx.get()), 0);
        reads.push_back(std::move(ctx));
    }
    EXPECT_EQ(e->cs_client()->impl()->calls_in_flight(), 4u);
    e.reset();
    EXPECT_EQ(callbacks, 0);
    // A read of the test's own, delayed the same way and sent after the
    // engine's: once it is answered the engine's answers have come back too.
    brpc::Channel channel;
    ASSERT_EQ(channel.Init(sim.store().ServerRpcAddress(0).c_str(), "", nullptr), 0);
    ::store::ChunkServerService_Stub stub(&channel);
    brpc::Controller cntl;
    cntl.set_timeout_ms(5000);
    ::store::ChunkIORequest request;
    request.set_type(::store::READ);
    request.set_chunk_id(uint64_t{1} << 56 | 9);
    request.set_disk_id(11);
    request.set_data_length(4096);
    ::store::ChunkIOResponse response;
    stub.DealChunkIORequest(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(callbacks, 0);
    size_t shard_reads = 0;
    for (const auto& r : sim.store().Log()) shard_reads += r.face() == chunkstore_sim::RPC_FACE ? 1 : 0;
    EXPECT_EQ(shard_reads, 5u);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
