// Fills the global CONFIG from libconfig files and builds the route and ARP tables from it.
// LoadConfiguration sets defaults, takes the core mask, reads jxtcp.conf and remembers the paths
// of the port, route and ARP files, which the later calls open on their own. SetRoutingTable puts
// one route per port in use first and the file's routes after them, and it should run before
// SetARPTable, which finds the gateway's entry by the default route. Addresses and masks parsed
// here are in network byte order. UnloadConfiguration frees the paths and the tables.
#define UTCP_LOG_UNIT "config.c"
#include "utcp/config/config.h"

#include <arpa/inet.h>
#include <libconfig.h>
#include <rte_config.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"
#include "utcp/config/neighbour.h"

utcp_config CONFIG;
// These settings lie outside CONFIG, so SetDefaults does not reset them and a changed value
// outlives another load.
std::atomic<uint8_t> tcp_init_cwnd{1};
std::atomic<uint8_t> tcp_max_syn_retry{7};
std::atomic<uint32_t> tcp_fin_wait2_timeout{60000};
std::atomic<uint8_t> tcp_max_synack_retry{5};

namespace {

constexpr size_t kPathMax = 256;

void SetDefaults() {
    // Wipes owned pointers as well, so a loaded configuration has to be unloaded first or its
    // paths and tables are lost. Fields not set below, such as tcp_timeout and max_num_buffers,
    // start at 0.
    memset(&CONFIG, 0, sizeof CONFIG);
    CONFIG.num_cores = 1;
    CONFIG.max_concurrency = 10;
    CPU_ZERO(&CONFIG.cpu_mask);
    CPU_SET(0, &CONFIG.cpu_mask);
    CONFIG.rcvbuf_size = 87380;
    CONFIG.sndbuf_size = 16384;
    CONFIG.rcvbuf_max = 6291456;
    CONFIG.sndbuf_max = 81920000;
    CONFIG.hw_queue_num = 1;
    snprintf(CONFIG.rpc_addr, sizeof CONFIG.rpc_addr, "%s", "/var/tmp/jxtcp.sock");
    CONFIG.port_min = 30720;
    CONFIG.port_max = 32767;
    CONFIG.sock_tx_ring_size = 4096;
    CONFIG.sock_rx_ring_size = 16384;
    CONFIG.rxmbuf_pool_size = 4096;
    CONFIG.txmbuf_pool_size = 4096;
    CONFIG.sock_snd_seg = 1048576;
    CONFIG.sock_rcv_seg = 2097152;
    CONFIG.nb_descs = 2048;
    CONFIG.nb_tx_mbufs = 8192;
    CONFIG.cycle_num = 1;
    CONFIG.mtu = 1500;
}

// v - 1 with every bit below its highest set, plus 1.
int32_t RoundUpPow2(int32_t v) {
    // Starting from v - 1 keeps an exact power as it is: 4096 gives 4095, then 4096 again, while
    // 5000 fills up to 8191 and gives 8192. Callers pass values above 0.
    uint32_t x = static_cast<uint32_t>(v) - 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return static_cast<int32_t>(x + 1);
}

// Seconds to milliseconds; values above 0 are multiplied, others kept.
int32_t SecondsToMs(int v) {
    if (v <= 0) return v;
    // Multiplied in 64 bits and held at the largest int32: 30 gives 30000, 3000000 gives
    // 2147483647.
    return static_cast<int32_t>(std::min<int64_t>(int64_t{v} * 1000, INT32_MAX));
}

// Only the exact text enable counts; a missing key, another type or Enable is off.
bool IsEnable(const config_setting_t* g, const char* key) {
    const char* s = nullptr;
    return config_setting_lookup_string(g, key, &s) == CONFIG_TRUE && strcmp(s, "enable") == 0;
}

// The copy is on the heap, owned by CONFIG and released by FreePaths.
char* PathCopy(const char* dir, const char* file) {
    char buf[kPathMax];
    snprintf(buf, sizeof buf, "%s/%s", dir, file);
    return strdup(buf);
}

// 0, or -1 after its message.
int ParseGlobal(const config_setting_t* g) {
    // A lookup that fails leaves v as it was, so v is read only after CONFIG_TRUE. Fields stored
    // before a later error keep their new values; nothing is rolled back.
    int v;
    if (config_setting_lookup_int(g, "max_concurrency", &v) == CONFIG_TRUE) {
        if (v < 0) {
            UTCP_ERRLOG("maximum concurrency should be larger than 0.\n");
            return -1;
        }
        CONFIG.max_concurrency = v;
    }
    if (config_setting_lookup_int(g, "max_num_buffers", &v) == CONFIG_TRUE) {
        if (v < 0) {
            UTCP_ERRLOG("maximum # buffers should be larger than 0.\n");
            return -1;
        }
        CONFIG.max_num_buffers = v;
    }
    if (config_setting_lookup_int(g, "rcvbuf", &v) == CONFIG_TRUE) {
        if (v >= 4096 && v <= CONFIG.rcvbuf_max) {
            CONFIG.rcvbuf_size = v;
        } else {
            UTCP_ERRLOG("invalid rcvbuf_size %u, using default value:%u\n", v, CONFIG.rcvbuf_size);
        }
    }
    if (config_setting_lookup_int(g, "sndbuf", &v) == CONFIG_TRUE) {
        if (v >= 4096 && v <= CONFIG.sndbuf_max) {
            CONFIG.sndbuf_size = v;
        } else {
            UTCP_ERRLOG("invalid sndbuf_size %u, using default value:%u\n", v, CONFIG.sndbuf_size);
        }
    }
    if (config_setting_lookup_int(g, "tcp_timeout", &v) == CONFIG_TRUE) CONFIG.tcp_timeout = SecondsToMs(v);
    if (config_setting_lookup_int(g, "tcp_timewait", &v) == CONFIG_TRUE) CONFIG.tcp_timewait = SecondsToMs(v);
    // "io": the DPDK packet module is the only one, whatever the value.
    if (config_setting_lookup_int(g, "rpc_cpu", &v) == CONFIG_TRUE) {
        CONFIG.rpc_cpu = v;
    } else {
        // LoadConfiguration has checked that the mask names at least one core; cores 2 and 5 give
        // 2.
        int cpu = 0;
        while (cpu < 256 && !CPU_ISSET(cpu, &CONFIG.cpu_mask)) cpu++;
        CONFIG.rpc_cpu = cpu;
        UTCP_NOTICELOG("rpc core not specified, pick utcp cpu:%d\n", cpu);
    }
    const char* s = nullptr;
    if (config_setting_lookup_string(g, "rpc", &s) == CONFIG_TRUE) {
        snprintf(CONFIG.rpc_addr, sizeof CONFIG.rpc_addr, "%s", s);
        rpc_stub_init();
    }
    int pmin, pmax;
    // Both keys are required in a file. The range from SetDefaults serves only a load without a
    // config_dir.
    if (config_setting_lookup_int(g, "port_min", &pmin) != CONFIG_TRUE ||
        config_setting_lookup_int(g, "port_max", &pmax) != CONFIG_TRUE) {
        UTCP_ERRLOG("failed to find port range\n");
        return -1;
    }
    if (pmin < 0 || pmin > 65535 || pmax < 0 || pmax > 65535 || pmin > pmax) {
        UTCP_ERRLOG("invalid port range\n");
        return -1;
    }
    CONFIG.port_min = pmin;
    CONFIG.port_max = pmax;
    if (config_setting_lookup_int(g, "rxmbuf_pool_size", &v) == CONFIG_TRUE) {
        CONFIG.rxmbuf_pool_size = std::max(v, 4096);
    }
    if (config_setting_lookup_int(g, "txmbuf_pool_size", &v) == CONFIG_TRUE) {
        CONFIG.txmbuf_pool_size = std::max(v, 4096);
    }
    struct {
        const char* key;
        int32_t* field;
        const char* message;
    } const rounded[] = {
        {"sock_tx_ring_size", &CONFIG.sock_tx_ring_size, "sock tx ring overwritten to %u\n"},
        {"sock_rx_ring_size", &CONFIG.sock_rx_ring_size, "sock rx ring overwritten to %u\n"},
        {"sock_snd_seg", &CONFIG.sock_snd_seg, "sock snd seg overwritten to %u\n"},
    };
    // Pointers into CONFIG let one loop handle the three keys; zero and negative values are passed
    // over and keep the default.
    for (const auto& r : rounded) {
        if (config_setting_lookup_int(g, r.key, &v) == CONFIG_TRUE && v > 0) {
            *r.field = RoundUpPow2(v);
            UTCP_WARNLOG(r.message, v);
        }
    }
    // The fallback is the receive pool's size and not the 2097152 of SetDefaults, so the pool size
    // has to be read before this line. With a pool of 8192, a segment of 5000 is refused and 10000
    // becomes 16384.
    CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
    if (config_setting_lookup_int(g, "sock_rcv_seg", &v) == CONFIG_TRUE) {
        if (v != 0 && v >= CONFIG.rxmbuf_pool_size) {
            CONFIG.sock_rcv_seg = RoundUpPow2(v);
            UTCP_WARNLOG("sock rcv seg overwritten to %u\n", v);
        } else {
            UTCP_WARNLOG("invalid sock_rcv_seg size: %u\n", v);
        }
    }
    if (config_setting_lookup_int(g, "nb_descs", &v) == CONFIG_TRUE && v > 0) {
        CONFIG.nb_descs = RoundUpPow2(v);
        UTCP_WARNLOG("nb_descs overwritten to %u\n", v);
    }
    if (config_setting_lookup_int(g, "nb_tx_mbufs", &v) == CONFIG_TRUE) {
        // 4096 is the least accepted; 4095 and below keep the 8192 of SetDefaults.
        if (v > 4095) {
            CONFIG.nb_tx_mbufs = RoundUpPow2(v);
            UTCP_WARNLOG("nb_tx_mbufs overwritten to %u\n", v);
        } else {
            UTCP_ERRLOG("invalid nb_tx_mbufs, ignored\n");
        }
    }
    if (IsEnable(g, "tso")) {
        CONFIG.tso = 1;
        UTCP_WARNLOG("TSO is enabled, will be used if NIC supports it\n");
    }
    if (config_setting_lookup_int(g, "cycle_num", &v) == CONFIG_TRUE) CONFIG.cycle_num = std::max(v, 1);
    if (config_setting_lookup_int(g, "queue_num", &v) == CONFIG_TRUE) {
        // The port module keeps per-queue tables of this size.
        if (v > UTCP_MAX_HW_QUEUES) {
            UTCP_ERRLOG("queue_num %d is above the limit of %d queues\n", v, UTCP_MAX_HW_QUEUES);
            return -1;
        }
        // Only raises the count, which starts at one queue per core: with 4 cores, 2 leaves 4, and
        // 8 gives 8 if the limit allows it.
        if (v > CONFIG.num_cores) CONFIG.hw_queue_num = v;
    }
    if (config_setting_lookup_int(g, "mtu", &v) == CONFIG_TRUE) {
        // Too small is an error, too large is cut: 68 fails the load, 9600 becomes 9000.
        if (v < 69) {
            UTCP_ERRLOG("mtu is too small<%u>, can't work.\n", v);
            return -1;
        }
        CONFIG.mtu = std::min(v, 9000);
    }
    if (IsEnable(g, "s_hash")) CONFIG.s_hash = 1;
    if (IsEnable(g, "qelpo_hash")) {
        CONFIG.qelpo_hash = 1;
        if (CONFIG.s_hash) {
            UTCP_ERRLOG("s_hash and qelpo_hash cannot coexist.\n");
            return -1;
        }
    }
    return 0;
}

// A dotted IPv4 address in network order; false when it does not parse.
bool ParseIp(const char* text, uint32_t* ip) {
    // *ip is written only on success; EnrollRouteTableEntry relies on that for a default route
    // with no usable address.
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *ip = a.s_addr;
    return true;
}

// A failed load keeps nothing: the caller unloads only after a good one.
void FreePaths() {
    // free takes null, and clearing the pointers makes a second call harmless. Null also tells the
    // file readers that there is no file to open.
    free(CONFIG.route_conf);
    free(CONFIG.arp_conf);
    free(CONFIG.port_conf);
    CONFIG.route_conf = CONFIG.arp_conf = CONFIG.port_conf = nullptr;
}

void SortByPrefix(route_table* begin, route_table* end) {
    // Longest prefix first, so a scan from the front meets the most specific route before wider
    // ones. The stable sort keeps the earlier order among equal prefixes: 16, 24, 24 becomes 24,
    // 24, 16.
    std::stable_sort(begin, end,
                     [](const route_table& a, const route_table& b) { return a.prefix > b.prefix; });
}

}  // namespace

