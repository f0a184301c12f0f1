/*
 * Computes m parity shards from k data shards and rebuilds missing shards with ISA-L's GF(2^8)
 * kernels or plain XOR. The plugin's factory makes a code object and runs init, where parse checks
 * k and m and prepare fetches the generator matrix and encoding tables from the plugin's cache or
 * builds them. The encode_chunks and decode_chunks overloads turn IOBuf maps or raw pointers into
 * pointer arrays for isa_encode and isa_decode. A decode that needs a matrix looks up its table by
 * an erasure signature and builds it on a miss. Encoding needs a successful init first, since
 * prepare sets encode_tbls.
 */
#include "common/erasure_code/isa/erasure_code_isa.h"

#include <isa-l/erasure_code.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/crc/crc32c.h"
#include "common/erasure_code/isa/xor_op.h"
#include "tevo_log.h"

namespace moruk::tevo::common {
namespace {

// Comes from malloc because the cache releases its buffers with std::free. A failed allocation
// trips the check, so callers use the result without testing it.
unsigned char* AllocTable(size_t bytes) {
    auto* p = static_cast<unsigned char*>(std::malloc(bytes));
    TEVO_CHECK(p != nullptr);
    return p;
}

// The first byte of a shard, writable: shards handed to the kernels are our
// own aligned blocks or input memory the caller lends for reading.
unsigned char* ShardAddress(const butil::IOBuf& shard) {
    return static_cast<unsigned char*>(const_cast<void*>(shard.fetch1()));
}

}  // namespace

// ---------------------------------------------------------------- ErasureCodeIsa

int ErasureCodeIsa::init() {
    tevo_arch_probe();
    const int r = parse();
    if (r == 0) prepare();
    return r;
}

unsigned ErasureCodeIsa::get_chunk_size(unsigned size) const {
    // In 64 bits: (size + k - 1) wraps in 32 for sizes near 4 GiB, and the
    // rounded result still fits since k >= 2.
    const uint64_t alignment = get_alignment();
    // Rounds the division up: 100 bytes over k=4 give 25, padded below to 32 with an alignment of
    // 32. A size of 0 stays 0.
    uint64_t chunk = (uint64_t{size} + k - 1) / k;
    if (chunk % alignment != 0) {
        const uint64_t padded = chunk + alignment - chunk % alignment;
        TEVO_LOG(common_logger, debug, "get_chunk_size: " << chunk << " padded to " << padded);
        chunk = padded;
    }
    return static_cast<unsigned>(chunk);
}

int ErasureCodeIsa::encode_chunks(const std::set<int>& /*want*/,
                                  std::map<int, butil::IOBuf>* encoded) {
    unsigned char* chunks[kErasureCodeIsaMaxChunks];
    // operator[] would add an empty buffer for an absent index, so the map must already hold
    // shards 0 to k+m-1.
    for (unsigned i = 0; i < k + m; ++i) chunks[i] = ShardAddress((*encoded)[static_cast<int>(i)]);
    isa_encode(chunks, chunks + k, static_cast<int>((*encoded)[0].size()));
    return 0;
}

int ErasureCodeIsa::encode_chunks(std::vector<void*>* chunks, unsigned size) {
    unsigned char* ptrs[kErasureCodeIsaMaxChunks];
    for (unsigned i = 0; i < k + m; ++i) ptrs[i] = static_cast<unsigned char*>((*chunks)[i]);
    isa_encode(ptrs, ptrs + k, static_cast<int>(size));
    return 0;
}

int ErasureCodeIsa::decode_chunks(const std::set<int>& /*want*/,
                                  const std::map<int, butil::IOBuf>& chunks,
                                  std::map<int, butil::IOBuf>* decoded) {
    TEVO_CHECK(!chunks.empty());
    const auto blocksize = static_cast<int>(chunks.begin()->second.size());
    int erasures[kErasureCodeIsaMaxChunks + 1];
    int erasures_count = 0;
    unsigned char* ptrs[kErasureCodeIsaMaxChunks];
    for (unsigned i = 0; i < k + m; ++i) {
        const int index = static_cast<int>(i);
        // Walking the indices upward yields the ascending list that isa_decode expects.
        if (chunks.find(index) == chunks.end()) erasures[erasures_count++] = index;
        // Sources are read from decoded too, not from chunks, so the present shards must already
        // be there before this call.
        ptrs[i] = ShardAddress((*decoded)[index]);
    }
    erasures[erasures_count] = -1;
    TEVO_CHECK(erasures_count > 0);
    return isa_decode(erasures, ptrs, ptrs + k, blocksize);
}

int ErasureCodeIsa::decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                                  unsigned size) {
    int erasures[kErasureCodeIsaMaxChunks + 1];
    int erasures_count = 0;
    unsigned char* ptrs[kErasureCodeIsaMaxChunks];
    for (unsigned i = 0; i < k + m; ++i) {
        if (chunks[i] == nullptr) erasures[erasures_count++] = static_cast<int>(i);
        ptrs[i] = static_cast<unsigned char*>((*decoded)[i]);
    }
    erasures[erasures_count] = -1;
    TEVO_CHECK(erasures_count > 0);
    return isa_decode(erasures, ptrs, ptrs + k, static_cast<int>(size));
}

