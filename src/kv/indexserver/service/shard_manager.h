// The table of the shards this server hosts: staged (opening or opened, not
// yet promoted), served, and served-but-marked for deletion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/error/error.h"
#include "kv/indexserver/service/shard_service_handler.h"

namespace moruk::tevo::kv::indexserver {

class ShardManager {
public:
    using HandlerPtr = std::shared_ptr<ShardServiceHandler>;

    ShardManager() = default;
    ~ShardManager();
    ShardManager(const ShardManager&) = delete;
    ShardManager& operator=(const ShardManager&) = delete;

    common::Error NewShard(int shard_sn, slotmasterpb::SlotStatus_State& state);
    common::Error DeleteShard(int shard_sn, slotmasterpb::SlotStatus_State& state);
    void AddShardService(int shard_sn, HandlerPtr handler);
    void EnableNewShard();
    void DeleteDisabledShard();
    HandlerPtr GetShardService(int shard_sn);

    template <typename T>
    std::vector<T> ListShardStatus(const std::vector<int>& shard_sns);

    // Closes every served and staged shard, after the opens under way have
    // ended. The closed handlers stay in the tables until their slot is moved
    // away or moved in again.
    void CloseAllShards();
    // From now on NewShard refuses shards (the server is stopping); a shard
    // whose open was under way is closed once its open returns.
    void SetStopping();

private:
    using Table = std::unordered_map<int32_t, HandlerPtr>;

    template <typename T>
    static T StatusOf(const HandlerPtr& handler) {
        T record;
        handler->GetStatus(record);
        return record;
    }

    Table shard_services_;
    Table new_shard_services_;
    Table disabled_shard_services_;
    std::mutex mutex_;
    // Sizes of the staged and marked tables, readable without the mutex.
    std::atomic<size_t> new_count_{0};
    std::atomic<size_t> disabled_count_{0};
    bool stopping_ = false;  // under mutex_
    int opening_ = 0;        // NewShard calls past their lookup; under mutex_
    std::condition_variable opened_;
};

template <typename T>
std::vector<T> ShardManager::ListShardStatus(const std::vector<int>& shard_sns) {
    std::vector<T> out;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shard_sns.empty()) {
        for (const auto& [sn, handler] : shard_services_) out.push_back(StatusOf<T>(handler));
        for (const auto& [sn, handler] : new_shard_services_) out.push_back(StatusOf<T>(handler));
        return out;
    }
    for (int sn : shard_sns) {
        auto it = shard_services_.find(sn);
        if (it != shard_services_.end()) {
            out.push_back(StatusOf<T>(it->second));
            continue;
        }
        it = new_shard_services_.find(sn);
        if (it != new_shard_services_.end()) out.push_back(StatusOf<T>(it->second));
    }
    return out;
}

}  // namespace moruk::tevo::kv::indexserver