int utcp_find_eth(const char* name) {
    // Only the filled entries: an unused one has an empty name and port 0.
    int n = std::clamp(CONFIG.eths_num, 0, UTCP_MAX_ETHPORTS);
    for (int i = 0; i < n; i++) {
        if (strcmp(CONFIG.eths[i].name, name) == 0) return i;
    }
    return -1;
}

uint32_t utcp_prefix_to_mask(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xffffffffu;
    return htonl(~uint32_t{0} << (32 - prefix));
}

int LoadConfiguration(const utcp_init_arg* arg) {
    // Done before arg is checked, so CONFIG holds the defaults even after a null arg.
    SetDefaults();
    if (arg == nullptr) return -1;
    CONFIG.cpu_mask = arg->cpu_mask;
    CONFIG.no_tx_data_pool = arg->no_tx_data_pool;
    CONFIG.num_cores = CPU_COUNT(&CONFIG.cpu_mask);
    if (CONFIG.num_cores < 1) {
        UTCP_ERRLOG("invalid core count:%d\n", CONFIG.num_cores);
        return -1;
    }
    // Per-core tables are indexed by core number, and DPDK never runs a core
    // at or above its limit: such a core could never hold a context.
    for (int cpu = RTE_MAX_LCORE; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
            UTCP_ERRLOG("core %d in the cpu set is not below the core limit %d\n", cpu, RTE_MAX_LCORE);
            return -1;
        }
    }
    // Set before the file is read, since ParseGlobal compares queue_num with num_cores and leaves
    // this value when it is no larger.
    CONFIG.hw_queue_num = CONFIG.num_cores;
    UTCP_NOTICELOG("Available core(s) to utcp: %u\n", CONFIG.num_cores);
    // Without a directory the defaults and arg are the whole configuration. The three paths stay
    // null; the port reader then fails, while the route and ARP readers return 0.
    if (arg->config_dir == nullptr) return 0;

    const char* dir = arg->config_dir;
    UTCP_NOTICELOG("Loading utcp configuration from: %s\n", dir);
    CONFIG.arp_conf = PathCopy(dir, "arp.conf");
    CONFIG.route_conf = PathCopy(dir, "route.conf");
    CONFIG.port_conf = PathCopy(dir, "port.conf");
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/jxtcp.conf", dir);
    config_t cfg;
    config_init(&cfg);
    // Stays -1 until the file has been read and parsed, so that each outcome goes through the one
    // config_destroy and the clean-up below.
    int rc = -1;
    if (config_read_file(&cfg, path) != CONFIG_TRUE) {
        UTCP_ERRLOG("Failed to read configuration file: %s\n", path);
    } else {
        const config_setting_t* g = config_lookup(&cfg, "global");
        if (g == nullptr) UTCP_ERRLOG("missing global section\n");
        if (g == nullptr || ParseGlobal(g) != 0) {
            UTCP_ERRLOG("Failed to parse configuration file: %s\n", path);
        } else {
            UTCP_NOTICELOG("Available configure hw queues(s) to utcp: %u\n", CONFIG.hw_queue_num);
            rc = 0;
        }
    }
    config_destroy(&cfg);
    if (rc != 0) FreePaths();
    return rc;
}

