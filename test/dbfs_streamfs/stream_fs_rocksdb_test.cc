// RocksDB over the storage environment on the stream backend: the simulated
// stream file system in-process, chunk data in the in-memory chunk client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/ready_peer.h"
#include "kv/tevodb/env/stream_fs_env.h"
#include "dbfs_streamfs/stream_fs_test_util.h"
#include "streamfs/client/client.h"

namespace moruk::tevo::kv::db {
namespace {

using streamfs::client::ChunkClientWrapper;
using streamfs::client::ClientConfigs;
using streamfs::client::testing::MemChunkClient;

class RocksDbOverStreamFsTest : public StreamFsSimTest {
protected:
    void SetUp() override {
        StreamFsSimTest::SetUp();
        // RocksDB logs every file operation through the facade: keep the
        // record count of the big cases small.
        Logger::SetCoreSeverityLvl(severity::info);
        shared_ = std::shared_ptr<FS>(&fs_, [](FS*) {});
    }
    std::shared_ptr<StreamFsEnv> NewEnv() { return std::make_shared<StreamFsEnv>(1, "DBFS", shared_); }

    static rocksdb::Options Opts(rocksdb::Env* env) {
        rocksdb::Options o;
        o.env = env;
        o.create_if_missing = true;
        o.compression = rocksdb::kNoCompression;
        o.write_buffer_size = 4 << 20;
        o.level0_file_num_compaction_trigger = 2;
        o.target_file_size_base = 4 << 20;
        o.max_background_jobs = 2;
        o.info_log_level = rocksdb::WARN_LEVEL;
        // Big blocks and read-ahead: fewer round trips through the client
        // thread for the same data.
        rocksdb::BlockBasedTableOptions t;
        t.block_size = 64 << 10;
        o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
        o.compaction_readahead_size = 1 << 20;
        return o;
    }
    static std::string Key(int i) { return "key-" + std::to_string(1000000 + i); }
    static std::string Value(int i) { return "v" + std::to_string(i); }
    static std::unique_ptr<rocksdb::DB> Open(rocksdb::Env* env, const std::string& name, rocksdb::Status* s) {
        rocksdb::DB* raw = nullptr;
        *s = rocksdb::DB::Open(Opts(env), name, &raw);
        return std::unique_ptr<rocksdb::DB>(raw);
    }
    // Garbage in a file of the stream file system, left as a crash would.
    void Plant(const std::string& path, const std::string& data) {
        const int id = fs_.OpenFile(fs_id_, path, kFileAuthReadWrite);
        ASSERT_GT(id, 0) << path;
        ASSERT_EQ(fs_.Append(id, data.data(), data.size()), static_cast<int64_t>(data.size()));
        ASSERT_EQ(fs_.CloseFile(id), 0);
    }

    // The database's own files hold only what it wrote: the IDENTITY its id,
    // the current MANIFEST no planted byte in front.
    void ExpectClean(const std::string& dir, const std::string& id) {
        EXPECT_EQ(id.size(), 36u) << "a bare unique id";
        EXPECT_EQ(Read(dir + "/IDENTITY"), id);
        std::string current = Read(dir + "/CURRENT");
        ASSERT_FALSE(current.empty());
        current.pop_back();
        const std::string manifest = Read(dir + "/" + current);
        ASSERT_FALSE(manifest.empty()) << current;
        EXPECT_NE(manifest[0], '\x55') << current << " begins with the stale bytes";
    }

