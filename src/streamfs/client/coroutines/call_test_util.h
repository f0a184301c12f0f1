// What the tests of the stream file system calls share: the configuration
// and latency seams driven by the test, a client thread, the test server.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/coroutine/test_coroutine_env.h"
#include "fixtures/log_capture.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "streamfs/client/coroutines/streamfs_test_server.h"

namespace moruk::tevo::streamfs::client::testing {

// The channel keys the calls read while a CallTest lives.
inline ChannelConfig g_config;
inline ChannelConfig ReadTestConfig() { return g_config; }

// Latency samples of the client thread, in arrival order.
inline std::mutex g_samples_mu;
inline std::vector<std::pair<std::string, uint64_t>> g_samples;
inline void RecordSample(const char* counter, uint64_t micros) {
    std::lock_guard<std::mutex> lk(g_samples_mu);
    g_samples.emplace_back(counter, micros);
}
inline size_t SampleCount() {
    std::lock_guard<std::mutex> lk(g_samples_mu);
    return g_samples.size();
}
inline std::vector<std::pair<std::string, uint64_t>> Samples() {
    std::lock_guard<std::mutex> lk(g_samples_mu);
    return g_samples;
}

// Spawns call on env and waits for its result.
inline int RunCall(common::coroutine::TestCoroutineEnv& env,
                   std::shared_ptr<common::coroutine::CoroutineBase> call) {
    std::promise<int> result;
    int e = env.Spawn(std::move(call), [&](common::coroutine::CoroutineBase*, int r) {
        result.set_value(r);
    });
    if (e != 0) return e;
    return result.get_future().get();
}

// Lines of channel at severity whose message holds text.
inline size_t CountLines(const test::LogCapture& log, const std::string& channel, int severity,
                         const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.Lines()) {
        n += l.channel == channel && l.severity == severity &&
             l.message.find(text) != std::string::npos;
    }
    return n;
}

// A started test server and a client thread whose samples are recorded.
class CallTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_config = ChannelConfig{};
        SetChannelConfigSource(&ReadTestConfig);
        {
            std::lock_guard<std::mutex> lk(g_samples_mu);
            g_samples.clear();
        }
        ASSERT_EQ(server_.Start(), 0);
        std::promise<void> set;
        env_.Run([&] {
            SetThreadLatencySink(&RecordSample);
            set.set_value();
        });
        set.get_future().get();
    }
    void TearDown() override {
        server_.Stop();
        SetChannelConfigSource(nullptr);
    }

    streamfs::testing::StreamFsTestServer server_;
    common::coroutine::TestCoroutineEnv env_;
};

}  // namespace moruk::tevo::streamfs::client::testing
