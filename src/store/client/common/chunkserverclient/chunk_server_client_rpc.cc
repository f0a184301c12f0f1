// The chunk-server client over RPC: channels by control address, the request
// builders, the senders of reads, sparse reads and appends, and their
// completions on the RPC library's threads.
#include <utility>

#include "brpc/callback.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/buffer/iobuf_bridge.h"
#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

// Reported whenever no server reply can be used: a sender returns it when the vdisk has no usable
// channel, and the completions pass it to the callback when the controller failed. An RPC timeout
// therefore reaches the caller as this same code, and the logged ErrorText is what names the
// cause.
constexpr int32_t kConnectFail = -error::kErrorConnectFail;
constexpr uint64_t kNoDataFlag = 0x2;  // io_flag: the reply's data stays out of data_

thread_local uint64_t tls_rpc_log_id = 0;

// The controller's measure of the call, in nanoseconds as every shard
// request's latency_ holds it.
uint64_t LatencyNs(const brpc::Controller* cntl) {
    // A zero or negative reading becomes 0, because casting a negative one to unsigned would give
    // a huge latency. 250 us becomes 250000.
    const int64_t us = cntl->latency_us();
    return us > 0 ? static_cast<uint64_t>(us) * 1000 : 0;
}

uint64_t ElapsedNs(uint64_t start) {
    // The subtraction is unsigned, so a clock that reads earlier than start must be caught first:
    // start 1000 and now 900 give 0 instead of a number near 2^64.
    const uint64_t now = common::PerfClock::FioNow();
    return now > start ? now - start : 0;
}

// The record's two slices behind each other in the call's attachment: one copy.
void AttachAppendBytes(brpc::Controller* cntl, const common::IOSlice& data,
                       const common::IOSlice& meta) {
    // Data goes first, then meta, and nothing in the attachment marks the border. The request's
    // data_length and meta_length describe it: 4096 bytes of data and 64 of meta make 4160 bytes,
    // with the meta starting at byte 4096.
    cntl->request_attachment().append(common::buffer::CopyToIOBuf(data));
    cntl->request_attachment().append(common::buffer::CopyToIOBuf(meta));
}

// The lengths declared in the request come from the record's fields, while the attachment is
// filled from its slices. A mismatch would shift the border between data and meta, so it ends in
// TEVO_ABORT instead of an error return. The meta slice is compared when a meta length is
// declared.
void CheckAppendLengths(SingleChunkIORequest* iorequest) {
    if (iorequest->GetWritebuff()->size() != iorequest->GetDataLength())
        TEVO_ABORT("iorequest->GetWritebuff()->length() == iorequest->GetDataLength()");
    if (iorequest->GetMetaLength() != 0 &&
        iorequest->GetWritemeta()->size() != iorequest->GetMetaLength())
        TEVO_ABORT("iorequest->GetWritemeta()->length() == iorequest->GetMetaLength()");
}

}  // namespace

// Ids count up from 0 on each thread without any locking, so they are unique within one thread
// only: two threads both hand out 0, 1, 2.
uint64_t NextRpcLogId() { return tls_rpc_log_id++; }

// The controller lives on the heap because the asynchronous call outlives the sender's frame. The
// read completions delete it after their callback; the append completions hand it to the callback
// instead.
brpc::Controller* NewRpcController() {
    auto* cntl = new brpc::Controller;
    cntl->set_log_id(NextRpcLogId());
    return cntl;
}

// ---------------------------------------------------------------- channels

