// Rate limits for the management server's and client's log lines that a peer
// can make repeat (once per poll, per connection, per answer chunk): each
// call site logs at most UTCP_LOG_LIMIT_LINES lines in a window of
// UTCP_LOG_LIMIT_WINDOW_MS on the stack's wall clock (utcp_clock.h); the
// first line of a later window is preceded by the count of those dropped.
#pragma once

#include <atomic>
#include <cstdint>

#include "utcp/base/log.h"

constexpr uint32_t UTCP_LOG_LIMIT_LINES = 5;
constexpr uint64_t UTCP_LOG_LIMIT_WINDOW_MS = 10000;

struct utcp_log_limit {
    std::atomic<uint64_t> window_start{0};
    std::atomic<uint32_t> lines{0};
    std::atomic<uint32_t> dropped{0};
};

// Whether a line of this site may go out now; counts it either way.
bool utcp_log_limit_pass(utcp_log_limit* limit, int level);

#define UTCP_LIMITED_LOG(level, ...)                                                    \
    do {                                                                                \
        static utcp_log_limit utcp_limit_;                                              \
        if (utcp_log_wanted(level) && utcp_log_limit_pass(&utcp_limit_, (level)))       \
            utcp_log((level), UTCP_LOG_UNIT, __LINE__, __func__, __VA_ARGS__);          \
    } while (0)
#define UTCP_LIMITED_ERRLOG(...) UTCP_LIMITED_LOG(UTCP_LOG_ERROR, __VA_ARGS__)
