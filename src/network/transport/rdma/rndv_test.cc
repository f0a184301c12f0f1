// The rendezvous over the RC kind and the soft verbs, in a namespace of its
// own (test/netns-run --devices 2 --ib 2): a client and a server endpoint of
// one context, self-connected on soft0; large messages read by the receiver,
// RTS records crafted and sent straight through the client's queue pair, the
// hooks driven one by one where an order must be forced. Every receive work
// request and every rendezvous buffer is checked back at the end.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/fixtures/app_log.h"
#include "network/transport/spine/connection.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/rdma/rdma_fixture_test_util.h"
#include "network/transport/rdma/rdma_rc.h"
#include "network/transport/rdma/rdma_xrc.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/softverbs/soft_verbs.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

constexpr const char* kAddr = kRdmaAddr;
constexpr uint32_t kRawLen = 1024;
constexpr uint64_t kMemSize = uint64_t{288} << 20;
constexpr uint32_t kBlocks = 16;
constexpr uint32_t kDataLen = 2u << 20;  // outgoing data, readable by the peer

uint16_t NextPort() {
    static uint16_t port = 7600;
    return port++;
}

qk_channel_t* FirstCh(uint64_t conn) {
    qk_ep_t* ep = Ep(conn);
    if (ep == nullptr || qk_list_empty(&ep->ch_list)) return nullptr;
    return qk_channel_of(ep->ch_list.next);
}
qk_rc_channel_t* FirstRc(uint64_t conn) { return qk_rc_ch(FirstCh(conn)); }

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

// A stand-in adapter for kind 0 that can refuse the server channel's queue
// pair, so that its reads cannot be posted.
qk_channel_t* g_no_qp = nullptr;
void TestSetTarget(ibv_send_wr* wr, qk_channel_t*, uint32_t sq) {
    wr->imm_data = htonl((ntohl(wr->imm_data) & ~(0xffu << 9)) | ((sq & 0xffu) << 9));
}
qk_rdma_rx_info_t* TestRxInfo(qk_channel_t* ch, qk_worker_t*) { return qk_rc_ch(ch)->rx; }
ibv_qp* TestQp(qk_channel_t* ch) { return ch == g_no_qp ? nullptr : qk_rc_ch(ch)->qp; }
const qk_rndv_ops_t kTestOps = {QK_TRANS_RC, TestSetTarget, TestRxInfo, TestQp};

