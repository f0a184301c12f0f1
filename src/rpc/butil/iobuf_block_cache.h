// Freed IOBuf blocks kept for reuse (an addition of this library).
//
// Blocks of the two standard sizes, copies (IOBuf::DEFAULT_BLOCK_SIZE) and
// reads from a descriptor (kReadBlockSize), go to a process-wide cache when
// their last reference drops, and new blocks of those sizes are taken from
// it first, on any thread. The cache holds at most a bound in bytes; blocks
// beyond it go back to the allocator.
#pragma once

#include <cstddef>

namespace butil::iobuf {

// Size of a block allocated for reads from a descriptor.
constexpr size_t kReadBlockSize = 64 * 1024;
// The most memory the kept blocks may hold, for the process.
constexpr size_t kDefaultCachedBlockBytes = 32 * 1024 * 1024;

// The memory the kept blocks hold now.
size_t cached_block_bytes();
// Frees the kept blocks (before free memory goes back to the system).
void release_cached_blocks();
// Test seam: sets the bound and frees the kept blocks.
void set_cached_block_bytes_for_test(size_t bytes);

}  // namespace butil::iobuf
