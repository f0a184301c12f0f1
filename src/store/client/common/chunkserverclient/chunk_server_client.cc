/*
 * Passes requests on single chunk shards to a core held in impl_, adding only the core's lifetime
 * and the packing of control calls. Init creates the core and Shutdown drops it; in between, reads
 * and appends go straight through with their arguments, while delete, seal, query and attribute
 * calls first fill a SingleChunkIORequest, the record form the core takes for them. No lock guards
 * impl_, so Init, Shutdown and the operations must not run at the same time. Without a core the
 * operations return kConnectFail, the same code as for a server that could not be reached.
 */
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <memory>
#include <utility>

#include "common/error/error_code.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

constexpr int32_t kConnectFail = -error::kErrorConnectFail;

}  // namespace

ChunkServerClient::ChunkServerClient(int32_t sub_queue_id) : sub_queue_id_(sub_queue_id) {}

// Shutdown is the owner's to call; a core still held is released with the
// facade rather than leaked.
ChunkServerClient::~ChunkServerClient() = default;

// The core is built and started in a local and moved into impl_ only when its Init returned 0. A
// failed start therefore destroys the new core on return and leaves impl_ null, so Init can be
// called again.
int32_t ChunkServerClient::Init(const ChunkClientOptions* options) {
    TEVO_CHECK(options != nullptr);
    // On a repeated call the options are only checked for null and do not reach the running core.
    // To change them, call Shutdown first.
    if (impl_ != nullptr) return 0;
    auto core = std::make_unique<ChunkServerClientImpl>(sub_queue_id_);
    if (core->Init(options) != 0) {
        TEVO_LOG(chunkclient_logger, warning, "chunkclient_init:chunkserverclient init failed");
        return kConnectFail;
    }
    impl_ = std::move(core);
    TEVO_LOG(chunkclient_logger, info, "chunkclient_init:chunkserverclient init successful ");
    return 0;
}

// The core is stopped before it is destroyed, and impl_ is null afterwards, so later operations
// return kConnectFail and a new Init builds a fresh core.
int32_t ChunkServerClient::Shutdown() {
    if (impl_ == nullptr) return 0;
    impl_->Shutdown();
    impl_.reset();
    return 0;
}

// The return value tells only whether there was a core to ask: 0 comes back whatever the lookup
// did, so it is no proof that addr was filled.
int32_t ChunkServerClient::GetDataLocalDiskAddr(const ShardInfoS& shard,
                                                LocalDiskAddress* addr) const {
    if (impl_ == nullptr) return kConnectFail;
    impl_->GetDataLocalDiskAddr(shard, addr);
    return 0;
}

int32_t ChunkServerClient::GetControlLocalDiskAddr(const ShardInfoS& shard,
                                                   LocalDiskAddress* addr) const {
    if (impl_ == nullptr) return kConnectFail;
    impl_->GetControlLocalDiskAddr(shard, addr);
    return 0;
}

int32_t ChunkServerClient::NotifyCDMapChanged(
    const ::store::ChunkDistributionMapResponse* response) {
    if (impl_ == nullptr) return kConnectFail;
    impl_->NotifyCDMapChanged(response);
    return 0;
}

int32_t ChunkServerClient::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                        void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->AioReadChunk(iorequest, std::move(callback), arg);
}

int32_t ChunkServerClient::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest,
                                                ReadChunkCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->AioReadChunkWithRDMA(iorequest, std::move(callback), arg);
}

int32_t ChunkServerClient::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                                         const common::IOSlice& data,
                                                         const common::IOSlice& meta,
                                                         const LocalDiskAddress& address) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->SendReplicaAppendChunkRequest(replica_req, data, meta, address);
}

int32_t ChunkServerClient::SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->SendECAppendChunkRequest(ec_req, arg);
}

int32_t ChunkServerClient::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest,
                                                ReadChunkCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->AioReadChunkWithBrpc(iorequest, std::move(callback), arg);
}

int32_t ChunkServerClient::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                                      SparseReadChunkCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->AioSparseReadChunkWithBrpc(iorequest, std::move(callback), arg);
}

int32_t ChunkServerClient::SendReplicaAppendChunkRequestWithBrpc(
    ReplicaChunkIORequest* replica_req, const common::IOSlice& data, const common::IOSlice& meta,
    const LocalDiskAddress& address, AppendChunkCallback callback) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->SendReplicaAppendChunkRequestWithBrpc(replica_req, data, meta, address,
                                                        std::move(callback));
}

int32_t ChunkServerClient::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                                            AppendECChunkCallback callback,
                                                            void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    return impl_->SendECAppendChunkRequestWithBrpc(ec_req, std::move(callback), arg);
}