    std::shared_ptr<FS> shared_;
};

TEST_F(RocksDbOverStreamFsTest, ManyPutsSurviveFlushCompactionAndReopen) {
    constexpr int kKeys = 200000;
    auto env = NewEnv();
    {
        rocksdb::Status s;
        auto db = Open(env.get(), "index-1", &s);
        ASSERT_TRUE(s.ok()) << s.ToString();
        for (int i = 0; i < kKeys; i += 2000) {
            rocksdb::WriteBatch b;
            for (int j = i; j < i + 2000; ++j) b.Put(Key(j), Value(j));
            ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &b).ok());
            if (i % 50000 == 0) { ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok()); }
        }
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        ASSERT_TRUE(db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok());
        ASSERT_TRUE(db->Close().ok());
    }
    StreamFsEnv::ReleaseEnv(env);

    auto env2 = NewEnv();
    rocksdb::Status s;
    auto db = Open(env2.get(), "index-1", &s);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    int n = 0;
    int wrong = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) {
        wrong += it->key() != Key(n) || it->value() != Value(n);
    }
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    EXPECT_EQ(n, kKeys);
    EXPECT_EQ(wrong, 0) << "keys out of place or values changed";
    it.reset();
    db.reset();
    StreamFsEnv::ReleaseEnv(env2);
    EXPECT_EQ(fs_.open_files().size(), 0u) << "everything the database opened was closed";
}

// The backend's stop while a write's log append is parked in the chunk
// client: the write fails, the stop ends, and closing the database over the
// stopped client fails its calls instead of waiting.
TEST_F(RocksDbOverStreamFsTest, AWriteInFlightAtTheStopFailsAndNothingWaits) {
    auto env = NewEnv();
    rocksdb::Status s;
    auto db = Open(env.get(), "index-stop", &s);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "a", "1").ok());
    // Pieces of 8 bytes: the log record takes more than one.
    ClientConfigs::GetInstance()->configs->sfs_client_max_append_io_size = 8;
    MemChunkClient* mem = MemChunkClient::Last();
    MemChunkClient::Script parked;
    parked.park = true;
    mem->PushScript(MemChunkClient::kAppend, parked);
    std::atomic<int> put{-1};
    std::thread writer([&] {
        rocksdb::WriteOptions w;
        w.sync = true;
        put.store(db->Put(w, "b", "2").ok() ? 1 : 0);
    });
    ASSERT_TRUE(streamfs::client::testing::WaitFor([&] { return mem->parked() == 1; }));
    std::thread stop([&] { fs_.Shutdown(); });
    ASSERT_TRUE(streamfs::client::testing::WaitFor([&] { return fs_.facade().client()->stopping(); }));
    mem->ReleaseParked();
    writer.join();
    stop.join();
    EXPECT_EQ(put.load(), 0);
    db.reset();
    StreamFsEnv::ReleaseEnv(env);
}

// Another process holds the database: this one fails at the lock.
TEST_F(RocksDbOverStreamFsTest, ADatabaseOfAnotherProcessFailsAtTheLock) {
    test::ReadyPeer peer({"/proc/self/exe", "--gtest_filter=RocksDbPeer.DISABLED_HoldsADatabase",
                          "--gtest_also_run_disabled_tests", "--db-peer-master=" + sim_.Address(tools::Master(0))});
    ASSERT_EQ(peer.ready().substr(0, 5), "ready") << "the peer did not open the database";
    auto env = NewEnv();
    rocksdb::Status s;
    auto db = Open(env.get(), "index-2", &s);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.ToString().find("already locked by others"), std::string::npos) << s.ToString();
    EXPECT_EQ(db, nullptr);
    StreamFsEnv::ReleaseEnv(env);
    EXPECT_EQ(peer.Stop(), 0);
    // Once the other process let go, the lock is free. (Its data went with
    // its in-memory chunks.)
    const int lock = fs_.OpenFile(fs_id_, "index-2/LOCK", kFileAuthReadWrite);
    EXPECT_GT(lock, 0);
    EXPECT_EQ(fs_.CloseFile(lock), 0);
}

