// The protocol server end to end: the real kernel TCP transport in a network
// namespace of its own (test/netns-run: 10.9.0.1 on dummy0). The real
// ProtocolClient talks to a ProtocolServer with an echo dispatcher, in a
// second process (tevo-net-echo-server) and in this one over self-loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "fixtures/ready_peer.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {
namespace {

using common::IOSlice;

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kPort = 7420;
constexpr int kReqType = 1;
constexpr int kRspType = 2;

// Each request's outcome, by its context (an index).
struct Outcomes {
    std::vector<int> seen;
    std::vector<int> codes;
    std::vector<std::string> data;
    void Resize(size_t n) {
        seen.assign(n, 0);
        codes.assign(n, 1);
        data.assign(n, std::string());
    }
    size_t Done() const {
        size_t k = 0;
        for (int s : seen) k += s != 0;
        return k;
    }
};

class RecordingDispatcher : public Dispatcher {
public:
    explicit RecordingDispatcher(Outcomes* out) : out_(out) {}
    bool MsgCanDispatch(int type) override { return type == kRspType; }
    using Dispatcher::MsgDispatch;
    void MsgDispatch(Controller* cntl, const iovec*, void* ctx) override {
        const auto i = reinterpret_cast<uintptr_t>(ctx);
        ++out_->seen[i];
        out_->codes[i] = cntl->error_code;
        out_->data[i] = cntl->response_data.to_string();
    }

private:
    Outcomes* out_;
};

// The server's answer in this process: the request's data back.
class EchoDispatcher : public Dispatcher {
public:
    bool MsgCanDispatch(int type) override { return type == kReqType; }
    using Dispatcher::MsgDispatch;
    void MsgDispatch(Controller* cntl, const iovec*, iovec* reply, Closure* done) override {
        {
            WritableMessage<InnerMsg> rsp(reply);
            rsp->SetType(kRspType);
        }
        cntl->response_data = cntl->request_data;
        done->Run();
    }
};

InitNetOption Options(const std::string& crc, std::vector<DomainInfo> domains) {
    InitNetOption o = KernelTcpOptions(kAddr, crc, QK_SERVICE_CLIENT);
    o.conn_timeout_s = 3;
    o.domains = std::move(domains);
    return o;
}

std::string Endpoint() { return std::string(kAddr) + ":" + std::to_string(kPort); }

// Distinct bytes per request, so an answer mixed up with another shows.
std::string Payload(size_t bytes, size_t salt) {
    std::string p(bytes, '\0');
    for (size_t k = 0; k < bytes; ++k) p[k] = static_cast<char>('a' + (k * 7 + salt) % 26);
    return p;
}

const std::vector<size_t> kSizes = {0, 4096, 65536};

// What both forms share: the layer in this process, one polling thread (this
// one), the client and the outcomes.
class EndToEnd : public ::testing::Test {
protected:
    void StartLayer(const std::string& crc, std::vector<DomainInfo> domains, std::vector<uint8_t> services) {
        ASSERT_EQ(GlobalInit(Options(crc, std::move(domains))).code(), 0);
        sub_queue_ = GetTlsSubQueueId();
        ThreadInitNetOption t;
        t.sub_queue = sub_queue_;
        t.service_types = services;
        services_ = std::move(services);
        ASSERT_EQ(ThreadLocalInit(t).code(), 0);
        DispatcherQueue::GetDispatcherQueue()->AddDispatch(new RecordingDispatcher(&out_));
        started_ = true;
    }
    void StopLayer() {
        if (!started_) return;
        client_.reset();
        ProtocolClient::ClearPool();
        DispatcherQueue::GetDispatcherQueue()->Clear();
        ThreadLocalClear();
        GlobalClear();
        started_ = false;
    }

    void OpenClient() {
        client_ = std::make_unique<ProtocolClient>(sub_queue_);
        IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
        ASSERT_EQ(client_->Open(Endpoint(), o).code(), 0);
    }

    void PollOnce() {
        for (uint8_t s : services_)
            for (int priority : {0, 1}) PollCompletion(static_cast<uint16_t>(sub_queue_), s, priority, 64);
    }
    // Polls until n outcomes are in (bounded, so a lost one fails the test).
    void PollUntilDone(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (out_.Done() < n && std::chrono::steady_clock::now() < give_up) PollOnce();
    }
    void PollFor(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) PollOnce();
    }