void UnloadConfiguration() {
    FreePaths();
    // The default route may point into rtable, so it is cleared before the table is freed. A
    // pointer from elsewhere is left alone.
    route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    if (CONFIG.rtable != nullptr && def >= CONFIG.rtable && def < CONFIG.rtable + UTCP_MAX_ROUTE_ENTRY) {
        utcp_default_route().store(nullptr, std::memory_order_relaxed);
    }
    free(CONFIG.rtable);
    CONFIG.rtable = nullptr;
    CONFIG.route_cnt = 0;
    DestoryARPTable();
    destory_neighbour();
}

int load_port_conf_info(uint16_t* vlan_id, uint32_t* ip, uint32_t* netmask, char* ifname) {
    if (CONFIG.port_conf == nullptr) {
        UTCP_ERRLOG("Failed to get the port configuration file.\n");
        return -1;
    }
    config_t cfg;
    config_init(&cfg);
    int rc = -1;
    const config_setting_t* list = nullptr;
    if (config_read_file(&cfg, CONFIG.port_conf) != CONFIG_TRUE) {
        UTCP_ERRLOG("Failed to read configuration file: %s\n", CONFIG.port_conf);
    } else if ((list = config_lookup(&cfg, "portinfo")) == nullptr) {
        UTCP_ERRLOG("the jxtcp.conf missing port info.\n");
    } else {
        rc = 0;
        int n = config_setting_length(list);
        for (int i = 0; i < n; i++) {
            const config_setting_t* e = config_setting_get_elem(list, i);
            int vlan, prefix;
            const char* ip_text = nullptr;
            const char* name = nullptr;
            uint32_t addr;
            if (config_setting_lookup_int(e, "vlan_id", &vlan) != CONFIG_TRUE) {
                UTCP_ERRLOG("port info idx:%d missing vlan id.\n", i);
                break;
            }
            *vlan_id = static_cast<uint16_t>(vlan);
            if (config_setting_lookup_string(e, "ip", &ip_text) != CONFIG_TRUE) {
                UTCP_ERRLOG("port info idx:%d missing IP address.\n", i);
                break;
            }
            if (!ParseIp(ip_text, &addr)) {
                UTCP_ERRLOG("port info\tidx:%d Invalid IP address:%s\n", i, ip_text);
                break;
            }
            *ip = addr;
            if (config_setting_lookup_int(e, "prefix", &prefix) != CONFIG_TRUE) {
                UTCP_ERRLOG("port info idx:%d missing ip prefix.\n", i);
                break;
            }
            *netmask = utcp_prefix_to_mask(prefix);
            if (config_setting_lookup_string(e, "ifname", &name) != CONFIG_TRUE) {
                UTCP_ERRLOG("port info idx:%d missing ifname.\n", i);
                break;
            }
            // The name is cut to 127 characters, so the caller's ifname needs room for 128 bytes.
            // It is copied since config_destroy frees the text.
            snprintf(ifname, 128, "%s", name);
        }
    }
    config_destroy(&cfg);
    return rc;
}

