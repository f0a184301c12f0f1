// The shard service that executes key-value transactions on a shard's
// database: batch get (7), batch put (9), range delete (13) and range get
// (15). It claims every type from 7 to 16 and answers the others of them with
// 12614. Runs only on the shard's worker, one transaction at a time.
//
// On a worker, the Puts of one worker turn go to the database as one write
// (one write-ahead-log append), in their order, and each is answered once
// that write returned: a Put joins the shard's pending group, and the group
// is written by a completion the worker runs after the turn's actions, or
// before anything else of the shard reads or writes the database (any other
// transaction of the shard, a Put that reads old values, the close). Off a
// worker each Put writes at once.
#pragma once

#include <rocksdb/db.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "kv/indexserver/service/shard_service.h"
#include "kv/indexserver/transaction/kv_transaction.h"
#include "kv/tevodb/db/db.h"

namespace tevorpcpb {
class KvRangeDeleteResponse;
}  // namespace tevorpcpb

namespace moruk::tevo::kv::indexserver {

// "[DB error, code=C, subcode=S, Severity=V, msg=<status text>]": the message
// beside 13601 of every database failure the service reports.
std::string DbStatusToString(const rocksdb::Status& status);

class KvService : public ShardServiceAbstract {
public:
    // Whole wall-clock seconds since the epoch; decides which watchers are live.
    using WallClock = std::function<uint64_t()>;

    KvService();
    ~KvService() override;

    common::Error Execute(KvTransaction* txn) override;
    int32_t Init(std::shared_ptr<db::DB> db) override;
    std::vector<std::pair<std::string, rocksdb::ColumnFamilyDescriptor>> GetDependentColumnFamily()
        override;
    bool MessageSupport(int32_t type) override;
    void Release() override;
    void FlushPending() override;

    void SetWallClock(WallClock clock) { clock_ = std::move(clock); }

    // Each handler fills the response, completes the transaction and returns
    // 0 or 13601; a Put that joined the pending group returns 0 and is
    // completed when the group is written.
    int KvHandleBatchGet(KvTransaction* txn);
    int KvHandleBatchPut(KvTransaction* txn);
    int KvHandleRangeGet(KvTransaction* txn);
    int KvHandleRangeDelete(KvTransaction* txn);

    // The watch checks of a range delete. Each appends a kept-key entry
    // (result -13333) to the response for every key it keeps. A failed read
    // of the watch records is returned and the delete must not go ahead.
    // Single key: *deletable is false when a live watcher watches exactly key.
    rocksdb::Status KvCheckWatchJudge(tevorpcpb::KvRangeDeleteResponse* response,
                                      const std::string& key, bool* deletable);
    // Range: *kept gets the watched keys W, key_start <= W < key_end, that
    // have a live watcher; their entries follow in key order.
    rocksdb::Status KvCheckWatchJudge(tevorpcpb::KvRangeDeleteResponse* response,
                                      const std::string& key_start, const std::string& key_end,
                                      std::set<std::string>* kept);

    // A group holds at most this many Puts, or this many bytes of keys and
    // values; a larger Put writes alone.
    static constexpr size_t kMaxGroupPuts = 64;
    static constexpr size_t kMaxGroupBytes = size_t{4} << 20;

private:
    struct PutGroup;
    std::shared_ptr<PutGroup> group_;
    std::shared_ptr<db::DB> db_;
    rocksdb::ColumnFamilyHandle* default_cf_ = nullptr;
    WallClock clock_;
};

// Every unit that sees the declaration registers it; the first one counts.
static ShardServiceFactory::register_t<KvService> kv_service_registration("KvService");

}  // namespace moruk::tevo::kv::indexserver
