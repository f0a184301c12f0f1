// Registration of memory that an upper layer owns, released later by address:
// message pieces inside registered memory go to the transport as they are. Any
// thread may register and release; the records are guarded by one spin lock.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error/error.h"
#include "common/shared_spin_lock.h"

namespace moruk::tevo::network {
namespace mempool {

// One caller registration.
struct MRInfo {
    void* addr;
    int64_t len;
    int32_t mr_id;  // the transport's memory-region index
    int32_t access_flags;
};

// The registrations in registration order (the same memory may appear more
// than once); touched only under mr_infos_spin_ held exclusively.
extern std::vector<MRInfo> mr_infos_;
extern common::SharedSpinLock mr_infos_spin_;

// Registers [addr, addr + len) with the transport and records it: 0, -11809
// when the transport refuses (nothing recorded), -11839 without a transport.
int Register(void* addr, int64_t len, int32_t access_flags);
// Releases the oldest record starting at addr with length len (0: any length):
// 0, -11820 when no record matches, -11839 without a transport (nothing
// changes).
int UnRegister(void* addr, int64_t len);

}  // namespace mempool

// The same, with the result as an Error.
common::Error RegisterMemory(void* addr, int64_t len, int32_t access_flags);
common::Error UnRegisterMemory(void* addr, int64_t len);

}  // namespace moruk::tevo::network
