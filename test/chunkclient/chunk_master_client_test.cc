// The chunk master client against simulated masters in-process, on loopback
// ports the kernel chooses, with a 200 ms RPC time-out.
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/closure_guard.h"
#include "brpc/controller.h"
#include "brpc/server.h"
#include "chunkstore_sim/sim_chunk_store.h"
#include "fixtures/free_port.h"
#include "fixtures/log_capture.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

namespace sim = chunkstore_sim;
using tools::SimChunkStore;

constexpr int64_t kTimeoutMs = 200;
// For calls that are meant to be answered: a loaded machine can take longer
// than kTimeoutMs to answer, and then the outcome under test is never seen.
constexpr int64_t kAnsweredTimeoutMs = 10000;
// Severities as LogCapture reports them. Bodies compares them by equality, so a check on kInfo
// doesn't see a warning and needs its own check on kWarning.
constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
// Loaded into the simulated pool and expected back in FilledMap. The allocation requests in
// NineOps send the same number.
constexpr uint64_t kCdmapVer = 7;
const char* const kWwn = "wwn-test";

// Builds one pool (id 1) on one server with the given number of masters. The leader is an index
// into those masters, so Scenario(3, 0) has masters 0 to 2 with 0 leading. The total capacity of
// 20 is what FilledCaps later expects for the whole cluster.
sim::Scenario Scenario(int masters, uint32_t leader) {
    sim::Scenario s;
    sim::PoolSpec* pool = s.add_pools();
    pool->set_pool_id(1);
    pool->set_chunk_size(1 << 20);
    pool->set_total_pg_cnt(4);
    pool->set_replicas(1);
    pool->set_cdmap_ver(kCdmapVer);
    pool->set_available_capacity(10);
    pool->set_total_capacity(20);
    sim::ServerSpec* server = s.add_servers();
    server->set_name("cs0");
    server->set_data_port(7000);
    server->add_vdisks()->set_vdisk_id(11);
    for (int i = 0; i < masters; ++i) s.add_masters();
    s.set_leader(leader);
    s.set_wwn(kWwn);
    return s;
}

// What follows the common prefix "[tid] [file:line] [func()] ".
std::string Body(const std::string& message) {
    // The first marker ends the prefix, so a later "()] " inside the text survives. The 4 is the
    // marker's length: "[7] [a.cc:10] [Init()] empty master list" gives "empty master list". A
    // message without the marker comes back whole.
    const size_t at = message.find("()] ");
    return at == std::string::npos ? message : message.substr(at + 4);
}

// The chunkclient lines of one severity, without their prefix.
std::vector<std::string> Bodies(const test::LogCapture& log, int severity) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
        // Other channels are left out, so log lines from elsewhere can't upset the exact
        // comparisons the tests make. The order of logging is kept.
        if (l.channel == "chunkclient" && l.severity == severity) out.push_back(Body(l.message));
    }
    return out;
}

// The function a chunkclient line was logged from.
std::string FunctionOf(const std::string& message) {
    const size_t end = message.find("()] ");
    // Searching backwards from the marker finds the nearest bracket and skips those of the thread
    // and the file: "[7] [a.cc:10] [Init()] x" gives "Init". With no marker, end is npos and rfind
    // scans the whole string, but the check below then returns an empty string.
    const size_t begin = message.rfind('[', end);
    return end == std::string::npos || begin == std::string::npos
               ? std::string()
               : message.substr(begin + 1, end - begin - 1);
}

// Every completion a callback heard, waited for with a bound.
template <class Rsp>
class Heard {
public:
    // One completion as it was received. The pointers are kept only so that tests can compare them
    // with what they passed in; nothing here frees them.
    struct Call {
        int rc;
        Rsp* rsp;
        void* arg;
    };
    // The returned function holds this object's address, so the Heard must outlive the calls it is
    // given to. It may run on a thread of the RPC library, hence the lock.
    std::function<void(int, Rsp*, void*)> Callback() {
        return [this](int rc, Rsp* rsp, void* arg) {
            std::lock_guard<std::mutex> g(mu_);
            calls_.push_back({rc, rsp, arg});
            // Notified with the lock still held: a waiter can't return from Wait and destroy the
            // condition variable while notify_all is using it.
            cv_.notify_all();
        };
    }
    // Returns once at least n calls have come, or after 5 seconds with however many there are, so
    // callers must check the size of the result. The copy is taken under the lock and later
    // completions don't change it.
    std::vector<Call> Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
        return calls_;
    }
    // Doesn't wait. Used where the callback must already have run, such as after Shutdown or when
    // a request has no channel, so that a late completion shows up as a missing one.
    std::vector<Call> Now() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

