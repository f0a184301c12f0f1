// One slot master: its RPC channels and stubs, this server's identity as the
// slot master protocol spells it, and one synchronous operation per call.
// It decides nothing: each answer becomes an error and, when the master names
// one, the leader's address. The master set decides what to do with them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brpc/channel.h"
#include "brpc/stream.h"
#include "common/error/error.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"

namespace moruk::tevo::common::router {
class ShardRouter;
}

namespace moruk::tevo::kv::indexserver {

class ShardManager;
class StreamHandlerCount;

// What the index server hands the slot master client.
struct MasterOptions {
    int32_t connect_timeout_ms = 0;
    int32_t timeout_ms = 0;
    // Endpoints a.b.c.d:port separated by ',' or ';'; one endpoint in the
    // copy a master connection keeps.
    std::string km_addr_list;
    // This server's index endpoint, a.b.c.d:port.
    std::string node_endpoint;
    std::string node_name;
};

// IPv4 address and port, both in network byte order; 0 in either is invalid.
using MasterEndPoint = std::tuple<unsigned int, unsigned short>;

using SteadyClock = std::chrono::steady_clock;
// The membership and the master set read time through this, so that tests
// can drive leases and cool-downs without waiting.
using ClockFn = std::function<SteadyClock::time_point()>;

// The parts of the index server that the slot master client works on. The
// server installs them when it creates the client and removes them before
// it frees them; the client's library sits below the server's, so it cannot
// ask the server object itself. Either may be null.
void SetServerParts(ShardManager* shard_manager, common::router::ShardRouter* router);
ShardManager* ServerShardManager();
// Stores the low 32 bits as the router's slot-view version; nothing without
// a router.
void SetServerViewVersion(int64_t view_version);

class KVMaster {
public:
    struct Result {
        common::Error error;
        std::optional<slotmasterpb::Host> new_leader;
    };

    // Time-out of every call but the performance report.
    static constexpr int64_t kCallTimeoutMs = 500;

    explicit KVMaster(const MasterOptions& options);
    ~KVMaster();
    KVMaster(const KVMaster&) = delete;
    KVMaster& operator=(const KVMaster&) = delete;

    // Creates the stubs still missing; the first channel that fails ends it.
    common::Error Open();
    Result WhosLeader();
    Result Register();
    Result Unregister();
    // On success `response` gets the answer, its ttl_ms amended by the call's
    // duration.
    Result KeepAlive(slotmasterpb::KeepAliveResponse* response);
    Result SubscribeSlots();
    // One report with call id 0 on the current stream.
    common::Error ReportSlotStatus(const std::vector<slotmasterpb::SlotStatus>& statuses);
    Result ReportPerf(slotmasterpb::ReportPerformanceRequest& request, uint32_t* interval);
    // Closes the current stream, if any.
    void Reset();
    // Unregisters (result ignored), closes the stream, marks the connection
    // closed for good, and returns once no callback of its streams runs or
    // can still run: what the callbacks use may go after it. No stream is
    // opened on the connection from then on (13003).
    void Close();
    MasterEndPoint EndPoint() const;

    const slotmasterpb::Host& host() const { return host_; }
    brpc::StreamId stream_id() const { return stream_id_.load(); }

private:
    // Fills the registration's and keep-alive's statuses.
    static void AddShardStatuses(google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>* out);

    MasterOptions options_;
    slotmasterpb::Host host_;
    slotmasterpb::KeepAliveRequest keepalive_request_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::unique_ptr<slotmasterpb::KMClusterService_Stub> cluster_stub_;
    std::unique_ptr<slotmasterpb::RegisterService_Stub> register_stub_;
    std::unique_ptr<slotmasterpb::RegisterService_Stub> stream_stub_;
    std::atomic<brpc::StreamId> stream_id_{brpc::INVALID_STREAM_ID};
    // The handlers of this connection's streams not yet deleted by their
    // stream's on_closed.
    std::shared_ptr<StreamHandlerCount> stream_handlers_;
};

// a.b.c.d:port of a Host (its port is in host byte order).
std::string PbHostToStr(const slotmasterpb::Host& host);
// The lease left after a call of latency_us: a lease of 0 or less unchanged,
// -1 when the call took the whole lease. Exact for every 64-bit lease.
int64_t AmendMasterTTL(int64_t ttl_ms, int64_t latency_us);
// Statuses of the listed shards that the server holds (every shard when the
// list is empty); empty without a shard manager.
std::vector<slotmasterpb::SlotStatus> CollectShardStatus(const std::vector<int>& shard_sns);
std::pair<common::Error, std::unique_ptr<brpc::Channel>> CreateMasterChannel(
    const MasterOptions& options, std::string connection_group);

}  // namespace moruk::tevo::kv::indexserver
