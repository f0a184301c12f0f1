// Test fixture of the transport tests: four test kinds plugged into the kind
// table in place of the real ones, whose results a test scripts and whose
// calls it reads back, a log sink that keeps every line, and base options.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/connection.h"
#include "network/transport/internal.h"

namespace qk_test {

struct KindScript {
    int init_result = 0;
    int listen_result = 0;
    int reg_result = 0;
    // Runs inside init_ctx (under the start's exclusive lock) before the
    // result is given; a nonzero return replaces init_result.
    std::function<int(qk_ctx_t*)> on_init;
    // setup_msg: writes at buf and gives the size; unset, the kind writes nothing.
    std::function<int(uint32_t type, uint8_t* buf, void* obj)> setup;
    // What process_msg was given: for type 0 the whole TLV, else the first
    // `payload_len` bytes of the payload.
    std::vector<std::vector<uint8_t>> processed;
    size_t payload_len = 8;
    // The RDMA kinds' completion queues: the create_tx_cq (create_rx_cq) call
    // with this index, counted from 0, gives NULL; -1: none fails. The calls
    // made and the queues still alive.
    int tx_cq_fail_at = -1;
    int rx_cq_fail_at = -1;
    int tx_cq_calls = 0;
    int rx_cq_calls = 0;
    int live_cqs = 0;
    // query_channel: the answer to (type, channel, out); unset, -1734.
    std::function<int(uint32_t type, qk_channel_t* ch, void* out)> query;
    // The state create_channel gives its channels.
    uint32_t create_state = 0;
};

// The TCP test kinds' channel group: select_channel gives its channel while
// that is connected.
struct TestChGroup {
    qk_channel_t* ch;
};

// The kinds' calls in order: "init K", "clean K", "listen K wW", "destroy K wW",
// "state K eE aA", "reg K mM", "dereg K mM", "create K dD" and
// "destroy_ch K cC", "process K tT" (type 0) or "process K tT cC" (a channel
// message to channel C), "query K tT cC". create_channel puts a bare channel in INIT on the
// endpoint's list and array (its id from next_ch_id, its state the script's
// create_state); destroy_channel takes it off both and frees it at once. The
// TCP kinds (2, 3) have start_listen, destroy_sock_ctx and select_channel; the
// RDMA ones (0, 1) have none of them, but create and destroy completion
// queues (qk_rdma_cq_t over a soft verbs queue of the asked depth, not
// recorded here) and poll their send queues with the layer's
// qk_rdma_dispatch_tx_done; every kind has query_channel. A TCP
// create_channel on an endpoint with load-balancer data fills the
// channel-group table of its role (main or secondary): a TestChGroup of the
// new channel for every local worker and every remote sub-queue the peer
// announced.
std::vector<std::string> Calls();
void ClearCalls();
KindScript& Script(uint8_t kind);
// The verbs completion queues the RDMA test kinds hold.
int VerbsCqs();
const qk_transport_t* TestKind(uint8_t kind);
void PlugTestKinds();
void UnplugTestKinds();

struct LogLine {
    std::string function;
    std::string file;
    int line;
    int level;
    std::string text;
};

// Every line that reaches the sink while installed.
class LogCapture {
public:
    static void Install();
    static void Clear();
    static std::vector<LogLine> Lines();
    // Lines whose text contains `part`.
    static int Count(const std::string& part);
    static std::string All();
};

// A valid start: two workers, one client domain, one address (10.0.0.1), the
// kernel TCP kind.
InitOptions BaseOptions();
// BaseOptions with a server domain as well, so that both client and
// accepted endpoints have a domain of their role.
InitOptions ClientServerOptions();
constexpr uint32_t kBaseMask =
    QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR;
constexpr uint32_t kPelkMask = QK_OPT_PELK_CPUS | QK_OPT_PELK_EAL_INIT;
constexpr uint8_t Bit(uint8_t kind) { return static_cast<uint8_t>(1u << kind); }

// The transport's monotonic clock, set by the test. Installed by
// TransportTest, so that no start calibrates the perf clock. Each Install
// starts a minute after the previous one (the first at 1000 s): the log
// limiters' windows, which live as long as the process, then open afresh for
// every test of a program run as a whole.
class TestClock {
public:
    static void Install();
    static uint64_t StartNs();  // where the last Install set the clock
    static void Uninstall();
    static void SetNs(uint64_t ns);
    static void AdvanceUs(uint64_t us);
    static uint64_t Us();
    static void Fail(bool fail);  // reads fail with EINVAL while set
};

// Sets (or, with nullptr, unsets) an environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// One control cycle of the running context, as the control thread runs it,
// over what the context's epoll reports within `ms`; the number of events.
int RunCycle(int ms);

// Maps `len` bytes that start `before` bytes below a free 4 GiB boundary, in
// memory every build's sanitizer lets the program map (ThreadSanitizer allows
// only some ranges), never reserving swap: the mapping, with *boundary set,
// or MAP_FAILED. The caller unmaps it.
void* MapAcrossWindowBoundary(uint64_t len, uint64_t before, uint64_t* boundary);
// Control cycles until `done` holds, at most 50 of them; whether it holds.
bool CycleUntil(const std::function<bool()>& done);
// Control cycles and worker 0's client polls on the test's thread until
// `done` holds, 20000 rounds at most (a wait on a peer in another process);
// whether it holds.
bool PollUntil(const std::function<bool()>& done);
// One round on the test's thread: a control cycle, then both of worker 0's
// domains.
void Round();
// Rounds until `done` holds, at most `rounds`, pausing `pause_us` after each
// that did not end it; whether it holds.
bool RoundsUntil(const std::function<bool()>& done, int rounds = 400, unsigned pause_us = 200);
// The state changes the endpoint with this handle logged, in order, each as
// "from>to".
std::vector<std::string> StateChanges(uint64_t handle);

// An endpoint of the running context as the open or the accept puts it in
// place: on the connection list and in the endpoint array, its status calls
// given to cb. A client's peer is 127.0.0.1:port; a server endpoint names
// `listener` as the listener that accepted it.
qk_ep_t* ListedEp(bool client, uint16_t port, qk_status_cb_t cb, void* cb_arg, qk_ep_listen_t* listener);

// Runs f on a thread of its own (a worker thread) and waits for it.
template <class F>
void OnThread(F f) {
    std::thread t(f);
    t.join();
}

// Test kinds plugged, lines captured, the test clock installed, the control
// thread kept from running cycles (tests drive the clock, timers and deferred
// frees themselves; qk_set_epoll_wait(nullptr) lets it run); log settings,
// the clock, the wait and the library restored.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace qk_test
