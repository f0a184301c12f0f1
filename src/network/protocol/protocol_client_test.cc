// The protocol client over the fake transport: the client on worker 0, a
// scripted peer on the server side of the connection on worker 1, time on the
// test clock.
#include "network/protocol/protocol_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net_util/net_util.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/fake_transport.h"
#include "fixtures/log_capture.h"
#include "network/mempool/block_pool.h"
#include "network/network.h"
#include "network/utils/crc_io.h"
#include "network/utils/perf_logger.h"

namespace moruk::tevo::network {
namespace {

using common::IOSlice;
using test::LogCapture;

constexpr uint16_t kClientWorker = 0;
constexpr uint16_t kPeerWorker = 1;
constexpr uint64_t kTimeoutUs = 1000000;
constexpr int kReqType = 1;
constexpr int kRspType = 2;

// Counts opens and remembers the last address; can leave "closed"
// connections open, so late completions and replies still arrive.
class RecordingTransport : public test::FakeTransport {
public:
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
    bool keep_open = false;
    EntityAddrT last_addr{};
};

struct Outcome {
    int code;
    void* ctx;
    bool has_header;
    std::string data;
    uint64_t conn;
};

class RecordingDispatcher : public Dispatcher {
public:
    explicit RecordingDispatcher(std::vector<Outcome>* out) : out_(out) {}
    bool MsgCanDispatch(int type) override { return type == kRspType; }
    void MsgDispatch(Controller* cntl, const iovec* header, void* context) override {
        out_->push_back(Outcome{cntl->error_code, context, header != nullptr && header->iov_base != nullptr,
                                cntl->response_data.to_string(), cntl->conn_id});
    }

private:
    std::vector<Outcome>* out_;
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
        DispatcherQueue::GetDispatcherQueue()->AddDispatch(new RecordingDispatcher(&outcomes_));
        port_ = static_cast<uint16_t>(7000 + next_port_++);
        Listen(port_);
    }

    void TearDown() override {
        // The fake drops the completions of closed connections (the transport
        // completes them with a failure): let them arrive first.
        Poll();
        clients_.clear();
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
    std::vector<std::unique_ptr<ProtocolClient>> clients_;
    int64_t last_seq_ = 0;
    static inline int next_port_ = 0;
};

// --- Open, Close, status, destruction

TEST_F(ClientTest, OpenTheSameEndpointsAgainDoesNothing) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    const uint64_t conn = c->conn_;
    IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
    EXPECT_EQ(c->Open(Endpoint(port_), o).code(), 0);
    EXPECT_EQ(transport_->opens, 1);
    EXPECT_EQ(c->conn_, conn);
    EXPECT_NE(logs.Text().find("open the same connection repeatly. addr: " + Endpoint(port_)), std::string::npos);

