// The chunk store messages on the wire: fixed byte strings that the chunk
// servers and the chunk master exchange, and the proto3 rules of the
// generated code (no presence for scalars, open enums, unknown fields kept,
// strict UTF-8 in strings, packed lists, map entries).
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto_checks.h"
#include "store/store_proto.h"

namespace {

using namespace moruk::tevo::test;
namespace pb = google::protobuf;

// Takes the name without its package, so "ChunkInfo" looks up "store.ChunkInfo". The caller owns
// the new message, and an unknown name gives a recorded failure and null.
std::unique_ptr<pb::Message> NewMessage(const std::string& name) {
    const pb::Descriptor* d =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("store." + name);
    EXPECT_NE(d, nullptr) << name;
    // EXPECT_NE lets the function run on, so this return is what keeps a null descriptor away from
    // the factory.
    if (d == nullptr) return nullptr;
    // The generated factory creates the compiled class and not a dynamic message, so the tests
    // exercise the generated parsing and writing code.
    return std::unique_ptr<pb::Message>(
        pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Each file is reached through one type declared in it. The tests that walk these files pick up
// new messages and fields without a change here.
const std::vector<const pb::FileDescriptor*>& Files() {
    static const std::vector<const pb::FileDescriptor*> files = {
        store::ChunkInfo::descriptor()->file(), store::ChunkDistributionMap::descriptor()->file(),
        store::ChunkMasterService::descriptor()->file(),
        store::ChunkServerService::descriptor()->file()};
    return files;
}

// A negative int32 or enum value is sign-extended to 64 bits before it is written as a varint.
// Seven bits fit in a byte, so -1 takes nine bytes of FF and a last 01. The macro is a string
// literal so that it joins the literals beside it.
#define NEG1 "FF FF FF FF FF FF FF FF FF 01"

// One wire case: `text` (text format) is the message and `canonical` the
// bytes it encodes to; those bytes and each of `inputs` (other orders,
// repeats, the other packing) decode to the same message, which encodes to
// `canonical` again.
struct WireCase {
    // The message name without its package, as NewMessage expects it.
    const char* type;
    const char* text;
    const char* canonical;
    // Rows with three values leave this empty, and then only the canonical bytes are decoded.
    std::vector<const char*> inputs = {};
};

// A field starts with its number times 8 plus the wire type, as a varint. 62 is 98, or 12 * 8 + 2:
// field 12, length-delimited. 8A 01 is 10 + 1 * 128 = 138, or 17 * 8 + 2: field 17, which needs
// two bytes because the value is above 127. Values work the same way, low seven bits first: 80 20
// is 32 * 128 = 4096, and C5 5E is 69 + 94 * 128 = 12101.
const std::vector<WireCase>& WireCases() {
    // A scalar or enum equal to zero is not written, so "type: START" and "type: FOR_WAL" encode
    // to nothing, while a sub-message that is present but empty still takes its tag and a length
    // of 0. Canonical bytes have the fields in number order. Entries of a repeated field keep
    // their own order and their duplicates, as the two equal chunks with id 7 show.
    static const std::vector<WireCase> cases = {
        // Chunk I/O: every request carries lc and is_client; lc with both
        // values 0 is field 12 with length 0.
        {"ChunkIORequest", "lc {}", "62 00"},
        {"ChunkIORequest", "is_client: true lc {}", "50 01 62 00"},
        {"ChunkIORequest",
         "chunk_id: 1 type: READ disk_id: 2 offset: 3 data_length: 4 meta_length: 5 shard_ver: 6"
         " is_client: true is_decode_in_ec: true lc { chunk_size: 7 shard_idx: 1 } io_flag: 8",
         "08 01 18 01 20 02 28 03 30 04 38 05 48 06 50 01 58 01 62 04 08 07 10 01 78 08"},
        {"ChunkIORequest",
         "chunk_id: 1 type: WRITE disk_id: 2 data_length: 4096 meta_length: 64 shard_ver: 6"
         " is_client: true lc { chunk_size: 4096 shard_idx: 2 }"
         " tx { chunk_offset: 8192 length: 4096 } io_flag: 1",
         "08 01 18 02 20 02 30 80 20 38 40 48 06 50 01 62 05 08 80 20 10 02"
         " 6A 06 08 80 40 10 80 20 78 01"},
        // A sparse read: one entry of field 17 per range, each after 8A 01;
        // a range at offset 0 carries its length only.
        {"ChunkIORequest",
         "chunk_id: 1 type: SPARSE_READ disk_id: 2 shard_ver: 6 is_client: true"
         " is_decode_in_ec: true lc { shard_idx: 1 } io_flag: 3"
         " read_segs { length: 9 } read_segs { offset: 4096 length: 512 }",
         "08 01 18 0A 20 02 48 06 50 01 58 01 62 02 10 01 78 03"
         " 8A 01 02 10 09 8A 01 06 08 80 20 10 80 04"},
        // A query of shard 0: lc present and empty.
        {"ChunkIORequest", "chunk_id: 1 type: QUERY disk_id: 2 shard_ver: 6 is_client: true lc {}",
         "08 01 18 04 20 02 48 06 50 01 62 00"},
        {"ChunkIORequest", "txn_param {}", "82 01 00"},
        {"ChunkIORequest", "pgver_check {}", "72 00"},
        {"ChunkIORequest", "type: SPARSE_READ", "18 0A"},
        {"ChunkIORequest", "type: START", ""},
        {"ChunkIORequest", "type: 11", "18 0B"},
        {"ChunkIOResponse", "r: 12101 cdmap_ver: 5", "08 C5 5E 28 05"},
        {"ChunkIOResponse", "is_sealed: true lc { chunk_size: 100 }", "30 01 3A 02 08 64"},
        {"ChunkIOResponse", "data_length: 4096 meta_length: 64 ex_length: 4096",
         "10 80 20 18 40 20 80 20"},
        // Copy, listing, sub-operations, recovery and checksum.
        {"DupChunkResponse", "r: -1", "08 " NEG1},
        {"CalcChkSumRequest",
         "disk_id: 1 chunk_id: 2",
         "08 01 10 02",
         {"10 02 08 01", "08 07 08 01 10 02"}},
        {"ListChunkRequest", "pgver_check {}", "2A 00"},
        {"ListChunkRequest", "", ""},
        {"ListChunkRequest",
         "pgver_check { pg_id: 1 pg_ver: 2 }",
         "2A 04 08 01 10 02",
         {"2A 02 08 01 2A 02 10 02"}},
        {"ChunkNodeInfo", "is_sealed: true", "20 01"},
        {"ListChunkResponse", "chunks { chunk_id: 7 } chunks { chunk_id: 7 }",
         "12 02 08 07 12 02 08 07"},
        {"ListChunkResponse",
         "r: 1 chunks { chunk_id: 2 } chunks { chunk_id: 1 } left: 3",
         "08 01 12 02 08 02 12 02 08 01 18 03",
         {"12 02 08 02 18 03 08 01 12 02 08 01"}},
        {"ECSubWriteRequest", "txn_param {}", "52 00"},
        {"PasteChunkRequest", "txn_param {}", "3A 00"},
        {"RecovFinishRequest", "txn_param {}", "22 00"},
        {"SealTxnParams", "uuid: \"\\377\\000\"", "0A 02 FF 00"},
        // Administration, partitions and devices.
        {"AdminCmdRequest", "message: \"echo\" disk_id: 1 disk_status: true",
         "0A 04 65 63 68 6F 10 01 18 01"},
        {"DeviceInfo", "pt_infos { name: \"a\" } pt_infos { type: FOR_DATA }",
         "0A 03 22 01 61 0A 02 08 02"},
        {"CreatePartitionRequest", "type: FOR_WAL", ""},
        {"CreatePartitionRequest", "type: FOR_DATA", "28 02"},
        {"CreatePartitionRequest", "type: 7", "28 07"},
        {"CreatePartitionRequest", "type: -1", "28 " NEG1},
        {"PartitionInfo", "type: 3", "08 03"},
        {"DataDeviceInfo", "disk_id: 5 meta_range {}", "28 05 3A 00"},
        // The distribution map.
        {"ShardInfo", "vdisk_id: 7 shard_idx: 0 shard_gen: 300", "08 07 18 AC 02"},
        {"PoolProtectInfo", "protect_level {}", "12 00"},
        {"ProtectLevelInfo", "folding_size: -1", "50 " NEG1},
        {"ChunkProtectGroup", "pg_id: 16777221", "08 85 80 80 08"},
        {"ChunkProtectGroup", "pg_status: 9", "20 09"},
        {"ChunkProtectGroup",
         "init_set { vdisk_id: 1 } init_set { vdisk_id: 2 shard_idx: 1 } auth_set { shard_idx: 1 }",
         "2A 02 08 01 2A 04 08 02 10 01 32 02 10 01"},
        {"PoolInfo", "pool_type: 9", "20 09"},
        {"PoolInfo",
         "pool_id: 1 protect_table { protect_level { protect_policy: PROTECT_POLICY_REP"
         " data_shard_cnt: 1 parity_shard_cnt: 2 } } comp_uint_size: 4096",
         "08 01 5A 08 12 06 18 02 20 01 28 02 70 80 20"},
        {"VDiskInfo", "vdisk_id: 1 io_address: \"a\"", "08 01 1A 01 61"},
        {"ChunkDistributionMap", "cdmap_ver: 9 pool {}", "08 09 12 00"},
        // The client calls: a map request from this system never carries
        // pool_cdmap_ver.
        {"ChunkDistributionMapRequest", "pool_id: 3", "10 03"},
        {"ChunkDistributionMapResponse", "r: 12203 cdmap { cdmap_ver: 2 }", "08 AB 5F 22 02 08 02"},
        {"ChunkAllocRequest", "pool_cdmap_ver: 9 pool_id: 3 chunk_cnt: 4", "08 09 10 03 18 04"},
        {"ChunkAllocResponse",
         "r: 12208 chunk_id: [1, 2, 3]",
         "08 B0 5F 12 03 01 02 03",
         {"08 B0 5F 10 01 10 02 10 03"}},
        {"PoolCapacityRequest", "", ""},
        {"PoolCapacityRequest", "pool_ids: 7", "0A 01 07"},
        {"PoolCapacityRequest",
         "pool_ids: [7, 7, 300]",
         "0A 04 07 07 AC 02",
         {"08 07 08 07 08 AC 02"}},
        {"ClusterInfoResponse", "wwn: \"ab\"", "12 02 61 62"},
        {"AskChunkMasterResponse", "success: true cdmap_info { pool_id: 3 cdmap_ver: 10 }",
         "08 01 12 04 08 03 10 0A"},
        // The stored records: pg_fsm_table is packed, and both unpacked and
        // mixed forms read to the same list.
        {"DBPGInfo",
         "pg_fsm_table: [1, 2, 3]",
         "2A 03 01 02 03",
         {"28 01 28 02 28 03", "28 01 2A 02 02 03"}},
        {"DBPGInfo", "", ""},
        {"DBShardInfo", "shard_gen: 300", "30 AC 02"},
        {"DBCDMapInfo", "pool_info {}", "12 00"},
        {"PGChunkIDSentry", "pg_id: 1 chunk_id_sentry: 2", "08 01 18 02"},
        // Disk side.
        {"RegisterDiskRequest", "disk_type: TYPE_SMR", "40 04"},
        {"RegisterDiskRequest", "disk_type: TYPE_NVME_SSD", ""},
        {"RegisterDiskRequest", "disk_type: 7", "40 07"},
        {"HeartbeatRequest", "register_info { disk_id: 1 }", "32 02 20 01"},
        {"HeartbeatRequest", "disk_info {}", "0A 00"},
        {"BootstrapRequest", "register_info {}", "32 00"},
        {"ChunkMasterAgentResponse", "r: -1", "08 " NEG1},
        {"ChunkMasterAgentRequest", "r: 4294967295", "08 FF FF FF FF 0F"},
        {"VDiskCheckDownInfo", "session_id: 1 vdisk_id: 2", "08 01 10 02"},
        // All acks before all versions; interleaved input keeps each list's order.
        {"BatchHeartbeatAck",
         "ack { disk_id: 1 } ack { disk_id: 3 } cdmap_info { pool_id: 2 }",
         "0A 02 08 01 0A 02 08 03 12 02 08 02",
         {"0A 02 08 01 12 02 08 02 0A 02 08 03"}},
        {"BatchBootstrapAck",
         "ack {} ack {} cdmap_info { pool_id: 2 } cdmap_info { pool_id: 2 }",
         "0A 00 0A 00 12 02 08 02 12 02 08 02",
         {"12 02 08 02 0A 00 12 02 08 02 0A 00"}},
        // Statistics: fields from 16 on take two-byte tags.
        {"DiskInfoCount", "p99_info {}", "7A 00"},
        {"DiskInfoCount", "small_max_info {}", "FA 01 00"},
        {"DiskInfoCount", "backend_read { iops: 1 }", "9A 02 02 10 01"},
        {"DiskInfoCount", "diskid: 1 recov_write_rate: 2", "08 01 A0 01 02"},
        {"PGInfoCount", "wr_num_iops_4K_total: 1", "20 01"},
        {"PGInfoCount", "rd_num_iops_4K_total: 1", "70 01"},
        {"PGInfoCount", "rd_num_iops_32K_total: 1", "88 01 01"},
        {"PGInfoCount", "rd_num_iops_greater_1M_total: 1", "B8 01 01"},
        {"DiskSmartLog", "temp_sensor_1: -1", "90 01 " NEG1},
        {"DiskSmartLog", "temp_sensor_8: -1", "C8 01 " NEG1},
        {"DiskSmartLog", "media_errors: \"7\"", "72 01 37"},
        {"DiskSmartLog", "thm_temp2_total_time: 1", "E8 01 01"},
        {"ChunkMasterInfoCountResponse", "delay_internal: -1", "10 " NEG1},
        {"ChunkMasterInfoCountRequest",
         "pg_infos { pgid: 1 } pg_infos { pgid: 3 } disk_infos { diskid: 2 }",
         "0A 02 08 01 0A 02 08 03 12 02 08 02",
         {"0A 02 08 01 12 02 08 02 0A 02 08 03"}},
        {"ConnectionInfosRequest", "host_ip: 1 conns { conn: 2 } conns { dst_port: 80 }",
         "08 01 12 02 08 02 12 02 28 50"},
        // Scrub results: a map entry carries key and value even when both are
        // empty; an entry without them reads as key 0 with an empty value.
        {"ChunkScrubResult",
         "shards_results { key: 0 value {} }",
         "22 04 08 00 12 00",
         {"22 02 12 00", "22 00"}},
        {"ChunkScrubResult", "", ""},
        {"ScrubResultPushRequest",
         "count: 1 pg_id: 2 scrub_results { key: 5 value { chunk_id: 5 } }",
         "08 01 10 02 1A 06 08 05 12 02 08 05"},
        {"ChunkShardScrubResult", "shard_idx: -1", "18 " NEG1},
        {"ChunkShardScrubResult", "chksum_info {}", "32 00"},
        {"ChunkShardScrubResult", "valid: true", "08 01"},
        // Store types.
        {"ChunkInfo", "chunk_id: 1 length: 2 location_idx: 3", "08 01 10 02 18 03"},
        {"ChunkInfo", "", ""},
    };
    return cases;
}

TEST(StoreWire, EncodeDecodeReencode) {
    for (const WireCase& c : WireCases()) {
        // Many rows share a type, so the trace adds the text to tell which one failed.
        SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
        auto built = NewMessage(c.type);
        ASSERT_NE(built, nullptr);
        // Fails on a misspelt field or enum name in the row itself, before any bytes are compared.
        ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, built.get()));
        const std::string canonical = Unhex(c.canonical);
        ExpectWire(*built, canonical);
        for (const char* input : c.inputs) {
            SCOPED_TRACE(input);
            // These inputs show how repeats are resolved. In 08 07 08 01 10 02 field 1 comes twice
            // and the later 1 replaces the 7. In 2A 02 08 01 2A 02 10 02 sub-message 5 comes twice
            // and the halves merge into one with pg_id 1 and pg_ver 2.
            auto parsed = Parse(*built, Unhex(input));
            ASSERT_NE(parsed, nullptr);
            EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *built))
                << parsed->ShortDebugString();
            // The parsed message keeps no trace of the order or packing it arrived in, so it must
            // encode to the canonical bytes and not to its input.
            EXPECT_EQ(Hex(Serialize(*parsed)), Hex(canonical));
        }
    }
}

