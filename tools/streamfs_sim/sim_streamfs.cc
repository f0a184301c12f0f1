/*
 * Simulates the masters and metadata servers of a distributed file system inside one process, each
 * behind its own brpc server on the loopback interface but all working on the same in-memory
 * state. A request of either service reaches Impl::Handle, which records it, looks for a scripted
 * fault, lets ServeMaster or ServeMds work on the state, and then answers at once or hands the
 * answer to a timer thread. Clients, names, inodes and map versions are guarded by mu, waiting
 * answers by pmu and the servers themselves by fmu, which is taken before either of the others.
 * Configure must come before the first Start, and later calls on the object change shard maps,
 * leases and faults while the servers run.
 */
#include "streamfs_sim/sim_streamfs.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "brpc/controller.h"
#include "brpc/server.h"
#include "common/error/error_code.h"
#include "common/perf_clock.h"

namespace moruk::tevo::tools {

namespace sfs = ::streamfs;
using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcController;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxRecords = 200000;  // oldest go first beyond this

constexpr int32_t kOk = 0;
constexpr int32_t kClientNotExist = error::kErrorClientIsNotExist;           // 12402
constexpr int32_t kFsNotExist = error::kErrorFilesysteIsNotExist;            // 12403
constexpr int32_t kShardNotInMds = error::kErrorShardIsNotExistInMds;        // 12607
constexpr int32_t kNameShardVersion = error::kErrorReceiveShardVersionIsDifferentMds;  // 12613
constexpr int32_t kIllegal = error::kErrorOpIsNotSupportIlleagalParameter;   // 12614
constexpr int32_t kInodeShardVersion = error::kErrorClientInodeShardVersionIsDifferent;  // 12615
constexpr int32_t kFileExists = error::kErrorFileIsExist;                    // 12618
constexpr int32_t kFileNotExist = error::kErrorFileIsNotExist;               // 12625
constexpr int32_t kDirExists = error::kErrorDiretoryIsAlreadyExist;          // 12626
constexpr int32_t kDirNotExist = error::kErrorDiretoryIsNotExist;            // 12627
constexpr int32_t kInodeWriting = error::kErrorInodeIsWritingByOtherClient;  // 12628
constexpr int32_t kInodeNotExist = error::kErrorInodeIsNotExist;             // 12636
constexpr int32_t kNoRef = error::kErrorTheClientIdIsNotIn;                  // 12653
constexpr int32_t kRenameOntoDir = error::kErrorNewPathOfRenameIsA;          // 12660
constexpr int32_t kUnknownClient = error::kErrorMDSGetAClientIdNot;          // 12664

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "fs/a/b" gives "fs/a". A path without a slash, such as the bare name of a file system, gives an
// empty string, which Fs::IsDir does not find.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The answer's r: its own field (masters), or that of its field 1 (the
// metadata servers' MetaCommonReponseInfo).
void SetResult(Message* response, int32_t r) {
    // Reflection lets one function fill the result of many answer types. Going down through field
    // 1 creates that submessage if needed, so an answer carries its header even when the result is
    // 0. A message with neither form is left as it was.
    const auto* d = response->GetDescriptor();
    const auto* refl = response->GetReflection();
    if (const auto* f = d->FindFieldByName("r")) {
        refl->SetInt32(response, f, r);
        return;
    }
    if (const auto* head = d->FindFieldByNumber(1); head != nullptr && head->message_type() != nullptr) {
        SetResult(refl->MutableMessage(response, head), r);
    }
}

// One range [start, end) of full paths in plain byte order. A request is accepted only when its
// header carries exactly this version, so a change of range or owner has to come with a new one.
struct NameShard {
    std::string start, end;  // end "" : no upper bound
    uint64_t version = 0;
    uint32_t mds = 0;
};

// The key of this record in Fs::inode_shards forms the upper 32 bits of the inode numbers given
// out here, and next_low the lower 32. Counting from 1 keeps a lower half of 0 from being the
// first one used.
struct InodeShard {
    uint32_t mds = 0;
    uint64_t version = 0;
    uint32_t next_low = 1;
};

// An inode lives as long as it has a name or an open. Removing the name clears linked, and the
// record then goes with its last reference, whether that ends by a close, by a dropped client or
// by an expired lease.
struct InodeRec {
    uint64_t modify_time = 0;
    std::vector<sfs::MetaChunkInfo> data_map;
    bool linked = true;
    std::map<std::pair<uint32_t, int>, uint32_t> refs;  // (client, mode) -> opens
};

// One file system: its names, inodes and shard map, guarded by Impl::mu. Each entry in names has
// its parent directory in names too, or the root as parent; the create, rename and delete paths
// keep this up, and CreateDir and HasChildren rely on it.
struct Fs {
    SimFsConfig cfg;
    uint64_t map_version = 1;
    bool invalid = false;
    std::vector<NameShard> shards;  // sorted by start, contiguous
    std::map<uint32_t, InodeShard> inode_shards;
    std::map<std::string, SimEntry> names;  // full paths below the root
    // Kept apart from names, so code that searches names directly cannot delete or list the root.
    // Its inode number is set by Configure, once the inode shards exist.
    SimEntry root{sfs::DIR, 0};
    std::map<uint64_t, InodeRec> inodes;
    bool has_previous = false;
    // The map as it stood before the latest change, taken by BeforeChange and handed out while
    // older_left is above 0.
    sfs::FsMapInfo previous;
    uint32_t older_left = 0;
    // Spoils the maps sent by the masters until it is set back to kNone. The shards held here stay
    // correct, so the servers go on checking requests against the true map.
    SimMapFault map_fault = SimMapFault::kNone;

    bool IsRoot(const std::string& p) const { return p == cfg.name; }
    // A full path of this file system: the root, or root/a/b without empty
    // components and without a trailing slash.
    bool Valid(const std::string& p) const {
        if (IsRoot(p)) return true;
        if (!StartsWith(p, cfg.name + "/") || p.back() == '/') return false;
        return p.find("//") == std::string::npos;
    }
    // The pointer leads into the map (or to root) and holds until that entry is erased; inserting
    // other names does not disturb it.
    const SimEntry* Find(const std::string& p) const {
        if (IsRoot(p)) return &root;
        auto it = names.find(p);
        return it == names.end() ? nullptr : &it->second;
    }
    bool IsDir(const std::string& p) const {
        const SimEntry* e = Find(p);
        return e != nullptr && e->type == sfs::DIR;
    }
    // The first name at or after "dir/" decides, since names below a directory sort together. With
    // "fs/a", "fs/a.b" and "fs/a/x", the search for "fs/a/" passes "fs/a.b", because '.' sorts
    // before '/', and stops at "fs/a/x".
    bool HasChildren(const std::string& dir) const {
        auto it = names.lower_bound(dir + "/");
        return it != names.end() && StartsWith(it->first, dir + "/");
    }
    // Finds the first shard that starts after the path and steps back one. With starts "" and
    // "fs/m", the path "fs/m" falls in shard 1 and "fs/b" in shard 0. The first shard starts at
    // "", so there is one for any path.
    size_t ShardOf(const std::string& path) const {
        auto it = std::upper_bound(shards.begin(), shards.end(), path,
                                   [](const std::string& p, const NameShard& s) { return p < s.start; });
        return it == shards.begin() ? 0 : static_cast<size_t>(it - shards.begin()) - 1;
    }
    // New inodes go to the lowest inode shard of the receiving server (any
    // shard when it owns none).
    uint64_t Allocate(uint32_t mds, uint64_t now_s) {
        // The first shard is the fallback when the server owns none, which can come about through
        // MoveInodeShard. Configure leaves at least one shard in place, so begin() can be read.
        auto chosen = inode_shards.begin();
        for (auto it = inode_shards.begin(); it != inode_shards.end(); ++it)
            if (it->second.mds == mds) {
                chosen = it;
                break;
            }
        // Prefix 2 with next_low 5 gives (2 << 32) | 5 = 8589934597. CheckInode takes the prefix
        // back out of the upper half to find the owning shard.
        const uint64_t i_no = (static_cast<uint64_t>(chosen->first) << 32) | chosen->second.next_low++;
        inodes[i_no].modify_time = now_s;
        return i_no;
    }
    // Takes the name away from the inode, not the data from those who have it open: with
    // references left the record stays, and CloseFile or ReleaseRefs erases it later. The caller
    // erases the entry in names itself.
    void Unlink(uint64_t i_no) {
        auto it = inodes.find(i_no);
        if (it == inodes.end()) return;
        it->second.linked = false;
        if (it->second.refs.empty()) inodes.erase(it);
    }
    // The path must be free, because an entry already there would be overwritten and its inode
    // would stay behind marked as linked. The server given here decides which inode shard supplies
    // the number.
    void AddName(const std::string& p, sfs::FSMetaType type, uint32_t mds, uint64_t now_s) {
        names[p] = SimEntry{type, Allocate(mds, now_s)};
    }
};

// last_ns is the PerfClock time of the last renewal, set when an id is applied for and by
// heartbeats outside a pause.
struct ClientRec {
    std::string wwn;
    uint64_t last_ns = 0;
};

// An answer that is ready but not yet sent. While held is set, due is ignored. Whoever takes the
// entry off the list must run done exactly once, since the server's Join waits for it.
struct Pending {
    SimServer who;
    brpc::Controller* cntl = nullptr;
    Closure* done = nullptr;
    bool held = false;
    SteadyClock::time_point due;
};

uint64_t NowS() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

std::string SimServer::Name() const { return (kind == kMaster ? "master" : "mds") + std::to_string(id); }

// One listening server with the service it uses. The service is owned here and only lent to the
// brpc server, and both are built anew at each start.
struct Face {
    SimServer who;
    std::unique_ptr<brpc::Server> server;
    std::unique_ptr<google::protobuf::Service> service;
    // Stays 0 until the first successful start, for which the system picks a free port.
    int port = 0;  // kept across restarts
    bool running = false;
};

// The state behind SimStreamFs and its servers. The mutexes mu and pmu are not held together:
// Handle lets go of mu before Defer takes pmu. Request handlers take just these two, as StopFace
// holds fmu while it waits for the handlers to finish.
struct SimStreamFs::Impl {
    // Faces, taken before mu.
    std::mutex fmu;
    std::vector<Face> masters;
    std::map<uint32_t, Face> mdss;

