// The fixture the RDMA kinds' tests share (tevo_rdma_rc_test,
// tevo_rndv_test): one context of the RC or XRC kind over the soft verbs,
// started with the client and server services, its memory registered and
// worker 0 on the test's thread; the test drives the control cycles and the
// polls. The teardown checks that every verbs object went. Header only.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "fixtures/temp_dir.h"
#include "network/transport/fixtures/app_log.h"
#include "network/transport/spine/connection.h"
#include "network/transport/softverbs/soft_counts_test_util.h"
#include "network/transport/softverbs/soft_verbs.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {

constexpr char kRdmaAddr[] = "10.9.0.1";  // dummy0, carried by soft0

inline qk_ep_t* Ep(uint64_t conn) { return reinterpret_cast<qk_ep_t*>(conn); }

// The running fixture's log of what arrived and what was sent.
inline AppLog* g_rdma_app = nullptr;
inline void OnRdmaRecv(uint64_t conn, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    g_rdma_app->Record(conn, worker, msgs, count);
}
inline void OnRdmaSent(uint64_t, void*, uint32_t status) { g_rdma_app->sent.push_back(status); }
inline int OnRdmaConn(uint64_t, void*, int, void*) { return 0; }

class RdmaFixture : public TransportTest {
protected:
    // What a start registers: mem_bytes of receive memory, then tx_blocks
    // meta blocks of outgoing messages followed by tx_data bytes of their
    // data, registered for the peer to read.
    struct Layout {
        uint32_t raw_len;
        uint64_t mem_bytes;
        uint32_t tx_blocks;
        uint64_t tx_data;
    };

    // Starts kind_ (and extra_kinds_ beside it) with o on kRdmaAddr; port,
    // when given, is every soft device's port.
    void StartKind(InitOptions o, uint16_t service, const Layout& l, const ibv_port_attr* port = nullptr) {
        TransportTest::SetUp();
        qk_soft::ResetTestState();
        if (port != nullptr) qk_soft::SetPortAttr(nullptr, *port);
        qk_transport_unplug(kind_);
        if (extra_kinds_ != 0) qk_transport_unplug(QK_TRANS_POSIX_TCP);
        // The default completion queues (65536) hold the flush of 16
        // channels of 4096 requests each.
        uint32_t mask = kBaseMask | QK_OPT_RAW_LEN | extra_mask_;
        if (kind_ == QK_TRANS_XRC) {
            o.xrcd_file = XrcdFile().c_str();
            mask |= QK_OPT_XRCD_FILE;
        }
        g_rdma_app = &app_;
        o.transport = static_cast<uint8_t>(Bit(kind_) | extra_kinds_);
        inet_pton(AF_INET, kRdmaAddr, o.ip_addr[0]);
        o.raw_len = l.raw_len;
        ASSERT_EQ(QkInit(&o, mask), 0);
        ctx_ = get_qk_ctx();
        mem_.reset(static_cast<char*>(aligned_alloc(4096, l.mem_bytes)));
        mem_id_ = RegisterMems(mem_.get(), l.mem_bytes);
        ASSERT_GE(mem_id_, 0);
        tx_len_ = l.tx_blocks * ctx_->meta_block + l.tx_data;
        tx_.reset(static_cast<char*>(aligned_alloc(4096, tx_len_)));
        ASSERT_GE(RegisterMem(tx_.get(), tx_len_, QK_MR_META_TX | QK_MR_RAW_TX), 0);
        RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRdmaRecv);
        RegisterConnectionRxContext(0, QK_ALL_WORKERS, this);
        RegisterSendCallback(0, OnRdmaSent);
        WorkerInitOptions wo{service};
        ASSERT_EQ(QkWorkerInit(0, &wo), 0);
    }
    void TearDown() override {
        if (HasFailure() || getenv("QK_DUMP_LOG") != nullptr) {
            const std::string all = LogCapture::All();
            const size_t keep = getenv("QK_DUMP_LOG") != nullptr ? all.size() : 8000;
            fprintf(stderr, "%s\n", all.substr(all.size() > keep ? all.size() - keep : 0).c_str());
        }
        ReturnAll();
        if (get_qk_ctx() != nullptr) QkExit();
        xrcd_dir_.reset();
        g_rdma_app = nullptr;
        TransportTest::TearDown();
        qk_soft::ExpectNothingLeftAndReset();
    }

    // The XRC kind's domain file of this case, in a fresh directory of its
    // own (gone at the end): no case sees a file another left, and nothing
    // is shared with the host's other processes.
    const std::string& XrcdFile() {
        if (xrcd_dir_ == nullptr) {
            xrcd_dir_ = std::make_unique<moruk::tevo::test::TempDir>();
            EXPECT_FALSE(xrcd_dir_->path().empty()) << errno;
            xrcd_file_ = xrcd_dir_->path() + "/xrc_domain";
        }
        return xrcd_file_;
    }

    // The first accepted endpoint other than not_this.
    qk_ep_t* ServerEp(uint64_t not_this = 0) {
        for (qk_list_t* l = ctx_->conn_list.next; l != &ctx_->conn_list; l = l->next)
            if (qk_ep_of(l)->listener != nullptr && qk_ep_of(l)->handle != not_this) return qk_ep_of(l);
        return nullptr;
    }
    void ReturnAll() {
        while (!app_.got.empty()) {
            ReturnMem(&app_.got.front().msg);
            app_.got.pop_front();
        }
    }

    struct FreeMem {
        void operator()(char* p) const { free(p); }
    };
    qk_ctx_t* ctx_ = nullptr;
    std::unique_ptr<char, FreeMem> mem_, tx_;
    uint64_t tx_len_ = 0;
    int mem_id_ = -1;  // the receive memory's registration
    AppLog app_;
    EntityAddrT a_{};
    uint64_t client_ = 0, server_ = 0;
    uint8_t kind_ = QK_TRANS_RC;
    uint8_t extra_kinds_ = 0;  // kinds started beside kind_
    uint32_t extra_mask_ = 0;  // option bits of o beside the fixture's own
    std::unique_ptr<moruk::tevo::test::TempDir> xrcd_dir_;
    std::string xrcd_file_;
};

}  // namespace qk_test
