/*
 * Formats, splits, trims and parses C strings for callers that hold plain char buffers. Formatting
 * runs vsnprintf twice, once to measure and once to write, so each result gets a block of the
 * exact size. The tokenizer, the trimmers and the address splitter write into the caller's text,
 * which therefore has to be writable. The number parsers return errors as negative errno values,
 * while the error-text call returns positive ones. Apart from one buffer per thread for error
 * texts, nothing is kept between calls.
 */
#include "utcp/base/string_util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* utcp_vsprintf_alloc(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up the copy; args itself has to stay unread for the second vsnprintf.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return nullptr;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (buf == nullptr) return nullptr;
    if (vsnprintf(buf, static_cast<size_t>(n) + 1, format, args) != n) {
        free(buf);
        return nullptr;
    }
    return buf;
}

char* utcp_sprintf_alloc(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* out = utcp_vsprintf_alloc(format, args);
    va_end(args);
    return out;
}

char* utcp_vsprintf_append_realloc(char* buffer, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return nullptr;
    size_t old_len = buffer != nullptr ? strlen(buffer) : 0;
    // realloc on null acts as malloc. "a1" plus ",bb" takes 2 + 3 + 1 = 6 bytes.
    char* grown = static_cast<char*>(realloc(buffer, old_len + static_cast<size_t>(n) + 1));
    if (grown == nullptr) return nullptr;
    vsnprintf(grown + old_len, static_cast<size_t>(n) + 1, format, args);
    return grown;
}

char* utcp_sprintf_append_realloc(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* out = utcp_vsprintf_append_realloc(buffer, format, args);
    va_end(args);
    return out;
}

char* utcp_strlwr(char* s) {
    if (s == nullptr) return nullptr;
    for (char* p = s; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return s;
}

// Reads with in and writes with out over the same buffer, so removed quotes and backslashes close
// up: b"c d" becomes bc d. A quote left open runs to the end of the text and is no error.
char* utcp_strsepq(char** stringp, const char* delim) {
    if (stringp == nullptr || *stringp == nullptr) return nullptr;
    char* token = *stringp;
    char* in = token;
    char* out = token;
    char quote = 0;
    bool escaped = false;
    bool line_end = false;
    while (*in != '\0') {
        char c = *in;
        // Tested before the quote state, so a line end also ends a token inside open quotes; only
        // one after an escaping backslash is kept as text.
        if (c == '\n' && !escaped) {
            line_end = true;
            break;
        }
        if (escaped) {
            escaped = false;
            *out++ = *in++;
        } else if (quote != 0) {
            // Inside single quotes a backslash falls through to the copy below and stays in the
            // token.
            if (quote == '"' && c == '\\') {
                escaped = true;
            } else if (c == quote) {
                quote = 0;
            } else {
                *out++ = c;
            }
            in++;
        } else if (c == '\\') {
            escaped = true;
            in++;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in++;
        } else if (strchr(delim, c) != nullptr) {
            // Step past the delimiter before the zero byte is written at out, which may land on
            // that very delimiter.
            in++;
            break;
        } else {
            *out++ = *in++;
        }
    }
    // The token is cut where it ended; what follows starts after the
    // delimiters (the output never overtakes the input).
    char* rest = in;
    *out = '\0';
    if (line_end) {
        *stringp = nullptr;
        return token;
    }
    while (*rest != '\0' && strchr(delim, *rest) != nullptr) rest++;
    *stringp = (*rest != '\0' && *rest != '\n') ? rest : nullptr;
    return token;
}

char* utcp_str_trim(char* s) {
    if (s == nullptr) return nullptr;
    char* start = s;
    while (*start != '\0' && isspace(static_cast<unsigned char>(*start))) start++;
    size_t len = strlen(start);
    while (len > 0 && isspace(static_cast<unsigned char>(start[len - 1]))) len--;
    // The ranges can overlap when there is leading space, hence memmove; "  a b " moves 3 bytes
    // down by 2.
    memmove(s, start, len);
    s[len] = '\0';
    return s;
}

size_t utcp_str_chomp(char* s) {
    if (s == nullptr) return 0;
    size_t len = strlen(s);
    size_t removed = 0;
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
        s[--len] = '\0';
        removed++;
    }
    return removed;
}

