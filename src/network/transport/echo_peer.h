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
    // kind: nullptr for the peer's default (kernel TCP), else "rc" or "xrc".
    EchoPeer(const char* addr, uint16_t port, int workers, const char* kind = nullptr)
        : ReadyPeer(kind == nullptr
                        ? std::vector<std::string>{TEVO_TRANSPORT_ECHO_PATH, addr, std::to_string(port),
                                                   std::to_string(workers)}
                        : std::vector<std::string>{TEVO_TRANSPORT_ECHO_PATH, addr, std::to_string(port),
                                                   std::to_string(workers), kind}) {}
    ~EchoPeer() { EXPECT_EQ(Stop(), 0); }
};

}  // namespace qk_test
