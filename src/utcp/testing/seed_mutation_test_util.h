// Mutated copies of fuzz seeds for the GCC builds, which run the fuzz entry
// points themselves (the libFuzzer programs need clang).
#pragma once

#include <random>
#include <string>

namespace utcp_test {

// How a seed is edited: an inserted byte is below insert_below (256: any);
// a repeat copies fewer than max_repeat bytes; extra, when given, is a fifth
// kind of edit the input's format wants.
struct SeedEdits {
    unsigned insert_below = 256;
    unsigned max_repeat = 16;
    void (*extra)(std::string& s, std::mt19937& rng) = nullptr;
};

// 1 to 4 edits of s, each at a random spot: overwrite a byte, erase 1 to 4
// bytes, insert a byte, repeat the bytes from there, or the extra edit.
inline void MutateSeed(std::string& s, std::mt19937& rng, const SeedEdits& how) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t pos = s.empty() ? 0 : rng() % s.size();
        switch (rng() % (how.extra != nullptr ? 5 : 4)) {
            case 0:
                if (!s.empty()) s[pos] = static_cast<char>(rng());
                break;
            case 1:
                if (!s.empty()) s.erase(pos, 1 + rng() % 4);
                break;
            case 2:
                s.insert(pos, 1, static_cast<char>(rng() % how.insert_below));
                break;
            case 3:
                s.insert(pos, s.substr(pos, rng() % how.max_repeat));
                break;
            case 4:
                how.extra(s, rng);
                break;
        }
    }
}

}  // namespace utcp_test
