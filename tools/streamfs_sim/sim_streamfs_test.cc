/*
 * These tests drive the simulated stream file system through real brpc calls and through its own
 * control methods, then run the standalone program as a child process. RawClient takes a client id
 * and a shard map from a master, picks a shard from that map and stamps the shard's version into
 * the header of its metadata calls. Its map changes only on Refresh, so a test that alters shards
 * and skips Refresh sees the server refuse a stale header. The fixture configures and starts the
 * simulator before the client applies for an id and fetches the map. MapBreaks judges the maps
 * served, and results are compared as plain integers: 0 for success, positive for a server's code,
 * negative for a failed RPC.
 */
#include "streamfs_sim/sim_streamfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/perf_clock/test_clock.h"

// POSIX leaves this declaration to the program. RunTool passes it on so that the child gets the
// test's own environment.
extern char** environ;

namespace moruk::tevo::tools {
namespace {

namespace sfs = ::streamfs;
using MasterStub = sfs::ClientToFsMasterService_Stub;
using MdsStub = sfs::ClientToMdsMetaService_Stub;

// A raw client of the simulator: its own channels, the map it fetched and
// request headers built from it as the stream file system client builds them.
class RawClient {
public:
    // Nothing is contacted here, so a client may be built before the simulator starts. The
    // simulator is held by reference and must outlive the client.
    explicit RawClient(const SimStreamFs& sim, int timeout_ms = 5000) : sim_(sim), timeout_ms_(timeout_ms) {}

    // The returned channel stays owned by the map and lives as long as the client. A server that
    // restarts on the same address is reached through the channel made earlier.
    brpc::Channel* ChannelTo(const std::string& addr) {
        // The reference is to the map's own slot, so filling it below is what caches the channel
        // for the next call.
        auto& ch = channels_[addr];
        if (!ch) {
            ch = std::make_unique<brpc::Channel>();
            brpc::ChannelOptions o;
            o.timeout_ms = timeout_ms_;
            // Without retries one call sends one request at most. Faults that fire a set number of
            // times and the exact call counts in the tests depend on that.
            o.max_retry = 0;
            EXPECT_EQ(ch->Init(addr.c_str(), &o), 0);
        }
        return ch.get();
    }

    // The RPC outcome: the answer's r, or -(RPC error) when the call failed.
    template <class Req, class Rsp>
    int Master(void (MasterStub::*method)(google::protobuf::RpcController*, const Req*, Rsp*,
                                          google::protobuf::Closure*),
               const Req& req, Rsp* rsp, uint32_t master = 0) {
        // The qualified name is needed because this member template hides the namespace's function
        // of the same name.
        MasterStub stub(ChannelTo(sim_.Address(tools::Master(master))));
        // A null closure makes the brpc call synchronous, so the controller and the messages can
        // live on the stack and be read as soon as the call returns.
        brpc::Controller cntl;
        (stub.*method)(&cntl, &req, rsp, nullptr);
        // Negating the RPC error keeps it apart from the positive codes a server puts in r. A
        // brpc::ENOMETHOD failure, for example, arrives as -1002.
        return cntl.Failed() ? -cntl.ErrorCode() : rsp->r();
    }
    // Asks master 0 and overwrites the client's identity: headers built afterwards carry the new
    // id. Applying under another name therefore turns the same object into another client.
    uint32_t Apply(const std::string& wwn) {
        sfs::ApplyClientIDRequest req;
        req.set_wwn(wwn);
        sfs::ApplyClientIDResponse rsp;
        EXPECT_EQ(Master(&MasterStub::DealApplyClientIDRequest, req, &rsp), 0);
        client_id_ = rsp.client_id();
        return client_id_;
    }
    // The id is a parameter and client_id_ is not consulted, so a test can send heartbeats for an
    // id that was not granted or has lapsed.
    int Heartbeat(uint32_t id, std::vector<uint32_t> fs_ids, sfs::ClientHeartbeatResponse* rsp) {
        sfs::ClientHeartbeatRequest req;
        req.set_client_id(id);
        for (uint32_t f : fs_ids) req.add_fsid_list(f);
        return Master(&MasterStub::DealClientHeartbeatRequest, req, rsp);
    }
    // Replaces the held map as a whole and returns a reference to the member, so a reference kept
    // from an earlier call shows the newer map. The request carries no client id and works before
    // Apply.
    const sfs::FsMapInfo& Refresh(uint32_t fs_id = 1) {
        sfs::GetFsMapRequest req;
        req.set_fs_id(fs_id);
        sfs::GetFsMapResponse rsp;
        EXPECT_EQ(Master(&MasterStub::DealGetFSMapRequest, req, &rsp), 0);
        map_ = rsp.fsmap_info();
        return map_;
    }
    const sfs::FsMapInfo& map() const { return map_; }
    void set_client_id(uint64_t id) { client_id_ = id; }

    // The name shard of a path, the client's way (the map is sorted).
    int NameShard(const std::string& path) const {
        // The last shard whose start is not greater than the path wins, since starts are
        // inclusive. With starts "", "DBFS/h" and "DBFS/p", "DBFS/k" gives 1 and "DBFS/h" itself
        // also gives 1.
        int i = 0;
        for (int j = 0; j < map_.shardrange_list_size(); ++j)
            if (!(path < map_.shardrange_list(j).start())) i = j;
        return i;
    }
    // Gives an empty string for a server the map has no address for.
    std::string AddrOf(uint32_t mds) const {
        for (const auto& a : map_.mds_addr_list())
            if (a.mds_id() == mds) return a.addr();
        return "";
    }
    // Header and destination are kept apart, so a test can send a header that names one server to
    // the address of another.
    struct Route {
        sfs::MetaOPCommon header;
        std::string addr;
    };
    // The index must lie within the held map's shard list, so a Refresh has to come first.
    Route ByShard(int i) const {
        const auto& s = map_.shardrange_list(i);
        return Make(s.mds_id(), sfs::NAME_SHARD_VERSION, s.version());
    }
    Route ByPath(const std::string& path) const { return ByShard(NameShard(path)); }
    // The upper 32 bits of an inode number are its prefix id, and the prefix decides the server.
    // Number (7 << 32) + 5 belongs to prefix 7 whatever path leads to it.
    Route ByInode(uint64_t i_no) const {
        for (const auto& p : map_.inodeprefix_list())
            if (p.inode_prefix_id() == (i_no >> 32)) return Make(p.mds_id(), sfs::INODE_SHARD_VERSION, p.version());
        // The failure is recorded without ending the test, and the caller gets a route with an
        // empty address.
        ADD_FAILURE() << "no inode shard for " << i_no;
        return {};
    }
    // File system version and map version are copied from the held map, so the header is as old as
    // the last Refresh.
    Route Make(uint32_t mds, sfs::VersionType type, uint64_t ver) const {
        Route r;
        r.header.set_client_id(client_id_);
        r.header.set_mds_id(mds);
        r.header.set_fs_id(map_.fs_id());
        r.header.set_fs_ver(map_.fs_version());
        r.header.set_fsmap_ver(map_.map_version());
        r.header.mutable_shard_ver()->set_type(type);
        r.header.mutable_shard_ver()->set_ver(ver);
        r.addr = AddrOf(mds);
        return r;
    }

