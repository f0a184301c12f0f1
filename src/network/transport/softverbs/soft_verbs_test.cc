// The soft verbs on their own, through the verbs table as the transport uses
// it. Runs under test/netns-run --ib 2 --devices 2: soft0 carries 10.9.0.1,
// soft1 10.9.1.1.
#include "network/transport/softverbs/soft_counts_test_util.h"
#include "network/transport/softverbs/soft_verbs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "network/transport/rdma/verbs.h"

namespace {

// Bound straight to the soft table, so what runs here does not depend on which implementation is
// chosen for `qk_verbs`. Both the fixtures and the forked children call through it.
const qk_verbs_t& V = qk_soft_verbs;

// The hand-moved clock, in microseconds. It counts only in tests that pass TestNow to SetClock;
// there time stands still until the test adds to it, so retry limits can be hit to the
// microsecond.
uint64_t g_now = 0;
// SetClock takes a plain function pointer, which can carry no state of its own; that is why the
// time lives in a global.
uint64_t TestNow() { return g_now; }

// For memory that a peer reads and that this side may also fill by its own receives and reads. It
// grants no remote write.
constexpr int kRead = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;

// Two connected queue pairs of one process. The struct owns neither: both are also in qps_, which
// TearDown destroys, so a test that destroys one itself must take it out of that list too.
struct Pair {
    ibv_qp* a = nullptr;
    ibv_qp* b = nullptr;
};

// One device opened, with a protection domain, queues and buffers; every
// object made through it is destroyed at the end, and every count must then
// be zero.
class SoftVerbsTest : public ::testing::Test {
protected:
    // An ASSERT that fails here skips the test body, but gtest still runs TearDown, which is why
    // the handles start as null and are checked there.
    void SetUp() override {
        // Faults, limits and the clock are settings of the whole process, so what an earlier test
        // armed must go before the first verbs call of this one.
        qk_soft::ResetTestState();
        g_now = 1000000;
        int n = 0;
        list_ = V.get_device_list(&n);
        ASSERT_NE(list_, nullptr) << "run under test/netns-run --ib 2";
        ASSERT_EQ(n, 2);
        ctx_ = V.open_device(list_[0]);
        ASSERT_NE(ctx_, nullptr);
        pd_ = V.alloc_pd(ctx_);
        ASSERT_NE(pd_, nullptr);
        // The default queues of every RC pair a test makes. Both ends of a pair report into the
        // same two queues, so a completion is told apart by its qp_num or wr_id, not by the queue
        // it came from.
        scq_ = Cq(64);
        rcq_ = Cq(64);
        // 64 KiB that the tests divide by offset. The size must be set before the registration
        // below, since the region is tied to this address.
        mem_.assign(1 << 16, 0);
        mr_ = Mr(mem_.data(), mem_.size(),
                 IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
    }
    // Users go before what they use: queue pairs, then shared receive queues, domains, regions,
    // completion queues and protection domains, and the context last. A parent with live children
    // answers EBUSY, so another order would fail these expectations and leave objects behind.
    void TearDown() override {
        for (ibv_qp* q : qps_) EXPECT_EQ(V.destroy_qp(q), 0);
        for (ibv_srq* s : srqs_) EXPECT_EQ(V.destroy_srq(s), 0);
        for (ibv_xrcd* x : xrcds_) EXPECT_EQ(V.close_xrcd(x), 0);
        for (ibv_mr* m : mrs_) EXPECT_EQ(V.dereg_mr(m), 0);
        for (ibv_cq* c : cqs_) EXPECT_EQ(V.destroy_cq(c), 0);
        for (ibv_pd* p : pds_) EXPECT_EQ(V.dealloc_pd(p), 0);
        if (pd_ != nullptr) {
            EXPECT_EQ(V.dealloc_pd(pd_), 0);
        }
        if (ctx_ != nullptr) {
            EXPECT_EQ(V.close_device(ctx_), 0);
        }
        if (list_ != nullptr) V.free_device_list(list_);
        // Comes after the last handle is closed, because an object still alive at this point would
        // count as a leak.
        qk_soft::ExpectNothingLeftAndReset();
    }

    // The makers below expect rather than assert, since gtest's ASSERT macros cannot return from a
    // function that gives a value. On failure the caller gets null and nothing is recorded for
    // TearDown.
    ibv_cq* Cq(int n) {
        ibv_cq* c = V.create_cq(ctx_, n, nullptr, nullptr, 0);
        EXPECT_NE(c, nullptr);
        if (c) cqs_.push_back(c);
        return c;
    }
    // Without a pd the region belongs to the fixture's protection domain. Passing another one is
    // how tests get keys that are valid but foreign to their queue pairs.
    ibv_mr* Mr(void* p, size_t n, int access, ibv_pd* pd = nullptr) {
        ibv_mr* m = V.reg_mr(pd ? pd : pd_, p, n, access);
        EXPECT_NE(m, nullptr);
        if (m) mrs_.push_back(m);
        return m;
    }
    // Null arguments stand for the fixture's queues and protection domain. The two depths are the
    // numbers of requests the queue pair may hold, which the full-queue tests set to 4.
    ibv_qp* Rc(uint32_t sq = 16, uint32_t rq = 16, ibv_cq* scq = nullptr, ibv_cq* rcq = nullptr,
               ibv_pd* pd = nullptr) {
        ibv_qp_init_attr a{};
        a.send_cq = scq ? scq : scq_;
        a.recv_cq = rcq ? rcq : rcq_;
        a.qp_type = IBV_QPT_RC;
        a.cap.max_send_wr = sq;
        a.cap.max_recv_wr = rq;
        a.cap.max_send_sge = 4;
        a.cap.max_recv_sge = 4;
        ibv_qp* q = V.create_qp(pd ? pd : pd_, &a);
        EXPECT_NE(q, nullptr);
        if (q) qps_.push_back(q);
        return q;
    }
    // The access flags given here are what the queue pair grants its peer. The partition key index
    // stays 0 from the zeroed struct but is still named in the mask, because the mask tells which
    // attributes are being set.
    static int ToInit(ibv_qp* q, int access = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ) {
        ibv_qp_attr a{};
        a.qp_state = IBV_QPS_INIT;
        a.qp_access_flags = access;
        a.port_num = 1;
        return V.modify_qp(q, &a,
                           IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    }
    static int ToRtr(ibv_qp* q, uint32_t dest, bool rd = true, uint8_t dest_depth = 16,
                     ibv_mtu mtu = IBV_MTU_1024) {
        // All fields are filled in each time and only the mask decides which count. With rd false
        // the responder attributes are left out, as an XRC send queue pair wants it; RC and XRC
        // receive ones are refused without them.
        ibv_qp_attr a{};
        a.qp_state = IBV_QPS_RTR;
        a.dest_qp_num = dest;
        a.path_mtu = mtu;
        a.max_dest_rd_atomic = dest_depth;
        a.min_rnr_timer = 12;
        a.ah_attr.port_num = 1;
        a.ah_attr.is_global = 1;
        a.ah_attr.grh.sgid_index = 3;
        a.ah_attr.grh.hop_limit = 5;
        int mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN;
        if (rd) mask |= IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC;
        return V.modify_qp(q, &a, mask);
    }
    static int ToRts(ibv_qp* q, bool full = true, uint8_t rnr_retry = 7, uint8_t depth = 16) {
        // full is false for an XRC receive queue pair, which issues no requests and is refused
        // when the mask names retry counts. A rnr_retry of 7 means waiting for a receive without
        // limit, and depth is the number of reads it may have under way.
        ibv_qp_attr a{};
        a.qp_state = IBV_QPS_RTS;
        a.timeout = 14;
        a.retry_cnt = 7;
        a.rnr_retry = rnr_retry;
        a.max_rd_atomic = depth;
        int mask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN;
        if (full) mask |= IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC;
        return V.modify_qp(q, &a, mask);
    }
    // b_access: the remote access b's queue pair allows a.
    static void Connect(ibv_qp* a, ibv_qp* b, uint8_t rnr_retry = 7,
                        int b_access = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ) {
        // Both queue pairs must exist already, as each needs the other's number for RTR. The steps
        // go INIT, RTR, RTS for both ends, since no state may be skipped. A failed ASSERT leaves
        // only this helper, not the test that called it; the test then fails at its next step.
        ASSERT_EQ(ToInit(a), 0);
        ASSERT_EQ(ToInit(b, b_access), 0);
        ASSERT_EQ(ToRtr(a, b->qp_num), 0);
        ASSERT_EQ(ToRtr(b, a->qp_num), 0);
        ASSERT_EQ(ToRts(a, true, rnr_retry), 0);
        ASSERT_EQ(ToRts(b, true, rnr_retry), 0);
    }
    // Both ends get the same depths and use the same completion queues, protection domain and
    // context, so a delivery stays within this process.
    Pair Connected(uint32_t sq = 16, uint32_t rq = 16) {
        Pair p{Rc(sq, rq), Rc(sq, rq)};
        Connect(p.a, p.b);
        return p;
    }
    char* At(size_t off) { return mem_.data() + off; }
    // The address and length are not checked against mem_, so a case can name a range that runs
    // past its end. A key of 0 picks the fixture region's lkey; any other key is put in as given,
    // to present a wrong one.
    ibv_sge Sge(size_t off, uint32_t len, uint32_t key = 0) {
        return ibv_sge{uint64_t(uintptr_t(At(off))), len, key != 0 ? key : mr_->lkey};
    }
    // A request with one SGE; the posts below fill in the rest.
    static ibv_send_wr SendWr(uint64_t id, ibv_wr_opcode op, ibv_sge* s, bool signaled = true) {
        // The request only points at the SGE, so the caller's SGE has to live until the post has
        // returned.
        ibv_send_wr w{};
        w.wr_id = id;
        w.sg_list = s;
        w.num_sge = 1;
        w.opcode = op;
        w.send_flags = signaled ? IBV_SEND_SIGNALED : 0;
        return w;
    }
    // The request comes by value with a null next pointer, so exactly one is posted and the bad
    // pointer tells nothing more than the result does. Tests that look at bad call post_send
    // themselves.
    static int Post(ibv_qp* q, ibv_send_wr w) {
        ibv_send_wr* bad = nullptr;
        return V.post_send(q, &w, &bad);
    }
    static ibv_recv_wr RecvWr(uint64_t id, ibv_sge* s) {
        ibv_recv_wr w{};
        w.wr_id = id;
        w.sg_list = s;
        w.num_sge = 1;
        return w;
    }
    // The request and its SGE live on this stack frame and are gone when the call returns. Only
    // the memory the SGE names has to last until the completion.
    static int PostRecv(ibv_qp* q, uint64_t id, ibv_sge s) {
        ibv_recv_wr w = RecvWr(id, &s);
        ibv_recv_wr* bad = nullptr;
        return V.post_recv(q, &w, &bad);
    }
    // The immediate is put in network order here, so tests compare the received field with htonl
    // of the number they passed.
    static int PostSend(ibv_qp* q, uint64_t id, ibv_sge s, uint32_t imm, bool signaled = true) {
        ibv_send_wr w = SendWr(id, IBV_WR_SEND_WITH_IMM, &s, signaled);
        w.imm_data = htonl(imm);
        return Post(q, w);
    }
    // For RDMA writes and reads alike; always signaled, so success shows up as one completion too
    // and need not be inferred.
    static int PostRdma(ibv_wr_opcode op, ibv_qp* q, uint64_t id, ibv_sge local, uint64_t raddr, uint32_t rkey) {
        ibv_send_wr w = SendWr(id, op, &local);
        w.wr.rdma.remote_addr = raddr;
        w.wr.rdma.rkey = rkey;
        return Post(q, w);
    }
    static int PostRead(ibv_qp* q, uint64_t id, ibv_sge local, uint64_t raddr, uint32_t rkey) {
        ibv_send_wr w = SendWr(id, IBV_WR_RDMA_READ, &local);
        w.wr.rdma.remote_addr = raddr;
        w.wr.rdma.rkey = rkey;
        return Post(q, w);
    }
    // Polls until n entries came or a bounded number of rounds passed; the
    // in-process hand-over completes within one round.
    static std::vector<ibv_wc> Poll(ibv_cq* cq, size_t n, int rounds = 8) {
        std::vector<ibv_wc> out;
        // Each poll is also a progress round that moves deliveries on, which is why waiting for
        // nothing still takes rounds. A round takes up to 16 entries, so the result may hold more
        // than n; callers compare the size exactly and so notice extra completions.
        for (int i = 0; i < rounds && out.size() < n; ++i) {
            ibv_wc wc[16];
            const int got = V.poll_cq(cq, 16, wc);
            EXPECT_GE(got, 0);
            // A negative result has already failed the expectation; the max keeps it from forming
            // a range that ends before it begins.
            out.insert(out.end(), wc, wc + std::max(got, 0));
        }
        return out;
    }
    // Asks the verbs for the state rather than reading the struct, so it also shows changes no
    // modify_qp call made, such as ERR after a failed request.
    static ibv_qp_state State(ibv_qp* q) {
        ibv_qp_attr a{};
        ibv_qp_init_attr init{};
        EXPECT_EQ(V.query_qp(q, &a, IBV_QP_STATE, &init), 0);
        return a.qp_state;
    }

    ibv_device** list_ = nullptr;
    ibv_context* ctx_ = nullptr;
    ibv_pd* pd_ = nullptr;
    ibv_cq* scq_ = nullptr;
    ibv_cq* rcq_ = nullptr;
    // Also held in mrs_ through Mr, which is where it is released; TearDown must not release it a
    // second time.
    ibv_mr* mr_ = nullptr;
    // Must not be resized after SetUp, or the registered address and every SGE made from it would
    // go stale.
    std::vector<char> mem_;
    // What the makers recorded, for TearDown to destroy. An object a test destroys itself has to
    // be erased from its list first.
    std::vector<ibv_qp*> qps_;
    std::vector<ibv_srq*> srqs_;
    std::vector<ibv_xrcd*> xrcds_;
    std::vector<ibv_mr*> mrs_;
    std::vector<ibv_cq*> cqs_;
    // Extra protection domains, which tests add by hand. The fixture's own pd_ is not in here and
    // is released separately after these.
    std::vector<ibv_pd*> pds_;
};

TEST_F(SoftVerbsTest, ListsTheTreeDevicesWithTheirGidsAndSetLimits) {
    EXPECT_STREQ(V.get_device_name(list_[0]), "soft0");
    EXPECT_STREQ(V.get_device_name(list_[1]), "soft1");
    EXPECT_STREQ(ctx_->device->name, "soft0");
    // The GID at index 3 is each device's IPv4 address in IPv4-mapped IPv6 form, so it prints with
    // the ::ffff: prefix. ToRtr uses the same index as its source GID.
    const char* want[] = {"::ffff:10.9.0.1", "::ffff:10.9.1.1"};
    for (int d = 0; d < 2; ++d) {
        // The first device is already open as ctx_; the second is opened for this round only and
        // closed at the end of it, as TearDown knows just the one context.
        ibv_context* c = d == 0 ? ctx_ : V.open_device(list_[d]);
        ASSERT_NE(c, nullptr);
        ibv_gid gid{};
        ASSERT_EQ(V.query_gid(c, 1, 3, &gid), 0);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, gid.raw, text, sizeof(text));
        EXPECT_STREQ(text, want[d]);
        EXPECT_NE(V.query_gid(c, 1, 9, &gid), 0);
        if (d != 0) {
            EXPECT_EQ(V.close_device(c), 0);
        }
    }
    ibv_port_attr port{};
    ASSERT_EQ(V.query_port(ctx_, 1, &port), 0);
    EXPECT_EQ(port.lid, 0);
    EXPECT_EQ(port.active_mtu, IBV_MTU_1024);
    EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_ETHERNET);
    EXPECT_NE(V.query_port(ctx_, 2, &port), 0);
    // Starting from the defaults keeps the other port attributes valid, so the MTU is the one
    // thing that differs in the next query.
    ibv_port_attr set = qk_soft::DefaultPortAttr();
    set.active_mtu = IBV_MTU_4096;
    qk_soft::SetPortAttr("soft0", set);
    ASSERT_EQ(V.query_port(ctx_, 1, &port), 0);
    EXPECT_EQ(port.active_mtu, IBV_MTU_4096);
    // With no count given the fault stays until it is cleared or the state is reset, so port
    // queries of soft0 are not used after this in the test.
    qk_soft::FailPortQuery("soft0", EIO);
    EXPECT_EQ(V.query_port(ctx_, 1, &port), EIO);

