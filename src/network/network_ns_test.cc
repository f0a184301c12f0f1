// Start-up and shutdown over the real kernel TCP transport, in a network
// namespace of its own (test/netns-run: 10.9.0.1 on dummy0 is routed).
//
// The transport takes worker ids below 32 only and ids are never given back,
// so two long-lived worker threads serve every case. Slices are made on short
// threads of their own: a thread that has cleared keeps no buffer domain.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/buffer/ioslice.h"
#include "network/common/transport_interface.h"
#include "network/mempool/block_pool.h"
#include "network/mempool/proxy_pool.h"
#include "network/network.h"
#include "network/transport/spine/transport.h"
#include "network/utils/conversion.h"

namespace moruk::tevo::network {
namespace {

using common::IOSlice;

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kCtrlPort = 7300;
constexpr int64_t kMem = int64_t{64} << 20;

InitNetOption TcpOption() {
    InitNetOption o;
    o.ip_addr = kAddr;
    o.data_network_type = "kernel-tcp";
    o.max_io_worker_num = 2;
    o.data_crc_method = "sample";
    o.max_send_sge = 6;
    o.domains = {DomainInfo{QK_SERVICE_SERVER, 0, 0, 64}, DomainInfo{QK_SERVICE_CLIENT, 0, 0, 64}};
    o.tcp_mem = kMem;
    return o;
}

// A thread that runs what it is given, one task at a time, for the whole run.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() {
        Run(nullptr);
        thread_.join();
    }
    // Runs fn on the worker and waits for it; null ends the worker.
    void Run(std::function<void()> fn) {
        std::unique_lock l(mu_);
        task_ = std::move(fn);
        stop_ = task_ == nullptr;
        has_task_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !has_task_; });
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return has_task_; });
            if (stop_) {
                has_task_ = false;
                cv_.notify_all();
                return;
            }
            task_();
            has_task_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool has_task_ = false;
    bool stop_ = false;
    std::thread thread_;
};

Worker& ServerWorker() {
    static Worker w;
    return w;
}
Worker& ClientWorker() {
    static Worker w;
    return w;
}

void RunOnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

bool InRegion(const void* p) {
    const auto* base = static_cast<const char*>(mempool::ProxyPool::Get()->region_base());
    const auto* c = static_cast<const char*>(p);
    return c >= base && c < base + mempool::ProxyPool::Get()->pool_size();
}

class RealTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GlobalInit(TcpOption()).ok());
        ServerWorker().Run([&] { server_id_ = GetTlsSubQueueId(); });
        ClientWorker().Run([&] { client_id_ = GetTlsSubQueueId(); });
        ASSERT_LT(server_id_, 2);
        ASSERT_LT(client_id_, 2);
    }
    void TearDown() override {
        ServerWorker().Run([] { ThreadLocalClear(); });
        ClientWorker().Run([] { ThreadLocalClear(); });
        GlobalClear();
    }
    void StartWorkers() {
        // Each worker serves both domains, as the index server's do.
        ServerWorker().Run([&] { EXPECT_TRUE(ThreadLocalInit({server_id_, {1, 2}}).ok()); });
        ClientWorker().Run([&] { EXPECT_TRUE(ThreadLocalInit({client_id_, {1, 2}}).ok()); });
    }
    int server_id_ = -1;
    int client_id_ = -1;
};

TEST_F(RealTcpTest, StartsTwoThreadsAndSlicesTakeRegisteredBlocks) {
    StartWorkers();
    EXPECT_TRUE(mempool::ProxyPool::Get()->inited());
    EXPECT_EQ(mempool::ProxyPool::Get()->pool_size(), kMem);
    RunOnThread([] {
        IOSlice s;
        s.append(std::string(5000, 'r'));
        ASSERT_EQ(s.backing_block_num(), 1u);
        EXPECT_TRUE(InRegion(s.backing_block(0).data()));
    });
    // Down and up again in the same process.
    TearDown();
    EXPECT_FALSE(GlobalInited());
    SetUp();
    StartWorkers();
    RunOnThread([] {
        IOSlice s;
        s.append("again");
        EXPECT_TRUE(InRegion(s.backing_block(0).data()));
    });
}

// What the server's receive callback got, held as a slice on its thread.
struct Received {
    IOSlice data;
    std::string header;
    int messages = 0;
};
Received* g_received = nullptr;
bool g_available = false;
int g_sent = 0;

void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) {
        const BufVectorT& m = msgs[i];
        g_received->header.assign(static_cast<char*>(m.iov[0].iov_base), m.iov[0].iov_len);
        g_received->data.append(IoVecToIoSlice(m.iov + 1, m.iov_num - 1, m.iov));
        ++g_received->messages;
    }
}
int OnStatus(void*, uint64_t, int status) {
    if (status == 0) __atomic_store_n(&g_available, true, __ATOMIC_RELEASE);
    return 0;
}
uint64_t g_accepted = 0;
int OnConn(uint64_t conn, void*, int, void*) {
    __atomic_store_n(&g_accepted, conn, __ATOMIC_RELEASE);
    return 0;
}
void OnSent(uint64_t, void*, uint32_t status) {
    if (status == 0) ++g_sent;
}

