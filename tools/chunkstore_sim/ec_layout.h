// What each shard of an erasure-coded chunk holds once the chunk client's
// encoder has written its first N bytes: data shard j its units of every
// stripe (the unfinished stripe's part of a unit too), code shard i the
// parity unit of every complete stripe and, as its temporary extent, the
// unfinished stripe's bytes. Computed by independent calls of the erasure
// code, so tests can hold the simulated shards (and later the read paths)
// against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moruk::tevo::common {
class ErasureCode;
}  // namespace moruk::tevo::common

namespace moruk::tevo::tools::ec_layout {

// The reference byte of a chunk at `offset` for a seed.
uint8_t ChunkByte(uint64_t seed, uint64_t offset);
// `n` reference bytes from `offset`.
std::string ChunkBytes(uint64_t seed, uint64_t offset, uint64_t n);

// The "isa" code of store::ECType 0 (Vandermonde) or 1 (Cauchy); null when
// the registry refuses it.
std::shared_ptr<common::ErasureCode> MakeCode(uint32_t ec_type, uint32_t k, uint32_t m);

// The m parity units of one stripe of k x unit bytes.
std::vector<std::string> Parity(const std::shared_ptr<common::ErasureCode>& code, const std::string& stripe,
                                uint32_t unit);

struct ShardImage {
    std::string data;         // data units, or the parity units of the complete stripes
    std::string extent;       // code shards: the unfinished stripe's bytes
    uint32_t extent_offset = 0;  // the chunk offset of the extent's first byte
};

// Every shard of a chunk whose bytes are `chunk`, with k data and m code
// shards of unit `unit`.
std::vector<ShardImage> Layout(const std::shared_ptr<common::ErasureCode>& code, uint32_t k, uint32_t m,
                               uint32_t unit, const std::string& chunk);

// Rebuilds stripe s from any k of its units (the others missing): the
// stripe's k x unit data bytes, or "" when the code refuses.
std::string DecodeStripe(const std::shared_ptr<common::ErasureCode>& code, const std::vector<ShardImage>& shards,
                         uint32_t s, uint32_t unit, const std::vector<int>& use);

}  // namespace moruk::tevo::tools::ec_layout
