// Watch streams over loopback: a server whose WatchKey hands the call to the
// shard's worker as the watch front-end does, and watchers on real streams.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "brpc/server.h"
#include "brpc/stream.h"
#include "fixtures/log_capture.h"
#include "kv/indexserver/conf/conf.h"
#include "kv/indexserver/scheduler/scheduler.h"
#include "kv/indexserver/service/shard_service_handler.h"
#include "kv/indexserver/watch/brpc_utils.h"
#include "kv/indexserver/watch/watch_notify_service.h"
#include "kv/indexserver/watch/watch_stream_util.h"
#include "kv/indexserver/watch/watch_test_util.h"
#include "service_rpc.pb.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;
constexpr int kShard = testing::kStreamShard;
using testing::Eventually;
using testing::FrontEnd;
using testing::Peer;

// Watch calls travel over a real connection to the front-end, whose execute hook passes them to
// the service. The tests reach the registry through OnWorker, so that it is used on the shard's
// worker and not on the test thread. What streams do comes later and is polled for with
// Eventually. The clock moves only through SetNow, so a slow machine cannot run into the
// registry's second-based limits.
class WatchStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto conf = std::make_shared<Conf>("indexserver");
        conf->index_io_threads = 1;
        Conf::UpdateConf(std::move(conf));
        ASSERT_EQ(scheduler::InitializeScheduler(), 0);
        ASSERT_TRUE(scheduler::GetScheduler()->Start().ok());
        // The hook, the clock and the database are in place before the server starts, since calls
        // can arrive as soon as it listens.
        front.execute = [this](KvTransaction* txn) { service->Execute(txn); };
        service->SetTimes(db.times());
        service->Init(db.db());
        // The front-end is a member of the fixture, so the server must not delete it.
        ASSERT_EQ(server.AddService(&front, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        // Port 0 lets the system pick a free port, which is read back from listen_address below.
        ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
        brpc::ChannelOptions opt;
        opt.timeout_ms = 10000;
        ASSERT_EQ(channel.Init(butil::endpoint2str(server.listen_address()).c_str(), &opt), 0);
    }

    void TearDown() override {
        // All streams are closed before the first wait, and each wait must end before the peers
        // are destroyed, because a peer is the handler its stream calls back into.
        for (auto& p : peers) brpc::StreamClose(p->id);
        for (auto& p : peers) EXPECT_TRUE(Eventually([&] { return p->Closed(); }));
        server.Stop(0);
        server.Join();
        // Every stream handler and close task holds its channel: once the
        // registry is gone, the channels expire when the last of them is done.
        std::vector<std::weak_ptr<WatchChannel>> channels;
        OnWorker([&] {
            if (service->Registry() == nullptr) return;
            // Taken as weak pointers before Release, since the registry cannot be asked
            // afterwards. A key without a channel gives null, and a weak pointer made from null
            // counts as expired.
            for (const std::string& key : keys) channels.push_back(service->Registry()->FindChannel(key));
            service->Release();
        });
        for (auto& c : channels) EXPECT_TRUE(Eventually([&] { return c.expired(); }));
        // Waits for one more turn of the worker before the scheduler is taken down.
        OnWorker([] {});
        scheduler::JoinScheduler();
        scheduler::ShutdownScheduler();
    }

    // Blocks until fn has run, which is what lets callers capture their locals by reference. It
    // must not be called from the shard's own worker, which would then wait for itself. If
    // scheduling fails, fn never runs and the caller's outputs keep their initial values.
    void OnWorker(std::function<void()> fn) {
        std::promise<void> ran;
        ASSERT_TRUE(scheduler::GetScheduler()->ScheduleByShard(kShard, [&] {
            fn();
            ran.set_value();
        }));
        ran.get_future().wait();
    }

    // Opens a watch; returns the reply's error code.
    int Watch(Peer* peer, const std::string& key, const std::string& cookie, bool retry = false) {
        // Remembered even if the watch is refused, so that TearDown can check each channel that
        // may have come into being.
        keys.push_back(key);
        brpc::Controller cntl;
        brpc::StreamOptions opt;
        opt.handler = peer;
        // The stream has to be created on the controller before the call, because the request
        // carries the offer of the stream to the server.
        EXPECT_EQ(brpc::StreamCreate(&peer->id, cntl, &opt), 0);
        tevorpcpb::WatchKeyRequest req;
        req.set_key(key);
        req.set_client_cookie(cookie);
        req.set_shard_sn(kShard);
        req.set_retry_flag(retry);
        tevorpcpb::WatchKeyResponse resp;
        // Without a done callback the call is synchronous, so the reply can be read right after
        // it.
        tevorpcpb::WatchService_Stub(&channel).WatchKey(&cntl, &req, &resp, nullptr);
        if (cntl.Failed()) {
            // A refused watch does not take the stream, which fails the call
            // as with peers; the answer still says why.
            EXPECT_EQ(cntl.ErrorCode(), brpc::EREQUEST) << cntl.ErrorText();
            EXPECT_NE(resp.header().err().code(), 0);
        }
        return resp.header().err().code();
    }
    // Each peer is allocated on its own, so the pointers given to tests and streams stay valid
    // when the vector grows.
    Peer* NewPeer() {
        peers.push_back(std::make_unique<Peer>());
        return peers.back().get();
    }

    // Returns the seq of the change, or 0 if it could not be made.
    uint64_t Notify(const std::string& key, const std::string& value) {
        uint64_t seq = 0;
        int32_t n = 0;
        OnWorker([&] {
            EXPECT_TRUE(service->Registry()->Notify(key, value, tevorpcpb::EVENT_PUT, &seq, &n).ok());
        });
        return seq;
    }
    // The status is reset on each call because a refused query leaves it untouched. A finished seq
    // is answered only once, so callers that poll must keep the map from the very call that
    // reported FINISH.
    std::map<std::string, int32_t> Result(const std::string& key, uint64_t seq, int32_t* status) {
        std::vector<tevorpcpb::WatchKeyAck> acks;
        OnWorker([&] {
            *status = tevorpcpb::PROCESSING;
            service->Registry()->GetNotifyResult(key, seq, &acks, status);
        });
        std::map<std::string, int32_t> out;
        for (const auto& a : acks) out[a.client_cookie()] = a.result();
        return out;
    }
    WatchClientPtr Client(const std::string& key, const std::string& cookie) {
        WatchClientPtr client;
        OnWorker([&] {
            // FindChannel only looks, whereas GetChannel would create the channel and restore
            // watchers, changing what the test wants to observe. The result is null if either the
            // channel or the watcher is missing.
            if (WatchChannelPtr ch = service->Registry()->FindChannel(key)) client = ch->FindWatcher(cookie);
        });
        return client;
    }
    bool IdleOnWorker(const std::string& key, const std::string& cookie) {
        WatchClientPtr c = Client(key, cookie);
        // False for an unknown watcher too, so waiting on this also proves that the watcher was
        // kept.
        return c && c->state_.load() == kIdle;
    }

    testing::WatchDb db{kShard};
    std::shared_ptr<WatchNotifyService> service = std::make_shared<WatchNotifyService>();
    FrontEnd front;
    // Declared after the service and the front-end it calls, so it is destroyed before them.
    brpc::Server server;
    brpc::Channel channel;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::string> keys;
};

