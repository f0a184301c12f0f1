// The management interface's JSON library: a parser that turns one JSON text
// into a flat array of values without allocating, walkers and decoders over
// that array, and a streaming writer that emits compact or indented JSON
// through a callback. Texts come from peers: the parser bounds the nesting
// depth and every length it records.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum utcp_json_val_type : uint32_t {
    UTCP_JSON_T_INVALID = 0,  // never produced; ends a walk
    UTCP_JSON_T_NULL = 1u << 1,
    UTCP_JSON_T_TRUE = 1u << 2,
    UTCP_JSON_T_FALSE = 1u << 3,
    UTCP_JSON_T_NUMBER = 1u << 4,
    UTCP_JSON_T_STRING = 1u << 5,
    UTCP_JSON_T_ARRAY_BEGIN = 1u << 6,
    UTCP_JSON_T_ARRAY_END = 1u << 7,
    UTCP_JSON_T_OBJECT_BEGIN = 1u << 8,
    UTCP_JSON_T_OBJECT_END = 1u << 9,
    UTCP_JSON_T_NAME = 1u << 10,
};

// One token of a parsed text. start points into the text: a number's or
// literal's first character, the first byte after a string's or name's
// opening quote, a container's bracket. len: a string's or name's decoded
// bytes, a number's characters, 4 or 5 for literals, the count of inner
// values for a container begin, 1 for an end.
struct utcp_json_val {
    char* start;
    uint32_t len;
    uint32_t type;
};
static_assert(sizeof(utcp_json_val) == 16, "16 bytes a value");

enum {
    UTCP_JSON_PARSE_IN_PLACE = 1,  // decode escapes into the text itself
    UTCP_JSON_PARSE_COMMENTS = 2,  // accept /* */ and // comments
};
enum {
    UTCP_JSON_PARSE_INVALID = -1,
    UTCP_JSON_PARSE_INCOMPLETE = -2,
    UTCP_JSON_PARSE_TOO_DEEP = -3,
};
// Open containers a text may nest.
constexpr int UTCP_JSON_MAX_DEPTH = 64;

// Parses the first JSON text of json[0, size). Values are stored while their
// index is below num_values (none without an array); the count goes on, so a
// first call without an array gives the size for a second. Returns the count
// (1 or more) or a UTCP_JSON_PARSE_* result; *end (when given) is the byte
// after the text and the white space behind it, or where parsing stopped.
ssize_t utcp_json_parse(void* json, size_t size, utcp_json_val* values, size_t num_values,
                        void** end, uint32_t flags);

// Walkers. The strings of the value must be decoded (a text parsed with
// UTCP_JSON_PARSE_IN_PLACE); a walk stops at an end value or at
// UTCP_JSON_T_INVALID.
size_t utcp_json_val_len(const utcp_json_val* val);
bool utcp_json_strequal(const utcp_json_val* val, const char* str);
// A new NUL-terminated copy of a string or name; null for other kinds, for
// contents holding a NUL byte, or when memory is short.
char* utcp_json_strdup(const utcp_json_val* val);
utcp_json_val* utcp_json_object_first(utcp_json_val* object);
utcp_json_val* utcp_json_array_first(utcp_json_val* array);
utcp_json_val* utcp_json_next(utcp_json_val* val);
// 0 when found; -2 when not (both outs null); -22 when the name occurs twice
// or the container is no object or array; -33 when the value's kind has no
// bit in a nonzero mask.
int utcp_json_find(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                   utcp_json_val** val, uint32_t type_mask);
int utcp_json_find_string(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                          utcp_json_val** val);
int utcp_json_find_array(utcp_json_val* object, const char* key_name, utcp_json_val** key,
                         utcp_json_val** val);

// Decoders: 0 for success.
typedef int (*utcp_json_decode_fn)(const utcp_json_val* val, void* out);

struct utcp_json_member_decoder {
    const char* name;
    size_t offset;
    utcp_json_decode_fn decode;
    bool optional;
};
// Tables of more rows than this are refused.
constexpr size_t UTCP_JSON_MAX_DECODERS = 64;

// Each member must match one row, once; required rows must be present. 0 or -1.
int utcp_json_decode_object(const utcp_json_val* values, const utcp_json_member_decoder* decoders,
                            size_t num_decoders, void* out);
int utcp_json_decode_array(const utcp_json_val* values, utcp_json_decode_fn decode_func, void* out,
                           size_t max_size, size_t* out_size, size_t stride);
