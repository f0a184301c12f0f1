// The records that name a core's share of the ports: the layout table that
// hands each core its queues and TCP port range, the context handle given
// to the caller, the core's thread record, and the two keys of the flow
// tables (a stream and a listener). The run loop and the socket layer add
// their fields to these records.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "utcp/config.h"
#include "utcp/core.h"
#include "utcp/sock_slot.h"

// One entry of CONFIG.nic_q_tcp_layout (CONFIG.num_cores entries).
struct nic_q_layout {
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t cpu;
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
};

// The context handle returned to the caller.
struct mctx {
    int32_t cpu;
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t used_idx;
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
};

struct io_private_context;

// Thread-context flag bits.
constexpr uint32_t UTCP_CTX_DONE = 0x1;
constexpr uint32_t UTCP_CTX_EXITING = 0x2;
constexpr uint32_t UTCP_CTX_INTERRUPT = 0x4;

struct thread_context {
    int32_t cpu;
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
    pthread_t thread;
    uint32_t flags;
    utcp_manager* mtcp;
    struct io_private_context* io_private_context;
};

extern thread_context* g_pctx[UTCP_MAX_CPUS];

// A TCP stream as the flow table sees it; addresses and ports in network
// byte order.
struct tcp_stream {
    uint32_t saddr;  // local
    uint32_t daddr;  // remote
    uint16_t sport;  // local
    uint16_t dport;  // remote
};