    ibv_device_attr dev{};
    ASSERT_EQ(V.query_device(ctx_, &dev), 0);
    EXPECT_GE(dev.max_qp_wr, 4096);
    EXPECT_GT(dev.max_srq, 0);
    // The context was opened before the limits change and still reports the new ones: 1024 and 0
    // in place of at least 4096 and more than 0. The null name makes the setting apply to every
    // device without one of its own.
    ibv_device_attr small = qk_soft::DefaultDeviceAttr();
    small.max_qp_wr = 1024;
    small.max_srq = 0;
    qk_soft::SetDeviceAttr(nullptr, small);
    ASSERT_EQ(V.query_device(ctx_, &dev), 0);
    EXPECT_EQ(dev.max_qp_wr, 1024);
    EXPECT_EQ(dev.max_srq, 0);
    EXPECT_STREQ(qk_soft_verbs.impl, "soft");
}

TEST_F(SoftVerbsTest, RcSendWithImmKeepsOrderAndImmediate) {
    const Pair p = Connected();
    // The receives go to 4096, 5120 and 6144, clear of the send buffers at 0, 64 and 128, so a
    // text found there can only have been delivered.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostRecv(p.b, 100 + i, Sge(4096 + 1024 * i, 1024)), 0);
    for (int i = 0; i < 3; ++i) {
        snprintf(At(64 * i), 64, "message %d", i);
        // The lengths differ, 10, 11 and 12 bytes, so a completion matched to the wrong message
        // would show in byte_len. The text itself is 9 characters, and the comparison below uses
        // just those.
        ASSERT_EQ(PostSend(p.a, 10 + i, Sge(64 * i, 10 + i), 0xabc0 + i), 0);
    }
    const auto rx = Poll(rcq_, 3);
    ASSERT_EQ(rx.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rx[i].status, IBV_WC_SUCCESS);
        EXPECT_EQ(rx[i].wr_id, uint64_t(100 + i));
        EXPECT_EQ(rx[i].opcode, IBV_WC_RECV);
        EXPECT_EQ(rx[i].byte_len, uint32_t(10 + i));
        EXPECT_EQ(rx[i].imm_data, htonl(0xabc0 + i));  // network order, as sent
        EXPECT_NE(rx[i].wc_flags & IBV_WC_WITH_IMM, 0u);
        // The receive completion names the receiver's queue pair and, as src_qp, the sender's; the
        // send completions further down name the sender's own.
        EXPECT_EQ(rx[i].qp_num, p.b->qp_num);
        EXPECT_EQ(rx[i].src_qp, p.a->qp_num);
        EXPECT_EQ(std::string(At(4096 + 1024 * i), 9), "message " + std::to_string(i));
    }
    // Send completions wait in their own queue while the receives are polled, so polling the
    // receives first loses nothing.
    const auto tx = Poll(scq_, 3);
    ASSERT_EQ(tx.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tx[i].wr_id, uint64_t(10 + i));
        EXPECT_EQ(tx[i].status, IBV_WC_SUCCESS);
        EXPECT_EQ(tx[i].opcode, IBV_WC_SEND);
        EXPECT_EQ(tx[i].qp_num, p.a->qp_num);
    }
}