// Adds one route to the end of rtable; needs SetRoutingTable to have allocated it and the port to
// be known by name. Entries are checked in the free slot itself and counted only once complete, so
// a refused entry's slot is reused by the next.
int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix) {
    int i = utcp_find_eth(ifname);
    if (i >= 0) utcp_eth_flags(i).fetch_or(UTCP_ETH_IN_USE, std::memory_order_relaxed);
    if (i < 0 || CONFIG.eths[i].ifidx < 0) {
        UTCP_ERRLOG("device %s isn't in the ethernet port init table.\n", ifname);
        return -1;
    }
    if (CONFIG.route_cnt >= UTCP_MAX_ROUTE_ENTRY) {
        UTCP_ERRLOG(
            "Maximum routing entry limit (%d) has been reached.Consider increasing MAX_ROUTE_ENTRY.\n",
            UTCP_MAX_ROUTE_ENTRY);
        return -1;
    }
    const eth_table& eth = CONFIG.eths[i];
    route_table* rt = &CONFIG.rtable[CONFIG.route_cnt];
    memset(rt, 0, sizeof *rt);
    rt->saddr = eth.ip;
    // The cast turns a negative prefix into a large number, so one test covers both ends.
    if (static_cast<unsigned>(prefix) > 32) {
        UTCP_ERRLOG("Prefix length should be between 0 - 32.\n");
        return -1;
    }
    rt->prefix = prefix;
    rt->mask = utcp_prefix_to_mask(prefix);
    // A default route may have an address that does not parse; memset has left daddr 0 then.
    if (!ParseIp(daddr, &rt->daddr) && prefix != 0) {
        UTCP_ERRLOG("Invalid route daddr\n");
        return -1;
    }
    if (!ParseIp(gwaddr, &rt->gateway)) rt->gateway = 0;
    rt->masked = rt->daddr & rt->mask;
    rt->nif = eth.ifidx;
    CONFIG.route_cnt++;
    if (rt->mask == 0) {
        // Release order makes the entry's fields visible to a reader that loads the pointer with
        // acquire.
        utcp_default_route().store(rt, std::memory_order_release);
        UTCP_NOTICELOG("Default Route GW set!\n");
    }
    uint32_t d = rt->daddr;
    UTCP_NOTICELOG("add static route entry for dest ip:%u.%u.%u.%u, outif:%s<%d>\n", d & 0xff,
                   (d >> 8) & 0xff, (d >> 16) & 0xff, d >> 24, ifname, eth.ifidx);
    return 0;
}

