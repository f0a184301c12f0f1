// The management server over a Unix socket in a private directory and over
// loopback TCP (the program runs in a network namespace of its own, so the
// fixed ports 5260 and 6000 are its alone), with test methods.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"
#include "utcp/testing/rpc_test_util.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_rpc_test::Call;
using utcp_rpc_test::ConnectTcp;
using utcp_rpc_test::ConnectUnix;
using utcp_rpc_test::PollForLines;
using utcp_rpc_test::PollUntilClosed;
using utcp_rpc_test::PrivateDir;
using utcp_test::LogCapture;
using utcp_rpc_test::SendAll;

// The server under test is process-wide, reached through free functions, so a test shares it with
// the fixture instead of owning it. Members are destroyed after TearDown and in reverse order, so
// the private directory goes only once the server is closed, and the log capture outlives both.
class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        utcp_rpc_test::RegisterTestMethods();
        sock_ = dir_.File("rpc.sock");
    }
    // Descriptors left in fds_ are closed here, so a test that closes one itself must also take it
    // out of fds_; otherwise its number is closed twice and may by then belong to another file.
    // The server close may be a repeat: with nothing listening it returns 0.
    void TearDown() override {
        for (int fd : fds_) close(fd);
        utcp_rpc_close();
    }
    // The connect completes in the listen backlog, before any poll accepts it, so a descriptor
    // returned here is not yet a served connection. A failed connect is stored too, and closing -1
    // in TearDown merely fails.
    int Client() {
        const int fd = ConnectUnix(sock_);
        fds_.push_back(fd);
        return fd;
    }
    // A failed ASSERT in a helper returns from the helper alone; the calling test runs on and
    // fails at its next step.
    void Listen() { ASSERT_EQ(utcp_rpc_listen(sock_.c_str()), 0); }

    LogCapture log_;
    PrivateDir dir_;
    std::string sock_;
    std::vector<int> fds_;
};

TEST_F(RpcServerTest, RequestsInOneReadAndSplitOverReads) {
    Listen();
    const int fd = Client();
    ASSERT_GE(fd, 0);
    // Two objects with nothing between them: the end of a request is found from its JSON
    // structure, not from a line feed.
    SendAll(fd, R"({"method":"test_echo","params":[1],"id":1}{"method":"test_echo","params":[2],"id":2})");
    EXPECT_EQ(PollForLines(fd, 2),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1]}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[2]}\n");
    // Split: nothing until the last byte; the start of a following request
    // is kept for its own answer.
    const std::string req = R"({"jsonrpc":"2.0","method":"test_echo","params":{"k":"v"},"id":"s"})";
    // The request is 66 bytes long. The cut at 10 falls right after the first key, and the cut at
    // 30 falls inside the string "test_echo", so the parser has to wait both between tokens and in
    // the middle of one.
    SendAll(fd, req.substr(0, 10));
    EXPECT_EQ(PollForLines(fd, 1, 3), "");
    SendAll(fd, req.substr(10, 20));
    EXPECT_EQ(PollForLines(fd, 1, 3), "");
    // The blanks between two requests must be skipped, and the tail has to survive the answer to
    // the request before it. The tail ends inside a method name, which the last send completes.
    SendAll(fd, req.substr(30) + "\n  {\"method\":\"test_e");
    EXPECT_EQ(PollForLines(fd, 1), "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"result\":{\"k\":\"v\"}}\n");
    EXPECT_EQ(PollForLines(fd, 1, 3), "");
    SendAll(fd, "cho\",\"id\":3}");
    EXPECT_EQ(PollForLines(fd, 1), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}\n");
}

