/*
 * Brings up the transport with a client and a server domain, links an endpoint of each, and
 * prepares the messages the benchmarks send. The constructor does this in one pass, where later
 * steps build on the context and memory set up earlier. A check that fails ends the pass at once,
 * so callers must look at ok before they use the other fields.
 */
#include "network/transport/spine/bench_lib.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace qk_bench {

Library::Library() {
    qk_mem::Plug();
    SetNetLogLevels(QK_LOG_ERROR);
    InitOptions o{};
    o.worker_num = 2;
    o.domain_num = 2;
    o.domains[0] = {0, 0, QK_SERVICE_CLIENT, 64};
    o.domains[1] = {0, 0, QK_SERVICE_SERVER, 64};
    o.raw_len = 512;
    o.transport = 1u << QK_TRANS_POSIX_TCP;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "10.0.0.1", o.ip_addr[0]);
    const uint32_t mask = QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM |
                          QK_OPT_IP_ADDR | QK_OPT_RAW_LEN;
    if (QkInit(&o, mask) != 0) return;
    ctx = get_qk_ctx();
    qk_mem::SetGroupPollers(ctx);
    uint64_t total = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) total += qk_wr_total_num(ctx, d);
    const uint64_t len = total * (ctx->meta_block + ctx->raw_len) + (64ull << 20);
    region = static_cast<char*>(aligned_alloc(4096, len));
    if (region == nullptr || RegisterMems(region, len) < 0) return;
    buf_domain = qk_domain_id_alloc();
    WorkerInitOptions wo{QK_SERVICE_CLIENT | QK_SERVICE_SERVER};
    for (uint16_t w = 0; w < o.worker_num; ++w)
        if (QkWorkerInit(w, &wo) != 0) return;
    link = qk_mem::Connect(ctx);
    meta = static_cast<char*>(aligned_alloc(64, uint64_t{kBenchMsgs} * ctx->meta_block));
    if (link.client_ch == nullptr || link.server_ch == nullptr || meta == nullptr) return;
    for (uint32_t i = 0; i < kBenchMsgs; ++i) {
        char* m = meta + uint64_t{i} * ctx->meta_block;
        // The data is the complement of the header's fill: message 1 has header bytes 0x01 and
        // data bytes 0xfe.
        memset(m, static_cast<int>(i), kBenchHdrLen);
        memset(data[i], ~static_cast<int>(i), kBenchDataLen);
        iov[i][0] = {m, kBenchHdrLen};
        iov[i][1] = {data[i], kBenchDataLen};
        msgs[i] = {iov[i], 2};
    }
    ok = buf_domain >= 0;
}

// The first call runs the constructor; later calls return the same object, so a failed start is
// not tried again.
Library& Lib() {
    static Library lib;
    return lib;
}

}  // namespace qk_bench
