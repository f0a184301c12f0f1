// The fixture of the mounted file system's tests: a started client over the
// simulated masters and the in-memory chunk client, time on the test clock.
// The lease is granted and its loop asleep before a case starts; the
// collector sleeps for ever. An operation's pause is seen as one timer more
// than those two.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_lease.h"
#include "streamfs/client/client_test_util.h"
#include "streamfs/client/file.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"
#include "streamfs/client/filesystem.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client::testing {

inline constexpr uint64_t kNsPerMs = 1000000;
inline constexpr const char* kGetMap = "DealGetFSMapRequest";
inline constexpr const char* kGetInfo = "DealGetFSInfoRequest";
inline constexpr const char* kBeat = "DealClientHeartbeatRequest";

inline size_t CountLogLines(const test::LogCapture& log, int severity, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.Lines()) {
        n += l.channel == "streamfsclient" && l.severity == severity && l.message.find(text) != std::string::npos;
    }
    return n;
}

// Holds the client thread inside one of its jobs until Release. The job
// keeps the state it waits on: it may wake after the gate is gone.
class ClientGate {
public:
    explicit ClientGate(Client& client) : state_(std::make_shared<State>()) {
        EXPECT_TRUE(client.SubmitJob(
            [s = state_] {
                std::unique_lock<std::mutex> lk(s->mu);
                s->held = true;
                s->cv.notify_all();
                s->cv.wait(lk, [&] { return s->released; });
            },
            kJobPrioCaller));
        std::unique_lock<std::mutex> lk(state_->mu);
        state_->cv.wait(lk, [this] { return state_->held; });
    }
    ~ClientGate() { Release(); }
    void Release() {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// The client settings of the tests: the simulator's first master, quick
// id applications, the given heartbeat interval, long time-outs, no counter
// collection; chunks in the in-memory chunk client.
inline ClientConfigs* UseSimAndMemChunks(const tools::SimStreamFs& sim, uint32_t beat_ms) {
    ClientConfigs* settings = ClientConfigs::GetInstance();
    settings->cc_options->fm_addr_list = {sim.Address(tools::Master(0))};
    common::Configs& k = *settings->configs;
    k.sfs_client_apply_id_retry_msec = 100;
    k.sfs_client_heartbeat_retry_interval_msec = beat_ms;
    k.sfs_client_heartbeat_timeout_ms = 20000;
    k.sfs_client_brpc_timeout_ms = 20000;
    k.sfs_client_perf_collect_period_sec = 4294967;
    k.sfs_client_op_max_retry = 30;
    k.sfs_client_op_retry_period_ms = 1000;
    k.cma_seal_txn_timeout_ms = 3000;
    ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
    return settings;
}

class FsClientTest : public ::testing::Test {
protected:
    // First: it outlives the client, whose thread reads the settings.
    ScopedClientSettings saved_settings_;

    // beat_ms: the heartbeat interval (long by default: no beat in a case).
    void Boot(uint32_t beat_ms = 3600000, std::function<void(tools::SimStreamFsConfig&)> configure = nullptr) {
        StartProcessWide();
        tools::SimStreamFsConfig c;
        c.lease_seconds = 3600;
        if (configure) configure(c);
        ASSERT_EQ(sim_.Configure(c), "");
        ASSERT_EQ(sim_.Start(), "");
        settings_ = UseSimAndMemChunks(sim_, beat_ms);
        client_ = Client::CreateInstance("fstest");
        client_->Start();
        ASSERT_TRUE(WaitFor([&] {
            return client_->state() == Client::kStateRunning && client_->backend_work()->sleeping() &&
                   client_->work_queue()->pending_timers() == 2;
        }));
        base_timers_ = 2;
    }

    void SetUp() override {}
    void TearDown() override {
        if (client_) client_->Stop();
        client_.reset();
        ChunkClientWrapper::SetFactoryForTest(nullptr);
    }

    // Runs fn on the client thread and waits for it.
    template <typename F>
    void OnClient(F fn) {
        OnClientThread(*client_, fn);
    }
    std::shared_ptr<FileSystem> Mounted(uint32_t id) {
        std::shared_ptr<FileSystem> fs;
        OnClient([&] { fs = client_->GetMountedFS(id); });
        return fs;
    }
    // A file system over the simulator's fs 1, not in the client's table.
    std::shared_ptr<FileSystem> LooseFs() {
        return std::make_shared<FileSystem>(1, "DBFS", cc::PoolInfo(), client_,
                                            cc_wrapper_ref_t());
    }
    // Enters a file of fs in the client's table as a finished open does; its
    // descriptor (the file itself to *file when asked).
    uint32_t InjectFile(const std::shared_ptr<FileSystem>& fs, const std::string& path, const Inode& inode,
                        std::weak_ptr<File>* file = nullptr) {
        uint32_t fd = 0xFFFFFFFF;
        OnClient([&] {
            EXPECT_EQ(client_->OpenFilePrepare(path), 0);
            EXPECT_EQ(client_->OpenFileFinish(path, inode, fs, kFileOpenReadWrite, &fd, file), 0);
        });
        return fd;
    }
    // The operation sleeps: one timer more than the lease's and the
    // collector's.
    bool Paused() const { return client_->work_queue()->pending_timers() == base_timers_ + 1; }
    // Moves the clock by ms - 1 and shows (two passes later) that pred still
    // holds, then by the last 1 ms.
    template <typename P>
    void NotBefore(uint64_t ms, P still) {
        clock_.Advance((ms - 1) * kNsPerMs);
        OnClient([] {});
        OnClient([] {});
        EXPECT_TRUE(still()) << "woke before " << ms << " ms";
        clock_.Advance(kNsPerMs);
    }
    uint64_t SimMapVersion(const std::string& fs = "DBFS") const { return sim_.Map(fs).map_version(); }

    common::ScopedTestClock clock_;
    tools::SimStreamFs sim_;
    std::shared_ptr<Client> client_;
    size_t base_timers_ = 0;
    ClientConfigs* settings_ = nullptr;
};

}  // namespace moruk::tevo::streamfs::client::testing
