/*
 * Runs one life-cycle check over three process-wide interfaces, then follows PollCompletion's
 * arguments down to the poller. The template drives Get, Init, SetMockPtr and Clear in a fixed
 * order; it starts by demanding an empty slot and leaves it empty again. The second test works on
 * a local transport instead of the shared instance, starts it on loopback, and learns the polled
 * domains from an observer that appends to a global vector.
 */
#include "network/common/transport_interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/sched.h"

namespace moruk::tevo::network {
namespace {

// Substitutes that count their destruction, to show who owns them.
struct FakeLogger : LoggerInterface {
    // The counter is borrowed and is written in the destructor, so it must outlive the fake.
    explicit FakeLogger(int* destroyed) : destroyed_(destroyed) {}
    ~FakeLogger() override { ++*destroyed_; }
    void EnableNetLog(bool) override {}
    void SetNetLogLevels(int) override {}
    void SetNetLogHandler(qk_log_sink_t) override {}
    int* destroyed_;
};

struct FakeBuf : BufInterface {
    explicit FakeBuf(int* destroyed) : destroyed_(destroyed) {}
    ~FakeBuf() override { ++*destroyed_; }
    qk_buf_t* GetBuf(int, uint32_t, uint64_t) override { return nullptr; }
    void PutBuf(qk_buf_t*) override {}
    int DumpBuf(qk_buf_stats_t*) override { return 0; }
    int AllocDomainId() override { return -1; }
    void FreeDomainId(int) override {}
    int* destroyed_;
};

// The same life cycle holds for all three interfaces.
template <class I, class Impl, class Fake>
void CheckLifeCycle() {
    ASSERT_EQ(I::Get(), nullptr) << "null before Init";
    I::Init();
    I* first = I::Get();
    ASSERT_NE(first, nullptr);
    // The cast proves that Init built the real implementation, not merely something non-null.
    EXPECT_NE(dynamic_cast<Impl*>(first), nullptr);
    I::Init();
    EXPECT_EQ(I::Get(), first) << "a second Init keeps the first instance";
    I::Clear();
    EXPECT_EQ(I::Get(), nullptr);
    I::Clear();  // nothing to clear
    EXPECT_EQ(I::Get(), nullptr);

    int destroyed = 0;
    // Made with new because Clear deletes whatever the slot holds.
    auto* p = new Fake(&destroyed);
    I::SetMockPtr(p);
    I::Init();
    EXPECT_EQ(I::Get(), p) << "Init keeps a substitute";
    I::Clear();
    EXPECT_EQ(destroyed, 1) << "Clear destroys the substitute";
    EXPECT_EQ(I::Get(), nullptr);

    // A substitute over an instance: the old one is left alone, the new one
    // is what Clear destroys.
    int old_destroyed = 0, new_destroyed = 0;
    auto* old_p = new Fake(&old_destroyed);
    auto* new_p = new Fake(&new_destroyed);
    I::SetMockPtr(old_p);
    I::SetMockPtr(new_p);
    EXPECT_EQ(old_destroyed, 0);
    I::Clear();
    EXPECT_EQ(old_destroyed, 0);
    EXPECT_EQ(new_destroyed, 1);
    // SetMockPtr overwrote the slot without deleting, so old_p still belongs to the test.
    delete old_p;
    I::SetMockPtr(nullptr);
    EXPECT_EQ(I::Get(), nullptr);
}

TEST(TransportInterfaceTest, LifeCycleOfEachInterface) {
    // Derives from the real implementation, so only the destructor has to be replaced to count
    // destructions.
    struct FakeTransport : TransportImpl {
        explicit FakeTransport(int* destroyed) : destroyed_(destroyed) {}
        ~FakeTransport() override { ++*destroyed_; }
        int* destroyed_;
    };
    CheckLifeCycle<TransportInterface, TransportImpl, FakeTransport>();
    CheckLifeCycle<BufInterface, BufImpl, FakeBuf>();
    CheckLifeCycle<LoggerInterface, LoggerImpl, FakeLogger>();
}

std::vector<uint32_t> g_polled_domains;
// The observer is a plain function that cannot capture, hence the global vector.
void RecordPoll(const char*, qk_worker_t*, uint32_t domain, void*) { g_polled_domains.push_back(domain); }

// Service type and priority reach the transport as their low eight bits:
// over a running kernel-TCP transport with a client domain 0 and a server
// domain 1, 0x101/0x100 polls domain 0 and 0x102/0x100 domain 1.
TEST(TransportInterfaceTest, PollCompletionNarrowsServiceTypeAndPriority) {
    TransportImpl t;
    InitOptions o{};
    o.worker_num = 1;
    o.domain_num = 2;
    o.domains[0] = {0, 0, QK_SERVICE_CLIENT, 64};
    o.domains[1] = {0, 0, QK_SERVICE_SERVER, 64};
    o.transport = 1u << QK_TRANS_POSIX_TCP;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
    // The mask names the groups of option fields filled in above.
    ASSERT_EQ(t.QkInit(&o, QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR),
              0);
    WorkerInitOptions wo{QK_SERVICE_CLIENT | QK_SERVICE_SERVER};
    ASSERT_EQ(t.QkWorkerInit(0, &wo), 0);
    TransInfo info{};
    EXPECT_EQ(t.GetTransInfo(&info), 0);
    EXPECT_GT(info.max_send_sge, 0);

    qk_set_poller_observer(RecordPoll);
    // 0x101 & 0xFF is 1 and 0x102 & 0xFF is 2, while the priority 0x100 narrows to 0. Both
    // services therefore use the same priority and differ only in the domain they reach.
    for (const auto& [service, want] : {std::pair{0x101, 0u}, std::pair{0x102, 1u}}) {
        g_polled_domains.clear();
        t.PollCompletion(0, service, 0x100, 64);
        // Without this check the loop below would pass on an empty list.
        ASSERT_FALSE(g_polled_domains.empty()) << service;
        for (uint32_t d : g_polled_domains) EXPECT_EQ(d, want) << service;
    }
    // Removed so that later polls no longer append to the vector.
    qk_set_poller_observer(nullptr);
    EXPECT_EQ(t.QkWorkerExit(0), 0);
    t.QkExit();
    EXPECT_EQ(t.GetTransInfo(&info), QK_ERR_NOT_INIT);
}

}  // namespace
}  // namespace moruk::tevo::network
