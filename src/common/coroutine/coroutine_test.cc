#include "common/coroutine/coroutine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/coroutine/coroutine_test_util.h"
#include "common/coroutine/test_coroutine_env.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::common::coroutine {
namespace {

using Fn = AnonymousCoroutine::Fn;

std::shared_ptr<AnonymousCoroutine> Make(Fn fn) {
    return std::make_shared<AnonymousCoroutine>(std::move(fn));
}

// Suspends the coroutine behind a weak reference.
void SuspendSelf(const std::weak_ptr<CoroutineBase>& self, uint32_t sign) {
    self.lock()->Suspend(sign);
}

TEST(CoroutineSignTest, ConsecutiveAndNullPointerDrawsNone) {
    uint32_t a = GetSign();
    EXPECT_EQ(GetSign(), a + 1);
    auto co = Make([](std::weak_ptr<CoroutineBase>) { return 0; });
    EXPECT_FALSE(co->GenResumeCallback(nullptr));
    EXPECT_FALSE(co->GenResumeCallback(nullptr, nullptr));
    EXPECT_EQ(GetSign(), a + 2);
}

// Driven directly on the test thread: only the matching sign of a suspended
// coroutine switches in; early, stale and repeated resumes change nothing.
TEST(CoroutineTest, ResumeTakesEffectOnlyWithTheSignWhileSuspended) {
    uint32_t s = GetSign();
    int steps = 0;
    auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
        ++steps;
        SuspendSelf(self, s);
        ++steps;
        return 5;
    });
    co->Prepare();
    EXPECT_EQ(co->state(), CoroutineBase::kPrepared);
    co->Resume(s);
    EXPECT_EQ(steps, 0);

    co->Run();
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
    co->Resume(s + 1);
    co->Resume(s - 1);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);

    co->Resume(s);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
    EXPECT_EQ(co->result(), 5);
    co->Resume(s);
    co->Run();  // already ended: no switch
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(co->result(), 5);
}

TEST(CoroutineTest, ResumeCallableInvokedTwiceResumesOnce) {
    std::function<void()> first;
    uint32_t second = 0;
    int steps = 0;
    auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
        uint32_t s = 0;
        first = self.lock()->GenResumeCallback(&s);
        SuspendSelf(self, s);
        ++steps;
        second = GetSign();
        SuspendSelf(self, second);
        ++steps;
        return 0;
    });
    co->Prepare();
    co->Run();
    first();
    EXPECT_EQ(steps, 1);
    first();  // suspended under a newer sign now
    EXPECT_EQ(steps, 1);
    co->Resume(second);
    EXPECT_EQ(steps, 2);
    first();  // finished
    first = nullptr;
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

TEST(CoroutineTest, CompletionStyleResumeStoresResultFirst) {
    CoroutineBase::Callback done;
    int got = -1;
    auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
        uint32_t s = 0;
        done = self.lock()->GenResumeCallback(&s, &got);
        SuspendSelf(self, s);
        return got;
    });
    co->Prepare();
    co->Run();
    done(nullptr, 17);
    done = nullptr;
    EXPECT_EQ(co->result(), 17);
}

TEST(CoroutineTest, NotOwnedBySharedPointerRaisesBadWeakPtr) {
    AnonymousCoroutine co([](std::weak_ptr<CoroutineBase>) { return 0; });
    EXPECT_THROW(co.Prepare(), std::bad_weak_ptr);
    uint32_t s = 0;
    EXPECT_THROW(co.GenResumeCallback(&s), std::bad_weak_ptr);
    EXPECT_EQ(co.state(), CoroutineBase::kCreated);
}

