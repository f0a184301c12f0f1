// The RDMA verbs layer over the soft verbs, in a namespace of its own with
// two devices (test/netns-run --devices 2 --ib 2: soft<i> carries
// ::ffff:10.9.i.1 as RoCE v1 and v2 GIDs and ::ffff:10.9.i.2 as RoCE v1
// only): the address lookup, opening and checking devices, completion
// queues, memory registration with on-demand 4 GiB windows, the keys and
// scatter/gather lists of iovecs, and the requests to the control thread.
// A test RC kind opens the slots' devices with the layer, as the real kinds do.
#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/epoll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/health.h"
#include "network/transport/fixtures/kind_fixture.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/rdma/rdma_poll.h"
#include "network/transport/rdma/rdma_rx.h"
#include "network/transport/rdma/rdma_wire.h"
#include "network/transport/spine/sched.h"
#include "network/transport/softverbs/soft_counts_test_util.h"
#include "network/transport/softverbs/soft_verbs.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// The RC kind the tests plug: it opens every slot's device and registers
// memory, queues and windows through the layer.
int VerbsKindInit(qk_ctx_t* ctx);
// The health checkpoints go before the devices are closed. The loop also copes with slots whose
// device was never opened, because qk_rdma_clean_dev and free both take null, and it clears rc_dev
// so the slot does not keep a stale pointer.
void VerbsKindClean(qk_ctx_t* ctx) {
    qk_rdma_health_check_clean(ctx);
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* s = &ctx->dev_slots[i];
        qk_rdma_clean_dev(s->rc_dev);
        free(s->rc_dev);
        s->rc_dev = nullptr;
    }
}
int VerbsKindRegMr(qk_ctx_t* ctx, qk_mr_t* mr) { return rdma_reg_mr(ctx, mr, QK_TRANS_RC); }
void VerbsKindDeregMr(qk_ctx_t* ctx, qk_mr_t* mr) { rdma_dereg_mr(ctx, mr, QK_TRANS_RC); }
// Declared ahead of the table because the queue hooks below store the kind's address, while the
// table in turn needs the addresses of those hooks.
const qk_transport_t* VerbsKind();
template <bool Tx>
qk_rdma_cq_t* VerbsKindCreateCq(qk_ctx_t* ctx, qk_dev_slot_t* slot, uint32_t) {
    // One template makes both hooks of the table: the instance with true creates a send completion
    // queue on the slot's device, the one with false a receive queue. The requested depth argument
    // is ignored; the layer takes the depths from the context.
    qk_rdma_cq_t* cq = Tx ? qk_rdma_create_tx_cq(ctx, slot->rc_dev) : qk_rdma_create_rx_cq(ctx, slot->rc_dev);
    if (cq != nullptr) cq->kind = VerbsKind();
    return cq;
}
// Plugged as the destroy hook of both directions, so a queue made by qk_rdma_create_rx_cq also
// ends in qk_rdma_destroy_tx_cq.
void VerbsKindDestroyCq(qk_ctx_t*, qk_rdma_cq_t* cq) { qk_rdma_destroy_tx_cq(cq); }

// A test channel: its queue pair, and the events applied to it in order.
struct TestRdmaChannel {
    // Must stay the first member: AsTest casts a qk_channel_t pointer straight to the test
    // channel, which holds only while the embedded channel sits at offset 0.
    qk_rdma_channel_t rc{};
    ibv_qp* qp = nullptr;
    std::vector<uint32_t> events;
};
// Valid only for channels embedded in a TestRdmaChannel; a bare qk_channel_t passed here would be
// read past its end.
TestRdmaChannel* AsTest(qk_channel_t* ch) { return reinterpret_cast<TestRdmaChannel*>(ch); }
// Records the event and leaves the channel's state alone, so tests judge what the layer asked for
// by `events`, not by a state change.
int VerbsKindTransfer(qk_channel_t* ch, uint32_t event, uint64_t) {
    AsTest(ch)->events.push_back(event);
    return 0;
}
// Only the queue-pair query is answered, with the one queue pair the test created by hand. It is
// null until the fixture has filled it in.
int VerbsKindQuery(qk_ctx_t*, uint32_t type, qk_channel_t* ch, void* out) {
    if (type != QK_QUERY_QPS) return QK_ERR_NOT_SUPPORTED;
    auto* q = static_cast<qk_rdma_qps_t*>(out);
    q->num = 1;
    q->qps[0] = AsTest(ch)->qp;
    return 0;
}

// The table is filled once by a lambda during static initialization. Hooks it does not set stay
// null from the value initialization, so the kind offers just the operations named here.
const qk_transport_t g_verbs_kind = [] {
    qk_transport_t t{};
    t.kind = QK_TRANS_RC;
    t.init_ctx = VerbsKindInit;
    t.clean_ctx = VerbsKindClean;
    t.reg_mr = VerbsKindRegMr;
    t.dereg_mr = VerbsKindDeregMr;
    t.create_tx_cq = VerbsKindCreateCq<true>;
    t.destroy_tx_cq = VerbsKindDestroyCq;
    t.create_rx_cq = VerbsKindCreateCq<false>;
    t.destroy_rx_cq = VerbsKindDestroyCq;
    t.transfer_ch_state = VerbsKindTransfer;
    t.query_channel = VerbsKindQuery;
    return t;
}();
const qk_transport_t* VerbsKind() { return &g_verbs_kind; }

// Opens slot by slot: the address lookup yields device name, port and GID index, then the device
// is opened and its limits are checked. Any failure closes the devices of all slots and returns
// the error, so the caller gets either every device or none.
int VerbsKindInit(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* s = &ctx->dev_slots[i];
        auto* dev = static_cast<qk_rdma_dev_t*>(calloc(1, sizeof(qk_rdma_dev_t)));
        dev->slot = s;
        uint32_t port = 0, idx = 0;
        int ret = get_ib_device_by_ip_addr(s->dev_name, &port, &idx, s->ip_addr) == 0 ? 0 : QK_ERR_NO_IPADDR;
        // Port and GID index are stored before qk_rdma_init_dev, which is given only the name and
        // this record and so has to find them here.
        dev->ib_port = static_cast<uint8_t>(port);
        dev->gid_idx = idx;
        if (ret == 0) ret = qk_rdma_init_dev(s->dev_name, dev);
        if (ret == 0) {
            // The device is attached to its slot before the capability check, so if the check
            // fails the undo loop below finds and closes it. A device that failed to open was
            // never attached and is freed in the other branch.
            s->rc_dev = dev;
            ret = qk_rdma_check_dev_cap(ctx, dev->ctx);
        } else {
            free(dev);
        }
        if (ret != 0) {
            // Runs over every slot, not just those up to i; slots without a device pass null to
            // both calls.
            for (uint32_t j = 0; j < ctx->dev_num; ++j) {
                qk_rdma_clean_dev(ctx->dev_slots[j].rc_dev);
                free(ctx->dev_slots[j].rc_dev);
                ctx->dev_slots[j].rc_dev = nullptr;
            }
            return ret;
        }
    }
    // Registered last, once every device is open, so none of the error returns above has
    // checkpoints to take back.
    return qk_rdma_health_check_init(ctx);
}

// Puts the IPv4 address into the first four of 16 bytes and zeroes the rest. The zeroes matter:
// the lookup refuses an address with anything behind the fourth byte, as the lookup test shows
// with a[15] = 1.
void Addr(const char* ip, uint8_t* out) {
    memset(out, 0, 16);
    inet_pton(AF_INET, ip, out);
}

class RdmaTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        qk_soft::ResetTestState();
    }
    // The order matters: the base class's teardown comes first, then the kind is unplugged, and
    // only then are the soft devices' counts examined, so whatever is still held at that point is
    // a leak.
    void TearDown() override {
        TransportTest::TearDown();
        qk_transport_unplug(QK_TRANS_RC);
        // Each async event taken from a device has to be acknowledged; with verbs, destroying the
        // object an event refers to waits for that.
        EXPECT_EQ(qk_soft::GetCounts().unacked, 0);
        qk_soft::ExpectNothingLeftAndReset();
    }
    // Two slots (10.9.0.1 on soft0, 10.9.1.1 on soft1), the kernel TCP kind
    // and the verbs RC kind.
    int Start() {
        // Plugged before QkInit, which runs the init hook of the kinds selected in o.transport.
        qk_transport_plug(&g_verbs_kind);
        InitOptions o = BaseOptions();
        o.ip_addr_num = 2;
        Addr("10.9.0.1", o.ip_addr[0]);
        Addr("10.9.1.1", o.ip_addr[1]);
        o.transport |= Bit(QK_TRANS_RC);
        o.tx_cq_depth = 256;
        o.rx_cq_depth = 256;
        // An optional field counts only with its bit in the mask, so both depth bits go along with
        // the two 256 values. CompletionQueuesKeepTheSchedulersBookkeeping checks that a queue
        // really gets 256 entries.
        const int ret = QkInit(&o, kBaseMask | QK_OPT_TX_CQ_DEPTH | QK_OPT_RX_CQ_DEPTH);
        ctx_ = get_qk_ctx();
        return ret;
    }
    qk_rdma_dev_t* Dev(uint32_t i) const { return ctx_->dev_slots[i].rc_dev; }
    qk_ctx_t* ctx_ = nullptr;
};

// Each soft device carries its .1 address as both a RoCE v1 and a v2 GID, and the expected index 3
// is the v2 entry. The .2 address exists as v1 only and must fail just like an address found
// nowhere.
TEST(RdmaLookupTest, FindsOnlyRoceV2GidsOfMappedIpv4Addresses) {
    struct Row {
        const char* ip;
        int result;
        const char* dev;
        uint32_t gid_idx;
    };
    const Row rows[] = {
        {"10.9.0.1", 0, "soft0", 3},
        {"10.9.1.1", 0, "soft1", 3},
        {"10.9.0.2", -1, "", 0},  // a RoCE v1 GID only
        {"10.9.7.1", -1, "", 0},  // no GID at all
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ip);
        uint8_t a[16];
        Addr(r.ip, a);
        char name[QK_DEV_NAME_LEN] = {};
        uint32_t port = 0, idx = 0;
        ASSERT_EQ(get_ib_device_by_ip_addr(name, &port, &idx, a), r.result);
        // The outputs mean something only after a successful lookup, so refused rows stop here.
        if (r.result != 0) continue;
        EXPECT_STREQ(name, r.dev);
        EXPECT_EQ(port, 1u);
        EXPECT_EQ(idx, r.gid_idx);
    }
    // Nonzero bytes after the IPv4 address match no mapped GID.
    uint8_t a[16];
    Addr("10.9.0.1", a);
    a[15] = 1;
    char name[QK_DEV_NAME_LEN] = {};
    uint32_t port = 0, idx = 0;
    EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &idx, a), -1);
    EXPECT_EQ(get_gid_idx_by_ip_addr("nosuchdev", &port, &idx, a), -1);
}

// Both port settings are made before Start, since the MTU is read while the device is opened.
// soft0 reports 4096; soft1's first port query fails, which must not fail the open but leave the
// MTU at its fallback of 1024.
TEST_F(RdmaTest, OpensEverySlotsDeviceAndWatchesItsAsyncDescriptor) {
    ibv_port_attr pa = qk_soft::DefaultPortAttr();
    pa.active_mtu = IBV_MTU_4096;
    qk_soft::SetPortAttr("soft0", pa);
    qk_soft::FailPortQuery("soft1", EIO, 1);  // only the MTU's query
    ASSERT_EQ(Start(), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        qk_rdma_dev_t* d = Dev(i);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->ctx, nullptr);
        EXPECT_NE(d->pd, nullptr);
        EXPECT_EQ(d->lid, 0);
        // The IPv4-mapped form ::ffff:10.9.i.1: ten zero bytes, two of 0xff, then the address,
        // whose third byte is the slot's index.
        uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, static_cast<uint8_t>(i), 1};
        EXPECT_EQ(memcmp(d->gid, want, 16), 0);
        // Already in the control thread's set.
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Adding a descriptor that an epoll set already holds fails with EEXIST, so the failed add
        // proves that opening the device registered it.
        EXPECT_EQ(epoll_ctl(ctx_->epoll_fd, EPOLL_CTL_ADD, d->ctx->async_fd, &ev), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(Dev(0)->mtu, static_cast<uint32_t>(IBV_MTU_4096));
    // The value used when the port query fails, as arranged for soft1 above.
    EXPECT_EQ(Dev(1)->mtu, static_cast<uint32_t>(IBV_MTU_1024));
    EXPECT_EQ(LogCapture::Count("ibv_query_port(devname soft1 ib_port 1) failed"), 1);
    EXPECT_EQ(LogCapture::Count("open ibv device soft0 success, ibv port 1, gid_idx 3."), 1);
    // One context and one protection domain per slot; the lookups that opened devices on the way
    // have closed them again.
    EXPECT_EQ(qk_soft::GetCounts().contexts, 2);
    EXPECT_EQ(qk_soft::GetCounts().pds, 2);
    // The scheduler's queues, created through the kind.
    EXPECT_GT(qk_soft::GetCounts().cqs, 0);
    // Repeating the lookup for an open device whose address has not moved succeeds and keeps the
    // same GID index.
    EXPECT_EQ(rdma_update_local_ibv_info(Dev(1)), 0);
    EXPECT_EQ(Dev(1)->gid_idx, 3u);
}

