/*
 * Drives the transport's log sink and its fatal-event callback directly, with no transport
 * running. Log cases send a printf-style call through a va_list into the sink, then compare its
 * return value with the records a LogCapture collected. The core level, the logging switch and the
 * exception handler are process-wide, so the fixture restores them after each test. Cases that end
 * the process run in a death-test child, where only standard error and the ending signal can be
 * checked.
 */
#include "network/network_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "common/log/assertion.h"
#include "fixtures/log_capture.h"
#include "tevo_log.h"

namespace moruk::tevo::network {
namespace {

using test::LogCapture;

// The transport hands the sink a va_list, as its redirect does.
int Emit(const char* function, const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int Emit(const char* function, const char* file, int line, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = NetLogHandler(function, file, line, level, format, args);
    va_end(args);
    return r;
}

// Takes the id of the calling thread, so the expected text matches only when built on the thread
// that logged the line.
std::string Prefix(const char* file_line, const char* function) {
    return "[" + std::to_string(logger::GetSysTid()) + "] [" + file_line + "] [" + function +
           "()] ";
}

class NetLogTest : public ::testing::Test {
protected:
    // A handler may capture a test's locals by reference, as the counting one below does, so it
    // must not outlive the test.
    void TearDown() override {
        Logger::SetCoreSeverityLvl(severity::trace);
        Logger::SetEnabled(true);
        RegisterExceptionHandler(nullptr);
    }
    LogCapture log;
};

struct FilterCase {
    const char* name;
    severity_level core;
    bool enabled;
    int level;
    bool written;
};

TEST_F(NetLogTest, TheCoreLevelAndSwitchDecideWhatIsWritten) {
    const FilterCase cases[] = {
        {"below the core level", severity::warning, true, severity::info, false},
        {"at the core level", severity::warning, true, severity::warning, true},
        {"above the core level", severity::warning, true, severity::fatal, true},
        {"logging switched off", severity::trace, false, severity::fatal, false},
        {"trace with the core at trace", severity::trace, true, severity::trace, true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, so the count below holds only this row's lines.
        LogCapture capture;
        Logger::SetCoreSeverityLvl(c.core);
        Logger::SetEnabled(c.enabled);
        const int r = Emit("f", "buf", 1, c.level, "n=%d", 12);
        Logger::SetEnabled(true);
        // "n=%d" with 12 expands to "n=12", 4 characters; a filtered line returns 0 before any
        // formatting.
        EXPECT_EQ(r, c.written ? 4 : 0);
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(lines[0].severity, c.level);
        }
    }
}

TEST_F(NetLogTest, LinesCarryTheTransportsPlaceOnTheNetworkChannel) {
    EXPECT_EQ(Emit("post_send", "rdma_transport", 100, severity::error, "post failed: %d %s", -1729,
                   "peer"),
              23);  // "post failed: -1729 peer"
    const std::string long_arg(2000, 'x');  // past the first formatting buffer
    // 2000 characters plus the two brackets give 2002, more than the 512-byte stack buffer, so the
    // text comes from the second expansion and must arrive uncut.
    EXPECT_EQ(Emit("poll", "sched", 7, severity::info, "<%s>", long_arg.c_str()), 2002);
    // Null function and file become empty strings, which leaves ":5" and "()" in the prefix.
    EXPECT_EQ(Emit(nullptr, nullptr, 5, severity::warning, "no place"), 8);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].channel, "network");
    EXPECT_EQ(lines[0].severity, severity::error);
    EXPECT_EQ(lines[0].message, Prefix("rdma_transport:100", "post_send") + "post failed: -1729 peer");
    EXPECT_EQ(lines[1].message, Prefix("sched:7", "poll") + "<" + long_arg + ">");
    EXPECT_EQ(lines[2].message, Prefix(":5", "") + "no place");
}

TEST_F(NetLogTest, AFormatThatCannotBeExpandedGoesToTheSystemLogAndAnswersOne) {
    // A wide character the C locale cannot write makes the expansion fail.
    EXPECT_EQ(Emit("f", "log", 3, severity::error, "bad %ls", L"\u0100"), 1);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The text stays empty when the expansion fails, yet a record is still pushed, so the channel
    // shows the bare prefix.
    EXPECT_EQ(lines[0].message, Prefix("log:3", "f"));
}

TEST_F(NetLogTest, HealthEventsOtherThanZeroAreIgnored) {
    int calls = 0;
    RegisterExceptionHandler([&](int) { ++calls; });
    for (int event : {1, -1, 2}) TransportHealthCallback(event, nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.Lines().empty());
}

// Writes each record's message to standard error at once, so that a death
// test sees the order of what the dying process logged.
class StderrSink
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& rec) {
        if (auto m = boost::log::extract<std::string>("Message", rec))
            std::fprintf(stderr, "record: %s\n", m->c_str());
    }
};

// Runs only inside EXPECT_EXIT, so the added sink, the abort switch and the handler die with the
// child and never reach other tests.
void DieOfHealthEvent(bool raise_abort) {
    boost::log::core::get()->add_sink(
        boost::make_shared<boost::log::sinks::synchronous_sink<StderrSink>>());
    common::assertion::SetRaiseAbort(raise_abort);
    RegisterExceptionHandler([](int code) { std::fprintf(stderr, "handler got %d\n", code); });
    TransportHealthCallback(0, nullptr);
}

TEST_F(NetLogTest, EventZeroCallsTheHandlerThenLogsAndEndsTheProcess) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern fixes the order: handler, flushed record, then the abort message. [^\n]* skips
    // the log prefix without leaving the record's line.
    const char* expected =
        "handler got 0\n"
        "record: [^\n]*The process will be force reboot for event: 0\n"
        ".*tevo abort `transport fatal!'";
    EXPECT_EXIT(DieOfHealthEvent(true), ::testing::KilledBySignal(SIGABRT), expected);
    // With the abort switch off the same path ends with SIGKILL.
    EXPECT_EXIT(DieOfHealthEvent(false), ::testing::KilledBySignal(SIGKILL),
                "handler got 0\n.*force reboot.*tevo fatal `transport fatal!'");
}

TEST_F(NetLogTest, EventZeroWithoutAHandlerStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so only the signal is checked; an empty std::function
    // must be skipped, since calling it would throw.
    EXPECT_EXIT(
        {
            RegisterExceptionHandler(nullptr);
            TransportHealthCallback(0, nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace moruk::tevo::network