TEST_F(RpcServerTest, RequestValidation) {
    Listen();
    const int fd = Client();
    const std::string invalid_null = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";
    const std::string invalid_1 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})";
    struct Case {
        const char* request;
        std::string answer;
    };
    const Case cases[] = {
        {R"([{"method":"test_echo","id":1}])", invalid_null},
        {R"({"method":"test_echo","id":7,"extra":1})", invalid_null},
        {R"({"method":"test_echo","id":7})", R"({"jsonrpc":"2.0","id":7,"result":null})"},
        {R"({"method":"test_echo","id":7,"id":8})", invalid_null},
        {R"({"method":"test_echo","id":true})", invalid_null},
        {R"({"method":"test_echo","id":[1]})", invalid_null},
        {R"({"method":"test_echo","id":{}})", invalid_null},
        {R"({"method":"test_echo","id":1.50})", R"({"jsonrpc":"2.0","id":1.50,"result":null})"},
        {R"({"method":"test_echo","id":"a\u00e9"})", R"({"jsonrpc":"2.0","id":"a\u00E9","result":null})"},
        {R"({"method":"test_echo","params":null,"id":1})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
        // The id is taken before params are checked: a sound id is echoed.
        {R"({"method":"test_echo","params":"x","id":1})", invalid_1},
        {R"({"method":"test_echo","params":5,"id":1})", invalid_1},
        {R"({"jsonrpc":"1.0","method":"test_echo","id":1})", invalid_null},
        {R"({"jsonrpc":2,"method":"test_echo","id":1})", invalid_null},
        {R"({"method":5,"id":1})", invalid_null},
        {R"({"id":1})", invalid_null},
        {R"("just a string")", invalid_null},
        {R"({"method":"no_such","id":4})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    // One connection carries the whole table, which also shows that an invalid request is answered
    // and leaves the connection open, unlike a text that does not parse.
    for (const Case& c : cases) EXPECT_EQ(Call(fd, c.request), c.answer) << c.request;
}

TEST_F(RpcServerTest, NotificationsAreAnsweredOnlyWhenTheyFail) {
    Listen();
    const int fd = Client();
    SendAll(fd, R"({"method":"test_echo","params":[1]})");
    // A null id counts as no id: the call succeeds and nothing is sent for it.
    SendAll(fd, R"({"method":"test_echo","params":[2],"id":null})");
    SendAll(fd, R"({"method":"no_such"})");
    // Had either of the two echoes been answered, its line would stand before this one.
    EXPECT_EQ(PollForLines(fd, 1),
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n");
    // Unanswered requests must be released as well. If they stayed counted, notifications would
    // use up the limit on pending requests and stall the connection.
    EXPECT_EQ(utcp_rpc_get_server()->conns[0].pending_count, 0u);
}

TEST_F(RpcServerTest, DeprecatedAliasWarnsOnceAndStatesAreChecked) {
    Listen();
    const int fd = Client();
    const std::string warn = "1|RPC method test_echo_old is deprecated.  Use test_echo instead.\n";
    EXPECT_EQ(Call(fd, R"({"method":"test_echo_old","params":[1],"id":1})"), R"({"jsonrpc":"2.0","id":1,"result":[1]})");
    EXPECT_EQ(Call(fd, R"({"method":"test_echo_old","params":[2],"id":2})"), R"({"jsonrpc":"2.0","id":2,"result":[2]})");
    // Both calls went through the alias, yet the warning is there once.
    EXPECT_EQ(log_.Count(warn), 1);

    // The second argument is a mask, and its bits must all be allowed. The method has mask 2, so 2
    // passes, but 3 also asks for bit 1 and is refused with -1; a partial overlap is not enough.
    // An unknown name gives -2, which keeps the two failures apart.
    EXPECT_EQ(utcp_rpc_is_method_allowed("test_state2", 2), 0);
    EXPECT_EQ(utcp_rpc_is_method_allowed("test_state2", 3), -1);
    EXPECT_EQ(utcp_rpc_is_method_allowed("test_echo_old", 3), 0);
    EXPECT_EQ(utcp_rpc_is_method_allowed("no_such", 1), -2);
    utcp_rpc_set_state(1);
    EXPECT_EQ(Call(fd, R"({"method":"test_state2","id":3})"),
              R"x({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"Method is allowed in any state in the mask (2), but current state is (1)"}})x");
    utcp_rpc_set_state(2);
    EXPECT_EQ(Call(fd, R"({"method":"test_state2","id":4})"), R"({"jsonrpc":"2.0","id":4,"result":null})");
    // The state is not tied to a server or a connection, so it is set to 0 for tests that run
    // later in the same process.
    utcp_rpc_set_state(0);
}

TEST_F(RpcServerTest, RegistryRefusesDuplicatesAndAliasesOfAliases) {
    EXPECT_TRUE(utcp_rpc_verify_methods());
    // The null handler is never reached, because the name is already taken. The refusal is
    // remembered: the verification that passed above fails from here on, so the order of the two
    // checks matters.
    utcp_rpc_register_method("test_echo", nullptr, 3);
    EXPECT_EQ(log_.Count("0|duplicate RPC test_echo registered...\n"), 1);
    EXPECT_FALSE(utcp_rpc_verify_methods());
    utcp_rpc_register_alias_deprecated("nothing_here", "alias_x");
    EXPECT_EQ(log_.Count("0|cannot create alias alias_x - method nothing_here does not exist\n"), 1);
    // test_echo_old is itself an alias, and an alias has to name a real method, so chains cannot
    // form.
    utcp_rpc_register_alias_deprecated("test_echo_old", "alias_y");
    EXPECT_EQ(log_.Count("0|cannot create alias alias_y of alias test_echo_old\n"), 1);
    // Aliases and methods share one set of names: test_big is a method, so no alias may take its
    // name.
    utcp_rpc_register_alias_deprecated("test_echo", "test_big");
    EXPECT_EQ(log_.Count("0|duplicate RPC test_big registered...\n"), 1);
}

TEST_F(RpcServerTest, SixtyFifthClientWaitsForAFreeSlot) {
    Listen();
    std::vector<int> clients;
    // All 65 connects succeed without a poll, since the kernel queues them; only the accepts are
    // bound by the number of connection slots.
    for (int i = 0; i < 65; i++) {
        clients.push_back(Client());
        ASSERT_GE(clients.back(), 0);
    }
    // 70 rounds are enough to fill the 64 slots even if a round accepts a single client.
    for (int i = 0; i < 70; i++) utcp_rpc_server_poll();
    // The 65th is still in the backlog: its request stays unanswered.
    EXPECT_EQ(PollForLines(clients[64], 1, 3).size(), 0u);
    EXPECT_EQ(Call(clients[63], R"({"method":"test_echo","id":63})"), R"({"jsonrpc":"2.0","id":63,"result":null})");
    close(clients[0]);
    // Client() appends in order, so the first entry is the descriptor just closed. Left in, it
    // would be closed again by TearDown.
    fds_.erase(fds_.begin());
    // Released, then accepted, then served.
    SendAll(clients[64], R"({"method":"test_echo","id":64})");
    EXPECT_EQ(PollForLines(clients[64], 1), "{\"jsonrpc\":\"2.0\",\"id\":64,\"result\":null}\n");
}

TEST_F(RpcServerTest, SecondProcessOnTheSamePathIsRefused) {
    // The child exists before the first server listens, so it starts with a
    // clean record, as a second process would.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        char c;
        // Blocks until the parent has written its byte, which it does only after its own listen
        // succeeded. Without this wait the child could take the path first.
        if (read(go[0], &c, 1) != 1) _exit(3);
        LogCapture child_log;
        const int rc = utcp_rpc_listen(sock_.c_str());
        const bool in_use = child_log.Count("0|RPC Unix domain socket path " + sock_ + " in use. Specify another.\n") == 1;
        // _exit skips destructors, so the child's copy of the fixture does not clean up the
        // directory it shares with the parent. Status 0 needs both the failed listen and the one
        // log line that gives the reason.
        _exit(rc == -1 && in_use ? 0 : 1);
    }
    Listen();
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[0]);
    close(go[1]);
    struct stat st;
    // The refused process must leave the socket of the running one in place; the call below shows
    // that it still leads to the server.
    EXPECT_EQ(stat(sock_.c_str(), &st), 0);
    const int fd = Client();
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":1})"), R"({"jsonrpc":"2.0","id":1,"result":null})");
    // Closing removes the socket and its lock file.
    utcp_rpc_close();
    EXPECT_NE(stat(sock_.c_str(), &st), 0);
    EXPECT_NE(stat((sock_ + ".lock").c_str(), &st), 0);
    // A second close has nothing to do and reports success, which TearDown relies on here.
    EXPECT_EQ(utcp_rpc_close(), 0);
}

