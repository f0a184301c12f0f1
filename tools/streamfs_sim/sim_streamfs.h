// A simulated stream file system for tests and for running the index server by
// hand: 1 to 3 file-system masters (streamfs.ClientToFsMasterService) and 1 to N
// metadata servers (streamfs.ClientToMdsMetaService), each a server of the RPC
// library of its own, over one shared in-memory state: client ids and leases,
// file systems with their maps, a namespace of full paths and inodes with their
// chunk lists (ids, lengths and sealed flags as the client reports them; the
// data itself lives in the chunk store). Every request is recorded, and tests
// script faults per server and method.
//
// All state sits behind one mutex. Delayed answers wait on the object's timer
// thread; withheld answers wait until released. Before a server stops, its
// delayed and withheld answers are dropped with Controller::CloseConnection, so
// its Stop/Join never waits for them and their clients see the connection fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "streamfs_type.pb.h"

namespace moruk::tevo::tools {

// One file system of the scenario.
struct SimFsConfig {
    std::string name = "DBFS";
    uint32_t fs_id = 1;
    uint32_t data_pool_id = 1;
    uint32_t meta_pool_id = 2;
    uint64_t fs_version = 1;
    // Name-shard split points, full paths in the client's form ("DBFS/index-5"):
    // n points give n + 1 shards, the first from "" and the last to "".
    std::vector<std::string> splits;
    // Owner of each name shard (metadata-server ids); empty or short: shard i
    // goes to server i % mds + 1.
    std::vector<uint32_t> shard_mds;
};

struct SimStreamFsConfig {
    uint32_t masters = 1;  // 1..3
    uint32_t mds = 1;      // metadata servers, ids 1..mds
    uint32_t lease_seconds = 30;
    // Inode prefix ids of each metadata server (index = id - 1), in every file
    // system; empty or short: server i gets prefix i.
    std::vector<std::vector<uint32_t>> inode_prefixes;
    // Empty: the system's "DBFS" on data pool 1 alone.
    std::vector<SimFsConfig> filesystems;
};

// "" when sound, else the reason.
std::string CheckConfig(const SimStreamFsConfig& config);

// A server of the simulator: master index 0..masters-1, or metadata-server id.
struct SimServer {
    enum Kind { kMaster, kMds };
    Kind kind = kMaster;
    uint32_t id = 0;
    std::string Name() const;  // "master0", "mds1"
    bool operator==(const SimServer& o) const { return kind == o.kind && id == o.id; }
};
inline SimServer Master(uint32_t index) { return {SimServer::kMaster, index}; }
inline SimServer Mds(uint32_t id) { return {SimServer::kMds, id}; }

// A scripted fault. It matches calls of its kind of server (`any_server`, or
// the one named), of `method` ("" any; e.g. "DealOpenInodeRequest"); the
// first rule that matches and has calls left fires.
struct SimFault {
    SimServer server;
    bool any_server = false;
    std::string method;
    uint32_t count = 0;     // calls it fires for; 0: every one
    int32_t code = 0;       // the answer's r (12647, 12657, 12609, ...); state untouched
    int rpc_error = 0;      // the call fails with this RPC error (1002: no such method)
    uint32_t delay_ms = 0;  // the answer waits this long (real time)
    bool withhold = false;  // the answer waits for ReleaseWithheld (or a stop)
    bool close = false;     // the connection is dropped instead of an answer
};

// What GetFSMap answers break (to prove the client's guards).
enum class SimMapFault {
    kNone,
    kUnsorted,          // the first two name shards swapped
    kGap,               // the second shard starts after the first one's end
    kLastEndNotEmpty,   // the last shard gets an end
    kFirstNotEmpty,     // the first shard does not start at ""
    kMissingMdsAddr,    // the first shard's server has no address
};

struct SimCallRecord {
    uint64_t time_ns = 0;  // PerfClock::FioNow at arrival
    SimServer server;
    std::string method;
    uint64_t log_id = 0;
    std::shared_ptr<const google::protobuf::Message> request;
};

struct SimEntry {
    ::streamfs::FSMetaType type = ::streamfs::FILE;
    uint64_t i_no = 0;
};

struct SimInode {
    uint64_t i_no = 0;
    uint64_t modify_time = 0;
    std::vector<::streamfs::MetaChunkInfo> data_map;
    bool linked = true;     // a path still names it
    uint32_t ro_refs = 0;   // over all clients
    uint32_t rw_holder = 0; // client id, 0: none
    uint32_t rw_refs = 0;
};

class SimStreamFs {
public:
    SimStreamFs();
    // Stops every server.
    ~SimStreamFs();
    SimStreamFs(const SimStreamFs&) = delete;
    SimStreamFs& operator=(const SimStreamFs&) = delete;