    // The state.
    mutable std::mutex mu;
    SimStreamFsConfig config;
    bool configured = false;
    // A copy of the metadata servers' ports under mu, so BuildMap can fill in addresses from
    // within a handler without touching the faces, which belong to fmu.
    std::map<uint32_t, int> mds_ports;
    std::vector<Fs> filesystems;
    // One counter serves the name and inode shards of all file systems, so a version given out for
    // one shard does not turn up again on another.
    uint64_t next_version = 1;
    std::map<uint32_t, ClientRec> clients;
    // Ids outlive the clients: entries are not removed when a lease ends, so a client that applies
    // again with the same wwn gets its former id back.
    std::map<std::string, uint32_t> wwn_ids;
    uint32_t next_client = 1;
    SteadyClock::time_point heartbeat_pause_until{};
    uint32_t short_entries_left = 0;
    uint32_t repeated_pages_left = 0;
    std::vector<SimFault> faults;
    // Runs parallel to faults: entry i counts how often faults[i] has fired, so both must grow and
    // be cleared together.
    std::vector<uint32_t> fault_fired;
    bool recording = true;
    std::deque<SimCallRecord> records;

    // Delayed and withheld answers.
    mutable std::mutex pmu;
    // Shared by TimerLoop and WaitWithheld, which wait for different things, so wake-ups use
    // notify_all.
    mutable std::condition_variable pcv;
    std::list<Pending> pending;
    // Servers that have been stopped and not started again. Defer refuses to queue answers for
    // them, as nobody would collect such an answer before Join.
    std::vector<SimServer> stopping;
    bool timer_stop = false;
    std::thread timer;

    Fs* FindFs(uint32_t fs_id) {
        for (auto& f : filesystems)
            if (f.cfg.fs_id == fs_id) return &f;
        return nullptr;
    }
    Fs* FindFs(const std::string& name) {
        for (auto& f : filesystems)
            if (f.cfg.name == name) return &f;
        return nullptr;
    }
    const Fs* FindFs(const std::string& name) const { return const_cast<Impl*>(this)->FindFs(name); }

    // --- leases (mu held)
    void ReleaseRefs(uint32_t client) {
        // Goes through every file system, as a client may have files open in several, and drops
        // its references in all modes. An inode that has lost both its name and its last reference
        // is erased on the way, by the same rule as in CloseFile.
        for (auto& fs : filesystems)
            for (auto it = fs.inodes.begin(); it != fs.inodes.end();) {
                auto& refs = it->second.refs;
                for (auto r = refs.begin(); r != refs.end();) r = r->first.first == client ? refs.erase(r) : std::next(r);
                it = (!it->second.linked && refs.empty()) ? fs.inodes.erase(it) : std::next(it);
            }
    }
    // The client's opens go only if it was still registered. Its wwn keeps the id, but after
    // applying again it must open its files anew.
    void DropLocked(uint32_t client) {
        if (clients.erase(client) != 0) ReleaseRefs(client);
    }
    // No thread watches the leases; they are checked whenever a request or a query is about to
    // depend on the client list. A client idle for exactly the lease length is still kept.
    void ExpireLocked() {
        const uint64_t now = common::PerfClock::FioNow();
        const uint64_t lease_ns = static_cast<uint64_t>(config.lease_seconds) * 1000000000ull;
        // Ids are gathered first because DropLocked erases from clients, which must not happen
        // under the loop that walks it.
        std::vector<uint32_t> gone;
        for (const auto& [id, c] : clients)
            if (now > c.last_ns && now - c.last_ns > lease_ns) gone.push_back(id);
        for (uint32_t id : gone) DropLocked(id);
    }

    // --- maps (mu held)
    sfs::FsMapInfo BuildMap(const Fs& fs) const {
        // Describes the present state, with shards in path order and inode prefixes ascending. The
        // faults of SetMapFault and ServeOlderMap are put on later by ServeMaster, so Map() shows
        // the map without them.
        sfs::FsMapInfo m;
        m.set_fs_name(fs.cfg.name);
        m.set_fs_id(fs.cfg.fs_id);
        m.set_data_pool_id(fs.cfg.data_pool_id);
        m.set_meta_pool_id(fs.cfg.meta_pool_id);
        m.set_fs_version(fs.cfg.fs_version);
        m.set_map_version(fs.map_version);
        m.set_is_invalid(fs.invalid);
        for (const auto& s : fs.shards) {
            auto* r = m.add_shardrange_list();
            r->set_start(s.start);
            r->set_end(s.end);
            r->set_version(s.version);
            r->set_mds_id(s.mds);
        }
        for (const auto& [prefix, s] : fs.inode_shards) {
            auto* p = m.add_inodeprefix_list();
            p->set_inode_prefix_id(prefix);
            p->set_mds_id(s.mds);
            p->set_version(s.version);
        }
        // Stopped servers stay in the list with their last port, and before a server's first start
        // the port given is 0.
        for (const auto& [id, port] : mds_ports) {
            auto* a = m.add_mds_addr_list();
            a->set_mds_id(id);
            a->set_addr("127.0.0.1:" + std::to_string(port));
        }
        return m;
    }
    // To be called after a change has passed its checks but before the first field is altered;
    // otherwise the saved map would mix old and new. The caller raises map_version itself.
    void BeforeChange(Fs* fs) {
        fs->previous = BuildMap(*fs);
        fs->has_previous = true;
    }
    // Works on the outgoing copy. kUnsorted and kGap need two shards to show, so with a single one
    // the map goes out unchanged.
    static void Break(SimMapFault fault, sfs::FsMapInfo* m) {
        auto* list = m->mutable_shardrange_list();
        switch (fault) {
            case SimMapFault::kNone:
                break;
            case SimMapFault::kUnsorted:
                if (list->size() >= 2) list->SwapElements(0, 1);
                break;
            case SimMapFault::kGap:
                // Moves the second shard's start just past its true value while the first shard's
                // end stays. With a split at "fs/m" the path "fs/m" itself then lies in no range.
                if (list->size() >= 2) list->Mutable(1)->set_start(list->Get(1).start() + "\x01");
                break;
            case SimMapFault::kLastEndNotEmpty:
                if (!list->empty()) list->Mutable(list->size() - 1)->set_end("\x7f");
                break;
            case SimMapFault::kFirstNotEmpty:
                if (!list->empty()) list->Mutable(0)->set_start("\x01");
                break;
            case SimMapFault::kMissingMdsAddr:
                if (!list->empty()) {
                    const uint32_t id = list->Get(0).mds_id();
                    auto* addrs = m->mutable_mds_addr_list();
                    // The index moves on only when nothing was deleted, since a deletion shifts
                    // the next address into the same place.
                    for (int i = 0; i < addrs->size();)
                        if (addrs->Get(i).mds_id() == id) {
                            addrs->DeleteSubrange(i, 1);
                        } else {
                            ++i;
                        }
                }
                break;
        }
    }