int ChunkServerClientImpl::CreateChannel(const std::string& address, CSChannel** out) {
    // The lock is held across lookup, Init and insertion, so two threads asking for the same new
    // address end up with one record. The price is that a slow Init holds up every other caller of
    // this method.
    std::lock_guard<std::mutex> guard(cs_channels_mutex_);
    auto it = cs_channels_.find(address);
    if (it != cs_channels_.end()) {
        if (out != nullptr) *out = it->second.get();
        return 0;
    }
    auto record = std::make_unique<CSChannel>();
    record->channel = std::make_unique<brpc::Channel>();
    // Init runs before the record enters the map. A failed one is destroyed on return, and the
    // next call for the address starts over instead of finding a dead channel.
    if (record->channel->Init(address.c_str(), "", channel_options_.get()) != 0) {
        // Every request to such an address fails here again: at most 60 lines per 10 s.
        TEVO_LOG_LIMIT(chunkclient_logger, warning, 10, 60,
                       "csbrpc_init :csbrpc init failed, csaddr=" << address);
        return kConnectFail;
    }
    // The stub keeps a plain pointer to the channel and does not own it, so both live in the same
    // record and must be replaced together.
    record->stub = std::make_unique<::store::ChunkServerService_Stub>(record->channel.get());
    // Taken before the move, which leaves record null. The pointer stays good when the map grows,
    // since the map holds a unique_ptr and the CSChannel itself does not move; erasing the entry
    // would leave dangling the copies kept in the disk address entries.
    CSChannel* published = record.get();
    cs_channels_.emplace(address, std::move(record));
    if (out != nullptr) *out = published;
    return 0;
}

// Finds the channel in two steps: the pointer cached in the vdisk's address entry, then the map by
// control address. Vdisks with the same control address share one CSChannel. Null means an unknown
// vdisk or a failed Init, and the senders turn both into kConnectFail.
CSChannel* ChunkServerClientImpl::GetOrCreateCSChannel(uint32_t vdisk_id) {
    DiskAddressInfo* info = FindDiskAddress(vdisk_id);
    if (info == nullptr) return nullptr;
    TEVO_LOG(chunkclient_logger, debug,
             " disk id=" << vdisk_id << " cntl_addr=" << info->cntl_addr
                         << " cs_channel=" << static_cast<const void*>(info->cs_channel));
    // The usual path once a vdisk has been used: neither the channel mutex nor the map is touched.
    if (info->cs_channel != nullptr) return info->cs_channel;
    CSChannel* channel = nullptr;
    if (CreateChannel(info->cntl_addr, &channel) != 0) {
        TEVO_LOG_LIMIT(chunkclient_logger, warning, 10, 60, " CreateChannel failed address=" << info->cntl_addr);
        return nullptr;
    }
    // Stored on success only. After a failure the entry stays null, so the next request to this
    // vdisk tries to create the channel again.
    info->cs_channel = channel;
    return channel;
}

// Counts distinct control addresses whose Init succeeded, not vdisks. The lock is needed because
// CreateChannel may be inserting on another thread.
size_t ChunkServerClientImpl::cs_channel_count() {
    std::lock_guard<std::mutex> guard(cs_channels_mutex_);
    return cs_channels_.size();
}

// ---------------------------------------------------------------- builders

int ChunkServerClientImpl::CreateIORequest(::store::ChunkIORequest* request,
                                           SingleChunkIORequest* iorequest) {
    TEVO_CHECK(iorequest != nullptr);
    request->set_chunk_id(iorequest->chunk_id_);
    // The wire type comes from io_req_types_: slot 0 for reads, slot 1 for appends, slot 2 for the
    // sparse reads built further down. Any other op leaves the type unset here; control operations
    // go through CreateOPRequest.
    if (iorequest->GetOp() == OP_READ) {
        request->set_type(static_cast<::store::ChunkIORequestType>(io_req_types_[0]));
        request->set_is_decode_in_ec(iorequest->IsDecodeInEC());
    } else if (iorequest->GetOp() == OP_APPEND) {
        request->set_type(static_cast<::store::ChunkIORequestType>(io_req_types_[1]));
    }
    request->set_disk_id(static_cast<uint32_t>(iorequest->address_.disk_id));
    request->set_offset(iorequest->offset_);
    request->set_data_length(iorequest->data_length_);
    request->set_is_client(true);
    request->set_shard_ver(iorequest->address_.shard_ver);
    request->set_io_flag(iorequest->io_flag_);
    // Runs before the caller attaches the bytes, so a record whose slices disagree with its
    // lengths is never sent.
    if (iorequest->GetOp() == OP_APPEND) CheckAppendLengths(iorequest);
    request->set_meta_length(iorequest->meta_length_);
    ::store::LogicalChunkInfo* lc = request->mutable_lc();
    lc->set_chunk_size(iorequest->chunk_size_);
    lc->set_shard_idx(iorequest->shard_idx_);
    // Request type 3 is the one that carries an extent. Its offset and length go out in a message
    // of their own, and a read gets the extent length back from the reply in HandleAioRead.
    if (iorequest->GetReqType() == 3) {
        ::store::TempChunkExtentInfo* tx = request->mutable_tx();
        tx->set_chunk_offset(iorequest->GetExtentChunkOffset());
        tx->set_length(iorequest->GetExtentLength());
    }
    return 0;
}

