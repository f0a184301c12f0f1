// The protocol client's test fixture over the fake transport: the client on
// worker 0, a scripted peer on the server side of the connection on worker 1,
// time on the test clock.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net_util/net_util.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/fake_transport.h"
#include "fixtures/log_capture.h"
#include "network/mempool/block_pool.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "network/utils/crc_io.h"
#include "network/utils/perf_logger.h"

namespace moruk::tevo::network::client_test {

using common::IOSlice;
using test::LogCapture;

constexpr uint16_t kClientWorker = 0;
constexpr uint16_t kPeerWorker = 1;
constexpr uint64_t kTimeoutUs = 1000000;
constexpr int kReqType = 1;
constexpr int kRspType = 2;

// Counts opens and remembers the last address; can leave "closed"
// connections open, so late completions and replies still arrive. Posts can
// be scripted per request (by the header's sequence number): refusals in
// order, or a completion the transport holds until the connection is reset,
// when it comes back failed, as a real reset flushes posts. A reset can also
// run the client worker's queued events inside the call, as kernel TCP does
// when the resetting thread is the channels' worker.
class RecordingTransport : public test::FakeTransport {
public:
    // The next posts of request seq answer these codes in turn; an accepted
    // post follows once they are used up.
    void ScriptPosts(int64_t seq, std::vector<int> codes) {
        scripts[seq] = std::deque<int>(codes.begin(), codes.end());
    }
    void HoldCompletion(int64_t seq) { held_seqs[seq] = true; }

    int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int count, Mode* mode, void* send_ctx,
                    int* posted) override {
        const auto seq = static_cast<int64_t>(static_cast<const Message*>(msgs[0].iov[0].iov_base)->seq);
        if (auto it = scripts.find(seq); it != scripts.end() && !it->second.empty()) {
            const int code = it->second.front();
            it->second.pop_front();
            if (code != 0) return code;
        }
        if (held_seqs.erase(seq) != 0) {
            held.emplace_back(conn, send_ctx);
            *posted = count;
            return 0;
        }
        return FakeTransport::SendMessage(conn, worker, msgs, count, mode, send_ctx, posted);
    }
    int RegisterSendCallback(uint64_t conn, qk_send_cb_t cb) override {
        if (conn != 0) send_cbs[conn] = cb;
        return FakeTransport::RegisterSendCallback(conn, cb);
    }
    int ResetConnection(uint64_t conn) override {
        ++resets;
        std::vector<std::pair<uint64_t, void*>> flushed;
        for (auto it = held.begin(); it != held.end();) {
            if (it->first == conn) {
                flushed.push_back(*it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [c, ctx] : flushed) send_cbs[c](c, ctx, 1729);
        if (poll_in_reset) FakeTransport::PollCompletion(0, 0, 0, 0);
        return FakeTransport::ResetConnection(conn);
    }

    uint64_t OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user) override {
        ++opens;
        last_addr = *peer;
        return FakeTransport::OpenConnection(peer, opts, cb, user);
    }
    int CloseConnection(uint64_t conn) override {
        ++closes;
        return keep_open ? 0 : FakeTransport::CloseConnection(conn);
    }
    int opens = 0;
    int closes = 0;
    int resets = 0;
    bool keep_open = false;
    bool poll_in_reset = false;
    std::map<int64_t, std::deque<int>> scripts;
    std::map<int64_t, bool> held_seqs;
    std::vector<std::pair<uint64_t, void*>> held;  // (conn, send context)
    std::map<uint64_t, qk_send_cb_t> send_cbs;
    EntityAddrT last_addr{};
};

struct Outcome {
    int code;
    void* ctx;
    bool has_header;
    std::string data;
    uint64_t conn;
};

// Records every outcome, then runs the test's hook, if any, from inside the
// dispatch as an upper layer would.
class RecordingDispatcher : public Dispatcher {
public:
    RecordingDispatcher(std::vector<Outcome>* out, std::function<void(const Outcome&)>* hook)
        : out_(out), hook_(hook) {}
    bool MsgCanDispatch(int type) override { return type == kRspType; }
    void MsgDispatch(Controller* cntl, const iovec* header, void* context) override {
        out_->push_back(Outcome{cntl->error_code, context, header != nullptr && header->iov_base != nullptr,
                                cntl->response_data.to_string(), cntl->conn_id});
        if (*hook_) (*hook_)(out_->back());
    }

private:
    std::vector<Outcome>* out_;
    std::function<void(const Outcome&)>* hook_;
};

// One request as the peer received it.
struct Request {
    uint64_t conn;  // the peer's side it came on
    InnerMsg head;
    std::string data;
};

struct ReplySpec {
    uint8_t ret = 0;
    std::string data;
    uint16_t server_time = 0;
    int type = kRspType;
    size_t header_len = sizeof(InnerMsg);  // below 44: a broken header
    bool corrupt_data = false;             // one byte changed after checksumming
    bool corrupt_head_crc = false;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_net_option;
        g_net_option.request_timeout_us = kTimeoutUs;
        g_net_option.crc_info = CrcInfo{true, true, kDataCrcFull};
        transport_ = new RecordingTransport();
        TransportInterface::SetMockPtr(transport_);
        ASSERT_EQ(mempool::BlockPool::GetHeadPool()->Init(), 0);
        ProtocolClient::ClearPool();
        DispatcherQueue::GetDispatcherQueue()->AddDispatch(new RecordingDispatcher(&outcomes_, &on_outcome_));
        port_ = static_cast<uint16_t>(7000 + next_port_++);
        Listen(port_);
    }