class RndvTest : public RdmaFixture {
protected:
    void SetUp() override {
        InitOptions o = ClientServerOptions();
        o.domains[0].io_depth = o.domains[1].io_depth = 512;
        if (sq_depth_ != 0) {
            o.sq_depth = sq_depth_;
            extra_mask_ |= QK_OPT_SQ_DEPTH;
        }
        StartKind(o, QK_SERVICE_CLIENT | QK_SERVICE_SERVER, {kRawLen, kMemSize, kBlocks, kDataLen});
        a_.port = htons(NextPort());
        inet_pton(AF_INET, kAddr, &a_.ip);
        ASSERT_EQ(StartServer(&a_, 1, OnRdmaConn, nullptr), 0);
        ConnOptions co{0, static_cast<uint16_t>(1u << kind_)};
        client_ = OpenConnection(&a_, &co, nullptr, nullptr);
        ASSERT_NE(client_, 0u);
        ASSERT_TRUE(RoundsUntil([&] {
            return ServerEp() != nullptr && (Ep(client_)->flags & QK_EP_F_AVAILABLE) != 0 &&
                   FirstCh(ServerEp()->handle) != nullptr &&
                   FirstCh(ServerEp()->handle)->state == QK_CH_STATE_CONNECTED;
        }));
        server_ = ServerEp()->handle;
        qk_buf_stats_t st{};
        qk_buf_stats_dump(&st);
        buf_used_ = st.cur_used;
        stat0_ = *qk_rndv_stat(0);
    }
    void TearDown() override {
        g_no_qp = nullptr;
        RdmaFixture::TearDown();
    }
    qk_rndv_stat_t Delta() const {
        const qk_rndv_stat_t& n = *qk_rndv_stat(0);
        return {n.send_rts - stat0_.send_rts,           n.send_ats - stat0_.send_ats,
                n.send_rdma_read - stat0_.send_rdma_read, n.recv_rts - stat0_.recv_rts,
                n.recv_ats - stat0_.recv_ats,           n.recv_rdma_read - stat0_.recv_rdma_read,
                n.comp_rts - stat0_.comp_rts,           n.comp_ats - stat0_.comp_ats,
                n.comp_rdma_read - stat0_.comp_rdma_read, n.dropped_rts - stat0_.dropped_rts};
    }
    char* Block(uint32_t i) { return tx_.get() + (i % kBlocks) * ctx_->meta_block; }
    char* Data() { return tx_.get() + kBlocks * ctx_->meta_block; }
    // One message of a header and the given data iovecs (offsets into the data area).
    int SendIovs(uint64_t conn, const std::string& meta, const std::vector<std::pair<size_t, size_t>>& parts) {
        char* block = Block(next_++);
        memset(block, 0, ctx_->hdr_len);
        memcpy(block, meta.data(), meta.size());
        std::vector<iovec> iov = {{block, meta.size()}};
        for (const auto& p : parts) iov.push_back({Data() + p.first, p.second});
        BufVectorT m{iov.data(), static_cast<int>(iov.size())};
        Mode mode{0, 0, 0};
        int sent = 0;
        const int ret = SendMessage(conn, 0, &m, 1, &mode, nullptr, &sent);
        return ret != 0 ? ret : sent == 1 ? 0 : -1;
    }
    int Send(uint64_t conn, const std::string& meta, const std::string& data) {
        memcpy(Data(), data.data(), data.size());
        return SendIovs(conn, meta, data.empty() ? std::vector<std::pair<size_t, size_t>>{}
                                                 : std::vector<std::pair<size_t, size_t>>{{0, data.size()}});
    }
    // An RTS as a peer would write it, sent on the client's queue pair with
    // an odd id (the client's completion path skips it).
    void SendRts(const qk_rndv_rts_t& rts, const std::vector<qk_rndv_sge_t>& list, uint32_t rec_len) {
        std::string bytes(reinterpret_cast<const char*>(&rts), sizeof(rts));
        if (!list.empty()) bytes.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(qk_rndv_sge_t));
        SendRaw(QK_MSG_CLASS_RTS, bytes.substr(0, rec_len));
    }
    // Bytes after the header area of a send with immediate imm, as a peer
    // would post it (kept in the last part of the data area).
    void SendRaw(uint32_t imm, const std::string& bytes) {
        char* block = Block(next_++);
        memset(block, 0, ctx_->hdr_len);
        memcpy(block, "raw", 4);
        char* rec = Data() + kDataLen - 64 * 1024;
        memcpy(rec, bytes.data(), bytes.size());
        const auto rec_len = static_cast<uint32_t>(bytes.size());
        const auto b = reinterpret_cast<uint64_t>(block);
        const auto r = reinterpret_cast<uint64_t>(rec);
        ibv_sge sge[2] = {{b, ctx_->hdr_len, get_mr_key_by_range(ctx_, b, ctx_->hdr_len, 0, QK_TRANS_RC, QK_KEY_LOCAL)},
                          {r, rec_len, get_mr_key_by_range(ctx_, r, rec_len, 0, QK_TRANS_RC, QK_KEY_LOCAL)}};
        ibv_send_wr wr{};
        wr.wr_id = 0x11;
        wr.sg_list = sge;
        wr.num_sge = 2;
        wr.opcode = IBV_WR_SEND_WITH_IMM;
        wr.send_flags = IBV_SEND_SIGNALED;
        wr.imm_data = htonl(imm);
        ibv_send_wr* bad = nullptr;
        ASSERT_EQ(qk_verbs.post_send(FirstRc(client_)->qp, &wr, &bad), 0);
    }
    // An entry naming part of the client's data area.
    qk_rndv_sge_t Remote(size_t off, uint32_t len) {
        const auto a = reinterpret_cast<uint64_t>(Data() + off);
        return {a, len, get_mr_key_by_range(ctx_, a, len, 0, QK_TRANS_RC, QK_KEY_REMOTE)};
    }
    // The receiver of a connection's messages on worker 0: the RC channel's
    // own, or the worker's XRC receive queue of the channel's device and domain.
    qk_rdma_rx_info_t* RxOf(uint64_t conn) {
        qk_channel_t* ch = FirstCh(conn);
        if (kind_ == QK_TRANS_RC) return qk_rc_ch(ch)->rx;
        const uint32_t dev = qk_sched_ch(ch)->slot->dev_id;
        return &qk_xrc_worker(&ctx_->workers[0])->srq[dev * QK_MAX_DOMAIN_NUM + ch->domain_idx]->rx;
    }
    // Every received request returned, the receivers holding nothing, and
    // every rendezvous buffer back.
    void ExpectAllBack() {
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) {
            SCOPED_TRACE(d);
            EXPECT_EQ(ctx_->workers[0].dstat[d].received, ctx_->workers[0].dstat[d].returned);
        }
        for (uint64_t conn : {client_, server_}) {
            qk_rdma_rx_info_t* rx = RxOf(conn);
            EXPECT_EQ(rx->received, 0u);
            EXPECT_EQ(rx->app_hold, 0u);
            EXPECT_EQ(rx->all, qk_ring_count(rx->pool->ring) + (rx->posted - rx->consumed));
        }
        qk_buf_stats_t st{};
        qk_buf_stats_dump(&st);
        EXPECT_EQ(st.cur_used, buf_used_);
    }

    void CarryLargeData();
    void KeepTheRequestForTheAtsAndTheReturn();
    void NoPeerCanWrite();

    uint32_t next_ = 0;
    uint16_t sq_depth_ = 0;  // the queue pairs' send depth; 0 for the default
    uint64_t buf_used_ = 0;
    qk_rndv_stat_t stat0_{};
};