TEST_F(RealTcpTest, ReceivedMessageHeldAsSliceGoesBackOnItsThread) {
    Received received;
    g_received = &received;
    g_available = false;
    g_accepted = 0;
    g_sent = 0;
    TransportInterface* t = TransportInterface::Get();
    StartWorkers();
    for (int id : {server_id_, client_id_}) ASSERT_EQ(t->RegisterReceiveCallback(0, static_cast<uint16_t>(id), OnRecv), 0);
    ASSERT_EQ(t->RegisterSendCallback(0, OnSent), 0);

    EntityAddrT addr{};
    inet_pton(AF_INET, kAddr, &addr.ip);
    addr.port = htons(kCtrlPort);
    ASSERT_EQ(t->StartServer(&addr, 2, OnConn, nullptr), 0);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    const uint64_t conn = t->OpenConnection(&addr, &co, OnStatus, nullptr);
    ASSERT_NE(conn, 0u);

    auto poll = [](int id) {
        PollCompletion(static_cast<uint16_t>(id), QK_SERVICE_CLIENT, 0, 64);
        PollCompletion(static_cast<uint16_t>(id), QK_SERVICE_SERVER, 0, 64);
    };
    auto poll_both = [&] {
        ServerWorker().Run([&] { poll(server_id_); });
        ClientWorker().Run([&] { poll(client_id_); });
    };
    // Waits for the sockets, bounded by a count of rounds.
    auto rounds_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 20000 && !done(); ++i) {
            poll_both();
            std::this_thread::yield();
        }
        return done();
    };
    ASSERT_TRUE(rounds_until([] {
        return __atomic_load_n(&g_available, __ATOMIC_ACQUIRE) && __atomic_load_n(&g_accepted, __ATOMIC_ACQUIRE) != 0;
    }));
    ASSERT_EQ(t->RegisterReceiveCallback(g_accepted, QK_ALL_WORKERS, OnRecv), 0) << std::hex << g_accepted;
    ASSERT_EQ(t->RegisterReceiveCallback(conn, QK_ALL_WORKERS, OnRecv), 0);
    // The transport delivers only where a callback and a context are both set.
    for (uint64_t c : {g_accepted, conn}) ASSERT_EQ(t->RegisterConnectionRxContext(c, QK_ALL_WORKERS, &received), 0);

    const std::string header = "header of the message";
    const std::string payload = "payload lent to a slice";
    void* head = nullptr;
    void* body = nullptr;
    ServerWorker().Run([&] {
        int64_t len = 0;
        ASSERT_TRUE(mempool::BlockPool::GetHeadPool()->GetMem(64, &head, &len).ok());
        ASSERT_TRUE(mempool::BlockPool::GetDataPool()->GetMem(64, &body, &len).ok());
        std::memset(head, 0, 64);
        std::memcpy(head, header.data(), header.size());
        std::memcpy(body, payload.data(), payload.size());
    });
    // The data channel of this pair of workers may still be on its way.
    int sent = -1;
    ASSERT_TRUE(rounds_until([&] {
        ServerWorker().Run([&] {
            iovec iov[2] = {{head, header.size()}, {body, payload.size()}};
            BufVectorT m{iov, 2};
            Mode mode{1, 0, static_cast<uint16_t>(server_id_)};
            int posted = 0;
            if (sent != 0) sent = t->SendMessage(conn, static_cast<uint16_t>(server_id_), &m, 1, &mode, nullptr, &posted);
        });
        return sent == 0;
    })) << sent;
    ASSERT_TRUE(rounds_until([&] { return received.messages == 1 && g_sent == 1; }))
        << received.messages << " " << g_sent;
    EXPECT_EQ(received.header, header);

    ServerWorker().Run([&] {
        EXPECT_EQ(received.data.size(), payload.size());
        std::string got(payload.size(), '\0');
        received.data.copy_to(got.data(), got.size(), 0);
        EXPECT_EQ(got, payload);
        const TlsBufStat before = GetTlsBufStat();
        received.data.clear();  // the last piece: back to the transport, here
        const TlsBufStat after = GetTlsBufStat();
        EXPECT_EQ(after.returned_count, before.returned_count + 1);
    });
    ServerWorker().Run([&] {
        EXPECT_TRUE(mempool::BlockPool::GetHeadPool()->ReturnMem(head).ok());
        EXPECT_TRUE(mempool::BlockPool::GetDataPool()->ReturnMem(body).ok());
    });
    t->CloseConnection(conn);
    t->StopServer(&addr);
    g_received = nullptr;
}

TEST_F(RealTcpTest, ShutdownWithSlicesAliveIsSafe) {
    StartWorkers();
    std::unique_ptr<IOSlice> alive;
    RunOnThread([&] {
        alive = std::make_unique<IOSlice>();
        alive->append(std::string(3000, 'a'));
        common::ioslice::remove_tls_block_chain();
    });
    TearDown();
    // The region stays while the block lives; its release reaches no transport.
    EXPECT_TRUE(mempool::ProxyPool::Get()->inited());
    EXPECT_EQ(alive->size(), 3000u);
    alive.reset();
    SetUp();
    EXPECT_TRUE(GlobalInited());
}

}  // namespace
}  // namespace moruk::tevo::network