// A bad entry is skipped and the others still count, unlike the ARP file, where one bad entry
// drops the whole table. An unreadable file or an empty list gives -1; no file at all gives 0.
int SetRoutingTableFromFile() {
    if (CONFIG.route_conf == nullptr) {
        UTCP_NOTICELOG("not found static route file.\n");
        return 0;
    }
    config_t cfg;
    config_init(&cfg);
    const config_setting_t* list = nullptr;
    int rc = -1;
    if (config_read_file(&cfg, CONFIG.route_conf) != CONFIG_TRUE ||
        (list = config_lookup(&cfg, "routes")) == nullptr) {
        UTCP_ERRLOG("Skip loading static routing table\n");
    } else if (config_setting_length(list) == 0) {
        UTCP_ERRLOG("No routes found\n");
    } else {
        rc = 0;
        bool have_default = false;
        char def_if[128] = {0}, def_dst[64] = {0}, def_gw[64] = {0};
        int n = config_setting_length(list);
        for (int i = 0; i < n; i++) {
            const config_setting_t* e = config_setting_get_elem(list, i);
            const char *dst = nullptr, *gw = nullptr, *name = nullptr;
            int prefix;
            if (config_setting_lookup_string(e, "daddr", &dst) != CONFIG_TRUE ||
                config_setting_lookup_string(e, "gwaddr", &gw) != CONFIG_TRUE ||
                config_setting_lookup_int(e, "prefix", &prefix) != CONFIG_TRUE ||
                config_setting_lookup_string(e, "ifname", &name) != CONFIG_TRUE) {
                UTCP_ERRLOG("Invalid route entry\n");
                continue;
            }
            // Default routes are held back until the loop is done, so the one enrolled takes the
            // slot after the other routes; SetRoutingTable counts on that. Of several, the last in
            // the file wins.
            if (prefix == 0) {
                have_default = true;
                snprintf(def_if, sizeof def_if, "%s", name);
                snprintf(def_dst, sizeof def_dst, "%s", dst);
                snprintf(def_gw, sizeof def_gw, "%s", gw);
                continue;
            }
            EnrollRouteTableEntry(name, dst, gw, prefix);
        }
        if (have_default) EnrollRouteTableEntry(def_if, def_dst, def_gw, 0);
    }
    config_destroy(&cfg);
    return rc;
}