// Ask answers the broadcast handed over: (address, success); each freed here.
class HeardAsks {
public:
    // The callback receives ownership of the response: success is copied out first, then the
    // response is deleted. A test that let this object go before the broadcast had finished would
    // leave the callback with a dangling pointer.
    AskChunkMasterCallback Callback() {
        return [this](::store::AskChunkMasterResponse* rsp, std::string addr) {
            std::lock_guard<std::mutex> g(mu_);
            answers_.emplace_back(addr, rsp->success());
            delete rsp;
        };
    }
    // Doesn't wait for answers. The tests call Shutdown first, which returns only when the asks
    // have completed. Answers are in order of arrival, so a test expecting more than one sorts
    // them.
    std::vector<std::pair<std::string, bool>> Answers() {
        std::lock_guard<std::mutex> g(mu_);
        return answers_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, bool>> answers_;
};

// A master at another loopback address (127.0.0.N): it answers the ask
// through a simulated master and notes when it was asked.
class AskRelay : public ::store::ChunkMasterService {
public:
    // Port 0 lets the kernel choose, so the address is known only after Start has succeeded. The
    // checks are EXPECT because ASSERT returns from the function, which a constructor doesn't
    // allow.
    AskRelay(const std::string& ip, const std::string& target, std::atomic<int>* order)
        : order_(order) {
        EXPECT_EQ(channel_.Init(target.c_str(), nullptr), 0);
        // The relay is its own service and holds the server as a member. If the server owned the
        // service, it would try to delete the relay that contains it.
        EXPECT_EQ(server_.AddService(this, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        EXPECT_EQ(server_.Start((ip + ":0").c_str(), nullptr), 0) << ip;
        addr_ = ip + ":" + std::to_string(server_.listen_address().port);
    }
    ~AskRelay() override {
        // Join waits for handlers still running. They use the channel and the counters of this
        // object, so they must end before the members are destroyed.
        server_.Stop(0);
        server_.Join();
    }
    void DealAskRequest(google::protobuf::RpcController* c, const ::store::AskChunkMasterRequest* req,
                        ::store::AskChunkMasterResponse* rsp, google::protobuf::Closure* done) override {
        // Runs done on leaving the function by whatever path, which sends the answer. By then rsp
        // or the failure has been set.
        brpc::ClosureGuard guard(done);
        // The counter is shared by the relays of one case, so the value is the turn in which this
        // one was asked, starting at 1. Zero means it was not asked.
        asked_at_ = ++*order_;
        // The forwarded call needs a controller of its own, since the outer one belongs to the
        // incoming request. With a null closure the call blocks until the target answers, so rsp
        // is complete before the guard runs.
        brpc::Controller inner;
        ::store::ChunkMasterService_Stub(&channel_).DealAskRequest(&inner, req, rsp, nullptr);
        // Passes a failure on, so the client sees a failed RPC rather than an answer with success
        // false.
        if (inner.Failed()) static_cast<brpc::Controller*>(c)->SetFailed(inner.ErrorText());
    }
    const std::string& addr() const { return addr_; }
    int asked_at() const { return asked_at_; }

private:
    // Owned by the test and shared between relays; it must be declared before them so that it
    // outlives them.
    std::atomic<int>* order_;
    std::atomic<int> asked_at_{0};
    brpc::Channel channel_;
    brpc::Server server_;
    std::string addr_;
};

// Gives each test its own simulated store with three masters, of which master 0 leads until a test
// calls SetLeader. Clients are locals of the test body, so they are destroyed before the masters
// they talk to.
class ChunkMasterClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Load and StartMasters return an error text, empty on success. A fatal failure here makes
        // gtest skip the test body, so no test runs against masters that didn't start.
        ASSERT_EQ(store_.Load(Scenario(3, 0)), "");
        ASSERT_EQ(store_.StartMasters(), "");
    }

    std::string M(size_t i) const { return store_.MasterAddress(i); }

    static ChunkClientOptions Options(std::vector<std::string> masters, int64_t timeout_ms = kTimeoutMs) {
        ChunkClientOptions o;
        o.cm_rpc_timeout_ms = timeout_ms;
        o.cm_addr_list = std::move(masters);
        return o;
    }

    // A client initialised over the given masters.
    static std::unique_ptr<ChunkMasterClient> Client(std::vector<std::string> masters,
                                                     int64_t timeout_ms = kTimeoutMs) {
        auto client = std::make_unique<ChunkMasterClient>();
        ChunkClientOptions o = Options(std::move(masters), timeout_ms);
        // The options are a local that ends with this function, so the client must not depend on
        // the pointer after Init. EXPECT is used because ASSERT can't appear in a function that
        // returns a value.
        EXPECT_EQ(client->Init(&o), 0);
        return client;
    }

    // The callback sets only the effect, such as a delay or a code; method and face are filled in
    // here. A master is named by its index as text, for example "2". Rules stay in force until
    // ClearRules.
    void AddMasterRule(const std::string& method, const std::function<void(sim::Rule*)>& effect,
                       const std::string& master = "") {
        sim::Rule rule;
        rule.set_face(sim::MASTER_FACE);
        rule.set_method(method);
        rule.set_server(master);
        effect(&rule);
        store_.AddRule(rule);
    }

    // Covers all masters of this fixture's store, in log order. Requests to a second SimChunkStore
    // made by a test are not included.
    std::vector<sim::RequestRecord> Records(const std::string& method) {
        std::vector<sim::RequestRecord> out;
        for (const auto& r : store_.Log()) {
            if (r.method() == method) out.push_back(r);
        }
        return out;
    }

