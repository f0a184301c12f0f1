#include "store/client/common/chunkserverclient/chunk_server_client.h"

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

int32_t ChunkServerClient::Init(const ChunkClientOptions* options) {
    TEVO_CHECK(options != nullptr);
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

int32_t ChunkServerClient::Shutdown() {
    if (impl_ == nullptr) return 0;
    impl_->Shutdown();
    impl_.reset();
    return 0;
}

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
