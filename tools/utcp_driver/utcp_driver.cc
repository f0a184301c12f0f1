/*
 * Runs the user-space stack on one polling thread per core. Start launches the threads and waits
 * until each has tried to make its context; from then on a context is used on its own thread, and
 * RunOnCore hands work over through the Core's mutex-guarded task slot. Stop ends the loops, joins
 * them and only then unloads the stack they share.
 */
#include "utcp_driver/utcp_driver.h"

#include <rte_lcore.h>
#include <sched.h>

#include "utcp/sock/sock.h"

namespace moruk::tevo::tools {

UtcpDriver::~UtcpDriver() {
    if (started_) Stop();
}

void UtcpDriver::Loop(Core* core) {
    RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(core->cpu);
    {
        std::lock_guard<std::mutex> lock(core->mu);
        core->ctx = create_sock_context(impl_, static_cast<uint32_t>(core->cpu));
        // Set even when creation failed, so that Start's wait ends and it can see the null
        // context.
        core->made = true;
    }
    core->cv.notify_all();
    if (core->ctx == nullptr) return;
    while (!stop_.load(std::memory_order_acquire)) {
        std::function<void(mctx*)> task;
        {
            std::lock_guard<std::mutex> lock(core->mu);
            // Swapping empties the slot, so a task runs once, and it runs without holding mu.
            task.swap(core->task);
        }
        if (task) {
            task(core->ctx);
            {
                std::lock_guard<std::mutex> lock(core->mu);
                core->task_done = true;
            }
            core->cv.notify_all();
        }
        sock_run_stack(impl_, core->ctx);
        sched_yield();
    }
    // The transport's stop: a turn, then turns until no port is in use.
    sock_run_stack(impl_, core->ctx);
    // Stays -1 if every pass still finds a port in use; a core clean at the first check reports 1,
    // as the turn above is not counted.
    core->drain_passes = -1;
    for (int pass = 1; pass <= kUtcpDriverDrainPasses; pass++) {
        sock_run_stack(impl_, core->ctx);
        if (check_sock_res_leak(impl_, core->ctx) == 0) {
            core->drain_passes = pass;
            break;
        }
    }
    destroy_sock_context(impl_, core->ctx);
    core->ctx = nullptr;
}

bool UtcpDriver::Start(const utcp_init_arg& arg, const std::vector<int>& cores, std::string* err) {
    if (started_) {
        *err = "already started";
        return false;
    }
    // The stack's own start (utcp_init) runs inside.
    impl_ = sock_library_init("jxtcp", const_cast<utcp_init_arg*>(&arg));
    if (impl_ == nullptr) {
        *err = "utcp_init failed";
        return false;
    }
    started_ = true;
    stop_.store(false);
    for (int cpu : cores) {
        auto core = std::make_unique<Core>();
        core->cpu = cpu;
        Core* c = core.get();
        // The Core lives on the heap, so c stays valid while cores_ grows.
        cores_.push_back(std::move(core));
        c->thread = std::thread([this, c] { Loop(c); });
    }
    bool ok = true;
    for (auto& c : cores_) {
        std::unique_lock<std::mutex> lock(c->mu);
        c->cv.wait(lock, [&] { return c->made; });
        if (c->ctx == nullptr) {
            *err = "no context on core " + std::to_string(c->cpu);
            ok = false;
        }
    }
    if (!ok) Stop();
    return ok;
}

bool UtcpDriver::RunOnCore(int cpu, const std::function<void(mctx*)>& fn) {
    for (auto& c : cores_) {
        if (c->cpu != cpu || c->ctx == nullptr) continue;
        std::unique_lock<std::mutex> lock(c->mu);
        c->task = fn;
        c->task_done = false;
        // The wait releases mu, which lets the loop take the task. Calling this from inside a task
        // would block forever.
        c->cv.wait(lock, [&] { return c->task_done; });
        return true;
    }
    return false;
}

std::vector<int> UtcpDriver::Stop() {
    std::vector<int> passes;
    if (!started_) return passes;
    stop_.store(true, std::memory_order_release);
    for (auto& c : cores_) {
        if (c->thread.joinable()) c->thread.join();
        passes.push_back(c->drain_passes);
    }
    cores_.clear();
    sock_library_fini(impl_);
    impl_ = nullptr;
    started_ = false;
    return passes;
}

}  // namespace moruk::tevo::tools
