// What the user-space TCP kind hands to DPDK and to the stack at start: the
// packet-I/O argument list, the allow list of network devices and the CPU
// mask of `pelk_cpus`. Each builder is a pure function of its inputs; the
// file-system roots (sysfs, the bonding directory, the IOMMU directory) and
// the interface queries are arguments, so tests give them fixture trees.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

// One argument more at the end of the list. A null text logs and frees the
// list; so does a failed growth (the text is freed too). Returns the grown
// list, or null.
char** PelkPushArg(char** list, int* count, char* text);
// printf into a new buffer: 32 bytes, doubled until the text fits, at most 16
// tries. Null when it never fits or memory runs out.
char* pelk_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Frees a list PelkPushArg built.
void PelkFreeArgs(char** list, int count);

// The smallest address width of the Intel IOMMU units under `iommu_root`
// ("/sys/devices/virtual/iommu/" on a host): ((cap >> 16) & 63) + 1 of each
// "dmar*" entry's intel-iommu/cap. -1 when there is none.
int PelkIommuMinWidth(const char* iommu_root);

struct PelkEalInputs {
    const char* pelk_cpus;   // the `pelk_cpus` option
    const char* allow;       // comma-separated bus addresses, may be empty
    bool vfio_noiommu;       // VFIO runs without an IOMMU
    const char* iommu_root;  // see PelkIommuMinWidth
    int pid;                 // for the file prefix
};
// The argument list, in the order DPDK gets it ("pelk" first). Null (and
// *count 0) when memory ran out.
char** PelkBuildEalArgs(const PelkEalInputs& in, int* count);

constexpr int PELK_MAX_CPUS = 1024;
// The CPUs `pelk_cpus` names, in the forms its DPDK argument takes: "[...]"
// (a core list, "-l"), a leading "-l"/"-c" argument (the first of DPDK's
// arguments in a text of them), "0x..." or plain hex (a
// core mask, "-c"), and a plain list with "," or "-". Numbers at or above 1024
// are left out. An unreadable text gives an empty mask (false).
bool PelkParseCpuMask(const char* pelk_cpus, std::bitset<PELK_MAX_CPUS>* mask);

// What the allow list needs to know of the host's interfaces.
struct PelkIfQueries {
    // The IPv4 interfaces (SIOCGIFCONF, at most 32): name and address in
    // network order. False when the query failed.
    bool (*list)(void* arg, std::vector<std::pair<std::string, uint32_t>>* out);
    // SIOCGIFFLAGS; -1 when it failed.
    int (*flags)(void* arg, const char* ifname);
    // The bus address (ETHTOOL_GDRVINFO's bus_info); empty when it failed.
    std::string (*bus)(void* arg, const char* ifname);
    void* arg;
};
// The host's own queries, through ioctl on a datagram socket.
PelkIfQueries PelkHostIfQueries();

struct PelkAllowResult {
    std::string allow;  // "a,b,..." without a trailing comma
    int devices;        // addresses appended; the slot count when none
};
// The allow list for the device slots' IPv4 addresses (network order): the
// RDMA devices' PCI addresses under `ib_root` ("/sys/class/infiniband"),
// bonding masters' slaves from `bonding_root` ("/proc/net/bonding").
PelkAllowResult PelkGetBdfByIp(const std::vector<uint32_t>& slot_addrs, const char* ib_root,
                               const char* bonding_root, const PelkIfQueries& q);
