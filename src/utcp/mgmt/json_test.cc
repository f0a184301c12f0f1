/*
 * Checks the JSON parser, the converters and the buffered writer against exact result codes, then
 * sends mutated seeds through the fuzz entry point. Many parser and converter tests share a helper
 * that counts the values first and stores them in a second pass; the values point into the text
 * kept beside them. Writer tests gather output in a sink that records the size of each delivery
 * and can make one fail. Ending a writer delivers what is still buffered, so output text is
 * compared only after that call.
 */
#include "utcp/mgmt/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utcp/mgmt/json_fuzz.h"

namespace {

// The start pointers in values refer to the buffer of text, so text has to stay alive and
// unchanged while they are read. When parsing fails, rc holds the error code and values stays
// empty, which is why tests check rc before indexing.
struct Parsed {
    ssize_t rc = 0;
    size_t end = 0;  // offset of the end pointer
    std::string text;
    std::vector<utcp_json_val> values;
};

// Counts first, then stores into an array of exactly that size (plus an
// INVALID sentinel), as the server does.
Parsed Parse(const std::string& text, uint32_t flags = 0) {
    Parsed p;
    p.text = text;
    void* end = nullptr;
    // This pass leaves out the in-place flag so that the second one still finds the original
    // escapes. The end pointer is subtracted without a null check, so the parser has to set it on
    // failure too, as it does with offset 0 for an empty text.
    p.rc = utcp_json_parse(p.text.data(), p.text.size(), nullptr, 0, &end, flags);
    p.end = static_cast<size_t>(static_cast<char*>(end) - p.text.data());
    if (p.rc > 0) {
        // The sentinel lies outside the capacity passed below: for 13 values the vector has 14
        // slots and the parser is told 13.
        p.values.assign(static_cast<size_t>(p.rc) + 1, utcp_json_val{nullptr, 0, UTCP_JSON_T_INVALID});
        const ssize_t again = utcp_json_parse(p.text.data(), p.text.size(), p.values.data(),
                                              static_cast<size_t>(p.rc), nullptr, flags | UTCP_JSON_PARSE_IN_PLACE);
        EXPECT_EQ(again, p.rc) << text;
    }
    return p;
}

std::string Str(const utcp_json_val& v) { return std::string(v.start, v.len); }

// Values lie flat in document order. The length of an opening bracket counts the values between it
// and its closing one, so a container at index i closes at i + len + 1: the array at 2 with length
// 6 closes at 9. For the other kinds the length is in bytes, as in 4 for null.
TEST(UtcpJsonParseTest, ThirteenValueLayout) {
    Parsed p = Parse(R"({"a":[1,2,{"b":null}],"c":"x"})");
    ASSERT_EQ(p.rc, 13);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {UTCP_JSON_T_OBJECT_BEGIN, 11}, {UTCP_JSON_T_NAME, 1},       {UTCP_JSON_T_ARRAY_BEGIN, 6},
        {UTCP_JSON_T_NUMBER, 1},        {UTCP_JSON_T_NUMBER, 1},     {UTCP_JSON_T_OBJECT_BEGIN, 2},
        {UTCP_JSON_T_NAME, 1},          {UTCP_JSON_T_NULL, 4},       {UTCP_JSON_T_OBJECT_END, 1},
        {UTCP_JSON_T_ARRAY_END, 1},     {UTCP_JSON_T_NAME, 1},       {UTCP_JSON_T_STRING, 1},
        {UTCP_JSON_T_OBJECT_END, 1},
    };
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(p.values[i].type, want[i].first) << i;
        EXPECT_EQ(p.values[i].len, want[i].second) << i;
    }
    EXPECT_EQ(*p.values[0].start, '{');
    EXPECT_EQ(Str(p.values[1]), "a");
    EXPECT_EQ(Str(p.values[11]), "x");
    // Unlike the len field, this counts the slots a value takes up, both brackets included: 11 + 2
    // = 13 for the object, 1 for a number.
    EXPECT_EQ(utcp_json_val_len(&p.values[0]), 13u);
    EXPECT_EQ(utcp_json_val_len(&p.values[3]), 1u);
    EXPECT_EQ(utcp_json_val_len(nullptr), 0u);
    // Walks: names of the object, elements of the array.
    EXPECT_EQ(utcp_json_object_first(&p.values[0]), &p.values[1]);
    // Stepping from a name skips its whole value: from "a" at 1 over the array at 2 to 9, landing
    // on "c" at 10. When the step meets a closing bracket the walk ends with null, as the next
    // line shows.
    EXPECT_EQ(utcp_json_next(&p.values[1]), &p.values[10]);
    EXPECT_EQ(utcp_json_next(&p.values[10]), nullptr);
    EXPECT_EQ(utcp_json_array_first(&p.values[2]), &p.values[3]);
    EXPECT_EQ(utcp_json_next(&p.values[4]), &p.values[5]);
    // The inner object fills slots 5 to 8, so the step lands on the array's closing bracket at 9.
    EXPECT_EQ(utcp_json_next(&p.values[5]), nullptr);
    EXPECT_EQ(utcp_json_array_first(&p.values[0]), nullptr);
}

