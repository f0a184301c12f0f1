// Drives the network ports through DPDK for a TCP stack that runs per core, and exports the
// operations as one function table. setup_dpdk_device registers interfaces in CONFIG.eths first,
// because loading walks that table to create the buffer pools and to configure and start the
// ports. Each core's init step then stocks its transmit batches with empty buffers from the core's
// header pool. A sender uses the buffer at the batch's len; the send step hands the batch to the
// driver and restocks it, while the receive step frees the previous batch before it takes the
// next. The release step gives the buffers back and needs the pools to exist still.
#define UTCP_LOG_UNIT "dpdk_module.c"

#include "utcp/port/dpdk_module.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rte_cycles.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf_dyn.h>
#include <rte_tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utcp/port/flow.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/port/rx_holdback.h"
#include "utcp/base/utcp_clock.h"

// Indexed by DPDK port id. ConfigurePort fills an entry before configuring the port and again
// after starting it; dpdk_dev_control reads the offload bits and driver name from it.
rte_eth_dev_info port_dev_info[UTCP_MAX_ETHPORTS];
// The second index is a hardware queue, although the dimension is sized by cores.
rte_mempool* pktmbuf_rx_pool[UTCP_MAX_ETHPORTS][UTCP_MAX_CPUS];
// This array and the four below are indexed by core. Only cores in CONFIG.cpu_mask get pools; the
// other entries stay null.
rte_mempool* pktmbuf_tx_hdr_pool[UTCP_MAX_CPUS];
rte_mempool* pktmbuf_tx_data_pool[UTCP_MAX_CPUS];
rte_mempool* pktmbuf_tx_payload_pool[UTCP_MAX_CPUS];
rte_mempool* pktmbuf_tx_snd_seg_pool[UTCP_MAX_CPUS];
rte_mempool* pktmbuf_rx_rcv_seg_pool[UTCP_MAX_CPUS];
// Offset of the queue index field inside an mbuf, -1 until utcp_queue_idx_register succeeds.
// dpdk_send_pkts reads every packet at this offset, so registration has to come first.
int utcp_queue_idx_offset = -1;

namespace {

// This is the bit to take out, not the mask to keep: ConfigurePort inverts it and asks for each
// receive offload the port reports except LRO.
constexpr uint64_t kRxNoLro = RTE_ETH_RX_OFFLOAD_TCP_LRO;  // 0x10
// Also a bit to take out. Fast free demands that the buffers of a transmit queue come from one
// pool and have a single reference, while this code creates several transmit pools per core.
constexpr uint64_t kTxNoFastFree = RTE_ETH_TX_OFFLOAD_MBUF_FAST_FREE;  // 0x10000
constexpr uint64_t kRssTypes = 0x34;  // IPv4, IPv4 TCP, IPv4 UDP
constexpr uint16_t kEtherArp = 0x0806;
constexpr uint32_t kSegEltSize = 48;

// Hooks that replace single device queries; a null member selects the built-in behaviour. The
// struct is read without locking, so it must be set before other threads use it.
utcp_port_seams g_seams{};
// Off (null) but in tests: one load and branch per receive.
std::atomic<utcp_rx_holdback*> g_rx_holdback{nullptr};

// A substring match: "net_mlx5" counts, while "net_ixgbe" and a null name do not.
bool DefaultIsMlx(const char* driver) { return driver != nullptr && strstr(driver, "mlx") != nullptr; }

bool IsMlx(const char* driver) { return g_seams.is_mlx != nullptr ? g_seams.is_mlx(driver) : DefaultIsMlx(driver); }

void DelayUs(unsigned us) {
    if (g_seams.delay_us != nullptr) {
        g_seams.delay_us(us);
    } else {
        // By default DPDK spins here and does not sleep, so the core stays busy for the whole
        // delay.
        rte_delay_us(us);
    }
}

// Relaxed access pairs with the store in setup_dpdk_device. It gives a whole flag word but no
// ordering for the other fields of the entry.
bool InUse(int i) {
    return (std::atomic_ref<uint16_t>(CONFIG.eths[i].flags).load(std::memory_order_relaxed) & UTCP_ETH_IN_USE) != 0;
}

// Ports of the interfaces in use that can own batches.
template <typename Fn>
void ForEachPortInUse(Fn fn) {
    // The callback gets the table index and the DPDK port id, which can differ: entry 0 may hold
    // port 3. Pools and batches are indexed by the port id, hence its range check.
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        int port = CONFIG.eths[i].ifidx;
        if (InUse(i) && port >= 0 && port < UTCP_MAX_ETHPORTS) fn(i, port);
    }
}

// ConfigurePort may lower CONFIG.hw_queue_num, so a later call can return less than the count the
// receive pools were created for. A negative setting gives 0.
int QueueNum() { return std::clamp(CONFIG.hw_queue_num, 0, UTCP_MAX_HW_QUEUES); }

// As rte_pktmbuf_reset, on a buffer just taken from its pool.
void ResetMbuf(rte_mbuf* m) { rte_pktmbuf_reset(m); }

// The packet-buffer pools over jxbuf memory (elt_size includes the mbuf
// record; no private area).
rte_mempool* StackPoolCreate(const char* name, uint32_t n, uint32_t elt_size, uint32_t cache) {
    return jxtcp_jxbuf_mempool_create(name, n, elt_size, cache);
}

// Takes the slot's address so that it can be cleared. Since rte_mempool_free ignores null, freeing
// an empty slot or freeing twice does nothing.
void FreePool(rte_mempool** pool) {
    rte_mempool_free(*pool);
    *pool = nullptr;
}

// Ports (< 32), queues (< 128) and cores (< 256) fit the 26-byte pool names.
unsigned Small(int v) { return static_cast<uint8_t>(v); }

bool CoreInMask(int core) { return CPU_ISSET(core, &CONFIG.cpu_mask); }

