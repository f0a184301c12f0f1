#include "streamfs/client/coroutines/co_brpc_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brpc/errno.pb.h"
#include "common/coroutine/test_coroutine_env.h"
#include "common/error/error_code.h"
#include "fixtures/free_port.h"
#include "fixtures/log_capture.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/coroutines/call_test_util.h"
#include "streamfs/client/coroutines/streamfs_test_server.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::StackPool;
using common::coroutine::TestCoroutineEnv;
using streamfs::testing::StreamFsTestServer;
using testing::g_config;
using testing::g_samples;
using testing::g_samples_mu;
using testing::ReadTestConfig;
using testing::RunCall;
using testing::SampleCount;
using testing::CountLines;

// What the hooks of a probe call saw.
struct Probe {
    std::atomic<int> pre{0};
    std::atomic<int> set_request{0};
    std::atomic<int> deal{0};
    std::atomic<int> failed{0};
    std::vector<int> post;  // written on the environment's thread
};

template <typename Response>
int32_t ResponseR(const Response& resp) {
    if constexpr (requires { resp.r(); }) {
        return resp.r();
    } else if constexpr (requires { resp.response(); }) {
        return resp.response().r();
    } else {
        return resp.metainfo().r();
    }
}

// A call class of the frame that records its hooks and takes the peer's r.
template <auto Method>
class ProbeCall : public CoStreamFsClientBRPCCallBase<Method> {
    using Base = CoStreamFsClientBRPCCallBase<Method>;

public:
    using typename Base::Request;
    using typename Base::Response;

    ProbeCall(const std::string& addr, Probe* probe) : Base(addr), probe_(probe) {}

    void EnablePerf(const char* name) {
        this->perf_enabled_ = true;
        this->perf_name_ = name;
    }
    void SetTimeoutSeconds(int32_t s) { this->timeout_ = s; }
    const brpc::Controller& cntl() const { return this->cntl_; }
    using Base::CreateNewChanel;
    using Base::GetChannel;

protected:
    void PreEntry() override { ++probe_->pre; }
    void PostEntry(int r) override { probe_->post.push_back(r); }
    void SetRequestParam(Request*) override { ++probe_->set_request; }
    void DealRespons(Response* resp) override {
        ++probe_->deal;
        this->ret_ = ResponseR(*resp);
    }
    void OnBRPCFailed() override { ++probe_->failed; }

    Probe* probe_;
};

using InfoCall = ProbeCall<&::streamfs::ClientToFsMasterService_Stub::DealGetFSInfoRequest>;
using ListCall = ProbeCall<&::streamfs::ClientToMdsMetaService_Stub::DealListRequest>;

class StreamFsCallTest : public testing::CallTest {};

// --- outcomes -----------------------------------------------------------------

