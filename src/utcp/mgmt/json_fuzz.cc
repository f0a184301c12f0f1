// Parses the input, writes the values again, parses that output and checks
// that both parses agree value by value; a disagreement aborts, which
// libFuzzer reports as a crash with its input. See json_fuzz.h.
#include "utcp/mgmt/json_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utcp/mgmt/json.h"

namespace {

// Bounds the work one input may cause: the server refuses texts of more than
// 1024 values and the client of more than 8192.
constexpr ssize_t kMaxValues = 8192;

[[noreturn]] void Mismatch(const char* what) {
    fprintf(stderr, "model check failed: %s\n", what);
    abort();
}

int Append(void* arg, const void* data, size_t size) {
    static_cast<std::string*>(arg)->append(static_cast<const char*>(data), size);
    return 0;
}

// Both parses of one text, in place, or an empty vector when it is refused.
std::vector<utcp_json_val> ParseAll(std::string& text, uint32_t flags) {
    void* end = nullptr;
    const ssize_t n = utcp_json_parse(text.data(), text.size(), nullptr, 0, &end, flags);
    char* const base = text.data();
    if (static_cast<char*>(end) < base || static_cast<char*>(end) > base + text.size()) Mismatch("end pointer outside the text");
    if (n <= 0 || n > kMaxValues) return {};
    std::vector<utcp_json_val> v(static_cast<size_t>(n) + 1);  // + an INVALID sentinel
    void* end2 = nullptr;
    const ssize_t n2 = utcp_json_parse(text.data(), text.size(), v.data(), static_cast<size_t>(n), &end2,
                                       flags | UTCP_JSON_PARSE_IN_PLACE);
    if (n2 != n) Mismatch("the counting pass and the storing pass disagree");
    if (end2 != end) Mismatch("the two passes end at different bytes");
    v.back() = utcp_json_val{nullptr, 0, UTCP_JSON_T_INVALID};
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t parse_flags = (data[0] & 1) ? UTCP_JSON_PARSE_COMMENTS : 0;
    const uint32_t write_flags = (data[0] & 2) ? UTCP_JSON_WRITE_PRETTY : 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<utcp_json_val> first = ParseAll(text, parse_flags);
    if (first.empty()) return 0;

    std::string out;
    utcp_json_writer* w = utcp_json_write_begin(Append, &out, write_flags);
    if (w == nullptr) return 0;
    if (utcp_json_write_val(w, first.data()) != 0) Mismatch("a parsed value could not be written");
    if (utcp_json_write_end(w) != 0) Mismatch("the writer failed");
    for (unsigned char c : out) {
        if (c >= 0x80) Mismatch("the writer emitted a byte outside ASCII");
    }

    std::string again = out;
    std::vector<utcp_json_val> second = ParseAll(again, 0);
    if (second.size() != first.size()) Mismatch("the written text parses to another count");
    for (size_t i = 0; i + 1 < first.size(); i++) {
        const utcp_json_val& a = first[i];
        const utcp_json_val& b = second[i];
        if (a.type != b.type || a.len != b.len) Mismatch("a value changed kind or length");
        if ((a.type & (UTCP_JSON_T_STRING | UTCP_JSON_T_NAME | UTCP_JSON_T_NUMBER)) != 0 &&
            memcmp(a.start, b.start, a.len) != 0) {
            Mismatch("a value's bytes changed");
        }
    }
    return 0;
}
