/*
 * Turns one fuzz input into an IPv4 packet and drives it through the core set by SetTcpInFuzzCore.
 * The first byte picks the options; the rest becomes the segment, whose ports and checksum may be
 * overwritten before a 20-byte IP header goes in front. The core then takes the packet, any extra
 * turns and a reset, so the next input starts from the same streams. Input that comes while no
 * core is set is dropped.
 */
#include "utcp/tcp/tcp_in_fuzz.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_tcp.h>

#include <cstring>

#include "utcp/tcp/tcp_util.h"

namespace utcp_test {

namespace {

TcpInFuzzCore* g_core = nullptr;

constexpr uint16_t kStreamPeerPort = 5555;
constexpr uint16_t kOtherPeerPort = 6000;
constexpr uint16_t kLocalPort = 80;

}  // namespace

void SetTcpInFuzzCore(TcpInFuzzCore* core) { g_core = core; }

}  // namespace utcp_test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using utcp_test::g_core;
    if (g_core == nullptr || size < 1) return 0;
    const uint8_t choice = data[0];
    std::vector<uint8_t> tcp(data + 1, data + size);
    // A frame of the port's MTU of 1500.
    if (tcp.size() > 1480) tcp.resize(1480);
    if (tcp.size() >= 4) {
        const uint16_t sport =
            (choice & 0x01) ? utcp_test::kStreamPeerPort : utcp_test::kOtherPeerPort;
        tcp[0] = static_cast<uint8_t>(sport >> 8);
        tcp[1] = static_cast<uint8_t>(sport);
        if (!(choice & 0x04)) {
            tcp[2] = 0;
            tcp[3] = static_cast<uint8_t>(utcp_test::kLocalPort);
        }
    }
    const uint32_t saddr = inet_addr("10.0.0.2");
    const uint32_t daddr = inet_addr("10.0.0.1");
    // Done after the port edits, which the sum covers, and with its own field zeroed first. A
    // segment under 20 bytes keeps its bytes.
    if ((choice & 0x02) && tcp.size() >= sizeof(rte_tcp_hdr)) {
        tcp[16] = tcp[17] = 0;
        const uint16_t sum = TCPCalcChecksum(reinterpret_cast<const uint16_t*>(tcp.data()),
                                             static_cast<uint16_t>(tcp.size()), saddr, daddr);
        memcpy(&tcp[16], &sum, 2);
    }
    std::vector<uint8_t> ip(20);
    auto* iph = reinterpret_cast<rte_ipv4_hdr*>(ip.data());
    iph->version_ihl = 0x45;
    iph->total_length = htons(static_cast<uint16_t>(20 + tcp.size()));
    iph->time_to_live = 64;
    iph->next_proto_id = IPPROTO_TCP;
    iph->src_addr = saddr;
    iph->dst_addr = daddr;
    iph->hdr_checksum = rte_ipv4_cksum(iph);
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    g_core->FeedPacket(ip);
    // For choice 0x1a, (0x1a >> 3) & 3 is 3: three turns, 3000 ms in all.
    for (int i = 0; i < ((choice >> 3) & 0x03); i++) g_core->TurnAfter(1000);
    g_core->Reset();
    return 0;
}
