// The chunk-server client over the data path: one protocol client per chunk
// server data address, opened on first use on the owning thread and kept,
// and the three senders. A sent message comes back, exactly once, as a reply
// or as a failure the chunk client's dispatcher turns into -12308, on this
// thread's poll; the dispatcher owns the context from then on.
#include <sys/uio.h>

#include <memory>
#include <utility>

#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "store/client/common/chunkserverclient/chunk_io_codec.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/chunkserverclient/io_request_context.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

// The one failure code of the data path: an unknown vdisk, a failed open and a refused send all
// return it, so callers cannot tell them apart except through the log.
constexpr int32_t kConnectFail = -error::kErrorConnectFail;

// Yields 0 when the clock reads no later than start. The values are unsigned, so start 100 and now
// 90 would otherwise wrap to a huge latency and spoil the mean.
uint64_t SinceNs(uint64_t start) {
    const uint64_t now = common::PerfClock::FioNow();
    return now > start ? now - start : 0;
}

// Hands one block, its payload and its context to the channel's client; on a
// refusal the context is gone and nothing else is kept.
common::Error SendBlock(RdmaChannel* channel, uint32_t priority, uint32_t peer_sub_queue,
                        network::ChunkIORequestMsg* msg, const common::IOSlice& payload,
                        RdmaIORequestContext* ctx) {
    // The iovec only points at msg, which is a local variable in each of the three senders, so msg
    // has to stay alive at least until Send returns.
    const iovec block{msg, sizeof(*msg)};
    common::Error err = channel->client->Send(
        network::GetChannelPriority(static_cast<int32_t>(priority)),
        static_cast<int32_t>(peer_sub_queue), block, payload, ctx);
    // Ownership of the context splits here: after a refusal it is deleted at once, after success
    // it belongs to the dispatcher. Either way a sender must not touch ctx once SendBlock has
    // returned.
    if (!err.ok()) delete ctx;
    return err;
}

}  // namespace

// Finds or opens the client for one data address. Vdisks with the same address share one channel,
// because the map is keyed by address and not by vdisk. Returns 0 with *out set, or kConnectFail
// with *out left as it was. There is no lock, so it may be called on the owning thread only.
int ChunkServerClientImpl::GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out) {
    auto it = rdma_channels_.find(address);
    if (it != rdma_channels_.end()) {
        *out = it->second.get();
        return 0;
    }
    // Without the process's data path there is nothing to open a client on.
    if (!network::GlobalInited()) {
        // Returns before anything is allocated or cached, so a request made after the network has
        // started can still succeed.
        TEVO_LOG(chunkclient_logger, warning, " rdma open failed: data-path network not started, endpoint=" << address);
        return kConnectFail;
    }
    // Held by a unique_ptr until the open has succeeded, so the early return below frees the
    // channel and its client without further steps.
    auto channel = std::make_unique<RdmaChannel>();
    // These settings are read from the process-wide instance each time a channel is opened, not
    // from the options handed to Init. A later change therefore reaches only channels opened after
    // it.
    const ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    network::IoChannelOption option{options->cc_conn_type, options->cc_channel_transport_type,
                                    options->rdma_transport_mode};
    auto client = std::make_unique<network::ProtocolClient>(sub_queue_id_);
    TEVO_LOG(chunkclient_logger, debug,
             " rdma client begin open csaddr=" << address << " sub_queue=" << sub_queue_id_
                                               << " ep_type=" << option.conn_type
                                               << " c=" << static_cast<const void*>(channel.get()));
    const common::Error err = client->Open(address, option);
    if (!err.ok()) {
        TEVO_LOG(chunkclient_logger, warning, " rdma open failed ret=" << err << "endpoint=" << address);
        return kConnectFail;  // nothing cached: the next request opens again
    }
    channel->client = std::move(client);
    // Taken before the move, which leaves channel empty. The map owns the object through a
    // pointer, so this address stays valid when other entries are added, and the vdisk table can
    // keep it.
    RdmaChannel* published = channel.get();
    rdma_channels_.emplace(address, std::move(channel));
    *out = published;
    return 0;
}

