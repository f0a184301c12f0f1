// Parses JSON text into a flat array of values, walks and decodes that array, and writes JSON text
// through a buffer that a callback drains. A container is a begin value, its contents and an end
// value in sequence; the begin value's len counts what lies between, and the walking functions
// rely on this layout. Strings are not copied: a value points into the caller's text, which must
// outlive it. The decoders map object members to struct fields by name and offset. The writer
// keeps its comma and indent state between calls, so calls must come in document order, from
// utcp_json_write_begin to utcp_json_write_end.
#define UTCP_LOG_UNIT "json_util.c"
#include "utcp/mgmt/json.h"

#include <endian.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"
#include "utcp/base/string_util.h"

namespace {

// ---- UTF-8 -----------------------------------------------------------------

// Strict UTF-8 (RFC 3629): no overlong forms, no encoded surrogates, nothing
// above U+10FFFF. The bytes of the character; 0 when the input ends inside a
// sequence that is sound so far; -1 when it is invalid.
int utf8_decode(const uint8_t* p, const uint8_t* end, uint32_t* cp) {
    // Needs at least one byte at p. *cp is set only when the whole character was read.
    const uint8_t c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int n;
    uint32_t v;
    // The range allowed for the next byte. Only the second byte can have a narrower one, set below
    // by the lead byte.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0xC2) return -1;  // a continuation byte, or the overlong leads C0 and C1
    if (c < 0xE0) {
        n = 2;
        v = c & 0x1F;
    } else if (c < 0xF0) {
        n = 3;
        v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;       // overlong below U+0800
        if (c == 0xED) hi = 0x9F;       // surrogates
    } else if (c < 0xF5) {
        n = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;       // overlong below U+10000
        if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < n; i++) {
        // Bytes are judged in order, so a bad byte that is present gives -1 even if the sequence
        // is also cut short; E2 82 alone gives 0.
        if (p + i >= end) return 0;
        const uint8_t b = p[i];
        if (b < lo || b > hi) return -1;
        // From the third byte on, the full continuation range applies again.
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 2 * 64 + 2 = 130, then 130
        // * 64 + 44 = 8364, which is U+20AC.
        v = (v << 6) | (b & 0x3F);
    }
    *cp = v;
    return n;
}

// Writes 1 to 4 bytes, so out needs room for four. The code point is not checked: the caller has
// already rejected lone surrogates and joined pairs. U+00E9 becomes C3 A9.
int utf8_encode(uint32_t cp, uint8_t* out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// Each range holds 1024 units, so a pair carries 10 + 10 bits, added to 0x10000.
bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---- parsing ---------------------------------------------------------------

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at p: 1, 0 when the input ends first, -1 for
// another byte.
int hex4(const uint8_t* p, const uint8_t* end, uint32_t* v) {
    // Collected locally, so *v stays untouched unless all four digits are there. As bytes are
    // checked in order, "12" at the end of the input gives 0, but "12G" gives -1.
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
        if (p + i >= end) return 0;
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        r = (r << 4) | static_cast<uint32_t>(d);
    }
    *v = r;
    return 1;
}

// A "\u" escape at p (the backslash): its code unit, *next after it.
int u_escape(const uint8_t* p, const uint8_t* end, uint32_t* unit) {
    // Every byte is tested for presence before its content, so a text cut anywhere within the
    // escape is incomplete, not invalid. parse_string also calls this for the second half of a
    // surrogate pair, where the byte at p may be anything. The caller steps over the six bytes
    // itself.
    if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
    if (p[0] != '\\') return UTCP_JSON_PARSE_INVALID;
    if (p + 1 >= end) return UTCP_JSON_PARSE_INCOMPLETE;
    if (p[1] != 'u') return UTCP_JSON_PARSE_INVALID;
    const int r = hex4(p + 2, end, unit);
    if (r == 0) return UTCP_JSON_PARSE_INCOMPLETE;
    return r < 0 ? UTCP_JSON_PARSE_INVALID : 0;
}

// The content of a string or name; *pp is the byte after its opening quote
// and becomes the byte after its closing one. 0 or a parse result.
int parse_string(uint8_t** pp, uint8_t* end, bool in_place, uint32_t* out_len) {
    // *pp and *out_len are set only on success. With in_place, bytes decoded before an error stay
    // rewritten, so a pass that only counts values ahead of a second parse should run without that
    // flag.
    uint8_t* p = *pp;
    uint8_t* out = p;
    // Counts decoded bytes in both modes: the escape \n adds 1, not 2, even when the text is left
    // as it is. 64 bits wide, so that the limit below is seen before the sum could wrap.
    uint64_t len = 0;
    for (;;) {
        if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
        const uint8_t c = *p;
        if (c == '"') {
            p++;
            break;
        }
        // Control characters must be escaped in JSON; a raw line feed within a string is refused.
        if (c < 0x20) return UTCP_JSON_PARSE_INVALID;
        uint8_t tmp[4];
        int n;
        if (c == '\\') {
            if (p + 1 >= end) return UTCP_JSON_PARSE_INCOMPLETE;
            uint8_t* next = p + 2;
            switch (p[1]) {
                case '"': tmp[0] = '"'; n = 1; break;
                case '\\': tmp[0] = '\\'; n = 1; break;
                case '/': tmp[0] = '/'; n = 1; break;
                case 'b': tmp[0] = '\b'; n = 1; break;
                case 'f': tmp[0] = '\f'; n = 1; break;
                case 'n': tmp[0] = '\n'; n = 1; break;
                case 'r': tmp[0] = '\r'; n = 1; break;
                case 't': tmp[0] = '\t'; n = 1; break;
                case 'u': {
                    uint32_t cp;
                    int r = u_escape(p, end, &cp);
                    if (r != 0) return r;
                    next = p + 6;
                    // A high half must be followed directly by an escaped low half. If the input
                    // ends before that, the result is incomplete; anything else there is invalid.
                    if (is_high_surrogate(cp)) {
                        uint32_t low;
                        r = u_escape(next, end, &low);
                        if (r != 0) return r;
                        if (!is_low_surrogate(low)) return UTCP_JSON_PARSE_INVALID;
                        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        next += 6;
                    } else if (is_low_surrogate(cp)) {
                        return UTCP_JSON_PARSE_INVALID;
                    }
                    n = utf8_encode(cp, tmp);
                    break;
                }
                default: return UTCP_JSON_PARSE_INVALID;
            }
            // The decoded form is never longer than the escape.
            if (in_place) {
                memcpy(out, tmp, static_cast<size_t>(n));
                out += n;
            }
            p = next;
        } else {
            uint32_t cp;
            n = utf8_decode(p, end, &cp);
            if (n == 0) return UTCP_JSON_PARSE_INCOMPLETE;
            if (n < 0) return UTCP_JSON_PARSE_INVALID;
            if (in_place) {
                // Source and target can overlap once an earlier escape has left out behind p,
                // hence memmove and not memcpy.
                memmove(out, p, static_cast<size_t>(n));
                out += n;
            }
            p += n;
        }
        len += static_cast<uint64_t>(n);
        if (len > UINT32_MAX) return UTCP_JSON_PARSE_INVALID;
    }
    *pp = p;
    *out_len = static_cast<uint32_t>(len);
    return 0;
}

// A number by the JSON grammar; *pp becomes the byte after it.
int parse_number(uint8_t** pp, uint8_t* end) {
    // The caller has already seen a byte at *pp, so it can be read without a check. *pp moves only
    // on success.
    uint8_t* p = *pp;
    if (*p == '-') {
        p++;
        if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
    }
    // Of "012" only the 0 is taken. Within an array the 1 is then refused, as a comma or bracket
    // is due; at the top level the parse ends and reports "12" as the rest.
    if (*p == '0') {
        p++;  // a digit after a leading zero is not part of the number
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) p++;
    } else {
        return UTCP_JSON_PARSE_INVALID;
    }
    // A point needs a digit behind it: "1." at the end of the input is incomplete, "1.x" is
    // invalid. A number that simply ends with the input, such as "12", is accepted as complete.
    if (p < end && *p == '.') {
        p++;
        if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
        if (!is_digit(*p)) return UTCP_JSON_PARSE_INVALID;
        while (p < end && is_digit(*p)) p++;
    }
    // The exponent follows the same rule: "1e" and "1e+" at the end of the input are incomplete,
    // "1ex" is invalid.
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
        if (*p == '+' || *p == '-') {
            p++;
            if (p >= end) return UTCP_JSON_PARSE_INCOMPLETE;
        }
        if (!is_digit(*p)) return UTCP_JSON_PARSE_INVALID;
        while (p < end && is_digit(*p)) p++;
    }
    // A value's len has 32 bits, so longer text could not be described.
    if (static_cast<uint64_t>(p - *pp) > UINT32_MAX) return UTCP_JSON_PARSE_INVALID;
    *pp = p;
    return 0;
}

