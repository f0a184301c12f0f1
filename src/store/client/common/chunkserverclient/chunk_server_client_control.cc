// Shard control over RPC: delete, seal, query and attribute set of one shard,
// each one DealChunkIORequest, synchronous or asynchronous, and the
// completions of the asynchronous forms.
#include <utility>

#include "brpc/callback.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/error/error_code.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

// Has to equal the facade's constant of the same name, which WithMapVersion uses to tell whether a
// map version came back.
constexpr int32_t kConnectFail = -error::kErrorConnectFail;
// This code and the next are positive, as the server sends them in r(), and are compared with
// response->r(), not with the result that ChunkServerResult returns.
constexpr int32_t kChunkNotExist = 12102;
constexpr int32_t kChunkAlreadySealed = 12132;

// One blocking call on the caller's stack. The record's cdmap_ver_ takes the
// answer's unless the call failed.
int RunSync(CSChannel* channel, brpc::Controller* cntl, const ::store::ChunkIORequest& request,
            ::store::ChunkIOResponse* response, SingleChunkEventRequest* chunkrequest,
            const char* fail_text, const char* error_text) {
    // The null closure makes brpc block until the call ends, which is why controller, request and
    // response may all sit in the callers' frames.
    channel->stub->DealChunkIORequest(cntl, &request, response, nullptr);
    // Failed() speaks of the RPC alone; response holds no answer then, so cdmap_ver_ is left as it
    // was. A refusal by the server arrives in r() on a successful RPC and does update the version
    // below.
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning, fail_text << cntl->ErrorText());
        return kConnectFail;
    }
    const int32_t result = ChunkServerResult(response->r());
    if (result != 0) TEVO_LOG(chunkclient_logger, warning, error_text << result);
    chunkrequest->cdmap_ver_ = response->cdmap_ver();
    return result;
}

// Hands one asynchronous call to the library: controller and response on the
// heap, freed by the completion `handler` bound with the callback, the record
// and the user pointer (and `owned`, a record the handler frees too).
template <class Record, class Callback>
void SendAsync(ChunkServerClientImpl* core, CSChannel* channel, SingleChunkEventRequest* chunkrequest,
               void (*handler)(brpc::Controller*, ::store::ChunkIOResponse*, Callback, Record*, void*),
               Record* record, Callback callback, void* arg, SingleChunkEventRequest* owned = nullptr) {
    ::store::ChunkIORequest request;
    // brpc serializes the request within the call below, so both it and the record it is built
    // from may end with the callers' frames; the facade's delete, seal and query records rely on
    // this.
    core->CreateOPRequest(&request, chunkrequest);
    brpc::Controller* cntl = NewRpcController();
    auto* response = new ::store::ChunkIOResponse;
    // The handler receives cntl, response, the callback, record and arg in that order. owned stays
    // null when the caller keeps the event record, as with delete, seal and query.
    google::protobuf::Closure* done = core->Tracked(
        brpc::NewCallback(handler, cntl, response, std::move(callback), record, arg), cntl, response,
        owned);
    // The completion may run on another thread before this returns, so cntl, response, record and
    // owned must not be touched from here on.
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
}

// The id comes from the request, not from the reply. A reply without the lc part gives length 0,
// the same as one that reports a chunk_size of 0.
void QueryInfo(const ::store::ChunkIOResponse& response, uint64_t chunk_id, ChunkInfo* info) {
    info->chunk_id = chunk_id;
    info->length = response.has_lc() ? response.lc().chunk_size() : 0;
    info->sealed = response.is_sealed();
}

}  // namespace

// ---------------------------------------------------------------- synchronous

int ChunkServerClientImpl::SyncControl(SingleChunkEventRequest* chunkrequest,
                                       const char* fail_text, const char* error_text,
                                       ::store::ChunkIOResponse* response) {
    // disk_id is held in 64 bits but names a 32-bit vdisk, so the cast loses nothing for such an
    // id. Without a channel nothing is sent and the record's cdmap_ver_ stays untouched.
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    brpc::Controller cntl;
    cntl.set_log_id(NextRpcLogId());
    return RunSync(channel, &cntl, request, response, chunkrequest, fail_text, error_text);
}

int ChunkServerClientImpl::DeleteChunk(SingleChunkEventRequest* chunkrequest) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Delete);
    ::store::ChunkIOResponse response;
    return SyncControl(chunkrequest, "cs_clientimpl_delete :Fail to send ChunkEventRequest, ",
                       "cs_clientimpl_delete :delete failed, errorcode= ", &response);
}

