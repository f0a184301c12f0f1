// The result byte of a data-path header (`ret`) and the program's error codes.
// Only four failures travel on the wire; every other one arrives as -11840.
#pragma once

#include <cstdint>

namespace moruk::tevo::network {

// Wire byte to program code: 0 -> 0, 1 -> -11840, 2 -> -11801, 3 -> -11836,
// 4 -> -11834, 5..255 -> -11840.
int InnerToExt(uint8_t code);

// Program code (negated or as its magnitude) to wire byte: 0 -> 0,
// +-11801 -> 2, +-11836 -> 3, +-11834 -> 4, anything else -> 1.
uint8_t ExtToInner(int code);

}  // namespace moruk::tevo::network
