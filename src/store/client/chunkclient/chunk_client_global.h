// The steps of the chunk client's process-wide set-up, for GlobalInit and its
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/common/net_option.h"
#include "store/client/common/chunk_client_options.h"

namespace moruk::tevo::common {
class Configs;
}  // namespace moruk::tevo::common

namespace moruk::tevo::store::cc {

// The pieces between the commas, in order, empty pieces dropped, nothing trimmed.
std::vector<std::string> SplitAddrList(const std::string& text);

// The address lists from the "global" table, everything else from the
// "chunkclient" table; use_brpc and high_priority_channel stay.
void FillChunkClientOptions(const common::Configs& global, const common::Configs& chunkclient,
                            ChunkClientOptions* options);

// The data path's start-up options from the "chunkclient" table: with the
// high-priority channel, a client domain of priority 1 and half the I/O depth
// first, then the normal one.
network::InitNetOption MakeChunkClientNetOption(const common::Configs& chunkclient, uint32_t max_io_workers);

}  // namespace moruk::tevo::store::cc