    SimChunkStore store_;
};

TEST_F(ChunkMasterClientTest, InitBuildsOneChannelPerMasterOnce) {
    {
        test::LogCapture log;
        ChunkMasterClient client;
        // An empty list is rejected before anything is built: no channel, no channel options, and
        // the client stays uninitialised.
        ChunkClientOptions empty = Options({});
        EXPECT_EQ(client.Init(&empty), -12305);
        EXPECT_EQ(Bodies(log, kError), std::vector<std::string>{"empty master list"});
        EXPECT_FALSE(client.inited());
        EXPECT_EQ(client.channel_count(), 0u);
        EXPECT_EQ(client.channel_options(), nullptr);
    }
    test::LogCapture log;
    ChunkMasterClient client;
    // Listed in reverse so that the check on the list shows the caller's order is kept. The
    // current master is an index into it, so 0 means M(1) here.
    ChunkClientOptions o = Options({M(1), M(0)});
    ASSERT_EQ(client.Init(&o), 0);
    EXPECT_TRUE(client.inited());
    EXPECT_EQ(client.cm_addr_list(), (std::vector<std::string>{M(1), M(0)}));
    EXPECT_EQ(client.channel_count(), 2u);
    EXPECT_EQ(client.cur_master(), 0u);
    EXPECT_EQ(client.rpc_timeout_ms(), 200);
    EXPECT_EQ(client.connect_timeout_ms(), 600);
    EXPECT_EQ(client.max_retry(), 3);
    ASSERT_NE(client.channel_options(), nullptr);
    EXPECT_STREQ(client.channel_options()->protocol.name(), "baidu_std");
    EXPECT_EQ(client.channel_options()->timeout_ms, 200);
    EXPECT_EQ(client.channel_options()->connect_timeout_ms, 600);
    EXPECT_EQ(client.channel_options()->max_retry, 3);
    EXPECT_EQ(client.GetCMChannel_(1), 1);
    // Turns an index into its address. The list has indexes 0 and 1, so 2 is just past the end and
    // -1 just below it; both give an empty string rather than an out-of-range read.
    EXPECT_EQ(client.GetCMChannelFIP(1), M(0));
    EXPECT_EQ(client.GetCMChannelFIP(2), "");
    EXPECT_EQ(client.GetCMChannelFIP(-1), "");

    EXPECT_EQ(client.Init(&o), 0);
    EXPECT_EQ(client.channel_count(), 2u) << "a second Init makes no channel";
    const std::vector<std::string> info = Bodies(log, kInfo);
    EXPECT_NE(std::find(info.begin(), info.end(), "cm_clientimpl already init "), info.end());
    bool sized = false;
    // Looks at lines of any severity and channel, because only the presence of the text matters
    // here.
    for (const auto& l : log.Lines()) sized |= Body(l.message) == "cm_clientimpl_init, master_list.size= 2";
    EXPECT_TRUE(sized);

    // After Shutdown, Init runs again and appends the masters once more.
    EXPECT_EQ(client.Shutdown(), 0);
    EXPECT_FALSE(client.inited());
    ASSERT_EQ(client.Init(&o), 0);
    // The lists grow from two to four entries while the map, keyed by address, keeps two. M(0) now
    // stands at 1 and 3, and the map points to the record at 3.
    EXPECT_EQ(client.cm_addr_list(), (std::vector<std::string>{M(1), M(0), M(1), M(0)}));
    EXPECT_EQ(client.channel_count(), 4u);
    EXPECT_EQ(client.ChannelMapAddresses().size(), 2u);
    EXPECT_EQ(client.ChannelOf(M(0)), client.ChannelAt(3)) << "the map holds the record made last";
}

// The mend: a refused address leaves no address without its channel, and a
// request without a channel fails cleanly (the asynchronous one still calls back).
TEST_F(ChunkMasterClientTest, RefusedAddressKeepsTheListsAlignedAndRequestsFail) {
    test::LogCapture log;
    ChunkMasterClient client;
    // The bad address stands between two good ones. M(0) had already been accepted when it was
    // reached, so the zero counts below show that the earlier entry is removed again.
    ChunkClientOptions o = Options({M(0), "not-an-address", M(1)});
    EXPECT_EQ(client.Init(&o), -12308);
    EXPECT_EQ(Bodies(log, kWarning),
              std::vector<std::string>{"cm_clientimpl_init : chunkmasterclientimpl init failed"});
    EXPECT_FALSE(client.inited());
    EXPECT_EQ(client.cm_addr_list().size(), client.channel_count());
    EXPECT_EQ(client.channel_count(), 0u);
    EXPECT_TRUE(client.ChannelMapAddresses().empty());

    ::store::PoolListResponse rsp;
    EXPECT_EQ(client.ListPoolsInfo(&rsp), -12308);
    ::store::ChunkAllocResponse alloc;
    Heard<::store::ChunkAllocResponse> heard;
    int marker = 0;
    // The return value says only that the request was taken on; the failure arrives through the
    // callback. Callers must therefore not clean up on a return of 0 before the callback has run.
    EXPECT_EQ(client.AioAllocChunk(1, 1, 1, &alloc, heard.Callback(), &marker), 0);
    // Now rather than Wait: the callback must have run inside AioAllocChunk itself, since no RPC
    // exists that could complete later.
    const auto calls = heard.Now();
    ASSERT_EQ(calls.size(), 1u) << "called back at once";
    EXPECT_EQ(calls[0].rc, -12308);
    EXPECT_EQ(calls[0].rsp, &alloc);
    EXPECT_EQ(calls[0].arg, &marker);
    EXPECT_TRUE(store_.Log().empty()) << "nothing was sent";

    // A good list afterwards still initialises.
    ChunkClientOptions good = Options({M(0)});
    ASSERT_EQ(client.Init(&good), 0);
    // Exactly one entry: the failed Init left nothing behind for this one to append to.
    EXPECT_EQ(client.cm_addr_list(), std::vector<std::string>{M(0)});
    EXPECT_EQ(client.ListPoolsInfo(&rsp), 0);
}

// An address is one server: a naming URL is refused, not taken as a list of masters.
TEST_F(ChunkMasterClientTest, NamingUrlIsNotAMasterAddress) {
    ChunkMasterClient client;
    ChunkClientOptions o = Options({"list://" + M(0) + "," + M(1)});
    EXPECT_EQ(client.Init(&o), -12308);
    EXPECT_EQ(client.channel_count(), 0u);
    // Assigns the new options to o and passes its address in one expression.
    ASSERT_EQ(client.Init(&(o = Options({M(0)}))), 0);
    // The same rule holds when an address is added later: the call returns false and the list is
    // left as it was.
    EXPECT_FALSE(client.SetCMCurMaster("list://" + M(1)));
    EXPECT_EQ(client.cm_addr_list(), std::vector<std::string>{M(0)});
}

TEST_F(ChunkMasterClientTest, LeaderSearchAsksInByteWiseOrderAndTakesTheFirstSuccess) {
    // One scenario has a single leader, so a second store is needed to have two masters claim the
    // lead at once.
    SimChunkStore other;  // one master, always the leader
    ASSERT_EQ(other.Load(Scenario(1, 0)), "");
    ASSERT_EQ(other.StartMasters(), "");
    struct Case {
        const char* what;
        std::string to9, to10, to11;  // the simulated master each relay asks
        int leader;                   // index of the relay (9, 10, 11 as 0, 1, 2) that wins
        std::vector<int> asked;       // relays asked, in order
    };
    const Case cases[] = {
        {"10 and 9 both lead: 10 is asked first and wins", M(0), other.MasterAddress(0), M(1), 1, {1}},
        {"only 9 leads: 10 and 11 answer success false", M(0), M(1), M(2), 0, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> order{0};
        AskRelay r9("127.0.0.9", c.to9, &order);
        AskRelay r10("127.0.0.10", c.to10, &order);
        AskRelay r11("127.0.0.11", c.to11, &order);
        const AskRelay* relays[] = {&r9, &r10, &r11};
        auto client = Client({r9.addr(), r10.addr(), r11.addr()});
        // Started after the client is made, so that lines logged by Init don't enter the exact
        // comparison below.
        test::LogCapture log;
        client->AskChunkMasterSync();

        std::vector<int> asked;
        // Rebuilds the order from the turns. In the second case the relays hold turns 3, 1 and 2,
        // giving 1, 2, 0. A relay that was not asked holds 0 and matches no turn, so it is left
        // out.
        for (int turn = 1; turn <= 3; ++turn) {
            for (int i = 0; i < 3; ++i) {
                if (relays[i]->asked_at() == turn) asked.push_back(i);
            }
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(client->cur_master(), static_cast<uint32_t>(c.leader));
        std::vector<std::string> want;
        for (int i : c.asked) {
            // The reason is empty here because the RPC itself succeeded and only the answer was
            // success false. A failed RPC puts its error text there, as the next test checks.
            if (i != c.leader) want.push_back(" Ask leader Failed, Reason= address=" + relays[i]->addr());
        }
        want.push_back(" Leader ChunkMaster Address=" + relays[c.leader]->addr());
        // The update line appears only when the current master changes. The client starts at index
        // 0, so a win by relay 0 logs the leader but no update.
        if (c.leader != 0) want.push_back(" chunkmaster addr update, new_addr=" + relays[c.leader]->addr());
        EXPECT_EQ(Bodies(log, kInfo), want);
        EXPECT_TRUE(Bodies(log, kWarning).empty());
    }
}

TEST_F(ChunkMasterClientTest, LeaderSearchWithNoMasterAnsweringKeepsTheFirst) {
    // Nothing listens on these ports at 127.0.0.9..11: every connect is refused.
    test::PortHolder p9(false), p10(false), p11(false);
    const std::string a9 = "127.0.0.9:" + std::to_string(p9.port);
    const std::string a10 = "127.0.0.10:" + std::to_string(p10.port);
    const std::string a11 = "127.0.0.11:" + std::to_string(p11.port);
    auto client = Client({a9, a10, a11});
    test::LogCapture log;
    client->AskChunkMasterSync();
    EXPECT_EQ(client->cur_master(), 0u);
    const std::vector<std::string> info = Bodies(log, kInfo);
    ASSERT_EQ(info.size(), 3u);
    // Byte-wise order again, not the order in which the addresses were given.
    const std::string order[] = {a10, a11, a9};
    for (size_t i = 0; i < 3; ++i) {
        const std::string head = " Ask leader Failed, Reason=";
        const std::string tail = " address=" + order[i];
        // A match at position 0 means the line starts with this text. The error in the middle
        // comes from the RPC library, so only the two ends are compared and the length shows that
        // something stands between them.
        EXPECT_EQ(info[i].rfind(head, 0), 0u) << info[i];
        EXPECT_GT(info[i].size(), head.size() + tail.size()) << "the failure is named";
        EXPECT_EQ(info[i].substr(info[i].size() - tail.size()), tail) << info[i];
    }
    EXPECT_EQ(Bodies(log, kWarning), std::vector<std::string>{" No leader ChunkMaster Found"});
}

TEST_F(ChunkMasterClientTest, SetCurrentMasterFindsTheFirstEntryOrAddsTheAddress) {
    // Master 2 leads but is not in the client's list yet, so the ask at the end can succeed only
    // through the address added below.
    store_.SetLeader(2);
    auto client = Client({M(1), M(0), M(0)});
    EXPECT_EQ(client->channel_count(), 3u);
    EXPECT_EQ(client->ChannelMapAddresses().size(), 2u) << "an address twice is in the map once";
    // M(0) stands at indexes 1 and 2. The map keeps the later record, while SetCMCurMaster below
    // picks the earlier index, so the two lookups differ for a duplicate.
    EXPECT_EQ(client->ChannelOf(M(0)), client->ChannelAt(2));
    {
        test::LogCapture log;
        EXPECT_TRUE(client->SetCMCurMaster(M(1)));
        EXPECT_EQ(client->cur_master(), 0u);
        EXPECT_TRUE(Bodies(log, kInfo).empty()) << "already current";
    }
    {
        test::LogCapture log;
        EXPECT_TRUE(client->SetCMCurMaster(M(0)));
        EXPECT_EQ(client->cur_master(), 1u) << "the first entry of a duplicate";
        EXPECT_EQ(Bodies(log, kInfo), std::vector<std::string>{" chunkmaster addr update, new_addr=" + M(0)});
    }
    {
        test::LogCapture log;
        EXPECT_TRUE(client->SetCMCurMaster(M(2)));
        // The unknown address is appended, so its index is the old list size, 3, and the list, the
        // channels and the map each gain it.
        EXPECT_EQ(client->cur_master(), 3u);
        EXPECT_EQ(client->cm_addr_list(), (std::vector<std::string>{M(1), M(0), M(0), M(2)}));
        EXPECT_EQ(client->channel_count(), 4u);
        EXPECT_NE(client->ChannelOf(M(2)), nullptr);
        EXPECT_EQ(Bodies(log, kInfo), std::vector<std::string>{" chunkmaster addr update, new_addr=" + M(2)});
    }
    {
        test::LogCapture log;
        // A refused address changes nothing: the current master stays at 3 and neither list grows.
        EXPECT_FALSE(client->SetCMCurMaster("no port"));
        EXPECT_EQ(client->cur_master(), 3u);
        EXPECT_EQ(client->cm_addr_list().size(), 4u);
        EXPECT_EQ(client->channel_count(), 4u);
        EXPECT_EQ(Bodies(log, kWarning),
                  std::vector<std::string>{"cm_clientimpl_init : chunkmasterclientimpl init failed"});
    }
    // Requests go to the new master, and the broadcast asks it too.
    ::store::PoolListResponse rsp;
    EXPECT_EQ(client->ListPoolsInfo(&rsp), 0);
    const auto lists = Records("DealPoolListRequest");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].master(), 2u);
    HeardAsks heard;
    client->AskChunkMaster(heard.Callback());
    // Waits for the asks to complete, so the answers and the master's log can be read without a
    // further wait.
    client->Shutdown();
    EXPECT_EQ(heard.Answers(), (std::vector<std::pair<std::string, bool>>{{M(2), true}}));
    // Four entries but three asks: the broadcast goes out once for each distinct address, so the
    // duplicate M(0) is asked once.
    EXPECT_EQ(Records("DealAskRequest").size(), 3u);
}

TEST_F(ChunkMasterClientTest, BroadcastHandsOverOnlySuccessfulAnswers) {
    SimChunkStore other;
    ASSERT_EQ(other.Load(Scenario(1, 0)), "");
    ASSERT_EQ(other.StartMasters(), "");
    store_.SetLeader(1);
    AddMasterRule("DealAskRequest", [](sim::Rule* r) { r->set_rpc_fail(true); }, "2");
    test::PortHolder dead(false);
    const std::string down = "127.0.0.1:" + std::to_string(dead.port);
    // Five masters with five situations: M(0) answers success false, M(1) leads, M(2) fails the
    // RPC, the other store's master leads too, and nothing listens at the last. Two answers should
    // get through.
    auto client = Client({M(0), M(1), M(2), other.MasterAddress(0), down});
    {
        ChunkMasterClient idle;  // no master known: nothing is sent
        HeardAsks none;
        idle.AskChunkMaster(none.Callback());
        EXPECT_EQ(idle.calls_in_flight(), 0u);
    }
    HeardAsks heard;
    test::LogCapture log;
    client->AskChunkMaster(heard.Callback());
    client->Shutdown();  // waits for every answer
    EXPECT_EQ(client->calls_in_flight(), 0u);
    auto answers = heard.Answers();
    // The asks run side by side and may complete in any order, so both sides are sorted before
    // comparing.
    std::sort(answers.begin(), answers.end());
    std::vector<std::pair<std::string, bool>> want{{M(1), true}, {other.MasterAddress(0), true}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers, want) << "success false, a failed RPC and a refused connection are dropped";
    // Unlike the leader search, the broadcast logs neither the failures nor the successes at these
    // levels.
    EXPECT_TRUE(Bodies(log, kWarning).empty());
    EXPECT_TRUE(Bodies(log, kInfo).empty());
    for (const auto& r : Records("DealAskRequest")) {
        EXPECT_EQ(r.log_id(), 0u) << "asks carry no log id";
    }
}

// One request kind in one form: issues it and returns its result; on 0 it
// checks what the master filled in.
struct Op {
    const char* name;
    const char* method;     // the master's rpc
    const char* function;   // the function that logs
    const char* fail_text;  // then the RPC library's error text
    const char* refuse_text;  // then -r; nullptr: no line
    // Returns the final result: that of the call for a blocking form, that given to the callback
    // for an asynchronous one.
    std::function<int(ChunkMasterClient*)> run;
};

template <class Rsp>
using Issue = std::function<int(ChunkMasterClient*, Rsp*, std::function<void(int, Rsp*, void*)>, void*)>;

// Runs an asynchronous form to its one callback, with a heap response as the
// callers use.
template <class Rsp>
int RunAsync(ChunkMasterClient* client, const Issue<Rsp>& issue, const std::function<void(const Rsp&)>& filled) {
    auto rsp = std::make_unique<Rsp>();
    Heard<Rsp> heard;
    int marker = 0;
    // Starting the request must return 0 even when the outcome is a failure, which then comes only
    // as the rc of the callback.
    EXPECT_EQ(issue(client, rsp.get(), heard.Callback(), &marker), 0);
    const auto calls = heard.Wait(1);
    EXPECT_EQ(calls.size(), 1u);
    // The 1 stands for no callback within the wait. The expected results in the table are 0 or
    // negative, so it can't pass for one of them.
    if (calls.empty()) return 1;
    EXPECT_EQ(calls[0].rsp, rsp.get());
    EXPECT_EQ(calls[0].arg, &marker);
    if (calls[0].rc == 0) filled(*rsp);
    return calls[0].rc;
}

template <class Rsp>
int RunSync(ChunkMasterClient* client, const std::function<int(ChunkMasterClient*, Rsp*)>& call,
            const std::function<void(const Rsp&)>& filled) {
    Rsp rsp;
    const int rc = call(client, &rsp);
    // The response is checked only on success; after a failure its contents are not part of what
    // is tested.
    if (rc == 0) filled(rsp);
    return rc;
}

// These checkers return void because ASSERT_EQ returns from the function when it fails, here
// before an element that isn't there is read.
void FilledPools(const ::store::PoolListResponse& r) {
    ASSERT_EQ(r.pool_infos_size(), 1);
    EXPECT_EQ(r.pool_infos(0).pool_id(), 1u);
}
void FilledCaps(const ::store::PoolCapacityResponse& r) {
    // The requests name pool 1 twice and get one entry for each mention, yet the cluster total
    // stays 20 and is not counted double.
    ASSERT_EQ(r.pool_cap_infos_size(), 2);
    EXPECT_EQ(r.total_cluster_capacity(), 20u);
}
void FilledAlloc(const ::store::ChunkAllocResponse& r) { EXPECT_EQ(r.chunk_id_size(), 3); }
void FilledMap(const ::store::ChunkDistributionMapResponse& r) {
    EXPECT_EQ(r.cdmap().cdmap_ver(), kCdmapVer);
    EXPECT_EQ(r.cdmap().pool().pool_id(), 1u);
}
void FilledInfo(const ::store::ClusterInfoResponse& r) { EXPECT_EQ(r.wwn(), kWwn); }

std::vector<Op> NineOps() {
    using PL = ::store::PoolListResponse;
    using PC = ::store::PoolCapacityResponse;
    using CA = ::store::ChunkAllocResponse;
    using DM = ::store::ChunkDistributionMapResponse;
    using CI = ::store::ClusterInfoResponse;
    // Captured by value in the lambdas below, since these are returned and run after this local is
    // gone.
    const std::vector<uint32_t> ids{1, 1};
    return {
        {"ListPoolsInfo", "DealPoolListRequest", "ListPoolsInfo",
         "cm_clientimpl_listpool :Fail to send PoolListRequest ", "cm_clientimpl_listpool :listpool failed, errorcode= ",
         [](ChunkMasterClient* c) {
             // A blocking form logs from the public method itself, an asynchronous one from its
             // Handle function. That is why the function names in the two rows of a pair differ.
             return RunSync<PL>(c, [](ChunkMasterClient* m, PL* r) { return m->ListPoolsInfo(r); }, FilledPools);
         }},
        {"AioListPoolsInfo", "DealPoolListRequest", "HandleListPool",
         "cm_clientimpl_listpoolinfo :Fail to send PoolListRequest, ",
         "cm_clientimpl_listpoolinfo :listpoolinfo failed, errorcode= ",
         [](ChunkMasterClient* c) {
             return RunAsync<PL>(
                 c, [](ChunkMasterClient* m, PL* r, auto cb, void* a) { return m->AioListPoolsInfo(r, cb, a); },
                 FilledPools);
         }},
        {"GetCapicityInfo", "DealPoolCapRequest", "GetCapicityInfo", "Fail to send GetCapicityInfo, ", nullptr,
         [ids](ChunkMasterClient* c) {
             return RunSync<PC>(c, [ids](ChunkMasterClient* m, PC* r) { return m->GetCapicityInfo(ids, r); },
                                FilledCaps);
         }},
        {"AioGetPoolsCap", "DealPoolCapRequest", "HandleGetPoolsCap", "Fail to send PoolCapacityRequest, ",
         "get pools capacity info failed, ret=",
         [ids](ChunkMasterClient* c) {
             return RunAsync<PC>(
                 c, [ids](ChunkMasterClient* m, PC* r, auto cb, void* a) { return m->AioGetPoolsCap(ids, r, cb, a); },
                 FilledCaps);
         }},
        {"AllocChunk", "DealChunkAllocRequest", "AllocChunk",
         "cm_clientimpl_alloc_chunk :Fail to send ChunkAllocRequest ",
         "cm_clientimpl_alloc_chunk :allockchunk failed, errorcode= ",
         [](ChunkMasterClient* c) {
             return RunSync<CA>(c, [](ChunkMasterClient* m, CA* r) { return m->AllocChunk(kCdmapVer, 1, 3, r); },
                                FilledAlloc);
         }},
        {"AioAllocChunk", "DealChunkAllocRequest", "HandleAllocChunk",
         "cm_clientimpl_allocchunk :Fail to send ChunkAllocRequest, ",
         "cm_clientimpl_allocchunk :allocchunk failed, errorcode= ",
         [](ChunkMasterClient* c) {
             return RunAsync<CA>(
                 c,
                 [](ChunkMasterClient* m, CA* r, auto cb, void* a) { return m->AioAllocChunk(kCdmapVer, 1, 3, r, cb, a); },
                 FilledAlloc);
         }},
        {"GetCDMAP", "DealChunkDistributionMapRequest", "GetCDMAP",
         "cm_clientimpl_getcdmap :Fail to send ChunkDistributionMapRequest ",
         "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ",
         [](ChunkMasterClient* c) {
             return RunSync<DM>(c, [](ChunkMasterClient* m, DM* r) { return m->GetCDMAP(0, 1, r); }, FilledMap);
         }},
        {"AioGetCDMAP", "DealChunkDistributionMapRequest", "HandleGetCDMap",
         "cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ", "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ",
         [](ChunkMasterClient* c) {
             // The 3 doesn't reach the master: this form sends version 0, as
             // RequestsCarryTheirFieldsAndAnInvalidAnswerFails checks.
             return RunAsync<DM>(
                 c, [](ChunkMasterClient* m, DM* r, auto cb, void* a) { return m->AioGetCDMAP(3, 1, r, cb, a); },
                 FilledMap);
         }},
        {"AioGetClusterInfo", "DealClusterInfoRequest", "HandleGetClusterInfo", "Fail to send ClusterInfoRequest, ",
         "get cluster info failed, ret=",
         [](ChunkMasterClient* c) {
             return RunAsync<CI>(
                 c, [](ChunkMasterClient* m, CI* r, auto cb, void* a) { return m->AioGetClusterInfo(r, cb, a); },
                 FilledInfo);
         }},
    };
}

// Every request kind, both forms, against a master that is down, refuses
// with a common code, a chunk master code or a negative r, or answers.
TEST_F(ChunkMasterClientTest, EveryRequestMapsEveryOutcome) {
    // One behaviour of the master and the result the client must return. A positive code is
    // negated, so 12201 becomes -12201, while -5 stays -5; a caller can thus treat any nonzero
    // result as a negative error. A master that can't be reached gives -12308 whatever the
    // request.
    struct Outcome {
        const char* what;
        bool down;
        bool set_code;
        int32_t code;
        int want;
    };
    const Outcome outcomes[] = {
        {"master down", true, false, 0, -12308},
        {"common code", false, true, 12201, -12201},
        {"chunk master code", false, true, ::store::MASTER_CHUNK_ALLOC_FAIL, -2206},
        {"negative r passed as it is", false, true, -5, -5},
        {"answered", false, false, 0, 0},
    };
    for (const Op& op : NineOps()) {
        for (const Outcome& o : outcomes) {
            SCOPED_TRACE(std::string(op.name) + ": " + o.what);
            // Rules last between rounds, so a code set for one outcome would otherwise still apply
            // to the next.
            store_.ClearRules();
            if (o.set_code) {
                AddMasterRule(op.method, [&](sim::Rule* r) {
                    r->set_set_code(true);
                    r->set_code(o.code);
                });
            }
            // Made while both masters are up. Stopping master 0 afterwards must fail the request
            // although M(1) is still running: a request goes to the current master and is not
            // moved to another.
            auto client = Client({M(0), M(1)}, kAnsweredTimeoutMs);
            if (o.down) {
                ASSERT_EQ(store_.StopMaster(0), "");
            }
            test::LogCapture log;
            EXPECT_EQ(op.run(client.get()), o.want);
            std::vector<std::string> warnings;
            for (const auto& l : log.Lines()) {
                if (l.channel != "chunkclient" || l.severity != kWarning) continue;
                warnings.push_back(Body(l.message));
                // Checked for each warning, so a line logged from a shared helper under another
                // name would fail here.
                EXPECT_EQ(FunctionOf(l.message), op.function) << l.message;
            }
            if (o.down) {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].rfind(op.fail_text, 0), 0u) << warnings[0];
                EXPECT_GT(warnings[0].size(), std::string(op.fail_text).size()) << "the library's error follows";
                // Started again for the following rounds, which expect master 0 to answer.
                ASSERT_EQ(store_.StartMaster(0), "");
            } else if (o.set_code && op.refuse_text != nullptr) {
                // The number in the line is the mapped result, not the master's code: 12201 is
                // logged as -12201.
                EXPECT_EQ(warnings, std::vector<std::string>{op.refuse_text + std::to_string(o.want)});
            } else {
                // Reached on success, and also when GetCapicityInfo is refused, which returns the
                // code without a line. The message is evaluated only if the check fails, so
                // front() isn't called on an empty vector.
                EXPECT_TRUE(warnings.empty()) << warnings.front();
            }
        }
    }
}