TEST_F(StreamFsCallTest, OutcomeTable) {
    StreamFsTestServer master_only;
    ASSERT_EQ(master_only.Start(/*serve_mds=*/false), 0);
    test::PortHolder unused(/*listen=*/false);
    const std::string no_listener = "127.0.0.1:" + std::to_string(unused.port);
    const std::string kSend = "Send BRPC Request failed! err=";
    const std::string kNoChannel = "Failed to get BRPC Channel for addr=";

    enum Via { kInfo, kList };
    struct Row {
        const char* what;
        Via via;
        std::string addr;
        StreamFsTestServer::Script script;
        uint64_t timeout_ms;  // of the channel, through the configuration
        int want;
        bool rpc_failed;  // OnBRPCFailed once and the error line
        bool no_channel;  // no RPC at all, the warning line
    };
    const Row rows[] = {
        {"r 0", kInfo, server_.addr(), {}, 10000, 0, false, false},
        {"r passed through", kInfo, server_.addr(), {.r = 12625}, 10000, 12625, false, false},
        {"negative r keeps its sign", kInfo, server_.addr(), {.r = -12625}, 10000, -12625, false,
         false},
        {"metadata server's r", kList, server_.addr(), {.r = 12607}, 10000, 12607, false, false},
        {"server fails with 1002", kInfo, server_.addr(), {.fail_code = brpc::ENOMETHOD}, 10000,
         error::kErrorBRPCNoMethod, true, false},
        {"server fails otherwise", kInfo, server_.addr(), {.fail_code = brpc::EINTERNAL}, 10000,
         error::kErrorConnectFail, true, false},
        // brpc answers an unknown service with ENOMETHOD, as an unknown method.
        {"unknown service", kList, master_only.addr(), {}, 10000, error::kErrorBRPCNoMethod, true,
         false},
        {"no listener", kInfo, no_listener, {}, 10000, error::kErrorConnectFail, true, false},
        {"reply past the timeout", kInfo, server_.addr(), {.delay_ms = 400}, 50,
         error::kErrorConnectFail, true, false},
        {"invalid UTF-8 in the reply", kInfo, server_.addr(), {.bad_utf8 = true}, 10000,
         error::kErrorConnectFail, true, false},
        {"invalid UTF-8 in a listing", kList, server_.addr(), {.bad_utf8 = true}, 10000,
         error::kErrorConnectFail, true, false},
        {"no channel", kInfo, "no-such-host.invalid:1", {}, 10000, error::kErrorConnectFail, false,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const char* method = row.via == kInfo ? "DealGetFSInfoRequest" : "DealListRequest";
        server_.SetScript(method, row.script);
        g_config.sfs_client_brpc_timeout_ms = row.timeout_ms;
        // Each row its own channel: a channel keeps the timeout it was made with.
        g_config.sfs_client_enable_brpc_channel_cache = false;
        const size_t samples_before = SampleCount();
        const size_t calls_before = server_.Calls(method);
        Probe probe;
        test::LogCapture log;
        std::shared_ptr<CoroutineBase> call;
        if (row.via == kInfo) {
            auto c = std::make_shared<InfoCall>(row.addr, &probe);
            c->EnablePerf("probe_lat");
            call = c;
        } else {
            auto c = std::make_shared<ListCall>(row.addr, &probe);
            c->EnablePerf("probe_lat");
            call = c;
        }
        EXPECT_EQ(RunCall(env_, call), row.want);
        env_.WaitIdle();
        EXPECT_EQ(probe.pre.load(), 1);
        ASSERT_EQ(probe.post.size(), 1u);
        EXPECT_EQ(probe.post[0], row.want);
        EXPECT_EQ(probe.failed.load(), row.rpc_failed ? 1 : 0);
        EXPECT_EQ(probe.deal.load(), row.rpc_failed || row.no_channel ? 0 : 1);
        EXPECT_EQ(probe.set_request.load(), row.no_channel ? 0 : 1);
        EXPECT_EQ(SampleCount(), samples_before + 1);
        EXPECT_EQ(CountLines(log, "common", 4, kSend), row.rpc_failed ? 1u : 0u) << log.Text();
        EXPECT_EQ(CountLines(log, "common", 3, kNoChannel + row.addr + "."),
                  row.no_channel ? 1u : 0u)
            << log.Text();
        if (row.addr == server_.addr() && row.script.delay_ms == 0) {
            EXPECT_EQ(server_.Calls(method), calls_before + 1);
        }
    }
    std::lock_guard<std::mutex> lk(g_samples_mu);
    for (const auto& [name, us] : g_samples) EXPECT_EQ(name, "probe_lat");
}

TEST_F(StreamFsCallTest, NoSampleWhileSwitchedOffAndQuietSilencesOnlyTheMissingChannel) {
    Probe probe;
    test::LogCapture log;
    auto call = std::make_shared<InfoCall>("no-such-host.invalid:1", &probe);
    call->set_quiet(true);
    EXPECT_EQ(RunCall(env_, call), error::kErrorConnectFail);
    EXPECT_EQ(SampleCount(), 0u);
    EXPECT_EQ(CountLines(log, "common", 3, "Failed to get BRPC Channel"), 0u);
    // The channel's own warning is not the frame's to silence.
    EXPECT_EQ(CountLines(log, "streamfsclient", 3,
                         "Init BRPC channel failed with r=-1. server_addr=no-such-host.invalid:1"),
              1u)
        << log.Text();
    // Switched on, the sample is taken on the calling thread's sink only.
    Probe elsewhere;
    auto on = std::make_shared<InfoCall>(server_.addr(), &elsewhere);
    on->EnablePerf("probe_lat");
    EXPECT_EQ(RunCall(env_, on), 0);
    EXPECT_EQ(SampleCount(), 1u);
}

// A channel whose completion runs inside CallMethod, on the calling thread.
class InlineChannel : public brpc::Channel {
public:
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override {
        static_cast<::streamfs::GetFSInfoResponse*>(response)->set_r(5);
        ++calls;
        done->Run();
    }
    std::atomic<int> calls{0};
};

class InlineCall : public InfoCall {
public:
    InlineCall(std::shared_ptr<InlineChannel> channel, Probe* probe)
        : InfoCall("inline", probe), channel_(std::move(channel)) {}

protected:
    std::shared_ptr<brpc::Channel> GetChannel(const std::string&) override { return channel_; }
    std::shared_ptr<InlineChannel> channel_;
};

TEST_F(StreamFsCallTest, CompletionInsideTheCallResumesOnce) {
    auto channel = std::make_shared<InlineChannel>();
    Probe probe;
    auto call = std::make_shared<InlineCall>(channel, &probe);
    std::atomic<int> ends{0};
    std::promise<int> result;
    ASSERT_EQ(env_.Spawn(call,
                         [&](CoroutineBase*, int r) {
                             ++ends;
                             result.set_value(r);
                         }),
              0);
    EXPECT_EQ(result.get_future().get(), 5);
    env_.WaitIdle();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(channel->calls.load(), 1);
    EXPECT_EQ(probe.deal.load(), 1);
    EXPECT_EQ(probe.post, std::vector<int>{5});
    EXPECT_EQ(call->state(), CoroutineBase::kFinished);
}

TEST_F(StreamFsCallTest, CallOutlivesItsCreatorsReferenceUntilItsBodyReturns) {
    server_.SetScript("DealGetFSInfoRequest", {.r = 3, .hold = true});
    Probe probe;
    std::weak_ptr<CoroutineBase> weak;
    std::promise<int> result;
    {
        auto call = std::make_shared<InfoCall>(server_.addr(), &probe);
        weak = call;
        ASSERT_EQ(env_.Spawn(call, [&](CoroutineBase*, int r) { result.set_value(r); }), 0);
    }
    server_.WaitHeld(1);
    env_.WaitIdle();
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(probe.post.empty());
    server_.ReleaseHeld();
    EXPECT_EQ(result.get_future().get(), 3);
    env_.WaitIdle();
    EXPECT_EQ(probe.post, std::vector<int>{3});
    // The call's completion closure holds the last reference and is freed on
    // the RPC library's thread just after it resumed the call: wait for that.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
}

TEST_F(StreamFsCallTest, LogIdsCountPerMethodFromZero) {
    using RenameDir = ProbeCall<&::streamfs::ClientToMdsMetaService_Stub::DealRenameDirRequest>;
    using DeleteDir = ProbeCall<&::streamfs::ClientToMdsMetaService_Stub::DealDeleteDirRequest>;
    Probe probe;
    auto a = std::make_shared<RenameDir>(server_.addr(), &probe);
    auto b = std::make_shared<RenameDir>(server_.addr(), &probe);
    auto c = std::make_shared<DeleteDir>(server_.addr(), &probe);
    EXPECT_EQ(a->log_id(), 0u);
    EXPECT_EQ(b->log_id(), 1u);
    EXPECT_EQ(c->log_id(), 0u);
    EXPECT_EQ(RunCall(env_, b), 0);
    auto records = server_.Records("DealRenameDirRequest");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].log_id, 1u);
}

