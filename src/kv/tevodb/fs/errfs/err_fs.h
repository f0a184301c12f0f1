#pragma once

#include <optional>
#include <string>

#include "kv/tevodb/fs/fs.h"

namespace moruk::tevo::kv::db {

// A backend on which mounting succeeds and every other operation fails, so a
// shard database built on it fails every file access.
class ErrFs : public FS {
public:
    ErrFs();
    int CreateFS(int32_t, const std::string&) override { return -1; }
    int DeleteFS(int32_t, const std::string&) override { return -1; }
    int MountFS(int32_t, const std::string&) override { return 1; }
    int UnMountFS(int32_t) override { return -1; }
    int CreateDirectory(int32_t, const std::string&) override { return -1; }
    int DeleteDirectory(int32_t, const std::string&) override { return -1; }
    int CreateFile(int32_t, const std::string&) override { return -1; }
    int DeleteFile(int32_t, const std::string&) override { return -1; }
    int ListDirectory(int32_t, const std::string&, std::vector<std::string>*) override {
        return -1;
    }
    int RenameFile(int32_t, const std::string&, const std::string&) override;
    int RenameDirectory(int32_t, const std::string&, const std::string&) override;
    int IsExist(int32_t, const std::string&) override;
    int OpenFile(int32_t, const std::string&, FileAuth) override { return -1; }
    int CloseFile(int32_t) override { return -1; }
    int GetFileStat(int32_t, const std::string&, FileStat*) override { return -1; }
    int64_t Pread(int32_t, uint64_t, void*, uint64_t) override { return -1; }
    int Seek(int32_t, uint64_t) override { return -1; }
    int64_t Tell(int32_t) override { return -1; }
    int64_t Read(int32_t, void*, uint64_t) override { return -1; }
    int64_t Append(int32_t, const void*, uint64_t) override { return -1; }

    std::optional<std::string> GetFsPath(int32_t) const { return std::string("err"); }
};

// One process-wide flag for the stream backend: when set, every StreamFs
// operation answers 0 without reaching the client (Shutdown does nothing) and
// StreamFs::GlobalInit returns 1. Nothing in the server sets it.
class Mock {
public:
    static bool& get_mock();
};

}  // namespace moruk::tevo::kv::db
