// The generated chunk master and chunk server services: their prototypes by
// method, the base class's answer for every rpc an implementation leaves
// out (directly and behind a server of the RPC library), and stubs that
// hand calls to their channel without owning it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "brpc/server.h"
#include "butil/errno.h"
#include "proto_checks.h"
#include "store/store_proto.h"

namespace {

using namespace moruk::tevo::test;
namespace pb = google::protobuf;

// The pointers are the shared default instances, which the generated code owns for the life of the
// process. Nothing here is freed, and the checks compare addresses rather than contents.
struct Prototypes {
    const char* method;
    const pb::Message* request;
    const pb::Message* response;
};

// The request and response of every rpc by its 0-based index, from the
// services' tables rather than from the descriptors.
const std::vector<Prototypes>& MasterMethods() {
    // Row order is part of the check: row i must describe method(i), so DealBatchBootstrap is 0
    // and DealAskRequest is 10. A row added or moved out of step with the service declaration
    // fails every comparison from that place on. The table is built at the first call, so no
    // default instance is asked for during static initialization.
    static const std::vector<Prototypes> methods = {
        {"DealBatchBootstrap", &store::BatchBootstrapRequest::default_instance(),
         &store::BatchBootstrapAck::default_instance()},
        {"DealBatchHeartbeat", &store::BatchHeartbeatRequest::default_instance(),
         &store::BatchHeartbeatAck::default_instance()},
        {"DealBatchRegister", &store::BatchRegisterDiskRequest::default_instance(),
         &store::BatchRegisterDiskAck::default_instance()},
        {"DealChunkMasterAgentRequest", &store::ChunkMasterAgentRequest::default_instance(),
         &store::ChunkMasterAgentResponse::default_instance()},
        {"DealScrubResultPushRequest", &store::ScrubResultPushRequest::default_instance(),
         &store::ScrubResultPushResponse::default_instance()},
        {"DealChunkAllocRequest", &store::ChunkAllocRequest::default_instance(),
         &store::ChunkAllocResponse::default_instance()},
        {"DealPoolListRequest", &store::PoolListRequest::default_instance(),
         &store::PoolListResponse::default_instance()},
        {"DealChunkDistributionMapRequest", &store::ChunkDistributionMapRequest::default_instance(),
         &store::ChunkDistributionMapResponse::default_instance()},
        {"DealPoolCapRequest", &store::PoolCapacityRequest::default_instance(),
         &store::PoolCapacityResponse::default_instance()},
        {"DealClusterInfoRequest", &store::ClusterInfoRequest::default_instance(),
         &store::ClusterInfoResponse::default_instance()},
        {"DealAskRequest", &store::AskChunkMasterRequest::default_instance(),
         &store::AskChunkMasterResponse::default_instance()},
        {"DealInfoCountRequest", &store::ChunkMasterInfoCountRequest::default_instance(),
         &store::ChunkMasterInfoCountResponse::default_instance()},
        {"DealSmartInfoCountRequest", &store::SmartInfoCountRequest::default_instance(),
         &store::SmartInfoCountResponse::default_instance()},
        {"DealConnectionInfosRequest", &store::ConnectionInfosRequest::default_instance(),
         &store::ConnectionInfosResponse::default_instance()},
        {"DealVDisksCheckDownRequest", &store::VDisksCheckDownRequest::default_instance(),
         &store::VDisksCheckDownResponse::default_instance()},
    };
    return methods;
}

const std::vector<Prototypes>& ServerMethods() {
    // Eleven rows, so the valid indexes are 0 to 10. The death test below relies on 11 being the
    // first index outside this range.
    static const std::vector<Prototypes> methods = {
        {"DealChunkIORequest", &store::ChunkIORequest::default_instance(),
         &store::ChunkIOResponse::default_instance()},
        {"DealDupChunkRequest", &store::DupChunkRequest::default_instance(),
         &store::DupChunkResponse::default_instance()},
        {"DealPasteChunkRequest", &store::PasteChunkRequest::default_instance(),
         &store::PasteChunkResponse::default_instance()},
        {"DealListChunkRequest", &store::ListChunkRequest::default_instance(),
         &store::ListChunkResponse::default_instance()},
        {"DealECSubWriteRequest", &store::ECSubWriteRequest::default_instance(),
         &store::ECSubWriteResponse::default_instance()},
        {"DealECSubReadRequest", &store::ECSubReadRequest::default_instance(),
         &store::ECSubReadResponse::default_instance()},
        {"DealRecovFinishRequest", &store::RecovFinishRequest::default_instance(),
         &store::RecovFinishResponse::default_instance()},
        {"DealAdminCommand", &store::AdminCmdRequest::default_instance(),
         &store::AdminCmdResponse::default_instance()},
        {"DealCreateWalPartition", &store::CreatePartitionRequest::default_instance(),
         &store::CreatePartitionResponse::default_instance()},
        {"DealCreateDataDevice", &store::CreateDataDeviceRequest::default_instance(),
         &store::CreateDataDeviceResponse::default_instance()},
        {"DealCalcChkSumRequest", &store::CalcChkSumRequest::default_instance(),
         &store::CalcChkSumResponse::default_instance()},
    };
    return methods;
}

template <class Service>
void ExpectPrototypes(const std::vector<Prototypes>& want) {
    // The descriptor is static, but the prototype getters are virtual members and need an object
    // to be called on.
    BareService<Service> service;
    const pb::ServiceDescriptor* d = Service::descriptor();
    // The sizes must agree before the loop, since want[i] is not bounds-checked. A failure here
    // leaves only this helper, so the calling test still goes on to its next service.
    ASSERT_EQ(d->method_count(), static_cast<int>(want.size()));
    for (int i = 0; i < d->method_count(); ++i) {
        SCOPED_TRACE(want[i].method);
        EXPECT_EQ(d->method(i)->name(), want[i].method);
        // Comparing addresses proves the type as well as the identity. Two empty messages of
        // different types would both encode to nothing and look alike by content.
        EXPECT_EQ(&service.GetRequestPrototype(d->method(i)), want[i].request);
        EXPECT_EQ(&service.GetResponsePrototype(d->method(i)), want[i].response);
    }
}

TEST(StoreService, PrototypesByMethodIndex) {
    ExpectPrototypes<store::ChunkMasterService>(MasterMethods());
    ExpectPrototypes<store::ChunkServerService>(ServerMethods());

    BareService<store::ChunkMasterService> master;
    const pb::ServiceDescriptor* d = store::ChunkMasterService::descriptor();
    // A lookup by name must end at the same rows as the lookup by index: DealAskRequest is row 10
    // and DealVDisksCheckDownRequest row 14, the last one.
    EXPECT_EQ(&master.GetRequestPrototype(d->FindMethodByName("DealAskRequest")),
              &store::AskChunkMasterRequest::default_instance());
    EXPECT_EQ(&master.GetResponsePrototype(d->FindMethodByName("DealVDisksCheckDownRequest")),
              &store::VDisksCheckDownResponse::default_instance());
    EXPECT_EQ(master.GetDescriptor(), d);
    // The master service and CDMapInfo are declared in one proto file, so both descriptors must
    // lead to the same file object.
    EXPECT_EQ(d->file(), store::CDMapInfo::descriptor()->file());
}

TEST(StoreService, UnimplementedRpcsFailAndRunDoneOnce) {
    ExpectGeneratedBaseAnswers<store::ChunkMasterService>();
    ExpectGeneratedBaseAnswers<store::ChunkServerService>();

    // Called by name, as a holder of the service class would.
    BareService<store::ChunkServerService> server;
    RecordingController controller;
    CountingClosure done;
    store::ChunkIORequest request;
    store::ChunkIOResponse response;
    // This calls the virtual method directly, with no channel or server between, so the text
    // arrives in the controller exactly as the base class wrote it. The server tests below have to
    // allow for text added around it.
    server.DealChunkIORequest(&controller, &request, &response, &done);
    EXPECT_EQ(controller.reason, "Method DealChunkIORequest() not implemented.");
    // The base method completes the call itself. A caller that also ran done after a failed call
    // would complete it twice.
    EXPECT_EQ(done.runs, 1);
}

TEST(StoreService, StubsHandEveryCallToTheirChannel) {
    ExpectStubPassesCallsThrough<store::ChunkMasterService>();
    ExpectStubPassesCallsThrough<store::ChunkServerService>();
}

// A channel that says when it is deleted.
class TrackedChannel : public RecordingChannel {
public:
    // The flag belongs to the caller and must outlive the channel, because the destructor writes
    // through this pointer.
    explicit TrackedChannel(bool* deleted) : deleted_(deleted) {}
    ~TrackedChannel() override { *deleted_ = true; }

private:
    bool* deleted_;
};

TEST(StoreService, StubOwnsItsChannelOnlyWhenToldTo) {
    bool deleted = false;
    // One channel passes through three stubs in turn. The first two must leave it alive, and the
    // third takes ownership and frees it, so the owning stub has to come last and the test has no
    // delete of its own.
    auto* channel = new TrackedChannel(&deleted);
    {
        store::ChunkServerService_Stub stub(channel);
        store::ChunkIORequest request;
        store::ChunkIOResponse response;
        // The null controller and null done are only handed on to the channel. Nothing in the stub
        // itself reads them.
        stub.DealChunkIORequest(nullptr, &request, &response, nullptr);
        EXPECT_EQ(channel->last_method, store::ChunkServerService::descriptor()->method(0));
        EXPECT_EQ(stub.channel(), channel);
    }
    // The stub's destructor has already run at the closing brace, so this checks the destructor
    // and not just the call.
    EXPECT_FALSE(deleted);
    { store::ChunkMasterService_Stub stub(channel); }
    EXPECT_FALSE(deleted);
    {
        // With this flag the stub's destructor deletes the channel. The pointer is dead after the
        // block, which is why last_method is read inside it and only the separate flag is read
        // afterwards.
        store::ChunkMasterService_Stub stub(channel, pb::Service::STUB_OWNS_CHANNEL);
        store::AskChunkMasterRequest request;
        store::AskChunkMasterResponse response;
        stub.DealAskRequest(nullptr, &request, &response, nullptr);
        EXPECT_EQ(channel->last_method, store::ChunkMasterService::descriptor()->method(10));
    }
    EXPECT_TRUE(deleted);
}

// A method of another service whose index is past this service's last is a
// fatal error of the runtime in all three dispatchers (the stub never
// produces one).
TEST(StoreServiceDeathTest, MethodIndexPastTheLastIsFatal) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // bare fork. Threads left by other tests in this process then cannot leave the child waiting
    // on a lock that nobody holds any more.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The master service has 15 methods, so its index 11 exists there, while the chunk server
    // service ends at 10.
    const pb::MethodDescriptor* past = store::ChunkMasterService::descriptor()->method(11);
    auto fatal = [](auto&& call) {
        // The runtime may throw its fatal error instead of aborting.
        try {
            call();
        } catch (const std::exception& e) {
            // EXPECT_DEATH matches against stderr, so the text of a thrown error has to be printed
            // there to be found.
            std::fprintf(stderr, "%s\n", e.what());
        }
        // The child dies here even when the call returns normally. Death alone therefore proves
        // nothing, and the match on "Bad method index" is what decides these checks.
        std::abort();
    };
    BareService<store::ChunkServerService> server;
    EXPECT_DEATH(fatal([&] { server.GetRequestPrototype(past); }), "Bad method index");
    EXPECT_DEATH(fatal([&] { server.GetResponsePrototype(past); }), "Bad method index");
    store::ChunkIORequest request;
    store::ChunkIOResponse response;
    RecordingController controller;
    CountingClosure done;
    EXPECT_DEATH(fatal([&] { server.CallMethod(past, &controller, &request, &response, &done); }),
                 "Bad method index");
}

