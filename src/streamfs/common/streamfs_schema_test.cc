// The three stream file system schemas against the peers' field tables and
// against bytes built by hand, since a wrong number or type breaks every peer.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "streamfs_type.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Short names for the declared types, so that a row of the table stays on one line. They are
// declared types and not wire types: int32, uint32, uint64, bool and enum all travel as varints,
// so bytes alone would not show that a peer uses another one of them.
constexpr FieldDescriptor::Type kInt32 = FieldDescriptor::TYPE_INT32;
constexpr FieldDescriptor::Type kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr FieldDescriptor::Type kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr FieldDescriptor::Type kString = FieldDescriptor::TYPE_STRING;
constexpr FieldDescriptor::Type kBool = FieldDescriptor::TYPE_BOOL;
constexpr FieldDescriptor::Type kEnum = FieldDescriptor::TYPE_ENUM;
constexpr FieldDescriptor::Type kMessage = FieldDescriptor::TYPE_MESSAGE;

// One expected field, written out by hand as literals and not read from the generated code. The
// first schema test looks the field up by file, message and number, then compares the remaining
// columns with the descriptor it finds.
struct FieldRow {
    const char* file;     // without ".proto"
    const char* message;  // within package streamfs
    // The lookup key within the message and the part that goes on the wire. Numbers may have gaps,
    // as in MdsInfo, which goes from 3 to 5.
    int number;
    const char* name;
    FieldDescriptor::Type type;
    // Compared only when type is kEnum or kMessage. It carries the package, as in
    // "streamfs.ShardType", because it is matched against full_name().
    const char* type_name;  // full name of an enum or message type, else ""
    bool repeated;
};