    // --- faults and records (mu held)
    bool MatchFault(const SimServer& who, const std::string& method, SimFault* out) {
        // The first fitting fault in the order of adding wins, and a call fires at most one. A
        // fault that has used up its count is passed over, so a later one for the same method can
        // take its turn. An empty method fits them all, and a count of 0 means no limit.
        for (size_t i = 0; i < faults.size(); ++i) {
            const SimFault& f = faults[i];
            if (f.server.kind != who.kind || (!f.any_server && f.server.id != who.id)) continue;
            if (!f.method.empty() && f.method != method) continue;
            if (f.count != 0 && fault_fired[i] >= f.count) continue;
            ++fault_fired[i];
            *out = f;
            return true;
        }
        return false;
    }
    // The request belongs to the RPC and goes away with it, so a copy is kept. It is made through
    // New(), as the concrete type is not known here.
    void Record(const SimServer& who, const std::string& method, uint64_t log_id, const Message& req) {
        if (!recording) return;
        std::shared_ptr<Message> copy(req.New());
        copy->CopyFrom(req);
        records.push_back(SimCallRecord{common::PerfClock::FioNow(), who, method, log_id, std::move(copy)});
        if (records.size() > kMaxRecords) records.pop_front();
    }

    // --- serving (mu held); the extra delay of the answer in ms
    uint32_t ServeMaster(int index, const Message* req, Message* rsp);
    void ServeMds(uint32_t mds, int index, const Message* req, Message* rsp);
    int32_t CheckClient(const sfs::MetaOPCommon& h, Fs** fs);
    int32_t CheckName(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& path, Fs** fs);
    int32_t CheckList(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& dir, Fs** fs,
                      const NameShard** shard);
    int32_t CheckInode(uint32_t mds, const sfs::MetaOPCommon& h, uint64_t i_no, Fs** fs);
    int32_t Rename(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& from, const std::string& to,
                   bool dir, Fs** fs);

    // --- the answer, now or later
    void Handle(const SimServer& who, const MethodDescriptor* m, brpc::Controller* cntl, const Message* req,
                Message* rsp, Closure* done);
    void Defer(const SimServer& who, brpc::Controller* cntl, Closure* done, bool held, uint32_t delay_ms);
    void DropPending(const SimServer& who);
    void TimerLoop();

