// Recognising the data path's configuration strings (network types, type
// lists, RDMA modes) and the scatter-gather limits of one message on the
// running transport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// The whole string equals the name, ignoring ASCII case; nothing is trimmed.
bool IsRdmaNetwork(const std::string_view& type);  // "rdma"
bool IsDpdkNetwork(const std::string_view& type);  // "pelk-dpdk"
bool IsTcpNetwork(const std::string_view& type);   // "kernel-tcp"
bool IsRdmaModeRc(const std::string_view& mode);   // "rc"
bool IsRdmaModeXrc(const std::string_view& mode);  // "xrc"

// The elements between separators (',' or '|', as the configuration keys
// write their combinations), in order, each trimmed of surrounding white
// space; empty elements stay (an empty string gives one empty element).
std::vector<std::string> GetTypeList(const std::string_view& list);

// Some element of the type list names the kind.
bool IsSupportRDMA(const std::string_view& list);
bool IsSupportDpdk(const std::string_view& list);
bool IsSupportTcp(const std::string_view& list);
// Some element names one of the three kinds.
bool NamesKnownType(const std::string_view& list);
// The line a start refuses such a list with: the key, its value and the rule.
std::string UnknownTypeListText(const std::string_view& key, const std::string_view& list);

// The transport's limits through TransportInterface: -1 when there is no
// transport instance, else GetTransInfo's result.
int GetTransportInfo(TransInfo* out);

// The most I/O vectors, the header's included, that one message of len bytes
// (header plus data) may have; 0 while the transport's limits cannot be read.
// The limits are fetched once per thread and kept.
int GetMaxSge(uint32_t len);
// The I/O vectors left for data: GetMaxSge(len) - 1, at least 0.
int GetIoMaxSge(uint32_t len);

}  // namespace moruk::tevo::network
