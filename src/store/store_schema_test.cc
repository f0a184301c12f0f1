// The chunk store schemas as the peers' descriptors have them: every field of
// every message (number, name, type, label, packing) in declaration order,
// every enum value, the file headers and the services' method order. A
// wrong number or type here silently breaks every chunk master and chunk
// server peer.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto_checks.h"
#include "store/store_proto.h"

namespace {

using namespace moruk::tevo::test;
namespace pb = google::protobuf;

// How a field is labelled: singular, repeated (messages, strings), repeated
// and packed (numbers), or a map (its entry type is listed as a message).
enum Label { kOne, kRep, kPacked, kMap };

// One expected field, a row of the tables below. Rows are aggregates filled by position, so the
// member order here is the order inside the braces: {2, "chunk_id", "uint64", kPacked} gives
// number, name, type and label.
struct Field {
    int number;
    // Points at the text without owning it. The tables hand over string literals, which live as
    // long as the program; a pointer into a temporary string would dangle once the table function
    // returned.
    const char* name;
    const char* type;  // scalar type name, or the full name of a message or enum
    // Left out in a row for a singular field, which then takes kOne. A repeated field listed
    // without its label fails the comparison in ExpectMessage.
    Label label = kOne;
};

// One expected message. Its name does not clash with protobuf's own Message class, since pb is a
// namespace alias that must be written out, not a using-directive.
struct Message {
    const char* name;  // full name
    // Declaration order, not number order, is what ExpectMessage walks: field i of the descriptor
    // is held against element i. An empty list stands for a message without fields, such as
    // store.PoolListRequest.
    std::vector<Field> fields;
};

// One .proto file: the descriptor built into the program next to the rows it must match.
// ExpectFile compares the two, and the header test reuses the rows through Names.
struct File {
    const pb::FileDescriptor* descriptor;
    // A map field adds one more row: its entry message, placed directly after the message that
    // holds the map. ExpectFile flattens the descriptor in the same order, so a row put elsewhere
    // shifts the comparison of those after it.
    std::vector<Message> messages;  // top-level messages in declaration order
};

std::string JsonName(const std::string& name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // toupper is undefined for negative values other than EOF, hence the unsigned char step
        // where char is signed. A digit passes through unchanged and still uses up the flag, so in
        // "4K" the K stays as written.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Gives the type in the form the tables use: a full name such as "store.PoolInfo" for messages and
// enums, the keyword such as "uint32" for scalars.
std::string TypeOf(const pb::FieldDescriptor* f) {
    // The specific cases come first, since type_name() would say just "message" or "enum" for
    // these. Both accessors return null when the field is of another kind, which is what lets the
    // function fall through.
    if (f->message_type()) return f->message_type()->full_name();
    if (f->enum_type()) return f->enum_type()->full_name();
    return f->type_name();
}

// The order of the tests matters: a map field is also a repeated message field, and a packed one
// is also repeated. Asking is_repeated() first would turn both into kRep.
Label LabelOf(const pb::FieldDescriptor* f) {
    if (f->is_map()) return kMap;
    if (f->is_packed()) return kPacked;
    return f->is_repeated() ? kRep : kOne;
}

// One message against its row: the same fields in the same order, and
// nothing a plain proto3 field would not have.
void ExpectMessage(const pb::Descriptor* d, const Message& want) {
    SCOPED_TRACE(want.name);
    ASSERT_EQ(d->full_name(), want.name);
    // Must be fatal: the loop below indexes want.fields by the descriptor's count, and with more
    // fields in the descriptor than in the row it would read past the end of the vector.
    ASSERT_EQ(d->field_count(), static_cast<int>(want.fields.size()));
    // Also catches a proto3 field marked optional, which protobuf represents by a oneof made up
    // for that one field.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    // The numbers some messages skip are not declared reserved: store.PoolProtectInfo starts at 2
    // and store.PGChunkIDSentry goes from 1 to 3, yet both must report none.
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // Map entries, nested in their map's message, are the only nested types.
    EXPECT_EQ(d->options().map_entry(), d->containing_type() != nullptr);
    // Builds the one set of options allowed, empty or just map_entry, and compares serialized
    // bytes. That way another option set on the message shows up without being named here.
    pb::MessageOptions options;
    if (d->options().map_entry()) options.set_map_entry(true);
    EXPECT_EQ(d->options().SerializeAsString(), options.SerializeAsString());
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        const Field& w = want.fields[i];
        SCOPED_TRACE(f->full_name());
        // The number is what identifies a field on the wire; the name does not travel in the
        // binary form but does appear in JSON and text.
        EXPECT_EQ(f->number(), w.number);
        EXPECT_EQ(f->name(), w.name);
        EXPECT_EQ(TypeOf(f), w.type);
        EXPECT_EQ(LabelOf(f), w.label);
        // Empty bytes mean that no option is set, an explicit packed included, so the packing seen
        // by LabelOf has to come from the proto3 default for repeated numbers.
        EXPECT_EQ(f->options().SerializeAsString(), "");
        EXPECT_EQ(f->json_name(), JsonName(f->name()));
        EXPECT_FALSE(f->has_default_value());
        EXPECT_EQ(f->containing_oneof(), nullptr);
        // Proto3: only singular message fields know whether they were set.
        EXPECT_EQ(f->has_presence(), !f->is_repeated() && f->message_type() != nullptr);
    }
}

// Every top-level message of the file in order, and under each the map
// entries its map fields declare (the only nested types of the schemas).
void ExpectFile(const File& file) {
    const pb::FileDescriptor* fd = file.descriptor;
    SCOPED_TRACE(fd->name());
    // Flattened list in the row order of File::messages: each top-level message, then its nested
    // ones. For chunk_master.proto that gives 39 top-level messages and 2 map entries, 41 in all.
    std::vector<const pb::Descriptor*> all;
    for (int i = 0; i < fd->message_type_count(); ++i) {
        all.push_back(fd->message_type(i));
        for (int j = 0; j < fd->message_type(i)->nested_type_count(); ++j)
            all.push_back(fd->message_type(i)->nested_type(j));
    }
    // Equal sizes are needed before the loop reads file.messages[i] for each descriptor. When this
    // fails, no message of the file is compared, so a missing or surplus row hides the other
    // differences.
    ASSERT_EQ(all.size(), file.messages.size());
    for (size_t i = 0; i < all.size(); ++i) ExpectMessage(all[i], file.messages[i]);
}

const char* const kLevelSet = "store.DiskPxxCount";
const char* const kIOStat = "store.IOStat";

// Builds the 23 rows of store.PGInfoCount: three plain fields, ten write counters numbered 4 to 13
// and ten read counters numbered 14 to 23.
std::vector<Field> PGInfoCountFields() {
    std::vector<Field> f = {
        {1, "pgid", "uint32"}, {2, "pool_version", "uint64"}, {3, "num_bytes_total", "uint64"}};
    // The order of the array fixes the numbers: entry i becomes field 4 + i, so
    // "wr_num_iops_4K_total" is 4 and "wr_num_iops_greater_1M_total" is 13. The rows keep pointers
    // to these literals.
    static const char* const kWrite[] = {"wr_num_iops_4K_total",   "wr_num_iops_8K_total",
                                         "wr_num_iops_16K_total",  "wr_num_iops_32K_total",
                                         "wr_num_iops_64K_total",  "wr_num_iops_128K_total",
                                         "wr_num_iops_256K_total", "wr_num_iops_512K_total",
                                         "wr_num_iops_1M_total",   "wr_num_iops_greater_1M_total"};
    static const char* const kRead[] = {"rd_num_iops_4K_total",   "rd_num_iops_8K_total",
                                        "rd_num_iops_16K_total",  "rd_num_iops_32K_total",
                                        "rd_num_iops_64K_total",  "rd_num_iops_128K_total",
                                        "rd_num_iops_256K_total", "rd_num_iops_512K_total",
                                        "rd_num_iops_1M_total",   "rd_num_iops_greater_1M_total"};
    // The bound 10 is the length of both arrays and has to follow them if a size class is added.
    // The read fields would then need a new base too, since they start right behind the writes.
    for (int i = 0; i < 10; ++i) f.push_back({4 + i, kWrite[i], "uint64"});
    // Reads continue at 14, the number after the last write, with the same size classes in the
    // same order: a write counter's read twin is ten higher, such as 6 and 16 for 16K.
    for (int i = 0; i < 10; ++i) f.push_back({14 + i, kRead[i], "uint64"});
    return f;
}

// Builds the 29 rows of store.DiskSmartLog: 1 to 17 are written out, 18 to 25 come from the sensor
// loop and 26 to 29 follow singly.
std::vector<Field> DiskSmartLogFields() {
    // The types change within the block: 6 to 15 are strings, the rest uint32. A number in place
    // of one of these strings would use another wire type.
    std::vector<Field> f = {
        {1, "critical_warning", "uint32"},     {2, "temperature", "uint32"},
        {3, "avail_spare", "uint32"},          {4, "spare_thresh", "uint32"},
        {5, "percent_used", "uint32"},         {6, "data_units_read", "string"},
        {7, "data_units_written", "string"},   {8, "host_reads", "string"},
        {9, "host_writes", "string"},          {10, "ctrl_busy_time", "string"},
        {11, "power_cycles", "string"},        {12, "power_on_hours", "string"},
        {13, "unsafe_shutdowns", "string"},    {14, "media_errors", "string"},
        {15, "num_err_log_entries", "string"}, {16, "warning_temp_time", "uint32"},
        {17, "critical_comp_time", "uint32"}};
    static const char* const kSensors[] = {"temp_sensor_1", "temp_sensor_2", "temp_sensor_3",
                                           "temp_sensor_4", "temp_sensor_5", "temp_sensor_6",
                                           "temp_sensor_7", "temp_sensor_8"};
    // n counts from 1 like the sensor names, so n = 1 gives number 18 with kSensors[0] and n = 8
    // gives 25 with kSensors[7]. These are int32, the only signed fields of the message.
    for (int n = 1; n <= 8; ++n) f.push_back({17 + n, kSensors[n - 1], "int32"});
    f.push_back({26, "thm_temp1_trans_count", "uint32"});
    f.push_back({27, "thm_temp2_trans_count", "uint32"});
    f.push_back({28, "thm_temp1_total_time", "uint32"});
    f.push_back({29, "thm_temp2_total_time", "uint32"});
    return f;
}

// The smallest table, with one message; the file's seven enums are checked in tests further down.
// Plain store:: reaches the generated types here because this unnamed namespace lies outside
// moruk::tevo, whose own store namespace would otherwise be found first.
File StoreTypeFile() {
    return {
        store::ChunkInfo::descriptor()->file(),
        {{"store.ChunkInfo",
          {{1, "chunk_id", "uint64"}, {2, "length", "uint32"}, {3, "location_idx", "uint32"}}}}};
}

// Expected rows of chunk_distribution_map.proto, from which ChunkMasterService also takes several
// of its request and response types. Some details differ from what a neighbouring row suggests:
// store.PoolProtectInfo has no field 1, store.PGChunkIDSentry has no field 2, and the capacities
// are uint32 in store.PoolInfo but uint64 in store.PoolCapInfo.
File DistributionMapFile() {
    return {
        store::ChunkDistributionMap::descriptor()->file(),
        {
            // The map.
            {"store.VDiskInfo",
             {{1, "vdisk_id", "uint32"},
              {2, "session_id", "uint64"},
              {3, "io_address", "string"},
              {4, "cma_address", "string"}}},
            {"store.VDiskSet", {{1, "vdisks_set", "store.VDiskInfo", kRep}}},
            {"store.ShardInfo",
             {{1, "vdisk_id", "uint32"}, {2, "shard_idx", "uint32"}, {3, "shard_gen", "uint64"}}},
            {"store.ChunkProtectGroup",
             {{1, "pg_id", "uint32"},
              {2, "cur_protect_idx", "uint32"},
              {3, "new_protect_idx", "uint32"},
              {4, "pg_status", "store.ChunkProtectGroupStatus"},
              {5, "init_set", "store.ShardInfo", kRep},
              {6, "auth_set", "store.ShardInfo", kRep},
              {7, "recovery_set", "store.ShardInfo", kRep},
              {8, "migration_set", "store.ShardInfo", kRep},
              {9, "pg_gen", "uint32"}}},
            {"store.PoolProtectInfo", {{2, "protect_level", "store.ProtectLevelInfo", kRep}}},
            {"store.ProtectLevelInfo",
             {{1, "level", "uint32"},
              {2, "wr_policy", "store.WritePolicy"},
              {3, "protect_policy", "store.ProtectPolicy"},
              {4, "data_shard_cnt", "uint32"},
              {5, "parity_shard_cnt", "uint32"},
              {6, "min_shard_cnt", "uint32"},
              {7, "stripe_unit_size", "uint32"},
              {8, "degrade_shard_cnt", "uint32"},
              {9, "ec_type", "store.ECType"},
              {10, "folding_size", "int32"}}},
            {"store.PoolInfo",
             {{1, "pool_id", "uint32"},
              {2, "pool_ver", "uint64"},
              {3, "pool_name", "string"},
              {4, "pool_type", "store.PoolSLAType"},
              {5, "chunk_size", "uint32"},
              {6, "available_capacity", "uint32"},
              {7, "total_capacity", "uint32"},
              {8, "total_pg_cnt", "uint32"},
              {9, "avail_pg_cnt", "uint32"},
              {10, "uncertain_read_flag", "uint32"},
              {11, "protect_table", "store.PoolProtectInfo", kRep},
              {12, "topo_id", "uint32"},
              {13, "comp_alg", "uint32"},
              {14, "comp_uint_size", "uint32"}}},
            {"store.ChunkProtectGroupSet", {{1, "pgs", "store.ChunkProtectGroup", kRep}}},
            {"store.ChunkDistributionMap",
             {{1, "cdmap_ver", "uint64"},
              {2, "pool", "store.PoolInfo"},
              {3, "pgs_set", "store.ChunkProtectGroupSet"},
              {4, "vdisks_set", "store.VDiskSet"}}},
            // The client calls that carry maps and pools.
            {"store.ChunkDistributionMapResponse",
             {{1, "r", "int32"},
              {2, "req_pool_cdmap_ver", "uint64"},
              {3, "is_incremental", "bool"},
              {4, "cdmap", "store.ChunkDistributionMap"}}},
            {"store.ChunkDistributionMapRequest",
             {{1, "pool_cdmap_ver", "uint64"}, {2, "pool_id", "uint32"}}},
            {"store.ChunkAllocRequest",
             {{1, "pool_cdmap_ver", "uint64"},
              {2, "pool_id", "uint32"},
              {3, "chunk_cnt", "uint32"}}},
            {"store.ChunkAllocResponse",
             {{1, "r", "int32"},
              {2, "chunk_id", "uint64", kPacked},
              {3, "cdmap_rsp", "store.ChunkDistributionMapResponse"}}},
            {"store.PoolListRequest", {}},
            {"store.PoolListResponse",
             {{1, "r", "int32"}, {2, "pool_infos", "store.PoolInfo", kRep}}},
            {"store.PoolCapInfo",
             {{1, "pool_id", "uint32"},
              {2, "available_capacity", "uint64"},
              {3, "total_capacity", "uint64"},
              {4, "topo_id", "uint32"}}},
            {"store.PoolCapacityRequest", {{1, "pool_ids", "uint32", kPacked}}},
            {"store.PoolCapacityResponse",
             {{1, "r", "int32"},
              {2, "available_cluster_capacity", "uint64"},
              {3, "total_cluster_capacity", "uint64"},
              {4, "pool_cap_infos", "store.PoolCapInfo", kRep}}},
            {"store.ClusterInfoRequest", {}},
            {"store.ClusterInfoResponse", {{1, "r", "int32"}, {2, "wwn", "string"}}},
            // The chunk master's stored records.
            {"store.DBShardInfo",
             {{1, "vdisk_id", "uint32"},
              {2, "shard_fsm", "uint32"},
              {3, "shard_pos", "uint32"},
              {4, "protect_idx", "uint32"},
              {5, "pg_gen", "uint32"},
              {6, "shard_gen", "uint64"}}},
            {"store.DBPGInfo",
             {{1, "pg_id", "uint32"},
              {2, "pg_gen", "uint32"},
              {3, "cur_protect_idx", "uint32"},
              {4, "new_protect_idx", "uint32"},
              {5, "pg_fsm_table", "uint32", kPacked},
              {6, "init_set", "store.DBShardInfo", kRep},
              {7, "recovery_set", "store.DBShardInfo", kRep},
              {8, "migration_set", "store.DBShardInfo", kRep}}},
            {"store.DBCDMapInfo",
             {{1, "cdmap_ver", "uint64"},
              {2, "pool_info", "store.PoolInfo"},
              {3, "pgs_set", "store.DBPGInfo", kRep}}},
            {"store.PGChunkIDSentry", {{1, "pg_id", "uint32"}, {3, "chunk_id_sentry", "uint64"}}},
            {"store.PoolChunkIDSentry",
             {{1, "all_chunk_id_sentry", "store.PGChunkIDSentry", kRep},
              {2, "pool_ver", "uint64"}}},
        }};
}

// Expected rows of chunk_master.proto. A row cannot be derived from a similar message: disk_id is
// uint32 in store.ChunkDiskInfo but uint64 in store.RegisterDiskRequest and store.HeartbeatAck,
// and store.HeartbeatRequest jumps from field 3 to 6.
File ChunkMasterFile() {
    // Rows of store.DiskInfoCount, placed in the table below by name. Numbers 1 to 35 have no gap;
    // the seven fields at 13 to 19 come back with a small_ prefix at 25 to 31, each twelve higher,
    // such as p99_info at 15 and small_p99_info at 27.
    std::vector<Field> disk_info_count = {{1, "diskid", "uint32"},
                                          {2, "total_capacity", "uint64"},
                                          {3, "used_capacity", "uint64"},
                                          {4, "cpu_rate", "uint32"},
                                          {5, "write_rate", "uint64"},
                                          {6, "write_iops", "uint32"},
                                          {7, "write_lat", "uint64"},
                                          {8, "write_op_length_avg", "uint64"},
                                          {9, "read_rate", "uint64"},
                                          {10, "read_iops", "uint32"},
                                          {11, "read_lat", "uint64"},
                                          {12, "read_op_length_avg", "uint64"},
                                          {13, "p9999_info", kLevelSet},
                                          {14, "p999_info", kLevelSet},
                                          {15, "p99_info", kLevelSet},
                                          {16, "p90_info", kLevelSet},
                                          {17, "p50_info", kLevelSet},
                                          {18, "avg_info", kLevelSet},
                                          {19, "max_info", kLevelSet},
                                          {20, "recov_write_rate", "uint64"},
                                          {21, "recov_write_iops", "uint32"},
                                          {22, "recov_read_rate", "uint64"},
                                          {23, "recov_read_iops", "uint32"},
                                          {24, "small_threshold", "uint32"},
                                          {25, "small_p9999_info", kLevelSet},
                                          {26, "small_p999_info", kLevelSet},
                                          {27, "small_p99_info", kLevelSet},
                                          {28, "small_p90_info", kLevelSet},
                                          {29, "small_p50_info", kLevelSet},
                                          {30, "small_avg_info", kLevelSet},
                                          {31, "small_max_info", kLevelSet},
                                          {32, "streamfs_write", kIOStat},
                                          {33, "streamfs_read", kIOStat},
                                          {34, "backend_write", kIOStat},
                                          {35, "backend_read", kIOStat}};
    // The two map fields show how a map is entered: the field gets kMap and the name of its entry
    // type, and the entry follows as a row of its own with key 1 and value 2. The keys differ,
    // uint32 for shards_results and uint64 for scrub_results.
    return {
        store::ChunkMasterService::descriptor()->file(),
        {
            // Disk side.
            {"store.ChunkDiskInfo",
             {{1, "disk_id", "uint32"},
              {2, "load", "uint32"},
              {3, "total_size", "uint64"},
              {4, "used_size", "uint64"},
              {5, "status", "bool"},
              {6, "total_meta_size", "uint64"},
              {7, "used_meta_size", "uint64"}}},
            {"store.RegisterDiskRequest",
             {{1, "disk_uuid", "string"},
              {2, "disk_addr", "string"},
              {3, "cma_addr", "string"},
              {4, "disk_id", "uint64"},
              {5, "cm_wwn", "string"},
              {6, "bucket_id", "uint64"},
              {7, "host_name", "string"},
              {8, "disk_type", "store.DiskType"}}},
            {"store.RegisterDiskAck",
             {{1, "disk_uuid", "string"},
              {2, "disk_id", "uint64"},
              {3, "cm_wwn", "string"},
              {4, "success", "bool"},
              {5, "reason", "string"},
              {6, "bucket_id", "uint64"}}},
            {"store.HeartbeatRequest",
             {{1, "disk_info", "store.ChunkDiskInfo"},
              {2, "send_timestamp", "uint64"},
              {3, "session_id", "uint64"},
              {6, "register_info", "store.RegisterDiskRequest"}}},
            {"store.HeartbeatAck",
             {{1, "disk_id", "uint64"},
              {2, "master_version", "uint64"},
              {3, "master_name", "string"},
              {4, "send_timestamp", "uint64"},
              {5, "success", "bool"},
              {6, "reason", "string"}}},
            {"store.BootstrapRequest",
             {{1, "disk_id", "uint64"},
              {2, "bootstrap_stamp", "uint64"},
              {3, "timeout_ms", "uint32"},
              {4, "total_size", "uint64"},
              {5, "used_size", "uint64"},
              {6, "register_info", "store.RegisterDiskRequest"}}},
            {"store.BootstrapAck",
             {{1, "disk_id", "uint64"},
              {2, "master_version", "uint64"},
              {3, "master_name", "string"},
              {4, "session_id", "uint64"},
              {5, "success", "bool"},
              {6, "reason", "string"}}},
            {"store.BatchBootstrapRequest", {{1, "req", "store.BootstrapRequest", kRep}}},
            {"store.CDMapInfo",
             {{1, "pool_id", "uint32"}, {2, "cdmap_ver", "uint64"}, {3, "pool_ver", "uint64"}}},
            {"store.BatchBootstrapAck",
             {{1, "ack", "store.BootstrapAck", kRep}, {2, "cdmap_info", "store.CDMapInfo", kRep}}},
            {"store.BatchHeartbeatRequest", {{1, "req", "store.HeartbeatRequest", kRep}}},
            {"store.BatchHeartbeatAck",
             {{1, "ack", "store.HeartbeatAck", kRep}, {2, "cdmap_info", "store.CDMapInfo", kRep}}},
            {"store.AskChunkMasterRequest", {}},
            {"store.AskChunkMasterResponse",
             {{1, "success", "bool"}, {2, "cdmap_info", "store.CDMapInfo", kRep}}},
            {"store.ChunkMasterAgentRequest",
             {{1, "r", "uint32"},
              {2, "task_id", "uint64"},
              {3, "last_chunk_id", "uint64"},
              {4, "vdisk_session", "uint64"}}},
            {"store.ChunkMasterAgentResponse", {{1, "r", "int32"}}},
            // Statistics.
            {"store.PGInfoCount", PGInfoCountFields()},
            {"store.DiskPxxCount",
             {{1, "cs_wait_in_msgq_lat", "uint64"},
              {2, "cs_process_write_lat", "uint64"},
              {3, "cs_write_disk_lat", "uint64"},
              {4, "cs_process_read_lat", "uint64"},
              {5, "cs_read_disk_lat", "uint64"},
              {6, "cs_reply_lat", "uint64"},
              {7, "cs_write_lat", "uint64"},
              {8, "cs_read_lat", "uint64"}}},
            {"store.IOStat",
             {{1, "bw", "uint64"},
              {2, "iops", "uint32"},
              {3, "lat", "uint64"},
              {4, "size", "uint64"}}},
            {"store.DiskInfoCount", disk_info_count},
            {"store.Connection",
             {{1, "conn", "uint64"},
              {2, "src_ip_addr", "uint32"},
              {3, "src_port", "uint32"},
              {4, "dst_ip_addr", "uint32"},
              {5, "dst_port", "uint32"}}},
            {"store.ConnectionInfosRequest",
             {{1, "host_ip", "uint32"}, {2, "conns", "store.Connection", kRep}}},
            {"store.ConnectionInfosResponse", {{1, "r", "int32"}}},
            {"store.DiskSmartLog", DiskSmartLogFields()},
            {"store.DiskSmartInfo",
             {{1, "diskid", "uint32"},
              {2, "serial_number", "string"},
              {3, "smart_log", "store.DiskSmartLog"}}},
            {"store.SmartInfoCountRequest", {{1, "disk_smart_info", "store.DiskSmartInfo", kRep}}},
            {"store.SmartInfoCountResponse", {{1, "r", "int32"}}},
            {"store.ChunkMasterInfoCountRequest",
             {{1, "pg_infos", "store.PGInfoCount", kRep},
              {2, "disk_infos", "store.DiskInfoCount", kRep}}},
            {"store.ChunkMasterInfoCountResponse",
             {{1, "r", "int32"}, {2, "delay_internal", "int32"}}},
            // Scrub results.
            {"store.ChunkChkSumInfo",
             {{1, "valid", "bool"}, {2, "data_destoried", "bool"}, {3, "chksum", "uint32"}}},
            {"store.ChunkShardScrubResult",
             {{1, "valid", "bool"},
              {2, "disk_id", "uint32"},
              {3, "shard_idx", "int32"},
              {4, "len", "uint32"},
              {5, "is_sealed", "bool"},
              {6, "chksum_info", "store.ChunkChkSumInfo"}}},
            {"store.ChunkScrubResult",
             {{1, "chunk_id", "uint64"},
              {2, "result_flags", "uint64"},
              {3, "pg_id", "uint64"},
              {4, "shards_results", "store.ChunkScrubResult.ShardsResultsEntry", kMap}}},
            {"store.ChunkScrubResult.ShardsResultsEntry",
             {{1, "key", "uint32"}, {2, "value", "store.ChunkShardScrubResult"}}},
            {"store.ScrubResultPushRequest",
             {{1, "count", "uint32"},
              {2, "pg_id", "uint32"},
              {3, "scrub_results", "store.ScrubResultPushRequest.ScrubResultsEntry", kMap}}},
            {"store.ScrubResultPushRequest.ScrubResultsEntry",
             {{1, "key", "uint64"}, {2, "value", "store.ChunkScrubResult"}}},
            {"store.ScrubResultPushResponse", {{1, "r", "int32"}}},
            // Disk side, continued.
            {"store.BatchRegisterDiskRequest", {{1, "reqs", "store.RegisterDiskRequest", kRep}}},
            {"store.BatchRegisterDiskAck", {{1, "acks", "store.RegisterDiskAck", kRep}}},
            {"store.VDiskCheckDownInfo", {{1, "session_id", "uint64"}, {2, "vdisk_id", "uint32"}}},
            {"store.VDisksCheckDownRequest",
             {{1, "vdisks_check_info", "store.VDiskCheckDownInfo", kRep}}},
            {"store.VDisksCheckDownResponse", {{1, "r", "int32"}}},
        }};
}

// Expected rows of chunk_server.proto. Fields of the same name do not share a number across
// messages: pgver_check is 5 in store.DupChunkRequest, 6 in store.PasteChunkRequest and 14 in
// store.ChunkIORequest. store.DeletePartitionRequest has no field 3, the number that
// partition_size has in store.CreatePartitionRequest.
File ChunkServerFile() {
    // store.ChunkIORequest comes sixth, after the five messages it uses as field types. Protobuf
    // would accept another order, but then the message indices checked further down would change.
    return {
        store::ChunkServerService::descriptor()->file(),
        {
            // Chunk I/O.
            {"store.LogicalChunkInfo",
             {{1, "chunk_size", "uint32"},
              {2, "shard_idx", "uint32"},
              {3, "prev_chunk_size", "uint32"},
              {4, "trim_size", "uint32"}}},
            {"store.TempChunkExtentInfo", {{1, "chunk_offset", "uint32"}, {2, "length", "uint32"}}},
            {"store.PGVerCheckContext", {{1, "pg_id", "uint32"}, {2, "pg_ver", "uint32"}}},
            {"store.ReadSegment", {{1, "offset", "uint32"}, {2, "length", "uint32"}}},
            {"store.SealTxnParams",
             {{1, "uuid", "bytes"}, {2, "time_out_ms", "uint32"}, {3, "preempt", "bool"}}},
            {"store.ChunkIORequest",
             {{1, "chunk_id", "uint64"},
              {2, "cdmap_ver", "uint64"},
              {3, "type", "store.ChunkIORequestType"},
              {4, "disk_id", "uint32"},
              {5, "offset", "uint32"},
              {6, "data_length", "uint32"},
              {7, "meta_length", "uint32"},
              {8, "pool_ver", "uint64"},
              {9, "shard_ver", "uint64"},
              {10, "is_client", "bool"},
              {11, "is_decode_in_ec", "bool"},
              {12, "lc", "store.LogicalChunkInfo"},
              {13, "tx", "store.TempChunkExtentInfo"},
              {14, "pgver_check", "store.PGVerCheckContext"},
              {15, "io_flag", "uint64"},
              {16, "txn_param", "store.SealTxnParams"},
              {17, "read_segs", "store.ReadSegment", kRep}}},
            {"store.ChunkIOResponse",
             {{1, "r", "int32"},
              {2, "data_length", "uint32"},
              {3, "meta_length", "uint32"},
              {4, "ex_length", "uint32"},
              {5, "cdmap_ver", "uint64"},
              {6, "is_sealed", "bool"},
              {7, "lc", "store.LogicalChunkInfo"},
              {8, "flags", "uint64"}}},
            // Copy, listing, erasure-coded sub-operations and recovery.
            {"store.DupChunkRequest",
             {{1, "chunk_id", "uint64"},
              {2, "disk_id", "uint32"},
              {3, "offset", "uint32"},
              {4, "length", "uint32"},
              {5, "pgver_check", "store.PGVerCheckContext"}}},
            {"store.DupChunkResponse",
             {{1, "r", "int32"}, {2, "woff", "uint32"}, {3, "wlen", "uint32"}}},
            {"store.PasteChunkRequest",
             {{1, "chunk_id", "uint64"},
              {2, "disk_id", "uint32"},
              {3, "woff", "uint32"},
              {4, "wlen", "uint32"},
              {5, "lc", "store.LogicalChunkInfo"},
              {6, "pgver_check", "store.PGVerCheckContext"},
              {7, "txn_param", "store.SealTxnParams"}}},
            {"store.PasteChunkResponse", {{1, "r", "int32"}}},
            {"store.ListChunkRequest",
             {{1, "disk_id", "uint32"},
              {2, "pg_id", "uint32"},
              {3, "num", "uint32"},
              {4, "start_chunk_id", "uint64"},
              {5, "pgver_check", "store.PGVerCheckContext"}}},
            {"store.ChunkNodeInfo",
             {{1, "chunk_id", "uint64"},
              {2, "length", "uint32"},
              {3, "is_prepare_seal", "bool"},
              {4, "is_sealed", "bool"},
              {5, "lc", "store.LogicalChunkInfo"},
              {6, "ex_length", "uint32"},
              {7, "flags", "uint64"}}},
            {"store.ListChunkResponse",
             {{1, "r", "int32"},
              {2, "chunks", "store.ChunkNodeInfo", kRep},
              {3, "left", "uint32"}}},
            {"store.ECSubReadRequest",
             {{1, "chunk_id", "uint64"},
              {2, "disk_id", "uint32"},
              {3, "offset", "uint32"},
              {4, "length", "uint32"},
              {5, "shard_idx", "uint32"},
              {6, "pgver_check", "store.PGVerCheckContext"}}},
            {"store.ECSubReadResponse",
             {{1, "r", "int32"},
              {2, "data_length", "uint32"},
              {3, "meta_length", "uint32"},
              {4, "shard_idx", "uint32"}}},
            {"store.ECSubWriteRequest",
             {{1, "chunk_id", "uint64"},
              {2, "disk_id", "uint32"},
              {3, "woff", "uint32"},
              {4, "wlen", "uint32"},
              {5, "wlen_meta", "uint32"},
              {6, "shard_idx", "uint32"},
              {7, "lc", "store.LogicalChunkInfo"},
              {8, "ex_length", "uint32"},
              {9, "pgver_check", "store.PGVerCheckContext"},
              {10, "txn_param", "store.SealTxnParams"}}},
            {"store.ECSubWriteResponse", {{1, "r", "int32"}, {2, "shard_idx", "uint32"}}},
            {"store.RecovFinishRequest",
             {{1, "chunk_id", "uint64"},
              {2, "disk_id", "uint32"},
              {3, "pgver_check", "store.PGVerCheckContext"},
              {4, "txn_param", "store.SealTxnParams"}}},
            {"store.RecovFinishResponse", {{1, "r", "int32"}}},
            // Administration.
            {"store.AdminCmdRequest",
             {{1, "message", "string"}, {2, "disk_id", "uint32"}, {3, "disk_status", "bool"}}},
            {"store.AdminCmdResponse", {{1, "message", "string"}}},
            // Checksum.
            {"store.CalcChkSumRequest",
             {{1, "disk_id", "uint32"},
              {2, "chunk_id", "uint64"},
              {3, "pgver_check", "store.PGVerCheckContext"}}},
            {"store.CalcChkSumResponse", {{1, "r", "int32"}, {2, "chk_sum", "uint32"}}},
            // Partitions and devices.
            {"store.CreatePartitionRequest",
             {{1, "pci_code", "string"},
              {2, "pci_nsid", "uint32"},
              {3, "partition_size", "uint64"},
              {4, "partition_name", "string"},
              {5, "type", "store.PartitionType"}}},
            {"store.CreatePartitionResponse", {{1, "ret", "int32"}, {2, "reason", "string"}}},
            {"store.CreateDataDeviceRequest",
             {{1, "pci_code", "string"},
              {2, "pci_nsid", "uint32"},
              {3, "disk_id", "uint32"},
              {4, "wal_partition_name", "string"},
              {5, "host_name", "string"},
              {6, "hdd_path", "string"},
              {7, "data_partition_name", "string"}}},
            {"store.CreateDataDeviceResponse",
             {{1, "ret", "int32"}, {2, "disk_id", "uint32"}, {3, "reason", "string"}}},
            {"store.DeletePartitionRequest",
             {{1, "pci_code", "string"},
              {2, "pci_nsid", "uint32"},
              {4, "name", "string"},
              {5, "type", "store.PartitionType"}}},
            {"store.DeletePartitionResponse", {{1, "ret", "int32"}, {2, "reason", "string"}}},
            {"store.DeviceRange", {{1, "begin", "uint64"}, {2, "end", "uint64"}}},
            {"store.PartitionInfo",
             {{1, "type", "store.PartitionType"},
              {2, "begin", "uint64"},
              {3, "end", "uint64"},
              {4, "name", "string"},
              {5, "pci_code", "string"},
              {6, "pci_nsid", "uint32"},
              {7, "sn", "string"},
              {8, "hdd_path", "string"}}},
            {"store.DeviceInfo",
             {{1, "pt_infos", "store.PartitionInfo", kRep},
              {2, "ns_id", "uint32"},
              {3, "sn", "string"},
              {4, "used_size", "uint64"}}},
            {"store.DataDeviceInfo",
             {{1, "pt", "store.PartitionInfo"},
              {2, "wal_partition_name", "string"},
              {3, "ns_name", "string"},
              {4, "cm_wwn", "string"},
              {5, "disk_id", "uint32"},
              {6, "saver_id", "uint32"},
              {7, "meta_range", "store.DeviceRange"},
              {8, "journal_range", "store.DeviceRange"},
              {9, "bucket_id", "uint32"},
              {10, "host_name", "string"},
              {11, "uuid", "string"},
              {12, "hdd_path", "string"}}},
        }};
}

// Turns the rows of a file into the bare names of its top-level messages, in order, for the header
// test's .messages lists. So the message names are written down once, in the tables.
std::vector<std::string> Names(const File& file) {
    std::vector<std::string> out;
    for (const Message& m : file.messages) {
        // Drops the six characters of "store.", so "store.IOStat" becomes "IOStat". substr throws
        // when the name is shorter than six, so each row must carry its full name.
        std::string name = std::string(m.name).substr(6);  // past "store."
        // A dot left after the cut marks a nested type, here "ChunkScrubResult.ShardsResultsEntry"
        // and "ScrubResultPushRequest.ScrubResultsEntry". Both are skipped, as they are not
        // top-level messages of the file.
        if (name.find('.') == std::string::npos) out.push_back(name);
    }
    return out;
}

// Runs the four tables against the compiled-in schemas. Mismatches are collected over all four
// files in one run, because a fatal check ends just the helper it stands in and not this loop.
TEST(StoreSchema, EveryFieldOfEveryMessage) {
    for (const File& file :
         {StoreTypeFile(), DistributionMapFile(), ChunkMasterFile(), ChunkServerFile()})
        ExpectFile(file);
}

// Covers what lies around the messages. Each file's expected header goes to ExpectFileHeader with
// its message names taken from the tables, followed by fixed totals and a look at extensions and
// imports.
TEST(StoreSchema, FileHeadersAndDeclarationOrder) {
    const File type = StoreTypeFile();
    // Designated initializers have to follow the member order of the struct. Of the four files
    // this is the one with generic_services false.
    ExpectFileHeader(type.descriptor,
                     {.name = "store_type.proto",
                      .package = "store",
                      .imports = {},
                      .generic_services = false,
                      .messages = Names(type),
                      .enums = {"ChunkIORequestType", "FileAuthority", "PoolType",
                                "PerformanceLevel", "ReplicaPlan", "ErrorCode", "FileType"},
                      .services = {}});
    const File map = DistributionMapFile();
    // generic_services is true although the file declares no service, so an empty services list
    // does not imply false.
    ExpectFileHeader(map.descriptor,
                     {.name = "chunk_distribution_map.proto",
                      .package = "store",
                      .imports = {},
                      .generic_services = true,
                      .messages = Names(map),
                      .enums = {"ECType", "ProtectPolicy", "ChunkProtectGroupStatus", "PoolSLAType",
                                "WritePolicy"},
                      .services = {}});
    const File master = ChunkMasterFile();
    // The import supplies request and response types of ChunkMasterService, such as
    // ChunkAllocRequest and PoolListResponse; no message of this file has a field of an imported
    // type.
    ExpectFileHeader(master.descriptor, {.name = "chunk_master.proto",
                                         .package = "store",
                                         .imports = {"chunk_distribution_map.proto"},
                                         .generic_services = true,
                                         .messages = Names(master),
                                         .enums = {"DiskType"},
                                         .services = {"ChunkMasterService"}});
    const File server = ChunkServerFile();
    // The import is for ChunkIORequestType, the type of field 3 of ChunkIORequest.
    // chunk_distribution_map.proto is not imported, so a field here cannot use its types without
    // changing this list.
    ExpectFileHeader(server.descriptor, {.name = "chunk_server.proto",
                                         .package = "store",
                                         .imports = {"store_type.proto"},
                                         .generic_services = true,
                                         .messages = Names(server),
                                         .enums = {"PartitionType", "AdminCmdType"},
                                         .services = {"ChunkServerService"}});

    // Names counts top-level messages, so chunk_master.proto gives 39 here though its table has 41
    // rows. The literals add up to 99 messages, and they catch a message that was taken out of
    // both the schema and the table.
    EXPECT_EQ(Names(type).size(), 1u);
    EXPECT_EQ(Names(map).size(), 25u);
    EXPECT_EQ(Names(master).size(), 39u);
    EXPECT_EQ(Names(server).size(), 34u);
    for (const char* name : {"store_type.proto", "chunk_distribution_map.proto",
                             "chunk_master.proto", "chunk_server.proto"}) {
        // The pool knows a file by the name it was generated under. Generating with a directory in
        // front, such as store/store_type.proto, would make this lookup return null.
        const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(fd, nullptr) << name;
        EXPECT_EQ(fd->extension_count(), 0) << name;
        EXPECT_EQ(fd->public_dependency_count(), 0) << name;
        EXPECT_EQ(fd->weak_dependency_count(), 0) << name;
    }
}

// Descriptor indices the peers' generated code relies on.
TEST(StoreSchema, MessageIndicesFollowDeclarationOrder) {
    struct Case {
        const pb::Descriptor* d;
        int index;
    };
    // Samples from each file, its first message included. Four entries have index 0 because each
    // file counts for itself. Map entries are not counted: store.ScrubResultPushResponse is 33,
    // though it stands at position 35 of its table counted from 0.
    const Case cases[] = {
        {store::ChunkInfo::descriptor(), 0},
        {store::VDiskInfo::descriptor(), 0},
        {store::ChunkDistributionMap::descriptor(), 8},
        {store::ChunkDistributionMapResponse::descriptor(), 9},
        {store::ClusterInfoResponse::descriptor(), 19},
        {store::DBShardInfo::descriptor(), 20},
        {store::PoolChunkIDSentry::descriptor(), 24},
        {store::ChunkDiskInfo::descriptor(), 0},
        {store::CDMapInfo::descriptor(), 8},
        {store::AskChunkMasterRequest::descriptor(), 12},
        {store::PGInfoCount::descriptor(), 16},
        {store::ChunkChkSumInfo::descriptor(), 29},
        {store::ScrubResultPushResponse::descriptor(), 33},
        {store::VDisksCheckDownResponse::descriptor(), 38},
        {store::LogicalChunkInfo::descriptor(), 0},
        {store::ChunkIORequest::descriptor(), 5},
        {store::DupChunkRequest::descriptor(), 7},
        {store::ECSubReadRequest::descriptor(), 14},
        {store::ECSubWriteRequest::descriptor(), 16},
        {store::AdminCmdRequest::descriptor(), 20},
        {store::CalcChkSumRequest::descriptor(), 22},
        {store::DataDeviceInfo::descriptor(), 33},
    };
    // Inserting a message in the middle of a file raises the index of those after it, so a new
    // message belongs at the end.
    for (const Case& c : cases) EXPECT_EQ(c.d->index(), c.index) << c.d->full_name();
    // The map entries' generated classes, which callers never use.
    EXPECT_EQ(store::ChunkScrubResult_ShardsResultsEntry_DoNotUse().GetDescriptor(),
              store::ChunkScrubResult::descriptor()->nested_type(0));
    // Compares pointers: a type has one descriptor object, so the generated entry class and the
    // nested type found through its parent must lead to the same one. Index 0 is the only nested
    // type there.
    EXPECT_EQ(store::ScrubResultPushRequest_ScrubResultsEntry_DoNotUse().GetDescriptor(),
              store::ScrubResultPushRequest::descriptor()->nested_type(0));
}

// Writes out each enum as one string, in declaration order, then walks the descriptors to check
// options, the number of values and the uniqueness of their names.
TEST(StoreSchema, EnumValuesInDeclarationOrder) {
    // Adjacent literals join into one string, so a continued piece has to begin with the space
    // after the comma. ErrorCode shows that the order is not numeric: MASTER_ADMIN_ERROR=2215
    // comes before MASTER_CDMAP_NOT_EXIST=2016.
    ExpectSchema({
        {"store.ChunkIORequestType",
         "START=0, READ=1, WRITE=2, SEAL=3, QUERY=4, PURGE=5, ATTR=6, NEG_SEAL_PREPARE=7,"
         " NEG_SEAL=8, FORCE_APPEND=9, SPARSE_READ=10"},
        {"store.FileAuthority", "INIT_START=0, READ_ONLY=1, READ_WRITE=2, WRITE_ONLY=3"},
        {"store.PoolType", "TYPE_START=0, TYPE_REPLICATED=1, TYPE_ERASURE=2"},
        {"store.PerformanceLevel",
         "LEVEL_START=0, LEVEL_CAPACITY=1, LEVEL_EFFICIENCY=2, LEVEL_PERFORMANCE=3,"
         " LEVEL_HIGHPERFOR=4"},
        {"store.ReplicaPlan", "PLAN_START=0, PLAN_CONSISTENT=1, PLAN_MAJORITY=2"},
        {"store.ErrorCode",
         "SUCCESS=0, CHUNK_BAD_OFFSET=2100, CHUNK_NOT_EXIST=2101, CHUNK_DISK_DOWN=2102,"
         " CHUNK_IO_ERROR=2103, CHUNK_SERVER_OVERLOAD=2104, CHUNK_READ_LENGTH_ERROR=2105,"
         " CHUNK_DISK_FULL=2106, CHUNK_DISK_LOCATION_ERR=2107, SCRUB_CONTINUE=2108,"
         " SCRUB_ERROR=2109, SCRUB_INCONSISTENT=2110, CHUNK_TRY_AGAIN=2111,"
         " CHUNK_INVALID_PARAM=2112, CHUNK_INTERNAL_ERROR=2113, MASTER_EXIST=2200,"
         " MASTER_NOT_EXIST=2201, MASTER_ENCODE_FAIL=2202, MASTER_ETCD_FAIL=2203,"
         " MASTER_PATH_ERROR=2204, MASTER_CHUNK_DECISION_FAIL=2205,"
         " MASTER_CHUNK_ALLOC_FAIL=2206, MASTER_LEVEL_INVALID=2207, MASTER_NOT_LEADER=2208,"
         " MASTER_BEEN_DELETE=2209, MASTER_FS_NOT_EXIST=2210, MASTER_FS_INVALID=2211,"
         " MASTER_NODE_VAILID=2212, MASTER_NODE_INVALID=2213, MASTER_NODE_NOT_EXIST=2214,"
         " MASTER_ADMIN_ERROR=2215, MASTER_CDMAP_NOT_EXIST=2016, MASTER_QUERY_FAIL=2017,"
         " MASTER_FILE_LOCKED=2018, MASTER_PARAMETER_INVALID=2019, MASTER_SEAL_FAIL=2020"},
        {"store.FileType", "INVALID=0, FILE=1, DIRECTORY=2"},
        {"store.ECType", "EC_REED_SOL_VAN=0, EC_CAUCHY=1, EC_ZQV=2"},
        {"store.ProtectPolicy",
         "PROTECT_POLICY_INVALID=0, PROTECT_POLICY_EC=1, PROTECT_POLICY_REP=2"},
        {"store.ChunkProtectGroupStatus",
         "PG_STATUS_INVALID=0, PG_STATUS_ACTIVE=1, PG_STATUS_DEGRADE=2, PG_STATUS_UNCERTAIN=3,"
         " PG_STATUS_RECONSTRUCTION=4"},
        {"store.PoolSLAType",
         "TYPE_INVALID=0, TYPE_CAPACITY=1, TYPE_EFFICIENCY=2, TYPE_PERFORM=3,"
         " TYPE_HIGHPERFORM=4, TYPE_EXTREME_HIGHPERFORM=5"},
        {"store.WritePolicy",
         "WRITE_POLICY__INVALID=0, WRITE_POLICY_CONSISTENT_FIRST=1,"
         " WRITE_POLICY_PERFORMANCE_FIRST=2"},
        {"store.DiskType", "TYPE_NVME_SSD=0, TYPE_SATA_SSD=1, TYPE_ZNS=2, TYPE_HDD=3, TYPE_SMR=4"},
        {"store.PartitionType", "FOR_WAL=0, FOR_CACHE=1, FOR_DATA=2"},
        {"store.AdminCmdType",
         "TYPE_NVALID=0, TYPE_ECHO=1, TYPE_CONFIG_SET=2, TYPE_CONFIG_GET=3, TYPE_PERF_DUMP=4,"
         " TYPE_PERF_RESET=5"},
    });
    // No option anywhere, and value names unique across the package's one scope.
    std::set<std::string> names;
    // Counts values while the set collects names. A name used twice would be counted twice but
    // stored once, so the two numbers at the end would differ.
    int values = 0;
    for (const pb::FileDescriptor* fd :
         {store::ChunkInfo::descriptor()->file(), store::VDiskInfo::descriptor()->file(),
          store::ChunkMasterService::descriptor()->file(),
          store::ChunkServerService::descriptor()->file()}) {
        for (int i = 0; i < fd->enum_type_count(); ++i) {
            const pb::EnumDescriptor* e = fd->enum_type(i);
            // This also rules out allow_alias, which is an enum option, so two names of one enum
            // cannot share a number.
            EXPECT_EQ(e->options().SerializeAsString(), "") << e->full_name();
            for (int j = 0; j < e->value_count(); ++j) {
                EXPECT_EQ(e->value(j)->options().SerializeAsString(), "");
                // The set is shared by all files because C++ puts the unscoped values of these
                // enums into the one namespace store. TYPE_INVALID, TYPE_START and TYPE_NVALID,
                // zero values of three enums, can stand side by side because their spellings
                // differ.
                names.insert(e->value(j)->name());
                ++values;
            }
        }
    }
    // Made up of 65 values in store_type.proto, 20 in chunk_distribution_map.proto, 5 in
    // chunk_master.proto and 9 in chunk_server.proto.
    EXPECT_EQ(values, 99);
    EXPECT_EQ(names.size(), 99u);
}

// IsValid is true exactly for the declared numbers; the enums stay open on
// the wire all the same (see the wire test).
TEST(StoreSchema, EnumValidity) {
    using Ranges = std::vector<std::pair<int, int>>;
    struct Case {
        const char* name;
        bool (*is_valid)(int);
        // Inclusive on both ends; several pairs describe an enum with gaps.
        Ranges valid;
    };
    // ErrorCode is the one enum with more than one range. Its four ranges hold 1 + 5 + 14 + 16 =
    // 36 numbers, one for each declared code.
    const Case cases[] = {
        {"ChunkIORequestType", store::ChunkIORequestType_IsValid, {{0, 10}}},
        {"FileAuthority", store::FileAuthority_IsValid, {{0, 3}}},
        {"PoolType", store::PoolType_IsValid, {{0, 2}}},
        {"PerformanceLevel", store::PerformanceLevel_IsValid, {{0, 4}}},
        {"ReplicaPlan", store::ReplicaPlan_IsValid, {{0, 2}}},
        {"ErrorCode", store::ErrorCode_IsValid, {{0, 0}, {2016, 2020}, {2100, 2113}, {2200, 2215}}},
        {"FileType", store::FileType_IsValid, {{0, 2}}},
        {"ECType", store::ECType_IsValid, {{0, 2}}},
        {"ProtectPolicy", store::ProtectPolicy_IsValid, {{0, 2}}},
        {"ChunkProtectGroupStatus", store::ChunkProtectGroupStatus_IsValid, {{0, 4}}},
        {"PoolSLAType", store::PoolSLAType_IsValid, {{0, 5}}},
        {"WritePolicy", store::WritePolicy_IsValid, {{0, 2}}},
        {"DiskType", store::DiskType_IsValid, {{0, 4}}},
        {"PartitionType", store::PartitionType_IsValid, {{0, 2}}},
        {"AdminCmdType", store::AdminCmdType_IsValid, {{0, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto declared = [&](int v) {
            // For ErrorCode and v = 2050, above 2020 and below 2100, no pair matches, so the loop
            // runs out and the answer is false.
            for (auto [lo, hi] : c.valid)
                if (v >= lo && v <= hi) return true;
            return false;
        };
        // Tries 2701 numbers per enum, reaching below 0 and past 2215, the largest declared value
        // of all. That covers the gaps and edges of each range, not just the declared numbers.
        for (int v = -300; v <= 2400; ++v) EXPECT_EQ(c.is_valid(v), declared(v)) << v;
        // Generated proto3 enums contain two extra C++ enumerators at the limits of int32, which
        // let the enum type hold any int. IsValid must still refuse them.
        EXPECT_FALSE(c.is_valid(INT_MIN));
        EXPECT_FALSE(c.is_valid(INT_MAX));
    }
    // The cases the peers trip over.
    EXPECT_TRUE(store::ErrorCode_IsValid(2016));
    EXPECT_TRUE(store::ErrorCode_IsValid(2020));
    // 2020 ends the low block of codes; 2021 falls into the gap that lasts up to 2100.
    EXPECT_FALSE(store::ErrorCode_IsValid(2021));
    // 2216 to 2220 are the numbers a reader might expect for the five codes declared after
    // MASTER_ADMIN_ERROR. They are not declared; those codes sit exactly 200 lower, at 2016 to
    // 2020.
    for (int v = 2216; v <= 2220; ++v) EXPECT_FALSE(store::ErrorCode_IsValid(v)) << v;
    EXPECT_FALSE(store::ChunkIORequestType_IsValid(11));
    EXPECT_FALSE(store::ChunkIORequestType_IsValid(-1));
}

// Checks the text side of the enums: value to name, name to value, and the generated limits.
TEST(StoreSchema, EnumNamesAndParsing) {
    EXPECT_EQ(store::ChunkIORequestType_Name(store::SPARSE_READ), "SPARSE_READ");
    // TYPE_NVALID is the declared spelling. Text and JSON output use the name, so changing it
    // would break readers of those forms even though the number stays.
    EXPECT_EQ(store::AdminCmdType_Name(store::TYPE_NVALID), "TYPE_NVALID");
    EXPECT_EQ(store::ErrorCode_Name(store::MASTER_SEAL_FAIL), "MASTER_SEAL_FAIL");
    // Left unset: a successful Parse fills it, which is why the next check is an ASSERT and the
    // value is read after it.
    store::ErrorCode code;
    ASSERT_TRUE(store::ErrorCode_Parse("MASTER_CDMAP_NOT_EXIST", &code));
    EXPECT_EQ(code, 2016);
    // Parsing wants the exact declared name, and the schema has MASTER_NODE_VAILID at 2212, so
    // this spelling is refused.
    EXPECT_FALSE(store::ErrorCode_Parse("MASTER_NODE_VALID", &code));
    EXPECT_EQ(store::ErrorCode_descriptor(), store::ChunkInfo::descriptor()->file()->enum_type(5));
    EXPECT_EQ(store::ChunkIORequestType_MIN, 0);
    EXPECT_EQ(store::ChunkIORequestType_MAX, 10);
    // MAX is the largest number, not the last declaration: the enum ends with MASTER_SEAL_FAIL at
    // 2020, while the largest is MASTER_ADMIN_ERROR at 2215.
    EXPECT_EQ(store::ErrorCode_MAX, 2215);
}

// Looks at both services from several sides: the full signature lists, the indices of chosen
// methods, the method counts, and the absence of options and streaming.
TEST(StoreSchema, ServicesInDeclarationOrder) {
    // The signatures of a service are joined by "; " with none after the last. Both strings follow
    // declaration order; adding an rpc at the end leaves the indices of the others as they are,
    // while putting it in the middle moves those behind it.
    ExpectSchema({
        {"store.ChunkMasterService",
         "DealBatchBootstrap(BatchBootstrapRequest) returns (BatchBootstrapAck);"
         " DealBatchHeartbeat(BatchHeartbeatRequest) returns (BatchHeartbeatAck);"
         " DealBatchRegister(BatchRegisterDiskRequest) returns (BatchRegisterDiskAck);"
         " DealChunkMasterAgentRequest(ChunkMasterAgentRequest) returns"
         " (ChunkMasterAgentResponse);"
         " DealScrubResultPushRequest(ScrubResultPushRequest) returns (ScrubResultPushResponse);"
         " DealChunkAllocRequest(ChunkAllocRequest) returns (ChunkAllocResponse);"
         " DealPoolListRequest(PoolListRequest) returns (PoolListResponse);"
         " DealChunkDistributionMapRequest(ChunkDistributionMapRequest) returns"
         " (ChunkDistributionMapResponse);"
         " DealPoolCapRequest(PoolCapacityRequest) returns (PoolCapacityResponse);"
         " DealClusterInfoRequest(ClusterInfoRequest) returns (ClusterInfoResponse);"
         " DealAskRequest(AskChunkMasterRequest) returns (AskChunkMasterResponse);"
         " DealInfoCountRequest(ChunkMasterInfoCountRequest) returns"
         " (ChunkMasterInfoCountResponse);"
         " DealSmartInfoCountRequest(SmartInfoCountRequest) returns (SmartInfoCountResponse);"
         " DealConnectionInfosRequest(ConnectionInfosRequest) returns (ConnectionInfosResponse);"
         " DealVDisksCheckDownRequest(VDisksCheckDownRequest) returns (VDisksCheckDownResponse)"},
        {"store.ChunkServerService",
         "DealChunkIORequest(ChunkIORequest) returns (ChunkIOResponse);"
         " DealDupChunkRequest(DupChunkRequest) returns (DupChunkResponse);"
         " DealPasteChunkRequest(PasteChunkRequest) returns (PasteChunkResponse);"
         " DealListChunkRequest(ListChunkRequest) returns (ListChunkResponse);"
         " DealECSubWriteRequest(ECSubWriteRequest) returns (ECSubWriteResponse);"
         " DealECSubReadRequest(ECSubReadRequest) returns (ECSubReadResponse);"
         " DealRecovFinishRequest(RecovFinishRequest) returns (RecovFinishResponse);"
         " DealAdminCommand(AdminCmdRequest) returns (AdminCmdResponse);"
         " DealCreateWalPartition(CreatePartitionRequest) returns (CreatePartitionResponse);"
         " DealCreateDataDevice(CreateDataDeviceRequest) returns (CreateDataDeviceResponse);"
         " DealCalcChkSumRequest(CalcChkSumRequest) returns (CalcChkSumResponse)"},
    });
    // Method indices count from 0 in declaration order; the rpcs the system
    // sends and the ones whose positions are easily miscounted.
    struct Case {
        const pb::ServiceDescriptor* service;
        const char* method;
        int index;
    };
    // DealECSubWriteRequest stands before DealECSubReadRequest (4 and 5), the reverse of their
    // messages in the file, where ECSubReadRequest is 14 and ECSubWriteRequest 16. Index 14 for
    // DealVDisksCheckDownRequest is the last of 15 methods, and 10 for DealCalcChkSumRequest the
    // last of 11.
    const Case cases[] = {
        {store::ChunkMasterService::descriptor(), "DealBatchBootstrap", 0},
        {store::ChunkMasterService::descriptor(), "DealScrubResultPushRequest", 4},
        {store::ChunkMasterService::descriptor(), "DealChunkAllocRequest", 5},
        {store::ChunkMasterService::descriptor(), "DealPoolListRequest", 6},
        {store::ChunkMasterService::descriptor(), "DealChunkDistributionMapRequest", 7},
        {store::ChunkMasterService::descriptor(), "DealPoolCapRequest", 8},
        {store::ChunkMasterService::descriptor(), "DealClusterInfoRequest", 9},
        {store::ChunkMasterService::descriptor(), "DealAskRequest", 10},
        {store::ChunkMasterService::descriptor(), "DealInfoCountRequest", 11},
        {store::ChunkMasterService::descriptor(), "DealVDisksCheckDownRequest", 14},
        {store::ChunkServerService::descriptor(), "DealChunkIORequest", 0},
        {store::ChunkServerService::descriptor(), "DealECSubWriteRequest", 4},
        {store::ChunkServerService::descriptor(), "DealECSubReadRequest", 5},
        {store::ChunkServerService::descriptor(), "DealAdminCommand", 7},
        {store::ChunkServerService::descriptor(), "DealCalcChkSumRequest", 10},
    };
    for (const Case& c : cases) {
        const pb::MethodDescriptor* m = c.service->FindMethodByName(c.method);
        // Fatal, since m is dereferenced next. In a TEST body this ends the whole test, so the
        // count and streaming checks below do not run after a missing method.
        ASSERT_NE(m, nullptr) << c.method;
        EXPECT_EQ(m->index(), c.index) << c.method;
    }
    // Catches a method appended at the end, which would leave the indices above unchanged.
    EXPECT_EQ(store::ChunkMasterService::descriptor()->method_count(), 15);
    EXPECT_EQ(store::ChunkServerService::descriptor()->method_count(), 11);
    for (const pb::ServiceDescriptor* s :
         {store::ChunkMasterService::descriptor(), store::ChunkServerService::descriptor()}) {
        EXPECT_EQ(s->options().SerializeAsString(), "");
        for (int i = 0; i < s->method_count(); ++i) {
            EXPECT_EQ(s->method(i)->options().SerializeAsString(), "");
            // Both directions false means plain unary calls, with one request and one response
            // each.
            EXPECT_FALSE(s->method(i)->client_streaming());
            EXPECT_FALSE(s->method(i)->server_streaming());
        }
    }
    EXPECT_EQ(store::ChunkMasterService::descriptor()->full_name(), "store.ChunkMasterService");
    EXPECT_EQ(store::ChunkServerService::descriptor()->full_name(), "store.ChunkServerService");
}

}  // namespace