// Space, tab, line feed, carriage return and (when allowed) comments.
int skip_space(uint8_t** pp, uint8_t* end, bool comments) {
    // On an error *pp is left at the slash that starts the comment, so that the caller can report
    // or retry from there.
    uint8_t* p = *pp;
    while (p < end) {
        if (is_ws(*p)) {
            p++;
            continue;
        }
        // Without the flag a slash just ends the white space; the parser then finds no token that
        // starts with it and answers invalid.
        if (*p != '/' || !comments) break;
        if (p + 1 >= end) {
            *pp = p;
            return UTCP_JSON_PARSE_INCOMPLETE;
        }
        if (p[1] == '*') {
            uint8_t* q = p + 2;
            while (q + 1 < end && !(q[0] == '*' && q[1] == '/')) q++;
            if (q + 1 >= end) {
                *pp = p;
                return UTCP_JSON_PARSE_INCOMPLETE;
            }
            p = q + 2;
        } else if (p[1] == '/') {
            // A line comment must be ended by a line break; when the input stops first, the text
            // counts as incomplete.
            uint8_t* q = p + 2;
            while (q < end && *q != '\n' && *q != '\r') q++;
            if (q >= end) {
                *pp = p;
                return UTCP_JSON_PARSE_INCOMPLETE;
            }
            // The line break itself is left for the white-space branch of the next round.
            p = q;
        } else {
            *pp = p;
            return UTCP_JSON_PARSE_INVALID;
        }
    }
    *pp = p;
    return 0;
}

// What the parser accepts as the next token. The forms with "OrEnd" are entered right after an
// opening bracket or a finished value, never after a comma, which is how "[1,]" and the same slip
// in an object are refused.
enum class Expect { kValue, kValueOrEnd, kNameOrEnd, kName, kColon, kCommaOrEnd };

// One open container. The parser needs its kind to choose the closing bracket and what may follow
// a comma, and its index to fill in the length at the end.
struct Frame {
    size_t begin;  // index of the begin value
    bool object;
};

// Collects the values. count goes on past cap, so the parser's result tells how many slots the
// text needs even if the array is too small or null.
struct Parser {
    utcp_json_val* values;
    size_t cap;
    size_t count = 0;

    void Store(uint32_t type, uint8_t* start, uint32_t len) {
        if (values != nullptr && count < cap) {
            values[count].start = reinterpret_cast<char*>(start);
            values[count].len = len;
            values[count].type = type;
        }
        count++;
    }
};

int match_literal(uint8_t* p, uint8_t* end, const char* lit, size_t n) {
    // Compares as many bytes as there are: "tru" at the end of the input is incomplete, "trx" is
    // invalid.
    const size_t have = static_cast<size_t>(end - p);
    // A prefix that already differs is no literal, however much follows.
    if (memcmp(p, lit, have < n ? have : n) != 0) return UTCP_JSON_PARSE_INVALID;
    return have < n ? UTCP_JSON_PARSE_INCOMPLETE : 0;
}

}  // namespace

