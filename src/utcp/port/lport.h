// Local ports and the software copies of the NIC's queue choice. Each core
// owns a range of TCP ports; it picks local ports whose replies the NIC's
// receive-side scaling puts on one of the core's own queues.
#pragma once

#include <cstdint>

#include "utcp/config/bit_array.h"
#include "utcp/port/context.h"

struct lport_pool {
    uint32_t port_min;
    uint32_t port_max;
    uint32_t num_ephemeral_used;
    jxtcp_bit_array* in_use;  // bit i: port port_min + i has users
    uint32_t* ref_cnt;  // users per port of the range
};

// The Toeplitz hash under the symmetric key over (first address, second
// address, first port, second port), all in network byte order as the
// headers and streams hold them.
uint32_t utcp_rss_hash(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2);

// A queue count of 0 or less answers queue 0 (no division by zero).
int GetRSSQueue(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2, int queue_cnt);
int GetRSSQueueJXDPU(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2, int queue_cnt);
int GetHwRSSQueue(uint32_t hash, uint32_t mask, int queue_cnt);
// The queue a received packet's RSS hash belongs to, as the NIC chose it:
// over all hw_queue_num queues with s_hash or qelpo_hash, else through the
// core's queue list (-1 past it).
int utcp_rss_hash_queue(const thread_context* ctx, uint32_t hash);

// The range of the layout entry of the manager's core, else the single port 0.
int ephemeral_port_init(utcp_manager* mtcp);
void ephemeral_port_fini(utcp_manager* mtcp);
uint32_t get_local_ephemeral_port_num(const lport_pool* pool);
// Addresses and ports in network byte order; the port answered is in host
// order, or -1.
int get_ephemeral_port(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue,
                       int check);
int check_ephemeral_port(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t sport,
                         uint16_t dport, int queue, int check);
// *port in host order.
int get_ephemeral_dport(utcp_manager* mtcp, uint16_t* port);
void put_ephemeral_port(utcp_manager* mtcp, uint16_t port);
int is_stream_leak(utcp_manager* mtcp);

// The same by context handle: the manager is g_utcp[handle->cpu].
int utcp_get_tport_cfg_range(mctx* handle, uint16_t* port_min, uint16_t* port_max);
int utcp_check_and_get_tport(mctx* handle, uint16_t* port);
int utcp_put_tport(mctx* handle, uint16_t port);
int utcp_check_res_leak(mctx* handle);
