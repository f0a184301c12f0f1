// Test services and transaction helpers shared by the engine's tests and
// benchmark.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/config/configs.h"
#include "fixtures/mem_fs.h"
#include "fixtures/temp_dir.h"
#include "kv/indexserver/service/shard_db.h"
#include "kv/indexserver/service/shard_service.h"
#include "kv/indexserver/transaction/kv_transaction.h"
#include "kv/tevodb/fs/fs.h"

namespace moruk::tevo::kv::indexserver::testing {

// Opens shard databases for a test on an in-memory file system, in a fresh
// working directory, and drives them into a stopped state.
class TestDbs {
public:
    TestDbs() {
        common::Configs c("");
        c.db_env_type = "PosixEnv";
        db::InitConfig(c, 0);
    }
    rocksdb::Status Open(int sn, const std::vector<rocksdb::ColumnFamilyDescriptor>& families,
                         std::shared_ptr<db::DB>* pdb) {
        db::Options o(1);
        o.env_ = std::make_shared<db::StreamFsEnv>(1, "DBFS", mem_);
        o.env = o.env_.get();
        std::vector<rocksdb::ColumnFamilyHandle*> handles;
        return db::DB::Open(o, sn, families, &handles, pdb);
    }
    // A flush whose table file cannot be written stops the database.
    void MakeStopped(db::DB* db) {
        mem_->inject = [this](const test::MemFs::Call& c) -> std::optional<int64_t> {
            if (c.op == test::MemFs::Op::kAppend && fail_appends_.load()) return -12308;
            return std::nullopt;
        };
        db->Put(rocksdb::WriteOptions(), "k", "v");
        fail_appends_ = true;  // the flush writes the table file first
        db->Flush(rocksdb::FlushOptions());
    }

private:
    test::TempDir dir_{true};
    std::shared_ptr<test::MemFs> mem_ = std::make_shared<test::MemFs>();
    std::atomic<bool> fail_appends_{false};
};

// Counts what the handler does to the services it creates.
struct ServiceLog {
    std::atomic<int> created{0};
    std::atomic<int> inits{0};
    std::atomic<int> releases{0};
    std::atomic<int> executed{0};
    // Services inside Execute, all shards together.
    std::atomic<int> executing{0};
    // Releases that found their own service inside Execute.
    std::atomic<int> release_during_execute{0};

    void Reset() { created = inits = releases = executed = executing = release_during_execute = 0; }
};

inline ServiceLog& Log() {
    static ServiceLog log;
    return log;
}

// Claims [First, Last]; executes the types in Served, completes the other
// claimed types with 12614 as the real services do.
template <int First, int Last>
class RangeService : public ShardServiceAbstract {
public:
    // The types the key-value and watch services execute.
    static bool Served(int type) {
        static const std::set<int> served{7, 9, 13, 15, 17, 19, 21, 23, 25};
        return served.count(type) != 0;
    }
    RangeService() { ++Log().created; }
    common::Error Execute(KvTransaction* txn) override {
        Enter();
        const bool served = Served(txn->type);
        if (!served) {
            Leave();
            CommitTransaction(txn, error::kErrorOpIsNotSupportIlleagalParameter, nullptr);
            return common::Error(error::kErrorOpIsNotSupportIlleagalParameter, "Not supported msg");
        }
        ++Log().executed;
        Leave();
        CommitTransaction(txn, 0, nullptr);
        return common::Error();
    }
    int32_t Init(std::shared_ptr<db::DB> db) override {
        db_ = std::move(db);
        ++Log().inits;
        return 0;
    }
    std::vector<std::pair<std::string, rocksdb::ColumnFamilyDescriptor>> GetDependentColumnFamily()
        override {
        return {};
    }
    bool MessageSupport(int32_t type) override { return type >= First && type <= Last; }
    void Release() override {
        // This service's own calls: another shard's service may be executing
        // on another worker meanwhile.
        if (executing_.load() != 0) ++Log().release_during_execute;
        ++Log().releases;
        db_.reset();
    }

protected:
    // Around an Execute body, for services that write their own.
    void Enter() {
        ++Log().executing;
        ++executing_;
    }
    void Leave() {
        --executing_;
        --Log().executing;
    }

private:
    std::shared_ptr<db::DB> db_;
    std::atomic<int> executing_{0};
};

using TestKvService = RangeService<7, 16>;
using TestWatchService = RangeService<17, 26>;

// Tracks every transaction it makes: each must be completed exactly once.
class TxnTracker {
public:
    KvTransaction* Make(int shard_sn, int type) {
        auto* txn = new KvTransaction;
        txn->shard_sn = shard_sn;
        txn->type = type;
        ++made_;
        txn->completion = [this](int status, int, int, void*) {
            ++completed_;
            std::lock_guard<std::mutex> lock(mu_);
            ++statuses_[status];
        };
        return txn;
    }
    int Made() const { return made_.load(); }
    int Completed() const { return completed_.load(); }
    int CountOf(int status) {
        std::lock_guard<std::mutex> lock(mu_);
        return statuses_[status];
    }

private:
    std::atomic<int> made_{0};
    std::atomic<int> completed_{0};
    std::mutex mu_;
    std::map<int, int> statuses_;
};

// Runs one transaction of `type` through `run` and returns the status its
// completion saw (1 when it was not completed, -2 when completed twice).
template <typename Run>
int StatusOf(int type, Run&& run) {
    int status = 1;
    int calls = 0;
    auto* txn = new KvTransaction;
    txn->type = type;
    txn->completion = [&](int s, int, int, void*) {
        status = s;
        ++calls;
    };
    run(txn);
    return calls == 1 ? status : (calls == 0 ? 1 : -2);
}

}  // namespace moruk::tevo::kv::indexserver::testing
