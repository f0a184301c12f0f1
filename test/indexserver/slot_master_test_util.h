// Fixtures of the slot master client's tests: a clock and a timer that tests
// drive by hand, a shard manager on in-memory databases installed as the
// server's, and the simulated slot master.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/executor/timed_executor.h"
#include "common/router/router.h"
#include "kv/indexserver/kv_master/kv_master.h"
#include "kv/indexserver/kv_master/master_stream_handler.h"
#include "kv/indexserver/service/shard_manager.h"
#include "kv/indexserver/service/shard_service.h"
#include "kv/indexserver/service/shard_test_util.h"
#include "slotmaster/sim_slot_master.h"

namespace moruk::tevo::kv::indexserver::testing {

using namespace std::chrono_literals;
using tools::SimSlotMaster;

// A clock that moves only when told to (or by `step` on every reading).
class FakeClock {
public:
    SteadyClock::time_point Now() {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += step_;
        return now_;
    }
    void Set(SteadyClock::time_point tp) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ = tp;
    }
    void Advance(SteadyClock::duration d) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += d;
    }
    void SetStep(SteadyClock::duration step) {
        std::lock_guard<std::mutex> lock(mu_);
        step_ = step;
    }
    ClockFn Fn() {
        return [this] { return Now(); };
    }

private:
    std::mutex mu_;
    SteadyClock::time_point now_{std::chrono::hours(1000)};
    SteadyClock::duration step_{0};
};

// A timer whose tasks run only when the test says so, on the test's thread;
// running one first moves the clock to its due time.
class ManualTimer : public common::TimedExecutor {
public:
    explicit ManualTimer(FakeClock* clock) : clock_(clock) {}
    int Start() override { return 0; }
    void Stop() override { stopped_ = true; }
    void Join() override {
        stopped_ = true;
        tasks_.clear();
    }
    bool Cancel(uint64_t) override { return false; }
    uint64_t DoExecuteAt(const std::string_view&, int, SteadyClock::time_point tp,
                         std::function<void()>&& func) override {
        if (stopped_) return 0;
        tasks_.emplace(tp, std::move(func));
        return ++ids_;
    }

    size_t Queued() const { return tasks_.size(); }
    // Due time of the next task, as an offset from the clock's reading.
    std::chrono::milliseconds NextDelay() {
        EXPECT_FALSE(tasks_.empty());
        if (tasks_.empty()) return {};
        return std::chrono::duration_cast<std::chrono::milliseconds>(tasks_.begin()->first -
                                                                     clock_->Now());
    }
    // Runs the earliest task; false when there is none.
    bool RunNext() {
        if (tasks_.empty()) return false;
        auto it = tasks_.begin();
        if (it->first > clock_->Now()) clock_->Set(it->first);
        std::function<void()> task = std::move(it->second);
        tasks_.erase(it);
        task();
        return true;
    }

private:
    FakeClock* clock_;
    bool stopped_ = false;
    uint64_t ids_ = 0;
    std::multimap<SteadyClock::time_point, std::function<void()>> tasks_;
};

inline ShardServiceFactory::register_t<TestKvService> s_reg_kv("SlotTestKvService");
inline ShardServiceFactory::register_t<TestWatchService> s_reg_watch("SlotTestWatchService");

// A shard manager on in-memory databases, installed as the server's.
class ServerShards {
public:
    ServerShards() {
        Log().Reset();
        g_service_conf = {"SlotTestKvService", "SlotTestWatchService"};
        ShardServiceHandler::SetDbOpener(
            [this](const db::Options&, int sn,
                   const std::vector<rocksdb::ColumnFamilyDescriptor>& cfs,
                   std::vector<rocksdb::ColumnFamilyHandle*>*, std::shared_ptr<db::DB>* pdb) {
                return dbs_.Open(sn, cfs, pdb);
            });
        SetServerParts(&manager, &router);
    }
    ~ServerShards() {
        // Streams close on library threads; none may touch the manager after it.
        for (int i = 0; i < 500 && MasterStreamHandler::LiveHandlers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(MasterStreamHandler::LiveHandlers(), 0);
        SetServerParts(nullptr, nullptr);
        manager.CloseAllShards();
        ShardServiceHandler::SetDbOpener(nullptr);
        g_service_conf.clear();
    }
    std::set<int> Held() {
        std::set<int> out;
        for (const auto& s : manager.ListShardStatus<slotmasterpb::SlotStatus>({}))
            out.insert(s.slot_sn());
        return out;
    }

    TestDbs dbs_;
    ShardManager manager;
    common::router::ShardRouter router{common::router::ShardRouter::kHash, 1};
};

inline constexpr char kNode[] = "127.0.0.1:7001";

inline MasterOptions OptionsFor(const std::string& masters) {
    MasterOptions o;
    o.connect_timeout_ms = 300;
    o.timeout_ms = 1000;
    o.km_addr_list = masters;
    o.node_endpoint = kNode;
    o.node_name = "slot-test-node";
    return o;
}

inline std::unique_ptr<SimSlotMaster> StartMaster() {
    auto master = std::make_unique<SimSlotMaster>();
    EXPECT_EQ(master->Start("127.0.0.1:0"), 0);
    return master;
}

// An endpoint that nothing listens on any more.
inline std::string UnusedEndpoint() {
    return StartMaster()->Address();
}

}  // namespace moruk::tevo::kv::indexserver::testing
