// The stream backend over the simulated stream file system ("DBFS" and
// "OTHER") and the in-memory chunk client, started and "DBFS" mounted.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kv/tevodb/fs/streamfs/stream_fs.h"
#include "streamfs_client/facade_test_util.h"

namespace moruk::tevo::kv::db {

class StreamFsSimTest : public streamfs::client::testing::FacadeSimTest {
protected:
    void SetUp() override {
        BootSim([](tools::SimStreamFsConfig& c) {
            tools::SimFsConfig dbfs;
            tools::SimFsConfig other;
            other.name = "OTHER";
            other.fs_id = 2;
            c.filesystems = {dbfs, other};
        });
        ASSERT_EQ(fs_.Initialize(), 0);
        fs_id_ = fs_.MountFS(1, "DBFS");
        ASSERT_GT(fs_id_, 0);
    }
    void TearDown() override {
        fs_.Shutdown();
        FacadeSimTest::TearDown();
    }
    void MakeFile(const std::string& path, const std::string& data) {
        const int id = fs_.OpenFile(fs_id_, path, kFileAuthWriteOnly);
        ASSERT_GT(id, 0);
        ASSERT_EQ(fs_.Append(id, data.data(), data.size()), static_cast<int64_t>(data.size()));
        ASSERT_EQ(fs_.CloseFile(id), 0);
    }
    // The whole file; "<error>" when it cannot be read.
    std::string Read(const std::string& path) {
        const int id = fs_.OpenFile(fs_id_, path, kFileAuthReadOnly);
        if (id <= 0) return "<error>";
        std::string out;
        char buf[4096];
        int64_t n = 0;
        while ((n = fs_.Read(id, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        (void)fs_.CloseFile(id);
        return n < 0 ? "<error>" : out;
    }

    StreamFs fs_;
    int fs_id_ = 0;
};

}  // namespace moruk::tevo::kv::db