// Gives null for a core outside the array and also for a core whose pool was not created.
rte_mempool* HdrPool(const thread_context* ctx) {
    return ctx->cpu >= 0 && ctx->cpu < UTCP_MAX_CPUS ? pktmbuf_tx_hdr_pool[ctx->cpu] : nullptr;
}

// The data room behind the headroom of a header buffer (what a reset
// buffer of the pool holds).
uint16_t TxRoom(rte_mempool* pool) {
    // With a headroom of 128, a data room of 2176 gives 2048 and one of 100 gives 0: the minimum
    // keeps the unsigned subtraction from wrapping.
    const uint16_t room = rte_pktmbuf_data_room_size(pool);
    return static_cast<uint16_t>(room - RTE_MIN(room, static_cast<uint16_t>(RTE_PKTMBUF_HEADROOM)));
}

// Refills the empty slots of a transmit batch; false when the pool ran out.
bool FillHoles(mbuf_table* t, rte_mempool* pool) {
    // holes counts the null slots, so the scan ends once the last one is filled. When an
    // allocation fails, the slots filled so far stay and holes matches what is left, so a later
    // call carries on from there.
    for (int i = 0; i < UTCP_MAX_PKT_BURST && t->holes > 0; i++) {
        if (t->m_table[i] != nullptr) continue;
        rte_mbuf* m = pool != nullptr ? rte_mbuf_raw_alloc(pool) : nullptr;
        if (m == nullptr) return false;
        // A raw allocation leaves the fields as the last user left them, so lengths, flags and
        // data offset have to be reset before use.
        ResetMbuf(m);
        t->m_table[i] = m;
        t->holes--;
    }
    return true;
}