// Data above what a receive buffer holds (1 KiB here) is read by the
// receiver and arrives whole; as much or less, or a header only, goes as one
// send.
void RndvTest::CarryLargeData() {
    struct Row {
        size_t len;
        bool rndv;
    };
    const Row rows[] = {{0, false},     {1000, false},     {kRawLen, false}, {kRawLen + 1, true},
                        {16896, true},  {16897, true},     {1u << 20, true}};
    uint32_t rts = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.len);
        const uint64_t rtt = ctx_->workers[0].rts_ats_ns;
        const std::string data = Pattern(r.len, static_cast<uint32_t>(r.len));
        ASSERT_EQ(Send(client_, "big!", data), 0);
        TestClock::AdvanceUs(5);  // the time to the ATS
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
        EXPECT_EQ(app_.sent[0], 0u);
        EXPECT_EQ(app_.got[0].conn, server_);
        EXPECT_EQ(app_.got[0].meta, "big!");
        EXPECT_TRUE(app_.got[0].data == data);
        rts += r.rndv ? 1 : 0;
        EXPECT_EQ(Delta().send_rts, rts);
        EXPECT_EQ(Delta().recv_ats, rts);
        if (r.rndv) {
            EXPECT_GE(ctx_->workers[0].rts_ats_ns, rtt + 5000);
        }
        app_.sent.clear();
        ReturnAll();
        ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == rts && Delta().comp_rts == rts; }));
    }
    EXPECT_EQ(Delta().send_ats, rts);
    EXPECT_EQ(Delta().send_rdma_read, rts);
    EXPECT_EQ(Delta().comp_rdma_read, rts);
    EXPECT_EQ(Delta().dropped_rts, 0u);
    ExpectAllBack();
}

// The send hook takes data longer than a receive buffer and leaves as much
// as one holds, and a header alone, to the kind.
TEST_F(RndvTest, TheSendHookTakesDataAboveTheReceiveBufferLength) {
    struct Row {
        size_t len;
        int iovs;
        int result;
    };
    const Row rows[] = {{0, 1, QK_HOOK_CONTINUE}, {kRawLen, 2, QK_HOOK_CONTINUE}, {kRawLen, 3, QK_HOOK_CONTINUE},
                        {kRawLen + 1, 2, 0},          {kRawLen + 1, 3, 0},          {16896, 2, 0}};
    uint32_t rts = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.len);
        SCOPED_TRACE(r.iovs);
        char* block = Block(next_++);
        memcpy(block, "thr!", 4);
        auto* w = reinterpret_cast<qk_wr_t*>(block + ctx_->tx_wr_off);
        memset(w, 0, sizeof(*w));
        w->ch = &FirstRc(client_)->base.ch;
        iovec iov[3] = {{block, 4}, {Data(), r.iovs == 3 ? r.len / 2 : r.len}, {Data() + r.len / 2, r.len - r.len / 2}};
        BufVectorT m{iov, r.iovs};
        Mode mode{0, 0, 0};
        EXPECT_EQ(rndv_hook_pre_send(ctx_, &ctx_->workers[0], w, &m, &mode), r.result);
        if (r.result != 0) continue;
        ++rts;
        EXPECT_EQ(Delta().send_rts, rts);
        EXPECT_NE(w->tx.stamp, 0u);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && Delta().recv_ats == rts; }));
        EXPECT_EQ(app_.got[0].data.size(), r.len);
        ReturnAll();
        ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == rts && Delta().comp_rts == rts; }));
    }
    // The kind's send callback reported the two messages the hook took.
    ASSERT_TRUE(RoundsUntil([&] { return app_.sent.size() == 3; }));
    EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0, 0}));
    ExpectAllBack();
}