// The parser's edge cases: results and where the end pointer stops.
TEST(UtcpJsonParseTest, EdgeCases) {
    // Nesting may reach 64 levels. With 65 brackets the parser stops at the one it cannot open,
    // offset 64; with 64 it returns 128 values, one for each bracket.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    struct Case {
        const char* name;
        std::string text;
        uint32_t flags;
        ssize_t rc;
        ssize_t end;  // -1: not checked
    };
    // A text is incomplete while more bytes could still make it valid, so "[tr" waits but "[tx" is
    // invalid at the start of the literal. After a complete value the end pointer passes
    // whitespace but stops at a comment: 15 is the first slash of "// after". A leading zero is a
    // whole number by itself, so "007" yields one value ending at 1, while in "[007]" the second
    // zero at offset 2 is an error.
    const Case cases[] = {
        {"empty", "", 0, UTCP_JSON_PARSE_INCOMPLETE, 0},
        {"only space", " \t\r\n", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"array open after two", "[1,2", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"name and colon", R"({"a":)", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"inside a string", R"(["ab)", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"inside an escape", R"(["\u12)", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"literal cut", "[tr", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"literal wrong", "[tx", 0, UTCP_JSON_PARSE_INVALID, 1},
        {"trailing comma", "[1,2,]", 0, UTCP_JSON_PARSE_INVALID, 5},
        {"object of a comma", "{,}", 0, UTCP_JSON_PARSE_INVALID, 1},
        {"close without open", "]", 0, UTCP_JSON_PARSE_INVALID, 0},
        {"mismatched close", "[1}", 0, UTCP_JSON_PARSE_INVALID, 2},
        {"name without colon", R"({"a" 1})", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"number name", R"({1:2})", 0, UTCP_JSON_PARSE_INVALID, 1},
        {"empty containers", "[{},[]]", 0, 6, 7},
        {"depth 64", deep64, 0, 128, 128},
        {"depth 65", deep65, 0, UTCP_JSON_PARSE_TOO_DEEP, 64},
        {"back to back", R"({"a":1} {"b":2})", 0, 4, 8},
        {"text then junk", "1 x", 0, 1, 2},
        {"high surrogate then letter", R"("\uD83Da")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"high surrogate then other escape", R"("\uD83D\n")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"high surrogate then high", R"("\uD83D\uD83D")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"lone low surrogate", R"("\uDE00")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"high surrogate at the end", R"("\uD83D)", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"unknown escape", R"("\x")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"bad hex", R"("\u12G4")", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"control byte", "\"a\tb\"", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"comments allowed", "[1,/* two */2] // after\n", UTCP_JSON_PARSE_COMMENTS, 4, 15},
        {"comments refused", "[1,/* two */2]", 0, UTCP_JSON_PARSE_INVALID, 3},
        {"comment before", "// first\n [1]", UTCP_JSON_PARSE_COMMENTS, 3, 13},
        {"unterminated block", "[1 /* two", UTCP_JSON_PARSE_COMMENTS, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"unterminated line", "// one", UTCP_JSON_PARSE_COMMENTS, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"slash alone", "[1 /x]", UTCP_JSON_PARSE_COMMENTS, UTCP_JSON_PARSE_INVALID, 3},
        {"007 in an array", "[007]", 0, UTCP_JSON_PARSE_INVALID, 2},
        {"007 alone", "007", 0, 1, 1},
        {"lone minus", "-", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"minus letter", "-a", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"1.e5", "1.e5", 0, UTCP_JSON_PARSE_INVALID, -1},
        {"1. at the end", "1.", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"1e+ at the end", "1e+", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
        {"number to the end", "-12.5e-3", 0, 1, 8},
        {"number in an open array", "[12", 0, UTCP_JSON_PARSE_INCOMPLETE, -1},
    };
    // Each row also runs the storing pass when the count is positive, so both passes have to agree
    // on these texts.
    for (const Case& c : cases) {
        Parsed p = Parse(c.text, c.flags);
        EXPECT_EQ(p.rc, c.rc) << c.name;
        // The guard keeps -1 from turning into a huge unsigned offset.
        if (c.end >= 0) {
            EXPECT_EQ(p.end, static_cast<size_t>(c.end)) << c.name;
        }
    }
}