void PrintLinks() {
    UTCP_NOTICELOG("done\n");
    ForEachPortInUse([](int, int port) {
        rte_eth_link link{};
        // A failed query clears the record, so the port is printed as down and not with leftover
        // values.
        if (rte_eth_link_get_nowait(static_cast<uint16_t>(port), &link) != 0) link = rte_eth_link{};
        if (link.link_status) {
            UTCP_NOTICELOG("Port %d Link Up - speed %u Mbps - %s\n", port, link.link_speed,
                           link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full-duplex" : "half-duplex\n");
        } else {
            UTCP_NOTICELOG("Port %d Link Down\n", port);
        }
    });
}

// Polls until all ports in use are up or UTCP_LINK_CHECKS rounds have passed. A port that stays
// down is only logged and does not fail the load. With no port in use, all_up stays true and the
// first round ends the loop.
void CheckAllPortsLinkStatus() {
    UTCP_NOTICELOG("Checking link status..........\n");
    for (int check = 0; check < UTCP_LINK_CHECKS; check++) {
        bool all_up = true;
        ForEachPortInUse([&](int, int port) {
            rte_eth_link link{};
            if (rte_eth_link_get_nowait(static_cast<uint16_t>(port), &link) != 0 || !link.link_status) all_up = false;
        });
        if (all_up) break;
        DelayUs(UTCP_LINK_CHECK_US);
    }
    PrintLinks();
}

// Returns 0 when the port is running, 1 when its device info cannot be read and it is skipped, and
// -1 on failure; the caller gives up only on a negative result. DPDK dictates the order:
// configure, set up the queues, start. The steering rules are added after the start.
int ConfigurePort(uint16_t port) {
    rte_eth_dev_info& info = port_dev_info[port];
    if (rte_eth_dev_info_get(port, &info) != 0) {
        UTCP_ERRLOG("failed to get dev info on port:%u\n", port);
        return 1;  // skipped
    }
    // The batch tables hold 128 queues whatever the port offers.
    CONFIG.hw_queue_num = std::min({CONFIG.hw_queue_num, static_cast<int>(info.max_rx_queues), UTCP_MAX_HW_QUEUES});
    // The minimum was stored in CONFIG, so it also limits the ports configured later: a setting of
    // 16 and a port with 8 receive queues leave 8 from here on.
    uint16_t nq = static_cast<uint16_t>(QueueNum());

    rte_eth_conf conf{};
    conf.rxmode.offloads = info.rx_offload_capa & ~kRxNoLro;
    conf.txmode.offloads = info.tx_offload_capa & ~kTxNoFastFree;
    if (!(info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO)) {
        UTCP_NOTICELOG("port%d change mtu from %u to %u,beacuse of not suporrt tso.\n", port, CONFIG.mtu, 1500);
        // Changes the global setting, so the cut also holds for ports configured after this one. A
        // smaller value such as 1400 is kept.
        CONFIG.mtu = std::min(CONFIG.mtu, 1500);
    }
    uint32_t rx_mtu = static_cast<uint32_t>(CONFIG.mtu);
    // max_rx_pktlen measures a whole frame, so 18 bytes are taken off before the comparison: a
    // limit of 1518 allows an MTU of 1500. The first test stops the unsigned subtraction from
    // wrapping when the limit is 18 or less.
    if (info.max_rx_pktlen > 18 && info.max_rx_pktlen - 18 < rx_mtu) rx_mtu = info.max_rx_pktlen - 18;
    conf.rxmode.mtu = rx_mtu;
    const char* dev_name = info.device != nullptr ? rte_dev_name(info.device) : "";
    UTCP_NOTICELOG("port %d <pci:%s> use mtu %u.\n", port, dev_name, CONFIG.mtu);

    // The probe can itself flush the port's flow rules. It therefore runs once, before any rule is
    // added, and its answer is reused below.
    bool has_flow = utcp_port_has_flow(port);
    if (info.flow_type_rss_offloads != 0 || (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_RSS_HASH)) {
        conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
        // Limited to the hash types the port reports, because rte_eth_dev_configure refuses
        // unsupported ones.
        conf.rx_adv_conf.rss_conf.rss_hf = kRssTypes & info.flow_type_rss_offloads;
        // The stack's own key is set only when flow rules are not available and qelpo_hash is off.
        // Otherwise the key pointer stays null and the driver keeps its default key.
        if (!has_flow && !CONFIG.qelpo_hash) {
            conf.rx_adv_conf.rss_conf.rss_key = const_cast<uint8_t*>(utcp_sym_rss_key);
            conf.rx_adv_conf.rss_conf.rss_key_len = sizeof(utcp_sym_rss_key);
        }
    }

    // Asks for as many transmit as receive queues, since the stack uses one queue number for both
    // directions.
    int rc = rte_eth_dev_configure(port, nq, nq, &conf);
    if (rc < 0) {
        UTCP_ERRLOG("failed to configure device, port:%u, err:%s\n", port, strerror(-rc));
        return -1;
    }
    rc = rte_eth_dev_set_mtu(port, static_cast<uint16_t>(rx_mtu));
    // Virtual ports without an MTU operation (ring) took the MTU with the
    // configuration already.
    if (rc < 0 && rc != -ENOTSUP) {
        UTCP_ERRLOG("failed to set port%u's mtu<%u>, err:%s\n", port, rx_mtu, strerror(-rc));
        return -1;
    }
    int socket = rte_eth_dev_socket_id(port);
    // DPDK reports a negative node when the port's NUMA node is unknown; the descriptor rings may
    // then be placed on any node.
    if (socket < 0) socket = SOCKET_ID_ANY;
    rte_eth_rxconf rxq{};
    rxq.rx_thresh.pthresh = 8;
    rxq.rx_thresh.hthresh = 8;
    rxq.rx_thresh.wthresh = 4;
    rxq.rx_free_thresh = 32;
    rxq.rx_drop_en = 0;
    rte_eth_txconf txq{};
    txq.tx_thresh.pthresh = 36;
    for (uint16_t q = 0; q < nq; q++) {
        // Each queue receives into its own pool. Every queue below nq has one, because
        // ConfigurePort can only lower the count that dpdk_load_module used to create them.
        rc = rte_eth_rx_queue_setup(port, q, static_cast<uint16_t>(CONFIG.nb_descs), static_cast<unsigned>(socket), &rxq,
                                    pktmbuf_rx_pool[port][q]);
        if (rc < 0) {
            UTCP_ERRLOG("faild setup rx queue, port:%u, queue:%d, err:%s\n", port, q, strerror(-rc));
            return -1;
        }
    }
    for (uint16_t q = 0; q < nq; q++) {
        rc = rte_eth_tx_queue_setup(port, q, static_cast<uint16_t>(CONFIG.nb_descs), static_cast<unsigned>(socket), &txq);
        if (rc < 0) {
            UTCP_ERRLOG("failed setup tx queue, port:%u, queue:%d, err:%s\n", port, q, strerror(-rc));
            return -1;
        }
    }
    // Done before the start, while the port is not yet receiving. Only an error from
    // port_flow_isolate stops the configuration.
    if (has_flow) {
        port_flow_flush(port);
        rc = port_flow_isolate(port);
        if (rc < 0) {
            UTCP_ERRLOG("failed configure flow, port:%u, err:%d\n", port, rc);
            return -1;
        }
    }
    rc = rte_eth_dev_start(port);
    if (rc < 0) {
        UTCP_ERRLOG("failed starting device, port:%u, err:%d\n", port, rc);
        return -1;
    }
    // With s_hash, one call covers port_min to port_max over all nq queues. With s_hash and
    // qelpo_hash both off, each core's layout entry makes its own call: an entry with queues 2 and
    // 3 and ports 2000 to 2999 passes just those two queues and that range. A null layout adds
    // nothing and is not an error.
    if (CONFIG.s_hash && has_flow) {
        rc = port_flow_tcp_add_dst(port, nq, static_cast<uint16_t>(CONFIG.port_min),
                                   static_cast<uint16_t>(CONFIG.port_max));
        if (rc < 0) {
            UTCP_ERRLOG("failed configure src flow, port:%u, err:%d\n", port, rc);
            return -1;
        }
    } else if (!CONFIG.s_hash && !CONFIG.qelpo_hash && has_flow) {
        const auto* layout = static_cast<const nic_q_layout*>(CONFIG.nic_q_tcp_layout);
        for (int i = 0; layout != nullptr && i < CONFIG.num_cores; i++) {
            const nic_q_layout& l = layout[i];
            // Keeps the count within the entry's queues array, whatever queue_cnt says.
            uint16_t cnt = std::min<uint16_t>(l.queue_cnt, UTCP_MAX_HW_QUEUES);
            rc = per_cpu_port_flow_tcp_add_dst(port, l.queues, cnt, l.port_min, l.port_max);
            if (rc < 0) {
                UTCP_ERRLOG("failed configure rte flow,nic port:%u, tcp port %u-%u, err:%d\n", port, l.port_min,
                            l.port_max, rc);
                return -1;
            }
        }
    }
    // The device info also reports configured state, such as the number of queues in use, so the
    // record read at the top is out of date by now.
    if (rte_eth_dev_info_get(port, &info) != 0) {
        UTCP_ERRLOG("failed to update dev info on port:%u\n", port);
        return -1;
    }
    return 0;
}

}  // namespace

// The release store pairs with the acquire load in dpdk_recv_pkts, so a receiver that sees the
// pointer also sees the fields written before this call. The object is borrowed and must outlive
// any receive that may have loaded it; null switches the hold-back off.
void utcp_port_set_rx_holdback(utcp_rx_holdback* hb) { g_rx_holdback.store(hb, std::memory_order_release); }

// Copies the hooks, so the caller's struct need not outlive the call. Null restores the defaults.
void utcp_port_set_seams(const utcp_port_seams* seams) { g_seams = seams != nullptr ? *seams : utcp_port_seams{}; }

