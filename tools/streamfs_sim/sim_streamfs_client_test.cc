// The stream file system client's own metadata-server calls (on coroutines,
// with routing records made from the simulator's map) against the simulator.
#include <gtest/gtest.h>

#include <future>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/coroutine/test_coroutine_env.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "streamfs/common/path_info.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::tools {
namespace {

namespace sfs = ::streamfs;
using namespace streamfs::client;  // NOLINT: the call classes

// The 300 ms limit keeps the late-answer case quick: an answer held back 900 ms misses it. Fields
// not set here keep their defaults.
ChannelConfig ShortTimeouts() {
    ChannelConfig c;
    c.sfs_client_brpc_timeout_ms = 300;
    return c;
}

// Gives each test its own running simulator with three metadata servers, one granted client id and
// a copy of the map. The lookups route from that copy, so a test that moves a shard must fetch the
// map again before it can reach the new owner.
class ClientCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetChannelConfigSource(&ShortTimeouts);
        SimStreamFsConfig c;
        c.mds = 3;
        SimFsConfig fs;
        // Two points make three name shards, owned by servers 1, 2 and 3 in that order since no
        // owners are given. The first point lies inside index-3, so the files of that one
        // directory are spread over servers 1 and 2.
        fs.splits = {"DBFS/index-3/000020", "DBFS/index-4"};
        c.filesystems = {fs};
        ASSERT_EQ(sim_.Configure(c), "");
        ASSERT_EQ(sim_.Start(), "");
        brpc::Channel ch;
        ASSERT_EQ(ch.Init(sim_.Address(Master(0)).c_str(), nullptr), 0);
        sfs::ClientToFsMasterService_Stub stub(&ch);
        brpc::Controller cntl;
        sfs::ApplyClientIDRequest req;
        req.set_wwn("node7_4242_4250");
        sfs::ApplyClientIDResponse rsp;
        // With a null done closure the call is synchronous, so the controller and the response can
        // be read right after it.
        stub.DealApplyClientIDRequest(&cntl, &req, &rsp, nullptr);
        ASSERT_FALSE(cntl.Failed());
        client_id_ = rsp.client_id();
        map_ = sim_.Map("DBFS");
    }
    void TearDown() override { SetChannelConfigSource(nullptr); }

    // The map lookups as the client's map answers them.
    NamesShardInfo NameShard(int i) {
        const auto& s = map_.shardrange_list(i);
        return Record<NamesShardInfo>(s.mds_id(), s.version());
    }
    // The last shard whose start is not above the path wins, which relies on the shards being
    // sorted by start and the first one starting at "". For example, "DBFS/index-3/000030.log" is
    // not below "DBFS/index-3/000020" but is below "DBFS/index-4", so it gets shard 1. A path
    // equal to a start belongs to that shard.
    NamesShardInfo ByPath(const std::string& path) {
        int i = 0;
        for (int j = 0; j < map_.shardrange_list_size(); ++j)
            if (!(path < map_.shardrange_list(j).start())) i = j;
        return NameShard(i);
    }
    // The upper 32 bits of an inode number are its prefix: (2 << 32) | 7 is routed by prefix 2. An
    // unknown prefix marks the test failed but does not stop it, and the caller goes on with an
    // empty record.
    InodesShardInfo ByInode(uint64_t i_no) {
        for (const auto& p : map_.inodeprefix_list())
            if (p.inode_prefix_id() == (i_no >> 32)) return Record<InodesShardInfo>(p.mds_id(), p.version());
        ADD_FAILURE() << "no inode shard for " << i_no;
        return {};
    }
    // Joins the shard's own server and version with the map-wide versions and the client id. A
    // server missing from the address list leaves the address unset.
    template <class Info>
    Info Record(uint32_t mds, uint64_t version) {
        streamfs::PathInfo p;
        p.mds_id = mds;
        p.shard_version = version;
        p.map_version = map_.map_version();
        p.fs_version = map_.fs_version();
        for (const auto& a : map_.mds_addr_list())
            if (a.mds_id() == mds) p.addr = a.addr();
        Info info;
        info.FromMapPathInfo(&p, map_.fs_id(), client_id_);
        return info;
    }
    // Blocks the test thread until the completion callback delivers the coroutine's result. A
    // failed spawn returns its own code at once, because waiting on the future then could last
    // forever. The promise may live on this stack only because get() waits for the callback.
    int Run(std::shared_ptr<common::coroutine::CoroutineBase> call) {
        std::promise<int> result;
        if (int e = env_.Spawn(std::move(call), [&](common::coroutine::CoroutineBase*, int r) { result.set_value(r); });
            e != 0)
            return e;
        return result.get_future().get();
    }

    // Declared before the coroutine environment, so it is destroyed after it.
    SimStreamFs sim_;
    common::coroutine::TestCoroutineEnv env_;
    uint64_t client_id_ = 0;
    sfs::FsMapInfo map_;
};