void utcp_strcpy_pad(void* dst, const char* src, size_t len, int pad) {
    size_t src_len = strlen(src);
    char* d = static_cast<char*>(dst);
    if (src_len >= len) {
        memcpy(d, src, len);
    } else {
        memcpy(d, src, src_len);
        memset(d + src_len, pad, len - src_len);
    }
}

size_t utcp_strlen_pad(const void* str, size_t len, int pad) {
    const unsigned char* start = static_cast<const unsigned char*>(str);
    unsigned char pad_byte = static_cast<unsigned char>(pad);
    while (len > 0 && start[len - 1] == pad_byte) len--;
    return len;
}

int utcp_parse_ip_addr(char* ip, char** host, char** port) {
    if (ip == nullptr) return -EINVAL;
    *host = nullptr;
    *port = nullptr;
    char* p;
    if (ip[0] == '[') {
        p = strchr(ip, ']');
        if (p == nullptr) return -EINVAL;
        *host = ip + 1;
        *p++ = '\0';
        if (*p == '\0') return 0;
        if (*p != ':') return -EINVAL;
        p++;
    } else {
        *host = ip;
        // Split at the first colon, so an IPv6 host needs the brackets: a bare ::1 would give an
        // empty host and port :1.
        p = strchr(ip, ':');
        if (p == nullptr) return 0;
        *p++ = '\0';
    }
    if (*p != '\0') *port = p;
    return 0;
}

int utcp_parse_capacity(const char* str, uint64_t* cap, bool* has_prefix) {
    *has_prefix = false;
    if (str == nullptr) return -EINVAL;
    const char* p = str;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    // strtoull would take "-1" as 2^64 - 1.
    if (*p == '-') return -EINVAL;
    char* end = nullptr;
    // strtoull sets errno only on failure, so an old value has to be cleared to tell the largest
    // number from an overflow.
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (end == p) return errno != 0 ? -errno : -EINVAL;
    if (errno != 0) return -errno;
    unsigned shift = 0;
    if (*end != '\0') {
        switch (*end) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                return -EINVAL;
        }
        if (end[1] != '\0') return -EINVAL;
        *has_prefix = true;
        // Checked before the shift, which would drop high bits silently: with G the limit is
        // 17179869183, and one more would be 2^64.
        if (value > (UINT64_MAX >> shift)) return -ERANGE;
    }
    *cap = static_cast<uint64_t>(value) << shift;
    return 0;
}

namespace {

// Negative input is refused as out of range, so a negative result can stand for an error. conv is
// strtol or strtoll, fixed at compile time.
template <typename T, T (*conv)(const char*, char**, int)>
T checked_strto(const char* nptr, int base) {
    if (nptr == nullptr) return -EINVAL;
    char* end = nullptr;
    errno = 0;
    T value = conv(nptr, &end, base);
    // Only when errno is clear: an overflow followed by junk is reported as -ERANGE, not -EINVAL.
    if (errno == 0 && (end == nptr || *end != '\0')) return -EINVAL;
    if (errno == ERANGE || value < 0) return -ERANGE;
    if (errno != 0) return -errno;
    return value;
}

}  // namespace

long utcp_strtol(const char* nptr, int base) { return checked_strto<long, strtol>(nptr, base); }

long long utcp_strtoll(const char* nptr, int base) {
    return checked_strto<long long, strtoll>(nptr, base);
}

int utcp_strerror_r(int errnum, char* buf, size_t buflen) {
    if (buf == nullptr || buflen == 0) return ERANGE;
    const char* desc = strerrordesc_np(errnum);
    int n = desc != nullptr ? snprintf(buf, buflen, "%s", desc)
                            : snprintf(buf, buflen, "Unknown error %d", errnum);
    if (desc == nullptr) return EINVAL;
    // snprintf returns the full length even when it cuts: 25 for ENOENT's text, so a buffer of 25
    // bytes or less gives ERANGE.
    return (n >= 0 && static_cast<size_t>(n) >= buflen) ? ERANGE : 0;
}

// The text holds until the same thread's next call, which overwrites it.
const char* utcp_strerror(int errnum) {
    // Per thread: the management server and the cores may ask at once.
    static thread_local char buf[64];
    utcp_strerror_r(errnum, buf, sizeof(buf));
    return buf;
}

// An empty range counts as all zero.
int utcp_mem_all_zero(const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; i++) {
        if (p[i] != 0) return 0;
    }
    return 1;
}