// The pair gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. The twelve bytes
// of escapes shrink to four at the same place, so start still lies just after the opening quote.
TEST(UtcpJsonParseTest, SurrogatesDecodeInPlaceAndEscapesCount) {
    Parsed p = Parse(R"("\uD83D\uDE00")");
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(p.values[0].len, 4u);
    EXPECT_EQ(Str(p.values[0]), "\xF0\x9F\x98\x80");
    EXPECT_EQ(p.values[0].start, p.text.data() + 1);

    p = Parse(R"(["a\n\u00e9\u0000\/"])");
    ASSERT_EQ(p.rc, 3);
    // The explicit 6 is needed because the expected bytes contain a zero: a, newline, two bytes of
    // é, the zero and the slash.
    EXPECT_EQ(Str(p.values[1]), std::string("a\n\xC3\xA9\0/", 6));
    char* dup = utcp_json_strdup(&p.values[1]);
    EXPECT_EQ(dup, nullptr);  // holds a NUL byte
    // Without in-place decoding the length is the decoded one all the same.
    std::string t = R"("a\nb")";
    utcp_json_val v;
    ASSERT_EQ(utcp_json_parse(t.data(), t.size(), &v, 1, nullptr, 0), 1);
    // Four source bytes between the quotes decode to three, and the text is left as it was. A
    // caller that parses without the in-place flag therefore cannot use len as the number of
    // source bytes.
    EXPECT_EQ(v.len, 3u);
    EXPECT_EQ(t, R"("a\nb")");
}

TEST(UtcpJsonParseTest, StrictUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        ssize_t rc;
    };
    // Overlong forms spell a character with more bytes than it needs, such as C0 80 for U+0000.
    // The range limits are tested on both sides: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80
    // would be U+110000 and fails.
    const Case cases[] = {
        {"two bytes", "\xC2\xA9", 1},
        {"three bytes", "\xE2\x82\xAC", 1},
        {"four bytes", "\xF0\x9F\x98\x80", 1},
        {"highest", "\xF4\x8F\xBF\xBF", 1},
        {"overlong two (C0)", "\xC0\x80", UTCP_JSON_PARSE_INVALID},
        {"overlong two (C1)", "\xC1\xBF", UTCP_JSON_PARSE_INVALID},
        {"overlong three", "\xE0\x80\xAF", UTCP_JSON_PARSE_INVALID},
        {"overlong four", "\xF0\x8F\xBF\xBF", UTCP_JSON_PARSE_INVALID},
        {"surrogate D800", "\xED\xA0\x80", UTCP_JSON_PARSE_INVALID},
        {"surrogate DFFF", "\xED\xBF\xBF", UTCP_JSON_PARSE_INVALID},
        {"above U+10FFFF", "\xF4\x90\x80\x80", UTCP_JSON_PARSE_INVALID},
        {"lead F5", "\xF5\x80\x80\x80", UTCP_JSON_PARSE_INVALID},
        {"lead FF", "\xFF", UTCP_JSON_PARSE_INVALID},
        {"lone continuation", "\x80", UTCP_JSON_PARSE_INVALID},
        {"truncated two", "\xC2", UTCP_JSON_PARSE_INVALID},
        {"truncated three", "\xE2\x82", UTCP_JSON_PARSE_INVALID},
        {"truncated four", "\xF0\x9F\x98", UTCP_JSON_PARSE_INVALID},
        {"continuation wanted", "\xE2\x41\x41", UTCP_JSON_PARSE_INVALID},
    };
    for (const Case& c : cases) {
        // Inside a string, followed by its closing quote: a truncated
        // sequence meets the quote.
        EXPECT_EQ(Parse("\"" + c.bytes + "\"").rc, c.rc) << c.name;
        // As a name, a good sequence gives four values: the opening brace, the name, the number
        // and the closing brace. Error codes are expected unchanged.
        EXPECT_EQ(Parse("{\"" + c.bytes + "\":1}").rc, c.rc == 1 ? 4 : c.rc) << c.name << " as a name";
    }
    // A sequence cut by the end of the input waits for more.
    EXPECT_EQ(Parse("\"\xE2\x82").rc, UTCP_JSON_PARSE_INCOMPLETE);
}

