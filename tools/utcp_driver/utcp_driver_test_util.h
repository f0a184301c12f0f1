// The driver tests' stack start: the configuration files written into a
// scratch directory (the management server on a Unix socket inside it, one
// interface address for every port) and the start argument for the cores.
#pragma once

#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"

namespace utcp_test {

inline utcp_init_arg WriteDriverConfig(ScratchDir& dir, const std::string& ip,
                                       const std::string& ifname, const std::vector<int>& cores) {
    dir.Write("jxtcp.conf",
              "global = { port_min = 30720; port_max = 32767; max_concurrency = 64; rpc = \"" +
                  dir.path() + "/rpc.sock\"; sock_snd_seg = 256; };\n");
    dir.Write("port.conf", "portinfo = ( { vlan_id = 0; ip = \"" + ip +
                               "\"; prefix = 24; ifname = \"" + ifname + "\"; } );\n");
    utcp_init_arg arg{};
    arg.config_dir = dir.path().c_str();
    CPU_ZERO(&arg.cpu_mask);
    for (int c : cores) CPU_SET(c, &arg.cpu_mask);
    arg.no_tx_data_pool = 1;
    return arg;
}

}  // namespace utcp_test
