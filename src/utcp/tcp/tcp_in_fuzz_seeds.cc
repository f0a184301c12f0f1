// The TCP input fuzz seeds: segments to the established stream and to the
// listener (tcp_in_fuzz.h). No stack code: the seed program links only this.
#include <cstdint>
#include <string>
#include <vector>

#include "utcp/tcp/tcp_in_fuzz.h"

namespace utcp_test {

namespace {

constexpr uint16_t kStreamPeerPort = 5555;
constexpr uint16_t kLocalPort = 80;

std::string Segment(uint8_t choice, uint8_t flags, uint32_t seq, uint32_t ack,
                    const std::string& opts, const std::string& payload) {
    std::string s(1, static_cast<char>(choice));
    std::string h(20, '\0');
    h[0] = static_cast<char>(kStreamPeerPort >> 8);
    h[1] = static_cast<char>(kStreamPeerPort & 0xff);
    h[2] = 0;
    h[3] = static_cast<char>(kLocalPort);
    for (int i = 0; i < 4; i++) {
        h[4 + i] = static_cast<char>(seq >> (24 - 8 * i));
        h[8 + i] = static_cast<char>(ack >> (24 - 8 * i));
    }
    h[12] = static_cast<char>(((20 + opts.size()) / 4) << 4);
    h[13] = static_cast<char>(flags);
    h[14] = static_cast<char>(0xff);
    h[15] = static_cast<char>(0xff);
    return s + h + opts + payload;
}

}  // namespace

std::vector<std::string> TcpInFuzzSeeds() {
    const std::string ts("\x01\x01\x08\x0a\x00\x00\x00\x32\x00\x00\x03\xe8", 12);
    const std::string mss("\x02\x04\x05\xb4", 4);
    // The established stream expects 5001 and has sent up to 1001.
    return {
        Segment(0x03, 0x10, 5001, 1001, "", ""),                     // ACK
        Segment(0x03, 0x18, 5001, 1001, "", std::string(200, 'a')),  // data
        Segment(0x03, 0x19, 5001, 1001, ts, std::string(10, 'b')),   // data and FIN
        Segment(0x03, 0x04, 5001, 0, "", ""),                        // RST
        Segment(0x02, 0x02, 300, 0, mss + ts, ""),                   // SYN to the listener
        Segment(0x1a, 0x02, 300, 0, mss, ""),                        // SYN, then the timers
        Segment(0x03, 0x12, 5001, 1001, mss, ""),                    // SYN-ACK to the stream
        Segment(0x00, 0x10, 1, 2, "", "xyz"),                        // a wrong checksum
    };
}

}  // namespace utcp_test