    // One metadata-server call with the route's header; r or -(RPC error).
    template <class Req, class Rsp>
    int Call(void (MdsStub::*method)(google::protobuf::RpcController*, const Req*, Rsp*, google::protobuf::Closure*),
             const Route& route, Req req, Rsp* rsp) {
        *req.mutable_info() = route.header;
        // The request was taken by value, so the header written into it does not show in the
        // caller's message.
        MdsStub stub(ChannelTo(route.addr));
        brpc::Controller cntl;
        (stub.*method)(&cntl, &req, rsp, nullptr);
        if (cntl.Failed()) return -cntl.ErrorCode();
        // Responses come in two shapes, with the result code under metainfo or under response. The
        // check is made at compile time for each response type, and the branch that would not
        // compile is discarded.
        if constexpr (requires { rsp->metainfo(); }) {
            return rsp->metainfo().r();
        } else {
            return rsp->response().r();
        }
    }
    template <class Req, class Rsp>
    int PathCall(void (MdsStub::*method)(google::protobuf::RpcController*, const Req*, Rsp*,
                                         google::protobuf::Closure*),
                 const std::string& path, Rsp* rsp = nullptr) {
        Req req;
        req.set_path(path);
        Rsp local;
        // A caller that passes no response wants the code alone. The local one can stand in
        // because the call has finished before this function returns.
        return Call(method, ByPath(path), req, rsp ? rsp : &local);
    }
    int CreateDir(const std::string& p) { return PathCall<sfs::CreateDirRequest, sfs::CreateDirResponse>(&MdsStub::DealCreateDirRequest, p); }
    int CreateFile(const std::string& p) { return PathCall<sfs::CreateFileRequest, sfs::CreateFileResponse>(&MdsStub::DealCreateFileRequest, p); }
    int DeleteFile(const std::string& p) { return PathCall<sfs::DeleteFileRequest, sfs::DeleteFileResponse>(&MdsStub::DealDeleteFileRequest, p); }
    int DeleteDir(const std::string& p) { return PathCall<sfs::DeleteDirRequest, sfs::DeleteDirResponse>(&MdsStub::DealDeleteDirRequest, p); }
    // The output is written on failure too, so a number still needed after a failing query must be
    // kept elsewhere or queried again.
    int QueryInodeNo(const std::string& p, uint64_t* i_no) {
        sfs::QueryInodeNoResponse rsp;
        const int r = PathCall<sfs::QueryInodeNoRequest>(&MdsStub::DealQueryInodeNoRequest, p, &rsp);
        *i_no = rsp.inode_no();
        return r;
    }
    int QueryPath(const std::string& p, sfs::QueryPathResponse* rsp) {
        return PathCall<sfs::QueryPathRequest>(&MdsStub::DealQueryPathRequest, p, rsp);
    }
    template <class Req, class Rsp>
    int Rename(void (MdsStub::*method)(google::protobuf::RpcController*, const Req*, Rsp*, google::protobuf::Closure*),
               const std::string& from, const std::string& to) {
        Req req;
        req.set_old_path(from);
        req.set_new_path(to);
        Rsp rsp;
        // The request goes to the server that owns the old path, even when the new path belongs to
        // another server's shard.
        return Call(method, ByPath(from), req, &rsp);
    }
    int RenameFile(const std::string& a, const std::string& b) { return Rename(&MdsStub::DealRenameFileRequest, a, b); }
    int RenameDir(const std::string& a, const std::string& b) { return Rename(&MdsStub::DealRenameDirRequest, a, b); }
    int Open(uint64_t i_no, sfs::INodeOpenMode mode, sfs::OpenInodeResponse* out = nullptr) {
        sfs::OpenInodeRequest req;
        req.set_i_no(i_no);
        req.set_mode(mode);
        sfs::OpenInodeResponse rsp;
        // Opens are routed by inode number, not by path, so they still reach the right server
        // after the file was renamed or deleted.
        return Call(&MdsStub::DealOpenInodeRequest, ByInode(i_no), req, out ? out : &rsp);
    }
    int Close(uint64_t i_no, sfs::INodeOpenMode mode) {
        sfs::CloseFileRequest req;
        req.set_inode_no(i_no);
        req.set_mode(mode);
        sfs::CloseFileResponse rsp;
        return Call(&MdsStub::DealCloseFileRequest, ByInode(i_no), req, &rsp);
    }
    // Each tuple is chunk id, length and sealed flag. An empty list sends an inode with no chunks
    // but still with its modify time.
    int Update(uint64_t i_no, uint64_t mtime, std::vector<std::tuple<uint64_t, uint32_t, bool>> chunks) {
        sfs::UpdateInodeRequest req;
        req.set_inode_no(i_no);
        req.mutable_inode_info()->set_i_no(i_no);
        req.mutable_inode_info()->set_modify_time(mtime);
        for (auto [id, len, sealed] : chunks) {
            auto* c = req.mutable_inode_info()->add_data_map();
            c->set_chunk_id(id);
            c->set_chunk_len(len);
            c->set_is_seal(sealed);
        }
        sfs::UpdateInodeResponse rsp;
        return Call(&MdsStub::DealUpdateInodeRequest, ByInode(i_no), req, &rsp);
    }
    // Takes a shard index where the other calls take a path, because the entries of one directory
    // can be spread over several shards.
    int ListPage(int shard, const std::string& dir, const std::string& start, uint32_t max, sfs::ListResponse* rsp) {
        sfs::ListRequest req;
        req.set_dir_path(dir);
        req.set_start(start);
        req.set_max_count(max);
        return Call(&MdsStub::DealListRequest, ByShard(shard), req, rsp);
    }
    // The client's listing: the owner of dir and the following shards whose
    // start extends dir's path, each paged from its last entry.
    int ListAll(const std::string& dir, uint32_t page, std::vector<std::string>* out) {
        // The shard that owns the directory's own path is always asked, so a missing directory
        // gets its error from there.
        std::vector<int> shards = {NameShard(dir)};
        for (int j = shards[0] + 1; j < map_.shardrange_list_size(); ++j) {
            const std::string& s = map_.shardrange_list(j).start();
            // Starts are sorted, so the first one that does not extend the directory's bytes ends
            // the walk. A slash after the directory is not demanded: "DBFS/big-x" sorts before
            // "DBFS/big/", so a shard with that start can still hold children of "DBFS/big".
            if (s.size() <= dir.size() || s.compare(0, dir.size(), dir) != 0) break;
            shards.push_back(j);
        }
        for (int s : shards) {
            std::string start;
            while (true) {
                sfs::ListResponse rsp;
                // The first error ends the listing, and the entries gathered until then stay in
                // the output.
                if (int r = ListPage(s, dir, start, page, &rsp); r != 0) return r;
                for (const auto& e : rsp.entrys()) out->push_back(e.path());
                // A page with fewer entries than asked for is the last of its shard. If the count
                // divides evenly, one more request is needed that comes back empty: 4 entries in
                // pages of 2 take 3 requests.
                if (rsp.entrys_size() < static_cast<int>(page)) break;
                // The server lists entries strictly after start, so passing the last path
                // continues without repeating it.
                start = rsp.entrys(rsp.entrys_size() - 1).path();
            }
        }
        return 0;
    }

private:
    const SimStreamFs& sim_;
    int timeout_ms_;
    // Keyed by address, with the channels owned here. There is no lock, so a test that calls from
    // another thread gives that thread a client of its own.
    std::map<std::string, std::unique_ptr<brpc::Channel>> channels_;
    sfs::FsMapInfo map_;
    // Stays 0 until Apply or set_client_id. The tests expect granted ids to be non-zero, so 0
    // never stands for a granted client.
    uint64_t client_id_ = 0;
};

// The invariants the client relies on; "" when the map keeps them.
std::string MapBreaks(const sfs::FsMapInfo& m) {
    // The first violation found is returned and the rest are not looked for, so the order of the
    // checks decides the message when a map breaks several rules.
    const auto& l = m.shardrange_list();
    if (l.empty()) return "no name shard";
    for (int i = 1; i < l.size(); ++i) {
        if (!(l.Get(i - 1).start() < l.Get(i).start())) return "not sorted at " + std::to_string(i);
        // Each end has to equal the next start. Together with an empty first start and an empty
        // last end, this puts any path in exactly one shard.
        if (l.Get(i - 1).end() != l.Get(i).start()) return "not contiguous at " + std::to_string(i);
    }
    if (!l.Get(0).start().empty()) return "first start not empty";
    if (!l.Get(l.size() - 1).end().empty()) return "last end not empty";
    // A server listed with an empty address counts as having none, since no route could be built
    // to it.
    std::set<uint32_t> addressed;
    for (const auto& a : m.mds_addr_list())
        if (!a.addr().empty()) addressed.insert(a.mds_id());
    for (const auto& s : l)
        if (!addressed.count(s.mds_id())) return "no address for mds " + std::to_string(s.mds_id());
    for (const auto& p : m.inodeprefix_list())
        if (!addressed.count(p.mds_id())) return "no address for mds " + std::to_string(p.mds_id());
    return "";
}

// A test calls StartWith before it uses client_, apart from what it sets up beforehand, such as a
// test clock. State in the simulator is not shared between tests, because gtest builds a new
// fixture for each one.
class SimStreamFsTest : public ::testing::Test {
protected:
    void StartWith(SimStreamFsConfig config) {
        // The configuration has to be in place before the servers start. Both calls answer with an
        // error text, and an empty one means success.
        ASSERT_EQ(sim_.Configure(config), "");
        ASSERT_EQ(sim_.Start(), "");
        // Metadata servers refuse a header with an unknown client id, and routes need a map, so
        // both steps come before the first metadata call.
        client_.Apply("host-a");
        client_.Refresh();
    }
    // Creates the file through the client; its inode number.
    uint64_t NewFile(const std::string& p) {
        // These are EXPECT checks because gtest's ASSERT macros can only be used in functions that
        // return void. The file's parent directory must already exist.
        EXPECT_EQ(client_.CreateFile(p), 0) << p;
        uint64_t i_no = 0;
        EXPECT_EQ(client_.QueryInodeNo(p, &i_no), 0) << p;
        return i_no;
    }
    // A second client ("host-b") with its own map.
    std::unique_ptr<RawClient> Second() {
        // It applies under another name, so the simulator sees two clients whose opens can
        // conflict.
        auto c = std::make_unique<RawClient>(sim_);
        c->Apply("host-b");
        c->Refresh();
        return c;
    }
    // Declared before client_ and so destroyed after it, which keeps the client's reference valid
    // for its whole life.
    SimStreamFs sim_;
    RawClient client_{sim_};
};

SimStreamFsConfig ThreeShards() {
    SimStreamFsConfig c;
    c.mds = 3;
    SimFsConfig fs;
    // Two splits make three ranges: from "" to "DBFS/h", on to "DBFS/p", and on to the open end.
    // They fall to servers 1, 2 and 3, so "DBFS/a", "DBFS/k" and "DBFS/z" each reach a different
    // one. Many tests pick their paths by this.
    fs.splits = {"DBFS/h", "DBFS/p"};
    c.filesystems = {fs};
    return c;
}

TEST_F(SimStreamFsTest, MastersGrantIdsHeartbeatsAndDescribeFileSystems) {
    SimStreamFsConfig c;
    c.masters = 3;
    c.lease_seconds = 7;
    SimFsConfig other;
    other.name = "LOGFS";
    other.fs_id = 5;
    other.data_pool_id = 3;
    other.meta_pool_id = 4;
    // The default entry keeps DBFS under id 1, which Refresh asks for when given no id.
    c.filesystems = {SimFsConfig{}, other};
    StartWith(c);

    // Stable per wwn on every master, non-zero, distinct between names.
    sfs::ApplyClientIDRequest apply;
    apply.set_wwn("host-a");
    sfs::ApplyClientIDResponse granted;
    // StartWith applied through master 0 and this asks master 2, so equal ids show that the
    // masters share what they granted.
    ASSERT_EQ(client_.Master(&MasterStub::DealApplyClientIDRequest, apply, &granted, 2), 0);
    EXPECT_NE(granted.client_id(), 0u);
    EXPECT_EQ(granted.client_id(), sim_.ClientIdOf("host-a"));
    EXPECT_EQ(granted.lease_length(), 7u);
    // From here on client_ itself acts as host-b.
    const uint32_t b = client_.Apply("host-b");
    EXPECT_NE(b, granted.client_id());

    sfs::ClientHeartbeatResponse hb;
    // Versions come back in the order of the request, and an unknown file system is left out
    // without failing the heartbeat.
    ASSERT_EQ(client_.Heartbeat(b, {5, 1, 9}, &hb), 0);
    ASSERT_EQ(hb.fsversion_list_size(), 2);  // 9 does not exist
    EXPECT_EQ(hb.fsversion_list(0).fs_id(), 5u);
    EXPECT_EQ(hb.fsversion_list(1).fs_id(), 1u);
    EXPECT_EQ(hb.fsversion_list(1).version(), client_.map().map_version());
    sim_.BumpMapVersion("DBFS");
    hb.Clear();
    ASSERT_EQ(client_.Heartbeat(b, {1}, &hb), 0);
    // The client has not refreshed since the bump, so its held version is one behind the master's.
    EXPECT_EQ(hb.fsversion_list(0).version(), client_.map().map_version() + 1);
    hb.Clear();
    // An id that no one was granted gets 12402, the same code a lapsed lease gets later.
    EXPECT_EQ(client_.Heartbeat(b + 100, {1}, &hb), 12402);

    sfs::GetFSInfoRequest info_req;
    info_req.set_fs_name("LOGFS");
    sfs::GetFSInfoResponse info;
    ASSERT_EQ(client_.Master(&MasterStub::DealGetFSInfoRequest, info_req, &info, 1), 0);
    EXPECT_EQ(info.fs_name(), "LOGFS");
    EXPECT_EQ(info.fs_id(), 5u);
    EXPECT_EQ(info.data_pool_id(), 3u);
    EXPECT_EQ(info.meta_pool_id(), 4u);
    EXPECT_EQ(info.fs_version(), 1u);
    EXPECT_EQ(info.map_version(), 1u);
    info_req.set_fs_name("NOFS");
    EXPECT_EQ(client_.Master(&MasterStub::DealGetFSInfoRequest, info_req, &info), 12403);
    sfs::GetFsMapRequest map_req;
    map_req.set_fs_id(77);
    sfs::GetFsMapResponse map_rsp;
    EXPECT_EQ(client_.Master(&MasterStub::DealGetFSMapRequest, map_req, &map_rsp), 12403);

    // The default scenario: DBFS on data pool 1, from the start.
    info_req.set_fs_name("DBFS");
    ASSERT_EQ(client_.Master(&MasterStub::DealGetFSInfoRequest, info_req, &info), 0);
    EXPECT_EQ(info.data_pool_id(), 1u);
    EXPECT_EQ(sim_.MasterList().find(sim_.Address(Master(1))) != std::string::npos, true);
}

TEST_F(SimStreamFsTest, MapsKeepTheirInvariantsThroughSplitsAndMoves) {
    SimStreamFsConfig c = ThreeShards();
    // The entries go to servers 1, 2 and 3 in turn. The empty one for server 2 leaves the choice
    // to the simulator, and the check below finds prefix 2.
    c.inode_prefixes = {{7, 8}, {}, {30}};
    StartWith(c);
    ASSERT_EQ(MapBreaks(client_.map()), "");
    EXPECT_EQ(client_.map().fs_name(), "DBFS");
    ASSERT_EQ(client_.map().mds_addr_list_size(), 3);

    // Inodes come from the receiving server's shards.
    std::map<uint32_t, std::set<uint32_t>> prefixes_of;
    for (const auto& p : client_.map().inodeprefix_list()) prefixes_of[p.mds_id()].insert(p.inode_prefix_id());
    EXPECT_EQ(prefixes_of[1], (std::set<uint32_t>{7, 8}));
    EXPECT_EQ(prefixes_of[2], (std::set<uint32_t>{2}));
    for (const std::string p : {"DBFS/a", "DBFS/k", "DBFS/z"}) {
        ASSERT_EQ(client_.CreateFile(p), 0) << p;
        uint64_t i_no = 0;
        ASSERT_EQ(client_.QueryInodeNo(p, &i_no), 0);
        const uint32_t owner = client_.map().shardrange_list(client_.NameShard(p)).mds_id();
        // The upper half of the number is the prefix, so it has to be one of those held by the
        // server that owns the path's name shard.
        EXPECT_TRUE(prefixes_of[owner].count(static_cast<uint32_t>(i_no >> 32))) << p << " " << i_no;
    }

    uint64_t version = client_.map().map_version();
    std::set<uint64_t> seen_versions;
    for (const auto& s : client_.map().shardrange_list()) seen_versions.insert(s.version());
    // A successful change must raise the map version by exactly one. The counter moves inside this
    // lambda, so the steps have to run in the order given.
    const auto step = [&](bool changed, const char* what) {
        ASSERT_TRUE(changed) << what;
        const auto& m = client_.Refresh();
        EXPECT_EQ(MapBreaks(m), "") << what;
        EXPECT_EQ(m.map_version(), ++version) << what;
    };
    // The range from "DBFS/h" to "DBFS/p" becomes "DBFS/h" to "DBFS/k", and "DBFS/k" to "DBFS/p"
    // on server 3.
    step(sim_.SplitNameShard("DBFS", "DBFS/k", 3), "split the middle shard");
    ASSERT_EQ(client_.map().shardrange_list_size(), 4);
    EXPECT_EQ(client_.map().shardrange_list(2).start(), "DBFS/k");
    EXPECT_EQ(client_.map().shardrange_list(2).mds_id(), 3u);
    // Both halves need versions not used before; otherwise a header built from the older map would
    // still match one of them.
    for (int i : {1, 2}) EXPECT_FALSE(seen_versions.count(client_.map().shardrange_list(i).version())) << i;
    step(sim_.SplitNameShard("DBFS", "DBFS/a"), "split the first shard");
    step(sim_.SplitNameShard("DBFS", "DBFS/zz", 1), "split the last shard");
    // A shard is named by its start, so the empty string means the first one.
    step(sim_.MoveNameShard("DBFS", "", 2), "move the first shard");
    EXPECT_EQ(client_.map().shardrange_list(0).mds_id(), 2u);
    const uint64_t old_inode_ver = client_.map().inodeprefix_list(0).version();
    step(sim_.MoveInodeShard("DBFS", 7, 3), "move an inode shard");
    for (const auto& p : client_.map().inodeprefix_list())
        if (p.inode_prefix_id() == 7) {
            EXPECT_EQ(p.mds_id(), 3u);
            EXPECT_GT(p.version(), old_inode_ver);
        }
    EXPECT_FALSE(sim_.SplitNameShard("DBFS", "DBFS/k"));  // already a start
    EXPECT_FALSE(sim_.MoveNameShard("DBFS", "DBFS/nope", 1));
    EXPECT_FALSE(sim_.MoveInodeShard("DBFS", 99, 1));
    // The three refused changes must leave the map version as the last successful step set it.
    EXPECT_EQ(client_.Refresh().map_version(), version);

    // Entries stay where they are: the namespace is one.
    uint64_t i_no = 0;
    // The file was created through server 2, and its name now belongs to server 3 after the split.
    EXPECT_EQ(client_.QueryInodeNo("DBFS/k", &i_no), 0);
    EXPECT_NE(i_no, 0u);
}

TEST_F(SimStreamFsTest, MapFaultsOlderAnswersAndInvalidMaps) {
    StartWith(ThreeShards());
    const uint64_t v = client_.map().map_version();
    // The move makes the current version v + 1 and puts shard 1 on server 1.
    ASSERT_TRUE(sim_.MoveNameShard("DBFS", "DBFS/h", 1));
    // The next two answers carry the map from before the move, and the third is current again. The
    // three Refresh calls below check just that, so no other map request may come between them.
    sim_.ServeOlderMap("DBFS", 2);
    EXPECT_EQ(client_.Refresh().map_version(), v);
    EXPECT_EQ(client_.map().shardrange_list(1).mds_id(), 2u);  // the map before the move
    EXPECT_EQ(client_.Refresh().map_version(), v);
    EXPECT_EQ(client_.Refresh().map_version(), v + 1);
    EXPECT_EQ(client_.map().shardrange_list(1).mds_id(), 1u);

    sim_.SetMapInvalid("DBFS", true);
    EXPECT_TRUE(client_.Refresh().is_invalid());
    sim_.SetMapInvalid("DBFS", false);
    EXPECT_FALSE(client_.Refresh().is_invalid());

    // MapBreaks reports one violation, so each fault must trip the check named beside it before
    // any other.
    const std::pair<SimMapFault, const char*> cases[] = {
        {SimMapFault::kUnsorted, "not sorted"},           {SimMapFault::kGap, "not contiguous"},
        {SimMapFault::kLastEndNotEmpty, "last end not empty"}, {SimMapFault::kFirstNotEmpty, "first start"},
        {SimMapFault::kMissingMdsAddr, "no address"},
    };
    for (const auto& [fault, what] : cases) {
        sim_.SetMapFault("DBFS", fault);
        // Some messages end in an index or a server number, so the expected text is searched for
        // and not compared whole.
        EXPECT_NE(MapBreaks(client_.Refresh()).find(what), std::string::npos) << what;
        // The fault touches the answers sent to clients, while Map reads the simulator's own
        // state.
        EXPECT_EQ(MapBreaks(sim_.Map("DBFS")), "") << "the state itself stays sound";
    }
    sim_.SetMapFault("DBFS", SimMapFault::kNone);
    EXPECT_EQ(MapBreaks(client_.Refresh()), "");
}

TEST_F(SimStreamFsTest, HeaderChecksFireInTheirOrder) {
    StartWith(ThreeShards());
    ASSERT_EQ(client_.CreateFile("DBFS/k"), 0);  // shard 1, mds 2
    uint64_t i_no = 0;
    ASSERT_EQ(client_.QueryInodeNo("DBFS/k", &i_no), 0);

    const auto right = client_.ByPath("DBFS/k");
    // The route arrives by value, so each call starts again from the correct one and changes just
    // what its arguments say.
    const auto query = [&](RawClient::Route route, uint64_t client, uint32_t to_mds, uint64_t ver) {
        route.header.set_client_id(client);
        route.header.mutable_shard_ver()->set_ver(ver);
        // Only the destination changes. The header's own mds_id keeps naming the owner, so 12607
        // comes from where the request lands.
        route.addr = client_.AddrOf(to_mds);
        sfs::QueryInodeNoRequest req;
        req.set_path("DBFS/k");
        sfs::QueryInodeNoResponse rsp;
        return client_.Call(&MdsStub::DealQueryInodeNoRequest, route, req, &rsp);
    };
    const uint64_t id = sim_.ClientIdOf("host-a");
    const uint64_t ver = right.header.shard_ver().ver();
    // Client, server and version are all wrong here. The next calls correct one of them at a time,
    // so the code returned shows which check ran first.
    EXPECT_EQ(query(right, id + 50, 1, ver + 9), 12664);  // unknown client first
    EXPECT_EQ(query(right, id, 1, ver + 9), 12607);       // then the owner
    EXPECT_EQ(query(right, id, 2, ver + 9), 12613);       // then the version
    EXPECT_EQ(query(right, id, 2, ver), 0);
    auto wrong_kind = right;
    wrong_kind.header.mutable_shard_ver()->set_type(sfs::INODE_SHARD_VERSION);
    // The version number is right but is marked as an inode shard's, and a lookup by path refuses
    // that like a wrong version.
    EXPECT_EQ(query(wrong_kind, id, 2, ver), 12613);

    // By inode number: the prefix's shard, then its version.
    const auto open = [&](RawClient::Route route, uint32_t to_mds, uint64_t v) {
        route.addr = client_.AddrOf(to_mds);
        route.header.mutable_shard_ver()->set_ver(v);
        sfs::OpenInodeRequest req;
        req.set_i_no(i_no);
        // A query open takes no reference on the inode, so these calls need no matching close.
        req.set_mode(sfs::MODE_QUERY);
        sfs::OpenInodeResponse rsp;
        return client_.Call(&MdsStub::DealOpenInodeRequest, route, req, &rsp);
    };
    const auto inode_route = client_.ByInode(i_no);
    const uint32_t owner = inode_route.header.mds_id();
    const uint64_t iver = inode_route.header.shard_ver().ver();
    // The expression picks a neighbour among servers 1 to 3: 1 gives 2, 2 gives 3 and 3 gives 1,
    // so it never names the owner.
    EXPECT_EQ(open(inode_route, owner % 3 + 1, iver), 12607);
    // A stale inode shard version has a code of its own, 12615, where a stale name shard version
    // gives 12613.
    EXPECT_EQ(open(inode_route, owner, iver + 1), 12615);
    EXPECT_EQ(open(inode_route, owner, iver), 0);

    // A stale map after a move: the old owner refuses, the new map works.
    ASSERT_TRUE(sim_.MoveNameShard("DBFS", "DBFS/h", 3));
    EXPECT_EQ(client_.QueryInodeNo("DBFS/k", &i_no), 12607);
    client_.Refresh();
    EXPECT_EQ(client_.QueryInodeNo("DBFS/k", &i_no), 0);
    ASSERT_TRUE(sim_.SplitNameShard("DBFS", "DBFS/j"));
    // The split at "DBFS/j" left the path on server 3, so the owner check passes and the old
    // version is what gets refused.
    EXPECT_EQ(client_.QueryInodeNo("DBFS/k", &i_no), 12613);
}

TEST_F(SimStreamFsTest, NamespaceAnswersEachCase) {
    StartWith(ThreeShards());
    struct Case {
        const char* what;
        std::function<int()> call;
        int want;
    };
    // The lambdas below share this variable. What it holds after the table has run is not used; it
    // is queried again further down.
    uint64_t i_no = 0;
    // The cases run in order against one namespace and build on each other. The "create" entry
    // makes the file that later entries collide with, and "rmdir leaf" can succeed because nothing
    // was put into "DBFS/a/b/c".
    const std::vector<Case> cases = {
        {"mkdir -p", [&] { return client_.CreateDir("DBFS/a/b/c"); }, 0},
        {"mkdir existing", [&] { return client_.CreateDir("DBFS/a/b"); }, 12626},
        {"mkdir root", [&] { return client_.CreateDir("DBFS"); }, 12626},
        {"create", [&] { return client_.CreateFile("DBFS/a/f"); }, 0},
        {"create existing", [&] { return client_.CreateFile("DBFS/a/f"); }, 12618},
        {"create over dir", [&] { return client_.CreateFile("DBFS/a/b"); }, 12618},
        {"create without parent", [&] { return client_.CreateFile("DBFS/x/f"); }, 12627},
        {"create under a file", [&] { return client_.CreateFile("DBFS/a/f/g"); }, 12627},
        {"mkdir over file", [&] { return client_.CreateDir("DBFS/a/f"); }, 12618},
        {"mkdir under a file", [&] { return client_.CreateDir("DBFS/a/f/d"); }, 12618},
        {"bad path", [&] { return client_.CreateFile("DBFS//z"); }, 12614},
        {"other fs name", [&] { return client_.CreateFile("OTHER/z"); }, 12614},
        {"inode of missing", [&] { return client_.QueryInodeNo("DBFS/a/nope", &i_no); }, 12625},
        {"inode of root", [&] { return client_.QueryInodeNo("DBFS", &i_no); }, 0},
        {"delete missing file", [&] { return client_.DeleteFile("DBFS/a/nope"); }, 12625},
        {"delete a dir as file", [&] { return client_.DeleteFile("DBFS/a/b"); }, 12625},
        {"rmdir missing", [&] { return client_.DeleteDir("DBFS/nope"); }, 12627},
        {"rmdir a file", [&] { return client_.DeleteDir("DBFS/a/f"); }, 12627},
        {"rmdir not empty", [&] { return client_.DeleteDir("DBFS/a/b"); }, 12614},
        {"rmdir leaf", [&] { return client_.DeleteDir("DBFS/a/b/c"); }, 0},
        {"rmdir root", [&] { return client_.DeleteDir("DBFS"); }, 12614},
        {"list missing", [&] {
             std::vector<std::string> out;
             return client_.ListAll("DBFS/nope", 10, &out);
         }, 12627},
        {"list a file", [&] {
             std::vector<std::string> out;
             return client_.ListAll("DBFS/a/f", 10, &out);
         }, 12627},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

    sfs::QueryPathResponse q;
    ASSERT_EQ(client_.QueryPath("DBFS/a/b", &q), 0);
    EXPECT_TRUE(q.is_exist());
    EXPECT_EQ(q.type(), sfs::DIR);
    ASSERT_EQ(client_.QueryPath("DBFS/a/f", &q), 0);
    EXPECT_EQ(q.type(), sfs::FILE);
    ASSERT_EQ(client_.QueryPath("DBFS/a/b/c", &q), 0);
    // QueryPath answers 0 for a missing path as well, so existence has to be read from the flag
    // and not from the code.
    EXPECT_FALSE(q.is_exist());
    ASSERT_EQ(client_.QueryPath("DBFS", &q), 0);
    EXPECT_TRUE(q.is_exist());

    // A deleted file's inode lives while it is open.
    ASSERT_EQ(client_.QueryInodeNo("DBFS/a/f", &i_no), 0);
    ASSERT_EQ(client_.Open(i_no, sfs::MODE_RO), 0);
    ASSERT_EQ(client_.DeleteFile("DBFS/a/f"), 0);
    SimInode inode;
    // The name is gone, but the read-only open above still holds a reference that keeps the inode.
    ASSERT_TRUE(sim_.Inode("DBFS", i_no, &inode));
    EXPECT_FALSE(inode.linked);
    // Opening by number works without a name. It adds no reference, so the single close below is
    // enough to free the inode.
    EXPECT_EQ(client_.Open(i_no, sfs::MODE_QUERY), 0);
    EXPECT_EQ(client_.Close(i_no, sfs::MODE_RO), 0);
    // That close gave back the last reference of an unlinked inode, which removes it, and calls by
    // its number now get 12636.
    EXPECT_FALSE(sim_.Inode("DBFS", i_no, &inode));
    EXPECT_EQ(client_.Open(i_no, sfs::MODE_QUERY), 12636);
    EXPECT_EQ(client_.Close(i_no, sfs::MODE_RO), 12636);
}

TEST_F(SimStreamFsTest, RenameReplacesItsTargetAlsoAcrossShards) {
    StartWith(ThreeShards());
    const auto make = [&](const std::string& p) { return NewFile(p); };
    ASSERT_EQ(client_.CreateDir("DBFS/a"), 0);
    ASSERT_EQ(client_.CreateDir("DBFS/z"), 0);
    // RocksDB's CURRENT: a temporary file renamed over the old one.
    const uint64_t current = make("DBFS/a/CURRENT");
    const uint64_t tmp = make("DBFS/a/000003.dbtmp");
    ASSERT_EQ(client_.RenameFile("DBFS/a/000003.dbtmp", "DBFS/a/CURRENT"), 0);
    uint64_t i_no = 0;
    ASSERT_EQ(client_.QueryInodeNo("DBFS/a/CURRENT", &i_no), 0);
    // The name now leads to the temporary file's inode: a rename moves the inode and does not copy
    // it.
    EXPECT_EQ(i_no, tmp);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a/000003.dbtmp", &i_no), 12625);
    SimInode inode;
    // Nothing had the old target open, so it disappears with the rename. The next case differs in
    // that the target is open.
    EXPECT_FALSE(sim_.Inode("DBFS", current, &inode)) << "the replaced inode is gone";

    // Across two name shards (mds 1 and mds 3), the target open meanwhile.
    const uint64_t far = make("DBFS/z/target");
    ASSERT_EQ(client_.Open(far, sfs::MODE_RO), 0);
    // Guards the setup: if both paths had the same server, the rename below would not cross
    // servers.
    ASSERT_NE(client_.ByPath("DBFS/a/CURRENT").header.mds_id(), client_.ByPath("DBFS/z/target").header.mds_id());
    ASSERT_EQ(client_.RenameFile("DBFS/a/CURRENT", "DBFS/z/target"), 0);
    ASSERT_EQ(client_.QueryInodeNo("DBFS/z/target", &i_no), 0);  // asked of the new shard's server
    EXPECT_EQ(i_no, tmp);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a/CURRENT", &i_no), 12625);
    ASSERT_TRUE(sim_.Inode("DBFS", far, &inode));
    EXPECT_FALSE(inode.linked);
    // The replaced target loses its name but keeps the one read-only reference taken before the
    // rename.
    EXPECT_EQ(inode.ro_refs, 1u);

    EXPECT_EQ(client_.RenameFile("DBFS/a/nope", "DBFS/a/x"), 12625);
    EXPECT_EQ(client_.RenameFile("DBFS/z/target", "DBFS/a"), 12660);
    EXPECT_EQ(client_.RenameFile("DBFS/z/target", "DBFS/q/x"), 12627);

    // A directory moves with its subtree, into another shard too.
    ASSERT_EQ(client_.CreateDir("DBFS/a/d/e"), 0);
    make("DBFS/a/d/e/f");
    ASSERT_EQ(client_.RenameDir("DBFS/a/d", "DBFS/z/d2"), 0);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/z/d2/e/f", &i_no), 0);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a/d/e/f", &i_no), 12625);
    EXPECT_EQ(client_.RenameDir("DBFS/a/d", "DBFS/z/d3"), 12627);
    // The target lies inside the directory being moved, which would make it its own descendant.
    EXPECT_EQ(client_.RenameDir("DBFS/z", "DBFS/z/d2/in"), 12614);
    EXPECT_EQ(client_.RenameDir("DBFS/z/d2", "DBFS/z/target"), 12618);
}

TEST_F(SimStreamFsTest, PagingALargeDirectoryOverThreeShardsGivesEachEntryOnce) {
    SimStreamFsConfig c;
    c.mds = 3;
    SimFsConfig fs;
    // Both splits lie inside one directory, so its listing has to be put together from three
    // shards.
    fs.splits = {"DBFS/big/03333", "DBFS/big/06666"};
    c.filesystems = {fs};
    StartWith(c);
    constexpr int kEntries = 10000;
    char name[32];
    std::set<std::string> want;
    // One file fewer than kEntries is created, 00000 to 09998. The subdirectory made below is the
    // last entry of the 10000.
    for (int i = 0; i < kEntries - 1; ++i) {
        std::snprintf(name, sizeof name, "DBFS/big/%05d", i);
        // CreatePath works on the simulator directly, adds no call to the count checked below, and
        // makes missing parents: "DBFS/big" is created nowhere else.
        ASSERT_TRUE(sim_.CreatePath(name, sfs::FILE));
        want.insert(name);
    }
    // A subdirectory with entries of its own, which are not listed.
    ASSERT_TRUE(sim_.CreatePath("DBFS/big/04000x/deep/file", sfs::FILE));
    want.insert("DBFS/big/04000x");
    ASSERT_TRUE(sim_.CreatePath("DBFS/bigger", sfs::FILE));  // a neighbour by byte prefix

    std::vector<std::string> got;
    ASSERT_EQ(client_.ListAll("DBFS/big", 2, &got), 0);
    EXPECT_EQ(got.size(), static_cast<size_t>(kEntries));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    // The order holds across pages and shards because the shards are walked by rising start, and
    // "04000x" sorts between "04000" and "04001".
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // The check-side listing gives the same names, without the directory.
    std::vector<std::string> children = sim_.Children("DBFS/big");
    for (std::string& c : children) c = "DBFS/big/" + c;
    EXPECT_EQ(children, got);
    // 3333, 3334 (with the subdirectory) and 3333 entries: full pages, then
    // one short page each (an empty one after the 3334).
    EXPECT_EQ(sim_.CallCount("DealListRequest"), static_cast<size_t>(1667 + 1668 + 1667));

    sfs::ListResponse page;
    // Start is exclusive: "04000" itself does not come back, and the next name in byte order is
    // the subdirectory.
    ASSERT_EQ(client_.ListPage(1, "DBFS/big", "DBFS/big/04000", 3, &page), 0);
    ASSERT_EQ(page.entrys_size(), 3);
    EXPECT_EQ(page.entrys(0).path(), "DBFS/big/04000x");
    EXPECT_EQ(page.entrys(0).type(), sfs::DIR);
    EXPECT_EQ(page.entrys(1).path(), "DBFS/big/04001");

    // Adds an entry whose path is the directory itself, with no name after it. It comes first and
    // on top of the limit, so a page of 2 holds 3 entries.
    sim_.InjectShortListEntry(1);
    page.Clear();
    ASSERT_EQ(client_.ListPage(0, "DBFS/big", "", 2, &page), 0);
    ASSERT_EQ(page.entrys_size(), 3);
    EXPECT_EQ(page.entrys(0).path(), "DBFS/big");
}

TEST_F(SimStreamFsTest, ReadWriteOpensExcludeOtherClientsUntilClosed) {
    StartWith(SimStreamFsConfig{});
    auto other = Second();
    RawClient& second = *other;
    const uint64_t i_no = NewFile("DBFS/f");

    ASSERT_EQ(client_.Open(i_no, sfs::MODE_RW), 0);
    // Another client's read-write open blocks a second one, while read-only and query opens are
    // still allowed beside it.
    EXPECT_EQ(second.Open(i_no, sfs::MODE_RW), 12628);
    EXPECT_EQ(second.Open(i_no, sfs::MODE_RO), 0);
    EXPECT_EQ(second.Open(i_no, sfs::MODE_QUERY), 0);
    // An update needs the read-write open. The second client has the file open read-only, and that
    // is not enough.
    EXPECT_EQ(second.Update(i_no, 5, {}), 12628);
    ASSERT_EQ(client_.Update(i_no, 1234, {{11, 4096, true}, {12, 100, false}}), 0);

    sfs::OpenInodeResponse seen;
    ASSERT_EQ(second.Open(i_no, sfs::MODE_QUERY, &seen), 0);
    EXPECT_EQ(seen.inode_info().i_no(), i_no);
    EXPECT_EQ(seen.inode_info().modify_time(), 1234u);
    ASSERT_EQ(seen.inode_info().data_map_size(), 2);
    EXPECT_EQ(seen.inode_info().data_map(1).chunk_id(), 12u);
    EXPECT_EQ(seen.inode_info().data_map(1).chunk_len(), 100u);
    EXPECT_FALSE(seen.inode_info().data_map(1).is_seal());

    SimInode inode;
    ASSERT_TRUE(sim_.Inode("DBFS", i_no, &inode));
    EXPECT_EQ(inode.rw_holder, sim_.ClientIdOf("host-a"));
    EXPECT_EQ(inode.ro_refs, 1u);  // the query is not counted

    // A close must match an open that this client holds in that mode. The second client has a
    // read-only open, and a query open leaves nothing to close.
    EXPECT_EQ(second.Close(i_no, sfs::MODE_RW), 12653);
    EXPECT_EQ(second.Close(i_no, sfs::MODE_QUERY), 12653);
    ASSERT_EQ(client_.Close(i_no, sfs::MODE_RW), 0);
    EXPECT_EQ(client_.Close(i_no, sfs::MODE_RW), 12653);
    // The holder has closed, so the roles can swap, and the first client is now the one refused.
    EXPECT_EQ(second.Open(i_no, sfs::MODE_RW), 0);
    EXPECT_EQ(client_.Open(i_no, sfs::MODE_RW), 12628);
    EXPECT_EQ(second.Update(i_no, 9, {}), 0);
}

TEST_F(SimStreamFsTest, ALapsedLeaseReleasesTheClientsInodes) {
    // Installed before StartWith so that the leases are counted on the test clock from their
    // start.
    common::ScopedTestClock clock;
    SimStreamFsConfig c;
    c.lease_seconds = 10;
    StartWith(c);
    auto other = Second();
    RawClient& second = *other;
    const uint32_t b = sim_.ClientIdOf("host-b");
    uint64_t i_no = NewFile("DBFS/f");
    ASSERT_EQ(client_.Open(i_no, sfs::MODE_RW), 0);
    ASSERT_EQ(second.Open(i_no, sfs::MODE_RW), 12628);

    // b keeps its lease by heartbeats; a stops, as a killed process does.
    sfs::ClientHeartbeatResponse hb;
    // Nanoseconds, so this is 6 s. With a lease of 10 s, b renews at 6 s. At 10 s a's lease has
    // just reached its length, and one nanosecond later it has lapsed, while b is good until 16 s.
    clock.Advance(6'000'000'000ull);
    ASSERT_EQ(second.Heartbeat(b, {1}, &hb), 0);
    clock.Advance(4'000'000'000ull);
    EXPECT_EQ(second.Open(i_no, sfs::MODE_RW), 12628) << "exactly the lease is not past it";
    clock.Advance(1);
    // The same open was refused one nanosecond earlier. The lapse alone released the holder's
    // read-write open, with no close from it.
    EXPECT_EQ(second.Open(i_no, sfs::MODE_RW), 0);
    EXPECT_EQ(client_.Heartbeat(sim_.ClientIdOf("host-a"), {1}, &hb), 12402);
    // Masters answer 12402 for a lapsed client, metadata servers 12664. This failing call also
    // writes to i_no, which is why the number is queried again below.
    EXPECT_EQ(client_.QueryInodeNo("DBFS/f", &i_no), 12664);
    EXPECT_EQ(sim_.Clients(), std::vector<uint32_t>{b});

    // Applying again under the same name brings the same id back.
    const uint32_t a = client_.Apply("host-a");
    EXPECT_EQ(a, sim_.ClientIdOf("host-a"));
    EXPECT_EQ(client_.QueryInodeNo("DBFS/f", &i_no), 0);
    // Dropping b releases the read-write open it took above, and without that the last open would
    // be refused with 12628.
    sim_.DropClient(b);
    EXPECT_EQ(second.Heartbeat(b, {1}, &hb), 12402);
    EXPECT_EQ(client_.Open(i_no, sfs::MODE_RW), 0);
}

TEST_F(SimStreamFsTest, FaultsPerServerAndMethod) {
    StartWith(ThreeShards());
    ASSERT_EQ(client_.CreateFile("DBFS/a"), 0);  // mds 1
    uint64_t i_no = 0;

    SimFault code;
    code.server = Mds(1);
    code.method = "DealQueryInodeNoRequest";
    code.code = 12647;
    // The fault serves two matching calls and is then spent, so the third call is answered
    // normally.
    code.count = 2;
    sim_.AddFault(code);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a", &i_no), 12647);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a", &i_no), 12647);
    EXPECT_EQ(client_.QueryInodeNo("DBFS/a", &i_no), 0);

    SimFault nomethod;
    nomethod.server = Mds(1);
    // Overrides the server set just above. The path "DBFS/zz" belongs to server 3, so this fault
    // would not fire if server 1 still counted.
    nomethod.any_server = true;
    nomethod.rpc_error = brpc::ENOMETHOD;
    nomethod.count = 1;
    sim_.AddFault(nomethod);
    EXPECT_EQ(client_.CreateFile("DBFS/zz"), -1002) << "any metadata server";

    SimFault busy;
    busy.server = Master(0);
    busy.method = "DealGetFSMapRequest";
    busy.code = 12657;
    busy.count = 1;
    sim_.AddFault(busy);
    sfs::GetFsMapRequest map_req;
    map_req.set_fs_id(1);
    sfs::GetFsMapResponse map_rsp;
    EXPECT_EQ(client_.Master(&MasterStub::DealGetFSMapRequest, map_req, &map_rsp), 12657);

    // A delay past the caller's time-out; the request itself was served.
    RawClient hasty(sim_, 100);
    // Borrows the granted id without applying again, so the simulator sees the same client with a
    // shorter time-out.
    hasty.set_client_id(sim_.ClientIdOf("host-a"));
    hasty.Refresh();
    SimFault slow;
    slow.server = Mds(3);
    slow.method = "DealCreateFileRequest";
    // 400 ms against the client's 100 ms, so the caller has given up well before the answer is
    // due.
    slow.delay_ms = 400;
    slow.count = 1;
    sim_.AddFault(slow);
    EXPECT_EQ(hasty.CreateFile("DBFS/z"), -brpc::ERPCTIMEDOUT);
    SimEntry e;
    // The entry is there although the caller saw a time-out, so a failed RPC does not tell whether
    // the operation took effect.
    EXPECT_TRUE(sim_.Lookup("DBFS/z", &e));

    SimFault drop;
    drop.server = Mds(3);
    drop.close = true;
    drop.count = 1;
    sim_.AddFault(drop);
    EXPECT_LT(client_.CreateFile("DBFS/zy"), 0);
    // The answer is 0 and not 12618, so the request whose connection was closed did not create the
    // file.
    EXPECT_EQ(client_.CreateFile("DBFS/zy"), 0);

    const auto calls = sim_.Calls("DealCreateFileRequest");
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.back().server, Mds(3));
    // The recorded request is held by a general message type. Asking for the calls of this one
    // method is what makes the cast correct.
    EXPECT_EQ(static_cast<const sfs::CreateFileRequest&>(*calls.back().request).path(), "DBFS/zy");
}