namespace {

// The temporary shard request record of a control call: every field 0 but
// these.
void ControlRecord(SingleChunkIORequest* rec, ChunkOp op, uint64_t chunk_id,
                   const LocalDiskAddress& address) {
    // The address is copied, so the record does not depend on the caller's. Nothing is cleared
    // here: rec has to be newly constructed for its other fields to hold their defaults,
    // cdmap_ver_ 0 among them.
    rec->op_ = op;
    rec->chunk_id_ = chunk_id;
    rec->address_ = address;
}

// The map version of a synchronous call goes back unless the call never reached a server.
int32_t WithMapVersion(int32_t result, const SingleChunkIORequest& rec, uint64_t* cdmap_ver) {
    // rec comes by reference because the callers pass the core's call as the first argument: that
    // call has finished, and written rec.cdmap_ver_, before this body reads it. A server that
    // refuses the operation still yields its map version; on kConnectFail *cdmap_ver keeps its old
    // value, and a null pointer means the caller does not want it.
    if (result != kConnectFail && cdmap_ver != nullptr) *cdmap_ver = rec.cdmap_ver_;
    return result;
}

}  // namespace

// rec can live on the stack although the call is asynchronous: the core only reads it to build the
// RPC request before returning. The completion is given request instead, which must stay alive
// until the callback has run.
int32_t ChunkServerClient::AioDeleteChunk(SingleChunkDeleteRequest* request,
                                          DeleteChunkCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Delete, request->chunk_id_, request->address_);
    return impl_->AioDeleteChunk(request, &rec, std::move(callback), arg);
}

int32_t ChunkServerClient::AioSealChunk(SingleChunkSealRequest* request, SealChunkCallback callback,
                                        void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Seal, request->chunk_id_, request->address_);
    // The cast keeps the low 32 bits: a seal_length_ of 4096 goes out as 4096, and so does
    // 4294971392 (2^32 + 4096).
    rec.data_length_ = static_cast<uint32_t>(request->seal_length_);
    rec.offset_ = 0;
    rec.shard_idx_ = request->shard_idx_;
    return impl_->AioSealChunk(request, &rec, std::move(callback), arg);
}

int32_t ChunkServerClient::AioQueryChunk(SingleChunkQueryRequest* request,
                                         QueryChunkCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Query, request->chunk_id_, request->address_);
    return impl_->AioQueryChunk(request, &rec, std::move(callback), arg);
}

int32_t ChunkServerClient::AioSetChunkAttr(uint64_t chunk_id,
                                           const std::map<std::string, std::string>& attrs,
                                           const LocalDiskAddress& address,
                                           SetChunkAttrCallback callback, void* arg) {
    if (impl_ == nullptr) return kConnectFail;
    // On the heap, unlike the records above: this call has no request struct of its own, so the
    // record itself travels to the completion, which deletes it. It is made after the core test so
    // that the early return has nothing to free.
    auto rec = std::make_unique<SingleChunkIORequest>();
    ControlRecord(rec.get(), Chunk_Attr, chunk_id, address);
    // The core owns the record from here, on every path.
    return impl_->AioSetChunkAttr(rec.release(), attrs, std::move(callback), arg);
}

// Blocks until the RPC ends, so rec outlives the call and carries the map version from the core to
// WithMapVersion.
int32_t ChunkServerClient::DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& address,
                                       uint64_t* cdmap_ver) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Delete, chunk_id, address);
    return WithMapVersion(impl_->DeleteChunk(&rec), rec, cdmap_ver);
}

int32_t ChunkServerClient::SealChunk(uint64_t chunk_id, uint64_t length,
                                     const LocalDiskAddress& address, uint64_t* cdmap_ver) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Seal, chunk_id, address);
    rec.data_length_ = static_cast<uint32_t>(length);
    rec.offset_ = 0;
    return WithMapVersion(impl_->SealChunk(&rec), rec, cdmap_ver);
}

// info must not be null, as the core checks it. It is filled on success; when the server refuses,
// only its chunk_id is set, and on kConnectFail it is left alone.
int32_t ChunkServerClient::QueryChunk(uint64_t chunk_id, const LocalDiskAddress& address,
                                      uint64_t* cdmap_ver, ChunkInfo* info) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Query, chunk_id, address);
    return WithMapVersion(impl_->QueryChunk(&rec, info), rec, cdmap_ver);
}

int32_t ChunkServerClient::SetChunkAttr(uint64_t chunk_id,
                                        const std::map<std::string, std::string>& attrs,
                                        const LocalDiskAddress& address, uint64_t* cdmap_ver) {
    if (impl_ == nullptr) return kConnectFail;
    SingleChunkIORequest rec;
    ControlRecord(&rec, Chunk_Attr, chunk_id, address);
    return WithMapVersion(impl_->SetChunkAttr(&rec, attrs), rec, cdmap_ver);
}

// 0 stands for no core as well as for no samples, so it must not be read as a very fast append.
uint64_t ChunkServerClient::CreateAppendReqLatency() {
    return impl_ == nullptr ? 0 : impl_->AppendReqLatencyMean();
}

uint64_t ChunkServerClient::CreateReadReqLatency() {
    return impl_ == nullptr ? 0 : impl_->ReadReqLatencyMean();
}

void ChunkServerClient::SetCreateReadIOReqLatency(uint64_t ns) {
    if (impl_ != nullptr) impl_->RecordReadReqLatency(ns);
}

}  // namespace moruk::tevo::store::cc
