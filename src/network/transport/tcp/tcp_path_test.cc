// The TCP data path over socket pairs: the frame and TLV bytes, posting and
// flushing (partial writes, write errors, the queue limits), the frame reader
// (headers split across reports, bad magic, the size checks, large buffers,
// work-request shortages, binding), delivery, returns, the channel groups and
// their policies, latency buckets and the dump.
#include "network/transport/tcp/tcp_path.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// Data room of one receive work request. Frames with more data, such as kRawLen + 1 = 1025 bytes,
// are received into a buffer from the allocator instead.
constexpr uint32_t kRawLen = 1024;
// Must stay well above 256, the number of work requests one borrow takes from the shared pool;
// SetUp insists on more than 300 in the pool.
constexpr uint32_t kBlocks = 640;
// Has to equal the QK_CHUNK_SIZE that SetUp puts in the environment, since the largest accepted
// data length is computed from it.
constexpr uint32_t kChunk = 65536;
// The two bytes differ, so the golden frame bytes show the order they are written in: 34, then 12.
constexpr uint16_t kEpId = 0x1234;

using Bytes = std::vector<uint8_t>;

// Builds only the 16 header bytes. The lengths are whatever the caller claims, so a test can
// announce a body that is too large, split or never sent.
Bytes Hdr(uint16_t meta_len, uint32_t data_len, uint32_t magic = QK_IO_HDR_MAGIC, uint8_t src = 0) {
    qk_io_hdr_t h{src, 0, 1, 0, kEpId, meta_len, data_len, magic};
    Bytes b(sizeof(h));
    memcpy(b.data(), &h, sizeof(h));
    return b;
}
// Always sends the data as one piece after the meta; an empty data string gives data_len 0.
Bytes Frame(const std::string& meta, const std::string& data) {
    Bytes b = Hdr(static_cast<uint16_t>(meta.size()), static_cast<uint32_t>(data.size()));
    b.insert(b.end(), meta.begin(), meta.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// What the receive callback saw of one message. The text is copied because the buffers go back to
// the worker on return, while wr and data_ptr stay plain addresses for checks on where the message
// was placed.
struct Delivered {
    qk_wr_t* wr;
    int iov_num;
    std::string meta, data;
    void* data_ptr;
    bool returned;
};

// The scripted writes: while `results` holds values, each write takes the
// next (n >= 0: n bytes written, < 0: fails with errno -n); then the socket's.
struct WriteScript {
    // A scripted count is only reported to the sender: no byte of it reaches the socket, so the
    // peer later sees the stream without those bytes.
    std::deque<ssize_t> results;
    // The iovec entries of each call, copied when it is made, because a partial write advances the
    // request's working vector afterwards. Only the entries are copied, not the bytes they point
    // to.
    std::vector<std::vector<struct iovec>> calls;
};
// Global because the socket table holds plain function pointers with no argument for a fixture;
// TearDown empties it for the next test.
WriteScript g_ws;

// Records the call before it looks at the script, so blocked and failed writes count in `calls`
// too. With the script used up it writes to the socket for real.
ssize_t ScriptWritev(qk_tcp_channel_t* ch, const struct iovec* iov, int n) {
    g_ws.calls.emplace_back(iov, iov + n);
    if (g_ws.results.empty()) return writev(ch->fd, iov, n);
    const ssize_t r = g_ws.results.front();
    g_ws.results.pop_front();
    if (r >= 0) return r;
    errno = static_cast<int>(-r);
    return -1;
}
ssize_t RealRecv(qk_tcp_channel_t* ch, void* b, size_t l) { return recv(ch->fd, b, l, 0); }
ssize_t RealReadv(qk_tcp_channel_t* ch, const struct iovec* iov, int n) { return readv(ch->fd, iov, n); }
const qk_tcp_sock_ops_t kScriptOps = {ScriptWritev, RealRecv, RealReadv};

// The regions come from aligned_alloc, so they have to be released with free and not with delete.
struct FreeRegion {
    void operator()(char* p) const { free(p); }
};
using Region = std::unique_ptr<char, FreeRegion>;

// Runs the data path on worker 0 and domain 0 by hand, without a poll thread. Sending goes through
// Post, Flush and Complete, which ends in OnSent and fills sent_; receiving goes through Put, Read
// and Deliver, which ends in OnRecv and fills got_, until ReturnOne gives the message back. Each
// step is a separate call, so a test can look at the state in between.
class TcpPathTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // Set before QkInit and taken back as the last step of TearDown, so the same chunk size
        // holds for the transport's whole life.
        chunk_env_ = std::make_unique<ScopedEnv>("QK_CHUNK_SIZE", "64K");
        InitOptions o = ClientServerOptions();  // domain 0 the clients', 1 the servers'
        o.raw_len = kRawLen;
        ASSERT_EQ(QkInit(&o, kBaseMask | QK_OPT_RAW_LEN), 0);
        ctx_ = get_qk_ctx();
        // Allocated after QkInit because meta_block is read from the context. aligned_alloc wants
        // a size that is a multiple of 4096: 640 blocks of 1024 bytes are 160 pages, and 640 meta
        // blocks fit whenever meta_block is a multiple of 32.
        meta_.reset(static_cast<char*>(aligned_alloc(4096, kBlocks * ctx_->meta_block)));
        raw_.reset(static_cast<char*>(aligned_alloc(4096, kBlocks * kRawLen)));
        buf_.reset(static_cast<char*>(aligned_alloc(4096, 4 * kChunk)));
        ASSERT_GE(RegisterMem(meta_.get(), kBlocks * ctx_->meta_block, QK_MR_META_RX), 0);
        ASSERT_GE(RegisterMem(raw_.get(), kBlocks * kRawLen, QK_MR_RAW_RX), 0);
        ASSERT_GE(RegisterMem(buf_.get(), 4 * kChunk, QK_MR_BUF), 0);
        // Taken after the regions are registered and before any test borrows; TearDown compares
        // against it to find a lost work request.
        pool_start_ = PoolCount();
        ASSERT_GT(pool_start_, 300u);
        w_ = &ctx_->workers[0];
        w_->flags |= QK_WORKER_ACTIVE;
        w_->buf_domain = qk_domain_id_alloc();
        // Zeroed first, because tcp_wrk_priv_init only sets up the lists and counters of a record
        // that is already zero.
        priv_ = static_cast<TcpWrkPriv_t*>(calloc(1, sizeof(TcpWrkPriv_t)));
        tcp_wrk_priv_init(priv_);
        // NewChannel builds its channels by hand and does not count them here, so the number of
        // open data channels is given a value directly.
        priv_->tcp_flow = 1;
        w_->priv[QK_TRANS_POSIX_TCP] = priv_;
        ep_ = NewEp();
        // The send callback gets no user argument and finds the fixture through this pointer.
        g_self = this;
    }
    // Checks after every test that nothing leaked. The order matters: closing ends the queued
    // sends, a last delivery moves complete messages to got_, and returning those empties
    // inflight. Only then can the counts be compared with the ones from SetUp.
    void TearDown() override {
        if (ctx_ != nullptr && priv_ != nullptr) {
            // Some tests have closed channels already, so this can be the second close of the same
            // channel.
            for (qk_tcp_channel_t* ch : chs_) PosixCloseChannel(ctx_, &ch->head);
            // Messages that were read but not delivered by the test still hold work requests; this
            // brings them into got_ so the loop below can return them.
            tcp_poll_deliver(ctx_, w_, priv_, 0, -1);
            for (Delivered& d : got_) ReturnOne(d);
            EXPECT_EQ(priv_->inflight_rx_wr, 0u);
            EXPECT_TRUE(qk_list_empty(&priv_->inflight));
            EXPECT_TRUE(qk_list_empty(&priv_->tx_pending));
            w_->flags &= static_cast<uint16_t>(~QK_WORKER_ACTIVE);
            // Returned requests stay in the worker's own pool, up to 255 of them, and would be
            // missing from the shared ring's count. They are moved over by hand, with the counter
            // kept in step with the list.
            while (priv_->local_pool[0].count > 0) {
                qk_list_t* l = priv_->local_pool[0].list.next;
                qk_list_unlink(l);
                --priv_->local_pool[0].count;
                qk_ring_enqueue(ctx_->wr_pools[0]->ring, l);
            }
            // Every work request back in its pool, every buffer in the allocator.
            EXPECT_EQ(PoolCount(), pool_start_);
            EXPECT_EQ(g_qk_buf_mr.used, 0u);
            // Each close queued the channel's free with the control thread,
            // which the teardown runs: the transport frees them.
            for (int fd : peers_) close(fd);
            // Detached before the free, so the worker does not point at released memory while the
            // base class tears the transport down.
            w_->priv[QK_TRANS_POSIX_TCP] = nullptr;
            free(priv_);
            qk_domain_id_free(w_->buf_domain);
        }
        // The socket table and the bind hook are set for the whole process; left in place they
        // would act on the next test's channels.
        qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, nullptr);
        qk_tcp_set_bind_hook(nullptr);
        g_ws = WriteScript{};
        g_self = nullptr;
        // The transport goes down before its registered regions are released, since until then its
        // work requests still point into them.
        TransportTest::TearDown();
        meta_.reset();
        raw_.reset();
        buf_.reset();
        chunk_env_.reset();
    }

    uint32_t PoolCount() const { return qk_ring_count(ctx_->wr_pools[0]->ring); }

    // All endpoints made here share one ctrl_port and one fixture, so got_ and sent_ collect the
    // messages of every endpoint in a single order.
    qk_ep_t* NewEp() {
        qk_ep_t* ep = ListedEp(true, 1, nullptr, nullptr, nullptr);
        ep->ctrl_port = kEpId;
        ep->rx_cb[0] = {OnRecv, this};
        ep->send_cb = OnSent;
        return ep;
    }

    // A connected kernel channel of worker 0 on one end of a socket pair.
    qk_tcp_channel_t* NewChannel(qk_ep_t* owner, int* peer) {
        // sv[0] becomes the channel's descriptor and sv[1] the peer end that the test reads and
        // writes.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Only the channel's end is non-blocking: the reader and the flush rely on "would block"
        // to stop. The peer end stays blocking, so Put and Take can move whole pieces.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        // Zeroed as the record requires. The test does not free it: PosixCloseChannel hands it on
        // to be freed during the teardown.
        auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
        ch->head.owner = owner;
        ch->head.ch_type = QK_CH_TYPE_POSIX_TCP;
        ch->head.is_main = 1;
        ch->head.state = QK_CH_STATE_CONNECTED;
        ch->dev = &ctx_->dev_slots[0];
        ch->worker = w_;
        ch->fd = sv[0];
        // With an owner the channel counts as bound to remote worker 0. Without one it looks like
        // an accepted channel that still waits for its first header.
        ch->remote_wrk = owner != nullptr ? 0 : QK_TCP_NO_WORKER;
        // The reader writes the next header byte here, so the cursor must start at the buffer and
        // not at the null the calloc left.
        ch->hdr_cursor = ch->hdr_buf;
        // Stands in for the connection handshake: CONNECTED lets data be written at once.
        ch->tcp_flags = QK_TCP_F_DATA | QK_TCP_F_CONNECTED;
        chs_.push_back(ch);
        peers_.push_back(sv[1]);
        if (peer != nullptr) *peer = sv[1];
        return ch;
    }

    // Blocks when the socket buffer is full, and the reader runs on this same thread. Large frames
    // therefore have to be put in pieces with a Read between them.
    static void Put(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Waits until n bytes have come or the stream ends, so asking for more than was sent hangs the
    // test. Use Pending to show that nothing arrived.
    static Bytes Take(int fd, size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, b.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }
    void Read(qk_tcp_channel_t* ch) { tcp_read_sock_data(ctx_, w_, priv_, ch); }
    int Deliver(int budget = -1) { return tcp_poll_deliver(ctx_, w_, priv_, 0, budget); }
    // Bytes that wait unread at this end, without blocking or taking them. It works on the peer's
    // end for sends and on ch->fd for what the reader left behind.
    static int Pending(int fd) {
        int n = 0;
        ioctl(fd, FIONREAD, &n);
        return n;
    }

    // Runs inside tcp_poll_deliver. It only records and does not return the messages, so they stay
    // on inflight until ReturnOne or TearDown.
    static void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void* arg) {
        auto* t = static_cast<TcpPathTest*>(arg);
        // One entry per callback, which lets tests tell one call with two messages from two calls
        // with one each.
        t->batches_.push_back(count);
        for (int i = 0; i < count; ++i) {
            BufVectorT& m = msgs[i];
            Delivered d{};
            // The work request lies in the same meta block as the meta bytes, rx_wr_off after the
            // start, so its address follows from iovec 0 alone.
            d.wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(m.iov[0].iov_base) + t->ctx_->rx_wr_off);
            d.iov_num = m.iov_num;
            d.meta.assign(static_cast<char*>(m.iov[0].iov_base), m.iov[0].iov_len);
            // A message without data has one iovec only; data then stays empty and data_ptr null.
            if (m.iov_num > 1) {
                d.data.assign(static_cast<char*>(m.iov[1].iov_base), m.iov[1].iov_len);
                d.data_ptr = m.iov[1].iov_base;
            }
            t->got_.push_back(d);
        }
    }
    static void OnSent(uint64_t, void* send_ctx, uint32_t status) {
        g_self->sent_.push_back({reinterpret_cast<uintptr_t>(send_ctx), status});
    }
    // Returns a message at most once: tests return some themselves and TearDown goes through all
    // of got_ again. The flag is set before the call, so a failed return is not repeated either.
    int ReturnOne(Delivered& d) {
        if (d.returned) return 0;
        d.returned = true;
        struct iovec iov{d.wr->rx.meta, d.wr->rx.meta_len};
        BufVectorT m{&iov, 1};
        return tcp_return_rx_wr(ctx_, w_, d.wr, &m);
    }

    // Posts meta + data pieces on the channel; the request's send context is `tag`.
    int Post(qk_tcp_channel_t* ch, const std::string& meta, const std::vector<std::string>& data, uintptr_t tag,
             uint16_t rsq = 0) {
        // The queued request points at these bytes until they are written, after Post has
        // returned. keep_ is a deque because push_back there does not move older elements; a
        // vector would move short strings together with their bytes.
        keep_.push_back(meta);
        for (const std::string& d : data) keep_.push_back(d);
        std::vector<struct iovec> iov;
        // Counted from the end, as earlier posts left their strings in front. With two pieces and
        // three strings kept, meta is at 3 - 2 - 1 = 0 and the pieces are at 1 and 2.
        iov.push_back({const_cast<char*>(keep_[keep_.size() - data.size() - 1].data()), meta.size()});
        for (size_t i = 0; i < data.size(); ++i)
            iov.push_back({const_cast<char*>(keep_[keep_.size() - data.size() + i].data()), data[i].size()});
        // The vector behind msg ends with this function; that is enough because the request
        // carries its own copy of the iovecs.
        BufVectorT msg{iov.data(), static_cast<int>(iov.size())};
        // The request keeps this address until its callback has run, so txwr_ is a deque for the
        // same reason as keep_.
        txwr_.emplace_back();
        txwr_.back().tx.send_ctx = reinterpret_cast<void*>(tag);
        Mode mode{0, 0, rsq};
        return PosixSendMessage(ctx_, w_, &ch->head, &txwr_.back(), &msg, &mode);
    }
    void Flush() { tcp_flush_tx(ctx_, priv_); }
    void Complete() { tcp_complete_tx(ctx_, w_, priv_); }

    static TcpPathTest* g_self;
    std::unique_ptr<ScopedEnv> chunk_env_;
    Region meta_, raw_, buf_;
    qk_ctx_t* ctx_ = nullptr;
    qk_worker_t* w_ = nullptr;
    TcpWrkPriv_t* priv_ = nullptr;
    qk_ep_t* ep_ = nullptr;
    uint32_t pool_start_ = 0;
    std::vector<qk_tcp_channel_t*> chs_;
    std::vector<int> peers_;
    std::vector<Delivered> got_;
    std::vector<int> batches_;
    std::vector<std::pair<uintptr_t, uint32_t>> sent_;
    // Grows for the whole test and is never trimmed, so that a request still queued keeps valid
    // bytes.
    std::deque<std::string> keep_;
    std::deque<qk_wr_t> txwr_;
};
TcpPathTest* TcpPathTest::g_self = nullptr;

