/*
 * Prepares zeroed request and failure-reply blocks with their header constants, and copies
 * received reply blocks into a struct after checking their size, so that fields can be read
 * whatever the buffer's alignment.
 */
#include "store/client/common/chunkserverclient/chunk_io_msg.h"

#include <cstring>

namespace moruk::tevo::network {

void InitChunkIORequestMsg(ChunkIORequestMsg* msg) {
    std::memset(static_cast<void*>(msg), 0, sizeof(*msg));
    msg->header.magic = kMsgMagic;
    msg->header.version = kChunkIORequestVersion;
    msg->header.type = kChunkIORequestType;
}

void MakeChunkIOFailureReply(ChunkIOReply* reply) {
    std::memset(static_cast<void*>(reply), 0, sizeof(*reply));
    reply->header.magic = kMsgMagic;
    reply->header.version = kChunkIOReplyVersion;
    reply->header.type = kChunkIOReplyType;
    reply->ret_ = kChunkConnectFail;
    reply->reserved3 = -1;
}

bool ReadChunkIOReply(const iovec& block, ChunkIOReply* reply) {
    // The null check also covers a block that claims 80 bytes without a buffer.
    if (block.iov_base == nullptr || block.iov_len != sizeof(ChunkIOReply)) return false;
    std::memcpy(static_cast<void*>(reply), block.iov_base, sizeof(*reply));
    return true;
}

}  // namespace moruk::tevo::network