// Three opens fail at successively different points: no such device, a port query after the
// protection domain exists, and the protection domain itself. Each must leave ctx and pd null and
// the soft devices' counts where they were, so the same record can be used for the next attempt.
TEST_F(RdmaTest, AFailedOpenLeavesNothingOpen) {
    ASSERT_EQ(Start(), 0);
    // Start already holds two contexts and two protection domains, so leaks show only as a
    // difference from this snapshot.
    const qk_soft::Counts before = qk_soft::GetCounts();
    qk_rdma_dev_t d{};
    d.ib_port = 1;
    EXPECT_EQ(qk_rdma_init_dev("nosuchdev", &d), QK_ERR_NO_DEVICE);
    EXPECT_EQ(d.ctx, nullptr);
    // The LID's port query fails after the PD: the open is undone.
    qk_soft::FailPortQuery("soft0", EIO, 2);
    d.gid_idx = 3;
    // Opening makes two port queries, and both are set to fail. The first, for the MTU, is
    // tolerated, as soft1 shows in the test above; the second, for the LID, is what ends the open.
    EXPECT_EQ(qk_rdma_init_dev("soft0", &d), QK_ERR_NOT_INIT);
    EXPECT_EQ(d.ctx, nullptr);
    EXPECT_EQ(d.pd, nullptr);
    EXPECT_EQ(qk_soft::GetCounts().contexts, before.contexts);
    EXPECT_EQ(qk_soft::GetCounts().pds, before.pds);
    // No protection domain: the context is closed again.
    qk_soft::FailNext(qk_soft::Call::kAllocPd, ENOMEM);
    EXPECT_EQ(qk_rdma_init_dev("soft0", &d), QK_ERR_NO_PD);
    EXPECT_EQ(d.ctx, nullptr);
    EXPECT_EQ(d.pd, nullptr);
    EXPECT_EQ(LogCapture::Count("Failed to allocate PD, errno 12."), 1);
    EXPECT_EQ(qk_soft::GetCounts().contexts, before.contexts);
    EXPECT_EQ(qk_soft::GetCounts().pds, before.pds);
    // Null is accepted; the undo loop in VerbsKindInit relies on it for slots without a device.
    qk_rdma_clean_dev(nullptr);
}

// Each row lowers one device limit just below what the context asks for. The context's values
// differ from each other so that a row trips one check: max_sge 3 fails the 4 send entries, while
// 5 passes those and fails the 6 receive entries; max_cqe 1999 passes the send depth of 1000 and
// fails the receive depth of 2000.
TEST_F(RdmaTest, CapabilityCheckTable) {
    ASSERT_EQ(Start(), 0);
    // Changed after Start, so these limits apply to the direct calls below and not to the check
    // made while the devices were opened.
    ctx_->max_send_sge = 4;
    ctx_->max_recv_sge = 6;
    ctx_->tx_cq_depth = 1000;
    ctx_->rx_cq_depth = 2000;
    struct Row {
        const char* what;
        void (*set)(ibv_device_attr*);
        int result;
    };
    const Row rows[] = {
        {"defaults", [](ibv_device_attr*) {}, 0},
        {"send sge", [](ibv_device_attr* a) { a->max_sge = 3; }, QK_ERR_DEV_CAP},
        {"recv sge", [](ibv_device_attr* a) { a->max_sge = 5; }, QK_ERR_DEV_CAP},
        {"qp wr", [](ibv_device_attr* a) { a->max_qp_wr = 4095; }, QK_ERR_DEV_CAP},
        {"qp wr exactly", [](ibv_device_attr* a) { a->max_qp_wr = 4096; }, 0},
        {"tx cq", [](ibv_device_attr* a) { a->max_cqe = 999; }, QK_ERR_DEV_CAP},
        {"rx cq", [](ibv_device_attr* a) { a->max_cqe = 1999; }, QK_ERR_DEV_CAP},
        {"srq sge", [](ibv_device_attr* a) { a->max_srq_sge = 5; }, QK_ERR_DEV_CAP},
        {"srq wr", [](ibv_device_attr* a) { a->max_srq_wr = 4095; }, QK_ERR_DEV_CAP},
        {"no srq", [](ibv_device_attr* a) { a->max_srq = 0; a->max_srq_sge = 0; a->max_srq_wr = 0; }, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts from the default attributes again, so a limit lowered by one row does
        // not carry into the next. In the last row max_srq is 0, and the zero shared-queue limits
        // beside it are then not held against the device.
        ibv_device_attr a = qk_soft::DefaultDeviceAttr();
        r.set(&a);
        qk_soft::SetDeviceAttr("soft0", a);
        EXPECT_EQ(qk_rdma_check_dev_cap(ctx_, Dev(0)->ctx), r.result);
    }
    // The pair in the line is what the context asks for and what the device offers: 4 send entries
    // against 3.
    EXPECT_GE(LogCapture::Count("Cap exceed, send sge(4, 3)"), 1);
    EXPECT_GE(LogCapture::Count("Cap exceed, max_srq"), 2);
}

TEST_F(RdmaTest, CompletionQueuesKeepTheSchedulersBookkeeping) {
    ASSERT_EQ(Start(), 0);
    // The scheduler created queues of its own during Start, so the counts are compared with this
    // number and not with zero.
    const int cqs = qk_soft::GetCounts().cqs;
    qk_rdma_cq_t* tx = qk_rdma_create_tx_cq(ctx_, Dev(1));
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->slot, &ctx_->dev_slots[1]);
    EXPECT_NE(tx->cq, nullptr);
    EXPECT_EQ(tx->cq->cqe, 256);
    // A new queue carries no channels and an empty channel list;
    // ASendQueueWithoutChannelsLeavesTheRing shows that ch_num decides whether a queue stays in
    // its worker's ring.
    EXPECT_EQ(tx->ch_num, 0u);
    EXPECT_TRUE(qk_list_empty(&tx->ch_list));
    EXPECT_EQ(qk_soft::GetCounts().cqs, cqs + 1);
    qk_rdma_destroy_tx_cq(tx);
    EXPECT_EQ(qk_soft::GetCounts().cqs, cqs);
    EXPECT_EQ(qk_rdma_create_rx_cq(ctx_, nullptr), nullptr);
}

// Regions the device writes into need local write, raw send memory needs remote read because the
// peer fetches it, and a metadata send region needs no flag, since reading local memory is always
// allowed. Flags add up: raw send plus raw receive gives both accesses.
TEST(RdmaAccessTest, AccessFlagsFollowTheRegionFlags) {
    struct Row {
        uint16_t flags;
        int access;
    };
    const Row rows[] = {
        {QK_MR_META_TX, 0},
        {QK_MR_META_RX, IBV_ACCESS_LOCAL_WRITE},
        {QK_MR_RAW_RX, IBV_ACCESS_LOCAL_WRITE},
        {QK_MR_RAW_TX, IBV_ACCESS_REMOTE_READ},
        {QK_MR_BUF, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ},
        {QK_MR_RAW_TX | QK_MR_RAW_RX, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ},
    };
    for (const Row& r : rows) EXPECT_EQ(qk_rdma_mr_access(r.flags), r.access) << r.flags;
}

// Two connected RC queue pairs of one device on one completion queue: qp[0]
// sends and reads, qp[1] receives and is read from.
class VerbsLoop {
public:
    // Walks both queue pairs through INIT, RTR and RTS, the order the verbs state machine demands.
    // Any failure returns early with ready_ still false, and the destructor releases whatever
    // exists by then, so callers must check ready() first.
    explicit VerbsLoop(const qk_rdma_dev_t* dev) {
        cq_ = qk_verbs.create_cq(dev->ctx, 16, nullptr, nullptr, 0);
        if (cq_ == nullptr) return;
        for (ibv_qp*& q : qp_) {
            ibv_qp_init_attr a{};
            // Both directions of both queue pairs complete into one queue, so one poll loop sees
            // everything and completions are told apart by wr_id alone.
            a.send_cq = a.recv_cq = cq_;
            a.qp_type = IBV_QPT_RC;
            a.cap.max_send_wr = a.cap.max_recv_wr = 4;
            a.cap.max_send_sge = a.cap.max_recv_sge = 1;
            q = qk_verbs.create_qp(dev->pd, &a);
            if (q == nullptr) return;
        }
        for (int i = 0; i < 2; ++i) {
            ibv_qp_attr a{};
            a.qp_state = IBV_QPS_INIT;
            // A remote read needs permission from the queue pair as well as from the memory
            // region. Granting it here means a refused read in the tests is due to the region's
            // access.
            a.qp_access_flags = IBV_ACCESS_REMOTE_READ;
            a.port_num = dev->ib_port;
            // The mask names the partition key index although it is not assigned: INIT requires
            // it, and the zeroed attributes supply index 0. The packet sequence numbers in the two
            // later steps are left at 0 in the same way, so both ends agree on where to start.
            if (qk_verbs.modify_qp(qp_[i], &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT) != 0)
                return;
        }
        for (int i = 0; i < 2; ++i) {
            ibv_qp_attr a{};
            a.qp_state = IBV_QPS_RTR;
            // Each queue pair is pointed at the other one: for i = 0 this is qp_[1], for i = 1 it
            // is qp_[0].
            a.dest_qp_num = qp_[1 - i]->qp_num;
            a.path_mtu = IBV_MTU_1024;
            a.max_dest_rd_atomic = 16;
            a.min_rnr_timer = 12;
            a.ah_attr.port_num = dev->ib_port;
            // RoCE addresses peers by GID, so the global route header is required, with the
            // device's own GID index as the source.
            a.ah_attr.is_global = 1;
            a.ah_attr.grh.sgid_index = static_cast<uint8_t>(dev->gid_idx);
            a.ah_attr.grh.hop_limit = 5;
            if (qk_verbs.modify_qp(qp_[i], &a,
                                   IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN |
                                       IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC) != 0)
                return;
        }
        for (int i = 0; i < 2; ++i) {
            ibv_qp_attr a{};
            a.qp_state = IBV_QPS_RTS;
            a.timeout = 14;
            a.retry_cnt = 7;
            // In verbs the value 7 means retrying without limit when the receiver has no buffer
            // posted.
            a.rnr_retry = 7;
            a.max_rd_atomic = 16;
            if (qk_verbs.modify_qp(qp_[i], &a,
                                   IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN | IBV_QP_RETRY_CNT |
                                       IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC) != 0)
                return;
        }
        ready_ = true;
    }
    // Queue pairs go first, because verbs refuses to destroy a completion queue that a queue pair
    // still uses. Null checks cover a constructor that gave up halfway.
    ~VerbsLoop() {
        for (ibv_qp* q : qp_)
            if (q != nullptr) qk_verbs.destroy_qp(q);
        if (cq_ != nullptr) qk_verbs.destroy_cq(cq_);
    }
    // The object owns raw handles; a copy would destroy them a second time.
    VerbsLoop(const VerbsLoop&) = delete;
    VerbsLoop& operator=(const VerbsLoop&) = delete;
    bool ready() const { return ready_; }

    // A send of `src` from qp[0] into a receive of `dst` on qp[1]: the receive's status.
    int Receive(ibv_sge src, ibv_sge dst) {
        // The receive is posted before the send so the message finds a buffer waiting. The send
        // completes under id 1 and the receive under id 2; only the latter is awaited, so the
        // result is the receiving side's view of the access check.
        ibv_recv_wr rw{};
        rw.wr_id = 2;
        rw.sg_list = &dst;
        rw.num_sge = 1;
        ibv_recv_wr* bad_r = nullptr;
        if (qk_verbs.post_recv(qp_[1], &rw, &bad_r) != 0) return -1;
        ibv_send_wr sw{};
        return Post(&sw, 1, IBV_WR_SEND, &src, 2);
    }
    // A read by qp[0] into `dst` of the bytes at `raddr` with `rkey`: its status.
    int Read(ibv_sge dst, uint64_t raddr, uint32_t rkey) {
        // The remote address and key are set here, and Post adds the rest without touching them.
        // The reader's own completion is awaited, hence the same id 3 twice.
        ibv_send_wr sw{};
        sw.wr.rdma.remote_addr = raddr;
        sw.wr.rdma.rkey = rkey;
        return Post(&sw, 3, IBV_WR_RDMA_READ, &dst, 3);
    }

private:
    // Posts a signaled request of one SGE and polls until the completion with
    // `want` came: its status, or -1.
    int Post(ibv_send_wr* sw, uint64_t id, ibv_wr_opcode op, ibv_sge* sge, uint64_t want) {
        // Completions with other ids are dropped, and polling ends after 16 rounds so that a lost
        // completion fails the test and does not hang it. The result -1 cannot be mistaken for a
        // completion status, as those start at 0.
        sw->wr_id = id;
        sw->sg_list = sge;
        sw->num_sge = 1;
        sw->opcode = op;
        sw->send_flags = IBV_SEND_SIGNALED;
        ibv_send_wr* bad = nullptr;
        if (qk_verbs.post_send(qp_[0], sw, &bad) != 0) return -1;
        for (int round = 0; round < 16; ++round) {
            ibv_wc wc[4];
            const int n = qk_verbs.poll_cq(cq_, 4, wc);
            for (int i = 0; i < n; ++i)
                if (wc[i].wr_id == want) return wc[i].status;
        }
        return -1;
    }
    ibv_cq* cq_ = nullptr;
    ibv_qp* qp_[2] = {};
    bool ready_ = false;
};

