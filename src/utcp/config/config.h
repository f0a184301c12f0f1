// The stack's process-wide configuration record CONFIG, its interface table,
// the routing table and the loaders of the four configuration files
// ("jxtcp.conf", "port.conf", "route.conf", "arp.conf", all libconfig).
//
// Everything here runs on the thread that starts the stack, before any core
// context exists; afterwards the cores read CONFIG without locks. The few
// fields that the neighbour module still changes while cores read them
// (arp_cnt, arp_gateway, default_route, the interface flags) are accessed
// through std::atomic_ref (see neighbour.h).
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

constexpr int UTCP_MAX_ETHPORTS = 32;
constexpr int UTCP_MAX_ROUTE_ENTRY = 256;
constexpr int UTCP_MAX_ARP_ENTRY = 1024;
// The port module's per-queue tables hold this many queues.
constexpr int UTCP_MAX_HW_QUEUES = 128;

// Flag bits of an interface.
constexpr uint16_t UTCP_ETH_TSO = 0x1;
constexpr uint16_t UTCP_ETH_IN_USE = 0x2;
constexpr uint16_t UTCP_ETH_MLX = 0x4;
constexpr uint16_t UTCP_ETH_PING_SENT = 0x8;

// One interface: filled when the ports are set up (tests fill it directly).
struct eth_table {
    char name[128];
    uint8_t mac[6];
    uint16_t vlan_id;
    int32_t ifidx;  // DPDK port number; negative when unusable
    uint32_t netmask;  // network byte order
    uint32_t ip;  // network byte order
    uint16_t flags;
};

// A route; addresses in network byte order.
struct route_table {
    uint32_t saddr;
    uint32_t daddr;
    uint32_t gateway;  // 0 for a directly attached network
    uint32_t mask;
    uint32_t masked;  // daddr & mask
    int32_t prefix;
    int32_t nif;
};

struct arp_entry {
    uint32_t ip;
    int8_t prefix;
    uint32_t mask;
    uint32_t masked;  // ip & mask
    uint8_t mac[6];
};

struct utcp_config {
    eth_table eths[UTCP_MAX_ETHPORTS];
    int32_t eths_num;
    route_table* rtable;
    route_table* default_route;
    int32_t route_cnt;
    arp_entry* arp_table;
    arp_entry* arp_gateway;
    int32_t arp_cnt;
    int32_t num_cores;
    int32_t max_concurrency;
    cpu_set_t cpu_mask;
    int32_t max_num_buffers;
    int32_t rcvbuf_size;
    int32_t sndbuf_size;
    int32_t rcvbuf_max;
    int32_t sndbuf_max;
    int32_t tcp_timewait;
    int32_t tcp_timeout;
    int32_t hw_queue_num;
    char rpc_addr[256];
    int32_t rpc_cpu;
    char* route_conf;
    char* arp_conf;
    char* port_conf;
    int32_t port_min;
    int32_t port_max;
    int32_t sock_tx_ring_size;
    int32_t sock_rx_ring_size;
    int32_t rxmbuf_pool_size;
    int32_t txmbuf_pool_size;
    int32_t sock_snd_seg;
    int32_t sock_rcv_seg;
    int32_t nb_descs;
    int32_t nb_tx_mbufs;
    int32_t cycle_num;
    int32_t mtu;
    int32_t tso;
    uint8_t no_tx_data_pool;
    uint8_t s_hash;
    uint8_t qelpo_hash;
    void* nic_q_tcp_layout;
};

extern utcp_config CONFIG;

// Process-wide TCP settings: the management interface changes them from its
// own thread while the cores read them (relaxed).
// The congestion window a passively opened stream starts with; a stream
// whose window still equals it is established with 2 x mss, any other with
// mss.
extern std::atomic<uint8_t> tcp_init_cwnd;
// SYN retransmissions allowed before an active open fails.
extern std::atomic<uint8_t> tcp_max_syn_retry;
// How long (ms) a stream waits in FIN_WAIT_2 for the peer's FIN once the
// application has closed it; then it goes. A peer that never closes
// would hold the stream and its port for ever.
extern std::atomic<uint32_t> tcp_fin_wait2_timeout;
// SYN-ACK retransmissions allowed before a half-open (passively opened)
// stream goes.
extern std::atomic<uint8_t> tcp_max_synack_retry;

// What the caller hands to the stack's start.
struct utcp_init_arg {
    const char* config_dir;  // null: no file is read
    cpu_set_t cpu_mask;
    const char* pci_allow;
    uint8_t no_tx_data_pool;
};

// 0 or -1 (logged).
int LoadConfiguration(const utcp_init_arg* arg);
// Frees the path copies and the routing table, then the ARP and neighbour
// tables.
void UnloadConfiguration();
int SetRoutingTable();
int SetRoutingTableFromFile();
int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix);
int SetARPTable();
// ifname holds at least 128 characters.
int load_port_conf_info(uint16_t* vlan_id, uint32_t* ip, uint32_t* netmask, char* ifname);

// The index of the interface with that name among the eths_num filled
// entries, or -1.
int utcp_find_eth(const char* name);
// The netmask of a prefix length, network byte order.
uint32_t utcp_prefix_to_mask(int prefix);
// The management stub run when "rpc" is set.
void rpc_stub_init();
