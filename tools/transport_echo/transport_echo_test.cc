// The echo peer's command line and the options it starts the transport with.
#include "transport_echo/transport_echo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "network/transport/spine/internal.h"

namespace moruk::tevo::tools {
namespace {

// Checks the echo peer from both ends: a table of command lines goes through ParseEchoArgs and the
// resulting fields are compared, then RunEcho is started for real with the option off and on. In
// the second test the ready callback reads the setting back from the transport's context and stops
// the peer, passing its result through the globals below.
struct ArgsCase {
    std::vector<const char*> args;  // after the program name
    bool ok;
    bool cross;
    uint8_t kind;
    // Rows that name no domain file expect this value, so it has to equal QK_XRCD_FILE, the
    // default in EchoOptions.
    const char* xrc_domain = "/tmp/xrc_domain";
};

TEST(EchoArgs, TheCrossCommunicationOptionComesBeforeTheAddress) {
    const ArgsCase cases[] = {
        {{"10.9.0.1", "7000", "2"}, true, false, 3},
        {{"--cross-comm", "10.9.0.1", "7000", "2"}, true, true, 3},
        {{"--cross-comm", "10.9.0.1", "7000", "2", "rc"}, true, true, 0},
        {{"10.9.0.1", "7000", "2", "xrc"}, true, false, 1},
        {{"10.9.0.1", "7000", "2", "--cross-comm"}, false, false, 3},
        {{"--cross-comm", "10.9.0.1", "7000"}, false, false, 3},
        {{"10.9.0.1", "7000", "2", "udp"}, false, false, 3},
        {{"--xrc-domain", "/run/a/xrc", "10.9.0.1", "7000", "2", "xrc"}, true, false, 1, "/run/a/xrc"},
        {{"--xrc-domain", "/run/a/xrc", "--cross-comm", "10.9.0.1", "7000", "2"}, true, true, 3, "/run/a/xrc"},
        {{"--xrc-domain", "", "10.9.0.1", "7000", "2"}, false, false, 3},
        {{"10.9.0.1", "7000", "2", "--xrc-domain"}, false, false, 3},
        {{"--verbose", "10.9.0.1", "7000", "2"}, false, false, 3},
    };
    for (const ArgsCase& c : cases) {
        // No null pointer follows the last argument here, so the parser has to stop at argc.
        std::vector<char*> argv{const_cast<char*>("tevo-transport-echo")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        SCOPED_TRACE(argv.size());
        EchoOptions o;
        ASSERT_EQ(ParseEchoArgs(static_cast<int>(argv.size()), argv.data(), &o), c.ok);
        // A refused line promises nothing about the options, so the other columns of its row go
        // unread.
        if (!c.ok) continue;
        EXPECT_EQ(o.cross_comm, c.cross);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.addr, "10.9.0.1");
        EXPECT_EQ(o.port, 7000);
        EXPECT_EQ(o.workers, 2);
        EXPECT_EQ(o.xrc_domain_file, c.xrc_domain);
    }
}

std::atomic<int> g_seen_cross{-1};
// RunEcho's callback takes no user pointer, so the running round's stop flag reaches NoteCross
// through this global.
std::atomic<bool>* g_stop_flag = nullptr;

void NoteCross(const uint16_t*, int) {
    const qk_ctx_t* ctx = get_qk_ctx();
    // -2 means there was no context and -1 that the callback never ran; neither matches an
    // expected 0 or 1.
    g_seen_cross = ctx != nullptr ? ctx->tcp_cross_comm : -2;
    // Without this store a successfully started RunEcho would not return.
    g_stop_flag->store(true);
}

// A kernel TCP echo peer started with the option serves clients of either
// TCP kind.
TEST(EchoArgs, CrossCommunicationReachesTheTransport) {
    for (const bool cross : {false, true}) {
        SCOPED_TRACE(cross);
        EchoOptions o;
        o.port = 7300;
        o.cross_comm = cross;
        std::atomic<bool> stop{false};
        g_stop_flag = &stop;
        g_seen_cross = -1;
        ASSERT_EQ(RunEcho(o, &stop, NoteCross), 0);
        EXPECT_EQ(g_seen_cross.load(), cross ? 1 : 0);
    }
}

}  // namespace
}  // namespace moruk::tevo::tools
