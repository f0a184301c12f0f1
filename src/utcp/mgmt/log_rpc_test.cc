// The seven log methods over the server, with no stack running.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"
#include "utcp/testing/rpc_test_util.h"

namespace {

using utcp_rpc_test::Call;
using utcp_rpc_test::ConnectUnix;

// Each test talks to a fresh server through a socket in its own private directory. Levels and
// flags are global to the process, so they outlive the server and have to be put back between
// tests.
class LogRpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_rpc_listen(dir_.File("rpc.sock").c_str()), 0);
        fd_ = ConnectUnix(dir_.File("rpc.sock"));
        ASSERT_GE(fd_, 0);
    }
    // Runs even when an assertion in SetUp failed; fd_ may then still be negative, and close()
    // merely returns an error. The levels 2 and -1 are the starting values that the Levels test
    // expects.
    void TearDown() override {
        close(fd_);
        utcp_rpc_close();
        utcp_log_clear_flag("all");
        utcp_log_set_level(2);
        utcp_log_set_print_level(-1);
    }
    // params is raw JSON placed in the request as it stands. Empty text leaves the member out
    // altogether, which differs from passing "null" or "{}".
    std::string Rpc(const std::string& method, const std::string& params = "") {
        std::string req = R"({"jsonrpc":"2.0","method":")" + method + "\"";
        if (!params.empty()) req += ",\"params\":" + params;
        return Call(fd_, req + ",\"id\":1}");
    }
    // The value is raw JSON too, so an expected string must bring its own quotes, as in
    // "\"NOTICE\"".
    static std::string Result(const std::string& value) {
        return R"({"jsonrpc":"2.0","id":1,"result":)" + value + "}";
    }
    // Quotes are added around msg but nothing in it is escaped. Answers are compared as whole
    // text, so member order and spacing count.
    static std::string Error(int code, const std::string& msg) {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + msg +
               "\"}}";
    }

    utcp_test::LogCapture log_;
    utcp_rpc_test::PrivateDir dir_;
    int fd_ = -1;
};

// The full list is compared, so one more method registered in this program would fail the test, as
// would a changed registration order.
TEST_F(LogRpcTest, RegistryHoldsTheSevenFirstInTableOrder) {
    std::vector<std::string> names;
    for (utcp_rpc_method_entry* e = utcp_rpc_first_method(); e != nullptr; e = e->next) {
        names.emplace_back(e->name);
        EXPECT_EQ(e->allowed_states, 3u) << e->name;
        EXPECT_FALSE(e->deprecated) << e->name;
    }
    // Newest first: the first registered are the last of the walk.
    const std::vector<std::string> want = {"log_get_flags", "log_clear_flag", "log_set_flag",       "log_get_level",
                                           "log_set_level", "log_get_print_level", "log_set_print_level"};
    EXPECT_EQ(names, want);
    EXPECT_TRUE(utcp_rpc_verify_methods());
}

// The steps build on each other: the levels set by the accepted calls are the ones that the
// refused calls must leave alone.
TEST_F(LogRpcTest, Levels) {
    EXPECT_EQ(Rpc("log_get_print_level"), Error(-32603, "invalid log level"));  // -1 by default
    EXPECT_EQ(Rpc("log_get_level"), Result("\"NOTICE\""));
    EXPECT_EQ(Rpc("log_set_print_level", R"({"level":"debug"})"), Result("true"));
    EXPECT_EQ(utcp_log_get_print_level(), 4);
    EXPECT_EQ(Rpc("log_get_print_level"), Result("\"DEBUG\""));
    EXPECT_EQ(Rpc("log_set_level", R"({"level":"Error"})"), Result("true"));
    // A params value of null counts as no parameters, while the empty object and array in the
    // table below are refused.
    EXPECT_EQ(Rpc("log_get_level", "null"), Result("\"ERROR\""));
    struct Case {
        const char* method;
        const char* params;
        std::string answer;
    };
    // The code tells which stage refused: -32603 when the params did not decode (unknown member,
    // wrong type, no params at all), -32602 when they decoded but the value was missing or
    // unknown, or when a getter was given params.
    const Case refused[] = {
        {"log_set_level", R"({"level":"loud"})", Error(-32602, "invalid log level")},
        {"log_set_level", R"({})", Error(-32602, "invalid log level")},
        {"log_set_print_level", R"({"level":"info","x":1})", Error(-32603, "utcp_json_decode_object failed")},
        {"log_set_print_level", R"({"level":3})", Error(-32603, "utcp_json_decode_object failed")},
        {"log_set_level", "", Error(-32603, "utcp_json_decode_object failed")},
        {"log_get_level", "{}", Error(-32602, "log_get_level requires no parameters")},
        {"log_get_print_level", "[]", Error(-32602, "log_get_print_level requires no parameters")},
    };
    for (const Case& c : refused) EXPECT_EQ(Rpc(c.method, c.params), c.answer) << c.method << " " << c.params;
    // Still 0 from "Error" and 4 from "debug".
    EXPECT_EQ(utcp_log_get_level(), 0);
    EXPECT_EQ(utcp_log_get_print_level(), 4);
}

TEST_F(LogRpcTest, Flags) {
    EXPECT_EQ(Rpc("log_set_flag", R"({"flag":"ALL"})"), Result("true"));
    // These are all the flags in the order the listing gives them; a new flag has to be added at
    // its place here.
    const char* order[] = {"api",  "epoll", "flow",  "fstat", "json_util", "log",    "lport", "neighbour",
                           "round", "rpc",  "rpc_client", "state", "tcpin", "tcpout", "zcbuf"};
    std::string all = "{";
    // The text is one character long only before the first flag, so each later one gets a comma in
    // front.
    for (const char* f : order) all += std::string(all.size() > 1 ? "," : "") + "\"" + f + "\":true";
    all += "}";
    EXPECT_EQ(Rpc("log_get_flags"), Result(all));
    EXPECT_EQ(Rpc("log_clear_flag", R"({"flag":"rpc"})"), Result("true"));
    EXPECT_FALSE(utcp_log_get_flag("rpc"));
    // Names match whole: clearing "rpc" must not reach a flag that merely starts with it.
    EXPECT_TRUE(utcp_log_get_flag("rpc_client"));
    // A name no flag has: true, nothing changed.
    EXPECT_EQ(Rpc("log_set_flag", R"({"flag":"no_such_flag"})"), Result("true"));
    // Off since the clear above, so it would show if the unknown name had switched flags on.
    EXPECT_FALSE(utcp_log_get_flag("rpc"));
    EXPECT_EQ(Rpc("log_set_flag", R"({})"), Error(-32602, "invalid flag 0"));
    EXPECT_EQ(Rpc("log_clear_flag", R"({"flag":true})"), Error(-32603, "utcp_json_decode_object failed"));
    EXPECT_EQ(Rpc("log_get_flags", R"({"a":1})"), Error(-32602, "log_get_flags requires no parameters"));
}

}  // namespace