TEST(StoreWire, MessagesWithNothingSetWriteNothing) {
    for (const pb::FileDescriptor* file : Files()) ExpectEmptyMessagesWriteNothing(file);
}

// Open enums: an undeclared number is kept as it came and written back.
TEST(StoreWire, UndeclaredEnumNumbersAreKept) {
    store::ChunkProtectGroup group;
    // 20 is field 4 as a varint, and 9 is the value.
    ASSERT_TRUE(group.ParseFromString(Unhex("20 09")));
    EXPECT_EQ(group.pg_status(), 9);
    // Proves that 9 really is undeclared. If the enum later gained that number, this line would
    // fail and show that the case needs another value.
    EXPECT_FALSE(store::ChunkProtectGroupStatus_IsValid(group.pg_status()));
    store::PoolInfo pool;
    ASSERT_TRUE(pool.ParseFromString(Unhex("20 09")));
    EXPECT_EQ(pool.pool_type(), 9);
    store::ChunkIORequest request;
    ASSERT_TRUE(request.ParseFromString(Unhex("18 0B")));
    EXPECT_EQ(request.type(), 11);
    store::CreatePartitionRequest partition;
    ASSERT_TRUE(partition.ParseFromString(Unhex("28 " NEG1)));
    // The ten-byte varint is cut back to 32 bits on reading, which gives -1 again.
    EXPECT_EQ(partition.type(), -1);
    store::RegisterDiskRequest disk;
    ASSERT_TRUE(disk.ParseFromString(Unhex("40 07")));
    EXPECT_EQ(disk.disk_type(), 7);
    // The value must sit in the field itself. A closed enum, as in proto2, would move an
    // undeclared number to the unknown fields, and the getter would then return the default.
    for (const pb::Message* m :
         std::initializer_list<const pb::Message*>{&group, &pool, &request, &partition, &disk})
        EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0) << m->GetTypeName();
}

