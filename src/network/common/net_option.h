// The process-wide options of the data-path network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// One transport domain (class of traffic) asked for at start-up.
struct DomainInfo {
    int32_t service_type = 0;  // 1 client, 2 server
    uint8_t priority = 0;      // channel priority: 0 normal, 1 high
    uint8_t fc_enable = 0;     // flow control on
    int32_t io_depth = 0;      // expected outstanding messages per worker, > 0
};

// The data path's checksum settings; both ends of a connection must agree.
struct CrcInfo {
    bool enable_head_crc = false;
    bool enable_data_crc = false;
    uint32_t data_crc_method = 0;  // 0 "sample", 1 "full"
};

// The start-up options of the data path, filled by its users. g_net_option
// holds the run-time part (max_rndv_sge, request_timeout_us, crc_info), written
// once by the layer's start-up before any data-path thread runs and read
// without a lock afterwards.
struct InitNetOption {
    // Local data addresses, dotted IPv4, separated by ',' or ';'.
    std::string ip_addr;
    // Entries "rdma", "pelk-dpdk", "kernel-tcp" separated by ','.
    std::string data_network_type;
    // RDMA mode "rc" or "xrc"; read only when the type list holds "rdma".
    std::string transport_mode;
    // The file through which the XRC kind shares its domain with the host's
    // other processes naming the same file (configuration key
    // xrc_domain_file); read only in mode "xrc".
    std::string xrc_domain_file = QK_XRCD_FILE;
    // Transport workers, that is sub-queue ids threads may start.
    uint32_t max_io_worker_num = 0;
    bool enable_head_crc = false;
    bool enable_data_crc = false;
    // "full" or "sample", case matters.
    std::string data_crc_method;
    // 0 keeps the transport's default.
    uint32_t max_mr_num = 0;
    // Entries per send, 1..255 (the transport takes a u8).
    uint32_t max_send_sge = 0;
    // Scatter-gather entries of a rendezvous message, the header's excluded
    // (configuration key max_rndv_sge); 0: the transport's own limit.
    uint32_t max_rndv_sge = 0;
    // Request time-out in seconds.
    uint32_t conn_timeout_s = 5;
    // 1..4 domains.
    std::vector<DomainInfo> domains;
    // The caller added a high-priority copy of its domains: twice the memory.
    bool enable_high_priority_channel = false;
    // TCP servers accept peers of either TCP kind.
    bool enable_tcp_cross_comm = true;
    // Bytes of registered memory per transport kind.
    int64_t xrc_mem = 0;
    int64_t rc_mem = 0;
    bool tcp_full_conn = false;  // nothing in the layer reads it
    int64_t tcp_mem = 0;
    // The transport starts the user-space TCP stack's packet I/O itself.
    bool pelk_eal_init = false;
    // CPU list of the user-space TCP stack.
    const char* cpu_set = "[]";

    // Derived by start-up in g_net_option (the caller's copy leaves them alone):
    // conn_timeout_s in microseconds, and the checksum settings.
    uint64_t request_timeout_us = 0;
    CrcInfo crc_info;
};

// Per-thread start-up options.
struct ThreadInitNetOption {
    int32_t sub_queue = 0;               // the thread's own id (GetTlsSubQueueId)
    std::vector<uint8_t> service_types;  // 1 client, 2 server
};

extern InitNetOption g_net_option;

}  // namespace moruk::tevo::network
