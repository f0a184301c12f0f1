// The per-thread allocator of registered transport buffers behind IOSlice's
// blocks once the data path is up.
//
// The transport changes a buffer domain's chunk state without a lock, so each
// domain is used by one thread: every thread that allocates gets a domain of
// its own, and a buffer goes back to the transport only on the thread that
// owns its domain. A release on any other thread is pushed onto the owner's
// lock-free queue, which the owner drains on its next polling step
// (ThreadTick) or allocation.
//
// Io threads (ThreadInitialize ran) have such a queue, published in
// g_rdma_buf_map. Any other thread that allocates takes a domain without a
// queue on its first allocation; its buffers must be released on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/executor/mpmc_queue.h"
#include "network/transport/spine/internal.h"

namespace moruk::tevo::network::protocol {

// IOSlice's allocation hook: a registered buffer of at least size bytes from
// the calling thread's domain, its qk_buf_t* in *handle (null stored when the
// transport has none); null when no buffer could be had. Checks
// 0 < size < UINT32_MAX.
void* AllocateBuf(size_t size, void** handle);
// IOSlice's release hook, on whatever thread drops a block's last reference;
// handle is the buffer's qk_buf_t*, null ignored.
void FreeBuf(void* handle);
// The transport allocator's statistics (bytes of chunks in use now and at
// most); zeros without a buffer interface.
int DumpBuf(qk_buf_stats_t* stats);

namespace alloc {

using BufQueue = common::MpmcQueue<qk_buf_t*>;
using BufQueuePtr = std::shared_ptr<BufQueue>;

// Nodes a new return queue reserves; it grows past them on demand.
constexpr size_t kQueueReserve = 1024;
// domain_id of a thread without a domain, and of one whose allocator was shut
// down (until a new ThreadInitialize).
constexpr int kNoDomain = -1;
constexpr int kShutDown = -2;

struct TlsRdma {
    // kNoDomain, the thread's domain (>= 0), or kShutDown after ThreadShutdown.
    int domain_id = kNoDomain;
    // Buffers of this domain that other threads released; null on a thread
    // without one (non-io, before ThreadInitialize, after ThreadShutdown).
    BufQueuePtr q;
    // Bytes taken from the transport on this thread and not yet given back.
    int64_t used_bytes = 0;
    // After ThreadShutdown: the domain the thread held and its queue, so that
    // a later release of such a buffer here is told from one of the id's next
    // owner.
    int shut_domain_id = kNoDomain;
    std::weak_ptr<BufQueue> shut_q;

    TlsRdma() = default;
    TlsRdma(const TlsRdma&) = delete;
    TlsRdma& operator=(const TlsRdma&) = delete;
    // Drops only this thread's references to queues: the domain id stays
    // taken. The pointers are cleared, not left dangling, because IOSlice's
    // own thread-exit cleanup may release blocks after this ran.
    ~TlsRdma() {
        q.reset();
        shut_q.reset();
    }

    qk_buf_t* alloc_buf(size_t size);
    void free_buf(qk_buf_t* buf);
    void free_local_buf(qk_buf_t* buf);
    static void free_domain_buf(int domain, qk_buf_t* buf);
};

extern thread_local TlsRdma tls_rdma;

// Domain id -> the queue its owner drains. Lookups from any releasing thread;
// the owner inserts (or replaces) its entry when it takes the id.
extern libcuckoo::cuckoohash_map<int, BufQueuePtr> g_rdma_buf_map;

// A domain with a return queue; 0, or -1 when the thread has or had a domain
// or none is free.
int ThreadInitialize();
// Gives back what other threads queued for this thread; one comparison when
// the thread has nothing out.
void ThreadTick();
// Drains the queue, gives the domain id back and ends the thread's use of the
// allocator (domain_id kShutDown). Nothing on a thread without a domain.
void ThreadShutdown();
// Gives the thread a domain, with a registered queue or without: 0, or -1
// when the thread has or had one, or no id is free. An entry that an earlier
// owner of the id left in the map is replaced (with a queue) or erased
// (without), and the buffers still queued in it are given back here.
int init_tls_domain_id(bool with_queue);

}  // namespace alloc
}  // namespace moruk::tevo::network::protocol
