#include "network/network_log.h"

#include <syslog.h>

#include <cstdio>
#include <string>
#include <utility>

#include "network/transport/spine/transport.h"
#include "tevo_log.h"

namespace moruk::tevo::network {
namespace {

// The transport takes both as they are.
[[maybe_unused]] constexpr qk_log_sink_t kSink = &NetLogHandler;
[[maybe_unused]] constexpr qk_health_cb_t kHealth = &TransportHealthCallback;

std::function<void(int)> exception_handler;

// Most transport lines fit; longer ones are expanded a second time into a
// string of their exact size.
constexpr size_t kStackLine = 512;

severity_level ToSeverity(int level) {
    // The transport's levels are the core's; anything past fatal counts as fatal.
    return static_cast<severity_level>(level > severity::fatal ? severity::fatal : level);
}

}  // namespace

int NetLogHandler(const char* function, const char* file, int line, int level,
                  const char* format, va_list args) {
    if (level < Logger::GetCoreSeverityLvl() || !Logger::Enabled()) return 0;
    if (format == nullptr) format = "";

    std::string text;
    char small[kStackLine];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    int result = n;
    if (n < 0) {
        // Not lost: the raw format and arguments reach the system log.
        va_copy(copy, args);
        vsyslog(LOG_NOTICE, format, copy);
        va_end(copy);
        result = 1;
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n));
        va_copy(copy, args);
        std::vsnprintf(text.data(), text.size() + 1, format, copy);
        va_end(copy);
    }

    if (!logger::IsStopped()) {
        // The standard prefix, with the transport's place in place of ours.
        logger::LogLine record;
        if (std::ostream* os = record.Open(logger::GetChannel<network_logger>(),
                                           ToSeverity(level), file ? file : "", line,
                                           function ? function : "", 0, 0, 0)) {
            *os << text;
            record.Push();
        }
    }
    return result;
}

void TransportHealthCallback(int event, void* /*context*/) {
    if (event != 0) return;
    if (exception_handler) exception_handler(0);
    TEVO_LOG(network_logger, error, "The process will be force reboot for event: " << event);
    Logger::Flush();
    TEVO_ABORT("transport fatal!");
}

void RegisterExceptionHandler(std::function<void(int)> handler) {
    exception_handler = std::move(handler);
}

}  // namespace moruk::tevo::network
