// Two processes trade messages over one RC connection, written only against
// the verbs table chosen at start: the soft verbs under test/netns-run --ib,
// the real libibverbs in the production tree's run outside it (where it skips
// when the machine has no device). TEVO_PINGPONG_SUITE names the suite per
// program; TEVO_PINGPONG_SOFT says the launcher asked for the soft verbs.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "network/transport/rdma/verbs.h"

#ifndef TEVO_PINGPONG_SUITE
#define TEVO_PINGPONG_SUITE VerbsPingPong
#endif

namespace {

// A reference to the global table, so calls through V use whichever implementation that table
// holds.
const qk_verbs_t& V = qk_verbs;
constexpr int kRounds = 200;
constexpr uint32_t kMsg = 256;

// The first device with a RoCE v2 GID of an IPv4 address, as the transport
// finds one; empty when there is none.
struct Found {
    std::string name;
    int gid_index = -1;
};
// Looks at port 1 of each device through sysfs and opens no device. The name is copied into Found,
// so it outlives the device list freed at the end.
Found FindDevice() {
    Found f;
    int n = 0;
    ibv_device** list = V.get_device_list(&n);
    for (int d = 0; d < n && f.name.empty(); ++d) {
        const std::string port =
            std::string("/sys/class/infiniband/") + V.get_device_name(list[d]) + "/ports/1";
        for (int j = 0; j < 256; ++j) {
            std::ifstream gid(port + "/gids/" + std::to_string(j)),
                type(port + "/gid_attrs/types/" + std::to_string(j));
            std::string g, t;
            // An index with no readable entry ends this device's table. A type that can't be read
            // only leaves t empty, so that entry fails the match and the scan goes on.
            if (!std::getline(gid, g)) break;
            std::getline(type, t);
            in6_addr a{};
            // Both tests are needed: one address can be listed once per RoCE version, and a v2
            // entry may hold a plain IPv6 address. A mapped address is ten zero bytes, two ff
            // bytes, then the four of the IPv4 address.
            if (t == "RoCE v2" && inet_pton(AF_INET6, g.c_str(), &a) == 1 &&
                IN6_IS_ADDR_V4MAPPED(&a)) {
                f.name = V.get_device_name(list[d]);
                f.gid_index = j;
                break;
            }
        }
    }
    if (list != nullptr) V.free_device_list(list);
    return f;
}

// What each end must know of the other before connecting. It crosses the socket as raw bytes,
// which works because both ends are forks of one program and share layout and byte order.
struct Info {
    uint32_t qpn;
    uint32_t psn;
    uint16_t lid;
    uint8_t gid[16];
};

bool PollOne(ibv_cq* cq, ibv_wc* wc) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int n = V.poll_cq(cq, 1, wc);
        if (n < 0) return false;
        if (n == 1) return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 30) return false;
    }
}

// One end. Run returns 0 or the number of the step that failed, so that the
// child can hand it back through its exit status.
class End {
public:
    // Reverse order of creation, since the queue pair uses the completion queue and both it and
    // the memory region belong to the protection domain. The null checks cover a Run that stopped
    // halfway. buf_ is freed only after this body, when its registration is gone.
    ~End() {
        if (qp_) V.destroy_qp(qp_);
        if (mr_) V.dereg_mr(mr_);
        if (cq_) V.destroy_cq(cq_);
        if (pd_) V.dealloc_pd(pd_);
        if (ctx_) V.close_device(ctx_);
    }