TEST_F(SimStreamFsTest, WithheldAnswersAreReleasedOrDroppedAtAStop) {
    StartWith(ThreeShards());
    SimFault hold;
    hold.server = Mds(1);
    hold.method = "DealCreateDirRequest";
    // No count is set, and the fault stays in force: it holds back the first call and the second
    // one below until ClearFaults.
    hold.withhold = true;
    sim_.AddFault(hold);
    // A second client of the same id, waiting on its own thread.
    const auto create_dir = [&](const char* path, int* r) {
        // Path and result pointer are copied into the thread, and the result is written there. It
        // may be read only after join, and the variable must live until then.
        return std::thread([this, path, r] {
            RawClient c(sim_);
            c.set_client_id(sim_.ClientIdOf("host-a"));
            c.Refresh();
            *r = c.CreateDir(path);
        });
    };

    // Starts as neither 0 nor negative, so the check after join shows that the thread stored a
    // real result.
    int first = 1;
    std::thread t = create_dir("DBFS/a", &first);
    // Waits until the answer is really held back. A release before that would find nothing to
    // release, and the call would then stay withheld.
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(10)));
    sim_.ReleaseWithheld();
    t.join();
    EXPECT_EQ(first, 0);

    // A stop drops what is withheld: the caller sees its connection fail.
    int second = 0;
    std::thread u = create_dir("DBFS/b", &second);
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(10)));
    // Read before the stop, to compare with the address after the restart. Client maps hold this
    // address, so they stay usable only if the port is the same.
    const std::string addr = sim_.Address(Mds(1));
    ASSERT_EQ(sim_.StopServer(Mds(1)), "");
    u.join();
    EXPECT_LT(second, 0);
    // The second call was applied before its answer was withheld. Stopping discards the answer and
    // not the directory, as the query after the restart shows.
    EXPECT_EQ(sim_.Withheld(), 0u);
    EXPECT_LT(client_.CreateFile("DBFS/a/x"), 0) << "stopped";

    // Restarted on its port with the state kept.
    sim_.ClearFaults();
    ASSERT_EQ(sim_.StartServer(Mds(1)), "");
    EXPECT_EQ(sim_.Address(Mds(1)), addr);
    sfs::QueryPathResponse q;
    ASSERT_EQ(client_.QueryPath("DBFS/b", &q), 0);
    EXPECT_TRUE(q.is_exist()) << "served before the answer was dropped";

    // Left withheld, the destructor's stop does not wait for it either.
    sim_.AddFault(hold);
    int third = 0;
    std::thread w = create_dir("DBFS/c", &third);
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(10)));
    // Stop has to come before join: the thread ends once its call fails, and otherwise it would
    // wait out the client's 5000 ms.
    sim_.Stop();
    w.join();
    EXPECT_LT(third, 0);
}