// Second level of the cache: the vdisk's entry remembers its channel, so the lookup by address is
// needed only the first time or after a map change. Returns null for an unknown vdisk or a failed
// open, and writes *peer_sub_queue only on success.
RdmaChannel* ChunkServerClientImpl::GetOrCreateRdmaChannel(uint32_t vdisk_id, uint32_t* peer_sub_queue) {
    DiskAddressInfo* info = FindDiskAddress(vdisk_id);
    if (info == nullptr) {
        TEVO_LOG(chunkclient_logger, warning,
                 " disk_id=" << vdisk_id << "not found in cdmap, amazing, cdmap may error");
        return nullptr;
    }
    // A map change that alters the data address resets this pointer. After "a:1@7,b:2" becomes
    // "d:4@7,b:2" the next request comes through here and gets the channel for d:4.
    if (info->rdma_channel == nullptr) {
        RdmaChannel* channel = nullptr;
        if (GetOrCreateRdmaChannel(info->data_addr, &channel) != 0) {
            TEVO_LOG(chunkclient_logger, warning, " CreateChannel failed address=" << info->data_addr);
            return nullptr;
        }
        // Stored only after success, so a failed open is tried again by the next request for this
        // vdisk.
        info->rdma_channel = channel;
    }
    *peer_sub_queue = info->sub_queue_id;
    // The sub-queue is handed out from the entry on every call rather than kept with the channel.
    // When "a:1@7" becomes "a:1@9", the next send goes to queue 9 over the channel that is already
    // open.
    return info->rdma_channel;
}

// Counts distinct data addresses with an open client, not vdisks: three vdisks on one address add
// one.
size_t ChunkServerClientImpl::rdma_channel_count() const { return rdma_channels_.size(); }

// Sends one read and returns without waiting for the data. 0 means that the request was handed
// over and its outcome will arrive through the context; any other value means nothing was sent,
// and the caller has to deal with the failure itself.
int ChunkServerClientImpl::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                                void* arg) {
    // Taken before the channel lookup, so the first read to an address includes the time spent
    // opening the client.
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(iorequest != nullptr);
    uint32_t peer = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(static_cast<uint32_t>(iorequest->address_.disk_id), &peer);
    if (channel == nullptr) return kConnectFail;
    // Made only once a channel exists, so the return above has nothing to free. The callback is
    // moved into the context and must not be used here afterwards.
    auto* ctx = new AioReadIORequestContext(channel->client.get(), iorequest, std::move(callback), arg);
    // Needed for the debug line only; SendBlock maps the request's priority again for the send
    // itself.
    const int32_t channel_priority = network::GetChannelPriority(static_cast<int32_t>(iorequest->priority_));
    TEVO_LOG(chunkclient_logger, debug,
             "ctx=" << static_cast<const void*>(ctx) << " chunk_id=" << iorequest->chunk_id_
                    << " shard_idx=" << iorequest->shard_idx_ << " off=" << iorequest->offset_
                    << " type=" << ctx->type << " length=" << iorequest->data_length_
                    << " meta_length=" << iorequest->meta_length_ << " msg priority=" << iorequest->priority_
                    << " channel priority=" << channel_priority);
    network::ChunkIORequestMsg msg;
    BuildReadChunkIORequest(*iorequest, sub_queue_id_, &msg);
    // The empty slice is the payload: a read sends only the message block, and the data travels
    // the other way.
    const common::Error err = SendBlock(channel, iorequest->priority_, peer, &msg, common::IOSlice(), ctx);
    if (!err.ok()) {
        // Uses the request and not the context, which is already deleted here. At most 60 of these
        // lines appear per 10 seconds, so a caller that keeps retrying does not fill the log.
        TEVO_LOG_LIMIT(chunkclient_logger, warning, 10, 60,
                       "rdma_client send failed, r=" << err << ", chunk_id=" << iorequest->chunk_id_
                                                     << ", shard_id=" << iorequest->shard_idx_);
        return kConnectFail;
    }
    // Written only after the send was accepted, so a refused request keeps its old value. Replies
    // are handled on this thread's poll, so none can be processed before this line has run.
    iorequest->send_time_ = start;
    // Measures the time to hand the request over, not the time until the reply.
    RecordReadReqLatency(SinceNs(start));
    return 0;
}