    int Run(const Found& dev, int sock, bool pinger) {
        int n = 0;
        ibv_device** list = V.get_device_list(&n);
        for (int d = 0; d < n; ++d)
            if (dev.name == V.get_device_name(list[d])) ctx_ = V.open_device(list[d]);
        if (list != nullptr) V.free_device_list(list);
        if (ctx_ == nullptr) return 1;
        ibv_port_attr port{};
        ibv_gid gid{};
        if (V.query_port(ctx_, 1, &port) != 0 || V.query_gid(ctx_, 1, dev.gid_index, &gid) != 0)
            return 2;
        pd_ = V.alloc_pd(ctx_);
        // A failure here passes down as null, so the single test of mr_ covers all three objects.
        cq_ = pd_ ? V.create_cq(ctx_, 64, nullptr, nullptr, 0) : nullptr;
        // The first kMsg bytes are for sending, the second for receiving. The vector must not be
        // resized after registration, as the region and the work requests hold its address.
        buf_.assign(2 * kMsg, 0);
        mr_ = cq_ ? V.reg_mr(pd_, buf_.data(), buf_.size(), IBV_ACCESS_LOCAL_WRITE) : nullptr;
        if (mr_ == nullptr) return 3;
        ibv_qp_init_attr qa{};
        // One queue serves both directions, so Run has to tell completions apart by opcode. At
        // most 4 sends and 4 receives can be outstanding, well within its 64 entries.
        qa.send_cq = cq_;
        qa.recv_cq = cq_;
        qa.qp_type = IBV_QPT_RC;
        qa.cap.max_send_wr = 4;
        qa.cap.max_recv_wr = 4;
        qa.cap.max_send_sge = 1;
        qa.cap.max_recv_sge = 1;
        qp_ = V.create_qp(pd_, &qa);
        if (qp_ == nullptr) return 4;

        // Packet sequence numbers are 24 bits wide, hence the mask on the process id.
        Info me{qp_->qp_num, uint32_t(getpid()) & 0xffffff, port.lid, {}}, them{};
        memcpy(me.gid, gid.raw, 16);
        // Both ends write before they read; the small record fits the socket's buffer, so neither
        // waits for the other to read first.
        if (write(sock, &me, sizeof(me)) != sizeof(me) ||
            read(sock, &them, sizeof(them)) != sizeof(them))
            return 5;
        if (Connect(me, them, dev.gid_index, port.active_mtu) != 0) return 6;
        if (PostRecv() != 0) return 7;
        char ready = 1;  // both have a receive posted before the first ping
        if (write(sock, &ready, 1) != 1 || read(sock, &ready, 1) != 1) return 8;

        // A send's completion may come after the answer to it, so they are
        // counted apart; at the end every send must have completed, since a
        // send still queued when the queue pair goes is never delivered.
        uint32_t sent = 0;
        for (uint32_t i = 0; i < kRounds; ++i) {
            if (pinger && Send(i) != 0) return 9;
            for (bool got = false; !got;) {
                ibv_wc wc{};
                if (!PollOne(cq_, &wc) || wc.status != IBV_WC_SUCCESS) return 10;
                if (wc.opcode == IBV_WC_SEND) {
                    ++sent;
                    continue;
                }
                if (wc.opcode != IBV_WC_RECV || ntohl(wc.imm_data) != i || wc.byte_len != kMsg)
                    return 11;
                // The check must come before PostRecv, which hands the same bytes back for the
                // next message.
                for (uint32_t k = 0; k < kMsg; ++k)
                    if (buf_[kMsg + k] != char(i + k)) return 12;
                got = true;
                // Reposting comes before the ponger's answer, because that answer lets the pinger
                // send the next message, which needs a receive waiting.
                if (PostRecv() != 0) return 13;
                if (!pinger && Send(i) != 0) return 14;
            }
        }
        while (sent < kRounds) {
            ibv_wc wc{};
            if (!PollOne(cq_, &wc) || wc.status != IBV_WC_SUCCESS || wc.opcode != IBV_WC_SEND)
                return 15;
            ++sent;
        }
        return 0;
    }

private:
    // Takes the queue pair through INIT, RTR and RTS, the order verbs demand. The result tells
    // which transition failed, but Run reports any of them as step 6.
    int Connect(const Info& me, const Info& them, int gid_index, ibv_mtu mtu) {
        ibv_qp_attr a{};
        a.qp_state = IBV_QPS_INIT;
        a.port_num = 1;
        a.qp_access_flags = IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
        if (V.modify_qp(qp_, &a,
                        IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT) != 0)
            return 1;
        // Cleared before each transition so no earlier value carries over; the mask names the
        // fields that count.
        a = ibv_qp_attr{};
        a.qp_state = IBV_QPS_RTR;
        a.dest_qp_num = them.qpn;
        // Must equal the sq_psn the peer sets for itself, which is why the numbers are exchanged
        // first.
        a.rq_psn = them.psn;
        a.path_mtu = mtu;
        a.max_dest_rd_atomic = 1;
        a.min_rnr_timer = 12;
        a.ah_attr.dlid = them.lid;
        a.ah_attr.port_num = 1;
        if (them.lid == 0) {  // RoCE: routed by GID
            a.ah_attr.is_global = 1;
            memcpy(a.ah_attr.grh.dgid.raw, them.gid, 16);
            // The source index refers to this end's own GID table, while dgid above is the peer's
            // address.
            a.ah_attr.grh.sgid_index = uint8_t(gid_index);
            a.ah_attr.grh.hop_limit = 5;
        }
        if (V.modify_qp(qp_, &a,
                        IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                            IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER) != 0)
            return 2;
        a = ibv_qp_attr{};
        a.qp_state = IBV_QPS_RTS;
        a.sq_psn = me.psn;
        a.timeout = 14;
        a.retry_cnt = 7;
        a.rnr_retry = 7;
        a.max_rd_atomic = 1;
        return V.modify_qp(qp_, &a,
                           IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                               IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC) == 0
                   ? 0
                   : 3;
    }
    int PostRecv() {
        ibv_sge s{uint64_t(uintptr_t(buf_.data() + kMsg)), kMsg, mr_->lkey};
        ibv_recv_wr w{};
        w.wr_id = 2;
        w.sg_list = &s;
        w.num_sge = 1;
        ibv_recv_wr* bad = nullptr;
        return V.post_recv(qp_, &w, &bad);
    }
    // Fills the send half with a pattern that differs each round and wraps at 256: round 199, byte
    // 100 gives 299, stored as 43. The receiver rebuilds it from the round number.
    int Send(uint32_t i) {
        for (uint32_t k = 0; k < kMsg; ++k) buf_[k] = char(i + k);
        ibv_sge s{uint64_t(uintptr_t(buf_.data())), kMsg, mr_->lkey};
        ibv_send_wr w{};
        w.wr_id = 1;
        w.sg_list = &s;
        w.num_sge = 1;
        w.opcode = IBV_WR_SEND_WITH_IMM;
        // The queue pair isn't set to signal every send, so without this flag no send completion
        // would appear and Run's count would never reach kRounds.
        w.send_flags = IBV_SEND_SIGNALED;
        w.imm_data = htonl(i);
        ibv_send_wr* bad = nullptr;
        return V.post_send(qp_, &w, &bad);
    }

