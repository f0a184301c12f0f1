// The responder as a second process, over the real kernel TCP transport in a
// network namespace of its own (test/netns-run: 10.9.0.1 on dummy0). Raw
// requests go out through the transport's own API; the replies' headers and
// echoed data are checked byte by byte.
//
// This process runs one client worker, on the test's thread, for the whole
// run: transport worker ids are never given back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net_responder/net_responder.h"
#include "fixtures/ready_peer.h"
#include "network/common/transport_interface.h"
#include "network/mempool/block_pool.h"
#include "network/network.h"
#include "network/transport/spine/transport.h"
#include "network/utils/crc_io.h"

namespace moruk::tevo::tools {
namespace {

using network::InnerMsg;
using network::Message;
using network::TransportInterface;
using network::mempool::BlockPool;

constexpr char kAddr[] = "10.9.0.1";

// The responder child; a clean stop exits 0.
std::vector<std::string> ResponderArgs(uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {TEVO_NET_RESPONDER_PATH, kAddr, std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
class Responder : public test::ReadyPeer {
public:
    Responder(uint16_t port, const std::vector<std::string>& extra) : ReadyPeer(ResponderArgs(port, extra)) {}
    ~Responder() { EXPECT_EQ(Stop(), 0); }
};

// A reply as it arrived: its header bytes and its data.
struct Reply {
    std::string header;
    std::string data;
    int verify = 0;  // VerifyCrc32Io under the case's settings
};

struct Client {
    network::CrcInfo crc;
    std::vector<Reply> replies;
    std::atomic<bool> available{false};  // set on the transport's control thread
    std::vector<void*> heads, bodies;  // blocks of requests in flight
};
Client* g_client = nullptr;

void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) {
        BufVectorT& m = msgs[i];
        Reply r;
        r.header.assign(static_cast<char*>(m.iov[0].iov_base), m.iov[0].iov_len);
        for (int k = 1; k < m.iov_num; ++k) r.data.append(static_cast<char*>(m.iov[k].iov_base), m.iov[k].iov_len);
        r.verify = network::VerifyCrc32Io(g_client->crc, m);
        g_client->replies.push_back(std::move(r));
        TransportInterface::Get()->ReturnMem(&m);
    }
}
void OnSent(uint64_t, void*, uint32_t) {}
int OnStatus(void*, uint64_t, int status) {
    if (status == 0) g_client->available.store(true, std::memory_order_release);
    return 0;
}

network::InitNetOption ClientOption() {
    network::InitNetOption o;
    o.ip_addr = kAddr;
    o.data_network_type = "kernel-tcp";
    o.max_io_worker_num = 1;
    o.data_crc_method = "full";
    o.max_send_sge = 8;
    o.domains = {network::DomainInfo{QK_SERVICE_CLIENT, 0, 0, 64}, network::DomainInfo{QK_SERVICE_CLIENT, 1, 0, 64}};
    o.enable_high_priority_channel = true;
    o.tcp_mem = int64_t{64} << 20;
    return o;
}

// One request as the test builds it.
struct Request {
    int type;
    uint64_t seq;
    bool echo;
    std::string data;
    uint16_t to_worker = 0;  // the responder's worker it goes to
    bool corrupt_data = false;
};

class ResponderNsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(network::GlobalInit(ClientOption()).ok());
        id_ = network::GetTlsSubQueueId();
        ASSERT_TRUE(network::ThreadLocalInit({id_, {QK_SERVICE_CLIENT}}).ok());
    }
    static void TearDownTestSuite() {
        network::ThreadLocalClear();
        network::GlobalClear();
    }
    void TearDown() override {
        if (conn_ != 0) TransportInterface::Get()->CloseConnection(conn_);
        // Let the close run before the next case's responder.
        for (int i = 0; i < 50; ++i) Poll();
        for (void* h : client_.heads) EXPECT_TRUE(BlockPool::GetHeadPool()->ReturnMem(h).ok());
        for (void* b : client_.bodies) EXPECT_TRUE(BlockPool::GetDataPool()->ReturnMem(b).ok());
        g_client = nullptr;
    }