// An exception that escapes the body or the completion callback comes out of
// the Run or Resume that switched in.
TEST(CoroutineTest, ExceptionsSurfaceFromTheSwitchIn) {
    bool called = false;
    CoroutineBase::Callback note = [&](CoroutineBase*, int) { called = true; };

    auto from_run = Make([](std::weak_ptr<CoroutineBase>) -> int {
        throw std::runtime_error("body");
    });
    from_run->SetCallback(CoroutineBase::Callback(note));
    from_run->Prepare();
    EXPECT_THROW(from_run->Run(), std::runtime_error);
    EXPECT_EQ(from_run->state(), CoroutineBase::kRunning);
    EXPECT_FALSE(called);
    from_run->Run();  // complete: no switch, no second exception

    uint32_t s = GetSign();
    auto from_resume = Make([s](std::weak_ptr<CoroutineBase> self) -> int {
        SuspendSelf(self, s);
        throw std::logic_error("after resume");
    });
    from_resume->Prepare();
    from_resume->Run();
    EXPECT_THROW(from_resume->Resume(s), std::logic_error);
    EXPECT_EQ(from_resume->state(), CoroutineBase::kRunning);

    auto empty = Make(nullptr);
    empty->Prepare();
    EXPECT_THROW(empty->Run(), std::bad_function_call);

    auto from_callback = Make([](std::weak_ptr<CoroutineBase>) { return 9; });
    from_callback->SetCallback([](CoroutineBase* co, int r) {
        EXPECT_EQ(co->state(), CoroutineBase::kFinished);
        EXPECT_EQ(co->result(), r);
        throw std::runtime_error("callback");
    });
    from_callback->Prepare();
    EXPECT_THROW(from_callback->Run(), std::runtime_error);
    EXPECT_EQ(from_callback->state(), CoroutineBase::kFinished);
    EXPECT_EQ(from_callback->result(), 9);
}

TEST(CoroutineTest, StackHoldsItsFullSizeAndOverflowFaults) {
    auto co = Make([](std::weak_ptr<CoroutineBase>) {
        // Most of the usable bytes; the rest holds Boost's records and frames.
        volatile char big[100 * 1024];
        for (size_t i = 0; i < sizeof(big); i += 512) big[i] = static_cast<char>(i);
        return static_cast<int>(big[512]);
    });
    co->Prepare();
    co->Run();
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);

    // Into the lowest page of the mapping and no further: without the guard
    // this would write memory below the usable stack and carry on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto deep = Make(testing::OverflowTheStack());
            deep->Prepare();
            deep->Run();
        },
        "");
}

// The completion callback runs inside the coroutine, after its state and
// result are set; a second callback does not replace the first.
TEST(CoroutineEnvTest, SpawnInstallsTheFirstCallbackOnly) {
    TestCoroutineEnv env;
    std::vector<int> seen;
    auto co = Make([](std::weak_ptr<CoroutineBase>) { return 3; });
    co->SetCallback([&](CoroutineBase* c, int r) {
        EXPECT_EQ(c->state(), CoroutineBase::kFinished);
        EXPECT_EQ(c->result(), 3);
        seen.push_back(r);
    });
    CoroutineBase::Callback second = [&](CoroutineBase*, int) { seen.push_back(-1); };
    co->SetCallback(std::move(second));
    EXPECT_TRUE(second) << "a refused callback is left intact";
    ASSERT_EQ(env.Spawn(co, nullptr), 0);
    env.WaitIdle();
    EXPECT_EQ(seen, std::vector<int>({3}));
    EXPECT_EQ(co->env(), &env);
}

TEST(CoroutineEnvTest, RefusedSpawnLeavesThePreparedCoroutineUnrun) {
    TestCoroutineEnv env(TestCoroutineEnv::Options{.max_queued = 0});
    bool entered = false;
    bool called = false;
    auto co = Make([&](std::weak_ptr<CoroutineBase>) {
        entered = true;
        return 0;
    });
    EXPECT_EQ(env.Spawn(co, [&](CoroutineBase*, int) { called = true; }),
              -error::kErrorEnqueueFailedQueueMaybeFull);
    EXPECT_EQ(co->state(), CoroutineBase::kPrepared);
    // Its stack is unwound and freed with it (the leak checker watches).
    co.reset();
    EXPECT_FALSE(entered);
    EXPECT_FALSE(called);
}

