// The small records the stream file system client passes between its layers,
// their conversions to and from the metadata-server and file-system master
// messages, and the forms in which logs print them. Plain copies, no failures.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "mds_client.pb.h"
#include "streamfs/common/path_info.h"

namespace moruk::tevo::streamfs::client {

using inode_no_t = uint64_t;

// A file system's description, as a file-system master gives it.
struct FsInfo {
    std::string name;
    uint32_t fsid = 0;
    uint32_t data_pool = 0;
    uint32_t meta_pool = 0;
    uint64_t fs_ver = 0;
    uint64_t map_ver = 0;
};

// Routing of one metadata-server request and the header it puts on it.
struct MDSShardInfo {
    uint32_t mds_id = 0;
    uint64_t fs_ver = 0;
    uint64_t map_ver = 0;
    std::string addr;  // host and port, as the file-system map gives it
    uint64_t client_id = 0;
    uint32_t fs_id = 0;

    // Server, versions and address from the map's answer; the two ids as given.
    virtual void FromMapPathInfo(const streamfs::PathInfo* info, uint32_t fs_id,
                                 uint64_t client_id);
    // Every header field but shard_ver.
    virtual void ToProtoOpComm(::streamfs::MetaOPCommon* common);
    virtual ~MDSShardInfo() = default;
};

// A request routed by path.
struct NamesShardInfo : MDSShardInfo {
    uint64_t shard_ver = 0;

    void FromMapPathInfo(const streamfs::PathInfo* info, uint32_t fs_id,
                         uint64_t client_id) override;
    // shard_ver is created when absent, overwritten otherwise.
    void ToProtoOpComm(::streamfs::MetaOPCommon* common) override;
};

// A request routed by inode number.
struct InodesShardInfo : MDSShardInfo {
    uint64_t shard_ver = 0;

    void FromMapPathInfo(const streamfs::PathInfo* info, uint32_t fs_id,
                         uint64_t client_id) override;
    void ToProtoOpComm(::streamfs::MetaOPCommon* common) override;
};

// One chunk of a file.
struct FileChunkInfo {
    uint64_t chunk_id = 0;
    uint32_t chunk_len = 0;
    bool is_sealed = false;

    void FromProto(const ::streamfs::MetaChunkInfo* info);
    void ToProto(::streamfs::MetaChunkInfo* info) const;
};

// The longest file the client can address: offsets and lengths are 32-bit.
inline constexpr uint64_t kMaxFileLen = 0xFFFFFFFFu;

// A file's metadata: the file is its chunks in list order.
struct Inode {
    inode_no_t i_no = 0;
    uint64_t modify_time = 0;  // seconds since the epoch
    std::vector<FileChunkInfo> chunks;

    // Appends the message's chunks to those already held.
    void FromProto(const ::streamfs::MetaInodeInfo* info);
    // Appends the chunks after the message's own entries.
    void ToProto(::streamfs::MetaInodeInfo* info) const;
    // Sum of the chunk lengths, in 64 bits: a data map may claim more than a
    // file can hold (kMaxFileLen), which the caller refuses.
    uint64_t FileLen() const;
    // The wall clock, in whole seconds.
    void UpdateModifyTime();
    // One empty, unsealed chunk per id, in ascending order.
    void AppendChunks(const std::set<uint64_t>& ids);
};

// One entry of a directory listing.
struct DirEntry {
    int32_t type = 0;  // ::streamfs::FSMetaType, also a number it does not name
    std::string path;

    void FromProto(const ::streamfs::MetaInfo* info);
};

// The answer of a stat.
struct FileStat {
    uint32_t length = 0;
    uint64_t modify_time = 0;
};

// The wire's ::streamfs::INodeOpenMode numbers; read-write is exclusive per
// inode within one client.
enum FileOpenMode : int32_t {
    kFileOpenReadOnly = 0,
    kFileOpenReadWrite = 1,
    kFileOpenQuery = 2,
};

std::ostream& operator<<(std::ostream& os, const FsInfo& info);
std::ostream& operator<<(std::ostream& os, const NamesShardInfo& info);
std::ostream& operator<<(std::ostream& os, const InodesShardInfo& info);
// These switch the stream to words for booleans, and leave it so.
std::ostream& operator<<(std::ostream& os, const FileChunkInfo& chunk);
std::ostream& operator<<(std::ostream& os, const std::vector<FileChunkInfo>& chunks);
std::ostream& operator<<(std::ostream& os, const Inode& inode);

}  // namespace moruk::tevo::streamfs::client
