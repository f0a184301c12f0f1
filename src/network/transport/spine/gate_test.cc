// The API gate: shared and exclusive holders of rpc_lock, no writer
// preference, the self-call check, and the error texts.
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// A listed code gets its own text. Codes just outside the range -1750 to -1700, zero, positive
// codes and the int extremes share one fallback text.
TEST(TransportErrorTextTest, FixedTextsAndOneGenericText) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-1700, "QkInit is not called or init failed"},
        {-1711, "QkInit is called twice"},
        {-1723, "transport not available"},
        {-1741, "invalid param"},
        {-1750, "flow control sync buffer is not enough"},
    };
    for (const auto& c : cases) EXPECT_STREQ(TransportErrToStr(c.code), c.text) << c.code;
    // The fallback wording is not spelled out here: it is read from -1751, one below the range,
    // and the others are compared with it.
    const char* generic = TransportErrToStr(-1751);
    for (int code : {-1699, -1751, -1759, -1761, 0, 1700, INT_MIN, INT_MAX})
        EXPECT_STREQ(TransportErrToStr(code), generic) << code;
    // Each of the 51 codes in the range needs a text that differs from the fallback, so a code
    // added without one fails here.
    for (int code = -1750; code <= -1700; ++code) EXPECT_STRNE(TransportErrToStr(code), generic);
}

// A worker-statistics hook that holds QkDumpStat inside the shared lock until
// released.
std::atomic<int> g_inside{0};
std::atomic<bool> g_release{false};

// The hook counts itself in before it spins, so a test can wait until a known number of dumps are
// inside the lock together. A test using it must set g_release before it joins those threads.
int BlockingDumpHook(void*, void*, void*, void*, void*) {
    g_inside.fetch_add(1);
    while (!g_release.load()) std::this_thread::yield();
    g_inside.fetch_sub(1);
    return QK_HOOK_CONTINUE;
}

// Polls until the condition holds and gives up after 10 seconds, so a lock that never opens gives
// a failed check instead of a hang.
template <class Pred>
bool WaitFor(Pred p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class TransportGateTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_inside = 0;
        g_release = false;
        InitOptions o = BaseOptions();
        o.worker_num = 1;
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    }
    // The hook object is static, so its address stays valid after this returns. The caller must
    // not hold the exclusive lock, because taking it twice on one thread is a failed check.
    void Hook(qk_hook_fn_t fn) {
        static qk_hook_t h;
        h = {fn, QK_HOOK_TYPE_DUMP_WORKER_STAT, 0};
        rpc_write_lock();
        ASSERT_EQ(qk_hooks_register(&h, 1), 0);
        rpc_write_unlock();
    }
    static void Dump() {
        char buf[512];
        EXPECT_GT(QkDumpStat(buf, sizeof(buf)), 0);
    }
};

TEST_F(TransportGateTest, ReadersShareAndAWaitingWriterDoesNotKeepReadersOut) {
    Hook(BlockingDumpHook);
    std::thread r1(Dump), r2(Dump);
    ASSERT_TRUE(WaitFor([] { return g_inside.load() == 2; })) << "two dumps did not run together";
    // rpc_lock counts shared holders: 2 for two dumps, 0 when free, and -1 for an exclusive
    // holder.
    EXPECT_EQ(rpc_lock, 2);
    std::atomic<bool> writer_started{false}, writer_done{false};
    std::thread w([&] {
        SetOptions s{1};
        writer_started = true;
        EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
        writer_done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return writer_started.load(); }));
    // writer_started is set just before QkSet, so the pause gives the writer time to reach the
    // lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(writer_done) << "a writer got in while readers held the lock";
    // The writer waits, yet a new reader still gets in.
    std::thread r3(Dump);
    EXPECT_TRUE(WaitFor([] { return g_inside.load() == 3; })) << "a waiting writer kept a reader out";
    EXPECT_FALSE(writer_done);
    // This must come before the joins: the readers spin until it is set, and the writer waits for
    // all three to leave.
    g_release = true;
    r1.join();
    r2.join();
    r3.join();
    w.join();
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(rpc_lock, 0);
}

