// One hosted shard: its database, its services, the table from transaction
// type to service, and its state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/error/error.h"
#include "indexserverrpc.pb.h"
#include "kv/indexserver/service/shard_db.h"
#include "kv/indexserver/service/shard_service.h"
#include "kv/indexserver/transaction/kv_transaction.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"

namespace moruk::tevo::kv::indexserver {

class ShardServiceHandler {
public:
    enum State : int32_t {
        kNew = 0,
        kReady = 1,
        kOpening = 2,
        kStopped = 6,
        kClosing = 7,
        kClosed = 8,
    };

    // The highest transaction type offered to the services at open.
    static constexpr int32_t kMaxMessageType = 36;
    static constexpr std::chrono::seconds kStoppedGrace{8};

    using DbOpener = std::function<rocksdb::Status(
        const db::Options&, int, const std::vector<rocksdb::ColumnFamilyDescriptor>&,
        std::vector<rocksdb::ColumnFamilyHandle*>*, std::shared_ptr<db::DB>*)>;

    explicit ShardServiceHandler(int32_t shard_sn);
    ~ShardServiceHandler();
    ShardServiceHandler(const ShardServiceHandler&) = delete;
    ShardServiceHandler& operator=(const ShardServiceHandler&) = delete;

    common::Error Open();
    common::Error Execute(KvTransaction* txn);
    // Completes txn exactly once, here or in the service that claimed its type.
    common::Error ExecuteOne(KvTransaction* txn);
    // Runs the close sequence at most once. Once the shard was bound to a
    // worker the sequence runs there, after the tasks queued to it before the
    // close; the caller waits for it.
    common::Error Close();

    slotmasterpb::SlotStatus_State GetStatus();
    void GetStatus(slotmasterpb::SlotStatus& status);
    void GetStatus(indexserverpb::ShardStatus& status);
    // Ends the process (after the grace period) when the database has stopped.
    void CheckIfDBStopped();

    int32_t ShardSn() const { return shard_sn_; }
    int32_t State() const { return state_.load(); }
    // The shard manager marks a deleted shard closing before it waits.
    void SetClosing() { state_.exchange(kClosing); }

    // Seams for tests and tools: how databases are opened, and what happens
    // between finding a stopped database and ending the process.
    static void SetDbOpener(DbOpener opener);
    static void SetStoppedWait(std::function<void()> wait);

private:
    std::shared_ptr<db::DB> LoadDb() const { return std::atomic_load(&db_); }
    // Releases the services and closes the database; the state is closing.
    common::Error CloseSequence(const std::shared_ptr<db::DB>& db);

    std::shared_ptr<db::DB> db_;
    const int32_t shard_sn_;
    const int32_t pool_id_ = 1;
    std::atomic<int32_t> state_{kNew};
    std::map<int32_t, ShardServicePtr> type_services_;
    std::vector<ShardServicePtr> services_;
    // Transactions inside ExecuteOne right now; Close waits for it to drain.
    std::atomic<int32_t> executing_{0};
};

}  // namespace moruk::tevo::kv::indexserver
