// The control-message receiver's fuzz entry point and its seeds: whole
// messages of every type, as a peer would send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Byte 0 picks the endpoint's side (bit 0: server) and byte 1 how the rest
// is cut into reads (1..256 bytes each); the rest is what the peer sent. Runs
// on the context that exists, or starts one of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qk_test {
std::vector<std::string> CtrlFuzzSeeds();
}
