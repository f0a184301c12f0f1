// The client's identity and lease: the lease coroutine that applies for a
// client id until a master grants one, then renews the lease by heartbeats,
// and the attempts that ask every master at once. Everything here runs on the
// client thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "streamfs/client/client.h"
#include "streamfs/client/coroutines/co_master.h"

namespace moruk::tevo::streamfs::client {

// The loop of the client's life: state 1 applies for an id, state 2 beats.
// A lost lease or a refused heartbeat ends the process.
class Client::CoClientBackendWork : public common::coroutine::CoroutineBase {
public:
    explicit CoClientBackendWork(Client* client);

    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

    // At the end of the client thread: a loop sleeping between attempts
    // wakes, sees the stop flag and ends (a call in flight is left alone).
    void WakeForStop();
    // A master call of the loop is still running (the loop waits in one, or
    // a broadcast left late calls): their completions go through the
    // client's environment, which must live until they end.
    bool CallsInFlight();

    // Any thread: the loop waits between attempts.
    bool sleeping() const { return sleeping_.load(std::memory_order_acquire); }
    // Client thread.
    uint32_t heartbeat_failures() const { return heartbeat_failures_; }
    // After a good heartbeat, with the master's (id, map version) pairs:
    // starts a refresh of every mounted file system whose map version
    // differs; client thread.
    void CheckFSVer(std::map<uint32_t, uint64_t>& versions);

private:
    // false: an id was granted, go on at once; true: failed, sleep first.
    bool ApplyClientID();
    // true: alive, sleep first; false after Dead().
    bool SendHeartBeat();
    // 0 or the attempt's code; fills versions on success.
    int SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids,
                              std::map<uint32_t, uint64_t>& versions);
    [[noreturn]] void Dead();
    void ResetState();
    void Sleep(uint32_t ms);
    void KeepWhileCallsRun(std::shared_ptr<common::coroutine::Collector<size_t>> collector);

    Client* client_;
    uint32_t interval_ms_;
    uint32_t heartbeat_failures_ = 0;
    bool stop_ = false;
    // The client's own stop flag: read first, so that a loop woken after
    // its client went never touches it.
    std::shared_ptr<std::atomic<bool>> client_stop_;
    // The last attempt ended without any master's answer (unreachable, or
    // refused by the client's own queue).
    bool no_master_answered_ = false;
    std::atomic<bool> sleeping_{false};
    uint32_t sleep_sign_ = 0;
    std::vector<std::shared_ptr<common::coroutine::Collector<size_t>>> late_calls_;
};

// One apply call to every master at once; the first answer that is not
// "unreachable" decides.
class CoApplyClientIDParallel : public common::coroutine::CoroutineBase {
public:
    struct ApplyIDResp {
        std::string master_addr;
        ClientLeaseInfo lease;
    };

    CoApplyClientIDParallel(const std::vector<std::string>& masters, const std::string& client_name,
                            ApplyIDResp* resp);
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    // The master whose answer ended the attempt; "" when none answered.
    const std::string& answered() const { return answered_; }
    // Its calls, some perhaps still running (null before the attempt).
    const std::shared_ptr<common::coroutine::Collector<size_t>>& collector() const { return collector_; }

private:
    std::vector<std::string> masters_;
    std::string client_name_;
    ApplyIDResp* resp_;
    std::string answered_;
    // One per master. A call that ends after the attempt still writes its
    // record: the collector's completions hold this coroutine until then.
    std::vector<ApplyIDResp> ctxs_;
    std::shared_ptr<common::coroutine::Collector<size_t>> collector_;
};

// One heartbeat to every master at once, as the apply.
class CoSendHeartbeatParallel : public common::coroutine::CoroutineBase {
public:
    struct SendHeartBeatCtx {
        std::string master_addr;
        std::map<uint32_t, uint64_t> versions;
    };

    CoSendHeartbeatParallel(uint64_t client_id, const std::vector<std::string>& masters,
                            const std::vector<uint32_t>& fs_ids,
                            std::map<uint32_t, uint64_t>* versions);
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    const std::string& answered() const { return answered_; }
    const std::shared_ptr<common::coroutine::Collector<size_t>>& collector() const { return collector_; }

private:
    uint64_t client_id_;
    std::vector<std::string> masters_;
    std::vector<uint32_t> fs_ids_;
    std::string answered_;
    std::vector<SendHeartBeatCtx> ctxs_;  // as the apply's records
    std::shared_ptr<common::coroutine::Collector<size_t>> collector_;
    std::map<uint32_t, uint64_t>* versions_;
};

}  // namespace moruk::tevo::streamfs::client
