/*
 * Sends requests to the chunk master over brpc and turns the outcome of each into one result: 0, a
 * connect failure, or the master's own code as a negative number. Init and SetCMCurMaster append
 * to the channel list and the address list in step, so cur_master_ picks the same master in both.
 * Synchronous requests go through CallSync and block; asynchronous ones go through CallAsync,
 * whose closure ends in a Handle function that runs the caller's callback. Those closures and the
 * ones of the ask broadcast are counted in calls_, which Shutdown waits on.
 */
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "brpc/callback.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/error/error_code.h"
#include "store/client/common/calls_in_flight.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

namespace {

constexpr int kWrongParameters = -error::kErrorWrongParameters;
constexpr int kConnectFail = -error::kErrorConnectFail;
constexpr int64_t kMaxRetry = 3;
constexpr int64_t kConnectTimeoutFactor = 3;
// Every call ends within the channel's time-out; Shutdown allows that twice.
constexpr int64_t kShutdownWaitFactor = 2;
// Used while rpc_timeout_ms_ is not positive, as before Init. The default time-out of 10000 ms
// times the factor above gives the same bound.
constexpr int64_t kShutdownWaitWithoutTimeoutMs = 20000;

using Stub = ::store::ChunkMasterService_Stub;

// The log id of the next master request from this thread.
thread_local uint64_t t_request_log_id = 0;

// Each thread counts from 0 on its own, so ids repeat across threads. The ask calls set no log id.
uint64_t NextLogId() { return t_request_log_id++; }

// A master's refusal as a result: a positive r (what masters send) negated,
// a negative one passed as it is, so no refusal ever reads as success. Codes
// of both sets (common 122xx, store::ErrorCode 22xx) pass untranslated.
int MasterResult(int32_t r) { return r > 0 ? -r : r; }

// brpc takes these times as 32-bit values. A time-out of 1000000000 ms gives a connect time-out of
// 3000000000, which is cut to 2147483647; a bare cast would make it negative.
int32_t OptionMs(int64_t ms) {
    return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// Runs a done closure, then takes it off the calls in flight.
class TrackedDone : public google::protobuf::Closure {
public:
    TrackedDone(std::shared_ptr<CallsInFlight> calls, google::protobuf::Closure* inner)
        : calls_(std::move(calls)), inner_(inner) {
        // Counted before the RPC is issued, so a closure that runs at once cannot take the count
        // below zero, and Shutdown cannot miss the call.
        calls_->Add();
    }
    void Run() override {
        // The callback runs inside inner_, so the count drops only after it has returned, and a
        // Shutdown that sees zero knows no callback is still running. A callback that calls
        // Shutdown itself would wait out the whole bound, since its own call is still counted.
        inner_->Run();
        calls_->Done();
        delete this;
    }

private:
    // Shared ownership keeps the counter alive for Done even when the client is destroyed first.
    std::shared_ptr<CallsInFlight> calls_;
    google::protobuf::Closure* inner_;
};

// The result of an answered or failed master call, logged with the name of
// the function that expands it (the log prefix carries __func__).
#define TEVO_CM_RESULT_(rc, failed, error_text, r, fail_text, refuse_text)            \
    do {                                                                                \
        if (failed) {                                                                   \
            TEVO_LOG(chunkclient_logger, warning, fail_text << (error_text));           \
            rc = kConnectFail;                                                          \
        } else if ((r) != 0) {                                                          \
            rc = MasterResult(r);                                                       \
            TEVO_LOG(chunkclient_logger, warning, refuse_text << rc);                   \
        } else {                                                                        \
            rc = 0;                                                                     \
        }                                                                               \
    } while (0)

// Common tail of the asynchronous requests. The response code is read only when the RPC succeeded,
// the error text only when it failed. The callback runs in both cases; afterwards the controller
// is freed, but not the response, which belongs to the caller.
#define TEVO_CM_COMPLETE_(cntl, rsp, cb, arg, fail_text, refuse_text)                   \
    do {                                                                                \
        int rc = 0;                                                                     \
        const bool failed = (cntl)->Failed();                                           \
        TEVO_CM_RESULT_(rc, failed, (failed ? (cntl)->ErrorText() : std::string()),     \
                        (failed ? 0 : (rsp)->r()), fail_text, refuse_text);             \
        (cb)(rc, rsp, arg);                                                             \
        delete (cntl);                                                                  \
    } while (0)

// Touches only its arguments, never the client, because it runs on an RPC thread. The next four
// handlers follow the same pattern and differ in response type, callback type and log text.
void HandleListPool(brpc::Controller* cntl, ::store::PoolListResponse* rsp,
                    ListPoolsInfoCallback cb, void* arg) {
    TEVO_CM_COMPLETE_(cntl, rsp, cb, arg,
                      "cm_clientimpl_listpoolinfo :Fail to send PoolListRequest, ",
                      "cm_clientimpl_listpoolinfo :listpoolinfo failed, errorcode= ");
}

void HandleGetPoolsCap(brpc::Controller* cntl, ::store::PoolCapacityResponse* rsp,
                       GetPoolsCapCallback cb, void* arg) {
    TEVO_CM_COMPLETE_(cntl, rsp, cb, arg, "Fail to send PoolCapacityRequest, ",
                      "get pools capacity info failed, ret=");
}

void HandleAllocChunk(brpc::Controller* cntl, ::store::ChunkAllocResponse* rsp,
                      AllocChunkCallback cb, void* arg) {
    TEVO_CM_COMPLETE_(cntl, rsp, cb, arg,
                      "cm_clientimpl_allocchunk :Fail to send ChunkAllocRequest, ",
                      "cm_clientimpl_allocchunk :allocchunk failed, errorcode= ");
}

void HandleGetCDMap(brpc::Controller* cntl, ::store::ChunkDistributionMapResponse* rsp,
                    GetCDMAPCallback cb, void* arg) {
    TEVO_CM_COMPLETE_(cntl, rsp, cb, arg, "cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ",
                      "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ");
}

void HandleGetClusterInfo(brpc::Controller* cntl, ::store::ClusterInfoResponse* rsp,
                          GetClusterInfoCallback cb, void* arg) {
    TEVO_CM_COMPLETE_(cntl, rsp, cb, arg, "Fail to send ClusterInfoRequest, ",
                      "get cluster info failed, ret=");
}

// A broadcast answer: only a successful one reaches the callback, which then owns it.
void HandleAskMaster(::store::AskChunkMasterResponse* rsp, brpc::Controller* cntl,
                     std::string addr, AskChunkMasterCallback cb) {
    // Failed is tested first, so success is read only from an answer that arrived. Otherwise the
    // response is freed here, because no callback will take it.
    if (cntl->Failed() || !rsp->success()) {
        delete rsp;
    } else {
        cb(rsp, addr);
    }
    delete cntl;
}

}  // namespace

CMhannel::CMhannel() = default;
CMhannel::~CMhannel() {
    // The stub keeps a plain pointer to the channel, so it must not outlive it.
    stub.reset();
    channel.reset();
}

ChunkMasterClient::ChunkMasterClient() : calls_(std::make_shared<CallsInFlight>()) {}

ChunkMasterClient::~ChunkMasterClient() {
    channel_options_.reset();
    cm_channels_.clear();  // each record: stub, then channel
    cm_addr_list_.clear();
    cm_channel_map_.clear();
}

// Returns a channel with its stub or nothing, so callers never hold half a record. With null
// options brpc uses its defaults.
std::unique_ptr<CMhannel> ChunkMasterClient::NewChannel(const std::string& addr,
                                                        const brpc::ChannelOptions* options) {
    auto record = std::make_unique<CMhannel>();
    record->channel = std::make_unique<brpc::Channel>();
    // One server's "host:port": the single-address form, so a naming URL is
    // refused rather than taken for a list of masters.
    if (record->channel->Init(addr.c_str(), options) != 0) {
        TEVO_LOG(chunkclient_logger, warning,
                 "cm_clientimpl_init : chunkmasterclientimpl init failed");
        return nullptr;
    }
    record->stub = std::make_unique<Stub>(record->channel.get());
    return record;
}

// The empty list is rejected before the initialised flag is looked at, so such a call fails even
// on an initialised client. The rest builds all channels in a local list first and then stores
// them, with no failure return in the second half.
int ChunkMasterClient::Init(ChunkClientOptions* ccoptions) {
    TEVO_CHECK(ccoptions != nullptr);
    if (ccoptions->cm_addr_list.empty()) {
        TEVO_LOG(chunkclient_logger, error, "empty master list");
        return kWrongParameters;
    }
    std::lock_guard<std::mutex> guard(init_mutex_);
    if (inited_) {
        TEVO_LOG(chunkclient_logger, info, "cm_clientimpl already init ");
        return 0;
    }
    const std::vector<std::string>& masters = ccoptions->cm_addr_list;
    TEVO_LOG(chunkclient_logger, debug,
             "cm_clientimpl_init, master_list.size= " << masters.size());
    const int64_t rpc_timeout_ms = ccoptions->cm_rpc_timeout_ms;
    // The default of 10000 ms gives 30000 ms to connect. The members keep these 64-bit values;
    // only the copies for brpc are cut to 32 bits.
    const int64_t connect_timeout_ms = kConnectTimeoutFactor * rpc_timeout_ms;
    auto options = std::make_unique<brpc::ChannelOptions>();
    options->protocol = "baidu_std";
    options->connect_timeout_ms = OptionMs(connect_timeout_ms);
    options->timeout_ms = OptionMs(rpc_timeout_ms);
    options->max_retry = static_cast<int32_t>(kMaxRetry);

    // Every channel first: an address enters the lists only with its channel,
    // and a refused one leaves the client as it was.
    std::vector<std::unique_ptr<CMhannel>> made;
    made.reserve(masters.size());
    for (const std::string& addr : masters) {
        std::unique_ptr<CMhannel> record = NewChannel(addr, options.get());
        if (record == nullptr) return kConnectFail;
        made.push_back(std::move(record));
    }
    rpc_timeout_ms_ = rpc_timeout_ms;
    connect_timeout_ms_ = connect_timeout_ms;
    max_retry_ = kMaxRetry;
    channel_options_ = std::move(options);
    // Both lists grow by one per entry, which keeps their indexes aligned. Configured masters a,
    // b, a give three channels and three addresses but two map keys, and key a ends up at the
    // third channel.
    for (size_t i = 0; i < masters.size(); ++i) {
        // The raw pointer must be taken before the move on the next line empties made[i].
        cm_channel_map_[masters[i]] = made[i].get();
        cm_channels_.push_back(std::move(made[i]));
        cm_addr_list_.push_back(masters[i]);
    }
    inited_ = true;
    return 0;
}

// The search stops at the first match, so a repeated address resolves to its earliest entry. An
// unknown address is appended to the map and both lists; with two masters listed it becomes index
// 2, and the earlier indexes stay valid.
bool ChunkMasterClient::SetCMCurMaster(const std::string& addr) {
    if (cur_master_ < cm_addr_list_.size() && cm_addr_list_[cur_master_] != addr) {
        TEVO_LOG(chunkclient_logger, info, " chunkmaster addr update, new_addr=" << addr);
    }
    for (size_t i = 0; i < cm_addr_list_.size(); ++i) {
        if (cm_addr_list_[i] == addr) {
            cur_master_ = static_cast<uint32_t>(i);
            return true;
        }
    }
    // Reuses the options Init stored, so a master learnt later gets the same time-outs and retries
    // as the configured ones.
    std::unique_ptr<CMhannel> record = NewChannel(addr, channel_options_.get());
    if (record == nullptr) return false;
    cm_channel_map_[addr] = record.get();
    cm_channels_.push_back(std::move(record));
    cm_addr_list_.push_back(addr);
    cur_master_ = static_cast<uint32_t>(cm_addr_list_.size() - 1);
    return true;
}

// Walks the map, so each distinct address is asked at most once, in byte order and not in
// configured order: b10 comes before b2. Unreachable masters are waited for one after another, so
// their time-outs add up. If none answers success, cur_master_ keeps its value.
void ChunkMasterClient::AskChunkMasterSync() {
    for (const auto& [addr, record] : cm_channel_map_) {
        ::store::AskChunkMasterRequest req;
        ::store::AskChunkMasterResponse rsp;
        brpc::Controller cntl;
        // A null done makes the brpc call synchronous, which is why request, response and
        // controller can live on the stack.
        record->stub->DealAskRequest(&cntl, &req, &rsp, nullptr);
        if (!cntl.Failed() && rsp.success()) {
            TEVO_LOG(chunkclient_logger, info, " Leader ChunkMaster Address=" << addr);
            // Every map key is also in cm_addr_list_, so this only sets the index and adds nothing
            // to the map being walked.
            SetCMCurMaster(addr);
            return;
        }
        TEVO_LOG(chunkclient_logger, info,
                 " Ask leader Failed, Reason=" << (cntl.Failed() ? cntl.ErrorText() : std::string())
                                               << " address=" << addr);
    }
    TEVO_LOG(chunkclient_logger, warning, " No leader ChunkMaster Found");
}

// Leaves the current master alone; choosing one is up to the callback. Each master gets its own
// copy of cb, and answers may arrive on several RPC threads at once, so state that cb shares needs
// its own protection. Without a successful answer cb does not run.
void ChunkMasterClient::AskChunkMaster(AskChunkMasterCallback cb) {
    for (const auto& [addr, record] : cm_channel_map_) {
        auto* rsp = new ::store::AskChunkMasterResponse();
        auto* cntl = new brpc::Controller();
        google::protobuf::Closure* done =
            Tracked(brpc::NewCallback(&HandleAskMaster, rsp, cntl, std::string(addr), cb));
        ::store::AskChunkMasterRequest req;
        // brpc serialises the request before this call returns, so the local req may go out of
        // scope while the RPC is still running.
        record->stub->DealAskRequest(cntl, &req, rsp, done);
    }
}

// An identity, valid because addresses and channels are appended in pairs.
int ChunkMasterClient::GetCMChannel_(int i) { return i; }

// The negative test comes before the cast, which would turn -1 into a huge index. The returned
// reference can point into the address list, whose entries may move when SetCMCurMaster adds a
// master, so copy the string if it must last.
const std::string& ChunkMasterClient::GetCMChannelFIP(int i) {
    static const std::string kNone;
    if (i < 0 || static_cast<size_t>(i) >= cm_addr_list_.size()) return kNone;
    return cm_addr_list_[static_cast<size_t>(i)];
}

// Holds init_mutex_ for the whole wait, so a concurrent Init blocks until it ends. A time-out of
// 10000 ms gives a wait of up to 20000 ms. Calls left after that are logged, not cancelled, and
// the result is still 0.
int ChunkMasterClient::Shutdown() {
    std::lock_guard<std::mutex> guard(init_mutex_);
    inited_ = false;
    const int64_t bound_ms = rpc_timeout_ms_ > 0 ? kShutdownWaitFactor * rpc_timeout_ms_
                                                 : kShutdownWaitWithoutTimeoutMs;
    if (!calls_->WaitIdle(std::chrono::milliseconds(bound_ms))) {
        TEVO_LOG(chunkclient_logger, warning,
                 " shutdown: " << calls_->Count() << " chunk master calls still in flight after "
                               << bound_ms << " ms");
    }
    return 0;
}

const CMhannel* ChunkMasterClient::ChannelAt(size_t i) const {
    return i < cm_channels_.size() ? cm_channels_[i].get() : nullptr;
}

// Uses find because the index operator would insert a null record for an unknown address.
const CMhannel* ChunkMasterClient::ChannelOf(const std::string& addr) const {
    auto it = cm_channel_map_.find(addr);
    return it == cm_channel_map_.end() ? nullptr : it->second;
}

std::vector<std::string> ChunkMasterClient::ChannelMapAddresses() const {
    std::vector<std::string> out;
    out.reserve(cm_channel_map_.size());
    for (const auto& entry : cm_channel_map_) out.push_back(entry.first);
    return out;
}

size_t ChunkMasterClient::calls_in_flight() const { return calls_->Count(); }

// On a client without channels the index is 0 and the list empty, so this gives null and requests
// report the connect failure instead of dereferencing.
CMhannel* ChunkMasterClient::CurrentChannel() {
    const size_t i = static_cast<size_t>(GetCMChannel_(static_cast<int>(cur_master_)));
    return i < cm_channels_.size() ? cm_channels_[i].get() : nullptr;
}

// The count rises here, so the closure must be handed to an RPC: one that never runs would keep
// Shutdown waiting for its full bound.
google::protobuf::Closure* ChunkMasterClient::Tracked(google::protobuf::Closure* done) {
    return new TrackedDone(calls_, done);
}

// True means that the master answered, not that it agreed, so callers still check r in the
// response. The error text is written only on failure. The template can be defined in this source
// file because its uses are all here.
template <class Req, class Rsp>
bool ChunkMasterClient::CallSync(Method<Req, Rsp> method, const Req& req, Rsp* rsp,
                                 std::string* error) {
    CMhannel* record = CurrentChannel();
    if (record == nullptr) {
        *error = "no channel for chunk master index " + std::to_string(cur_master_);
        return false;
    }
    brpc::Controller cntl;
    cntl.set_log_id(NextLogId());
    (record->stub.get()->*method)(&cntl, &req, rsp, nullptr);
    if (!cntl.Failed()) return true;
    *error = cntl.ErrorText();
    return false;
}

template <class Req, class Rsp, class Cb>
void ChunkMasterClient::CallAsync(const char* op, Method<Req, Rsp> method, const Req& req,
                                  Rsp* rsp, Completion<Rsp, Cb> completion, Cb cb, void* arg) {
    CMhannel* record = CurrentChannel();
    // Here cb runs on the calling thread before CallAsync returns and outside the in-flight count,
    // so the caller must not hold a lock that cb takes.
    if (record == nullptr) {
        TEVO_LOG(chunkclient_logger, warning,
                 op << ": no channel for chunk master index " << cur_master_ << ", not sent");
        cb(kConnectFail, rsp, arg);
        return;
    }
    // The completion handler frees this controller. The closure may run before the stub call below
    // returns, so neither cntl nor rsp may be touched after that call.
    auto* cntl = new brpc::Controller();
    cntl->set_log_id(NextLogId());
    google::protobuf::Closure* done =
        Tracked(brpc::NewCallback(completion, cntl, rsp, std::move(cb), arg));
    (record->stub.get()->*method)(cntl, &req, rsp, done);
}

int ChunkMasterClient::ListPoolsInfo(::store::PoolListResponse* rsp) {
    TEVO_CHECK(rsp != nullptr);
    ::store::PoolListRequest req;
    std::string error;
    const bool failed = !CallSync(&Stub::DealPoolListRequest, req, rsp, &error);
    int rc = 0;
    // A master's r of 12305 becomes -12305, -7 stays -7, and a failed call becomes kConnectFail
    // whatever the response holds.
    TEVO_CM_RESULT_(rc, failed, error, (failed ? 0 : rsp->r()),
                    "cm_clientimpl_listpool :Fail to send PoolListRequest ",
                    "cm_clientimpl_listpool :listpool failed, errorcode= ");
    return rc;
}

// The returned 0 says nothing about the outcome; even a missing channel is reported through cb.
// The response must stay alive until cb has run.
int ChunkMasterClient::AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb,
                                        void* arg) {
    TEVO_CHECK(rsp != nullptr);
    ::store::PoolListRequest req;
    CallAsync("AioListPoolsInfo", &Stub::DealPoolListRequest, req, rsp, &HandleListPool,
              std::move(cb), arg);
    return 0;
}