TEST_F(StreamFsCallTest, PerCallTimeoutOverridesTheChannelsOnlyWhenSet) {
    g_config.sfs_client_brpc_timeout_ms = 7000;
    g_config.sfs_client_enable_brpc_channel_cache = false;
    Probe probe;
    auto set = std::make_shared<InfoCall>(server_.addr(), &probe);
    set->SetTimeoutSeconds(3);
    EXPECT_EQ(RunCall(env_, set), 0);
    EXPECT_EQ(set->cntl().timeout_ms(), 3000);
    for (int32_t unset : {-1, 0}) {
        auto call = std::make_shared<InfoCall>(server_.addr(), &probe);
        call->SetTimeoutSeconds(unset);
        EXPECT_EQ(RunCall(env_, call), 0);
        EXPECT_EQ(call->cntl().timeout_ms(), 7000) << unset;
    }
}

TEST_F(StreamFsCallTest, CallsRunOnPooledStacks) {
    Probe probe;
    EXPECT_EQ(RunCall(env_, std::make_shared<InfoCall>(server_.addr(), &probe)), 0);
    // The result is out before the body's stack is back: wait for that.
    env_.WaitIdle();
    const uint64_t mapped = StackPool::Default().mapped();
    for (int i = 0; i < 5; ++i) {
        auto call = std::make_shared<InfoCall>(server_.addr(), &probe);
        EXPECT_EQ(RunCall(env_, call), 0);
        env_.WaitIdle();
    }
    EXPECT_EQ(StackPool::Default().mapped(), mapped);
    EXPECT_GE(StackPool::Default().reused(), 5u);
}

