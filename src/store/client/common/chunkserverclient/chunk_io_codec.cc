/*
 * Turns a shard's request record into a chunk-I/O request block and folds the reply back into the
 * record. Each builder clears the block and stamps its header, then fills the chunk fields, and
 * last sets sub-queue and priority, so a field it does not assign goes out as 0. On the way back a
 * read gets its slices and result here, while an erasure-coded append hands the result to its
 * caller. No state is kept between calls.
 */
#include "store/client/common/chunkserverclient/chunk_io_codec.h"

namespace moruk::tevo::store::cc {
namespace {

using network::ChunkIORequestMsg;

// The fields every kind takes from a SingleChunkIORequest.
void FillFromShardRequest(const SingleChunkIORequest& req, uint32_t io_type,
                          ChunkIORequestMsg* msg) {
    msg->io_type = io_type;
    msg->chunk_id = req.chunk_id_;
    msg->disk_id = static_cast<uint32_t>(req.address_.disk_id);
    msg->offset = req.offset_;
    msg->data_length = req.data_length_;
    msg->meta_length = req.meta_length_;
    msg->chunk_size = req.chunk_size_;
    msg->shard_idx = req.shard_idx_;
    msg->shard_ver = req.address_.shard_ver;
    // Only kind 3 sends an extent; for other kinds the three fields keep the zeros of
    // InitChunkIORequestMsg, which must therefore run first.
    if (req.GetReqType() == 3) {
        msg->has_tx = 1;
        msg->tx_chunk_offset = req.GetExtentChunkOffset();
        msg->tx_length = req.GetExtentLength();
    }
    msg->io_flag = req.io_flag_;
}

// Must follow InitChunkIORequestMsg, whose memset would wipe both bytes.
void SetRouting(uint32_t priority, int32_t sub_queue_id, ChunkIORequestMsg* msg) {
    msg->header.SetLocalSubQueue(sub_queue_id);
    msg->header.SetPriority(static_cast<int>(priority));
}

}  // namespace

void BuildReadChunkIORequest(const SingleChunkIORequest& req, int32_t sub_queue_id,
                             ChunkIORequestMsg* msg) {
    network::InitChunkIORequestMsg(msg);
    FillFromShardRequest(req, network::kChunkIORead, msg);
    msg->has_lc = req.GetReqType() != 1 ? 1 : 0;
    msg->is_decode_in_ec = req.IsDecodeInEC() ? 1 : 0;
    SetRouting(req.priority_, sub_queue_id, msg);
}

void BuildReplicaAppendChunkIORequest(const ReplicaChunkIORequest& req,
                                      const LocalDiskAddress& target, int32_t sub_queue_id,
                                      ChunkIORequestMsg* msg) {
    network::InitChunkIORequestMsg(msg);
    msg->io_type = network::kChunkIOAppend;
    msg->chunk_id = req.chunk_id_;
    msg->disk_id = static_cast<uint32_t>(target.disk_id);
    msg->offset = req.offset_;
    msg->data_length = req.data_length_;
    msg->meta_length = req.meta_length_;
    msg->has_lc = 1;
    msg->chunk_size = req.chunk_size_;
    // An index of -1 goes out as 0xFFFFFFFF.
    msg->shard_idx = static_cast<uint32_t>(req.shard_idx_);
    msg->shard_ver = target.shard_ver;
    msg->io_flag = req.io_flag_;
    SetRouting(req.priority_, sub_queue_id, msg);
}

void BuildECAppendChunkIORequest(const SingleChunkIORequest& req, int32_t sub_queue_id,
                                 ChunkIORequestMsg* msg) {
    network::InitChunkIORequestMsg(msg);
    FillFromShardRequest(req, network::kChunkIOAppend, msg);
    // Set for every kind, unlike a read; is_decode_in_ec stays 0 even when the record asks for
    // decoding.
    msg->has_lc = 1;
    SetRouting(req.priority_, sub_queue_id, msg);
}

common::IOSlice MakeAppendPayload(const common::IOSlice& data, const common::IOSlice& meta) {
    common::IOSlice payload(data);
    payload.append(meta);
    return payload;
}

bool TakeReadReply(const network::ChunkIOReply& reply, const common::IOSlice& payload,
                   bool erasure_coded, SingleChunkIORequest* req) {
    const int32_t ret = network::ChunkIOReplyResult(reply.ret_);
    if (ret == 0) {
        // Checked before the record is touched, so a refused reply leaves it unanswered and
        // unchanged.
        if (!network::ChunkIOReplyLengthsMatch(reply, payload.size())) return false;
        if (reply.data_length_ != 0 && (req->io_flag_ & network::kIOFlagSkipData) == 0)
            payload.append_to(&req->data_, reply.data_length_, 0);
        // The meta starts after the data even when the data was skipped: with lengths 4096 and 64
        // it is bytes 4096 to 4159 of the payload.
        if (reply.meta_length_ != 0)
            payload.append_to(&req->meta_, reply.meta_length_, reply.data_length_);
        // The record keeps the lengths it asked for, as over RPC: what the
        // shard answered is measured by the slices, and the engine judges
        // an answer longer than asked against them.
        if (erasure_coded) {
            req->cdmap_ver_ = reply.cdmap_ver_;
            if (req->GetReqType() == 3) req->SetExtentLength(reply.ex_length_);
        }
    }
    req->ret_ = ret;
    req->responded_ = true;
    return true;
}

// Does not set req->ret_; the caller has to use the returned result.
int32_t TakeECAppendReply(const network::ChunkIOReply& reply, SingleChunkIORequest* req) {
    req->cdmap_ver_ = reply.cdmap_ver_;
    req->responded_ = true;
    return network::ChunkIOReplyResult(reply.ret_);
}

}  // namespace moruk::tevo::store::cc
