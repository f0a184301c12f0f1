// The daemon in memory-store mode, with shards 1 to 3 given by the simulated
// slot master, driven by real brpc peers: a brpc watcher on WatchKey's stream
// (notification, acknowledgement, heartbeats, the finished result, both ways
// of closing), and brpc's generic caller on every method the daemon serves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "indexserver/served_daemon_test_util.h"
#include "rpc/test/interop/brpc_peers.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;

// How many lines of text hold every part.
size_t CountLines(const std::string& text, const std::vector<std::string>& parts) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) ++n;
    }
    return n;
}

bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
    return CountLines(text, parts) > 0;
}

// Every line holding `marker` also holds `want`.
bool EveryLineWith(const std::string& text, const std::string& marker, const std::string& want) {
    return CountLines(text, {marker}) == CountLines(text, {marker, want});
}

// Waits (bounded) until `count` stdout lines of the peer hold every part;
// false when the peer ended or the limit passed first. The probe's lines
// start with a time stamp, so the parts are looked for inside each line.
bool WaitForLines(tevo_interop::PeerProcess& peer, const std::vector<std::string>& parts,
                  size_t count = 1, std::chrono::milliseconds limit = testing::kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (CountLines(peer.Output(), parts) >= count) return true;
        if (!peer.Running() || std::chrono::steady_clock::now() >= deadline) {
            return CountLines(peer.Output(), parts) >= count;
        }
        (void)peer.Wait(20ms);  // notices the end, else just waits a little
    }
}

class BrpcInteropDaemonTest : public testing::ServedDaemonTest {
protected:
    // StartDaemon is called by each case after the peers check, so a skipped
    // case starts nothing. One command of the project's own client:
    std::string Run(std::vector<std::string> args) { return Client(std::move(args)).out; }
    // Polls the client until its answer is `want`; the last answer.
    std::string RunUntil(const std::vector<std::string>& args, const std::string& want) {
        std::string got;
        testing::PollUntil([&] { return (got = Run(args)) == want; });
        return got;
    }
    // brpc's generic caller on one method of the daemon's services.
    tevo_interop::PeerResult Call(const std::string& peers_dir, const std::string& method,
                                  const std::string& request, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--server=" + endpoint,
            "--proto_path=" TEVO_SERVICE_PROTO_PATH,
            "--proto=" TEVO_SERVICE_PROTOS,
            "--method=" + method,
            "--request=" + request,
            "--timeout_ms=10000",
            "--max_seconds=60",
        };
        args.insert(args.end(), extra.begin(), extra.end());
        return tevo_interop::RunPeer(peers_dir, "brpc-call", args, 90s);
    }
};

// The probe's arguments for a watcher of key on shard 1 that closes its
// stream itself after `seconds`, unless the server closed it before.
std::vector<std::string> ProbeArgs(const std::string& endpoint, const std::string& key,
                                   const std::string& cookie, const std::string& seconds) {
    return {"--server=" + endpoint, "--key=" + key,        "--cookie=" + cookie, "--shard=1",
            "--heartbeat_ms=200",   "--seconds=" + seconds};
}

