// The network layer's test bed: one core (core fixture) on a loaded port
// module, frames crafted byte by byte, and the counters of the core.
#pragma once

#include <rte_mbuf.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "utcp/base/core.h"

namespace utcp_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// An IPv4 packet; the defaults make a valid header of 20 bytes.
struct Ip4 {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t proto = 6;
    Bytes payload;
    uint8_t version_ihl = 0x45;
    int total = -1;          // -1: header and payload
    uint16_t frag = 0x4000;  // DF
    bool bad_cksum = false;
    Bytes Build() const;
};

Bytes EthFrame(const Mac& dst, const Mac& src, uint16_t ether_type, const Bytes& payload);
// An ICMP message with a correct checksum unless bad_cksum.
Bytes Icmp(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data, bool bad_cksum = false);
// A 28-byte ARP message for IPv4 over Ethernet.
Bytes Arp(uint16_t opcode, const Mac& sha, uint32_t sip, const Mac& tha, uint32_t tip);
// v in network order at b[at] (the bytes must be there).
void StoreBe16(Bytes* b, size_t at, uint16_t v);
void StoreBe32(Bytes* b, size_t at, uint32_t v);
// The Internet checksum's folded sum over bytes (0xFFFF when they hold a
// correct checksum).
uint16_t FoldedSum(const uint8_t* p, size_t n);
// The bytes of a packet, every segment.
Bytes PacketBytes(const rte_mbuf* m);

// The core's counters as numbers, in utcp_net_stats order.
constexpr int kNetCounters = 11;
using NetCounts = std::array<uint64_t, kNetCounters>;
NetCounts ReadCounts(const utcp_net_stats& s);
// The names of the counters that differ, "name+delta", space separated.
std::string CountDiff(const NetCounts& before, const NetCounts& after);

}  // namespace utcp_test
