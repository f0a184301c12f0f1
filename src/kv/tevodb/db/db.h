#pragma once

// The shard database: a RocksDB database wrapped with the shard number, the
// storage environment that holds its files, a hidden column family "ranges"
// with the shard's version ranges, the stopped-database query and a
// versioned key interface.

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/stackable_db.h>
#include <rocksdb/write_batch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/tevodb/db/stop_listener.h"
#include "kv/tevodb/env/stream_fs_env.h"
#include "kv/tevodb/version/version_range.h"
#include "kv/tevodb/version/versioned_slice.h"

namespace moruk::tevo::kv::db {

extern const rocksdb::ReadOptions kDefaultReadOptions;
extern const rocksdb::WriteOptions kDefaultWriteOptions;
extern const rocksdb::WriteOptions kDisableWALWriteOptions;

// RocksDB's combined options plus where the database lives. Every
// constructor creates missing databases and families and takes a storage
// environment when the configured environment type asks for one.
struct Options : public rocksdb::Options {
    // Start from RocksDB's defaults, without compression: no compression
    // library is part of this system, so stored tables never depend on one.
    explicit Options(int pool_id);
    Options(int pool_id, std::string fs_name);
    // Copies of the caller's options, compression included.
    Options(const rocksdb::DBOptions& db_options, const rocksdb::ColumnFamilyOptions& cf_options,
            int pool_id);
    Options(const rocksdb::DBOptions& db_options, const rocksdb::ColumnFamilyOptions& cf_options,
            int pool_id, std::string fs_name);
    ~Options();

    void InitEnv();

    int32_t pool_id_;
    std::string fs_name_;
    std::shared_ptr<StreamFsEnv> env_;
};

class WriteBatch : public rocksdb::WriteBatch {
public:
    using rocksdb::WriteBatch::Delete;
    using rocksdb::WriteBatch::Put;

    rocksdb::Status Put(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                        uint64_t version, const rocksdb::Slice& value);
    rocksdb::Status Delete(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                           uint64_t version);
};

class DB : public rocksdb::StackableDB {
public:
    using CompactItem =
        std::tuple<rocksdb::ColumnFamilyHandle*, rocksdb::Slice, uint64_t, uint64_t>;

    // On success *handles holds one handle per given family in the given order
    // ("ranges" is kept inside) and *pdb the database; the database owns the
    // handles. On failure *pdb is untouched.
    static rocksdb::Status Open(const Options& options, int index_sn,
                                const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
                                std::vector<rocksdb::ColumnFamilyHandle*>* handles,
                                std::shared_ptr<DB>* pdb);
    static rocksdb::Status OpenForReadOnly(
        const Options& options, int index_sn,
        const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
        std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* pdb);
    // The single family "default".
    static rocksdb::Status Open(const Options& options, int index_sn, std::shared_ptr<DB>* pdb);
    static rocksdb::Status OpenForReadOnly(const Options& options, int index_sn,
                                           std::shared_ptr<DB>* pdb);

    ~DB() override;

    // True once RocksDB stopped accepting writes after a hard, fatal or
    // unrecoverable background error; only its own automatic recovery from a
    // retryable I/O error clears it. Any thread, any time.
    virtual bool IsDBStopped();
    // Destroys every column family handle and empties the handle list, then
    // closes. Call once.
    rocksdb::Status Close() override;

    // Versioned interface. Version 0 is reserved.
    using rocksdb::StackableDB::Delete;
    using rocksdb::StackableDB::Get;
    using rocksdb::StackableDB::Put;
    using rocksdb::StackableDB::Write;

    rocksdb::Status Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* cf,
                        const rocksdb::Slice& key, uint64_t version, const rocksdb::Slice& value);
    // Writes a deletion marker: older versions stay readable at older versions.
    rocksdb::Status Delete(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* cf,
                           const rocksdb::Slice& key, uint64_t version);
    rocksdb::Status Write(const rocksdb::WriteOptions& options, WriteBatch* batch);