TEST_F(ChunkMasterClientTest, RequestsCarryTheirFieldsAndAnInvalidAnswerFails) {
    auto client = Client({M(0)});
    ::store::PoolCapacityResponse caps;
    // The ids travel as given, with neither sorting nor removal of duplicates. Pool 3 isn't in the
    // scenario, and the call still returns 0.
    EXPECT_EQ(client->GetCapicityInfo({3, 1, 3}, &caps), 0);
    Heard<::store::PoolCapacityResponse> heard_caps;
    EXPECT_EQ(client->AioGetPoolsCap({}, &caps, heard_caps.Callback(), nullptr), 0);
    // The wait must come before the log is read and before caps goes out of scope, since the call
    // writes into caps until its callback has run.
    ASSERT_EQ(heard_caps.Wait(1).size(), 1u);
    const auto cap_log = Records("DealPoolCapRequest");
    ASSERT_EQ(cap_log.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(cap_log[0].pool_ids().begin(), cap_log[0].pool_ids().end()),
              (std::vector<uint32_t>{3, 1, 3}));
    // An empty list is sent as no ids at all; the request still goes to the master.
    EXPECT_EQ(cap_log[1].pool_ids_size(), 0);

    ::store::ChunkAllocResponse alloc;
    EXPECT_EQ(client->AllocChunk(7, 1, 2, &alloc), 0);
    Heard<::store::ChunkAllocResponse> heard_alloc;
    EXPECT_EQ(client->AioAllocChunk(9, 1, 4, &alloc, heard_alloc.Callback(), nullptr), 0);
    ASSERT_EQ(heard_alloc.Wait(1).size(), 1u);
    const auto alloc_log = Records("DealChunkAllocRequest");
    ASSERT_EQ(alloc_log.size(), 2u);
    EXPECT_EQ(alloc_log[0].pool_cdmap_ver(), 7u);
    EXPECT_EQ(alloc_log[0].chunk_cnt(), 2u);
    EXPECT_EQ(alloc_log[1].pool_cdmap_ver(), 9u) << "both allocation forms send the version";
    EXPECT_EQ(alloc_log[1].chunk_cnt(), 4u);

    ::store::ChunkDistributionMapResponse map;
    EXPECT_EQ(client->GetCDMAP(5, 1, &map), 0);
    Heard<::store::ChunkDistributionMapResponse> heard_map;
    EXPECT_EQ(client->AioGetCDMAP(6, 1, &map, heard_map.Callback(), nullptr), 0);
    ASSERT_EQ(heard_map.Wait(1).size(), 1u);
    const auto map_log = Records("DealChunkDistributionMapRequest");
    ASSERT_EQ(map_log.size(), 2u);
    EXPECT_EQ(map_log[0].pool_cdmap_ver(), 5u) << "the blocking form sends what it is given";
    EXPECT_EQ(map_log[1].pool_cdmap_ver(), 0u) << "the asynchronous form always asks for the whole map";
    EXPECT_EQ(map_log[1].pool_id(), 1u);

    // A wwn that is not UTF-8 does not parse as the proto3 answer: the call fails.
    store_.SetWwn(std::string("\xff\xfe", 2));
    test::LogCapture log;
    ::store::ClusterInfoResponse info;
    Heard<::store::ClusterInfoResponse> heard_info;
    EXPECT_EQ(client->AioGetClusterInfo(&info, heard_info.Callback(), nullptr), 0);
    const auto calls = heard_info.Wait(1);
    ASSERT_EQ(calls.size(), 1u);
    // The master did answer, but the result is the same as for one that can't be reached: an
    // answer that doesn't parse fails the RPC.
    EXPECT_EQ(calls[0].rc, -12308);
    const auto warnings = Bodies(log, kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Fail to send ClusterInfoRequest, ", 0), 0u) << warnings[0];
}

TEST_F(ChunkMasterClientTest, LogIdsCountPerThreadAndAsksTakeNone) {
    auto client = Client({M(0)});
    // Each thread allocates with its own count, so the master's log tells them apart.
    auto requests = [&](uint32_t count) {
        ::store::ChunkAllocResponse a, b, c;
        // Blocking, asynchronous, blocking: the ids 0, 1, 2 expected below show that both forms
        // draw from one count per thread.
        EXPECT_EQ(client->AllocChunk(1, 1, count, &a), 0);
        Heard<::store::ChunkAllocResponse> heard;
        EXPECT_EQ(client->AioAllocChunk(1, 1, count, &b, heard.Callback(), nullptr), 0);
        // Keeps b and heard alive until the call has finished with them.
        EXPECT_EQ(heard.Wait(1).size(), 1u);
        EXPECT_EQ(client->AllocChunk(1, 1, count, &c), 0);
    };
    std::thread one(requests, 1);
    std::thread two(requests, 2);
    one.join();
    two.join();
    // A fresh thread: a request, the leader search, a request.
    std::thread three([&] {
        ::store::ChunkAllocResponse a, b;
        EXPECT_EQ(client->AllocChunk(1, 1, 3, &a), 0);
        // The search between the two allocations must not use up an id: they get 0 and 1, not 0
        // and 2.
        client->AskChunkMasterSync();
        EXPECT_EQ(client->AllocChunk(1, 1, 3, &b), 0);
    });
    three.join();
    // Indexed by chunk count minus one: the first two threads send three allocations each, the
    // third sends two. A count shared between threads would give ids above 2.
    const std::vector<uint64_t> wants[] = {{0, 1, 2}, {0, 1, 2}, {0, 1}};
    for (uint32_t count : {1u, 2u, 3u}) {
        std::vector<uint64_t> ids;
        for (const auto& r : Records("DealChunkAllocRequest")) {
            if (r.chunk_cnt() == count) ids.push_back(r.log_id());
        }
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, wants[count - 1]) << "thread " << count;
    }
    const auto asks = Records("DealAskRequest");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].log_id(), 0u);
}

