// The rules a chunk master's map response must keep before the map applies
// it. The master is outside input: a response that breaks one is refused as
// a whole, so no index, count or size in it can reach past the map's tables,
// divide by zero or overrun a scratch list, and no 8-bit field is silently
// turned into another value.
#pragma once

#include <string>

#include "chunk_distribution_map.pb.h"

namespace moruk::tevo::store {

// The most shards an init set may hold (the map's scratch lists hold 128).
inline constexpr int kMaxInitShards = 128;
// The most levels a protect row may hold (the protect scratch list holds 4).
inline constexpr int kMaxProtectLevels = 4;

// Empty when the response may be applied; otherwise the rule it breaks, for
// the log line. Allocates nothing when the response is sound.
std::string CheckCDMapResponse(const ::store::ChunkDistributionMapResponse& response);

}  // namespace moruk::tevo::store