    // --- faces (fmu held)
    Face* FaceOf(const SimServer& who);
    std::string StartFace(Face* f);
    void StopFace(Face* f);
};

namespace {

// Both services hand every method to Impl::Handle.
template <typename Service>
class Forwarding : public Service {
public:
    Forwarding(SimStreamFs::Impl* impl, SimServer who) : impl_(impl), who_(who) {}
    // Overriding CallMethod steps in ahead of the generated dispatch, so no method of the service
    // needs a handler of its own. Request and response still have the concrete types of the called
    // method, which is what the casts in ServeMaster and ServeMds rely on.
    void CallMethod(const MethodDescriptor* method, RpcController* cntl, const Message* request, Message* response,
                    Closure* done) override {
        impl_->Handle(who_, method, static_cast<brpc::Controller*>(cntl), request, response, done);
    }

private:
    SimStreamFs::Impl* impl_;
    SimServer who_;
};

}  // namespace

// ---------------------------------------------------------------- masters

uint32_t SimStreamFs::Impl::ServeMaster(int index, const Message* req, Message* rsp) {
    // The index is the method's position in the service definition, so the cases must follow that
    // order or the casts below would be wrong. All masters answer from the same state. The return
    // value is a delay in ms and is 0 except for a paused heartbeat.
    ExpireLocked();
    switch (index) {
        case 0: {  // DealApplyClientIDRequest
            const auto& q = static_cast<const sfs::ApplyClientIDRequest&>(*req);
            auto& a = static_cast<sfs::ApplyClientIDResponse&>(*rsp);
            // A wwn seen for the first time gets a fresh entry holding 0, which stands for "no id
            // yet". For the same reason the counter skips 0 when it wraps.
            uint32_t& id = wwn_ids[q.wwn()];
            if (id == 0) {
                id = next_client++;
                if (next_client == 0) next_client = 1;
            }
            // Starts a new lease. Applying again while the old one still runs keeps both the id
            // and the files the client has open.
            clients[id] = ClientRec{q.wwn(), common::PerfClock::FioNow()};
            a.set_r(kOk);
            a.set_lease_length(config.lease_seconds);
            a.set_client_id(id);
            a.set_wwn(q.wwn());
            return 0;
        }
        case 1: {  // DealClientHeartbeatRequest
            const auto& q = static_cast<const sfs::ClientHeartbeatRequest&>(*req);
            auto& a = static_cast<sfs::ClientHeartbeatResponse&>(*rsp);
            auto it = clients.find(q.client_id());
            if (it == clients.end()) {
                a.set_r(kClientNotExist);
                return 0;
            }
            const auto now = SteadyClock::now();
            const bool paused = now < heartbeat_pause_until;
            // A paused heartbeat is answered late and does not renew the lease either, so a pause
            // longer than the lease costs the client its registration.
            if (!paused) it->second.last_ns = common::PerfClock::FioNow();
            a.set_r(kOk);
            // File systems that do not exist are left out of the answer and raise no error.
            for (uint32_t fs_id : q.fsid_list())
                if (const Fs* fs = FindFs(fs_id)) {
                    auto* v = a.add_fsversion_list();
                    v->set_fs_id(fs_id);
                    v->set_version(fs->map_version);
                }
            if (!paused) return 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_pause_until - now);
            // The cast to milliseconds cuts off the fraction, so one is added to keep the answer
            // from going out before the pause ends: 250.4 ms left becomes 251. It also keeps the
            // delay from being 0.
            return static_cast<uint32_t>(left.count()) + 1;
        }
        case 2: {  // DealGetFSMapRequest
            const auto& q = static_cast<const sfs::GetFsMapRequest&>(*req);
            auto& a = static_cast<sfs::GetFsMapResponse&>(*rsp);
            Fs* fs = FindFs(q.fs_id());
            if (fs == nullptr) {
                a.set_r(kFsNotExist);
                return 0;
            }
            sfs::FsMapInfo m = BuildMap(*fs);
            // Each map request uses up one of the older answers. If the map has changed before,
            // the whole previous map is sent; if not, the present one goes out with its version
            // lowered by one, for instance 0 instead of the initial 1.
            if (fs->older_left > 0) {
                --fs->older_left;
                if (fs->has_previous) {
                    m = fs->previous;
                } else if (m.map_version() > 0) {
                    m.set_map_version(m.map_version() - 1);
                }
            }
            // Applied after the older map has been chosen, so both kinds of fault can show in one
            // answer.
            Break(fs->map_fault, &m);
            a.set_r(kOk);
            *a.mutable_fsmap_info() = std::move(m);
            return 0;
        }
        case 3: {  // DealGetFSInfoRequest
            const auto& q = static_cast<const sfs::GetFSInfoRequest&>(*req);
            auto& a = static_cast<sfs::GetFSInfoResponse&>(*rsp);
            const Fs* fs = FindFs(q.fs_name());
            if (fs == nullptr) {
                a.set_r(kFsNotExist);
                return 0;
            }
            a.set_r(kOk);
            a.set_fs_name(fs->cfg.name);
            a.set_fs_id(fs->cfg.fs_id);
            a.set_data_pool_id(fs->cfg.data_pool_id);
            a.set_meta_pool_id(fs->cfg.meta_pool_id);
            a.set_fs_version(fs->cfg.fs_version);
            a.set_map_version(fs->map_version);
            return 0;
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- header checks

int32_t SimStreamFs::Impl::CheckClient(const sfs::MetaOPCommon& h, Fs** fs) {
    ExpireLocked();
    // The range is checked before narrowing: a client id of 4294967297 would otherwise be cut to 1
    // and pass as another client. On this return *fs is not written.
    if (h.client_id() > UINT32_MAX || clients.count(static_cast<uint32_t>(h.client_id())) == 0) return kUnknownClient;
    *fs = FindFs(h.fs_id());
    // A file system this simulation does not have is reported like a shard that is not on the
    // server. With kOk, *fs is not null.
    return *fs == nullptr ? kShardNotInMds : kOk;
}

// Ownership is checked before the version, so a request sent to the wrong server gets
// kShardNotInMds and one sent to the right server with any other version, older or newer, gets
// kNameShardVersion. Whether the path is well formed is left to the caller.
int32_t SimStreamFs::Impl::CheckName(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& path, Fs** fs) {
    if (int32_t r = CheckClient(h, fs); r != kOk) return r;
    const NameShard& s = (*fs)->shards[(*fs)->ShardOf(path)];
    if (s.mds != mds) return kShardNotInMds;
    if (h.shard_ver().type() != sfs::NAME_SHARD_VERSION || h.shard_ver().ver() != s.version) return kNameShardVersion;
    return kOk;
}

// A listing is asked of the shard holding the directory and of each following
// shard whose start extends the directory's path (as the client's map routes
// it); the header's version names which of those this server owns.
int32_t SimStreamFs::Impl::CheckList(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& dir, Fs** fs,
                                     const NameShard** shard) {
    if (int32_t r = CheckClient(h, fs); r != kOk) return r;
    const auto& shards = (*fs)->shards;
    const size_t first = (*fs)->ShardOf(dir);
    bool owned = false;
    for (size_t i = first; i < shards.size(); ++i) {
        const NameShard& s = shards[i];
        // With starts "", "fs/a/m" and "fs/b", a listing of "fs/a" covers the first two shards and
        // stops at the third. The comparison is by text alone, so a shard starting at "fs/ab" is
        // followed too; the range worked out in ServeMds is then empty.
        if (i != first && !(s.start.size() > dir.size() && StartsWith(s.start, dir))) break;
        if (s.mds != mds) continue;
        owned = true;
        if (h.shard_ver().type() == sfs::NAME_SHARD_VERSION && h.shard_ver().ver() == s.version) {
            *shard = &s;
            return kOk;
        }
    }
    // Tells a stale version on the right server from a server that holds no part of the directory.
    return owned ? kNameShardVersion : kShardNotInMds;
}

// The upper 32 bits of the inode number select the shard. Only the routing is checked here, so
// callers still have to look up the inode itself.
int32_t SimStreamFs::Impl::CheckInode(uint32_t mds, const sfs::MetaOPCommon& h, uint64_t i_no, Fs** fs) {
    if (int32_t r = CheckClient(h, fs); r != kOk) return r;
    auto it = (*fs)->inode_shards.find(static_cast<uint32_t>(i_no >> 32));
    if (it == (*fs)->inode_shards.end() || it->second.mds != mds) return kShardNotInMds;
    if (h.shard_ver().type() != sfs::INODE_SHARD_VERSION || h.shard_ver().ver() != it->second.version)
        return kInodeShardVersion;
    return kOk;
}

// ---------------------------------------------------------------- metadata servers

namespace {

// Expects a valid path; the root is found at once and reported as kDirExists. A file in the way
// can only turn up before the first missing parent, since nothing exists below a missing one, so a
// refusal leaves no new directories behind.
int32_t CreateDir(Fs* fs, const std::string& path, uint32_t mds) {
    if (const SimEntry* e = fs->Find(path)) return e->type == sfs::DIR ? kDirExists : kFileExists;
    // Missing parents first, from the root down.
    for (size_t pos = fs->cfg.name.size() + 1;; ++pos) {
        // For "fs/a/b" the search starts at 3 and finds the slash at 4, which gives "fs/a". The
        // next round finds none, and substr with npos gives the whole path.
        pos = path.find('/', pos);
        const std::string part = path.substr(0, pos);
        if (const SimEntry* e = fs->Find(part)) {
            if (e->type != sfs::DIR) return kFileExists;
        } else {
            fs->AddName(part, sfs::DIR, mds, NowS());
        }
        // Must come before the loop's ++pos, which would wrap npos round to 0.
        if (pos == std::string::npos) return kOk;
    }
}

// The checks all come before the first change, so a refused rename alters nothing. The inode
// number moves along with the entry, and files that are open stay open.
int32_t RenameFile(Fs* fs, const std::string& from, const std::string& to) {
    const SimEntry* e = fs->Find(from);
    if (e == nullptr || e->type != sfs::FILE) return kFileNotExist;
    // Without this early return the file would be taken for its own target, and Unlink would take
    // the inode from it.
    if (from == to) return kOk;
    if (fs->IsDir(to)) return kRenameOntoDir;
    if (!fs->IsDir(ParentOf(to))) return kDirNotExist;
    // An existing target file is replaced. Its inode survives as unlinked if some client still has
    // it open.
    if (const SimEntry* old = fs->Find(to)) fs->Unlink(old->i_no);
    fs->names[to] = *e;
    fs->names.erase(from);
    return kOk;
}

// Moves a directory with everything below it. An existing target must be an empty directory, which
// is then replaced; a file there gives kFileExists and a directory with content kIllegal.
int32_t RenameDir(Fs* fs, const std::string& from, const std::string& to) {
    if (fs->IsRoot(from) || fs->IsRoot(to)) return kIllegal;
    if (!fs->IsDir(from)) return kDirNotExist;
    if (from == to) return kOk;
    // A directory cannot move into itself, as its subtree would lose its connection to the root.
    // The slash matters: "fs/ab" is a fine target for "fs/a".
    if (StartsWith(to, from + "/")) return kIllegal;
    if (!fs->IsDir(ParentOf(to))) return kDirNotExist;
    if (const SimEntry* old = fs->Find(to)) {
        if (old->type != sfs::DIR) return kFileExists;
        if (fs->HasChildren(to)) return kIllegal;
        fs->Unlink(old->i_no);
        fs->names.erase(to);
    }
    // The subtree moves whole: "from/..." lies in [from + "/", from + "0").
    std::vector<std::pair<std::string, SimEntry>> moved;
    auto first = fs->names.lower_bound(from + "/");
    auto last = fs->names.lower_bound(from + "0");
    // With from "fs/a" and to "fs/b", the name "fs/a/x" keeps its tail "/x" and becomes "fs/b/x".
    for (auto it = first; it != last; ++it) moved.emplace_back(to + it->first.substr(from.size()), it->second);
    fs->names.erase(first, last);
    // emplace does not overwrite, which is fine here: nothing lies below the target, as it was
    // either missing or an empty directory.
    for (auto& [p, e] : moved) fs->names.emplace(std::move(p), e);
    // The directory's own entry sorts before "from/" and so was not part of the range moved above.
    fs->names[to] = fs->names[from];
    fs->names.erase(from);
    return kOk;
}

}  // namespace

// Routed by the old path; done whole wherever the new one lies.
int32_t SimStreamFs::Impl::Rename(uint32_t mds, const sfs::MetaOPCommon& h, const std::string& from,
                                  const std::string& to, bool dir, Fs** fs) {
    // Only the shard of the old path has to belong to this server and match the version. The inode
    // numbers do not change, so later inode requests go to the same inode shard as before.
    if (int32_t r = CheckName(mds, h, from, fs); r != kOk) return r;
    if (!(*fs)->Valid(from) || !(*fs)->Valid(to)) return kIllegal;
    return dir ? RenameDir(*fs, from, to) : RenameFile(*fs, from, to);
}

// Carries out one metadata request. Each case leaves its outcome in r, which SetResult writes into
// the answer at the end, so a case must use break and not return. The checks come first and set
// fs, which stays null until they pass.
void SimStreamFs::Impl::ServeMds(uint32_t mds, int index, const Message* req, Message* rsp) {
    // Field 1 of every request is the header, of every answer the result.
    const auto& h = static_cast<const sfs::MetaOPCommon&>(
        req->GetReflection()->GetMessage(*req, req->GetDescriptor()->FindFieldByNumber(1)));
    Fs* fs = nullptr;
    int32_t r = kOk;
    switch (index) {
        case 0: {  // DealCreateDirRequest
            const auto& q = static_cast<const sfs::CreateDirRequest&>(*req);
            r = CheckName(mds, h, q.path(), &fs);
            if (r == kOk) r = fs->Valid(q.path()) ? CreateDir(fs, q.path(), mds) : kIllegal;
            break;
        }
        case 1: {  // DealCreateFileRequest
            const auto& q = static_cast<const sfs::CreateFileRequest&>(*req);
            r = CheckName(mds, h, q.path(), &fs);
            if (r != kOk) break;
            if (!fs->Valid(q.path()) || fs->IsRoot(q.path())) {
                r = kIllegal;
            } else if (fs->Find(q.path()) != nullptr) {
                r = kFileExists;
            } else if (!fs->IsDir(ParentOf(q.path()))) {
                r = kDirNotExist;
            } else {
                fs->AddName(q.path(), sfs::FILE, mds, NowS());
            }
            break;
        }
        case 2: {  // DealQueryInodeNoRequest
            const auto& q = static_cast<const sfs::QueryInodeNoRequest&>(*req);
            r = CheckName(mds, h, q.path(), &fs);
            if (r != kOk) break;
            // A malformed path counts as not found. Directories and the root have inode numbers
            // too and are answered like files.
            const SimEntry* e = fs->Valid(q.path()) ? fs->Find(q.path()) : nullptr;
            if (e == nullptr) {
                r = kFileNotExist;
            } else {
                static_cast<sfs::QueryInodeNoResponse&>(*rsp).set_inode_no(e->i_no);
            }
            break;
        }
        case 3: {  // DealCloseFileRequest
            const auto& q = static_cast<const sfs::CloseFileRequest&>(*req);
            r = CheckInode(mds, h, q.inode_no(), &fs);
            if (r != kOk) break;
            auto it = fs->inodes.find(q.inode_no());
            if (it == fs->inodes.end()) {
                r = kInodeNotExist;
                break;
            }
            auto& refs = it->second.refs;
            // References are kept by client and mode, so a close must name the mode used for
            // opening; a read-only open cannot be ended with a read-write close.
            auto ref = refs.find({static_cast<uint32_t>(h.client_id()), static_cast<int>(q.mode())});
            if (ref == refs.end()) {
                r = kNoRef;
                break;
            }
            // One close undoes one open, and the entry goes at zero so that an empty refs map
            // means nobody has the inode open. If the file was deleted meanwhile, the last close
            // also frees the inode.
            if (--ref->second == 0) refs.erase(ref);
            if (!it->second.linked && refs.empty()) fs->inodes.erase(it);
            break;
        }
        case 4: {  // DealDeleteFileRequest
            const auto& q = static_cast<const sfs::DeleteFileRequest&>(*req);
            r = CheckName(mds, h, q.path(), &fs);
            if (r != kOk) break;
            auto it = fs->names.find(q.path());
            if (it == fs->names.end() || it->second.type != sfs::FILE) {
                r = kFileNotExist;
                break;
            }
            // Must run before the erase, as the inode number is read from the entry. Clients that
            // have the file open can go on using it by its number.
            fs->Unlink(it->second.i_no);
            fs->names.erase(it);
            break;
        }
        case 5: {  // DealDeleteDirRequest
            const auto& q = static_cast<const sfs::DeleteDirRequest&>(*req);
            r = CheckName(mds, h, q.path(), &fs);
            if (r != kOk) break;
            if (fs->IsRoot(q.path())) {
                r = kIllegal;
            } else if (!fs->IsDir(q.path())) {
                r = kDirNotExist;
            } else if (fs->HasChildren(q.path())) {
                r = kIllegal;
            } else {
                // The checks above have shown that the entry exists, so the lookup with [] does
                // not insert a new one.
                fs->Unlink(fs->names[q.path()].i_no);
                fs->names.erase(q.path());
            }
            break;
        }
        case 6: {  // DealRenameFileRequest
            const auto& q = static_cast<const sfs::RenameFileRequest&>(*req);
            r = Rename(mds, h, q.old_path(), q.new_path(), false, &fs);
            break;
        }
        case 7: {  // DealRenameDirRequest
            const auto& q = static_cast<const sfs::RenameDirRequest&>(*req);
            r = Rename(mds, h, q.old_path(), q.new_path(), true, &fs);
            break;
        }
        case 8: {  // DealListRequest
            const auto& q = static_cast<const sfs::ListRequest&>(*req);
            auto& a = static_cast<sfs::ListResponse&>(*rsp);
            const NameShard* shard = nullptr;
            r = CheckList(mds, h, q.dir_path(), &fs, &shard);
            if (r != kOk) break;
            const std::string& dir = q.dir_path();
            if (!fs->Valid(dir) || !fs->IsDir(dir)) {
                r = kDirNotExist;
                break;
            }
            // Puts in an entry that bears the directory's own path, which is no child of it. It
            // comes first and does not count towards max_count.
            if (short_entries_left > 0) {
                --short_entries_left;
                auto* e = a.add_entrys();
                e->set_type(sfs::FILE);
                e->set_path(dir);
            }
            // Children: [dir + "/", dir + "0") within the shard, after start.
            const std::string low = std::max(dir + "/", shard->start);
            // An empty end means no bound and must stay out of std::min, where it would sort first
            // and empty the page.
            const std::string high = shard->end.empty() ? dir + "0" : std::min(dir + "0", shard->end);
            // A repeated page ignores the start: the first page again.
            const bool from_first = q.start().empty() || repeated_pages_left > 0;
            // A listing's opening page uses up a repeat as well, although its content is the same
            // either way.
            if (repeated_pages_left > 0) --repeated_pages_left;
            auto it = from_first ? fs->names.lower_bound(low) : fs->names.upper_bound(q.start());
            // A start carried over from an earlier shard can lie before this one's range; the walk
            // then begins at the range's own start.
            if (it != fs->names.end() && it->first < low) it = fs->names.lower_bound(low);
            uint32_t n = 0;
            // Reaching the end of the range ends the page just as max_count does. A max_count of 0
            // yields no children.
            while (it != fs->names.end() && it->first < high && n < q.max_count()) {
                const size_t slash = it->first.find('/', dir.size() + 1);
                if (slash != std::string::npos) {  // a grandchild: skip the child's subtree
                    // For "fs/a" the name "fs/a/d/x" has its next slash at 6, so the walk jumps to
                    // "fs/a/d0", past everything below "fs/a/d". The child "fs/a/d" sorts ahead of
                    // its subtree and is listed by its own entry.
                    it = fs->names.lower_bound(it->first.substr(0, slash) + "0");
                    continue;
                }
                auto* e = a.add_entrys();
                e->set_type(it->second.type);
                e->set_path(it->first);
                ++n;
                ++it;
            }
            break;
        }
        case 9: {  // DealUpdateInodeRequest
            const auto& q = static_cast<const sfs::UpdateInodeRequest&>(*req);
            r = CheckInode(mds, h, q.inode_no(), &fs);
            if (r != kOk) break;
            auto it = fs->inodes.find(q.inode_no());
            if (it == fs->inodes.end()) {
                r = kInodeNotExist;
            } else if (it->second.refs.count({static_cast<uint32_t>(h.client_id()), sfs::MODE_RW}) == 0) {
                r = kInodeWriting;
            } else {
                it->second.modify_time = q.inode_info().modify_time();
                // The chunk list is replaced as a whole, not merged, so the request has to carry
                // the complete one.
                it->second.data_map.assign(q.inode_info().data_map().begin(), q.inode_info().data_map().end());
            }
            break;
        }
        case 10: {  // DealQueryPathRequest
            const auto& q = static_cast<const sfs::QueryPathRequest&>(*req);
            auto& a = static_cast<sfs::QueryPathResponse&>(*rsp);
            r = CheckName(mds, h, q.path(), &fs);
            if (r != kOk) break;
            const SimEntry* e = fs->Valid(q.path()) ? fs->Find(q.path()) : nullptr;
            // A missing path is a regular answer here, with result kOk and is_exist false, unlike
            // QueryInodeNo, which reports an error for it.
            a.set_is_exist(e != nullptr);
            if (e != nullptr) a.set_type(e->type);
            break;
        }
        case 11: {  // DealOpenInodeRequest
            const auto& q = static_cast<const sfs::OpenInodeRequest&>(*req);
            auto& a = static_cast<sfs::OpenInodeResponse&>(*rsp);
            r = CheckInode(mds, h, q.i_no(), &fs);
            if (r != kOk) break;
            auto it = fs->inodes.find(q.i_no());
            if (it == fs->inodes.end()) {
                r = kInodeNotExist;
                break;
            }
            const auto client = static_cast<uint32_t>(h.client_id());
            auto& refs = it->second.refs;
            // One client at a time may have an inode open for writing, but that client may do so
            // several times. Readers are not held back by a writer, nor a writer by readers. The
            // check precedes the count, so a refused open leaves no reference.
            if (q.mode() == sfs::MODE_RW) {
                for (const auto& [key, count] : refs)
                    if (key.second == sfs::MODE_RW && key.first != client) r = kInodeWriting;
                if (r != kOk) break;
                ++refs[{client, sfs::MODE_RW}];
            } else if (q.mode() == sfs::MODE_RO) {
                ++refs[{client, sfs::MODE_RO}];
            } else if (q.mode() != sfs::MODE_QUERY) {
                // MODE_QUERY gets past this point without a reference: it returns the inode's data
                // and needs no close.
                r = kIllegal;
                break;
            }
            auto* info = a.mutable_inode_info();
            info->set_i_no(q.i_no());
            info->set_modify_time(it->second.modify_time);
            for (const auto& c : it->second.data_map) *info->add_data_map() = c;
            break;
        }
        default:
            break;
    }
    SetResult(rsp, r);
}

// ---------------------------------------------------------------- answers

void SimStreamFs::Impl::Handle(const SimServer& who, const MethodDescriptor* m, brpc::Controller* cntl,
                               const Message* req, Message* rsp, Closure* done) {
    // Recording, fault matching and serving happen under a single hold of mu, so the order of the
    // records is the order in which calls took effect. The answer is sent or queued after mu is
    // released.
    SimFault fault;
    bool fired = false;
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        Record(who, m->name(), cntl->log_id(), *req);
        fired = MatchFault(who, m->name(), &fault);
        // A fault that only delays or withholds the answer still lets the request take effect. One
        // with a code, an RPC error or a close skips the work, so the state stays as it was.
        if (!fired || (fault.code == 0 && fault.rpc_error == 0 && !fault.close)) {
            if (who.kind == SimServer::kMaster) {
                delay = ServeMaster(m->index(), req, rsp);
            } else {
                ServeMds(who.id, m->index(), req, rsp);
            }
        }
    }
    if (fired) {
        // A close beats the other settings of the fault, its delay and withholding included.
        if (fault.close) {
            cntl->CloseConnection("scripted close of %s", m->name().c_str());
            done->Run();
            return;
        }
        // An RPC error takes precedence over a result code. Both kinds of failure can still be
        // delayed or withheld below.
        if (fault.rpc_error != 0) {
            cntl->SetFailed(fault.rpc_error, "scripted failure of %s", m->name().c_str());
        } else if (fault.code != 0) {
            SetResult(rsp, fault.code);
        }
        // The longer delay counts, not the sum: 200 ms left of a heartbeat pause and a fault of 50
        // ms give 200.
        delay = std::max(delay, fault.delay_ms);
    }
    const bool held = fired && fault.withhold;
    if (!held && delay == 0) {
        done->Run();
        return;
    }
    Defer(who, cntl, done, held, delay);
}

// Queues an answer for the timer thread. The look at stopping and the insertion share one hold of
// pmu, so an answer is either in the list when DropPending goes through it or is dropped here;
// otherwise Join could wait for a withheld answer.
void SimStreamFs::Impl::Defer(const SimServer& who, brpc::Controller* cntl, Closure* done, bool held,
                              uint32_t delay_ms) {
    {
        std::lock_guard<std::mutex> lock(pmu);
        if (std::find(stopping.begin(), stopping.end(), who) == stopping.end()) {
            pending.push_back(Pending{who, cntl, done, held, SteadyClock::now() + std::chrono::milliseconds(delay_ms)});
            pcv.notify_all();
            return;
        }
    }
    // Its server is stopping: the connection goes instead of the answer.
    cntl->CloseConnection("server stopping");
    done->Run();
}

void SimStreamFs::Impl::DropPending(const SimServer& who) {
    std::vector<Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(pmu);
        // Marking the server and collecting its answers happen under the same lock, so no new
        // answer can slip in between. The mark stays until StartFace removes it.
        stopping.push_back(who);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->who == who) {
                dropped.push_back(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The closures run outside pmu, so answering does not hold up other handlers in Defer or the
    // timer thread.
    for (auto& p : dropped) {
        p.cntl->CloseConnection("server stopping");
        p.done->Run();
    }
}

// Sends delayed answers when they fall due. Each round searches the whole list for the earliest
// entry not held, and after any wake-up it searches again, because entries may have been added,
// released or dropped meanwhile.
void SimStreamFs::Impl::TimerLoop() {
    std::unique_lock<std::mutex> lock(pmu);
    while (!timer_stop) {
        auto next = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (!it->held && (next == pending.end() || it->due < next->due)) next = it;
        if (next == pending.end()) {
            pcv.wait(lock);
            continue;
        }
        const auto due = next->due;  // the entry may go while this waits
        if (due > SteadyClock::now()) {
            pcv.wait_until(lock, due);
            continue;
        }
        Closure* done = next->done;
        // The entry leaves the list before the lock is released, so DropPending cannot find it and
        // run the same closure a second time.
        pending.erase(next);
        lock.unlock();
        done->Run();
        lock.lock();
    }
}

// ---------------------------------------------------------------- faces

Face* SimStreamFs::Impl::FaceOf(const SimServer& who) {
    // Masters are numbered from 0 and metadata servers from 1. Before the first Start both
    // containers are empty and the result is null. The pointers stay usable, as Start fills the
    // containers only once.
    if (who.kind == SimServer::kMaster) return who.id < masters.size() ? &masters[who.id] : nullptr;
    auto it = mdss.find(who.id);
    return it == mdss.end() ? nullptr : &it->second;
}

// Starting a running server is a success without effect. On failure the face is left stopped and
// the call can be repeated.
std::string SimStreamFs::Impl::StartFace(Face* f) {
    if (f->running) return {};
    {
        std::lock_guard<std::mutex> lock(pmu);
        // Done before the server listens, or Defer would still drop the delayed answers of its
        // first calls.
        stopping.erase(std::remove(stopping.begin(), stopping.end(), f->who), stopping.end());
    }
    f->server = std::make_unique<brpc::Server>();
    if (f->who.kind == SimServer::kMaster) {
        f->service = std::make_unique<Forwarding<sfs::ClientToFsMasterService>>(this, f->who);
    } else {
        f->service = std::make_unique<Forwarding<sfs::ClientToMdsMetaService>>(this, f->who);
    }
    // Port 0 at the first start lets the system choose. A restart asks for the same port again, so
    // addresses already handed out in maps and master lists stay right.
    const std::string listen = "127.0.0.1:" + std::to_string(f->port);
    if (f->server->AddService(f->service.get(), brpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        f->server->Start(listen.c_str(), nullptr) != 0) {
        f->server.reset();
        f->service.reset();
        return f->who.Name() + " cannot listen on " + listen;
    }
    f->port = f->server->listen_address().port;
    f->running = true;
    if (f->who.kind == SimServer::kMds) {
        // From here on the maps carry the real port. Masters do not appear in the maps, so only
        // metadata servers are entered.
        std::lock_guard<std::mutex> lock(mu);
        mds_ports[f->who.id] = f->port;
    }
    return {};
}

// Stopping a stopped server does nothing. The state and the port remain, so a later StartFace
// carries on where this left off.
void SimStreamFs::Impl::StopFace(Face* f) {
    if (!f->running) return;
    f->running = false;
    // Join waits for every accepted call: what waits here goes first, and
    // calls still being handled drop their connection too.
    DropPending(f->who);
    f->server->Stop(0);
    f->server->Join();
    // The server goes before the service it borrowed.
    f->server.reset();
    f->service.reset();
}

// ---------------------------------------------------------------- the object

std::string CheckConfig(const SimStreamFsConfig& c) {
    // Returns the first problem found as text, or an empty string if there is none.
    if (c.masters < 1 || c.masters > 3) return "masters must be 1 to 3";
    if (c.mds < 1) return "at least one metadata server";
    if (c.lease_seconds < 1) return "the lease must be at least 1 s";
    // Entry i of the list belongs to metadata server i + 1. The list may be shorter than the
    // number of servers; the rest get a default prefix in Configure.
    if (c.inode_prefixes.size() > c.mds) return "inode prefixes name a metadata server that does not exist";
    std::set<uint32_t> prefixes;
    for (const auto& list : c.inode_prefixes)
        for (uint32_t p : list)
            if (!prefixes.insert(p).second) return "inode prefix " + std::to_string(p) + " is given twice";
    std::set<std::string> names;
    std::set<uint32_t> ids;
    for (const auto& fs : c.filesystems) {
        // The name is the first component of each full path and is cut off at the first slash to
        // find the file system, so it cannot contain one.
        if (fs.name.empty() || fs.name.find('/') != std::string::npos) return "bad file system name '" + fs.name + "'";
        if (!names.insert(fs.name).second || !ids.insert(fs.fs_id).second)
            return "file system " + fs.name + " is given twice";
        // The split points become the shards' starts after the implied first start "", so an empty
        // or unordered one would break the sorted, gapless order that ShardOf searches.
        for (size_t i = 0; i < fs.splits.size(); ++i)
            if (fs.splits[i].empty() || (i > 0 && !(fs.splits[i - 1] < fs.splits[i])))
                return "the split points of " + fs.name + " must be non-empty and ascending";
        for (uint32_t m : fs.shard_mds)
            if (m < 1 || m > c.mds) return "a name shard of " + fs.name + " names metadata server " + std::to_string(m);
    }
    return {};
}

SimStreamFs::SimStreamFs() : impl_(std::make_shared<Impl>()) {
    // The thread works with a plain pointer to the Impl, which holds because the destructor joins
    // it before impl_ is released.
    impl_->timer = std::thread([im = impl_.get()] { im->TimerLoop(); });
    (void)Configure(SimStreamFsConfig{});
}

SimStreamFs::~SimStreamFs() {
    // Stops the servers while the timer still runs, which drops the answers waiting for them. The
    // flag is then set under pmu, so the timer cannot miss it between its test and its wait.
    Stop();
    {
        std::lock_guard<std::mutex> lock(impl_->pmu);
        impl_->timer_stop = true;
    }
    impl_->pcv.notify_all();
    impl_->timer.join();
}

// Builds the shard maps and empty trees. A refused configuration changes nothing. Once Start has
// created the servers this is refused for good, since Stop does not remove them. Clients, faults
// and records are not reset.
std::string SimStreamFs::Configure(const SimStreamFsConfig& config) {
    if (std::string why = CheckConfig(config); !why.empty()) return why;
    std::lock_guard<std::mutex> flock(impl_->fmu);
    if (!impl_->masters.empty()) return "configure before Start";
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->config = config;
    if (impl_->config.filesystems.empty()) impl_->config.filesystems.push_back(SimFsConfig{});
    impl_->filesystems.clear();
    impl_->mds_ports.clear();
    for (uint32_t id = 1; id <= config.mds; ++id) impl_->mds_ports[id] = 0;
    for (const auto& fc : impl_->config.filesystems) {
        Fs fs;
        fs.cfg = fc;
        std::vector<std::string> starts = {""};
        starts.insert(starts.end(), fc.splits.begin(), fc.splits.end());
        for (size_t i = 0; i < starts.size(); ++i) {
            NameShard s;
            s.start = starts[i];
            // One split at "fs/m" gives the shards ["", "fs/m") and ["fs/m", no bound).
            s.end = i + 1 < starts.size() ? starts[i + 1] : "";
            s.version = impl_->next_version++;
            // Shards without a given server are dealt out in turn: with two servers, shards 0, 1
            // and 2 go to servers 1, 2 and 1.
            s.mds = i < fc.shard_mds.size() ? fc.shard_mds[i] : static_cast<uint32_t>(i % config.mds) + 1;
            fs.shards.push_back(s);
        }
        for (uint32_t id = 1; id <= config.mds; ++id) {
            // By default a server gets one inode shard whose prefix is its own id.
            std::vector<uint32_t> mine = {id};
            if (id <= config.inode_prefixes.size() && !config.inode_prefixes[id - 1].empty())
                mine = config.inode_prefixes[id - 1];
            for (uint32_t p : mine) fs.inode_shards[p] = InodeShard{id, impl_->next_version++, 1};
        }
        // Needs the inode shards filled in above. The number comes from the lowest shard of server
        // 1, or from the lowest of all if server 1 has none.
        fs.root.i_no = fs.Allocate(1, NowS());
        impl_->filesystems.push_back(std::move(fs));
    }
    impl_->configured = true;
    return {};
}

// The first call creates the servers; after Stop, a further call starts the same ones again on
// their former ports. If one fails, its message is returned and those already started keep
// running.
std::string SimStreamFs::Start() {
    std::lock_guard<std::mutex> flock(impl_->fmu);
    if (impl_->masters.empty()) {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (uint32_t i = 0; i < impl_->config.masters; ++i) impl_->masters.push_back(Face{Master(i)});
        for (uint32_t id = 1; id <= impl_->config.mds; ++id) impl_->mdss.emplace(id, Face{Mds(id)});
    }
    // Metadata servers first: their ports go into the maps the masters serve.
    for (auto& [id, f] : impl_->mdss)
        if (std::string why = impl_->StartFace(&f); !why.empty()) return why;
    for (auto& f : impl_->masters)
        if (std::string why = impl_->StartFace(&f); !why.empty()) return why;
    return {};
}

// Masters go first, then the metadata servers. Names, inodes and clients are kept for a later
// Start.
void SimStreamFs::Stop() {
    std::lock_guard<std::mutex> flock(impl_->fmu);
    for (auto& f : impl_->masters) impl_->StopFace(&f);
    for (auto& [id, f] : impl_->mdss) impl_->StopFace(&f);
}

// Gives the address of a stopped server too, as its port is kept. The result is empty for an
// unknown server and before the first successful start.
std::string SimStreamFs::Address(SimServer server) const {
    std::lock_guard<std::mutex> flock(impl_->fmu);
    const Face* f = impl_->FaceOf(server);
    return f == nullptr || f->port == 0 ? std::string() : "127.0.0.1:" + std::to_string(f->port);
}

std::string SimStreamFs::MasterList() const {
    std::string out;
    uint32_t n = 0;
    {
        // The lock is released before Address is called, because Address takes fmu and fmu must
        // not be taken while mu is held.
        std::lock_guard<std::mutex> lock(impl_->mu);
        n = impl_->config.masters;
    }
    for (uint32_t i = 0; i < n; ++i) out += (i ? "," : "") + Address(Master(i));
    return out;
}

// The server's shards stay assigned to it and the map goes on naming it, so its share of the paths
// is out of reach until StartServer or a move of the shards.
std::string SimStreamFs::StopServer(SimServer server) {
    std::lock_guard<std::mutex> flock(impl_->fmu);
    Face* f = impl_->FaceOf(server);
    if (f == nullptr) return "no server " + server.Name();
    impl_->StopFace(f);
    return {};
}

std::string SimStreamFs::StartServer(SimServer server) {
    std::lock_guard<std::mutex> flock(impl_->fmu);
    Face* f = impl_->FaceOf(server);
    if (f == nullptr) return "no server " + server.Name();
    return impl_->StartFace(f);
}

// Faults are tried in the order added, so a broad one added early covers a narrower one added
// later until its count runs out.
void SimStreamFs::AddFault(const SimFault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.push_back(fault);
    impl_->fault_fired.push_back(0);
}

void SimStreamFs::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
    impl_->fault_fired.clear();
}

size_t SimStreamFs::Withheld() const {
    std::lock_guard<std::mutex> lock(impl_->pmu);
    return static_cast<size_t>(std::count_if(impl_->pending.begin(), impl_->pending.end(),
                                             [](const Pending& p) { return p.held; }));
}

// Woken by Defer when an answer is queued. Answers that are merely delayed do not count. Returns
// false if fewer than n are withheld when the time is up.
bool SimStreamFs::WaitWithheld(size_t n, std::chrono::milliseconds timeout) const {
    const auto until = SteadyClock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->pmu);
    return impl_->pcv.wait_until(lock, until, [&] {
        return static_cast<size_t>(std::count_if(impl_->pending.begin(), impl_->pending.end(),
                                                 [](const Pending& p) { return p.held; })) >= n;
    });
}

// The timer thread sends the answers, not the caller. Setting due to the present replaces a delay
// the fault may have had. The fault itself stays active, so further calls can be withheld again.
void SimStreamFs::ReleaseWithheld() {
    std::lock_guard<std::mutex> lock(impl_->pmu);
    for (auto& p : impl_->pending)
        if (p.held) {
            p.held = false;
            p.due = SteadyClock::now();
        }
    impl_->pcv.notify_all();
}

// Has the effect of an expired lease: the client's opens are gone, its metadata requests get
// kUnknownClient and its heartbeats kClientNotExist until it applies again.
void SimStreamFs::DropClient(uint32_t client_id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->DropLocked(client_id);
}

// A later call replaces the end of the pause. Heartbeats already waiting keep the time worked out
// when they came in.
void SimStreamFs::PauseHeartbeats(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->heartbeat_pause_until = SteadyClock::now() + d;
}

void SimStreamFs::ExpireLeases() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ExpireLocked();
}

// Drops expired clients first, even though the method is const, so the ids returned, in ascending
// order, are those with a running lease.
std::vector<uint32_t> SimStreamFs::Clients() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ExpireLocked();
    std::vector<uint32_t> out;
    for (const auto& [id, c] : impl_->clients) out.push_back(id);
    return out;
}

