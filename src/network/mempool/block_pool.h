// Per-thread pools of fixed-size blocks inside one region registered with the
// transport up front, so that message headers are built straight in memory the
// transport can send from. Each pool belongs to the thread that initialised
// it and takes no lock; blocks are reused first in, first out.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>

#include "common/error/error.h"
#include "common/shared_spin_lock.h"

namespace moruk::tevo::network::mempool {

// One registered pool region.
struct Region {
    void* start = nullptr;  // null while the pool holds no region
    int64_t size = 0;
    int32_t mr_id = 0;  // the transport's memory-region index
    int64_t tid = 0;    // kernel thread id of the thread that initialised the pool
    int32_t access_flags = 0;
};

struct IdleNode {
    void* start;
    int32_t size;
};

// Every region ever initialised, with its owner, for diagnosing blocks given
// back on the wrong thread. Entries are never removed while the process runs.
class RegionVec {
public:
    void Push(const Region& region);
    // The owner of the oldest region that holds addr; 0 when none does.
    int64_t GetTid(const void* addr);
    void Clear();

private:
    std::deque<Region> regions_;
    common::SharedSpinLock spin_;
};

extern RegionVec g_region_vec;

// Written into the first two bytes of every returned block, so that a header
// left in it no longer carries a valid magic.
inline constexpr uint16_t kInitMagic = 0x2516;

class BlockPool {
public:
    // Stores the geometry only; Init allocates and registers the region.
    BlockPool(int32_t block_size, int32_t capacity, int32_t max_alloc_size, int32_t access_flags);
    // Releases the idle list only: the region and its registration go with Clear.
    ~BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // The calling thread's pools, made on its first call: head blocks of 256 B
    // (requests up to 128 B) and data blocks of 32 KiB, 8192 of each.
    static BlockPool* GetHeadPool();
    static BlockPool* GetDataPool();

    // 0 (also when already initialised), -11839 without a transport, -11001
    // when memory is short, -11809 when the transport refuses the region.
    int Init();
    // One block; *len is the requested size. -11807 before Init, -11810 above
    // the pool's request limit, -11825 when every block is out.
    common::Error GetMem(int64_t size, void** addr, int64_t* len);
    // Gives a block back (exactly once). -11807 before Init, -11810 for an
    // address that is no block start of this pool's region.
    common::Error ReturnMem(void* addr);
    // Unregisters and frees the region; blocks still out become invalid.
    void Clear();

    uint64_t Size() const { return idle_node_deque_.size(); }
    int32_t Capacity() const { return capacity_; }

    friend std::ostream& operator<<(std::ostream& os, const BlockPool& pool);

private:
    bool inited_ = false;
    int32_t block_size_;
    int32_t capacity_;
    int32_t max_alloc_size_;
    int64_t region_size_;
    int32_t access_flags_;
    Region region_;
    std::deque<IdleNode> idle_node_deque_;
};

}  // namespace moruk::tevo::network::mempool
