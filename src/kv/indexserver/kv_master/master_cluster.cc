/*
 * Keeps one connection per configured slot master and finds, remembers and talks to the one that
 * leads. A call first takes the remembered leader; without one it asks the masters in turn,
 * follows the answer, registers and subscribes there, and records that master as leader. A master
 * that fails is put on a cool-down and skipped until it ends, which keeps discovery from spinning.
 * Separate locks guard the connections, the leader and the slot states, and the leader lock is
 * released before any network call is made.
 */
#include "kv/indexserver/kv_master/master_cluster.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/thread/locks.hpp>

#include "common/net_util/net_util.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver {

namespace {

using std::chrono::milliseconds;

// Bounds the search for a leader that may come before a call, not the call itself, which has its
// own time-out.
constexpr milliseconds kLeaderCallDeadline{60000};

bool IsValid(const MasterEndPoint& endpoint) {
    return std::get<0>(endpoint) != 0 && std::get<1>(endpoint) != 0;
}

std::string EndPointToStr(const MasterEndPoint& endpoint) {
    return common::InAddrToStr(std::get<0>(endpoint), std::get<1>(endpoint));
}

bool IsRpcErrno(int32_t magnitude) {
    return (magnitude >= 1001 && magnitude <= 1018) || (magnitude >= 2001 && magnitude <= 2006) ||
           magnitude == 3001 || magnitude == 3002;
}

int32_t Magnitude(int32_t code) {
    // The smallest value has no positive twin; it is no known error number.
    return code == INT32_MIN ? INT32_MAX : (code < 0 ? -code : code);
}

}  // namespace

// Takes codes of either sign: -1008 and 1008 both count as network failures, 11811 does not.
bool IsNetworkFailure(int32_t code) {
    const int32_t m = Magnitude(code);
    if (m == 0) return false;
    return (m >= 1 && m <= 1000) || IsRpcErrno(m);
}

int32_t ErrorBackoffMs(int32_t code) {
    const int32_t m = Magnitude(code);
    if (m == 0) return 0;
    // Has to come before the general test: EHOSTDOWN and 2003 are network failures too and would
    // otherwise get only 200 ms.
    if (m == EHOSTDOWN || m == 2003) return 2000;
    if (IsNetworkFailure(m)) return 200;
    return 100;
}

// Members are initialised in the order of their declaration, so configured_ must be declared
// before balancer_, which is built from its shuffled list.
MasterCluster::MasterCluster(const MasterOptions& options, ClockFn clock)
    : clock_(std::move(clock)),
      options_(options),
      configured_(SplitEndPoint(options.km_addr_list)),
      balancer_(configured_) {}

MasterCluster::~MasterCluster() { Close(); }

