// Tests the logging calls, the hex dump, the usage line and the flag registry against exact text.
// The fixture swaps both sinks for functions that append to global vectors and pins the clock and
// time zone, so a whole line, date included, can be compared. Settings are process-wide, so the
// fixture or the test itself must undo each change for the tests that follow. The dump and usage
// tests need no fixture, as those functions write to a stream the test supplies.
#define UTCP_LOG_UNIT "log_test.c"
#include "utcp/base/log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "utcp/base/utcp_clock.h"

namespace {

// Holds a copy of the text, because utcp_vlog passes a pointer into a string that is gone once the
// sink has returned.
struct SyslogLine {
    int priority;
    std::string text;
};
std::vector<SyslogLine> g_syslog;
std::vector<std::string> g_stderr;

void CaptureSyslog(int priority, const char* line) { g_syslog.push_back({priority, line}); }
void CaptureStderr(const char* line) { g_stderr.emplace_back(line); }

// 2026-12-19 07:32:26.123 UTC.
uint64_t FixedWallMs() { return 1797665546123ULL; }

// Captures both sinks, fixes the wall clock and the time zone, and puts the
// levels back to their defaults afterwards.
class UtcpLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The date is made with localtime_r, so the expected hour holds only in a fixed zone;
        // tzset makes the new TZ take effect.
        setenv("TZ", "UTC", 1);
        tzset();
        g_syslog.clear();
        g_stderr.clear();
        utcp_log_set_sinks(CaptureSyslog, CaptureStderr);
        utcp_set_wall_clock(FixedWallMs);
    }
    void TearDown() override {
        // Null brings back the real sinks, and below it the real clock.
        utcp_log_set_sinks(nullptr, nullptr);
        utcp_set_wall_clock(nullptr);
        utcp_log_set_level(UTCP_LOG_NOTICE);
        utcp_log_set_print_level(-1);
        utcp_log_clear_flag("all");
    }
};

TEST_F(UtcpLogTest, DefaultsAreNoticeToSyslogAndNothingToStderr) {
    EXPECT_EQ(utcp_log_get_level(), 2);
    EXPECT_EQ(utcp_log_get_print_level(), -1);
    EXPECT_EQ(utcp_log_get_backtrace_level(), -1);
    utcp_log_set_backtrace_level(3);
    EXPECT_EQ(utcp_log_get_backtrace_level(), 3);
    // TearDown does not touch the backtrace level, so the test puts it back itself.
    utcp_log_set_backtrace_level(-1);
}

TEST_F(UtcpLogTest, LevelsChooseTheSinksAndLinesAreExact) {
    struct Case {
        int level, log_level, print_level;
        bool to_syslog, to_stderr;
        int priority;
        const char* name;
    };
    // The two level settings are independent: a message goes to each sink whose setting is at
    // least its level. The rows with -1 and 5 would pass that comparison, for instance 5 against
    // 9, and are dropped because the name table ends at 0 and 4.
    const Case cases[] = {
        {0, 2, -1, true, false, LOG_ERR, "UTCP ERROR"},
        {1, 2, -1, true, false, LOG_WARNING, "UTCP WARNING"},
        {2, 2, -1, true, false, LOG_NOTICE, "UTCP NOTICE"},
        {3, 2, -1, false, false, 0, "UTCP INFO"},
        {3, 2, 3, false, true, 0, "UTCP INFO"},
        {3, 3, 3, true, true, LOG_INFO, "UTCP INFO"},
        {4, 4, -1, true, false, LOG_INFO, "UTCP DEBUG"},
        {4, 2, 4, false, true, 0, "UTCP DEBUG"},
        {1, -1, 0, false, false, 0, ""},
        {-1, 4, 4, false, false, 0, ""},
        {-1, -1, -1, false, false, 0, ""},
        {5, 9, 9, false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " log " << c.log_level
                                          << " print " << c.print_level);
        g_syslog.clear();
        g_stderr.clear();
        utcp_log_set_level(c.log_level);
        utcp_log_set_print_level(c.print_level);
        // Calls the function and not a macro, so the level tests inside utcp_vlog are exercised
        // rather than utcp_log_wanted. The line number is padded to four columns, which gives the
        // two spaces before 42 below.
        utcp_log(c.level, "config.c", 42, "load_conf", "value %d\n", 7);
        ASSERT_EQ(g_syslog.size(), c.to_syslog ? 1u : 0u);
        ASSERT_EQ(g_stderr.size(), c.to_stderr ? 1u : 0u);
        if (c.to_syslog) {
            EXPECT_EQ(g_syslog[0].priority, c.priority);
            EXPECT_EQ(g_syslog[0].text,
                      std::string(c.name) + " config.c:  42:load_conf: value 7\n");
        }
        if (c.to_stderr) {
            EXPECT_EQ(g_stderr[0], "[2026-12-19 07:32:26.123 " + std::string(c.name) +
                                       "]: config.c:  42:load_conf: value 7\n");
        }
    }
}