// Builds the control messages, which carry no attachment. SingleChunkEventRequest is the same type
// as SingleChunkIORequest, so the compiler cannot keep a read or an append out; the switch on the
// op does that at run time.
int ChunkServerClientImpl::CreateOPRequest(::store::ChunkIORequest* request,
                                           SingleChunkEventRequest* iorequest) {
    TEVO_CHECK(iorequest != nullptr);
    request->set_chunk_id(iorequest->chunk_id_);
    request->set_disk_id(static_cast<uint32_t>(iorequest->address_.disk_id));
    request->set_offset(iorequest->offset_);
    request->set_data_length(iorequest->data_length_);
    request->set_meta_length(iorequest->meta_length_);
    request->set_is_client(true);
    request->set_shard_ver(iorequest->address_.shard_ver);
    request->mutable_lc()->set_shard_idx(iorequest->shard_idx_);
    switch (iorequest->GetOp()) {
        case Chunk_Delete:
            request->set_type(::store::PURGE);
            break;
        case Chunk_Seal:
            request->set_type(::store::SEAL);
            break;
        case Chunk_Query:
            request->set_type(::store::QUERY);
            break;
        case Chunk_Attr:
            request->set_type(::store::ATTR);
            break;
        default:
            TEVO_ABORT("upexpect optype");
    }
    return 0;
}

// A sparse read sends its ranges as a list of segments and sets neither the single offset nor the
// data length that CreateIORequest fills in.
int ChunkServerClientImpl::CreateSparseIORequest(::store::ChunkIORequest* request,
                                                 SparseChunkIORequest* iorequest) {
    TEVO_CHECK(iorequest != nullptr);
    request->set_chunk_id(iorequest->chunk_id_);
    request->set_type(static_cast<::store::ChunkIORequestType>(io_req_types_[2]));
    request->set_is_decode_in_ec(iorequest->decode_in_ec_);
    request->set_disk_id(static_cast<uint32_t>(iorequest->address_.disk_id));
    request->set_is_client(true);
    request->set_shard_ver(iorequest->address_.shard_ver);
    request->set_io_flag(iorequest->io_flag_);
    // Segments are added in the record's order. Two ranges, 4096 bytes at 0 and 4096 at 8192,
    // become two entries, and an empty list sends none.
    for (const ReadSegment& seg : iorequest->segments_) {
        ::store::ReadSegment* s = request->add_read_segs();
        s->set_offset(seg.offset);
        s->set_length(seg.length);
    }
    request->mutable_lc()->set_shard_idx(iorequest->shard_idx_);
    return 0;
}

// ---------------------------------------------------------------- senders