// Still answers after the client's lease has ended, because ids stay bound to their wwn. A result
// of 0 means that this wwn has not applied.
uint32_t SimStreamFs::ClientIdOf(const std::string& wwn) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->wwn_ids.find(wwn);
    return it == impl_->wwn_ids.end() ? 0 : it->second;
}

// Only the map's number changes. The shards keep their versions, so requests routed by the older
// map are still accepted.
void SimStreamFs::BumpMapVersion(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Fs* fs = impl_->FindFs(name)) {
        impl_->BeforeChange(fs);
        ++fs->map_version;
    }
}

// Cuts the shard that holds the path at, with at as the first path of the upper part; an mds of 0
// leaves that part with the present owner. Fails without a change if a shard already starts there,
// which covers an empty at.
bool SimStreamFs::SplitNameShard(const std::string& name, const std::string& at, uint32_t mds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Fs* fs = impl_->FindFs(name);
    if (fs == nullptr || mds > impl_->config.mds) return false;
    const size_t i = fs->ShardOf(at);
    if (fs->shards[i].start == at) return false;
    impl_->BeforeChange(fs);
    // Built before the next line overwrites the old end. Splitting ["", "fs/m") at "fs/f" gives
    // ["fs/f", "fs/m") here and leaves ["", "fs/f"). Both parts get new versions, so requests with
    // the old one are refused on either side.
    NameShard upper{at, fs->shards[i].end, impl_->next_version++, mds != 0 ? mds : fs->shards[i].mds};
    fs->shards[i].end = at;
    fs->shards[i].version = impl_->next_version++;
    fs->shards.insert(fs->shards.begin() + static_cast<std::ptrdiff_t>(i) + 1, upper);
    ++fs->map_version;
    return true;
}

