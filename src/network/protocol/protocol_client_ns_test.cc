// The protocol client end to end: the real kernel TCP transport, and the RC
// kind over the soft verbs, in a network namespace of its own
// (test/netns-run --ib 1: 10.9.0.1 on dummy0, carried by soft0), against the
// test responder (tevo-net-responder) as a second process, which echoes the
// data of requests that ask for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/perf_clock/test_clock.h"
#include "common/timer/local_timer.h"
#include "network/common/net_option.h"
#include "fixtures/log_capture.h"
#include "fixtures/ready_peer.h"
#include "fixtures/temp_dir.h"
#include "network/network.h"
#include "network/protocol/env.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/rdma_options.h"
#include "network/transport/spine/connection.h"
#include "network/transport/rdma/rdma_rc.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/softverbs/soft_verbs.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {
namespace {

using common::IOSlice;

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kCtrlPort = 7410;
constexpr uint8_t kEchoData = 0x01;  // the responder echoes the request's data
constexpr int kPriority = 0;

// Counts each request's outcome by its context (an index).
class CountingDispatcher : public Dispatcher {
public:
    CountingDispatcher(std::vector<int>* seen, std::vector<int>* codes, std::vector<std::string>* data)
        : seen_(seen), codes_(codes), data_(data) {}
    bool MsgCanDispatch(int type) override { return type == 2; }
    void MsgDispatch(Controller* cntl, const iovec*, void* ctx) override {
        const auto i = reinterpret_cast<uintptr_t>(ctx);
        ++(*seen_)[i];
        (*codes_)[i] = cntl->error_code;
        (*data_)[i] = cntl->response_data.to_string();
    }

private:
    std::vector<int>* seen_;
    std::vector<int>* codes_;
    std::vector<std::string>* data_;
};

// xrc_domain: the XRC kind's domain file, "" the layer's default.
InitNetOption ClientOption(const std::string& net, const std::string& mode, int64_t rdma_buffers,
                           const std::string& xrc_domain = "") {
    InitNetOption o;
    o.ip_addr = kAddr;
    o.data_network_type = "kernel-tcp";
    o.max_io_worker_num = 1;
    o.enable_head_crc = true;
    o.enable_data_crc = true;
    o.data_crc_method = "full";
    o.max_send_sge = 6;
    o.conn_timeout_s = 10;
    o.domains = {DomainInfo{QK_SERVICE_CLIENT, 0, 0, 1024}, DomainInfo{QK_SERVICE_CLIENT, 1, 0, 1024}};
    o.enable_high_priority_channel = true;
    o.tcp_mem = int64_t{256} << 20;
    if (net == "rdma") UseRdma(&o, mode, rdma_buffers);
    if (!xrc_domain.empty()) o.xrc_domain_file = xrc_domain;
    return o;
}

class ClientEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TEVO_NET_RESPONDER_PATH).empty()) GTEST_SKIP() << "tevo-net-responder is not built";
        std::vector<std::string> args = {TEVO_NET_RESPONDER_PATH, kAddr, std::to_string(kCtrlPort), "--crc", "full"};
        if (net_ == "rdma") args.insert(args.end(), {"--net", net_, "--mode", mode_});
        if (!xrc_domain_.empty()) args.insert(args.end(), {"--xrc-domain", xrc_domain_});
        responder_ = std::make_unique<test::ReadyPeer>(args);
        ASSERT_EQ(responder_->ready().rfind("ready", 0), 0u) << responder_->ready();
        ASSERT_EQ(GlobalInit(ClientOption(net_, mode_, rdma_buffers_, xrc_domain_)).code(), 0);
        sub_queue_ = GetTlsSubQueueId();
        ThreadInitNetOption t;
        t.sub_queue = sub_queue_;
        t.service_types = {QK_SERVICE_CLIENT};
        ASSERT_EQ(ThreadLocalInit(t).code(), 0);
        DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CountingDispatcher(&seen_, &codes_, &data_));
        client_ = std::make_unique<ProtocolClient>(sub_queue_);
        IoChannelOption o{"DEDICATED", net_, mode_};
        ASSERT_EQ(client_->Open(std::string(kAddr) + ":" + std::to_string(kCtrlPort), o).code(), 0);
    }
    void TearDown() override {
        if (responder_ == nullptr) return;
        client_.reset();
        ProtocolClient::ClearPool();
        DispatcherQueue::GetDispatcherQueue()->Clear();
        ThreadLocalClear();
        GlobalClear();
        EXPECT_EQ(responder_->Stop(), 0);
        responder_.reset();
    }

    // Polls until every request has its outcome (bounded, so a lost one
    // fails the test instead of hanging it).
    // Polls until the first `n` requests have ended. With a test clock, each
    // round also moves it by `step_ns` (reply timers, reset retries). The
    // bound is wall time, a hang guard only: what ends the requests partly
    // runs on the transport's own thread, which a loaded machine may run late.
    void PollUntilDone(size_t n, common::ScopedTestClock* clock = nullptr, int64_t step_ns = 0) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto done = [&] {
            size_t k = 0;
            for (size_t i = 0; i < n; ++i) k += seen_[i] != 0;
            return k == n;
        };
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            PollCompletion(static_cast<uint16_t>(sub_queue_), QK_SERVICE_CLIENT, 0, 64);
            PollCompletion(static_cast<uint16_t>(sub_queue_), QK_SERVICE_CLIENT, 1, 64);
            if (clock != nullptr) {
                clock->Advance(step_ns);
                std::this_thread::yield();
            }
        }
    }

    void Resize(size_t n) {
        seen_.assign(n, 0);
        codes_.assign(n, 1);
        data_.assign(n, std::string());
    }

    int Send(size_t index, const std::string& payload) {
        std::vector<uint8_t> bytes(sizeof(InnerMsg));
        iovec v{bytes.data(), bytes.size()};
        WritableMessage<InnerMsg> m(&v);
        m->SetType(1);
        m->SetPriority(kEchoData);
        IOSlice data;
        if (!payload.empty()) data.append(payload);
        return client_->Send(kPriority, 0, v, data, reinterpret_cast<void*>(index)).code();
    }

    std::string net_ = "kernel-tcp";
    std::string mode_;
    std::string xrc_domain_;  // both processes' XRC domain file, "" the default
    int64_t rdma_buffers_ = int64_t{256} << 20;  // the transport's buffer allocator
    std::unique_ptr<test::ReadyPeer> responder_;
    std::unique_ptr<ProtocolClient> client_;
    int32_t sub_queue_ = 0;
    std::vector<int> seen_;
    std::vector<int> codes_;
    std::vector<std::string> data_;
};

