/*
 * Drives the management server from the test's own thread and plays the cores on threads of their
 * own. A request goes out on the client socket, and the server is then turned by the polls in
 * NextLine or Quiet; what it answers collects in pending_ until a newline completes a line. Each
 * thread of Cores repeats the same turn, command slot, optional callback, quiescent state, until
 * stop_ is set.
 */
#include "utcp/testing/ctl_test_util.h"

#include <rte_lcore.h>
#include <rte_pause.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "utcp/testing/eal_fixture.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/memory_mgt.h"

namespace utcp_ctl_test {

std::string StartBed() { return utcp_test::StartEal({0}, {"-m", "256"}); }

RpcBed::RpcBed() {
    const std::string sock = dir_.File("rpc.sock");
    if (utcp_rpc_listen(sock.c_str()) != 0) return;
    fd_ = utcp_rpc_test::ConnectUnix(sock);
}

RpcBed::~RpcBed() {
    if (fd_ >= 0) close(fd_);
    utcp_rpc_close();
}

void RpcBed::Send(const std::string& request) { utcp_rpc_test::SendAll(fd_, request); }

// pending_ is searched before each poll, so lines that arrived together are handed out one per
// call: with "a\nb\n" buffered, the first call gives "a" and the next gives "b" without polling
// the server.
std::string RpcBed::NextLine(int polls) {
    for (int i = 0; i < polls; i++) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        utcp_rpc_server_poll();
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending_.append(buf, static_cast<size_t>(n));
        // The early polls spin for a quick answer; after them the CPU is offered each round, so
        // that a thread sharing it can get on with the work being waited for.
        if (i > 1000) sched_yield();
    }
    return "";
}

std::string RpcBed::Quiet(int polls) {
    for (int i = 0; i < polls; i++) {
        utcp_rpc_server_poll();
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending_.append(buf, static_cast<size_t>(n));
    }
    std::string got;
    // The swap empties pending_, so whatever is reported here, an unfinished line included, is not
    // seen by a later NextLine.
    got.swap(pending_);
    return got;
}

std::string RpcBed::Ask(const std::string& request) {
    Send(request);
    return NextLine();
}

Cores::Cores(std::vector<int> cores, bool held, std::function<void(size_t, utcp_manager*)> turn)
    : cores_(std::move(cores)), turn_(std::move(turn)), held_(held) {
    for (size_t i = 0; i < cores_.size(); i++) {
        auto mgr = std::make_unique<utcp_manager>();
        mgr->running.store(1);
        mgr->cpu = cores_[i];
        g_utcp[cores_[i]].store(mgr.get(), std::memory_order_release);
        mgrs_.push_back(std::move(mgr));
    }
    // Threads start only once every manager is in mgrs_, since they index that vector without a
    // lock and it must not grow under them.
    for (size_t i = 0; i < cores_.size(); i++) {
        threads_.emplace_back([this, i] {
            const int core = cores_[i];
            // rte_lcore_id() reads this per-thread variable, so code called from this plain thread
            // sees the simulated core's number.
            RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(core);
            utcp_manager* mgr = mgrs_[i].get();
            while (!stop_.load(std::memory_order_acquire)) {
                const uint8_t cmd = mgr->dpcmd.load(std::memory_order_acquire);
                // Holding delays only the command: the callback and the quiescent state below
                // still run each turn.
                if (cmd != UTCP_DPCMD_NONE && !held_.load(std::memory_order_acquire)) {
                    pal_dpcmd_process(cmd, mgr->dpcmd_arg.load(std::memory_order_relaxed));
                }
                if (turn_) turn_(i, mgr);
                pal_rcu_quiescent(core);
                sched_yield();
            }
        });
    }
}

Cores::~Cores() {
    // The loop tests stop_ whether or not the cores are held, so a held core ends too. The joins
    // come before the slots are cleared and the managers freed, because the threads use both to
    // the end.
    stop_.store(true, std::memory_order_release);
    for (std::thread& t : threads_) t.join();
    for (int core : cores_) g_utcp[core].store(nullptr);
}

std::string Request(int id, const std::string& method, const std::string& params) {
    std::string r = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    // params goes in as raw JSON, so the caller brings its brackets: "[2]" gives "params":[2].
    if (!params.empty()) r += ",\"params\":" + params;
    return r + "}";
}

std::string Result(int id, const std::string& value) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + value + "}";
}

std::string Error(int id, int code, const std::string& msg) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":\"" + msg + "\"}}";
}

bool Eventually(const std::function<bool()>& fn) {
    for (int i = 0; i < 2000000; i++) {
        if (fn()) return true;
        sched_yield();
    }
    return fn();
}

}  // namespace utcp_ctl_test