// Returns the number of values the text needs, which can exceed num_values, or a negative parse
// result. It runs as a loop over tokens with an explicit stack instead of recursion, so nesting
// costs no call depth. Parsing stops after one complete top-level value. *end is set on failure
// too; for a bad string, number or literal it points to the start of that token, since p only
// moves past a token once it is accepted.
ssize_t utcp_json_parse(void* json, size_t size, utcp_json_val* values, size_t num_values,
                        void** end, uint32_t flags) {
    uint8_t* p = static_cast<uint8_t*>(json);
    uint8_t* const stop = p + size;
    const bool comments = (flags & UTCP_JSON_PARSE_COMMENTS) != 0;
    const bool in_place = (flags & UTCP_JSON_PARSE_IN_PLACE) != 0;
    Parser ps{values, num_values};
    // A fixed size: the depth check at the opening brackets keeps every push within it.
    Frame stack[UTCP_JSON_MAX_DEPTH];
    int depth = 0;
    Expect expect = Expect::kValue;
    ssize_t rc;

    for (;;) {
        rc = skip_space(&p, stop, comments);
        if (rc != 0) goto fail;
        // Also reached for empty or blank input: a value is still due, so the text is incomplete.
        if (p >= stop) {
            rc = UTCP_JSON_PARSE_INCOMPLETE;
            goto fail;
        }
        const uint8_t c = *p;
        // close asks for the shared end handling below the switch; scalar_done means that a whole
        // value is finished, a closed container included.
        bool close = false;
        bool scalar_done = false;
        switch (expect) {
            case Expect::kValueOrEnd:
                // Only right after '[', so that "[]" is accepted; otherwise the byte must start a
                // value.
                if (c == ']') {
                    close = true;
                    break;
                }
                [[fallthrough]];
            case Expect::kValue:
                switch (c) {
                    case '"': {
                        // A copy of the position, so that p still marks the opening quote if the
                        // string fails.
                        uint8_t* s = p + 1;
                        uint32_t len;
                        rc = parse_string(&s, stop, in_place, &len);
                        if (rc != 0) goto fail;
                        // start lies behind the quote and len leaves both quotes out, so the text
                        // is not zero-terminated.
                        ps.Store(UTCP_JSON_T_STRING, p + 1, len);
                        p = s;
                        scalar_done = true;
                        break;
                    }
                    case '[':
                    case '{':
                        if (depth == UTCP_JSON_MAX_DEPTH) {
                            rc = UTCP_JSON_PARSE_TOO_DEEP;
                            goto fail;
                        }
                        // The index has to be taken before Store raises the count; otherwise it
                        // would name the value after the bracket.
                        stack[depth++] = Frame{ps.count, c == '{'};
                        // The length 1 only holds the place until the container closes.
                        ps.Store(c == '{' ? UTCP_JSON_T_OBJECT_BEGIN : UTCP_JSON_T_ARRAY_BEGIN, p, 1);
                        p++;
                        expect = c == '{' ? Expect::kNameOrEnd : Expect::kValueOrEnd;
                        break;
                    case 't':
                    case 'f':
                    case 'n': {
                        const char* lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
                        const size_t n = strlen(lit);
                        rc = match_literal(p, stop, lit, n);
                        if (rc != 0) goto fail;
                        ps.Store(c == 't'   ? UTCP_JSON_T_TRUE
                                 : c == 'f' ? UTCP_JSON_T_FALSE
                                            : UTCP_JSON_T_NULL,
                                 p, static_cast<uint32_t>(n));
                        p += n;
                        scalar_done = true;
                        break;
                    }
                    default:
                        // A number can start only with a minus or a digit; "+1" and ".5" end up as
                        // invalid.
                        if (c == '-' || is_digit(c)) {
                            uint8_t* s = p;
                            rc = parse_number(&s, stop);
                            if (rc != 0) goto fail;
                            ps.Store(UTCP_JSON_T_NUMBER, p, static_cast<uint32_t>(s - p));
                            p = s;
                            scalar_done = true;
                            break;
                        }
                        rc = UTCP_JSON_PARSE_INVALID;
                        goto fail;
                }
                break;
            case Expect::kNameOrEnd:
                // Accepts "{}"; after a comma the state is kName, which skips this test.
                if (c == '}') {
                    close = true;
                    break;
                }
                [[fallthrough]];
            case Expect::kName: {
                if (c != '"') {
                    rc = UTCP_JSON_PARSE_INVALID;
                    goto fail;
                }
                uint8_t* s = p + 1;
                uint32_t len;
                rc = parse_string(&s, stop, in_place, &len);
                if (rc != 0) goto fail;
                // The name gets a value of its own and its member value follows directly behind,
                // which is why the finders and decoders use name + 1.
                ps.Store(UTCP_JSON_T_NAME, p + 1, len);
                p = s;
                expect = Expect::kColon;
                break;
            }
            case Expect::kColon:
                if (c != ':') {
                    rc = UTCP_JSON_PARSE_INVALID;
                    goto fail;
                }
                p++;
                expect = Expect::kValue;
                break;
            case Expect::kCommaOrEnd:
                if (c == ',') {
                    p++;
                    // The kind of the innermost container decides: a member name in an object, a
                    // value in an array.
                    expect = stack[depth - 1].object ? Expect::kName : Expect::kValue;
                } else if (c == (stack[depth - 1].object ? '}' : ']')) {
                    close = true;
                } else {
                    rc = UTCP_JSON_PARSE_INVALID;
                    goto fail;
                }
                break;
        }
        if (close) {
            // Shared by the empty and the filled container. For "[1,2]" the begin value is at 0
            // and the count is 3, so inner = 3 - 0 - 1 = 2. Computed before the end value is
            // stored, which is not part of it. Nested begin and end values do count.
            const Frame f = stack[--depth];
            const size_t inner = ps.count - f.begin - 1;
            if (inner > UINT32_MAX) {
                rc = UTCP_JSON_PARSE_INVALID;
                goto fail;
            }
            // The begin value may lie beyond the caller's array, where there is nothing to fill
            // in.
            if (values != nullptr && f.begin < num_values) values[f.begin].len = static_cast<uint32_t>(inner);
            ps.Store(f.object ? UTCP_JSON_T_OBJECT_END : UTCP_JSON_T_ARRAY_END, p, 1);
            p++;
            scalar_done = true;
        }
        if (scalar_done) {
            // The outermost value is complete. Deeper down, a comma or the matching bracket has to
            // come next.
            if (depth == 0) break;
            expect = Expect::kCommaOrEnd;
        }
    }
    // Only white space is skipped behind the text; what follows is the
    // caller's (the next text of a stream).
    while (p < stop && is_ws(*p)) p++;
    // For "1 2" this points to the 2, where the next call can start.
    if (end != nullptr) *end = p;
    return static_cast<ssize_t>(ps.count);
fail:
    // Values stored before the error stay in the array, but their containers may still hold the
    // provisional length.
    if (end != nullptr) *end = p;
    return rc;
}