// The access each region flag asks for, as the device enforces it: a
// receive into the region needs local write, a peer's read of it remote read.
TEST_F(RdmaTest, RegionAccessIsEnforcedOnReceivesAndReads) {
    // For each flag the test makes one receive into the region and one read out of it, and
    // compares the device's verdict with the row. This shows that the access bits computed from
    // the flags have the intended effect on real requests.
    ASSERT_EQ(Start(), 0);
    // The sends' source and the reads' landing place, outside the table.
    std::vector<char> own(4096);
    // Registered directly with the device with local write only, which covers both uses of this
    // buffer: a send reads it, and a read's answer is written into it.
    ibv_mr* local = qk_verbs.reg_mr(Dev(0)->pd, own.data(), own.size(), IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(local, nullptr);
    const ibv_sge mine = {reinterpret_cast<uint64_t>(own.data()), 64, local->lkey};
    struct Row {
        uint16_t flags;
        bool receive, read;
    };
    const Row rows[] = {
        {QK_MR_META_TX, false, false}, {QK_MR_META_RX, true, false}, {QK_MR_RAW_RX, true, false},
        {QK_MR_RAW_TX, false, true},   {QK_MR_BUF, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        // The buffer region also holds flow control's sync buffers.
        std::vector<char> mem(r.flags == QK_MR_BUF ? 16u << 20 : 8192);
        const int id = RegisterMem(mem.data(), mem.size(), r.flags);
        ASSERT_GE(id, 0);
        // The region's last 4 KiB: offset 4096 in the 8 KiB regions, and 16 MiB minus 4096 in the
        // buffer region.
        const uint64_t a = reinterpret_cast<uint64_t>(mem.data()) + mem.size() - 4096;
        const ibv_sge there = {a, 64, get_mr_key_by_range(ctx_, a, 64, 0, QK_TRANS_RC, QK_KEY_LOCAL)};
        {
            // A fresh pair for each request: an RC queue pair goes into the error state when a
            // request fails, so a second request on it would be flushed and report nothing about
            // access. The braces end the pair before the region is unregistered.
            VerbsLoop loop(Dev(0));
            ASSERT_TRUE(loop.ready());
            // A region without local write makes the receive itself complete with a local
            // protection error.
            EXPECT_EQ(loop.Receive(mine, there), r.receive ? IBV_WC_SUCCESS : IBV_WC_LOC_PROT_ERR);
        }
        {
            VerbsLoop loop(Dev(0));
            ASSERT_TRUE(loop.ready());
            // Uses the remote key, unlike the receive above. Without remote read on the region,
            // the reader gets a remote access error.
            EXPECT_EQ(loop.Read(mine, a, get_mr_key_by_range(ctx_, a, 64, 0, QK_TRANS_RC, QK_KEY_REMOTE)),
                      r.read ? IBV_WC_SUCCESS : IBV_WC_REM_ACCESS_ERR);
        }
        UnRegisterMem(id);
    }
    // This registration is not in the context's table, so nothing else releases it before the
    // teardown checks that the soft devices hold nothing.
    EXPECT_EQ(qk_verbs.dereg_mr(local), 0);
    EXPECT_EQ(qk_soft::GetCounts().qps, 0);
}

// An on-demand region of 128 KiB around a 4 GiB boundary.
class RdmaOnDemandTest : public RdmaTest {
protected:
    static constexpr uint64_t kHalf = 64 * 1024;
    void SetUp() override {
        RdmaTest::SetUp();
        // The map puts kHalf bytes below a 4 GiB boundary and the rest above it, so the default
        // 128 KiB region touches two windows although it is far smaller than one.
        map_ = MapAcrossWindowBoundary(map_len_, kHalf, &boundary_);
        ASSERT_NE(map_, MAP_FAILED);
        ASSERT_EQ(Start(), 0);
        mr_id_ = RegisterMem(map_, map_len_, QK_MR_RAW_TX | QK_MR_ONDEMAND);
        ASSERT_GE(mr_id_, 0);
        mr_ = get_mr_by_range(ctx_, boundary_ - kHalf, map_len_);
        ASSERT_NE(mr_, nullptr);
    }
    // The region is unregistered while the context still exists, and the memory is unmapped last,
    // after everything that could refer to it. A test that unregisters the region itself sets
    // mr_id_ to -1 to skip the first step.
    void TearDown() override {
        if (mr_id_ >= 0 && get_qk_ctx() != nullptr) UnRegisterMem(mr_id_);
        RdmaTest::TearDown();
        if (map_ != MAP_FAILED) munmap(map_, map_len_);
    }
    // The queued requests, taken off the ring.
    std::vector<qk_ctrl_req_t> TakeRequests() {
        // Takes the requests before a control cycle can see them, so nothing is registered on
        // their behalf. A dequeued request belongs to whoever took it: it is copied out and then
        // freed.
        std::vector<qk_ctrl_req_t> out;
        void* obj;
        while (qk_ring_dequeue(ctx_->ctrl_ring, &obj) == 0) {
            out.push_back(*static_cast<qk_ctrl_req_t*>(obj));
            free(obj);
        }
        return out;
    }
    // A plain member and not a constant, because RdmaThreeWindowTest enlarges it before this
    // class's SetUp maps the region.
    uint64_t map_len_ = 2 * kHalf;
    uint64_t boundary_ = 0;
    void* map_ = MAP_FAILED;
    int mr_id_ = -1;
    qk_mr_t* mr_ = nullptr;
};

// Follows on-demand registration through its whole path: a lookup that finds a window missing
// returns pending and queues a request, a control cycle registers the window on each device slot,
// and the repeated lookup then yields the keys.
TEST_F(RdmaOnDemandTest, WindowsAreRegisteredByTheControlThreadOnRequest) {
    auto* reg = static_cast<qk_rdma_mr_t*>(mr_->reg[QK_TRANS_RC]);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->devs[0].num, 2u);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);  // windows start unregistered
    // 32 bytes starting 16 below the boundary: 16 in window 0 and 16 in window 1, so the lookup
    // needs both windows.
    const iovec iov = {reinterpret_cast<void*>(boundary_ - 16), 32};
    ibv_sge sgl[4];
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, &iov, 1, 0, QK_TRANS_RC, QK_KEY_LOCAL), QK_ERR_MR_PENDING);
    std::vector<qk_ctrl_req_t> reqs = TakeRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, QK_CTRL_REQ_MR);
    EXPECT_EQ(reqs[0].mr.mr, mr_);
    EXPECT_EQ(reqs[0].mr.trans, QK_TRANS_RC);
    EXPECT_EQ(reqs[0].mr.first, 0);
    // One request covers both windows: starting at 0, two of them. It has been taken off the ring
    // here, so after this step there is still no window registered.
    EXPECT_EQ(reqs[0].mr.count, 2);

    // Window 1 alone: the range still needs window 0.
    qk_internal_mr_msg_notify(ctx_, mr_, QK_TRANS_RC, 1, 1);
    // The request names first window 1 and a count of 1, so a single window becomes registered,
    // once for each of the two slots.
    RunCycle(0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 2);  // one per device slot
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, &iov, 1, 0, QK_TRANS_RC, QK_KEY_LOCAL), QK_ERR_MR_PENDING);
    // The pending lookup has queued a new request for the window still missing.
    EXPECT_EQ(qk_ring_count(ctx_->ctrl_ring), 1u);
    RunCycle(0);  // the control thread registers what the lookup asked for
    // Two windows on two slots. Window 1 was already registered and is not registered again.
    EXPECT_EQ(qk_soft::GetCounts().mrs, 4);
    EXPECT_EQ(qk_ring_count(ctx_->ctrl_ring), 0u);

    for (uint32_t dev = 0; dev < 2; ++dev) {
        SCOPED_TRACE(dev);
        const qk_mr_sub_t* w = reg->devs[dev].subs;
        for (int which : {QK_KEY_LOCAL, QK_KEY_REMOTE}) {
            ASSERT_EQ(get_sgl_from_iovs(ctx_, sgl, &iov, 1, dev, QK_TRANS_RC, which), 2);
            EXPECT_EQ(sgl[0].addr, boundary_ - 16);
            EXPECT_EQ(sgl[0].length, 16u);
            // The list's lkey field carries whichever key was asked for, so with QK_KEY_REMOTE it
            // holds the window's rkey.
            EXPECT_EQ(sgl[0].lkey, which == QK_KEY_LOCAL ? w[0].lkey : w[0].rkey);
            EXPECT_EQ(sgl[1].addr, boundary_);
            EXPECT_EQ(sgl[1].length, 16u);
            EXPECT_EQ(sgl[1].lkey, which == QK_KEY_LOCAL ? w[1].lkey : w[1].rkey);
            EXPECT_NE(sgl[0].lkey, sgl[1].lkey);
        }
        // Windows cover their part of the region only.
        EXPECT_EQ(reinterpret_cast<uint64_t>(w[0].mr->addr), boundary_ - kHalf);
        EXPECT_EQ(w[0].mr->length, kHalf);
        EXPECT_EQ(reinterpret_cast<uint64_t>(w[1].mr->addr), boundary_);
        EXPECT_EQ(w[1].mr->length, kHalf);
        // A key for a range across the boundary is none; inside one window it is that window's.
        EXPECT_EQ(get_mr_key_by_range(ctx_, boundary_ - 16, 32, dev, QK_TRANS_RC, QK_KEY_REMOTE), 0u);
        EXPECT_EQ(get_mr_key_by_range(ctx_, boundary_ + 16, 32, dev, QK_TRANS_RC, QK_KEY_REMOTE), w[1].rkey);
    }
    // Two iovecs, one in each window, and one across: four SGEs.
    const iovec two[2] = {{reinterpret_cast<void*>(boundary_ - 100), 10}, iov};
    // The first iovec lies wholly in window 0 and takes one entry; the second crosses the boundary
    // and takes two: 1 + 2 = 3.
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, two, 2, 0, QK_TRANS_RC, QK_KEY_LOCAL), 3);

    // A repeated request registers nothing.
    qk_internal_mr_msg_notify(ctx_, mr_, QK_TRANS_RC, 0, 2);
    RunCycle(0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 4);
    // No region, and no registration for the kind.
    const iovec outside = {reinterpret_cast<void*>(boundary_ + 2 * kHalf), 8};
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, &outside, 1, 0, QK_TRANS_RC, QK_KEY_LOCAL), QK_ERR_NO_MR);
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, &iov, 1, 0, QK_TRANS_XRC, QK_KEY_LOCAL), QK_ERR_NO_MR);
    UnRegisterMem(mr_id_);
    // Tells TearDown that the region is already gone.
    mr_id_ = -1;
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
}

// Calls rdma_reg_mr directly, with mr_->window choosing the window to register. The region has
// windows 0 and 1, so index 2 is refused.
TEST_F(RdmaOnDemandTest, AWindowIndexPastTheRegionFailsTheRegistration) {
    mr_->window = 2;
    EXPECT_EQ(rdma_reg_mr(ctx_, mr_, QK_TRANS_RC), QK_ERR_REG_MR);
    EXPECT_EQ(rdma_reg_mr(ctx_, mr_, 2), QK_ERR_NO_TRANSPORT);
    // Armed just before the last call, which names an existing window, so this time the error
    // comes from the device's registration call.
    qk_soft::FailNext(qk_soft::Call::kRegMr, ENOMEM);
    mr_->window = 1;
    EXPECT_EQ(rdma_reg_mr(ctx_, mr_, QK_TRANS_RC), QK_ERR_REG_MR);
}

// A region of three windows: 64 KiB, a whole 4 GiB window, 64 KiB.
class RdmaThreeWindowTest : public RdmaOnDemandTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which maps and registers map_len_ bytes. With 64 KiB below
        // the boundary, the rest is one whole window plus 64 KiB in a third.
        map_len_ = QK_MR_WINDOW + 2 * kHalf;
        RdmaOnDemandTest::SetUp();
    }
};

TEST_F(RdmaThreeWindowTest, AnIovecTouchingThreeWindowsIsRefused) {
    auto* reg = static_cast<qk_rdma_mr_t*>(mr_->reg[QK_TRANS_RC]);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->devs[0].num, 3u);
    // All three windows are registered up front, on two slots each, which makes 6. The refusal
    // below is therefore about the span and not about a window that is still missing.
    qk_internal_mr_msg_notify(ctx_, mr_, QK_TRANS_RC, 0, 3);
    RunCycle(0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 6);
    EXPECT_EQ(reg->devs[1].subs[1].mr->length, QK_MR_WINDOW);
    // Begins 16 bytes before the middle window and ends 16 bytes after it, so it would need three
    // entries: 16 bytes, 4 GiB and 16 bytes.
    const iovec iov = {reinterpret_cast<void*>(boundary_ - 16), QK_MR_WINDOW + 32};
    ibv_sge sgl[4];
    EXPECT_EQ(get_sgl_from_iovs(ctx_, sgl, &iov, 1, 0, QK_TRANS_RC, QK_KEY_LOCAL), QK_ERR_SGE_SPAN);
    // A refused span queues no registration request, since waiting would not help it.
    EXPECT_EQ(qk_ring_count(ctx_->ctrl_ring), 0u);
    // The last window's own part.
    const iovec last = {reinterpret_cast<void*>(boundary_ + QK_MR_WINDOW + 8), 8};
    ASSERT_EQ(get_sgl_from_iovs(ctx_, sgl, &last, 1, 0, QK_TRANS_RC, QK_KEY_REMOTE), 1);
    EXPECT_EQ(sgl[0].lkey, reg->devs[0].subs[2].rkey);
}

