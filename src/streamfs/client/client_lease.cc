/*
 * Keeps the client's lease with the masters alive. A coroutine loops over the client's state:
 * while applying it asks all masters at once for a client id, and while running it sends
 * heartbeats to the master that answered. After a failed heartbeat it asks all masters again, and
 * the first to answer becomes the current one. A lease that runs out unanswered, or a master's
 * error, ends in Dead. Calls suspend the coroutine and the client may go away meanwhile, so the
 * stop flag, held by its own pointer, is read again before the client is touched.
 */
#include "streamfs/client/client_lease.h"

#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/filesystem.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

constexpr int64_t kNsPerMs = 1000000;

// Starts every call at once and returns the first answer that is a master's:
// an unreachable master (12308) and a call the client's own queue refused are
// passed over. *winner is the index of the deciding call; without any
// master's answer the result is 12308. Calls still running are left to end
// on their own; their answers are dropped.
template <typename Call>
int FirstMasterAnswer(const std::shared_ptr<Collector<size_t>>& collector,
                      const std::vector<std::shared_ptr<Call>>& calls, const char* method,
                      size_t* winner) {
    // Marks the calls the queue did not take, so that a result reported for one is not mistaken
    // for a master's answer.
    std::vector<bool> refused(calls.size(), false);
    size_t started = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        calls[i]->set_quiet(true);
        // The index goes along as the tag that Collect hands back, which ties a result to its
        // master.
        if (collector->AddTarget(std::shared_ptr<CoroutineBase>(calls[i]), i) == 0) {
            ++started;
        } else {
            refused[i] = true;
        }
    }
    // With no masters, or with every call refused, there is nothing to wait for and the result is
    // 12308.
    if (started > 0) {
        for (;;) {
            int r = 0;
            size_t i = 0;
            const int left = collector->Collect(r, i);
            if (r == -error::kErrorCoroutineCollectorEmpty) break;
            // An error sent by a master decides just as a success does. If call 0 ends with 12308
            // and call 1 with 0, the first is skipped and the second returns 0 with *winner = 1,
            // even if call 2 is still running.
            if (r != error::kErrorConnectFail && !refused[i]) {
                *winner = i;
                return r;
            }
            if (left == 0) break;
        }
    }
    TEVO_LOG(streamfsclient_logger, debug, "All masters can not be connected when Calling " << method << ".");
    return error::kErrorConnectFail;
}

}  // namespace

// --- the lease members of the client

void Client::OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master) {
    // Lease, refresh time and master address are written before the state changes, so the loop
    // finds them complete once it sees kStateRunning.
    lease_ = lease;
    LeaseRefresh();
    master_addr_ = master;
    state_.exchange(kStateRunning);
}

void Client::LeaseRefresh() { last_refresh_ = static_cast<int64_t>(common::PerfClock::FioNow()); }

bool Client::IsHeartBeatExpired() const {
    // Whole milliseconds, rounded down, and compared with a strict greater-than: a 10 second lease
    // still holds at 10000 ms and is expired from 10001 ms.
    const int64_t elapsed_ms = (static_cast<int64_t>(common::PerfClock::FioNow()) - last_refresh_) / kNsPerMs;
    // 64 bits: a long lease must not wrap into a spurious death.
    return elapsed_ms > static_cast<int64_t>(uint64_t{lease_.lease_length} * 1000);
}

// Only changes the state: the loop applies for a new id on its next pass, and the old lease and
// master address stay until OnNewIDApplied replaces them.
void Client::OnLeaseMayExpired() { state_.exchange(kStateApplying); }

// --- the lease coroutine

Client::CoClientBackendWork::CoClientBackendWork(Client* client)
    : client_(client),
      interval_ms_(static_cast<uint32_t>(ClientConfigs::GetInstance()->configs->sfs_client_apply_id_retry_msec)),
      client_stop_(client->stop_) {}