// Without the rendezvous, the kind refuses data a receive buffer cannot
// hold before posting it; what fits still goes, and the channels stay up.
TEST_F(RndvTest, DataAboveAReceiveBufferIsNeverPostedAsOneSend) {
    rndv_uninit(QK_TRANS_RC);
    EXPECT_EQ(Send(client_, "big!", Pattern(kRawLen + 1, 1)), QK_ERR_INVALID);
    EXPECT_EQ(LogCapture::Count("exceeds the receive buffer's 1024 bytes"), 1);
    ASSERT_EQ(Send(client_, "fit!", Pattern(kRawLen, 2)), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
    EXPECT_EQ(app_.sent[0], 0u);
    EXPECT_TRUE(app_.got[0].data == Pattern(kRawLen, 2));
    EXPECT_EQ(FirstCh(client_)->state, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(FirstCh(server_)->state, QK_CH_STATE_CONNECTED);
}

// The receiver's request stays with the rendezvous until both the ATS has
// completed and the application has returned the message, in either order.
void RndvTest::KeepTheRequestForTheAtsAndTheReturn() {
    for (const bool return_first : {true, false}) {
        SCOPED_TRACE(return_first);
        const std::string data = Pattern(40000, 7);
        const uint32_t ats = Delta().comp_ats;
        ASSERT_EQ(Send(client_, "xxxx", data), 0);
        ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
        const uint64_t returned = ctx_->workers[0].dstat[1].returned;
        if (return_first) {
            ASSERT_EQ(Delta().comp_ats, ats) << "the ATS completed before the delivery was seen";
            ReturnAll();
            EXPECT_EQ(ctx_->workers[0].dstat[1].returned, returned);  // kept for the ATS
            ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == ats + 1; }));
            EXPECT_EQ(ctx_->workers[0].dstat[1].returned, returned + 1);
        } else {
            ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == ats + 1; }));
            EXPECT_EQ(ctx_->workers[0].dstat[1].returned, returned);  // the application holds it
            EXPECT_TRUE(app_.got[0].data == data);
            ReturnAll();
            EXPECT_EQ(ctx_->workers[0].dstat[1].returned, returned + 1);
        }
        ASSERT_TRUE(RoundsUntil([&] { return app_.sent.size() == 1; }));
        app_.sent.clear();
    }
    ExpectAllBack();
}

// Nothing a peer sends writes into this side's memory: every queue pair of a
// channel allows remote read alone, and (over RC, on the client's queue
// pair) a WRITE into the buffer region with the key an RTS hands out is
// refused, its queue pair broken, and the buffer unchanged.
void RndvTest::NoPeerCanWrite() {
    for (uint64_t conn : {client_, server_}) {
        qk_rdma_qps_t q{};
        ASSERT_EQ(ctx_->transports[kind_]->query_channel(ctx_, QK_QUERY_QPS, FirstCh(conn), &q), 0);
        ASSERT_GT(q.num, 0u);
        for (uint32_t i = 0; i < q.num; ++i) {
            ibv_qp_attr a{};
            ibv_qp_init_attr init{};
            ASSERT_EQ(qk_verbs.query_qp(q.qps[i], &a, IBV_QP_ACCESS_FLAGS, &init), 0);
            EXPECT_EQ(a.qp_access_flags, IBV_ACCESS_REMOTE_READ) << i;
        }
    }
    if (kind_ != QK_TRANS_RC) return;
    const int domain = qk_domain_id_alloc();
    ASSERT_GE(domain, 0);
    qk_buf_t* b = qk_buf_get(static_cast<uint32_t>(domain), 64, 0);
    ASSERT_NE(b, nullptr);
    memset(reinterpret_cast<void*>(b->addr), 'b', 64);
    const uint32_t rkey = get_mr_key_by_range(ctx_, b->addr, 64, 0, kind_, QK_KEY_REMOTE);
    ASSERT_NE(rkey, 0u);
    memset(Data(), 'w', 64);
    const auto src = reinterpret_cast<uint64_t>(Data());
    ibv_sge sge{src, 64, get_mr_key_by_range(ctx_, src, 64, 0, kind_, QK_KEY_LOCAL)};
    ibv_send_wr wr{};
    wr.wr_id = 0x13;  // odd: the client's completion path skips it
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_RDMA_WRITE;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = b->addr;
    wr.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    ibv_qp* qp = FirstRc(client_)->qp;
    ASSERT_EQ(qk_verbs.post_send(qp, &wr, &bad), 0);
    EXPECT_TRUE(RoundsUntil([&] { return query_qp_state(qp) == IBV_QPS_ERR; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->addr), 64), std::string(64, 'b'));
    qk_buf_put(b);
    qk_domain_id_free(domain);
}

TEST_F(RndvTest, LargeDataIsReadByTheReceiverAndArrivesWhole) { CarryLargeData(); }
TEST_F(RndvTest, NoPeerCanWriteIntoTheBufferRegion) { NoPeerCanWrite(); }
TEST_F(RndvTest, TheRequestGoesBackAfterBothTheAtsAndTheReturn) { KeepTheRequestForTheAtsAndTheReturn(); }

// The same over the XRC kind: the reads go on the channel's send queue pair
// to the peer's memory, the ATS to the sending worker's receive queue.
class RndvXrcTest : public RndvTest {
protected:
    RndvXrcTest() { kind_ = QK_TRANS_XRC; }
};
TEST_F(RndvXrcTest, LargeDataIsReadByTheReceiverAndArrivesWhole) { CarryLargeData(); }
TEST_F(RndvXrcTest, NoPeerCanWriteIntoTheBufferRegion) { NoPeerCanWrite(); }
TEST_F(RndvXrcTest, TheRequestGoesBackAfterBothTheAtsAndTheReturn) { KeepTheRequestForTheAtsAndTheReturn(); }

