// A recording stand-in for event polling's AddEpollEvent until the run loop
// brings the real one (epoll_standin.cc goes then): every call is kept so
// that tests can read what the stream code raised.
#pragma once

#include <cstdint>
#include <vector>

#include "utcp/context.h"

struct epoll_obj;

namespace utcp_test {

struct EpollStandinEvent {
    epoll_obj* ep;
    int queue_type;
    sock_slot* socket;
    uint32_t event;
};

// The calls so far, oldest first; Clear forgets them.
std::vector<EpollStandinEvent> EpollStandinEvents();
void EpollStandinClear();

}  // namespace utcp_test
