/*
 * Builds the options for a shard's RocksDB database, opens it and takes it down again. Each open
 * variant ends in InternalOpen, which picks the storage location, adds the hidden "ranges" family
 * and a stop listener, wraps the raw database in a DB and loads the version ranges before the
 * caller receives anything. The wrapper shares ownership of the environment and keeps its own copy
 * of the handle list. Teardown depends on order: handles first, then the database, then the
 * environment.
 */
#include "kv/tevodb/db/db.h"

#include <boost/property_tree/exceptions.hpp>
#include <filesystem>
#include <system_error>

#include "tevo_log.h"

namespace moruk::tevo::kv::db {

namespace {

const char kRangesFamily[] = "ranges";

// Writes made with these options skip the write-ahead log, so a crash loses whatever had not yet
// been flushed from the memtables.
rocksdb::WriteOptions MakeDisableWal() {
    rocksdb::WriteOptions o;
    o.disableWAL = true;
    return o;
}

}  // namespace

const rocksdb::ReadOptions kDefaultReadOptions;
const rocksdb::WriteOptions kDefaultWriteOptions;
const rocksdb::WriteOptions kDisableWALWriteOptions = MakeDisableWal();

// ---- Options ----

Options::Options(int pool_id) : Options(pool_id, "DBFS") {}

Options::Options(int pool_id, std::string fs_name)
    : pool_id_(pool_id), fs_name_(std::move(fs_name)) {
    compression = rocksdb::kNoCompression;
    InitEnv();
}

Options::Options(const rocksdb::DBOptions& db_options,
                 const rocksdb::ColumnFamilyOptions& cf_options, int pool_id)
    : Options(db_options, cf_options, pool_id, "DBFS") {}

Options::Options(const rocksdb::DBOptions& db_options,
                 const rocksdb::ColumnFamilyOptions& cf_options, int pool_id, std::string fs_name)
    : rocksdb::Options(db_options, cf_options), pool_id_(pool_id), fs_name_(std::move(fs_name)) {
    // Runs after the caller's options are copied, so both create flags end up true even if the
    // caller had set them to false.
    InitEnv();
}

Options::~Options() = default;

void Options::InitEnv() {
    create_if_missing = true;
    create_missing_column_families = true;
    env_ = StreamFsEnv::GetEnv(pool_id_, fs_name_);
    // env is a plain pointer into the object env_ owns, so env_ has to live as long as anything
    // using these options. With no environment returned, env keeps its earlier value and
    // InternalOpen uses a local directory.
    if (env_) env = env_.get();
}

// ---- opening and closing ----

DB::DB(rocksdb::DB* db, int index_sn, int32_t pool_id, std::shared_ptr<StreamFsEnv> env,
       std::shared_ptr<StopListener> stop_listener)
    : rocksdb::StackableDB(db),
      index_sn_(index_sn),
      pool_id_(pool_id),
      env_(std::move(env)),
      stop_listener_(std::move(stop_listener)) {}

rocksdb::Status DB::Open(const Options& options, int index_sn,
                         const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
                         std::vector<rocksdb::ColumnFamilyHandle*>* handles,
                         std::shared_ptr<DB>* pdb) {
    return InternalOpen(options, index_sn, column_families, handles, pdb, false);
}

rocksdb::Status DB::OpenForReadOnly(
    const Options& options, int index_sn,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* pdb) {
    return InternalOpen(options, index_sn, column_families, handles, pdb, true);
}

namespace {
std::vector<rocksdb::ColumnFamilyDescriptor> DefaultFamily(const Options& options) {
    return {rocksdb::ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName, options)};
}
}  // namespace

rocksdb::Status DB::Open(const Options& options, int index_sn, std::shared_ptr<DB>* pdb) {
    TEVO_CHECK(pdb);
    std::vector<rocksdb::ColumnFamilyHandle*> handles;  // "default" stays inside
    // The local handle list may be dropped here because the wrapper has copied it into handles_
    // and destroys the handles itself.
    return InternalOpen(options, index_sn, DefaultFamily(options), &handles, pdb, false);
}

rocksdb::Status DB::OpenForReadOnly(const Options& options, int index_sn,
                                    std::shared_ptr<DB>* pdb) {
    TEVO_CHECK(pdb);
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    return InternalOpen(options, index_sn, DefaultFamily(options), &handles, pdb, true);
}

