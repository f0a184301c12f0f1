// The one large region that the network layer allocates at global start-up and
// registers whole with the transport, which carves it into its receive buffers
// and its buffer allocator's memory. The pool owns only the allocation and the
// registration handle; start-up and shutdown are its only callers, so it keeps
// no lock.
#pragma once

#include <cstdint>

namespace moruk::tevo::network::mempool {

class ProxyPool {
public:
    // The process's pool: a zero-initialised static, ready before main.
    static ProxyPool* Get();

    // Allocates size bytes at 4096 alignment: 0, or -11001 (also for a size of
    // 0 or less). A repeated call changes nothing and answers 0.
    int Init(int64_t size);
    // Registers the whole region with RegisterMems: 0, -11808 before Init,
    // -11839 without a transport, -11809 when the transport refuses it.
    int RegisterMemory();
    // Releases the registration; nothing before Init or without a transport.
    void UnRegisterMemory();
    // Frees the region; the registration must have been released first.
    void Clear();

    void* region_base() const { return region_base_; }
    int32_t mr_id() const { return mr_id_; }
    int64_t pool_size() const { return pool_size_; }
    bool inited() const { return inited_; }

private:
    void* region_base_ = nullptr;
    int32_t mr_id_ = 0;      // first index of the group, or the code of a failed registration
    int64_t pool_size_ = 0;  // kept when the allocation failed
    bool inited_ = false;
};

}  // namespace moruk::tevo::network::mempool