// The start must match a shard's start exactly; an empty one moves the first shard. Moving a shard
// to its present owner still gives it a new version, which makes clients' maps stale.
bool SimStreamFs::MoveNameShard(const std::string& name, const std::string& start, uint32_t mds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Fs* fs = impl_->FindFs(name);
    if (fs == nullptr || mds < 1 || mds > impl_->config.mds) return false;
    for (auto& s : fs->shards)
        if (s.start == start) {
            impl_->BeforeChange(fs);
            s.mds = mds;
            s.version = impl_->next_version++;
            ++fs->map_version;
            return true;
        }
    return false;
}

// Inode numbers hold the prefix and not the server, so they stay valid after the move, and
// next_low carries on without giving out a number twice.
bool SimStreamFs::MoveInodeShard(const std::string& name, uint32_t prefix, uint32_t mds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Fs* fs = impl_->FindFs(name);
    if (fs == nullptr || mds < 1 || mds > impl_->config.mds) return false;
    auto it = fs->inode_shards.find(prefix);
    if (it == fs->inode_shards.end()) return false;
    impl_->BeforeChange(fs);
    it->second.mds = mds;
    it->second.version = impl_->next_version++;
    ++fs->map_version;
    return true;
}

// Counts as a change of the map even when the flag already has this value.
void SimStreamFs::SetMapInvalid(const std::string& name, bool invalid) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Fs* fs = impl_->FindFs(name)) {
        impl_->BeforeChange(fs);
        fs->invalid = invalid;
        ++fs->map_version;
    }
}

