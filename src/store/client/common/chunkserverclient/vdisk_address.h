// A vdisk's addresses from the distribution map's io_address text:
// "data@sub_queue,control", e.g. "x:8200@3,y:8300".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moruk::tevo::store::cc {

// The transport's peer sub-queue is 16 bits wide.
inline constexpr uint32_t kMaxPeerSubQueue = 0xFFFF;

struct VDiskAddress {
    std::string data_addr;  // without the '@' suffix
    std::string cntl_addr;
    uint32_t sub_queue_id = 0;
    bool has_sub_queue = false;  // the data part named a sub-queue
    // The named sub-queue does not fit the transport's peer sub-queue: it is
    // not cut down (that would reach another thread of the chunk server), the
    // data address is left empty instead and sub_queue_id is 0.
    bool sub_queue_refused = false;
};

// Splits at ',' (empty parts skipped). The first part is the data part, split
// at '@' the same way: its first piece is the data address, its second (if
// any) the sub-queue, read with strtoul in base 0 (decimal, 0x hexadecimal,
// leading-0 octal). The control address is the second part when there are
// exactly two, the only part ('@' suffix and all) when there is one, else empty.
VDiskAddress ParseVDiskAddress(std::string_view io_address);

}  // namespace moruk::tevo::store::cc