// A read's remote side checks key, range and remote-read access; its local
// side the key and local-write access of every SGE.
TEST_F(SoftVerbsTest, RdmaReadChecksKeysRangesAndAccess) {
    // The three buffers differ only in what their regions allow: remote read, local write alone,
    // and nothing. A fourth, below, is open to remote reads but belongs to another protection
    // domain.
    std::vector<char> far(8192, 'r'), noread(4096, 'n'), nowrite(4096);
    ibv_mr* far_mr = Mr(far.data(), far.size(), kRead);
    ibv_mr* noread_mr = Mr(noread.data(), noread.size(), IBV_ACCESS_LOCAL_WRITE);
    ibv_mr* nowrite_mr = Mr(nowrite.data(), nowrite.size(), 0);
    ibv_pd* other = V.alloc_pd(ctx_);
    pds_.push_back(other);
    std::vector<char> foreign(4096, 'f');
    ibv_mr* foreign_mr = Mr(foreign.data(), foreign.size(), kRead, other);
    const uint64_t far_at = uint64_t(uintptr_t(far.data()));
    // Each case breaks one rule and keeps the others. In "past the end" the read starts at 8192 -
    // 32 = 8160 and its 64 bytes would end at 8224, 32 beyond the region. Remote faults give a
    // remote access error, local ones a local protection error, so the status tells which side
    // refused.
    struct Case {
        const char* name;
        ibv_sge local;
        uint64_t raddr;
        uint32_t rkey;
        ibv_wc_status want;
    } cases[] = {
        {"good", Sge(0, 4096), far_at + 4096, far_mr->rkey, IBV_WC_SUCCESS},
        {"lkey as rkey", Sge(0, 64), far_at, far_mr->lkey, IBV_WC_REM_ACCESS_ERR},
        {"past the end", Sge(0, 64), far_at + 8192 - 32, far_mr->rkey, IBV_WC_REM_ACCESS_ERR},
        {"before the start", Sge(0, 64), far_at - 1, far_mr->rkey, IBV_WC_REM_ACCESS_ERR},
        {"no remote read", Sge(0, 64), uint64_t(uintptr_t(noread.data())), noread_mr->rkey,
         IBV_WC_REM_ACCESS_ERR},
        {"other protection domain", Sge(0, 64), uint64_t(uintptr_t(foreign.data())),
         foreign_mr->rkey, IBV_WC_REM_ACCESS_ERR},
        {"local not writable", ibv_sge{uint64_t(uintptr_t(nowrite.data())), 64, nowrite_mr->lkey},
         far_at, far_mr->rkey, IBV_WC_LOC_PROT_ERR},
        {"local rkey as lkey", Sge(0, 64, mr_->rkey), far_at, far_mr->rkey, IBV_WC_LOC_PROT_ERR},
        {"local past the end", Sge(mem_.size() - 16, 64), far_at, far_mr->rkey,
         IBV_WC_LOC_PROT_ERR},
        {"local in another protection domain",
         ibv_sge{uint64_t(uintptr_t(foreign.data())), 64, foreign_mr->lkey}, far_at, far_mr->rkey,
         IBV_WC_LOC_PROT_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, because a refused read leaves the requester in the error
        // state and nothing could be run on it afterwards.
        const Pair p = Connected();
        // Cleared first, so that the 'r' bytes of the good case cannot be left over from anything
        // earlier.
        memset(At(0), 0, 4096);
        ASSERT_EQ(PostRead(p.a, 7, c.local, c.raddr, c.rkey), 0);
        const auto wc = Poll(scq_, 1);
        ASSERT_EQ(wc.size(), 1u);
        EXPECT_EQ(wc[0].status, c.want);
        EXPECT_EQ(wc[0].wr_id, 7u);
        if (c.want == IBV_WC_SUCCESS) {
            EXPECT_EQ(wc[0].opcode, IBV_WC_RDMA_READ);
            EXPECT_EQ(wc[0].byte_len, 4096u);
            EXPECT_EQ(std::string(At(0), 4096), std::string(4096, 'r'));
            EXPECT_EQ(State(p.a), IBV_QPS_RTS);
        } else {
            EXPECT_EQ(State(p.a), IBV_QPS_ERR);
        }
    }
}

// A write lands only where both the responder's queue pair and the region
// allow remote write; a read needs remote read of both. The requester
// completes a refused one with IBV_WC_REM_ACCESS_ERR and nothing is written.
TEST_F(SoftVerbsTest, RdmaWriteAndReadNeedTheResponderQueuePairsAccessAndTheRegions) {
    std::vector<char> far(4096, 'f');
    constexpr int kBoth = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    // The access of the queue pair and of the region vary separately, since each alone must be
    // enough to refuse. The last case shows that a read's source region needs remote read only,
    // without local write.
    struct Case {
        const char* name;
        ibv_wr_opcode op;
        int qp_access;
        int mr_access;
        ibv_wc_status want;
    } cases[] = {
        {"write", IBV_WR_RDMA_WRITE, kBoth, IBV_ACCESS_LOCAL_WRITE | kBoth, IBV_WC_SUCCESS},
        {"write, queue pair read only", IBV_WR_RDMA_WRITE, IBV_ACCESS_REMOTE_READ, IBV_ACCESS_LOCAL_WRITE | kBoth,
         IBV_WC_REM_ACCESS_ERR},
        {"write, region read only", IBV_WR_RDMA_WRITE, kBoth, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ,
         IBV_WC_REM_ACCESS_ERR},
        {"read, queue pair write only", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_WRITE, IBV_ACCESS_LOCAL_WRITE | kBoth,
         IBV_WC_REM_ACCESS_ERR},
        {"read", IBV_WR_RDMA_READ, IBV_ACCESS_REMOTE_READ, IBV_ACCESS_REMOTE_READ, IBV_WC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have written here, so the buffer is made all 'f' again; otherwise a
        // refused write could not be told from one that went through.
        std::fill(far.begin(), far.end(), 'f');
        // Access is fixed at registration, so each case registers the same memory anew. The
        // regions overlap and stay registered together until TearDown.
        ibv_mr* far_mr = Mr(far.data(), far.size(), c.mr_access);
        Pair p{Rc(), Rc()};
        Connect(p.a, p.b, 7, c.qp_access);
        // The local 64 bytes are 'w' and the remote ones 'f', so a write shows as 'w' on the far
        // side and a read as 'f' on the near side.
        memset(At(0), 'w', 64);
        ASSERT_EQ(PostRdma(c.op, p.a, 9, Sge(0, 64), uint64_t(uintptr_t(far.data())) + 64, far_mr->rkey), 0);
        const auto wc = Poll(scq_, 1);
        ASSERT_EQ(wc.size(), 1u);
        EXPECT_EQ(wc[0].status, c.want);
        // Only a write that was allowed changes the far bytes; for reads, and for refused requests
        // of either kind, they must still be 'f'.
        const bool wrote = c.op == IBV_WR_RDMA_WRITE && c.want == IBV_WC_SUCCESS;
        EXPECT_EQ(std::string(far.data() + 64, 64), std::string(64, wrote ? 'w' : 'f'));
        if (c.want == IBV_WC_SUCCESS) {
            EXPECT_EQ(wc[0].opcode, c.op == IBV_WR_RDMA_WRITE ? IBV_WC_RDMA_WRITE : IBV_WC_RDMA_READ);
            EXPECT_EQ(wc[0].byte_len, 64u);
            if (c.op == IBV_WR_RDMA_READ) { EXPECT_EQ(std::string(At(0), 64), std::string(64, 'f')); }
        }
        EXPECT_EQ(State(p.a), c.want == IBV_WC_SUCCESS ? IBV_QPS_RTS : IBV_QPS_ERR);
    }
}

// A requester issues its reads in a row up to its initiator depth
// (max_rd_atomic); a responder holds at most max_dest_rd_atomic of them and
// answers more as an invalid request; a depth of 0 issues no read.
TEST_F(SoftVerbsTest, ReadsInFlightAreBoundByBothQueuePairsDepths) {
    std::vector<char> far(4096, 'r');
    ibv_mr* far_mr = Mr(far.data(), far.size(), kRead);
    // With an initiator depth of 2, five posted reads go out two at a time and all succeed. With
    // an initiator at 4 and a responder at 2, three reads are under way at once, one more than the
    // responder holds, and the very first one then completes with the error.
    struct Case {
        const char* name;
        uint8_t initiator;
        uint8_t responder;
        int reads;
        ibv_wc_status want;  // of the first read
    } cases[] = {
        {"within both", 4, 4, 4, IBV_WC_SUCCESS},
        {"more posted than the initiator issues", 2, 2, 5, IBV_WC_SUCCESS},
        {"initiator deeper than the responder, one read", 4, 2, 1, IBV_WC_SUCCESS},
        {"initiator deeper than the responder", 4, 2, 3, IBV_WC_REM_INV_REQ_ERR},
        {"no initiator depth", 0, 4, 1, IBV_WC_LOC_QP_OP_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Connected would give both sides a depth of 16, so the states are stepped by hand: the
        // responder's limit goes into b's RTR and the initiator's into a's RTS.
        Pair p{Rc(), Rc()};
        ASSERT_EQ(ToInit(p.a), 0);
        ASSERT_EQ(ToInit(p.b), 0);
        ASSERT_EQ(ToRtr(p.a, p.b->qp_num), 0);
        ASSERT_EQ(ToRtr(p.b, p.a->qp_num, true, c.responder), 0);
        ASSERT_EQ(ToRts(p.a, true, 7, c.initiator), 0);
        ASSERT_EQ(ToRts(p.b), 0);
        for (int i = 0; i < c.reads; ++i)
            ASSERT_EQ(PostRead(p.a, 20 + i, Sge(i * 64, 64), uint64_t(uintptr_t(far.data())), far_mr->rkey), 0);
        const auto wc = Poll(scq_, size_t(c.reads));
        ASSERT_EQ(wc.size(), size_t(c.reads));
        EXPECT_EQ(wc[0].status, c.want);
        // Once the first read has failed the queue pair is in error, so each read behind it
        // completes as flushed instead of with an error of its own.
        for (size_t i = 1; i < wc.size(); ++i)
            EXPECT_EQ(wc[i].status, c.want == IBV_WC_SUCCESS ? IBV_WC_SUCCESS : IBV_WC_WR_FLUSH_ERR);
    }
}

// A reset or destroyed queue pair's completions are taken off its queues
// before they are polled, as a device's driver cleans them; another queue
// pair's stay.
TEST_F(SoftVerbsTest, AResetOrDestroyedQueuePairsCompletionsLeaveItsQueues) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        const Pair p = Connected();
        const Pair other = Connected();
        // Both queue pairs go to the error state and then get one send and one receive, which are
        // flushed. That leaves two completions in each queue, one of p.a and one of other.a.
        for (ibv_qp* q : {p.a, other.a}) {
            ibv_qp_attr a{};
            a.qp_state = IBV_QPS_ERR;
            ASSERT_EQ(V.modify_qp(q, &a, IBV_QP_STATE), 0);
            ASSERT_EQ(PostSend(q, 3, Sge(0, 8), 1), 0);
            ASSERT_EQ(PostRecv(q, 4, Sge(64, 8)), 0);
        }
        ibv_wc none[4];
        // Taking zero entries still drives progress, so the flushes land in the queues while
        // staying unpolled, which is the situation under test.
        ASSERT_EQ(V.poll_cq(rcq_, 0, none), 0);  // a round: the flushes are queued, none polled
        if (destroy) {
            ASSERT_EQ(V.destroy_qp(p.a), 0);
            // Already destroyed here, so it must leave the list or TearDown would destroy it
            // again.
            qps_.erase(std::find(qps_.begin(), qps_.end(), p.a));
        } else {
            ibv_qp_attr a{};
            a.qp_state = IBV_QPS_RESET;
            ASSERT_EQ(V.modify_qp(p.a, &a, IBV_QP_STATE), 0);
        }
        for (ibv_cq* cq : {scq_, rcq_}) {
            // Asks for two, so that a completion of p.a left behind would be returned as well and
            // make the size wrong.
            const auto wc = Poll(cq, 2);
            ASSERT_EQ(wc.size(), 1u);
            EXPECT_EQ(wc[0].qp_num, other.a->qp_num);
            EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
        }
    }
}

// Data goes in packets of its sender's path MTU and a packet above the
// receiving side's is dropped: such a transfer never arrives, and its
// requester retries until the retry time passes.
TEST_F(SoftVerbsTest, ATransferAboveTheReceivingSidesPathMtuIsLost) {
    // With the clock in hand, a lost transfer stays pending while time stands still and ends
    // exactly when the test moves time on.
    qk_soft::SetClock(TestNow);
    qk_soft::SetRetryTime(1000);
    std::vector<char> far(8192, 'r');
    ibv_mr* far_mr = Mr(far.data(), far.size(), kRead);
    // What counts is the packet, not the transfer: 4000 bytes at an MTU of 1024 go as three
    // packets of 1024 and one of 928 and arrive, while 1025 bytes at 2048 go as one packet that a
    // side with 1024 drops. For a read the responder sends the data, so its MTU is the one that
    // must not be larger.
    struct Case {
        const char* name;
        ibv_mtu requester;
        ibv_mtu responder;
        bool read;
        uint32_t len;
        bool arrives;
    } cases[] = {
        {"send to a larger MTU", IBV_MTU_1024, IBV_MTU_2048, false, 4000, true},
        {"send of one small packet to a smaller MTU", IBV_MTU_2048, IBV_MTU_1024, false, 1024, true},
        {"send to a smaller MTU", IBV_MTU_2048, IBV_MTU_1024, false, 1025, false},
        {"read from a smaller MTU", IBV_MTU_2048, IBV_MTU_1024, true, 4000, true},
        {"read from a larger MTU", IBV_MTU_1024, IBV_MTU_2048, true, 1025, false},
        {"equal MTUs", IBV_MTU_1024, IBV_MTU_1024, false, 4000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p{Rc(), Rc()};
        ASSERT_EQ(ToInit(p.a), 0);
        ASSERT_EQ(ToInit(p.b), 0);
        // Each queue pair gets its own path MTU, which Connect cannot express. Nothing compares
        // the two when the states change; a mismatch shows only once data flows.
        ASSERT_EQ(ToRtr(p.a, p.b->qp_num, true, 16, c.requester), 0);
        ASSERT_EQ(ToRtr(p.b, p.a->qp_num, true, 16, c.responder), 0);
        ASSERT_EQ(ToRts(p.a), 0);
        ASSERT_EQ(ToRts(p.b), 0);
        if (c.read) {
            ASSERT_EQ(PostRead(p.a, 5, Sge(0, c.len), uint64_t(uintptr_t(far.data())), far_mr->rkey), 0);
        } else {
            ASSERT_EQ(PostRecv(p.b, 6, Sge(8192, 8192)), 0);
            ASSERT_EQ(PostSend(p.a, 5, Sge(0, c.len), 1), 0);
        }
        if (c.arrives) {
            const auto tx = Poll(scq_, 1);
            ASSERT_EQ(tx.size(), 1u);
            EXPECT_EQ(tx[0].status, IBV_WC_SUCCESS);
            if (!c.read) { EXPECT_EQ(Poll(rcq_, 1).size(), 1u); }
            continue;
        }
        // Eight rounds pass with the clock unmoved, so the requester has tried but its retry time
        // has not run out, and there must be no completion yet.
        EXPECT_TRUE(Poll(scq_, 1).empty());
        // Twice the retry time of 1000 set above, counted from the first try.
        g_now += 2000;
        const auto tx = Poll(scq_, 1);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].status, IBV_WC_RETRY_EXC_ERR);
        EXPECT_TRUE(Poll(rcq_, 1).empty());
        ibv_qp_attr a{};
        a.qp_state = IBV_QPS_RESET;  // the receive request the send never reached
        ASSERT_EQ(V.modify_qp(p.b, &a, IBV_QP_STATE), 0);
    }
}

