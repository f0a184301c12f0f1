// Deferred freeing: which workers hold a free back, the forced drain, bad
// domain ids, the teardown, and retired objects read by polling workers.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

std::vector<std::string> g_ran;

void Ran(void* arg) { g_ran.push_back(static_cast<const char*>(arg)); }

// Two workers; domain 0 serves clients, domain 1 servers.
class TransportRcuTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_ran.clear();
        InitOptions o = BaseOptions();
        o.domain_num = 2;
        o.domains[1] = {0, 0, QK_SERVICE_SERVER, 64};
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
    }
    void Start(uint16_t worker, uint16_t service) {
        OnThread([&] {
            WorkerInitOptions wo{service};
            ASSERT_EQ(QkWorkerInit(worker, &wo), 0);
        });
    }
    void Stop(uint16_t worker) {
        OnThread([&] { ASSERT_EQ(QkWorkerExit(worker), 0); });
    }
    // What PollCompletion does after the pollers of the domain ran.
    void Poll(uint16_t worker, uint32_t domain) {
        OnThread([&] { rcu_record_quiescent(ctx_, domain, &ctx_->workers[worker].rcu_node[domain]); });
    }
    void Queue(const char* name, uint32_t domain = 0) { ASSERT_EQ(rcu_postpone(ctx_, domain, Ran, const_cast<char*>(name)), 0); }
    // The end of a control cycle.
    void Cycle(uint32_t domain = 0) { rcu_try_free(ctx_, domain, 0); }
    using Names = std::vector<std::string>;

    qk_ctx_t* ctx_ = nullptr;
};

TEST_F(TransportRcuTest, RecordsAndReaderListsAfterStart) {
    for (uint32_t d = 0; d < 2; ++d) {
        const qk_rcu_t* r = ctx_->rcu[d];
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->id, d);
        EXPECT_EQ(r->next_seq, 1u);
        EXPECT_EQ(r->reader_num, 2u);  // every worker, inactive
        EXPECT_EQ(ctx_->workers[0].rcu_node[d].seen, 0u);
    }
    EXPECT_EQ(ctx_->rcu[2], nullptr);
}

TEST_F(TransportRcuTest, WithoutActiveWorkersTheNextCycleFrees) {
    Queue("a");
    EXPECT_EQ(ctx_->rcu[0]->pending_num, 1u);
    EXPECT_TRUE(g_ran.empty());
    Cycle();
    EXPECT_EQ(g_ran, Names{"a"});
    EXPECT_EQ(ctx_->rcu[0]->pending_num, 0u);
}

TEST_F(TransportRcuTest, EveryActiveWorkerMustPollTheDomainOnce) {
    Start(0, QK_SERVICE_CLIENT);
    Start(1, QK_SERVICE_CLIENT);
    Queue("a");
    Cycle();
    EXPECT_TRUE(g_ran.empty());
    Poll(0, 0);
    Poll(0, 1);  // another domain's poll counts nothing here
    Cycle();
    EXPECT_TRUE(g_ran.empty());
    Queue("b");  // after worker 0's poll
    Poll(1, 0);
    Cycle();
    EXPECT_EQ(g_ran, Names{"a"});
    Poll(0, 0);
    Cycle();
    EXPECT_EQ(g_ran, (Names{"a", "b"}));
}

TEST_F(TransportRcuTest, StoppedAndOtherDomainsWorkersDoNotHoldBack) {
    Start(0, QK_SERVICE_CLIENT);
    Start(1, QK_SERVICE_CLIENT);
    Queue("a");
    Stop(1);
    Poll(0, 0);
    Cycle();
    EXPECT_EQ(g_ran, Names{"a"});
    // A server-only worker is inactive in the client domain.
    Start(1, QK_SERVICE_SERVER);
    Queue("b");
    Queue("s", 1);
    Poll(0, 0);
    Cycle(0);
    Cycle(1);
    EXPECT_EQ(g_ran, (Names{"a", "b"}));
    Poll(1, 1);
    Cycle(1);
    EXPECT_EQ(g_ran, (Names{"a", "b", "s"}));
}