// Unlike HandleAioSeal, this form hands back only a result and the map version: the length the
// server reports stays in the local response and is dropped on return.
int ChunkServerClientImpl::SealChunk(SingleChunkEventRequest* chunkrequest) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Seal);
    ::store::ChunkIOResponse response;
    return SyncControl(chunkrequest, "cs_clientimpl_seal :Fail to send ChunkEventRequest, ",
                       "cs_clientimpl_seal :seal failed, errorcode= ", &response);
}

int ChunkServerClientImpl::QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(info != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Query);
    ::store::ChunkIOResponse response;
    const int result =
        SyncControl(chunkrequest, "cs_clientimpl_query :Fail to send ChunkEventRequest, ",
                    "cs_clientimpl_query :query failed, errorcode= ", &response);
    // Three outcomes: success fills info from the reply; a refusal by the server sets only
    // chunk_id, so length and sealed keep what the caller had in them; kConnectFail, with no
    // answer at all, leaves info alone.
    if (result == 0) {
        QueryInfo(response, chunkrequest->chunk_id_, info);
    } else if (result != kConnectFail) {
        info->chunk_id = chunkrequest->chunk_id_;
    }
    return result;
}

// Does not go through SyncControl because the channel is looked up by address_.addr instead of
// disk_id; the address string therefore matters here, while the other three blocking calls go by
// id.
int ChunkServerClientImpl::SetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                        const std::map<std::string, std::string>& /*attrs*/) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Attr);
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    brpc::Controller cntl;
    cntl.set_log_id(NextRpcLogId());
    ::store::ChunkIOResponse response;
    CSChannel* channel = nullptr;
    const int rc = CreateChannel(chunkrequest->address_.addr, &channel);
    if (rc != 0) return rc;
    return RunSync(channel, &cntl, request, &response, chunkrequest,
                   "cs_clientimpl_setattr :Fail to send ChunkEventRequest, ",
                   "cs_clientimpl_setattr :setattr failed, errorcode= ");
}

// ---------------------------------------------------------------- asynchronous

int ChunkServerClientImpl::AioDeleteChunk(SingleChunkDeleteRequest* request,
                                          SingleChunkEventRequest* chunkrequest,
                                          DeleteChunkCallback callback, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Delete);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->address_.disk_id));
    // No callback follows a nonzero return, here or in the seal and query forms, so the caller has
    // to complete the request itself.
    if (channel == nullptr) return kConnectFail;
    // request is what the callback will get and must live until then; chunkrequest is only read
    // while the RPC is built. Returning 0 says that the call was issued, not that the shard is
    // deleted.
    SendAsync(this, channel, chunkrequest, &HandleAioDelete, request, std::move(callback), arg);
    return 0;
}

int ChunkServerClientImpl::AioSealChunkWithBrpc(SingleChunkSealRequest* request,
                                                SingleChunkEventRequest* chunkrequest,
                                                SealChunkCallback callback, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Seal);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    SendAsync(this, channel, chunkrequest, &HandleAioSeal, request, std::move(callback), arg);
    return 0;
}

int ChunkServerClientImpl::AioSealChunk(SingleChunkSealRequest* request,
                                        SingleChunkEventRequest* chunkrequest,
                                        SealChunkCallback callback, void* arg) {
    return AioSealChunkWithBrpc(request, chunkrequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioQueryChunkWithBrpc(SingleChunkQueryRequest* request,
                                                 SingleChunkEventRequest* chunkrequest,
                                                 QueryChunkCallback callback, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Query);
    TEVO_LOG(chunkclient_logger, debug,
             " chunkid=" << chunkrequest->chunk_id_ << " diskid=" << chunkrequest->address_.disk_id
                         << " csaddr=" << chunkrequest->address_.addr);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->address_.disk_id));
    if (channel == nullptr) return kConnectFail;
    SendAsync(this, channel, chunkrequest, &HandleAioQuery, request, std::move(callback), arg);
    return 0;
}

int ChunkServerClientImpl::AioQueryChunk(SingleChunkQueryRequest* request,
                                         SingleChunkEventRequest* chunkrequest,
                                         QueryChunkCallback callback, void* arg) {
    return AioQueryChunkWithBrpc(request, chunkrequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                           const std::map<std::string, std::string>& /*attrs*/,
                                           SetChunkAttrCallback callback, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    TEVO_CHECK(chunkrequest->GetOp() == Chunk_Attr);
    CSChannel* channel = nullptr;
    const int rc = CreateChannel(chunkrequest->address_.addr, &channel);
    if (rc != 0) {
        delete chunkrequest;  // handed over: released on this path too
        return rc;
    }
    // chunkrequest is passed twice: as the record HandleAioAttr receives and as owned, the one it
    // frees. The caller gave the record up on entry, so it must not look at it after this call,
    // whatever is returned.
    SendAsync(this, channel, chunkrequest, &HandleAioAttr, chunkrequest, std::move(callback), arg,
              chunkrequest);
    return 0;
}

// ---------------------------------------------------------------- completions

void HandleAioDelete(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     DeleteChunkCallback callback, SingleChunkDeleteRequest* chunkrequest, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    // This value survives only when the RPC failed, so a lost call reports through the callback
    // the same code as a missing channel reports through the return value.
    int32_t result = kConnectFail;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, " << cntl->ErrorText());
    } else {
        result = ChunkServerResult(response->r());
        if (result != 0) {
            TEVO_LOG(chunkclient_logger, warning,
                     "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= " << result);
        }
        chunkrequest->cdmap_ver_ = response->cdmap_ver();
    }
    // The callback may free or reuse chunkrequest, so the record is not touched after it. It gets
    // neither controller nor response, and both are freed once it returns.
    callback(result, chunkrequest, arg);
    delete cntl;
    delete response;
}

