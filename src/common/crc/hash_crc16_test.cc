#include "common/crc/hash_crc16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HashCrc16Test, Vectors) {
    struct Case {
        std::string key;
        uint32_t hash;
    };
    for (const Case& c : {Case{"", 0}, Case{"a", 0x7C87}, Case{"ab", 0x7C74FF},
                          Case{"abc", 0x7C749DD6u}, Case{"123456789", 0x869031C3u}}) {
        EXPECT_EQ(hash_crc16(c.key.data(), c.key.size()), c.hash) << c.key;
    }
    // The slot uses all 32 bits.
    EXPECT_EQ(hash_crc16("abc", 3) % 1000, 366u);
    EXPECT_EQ(hash_crc16("abc", 3) % 1024, 0x9DD6u % 1024);
}

// Bit by bit, without the table: CRC-16/XMODEM of the bytes.
uint16_t Crc16Bitwise(const std::string& bytes) {
    uint32_t c = 0;
    for (unsigned char b : bytes) {
        c ^= uint32_t{b} << 8;
        for (int k = 0; k < 8; ++k) c = ((c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1) & 0xFFFFu;
    }
    return static_cast<uint16_t>(c);
}

// What the 32-bit accumulator holds: the CRC-16 of the key in the low half, above it the
// high bytes of the CRC-16 of the key without its last byte and without its last two.
uint32_t Reference(const std::string& key) {
    const size_t n = key.size();
    uint32_t h = Crc16Bitwise(key);
    if (n >= 1) h |= static_cast<uint32_t>(Crc16Bitwise(key.substr(0, n - 1)) >> 8) << 16;
    if (n >= 2) h |= static_cast<uint32_t>(Crc16Bitwise(key.substr(0, n - 2)) >> 8) << 24;
    return h;
}

// Key bytes of 0x80 and above are unsigned: a char that sign-extends changes the slot.
TEST(HashCrc16Test, HighBytes) {
    struct Case {
        std::string key;
        uint32_t hash;  // computed apart from this code
    };
    std::string all_high;
    for (int b = 0x80; b <= 0xFF; ++b) all_high += static_cast<char>(b);
    for (const Case& c : {Case{"\x80", 0x9188}, Case{"\xff", 0x1EF0}, Case{"\x80\xff", 0x910568},
                          Case{"\xfe\x01\x80", 0x0E205AEA}, Case{"key\xe9\xff", 0x70E9E2F7u},
                          Case{"\xc3\xa9t\xc3\xa9", 0xE626A767u}, Case{all_high, 0xF01953E8u}}) {
        EXPECT_EQ(hash_crc16(c.key.data(), c.key.size()), c.hash) << ::testing::PrintToString(c.key);
        EXPECT_EQ(Reference(c.key), c.hash) << ::testing::PrintToString(c.key);
    }
    // Every key of one and two bytes, against the bitwise form.
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(hash_crc16(one.data(), 1), Reference(one)) << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(hash_crc16(two.data(), 2), Reference(two)) << a << " " << b;
        }
    }
}

}  // namespace
