#include "common/executor/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/executor/mpmc_queue.h"

namespace moruk::tevo::common::threadpool::detail {
namespace {

// Counts its destructions, so a test sees what a task carried being freed.
struct Carried {
    explicit Carried(int* destroyed) : destroyed(destroyed) {}
    ~Carried() { ++*destroyed; }
    int* destroyed;
};

TEST(Task, RunCallsOnceAndFreesWhatItCarries) {
    int runs = 0, destroyed = 0;
    Task* t = MakeTask([&runs, c = std::make_unique<Carried>(&destroyed)] { ++runs; });
    EXPECT_EQ(destroyed, 0);
    t->Run();  // the record is gone afterwards (ASan reports a second use)
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST(Task, DropFreesUnrunWithWhatItCarries) {
    int runs = 0, destroyed = 0;
    Task* t = MakeTask([&runs, c = std::make_unique<Carried>(&destroyed)] { ++runs; });
    Task::Drop(t);
    Task::Drop(nullptr);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(Task, AMutableCallableKeepsItsStateAndAThrowStillFreesTheRecord) {
    int destroyed = 0;
    Task* t = MakeTask([c = std::make_unique<Carried>(&destroyed)]() mutable {
        c.reset();
        throw 7;
    });
    EXPECT_THROW(t->Run(), int);
    EXPECT_EQ(destroyed, 1);  // and LeakSanitizer sees no record left
}

TEST(Task, RunsOnTheThreadThatTakesItFromAQueue) {
    MpmcQueue<Task*> q(4);
    std::thread::id ran_on;
    std::thread producer([&] { q.push(MakeTask([&] { ran_on = std::this_thread::get_id(); })); });
    producer.join();
    Task* t = nullptr;
    ASSERT_TRUE(q.pop(t));
    t->Run();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace moruk::tevo::common::threadpool::detail
