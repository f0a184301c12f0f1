// The chunk client's process-wide options record: created with the initial
// values below on first use, filled from the configuration once by the chunk
// client's global initialisation, and only read afterwards (without locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace moruk::tevo::store::cc {

struct ChunkClientOptions {
    // The record every reader shares; made once, thread-safe, on the first call.
    static ChunkClientOptions* GetInstance();

    int64_t cm_rpc_timeout_ms = 10000;
    int64_t cs_rpc_timeout_ms = 10000;
    std::vector<std::string> cm_addr_list;
    std::vector<std::string> fm_addr_list;
    // Chunk-server reads and appends go over RPC; set only by ChunkClientSetUseBrpc.
    bool use_brpc = false;
    bool stream_fsclient_use_rdma = false;
    bool high_priority_channel = false;
    // The data-path channel's connection type, network type and RDMA mode:
    // empty until the global initialisation has run.
    std::string cc_conn_type;
    std::string cc_channel_transport_type;
    std::string rdma_transport_mode;
    uint64_t cc_chunk_not_append_timeout = 86400000;  // ms
    uint64_t cma_seal_txn_timeout_ms = 5000;
    uint32_t cc_max_sparse_io_cnt = 256;
    uint32_t cc_max_sparse_io_size = 2097152;  // bytes
    uint32_t cc_updatecdmap_intervel_ms = 3000;
    uint32_t cc_chunk_cnt_threshold = 2048;
    uint32_t cc_check_chunk_cnt_intervel_s = 120;
};

// Chooses the RPC library for chunk data. Call it before the chunk client's
// global initialisation and before any client's Init; nothing clears it.
void ChunkClientSetUseBrpc();

}  // namespace moruk::tevo::store::cc