// Waits for a completion and counts how often it ran.
class DoneLatch : public pb::Closure {
public:
    // The notification is sent with the lock held. A waiter needs that lock to return, so it
    // cannot go on to free the latch while notify_all is still using it. Run does not delete the
    // closure, which stays with its owner.
    void Run() override {
        std::lock_guard<std::mutex> lock(mu_);
        ++runs_;
        cv_.notify_all();
    }
    int WaitRuns() {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate covers a completion that ran before the wait began, as well as spurious
        // wake-ups. The wait has no limit of its own and counts on the channel's timeout to end a
        // call that gets no answer.
        cv_.wait(lock, [this] { return runs_ > 0; });
        return runs_;
    }
    int runs() {
        std::lock_guard<std::mutex> lock(mu_);
        return runs_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int runs_ = 0;
};

// Both services on one server of the RPC library, overriding nothing.
class StoreServiceServerTest : public ::testing::Test {
protected:
    // Services have to be added before Start. The server is told not to own them because they are
    // members of this fixture and would otherwise be deleted twice.
    void SetUp() override {
        ASSERT_EQ(server_.AddService(&master_, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_.AddService(&chunk_server_, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port
        // is known only after Start, which is why the address is read back from the server below.
        ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
        brpc::ChannelOptions options;
        // Ten seconds leaves room for a slow machine. The tests expect an error sent by the
        // server, and an early timeout would put a different error in its place.
        options.timeout_ms = 10000;
        const std::string address = butil::endpoint2str(server_.listen_address());
        ASSERT_EQ(channel_.Init(address.c_str(), &options), 0);
    }
    void TearDown() override {
        // Stop only begins the shutdown. Join waits for running requests to end, so none can still
        // be using the services when the fixture's members are destroyed.
        server_.Stop(0);
        server_.Join();
    }

    // Every rpc through the stub, asynchronously: each fails with the base
    // class's text and runs its done exactly once.
    void ExpectEveryRpcUnimplemented(pb::Service* stub) {
        const pb::ServiceDescriptor* d = stub->GetDescriptor();
        // Everything an asynchronous call touches until its done has run. The objects must stay at
        // one address for that time, so each Call sits on the heap and a growing vector moves only
        // the pointers.
        struct Call {
            brpc::Controller controller;
            std::unique_ptr<pb::Message> request;
            std::unique_ptr<pb::Message> response;
            DoneLatch done;
        };
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < d->method_count(); ++i) {
            auto call = std::make_unique<Call>();
            // The stub's prototypes supply the concrete types, so one loop serves both services
            // without naming a message class.
            call->request.reset(stub->GetRequestPrototype(d->method(i)).New());
            call->response.reset(stub->GetResponsePrototype(d->method(i)).New());
            // With a done given, this returns without waiting for the answer. All calls are
            // started before the first one is waited for.
            stub->CallMethod(d->method(i), &call->controller, call->request.get(),
                             call->response.get(), &call->done);
            calls.push_back(std::move(call));
        }
        for (int i = 0; i < d->method_count(); ++i) {
            Call& call = *calls[i];
            SCOPED_TRACE(d->method(i)->full_name());
            // The wait comes first because the controller and the response may be read only after
            // done has run.
            EXPECT_EQ(call.done.WaitRuns(), 1);
            ASSERT_TRUE(call.controller.Failed());
            // The base class sets a text but no error code, and the library reports such a failure
            // to the client as EINTERNAL.
            EXPECT_EQ(call.controller.ErrorCode(), brpc::EINTERNAL);
            const std::string want = "Method " + d->method(i)->name() + "() not implemented.";
            const std::string text = call.controller.ErrorText();
            // The library may put its own text in front of the message, so only the end is
            // compared. The size check comes first because the subtraction is unsigned and would
            // wrap on a shorter text.
            EXPECT_TRUE(text.size() >= want.size() &&
                        text.compare(text.size() - want.size(), want.size(), want) == 0)
                << text;
            EXPECT_EQ(call.response->ByteSizeLong(), 0u);
        }
        // Counted again once all calls have completed, to catch a done that ran a second time
        // after its first check.
        for (auto& call : calls) EXPECT_EQ(call->done.runs(), 1);
    }

    // The services are declared before the server so that they are destroyed after it, since the
    // server keeps plain pointers to them.
    BareService<store::ChunkMasterService> master_;
    BareService<store::ChunkServerService> chunk_server_;
    brpc::Server server_;
    brpc::Channel channel_;
};

TEST_F(StoreServiceServerTest, EveryRpcAnswersNotImplemented) {
    store::ChunkMasterService_Stub master(&channel_);
    ExpectEveryRpcUnimplemented(&master);
    store::ChunkServerService_Stub chunk_server(&channel_);
    ExpectEveryRpcUnimplemented(&chunk_server);
}

TEST_F(StoreServiceServerTest, SynchronousCallReturnsWithTheAnswer) {
    store::ChunkServerService_Stub stub(&channel_);
    brpc::Controller controller;
    store::ChunkIORequest request;
    request.set_chunk_id(1);
    request.set_type(store::READ);
    request.set_is_client(true);
    request.mutable_lc();
    store::ChunkIOResponse response;
    // A null done makes the call synchronous: it returns once the controller holds the outcome, so
    // no latch is needed here.
    stub.DealChunkIORequest(&controller, &request, &response, nullptr);
    ASSERT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorCode(), brpc::EINTERNAL);
    EXPECT_NE(controller.ErrorText().find("Method DealChunkIORequest() not implemented."),
              std::string::npos)
        << controller.ErrorText();
}

// A stub made over a channel alone leaves it alive: the channel serves the
// next stub after the first is gone.
TEST_F(StoreServiceServerTest, StubOverAChannelAloneLeavesItAlive) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto stub = std::make_unique<store::ChunkMasterService_Stub>(&channel_);
        EXPECT_EQ(stub->channel(), &channel_);
        brpc::Controller controller;
        store::AskChunkMasterRequest request;
        store::AskChunkMasterResponse response;
        stub->DealAskRequest(&controller, &request, &response, nullptr);
        // The synchronous call is already over, so the stub can go before its result is read. The
        // outcome lives in the controller, and the second round then shows that channel_ still
        // works.
        stub.reset();
        ASSERT_TRUE(controller.Failed());
        EXPECT_NE(controller.ErrorText().find("Method DealAskRequest() not implemented."),
                  std::string::npos)
            << controller.ErrorText();
    }
}

}  // namespace
