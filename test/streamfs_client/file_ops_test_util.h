// The fixture of the open and close tests: a client over the simulated
// masters and metadata servers and the in-memory chunk client, "DBFS"
// mounted; faults of the first metadata server, blocking calls on threads of
// their own, metadata calls run on the client thread, and what the server
// and the file system hold of an inode.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/coroutine/coroutine.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client::testing {

// The first count calls of method at the first metadata server answer code
// (count 0: all of them).
inline tools::SimFault MdsFault(const char* method, int code, uint32_t count) {
    tools::SimFault f;
    f.server = tools::Mds(1);
    f.method = method;
    f.count = count;
    f.code = code;
    return f;
}

// A blocking call on a thread of its own.
class BlockingCall {
public:
    explicit BlockingCall(std::function<int()> call) : thread_([this, call] { r_.store(call()); }) {}
    ~BlockingCall() { thread_.join(); }
    bool Done() const { return r_.load() != kRunning; }
    int Result() {
        EXPECT_TRUE(WaitFor([&] { return Done(); }));
        return r_.load();
    }

private:
    static constexpr int kRunning = -1;
    std::atomic<int> r_{kRunning};
    std::thread thread_;
};

class FileOpsTest : public FsClientTest {
protected:
    void SetUp() override {
        Boot();
        BeforeMount();
        settings_->configs->sfs_client_max_close_retry = 30;
        settings_->configs->sfs_client_seal_at_close = false;
        settings_->configs->sfs_client_clean_chunk_retry_count = 300;
        settings_->configs->sfs_client_clean_chunk_retry_period_ms = 10;
        ASSERT_EQ(client_->MountFS("DBFS", fs_id_), 0);
        fs_ = Mounted(fs_id_);
        OnClient([&] { mem_ = MemChunkClient::Last(); });
    }
    void TearDown() override {
        fs_.reset();
        FsClientTest::TearDown();
    }

    // After the client's start, before "DBFS" is mounted.
    virtual void BeforeMount() {}

    // Runs an inode call of type Call(shard of ino, args...) on the client
    // thread; its result.
    template <typename Call, typename... Args>
    int RunInodeCall(uint64_t ino, const Args&... args) {
        std::atomic<int> r{-1};
        OnClient([&] {
            PathInfo info;
            ASSERT_TRUE(fs_->InodeNumMapping(ino, info));
            InodesShardInfo shard;
            shard.FromMapPathInfo(&info, fs_->fsid_, client_->lease().client_id);
            client_->co_env()->Spawn(std::make_shared<Call>(shard, args...),
                                     [&r](common::coroutine::CoroutineBase*, int res) { r.store(res); });
        });
        EXPECT_TRUE(WaitFor([&] { return r.load() != -1; }));
        return r.load();
    }
    uint64_t Ino(const std::string& full) {
        tools::SimEntry e;
        EXPECT_TRUE(sim_.Lookup(full, &e)) << full;
        return e.i_no;
    }
    tools::SimInode AtMds(uint64_t ino) {
        tools::SimInode i;
        EXPECT_TRUE(sim_.Inode("DBFS", ino, &i));
        return i;
    }
    INodeRefCounter Counts(uint64_t ino) {
        INodeRefCounter c;
        OnClient([&] {
            auto it = fs_->opened_inodes_.find(ino);
            if (it != fs_->opened_inodes_.end()) c = it->second;
        });
        return c;
    }
    bool NoneOpen() {
        bool none = false;
        OnClient([&] { none = fs_->opened_inodes_.empty(); });
        return none;
    }
    bool IsOpen(uint32_t fd) {
        bool open = false;
        OnClient([&] { open = client_->GetOpenedFile(fd) != nullptr; });
        return open;
    }
    uint64_t MyId() const { return client_->lease().client_id; }

    uint32_t fs_id_ = 0;
    std::shared_ptr<FileSystem> fs_;
    MemChunkClient* mem_ = nullptr;
};

// Death cases over Fixture: the body sets the fixture up in the child (the
// test binary runs again up to the statement).
template <typename Fixture>
class StopTest : public Fixture {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void ChildSetUp() {
        dup2(2, 1);  // the check path prints its report on standard output
        Fixture::SetUp();
        this->settings_->configs->sfs_client_op_retry_period_ms = 0;
    }
};

}  // namespace moruk::tevo::streamfs::client::testing