TEST_F(SoftVerbsTest, SendAndReceiveSgesAreCheckedAgainstTheirRegions) {
    // A region without access flags serves both ways below: sending from it works, since sending
    // only reads local memory, while receiving into it is refused for lack of local write.
    std::vector<char> ro(4096);
    ibv_mr* ro_mr = Mr(ro.data(), ro.size(), 0);
    ibv_pd* other = V.alloc_pd(ctx_);
    pds_.push_back(other);
    std::vector<char> foreign(4096);
    ibv_mr* foreign_mr = Mr(foreign.data(), foreign.size(), IBV_ACCESS_LOCAL_WRITE, other);
    const ibv_sge in_foreign{uint64_t(uintptr_t(foreign.data())), 64, foreign_mr->lkey};
    // When the sender's own SGE is bad, nothing reaches the peer and its receive stays posted.
    // When the receiver's SGE is bad, both ends get an error: 64 bytes into a 32-byte receive give
    // a length error there and an invalid request at the sender.
    struct Case {
        const char* name;
        ibv_sge send;
        ibv_sge recv;
        ibv_wc_status send_status;
        ibv_wc_status recv_status;  // IBV_WC_GENERAL_ERR: no receive completion
    } cases[] = {
        {"send from an unknown key", Sge(0, 64, 0x7777), Sge(4096, 64), IBV_WC_LOC_PROT_ERR,
         IBV_WC_GENERAL_ERR},
        {"send past its region", Sge(mem_.size() - 8, 64), Sge(4096, 64), IBV_WC_LOC_PROT_ERR,
         IBV_WC_GENERAL_ERR},
        {"send from a region without access flags",
         ibv_sge{uint64_t(uintptr_t(ro.data())), 64, ro_mr->lkey}, Sge(4096, 64), IBV_WC_SUCCESS,
         IBV_WC_SUCCESS},
        {"receive into a region without local write", Sge(0, 64),
         ibv_sge{uint64_t(uintptr_t(ro.data())), 64, ro_mr->lkey}, IBV_WC_REM_OP_ERR,
         IBV_WC_LOC_PROT_ERR},
        {"receive too small", Sge(0, 64), Sge(4096, 32), IBV_WC_REM_INV_REQ_ERR,
         IBV_WC_LOC_LEN_ERR},
        {"send from a region of another protection domain", in_foreign, Sge(4096, 64),
         IBV_WC_LOC_PROT_ERR, IBV_WC_GENERAL_ERR},
        {"receive into a region of another protection domain", Sge(0, 64), in_foreign,
         IBV_WC_REM_OP_ERR, IBV_WC_LOC_PROT_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair p = Connected();
        // The receive is there before the send, so the result depends on the SGEs alone and never
        // on waiting for a receive.
        ASSERT_EQ(PostRecv(p.b, 2, c.recv), 0);
        ASSERT_EQ(PostSend(p.a, 1, c.send, 5), 0);
        const auto tx = Poll(scq_, 1);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].status, c.send_status);
        const auto rx = Poll(rcq_, 1);
        if (c.recv_status == IBV_WC_GENERAL_ERR) {
            // The receive request is still posted; the flush of the
            // receiver's teardown is not part of the case.
            EXPECT_TRUE(rx.empty());
        } else {
            ASSERT_EQ(rx.size(), 1u);
            EXPECT_EQ(rx[0].status, c.recv_status);
            EXPECT_EQ(rx[0].wr_id, 2u);
        }
    }
}

TEST_F(SoftVerbsTest, FullSendQueueGivesEnomemUntilCompletionsArePolled) {
    // A send depth of 4, so that the four sends below fill the queue and a fifth has no slot.
    const Pair p = Connected(4, 16);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(PostSend(p.a, i, Sge(0, 8), i), 0);  // the peer has no receives
    ibv_sge s = Sge(0, 8);
    ibv_send_wr w = SendWr(99, IBV_WR_SEND, &s);
    ibv_send_wr* bad = nullptr;
    EXPECT_EQ(V.post_send(p.a, &w, &bad), ENOMEM);
    EXPECT_EQ(bad, &w);
    // The receives let the four sends through, but a send's slot is freed by polling its
    // completion, not by its delivery; the next post is therefore still refused.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(PostRecv(p.b, i, Sge(4096 + 64 * i, 64)), 0);
    EXPECT_EQ(V.post_send(p.a, &w, &bad), ENOMEM);  // done, but not polled yet
    ASSERT_EQ(Poll(rcq_, 4).size(), 4u);
    ASSERT_EQ(Poll(scq_, 4).size(), 4u);
    // All four receives are used up by now, so this send stays waiting for one until TearDown
    // destroys its queue pair.
    EXPECT_EQ(V.post_send(p.a, &w, &bad), 0);
}

TEST_F(SoftVerbsTest, UnsignaledSendsCompleteSilentlyAndHoldSlotsUntilALaterCompletion) {
    const Pair p = Connected(4, 16);
    // Eight receives, more than the sends below need, so no send waits for one and the send
    // queue's slots are the only limit.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(PostRecv(p.b, i, Sge(4096 + 64 * i, 64)), 0);
    // These take three of the four slots and give no completion when they succeed, so nothing can
    // be polled that would free them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostSend(p.a, i, Sge(0, 8), i, false), 0);
    EXPECT_EQ(Poll(rcq_, 3).size(), 3u);
    EXPECT_TRUE(Poll(scq_, 1).empty());
    ASSERT_EQ(PostSend(p.a, 3, Sge(0, 8), 3, true), 0);
    EXPECT_EQ(PostSend(p.a, 4, Sge(0, 8), 4, true),
              ENOMEM);  // three silent ones still hold their slots
    EXPECT_EQ(Poll(rcq_, 1).size(), 1u);
    // Polling this one completion retires request 3 and the three silent ones before it, so all
    // four slots are free again. Of the eight receives four were consumed, which leaves the count
    // at 4.
    const auto tx = Poll(scq_, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].wr_id, 3u);
    EXPECT_EQ(qk_soft::GetCounts().posted, 4u);  // b's four receives left
    EXPECT_EQ(PostSend(p.a, 4, Sge(0, 8), 4, true), 0);
}

TEST_F(SoftVerbsTest, SendWaitsForAPostedReceiveAsLongAsItTakes) {
    qk_soft::SetClock(TestNow);
    qk_soft::SetRetryTime(1000);
    const Pair p = Connected();
    ASSERT_EQ(PostSend(p.a, 1, Sge(0, 16), 77), 0);
    // Time moves 4 seconds in all against a retry time of 1 ms. That time is for a peer that does
    // not answer; a peer that is there but has no receive posted falls under rnr_retry instead.
    for (int i = 0; i < 4; ++i) {
        g_now += 1000000;  // far past any retry time: rnr_retry 7 waits for ever
        EXPECT_TRUE(Poll(scq_, 1, 1).empty());
        EXPECT_TRUE(Poll(rcq_, 1, 1).empty());
    }
    ASSERT_EQ(PostRecv(p.b, 2, Sge(4096, 64)), 0);
    const auto rx = Poll(rcq_, 1);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].imm_data, htonl(77));
    const auto tx = Poll(scq_, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].status, IBV_WC_SUCCESS);
}

// Adds what XRC needs: a domain named by a file, shared receive queues in it, and queue pairs that
// either send or receive. The makers record what they create in the base fixture's lists, so the
// same TearDown covers them.
class SoftXrcTest : public SoftVerbsTest {
protected:
    ibv_xrcd* Xrcd(const std::string& path) {
        // Creates the file if it is not there and opens it otherwise, so a second call with the
        // same path reaches the same file and with it the same domain.
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0440);
        EXPECT_GE(fd, 0);
        ibv_xrcd_init_attr a{};
        a.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
        a.fd = fd;
        a.oflags = O_CREAT;
        ibv_xrcd* x = V.open_xrcd(ctx_, &a);
        // Closed at once: the descriptor only identifies the file while the domain is being
        // opened, and the tests go on using the domain without it.
        close(fd);
        EXPECT_NE(x, nullptr);
        if (x) xrcds_.push_back(x);
        return x;
    }
    // Receives taken from this queue complete on the cq given here, not on a queue of the
    // receiving queue pair, which has none. The comp_mask must name each of the extended fields
    // that is filled in.
    ibv_srq* Srq(ibv_xrcd* x, ibv_cq* cq, ibv_pd* pd = nullptr) {
        ibv_srq_init_attr_ex a{};
        a.attr.max_wr = 16;
        a.attr.max_sge = 2;
        a.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ |
                      IBV_SRQ_INIT_ATTR_PD;
        a.srq_type = IBV_SRQT_XRC;
        a.pd = pd ? pd : pd_;
        a.xrcd = x;
        a.cq = cq;
        ibv_srq* s = V.create_srq_ex(ctx_, &a);
        EXPECT_NE(s, nullptr);
        if (s) srqs_.push_back(s);
        return s;
    }
    // Given a domain but no protection domain, completion queues or capacities: it only takes
    // messages in and hands them to the shared receive queue that each message names.
    ibv_qp* Recv(ibv_xrcd* x) {
        ibv_qp_init_attr_ex a{};
        a.qp_type = IBV_QPT_XRC_RECV;
        a.comp_mask = IBV_QP_INIT_ATTR_XRCD;
        a.xrcd = x;
        ibv_qp* q = V.create_qp_ex(ctx_, &a);
        EXPECT_NE(q, nullptr);
        if (q) qps_.push_back(q);
        return q;
    }
    // Has no receive queue at all, so recv_cq stays null. The shared receive queue is not chosen
    // here but in each request.
    ibv_qp* Send() {
        ibv_qp_init_attr a{};
        a.send_cq = scq_;
        a.qp_type = IBV_QPT_XRC_SEND;
        a.cap.max_send_wr = 16;
        a.cap.max_send_sge = 2;
        ibv_qp* q = V.create_qp(pd_, &a);
        EXPECT_NE(q, nullptr);
        if (q) qps_.push_back(q);
        return q;
    }
    // The masks the transport moves its two XRC queue pairs with.
    static void ConnectXrc(ibv_qp* send, ibv_qp* recv) {
        // The two ends take opposite masks: the receive side gets the responder attributes but no
        // retry counts, the send side the retry counts but no responder attributes. The receive
        // side is at RTS before the send side leaves INIT, so it is ready when the first send
        // comes.
        ASSERT_EQ(ToInit(recv), 0);
        ASSERT_EQ(ToInit(send), 0);
        ASSERT_EQ(ToRtr(recv, send->qp_num), 0);
        ASSERT_EQ(ToRts(recv, false), 0);
        ASSERT_EQ(ToRtr(send, recv->qp_num, false), 0);
        ASSERT_EQ(ToRts(send), 0);
    }
    // Uses the request id as the immediate too, so a receive can be matched to its send. The SRQ
    // number is the receiver's, as get_srq_num gave it there.
    static int PostXrc(ibv_qp* q, uint64_t id, ibv_sge s, uint32_t srqn) {
        ibv_send_wr w = SendWr(id, IBV_WR_SEND_WITH_IMM, &s);
        w.imm_data = htonl(uint32_t(id));
        w.qp_type.xrc.remote_srqn = srqn;
        return Post(q, w);
    }
    static int PostSrq(ibv_srq* s, uint64_t id, ibv_sge sge) {
        ibv_recv_wr w = RecvWr(id, &sge);
        ibv_recv_wr* bad = nullptr;
        return V.post_srq_recv(s, &w, &bad);
    }
    // Holds the domain files. As a member it is destroyed after TearDown has run, when the domains
    // are closed already.
    moruk::tevo::test::TempDir dir_;
};

