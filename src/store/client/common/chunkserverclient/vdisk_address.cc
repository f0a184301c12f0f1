#include "store/client/common/chunkserverclient/vdisk_address.h"

#include <cstdlib>
#include <vector>

namespace moruk::tevo::store::cc {
namespace {

// The non-empty pieces of text between separators, in order, at most max_parts.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char sep, size_t max_parts) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size() && parts.size() < max_parts) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

VDiskAddress ParseVDiskAddress(std::string_view io_address) {
    VDiskAddress out;
    // Three parts are enough to tell "exactly two" from "more".
    const std::vector<std::string_view> parts = SplitNonEmpty(io_address, ',', 3);
    if (parts.empty()) return out;
    if (parts.size() == 1) out.cntl_addr = std::string(parts[0]);
    if (parts.size() == 2) out.cntl_addr = std::string(parts[1]);

    const std::vector<std::string_view> data = SplitNonEmpty(parts[0], '@', 2);
    if (data.empty()) return out;  // "@" alone names no address
    out.data_addr = std::string(data[0]);
    if (data.size() < 2) return out;
    out.has_sub_queue = true;
    const std::string number(data[1]);  // strtoul wants a terminated string
    const unsigned long value = std::strtoul(number.c_str(), nullptr, 0);
    if (value > kMaxPeerSubQueue) {
        out.sub_queue_refused = true;
        out.data_addr.clear();
        return out;
    }
    out.sub_queue_id = static_cast<uint32_t>(value);
    return out;
}

}  // namespace moruk::tevo::store::cc