    void Poll() {
        for (int priority : {0, 1}) network::PollCompletion(static_cast<uint16_t>(id_), QK_SERVICE_CLIENT, priority, 64);
    }
    // Polls until done, bounded by a count of rounds.
    bool PollUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200000 && !done(); ++i) {
            Poll();
            if (!done()) usleep(50);
        }
        return done();
    }

    void Connect(uint16_t port, const network::CrcInfo& crc) {
        client_.crc = crc;
        g_client = &client_;
        TransportInterface* t = TransportInterface::Get();
        EntityAddrT addr{};
        inet_pton(AF_INET, kAddr, &addr.ip);
        addr.port = htons(port);
        ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
        conn_ = t->OpenConnection(&addr, &co, OnStatus, nullptr);
        ASSERT_NE(conn_, 0u);
        ASSERT_TRUE(PollUntil([&] { return client_.available.load(std::memory_order_acquire); }));
        // The transport delivers only where a callback and a context are both set.
        ASSERT_EQ(t->RegisterReceiveCallback(conn_, QK_ALL_WORKERS, OnRecv), 0);
        ASSERT_EQ(t->RegisterConnectionRxContext(conn_, QK_ALL_WORKERS, &client_), 0);
        ASSERT_EQ(t->RegisterSendCallback(0, OnSent), 0);
    }

    // Builds the request in head and data pool blocks and posts it; the
    // data channel may still be on its way, so a refusal is tried again.
    void Send(const Request& r) {
        void* head = nullptr;
        void* body = nullptr;
        int64_t len = 0;
        ASSERT_TRUE(BlockPool::GetHeadPool()->GetMem(64, &head, &len).ok());
        client_.heads.push_back(head);
        iovec iov[2] = {{head, 64}, {nullptr, 0}};
        network::WritableMessage<InnerMsg> msg(&iov[0]);
        msg->SetType(r.type);
        msg->seq = r.seq;
        msg->SetLocalSubQueue(id_);
        msg->SetPriority(r.echo ? kEchoDataFlag : 0);
        msg->data_len = static_cast<uint32_t>(r.data.size());
        int n = 1;
        if (!r.data.empty()) {
            ASSERT_TRUE(BlockPool::GetDataPool()->GetMem(static_cast<int64_t>(r.data.size()), &body, &len).ok());
            client_.bodies.push_back(body);
            std::memcpy(body, r.data.data(), r.data.size());
            iov[1] = {body, r.data.size()};
            n = 2;
        }
        BufVectorT m{iov, n};
        network::CalcCrc32Io(client_.crc, m);
        if (r.corrupt_data) static_cast<char*>(body)[0] ^= 1;
        Mode mode{0, 0, r.to_worker};
        int ret = -1;
        ASSERT_TRUE(PollUntil([&] {
            int posted = 0;
            if (ret != 0)
                ret = TransportInterface::Get()->SendMessage(conn_, static_cast<uint16_t>(id_), &m, 1, &mode,
                                                             nullptr, &posted);
            return ret == 0;
        })) << ret;
    }

    // Checks a reply against its request: every header byte but the server time.
    static void ExpectReply(const Reply& got, const Request& r, int ret, uint8_t responder_worker,
                            bool with_data) {
        ASSERT_EQ(got.header.size(), 44u);
        InnerMsg h;
        std::memcpy(&h, got.header.data(), 44);
        EXPECT_EQ(h.magic, network::kMsgMagic);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.seq, r.seq);
        EXPECT_EQ(h.type, network::GetRspType(r.type));
        EXPECT_EQ(h.ret, ret);
        EXPECT_EQ(h.subqueue, responder_worker);
        EXPECT_EQ(h.header_len, 44);
        EXPECT_EQ(h.priority, 0);
        EXPECT_EQ(h.role, 0);
        const std::string want = with_data ? r.data : "";
        EXPECT_EQ(h.data_len, want.size());
        EXPECT_EQ(got.data, want) << r.seq;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.reserved2), 8), std::string(8, '\0'));
        EXPECT_EQ(got.verify, 0) << r.seq;
    }

    // The reply with this seq; null when none came.
    const Reply* Find(uint64_t seq) const {
        for (const Reply& r : client_.replies) {
            uint64_t s = 0;
            std::memcpy(&s, r.header.data() + 26, sizeof(s));
            if (s == seq) return &r;
        }
        return nullptr;
    }

    static int id_;
    Client client_;
    uint64_t conn_ = 0;
};
int ResponderNsTest::id_ = -1;

