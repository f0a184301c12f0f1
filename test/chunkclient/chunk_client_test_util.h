// Shared by the chunk client's tests: simulated masters in-process, options
// pointing at them, an engine initialised on the test thread, and a transport
// stand-in that counts the data path's polls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunkstore_sim/sim_chunk_store.h"
#include "fixtures/fake_transport.h"
#include "fixtures/log_capture.h"
#include "network/common/transport_interface.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

namespace moruk::tevo::store::cc::cctest {

inline constexpr int kTrace = 0;
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarning = 3;
inline constexpr int kError = 4;

// What follows the common prefix "[tid] [file:line] [func()] ".
inline std::string Body(const std::string& message) {
    const size_t at = message.find("()] ");
    return at == std::string::npos ? message : message.substr(at + 4);
}

// The "chunkclient" lines of one severity, without their prefix.
inline std::vector<std::string> Bodies(const test::LogCapture& log, int severity) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
        if (l.channel == "chunkclient" && l.severity == severity) out.push_back(Body(l.message));
    }
    return out;
}

inline bool HasLine(const test::LogCapture& log, int severity, const std::string& body) {
    for (const std::string& b : Bodies(log, severity)) {
        if (b == body) return true;
    }
    return false;
}

// A map whose every PG has `count` shards and lists `listed`, as it is
// (also what a map should not list), for a backend's refresh.
class ListingMap : public ChunkDistributionMap {
public:
    uint32_t GetShardCntByPGId(uint64_t /*pg_id*/) override { return count; }
    uint32_t GetAddrsByPGId(uint32_t /*pg_id*/, const ShardList*& shards) override {
        shards = &listed;
        return static_cast<uint32_t>(listed.size());
    }
    uint32_t count = 0;
    ShardList listed;
};

// One pool (id 1, a map of version 7 over four groups, one replica, stripe
// unit 64 KiB) on one server, and `masters` masters led by `leader`.
inline chunkstore_sim::Scenario OnePoolScenario(int masters = 1, uint32_t leader = 0) {
    chunkstore_sim::Scenario s;
    chunkstore_sim::PoolSpec* pool = s.add_pools();
    pool->set_pool_id(1);
    pool->set_chunk_size(1 << 20);
    pool->set_total_pg_cnt(4);
    pool->set_replicas(1);
    pool->set_stripe_unit(65536);
    pool->set_cdmap_ver(7);
    pool->set_available_capacity(10);
    pool->set_total_capacity(20);
    chunkstore_sim::ServerSpec* server = s.add_servers();
    server->set_name("cs0");
    server->add_vdisks()->set_vdisk_id(11);
    for (int i = 0; i < masters; ++i) s.add_masters();
    s.set_leader(leader);
    s.set_wwn("wwn-test");
    return s;
}

// Simulated masters on loopback ports of the kernel's choice.
class SimMasters {
public:
    explicit SimMasters(const chunkstore_sim::Scenario& s = OnePoolScenario()) {
        EXPECT_EQ(store_.Load(s), "");
        EXPECT_EQ(store_.StartMasters(), "");
    }
    tools::SimChunkStore& store() { return store_; }
    std::vector<std::string> Addresses() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < store_.masters(); ++i) out.push_back(store_.MasterAddress(i));
        return out;
    }

private:
    tools::SimChunkStore store_;
};

// Options of the engine's own (the process-wide record stays untouched).
inline std::unique_ptr<ChunkClientOptions> TestOptions(const std::vector<std::string>& masters) {
    auto o = std::make_unique<ChunkClientOptions>();
    o->cm_addr_list = masters;
    o->cm_rpc_timeout_ms = 200;
    o->cs_rpc_timeout_ms = 200;
    return o;
}

// The data path's polls as the transport sees them.
class CountingTransport : public test::FakeTransport {
public:
    struct Poll {
        uint16_t worker;
        int service_type;
        int priority;
        int budget;
        bool operator==(const Poll&) const = default;
    };
    int PollCompletion(uint16_t worker, int service_type, int priority, int budget) override {
        std::lock_guard<std::mutex> g(mu_);
        polls_.push_back(Poll{worker, service_type, priority, budget});
        return 0;
    }
    std::vector<Poll> polls() const {
        std::lock_guard<std::mutex> g(mu_);
        return polls_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        polls_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Poll> polls_;
};

// Installs a CountingTransport behind the network layer while it lives.
class ScopedCountingTransport {
public:
    ScopedCountingTransport() : t_(new CountingTransport()) { network::TransportInterface::SetMockPtr(t_); }
    ~ScopedCountingTransport() {
        network::TransportInterface::SetMockPtr(nullptr);
        delete t_;
    }
    CountingTransport* operator->() const { return t_; }

private:
    CountingTransport* t_;
};

}  // namespace moruk::tevo::store::cc::cctest