// RTS records a peer crafts: only a list that arrived whole, adds up to the
// length, fits the reads' room (5 entries with 1 KiB buffers), with a length
// one buffer holds and rts_wr 0 is read; every other one is dropped with its
// request back.
TEST_F(RndvTest, CraftedRtsRecordsAreReadOnlyWhenTheyHoldTogether) {
    memcpy(Data(), Pattern(60000, 3).data(), 60000);
    const uint32_t chunk = g_qk_buf_mr.chunk_size;
    struct Row {
        const char* what;
        uint32_t length;
        std::vector<uint32_t> sges;  // lengths, consecutive in the data area
        uint64_t rts_wr;
        uint32_t short_by;  // bytes of the list left out of the send
        bool read;
        const char* line;
    };
    const Row rows[] = {
        {"one entry", 20000, {20000}, 0, 0, true, nullptr},
        {"five entries", 50000, {10000, 10000, 10000, 10000, 10000}, 0, 0, true, nullptr},
        {"six entries", 60000, {10000, 10000, 10000, 10000, 10000, 10000}, 0, 0, false, "Sge list too long"},
        {"list longer than the length", 4096, {8192}, 0, 0, false, "do not add up"},
        {"list shorter than the length", 20000, {10000}, 0, 0, false, "do not add up"},
        {"no list", 4096, {}, 0, 0, false, "do not add up"},
        {"length above a buffer", chunk, {chunk / 2, chunk / 2}, 0, 0, false, "length above a buffer"},
        {"list cut short", 20000, {10000, 10000}, 0, 8, false, "shorter than its sge list"},
        {"rts_wr set", 20000, {20000}, 0x1234, 0, false, "nonzero rts_wr"},
    };
    int stray = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<qk_rndv_sge_t> list;
        size_t off = 0;
        for (uint32_t len : r.sges) {
            list.push_back(Remote(off % (kDataLen / 2), len));
            off += len;
        }
        const qk_rndv_rts_t rts = {0x5000, r.rts_wr, 0, 0, r.length, static_cast<uint32_t>(list.size())};
        const qk_rndv_stat_t before = Delta();
        const int lines = r.line != nullptr ? LogCapture::Count(r.line) : 0;
        SendRts(rts, list,
                static_cast<uint32_t>(sizeof(rts) + list.size() * sizeof(qk_rndv_sge_t)) - r.short_by);
        if (r.read) {
            ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
            EXPECT_EQ(Delta().send_rdma_read, before.send_rdma_read + 1);
            std::string want;
            size_t o = 0;
            for (uint32_t len : r.sges) {
                want.append(Data() + o % (kDataLen / 2), len);
                o += len;
            }
            EXPECT_TRUE(app_.got[0].data == want);
            ReturnAll();
            // The ATS names no message of the client's: it is only counted,
            // and nothing is written where it points.
            ASSERT_TRUE(RoundsUntil([&] { return Delta().recv_ats == before.recv_ats + 1; }));
            EXPECT_EQ(LogCapture::Count("Ats names no pending message (orig_wr 0x5000)"), ++stray);
        } else {
            ASSERT_TRUE(RoundsUntil([&] { return Delta().dropped_rts == before.dropped_rts + 1; }));
            for (int i = 0; i < 5; ++i) Round();
            EXPECT_TRUE(app_.got.empty());
            EXPECT_EQ(Delta().send_rdma_read, before.send_rdma_read);
            EXPECT_EQ(Delta().send_ats, before.send_ats);
            EXPECT_EQ(LogCapture::Count(r.line), lines + 1);
        }
        ExpectAllBack();
    }
}

// Class 1 marks this side's own read message; from the peer it is dropped,
// whatever its bytes say where the state would be.
TEST_F(RndvTest, AMessageThePeerMarksAsReadDataIsDropped) {
    qk_rndv_state_t s{};
    s.flags = QK_RNDV_F_APP_HOLD;
    s.buf = reinterpret_cast<qk_buf_t*>(Data());
    std::string bytes(kRawLen, 'z');
    memcpy(&bytes[kRawLen - sizeof(s)], &s, sizeof(s));
    SendRaw(QK_MSG_CLASS_RNDV_DATA, bytes);
    ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count("No rndv buf for a rndv message.") == 1; }));
    for (int i = 0; i < 5; ++i) Round();
    EXPECT_TRUE(app_.got.empty());
    ExpectAllBack();
}