rocksdb::Status DB::InternalOpen(
    const Options& options, int index_sn,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* pdb, bool read_only) {
    // Shard numbers from outside are refused before they get here.
    TEVO_CHECK(index_sn > 0);
    TEVO_CHECK(handles);
    TEVO_CHECK(pdb);

    std::string name = "index-" + std::to_string(index_sn);
    // The shared env_, not the inherited env pointer, decides the location. Shard 7 is named
    // "index-7" inside an environment, but "DBFS/ks/index-7", relative to the working directory,
    // without one.
    if (!options.env_) {
        std::filesystem::path local = std::filesystem::path("DBFS/ks") / name;
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, and an existing
        // directory is not an error.
        std::filesystem::create_directories(local, ec);
        if (ec) {
            TEVO_LOG(db_logger, error,
                     "create db directory " << local.string() << " failed: " << ec.message());
            return rocksdb::Status::IOError("create directory " + local.string(), ec.message());
        }
        name = local.string();
    }

    std::vector<rocksdb::ColumnFamilyDescriptor> families = column_families;
    // Must stay last, since the handle is later taken from the back of the list: opening "default"
    // and "a" yields three handles, and the caller is left with two. The family gets the column
    // family part of options, compression setting included.
    families.emplace_back(kRangesFamily, rocksdb::ColumnFamilyOptions(options));

    // The listener is how the stopped-database query learns of background
    // errors; it goes last so it sees what earlier listeners made of them.
    rocksdb::DBOptions db_options(options);
    auto stop_listener = std::make_shared<StopListener>(db_options.max_bgerror_resume_count > 0);
    db_options.listeners.push_back(stop_listener);

    rocksdb::DB* raw = nullptr;
    rocksdb::Status s =
        read_only ? rocksdb::DB::OpenForReadOnly(db_options, name, families, handles, &raw, false)
                  : rocksdb::DB::Open(db_options, name, families, handles, &raw);
    if (!s.ok()) return s;

    // Passing env_ on keeps the environment alive after the caller's Options is gone. From here on
    // the wrapper owns raw, so an early return also closes the database.
    std::shared_ptr<DB> db(
        new DB(raw, index_sn, options.pool_id_, options.env_, std::move(stop_listener)));
    TEVO_CHECK(!handles->empty());
    db->ranges_cf_ = handles->back();
    handles->pop_back();
    // Filled in before LoadRanges so that, if loading fails, the wrapper's destructor finds every
    // handle to destroy.
    db->handles_ = *handles;

    s = db->LoadRanges();
    if (!s.ok()) {
        TEVO_LOG(db_logger, error,
                 "load version ranges of " << name << " failed: " << s.ToString());
        // The wrapper is about to destroy these handles, so the caller must not be left with
        // dangling pointers.
        handles->clear();
        return s;  // the wrapper goes here and takes the database with it
    }
    *pdb = std::move(db);
    return rocksdb::Status::OK();
}

// Rebuilds the in-memory ranges from the values of the "ranges" family; keys serve only to name a
// bad record. A failure can leave ranges_ partly filled, which does no harm because InternalOpen
// then discards the whole wrapper.
rocksdb::Status DB::LoadRanges() {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(kDefaultReadOptions, ranges_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        // A malformed record must not end the process nor make the shard's
        // failure look like something else: it fails the open.
        try {
            ranges_.AddRange(VersionRange::Unmarshal(it->value().ToString()));
        } catch (const boost::property_tree::ptree_error& e) {
            return rocksdb::Status::Corruption("malformed version range " + it->key().ToString(),
                                               e.what());
        }
    }
    // Valid() turns false at the end of the data and also on a read error; only the status tells
    // the two apart. An empty family gives OK and no ranges.
    return it->status();
}

void DB::DestroyHandles() {
    // Emptied as they go: code that looks a family up by walking the list
    // (the watch records find "default" that way) must find nothing, not a
    // destroyed handle.
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
    handles_.clear();
    // The null test and the reset below make a second call do nothing, which matters because the
    // destructor calls this again after Close.
    if (ranges_cf_) (void)db_->DestroyColumnFamilyHandle(ranges_cf_);
    ranges_cf_ = nullptr;
}

// Leaves db_ set, so the destructor still deletes the closed database object.
rocksdb::Status DB::Close() {
    DestroyHandles();
    return db_->Close();
}

DB::~DB() {
    // Handles must go before their database; then the database before the
    // environment that holds its files.
    if (db_) {
        DestroyHandles();
        delete db_;
        // The StackableDB destructor runs next and deletes db_ too; null keeps it from freeing the
        // database twice.
        db_ = nullptr;
    }
    StreamFsEnv::ReleaseEnv(env_);
}

bool DB::IsDBStopped() { return stop_listener_->stopped(); }

std::vector<VersionRange> DB::GetVersionRanges() {
    std::vector<VersionRange> out;
    ranges_.GetRanges(&out);
    return out;
}

}  // namespace moruk::tevo::kv::db
