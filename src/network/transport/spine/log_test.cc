// The log redirect (level, switch, file base name), the standard-output sink,
// the per-call-site limiter, and the statistics dumps.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using TransportLogTest = TransportTest;

// Each row sends one line and expects it in the capture only when the switch is on and its level
// is at least the threshold. Info under a warning threshold is dropped, an equal warning passes,
// and with the switch off even fatal is dropped.
TEST_F(TransportLogTest, LevelAndSwitchFilterLines) {
    const struct {
        int min_level;
        bool on;
        int level;
        bool passes;
    } cases[] = {
        {QK_LOG_WARNING, true, QK_LOG_INFO, false},  {QK_LOG_WARNING, true, QK_LOG_WARNING, true},
        {QK_LOG_WARNING, true, QK_LOG_FATAL, true},  {QK_LOG_INFO, true, QK_LOG_DEBUG, false},
        {QK_LOG_TRACE, true, QK_LOG_TRACE, true},    {QK_LOG_TRACE, false, QK_LOG_TRACE, false},
        {QK_LOG_TRACE, false, QK_LOG_FATAL, false},  {QK_LOG_INFO, false, QK_LOG_ERROR, false},
    };
    for (const auto& c : cases) {
        LogCapture::Clear();
        SetNetLogLevels(c.min_level);
        EnableNetLog(c.on ? 1 : 0);
        EXPECT_EQ(GetNetLogLevels(), c.min_level);
        NetLogRedirect("f", "x.cc", 1, c.level, "line %d\n", c.level);
        EXPECT_EQ(LogCapture::Lines().size(), c.passes ? 1u : 0u)
            << c.min_level << " " << c.on << " " << c.level;
    }
    // The switch is process-wide and the last row leaves it off, so it is turned on again for
    // whatever runs next.
    EnableNetLog(1);
}

// The paths cover a relative one, an absolute one and one without a slash. The other fields must
// reach the sink unchanged, and the text must format to the same result.
TEST_F(TransportLogTest, SinkGetsTheFilesBaseName) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {{"src/network/transport/spine/transport.cc", "transport.cc"},
                 {"/abs/dir/x.h", "x.h"},
                 {"plain.cc", "plain.cc"}};
    for (const auto& c : cases) {
        LogCapture::Clear();
        NetLogRedirect("fn", c.path, 12, QK_LOG_ERROR, "v=%s\n", "ok");
        const std::vector<LogLine> lines = LogCapture::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].file, c.base);
        EXPECT_EQ(lines[0].function, "fn");
        EXPECT_EQ(lines[0].line, 12);
        EXPECT_EQ(lines[0].level, QK_LOG_ERROR);
        EXPECT_EQ(lines[0].text, "v=ok\n");
    }
    SetNetLogHandler(nullptr);  // keeps the current sink
    NetLogRedirect("fn", "a.cc", 1, QK_LOG_ERROR, "kept\n");
    EXPECT_EQ(LogCapture::Count("kept"), 1);
}

// '#' in the pattern stands for a decimal digit, '%' for a hexadecimal one.
bool MatchesPattern(const std::string& s, const std::string& pattern) {
    // Equal lengths keep pattern[i] in range and rule out extra output before or after the match.
    if (s.size() != pattern.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // isdigit and isxdigit need a value that fits an unsigned char, and a plain char may be
        // negative.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (pattern[i] == '#' ? !isdigit(c) : pattern[i] == '%' ? !isxdigit(c) : c != pattern[i])
            return false;
    }
    return true;
}

// The time and the thread vary, so those fields are checked by shape and the rest character by
// character. Level 9 lies above the name table: it passes the threshold yet prints empty brackets.
TEST_F(TransportLogTest, StandardOutputSinkPrefix) {
    SetNetLogHandler(NetLogHandlerStdOut);
    testing::internal::CaptureStdout();
    NetLogRedirect("qk_fn", "dir/file.cc", 42, QK_LOG_WARNING, "hello %d\n", 7);
    NetLogRedirect("qk_fn", "file.cc", 43, 9, "odd level\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(MatchesPattern(out,
                               "[####-##-## ##:##:##] [0x%%%%%%%%%%%%%%%%] [warning] [file.cc:42] "
                               "[qk_fn()] hello 7\n"
                               "[####-##-## ##:##:##] [0x%%%%%%%%%%%%%%%%] [] [file.cc:43] "
                               "[qk_fn()] odd level\n"))
        << out;
    // The pattern accepts any sixteen hexadecimal digits; this ties them to the calling thread.
    char handle[32];
    snprintf(handle, sizeof(handle), "[0x%016lx]", static_cast<unsigned long>(pthread_self()));
    EXPECT_NE(out.find(handle), std::string::npos) << out;
}