TEST_F(RdmaTest, WholeRegionsRegisterOnEverySlotAndAFailureUndoesThem) {
    ASSERT_EQ(Start(), 0);
    std::vector<char> mem(8192);
    // Fails the next device registration only. The whole region is then refused and the count is
    // back at 0, so no slot keeps a registration that the others lack.
    qk_soft::FailNext(qk_soft::Call::kRegMr, ENOMEM);
    EXPECT_LT(RegisterMem(mem.data(), mem.size(), QK_MR_RAW_TX), 0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
    const int id = RegisterMem(mem.data(), mem.size(), QK_MR_RAW_TX);
    ASSERT_GE(id, 0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 2);
    const uint64_t a = reinterpret_cast<uint64_t>(mem.data());
    // A range inside the region gets the region's key for the slot asked for. The two slots are
    // separate devices with separate registrations, so their keys must differ.
    const uint32_t k0 = get_mr_key_by_range(ctx_, a + 100, 100, 0, QK_TRANS_RC, QK_KEY_LOCAL);
    const uint32_t k1 = get_mr_key_by_range(ctx_, a + 100, 100, 1, QK_TRANS_RC, QK_KEY_LOCAL);
    EXPECT_NE(k0, 0u);
    EXPECT_NE(k1, 0u);
    EXPECT_NE(k0, k1);
    const iovec iov = {mem.data(), 64};
    ibv_sge sge{};
    ASSERT_EQ(get_sgl_from_iovs(ctx_, &sge, &iov, 1, 1, QK_TRANS_RC, QK_KEY_LOCAL), 1);
    // The slot index passed to the list builder selects the key: slot 1 gives k1.
    EXPECT_EQ(sge.lkey, k1);
    UnRegisterMem(id);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
}

// Lookups name a device slot and a kind the registration may not have: those
// are refused, never read past the registration's tables.
TEST_F(RdmaTest, SubRegionLookupsRefuseSlotsAndKindsOutsideTheRegistration) {
    ASSERT_EQ(Start(), 0);
    std::vector<char> mem(8192), next(8192);
    const int id = RegisterMem(mem.data(), mem.size(), QK_MR_RAW_TX);
    ASSERT_GE(id, 0);
    // Fills the table entry right behind the first region, so the refusals below are made while
    // the neighbouring entry is in use and not empty.
    const int next_id = RegisterMem(next.data(), next.size(), QK_MR_RAW_TX);  // the entry after it
    ASSERT_EQ(next_id, id + 1);
    const uint64_t a = reinterpret_cast<uint64_t>(mem.data());
    struct Row {
        uint32_t dev;
        uint8_t kind;
        int result;
    };
    // On success the result is the number of windows covered, 1 for a whole region. The refused
    // rows are a slot index of 2 with two slots, kinds this region has no registration for, and a
    // kind number of 200.
    const Row rows[] = {
        {0, QK_TRANS_RC, 1},
        {1, QK_TRANS_RC, 1},
        {2, QK_TRANS_RC, QK_ERR_NO_MR},   // past the two slots
        {0, QK_TRANS_XRC, QK_ERR_NO_MR},  // not registered for XRC
        {0, QK_TRANS_PELK_TCP, QK_ERR_NO_MR},
        {0, QK_TRANS_POSIX_TCP, QK_ERR_NO_MR},
        {0, 200, QK_ERR_NO_MR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.dev) + " " + std::to_string(r.kind));
        qk_mr_sub_t* sub = nullptr;
        EXPECT_EQ(get_sub_mr(ctx_, a + 64, 64, r.dev, r.kind, &sub), r.result);
        // The sub-region is filled in only on success; in the refused rows it may still be null.
        if (r.result == 1) {
            EXPECT_NE(sub->lkey, 0u);
        }
    }
    UnRegisterMem(next_id);
    UnRegisterMem(id);
}

// An on-demand range over more windows than a request can name asks for the
// most a request holds, not for the count cut to its low byte. The region is
// never touched until a window is registered, so no memory backs it here.
TEST_F(RdmaTest, AnOnDemandRangeOfManyWindowsAsksForAtMost255) {
    ASSERT_EQ(Start(), 0);
    // A multiple of 4 GiB, so the region starts exactly at a window boundary and 258 window sizes
    // make 258 windows.
    const uint64_t base = uint64_t{0x1000} << 32;
    const int id = RegisterMem(reinterpret_cast<void*>(base), 258 * QK_MR_WINDOW, QK_MR_RAW_TX | QK_MR_ONDEMAND);
    ASSERT_GE(id, 0);
    qk_mr_sub_t* sub = nullptr;
    // 257 windows are needed. Kept in one byte, that count would become 1; the request must ask
    // for 255, the most a byte holds, and leave the remainder to a later lookup.
    EXPECT_EQ(get_sub_mr(ctx_, base, 257 * QK_MR_WINDOW, 0, QK_TRANS_RC, &sub), QK_ERR_MR_PENDING);
    void* obj = nullptr;
    ASSERT_EQ(qk_ring_dequeue(ctx_->ctrl_ring, &obj), 0);
    auto* req = static_cast<qk_ctrl_req_t*>(obj);
    EXPECT_EQ(req->kind, QK_CTRL_REQ_MR);
    EXPECT_EQ(req->mr.first, 0);
    EXPECT_EQ(req->mr.count, 255);
    // The request was taken from the ring by hand, so the test has to free it.
    free(req);
    EXPECT_EQ(qk_ring_count(ctx_->ctrl_ring), 0u);
    UnRegisterMem(id);
}

// A first buffer region too small for flow control's sync buffers: the
// hook's error comes back without an id, so the region must not stay
// registered or run the allocator, and a larger region is taken after it.
TEST_F(RdmaTest, ABufferRegionAHookRefusesIsUnregisteredAndStopsTheAllocator) {
    ASSERT_EQ(Start(), 0);
    std::vector<char> small(65536), large(16u << 20);
    // The region is registered first and refused afterwards, so all traces have to be undone: the
    // devices' registrations, the table entry and the allocator's bitmap are each checked below.
    EXPECT_EQ(RegisterMem(small.data(), small.size(), QK_MR_BUF), QK_ERR_NOMEM);
    EXPECT_EQ(LogCapture::Count("Failed to alloc sync buf pool."), 1);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
    EXPECT_EQ(get_mr_by_range(ctx_, reinterpret_cast<uint64_t>(small.data()), 64), nullptr);
    EXPECT_EQ(g_qk_buf_mr.bitmap, nullptr);
    const int id = RegisterMem(large.data(), large.size(), QK_MR_BUF);
    ASSERT_GE(id, 0);
    // The allocator points at the table entry of the new region, which shows that the refused one
    // did not keep its place.
    EXPECT_EQ(g_qk_buf_mr.mr, &ctx_->mrs[id]);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 2);
    UnRegisterMem(id);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
}

// A second buffer region, refused by the allocator after the kinds
// registered it: the caller gets no id, so nothing of it may stay behind.
TEST_F(RdmaTest, ABufferRegionTheAllocatorRefusesIsUnregisteredFromTheKinds) {
    ASSERT_EQ(Start(), 0);
    // The first is large enough for flow control's sync buffers.
    std::vector<char> first(16u << 20), second(65536);
    const int id = RegisterMem(first.data(), first.size(), QK_MR_BUF);
    ASSERT_GE(id, 0);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 2);
    // The allocator's refusal arrives as a negated errno, unlike the hook's own error code in the
    // test above.
    EXPECT_EQ(RegisterMem(second.data(), second.size(), QK_MR_BUF), -ENOMEM);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 2);
    EXPECT_EQ(get_mr_by_range(ctx_, reinterpret_cast<uint64_t>(second.data()), 64), nullptr);
    // Looks through the whole table, so a leftover of the refused region would be found in
    // whichever entry it had taken.
    for (uint32_t i = 0; i < ctx_->max_mr_num; ++i)
        if (static_cast<int>(i) != id) {
            EXPECT_EQ(ctx_->mrs[i].addr, 0u) << i;
        }
    UnRegisterMem(id);
    EXPECT_EQ(qk_soft::GetCounts().mrs, 0);
}

// Async events raised on the soft devices, taken by control cycles from the
// context's epoll set: two channels (one per device slot) with a queue pair each.
class RdmaAsyncTest : public RdmaTest {
protected:
    // Builds by hand what an opened connection would have: for each slot one listed channel tied
    // to that slot, with a real soft queue pair for events to refer to.
    void SetUp() override {
        RdmaTest::SetUp();
        ASSERT_EQ(Start(), 0);
        ep_ = ListedEp(true, 7300, nullptr, nullptr, nullptr);
        ASSERT_NE(ep_, nullptr);
        ep_->trans_kind = QK_TRANS_RC;
        for (uint32_t i = 0; i < 2; ++i) {
            TestRdmaChannel& c = chs_[i];
            c.rc.ch.kind = VerbsKind();
            c.rc.ch.owner = ep_;
            c.rc.ch.ch_type = QK_CH_TYPE_RC;
            c.rc.ch.ch_id = static_cast<uint8_t>(i);
            // Ties channel i to slot i; the device-wide tests count on an event of one device
            // reaching that slot's channel alone.
            qk_sched_ch_init(&c.rc.ch, &ctx_->dev_slots[i]);
            cqs_[i] = qk_verbs.create_cq(Dev(i)->ctx, 16, nullptr, nullptr, 0);
            ASSERT_NE(cqs_[i], nullptr);
            ibv_qp_init_attr a{};
            a.send_cq = a.recv_cq = cqs_[i];
            a.qp_type = IBV_QPT_RC;
            a.cap.max_send_wr = a.cap.max_recv_wr = 4;
            a.cap.max_send_sge = a.cap.max_recv_sge = 1;
            c.qp = qk_verbs.create_qp(Dev(i)->pd, &a);
            ASSERT_NE(c.qp, nullptr);
            ListChannel(ep_, &c.rc.ch);
        }
        // Deliver recognizes an event by its log line, so the lines written during set-up must be
        // gone.
        LogCapture::Clear();
    }
    // Undoes SetUp in reverse: unlist the channel, destroy its queue pair, then the queue it used.
    // All of it precedes the base teardown, which closes the devices and checks for leftovers. A
    // channel is listed only after its queue pair was created, so a null qp means there is nothing
    // to unlist.
    void TearDown() override {
        for (uint32_t i = 0; i < 2; ++i) {
            if (chs_[i].qp != nullptr) {
                UnlistChannel(ep_, &chs_[i].rc.ch);
                qk_verbs.destroy_qp(chs_[i].qp);
            }
            if (cqs_[i] != nullptr) qk_verbs.destroy_cq(cqs_[i]);
        }
        EXPECT_EQ(qk_soft::GetCounts().unacked, 0);
        EXPECT_EQ(qk_soft::GetCounts().qps, 0);
        RdmaTest::TearDown();
    }
    // Control cycles until the raised event has been taken.
    void Deliver() {
        // Returns once the log holds a line of an event, so the log has to be cleared before a
        // second Deliver in the same test; otherwise it would return before the new event was
        // taken.
        ASSERT_TRUE(CycleUntil([] { return LogCapture::Count(": ") > 0 || LogCapture::Count("could not find") > 0; }));
    }
    qk_ep_t* ep_ = nullptr;
    TestRdmaChannel chs_[2];
    ibv_cq* cqs_[2] = {};
};

TEST_F(RdmaAsyncTest, QueuePairEventsResetTheOwningChannelOnly) {
    for (ibv_event_type t : {IBV_EVENT_QP_FATAL}) {
        ASSERT_EQ(qk_soft::RaiseEvent(Dev(1)->ctx, t, chs_[1].qp), 0);
        Deliver();
        EXPECT_TRUE(chs_[0].events.empty());
        // The event names a queue pair, and only the channel whose query reports that queue pair
        // is reset. Channel 0, on the other device, sees nothing.
        EXPECT_EQ(chs_[1].events, std::vector<uint32_t>{QK_CH_EVENT_RESET});
        EXPECT_EQ(LogCapture::Count("QP critical event for QP with handle"), 1);
        EXPECT_EQ(LogCapture::Count("recv qp error event, need to reset QP"), 1);
    }
    EXPECT_EQ(qk_soft::GetCounts().unacked, 0);
}

// A fatal device moves its own channels to the error state, not to a reset, and marks just its
// slot. The line about all devices must appear only after the second and last slot has failed too.
TEST_F(RdmaAsyncTest, DeviceFatalFailsTheDevicesChannelsAndLastReportsAllDevices) {
    ASSERT_EQ(qk_soft::RaiseEvent(Dev(0)->ctx, IBV_EVENT_DEVICE_FATAL, nullptr), 0);
    Deliver();
    EXPECT_NE(ctx_->dev_slots[0].flags & QK_DEV_FLAG_FATAL, 0u);
    EXPECT_EQ(ctx_->dev_slots[1].flags & QK_DEV_FLAG_FATAL, 0u);
    EXPECT_EQ(chs_[0].events, std::vector<uint32_t>{QK_CH_EVENT_ERROR});
    EXPECT_TRUE(chs_[1].events.empty());
    EXPECT_EQ(LogCapture::Count("occur device wrong, channel change state to error"), 1);
    // The peer is told: this endpoint is not connected, so the send is refused.
    EXPECT_EQ(LogCapture::Count("Failed to send init nego message to peer"), 1);
    EXPECT_EQ(LogCapture::Count("All devices are abnormal."), 0);
    LogCapture::Clear();
    ASSERT_EQ(qk_soft::RaiseEvent(Dev(1)->ctx, IBV_EVENT_DEVICE_FATAL, nullptr), 0);
    Deliver();
    EXPECT_EQ(chs_[1].events, std::vector<uint32_t>{QK_CH_EVENT_ERROR});
    EXPECT_EQ(LogCapture::Count("All devices are abnormal."), 1);
}

