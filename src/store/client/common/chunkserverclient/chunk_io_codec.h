// The chunk-I/O message blocks filled from the shard request records, and the
// replies taken back into them. Pure steps: no transport, no clock, no log.
#pragma once

#include <cstdint>

#include "common/buffer/ioslice.h"
#include "store/client/common/chunkserverclient/chunk_io_msg.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace moruk::tevo::store::cc {

// Each builder writes the whole 124-byte block: zero, magic, version 2, type
// 5, the chunk fields of its kind, then the request's priority (byte 14) and
// the sending thread's sub-queue (byte 16) through the header's setters, which
// stop the process for a value outside 0..255.

// A shard read, replicated (kind 1, no logical chunk info) or erasure coded.
void BuildReadChunkIORequest(const SingleChunkIORequest& req, int32_t sub_queue_id,
                             network::ChunkIORequestMsg* msg);
// One replica of a replica append; target is the replica's shard.
void BuildReplicaAppendChunkIORequest(const ReplicaChunkIORequest& req,
                                      const LocalDiskAddress& target, int32_t sub_queue_id,
                                      network::ChunkIORequestMsg* msg);
// One shard of an erasure-coded append.
void BuildECAppendChunkIORequest(const SingleChunkIORequest& req, int32_t sub_queue_id,
                                 network::ChunkIORequestMsg* msg);

// An append's payload: the data, then at once the meta, shared, not copied.
common::IOSlice MakeAppendPayload(const common::IOSlice& data, const common::IOSlice& meta);

// Takes a read reply into its record. A successful reply's data and meta
// lengths must add up to the payload: otherwise nothing is taken and false
// comes back (the reply breaks the format; the caller decides what fails).
// On success (result 0) the data (unless io_flag bit 0x2) and the meta are
// appended to the record by reference; an erasure-coded read also takes the
// map version and, for kind 3, the extent length. The record's data and meta
// lengths stay those it asked for. Every read
// then gets the result (a positive code negated) and the answered flag.
bool TakeReadReply(const network::ChunkIOReply& reply, const common::IOSlice& payload,
                   bool erasure_coded, SingleChunkIORequest* req);

// An erasure-coded append's reply, whatever its result: the map version and
// the answered flag. Returns the result as the append completes with it.
int32_t TakeECAppendReply(const network::ChunkIOReply& reply, SingleChunkIORequest* req);

}  // namespace moruk::tevo::store::cc
