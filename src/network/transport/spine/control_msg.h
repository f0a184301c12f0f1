// The control messages two transports exchange over an endpoint's control
// connection: their wire layout (little-endian), the senders, and the
// receiving side of the control cycle (read, assembly in ctrl_buf, dispatch).
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"

// Message types.
constexpr uint32_t QK_CTRL_MSG_LB = 0;
constexpr uint32_t QK_CTRL_MSG_LB_SEC_CHANNEL = 1;
constexpr uint32_t QK_CTRL_MSG_CH_INIT = 2;
constexpr uint32_t QK_CTRL_MSG_CH_RESET = 3;
constexpr uint32_t QK_CTRL_MSG_CH_ERROR = 4;
constexpr uint32_t QK_CTRL_MSG_KEEPALIVE = 7;

constexpr uint32_t QK_CTRL_MSG_BASE_LEN = 16;  // magic, type, total length
constexpr uint32_t QK_CTRL_MSG_HDR_LEN = 24;   // with an 8-byte extension
constexpr uint32_t QK_CTRL_MSG_MAX_LEN = 8192;
constexpr uint32_t QK_CTRL_TLV_HDR_LEN = 4;    // kind, 0, u16 length
constexpr uint32_t QK_CTRL_SEC_MSG_LEN = 20;
constexpr uint16_t QK_CTRL_SEC_CREATE = 0;
constexpr uint16_t QK_CTRL_SEC_DESTROY = 1;
constexpr uint8_t QK_CTRL_MAX_PEER_DEV = 16;
constexpr uint8_t QK_CTRL_MAX_PEER_WORKER = 32;

// The magic "VXSTACK" and its terminating zero.
extern const char QK_CTRL_MAGIC[8];

// The 24-byte header; the extension fields are read by offset, per type.
struct qk_msg_hdr_t {
    char magic[8];
    uint32_t type;
    uint32_t total_len;
    uint16_t ext_len;  // bytes from offset 16 to the payload
    uint8_t ext[6];    // bytes 18..23
} __attribute__((packed));
static_assert(sizeof(qk_msg_hdr_t) == QK_CTRL_MSG_HDR_LEN, "the 24-byte header");

// Senders. Each gives 0 or -1; a failed write puts the endpoint in ERROR.
int qk_ep_send(qk_ep_t* ep, const void* msg);
int qk_send_lb_msg(qk_ctx_t* ctx, qk_ep_t* ep);
int qk_send_channel_msg(qk_ctx_t* ctx, qk_channel_t* ch, uint32_t type);
int qk_send_ep_keepalive_msg(qk_ep_t* ep);
int qk_send_lb_sec_channel_msg(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t op);

// EPOLLIN on a control socket: one read, then assembly.
void qk_ep_read_ctrl(qk_ctx_t* ctx, qk_ep_t* ep);
// Assembles bytes read from the control socket in ctrl_buf and dispatches
// every whole message. Stops at the first fault, which puts the endpoint in
// ERROR and drops the rest.
void qk_ep_recv_bytes(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* data, size_t len);
// One whole message in ctrl_buf, its lengths already checked.
void qk_proc_ctrl_msg(qk_ctx_t* ctx, qk_ep_t* ep);
void qk_proc_lb_msg(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* msg);
void qk_proc_lb_sec_channel_msg(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* msg);
// The bytes of the message being dispatched in the endpoint's ctrl_buf from
// `payload` to its end: what a kind's process_msg may read of a channel
// message's payload. 0 when payload lies outside the message.
uint32_t qk_ctrl_payload_len(const qk_ep_t* ep, const void* payload);