    int Send(size_t index, const std::string& payload) {
        std::vector<uint8_t> bytes(sizeof(InnerMsg));
        iovec v{bytes.data(), bytes.size()};
        WritableMessage<InnerMsg> m(&v);
        m->SetType(kReqType);
        IOSlice data;
        if (!payload.empty()) data.append(payload);
        return client_->Send(0, 0, v, data, reinterpret_cast<void*>(index)).code();
    }

    // Every size `rounds` times, all in flight at once; each comes back once
    // with its own data.
    void EchoSizes(int rounds) {
        std::vector<std::string> sent;
        for (int r = 0; r < rounds; ++r)
            for (size_t s : kSizes) sent.push_back(Payload(s, sent.size()));
        out_.Resize(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(Send(i, sent[i]), 0) << i;
        PollUntilDone(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(out_.seen[i], 1) << i;
            EXPECT_EQ(out_.codes[i], 0) << i;
            EXPECT_TRUE(out_.data[i] == sent[i]) << i << ": " << out_.data[i].size() << " bytes back";
        }
        EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    }

    bool started_ = false;
    int32_t sub_queue_ = 0;
    std::vector<uint8_t> services_;
    Outcomes out_;
    std::unique_ptr<ProtocolClient> client_;
};

// --- against the echo server in a second process

class TwoProcessTest : public EndToEnd, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (std::string(TEVO_NET_ECHO_SERVER_PATH).empty()) GTEST_SKIP() << "tevo-net-echo-server is not built";
        StartPeer(GetParam());
        StartLayer(GetParam(), KernelTcpOptions(kAddr, GetParam(), QK_SERVICE_CLIENT).domains, {QK_SERVICE_CLIENT});
        OpenClient();
    }
    void TearDown() override {
        StopLayer();
        if (peer_ != nullptr) {
            EXPECT_EQ(peer_->Stop(), killed_ ? -1 : 0);
        }
    }
    void StartPeer(const std::string& crc) {
        peer_ = std::make_unique<test::ReadyPeer>(
            std::vector<std::string>{TEVO_NET_ECHO_SERVER_PATH, kAddr, std::to_string(kPort), "--crc", crc});
        ASSERT_EQ(peer_->ready(), "ready " + std::to_string(kPort) + "\n");
        killed_ = false;
    }

    std::unique_ptr<test::ReadyPeer> peer_;
    bool killed_ = false;
};

TEST_P(TwoProcessTest, RequestsOfEverySizeComeBackWithTheirData) { EchoSizes(4); }

TEST_P(TwoProcessTest, CloseAndReopen) {
    EchoSizes(1);
    client_->Close();
    IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
    ASSERT_EQ(client_->Open(Endpoint(), o).code(), 0);
    EchoSizes(1);
}

// The server dies with requests pending: each ends once, with the request
// time-out or the transport's code for the lost connection. A server started
// again on the same port serves a new Open.
TEST_P(TwoProcessTest, ServerKilledMidFlightThenRestarted) {
    EchoSizes(1);
    ASSERT_TRUE(peer_->Signal(SIGSTOP));
    constexpr size_t kN = 64;
    out_.Resize(kN);
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(Send(i, Payload(kSizes[i % kSizes.size()], i)), 0) << i;
    PollFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(peer_->Signal(SIGKILL));
    killed_ = true;
    PollUntilDone(kN);
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_EQ(out_.seen[i], 1) << i;
        const int c = out_.codes[i];
        EXPECT_TRUE(c == -11824 || (c <= -1700 && c > -1800)) << i << ": " << c;
    }
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    PollFor(std::chrono::milliseconds(50));
    EXPECT_EQ(out_.Done(), kN) << "nothing ends twice";
    EXPECT_EQ(peer_->Stop(), -1);

    StartPeer(GetParam());
    client_->Close();
    IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
    ASSERT_EQ(client_->Open(Endpoint(), o).code(), 0);
    EchoSizes(1);
}