// ---------------------------------------------------------------------------
// Wire bytes.

TEST_F(TcpPathTest, FrameGoldenBytes) {
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    // The remote sub-queue is 0x0305 and the frame carries only its low byte, 0x05. The two data
    // pieces of 3 and 2 bytes add up to a data_len of 5 and follow the meta without a gap.
    ASSERT_EQ(Post(ch, "ABCDE", {"xyz", "12"}, 7, 0x0305), 0);
    EXPECT_EQ(Pending(peer), 0) << "post only queues";
    Flush();
    // In order: worker 0, sub-queue 5, main channel, reserved, ep_id 0x1234, meta_len 5, data_len
    // 5, the magic, then 5 meta and 5 data bytes. The multi-byte fields have their low byte first.
    const Bytes want = {0x00, 0x05, 0x01, 0x00, 0x34, 0x12, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0xA5, 0xA5,
                        0x5A, 0x5A, 'A',  'B',  'C',  'D',  'E',  'x',  'y',  'z',  '1',  '2'};
    EXPECT_EQ(Take(peer, want.size()), want);
    EXPECT_EQ(ch->sndIO, 1u);
    // The flush already counts the request as done; the endpoint's callback comes only with
    // Complete.
    EXPECT_EQ(priv_->tx_io_done_cnt, 1u);
    Complete();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], (std::pair<uintptr_t, uint32_t>{7, 0}));
    EXPECT_EQ(w_->stat_tx_done, 1u);
    EXPECT_EQ(static_cast<qk_ep_dstat_t*>(ep_->domain_data[0])[0].tx_done, 1u);
}

