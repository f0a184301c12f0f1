// The protocol client's statistics text and the process-wide dumps of the
// open client connections, over the fake transport.
#include <boost/json.hpp>

#include "network/protocol/client_test_fixture.h"

namespace moruk::tevo::network::client_test {
namespace {

// The first column is 25 characters wide and the other seven are 20 each, the same widths Counters
// pads to, so a title and its number end in the same column.
const char kTitles[] =
    "             send_msg_num        send_success         send_failed          send_retry        send_timeout"
    "   send_done_success    send_done_failed   receive_reply_num\n";

// Right-aligns each number under its title: a 2 gets 24 spaces in the first column and 19 in a
// later one. The padding is an unsigned subtraction, so a number must not be longer than its
// column; 20 characters hold any int64_t, sign included.
std::string Counters(const std::vector<int64_t>& v) {
    std::string line;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string n = std::to_string(v[i]);
        line += std::string((i == 0 ? 25 : 20) - n.size(), ' ') + n;
    }
    return line + "\n";
}

using DumpTest = ClientTest;

// Two requests are sent and one is answered, so the row reads 2 sent, 2 completed and 1 reply, and
// just the second sequence number stays in the pending list. Send overwrites last_seq_, hence the
// copy after each call.
TEST_F(DumpTest, StatisticsOfAClientWithPendingRequests) {
    ProtocolClient* c = Connected();
    ASSERT_EQ(Send(c), 0);
    const int64_t answered = last_seq_;
    ASSERT_EQ(Send(c), 0);
    const int64_t pending = last_seq_;
    Poll();
    ReplyOne(answered);
    Poll();
    const std::string expected = "      client seq.: " + std::to_string(c->client_seq_) + ExportConnInfo(c->conn_) +
                                 "\n" + kTitles + Counters({2, 2, 0, 0, 0, 2, 0, 1}) +
                                 "           [no reply msg]\n"
                                 "               total : 1\n"
                                 "               seq: " +
                                 std::to_string(pending) + ", state: 4\n";
    EXPECT_EQ(c->DumpMsgStats(), expected);
    // The expected text takes its address part from ExportConnInfo, so the comparison alone would
    // still pass if that part were missing on both sides.
    EXPECT_NE(expected.find("[local addr: 127.0.0.1:"), std::string::npos);
}

TEST_F(DumpTest, StatisticsHeadLines) {
    struct Case {
        const char* name;
        bool open;
        int status;
        std::string head;  // after the client number
    };
    // In both cases the text after the client number replaces the connection description that a
    // usable connection gets.
    const Case cases[] = {
        {"abnormal status", true, 1, " , status is abnormal: 1\n"},
        {"no connection", false, 0, " conn: 0\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ProtocolClient* c = k.open ? Connected() : NewClient();
        if (k.status != 0) {
            ASSERT_EQ(transport_->ReportStatus(c->conn_, k.status), 0);
        }
        EXPECT_EQ(c->DumpMsgStats(), "      client seq.: " + std::to_string(c->client_seq_) + k.head + kTitles +
                                         Counters({0, 0, 0, 0, 0, 0, 0, 0}) +
                                         "           [no reply msg]\n"
                                         "               total : 0\n");
        // The pending list on its own is the tail of the statistics text, without the bracketed
        // title.
        EXPECT_EQ(c->GetNoReplyMsg(), "               total : 0\n");
    }
}

TEST_F(DumpTest, GlobalDumpsWithoutConnections) {
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
    // The old role is overwritten in place and the unrelated key survives; serialization follows
    // insertion order, so "all conns" comes last.
    boost::json::object out{{"role", "old"}, {"other", 1}};
    GlobalDumpClientConnInfoJson(&out);
    EXPECT_EQ(boost::json::serialize(out), R"({"role":"client","other":1,"all conns":[]})");
    // One record is there beforehand, so a dump that cleared the vector would show as size 0.
    std::vector<ConnDetail> details(1);
    GlobalDumpClientConnDetail(&details);
    EXPECT_EQ(details.size(), 1u);
}

TEST_F(DumpTest, GlobalDumpsListTheOpenConnections) {
    ProtocolClient* a = Connected();
    ProtocolClient* b = Connected();
    // Handles need not grow in the order of opening, while the dumps list them ascending.
    const uint64_t lo = std::min(a->conn_, b->conn_);
    const uint64_t hi = std::max(a->conn_, b->conn_);
    // A handle the transport cannot describe: its address part is missing
    // from the table, and it is left out of the other two.
    const uint64_t unknown = hi + 0x100;
    {
        // The lock is released at the end of this block because the dumps below read the set under
        // the same lock.
        std::lock_guard g(g_client_conns_spin);
        g_client_conns.insert(unknown);
    }
    EXPECT_EQ(ExportConnInfo(unknown).find("[local addr"), std::string::npos);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(),
              "client\n" + ExportConnInfo(lo) + "\n" + ExportConnInfo(hi) + "\n" + ExportConnInfo(unknown) + "\n");

    boost::json::object out;
    GlobalDumpClientConnInfoJson(&out);
    EXPECT_EQ(out.at("role").as_string(), "client");
    const boost::json::array& conns = out.at("all conns").as_array();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].as_object().at("no.").as_uint64(), lo);
    EXPECT_EQ(conns[1].as_object().at("no.").as_uint64(), hi);
    EXPECT_EQ(conns[0].as_object().at("peer").as_string().rfind("127.0.0.1:", 0), 0u);

    std::vector<ConnDetail> details;
    GlobalDumpClientConnDetail(&details);
    GlobalDumpClientConnDetail(&details);  // appends
    ASSERT_EQ(details.size(), 4u);
    // Two appended passes give lo, hi, lo, hi, so even indexes hold lo.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(details[i].is_server);
        EXPECT_EQ(details[i].conn, i % 2 == 0 ? lo : hi);
        EXPECT_NE(details[i].info.peer.port, 0);
    }
    {
        // No client owns this handle, so closing the clients would not remove it from the
        // process-wide set.
        std::lock_guard g(g_client_conns_spin);
        g_client_conns.erase(unknown);
    }

    // A connection whose status turned non-zero is gone from every dump.
    ASSERT_EQ(transport_->ReportStatus(lo, 2), 0);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n" + ExportConnInfo(hi) + "\n");
    // The object still holds the two earlier entries; a size of 1 shows that the array is
    // replaced, not extended.
    GlobalDumpClientConnInfoJson(&out);
    EXPECT_EQ(out.at("all conns").as_array().size(), 1u);
    details.clear();
    GlobalDumpClientConnDetail(&details);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].conn, hi);
}

TEST(DumpBuffTest, OneZeroFilledProcessBuffer) {
    // The threadsafe style runs the binary anew for the child instead of just forking, so the
    // child does not inherit a buffer already used here. Its exit code is 0 only if all three
    // checks hold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: no time-out wrote into it before.
    EXPECT_EXIT(
        {
            DumpBuff<std::mutex>& b = DumpBuffer();
            const bool zero = std::count(b.buffer, b.buffer + b.size, '\0') == 524288;
            std::exit(&b == &DumpBuffer() && b.size == 524288u && zero ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace moruk::tevo::network::client_test
