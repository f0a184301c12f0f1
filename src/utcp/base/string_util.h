// String helpers of the configuration and the management server. Texts end
// with a zero byte; results said to be on the heap are freed by the caller.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A new heap string of the exact size; null on a formatting error or when
// memory is short.
char* utcp_sprintf_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* utcp_vsprintf_alloc(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Appends to a heap string (null starts one), growing it with realloc. On
// null the text passed in is left as it was, still the caller's.
char* utcp_sprintf_append_realloc(char* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
char* utcp_vsprintf_append_realloc(char* buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Lower case in place; returns the text.
char* utcp_strlwr(char* s);
// Splits off the next token of *stringp: delimiters end it, single or double
// quotes group (and are removed), a backslash takes the next character as it
// is (also inside double quotes), a line end ends the text. Delimiters after
// the token are skipped; *stringp becomes the next token or null.
char* utcp_strsepq(char** stringp, const char* delim);
// Removes leading and trailing white space in place; returns the text.
char* utcp_str_trim(char* s);
// Removes every trailing CR and LF; the number removed.
size_t utcp_str_chomp(char* s);
// Copies at most len bytes and fills the rest of len with pad; no zero byte.
void utcp_strcpy_pad(void* dst, const char* src, size_t len, int pad);
// The length of the len bytes at str without their trailing run of pad.
size_t utcp_strlen_pad(const void* str, size_t len, int pad);
// Splits "host:port" or "[v6host]:port" in place; *port stays null without one.
// -22 for null text, an unclosed bracket or junk after it; else 0.
int utcp_parse_ip_addr(char* ip, char** host, char** port);
// An unsigned number with an optional K, M or G (either case); 0, -22 for
// anything else, -34 when it does not fit 64 bits.
int utcp_parse_capacity(const char* str, uint64_t* cap, bool* has_prefix);
// The number; -34 on overflow or for a negative one, -22 for trailing or
// missing digits, minus the error number for other errors.
long utcp_strtol(const char* nptr, int base);
long long utcp_strtoll(const char* nptr, int base);
// The system's text for the error, or "Unknown error %d"; 0, or EINVAL for an
// unknown error, ERANGE when the text was cut.
int utcp_strerror_r(int errnum, char* buf, size_t buflen);
// The same into a 64-byte buffer of the calling thread.
const char* utcp_strerror(int errnum);
// 1 when all len bytes are zero, else 0.
int utcp_mem_all_zero(const void* data, size_t len);
