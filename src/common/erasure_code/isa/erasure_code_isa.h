// Systematic Reed-Solomon over GF(2^8) on ISA-L: k data and m parity shards
// from a Vandermonde ("reed_sol_van") or Cauchy ("cauchy") generator matrix.
// Single-parity work goes through the XOR kernels; matrices and tables live in
// the table cache of the plugin that made the code.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

namespace moruk::tevo::common {

// Largest k + m: GF(2^8) has no more distinct Cauchy rows.
constexpr unsigned kErasureCodeIsaMaxChunks = 256;

class ErasureCodeIsa : public ErasureCode {
public:
    ErasureCodeIsa(unsigned k, unsigned m) : k(k), m(m) {}
    ~ErasureCodeIsa() override = default;

    // Probes the processor, then parse and, when that passed, prepare.
    int init() override;
    unsigned get_chunk_count() const override { return k + m; }
    unsigned get_data_chunk_count() const override { return k; }
    // The input split over k, rounded up to a multiple of the alignment.
    unsigned get_chunk_size(unsigned size) const override;

    int encode_chunks(const std::set<int>& want, std::map<int, butil::IOBuf>* encoded) override;
    int encode_chunks(std::vector<void*>* chunks, unsigned size) override;
    int decode_chunks(const std::set<int>& want, const std::map<int, butil::IOBuf>& chunks,
                      std::map<int, butil::IOBuf>* decoded) override;
    int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                      unsigned size) override;

    virtual void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) = 0;
    // erasures: the missing shards ascending, closed by -1. 0, or -1 when more
    // than m are missing or the sources cannot be inverted (nothing written).
    virtual int isa_decode(const int* erasures, unsigned char** data, unsigned char** coding,
                           int blocksize) = 0;
    virtual unsigned get_alignment() const = 0;
    virtual void prepare() = 0;
    virtual int parse() = 0;

    unsigned k;
    unsigned m;
};

class ErasureCodeIsaDefault : public ErasureCodeIsa {
public:
    enum {
        kVandermonde = ErasureCodeIsaTableCache::kVandermonde,
        kCauchy = ErasureCodeIsaTableCache::kCauchy
    };

    ErasureCodeIsaDefault(ErasureCodeIsaTableCache& tcache, int matrixtype, unsigned k,
                          unsigned m)
        : ErasureCodeIsa(k, m), tcache(tcache), matrixtype(matrixtype) {}
    // The buffers belong to the cache.
    ~ErasureCodeIsaDefault() override = default;

    void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) override;
    int isa_decode(const int* erasures, unsigned char** data, unsigned char** coding,
                   int blocksize) override;
    unsigned get_alignment() const override { return SIMD_ALIGN; }
    void prepare() override;
    int parse() override;

    // Whether index is in the -1 closed list.
    static bool erasure_contains(const int* erasures, int index);

    ErasureCodeIsaTableCache& tcache;
    int matrixtype;
    unsigned char* encode_coeff = nullptr;
    unsigned char* encode_tbls = nullptr;
};

class ErasureCodePluginIsa : public ErasureCodePlugin {
public:
    // "cauchy" or "reed_sol_van"; any other technique is a failed check.
    int factory(const std::string& technique, uint32_t k, uint32_t m,
                ErasureCodeInterfaceRef* out) override;

    ErasureCodeIsaTableCache tcache;
};

}  // namespace moruk::tevo::common