    void TearDown() override {
        // The fake drops the completions of closed connections (the transport
        // completes them with a failure): let them arrive first.
        on_outcome_ = nullptr;
        Poll();
        clients_.clear();
        // Completions still held by the transport come back now, to no client.
        for (auto& [conn, send_ctx] : transport_->held) transport_->send_cbs[conn](conn, send_ctx, 1729);
        transport_->held.clear();
        // Every received message went back exactly once.
        EXPECT_EQ(transport_->outstanding(), 0);
        EXPECT_EQ(transport_->double_returns(), 0);
        EXPECT_EQ(transport_->bad_returns(), 0);
        ProtocolClient::ClearPool();
        mempool::BlockPool::GetHeadPool()->Clear();
        common::LocalTimer::Destroy();
        DispatcherQueue::GetDispatcherQueue()->Clear();
        TransportInterface::SetMockPtr(net_.transport());
        delete transport_;
        g_net_option = saved_;
    }

    std::string Endpoint(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

    void Listen(uint16_t port) {
        EntityAddrT a{};
        a.ip = common::StrToInAddr("127.0.0.1");
        a.port = htons(port);
        ASSERT_EQ(transport_->StartServer(&a, 1, &OnAccept, this), 0);
    }

    static int OnAccept(uint64_t conn, void*, int, void* user) {
        auto* self = static_cast<ClientTest*>(user);
        self->server_conn_ = conn;
        self->transport_->RegisterReceiveCallback(conn, kPeerWorker, &OnRequest);
        self->transport_->RegisterConnectionRxContext(conn, kPeerWorker, self);
        self->transport_->RegisterSendCallback(conn, [](uint64_t, void*, uint32_t) {});
        return 0;
    }

    static void OnRequest(uint64_t conn, uint16_t, uint8_t, BufVectorT* msgs, int count, void* ctx) {
        auto* self = static_cast<ClientTest*>(ctx);
        for (int i = 0; i < count; ++i) {
            Request r{};
            r.conn = conn;
            std::memcpy(&r.head, msgs[i].iov[0].iov_base, sizeof(InnerMsg));
            for (int k = 1; k < msgs[i].iov_num; ++k)
                r.data.append(static_cast<const char*>(msgs[i].iov[k].iov_base), msgs[i].iov[k].iov_len);
            self->requests_.push_back(r);
            self->transport_->ReturnMem(&msgs[i]);
        }
    }

    ProtocolClient* NewClient(const std::string& endpoint = "") {
        clients_.push_back(std::make_unique<ProtocolClient>(kClientWorker));
        ProtocolClient* c = clients_.back().get();
        if (!endpoint.empty()) {
            IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
            EXPECT_EQ(c->Open(endpoint, o).code(), 0);
        }
        return c;
    }
    ProtocolClient* Connected() { return NewClient(Endpoint(port_)); }

    // A request header of `len` bytes.
    struct Header {
        explicit Header(size_t len = sizeof(InnerMsg)) : bytes(std::max(len, sizeof(InnerMsg)), 0) {
            iovec v{bytes.data(), bytes.size()};
            WritableMessage<InnerMsg> m(&v);
            m->SetType(kReqType);
            iov = {bytes.data(), len};
        }
        const Message* msg() const { return reinterpret_cast<const Message*>(bytes.data()); }
        std::vector<uint8_t> bytes;
        iovec iov{};
    };

    int Send(ProtocolClient* c, const std::string& data = "abc", void* ctx = nullptr, int priority = 0) {
        Header h;
        IOSlice s;
        if (!data.empty()) s.append(data);
        const int code = c->Send(priority, kPeerWorker, h.iov, s, ctx).code();
        last_seq_ = static_cast<int64_t>(h.msg()->seq);
        return code;
    }

    // Runs the peer's and the client's queued events.
    void Poll(int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            transport_->PollCompletion(kPeerWorker, 0, 0, 0);
            transport_->PollCompletion(kClientWorker, 0, 0, 0);
        }
    }
    void PollPeer() { transport_->PollCompletion(kPeerWorker, 0, 0, 0); }
    void PollClient() { transport_->PollCompletion(kClientWorker, 0, 0, 0); }

