// Shared by the client's tests: the process-wide start over the RPC library,
// a chunk client double behind the wrapper seam, the process's thread names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <pthread.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "master_client.pb.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"

namespace moruk::tevo::streamfs::client::testing {

// The RPC library's own threads, started from the calling thread: threads
// inherit their creator's name, and the lease loop's first call would
// otherwise start them on (and name them after) the client thread.
inline void StartRpcThreads() {
    brpc::Channel channel;
    brpc::ChannelOptions options;
    options.connect_timeout_ms = 100;
    options.timeout_ms = 100;
    ASSERT_EQ(channel.Init("127.0.0.1:1", &options), 0);
    ::streamfs::ClientToFsMasterService_Stub stub(&channel);
    brpc::Controller cntl;
    ::streamfs::ApplyClientIDRequest request;
    ::streamfs::ApplyClientIDResponse response;
    stub.DealApplyClientIDRequest(&cntl, &request, &response, nullptr);
}

// The chunk client library over the RPC library, as every test needs (its
// data path would need RDMA).
inline bool& ProcessWideStarted() {
    static bool started = false;
    return started;
}
inline void StartProcessWide() {
    ProcessWideStarted() = true;
    store::cc::ChunkClientSetUseBrpc();
    ASSERT_EQ(Client::GlobalInit(1), 0);
    StartRpcThreads();
}

// The client's process-wide settings as they were when it was made, put
// back when it goes: a fixture holding one leaves the next case of the same
// program the settings it found. Destroy it only once no client thread
// reads them.
class ScopedClientSettings {
public:
    ScopedClientSettings()
        : settings_(ClientConfigs::GetInstance()), configs_(*settings_->configs), options_(*settings_->cc_options) {}
    ~ScopedClientSettings() {
        *settings_->configs = configs_;
        *settings_->cc_options = options_;
    }
    ScopedClientSettings(const ScopedClientSettings&) = delete;
    ScopedClientSettings& operator=(const ScopedClientSettings&) = delete;

private:
    ClientConfigs* settings_;
    common::Configs configs_;
    store::cc::ChunkClientOptions options_;
};

// A case whose child must find the process-wide parts unstarted (as when
// CTest runs it alone) is skipped when an earlier case of the program
// started them: a forked child inherits them.
#define TEVO_SKIP_UNLESS_FRESH_PROCESS()                                                              \
    do {                                                                                              \
        if (::moruk::tevo::streamfs::client::testing::ProcessWideStarted() ||                         \
            ::moruk::tevo::streamfs::client::ClientConfigs::MadeForTest())                            \
            GTEST_SKIP() << "an earlier case of this program started the process-wide parts";          \
    } while (0)

// The comm of every thread of this process.
inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name)) out.push_back(name);
    }
    closedir(d);
    return out;
}

inline bool HasThread(const std::string& name) {
    for (const std::string& n : ThreadNames()) {
        if (n == name) return true;
    }
    return false;
}

// The calling thread's name.
inline std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Polls pred for up to 20 s.
inline bool WaitFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A chunk client that initialises and counts its polls; OnPoll (set before
// the client starts) runs inside each poll on the client thread.
class FakeChunkClient : public ChunkClientWrapper {
public:
    static inline std::atomic<uint64_t> polls{0};
    static inline std::atomic<uint32_t> last_count{0};
    static inline std::function<void(uint64_t poll)> OnPoll;

    static ChunkClientWrapper* Make() { return new FakeChunkClient(); }
    int Init() override { return 0; }
    uint32_t ProcessCompletion(uint32_t count) override {
        last_count.store(count);
        const uint64_t n = polls.fetch_add(1) + 1;
        if (OnPoll) OnPoll(n);
        return 0;
    }
};

// Installs FakeChunkClient behind the seam while it lives.
class ScopedFakeChunkClient {
public:
    ScopedFakeChunkClient() {
        FakeChunkClient::polls = 0;
        ChunkClientWrapper::SetFactoryForTest(&FakeChunkClient::Make);
    }
    ~ScopedFakeChunkClient() {
        ChunkClientWrapper::SetFactoryForTest(nullptr);
        FakeChunkClient::OnPoll = nullptr;
    }
};

// Runs fn on the client thread and waits for it.
template <typename F>
void OnClientThread(Client& client, F fn) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(client.SubmitJob(
        [&] {
            fn();
            done.store(true);
        },
        kJobPrioCaller));
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
}

}  // namespace moruk::tevo::streamfs::client::testing