// A hook result of 0 or 1 is final, and a negative one falls through to the probe. The probe has a
// side effect: it flushes the rules the port already has. An error other than -ENOSYS still counts
// as flow support.
bool utcp_port_has_flow(uint16_t port) {
    int forced = g_seams.flow_support != nullptr ? g_seams.flow_support(port) : -1;
    if (forced >= 0) return forced != 0;
    // 22.11 keeps the driver's flow operations internal: a flush that the
    // driver cannot do answers -ENOSYS.
    rte_flow_error error{};
    return rte_flow_flush(port, &error) != -ENOSYS;
}

// Returns 0 at once when the offset is known, so both the load and each core's init may call it. A
// failure leaves the offset at -1, and the next call tries again.
int utcp_queue_idx_register() {
    if (utcp_queue_idx_offset >= 0) return 0;
    static const rte_mbuf_dynfield desc = {"utcp_dynfield_queue_idx", sizeof(uint32_t), alignof(uint32_t), 0};
    int off = rte_mbuf_dynfield_register(&desc);
    if (off < 0) {
        UTCP_ERRLOG("failed to register the queue_idx field: %s\n", strerror(rte_errno));
        return -1;
    }
    utcp_queue_idx_offset = off;
    return 0;
}

// Appends one port to CONFIG.eths. Ports with an mlx driver take their address, name and MTU from
// the kernel interface, the others from load_port_conf_info. A return of 0 does not prove that an
// entry was added, since a port with an all-zero MAC is skipped with 0. Every failure returns
// before the entry is written.
int setup_dpdk_device(uint16_t port, int in_use, const rte_eth_dev_info* info) {
    if (info == nullptr) {
        UTCP_NOTICELOG("port %d info is null.\n", port);
        return -1;
    }
    if (CONFIG.eths_num >= UTCP_MAX_ETHPORTS) {
        UTCP_ERRLOG("port %d: the interface table is full.\n", port);
        return -1;
    }
    rte_ether_addr mac{};
    // The hook's MAC counts only when it returns 0; otherwise the device is asked. If that fails
    // too, the MAC becomes zero and the port is skipped below.
    if (g_seams.mac_of == nullptr || g_seams.mac_of(port, &mac) != 0) {
        if (rte_eth_macaddr_get(port, &mac) != 0) memset(&mac, 0, sizeof(mac));
    }
    if (rte_is_zero_ether_addr(&mac)) {
        UTCP_NOTICELOG("port %d mac is 0x00.\n", port);
        return 0;
    }
    char name[128] = {0};
    uint16_t vlan_id = 0;
    uint32_t ip = 0;
    uint32_t netmask = 0;
    bool mlx = IsMlx(info->driver_name);
    if (mlx) {
        // This socket carries no traffic; it only serves as the handle for the interface ioctls.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            UTCP_ERRLOG("sock fd for nic port<%u> create failed.<errno:%u>\n", port, errno);
            return -1;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            close(fd);
            UTCP_ERRLOG("kernel nic port info query failed.\n");
            return -1;
        }
        int rc = 0;
        for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
            // getifaddrs may list an interface with a null address. The family test also leaves
            // out entries that are not IPv4.
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
            ifreq req{};
            snprintf(req.ifr_name, sizeof(req.ifr_name), "%.15s", ifa->ifa_name);
            // The kernel interface is found by its MAC, which has to equal the port's. The first
            // IPv4 entry that matches ends the search.
            if (ioctl(fd, SIOCGIFHWADDR, &req) != 0 || memcmp(req.ifr_hwaddr.sa_data, mac.addr_bytes, 6) != 0) continue;
            if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
                rc = -1;
                break;
            }
            // The address, netmask, MTU and hardware address share one union in ifreq, so each
            // answer must be copied out before the next ioctl overwrites it. The name lies outside
            // that union and stays valid for all the requests.
            ip = reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
            if (ioctl(fd, SIOCGIFNETMASK, &req) != 0) {
                rc = -1;
                break;
            }
            netmask = reinterpret_cast<sockaddr_in*>(&req.ifr_netmask)->sin_addr.s_addr;
            snprintf(name, sizeof(name), "%s", req.ifr_name);
            // CONFIG.mtu is one value for all ports, so the last port registered with a different
            // kernel MTU decides it. dpdk_load_module picks the receive buffer size from it, which
            // is why registration has to come before loading.
            if (ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu != CONFIG.mtu) CONFIG.mtu = req.ifr_mtu;
            break;
        }
        freeifaddrs(list);
        close(fd);
        // Finding no interface with this MAC is not a failure: rc stays 0, and the entry gets a
        // zero address and an empty name.
        if (rc != 0) return -1;
    } else {
        int rc = load_port_conf_info(&vlan_id, &ip, &netmask, name);
        if (rc != 0) return rc;
    }
    eth_table& e = CONFIG.eths[CONFIG.eths_num];
    memset(&e, 0, sizeof(e));
    snprintf(e.name, sizeof(e.name), "%s", name);
    e.vlan_id = vlan_id;
    e.ifidx = port;
    e.ip = ip;
    e.netmask = netmask;
    memcpy(e.mac, mac.addr_bytes, 6);
    uint16_t flags = 0;
    if (in_use) flags |= UTCP_ETH_IN_USE;
    if ((info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) && CONFIG.tso) flags |= UTCP_ETH_TSO;
    if (mlx) flags |= UTCP_ETH_MLX;
    std::atomic_ref<uint16_t>(e.flags).store(flags, std::memory_order_relaxed);
    // Raised after the entry is filled, so that loops bounded by eths_num do not meet a
    // half-written one on this thread.
    CONFIG.eths_num++;
    const auto* a = reinterpret_cast<const uint8_t*>(&ip);
    const auto* m = reinterpret_cast<const uint8_t*>(&netmask);
    UTCP_NOTICELOG(
        "Setup dpdk device, name:%s, ifidx:%u, ip:%u.%u.%u.%u, netmask:%u.%u.%u.%u, "
        "mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
        e.name, port, a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3], e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4],
        e.mac[5]);
    return 0;
}