// Fields a message does not declare (numbers left out, or a declared number
// with another wire type) survive a parse and are written after the declared
// fields.
TEST(StoreWire, UnknownFieldsAreKeptAndWrittenLast) {
    struct Case {
        const char* type;
        const char* input;
        const char* output;
    };
    // In 1A 01 61 22 01 62 field 3 holds "a" and field 4 holds "b". Only 4 is declared, so it is
    // written first and 3 follows. Several unknown fields keep the order they arrived in, as 20 01
    // 28 02 does behind 10 03. The last row has its unknown field 15 inside the pool, and there it
    // stays within the pool's own bytes and does not move to the end of the outer message.
    const Case cases[] = {
        {"PoolProtectInfo", "08 05 12 00", "12 00 08 05"},
        {"PoolProtectInfo", "0A 01 61 12 00", "12 00 0A 01 61"},
        {"DeletePartitionRequest", "1A 01 61 22 01 62", "22 01 62 1A 01 61"},
        {"PGChunkIDSentry", "10 05 08 01", "08 01 10 05"},
        {"HeartbeatRequest", "20 01 28 02 10 03", "10 03 20 01 28 02"},
        {"PasteChunkResponse", "10 05 08 01", "08 01 10 05"},
        {"DupChunkResponse", "0A 01 00", "0A 01 00"},
        {"ChunkIORequest", "A0 01 01 08 01", "08 01 A0 01 01"},
        {"ChunkDistributionMap", "12 02 78 01 08 09", "08 09 12 02 78 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.input);
        auto m = NewMessage(c.type);
        ASSERT_TRUE(m->ParseFromString(Unhex(c.input)));
        // The expected text goes through Unhex and Hex so that both sides have the same letter
        // case and spacing.
        EXPECT_EQ(Hex(Serialize(*m)), Hex(Unhex(c.output)));
    }
    store::DeletePartitionRequest del;
    ASSERT_TRUE(del.ParseFromString(Unhex("1A 01 61 22 01 62")));
    // The value comes from field 4. The "a" under number 3 must not end up in name, although both
    // are length-delimited.
    EXPECT_EQ(del.name(), "b");
    const pb::UnknownFieldSet& unknown = del.GetReflection()->GetUnknownFields(del);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 3);
    EXPECT_EQ(unknown.field(0).length_delimited(), "a");

    store::PoolProtectInfo protect;
    ASSERT_TRUE(protect.ParseFromString(Unhex("08 05 12 00")));
    // The unknown number 1 in front does not disturb the declared field after it.
    EXPECT_EQ(protect.protect_level_size(), 1);
    ASSERT_EQ(protect.GetReflection()->GetUnknownFields(protect).field_count(), 1);
    EXPECT_EQ(protect.GetReflection()->GetUnknownFields(protect).field(0).varint(), 5u);

    store::DupChunkResponse dup;
    ASSERT_TRUE(dup.ParseFromString(Unhex("0A 01 00")));
    // Field 1 is declared as a varint but came length-delimited. The bytes are kept as an unknown
    // field, r stays at its default, and the parse still succeeds.
    EXPECT_EQ(dup.r(), 0);
}