TEST_F(TcpPathTest, TlvGoldenBytesAndPeerDescriptions) {
    // Only worker 0 has a TCP record, so only its entry gets a port; worker 1 is described with
    // port 0 although it is a server.
    priv_->listen_port = 0xFF80;
    w_->service_type = QK_SERVICE_CLIENT;
    ctx_->workers[1].service_type = QK_SERVICE_SERVER;
    qk_ep_listen_t listener{};
    qk_ep_t* server = ListedEp(false, 2, nullptr, nullptr, &listener);
    uint8_t buf[QK_TCP_TLV_LEN + 8];
    // A fill that is not zero shows both kinds of mistake: a byte inside the block left unwritten,
    // and a byte written after its end.
    memset(buf, 0xEE, sizeof(buf));
    ASSERT_EQ(PosixSetupMsg(ctx_, 0, buf, server), 452);
    Bytes want(QK_TCP_TLV_LEN, 0);
    // The head is the kind (3) in byte 0 and the length in bytes 2 and 3: 452 is 0x01C4, so C4
    // comes before 01.
    want[0] = 3;
    want[2] = 0xC4;
    want[3] = 0x01;
    const uint8_t addr[4] = {10, 0, 0, 1};
    memcpy(&want[4], addr, 4);
    // The worker entries start after the 4-byte head and 16 addresses of 16 bytes, at 4 + 256 =
    // 260. Each takes 6 bytes (port, id, service mask), which puts worker 1 at 266.
    const uint8_t w0[6] = {0x80, 0xFF, 0, 0, QK_SERVICE_CLIENT, 0}, w1[6] = {0, 0, 1, 0, QK_SERVICE_SERVER, 0};
    memcpy(&want[260], w0, 6);
    memcpy(&want[266], w1, 6);
    EXPECT_EQ(Bytes(buf, buf + QK_TCP_TLV_LEN), want);
    EXPECT_EQ(buf[QK_TCP_TLV_LEN], 0xEE);
    // The user-space kind writes the endpoint's kind; neither writes for a client or another part.
    server->trans_kind = QK_TRANS_PELK_TCP;
    ASSERT_EQ(PelkSetupMsg(ctx_, 0, buf, server), 452);
    EXPECT_EQ(buf[0], QK_TRANS_PELK_TCP);
    EXPECT_EQ(PosixSetupMsg(ctx_, 1, buf, server), 0);
    EXPECT_EQ(PosixSetupMsg(ctx_, 0, buf, ep_), 0);
    EXPECT_EQ(PosixSetupMsg(ctx_, 0, nullptr, ep_), QK_ERR_INVALID);
    // A client on the same host as its server is moved from the user-space kind to the kernel kind
    // during setup, and still writes nothing.
    ep_->flags |= QK_EP_F_SAME_HOST;
    ep_->trans_kind = QK_TRANS_PELK_TCP;
    EXPECT_EQ(PelkSetupMsg(ctx_, 0, buf, ep_), 0);
    EXPECT_EQ(ep_->trans_kind, QK_TRANS_POSIX_TCP);

    // Two TLVs of one message: a server keeps neither, a client keeps them apart.
    Bytes t2 = want, t3 = want;
    // The kind inside the block chooses the place it is kept in: kind 2 goes to tcp_peer[0] and
    // kind 3 to tcp_peer[1], although both pass through the same function. The changed address
    // bytes 22 and 33 tell them apart.
    t2[0] = 2;
    t2[4] = 22;
    t3[4] = 33;
    for (qk_ep_t* e : {server, ep_}) {
        EXPECT_EQ(PosixProcessMsg(ctx_, 0, t2.data(), e), 0);
        EXPECT_EQ(PosixProcessMsg(ctx_, 0, t3.data(), e), 0);
    }
    EXPECT_EQ(server->tcp_peer[0], nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(ep_->tcp_peer[0])[0], 22);
    EXPECT_EQ(static_cast<uint8_t*>(ep_->tcp_peer[1])[0], 33);
    // The kept copy differs from `want` in its first byte only (33 instead of 10); the next line
    // compares the other 447.
    EXPECT_EQ(memcmp(ep_->tcp_peer[1], &want[4], 448) != 0, true);
    EXPECT_EQ(memcmp(static_cast<uint8_t*>(ep_->tcp_peer[1]) + 1, &want[5], 447), 0);
    // A length other than 452 is refused and keeps nothing.
    Bytes bad = t2;
    // Turns the length 0x01C4 into 0x01C3, which is 451. The 44 in the address would show up in
    // tcp_peer[0] if the block were kept in spite of it.
    bad[2] = 0xC3;
    bad[4] = 44;
    EXPECT_EQ(PelkProcessMsg(ctx_, 0, bad.data(), ep_), -1);
    EXPECT_EQ(static_cast<uint8_t*>(ep_->tcp_peer[0])[0], 22);
    EXPECT_EQ(LogCapture::Count("expected msg len 452, actually msg len 451"), 1);
}

// ---------------------------------------------------------------------------
// Send path.

TEST_F(TcpPathTest, PartialWriteContinuesAtTheRightByte) {
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kScriptOps);
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    ASSERT_EQ(Post(ch, "meta", {"data"}, 1), 0);
    ASSERT_EQ(Post(ch, "m2", {}, 2), 0);
    // The first frame has 16 + 4 + 4 = 24 bytes, so 10 ends in the middle of its header.
    g_ws.results = {10};
    Flush();
    ASSERT_EQ(g_ws.calls.size(), 1u) << "a short write stops the channel for this walk";
    EXPECT_NE(ch->tcp_flags & QK_TCP_F_BLOCKED, 0);
    // The cast works because link is the first member of the request.
    auto* first = reinterpret_cast<qk_tcp_send_req_t*>(priv_->tx_pending.next);
    EXPECT_EQ(first->sent, 10u);
    EXPECT_EQ(first->tx_wr->tx.send_ctx, reinterpret_cast<void*>(1));
    Flush();
    // One call for the first request's remaining 14 bytes and one for "m2": a request written in
    // part is not joined with the next one.
    ASSERT_EQ(g_ws.calls.size(), 3u);
    const std::vector<struct iovec>& again = g_ws.calls[1];
    // iov_copy[0] still holds the header's start, so the resumed write must begin exactly 10 bytes
    // after it, with 6 header bytes left. The request is read before Complete has run on it.
    EXPECT_EQ(again[0].iov_base, static_cast<char*>(first->iov_copy[0].iov_base) + 10);
    EXPECT_EQ(again[0].iov_len, 6u);
    // The peer gets 6 header bytes, 8 body bytes and the second frame of 16 + 2. The 10 scripted
    // bytes never went into the socket.
    Bytes got = Take(peer, 6 + 8 + 16 + 2);
    EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 14), Bytes({'m', 'e', 't', 'a', 'd', 'a', 't', 'a'}));
    EXPECT_EQ(priv_->tx_io_done_cnt, 2u);
    EXPECT_EQ(ch->tcp_flags & QK_TCP_F_BLOCKED, 0);
    Complete();
    EXPECT_EQ(sent_.size(), 2u);
}