// Data in an on-demand region: an iovec across the boundary of two 4 GiB
// windows gives two entries, read into one buffer; one touching three fails
// the send.
TEST_F(RndvTest, AnIovecAcrossTwoWindowsGivesTwoEntriesAndThreeFailTheSend) {
    constexpr uint64_t kHalf = 64 * 1024;
    const uint64_t len = QK_MR_WINDOW + 2 * kHalf;
    uint64_t boundary = 0;
    void* map = MapAcrossWindowBoundary(len, kHalf, &boundary);
    ASSERT_NE(map, MAP_FAILED);
    const int id = RegisterMem(map, len, QK_MR_RAW_TX | QK_MR_ONDEMAND);
    ASSERT_GE(id, 0);
    qk_internal_mr_msg_notify(ctx_, get_mr_by_range(ctx_, boundary - kHalf, len), QK_TRANS_RC, 0, 3);
    RunCycle(0);
    char* at = reinterpret_cast<char*>(boundary) - 10000;
    const std::string data = Pattern(20000, 11);
    memcpy(at, data.data(), data.size());
    char* block = Block(next_++);
    memcpy(block, "win!", 4);
    iovec iov[2] = {{block, 4}, {at, data.size()}};
    BufVectorT m{iov, 2};
    Mode mode{0, 0, 0};
    int sent = 0;
    ASSERT_EQ(SendMessage(client_, 0, &m, 1, &mode, nullptr, &sent), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
    EXPECT_EQ(LogCapture::Count("length 20000, num_sge 2)"), 2);  // sent and received
    EXPECT_TRUE(app_.got[0].data == data);
    ReturnAll();
    ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == 1; }));
    // From before the first boundary to past the second.
    iov[1] = {at, QK_MR_WINDOW + 20000};
    EXPECT_EQ(SendMessage(client_, 0, &m, 1, &mode, nullptr, &sent), QK_ERR_SGE_SPAN);
    EXPECT_EQ(Delta().send_rts, 1u);
    ExpectAllBack();
    UnRegisterMem(id);
    munmap(map, len);
}

// A fresh RTS with no entries and a nonzero length is not taken for a retry:
// whatever state the request's buffer holds from before is never used.
TEST_F(RndvTest, AFreshRtsNeverReusesAStaleState) {
    qk_rc_channel_t* sc = FirstRc(server_);
    qk_wr_t* q = nullptr;
    ASSERT_EQ(get_free_wr(sc->rx, 1, &q), 1u);
    qk_buf_t* stale = qk_buf_get(static_cast<uint32_t>(ctx_->workers[0].buf_domain), 4096, 0);
    ASSERT_NE(stale, nullptr);
    // What an earlier message left at the end of the buffer, a retry's state.
    qk_rndv_state_t s{};
    s.flags = QK_RNDV_F_RETRY;
    s.buf = stale;
    memcpy(static_cast<char*>(q->rx.data) + kRawLen - sizeof(s), &s, sizeof(s));
    const qk_rndv_rts_t rts = {0x5000, 0, 0, 0, 4096, 0};
    memcpy(q->rx.data, &rts, sizeof(rts));
    q->ch = &sc->base.ch;
    q->rx.data_len = sizeof(rts);
    q->rx.meta_len = 4;
    q->rx.worker_id = 0;
    q->rx.cls = static_cast<uint8_t>((sc->base.ch.domain_idx << 4) | QK_MSG_CLASS_RTS);
    // Counted as the kind counts a receive.
    ++ctx_->workers[0].dstat[sc->base.ch.domain_idx].received;
    const qk_rndv_stat_t before = Delta();
    EXPECT_EQ(rndv_hook_pre_recv_done(ctx_, &ctx_->workers[0], nullptr, q, nullptr), 0);
    EXPECT_EQ(Delta().dropped_rts, before.dropped_rts + 1);
    EXPECT_EQ(Delta().send_rdma_read, before.send_rdma_read);
    EXPECT_EQ(stale->chunk->count, 1);  // still the test's
    EXPECT_EQ(q->rx.rndv_data, nullptr);
    qk_buf_put(stale);
    for (int i = 0; i < 5; ++i) Round();
    ExpectAllBack();
}

// Reads that cannot be posted are tried again from the worker's receive ring
// on the next poll, with a warning on the first and every 10000th retry;
// once the queue pair is back, the message arrives.
TEST_F(RndvTest, ReadsThatCannotBePostedAreRetriedOnTheNextPoll) {
    ASSERT_EQ(rndv_init(&kTestOps), 0);
    g_no_qp = &FirstRc(server_)->base.ch;
    const std::string data = Pattern(30000, 9);
    ASSERT_EQ(Send(client_, "rrrr", data), 0);
    ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count("RTS retry 1,") == 1; }));
    for (int i = 0; i < 3; ++i) PollCompletion(0, QK_SERVICE_SERVER, 0, 64);
    EXPECT_EQ(LogCapture::Count("RTS retry 4,"), 0);
    EXPECT_EQ(LogCapture::Count("RTS retry"), 1);
    // Each poll handles it once more.
    for (int i = 4; i < 10000; ++i) PollCompletion(0, QK_SERVICE_SERVER, 0, 64);
    EXPECT_EQ(LogCapture::Count("RTS retry 10000,"), 1);
    EXPECT_EQ(LogCapture::Count("RTS retry"), 2);
    EXPECT_TRUE(app_.got.empty());
    g_no_qp = nullptr;
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
    EXPECT_TRUE(app_.got[0].data == data);
    EXPECT_EQ(Delta().recv_rts, 1u);
    ReturnAll();
    ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == 1; }));
    ExpectAllBack();
}