// Handles the outcome by hand where the other synchronous requests use TEVO_CM_RESULT_, since that
// macro would log a refusal.
int ChunkMasterClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids,
                                       ::store::PoolCapacityResponse* rsp) {
    TEVO_CHECK(rsp != nullptr);
    ::store::PoolCapacityRequest req;
    for (uint32_t id : pool_ids) req.add_pool_ids(id);
    std::string error;
    if (!CallSync(&Stub::DealPoolCapRequest, req, rsp, &error)) {
        TEVO_LOG(chunkclient_logger, warning, "Fail to send GetCapicityInfo, " << error);
        return kConnectFail;
    }
    // A refusal is the caller's to log.
    return rsp->r() != 0 ? MasterResult(rsp->r()) : 0;
}

// Unlike the synchronous form, a refusal is logged here, by HandleGetPoolsCap.
int ChunkMasterClient::AioGetPoolsCap(const std::vector<uint32_t>& pool_ids,
                                      ::store::PoolCapacityResponse* rsp, GetPoolsCapCallback cb,
                                      void* arg) {
    TEVO_CHECK(rsp != nullptr);
    ::store::PoolCapacityRequest req;
    for (uint32_t id : pool_ids) req.add_pool_ids(id);
    CallAsync("AioGetPoolsCap", &Stub::DealPoolCapRequest, req, rsp, &HandleGetPoolsCap,
              std::move(cb), arg);
    return 0;
}

