// The fuzz entry point over map responses, and its starting corpus.
#pragma once

#include <string>
#include <vector>

namespace moruk::tevo::store {

// Serialised map responses: sound maps of several shapes and near misses of
// each refusal rule.
std::vector<std::string> CDMapFuzzSeeds();

}  // namespace moruk::tevo::store