TEST_F(ClientCallsTest, AFileGoesThroughCreateOpenUpdateListRenameAndClose) {
    const std::string dir = "DBFS/index-3";
    const std::string file = dir + "/000012.sst";
    EXPECT_EQ(Run(std::make_shared<CoDealCreateDirBRPC_MDS>(ByPath(dir), dir)), 0);
    EXPECT_EQ(Run(std::make_shared<CoDealCreateFileBRPC_MDS>(ByPath(file), file)), 0);
    EXPECT_EQ(Run(std::make_shared<CoDealCreateFileBRPC_MDS>(ByPath(file), file)), 12618);
    uint64_t i_no = 0;
    ASSERT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(file), file, &i_no)), 0);
    ASSERT_NE(i_no, 0u);

    Inode inode;
    ASSERT_EQ(Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(ByInode(i_no), i_no, kFileOpenReadWrite, &inode)), 0);
    EXPECT_EQ(inode.i_no, i_no);
    EXPECT_TRUE(inode.chunks.empty());
    inode.chunks.push_back(FileChunkInfo{(1ull << 56) | 5, 4096, false});
    inode.modify_time = 1700000000;
    ASSERT_EQ(Run(std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(ByInode(i_no), inode)), 0);
    Inode seen;
    // Reading into a fresh Inode shows that the chunk and the time come from the server and not
    // from the object just sent.
    ASSERT_EQ(Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(ByInode(i_no), i_no, FileOpenMode(2), &seen)), 0);
    ASSERT_EQ(seen.chunks.size(), 1u);
    EXPECT_EQ(seen.chunks[0].chunk_len, 4096u);
    EXPECT_EQ(seen.modify_time, 1700000000u);

    // The listing of the directory: its own shard and the one after it.
    ASSERT_EQ(Run(std::make_shared<CoDealCreateFileBRPC_MDS>(ByPath(dir + "/000030.log"), dir + "/000030.log")), 0);
    std::vector<DirEntry> entries;
    // Both calls append to the same vector, so the entries come out in shard order. The third
    // shard starts at "DBFS/index-4", past everything in this directory.
    for (int shard : {0, 1}) {
        ASSERT_EQ(Run(std::make_shared<CoDealListBRPC_MDS>(NameShard(shard), dir, "", 4096, &entries)), 0);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, file);
    EXPECT_EQ(entries[0].type, sfs::FILE);
    EXPECT_EQ(entries[1].path, dir + "/000030.log");

    // CURRENT replaced by a rename that crosses into the other shard.
    const std::string current = dir + "/CURRENT";
    ASSERT_EQ(Run(std::make_shared<CoDealCreateFileBRPC_MDS>(ByPath(current), current)), 0);
    // 'C' sorts after the digits, so CURRENT is above the split at 000020 and falls in shard 1,
    // while 000012.sst is in shard 0. Without this the rename would not cross servers.
    ASSERT_NE(ByPath(file).mds_id, ByPath(current).mds_id);
    EXPECT_EQ(Run(std::make_shared<CoDealRenameFileBRPC_MDS>(ByPath(file), file, current)), 0);
    // Starts as true so that the call has to clear it: a missing path is reported through the
    // flag, with a result of 0.
    bool exists = true;
    EXPECT_EQ(Run(std::make_shared<CoDealQueryPathBRPC_MDS>(ByPath(file), file, &exists)), 0);
    EXPECT_FALSE(exists);
    uint64_t moved = 0;
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(current), current, &moved)), 0);
    EXPECT_EQ(moved, i_no);

    EXPECT_EQ(Run(std::make_shared<CoDealCloseFileBRPC_MDS>(ByInode(i_no), inode, kFileOpenReadWrite)), 0);
    // The close before this one gave back the only read-write reference, so a second one is
    // refused.
    EXPECT_EQ(Run(std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(ByInode(i_no), i_no, kFileOpenReadWrite)), 12653);
    EXPECT_EQ(Run(std::make_shared<CoDealDeleteFileBRPC_MDS>(ByPath(current), current)), 0);
    // 000030.log is still in the directory, though on another server than the directory's own
    // entry, so the delete must be refused.
    EXPECT_EQ(Run(std::make_shared<CoDealDeleteDirBRPC_MDS>(ByPath(dir), dir)), 12614);
}

TEST_F(ClientCallsTest, StaleRoutesAndFaultsGiveTheCodesTheClientActsOn) {
    const std::string path = "DBFS/index-5/MANIFEST-000001";
    ASSERT_TRUE(sim_.CreatePath(path, sfs::FILE));
    const NamesShardInfo old_route = ByPath(path);
    // The path is in the last shard, on server 3, and 3 % 3 + 1 moves it to server 1. The
    // expression gives a different server for any id from 1 to 3.
    ASSERT_TRUE(sim_.MoveNameShard("DBFS", "DBFS/index-4", old_route.mds_id % 3 + 1));
    uint64_t i_no = 0;
    // The saved record still leads to the former owner, which refuses the call; only a fresh map
    // gives a route that works.
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(old_route, path, &i_no)), 12607);
    map_ = sim_.Map("DBFS");
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(path), path, &i_no)), 0);

    SimFault nomethod;
    // The method stays empty, so the rule fires on whichever call reaches this server next, and
    // just once.
    nomethod.server = Mds(ByPath(path).mds_id);
    nomethod.rpc_error = brpc::ENOMETHOD;
    nomethod.count = 1;
    sim_.AddFault(nomethod);
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(path), path, &i_no)), 11301);

    // The copy keeps the server and the count of 1; the first rule has no calls left, so this one
    // fires.
    SimFault late = nomethod;
    late.rpc_error = 0;
    late.delay_ms = 900;  // past the 300 ms time-out
    sim_.AddFault(late);
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(path), path, &i_no)), 12308);

    SimFault loading;
    loading.server = Mds(ByInode(i_no).mds_id);
    loading.method = "DealUpdateInodeRequest";
    // The count stays 0, so the rule holds until ClearFaults. The scripted code is answered
    // without touching the stored inode.
    loading.code = 12647;
    sim_.AddFault(loading);
    Inode inode;
    inode.i_no = i_no;
    EXPECT_EQ(Run(std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(ByInode(i_no), inode)), 12647);
    sim_.ClearFaults();

    // The route is still current here, so the refusal comes from the dropped client id and not
    // from a stale shard.
    sim_.DropClient(static_cast<uint32_t>(client_id_));
    EXPECT_EQ(Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(ByPath(path), path, &i_no)), 12664);
}

}  // namespace
}  // namespace moruk::tevo::tools