int ChunkMasterClient::AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                                  ::store::ChunkAllocResponse* rsp) {
    TEVO_CHECK(rsp != nullptr);
    ::store::ChunkAllocRequest req;
    req.set_pool_cdmap_ver(cdmap_ver);
    req.set_pool_id(pool_id);
    req.set_chunk_cnt(chunk_cnt);
    std::string error;
    const bool failed = !CallSync(&Stub::DealChunkAllocRequest, req, rsp, &error);
    int rc = 0;
    TEVO_CM_RESULT_(rc, failed, error, (failed ? 0 : rsp->r()),
                    "cm_clientimpl_alloc_chunk :Fail to send ChunkAllocRequest ",
                    "cm_clientimpl_alloc_chunk :allockchunk failed, errorcode= ");
    return rc;
}

int ChunkMasterClient::AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                                     ::store::ChunkAllocResponse* rsp, AllocChunkCallback cb,
                                     void* arg) {
    TEVO_CHECK(rsp != nullptr);
    ::store::ChunkAllocRequest req;
    req.set_pool_cdmap_ver(cdmap_ver);
    req.set_pool_id(pool_id);
    req.set_chunk_cnt(chunk_cnt);
    CallAsync("AioAllocChunk", &Stub::DealChunkAllocRequest, req, rsp, &HandleAllocChunk,
              std::move(cb), arg);
    return 0;
}