    // After Close the same text opens anew.
    c->Close();
    EXPECT_FALSE(InConns(conn));
    EXPECT_EQ(c->endpoints_, Endpoint(port_));
    EXPECT_EQ(c->Open(Endpoint(port_), o).code(), 0);
    EXPECT_EQ(transport_->opens, 2);
    EXPECT_NE(c->conn_, conn);
    EXPECT_TRUE(InConns(c->conn_));
}

TEST_F(ClientTest, OpenOtherEndpointsClosesTheOldConnection) {
    ProtocolClient* c = Connected();
    const uint64_t old = c->conn_;
    Listen(static_cast<uint16_t>(port_ + 500));
    IoChannelOption o{"SHARED", "kernel-tcp", ""};
    EXPECT_EQ(c->Open(Endpoint(static_cast<uint16_t>(port_ + 500)), o).code(), 0);
    EXPECT_FALSE(transport_->IsOpen(old));
    EXPECT_FALSE(InConns(old));
    EXPECT_TRUE(InConns(c->conn_));

    // Refused options after a close leave no connection behind.
    IoChannelOption bad{"SHARED", "rdma", "ud"};
    const uint64_t second = c->conn_;
    EXPECT_EQ(c->Open(Endpoint(port_), bad).code(), -11805);
    EXPECT_EQ(c->conn_, 0u);
    EXPECT_FALSE(transport_->IsOpen(second));
    EXPECT_FALSE(InConns(second));
}

TEST_F(ClientTest, OpenOptionTable) {
    struct Case {
        IoChannelOption o;
        int code;
        uint16_t share;
        uint16_t mask;
    };
    const Case cases[] = {
        {{"shared", "kernel-tcp", ""}, -11810, 0, 0},   {{"SHARED", "RDMA", "XRC"}, 0, 1, 2},
        {{"DEDICATED", "rdma", "rc"}, 0, 0, 1},         {{"DEDICATED", "rdma", "ud"}, -11805, 0, 0},
        {{"DEDICATED", "kernel-tcp", "bogus"}, 0, 0, 8}, {{"DEDICATED", "Pelk-DPDK", ""}, 0, 0, 4},
        {{"DEDICATED", "tcp", "rc"}, -11810, 0, 0},
    };
    for (const Case& k : cases) {
        ProtocolClient* c = NewClient();
        IoChannelOption o = k.o;
        const int before = transport_->opens;
        EXPECT_EQ(c->Open(Endpoint(port_), o).code(), k.code) << k.o.conn_type << k.o.net_type << k.o.rdma_mode;
        if (k.code != 0) {
            EXPECT_EQ(transport_->opens, before);
            EXPECT_EQ(c->conn_, 0u);
            continue;
        }
        const ConnOptions got = transport_->OptionsOf(c->conn_);
        EXPECT_EQ(got.share_mode, k.share);
        EXPECT_EQ(got.trans_mask, k.mask);
    }
}

TEST_F(ClientTest, EndpointsWithoutPortGivePortZero) {
    ProtocolClient* c = NewClient();
    IoChannelOption o{"DEDICATED", "kernel-tcp", ""};
    EXPECT_EQ(c->Open("127.0.0.1", o).code(), -11813);  // nobody listens on port 0
    EXPECT_EQ(transport_->last_addr.port, 0);
    EXPECT_EQ(transport_->last_addr.ip, common::StrToInAddr("127.0.0.1"));
    EXPECT_TRUE(c->endpoints_.empty());
}

TEST_F(ClientTest, StatusChangesMoveTheConnectionInAndOutOfTheOpenSet) {
    ProtocolClient* c = Connected();
    EXPECT_TRUE(InConns(c->conn_));
    EXPECT_EQ(transport_->ReportStatus(c->conn_, 2), 0);
    EXPECT_EQ(c->conn_status_, 2);
    EXPECT_FALSE(InConns(c->conn_));
    EXPECT_EQ(transport_->ReportStatus(c->conn_, 0), 0);
    EXPECT_EQ(c->conn_status_, 0);
    EXPECT_TRUE(InConns(c->conn_));
}

TEST_F(ClientTest, CloseTwiceAndDestructionClose) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    c->Close();
    EXPECT_EQ(transport_->closes, 1);
    c->Close();
    EXPECT_EQ(transport_->closes, 1);
    EXPECT_NE(logs.Text().find("connection is illegal or closed already! conn: 0"), std::string::npos);

    ProtocolClient* d = Connected();
    const uint64_t conn = d->conn_;
    clients_.pop_back();
    EXPECT_FALSE(transport_->IsOpen(conn));
    EXPECT_FALSE(InConns(conn));
}