// Walks the whole arrays and not just the cores and ports in use, which makes it fit for cleaning
// up after a load that stopped halfway. Buffers from these pools must not be touched afterwards.
void dpdk_free_pools() {
    for (int c = 0; c < UTCP_MAX_CPUS; c++) {
        FreePool(&pktmbuf_rx_rcv_seg_pool[c]);
        FreePool(&pktmbuf_tx_snd_seg_pool[c]);
        FreePool(&pktmbuf_tx_payload_pool[c]);
        FreePool(&pktmbuf_tx_data_pool[c]);
        FreePool(&pktmbuf_tx_hdr_pool[c]);
    }
    for (int p = 0; p < UTCP_MAX_ETHPORTS; p++) {
        for (int q = 0; q < UTCP_MAX_CPUS; q++) FreePool(&pktmbuf_rx_pool[p][q]);
    }
}

int dpdk_load_module() {
    if (utcp_queue_idx_register() != 0) return -1;
    char name[26];
    // Decided once, before ConfigurePort may lower CONFIG.mtu, so the receive buffers can end up
    // larger than the final MTU calls for.
    bool jumbo = CONFIG.mtu > 1500;
    int nq = QueueNum();
    bool failed = false;
    ForEachPortInUse([&](int, int port) {
        // The lambda cannot stop ForEachPortInUse, so testing failed here also skips the queues of
        // the remaining ports.
        for (int q = 0; q < nq && !failed; q++) {
            // The longest possible name, jumbombuf_pool_rx-255-255, has 25 characters and fills
            // the 26 bytes with its terminator. Names must not be cut short, because DPDK requires
            // each pool name to be unique.
            snprintf(name, sizeof(name), jumbo ? "jumbombuf_pool_rx-%u-%u" : "mbuf_pool_rx-%u-%u", Small(port), Small(q));
            pktmbuf_rx_pool[port][q] = StackPoolCreate(name, static_cast<uint32_t>(CONFIG.rxmbuf_pool_size),
                                                       jumbo ? UTCP_RX_JUMBO_ELT_SIZE : UTCP_RX_ELT_SIZE, 64);
            if (pktmbuf_rx_pool[port][q] == nullptr) {
                UTCP_ERRLOG("failed to create pktmbuf_rx_pool[%d][%d]\n", port, q);
                failed = true;
            }
        }
    });
    if (failed) {
        dpdk_free_pools();
        return -1;
    }
    // The NUMA node of the loading thread; it is used below for the pools of all cores, wherever
    // those cores sit.
    int socket = static_cast<int>(rte_socket_id());
    auto n_tx = static_cast<uint32_t>(CONFIG.txmbuf_pool_size);
    for (int c = 0; c < UTCP_MAX_CPUS; c++) {
        if (!CoreInMask(c)) continue;
        snprintf(name, sizeof(name), "mbuf_pool_tx-%u", Small(c));
        pktmbuf_tx_hdr_pool[c] = StackPoolCreate(name, n_tx, UTCP_TX_HDR_ELT_SIZE, 64);
        if (pktmbuf_tx_hdr_pool[c] == nullptr) {
            UTCP_ERRLOG("failed to create each cpu%d tx hdr mbuf_poll [%d]\n", c, c);
            failed = true;
            break;
        }
        if (!CONFIG.no_tx_data_pool) {
            snprintf(name, sizeof(name), "mbuf_pool_tx_data-%u", Small(c));
            // The data room of 9216 includes the headroom, so with the default 128 bytes of
            // headroom 9088 are left for data.
            pktmbuf_tx_data_pool[c] = rte_pktmbuf_pool_create(name, n_tx, 64, 128, 9216, socket);
            if (pktmbuf_tx_data_pool[c] == nullptr) {
                UTCP_ERRLOG("failed to create each cpu%d tx data mbuf_poll [%d]\n", c, c);
                failed = true;
                break;
            }
        }
        snprintf(name, sizeof(name), "mbuf_tx_payload-%u", Small(c));
        // The data room is 0: these buffers consist of the mbuf record and a private area, and can
        // only point at payload stored elsewhere.
        pktmbuf_tx_payload_pool[c] = rte_pktmbuf_pool_create(name, n_tx, 512, UTCP_PAYLOAD_PRIV_SIZE, 0, socket);
        if (pktmbuf_tx_payload_pool[c] == nullptr) {
            UTCP_ERRLOG("failed to allocate zcopy tx payload pool\n");
            failed = true;
            break;
        }
        // The single-producer and single-consumer flags drop the atomic steps of the pool's ring,
        // so only one thread at a time may take or return segments. NO_SPREAD packs the small
        // elements without the padding that spreads them over memory channels.
        constexpr unsigned kSegFlags = RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET | RTE_MEMPOOL_F_NO_SPREAD;
        snprintf(name, sizeof(name), "mbuf_snd_seg-%u", Small(c));
        pktmbuf_tx_snd_seg_pool[c] = rte_mempool_create(name, static_cast<unsigned>(CONFIG.sock_snd_seg), kSegEltSize,
                                                        64, 0, nullptr, nullptr, nullptr, nullptr, socket, kSegFlags);
        if (pktmbuf_tx_snd_seg_pool[c] == nullptr) {
            UTCP_ERRLOG("failed to allocate snd seg pool<i:%d;tx_snd_seg_size:%d>\n", c, CONFIG.sock_snd_seg);
            failed = true;
            break;
        }
        snprintf(name, sizeof(name), "mbuf_rcv_seg-%u", Small(c));
        pktmbuf_rx_rcv_seg_pool[c] = rte_mempool_create(name, static_cast<unsigned>(CONFIG.sock_rcv_seg), kSegEltSize,
                                                        64, 0, nullptr, nullptr, nullptr, nullptr, socket, kSegFlags);
        if (pktmbuf_rx_rcv_seg_pool[c] == nullptr) {
            UTCP_ERRLOG("failed to allocate rcv seg pool\n");
            failed = true;
            break;
        }
    }
    if (failed) {
        dpdk_free_pools();
        return -1;
    }
    // A plain loop instead of ForEachPortInUse, because a failed port has to return from the
    // function.
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        int port = CONFIG.eths[i].ifidx;
        if (!InUse(i) || port < 0 || port >= UTCP_MAX_ETHPORTS) continue;
        int rc = ConfigurePort(static_cast<uint16_t>(port));
        // A result of 1 means that the port was skipped, and the load goes on with the next one.
        if (rc < 0) {
            rte_eth_dev_stop(static_cast<uint16_t>(port));
            dpdk_free_pools();
            return -1;
        }
    }
    CheckAllPortsLinkStatus();
    return 0;
}