TEST_F(ClientEndToEndTest, RequestsOfSeveralSizesComeBackWithTheirData) {
    const std::vector<std::string> payloads = {std::string(), std::string(4096, 'x'), std::string(65536, 'y')};
    Resize(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string p = payloads[i];
        for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        const_cast<std::string&>(payloads[i]) = p;
        ASSERT_EQ(Send(i, payloads[i]), 0);
    }
    PollUntilDone(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(seen_[i], 1) << i;
        EXPECT_EQ(codes_[i], 0) << i;
        EXPECT_TRUE(data_[i] == payloads[i]) << i << ": " << data_[i].size() << " bytes back";
    }
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
}

TEST_F(ClientEndToEndTest, AThousandInFlightEachEndOnce) {
    constexpr size_t kN = 1000;
    Resize(kN);
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(Send(i, "request " + std::to_string(i)), 0) << i;
    PollUntilDone(kN);
    size_t ok = 0;
    for (size_t i = 0; i < kN; ++i) {
        EXPECT_EQ(seen_[i], 1) << i;
        ok += codes_[i] == 0 && data_[i] == "request " + std::to_string(i);
    }
    EXPECT_EQ(ok, kN);
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    EXPECT_EQ(client_->io_depth_, 0);
}

// A reply timer that fires on the client's worker while its post still
// waits there (an upper layer that runs the thread's timers on its own, between
// polls): the reset runs on that worker and closes its channels, which fails
// the queued post. The request ends once, after its completion, with the
// time-out, and nothing is read after its release (AddressSanitizer). Time
// moves on the test clock; the peer is real.
TEST_F(ClientEndToEndTest, ReplyTimerResetsTheConnectionOnItsOwnWorker) {
    Resize(2);
    ASSERT_EQ(Send(0, "warm-up"), 0);  // the channels are up once this is back
    PollUntilDone(1);
    ASSERT_EQ(codes_[0], 0);
    test::LogCapture logs;
    common::ScopedTestClock clock(common::PerfClock::FioNow());
    ASSERT_EQ(Send(1, "queued"), 0);
    clock.Advance(g_net_option.request_timeout_us * 1000);
    common::LocalTimer::GetInstance()->Process();
    EXPECT_EQ(seen_[1], 0);
    PollUntilDone(2, &clock, 10000000);
    EXPECT_EQ(seen_[1], 1);
    EXPECT_EQ(codes_[1], -11824);
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    EXPECT_NE(logs.Text().find("reset connection success. latency(ns): "), std::string::npos);
    // Later polls deliver nothing more for it.
    for (int round = 0; round < 20; ++round) {
        PollCompletion(static_cast<uint16_t>(sub_queue_), QK_SERVICE_CLIENT, 0, 64);
        clock.Advance(50000000);
    }
    EXPECT_EQ(seen_[1], 1);
}