TEST_F(SoftXrcTest, RoutesByRemoteSrqnWithinTheReceiveQueuePairsDomain) {
    const std::string file = dir_.path() + "/xrc_domain";
    ibv_xrcd* x = Xrcd(file);
    ibv_xrcd* same = Xrcd(file);  // a second opening of the file: the same domain
    ibv_xrcd* other = Xrcd(dir_.path() + "/other_domain");
    ibv_cq* cq_a = Cq(8);
    ibv_cq* cq_b = Cq(8);
    ibv_cq* cq_o = Cq(8);
    // Queues a and b sit in the same domain through two separate openings of its file, while o is
    // in another; each has its own completion queue, so it is plain which of them took a message.
    ibv_srq* a = Srq(x, cq_a);
    ibv_srq* b = Srq(same, cq_b);
    ibv_srq* o = Srq(other, cq_o);
    uint32_t na = 0, nb = 0, no = 0;
    ASSERT_EQ(V.get_srq_num(a, &na), 0);
    ASSERT_EQ(V.get_srq_num(b, &nb), 0);
    ASSERT_EQ(V.get_srq_num(o, &no), 0);
    EXPECT_NE(na, nb);
    // SRQ numbers have to fit in 24 bits.
    EXPECT_LE(na, 0xffffffu);
    ibv_qp* recv = Recv(x);
    ibv_qp* send = Send();
    ConnectXrc(send, recv);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(PostSrq(a, 10 + i, Sge(4096 + 128 * i, 128)), 0);
        ASSERT_EQ(PostSrq(b, 20 + i, Sge(8192 + 128 * i, 128)), 0);
        ASSERT_EQ(PostSrq(o, 30 + i, Sge(12288 + 128 * i, 128)), 0);
    }
    // One connection feeds two queues in turn, b, a, b. The lengths 40, 50 and 60 then show that
    // each queue got its own messages, in order, and used its receives from the front.
    ASSERT_EQ(PostXrc(send, 1, Sge(0, 40), nb), 0);
    ASSERT_EQ(PostXrc(send, 2, Sge(0, 50), na), 0);
    ASSERT_EQ(PostXrc(send, 3, Sge(0, 60), nb), 0);
    const auto rb = Poll(cq_b, 2);
    ASSERT_EQ(rb.size(), 2u);
    EXPECT_EQ(rb[0].wr_id, 20u);
    EXPECT_EQ(rb[0].byte_len, 40u);
    EXPECT_EQ(rb[0].imm_data, htonl(1));
    EXPECT_EQ(rb[0].qp_num, recv->qp_num);  // the receive queue pair, not the SRQ
    EXPECT_EQ(rb[1].wr_id, 21u);
    EXPECT_EQ(rb[1].byte_len, 60u);
    const auto ra = Poll(cq_a, 1);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0].wr_id, 10u);
    EXPECT_EQ(ra[0].byte_len, 50u);
    ASSERT_EQ(Poll(scq_, 3).size(), 3u);

    // An SRQ of another domain is refused, and the sender breaks.
    ASSERT_EQ(PostXrc(send, 4, Sge(0, 8), no), 0);
    const auto tx = Poll(scq_, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].status, IBV_WC_REM_INV_REQ_ERR);
    EXPECT_TRUE(Poll(cq_o, 1).empty());
    EXPECT_EQ(State(send), IBV_QPS_ERR);
    EXPECT_EQ(V.close_xrcd(x), EBUSY);  // its SRQ and queue pair still live
}

// A reset receive queue pair's unpolled receives go back to the shared
// receive queue they came from, as a driver's clean frees them there.
TEST_F(SoftXrcTest, AResetReceiveQueuePairGivesItsUnpolledReceivesBackToTheSrq) {
    ibv_xrcd* x = Xrcd(dir_.path() + "/xrc_domain");
    ibv_cq* cq = Cq(8);
    ibv_srq* srq = Srq(x, cq);
    uint32_t n = 0;
    ASSERT_EQ(V.get_srq_num(srq, &n), 0);
    ibv_qp* recv = Recv(x);
    ibv_qp* send = Send();
    ConnectXrc(send, recv);
    // The only receive in the queue. The second send further down can be delivered only if this
    // one comes back.
    ASSERT_EQ(PostSrq(srq, 10, Sge(4096, 128)), 0);
    ASSERT_EQ(PostXrc(send, 1, Sge(0, 40), n), 0);
    ASSERT_EQ(Poll(scq_, 1).size(), 1u);  // delivered; its receive completion waits unpolled
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RESET;
    ASSERT_EQ(V.modify_qp(recv, &a, IBV_QP_STATE), 0);
    // The send has been polled, so the one request still counted is the receive, back in the
    // shared queue although a message had already been put into it.
    EXPECT_EQ(qk_soft::GetCounts().posted, 1u);
    EXPECT_TRUE(Poll(cq, 1).empty());
    // A new connection takes the place of the reset one. It gets the same receive, wr_id 10, now
    // with 50 bytes where the dropped completion would have said 40.
    ibv_qp* recv2 = Recv(x);
    ibv_qp* send2 = Send();
    ConnectXrc(send2, recv2);
    ASSERT_EQ(PostXrc(send2, 2, Sge(0, 50), n), 0);
    const auto rx = Poll(cq, 1);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].wr_id, 10u);
    EXPECT_EQ(rx[0].byte_len, 50u);
    EXPECT_EQ(rx[0].qp_num, recv2->qp_num);
    ASSERT_EQ(Poll(scq_, 1).size(), 1u);
}

// Over XRC the responder's protection domain is that of the SRQ the read
// names, which must be in the receive QP's domain.
TEST_F(SoftXrcTest, ReadsNameAnSrqWhoseDomainAndProtectionDomainAreChecked) {
    ibv_xrcd* x = Xrcd(dir_.path() + "/d");
    ibv_xrcd* y = Xrcd(dir_.path() + "/e");
    ibv_pd* other = V.alloc_pd(ctx_);
    pds_.push_back(other);
    ibv_cq* cq = Cq(4);
    uint32_t good = 0, foreign_pd = 0, foreign_domain = 0;
    // Three queues that each differ in one respect: in the receive queue pair's domain with the
    // region's protection domain, in that domain with another protection domain, and in another
    // domain altogether.
    ASSERT_EQ(V.get_srq_num(Srq(x, cq), &good), 0);
    ASSERT_EQ(V.get_srq_num(Srq(x, cq, other), &foreign_pd), 0);
    ASSERT_EQ(V.get_srq_num(Srq(y, cq), &foreign_domain), 0);
    std::vector<char> far(256, 'x');
    ibv_mr* far_mr = Mr(far.data(), far.size(), kRead);
    // A wrong protection domain is an access error, because the queue was found but its domain
    // does not cover the key. A wrong XRC domain is an invalid request, as for sends.
    const struct {
        uint32_t srqn;
        ibv_wc_status want;
    } cases[] = {{good, IBV_WC_SUCCESS},
                 {foreign_pd, IBV_WC_REM_ACCESS_ERR},
                 {foreign_domain, IBV_WC_REM_INV_REQ_ERR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srqn);
        ibv_qp* recv = Recv(x);
        ibv_qp* send = Send();
        ConnectXrc(send, recv);
        ibv_sge local = Sge(0, 256);
        ibv_send_wr w = SendWr(4, IBV_WR_RDMA_READ, &local);
        w.wr.rdma.remote_addr = uint64_t(uintptr_t(far.data()));
        w.wr.rdma.rkey = far_mr->rkey;
        // A read takes nothing from the queue it names, so none of them has a receive posted; the
        // number only picks whose protection domain the key is checked in.
        w.qp_type.xrc.remote_srqn = c.srqn;
        memset(At(0), 0, 256);
        ASSERT_EQ(Post(send, w), 0);
        const auto tx = Poll(scq_, 1);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].status, c.want);
        // Compares two truths: the buffer holds the far bytes exactly when the read was allowed,
        // so a refused read that still copied data would fail here.
        EXPECT_EQ(std::string(At(0), 256) == std::string(256, 'x'), c.want == IBV_WC_SUCCESS);
    }
}

TEST_F(SoftXrcTest, AnXrcdOpenedWithoutAFileIsItsOwnDomain) {
    ibv_xrcd_init_attr attr{};
    attr.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    // No file to share, so the two openings below, though made from the very same attributes, give
    // two separate domains.
    attr.fd = -1;
    attr.oflags = O_CREAT;
    ibv_xrcd* x = V.open_xrcd(ctx_, &attr);
    ASSERT_NE(x, nullptr);
    xrcds_.push_back(x);
    ibv_xrcd* y = V.open_xrcd(ctx_, &attr);
    ASSERT_NE(y, nullptr);
    xrcds_.push_back(y);
    ibv_srq* s = Srq(y, Cq(4));
    uint32_t n = 0;
    ASSERT_EQ(V.get_srq_num(s, &n), 0);
    ibv_qp* recv = Recv(x);
    ibv_qp* send = Send();
    ConnectXrc(send, recv);
    // Posted so that an empty queue cannot be the reason why the send fails.
    ASSERT_EQ(PostSrq(s, 1, Sge(4096, 64)), 0);
    ASSERT_EQ(PostXrc(send, 1, Sge(0, 8), n), 0);
    const auto tx = Poll(scq_, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].status, IBV_WC_REM_INV_REQ_ERR);
}

TEST_F(SoftXrcTest, StateChangesCheckTheirAttributeMasks) {
    ibv_qp* rc = Rc();
    ibv_qp* peer = Rc();
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.port_num = 1;
    // A refused change leaves the state as it was, so the calls that follow all start from RESET
    // until ToInit succeeds, and later refusals start from the state reached last.
    EXPECT_EQ(V.modify_qp(rc, &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX),
              EINVAL);  // no port
    EXPECT_EQ(V.modify_qp(rc, &a,
                          IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT |
                              IBV_QP_DEST_QPN),
              EINVAL);  // a bit this transition does not take
    // The mask is right this time and the value is wrong: the device has port 1 only.
    a.port_num = 2;
    EXPECT_EQ(
        V.modify_qp(rc, &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT),
        EINVAL);
    EXPECT_EQ(ToRtr(rc, peer->qp_num), EINVAL);  // RESET to RTR
    EXPECT_EQ(State(rc), IBV_QPS_RESET);
    EXPECT_EQ(PostRecv(rc, 1, Sge(0, 8)), EINVAL);  // nothing is posted in RESET
    ASSERT_EQ(ToInit(rc), 0);
    EXPECT_EQ(ToRtr(rc, peer->qp_num, false), EINVAL);  // RC needs the responder's attributes
    EXPECT_EQ(ToRtr(rc, 0xfffff0), EINVAL);             // no such peer
    EXPECT_EQ(ToRtr(rc, 0x1000000), EINVAL);            // not 24 bits
    EXPECT_EQ(ToRts(rc), EINVAL);                       // INIT to RTS
    EXPECT_EQ(PostSend(rc, 1, Sge(0, 8), 0), EINVAL);   // sends need RTS
    ASSERT_EQ(ToRtr(rc, peer->qp_num), 0);
    EXPECT_EQ(ToRts(rc, false), EINVAL);  // RC needs retry counts and read depth
    ASSERT_EQ(ToRts(rc), 0);
    EXPECT_EQ(State(rc), IBV_QPS_RTS);

    // XRC: the send side at RTR without the responder's attributes, the
    // receive side at RTS without retry counts.
    ibv_qp* recv = Recv(Xrcd(dir_.path() + "/d"));
    ibv_qp* send = Send();
    ASSERT_EQ(ToInit(recv), 0);
    ASSERT_EQ(ToInit(send), 0);
    // The same mask that RC needs is one too many here: attributes a transition does not take are
    // refused, not ignored. The calls below check the same for the receive side, in both
    // directions.
    EXPECT_EQ(ToRtr(send, recv->qp_num), EINVAL);
    ASSERT_EQ(ToRtr(send, recv->qp_num, false), 0);
    EXPECT_EQ(ToRtr(recv, send->qp_num, false), EINVAL);
    ASSERT_EQ(ToRtr(recv, send->qp_num), 0);
    EXPECT_EQ(ToRts(recv), EINVAL);
    ASSERT_EQ(ToRts(recv, false), 0);
    ASSERT_EQ(ToRts(send), 0);

    // The error and reset states need nothing but the state bit, and RESET brings the queue pair
    // back to the start, from where it can be set up again.
    ibv_qp_attr err{};
    err.qp_state = IBV_QPS_ERR;
    ASSERT_EQ(V.modify_qp(rc, &err, IBV_QP_STATE), 0);
    EXPECT_EQ(State(rc), IBV_QPS_ERR);
    ibv_qp_attr reset{};
    reset.qp_state = IBV_QPS_RESET;
    ASSERT_EQ(V.modify_qp(rc, &reset, IBV_QP_STATE), 0);
    ASSERT_EQ(ToInit(rc), 0);  // and round again
}

