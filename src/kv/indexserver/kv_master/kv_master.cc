/*
 * Carries out the calls to one slot master over three stubs, turning each answer into an error
 * and, where it applies, a leader to try next. Open must have made the stubs first; a call without
 * its stub fails without touching the network. Register and KeepAlive send the current shard
 * states, and SubscribeSlots attaches a stream whose id then serves ReportSlotStatus. The stream
 * handlers live on after the calls that made them, so Close refuses new ones and waits for the
 * old. The shard manager and router are reached through two process-wide pointers installed by
 * SetServerParts.
 */
#include "kv/indexserver/kv_master/kv_master.h"

#include <arpa/inet.h>

#include <limits>

#include "brpc/controller.h"
#include "butil/iobuf.h"
#include "common/net_util/net_util.h"
#include "common/router/router.h"
#include "kv/indexserver/kv_master/master_stream_handler.h"
#include "kv/indexserver/service/shard_manager.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver {

namespace {

// Atomic so that they can be read while SetServerParts changes them. The two are stored one after
// the other, so a reader may briefly see a new manager beside an old router.
std::atomic<ShardManager*> s_shard_manager{nullptr};
std::atomic<common::router::ShardRouter*> s_router{nullptr};

// brpc shares connections between channels only within the same group, so naming one keeps the
// subscription stream off the connections of the ordinary calls.
const char kStreamGroup[] = "subscription streaming";

// The error of a finished call: the controller's, else the answer header's.
template <typename Response>
common::Error CallError(const brpc::Controller& cntl, const Response& response) {
    // The controller comes first: when the call itself failed, the response holds no answer to
    // read.
    if (cntl.Failed()) return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
    if (response.has_header() && response.header().has_err() &&
        response.header().err().code() != 0)
        return common::Error(response.header().err().code(),
                             response.header().err().msg().c_str());
    return common::Error();
}

template <typename Response>
slotmasterpb::Host NewLeaderOf(const Response& response) {
    // Without a header this is an empty Host, whose address and port are 0. The master set takes
    // that as an invalid endpoint and follows nobody.
    return response.has_header() ? response.header().new_leader() : slotmasterpb::Host();
}

bool IsNotLeader(const common::Error& err) {
    return err.code() == -error::kErrorCurrentKvmasterIsNotLeader;
}

// One synchronous call: the controller's error or the answer header's, and
// for a not-leader answer the leader it names. A connection whose channels
// could not be made has no stub: 13000.
template <typename Stub, typename Request, typename Response>
KVMaster::Result Call(Stub* stub,
                      void (Stub::*method)(google::protobuf::RpcController*, const Request*,
                                           Response*, google::protobuf::Closure*),
                      const Request& request, Response* response, brpc::Controller* cntl,
                      bool follow_leader = true) {
    KVMaster::Result result;
    // Happens when Open was not called or failed before reaching this stub.
    if (stub == nullptr) {
        result.error = common::Error(error::kErrorKvLayerReceivedInvalidParameters);
        return result;
    }
    (stub->*method)(cntl, &request, response, nullptr);
    result.error = CallError(*cntl, *response);
    // A not-leader answer sets new_leader even if the master names nobody, so callers must check
    // the address and not just whether the optional is filled.
    if (follow_leader && IsNotLeader(result.error)) result.new_leader = NewLeaderOf(*response);
    return result;
}

// Returns its argument so that the time-out can be set inside the argument list of a call. It
// overrides the channel's own time-out for that call.
brpc::Controller* WithTimeout(brpc::Controller* cntl) {
    cntl->set_timeout_ms(KVMaster::kCallTimeoutMs);
    return cntl;
}

}  // namespace

void SetServerParts(ShardManager* shard_manager, common::router::ShardRouter* router) {
    s_shard_manager.store(shard_manager);
    s_router.store(router);
}

ShardManager* ServerShardManager() { return s_shard_manager.load(); }

void SetServerViewVersion(int64_t view_version) {
    // The cast through uint32_t drops the high half: 4294967301, which is 2^32 + 5, is stored as
    // 5. Relaxed order is enough for a lone number, but readers must not infer from it that other
    // data has been updated.
    if (common::router::ShardRouter* router = s_router.load())
        router->view_version.store(static_cast<int32_t>(static_cast<uint32_t>(view_version)),
                                   std::memory_order_relaxed);
}

