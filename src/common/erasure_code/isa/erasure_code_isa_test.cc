/*
 * Encodes seeded shards, drops some of them, decodes and compares the bytes, with the parity also
 * held against XOR or ISA-L results from the test helpers. The round trip suite walks erasure
 * patterns for a range of codes, while the decode path tests pin down which patterns use XOR and
 * which a matrix. Both read the number of decoding tables in the plugin's cache, since only the
 * matrix path stores one. The remaining tests cover parameter limits, chunk sizes, the shared
 * generator matrix and the erasure list lookup. Codes refer to their plugin's cache, so the plugin
 * has to outlive them.
 */
#include "common/erasure_code/isa/erasure_code_isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code_test_util.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::common {
namespace {

using ectest::Isa;
using ectest::MakeCode;
using ectest::Shards;
using Cache = ErasureCodeIsaTableCache;

// Every set of 1..m indices of 0..n-1, or a seeded sample of them when there
// are more than kMaxPatterns.
constexpr size_t kMaxPatterns = 2000;
// Sampling bounds the work for wide codes: 10+4 has 1470 patterns and is run in full, 21+4 has
// 15275 and is sampled.
constexpr size_t kSampledPatterns = 300;

// Depth-first over ascending indices, storing each non-empty prefix on the way. For n=3 and m=2
// the order is {0}, {0,1}, {0,2}, {1}, {1,2}, {2}.
void AllPatterns(unsigned n, unsigned m, std::vector<std::vector<int>>* out) {
    std::vector<int> cur;
    auto rec = [&](auto& self, int from) -> void {
        if (!cur.empty()) out->push_back(cur);
        if (cur.size() == m) return;
        for (int i = from; i < static_cast<int>(n); ++i) {
            cur.push_back(i);
            self(self, i + 1);
            cur.pop_back();
        }
    };
    rec(rec, 0);
}

// Sums the binomials n over 1 to n over m, getting each from the one before. For n=6 and m=2: 6,
// then 6*5/2 = 15, in total 21. A double holds the large counts of wide codes without wrapping.
double PatternCount(unsigned n, unsigned m) {
    double total = 0, c = 1;
    for (unsigned e = 1; e <= m; ++e) {
        c = c * (n - e + 1) / e;
        total += c;
    }
    return total;
}

std::vector<std::vector<int>> Patterns(unsigned n, unsigned m, uint32_t seed) {
    std::vector<std::vector<int>> out;
    if (PatternCount(n, m) <= kMaxPatterns) {
        AllPatterns(n, m, &out);
        return out;
    }
    std::mt19937 gen(seed);
    std::set<std::vector<int>> seen;
    std::vector<int> all(n);
    for (unsigned i = 0; i < n; ++i) all[i] = static_cast<int>(i);
    // Always the worst cases: m missing parity, m missing data.
    std::vector<int> first(all.begin(), all.begin() + m), last(all.end() - m, all.end());
    seen.insert(first);
    seen.insert(last);
    // The set drops repeats, so the loop runs until there are 300 distinct patterns. It ends
    // because more than 2000 exist at this point.
    while (seen.size() < kSampledPatterns) {
        std::shuffle(all.begin(), all.end(), gen);
        const unsigned e = 1 + gen() % m;
        std::vector<int> p(all.begin(), all.begin() + e);
        // Sorting makes two draws of the same indices equal in the set and keeps the pattern
        // ascending.
        std::sort(p.begin(), p.end());
        seen.insert(p);
    }
    out.assign(seen.begin(), seen.end());
    return out;
}

// Whether the codec rebuilds this pattern through a decoding matrix.
bool TakesMatrixPath(bool cauchy, unsigned k, unsigned m, const std::vector<int>& p) {
    // Mirrors the branches of isa_decode and must follow them if they change. For Vandermonde 4+2,
    // losing shard 4 gives false and losing shard 5 gives true.
    if (m == 1) return false;
    return cauchy || p.size() > 1 || p[0] > static_cast<int>(k);
}

struct CodeCase {
    const char* technique;
    unsigned k;
    unsigned m;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.technique << " " << c.k << "+" << c.m; }

class RoundTripTest : public ::testing::TestWithParam<CodeCase> {};

// Encode, erase, decode, compare, over every pattern of at most m missing
// shards; the parity is ISA-L's own for the same generator (XOR for m = 1).
TEST_P(RoundTripTest, EveryErasurePatternRebuildsTheShards) {
    const CodeCase& c = GetParam();
    const bool cauchy = std::string(c.technique) == "cauchy";
    // A fresh plugin per case starts with an empty cache, which the table counts at the end rely
    // on.
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef code = MakeCode(plugin, c.technique, c.k, c.m);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->get_chunk_count(), c.k + c.m);
    ASSERT_EQ(code->get_data_chunk_count(), c.k);
    const unsigned size = 96;  // three 32-byte lines: vector body and byte tail
    Shards original(c.k, c.m, size, c.k * 100 + c.m);
    std::vector<void*> ptrs = original.Pointers();
    ASSERT_EQ(code->encode(&ptrs, size), 0);
    if (c.m == 1) {
        // Holds for cauchy as well, since the codec uses XOR for m = 1 with both generators.
        EXPECT_EQ(original.Bytes(c.k), ectest::XorOf(original, c.k));
    } else {
        const auto parity = ectest::RawIsaParity(cauchy, original, c.k, c.m);
        for (unsigned p = 0; p < c.m; ++p) EXPECT_EQ(original.Bytes(c.k + p), parity[p]) << p;
    }

