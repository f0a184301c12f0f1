/*
 * Turns slices into iovecs for sending and received iovecs into slices. On the send side the
 * pieces are merged into a per-thread scratch vector, counted against the limit from GetIoMaxSge
 * and, when there are too many, copied into one block before the iovecs are appended. On the
 * receive side one counted object per message is the release argument of each block of the slice,
 * so the last block dropped hands the buffers back to the transport. Construction and last release
 * update the same per-thread counters, so both must run on one thread.
 */
#include "network/utils/conversion.h"

#include <cstring>

#include "common/perf_clock.h"
#include "network/common/network_types.h"
#include "network/common/transport_interface.h"
#include "tevo_log.h"

namespace moruk::tevo::network {

namespace {

// Refilled on every call; keeps its capacity, so the steady state allocates nothing.
thread_local std::vector<common::IOPiece> pieces;

}  // namespace

void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* out) {
    out->clear();
    const size_t n = slice.backing_block_num();
    out->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const common::IOPiece p = slice.backing_block(i);
        // Dropped before the neighbour test, so an empty piece neither uses up a vector nor splits
        // a run: (offset 0, length 10), (50, 0), (10, 4) still become one piece of 14 bytes.
        if (p.size() == 0) continue;
        if (!out->empty()) {
            common::IOPiece& last = out->back();
            if (last.data() + last.size() == p.data()) {
                last = common::IOPiece(last.data(), last.size() + p.size());
                continue;
            }
        }
        out->push_back(p);
    }
}

common::IOSlice CopySlice(const common::IOSlice& slice) {
    common::IOSlice copy;
    const uint64_t n = slice.size();
    if (n == 0) return copy;
    common::IOSliceArea area(&copy);
    char* dst = static_cast<char*>(area.reserve(n));
    TEVO_CHECK(dst != nullptr);
    // Piece by piece: a received message without data holds an empty piece
    // without memory, which must not reach memcpy.
    const size_t pieces_num = slice.backing_block_num();
    for (size_t i = 0; i < pieces_num; ++i) {
        const common::IOPiece p = slice.backing_block(i);
        if (p.size() == 0) continue;
        std::memcpy(dst, p.data(), p.size());
        dst += p.size();
    }
    return copy;
}

void IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out) {
    const uint64_t size = slice->size();
    if (size == 0) return;
    const int io_max_sge = GetIoMaxSge(static_cast<uint32_t>(size));
    TEVO_CHECK(io_max_sge >= 0);
    MergeContiguousPieces(*slice, &pieces);
    // Counts merged pieces, so a slice of many blocks that lie back to back is not copied. The
    // check above makes the cast to unsigned harmless.
    if (pieces.size() > static_cast<uint32_t>(io_max_sge)) {
        TEVO_LOG_LIMIT(network_logger, info, 1, 10,
                       "io_size: " << size << ", sge_num > io_max_sge (" << pieces.size() << " > "
                                   << io_max_sge << ")");
        *slice = CopySlice(*slice);
        // The scratch vector still points into the blocks of the replaced slice, so it has to be
        // rebuilt before any iovec is made from it.
        MergeContiguousPieces(*slice, &pieces);
        // Limit 0 (the transport's limits unknown) still sends the one flat vector.
        if (io_max_sge > 0) TEVO_CHECK(pieces.size() <= uint(io_max_sge));
    }
    for (const common::IOPiece& p : pieces)
        out->push_back(iovec{const_cast<char*>(p.data()), static_cast<size_t>(p.size())});
}

common::IOSlice IoVecToIoSlice(const iovec* iov, int n) {
    common::IOSlice slice;
    if (iov == nullptr) return slice;
    for (int i = 0; i < n; ++i) slice.append_user_data(iov[i].iov_base, iov[i].iov_len, nullptr, nullptr);
    return slice;
}