// Collects what the protobuf runtime logs while it lives.
class ProtobufLog {
public:
    ProtobufLog() { previous_ = pb::SetLogHandler(&Record); }
    ~ProtobufLog() {
        pb::SetLogHandler(previous_);
        // The text outlives the object, so it is cleared here for the next instance to start
        // empty.
        text().clear();
    }
    // The handler is a plain function pointer with no room for an object, so the text has to be
    // static and is shared by all instances.
    static std::string& text() {
        static std::string t;
        return t;
    }

private:
    // Level, file and line are dropped, since the tests look only for field names in the message.
    static void Record(pb::LogLevel, const char*, int, const std::string& message) {
        text() += message + "\n";
    }
    pb::LogHandler* previous_;
};

// Writes the tag of a field as a varint, for field numbers taken from a descriptor. For field 17
// with wire type 2 the value is 138: the loop writes 8A and leaves 1, so the result is 8A 01.
// Numbers up to 15 give a value below 128 and a single byte.
std::string Tag(int number, int wire_type) {
    std::string out;
    uint32_t v = static_cast<uint32_t>(number) << 3 | wire_type;
    while (v >= 0x80) {
        // The cast keeps the low eight bits: seven bits of the value, with the top bit set to say
        // that more bytes follow.
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

// Every string field must hold UTF-8: one that does not fails the parse of
// its message and of every message around it, and the runtime names the
// field. Bytes fields take anything.
TEST(StoreWire, InvalidUtf8InAStringFieldFailsTheParse) {
    // A length of 1 and the byte FF, which no UTF-8 text can contain. Put behind a tag it forms a
    // complete field, so a failed parse is due to the content and not to truncated input.
    const std::string bad = "\x01\xff";
    int strings = 0;
    int bytes = 0;
    for (const pb::FileDescriptor* file : Files()) {
        // Walks top-level messages only, which suits NewMessage because it adds nothing but the
        // package to the name.
        for (int i = 0; i < file->message_type_count(); ++i) {
            const pb::Descriptor* d = file->message_type(i);
            for (int j = 0; j < d->field_count(); ++j) {
                const pb::FieldDescriptor* f = d->field(j);
                if (f->type() != pb::FieldDescriptor::TYPE_STRING &&
                    f->type() != pb::FieldDescriptor::TYPE_BYTES)
                    continue;
                SCOPED_TRACE(f->full_name());
                auto m = NewMessage(d->name());
                // Created anew for each field, so a name logged for an earlier field cannot
                // satisfy the search below.
                ProtobufLog log;
                // Wire type 2 is right for strings and bytes alike, and also for one entry of a
                // repeated field.
                const bool parsed = m->ParseFromString(Tag(f->number(), 2) + bad);
                if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
                    EXPECT_TRUE(parsed);
                    ++bytes;
                    continue;
                }
                EXPECT_FALSE(parsed);
                // The quotes make the match exact. Without them a field name could be found inside
                // a longer one that begins the same way.
                EXPECT_NE(ProtobufLog::text().find("'" + f->full_name() + "'"), std::string::npos)
                    << ProtobufLog::text();
                ++strings;
            }
        }
    }
    // The exact counts show that the loop reached the fields at all. They also have to be updated
    // when a string or bytes field is added, removed or changed from one kind to the other.
    EXPECT_EQ(strings, 52);
    EXPECT_EQ(bytes, 1);  // SealTxnParams.uuid

    // Deep inside: a vdisk address in a map in a map answer.
    ProtobufLog quiet;
    // Field 3 with length 1 and the bad byte FF. The lines below wrap these three bytes in further
    // messages.
    const std::string vdisk = "1A 01 FF";
    EXPECT_FALSE(store::VDiskInfo().ParseFromString(Unhex(vdisk)));
    // Each layer puts a tag and a length in front, so the lengths grow by two: 3 for the vdisk, 5
    // for the message around it, and 7 when the map itself sits in a response.
    EXPECT_FALSE(store::ChunkDistributionMap().ParseFromString(Unhex("22 05 0A 03 " + vdisk)));
    EXPECT_FALSE(
        store::ChunkDistributionMapResponse().ParseFromString(Unhex("22 07 22 05 0A 03 " + vdisk)));
    EXPECT_FALSE(store::PoolListResponse().ParseFromString(Unhex("12 03 1A 01 FF")));
    // The field after the bad string is valid, but it does not save the parse.
    EXPECT_FALSE(store::AdminCmdRequest().ParseFromString(Unhex("0A 01 FF 10 01")));
    EXPECT_FALSE(store::BatchRegisterDiskAck().ParseFromString(Unhex("0A 03 2A 01 FF")));
    // The string here is media_errors, field 14, two levels down: length 1 in a message of 3 bytes
    // in a message of 5.
    EXPECT_FALSE(store::SmartInfoCountRequest().ParseFromString(Unhex("0A 05 1A 03 72 01 FF")));

    // Writing such a string names the field too, and writes the bytes as they are.
    ProtobufLog::text().clear();
    store::AdminCmdRequest admin;
    // The setter does not check the text, so the bad byte stays unnoticed until the message is
    // written.
    admin.set_message("\xff");
    // Writing and reading differ here: the writer logs the problem and still produces output,
    // which the reader then refuses. A sender therefore cannot take a successful write as proof
    // that its strings are valid.
    EXPECT_EQ(Hex(admin.SerializeAsString()), "0a 01 ff");
    EXPECT_NE(ProtobufLog::text().find("store.AdminCmdRequest.message"), std::string::npos)
        << ProtobufLog::text();
}

TEST(StoreWire, MapKeepsTheLaterValueOfARepeatedKey) {
    store::ChunkScrubResult chunk;
    // Two entries for key 1: the first has an empty value, the second one with disk_id 7. A map
    // field looks like a repeated message on the wire, so duplicates are legal input and the size
    // has to come out as 1.
    ASSERT_TRUE(chunk.ParseFromString(Unhex("22 04 08 01 12 00 22 06 08 01 12 02 10 07")));
    ASSERT_EQ(chunk.shards_results_size(), 1);
    EXPECT_EQ(chunk.shards_results().at(1).disk_id(), 7u);

    store::ScrubResultPushRequest push;
    // Keys 5, 6 and 5 again, with chunk_id 1 and then 2 under key 5. The entry for 6 in between
    // must survive, and the repeats need not be next to each other.
    ASSERT_TRUE(push.ParseFromString(
        Unhex("1A 06 08 05 12 02 08 01 1A 04 08 06 12 00 1A 06 08 05 12 02 08 02")));
    ASSERT_EQ(push.scrub_results_size(), 2);
    EXPECT_EQ(push.scrub_results().at(5).chunk_id(), 2u);
    EXPECT_EQ(push.scrub_results().count(6), 1u);
}

TEST(StoreWire, MapEntriesComeOutInKeyOrderWhenDeterministic) {
    // The index operator alone inserts an entry with an empty value. The keys go in as 9, 300, 2,
    // so neither insertion order nor its reverse gives the expected output.
    store::ScrubResultPushRequest push;
    (*push.mutable_scrub_results())[9];
    (*push.mutable_scrub_results())[300];
    (*push.mutable_scrub_results())[2];
    // The order is numeric: 2, 9, 300. The last entry is 5 bytes long and not 4, because 300 takes
    // two bytes, AC 02. Without the second argument no order may be relied on, since a map has
    // none of its own.
    EXPECT_EQ(Hex(Serialize(push, true)),
              Hex(Unhex("1A 04 08 02 12 00 1A 04 08 09 12 00 1A 05 08 AC 02 12 00")));
    // Any order parses back to the same map.
    auto parsed = Parse(push, Serialize(push));
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, push));

    store::ChunkScrubResult chunk;
    (*chunk.mutable_shards_results())[3].set_valid(true);
    (*chunk.mutable_shards_results())[1];
    // Key 1 comes first although 3 was inserted first. Its value is empty, and key 3 carries the
    // two bytes of valid.
    EXPECT_EQ(Hex(Serialize(chunk, true)), Hex(Unhex("22 04 08 01 12 00 22 06 08 03 12 02 08 01")));
}

