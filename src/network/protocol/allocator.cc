#include "network/protocol/allocator.h"

#include <fmt/format.h>

#include "network/common/transport_interface.h"
#include "tevo_log.h"

namespace moruk::tevo::network::protocol {
namespace alloc {

thread_local TlsRdma tls_rdma;
libcuckoo::cuckoohash_map<int, BufQueuePtr> g_rdma_buf_map;

namespace {

// The domain a buffer was taken on: the low 32 bits of its tag.
int DomainOf(const qk_buf_t* buf) { return static_cast<int>(static_cast<uint32_t>(buf->value)); }

// Buffers an earlier owner of the id left queued: the id is ours now, so they
// go back to the transport on this thread. They were never counted in this
// thread's used_bytes.
void GiveBackQueued(BufQueue* q) {
    qk_buf_t* buf = nullptr;
    while (q->pop(buf)) BufInterface::Get()->PutBuf(buf);
}

}  // namespace

qk_buf_t* TlsRdma::alloc_buf(size_t size) {
    TEVO_CHECK(domain_id >= 0);
    const uint64_t user_tag = static_cast<uint64_t>(domain_id);
    qk_buf_t* buf = BufInterface::Get()->GetBuf(domain_id, static_cast<uint32_t>(size), user_tag);
    if (buf == nullptr) return nullptr;
    TEVO_CHECK(buf->len >= size);
    if (buf->value != user_tag) TEVO_ABORT("buf->user_tag == user_tag");
    used_bytes += buf->len;
    return buf;
}

void TlsRdma::free_buf(qk_buf_t* buf) {
    const int buf_domain = DomainOf(buf);
    TEVO_CHECK(buf_domain >= 0);
    if (buf_domain == domain_id) {
        free_local_buf(buf);
        return;
    }
    if (domain_id == kShutDown && buf_domain == shut_domain_id) {
        // Nobody drains the queue this thread left behind, so its own former
        // buffers are dropped here, unless the id has a new owner by now.
        BufQueuePtr owner;
        if (g_rdma_buf_map.find(buf_domain, owner) && owner && owner != shut_q.lock()) owner->push(buf);
        return;
    }
    // Any other thread, one that never had a domain included: the owner gives
    // it back (an RPC thread often drops the last reference of a block).
    free_domain_buf(buf_domain, buf);
}

void TlsRdma::free_local_buf(qk_buf_t* buf) {
    TEVO_CHECK(buf);
    const uint32_t len = buf->len;  // the buffer is the transport's after the put
    BufInterface::Get()->PutBuf(buf);
    used_bytes -= len;
}

void TlsRdma::free_domain_buf(int domain, qk_buf_t* buf) {
    BufQueuePtr buf_q;
    if (!g_rdma_buf_map.find(domain, buf_q)) TEVO_ABORT("Invalid domain");
    TEVO_CHECK(buf_q);
    buf_q->push(buf);
}

int init_tls_domain_id(bool with_queue) {
    // A shut-down thread allocates no more, unless the layer's per-thread
    // start runs on it again (a thread may stop and start its network part).
    if (tls_rdma.domain_id >= 0 || (tls_rdma.domain_id == kShutDown && !with_queue)) return -1;
    const int id = BufInterface::Get()->AllocDomainId();
    if (id < 0) return -1;
    tls_rdma.domain_id = id;
    tls_rdma.shut_domain_id = kNoDomain;
    tls_rdma.shut_q.reset();
    // The entry may still be an earlier owner's (ThreadShutdown leaves it):
    // it must become the queue this thread drains, or go.
    BufQueuePtr previous;
    if (with_queue) {
        TEVO_CHECK(tls_rdma.q == nullptr);
        BufQueuePtr q = std::make_shared<BufQueue>(kQueueReserve);
        tls_rdma.q = q;
        g_rdma_buf_map.uprase_fn(
            id,
            [&](BufQueuePtr& entry) {
                previous = std::move(entry);
                entry = q;
                return false;
            },
            q);
    } else {
        g_rdma_buf_map.erase_fn(id, [&](BufQueuePtr& entry) {
            previous = std::move(entry);
            return true;
        });
        tls_rdma.q = nullptr;
    }
    if (previous) GiveBackQueued(previous.get());
    return 0;
}

int ThreadInitialize() { return init_tls_domain_id(true); }

void ThreadTick() {
    TlsRdma& t = tls_rdma;
    if (t.used_bytes <= 0 || t.q == nullptr) return;
    qk_buf_t* buf = nullptr;
    while (t.q->pop(buf)) t.free_local_buf(buf);
}

void ThreadShutdown() {
    TlsRdma& t = tls_rdma;
    if (t.domain_id < 0) return;
    if (t.q != nullptr) {
        qk_buf_t* buf = nullptr;
        while (t.q->pop(buf)) t.free_local_buf(buf);
    }
    BufInterface::Get()->FreeDomainId(t.domain_id);
    t.shut_domain_id = t.domain_id;
    t.shut_q = t.q;
    t.q = nullptr;
    t.domain_id = kShutDown;
}

}  // namespace alloc

void* AllocateBuf(size_t size, void** handle) {
    TEVO_CHECK(size > 0);
    TEVO_CHECK(size < UINT32_MAX);
    alloc::TlsRdma& t = alloc::tls_rdma;
    if (t.domain_id >= 0) {
        alloc::ThreadTick();
    } else {
        if (alloc::init_tls_domain_id(false) != 0) {
            TEVO_LOG(network_logger, error, fmt::format("failed to init tls domain id: {}", t.domain_id));
            return nullptr;
        }
        const int domain_id = t.domain_id;
        TEVO_CHECK(domain_id >= 0);
        TEVO_LOG(network_logger, warning, fmt::format("alloc buf in non-io thread, domain id: {}", domain_id));
    }
    qk_buf_t* buf = t.alloc_buf(size);
    *handle = buf;
    return buf != nullptr ? reinterpret_cast<void*>(buf->addr) : nullptr;
}

void FreeBuf(void* handle) {
    if (handle == nullptr) return;
    alloc::tls_rdma.free_buf(static_cast<qk_buf_t*>(handle));
}

int DumpBuf(qk_buf_stats_t* stats) {
    BufInterface* b = BufInterface::Get();
    if (b == nullptr) {
        if (stats != nullptr) *stats = {};
        return 0;
    }
    return b->DumpBuf(stats);
}

}  // namespace moruk::tevo::network::protocol