TEST_F(RpcServerTest, UnixPathOf107IsAcceptedAnd108Refused) {
    const std::string base = dir_.path() + "/";
    // A Unix socket address on Linux holds 108 bytes of path, and the terminating null takes one,
    // so 107 characters are the longest that fit. The padding is 107 minus the base length, so the
    // directory path has to be shorter than that.
    const std::string p107 = base + std::string(107 - base.size(), 'p');
    const std::string p108 = base + std::string(108 - base.size(), 'q');
    ASSERT_EQ(p107.size(), 107u);
    EXPECT_EQ(utcp_rpc_listen(p108.c_str()), -1);
    EXPECT_EQ(log_.Count("0|RPC Listen address Unix socket path too long\n"), 1);
    // Works right after the refusal above, so a failed listen leaves nothing behind that blocks
    // the next one.
    ASSERT_EQ(utcp_rpc_listen(p107.c_str()), 0);
    // Client() connects to sock_, so this connection is made by hand and stored for TearDown.
    const int fd = ConnectUnix(p107);
    fds_.push_back(fd);
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":1})"), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST_F(RpcServerTest, TcpAddressesAndTheirDefaultPort) {
    struct Case {
        const char* addr;
        const char* host;
        int port;
        int family;
    };
    // Port 5260 applies when the port is missing and also when only the colon is there, as in
    // "localhost:". Brackets keep the colons of an IPv6 address apart from the one before the
    // port.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 5260, AF_INET},
        {"[::1]:6000", "::1", 6000, AF_INET6},
        {"localhost:", "127.0.0.1", 5260, AF_INET},
        {"127.0.0.2:6001", "127.0.0.2", 6001, AF_INET},
        // An IPv6 socket on a mapped address, its client an IPv4 one.
        {"[::ffff:127.0.0.1]:6022", "127.0.0.1", 6022, AF_INET},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(utcp_rpc_listen(c.addr), 0) << c.addr;
        int fd = ConnectTcp(c.host, c.port, c.family);
        if (fd < 0 && c.family == AF_INET) fd = ConnectTcp("::1", c.port, AF_INET6);  // localhost may be either
        ASSERT_GE(fd, 0) << c.addr;
        EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":1})"), R"({"jsonrpc":"2.0","id":1,"result":null})") << c.addr;
        // This descriptor never enters fds_, so it is closed here. The server is closed as well,
        // so that the next address starts from nothing.
        close(fd);
        utcp_rpc_close();
    }
    EXPECT_EQ(utcp_rpc_listen("[::1"), -1);
    EXPECT_EQ(log_.Count("0|Invalid listen address '[::1'\n"), 1);
}

