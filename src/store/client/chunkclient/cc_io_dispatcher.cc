#include "store/client/chunkclient/cc_io_dispatcher.h"

#include "common/error/error_code.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/common/chunkserverclient/io_request_context.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

bool CCIODispatcher::MsgCanDispatch(int type) {
    return type == network::kChunkIORequestType || type == network::kChunkIOReplyType;
}

void CCIODispatcher::MsgDispatch(network::Controller* cntl, const iovec* header, void* context) {
    network::ChunkIOReply reply;
    if (cntl->error_code != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 " receive reply message failed, error: " << error::GetErrorMessage(cntl->error_code));
        network::MakeChunkIOFailureReply(&reply);
    } else {
        TEVO_LOG(chunkclient_logger, debug, " receive reply message success");
        // The peer sets the block's length: a wrong one is its fault, not a
        // reason to stop; the request fails as a lost message would.
        if (header == nullptr || !network::ReadChunkIOReply(*header, &reply)) {
            TEVO_LOG(chunkclient_logger, warning,
                     " malformed reply block of " << (header == nullptr ? 0 : header->iov_len)
                                                  << " bytes (want " << sizeof(network::ChunkIOReply)
                                                  << "), completed as connect fail, ctx=" << context);
            network::MakeChunkIOFailureReply(&reply);
        } else {
            reply.ret_ = network::ChunkIOReplyResult(reply.ret_);
        }
    }
    ChunkClientImpl* engine = ChunkClientImpl::p_instance;
    if (engine == nullptr) {
        // A thread without an engine must not get chunk replies; the context
        // is still freed rather than leaked.
        TEVO_LOG(chunkclient_logger, error, " chunk reply on a thread without a chunk client, ctx=" << context);
        delete static_cast<RdmaIORequestContext*>(context);
        return;
    }
    engine->HandleChunkIOReply(cntl, &reply, context);
}

}  // namespace moruk::tevo::store::cc
