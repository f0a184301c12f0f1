// The streams' events as the stream code raises them, for the tests of the
// stream and network layers, which run without event polling: a recording
// sink kept in place of event polling's.
#pragma once

#include <cstdint>
#include <vector>

#include "utcp/port/context.h"

struct epoll_obj;

namespace utcp_test {

struct StreamEvent {
    epoll_obj* ep;
    int queue_type;
    sock_slot* socket;
    uint32_t event;
};

// Makes the recorder the streams' event sink, accepting every event, and
// forgets what it holds.
void RecordStreamEvents();
// The events recorded since, oldest first.
std::vector<StreamEvent> RecordedStreamEvents();

}  // namespace utcp_test