// Gives one entry per piece, so a trailing separator adds one more, and even an empty list yields
// an entry. Nothing is filtered here; GetMaster refuses entries whose address or port is 0.
std::vector<MasterEndPoint> MasterCluster::SplitEndPoint(const std::string& addr_list) {
    std::vector<MasterEndPoint> out;
    size_t start = 0;
    for (;;) {
        const size_t end = addr_list.find_first_of(",;", start);
        const std::string piece =
            addr_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        uint16_t port = 0;
        const uint32_t addr = common::StrToInAddr(piece, &port);
        out.emplace_back(addr, port);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A Fisher-Yates shuffle: entry i changes places with one picked from 0 to i. With three
    // entries, the second picks from 0..1 and the third from 0..2.
    for (size_t i = 1; i < out.size(); ++i) {
        const size_t j = static_cast<size_t>(std::rand()) % (i + 1);
        if (i != j) std::swap(out[i], out[j]);
    }
    return out;
}

bool MasterCluster::IsConfigured(const MasterEndPoint& endpoint) const {
    return std::find(configured_.begin(), configured_.end(), endpoint) != configured_.end();
}

// Finds or creates the connection and returns a copy of the node: the connection is shared, but
// the cool-down is a snapshot, and changing it there does not reach the map.
MasterCluster::MasterNode MasterCluster::GetMaster(const MasterEndPoint& endpoint) {
    if (!IsValid(endpoint)) return MasterNode();
    // Only one thread at a time can hold upgrade ownership, so no other can insert the same
    // endpoint between the lookup and the insertion.
    boost::upgrade_lock<boost::shared_mutex> lock(nodes_mutex_);
    auto it = nodes_.find(endpoint);
    if (it != nodes_.end()) return it->second;
    MasterOptions options = options_;
    // Narrows the list to this endpoint, which KVMaster::EndPoint later parses to tell which
    // master it is.
    options.km_addr_list = EndPointToStr(endpoint);
    MasterNode node;
    node.master = std::make_shared<KVMaster>(options);
    {
        // Exclusive only for the insertion. The upgrade lock stays held through Open below, so no
        // other GetMaster returns the connection before its stubs have been tried.
        boost::upgrade_to_unique_lock<boost::shared_mutex> unique(lock);
        nodes_.emplace(endpoint, node);
    }
    // A connection whose channels fail stays: its calls fail and cool it down.
    (void)node.master->Open();
    return node;
}

// Limits the leaders that can be followed to the configured list. An empty Host skips the warning
// and comes back as an empty node from the overload below.
MasterCluster::MasterNode MasterCluster::GetMaster(const slotmasterpb::Host& host) {
    const MasterEndPoint endpoint{host.addr(), htons(static_cast<uint16_t>(host.port()))};
    if (IsValid(endpoint) && !IsConfigured(endpoint)) {
        TEVO_LOG(index_logger, warning,
                 "leader " << EndPointToStr(endpoint)
                           << " named by a master is not a configured master, not followed");
        return MasterNode();
    }
    return GetMaster(endpoint);
}

MasterCluster::MasterNode MasterCluster::RoundRobin() {
    if (balancer_.Size() == 0) return MasterNode();
    return GetMaster(balancer_.GetNextItem());
}

// Makes at most one round and returns the first master that is not cooling down. If all are, the
// node has no master but carries the earliest end: with two masters cooling for another 200 and
// 2000 ms, it is the one in 200 ms.
MasterCluster::MasterNode MasterCluster::NextAvailable() {
    std::optional<SteadyClock::time_point> earliest;
    const size_t n = balancer_.Size();
    for (size_t i = 0; i < n; ++i) {
        MasterNode node = RoundRobin();
        if (node.cooldown_until && clock_() < *node.cooldown_until) {
            if (!earliest || *node.cooldown_until < *earliest) earliest = node.cooldown_until;
            continue;
        }
        // An expired cool-down is cleared in the copy, so that a value still set tells the caller
        // that no master was available.
        node.cooldown_until.reset();
        return node;
    }
    MasterNode none;
    none.cooldown_until = earliest;
    return none;
}

// A code of 0 and an endpoint without a connection are ignored. A new failure replaces the running
// cool-down, even by a shorter one.
void MasterCluster::CoolDown(const MasterEndPoint& endpoint, int32_t code) {
    const int32_t backoff = ErrorBackoffMs(code);
    if (backoff == 0) return;
    boost::upgrade_lock<boost::shared_mutex> lock(nodes_mutex_);
    auto it = nodes_.find(endpoint);
    if (it == nodes_.end()) return;
    boost::upgrade_to_unique_lock<boost::shared_mutex> unique(lock);
    it->second.cooldown_until = clock_() + milliseconds(backoff);
}

void MasterCluster::ChangeLeader(const MasterEndPoint& endpoint, LeaderState state) {
    std::unique_lock<boost::shared_mutex> lock(leader_mutex_);
    leader_ = endpoint;
    // An invalid endpoint cannot be recorded as ready, so kLeaderReady implies an endpoint
    // GetMaster accepts.
    leader_state_ = IsValid(endpoint) ? state : kNoLeader;
}

void MasterCluster::ResetLeader() { ChangeLeader({0, 0}, kNoLeader); }

void MasterCluster::Reset() { ResetLeader(); }

MasterEndPoint MasterCluster::Leader() const {
    std::shared_lock<boost::shared_mutex> lock(leader_mutex_);
    return leader_;
}

// Registers before subscribing, and records the leader only when both have worked; a null master
// becomes an error for the caller to handle.
KVMaster::Result MasterCluster::HandShake(const std::shared_ptr<KVMaster>& master) {
    KVMaster::Result result;
    if (!master) {
        result.error = common::Error(error::kErrorInvalidNewLeader);
        return result;
    }
    result = master->Register();
    if (!result.error.ok()) return result;
    result = master->SubscribeSlots();
    if (result.error.ok()) ChangeLeader(master->EndPoint(), kLeaderReady);
    return result;
}

// Repeats the handshake with each leader named by a not-leader answer until one accepts. If the
// named leader is unusable, current becomes null and the next handshake ends the loop with
// kErrorInvalidNewLeader. The caller's pointer changes only on success.
common::Error MasterCluster::Establish(SteadyClock::time_point deadline,
                                       std::shared_ptr<KVMaster>* master) {
    std::shared_ptr<KVMaster> current = *master;
    for (;;) {
        if (clock_() >= deadline) return common::Error(ETIMEDOUT);
        KVMaster::Result result = HandShake(current);
        if (result.error.ok()) {
            *master = current;
            return common::Error();
        }
        if (result.error.code() != -error::kErrorCurrentKvmasterIsNotLeader) return result.error;
        current = GetMaster(result.new_leader.value_or(slotmasterpb::Host())).master;
    }
}

// Each failure that carries an error code cools down the master that was asked, not the leader it
// named, so the next turn asks someone else.
std::shared_ptr<KVMaster> MasterCluster::WhosLeader(SteadyClock::time_point deadline,
                                                    const std::shared_ptr<KVMaster>& entry) {
    TEVO_CHECK(entry);
    KVMaster::Result result = entry->WhosLeader();
    if (!result.error.ok() || !result.new_leader) {
        CoolDown(entry->EndPoint(), result.error.code());
        return nullptr;
    }
    std::shared_ptr<KVMaster> leader = GetMaster(*result.new_leader).master;
    if (!leader) {
        // An answer naming no leader, or one outside the list, is a failed
        // query like any other: without a cool-down the next turn asks the
        // same master again at once, and discovery spins until its deadline.
        CoolDown(entry->EndPoint(), error::kErrorInvalidNewLeader);
        return nullptr;
    }
    if (common::Error err = Establish(deadline, &leader); !err.ok()) {
        TEVO_LOG(index_logger, error, "Establish Failed, error:" << err);
        CoolDown(entry->EndPoint(), err.code());
        return nullptr;
    }
    ChangeLeader(leader->EndPoint(), kLeaderReady);
    return leader;
}

// Each failed query takes a master out of the round for a while, so the loop ends with a leader,
// at the deadline, or when every master is cooling down. In the last case the node carries the
// time at which a retry makes sense.
common::Error MasterCluster::AskForLeader(SteadyClock::time_point deadline, MasterNode* node) {
    TEVO_CHECK(node);
    for (;;) {
        if (clock_() >= deadline) return common::Error(ETIMEDOUT);
        MasterNode next = NextAvailable();
        if (next.cooldown_until && clock_() < *next.cooldown_until) {
            node->cooldown_until = next.cooldown_until;
            return common::Error(error::kErrorKvServerMasterCooldown);
        }
        if (!next.master) return common::Error(error::kErrorKvServerCannotLoadMasterEndpoint);
        if (std::shared_ptr<KVMaster> leader = WhosLeader(deadline, next.master)) {
            node->master = std::move(leader);
            return common::Error();
        }
    }
}

common::Error MasterCluster::GetLeader(SteadyClock::time_point deadline, MasterNode* node) {
    TEVO_CHECK(node);
    LeaderState state;
    MasterEndPoint leader;
    {
        // Held just for the copy: AskForLeader ends in ChangeLeader, which takes the same mutex
        // exclusively and would deadlock against a shared lock still held here.
        std::shared_lock<boost::shared_mutex> lock(leader_mutex_);
        state = leader_state_;
        leader = leader_;
    }
    if (state == kLeaderReady) {
        *node = GetMaster(leader);
        return common::Error();
    }
    return AskForLeader(deadline, node);
}

common::Error MasterCluster::Open(SteadyClock::time_point deadline,
                                  SteadyClock::time_point* retry_time) {
    MasterNode node;
    common::Error err = GetLeader(deadline, &node);
    // Written only when the masters are all cooling down; for other errors the caller's value
    // stands.
    if (!err.ok() && node.cooldown_until) *retry_time = *node.cooldown_until;
    return err;
}

// A not-leader answer goes back to the caller without a cool-down, since that master is reachable
// and merely does not lead. The remembered leader is left as it is.
common::Error MasterCluster::KeepAlive(slotmasterpb::KeepAliveResponse* response) {
    MasterNode node;
    if (common::Error err = GetLeader(clock_() + kLeaderCallDeadline, &node); !err.ok())
        return err;
    TEVO_CHECK(node.master);
    KVMaster::Result result = node.master->KeepAlive(response);
    if (!result.error.ok() && result.error.code() != -error::kErrorCurrentKvmasterIsNotLeader)
        CoolDown(node.master->EndPoint(), result.error.code());
    return result.error;
}

void MasterCluster::PutSlotStatus(int32_t slot_sn, slotmasterpb::SlotStatus_State state) {
    std::unique_lock<boost::shared_mutex> lock(status_mutex_);
    slot_status_[slot_sn] = state;
}

common::Error MasterCluster::ReportSlotStatus(int32_t slot_sn,
                                              slotmasterpb::SlotStatus_State state) {
    // Recorded before a leader is sought, so the state is kept even when the report cannot be
    // sent.
    PutSlotStatus(slot_sn, state);
    MasterNode node;
    if (common::Error err = GetLeader(clock_() + kLeaderCallDeadline, &node); !err.ok())
        return err;
    TEVO_CHECK(node.master);
    slotmasterpb::SlotStatus status;
    status.set_slot_sn(slot_sn);
    status.set_state(state);
    return node.master->ReportSlotStatus({status});
}

// Follows not-leader answers from master to master within the one call, without registering there
// or changing the remembered leader.
common::Error MasterCluster::ReportPerf(slotmasterpb::ReportPerformanceRequest& request,
                                        uint32_t* interval) {
    MasterNode node;
    if (common::Error err = GetLeader(clock_() + kLeaderCallDeadline, &node); !err.ok())
        return err;
    std::shared_ptr<KVMaster> master = node.master;
    for (;;) {
        // A not-leader answer without a usable leader leaves no one to ask.
        if (!master) return common::Error(error::kErrorInvalidNewLeader);
        KVMaster::Result result = master->ReportPerf(request, interval);
        if (result.error.ok()) return result.error;
        if (result.error.code() != -error::kErrorCurrentKvmasterIsNotLeader) {
            CoolDown(master->EndPoint(), result.error.code());
            return result.error;
        }
        master = GetMaster(result.new_leader.value_or(slotmasterpb::Host())).master;
    }
}

// Takes the connections out under the lock but closes them after releasing it, because each close
// makes a call and waits for handlers. A second Close, such as the destructor's, finds an empty
// map.
void MasterCluster::Close() {
    std::map<MasterEndPoint, MasterNode> taken;
    {
        std::unique_lock<boost::shared_mutex> lock(nodes_mutex_);
        taken.swap(nodes_);
    }
    for (auto& [endpoint, node] : taken) node.master->Close();
}

}  // namespace moruk::tevo::kv::indexserver