int Client::CoClientBackendWork::CoEntry(std::weak_ptr<CoroutineBase>) {
    const common::Configs& c = *ClientConfigs::GetInstance()->configs;
    for (;;) {
        // Comes first in each pass because after a stop the client may be gone, and the switch
        // below reads its state.
        if (client_stop_->load(std::memory_order_acquire) || stop_) return 0;
        bool sleep = false;
        switch (client_->state_.load(std::memory_order_acquire)) {
            case kStateApplying:
                interval_ms_ = static_cast<uint32_t>(c.sfs_client_apply_id_retry_msec);
                sleep = ApplyClientID();
                break;
            case kStateRunning:
                interval_ms_ = static_cast<uint32_t>(c.sfs_client_heartbeat_retry_interval_msec);
                sleep = SendHeartBeat();
                break;
            default:
                TEVO_CHECK(!"Unexpected state of client!");
        }
        // A granted id returns false, so the first heartbeat follows at once. A successful
        // heartbeat returns true, and this sleep is what spaces the heartbeats.
        if (sleep) Sleep(interval_ms_);
    }
}

void Client::CoClientBackendWork::Sleep(uint32_t ms) {
    if (ms == 0) return;
    // The timer's callback, the Suspend below and WakeForStop share sleep_sign_, so either the
    // timer or a stop can end this sleep.
    std::function<void()> resume = GenResumeCallback(&sleep_sign_);
    env()->AddTimer(std::move(resume), ms);
    // Set only around this suspension: it lets CallsInFlight and WakeForStop tell a timed sleep
    // from waiting for a call.
    sleeping_.store(true, std::memory_order_release);
    Suspend(sleep_sign_);
    sleeping_.store(false, std::memory_order_release);
}

// FirstMasterAnswer returns at the first usable answer, so slower calls may still be running. With
// 3 added and 1 finished the collector is kept, and it is dropped on a later pass once both counts
// match. It is null when the parallel coroutine was refused and never ran.
void Client::CoClientBackendWork::KeepWhileCallsRun(std::shared_ptr<Collector<size_t>> collector) {
    std::erase_if(late_calls_, [](const auto& c) { return c->added() == c->finished(); });
    if (collector && collector->added() != collector->finished()) late_calls_.push_back(std::move(collector));
}

// Suspended but not sleeping means waiting inside a Call. Otherwise only calls left over from
// earlier broadcasts can still be running.
bool Client::CoClientBackendWork::CallsInFlight() {
    if (state_ == kSuspended && !sleeping_) return true;
    std::erase_if(late_calls_, [](const auto& c) { return c->added() == c->finished(); });
    return !late_calls_.empty();
}

// Cuts short a timed sleep only, and only once stop is set. A coroutine waiting for a call is left
// for that call to resume.
void Client::CoClientBackendWork::WakeForStop() {
    if (sleeping_ && state_ == kSuspended && client_stop_->load(std::memory_order_acquire)) Resume(sleep_sign_);
}

// Returns true when the loop should wait before the next attempt, false when an id was granted or
// the client was stopped.
bool Client::CoClientBackendWork::ApplyClientID() {
    CoApplyClientIDParallel::ApplyIDResp resp;
    auto apply = std::make_shared<CoApplyClientIDParallel>(client_->fs_masters_, client_->client_name_, &resp);
    const int r = Call(std::shared_ptr<CoroutineBase>(apply));
    // Done before the stop check: it touches only this coroutine's own list, and calls still
    // running must be tracked during a stop too.
    KeepWhileCallsRun(apply->collector());
    // Stopped meanwhile: the client may be gone.
    if (client_stop_->load(std::memory_order_acquire)) return false;
    if (r == 0) {
        TEVO_LOG(streamfsclient_logger, info,
                 "Call Apply Client Id succeed for Client(" << client_->client_name_ << "). client_id="
                                                            << resp.lease.client_id
                                                            << ", lease_timeout=" << resp.lease.lease_length);
        client_->OnNewIDApplied(resp.lease, resp.master_addr);
        return false;
    }
    // Empty when no master answered or the attempt itself was refused by the queue, so there is no
    // address to log.
    if (apply->answered().empty()) {
        TEVO_LOG(streamfsclient_logger, warning, "Call Apply Client Id returns r=" << r << ".");
    } else {
        TEVO_LOG(streamfsclient_logger, warning,
                 "Call Apply Client Id returns r=" << r << ". master_addr=" << apply->answered());
    }
    return true;
}

