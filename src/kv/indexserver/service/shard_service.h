// The interface of per-shard services, the process-wide factory that makes
// them by name, and the list of services every shard instantiates.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "kv/indexserver/service/shard_db.h"
#include "kv/indexserver/transaction/kv_transaction.h"

namespace moruk::tevo::kv::indexserver {

class ShardServiceAbstract {
public:
    virtual ~ShardServiceAbstract() = default;
    // On the shard's worker, for a claimed type of a ready shard. Completes the
    // transaction exactly once on every path.
    virtual common::Error Execute(KvTransaction* txn) = 0;
    virtual int32_t Init(std::shared_ptr<db::DB> db) = 0;
    // Families besides "default": (dedup key, descriptor).
    virtual std::vector<std::pair<std::string, rocksdb::ColumnFamilyDescriptor>>
    GetDependentColumnFamily() = 0;
    virtual bool MessageSupport(int32_t type) = 0;
    // Before the shard's database closes; drops what depends on it.
    virtual void Release() = 0;
    // On the shard's worker: writes and answers the transactions the service
    // holds back to write them together with later ones of the same turn.
    // The handler calls it before another service executes a transaction of
    // the shard, so that one sees every earlier write. The base holds none.
    virtual void FlushPending() {}
};

using ShardServicePtr = std::shared_ptr<ShardServiceAbstract>;

class ShardServiceFactory {
public:
    using Creator = std::function<ShardServicePtr()>;

    static ShardServiceFactory& get();

    // A namespace-scope registrar; the first registration of a name stays.
    template <typename Service>
    struct register_t {
        explicit register_t(const std::string& name) {
            get().creators_.emplace(name, [] { return std::make_shared<Service>(); });
        }
    };

    // Throws std::invalid_argument for a name without a creator.
    ShardServicePtr create_shared(const std::string& name) const;

private:
    std::unordered_map<std::string, Creator> creators_;
};

// Names of the services each shard creates, in creation order; filled once at
// start-up, before any shard opens.
extern std::vector<std::string> g_service_conf;

}  // namespace moruk::tevo::kv::indexserver