// ---------------------------------------------------------------- ErasureCodeIsaDefault

bool ErasureCodeIsaDefault::erasure_contains(const int* erasures, int index) {
    for (; *erasures != -1; ++erasures) {
        if (*erasures == index) return true;
    }
    return false;
}

void ErasureCodeIsaDefault::isa_encode(unsigned char** data, unsigned char** coding,
                                       int blocksize) {
    // With one parity shard both matrix types use XOR, so a Cauchy code's parity is not the
    // product with its Cauchy row. isa_decode has the matching m == 1 branch, and the two must
    // change together.
    if (m == 1) {
        region_xor(data, coding[0], static_cast<int>(k), static_cast<unsigned>(blocksize));
    } else {
        ec_encode_data(blocksize, static_cast<int>(k), static_cast<int>(m), encode_tbls, data,
                       coding);
    }
}

int ErasureCodeIsaDefault::isa_decode(const int* erasures, unsigned char** data,
                                      unsigned char** coding, int blocksize) {
    const int kk = static_cast<int>(k);
    const int n = static_cast<int>(k + m);
    int nerrs = 0;
    while (erasures[nerrs] != -1) ++nerrs;
    // Fewer than k shards are left, so there are not enough sources. Nothing has been written yet.
    if (nerrs > static_cast<int>(m)) return -1;

    // Sources: the first k present shards; targets: the missing ones, both
    // ascending.
    unsigned char* recover_source[kErasureCodeIsaMaxChunks];
    unsigned char* recover_target[kErasureCodeIsaMaxChunks];
    int decode_index[kErasureCodeIsaMaxChunks];
    int s = 0;
    int r = 0;
    // For k=4, m=2 with shard 1 missing, the sources become 0, 2, 3, 4 and the target 1; the loop
    // then stops without looking at shard 5.
    for (int i = 0; i < n && (s < kk || r < nerrs); ++i) {
        unsigned char* buf = i < kk ? data[i] : coding[i - kk];
        if (erasure_contains(erasures, i)) {
            if (r < nerrs) recover_target[r++] = buf;
        } else if (s < kk) {
            decode_index[s] = i;
            recover_source[s++] = buf;
        }
    }

    // nerrs is 1 here, as decode_chunks rejects an empty list and more than m has returned above,
    // so recover_target[0] is set.
    if (m == 1) {
        TEVO_LOG(common_logger, trace,
                 "isa_decode: reconstruct using region xor [" << erasures[0] << "]");
        region_xor(recover_source, recover_target[0], kk, static_cast<unsigned>(blocksize));
        return 0;
    }
    // With k=4, shards 0 to 4 qualify. If a data shard is gone, the first k present shards are the
    // other data shards and parity shard 4, exactly the terms of the XOR; shard 5 has another row
    // and needs the matrix.
    if (matrixtype == kVandermonde && nerrs == 1 && erasures[0] <= kk) {
        // The first Vandermonde parity row is all ones: that shard is the XOR
        // of the data shards, so any one of them is the XOR of the rest.
        TEVO_LOG(common_logger, trace,
                 "isa_decode: single parity decoding, reconstruct using region xor ["
                     << erasures[0] << "]");
        TEVO_CHECK(r == 1);
        TEVO_CHECK(s == kk);
        region_xor(recover_source, recover_target[0], kk, static_cast<unsigned>(blocksize));
        return 0;
    }

    // "+%d" per source, then "-%d" per missing shard; formatted by hand, as
    // printf costs a few percent of a cached decode.
    char text[(kErasureCodeIsaMaxChunks + 1) * 4];
    // Indices stay below 256, so a sign and three digits take at most 4 bytes, and k + nerrs
    // entries never exceed 256.
    char* end = text;
    const auto put = [&end](char sign, int index) {
        *end++ = sign;
        end = std::to_chars(end, end + 3, index).ptr;
    };
    for (int i = 0; i < kk; ++i) put('+', decode_index[i]);
    for (int p = 0; p < nerrs; ++p) put('-', erasures[p]);
    std::string signature(text, end);

    unsigned char* decode_tbls = nullptr;
    if (!tcache.getDecodingTableFromCache(signature, decode_tbls, matrixtype, kk,
                                          static_cast<int>(m))) {
        const size_t ks = k;
        // Frees the buffer if the inversion below fails; on success release passes it on to the
        // cache.
        std::unique_ptr<unsigned char, decltype(&std::free)> tables(
            AllocTable(32 * ks * (ks + m)), &std::free);
        std::unique_ptr<unsigned char[]> b(new unsigned char[ks * ks]);
        std::unique_ptr<unsigned char[]> d(new unsigned char[ks * ks]);
        std::unique_ptr<unsigned char[]> c(new unsigned char[ks * static_cast<size_t>(nerrs)]);
        // b gathers the generator rows of the sources, so b times the data gives the sources, and
        // its inverse d turns the sources back into data.
        for (size_t row = 0; row < ks; ++row) {
            std::memcpy(&b[ks * row], &encode_coeff[ks * static_cast<size_t>(decode_index[row])],
                        ks);
        }
        // ISA-L signals a singular matrix with a non-zero result.
        if (gf_invert_matrix(b.get(), d.get(), kk) != 0) {
            TEVO_LOG(common_logger, error, "isa_decode: bad matrix");
            return -1;
        }
        for (int p = 0; p < nerrs; ++p) {
            const size_t x = static_cast<size_t>(erasures[p]);
            unsigned char* row = &c[ks * static_cast<size_t>(p)];
            if (x < ks) {
                std::memcpy(row, &d[ks * x], ks);
                continue;
            }
            // A parity shard: its generator row times the inverse.
            for (size_t i = 0; i < ks; ++i) {
                unsigned char v = 0;
                // j runs over the data shards: generator row x times column i of d gives the
                // weight of source i. Addition in GF(2^8) is XOR.
                for (size_t j = 0; j < ks; ++j) v ^= gf_mul(d[ks * j + i], encode_coeff[ks * x + j]);
                row[i] = v;
            }
        }
        ec_init_tables(kk, nerrs, c.get(), tables.get());
        decode_tbls = tables.release();
        // From here the cache owns the table; decode_tbls stays usable because the cache stores
        // this very pointer.
        tcache.putDecodingTableToCache(signature, decode_tbls, matrixtype, kk,
                                       static_cast<int>(m));
    }
    ec_encode_data(blocksize, kk, nerrs, decode_tbls, recover_source, recover_target);
    return 0;
}