TEST_F(ChunkMasterClientTest, RequestsFollowTheCurrentMasterAndInFlightOnesFinishAtTheOld) {
    // Only master 0 is slow, which keeps the first request in flight while the client switches to
    // master 1.
    AddMasterRule("DealPoolListRequest", [](sim::Rule* r) { r->set_delay_ms(100); }, "0");
    auto client = Client({M(0), M(1)}, kAnsweredTimeoutMs);
    Heard<::store::PoolListResponse> heard;
    ::store::PoolListResponse at_old, at_new, sync;
    int old_arg = 0, new_arg = 0;
    EXPECT_EQ(client->AioListPoolsInfo(&at_old, heard.Callback(), &old_arg), 0);
    // Changes where later requests go; the one already sent keeps its channel to master 0 and
    // completes there.
    ASSERT_TRUE(client->SetCMCurMaster(M(1)));
    EXPECT_EQ(client->AioListPoolsInfo(&at_new, heard.Callback(), &new_arg), 0);
    EXPECT_EQ(client->ListPoolsInfo(&sync), 0);
    const auto calls = heard.Wait(2);
    ASSERT_EQ(calls.size(), 2u);
    // Completions are recorded as they arrive. The request to the old master was issued first but
    // is held for 100 ms, so it comes second.
    EXPECT_EQ(calls[0].arg, &new_arg) << "the new master answers first";
    EXPECT_EQ(calls[1].arg, &old_arg);
    for (const auto& c : calls) {
        EXPECT_EQ(c.rc, 0);
    }
    EXPECT_EQ(at_old.pool_infos_size(), 1);
    std::vector<uint32_t> masters;
    for (const auto& r : Records("DealPoolListRequest")) masters.push_back(r.master());
    std::sort(masters.begin(), masters.end());
    EXPECT_EQ(masters, (std::vector<uint32_t>{0, 1, 1})) << "one at the old master, two at the new";
}

