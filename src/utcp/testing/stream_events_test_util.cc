/*
 * Collects stream events in a list under a mutex: RecordStreamEvents empties it and installs
 * Record as the sink, which appends each event and returns 0. RecordedStreamEvents returns a copy,
 * so later events don't change it.
 */
#include "utcp/testing/stream_events_test_util.h"

#include <mutex>

#include "utcp/tcp/tcp_stream.h"

namespace utcp_test {
namespace {

std::mutex g_mu;
std::vector<StreamEvent>& Events() {
    static std::vector<StreamEvent> events;
    return events;
}

int Record(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event) {
    std::lock_guard<std::mutex> lock(g_mu);
    Events().push_back({ep, queue_type, socket, event});
    return 0;
}

}  // namespace

void RecordStreamEvents() {
    std::lock_guard<std::mutex> lock(g_mu);
    Events().clear();
    utcp_set_event_sink(Record);
}

std::vector<StreamEvent> RecordedStreamEvents() {
    std::lock_guard<std::mutex> lock(g_mu);
    return Events();
}

}  // namespace utcp_test