int ErasureCodeIsaDefault::parse() {
    // The requested values are kept because the limits below may lower k and m, while the k+m
    // check and its message use the request.
    const unsigned k0 = k;
    const unsigned m0 = m;
    if (sanity_check_k_m(k, m) != 0) {
        TEVO_LOG(common_logger, error, "k or m invalid, k=" << k << " m=" << m);
        return -EINVAL;
    }
    int err = 0;
    if (matrixtype == kVandermonde) {
        // Beyond these the Vandermonde construction is no longer MDS.
        if (k > 32) {
            TEVO_LOG(common_logger, error,
                     "Vandermonde: k=" << k
                                       << " should be less than 33 to guarantee an MDS codec:"
                                       << " revert to k=32");
            k = 32;
            err = -EINVAL;
        }
        if (m > 4) {
            TEVO_LOG(common_logger, error,
                     "Vandermonde: m=" << m << " should be less than 5 to guarantee an MDS codec:"
                                       << " revert to m=4");
            m = 4;
            err = -EINVAL;
        }
        // Tested on the values lowered above, so a request of 40+6 has become 32+4 and is reported
        // here a third time.
        if (m == 4 && k > 21) {
            TEVO_LOG(common_logger, error,
                     "Vandermonde: k=" << k << " should be less than 22 to guarantee an MDS"
                                       << " codec with m=4: revert to k=21");
            k = 21;
            err = -EINVAL;
        }
    }
    // Also keeps every source table of the kernels within its bounds.
    if (uint64_t{k0} + m0 > kErasureCodeIsaMaxChunks) {
        // 4294967295 + 2 would wrap to 1 in 32 bits and pass, hence the 64-bit sum.
        TEVO_LOG(common_logger, error,
                 "k+m=" << uint64_t{k0} + m0 << " should be at most " << kErasureCodeIsaMaxChunks
                        << ", k=" << k0 << " m=" << m0);
        err = -EINVAL;
    }
    // Lowered values still count as an error, so init skips prepare and the factory hands out no
    // code.
    return err;
}