// The twelve values are the six brackets, the name and five scalars. Passing a null array with
// capacity 0 is how a caller learns the size to allocate.
TEST(UtcpJsonParseTest, FirstPassWithoutArrayGivesTheCount) {
    std::string t = R"([1,{"k":[true,false]},"s",null])";
    const ssize_t n = utcp_json_parse(t.data(), t.size(), nullptr, 0, nullptr, 0);
    ASSERT_EQ(n, 12);
    // A short array stores what fits and still counts everything.
    std::vector<utcp_json_val> few(3);
    EXPECT_EQ(utcp_json_parse(t.data(), t.size(), few.data(), few.size(), nullptr, 0), n);
    EXPECT_EQ(few[0].type, UTCP_JSON_T_ARRAY_BEGIN);
    // This length is known only at the closing bracket, long after the three slots are full, yet
    // slot 0 must still receive it: 12 values less the two outer brackets is 10.
    EXPECT_EQ(few[0].len, 10u);
    EXPECT_EQ(few[2].type, UTCP_JSON_T_OBJECT_BEGIN);
    std::vector<utcp_json_val> all(static_cast<size_t>(n));
    EXPECT_EQ(utcp_json_parse(t.data(), t.size(), all.data(), all.size(), nullptr, 0), n);
    EXPECT_EQ(all[11].type, UTCP_JSON_T_ARRAY_END);
}

// Conversion works on the numeric value, not the spelling: 6.5536e4 is 65536, which fits 32 bits
// but not 16. A fraction such as 1.5 or a value outside the type gives -34. Zero depends on its
// form: 0 fits all four types, -0 only the signed one, and 0.0 none.
TEST(UtcpJsonConvertTest, NumbersForEachType) {
    struct Row {
        const char* text;
        int u16_rc;
        uint16_t u16;
        int i32_rc;
        int32_t i32;
        int u32_rc;
        uint32_t u32;
        int u64_rc;
        uint64_t u64;
    };
    // Each pair is a result code and the expected number; where the code is -34 the number is a
    // filler and is not compared. The huge exponents make sure that exponent arithmetic does not
    // wrap around into a plausible result.
    const Row rows[] = {
        {"65535", 0, 65535, 0, 65535, 0, 65535, 0, 65535},
        {"65536", -34, 0, 0, 65536, 0, 65536, 0, 65536},
        {"6.5536e4", -34, 0, 0, 65536, 0, 65536, 0, 65536},
        {"1e2", 0, 100, 0, 100, 0, 100, 0, 100},
        {"1.5", -34, 0, -34, 0, -34, 0, -34, 0},
        {"10.0", 0, 10, 0, 10, 0, 10, 0, 10},
        {"0.0", -34, 0, -34, 0, -34, 0, -34, 0},
        {"-0", -34, 0, 0, 0, -34, 0, -34, 0},
        {"0", 0, 0, 0, 0, 0, 0, 0, 0},
        {"5e-1", -34, 0, -34, 0, -34, 0, -34, 0},
        {"-2147483648", -34, 0, 0, INT32_MIN, -34, 0, -34, 0},
        {"-2147483649", -34, 0, -34, 0, -34, 0, -34, 0},
        {"4294967296", -34, 0, -34, 0, -34, 0, 0, 4294967296ull},
        {"18446744073709551615", -34, 0, -34, 0, -34, 0, 0, UINT64_MAX},
        {"18446744073709551616", -34, 0, -34, 0, -34, 0, -34, 0},
        {"1e20", -34, 0, -34, 0, -34, 0, -34, 0},
        {"1e99999999999999999999", -34, 0, -34, 0, -34, 0, -34, 0},
        // A zero significand with an exponent of 2^63 - 1 is zero at once.
        {"0e9223372036854775807", 0, 0, 0, 0, 0, 0, 0, 0},
        {"1e-9223372036854775808", -34, 0, -34, 0, -34, 0, -34, 0},
    };
    for (const Row& r : rows) {
        Parsed p = Parse(r.text);
        ASSERT_EQ(p.rc, 1) << r.text;
        const utcp_json_val* v = &p.values[0];
        uint16_t u16 = 0;
        int32_t i32 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        EXPECT_EQ(utcp_json_number_to_uint16(v, &u16), r.u16_rc) << r.text;
        EXPECT_EQ(utcp_json_number_to_int32(v, &i32), r.i32_rc) << r.text;
        EXPECT_EQ(utcp_json_number_to_uint32(v, &u32), r.u32_rc) << r.text;
        EXPECT_EQ(utcp_json_number_to_uint64(v, &u64), r.u64_rc) << r.text;
        // The output is compared only after success, so these tests promise nothing about what a
        // failed conversion leaves there.
        if (r.u16_rc == 0) {
            EXPECT_EQ(u16, r.u16) << r.text;
        }
        if (r.i32_rc == 0) {
            EXPECT_EQ(i32, r.i32) << r.text;
        }
        if (r.u32_rc == 0) {
            EXPECT_EQ(u32, r.u32) << r.text;
        }
        if (r.u64_rc == 0) {
            EXPECT_EQ(u64, r.u64) << r.text;
        }
    }
    Parsed s = Parse(R"("12")");
    uint32_t u32;
    // A quoted number is a string value, and its digits are not converted. This gives -22, apart
    // from the -34 of a number that does not fit.
    EXPECT_EQ(utcp_json_number_to_uint32(&s.values[0], &u32), -22);
    EXPECT_EQ(utcp_json_decode_uint32(&s.values[0], &u32), -22);
    EXPECT_EQ(utcp_json_number_to_uint32(nullptr, &u32), -22);
}