// ---- walking ---------------------------------------------------------------

size_t utcp_json_val_len(const utcp_json_val* val) {
    // The number of array slots the value takes: "[1,2]" takes 2 + 2 = 4 with its begin and end. A
    // name counts as 1, without its member value.
    if (val == nullptr) return 0;
    if (val->type == UTCP_JSON_T_ARRAY_BEGIN || val->type == UTCP_JSON_T_OBJECT_BEGIN) {
        return static_cast<size_t>(val->len) + 2;
    }
    return 1;
}

bool utcp_json_strequal(const utcp_json_val* val, const char* str) {
    if (val == nullptr || str == nullptr) return false;
    if (val->type != UTCP_JSON_T_STRING && val->type != UTCP_JSON_T_NAME) return false;
    const size_t n = strlen(str);
    // Comparing the lengths first keeps a value with an embedded zero byte, or one that merely
    // starts with str, from matching.
    return n == val->len && memcmp(val->start, str, n) == 0;
}

char* utcp_json_strdup(const utcp_json_val* val) {
    if (val == nullptr) return nullptr;
    if (val->type != UTCP_JSON_T_STRING && val->type != UTCP_JSON_T_NAME) return nullptr;
    if (memchr(val->start, '\0', val->len) != nullptr) return nullptr;
    char* s = static_cast<char*>(malloc(static_cast<size_t>(val->len) + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, val->start, val->len);
    s[val->len] = '\0';
    return s;
}

utcp_json_val* utcp_json_object_first(utcp_json_val* object) {
    // Null for an empty object too, so a loop over the members needs no separate test. The result
    // is the name of the first member.
    if (object == nullptr || object->type != UTCP_JSON_T_OBJECT_BEGIN || object->len == 0) return nullptr;
    return object + 1;
}

utcp_json_val* utcp_json_array_first(utcp_json_val* array) {
    // As for objects: null covers the wrong type and the empty array alike.
    if (array == nullptr || array->type != UTCP_JSON_T_ARRAY_BEGIN || array->len == 0) return nullptr;
    return array + 1;
}

namespace {

// An end value belongs to the enclosing container, so there is no further sibling in front of it.
bool ends_walk(const utcp_json_val* v) {
    return v->type == UTCP_JSON_T_INVALID || v->type == UTCP_JSON_T_ARRAY_END ||
           v->type == UTCP_JSON_T_OBJECT_END;
}

}  // namespace

// Steps to the next sibling, or returns null at the end of the container. From a name it goes to
// the next name, past the member value: in {"a":[1,2],"b":3} from "a" to "b". It reads the slot
// behind the value, so stepping on from a top-level value needs a readable slot there, of type
// UTCP_JSON_T_INVALID to end the walk.
utcp_json_val* utcp_json_next(utcp_json_val* val) {
    if (val == nullptr) return nullptr;
    utcp_json_val* n;
    switch (val->type) {
        case UTCP_JSON_T_NULL:
        case UTCP_JSON_T_TRUE:
        case UTCP_JSON_T_FALSE:
        case UTCP_JSON_T_NUMBER:
        case UTCP_JSON_T_STRING:
            n = val + 1;
            break;
        case UTCP_JSON_T_ARRAY_BEGIN:
        case UTCP_JSON_T_OBJECT_BEGIN: {
            const uint32_t open = val->type;
            // Relies on the type constants: each end type must be its begin type shifted left by
            // one.
            const uint32_t close = open << 1;
            size_t depth = 1;
            n = val + 1;
            // Only brackets of the same kind are counted. In well-formed values the other kind is
            // balanced in between and can be passed over. The loop leaves n just behind the
            // matching end.
            while (depth > 0) {
                if (n->type == UTCP_JSON_T_INVALID) return nullptr;
                if (n->type == open) depth++;
                if (n->type == close) depth--;
                n++;
            }
            break;
        }
        case UTCP_JSON_T_NAME:
            // A name with no value behind it ends the walk.
            if (ends_walk(val + 1)) return nullptr;
            return utcp_json_next(val + 1);
        default:
            return nullptr;
    }
    return ends_walk(n) ? nullptr : n;
}

int utcp_json_find(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                   utcp_json_val** val, uint32_t type_mask) {
    // Cleared first, so that on every error the outputs the caller asked for are null.
    if (key != nullptr) *key = nullptr;
    if (val != nullptr) *val = nullptr;
    // Results: -22 for null arguments, a value that is no container, or a name that occurs twice;
    // -33 when the member's type is not in type_mask; -2 when the name is missing. An array is
    // accepted but holds no names, so it gives -2.
    if (object == nullptr || key_name == nullptr) return -22;
    if (object->type != UTCP_JSON_T_OBJECT_BEGIN && object->type != UTCP_JSON_T_ARRAY_BEGIN) return -22;
    if (object->len == 0) return -2;
    utcp_json_val* found_key = nullptr;
    utcp_json_val* found_val = nullptr;
    for (utcp_json_val* it = object + 1; it != nullptr; it = utcp_json_next(it)) {
        if (it->type != UTCP_JSON_T_NAME || !utcp_json_strequal(it, key_name)) continue;
        // The walk goes on after a match only to detect a second one, so a repeated name is
        // refused instead of the first or last winning.
        if (found_key != nullptr) return -22;
        found_key = it;
        found_val = it + 1;
        // A mask of 0 accepts every type. Otherwise the types must be distinct bits, so that
        // several can be allowed at once.
        if (type_mask != 0 && (found_val->type & type_mask) == 0) return -33;
    }
    if (key != nullptr) *key = found_key;
    if (val != nullptr) *val = found_val;
    return found_key != nullptr ? 0 : -2;
}

int utcp_json_find_string(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                          utcp_json_val** val) {
    return utcp_json_find(object, key_name, key, val, UTCP_JSON_T_STRING);
}

int utcp_json_find_array(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                         utcp_json_val** val) {
    return utcp_json_find(object, key_name, key, val, UTCP_JSON_T_ARRAY_BEGIN);
}

// ---- decoding --------------------------------------------------------------

int utcp_json_decode_object(const utcp_json_val* values, const utcp_json_member_decoder* decoders,
                            size_t num_decoders, void* out) {
    if (values == nullptr || values->type != UTCP_JSON_T_OBJECT_BEGIN) return -1;
    // Each decoder row has one bit in the 64-bit mask below, so the number of rows has to stay
    // within it.
    if (num_decoders > UTCP_JSON_MAX_DECODERS || (num_decoders > 0 && decoders == nullptr)) return -1;
    uint64_t seen = 0;
    // An error does not stop the loop: the remaining members are still decoded, so out can be
    // partly filled when -1 is returned, and the caller still has to release strings in it.
    bool failed = false;
    // The walk does not change the values; it only takes mutable pointers.
    auto* obj = const_cast<utcp_json_val*>(values);
    for (utcp_json_val* name = utcp_json_object_first(obj); name != nullptr; name = utcp_json_next(name)) {
        size_t row = 0;
        while (row < num_decoders && !utcp_json_strequal(name, decoders[row].name)) row++;
        // A name without a decoder, or one that comes twice, makes the whole object fail; the
        // second value is not decoded and the first stays in place.
        if (row == num_decoders || (seen & (1ull << row)) != 0) {
            failed = true;
            continue;
        }
        // Marked before decoding: a member with a bad value is present, and fails for its value
        // instead.
        seen |= 1ull << row;
        // offset is the field's distance in bytes from out, and the field's type must be the one
        // the decode function writes.
        if (decoders[row].decode(name + 1, static_cast<char*>(out) + decoders[row].offset) != 0) failed = true;
    }
    // Optional fields that did not occur keep what they held, so the caller sets defaults
    // beforehand.
    for (size_t row = 0; row < num_decoders; row++) {
        if (!decoders[row].optional && (seen & (1ull << row)) == 0) return -1;
    }
    return failed ? -1 : 0;
}

// Decodes element i to out + i * stride; with a stride of 4, the third goes to byte 8. It stops at
// the first error or when max_size elements are full and another follows. *out_size then holds the
// number of elements decoded so far, which lets the caller release them.
int utcp_json_decode_array(const utcp_json_val* values, utcp_json_decode_fn decode_func, void* out,
                           size_t max_size, size_t* out_size, size_t stride) {
    *out_size = 0;
    if (values == nullptr || values->type != UTCP_JSON_T_ARRAY_BEGIN) return -1;
    auto* arr = const_cast<utcp_json_val*>(values);
    for (utcp_json_val* v = utcp_json_array_first(arr); v != nullptr; v = utcp_json_next(v)) {
        if (*out_size >= max_size) return -1;
        if (decode_func(v, static_cast<char*>(out) + *out_size * stride) != 0) return -1;
        (*out_size)++;
    }
    return 0;
}

int utcp_json_decode_bool(const utcp_json_val* val, void* out) {
    // out must point to a bool; it is left alone on failure.
    if (val == nullptr) return -1;
    if (val->type != UTCP_JSON_T_TRUE && val->type != UTCP_JSON_T_FALSE) return -1;
    *static_cast<bool*>(out) = val->type == UTCP_JSON_T_TRUE;
    return 0;
}

// This and the next three adapt the typed conversions to the decoder signature. The void pointer
// is cast without a check, so the target has to be exactly the integer type in the name.
int utcp_json_decode_uint16(const utcp_json_val* val, void* out) {
    return utcp_json_number_to_uint16(val, static_cast<uint16_t*>(out));
}
int utcp_json_decode_int32(const utcp_json_val* val, void* out) {
    return utcp_json_number_to_int32(val, static_cast<int32_t*>(out));
}
int utcp_json_decode_uint32(const utcp_json_val* val, void* out) {
    return utcp_json_number_to_uint32(val, static_cast<uint32_t*>(out));
}
int utcp_json_decode_uint64(const utcp_json_val* val, void* out) {
    return utcp_json_number_to_uint64(val, static_cast<uint64_t*>(out));
}

// Replaces the string in the field and frees the old one, so the field must be null or hold malloc
// memory before the call. After a failure it is null, never dangling.
int utcp_json_decode_string(const utcp_json_val* val, void* out) {
    char** s = static_cast<char**>(out);
    free(*s);
    *s = utcp_json_strdup(val);
    return *s != nullptr ? 0 : -1;
}

namespace {

// The integer a number's text stands for: its magnitude and sign. 0, -22 or
// -34.
int number_parse(const utcp_json_val* val, uint64_t* magnitude, bool* negative) {
    // Works on the exact digits, without floating point, so large integers lose nothing. Forms
    // such as 1.50e1 are accepted when the value is whole. -22 means not a number, -34 a value
    // that does not fit or is not whole.
    if (val == nullptr || val->type != UTCP_JSON_T_NUMBER || val->len == 0) return -22;
    const char* p = val->start;
    const char* const end = p + val->len;
    *negative = false;
    if (*p == '-') {
        *negative = true;
        p++;
    }
    // sig collects the digits before and after the point as one integer and frac_digits remembers
    // how many came after it: 1.50e1 gives sig 150, frac_digits 2 and exp 1.
    uint64_t sig = 0, exp = 0, frac_digits = 0;
    bool in_frac = false, in_exp = false, exp_negative = false;
    for (; p < end; p++) {
        const char c = *p;
        if (c == '.') {
            in_frac = true;
        } else if (c == 'e' || c == 'E') {
            in_exp = true;
        } else if (c == '-') {
            exp_negative = true;
        } else if (c == '+') {
            continue;
        } else if (c >= '0' && c <= '9') {
            const unsigned d = static_cast<unsigned>(c - '0');
            // The same code gathers both numbers; digits go to the exponent once the e has been
            // seen.
            uint64_t& acc = in_exp ? exp : sig;
            // The limit applies to the digits as written, so a long fraction can overflow even if
            // the value itself is small.
            if (__builtin_mul_overflow(acc, 10u, &acc) || __builtin_add_overflow(acc, d, &acc)) return -34;
            if (in_frac && !in_exp) frac_digits++;
        } else {
            return -22;  // a number value holds nothing else
        }
    }
    if (exp > (exp_negative ? (1ull << 63) : static_cast<uint64_t>(INT64_MAX))) return -34;
    // The power of ten left to apply to sig, here 1 - 2 = -1 for 1.50e1. 128 bits hold the full
    // range of exp less the fraction digits.
    const __int128 effective =
        (exp_negative ? -static_cast<__int128>(exp) : static_cast<__int128>(exp)) - frac_digits;
    // A zero significand stays zero however often it is multiplied: a peer's
    // 0e9223372036854775807 must not spin the core for the exponent's count.
    if (effective > 0 && sig != 0) {
        // With sig at least 1, the twentieth multiplication at the latest overflows 64 bits, so a
        // huge exponent ends quickly.
        for (__int128 i = 0; i < effective; i++) {
            if (__builtin_mul_overflow(sig, 10u, &sig)) return -34;
        }
    }
    for (__int128 i = effective; i < 0; i++) {
        // Each step may only drop a trailing zero: 150 becomes 15 for 1.50e1, while 1.5 has 15
        // with a step to go and is refused. As sig shrinks every time, the loop is short whatever
        // the exponent.
        if (sig < 10 || sig % 10 != 0) return -34;
        sig /= 10;
    }
    *magnitude = sig;
    return 0;
}

int number_to_unsigned(const utcp_json_val* val, uint64_t max, uint64_t* num) {
    uint64_t m;
    bool neg;
    const int rc = number_parse(val, &m, &neg);
    if (rc != 0) return rc;
    // Refuses a minus sign even in front of 0, as well as a magnitude above the type's limit.
    if (neg || m > max) return -34;
    *num = m;
    return 0;
}

}  // namespace

// As in the 32-bit form, *num is written only on success, so a default set beforehand survives an
// error. The limit was checked first, so the cast loses nothing.
int utcp_json_number_to_uint16(const utcp_json_val* val, uint16_t* num) {
    uint64_t v;
    const int rc = number_to_unsigned(val, UINT16_MAX, &v);
    if (rc == 0) *num = static_cast<uint16_t>(v);
    return rc;
}

int utcp_json_number_to_uint32(const utcp_json_val* val, uint32_t* num) {
    uint64_t v;
    const int rc = number_to_unsigned(val, UINT32_MAX, &v);
    if (rc == 0) *num = static_cast<uint32_t>(v);
    return rc;
}

int utcp_json_number_to_uint64(const utcp_json_val* val, uint64_t* num) {
    return number_to_unsigned(val, UINT64_MAX, num);
}

int utcp_json_number_to_int32(const utcp_json_val* val, int32_t* num) {
    uint64_t m;
    bool neg;
    const int rc = number_parse(val, &m, &neg);
    if (rc != 0) return rc;
    if (neg) {
        // 2147483648 is one more than INT32_MAX and is allowed here because its negative is the
        // smallest int32_t. The sign is applied in 64 bits, where that magnitude still fits.
        if (m > 2147483648ull) return -34;
        *num = static_cast<int32_t>(-static_cast<int64_t>(m));
    } else {
        if (m > INT32_MAX) return -34;
        *num = static_cast<int32_t>(m);
    }
    return 0;
}

// ---- writing ---------------------------------------------------------------

namespace {

// Nothing clears the flag again, so utcp_json_write_end reports the failure even if the caller
// ignored the result of single calls.
int fail(utcp_json_writer* w) {
    w->failed = true;
    return -1;
}

// Hands a full buffer to the callback and empties it.
int flush_buf(utcp_json_writer* w) {
    const int rc = w->write_cb(w->cb_arg, w->buf, w->buf_used);
    // Emptied even when the callback fails; otherwise the next emit would find no room and never
    // advance.
    w->buf_used = 0;
    return rc != 0 ? fail(w) : 0;
}

// Copies the data into the buffer piece by piece, so it may be larger than the buffer. A full
// buffer is flushed at once, which leaves room for at least one byte at the start of each round.
// Anything shorter stays until later output or utcp_json_write_end.
int emit(utcp_json_writer* w, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        size_t n = sizeof w->buf - w->buf_used;
        if (n > size) n = size;
        memcpy(w->buf + w->buf_used, p, n);
        w->buf_used += n;
        p += n;
        size -= n;
        if (w->buf_used == sizeof w->buf && flush_buf(w) != 0) return -1;
    }
    return 0;
}

int emit_char(utcp_json_writer* w, char c) { return emit(w, &c, 1); }

int emit_indent(utcp_json_writer* w) {
    if (emit_char(w, '\n') != 0) return -1;
    // Two spaces for each open container.
    for (uint32_t i = 0; i < w->depth; i++) {
        if (emit(w, "  ", 2) != 0) return -1;
    }
    return 0;
}

bool pretty(const utcp_json_writer* w) { return (w->flags & UTCP_JSON_WRITE_PRETTY) != 0; }

// What every value begins with: the line break after an opening, the comma
// between siblings.
int begin_value(utcp_json_writer* w) {
    // The break is put off until a first value arrives, so an empty container stays "[]" on one
    // line even in pretty mode.
    if (w->just_opened && pretty(w) && emit_indent(w) != 0) return -1;
    // For [1,2] the bracket sets no_comma, the 1 goes out bare and clears it, and the 2 then gets
    // its comma.
    if (!w->no_comma) {
        if (emit_char(w, ',') != 0) return -1;
        if (pretty(w) && emit_indent(w) != 0) return -1;
    }
    w->no_comma = false;
    w->just_opened = false;
    return 0;
}

// The output is pure ASCII: characters outside the printable range become escapes, so readers need
// not agree on an encoding. A slash is written as it is.
int write_codepoint(utcp_json_writer* w, uint32_t cp) {
    char esc[16];
    switch (cp) {
        case '"': return emit(w, "\\\"", 2);
        case '\\': return emit(w, "\\\\", 2);
        case '\b': return emit(w, "\\b", 2);
        case '\t': return emit(w, "\\t", 2);
        case '\n': return emit(w, "\\n", 2);
        case '\f': return emit(w, "\\f", 2);
        case '\r': return emit(w, "\\r", 2);
        default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) return emit_char(w, static_cast<char>(cp));
    if (cp < 0x10000) {
        // Six characters plus the terminator; the pair below takes 13 of the 16 bytes.
        snprintf(esc, sizeof esc, "\\u%04X", cp);
        return emit(w, esc, 6);
    }
    const uint32_t v = cp - 0x10000;
    snprintf(esc, sizeof esc, "\\u%04X\\u%04X", (0xD800 + (v >> 10)) & 0xFFFF, (0xDC00 + (v & 0x3FF)) & 0xFFFF);
    return emit(w, esc, 12);
}

// Writes only the quoted text. The comma is up to the caller, which has to call begin_value first.
int write_string_body(utcp_json_writer* w, const char* val, size_t len) {
    if (emit_char(w, '"') != 0) return -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(val);
    const uint8_t* const end = p + len;
    while (p < end) {
        // A run of characters written as they are goes out in one piece.
        const uint8_t* run = p;
        while (p < end && *p >= 0x20 && *p <= 0x7E && *p != '"' && *p != '\\') p++;
        if (p > run && emit(w, run, static_cast<size_t>(p - run)) != 0) return -1;
        if (p == end) break;
        uint32_t cp;
        const int n = utf8_decode(p, end, &cp);
        // A sequence cut off by the end of the string (0) is an error here as well, because no
        // more input will come. The part before it has already been handed to emit.
        if (n <= 0) return fail(w);
        if (write_codepoint(w, cp) != 0) return -1;
        p += n;
    }
    return emit_char(w, '"');
}

uint16_t load_le16(const uint16_t* p) {
    uint16_t u;
    // Copied bytewise, so the units need not be aligned.
    memcpy(&u, p, sizeof u);
    return le16toh(u);
}

// Declared apart for the attribute, which lets the compiler check the arguments against the
// format.
int write_number(utcp_json_writer* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int write_number(utcp_json_writer* w, const char* fmt, ...) {
    // The longest 64-bit integers take 20 characters, so 32 bytes suffice for every caller here.
    char buf[32];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return fail(w);
    // Comes after the formatting, so that a failed conversion leaves no stray comma.
    if (begin_value(w) != 0) return -1;
    return emit(w, buf, static_cast<size_t>(n));
}

int open_container(utcp_json_writer* w, char c) {
    if (begin_value(w) != 0) return -1;
    if (emit_char(w, c) != 0) return -1;
    // Set after begin_value, which clears both flags; the other way round the first element would
    // get a comma.
    w->no_comma = true;
    w->just_opened = true;
    w->depth++;
    return 0;
}

int close_container(utcp_json_writer* w, char c) {
    // The container was itself a value, so whatever follows it needs a comma, even if it was
    // empty: "[[],1]".
    w->no_comma = false;
    // An end without a begin fails. Only the depth is tracked, not the kind, so the caller has to
    // pair the brackets.
    if (w->depth == 0) return fail(w);
    w->depth--;
    // Runs after the depth is lowered, which puts the bracket level with the line that opened the
    // container.
    if (pretty(w) && !w->just_opened && emit_indent(w) != 0) return -1;
    w->just_opened = false;
    return emit_char(w, c);
}

}  // namespace

// Null when memory runs out. The writer belongs to the caller until utcp_json_write_end frees it.
utcp_json_writer* utcp_json_write_begin(utcp_json_write_cb write_cb, void* cb_arg, uint32_t flags) {
    // calloc also clears depth, buf_used and the failed and just_opened flags, so only the fields
    // that differ are set below.
    auto* w = static_cast<utcp_json_writer*>(calloc(1, sizeof(utcp_json_writer)));
    if (w == nullptr) return nullptr;
    w->write_cb = write_cb;
    w->cb_arg = cb_arg;
    w->flags = flags;
    w->no_comma = true;
    return w;
}

// Has to be called after errors too, as it alone frees the writer. The final flush calls the
// callback even when the buffer is empty, so the callback must accept a size of 0. A null writer
// counts as success.
int utcp_json_write_end(utcp_json_writer* w) {
    if (w == nullptr) return 0;
    const int rc = flush_buf(w);
    const bool failed = w->failed || rc != 0;
    free(w);
    return failed ? -1 : 0;
}

int utcp_json_write_null(utcp_json_writer* w) {
    if (begin_value(w) != 0) return -1;
    return emit(w, "null", 4);
}

int utcp_json_write_bool(utcp_json_writer* w, bool val) {
    if (begin_value(w) != 0) return -1;
    return val ? emit(w, "true", 4) : emit(w, "false", 5);
}

int utcp_json_write_int32(utcp_json_writer* w, int32_t val) { return write_number(w, "%d", val); }
int utcp_json_write_uint32(utcp_json_writer* w, uint32_t val) { return write_number(w, "%u", val); }
int utcp_json_write_int64(utcp_json_writer* w, int64_t val) {
    // The cast makes the argument match %lld whatever type int64_t stands for on the platform.
    return write_number(w, "%lld", static_cast<long long>(val));
}
int utcp_json_write_uint64(utcp_json_writer* w, uint64_t val) {
    return write_number(w, "%llu", static_cast<unsigned long long>(val));
}

// The bytes are neither checked nor escaped: the caller has to pass one complete piece of JSON
// text.
int utcp_json_write_val_raw(utcp_json_writer* w, const void* data, size_t len) {
    if (begin_value(w) != 0) return -1;
    return emit(w, data, len);
}

int utcp_json_write_string_raw(utcp_json_writer* w, const char* val, size_t len) {
    if (begin_value(w) != 0) return -1;
    return write_string_body(w, val, len);
}

int utcp_json_write_string(utcp_json_writer* w, const char* val) {
    return utcp_json_write_string_raw(w, val, strlen(val));
}

// len counts 16-bit units, not bytes. The string becomes the same escapes as its UTF-8 form, since
// both go through write_codepoint.
int utcp_json_write_string_utf16le_raw(utcp_json_writer* w, const uint16_t* val, size_t len) {
    if (begin_value(w) != 0) return -1;
    if (emit_char(w, '"') != 0) return -1;
    for (size_t i = 0; i < len; i++) {
        uint32_t cp = load_le16(val + i);
        // A low half is only valid directly behind a high one, which takes it along below; met
        // here it stands alone and fails, as does a high half at the end.
        if (is_low_surrogate(cp)) return fail(w);
        if (is_high_surrogate(cp)) {
            if (i + 1 >= len) return fail(w);
            const uint32_t low = load_le16(val + i + 1);
            if (!is_low_surrogate(low)) return fail(w);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // The low half has been used up with the high one.
            i++;
        }
        if (write_codepoint(w, cp) != 0) return -1;
    }
    return emit_char(w, '"');
}

int utcp_json_write_string_utf16le(utcp_json_writer* w, const uint16_t* val) {
    // Counts units up to the first zero unit, which must exist.
    size_t len = 0;
    while (load_le16(val + len) != 0) len++;
    return utcp_json_write_string_utf16le_raw(w, val, len);
}

int utcp_json_write_string_fmt_v(utcp_json_writer* w, const char* fmt, va_list args) {
    // The text is formatted in full first so that it can be escaped like any other string; the
    // temporary copy is freed whether or not the write succeeds.
    char* s = utcp_vsprintf_alloc(fmt, args);
    if (s == nullptr) return fail(w);
    const int rc = utcp_json_write_string(w, s);
    free(s);
    return rc;
}

int utcp_json_write_string_fmt(utcp_json_writer* w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = utcp_json_write_string_fmt_v(w, fmt, ap);
    va_end(ap);
    return rc;
}

int utcp_json_write_array_begin(utcp_json_writer* w) { return open_container(w, '['); }
int utcp_json_write_array_end(utcp_json_writer* w) { return close_container(w, ']'); }
int utcp_json_write_object_begin(utcp_json_writer* w) { return open_container(w, '{'); }
int utcp_json_write_object_end(utcp_json_writer* w) { return close_container(w, '}'); }

// Must be followed by exactly one value. begin_value places the comma and line break in front of
// the name, and clears just_opened, so the value stays on the name's line.
int utcp_json_write_name_raw(utcp_json_writer* w, const char* name, size_t len) {
    if (begin_value(w) != 0) return -1;
    if (write_string_body(w, name, len) != 0) return -1;
    // Keeps a comma from being written between the colon and the value.
    w->no_comma = true;
    return pretty(w) ? emit(w, ": ", 2) : emit_char(w, ':');
}

int utcp_json_write_name(utcp_json_writer* w, const char* name) {
    return utcp_json_write_name_raw(w, name, strlen(name));
}

// Writes a parsed value back out, a container with all its contents. Strings and names are escaped
// anew, so they must have been parsed with UTCP_JSON_PARSE_IN_PLACE if the text held escapes.
int utcp_json_write_val(utcp_json_writer* w, const utcp_json_val* val) {
    switch (val->type) {
        case UTCP_JSON_T_NULL: return utcp_json_write_null(w);
        case UTCP_JSON_T_TRUE: return utcp_json_write_bool(w, true);
        case UTCP_JSON_T_FALSE: return utcp_json_write_bool(w, false);
        // Copies the number's own text, so 1.50 stays 1.50.
        case UTCP_JSON_T_NUMBER: return utcp_json_write_val_raw(w, val->start, val->len);
        case UTCP_JSON_T_STRING: return utcp_json_write_string_raw(w, val->start, val->len);
        case UTCP_JSON_T_NAME: return utcp_json_write_name_raw(w, val->start, val->len);
        case UTCP_JSON_T_ARRAY_END: return utcp_json_write_array_end(w);
        case UTCP_JSON_T_OBJECT_END: return utcp_json_write_object_end(w);
        case UTCP_JSON_T_ARRAY_BEGIN:
        case UTCP_JSON_T_OBJECT_BEGIN: {
            // Includes the begin and end values, so the loop writes both brackets itself.
            const size_t n = utcp_json_val_len(val);
            for (size_t i = 0; i < n; i++) {
                const utcp_json_val* v = val + i;
                // Nested begin values only write their bracket. Calling this function for them
                // would write the whole inner container, and the loop would then go over its
                // contents again. For "[[1]]" the five values give five steps in one loop.
                const int rc = (v->type == UTCP_JSON_T_ARRAY_BEGIN)    ? utcp_json_write_array_begin(w)
                               : (v->type == UTCP_JSON_T_OBJECT_BEGIN) ? utcp_json_write_object_begin(w)
                                                                       : utcp_json_write_val(w, v);
                if (rc != 0) return -1;
            }
            return 0;
        }
        default: return fail(w);
    }
}

// The named forms write the name and then the value, and leave the value out if the name failed.
// They belong directly inside an object.
int utcp_json_write_named_null(utcp_json_writer* w, const char* name) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_null(w);
}
int utcp_json_write_named_bool(utcp_json_writer* w, const char* name, bool val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_bool(w, val);
}
int utcp_json_write_named_int32(utcp_json_writer* w, const char* name, int32_t val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_int32(w, val);
}
int utcp_json_write_named_uint32(utcp_json_writer* w, const char* name, uint32_t val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_uint32(w, val);
}
int utcp_json_write_named_uint64(utcp_json_writer* w, const char* name, uint64_t val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_uint64(w, val);
}
int utcp_json_write_named_int64(utcp_json_writer* w, const char* name, int64_t val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_int64(w, val);
}
int utcp_json_write_named_string(utcp_json_writer* w, const char* name, const char* val) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_string(w, val);
}
int utcp_json_write_named_string_fmt_v(utcp_json_writer* w, const char* name, const char* fmt,
                                       va_list args) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    // args is used up here, so the caller must not read from it again before va_end.
    return utcp_json_write_string_fmt_v(w, fmt, args);
}
int utcp_json_write_named_string_fmt(utcp_json_writer* w, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = utcp_json_write_named_string_fmt_v(w, name, fmt, ap);
    va_end(ap);
    return rc;
}
// Opens a container as a member value; the caller still has to close it with the matching end
// call.
int utcp_json_write_named_array_begin(utcp_json_writer* w, const char* name) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_array_begin(w);
}
int utcp_json_write_named_object_begin(utcp_json_writer* w, const char* name) {
    if (utcp_json_write_name(w, name) != 0) return -1;
    return utcp_json_write_object_begin(w);
}