common::IOSlice IoVecToIoSlice(const iovec* data, int n, const iovec* header_iov) {
    if (header_iov == nullptr) return IoVecToIoSlice(data, n);
    common::IOSlice slice;
    // Starts with one reference, which the first block takes over; each further block adds its
    // own. Three data vectors end with a count of 3.
    auto* ref = new memref::MemRef(data, n, header_iov);
    if (data != nullptr && n > 0) {
        slice.append_user_data(data[0].iov_base, data[0].iov_len, &memref::MemRef::Dec, ref);
        for (int i = 1; i < n; ++i) {
            ref->IncRef();
            slice.append_user_data(data[i].iov_base, data[i].iov_len, &memref::MemRef::Dec, ref);
        }
    } else {
        // The slice still owns the message, so destroying it gives the message back.
        slice.append_user_data(nullptr, 0, &memref::MemRef::Dec, ref);
    }
    return slice;
}

namespace memref {

thread_local TlsBufStat MemRef::tls_stat;

MemRef::MemRef(const iovec* data, int data_iov_num, const iovec* header_iov)
    : alloc_tid(common::sysutils::GetTid()) {
    std::memset(bufs, 0, sizeof(bufs));
    TEVO_CHECK(header_iov != nullptr);
    bufs[0] = *header_iov;
    buf_num = 1;
    total_bytes = header_iov->iov_len;
    if (data != nullptr) {
        // The cast turns a negative count into a huge one, so this one comparison refuses both -1
        // and 16; slot 0 is taken by the header.
        TEVO_CHECK(static_cast<uint32_t>(data_iov_num) < sizeof(bufs) / sizeof(bufs[0]));
        for (int i = 0; i < data_iov_num; ++i) {
            bufs[1 + i] = data[i];
            total_bytes += data[i].iov_len;
        }
        buf_num = 1 + data_iov_num;
    }
    tls_stat.received_count += 1;
    tls_stat.received_bytes += total_bytes;
}

void MemRef::DecRef() {
    // fetch_sub gives the value before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes what other holders did before their release visible here.
    if (ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const int tid = common::sysutils::GetTid();
    TEVO_CHECK(tid == alloc_tid);
    // Counted before the transport is looked up, so a message released after shutdown still counts
    // as returned.
    tls_stat.returned_count += 1;
    tls_stat.returned_bytes += total_bytes;
    AssertStat();
    // After the layer's shutdown there is no transport left to take the
    // buffers back; they went with it.
    if (TransportInterface* t = TransportInterface::Get()) {
        BufVectorT msg{bufs, buf_num};
        t->ReturnMem(&msg);
    }
    // Comes after ReturnMem because msg points at the bufs array inside this object.
    delete this;
}

void MemRef::Dec(void* arg) {
    if (arg != nullptr) static_cast<MemRef*>(arg)->DecRef();
}

void MemRef::AssertStat() {
    TEVO_CHECK(tls_stat.received_count >= tls_stat.returned_count);
    TEVO_CHECK(tls_stat.received_bytes >= tls_stat.returned_bytes);
}

}  // namespace memref

TlsBufStat GetTlsBufStat() {
    memref::MemRef::AssertStat();
    return memref::MemRef::tls_stat;
}

void ResetTlsBufStat() {
    memref::MemRef::AssertStat();
    TlsBufStat& s = memref::MemRef::tls_stat;
    // The check above rules out wrapping below zero. With 2 messages of 94 bytes received and 1 of
    // 45 returned, 1 message of 49 bytes remains.
    s.received_count -= s.returned_count;
    s.received_bytes -= s.returned_bytes;
    s.returned_count = 0;
    s.returned_bytes = 0;
}

uint64_t GetLength(const BufVectorT& msg) {
    uint64_t n = 0;
    for (int i = 0; i < msg.iov_num; ++i) n += msg.iov[i].iov_len;
    return n;
}

std::ostream& operator<<(std::ostream& os, const BufVectorT& msg) {
    for (int i = 0; i < msg.iov_num; ++i) {
        const iovec& v = msg.iov[i];
        os << "element: " << i << ", addr: " << static_cast<const void*>(&v) << ", ["
           << v.iov_base << ", " << v.iov_len << "] ";
    }
    return os;
}

}  // namespace moruk::tevo::network
