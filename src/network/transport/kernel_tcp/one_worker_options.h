// The start-up options of one kernel TCP client worker on one address: how
// the benchmarks start the transport beside their baselines.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "network/transport/spine/transport.h"

inline constexpr uint32_t kOneWorkerOptionMask =
    QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR;

// One worker, one client domain of the given I/O depth, the kernel TCP kind.
inline InitOptions OneWorkerKernelTcpOptions(const char* addr, uint32_t io_depth) {
    InitOptions o{};
    o.worker_num = 1;
    o.domain_num = 1;
    o.domains[0] = {0, 0, QK_SERVICE_CLIENT, io_depth};
    o.transport = 1u << QK_TRANS_POSIX_TCP;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, addr, o.ip_addr[0]);
    return o;
}