// The same client and responder over the RC kind: data above 16896 bytes
// travels by rendezvous both ways.
class ClientRdmaEndToEndTest : public ClientEndToEndTest {
protected:
    ClientRdmaEndToEndTest() {
        net_ = "rdma";
        mode_ = "rc";
    }
    static std::string Payload(size_t n, size_t seed) {
        std::string p(n, '\0');
        for (size_t k = 0; k < n; ++k) p[k] = static_cast<char>('a' + (k * 7 + seed) % 26);
        return p;
    }
    void EchoEverySize();
    // The client's RC channels: their queue pairs and their device.
    std::vector<ibv_qp*> ClientQps() {
        std::vector<ibv_qp*> qps;
        qk_ctx_t* ctx = get_qk_ctx();
        rpc_write_lock();
        for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
            qk_ep_t* ep = qk_ep_of(l);
            for (qk_list_t* c = ep->ch_list.next; c != &ep->ch_list; c = c->next) {
                qk_channel_t* ch = qk_channel_of(c);
                if (ch->kind != nullptr && ch->kind->kind == QK_TRANS_RC && qk_rc_ch(ch)->qp != nullptr)
                    qps.push_back(qk_rc_ch(ch)->qp);
            }
        }
        rpc_write_unlock();
        return qps;
    }
};