// The failed write reports 1761 and closes its channel; the walk ends there,
// so the other channel's request waits for the next flush.
TEST_F(TcpPathTest, WriteErrorEndsTheFlushAndClosesTheChannel) {
    int peer_a, peer_b;
    qk_tcp_channel_t* a = NewChannel(ep_, &peer_a);
    qk_tcp_channel_t* b = NewChannel(ep_, &peer_b);
    ASSERT_EQ(Post(a, "to a", {}, 1), 0);
    ASSERT_EQ(Post(b, "to b", {}, 2), 0);
    ASSERT_EQ(Post(a, "to a again", {}, 3), 0);
    close(peer_a);
    // The descriptor is closed already. Were it left in the list, TearDown would close the same
    // number again, which may belong to another file by then.
    peers_.erase(peers_.begin());
    Flush();  // EPIPE, without a SIGPIPE
    EXPECT_EQ(Pending(peer_b), 0);
    // Only the request whose write failed is counted as dropped here; the other one of this
    // channel is still queued until Complete closes the channel.
    EXPECT_EQ(priv_->tx_drop_io_cnt, 1u);
    EXPECT_EQ(a->snd_error_cnt, 1u);
    Complete();
    // Complete reports request 1 with the write error. That closes channel a, and the close ends
    // request 3, which was never tried, with 1729. Callbacks get the codes as positive numbers.
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0], (std::pair<uintptr_t, uint32_t>{1, 1761}));
    EXPECT_EQ(sent_[1], (std::pair<uintptr_t, uint32_t>{3, 1729}));
    EXPECT_NE(a->tcp_flags & QK_TCP_F_CLOSED, 0);
    EXPECT_EQ(a->fd, -1);
    EXPECT_EQ(Post(a, "late", {}, 4), QK_TCP_ERR_CONN_ERROR);
    Flush();
    // One 16-byte header and the 4 bytes of "to b": the error on channel a did not lose b's
    // request.
    EXPECT_EQ(Pending(peer_b), 20);
    Complete();
    EXPECT_EQ(sent_.back(), (std::pair<uintptr_t, uint32_t>{2, 0}));
}

// Two limits are reached in turn: 32 requests on one channel and 255 on the worker. Both start a
// flush, but only the first refuses the post when the flush made no room.
TEST_F(TcpPathTest, QueueLimitsFlush) {
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kScriptOps);
    std::vector<qk_tcp_channel_t*> chs;
    for (int i = 0; i < 8; ++i) chs.push_back(NewChannel(ep_, nullptr));
    // More EAGAIN results than the test can use up, so no write succeeds and the queues only grow.
    for (int i = 0; i < 1000; ++i) g_ws.results.push_back(-EAGAIN);
    // The 33rd post on one channel flushes and is refused.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(Post(chs[0], "m", {}, 1), 0);
    EXPECT_EQ(g_ws.calls.size(), 0u);
    EXPECT_EQ(Post(chs[0], "m", {}, 1), QK_TCP_ERR_SQ_FULL);
    // One write for 32 queued requests: the first one blocks the channel for the rest of the walk.
    EXPECT_EQ(g_ws.calls.size(), 1u);
    EXPECT_EQ(chs[0]->tx_queued, 32u);
    // The 256th request on the worker flushes and is queued.
    for (int c = 1; c < 8; ++c)
        for (int i = 0; i < (c < 7 ? 32 : 31); ++i) ASSERT_EQ(Post(chs[c], "m", {}, 1), 0);
    // 32 on channel 0, 6 x 32 on channels 1 to 6 and 31 on channel 7 make 255. The refused post
    // was not counted.
    EXPECT_EQ(priv_->tx_io_queued_cnt, 255u);
    EXPECT_EQ(g_ws.calls.size(), 1u);
    EXPECT_EQ(Post(chs[7], "m", {}, 1), 0);
    EXPECT_EQ(priv_->tx_io_queued_cnt, 256u);
    // The first call belongs to the refused post. The other eight include channel 0 once more, so
    // having been blocked in an earlier walk does not keep this channel out of a new one.
    EXPECT_EQ(g_ws.calls.size(), 1u + 8u) << "one blocked write per channel";
    g_ws.results.clear();
    // The closes report every queued request themselves, without a call of Complete.
    for (qk_tcp_channel_t* c : chs) PosixCloseChannel(ctx_, &c->head);
    EXPECT_EQ(sent_.size(), 256u);
    EXPECT_EQ(priv_->tx_io_queued_cnt, 0u);
}

// Whole requests of one channel that follow each other go out in one write;
// what the socket took is spread over them in order, and a request written
// in part is continued alone.
TEST_F(TcpPathTest, ARunOfOneChannelsRequestsTakesOneWrite) {
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kScriptOps);
    int pa, pb;
    qk_tcp_channel_t* a = NewChannel(ep_, &pa);
    qk_tcp_channel_t* b = NewChannel(ep_, &pb);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(a, "a" + std::to_string(i), {"xy"}, 10 + i), 0);
    ASSERT_EQ(Post(b, "b0", {}, 20), 0);
    for (int i = 3; i < 5; ++i) ASSERT_EQ(Post(a, "a" + std::to_string(i), {"xy"}, 10 + i), 0);
    // Header, 2 meta bytes and 2 data bytes make 20 for a's frames; b's has no data and takes 18.
    const size_t fa = 16 + 2 + 2, fb = 16 + 2;
    // The first run: its first frame and 5 bytes of the second.
    g_ws.results = {static_cast<ssize_t>(fa + 5)};
    Flush();
    ASSERT_EQ(g_ws.calls.size(), 2u) << "a's first run, then b; a is blocked for the rest of the walk";
    EXPECT_EQ(g_ws.calls[0].size(), 9u) << "three frames of three iovecs";
    EXPECT_EQ(g_ws.calls[1].size(), 2u);
    // The short write stops channel a only; the walk goes on to b behind it.
    EXPECT_EQ(Pending(pb), static_cast<int>(fb));
    Complete();
    // Completion follows the order in which requests finished: b0 overtakes a1 to a4, which were
    // held back on the blocked channel.
    EXPECT_EQ(sent_, (std::vector<std::pair<uintptr_t, uint32_t>>{{10, 0}, {20, 0}}));
    Flush();
    ASSERT_EQ(g_ws.calls.size(), 4u) << "the rest of a1 alone, then a2 to a4 together";
    EXPECT_EQ(g_ws.calls[2].size(), 3u);
    EXPECT_EQ(g_ws.calls[3].size(), 9u);
    // 75 bytes: the last 15 of a1 and three whole frames. The scripted 25 bytes are not among
    // them.
    Bytes got = Take(pa, 4 * fa - 5);
    ASSERT_EQ(got.size(), 4 * fa - 5);
    // Frame i starts at 15 + (i - 2) x 20, and 16 more skip its header. For a3 the text is at 15 +
    // 20 + 16 = 51.
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + (fa - 5) + (i - 2) * fa + 16, 4),
                  "a" + std::to_string(i) + "xy");
    Complete();
    ASSERT_EQ(sent_.size(), 6u);
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(sent_[i], (std::pair<uintptr_t, uint32_t>{9 + i, 0}));
    EXPECT_EQ(a->sndIO, 5u);
    EXPECT_EQ(b->sndIO, 1u);
}

// A kernel channel whose socket is full waits for its poller to see the
// socket writable: while the peer reads nothing, poll passes try no write.
// Then the peer reads, and every request goes out whole and in order.
TEST_F(TcpPathTest, FullSocketWaitsForRoomWithoutWrites) {
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kScriptOps);
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GT(epfd, 0);
    // Registered without EPOLLOUT, as a channel is while it has room. The pointer in the event is
    // how the poller gets back to the channel.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLERR | EPOLLRDHUP;
    ev.data.ptr = ch;
    ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, ch->fd, &ev), 0);
    // The channel and the worker's record have to name the same epoll set: the channel asks for
    // EPOLLOUT there, and the poller waits on it.
    ch->epoll = epfd;
    priv_->epfd[0] = epfd;
    // Keeps the socket far smaller than the 32 frames of 16402 bytes, about 512 KB together, so it
    // must fill.
    const int sndbuf = 64 * 1024;
    setsockopt(ch->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    // Exactly the limit of one channel's queue, so no post starts a flush or is refused before the
    // first poll.
    constexpr int kMsgs = 32;
    const std::string data(16384, 'd');
    for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(Post(ch, "m" + std::to_string(i % 10), {data}, i), 0);
    auto poll = [&] { return PosixPollSockGroup(ctx_, w_, 0, nullptr, 64); };
    poll();
    const size_t tried = g_ws.calls.size();
    ASSERT_GE(tried, 1u);
    ASSERT_LT(priv_->tx_io_done_cnt, static_cast<uint64_t>(kMsgs)) << "the socket must fill";
    EXPECT_NE(ch->tcp_flags & QK_TCP_F_BLOCKED, 0);
    for (int i = 0; i < 200; ++i) poll();
    // 200 passes may add one write at most; trying on every pass would add about 200.
    EXPECT_LE(g_ws.calls.size(), tried + 1) << "writes tried while the peer read nothing";
    const size_t frame = 16 + 2 + data.size();
    Bytes all;
    // The loop is bounded, so a missed wake-up fails the size check below instead of hanging.
    // MSG_DONTWAIT is needed because the peer's end blocks and the next bytes come only after
    // another poll.
    for (int i = 0; i < 100000 && all.size() < kMsgs * frame; ++i) {
        char b[65536];
        const ssize_t r = recv(peer, b, sizeof(b), MSG_DONTWAIT);
        if (r > 0) all.insert(all.end(), b, b + r);
        poll();
    }
    ASSERT_EQ(all.size(), kMsgs * frame);
    for (int i = 0; i < kMsgs; ++i) {
        const uint8_t* f = all.data() + i * frame;
        qk_io_hdr_t h;
        memcpy(&h, f, sizeof(h));
        EXPECT_EQ(h.uiMagic, QK_IO_HDR_MAGIC);
        EXPECT_EQ(h.data_len, data.size());
        // The digit in the meta repeats after ten messages, but a lost, doubled or swapped
        // neighbour still shows.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f) + 16, 2), "m" + std::to_string(i % 10)) << i;
    }
    Complete();
    ASSERT_EQ(sent_.size(), static_cast<size_t>(kMsgs));
    for (int i = 0; i < kMsgs; ++i) EXPECT_EQ(sent_[i], (std::pair<uintptr_t, uint32_t>{static_cast<uintptr_t>(i), 0}));
    EXPECT_EQ(ch->tcp_flags & (QK_TCP_F_BLOCKED | QK_TCP_F_WAIT_OUT), 0);
    // The channel leaves before its epoll set is closed, and the record goes back to 0, meaning no
    // set, before TearDown runs.
    PosixCloseChannel(ctx_, &ch->head);
    priv_->epfd[0] = 0;
    close(epfd);
}

