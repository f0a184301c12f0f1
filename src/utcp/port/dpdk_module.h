// The port module: the I/O operations the stack reaches its DPDK ports
// through. It registers the ports in the interface table, creates every
// packet-buffer pool, configures and starts the ports with their flow rules,
// and moves batches of up to 512 packets between a core's batches and the
// port queues. A (port, queue) pair belongs to one core: no locks.
#pragma once

#include <rte_ethdev.h>
#include <rte_mbuf.h>

#include <cstdint>

#include "utcp/port/context.h"
#include "utcp/mgmt/pcap.h"

constexpr int UTCP_MAX_PKT_BURST = 512;

struct mbuf_table {
    uint16_t len;  // handed out since the last send, or received
    // Transmit slots left empty by a failed refill: refilled before a slot is
    // handed out again.
    uint16_t holes;
    // Transmit: the data room behind the headroom of every buffer of the
    // batch (one pool), so that a length is refused before a buffer is
    // touched; 0 until the batch is filled.
    uint16_t room;
    rte_mbuf* m_table[UTCP_MAX_PKT_BURST];
};

struct io_private_context {
    mbuf_table rmbuf[UTCP_MAX_ETHPORTS][UTCP_MAX_HW_QUEUES];
    mbuf_table wmbuf[UTCP_MAX_ETHPORTS][UTCP_MAX_HW_QUEUES];
    rte_mbuf* rx_burst[UTCP_MAX_PKT_BURST];
};

// The operations, in table order.
struct io_module_func {
    int (*load_module)();
    int (*init_handle)(thread_context* ctx);
    void (*bind_devices)(thread_context* ctx);
    rte_mbuf* (*get_tx_buf)(thread_context* ctx, int port, int queue, int len);
    int (*send_pkts)(thread_context* ctx, int port, int queue);
    rte_mbuf* (*get_rx_buf)(thread_context* ctx, int port, int index, int queue);
    int (*recv_pkts)(thread_context* ctx, int port, int queue);
    int (*wait_events)(thread_context* ctx);
    void (*release_handle)(thread_context* ctx);
    int (*dev_control)(thread_context* ctx, int port, int queue, int cmd, void* arg);
    int (*link_up_by_ip)(uint32_t ip);
};
extern const io_module_func dpdk_module_func;

// Commands of dpdk_dev_control.
enum utcp_dev_cmd {
    TX_IP_CKSUM = 1,
    TX_TCP_CKSUM = 2,
    TX_TCPIP_CKSUM = 4,
    RX_IP_CKSUM = 5,
    RX_TCP_CKSUM = 6,
    TX_IP_CKSUM_FILL = 7,
    DRIVER_NAME = 8,
};

// Element sizes of the stack's pools (mbuf record included).
constexpr uint32_t UTCP_RX_ELT_SIZE = 2304;
constexpr uint32_t UTCP_RX_JUMBO_ELT_SIZE = 9472;
constexpr uint32_t UTCP_TX_HDR_ELT_SIZE = 330;

int setup_dpdk_device(uint16_t port, int in_use, const rte_eth_dev_info* info);
int dpdk_load_module();
int dpdk_init_handle(thread_context* ctx);
void dpdk_bind_devices(thread_context* ctx);
int dpdk_send_pkts(thread_context* ctx, int port, int queue);
int dpdk_recv_pkts(thread_context* ctx, int port, int queue);
int dpdk_wait_events(thread_context* ctx);
void dpdk_release_handle(thread_context* ctx);
int dpdk_dev_control(thread_context* ctx, int port, int queue, int cmd, void* arg);
int dpdk_link_up_by_ip(uint32_t ip);

// Frees every pool of the module (a failed load does it itself).
void dpdk_free_pools();

// The queue a packet is meant for, in a registered mbuf dynamic field
// (registered by the load, or on first use).
int utcp_queue_idx_register();
extern int utcp_queue_idx_offset;
inline uint32_t* utcp_mbuf_queue_idx(rte_mbuf* m) {
    return RTE_MBUF_DYNFIELD(m, utcp_queue_idx_offset, uint32_t*);
}

// The per-packet calls, inline: a call each way per packet costs more than
// the work.
inline bool utcp_valid_port_queue(int port, int queue) {
    return port >= 0 && port < UTCP_MAX_ETHPORTS && queue >= 0 && queue < UTCP_MAX_HW_QUEUES;
}