TEST_F(BrpcInteropDaemonTest, BrpcWatcherGetsTheChangeAcknowledgesItAndIsCancelledByTheServer) {
    TEVO_REQUIRE_BRPC_PEERS();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    // Its own end is past the waits' hang guard: the server's close below ends it.
    tevo_interop::PeerProcess probe;
    ASSERT_TRUE(probe.Start(peers_dir, "brpc-watch-probe", ProbeArgs(endpoint, "pk", "pc", "150")));

    ASSERT_TRUE(WaitForLines(probe, {"] WatchKey (brpc client) OK {header { err { } }}"}))
        << probe.Output() << probe.Errors();
    // The server answers the watcher's heartbeats on the stream while nothing changed.
    ASSERT_TRUE(WaitForLines(probe, {"] sent heartbeat rc=0"}, 2))
        << probe.Output() << probe.Errors();
    ASSERT_TRUE(WaitForLines(probe, {"] recv WatchKeyMessage {type: MESSAGE_HEARTBEAT}"}))
        << probe.Output() << probe.Errors();
    EXPECT_EQ(Run({"list-watch", "1", "pk"}), "code=0 msg=\nclient pc\n");

    EXPECT_EQ(Run({"notify", "1", "pk", "v1"}), "code=0 msg=\nseq=1 watchers=1\n");
    // MESSAGE_DATA and EVENT_PUT are the defaults, left out of the printed message.
    ASSERT_TRUE(WaitForLines(probe, {"] recv WatchKeyMessage {seq: 1 key: \"pk\" value: \"v1\"}"}))
        << probe.Output() << probe.Errors();
    ASSERT_TRUE(WaitForLines(probe, {"] sent ack {seq: 1 "})) << probe.Output() << probe.Errors();
    EXPECT_TRUE(HasLine(probe.Output(),
                        {"] sent ack {seq: 1 key: \"pk\" ack { client_cookie: \"pc\" }} rc=0"}))
        << probe.Output();
    EXPECT_EQ(RunUntil({"notify-result", "1", "pk", "1"},
                       "code=0 msg=\nstatus=FINISH\nack pc result=0\n"),
              "code=0 msg=\nstatus=FINISH\nack pc result=0\n");

    // Cancelling closes the server's side; brpc's watcher sees the close and ends.
    EXPECT_EQ(Run({"cancel-watch", "1", "pk", "pc"}), "code=0 msg=\n");
    EXPECT_TRUE(WaitForLines(probe, {"] end (closed by server)"}))
        << probe.Output() << probe.Errors();
    const tevo_interop::PeerResult r = probe.Wait(testing::kHangGuard);
    EXPECT_EQ(r.exit_code, 0) << tevo_interop::Describe(r);
    EXPECT_EQ(r.out.find("STREAM NOT CONNECTED"), std::string::npos) << tevo_interop::Describe(r);
    EXPECT_TRUE(HasLine(r.out, {"stream closed"})) << tevo_interop::Describe(r);
    EXPECT_TRUE(EveryLineWith(r.out, "sent ", " rc=0")) << "every stream write succeeded\n"
                                                        << tevo_interop::Describe(r);
    EXPECT_EQ(Run({"list-watch", "1", "pk"}), "code=0 msg=\n");
}

TEST_F(BrpcInteropDaemonTest, BrpcWatcherThatClosesItsStreamStaysAnIdleWatcher) {
    TEVO_REQUIRE_BRPC_PEERS();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    // The probe closes its stream itself after a second of heartbeats.
    const tevo_interop::PeerResult r = tevo_interop::RunPeer(
        peers_dir, "brpc-watch-probe", ProbeArgs(endpoint, "ik", "ic", "1"), 60s);
    EXPECT_EQ(r.exit_code, 0) << tevo_interop::Describe(r);
    EXPECT_EQ(r.out.find("STREAM NOT CONNECTED"), std::string::npos) << tevo_interop::Describe(r);
    EXPECT_TRUE(HasLine(r.out, {"WatchKey (brpc client) OK"})) << tevo_interop::Describe(r);
    EXPECT_TRUE(HasLine(r.out, {"end (closed by us)"})) << tevo_interop::Describe(r);
    EXPECT_TRUE(EveryLineWith(r.out, "sent ", " rc=0")) << tevo_interop::Describe(r);

    // The daemon takes brpc's CLOSE (and whatever brpc sends for the daemon's
    // own close after it) and keeps the watcher, now idle, for its return.
    EXPECT_EQ(Run({"list-watch", "1", "ik"}), "code=0 msg=\nclient ic\n");
}

