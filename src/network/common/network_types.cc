/*
 * Matches configuration strings against fixed names and works out how many I/O vectors a message
 * may have. A list is split and trimmed by GetTypeList and then compared element by element with
 * EqualsName; the single-name checks call EqualsName directly and so do not trim. The limits come
 * from the transport instance through GetTransportInfo into a per-thread copy, which GetMaxSge
 * combines with g_net_option.
 */
#include "network/common/network_types.h"

#include <cctype>
#include <climits>

#include "network/common/net_option.h"
#include "network/common/transport_interface.h"

namespace moruk::tevo::network {
namespace {

bool EqualsName(const std::string_view& s, const std::string_view& name) {
    // Equal lengths are required first, which also keeps name[i] in range below.
    if (s.size() != name.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // toupper needs a value that fits unsigned char, so a char above 0x7F must not arrive as a
        // negative int.
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

bool ListHas(const std::string_view& list, const std::string_view& name) {
    for (const std::string& e : GetTypeList(list))
        if (EqualsName(e, name)) return true;
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr std::string_view kRdma = "rdma";
constexpr std::string_view kDpdk = "pelk-dpdk";
constexpr std::string_view kTcp = "kernel-tcp";

// Filled by the thread's first successful GetMaxSge and never refreshed:
// every send reads it, and the transport's limits do not change while it runs.
thread_local TransInfo tls_trans_info{};

}  // namespace

bool IsRdmaNetwork(const std::string_view& type) { return EqualsName(type, kRdma); }
bool IsDpdkNetwork(const std::string_view& type) { return EqualsName(type, kDpdk); }
bool IsTcpNetwork(const std::string_view& type) { return EqualsName(type, kTcp); }
bool IsRdmaModeRc(const std::string_view& mode) { return EqualsName(mode, "rc"); }
bool IsRdmaModeXrc(const std::string_view& mode) { return EqualsName(mode, "xrc"); }

// n separators give n + 1 elements: "rdma,,x" yields "rdma", "" and "x".
std::vector<std::string> GetTypeList(const std::string_view& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find_first_of(",|", start);
        const size_t end = comma == std::string_view::npos ? list.size() : comma;
        out.emplace_back(Trim(list.substr(start, end - start)));
        if (comma == std::string_view::npos) return out;
        // After a trailing separator start equals list.size(); substr accepts that and gives the
        // empty last element.
        start = comma + 1;
    }
}

bool IsSupportRDMA(const std::string_view& list) { return ListHas(list, kRdma); }
bool IsSupportDpdk(const std::string_view& list) { return ListHas(list, kDpdk); }
bool IsSupportTcp(const std::string_view& list) { return ListHas(list, kTcp); }
bool NamesKnownType(const std::string_view& list) {
    return IsSupportRDMA(list) || IsSupportDpdk(list) || IsSupportTcp(list);
}

std::string UnknownTypeListText(const std::string_view& key, const std::string_view& list) {
    std::string text(key);
    text += "=";
    text += list;
    text += " names no data network type: set it to rdma, pelk-dpdk or kernel-tcp, or a combination joined by "
            "'|' (or ',')";
    return text;
}

int GetTransportInfo(TransInfo* out) {
    TransportInterface* t = TransportInterface::Get();
    if (t == nullptr) return -1;
    return t->GetTransInfo(out);
}

int GetMaxSge(uint32_t len) {
    TransInfo& info = tls_trans_info;
    // A zero max_send_sge marks the copy as not yet filled.
    if (info.max_send_sge == 0) {
        // A failed fetch leaves the copy empty, so the next call asks again.
        TransInfo fetched{};
        if (GetTransportInfo(&fetched) != 0) return 0;
        info = fetched;
    }
    // With raw_len 16896 and max_send_sge 4, length 16896 gives 4, while 16897 goes on to the
    // rendezvous count.
    if (len <= info.raw_len) return info.max_send_sge;
    // Unlike the cached limits, the setting is read anew on each such call.
    const uint32_t rndv = g_net_option.max_rndv_sge != 0 ? g_net_option.max_rndv_sge : info.max_rndv_sge;
    // The header's vector on top; a setting that does not fit an int means
    // no bound of ours rather than a wrapped, negative or zero count.
    const uint64_t with_header = uint64_t{rndv} + 1;
    // In 64 bits 4294967295 + 1 is 4294967296 and gets capped; in 32 bits it would be 0.
    return with_header > INT_MAX ? INT_MAX : static_cast<int>(with_header);
}

int GetIoMaxSge(uint32_t len) {
    const int m = GetMaxSge(len);
    // Limits that cannot be read give 0 here too, not -1.
    return m > 0 ? m - 1 : 0;
}

}  // namespace moruk::tevo::network