// The slow path of dpdk_get_tx_buf: refills the slot a failed refill left
// empty; the slot's buffer, or null when the pool is still short.
rte_mbuf* dpdk_refill_tx_slot(thread_context* ctx, mbuf_table* t);

// The next buffer of the core's transmit batch, reset, its length set (one
// segment); null past UTCP_MAX_PKT_BURST or when len does not fit.
inline rte_mbuf* dpdk_get_tx_buf(thread_context* ctx, int port, int queue, int len) {
    if (!utcp_valid_port_queue(port, queue) || ctx->io_private_context == nullptr) return nullptr;
    mbuf_table& t = ctx->io_private_context->wmbuf[port][queue];
    const uint16_t k = t.len;  // read once: the mbuf stores below may alias it
    if (k >= UTCP_MAX_PKT_BURST || static_cast<uint32_t>(len) > t.room) return nullptr;
    rte_mbuf* m = t.m_table[k];
    if (m == nullptr) {
        m = dpdk_refill_tx_slot(ctx, &t);
        if (m == nullptr) return nullptr;
    }
    rte_pktmbuf_reset(m);
    m->data_len = static_cast<uint16_t>(len);
    m->pkt_len = static_cast<uint32_t>(len);
    t.len = static_cast<uint16_t>(k + 1);
    return m;
}

// Packet index of the last receive on (port, queue); null past its count.
inline rte_mbuf* dpdk_get_rx_buf(thread_context* ctx, int port, int index, int queue) {
    if (!utcp_valid_port_queue(port, queue) || ctx->io_private_context == nullptr) return nullptr;
    const mbuf_table& t = ctx->io_private_context->rmbuf[port][queue];
    if (index < 0 || index >= t.len) return nullptr;
    return t.m_table[index];
}

// Process-wide tables of the module.
extern rte_eth_dev_info port_dev_info[UTCP_MAX_ETHPORTS];
extern rte_mempool* pktmbuf_rx_pool[UTCP_MAX_ETHPORTS][UTCP_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_hdr_pool[UTCP_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_data_pool[UTCP_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_payload_pool[UTCP_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_snd_seg_pool[UTCP_MAX_CPUS];
extern rte_mempool* pktmbuf_rx_rcv_seg_pool[UTCP_MAX_CPUS];
// The payload pool's buffers own no data room; their private area holds
// the record through which each one tells its send queue it is back
// (tcp_snd_seg_to_mbuf).
constexpr uint16_t UTCP_PAYLOAD_PRIV_SIZE =
    (sizeof(rte_mbuf_ext_shared_info) + RTE_MBUF_PRIV_ALIGN - 1) & ~(RTE_MBUF_PRIV_ALIGN - 1);

// The tries of rte_eth_tx_burst in a row that may accept nothing before a
// send gives its remaining packets up.
constexpr int UTCP_TX_MAX_IDLE_TRIES = 16;
// Link checks before the load gives up waiting, and the wait between them.
constexpr int UTCP_LINK_CHECKS = 90;
constexpr unsigned UTCP_LINK_CHECK_US = 100000;


// Seams for tests; a null member keeps the default. Set before the load.
struct utcp_port_seams {
    // The MAC of a port (ring ports have an all-zero one that cannot be set):
    // 0 when supplied, else the port's own is read.
    int (*mac_of)(uint16_t port, rte_ether_addr* mac);
    // Whether a driver counts as "mlx" (default: its name contains "mlx").
    bool (*is_mlx)(const char* driver_name);
    // The wait between link checks (default rte_delay_us).
    void (*delay_us)(unsigned us);
    // 1 with rte_flow, 0 without, -1 to probe (default: a flush answering
    // -ENOSYS means none).
    int (*flow_support)(uint16_t port);
};
void utcp_port_set_seams(const utcp_port_seams* seams);
// The receive hold-back of one (port, queue) (rx_holdback.h), null for none.
// Set it before the queue's core receives or on that core; clear it there
// once nothing is held (held packets are the setter's).
struct utcp_rx_holdback;
void utcp_port_set_rx_holdback(utcp_rx_holdback* hb);
// The probe the load uses, seam included.
bool utcp_port_has_flow(uint16_t port);