// brpc's generic caller on every served method, in order on one daemon: each
// case names the method, the request in text format, the caller's exit status
// and what its printout must and must not hold.
TEST_F(BrpcInteropDaemonTest, GenericBrpcCallerOnEveryServedMethod) {
    TEVO_REQUIRE_BRPC_PEERS();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    // A watcher of the project's own client, listed, notified and cancelled
    // below; it ends after the one change, or at the latest when cancelled.
    std::string watch;
    std::thread watcher([&] {
        watch = Run({"watch", "--count", "1", "--heartbeat-ms", "50", "1", "wk", "w1"});
    });
    if (const std::string listed = RunUntil({"list-watch", "1", "wk"}, "code=0 msg=\nclient w1\n");
        listed != "code=0 msg=\nclient w1\n") {
        Run({"cancel-watch", "1", "wk", "w1"});
        watcher.join();
        FAIL() << listed << watch;
    }

    struct Case {
        std::string method;
        std::string request;
        int exit_code;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        // Called again until it holds: the answer waits for an acknowledgement.
        bool until = false;
    };
    // A successful answer has an empty error slot: no code is printed.
    const std::vector<Case> cases = {
        {"tevorpcpb.KvService.Put",
         "shard_sn: 1 records { key: \"k\" value: \"v1\" }",
         0,
         {"OK latency_us="},
         {"code:"}},
        {"tevorpcpb.KvService.Get",
         "shard_sn: 1 keys: \"k\"",
         0,
         {"OK latency_us=", "key: \"k\"", "value: \"v1\""},
         {"code:"}},
        {"tevorpcpb.KvService.Put",
         "shard_sn: 1 records { key: \"r0\" value: \"x0\" } records { key: \"r1\" value: \"x1\" } "
         "records { key: \"r2\" value: \"x2\" }",
         0,
         {"OK latency_us="},
         {"code:"}},
        {"tevorpcpb.KvService.GetRange",
         "shard_sn: 1 key: \"r\" range_end: \"s\"",
         0,
         {"key: \"r0\"", "value: \"x0\"", "key: \"r1\"", "key: \"r2\"", "value: \"x2\"",
          "count: 3"},
         {"code:", "more:"}},
        {"tevorpcpb.KvService.DeleteRange",
         "shard_sn: 1 key_start: \"r0\" key_end: \"r2\"",
         0,
         {"OK latency_us="},
         {"code:"}},
        {"tevorpcpb.KvService.GetRange",
         "shard_sn: 1 key: \"r\" range_end: \"s\"",
         0,
         {"key: \"r2\"", "count: 1"},
         {"key: \"r0\"", "key: \"r1\""}},
        // Refusals travel in the answer's header, not as failed calls.
        {"tevorpcpb.KvService.Get",
         "shard_sn: 8 keys: \"k\"",
         0,
         {"code: 13602", "msg: \"index_shard_service not found for shard_sn = 8\""}},
        {"tevorpcpb.KvService.Get",
         "shard_sn: 1 keys: \"absent\"",
         0,
         {"code: -13601", "msg: \"Unknown Error occured\""}},
        // Declared but not served: the call fails with brpc's code of a bare SetFailed.
        {"tevorpcpb.KvService.Range",
         "shard_sn: 1 key: \"r\"",
         1,
         {"FAILED code=2001 text=", "Method Range() not implemented."},
         {"OK latency_us="}},
        {"tevorpcpb.WatchService.Watch",
         "create_request { key: \"wk\" }",
         1,
         {"FAILED code=2001 text=", "Method Watch() not implemented."},
         {"OK latency_us="}},
        // A service the daemon does not register at all.
        {"tevorpcpb.LeaseService.LeaseGrant",
         "TTL: 5",
         1,
         {"FAILED code=1002 text=", "Fail to find method=tevorpcpb.LeaseService/LeaseGrant"}},
        {"tevorpcpb.WatchService.ListWatch",
         "shard_sn: 1 key: \"wk\"",
         0,
         {"key: \"wk\"", "clients: \"w1\""},
         {"code:"}},
        {"tevorpcpb.WatchService.ListWatch",
         "shard_sn: 42 key: \"wk\"",
         0,
         {"code: -13602", "msg: \"shard service not found!\""}},
        {"tevorpcpb.WatchService.NotifyKey",
         "shard_sn: 1 key: \"wk\" value: \"n1\"",
         0,
         {"key: \"wk\"", "seq: 1", "watcher_num: 1"},
         {"code:"}},
        // FINISH is the enum's default, so only PROCESSING is printed.
        {"tevorpcpb.WatchService.GetNotifyResult",
         "shard_sn: 1 key: \"wk\" seq: 1",
         0,
         {"client_acks {\n  client_cookie: \"w1\"\n}"},
         {"code:", "PROCESSING"},
         true},
        {"tevorpcpb.WatchService.GetNotifyResult",
         "shard_sn: 1 key: \"never\" seq: 1",
         0,
         {"code: -11002", "msg: \"Notify for key never not found\""}},
        {"tevorpcpb.WatchService.NotifyKey",
         "shard_sn: 1 key: \"alone\" value: \"n\"",
         0,
         {"seq: 1"},
         {"code:", "watcher_num"}},
        {"tevorpcpb.WatchService.CancelWatch",
         "shard_sn: 1 key: \"wk\" client_cookie: \"a/b\"",
         0,
         {"code: -12305",
          "msg: \"Received watch key with a client_cookie that holds \\\"/\\\".\""}},
        {"tevorpcpb.WatchService.CancelWatch",
         "shard_sn: 1 key: \"wk\" client_cookie: \"w1\"",
         0,
         {"OK latency_us="},
         {"code:"}},
        {"tevorpcpb.WatchService.ListWatch",
         "shard_sn: 1 key: \"wk\"",
         0,
         {"key: \"wk\""},
         {"clients:", "code:"}},
        // Only shard 1 has been sent work; every worker registers sub-queue 0.
        {"indexserverpb.ShardDiscoveryService.GetShardSubqueueMap",
         "",
         0,
         {"shard_subqueue {\n  key: 1\n  value: 0\n}"},
         {"code:", "key: 2\n", "key: 3\n"}},
        {"indexserverpb.ShardDiscoveryService.GetShardStatus",
         "",
         0,
         {"shard_id: 1\n  status: READY\n", "shard_id: 2\n  status: READY\n",
          "shard_id: 3\n  status: READY\n"}},
        {"console.CommandService.DealCommand",
         "command: \"config\" command: \"get\" command: \"--index_io_threads\"",
         0,
         {"result: \"index_io_threads=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " { " + c.request + " }");
        auto holds = [&c](const tevo_interop::PeerResult& r) {
            if (r.exit_code != c.exit_code) return false;
            for (const auto& p : c.present)
                if (r.out.find(p) == std::string::npos) return false;
            for (const auto& a : c.absent)
                if (r.out.find(a) != std::string::npos) return false;
            return true;
        };
        tevo_interop::PeerResult r = Call(peers_dir, c.method, c.request);
        if (c.until)
            testing::PollUntil([&] { return holds(r) || holds(r = Call(peers_dir, c.method, c.request)); });
        EXPECT_EQ(r.exit_code, c.exit_code) << tevo_interop::Describe(r);
        for (const auto& p : c.present)
            EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << tevo_interop::Describe(r);
        for (const auto& a : c.absent)
            EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << tevo_interop::Describe(r);
    }
    watcher.join();
    // The server's answers to the watcher's heartbeats may come between.
    std::string events;
    std::istringstream lines(watch);
    for (std::string line; std::getline(lines, line);) {
        if (line != "heartbeat") events += line + "\n";
    }
    EXPECT_NE(events.find("event seq=1 type=PUT key=wk value=n1 pre_value=\nack seq=1\nwatch done\n"),
              std::string::npos)
        << watch;
}

// A brpc caller that attaches a stream to WatchKey: the daemon accepts it,
// answers on the stream, and takes a heartbeat written on it.
TEST_F(BrpcInteropDaemonTest, GenericBrpcCallerWatchesWithAStream) {
    TEVO_REQUIRE_BRPC_PEERS();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const tevo_interop::PeerResult r =
        Call(peers_dir, "tevorpcpb.WatchService.WatchKey",
             "shard_sn: 1 key: \"sk\" client_cookie: \"sc\"",
             {"--stream", "--stream_type=tevorpcpb.WatchKeyMessageAck",
              "--stream_recv_type=tevorpcpb.WatchKeyMessage",
              "--stream_msgs=type: MESSAGE_HEARTBEAT", "--stream_wait_ms=2000"});
    EXPECT_EQ(r.exit_code, 0) << tevo_interop::Describe(r);
    EXPECT_NE(r.out.find("OK latency_us="), std::string::npos) << tevo_interop::Describe(r);
    EXPECT_EQ(r.out.find("STREAM NOT CONNECTED"), std::string::npos) << tevo_interop::Describe(r);
    EXPECT_EQ(r.out.find("code:"), std::string::npos) << "the watch was accepted\n"
                                                      << tevo_interop::Describe(r);
    EXPECT_NE(r.out.find("stream write rc=0"), std::string::npos) << tevo_interop::Describe(r);
    // The daemon's answer to the heartbeat.
    EXPECT_NE(r.out.find("tevorpcpb.WatchKeyMessage { type: MESSAGE_HEARTBEAT"), std::string::npos)
        << tevo_interop::Describe(r);
    EXPECT_EQ(Run({"list-watch", "1", "sk"}), "code=0 msg=\nclient sc\n");
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