TEST_F(RpcServerTest, BadTextsCloseTheConnectionWithoutAnAnswer) {
    Listen();
    // 1025 values: {, "method", "test_echo", "params", [, 1016 numbers, ], "id", 1, }.
    std::string many = "{\"method\":\"test_echo\",\"params\":[";
    // The loop adds 1015 numbers and the closing piece one more, which makes the 1016 counted
    // above. Keys and closing brackets use up the limit of 1024 too.
    for (int i = 0; i < 1015; i++) many += "1,";
    many += "1],\"id\":1}";
    // Four ways to fail: too many values, a comma before the closing brace, arrays nested 70 deep,
    // and a string that alone has 32768 bytes.
    const std::string cases[] = {
        many,
        R"({"method":"test_echo","id":1,})",
        std::string(70, '[') + std::string(70, ']'),
        // Longer than the receive buffer: never complete.
        "{\"method\":\"test_echo\",\"params\":[\"" + std::string(32768, 'x') + "\"],\"id\":1}",
    };
    for (const std::string& text : cases) {
        // A fresh client for each text, because the one before was closed by the server.
        const int fd = Client();
        // An answered request before the bad text: its answer was sent.
        SendAll(fd, R"({"method":"test_echo","id":0})");
        EXPECT_EQ(PollForLines(fd, 1), "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":null}\n");
        SendAll(fd, text);
        std::string got;
        EXPECT_TRUE(PollUntilClosed(fd, &got, 40)) << text.substr(0, 40);
        EXPECT_EQ(got, "") << text.substr(0, 40);
    }
    // Four connections were closed but three lines were logged: the text that overruns the buffer
    // never becomes a complete request, so it is not reported as a failed parse.
    EXPECT_EQ(log_.Count("0|jsonrpc parse request failed\n"), 3);
    // 1024 values are still served.
    const int fd = Client();
    std::string most = "{\"method\":\"test_echo\",\"params\":[";
    // One number fewer than above: 1014 from the loop and one from the closing piece give 1015,
    // and with the 9 other values exactly 1024.
    for (int i = 0; i < 1014; i++) most += "1,";
    most += "1],\"id\":1}";
    EXPECT_EQ(Call(fd, most).substr(0, 30), R"({"jsonrpc":"2.0","id":1,"resul)");
}