// Send queues of four requests: an RTS of five entries gets four reads
// posted, and its fifth waits for room that unsignaled reads never give back.
class RndvShallowQueueTest : public RndvTest {
protected:
    void SetUp() override {
        sq_depth_ = 4;
        RndvTest::SetUp();
    }
};

// Once its channel has left CONNECTED, such an RTS keeps its buffer while
// its queue pair could still carry the posted reads into it, and lets it go
// once the pair is gone.
TEST_F(RndvShallowQueueTest, APartlyPostedRtsKeepsItsBufferUntilItsQueuePairIsGone) {
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t i = 0; i < 5; ++i) parts.push_back({i * 4000, 4000});
    ASSERT_EQ(SendIovs(client_, "five", parts), 0);
    ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count("RTS retry 1,") == 1; }));
    qk_rc_channel_t* sc = FirstRc(server_);
    rpc_write_lock();
    qk_rdma_rc_transfer_ch_state(&sc->base.ch, QK_CH_EVENT_RESET, 0);
    rpc_write_unlock();
    ASSERT_NE(sc->qp, nullptr);
    for (int i = 0; i < 5; ++i) PollCompletion(0, QK_SERVICE_SERVER, 0, 64);
    EXPECT_EQ(Delta().dropped_rts, 0u);
    qk_buf_stats_t st{};
    qk_buf_stats_dump(&st);
    EXPECT_GT(st.cur_used, buf_used_);
    // The reset destroys the pair; then the RTS goes, and its buffer.
    ASSERT_TRUE(RoundsUntil([&] { return Delta().dropped_rts == 1; }));
    EXPECT_EQ(sc->qp, nullptr);
    qk_buf_stats_dump(&st);
    EXPECT_EQ(st.cur_used, buf_used_);
    EXPECT_EQ(LogCapture::Count("rndv buf kept for reads in flight"), 0);
    EXPECT_TRUE(app_.got.empty());
}

// An ATS completes only a pending large message of the channel it came on:
// a send request in the outgoing meta blocks, stamped and not yet done.
// Otherwise it is only counted and nothing is written where it points.
TEST_F(RndvTest, AnAtsCompletesOnlyAPendingStampedMessageOfItsChannel) {
    struct Row {
        const char* what;
        bool same_channel;
        uint64_t stamp;
        uint8_t done;
        bool completes;
    };
    const Row rows[] = {
        {"pending", true, 77, 0, true},
        {"not stamped", true, 0, 0, false},
        {"of another channel", false, 77, 0, false},
        {"already done", true, 77, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto* w = reinterpret_cast<qk_wr_t*>(Block(next_++) + ctx_->tx_wr_off);
        memset(w, 0, sizeof(*w));
        w->ch = r.same_channel ? FirstCh(client_) : FirstCh(server_);
        w->tx.stamp = r.stamp;
        w->tx.done = r.done;
        const qk_rndv_stat_t before = Delta();
        const int stray = LogCapture::Count("Ats names no pending message");
        const qk_rndv_rts_t rts = {reinterpret_cast<uint64_t>(w), 0, 0, 0, 100, 1};
        SendRts(rts, {Remote(0, 100)}, sizeof(rts) + sizeof(qk_rndv_sge_t));
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
        ReturnAll();
        ASSERT_TRUE(RoundsUntil([&] {
            return Delta().recv_ats == before.recv_ats + 1 && Delta().comp_ats == before.comp_ats + 1;
        }));
        EXPECT_EQ(w->tx.done, r.completes ? 1 : r.done);
        EXPECT_EQ(w->tx.stamp, r.completes ? 0u : r.stamp);
        EXPECT_EQ(LogCapture::Count("Ats names no pending message"), stray + (r.completes ? 0 : 1));
    }
    ExpectAllBack();
}

// A large message for a worker without a receive callback is dropped whole:
// its rendezvous buffer goes back, the request gets its own data buffer
// again once its ATS has completed, and nothing goes back twice.
TEST_F(RndvTest, ALargeMessageForAWorkerWithoutACallbackGivesEverythingBack) {
    rpc_write_lock();
    const qk_ep_rx_cb_t keep = Ep(server_)->rx_cb[0];
    Ep(server_)->rx_cb[0].cb = nullptr;
    rpc_write_unlock();
    ASSERT_EQ(Send(client_, "lost", Pattern(30000, 3)), 0);
    ASSERT_TRUE(RoundsUntil([&] {
        return LogCapture::Count("has no receive callback for worker 0, drop 1 msgs") == 1 && Delta().comp_ats == 1;
    }));
    for (int i = 0; i < 5; ++i) Round();
    EXPECT_TRUE(app_.got.empty());
    ExpectAllBack();
    rpc_write_lock();
    Ep(server_)->rx_cb[0] = keep;
    rpc_write_unlock();
    const std::string data = Pattern(30000, 4);
    ASSERT_EQ(Send(client_, "next", data), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    EXPECT_TRUE(app_.got[0].data == data);
    ReturnAll();
    ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == 2; }));
    ExpectAllBack();
}