TEST_F(WatchStreamTest, AcceptedWatcherGetsTheTwoByteHeartbeatAnswer) {
    Peer* p = NewPeer();
    ASSERT_EQ(Watch(p, "k", "c1"), 0);
    WatchClientPtr c = Client("k", "c1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state_.load(), kActive);
    EXPECT_NE(c->stream_id_, 0u);
    // An idle time of 0 marks the watcher as connected.
    EXPECT_EQ(db.Record("k", "c1"), "0:0");
    ASSERT_EQ(p->Heartbeat(), 0);
    ASSERT_TRUE(Eventually([&] { return p->Count() == 1; }));
    // Compared byte for byte and not parsed, so an additional field in the answer would be
    // noticed.
    EXPECT_EQ(p->Frames()[0], std::string("\x08\x01", 2));
}

TEST_F(WatchStreamTest, ChangesReachEveryWatcherAndTheirAcksFinishTheSeq) {
    Peer* a = NewPeer();
    Peer* b = NewPeer();
    ASSERT_EQ(Watch(a, "k", "a"), 0);
    ASSERT_EQ(Watch(b, "k", "b"), 0);
    const uint64_t seq = Notify("k", "v1");
    EXPECT_EQ(seq, 1u);
    for (Peer* p : {a, b}) {
        ASSERT_TRUE(Eventually([&] { return p->Count() == 1; }));
        tevorpcpb::WatchKeyMessage m = p->Frame(0);
        EXPECT_EQ(m.type(), tevorpcpb::MESSAGE_DATA);
        EXPECT_EQ(m.seq(), 1u);
        EXPECT_EQ(m.key(), "k");
        EXPECT_EQ(m.value(), "v1");
        // The key had no value before this first change.
        EXPECT_EQ(m.pre_value(), "");
    }
    int32_t status = -1;
    // Nobody has acknowledged yet, and the standing clock keeps the 3-second limit for
    // acknowledgements from ending the wait.
    Result("k", seq, &status);
    EXPECT_EQ(status, tevorpcpb::PROCESSING);
    ASSERT_EQ(a->Ack(seq, "a"), 0);
    ASSERT_EQ(b->Ack(seq, "b"), 0);
    std::map<std::string, int32_t> results;
    // The acks arrive on their streams some time after Ack returns, hence the polling.
    ASSERT_TRUE(Eventually([&] {
        results = Result("k", seq, &status);
        return status == tevorpcpb::FINISH;
    }));
    EXPECT_EQ(results, (std::map<std::string, int32_t>{{"a", 0}, {"b", 0}}));
}

TEST_F(WatchStreamTest, ALaggingReWatchedWatcherIsSentTheValueOnItsHeartbeat) {
    Peer* first = NewPeer();
    ASSERT_EQ(Watch(first, "k", "c"), 0);
    Notify("k", "v1");
    ASSERT_TRUE(Eventually([&] { return first->Count() == 1; }));
    brpc::StreamClose(first->id);
    // The watcher must be idle before the next change. Otherwise v2 could still be written to the
    // old stream and raise the last seq to 2, leaving nothing to catch up on.
    ASSERT_TRUE(Eventually([&] { return IdleOnWorker("k", "c"); }));
    const uint64_t seq = Notify("k", "v2");  // the watcher is away
    EXPECT_EQ(seq, 2u);

    Peer* again = NewPeer();
    ASSERT_EQ(Watch(again, "k", "c", true), 0);
    // The write of v1 succeeded, which alone moved the last seq to 1; no acknowledgement was
    // needed for it.
    EXPECT_EQ(Client("k", "c")->last_seq_.load(), 1u);
    // The watcher is at 1 and the channel at 2, so the heartbeat is answered with the current
    // value instead of the plain answer.
    ASSERT_EQ(again->Heartbeat(), 0);
    ASSERT_TRUE(Eventually([&] { return again->Count() == 1; }));
    tevorpcpb::WatchKeyMessage m = again->Frame(0);
    EXPECT_EQ(m.type(), tevorpcpb::MESSAGE_DATA);
    EXPECT_EQ(m.event_type(), tevorpcpb::EVENT_PUT);
    EXPECT_EQ(m.seq(), 2u);
    EXPECT_EQ(m.value(), "v2");
    // Both fields hold the current value: a change sent to catch up does not bring back v1 as the
    // one before.
    EXPECT_EQ(m.pre_value(), "v2");

    // Seq 2 was published while the watcher was idle but still counts it, so this late
    // acknowledgement is what finishes it.
    ASSERT_EQ(again->Ack(2, "c"), 0);
    int32_t status = -1;
    std::map<std::string, int32_t> results;
    ASSERT_TRUE(Eventually([&] {
        results = Result("k", 2, &status);
        return status == tevorpcpb::FINISH;
    }));
    EXPECT_EQ(results, (std::map<std::string, int32_t>{{"c", 0}}));
    // Caught up: the next heartbeat gets the plain answer.
    ASSERT_EQ(again->Heartbeat(), 0);
    ASSERT_TRUE(Eventually([&] { return again->Count() == 2; }));
    EXPECT_EQ(again->Frames()[1], std::string("\x08\x01", 2));
}

TEST_F(WatchStreamTest, APeerThatStopsReadingLosesChangesAndItsHeartbeatCloses) {
    test::LogCapture capture;
    Peer* p = NewPeer();
    ASSERT_EQ(Watch(p, "k", "c"), 0);
    p->Hold(true);  // takes the first frame and reads no more
    // Each value has 716,800 bytes and a digit. Three of that size, about 2.15 million bytes, are
    // enough to fill the stream's window, as FillWindow below checks, so of four changes at least
    // the last finds no room.
    const std::string big(700 * 1024, 'x');
    uint64_t latest = 0;
    for (int i = 0; i < 4; ++i) latest = Notify("k", big + std::to_string(i));
    WatchClientPtr c = Client("k", "c");
    // A dropped change does not move the last seq, so the gap stays visible. Publishing itself
    // does not wait for the slow watcher.
    EXPECT_LT(c->last_seq_.load(), latest);  // the window filled: changes dropped

    // Unlike a change, the heartbeat's answer waits for room, and when none comes the stream is
    // closed and the watcher turns idle.
    ASSERT_EQ(p->Heartbeat(), 0);
    ASSERT_TRUE(Eventually([&] { return IdleOnWorker("k", "c"); }));
    EXPECT_NE(capture.Text().find("waited too long, ready to close"), std::string::npos);
    // The callbacks of a stream run one after another, so a peer stuck in one hears of the close
    // only after it is let go.
    p->Hold(false);
    EXPECT_TRUE(Eventually([&] { return p->Closed(); }));
}

TEST_F(WatchStreamTest, AFullStreamMakesTheAnswerWriteFailWithKvclientTimeout) {
    Peer* p = NewPeer();
    ASSERT_EQ(Watch(p, "k", "c"), 0);
    p->Hold(true);
    for (int i = 0; i < 3; ++i) Notify("k", std::string(700 * 1024, 'a' + i));
    tevorpcpb::WatchKeyMessage heartbeat;
    heartbeat.set_type(tevorpcpb::MESSAGE_HEARTBEAT);
    butil::IOBuf frame;
    frame.append(heartbeat.SerializeAsString());
    // Read before the write, because the failure closes the stream and the checks below need the
    // id it had.
    const brpc::StreamId sid = Client("k", "c")->stream_id_;
    // The peer holds on for longer than the 20 ms, so the wait runs out with the window still
    // full.
    EXPECT_EQ(BrpcStreamWrite(sid, frame, 20ms), -13321);
    EXPECT_EQ(brpc::StreamWrite(sid, frame), EINVAL);  // closed by the failure
    p->Hold(false);
}

// A watcher that holds the first change and reads no more, so that the
// server's window to it is full and an answer has to wait for room.
class FullWatchStreamTest : public WatchStreamTest {
protected:
    // Returns the stream with its window full. The checks are EXPECTs because an ASSERT cannot
    // leave a function that returns a value.
    brpc::StreamId FillWindow(Peer* p, const std::string& key) {
        EXPECT_EQ(Watch(p, key, "c"), 0);
        // Held before the first change; a peer that went on reading would make room again.
        p->Hold(true);
        for (int i = 0; i < 3; ++i) Notify(key, std::string(700 * 1024, 'a' + i));
        const brpc::StreamId sid = Client(key, "c")->stream_id_;
        // A plain StreamWrite does not wait: EAGAIN proves that the window is full, and the
        // refused frame is not queued.
        EXPECT_EQ(brpc::StreamWrite(sid, HeartbeatFrame()), EAGAIN);
        return sid;
    }
    static butil::IOBuf HeartbeatFrame() {
        tevorpcpb::WatchKeyMessage heartbeat;
        heartbeat.set_type(tevorpcpb::MESSAGE_HEARTBEAT);
        butil::IOBuf frame;
        frame.append(heartbeat.SerializeAsString());
        return frame;
    }
    // The watcher reads on once a write has begun to wait for room.
    static std::thread ReadOnWhenWaiting(Peer* p, const test::LogCapture& capture) {
        return std::thread([p, &capture] {
            EXPECT_TRUE(Eventually([&] {
                return capture.Text().find("has to wait until this stream is available") !=
                       std::string::npos;
            }));
            p->Hold(false);
        });
    }
};

TEST_F(FullWatchStreamTest, AnAnswerTakesTheRoomMadeBeforeItsDeadline) {
    test::LogCapture capture;
    Peer* p = NewPeer();
    const brpc::StreamId sid = FillWindow(p, "k");
    std::thread reader = ReadOnWhenWaiting(p, capture);
    // The wait's deadline is absolute: now and the whole wait. Taken as a time
    // after the epoch, the wait would end at once with the window still full.
    EXPECT_EQ(BrpcStreamWrite(sid, HeartbeatFrame(), 20s), 0);
    reader.join();
    EXPECT_NE(capture.Text().find("write operation finally success after wait, stream="),
              std::string::npos);
    // After the changes that fitted, the answer.
    EXPECT_TRUE(Eventually([&] {
        const std::vector<std::string> frames = p->Frames();
        return !frames.empty() && frames.back() == std::string("\x08\x01", 2);
    }));
}

TEST_F(FullWatchStreamTest, AFailedWriteAfterTheWaitIsReported) {
    struct Case {
        const char* name;
        // Passed to BrpcStreamWrite to run after the wait has found room and before the write is
        // tried again, a moment that could not be hit reliably from outside.
        std::function<void(Peer*, brpc::StreamId)> meanwhile;
        int want;
    };
    const Case cases[] = {
        // More than the watcher could ever have read of the frames before: the
        // window stays full whatever it reports.
        {"another write takes the room",
         [](Peer* p, brpc::StreamId sid) {
             // Held again, so that the room just made is not followed by more.
             p->Hold(true);
             butil::IOBuf big;
             big.append(std::string(4 << 20, 'z'));
             // A stream takes a frame whole as long as the window is not yet full, so 4,194,304
             // bytes are accepted at once and overfill it for the retried write.
             EXPECT_EQ(brpc::StreamWrite(sid, big), 0);
         },
         -13321},
        {"the stream is closed", [](Peer*, brpc::StreamId sid) { brpc::StreamClose(sid); }, -13006},
    };
    // One capture per case, kept until every close has been handled: a capture
    // must not go while stream callbacks still log.
    std::list<test::LogCapture> captures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture& capture = captures.emplace_back();
        Peer* p = NewPeer();
        const std::string key = std::string("k-") + c.name;
        const brpc::StreamId sid = FillWindow(p, key);
        std::thread reader = ReadOnWhenWaiting(p, capture);
        // The reader thread is already watching the log at this point, since this call does not
        // return until the wait is over.
        EXPECT_EQ(BrpcStreamWrite(sid, HeartbeatFrame(), 20s, [&] { c.meanwhile(p, sid); }), c.want);
        reader.join();
        // In both cases the stream ends closed: by the hook itself in one, by the failed write in
        // the other.
        EXPECT_EQ(brpc::StreamWrite(sid, HeartbeatFrame()), EINVAL);  // the stream is closed
        EXPECT_EQ(capture.Text().find("finally success"), std::string::npos);
        p->Hold(false);
        // Waits for the server to have handled this close before the next case begins.
        EXPECT_TRUE(Eventually([&] { return IdleOnWorker(key, "c"); }));
    }
}