// Sets the number of answers and does not add to it, so 0 ends the effect. It is used up by map
// requests to any of the masters.
void SimStreamFs::ServeOlderMap(const std::string& name, uint32_t n) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Fs* fs = impl_->FindFs(name)) fs->older_left = n;
}

void SimStreamFs::SetMapFault(const std::string& name, SimMapFault fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Fs* fs = impl_->FindFs(name)) fs->map_fault = fault;
}

void SimStreamFs::InjectShortListEntry(uint32_t n) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->short_entries_left = n;
}

void SimStreamFs::RepeatListPages(uint32_t n) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->repeated_pages_left = n;
}

sfs::FsMapInfo SimStreamFs::Map(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Fs* fs = impl_->FindFs(name);
    return fs == nullptr ? sfs::FsMapInfo{} : impl_->BuildMap(*fs);
}

// Sets up a path directly, without a client, a version check or a record, and creates missing
// parents for files too. An existing entry counts as success if it has the wanted type.
bool SimStreamFs::CreatePath(const std::string& path, sfs::FSMetaType type) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Fs* fs = impl_->FindFs(path.substr(0, path.find('/')));
    if (fs == nullptr || !fs->Valid(path) || fs->IsRoot(path)) return false;
    if (const SimEntry* e = fs->Find(path)) return e->type == type;
    // Uses the owner of the path's name shard, so the inode number comes from the same shard as if
    // a client had sent the request there.
    const uint32_t mds = fs->shards[fs->ShardOf(path)].mds;
    if (type == sfs::DIR) return CreateDir(fs, path, mds) == kOk;
    const std::string parent = ParentOf(path);
    // A parent that already exists gives kDirExists, which is as good as kOk here; only a file in
    // the way stops the creation.
    if (!fs->IsRoot(parent) && CreateDir(fs, parent, mds) == kFileExists) return false;
    fs->AddName(path, sfs::FILE, mds, NowS());
    return true;
}

