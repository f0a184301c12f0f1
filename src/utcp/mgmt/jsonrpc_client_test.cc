// The client library against the server and against raw peers.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/mgmt/jsonrpc_client.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/rpc_test_util.h"

namespace {

// Uses the stored length, as send_buf carries no terminator.
std::string Text(const utcp_jsonrpc_client_request* r) {
    return std::string(reinterpret_cast<const char*>(r->send_buf), r->send_len);
}
std::string Str(const utcp_json_val* v) { return v == nullptr ? "<none>" : std::string(v->start, v->len); }

// A request with an int params array.
utcp_jsonrpc_client_request* Request(int32_t id, const char* method, const char* params_object_member = nullptr,
                                     const char* value = nullptr) {
    // The caller owns the result until a client accepts it. A null params_object_member leaves
    // "params" out altogether.
    utcp_jsonrpc_client_request* r = utcp_jsonrpc_client_create_request();
    utcp_json_writer* w = utcp_jsonrpc_begin_request(r, id, method);
    if (params_object_member != nullptr) {
        utcp_json_write_named_object_begin(w, "params");
        utcp_json_write_named_string(w, params_object_member, value);
        utcp_json_write_object_end(w);
    }
    utcp_jsonrpc_end_request(r, w);
    return r;
}

// Drives both ends until the client has an answer or gives up.
int RoundTrip(utcp_jsonrpc_client* c) {
    // Server and client share this thread, so neither may block: each turn polls the server and
    // then the client with a zero timeout. Fifty turns bound the wait, and 0 comes back if no
    // answer arrived.
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; i++) {
        utcp_rpc_server_poll();
        rc = utcp_jsonrpc_client_poll(c, 0);
    }
    return rc;
}

TEST(RpcClientTest, RequestTexts) {
    // A negative id must leave the member out, while the third case below shows that 0 is written.
    utcp_jsonrpc_client_request* r = Request(-1, "log_set_flag", "flag", "all");
    EXPECT_EQ(Text(r), "{\"jsonrpc\":\"2.0\",\"method\":\"log_set_flag\",\"params\":{\"flag\":\"all\"}}\n");
    utcp_jsonrpc_client_free_request(r);
    r = Request(7, nullptr);
    EXPECT_EQ(Text(r), "{\"jsonrpc\":\"2.0\",\"id\":7}\n");
    utcp_jsonrpc_client_free_request(r);
    r = Request(0, "m");
    EXPECT_EQ(Text(r), "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"m\"}\n");
    utcp_jsonrpc_client_free_request(r);
}