// Lookup results tell the cases apart: -2 for no such name, -33 for a value of the wrong type, -22
// for a repeated name or a value that is no object. The repeated "d" spoils only its own lookup;
// "b" is still found in the same object.
TEST(UtcpJsonConvertTest, FindAnswers) {
    Parsed p = Parse(R"({"a":1,"b":"x","a2":[],"d":2,"d":3})");
    ASSERT_GT(p.rc, 0);
    utcp_json_val* obj = &p.values[0];
    utcp_json_val *key, *val;
    EXPECT_EQ(utcp_json_find(obj, "b", &key, &val, 0), 0);
    EXPECT_EQ(Str(*key), "b");
    EXPECT_EQ(Str(*val), "x");
    EXPECT_EQ(utcp_json_find_string(obj, "b", &key, &val), 0);
    EXPECT_EQ(utcp_json_find_array(obj, "a2", &key, &val), 0);
    EXPECT_EQ(val->type, UTCP_JSON_T_ARRAY_BEGIN);
    EXPECT_EQ(utcp_json_find(obj, "zz", &key, &val, 0), -2);
    // Both outputs are cleared when the name is missing, so the pointers of an earlier lookup do
    // not linger.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(val, nullptr);
    EXPECT_EQ(utcp_json_find(obj, "d", &key, &val, 0), -22);
    EXPECT_EQ(utcp_json_find_string(obj, "a", &key, &val), -33);
    EXPECT_EQ(utcp_json_find(&p.values[2], "a", &key, &val, 0), -22);  // a number is no container
    Parsed e = Parse("{}");
    EXPECT_EQ(utcp_json_find(&e.values[0], "a", &key, &val, 0), -2);
}

// The defaults differ from the values decoded below, so a member the decoder never wrote can be
// recognized. The name is heap memory that the holder of the record has to free.
struct Record {
    uint16_t port = 7;
    bool on = false;
    char* name = nullptr;
    int32_t level = -1;
};

// A decoder writes at the record's address plus the offset, so its type has to match the field's.
// The last column marks members that may be absent. The row count is passed as a literal 4 in the
// calls, which must change along with the table.
const utcp_json_member_decoder kDecoders[] = {
    {"port", offsetof(Record, port), utcp_json_decode_uint16, false},
    {"on", offsetof(Record, on), utcp_json_decode_bool, false},
    {"name", offsetof(Record, name), utcp_json_decode_string, true},
    {"level", offsetof(Record, level), utcp_json_decode_int32, true},
};