bool Client::CoClientBackendWork::SendHeartBeat() {
    std::vector<uint32_t> fs_ids;
    fs_ids.reserve(client_->mounted_fs_.size());
    for (const auto& [id, fs] : client_->mounted_fs_) fs_ids.push_back(id);  // ascending
    std::map<uint32_t, uint64_t> versions;
    const int r = SendHeartBeatToMaster(fs_ids, versions);
    // Stopped meanwhile: the client may be gone.
    if (client_stop_->load(std::memory_order_acquire)) return false;
    if (r == 0) {
        heartbeat_failures_ = 0;
        client_->LeaseRefresh();
        CheckFSVer(versions);
        return true;
    }
    // Any count above zero makes the next heartbeat a broadcast to all masters.
    ++heartbeat_failures_;
    // Unreachable, or refused by our own full queue before any master was
    // asked: the lease decides.
    if (r == error::kErrorConnectFail || no_master_answered_) {
        if (!client_->IsHeartBeatExpired()) {
            TEVO_LOG(streamfsclient_logger, warning,
                     "SendHeartBeat got connecttion errors. master_addr=" << client_->master_addr_
                                                                          << (r == error::kErrorConnectFail
                                                                                  ? ""
                                                                                  : ", r=" + std::to_string(r)));
            // The lease still has time left, so the loop sleeps and then tries all masters.
            return true;
        }
        TEVO_LOG(streamfsclient_logger, fatal, "Renewal failed! Mark client to death.");
        Dead();
    }
    // A master did answer, but with an error: the client is dead at once, however much of the
    // lease remains.
    TEVO_LOG(streamfsclient_logger, fatal,
             "SendHeartBeat got an return r=" << r << ", mark client to death. master_addr=" << client_->master_addr_);
    Dead();
}

int Client::CoClientBackendWork::SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids,
                                                       std::map<uint32_t, uint64_t>& versions) {
    no_master_answered_ = false;
    // As long as the last heartbeat succeeded, only the current master is asked.
    if (heartbeat_failures_ == 0) {
        auto beat = std::make_shared<CoDealClientHeartbeat_Master>(client_->master_addr_, client_->lease_.client_id,
                                                                   fs_ids, versions);
        const int r = Call(std::shared_ptr<CoroutineBase>(beat));
        // Refused by the queue: the call never ran.
        no_master_answered_ = beat->state() != kFinished;
        return r;
    }
    TEVO_LOG(streamfsclient_logger, warning, "Sending heartbeat failed " << heartbeat_failures_ << " times. Use broadcast.");
    auto all = std::make_shared<CoSendHeartbeatParallel>(client_->lease_.client_id, client_->fs_masters_, fs_ids,
                                                         &versions);
    const int r = Call(std::shared_ptr<CoroutineBase>(all));
    KeepWhileCallsRun(all->collector());
    // Checked before the client's master address is written below.
    if (client_stop_->load(std::memory_order_acquire)) return r;
    if (all->answered().empty()) {
        no_master_answered_ = true;
        return r;
    }
    TEVO_LOG(streamfsclient_logger, info, "Found alived fsmaster. add= " << all->answered());
    // The master that answered becomes the current one; after a success the failure count returns
    // to 0 and the next heartbeat goes to it alone.
    client_->master_addr_ = all->answered();
    return r;
}

// A version that differs either way starts a refresh, without waiting for
// it; ids not mounted here are passed over.
void Client::CoClientBackendWork::CheckFSVer(std::map<uint32_t, uint64_t>& versions) {
    for (const auto& [id, version] : versions) {
        // The ids were gathered before the heartbeat suspended, so one may have been unmounted
        // since.
        std::shared_ptr<FileSystem> fs = client_->GetMountedFS(id);
        if (!fs) continue;
        const uint64_t local = fs->GetFsMapVersion();
        // A fetch in flight answers the newest map; a version it still
        // misses shows again at the next heartbeat.
        if (local == version || fs->MapUpdating()) continue;
        TEVO_LOG(streamfsclient_logger, info,
                 "Fsmap version " << version << " on fsmaster of fs:" << fs->fs_name_
                                  << " is inconsistent with local fsmap version " << local
                                  << ". Submit update map request.");
        (void)fs->SubmitUpdateMapAsync();
    }
}