// Gives the context its I/O record and stocks the transmit batches of the core's queues on each
// port in use, so that senders find a ready buffer without allocating. It needs the pools from
// dpdk_load_module.
int dpdk_init_handle(thread_context* ctx) {
    if (utcp_queue_idx_register() != 0) return -1;
    // The zeroed memory matters: null slots mark what is still to be stocked and what a release
    // must pass over, and a len of 0 makes the first receive free nothing.
    auto* io = static_cast<io_private_context*>(rte_zmalloc("io_private_context", sizeof(io_private_context), 64));
    if (io == nullptr) {
        UTCP_ERRLOG("Failed to initialize ctxt->io_private_context: Can't allocate memory\n");
        return -1;
    }
    ctx->io_private_context = io;
    rte_mempool* pool = HdrPool(ctx);
    bool failed = false;
    ForEachPortInUse([&](int, int port) {
        for (int k = 0; k < ctx->queue_cnt && k < UTCP_MAX_HW_QUEUES && !failed; k++) {
            int q = ctx->queues[k];
            if (q >= UTCP_MAX_HW_QUEUES) continue;
            mbuf_table& t = io->wmbuf[port][q];
            for (int i = 0; i < UTCP_MAX_PKT_BURST; i++) {
                if (t.m_table[i] != nullptr) continue;  // a queue listed twice
                rte_mbuf* m = pool != nullptr ? rte_mbuf_raw_alloc(pool) : nullptr;
                if (m == nullptr) {
                    UTCP_ERRLOG("Failed to allocate cpu%d, wmbuf[%d][%d].m_table[%d]\n", ctx->cpu, port, q, i);
                    failed = true;
                    break;
                }
                ResetMbuf(m);
                t.m_table[i] = m;
            }
            t.len = 0;
            t.room = TxRoom(pool);
        }
    });
    if (failed) {
        dpdk_release_handle(ctx);
        return -1;
    }
    return 0;
}

// Nothing to do per core, since the queues were set up with the ports at load; the function fills
// its place in dpdk_module_func.
void dpdk_bind_devices(thread_context*) {}

rte_mbuf* dpdk_refill_tx_slot(thread_context* ctx, mbuf_table* t) {
    // A refill stopped here: the slot named a buffer the driver owns.
    FillHoles(t, HdrPool(ctx));
    // Null when the pool is still empty and this slot was not refilled, so the caller has to check
    // the result.
    return t->m_table[t->len];
}

// Sends the queue's batch and restocks the table for the next round. Returns how many packets the
// driver took; the others are freed, so nothing stays queued for a retry. It also returns 0 for an
// invalid port or queue, a missing I/O record or an empty batch.
int dpdk_send_pkts(thread_context* ctx, int port, int queue) {
    if (!utcp_valid_port_queue(port, queue) || ctx->io_private_context == nullptr) return 0;
    mbuf_table& t = ctx->io_private_context->wmbuf[port][queue];
    uint16_t n = t.len;
    if (n == 0) return 0;
    // Read once: the log call below would make the compiler read it again
    // for every packet.
    const int qidx_offset = utcp_queue_idx_offset;
    // Compares the queue index stored in each packet with the queue it is about to leave on. A
    // mismatch is only logged, except for ARP, and the packet is still sent. The length test keeps
    // the header read inside the first segment.
    for (uint16_t i = 0; i < n; i++) {
        rte_mbuf* m = t.m_table[i];
        const uint32_t qidx = *RTE_MBUF_DYNFIELD(m, qidx_offset, uint32_t*);
        if (qidx == static_cast<uint32_t>(queue)) continue;
        uint16_t ether_type = 0;
        if (m->data_len >= sizeof(rte_ether_hdr)) {
            ether_type = rte_be_to_cpu_16(rte_pktmbuf_mtod(m, rte_ether_hdr*)->ether_type);
        }
        if (ether_type != kEtherArp) {
            UTCP_LIMITED_ERRLOG("get pkt queue_idx:%d; ctx queue:%d, ip_proto:%u\n", static_cast<int>(qidx), queue,
                                ether_type);
        }
    }
    // Captured before the burst, because the driver owns a buffer as soon as it accepts it and may
    // free it.
    capture_pkt(UTCP_CAPTURE_TX, t.m_table, n);
    uint16_t sent = 0;
    int idle = 0;
    // idle counts tries in a row that moved nothing, and any progress resets it. With 32 packets
    // and bursts of 20, 0 and 12, sent goes 20, 20, 32 and the loop ends.
    while (sent < n && idle < UTCP_TX_MAX_IDLE_TRIES) {
        uint16_t k = rte_eth_tx_burst(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), t.m_table + sent,
                                      static_cast<uint16_t>(n - sent));
        sent = static_cast<uint16_t>(sent + k);
        idle = k == 0 ? idle + 1 : 0;
    }
    if (sent < n) {
        // A port that takes nothing must not hold the core.
        UTCP_LIMITED_ERRLOG("cpu %d port %d queue %d: dropped %u packets the driver did not take\n", ctx->cpu, port,
                            queue, static_cast<unsigned>(n - sent));
        // Only the tail from sent onward still belongs to this core.
        rte_pktmbuf_free_bulk(t.m_table + sent, n - sent);
    }
    rte_mempool* pool = HdrPool(ctx);
    // One bulk take in the common case; buffer by buffer when the pool runs
    // short, so that a partial refill keeps what it got. The buffers are
    // reset when handed out (dpdk_get_tx_buf), not here: each is touched once.
    uint16_t start = 0;
    // A bulk get is all or nothing: success sets start to n and skips the loop, while failure has
    // written no slot and the loop begins at 0.
    if (pool != nullptr && rte_mempool_get_bulk(pool, reinterpret_cast<void**>(t.m_table), n) == 0) start = n;
    for (uint16_t i = start; i < n; i++) {
        rte_mbuf* m = pool != nullptr ? rte_mbuf_raw_alloc(pool) : nullptr;
        if (m == nullptr) {
            UTCP_LIMITED_ERRLOG("cpu %d failed to allocate wmbuf[%d][%d] on port device.\n", ctx->cpu, port, queue);
            // The rest were given to the driver: refilled before reuse.
            for (uint16_t j = i; j < n; j++) t.m_table[j] = nullptr;
            // With n = 8 and a failure at i = 5, slots 5 to 7 are null and holes grows by 3.
            // FillHoles stops when holes reaches 0, so the count has to match the null slots
            // exactly.
            t.holes = static_cast<uint16_t>(t.holes + (n - i));
            break;
        }
        t.m_table[i] = m;
    }
    t.len = 0;
    return sent;
}

