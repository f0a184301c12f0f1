// XOR kernels of single-parity codes: the parity of k shards is their byte-wise
// XOR, and so is any one missing shard of the k others.
#pragma once

#include <cstdint>

namespace moruk::tevo::common {

// One 16-byte vector word, the unit of vector_xor.
typedef uint64_t vector_op_t __attribute__((vector_size(16)));

// Word size of vector_xor and the alignment every vector path needs.
constexpr unsigned EC_ISA_VECTOR_OP_WORDSIZE = 16;
// Bytes per step of region_sse2_xor.
constexpr unsigned EC_ISA_VECTOR_SSE2_WORDSIZE = 64;
// Most sources region_sse2_xor takes (its local source table).
constexpr int EC_ISA_VECTOR_SSE2_MAX_SOURCES = 256;

// parity = XOR of the first size bytes of the src_size regions of src. Takes
// the SSE2 kernel (tevo_arch_intel_sse2) or the 16-byte word loop when every
// address is 16-byte aligned, and bytes for the rest. parity overlaps no source
// and is never read.
void region_xor(unsigned char** src, unsigned char* parity, int src_size, unsigned size);
// 16-byte aligned regions, size a multiple of 64, at most 256 sources;
// non-temporal stores, fenced before it returns.
void region_sse2_xor(char** src, char* parity, int src_size, unsigned size);
// XORs the 16-byte aligned words [cw, ew) into the words from dw on.
void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew);
// XORs the bytes [cw, ew) into the bytes from dw on.
void byte_xor(unsigned char* cw, unsigned char* dw, unsigned char* ew);

}  // namespace moruk::tevo::common