// The peer of the case above, in a process of its own: opens "index-2" and
// holds it until its standard input closes.
TEST(RocksDbPeer, DISABLED_HoldsADatabase) {
    std::string master;
    for (const std::string& a : ::testing::internal::GetArgvs()) {
        if (a.rfind("--db-peer-master=", 0) == 0) master = a.substr(17);
    }
    ASSERT_FALSE(master.empty());
    streamfs::client::testing::StartProcessWide();
    streamfs::client::ClientConfigs::GetInstance()->cc_options->fm_addr_list = {master};
    ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
    {
        auto fs = std::make_shared<StreamFs>();
        ASSERT_EQ(fs->Initialize(), 0);
        auto env = std::make_shared<StreamFsEnv>(1, "DBFS", fs);
        rocksdb::Options o;
        o.env = env.get();
        o.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        auto s = rocksdb::DB::Open(o, "index-2", &raw);
        ASSERT_TRUE(s.ok()) << s.ToString();
        std::cout << "ready" << std::endl;
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        char c;
        while (read(0, &c, 1) > 0) {
        }
        delete raw;
        StreamFsEnv::ReleaseEnv(env);
        fs->Shutdown();
    }
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(RocksDbOverStreamFsTest, AWritableFileOverAnExistingOneHoldsOnlyTheNewBytes) {
    Plant("old", "stale bytes");
    auto env = NewEnv();
    {
        std::unique_ptr<rocksdb::WritableFile> w;
        ASSERT_TRUE(env->NewWritableFile("old", &w, rocksdb::EnvOptions()).ok());
        ASSERT_TRUE(w->Append("fresh").ok());
        ASSERT_TRUE(w->Close().ok());
    }
    std::unique_ptr<rocksdb::SequentialFile> r;
    ASSERT_TRUE(env->NewSequentialFile("old", &r, rocksdb::EnvOptions()).ok());
    char buf[64];
    rocksdb::Slice got;
    ASSERT_TRUE(r->Read(sizeof(buf), &got, buf).ok());
    EXPECT_EQ(got.ToString(), "fresh");
    r.reset();
    StreamFsEnv::ReleaseEnv(env);
}

// Names a crash leaves taken: the first MANIFEST and the IDENTITY's temporary
// file before the create, the next MANIFEST numbers before a reopen.
TEST_F(RocksDbOverStreamFsTest, StaleFilesUnderReusedNamesLeaveTheDatabaseIntact) {
    const std::string garbage(3000, '\x55');
    ASSERT_EQ(fs_.CreateDirectory(fs_id_, "index-3"), 0);
    Plant("index-3/MANIFEST-000001", garbage);
    Plant("index-3/000000.dbtmp", garbage);
    auto env = NewEnv();
    rocksdb::Status s;
    std::string id;
    {
        auto db = Open(env.get(), "index-3", &s);
        ASSERT_TRUE(s.ok()) << s.ToString();
        ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "a", "1").ok());
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        ASSERT_TRUE(db->GetDbIdentity(id).ok());
        ASSERT_TRUE(db->Close().ok());
    }
    ExpectClean("index-3", id);
    std::string current = Read("index-3/CURRENT");
    ASSERT_EQ(current.rfind("MANIFEST-", 0), 0u) << current;
    const int number = std::stoi(current.substr(9));
    // A reopen takes several numbers before its MANIFEST's.
    for (int n = number + 1; n <= number + 40; ++n) {
        char name[64];
        std::snprintf(name, sizeof(name), "index-3/MANIFEST-%06d", n);
        Plant(name, garbage);
    }
    for (int round = 0; round < 2; ++round) {
        auto db = Open(env.get(), "index-3", &s);
        ASSERT_TRUE(s.ok()) << round << ": " << s.ToString();
        std::string v;
        ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), "a", &v).ok()) << round;
        EXPECT_EQ(v, "1");
        if (round == 0) {
            ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "b", "2").ok());
        } else {
            ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), "b", &v).ok());
            EXPECT_EQ(v, "2");
        }
        ASSERT_TRUE(db->Close().ok());
        ExpectClean("index-3", id);
    }
    StreamFsEnv::ReleaseEnv(env);
}

}  // namespace
}  // namespace moruk::tevo::kv::db