// Every field of the three files, in each file's message order.
const FieldRow kFields[] = {
    {"streamfs_type", "ClientidInfo", 1, "client_id", kUint32, "", false},
    {"streamfs_type", "ClientidInfo", 2, "version", kUint64, "", false},
    {"streamfs_type", "ClientidInfo", 3, "wwn", kString, "", false},
    {"streamfs_type", "ReserveID", 1, "fs_id", kUint32, "", false},
    {"streamfs_type", "ReserveID", 2, "prefix_id", kUint32, "", false},
    {"streamfs_type", "ReserveID", 3, "version", kUint64, "", false},
    {"streamfs_type", "ClientMapInfo", 1, "version", kUint64, "", false},
    {"streamfs_type", "ClientMapInfo", 2, "alloc_clientid", kUint32, "", false},
    {"streamfs_type", "ClientMapInfo", 3, "client_list", kMessage, "streamfs.ClientidInfo", true},
    {"streamfs_type", "FsmapVer", 1, "fs_id", kUint32, "", false},
    {"streamfs_type", "FsmapVer", 2, "version", kUint64, "", false},
    {"streamfs_type", "MdsWWN", 1, "host_name", kString, "", false},
    {"streamfs_type", "MdsWWN", 2, "ip_addr", kString, "", false},
    {"streamfs_type", "MdsWWN", 3, "port", kUint32, "", false},
    {"streamfs_type", "ShardRangeInfo", 1, "start", kString, "", false},
    {"streamfs_type", "ShardRangeInfo", 2, "end", kString, "", false},
    {"streamfs_type", "ShardRangeInfo", 3, "mds_id", kUint32, "", false},
    {"streamfs_type", "ShardRangeInfo", 4, "fs_id", kUint32, "", false},
    {"streamfs_type", "ShardRangeInfo", 5, "meta_poolid", kUint32, "", false},
    {"streamfs_type", "ShardRangeInfo", 6, "version", kUint64, "", false},
    {"streamfs_type", "ShardRangeInfo", 7, "fs_ver", kUint64, "", false},
    {"streamfs_type", "InodePrefixInfo", 1, "inode_prefix_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInfo", 2, "mds_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInfo", 3, "fs_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInfo", 4, "meta_poolid", kUint32, "", false},
    {"streamfs_type", "InodePrefixInfo", 5, "version", kUint64, "", false},
    {"streamfs_type", "InodePrefixInfo", 6, "fs_ver", kUint64, "", false},
    {"streamfs_type", "ShardRangeInFsMap", 1, "start", kString, "", false},
    {"streamfs_type", "ShardRangeInFsMap", 2, "end", kString, "", false},
    {"streamfs_type", "ShardRangeInFsMap", 3, "version", kUint64, "", false},
    {"streamfs_type", "ShardRangeInFsMap", 4, "mds_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInFsMap", 1, "inode_prefix_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInFsMap", 2, "mds_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixInFsMap", 3, "version", kUint64, "", false},
    {"streamfs_type", "MdsAddrInFsMap", 1, "mds_id", kUint32, "", false},
    {"streamfs_type", "MdsAddrInFsMap", 2, "addr", kString, "", false},
    {"streamfs_type", "FsMapInfo", 1, "fs_name", kString, "", false},
    {"streamfs_type", "FsMapInfo", 2, "fs_id", kUint32, "", false},
    {"streamfs_type", "FsMapInfo", 3, "data_pool_id", kUint32, "", false},
    {"streamfs_type", "FsMapInfo", 4, "meta_pool_id", kUint32, "", false},
    {"streamfs_type", "FsMapInfo", 5, "fs_version", kUint64, "", false},
    {"streamfs_type", "FsMapInfo", 6, "map_version", kUint64, "", false},
    {"streamfs_type", "FsMapInfo", 7, "is_invalid", kBool, "", false},
    {"streamfs_type", "FsMapInfo", 8, "shardrange_list", kMessage, "streamfs.ShardRangeInFsMap", true},
    {"streamfs_type", "FsMapInfo", 9, "inodeprefix_list", kMessage, "streamfs.InodePrefixInFsMap", true},
    {"streamfs_type", "FsMapInfo", 10, "mds_addr_list", kMessage, "streamfs.MdsAddrInFsMap", true},
    {"streamfs_type", "GetFsMapRequest", 1, "fs_id", kUint32, "", false},
    {"streamfs_type", "GetFsMapResponse", 1, "r", kInt32, "", false},
    {"streamfs_type", "GetFsMapResponse", 2, "fsmap_info", kMessage, "streamfs.FsMapInfo", false},
    {"streamfs_type", "MdsInfo", 1, "host_name", kString, "", false},
    {"streamfs_type", "MdsInfo", 2, "ip_addr", kString, "", false},
    {"streamfs_type", "MdsInfo", 3, "port", kUint32, "", false},
    {"streamfs_type", "MdsInfo", 5, "mds_id", kUint32, "", false},
    {"streamfs_type", "MdsInfoToETCD", 1, "alloc_mds_id", kUint32, "", false},
    {"streamfs_type", "MdsInfoToETCD", 2, "mds_list", kMessage, "streamfs.MdsInfo", true},
    {"streamfs_type", "ShardRangeCount", 1, "start", kString, "", false},
    {"streamfs_type", "ShardRangeCount", 2, "dir_num", kUint64, "", false},
    {"streamfs_type", "ShardRangeCount", 3, "file_num", kUint64, "", false},
    {"streamfs_type", "InodePrefixCount", 1, "inode_prefix_id", kUint32, "", false},
    {"streamfs_type", "InodePrefixCount", 2, "num_bytes", kUint64, "", false},
    {"streamfs_type", "InodePrefixCount", 3, "num_bytes_del", kUint64, "", false},
    {"streamfs_type", "MoveNameShard", 1, "start", kString, "", false},
    {"streamfs_type", "MoveNameShard", 2, "source_mdsid", kUint32, "", false},
    {"streamfs_type", "MoveNameShard", 3, "target_mdsid", kUint32, "", false},
    {"streamfs_type", "MoveInodeShard", 1, "prefix_id", kUint32, "", false},
    {"streamfs_type", "MoveInodeShard", 2, "source_mdsid", kUint32, "", false},
    {"streamfs_type", "MoveInodeShard", 3, "target_mdsid", kUint32, "", false},
    {"streamfs_type", "MoveShardInfoToETCD", 1, "name_list", kMessage, "streamfs.MoveNameShard", true},
    {"streamfs_type", "MoveShardInfoToETCD", 2, "inode_list", kMessage, "streamfs.MoveInodeShard", true},
    {"streamfs_type", "StoreShardInfo", 1, "shard_type", kEnum, "streamfs.ShardType", false},
    {"streamfs_type", "StoreShardInfo", 2, "inode_prefix", kMessage, "streamfs.InodePrefixInfo", false},
    {"streamfs_type", "StoreShardInfo", 3, "name_shard", kMessage, "streamfs.ShardRangeInfo", false},
    {"master_client", "ApplyClientIDRequest", 1, "wwn", kString, "", false},
    {"master_client", "ApplyClientIDResponse", 1, "r", kInt32, "", false},
    {"master_client", "ApplyClientIDResponse", 2, "lease_length", kUint32, "", false},
    {"master_client", "ApplyClientIDResponse", 3, "client_id", kUint32, "", false},
    {"master_client", "ApplyClientIDResponse", 4, "wwn", kString, "", false},
    {"master_client", "ClientHeartbeatRequest", 1, "client_id", kUint32, "", false},
    {"master_client", "ClientHeartbeatRequest", 2, "fsid_list", kUint32, "", true},
    {"master_client", "FsVersion", 1, "fs_id", kUint32, "", false},
    {"master_client", "FsVersion", 2, "version", kUint64, "", false},
    {"master_client", "ClientHeartbeatResponse", 1, "r", kInt32, "", false},
    {"master_client", "ClientHeartbeatResponse", 2, "fsversion_list", kMessage, "streamfs.FsVersion", true},
    {"master_client", "ClientHeartbeatResponse", 3, "locked_inodes", kUint64, "", true},
    {"master_client", "GetFSInfoRequest", 1, "fs_name", kString, "", false},
    {"master_client", "GetFSInfoResponse", 1, "r", kInt32, "", false},
    {"master_client", "GetFSInfoResponse", 2, "fs_name", kString, "", false},
    {"master_client", "GetFSInfoResponse", 3, "fs_id", kUint32, "", false},
    {"master_client", "GetFSInfoResponse", 4, "data_pool_id", kUint32, "", false},
    {"master_client", "GetFSInfoResponse", 5, "meta_pool_id", kUint32, "", false},
    {"master_client", "GetFSInfoResponse", 6, "fs_version", kUint64, "", false},
    {"master_client", "GetFSInfoResponse", 7, "map_version", kUint64, "", false},
    {"mds_client", "ShardVersion", 1, "type", kEnum, "streamfs.VersionType", false},
    {"mds_client", "ShardVersion", 2, "ver", kUint64, "", false},
    {"mds_client", "MetaOPCommon", 1, "client_id", kUint64, "", false},
    {"mds_client", "MetaOPCommon", 2, "mds_id", kUint32, "", false},
    {"mds_client", "MetaOPCommon", 3, "fs_id", kUint32, "", false},
    {"mds_client", "MetaOPCommon", 4, "fs_ver", kUint64, "", false},
    {"mds_client", "MetaOPCommon", 5, "fsmap_ver", kUint64, "", false},
    {"mds_client", "MetaOPCommon", 6, "shard_ver", kMessage, "streamfs.ShardVersion", false},
    {"mds_client", "CommonResponse", 1, "fs_id", kUint32, "", false},
    {"mds_client", "CommonResponse", 2, "fs_ver", kUint64, "", false},
    {"mds_client", "CommonResponse", 3, "fsmap_ver", kUint64, "", false},
    {"mds_client", "CommonResponse", 4, "shard_ver", kMessage, "streamfs.ShardVersion", false},
    {"mds_client", "MetaChunkInfo", 1, "chunk_id", kUint64, "", false},
    {"mds_client", "MetaChunkInfo", 2, "chunk_len", kUint32, "", false},
    {"mds_client", "MetaChunkInfo", 3, "is_seal", kBool, "", false},
    {"mds_client", "MetaInodeInfo", 1, "i_no", kUint64, "", false},
    {"mds_client", "MetaInodeInfo", 2, "modify_time", kUint64, "", false},
    {"mds_client", "MetaInodeInfo", 3, "data_map", kMessage, "streamfs.MetaChunkInfo", true},
    {"mds_client", "MetaCommonReponseInfo", 1, "r", kInt32, "", false},
    {"mds_client", "MetaCommonReponseInfo", 2, "common_info", kMessage, "streamfs.CommonResponse", false},
    {"mds_client", "MetaCommonReponseInfo", 3, "i_no", kUint64, "", false},
    {"mds_client", "CreateDirRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "CreateDirRequest", 2, "path", kString, "", false},
    {"mds_client", "CreateDirResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "CreateFileRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "CreateFileRequest", 2, "path", kString, "", false},
    {"mds_client", "CreateFileResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "QueryInodeNoRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "QueryInodeNoRequest", 2, "path", kString, "", false},
    {"mds_client", "QueryInodeNoResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "QueryInodeNoResponse", 2, "inode_no", kUint64, "", false},
    {"mds_client", "CloseFileRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "CloseFileRequest", 2, "inode_no", kUint64, "", false},
    {"mds_client", "CloseFileRequest", 4, "mode", kEnum, "streamfs.INodeOpenMode", false},
    {"mds_client", "CloseFileResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "DeleteFileRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "DeleteFileRequest", 2, "path", kString, "", false},
    {"mds_client", "DeleteFileResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "DeleteDirRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "DeleteDirRequest", 2, "path", kString, "", false},
    {"mds_client", "DeleteDirResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "RenameFileRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "RenameFileRequest", 2, "old_path", kString, "", false},
    {"mds_client", "RenameFileRequest", 3, "new_path", kString, "", false},
    {"mds_client", "RenameFileResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "RenameDirRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "RenameDirRequest", 2, "old_path", kString, "", false},
    {"mds_client", "RenameDirRequest", 3, "new_path", kString, "", false},
    {"mds_client", "RenameDirResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "MetaInfo", 1, "type", kEnum, "streamfs.FSMetaType", false},
    {"mds_client", "MetaInfo", 2, "path", kString, "", false},
    {"mds_client", "ListRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "ListRequest", 2, "dir_path", kString, "", false},
    {"mds_client", "ListRequest", 3, "start", kString, "", false},
    {"mds_client", "ListRequest", 4, "max_count", kUint32, "", false},
    {"mds_client", "ListResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "ListResponse", 2, "entrys", kMessage, "streamfs.MetaInfo", true},
    {"mds_client", "UpdateInodeRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "UpdateInodeRequest", 2, "inode_no", kUint64, "", false},
    {"mds_client", "UpdateInodeRequest", 3, "inode_info", kMessage, "streamfs.MetaInodeInfo", false},
    {"mds_client", "UpdateInodeResponse", 1, "metainfo", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "QueryPathRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "QueryPathRequest", 2, "path", kString, "", false},
    {"mds_client", "QueryPathResponse", 1, "response", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "QueryPathResponse", 2, "is_exist", kBool, "", false},
    {"mds_client", "QueryPathResponse", 4, "type", kEnum, "streamfs.FSMetaType", false},
    {"mds_client", "OpenInodeRequest", 1, "info", kMessage, "streamfs.MetaOPCommon", false},
    {"mds_client", "OpenInodeRequest", 2, "i_no", kUint64, "", false},
    {"mds_client", "OpenInodeRequest", 3, "mode", kEnum, "streamfs.INodeOpenMode", false},
    {"mds_client", "OpenInodeResponse", 1, "metainfo", kMessage, "streamfs.MetaCommonReponseInfo", false},
    {"mds_client", "OpenInodeResponse", 2, "inode_info", kMessage, "streamfs.MetaInodeInfo", false},
};

// Finds a compiled-in schema by the name it was registered under, which is the stem with ".proto"
// and no directory. The result is null when no such file is registered, so callers assert on it
// before use. The descriptor belongs to the generated pool and is not freed here.
const FileDescriptor* File(const std::string& stem) {
    return DescriptorPool::generated_pool()->FindFileByName(stem + ".proto");
}

// Compares in both directions. The first loop goes from the table to the schema and finds fields
// that are absent or differ; the second goes from the schema to the table and finds messages or
// fields the table does not list. A new field therefore needs a row in kFields, and a new message
// also needs the counts below raised.
TEST(StreamFsSchema, EveryFieldHasTheNumberNameTypeAndLabelOfThePeers) {
    // Force registration of all three files.
    (void)streamfs::GetFsMapResponse::descriptor();
    (void)streamfs::ApplyClientIDRequest::descriptor();
    (void)streamfs::MetaOPCommon::descriptor();
    // Distinct (file, message) pairs. The many rows of one message collapse into one entry, so the
    // size is the number of messages the table names.
    std::set<std::pair<std::string, std::string>> messages;
    // Rows seen per message, keyed "file/message"; for example "streamfs_type/ClientidInfo" ends
    // at 3. A row entered twice raises the count and makes the comparison in the second loop fail.
    std::map<std::string, int> field_counts;
    for (const FieldRow& row : kFields) {
        // Names the row, such as "FsMapInfo.fs_id", in each failure message; without it a failure
        // inside the loop would not tell which field differs.
        SCOPED_TRACE(std::string(row.message) + "." + row.name);
        const FileDescriptor* file = File(row.file);
        // A failed ASSERT leaves the whole test, which is needed here because the next line
        // dereferences the pointer. The EXPECT lines further down let the loop go on, so one run
        // can report several differing fields.
        ASSERT_NE(file, nullptr);
        const Descriptor* msg = file->FindMessageTypeByName(row.message);
        ASSERT_NE(msg, nullptr);
        messages.emplace(row.file, row.message);
        ++field_counts[std::string(row.file) + "/" + row.message];
        // Looked up by number and not by name, since the number is what a peer sends. If two
        // fields swapped their numbers, both would still be found, and the name comparison would
        // report them.
        const FieldDescriptor* f = msg->FindFieldByNumber(row.number);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name(), row.name);
        // Needed although many of these types share a wire format. A field declared int32 by one
        // side and uint32 by the other still parses, but -1 would be read as 4294967295.
        EXPECT_EQ(f->type(), row.type);
        EXPECT_EQ(f->is_repeated(), row.repeated);
        // In proto3 a plain singular field also has the label "optional", so this expectation does
        // not mean that the field was declared with that keyword.
        EXPECT_EQ(f->label(), row.repeated ? FieldDescriptor::LABEL_REPEATED
                                           : FieldDescriptor::LABEL_OPTIONAL);
        // Also rules out the proto3 "optional" keyword, because protobuf puts such a field into a
        // synthetic oneof of its own. It would gain presence, and an explicitly set zero would
        // then be written.
        EXPECT_EQ(f->containing_oneof(), nullptr);
        if (row.type == kEnum) {
            // The declared type says only "enum" or "message", so the full name is needed to tell,
            // for instance, FSMetaType from ShardType.
            EXPECT_EQ(f->enum_type()->full_name(), row.type_name);
        } else if (row.type == kMessage) {
            EXPECT_EQ(f->message_type()->full_name(), row.type_name);
        }
        // proto3: repeated scalars packed, no presence on singular scalars.
        if (row.repeated && row.type != kMessage && row.type != kString) {
            // Two rows get here, fsid_list and locked_inodes. Messages and strings are left out
            // because they are length-delimited already and cannot be packed.
            EXPECT_TRUE(f->is_packed());
        }
        if (!row.repeated && row.type != kMessage) {
            // Without presence a zero is not written, and a reader cannot tell it from a field
            // that was not set. Singular message fields are excepted because they do keep
            // presence.
            EXPECT_FALSE(f->has_presence());
        }
    }
    // Nothing more than the tables: message counts per file and field counts
    // per message.
    const std::pair<const char*, int> files[] = {
        {"streamfs_type", 21}, {"master_client", 7}, {"mds_client", 31}};
    // The stems must match the file column of kFields, since they form the first half of the
    // field_counts key.
    for (auto [stem, count] : files) {
        SCOPED_TRACE(stem);
        const FileDescriptor* file = File(stem);
        ASSERT_NE(file, nullptr);
        // The later tests rest on proto3 behaviour: zero values left out, packed numbers, enums
        // that keep unknown numbers, and strings that must be UTF-8.
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(file->package(), "streamfs");
        ASSERT_EQ(file->message_type_count(), count);
        for (int i = 0; i < file->message_type_count(); ++i) {
            const Descriptor* msg = file->message_type(i);
            SCOPED_TRACE(msg->name());
            // A map field is compiled into a nested entry message, so zero nested types rules out
            // map fields as well as nested declarations.
            EXPECT_EQ(msg->nested_type_count(), 0);
            EXPECT_EQ(msg->oneof_decl_count(), 0);
            // Counts declared fields and not the highest number: MdsInfo uses numbers 1, 2, 3 and
            // 5 and gives 4. For a message without rows the map's operator[] inserts 0, so a
            // message with fields that the table lacks fails here.
            EXPECT_EQ(msg->field_count(), field_counts[std::string(stem) + "/" + msg->name()]);
        }
    }
    // The sum of the per-file counts, 21 + 7 + 31. It covers what the loop above lets through: a
    // message that has no fields and no rows would compare 0 with 0 and pass there, but it would
    // be absent from this set.
    EXPECT_EQ(messages.size(), 59u);
}

// Covers what the field table cannot express: which file imports which, whether service classes
// are generated, and the names and numbers of the enum values.
TEST(StreamFsSchema, ImportsOptionsAndEnums) {
    const FileDescriptor* type = File("streamfs_type");
    const FileDescriptor* master = File("master_client");
    const FileDescriptor* mds = File("mds_client");
    // File returns null for an unregistered name, so all three pointers are tested before any is
    // dereferenced.
    ASSERT_TRUE(type && master && mds);
    // The shared types sit at the bottom of the import graph. The other two files import this one
    // and nothing else, so neither of them depends on the other.
    EXPECT_EQ(type->dependency_count(), 0);
    EXPECT_EQ(type->service_count(), 0);
    EXPECT_FALSE(type->options().cc_generic_services());
    for (const FileDescriptor* f : {master, mds}) {
        SCOPED_TRACE(f->name());
        ASSERT_EQ(f->dependency_count(), 1);
        EXPECT_EQ(f->dependency(0)->name(), "streamfs_type.proto");
        // With this option protoc generates the C++ service classes. The method test below uses
        // their static descriptor() functions and would not compile without them. The shared file
        // declares no service and leaves the option off.
        EXPECT_TRUE(f->options().cc_generic_services());
        EXPECT_EQ(f->service_count(), 1);
    }
    EXPECT_EQ(master->enum_type_count(), 0);
    struct EnumRow {
        const FileDescriptor* file;
        const char* name;
        // Name and number in declaration order, because the loop compares by position. The entry
        // at 0 is also the value read when the field is absent, so an unset mode reads as MODE_RO.
        std::vector<std::pair<const char*, int>> values;
    } enums[] = {
        {type, "FSMetaType", {{"FILE", 0}, {"DIR", 1}}},
        {type, "ShardType", {{"TYPE_NAME_SHARD", 0}, {"TYPE_INODE_SHARD", 1}}},
        {mds, "VersionType", {{"INODE_SHARD_VERSION", 0}, {"NAME_SHARD_VERSION", 1}}},
        {mds, "INodeOpenMode", {{"MODE_RO", 0}, {"MODE_RW", 1}, {"MODE_QUERY", 2}}},
    };
    // Together with the zero for the master file, these totals make an added enum fail even though
    // it has no row in the table.
    EXPECT_EQ(type->enum_type_count(), 2);
    EXPECT_EQ(mds->enum_type_count(), 2);
    for (const EnumRow& e : enums) {
        SCOPED_TRACE(e.name);
        const auto* d = e.file->FindEnumTypeByName(e.name);
        ASSERT_NE(d, nullptr);
        // Must hold before the loop, which indexes the descriptor with positions taken from the
        // table. It also reports a value that was added to the enum but not to the row.
        ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
        for (size_t i = 0; i < e.values.size(); ++i) {
            EXPECT_EQ(d->value(i)->name(), e.values[i].first);
            EXPECT_EQ(d->value(i)->number(), e.values[i].second);
        }
    }
    // ShardType names 0 and 1, so 2 is the first number past its range. This exercises the
    // generated helper and not only the descriptor.
    EXPECT_TRUE(streamfs::ShardType_IsValid(1));
    EXPECT_FALSE(streamfs::ShardType_IsValid(2));
}

// A method's index is its position in the service declaration, and generated service code
// dispatches on it. A method inserted in the middle would shift those after it:
// DealGetFSMapRequest is at 2 and would become 3. New methods therefore belong at the end, here
// and in the schema.
TEST(StreamFsSchema, MethodsInTheirIndexOrder) {
    struct ServiceRow {
        const google::protobuf::ServiceDescriptor* service;
        const char* full_name;
        std::vector<std::array<const char*, 3>> methods;  // name, request, response
    } services[] = {
        {streamfs::ClientToFsMasterService::descriptor(),
         "streamfs.ClientToFsMasterService",
         {{"DealApplyClientIDRequest", "ApplyClientIDRequest", "ApplyClientIDResponse"},
          {"DealClientHeartbeatRequest", "ClientHeartbeatRequest", "ClientHeartbeatResponse"},
          {"DealGetFSMapRequest", "GetFsMapRequest", "GetFsMapResponse"},
          {"DealGetFSInfoRequest", "GetFSInfoRequest", "GetFSInfoResponse"}}},
        {streamfs::ClientToMdsMetaService::descriptor(),
         "streamfs.ClientToMdsMetaService",
         {{"DealCreateDirRequest", "CreateDirRequest", "CreateDirResponse"},
          {"DealCreateFileRequest", "CreateFileRequest", "CreateFileResponse"},
          {"DealQueryInodeNoRequest", "QueryInodeNoRequest", "QueryInodeNoResponse"},
          {"DealCloseFileRequest", "CloseFileRequest", "CloseFileResponse"},
          {"DealDeleteFileRequest", "DeleteFileRequest", "DeleteFileResponse"},
          {"DealDeleteDirRequest", "DeleteDirRequest", "DeleteDirResponse"},
          {"DealRenameFileRequest", "RenameFileRequest", "RenameFileResponse"},
          {"DealRenameDirRequest", "RenameDirRequest", "RenameDirResponse"},
          {"DealListRequest", "ListRequest", "ListResponse"},
          {"DealUpdateInodeRequest", "UpdateInodeRequest", "UpdateInodeResponse"},
          {"DealQueryPathRequest", "QueryPathRequest", "QueryPathResponse"},
          {"DealOpenInodeRequest", "OpenInodeRequest", "OpenInodeResponse"}}},
    };
    for (const ServiceRow& s : services) {
        SCOPED_TRACE(s.full_name);
        EXPECT_EQ(s.service->full_name(), s.full_name);
        // Keeps the index passed to method() in range below, and reports a method that the table
        // does not list.
        ASSERT_EQ(s.service->method_count(), static_cast<int>(s.methods.size()));
        for (size_t i = 0; i < s.methods.size(); ++i) {
            const auto* m = s.service->method(static_cast<int>(i));
            EXPECT_EQ(m->index(), static_cast<int>(i));
            EXPECT_EQ(m->name(), s.methods[i][0]);
            // The table holds bare message names, so the package is put in front. This works for
            // GetFsMapRequest too: it is declared in the shared types file, but all three files
            // use the package streamfs.
            EXPECT_EQ(m->input_type()->full_name(), std::string("streamfs.") + s.methods[i][1]);
            EXPECT_EQ(m->output_type()->full_name(), std::string("streamfs.") + s.methods[i][2]);
        }
    }
}

// Bytes built from the field tables: tag = number << 3 | wire type.
TEST(StreamFsSchema, GoldenBytesOfOneMessageOfEachFile) {
    {
        // Fields left unset, such as data_pool_id and fs_version, add no bytes, so the expected
        // string skips from number 2 to 6. The value 300 needs two varint bytes: its low seven
        // bits are 0x2c, sent as 0xac with the continuation bit, followed by 300 >> 7 = 2.
        streamfs::FsMapInfo m;
        m.set_fs_name("db");
        m.set_fs_id(3);
        m.set_map_version(300);
        m.set_is_invalid(true);
        auto* s = m.add_shardrange_list();
        s->set_start("/");
        s->set_mds_id(2);
        m.add_mds_addr_list()->set_addr("h:1");
        // The literal is split before "db" because a hex escape takes in every hex digit that
        // follows, and \x02db would be read as one escape. Each nested record has length 5: 3
        // bytes for start plus 2 for mds_id, and 2 bytes of header plus 3 of text for addr. The
        // total is 4 + 2 + 3 + 2 + 7 + 7 = 25.
        const std::string want(
            "\x0a\x02" "db"          // 1 fs_name
            "\x10\x03"               // 2 fs_id
            "\x30\xac\x02"           // 6 map_version 300
            "\x38\x01"               // 7 is_invalid
            "\x42\x05\x0a\x01/\x20\x02"  // 8 { 1 start "/", 4 mds_id 2 }
            "\x52\x05\x12\x03h:1",   // 10 { 2 addr "h:1" }
            25);
        // Comparing whole strings relies on the C++ serializer writing known fields in order of
        // their numbers, whatever the order of the setter calls.
        EXPECT_EQ(m.SerializeAsString(), want);
    }
    {
        // The unpacked form of the list would be 10 01 10 ac 02, also five bytes, so a comparison
        // of sizes would not notice the difference; the bytes themselves have to match.
        streamfs::ClientHeartbeatRequest m;
        m.set_client_id(7);
        m.add_fsid_list(1);
        m.add_fsid_list(300);
        // fsid_list packed: one length-delimited entry.
        const std::string want("\x08\x07" "\x12\x03\x01\xac\x02", 7);
        EXPECT_EQ(m.SerializeAsString(), want);
    }
    {
        streamfs::CloseFileRequest m;
        m.mutable_info()->set_client_id(5);
        // INODE_SHARD_VERSION is 0 and writes nothing, but mutable_shard_ver() has made the
        // submessage present. It is therefore sent as tag 0x32 with length 0, and a reader sees
        // has_shard_ver() as true.
        m.mutable_info()->mutable_shard_ver()->set_type(streamfs::INODE_SHARD_VERSION);
        m.set_inode_no(9);
        m.set_mode(streamfs::MODE_QUERY);
        // info { 1 client_id 5, 6 shard_ver {} }, 2 inode_no 9, 4 mode 2.
        const std::string want("\x0a\x04\x08\x05\x32\x00" "\x10\x09" "\x20\x02", 10);
        // The expected string contains a zero byte, so it is built with an explicit length of 10;
        // without one it would end at that byte.
        EXPECT_EQ(m.SerializeAsString(), want);
    }
}

// One message from each file. A request or answer that holds only defaults takes no bytes, so a
// receiver must be able to make sense of an empty payload.
TEST(StreamFsSchema, AllDefaultMessagesEncodeToNothing) {
    streamfs::FsMapInfo map;
    streamfs::GetFSInfoResponse info;
    streamfs::OpenInodeRequest open;
    EXPECT_EQ(map.ByteSizeLong(), 0u);
    EXPECT_EQ(info.ByteSizeLong(), 0u);
    EXPECT_EQ(open.ByteSizeLong(), 0u);
    streamfs::QueryInodeNoResponse empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    // Reading an absent submessage yields its default instance, so r() gives 0 just as it does in
    // an answer that carries r = 0. Only has_response() tells the two apart.
    EXPECT_FALSE(empty.has_response());
    EXPECT_EQ(empty.response().r(), 0);
    EXPECT_EQ(empty.inode_no(), 0u);
}

// A peer may send numbers that these schemas leave out. Parsing keeps them as unknown fields and
// serialising writes them again, so a message that is read and passed on loses no data.
TEST(StreamFsSchema, UndeclaredFieldsSurviveParseAndSerialise) {
    // MdsInfo { 1 "h", 4 = 7 (unassigned), 5 mds_id 2 }, and a QueryPathResponse
    // with the field 3 it lacks.
    const std::string mds("\x0a\x01h\x20\x07\x28\x02", 7);
    // In the input the tag 0x20 is number 4 as a varint, and it stands before mds_id, whose tag is
    // 0x28. The parse must step over it and still read the field behind it.
    streamfs::MdsInfo info;
    ASSERT_TRUE(info.ParseFromString(mds));
    EXPECT_EQ(info.host_name(), "h");
    EXPECT_EQ(info.mds_id(), 2u);
    // Known fields first, then the retained one.
    EXPECT_EQ(info.SerializeAsString(), std::string("\x0a\x01h\x28\x02\x20\x07", 7));
    // The same with an undeclared field between two declared ones: is_exist (0x10), number 3 with
    // value 5 (0x18), then type (0x20). On output number 3 moves to the end, so a round trip keeps
    // the content but not the byte order.
    streamfs::QueryPathResponse path;
    ASSERT_TRUE(path.ParseFromString(std::string("\x10\x01\x18\x05\x20\x01", 6)));
    EXPECT_TRUE(path.is_exist());
    EXPECT_EQ(path.type(), streamfs::DIR);
    EXPECT_EQ(path.SerializeAsString(), std::string("\x10\x01\x20\x01\x18\x05", 6));
}

// Enums are open in proto3, so a number without a name does not fail the parse and is not replaced
// by 0. Code that switches on such a field has to expect values outside the named ones.
TEST(StreamFsSchema, EnumFieldsKeepNumbersTheyDoNotName) {
    streamfs::OpenInodeRequest open;
    ASSERT_TRUE(open.ParseFromString(std::string("\x18\x07", 2)));
    // INodeOpenMode names 0 to 2, so 7 has no enumerator to compare with; the cast compares the
    // plain number instead.
    EXPECT_EQ(static_cast<int>(open.mode()), 7);
    EXPECT_FALSE(streamfs::INodeOpenMode_IsValid(open.mode()));
    EXPECT_EQ(open.SerializeAsString(), std::string("\x18\x07", 2));
    // The same for an enum declared in the shared types file: shard_type is number 1, so its tag
    // is 0x08, and 5 lies beyond the named 0 and 1.
    streamfs::StoreShardInfo shard;
    ASSERT_TRUE(shard.ParseFromString(std::string("\x08\x05", 2)));
    EXPECT_EQ(static_cast<int>(shard.shard_type()), 5);
    streamfs::MetaInfo entry;
    ASSERT_TRUE(entry.ParseFromString(std::string("\x08\x09", 2)));
    EXPECT_EQ(static_cast<int>(entry.type()), 9);
}

// The answer carries only r = 5. A reader that goes straight to the map gets zeros and empty lists
// instead of an error.
TEST(StreamFsSchema, MapResponseWithoutMapReadsAsEmptyMap) {
    streamfs::GetFsMapResponse resp;
    ASSERT_TRUE(resp.ParseFromString(std::string("\x08\x05", 2)));
    EXPECT_EQ(resp.r(), 5);
    EXPECT_FALSE(resp.has_fsmap_info());
    // Refers to the shared default instance and does not create a submessage, which is why it is
    // const. Note that is_invalid reads false here, so that flag does not reveal a missing map;
    // has_fsmap_info() does.
    const streamfs::FsMapInfo& m = resp.fsmap_info();
    EXPECT_EQ(m.fs_name(), "");
    EXPECT_EQ(m.fs_id(), 0u);
    EXPECT_EQ(m.data_pool_id(), 0u);
    EXPECT_EQ(m.meta_pool_id(), 0u);
    EXPECT_EQ(m.fs_version(), 0u);
    EXPECT_EQ(m.map_version(), 0u);
    EXPECT_FALSE(m.is_invalid());
    EXPECT_EQ(m.shardrange_list_size(), 0);
    EXPECT_EQ(m.inodeprefix_list_size(), 0);
    EXPECT_EQ(m.mds_addr_list_size(), 0);
}

TEST(StreamFsSchema, RepeatedRecordsKeepTheirOrderAndBadUtf8FailsTheParse) {
    streamfs::FsMapInfo m;
    // Neither ascending nor descending, so a round trip that sorted or reversed the records would
    // fail one of the comparisons below.
    for (uint32_t id : {5u, 1u, 3u}) m.add_inodeprefix_list()->set_inode_prefix_id(id);
    streamfs::FsMapInfo back;
    ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
    ASSERT_EQ(back.inodeprefix_list_size(), 3);
    EXPECT_EQ(back.inodeprefix_list(0).inode_prefix_id(), 5u);
    EXPECT_EQ(back.inodeprefix_list(1).inode_prefix_id(), 1u);
    EXPECT_EQ(back.inodeprefix_list(2).inode_prefix_id(), 3u);
    // fs_name "\xff": not UTF-8, so the whole message does not parse.
    streamfs::GetFSInfoResponse info;
    // Tag 0x12 is number 2 with a length, here one byte. Proto3 strings are validated while
    // parsing, so one bad name makes ParseFromString return false for the whole answer and not
    // just for that field.
    EXPECT_FALSE(info.ParseFromString(std::string("\x12\x01\xff", 3)));
}

}  // namespace