TEST(UtcpJsonConvertTest, DecodeObjectRefusesUnknownRepeatedAndMissingMembers) {
    struct Case {
        const char* text;
        int rc;
    };
    // Member order does not matter, as the second row shows. Being optional allows a member to be
    // absent, not to be null, so "name":null is refused.
    const Case cases[] = {
        {R"({"port":80,"on":true,"name":"n"})", 0},
        {R"({"on":false,"port":1})", 0},
        {R"({"port":80,"on":true,"extra":1})", -1},
        {R"({"port":80,"on":true,"port":81})", -1},
        {R"({"port":80})", -1},
        {R"({"port":65536,"on":true})", -1},
        {R"({"port":80,"on":1})", -1},
        {R"({"port":80,"on":true,"name":null})", -1},
        {R"([1])", -1},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.text);
        ASSERT_GT(p.rc, 0) << c.text;
        Record r;
        EXPECT_EQ(utcp_json_decode_object(p.values.data(), kDecoders, 4, &r), c.rc) << c.text;
        // Rows without a name leave the pointer null, which free accepts.
        free(r.name);
    }
    Parsed p = Parse(R"({"port":80,"on":true,"name":"eth0"})");
    Record r;
    ASSERT_EQ(utcp_json_decode_object(p.values.data(), kDecoders, 4, &r), 0);
    EXPECT_EQ(r.port, 80);
    EXPECT_TRUE(r.on);
    EXPECT_STREQ(r.name, "eth0");
    EXPECT_EQ(r.level, -1);  // absent: the default stays
    free(r.name);
    EXPECT_EQ(utcp_json_decode_object(nullptr, kDecoders, 4, &r), -1);
}

// The last argument is the distance in bytes between output elements, and n receives the count. It
// starts at 9 so that a count that was never stored would show.
TEST(UtcpJsonConvertTest, DecodeArray) {
    Parsed p = Parse("[1,2,3]");
    uint32_t out[3];
    size_t n = 9;
    EXPECT_EQ(utcp_json_decode_array(p.values.data(), utcp_json_decode_uint32, out, 3, &n, sizeof out[0]), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[2], 3u);
    // Three elements for two slots is an error, not a shortened result.
    EXPECT_EQ(utcp_json_decode_array(p.values.data(), utcp_json_decode_uint32, out, 2, &n, sizeof out[0]), -1);
    Parsed bad = Parse("[1,true]");
    EXPECT_EQ(utcp_json_decode_array(bad.values.data(), utcp_json_decode_uint32, out, 3, &n, sizeof out[0]), -1);
    // The value at index 1 is the number 1, so this checks that a non-array is refused.
    EXPECT_EQ(utcp_json_decode_array(&p.values[1], utcp_json_decode_uint32, out, 3, &n, sizeof out[0]), -1);
}

// ---- writer ----------------------------------------------------------------

struct Sink {
    // Holds only the deliveries that were accepted.
    std::string text;
    // Records the size of each call, failed ones included, so its length before a push is the
    // index of the current delivery.
    std::vector<size_t> chunks;
    int fail_at = -1;  // the chunk whose delivery fails
};

// The index is taken before the push and the size is recorded before the failure test, so a
// refused chunk still counts but adds no text. The default fail_at of -1 matches no index.
int SinkCb(void* arg, const void* data, size_t size) {
    auto* s = static_cast<Sink*>(arg);
    const int index = static_cast<int>(s->chunks.size());
    s->chunks.push_back(size);
    if (index == s->fail_at) return -1;
    s->text.append(static_cast<const char*>(data), size);
    return 0;
}

// Both output forms come from this one sequence of calls. The newline inside the string shows that
// it stays an escape in pretty output, where real newlines separate values; the empty array shows
// that it stays on one line.
std::string WriteSample(uint32_t flags) {
    Sink s;
    utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, flags);
    EXPECT_EQ(utcp_json_write_array_begin(w), 0);
    EXPECT_EQ(utcp_json_write_int32(w, 1), 0);
    EXPECT_EQ(utcp_json_write_object_begin(w), 0);
    EXPECT_EQ(utcp_json_write_named_string(w, "a", "two\nlines"), 0);
    EXPECT_EQ(utcp_json_write_named_array_begin(w, "e"), 0);
    EXPECT_EQ(utcp_json_write_array_end(w), 0);
    EXPECT_EQ(utcp_json_write_object_end(w), 0);
    EXPECT_EQ(utcp_json_write_array_end(w), 0);
    EXPECT_EQ(utcp_json_write_end(w), 0);
    return s.text;
}