TEST(RpcClientTest, ConnectRefusals) {
    utcp_test::LogCapture log;
    errno = 0;
    // The slash and 107 letters make 108 characters, one more than fits into sun_path with its
    // terminator.
    EXPECT_EQ(utcp_jsonrpc_client_connect(("/" + std::string(107, 'x')).c_str(), AF_UNIX), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The bracket is never closed, so the address is refused before a lookup or a socket.
    EXPECT_EQ(utcp_jsonrpc_client_connect("[::1", AF_INET), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.Count("0|Invalid listen address '[::1'\n"), 1);
    utcp_rpc_test::PrivateDir dir;
    EXPECT_EQ(utcp_jsonrpc_client_connect(dir.File("nobody").c_str(), AF_UNIX), nullptr);
    // The reason for the failed connect must survive the close and free on the error path.
    EXPECT_EQ(errno, ENOENT);
}

TEST(RpcClientTest, RoundTripOverTcpWithTheConnectInProgress) {
    ASSERT_EQ(utcp_rpc_listen("127.0.0.1:6010"), 0);
    utcp_jsonrpc_client* c = utcp_jsonrpc_client_connect("127.0.0.1:6010", AF_INET);
    ASSERT_NE(c, nullptr);
    // A non-blocking connect over TCP is still in progress when it returns.
    EXPECT_FALSE(c->connected);
    // This poll completes the connect and nothing more, hence 0 even on success.
    EXPECT_EQ(utcp_jsonrpc_client_poll(c, 5000), 0);
    EXPECT_TRUE(c->connected);
    utcp_jsonrpc_client_request* r = Request(1, "log_get_level");
    ASSERT_EQ(utcp_jsonrpc_client_send_request(c, r), 0);
    // A second one while the first still waits to be sent.
    utcp_jsonrpc_client_request* r2 = Request(2, "log_get_level");
    EXPECT_EQ(utcp_jsonrpc_client_send_request(c, r2), -28);
    // The refused request stayed with the test, while the accepted one is freed by the client
    // after sending.
    utcp_jsonrpc_client_free_request(r2);
    ASSERT_EQ(RoundTrip(c), 1);
    utcp_jsonrpc_client_response* resp = utcp_jsonrpc_client_get_response(c);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(Str(resp->jsonrpc), "2.0");
    EXPECT_EQ(Str(resp->id), "1");
    EXPECT_EQ(Str(resp->result), "NOTICE");
    EXPECT_EQ(resp->error, nullptr);
    // The first call emptied the slot, so the same response cannot be handed out twice.
    EXPECT_EQ(utcp_jsonrpc_client_get_response(c), nullptr);
    utcp_jsonrpc_client_free_response(resp);
    utcp_jsonrpc_client_close(c);
    utcp_rpc_close();
}

TEST(RpcClientTest, ErrorAnswerWithANullIdIsRead) {
    utcp_rpc_test::PrivateDir dir;
    ASSERT_EQ(utcp_rpc_listen(dir.File("rpc.sock").c_str()), 0);
    utcp_jsonrpc_client* c = utcp_jsonrpc_client_connect(dir.File("rpc.sock").c_str(), AF_UNIX);
    ASSERT_NE(c, nullptr);
    // Over a Unix socket the connect is complete on return, without a poll.
    EXPECT_TRUE(c->connected);
    // Without an id the server still answers a failure, with "id": null.
    ASSERT_EQ(utcp_jsonrpc_client_send_request(c, Request(-1, "no_such_method")), 0);
    ASSERT_EQ(RoundTrip(c), 1);
    utcp_jsonrpc_client_response* resp = utcp_jsonrpc_client_get_response(c);
    ASSERT_NE(resp, nullptr);
    ASSERT_NE(resp->id, nullptr);
    EXPECT_EQ(resp->id->type, UTCP_JSON_T_NULL);
    ASSERT_NE(resp->error, nullptr);
    EXPECT_EQ(resp->error->type, UTCP_JSON_T_OBJECT_BEGIN);
    EXPECT_EQ(resp->result, nullptr);
    utcp_json_val* code = nullptr;
    // The captured member is the opening value of the error object, from which its own members can
    // be searched.
    ASSERT_EQ(utcp_json_find(resp->error, "code", nullptr, &code, UTCP_JSON_T_NUMBER), 0);
    EXPECT_EQ(Str(code), "-32601");
    utcp_jsonrpc_client_free_response(resp);
    utcp_jsonrpc_client_close(c);
    utcp_rpc_close();
}

// A peer of the test's own on a Unix socket, writing raw answers.
class RawPeer {
public:
    // The socket listens before any client connects, so the connect succeeds while nobody has
    // accepted yet.
    RawPeer() {
        path_ = dir_.File("raw.sock");
        lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(lfd_, 4), 0);
    }
    ~RawPeer() {
        // A test may end without an accepted connection, and then fd_ is still -1.
        if (fd_ >= 0) close(fd_);
        close(lfd_);
    }
    utcp_jsonrpc_client* Connect() {
        utcp_jsonrpc_client* c = utcp_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
        // The client's connect has already been queued at this point, so the blocking accept
        // returns in the same thread.
        fd_ = accept(lfd_, nullptr, nullptr);
        return c;
    }
    void Write(const std::string& s) { utcp_rpc_test::SendAll(fd_, s); }

private:
    utcp_rpc_test::PrivateDir dir_;
    std::string path_;
    int lfd_ = -1;
    int fd_ = -1;
};

// Builds an answer with an exact number of parsed values. Nine are fixed, so 8192 values need 8183
// numbers in the array.
std::string AnswerWithValues(size_t values) {
    // {, "jsonrpc", "2.0", "id", 1, "result", [, numbers, ], }
    std::string s = R"({"jsonrpc":"2.0","id":1,"result":[)";
    // Written as a sum, since values - 9 would wrap around for small arguments.
    for (size_t i = 0; i + 9 < values; i++) s += i ? ",1" : "1";
    return s + "]}\n";
}