    ibv_context* ctx_ = nullptr;
    ibv_pd* pd_ = nullptr;
    ibv_cq* cq_ = nullptr;
    ibv_mr* mr_ = nullptr;
    ibv_qp* qp_ = nullptr;
    std::vector<char> buf_;
};

TEST(TEVO_PINGPONG_SUITE, TwoProcessesTradeMessagesOverOneRcConnection) {
#ifdef TEVO_PINGPONG_SOFT
    ASSERT_STREQ(qk_verbs.impl, "soft");
#endif
    const Found dev = FindDevice();
    if (dev.name.empty())
        GTEST_SKIP() << qk_verbs.impl << ": no device with a RoCE v2 GID of an IPv4 address";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const pid_t child = fork();  // FindDevice opened nothing: no threads yet
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(sv[0]);
        // If the test process dies, the child is killed too instead of polling on alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int r;
        {
            // The inner scope makes the destructor release the verbs objects, since _exit runs
            // none. _exit also keeps the child out of the test framework's own shutdown.
            End pong;
            r = pong.Run(dev, sv[1], false);
        }
        _exit(r);
    }
    // With this copy closed, a child that exits early gives the pinger end of file on read instead
    // of a wait without end.
    close(sv[1]);
    int r;
    {
        End ping;
        r = ping.Run(dev, sv[0], true);
    }
    // Not an ASSERT, so that after a failure the child is still reaped and its own step reported.
    EXPECT_EQ(r, 0) << "the pinger's step that failed";
    // Closed before the wait, so a child still blocked reading the socket gets end of file and can
    // exit.
    close(sv[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the ponger's step that failed";
}

}  // namespace
