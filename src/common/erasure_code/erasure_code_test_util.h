// Helpers of the erasure-code tests: codes from a plugin object of the test's
// own (a fresh table cache per test), shard buffers and reference parity.
#pragma once

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/isa/erasure_code_isa.h"

// A failed check reports its expression on standard output and raises
// SIGABRT; the report is sent to standard error, where the death test looks.
#define EXPECT_EC_CHECK_FAILS(stmt, text) \
    EXPECT_EXIT(                          \
        {                                 \
            ::dup2(2, 1);                 \
            stmt;                         \
        },                                \
        ::testing::KilledBySignal(SIGABRT), text)

namespace moruk::tevo::common::ectest {

// The standard fixes the output of mt19937, so a seed gives the same bytes in every run and a
// failure can be repeated.
inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The plugin must outlive the returned code, which points into its cache. A failed factory is
// reported without ending the test, and the result is then null.
inline ErasureCodeInterfaceRef MakeCode(ErasureCodePluginIsa& plugin, const std::string& technique,
                                        unsigned k, unsigned m) {
    ErasureCodeInterfaceRef code;
    EXPECT_EQ(plugin.factory(technique, k, m, &code), 0) << technique << " " << k << "+" << m;
    return code;
}

inline ErasureCodeIsaDefault& Isa(const ErasureCodeInterfaceRef& code) {
    // An unchecked downcast: the code must come from the "isa" plugin and must not be null.
    return static_cast<ErasureCodeIsaDefault&>(*code);
}

// k + m aligned buffers of size bytes, data shards filled from a seed.
class Shards {
public:
    Shards(unsigned k, unsigned m, unsigned size, uint32_t seed) : k_(k), size_(size) {
        for (unsigned i = 0; i < k + m; ++i) {
            // An empty shard still gets one byte, so each has a real pointer; in a chunk vector
            // null would mean missing.
            void* p = AlignedAlloc(ErasureCode::SIMD_ALIGN, size == 0 ? 1 : size);
            mem_.emplace_back(p, &AlignedFree);
            if (i < k) {
                // Seed 2 and shard 3 give generator seed 2003, so shards differ from each other
                // and between test seeds, as long as k is at most 1,000.
                const std::string d = RandomBytes(size, seed * 1000 + i);
                std::memcpy(p, d.data(), size);
            } else {
                // A visible filler rather than zeros, so a test can tell a parity shard that was
                // never written.
                std::memset(p, 0xEE, size);
            }
        }
    }
    // A new vector on each call, so a test may set entries to null to mark losses without changing
    // this object. The buffers stay owned here.
    std::vector<void*> Pointers() const {
        std::vector<void*> v;
        for (const auto& p : mem_) v.push_back(p.get());
        return v;
    }
    unsigned char* operator[](size_t i) const { return static_cast<unsigned char*>(mem_[i].get()); }
    std::string Bytes(size_t i) const { return std::string(reinterpret_cast<char*>((*this)[i]), size_); }
    size_t count() const { return mem_.size(); }
    unsigned size() const { return size_; }

private:
    unsigned k_;
    unsigned size_;
    std::vector<std::unique_ptr<void, decltype(&AlignedFree)>> mem_;
};

// Parity straight from ISA-L with tables of the same generator.
inline std::vector<std::string> RawIsaParity(bool cauchy, const Shards& s, unsigned k, unsigned m) {
    // One row of k coefficients per shard. The first k rows form the identity and the parity rows
    // follow, so for 4+2 the matrix has 24 bytes and parity starts at byte 16.
    std::vector<unsigned char> a(size_t{k} * (k + m));
    if (cauchy) {
        gf_gen_cauchy1_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
    } else {
        gf_gen_rs_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
    }
    // ISA-L expands each coefficient into 32 bytes of lookup tables, 256 bytes for 4+2.
    std::vector<unsigned char> tables(32 * size_t{k} * m);
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), &a[size_t{k} * k], tables.data());
    std::vector<std::string> out(m, std::string(s.size(), '\0'));
    std::vector<unsigned char*> data, coding;
    for (unsigned i = 0; i < k; ++i) data.push_back(s[i]);
    // The strings already have their full size, so these pointers stay valid while ISA-L writes
    // through them.
    for (auto& o : out) coding.push_back(reinterpret_cast<unsigned char*>(o.data()));
    ec_encode_data(static_cast<int>(s.size()), static_cast<int>(k), static_cast<int>(m),
                   tables.data(), data.data(), coding.data());
    return out;
}