TEST(ClientSeqTest, FirstClientsOfTheProcessGetZeroThenOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: no client was made in it before.
    EXPECT_EXIT(
        {
            ProtocolClient a(0);
            ProtocolClient b(0);
            std::exit(a.client_seq_ == 0 && b.client_seq_ == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- sending

TEST_F(ClientTest, ShortHeaderTakesNoSequenceNumber) {
    ProtocolClient* c = Connected();
    const int64_t seq = tls_msg_seq;
    Header h(43);
    EXPECT_EQ(c->Send(0, kPeerWorker, h.iov, IOSlice(), nullptr).code(), -11803);
    EXPECT_EQ(tls_msg_seq, seq);
    EXPECT_EQ(c->send_msg_num_, 1u);
    EXPECT_EQ(Pending(c), 0u);
}

TEST_F(ClientTest, OversizedHeaderConsumesItsSequenceNumber) {
    ProtocolClient* c = Connected();
    const int64_t seq = tls_msg_seq;
    Header h(129);
    EXPECT_EQ(c->Send(0, kPeerWorker, h.iov, IOSlice(), nullptr).code(), -11810);
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
    EXPECT_EQ(Send(c), 0);
    EXPECT_EQ(last_seq_, seq + 2);
    EXPECT_TRUE(transport_->SentLog().size() == 1);
}

TEST_F(ClientTest, ClientsOfOneThreadShareTheSequenceCounter) {
    ProtocolClient* a = Connected();
    ProtocolClient* b = Connected();
    std::vector<int64_t> seqs;
    for (ProtocolClient* c : {a, b, a, b}) {
        ASSERT_EQ(Send(c), 0);
        seqs.push_back(last_seq_);
    }
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    EXPECT_EQ(Pending(a), 2u);
    EXPECT_EQ(Pending(b), 2u);
    Poll();
    ASSERT_EQ(requests_.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int64_t>(requests_[i].head.seq), seqs[i]);
    for (const Request& r : requests_) Reply({{static_cast<int64_t>(r.head.seq), {}}}, kClientWorker, r.conn);
    Poll();
    EXPECT_EQ(outcomes_.size(), 4u);
    EXPECT_EQ(Pending(a) + Pending(b), 0u);
}

TEST_F(ClientTest, HeaderFillAndEmptyDataGoesOnTheHighPriorityChannel) {
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c, "", nullptr, 0), 0);
    ASSERT_EQ(Send(c, "payload", nullptr, 0), 0);
    Poll();
    const auto sent = transport_->SentLog();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].mode.priority, 1);
    EXPECT_EQ(sent[0].iov_num, 1);
    EXPECT_EQ(sent[0].mode.remote_sub_queue, kPeerWorker);
    EXPECT_EQ(sent[0].mode.flag, 1);
    EXPECT_EQ(sent[1].mode.priority, 0);
    ASSERT_EQ(requests_.size(), 2u);
    const InnerMsg& empty = requests_[0].head;
    EXPECT_EQ(empty.data_crc, 0u);
    EXPECT_EQ(empty.data_len, 0u);
    EXPECT_EQ(empty.subqueue, kClientWorker);
    EXPECT_EQ(empty.header_len, sizeof(InnerMsg));
    const InnerMsg& full = requests_[1].head;
    EXPECT_EQ(full.data_len, 7u);
    EXPECT_EQ(full.data_crc, CRC32Data(g_net_option.crc_info, [] {
                  IOSlice s;
                  s.append(std::string("payload"));
                  return s;
              }()));
    EXPECT_EQ(requests_[1].data, "payload");
    for (const Request& r : requests_) ReplyOne(static_cast<int64_t>(r.head.seq));
    Poll();
}

TEST_F(ClientTest, RetryableRefusalArmsTheRetryTimer) {
    ProtocolClient* c = Connected();
    transport_->RefuseNextPost(-1739);
    int ctx = 0;
    ASSERT_EQ(Send(c, "abc", &ctx), 0);
    ASSERT_EQ(Pending(c), 1u);
    SendMsgCtx* sctx = c->msg_buffer_.GetMap().at(last_seq_).ctx;
    EXPECT_EQ(sctx->ret, -1739);
    EXPECT_EQ(sctx->timeout_us, 10u);
    EXPECT_EQ(common::LocalTimer::GetInstance()->GetTimestampNs(sctx->timer_id), clock_.Now() + 10000);
    EXPECT_EQ(c->io_depth_, 0);
    // The timer re-posts; the request then completes as usual.
    clock_.Advance(10000);
    common::LocalTimer::GetInstance()->Process();
    EXPECT_EQ(c->send_retry_, 1u);
    EXPECT_EQ(c->io_depth_, 1);
    Poll();
    ASSERT_EQ(requests_.size(), 1u);
    ReplyOne(last_seq_);
    Poll();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, 0);
    EXPECT_EQ(outcomes_[0].ctx, &ctx);
}

TEST_F(ClientTest, OtherRefusalIsReturnedWithNothingLeft) {
    ProtocolClient* c = Connected();
    transport_->RefuseNextPost(-1729);
    EXPECT_EQ(Send(c), -1729);
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    EXPECT_EQ(mempool::BlockPool::GetHeadPool()->Size(),
              static_cast<uint64_t>(mempool::BlockPool::GetHeadPool()->Capacity()));
    EXPECT_EQ(c->send_failed_, 0u);
}