TEST_F(SoftVerbsTest, ErrorStateFlushesEveryQueuedRequest) {
    const Pair p = Connected();
    ASSERT_EQ(PostSend(p.a, 1, Sge(0, 8), 0), 0);         // waits: b has no receive
    ASSERT_EQ(PostSend(p.a, 2, Sge(0, 8), 0, false), 0);  // flushed with a completion all the same
    ASSERT_EQ(PostRecv(p.a, 3, Sge(4096, 64)), 0);
    ASSERT_EQ(PostRecv(p.a, 4, Sge(4160, 64)), 0);
    // No completion yet, so the flushes polled below come from the change of state and not from
    // the sends themselves.
    EXPECT_TRUE(Poll(scq_, 1, 2).empty());
    ibv_qp_attr err{};
    err.qp_state = IBV_QPS_ERR;
    ASSERT_EQ(V.modify_qp(p.a, &err, IBV_QP_STATE), 0);
    ASSERT_EQ(PostSend(p.a, 5, Sge(0, 8), 0), 0);  // posts in ERR are flushed too
    const auto tx = Poll(scq_, 3);
    ASSERT_EQ(tx.size(), 3u);
    const auto rx = Poll(rcq_, 2);
    ASSERT_EQ(rx.size(), 2u);
    // The sends were numbered 1, 2 and 5, so the third completion is compared with 5 while want
    // stands at 3. The order is that of posting, with the send posted after the error last.
    uint64_t want = 1;
    for (const ibv_wc& wc : tx) {
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
        EXPECT_EQ(wc.wr_id, want == 3 ? 5 : want);
        ++want;
    }
    EXPECT_EQ(rx[0].wr_id, 3u);
    EXPECT_EQ(rx[1].wr_id, 4u);
    EXPECT_EQ(rx[0].status, IBV_WC_WR_FLUSH_ERR);
    // Polling the flushes has retired all five requests, the unsignaled one among them.
    EXPECT_EQ(qk_soft::GetCounts().posted, 0u);
}

TEST_F(SoftVerbsTest, RaisedAsyncEventsReachTheEventFdAndTheirObjects) {
    const Pair p = Connected();
    ibv_async_event ev{};
    // With no event waiting the call returns at once instead of blocking, so a caller can drain
    // events until it sees EAGAIN.
    EXPECT_EQ(V.get_async_event(ctx_, &ev), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The descriptor is readable as long as events are queued: not before the first is raised, and
    // no longer once the third has been taken.
    pollfd pfd{ctx_->async_fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);

    ASSERT_EQ(qk_soft::RaiseEvent(ctx_, IBV_EVENT_QP_FATAL, p.a), 0);
    ASSERT_EQ(qk_soft::RaiseEvent(ctx_, IBV_EVENT_GID_CHANGE, nullptr), 0);
    ASSERT_EQ(qk_soft::RaiseEvent(ctx_, IBV_EVENT_CQ_ERR, rcq_), 0);
    // A queue pair event needs its queue pair. The refused call queues nothing, or a fourth event
    // would still make the descriptor readable below.
    EXPECT_EQ(qk_soft::RaiseEvent(ctx_, IBV_EVENT_QP_FATAL, nullptr), EINVAL);
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    ASSERT_EQ(V.get_async_event(ctx_, &ev), 0);
    EXPECT_EQ(ev.event_type, IBV_EVENT_QP_FATAL);
    EXPECT_EQ(ev.element.qp, p.a);
    // The fatal event moved only its own queue pair; the peer stays at RTS until the device event
    // further down.
    EXPECT_EQ(State(p.a), IBV_QPS_ERR);
    EXPECT_EQ(State(p.b), IBV_QPS_RTS);
    // Every event taken is acknowledged, or it would stay in the unacked count.
    V.ack_async_event(&ev);
    ASSERT_EQ(V.get_async_event(ctx_, &ev), 0);
    EXPECT_EQ(ev.event_type, IBV_EVENT_GID_CHANGE);
    EXPECT_EQ(ev.element.port_num, 1);
    V.ack_async_event(&ev);
    ASSERT_EQ(V.get_async_event(ctx_, &ev), 0);
    EXPECT_EQ(ev.event_type, IBV_EVENT_CQ_ERR);
    EXPECT_EQ(ev.element.cq, rcq_);
    V.ack_async_event(&ev);
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    // The broken queue takes nothing more.
    ASSERT_EQ(PostRecv(p.b, 1, Sge(4096, 64)), 0);
    ASSERT_EQ(PostSend(p.b, 2, Sge(0, 8), 0), 0);  // to a.. which is in ERR: b waits
    EXPECT_TRUE(Poll(rcq_, 1, 2).empty());

    ASSERT_EQ(qk_soft::RaiseEvent(ctx_, IBV_EVENT_DEVICE_FATAL, nullptr), 0);
    EXPECT_EQ(State(p.b), IBV_QPS_ERR);
    ASSERT_EQ(V.get_async_event(ctx_, &ev), 0);
    EXPECT_EQ(ev.event_type, IBV_EVENT_DEVICE_FATAL);
    V.ack_async_event(&ev);
    EXPECT_STRNE(V.event_type_str(IBV_EVENT_DEVICE_FATAL), V.event_type_str(IBV_EVENT_QP_FATAL));
    // Run for its rounds, not its result: b's requests were flushed by the device event and their
    // completions are taken off the queue.
    Poll(scq_, 4, 2);  // the flushes of b
}

TEST_F(SoftVerbsTest, AFullCompletionQueueLosesTheEntryAndRaisesCqErr) {
    // Room for two entries and three receives to complete. Both ends receive into it but send into
    // the normal queue, so the overflow touches receives only.
    ibv_cq* small = Cq(2);
    Pair p{Rc(16, 16, scq_, small), Rc(16, 16, scq_, small)};
    Connect(p.a, p.b);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostRecv(p.b, i, Sge(4096 + 64 * i, 64)), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostSend(p.a, i, Sge(0, 8), i), 0);
    // All three sends succeed: the third message was delivered, and only its receive completion
    // had no room.
    ASSERT_EQ(Poll(scq_, 3).size(), 3u);
    ibv_async_event ev{};
    ASSERT_EQ(V.get_async_event(ctx_, &ev), 0);
    EXPECT_EQ(ev.event_type, IBV_EVENT_CQ_ERR);
    EXPECT_EQ(ev.element.cq, small);
    V.ack_async_event(&ev);
    // The two entries that came before the overflow can still be polled, with ids 0 and 1; the one
    // that is lost is the newest.
    const auto rx = Poll(small, 3);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].wr_id, 1u);
    ibv_wc crafted{};
    crafted.wr_id = 42;
    // Goes into the send queue, which did not overflow and so still takes entries; the other one
    // is broken by now.
    ASSERT_EQ(qk_soft::InjectCompletion(scq_, crafted), 0);
    EXPECT_EQ(V.create_cq(ctx_, 0, nullptr, nullptr, 0), nullptr);
    const auto got = Poll(scq_, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wr_id, 42u);
}

TEST_F(SoftVerbsTest, InjectedFaultsFailTheNextCallOrCompletion) {
    qk_soft::FailNext(qk_soft::Call::kCreateQp, ENOMEM);
    ibv_qp_init_attr qa{};
    qa.send_cq = scq_;
    qa.recv_cq = rcq_;
    qa.qp_type = IBV_QPT_RC;
    qa.cap.max_send_wr = 4;
    // Cleared so that an old ENOMEM cannot pass for the injected one.
    errno = 0;
    EXPECT_EQ(V.create_qp(pd_, &qa), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    qk_soft::FailNext(qk_soft::Call::kRegMr, EFAULT);
    EXPECT_EQ(V.reg_mr(pd_, At(0), 64, 0), nullptr);
    EXPECT_EQ(errno, EFAULT);
    // The injected fault is used up by the call before, so this failure is the registration's own
    // rule and not a leftover.
    EXPECT_EQ(V.reg_mr(pd_, At(0), 64, IBV_ACCESS_REMOTE_WRITE),
              nullptr);  // remote write needs local write
    ibv_qp* q = Rc();
    qk_soft::FailNext(qk_soft::Call::kModifyQp, EPERM);
    // The same call twice: the fault hits the first, and the second goes through because the queue
    // pair was left in RESET.
    EXPECT_EQ(ToInit(q), EPERM);
    EXPECT_EQ(ToInit(q), 0);
    const Pair p = Connected();
    ASSERT_EQ(PostRecv(p.b, 1, Sge(4096, 64)), 0);
    // Armed after the receive is posted, directly before the send that is meant to fail.
    qk_soft::FailNext(qk_soft::Call::kPost, EAGAIN);
    EXPECT_EQ(PostSend(p.a, 1, Sge(0, 8), 0), EAGAIN);
    qk_soft::FailNext(qk_soft::Call::kAllocPd, ENOMEM);
    errno = 0;
    EXPECT_EQ(V.alloc_pd(ctx_), nullptr);
    EXPECT_EQ(errno, ENOMEM);

    for (ibv_wc_status st : {IBV_WC_LOC_PROT_ERR, IBV_WC_WR_FLUSH_ERR, IBV_WC_RETRY_EXC_ERR,
                             IBV_WC_RNR_RETRY_EXC_ERR}) {
        SCOPED_TRACE(st);
        const Pair f = Connected();
        ASSERT_EQ(PostRecv(f.b, 1, Sge(4096, 64)), 0);
        // The send is accepted and fails only as a completion. The receive waiting at the other
        // end is not used, since a request that ends this way is never delivered.
        qk_soft::CompleteNextWith(st);
        ASSERT_EQ(PostSend(f.a, 9, Sge(0, 8), 0), 0);
        const auto tx = Poll(scq_, 1);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].status, st);
        EXPECT_EQ(tx[0].wr_id, 9u);
        EXPECT_EQ(State(f.a), IBV_QPS_ERR);
        EXPECT_TRUE(Poll(rcq_, 1).empty());
        ibv_qp_attr reset{};
        reset.qp_state = IBV_QPS_RESET;
        ASSERT_EQ(V.modify_qp(f.b, &reset, IBV_QP_STATE),
                  0);  // drops the receive without a completion
    }
}

TEST_F(SoftVerbsTest, DelayedDroppedAndUnansweredDeliveries) {
    qk_soft::SetClock(TestNow);
    // 5000 microseconds on the test's clock, the limit that both the lost send and the vanished
    // peer run into below.
    qk_soft::SetRetryTime(5000);
    const Pair p = Connected();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(PostRecv(p.b, i, Sge(4096 + 64 * i, 64)), 0);
    qk_soft::DelayNextDelivery(3);
    ASSERT_EQ(PostSend(p.a, 1, Sge(0, 8), 0), 0);
    // Each call here is a single round, so the three empty polls use up the delay of three and the
    // fourth delivers. More rounds per call would blur the count.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Poll(rcq_, 1, 1).empty()) << i;
    EXPECT_EQ(Poll(rcq_, 1, 1).size(), 1u);
    ASSERT_EQ(Poll(scq_, 1).size(), 1u);

    qk_soft::DropNextDelivery();
    ASSERT_EQ(PostSend(p.a, 2, Sge(0, 8), 0), 0);
    EXPECT_TRUE(Poll(scq_, 1, 1).empty());  // the first try starts the retry time
    // 4999 microseconds after the first try the send is still pending; one more makes 5000 and
    // ends it, so the limit itself already counts as passed.
    g_now += 4999;
    EXPECT_TRUE(Poll(scq_, 1, 1).empty());
    g_now += 1;
    auto tx = Poll(scq_, 1, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].status, IBV_WC_RETRY_EXC_ERR);
    // The dropped message never arrived, so the second receive is still unused.
    EXPECT_TRUE(Poll(rcq_, 1).empty());

    // A vanished peer: nobody answers, so the send gives up after the retry time.
    const Pair v = Connected();
    ASSERT_EQ(V.destroy_qp(v.b), 0);
    qps_.erase(std::find(qps_.begin(), qps_.end(), v.b));
    // Posting to a peer that is gone still succeeds, and the failure comes later as a completion.
    // The first poll makes the first try, from which the 5000 microseconds run.
    ASSERT_EQ(PostSend(v.a, 3, Sge(0, 8), 0), 0);
    EXPECT_TRUE(Poll(scq_, 1, 1).empty());
    g_now += 5000;
    tx = Poll(scq_, 1, 1);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].status, IBV_WC_RETRY_EXC_ERR);
    EXPECT_EQ(State(v.a), IBV_QPS_ERR);
}

