// Stand-in of event polling's AddEpollEvent: records and accepts every
// event. Dropped when the run loop's event polling lands.
#include "utcp/epoll_standin.h"

#include <mutex>

#include "utcp/tcp_stream.h"

namespace {

std::mutex g_mu;
std::vector<utcp_test::EpollStandinEvent>& Events() {
    static std::vector<utcp_test::EpollStandinEvent> events;
    return events;
}

}  // namespace

int AddEpollEvent(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event) {
    std::lock_guard<std::mutex> lock(g_mu);
    Events().push_back({ep, queue_type, socket, event});
    return 0;
}

namespace utcp_test {

std::vector<EpollStandinEvent> EpollStandinEvents() {
    std::lock_guard<std::mutex> lock(g_mu);
    return Events();
}

void EpollStandinClear() {
    std::lock_guard<std::mutex> lock(g_mu);
    Events().clear();
}

}  // namespace utcp_test
