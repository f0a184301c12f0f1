/*
 * Cuts one aligned region, registered with the transport, into equal blocks and lends them out
 * through an idle queue. Init allocates, registers, records the region in a process-wide list and
 * fills the queue; GetMem and ReturnMem refuse to work until it has succeeded. GetMem takes from
 * the front, ReturnMem checks the address and appends at the back, and Clear undoes Init so that
 * it can run again. The region list is shared between threads and has its own spin lock.
 */
#include "network/mempool/block_pool.h"

#include <cstring>
#include <mutex>

#include "common/buffer/aligned.h"
#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "network/common/transport_interface.h"
#include "tevo_log.h"

namespace moruk::tevo::network::mempool {
namespace {

// With the region on a 4096 boundary, each 256-byte block starts on a multiple of 256 and each
// 32768-byte block on a multiple of 4096.
constexpr uint64_t kRegionAlign = 4096;

}  // namespace

RegionVec g_region_vec;

void RegionVec::Push(const Region& region) {
    // Pools of different threads may record their regions at the same time.
    std::lock_guard<common::SharedSpinLock> guard(spin_);
    regions_.push_back(region);
}

int64_t RegionVec::GetTid(const void* addr) {
    std::lock_guard<common::SharedSpinLock> guard(spin_);
    const auto a = reinterpret_cast<uintptr_t>(addr);
    for (const Region& r : regions_) {
        const auto start = reinterpret_cast<uintptr_t>(r.start);
        // The range is half open: a region at 0x10000 of size 0x200000 holds 0x20FFFF but not
        // 0x210000. BlockPool::Clear leaves its entry here, so if memory is reused the older entry
        // answers first.
        if (start <= a && a < start + static_cast<uint64_t>(r.size)) return r.tid;
    }
    return 0;
}

void RegionVec::Clear() {
    std::lock_guard<common::SharedSpinLock> guard(spin_);
    regions_.clear();
}

// The region size is widened before multiplying: 32768 * 8192 = 268435456 still fits 32 bits, but
// 65536 such blocks would not.
BlockPool::BlockPool(int32_t block_size, int32_t capacity, int32_t max_alloc_size,
                     int32_t access_flags)
    : block_size_(block_size),
      capacity_(capacity),
      max_alloc_size_(max_alloc_size),
      region_size_(int64_t{block_size} * capacity),
      access_flags_(access_flags) {}

BlockPool* BlockPool::GetHeadPool() {
    // The pointer is valid only while the calling thread lives.
    thread_local BlockPool pool(256, 8192, 128, 2);
    return &pool;
}

BlockPool* BlockPool::GetDataPool() {
    // The region comes to 256 MiB per thread, but is allocated by Init, not here.
    thread_local BlockPool pool(32768, 8192, 32768, 8);
    return &pool;
}

int BlockPool::Init() {
    if (inited_) {
        TEVO_LOG(network_logger, info, "the pool is inited already. please do not init repeatly.");
        return 0;
    }
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        TEVO_LOG(network_logger, error, "transport not initialized!");
        return -error::kErrorNetworkIsNotInited;
    }
    void* mem = common::AlignedAlloc(kRegionAlign, static_cast<uint64_t>(region_size_));
    if (mem == nullptr) {
        TEVO_LOG(network_logger, error, "Memory not enough!");
        return -error::kErrorNoMemoryAvailable;
    }
    const int mr_id = transport->RegisterMem(mem, static_cast<uint64_t>(region_size_), access_flags_);
    if (mr_id < 0) {
        TEVO_LOG(network_logger, error,
                 "register mem failed! error no: " << mr_id << ", mem addr: " << mem
                                                   << ", region_size: " << region_size_
                                                   << ", access_flags: " << access_flags_);
        // Nothing has been recorded yet, so freeing the memory undoes everything and Init can be
        // tried again.
        common::AlignedFree(mem);
        return -error::kErrorNetworkRegisterMemoryFailed;
    }
    region_ = Region{mem, region_size_, mr_id, common::sysutils::GetTid(), access_flags_};
    g_region_vec.Push(region_);
    auto* base = static_cast<char*>(mem);
    // Block i starts at i * block_size_; the last head block is at 8191 * 256 = 2096896. The
    // multiplication is done in 64 bits.
    for (int32_t i = 0; i < capacity_; ++i) {
        idle_node_deque_.push_back(IdleNode{base + int64_t{i} * block_size_, block_size_});
    }
    // Holds only if the queue was empty on entry, which is why Clear empties it.
    TEVO_FATAL_CHECK(static_cast<int64_t>(idle_node_deque_.size()) * block_size_ == region_size_);
    TEVO_LOG(network_logger, info, "init block success. info: " << *this);
    // Set last, so a failed Init leaves the pool refusing requests.
    inited_ = true;
    return 0;
}

