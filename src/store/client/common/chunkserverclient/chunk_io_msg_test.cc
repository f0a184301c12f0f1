// Golden blocks of the chunk-I/O messages. The expected bytes are written by
// offset, independently of the structs, so a layout slip shows as a byte diff.
#include "store/client/common/chunkserverclient/chunk_io_msg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_io_codec.h"

namespace moruk::tevo::store::cc {
namespace {

using network::ChunkIOReply;
using network::ChunkIORequestMsg;
using Bytes = std::vector<uint8_t>;

// Writes the low width bytes of v, lowest first, so Put(b, 0, 2, 0xB59E) stores 9E then B5.
// Through at(), a field that runs past the block throws instead of writing out of bounds.
void Put(Bytes& b, size_t off, size_t width, uint64_t v) {
    for (size_t i = 0; i < width; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A request block as the wire has it: magic, version 2, type 5, priority,
// sub-queue; every chunk field given by offset.
struct Field {
    size_t off;
    size_t width;
    uint64_t value;
};
// Bytes not named by a field stay 0, so comparing whole blocks also catches a builder that writes
// something it should not. The fields go in last and in order, so a later entry wins over an
// earlier one at the same offset.
Bytes Request(uint8_t priority, uint8_t sub_queue, const std::vector<Field>& fields) {
    Bytes b(124, 0);
    Put(b, 0, 2, 0xB59E);
    Put(b, 10, 2, 2);
    Put(b, 13, 1, 5);
    Put(b, 14, 1, priority);
    Put(b, 16, 1, sub_queue);
    for (const Field& f : fields) Put(b, f.off, f.width, f.value);
    return b;
}

// Copies the object's raw bytes. The message structs are packed, so there is no padding with
// undefined content to upset a comparison.
Bytes BytesOf(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    return Bytes(c, c + n);
}

// The shard both reads and EC appends below describe.
void FillShard(SingleChunkIORequest* r) {
    r->chunk_id_ = 0x0300000000000005ull;
    r->address_.disk_id = 0x11223344;
    r->address_.shard_ver = 0x0102030405060708ull;
    // The builders send the record's own shard_idx_, not this one, so each test sets shard_idx_
    // itself and lists offset 88 on its own.
    r->address_.shard_idx = 2;
    r->offset_ = 4096;
    r->data_length_ = 8192;
    r->meta_length_ = 128;
    r->chunk_size_ = 0x10000;
    r->priority_ = 7;
}

// FillShard's fields as the block carries them, then the given ones.
std::vector<Field> ShardFields(std::initializer_list<Field> more) {
    // Offset and width of each field in the packed request. The values differ from one another, so
    // two swapped fields cannot cancel out.
    std::vector<Field> f = {{48, 8, 0x0300000000000005ull},
                            {56, 4, 0x11223344},
                            {60, 4, 4096},
                            {64, 4, 8192},
                            {68, 4, 128},
                            {84, 4, 0x10000},
                            {92, 8, 0x0102030405060708ull}};
    f.insert(f.end(), more);
    return f;
}

// The record is the base type, whose kind must be 1 for this block to match: offset 80 (has_lc) is
// not listed and so has to be 0. The replica index goes out as 0xFFFFFFFF.
TEST(ChunkIORequestMsgTest, ReplicaReadHasNoLogicalChunkInfoAndCarriesTheBackgroundFlag) {
    SingleChunkIORequest r;
    FillShard(&r);
    r.shard_idx_ = kReplicaShardIdx;
    r.io_flag_ = network::kIOFlagBackground;
    ChunkIORequestMsg msg;
    BuildReadChunkIORequest(r, 3, &msg);
    EXPECT_EQ(BytesOf(&msg, sizeof(msg)),
              Request(7, 3, ShardFields({{44, 4, 2}, {88, 4, 0xFFFFFFFF}, {116, 8, 0x10}})));
}

TEST(ChunkIORequestMsgTest, ErasureCodedReadOfKindThreeWithDecode) {
    ECSingleChunkIORequest r;
    FillShard(&r);
    r.shard_idx_ = 2;
    r.req_type_ = 3;
    r.extent_chunk_offset_ = 0x123456;
    r.extent_length_ = 0x789;
    r.decode_in_ec_ = true;
    // Bit 63 is set along with 0x10 and 0x2, so a flag cut to 32 bits anywhere on the way would
    // show. The skip-data bit is sent too, although the client also acts on it when the reply
    // comes.
    r.io_flag_ = 0x8000000000000012ull;
    ChunkIORequestMsg msg;
    // 255 is the largest sub-queue that fits the header byte; the death test below covers 256.
    BuildReadChunkIORequest(r, 255, &msg);
    EXPECT_EQ(BytesOf(&msg, sizeof(msg)), Request(7, 255,
                                                  ShardFields({{44, 4, 2},
                                                               {80, 4, 1},
                                                               {88, 4, 2},
                                                               {100, 4, 1},
                                                               {104, 4, 0x123456},
                                                               {108, 4, 0x789},
                                                               {112, 4, 1},
                                                               {116, 8, 0x8000000000000012ull}})));
}

TEST(ChunkIORequestMsgTest, ReplicaAppendGoesToTheTargetShardWithoutShardIndex) {
    ReplicaChunkIORequest r;
    r.chunk_id_ = 0x02FFFFFFFFFFFFFFull;
    r.offset_ = 8192;
    r.data_length_ = 4096;
    r.meta_length_ = 64;
    // 8192 + 4096 = 12288, the value expected at offset 84.
    r.chunk_size_ = r.offset_ + r.data_length_;
    r.io_flag_ = network::kIOFlagBackground;
    r.priority_ = 5;
    LocalDiskAddress target;
    target.disk_id = 9;
    target.shard_ver = 77;
    target.shard_idx = 1;  // not sent: replicas carry no shard index
    ChunkIORequestMsg msg;
    BuildReplicaAppendChunkIORequest(r, target, 4, &msg);
    // The disk and shard version come from target, not from the record. Offsets 100 to 112 are not
    // listed, so the extent fields and the decode flag must be 0 for a replica append.
    EXPECT_EQ(BytesOf(&msg, sizeof(msg)), Request(5, 4,
                                                  {{44, 4, 1},
                                                   {48, 8, 0x02FFFFFFFFFFFFFFull},
                                                   {56, 4, 9},
                                                   {60, 4, 8192},
                                                   {64, 4, 4096},
                                                   {68, 4, 64},
                                                   {80, 4, 1},
                                                   {84, 4, 12288},
                                                   {88, 4, 0xFFFFFFFF},
                                                   {92, 8, 77},
                                                   {116, 8, 0x10}}));
}

// Kind 2 carries no extent even when the record holds one; kind 3 does. An
// append never asks the server to decode.
TEST(ChunkIORequestMsgTest, ErasureCodedAppendsOfKindsTwoAndThree) {
    struct Case {
        uint8_t kind;
        uint32_t has_tx;
        uint32_t tx_offset;
        uint32_t tx_length;
    };
    // Both cases fill the record with the same extent, so the difference at offsets 100 to 108 can
    // come from the kind alone.
    for (const Case c : {Case{2, 0, 0, 0}, Case{3, 1, 0x4000, 0x800}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        ECSingleChunkIORequest r;
        FillShard(&r);
        r.op_ = OP_APPEND;
        r.shard_idx_ = 4;
        r.req_type_ = c.kind;
        r.extent_chunk_offset_ = 0x4000;
        r.extent_length_ = 0x800;
        // Set on purpose: offset 112 is missing from the expected fields, so the block matches
        // only if the append builder leaves the flag out.
        r.decode_in_ec_ = true;
        ChunkIORequestMsg msg;
        BuildECAppendChunkIORequest(r, 0, &msg);
        EXPECT_EQ(BytesOf(&msg, sizeof(msg)), Request(7, 0,
                                                      ShardFields({{44, 4, 1},
                                                                   {80, 4, 1},
                                                                   {88, 4, 4},
                                                                   {100, 4, c.has_tx},
                                                                   {104, 4, c.tx_offset},
                                                                   {108, 4, c.tx_length}})));
    }
}

// The payload is the data then the meta, shared with the record's slices:
// its length (the header's data length once sent) is data + meta.
TEST(ChunkIORequestMsgTest, AppendPayloadIsDataThenMetaWithoutCopying) {
    SingleChunkIORequest r;
    r.data_.append(std::string(4096, 'd'));
    r.meta_.append(std::string(64, 'm'));
    r.data_length_ = 4096;
    r.meta_length_ = 64;
    // Counted after the record's own slices exist, so a change can only come from building the
    // payload.
    const uint64_t blocks = common::IOSlice::block_count();
    const common::IOSlice payload = MakeAppendPayload(*r.GetWritebuff(), *r.GetWritemeta());
    EXPECT_EQ(common::IOSlice::block_count(), blocks) << "no block made, so no byte copied";
    EXPECT_EQ(payload.size(), uint64_t{r.data_length_} + r.meta_length_);
    EXPECT_EQ(payload.to_string(), std::string(4096, 'd') + std::string(64, 'm'));
    EXPECT_EQ(r.data_.size(), 4096u) << "the record keeps its slices";

    // An empty meta adds nothing, and the payload is then just the 4096 data bytes.
    const common::IOSlice empty_meta = MakeAppendPayload(r.data_, common::IOSlice());
    EXPECT_EQ(empty_meta.size(), 4096u);
}

// Every builder's block passes the network layer's header check as it stands.
TEST(ChunkIORequestMsgTest, BuiltBlocksPassTheHeaderCheck) {
    ChunkIORequestMsg msg;
    // The fill makes leftover bytes visible: a builder that relied on a cleared block would leave
    // 0xAA in the header. The later builders reuse the same block and so start from the previous
    // one's content.
    std::memset(static_cast<void*>(&msg), 0xAA, sizeof(msg));
    BuildReplicaAppendChunkIORequest(ReplicaChunkIORequest(), LocalDiskAddress(), 0, &msg);
    EXPECT_EQ(network::CheckHeader(iovec{&msg, sizeof(msg)}), 0);
    BuildReadChunkIORequest(SingleChunkIORequest(), 0, &msg);
    EXPECT_EQ(network::CheckHeader(iovec{&msg, sizeof(msg)}), 0);
    BuildECAppendChunkIORequest(ECSingleChunkIORequest(), 0, &msg);
    EXPECT_EQ(network::CheckHeader(iovec{&msg, sizeof(msg)}), 0);
    EXPECT_EQ(msg.header.header_len, 0) << "the network layer writes the length when it sends";
}

// Death tests match their pattern against stderr only, so the child sends its stdout there before
// the setter stops it. The flush comes first, so text already buffered still goes to the old
// stdout. This runs in the child process and leaves the parent's stdout as it was.
void SendStopReportToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Priority and sub-queue go through the header's setters, which stop the
// process for a value that does not fit one byte.
TEST(ChunkIORequestMsgDeathTest, PriorityOrSubQueueBeyondOneByteStops) {
    SingleChunkIORequest r;
    // 256 is the first value that needs a second byte. The sub-queue of 0 is set before the
    // priority and passes, so the priority check is the one that stops the child.
    r.priority_ = 256;
    ChunkIORequestMsg msg;
    EXPECT_EXIT(
        {
            SendStopReportToStderr();
            BuildReadChunkIORequest(r, 0, &msg);
        },
        testing::KilledBySignal(SIGKILL), "pri >= 0 && pri <= UINT8_MAX");
    // Back to a valid priority, so that only the sub-queue of 256 can stop the second child.
    r.priority_ = 0;
    EXPECT_EXIT(
        {
            SendStopReportToStderr();
            BuildECAppendChunkIORequest(r, 256, &msg);
        },
        testing::KilledBySignal(SIGKILL), "sub >= 0 && sub <= UINT8_MAX");
}

// Reply blocks by offset.
Bytes Reply(int32_t ret, uint32_t data_len, uint32_t meta_len, uint64_t cdmap_ver,
            uint32_t ex_len) {
    // The three fields the client does not read, at offsets 44, 68 and 72, get nonzero values, so
    // a member read from the wrong place would pick up something odd rather than a harmless 0.
    Bytes b(80, 0);
    Put(b, 0, 2, 0xB59E);
    Put(b, 10, 2, 1);
    Put(b, 13, 1, 6);
    Put(b, 44, 4, 0xAAAAAAAA);  // not read by the client
    // The cast keeps the two's complement bits: -12308 becomes 0xFFFFCFEC, on the wire EC CF FF
    // FF.
    Put(b, 48, 4, static_cast<uint32_t>(ret));
    Put(b, 52, 4, data_len);
    Put(b, 56, 4, meta_len);
    Put(b, 60, 8, cdmap_ver);
    Put(b, 68, 4, 0x2000);
    Put(b, 72, 4, 0xFFFFFFFF);
    Put(b, 76, 4, ex_len);
    return b;
}

// Takes a non-const reference because iov_base is a plain void pointer. The check is EXPECT_TRUE
// since gtest's ASSERT macros cannot be used in a function that returns a value.
ChunkIOReply Parse(Bytes& b) {
    ChunkIOReply reply;
    EXPECT_TRUE(network::ReadChunkIOReply(iovec{b.data(), b.size()}, &reply));
    return reply;
}

TEST(ChunkIOReplyTest, FailureReplyByteForByte) {
    ChunkIOReply reply;
    // Starts from a dirty block, so the test also shows that the bytes not set by name are really
    // cleared.
    std::memset(static_cast<void*>(&reply), 0x5A, sizeof(reply));
    network::MakeChunkIOFailureReply(&reply);
    Bytes want(80, 0);
    Put(want, 0, 2, 0xB59E);
    Put(want, 10, 2, 1);
    Put(want, 13, 1, 6);
    Put(want, 48, 4, static_cast<uint32_t>(-12308));
    Put(want, 72, 4, 0xFFFFFFFF);
    EXPECT_EQ(BytesOf(&reply, sizeof(reply)), want);
}

TEST(ChunkIOReplyTest, OnlyAnEightyByteBlockIsAReply) {
    Bytes b = Reply(0, 0, 0, 0, 0);
    ChunkIOReply reply;
    // Gives the reply known content, so the comparison after the loop can prove that no refused
    // block wrote to it.
    network::MakeChunkIOFailureReply(&reply);
    const Bytes before = BytesOf(&reply, sizeof(reply));
    // 79 and 81 are the sizes next to the right one, 44 is where the chunk fields begin, and 124
    // is the size of a request block.
    for (size_t len : {0, 44, 79, 81, 124}) {
        Bytes other(len, 0);
        EXPECT_FALSE(network::ReadChunkIOReply(iovec{other.data(), other.size()}, &reply)) << len;
    }
    // The length is right here, so only the null check can refuse it.
    EXPECT_FALSE(network::ReadChunkIOReply(iovec{nullptr, 80}, &reply));
    EXPECT_EQ(BytesOf(&reply, sizeof(reply)), before) << "a refused block leaves the reply alone";
    EXPECT_TRUE(network::ReadChunkIOReply(iovec{b.data(), b.size()}, &reply));
    EXPECT_EQ(reply.header.type, 6);
}

TEST(ChunkIOReplyTest, ResultSignAndFieldsAtTheirOffsets) {
    struct Case {
        int32_t wire;
        int32_t stored;
    };
    // Positive codes change sign, and 0 and negative codes pass through: 12301 and -12301 both end
    // up as -12301.
    for (const Case c : {Case{12301, -12301}, Case{-12301, -12301}, Case{0, 0}, Case{1, -1}}) {
        // Lengths 1 and 2 and extent 3 differ, so reading one member in place of another fails the
        // test.
        Bytes b = Reply(c.wire, 1, 2, 0x1122334455667788ull, 3);
        const ChunkIOReply reply = Parse(b);
        EXPECT_EQ(network::ChunkIOReplyResult(reply.ret_), c.stored) << c.wire;
        EXPECT_EQ(reply.data_length_, 1u);
        EXPECT_EQ(reply.meta_length_, 2u);
        EXPECT_EQ(reply.cdmap_ver_, 0x1122334455667788ull);
        EXPECT_EQ(reply.ex_length_, 3u);
    }
}

// Different letters for data and meta make a split at the wrong byte show in the content, not only
// in the sizes.
common::IOSlice Payload(uint32_t data_len, uint32_t meta_len) {
    common::IOSlice p;
    p.append(std::string(data_len, 'D'));
    p.append(std::string(meta_len, 'M'));
    return p;
}

TEST(ChunkIOReplyTest, ReadReplySplitsThePayloadIntoDataAndMeta) {
    Bytes b = Reply(0, 4096, 64, 42, 0);
    const ChunkIOReply reply = Parse(b);
    const common::IOSlice payload = Payload(4096, 64);

    SingleChunkIORequest r;
    // Taken after the payload is built, so only blocks made by TakeReadReply itself would move the
    // count.
    const uint64_t blocks = common::IOSlice::block_count();
    ASSERT_TRUE(TakeReadReply(reply, payload, false, &r));
    EXPECT_EQ(common::IOSlice::block_count(), blocks) << "taken by reference";
    EXPECT_EQ(r.data_.to_string(), std::string(4096, 'D'));
    EXPECT_EQ(r.meta_.to_string(), std::string(64, 'M'));
    EXPECT_EQ(r.ret_, 0);
    EXPECT_TRUE(r.responded_);
    EXPECT_EQ(r.cdmap_ver_, 0u) << "a replica read does not take the map version";

    SingleChunkIORequest skip;
    // Skipping drops the data from the record but not from the payload, so the lengths must still
    // add up to 4160 bytes.
    skip.io_flag_ = network::kIOFlagSkipData;
    ASSERT_TRUE(TakeReadReply(reply, payload, false, &skip));
    EXPECT_TRUE(skip.data_.empty());
    EXPECT_EQ(skip.meta_.to_string(), std::string(64, 'M')) << "meta from offset 4096";
}

// The asked lengths stay: the engine holds the slices against them.
TEST(ChunkIOReplyTest, ErasureCodedReadTakesVersionAndExtentAndKeepsTheAskedLengths) {
    Bytes b = Reply(0, 4096, 64, 42, 512);
    const ChunkIOReply reply = Parse(b);
    for (uint8_t kind : {2, 3}) {
        ECSingleChunkIORequest r;
        r.req_type_ = kind;
        // Asking for 1 byte and receiving 4096 makes an overwritten length visible.
        r.data_length_ = 1;
        r.meta_length_ = 1;
        ASSERT_TRUE(TakeReadReply(reply, Payload(4096, 64), true, &r));
        EXPECT_EQ(r.data_length_, 1u);
        EXPECT_EQ(r.meta_length_, 1u);
        EXPECT_EQ(r.data_.size(), 4096u);
        EXPECT_EQ(r.meta_.size(), 64u);
        EXPECT_EQ(r.cdmap_ver_, 42u);
        // The reply carries 512 for both kinds, but only kind 3 stores it; kind 2 keeps the
        // record's initial 0.
        EXPECT_EQ(r.GetExtentLength(), kind == 3 ? 512u : 0u) << static_cast<int>(kind);
    }
    // The base record ignores an extent length.
    SingleChunkIORequest plain;
    // TakeReadReply calls this setter through a base pointer, so the erasure-coded record has to
    // override it for the 512 above to be stored.
    plain.SetExtentLength(512);
    EXPECT_EQ(plain.GetExtentLength(), 0u);
}

// A failed read is not length-checked and leaves the record's data alone.
TEST(ChunkIOReplyTest, FailedReadTakesOnlyTheResult) {
    // The lengths claim 4160 bytes while the payload passed below is empty. A successful reply
    // like this would be refused, but a nonzero result skips the check and the call returns true.
    Bytes b = Reply(12102, 4096, 64, 42, 0);
    const ChunkIOReply reply = Parse(b);
    ECSingleChunkIORequest r;
    r.req_type_ = 3;
    r.data_length_ = 10;
    // A preset version shows that the failed read leaves it alone, unlike an erasure-coded append.
    r.cdmap_ver_ = 5;
    ASSERT_TRUE(TakeReadReply(reply, common::IOSlice(), true, &r));
    EXPECT_EQ(r.ret_, -12102);
    EXPECT_TRUE(r.responded_);
    EXPECT_TRUE(r.data_.empty());
    EXPECT_EQ(r.data_length_, 10u);
    EXPECT_EQ(r.cdmap_ver_, 5u);
}

// Lengths are added in 64 bits: 0xFFFFFFFF + 0x41 wraps to 0x40 in 32, which
// would match a 64-byte payload.
TEST(ChunkIOReplyTest, LengthsThatDoNotAddUpAreNoReply) {
    struct Case {
        uint32_t data_len;
        uint32_t meta_len;
        uint32_t payload_data;
        uint32_t payload_meta;
    };
    // The first case sums to 0x100000040 against a payload of 64 bytes. The other two claim 4160
    // bytes and receive 4159 and 4161, one byte off on either side.
    for (const Case c :
         {Case{0xFFFFFFFFu, 0x41, 0, 0x40}, Case{4096, 64, 4096, 63}, Case{4096, 64, 4096, 65}}) {
        Bytes b = Reply(0, c.data_len, c.meta_len, 42, 0);
        const ChunkIOReply reply = Parse(b);
        const common::IOSlice payload = Payload(c.payload_data, c.payload_meta);
        EXPECT_FALSE(network::ChunkIOReplyLengthsMatch(reply, payload.size()));
        ECSingleChunkIORequest r;
        EXPECT_FALSE(TakeReadReply(reply, payload, true, &r));
        // Not even the answered flag is set, so the caller can tell a refused reply from a read
        // that failed with a result.
        EXPECT_FALSE(r.responded_);
        EXPECT_TRUE(r.data_.empty());
        EXPECT_TRUE(r.meta_.empty());
        EXPECT_EQ(r.cdmap_ver_, 0u);
    }
}

TEST(ChunkIOReplyTest, ErasureCodedAppendTakesVersionWhateverTheResult) {
    Bytes ok = Reply(0, 0, 0, 9, 0);
    SingleChunkIORequest a;
    EXPECT_EQ(TakeECAppendReply(Parse(ok), &a), 0);
    EXPECT_EQ(a.cdmap_ver_, 9u);
    EXPECT_TRUE(a.responded_);

    ChunkIOReply failed;
    network::MakeChunkIOFailureReply(&failed);
    SingleChunkIORequest f;
    // The preset 3 must be replaced: the made-up failure reply has 0 in its version field, and an
    // append takes that field whatever the result.
    f.cdmap_ver_ = 3;
    EXPECT_EQ(TakeECAppendReply(failed, &f), -12308);
    EXPECT_EQ(f.cdmap_ver_, 0u) << "a connection failure reports version 0";
    EXPECT_TRUE(f.responded_);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