TEST_F(RpcServerTest, FortyMegabyteAnswerIsCutAtThirtyTwo) {
    Listen();
    const int fd = Client();
    SendAll(fd, R"({"method":"test_big","params":[41943040],"id":1})");
    std::string got;
    // The answer asked for is 41943040 bytes (40 MiB) and the limit is 33554432 (32 MiB). Server
    // and client share this thread, so each round drains the socket to make room for the next
    // send. The bound of 2000 rounds turns a stalled server into a failure, not a hang.
    for (int i = 0; i < 2000 && got.size() < UTCP_JSONRPC_SEND_BUF_SIZE_MAX; i++) {
        utcp_rpc_server_poll();
        char buf[1 << 16];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(got.size(), UTCP_JSONRPC_SEND_BUF_SIZE_MAX);
    EXPECT_EQ(got.substr(0, 34), R"({"jsonrpc":"2.0","id":1,"result":")");
    EXPECT_EQ(got.back(), 'b');  // no line feed: it did not fit
    // One line for the whole answer, however many chunks it dropped.
    EXPECT_EQ(log_.Count("0|Send buf exceeded maximum size (33554432)\n"), 1);
    // The connection goes on.
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":2})"), R"({"jsonrpc":"2.0","id":2,"result":null})");
}

int g_closed_calls = 0;
// Adds the value behind arg instead of counting calls, so the total tells which registration ran.
void OnClose(utcp_jsonrpc_server_conn*, void* arg) { g_closed_calls += *static_cast<int*>(arg); }
void OtherClose(utcp_jsonrpc_server_conn*, void*) {}

TEST_F(RpcServerTest, CloseCallbacks) {
    Listen();
    const int fd = Client();
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":1})"), R"({"jsonrpc":"2.0","id":1,"result":null})");
    // The call above had to come first: it gets the client accepted, and the first client takes
    // slot 0.
    utcp_jsonrpc_server_conn* conn = &utcp_rpc_get_server()->conns[0];
    int one = 1, two = 2;
    // The results are negative Linux errno values: -2 (ENOENT) for no such callback, -17 (EEXIST)
    // for the same one again, -28 (ENOSPC) for a different one while the single place is taken.
    // Function and argument both have to match, so the same function with another argument is a
    // different callback.
    EXPECT_EQ(utcp_jsonrpc_conn_del_close_cb(conn, OnClose, &one), -2);
    EXPECT_EQ(utcp_jsonrpc_conn_add_close_cb(conn, OnClose, &one), 0);
    EXPECT_EQ(utcp_jsonrpc_conn_add_close_cb(conn, OnClose, &one), -17);
    EXPECT_EQ(utcp_jsonrpc_conn_add_close_cb(conn, OtherClose, &one), -28);
    EXPECT_EQ(utcp_jsonrpc_conn_add_close_cb(conn, OnClose, &two), -28);
    EXPECT_EQ(utcp_jsonrpc_conn_del_close_cb(conn, OnClose, &two), -2);
    EXPECT_EQ(utcp_jsonrpc_conn_del_close_cb(conn, OtherClose, &one), -2);
    EXPECT_EQ(utcp_jsonrpc_conn_del_close_cb(conn, OnClose, &one), 0);
    EXPECT_EQ(utcp_jsonrpc_conn_add_close_cb(conn, OnClose, &two), 0);
    close(fd);
    fds_.clear();
    // The server notices the closed peer only while it is polled. The expected 2 is one run of
    // OnClose with &two; the removed &one adds nothing.
    for (int i = 0; i < 3; i++) utcp_rpc_server_poll();
    EXPECT_EQ(g_closed_calls, 2);
}

// A peer that is gone before its answer is sent: the send fails with EPIPE,
// which must not end the process with SIGPIPE.
TEST_F(RpcServerTest, PeerGoneBeforeItsAnswerLeavesTheServerRunning) {
    Listen();
    const int fd = Client();
    SendAll(fd, R"({"method":"test_big","params":[4000000],"id":1})");
    utcp_rpc_server_poll();  // accept, read, answer queued
    utcp_rpc_server_poll();  // part of the answer sent (more than the socket buffer)
    close(fd);
    fds_.clear();
    for (int i = 0; i < 5; i++) utcp_rpc_server_poll();
    // The new client proves that the process is alive and that the lost connection does not keep
    // others from being served.
    const int fd2 = Client();
    EXPECT_EQ(Call(fd2, R"({"method":"test_echo","id":2})"), R"({"jsonrpc":"2.0","id":2,"result":null})");
}

