// Coefficient matrices and ISA-L multiplication tables, built once per
// (matrix type, k, m) and decoding pattern and kept until the cache goes.
// Each "isa" plugin object owns one; every buffer is malloc'ed by the codec,
// handed over, and freed here exactly once. No lock: a cache and the codes
// that use it belong to one thread.
#pragma once

#include <map>
#include <string>
#include <tuple>

namespace moruk::tevo::common {

class ErasureCodeIsaTableCache {
public:
    enum { kVandermonde = 0, kCauchy = 1 };

    ErasureCodeIsaTableCache() = default;
    ErasureCodeIsaTableCache(const ErasureCodeIsaTableCache&) = delete;
    ErasureCodeIsaTableCache& operator=(const ErasureCodeIsaTableCache&) = delete;
    virtual ~ErasureCodeIsaTableCache();

    // The slot of the key (created empty on first use): k*(k+m) bytes,
    // identity rows first, then the m parity rows.
    unsigned char** getEncodingCoefficient(int matrix, int k, int m);
    unsigned char** getEncodingCoefficientNoLock(int matrix, int k, int m);
    // First stored wins: a later buffer is freed and the stored one returned.
    unsigned char* setEncodingCoefficient(int matrix, int k, int m, unsigned char* ec_in);

    // The slot of the key: 32*k*(k+m) bytes, the first 32*k*m filled.
    unsigned char** getEncodingTable(int matrix, int k, int m);
    unsigned char** getEncodingTableNoLock(int matrix, int k, int m);
    unsigned char* setEncodingTable(int matrix, int k, int m, unsigned char* ec_in_table);

    // Decoding tables by erasure signature ("+0+2+3+4-1": sources, then the
    // missing shards). On a miss *table is left as it was.
    bool getDecodingTableFromCache(std::string& signature, unsigned char*& table, int matrix,
                                   int k, int m);
    void putDecodingTableToCache(std::string& signature, unsigned char*& table, int matrix,
                                 int k, int m);
    // Number of decoding tables of a matrix type.
    int getDecodingTableCacheSize(int matrix);

private:
    using Key = std::tuple<int, int, int>;
    static unsigned char* setFirst(std::map<Key, unsigned char*>& store, const Key& key,
                                   unsigned char* buffer);

    std::map<Key, unsigned char*> encoding_coefficient_;
    std::map<Key, unsigned char*> encoding_table_;
    std::map<Key, std::map<std::string, unsigned char*>> decoding_tables_;
};

}  // namespace moruk::tevo::common
