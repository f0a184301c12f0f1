// Test fixture: the echo peer (tools/transport_echo) as a child process,
// for targets that define TEVO_TRANSPORT_ECHO_PATH. It stops, and must exit
// with status 0, when its standard input closes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/ready_peer.h"

namespace qk_test {

struct EchoPeer : moruk::tevo::test::ReadyPeer {
    // kind: nullptr for the peer's default (kernel TCP), else "rc" or "xrc";
    // cross_comm: kernel TCP also serves clients of the user-space kind.
    EchoPeer(const char* addr, uint16_t port, int workers, const char* kind = nullptr, bool cross_comm = false)
        : ReadyPeer(Args(addr, port, workers, kind, cross_comm)) {}
    ~EchoPeer() { EXPECT_EQ(Stop(), 0); }

private:
    static std::vector<std::string> Args(const char* addr, uint16_t port, int workers, const char* kind, bool cross) {
        std::vector<std::string> a{TEVO_TRANSPORT_ECHO_PATH};
        if (cross) a.emplace_back("--cross-comm");
        a.insert(a.end(), {addr, std::to_string(port), std::to_string(workers)});
        if (kind != nullptr) a.emplace_back(kind);
        return a;
    }
};

}  // namespace qk_test