// Sends one replica of an append; the caller calls it once for each target. The channel is picked
// by address.disk_id through the vdisk table, while address.addr is only recorded in the context
// and the log as far as this method goes.
int ChunkServerClientImpl::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                                         const common::IOSlice& data, const common::IOSlice& meta,
                                                         const LocalDiskAddress& address) {
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(replica_req != nullptr);
    uint32_t peer = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(static_cast<uint32_t>(address.disk_id), &peer);
    if (channel == nullptr) return kConnectFail;
    // Each send gets its own context, but they all point to the same replica_req, which therefore
    // has to outlive every outstanding replica.
    auto* ctx = new AioAppendIORequestContext(channel->client.get(), replica_req);
    ctx->server_addr = address.addr;
    ctx->disk_id = static_cast<uint32_t>(address.disk_id);
    network::ChunkIORequestMsg msg;
    BuildReplicaAppendChunkIORequest(*replica_req, address, sub_queue_id_, &msg);
    // Data and meta go out as one payload next to the message block, so the peer gets both in a
    // single send.
    const common::IOSlice payload = MakeAppendPayload(data, meta);
    const uint64_t bytes = payload.size();
    const common::Error err = SendBlock(channel, replica_req->priority_, peer, &msg, payload, ctx);
    if (!err.ok()) {
        TEVO_LOG_LIMIT(chunkclient_logger, warning, 10, 60,
                       " Send Write Request Failed, r=" << err << ", chunk_id=" << replica_req->chunk_id_);
        return kConnectFail;
    }
    replica_req->send_time_ = start;  // each replica's send overwrites it
    // Replica and EC appends feed the same mean; reads have their own.
    RecordAppendReqLatency(SinceNs(start));
    TEVO_LOG(chunkclient_logger, debug,
             " Send Write Request success, peer_sub=" << peer << " disk_address=" << address.addr
                                                      << " disk_id=" << address.disk_id
                                                      << " local_sub_queue=" << sub_queue_id_
                                                      << " send_data.length=" << bytes
                                                      << " msg priority=" << replica_req->priority_
                                                      << " channel priority="
                                                      << network::GetChannelPriority(
                                                             static_cast<int32_t>(replica_req->priority_)));
    return 0;
}

// Sends one shard of an EC append. Unlike the replica sender it takes the target from the
// request's own address, and it passes arg on through the context untouched.
int ChunkServerClientImpl::SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg) {
    TEVO_CHECK(ec_req != nullptr);
    const uint32_t vdisk = static_cast<uint32_t>(ec_req->address_.disk_id);
    uint32_t peer = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(vdisk, &peer);
    if (channel == nullptr) {
        TEVO_LOG(chunkclient_logger, warning, " disk_id=" << vdisk << " not found in cdmap");
        return kConnectFail;
    }
    auto* ctx = new AioAppendECIORequestContext(channel->client.get(), ec_req, arg);
    ctx->server_addr = ec_req->address_.addr;
    ctx->disk_id = vdisk;
    network::ChunkIORequestMsg msg;
    BuildECAppendChunkIORequest(*ec_req, sub_queue_id_, &msg);
    const common::IOSlice payload = MakeAppendPayload(ec_req->data_, ec_req->meta_);
    const uint64_t bytes = payload.size();
    // Taken after the channel lookup and the building of the payload, so this latency covers the
    // send alone, whereas the replica sender's also includes those steps.
    const uint64_t sent = common::PerfClock::FioNow();
    const common::Error err = SendBlock(channel, ec_req->priority_, peer, &msg, payload, ctx);
    if (!err.ok()) {
        TEVO_LOG_LIMIT(chunkclient_logger, warning, 10, 60,
                       " Send Write Request Failed, r=" << err << ", chunk_id=" << ec_req->chunk_id_
                                                        << ", shard_id=" << ec_req->shard_idx_);
        return kConnectFail;
    }
    // Stores the time from just before the send, not the time at which it was accepted, and only
    // when the send succeeded.
    ec_req->send_time_ = sent;
    RecordAppendReqLatency(SinceNs(sent));
    TEVO_LOG(chunkclient_logger, debug,
             " Send Write Request success, peer_sub=" << peer << " disk_address=" << ec_req->address_.addr
                                                      << " disk_id=" << vdisk << " local_sub_queue=" << sub_queue_id_
                                                      << " send_data.length=" << bytes
                                                      << " msg priority=" << ec_req->priority_);
    return 0;
}

}  // namespace moruk::tevo::store::cc