TEST_F(SimStreamFsTest, PausedHeartbeatsAreAnsweredLateAndRenewNothing) {
    common::ScopedTestClock clock;
    SimStreamFsConfig c;
    c.lease_seconds = 5;
    StartWith(c);
    // Needs neither Apply nor Refresh, because Heartbeat takes the id as an argument and no shard
    // route. Its 100 ms run out well within the 400 ms pause.
    RawClient hasty(sim_, 100);
    const uint32_t id = sim_.ClientIdOf("host-a");
    sim_.PauseHeartbeats(std::chrono::milliseconds(400));
    sfs::ClientHeartbeatResponse hb;
    EXPECT_EQ(hasty.Heartbeat(id, {1}, &hb), -brpc::ERPCTIMEDOUT);
    // One nanosecond past the 5 s lease. The pause is measured in real time, while the lease runs
    // on the test clock.
    clock.Advance(5'000'000'001ull);
    sim_.PauseHeartbeats(std::chrono::milliseconds(0));
    EXPECT_EQ(hasty.Heartbeat(id, {1}, &hb), 12402);
}

TEST(SimStreamFsInstances, TwoInstancesShareNoPortAndNoState) {
    // Neither instance is configured, so both start with the default scenario, and they run at the
    // same time.
    SimStreamFs one, two;
    ASSERT_EQ(one.Start(), "");
    ASSERT_EQ(two.Start(), "");
    EXPECT_NE(one.Address(Master(0)), two.Address(Master(0)));
    EXPECT_NE(one.Address(Mds(1)), two.Address(Mds(1)));
    ASSERT_TRUE(one.CreatePath("DBFS/only-one", sfs::FILE));
    SimEntry e;
    EXPECT_TRUE(one.Lookup("DBFS/only-one", &e));
    EXPECT_FALSE(two.Lookup("DBFS/only-one", &e));
    RawClient c(one);
    c.Apply("w");
    // An id of 0 means that this instance never granted one for the name.
    EXPECT_EQ(two.ClientIdOf("w"), 0u);
    EXPECT_TRUE(two.Calls().empty());
    EXPECT_FALSE(one.Calls().empty());
}

TEST(SimStreamFsConfigCheck, RefusesBadScenarios) {
    // Starts from a valid scenario and changes one thing, so a refusal can be put down to that
    // change.
    const auto with = [](auto edit) {
        SimStreamFsConfig c = ThreeShards();
        edit(c);
        return CheckConfig(c);
    };
    // The unchanged scenario must pass; otherwise the refusals below would prove nothing.
    EXPECT_EQ(with([](SimStreamFsConfig&) {}), "");
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.masters = 4; }), "");
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.mds = 0; }), "");
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.filesystems[0].splits = {"DBFS/p", "DBFS/h"}; }), "");
    // The scenario has three metadata servers, so a shard cannot be placed on server 4.
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.filesystems[0].shard_mds = {4}; }), "");
    // An inode prefix must belong to one server, since the prefix alone decides where a call by
    // inode number goes.
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.inode_prefixes = {{5}, {5}}; }), "");
    EXPECT_NE(with([](SimStreamFsConfig& c) { c.filesystems.push_back(c.filesystems[0]); }), "");
}