// Must not return: SendHeartBeat has no return value after calling it, and the builtin at the end
// promises the compiler the same. The flags are set first, so they already show the death when the
// check fires.
void Client::CoClientBackendWork::Dead() {
    stop_ = true;
    client_->dead_.store(true, std::memory_order_release);
    TEVO_FATAL_CHECK(!"Streamfs Client lost heartbeat.");
    __builtin_unreachable();
}

void Client::CoClientBackendWork::ResetState() { client_->state_.exchange(kStateApplying); }

// --- the parallel attempts

CoApplyClientIDParallel::CoApplyClientIDParallel(const std::vector<std::string>& masters,
                                                 const std::string& client_name, ApplyIDResp* resp)
    : masters_(masters), client_name_(client_name), resp_(resp) {}

int CoApplyClientIDParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
    // Sized once, before pointers to the elements are handed to the calls; growing it later would
    // move the slots while calls still write to them.
    ctxs_.resize(masters_.size());
    std::vector<std::shared_ptr<CoDealApplyClientID_Master>> calls;
    for (size_t i = 0; i < masters_.size(); ++i) {
        ctxs_[i].master_addr = masters_[i];
        calls.push_back(std::make_shared<CoDealApplyClientID_Master>(masters_[i], client_name_, &ctxs_[i].lease));
    }
    size_t i = 0;
    // Kept in a member so that ApplyClientID can take it over for the calls that outlast this
    // coroutine.
    collector_ = Collector<size_t>::Create(self.lock());
    const int r = FirstMasterAnswer(collector_, calls, "DealApplyClientID", &i);
    // No call decided, so i means nothing here. answered_ stays empty, which is how the caller
    // sees that no master replied.
    if (r == error::kErrorConnectFail) return r;
    TEVO_LOG(streamfsclient_logger, debug,
             "Calling DealApplyClientID returns r=" << r << ". master_addr=" << ctxs_[i].master_addr);
    answered_ = ctxs_[i].master_addr;
    // The winner's address and lease are copied out on success only; late answers go to their own
    // slots and do not reach *resp_.
    if (r == 0 && resp_ != nullptr) *resp_ = ctxs_[i];
    return r;
}

CoSendHeartbeatParallel::CoSendHeartbeatParallel(uint64_t client_id, const std::vector<std::string>& masters,
                                                 const std::vector<uint32_t>& fs_ids,
                                                 std::map<uint32_t, uint64_t>* versions)
    : client_id_(client_id), masters_(masters), fs_ids_(fs_ids), versions_(versions) {}

int CoSendHeartbeatParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
    ctxs_.resize(masters_.size());
    std::vector<std::shared_ptr<CoDealClientHeartbeat_Master>> calls;
    for (size_t i = 0; i < masters_.size(); ++i) {
        ctxs_[i].master_addr = masters_[i];
        // Each master fills its own version map, so a late answer cannot mix with the winner's.
        calls.push_back(
            std::make_shared<CoDealClientHeartbeat_Master>(masters_[i], client_id_, fs_ids_, ctxs_[i].versions));
    }
    size_t i = 0;
    collector_ = Collector<size_t>::Create(self.lock());
    const int r = FirstMasterAnswer(collector_, calls, "DealClientHeartbeat", &i);
    if (r == error::kErrorConnectFail) return r;
    TEVO_LOG(streamfsclient_logger, debug,
             "Calling DealClientHeartbeat returns r=" << r << ". master_addr=" << ctxs_[i].master_addr);
    answered_ = ctxs_[i].master_addr;
    // On a master's error the caller's map is left as it was passed in.
    if (r == 0 && versions_ != nullptr) {
        versions_->clear();
        *versions_ = ctxs_[i].versions;
    }
    return r;
}

}  // namespace moruk::tevo::streamfs::client