TEST_F(UtcpLogTest, UnloggedMessageIsNeverFormatted) {
    // Counts how often the argument is evaluated. The macros test the level before the call, so at
    // the default levels the increment must not happen; arguments with side effects therefore run
    // only for wanted messages.
    int evaluated = 0;
    UTCP_INFOLOG("%d\n", ++evaluated);
    UTCP_DEBUGLOG(UTCP_LOG_TCPIN, "%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(g_syslog.empty());
    EXPECT_TRUE(g_stderr.empty());

    // A flag on is not enough while the levels keep level 3 out.
    ASSERT_EQ(utcp_log_set_flag("tcpin"), 0);
    UTCP_DEBUGLOG(UTCP_LOG_TCPIN, "%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);

    utcp_log_set_print_level(UTCP_LOG_INFO);
    UTCP_DEBUGLOG(UTCP_LOG_TCPIN, "seen %d\n", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(g_stderr.size(), 1u);
    // The file name comes from UTCP_LOG_UNIT at the top and TestBody is the __func__ of a gtest
    // body. The line number between them is left out, so that edits to this file do not break the
    // check.
    EXPECT_NE(g_stderr[0].find("UTCP INFO]: log_test.c:"), std::string::npos) << g_stderr[0];
    EXPECT_NE(g_stderr[0].find(":TestBody: seen 1\n"), std::string::npos) << g_stderr[0];
}

TEST_F(UtcpLogTest, LongMessageIsCutTo1023Bytes) {
    utcp_log_set_print_level(UTCP_LOG_ERROR);
    // The body buffer has 1024 bytes, one of them for the terminator, so 1023 of the 2000
    // characters remain. The cut applies to the body alone: the prefix comes on top and stays
    // whole.
    std::string body(2000, 'x');
    utcp_log(0, "a.c", 1, "f", "%s", body.c_str());
    ASSERT_EQ(g_stderr.size(), 1u);
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_stderr[0],
              "[2026-12-19 07:32:26.123 UTCP ERROR]: a.c:   1:f: " + std::string(1023, 'x'));
    EXPECT_EQ(g_syslog[0].text, "UTCP ERROR a.c:   1:f: " + std::string(1023, 'x'));
}

std::vector<std::string> g_redirected;
// Formats the arguments itself, since a redirect receives the raw format and va_list. Results
// longer than 127 characters would be cut.
void Redirect(int level, const char* file, int line, const char* func, const char* format,
              va_list args) {
    char buf[128];
    vsnprintf(buf, sizeof(buf), format, args);
    g_redirected.push_back(std::to_string(level) + " " + file + ":" + std::to_string(line) + ":" +
                           func + ": " + buf);
}

TEST_F(UtcpLogTest, RedirectTakesEveryMessageBeforeTheLevels) {
    utcp_log_open(Redirect);
    int evaluated = 0;
    // With a redirect set utcp_log_wanted returns true at once, so a debug message gets through
    // although both levels exclude it.
    UTCP_LOG(UTCP_LOG_DEBUG, "debug %d\n", ++evaluated);
    // Level -1 has no entry in the name table, yet it must arrive, because the redirect is called
    // before the range test.
    utcp_log(-1, "x.c", 9, "g", "minus one\n");
    // Cleared before the checks, so that an ASSERT that leaves early cannot keep the redirect in
    // place for later tests.
    g_utcp_log_redirect.store(nullptr);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(g_redirected.size(), 2u);
    EXPECT_EQ(g_redirected[1], "-1 x.c:9:g: minus one\n");
    EXPECT_TRUE(g_syslog.empty());
    EXPECT_TRUE(g_stderr.empty());
}

TEST(UtcpLogDumpTest, HexDumpsAreExact) {
    unsigned char data[33];
    // Even offsets hold 'A' plus the offset, odd ones the offset itself. Offset 2 is 0x43, shown
    // as C, and offset 3 is 0x03, shown as a dot, so each row mixes printable and unprintable
    // bytes.
    for (int i = 0; i < 33; i++) data[i] = static_cast<unsigned char>(i % 2 == 0 ? 'A' + i : i);
    const std::string full0 = "00000000  41 01 43 03 45 05 47 07  49 09 4b 0b 4d 0d 4f 0f ";
    const std::string chars0 = "A.C.E.G.I.K.M.O.";
    const std::string full1 = "00000010  51 11 53 13 55 15 57 17  59 19 5b 1b 5d 1d 5f 1f ";
    const std::string chars1 = "Q.S.U.W.Y.[.].\x5f.";
    struct Case {
        size_t len;
        std::string want;
    };
    // The lengths sit at the edges of the layout: nothing, one byte, half a row, one short of a
    // row, a full row, one more, and a third row. A row closed inside the loop has one extra space
    // before its characters, the last row two. For 17 bytes the padding is 7 cells of 3, the gap
    // of 1 and 8 cells of 3, 46 columns.
    const Case cases[] = {
        {0, "T\n  \n"},
        {1,
         "T\n00000000  41" + std::string(1, ' ') + std::string(3 * 7 + 1 + 3 * 8, ' ') + "  A\n"},
        {8, "T\n00000000  41 01 43 03 45 05 47 07 " + std::string(1 + 3 * 8, ' ') + "  A.C.E.G.\n"},
        {15, "T\n00000000  41 01 43 03 45 05 47 07  49 09 4b 0b 4d 0d 4f    " + std::string("  ") +
                 "A.C.E.G.I.K.M.O\n"},
        {16, "T\n" + full0 + "  " + chars0 + "\n"},
        {17, "T\n" + full0 + " " + chars0 + "\n00000010  51 " +
                 std::string(3 * 7 + 1 + 3 * 8, ' ') + "  Q\n"},
        {33, "T\n" + full0 + " " + chars0 + "\n" + full1 + " " + chars1 + "\n00000020  61 " +
                 std::string(3 * 7 + 1 + 3 * 8, ' ') + "  a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        char* out = nullptr;
        size_t out_len = 0;
        FILE* f = open_memstream(&out, &out_len);
        ASSERT_NE(f, nullptr);
        utcp_log_dump(f, "T", data, c.len);
        // The buffer and its length are valid only after a flush or close, so the stream is closed
        // before the comparison. The buffer then belongs to the test, which frees it.
        fclose(f);
        EXPECT_EQ(std::string(out, out_len), c.want);
        free(out);
    }
}

TEST(UtcpLogUsageTest, UsageLine) {
    char* out = nullptr;
    size_t out_len = 0;
    FILE* f = open_memstream(&out, &out_len);
    ASSERT_NE(f, nullptr);
    // The option text is the caller's; the function puts a space before it and the fixed help
    // after it.
    utcp_log_usage(f, "-L");
    fclose(f);
    EXPECT_EQ(
        std::string(out, out_len),
        " -L, --logflag <flag>    enable debug log flag (not supported - must reconfigure with "
        "--enable-debug)\n");
    free(out);
}

TEST_F(UtcpLogTest, FlagRegistry) {
    // The expected order is alphabetical and not that of registration; rpc comes before
    // rpc_client, as a prefix sorts first.
    const std::vector<std::string> names = {
        "api",   "epoll", "flow",       "fstat", "json_util", "log",    "lport", "neighbour",
        "round", "rpc",   "rpc_client", "state", "tcpin",     "tcpout", "zcbuf"};
    auto walk = [] {
        std::vector<std::string> got;
        for (utcp_log_flag* f = utcp_log_get_first_flag(); f != nullptr;
             f = utcp_log_get_next_flag(f)) {
            got.emplace_back(f->name);
        }
        return got;
    };
    EXPECT_EQ(walk(), names);
    EXPECT_EQ(utcp_log_get_next_flag(nullptr), nullptr);

    // Refused registrations log at level 0 and change nothing.
    static utcp_log_flag extra = {nullptr, nullptr, "x", false};
    utcp_log_register_flag(nullptr, &extra);
    utcp_log_register_flag("extra", nullptr);
    // Differs from the registered api in case alone, which counts as a duplicate.
    utcp_log_register_flag("API", &extra);
    ASSERT_EQ(g_syslog.size(), 3u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(g_syslog[i].priority, LOG_ERR);
        // rfind with position 0 tests for a prefix. The number after the file name is skipped, and
        // the rest is searched for separately.
        EXPECT_EQ(g_syslog[i].text.rfind("UTCP ERROR log_flags.c:", 0), 0u) << g_syslog[i].text;
        EXPECT_NE(
            g_syslog[i].text.find(":utcp_log_register_flag: missing utcp_log_flag parameters\n"),
            std::string::npos)
            << g_syslog[i].text;
    }
    // The message shows the name as the caller wrote it, not the registered spelling.
    EXPECT_NE(g_syslog[2].text.find(":utcp_log_register_flag: duplicate utcp_log_flag 'API'\n"),
              std::string::npos)
        << g_syslog[2].text;
    EXPECT_EQ(walk(), names);

    // Unknown names.
    EXPECT_EQ(utcp_log_set_flag("nosuch"), -1);
    EXPECT_EQ(utcp_log_clear_flag("nosuch"), -1);
    EXPECT_EQ(utcp_log_set_flag(nullptr), -1);
    EXPECT_FALSE(utcp_log_get_flag("nosuch"));
    EXPECT_FALSE(utcp_log_get_flag(nullptr));

    // One flag, in any case.
    EXPECT_EQ(utcp_log_set_flag("TcpOut"), 0);
    EXPECT_TRUE(utcp_log_get_flag("tcpout"));
    // Reads the record directly, which shows that the lookup by name reached the same object the
    // debug statements test.
    EXPECT_TRUE(UTCP_LOG_TCPOUT.enabled.load());
    // A name must match in full: tcpin shares its first three letters with tcpout and stays off.
    EXPECT_FALSE(utcp_log_get_flag("tcpin"));
    EXPECT_EQ(utcp_log_clear_flag("TCPOUT"), 0);
    EXPECT_FALSE(utcp_log_get_flag("tcpout"));

    // "all", in any case.
    EXPECT_EQ(utcp_log_set_flag("ALL"), 0);
    for (const std::string& n : names) EXPECT_TRUE(utcp_log_get_flag(n.c_str())) << n;
    EXPECT_EQ(utcp_log_clear_flag("All"), 0);
    for (const std::string& n : names) EXPECT_FALSE(utcp_log_get_flag(n.c_str())) << n;
}

}  // namespace