// Whatever reaches the service socket, the process goes on: a message of a
// wrong length or kind closes that connection and nothing else.
TEST_F(SoftVerbsTest, MalformedWireMessagesCloseTheirConnectionOnly) {
    const Pair p = Connected();
    char path[108] = {};
    // The registry has a link for each queue pair, named by its number and pointing to the socket
    // of the process that owns it. readlink adds no terminator, so the zeroed buffer and the byte
    // held back keep the path a valid string.
    ASSERT_GT(readlink(("/sys/class/.softverbs/qp-" + std::to_string(p.a->qp_num)).c_str(), path,
                       sizeof(path) - 1),
              0);
    // A message starts with a 4-byte length and a type byte after it. The first two cases have a
    // bad length with a type of 1, the last a plausible length, 128, with an unknown type.
    const struct {
        const char* name;
        uint32_t len;
        uint8_t type;
    } cases[] = {{"shorter than a head", 3, 1},
                 {"longer than any message", 0xffffffffu, 1},
                 {"unknown kind", 128, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path, strlen(path));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        char msg[128] = {};
        memcpy(msg, &c.len, 4);
        msg[4] = char(c.type);
        // All 128 bytes are sent in each case, whatever the length field claims.
        ASSERT_EQ(write(fd, msg, sizeof(msg)), ssize_t(sizeof(msg)));
        char b;
        // Zero bytes means the other end closed the connection. The read blocks until that
        // happens, so a service that kept the connection open would hang the test here.
        EXPECT_EQ(read(fd, &b, 1), 0);  // closed by the service
        close(fd);
    }
    // A normal send after the three bad connections, over a queue pair of the same process, shows
    // that the rest goes on working.
    ASSERT_EQ(PostRecv(p.b, 1, Sge(4096, 64)), 0);
    ASSERT_EQ(PostSend(p.a, 2, Sge(0, 8), 0), 0);
    EXPECT_EQ(Poll(rcq_, 1).size(), 1u);
    EXPECT_EQ(Poll(scq_, 1).size(), 1u);
}

TEST_F(SoftVerbsTest, CountsFollowLiveObjectsAndPostedRequests) {
    // What SetUp alone has made; the numbers below build on it.
    const qk_soft::Counts before = qk_soft::GetCounts();
    EXPECT_EQ(before.contexts, 1);
    EXPECT_EQ(before.pds, 1);
    EXPECT_EQ(before.mrs, 1);
    EXPECT_EQ(before.cqs, 2);
    const Pair p = Connected();
    ASSERT_EQ(PostRecv(p.b, 1, Sge(4096, 64)), 0);
    ASSERT_EQ(PostRecv(p.b, 2, Sge(4160, 64)), 0);
    ASSERT_EQ(PostSend(p.a, 3, Sge(0, 8), 0), 0);
    qk_soft::Counts c = qk_soft::GetCounts();
    EXPECT_EQ(c.qps, 2);
    // Two receives and one send, with no queue polled yet, so nothing has been retired.
    EXPECT_EQ(c.posted, 3u);
    // Each parent refuses to go while something made from it is alive, and the refusal changes
    // nothing: TearDown still releases all three.
    EXPECT_EQ(V.dealloc_pd(pd_), EBUSY);
    EXPECT_EQ(V.destroy_cq(scq_), EBUSY);
    EXPECT_EQ(V.close_device(ctx_), EBUSY);
    Poll(rcq_, 1);
    Poll(scq_, 1);
    // The send is retired by its polled completion and the first receive by being consumed, which
    // leaves the second receive.
    EXPECT_EQ(qk_soft::GetCounts().posted, 1u);
}

// ---- two processes ------------------------------------------------------------

// Moves a queue pair to RTS against dest with the masks the transport uses:
// an RC one, an XRC send one (xrc_send) or an XRC receive one (responder
// attributes at RTR, no retry counts at RTS).
int ConnectRc(ibv_qp* qp, uint32_t dest, bool xrc_send = false) {
    // The receive kind is read from the queue pair itself, the send kind comes from the caller.
    // The result is 0 or the errno of the first step that failed, with later steps not tried.
    const bool xrc_recv = qp->qp_type == IBV_QPT_XRC_RECV;
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.port_num = 1;
    a.qp_access_flags = IBV_ACCESS_REMOTE_READ;
    if (int r = V.modify_qp(qp, &a,
                            IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT))
        return r;
    // Starts from zero again, so nothing from the step before carries over into this one.
    a = ibv_qp_attr{};
    a.qp_state = IBV_QPS_RTR;
    a.dest_qp_num = dest;
    a.path_mtu = IBV_MTU_1024;
    a.max_dest_rd_atomic = 16;
    a.min_rnr_timer = 12;
    a.ah_attr.port_num = 1;
    const int rd = xrc_send ? 0 : IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC;
    if (int r = V.modify_qp(
            qp, &a,
            IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN | rd))
        return r;
    a = ibv_qp_attr{};
    a.qp_state = IBV_QPS_RTS;
    a.timeout = 14;
    a.retry_cnt = 7;
    a.rnr_retry = 7;
    a.max_rd_atomic = 16;
    const int retry = xrc_recv ? 0 : IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC;
    return V.modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN | retry);
}

// Polls for work the other process does, for at most 30 s of wall time.
int PollOne(ibv_cq* cq, ibv_wc* wc) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Reads the clock only after 64 empty polls and gives up the processor in between, so the
        // other process can run even on one core. Returns 1 with an entry, a negative number on a
        // failed poll, or 0 when time ran out; callers accept only 1.
        for (int i = 0; i < 64; ++i) {
            const int n = V.poll_cq(cq, 1, wc);
            if (n != 0) return n;
        }
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 30) return 0;
    }
}

// Sent as raw bytes between a process and its fork, which share one layout, so no encoding is
// needed. It carries what the other side needs to connect and to read this side's memory.
struct Peer {
    uint32_t qpn;
    uint32_t rkey;
    uint64_t addr;
};

// One process's end: a device, a queue pair and 8 KiB of registered memory
// filled with one letter; Open swaps Peer records over the socket.
struct Side {
    // All handles start as null, so Close also works after an Open that stopped half way.
    ibv_device** list = nullptr;
    ibv_context* ctx = nullptr;
    ibv_pd* pd = nullptr;
    ibv_cq* cq = nullptr;
    ibv_mr* mr = nullptr;
    ibv_qp* qp = nullptr;
    std::vector<char> mem;
    Peer them{};

    // 0, or the step that failed.
    int Open(int dev, char fill, int sock, bool first) {
        int n = 0;
        list = V.get_device_list(&n);
        // Failures are numbered from 10 so that they stay readable as a child's exit status, where
        // 0 means that all went well.
        if (list == nullptr || n < 2) return 10;
        ctx = V.open_device(list[dev]);
        // Each step is skipped if what it needs is missing, so a single check further down catches
        // a failure anywhere in the chain.
        pd = ctx ? V.alloc_pd(ctx) : nullptr;
        cq = ctx ? V.create_cq(ctx, 16, nullptr, nullptr, 0) : nullptr;
        mem.assign(8192, fill);
        mr = pd ? V.reg_mr(pd, mem.data(), mem.size(), kRead) : nullptr;
        ibv_qp_init_attr qa{};
        qa.send_cq = cq;
        qa.recv_cq = cq;
        qa.qp_type = IBV_QPT_RC;
        qa.cap = {8, 8, 2, 2, 0};
        qp = pd && cq ? V.create_qp(pd, &qa) : nullptr;
        if (mr == nullptr || qp == nullptr) return 11;
        const Peer me{qp->qp_num, mr->rkey, uint64_t(uintptr_t(mem.data()))};
        // One side writes and then reads, the other reads and then writes, so the two calls of
        // Open must be given opposite values of first.
        const bool ok = first ? write(sock, &me, sizeof(me)) == sizeof(me) &&
                                    read(sock, &them, sizeof(them)) == sizeof(them)
                              : read(sock, &them, sizeof(them)) == sizeof(them) &&
                                    write(sock, &me, sizeof(me)) == sizeof(me);
        if (!ok || them.qpn == me.qpn) return 12;  // numbers are unique across the processes
        // Connects only after the swap, when the far queue pair is known to exist, as its owner
        // created it before sending its number.
        return ConnectRc(qp, them.qpn) == 0 ? 0 : 13;
    }
    int Post(uint64_t id, ibv_wr_opcode op, size_t off, uint32_t len, uint64_t raddr = 0,
             uint32_t rkey = 0) {
        // Serves sends and reads alike: the remote address and key are left at 0 for a send, and
        // the immediate is always set but reaches the peer only with an opcode that carries one.
        ibv_sge s{uint64_t(uintptr_t(mem.data() + off)), len, mr->lkey};
        ibv_send_wr w{};
        w.wr_id = id;
        w.sg_list = &s;
        w.num_sge = 1;
        w.opcode = op;
        w.send_flags = IBV_SEND_SIGNALED;
        w.imm_data = htonl(0x1234);
        w.wr.rdma.remote_addr = raddr;
        w.wr.rdma.rkey = rkey;
        ibv_send_wr* bad = nullptr;
        return V.post_send(qp, &w, &bad);
    }
    // One receive of len bytes at off of this side's memory.
    int Receive(uint64_t id, size_t off, uint32_t len) {
        ibv_sge s{uint64_t(uintptr_t(mem.data() + off)), len, mr->lkey};
        ibv_recv_wr w{};
        w.wr_id = id;
        w.sg_list = &s;
        w.num_sge = 1;
        ibv_recv_wr* bad = nullptr;
        return V.post_recv(qp, &w, &bad);
    }
    // Every count of the process at zero afterwards.
    bool Close() {
        // The results are not looked at here; an object that refused to go shows up in the counts
        // instead. The order is the same as in the fixture's TearDown, users first.
        if (qp) V.destroy_qp(qp);
        if (mr) V.dereg_mr(mr);
        if (cq) V.destroy_cq(cq);
        if (pd) V.dealloc_pd(pd);
        if (ctx) V.close_device(ctx);
        if (list) V.free_device_list(list);
        const qk_soft::Counts c = qk_soft::GetCounts();
        return c.qps + c.mrs + c.cqs + c.pds + c.contexts == 0 && c.posted == 0;
    }
};

// The child: the far end of one RC connection, run between fork and _exit.
int ChildSide(int sock) {
    // Each step that can fail returns its own number, which becomes the exit status, so the
    // parent's message tells how far the child came.
    Side me;
    if (int r = me.Open(1, 'c', sock, true)) return r;
    // Posted before the ready byte goes out, so the parent's send finds it waiting.
    if (me.Receive(5, 4096, 256) != 0) return 14;
    char ready = 1;
    if (write(sock, &ready, 1) != 1) return 15;
    // Take the parent's send, then read 1000 bytes of the parent's memory.
    ibv_wc wc{};
    if (PollOne(me.cq, &wc) != 1 || wc.status != IBV_WC_SUCCESS || wc.wr_id != 5 ||
        wc.imm_data != htonl(0x1234) || std::string(me.mem.data() + 4096, 5) != "hello")
        return 16;
    // Overwrites the first 1000 bytes of this side's memory with the parent's 'p', so the parent
    // must read elsewhere to find 'c'.
    if (me.Post(6, IBV_WR_RDMA_READ, 0, 1000, me.them.addr + 100, me.them.rkey) != 0) return 17;
    if (PollOne(me.cq, &wc) != 1 || wc.status != IBV_WC_SUCCESS || wc.wr_id != 6 ||
        wc.byte_len != 1000 || std::string(me.mem.data(), 1000) != std::string(1000, 'p'))
        return 18;
    // First tells the parent that the read is done, then stays alive until the parent has
    // finished, because the parent still reads this process's memory through the queue pair.
    if (write(sock, &ready, 1) != 1 || read(sock, &ready, 1) != 1)
        return 19;  // the parent is done with us
    return me.Close() ? 0 : 20;
}

