/*
 * Keeps a bit array in one block laid out as a capacity word, the bit words and a sentinel word.
 * Create and resize set up that layout; set refuses and clear ignores bits past the capacity, so
 * the unused bits of the last word stay 0. Both searches rely on this and scan word by word
 * without a bounds check.
 */
#include "utcp/config/bit_array.h"

#include <cstdlib>
#include <cstring>

namespace {

// Binary 10 has both a set and a clear bit, so one word ends both searches.
constexpr uint64_t kSentinel = 2;

// 0 gives 0 words, 64 gives 1 and 65 gives 2; 64-bit math keeps the + 63 from wrapping near the
// top of the range.
uint64_t WordCount(uint32_t capacity) { return (uint64_t{capacity} + 63) / 64; }

// The capacity sits in the first word so that the bit words stay aligned.
uint64_t* Words(jxtcp_bit_array* a) { return reinterpret_cast<uint64_t*>(a) + 1; }
const uint64_t* Words(const jxtcp_bit_array* a) { return reinterpret_cast<const uint64_t*>(a) + 1; }
uint32_t& Capacity(jxtcp_bit_array* a) { return *reinterpret_cast<uint32_t*>(a); }

// The 2 extra words are the capacity and the sentinel: 100 bits take 4 words, 32 bytes.
size_t BlockSize(uint32_t capacity) { return (WordCount(capacity) + 2) * sizeof(uint64_t); }

}  // namespace

jxtcp_bit_array* jxtcp_bit_array_create(uint32_t capacity) {
    auto* a = static_cast<jxtcp_bit_array*>(calloc(1, BlockSize(capacity)));
    if (a == nullptr) return nullptr;
    Capacity(a) = capacity;
    Words(a)[WordCount(capacity)] = kSentinel;
    return a;
}

int jxtcp_bit_array_resize(jxtcp_bit_array** array, uint32_t capacity) {
    if (array == nullptr || *array == nullptr) return -22;
    // Read before realloc, which may free the old block.
    uint32_t old = jxtcp_bit_array_capacity(*array);
    uint64_t old_words = WordCount(old), new_words = WordCount(capacity);
    auto* a = static_cast<jxtcp_bit_array*>(realloc(*array, BlockSize(capacity)));
    if (a == nullptr) return -12;
    uint64_t* w = Words(a);
    if (new_words > old_words) {
        // Also wipes the old sentinel, which now lies among the bit words.
        memset(w + old_words, 0, (new_words - old_words) * sizeof(uint64_t));
    } else if (capacity < old && capacity % 64 != 0) {
        // From 100 down to 70 bits, word 1 keeps bits 0 to 5; a later growth then finds zeros.
        w[new_words - 1] &= (uint64_t{1} << (capacity % 64)) - 1;
    }
    w[new_words] = kSentinel;
    Capacity(a) = capacity;
    *array = a;
    return 0;
}

void jxtcp_bit_array_free(jxtcp_bit_array** array) {
    if (array == nullptr) return;
    free(*array);
    *array = nullptr;
}

uint32_t jxtcp_bit_array_capacity(const jxtcp_bit_array* array) {
    return *reinterpret_cast<const uint32_t*>(array);
}

int jxtcp_bit_array_get(const jxtcp_bit_array* array, uint32_t bit) {
    if (bit >= jxtcp_bit_array_capacity(array)) return 0;
    return (Words(array)[bit / 64] >> (bit % 64)) & 1;
}

int jxtcp_bit_array_set(jxtcp_bit_array* array, uint32_t bit) {
    if (bit >= jxtcp_bit_array_capacity(array)) return -22;
    Words(array)[bit / 64] |= uint64_t{1} << (bit % 64);
    return 0;
}

void jxtcp_bit_array_clear(jxtcp_bit_array* array, uint32_t bit) {
    if (bit >= jxtcp_bit_array_capacity(array)) return;
    Words(array)[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

int64_t jxtcp_bit_array_find_first_set(const jxtcp_bit_array* array, uint32_t from) {
    uint32_t cap = jxtcp_bit_array_capacity(array);
    if (from >= cap) return -1;
    const uint64_t* w = Words(array);
    uint64_t i = from / 64;
    uint64_t word = w[i] & (~uint64_t{0} << (from % 64));
    // The sentinel has a set bit, so the scan ends there at the latest.
    while (word == 0) word = w[++i];
    uint64_t bit = i * 64 + __builtin_ctzll(word);
    // An empty array of 100 bits stops in sentinel word 2 at bit 129, which is past the capacity.
    return bit >= cap ? -1 : static_cast<int64_t>(bit);
}

uint32_t jxtcp_bit_array_find_first_clear(const jxtcp_bit_array* array, uint32_t from) {
    uint32_t cap = jxtcp_bit_array_capacity(array);
    if (from >= cap) return cap;
    const uint64_t* w = Words(array);
    uint64_t i = from / 64;
    uint64_t word = ~w[i] & (~uint64_t{0} << (from % 64));
    // Bits past the capacity are 0 and the sentinel has clear bits.
    while (word == 0) word = ~w[++i];
    uint64_t bit = i * 64 + __builtin_ctzll(word);
    // With all 64 bits set the scan stops at the sentinel's clear bit 0, position 64, the
    // capacity.
    return bit >= cap ? cap : static_cast<uint32_t>(bit);
}
