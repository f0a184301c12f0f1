/*
 * Tests the table cache on its own, with small malloc'ed buffers in place of real matrices and
 * tables. One test runs the same steps over the coefficient and the encoding table stores through
 * member pointers; the other checks that decoding tables are found by signature and full key,
 * counted per matrix type and logged. The cache frees what it was given when a test ends, so the
 * tests free nothing themselves.
 */
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/log_capture.h"

namespace moruk::tevo::common {
namespace {

using Cache = ErasureCodeIsaTableCache;

// Must be malloc'ed, as the cache releases it with std::free. The fill value goes into the first
// byte alone.
unsigned char* Buffer(unsigned char fill) {
    auto* p = static_cast<unsigned char*>(std::malloc(16));
    p[0] = fill;
    return p;
}

// Each store keeps the first buffer of a key; a later one is freed (the
// sanitizer tree reports a leak or a double free otherwise).
TEST(TableCacheTest, EncodingSlotsAreCreatedEmptyAndKeepTheFirstBuffer) {
    Cache cache;
    struct Store {
        unsigned char** (Cache::*get)(int, int, int);
        unsigned char** (Cache::*get_nolock)(int, int, int);
        unsigned char* (Cache::*set)(int, int, int, unsigned char*);
    } stores[] = {{&Cache::getEncodingCoefficient, &Cache::getEncodingCoefficientNoLock,
                   &Cache::setEncodingCoefficient},
                  {&Cache::getEncodingTable, &Cache::getEncodingTableNoLock,
                   &Cache::setEncodingTable}};
    for (const auto& s : stores) {
        unsigned char** slot = (cache.*s.get)(Cache::kCauchy, 4, 2);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, nullptr);
        // Compares slot addresses, so both getters must reach the same map entry.
        EXPECT_EQ((cache.*s.get_nolock)(Cache::kCauchy, 4, 2), slot);

        unsigned char* first = Buffer(1);
        EXPECT_EQ((cache.*s.set)(Cache::kCauchy, 4, 2, first), first);
        EXPECT_EQ(*slot, first);
        // The second buffer is freed inside the call, so its pointer isn't kept here.
        EXPECT_EQ((cache.*s.set)(Cache::kCauchy, 4, 2, Buffer(2)), first);
        EXPECT_EQ(*(cache.*s.get)(Cache::kCauchy, 4, 2), first);

        // Every key part counts; a slot that never gets a buffer frees nothing.
        EXPECT_EQ(*(cache.*s.get)(Cache::kVandermonde, 4, 2), nullptr);
        EXPECT_EQ(*(cache.*s.get)(Cache::kCauchy, 5, 2), nullptr);
        EXPECT_EQ(*(cache.*s.get)(Cache::kCauchy, 4, 3), nullptr);
    }
    // The two stores are separate.
    EXPECT_NE(*cache.getEncodingCoefficient(Cache::kCauchy, 4, 2),
              *cache.getEncodingTable(Cache::kCauchy, 4, 2));
}

TEST(TableCacheTest, DecodingTablesByExactKeyAndCountedPerMatrixType) {
    Cache cache;
    test::LogCapture log;
    std::string sig = "+0+2+3+4-1";
    // A non-null pointer that is no table shows that a miss leaves out alone; it is compared and
    // not dereferenced.
    unsigned char* out = reinterpret_cast<unsigned char*>(&sig);
    EXPECT_FALSE(cache.getDecodingTableFromCache(sig, out, Cache::kCauchy, 4, 2));
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(&sig));

    unsigned char* table = Buffer(7);
    cache.putDecodingTableToCache(sig, table, Cache::kCauchy, 4, 2);
    EXPECT_EQ(cache.getDecodingTableCacheSize(Cache::kCauchy), 1);
    EXPECT_TRUE(cache.getDecodingTableFromCache(sig, out, Cache::kCauchy, 4, 2));
    EXPECT_EQ(out, table);

    unsigned char* untouched = nullptr;
    EXPECT_FALSE(cache.getDecodingTableFromCache(sig, untouched, Cache::kVandermonde, 4, 2));
    EXPECT_FALSE(cache.getDecodingTableFromCache(sig, untouched, Cache::kCauchy, 4, 3));
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(cache.getDecodingTableCacheSize(Cache::kVandermonde), 0);

    std::string other = "+1+2+3+4-0";
    unsigned char* second = Buffer(8);
    cache.putDecodingTableToCache(other, second, Cache::kCauchy, 4, 2);
    unsigned char* third = Buffer(9);
    // The same signature under 8+3 is an entry of its own, so the count is two for 4+2 plus one, 3
    // in total.
    cache.putDecodingTableToCache(sig, third, Cache::kCauchy, 8, 3);
    EXPECT_EQ(cache.getDecodingTableCacheSize(Cache::kCauchy), 3);
    EXPECT_EQ(cache.getDecodingTableCacheSize(Cache::kVandermonde), 0);

    const std::string text = log.Text();
    // The lookup is logged before the search, so a miss leaves this line too.
    EXPECT_NE(text.find("[ get table    ] = +0+2+3+4-1"), std::string::npos) << text;
    EXPECT_NE(text.find("[ put table    ] = +1+2+3+4-0"), std::string::npos) << text;
}

}  // namespace
}  // namespace moruk::tevo::common