TEST(UtcpJsonWriteTest, CompactAndPrettyForms) {
    EXPECT_EQ(WriteSample(0), R"([1,{"a":"two\nlines","e":[]}])");
    EXPECT_EQ(WriteSample(UTCP_JSON_WRITE_PRETTY),
              "[\n"
              "  1,\n"
              "  {\n"
              "    \"a\": \"two\\nlines\",\n"
              "    \"e\": []\n"
              "  }\n"
              "]");
    // Every value kind, and a parsed value written again as it stood.
    Sink s;
    utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, 0);
    // These return codes go unchecked because a failure sticks to the writer and would make the
    // final end call return -1.
    utcp_json_write_object_begin(w);
    utcp_json_write_named_null(w, "n");
    utcp_json_write_named_bool(w, "t", true);
    utcp_json_write_named_int32(w, "i", -5);
    utcp_json_write_named_uint32(w, "u", 4294967295u);
    utcp_json_write_named_int64(w, "l", INT64_MIN);
    utcp_json_write_named_uint64(w, "q", UINT64_MAX);
    utcp_json_write_named_string_fmt(w, "f", "%d-%s", 7, "x");
    // A name written alone has to be followed by one value, here a whole parsed array.
    utcp_json_write_name(w, "v");
    Parsed p = Parse(R"([1.50,"s",{"k":[false]}])");
    // Passing the opening bracket writes everything up to its closing one. Numbers are copied as
    // text, so 1.50 keeps its trailing zero.
    EXPECT_EQ(utcp_json_write_val(w, p.values.data()), 0);
    utcp_json_write_name(w, "r");
    utcp_json_write_val_raw(w, "{}", 2);
    utcp_json_write_object_end(w);
    EXPECT_EQ(utcp_json_write_end(w), 0);
    EXPECT_EQ(s.text,
              R"({"n":null,"t":true,"i":-5,"u":4294967295,"l":-9223372036854775808,)"
              R"("q":18446744073709551615,"f":"7-x","v":[1.50,"s",{"k":[false]}],"r":{}})");
    // A close with nothing open fails.
    Sink s2;
    w = utcp_json_write_begin(SinkCb, &s2, 0);
    EXPECT_EQ(utcp_json_write_object_end(w), -1);
    // The failure flag is set as well as the code returned, so the end call reports it even if a
    // caller ignored the result.
    EXPECT_TRUE(w->failed);
    EXPECT_EQ(utcp_json_write_end(w), -1);
}

// Writes one string by explicit length, so zero bytes can be passed. The result and the flag are
// taken before the writer is ended.
std::string WriteOne(const std::string& utf8, int* rc, bool* failed) {
    Sink s;
    utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, 0);
    *rc = utcp_json_write_string_raw(w, utf8.data(), utf8.size());
    *failed = w->failed;
    // Ending also delivers the buffered text of a failed writer, which lets a caller see how far a
    // bad string got.
    utcp_json_write_end(w);
    return s.text;
}

TEST(UtcpJsonWriteTest, StringsAreAsciiWithEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\xC3\xA9", R"("\u00E9")"},
        {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        {"\"\\/", R"("\"\\/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f\x7f\0", 4), R"("\u0001\u001F\u007F\u0000")"},
        {"\xE2\x82\xAC ok ~", R"("\u20AC ok ~")"},
    };
    for (const Case& c : cases) {
        int rc;
        bool failed;
        EXPECT_EQ(WriteOne(c.in, &rc, &failed), c.out);
        EXPECT_EQ(rc, 0);
    }
    // UTF-16: a pair gives one character, a string ends at a zero unit.
    Sink s;
    utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, 0);
    // The units 0xD83D and 0xDE00 form one character. The final zero ends the string and is not
    // written.
    const uint16_t units[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(utcp_json_write_string_utf16le(w, units), 0);
    EXPECT_EQ(utcp_json_write_end(w), 0);
    EXPECT_EQ(s.text, R"("h\u00E9\uD83D\uDE00")");
}