// The mend: Shutdown waits for the calls in flight, so a callback never runs
// after it; requests still work afterwards; the client can go at once.
TEST_F(ChunkMasterClientTest, ShutdownWaitsForCallsInFlightAndRequestsStillWork) {
    // The 100 ms delay is long enough for calls to be pending when Shutdown starts and shorter
    // than the 200 ms time-out, so they can still succeed.
    AddMasterRule("DealPoolListRequest", [](sim::Rule* r) { r->set_delay_ms(100); });
    AddMasterRule("DealAskRequest", [](sim::Rule* r) { r->set_delay_ms(100); });
    auto client = Client({M(0), M(1), M(2)});
    Heard<::store::PoolListResponse> heard;
    HeardAsks asks;
    // The calls overlap, so each needs its own response. Holding them by pointer keeps their
    // addresses fixed when the vector grows.
    std::vector<std::unique_ptr<::store::PoolListResponse>> rsps;
    for (int i = 0; i < 3; ++i) {
        rsps.push_back(std::make_unique<::store::PoolListResponse>());
        EXPECT_EQ(client->AioListPoolsInfo(rsps.back().get(), heard.Callback(), nullptr), 0);
    }
    client->AskChunkMaster(asks.Callback());
    EXPECT_GT(client->calls_in_flight(), 0u);
    EXPECT_EQ(client->Shutdown(), 0);
    // Read without waiting, otherwise a callback that ran after Shutdown would go unnoticed.
    EXPECT_EQ(heard.Now().size(), 3u) << "every completion ran before Shutdown returned";
    // Three masters are asked, but only the leader, master 0, answers with success.
    EXPECT_EQ(asks.Answers().size(), 1u);
    EXPECT_EQ(client->calls_in_flight(), 0u);

    store_.ClearRules();
    ::store::PoolListResponse rsp;
    EXPECT_EQ(client->ListPoolsInfo(&rsp), 0);
    EXPECT_EQ(client->AioListPoolsInfo(rsps[0].get(), heard.Callback(), nullptr), 0);
    // heard keeps counting from before: three earlier completions and this one make four.
    EXPECT_EQ(heard.Wait(4).size(), 4u);

    // Destroyed right after Shutdown with calls in flight (ASan watches).
    AddMasterRule("DealPoolListRequest", [](sim::Rule* r) { r->set_delay_ms(50); });
    for (int i = 0; i < 3; ++i) {
        // The responses can be used again because the earlier calls that filled them have
        // completed.
        EXPECT_EQ(client->AioListPoolsInfo(rsps[static_cast<size_t>(i)].get(), heard.Callback(), nullptr), 0);
    }
    client->AskChunkMaster(asks.Callback());
    client->Shutdown();
    client.reset();
    // Four completions before and three now make seven. They are read after the client is gone, so
    // each must have been delivered before it was destroyed.
    EXPECT_EQ(heard.Now().size(), 7u);
    EXPECT_EQ(asks.Answers().size(), 2u);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