// ---------------------------------------------------------------------------
// Frame reader and delivery.

TEST_F(TcpPathTest, HeaderOneBytePerReportIsAssembled) {
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    const Bytes f = Frame("hello", "");
    for (size_t i = 0; i < 16; ++i) {
        Put(peer, Bytes{f[i]});
        Read(ch);
        // Also holds for the last byte: the count stays at 16 while the reader waits for the body.
        EXPECT_EQ(ch->hdr_got, i + 1);
    }
    Put(peer, Bytes(f.begin() + 16, f.end()));
    Read(ch);
    EXPECT_EQ(Deliver(), 1);
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].meta, "hello");
    EXPECT_EQ(got_[0].iov_num, 1) << "data_len 0 is one iovec";
    EXPECT_EQ(ch->recvIO, 1u);
    // A message counts as inflight from its delivery until its return; the done counters move only
    // on the return.
    EXPECT_EQ(priv_->inflight_rx_wr, 1u);
    EXPECT_EQ(ReturnOne(got_[0]), 0);
    EXPECT_EQ(priv_->inflight_rx_wr, 0u);
    EXPECT_EQ(ch->returnIO, 1u);
    EXPECT_EQ(priv_->rx_io_done_cnt, 1u);
}

// Frames that arrived back to back take one read each: a body read also
// takes the next frame's header; a read the socket could not fill ends the
// turn without a read that would only say "nothing now".
int g_recvs = 0, g_readvs = 0;
ssize_t CountRecv(qk_tcp_channel_t* ch, void* b, size_t l) {
    ++g_recvs;
    return recv(ch->fd, b, l, 0);
}
ssize_t CountReadv(qk_tcp_channel_t* ch, const struct iovec* iov, int n) {
    ++g_readvs;
    return readv(ch->fd, iov, n);
}
// Writes still go through the script, which is empty here; only the two read calls are counted.
const qk_tcp_sock_ops_t kCountOps = {ScriptWritev, CountRecv, CountReadv};

TEST_F(TcpPathTest, BackToBackFramesTakeOneReadEach) {
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kCountOps);
    g_recvs = g_readvs = 0;
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    Bytes all;
    for (int i = 0; i < 3; ++i) {
        const Bytes f = Frame("m" + std::to_string(i), std::string(40 + i, 'd'));
        all.insert(all.end(), f.begin(), f.end());
    }
    Put(peer, all);
    // One recv takes the first header. The first two readv calls each take a body and the header
    // after it; the third gets a body and no header, comes up short, and so ends the turn.
    Read(ch);
    EXPECT_EQ(g_recvs, 1) << "the first header only";
    EXPECT_EQ(g_readvs, 3);
    EXPECT_EQ(ch->hdr_got, 0);
    ASSERT_EQ(Deliver(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got_[i].meta, "m" + std::to_string(i));
        EXPECT_EQ(got_[i].data, std::string(40 + i, 'd'));
    }
    // Ten bytes of the next header come with a body: the rest is read into
    // place after them.
    const Bytes f4 = Frame("m4", "tail"), f5 = Frame("m5", "");
    // 10 of the 16 header bytes of f5 follow the end of f4, which leaves 6 header bytes and the
    // meta for the second Put.
    Bytes two(f4);
    two.insert(two.end(), f5.begin(), f5.begin() + 10);
    Put(peer, two);
    Read(ch);
    EXPECT_EQ(ch->hdr_got, 10);
    Put(peer, Bytes(f5.begin() + 10, f5.end()));
    Read(ch);
    ASSERT_EQ(Deliver(), 2);
    EXPECT_EQ(got_[3].data, "tail");
    EXPECT_EQ(got_[4].meta, "m5");
    EXPECT_EQ(got_[4].iov_num, 1);
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, nullptr);
}

TEST_F(TcpPathTest, BodySplitAcrossReadsAndBatchesPerEndpoint) {
    int pa, pb;
    qk_tcp_channel_t* a = NewChannel(ep_, &pa);
    qk_ep_t* other = NewEp();
    qk_tcp_channel_t* b = NewChannel(other, &pb);
    Bytes f = Frame("mm", std::string(100, 'd'));
    // The frame has 16 + 2 + 100 = 118 bytes. Cutting at 17 splits the meta, and the next piece up
    // to 60 crosses from the meta buffer into the data buffer at 18.
    Put(pa, Bytes(f.begin(), f.begin() + 17));
    Read(a);
    EXPECT_NE(a->tcp_flags & QK_TCP_F_BODY, 0);
    Put(pa, Bytes(f.begin() + 17, f.begin() + 60));
    Read(a);
    Put(pa, Bytes(f.begin() + 60, f.end()));
    Put(pa, Frame("a2", "x"));
    Read(a);
    Put(pb, Frame("b1", "y"));
    Read(b);
    EXPECT_EQ(Deliver(1), 1) << "a budget of 1 takes one";
    EXPECT_EQ(Deliver(), 2);
    // The second Deliver took two messages, but they belong to different endpoints and so needed a
    // callback each.
    EXPECT_EQ(batches_, (std::vector<int>{1, 1, 1}));
    ASSERT_EQ(got_.size(), 3u);
    EXPECT_EQ(got_[0].data, std::string(100, 'd'));
    EXPECT_EQ(got_[0].meta, "mm");
    EXPECT_EQ(got_[2].meta, "b1");
    Put(pa, Frame("a3", ""));
    Put(pa, Frame("a4", ""));
    Put(pb, Frame("b2", ""));
    Read(a);
    Read(b);
    EXPECT_EQ(Deliver(), 3);
    EXPECT_EQ(batches_, (std::vector<int>{1, 1, 1, 2, 1})) << "one call per run of one endpoint";
}

// One byte more than a work request's own data buffer holds is enough to need a borrowed one. The
// return must free that buffer and also restore the request, or its next user would write into
// memory it no longer owns.
TEST_F(TcpPathTest, LargeFrameTakesAllocatorBufferAndGivesItBack) {
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    const std::string data(kRawLen + 1, 'L');
    Put(peer, Frame("big", data));
    Read(ch);
    ASSERT_EQ(Deliver(), 1);
    Delivered& d = got_[0];
    EXPECT_EQ(d.data, data);
    const auto p = reinterpret_cast<uintptr_t>(d.data_ptr), region = reinterpret_cast<uintptr_t>(buf_.get());
    EXPECT_TRUE(p >= region && p < region + 4 * kChunk) << "from the allocator";
    EXPECT_EQ(g_qk_buf_mr.used, 1u);
    EXPECT_EQ(ReturnOne(d), 0);
    // Read from the work request after its return: the data pointer must be back in the raw region
    // and both lengths at their full size.
    const auto own = reinterpret_cast<uintptr_t>(d.wr->rx.data), raw = reinterpret_cast<uintptr_t>(raw_.get());
    EXPECT_TRUE(own >= raw && own < raw + kBlocks * kRawLen) << "its own buffer again";
    EXPECT_EQ(d.wr->rx.data_len, kRawLen);
    EXPECT_EQ(d.wr->rx.meta_len, ctx_->hdr_len);
    EXPECT_EQ(g_qk_buf_mr.used, 0u);
}

