// Starts DPDK's EAL once per test process (CTest runs each case in a process
// of its own). The program must run through test/netns-run: before
// rte_eal_init a tmpfs is mounted where EAL keeps its run files (/run/dpdk,
// or /run itself when the host has no /run/dpdk, so that not even the
// mount point is made on the host), in that private mount namespace only.
// EAL runs with --no-huge --no-pci --no-telemetry and a file prefix of the
// process's own; the lcores asked for are mapped onto the CPUs this process
// may use, so the cases run on 2 cores too.
#pragma once

#include <string>
#include <vector>

namespace utcp_test {

// "" once EAL runs with these lcores (the first is the main one), else why
// not. A second call must ask for the same lcores. extra: more EAL
// arguments (a memory size, virtual devices).
std::string StartEal(const std::vector<unsigned>& lcores, const std::vector<std::string>& extra = {});
// The CPU an lcore of StartEal runs on, -1 for one it was not given.
int EalCpuOf(unsigned lcore);
// The file prefix, naming /run/dpdk/PREFIX.
const std::string& EalPrefix();
// Whether PATH exists in the mount namespace of the process that started
// this one (the host's view of the file system).
bool ExistsOnHost(const std::string& path);

}  // namespace utcp_test
