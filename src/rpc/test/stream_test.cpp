/*
 * Tests streaming RPC from end to end: ordered delivery, window flow control, closing, idle
 * timeouts and the frames on the wire. The fixture runs a real server on the loopback address; a
 * synchronous Open call attaches a stream to the call, and the service accepts it with a Recorder
 * as handler. Library threads fill the recorders, while the test thread blocks in WaitFor until a
 * condition on the recorded state holds. Other tests go below the public API: they compare packed
 * frames with literal bytes, talk to the server over a raw socket, or connect a stream by hand to
 * a connection whose peer does not read. A handler is used until its on_closed has run, so tests
 * wait for that before their local recorders go out of scope.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/details/frame.h"
#include "brpc/details/stream_impl.h"
#include "brpc/policy/baidu_rpc_meta.pb.h"
#include "brpc/server.h"
#include "brpc/stream.h"
#include "brpc/streaming_rpc_meta.pb.h"
#include "echo_service.h"

namespace {

using namespace std::chrono_literals;

// Records what one stream delivers; can hold its callback on a gate.
class Recorder : public brpc::StreamInputHandler {
public:
    // Stores the batch under mu, then stays in the callback for as long as hold is set. Overriding
    // classes do their own work first and then call this one to record.
    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override {
        std::unique_lock<std::mutex> lk(mu);
        if (in_callback) overlap = true;
        if (closed > 0) after_close = true;
        in_callback = true;
        // Keeps copies as strings, so the checks do not depend on the library's buffers after the
        // callback returns.
        for (size_t i = 0; i < size; ++i) msgs.push_back(messages[i]->to_string());
        max_batch = std::max(max_batch, size);
        cv.notify_all();
        // The wait releases mu while held, so a test can still see the stored messages of a stuck
        // callback. in_callback stays true meanwhile, so another callback entering now would set
        // overlap.
        cv.wait(lk, [this] { return !hold; });
        in_callback = false;
        return 0;
    }
    void on_idle_timeout(brpc::StreamId) override {
        std::lock_guard<std::mutex> lk(mu);
        ++idle;
        cv.notify_all();
    }
    void on_closed(brpc::StreamId) override {
        std::lock_guard<std::mutex> lk(mu);
        if (in_callback) overlap = true;
        ++closed;
        cv.notify_all();
    }
    // The predicate runs with mu held, so it may read the fields directly but must not call
    // SetHold or Count, which lock the same non-recursive mutex. Returns false if the condition
    // still fails after 20 seconds, so a lost event fails the test instead of hanging it.
    bool WaitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 20s, pred);
    }
    // Holding affects a callback at its end: the messages are recorded first, then the callback
    // blocks until SetHold(false) wakes it.
    void SetHold(bool h) {
        std::lock_guard<std::mutex> lk(mu);
        hold = h;
        cv.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return msgs.size();
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> msgs;
    // Size of the largest single batch, to be compared with messages_in_batch.
    size_t max_batch = 0;
    int closed = 0;
    int idle = 0;
    bool hold = false;
    bool in_callback = false;
    bool overlap = false;
    bool after_close = false;  // messages after on_closed
};

std::string Msg(int i) { return "m" + std::to_string(i); }

butil::IOBuf Buf(const std::string& s) {
    butil::IOBuf b;
    b.append(s);
    return b;
}

// Accepts one stream per call, each with its own recorder.
class StreamServiceImpl : public tevorpctest::StreamService {
public:
    // Echoes the message, which also selects the behaviour: "noaccept" answers without taking the
    // stream, "burst" writes kBurst messages before answering, and other texts just accept.
    void Open(google::protobuf::RpcController* base, const tevorpctest::EchoRequest* req,
              tevorpctest::EchoResponse* resp, google::protobuf::Closure* done) override {
        // Declared before the lock, so it is destroyed after it: done runs, and the answer goes
        // out, once mu is free and the new entries are in place.
        brpc::ClosureGuard guard(done);
        auto* cntl = static_cast<brpc::Controller*>(base);
        resp->set_message(req->message());
        if (req->message() == "noaccept") return;
        std::lock_guard<std::mutex> lk(mu);
        // Held by pointer, so the address given to the library as handler stays valid when the
        // vector grows.
        recorders.emplace_back(new Recorder);
        // Works on a copy, so the handler set for one stream does not leak into the shared
        // options.
        brpc::StreamOptions opt = options;
        opt.handler = recorders.back().get();
        brpc::StreamId id;
        ASSERT_EQ(brpc::StreamAccept(&id, *cntl, &opt), 0);
        // Pushed in step with recorders, under the same lock: ids[n] and recorders[n] belong to
        // the same stream.
        ids.push_back(id);
        if (req->message() == "burst") {
            // Written before the response: they go out right behind it.
            for (int i = 0; i < kBurst; ++i) EXPECT_EQ(brpc::StreamWrite(id, Buf(Msg(i))), 0);
        }
        cv.notify_all();
    }
    static constexpr int kBurst = 200;
    std::mutex mu;
    std::condition_variable cv;
    // Template for accepted streams. It is read at accept time, so a test must change it before it
    // calls Open.
    brpc::StreamOptions options;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<brpc::StreamId> ids;
};

// Writes, waiting for room whenever the window is full.
void WriteAll(brpc::StreamId id, int from, int to) {
    for (int i = from; i < to; ++i) {
        int rc;
        // EAGAIN means the message was not taken, so the same one is built again and retried after
        // the wait; moving on would leave a gap in the sequence.
        while ((rc = brpc::StreamWrite(id, Buf(Msg(i)))) == EAGAIN) {
            ASSERT_EQ(brpc::StreamWait(id, nullptr), 0);
        }
        ASSERT_EQ(rc, 0);
    }
}

// Gives each test its own server, service and channel, so stream indexes start at 0 in every test.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<brpc::Server>();
        ASSERT_EQ(server->AddService(&service, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        // Port 0 lets the system pick a free port; the channel then takes the real one from
        // listen_address.
        ASSERT_EQ(server->Start("127.0.0.1:0", nullptr), 0);
        brpc::ChannelOptions opt;
        opt.timeout_ms = 10000;
        ASSERT_EQ(channel.Init(butil::endpoint2str(server->listen_address()).c_str(), &opt), 0);
    }

    // A handler must outlive its stream's on_closed, which runs on a library
    // thread after the server has closed the connections.
    void TearDown() override {
        server.reset();
        for (auto& r : service.recorders) {
            EXPECT_TRUE(r->WaitFor([&] { return r->closed > 0; }));
        }
    }

    // Opens a stream; returns the client's id (the server's is service.ids[n]).
    brpc::StreamId Open(Recorder* rec, const std::string& what = "open",
                        brpc::StreamOptions opt = brpc::StreamOptions(), int want_code = 0) {
        // Overwrites whatever handler the caller's options carry. rec must live until its
        // on_closed has run, so tests with a local recorder wait for closed before they return.
        opt.handler = rec;
        brpc::Controller cntl;
        brpc::StreamId id = brpc::INVALID_STREAM_ID;
        EXPECT_EQ(brpc::StreamCreate(&id, cntl, &opt), 0);
        tevorpctest::StreamService_Stub stub(&channel);
        tevorpctest::EchoRequest req;
        req.set_message(what);
        tevorpctest::EchoResponse resp;
        // A null closure makes the call synchronous. The service stores its recorder and id before
        // it answers, so after a successful return the test can index them at once.
        stub.Open(&cntl, &req, &resp, nullptr);
        EXPECT_EQ(cntl.ErrorCode(), want_code) << cntl.ErrorText();
        return id;
    }

    // Declared before server and so destroyed after it: the server does not own the service and
    // only points to it.
    StreamServiceImpl service;
    std::unique_ptr<brpc::Server> server;
    brpc::Channel channel;
};

TEST_F(StreamTest, WriteBothWaysAndCloseFromEitherSide) {
    for (bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "client closes" : "server closes");
        Recorder client;
        brpc::StreamId cid = Open(&client);
        // Both rounds share one server, so the newest stream is the last entry: index 0 in the
        // first round, 1 in the second.
        size_t n = service.ids.size();
        brpc::StreamId sid = service.ids[n - 1];
        Recorder* srv = service.recorders[n - 1].get();
        ASSERT_EQ(brpc::StreamWrite(cid, Buf("to server")), 0);
        ASSERT_EQ(brpc::StreamWrite(sid, Buf("to client")), 0);
        ASSERT_TRUE(srv->WaitFor([&] { return srv->msgs.size() == 1; }));
        ASSERT_TRUE(client.WaitFor([&] { return client.msgs.size() == 1; }));
        EXPECT_EQ(srv->msgs[0], "to server");
        EXPECT_EQ(client.msgs[0], "to client");
        brpc::StreamId closer = client_closes ? cid : sid;
        EXPECT_EQ(brpc::StreamClose(closer), 0);
        EXPECT_EQ(brpc::StreamClose(closer), 0);  // idempotent
        EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
        EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
        // Once the client has seen on_closed its id refuses writes, whichever side closed the
        // stream.
        EXPECT_EQ(brpc::StreamWrite(cid, Buf("late")), EINVAL);
    }
}

// The scheduler's state of one of this process's threads ('R' runnable,
// 'S' asleep, ...).
char ThreadState(pid_t tid) {
    // The state letter follows the thread's name, which stands in parentheses and may itself
    // contain spaces or a ')'. Searching for the last ')' copes with that: in "12 (a) b) S 1" the
    // letter two places after it is S. An unreadable file gives an empty string and so '?'.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

// Notes whether a message came while the caller still slept in the creating
// call. A caller that is running has been woken with the result (it may not
// have marked its return yet).
class CallReturnedRecorder : public Recorder {
public:
    // Checks the caller before recording. The flag is read on both sides of the state lookup
    // because the caller may return from the call and fall asleep in WaitFor in between; that
    // sleep is harmless, and the second read sees returned set and ignores it.
    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override {
        // Asleep and still not returned after the look: asleep in the call.
        if (!returned.load() && ThreadState(caller) != 'R' && !returned.load()) early = true;
        return Recorder::on_received_messages(id, messages, size);
    }
    // Taken when the object is constructed, so the recorder must be created on the thread that
    // will make the call.
    pid_t caller = gettid();
    // Set by the test thread right after the call and read on a library thread, hence atomic.
    std::atomic<bool> returned{false};
    std::atomic<bool> early{false};
};

TEST_F(StreamTest, ClientGetsNoMessageBeforeTheSynchronousCallReturned) {
    // The server's messages arrive with the response, in the same read.
    constexpr int kRounds = 10;
    CallReturnedRecorder clients[kRounds];
    tevorpctest::StreamService_Stub stub(&channel);
    for (CallReturnedRecorder& client : clients) {
        brpc::StreamOptions opt;
        opt.handler = &client;
        brpc::Controller cntl;
        brpc::StreamId id;
        ASSERT_EQ(brpc::StreamCreate(&id, cntl, &opt), 0);
        tevorpctest::EchoRequest req;
        req.set_message("burst");
        tevorpctest::EchoResponse resp;
        stub.Open(&cntl, &req, &resp, nullptr);
        // Must come directly after the call: any sleep of this thread before it would count as
        // sleeping inside the call.
        client.returned = true;
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        ASSERT_TRUE(client.WaitFor(
            [&] { return client.msgs.size() == StreamServiceImpl::kBurst; }));
        EXPECT_FALSE(client.early);
        EXPECT_EQ(client.msgs.front(), Msg(0));
        EXPECT_EQ(client.msgs.back(), Msg(StreamServiceImpl::kBurst - 1));
        brpc::StreamClose(id);
        EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
    }
}

TEST_F(StreamTest, CloseComesAfterPendingData) {
    Recorder client;
    brpc::StreamId cid = Open(&client);
    Recorder* srv = service.recorders[0].get();
    WriteAll(cid, 0, 500);
    // Closes right behind the last write, when the server may still have messages to deliver. The
    // close must queue after them and not discard them.
    brpc::StreamClose(cid);
    ASSERT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    EXPECT_EQ(srv->msgs.size(), 500u);  // all of them, before on_closed
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
}

// A handler that answers each message with a burst far bigger than its
// window, waiting for room inside its own callback.
class BurstRecorder : public Recorder {
public:
    // Writes the whole burst before recording. m0 to m199 are 20 + 270 + 400 = 690 bytes, more
    // than the 256-byte window of the test below, so the callback cannot finish unless feedback
    // for the stream is processed while it is still blocked here.
    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override {
        for (size_t i = 0; i < size; ++i) WriteAll(id, 0, 200);
        return Recorder::on_received_messages(id, messages, size);
    }
};

TEST_F(StreamTest, HandlerWaitingOnItsOwnStreamKeepsFeedbackFlowing) {
    BurstRecorder client;
    brpc::StreamOptions opt;
    opt.max_buf_size = 256;  // a few messages: the burst must wait for feedback
    brpc::StreamId cid = Open(&client, "open", opt);
    Recorder* srv = service.recorders[0].get();
    ASSERT_EQ(brpc::StreamWrite(service.ids[0], Buf("go")), 0);
    ASSERT_TRUE(srv->WaitFor([&] { return srv->msgs.size() == 200; }));
    EXPECT_EQ(srv->msgs.back(), Msg(199));
    brpc::StreamClose(cid);
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
    EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
}

TEST_F(StreamTest, HundredThousandMessagesInOrderInBoundedBatches) {
    // Applies to the server's side, whose batches are measured; it has to be set before Open.
    service.options.messages_in_batch = 16;
    Recorder client;
    brpc::StreamOptions opt;
    opt.max_buf_size = 64 * 1024;  // small window: flow control is exercised
    brpc::StreamId cid = Open(&client, "open", opt);
    Recorder* srv = service.recorders[0].get();
    constexpr int kN = 100000;
    std::thread t1([&] { WriteAll(cid, 0, kN / 2); });
    // Joined before the second half is written, so the order across the two threads is fixed and
    // the server must see m0 to m99999 in sequence.
    t1.join();
    WriteAll(cid, kN / 2, kN);
    ASSERT_TRUE(srv->WaitFor([&] { return srv->msgs.size() == kN; }));
    for (int i = 0; i < kN; ++i) ASSERT_EQ(srv->msgs[static_cast<size_t>(i)], Msg(i));
    EXPECT_LE(srv->max_batch, 16u);
    EXPECT_FALSE(srv->overlap);
    brpc::StreamClose(cid);
    EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
}

// Writer w's message i: its tag and a body of a length that varies, some
// far bigger than a socket write, so that interleaved frames would show.
std::string WriterMsg(int w, int i) {
    // The text depends only on w and i, so the reader can rebuild the expected message. Writer 1's
    // message 5 is "1:5:" and five 'b', message 61 is the bare tag, and message 97 carries 100000
    // bytes.
    std::string tag = std::to_string(w) + ":" + std::to_string(i) + ":";
    size_t len = i % 97 == 0 ? 100000 : static_cast<size_t>(i % 61);
    return tag + std::string(len, static_cast<char>('a' + w));
}

TEST_F(StreamTest, ConcurrentWritersEachDeliverWholeMessagesInTheirOrder) {
    Recorder client;
    brpc::StreamOptions opt;
    // Each writer's message 0 has a body of 100000 bytes. The four together exceed 400000 bytes
    // against a window of 262144, so they cannot all be outstanding at once.
    opt.max_buf_size = 256 * 1024;  // writers also wait for room side by side
    brpc::StreamId cid = Open(&client, "open", opt);
    Recorder* srv = service.recorders[0].get();
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 3000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([cid, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                int rc;
                while ((rc = brpc::StreamWrite(cid, Buf(WriterMsg(w, i)))) == EAGAIN) {
                    ASSERT_EQ(brpc::StreamWait(cid, nullptr), 0);
                }
                ASSERT_EQ(rc, 0);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    brpc::StreamClose(cid);
    ASSERT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    // Everything came before on_closed, one callback at a time.
    ASSERT_EQ(srv->msgs.size(), static_cast<size_t>(kWriters * kPerWriter));
    EXPECT_FALSE(srv->overlap);
    EXPECT_FALSE(srv->after_close);
    // Index of the message expected next from each writer. Writers may interleave freely, but each
    // one's own sequence must have no gap, repeat or swap: after "0:0:", "2:0:" and "0:1:" it
    // holds 2, 0, 1, 0.
    int next[kWriters] = {};
    for (const std::string& m : srv->msgs) {
        // Reads a single digit, which is enough while kWriters is at most 10.
        int w = m[0] - '0';
        // Prints only the start of a message, as some are 100000 bytes long.
        ASSERT_TRUE(w >= 0 && w < kWriters) << m.substr(0, 20);
        ASSERT_EQ(m, WriterMsg(w, next[w])) << "writer " << w;
        ++next[w];
    }
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
}

TEST_F(StreamTest, FullWindowGivesEagainUntilPeerConsumes) {
    Recorder client;
    brpc::StreamOptions opt;
    opt.max_buf_size = 1000;
    brpc::StreamId cid = Open(&client, "open", opt);
    Recorder* srv = service.recorders[0].get();
    // With the callback stuck, nothing counts as consumed and the window fills: ten messages of
    // 100 bytes use up its 1000, and the eleventh gets EAGAIN.
    srv->SetHold(true);  // the server's handler stops consuming
    const std::string hundred(100, 'x');
    int written = 0;
    while (brpc::StreamWrite(cid, Buf(hundred)) == 0) ++written;
    EXPECT_EQ(written, 10);
    EXPECT_EQ(brpc::StreamWrite(cid, Buf(hundred)), EAGAIN);
    timespec past{0, 200000000};  // an absolute time long gone: no wait
    EXPECT_EQ(brpc::StreamWait(cid, &past), ETIMEDOUT);
    timespec soon;
    // The deadline is absolute wall-clock time, 20 ms from now. The carry keeps tv_nsec below one
    // second: 990000000 + 20000000 becomes one more second and 10000000.
    clock_gettime(CLOCK_REALTIME, &soon);
    soon.tv_nsec += 20000000;
    if (soon.tv_nsec >= 1000000000) {
        soon.tv_sec += 1;
        soon.tv_nsec -= 1000000000;
    }
    EXPECT_EQ(brpc::StreamWait(cid, &soon), ETIMEDOUT);
    srv->SetHold(false);
    // The null deadline waits without limit, until the released callback returns and its feedback
    // opens the window.
    EXPECT_EQ(brpc::StreamWait(cid, nullptr), 0);
    EXPECT_EQ(brpc::StreamWrite(cid, Buf(hundred)), 0);
    // A waiter is woken by the close (on a second stream, so that no late
    // feedback of the first can open the window).
    Recorder client2;
    brpc::StreamId cid2 = Open(&client2, "open", opt);
    Recorder* srv2 = service.recorders[1].get();
    srv2->SetHold(true);
    while (brpc::StreamWrite(cid2, Buf(hundred)) == 0) {
    }
    int wait_rc = -1;
    std::thread waiter([&] { wait_rc = brpc::StreamWait(cid2, nullptr); });
    // Gives the waiter time to block before the close. If it is late, the result is the same,
    // since waiting on a closed stream also gives EINVAL.
    std::this_thread::sleep_for(10ms);
    brpc::StreamClose(cid2);
    waiter.join();
    EXPECT_EQ(wait_rc, EINVAL);
    // The stuck callback has to return first, because a stream's on_closed does not run alongside
    // its message callback.
    srv2->SetHold(false);
    brpc::StreamClose(cid);
    for (Recorder* r : {srv, srv2, &client, &client2}) {
        EXPECT_TRUE(r->WaitFor([&] { return r->closed == 1; }));
    }
}

TEST_F(StreamTest, IdleTimeoutFires) {
    // Set on the server's side only; the client's stream keeps the default options.
    service.options.idle_timeout_ms = 30;
    Recorder client;
    brpc::StreamId cid = Open(&client);
    Recorder* srv = service.recorders[0].get();
    // Tests for at least one call, as the timeout may fire again while the stream stays idle.
    EXPECT_TRUE(srv->WaitFor([&] { return srv->idle >= 1; }));
    brpc::StreamClose(cid);
    EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
}

TEST_F(StreamTest, BlockedCallbackDoesNotStopOtherStreams) {
    Recorder ca, cb;
    brpc::StreamId a = Open(&ca);
    brpc::StreamId b = Open(&cb);
    Recorder* sa = service.recorders[0].get();
    Recorder* sb = service.recorders[1].get();
    // Blocks stream a inside its callback, while b shares the same server and channel and must
    // still deliver all 1000 messages.
    sa->SetHold(true);
    ASSERT_EQ(brpc::StreamWrite(a, Buf("blocks")), 0);
    ASSERT_TRUE(sa->WaitFor([&] { return sa->msgs.size() == 1; }));  // a's callback is stuck
    WriteAll(b, 0, 1000);
    EXPECT_TRUE(sb->WaitFor([&] { return sb->msgs.size() == 1000; }));
    // Feedback of b kept flowing: its writer never stalled for good.
    ASSERT_EQ(brpc::StreamWrite(a, Buf("queued")), 0);
    sa->SetHold(false);
    EXPECT_TRUE(sa->WaitFor([&] { return sa->msgs.size() == 2; }));
    brpc::StreamClose(a);
    brpc::StreamClose(b);
    EXPECT_TRUE(sa->WaitFor([&] { return sa->closed == 1; }));
    EXPECT_TRUE(sb->WaitFor([&] { return sb->closed == 1; }));
    EXPECT_TRUE(ca.WaitFor([&] { return ca.closed == 1; }));
    EXPECT_TRUE(cb.WaitFor([&] { return cb.closed == 1; }));
}

TEST_F(StreamTest, PeerGoneClosesOnceAndRefusedStreamCloses) {
    // A call whose server does not take the stream fails, as with peers.
    Recorder refused;
    brpc::StreamId r = Open(&refused, "noaccept", brpc::StreamOptions(), brpc::EREQUEST);
    EXPECT_TRUE(refused.WaitFor([&] { return refused.closed == 1; }));
    EXPECT_EQ(brpc::StreamWrite(r, Buf("x")), EINVAL);

    Recorder client;
    brpc::StreamId cid = Open(&client);
    ASSERT_EQ(brpc::StreamWrite(cid, Buf("x")), 0);
    // Index 0 even though this is the second call: the refused one returned before a recorder was
    // added.
    Recorder* srv = service.recorders[0].get();
    ASSERT_TRUE(srv->WaitFor([&] { return srv->msgs.size() == 1; }));
    // Leaves the pointer null, so the reset in TearDown does nothing and the recorders it waits
    // for are already closed.
    server.reset();  // closes every connection
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
    EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    // Leaves time for a wrong second on_closed to arrive before the counts are compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.closed, 1);
    EXPECT_EQ(srv->closed, 1);
}

// STRM frames byte by byte: stream 5, source 7.
TEST(StreamWireTest, FramesMatchHandBuiltBytes) {
    // Lengths are passed wherever a literal holds zero bytes, since a plain conversion to
    // std::string would stop at the first one. After the four letters come the body size and the
    // meta size: for "abc" the body is 11, made of 8 bytes of meta and 3 of data.
    const std::string head("\x08\x05\x10\x07", 4);
    struct Case {
        brpc::FrameType type;
        std::string data;
        std::string want;
    } cases[] = {
        {brpc::FRAME_TYPE_RST, "", std::string("STRM\0\0\0\x06\0\0\0\x06", 12) + head + "\x18\x01"},
        {brpc::FRAME_TYPE_CLOSE, "", std::string("STRM\0\0\0\x06\0\0\0\x06", 12) + head + "\x18\x02"},
        {brpc::FRAME_TYPE_DATA, "abc",
         std::string("STRM\0\0\0\x0b\0\0\0\x08", 12) + head + std::string("\x18\x03\x20\x00", 4) + "abc"},
        {brpc::FRAME_TYPE_FEEDBACK, "",
         std::string("STRM\0\0\0\x0a\0\0\0\x0a", 12) + head + "\x18\x04\x2a\x02\x08\x64"},
    };
    for (const Case& c : cases) {
        brpc::StreamFrameMeta meta;
        meta.set_stream_id(5);
        meta.set_source_stream_id(7);
        meta.set_frame_type(c.type);
        // Setting the flag to false still writes the field, which is why the DATA meta takes 8
        // bytes where RST and CLOSE take 6.
        if (c.type == brpc::FRAME_TYPE_DATA) meta.set_has_continuation(false);
        if (c.type == brpc::FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(100);
        butil::IOBuf data = Buf(c.data), out;
        ASSERT_TRUE(brpc::details::PackFrame(&out, brpc::details::FrameKind::kStream, meta, &data,
                                             nullptr));
        EXPECT_EQ(out.to_string(), c.want) << c.type;
    }
}

TEST_F(StreamTest, UnknownStreamGetsRstAndGarbageCloses) {
    int fd = rpctest::RawConnect(server->listen_address());
    ASSERT_GE(fd, 0);
    // DATA to stream 99 from 5: answered RST to 5, which names no source.
    std::string data = std::string("STRM\0\0\0\x0a\0\0\0\x08\x08\x63\x10\x05\x18\x03\x20\x00", 20) + "hi";
    ASSERT_TRUE(rpctest::SendAll(fd, data));
    std::string rst = std::string("STRM\0\0\0\x04\0\0\0\x04\x08\x05\x18\x01", 16);
    EXPECT_EQ(rpctest::ReadUpTo(fd, rst.size()), rst);
    // FEEDBACK, RST and frames without a source are not answered; CLOSE from
    // 6 is, with RST to 6.
    ASSERT_TRUE(rpctest::SendAll(
        fd, std::string("STRM\0\0\0\x08\0\0\0\x08\x08\x63\x10\x05\x18\x04\x2a\x00", 20) +
                std::string("STRM\0\0\0\x04\0\0\0\x04\x08\x63\x18\x01", 16) +
                std::string("STRM\0\0\0\x04\0\0\0\x04\x08\x63\x18\x02", 16) +
                std::string("STRM\0\0\0\x06\0\0\0\x06\x08\x63\x10\x06\x18\x02", 18)));
    rst = std::string("STRM\0\0\0\x04\0\0\0\x04\x08\x06\x18\x01", 16);
    // Also proves the silence before it: an answer to one of the three earlier frames would turn
    // up in these bytes and break the comparison.
    EXPECT_EQ(rpctest::ReadUpTo(fd, rst.size()), rst);
    // The sizes in the header agree, but three 0xff bytes are an unfinished varint, so the meta
    // cannot be parsed and the server closes the connection.
    ASSERT_TRUE(rpctest::SendAll(fd, std::string("STRM\0\0\0\x03\0\0\0\x03\xff\xff\xff", 15)));
    bool eof = false;
    EXPECT_EQ(rpctest::ReadUpTo(fd, 1, &eof), "");
    EXPECT_TRUE(eof);
    close(fd);
}

}  // namespace

namespace {

// A write refused by an overcrowded connection gives its bytes back to the
// window: afterwards exactly a window's worth of messages still goes out.
TEST(StreamWindowTest, OvercrowdedWriteKeepsTheWindow) {
    // Puts the changed flags back at the end of the test, so later tests run with their usual
    // limits.
    google::FlagSaver saver;
    google::SetCommandLineOption("socket_max_unwritten_bytes", "1048576");
    int peer;
    auto sock = rpctest::UnreadConnection(&peer);
    ASSERT_TRUE(sock);
    constexpr int kMsg = 64 * 1024;
    constexpr int kWindowMsgs = 64;  // far more than the connection takes
    brpc::StreamOptions opt;
    opt.max_buf_size = kMsg * kWindowMsgs;
    brpc::Controller cntl;
    brpc::StreamId id;
    ASSERT_EQ(brpc::StreamCreate(&id, cntl, &opt), 0);
    brpc::StreamSettings remote;
    remote.set_stream_id(9);
    remote.set_writable(true);
    // Plays the part of the answered call: it binds the stream to the connection with the peer's
    // settings, and delivery is started separately. No server is involved.
    brpc::details::StreamConnect(id, sock, remote);
    brpc::details::StreamStartDelivery(id);

    const butil::IOBuf msg = Buf(std::string(kMsg, 'w'));
    int sent = 0;
    int rc;
    while ((rc = brpc::StreamWrite(id, msg)) == 0) ++sent;
    EXPECT_EQ(rc, EAGAIN);
    ASSERT_LT(sent, kWindowMsgs);  // refused by the connection, not the window
    // Raises the connection's limit to 64 MiB, above the 4 MiB window, so that from here the
    // window is what stops the writes. Had the refused message kept its 64 KiB charged, the total
    // would end at 63 instead of 64.
    google::SetCommandLineOption("socket_max_unwritten_bytes", "67108864");
    while ((rc = brpc::StreamWrite(id, msg)) == 0) ++sent;
    EXPECT_EQ(rc, EAGAIN);
    EXPECT_EQ(sent, kWindowMsgs);

    EXPECT_EQ(brpc::StreamClose(id), 0);
    sock->SetFailed(brpc::ECLOSE, "test done");
    close(peer);
}

TEST(StreamCallTest, StreamOfACallThatCannotStartCloses) {
    Recorder rec;
    brpc::StreamOptions opt;
    opt.handler = &rec;
    brpc::Controller cntl;
    brpc::StreamId id;
    ASSERT_EQ(brpc::StreamCreate(&id, cntl, &opt), 0);
    // The failed attempt must leave the first stream usable through id, which the checks below
    // still rely on.
    EXPECT_EQ(brpc::StreamCreate(&id, cntl, &opt), -1);  // one stream per call
    // Never initialized, so the call fails before anything is sent. The stream created for it must
    // still get its on_closed.
    brpc::Channel uninitialized;
    tevorpctest::StreamService_Stub stub(&uninitialized);
    tevorpctest::EchoRequest req;
    req.set_message("m");
    tevorpctest::EchoResponse resp;
    stub.Open(&cntl, &req, &resp, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_TRUE(rec.WaitFor([&] { return rec.closed == 1; }));
    EXPECT_EQ(brpc::StreamWrite(id, Buf("x")), EINVAL);
    EXPECT_EQ(brpc::StreamClose(id), 0);
    EXPECT_EQ(brpc::StreamClose(brpc::INVALID_STREAM_ID), EINVAL);
    timespec t{0, 0};
    // The deadline has long passed as well, yet the closed stream takes precedence: EINVAL, not
    // ETIMEDOUT.
    EXPECT_EQ(brpc::StreamWait(id, &t), EINVAL);
}

}  // namespace

namespace {

// Reads one whole frame from fd.
brpc::details::Frame ReadFrame(int fd) {
    // Reads the fixed header first and then just the body it announces, so a following frame stays
    // in the socket for the next call. A short header gives back a default Frame.
    std::string header = rpctest::ReadUpTo(fd, 12);
    brpc::details::Frame f;
    if (header.size() != 12) return f;
    // The body size is in network byte order at offset 4, and it covers meta and payload together.
    uint32_t body = ntohl(*reinterpret_cast<const uint32_t*>(header.data() + 4));
    butil::IOBuf in;
    in.append(header + rpctest::ReadUpTo(fd, body));
    EXPECT_EQ(brpc::details::CutFrame(&in, &f, 1 << 20), brpc::details::ParseStatus::kOk);
    return f;
}

// Set more when the message goes on in the next frame: "ab" with true followed by "cd" with false
// is delivered as one "abcd".
std::string DataFrame(int64_t to, int64_t from, const std::string& data, bool more) {
    brpc::StreamFrameMeta meta;
    meta.set_stream_id(to);
    meta.set_source_stream_id(from);
    meta.set_frame_type(brpc::FRAME_TYPE_DATA);
    meta.set_has_continuation(more);
    butil::IOBuf payload, out;
    payload.append(data);
    brpc::details::PackFrame(&out, brpc::details::FrameKind::kStream, meta, &payload, nullptr);
    return out.to_string();
}

TEST_F(StreamTest, RawPeerOpensStreamAndSendsPiecedMessages) {
    // Restores max_body_size, which is lowered further down.
    google::FlagSaver saver;
    int fd = rpctest::RawConnect(server->listen_address());
    ASSERT_GE(fd, 0);
    brpc::policy::RpcMeta meta;
    meta.mutable_request()->set_service_name("tevorpctest.StreamService");
    meta.mutable_request()->set_method_name("Open");
    meta.set_correlation_id(1);
    // Carrying stream settings is what makes this ordinary request open a stream; 77 is the id the
    // server must use to address this peer.
    meta.mutable_stream_settings()->set_stream_id(77);
    butil::IOBuf payload, frame;
    payload.append(std::string("\x0a\x01x", 3));
    ASSERT_TRUE(brpc::details::PackFrame(&frame, brpc::details::FrameKind::kRpc, meta, &payload,
                                         nullptr));
    ASSERT_TRUE(rpctest::SendAll(fd, frame.to_string()));
    // The answer comes inside a DATA frame to the caller's stream, from the
    // server's, as a whole PRPC frame.
    brpc::details::Frame outer = ReadFrame(fd);
    ASSERT_EQ(outer.kind, brpc::details::FrameKind::kStream);
    brpc::StreamFrameMeta om;
    ASSERT_TRUE(brpc::details::ParsePbFromIOBuf(&om, outer.meta));
    EXPECT_EQ(om.stream_id(), 77);
    EXPECT_EQ(om.frame_type(), brpc::FRAME_TYPE_DATA);
    EXPECT_FALSE(om.has_continuation());
    brpc::details::Frame resp;
    ASSERT_EQ(brpc::details::CutFrame(&outer.body, &resp, 1 << 20), brpc::details::ParseStatus::kOk);
    // Nothing may be left over: the DATA payload is one complete answer frame.
    EXPECT_TRUE(outer.body.empty());
    ASSERT_EQ(resp.kind, brpc::details::FrameKind::kRpc);
    brpc::policy::RpcMeta got;
    ASSERT_TRUE(brpc::details::ParsePbFromIOBuf(&got, resp.meta));
    EXPECT_EQ(got.correlation_id(), 1);
    ASSERT_TRUE(got.has_stream_settings());
    const int64_t sid = got.stream_settings().stream_id();
    EXPECT_EQ(om.source_stream_id(), sid);
    EXPECT_EQ(static_cast<brpc::StreamId>(sid), service.ids[0]);
    EXPECT_TRUE(got.stream_settings().need_feedback());  // the server's window is on

    Recorder* srv = service.recorders[0].get();
    ASSERT_TRUE(rpctest::SendAll(fd, DataFrame(sid, 77, "ab", true) + DataFrame(sid, 77, "cd", false)));
    ASSERT_TRUE(srv->WaitFor([&] { return srv->msgs.size() == 1; }));
    EXPECT_EQ(srv->msgs[0], "abcd");

    // Pieces adding up beyond max_body_size reset the stream.
    google::SetCommandLineOption("max_body_size", "100");
    const std::string sixty(60, 'p');
    // Each piece of 60 bytes is within the limit of 100, but together they make 120. Both say that
    // more follows, so the limit must act on the partial message without waiting for its end.
    ASSERT_TRUE(rpctest::SendAll(fd, DataFrame(sid, 77, sixty, true) + DataFrame(sid, 77, sixty, true)));
    brpc::details::Frame rst = ReadFrame(fd);
    brpc::StreamFrameMeta rm;
    ASSERT_TRUE(brpc::details::ParsePbFromIOBuf(&rm, rst.meta));
    EXPECT_EQ(rm.frame_type(), brpc::FRAME_TYPE_RST);
    EXPECT_EQ(rm.stream_id(), 77);
    EXPECT_TRUE(srv->WaitFor([&] { return srv->closed == 1; }));
    // Still just "abcd": the pieces of the oversized message never reach the handler.
    EXPECT_EQ(srv->msgs.size(), 1u);
    close(fd);
}

}  // namespace