int SetRoutingTable() {
    CONFIG.route_cnt = 0;
    free(CONFIG.rtable);
    utcp_default_route().store(nullptr, std::memory_order_relaxed);
    CONFIG.rtable = static_cast<route_table*>(calloc(UTCP_MAX_ROUTE_ENTRY, sizeof(route_table)));
    if (CONFIG.rtable == nullptr) {
        UTCP_ERRLOG("Failed to allocate rtable\n");
        return -1;
    }
    for (int i = 0; i < UTCP_MAX_ETHPORTS; i++) {
        const eth_table& eth = CONFIG.eths[i];
        if ((utcp_eth_flags(i).load(std::memory_order_relaxed) & UTCP_ETH_IN_USE) == 0) continue;
        route_table* rt = &CONFIG.rtable[CONFIG.route_cnt++];
        rt->saddr = eth.ip;
        rt->daddr = eth.ip & eth.netmask;
        rt->mask = eth.netmask;
        rt->masked = eth.ip & eth.netmask;
        rt->prefix = __builtin_popcount(eth.netmask);
        rt->nif = eth.ifidx;
    }
    // Marks where the file's routes begin. The two groups are sorted apart, so the interface
    // routes stay ahead of the file's, even of one with a longer prefix.
    int interface_routes = CONFIG.route_cnt;
    SortByPrefix(CONFIG.rtable, CONFIG.rtable + interface_routes);
    // The result is not used: without static routes the interface routes stand alone.
    SetRoutingTableFromFile();
    route_table* end = CONFIG.rtable + CONFIG.route_cnt;
    route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    // A default route in the last slot is left out of the sort, so the stored pointer keeps naming
    // the same entry.
    if (def != nullptr && def == end - 1) end--;
    SortByPrefix(CONFIG.rtable + interface_routes, end);
    // Called after both sorts, when the table has its final order.
    sync_route_neighbour();
    return 0;
}

