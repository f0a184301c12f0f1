// A listening socket for tests that insert listeners into a core's listener
// table directly: the slot with its bound address (network byte order) and
// the listener record pointing at each other.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "utcp/port/context.h"

namespace utcp_test {

struct TestListener {
    TestListener(uint32_t addr, uint16_t port, int32_t id = 1) {
        slot.id = id;
        slot.type = UTCP_SOCK_LISTENER;
        slot.opts = UTCP_SOCK_OPT_BOUND;
        slot.saddr.sin_family = AF_INET;
        slot.saddr.sin_addr.s_addr = addr;
        slot.saddr.sin_port = port;
        slot.listener = &ctx;
        slot.epoll_id = -1;
        ctx.socket_id = id;
        ctx.socket = &slot;
        ctx.backlog = 1;
    }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;
    sock_slot slot{};
    listen_ctx ctx{};
};

}  // namespace utcp_test
