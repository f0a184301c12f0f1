/*
 * Checks the string helpers mostly through tables of input and expected result, one loop per
 * table, with SCOPED_TRACE or a message naming the failing input. Helpers that write into their
 * argument get a fresh writable copy for each table row. Errors are compared with literal numbers
 * such as -22 and -34 or with the errno names, and the signed 64-bit limit is tried on both sides.
 */
#include "utcp/base/string_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits a writable copy until the tokenizer clears pos. The first call is made whatever the text
// holds, which is why an empty text gives one empty token and not none.
std::vector<std::string> Tokens(std::string text, const char* delim) {
    std::vector<std::string> out;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char* pos = buf.data();
    while (pos != nullptr) out.emplace_back(utcp_strsepq(&pos, delim));
    return out;
}

}  // namespace

TEST(UtcpStringTest, Strsepq) {
    struct Case {
        const char* text;
        const char* delim;
        std::vector<std::string> tokens;
    };
    // In the first row the quotes open in the middle of a token, so b and c d join into bc d and
    // the space inside does not split.
    const Case cases[] = {
        {"a b\"c d\"", " ", {"a", "bc d"}},
        {"a   b  ", " ", {"a", "b"}},
        {"key=value", "=", {"key", "value"}},
        {"'a b' \"c'd\"", " ", {"a b", "c'd"}},
        // A backslash outside quotes takes a delimiter or a quote as it is.
        {"a\\ b c", " ", {"a b", "c"}},
        {"\\\"x\\\" y", " ", {"\"x\"", "y"}},
        // Inside double quotes too; inside single quotes it is an ordinary byte.
        {"\"a\\\"b\" c", " ", {"a\"b", "c"}},
        {"'a\\b' c", " ", {"a\\b", "c"}},
        // A line end ends the text.
        {"a b\nc d", " ", {"a", "b"}},
        {"a \nb", " ", {"a"}},
        {"", " ", {""}},
        {"\"unclosed quote", " ", {"unclosed quote"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Tokens(c.text, c.delim), c.tokens);
    }
    // A null position is the state after the last token; a further call has to return null.
    char* none = nullptr;
    EXPECT_EQ(utcp_strsepq(&none, " "), nullptr);
}

TEST(UtcpStringTest, TrimChompLowerAndPad) {
    struct TrimCase {
        const char *in, *out;
    };
    for (const TrimCase& c : {TrimCase{"  a b \t\n", "a b"}, TrimCase{"x", "x"},
                              TrimCase{"   ", ""}, TrimCase{"", ""}, TrimCase{"\tlead", "lead"}}) {
        // data() of a std::string is writable and zero-terminated; the helpers shorten the text
        // but not the string's size, hence the C string comparison.
        std::string buf = c.in;
        EXPECT_STREQ(utcp_str_trim(buf.data()), c.out) << c.in;
    }
    struct ChompCase {
        const char *in, *out;
        size_t removed;
    };
    for (const ChompCase& c : {ChompCase{"line\r\n", "line", 2}, ChompCase{"a\n\n\r", "a", 3},
                               ChompCase{"a\nb", "a\nb", 0}, ChompCase{"", "", 0}}) {
        std::string buf = c.in;
        EXPECT_EQ(utcp_str_chomp(buf.data()), c.removed) << c.in;
        EXPECT_STREQ(buf.c_str(), c.out);
    }
    std::string lower = "MiXeD 12";
    EXPECT_STREQ(utcp_strlwr(lower.data()), "mixed 12");

    // Two bytes longer than the len of 6 passed below, so the z bytes left at the end show that
    // nothing past len is written.
    char field[8];
    memset(field, 'z', sizeof(field));
    utcp_strcpy_pad(field, "abc", 6, ' ');
    EXPECT_EQ(std::string(field, 8), "abc   zz");
    utcp_strcpy_pad(field, "abcdefghij", 6, ' ');
    EXPECT_EQ(std::string(field, 8), "abcdefzz");
    EXPECT_EQ(utcp_strlen_pad("abc   ", 6, ' '), 3u);
    EXPECT_EQ(utcp_strlen_pad("      ", 6, ' '), 0u);
    EXPECT_EQ(utcp_strlen_pad("ab c", 4, ' '), 4u);
    EXPECT_EQ(utcp_strlen_pad("", 0, ' '), 0u);
}

TEST(UtcpStringTest, ParseIpAddr) {
    struct Case {
        const char* text;
        int rc;
        const char *host, *port;
    };
    const Case cases[] = {
        {"[::1]:80", 0, "::1", "80"},
        {"[::1]", 0, "::1", nullptr},
        {"[::1]:", 0, "::1", nullptr},
        {"10.0.0.1", 0, "10.0.0.1", nullptr},
        {"10.0.0.1:5260", 0, "10.0.0.1", "5260"},
        {"[::1", -22, nullptr, nullptr},
        {"[::1]x80", -22, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The splitter puts zero bytes over the bracket and the colon, so it works on a copy.
        std::string buf = c.text;
        char *host = nullptr, *port = nullptr;
        ASSERT_EQ(utcp_parse_ip_addr(buf.data(), &host, &port), c.rc);
        // After an error host may already be set, as for [::1]x80, so the outputs are not
        // compared.
        if (c.rc != 0) continue;
        EXPECT_STREQ(host, c.host);
        if (c.port == nullptr) {
            EXPECT_EQ(port, nullptr);
        } else {
            EXPECT_STREQ(port, c.port);
        }
    }
    char *host, *port;
    EXPECT_EQ(utcp_parse_ip_addr(nullptr, &host, &port), -22);
}

TEST(UtcpStringTest, ParseCapacity) {
    struct Case {
        const char* text;
        int rc;
        uint64_t value;
        bool prefix;
    };
    // 17179869184 is 2^34, which G would turn into 2^64, one past the largest value. The row of
    // nines already overflows before a suffix is looked at.
    const Case cases[] = {
        {"4k", 0, 4096, true},
        {"4K", 0, 4096, true},
        {"3m", 0, 3ULL << 20, true},
        {"2G", 0, 2ULL << 30, true},
        {"123", 0, 123, false},
        {"4x", -22, 0, false},
        {"4kb", -22, 0, false},
        {"k", -22, 0, false},
        {"", -22, 0, false},
        {"-1", -22, 0, false},
        {"99999999999999999999", -ERANGE, 0, false},
        {"17179869184G", -ERANGE, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        bool prefix = false;
        ASSERT_EQ(utcp_parse_capacity(c.text, &value, &prefix), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(prefix, c.prefix);
        }
    }
}

TEST(UtcpStringTest, Strtol) {
    struct Case {
        const char* text;
        int base;
        long long value;
    };
    // The last two rows are 2^63 - 1, which fits, and 2^63, which overflows. The -5 row returns
    // -34 since negative numbers are refused as out of range.
    const Case cases[] = {
        {"12", 10, 12},
        {"0x1f", 16, 31},
        {"12ab", 10, -22},
        {"-5", 10, -34},
        {"", 10, -22},
        {"abc", 10, -22},
        {"9223372036854775807", 10, 9223372036854775807LL},
        {"9223372036854775808", 10, -34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utcp_strtol(c.text, c.base), static_cast<long>(c.value));
        EXPECT_EQ(utcp_strtoll(c.text, c.base), c.value);
    }
    EXPECT_EQ(utcp_strtoll(nullptr, 10), -22);
    // Base 99 is refused by strtol itself through errno, unlike the rows above, where errno stays
    // 0 or is ERANGE.
    EXPECT_EQ(utcp_strtol("1", 99), -EINVAL);
}

TEST(UtcpStringTest, FormattingAndErrors) {
    char* s = utcp_sprintf_alloc("%s-%d", "core", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "core-5");
    free(s);

    char* grown = utcp_sprintf_append_realloc(nullptr, "a%d", 1);
    ASSERT_NE(grown, nullptr);
    grown = utcp_sprintf_append_realloc(grown, ",%s", "bb");
    ASSERT_NE(grown, nullptr);
    grown = utcp_sprintf_append_realloc(grown, "%s", "");
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "a1,bb");
    free(grown);

    char buf[64];
    EXPECT_EQ(utcp_strerror_r(ENOENT, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "No such file or directory");
    EXPECT_EQ(utcp_strerror_r(123456, buf, sizeof(buf)), EINVAL);
    EXPECT_STREQ(buf, "Unknown error 123456");
    // A buffer of 5 holds 4 characters and the zero byte; the cut text is still terminated.
    EXPECT_EQ(utcp_strerror_r(ENOENT, buf, 5), ERANGE);
    EXPECT_STREQ(buf, "No s");
    EXPECT_STREQ(utcp_strerror(EINVAL), "Invalid argument");
    EXPECT_STREQ(utcp_strerror(-7), "Unknown error -7");

    const unsigned char zeros[5] = {0, 0, 0, 0, 0};
    const unsigned char one[5] = {0, 0, 0, 0, 1};
    EXPECT_EQ(utcp_mem_all_zero(zeros, 5), 1);
    EXPECT_EQ(utcp_mem_all_zero(one, 5), 0);
    // The only nonzero byte is at index 4, just outside a length of 4.
    EXPECT_EQ(utcp_mem_all_zero(one, 4), 1);
    EXPECT_EQ(utcp_mem_all_zero(one, 0), 1);
}
