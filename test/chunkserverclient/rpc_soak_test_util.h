// Shared by the RPC tests of the chunk-server client: fault rules on the
// simulator keyed by chunk id, and a soak that starts many asynchronous calls
// from the owning thread with a bounded number in flight and checks that
// every callback ran exactly once and never on the owning thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/chunkstore_sim_peer.h"

namespace moruk::tevo::store::cc::testing {

// Chunks first .. first+5 get, in order: a 20 ms delay, r 12102, no answer
// (held 400 ms, past a 300 ms time-out), a closed connection, a failed RPC,
// and `last_code`. Other chunks are answered plainly.
inline void AddFaultRules(test::ChunkStoreSimPeer* peer, uint64_t first, int32_t last_code) {
    ASSERT_EQ(peer->ClearRules(), "");
    std::vector<chunkstore_sim::Rule> rules(6);
    rules[0].set_delay_ms(20);
    rules[1].set_set_code(true);
    rules[1].set_code(12102);
    rules[2].set_no_answer(true);
    rules[2].set_hold_ms(400);
    rules[3].set_close(true);
    rules[4].set_rpc_fail(true);
    rules[5].set_set_code(true);
    rules[5].set_code(last_code);
    for (size_t i = 0; i < rules.size(); ++i) {
        rules[i].set_face(chunkstore_sim::RPC_FACE);
        rules[i].set_chunk(first + i);
        ASSERT_NE(peer->AddRule(rules[i]), 0u);
    }
}

class Soak {
public:
    // start(i, done) issues call i and returns its result; a 0 promises that
    // done() will run once, later, on another thread.
    void Run(int calls, int in_flight, const std::function<int(int, std::function<void()>)>& start) {
        runs_ = std::vector<std::atomic<int>>(static_cast<size_t>(calls));
        const auto owner = std::this_thread::get_id();
        for (int i = 0; i < calls; ++i) {
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return in_flight_ < in_flight; });
                ++in_flight_;
            }
            const int rc = start(i, [this, i, owner] {
                runs_[static_cast<size_t>(i)].fetch_add(1);
                if (std::this_thread::get_id() == owner) on_owner_.fetch_add(1);
                std::lock_guard<std::mutex> g(mu_);
                --in_flight_;
                ++finished_;
                cv_.notify_all();
            });
            ASSERT_EQ(rc, 0) << i;
        }
        {
            std::unique_lock<std::mutex> g(mu_);
            ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(120), [&] { return finished_ == calls; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second run would show here
        for (int i = 0; i < calls; ++i) ASSERT_EQ(runs_[static_cast<size_t>(i)].load(), 1) << i;
        EXPECT_EQ(on_owner_.load(), 0);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int in_flight_ = 0;
    int finished_ = 0;
    std::vector<std::atomic<int>> runs_;
    std::atomic<int> on_owner_{0};
};

}  // namespace moruk::tevo::store::cc::testing