TEST_F(RpcServerTest, APeerHoldsAtMostSixteenRequestsAtOnce) {
    Listen();
    const int fd = Client();
    std::string many;
    // test_hold leaves its requests unanswered in HeldRequests(), so they stay pending until the
    // test answers them.
    for (int i = 0; i < 40; i++) many += R"({"method":"test_hold","id":)" + std::to_string(i) + "}";
    SendAll(fd, many);
    for (int i = 0; i < 5; i++) utcp_rpc_server_poll();
    auto& held = utcp_rpc_test::HeldRequests();
    EXPECT_EQ(held.size(), UTCP_JSONRPC_MAX_PENDING);
    // Answers let more in, in order.
    std::string got;
    // The 40 requests arrive as 16, 16 and 8. The remainder waits unparsed in the receive buffer
    // until answers free places.
    for (size_t round = 0; round < 3; round++) {
        EXPECT_EQ(held.size(), round < 2 ? 16u : 8u) << round;
        std::vector<utcp_jsonrpc_request*> now;
        // Emptied by the swap before answering, because requests let in afterwards are added to
        // the same list. Looping over the list itself could then run on invalid iterators.
        now.swap(held);
        for (utcp_jsonrpc_request* r : now) {
            utcp_json_writer* w = utcp_jsonrpc_begin_result(r);
            utcp_json_write_bool(w, true);
            utcp_jsonrpc_end_result(r, w);
        }
        // Sends the queued answers and lets the next requests in, ready for the size check at the
        // top of the next round.
        got += PollForLines(fd, 0, 1);
    }
    std::string want;
    for (int i = 0; i < 40; i++) want += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"result\":true}\n";
    EXPECT_EQ(got, want);
}

// Stands still unless a test moves it, so the rate limit does not depend on how fast the machine
// runs.
uint64_t g_now_ms = 1000000;
uint64_t TestClock() { return g_now_ms; }

TEST_F(RpcServerTest, PeerDrivenLinesAreRateLimited) {
    utcp_set_wall_clock(TestClock);
    Listen();
    for (int i = 0; i < 8; i++) {
        const int fd = Client();
        SendAll(fd, "not json");
        std::string got;
        EXPECT_TRUE(PollUntilClosed(fd, &got));
    }
    // Eight failures fell on the same instant: five were logged and three only counted.
    EXPECT_EQ(log_.Count("0|jsonrpc parse request failed\n"), 5);
    // Ten seconds later logging opens again. The next failure first reports the 3 that were held
    // back and then logs its own line, which brings the total from 5 to 6.
    g_now_ms += 10000;
    const int fd = Client();
    SendAll(fd, "{]");
    std::string got;
    EXPECT_TRUE(PollUntilClosed(fd, &got));
    EXPECT_EQ(log_.Count("0|(3 more lines of the next kind were suppressed)\n"), 1);
    EXPECT_EQ(log_.Count("0|jsonrpc parse request failed\n"), 6);
    // Takes the test's clock out again; later tests would otherwise run on a time that stands
    // still.
    utcp_set_wall_clock(nullptr);
}

// ---- access ------------------------------------------------------------------