TEST_F(ClientTest, PoolsHand1025RecordsOutAndKeep1024) {
    ProtocolClient* c = Connected();
    for (int i = 0; i < 1025; ++i) ASSERT_EQ(Send(c), 0);
    SendMsgCtxPool* mp = ProtocolClient::GetSendMsgCtxPool();
    SendDataCtxPool* dp = ProtocolClient::GetSendDataCtxPool();
    EXPECT_EQ(mp->in_use(), 1025u);
    EXPECT_EQ(mp->fresh_allocs(), 1u);
    EXPECT_EQ(dp->in_use(), 1025u);
    EXPECT_EQ(dp->fresh_allocs(), 1u);
    Poll();
    ASSERT_EQ(requests_.size(), 1025u);
    EXPECT_EQ(dp->in_use(), 0u);
    EXPECT_EQ(dp->cached(), 1024u);
    EXPECT_EQ(dp->freed(), 1u);
    for (const Request& r : requests_) ReplyOne(static_cast<int64_t>(r.head.seq));
    Poll();
    EXPECT_EQ(outcomes_.size(), 1025u);
    EXPECT_EQ(mp->in_use(), 0u);
    EXPECT_EQ(mp->cached(), 1024u);
    EXPECT_EQ(mp->freed(), 1u);
}

TEST_F(ClientTest, SendCompletionAfterTheReplyChangesNothing) {
    ProtocolClient* c = Connected();
    // The client also listens on worker 2, so the reply can overtake the
    // send completion queued on worker 0.
    ASSERT_EQ(transport_->RegisterReceiveCallback(c->conn_, 2, &ProtocolClient::MsDispatch), 0);
    ASSERT_EQ(transport_->RegisterConnectionRxContext(c->conn_, 2, c), 0);
    ASSERT_EQ(Send(c), 0);
    ASSERT_EQ(Send(c), 0);
    const int64_t other = last_seq_;
    PollPeer();
    Reply({{other - 1, {}}}, 2);
    PollPeer();
    transport_->PollCompletion(2, 0, 0, 0);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(Pending(c), 1u);
    PollClient();  // both completions
    EXPECT_EQ(Pending(c), 1u);
    EXPECT_EQ(c->msg_buffer_.GetMap().at(other).state, kMsgSendDone);
    EXPECT_EQ(c->send_done_success_, 2u);
    EXPECT_EQ(c->io_depth_, 0);
    EXPECT_EQ(outcomes_.size(), 1u);
    ReplyOne(other);
    Poll();
    EXPECT_EQ(outcomes_.size(), 2u);
}

TEST_F(ClientTest, UnallocatableContextRecordFailsSendWithNothingRegistered) {
    ProtocolClient* c = Connected();
    for (bool data_pool_ready : {false, true}) {
        ProtocolClient::ClearPool();
        if (data_pool_ready) ProtocolClient::GetSendDataCtxPool();
        // The pool's fill stops at the first refusal; the take is refused next.
        FailNextCtxAllocs(2);
        EXPECT_EQ(Send(c), -11001) << data_pool_ready;
        FailNextCtxAllocs(0);
        EXPECT_EQ(Pending(c), 0u);
        EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
        EXPECT_EQ(mempool::BlockPool::GetHeadPool()->Size(),
                  static_cast<uint64_t>(mempool::BlockPool::GetHeadPool()->Capacity()));
        EXPECT_TRUE(transport_->SentLog().empty());
    }
    ASSERT_EQ(Send(c), 0);
    Poll();
    ReplyOne(last_seq_);
    Poll();
    EXPECT_EQ(outcomes_.size(), 1u);
}

// --- receiving