// Eight lines per window; the window restarts at the first line after it has
// passed.
TEST(TransportLogLimitTest, EightLinesPerWindow) {
    // The first window counts from 0: 99999 is not yet past it, so the spent budget stays spent,
    // while 100000 moves last there and refills eight. At 500000 the skipped windows add no extra
    // lines, and 599999 is still inside the window begun there.
    qk_log_limit_t lim = QK_LOG_LIMIT_INIT;
    constexpr uint64_t kWindow = 100000;
    const struct {
        uint64_t now;
        int passes;  // of ten tries at that time
    } steps[] = {
        {5000, 8},     // the first window is open from the start
        {99999, 0},    // not yet a whole window past its start
        {100000, 8},   // a new window starts here
        {199999, 0},
        {200000, 8},
        {500000, 8},   // long after: one more window, from here
        {599999, 0},
    };
    for (const auto& s : steps) {
        int n = 0;
        // Ten tries exceed the budget of eight, so a count of 8 also shows that two were refused.
        for (int i = 0; i < 10; ++i) n += qk_log_limit_pass(&lim, s.now, kWindow) ? 1 : 0;
        EXPECT_EQ(n, s.passes) << s.now;
    }
}

TEST_F(TransportLogTest, LimitedLinesArePerCallSite) {
    // The limiters are static per site: start each run of this test in a
    // fresh window.
    static uint64_t base = 0;
    base += 10000000;
    for (int i = 0; i < 20; ++i) {
        QK_LOG_RATE(base, QK_LOG_ERROR, "site a %d\n", i);
        QK_LOG_LIMITED(50000u, base, QK_LOG_ERROR, "site b %d\n", i);
    }
    EXPECT_EQ(LogCapture::Count("site a"), 8);
    EXPECT_EQ(LogCapture::Count("site b"), 8);
    // All twenty calls pass the same clock value, so no second window can open between them and
    // eight is the total.
    for (int i = 0; i < 20; ++i) QK_LOG_RATE(base + 999999, QK_LOG_ERROR, "site c %d\n", i);
    EXPECT_EQ(LogCapture::Count("site c"), 8);
}

using TransportDumpTest = TransportTest;

// The untyped arguments arrive in the order append_worker_sections passes them, with size and len
// pointing to its ints. Appending through qk_dump_append keeps the hook within the room left and
// moves the shared length on.
int AppendingHook(void* worker, void* buf, void* size, void* len, void*) {
    qk_dump_append(static_cast<char*>(buf), *static_cast<int*>(size), static_cast<int*>(len),
                   "hook worker %d\n", static_cast<qk_worker_t*>(worker)->id);
    return QK_HOOK_CONTINUE;
}

void RegisterAppendingHook() {
    static const qk_hook_t h = {AppendingHook, QK_HOOK_TYPE_DUMP_WORKER_STAT, 2};
    rpc_write_lock();
    ASSERT_EQ(qk_hooks_register(&h, 1), 0);
    rpc_write_unlock();
}

// Before QkInit the dump returns 0 and logs why. Afterwards only worker 1 is given counters, so
// worker 0 must print zeros and a mix-up between the two would show in the text.
TEST_F(TransportDumpTest, StatAllWorkers) {
    char buf[4096];
    EXPECT_EQ(QkDumpStat(buf, sizeof(buf)), 0);
    EXPECT_EQ(LogCapture::Count("QK transport not initialized or already exit."), 1);
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    RegisterAppendingHook();
    qk_worker_t* w = &get_qk_ctx()->workers[1];
    w->stat_tx = 5;
    w->dstat[0].returned = 4;
    w->evq[0].tx_evq_num = 2;
    // Any pointer would do: the dump shows only the ring's count, here 1.
    ASSERT_EQ(qk_ring_enqueue(w->evq[0].rx_evq, buf), 0);
    const int n = QkDumpStat(buf, sizeof(buf));
    const std::string want =
        "=== worker 0 ===\n"
        "stat_tx = 0 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"
        "domain 0 stat_tx = 0 stat_tx_done = 0 received = 0 returned = 0 tx_evq 0 rx_evq 0\n"
        "hook worker 0\n"
        "=== worker 1 ===\n"
        "stat_tx = 5 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"
        "domain 0 stat_tx = 0 stat_tx_done = 0 received = 0 returned = 4 tx_evq 2 rx_evq 1\n"
        "hook worker 1\n";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
}

TEST_F(TransportDumpTest, TruncatedTextFillsTheBuffer) {
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    char buf[64];
    // The head line has 17 characters. Sizes 10 and 17 cut it, the second because the terminator
    // needs a byte; 18 holds it and the next append fills the buffer; 60 ends inside the counter
    // line. Each call returns the full size.
    for (int size : {10, 17, 18, 60}) EXPECT_EQ(QkDumpStat(buf, size), size) << size;
    EXPECT_EQ(QkDumpStat(buf, 0), 0);
    EXPECT_EQ(rpc_lock, 0);
}

int EpAppendingHook(void* ep, void* buf, void* size, void* len, void*) {
    qk_dump_append(static_cast<char*>(buf), *static_cast<int*>(size), static_cast<int*>(len),
                   "hook ep %u\n", static_cast<unsigned>(ntohs(static_cast<qk_ep_t*>(ep)->peer_addr.sin_port)));
    return QK_HOOK_CONTINUE;
}