TEST_F(RpcServerTest, SocketModeIs0600) {
    // With an empty umask nothing masks the mode bits, so the 0600 found below has to come from
    // the server itself.
    const mode_t old = umask(0);
    Listen();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((sock_ + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(umask(old), old);  // put back after the bind
}

constexpr uid_t kOtherUid = 65534;

// Connects as another user in a child, sends a request and reports whether
// the server closed the connection without an answer (exit status 0).
int OtherUserClientSeesTheClose(const std::function<int()>& connect_fn) {
    // Two pipes order the processes: done tells the parent that the request is sent, go tells the
    // child that the server has been polled.
    int done[2], go[2];
    if (pipe(done) != 0 || pipe(go) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it.
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(3);
        const int fd = connect_fn();
        if (fd < 0) _exit(4);
        SendAll(fd, R"({"method":"test_echo","id":1})");
        if (write(done[1], "c", 1) != 1) _exit(5);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(6);
        char buf[64];
        // Does not wait, because the server has already acted when the go byte arrives. A
        // connection still open gives EAGAIN and an answer gives n > 0, and both end in status 7.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Closed, nothing answered (a reset: the request went unread).
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 7);
    }
    char c;
    if (read(done[0], &c, 1) == 1) {
        // The parent is the server process, so the child's connection is accepted and refused only
        // in these polls.
        for (int i = 0; i < 3; i++) utcp_rpc_server_poll();
    }
    if (write(go[1], "g", 1) != 1) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    for (int p : {done[0], done[1], go[0], go[1]}) close(p);
    // The child's codes 3 to 7 name the step that failed. Death by a signal is moved above 1000,
    // so signal 11 gives 1011 and cannot be taken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(RpcServerTest, ClientOfAnotherUserIsClosedAtAccept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const std::string refused = "0|RPC peer of uid 65534 refused: only root and uid 0 are served\n";
    // Unix: the path opened to everybody, so that only the credential check stands.
    Listen();
    // A connect needs search permission on the directory and write permission on the socket, so
    // both are opened. Otherwise the kernel would refuse the child before the server saw it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock_.c_str(), 0666), 0);
    EXPECT_EQ(OtherUserClientSeesTheClose([this] { return ConnectUnix(sock_); }), 0);
    EXPECT_EQ(log_.Count(refused), 1);
    // Root is served.
    const int fd = Client();
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":2})"), R"({"jsonrpc":"2.0","id":2,"result":null})");
    utcp_rpc_close();
    // Loopback TCP, both families: the owner of the peer's socket.
    struct Tcp {
        const char* addr;
        const char* host;
        int port;
        int family;
    };
    const Tcp tcps[] = {{"127.0.0.1:6020", "127.0.0.1", 6020, AF_INET}, {"[::1]:6021", "::1", 6021, AF_INET6}};
    // Starts at 1 for the refusal over the Unix socket. The capture counts over the whole test, so
    // the two addresses expect 2 and then 3.
    int lines = 1;
    for (const Tcp& t : tcps) {
        ASSERT_EQ(utcp_rpc_listen(t.addr), 0);
        EXPECT_EQ(OtherUserClientSeesTheClose([&t] { return ConnectTcp(t.host, t.port, t.family); }), 0) << t.addr;
        EXPECT_EQ(log_.Count(refused), ++lines) << t.addr;
        // Same address and port, now from root: what was refused is the user, not the address.
        const int tfd = ConnectTcp(t.host, t.port, t.family);
        EXPECT_EQ(Call(tfd, R"({"method":"test_echo","id":3})"), R"({"jsonrpc":"2.0","id":3,"result":null})") << t.addr;
        close(tfd);
        utcp_rpc_close();
    }
}

TEST_F(RpcServerTest, PlantedLockFileFailsTheStart) {
    const std::string lock = sock_ + ".lock";
    // Never created by the test, so if it exists after the listen, the link was followed.
    const std::string target = dir_.File("target");
    // A link: never followed.
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_EQ(utcp_rpc_listen(sock_.c_str()), -1);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0);  // not created through the link
    // Matched by its start only, because what follows the colon is not fixed here.
    EXPECT_EQ(log_.CountPrefix("0|Cannot open lock file " + lock + ": "), 1);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    // Owned by another user.
    const int fd = open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(lock.c_str(), kOtherUid, kOtherUid), 0);
        EXPECT_EQ(utcp_rpc_listen(sock_.c_str()), -1);
        EXPECT_EQ(log_.CountPrefix("0|RPC lock file " + lock + " is not a regular file owned by uid 0"), 1);
        EXPECT_EQ(stat(lock.c_str(), &st), 0);  // left as it was
        ASSERT_EQ(unlink(lock.c_str()), 0);
    }
    // A directory (or any other kind of file).
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    EXPECT_EQ(utcp_rpc_listen(sock_.c_str()), -1);
    ASSERT_EQ(rmdir(lock.c_str()), 0);
    // A plain open of a FIFO can wait for the other end, so the listen has to return here as well
    // as fail.
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(utcp_rpc_listen(sock_.c_str()), -1);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    EXPECT_EQ(utcp_rpc_get_server(), nullptr);
    // A lock file of this user is taken over.
    Listen();
}

TEST_F(RpcServerTest, OnlyLoopbackTcpAddressesListen) {
    const char* refused[] = {"0.0.0.0", "0.0.0.0:6002", "[::]:6003", "10.9.0.1:6004"};
    for (const char* a : refused) {
        EXPECT_EQ(utcp_rpc_listen(a), -1) << a;
        EXPECT_EQ(log_.Count(std::string("0|RPC listen address '") + a +
                             "' is not a loopback address: the management server listens on loopback only\n"),
                  1)
            << a;
        EXPECT_EQ(utcp_rpc_get_server(), nullptr);
    }
}

}  // namespace

