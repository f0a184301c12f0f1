// The fixture of the namespace operations' and the listing's tests: a started
// client with "DBFS" mounted over the simulator's two metadata servers and
// three name shards, time on the test clock.
//
//   shard 0: ""        .. "DBFS/d/h"  on mds 1 (the root, "DBFS/a...", "DBFS/d/a...")
//   shard 1: "DBFS/d/h" .. "DBFS/d/p" on mds 2
//   shard 2: "DBFS/d/p" .. ""         on mds 1
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "streamfs/client/co_filesystem_op.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client::testing {

inline constexpr const char* kSplitH = "DBFS/d/h";
inline constexpr const char* kSplitP = "DBFS/d/p";

class NamespaceTest : public FsClientTest {
protected:
    void SetUp() override {
        Boot(3600000, [](tools::SimStreamFsConfig& c) {
            c.mds = 2;
            tools::SimFsConfig fs;
            fs.splits = {kSplitH, kSplitP};
            fs.shard_mds = {1, 2, 1};
            c.filesystems = {fs};
        });
        ASSERT_EQ(client_->MountFS("DBFS", fs_id_), 0);
        fs_ = Mounted(fs_id_);
        ASSERT_TRUE(fs_);
        mem_ = MemChunkClient::Last();
        ASSERT_NE(mem_, nullptr);
    }
    void TearDown() override {
        fs_.reset();
        FsClientTest::TearDown();
    }

    // A blocking call on another thread, for cases that move the test clock
    // while it runs.
    template <typename F>
    std::future<int32_t> Async(F fn) {
        return std::async(std::launch::async, std::move(fn));
    }
    static bool Ready(std::future<int32_t>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Makes the client's map the simulator's current one.
    void RefreshMap() {
        const uint64_t want = SimMapVersion();
        OnClient([&] { EXPECT_EQ(fs_->SubmitUpdateMapAsync(), 0); });
        ASSERT_TRUE(WaitFor([&] {
            uint64_t v = 0;
            OnClient([&] { v = fs_->GetFsMapVersion(); });
            return v == want;
        }));
    }

    // Gives the file at full path the chunks and modify time of inode, as a
    // writer would: open read-write, update, close, with the client's own
    // calls on the client thread. 0 or the first failure.
    int32_t StoreInode(const std::string& full, Inode inode) {
        std::atomic<int32_t> result{-1};
        OnClient([&] {
            auto body = [this, full, inode, &result](std::weak_ptr<common::coroutine::CoroutineBase> self) mutable {
                auto co = self.lock();
                const uint64_t id = client_->lease().client_id;
                NamesShardInfo names;
                InodesShardInfo inodes;
                uint64_t ino = 0;
                int r = fs_op_detail::LookupNameShard(*fs_, id, full, names);
                if (r == 0) r = co->Call(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names, full, &ino));
                if (r == 0) r = fs_op_detail::LookupInodesShard(*fs_, id, ino, inodes);
                Inode opened;
                if (r == 0)
                    r = co->Call(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes, ino, kFileOpenReadWrite, &opened));
                inode.i_no = ino;
                if (r == 0) r = co->Call(std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inodes, inode));
                if (r == 0)
                    r = co->Call(std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inodes, ino, kFileOpenReadWrite));
                result.store(r);
                return r;
            };
            EXPECT_EQ(client_->co_env()->Spawn(
                          std::make_shared<common::coroutine::AnonymousCoroutine>(std::move(body)), nullptr),
                      0);
        });
        EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }));
        return result.load();
    }

    // The requests of method as the simulator recorded them.
    template <typename Req>
    std::vector<std::pair<tools::SimServer, Req>> Requests(const std::string& method) const {
        std::vector<std::pair<tools::SimServer, Req>> out;
        for (const auto& c : sim_.Calls(method)) out.emplace_back(c.server, static_cast<const Req&>(*c.request));
        return out;
    }

    // Any metadata server's next count calls of method answer code.
    tools::SimFault Fault(const std::string& method, int32_t code, uint32_t count = 1) const {
        tools::SimFault f;
        f.server = tools::Mds(1);  // the kind of server
        f.any_server = true;
        f.method = method;
        f.code = code;
        f.count = count;
        return f;
    }

    uint32_t fs_id_ = 0;
    std::shared_ptr<FileSystem> fs_;
    MemChunkClient* mem_ = nullptr;
};

}  // namespace moruk::tevo::streamfs::client::testing