// --- channels -----------------------------------------------------------------

// The channel hooks, called outside any coroutine.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_config = ChannelConfig{};
        SetChannelConfigSource(&ReadTestConfig);
        GetChanelCache().clear();
    }
    void TearDown() override {
        SetChannelConfigSource(nullptr);
        GetChanelCache().clear();
    }
    std::shared_ptr<brpc::Channel> Get(const std::string& addr) {
        return InfoCall(addr, &probe_).GetChannel(addr);
    }
    Probe probe_;
};

TEST_F(ChannelTest, OneChannelPerAddressWhileTheCacheIsOn) {
    test::LogCapture log;
    auto first = Get("127.0.0.1:1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Get("127.0.0.1:1"), first);
    EXPECT_NE(Get("127.0.0.1:2"), first);
    EXPECT_EQ(GetChanelCache().size(), 2u);
    EXPECT_EQ(GetChanelCache().at("127.0.0.1:1"), first);
    EXPECT_EQ(CountLines(log, "streamfsclient", 0, "Create new BRPC Channel. addr='127.0.0.1:1'"),
              1u);
    EXPECT_EQ(
        CountLines(log, "streamfsclient", 0, "BRPC Channel cache matched. addr='127.0.0.1:1'"),
        1u);
    // The defaults and the fixed options.
    const brpc::ChannelOptions& o = first->options();
    EXPECT_EQ(o.timeout_ms, 10000);
    EXPECT_EQ(o.connect_timeout_ms, 1000);
    EXPECT_EQ(o.max_retry, 0);
    EXPECT_EQ(static_cast<brpc::ProtocolType>(o.protocol), brpc::PROTOCOL_BAIDU_STD);
    EXPECT_EQ(static_cast<brpc::ConnectionType>(o.connection_type), brpc::CONNECTION_TYPE_SINGLE);
    EXPECT_TRUE(o.connection_group.empty());
    // A heartbeat cache of the thread's own, apart from the general one.
    EXPECT_NE(&GetHeartbeatChanelCache(), &GetChanelCache());
    EXPECT_TRUE(GetHeartbeatChanelCache().empty());
}

TEST_F(ChannelTest, CacheOffMakesAChannelPerCallAndLeavesTheCacheAlone) {
    auto cached = Get("127.0.0.1:1");
    g_config.sfs_client_enable_brpc_channel_cache = false;
    auto a = Get("127.0.0.1:1");
    auto b = Get("127.0.0.1:1");
    auto c = Get("127.0.0.1:3");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a, b);
    EXPECT_NE(a, cached);
    EXPECT_EQ(GetChanelCache().size(), 1u);
    EXPECT_EQ(GetChanelCache().at("127.0.0.1:1"), cached);
    // On again, the old entry serves.
    g_config.sfs_client_enable_brpc_channel_cache = true;
    EXPECT_EQ(Get("127.0.0.1:1"), cached);
}

