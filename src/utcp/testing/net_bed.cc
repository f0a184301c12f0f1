/*
 * Builds Ethernet, ARP, IPv4 and ICMP bytes field by field, and turns sent packets and counters
 * back into values a test can compare. Each builder returns a new byte vector, so layers nest: the
 * result of Ip4::Build or Arp goes into EthFrame as its payload. Numbers are stored big-endian
 * through StoreBe16, while IP addresses are copied as they lie in memory, so callers pass those
 * already in network order. Checksums are computed while their own field is still zero and stored
 * afterwards.
 */
#include "utcp/testing/net_bed.h"

#include <cstring>

namespace utcp_test {

namespace {

void PutRaw32(Bytes* b, size_t at, uint32_t v) { memcpy(b->data() + at, &v, 4); }

}  // namespace

void StoreBe16(Bytes* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

void StoreBe32(Bytes* b, size_t at, uint32_t v) {
    StoreBe16(b, at, static_cast<uint16_t>(v >> 16));
    StoreBe16(b, at + 2, static_cast<uint16_t>(v));
}

// Pairs bytes high byte first, so the result is a host number that StoreBe16 can write back. An
// odd last byte counts as the high half of a word: 45 00 01 gives 0x4500 + 0x0100 = 0x4600.
uint16_t FoldedSum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries are folded in by now: a sum of 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    return static_cast<uint16_t>(sum);
}

Bytes Ip4::Build() const {
    const size_t hlen = 20;
    Bytes b(hlen, 0);
    b[0] = version_ihl;
    // A total of 0 or more is written as given, even when it disagrees with the bytes that follow.
    const int len = total >= 0 ? total : static_cast<int>(hlen + payload.size());
    StoreBe16(&b, 2, static_cast<uint16_t>(len));
    StoreBe16(&b, 4, 0x1234);
    StoreBe16(&b, 6, frag);
    b[8] = 64;
    b[9] = proto;
    PutRaw32(&b, 12, src);
    PutRaw32(&b, 16, dst);
    uint16_t c = static_cast<uint16_t>(~FoldedSum(b.data(), hlen));
    // Flipping a bit in each byte moves the value by 255 or 257 either way, so the header can't
    // verify by chance.
    if (bad_cksum) c = static_cast<uint16_t>(c ^ 0x0101);
    StoreBe16(&b, 10, c);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes EthFrame(const Mac& dst, const Mac& src, uint16_t ether_type, const Bytes& payload) {
    Bytes b(14, 0);
    memcpy(b.data(), dst.data(), 6);
    memcpy(b.data() + 6, src.data(), 6);
    StoreBe16(&b, 12, ether_type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Icmp(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data, bool bad_cksum) {
    Bytes b(8, 0);
    b[0] = type;
    StoreBe16(&b, 4, id);
    StoreBe16(&b, 6, seq);
    b.insert(b.end(), data.begin(), data.end());
    // The ICMP checksum covers the data too, so the data must be appended before this sum.
    uint16_t c = static_cast<uint16_t>(~FoldedSum(b.data(), b.size()));
    if (bad_cksum) c = static_cast<uint16_t>(c ^ 0x0101);
    StoreBe16(&b, 2, c);
    return b;
}

Bytes Arp(uint16_t opcode, const Mac& sha, uint32_t sip, const Mac& tha, uint32_t tip) {
    Bytes b(28, 0);
    StoreBe16(&b, 0, 1);
    StoreBe16(&b, 2, 0x0800);
    b[4] = 6;
    b[5] = 4;
    StoreBe16(&b, 6, opcode);
    memcpy(b.data() + 8, sha.data(), 6);
    PutRaw32(&b, 14, sip);
    memcpy(b.data() + 18, tha.data(), 6);
    PutRaw32(&b, 24, tip);
    return b;
}

Bytes PacketBytes(const rte_mbuf* m) {
    Bytes b;
    // Each segment adds its own data_len; pkt_len in the first one would span the whole chain.
    for (const rte_mbuf* s = m; s != nullptr; s = s->next) {
        const auto* p = rte_pktmbuf_mtod(s, const uint8_t*);
        b.insert(b.end(), p, p + s->data_len);
    }
    return b;
}

NetCounts ReadCounts(const utcp_net_stats& s) {
    return {s.net_eth_in.load(),
            s.net_eth_unknown_l3_pkts.load(),
            s.net_eth_out.load(),
            s.net_eth_no_mbuf.load(),
            s.net_ipv4_in.load(),
            s.net_ipv4_invalid_hdr.load(),
            s.net_ipv4_invalid_cksum.load(),
            s.net_ipv4_unknown_l4_pkts.load(),
            s.net_ipv4_out.load(),
            s.net_ipv4no_dmac.load(),
            s.net_ipv4_frag.load()};
}

std::string CountDiff(const NetCounts& before, const NetCounts& after) {
    // The order must match ReadCounts, since the index alone ties a name to its value.
    static const char* const kNames[kNetCounters] = {"net_eth_in",
                                                     "net_eth_unknown_l3_pkts",
                                                     "net_eth_out",
                                                     "net_eth_no_mbuf",
                                                     "net_ipv4_in",
                                                     "net_ipv4_invalid_hdr",
                                                     "net_ipv4_invalid_cksum",
                                                     "net_ipv4_unknown_l4_pkts",
                                                     "net_ipv4_out",
                                                     "net_ipv4no_dmac",
                                                     "net_ipv4_frag"};
    std::string out;
    for (int i = 0; i < kNetCounters; i++) {
        if (after[i] == before[i]) continue;
        if (!out.empty()) out += " ";
        // The subtraction is unsigned: 3 before and 5 after give "+2", but a counter that fell
        // would show a huge number.
        out += std::string(kNames[i]) + "+" + std::to_string(after[i] - before[i]);
    }
    return out;
}

}  // namespace utcp_test