int ChunkMasterClient::GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id,
                                ::store::ChunkDistributionMapResponse* rsp) {
    TEVO_CHECK(rsp != nullptr);
    ::store::ChunkDistributionMapRequest req;
    // The caller's version is sent, so unlike with AioGetCDMAP the answer need not be the whole
    // map.
    req.set_pool_cdmap_ver(cdmap_ver);
    req.set_pool_id(pool_id);
    std::string error;
    const bool failed = !CallSync(&Stub::DealChunkDistributionMapRequest, req, rsp, &error);
    int rc = 0;
    TEVO_CM_RESULT_(rc, failed, error, (failed ? 0 : rsp->r()),
                    "cm_clientimpl_getcdmap :Fail to send ChunkDistributionMapRequest ",
                    "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ");
    return rc;
}

int ChunkMasterClient::AioGetCDMAP(uint64_t /*cdmap_ver*/, uint32_t pool_id,
                                   ::store::ChunkDistributionMapResponse* rsp, GetCDMAPCallback cb,
                                   void* arg) {
    TEVO_CHECK(rsp != nullptr);
    // The whole map every time: the client installs what comes back as the
    // pool's entire map, so a delta from the version it holds would lose groups.
    ::store::ChunkDistributionMapRequest req;
    // Only the pool id is set; the version field keeps its protobuf default, which asks for the
    // whole map.
    req.set_pool_id(pool_id);
    CallAsync("AioGetCDMAP", &Stub::DealChunkDistributionMapRequest, req, rsp, &HandleGetCDMap,
              std::move(cb), arg);
    return 0;
}

// Has no synchronous counterpart, so the result reaches the caller only through cb.
int ChunkMasterClient::AioGetClusterInfo(::store::ClusterInfoResponse* rsp,
                                         GetClusterInfoCallback cb, void* arg) {
    TEVO_CHECK(rsp != nullptr);
    ::store::ClusterInfoRequest req;
    CallAsync("AioGetClusterInfo", &Stub::DealClusterInfoRequest, req, rsp,
              &HandleGetClusterInfo, std::move(cb), arg);
    return 0;
}

#undef TEVO_CM_COMPLETE_
#undef TEVO_CM_RESULT_

}  // namespace moruk::tevo::store::cc