TEST_F(TransportGateTest, AWriterExcludesEveryone) {
    Hook(BlockingDumpHook);
    // With the release already set the hook passes straight through, so only the exclusive lock
    // can hold the dump back.
    g_release = true;
    rpc_write_lock();
    EXPECT_EQ(rpc_lock, -1);
    std::atomic<int> done{0};
    std::thread reader([&] {
        Dump();
        ++done;
    });
    std::thread writer([&] {
        SetOptions s{1};
        EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
        ++done;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 0) << "a call got past an exclusive holder";
    rpc_write_unlock();
    reader.join();
    writer.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(rpc_lock, 0);
}

std::atomic<int> g_readers_in{0}, g_writers_in{0}, g_violations{0}, g_max_readers{0};

int CountingDumpHook(void*, void*, void*, void*, void*) {
    const int n = g_readers_in.fetch_add(1) + 1;
    int m = g_max_readers.load();
    // Raises the maximum without losing a larger one. With n = 3 and m = 1, a failed exchange
    // reloads m: a 2 is tried again, a 4 ends the loop.
    while (n > m && !g_max_readers.compare_exchange_weak(m, n)) {
    }
    if (g_writers_in.load() != 0) g_violations.fetch_add(1);
    std::this_thread::yield();
    g_readers_in.fetch_sub(1);
    return QK_HOOK_CONTINUE;
}

TEST_F(TransportGateTest, StressReadersShareWritersExclude) {
    Hook(CountingDumpHook);
    constexpr int kRounds = 2000;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([] {
            for (int r = 0; r < kRounds; ++r) Dump();
        });
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([i] {
            SetOptions s{0};
            for (int r = 0; r < kRounds; ++r) {
                // Each writer alternates QkSet with a direct hold, in opposite rounds. Writer 0
                // uses QkSet on even r and so sets 0, writer 1 on odd r and sets 1.
                if ((r + i) % 2 == 0) {
                    s.latency_stat = static_cast<uint32_t>(r & 1);
                    EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
                    continue;
                }
                rpc_write_lock();
                // Both sides count themselves in before looking at the other, so if a reader and a
                // direct writer overlap, at least one sees it. A nonzero old value means two
                // writers.
                if (g_writers_in.fetch_add(1) != 0 || g_readers_in.load() != 0) g_violations.fetch_add(1);
                std::this_thread::yield();
                g_writers_in.fetch_sub(1);
                rpc_write_unlock();
            }
        });
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(g_violations.load(), 0);
    EXPECT_EQ(rpc_lock, 0);
}

TEST_F(TransportGateTest, UnknownFunctionIsRefused) {
    // The hook must not be run: g_release is false here, so it would spin.
    EXPECT_EQ(rpc_call(reinterpret_cast<qk_rpc_fn_t>(&BlockingDumpHook)), -1734);
    EXPECT_EQ(rpc_lock, 0);
}

// The XRC kind lets the lock go while it builds queue pairs and takes it back.
TEST_F(TransportGateTest, HolderMayReleaseAndRetakeTheLock) {
    // The fixture has already initialised, so it is undone to let the scripted on_init run in a
    // fresh QkInit.
    QkExit();
    Script(QK_TRANS_POSIX_TCP).on_init = [](qk_ctx_t*) {
        rpc_write_unlock();
        // Another thread's configuration call runs in the gap.
        std::thread t([] {
            SetOptions s{1};
            EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
        });
        // The join comes before the lock is retaken; the other way round, this thread would hold
        // the lock that t waits for.
        t.join();
        rpc_write_lock();
        return 0;
    };
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    // Bit 0 was set by the QkSet in the gap and has to survive the rest of QkInit.
    EXPECT_EQ(get_qk_ctx()->opt_flags & 1, 1);
    EXPECT_EQ(rpc_lock, 0);
}

using TransportGateDeathTest = TransportTest;

// A callback that calls back into the API under the exclusive lock would spin
// for ever; it is a failed check instead.
TEST_F(TransportGateDeathTest, GatedCallByTheExclusiveHolderIsAFailedCheck) {
    // This style runs the death test in a freshly started process, which avoids forking with other
    // threads alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Script(QK_TRANS_POSIX_TCP).on_init = [](qk_ctx_t*) {
                char buf[64];
                QkDumpStat(buf, sizeof(buf));
                return 0;
            };
            InitOptions o = BaseOptions();
            QkInit(&o, kBaseMask);
        },
        "rpc_call: thread [0-9]+ already holds rpc_lock exclusively");
    EXPECT_DEATH(
        {
            rpc_write_lock();
            SetOptions s{1};
            QkSet(&s, QK_SET_LATENCY_STAT);
        },
        "already holds rpc_lock exclusively");
    // Here the second lock is direct, so the message names rpc_write_lock, not rpc_call.
    EXPECT_DEATH(
        {
            rpc_write_lock();
            rpc_write_lock();
        },
        "rpc_write_lock: thread [0-9]+ already holds rpc_lock exclusively");
}

}  // namespace
}  // namespace qk_test