void ErasureCodeIsaDefault::prepare() {
    TEVO_CHECK((matrixtype == kVandermonde) || (matrixtype == kCauchy));
    const int kk = static_cast<int>(k);
    const int mm = static_cast<int>(m);
    const size_t ks = k;
    const size_t ns = k + m;
    unsigned char** tables = tcache.getEncodingTableNoLock(matrixtype, kk, mm);
    unsigned char** coeff = tcache.getEncodingCoefficientNoLock(matrixtype, kk, mm);

    if (*coeff == nullptr) {
        TEVO_LOG(common_logger, debug, "[ cache tables ] creating coeff for k=" << k << " m=" << m);
        unsigned char* matrix = AllocTable(ks * ns);
        if (matrixtype == kVandermonde) {
            // The second argument counts the rows of the whole matrix, identity included, so it is
            // k+m and not m.
            gf_gen_rs_matrix(matrix, kk + mm, kk);
        } else {
            gf_gen_cauchy1_matrix(matrix, kk + mm, kk);
        }
        // The returned pointer must be used, not matrix, because the cache frees a different
        // buffer that arrives for a filled slot.
        encode_coeff = tcache.setEncodingCoefficient(matrixtype, kk, mm, matrix);
    } else {
        encode_coeff = *coeff;
    }

    if (*tables == nullptr) {
        TEVO_LOG(common_logger, debug,
                 "[ cache tables ] creating tables for k=" << k << " m=" << m);
        unsigned char* tbls = AllocTable(32 * ks * ns);
        // Skips the k identity rows: for 4+2 the parity rows start at byte 16 and fill 32*4*2 =
        // 256 bytes of tables.
        ec_init_tables(kk, mm, &encode_coeff[ks * ks], tbls);
        encode_tbls = tcache.setEncodingTable(matrixtype, kk, mm, tbls);
    } else {
        encode_tbls = *tables;
    }
}

// ---------------------------------------------------------------- ErasureCodePluginIsa

int ErasureCodePluginIsa::factory(const std::string& technique, uint32_t k, uint32_t m,
                                  ErasureCodeInterfaceRef* out) {
    int matrix = ErasureCodeIsaDefault::kVandermonde;
    if (technique == "cauchy") {
        matrix = ErasureCodeIsaDefault::kCauchy;
    } else {
        TEVO_CHECK(technique == "reed_sol_van");
    }
    // The code keeps a reference to tcache, so the plugin must outlive it.
    auto code = std::make_shared<ErasureCodeIsaDefault>(tcache, matrix, k, m);
    const int r = code->init();
    if (r != 0) return r;
    *out = std::move(code);
    return 0;
}

}  // namespace moruk::tevo::common