TEST_F(ChannelTest, BadAddressCachesNothingAndIsTriedAgain) {
    test::LogCapture log;
    const std::string bad = "no-such-host.invalid:1";
    EXPECT_EQ(Get(bad), nullptr);
    EXPECT_EQ(Get(bad), nullptr);
    EXPECT_TRUE(GetChanelCache().empty());
    EXPECT_EQ(CountLines(log, "streamfsclient", 3,
                         "Init BRPC channel failed with r=-1. server_addr=" + bad),
              2u)
        << log.Text();
}

TEST_F(ChannelTest, TimeoutsFromTheConfigurationWithTheChunkMasterFallback) {
    auto* cc = store::cc::ChunkClientOptions::GetInstance();
    const int64_t saved = cc->cm_rpc_timeout_ms;
    struct Row {
        const char* what;
        uint64_t timeout, connect, retry;
        int64_t cm;
        int want_timeout, want_connect, want_retry;
    } rows[] = {
        {"configured", 2500, 300, 2, 10000, 2500, 300, 2},
        {"zero takes the chunk-master timeout", 0, 0, 0, 10000, 10000, 10000, 0},
        {"configured chunk-master timeout", 0, 0, 0, 4321, 4321, 4321, 0},
        {"low 32 bits", (1ull << 32) + 5, (1ull << 32) + 6, (1ull << 32) + 1, 10000, 5, 6, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_config.sfs_client_brpc_timeout_ms = row.timeout;
        g_config.sfs_client_brpc_connect_timeout_ms = row.connect;
        g_config.sfs_client_brpc_max_retry = row.retry;
        cc->cm_rpc_timeout_ms = row.cm;
        g_config.sfs_client_enable_brpc_channel_cache = false;
        auto ch = Get("127.0.0.1:1");
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->options().timeout_ms, row.want_timeout);
        EXPECT_EQ(ch->options().connect_timeout_ms, row.want_connect);
        EXPECT_EQ(ch->options().max_retry, row.want_retry);
    }
    cc->cm_rpc_timeout_ms = saved;
    // A cached channel keeps the timeout it was made with.
    g_config = ChannelConfig{};
    auto kept = Get("127.0.0.1:9");
    g_config.sfs_client_brpc_timeout_ms = 1;
    EXPECT_EQ(Get("127.0.0.1:9")->options().timeout_ms, 10000);
    EXPECT_EQ(kept->options().timeout_ms, 10000);
}

// A call class with a policy of its own, as the heartbeat has.
thread_local ChannelCache t_own_cache;
class OwnPolicyCall : public InfoCall {
public:
    using InfoCall::InfoCall;

protected:
    ChannelCache& ChanelCache() override { return t_own_cache; }
    int ReqTimeout() override { return 0; }  // passed on unchanged
    int ConnectTimeout() override { return 1234; }
    int MaxRetry() override { return 4; }
};