TEST_F(RdmaAsyncTest, DeviceEventsSetTheSlotsFlags) {
    struct Row {
        ibv_event_type type;
        uint32_t flag;
        const char* line;
    };
    const Row rows[] = {
        {IBV_EVENT_GID_CHANGE, QK_DEV_FLAG_GID_CHANGED, "GID table change event for device soft1 port number 1"},
        {IBV_EVENT_CQ_ERR, QK_DEV_FLAG_CQ_ERR, "CQ wrong for CQ with handle"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        LogCapture::Clear();
        // A queue error refers to the completion queue it happened on, while a GID change concerns
        // the whole port and carries no object.
        ASSERT_EQ(qk_soft::RaiseEvent(Dev(1)->ctx, r.type, r.type == IBV_EVENT_CQ_ERR ? static_cast<void*>(cqs_[1]) : nullptr), 0);
        Deliver();
        // Only the row's own bit is compared, as slot 1 may still carry the flag from the row
        // before; slot 0 must have none at all.
        EXPECT_EQ(ctx_->dev_slots[1].flags & r.flag, r.flag);
        EXPECT_EQ(ctx_->dev_slots[0].flags, 0u);
        EXPECT_EQ(LogCapture::Count(r.line), 1);
    }
    EXPECT_TRUE(chs_[0].events.empty());
    EXPECT_TRUE(chs_[1].events.empty());
    // The overrun reaches the health check as its report.
    LogCapture::Clear();
    qk_health_checkpoint_run(ctx_);
    EXPECT_EQ(LogCapture::Count("cq overrun error."), 1);
}

TEST_F(RdmaAsyncTest, CheckpointValuesFollowTheSlotsChannelsAndWorkers) {
    std::vector<uint8_t> buf(QK_HC_VALUE_BUF_LEN);
    const auto* u32 = reinterpret_cast<const uint32_t*>(buf.data());
    const auto* u64 = reinterpret_cast<const uint64_t*>(buf.data());
    // The checkpoints write their values into one shared buffer, so it is cleared between them to
    // keep one check's result from being read as the next one's.
    auto zero = [&] { std::fill(buf.begin(), buf.end(), 0); };
    // 0: a fatal slot whose address is found again is reported recovered too.
    ctx_->dev_slots[0].flags |= QK_DEV_FLAG_FATAL;
    qk_rdma_dev_state_check(ctx_, buf.data(), nullptr);
    EXPECT_EQ(std::vector<uint32_t>(u32, u32 + 4), (std::vector<uint32_t>{1, 0, 1, 0}));
    // The recovery looked the address up again and found it on the same device, so the slot's name
    // is unchanged.
    EXPECT_STREQ(ctx_->dev_slots[0].dev_name, "soft0");
    // 1: one slot with an overrun.
    zero();
    qk_rdma_cq_err_check(ctx_, buf.data(), nullptr);
    EXPECT_EQ(u32[0], 0u);
    ctx_->dev_slots[1].flags |= QK_DEV_FLAG_CQ_ERR;
    qk_rdma_cq_err_check(ctx_, buf.data(), nullptr);
    EXPECT_EQ(u32[0], 1u);
    // 4: the endpoint's channels with their time out of the connected state.
    zero();
    chs_[0].rc.ch.state = QK_CH_STATE_CONNECTED;
    chs_[1].rc.ch.state = QK_CH_STATE_DISCONNECTED;
    // Set 5000 µs before the context's current time. The test does not move the clock before the
    // check, so the entry must say exactly 5000, while the connected channel reports 0.
    chs_[1].rc.ch.abnormal_since = get_current_time(ctx_) - 5000;
    qk_rdma_channel_state_check(ctx_, buf.data(), ep_);
    // The value starts with the number of entries and the endpoint's kind; the entries follow at
    // their fixed offset.
    ASSERT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1], QK_TRANS_RC);
    const auto* e = reinterpret_cast<const qk_hc_channel_entry_t*>(buf.data() + QK_HC_CHANNEL_ENTRY_OFF);
    EXPECT_EQ(e[0].ch, &chs_[0].rc.ch);
    EXPECT_EQ(e[0].abnormal_us, 0u);
    EXPECT_EQ(e[1].ch, &chs_[1].rc.ch);
    EXPECT_EQ(e[1].abnormal_us, 5000u);
    zero();
    // An endpoint of a kind that is not RDMA contributes no entries.
    ep_->trans_kind = QK_TRANS_POSIX_TCP;
    qk_rdma_channel_state_check(ctx_, buf.data(), ep_);
    EXPECT_EQ(buf[0], 0);
    ep_->trans_kind = QK_TRANS_RC;
    // 6 and 7: a worker's backlogs.
    zero();
    qk_worker_t* w = &ctx_->workers[1];
    // Two pairs of counters whose differences are the backlogs: 70 - 6 = 64 on the send side and
    // 200 - 72 = 128 on the receive side.
    w->dstat[0] = {70, 6, 200, 72};
    qk_rdma_tx_backlog_check(ctx_, buf.data(), w);
    EXPECT_EQ(u64[0], 64u);
    qk_rdma_rx_backlog_check(ctx_, buf.data(), w);
    EXPECT_EQ(u64[0], 128u);
    // Through the registered checkpoints and their handlers.
    LogCapture::Clear();
    // The same conditions are still set, so one run through the registered checkpoints must
    // produce each handler's line exactly once, with the values computed above.
    qk_health_checkpoint_run(ctx_);
    EXPECT_EQ(LogCapture::Count("Devices soft0 have fatal errors"), 1);
    EXPECT_EQ(LogCapture::Count("Devices soft0 have been recovery success"), 1);
    EXPECT_EQ(LogCapture::Count("cq overrun error."), 1);
    EXPECT_EQ(LogCapture::Count("process tx(domain 0) event(64)"), 1);
    EXPECT_EQ(LogCapture::Count("process rx(domain 0) event(128)"), 1);
    // Clears the invented counters so the worker does not carry a backlog beyond this test.
    w->dstat[0] = {};
}

// Both RDMA kinds register: the checkpoints run once per check all the same,
// and stay until the last kind cleans.
TEST_F(RdmaAsyncTest, CheckpointsRegisteredByTwoKindsRunOnce) {
    // The second registration: VerbsKindInit made the first one during Start.
    ASSERT_EQ(qk_rdma_health_check_init(ctx_), 0);
    ctx_->dev_slots[0].flags |= QK_DEV_FLAG_FATAL;
    qk_health_checkpoint_run(ctx_);
    EXPECT_EQ(LogCapture::Count("Devices soft0 have been recovery success"), 1);
    // Takes back one of the two registrations. The run after it must still log the line, which
    // shows that the checkpoints stay for the remaining one.
    qk_rdma_health_check_clean(ctx_);
    LogCapture::Clear();
    TestClock::AdvanceUs(2000000);
    update_clock(ctx_);
    qk_health_checkpoint_run(ctx_);
    EXPECT_EQ(LogCapture::Count("Devices soft0 have been recovery success"), 1);
}

TEST_F(RdmaAsyncTest, AnEventOfADeviceNoSlotNamesIsOnlyLoggedAndAcknowledged) {
    // The event's device is matched to a slot by name, so changing one letter leaves it without a
    // slot. The name is put back before teardown.
    ctx_->dev_slots[1].dev_name[0] = 'X';
    ASSERT_EQ(qk_soft::RaiseEvent(Dev(1)->ctx, IBV_EVENT_QP_FATAL, chs_[1].qp), 0);
    Deliver();
    ctx_->dev_slots[1].dev_name[0] = 's';
    EXPECT_EQ(LogCapture::Count("Recv async event, could not find device"), 1);
    EXPECT_TRUE(chs_[1].events.empty());
    // The acknowledgement must not depend on finding a slot, because verbs would otherwise wait
    // for it when the queue pair is destroyed.
    EXPECT_EQ(qk_soft::GetCounts().unacked, 0);
}

}  // namespace
}  // namespace qk_test