void HandleAioSeal(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   SealChunkCallback callback, SingleChunkSealRequest* chunkrequest, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    int32_t result = kConnectFail;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioseal :Fail to send ChunkEventRequest, "
                     << cntl->ErrorText() << " chunk_id=" << chunkrequest->chunk_id_);
    } else {
        result = ChunkServerResult(response->r());
        chunkrequest->cdmap_ver_ = response->cdmap_ver();
        if (result != 0) {
            TEVO_LOG(chunkclient_logger, warning,
                     "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= "
                         << result << " chunk_id=" << chunkrequest->chunk_id_);
        }
        // r() is tested instead of result so that the branch does not depend on how
        // ChunkServerResult maps this code. Asked for 4096 on a shard sealed at 8192, the mismatch
        // is logged and seal_length_ becomes 8192; asked for 0, nothing is logged, as 0 counts as
        // no expectation, but the length is stored all the same.
        if (response->r() == kChunkAlreadySealed) {
            // The caller reads the length the shard is sealed at from here.
            if (chunkrequest->seal_length_ != 0 &&
                chunkrequest->seal_length_ != response->data_length()) {
                TEVO_LOG(chunkclient_logger, warning,
                         "chunk id=" << chunkrequest->chunk_id_ << " is already sealed, sealed len="
                                     << response->data_length()
                                     << ", expect seal len=" << chunkrequest->seal_length_);
            }
            chunkrequest->seal_length_ = response->data_length();
        } else if (result == 0) {
            // A fresh seal also takes the length the server reports, in place of the one asked
            // for. With other codes, and when the RPC failed, seal_length_ keeps the requested
            // value.
            chunkrequest->seal_length_ = response->data_length();
        }
    }
    callback(result, chunkrequest, arg);
    delete cntl;
    delete response;
}

void HandleAioQuery(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                    QueryChunkCallback callback, SingleChunkQueryRequest* chunkrequest, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    int32_t result = kConnectFail;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aioquery :Fail to send ChunkEventRequest, " << cntl->ErrorText());
    } else {
        result = ChunkServerResult(response->r());
        // A shard that does not exist is an answer the engine expects, not a warning.
        if (result != 0 && response->r() != kChunkNotExist) {
            TEVO_LOG(chunkclient_logger, warning,
                     "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= " << result);
        }
        chunkrequest->cdmap_ver_ = response->cdmap_ver();
        // On a refusal info_ keeps its old contents, chunk_id included, unlike in the blocking
        // QueryChunk; the callback has to look at the result before using it.
        if (result == 0) QueryInfo(*response, chunkrequest->chunk_id_, &chunkrequest->info_);
    }
    callback(result, chunkrequest, arg);
    delete cntl;
    delete response;
}

void HandleAioAttr(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   SetChunkAttrCallback callback, SingleChunkEventRequest* chunkrequest, void* arg) {
    TEVO_CHECK(chunkrequest != nullptr);
    int32_t result = kConnectFail;
    // Handed to the callback by value because the event record is internal and is deleted below;
    // it stays 0 when the RPC failed.
    uint64_t cdmap_ver = 0;
    if (cntl->Failed()) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, " << cntl->ErrorText());
    } else {
        result = ChunkServerResult(response->r());
        cdmap_ver = response->cdmap_ver();
        if (result != 0) {
            TEVO_LOG(chunkclient_logger, warning,
                     "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= " << result);
        } else {
            TEVO_CHECK(chunkrequest->GetOp() == Chunk_Attr);
        }
    }
    callback(result, cdmap_ver, arg);
    delete cntl;
    delete response;
    // Ends the ownership that AioSetChunkAttr took over. When no channel could be had, that method
    // has deleted the record itself and this completion is never bound.
    delete chunkrequest;
}

}  // namespace moruk::tevo::store::cc