// Returns 0 with a table from the file or with no file, else -1. Each exit calls
// sync_arp_neighbour, also after a failure.
int SetARPTable() {
    int rc = -1;
    if (InitARPTable() != 0) {
        sync_arp_neighbour();
        return -1;
    }
    if (CONFIG.arp_conf == nullptr) {
        UTCP_NOTICELOG("not found static arp file.\n");
        sync_arp_neighbour();
        return 0;
    }
    config_t cfg;
    config_init(&cfg);
    const config_setting_t* list = nullptr;
    if (config_read_file(&cfg, CONFIG.arp_conf) != CONFIG_TRUE) {
        UTCP_ERRLOG("Skip loading static ARP table\n");
    } else if ((list = config_lookup(&cfg, "arp")) == nullptr) {
        UTCP_ERRLOG("No ARP section found\n");
    } else if (config_setting_length(list) == 0) {
        UTCP_ERRLOG("No ARP entry found\n");
    } else if (config_setting_length(list) > UTCP_MAX_ARP_ENTRY) {
        // The table holds no more: refused whole, as every failed file is.
        UTCP_ERRLOG("ARP table holds at most %d entries, %d listed\n", UTCP_MAX_ARP_ENTRY,
                    config_setting_length(list));
    } else {
        int n = config_setting_length(list);
        // The gateway is matched against the default route, which SetRoutingTable has to have set;
        // without one no gateway entry is marked.
        const route_table* def = utcp_default_route().load(std::memory_order_relaxed);
        arp_entry* gateway = nullptr;
        int i = 0;
        for (; i < n; i++) {
            const config_setting_t* e = config_setting_get_elem(list, i);
            arp_entry* a = &CONFIG.arp_table[i];
            const char *ip_text = nullptr, *mac_text = nullptr;
            int prefix;
            if (config_setting_lookup_string(e, "ip", &ip_text) != CONFIG_TRUE) {
                UTCP_ERRLOG("ARP idx:%d missing IP address\n", i);
                break;
            }
            if (!ParseIp(ip_text, &a->ip)) {
                UTCP_ERRLOG("ARP idx:%d Invalid IP address:%s\n", i, ip_text);
                break;
            }
            if (config_setting_lookup_int(e, "prefix", &prefix) != CONFIG_TRUE) {
                UTCP_ERRLOG("ARP idx:%d missing prefix\n", i);
                break;
            }
            if (prefix < 0 || prefix > 32) {
                UTCP_ERRLOG("ARP idx:%d invalid prefix value:%d\n", i, prefix);
                break;
            }
            a->prefix = static_cast<int8_t>(prefix);
            a->mask = utcp_prefix_to_mask(prefix);
            a->masked = a->ip & a->mask;
            if (def != nullptr && a->ip == def->gateway) gateway = a;
            if (config_setting_lookup_string(e, "mac", &mac_text) != CONFIG_TRUE) {
                UTCP_ERRLOG("ARP idx:%d missing mac\n", i);
                break;
            }
            unsigned m[6];
            int used = -1;
            // %n gives the characters read, so trailing text is caught: 00:11:22:33:44:55 uses 17,
            // and with an x added strlen is 18. Parts above ff are refused as well.
            if (sscanf(mac_text, "%x:%x:%x:%x:%x:%x%n", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                       &used) != 6 ||
                used != static_cast<int>(strlen(mac_text)) ||
                std::any_of(m, m + 6, [](unsigned b) { return b > 0xff; })) {
                UTCP_ERRLOG("ARP idx:%d invalid mac address:%s\n", i, mac_text);
                break;
            }
            for (int k = 0; k < 6; k++) a->mac[k] = static_cast<uint8_t>(m[k]);
        }
        if (i == n) {
            // Published whole: the entries, then the count and the gateway.
            utcp_arp_count().store(n, std::memory_order_release);
            utcp_arp_gateway().store(gateway, std::memory_order_release);
            if (gateway != nullptr) UTCP_NOTICELOG("ARP Gateway SET!\n");
            rc = 0;
        } else {
            // One bad entry empties the table, including the good ones before it; count and
            // gateway are not stored.
            memset(CONFIG.arp_table, 0, sizeof(arp_entry) * UTCP_MAX_ARP_ENTRY);
        }
    }
    config_destroy(&cfg);
    sync_arp_neighbour();
    return rc;
}