// An episode starts with the first bad header and ends with the next good one. Three bad ones in a
// row count as one drop and give one line.
TEST_F(TcpPathTest, BadMagicDropsSixteenBytesAndLogsOncePerEpisode) {
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    const char* line = "falied to analyze io hdr data, drop it";
    for (int i = 0; i < 3; ++i) {
        Put(peer, Hdr(1, 0, 0xDEADBEEF));
        Read(ch);
    }
    EXPECT_EQ(priv_->rx_drop_io_cnt, 1u);
    EXPECT_EQ(LogCapture::Count(line), 1);
    // This frame is only recognised if each bad header took exactly 16 bytes from the stream; one
    // more or fewer and its magic would be read from the wrong place.
    Put(peer, Frame("ok", ""));
    Read(ch);
    EXPECT_EQ(ch->tcp_flags & QK_TCP_F_LOG_HDR, 0);
    Put(peer, Hdr(1, 0, 0));
    Read(ch);
    EXPECT_EQ(priv_->rx_drop_io_cnt, 2u);
    EXPECT_EQ(LogCapture::Count(line), 2);
    EXPECT_EQ(Deliver(), 1);
    EXPECT_EQ(got_[0].meta, "ok");
}

// Connections a peer closes at once: each channel's read error is one line,
// and all of them together at most 8 a second.
TEST_F(TcpPathTest, ReadErrorLinesAreLimitedPerCallSite) {
    const char* line = "read data error, close it.";
    const uint64_t start = get_current_time(ctx_);
    for (int i = 0; i < 40; ++i) {
        int peer;
        qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
        // The peer's end of stream is what the reader treats as a read error. The second Read then
        // finds a closed channel and must not log again.
        ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
        Read(ch);
        Read(ch);
        EXPECT_NE(ch->tcp_flags & QK_TCP_F_CLOSED, 0);
    }
    // The clock difference is divided by a million to get seconds. One is added because a run
    // shorter than a second still has a full allowance of 8 lines.
    const uint64_t seconds = (get_current_time(ctx_) - start) / 1000000 + 1;
    const int lines = LogCapture::Count(line);
    EXPECT_GE(lines, 8);
    EXPECT_LE(lines, static_cast<int>(8 * seconds)) << seconds << " s";
}

// A meta part beyond hdr_len would overwrite the work-request areas of the
// meta block; data beyond what the allocator can ever give would fail on
// every report for ever. Both close the channel; the largest ones that fit
// are received.
TEST_F(TcpPathTest, FrameSizesBeyondTheBuffersCloseTheChannel) {
    // 65536 - 88 - 40 = 65408, which is 1022 x 64. One byte more rounds up to 65472, above the
    // 65448 that remain of a chunk after 88 bytes.
    const uint32_t max_data = kChunk - 88 - 40;  // rounded up to 64: exactly chunk - 88
    struct Case {
        uint32_t meta_len, data_len;
        bool closes;
    } cases[] = {{ctx_->hdr_len, 0, false},
                 {ctx_->hdr_len + 1, 0, true},
                 {4, max_data, false},
                 {4, max_data + 1, true},
                 {0, 0, false}};  // an empty body has nothing to read, and is no close
    // Accumulates over the cases because they share one worker record, while every case has a
    // channel of its own.
    uint64_t drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.meta_len) + "/" + std::to_string(c.data_len));
        int peer;
        qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
        Bytes f = Hdr(static_cast<uint16_t>(c.meta_len), c.data_len);
        f.resize(f.size() + c.meta_len + c.data_len, 'z');
        // The peer end blocks; the reader drains as it goes.
        Bytes part(f.begin(), f.begin() + 16 + c.meta_len);
        // Only header and meta go out first. An oversized data_len must close the channel from the
        // header alone, before any data byte has come.
        Put(peer, part);
        Read(ch);
        if (!c.closes) {
            for (size_t off = part.size(); off < f.size();) {
                // 32 KB at a time with a Read after each, so that Put does not block on a full
                // socket.
                const size_t n = std::min<size_t>(f.size() - off, 32768);
                Put(peer, Bytes(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off + n)));
                Read(ch);
                off += n;
            }
        }
        drops += c.closes ? 1 : 0;
        EXPECT_EQ((ch->tcp_flags & QK_TCP_F_CLOSED) != 0, c.closes);
        EXPECT_EQ(priv_->rx_drop_io_cnt, drops);
        EXPECT_EQ(Deliver(), c.closes ? 0 : 1);
    }
    // Refused frames leave no entry, so index 1 is the third case, the one with the largest data.
    ASSERT_EQ(got_.size(), 3u);
    EXPECT_EQ(got_[1].data.size(), max_data);
    EXPECT_EQ(LogCapture::Count("is beyond"), 2);
}

TEST_F(TcpPathTest, ShortagesLeaveTheDataInTheSocket) {
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    Put(peer, Frame("wait", "body"));
    // One above the limit of twice the domain's io_depth, so borrowing is refused although the
    // shared pool is full.
    priv_->borrow_wr_cnt = static_cast<uint16_t>(2 * ctx_->domains[0].io_depth + 1);
    Read(ch);
    // The header has been taken and the 4 + 4 body bytes stay in the socket, where a later Read
    // picks them up.
    EXPECT_EQ(Pending(ch->fd), 8);
    EXPECT_EQ(LogCapture::Count("failed to alloc data buf.<ret:-1760"), 1);
    // An empty shared pool, without a borrow above the limit.
    priv_->borrow_wr_cnt = 0;
    std::vector<void*> taken(pool_start_);
    // Empties the pool completely, so the borrow passes its limit check and then finds nothing:
    // another cause with another code, -1746.
    ASSERT_EQ(qk_ring_dequeue_bulk(ctx_->wr_pools[0]->ring, taken.data(), pool_start_), pool_start_);
    Read(ch);
    EXPECT_EQ(Pending(ch->fd), 8);
    EXPECT_EQ(LogCapture::Count("failed to alloc data buf."), 1) << "once per episode";
    // The flag has kept this second cause quiet. Clearing it by hand starts a new episode, so the
    // code can be checked.
    ch->tcp_flags &= static_cast<uint16_t>(~QK_TCP_F_LOG_BUF);
    Read(ch);
    EXPECT_EQ(LogCapture::Count("failed to alloc data buf.<ret:-1746"), 1);
    ASSERT_EQ(qk_ring_enqueue_bulk(ctx_->wr_pools[0]->ring, taken.data(), pool_start_), pool_start_);
    Read(ch);
    EXPECT_EQ(ch->tcp_flags & QK_TCP_F_LOG_BUF, 0);
    // One borrow takes a burst of 256: one request carries this message and the other 255 wait in
    // the worker's pool.
    EXPECT_EQ(priv_->borrow_wr_cnt, 256u);
    EXPECT_EQ(priv_->local_pool[0].count, 255u);
    ASSERT_EQ(Deliver(), 1);
    EXPECT_EQ(got_[0].data, "body");
}

// With no receive callback (or context), the messages go back at once as
// drops instead of staying on inflight for ever.
TEST_F(TcpPathTest, NoReceiveCallbackGivesTheMessagesBack) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        qk_ep_t* ep = NewEp();
        if (variant == 0)
            ep->rx_cb[0].cb = nullptr;
        else
            ep->rx_cb[0].ctx = nullptr;
        int peer;
        qk_tcp_channel_t* ch = NewChannel(ep, &peer);
        Put(peer, Frame("one", "1"));
        Put(peer, Frame("two", ""));
        Read(ch);
        // Deliver still counts both messages as taken, although no callback could run.
        EXPECT_EQ(Deliver(), 2);
        EXPECT_TRUE(got_.empty());
        EXPECT_EQ(priv_->inflight_rx_wr, 0u);
        EXPECT_TRUE(qk_list_empty(&priv_->inflight));
        EXPECT_EQ(ch->returnIO, 2u);
        // The worker's counter runs on over both variants: 2 after the first, 4 after the second.
        // The endpoint's own count starts at 0 each time.
        EXPECT_EQ(priv_->rx_drop_io_cnt, 2u * (variant + 1));
        EXPECT_EQ(static_cast<qk_ep_dstat_t*>(ep->domain_data[0])[0].returned, 2u);
    }
    EXPECT_EQ(LogCapture::Count("has no receive callback"), 2);
}


int g_binds = 0;

