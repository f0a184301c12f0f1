// The JSON library's fuzz entry point and its seeds: parse a text, write it
// again, parse the output and compare value by value. Built as a libFuzzer
// program with clang (src/utcp/fuzz) and driven by a seeded mutation test
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace utcp_test {

// Inputs: one flags byte (bit 0 comments, bit 1 pretty output), then the text.
std::vector<std::string> JsonFuzzSeeds();

}  // namespace utcp_test