    // The value record of exactly this version.
    rocksdb::Status RawGet(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                           const rocksdb::Slice& key, uint64_t version, std::string* value);
    // The newest record of the key at or below the version (steered by the
    // registered ranges); NotFound when none or when it is a deletion marker.
    rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                        const rocksdb::Slice& key, uint64_t version, std::string* value,
                        uint64_t* found_version);
    rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                        const rocksdb::Slice& key, uint64_t version, std::string* value);
    rocksdb::Status InternalGet(const rocksdb::ReadOptions& options,
                                rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                                uint64_t version, std::string* value, uint64_t* found_version,
                                bool adjust);
    bool AdjustVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                       uint64_t* version);

    // At most limit keys under prefix from start on, each as of version.
    // Results are appended; values and versions may be null.
    rocksdb::Status List(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                         uint64_t version, const std::string& prefix, const std::string& start,
                         int limit, std::vector<std::string>* keys,
                         std::vector<std::string>* values, std::vector<uint64_t>* versions,
                         std::string* last_key, bool exclude_start);
    rocksdb::Status List(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                         uint64_t version, const std::string& prefix, const std::string& start,
                         int limit, std::vector<std::string>* keys,
                         std::vector<std::string>* values, std::string* last_key,
                         bool exclude_start);
    rocksdb::Status List(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                         uint64_t version, const std::string& prefix, const std::string& start,
                         int limit, std::vector<std::string>* keys,
                         std::vector<std::string>* values, bool exclude_start);
    rocksdb::Status List(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                         const std::string& prefix, const std::string& start, int limit,
                         std::vector<std::string>* keys, std::vector<std::string>* values,
                         bool exclude_start);

    void AddVersionRange(VersionRange range);
    void RemoveVersionRange(VersionRange range);
    bool VersionInRange(rocksdb::Slice key, uint64_t version);

    // Remove superseded versions inside [version_begin, version_end); count
    // grows by one per deleted record.
    rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice* prefix, uint64_t version_begin,
                                       uint64_t version_end, int* count);
    rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice* key_begin,
                                       const rocksdb::Slice* key_end, uint64_t version_begin,
                                       uint64_t version_end, int* count);
    rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice* prefix,
                                       const std::vector<std::pair<uint64_t, uint64_t>>* versions,
                                       int* count);
    // One count per item, each starting at 0.
    rocksdb::Status CompactWithVersion(const std::vector<CompactItem>* items,
                                       std::vector<int>* counts);

    int index_sn() const { return index_sn_; }
    rocksdb::ColumnFamilyHandle* ranges_cf() const { return ranges_cf_; }
    const std::vector<rocksdb::ColumnFamilyHandle*>& handles() const { return handles_; }
    // A copy of the registered version ranges.
    std::vector<VersionRange> GetVersionRanges();

private:
    DB(rocksdb::DB* db, int index_sn, int32_t pool_id, std::shared_ptr<StreamFsEnv> env,
       std::shared_ptr<StopListener> stop_listener);

    static rocksdb::Status InternalOpen(
        const Options& options, int index_sn,
        const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
        std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* pdb,
        bool read_only);
    rocksdb::Status LoadRanges();
    void DestroyHandles();
    // One scan of the versioned compaction; in_scope tells whether a raw key
    // still belongs to it.
    template <class InScope>
    void CompactScan(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& seek,
                     uint64_t version_begin, uint64_t version_end, int* count, InScope in_scope);

    int32_t index_sn_;
    VersionRanges ranges_;
    rocksdb::ColumnFamilyHandle* ranges_cf_ = nullptr;
    std::vector<rocksdb::ColumnFamilyHandle*> handles_;
    int32_t pool_id_;
    std::shared_ptr<StreamFsEnv> env_;
    std::shared_ptr<StopListener> stop_listener_;
};

}  // namespace moruk::tevo::kv::db
