// The layer's start-up options over an RDMA kind on one data address, as the
// test peers and the end-to-end tests use them: the data network type and
// mode, at most 30 send elements (what RDMA devices commonly take), and the
// registered memory each kind needs with the transport's default sizes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "network/common/net_option.h"

namespace moruk::tevo::network {

// The registered memory, as rc_mem or xrc_mem (GetMem doubles it with the
// high-priority channel), for mode "rc" or "xrc": every domain's receive work
// requests (the RC kind sizes for 128 channels, the XRC kind for the workers;
// one device's depth, 256), each a 256-byte meta block and a 16896-byte
// buffer, and `buffers` bytes for the transport's buffer allocator.
inline int64_t RdmaRegisteredMemory(const InitNetOption& o, const std::string& mode, int64_t buffers) {
    const int64_t workers = o.max_io_worker_num;
    const int64_t depth = 256;
    int64_t wrs = 0;
    for (const DomainInfo& d : o.domains)
        wrs += (mode == "xrc" ? 3 * depth * workers : 3 * depth * 128) + workers * std::max<int64_t>(d.io_depth, 256);
    const int64_t total = wrs * (256 + 16896) + buffers;
    return o.enable_high_priority_channel ? (total + 1) / 2 : total;
}

// Switches the options to "rdma" in `mode`, with both memory sizes given (the
// layer asks for both whichever mode runs). Set the workers and domains first.
inline void UseRdma(InitNetOption* o, const std::string& mode, int64_t buffers = int64_t{256} << 20) {
    o->data_network_type = "rdma";
    o->transport_mode = mode;
    o->max_send_sge = std::min<uint32_t>(o->max_send_sge, 30);
    o->rc_mem = RdmaRegisteredMemory(*o, "rc", buffers);
    o->xrc_mem = RdmaRegisteredMemory(*o, "xrc", buffers);
}

}  // namespace moruk::tevo::network