network::CrcInfo Crc(bool head, bool data, uint32_t method) { return network::CrcInfo{head, data, method}; }

struct Setting {
    std::vector<std::string> args;
    network::CrcInfo crc;
};

// Every checksum setting, two workers: the data comes back when asked for,
// in as many pieces as it arrived in, with checksums of the same settings.
TEST_F(ResponderNsTest, AnswersEveryRequestUnderEachChecksumSetting) {
    const Setting settings[] = {
        {{"--workers", "2"}, Crc(true, true, network::kDataCrcFull)},
        {{"--workers", "2", "--crc", "sample"}, Crc(true, true, network::kDataCrcSample)},
        {{"--workers", "2", "--no-head-crc", "--no-data-crc"}, Crc(false, false, network::kDataCrcFull)},
    };
    uint16_t port = 7410;
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.args.back());
        Responder responder(port, s.args);
        const std::vector<int> ports = responder.Ports();
        ASSERT_EQ(ports.size(), 2u) << responder.ready();
        EXPECT_GT(ports[0], 0);
        EXPECT_NE(ports[0], ports[1]);
        Connect(port, s.crc);
        // A type without a reply type goes unanswered: a reply of type 37
        // would fail every receiver's header check. The worker answers in
        // order, so once seq 13 is back, seq 10 never will be.
        const Request no_reply{7, 10, true, "x"};
        Send(no_reply);
        const std::vector<Request> reqs = {
            {1, 11, true, ""},
            {3, 12, true, std::string(100, 'a'), 1},
            {5, 13, true, std::string(5000, 'b')},
            {31, 14, false, std::string(3000, 'c'), 1},
            {35, 15, true, std::string(20000, 'd'), 1},
        };
        for (const Request& r : reqs) Send(r);
        ASSERT_TRUE(PollUntil([&] { return client_.replies.size() == reqs.size(); })) << client_.replies.size();
        EXPECT_EQ(Find(no_reply.seq), nullptr);
        for (const Request& r : reqs) {
            const Reply* got = Find(r.seq);
            ASSERT_NE(got, nullptr) << r.seq;
            ExpectReply(*got, r, 0, static_cast<uint8_t>(r.to_worker), r.echo);
        }
        TearDown();
        client_.replies.clear();
        client_.heads.clear();
        client_.bodies.clear();
        client_.available = false;
        conn_ = 0;
        ++port;
    }
}

// A request whose data checksum is wrong gets a bare header with ret 3; the
// next one is answered as usual.
TEST_F(ResponderNsTest, WrongDataChecksumIsAnsweredWithRet3) {
    Responder responder(7420, {});
    Connect(7420, Crc(true, true, network::kDataCrcFull));
    Request bad{1, 21, true, std::string(600, 'x')};
    bad.corrupt_data = true;
    const Request good{1, 22, true, std::string(600, 'y')};
    Send(bad);
    Send(good);
    ASSERT_TRUE(PollUntil([&] { return client_.replies.size() == 2; }));
    ExpectReply(*Find(21), bad, 3, 0, false);
    ExpectReply(*Find(22), good, 0, 0, true);
}

// Every second request goes unanswered, the others come late but in order:
// once the fifth is back, the second and fourth never will be.
TEST_F(ResponderNsTest, DropsEveryKthAndDelaysTheRest) {
    Responder responder(7430, {"--drop-every", "2", "--delay-polls", "20"});
    Connect(7430, Crc(true, true, network::kDataCrcFull));
    std::vector<Request> reqs;
    for (uint64_t seq = 31; seq <= 35; ++seq) reqs.push_back({1, seq, true, std::string(10, static_cast<char>(seq))});
    for (const Request& r : reqs) Send(r);
    ASSERT_TRUE(PollUntil([&] { return Find(35) != nullptr; }));
    ASSERT_EQ(client_.replies.size(), 3u);
    for (size_t i : {0, 2, 4}) ExpectReply(client_.replies[i / 2], reqs[i], 0, 0, true);
    EXPECT_EQ(Find(32), nullptr);
    EXPECT_EQ(Find(34), nullptr);
}

}  // namespace
}  // namespace moruk::tevo::tools
