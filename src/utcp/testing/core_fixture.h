// The core fixture: one core's context assembled for tests until the run
// loop builds it. It holds the core's manager (with its local port pool and,
// when asked, its two flow tables, which need a running EAL), a one-entry
// layout table naming the core's queues and port range, the thread record
// and the context handle, and publishes them in g_utcp and g_pctx. The
// destructor undoes it all (CONFIG.nic_q_tcp_layout included).
#pragma once

#include <cstdint>
#include <vector>

#include "utcp/port/context.h"

namespace utcp_test {

struct CoreFixture {
    CoreFixture(int cpu, const std::vector<uint16_t>& queues, uint16_t port_min, uint16_t port_max,
                bool tables);
    ~CoreFixture();
    CoreFixture(const CoreFixture&) = delete;
    CoreFixture& operator=(const CoreFixture&) = delete;

    // False when a part could not be made (the port pool, a table).
    bool ok = false;
    utcp_manager mgr;
    nic_q_layout layout{};
    thread_context ctx{};
    mctx handle{};
};

}  // namespace utcp_test
