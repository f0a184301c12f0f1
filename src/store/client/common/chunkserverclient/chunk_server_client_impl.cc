/*
 * Implements the core's life cycle, its vdisk address table and the tracking of asynchronous
 * calls. Init turns the client options into RPC channel options, and Tracked wraps a call's done
 * closure so that it counts in a CallsInFlight object shared by core and closures. Shutdown waits
 * on that count, and the destructor runs it before dropping any channel. Address text is parsed
 * either straight into a caller's LocalDiskAddress or, through NotifyCDMapChanged, into disks_,
 * whose records cache plain pointers to channels that the two channel tables own.
 */
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "network/protocol/protocol_client.h"
#include "store/client/common/chunkserverclient/vdisk_address.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

namespace {

constexpr int64_t kConnectTimeoutMs = 1000;
constexpr int64_t kMaxRetry = 3;
// Every call ends within the channel's time-out; Shutdown allows that twice.
constexpr int64_t kShutdownWaitFactor = 2;
constexpr int64_t kShutdownWaitWithoutTimeoutMs = 20000;

// Runs a call's done closure unless the core gave the call up, then takes it
// off the calls in flight.
class TrackedDone : public google::protobuf::Closure {
public:
    TrackedDone(std::shared_ptr<CallsInFlight> calls, google::protobuf::Closure* inner,
                brpc::Controller* cntl, ::store::ChunkIOResponse* response, SingleChunkEventRequest* owned)
        : calls_(std::move(calls)), inner_(inner), cntl_(cntl), response_(response), owned_(owned) {
        // Counted at construction, before the RPC is issued, so Shutdown cannot overlook a call
        // that is just being sent.
        calls_->Add();
    }
    void Run() override {
        // Enter decides between the two outcomes: either the completion runs in full, or the core
        // has given up and nothing of the owner's may be touched.
        if (calls_->Enter()) {
            inner_->Run();
            // Leave comes after the completion has returned, so Shutdown's wait also covers the
            // owner's callback. Controller and response are not deleted on this branch because the
            // completion, or the callback it hands them to, frees them.
            calls_->Leave();
        } else {
            // The completion will never run, so what it would have freed is freed here. owned_ is
            // null for calls without such a record, and deleting null does nothing.
            delete inner_;
            delete cntl_;
            delete response_;
            delete owned_;
        }
        // The closure lives on the heap and ends itself, so it must be run exactly once and not
        // touched afterwards.
        delete this;
    }

private:
    // Shared rather than borrowed, because a late closure may run after the core has been
    // destroyed and still has to ask whether it was given up.
    std::shared_ptr<CallsInFlight> calls_;
    google::protobuf::Closure* inner_;
    brpc::Controller* cntl_;
    ::store::ChunkIOResponse* response_;
    SingleChunkEventRequest* owned_;
};

// Parses a vdisk's text; a sub-queue the transport cannot address is reported here.
VDiskAddress ParseLogged(uint32_t vdisk_id, std::string_view io_address) {
    VDiskAddress a = ParseVDiskAddress(io_address);
    if (a.sub_queue_refused) {
        TEVO_LOG(chunkclient_logger, error,
                 " disk_id=" << vdisk_id << " io_address=" << io_address
                             << " sub-queue out of range (at most " << kMaxPeerSubQueue
                             << "), no data address");
    }
    return a;
}

}  // namespace

// Defined here rather than in the header, which only forward-declares the channel and stub types.
// unique_ptr needs the complete type to delete its object.
CSChannel::CSChannel() = default;
CSChannel::~CSChannel() {
    stub.reset();
    channel.reset();
}

RdmaChannel::RdmaChannel() = default;
RdmaChannel::~RdmaChannel() = default;

ChunkServerClientImpl::ChunkServerClientImpl(int32_t sub_queue_id)
    : sub_queue_id_(sub_queue_id),
      calls_(std::make_shared<CallsInFlight>()),
      io_req_types_{::store::READ, ::store::WRITE, ::store::SPARSE_READ} {}

ChunkServerClientImpl::~ChunkServerClientImpl() {
    // Calls in flight still use the channels, so the wait has to finish before any of them is
    // destroyed.
    Shutdown();
    std::lock_guard<std::mutex> guard(cs_channels_mutex_);
    channel_options_.reset();
    for (auto& [addr, ch] : cs_channels_) ch.reset();  // stub, channel, record
    cs_channels_.clear();
    // The records only point at channels, so clearing them frees none. Nothing may follow those
    // pointers once the owning tables are being emptied.
    disks_.clear();
    for (auto& [addr, ch] : rdma_channels_) {
        TEVO_LOG(chunkclient_logger, debug, " delete c=" << static_cast<const void*>(ch.get()));
        // The client is closed while its object still exists; the reset that follows destroys it.
        // A record may hold no client, hence the check.
        if (ch->client != nullptr) ch->client->Close();
        ch.reset();
    }
    rdma_channels_.clear();
}

int32_t ChunkServerClientImpl::Init(const ChunkClientOptions* options) {
    TEVO_CHECK(options != nullptr);
    std::lock_guard<std::mutex> guard(init_mutex_);
    // A repeated Init ignores its options: after 300 ms, a second call with 500 ms leaves 300 in
    // force until Shutdown clears inited_.
    if (inited_) {
        TEVO_LOG(chunkclient_logger, info, "csimpl already init ");
        return 0;
    }
    rpc_timeout_ms_ = options->cs_rpc_timeout_ms;
    connect_timeout_ms_ = kConnectTimeoutMs;
    max_retry_ = kMaxRetry;
    channel_options_ = std::make_unique<brpc::ChannelOptions>();
    channel_options_->protocol = "baidu_std";
    channel_options_->timeout_ms = static_cast<int32_t>(rpc_timeout_ms_);
    channel_options_->connect_timeout_ms = static_cast<int32_t>(connect_timeout_ms_);
    channel_options_->max_retry = static_cast<int32_t>(max_retry_);
    inited_ = true;
    return 0;
}