TEST_F(WatchStreamTest, AnIdleStreamIsClosedAndARetryWithinThirtySecondsResumes) {
    // Long enough for the watch call to return first on a loaded machine.
    db.times()->stream_idle_timeout_ms = 500;
    Peer* p = NewPeer();
    ASSERT_EQ(Watch(p, "k", "c"), 0);
    ASSERT_TRUE(Eventually([&] { return p->Closed(); }));
    ASSERT_TRUE(Eventually([&] { return IdleOnWorker("k", "c"); }));
    EXPECT_TRUE(
        Eventually([&] { return db.Record("k", "c") == "0:" + std::to_string(testing::kT0); }))
        << db.Record("k", "c");

    // Exactly 30 seconds after the watcher went idle at kT0, the last second in which a retry is
    // accepted.
    db.SetNow(testing::kT0 + 30);
    // The second stream must not time out by itself, because the test closes it at a time of its
    // own choosing.
    db.times()->stream_idle_timeout_ms = 60000;
    Peer* again = NewPeer();
    ASSERT_EQ(Watch(again, "k", "c", true), 0);
    EXPECT_EQ(Client("k", "c")->state_.load(), kActive);
    db.SetNow(testing::kT0 + 61);
    brpc::StreamClose(again->id);
    ASSERT_TRUE(Eventually([&] { return IdleOnWorker("k", "c"); }));
    // The client turns idle before its worker rewrites the record.
    EXPECT_TRUE(Eventually(
        [&] { return db.Record("k", "c") == "0:" + std::to_string(testing::kT0 + 61); }))
        << db.Record("k", "c");
    // The watcher has been idle since kT0 + 61, so this is second 31 and the retry is refused.
    db.SetNow(testing::kT0 + 92);
    EXPECT_EQ(Watch(NewPeer(), "k", "c", true), -13338);
}

