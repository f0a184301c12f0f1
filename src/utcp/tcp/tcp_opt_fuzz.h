// The fuzz entry point of the TCP option walks: one flags byte (bit 0: the
// stream's port does TSO), then an option area of at most 40 bytes, read
// by ParseTCPOptions and ParseTCPTimestamp from a buffer of exactly its
// length. It aborts when the MSS rules do not hold afterwards. Built as a
// libFuzzer program with clang (src/utcp/fuzz) and driven by a seeded
// mutation test otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#include "utcp/port/context.h"

namespace utcp_test {

std::vector<std::string> TcpOptionSeeds();

// A stream as a SYN finds it: own MSS 1460, segment size 1448, or 65407
// with TSO.
struct OptionStream {
    explicit OptionStream(bool tso) {
        s.send_vars = &sv;
        s.recv_vars = &rv;
        sv.mss = 1460;
        sv.tso_on = tso ? 1 : 0;
        sv.tso_seg_size = tso ? 65407 : 1448;
    }
    OptionStream(const OptionStream&) = delete;
    OptionStream& operator=(const OptionStream&) = delete;
    tcp_send_vars sv{};
    tcp_recv_vars rv{};
    tcp_stream s{};
};

}  // namespace utcp_test
