// The layer's start-up options over kernel TCP on one data address, as the
// protocol server's end-to-end tests, its benchmark and the echo server tool
// use them. Both ends of a connection must run the same checksum settings
// and the same number of domains.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "network/common/net_option.h"

namespace moruk::tevo::network {

// crc: "off" (none), "header" (the head checksum only) or "full" (head, and
// every data byte). Two domains of service_type: normal and high priority.
inline InitNetOption KernelTcpOptions(const std::string& addr, const std::string& crc, int32_t service_type) {
    InitNetOption o;
    o.ip_addr = addr;
    o.data_network_type = "kernel-tcp";
    o.max_io_worker_num = 1;
    o.enable_head_crc = crc != "off";
    o.enable_data_crc = crc == "full";
    o.data_crc_method = "full";
    o.max_send_sge = 32;
    o.domains = {DomainInfo{service_type, 0, 0, 1024}, DomainInfo{service_type, 1, 0, 1024}};
    o.enable_high_priority_channel = true;
    o.tcp_mem = int64_t{256} << 20;
    return o;
}

}  // namespace moruk::tevo::network