int32_t ChunkServerClientImpl::Shutdown() {
    std::lock_guard<std::mutex> guard(init_mutex_);
    inited_ = false;
    // A time-out of 300 ms gives a bound of 600 ms. Zero or a negative value, which includes a
    // core that was never initialised, gives 20000 ms.
    const int64_t bound_ms = rpc_timeout_ms_ > 0 ? kShutdownWaitFactor * rpc_timeout_ms_
                                                 : kShutdownWaitWithoutTimeoutMs;
    // init_mutex_ stays held during the wait, so a concurrent Init blocks until it is over.
    if (const size_t left = calls_->WaitOrAbandon(std::chrono::milliseconds(bound_ms)); left != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 " shutdown: " << left << " chunk server calls still in flight after " << bound_ms
                               << " ms, their completions will do nothing");
    }
    return 0;
}

size_t ChunkServerClientImpl::calls_in_flight() const { return calls_->Count(); }

google::protobuf::Closure* ChunkServerClientImpl::Tracked(google::protobuf::Closure* done,
                                                          brpc::Controller* cntl,
                                                          ::store::ChunkIOResponse* response,
                                                          SingleChunkEventRequest* owned) {
    return new TrackedDone(calls_, done, cntl, response, owned);
}

void ChunkServerClientImpl::FillDataLocalDiskAddr(uint32_t vdisk_id, uint8_t shard_idx,
                                                  std::string_view io_address,
                                                  LocalDiskAddress* addr) const {
    addr->disk_id = vdisk_id;
    addr->shard_idx = shard_idx;
    VDiskAddress a = ParseLogged(vdisk_id, io_address);
    addr->addr = std::move(a.data_addr);
    // Without a usable sub-queue in the text the caller's earlier sub_queue_id stays, so a reused
    // record can carry over an old value.
    if (a.has_sub_queue && !a.sub_queue_refused) addr->sub_queue_id = a.sub_queue_id;
    TEVO_LOG(chunkclient_logger, trace,
             " DiskLocalAddress disk_id=" << vdisk_id << " addr=" << io_address);
}

void ChunkServerClientImpl::FillControlLocalDiskAddr(uint32_t vdisk_id, uint8_t shard_idx,
                                                     std::string_view io_address,
                                                     LocalDiskAddress* addr) const {
    addr->disk_id = vdisk_id;
    addr->shard_idx = shard_idx;
    // Parses without the logging wrapper, since a refused sub-queue concerns only the data half,
    // which is not used here.
    addr->addr = ParseVDiskAddress(io_address).cntl_addr;
    addr->sub_queue_id = 0;
}

void ChunkServerClientImpl::NotifyCDMapChanged(
    const ::store::ChunkDistributionMapResponse* response) {
    // A missing response or one without a map leaves the table as it was.
    if (response == nullptr || !response->has_cdmap()) return;
    for (const ::store::VDiskInfo& vdisk : response->cdmap().vdisks_set().vdisks_set()) {
        VDiskAddress a = ParseLogged(vdisk.vdisk_id(), vdisk.io_address());
        auto it = disks_.find(vdisk.vdisk_id());
        if (it != disks_.end()) {
            DiskAddressInfo& info = it->second;
            // The two halves are compared separately: a new control address with the same data
            // address drops cs_channel and keeps rdma_channel. The dropped pointer is looked up
            // again on next use, while the channel itself stays in its table.
            if (a.cntl_addr != info.cntl_addr) {
                info.cntl_addr = std::move(a.cntl_addr);
                info.cs_channel = nullptr;
            }
            if (a.data_addr != info.data_addr) {
                info.data_addr = std::move(a.data_addr);
                info.rdma_channel = nullptr;
            }
            // Refreshed even when neither address changed. Data channels are kept per address, so
            // a new sub-queue alone needs no new channel.
            info.sub_queue_id = a.sub_queue_id;
            continue;
        }
        // Logged before the emplace below, which moves both strings out of `a`.
        TEVO_LOG(chunkclient_logger, debug,
                 " disk_id=" << vdisk.vdisk_id() << " cntl_addr=" << a.cntl_addr
                             << " data_addr=" << a.data_addr << " sub_queue_id=" << a.sub_queue_id);
        disks_.emplace(vdisk.vdisk_id(),
                       DiskAddressInfo{std::move(a.cntl_addr), std::move(a.data_addr),
                                       a.sub_queue_id, nullptr, nullptr});
    }
}

void ChunkServerClientImpl::RecordLatencySample(LatencyWindow& sum, LatencyWindow& count,
                                                uint64_t value_ns) {
    // The cc:: qualifier selects the free function. Unqualified, the name would resolve to this
    // member and recurse without end.
    cc::RecordLatencySample(sum, count, value_ns);
}

// The pointer leads into the table itself, so changes made through it persist. Adding vdisks does
// not invalidate it, because unordered_map keeps its elements in place when it rehashes.
DiskAddressInfo* ChunkServerClientImpl::FindDiskAddress(uint32_t vdisk_id) {
    auto it = disks_.find(vdisk_id);
    return it == disks_.end() ? nullptr : &it->second;
}

}  // namespace moruk::tevo::store::cc