TEST_F(WatchStreamTest, AReWatchOnANewStreamClosesTheOldOneOnly) {
    test::LogCapture capture;
    Peer* old_peer = NewPeer();
    Peer* new_peer = NewPeer();
    ASSERT_EQ(Watch(old_peer, "k", "c"), 0);
    const brpc::StreamId old_id = Client("k", "c")->stream_id_;
    // The same cookie on a second stream, without the retry flag. The server treats it as a
    // re-watch anyway, as retry_watch_ shows below.
    ASSERT_EQ(Watch(new_peer, "k", "c"), 0);
    ASSERT_TRUE(Eventually([&] { return old_peer->Closed(); }));
    // This line shows that the old stream's close has been handled. Checking the state earlier
    // could pass simply because the close had not yet had its chance to turn the watcher idle.
    ASSERT_TRUE(Eventually([&] {
        return capture.Text().find("Client status has update, shouldn't dump") != std::string::npos;
    }));
    WatchClientPtr c = Client("k", "c");
    EXPECT_EQ(c->state_.load(), kActive);
    // The close of the old stream is recognised as out of date because the watcher has moved to
    // another stream, so the watcher stays active.
    EXPECT_NE(c->stream_id_, old_id);
    EXPECT_TRUE(c->retry_watch_.load());
    ASSERT_EQ(new_peer->Heartbeat(), 0);
    ASSERT_TRUE(Eventually([&] { return new_peer->Count() == 1; }));
}

