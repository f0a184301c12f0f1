// A growable bit array: one heap block holding the capacity in bits, the
// words of bits and a sentinel word that ends the searches. Bits at or past
// the capacity are always 0.
#pragma once

#include <cstdint>

struct jxtcp_bit_array;

jxtcp_bit_array* jxtcp_bit_array_create(uint32_t capacity);
// 0, -22 for a null reference, -12 when memory runs out (the array is kept).
int jxtcp_bit_array_resize(jxtcp_bit_array** array, uint32_t capacity);
void jxtcp_bit_array_free(jxtcp_bit_array** array);
uint32_t jxtcp_bit_array_capacity(const jxtcp_bit_array* array);
int jxtcp_bit_array_get(const jxtcp_bit_array* array, uint32_t bit);
// 0, or -22 at or past the capacity.
int jxtcp_bit_array_set(jxtcp_bit_array* array, uint32_t bit);
void jxtcp_bit_array_clear(jxtcp_bit_array* array, uint32_t bit);
// The first set bit at or after from, or -1.
int64_t jxtcp_bit_array_find_first_set(const jxtcp_bit_array* array, uint32_t from);
// The first clear bit at or after from; the capacity or more means none.
uint32_t jxtcp_bit_array_find_first_clear(const jxtcp_bit_array* array, uint32_t from);