TEST_F(TransportRcuTest, CleanRunsEverythingInQueueingOrder) {
    Start(0, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
    Queue("a");
    Queue("b");
    Queue("c");
    Cycle();
    EXPECT_TRUE(g_ran.empty());
    rcu_clean(ctx_, 0);
    EXPECT_EQ(g_ran, (Names{"a", "b", "c"}));
    EXPECT_EQ(ctx_->rcu[0]->pending_num, 0u);
    EXPECT_EQ(ctx_->rcu[0]->next_seq, 4u);
}

TEST_F(TransportRcuTest, BadDomainIdLogsAndChangesNothing) {
    qk_rcu_node_t node{};
    const std::string bad = "valid rcu id 4, max rcu num 4.\n";
    EXPECT_EQ(rcu_postpone(ctx_, 4, Ran, const_cast<char*>("x")), -1);
    rcu_try_free(ctx_, 4, 1);
    rcu_clean(ctx_, 4);
    EXPECT_EQ(register_rcu_thread(ctx_, 4, &node), -1);
    unregister_rcu_thread(ctx_, 4, &node);
    rcu_destroy(ctx_, 4);
    EXPECT_EQ(LogCapture::Count(bad), 6) << LogCapture::All();
    EXPECT_EQ(rcu_init(ctx_, 4), -1);
    EXPECT_EQ(LogCapture::Count("rcu init failed valid rcu id 4, max rcu num 4.\n"), 1);
    // A domain the start did not build has no record either.
    EXPECT_EQ(rcu_postpone(ctx_, 2, Ran, const_cast<char*>("x")), -1);
    EXPECT_EQ(LogCapture::Count("valid rcu id 2, max rcu num 4.\n"), 1);
    EXPECT_TRUE(g_ran.empty());
    for (uint32_t d = 0; d < 2; ++d) {
        EXPECT_EQ(ctx_->rcu[d]->pending_num, 0u);
        EXPECT_EQ(ctx_->rcu[d]->reader_num, 2u);
    }
}

// Nothing queued is lost when the library stops.
TEST_F(TransportRcuTest, TeardownRunsWhatIsStillQueued) {
    Start(0, QK_SERVICE_CLIENT);
    Queue("a");
    Queue("z", 1);
    QkExit();
    EXPECT_EQ(g_ran, (Names{"a", "z"}));
}

struct Obj {
    std::atomic<uint64_t> value;
};

// Workers read the current object on every poll while it is replaced and
// retired over and over; under AddressSanitizer a free that came too early is
// a use after free.
TEST_F(TransportRcuTest, RetiredObjectsOutliveTheirReaders) {
    static std::atomic<Obj*> current;
    current = new Obj{{0}};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (uint16_t w = 0; w < 2; ++w)
        readers.emplace_back([&, w] {
            WorkerInitOptions wo{QK_SERVICE_CLIENT};
            EXPECT_EQ(QkWorkerInit(w, &wo), 0);
            ready.fetch_add(1);
            qk_rcu_node_t* node = &ctx_->workers[w].rcu_node[0];
            while (!stop.load(std::memory_order_relaxed)) {
                Obj* o = current.load(std::memory_order_acquire);
                o->value.fetch_add(1, std::memory_order_relaxed);
                rcu_record_quiescent(ctx_, 0, node);
            }
        });
    while (ready.load() != 2) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        Obj* old = current.exchange(new Obj{{0}}, std::memory_order_acq_rel);
        rpc_write_lock();
        ASSERT_EQ(rcu_postpone(ctx_, 0, [](void* p) { delete static_cast<Obj*>(p); }, old), 0);
        rcu_try_free(ctx_, 0, 0);
        rpc_write_unlock();
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    rpc_write_lock();
    rcu_clean(ctx_, 0);
    rpc_write_unlock();
    EXPECT_EQ(ctx_->rcu[0]->pending_num, 0u);
    delete current.load();
}

}  // namespace
}  // namespace qk_test