TEST_F(WatchStreamTest, UnreadableMessagesAreSkippedAndAcksSpeakForTheirStream) {
    Peer* p = NewPeer();
    ASSERT_EQ(Watch(p, "k", "c1"), 0);
    const uint64_t seq = Notify("k", "v");
    ASSERT_TRUE(Eventually([&] { return p->Count() == 1; }));

    // An acknowledgement of seq that breaks off: not an acknowledgement.
    ASSERT_EQ(p->Send(Peer::AckBytes(seq, "c1", 0) + "\xff\xff"), 0);
    ASSERT_EQ(p->Heartbeat(), 0);  // answered after the message before it
    ASSERT_TRUE(Eventually([&] { return p->Count() == 2; }));
    int32_t status = -1;
    Result("k", seq, &status);
    EXPECT_EQ(status, tevorpcpb::PROCESSING);

    // The stream belongs to c1, so the result 9 is booked for c1 whatever cookie the message
    // names.
    ASSERT_EQ(p->Ack(seq, "c2", 9), 0);  // claims to be another watcher
    std::map<std::string, int32_t> results;
    ASSERT_TRUE(Eventually([&] {
        results = Result("k", seq, &status);
        return status == tevorpcpb::FINISH;
    }));
    EXPECT_EQ(results, (std::map<std::string, int32_t>{{"c1", 9}}));
}