// Fetches the next batch of a queue and returns its size. It first drops the table's reference to
// each packet of the previous batch, so a packet that must live longer needs a reference of its
// own by then.
int dpdk_recv_pkts(thread_context* ctx, int port, int queue) {
    if (!utcp_valid_port_queue(port, queue) || ctx->io_private_context == nullptr) return 0;
    io_private_context* io = ctx->io_private_context;
    mbuf_table& t = io->rmbuf[port][queue];
    rte_pktmbuf_free_bulk(t.m_table, t.len);
    // Cleared at once, because the early return for an empty batch would otherwise leave the old
    // count and the next call would free the same buffers again.
    t.len = 0;
    utcp_rx_holdback* hb = g_rx_holdback.load(std::memory_order_acquire);
    // A hold-back applies to one port and queue; the others take the direct path.
    if (hb != nullptr && (hb->port != port || hb->queue != queue)) hb = nullptr;
    uint64_t now = 0;
    uint16_t released = 0;
    if (hb != nullptr) {
        now = utcp_wall_ms();
        // Held packets come first in the batch: later ones went before them.
        released = utcp_rx_holdback_release(hb, now, io->rx_burst, UTCP_MAX_PKT_BURST);
    }
    // Without a hold-back the batch is received straight into the table the
    // next receive frees: no copy.
    rte_mbuf** batch = hb != nullptr ? io->rx_burst : t.m_table;
    // Released packets already occupy the front of the batch: with 5 of them, the driver may add
    // at most UTCP_MAX_PKT_BURST - 5.
    uint16_t got = rte_eth_rx_burst(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), batch + released,
                                    static_cast<uint16_t>(UTCP_MAX_PKT_BURST - released));
    // Starts after the released packets, which were checked by the receive that brought them in. A
    // hash that maps to another queue is only logged, and the packet is kept.
    for (uint16_t i = released; i < released + got; i++) {
        rte_mbuf* m = batch[i];
        if (m->ol_flags & RTE_MBUF_F_RX_RSS_HASH) {
            int q = utcp_rss_hash_queue(ctx, m->hash.rss);
            if (q != queue) {
                UTCP_LIMITED_LOG(UTCP_LOG_WARN,
                                 "<fdir lo:%u, hi:%u>pkt hash<hash.rss:%u<queue_idx:%d>> doesn't match to "
                                 "queue<queue:%d>\n",
                                 m->hash.fdir.lo, m->hash.fdir.hi, m->hash.rss, q, queue);
            }
        } else {
            // Without a hardware hash, the queue number takes its place and the flag is set, so
            // later readers of hash.rss find a defined value.
            m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
            m->hash.rss = static_cast<uint32_t>(queue);
        }
    }
    // Only the packets received just now pass through the filter, and its result replaces got as
    // their count.
    if (hb != nullptr) got = utcp_rx_holdback_filter(hb, now, io->rx_burst + released, got);
    const uint16_t count = static_cast<uint16_t>(released + got);
    if (count == 0) return 0;
    // Every packet of the batch is freed by the next receive, whether or not
    // the stack asked for it.
    if (hb != nullptr) {
        for (uint16_t i = 0; i < count; i++) t.m_table[i] = io->rx_burst[i];
    }
    capture_pkt(UTCP_CAPTURE_RX, t.m_table, count);
    t.len = count;
    return count;
}

// Returns at once, since receiving works by polling.
int dpdk_wait_events(thread_context*) { return 0; }

// Undoes dpdk_init_handle, also when that stopped halfway. It has to run before dpdk_free_pools,
// as the buffers go back to their pools. A second call finds a null record and does nothing.
void dpdk_release_handle(thread_context* ctx) {
    io_private_context* io = ctx->io_private_context;
    if (io == nullptr) return;
    // The last receive batch of each queue is freed by the next receive,
    // which no longer comes.
    for (auto& per_port : io->rmbuf) {
        for (mbuf_table& t : per_port) {
            rte_pktmbuf_free_bulk(t.m_table, t.len);
            t.len = 0;
        }
    }
    // Walks every slot and not just the first len, since unused stock has to be freed along with
    // packets still waiting to be sent.
    for (auto& per_port : io->wmbuf) {
        for (mbuf_table& t : per_port) {
            for (rte_mbuf*& m : t.m_table) {
                if (m != nullptr) rte_pktmbuf_free(m);
                m = nullptr;
            }
        }
    }
    rte_free(io);
    ctx->io_private_context = nullptr;
}