    const auto patterns = Patterns(c.k + c.m, c.m, 42);
    int matrix_patterns = 0;
    Shards work(c.k, c.m, size, 0);
    for (const auto& pattern : patterns) {
        std::vector<void*> chunks = original.Pointers();
        std::vector<void*> decoded = work.Pointers();
        // decode_chunks takes its source pointers from the decoded buffers, so the surviving
        // shards are copied there first.
        for (size_t i = 0; i < original.count(); ++i) std::memcpy(work[i], original[i], size);
        std::set<int> want;
        for (int x : pattern) {
            chunks[static_cast<size_t>(x)] = nullptr;
            // Overwrites the lost shard so that a decode which writes nothing can't pass on the
            // copied bytes.
            std::memset(work[static_cast<size_t>(x)], 0x5A, size);
            want.insert(x);
        }
        ASSERT_EQ(code->decode(want, chunks, &decoded, size), 0) << ::testing::PrintToString(pattern);
        // Surviving shards are compared as well, which catches a decode that writes outside its
        // targets.
        for (size_t i = 0; i < original.count(); ++i) {
            ASSERT_EQ(work.Bytes(i), original.Bytes(i))
                << "shard " << i << " of pattern " << ::testing::PrintToString(pattern);
        }
        if (TakesMatrixPath(cauchy, c.k, c.m, pattern)) ++matrix_patterns;
    }
    // One table per pattern that needed a matrix; the XOR paths add none.
    const int type = cauchy ? Cache::kCauchy : Cache::kVandermonde;
    // Different patterns have different signatures, and no pattern repeats, so the counts must
    // match exactly.
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(type), matrix_patterns);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(cauchy ? Cache::kVandermonde : Cache::kCauchy),
              0);
}

std::vector<CodeCase> CodeCases() {
    std::vector<CodeCase> cases;
    for (const char* t : {"reed_sol_van", "cauchy"}) {
        // 21+4 and 32+3 sit right at the Vandermonde limits that parse enforces.
        for (auto [k, m] : {std::pair{2u, 1u}, {4u, 2u}, {8u, 3u}, {10u, 4u}, {21u, 4u}, {32u, 3u}}) {
            cases.push_back({t, k, m});
        }
    }
    // Cauchy alone, as parse refuses a Vandermonde code with k over 32 or m over 4.
    cases.push_back({"cauchy", 40, 10});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, RoundTripTest, ::testing::ValuesIn(CodeCases()),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.technique) + "_" +
                                    std::to_string(info.param.k) + "_" +
                                    std::to_string(info.param.m);
                         });

// ---------------------------------------------------------------- decode paths

class DecodePathTest : public ::testing::Test {
protected:
    static constexpr unsigned kSize = 4100;  // SSE2 body and a byte tail

