// How a chunk id names its pool and placement group (PG), for the whole
// system: the top byte is the pool, the low 56 bits fall into one of the
// pool's pg_cnt groups (a power of two), and a PG id is pool << 24 | index.
#pragma once

#include <cstdint>

namespace moruk::tevo::store {

// A PG index carried in a map must be below this as well as below pg_cnt.
inline constexpr uint32_t CM_MAX_PG_IDX = 65536;
inline constexpr uint64_t CM_INVALID_CHUNK_ID = 0;
// The PG id of no PG: a chunk of a pool without map gets it.
inline constexpr uint32_t kNoPGId = 0;
inline constexpr uint32_t kMaxPools = 256;
inline constexpr uint64_t kChunkLowMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr uint32_t kPGIndexMask = 0xFFFFFF;

constexpr uint8_t PoolIdOfChunk(uint64_t chunk_id) { return static_cast<uint8_t>(chunk_id >> 56); }
constexpr uint8_t PoolIdOfPG(uint32_t pg_id) { return static_cast<uint8_t>(pg_id >> 24); }
constexpr uint32_t PGIndexOfPG(uint32_t pg_id) { return pg_id & kPGIndexMask; }

// pg_cnt must be a non-zero power of two.
constexpr uint32_t PGIndexOfChunk(uint64_t chunk_id, uint32_t pg_cnt) {
    return static_cast<uint32_t>((chunk_id & kChunkLowMask) & (pg_cnt - 1)) & kPGIndexMask;
}

constexpr uint32_t MakePGId(uint8_t pool_id, uint32_t pg_idx) {
    return (static_cast<uint32_t>(pool_id) << 24) | (pg_idx & kPGIndexMask);
}

}  // namespace moruk::tevo::store
