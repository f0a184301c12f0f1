// The unit of work one thread hands to another through a queue of pointers:
// a heap record holding one callable that takes no arguments and returns
// nothing. The producer makes it with MakeTask; whoever takes it off the queue
// either runs it once with Run, which then destroys and frees the record, or
// frees it unrun with Drop, which destroys what the callable holds (owning
// captures free their objects), so a task dropped at shutdown leaks nothing.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace moruk::tevo::common::threadpool::detail {

class Task {
public:
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs the callable once, then destroys and frees the record (also when
    // the callable throws).
    void Run() {
        std::unique_ptr<Task> self(this);
        Invoke();
    }
    // Destroys and frees a task without running it; null is ignored.
    static void Drop(Task* task) { delete task; }

protected:
    Task() = default;

private:
    virtual void Invoke() = 0;
};

template <typename F>
class CallableTask final : public Task {
public:
    explicit CallableTask(F fn) : fn_(std::move(fn)) {}

private:
    void Invoke() override { fn_(); }
    F fn_;
};

// A task running fn; fn is moved (or copied) into the record, so it may be
// move-only and may keep state it changes when run.
template <typename F>
Task* MakeTask(F&& fn) {
    return new CallableTask<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace moruk::tevo::common::threadpool::detail