TEST(RpcClientTest, AnswersOfMoreThan8192ValuesAreRefused) {
    utcp_test::LogCapture log;
    RawPeer peer;
    utcp_jsonrpc_client* c = peer.Connect();
    ASSERT_NE(c, nullptr);
    // The largest accepted answer; the next one has a single number more.
    peer.Write(AnswerWithValues(8192));
    EXPECT_EQ(utcp_jsonrpc_client_poll(c, 5000), 1);
    utcp_jsonrpc_client_free_response(utcp_jsonrpc_client_get_response(c));
    peer.Write(AnswerWithValues(8193));
    int rc = 0;
    // The refused text may arrive in several pieces, so polls that return 0 are repeated, at most
    // 20 times.
    for (int i = 0; i < 20 && rc == 0; i++) rc = utcp_jsonrpc_client_poll(c, 5000);
    EXPECT_EQ(rc, -22);
    EXPECT_EQ(log.Count("0|JSON parse error (rc: 8193)\n"), 1);
    utcp_jsonrpc_client_close(c);
}

TEST(RpcClientTest, AnswersAreValidated) {
    utcp_test::LogCapture log;
    struct Case {
        const char* text;
        int rc;
    };
    // The refusals are, in order: no object at the top, no "jsonrpc", a wrong version, a boolean
    // id, and an unknown member. The last case shows that a string id is accepted.
    const Case cases[] = {
        {"[1]\n", -22},
        {R"({"id":1,"result":true})", -22},
        {R"({"jsonrpc":"1.0","id":1,"result":true})", -22},
        {R"({"jsonrpc":"2.0","id":true,"result":true})", -22},
        {R"({"jsonrpc":"2.0","id":1,"result":true,"more":1})", -22},
        {R"({"jsonrpc":"2.0","id":"a","result":[true]})", 1},
    };
    for (const Case& k : cases) {
        // A fresh pair for each case keeps leftover bytes of one answer away from the next.
        RawPeer peer;
        utcp_jsonrpc_client* c = peer.Connect();
        peer.Write(k.text);
        EXPECT_EQ(utcp_jsonrpc_client_poll(c, 5000), k.rc) << k.text;
        // For the refused cases there is no response, and freeing null does nothing.
        utcp_jsonrpc_client_free_response(utcp_jsonrpc_client_get_response(c));
        utcp_jsonrpc_client_close(c);
    }
    // Of all the cases, the array alone reaches this message; the other refusals are objects that
    // fail later.
    EXPECT_EQ(log.Count("0|top-level JSON value was not object\n"), 1);
}

TEST(RpcClientTest, TwoAnswersInOneReadAreBothTaken) {
    RawPeer peer;
    utcp_jsonrpc_client* c = peer.Connect();
    // One write carries two whole answers and the beginning of a third, so the leftover is moved
    // twice.
    peer.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":2}\n{\"jsonrpc\"");
    ASSERT_EQ(utcp_jsonrpc_client_poll(c, 5000), 1);
    utcp_jsonrpc_client_response* a = utcp_jsonrpc_client_get_response(c);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Str(a->id), "1");
    // Needs no new bytes: the second answer is parsed from the leftover before the wait, so a zero
    // timeout is enough.
    ASSERT_EQ(utcp_jsonrpc_client_poll(c, 0), 1);
    utcp_jsonrpc_client_response* b = utcp_jsonrpc_client_get_response(c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Str(b->id), "2");
    EXPECT_EQ(Str(b->result), "2");
    EXPECT_EQ(Str(a->result), "1");  // the first answer's text is its own
    // Completes the text whose first bytes were left in the receive buffer, which checks that new
    // bytes are appended behind them.
    peer.Write(":\"2.0\",\"id\":3,\"result\":3}\n");
    ASSERT_EQ(utcp_jsonrpc_client_poll(c, 5000), 1);
    utcp_jsonrpc_client_response* d = utcp_jsonrpc_client_get_response(c);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->id), "3");
    for (auto* r : {a, b, d}) utcp_jsonrpc_client_free_response(r);
    utcp_jsonrpc_client_close(c);
}

}  // namespace