// Sub-messages have presence: an absent one reads as the default instance.
TEST(StoreWire, AbsentSubMessagesReadAsDefaults) {
    store::ChunkDistributionMap map;
    ASSERT_TRUE(map.ParseFromString(Unhex("08 09")));
    EXPECT_FALSE(map.has_pool());
    // The getter returns the shared default instance and creates nothing, so reading an absent
    // pool leaves has_pool false.
    EXPECT_EQ(&map.pool(), &store::PoolInfo::default_instance());
    EXPECT_EQ(map.pool().pool_id(), 0u);
    // ParseFromString clears the message first, so the pool seen afterwards comes from 12 00
    // alone. A length of 0 is enough to make it present.
    ASSERT_TRUE(map.ParseFromString(Unhex("08 09 12 00")));
    EXPECT_TRUE(map.has_pool());

    store::ChunkIOResponse answer;
    ASSERT_TRUE(answer.ParseFromString(Unhex("08 05")));
    EXPECT_FALSE(answer.has_lc());
    // A field can be read through an absent sub-message without a check, but a 0 read this way
    // does not tell an absent lc from an empty one. Code that needs the difference has to ask
    // has_lc.
    EXPECT_EQ(answer.lc().chunk_size(), 0u);
    EXPECT_FALSE(answer.is_sealed());

    store::DBCDMapInfo stored;
    ASSERT_TRUE(stored.ParseFromString(Unhex("08 01")));
    EXPECT_FALSE(stored.has_pool_info());

    store::ChunkShardScrubResult shard;
    shard.set_disk_id(1);
    EXPECT_EQ(Hex(Serialize(shard)), "10 01");
    // Calling the mutable getter is enough to make the sub-message present, even if nothing is set
    // in it. The two bytes 32 00 then appear on the wire, so it must not be used for mere reading.
    shard.mutable_chksum_info();
    EXPECT_EQ(Hex(Serialize(shard)), "10 01 32 00");
}