std::string PbHostToStr(const slotmasterpb::Host& host) {
    // The Host keeps its port in host byte order and InAddrToStr is given it in network order,
    // hence the htons.
    return common::InAddrToStr(host.addr(), htons(static_cast<uint16_t>(host.port())));
}

// Subtracts the latency rounded up to whole milliseconds, so the lease is never overstated. For a
// ttl of 10 ms and a latency of 2500 us, whole is 2 and part is 500, giving 10 - 2 - 1 = 7. A ttl
// of 3 ms with the same latency leaves 0, while 3000 us uses it all up and gives -1.
int64_t AmendMasterTTL(int64_t ttl_ms, int64_t latency_us) {
    if (ttl_ms <= 0) return ttl_ms;
    if (latency_us < 0) latency_us = 0;
    // ttl * 1000 > latency, and (ttl * 1000 - latency) / 1000, without
    // forming ttl * 1000: the master chooses the ttl.
    const int64_t whole = latency_us / 1000;
    const int64_t part = latency_us % 1000;
    if (ttl_ms <= whole) return -1;
    return ttl_ms - whole - (part > 0 ? 1 : 0);
}

std::vector<slotmasterpb::SlotStatus> CollectShardStatus(const std::vector<int>& shard_sns) {
    // Loaded once into a local, so that the null test and the call use the same pointer even if
    // the parts are being replaced.
    ShardManager* manager = ServerShardManager();
    if (manager == nullptr) return {};
    return manager->ListShardStatus<slotmasterpb::SlotStatus>(shard_sns);
}

std::pair<common::Error, std::unique_ptr<brpc::Channel>> CreateMasterChannel(
    const MasterOptions& options, std::string connection_group) {
    brpc::ChannelOptions channel_options;
    channel_options.connect_timeout_ms = options.connect_timeout_ms;
    // Applies to calls whose controller sets no time-out of its own, such as the performance
    // report.
    channel_options.timeout_ms = options.timeout_ms;
    channel_options.protocol = brpc::PROTOCOL_BAIDU_STD;
    channel_options.connection_group = std::move(connection_group);
    auto channel = std::make_unique<brpc::Channel>();
    if (channel->Init(options.km_addr_list.c_str(), &channel_options) != 0) {
        TEVO_LOG(index_logger, fatal, "init master channel failed");
        return {common::Error(error::kErrorKvLayerReceivedInvalidParameters), nullptr};
    }
    return {common::Error(), std::move(channel)};
}

// Builds the identity once, for every later request. StrToInAddr yields the port in network order
// and the Host wants host order, hence ntohs. The keep-alive gets a trimmed copy without hostname
// and IPv6 address, as it is sent over and over; registration sends the full Host.
KVMaster::KVMaster(const MasterOptions& options)
    : options_(options),
      closed_(std::make_shared<std::atomic<bool>>(false)),
      stream_handlers_(std::make_shared<StreamHandlerCount>()) {
    uint16_t port = 0;
    host_.set_addr(common::StrToInAddr(options_.node_endpoint, &port));
    host_.set_port(ntohs(port));
    host_.set_hostname(common::GetHostname());
    host_.set_node_name(options_.node_name);
    *keepalive_request_.mutable_host() = host_;
    keepalive_request_.mutable_host()->clear_hostname();
    keepalive_request_.mutable_host()->clear_addr_6();
}

// Closes no stream and waits for no handler: the owner has to call Close before dropping the last
// reference.
KVMaster::~KVMaster() = default;

