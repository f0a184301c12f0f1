// Conversions between the layer's byte buffers (IOSlice) and the transport's
// I/O vectors, without copying bytes wherever possible.
//
// Send side: IOSliceToIoVec appends a slice's data vectors after the caller's
// header vector, merging pieces that lie back to back and flattening the slice
// only when the transport could not gather that many pieces.
//
// Receive side: IoVecToIoSlice lends the transport's receive buffers to a
// slice. One memref::MemRef per message counts the slice blocks over it; the
// last one released gives the whole message back (ReturnMem). That last
// release must happen on the receiving thread: the transport's receive
// resources belong to its worker, and the per-thread counters below would
// otherwise drift.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// Per-thread counts of received messages and of those given back.
struct TlsBufStat {
    uint64_t received_count = 0;
    uint64_t returned_count = 0;
    uint64_t received_bytes = 0;
    uint64_t returned_bytes = 0;
};

namespace memref {

// One received message (header plus data vectors), owned jointly by the slice
// blocks that point into it.
class MemRef {
public:
    // Header plus at most this many data vectors.
    static constexpr int kMaxDataVectors = 15;

    // Counts one reference (the caller's). Fails the check when header_iov is
    // null or when data is given with a count outside 0..15.
    MemRef(const iovec* data, int data_iov_num, const iovec* header_iov);
    MemRef(const MemRef&) = delete;
    MemRef& operator=(const MemRef&) = delete;

    void IncRef() { ref_count.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one gives the message back and deletes
    // this object, and must run on the constructing thread.
    void DecRef();
    // The release callback of the slice blocks; null is ignored.
    static void Dec(void* arg);
    // The calling thread has never returned more than it received.
    static void AssertStat();

    static thread_local TlsBufStat tls_stat;

    iovec bufs[kMaxDataVectors + 1];
    int buf_num = 0;
    uint64_t total_bytes = 0;
    std::atomic<int> ref_count{1};
    int alloc_tid = 0;

private:
    ~MemRef() = default;
};

}  // namespace memref

// Appends the slice's data vectors to *out (nothing is removed from it). May
// replace *slice by a flat copy; the caller keeps *slice alive until the send
// has completed, since the vectors point into its blocks.
void IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out);

// *out = the slice's pieces, empty ones left out and contiguous neighbours merged.
void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* out);

// A copy of all bytes in one contiguous block (empty for an empty slice).
common::IOSlice CopySlice(const common::IOSlice& slice);

// A slice over n foreign vectors, owning nothing: the memory must outlive it.
common::IOSlice IoVecToIoSlice(const iovec* iov, int n);

// With a header: the slice owns the received message and gives it back to the
// transport when its last block goes. A null header_iov is the form above.
// Callers pass a delivered BufVectorT as (iov + 1, iov_num - 1, iov).
common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header_iov);

// A copy of the calling thread's counters, after checking them.
TlsBufStat GetTlsBufStat();
// Forgets what has been returned: the received counters keep only what is
// still outstanding, the returned ones become 0.
void ResetTlsBufStat();

// Bytes of all iov_num vectors, header included; 0 when iov_num is below 1.
uint64_t GetLength(const BufVectorT& msg);

// "element: i, addr: <iovec address>, [<buffer address>, <length>] " per vector.
std::ostream& operator<<(std::ostream& os, const BufVectorT& msg);

}  // namespace moruk::tevo::network