int ChunkServerClientImpl::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                        void* arg) {
    // The option is read on every call, so the transport is chosen per read. Whichever sender is
    // picked, its return value goes straight back to the caller.
    if (ChunkClientOptions::GetInstance()->use_brpc)
        return AioReadChunkWithBrpc(iorequest, std::move(callback), arg);
    return AioReadChunkWithRDMA(iorequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest,
                                                ReadChunkCallback callback, void* arg) {
    // A nonzero return means nothing was sent and the callback will not run. After a return of 0
    // the outcome arrives through the callback alone, so iorequest and whatever arg points to must
    // stay valid until then.
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(iorequest != nullptr);
    TEVO_CHECK(iorequest->GetOp() == OP_READ);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    ::store::ChunkIORequest request;
    // The request may live on the stack because brpc serializes it before the asynchronous call
    // returns. The controller and the response are used until the completion runs, hence the heap.
    CreateIORequest(&request, iorequest);
    brpc::Controller* cntl = NewRpcController();
    auto* response = new ::store::ChunkIOResponse;
    google::protobuf::Closure* done = Tracked(
        brpc::NewCallback(&HandleAioRead, cntl, response, std::move(callback), iorequest, arg), cntl,
        response);
    // Everything that touches iorequest comes before the call below. The completion may run on
    // another thread before DealChunkIORequest returns, and by then the callback may be done with
    // the record.
    iorequest->send_time_ = start;
    // Measures the preparation alone: channel lookup, building the request and allocating. The
    // round trip is measured by the controller and stored by the completion.
    RecordReadReqLatency(ElapsedNs(start));
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
    return 0;
}

int ChunkServerClientImpl::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                                      SparseReadChunkCallback callback, void* arg) {
    // Same contract as AioReadChunkWithBrpc: kConnectFail comes back without a callback, and 0
    // promises the result through HandleAioSparseRead.
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(iorequest != nullptr);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    ::store::ChunkIORequest request;
    CreateSparseIORequest(&request, iorequest);
    brpc::Controller* cntl = NewRpcController();
    auto* response = new ::store::ChunkIOResponse;
    google::protobuf::Closure* done = Tracked(brpc::NewCallback(&HandleAioSparseRead, cntl, response,
                                                                std::move(callback), iorequest, arg),
                                              cntl, response);
    RecordReadReqLatency(ElapsedNs(start));
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
    return 0;
}

int ChunkServerClientImpl::SendReplicaAppendChunkRequestWithBrpc(
    ReplicaChunkIORequest* replica_req, const common::IOSlice& data, const common::IOSlice& meta,
    const LocalDiskAddress& address, AppendChunkCallback callback) {
    // Sends one replica's copy. The record is shared by the replicas, so what differs per target,
    // disk id and shard version, is taken from address and not from the record.
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(replica_req->op_ == OP_APPEND);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(address.disk_id));
    if (channel == nullptr) return kConnectFail;
    ::store::ChunkIORequest request;
    request.set_chunk_id(replica_req->chunk_id_);
    request.set_type(::store::WRITE);
    request.set_disk_id(static_cast<uint32_t>(address.disk_id));
    request.set_offset(replica_req->offset_);
    // The lengths are taken from the slices that get attached, so they agree by construction and
    // CheckAppendLengths is not needed here.
    request.set_data_length(static_cast<uint32_t>(data.size()));
    request.set_meta_length(static_cast<uint32_t>(meta.size()));
    request.set_shard_ver(address.shard_ver);
    request.set_io_flag(replica_req->io_flag_);
    request.mutable_lc()->set_chunk_size(replica_req->chunk_size_);
    request.mutable_lc()->set_shard_idx(static_cast<uint32_t>(replica_req->shard_idx_));
    request.set_is_client(true);
    brpc::Controller* cntl = NewRpcController();
    auto* response = new ::store::ChunkIOResponse;
    AttachAppendBytes(cntl, data, meta);
    using Replica = void (*)(brpc::Controller*, ::store::ChunkIOResponse*, AppendChunkCallback,
                             ReplicaChunkIORequest*);
    // HandleAioAppend is overloaded, and NewCallback cannot deduce its template arguments from an
    // overloaded name. The cast to Replica selects the version without a user argument.
    google::protobuf::Closure* done =
        Tracked(brpc::NewCallback(static_cast<Replica>(&HandleAioAppend), cntl, response,
                                  std::move(callback), replica_req),
                cntl, response);
    replica_req->send_time_ = start;
    RecordAppendReqLatency(ElapsedNs(start));
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
    return 0;
}

