// Turns log calls into finished lines for syslog and standard error, or passes them raw to a
// redirect function. utcp_log packs its arguments for utcp_vlog, which tries the redirect first,
// then tests the level, formats the body once and builds a separate line for each sink that wants
// it. Settings and sink pointers are process-wide atomics used with relaxed order, so a change
// carries no ordering for other data. utcp_log_dump stands apart: it writes to the stream it is
// given and looks at no level.
#define UTCP_LOG_UNIT "log.c"
#include "utcp/base/log.h"

#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "utcp/base/utcp_clock.h"

std::atomic<int> g_utcp_log_level{UTCP_LOG_NOTICE};
// -1 lies below UTCP_LOG_ERROR, so no level passes and standard error stays silent until a print
// level is set.
std::atomic<int> g_utcp_log_print_level{-1};
std::atomic<utcp_log_redirect_fn> g_utcp_log_redirect{nullptr};

namespace {

std::atomic<int> g_backtrace_level{-1};

struct level_info {
    const char* name;
    int priority;
};
// Indexed by the level number, so the order must follow the UTCP_LOG_ enum.
constexpr level_info kLevels[] = {
    {"UTCP ERROR", LOG_ERR}, {"UTCP WARNING", LOG_WARNING}, {"UTCP NOTICE", LOG_NOTICE},
    {"UTCP INFO", LOG_INFO}, {"UTCP DEBUG", LOG_INFO},
};

// The line goes in as an argument of %s, so a percent sign in a message is not taken as a
// conversion.
void default_syslog_sink(int priority, const char* line) { syslog(priority, "%s", line); }
void default_stderr_sink(const char* line) { fputs(line, stderr); }

std::atomic<utcp_log_syslog_sink_fn> g_syslog_sink{default_syslog_sink};
std::atomic<utcp_log_stderr_sink_fn> g_stderr_sink{default_stderr_sink};

// Formats one line; lines are short but the file and function names are the
// caller's, so a longer one is built on the heap.
template <typename... Args>
std::string line_of(const char* format, Args... args) {
    // snprintf returns the full length even when it had to cut. Of these 1280 bytes one is the
    // terminator's, so a length of 1279 fits and 1280 takes the heap path, which formats again
    // into n + 1 bytes.
    char stack[UTCP_LOG_MSG_MAX + 256];
    int n = snprintf(stack, sizeof(stack), format, args...);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(stack)) return std::string(stack, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), format, args...);
    out.resize(n);
    return out;
}

}  // namespace

void utcp_vlog(int level, const char* file, int line, const char* func, const char* format,
               va_list args) {
    utcp_log_redirect_fn redirect = g_utcp_log_redirect.load(std::memory_order_relaxed);
    if (redirect != nullptr) {
        redirect(level, file, line, func, format, args);
        return;
    }
    // Levels outside the table have no name to print: never logged.
    if (level < UTCP_LOG_ERROR || level > UTCP_LOG_DEBUG) return;
    int log_level = g_utcp_log_level.load(std::memory_order_relaxed);
    int print_level = g_utcp_log_print_level.load(std::memory_order_relaxed);
    if (print_level < level && log_level < level) return;

    // args can be walked just once, so the body is formatted here and both sinks reuse msg.
    char msg[UTCP_LOG_MSG_MAX];
    int n = vsnprintf(msg, sizeof(msg), format, args);
    // A failed format still logs the line, with its level and place but an empty body.
    if (n < 0) msg[0] = '\0';

    const level_info& info = kLevels[level];
    if (print_level >= level) {
        // One clock reading gives both parts: 1797665546123 ms becomes second 1797665546 for the
        // date and .123 behind it.
        uint64_t now_ms = utcp_wall_ms();
        time_t secs = static_cast<time_t>(now_ms / 1000);
        char date[64];
        struct tm tm;
        if (localtime_r(&secs, &tm) == nullptr ||
            strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
            snprintf(date, sizeof(date), "0-0-0 0:0:0");
        }
        std::string text =
            line_of("[%s.%03d %s]: %s:%4d:%s: %s", date, static_cast<int>(now_ms % 1000), info.name,
                    file, line, func, msg);
        g_stderr_sink.load(std::memory_order_relaxed)(text.c_str());
    }
    if (log_level >= level) {
        std::string text = line_of("%s %s:%4d:%s: %s", info.name, file, line, func, msg);
        g_syslog_sink.load(std::memory_order_relaxed)(info.priority, text.c_str());
    }
}

