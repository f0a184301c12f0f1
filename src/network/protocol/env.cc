#include "network/protocol/env.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/common/transport_interface.h"
#include "network/protocol/allocator.h"
#include "tevo_log.h"

namespace moruk::tevo::network::protocol {

namespace {

// Room for the transport's per-worker statistics text.
constexpr int kWorkerStatBytes = 8192;

// The slice layer keeps each block's free function for the block's life, so a
// block made over a transport buffer reaches the release below even after
// the transport has gone. Releases are counted per stripe (a thread writes its
// own stripe, so the counters stay off each other's cache lines); shutdown
// marks the transport gone, waits out the releases already past that test,
// and then knows how many registered blocks are still alive.
struct alignas(64) BlockStripe {
    std::atomic<int64_t> live{0};      // made minus released
    std::atomic<int64_t> in_free{0};   // releases inside the transport now
};
constexpr int kStripes = 32;
BlockStripe g_block_stripes[kStripes];
std::atomic<int> g_next_stripe{0};
// True from the start of a transport to the start of its shutdown.
std::atomic<bool> g_blocks_to_transport{false};

BlockStripe& MyStripe() {
    thread_local const int stripe = g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return g_block_stripes[stripe];
}

// A block the registered share cannot give comes from the heap: the slice
// layer ends the process on a null, and a caller with many large requests in
// flight would take it down. The transport refuses to send memory no region
// holds, so such a caller gets that error from its send instead. The handle of
// a heap block is its address with the low bit set (transport buffer records
// are aligned, so theirs never has it).
constexpr uintptr_t kHeapHandle = 1;
std::atomic<int64_t> g_heap_blocks{0};

void* AllocRegisteredBlock(size_t size, void** handle) {
    void* mem = protocol::AllocateBufDumpStat(size, handle);
    if (mem != nullptr) {
        MyStripe().live.fetch_add(1, std::memory_order_relaxed);
        return mem;
    }
    mem = std::malloc(size);
    if (mem == nullptr) return nullptr;  // the heap is out as well
    *handle = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(mem) | kHeapHandle);
    g_heap_blocks.fetch_add(1, std::memory_order_relaxed);
    return mem;
}

void FreeRegisteredBlock(void* handle) {
    if ((reinterpret_cast<uintptr_t>(handle) & kHeapHandle) != 0) {
        g_heap_blocks.fetch_sub(1, std::memory_order_relaxed);
        std::free(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(handle) & ~kHeapHandle));
        return;
    }
    BlockStripe& s = MyStripe();
    s.live.fetch_sub(1, std::memory_order_relaxed);
    s.in_free.fetch_add(1, std::memory_order_seq_cst);
    // After the shutdown the buffer belongs to no transport: dropped.
    if (g_blocks_to_transport.load(std::memory_order_seq_cst)) protocol::FreeBuf(handle);
    s.in_free.fetch_sub(1, std::memory_order_release);
}

}  // namespace

int64_t LiveHeapBlocks() { return g_heap_blocks.load(std::memory_order_acquire); }

int64_t LiveRegisteredBlocks() {
    int64_t n = 0;
    for (const BlockStripe& s : g_block_stripes) n += s.live.load(std::memory_order_acquire);
    return n;
}

void DetachRegisteredBlocks() {
    g_blocks_to_transport.store(false, std::memory_order_seq_cst);
    for (;;) {
        int64_t busy = 0;
        for (const BlockStripe& s : g_block_stripes) busy += s.in_free.load(std::memory_order_acquire);
        if (busy == 0) return;
    }
}

void GlobalRdmaInitialize() {
    g_blocks_to_transport.store(true, std::memory_order_seq_cst);
    common::ioslice::set_handle_allocator(AllocRegisteredBlock, FreeRegisteredBlock);
}

void ThreadInitialize() { alloc::ThreadInitialize(); }

void ThreadPoll() { alloc::ThreadTick(); }

void ThreadShutdown() { alloc::ThreadShutdown(); }

void* AllocateBufDumpStat(size_t size, void** handle) {
    void* mem = AllocateBuf(size, handle);
    // Once a second at most: a caller past the share fails every allocation.
    if (mem == nullptr) TEVO_LOG_LIMIT(network_logger, error, 1, 1, DumpBufStats());
    return mem;
}

std::string DumpBufStats() {
    qk_buf_stats_t stats{};
    DumpBuf(&stats);
    // On the heap: this may run on a small coroutine stack.
    std::vector<char> worker(kWorkerStatBytes, '\0');
    if (TransportInterface* t = TransportInterface::Get()) t->QkDumpWorkerStat(worker.data(), kWorkerStatBytes - 1);
    return fmt::format(
        "allocate buf failed. IOSlice.memory={}. qk_buf_stats: cur_used={}, max_used={}. worker_stats: {}.",
        common::IOSlice::block_memory(), stats.cur_used, stats.max_used, worker.data());
}

}  // namespace moruk::tevo::network::protocol