TEST(UtcpJsonWriteTest, InvalidTextFailsTheStringMidway) {
    // The literals are split before "cd" because a hex escape takes in all hex digits that follow,
    // and c and d are such digits. The last text ends within a three-byte sequence.
    const std::string bad[] = {"ab\xC0\x80" "cd", "ab\xED\xA0\x80" "cd", "ab\xE2\x82"};
    for (const std::string& in : bad) {
        int rc;
        bool failed;
        // What came before the bad sequence is already written, opening quote included, and no
        // closing quote follows.
        EXPECT_EQ(WriteOne(in, &rc, &failed), "\"ab");
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(failed);
    }
    // The three faults are a low surrogate alone, a high one before a letter and a high one at the
    // end. There is no closing zero, so the call below passes the count.
    const std::vector<std::vector<uint16_t>> bad16 = {{'a', 'b', 0xDE00, 'c'}, {'a', 'b', 0xD83D, 'c'}, {'a', 'b', 0xD83D}};
    for (const auto& units : bad16) {
        Sink s;
        utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, 0);
        EXPECT_EQ(utcp_json_write_string_utf16le_raw(w, units.data(), units.size()), -1);
        EXPECT_TRUE(w->failed);
        EXPECT_EQ(utcp_json_write_end(w), -1);
        EXPECT_EQ(s.text, "\"ab");
    }
}

TEST(UtcpJsonWriteTest, CallbackGetsFullBuffersAndAFailureSticks) {
    // With its two quotes the string takes 10002 bytes. Two full buffers of 4096 go out during the
    // write and the remaining 1810 at the end.
    const std::string big(10000, 'x');
    Sink s;
    utcp_json_writer* w = utcp_json_write_begin(SinkCb, &s, 0);
    EXPECT_EQ(utcp_json_write_string(w, big.c_str()), 0);
    EXPECT_EQ(s.chunks, (std::vector<size_t>{4096, 4096}));
    EXPECT_EQ(utcp_json_write_end(w), 0);
    EXPECT_EQ(s.chunks, (std::vector<size_t>{4096, 4096, 10002 - 8192}));
    EXPECT_EQ(s.text, "\"" + big + "\"");
    // An empty writer still calls back once at the end.
    Sink e;
    EXPECT_EQ(utcp_json_write_end(utcp_json_write_begin(SinkCb, &e, 0)), 0);
    EXPECT_EQ(e.chunks, std::vector<size_t>{0});

    Sink f;
    // The string is longer than the buffer, so the first delivery happens, and fails, within this
    // very write. A short string would stay buffered and the failure would appear only at the end.
    f.fail_at = 0;
    w = utcp_json_write_begin(SinkCb, &f, 0);
    EXPECT_EQ(utcp_json_write_string(w, big.c_str()), -1);
    EXPECT_TRUE(w->failed);
    EXPECT_EQ(utcp_json_write_null(w), 0);  // later calls still write
    EXPECT_EQ(utcp_json_write_end(w), -1);
    EXPECT_EQ(utcp_json_write_end(nullptr), 0);
}

// A seeded mutation run of the fuzz entry point in every test build (the
// libFuzzer program needs clang); under ASan and UBSan it catches reads out
// of bounds, and the entry point aborts when the two parses disagree.
TEST(UtcpJsonFuzzTest, MutatedTextsRoundTrip) {
    // The fixed seed makes each run produce the same mutations, so a failing input can be
    // reproduced.
    std::mt19937 rng(99);
    const std::vector<std::string> seeds = utcp_test::JsonFuzzSeeds();
    // Bytes with meaning to the parser, along with parts of UTF-8 sequences. The draw below uses
    // sizeof minus one to leave out the terminating zero.
    const char interesting[] = "{}[]\",:\\u0-.eE/*\n \xC3\xA9\xED\xF0";
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // An erase can leave nothing but the flags byte; the size check then stops the edits
        // before the modulo below would divide by zero.
        for (int e = 0; e < edits && s.size() > 1; ++e) {
            // Positions start at 1, so the flags byte is kept: for "007", four bytes with its
            // flags, the position is 1 to 3.
            const size_t pos = 1 + rng() % (s.size() - 1);
            switch (rng() % 5) {
                case 0: s[pos] = static_cast<char>(rng()); break;
                case 1: s.erase(pos, 1 + rng() % 8); break;
                case 2: s.insert(pos, 1, interesting[rng() % (sizeof interesting - 1)]); break;
                case 3: s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8))); break;
                // Repeats up to 15 bytes in place, which can double brackets or digits. The
                // substring is a separate copy, so inserting it into its own source is well
                // defined.
                case 4: s.insert(pos, s.substr(pos, rng() % 16)); break;
            }
        }
        // The length is passed separately, since mutated inputs may contain zero bytes.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
}

}  // namespace