// Sends one erasure-coded shard. Unlike a replica append, each shard has a record of its own
// holding address, slices and lengths, so CreateIORequest can build the whole message and check
// the lengths.
int ChunkServerClientImpl::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                                            AppendECChunkCallback callback,
                                                            void* arg) {
    const uint64_t start = common::PerfClock::FioNow();
    TEVO_CHECK(ec_req != nullptr);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(ec_req->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    TEVO_CHECK(ec_req->GetOp() == OP_APPEND);
    ::store::ChunkIORequest request;
    CreateIORequest(&request, ec_req);
    brpc::Controller* cntl = NewRpcController();
    auto* response = new ::store::ChunkIOResponse;
    AttachAppendBytes(cntl, ec_req->data_, ec_req->meta_);
    using Shard = void (*)(brpc::Controller*, ::store::ChunkIOResponse*, AppendECChunkCallback,
                           SingleChunkIORequest*, void*);
    google::protobuf::Closure* done =
        Tracked(brpc::NewCallback(static_cast<Shard>(&HandleAioAppend), cntl, response,
                                  std::move(callback), ec_req, arg),
                cntl, response);
    ec_req->send_time_ = start;
    RecordAppendReqLatency(ElapsedNs(start));
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
    return 0;
}

// ---------------------------------------------------------------- completions

void HandleAioAppend(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     AppendChunkCallback callback, ReplicaChunkIORequest* iorequest) {
    // The completion for one replica. It passes cntl and response on to the callback on every path
    // and does not delete them, unlike the read completions.
    TEVO_CHECK(iorequest != nullptr);
    // The transport is checked first: after a failed call the response holds no answer, so neither
    // its result nor its map version may be used.
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioappend :Fail to send ChunkIORequest, " << cntl->ErrorText());
        callback(kConnectFail, iorequest, cntl, response);
        return;
    }
    const int32_t result = ChunkServerResult(response->r());
    if (result != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioappend :AioAppend failed, errorcode= "
                     << result << ", ChunkID=" << iorequest->chunk_id_);
        // The map version is stored on a server error as well, before the callback, so that the
        // callback can already read it from the record.
        iorequest->cdmap_ver_.store(response->cdmap_ver(), std::memory_order_relaxed);
        callback(result, iorequest, cntl, response);
        return;
    }
    TEVO_CHECK(iorequest->op_ == OP_APPEND);
    // Atomic stores, because completions of other replicas may write the same record at the same
    // moment. The last one wins, and relaxed order publishes no other field along with it.
    iorequest->latency_.store(LatencyNs(cntl), std::memory_order_relaxed);
    iorequest->cdmap_ver_.store(response->cdmap_ver(), std::memory_order_relaxed);
    TEVO_LOG(chunkclient_logger, debug,
             "cs_clientimpl_aioappend :AioAppend  latency=" << cntl->latency_us() << "us"
                                                             << " ChunkID=" << iorequest->chunk_id_);
    callback(0, iorequest, cntl, response);
}

// The shard version follows the same three paths, but writes plain fields since the record belongs
// to a single shard. Note the callback's different argument order and the extra arg.
void HandleAioAppend(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     AppendECChunkCallback callback, SingleChunkIORequest* iorequest, void* arg) {
    TEVO_CHECK(iorequest != nullptr);
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioappend :Fail to send ChunkIORequest, " << cntl->ErrorText());
        callback(kConnectFail, cntl, iorequest, response, arg);
        return;
    }
    const int32_t result = ChunkServerResult(response->r());
    if (result != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioappend :AioAppend failed, errorcode= " << result);
        iorequest->cdmap_ver_ = response->cdmap_ver();
        callback(result, cntl, iorequest, response, arg);
        return;
    }
    TEVO_CHECK(iorequest->GetOp() == OP_APPEND);
    iorequest->latency_ = LatencyNs(cntl);
    iorequest->cdmap_ver_ = response->cdmap_ver();
    TEVO_LOG(chunkclient_logger, debug,
             "cs_clientimpl_aioappend :AioAppend  latency=" << cntl->latency_us() << "us"
                                                             << " ChunkID=" << iorequest->chunk_id_);
    callback(0, cntl, iorequest, response, arg);
}