void utcp_log(int level, const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    utcp_vlog(level, file, line, func, format, args);
    va_end(args);
}

void utcp_log_open(utcp_log_redirect_fn redirect) {
    if (redirect != nullptr) {
        g_utcp_log_redirect.store(redirect, std::memory_order_relaxed);
    } else {
        openlog("jxtcp", LOG_PID, LOG_LOCAL7);
    }
}

void utcp_log_close() {
    if (g_utcp_log_redirect.load(std::memory_order_relaxed) == nullptr) closelog();
}

void utcp_log_set_level(int level) { g_utcp_log_level.store(level, std::memory_order_relaxed); }
int utcp_log_get_level() { return g_utcp_log_level.load(std::memory_order_relaxed); }
void utcp_log_set_print_level(int level) {
    g_utcp_log_print_level.store(level, std::memory_order_relaxed);
}
int utcp_log_get_print_level() { return g_utcp_log_print_level.load(std::memory_order_relaxed); }
void utcp_log_set_backtrace_level(int level) {
    g_backtrace_level.store(level, std::memory_order_relaxed);
}
int utcp_log_get_backtrace_level() { return g_backtrace_level.load(std::memory_order_relaxed); }

// utcp_vlog calls the sinks without a null test, so null is turned into the default before it is
// stored.
void utcp_log_set_sinks(utcp_log_syslog_sink_fn syslog_sink, utcp_log_stderr_sink_fn stderr_sink) {
    g_syslog_sink.store(syslog_sink != nullptr ? syslog_sink : default_syslog_sink,
                        std::memory_order_relaxed);
    g_stderr_sink.store(stderr_sink != nullptr ? stderr_sink : default_stderr_sink,
                        std::memory_order_relaxed);
}

void utcp_log_usage(FILE* f, const char* log_arg) {
    fprintf(f,
            " %s, --logflag <flag>    enable debug log flag (not supported - must reconfigure with "
            "--enable-debug)\n",
            log_arg);
}

void utcp_log_dump(FILE* fp, const char* label, const void* buf, size_t len) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    std::string out(label != nullptr ? label : "");
    out += '\n';
    char chars[17] = {0};
    char cell[32];
    size_t idx = 0;
    for (; idx < len; idx++) {
        // A finished row's characters are written when the next row's first byte arrives, so the
        // last row, even a full one, is left to the code after the loop.
        if (idx != 0 && idx % 16 == 0) {
            out += ' ';
            out += chars;
            out += '\n';
            memset(chars, 0, sizeof(chars));
        }
        if (idx % 16 == 0) {
            snprintf(cell, sizeof(cell), "%08zx ", idx);
            out += cell;
        }
        if (idx % 8 == 0) out += ' ';
        snprintf(cell, sizeof(cell), "%2.2x ", bytes[idx]);
        out += cell;
        chars[idx % 16] =
            (bytes[idx] >= 0x20 && bytes[idx] < 0x7f) ? static_cast<char>(bytes[idx]) : '.';
    }
    // Pads a short last row so that its characters line up: after 17 bytes idx is 17, so 15 blank
    // cells follow, with the half-row gap at 24. A length of zero or a multiple of 16 needs none.
    for (; idx % 16 != 0; idx++) {
        if (idx % 16 == 8) out += ' ';
        out += "   ";
    }
    out += "  ";
    out += chars;
    out += '\n';
    fputs(out.c_str(), fp);
    fflush(fp);
}
