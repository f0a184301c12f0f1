// What the RDMA kinds read off the wire and the host: the channel-init
// payloads, a receive completion's lengths, and the host's shared XRC domain
// file. Kept apart from the kinds so each check stands on its own.
#pragma once

#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/rdma/verbs.h"

struct qk_rdma_rx_info_t;

// A queue pair's address as the peer needs it; little-endian u32 fields.
struct qk_rdma_qp_info_t {
    uint32_t lid;
    uint32_t send_qpn;
    uint32_t recv_qpn;
    uint32_t psn;
    uint32_t psn2;  // always 0
    uint32_t rsvd;
    uint8_t gid[16];
};
static_assert(sizeof(qk_rdma_qp_info_t) == 40, "qp info on the wire");

constexpr uint32_t QK_RC_NEGO_LEN = 48;
constexpr uint32_t QK_XRC_NEGO_MAX_WORKERS = 32;
// The XRC payload's fields end at 52 + 4n; it is sent as 56 + 4n bytes, the
// last four zero, and read from any message holding the fields.
constexpr uint32_t qk_xrc_nego_min_len(uint32_t n) { return 52 + 4 * n; }
constexpr uint32_t qk_xrc_nego_send_len(uint32_t n) { return 56 + 4 * n; }
constexpr uint32_t QK_XRC_NEGO_MAX_LEN = qk_xrc_nego_send_len(QK_XRC_NEGO_MAX_WORKERS);

struct qk_rdma_nego_t {
    qk_rdma_qp_info_t info;
    uint32_t mtu;  // verbs MTU enumeration value
    uint32_t worker_num;                        // XRC only
    uint32_t srqn[QK_XRC_NEGO_MAX_WORKERS];     // XRC only: per sender worker
};

// Write the payload into buf (room bytes, zeroed first); its length, or -1
// when it does not fit or (XRC) worker_num exceeds 32.
int qk_rc_nego_build(const qk_rdma_nego_t* n, uint8_t* buf, uint32_t room);
int qk_xrc_nego_build(const qk_rdma_nego_t* n, uint8_t* buf, uint32_t room);
// Read a received payload of `len` bytes: 0, or -1 when the message does not
// hold all of it (or, XRC, names more than 32 workers).
int qk_rc_nego_parse(const uint8_t* p, uint32_t len, qk_rdma_nego_t* out);
int qk_xrc_nego_parse(const uint8_t* p, uint32_t len, qk_rdma_nego_t* out);

// Fills a receive request from its successful completion: the immediate, the
// class nibble and the meta and data lengths (both 0 for a write with
// immediate). A SEND_WITH_IMM shorter than the header area, or whose meta
// length exceeds it, is dropped: the request goes back to rx's free pool, a
// rate-limited line is logged, and the result is -1; else 0.
int qk_rdma_rx_fill(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_wr_t* wr, const ibv_wc* wc);

// The descriptor that names this host's shared XRC domain: the file at
// `path`, created when missing, opened without following a symlink and used
// only when it is a regular file of the process's user; else -1 (a private
// domain). The caller closes a descriptor it got.
int qk_rdma_open_xrcd_file(const char* path);