namespace qk_test {
namespace {

// Receive accounting over a shared pool the test fills with its own requests.
class RdmaRxTest : public TransportTest {
protected:
    static constexpr uint32_t kWrs = 1024;
    void SetUp() override {
        TransportTest::SetUp();
        InitOptions o = BaseOptions();
        o.transport |= Bit(QK_TRANS_RC);  // the scripted test kind: a shared pool of RC size
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        // Sized once before any address is handed out: the ring stores pointers into this vector,
        // which a later growth would invalidate.
        wrs_.resize(kWrs);
        for (qk_wr_t& w : wrs_) ASSERT_EQ(qk_ring_enqueue(Shared(), &w), 0);
        ASSERT_EQ(init_rdma_rx_info(ctx_, &rx_, 0, 128), 0);
    }
    void TearDown() override {
        Unhold();
        clean_rdma_rx_info(ctx_, &rx_);
        // With the held requests put back and the receiver cleaned, all 1024 must be in the shared
        // pool again. This checks every test of the class for requests lost or returned twice.
        EXPECT_EQ(qk_ring_count(Shared()), kWrs);
        void* obj;
        // The requests live in the test's vector, so their addresses are taken out of the pool
        // before the context goes down.
        while (qk_ring_dequeue(Shared(), &obj) == 0) {
        }
        TransportTest::TearDown();
    }
    qk_ring_t* Shared() const { return ctx_->wr_pools[0]->ring; }
    uint32_t Free() const { return qk_ring_count(rx_.pool->ring); }
    // Leaves `keep` requests in the shared pool, the rest held aside.
    void Hold(uint32_t keep) {
        void* obj;
        // Stops at `keep`, or as soon as the ring yields nothing.
        while (qk_ring_count(Shared()) > keep && qk_ring_dequeue(Shared(), &obj) == 0)
            held_.push_back(static_cast<qk_wr_t*>(obj));
    }
    void Unhold() {
        for (qk_wr_t* w : held_) EXPECT_EQ(qk_ring_enqueue(Shared(), w), 0);
        held_.clear();
    }
    // Counts the owned list by walking it, as an independent check of rx_.all.
    uint64_t OwnedListed() {
        uint64_t n = 0;
        for (qk_list_t* l = rx_.owned.next; l != &rx_.owned; l = l->next) ++n;
        return n;
    }
    // Takes n free requests and posts them.
    void Post(uint32_t n) {
        // Plays the part of a kind posting receives: the requests leave the private pool and
        // `posted` grows, but they remain owned and on the owned list.
        std::vector<qk_wr_t*> w(n);
        ASSERT_EQ(get_free_wr(&rx_, n, w.data()), n);
        rx_.posted += n;
    }
    qk_ctx_t* ctx_ = nullptr;
    std::vector<qk_wr_t> wrs_;
    std::vector<qk_wr_t*> held_;
    qk_rdma_rx_info_t rx_{};
};

// Consumption since the last call drives growth: 100 of 128 doubles the depth, while exactly half,
// 64, does not. 3000 of 4096 would qualify, but the depth no longer doubles above 2048. Idle calls
// shrink it on the ninth, and only while the depth is at least twice the initial one: 512 goes to
// 256, but 192 is below 256 and stays.
TEST_F(RdmaRxTest, DepthAdaptsToTraffic) {
    struct Row {
        const char* what;
        uint16_t init, depth;
        uint32_t consumed;  // since the last call
        int calls;
        uint16_t after;
    };
    const Row rows[] = {
        {"100 consumed at 128 grows", 128, 128, 100, 1, 256},
        {"64 consumed at 128 stays", 128, 128, 64, 1, 128},
        {"no growth above 2048", 128, 4096, 3000, 1, 4096},
        {"2048 still grows", 128, 2048, 1500, 1, 4096},
        {"nine idle calls halve 512", 128, 512, 0, 9, 256},
        {"eight idle calls do not", 128, 512, 0, 8, 512},
        {"192 is below twice 128", 128, 192, 0, 9, 192},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh record per row, so idle calls and consumption counted in one row do not reach
        // the next.
        clean_rdma_rx_info(ctx_, &rx_);
        ASSERT_EQ(init_rdma_rx_info(ctx_, &rx_, 0, r.init), 0);
        // Overrides only the current depth; the marks and the lower limit for shrinking still come
        // from the initial depth.
        rx_.depth = r.depth;
        rx_.consumed = r.consumed;
        // Equal to `consumed`, so no receives are outstanding.
        rx_.posted = r.consumed;
        for (int i = 0; i < r.calls; ++i) balance_shared_pool(ctx_, &rx_, nullptr);
        EXPECT_EQ(rx_.depth, r.after);
    }
}

TEST_F(RdmaRxTest, BorrowsInBatchesAndReturnsWhenAboveTheHighMark) {
    // Tops the pool up to 10 and counts those as owned. Unlike the requests borrowed below, they
    // get no channel.
    EXPECT_EQ(fill_wr(ctx_, &rx_, 10), 10u);
    EXPECT_EQ(rx_.all, 10u);
    // Need 50: 78 of the depth of 128 outstanding.
    rx_.posted = 78;
    qk_channel_t owner{};
    balance_shared_pool(ctx_, &rx_, &owner);
    EXPECT_EQ(rx_.borrowed, 256u);  // 128 + 50 - 10 = 168, in whole batches
    EXPECT_EQ(Free(), 266u);
    EXPECT_EQ(rx_.all, 266u);
    EXPECT_EQ(qk_ring_count(Shared()), kWrs - 266);
    // Only the 256 requests borrowed by the balancing call carry the channel; the 10 taken by
    // fill_wr before it do not.
    int owned_by_channel = 0;
    for (const qk_wr_t& w : wrs_) owned_by_channel += w.ch == &owner;
    EXPECT_EQ(owned_by_channel, 256);
    // Free 266 >= 3 x 128 + 50 fails; with nothing outstanding and 512 free a batch goes back.
    rx_.posted = 0;
    // Raises the private pool to 512, taking only the 246 that are missing from 266.
    EXPECT_EQ(fill_wr(ctx_, &rx_, 512), 512u);
    balance_shared_pool(ctx_, &rx_, nullptr);  // need 128: 384 + 128 <= 512
    // One batch of 128 goes back, which leaves 384, exactly the high mark.
    EXPECT_EQ(rx_.returned, 128u);
    EXPECT_EQ(Free(), 384u);
    EXPECT_EQ(rx_.all, 384u);
}

// Borrowing moves bursts of min(batch, 256), each put into the private pool
// whole or not at all: a private pool with room for less than a burst takes
// nothing more, and the refused burst goes back to the shared pool unowned.
TEST_F(RdmaRxTest, BorrowingMovesBurstsOfTheBatchUpTo256) {
    struct Row {
        uint16_t depth;  // also the batch and the low mark
        uint32_t room;   // the private pool's capacity
        uint64_t outstanding;
        uint32_t borrowed;
        const char* refused;  // the refused burst's line
    };
    const Row rows[] = {
        {128, 1024, 78, 256, nullptr},        // free 10, need 50: 168 wanted, two bursts of 128
        {128, 210, 78, 128, "wr num 128."},   // room for 200 more: the second burst of 128 is refused
        {64, 110, 14, 64, "wr num 64."},      // 104 wanted, bursts of 64, room for 100
        {300, 310, 250, 256, "wr num 256."},  // 340 wanted, bursts of 256, room for 300
    };
    // The amount wanted is low mark + need - free, for example 300 + 50 - 10 = 340 in the last
    // row. Bursts keep their full size, so the second one there is 256 again and not the remaining
    // 84; with 300 - 256 = 44 places left it is refused as a whole.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.depth);
        clean_rdma_rx_info(ctx_, &rx_);
        ASSERT_EQ(init_rdma_rx_info(ctx_, &rx_, 0, r.depth), 0);
        // Swaps the still empty private ring for one of the row's capacity. The new ring belongs
        // to the record from here on and is released with it.
        qk_ring_free(rx_.pool->ring);
        rx_.pool->ring = qk_ring_create(r.room);
        ASSERT_NE(rx_.pool->ring, nullptr);
        ASSERT_EQ(fill_wr(ctx_, &rx_, 10), 10u);
        LogCapture::Clear();
        rx_.posted = r.outstanding;
        balance_shared_pool(ctx_, &rx_, nullptr);
        EXPECT_EQ(rx_.borrowed, r.borrowed);
        EXPECT_EQ(Free(), 10 + r.borrowed);
        EXPECT_EQ(rx_.all, 10u + r.borrowed);
        // The owned count and the owned list must agree: requests of a refused burst may appear in
        // neither.
        EXPECT_EQ(OwnedListed(), 10u + r.borrowed);
        EXPECT_EQ(qk_ring_count(Shared()), kWrs - 10 - r.borrowed);
        EXPECT_EQ(LogCapture::Count("enqueue failed"), r.refused != nullptr ? 1 : 0);
        if (r.refused != nullptr) {
            EXPECT_EQ(LogCapture::Count(r.refused), 1);
        }
        // The outstanding receives were only a number set by the test; it is cleared before the
        // record is cleaned.
        rx_.posted = 0;
    }
}

int g_kicks = 0;
void CountKick(qk_ctx_t*) { ++g_kicks; }

// A receiver that finds its private pool empty tells flow control, at most
// once per tick of the transport clock.
TEST_F(RdmaRxTest, BufferHungerIsReportedToFlowControlOncePerTick) {
    ASSERT_NE(ctx_->fc, nullptr);
    // A copy with one function replaced, so the real flow control table stays unmodified. The
    // original pointer is restored at the end, before the local copy goes away.
    qk_fc_t fc = *ctx_->fc;
    fc.fc_kick_timer = CountKick;
    const qk_fc_t* saved = ctx_->fc;
    ctx_->fc = &fc;
    g_kicks = 0;
    Hold(0);  // nothing to borrow: the private pool stays empty
    balance_shared_pool(ctx_, &rx_, nullptr);
    EXPECT_EQ(g_kicks, 1);
    balance_shared_pool(ctx_, &rx_, nullptr);
    // The clock has not moved since the first report, so the second call stays silent.
    EXPECT_EQ(g_kicks, 1);
    TestClock::AdvanceUs(1000);
    update_clock(ctx_);
    balance_shared_pool(ctx_, &rx_, nullptr);
    // 1000 µs later the clock shows a new tick and the shortage may be reported again.
    EXPECT_EQ(g_kicks, 2);
    // Not hungry: nothing reported, whatever the tick.
    Unhold();
    // Ten free requests are fewer than the receiver wants, but the pool is not empty, and only an
    // empty one counts as hunger.
    ASSERT_EQ(fill_wr(ctx_, &rx_, 10), 10u);
    TestClock::AdvanceUs(1000);
    update_clock(ctx_);
    balance_shared_pool(ctx_, &rx_, nullptr);
    EXPECT_EQ(g_kicks, 2);
    ctx_->fc = saved;
}

// A batch the full shared pool refuses goes back to the private pool still
// owned, so the owned count keeps matching what the receiver holds.
TEST_F(RdmaRxTest, ABatchTheSharedPoolRefusesStaysOwned) {
    ASSERT_EQ(fill_wr(ctx_, &rx_, kWrs), kWrs);
    // As many foreign requests as the shared ring can hold, so that it is completely full when the
    // batch is offered to it.
    std::vector<qk_wr_t> others(Shared()->capacity);
    for (qk_wr_t& w : others) ASSERT_EQ(qk_ring_enqueue(Shared(), &w), 0);
    balance_shared_pool(ctx_, &rx_, nullptr);  // 3 x 128 + 128 <= 1024 free: a batch to return
    EXPECT_EQ(rx_.returned, 0u);
    EXPECT_EQ(Free(), kWrs);
    // Free count, owned count and owned list must all still show 1024: the batch was taken out and
    // put back without changing its ownership.
    EXPECT_EQ(rx_.all, kWrs);
    EXPECT_EQ(OwnedListed(), kWrs);
    EXPECT_EQ(LogCapture::Count("enqueue failed, count is"), 1);
    void* obj;
    // Drains the foreign requests, which are local to this test, and makes room for the receiver's
    // own 1024 that teardown returns.
    while (qk_ring_dequeue(Shared(), &obj) == 0) {
    }
}

// Of 384 owned requests, 284 are free, 70 are posted and not completed, and 30 are with the
// application. Recycling has to return all of them, which the private pool alone could not supply,
// since 100 are no longer in it.
TEST_F(RdmaRxTest, RecyclingBringsEveryOwnedRequestBack) {
    EXPECT_EQ(fill_wr(ctx_, &rx_, 384), 384u);
    Post(100);
    rx_.consumed = 30;
    rx_.app_hold = 30;
    recycle_wr(ctx_, &rx_);
    EXPECT_EQ(rx_.all, 0u);
    EXPECT_EQ(Free(), 0u);
    EXPECT_EQ(qk_ring_count(Shared()), kWrs);
    // The line is logged because some of the requests were still in use when they were recycled.
    EXPECT_EQ(LogCapture::Count("recycle rx wr is not complete"), 1);
}

TEST_F(RdmaRxTest, TheStatisticsLineComesOncePerMinute) {
    // 100 consumed at a depth of 128 doubles it to 256, and this change is what the statistics
    // line later reports.
    rx_.consumed = rx_.posted = 100;
    balance_shared_pool(ctx_, &rx_, nullptr);  // starts a period
    EXPECT_NE(rx_.period_start, 0u);
    // 59 s is short of the 60 s period, so no line yet. The further 2 s bring it to 61 s, and the
    // next balancing call prints the line and ends the period.
    TestClock::AdvanceUs(59000000);
    update_clock(ctx_);
    balance_shared_pool(ctx_, &rx_, nullptr);
    EXPECT_EQ(LogCapture::Count("rx_depth (changes"), 0);
    TestClock::AdvanceUs(2000000);
    update_clock(ctx_);
    balance_shared_pool(ctx_, &rx_, nullptr);
    EXPECT_EQ(LogCapture::Count("rx_depth (changes 1, orig 128, cur 256, max 256"), 1);
    // Zero means that no period is running.
    EXPECT_EQ(rx_.period_start, 0u);
}

}  // namespace
}  // namespace qk_test

namespace qk_test {
namespace {

// The delivery and send-completion pollers, called as the scheduler calls them.
struct Delivery {
    uint64_t conn;
    uint16_t worker;
    int count;
    int iovs;
};
// One pointer per thread, so the two workers of the concurrent test record into separate vectors
// without a lock. It must be set on the thread that calls the poller.
thread_local std::vector<Delivery>* t_deliveries = nullptr;
void RecordDelivery(uint64_t conn, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    int iovs = 0;
    // Adds up the iovecs of the batch, so a test can check the split as well as the number of
    // messages.
    for (int i = 0; i < count; ++i) iovs += msgs[i].iov_num;
    t_deliveries->push_back({conn, worker, count, iovs});
}
std::vector<uint32_t> g_send_statuses;
void RecordSend(uint64_t, void*, uint32_t status) { g_send_statuses.push_back(status); }

class RdmaPollerTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        InitOptions o = BaseOptions();
        o.transport |= Bit(QK_TRANS_RC);
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        ep_ = ListedEp(true, 7301, nullptr, nullptr, nullptr);
        ASSERT_NE(ep_, nullptr);
        // Both workers get the callback, because TwoWorkersDeliverTheirOwnQueuesAtOnce delivers on
        // each.
        for (uint16_t w = 0; w < 2; ++w) ep_->rx_cb[w] = {RecordDelivery, this};
        ep_->send_cb = RecordSend;
        for (qk_channel_t* c : {&a_, &b_}) {
            c->owner = ep_;
            c->state = QK_CH_STATE_CONNECTED;
        }
        g_send_statuses.clear();
    }
    qk_worker_t* W(uint16_t id) { return &ctx_->workers[id]; }
    // A received message of the channel queued for the worker's delivery.
    void Queue(uint16_t w, qk_channel_t* ch, uint32_t data_len) {
        // The ring holds raw pointers, so each request is allocated on its own; the vector may
        // grow without moving them.
        wrs_.push_back(std::make_unique<qk_wr_t>());
        qk_wr_t* wr = wrs_.back().get();
        wr->ch = ch;
        // All messages share the same two buffers, since the tests look only at lengths and
        // counts.
        wr->rx.meta = meta_;
        wr->rx.meta_len = 16;
        wr->rx.data = data_;
        wr->rx.data_len = data_len;
        ASSERT_EQ(qk_ring_enqueue(W(w)->evq[0].rx_evq, wr), 0);
    }
    // A posted send of the channel, completed `done` times with the status.
    qk_wr_t* Sent(qk_channel_t* ch, uint8_t done, uint32_t status) {
        wrs_.push_back(std::make_unique<qk_wr_t>());
        qk_wr_t* wr = wrs_.back().get();
        wr->ch = ch;
        wr->tx.done = done;
        wr->tx.status = status;
        qk_worker_evq_t* q = &W(0)->evq[0];
        qk_list_append(&q->tx_evq, &wr->link);
        // The poller works with both the list and its counter, so the two are changed together.
        ++q->tx_evq_num;
        return wr;
    }
    qk_ctx_t* ctx_ = nullptr;
    qk_ep_t* ep_ = nullptr;
    qk_channel_t a_{}, b_{};
    char meta_[16] = {};
    char data_[64] = {};
    std::vector<std::unique_ptr<qk_wr_t>> wrs_;
};

TEST_F(RdmaPollerTest, DeliveryBatchesRunsOfOneChannelWithinTheIovecLimit) {
    struct Row {
        const char* what;
        std::vector<std::pair<qk_channel_t*, uint32_t>> msgs;  // channel, data length
        std::vector<std::pair<int, int>> calls;                // messages, iovecs
    };
    // Each message takes one iovec for its metadata and one for its data: 64 messages make 128.
    std::vector<std::pair<qk_channel_t*, uint32_t>> full(64, {&a_, 8});
    std::vector<std::pair<qk_channel_t*, uint32_t>> more(70, {&a_, 8});
    const Row rows[] = {
        {"64 with data fill 128 iovecs", full, {{64, 128}}},
        {"A, B, A", {{&a_, 8}, {&b_, 8}, {&a_, 8}}, {{1, 2}, {1, 2}, {1, 2}}},
        {"no data: one iovec", {{&a_, 0}, {&a_, 8}}, {{2, 3}}},
        {"at most 64 per call", more, {{64, 128}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Delivery> got;
        t_deliveries = &got;
        for (const auto& m : r.msgs) Queue(0, m.first, m.second);
        // The budget is 128, yet one call takes at most 64 messages, as the row of 70 shows. In
        // the A, B, A row each change of channel ends a batch, so three messages give three
        // callbacks; a message without data takes one iovec, hence 1 + 2 = 3.
        const int n = qk_poller_process_rx_done(ctx_, W(0), 0, W(0), 128);
        EXPECT_EQ(n, std::min<int>(64, static_cast<int>(r.msgs.size())));
        ASSERT_EQ(got.size(), r.calls.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].conn, ep_->handle);
            EXPECT_EQ(got[i].count, r.calls[i].first);
            EXPECT_EQ(got[i].iovs, r.calls[i].second);
        }
        void* obj;
        // Removes what the call left behind, 6 messages in the row of 70, so the next row starts
        // with an empty queue.
        while (qk_ring_dequeue(W(0)->evq[0].rx_evq, &obj) == 0) {
        }
        t_deliveries = nullptr;
    }
    // The sum over the four rows; the drained messages are not counted because they were never
    // delivered.
    EXPECT_EQ(W(0)->stat_rx, 64u + 3 + 2 + 64);
    // Scheduled with another worker's argument: nothing happens.
    EXPECT_EQ(qk_poller_process_rx_done(ctx_, W(0), 0, W(1), 64), 0);
    EXPECT_EQ(LogCapture::Count("process_rx_done Poller was scheduled on a Wrong worker"), 1);
}

