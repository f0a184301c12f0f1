/*
 * Registers memory supplied by the caller with the transport and keeps a record of each
 * registration, so that it can be released by address. The two functions at the end wrap the
 * integer results in common::Error. The records are shared by all threads under one spin lock; the
 * memory itself is neither allocated nor freed here.
 */
#include "network/mempool/memory_register.h"

#include <mutex>

#include "common/error/error_code.h"
#include "network/common/transport_interface.h"
#include "tevo_log.h"

namespace moruk::tevo::network {
namespace mempool {

std::vector<MRInfo> mr_infos_;
common::SharedSpinLock mr_infos_spin_;

int Register(void* addr, int64_t len, int32_t access_flags) {
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        TEVO_LOG(network_logger, error, "transport not initialized!");
        return -error::kErrorNetworkIsNotInited;
    }
    // The transport call runs outside the lock: two registrations at once both
    // reach it, and their records may land in either order.
    const int mr_id = transport->RegisterMem(addr, static_cast<uint64_t>(len), access_flags);
    // A refused registration leaves no record, so there is nothing to unregister afterwards.
    if (mr_id < 0) {
        TEVO_LOG(network_logger, error,
                 "register mem failed, addr: " << addr << " , len: " << len
                                               << " , access_flags: " << access_flags);
        return -error::kErrorNetworkRegisterMemoryFailed;
    }
    TEVO_LOG(network_logger, info,
             "register mem success, addr: " << addr << " , len: " << len << ", mr_id: " << mr_id
                                            << " , access_flags: " << access_flags);
    std::lock_guard<common::SharedSpinLock> guard(mr_infos_spin_);
    mr_infos_.push_back(MRInfo{addr, len, mr_id, access_flags});
    return 0;
}

int UnRegister(void* addr, int64_t len) {
    // Held across the transport call, so that no record is released twice.
    std::lock_guard<common::SharedSpinLock> guard(mr_infos_spin_);
    auto it = mr_infos_.begin();
    for (; it != mr_infos_.end(); ++it) {
        // Length 0 matches any length. With records (A, 4096) and (A, 8192) in that order, asking
        // for (A, 8192) finds the second and (A, 0) the first.
        if (it->addr == addr && (len == 0 || it->len == len)) break;
    }
    if (it == mr_infos_.end()) {
        TEVO_LOG(network_logger, error,
                 "unregister mem failed, out of bounds. addr: " << addr << " , len: " << len);
        return -error::kErrorMemoryIsOutofBounds;
    }
    TransportInterface* transport = TransportInterface::Get();
    // The record stays in place, so the call can be repeated once a transport exists.
    if (transport == nullptr) {
        TEVO_LOG(network_logger, error, "transport not initialized!");
        return -error::kErrorNetworkIsNotInited;
    }
    // Logs the length as the caller gave it, so a call with 0 shows 0 and not the recorded length.
    TEVO_LOG(network_logger, info,
             "unregister mem success, addr: " << addr << " , len: " << len
                                              << ", mr_id: " << it->mr_id
                                              << " , access_flags: " << it->access_flags);
    transport->UnRegisterMem(it->mr_id);
    // Removes one record only: memory registered twice has to be unregistered twice.
    mr_infos_.erase(it);
    return 0;
}

}  // namespace mempool

common::Error RegisterMemory(void* addr, int64_t len, int32_t access_flags) {
    return common::Error(mempool::Register(addr, len, access_flags));
}

common::Error UnRegisterMemory(void* addr, int64_t len) {
    return common::Error(mempool::UnRegister(addr, len));
}

}  // namespace moruk::tevo::network