// Answers capability questions and prepares checksum offload for the packet last added to the
// queue's transmit batch. For the transmit commands, arg is the IPv4 header inside that same
// packet. It returns -1 for a missing capability, a null arg, an empty batch or an unknown
// command.
int dpdk_dev_control(thread_context* ctx, int port, int queue, int cmd, void* arg) {
    if (!utcp_valid_port_queue(port, queue)) return -1;
    const rte_eth_dev_info& info = port_dev_info[port];
    // Answered before the I/O record is looked at, so the driver name is available without one.
    if (cmd == DRIVER_NAME) {
        if (arg == nullptr) return -1;
        *static_cast<const char**>(arg) = info.driver_name;
        return 0;
    }
    if (ctx->io_private_context == nullptr) return -1;
    mbuf_table& t = ctx->io_private_context->wmbuf[port][queue];
    if (t.len == 0) return -1;
    // The packet must already be counted in len, otherwise the flags would land on the one before
    // it.
    rte_mbuf* m = t.m_table[t.len - 1];
    auto* ip = static_cast<rte_ipv4_hdr*>(arg);
    const bool tx_ip = info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
    const bool tx_tcp = info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_CKSUM;
    switch (cmd) {
    case RX_IP_CKSUM:
        return (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_IPV4_CKSUM) ? 0 : -1;
    case RX_TCP_CKSUM:
        return (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_TCP_CKSUM) ? 0 : -1;
    case TX_IP_CKSUM:
    case TX_IP_CKSUM_FILL:
        if (!tx_ip || (cmd == TX_IP_CKSUM_FILL && !tx_tcp) || ip == nullptr) return -1;
        // Assigns the flags and so clears earlier ones; a TX_TCP_CKSUM for the same packet has to
        // come after this command.
        m->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
        m->l2_len = sizeof(rte_ether_hdr);
        m->l3_len = static_cast<uint64_t>(rte_ipv4_hdr_len(ip));
        if (cmd == TX_IP_CKSUM_FILL) {
            // The field is part of the header being summed, so it must be 0 while the sum is
            // taken.
            ip->hdr_checksum = 0;
            ip->hdr_checksum = rte_ipv4_cksum(ip);
        }
        return 0;
    case TX_TCP_CKSUM: {
        if (!tx_tcp || ip == nullptr) return -1;
        // Adds to the flags, keeping the IP flags and header lengths that a preceding IP command
        // set.
        m->ol_flags |= RTE_MBUF_F_TX_TCP_CKSUM;
        auto* tcp = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(ip) + rte_ipv4_hdr_len(ip));
        // The hardware adds the TCP header and payload to this pseudo-header sum, so the field
        // must hold the sum and not 0.
        tcp->cksum = rte_ipv4_phdr_cksum(ip, m->ol_flags);
        return 0;
    }
    case TX_TCPIP_CKSUM: {
        if (!tx_ip || !tx_tcp || ip == nullptr) return -1;
        auto* tcp = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(ip) + rte_ipv4_hdr_len(ip));
        m->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM;
        m->l2_len = sizeof(rte_ether_hdr);
        m->l3_len = static_cast<uint64_t>(rte_ipv4_hdr_len(ip));
        // The upper four bits of data_off count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, and
        // 0x80 gives 32 with options.
        m->l4_len = static_cast<uint64_t>((tcp->data_off >> 4) * 4);
        uint16_t mtu = 0;
        bool tso = m->pkt_len > 1514 && port < CONFIG.eths_num &&
                   (std::atomic_ref<uint16_t>(CONFIG.eths[port].flags).load(std::memory_order_relaxed) & UTCP_ETH_TSO) &&
                   rte_eth_dev_get_mtu(static_cast<uint16_t>(port), &mtu) == 0;
        if (tso) {
            m->ol_flags |= RTE_MBUF_F_TX_TCP_SEG;
            // The payload of each segment: an MTU of 1500 with a 20-byte IP header and a 32-byte
            // TCP header gives 1448.
            m->tso_segsz = static_cast<uint64_t>(mtu - m->l3_len - m->l4_len);
        }
        // Must follow the segmentation flag: with it set, DPDK leaves the length out of the
        // pseudo-header sum, because each segment will have its own.
        tcp->cksum = rte_ipv4_phdr_cksum(ip, m->ol_flags);
        return 0;
    }
    default:
        return -1;
    }
}

// Returns 1 only when an interface in use has this address and its link is up. The first match
// decides; an unknown address or a failed query gives 0. The address is compared as stored in the
// table.
int dpdk_link_up_by_ip(uint32_t ip) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        const eth_table& e = CONFIG.eths[i];
        if (!InUse(i) || e.ip != ip) continue;
        if (e.ifidx < 0) return 0;
        rte_eth_link link{};
        if (rte_eth_link_get_nowait(static_cast<uint16_t>(e.ifidx), &link) != 0) return 0;
        return link.link_status ? 1 : 0;
    }
    return 0;
}

// The entries are matched by position, so their order must follow the members of io_module_func.
// Swapping two with the same signature, such as dpdk_send_pkts and dpdk_recv_pkts, would still
// compile.
const io_module_func dpdk_module_func = {
    dpdk_load_module, dpdk_init_handle,   dpdk_bind_devices, dpdk_get_tx_buf,   dpdk_send_pkts,     dpdk_get_rx_buf,
    dpdk_recv_pkts,   dpdk_wait_events,   dpdk_release_handle, dpdk_dev_control, dpdk_link_up_by_ip,
};