TEST_F(RdmaPollerTest, TwoWorkersDeliverTheirOwnQueuesAtOnce) {
    // Both queues are filled before the threads start, so each thread touches just its own
    // worker's queue.
    for (uint16_t w = 0; w < 2; ++w)
        for (int i = 0; i < 64; ++i) Queue(w, w == 0 ? &a_ : &b_, 8);
    std::vector<Delivery> got[2];
    std::thread t[2];
    for (uint16_t w = 0; w < 2; ++w)
        t[w] = std::thread([&, w] {
            t_deliveries = &got[w];
            EXPECT_EQ(qk_poller_process_rx_done(ctx_, W(w), 0, W(w), 64), 64);
            t_deliveries = nullptr;
        });
    // The results are read only after both threads have ended.
    for (std::thread& th : t) th.join();
    for (uint16_t w = 0; w < 2; ++w) {
        ASSERT_EQ(got[w].size(), 1u);
        EXPECT_EQ(got[w][0].worker, w);
        EXPECT_EQ(got[w][0].count, 64);
    }
}

// Hooks of the pollers: a message or send whose data length (status) is 5
// is taken by the hook; every delivered message is counted after delivery.
std::vector<uint32_t> g_after_delivery;
// Returning 0 tells the poller that the hook has taken the message, which then never reaches the
// callback; QK_HOOK_CONTINUE lets it pass. The request comes in the fourth argument for receive
// hooks and in the third for send hooks.
int TakeFives(void*, void*, void*, void* a4, void*) {
    return static_cast<qk_wr_t*>(a4)->rx.data_len == 5 ? 0 : QK_HOOK_CONTINUE;
}
int AfterDelivery(void*, void*, void*, void* a4, void*) {
    g_after_delivery.push_back(static_cast<qk_wr_t*>(a4)->rx.data_len);
    return QK_HOOK_CONTINUE;
}
int TakeSendFives(void*, void*, void* a3, void*, void*) {
    return static_cast<qk_wr_t*>(a3)->tx.status == 5 ? 0 : QK_HOOK_CONTINUE;
}

TEST_F(RdmaPollerTest, HooksTakeMessagesAndSendsBeforeTheCallbacks) {
    // Static, so the table outlives its registration, and the same three entries are used to
    // deregister.
    static const qk_hook_t hooks[] = {{TakeFives, QK_HOOK_TYPE_PRE_RECV_DONE, 0},
                                      {AfterDelivery, QK_HOOK_TYPE_POST_RECV_DONE, 0},
                                      {TakeSendFives, QK_HOOK_TYPE_PRE_SEND_DONE, 0}};
    // Changes to the hook table are made under the RPC write lock, here and when deregistering
    // below.
    rpc_write_lock();
    ASSERT_EQ(qk_hooks_register(hooks, 3), 0);
    rpc_write_unlock();
    g_after_delivery.clear();
    std::vector<Delivery> got;
    t_deliveries = &got;
    for (uint32_t len : {8u, 5u, 9u}) Queue(0, &a_, len);
    // The taken message is not counted, so three queued messages give 2. It also does not split
    // the batch: lengths 8 and 9 arrive in a single callback.
    EXPECT_EQ(qk_poller_process_rx_done(ctx_, W(0), 0, W(0), 64), 2);
    t_deliveries = nullptr;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].count, 2);
    EXPECT_EQ(g_after_delivery, (std::vector<uint32_t>{8, 9}));
    Sent(&a_, 1, 5);
    Sent(&a_, 1, 0);
    EXPECT_EQ(qk_poller_process_tx_done(ctx_, W(0), 0, W(0), 64), 0);
    // The send with status 5 was taken by its hook, so the callback saw only the good one.
    EXPECT_EQ(g_send_statuses, std::vector<uint32_t>{0});
    EXPECT_EQ(W(0)->evq[0].tx_evq_num, 0u);  // the taken one left the list too
    rpc_write_lock();
    qk_hooks_deregister(hooks, 3);
    rpc_write_unlock();
}

std::vector<qk_channel_t*> g_refilled;
int RecordRefill(qk_ctx_t*, qk_worker_t*, qk_channel_t* ch) {
    g_refilled.push_back(ch);
    return 0;
}

// The refill poller: each run refills up to four receivers of the domain's
// ring through their kind and puts them back behind the others; a detach
// request makes the next run purge the marked receivers first, once.
TEST_F(RdmaPollerTest, RefillServesFourReceiversARunAndPurgesDetachedOnesOnRequest) {
    // A stand-alone kind with just the refill hook; the poller reaches it through each channel's
    // own kind pointer.
    qk_transport_t kind{};
    kind.kind = QK_TRANS_RC;
    kind.refill_rx_buffer = RecordRefill;
    qk_rdma_channel_t chs[6];
    qk_sched_refill_t r{};
    r.rings[0] = qk_ring_create(16);
    ASSERT_NE(r.rings[0], nullptr);
    r.purge = qk_poller_refill_rx_buffer_slowpath;
    pthread_spin_init(&r.lock, PTHREAD_PROCESS_PRIVATE);
    r.locked = 1;
    for (qk_rdma_channel_t& c : chs) {
        c = qk_rdma_channel_t{};
        c.ch.kind = &kind;
        qk_sched_ch_init(&c.ch, &ctx_->dev_slots[0]);
        // Marks the receiver as served by worker 0, which the purge later resets to no worker.
        qk_sched_ch(&c.ch)->refill_worker = 0;
        ASSERT_EQ(qk_ring_enqueue(r.rings[0], &c.ch), 0);
    }
    // Clears the record, makes one run and returns the receivers in the order they were refilled.
    auto run = [&] {
        g_refilled.clear();
        EXPECT_EQ(qk_poller_refill_rx_buffer(ctx_, W(0), 0, &r, 64), 0);
        return g_refilled;
    };
    using Chs = std::vector<qk_channel_t*>;
    // Receivers 0 to 3 are served and go to the back, leaving 4, 5, 0, 1, 2, 3. That is why the
    // next run serves 4, 5, 0, 1.
    EXPECT_EQ(run(), (Chs{&chs[0].ch, &chs[1].ch, &chs[2].ch, &chs[3].ch}));
    EXPECT_EQ(run(), (Chs{&chs[4].ch, &chs[5].ch, &chs[0].ch, &chs[1].ch}));
    // Marked without a request: still served.
    qk_ch_flags_set(&chs[2].ch, QK_CH_FLAG_DETACH_REFILL);
    EXPECT_EQ(run(), (Chs{&chs[2].ch, &chs[3].ch, &chs[4].ch, &chs[5].ch}));
    // The request: purged first, then the rest served.
    __atomic_fetch_add(&r.req_gen, 1, __ATOMIC_RELEASE);
    // The ring stood at 0, 1, 2, 3, 4, 5. The purge drops receiver 2 first, and the run then
    // serves four of the remaining five.
    EXPECT_EQ(run(), (Chs{&chs[0].ch, &chs[1].ch, &chs[3].ch, &chs[4].ch}));
    // The poller has caught up with the request, so later runs do not purge again until req_gen
    // moves on.
    EXPECT_EQ(r.done_gen, r.req_gen);
    EXPECT_EQ(qk_ring_count(r.rings[0]), 5u);
    EXPECT_EQ(qk_sched_ch(&chs[2].ch)->refill_worker, QK_SCHED_NO_WORKER);
    EXPECT_EQ(qk_sched_ch(&chs[0].ch)->refill_worker, 0);
    // A domain without a ring and no argument do nothing.
    g_refilled.clear();
    // rings[1] is null in the zeroed record.
    EXPECT_EQ(qk_poller_refill_rx_buffer(ctx_, W(0), 1, &r, 64), 0);
    EXPECT_EQ(qk_poller_refill_rx_buffer(ctx_, W(0), 0, nullptr, 64), 0);
    EXPECT_TRUE(g_refilled.empty());
    qk_ring_free(r.rings[0]);
    pthread_spin_destroy(&r.lock);
}

// A send on a closed channel is reported with 1729 even though it never completed, a failed one
// with its own status, and a good one with 0. The incomplete send on the open channel stays in the
// list, and the sends behind it are still reported.
TEST_F(RdmaPollerTest, SendCompletionsReportClosedFailedAndGoodSends) {
    b_.state = QK_CH_STATE_CLOSED;
    Sent(&b_, 0, 0);              // closed before its completion
    Sent(&a_, 0, 0);              // not complete: stays
    Sent(&a_, 1, 1747);  // failed
    Sent(&a_, 1, 0);              // good
    EXPECT_EQ(qk_poller_process_tx_done(ctx_, W(0), 0, W(0), 64), 0);
    EXPECT_EQ(g_send_statuses, (std::vector<uint32_t>{1729, 1747, 0}));
    EXPECT_EQ(W(0)->evq[0].tx_evq_num, 1u);
    EXPECT_EQ(W(0)->stat_tx_done, 3u);
    EXPECT_EQ(W(0)->dstat[0].stat_tx_done, 3u);
    qk_list_t* l = W(0)->evq[0].tx_evq.next;
    // Takes the request that was left waiting off the list, because it belongs to the test and
    // would otherwise stay linked in the worker's queue.
    qk_list_unlink(l);
    W(0)->evq[0].tx_evq_num = 0;
}

TEST_F(RdmaPollerTest, ASendQueueWithoutChannelsLeavesTheRing) {
    qk_sched_group_t* g = &W(0)->sched->groups[QK_TRANS_RC];
    qk_rdma_cq_t cqs[2] = {};
    for (qk_rdma_cq_t& c : cqs) {
        qk_rdma_cq_sched_init(&c);
        // Set by hand to match the enqueue below; the poller must clear it when it drops the queue
        // from the ring.
        c.flags = QK_CQ_F_IN_RING;
    }
    cqs[1].ch_num = 1;
    // Taken first because the ring may already hold queues of the scheduler's own.
    const uint32_t before = qk_ring_count(g->txq[0]);
    ASSERT_EQ(qk_ring_enqueue(g->txq[0], &cqs[0]), 0);
    ASSERT_EQ(qk_ring_enqueue(g->txq[0], &cqs[1]), 0);
    qk_poller_poll_tx_cq(ctx_, W(0), 0, g->txq, 64);
    // The queue with ch_num 0 has left, and the one with a channel was put back and keeps its
    // flag.
    EXPECT_EQ(qk_ring_count(g->txq[0]), before + 1);
    EXPECT_EQ(cqs[0].flags & QK_CQ_F_IN_RING, 0u);
    EXPECT_EQ(cqs[1].flags & QK_CQ_F_IN_RING, QK_CQ_F_IN_RING);
    EXPECT_EQ(LogCapture::Count("detach from tx worker 0 success"), 1);
    void* obj;
    while (qk_ring_count(g->txq[0]) > before && qk_ring_dequeue(g->txq[0], &obj) == 0) {
    }
    for (qk_rdma_cq_t& c : cqs) qk_rdma_cq_sched_clean(&c);
}

// Send completions from a soft completion queue.
TEST_F(RdmaTest, SendCompletionsTakeTheirStatusAndResetOnRetryErrors) {
    ASSERT_EQ(Start(), 0);
    qk_rdma_cq_t* cq = qk_rdma_create_tx_cq(ctx_, Dev(0));
    ASSERT_NE(cq, nullptr);
    qk_channel_t ch{};
    struct Row {
        ibv_wc_status status;
        ibv_wc_opcode opcode;
        uint32_t want;
        uint8_t done;
        uint32_t resets;
    };
    const Row rows[] = {
        {IBV_WC_SUCCESS, IBV_WC_SEND, 0, 1, 0},
        {IBV_WC_SUCCESS, IBV_WC_RDMA_READ, 0, 1, 0},
        {IBV_WC_LOC_PROT_ERR, IBV_WC_SEND, 1747, 1, 0},
        {IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND, 1747, 1, 1},
        {IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, 1747, 1, 1},
        {IBV_WC_RNR_RETRY_EXC_ERR, IBV_WC_SEND, 1747, 1, 1},
        {IBV_WC_SUCCESS, IBV_WC_RECV, 77, 0, 0},  // not a send's: left alone
    };
    // Errors all map to 1747, but only exhausted retries and flushed requests also ask for a
    // channel reset; a local protection error does not. The receive opcode must leave the request
    // untouched, which the preset status 77 makes visible.
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.status));
        qk_wr_t wr{};
        wr.ch = &ch;
        wr.tx.status = 77;
        ibv_wc wc{};
        wc.wr_id = reinterpret_cast<uint64_t>(&wr);
        wc.status = r.status;
        wc.opcode = r.opcode;
        ASSERT_EQ(qk_soft::InjectCompletion(cq->cq, wc), 0);
        // Requests are aligned, so bit 0 of their address is free to serve as a tag. A tagged
        // completion is counted, hence the 2 below, but must not touch the request.
        wc.wr_id |= 1;  // a rendezvous read's: skipped
        ASSERT_EQ(qk_soft::InjectCompletion(cq->cq, wc), 0);
        EXPECT_EQ(qk_rdma_dispatch_tx_done(ctx_, &ctx_->workers[0], cq), 2);
        EXPECT_EQ(wr.tx.status, r.want);
        EXPECT_EQ(wr.tx.done, r.done);
        uint32_t resets = 0;
        void* obj;
        // Resets are asked of the control thread through its ring. The test takes the requests off
        // and frees them, so no control cycle acts on the channel, which lives on this test's
        // stack.
        while (qk_ring_dequeue(ctx_->ctrl_ring, &obj) == 0) {
            auto* req = static_cast<qk_ctrl_req_t*>(obj);
            resets += req->kind == QK_CTRL_REQ_CHANNEL && req->channel.action == QK_CTRL_ACT_RESET &&
                      req->channel.ch == &ch;
            free(req);
        }
        EXPECT_EQ(resets, r.resets);
    }
    qk_rdma_destroy_tx_cq(cq);
}