// --- the program

struct ToolRun {
    // Holds -1 until the child has been waited for, then its exit code, or 128 plus the signal
    // number if a signal ended it.
    int status = -1;
    std::string out;
};

// Runs the program; with on_ready, that runs once the first line is out and
// the program then gets SIGTERM.
ToolRun RunTool(std::vector<std::string> args, std::function<void()> on_ready = nullptr) {
    std::vector<std::string> argv = {TEVO_STREAMFS_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not change after this loop.
    // posix_spawn expects the array to end with a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, standard output goes into the pipe. Standard error is not redirected and does
    // not appear in the captured text.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // The parent's copy of the write end is closed by now. If it stayed open, the read loop below
    // would never see the end of the output.
    ToolRun run;
    char buf[4096];
    // Reads until the child has closed its output, and only then is the child waited for. Waiting
    // first could block for good once the pipe is full.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) {
        run.out.append(buf, static_cast<size_t>(n));
        // The newline is searched for in the whole text so far, because one read may return just
        // part of a line.
        if (on_ready && run.out.find('\n') != std::string::npos) {
            on_ready();
            // Cleared so that further output neither runs the callback nor sends the signal a
            // second time.
            on_ready = nullptr;
            ::kill(pid, SIGTERM);
        }
    }
    ::close(pipefd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child killed by an unhandled SIGTERM would give 128 + 15 = 143. A status of 0 therefore
    // means that the program caught the signal and left in order.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

TEST(StreamFsSimProgram, HelpDocumentsEveryFlag) {
    const ToolRun r = RunTool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* flag : {"--masters", "--mds", "--fs", "--split", "--shard-mds", "--prefixes", "--lease-s",
                             "--addr-file", "--help"})
        EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
    // Bad arguments must end the program by themselves: no callback is given here, so nothing
    // sends a signal and RunTool reads until the child exits.
    EXPECT_EQ(RunTool({"--masters", "9"}).status, 2);
    EXPECT_EQ(RunTool({"--bogus", "1"}).status, 2);
    EXPECT_EQ(RunTool({"--mds"}).status, 2);
    EXPECT_EQ(RunTool({"--split", "NOFS/a"}).status, 2);
    EXPECT_EQ(RunTool({"--mds", "2", "--shard-mds", "DBFS:3"}).status, 2);
}

TEST(StreamFsSimProgram, ServesDbfsUntilSigterm) {
    // The process id in the name keeps test runs that share a temporary directory from overwriting
    // each other's file.
    const std::string file = ::testing::TempDir() + "/streamfs_sim_addrs_" + std::to_string(::getpid());
    std::string text;
    sfs::GetFSInfoResponse info;
    // Starts at -1, so the check below fails if the callback returned before asking.
    int info_r = -1;
    uint32_t id = 0;
    sfs::GetFsMapResponse map;
    const ToolRun r = RunTool({"--addr-file", file, "--masters", "2", "--mds", "2", "--split", "DBFS/m", "--lease-s", "12",
                               "--fs", "DBFS:1:1:2", "--fs", "LOGFS:7", "--shard-mds", "DBFS:2,1"},
                          [&] {
                              // The file can be read at this point because the program has written
                              // it before it prints its first line.
                              std::ifstream f(file);
                              text.assign(std::istreambuf_iterator<char>(f), {});
                              const size_t at = text.find("fm_addr_list=");
                              // Returning early still lets RunTool send the signal. The id then
                              // stays 0 and the checks after the run fail.
                              if (at == std::string::npos) return;
                              const std::string master = text.substr(at + 13, text.find(',', at) - at - 13);
                              brpc::Channel ch;
                              ASSERT_EQ(ch.Init(master.c_str(), nullptr), 0);
                              MasterStub stub(&ch);
                              brpc::Controller cntl;
                              sfs::ApplyClientIDRequest apply;
                              apply.set_wwn("daemon");
                              sfs::ApplyClientIDResponse granted;
                              stub.DealApplyClientIDRequest(&cntl, &apply, &granted, nullptr);
                              id = granted.client_id();
                              EXPECT_EQ(granted.lease_length(), 12u);
                              // A brpc controller keeps the state of its last call and has to be
                              // reset before it is used for another.
                              cntl.Reset();
                              sfs::GetFSInfoRequest q;
                              q.set_fs_name("DBFS");
                              stub.DealGetFSInfoRequest(&cntl, &q, &info, nullptr);
                              info_r = cntl.Failed() ? -1 : info.r();
                              cntl.Reset();
                              sfs::GetFsMapRequest m;
                              m.set_fs_id(1);
                              stub.DealGetFSMapRequest(&cntl, &m, &map, nullptr);
                          });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("streamfs-sim: masters 127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_NE(text.find("mds.2=127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(info_r, 0);
    EXPECT_EQ(info.fs_id(), 1u);
    EXPECT_EQ(info.data_pool_id(), 1u);
    ASSERT_EQ(map.fsmap_info().shardrange_list_size(), 2);  // the split given before its --fs
    EXPECT_EQ(map.fsmap_info().shardrange_list(1).start(), "DBFS/m");
    // The argument "DBFS:2,1" lists servers in shard order, so the first shard is on server 2,
    // unlike the default order the other tests use.
    EXPECT_EQ(map.fsmap_info().shardrange_list(0).mds_id(), 2u);
    EXPECT_EQ(MapBreaks(map.fsmap_info()), "");
    std::remove(file.c_str());
}

}  // namespace
}  // namespace moruk::tevo::tools