TEST_F(ClientTest, BatchWithABrokenMiddleHeader) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    const int64_t first = last_seq_;
    ASSERT_EQ(Send(c), 0);
    const int64_t third = last_seq_;
    Poll();
    ReplySpec broken;
    broken.header_len = 40;
    Reply({{first, {}}, {third + 100, broken}, {third, {}}});
    Poll();
    EXPECT_EQ(c->receive_reply_num_, 3u);
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[0].code, 0);
    EXPECT_EQ(outcomes_[1].code, 0);
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_NE(logs.Text().find("recieve header is wrong. ret: -11803"), std::string::npos);
    EXPECT_EQ(transport_->returned(), 3 + 2);  // three replies, two requests at the peer
}

TEST_F(ClientTest, OutcomeTable) {
    struct Case {
        const char* name;
        bool data_crc;
        ReplySpec spec;
        int code;
    };
    ReplySpec ret2;
    ret2.ret = 2;
    ReplySpec corrupt;
    corrupt.data = "reply-data";
    corrupt.corrupt_data = true;
    ReplySpec ret3;
    ret3.ret = 3;
    ReplySpec plain;
    plain.data = "xyz";
    const Case cases[] = {
        {"ret 2", true, ret2, -11801},
        {"corrupted data, checksums on", true, corrupt, -11837},
        {"corrupted data, checksums off", false, corrupt, 0},
        {"ret 3, data unchanged", true, ret3, -11836},
        {"reply data", true, plain, 0},
    };
    ProtocolClient* c = Connected();
    for (const Case& k : cases) {
        g_net_option.crc_info.enable_data_crc = k.data_crc;
        outcomes_.clear();
        int ctx = 0;
        ASSERT_EQ(Send(c, "request", &ctx), 0);
        Poll();
        ReplyOne(last_seq_, k.spec);
        Poll();
        ASSERT_EQ(outcomes_.size(), 1u) << k.name;
        EXPECT_EQ(outcomes_[0].code, k.code) << k.name;
        EXPECT_EQ(outcomes_[0].ctx, &ctx) << k.name;
        EXPECT_TRUE(outcomes_[0].has_header) << k.name;
        EXPECT_EQ(outcomes_[0].conn, c->conn_) << k.name;
        if (!k.spec.corrupt_data) {
            EXPECT_EQ(outcomes_[0].data, k.spec.data) << k.name;
        }
    }
    EXPECT_EQ(Pending(c), 0u);
}

TEST_F(ClientTest, DataChangedInFlightIsReportedAsModified) {
    ProtocolClient* c = Connected();
    std::string bytes = "caller-owned data";
    IOSlice s;
    s.append_user_data(bytes.data(), bytes.size(), nullptr, nullptr);
    Header h;
    ASSERT_EQ(c->Send(0, kPeerWorker, h.iov, s, nullptr).code(), 0);
    Poll();
    bytes[0] = 'C';
    ReplySpec ret3;
    ret3.ret = 3;
    ReplyOne(static_cast<int64_t>(h.msg()->seq), ret3);
    Poll();
    s = IOSlice();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, -11835);
}

TEST_F(ClientTest, WrongHeaderChecksumIsDroppedAndTheRequestTimesOut) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    Poll();
    ReplySpec bad;
    bad.corrupt_head_crc = true;
    ReplyOne(last_seq_, bad);
    Poll();
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(Pending(c), 1u);
    EXPECT_NE(logs.Text().find("reply header is wrong,skip. wait for retry."), std::string::npos);
    clock_.Advance(kTimeoutUs * 1000);
    common::LocalTimer::GetInstance()->Process();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, -11824);
    EXPECT_FALSE(outcomes_[0].has_header);
    EXPECT_TRUE(outcomes_[0].data.empty());
}

TEST_F(ClientTest, LateReplyIsLoggedAndDropped) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    Poll();
    clock_.Advance(kTimeoutUs * 1000);
    common::LocalTimer::GetInstance()->Process();
    ASSERT_EQ(outcomes_.size(), 1u);
    ReplyOne(last_seq_);
    Poll();
    EXPECT_EQ(outcomes_.size(), 1u);
    EXPECT_NE(logs.Text().find(" come back, but it is not exist in buffer. may be discarded already or seq changed."),
              std::string::npos);
}

TEST_F(ClientTest, ReplyTypeWithoutDispatcherStillRecyclesTheContext) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    Poll();
    ReplySpec other;
    other.type = 4;
    ReplyOne(last_seq_, other);
    Poll();
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(Pending(c), 0u);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    EXPECT_NE(logs.Text().find("can not find msg dispatch, msg type: 4"), std::string::npos);
}

