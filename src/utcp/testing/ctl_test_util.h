// The control-thread and capture tests' bed: EAL (--no-huge, memory for two
// shrunk capture sessions), the management server on a Unix socket in a
// private directory with one client, and cores simulated by threads that
// turn the command slot and the quiescent state, which a test can hold.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utcp/base/core.h"
#include "utcp/testing/rpc_test_util.h"

namespace utcp_ctl_test {

// "" once EAL runs, else why not. Once per process.
std::string StartBed();

// The server and one client.
class RpcBed {
public:
    RpcBed();
    ~RpcBed();
    bool ok() const { return fd_ >= 0; }
    // Sends and polls the server until one answer line arrives (the answers
    // of control tasks are written on the control thread); "" when none
    // came within many polls.
    std::string Ask(const std::string& request);
    void Send(const std::string& request);
    // Polls until a line arrives; "" after many polls without.
    std::string NextLine(int polls = 200000);
    // Polls a few times: what arrived (expected nothing).
    std::string Quiet(int polls = 50);

private:
    utcp_rpc_test::PrivateDir dir_;
    int fd_ = -1;
    std::string pending_;
};

// Cores published in g_utcp (running) and turned by threads. While held, a
// core leaves its command slot alone, so a control thread that asks it
// waits.
class Cores {
public:
    // turn runs on each core's thread once per turn, before its quiescent
    // state (as a run loop changes its own tables).
    explicit Cores(std::vector<int> cores, bool held = false,
                   std::function<void(size_t, utcp_manager*)> turn = nullptr);
    ~Cores();
    utcp_manager& Manager(size_t i) { return *mgrs_[i]; }
    void Release() { held_.store(false, std::memory_order_release); }
    // True once core i has a command waiting in its slot.
    bool Asked(size_t i) const { return mgrs_[i]->dpcmd.load(std::memory_order_acquire) != UTCP_DPCMD_NONE; }

private:
    std::vector<int> cores_;
    std::vector<std::unique_ptr<utcp_manager>> mgrs_;
    std::vector<std::thread> threads_;
    std::function<void(size_t, utcp_manager*)> turn_;
    std::atomic<bool> held_;
    std::atomic<bool> stop_{false};
};

// A request text (params only when given) and the answer texts the
// server writes.
std::string Request(int id, const std::string& method, const std::string& params = "");
std::string Result(int id, const std::string& value);
std::string Error(int id, int code, const std::string& msg);

// Polls fn until it is true, yielding between tries; false when it never
// was within many tries (a bound, not a time limit of the behaviour).
bool Eventually(const std::function<bool()>& fn);

}  // namespace utcp_ctl_test