// ---------------------------------------------------------------------------
// Channel-init payloads, receive lengths and the XRC domain file.

qk_rdma_nego_t SampleNego(uint32_t workers) {
    qk_rdma_nego_t n{};
    n.info = {0, 0x1234, 0x5678, 0xabcdef, 0, 0, {}};
    for (int i = 0; i < 16; ++i) n.info.gid[i] = static_cast<uint8_t>(0xa0 + i);
    n.mtu = IBV_MTU_4096;
    n.worker_num = workers;
    // Distinct numbers per worker, so a swapped or shifted entry shows up in the byte comparison.
    for (uint32_t i = 0; i < workers; ++i) n.srqn[i] = 0x100 + i;
    return n;
}

TEST(RdmaWireTest, GoldenChannelInitPayloads) {
    // The agreed bytes, spelled out: numbers are little-endian, so 0x1234 appears as 0x34, 0x12,
    // 0, 0. The GID follows at offset 24 and the MTU at offset 40, where 5 is the verbs value for
    // 4096.
    const uint8_t common[48] = {
        0, 0, 0, 0, 0x34, 0x12, 0, 0, 0x78, 0x56, 0, 0, 0xef, 0xcd, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
        5, 0, 0, 0, 0, 0, 0, 0};
    uint8_t buf[QK_XRC_NEGO_MAX_LEN];
    // Filled with 0xee so that a byte the builder fails to write, padding included, differs from
    // the expected zero.
    memset(buf, 0xee, sizeof(buf));
    const qk_rdma_nego_t rc = SampleNego(0);
    ASSERT_EQ(qk_rc_nego_build(&rc, buf, sizeof(buf)), 48);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 48), std::vector<uint8_t>(common, common + 48));
    // One byte too little room is refused, not filled partially.
    EXPECT_EQ(qk_rc_nego_build(&rc, buf, 47), -1);

    // Two workers: the fields end at 60, the last four bytes sent are zero.
    memset(buf, 0xee, sizeof(buf));
    const qk_rdma_nego_t xrc = SampleNego(2);
    ASSERT_EQ(qk_xrc_nego_build(&xrc, buf, sizeof(buf)), 64);
    std::vector<uint8_t> want(common, common + 48);
    // The worker count 2 and the queue numbers 0x100 and 0x101, each in four bytes: 48 + 4 + 2 x 4
    // = 60, then four zero bytes up to 64.
    for (uint8_t b : {2, 0, 0, 0, 0x00, 0x01, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0}) want.push_back(b);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), want);
    EXPECT_EQ(qk_xrc_nego_build(&xrc, buf, 63), -1);
    qk_rdma_nego_t big = SampleNego(32);
    EXPECT_EQ(qk_xrc_nego_build(&big, buf, sizeof(buf)), static_cast<int>(QK_XRC_NEGO_MAX_LEN));
    // 32 workers is the most a payload can carry; one more is refused although the other fields
    // are unchanged.
    big.worker_num = 33;
    EXPECT_EQ(qk_xrc_nego_build(&big, buf, sizeof(buf)), -1);

    qk_rdma_nego_t got{};
    ASSERT_EQ(qk_xrc_nego_parse(want.data(), 64, &got), 0);
    EXPECT_EQ(got.info.send_qpn, 0x1234u);
    EXPECT_EQ(got.info.recv_qpn, 0x5678u);
    EXPECT_EQ(got.info.psn, 0xabcdefu);
    EXPECT_EQ(got.mtu, static_cast<uint32_t>(IBV_MTU_4096));
    EXPECT_EQ(got.worker_num, 2u);
    EXPECT_EQ(got.srqn[0], 0x100u);
    EXPECT_EQ(got.srqn[1], 0x101u);
    EXPECT_EQ(memcmp(got.info.gid, rc.info.gid, 16), 0);
}

TEST(RdmaWireTest, PayloadsAreReadOnlyWhenTheMessageHoldsThemAll) {
    uint8_t buf[QK_XRC_NEGO_MAX_LEN + 8] = {};
    const qk_rdma_nego_t rc = SampleNego(0);
    ASSERT_EQ(qk_rc_nego_build(&rc, buf, sizeof(buf)), 48);
    qk_rdma_nego_t got{};
    for (uint32_t len : {0u, 24u, 47u}) EXPECT_EQ(qk_rc_nego_parse(buf, len, &got), -1) << len;
    EXPECT_EQ(qk_rc_nego_parse(buf, 48, &got), 0);

    // The message must hold 52 + 4 x workers bytes: 52 for none, 60 for two, 180 for 32. A count
    // above 32 is refused at any length. For 0xffffffff that sum would wrap to 48 in 32 bits and
    // seem to fit, so the count itself has to be checked.
    const struct {
        uint32_t workers;  // the count written at offset 48
        uint32_t len;      // bytes the message holds
        int result;
    } rows[] = {
        {0, 51, -1}, {0, 52, 0},  {2, 59, -1}, {2, 60, 0},  {2, 64, 0},
        {32, 179, -1}, {32, 180, 0}, {33, 200, -1}, {0xffffffffu, sizeof(buf), -1},
    };
    for (const auto& r : rows) {
        memset(buf, 0, sizeof(buf));
        // The builder takes no more than 32 workers, so a payload within the limit is built first
        // and the row's count is then written over the one at offset 48.
        const qk_rdma_nego_t x = SampleNego(r.workers > 32 ? 32 : r.workers);
        ASSERT_GT(qk_xrc_nego_build(&x, buf, sizeof(buf)), 0);
        const uint32_t le = htole32(r.workers);
        memcpy(buf + 48, &le, 4);
        EXPECT_EQ(qk_xrc_nego_parse(buf, r.len, &got), r.result) << r.workers << " " << r.len;
    }
}

TEST_F(RdmaRxTest, ReceiveLengthsOutsideTheHeaderAreaAreDropped) {
    // A fresh window of the drop line's limiter.
    static uint64_t base = 0;
    // Static and advanced on each run, so repeating the test in one process also gets a new
    // window.
    base += 100000000;
    __atomic_store_n(&ctx_->clock->now, base, __ATOMIC_RELAXED);
    const uint32_t hdr = ctx_->hdr_len;
    ASSERT_EQ(hdr, 128u);
    // Packs what a sender puts into the immediate data: the class in the low four bits and above
    // it the metadata length in units of 4, minus one. For 128 bytes that is 31, so class 5 gives
    // 31 x 16 + 5 = 501, in network byte order.
    auto imm = [](uint32_t cls, uint32_t meta) { return htobe32(cls | ((meta / 4 - 1) << 4)); };
    const struct {
        uint32_t hdr_len;
        ibv_wc_opcode op;
        uint32_t byte_len, meta;
        int result;
        uint16_t meta_len;
        uint32_t data_len;
    } rows[] = {
        {128, IBV_WC_RECV, 0, 4, -1, 0, 0},
        {128, IBV_WC_RECV, 127, 4, -1, 0, 0},
        {128, IBV_WC_RECV, 128, 128, 0, 128, 0},
        {128, IBV_WC_RECV, 200, 4, 0, 4, 72},
        {128, IBV_WC_RECV_RDMA_WITH_IMM, 0, 128, 0, 0, 0},
        {64, IBV_WC_RECV, 100, 68, -1, 0, 0},
        {64, IBV_WC_RECV, 100, 64, 0, 64, 36},
    };
    // Enough free requests for the table, one per row.
    ASSERT_GE(fill_wr(ctx_, &rx_, 64), 64u);
    qk_wr_t* wrs[std::size(rows)];
    ASSERT_EQ(get_free_wr(&rx_, std::size(rows), wrs), std::size(rows));
    const uint32_t free_before = Free();
    uint32_t dropped = 0;
    // A plain receive must hold the whole header area, so 127 bytes at a header of 128 is dropped,
    // and so is metadata of 68 in an area of 64. Data is what follows the header: 200 - 128 = 72.
    // A write with immediate brings no header bytes, so length 0 is accepted and both lengths
    // become 0.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        ctx_->hdr_len = r.hdr_len;
        qk_wr_t* wr = wrs[i];
        // The class from the immediate data fills only the low half: 0x30 with class 5 becomes
        // 0x35.
        wr->rx.cls = 0x30;  // domain nibble kept
        // Values no row expects, so a length that was never written would be noticed.
        wr->rx.meta_len = 0xffff;
        wr->rx.data_len = 0xffffffffu;
        ibv_wc wc{};
        wc.opcode = r.op;
        wc.byte_len = r.byte_len;
        wc.imm_data = imm(5, r.meta);
        wc.qp_num = 77;
        EXPECT_EQ(qk_rdma_rx_fill(ctx_, &rx_, wr, &wc), r.result) << i;
        if (r.result != 0) {
            // qk_rdma_rx_fill has already put a refused request back into the private pool; the
            // test must not use or return it again.
            ++dropped;
            continue;
        }
        EXPECT_EQ(wr->rx.cls, 0x35) << i;
        EXPECT_EQ(wr->rx.meta_len, r.meta_len) << i;
        EXPECT_EQ(wr->rx.data_len, r.data_len) << i;
    }
    ctx_->hdr_len = hdr;
    // Every dropped request is free again; the kept ones are the caller's.
    EXPECT_EQ(Free(), free_before + dropped);
    EXPECT_EQ(LogCapture::Count("rx_done with bad length"), 3);
    EXPECT_EQ(LogCapture::Count("byte_len 127, meta_len 4, hdr_len 128, qp_num 77."), 1);
    // Rows 2, 3, 4 and 6 were accepted, so those requests are still the test's to give back.
    ASSERT_EQ(return_wr(&rx_, 1, &wrs[2]), 1u);
    ASSERT_EQ(return_wr(&rx_, 1, &wrs[3]), 1u);
    ASSERT_EQ(return_wr(&rx_, 1, &wrs[4]), 1u);
    ASSERT_EQ(return_wr(&rx_, 1, &wrs[6]), 1u);

    // A peer sending nothing but short messages gets a bounded number of lines.
    for (int i = 0; i < 40; ++i) {
        // Each round takes one request and has it dropped, so the same few requests circulate and
        // the pool does not shrink over the 40 rounds.
        qk_wr_t* wr = nullptr;
        ASSERT_EQ(get_free_wr(&rx_, 1, &wr), 1u);
        ibv_wc wc{};
        wc.opcode = IBV_WC_RECV;
        wc.byte_len = 3;
        wc.imm_data = imm(0, 4);
        EXPECT_EQ(qk_rdma_rx_fill(ctx_, &rx_, wr, &wc), -1);
    }
    // The bound includes the three lines logged by the table above, since the clock has not moved
    // and the limiter's window is the same.
    EXPECT_LE(LogCapture::Count("rx_done with bad length"), 8);
    EXPECT_EQ(Free(), free_before + std::size(rows));
}

TEST(RdmaXrcdFileTest, OnlyARegularFileOfTheOwnUserIsUsed) {
    // Only root can give a file to another user, which one of the rows has to do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a file of another owner";
    struct Row {
        const char* what;
        // Plants what the row names at `path` (other files beside it, in
        // `dir`); 0 when planted.
        std::function<int(const std::string& dir, const char* path)> plant;
        bool used;
    };
    const Row rows[] = {
        {"absent: created", [](const std::string&, const char*) { return 0; }, true},
        {"own regular file",
         [](const std::string&, const char* path) { return close(open(path, O_CREAT | O_WRONLY, 0600)); }, true},
        {"symlink to an own file",
         [](const std::string& dir, const char* path) {
             const std::string target = dir + "/target";
             // Joined with a bitwise or so that both steps run and the result is nonzero if either
             // fails.
             return close(open(target.c_str(), O_CREAT | O_WRONLY, 0600)) | symlink(target.c_str(), path);
         },
         false},
        {"dangling symlink",
         [](const std::string& dir, const char* path) { return symlink((dir + "/planted").c_str(), path); }, false},
        {"file of another user",
         [](const std::string&, const char* path) {
             return close(open(path, O_CREAT | O_WRONLY, 0644)) | chown(path, 65534, 65534);
         },
         false},
        {"fifo", [](const std::string&, const char* path) { return mkfifo(path, 0600); }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const moruk::tevo::test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string path = dir.path() + "/xrc_domain";
        ASSERT_EQ(r.plant(dir.path(), path.c_str()), 0);
        const int fd = qk_rdma_open_xrcd_file(path.c_str());
        EXPECT_EQ(fd >= 0, r.used);
        // Nothing is created behind a symlink.
        EXPECT_NE(access((dir.path() + "/planted").c_str(), F_OK), 0);
        if (fd < 0) continue;
        struct stat st {}, again {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        // A second open (another process naming the same file) gets the same file.
        const int fd2 = qk_rdma_open_xrcd_file(path.c_str());
        ASSERT_GE(fd2, 0);
        ASSERT_EQ(fstat(fd2, &again), 0);
        // The same inode proves that the second open found the existing file and did not replace
        // it; processes sharing the domain depend on that.
        EXPECT_EQ(again.st_ino, st.st_ino);
        close(fd2);
        close(fd);
    }
}

}  // namespace
}  // namespace qk_test