// Forks a child that runs body on its end of a socket pair and gives its
// result as exit status; the parent gets the other end, and Wait the status.
struct Forked {
    // If the socket pair or the fork fails, pid stays -1, which the tests check before they go on.
    pid_t pid = -1;
    int sock = -1;
    explicit Forked(int (*body)(int)) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        pid = fork();  // before any verbs: no threads yet
        if (pid == 0) {
            // Drops the parent's end, so that the child sees the end of the stream once the parent
            // closes it.
            close(sv[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed parent
            // Leaves without running the exit handlers and destructors inherited from the test
            // process, and without returning into gtest's code.
            _exit(body(sv[1]));
        }
        close(sv[1]);
        sock = sv[0];
    }
    int Wait() {
        // Closed first, so a child still blocked in a read gets the end of the stream and exits
        // with its step number instead of keeping the parent waiting for ever.
        close(sock);
        int status = 0;
        // A child that was killed by a signal gives -1, which no step number can be mistaken for.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

// The child of the case below: one 4-byte receive, which the parent's send
// overflows.
int SmallReceiveChild(int sock) {
    Side me;
    if (int r = me.Open(1, 'c', sock, true)) return r;
    // Four bytes for a message of 16, so the length check fails on this side and the parent learns
    // of it through its own completion.
    if (me.Receive(8, 0, 4) != 0) return 14;
    char ready = 1;
    if (write(sock, &ready, 1) != 1) return 15;
    ibv_wc wc{};
    if (PollOne(me.cq, &wc) != 1 || wc.status != IBV_WC_LOC_LEN_ERR || wc.wr_id != 8) return 16;
    // Keeps the queue pair alive until the parent has polled its error; if the child left earlier,
    // the parent might see a peer that does not answer instead.
    if (read(sock, &ready, 1) != 1) return 19;
    return me.Close() ? 0 : 20;
}

TEST(SoftVerbsTwoProcesses, AReceiveTooSmallFailsBothEnds) {
    // Done before the fork, so that the child starts from the reset state as well.
    qk_soft::ResetTestState();
    Forked child(SmallReceiveChild);
    ASSERT_GE(child.pid, 0);
    Side me;
    ASSERT_EQ(me.Open(0, 'p', child.sock, false), 0);
    char ready = 0;
    // Waits until the child's short receive is posted; only then does the send test the length
    // rather than the wait for a receive.
    ASSERT_EQ(read(child.sock, &ready, 1), 1);
    ASSERT_EQ(me.Post(1, IBV_WR_SEND_WITH_IMM, 0, 16), 0);
    ibv_wc wc{};
    ASSERT_EQ(PollOne(me.cq, &wc), 1);
    EXPECT_EQ(wc.status, IBV_WC_REM_INV_REQ_ERR);
    ASSERT_EQ(write(child.sock, &ready, 1), 1);
    // The byte above lets the child go on to its cleanup. Waiting for it before closing this side
    // means that neither end disappears while the other still works with it.
    EXPECT_EQ(child.Wait(), 0) << "the child's step that failed";
    EXPECT_TRUE(me.Close());
}

// The XRC receive side in a child: a domain opened from the file the parent
// names, an SRQ and a receive QP, connected to the parent's send QP.
std::string g_xrc_file;
// The child gets nothing but its socket, so the file's path reaches it through the global, which
// the parent must set before it forks.
int XrcReceiverChild(int sock) {
    int n = 0;
    ibv_device** list = V.get_device_list(&n);
    if (list == nullptr || n < 2) return 10;
    ibv_context* ctx = V.open_device(list[1]);
    ibv_pd* pd = ctx ? V.alloc_pd(ctx) : nullptr;
    ibv_cq* cq = ctx ? V.create_cq(ctx, 4, nullptr, nullptr, 0) : nullptr;
    std::vector<char> mem(256);
    ibv_mr* mr = pd ? V.reg_mr(pd, mem.data(), mem.size(), IBV_ACCESS_LOCAL_WRITE) : nullptr;
    // The parent only names the path and never opens it, so the child creates the file here. The
    // domain is needed on the receiving side alone.
    const int fd = open(g_xrc_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0440);
    ibv_xrcd_init_attr xa{IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS, fd, O_CREAT};
    ibv_xrcd* x = ctx ? V.open_xrcd(ctx, &xa) : nullptr;
    close(fd);
    if (mr == nullptr || cq == nullptr || x == nullptr) return 11;
    ibv_srq_init_attr_ex sa{};
    sa.attr.max_wr = 4;
    sa.attr.max_sge = 1;
    sa.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ |
                   IBV_SRQ_INIT_ATTR_PD;
    sa.srq_type = IBV_SRQT_XRC;
    sa.pd = pd;
    sa.xrcd = x;
    sa.cq = cq;
    ibv_srq* srq = V.create_srq_ex(ctx, &sa);
    ibv_qp_init_attr_ex qa{};
    qa.qp_type = IBV_QPT_XRC_RECV;
    qa.comp_mask = IBV_QP_INIT_ATTR_XRCD;
    qa.xrcd = x;
    ibv_qp* recv = V.create_qp_ex(ctx, &qa);
    // The parent needs two numbers: the queue pair to connect to and the SRQ to name in its
    // request. They are sent as raw words, the queue pair's first.
    uint32_t mine[2] = {recv ? recv->qp_num : 0, 0}, send_qpn = 0;
    if (srq == nullptr || recv == nullptr || V.get_srq_num(srq, &mine[1]) != 0) return 12;
    if (write(sock, mine, sizeof(mine)) != sizeof(mine) || read(sock, &send_qpn, 4) != 4) return 13;
    if (ConnectRc(recv, send_qpn, false) != 0) return 14;
    ibv_sge s{uint64_t(uintptr_t(mem.data())), 256, mr->lkey};
    ibv_recv_wr rw{};
    rw.wr_id = 9;
    rw.sg_list = &s;
    rw.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    char ready = 1;
    // The ready byte says two things at once: the receive queue pair is at RTS, and a receive is
    // posted in the shared queue.
    if (V.post_srq_recv(srq, &rw, &bad) != 0 || write(sock, &ready, 1) != 1) return 15;
    ibv_wc wc{};
    // The completion comes out of the SRQ's queue but names the receive queue pair, the same as
    // within one process.
    if (PollOne(cq, &wc) != 1 || wc.status != IBV_WC_SUCCESS || wc.wr_id != 9 ||
        wc.qp_num != recv->qp_num || wc.imm_data != htonl(0x1234) ||
        std::string(mem.data(), 3) != "xrc")
        return 16;
    if (read(sock, &ready, 1) != 1) return 17;
    V.destroy_qp(recv);
    V.destroy_srq(srq);
    V.close_xrcd(x);
    V.dereg_mr(mr);
    V.destroy_cq(cq);
    V.dealloc_pd(pd);
    V.close_device(ctx);
    V.free_device_list(list);
    const qk_soft::Counts c = qk_soft::GetCounts();
    return c.qps + c.srqs + c.xrcds + c.contexts == 0 && c.posted == 0 ? 0 : 20;
}

TEST(SoftVerbsTwoProcesses, XrcSendReachesTheSrqItNamesInAnotherProcess) {
    qk_soft::ResetTestState();
    moruk::tevo::test::TempDir dir;
    // Must come before the fork on the next line, since the child sees the global only as it was
    // at that moment.
    g_xrc_file = dir.path() + "/xrc_domain";
    Forked child(XrcReceiverChild);
    ASSERT_GE(child.pid, 0);
    int n = 0;
    ibv_device** list = V.get_device_list(&n);
    ASSERT_NE(list, nullptr);
    ibv_context* ctx = V.open_device(list[0]);
    ibv_pd* pd = V.alloc_pd(ctx);
    ibv_cq* cq = V.create_cq(ctx, 4, nullptr, nullptr, 0);
    // Three bytes without a terminator, registered with no access flags, which is enough for a
    // send. The child compares exactly these three.
    std::vector<char> mem{'x', 'r', 'c'};
    ibv_mr* mr = V.reg_mr(pd, mem.data(), mem.size(), 0);
    ibv_qp_init_attr qa{};
    qa.send_cq = cq;
    qa.qp_type = IBV_QPT_XRC_SEND;
    qa.cap.max_send_wr = 4;
    qa.cap.max_send_sge = 1;
    ibv_qp* send = V.create_qp(pd, &qa);
    ASSERT_NE(send, nullptr);
    uint32_t theirs[2] = {};
    // The order mirrors the child's: it writes its two numbers and then reads this queue pair's
    // number, so neither side waits for the other.
    ASSERT_EQ(read(child.sock, theirs, sizeof(theirs)), ssize_t(sizeof(theirs)));
    ASSERT_EQ(write(child.sock, &send->qp_num, 4), 4);
    char ready = 0;
    ASSERT_EQ(read(child.sock, &ready, 1),
              1);  // the child's receive QP is at RTS (so ours may reach RTR)
    ASSERT_EQ(ConnectRc(send, theirs[0], true), 0);
    ibv_sge s{uint64_t(uintptr_t(mem.data())), 3, mr->lkey};
    ibv_send_wr w{};
    w.wr_id = 1;
    w.sg_list = &s;
    w.num_sge = 1;
    w.opcode = IBV_WR_SEND_WITH_IMM;
    w.send_flags = IBV_SEND_SIGNALED;
    w.imm_data = htonl(0x1234);
    // The only place where the target queue is named; the connection itself leads just to the
    // child's receive queue pair.
    w.qp_type.xrc.remote_srqn = theirs[1];
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(V.post_send(send, &w, &bad), 0);
    ibv_wc wc{};
    ASSERT_EQ(PollOne(cq, &wc), 1);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    ASSERT_EQ(write(child.sock, &ready, 1), 1);
    EXPECT_EQ(child.Wait(), 0) << "the child's step that failed";
    EXPECT_EQ(V.destroy_qp(send), 0);
    EXPECT_EQ(V.dereg_mr(mr), 0);
    EXPECT_EQ(V.destroy_cq(cq), 0);
    EXPECT_EQ(V.dealloc_pd(pd), 0);
    EXPECT_EQ(V.close_device(ctx), 0);
    V.free_device_list(list);
}

// A send and a read each way between two processes, through the service
// threads and the registry, and a read the far side refuses.
TEST(SoftVerbsTwoProcesses, DeliverAndReadAcrossProcesses) {
    qk_soft::ResetTestState();
    Forked child(ChildSide);
    ASSERT_GE(child.pid, 0);
    const int sock = child.sock;
    Side me;
    ASSERT_EQ(me.Open(0, 'p', sock, false), 0);
    char ready = 0;
    ASSERT_EQ(read(sock, &ready, 1), 1);  // the child is at RTS with a receive posted

    memcpy(me.mem.data() + 2048, "hello", 5);
    ASSERT_EQ(me.Post(1, IBV_WR_SEND_WITH_IMM, 2048, 5), 0);
    ibv_wc wc{};
    ASSERT_EQ(PollOne(me.cq, &wc), 1);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 1u);

    // Read the child's memory with a good key, then with a bad one.
    ASSERT_EQ(read(sock, &ready, 1), 1);  // the child's read of ours is done
    // In the child's 8192 bytes, 0 to 999 now hold 'p' and the text lies at 4096; 2048 to 2559 are
    // untouched and must still be 'c'.
    ASSERT_EQ(me.Post(2, IBV_WR_RDMA_READ, 0, 512, me.them.addr + 2048, me.them.rkey),
              0);  // past what it overwrote
    ASSERT_EQ(PollOne(me.cq, &wc), 1);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.byte_len, 512u);
    EXPECT_EQ(std::string(me.mem.data(), 512), std::string(512, 'c'));
    // The changed key matches no grant the child gave for this address, so the far side refuses
    // the read. It has to be the last request, since it leaves this queue pair in the error state.
    ASSERT_EQ(me.Post(3, IBV_WR_RDMA_READ, 0, 512, me.them.addr, me.them.rkey ^ 0x33), 0);
    ASSERT_EQ(PollOne(me.cq, &wc), 1);
    EXPECT_EQ(wc.status, IBV_WC_REM_ACCESS_ERR);
    EXPECT_EQ(wc.wr_id, 3u);

    ASSERT_EQ(write(sock, &ready, 1), 1);
    EXPECT_EQ(child.Wait(), 0) << "the child's step that failed";
    EXPECT_TRUE(me.Close());
}

}  // namespace
