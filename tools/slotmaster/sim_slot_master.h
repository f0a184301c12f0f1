// A slot master for tests and for running the index server by hand: a server
// of the RPC library that answers leader queries, registrations, keep-alives
// and unregistrations, accepts the slot-exchange stream, pushes commands on it
// and records the slot-status reports. Tests script its answers (errors,
// redirects, delays, leases, registrations) and its stream (stop consuming,
// close); run by hand, it assigns every slot to one index server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "butil/iobuf.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"

namespace moruk::tevo::tools {

class SimSlotMaster {
public:
    enum Method { kQueryLeader, kRegister, kKeepAlive, kUnregister, kExchangeSlots, kMethods };

    SimSlotMaster();
    // Stops the server; streams still open are closed.
    ~SimSlotMaster();
    SimSlotMaster(const SimSlotMaster&) = delete;
    SimSlotMaster& operator=(const SimSlotMaster&) = delete;

    // Listens on ip:port (port 0: one the kernel chooses). 0 or -1.
    int Start(const std::string& listen = "127.0.0.1:0");
    void Stop();
    // a.b.c.d:port it listens on.
    std::string Address() const;

    // --- answers; each takes effect from the next call on
    // The leader that QueryLeader names; "" names none. Default: itself.
    void SetLeader(const std::string& endpoint);
    // Register, KeepAlive, Unregister and ExchangeSlots are answered "not
    // leader" (-13212) naming this endpoint ("" names none); clear with
    // ClearRedirect.
    void SetRedirect(const std::string& endpoint);
    void ClearRedirect();
    // The next `count` calls of the method are answered with this header error.
    void FailNext(Method method, int32_t code, int count = 1, const std::string& msg = "");
    // Every call of the method waits this long before it is answered.
    void SetDelay(Method method, std::chrono::milliseconds delay);
    void SetTtl(int64_t ttl_ms);
    void SetViewVersion(int64_t view_version);
    void SetPoolVersion(int64_t pool_version);
    // Forgets every registration: the next keep-alive says registered=false.
    void ForgetRegistrations();
    // On every new stream, pushes one migrate_slot of slots 1..slots to the
    // server at endpoint (a.b.c.d:port). A slot of these that the server
    // reports DOWN with a failure code is pushed to it again (one slot per
    // push, on the stream of the report while that is still the latest)
    // after the report's retry time, held within 100 ms .. 60 s (1 s when
    // the report has none); each such hand-out is a line on standard error.
    void AssignAll(const std::string& server_endpoint, int slots);

    // --- what happened
    int Calls(Method method) const;
    // Unregister calls per host (a.b.c.d:port).
    int Unregistrations(const std::string& host_endpoint) const;
    slotmasterpb::RegisterRequest LastRegistration() const;

    // --- the stream (the latest one accepted)
    int Streams() const;
    bool WaitStreams(int count, std::chrono::milliseconds timeout) const;
    // StreamWrite on the latest stream: 0, EAGAIN or EINVAL.
    int Push(const slotmasterpb::ExchangeSlotsResponse& push);
    int PushRaw(const butil::IOBuf& message);
    // Pushes a migrate_slot with the next call id; returns that id.
    uint64_t PushMigrate(const std::string& to_endpoint, const std::vector<int>& slots,
                         int64_t view_version = 0);
    uint64_t PushGetStatus(const std::vector<int>& slots, int64_t view_version = 0);
    uint64_t PushCloseAll(int64_t view_version = 0);
    // While stopped, received reports are left unread, so the peer's window
    // fills up.
    void StopConsuming();
    void ResumeConsuming();
    void CloseStream();
    // Slots handed out again after a DOWN report so far.
    int Reassigned() const;
    // Every report received, in order.
    std::vector<slotmasterpb::ExchangeSlotsRequest> Reports() const;
    bool WaitReports(size_t count, std::chrono::milliseconds timeout) const;

    struct State;
    struct Services;

private:
    // Shared with the stream handlers, which may outlive this object.
    std::shared_ptr<State> state_;
    std::unique_ptr<Services> services_;
};

// Host of an a.b.c.d:port text, as the slot master protocol spells it.
slotmasterpb::Host HostOf(const std::string& endpoint);

// tevo-slotmaster: --listen ip:port --server ip:port --slots n [--ttl-ms t].
// Runs until SIGINT or SIGTERM.
int RunSlotMaster(const std::vector<std::string>& args);

}  // namespace moruk::tevo::tools