// When nothing is found, *out is left as it was.
bool SimStreamFs::Lookup(const std::string& path, SimEntry* out) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Fs* fs = impl_->FindFs(path.substr(0, path.find('/')));
    const SimEntry* e = fs == nullptr ? nullptr : fs->Find(path);
    if (e != nullptr) *out = *e;
    return e != nullptr;
}

// Walks the whole subtree, across shard borders, and keeps the names without a further slash. For
// "fs/a" the entry "fs/a/b" gives "b", while "fs/a/b/c" leaves "b/c" and is passed over.
std::vector<std::string> SimStreamFs::Children(const std::string& dir) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<std::string> out;
    const Fs* fs = impl_->FindFs(dir.substr(0, dir.find('/')));
    if (fs == nullptr) return out;
    const std::string prefix = dir + "/";
    for (auto it = fs->names.lower_bound(prefix); it != fs->names.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        const std::string rest = it->first.substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string::npos) out.push_back(rest);
    }
    return out;
}

// Finds deleted inodes too as long as a client has them open; linked is then false.
bool SimStreamFs::Inode(const std::string& name, uint64_t i_no, SimInode* out) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Fs* fs = impl_->FindFs(name);
    if (fs == nullptr) return false;
    auto it = fs->inodes.find(i_no);
    if (it == fs->inodes.end()) return false;
    *out = SimInode{};
    out->i_no = i_no;
    out->modify_time = it->second.modify_time;
    out->data_map = it->second.data_map;
    out->linked = it->second.linked;
    for (const auto& [key, count] : it->second.refs) {
        if (key.second == sfs::MODE_RW) {
            // OpenInode admits one writing client per inode, so there is a single holder to
            // report.
            out->rw_holder = key.first;
            out->rw_refs += count;
        } else {
            out->ro_refs += count;
        }
    }
    return true;
}

std::vector<SimCallRecord> SimStreamFs::Calls() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->records.begin(), impl_->records.end()};
}

std::vector<SimCallRecord> SimStreamFs::Calls(const std::string& method) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimCallRecord> out;
    for (const auto& r : impl_->records)
        if (r.method == method) out.push_back(r);
    return out;
}

// Counts what is still on record: calls made while recording was off, cleared since or pushed out
// by the limit are missing. Calls that ended in a scripted fault are included, as recording comes
// before the fault.
size_t SimStreamFs::CallCount(const std::string& method) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                             [&](const SimCallRecord& r) { return r.method == method; }));
}

void SimStreamFs::ClearCalls() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->records.clear();
}

// Switching off keeps the records made so far; ClearCalls removes them.
void SimStreamFs::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->recording = on;
}

}  // namespace moruk::tevo::tools