int utcp_json_decode_bool(const utcp_json_val* val, void* out);  // bool*
int utcp_json_decode_uint16(const utcp_json_val* val, void* out);
int utcp_json_decode_int32(const utcp_json_val* val, void* out);
int utcp_json_decode_uint32(const utcp_json_val* val, void* out);
int utcp_json_decode_uint64(const utcp_json_val* val, void* out);
int utcp_json_decode_string(const utcp_json_val* val, void* out);  // char**, freed first

// 0; -22 for no number; -34 for no integer or out of the type's range.
int utcp_json_number_to_uint16(const utcp_json_val* val, uint16_t* num);
int utcp_json_number_to_int32(const utcp_json_val* val, int32_t* num);
int utcp_json_number_to_uint32(const utcp_json_val* val, uint32_t* num);
int utcp_json_number_to_uint64(const utcp_json_val* val, uint64_t* num);

// Writer. The callback gets the text in chunks (exactly UTCP_JSON_WRITE_BUF
// bytes while writing, the rest at the end) and answers 0 for success.
typedef int (*utcp_json_write_cb)(void* cb_arg, const void* data, size_t size);

enum { UTCP_JSON_WRITE_PRETTY = 1 };
constexpr size_t UTCP_JSON_WRITE_BUF = 4096;

struct utcp_json_writer {
    utcp_json_write_cb write_cb;
    void* cb_arg;
    uint32_t flags;
    uint32_t depth;
    bool just_opened;
    bool no_comma;
    bool failed;
    size_t buf_used;
    uint8_t buf[UTCP_JSON_WRITE_BUF];
};

// Every call below answers 0, or -1 after which the writer is marked failed.
utcp_json_writer* utcp_json_write_begin(utcp_json_write_cb write_cb, void* cb_arg, uint32_t flags);
// Flushes (also when empty) and frees; -1 when any write failed. 0 for null.
int utcp_json_write_end(utcp_json_writer* w);
int utcp_json_write_null(utcp_json_writer* w);
int utcp_json_write_bool(utcp_json_writer* w, bool val);
int utcp_json_write_int32(utcp_json_writer* w, int32_t val);
int utcp_json_write_uint32(utcp_json_writer* w, uint32_t val);
int utcp_json_write_int64(utcp_json_writer* w, int64_t val);
int utcp_json_write_uint64(utcp_json_writer* w, uint64_t val);
int utcp_json_write_val_raw(utcp_json_writer* w, const void* data, size_t len);
int utcp_json_write_string_raw(utcp_json_writer* w, const char* val, size_t len);
int utcp_json_write_string(utcp_json_writer* w, const char* val);
int utcp_json_write_string_utf16le_raw(utcp_json_writer* w, const uint16_t* val, size_t len);
int utcp_json_write_string_utf16le(utcp_json_writer* w, const uint16_t* val);
int utcp_json_write_string_fmt(utcp_json_writer* w, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int utcp_json_write_string_fmt_v(utcp_json_writer* w, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
int utcp_json_write_array_begin(utcp_json_writer* w);
int utcp_json_write_array_end(utcp_json_writer* w);
int utcp_json_write_object_begin(utcp_json_writer* w);
int utcp_json_write_object_end(utcp_json_writer* w);
int utcp_json_write_name_raw(utcp_json_writer* w, const char* name, size_t len);
int utcp_json_write_name(utcp_json_writer* w, const char* name);
// A parsed value again (a container with all its inner values; an end value
// alone closes the current container).
int utcp_json_write_val(utcp_json_writer* w, const utcp_json_val* val);

int utcp_json_write_named_null(utcp_json_writer* w, const char* name);
int utcp_json_write_named_bool(utcp_json_writer* w, const char* name, bool val);
int utcp_json_write_named_int32(utcp_json_writer* w, const char* name, int32_t val);
int utcp_json_write_named_uint32(utcp_json_writer* w, const char* name, uint32_t val);
int utcp_json_write_named_uint64(utcp_json_writer* w, const char* name, uint64_t val);
int utcp_json_write_named_int64(utcp_json_writer* w, const char* name, int64_t val);
int utcp_json_write_named_string(utcp_json_writer* w, const char* name, const char* val);
int utcp_json_write_named_string_fmt(utcp_json_writer* w, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int utcp_json_write_named_string_fmt_v(utcp_json_writer* w, const char* name, const char* fmt,
                                       va_list args) __attribute__((format(printf, 3, 0)));
int utcp_json_write_named_array_begin(utcp_json_writer* w, const char* name);
int utcp_json_write_named_object_begin(utcp_json_writer* w, const char* name);