    // Posts replies from the peer in one batch, to `worker` of the client.
    void Reply(const std::vector<std::pair<int64_t, ReplySpec>>& replies, uint16_t worker = kClientWorker,
               uint64_t via = 0) {
        std::vector<std::vector<uint8_t>> heads;
        std::vector<std::string> datas;
        std::vector<std::vector<iovec>> iovs;
        heads.reserve(replies.size());
        datas.reserve(replies.size());
        for (const auto& [seq, spec] : replies) {
            heads.emplace_back(sizeof(InnerMsg), 0);
            iovec v{heads.back().data(), sizeof(InnerMsg)};
            WritableMessage<InnerMsg> m(&v);
            m->SetType(spec.type);
            m->SetHeaderError(spec.ret);
            m->seq = static_cast<uint64_t>(seq);
            m->server_time = spec.server_time;
            m->data_len = static_cast<uint32_t>(spec.data.size());
            datas.push_back(spec.data);
            std::vector<iovec> msg{{heads.back().data(), spec.header_len}};
            if (!spec.data.empty()) msg.push_back({datas.back().data(), datas.back().size()});
            BufVectorT b{msg.data(), static_cast<int>(msg.size())};
            if (spec.header_len >= sizeof(InnerMsg)) CalcCrc32Io(g_net_option.crc_info, b);
            if (spec.corrupt_data) datas.back()[0] ^= 1;
            if (spec.corrupt_head_crc) m->head_crc ^= 1;
            iovs.push_back(std::move(msg));
        }
        std::vector<BufVectorT> batch;
        for (auto& v : iovs) batch.push_back(BufVectorT{v.data(), static_cast<int>(v.size())});
        Mode mode{1, 0, worker};
        int posted = 0;
        ASSERT_EQ(transport_->SendMessage(via != 0 ? via : server_conn_, kPeerWorker, batch.data(), static_cast<int>(batch.size()),
                                          &mode, nullptr, &posted),
                  0);
    }
    void ReplyOne(int64_t seq, const ReplySpec& spec = {}) { Reply({{seq, spec}}); }

    static size_t Pending(ProtocolClient* c) { return c->msg_buffer_.GetMap().size(); }
    static bool InConns(uint64_t conn) {
        std::lock_guard g(g_client_conns_spin);
        return g_client_conns.count(conn) != 0;
    }

    test::FakeNetwork net_;
    common::ScopedTestClock clock_;
    RecordingTransport* transport_ = nullptr;
    InitNetOption saved_;
    uint16_t port_ = 0;
    uint64_t server_conn_ = 0;
    std::vector<Request> requests_;
    std::vector<Outcome> outcomes_;
    std::function<void(const Outcome&)> on_outcome_;
    std::vector<std::unique_ptr<ProtocolClient>> clients_;
    int64_t last_seq_ = 0;
    static inline int next_port_ = 0;
};

}  // namespace moruk::tevo::network::client_test
