// The verbs layer the two RDMA kinds share: finding the device of a local
// address, opening it and checking its limits, completion queues, memory
// registration (whole, or in lazily registered 4 GiB windows), the keys and
// scatter/gather lists of message iovecs, the requests to the control thread
// and the devices' asynchronous events. Every verbs call goes through the
// `qk_verbs` table (verbs.h). Everything here is per device slot and per kind
// (0 RC, 1 XRC).
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/rdma/verbs.h"

constexpr uint32_t QK_DEV_FLAG_FATAL = 0x1;
constexpr uint32_t QK_DEV_FLAG_GID_CHANGED = 0x2;
constexpr uint32_t QK_DEV_FLAG_CQ_ERR = 0x4;

// The device requirements that are not options.
constexpr int QK_RDMA_MIN_QP_WR = 4096;
constexpr int QK_RDMA_MIN_SRQ_WR = 4096;

// One per device slot and RDMA kind; zero-initialised by its owner.
struct qk_rdma_dev_t {
    qk_dev_slot_t* slot;
    uint8_t ib_port;
    uint32_t gid_idx;
    ibv_context* ctx;
    ibv_pd* pd;  // one per record: the two kinds never share one
    uint8_t gid[16];
    uint16_t lid;
    uint32_t mtu;  // ibv_mtu of the port; IBV_MTU_1024 when the port query failed
};

// A registered window of a region.
struct qk_mr_sub_t {
    ibv_mr* mr;  // NULL while unregistered; written once
    uint32_t lkey;
    uint32_t rkey;
};

// A kind's registration of a region on one device slot.
struct qk_rdma_mr_dev_t {
    uint32_t num;  // windows
    qk_mr_sub_t* subs;
};
static_assert(sizeof(qk_rdma_mr_dev_t) == 16, "one entry per device slot");

// qk_mr_t::reg[kind] points at this.
struct qk_rdma_mr_t {
    qk_rdma_mr_dev_t* devs;  // dev_num entries
};

constexpr uint64_t QK_MR_WINDOW = uint64_t{1} << 32;

// ---------------------------------------------------------------------------
// Devices.

// The sysfs tree the address lookup reads.
constexpr const char* QK_IB_SYSFS_ROOT = "/sys/class/infiniband";

// The device carrying a 16-byte address (IPv4 in the first 4 bytes, 12 zero
// bytes after) as a RoCE v2 GID: 0 with the name copied into name (64 bytes,
// zeroed by the caller; no terminator added) and the port and GID index, -1
// when no device carries it, or -2 when the host has no RDMA device at all.
int get_ib_device_by_ip_addr(char* name, uint32_t* port, uint32_t* gid_idx, const uint8_t* addr);
// The first RDMA kind's start logs the verbs in use and the devices they
// list, once per context; over the real library a list without a device
// ends the start (QK_ERR_NO_DEVICE, with a line saying why). 0 otherwise.
int qk_rdma_verbs_start(qk_ctx_t* ctx);
int get_gid_idx_by_ip_addr(const char* dev_name, uint32_t* port, uint32_t* gid_idx, const uint8_t* addr);
// The GID sysfs holds for (port, index); 0 or -1.
int get_gid(const char* dev_name, uint32_t port, uint32_t gid_idx, uint8_t* gid);

// Opens the named device on dev (ib_port and gid_idx set): context, MTU, PD,
// LID, GID, and the async descriptor in the control thread's epoll set.
// 0, -1713 (context left NULL), -1714 or -1700; a failure leaves nothing open.
int qk_rdma_init_dev(const char* dev_name, qk_rdma_dev_t* dev);
// The device limits against the options: 0, the query's positive error, or -1744.
int qk_rdma_check_dev_cap(qk_ctx_t* ctx, ibv_context* vctx);
// NULL does nothing.
void qk_rdma_clean_dev(qk_rdma_dev_t* dev);
// After a GID change: the lookup again, then the port's LID and the GID. 0 or -1.
int rdma_update_local_ibv_info(qk_rdma_dev_t* dev);
// The kind's device record of a slot (0 RC, 1 XRC); NULL for other kinds.
qk_rdma_dev_t* qk_rdma_slot_dev(qk_dev_slot_t* slot, uint8_t kind);

// ---------------------------------------------------------------------------
// Completion queues: tx_cq_depth / rx_cq_depth entries, no completion
// channel, vector 0. The caller sets the queue's kind.