// Workers come first, then the endpoints in list order, each with one line per worker for its
// domain, followed by its hook line.
TEST_F(TransportDumpTest, EndpointSectionsFollowTheWorkers) {
    InitOptions o = ClientServerOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    static const qk_hook_t h = {EpAppendingHook, QK_HOOK_TYPE_DUMP_EP_STAT, 0};
    rpc_write_lock();
    ASSERT_EQ(qk_hooks_register(&h, 1), 0);
    rpc_write_unlock();
    // A client endpoint (domain 0) and an accepted one (domain 1).
    qk_ep_t* client = ListedEp(true, 7001, nullptr, nullptr, nullptr);
    qk_ep_t* server = ListedEp(false, 7002, nullptr, nullptr, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    client->local_addr.sin_family = AF_INET;
    client->local_addr.sin_port = htons(40001);
    inet_pton(AF_INET, "10.0.0.1", &client->local_addr.sin_addr);
    // The blocks are per worker: this fills worker 1 of the client and the next line worker 0 of
    // the server, so a swapped domain or worker index would change the text.
    static_cast<qk_ep_dstat_t*>(client->domain_data[0])[1] = {1, 2, 3, 4};
    static_cast<qk_ep_dstat_t*>(server->domain_data[1])[0] = {5, 6, 7, 8};
    char buf[4096];
    const int n = QkDumpStat(buf, sizeof(buf));
    const std::string text(buf, static_cast<size_t>(n));
    char head[2][128];
    snprintf(head[0], sizeof(head[0]), "=== ep 0x%lx: local 10.0.0.1:40001  remote 127.0.0.1:7001 ===\n",
             static_cast<unsigned long>(client->handle));
    snprintf(head[1], sizeof(head[1]), "=== ep 0x%lx: local 0.0.0.0:0  remote 127.0.0.1:7002 ===\n",
             static_cast<unsigned long>(server->handle));
    const std::string want = std::string(head[0]) +
                             "domain 0 worker 0 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
                             "domain 0 worker 1 tx = 1 tx_done = 2 received = 3 returned = 4.\n"
                             "hook ep 7001\n" +
                             head[1] +
                             "domain 1 worker 0 tx = 5 tx_done = 6 received = 7 returned = 8.\n"
                             "domain 1 worker 1 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
                             "hook ep 7002\n";
    const size_t at = text.find("=== ep ");
    ASSERT_NE(at, std::string::npos) << text;
    // Equal positions mean that worker 1's head line sits before the first endpoint.
    EXPECT_EQ(text.substr(0, at).find("=== worker 1 ==="), text.find("=== worker 1 ==="));
    EXPECT_EQ(text.substr(at), want);
    // Truncated anywhere, the text fills the buffer exactly.
    for (int size : {10, static_cast<int>(at) + 5, n - 3}) EXPECT_EQ(QkDumpStat(buf, size), size) << size;
    // With exactly n bytes the terminator takes the last character's place, yet n is still
    // returned, so a result equal to the size means the text was cut.
    EXPECT_EQ(QkDumpStat(buf, n), n);
}

TEST_F(TransportDumpTest, WorkerStatOfTheCallersWorker) {
    char buf[1024];
    EXPECT_EQ(QkDumpWorkerStat(buf, sizeof(buf)), 0);
    EXPECT_EQ(LogCapture::Count("QK transport not initialized or already exit or worker."), 1);
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask | QK_OPT_LATENCY_STAT), 0);
    RegisterAppendingHook();
    // This thread runs no worker, so the lookup by thread id fails even though the transport is
    // up.
    EXPECT_EQ(QkDumpWorkerStat(buf, sizeof(buf)), 0);
    EXPECT_EQ(LogCapture::Count("Could't get the target worker, cur tid " + std::to_string(gettid()) + "."), 1);
    EXPECT_EQ(QkDumpWorkerStat(buf, 0), 0);
    get_qk_ctx()->workers[1].dstat[0].received = 3;
    OnThread([&] {
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        // QkWorkerInit has to run on the thread that dumps, since it ties worker 1 to that
        // thread's id.
        ASSERT_EQ(QkWorkerInit(1, &wo), 0);
        // The expected lines come to 17 + 58 + 78 + 14 + 23 = 190 characters, so the comparison
        // ends with the poller table's title and leaves what follows it unchecked.
        const int n = QkDumpWorkerStat(buf, sizeof(buf));
        // With latency statistics on, the worker's poller table follows.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 190),
                  "=== worker 1 ===\n"
                  "stat_tx = 0 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"
                  "domain 0 stat_tx = 0 stat_tx_done = 0 received 3 returned 0 tx_evq 0 rx_evq 0\n"
                  "hook worker 1\n"
                  "--POSIX pollers stat--\n");
        // The head line leaves three bytes, so the counter line is cut, the buffer counts as full
        // and the poller table is not asked for.
        EXPECT_EQ(QkDumpWorkerStat(buf, 20), 20);
    });
}

}  // namespace
}  // namespace qk_test
