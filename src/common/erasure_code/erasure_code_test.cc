// The code-independent part of the interface, over an "isa" code.
#include "common/erasure_code/erasure_code.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/erasure_code/erasure_code_test_util.h"

namespace moruk::tevo::common {
namespace {

using ectest::MakeCode;
using ectest::Shards;

TEST(ErasureCodeTest, SanityCheckOfKAndM) {
    ErasureCodePluginIsa plugin;
    auto code = MakeCode(plugin, "cauchy", 4, 2);
    // The check looks at its arguments and not at the k and m of the code it is called on, so one
    // 4+2 code serves all cases. 1+1 is refused because k must be at least 2.
    const struct {
        unsigned k, m;
        int result;
    } cases[] = {{2, 1, 0}, {4, 2, 0}, {1, 1, -22}, {0, 1, -22}, {2, 0, -22}, {0, 0, -22}};
    for (const auto& c : cases) EXPECT_EQ(code->sanity_check_k_m(c.k, c.m), c.result) << c.k << "+" << c.m;
}

struct MinimumCase {
    std::set<int> want;
    std::set<int> available;
    std::set<int> before;  // what the output set held
    int result;
    std::set<int> after;
};

TEST(ErasureCodeTest, MinimumToDecode) {
    ErasureCodePluginIsa plugin;
    auto code = MakeCode(plugin, "reed_sol_van", 4, 2);
    // The code has k = 4. When all wanted shards are available the output set is replaced, so the
    // 9 in the second row disappears; otherwise the chosen shards are added to what it held. In
    // the last row three shards are too few, and the 7 stays.
    const MinimumCase cases[] = {
        {{}, {}, {}, 0, {}},
        {{}, {0, 1, 2}, {9}, 0, {}},
        {{0, 1}, {0, 1, 2, 5}, {}, 0, {0, 1}},
        {{0, 1}, {0, 1, 2, 5}, {3}, 0, {0, 1}},  // replaced
        {{0, 5}, {1, 2, 3, 4}, {}, 0, {1, 2, 3, 4}},
        {{0, 5}, {1, 2, 3, 4, 5}, {}, 0, {1, 2, 3, 4}},  // lowest first, not the wanted 5
        {{0, 5}, {1, 2, 3, 4}, {0, 9}, 0, {0, 1, 2, 3, 4, 9}},  // union
        {{0, 5}, {1, 2, 3}, {7}, -5, {7}},
    };
    for (const auto& c : cases) {
        std::set<int> minimum = c.before;
        EXPECT_EQ(code->minimum_to_decode(c.want, c.available, &minimum), c.result);
        EXPECT_EQ(minimum, c.after) << ::testing::PrintToString(c.want) << " from "
                                    << ::testing::PrintToString(c.available);
    }
}

TEST(ErasureCodeTest, VectorDecodeWithWantedShardsPresentWritesNothing) {
    ErasureCodePluginIsa plugin;
    auto code = MakeCode(plugin, "cauchy", 4, 2);
    Shards s(4, 2, 64, 1);
    std::vector<void*> chunks = s.Pointers();
    // Both parity shards are marked missing, but neither call wants them, so there is nothing to
    // rebuild.
    chunks[4] = nullptr;
    chunks[5] = nullptr;
    std::vector<void*> decoded = s.Pointers();
    EXPECT_EQ(code->decode({0, 3}, chunks, &decoded, 64), 0);
    EXPECT_EQ(code->decode({}, chunks, &decoded, 64), 0);
    // 0xEE is what Shards puts into parity buffers. The decoded pointers lead to these same
    // buffers, so a rebuild would have overwritten it.
    EXPECT_EQ(s.Bytes(4), std::string(64, '\xEE'));
    EXPECT_EQ(s.Bytes(5), std::string(64, '\xEE'));
}

// Refused before any decoding: a wanted index out of range would reach the
// codec with nothing missing, and short vectors would be read past.
TEST(ErasureCodeTest, VectorFormsRefuseBadIndicesAndShortVectors) {
    ErasureCodePluginIsa plugin;
    auto code = MakeCode(plugin, "cauchy", 4, 2);
    Shards s(4, 2, 64, 2);
    std::vector<void*> all = s.Pointers();
    std::vector<void*> decoded = s.Pointers();
    // Valid indices are 0 to 5, so 6 and -1 are the nearest values outside on either side.
    EXPECT_EQ(code->decode({6}, all, &decoded, 64), -22);
    EXPECT_EQ(code->decode({-1}, all, &decoded, 64), -22);
    // Five pointers where k + m is 6, passed in turn as the input, as the output and to encode.
    std::vector<void*> shorter(all.begin(), all.begin() + 5);
    EXPECT_EQ(code->decode({0}, shorter, &decoded, 64), -22);
    EXPECT_EQ(code->decode({0}, all, &shorter, 64), -22);
    EXPECT_EQ(code->encode(&shorter, 64), -22);
    // ISA-L's lengths are int: a longer shard would be coded as nothing.
    EXPECT_EQ(code->encode(&all, 1u << 31), -22);
    std::vector<void*> lost = all;
    // Shard 0 is wanted and missing, so this decode has real work and cannot succeed just because
    // everything is present.
    lost[0] = nullptr;
    EXPECT_EQ(code->decode({0}, lost, &decoded, 1u << 31), -22);
    // The buffers hold only 64 bytes, so the refusals must come before any write; the parity
    // filler is still intact.
    EXPECT_EQ(s.Bytes(4), std::string(64, '\xEE'));
}

}  // namespace
}  // namespace moruk::tevo::common
