/*
 * Loads the configuration from an argument that sets just the CPU mask, then lowers the socket
 * limit before queues and ports are assigned.
 */
#include "utcp/testing/stack_test_util.h"

#include "utcp/config/config.h"
#include "utcp/stack/stack.h"

namespace utcp_test {

bool ConfigureCores(const std::vector<int>& cores) {
    utcp_init_arg arg{};
    CPU_ZERO(&arg.cpu_mask);
    for (int c : cores) CPU_SET(c, &arg.cpu_mask);
    if (LoadConfiguration(&arg) != 0) return false;
    CONFIG.max_concurrency = 16;
    return utcp_hwq_and_tcp_port_assign() == 0;
}

}  // namespace utcp_test