    // Decodes with the given shards missing; returns the result and checks
    // the rebuilt bytes on success.
    int Decode(const ErasureCodeInterfaceRef& code, const Shards& original,
               const std::vector<int>& missing) {
        Shards work(code->get_data_chunk_count(),
                    code->get_chunk_count() - code->get_data_chunk_count(), kSize, 0);
        std::vector<void*> chunks = original.Pointers();
        std::vector<void*> decoded = work.Pointers();
        std::set<int> want;
        for (size_t i = 0; i < original.count(); ++i) std::memcpy(work[i], original[i], kSize);
        for (int x : missing) {
            chunks[static_cast<size_t>(x)] = nullptr;
            std::memset(work[static_cast<size_t>(x)], 0x5A, kSize);
            want.insert(x);
        }
        const int r = code->decode(want, chunks, &decoded, kSize);
        for (size_t i = 0; i < original.count(); ++i) {
            // After a failed decode the lost shards must still hold the 0x5A fill, which shows
            // that nothing was written to them; surviving shards must be intact in both cases.
            const bool lost = std::count(missing.begin(), missing.end(), static_cast<int>(i)) > 0;
            if (r == 0 || !lost) {
                EXPECT_EQ(work.Bytes(i), original.Bytes(i)) << "shard " << i;
            } else {
                EXPECT_EQ(work.Bytes(i), std::string(kSize, '\x5A')) << "written: shard " << i;
            }
        }
        return r;
    }

    Shards Encoded(const ErasureCodeInterfaceRef& code, uint32_t seed) {
        const unsigned k = code->get_data_chunk_count();
        Shards s(k, code->get_chunk_count() - k, kSize, seed);
        std::vector<void*> p = s.Pointers();
        EXPECT_EQ(code->encode(&p, kSize), 0);
        return s;
    }

    // googletest builds a new fixture for each test, so the cache starts empty and its table
    // counts begin at 0.
    ErasureCodePluginIsa plugin;
    test::LogCapture log;
};

TEST_F(DecodePathTest, VandermondeSingleDataOrFirstParityTakesXor) {
    auto code = MakeCode(plugin, "reed_sol_van", 4, 2);
    const Shards s = Encoded(code, 1);
    // With k=4, shards 0, 2 and 3 are data and 4 is the first parity shard, the last index that
    // still takes the XOR branch.
    for (int missing : {2, 4, 0, 3}) {
        // Decode checks the rebuilt bytes against the lost ones, which is
        // what ISA-L's own matrix decode gives too.
        EXPECT_EQ(ectest::RawIsaRebuild(false, s, 4, 2, {missing})[0], s.Bytes(missing));
        EXPECT_EQ(Decode(code, s, {missing}), 0);
        EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kVandermonde), 0) << missing;
    }
    EXPECT_NE(log.Text().find("isa_decode: single parity decoding, reconstruct using region xor [4]"),
              std::string::npos);
    // The absence of this line shows that the decode returned before it asked the cache.
    EXPECT_EQ(log.Text().find("[ get table"), std::string::npos);
}

TEST_F(DecodePathTest, SingleParityCodesTakeXorForAnyShard) {
    for (const char* technique : {"reed_sol_van", "cauchy"}) {
        auto code = MakeCode(plugin, technique, 5, 1);
        const Shards s = Encoded(code, 2);
        EXPECT_EQ(s.Bytes(5), ectest::XorOf(s, 5));
        for (int missing = 0; missing < 6; ++missing) EXPECT_EQ(Decode(code, s, {missing}), 0);
        // Left out for cauchy, whose single parity is the XOR of the data here and not what a
        // Cauchy matrix row would give.
        if (std::string(technique) == "reed_sol_van") {
            EXPECT_EQ(ectest::RawIsaRebuild(false, s, 5, 1, {2})[0], s.Bytes(2));
        }
    }
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kVandermonde), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 0);
    EXPECT_NE(log.Text().find("isa_decode: reconstruct using region xor [5]"), std::string::npos);
}

TEST_F(DecodePathTest, LastParityTakesTheMatrixWithItsSignature) {
    auto code = MakeCode(plugin, "reed_sol_van", 4, 2);
    const Shards s = Encoded(code, 3);
    // Shard 5 lies past the all-ones row, so the decode goes through its generator row; the
    // signature lists the four data shards as sources.
    EXPECT_EQ(Decode(code, s, {5}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kVandermonde), 1);
    EXPECT_NE(log.Text().find("[ put table    ] = +0+1+2+3-5"), std::string::npos) << log.Text();
}