// A read that fails sends no ATS: the request and the buffer go back, and
// the large message waits for the channel's reset.
TEST_F(RndvTest, AFailedReadSendsNoAtsAndGivesTheRequestBack) {
    const std::string data = Pattern(30000, 5);
    ASSERT_EQ(Send(client_, "ffff", data), 0);
    // The client's poll moves the RTS across; the next request executed is
    // the server's read.
    PollCompletion(0, QK_SERVICE_CLIENT, 0, 64);
    qk_soft::CompleteNextWith(IBV_WC_LOC_PROT_ERR);
    ASSERT_TRUE(RoundsUntil([&] { return Delta().dropped_rts == 1; }));
    EXPECT_EQ(LogCapture::Count("<- RDMA READ response(s)."), 1);
    EXPECT_EQ(Delta().send_ats, 0u);
    EXPECT_EQ(Delta().comp_rdma_read, 0u);
    EXPECT_TRUE(app_.got.empty());
    EXPECT_TRUE(app_.sent.empty());
    qk_buf_stats_t st{};
    qk_buf_stats_dump(&st);
    EXPECT_EQ(st.cur_used, buf_used_);
    EXPECT_EQ(ctx_->workers[0].dstat[1].received, ctx_->workers[0].dstat[1].returned);
}

// Of nine reads the 8th and the 9th are signaled, and only the last carries
// the plain id; the room for the reads decides the longest list.
TEST(RndvReadsTest, EveryEighthAndTheLastReadAreSignaled) {
    std::vector<qk_rndv_sge_t> list;
    for (uint32_t i = 0; i < 9; ++i) list.push_back({0x10000u + i * 100, 100, 77});
    ibv_sge sges[9];
    ibv_send_wr wrs[9];
    qk_rndv_build_reads(list.data(), 9, 0x900000, 5, 0x4000, sges, wrs);
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wrs[i].send_flags, i == 7 || i == 8 ? static_cast<unsigned>(IBV_SEND_SIGNALED) : 0u);
        EXPECT_EQ(wrs[i].wr_id, i == 8 ? 0x4000u : 0x4001u);
        EXPECT_EQ(wrs[i].next, i == 8 ? nullptr : &wrs[i + 1]);
        EXPECT_EQ(wrs[i].opcode, IBV_WR_RDMA_READ);
        EXPECT_EQ(wrs[i].wr.rdma.remote_addr, 0x10000u + i * 100);
        EXPECT_EQ(wrs[i].wr.rdma.rkey, 77u);
        EXPECT_EQ(sges[i].addr, 0x900000u + i * 100);
        EXPECT_EQ(sges[i].lkey, 5u);
    }
    EXPECT_TRUE(qk_rndv_sge_fits(4096, 25));  // 32 + 4000 <= 4056
    EXPECT_FALSE(qk_rndv_sge_fits(4096, 26));
    EXPECT_TRUE(qk_rndv_sge_fits(1024, 5));
    EXPECT_FALSE(qk_rndv_sge_fits(1024, 6));
    EXPECT_FALSE(qk_rndv_sge_fits(16, 0));
}

// The worker's dump carries the counters and the average times.
TEST_F(RndvTest, TheWorkerDumpCarriesTheCountersAndAverages) {
    ASSERT_EQ(Send(client_, "dddd", Pattern(20000, 1)), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
    ReturnAll();
    ASSERT_TRUE(RoundsUntil([&] { return Delta().comp_ats == 1; }));
    char buf[8192] = {};
    const int n = QkDumpWorkerStat(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    const std::string text(buf, static_cast<size_t>(n));
    const qk_rndv_stat_t& s = *qk_rndv_stat(0);
    char want[512];
    snprintf(want, sizeof(want),
             "send_rts %u send_ats %u send_rdma_read %u\nrecv_rts %u recv_ats %u recv_rdma_read %u\n"
             "comp_rts %u comp_ats %u comp_rdma_read %u\nrdma_read_rtt %u send_rtt %u.\n",
             s.send_rts, s.send_ats, s.send_rdma_read, s.recv_rts, s.recv_ats, s.recv_rdma_read, s.comp_rts, s.comp_ats,
             s.comp_rdma_read, static_cast<unsigned>(ctx_->workers[0].rdma_read_ns / s.comp_rdma_read),
             static_cast<unsigned>(ctx_->workers[0].rts_ats_ns / s.recv_ats));
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(s.send_rts, 1u);
    EXPECT_EQ(s.comp_ats, 1u);
}

}  // namespace
}  // namespace qk_test
