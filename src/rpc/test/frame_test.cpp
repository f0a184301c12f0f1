/*
 * Checks the frame codec at two levels: on in-memory buffers, and through a live server over raw
 * loopback TCP. The FrameTest cases compare PackFrame and CutFrame with byte fixtures built
 * separately from the codec, so an error made in both directions alike still shows. One of them
 * feeds mutated fixtures to the fuzz entry point, which cuts frames in a loop as a connection
 * would. The WireTest cases start a fresh server each and write bytes to a plain socket, so no
 * client code stands between the test and the wire.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "brpc/details/frame.h"
#include "brpc/policy/baidu_rpc_meta.pb.h"
#include "echo_service.h"
#include "wire_fixtures.h"

// Defined in frame_fuzz.cpp, which has to be linked into this test; the C linkage must match
// there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using brpc::details::CutFrame;
using brpc::details::Frame;
using brpc::details::FrameKind;
using brpc::details::ParseStatus;

// Takes a std::string so that the length travels with the bytes: headers contain NULs, and a bare
// literal would end at the first one.
butil::IOBuf Buf(const std::string& s) {
    butil::IOBuf b;
    b.append(s);
    return b;
}

TEST(FrameTest, PackMatchesHandBuiltRequest) {
    brpc::policy::RpcMeta meta;
    meta.mutable_request()->set_service_name("tevorpctest.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(9);
    meta.set_attachment_size(3);
    // A serialized message: tag 0x0a is field 1, length-delimited, then length 2 and "hi".
    butil::IOBuf payload = Buf(std::string("\x0a\x02hi", 4));
    butil::IOBuf att = Buf("att");
    butil::IOBuf out;
    ASSERT_TRUE(brpc::details::PackFrame(&out, FrameKind::kRpc, meta, &payload, &att));
    EXPECT_EQ(out.to_string(), rpctest::RequestFixture(9));
}

TEST(FrameTest, CutParsesHandBuiltResponse) {
    butil::IOBuf in = Buf(rpctest::ResponseFixture(7) + "PR");  // and the start of the next
    Frame f;
    ASSERT_EQ(CutFrame(&in, &f, 1 << 20), ParseStatus::kOk);
    EXPECT_EQ(f.kind, FrameKind::kRpc);
    brpc::policy::RpcMeta meta;
    ASSERT_TRUE(brpc::details::ParsePbFromIOBuf(&meta, f.meta));
    EXPECT_TRUE(meta.has_response());
    EXPECT_EQ(meta.response().error_code(), 0);
    EXPECT_EQ(meta.correlation_id(), 7);
    EXPECT_EQ(meta.attachment_size(), 3);
    EXPECT_EQ(f.body.to_string(), std::string("\x0a\x02hi", 4) + "att");
    EXPECT_EQ(in.to_string(), "PR");
    // Starts at a nonzero value so that the 0 below proves CutFrame wrote it.
    uint64_t frame_bytes = 1;
    EXPECT_EQ(CutFrame(&in, &f, 1 << 20, &frame_bytes), ParseStatus::kNotEnoughData);
    EXPECT_EQ(frame_bytes, 0u);  // no whole header yet
    // A whole header tells the frame's size before its body is in.
    butil::IOBuf part = Buf(rpctest::ResponseFixture(7).substr(0, 14));
    EXPECT_EQ(CutFrame(&part, &f, 1 << 20, &frame_bytes), ParseStatus::kNotEnoughData);
    EXPECT_EQ(frame_bytes, rpctest::ResponseFixture(7).size());
    // Nothing is consumed while the frame is incomplete, so a caller can append more bytes and cut
    // again. The 14 bytes are the 12-byte header plus 2 of the body.
    EXPECT_EQ(part.size(), 14u);
}

TEST(FrameTest, CutStatusTable) {
    // Lengths are explicit because of the NULs, and "\x01" "ab" is split because a and b would
    // otherwise extend the hex escape. The header is magic, body size, meta size, both big-endian:
    // "short body" announces 5 bytes and brings 2.
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t max_body;
        ParseStatus want;
    } cases[] = {
        {"empty", "", 100, ParseStatus::kNotEnoughData},
        {"short header", std::string("PRPC\0\0", 6), 100, ParseStatus::kNotEnoughData},
        {"short body", std::string("PRPC\0\0\0\x05\0\0\0\x01" "ab", 14), 100,
         ParseStatus::kNotEnoughData},
        {"wrong magic early", "HTTP", 100, ParseStatus::kBadMagic},
        {"wrong magic 1 byte", "G", 100, ParseStatus::kBadMagic},
        {"meta larger than body", std::string("PRPC\0\0\0\x02\0\0\0\x03" "abc", 15), 100,
         ParseStatus::kBadSizes},
        {"body over limit", std::string("PRPC\xff\xff\xff\xff\0\0\0\0", 12), 64 << 20,
         ParseStatus::kTooBig},
        {"empty stream frame", std::string("STRM\0\0\0\0\0\0\0\0", 12), 100, ParseStatus::kOk},
    };
    for (const Case& c : cases) {
        butil::IOBuf in = Buf(c.bytes);
        Frame f;
        EXPECT_EQ(CutFrame(&in, &f, c.max_body), c.want) << c.name;
        // A failed cut must leave the input as it was.
        if (c.want != ParseStatus::kOk) {
            EXPECT_EQ(in.size(), c.bytes.size()) << c.name;
        }
    }
}

// A seeded mutation run of the fuzz entry point in every test build (the
// libFuzzer program needs clang); under ASan it catches reads out of bounds.
TEST(FrameTest, MutatedInputNeverBreaksTheParser) {
    // The fixed seed lets a rerun of the same build repeat a failing input.
    std::mt19937 rng(12345);
    const std::vector<std::string> seeds = rpctest::FuzzSeeds();
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t pos = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[pos] = static_cast<char>(rng()); break;
                case 1: s.erase(pos, 1 + rng() % 8); break;
                case 2: s.insert(pos, 1 + rng() % 4, static_cast<char>(rng())); break;
                // Truncates but keeps at least one byte, so only the erase above can empty s.
                case 3: s.resize(pos + 1); break;
            }
            // The next edit takes rng() modulo s.size(), which must not be zero.
            if (s.empty()) s = "P";
        }
        // There is no expectation on the result: a failure shows as a crash or a sanitizer report.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
}

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.AddService(&service, brpc::SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
    }
    // Declared before the server, so destroyed after it: the server refers to this service without
    // owning it.
    rpctest::EchoServiceImpl service;
    brpc::Server server;
};

TEST_F(WireTest, ServerAnswersHandBuiltRequestByteExact) {
    int fd = rpctest::RawConnect(server.listen_address());
    ASSERT_GE(fd, 0);
    // Sent in two pieces, split inside the header.
    std::string req = rpctest::RequestFixture(5);
    // Seven bytes are the magic and three bytes of the body size.
    ASSERT_TRUE(rpctest::SendAll(fd, req.substr(0, 7)));
    ASSERT_TRUE(rpctest::SendAll(fd, req.substr(7)));
    std::string want = rpctest::ResponseFixture(5);
    EXPECT_EQ(rpctest::ReadUpTo(fd, want.size()), want);
    close(fd);
}

TEST_F(WireTest, MalformedInputClosesTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        bool half_close;  // the peer ends its side after the bytes
    } cases[] = {
        {"short header then close", std::string("PRPC\0", 5), true},
        // The peer keeps its side open: the server itself must give up on it.
        {"wrong magic", "GET / HTTP/1.1\r\n\r\n", false},
        {"meta larger than body", std::string("PRPC\0\0\0\x02\0\0\0\x03" "abc", 15), false},
        {"oversized body", std::string("PRPC\x7f\xff\xff\xff\0\0\0\0", 12), false},
        {"garbage meta", std::string("PRPC\0\0\0\x04\0\0\0\x04\xff\xff\xff\xff", 16), false},
        {"meta without method",
         std::string("PRPC\0\0\0\x04\0\0\0\x04\x0a\x02\x0a\x00", 16), false},
    };
    for (const Case& c : cases) {
        int fd = rpctest::RawConnect(server.listen_address());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rpctest::SendAll(fd, c.bytes));
        // A short but valid prefix only looks incomplete, so the server needs the end of input to
        // give up; this side can still read.
        if (c.half_close) shutdown(fd, SHUT_WR);
        bool eof = false;
        EXPECT_EQ(rpctest::ReadUpTo(fd, 1, &eof), "") << c.name;
        // An empty read alone could also mean 5 s of silence; eof tells a closed connection from
        // that.
        EXPECT_TRUE(eof) << c.name;
        close(fd);
    }
    // Still serving.
    int fd = rpctest::RawConnect(server.listen_address());
    ASSERT_TRUE(rpctest::SendAll(fd, rpctest::RequestFixture(6)));
    EXPECT_EQ(rpctest::ReadUpTo(fd, rpctest::ResponseFixture(6).size()),
              rpctest::ResponseFixture(6));
    close(fd);
}

}  // namespace
