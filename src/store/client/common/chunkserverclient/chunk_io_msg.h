// The header blocks of the data-path chunk messages: the chunk I/O request
// (message type 5, 124 bytes) and its reply (type 6, 80 bytes). Both start
// with the common message header and 10 zero bytes, the shape of a bodiless
// message; the chunk fields follow from byte 44. Packed, little-endian (the
// host order of every peer), with unaligned 64-bit fields: read and write
// them by member access or memcpy, never through a pointer to the field.
//
// The chunk-server client builds requests and reads replies; the simulated
// chunk servers read requests and write replies with the same definitions.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "network/messages/message.h"

namespace moruk::tevo::network {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the chunk messages are little-endian");

inline constexpr int kChunkIORequestType = 5;
inline constexpr int kChunkIOReplyType = 6;
inline constexpr uint16_t kChunkIORequestVersion = 2;
inline constexpr uint16_t kChunkIOReplyVersion = 1;

// io_type of the data path: the reverse of the RPC READ 1 / WRITE 2.
inline constexpr uint32_t kChunkIOAppend = 1;
inline constexpr uint32_t kChunkIORead = 2;

// The result of every failure to reach a chunk server ("connect fail").
inline constexpr int32_t kChunkConnectFail = -12308;

// io_flag bits the chunk client looks at.
inline constexpr uint64_t kIOFlagSkipData = 0x2;     // a read keeps the reply's data out
inline constexpr uint64_t kIOFlagBackground = 0x10;  // background I/O, only carried

struct __attribute__((packed)) ChunkIORequestMsg {
    Message header;
    uint8_t zero[10];
    uint32_t io_type;  // kChunkIOAppend or kChunkIORead
    uint64_t chunk_id;
    uint32_t disk_id;
    uint32_t offset;
    uint32_t data_length;
    uint32_t meta_length;
    uint64_t reserved;
    uint32_t has_lc;
    uint32_t chunk_size;
    uint32_t shard_idx;
    uint64_t shard_ver;
    uint32_t has_tx;
    uint32_t tx_chunk_offset;
    uint32_t tx_length;
    uint32_t is_decode_in_ec;
    uint64_t io_flag;
};

struct __attribute__((packed)) ChunkIOReply {
    Message header;
    uint8_t zero[10];
    uint32_t reserved1;  // not read by the client
    int32_t ret_;
    uint32_t data_length_;
    uint32_t meta_length_;
    uint64_t cdmap_ver_;
    uint32_t reserved2;  // the server's logical chunk size; not read by the client
    int32_t reserved3;   // the server's shard index, -1 for none; not read by the client
    uint32_t ex_length_;
};

static_assert(sizeof(ChunkIORequestMsg) == 124);
static_assert(offsetof(ChunkIORequestMsg, zero) == 34);
static_assert(offsetof(ChunkIORequestMsg, io_type) == 44);
static_assert(offsetof(ChunkIORequestMsg, chunk_id) == 48);
static_assert(offsetof(ChunkIORequestMsg, disk_id) == 56);
static_assert(offsetof(ChunkIORequestMsg, offset) == 60);
static_assert(offsetof(ChunkIORequestMsg, data_length) == 64);
static_assert(offsetof(ChunkIORequestMsg, meta_length) == 68);
static_assert(offsetof(ChunkIORequestMsg, reserved) == 72);
static_assert(offsetof(ChunkIORequestMsg, has_lc) == 80);
static_assert(offsetof(ChunkIORequestMsg, chunk_size) == 84);
static_assert(offsetof(ChunkIORequestMsg, shard_idx) == 88);
static_assert(offsetof(ChunkIORequestMsg, shard_ver) == 92);
static_assert(offsetof(ChunkIORequestMsg, has_tx) == 100);
static_assert(offsetof(ChunkIORequestMsg, tx_chunk_offset) == 104);
static_assert(offsetof(ChunkIORequestMsg, tx_length) == 108);
static_assert(offsetof(ChunkIORequestMsg, is_decode_in_ec) == 112);
static_assert(offsetof(ChunkIORequestMsg, io_flag) == 116);

static_assert(sizeof(ChunkIOReply) == 80);
static_assert(offsetof(ChunkIOReply, zero) == 34);
static_assert(offsetof(ChunkIOReply, reserved1) == 44);
static_assert(offsetof(ChunkIOReply, ret_) == 48);
static_assert(offsetof(ChunkIOReply, data_length_) == 52);
static_assert(offsetof(ChunkIOReply, meta_length_) == 56);
static_assert(offsetof(ChunkIOReply, cdmap_ver_) == 60);
static_assert(offsetof(ChunkIOReply, reserved2) == 68);
static_assert(offsetof(ChunkIOReply, reserved3) == 72);
static_assert(offsetof(ChunkIOReply, ex_length_) == 76);

// A request block with every byte zero but magic, version 2 and type 5.
void InitChunkIORequestMsg(ChunkIORequestMsg* msg);

// The reply the client makes up when a request failed in the transport
// (not sent, timed out, connection lost): magic, version 1, type 6, result
// -12308, bytes 72 to 75 all ones, every other byte 0.
void MakeChunkIOFailureReply(ChunkIOReply* reply);

// Copies a received reply block into *reply; false, with *reply untouched,
// when the block is not exactly 80 bytes (it is then no reply of this format).
bool ReadChunkIOReply(const iovec& block, ChunkIOReply* reply);

// The reply's result as the client stores it: a positive code negated, 0
// and negative codes kept.
constexpr int32_t ChunkIOReplyResult(int32_t ret) { return ret > 0 ? -ret : ret; }

// Whether a read reply's data and meta lengths add up to the received
// payload; added in 64 bits, so no sum can wrap past the check.
constexpr bool ChunkIOReplyLengthsMatch(const ChunkIOReply& reply, uint64_t payload_length) {
    return uint64_t{reply.data_length_} + uint64_t{reply.meta_length_} == payload_length;
}

}  // namespace moruk::tevo::network