    // Takes the scenario; before Start. "" or the reason.
    std::string Configure(const SimStreamFsConfig& config);
    // Starts every master and metadata server on 127.0.0.1 (free ports).
    std::string Start();
    void Stop();

    // "127.0.0.1:PORT" ("" before Start).
    std::string Address(SimServer server) const;
    // The masters' addresses joined by ',' (the form of fm_addr_list).
    std::string MasterList() const;
    // Stops one server (its withheld and delayed answers dropped, connections
    // refused), or starts it again on its port with the state kept.
    std::string StopServer(SimServer server);
    std::string StartServer(SimServer server);

    // --- faults
    void AddFault(const SimFault& fault);
    void ClearFaults();
    size_t Withheld() const;
    bool WaitWithheld(size_t n, std::chrono::milliseconds timeout) const;
    // Answers every withheld call now.
    void ReleaseWithheld();

    // --- leases
    // The client is dropped at once: its references go, its next heartbeat
    // is refused with 12402 and its metadata requests with 12664.
    void DropClient(uint32_t client_id);
    // Heartbeats arriving in the next `d` are answered only when it has passed
    // (real time), and renew nothing.
    void PauseHeartbeats(std::chrono::milliseconds d);
    // Drops every client whose last grant or heartbeat is more than the lease
    // ago on PerfClock::FioNow; also done at every request.
    void ExpireLeases();
    std::vector<uint32_t> Clients() const;
    uint32_t ClientIdOf(const std::string& wwn) const;  // 0: none

    // --- maps (each change adds 1 to the map version)
    void BumpMapVersion(const std::string& fs);
    // Splits the name shard holding `at` there; the upper part goes to
    // `mds` (0: the same server). Both parts get new versions. False when
    // `at` is already a shard start or the fs is unknown.
    bool SplitNameShard(const std::string& fs, const std::string& at, uint32_t mds = 0);
    // Moves the name shard starting at `start` / the inode shard of `prefix`
    // to another metadata server, raising its version.
    bool MoveNameShard(const std::string& fs, const std::string& start, uint32_t mds);
    bool MoveInodeShard(const std::string& fs, uint32_t prefix, uint32_t mds);
    void SetMapInvalid(const std::string& fs, bool invalid);
    // The next n GetFSMap answers carry the map before its last change (or
    // the current one a version lower when it never changed).
    void ServeOlderMap(const std::string& fs, uint32_t n);
    // Every GetFSMap answer of the fs breaks this invariant from now on.
    void SetMapFault(const std::string& fs, SimMapFault fault);
    // The next n List answers carry, first, an entry whose path is the
    // directory's own (shorter than the directory plus one byte).
    void InjectShortListEntry(uint32_t n);
    // The next n List answers ignore their start: each is the first page.
    void RepeatListPages(uint32_t n);
    // The map as GetFSMap answers it now (no fault applied).
    ::streamfs::FsMapInfo Map(const std::string& fs) const;

    // --- the namespace, for set-up and checks (full paths)
    // Creates the path (parents too); false when a component is a file.
    bool CreatePath(const std::string& path, ::streamfs::FSMetaType type);
    bool Lookup(const std::string& path, SimEntry* out) const;
    // The names directly inside a directory (a full path), in byte order.
    std::vector<std::string> Children(const std::string& dir) const;
    bool Inode(const std::string& fs, uint64_t i_no, SimInode* out) const;

    // --- what happened
    std::vector<SimCallRecord> Calls() const;
    std::vector<SimCallRecord> Calls(const std::string& method) const;
    size_t CallCount(const std::string& method) const;
    void ClearCalls();
    // Off: nothing is recorded (the benchmark's own rate).
    void SetRecording(bool on);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// tevo-streamfs-sim; runs until SIGINT or SIGTERM. 0, 1 (cannot listen or
// write the address file), 2 (bad arguments).
int RunStreamFsSim(const std::vector<std::string>& args);
// The --help text.
std::string StreamFsSimUsage();

}  // namespace moruk::tevo::tools