// An accepted channel is bound by its first good header; a sender worker of
// 32 or more would index past the channel-group tables and is refused first.
TEST_F(TcpPathTest, AcceptedChannelIsBoundByItsFirstFrame) {
    // The hook is a plain function pointer, so the lambda cannot capture; it reaches the endpoint
    // and the counter through statics.
    static qk_ep_t* target;
    target = ep_;
    qk_tcp_set_bind_hook([](qk_ctx_t*, qk_tcp_channel_t* ch, const qk_io_hdr_t* h) {
        ++g_binds;
        ch->remote_wrk = h->src_worker;
        ch->head.owner = target;
        return 0;
    });
    g_binds = 0;
    // 31 is the last worker the 32 x 32 table can hold and 32 is the first one outside it.
    for (uint8_t src : {31, 32}) {
        SCOPED_TRACE(static_cast<int>(src));
        int peer;
        qk_tcp_channel_t* ch = NewChannel(nullptr, &peer);
        Bytes f = Hdr(2, 0, QK_IO_HDR_MAGIC, src);
        f.push_back('h');
        f.push_back('i');
        Put(peer, f);
        Read(ch);
        const bool ok = src < 32;
        // Stays at 1 in the second round: worker 32 is turned away before the binder is asked.
        EXPECT_EQ(g_binds, 1);
        EXPECT_EQ(ch->head.owner, ok ? ep_ : nullptr);
        EXPECT_EQ((ch->tcp_flags & QK_TCP_F_CLOSED) != 0, !ok);
        EXPECT_EQ(Deliver(), ok ? 1 : 0);
    }
    EXPECT_EQ(priv_->rx_drop_io_cnt, 1u);
    // Without a binder an accepted channel cannot be placed.
    qk_tcp_set_bind_hook(nullptr);
    int peer;
    qk_tcp_channel_t* ch = NewChannel(nullptr, &peer);
    Put(peer, Frame("x", ""));
    Read(ch);
    EXPECT_NE(ch->tcp_flags & QK_TCP_F_CLOSED, 0);
    EXPECT_EQ(priv_->rx_drop_io_cnt, 2u);
}

// The refusals come in order: a work request without a channel or a call without a context is
// invalid, and one whose class is not a TCP one gets -1.
TEST_F(TcpPathTest, ReturnRefusesWhatIsNotItsOwn) {
    qk_wr_t wr{};
    EXPECT_EQ(tcp_return_rx_wr(ctx_, w_, &wr, nullptr), QK_ERR_INVALID) << "no channel";
    qk_tcp_channel_t* ch = NewChannel(ep_, nullptr);
    wr.ch = &ch->head;
    wr.rx.cls = 0x02;
    EXPECT_EQ(tcp_return_rx_wr(ctx_, w_, &wr, nullptr), -1);
    EXPECT_EQ(tcp_return_rx_wr(nullptr, w_, &wr, nullptr), QK_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// Latency and the dump.

TEST(TcpLatency, Buckets) {
    // Upper bounds belong to their bucket: 5000 ns is still in bucket 0 and 5001 is in bucket 1.
    // Everything above 2 ms shares bucket 13.
    const struct {
        uint64_t ns;
        uint32_t bucket;
    } cases[] = {{0, 0},        {5000, 0},        {5001, 1},         {10000, 1},       {10001, 2},
                 {1500000, 11}, {1800000, 12},    {2000000, 12},     {2000001, 13},    {UINT64_MAX, 13}};
    for (const auto& c : cases) EXPECT_EQ(tcp_lat_bucket(c.ns), c.bucket) << c.ns;
    uint64_t row[QK_TCP_LAT_BUCKETS] = {};
    // 100 - 200 wraps to a huge unsigned value, which lands in the last bucket instead of indexing
    // past the row.
    tcp_lat_add(row, 100, 200);  // wrapped below 0
    EXPECT_EQ(row[13], 1u);
}

// The perf clock reads the test clock while it is not calibrated; another
// test of the program may have calibrated it, so it is set aside meanwhile.
class PerfClockAside {
public:
    // Swaps in 0, the uncalibrated state, and keeps the old rate in one atomic step; the
    // destructor puts it back for the tests that follow.
    PerfClockAside() : saved_(__atomic_exchange_n(&g_qk_perf_clock.cycles_per_msec, 0, __ATOMIC_ACQ_REL)) {}
    ~PerfClockAside() { __atomic_store_n(&g_qk_perf_clock.cycles_per_msec, saved_, __ATOMIC_RELEASE); }

private:
    uint64_t saved_;
};

TEST_F(TcpPathTest, LatencyRowsFollowTheClock) {
    PerfClockAside aside;
    ctx_->opt_flags |= 0x1;
    const uint64_t t0 = TestClock::StartNs() + 1000000;
    int peer;
    qk_tcp_channel_t* ch = NewChannel(ep_, &peer);
    TestClock::SetNs(t0);
    ASSERT_EQ(Post(ch, "m", {}, 1), 0);
    TestClock::SetNs(t0 + 5000);
    Flush();
    TestClock::SetNs(t0 + 5001);
    Complete();
    EXPECT_EQ(priv_->tx_send[0], 1u);
    // Both send rows measure from the posting time: 5000 ns to the write is bucket 0, 5001 ns to
    // the completion is bucket 1. Measured from the write, the completion would be 1 ns and fall
    // in bucket 0.
    EXPECT_EQ(priv_->tx_done[1], 1u);
    const Bytes f = Frame("mm", "dd");
    // Header and one body byte arrive while the clock stands at t0 + 5001. The rest comes at t0 +
    // 1800000, a span of 1794999 ns, which is bucket 12.
    Put(peer, Bytes(f.begin(), f.begin() + 17));
    Read(ch);
    TestClock::SetNs(t0 + 1800000);
    Put(peer, Bytes(f.begin() + 17, f.end()));
    Read(ch);
    TestClock::SetNs(t0);  // a delivery "before" completion wraps below 0
    ASSERT_EQ(Deliver(), 1);
    EXPECT_EQ(priv_->rx_recv[12], 1u);
    EXPECT_EQ(priv_->rx_done[13], 1u);
}

TEST_F(TcpPathTest, DumpText) {
    // Each counter gets a value of its own, so two fields swapped in the text would show.
    priv_->tcp_flow = 3;
    priv_->borrow_wr_cnt = 4;
    priv_->tx_io_queued_cnt = 5;
    priv_->tx_io_done_cnt = 6;
    priv_->tx_drop_io_cnt = 7;
    priv_->rx_io_queued_cnt = 8;
    priv_->rx_io_done_cnt = 9;
    priv_->rx_drop_io_cnt = 10;
    priv_->tx_send[0] = 1;
    priv_->rx_done[13] = 2;
    char buf[4096];
    int size = sizeof(buf), len = 0;
    EXPECT_EQ(PosixDumpWorkerStat(w_, buf, &size, &len, nullptr), QK_HOOK_CONTINUE);
    // The columns of the first 13 buckets; the last bucket has no comma and is added per row. The
    // first column is 8 characters wide, so substr(8) drops it and leaves room for the 1 of
    // tx_send.
    const std::string zeros = "       0,         0,          0,          0,           0,            0,            0,"
                              "            0,            0,            0,             0,              0,              0,";
    const std::string want =
        "\nwork[0] posix tcp_flow:3,borrow_wr_cnt:4,tx_io_queued_cnt:5,tx_io_done_cnt:6,tx_drop_io_cnt:7;"
        "rx_io_queued_cnt:8,rx_io_done_cnt:9,rx_drop_io_cnt:10,inflight_rx_wr:0.\n"
        "latency: <=5us  |  6-10us  |  11-20us  |  21-50us  |  51-100us  |  101-200us  |  201-300us  |  301-400us  |  "
        "401-500us  |  501-700us  |  701-1000us  |  1001-1500us  |  1501-2000us  |  >2ms\n"
        "tx_send:       1" + zeros.substr(8) + "         0\n"
        "tx_done:" + zeros + "         0\n"
        "rx_recv:" + zeros + "         0\n"
        "rx_done:" + zeros + "         2\n";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), want);
    // A full buffer gets nothing more; a short one is filled to its size.
    const int before = len;
    // Says that the buffer is exactly used up; the second dump must leave len where it is.
    size = len;
    EXPECT_EQ(PosixDumpWorkerStat(w_, buf, &size, &len, nullptr), QK_HOOK_CONTINUE);
    EXPECT_EQ(len, before);
    int small = 20;
    len = 0;
    PosixDumpWorkerStat(w_, buf, &small, &len, nullptr);
    EXPECT_EQ(len, 20);
    priv_->tcp_flow = 1;
}

// ---------------------------------------------------------------------------
// Channel groups.

