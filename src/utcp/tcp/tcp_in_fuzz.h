// The fuzz entry point of TCP input: random TCP bytes inside a valid IPv4
// packet from the peer 10.0.0.2, handed to a core that has a listener on
// 10.0.0.1:80 and an established stream (peer port 5555, local port 80).
// The first input byte chooses: bit 0 the peer port 5555 (the stream) or
// 6000 (no stream: the listener's path), bit 1 a correct TCP checksum, bit 2
// the destination port kept as the bytes say (else 80), bits 3-4 up to three
// more turns of the stack afterwards, 1 s apart (the timers). The rest is the
// TCP segment: header, options and payload, any length. The core is given
// by the program that runs the entry (SetTcpInFuzzCore); the GCC build runs
// it over mutated seeds in tevo_utcp_tcp_in_test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace utcp_test {

// What the entry needs of the core: a frame in, one turn, and the world
// made again between inputs.
class TcpInFuzzCore {
public:
    virtual ~TcpInFuzzCore() = default;
    // The IPv4 packet (header and TCP bytes) through the port, then a turn.
    virtual void FeedPacket(const std::vector<uint8_t>& ip_packet) = 0;
    // One more turn, ms later.
    virtual void TurnAfter(uint32_t ms) = 0;
    // Back to one listener and one established stream.
    virtual void Reset() = 0;
};
void SetTcpInFuzzCore(TcpInFuzzCore* core);

std::vector<std::string> TcpInFuzzSeeds();

}  // namespace utcp_test