namespace {

// Seeded mutations of request texts through the request parser and the
// dispatch, on a connection of a server record of the test's own: every
// text is consumed, refused or waited for, every request it made is freed,
// and nothing reads or writes out of bounds (ASan, UBSan).
TEST(RpcRequestMutationTest, MutatedRequestsNeverBreakTheParser) {
    utcp_test::LogCapture log;  // the refusals log; keep them off the output
    // Zeroed memory gives empty queues and a pending count of 0, which the checks below start
    // from.
    auto* server = static_cast<utcp_jsonrpc_server*>(calloc(1, sizeof(utcp_jsonrpc_server)));
    server->handle_request = utcp_jsonrpc_handler;
    utcp_jsonrpc_server_conn* conn = &server->conns[0];
    conn->server = server;
    // There is no socket behind this connection: answers stay in the queue, where the loop below
    // looks at them.
    conn->fd = -1;
    pthread_spin_init(&conn->send_lock, PTHREAD_PROCESS_PRIVATE);
    const std::vector<std::string> seeds = {
        R"({"jsonrpc":"2.0","method":"log_get_flags","id":1})",
        R"({"method":"log_set_flag","params":{"flag":"rpc"},"id":"x"})",
        R"({"method":"log_clear_flag","params":{"flag":"rpc"}})",
        R"({"jsonrpc":"2.0","method":"log_set_level","params":{"level":"notice"},"id":1.5e3})",
        R"({"method":"log_get_level","params":null,"id":null} {"method":"no_such","id":[]})",
        R"([{"method":"log_get_print_level","id":2}])",
    };
    // A fixed seed makes the same edits on each run, so a failing text can be produced again.
    std::mt19937 rng(1999);
    // JSON punctuation and number characters, a control byte, and a UTF-8 lead byte without its
    // continuation. The draw below uses sizeof minus 1 to leave out the terminating null.
    const char interesting[] = "{}[]\",:\\0-.e \x01\xC3";
    size_t consumed = 0, refused = 0;
    for (int iter = 0; iter < 20000; iter++) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // An erase can empty the text, and the position is taken modulo its size, so the loop has
        // to stop there.
        for (int e = 0; e < edits && !s.empty(); e++) {
            const size_t pos = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[pos] = static_cast<char>(rng()); break;
                case 1: s.erase(pos, 1 + rng() % 6); break;
                case 2: s.insert(pos, 1, interesting[rng() % (sizeof interesting - 1)]); break;
                case 3: s.insert(pos, s.substr(pos, rng() % 12)); break;
            }
        }
        size_t off = 0;
        while (off < s.size()) {
            // A positive result is the number of bytes used, 0 means the text is incomplete, and
            // -1 means it is refused. The bound on the result keeps off from running past the end.
            const ssize_t rc = utcp_jsonrpc_parse_request(conn, s.data() + off, s.size() - off);
            ASSERT_GE(rc, -1);
            ASSERT_LE(static_cast<size_t>(rc < 0 ? 0 : rc), s.size() - off);
            if (rc <= 0) {
                refused += rc < 0;
                break;
            }
            consumed++;
            off += static_cast<size_t>(rc);
        }
        // No poll runs here, so the test empties the queue itself. The next pointer is read before
        // the request is freed.
        while (utcp_jsonrpc_request* r = conn->queue_head) {
            conn->queue_head = r->queue_next;
            // A request has either no answer at all, as a successful notification, or a finished
            // one ending in a line feed.
            ASSERT_TRUE(r->send_used == 0 || r->send_buf[r->send_used - 1] == '\n');
            utcp_jsonrpc_free_request(r);
        }
        // Would otherwise point at a freed request, to which the next iteration would append.
        conn->queue_tail = nullptr;
        for (utcp_jsonrpc_request* r : utcp_rpc_test::HeldRequests()) utcp_jsonrpc_free_request(r);
        utcp_rpc_test::HeldRequests().clear();
        // Freeing is what lowers the count, so a request lost by the parser or the dispatch shows
        // here, together with the text that caused it.
        ASSERT_EQ(conn->pending_count, 0u) << s;
    }
    // Guards the test itself: edits that nearly always passed or nearly always failed would
    // exercise only one side of the parser.
    EXPECT_GT(consumed, 1000u);
    EXPECT_GT(refused, 1000u);
    pthread_spin_destroy(&conn->send_lock);
    free(server);
    // The seeds call real log methods, so flags and level may have changed for the whole process;
    // both are set again for later tests.
    utcp_log_clear_flag("all");
    utcp_log_set_level(2);
}

}  // namespace
