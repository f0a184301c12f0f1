// The byte input of the data-path fuzz programs, read front to back: fixed
// little-endian integers and length-prefixed pieces; what is missing reads
// as zero / empty, so every input is some case. Writer builds the seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A program's answer that its model contradicts: a finding, like a crash.
#define DATAPATH_REQUIRE(cond)                                                              \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "model check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace datapath_fuzz {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }

    uint64_t Uint(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes && left_ > 0; ++i, ++p_, --left_) v |= uint64_t{*p_} << (8 * i);
        return v;
    }
    uint8_t U8() { return static_cast<uint8_t>(Uint(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
    uint64_t U64() { return Uint(8); }

    // Up to n bytes (fewer at the end).
    std::string Bytes(size_t n) {
        if (n > left_) n = left_;
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    std::string Piece8() { return Bytes(U8()); }
    std::string Piece16() { return Bytes(U16()); }
    std::string Rest() { return Bytes(left_); }

private:
    const uint8_t* p_;
    size_t left_;
};

class Writer {
public:
    Writer& Uint(uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Writer& U8(uint64_t v) { return Uint(v, 1); }
    Writer& U16(uint64_t v) { return Uint(v, 2); }
    Writer& U32(uint64_t v) { return Uint(v, 4); }
    Writer& U64(uint64_t v) { return Uint(v, 8); }
    Writer& Bytes(const std::string& s) {
        out_ += s;
        return *this;
    }
    Writer& Piece8(const std::string& s) { return U8(s.size()).Bytes(s); }
    Writer& Piece16(const std::string& s) { return U16(s.size()).Bytes(s); }
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

}  // namespace datapath_fuzz