TEST_F(WatchStreamTest, AShardClosedWhileWatchTransactionsRunEndsCleanly) {
    testing::TestDbs dbs;
    // Weak, so the test can see when the last user of the database has let go without keeping it
    // open itself.
    std::weak_ptr<db::DB> opened;
    // The opener refers to locals of this test, so it has to be taken out again before they go.
    ShardServiceHandler::SetDbOpener(
        [&](const db::Options&, int sn, const std::vector<rocksdb::ColumnFamilyDescriptor>& f,
            std::vector<rocksdb::ColumnFamilyHandle*>*, std::shared_ptr<db::DB>* pdb) {
            rocksdb::Status s = dbs.Open(sn, f, pdb);
            opened = *pdb;
            return s;
        });
    g_service_conf = {"WatchService"};
    auto handler = std::make_shared<ShardServiceHandler>(kShard);
    ASSERT_TRUE(handler->Open().ok());
    // Watch calls now go to this handler instead of the fixture's service. The hook holds a
    // reference to the handler.
    front.execute = [handler](KvTransaction* txn) { handler->Execute(txn); };

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Watch(NewPeer(), "k", "c" + std::to_string(i)), 0);
    }
    testing::TxnTracker tracker;
    // The transactions carry raw pointers to these messages, so all of them are made before the
    // thread starts and must outlive the last transaction.
    std::vector<std::unique_ptr<tevorpcpb::NotifyKeyRequest>> requests;
    std::vector<std::unique_ptr<tevorpcpb::NotifyKeyResponse>> responses;
    for (int i = 0; i < 200; ++i) {
        requests.push_back(std::make_unique<tevorpcpb::NotifyKeyRequest>());
        requests.back()->set_key("k");
        requests.back()->set_value("v" + std::to_string(i));
        responses.push_back(std::make_unique<tevorpcpb::NotifyKeyResponse>());
    }
    std::thread notifier([&] {
        for (int i = 0; i < 200; ++i) {
            KvTransaction* txn = tracker.Make(kShard, kNotifyKey);
            txn->request = requests[i].get();
            txn->response = responses[i].get();
            // Each task holds its own reference to the handler, so a task that runs after Close
            // still finds the object alive.
            scheduler::GetScheduler()->ScheduleByShard(kShard, [handler, txn] { handler->Execute(txn); });
        }
    });
    // Lets some notifies run before the close while others are still coming; how many is left to
    // chance.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(handler->Close().ok());
    notifier.join();
    // All 200 tasks have been handed over by now, so waiting for one more turn of the worker lets
    // the queued ones finish first.
    OnWorker([] {});
    // Each transaction has to complete, even one that reaches a closed shard, or its caller would
    // wait forever.
    EXPECT_EQ(tracker.Completed(), 200);
    // How the 200 divide between done and refused with -13601 depends on timing, so only the sum
    // is checked.
    EXPECT_EQ(tracker.CountOf(0) + tracker.CountOf(-13601), 200);
    // The peers have not closed their streams; closing the shard has to do it.
    for (auto& p : peers) EXPECT_TRUE(Eventually([&] { return p->Closed(); }));
    // Replacing the hook drops its reference to the handler; without this the reset below would
    // not free it and the database would stay open.
    front.execute = [this](KvTransaction* txn) { service->Execute(txn); };
    handler.reset();
    // The last stream handlers and close tasks let go of the closed database.
    EXPECT_TRUE(Eventually([&] {
        // Gives the worker another turn in each round, so that pending close tasks can run.
        OnWorker([] {});
        return opened.expired();
    }));
    ShardServiceHandler::SetDbOpener(nullptr);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
