// Hooks between the call and connection layers and the stream layer.
#pragma once

#include <cstdint>
#include <vector>

#include "brpc/details/socket.h"
#include "brpc/stream.h"
#include "brpc/streaming_rpc_meta.pb.h"

namespace brpc::details {

// A STRM frame arrived on s (event thread).
void ProcessStreamFrame(const SocketPtr& s, butil::IOBuf* meta, butil::IOBuf* body);
// Sends a PRPC answer (packed in *frame) to a call that carried the peer's
// stream remote_id, inside one DATA frame for that stream; from is the
// accepting stream, or -1 when none was accepted.
int SendStreamResponse(const SocketPtr& s, int64_t remote_id, int64_t from, butil::IOBuf* frame);
// Client side (channel.cpp): the first message on a caller's stream, the
// PRPC answer to its call.
void ProcessStreamResponse(const SocketPtr& s, StreamId id, butil::IOBuf* message);
// Resets the peer's stream remote_id on s (a stream it accepted for a call
// that has ended here).
void SendStreamRst(const SocketPtr& s, int64_t remote_id);
// The connection broke: its streams close.
void OnStreamsSocketFailed(const std::vector<uint64_t>& stream_ids);

// The settings a call carries for its local stream.
void FillStreamSettings(StreamId id, StreamSettings* settings);
// Binds a local stream to its peer on s. Data delivery stays held until
// StreamStartDelivery, so the first callback follows the creating call.
void StreamConnect(StreamId id, const SocketPtr& s, const StreamSettings& remote);
// Server side: bound at accept, frames held until the response is out.
void StreamBind(StreamId id, const SocketPtr& s, const StreamSettings& remote, bool open);
void StreamOpenWrites(StreamId id);
void StreamStartDelivery(StreamId id);
// Client: the next DATA message on the stream is its call's answer.
void StreamAwaitResponse(StreamId id);
// The creating call failed: the stream closes.
void StreamAbort(StreamId id);

}  // namespace brpc::details