qk_rdma_cq_t* qk_rdma_create_tx_cq(qk_ctx_t* ctx, qk_rdma_dev_t* dev);
qk_rdma_cq_t* qk_rdma_create_rx_cq(qk_ctx_t* ctx, qk_rdma_dev_t* dev);
void qk_rdma_destroy_tx_cq(qk_rdma_cq_t* cq);
void qk_rdma_destroy_rx_cq(qk_rdma_cq_t* cq);
// On the worker that polls a failed queue (QK_CQ_F_ERR): once no channel is
// attached (when wait_channels) and the device lets the old verbs queue go
// (it refuses while a queue pair or shared receive queue is bound to it), a
// new one of the same depth takes its place and the mark goes. Whether the
// queue is whole again.
bool qk_rdma_cq_renew(qk_ctx_t* ctx, qk_rdma_cq_t* cq, bool wait_channels);

// ---------------------------------------------------------------------------
// Memory regions.

// The verbs access flags a region's QK_MR_* flags ask for.
int qk_rdma_mr_access(uint16_t flags);
// The first call registers the region on every slot (an on-demand one only
// gets its empty windows); later calls register the region's current window
// of an on-demand region. 0, -1701, -1710 or -1723.
int rdma_reg_mr(qk_ctx_t* ctx, qk_mr_t* mr, uint8_t kind);
void rdma_dereg_mr(qk_ctx_t* ctx, qk_mr_t* mr, uint8_t kind);
// The window holding the range's start and the number of windows the range
// touches (1 for a region that is not on-demand); -1708 without a region or
// registration; -1753 when a window is not registered yet, after queueing its
// registration with the control thread. Worker threads call it without locks.
int get_sub_mr(qk_ctx_t* ctx, uint64_t addr, uint64_t length, uint32_t dev_id, uint8_t kind,
               qk_mr_sub_t** out);
constexpr int QK_KEY_LOCAL = 0;
constexpr int QK_KEY_REMOTE = 1;
// The key of the one registered window holding the range; 0 otherwise.
uint32_t get_mr_key_by_range(qk_ctx_t* ctx, uint64_t addr, uint64_t length, uint32_t dev_id,
                             uint8_t kind, int which);
// One SGE per iovec, two for one that crosses a 4 GiB boundary: the number
// written, or a negative code (-1708, -1752, -1753).
int get_sgl_from_iovs(qk_ctx_t* ctx, ibv_sge* sgl, const struct iovec* iovs, uint32_t num,
                      uint32_t dev_id, uint8_t kind, int which);

// ---------------------------------------------------------------------------
// Requests to the control thread.

void qk_internal_mr_msg_notify(qk_ctx_t* ctx, qk_mr_t* mr, uint8_t kind, uint16_t first, uint8_t count);
void qk_internal_channel_msg_notify(qk_ctx_t* ctx, qk_channel_t* ch, uint32_t action);

// The verbs state of the QP, -1 for NULL or a failed query.
int query_qp_state(ibv_qp* qp);

// ---------------------------------------------------------------------------
// Asynchronous events.

// query_channel type 1 of the RDMA kinds: the channel's queue pairs, written
// at out as a qk_rdma_qps_t.
constexpr uint32_t QK_QUERY_QPS = 1;
constexpr uint32_t QK_RDMA_CH_QP_MAX = 4;
struct qk_rdma_qps_t {
    uint32_t num;
    ibv_qp* qps[QK_RDMA_CH_QP_MAX];
};

// One event of the device whose async descriptor is readable; run by the
// control thread. Every event taken is acknowledged.
void qk_proc_async_event(qk_ctx_t* ctx, ibv_context* vctx);

// ---------------------------------------------------------------------------
// Health checkpoints 0, 1, 4, 6 and 7 (value layouts in health.h).

// Per RDMA slot i: [i] its fatal flag; when fatal, the address lookup runs
// again and on success renames the slot and sets [slot count + i]. u32 each.
void qk_rdma_dev_state_check(qk_ctx_t* ctx, void* values, void* obj);
// One u32: 1 when any slot carries QK_DEV_FLAG_CQ_ERR.
void qk_rdma_cq_err_check(qk_ctx_t* ctx, void* values, void* obj);
// An endpoint's data channels: u8 count, u8 endpoint kind, entries from
// byte 8; count 0 for an endpoint of another kind.
void qk_rdma_channel_state_check(qk_ctx_t* ctx, void* values, void* obj);
// A worker's sends posted and not completed, per domain (u64 each).
void qk_rdma_tx_backlog_check(qk_ctx_t* ctx, void* values, void* obj);
// A worker's messages received and not yet returned, per domain (u64 each).
void qk_rdma_rx_backlog_check(qk_ctx_t* ctx, void* values, void* obj);
// Both RDMA kinds call these from init_ctx and clean_ctx: the first
// registers the checkpoints, the last removes them. 0 or the registration's code.
int qk_rdma_health_check_init(qk_ctx_t* ctx);
void qk_rdma_health_check_clean(qk_ctx_t* ctx);