// The outputs are written on success only; the error returns leave *addr and *len as the caller
// set them.
common::Error BlockPool::GetMem(int64_t size, void** addr, int64_t* len) {
    if (!inited_) {
        TEVO_LOG(network_logger, error, "the pool is not inited! ");
        return common::Error(error::kErrorBlockPoolIsNotInitYet);
    }
    // The limit may be below the block size: the head pool refuses 129 bytes although its blocks
    // hold 256. Size 0 passes and still takes a whole block.
    if (size > max_alloc_size_) {
        TEVO_LOG(network_logger, error,
                 "alloc failed! size: " << size << " is larger than block size: " << max_alloc_size_);
        return common::Error(error::kErrorNetworkParameterIsWrong);
    }
    if (idle_node_deque_.empty()) {
        TEVO_LOG(network_logger, warning, "block pool is empty. ");
        return common::Error(error::kErrorBlockPoolIsEmpty);
    }
    void* start = idle_node_deque_.front().start;
    const auto* region_start = static_cast<const char*>(region_.start);
    TEVO_FATAL_CHECK(region_start <= static_cast<const char*>(start));
    TEVO_FATAL_CHECK(static_cast<const char*>(start) < region_start + region_.size);
    idle_node_deque_.pop_front();
    *addr = start;
    TEVO_LOG(network_logger, debug,
             "alloc success. addr : " << start << ", len : " << size
                                      << ", now block pool info : " << *this);
    *len = size;
    return common::Error();
}

common::Error BlockPool::ReturnMem(void* addr) {
    if (!inited_) {
        TEVO_LOG(network_logger, error, "the pool is not inited! ");
        return common::Error(error::kErrorBlockPoolIsNotInitYet);
    }
    // Compared as integers: the address may lie in no object of ours.
    const auto a = reinterpret_cast<uintptr_t>(addr);
    const auto start = reinterpret_cast<uintptr_t>(region_.start);
    // The range tests come first, so the subtraction cannot wrap. With 256-byte blocks, offset 512
    // is accepted and offset 100 is refused.
    if (a < start || a >= start + static_cast<uint64_t>(region_.size) ||
        (a - start) % static_cast<uint64_t>(block_size_) != 0) {
        // Looked up only for a refused address, so an ordinary return never takes the shared lock.
        // An address in no recorded region gives 0, which also counts as a mismatch.
        const int64_t owner = g_region_vec.GetTid(addr);
        if (owner != region_.tid) {
            TEVO_LOG(network_logger, error,
                     "thread id is not match. return's buf tid: " << owner
                                                                  << " now tid: " << region_.tid);
        }
        TEVO_LOG(network_logger, error,
                 "the buf address is not belong to region, return addr : "
                     << addr << " region addr: " << region_.start
                     << " region size: " << region_.size);
        return common::Error(error::kErrorNetworkParameterIsWrong);
    }
    // Written before the block is queued, so the next borrower finds the old header already
    // invalidated.
    std::memcpy(addr, &kInitMagic, sizeof(kInitMagic));
    idle_node_deque_.push_back(IdleNode{addr, block_size_});
    TEVO_LOG(network_logger, debug,
             "return head mem success. addr : " << addr << ", now block pool info : " << *this);
    return common::Error();
}

void BlockPool::Clear() {
    if (!inited_) {
        TEVO_LOG(network_logger, error, "the pool is not inited! ");
        return;
    }
    TEVO_LOG(network_logger, info,
             "clear region pool. mr_id : " << region_.mr_id << ", addr : " << region_.start);
    // Without a transport there is no registration left to release; the memory
    // is ours all the same.
    if (TransportInterface* transport = TransportInterface::Get()) {
        // Unregistered before the memory is freed, so that the transport does not keep a
        // registration for memory that is gone.
        transport->UnRegisterMem(region_.mr_id);
    } else {
        TEVO_LOG(network_logger, error, "transport not initialized!");
    }
    common::AlignedFree(region_.start);
    region_.start = nullptr;
    idle_node_deque_.clear();
    inited_ = false;
}

// Starts with a space and ends with a newline, both of which also appear in the log lines that
// embed it.
std::ostream& operator<<(std::ostream& os, const BlockPool& pool) {
    const Region& r = pool.region_;
    return os << " head region { addr: " << r.start << ", len: " << r.size
              << ", mr_id: " << r.mr_id << ", thread id: " << r.tid
              << ", access_flags: " << r.access_flags
              << ", idle_node_deque size: " << pool.idle_node_deque_.size() << " } " << std::endl;
}

}  // namespace moruk::tevo::network::mempool
