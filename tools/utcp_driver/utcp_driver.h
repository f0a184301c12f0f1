// The user-space stack's driver: plays the transport's part around the
// stack, through the socket layer's "jxtcp" and the sock_ calls only. After
// the caller has started EAL and the packet-buffer allocator, Start runs
// sock_library_init (utcp_init) and one thread per core (DPDK's per-thread
// core id set), each making its context and running the stack's turns from
// its poll loop. Stop drains as the transport does: one more turn per core,
// then turns and leak checks until no port of the core's range is in use (at
// most 1000 passes), the context destroyed, and sock_library_fini
// (utcp_destroy) at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/sock/sock.h"

namespace moruk::tevo::tools {

constexpr int kUtcpDriverDrainPasses = 1000;

class UtcpDriver {
public:
    UtcpDriver() = default;
    ~UtcpDriver();
    UtcpDriver(const UtcpDriver&) = delete;
    UtcpDriver& operator=(const UtcpDriver&) = delete;

    // sock_library_init, then the cores' threads; true once every core has its
    // context, else false with the reason (what was started is stopped).
    bool Start(const utcp_init_arg& arg, const std::vector<int>& cores, std::string* err);
    // Runs fn with the core's context on the core's thread, between two
    // turns, and waits for it; false for a core the driver does not run.
    bool RunOnCore(int core, const std::function<void(mctx*)>& fn);
    // Drains and destroys every core, then the stack: per core, in Start's
    // order, the passes its drain took (-1 when it gave up).
    std::vector<int> Stop();
    // The "jxtcp" implementation while started, else null.
    net_impl* impl() const { return impl_; }

private:
    struct Core {
        int cpu = -1;
        std::thread thread;
        mctx* ctx = nullptr;
        bool made = false;  // creation tried
        std::mutex mu;
        std::condition_variable cv;
        std::function<void(mctx*)> task;  // pending, under mu
        bool task_done = false;
        int drain_passes = 0;
    };
    void Loop(Core* core);

    std::vector<std::unique_ptr<Core>> cores_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
    net_impl* impl_ = nullptr;
};

}  // namespace moruk::tevo::tools