void ClientRdmaEndToEndTest::EchoEverySize() {
    const std::vector<size_t> sizes = {0, 4096, 65536, 1u << 20};
    Resize(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(Send(i, Payload(sizes[i], i)), 0) << i;
    PollUntilDone(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(seen_[i], 1) << i;
        EXPECT_EQ(codes_[i], 0) << i;
        EXPECT_TRUE(data_[i] == Payload(sizes[i], i)) << i << ": " << data_[i].size() << " bytes back";
    }
    // The two large requests went by rendezvous, and their echoes were read.
    const qk_rndv_stat_t* st = qk_rndv_stat(static_cast<uint32_t>(sub_queue_));
    EXPECT_EQ(st->recv_ats, 2u);
    EXPECT_EQ(st->comp_rdma_read, 2u);
    EXPECT_GT(get_qk_ctx()->workers[sub_queue_].rts_ats_ns, 0u);
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
}

TEST_F(ClientRdmaEndToEndTest, RequestsOfEverySizeComeBackWithTheirData) { EchoEverySize(); }

// The same over the XRC kind.
class ClientXrcEndToEndTest : public ClientRdmaEndToEndTest {
protected:
    ClientXrcEndToEndTest() {
        mode_ = "xrc";
        // One XRC domain file for both processes, in the case's own directory.
        xrc_domain_ = dir_.path() + "/xrc_domain";
    }
    test::TempDir dir_;
};
TEST_F(ClientXrcEndToEndTest, RequestsOfEverySizeComeBackWithTheirData) { EchoEverySize(); }

// A fatal queue pair mid-run resets the channel: every request in flight
// ends once (answered, or failed by the reset or its time-out), and new
// requests are answered once the channel is back.
TEST_F(ClientRdmaEndToEndTest, AFatalQueuePairResetsTheChannelAndTrafficResumes) {
    constexpr size_t kInFlight = 40, kAfter = 8;
    Resize(kInFlight + kAfter);
    ASSERT_EQ(Send(0, "warm-up"), 0);
    PollUntilDone(1);
    ASSERT_EQ(codes_[0], 0);
    for (size_t i = 1; i < kInFlight; ++i) ASSERT_EQ(Send(i, Payload(i % 4 == 0 ? 40000 : 100, i)), 0) << i;
    const std::vector<ibv_qp*> qps = ClientQps();
    ASSERT_FALSE(qps.empty());
    ibv_context* dev = get_qk_ctx()->dev_slots[0].rc_dev->ctx;
    ASSERT_EQ(qk_soft::RaiseEvent(dev, IBV_EVENT_QP_FATAL, qps[0]), 0);
    PollUntilDone(kInFlight);
    for (size_t i = 0; i < kInFlight; ++i) EXPECT_EQ(seen_[i], 1) << i;
    // Traffic resumes: a send refused while the channel comes back is tried
    // again after a poll.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i = kInFlight; i < kInFlight + kAfter; ++i) {
        while (Send(i, Payload(i % 2 == 0 ? 40000 : 100, i)) != 0 && std::chrono::steady_clock::now() < give_up) {
            PollCompletion(static_cast<uint16_t>(sub_queue_), QK_SERVICE_CLIENT, 0, 64);
            PollCompletion(static_cast<uint16_t>(sub_queue_), QK_SERVICE_CLIENT, 1, 64);
        }
    }
    PollUntilDone(kInFlight + kAfter);
    for (size_t i = kInFlight; i < kInFlight + kAfter; ++i) {
        EXPECT_EQ(seen_[i], 1) << i;
        EXPECT_EQ(codes_[i], 0) << i;
        EXPECT_TRUE(data_[i] == Payload(i % 2 == 0 ? 40000 : 100, i)) << i;
    }
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
}

// A caller with more large requests in flight than the layer's buffer share
// holds (here 8 MiB, 1 MiB each, nothing polled): the request that finds the
// share full gets an error code from its send (its bytes came from the heap,
// which the transport does not send), and the process lives. The requests
// before it hold the share until their answers, whose reads need the same
// share: each still ends once, answered or by its reply timer (moved on the
// test clock), and nothing is left behind.
class ClientRdmaSmallShareTest : public ClientRdmaEndToEndTest {
protected:
    ClientRdmaSmallShareTest() { rdma_buffers_ = int64_t{8} << 20; }
};

TEST_F(ClientRdmaSmallShareTest, ALargeRequestPastTheBufferShareGetsAnErrorCode) {
    constexpr size_t kMost = 32;
    Resize(kMost);
    common::ScopedTestClock clock(common::PerfClock::FioNow());
    size_t sent = 0;
    int refused = 0;
    for (; sent < kMost; ++sent) {
        refused = Send(sent, Payload(1u << 20, sent));
        if (refused != 0) break;
    }
    ASSERT_LT(sent, kMost) << "the share never filled";
    EXPECT_NE(refused, 0);
    ASSERT_GT(sent, 0u);
    clock.Advance(g_net_option.request_timeout_us * 1000);
    common::LocalTimer::GetInstance()->Process();
    PollUntilDone(sent, &clock, 10000000);
    for (size_t i = 0; i < sent; ++i) {
        EXPECT_EQ(seen_[i], 1) << i;
        EXPECT_TRUE(codes_[i] == 0 || codes_[i] == -11824) << i << ": " << codes_[i];
    }
    EXPECT_EQ(seen_[sent], 0) << "the refused request has no outcome";
    EXPECT_TRUE(client_->msg_buffer_.GetMap().empty());
    common::ioslice::remove_tls_block_chain();  // the thread's cached blocks
    EXPECT_EQ(protocol::LiveHeapBlocks(), 0);
}

}  // namespace
}  // namespace moruk::tevo::network