// The missing shards as a decoding matrix over the first k present shards
// rebuilds them, straight from ISA-L.
inline std::vector<std::string> RawIsaRebuild(bool cauchy, const Shards& s, unsigned k,
                                              unsigned m, const std::vector<int>& missing) {
    const size_t n = k + m;
    std::vector<unsigned char> a(k * n);
    if (cauchy) {
        gf_gen_cauchy1_matrix(a.data(), static_cast<int>(n), static_cast<int>(k));
    } else {
        gf_gen_rs_matrix(a.data(), static_cast<int>(n), static_cast<int>(k));
    }
    std::vector<unsigned char> b, inv(size_t{k} * k), c;
    std::vector<unsigned char*> sources;
    // Collects the matrix rows and the buffers of the k lowest present shards, in the same order.
    // With 0 and 5 missing from 4+2 these are shards 1, 2, 3 and 4. The missing shards are never
    // read, although s still holds their bytes.
    for (size_t i = 0; i < n && sources.size() < k; ++i) {
        if (std::count(missing.begin(), missing.end(), static_cast<int>(i)) != 0) continue;
        b.insert(b.end(), &a[k * i], &a[k * i] + k);
        sources.push_back(s[i]);
    }
    // The inverse maps the chosen shards back to the data shards. ISA-L destroys the input matrix,
    // so b is not used again, and a result other than 0 means that the matrix is singular.
    EXPECT_EQ(gf_invert_matrix(b.data(), inv.data(), static_cast<int>(k)), 0);
    for (int x : missing) {
        for (unsigned col = 0; col < k; ++col) {
            unsigned char v = 0;
            // Row x of the code matrix times the inverse, with XOR as the addition of GF(2^8). For
            // a data shard row x is a unit vector, so this picks row x of the inverse; for a
            // parity shard it rebuilds the data and encodes it in one step.
            for (unsigned j = 0; j < k; ++j) v ^= gf_mul(a[k * static_cast<size_t>(x) + j], inv[k * j + col]);
            c.push_back(v);
        }
    }
    std::vector<unsigned char> tables(32 * size_t{k} * missing.size());
    ec_init_tables(static_cast<int>(k), static_cast<int>(missing.size()), c.data(), tables.data());
    // Results follow the order of missing, not shard order: for {5, 0} the first string is shard
    // 5.
    std::vector<std::string> out(missing.size(), std::string(s.size(), '\0'));
    std::vector<unsigned char*> targets;
    for (auto& o : out) targets.push_back(reinterpret_cast<unsigned char*>(o.data()));
    ec_encode_data(static_cast<int>(s.size()), static_cast<int>(k),
                   static_cast<int>(missing.size()), tables.data(), sources.data(), targets.data());
    return out;
}

// Byte by byte XOR of the data shards, which equals the first parity shard of gf_gen_rs_matrix,
// whose first parity row is all ones. Data bytes 1, 2, 4 and 8 give 15.
inline std::string XorOf(const Shards& s, unsigned k) {
    std::string out(s.size(), '\0');
    for (unsigned i = 0; i < k; ++i) {
        for (unsigned b = 0; b < s.size(); ++b) out[b] = static_cast<char>(out[b] ^ s[i][b]);
    }
    return out;
}

}  // namespace moruk::tevo::common::ectest
