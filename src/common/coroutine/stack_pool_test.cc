#include "common/coroutine/stack_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/coroutine/coroutine.h"
#include "common/coroutine/coroutine_test_util.h"
#include "common/coroutine/test_coroutine_env.h"

namespace moruk::tevo::common::coroutine {
namespace {

// A coroutine on pool that notes where its stack lies.
std::shared_ptr<AnonymousCoroutine> OnPool(StackPool* pool, uintptr_t* local) {
    auto co = std::make_shared<AnonymousCoroutine>([local](std::weak_ptr<CoroutineBase>) {
        volatile char here = 0;
        *local = reinterpret_cast<uintptr_t>(&here);
        return 7;
    });
    co->set_stack_pool(pool);
    return co;
}

// The permissions /proc/self/maps gives the page at addr ("rw-p", "---p"),
// or "" when it is not mapped.
std::string PagePerms(uintptr_t addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (addr >= lo && addr < hi) return perms;
    }
    return "";
}

bool Within(uintptr_t addr, void* base) {
    uintptr_t b = reinterpret_cast<uintptr_t>(base);
    return addr >= b + StackPool::GuardBytes() && addr < b + StackPool::StackBytes();
}

TEST(StackPoolTest, CoroutineAfterAFinishedOneTakesItsStack) {
    StackPool pool(4);
    TestCoroutineEnv env;
    uintptr_t first = 0, second = 0;
    auto a = OnPool(&pool, &first);
    ASSERT_EQ(env.Spawn(a, nullptr), 0);
    env.WaitIdle();
    ASSERT_EQ(a->state(), CoroutineBase::kFinished);
    EXPECT_EQ(a->result(), 7);
    // Back in the pool as soon as the body has ended, while the object lives.
    EXPECT_EQ(pool.mapped(), 1u);
    ASSERT_EQ(pool.kept(), 1u);
    void* base = pool.KeptBases()[0];
    EXPECT_TRUE(Within(first, base));

    auto b = OnPool(&pool, &second);
    ASSERT_EQ(env.Spawn(b, nullptr), 0);
    env.WaitIdle();
    EXPECT_EQ(b->result(), 7);
    EXPECT_EQ(pool.mapped(), 1u);  // no new mapping
    EXPECT_EQ(pool.reused(), 1u);
    EXPECT_TRUE(Within(second, base));

    // Two alive at once need two stacks; both come back.
    uint32_t sign = GetSign();
    std::vector<std::shared_ptr<AnonymousCoroutine>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_shared<AnonymousCoroutine>([sign](std::weak_ptr<CoroutineBase> self) {
            self.lock()->Suspend(sign);
            return 0;
        }));
        held.back()->set_stack_pool(&pool);
        ASSERT_EQ(env.Spawn(held.back(), nullptr), 0);
    }
    env.WaitIdle();
    EXPECT_EQ(pool.mapped(), 2u);
    EXPECT_EQ(pool.kept(), 0u);
    for (auto& co : held) env.AsyncResume(co, sign);
    env.WaitIdle();
    EXPECT_EQ(pool.kept(), 2u);
}

TEST(StackPoolTest, KeptStackKeepsItsGuardPage) {
    StackPool pool(2);
    uintptr_t local = 0;
    auto co = OnPool(&pool, &local);
    co->Prepare();
    co->Run();
    ASSERT_EQ(pool.kept(), 1u);
    uintptr_t base = reinterpret_cast<uintptr_t>(pool.KeptBases()[0]);
    EXPECT_EQ(PagePerms(base), "---p");
    EXPECT_EQ(PagePerms(base + StackPool::GuardBytes()), "rw-p");
    EXPECT_EQ(PagePerms(base + StackPool::StackBytes() - 1), "rw-p");

    // And it still faults: a coroutine on the reused stack that runs past
    // its usable bytes dies instead of writing below them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto deep = std::make_shared<AnonymousCoroutine>(testing::OverflowTheStack());
            deep->set_stack_pool(&pool);
            deep->Prepare();
            if (pool.reused() != 1) std::abort();
            deep->Run();
        },
        "");
}

TEST(StackPoolTest, StacksBeyondTheCapacityAreUnmapped) {
    StackPool pool(1);
    void* a = pool.Take();
    void* b = pool.Take();
    EXPECT_EQ(pool.mapped(), 2u);
    pool.Give(a);
    pool.Give(b);
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(PagePerms(reinterpret_cast<uintptr_t>(b) + StackPool::GuardBytes()), "");
    EXPECT_EQ(pool.Take(), a);
    pool.Give(a);
}

TEST(StackPoolTest, WithoutAPoolEveryStackIsMappedAfreshAndFreed) {
    uintptr_t local = 0;
    auto co = OnPool(nullptr, &local);
    co->Prepare();
    co->Run();
    EXPECT_EQ(co->result(), 7);
    EXPECT_EQ(PagePerms(local), "");
}

}  // namespace
}  // namespace moruk::tevo::common::coroutine