class TcpGroupTest : public ::testing::Test {
protected:
    // Needs no context or worker: an endpoint, a main table and devices with their ids are all the
    // group code looks at. The secondary table stays null, which the refusal test relies on.
    void SetUp() override {
        ep_ = static_cast<qk_ep_t*>(calloc(1, sizeof(qk_ep_t)));
        table_ = static_cast<qk_lb_group_slot_t*>(calloc(QK_LB_GROUP_NUM, sizeof(qk_lb_group_slot_t)));
        lb_.main = table_;
        ep_->lb_data = &lb_;
        for (uint8_t d = 0; d < QK_TCP_MAX_DEVS; ++d) devs_[d].dev_id = d;
    }
    void TearDown() override {
        // The groups were allocated by tcp_update_lb_cache and belong to the table; entries that
        // were never used are null, which free accepts.
        for (uint32_t i = 0; i < QK_LB_GROUP_NUM; ++i) free(table_[i]);
        free(table_);
        free(ep_);
        for (qk_tcp_channel_t* c : chs_) free(c);
    }
    // Local worker 0 and remote worker 1 give entry 0 x 32 + 1 = 1, the one Group() reads. The
    // channel is not in any group yet.
    qk_tcp_channel_t* Ch(uint8_t dev, uint16_t rwrk = 1) {
        auto* c = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
        c->head.owner = ep_;
        c->head.is_main = 1;
        c->dev = &devs_[dev];
        c->local_wrk = 0;
        c->remote_wrk = rwrk;
        chs_.push_back(c);
        return c;
    }
    qk_tcp_channel_t* Add(uint8_t dev) {
        qk_tcp_channel_t* c = Ch(dev);
        EXPECT_EQ(tcp_update_lb_cache(&c->head, true), 0);
        return c;
    }
    qk_tcp_ch_group_t* Group() const { return table_[1]; }
    // Not a plain look: under the rotating policies each call moves the group's cursors.
    qk_channel_t* Pick() const { return tcp_select_channel(Group()); }

    qk_ep_t* ep_ = nullptr;
    qk_lb_ep_t lb_{};
    qk_lb_group_slot_t* table_ = nullptr;
    qk_dev_slot_t devs_[QK_TCP_MAX_DEVS]{};
    std::vector<qk_tcp_channel_t*> chs_;
};

// The policy after each change, with the channel each one selects. Losing one
// of two devices leaves policy 3 (the other device still carries the pair);
// after losing device 1 of 1, 2, 3 policy 5 finds device 2; a channel that is
// not in the group changes nothing.
TEST_F(TcpGroupTest, PolicyTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> devs;  // one channel added per entry, in order
        // The removals run after all the additions, so the device list is complete when the first
        // channel leaves.
        std::vector<int> removed;   // indexes into devs; -1: a channel that is not in the group
        uint32_t policy;
        uint16_t dev_num;
        int picks;  // the index into devs selected (twice), -1: none
    } cases[] = {
        {"first channel", {0}, {}, QK_TCP_POLICY_FIRST, 1, 0},
        {"two of two devices lose one", {0, 1}, {1}, QK_TCP_POLICY_ONE_DEV, 1, 0},
        {"1,2,3 lose 3", {1, 2, 3}, {2}, QK_TCP_POLICY_FIRST_LEFT, 2, 0},
        {"1,2,3 lose 1", {1, 2, 3}, {0}, QK_TCP_POLICY_FIRST_LEFT, 2, 1},
        {"lose the last", {0}, {0}, QK_TCP_POLICY_NONE, 0, -1},
        {"remove a stranger", {0}, {-1}, QK_TCP_POLICY_FIRST, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a group, because the policy depends on what happened to the
        // group before and not just on its present channels.
        free(table_[1]);
        table_[1] = nullptr;
        std::vector<qk_tcp_channel_t*> added;
        for (uint8_t d : c.devs) added.push_back(Add(d));
        for (int r : c.removed)
            EXPECT_EQ(tcp_update_lb_cache(r < 0 ? &Ch(0)->head : &added[static_cast<size_t>(r)]->head, false), 0);
        ASSERT_NE(Group(), nullptr);
        EXPECT_EQ(Group()->policy, c.policy);
        EXPECT_EQ(Group()->dev_num, c.dev_num);
        qk_channel_t* want = c.picks < 0 ? nullptr : &added[static_cast<size_t>(c.picks)]->head;
        EXPECT_EQ(Pick(), want);
        // Picked a second time to show that the choice stays put and does not rotate.
        EXPECT_EQ(Pick(), want);
    }
    // After losing its last channel the group takes channels again (policy 3).
    free(table_[1]);
    table_[1] = nullptr;
    qk_tcp_channel_t* last = Add(0);
    EXPECT_EQ(tcp_update_lb_cache(&last->head, false), 0);
    EXPECT_EQ(Pick(), nullptr);
    // The emptied group is used again, so this first channel gives policy 3 and not the policy 1
    // of a new group.
    qk_tcp_channel_t* back = Add(4);
    EXPECT_EQ(Group()->policy, QK_TCP_POLICY_ONE_DEV);
    EXPECT_EQ(Pick(), &back->head);
}

TEST_F(TcpGroupTest, AllRoundRobinAlternatesDevicesThenChannels) {
    qk_tcp_channel_t* d0[2] = {Add(0), Add(0)};
    EXPECT_EQ(Group()->policy, QK_TCP_POLICY_ONE_DEV);
    // The cursor moves before it is used, so the pick starts with the second channel and then
    // wraps to the first.
    EXPECT_EQ(Pick(), &d0[1]->head);
    EXPECT_EQ(Pick(), &d0[0]->head);
    // Puts the channel cursor at a known place, so the sequence below does not depend on the two
    // picks above.
    Group()->ch_rr[0] = 0;
    qk_tcp_channel_t* d1[2] = {Add(1), Add(1)};
    EXPECT_EQ(Group()->policy, QK_TCP_POLICY_ALL_RR);
    std::vector<qk_channel_t*> seq;
    for (int i = 0; i < 4; ++i) seq.push_back(Pick());
    // Every pick steps to the other device, and each device steps through its own channels: device
    // 1 slot 1, device 0 slot 1, device 1 slot 0, device 0 slot 0.
    EXPECT_EQ(seq, (std::vector<qk_channel_t*>{&d1[1]->head, &d0[1]->head, &d1[0]->head, &d0[0]->head}));
    // Removing from the middle keeps the rest packed.
    qk_tcp_channel_t* third = Add(1);
    // Slot 0 of three is freed: the two behind it move down in their order, and the last place
    // becomes null.
    EXPECT_EQ(tcp_update_lb_cache(&d1[0]->head, false), 0);
    EXPECT_EQ(Group()->ch_num[1], 2);
    EXPECT_EQ(Group()->slots[1][0], &d1[1]->head);
    EXPECT_EQ(Group()->slots[1][1], &third->head);
    EXPECT_EQ(Group()->slots[1][2], nullptr);
}

TEST_F(TcpGroupTest, RefusalsChangeNothing) {
    // Fills all 128 slots of device 2, so the next channel on that device has no place.
    for (int i = 0; i < 128; ++i) Add(2);
    qk_tcp_channel_t* extra = Ch(2);
    EXPECT_EQ(tcp_update_lb_cache(&extra->head, true), -4);
    EXPECT_EQ(Group()->ch_num[2], 128);
    EXPECT_EQ(tcp_update_lb_cache(nullptr, true), QK_ERR_INVALID);
    // A remote worker of 32 or more (or an unbound one) has no entry in the table.
    for (uint16_t r : {uint16_t{32}, QK_TCP_NO_WORKER}) EXPECT_EQ(tcp_update_lb_cache(&Ch(0, r)->head, true), -3);
    // Made a secondary channel: it would go to the secondary table, which this endpoint does not
    // have.
    qk_tcp_channel_t* sec = Ch(0);
    sec->head.is_main = 0;
    EXPECT_EQ(tcp_update_lb_cache(&sec->head, true), -3) << "no secondary table";
    ep_->lb_data = nullptr;
    EXPECT_EQ(tcp_update_lb_cache(&sec->head, true), -2);
    EXPECT_EQ(tcp_select_channel(nullptr), nullptr);
    // Only the pair (0, 1) may have a group. Without the range check remote worker 32 would give
    // entry 0 x 32 + 32 = 32, which belongs to local worker 1 and remote worker 0.
    for (uint32_t i = 0; i < QK_LB_GROUP_NUM; ++i) {
        if (i != 1) {
            EXPECT_EQ(table_[i], nullptr) << i;
        }
    }
}

}  // namespace
}  // namespace qk_test