// Run refuses while `refuse` is set; the resume path never does. Driven by
// hand on the test thread.
class UnrefusedResumeEnv : public CoroutineEnv {
public:
    int AddTimer(std::function<void()>&&, uint32_t) override { return -1; }
    int Run(std::function<void()>&& fn) override {
        if (refuse) return error::kErrorClientIsBusy;
        jobs.push_back(std::move(fn));
        return 0;
    }
    int RunResume(std::function<void()>&& fn) override {
        resumes.push_back(std::move(fn));
        return 0;
    }
    void Drain() {
        while (!jobs.empty() || !resumes.empty()) {
            std::vector<std::function<void()>>& from = jobs.empty() ? resumes : jobs;
            std::function<void()> fn = std::move(from.front());
            from.erase(from.begin());
            fn();
        }
    }
    bool refuse = false;
    std::vector<std::function<void()>> jobs;
    std::vector<std::function<void()>> resumes;
};

TEST(CoroutineEnvTest, AsyncResumeTakesTheResumePathWhileSpawnIsRefused) {
    UnrefusedResumeEnv env;
    uint32_t s = GetSign();
    auto waiting = Make([&](std::weak_ptr<CoroutineBase> self) {
        SuspendSelf(self, s);
        return 7;
    });
    ASSERT_EQ(env.Spawn(waiting, nullptr), 0);
    env.Drain();
    ASSERT_EQ(waiting->state(), CoroutineBase::kSuspended);

    env.refuse = true;
    bool entered = false;
    auto fresh = Make([&](std::weak_ptr<CoroutineBase>) {
        entered = true;
        return 0;
    });
    EXPECT_EQ(env.Spawn(fresh, nullptr), error::kErrorClientIsBusy);
    EXPECT_EQ(env.AsyncResume(waiting, s), 0);
    EXPECT_TRUE(env.jobs.empty());
    EXPECT_EQ(env.resumes.size(), 1u);
    env.Drain();
    EXPECT_EQ(waiting->state(), CoroutineBase::kFinished);
    EXPECT_EQ(waiting->result(), 7);
    EXPECT_FALSE(entered);
}

// Counts its destructions, to see which frames of a coroutine were unwound.
struct Witness {
    explicit Witness(int* destroyed) : destroyed(destroyed) {}
    ~Witness() { ++*destroyed; }
    int* destroyed;
};

int AbnormalDestructLines(const test::LogCapture& log) {
    int n = 0;
    for (const auto& l : log.Lines()) {
        n += l.channel == "common" && l.severity == severity::fatal &&
             l.message.ends_with(
                 "Coroutine destruct with abnormal state which may cause a potential memleak.");
    }
    return n;
}

// Only a coroutine destroyed between its start and its end is reported; its
// stack goes with it either way. (A suspended one cannot be destroyed: its
// body holds it, see the next test.)
TEST(CoroutineTest, DestructionReportsOnlyUnfinishedStatesAndFreesTheStack) {
    struct Case {
        const char* name;
        int32_t state;  // when the last reference goes
        int lines;
    } cases[] = {
        {"created", CoroutineBase::kCreated, 0},
        {"prepared", CoroutineBase::kPrepared, 1},
        {"body threw", CoroutineBase::kRunning, 1},
        {"finished", CoroutineBase::kFinished, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        int destroyed = 0;
        bool entered = false;
        auto co = Make([&, c](std::weak_ptr<CoroutineBase>) {
            entered = true;
            Witness on_stack(&destroyed);
            if (c.state == CoroutineBase::kRunning) throw std::runtime_error("in the body");
            return 0;
        });
        std::weak_ptr<CoroutineBase> weak = co;
        if (c.state != CoroutineBase::kCreated) co->Prepare();
        if (c.state == CoroutineBase::kRunning) {
            EXPECT_THROW(co->Run(), std::runtime_error);
        } else if (c.state == CoroutineBase::kFinished) {
            co->Run();
        }
        ASSERT_EQ(co->state(), c.state);
        // What the body had put on its stack is gone before the coroutine.
        EXPECT_EQ(destroyed, entered ? 1 : 0);
        co.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(AbnormalDestructLines(log), c.lines) << log.Text();
    }
}

// By design a coroutine suspended in its body holds a reference to itself
// until the body returns: dropping every other reference neither destroys it
// nor unwinds its stack. A resume through a weak reference still finishes it,
// and then it goes, stack and all.
TEST(CoroutineTest, SuspendedCoroutineKeepsItselfUntilItFinishes) {
    test::LogCapture log;
    int destroyed = 0;
    uint32_t s = GetSign();
    auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
        Witness on_stack(&destroyed);
        SuspendSelf(self, s);
        return 0;
    });
    std::weak_ptr<CoroutineBase> weak = co;
    co->Prepare();
    co->Run();
    ASSERT_EQ(co->state(), CoroutineBase::kSuspended);
    co.reset();
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(destroyed, 0);
    weak.lock()->Resume(s);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(AbnormalDestructLines(log), 0);
}