TEST_F(DecodePathTest, RepeatedPatternIsACacheHit) {
    auto cauchy = MakeCode(plugin, "cauchy", 4, 2);
    auto van = MakeCode(plugin, "reed_sol_van", 4, 2);
    const Shards s = Encoded(cauchy, 4);
    EXPECT_EQ(Decode(cauchy, s, {1}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 1);
    EXPECT_NE(log.Text().find("[ put table    ] = +0+2+3+4-1"), std::string::npos);
    EXPECT_EQ(Decode(cauchy, s, {1}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 1);
    // A second code of the same key shares the tables.
    auto again = MakeCode(plugin, "cauchy", 4, 2);
    // Equal pointers show that the second code took the cached buffers rather than building its
    // own.
    EXPECT_EQ(Isa(again).encode_tbls, Isa(cauchy).encode_tbls);
    EXPECT_EQ(Decode(again, s, {1}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 1);
    EXPECT_EQ(Decode(cauchy, s, {0, 5}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 2);
    EXPECT_NE(log.Text().find("[ put table    ] = +1+2+3+4-0-5"), std::string::npos);
    // The same pattern under the other matrix type misses.
    const Shards v = Encoded(van, 4);
    // Two lost shards rule out the single-loss XOR branch, so the Vandermonde code stores a table
    // under its own key.
    EXPECT_EQ(Decode(van, v, {0, 5}), 0);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kVandermonde), 1);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 2);
}

TEST_F(DecodePathTest, MoreMissingThanParityFailsWithoutWriting) {
    auto code = MakeCode(plugin, "cauchy", 4, 2);
    const Shards s = Encoded(code, 5);
    // Three and four lost shards exceed m=2. isa_decode returns before it forms a signature, so
    // the cache stays empty, and Decode checks that the lost buffers keep their fill.
    EXPECT_EQ(Decode(code, s, {0, 2, 5}), -1);
    EXPECT_EQ(Decode(code, s, {0, 1, 2, 3}), -1);
    EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(Cache::kCauchy), 0);
}

// ---------------------------------------------------------------- parameters

struct ParseCase {
    const char* technique;
    unsigned k;
    unsigned m;
    int result;
    std::vector<std::string> lines;  // error lines, in order
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.technique << " " << c.k << "+" << c.m; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, RefusesBadCountsAndLeavesTheOutPointer) {
    const ParseCase& c = GetParam();
    ErasureCodePluginIsa plugin;
    // Built without init, as it serves as a pointer to recognize and is used neither to encode nor
    // to decode.
    auto previous = std::make_shared<ErasureCodeIsaDefault>(plugin.tcache, 0, 2, 1);
    ErasureCodeInterfaceRef out = previous;
    test::LogCapture log;
    EXPECT_EQ(plugin.factory(c.technique, c.k, c.m, &out), c.result);
    std::vector<std::string> errors;
    for (const auto& l : log.Lines()) {
        if (l.severity == severity::error) errors.push_back(l.message);
    }
    ASSERT_EQ(errors.size(), c.lines.size()) << log.Text();
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find(c.lines[i]), std::string::npos) << errors[i];
    }
    if (c.result == 0) {
        ASSERT_NE(out, previous);
        EXPECT_EQ(out->get_data_chunk_count(), c.k);
        EXPECT_EQ(out->get_chunk_count(), c.k + c.m);
    } else {
        EXPECT_EQ(out, previous);
        // The two owners are previous and out, so the failed factory call kept no reference.
        EXPECT_EQ(previous.use_count(), 2);
    }
}

// kVanK has no leading space while the other two do, so the cases put the space after "k=33" and
// "k=40" themselves.
const std::string kVanK = "should be less than 33 to guarantee an MDS codec: revert to k=32";
const std::string kVanM = " should be less than 5 to guarantee an MDS codec: revert to m=4";
const std::string kVanK4 = " should be less than 22 to guarantee an MDS codec with m=4: revert to k=21";

