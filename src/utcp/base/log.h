// The stack's own logging: utcp_log to syslog up to the log level and to
// standard error up to the print level, and named log flags that switch the
// debug output of one area. Nothing here uses the server's logging core.
//
// A unit names itself in its lines by defining UTCP_LOG_UNIT ("config.c")
// before including this header; otherwise the file's own name is used.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#ifndef UTCP_LOG_UNIT
#define UTCP_LOG_UNIT __FILE_NAME__
#endif

enum {
    UTCP_LOG_ERROR = 0,
    UTCP_LOG_WARN = 1,
    UTCP_LOG_NOTICE = 2,
    UTCP_LOG_INFO = 3,
    UTCP_LOG_DEBUG = 4,
};

// Message bodies longer than this less one are cut.
constexpr size_t UTCP_LOG_MSG_MAX = 1024;

// Receives every call of utcp_log, before any level test.
typedef void (*utcp_log_redirect_fn)(int level, const char* file, int line, const char* func,
                                     const char* format, va_list args);
// Where finished lines go: syslog with a priority, and standard error.
typedef void (*utcp_log_syslog_sink_fn)(int priority, const char* line);
typedef void (*utcp_log_stderr_sink_fn)(const char* line);

void utcp_log(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void utcp_vlog(int level, const char* file, int line, const char* func, const char* format,
               va_list args) __attribute__((format(printf, 5, 0)));

// A function becomes the redirect; null opens syslog as "jxtcp".
void utcp_log_open(utcp_log_redirect_fn redirect);
// Closes syslog when no redirect is set.
void utcp_log_close();

void utcp_log_set_level(int level);
int utcp_log_get_level();
void utcp_log_set_print_level(int level);
int utcp_log_get_print_level();
void utcp_log_set_backtrace_level(int level);
int utcp_log_get_backtrace_level();

// Replaces the sinks (tests check exact lines); null restores syslog(3) and
// standard error.
void utcp_log_set_sinks(utcp_log_syslog_sink_fn syslog_sink, utcp_log_stderr_sink_fn stderr_sink);

// Settings read by the statements below without a call. Levels and flags are
// written by management handlers on the master core and read on every core.
extern std::atomic<int> g_utcp_log_level;
extern std::atomic<int> g_utcp_log_print_level;
extern std::atomic<utcp_log_redirect_fn> g_utcp_log_redirect;

// Whether utcp_log would do anything with a message of this level; the
// statements test it first so that an unlogged message is never formatted.
inline bool utcp_log_wanted(int level) {
    if (g_utcp_log_redirect.load(std::memory_order_relaxed) != nullptr) return true;
    if (level < UTCP_LOG_ERROR || level > UTCP_LOG_DEBUG) return false;
    return level <= g_utcp_log_level.load(std::memory_order_relaxed) ||
           level <= g_utcp_log_print_level.load(std::memory_order_relaxed);
}

#define UTCP_LOG(level, ...)                                                   \
    do {                                                                       \
        if (utcp_log_wanted(level))                                            \
            utcp_log((level), UTCP_LOG_UNIT, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define UTCP_ERRLOG(...) UTCP_LOG(UTCP_LOG_ERROR, __VA_ARGS__)
#define UTCP_WARNLOG(...) UTCP_LOG(UTCP_LOG_WARN, __VA_ARGS__)
#define UTCP_NOTICELOG(...) UTCP_LOG(UTCP_LOG_NOTICE, __VA_ARGS__)
#define UTCP_INFOLOG(...) UTCP_LOG(UTCP_LOG_INFO, __VA_ARGS__)

// One named switch of debug output; one static record per flag.
struct utcp_log_flag {
    utcp_log_flag* next;
    utcp_log_flag** prev_link;  // the link that points at this flag
    const char* name;
    std::atomic<bool> enabled;
};

// A flagged debug statement: level 3, only when the flag is on.
#define UTCP_DEBUGLOG(flag, ...)                                                                  \
    do {                                                                                          \
        if ((flag).enabled.load(std::memory_order_relaxed)) UTCP_LOG(UTCP_LOG_INFO, __VA_ARGS__); \
    } while (0)

// Inserts the flag in name order (case-insensitive); a null argument or a
// name already registered is refused with a level-0 line.
void utcp_log_register_flag(const char* name, utcp_log_flag* flag);
// The flag's state; false when no flag has that name.
bool utcp_log_get_flag(const char* name);
// 0, or -1 when no flag has that name; "all" switches every flag.
int utcp_log_set_flag(const char* name);
int utcp_log_clear_flag(const char* name);
// The registry in name order; null after the last.
utcp_log_flag* utcp_log_get_first_flag();
utcp_log_flag* utcp_log_get_next_flag(utcp_log_flag* flag);

// The help line of the log-flag option.
void utcp_log_usage(FILE* f, const char* log_arg);
// A hex dump with offsets and printable characters, 16 bytes a line.
void utcp_log_dump(FILE* fp, const char* label, const void* buf, size_t len);

// The flags of the stack's areas, registered before main.
extern utcp_log_flag UTCP_LOG_API;
extern utcp_log_flag UTCP_LOG_STATE;
extern utcp_log_flag UTCP_LOG_EPOLL;
extern utcp_log_flag UTCP_LOG_FLOW;
extern utcp_log_flag UTCP_LOG_RPC_CLIENT;
extern utcp_log_flag UTCP_LOG_RPC;
extern utcp_log_flag UTCP_LOG_JSON_UTIL;
extern utcp_log_flag UTCP_LOG_LOG;
extern utcp_log_flag UTCP_LOG_LPORT;
extern utcp_log_flag UTCP_LOG_NEIGHBOUR;
extern utcp_log_flag UTCP_LOG_TCPIN;
extern utcp_log_flag UTCP_LOG_TCPOUT;
extern utcp_log_flag UTCP_LOG_FSTAT;
extern utcp_log_flag UTCP_LOG_ZC_BUF;
extern utcp_log_flag UTCP_LOG_ROUND;
