/*
 * Redirects the log into one process-wide list of lines, which the query methods read under the
 * mutex the writer takes, so other threads may log while a test looks. The list is shared by all
 * captures, and each new one empties it.
 */
#include "utcp/testing/log_capture_util.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utcp/base/log.h"

namespace utcp_test {
namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

void Redirect(int level, const char*, int, const char*, const char* format, va_list args) {
    char buf[2048];
    // Messages longer than 2047 characters are cut here.
    vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.push_back(std::to_string(level) + "|" + buf);
}

}  // namespace

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
    g_utcp_log_redirect.store(Redirect);
}
LogCapture::~LogCapture() { g_utcp_log_redirect.store(nullptr); }
std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_lines;
}
bool LogCapture::Has(const std::string& line) const { return Count(line) > 0; }
int LogCapture::Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(g_mu);
    int n = 0;
    // The whole line must match, level included: "3|up" does not count "3|up again", though
    // CountPrefix does.
    for (const auto& l : g_lines) n += l == line;
    return n;
}
int LogCapture::CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(g_mu);
    int n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& l : g_lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace utcp_test