INSTANTIATE_TEST_SUITE_P(Checksums, TwoProcessTest, ::testing::Values("off", "header", "full"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// --- clients sharing one connection (the chunk client's default kind)

class SharedTest : public TwoProcessTest {
protected:
    void SetUp() override {
        if (std::string(TEVO_NET_ECHO_SERVER_PATH).empty()) GTEST_SKIP() << "tevo-net-echo-server is not built";
        StartPeer("off");
        StartLayer("off", KernelTcpOptions(kAddr, "off", QK_SERVICE_CLIENT).domains, {QK_SERVICE_CLIENT});
        for (auto* c : {&client_, &other_}) {
            *c = std::make_unique<ProtocolClient>(sub_queue_);
            IoChannelOption o{"SHARED", "kernel-tcp", ""};
            ASSERT_EQ((*c)->Open(Endpoint(), o).code(), 0);
        }
        ASSERT_EQ(client_->conn_, other_->conn_) << "one endpoint for both";
    }
    void TearDown() override {
        other_.reset();
        TwoProcessTest::TearDown();
    }
    int SendOn(ProtocolClient* c, size_t index, const std::string& payload) {
        std::vector<uint8_t> bytes(sizeof(InnerMsg));
        iovec v{bytes.data(), bytes.size()};
        WritableMessage<InnerMsg> m(&v);
        m->SetType(kReqType);
        IOSlice data;
        data.append(payload);
        return c->Send(0, 0, v, data, reinterpret_cast<void*>(index)).code();
    }
    std::unique_ptr<ProtocolClient> other_;
};

// Both clients poll on this thread: each reply reaches the client whose
// request it answers, not the connection's last opener.
TEST_F(SharedTest, RepliesOfTwoClientsOnOneWorkerReachTheirOwn) {
    constexpr size_t kEach = 16;
    out_.Resize(2 * kEach);
    std::vector<std::string> sent;
    for (size_t i = 0; i < 2 * kEach; ++i) sent.push_back(Payload(64 + i, i));
    for (size_t i = 0; i < kEach; ++i) {
        ASSERT_EQ(SendOn(client_.get(), i, sent[i]), 0) << i;
        ASSERT_EQ(SendOn(other_.get(), kEach + i, sent[kEach + i]), 0) << i;
    }
    PollUntilDone(2 * kEach);
    for (size_t i = 0; i < 2 * kEach; ++i) {
        EXPECT_EQ(out_.seen[i], 1) << i;
        EXPECT_EQ(out_.codes[i], 0) << i;
        EXPECT_TRUE(out_.data[i] == sent[i]) << i;
    }
    EXPECT_EQ(client_->receive_reply_num_, kEach);
    EXPECT_EQ(other_->receive_reply_num_, kEach);
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    EXPECT_TRUE(other_->msg_buffer_.GetMap().empty());
}

// The last opener (the transport's status context) is destroyed, then the
// peer dies: the live client learns of it, and nothing writes into the
// destroyed one (AddressSanitizer watches).
TEST_F(SharedTest, TheLiveClientGetsTheStatusAfterTheLastOpenerWasDestroyed) {
    other_.reset();
    EXPECT_EQ(client_->conn_status_.load(), 0);
    ASSERT_TRUE(peer_->Signal(SIGKILL));
    killed_ = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client_->conn_status_.load() == 0 && std::chrono::steady_clock::now() < give_up) PollOnce();
    EXPECT_NE(client_->conn_status_.load(), 0) << "the live client was not told";
}

// --- both ends in this process, on one polling thread

class LoopbackTest : public EndToEnd, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        StartLayer(GetParam(),
                   {DomainInfo{QK_SERVICE_CLIENT, 0, 0, 1024}, DomainInfo{QK_SERVICE_CLIENT, 1, 0, 1024},
                    DomainInfo{QK_SERVICE_SERVER, 0, 0, 1024}, DomainInfo{QK_SERVICE_SERVER, 1, 0, 1024}},
                   {QK_SERVICE_CLIENT, QK_SERVICE_SERVER});
        DispatcherQueue::GetDispatcherQueue()->AddDispatch(new EchoDispatcher());
        IoServerOption o{nullptr, 1, 10000};
        ASSERT_EQ(server_.Start(Endpoint(), o), 0);
        OpenClient();
    }
    void TearDown() override {
        client_.reset();
        PollFor(std::chrono::milliseconds(20));
        server_.Stop();
        StopLayer();
    }
    ProtocolServer server_;
};

TEST_P(LoopbackTest, RequestsOfEverySizeComeBackWithTheirData) {
    EchoSizes(4);
    std::lock_guard g(g_server_conns_spin);
    EXPECT_EQ(g_server_conns.size(), 1u) << "the accepted connection";
}

INSTANTIATE_TEST_SUITE_P(Checksums, LoopbackTest, ::testing::Values("off", "header", "full"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace moruk::tevo::network