TEST_F(ClientTest, ReplyWithoutDataGivesAnEmptySlice) {
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    Poll();
    const int before = transport_->returned();
    ReplyOne(last_seq_);
    Poll();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].code, 0);
    EXPECT_TRUE(outcomes_[0].data.empty());
    EXPECT_EQ(transport_->returned(), before + 1);
}

// The round trip is measured from the accepted post, also when the send
// completion recycled the data context long before the reply.
TEST_F(ClientTest, RoundTripPointsWithAndWithoutServerTime) {
    ProtocolClient* c = Connected();
    for (uint16_t server_time : {uint16_t{0}, uint16_t{7}}) {
        const common::PerfPoint p3 = perf_logger.points_[3];
        const common::PerfPoint p11 = perf_logger.points_[11];
        ASSERT_EQ(Send(c), 0);
        Poll();  // the send completion recycles the data context
        EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
        clock_.Advance(5000000);
        ReplySpec spec;
        spec.server_time = server_time;
        ReplyOne(last_seq_, spec);
        Poll();
        ASSERT_EQ(outcomes_.size(), server_time == 0 ? 1u : 2u);
        EXPECT_EQ(perf_logger.points_[3].count, p3.count + 1);
        EXPECT_EQ(perf_logger.points_[11].count, p11.count + 1);
        EXPECT_EQ(perf_logger.points_[3].sum - p3.sum, 5000000u);
        EXPECT_EQ(perf_logger.points_[11].sum - p11.sum, 5000000u - server_time * 10000u);
    }
}

// The timeout line shows the request header from the context's own copy:
// the header block went back to the head pool at the send completion.
TEST_F(ClientTest, TimeoutLogShowsTheHeaderAfterItsBlockWentBack) {
    LogCapture logs;
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    const int64_t seq = last_seq_;
    Poll();
    ASSERT_EQ(c->msg_buffer_.GetMap().at(seq).state, kMsgSendDone);
    clock_.Advance(kTimeoutUs * 1000);
    common::LocalTimer::GetInstance()->Process();
    ASSERT_EQ(outcomes_.size(), 1u);
    const std::string text = logs.Text();
    const size_t at = text.find("io info:  HEAD: {magic: 46494, seq: " + std::to_string(seq) + ",");
    EXPECT_NE(at, std::string::npos) << text;
}

// A client destroyed with requests pending ends them at once; completions
// and replies that arrive for it afterwards only release what they hold.
TEST_F(ClientTest, DestroyedClientEndsPendingRequestsAndIgnoresLateEvents) {
    transport_->keep_open = true;  // late completions and replies still arrive
    ProtocolClient* c = Connected();
    const uint64_t conn = c->conn_;
    int a = 0, b = 0, d = 0;
    ASSERT_EQ(Send(c, "a", &a), 0);
    const int64_t seq_a = last_seq_;
    ASSERT_EQ(Send(c, "b", &b), 0);
    transport_->RefuseNextPost(-1742);
    ASSERT_EQ(Send(c, "d", &d), 0);  // waits for its retry timer
    PollPeer();
    ReplyOne(seq_a);
    clients_.clear();
    ASSERT_EQ(outcomes_.size(), 3u);
    for (const Outcome& o : outcomes_) {
        EXPECT_EQ(o.code, -1729);
        EXPECT_FALSE(o.has_header);
    }
    EXPECT_EQ(outcomes_[0].ctx == &a || outcomes_[1].ctx == &a || outcomes_[2].ctx == &a, true);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->in_use(), 0u);
    // The two posted requests' completions, and the reply, come afterwards.
    Poll();
    clock_.Advance(kTimeoutUs * 1000);
    common::LocalTimer::GetInstance()->Process();
    EXPECT_EQ(outcomes_.size(), 3u);
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->in_use(), 0u);
    EXPECT_EQ(mempool::BlockPool::GetHeadPool()->Size(),
              static_cast<uint64_t>(mempool::BlockPool::GetHeadPool()->Capacity()));
    transport_->FakeTransport::CloseConnection(conn);
}

}  // namespace
}  // namespace moruk::tevo::network