TEST_F(ChannelTest, HookOverridesGetTheirOwnCacheAndTimeouts) {
    Probe probe;
    auto own = OwnPolicyCall("127.0.0.1:1", &probe).GetChannel("127.0.0.1:1");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->options().timeout_ms, 0);
    EXPECT_EQ(own->options().connect_timeout_ms, 1234);
    EXPECT_EQ(own->options().max_retry, 4);
    EXPECT_EQ(t_own_cache.size(), 1u);
    EXPECT_TRUE(GetChanelCache().empty());
    auto general = Get("127.0.0.1:1");
    EXPECT_NE(general, own);
    EXPECT_EQ(general->options().timeout_ms, 10000);
    EXPECT_EQ(OwnPolicyCall("127.0.0.1:1", &probe).GetChannel("127.0.0.1:1"), own);
    t_own_cache.clear();
}

TEST_F(ChannelTest, AnIpAndAHostNameAreTwoEntries) {
    test::PortHolder port(/*listen=*/false);
    const std::string ip = "127.0.0.1:" + std::to_string(port.port);
    const std::string host = "localhost:" + std::to_string(port.port);
    auto a = Get(ip);
    auto b = Get(host);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(GetChanelCache().size(), 2u);
}

TEST_F(ChannelTest, AThreadsExitDropsItsCaches) {
    std::weak_ptr<brpc::Channel> general, heartbeat;
    std::thread t([&] {
        EXPECT_TRUE(GetChanelCache().empty());
        auto ch = Get("127.0.0.1:1");
        general = ch;
        auto hb = std::make_shared<brpc::Channel>();
        GetHeartbeatChanelCache()["127.0.0.1:1"] = hb;
        heartbeat = hb;
    });
    t.join();
    EXPECT_TRUE(general.expired());
    EXPECT_TRUE(heartbeat.expired());
    EXPECT_TRUE(GetChanelCache().empty());  // this thread's own, untouched
}

TEST_F(StreamFsCallTest, LibraryFailuresTheFrameReliesOn) {
    // A request timeout of 0 (the heartbeat's may be) is a deadline already
    // passed; an answer that does not parse fails only its own call.
    Probe probe;
    auto zero = std::make_shared<OwnPolicyCall>(server_.addr(), &probe);
    EXPECT_EQ(RunCall(env_, zero), error::kErrorConnectFail);
    EXPECT_EQ(zero->cntl().ErrorCode(), brpc::ERPCTIMEDOUT);
    server_.SetScript("DealGetFSInfoRequest", {.bad_utf8 = true});
    auto bad = std::make_shared<InfoCall>(server_.addr(), &probe);
    EXPECT_EQ(RunCall(env_, bad), error::kErrorConnectFail);
    EXPECT_EQ(bad->cntl().ErrorCode(), brpc::ERESPONSE);
    server_.SetScript("DealGetFSInfoRequest", {.r = 4});
    auto next = std::make_shared<InfoCall>(server_.addr(), &probe);
    EXPECT_EQ(RunCall(env_, next), 4);
}

TEST_F(StreamFsCallTest, CachedChannelServesLaterCallsAndOutlivesItsThreadsCacheInFlight) {
    Probe probe;
    EXPECT_EQ(RunCall(env_, std::make_shared<InfoCall>(server_.addr(), &probe)), 0);
    EXPECT_EQ(RunCall(env_, std::make_shared<InfoCall>(server_.addr(), &probe)), 0);
    std::promise<size_t> size;
    env_.Run([&] { size.set_value(GetChanelCache().size()); });
    EXPECT_EQ(size.get_future().get(), 1u);
    // A call in flight while its thread's cache lets the channel go.
    server_.SetScript("DealGetFSInfoRequest", {.r = 8, .hold = true});
    std::promise<int> result;
    ASSERT_EQ(env_.Spawn(std::make_shared<InfoCall>(server_.addr(), &probe),
                         [&](CoroutineBase*, int r) { result.set_value(r); }),
              0);
    server_.WaitHeld(1);
    env_.Run([] { GetChanelCache().clear(); });
    env_.WaitIdle();
    server_.ReleaseHeld();
    EXPECT_EQ(result.get_future().get(), 8);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