// May be called again after a failure: stubs already made are kept and only the missing ones are
// tried.
common::Error KVMaster::Open() {
    if (!stream_stub_) {
        auto [err, channel] = CreateMasterChannel(options_, kStreamGroup);
        if (!err.ok()) return err;
        // The stub takes over the released channel and deletes it with itself; without the
        // ownership flag the channel would leak.
        stream_stub_ = std::make_unique<slotmasterpb::RegisterService_Stub>(
            channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
    }
    if (!register_stub_) {
        auto [err, channel] = CreateMasterChannel(options_, "");
        if (!err.ok()) return err;
        register_stub_ = std::make_unique<slotmasterpb::RegisterService_Stub>(
            channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
    }
    if (!cluster_stub_) {
        auto [err, channel] = CreateMasterChannel(options_, "");
        if (!err.ok()) return err;
        cluster_stub_ = std::make_unique<slotmasterpb::KMClusterService_Stub>(
            channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
    }
    return common::Error();
}

// Copies just the slot number and the state, so whatever else a status holds stays out of the
// request. Without a shard manager nothing is added, and the request goes out with an empty list.
void KVMaster::AddShardStatuses(
    google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>* out) {
    for (const slotmasterpb::SlotStatus& status : CollectShardStatus({})) {
        slotmasterpb::SlotStatus* entry = out->Add();
        entry->set_slot_sn(status.slot_sn());
        entry->set_state(status.state());
    }
}

// Any master can be asked, leader or not. The leader is part of a successful answer here, so
// following is switched off, and a failed query leaves new_leader unset.
KVMaster::Result KVMaster::WhosLeader() {
    brpc::Controller cntl;
    slotmasterpb::QueryLeaderResponse response;
    Result result = Call(cluster_stub_.get(), &slotmasterpb::KMClusterService_Stub::QueryLeader,
                         slotmasterpb::QueryLeaderRequest(), &response, WithTimeout(&cntl), false);
    if (result.error.ok()) {
        result.new_leader = response.km_leader();
        TEVO_LOG(index_logger, debug,
                 "rpc from master(" << cntl.remote_side()
                                    << ") leader=" << PbHostToStr(*result.new_leader));
    } else {
        TEVO_LOG(index_logger, warning,
                 "rpc from master(" << cntl.remote_side() << ") failed, err=" << result.error);
    }
    return result;
}

KVMaster::Result KVMaster::Register() {
    slotmasterpb::RegisterRequest request;
    *request.mutable_host() = host_;
    AddShardStatuses(request.mutable_server_slot_status());
    TEVO_LOG(index_logger, info,
             "indexserver Shard_status size: " << request.server_slot_status_size());
    brpc::Controller cntl;
    slotmasterpb::RegisterResponse response;
    Result result = Call(register_stub_.get(), &slotmasterpb::RegisterService_Stub::Register,
                         request, &response, WithTimeout(&cntl));
    if (result.error.ok()) {
        TEVO_LOG(index_logger, info,
                 "Register request: ip=" << PbHostToStr(host_) << " hostname=`"
                                         << host_.hostname() << "', master("
                                         << cntl.remote_side() << ") response(latency="
                                         << cntl.latency_us() << "us)");
    } else if (IsNotLeader(result.error)) {
        // The current stream was opened to a master that now says it does not lead, so it is
        // dropped; the caller goes on with the leader named in the result.
        Reset();
    } else {
        TEVO_LOG(index_logger, warning,
                 "rpc from master(" << cntl.remote_side() << ") failed, err=" << result.error
                                    << ", request: ip=" << PbHostToStr(host_)
                                    << " hostname=`" << host_.hostname());
    }
    return result;
}

KVMaster::Result KVMaster::Unregister() {
    slotmasterpb::UnregisterRequest request;
    *request.mutable_host() = host_;
    brpc::Controller cntl;
    slotmasterpb::UnregisterResponse response;
    Result result = Call(register_stub_.get(), &slotmasterpb::RegisterService_Stub::Unregister,
                         request, &response, WithTimeout(&cntl));
    if (result.error.ok()) {
        TEVO_LOG(index_logger, info,
                 "Unregister request: ip=" << PbHostToStr(host_) << " hostname=`"
                                           << host_.hostname() << "', master("
                                           << cntl.remote_side() << ") response(latency="
                                           << cntl.latency_us() << "us)");
    } else if (!IsNotLeader(result.error)) {
        TEVO_LOG(index_logger, warning,
                 "rpc from master(" << cntl.remote_side() << ") failed: error=" << result.error);
    }
    return result;
}

// Works on a copy of the prepared request, so that the statuses of one call do not pile up in the
// next. On failure the caller's response is left untouched.
KVMaster::Result KVMaster::KeepAlive(slotmasterpb::KeepAliveResponse* out) {
    slotmasterpb::KeepAliveRequest request = keepalive_request_;
    AddShardStatuses(request.mutable_server_slot_status());
    brpc::Controller cntl;
    slotmasterpb::KeepAliveResponse response;
    Result result = Call(register_stub_.get(), &slotmasterpb::RegisterService_Stub::KeepAlive,
                         request, &response, WithTimeout(&cntl));
    if (result.error.ok()) {
        *out = response;
        // Part of the lease has already run by the time the answer is here. The trace line below
        // shows both values, the master's and the amended one.
        const int64_t amended = AmendMasterTTL(response.ttl_ms(), cntl.latency_us());
        out->set_ttl_ms(amended);
        const int64_t view_version = response.header().view_version().view_version();
        SetServerViewVersion(view_version);
        TEVO_LOG(index_logger, trace,
                 "KeepAlive request: ip=" << PbHostToStr(host_) << ", master("
                                          << cntl.remote_side() << ") response(latency="
                                          << cntl.latency_us() << "us): vv=" << view_version
                                          << " pv=" << response.pool_version()
                                          << ", ttl=" << response.ttl_ms()
                                          << "ms, amend ttl=" << amended << "ms");
    } else if (!IsNotLeader(result.error)) {
        TEVO_LOG(index_logger, warning,
                 "rpc from master(" << cntl.remote_side() << ") error: " << result.error);
    }
    return result;
}

// Creates the local stream first, then sends the call that offers it to the master, and makes it
// current only once the master has accepted. Until then the previous stream stays in use, so a
// failed attempt costs nothing that worked before.
KVMaster::Result KVMaster::SubscribeSlots() {
    Result result;
    if (!stream_stub_) {
        result.error = common::Error(error::kErrorKvLayerReceivedInvalidParameters);
        return result;
    }
    // Counted before it exists, so that a close either refuses it here or
    // waits for it.
    if (!stream_handlers_->Add()) {
        result.error = common::Error(error::kErrorKvServerShutdown);
        return result;
    }
    brpc::Controller cntl;
    WithTimeout(&cntl);
    brpc::StreamOptions stream_options;
    stream_options.min_buf_size = 1024 * 1024;
    stream_options.max_buf_size = 2 * 1024 * 1024;
    // A negative value switches the idle time-out off: a master with nothing to send may stay
    // silent for any length of time.
    stream_options.idle_timeout_ms = -1;
    stream_options.messages_in_batch = 128;
    // Once StreamCreate succeeds, the handler belongs to the stream and is deleted from on_closed.
    // It shares the closed flag and the counter through shared pointers, so both outlive this
    // object if need be.
    auto* handler = new MasterStreamHandler(host_, closed_, stream_handlers_);
    stream_options.handler = handler;
    brpc::StreamId stream_id = brpc::INVALID_STREAM_ID;
    if (brpc::StreamCreate(&stream_id, cntl, &stream_options) != 0) {
        // No stream exists, so no on_closed will ever come to delete the handler.
        delete handler;
        TEVO_LOG(index_logger, warning, "Fail to create stream");
        // Falls back to 1 when the controller holds no error, since a code of 0 would read as
        // success.
        result.error = common::Error(cntl.Failed() ? cntl.ErrorCode() : 1);
        return result;
    }
    TEVO_LOG(index_logger, debug, "create stream=" << stream_id << " ok.");

    // The single entry carries only the host, with no slot or state: it tells the master which
    // server the stream belongs to.
    slotmasterpb::ExchangeSlotsRequest request;
    *request.add_slot_status()->mutable_host() = host_;
    slotmasterpb::ExchangeSlotsResponse response;
    // Must use the controller given to StreamCreate, because that is what ties the stream to this
    // call.
    result = Call(stream_stub_.get(), &slotmasterpb::RegisterService_Stub::ExchangeSlots, request,
                  &response, &cntl);
    if (!result.error.ok()) {
        // The handler must not be deleted here: closing the stream leads to on_closed, which does
        // it.
        brpc::StreamClose(stream_id);
        TEVO_LOG(index_logger, debug, "close stream=" << stream_id);
        TEVO_LOG(index_logger, warning,
                 "rpc from master(" << cntl.remote_side() << ") failed: error=" << result.error);
        return result;
    }
    TEVO_LOG(index_logger, info,
             "SubscribeSlots to master: " << cntl.remote_side() << " ip=" << PbHostToStr(host_)
                                          << " hostname=`" << host_.hostname()
                                          << "' latency=" << cntl.latency_us() << "us");
    // The exchange publishes the new id before the old stream closes, so a report made in between
    // already goes to the new stream.
    const brpc::StreamId old = stream_id_.exchange(stream_id);
    if (old != brpc::INVALID_STREAM_ID) {
        brpc::StreamClose(old);
        TEVO_LOG(index_logger, debug, "close stream=" << old);
    }
    // A close that ran meanwhile may have missed the new stream; it waits
    // for the stream's handler, so the stream must close.
    if (stream_handlers_->Closed()) {
        Reset();
        result.error = common::Error(error::kErrorKvServerShutdown);
    }
    return result;
}

common::Error KVMaster::ReportSlotStatus(const std::vector<slotmasterpb::SlotStatus>& statuses) {
    // Passes the stream id as it stands, which is INVALID_STREAM_ID before the first subscription
    // and after a Reset.
    return MasterStreamHandler::ReportSlotStatus(stream_id_.load(), 0, closed_, host_, statuses);
}

// Overwrites the request's host with this server's, so the caller need not fill it. The interval
// is written only on success and keeps its former value otherwise.
KVMaster::Result KVMaster::ReportPerf(slotmasterpb::ReportPerformanceRequest& request,
                                      uint32_t* interval) {
    *request.mutable_host() = host_;
    // The channel's time-out applies.
    brpc::Controller cntl;
    slotmasterpb::ReportPerformanceResponse response;
    Result result = Call(register_stub_.get(),
                         &slotmasterpb::RegisterService_Stub::ReportPerformance, request,
                         &response, &cntl);
    if (result.error.ok()) {
        *interval = response.interval_sec();
        TEVO_LOG(index_logger, trace,
                 "master<" << cntl.remote_side()
                           << ">: thread_stats_info_size=" << request.thread_stat_size()
                           << " slot_stats_info=" << request.slot_stat_size()
                           << " network_info_size=" << request.net_stat_size()
                           << " ok. interval=" << *interval << "s");
    } else if (!IsNotLeader(result.error)) {
        TEVO_LOG(index_logger, warning,
                 "master<" << cntl.remote_side()
                           << ">: thread_stats_info_size=" << request.thread_stat_size()
                           << " slot_stats_info=" << request.slot_stat_size()
                           << " network_info_size=" << request.net_stat_size()
                           << " err=" << result.error);
    }
    return result;
}

void KVMaster::Reset() {
    // Taking the id and clearing it in one step means that of two concurrent calls only one gets
    // the id and closes the stream.
    const brpc::StreamId old = stream_id_.exchange(brpc::INVALID_STREAM_ID);
    if (old != brpc::INVALID_STREAM_ID) {
        brpc::StreamClose(old);
        TEVO_LOG(index_logger, debug, "close stream=" << old);
    }
}

// The order matters: unregister while the stubs are in use as usual, refuse new handlers, close
// the current stream, then wait. It blocks for the unregister call and until the last handler is
// gone, so it must not be called from a stream callback, which would wait for itself.
void KVMaster::Close() {
    (void)Unregister();
    // Before the stream closes: a subscription still under way then sees it.
    stream_handlers_->Close();
    Reset();
    closed_->store(true);
    // The callbacks reach the server's shard manager, which its owner frees
    // once the slot master client is closed; a closed stream still hands its
    // handler what had arrived, then on_closed deletes the handler.
    TEVO_LOG(index_logger, debug,
             "wait for the stream handlers of master(" << options_.km_addr_list << ")");
    stream_handlers_->WaitNone();
}

// Parses the address list afresh, so it is meaningful only for a connection given a single
// endpoint. The port stays in network order, unlike the one in host_.
MasterEndPoint KVMaster::EndPoint() const {
    uint16_t port = 0;
    const uint32_t addr = common::StrToInAddr(options_.km_addr_list, &port);
    return {addr, port};
}

}  // namespace moruk::tevo::kv::indexserver