// Proto3 merging: non-zero scalars and present sub-messages are taken,
// lists are appended after the target's own entries.
TEST(StoreWire, MergeTakesSetValuesAndAppendsLists) {
    store::PoolInfo target;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(
        "pool_id: 1 pool_name: \"a\" protect_table { protect_level { level: 1 } }", &target));
    store::PoolInfo source;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(
        "pool_ver: 2 protect_table { protect_level { level: 2 } }", &source));
    // The source leaves pool_id at 0 and pool_name empty, and neither touches the target. A merge
    // can therefore never set a scalar back to zero; that takes a clear or a full copy.
    target.MergeFrom(source);
    EXPECT_EQ(target.pool_id(), 1u);
    EXPECT_EQ(target.pool_name(), "a");
    EXPECT_EQ(target.pool_ver(), 2u);
    // The tables are not matched by position or level: the source's entry follows the target's own
    // as a second one.
    ASSERT_EQ(target.protect_table_size(), 2);
    EXPECT_EQ(target.protect_table(1).protect_level(0).level(), 2u);

    store::ChunkMasterInfoCountRequest report;
    report.add_pg_infos()->set_pgid(1);
    store::ChunkMasterInfoCountRequest more;
    more.add_pg_infos()->set_pgid(2);
    more.add_pg_infos()->set_pgid(3);
    // One entry plus two gives three, with the source's order kept, so pgid 2 lands at index 1 and
    // pgid 3 at index 2.
    report.MergeFrom(more);
    ASSERT_EQ(report.pg_infos_size(), 3);
    EXPECT_EQ(report.pg_infos(1).pgid(), 2u);
    EXPECT_EQ(report.pg_infos(2).pgid(), 3u);

    store::ChunkDistributionMap map;
    map.mutable_pool()->set_pool_id(4);
    store::ChunkDistributionMap update;
    update.mutable_pool()->set_chunk_size(8);
    // A singular sub-message is merged field by field and not replaced. The pool keeps pool_id 4
    // from the target and gains chunk_size 8 from the update, so merging a newer map over an older
    // one leaves old values wherever the newer has zeros.
    map.MergeFrom(update);
    EXPECT_EQ(map.pool().pool_id(), 4u);
    EXPECT_EQ(map.pool().chunk_size(), 8u);
}

}  // namespace