// -22 is -EINVAL on Linux. Among the accepted cases, 32+3, 21+4 and 200+56 = 256 stand right at
// the limits. A request of 40+6 yields three lines, since k goes to 32 and m to 4, and 32+4 then
// breaks the m=4 limit. 4294967295+2 checks that the sum doesn't wrap to 1, and 4+253 that it is
// taken from the requested m although m was lowered to 4.
INSTANTIATE_TEST_SUITE_P(
    Limits, ParseTest,
    ::testing::Values(
        ParseCase{"reed_sol_van", 32, 3, 0, {}}, ParseCase{"reed_sol_van", 21, 4, 0, {}},
        ParseCase{"reed_sol_van", 2, 1, 0, {}}, ParseCase{"cauchy", 40, 10, 0, {}},
        ParseCase{"cauchy", 200, 56, 0, {}},
        ParseCase{"reed_sol_van", 33, 2, -22, {"Vandermonde: k=33 " + kVanK}},
        ParseCase{"reed_sol_van", 8, 5, -22, {"Vandermonde: m=5" + kVanM}},
        ParseCase{"reed_sol_van", 22, 4, -22, {"Vandermonde: k=22" + kVanK4}},
        ParseCase{"reed_sol_van",
                  40,
                  6,
                  -22,
                  {"Vandermonde: k=40 " + kVanK, "Vandermonde: m=6" + kVanM,
                   "Vandermonde: k=32" + kVanK4}},
        ParseCase{"reed_sol_van", 1, 2, -22, {"k or m invalid, k=1 m=2"}},
        ParseCase{"cauchy", 4, 0, -22, {"k or m invalid, k=4 m=0"}},
        ParseCase{"cauchy", 0, 3, -22, {"k or m invalid, k=0 m=3"}},
        ParseCase{"cauchy", 250, 7, -22, {"k+m=257 should be at most 256, k=250 m=7"}},
        ParseCase{"cauchy", 4294967295u, 2, -22,
                  {"k+m=4294967297 should be at most 256, k=4294967295 m=2"}},
        ParseCase{"reed_sol_van", 4, 253, -22,
                  {"Vandermonde: m=253" + kVanM, "k+m=257 should be at most 256, k=4 m=253"}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        return std::string(info.param.technique) + "_" + std::to_string(info.param.k) + "_" +
               std::to_string(info.param.m);
    });

TEST(IsaCodeTest, UnknownTechniqueIsAFailedCheck) {
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef out;
    // A wrong technique fails the check in factory instead of giving an error code.
    EXPECT_EC_CHECK_FAILS(plugin.factory("liberation", 4, 2, &out), "technique == \"reed_sol_van\"");
}

TEST(IsaCodeTest, ChunkSizeSplitsAndPadsTo32) {
    ErasureCodePluginIsa plugin;
    auto code = MakeCode(plugin, "cauchy", 4, 2);
    EXPECT_EQ(Isa(code).get_alignment(), 32u);
    test::LogCapture log;
    const struct {
        unsigned size;
        unsigned chunk;
    } cases[] = {{0, 0},   {1, 32},  {100, 32}, {128, 32}, {129, 64},
                 {1024, 256}, {1000, 256},
                 // Near 4 GiB the 32-bit sum size + k - 1 would wrap to 0.
                 {4294967295u, 1073741824u}, {4294967293u, 1073741824u}};
    // By hand for k=4: 129 gives 33 and pads to 64, 1000 gives 250 and pads to 256, and 1024 gives
    // 256 with no padding. 4294967295 + 3 = 4294967298 over 4 is 1073741824, already a multiple of
    // 32.
    for (const auto& c : cases) EXPECT_EQ(code->get_chunk_size(c.size), c.chunk) << c.size;
    EXPECT_NE(log.Text().find("get_chunk_size: 25 padded to 32"), std::string::npos) << log.Text();
}

TEST(IsaCodeTest, PrepareBuildsTheGeneratorOnceAndLogsIt) {
    ErasureCodePluginIsa plugin;
    test::LogCapture log;
    auto a = MakeCode(plugin, "reed_sol_van", 4, 2);
    auto b = MakeCode(plugin, "reed_sol_van", 4, 2);
    EXPECT_EQ(Isa(a).encode_coeff, Isa(b).encode_coeff);
    EXPECT_EQ(Isa(a).encode_tbls, Isa(b).encode_tbls);
    // Identity rows, then the first Vandermonde parity row of ones.
    const unsigned char* c = Isa(a).encode_coeff;
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c[r * 4 + i], r == i ? 1 : 0);
    }
    // The parity rows follow the 4*4 = 16 identity bytes.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[16 + i], 1);
    const std::string text = log.Text();
    // True if s occurs exactly once: found, and not found again from the next position on. The
    // second code must find both slots filled and log no creation.
    const auto once = [&](const std::string& s) {
        const auto at = text.find(s);
        return at != std::string::npos && text.find(s, at + 1) == std::string::npos;
    };
    EXPECT_TRUE(once("[ cache tables ] creating coeff for k=4 m=2")) << text;
    EXPECT_TRUE(once("[ cache tables ] creating tables for k=4 m=2")) << text;
}

TEST(IsaCodeTest, ErasureListLookupStopsAtTheEnd) {
    // 7 stands after the closing -1 and must not be found, although it is in the array.
    const int list[] = {1, 4, -1, 7};
    EXPECT_TRUE(ErasureCodeIsaDefault::erasure_contains(list, 4));
    EXPECT_FALSE(ErasureCodeIsaDefault::erasure_contains(list, 7));
    EXPECT_FALSE(ErasureCodeIsaDefault::erasure_contains(list, 0));
}

}  // namespace
}  // namespace moruk::tevo::common
