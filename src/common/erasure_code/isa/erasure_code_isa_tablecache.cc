/*
 * Stores encoding matrices, encoding tables and decoding tables in maps keyed by matrix type, k
 * and m, and owns the malloc'ed buffers put into them. The encoding getters hand out the address
 * of a slot, and the matching setters fill it through setFirst, which keeps the buffer stored
 * first. Decoding tables have a second key, the erasure signature, and there the buffer stored
 * last stays.
 */
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <cstdlib>

#include "tevo_log.h"

namespace moruk::tevo::common {

// Slots that were looked up but not filled hold null, which std::free accepts.
ErasureCodeIsaTableCache::~ErasureCodeIsaTableCache() {
    for (auto& [key, buffer] : encoding_coefficient_) std::free(buffer);
    for (auto& [key, buffer] : encoding_table_) std::free(buffer);
    for (auto& [key, tables] : decoding_tables_) {
        for (auto& [signature, table] : tables) std::free(table);
    }
}

unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficient(int matrix, int k, int m) {
    // operator[] inserts a null pointer for a new key. std::map nodes don't move, so the address
    // stays good while other keys are added.
    return &encoding_coefficient_[Key(matrix, k, m)];
}

unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficientNoLock(int matrix, int k,
                                                                       int m) {
    return getEncodingCoefficient(matrix, k, m);
}

// Takes ownership of buffer in both cases, so the caller must go on with the returned pointer.
// Passing the stored buffer again leaves it alone instead of freeing it.
unsigned char* ErasureCodeIsaTableCache::setFirst(std::map<Key, unsigned char*>& store,
                                                  const Key& key, unsigned char* buffer) {
    unsigned char*& slot = store[key];
    if (slot != nullptr) {
        // Every code of one key must use the same buffers.
        if (buffer != slot) std::free(buffer);
        return slot;
    }
    slot = buffer;
    return slot;
}

unsigned char* ErasureCodeIsaTableCache::setEncodingCoefficient(int matrix, int k, int m,
                                                                unsigned char* ec_in) {
    return setFirst(encoding_coefficient_, Key(matrix, k, m), ec_in);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTable(int matrix, int k, int m) {
    return &encoding_table_[Key(matrix, k, m)];
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTableNoLock(int matrix, int k, int m) {
    return getEncodingTable(matrix, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingTable(int matrix, int k, int m,
                                                          unsigned char* ec_in_table) {
    return setFirst(encoding_table_, Key(matrix, k, m), ec_in_table);
}

bool ErasureCodeIsaTableCache::getDecodingTableFromCache(std::string& signature,
                                                         unsigned char*& table, int matrix,
                                                         int k, int m) {
    TEVO_LOG(common_logger, debug, "[ get table    ] = " << signature);
    // find, unlike operator[], adds no entry on a miss, so lookups don't change the count in
    // getDecodingTableCacheSize.
    const auto tables = decoding_tables_.find(Key(matrix, k, m));
    if (tables == decoding_tables_.end()) return false;
    const auto hit = tables->second.find(signature);
    if (hit == tables->second.end()) return false;
    table = hit->second;
    return true;
}

void ErasureCodeIsaTableCache::putDecodingTableToCache(std::string& signature,
                                                       unsigned char*& table, int matrix, int k,
                                                       int m) {
    TEVO_LOG(common_logger, debug, "[ put table    ] = " << signature);
    unsigned char*& slot = decoding_tables_[Key(matrix, k, m)][signature];
    // A second table for a stored signature would otherwise be lost.
    if (slot != nullptr && slot != table) std::free(slot);
    // A pointer fetched earlier for this signature is dangling once another table has replaced it.
    slot = table;
}

int ErasureCodeIsaTableCache::getDecodingTableCacheSize(int matrix) {
    size_t n = 0;
    for (const auto& [key, tables] : decoding_tables_) {
        if (std::get<0>(key) == matrix) n += tables.size();
    }
    return static_cast<int>(n);
}

}  // namespace moruk::tevo::common