TEST(CoroutineEnvTest, CallReturnsTheChildsResult) {
    TestCoroutineEnv env;
    auto parent = env.Start([](std::weak_ptr<CoroutineBase> self) {
        int a = self.lock()->Call<AnonymousCoroutine>(
            [](std::weak_ptr<CoroutineBase>) { return 40; });
        int b = self.lock()->Call(std::make_shared<AnonymousCoroutine>(
            [](std::weak_ptr<CoroutineBase>) { return -2; }));
        return a + b;
    });
    env.WaitIdle();
    EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
    EXPECT_EQ(parent->result(), 38);
}

TEST(CoroutineEnvTest, RefusedCallReturnsTheCodeWithoutSuspending) {
    TestCoroutineEnv env(TestCoroutineEnv::Options{.max_queued = 1});
    bool child_entered = false;
    bool other_job_ran = false;
    auto parent = env.Start([&](std::weak_ptr<CoroutineBase> self) {
        EXPECT_EQ(env.Run([&] { other_job_ran = true; }), 0);  // the queue is full now
        int r = self.lock()->Call<AnonymousCoroutine>([&](std::weak_ptr<CoroutineBase>) {
            child_entered = true;
            return 1;
        });
        EXPECT_FALSE(other_job_ran);
        return r;
    });
    env.WaitIdle();
    EXPECT_EQ(parent->result(), -error::kErrorEnqueueFailedQueueMaybeFull);
    EXPECT_FALSE(child_entered);
    EXPECT_TRUE(other_job_ran);
}

TEST(CoroutineEnvTest, SleepWaitsForTheClock) {
    TestCoroutineEnv env(TestCoroutineEnv::Options{.manual_clock = true});
    bool job_ran_during_zero_sleep = false;
    auto co = env.Start([&](std::weak_ptr<CoroutineBase> self) {
        env.Run([&] { job_ran_during_zero_sleep = true; });
        self.lock()->SleepMs(0);
        EXPECT_FALSE(job_ran_during_zero_sleep);
        EXPECT_EQ(env.timers_added(), 0u);
        self.lock()->SleepMs(50);
        return 1;
    });
    env.WaitIdle();
    EXPECT_TRUE(job_ran_during_zero_sleep);
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
    env.AdvanceClock(49);
    env.WaitIdle();
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
    env.AdvanceClock(1);
    env.WaitIdle();
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

// Coroutines spawned from several threads and resumed from other threads
// still run only on the environment's thread.
TEST(CoroutineEnvTest, SpawnAndAsyncResumeFromOtherThreads) {
    TestCoroutineEnv env;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> off_thread{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                auto sign = std::make_shared<std::promise<uint32_t>>();
                auto co = env.Start(
                    [&, sign](std::weak_ptr<CoroutineBase> self) {
                        if (!env.OnEnvThread()) ++off_thread;
                        uint32_t s = GetSign();
                        sign->set_value(s);
                        SuspendSelf(self, s);
                        if (!env.OnEnvThread()) ++off_thread;
                        return 0;
                    },
                    [&](CoroutineBase*, int) { ++done; });
                uint32_t s = sign->get_future().get();
                EXPECT_EQ(env.AsyncResume(std::move(co), s), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    env.WaitIdle();
    EXPECT_EQ(done.load(), kThreads * kPerThread);
    EXPECT_EQ(off_thread.load(), 0);
}

}  // namespace
}  // namespace moruk::tevo::common::coroutine