void HandleAioRead(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   ReadChunkCallback callback, SingleChunkIORequest* iorequest, void* arg) {
    // The three outcomes, transport failure, server error and success, fill in the record
    // differently and then meet at one callback and one cleanup.
    TEVO_CHECK(iorequest != nullptr);
    common::IOSlice reply;  // released after the callback; what is not cut goes with it
    int32_t result = 0;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioread :Fail to send ChunkIORequest, " << cntl->ErrorText());
        result = kConnectFail;
        // responded_, latency_ and cdmap_ver_ keep their earlier values here, because no server
        // answered. A server error below does set them.
        iorequest->ret_ = result;
    } else if ((result = ChunkServerResult(response->r())) != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "AioRead failed, chunkid= " << iorequest->chunk_id_ << " errorcode= " << result);
        iorequest->latency_ = LatencyNs(cntl);
        iorequest->responded_ = true;
        iorequest->ret_ = result;
        iorequest->cdmap_ver_ = response->cdmap_ver();
    } else {
        iorequest->latency_ = LatencyNs(cntl);
        iorequest->responded_ = true;
        iorequest->ret_ = 0;
        reply = common::buffer::RefFromIOBuf(cntl->response_attachment());
        TEVO_CHECK(iorequest->GetOp() == OP_READ);
        TEVO_CHECK(iorequest->GetReadbuff() != nullptr);
        if (iorequest->GetMetaLength() != 0) TEVO_CHECK(iorequest->GetReadmeta() != nullptr);
        // cutn takes bytes off the front of reply, so data must be cut before meta. With
        // data_length 4096 and meta_length 64, bytes 0 to 4095 go to the read buffer and 4096 to
        // 4159 to the meta. When the flag is set, the meta cut starts at byte 0.
        if ((iorequest->io_flag_ & kNoDataFlag) == 0 && response->data_length() != 0)
            reply.cutn(iorequest->GetReadbuff(), response->data_length());
        if (iorequest->GetMetaLength() != 0 && response->meta_length() != 0)
            reply.cutn(iorequest->GetReadmeta(), response->meta_length());
        if (iorequest->GetReqType() == 3) iorequest->SetExtentLength(response->ex_length());
        iorequest->cdmap_ver_ = response->cdmap_ver();
        TEVO_LOG(chunkclient_logger, debug,
                 "latency=" << cntl->latency_us() << "us"
                            << " chunkid=" << iorequest->chunk_id_ << " response attachment length="
                            << cntl->response_attachment().size()
                            << " response data_length=" << response->data_length()
                            << " response meta_length=" << response->meta_length());
    }
    // The record must be complete by now, and nothing after this line touches it. The callback
    // gets neither cntl nor response, so both are deleted here.
    callback(result, iorequest, arg);
    delete cntl;
    delete response;
}

void HandleAioSparseRead(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                         SparseReadChunkCallback callback, SparseChunkIORequest* iorequest,
                         void* arg) {
    // Follows HandleAioRead, but cuts into the record's own data_ and meta_ and stores the reply's
    // ex_length whatever the kind of request. The map version is not copied.
    TEVO_CHECK(iorequest != nullptr);
    common::IOSlice reply;
    int32_t result = 0;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "fail to send ChunkIORequest, " << cntl->ErrorText()
                                                 << ", chunk_id=" << iorequest->chunk_id_);
        result = kConnectFail;
        iorequest->ret_ = result;
    } else if ((result = ChunkServerResult(response->r())) != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "sparse read failed, chunk_id=" << iorequest->chunk_id_ << " ret=" << result);
        iorequest->responded_ = true;
        iorequest->ret_ = result;
    } else {
        iorequest->responded_ = true;
        iorequest->ret_ = 0;
        iorequest->latency_ = LatencyNs(cntl);
        reply = common::buffer::RefFromIOBuf(cntl->response_attachment());
        // Same cutting order as a plain read: data first unless the flag keeps it out, then meta
        // from whatever is left at the front.
        if ((iorequest->io_flag_ & kNoDataFlag) == 0)
            reply.cutn(&iorequest->data_, response->data_length());
        reply.cutn(&iorequest->meta_, response->meta_length());
        iorequest->ex_length_ = response->ex_length();
        TEVO_LOG(chunkclient_logger, debug,
                 "chunk_id=" << iorequest->chunk_id_ << " response attachment length="
                             << cntl->response_attachment().size()
                             << " response data_length=" << response->data_length()
                             << " response meta_length=" << response->meta_length()
                             << " ex_length=" << response->ex_length());
    }
    callback(result, iorequest, arg);
    delete cntl;
    delete response;
}

}  // namespace moruk::tevo::store::cc
