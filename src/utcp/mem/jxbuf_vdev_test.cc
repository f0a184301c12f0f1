// The buffer layer on the virtual devices the stack runs on: ring, af_packet
// and tap ports get the jxbuf areas DMA-mapped, and a jxbuf pool serves as
// the receive pool of an af_packet port on a veth pair made here, whose
// other end sends 1,000 frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <rte_bus_vdev.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "utcp/testing/eal_fixture.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/base/log.h"

namespace {

constexpr uint64_t G = JXBUF_GIB;
// One pool element: the mbuf header, then headroom and data room in one block.
constexpr unsigned kElt = sizeof(rte_mbuf) + RTE_MBUF_DEFAULT_BUF_SIZE;
constexpr uint16_t kEtherType = 0x88b5;  // local experimental
constexpr int kFrames = 1000;

std::mutex g_log_mu;
std::vector<std::string> g_log;
// Stores each line as level|text, cut at 1,023 characters, so a search prefix can pin the level as
// well as the wording.
void Capture(int level, const char*, int, const char*, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(std::to_string(level) + "|" + buf);
}
bool Logged(const std::string& prefix) {
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const std::string& l : g_log) {
        // rfind with position 0 tries only the start, so this is a prefix test.
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// A veth pair of the test's namespace, offloads off, the far end with a
// kernel IPv4 address.
std::string MakeVeth() {
    const char* cmds[] = {
        "ip link add jxv0 type veth peer name jxv1",
        "ip link set jxv0 up",
        "ip link set jxv1 up",
        "ethtool -K jxv0 rx off tx off tso off gso off gro off >/dev/null",
        "ethtool -K jxv1 rx off tx off tso off gso off gro off >/dev/null",
        "ip addr add 10.9.7.2/24 dev jxv1",
    };
    // The order matters, since the later commands need the pair to exist. The first failure ends
    // the run and names its command.
    for (const char* c : cmds) {
        if (system(c) != 0) return std::string("failed: ") + c;
    }
    return "";
}

int Port(const char* name) {
    uint16_t port;
    // port is read only after the lookup succeeds, as a failure may leave it unset.
    return rte_eth_dev_get_port_by_name(name, &port) == 0 ? port : -1;
}

TEST(JxbufVdevTest, VirtualDevicesAndAfPacketReceiveIntoJxbufPool) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    ASSERT_EQ(MakeVeth(), "");
    ASSERT_EQ(utcp_test::StartEal({0}), "");
    // Set before the areas are made and mapped, so that the mapping lines checked below are
    // caught.
    g_utcp_log_redirect.store(Capture);
    utcp_test::PresentAreas(G, {0x100000000ULL});
    ASSERT_EQ(jxtcp_jxbuf_init(G, nullptr), 0);

    // One ring serves as both receive and transmit queue, so the port loops back to itself.
    rte_ring* r = rte_ring_create("jxvr", 64, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    int ring_port = rte_eth_from_rings("net_ring_jxv", &r, 1, &r, 1, 0);
    ASSERT_GE(ring_port, 0);
    ASSERT_EQ(rte_vdev_init("net_af_packet0", "iface=jxv0,qpairs=1"), 0);
    ASSERT_EQ(rte_vdev_init("net_tap0", "iface=jxtap0"), 0);
    ASSERT_EQ(rte_eth_dev_count_avail(), 3);
    // This comes after all three devices exist, because a mapping line is expected for each of
    // them.
    ASSERT_EQ(jxtcp_jxbuf_post_init(nullptr), 0);
    // The ring device's name is read from the port, as it need not equal the name passed to
    // rte_eth_from_rings.
    rte_eth_dev_info info;
    ASSERT_EQ(rte_eth_dev_info_get(ring_port, &info), 0);
    for (const std::string& dev : {std::string(rte_dev_name(info.device)), std::string("net_af_packet0"),
                                   std::string("net_tap0")}) {
        EXPECT_TRUE(Logged("2|dma map jxbuf memory on " + dev + ":")) << dev;
    }

    // The af_packet port receives into a jxbuf pool.
    int port = Port("net_af_packet0");
    ASSERT_GE(port, 0);
    rte_mempool* mp = jxtcp_jxbuf_mempool_create("jxvrx", 1024, kElt, 0);
    ASSERT_NE(mp, nullptr);
    rte_eth_conf conf;
    memset(&conf, 0, sizeof(conf));
    // ethdev wants this order: configure, set up the queues, then start.
    ASSERT_EQ(rte_eth_dev_configure(port, 1, 1, &conf), 0);
    ASSERT_EQ(rte_eth_rx_queue_setup(port, 0, 512, 0, nullptr, mp), 0);
    ASSERT_EQ(rte_eth_tx_queue_setup(port, 0, 512, 0, nullptr), 0);
    ASSERT_EQ(rte_eth_dev_start(port), 0);

    // A raw packet socket sends the frame as built, Ethernet header included. What leaves jxv1
    // arrives at jxv0, the port's interface.
    int s = socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
    ASSERT_GE(s, 0);
    sockaddr_ll to;
    memset(&to, 0, sizeof(to));
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("jxv1"));
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    ASSERT_GT(to.sll_ifindex, 0);

    int got = 0;
    unsigned char frame[128];
    // The inner loop advances sent, 100 at a time, and the port is polled for each batch before
    // the next goes out.
    for (int sent = 0; sent < kFrames;) {
        // In batches the kernel's ring of the port holds.
        for (int i = 0; i < 100; i++, sent++) {
            memset(frame, 0xff, 6);
            memset(frame + 6, 0x02, 6);
            uint16_t type = htons(kEtherType);
            memcpy(frame + 12, &type, 2);
            memcpy(frame + 14, &sent, sizeof(sent));
            ASSERT_EQ(sendto(s, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(sizeof(frame)));
        }
        // The cap on tries turns lost frames into a failed count at the end instead of a hang.
        for (int tries = 0; got < sent && tries < 200000; tries++) {
            rte_mbuf* burst[32];
            uint16_t n = rte_eth_rx_burst(port, 0, burst, 32);
            for (uint16_t i = 0; i < n; i++) {
                rte_mbuf* m = burst[i];
                EXPECT_EQ(m->pool, mp);
                // The address a device would use must agree with the jxbuf lookup, and the whole
                // buffer must lie in jxbuf memory.
                EXPECT_EQ(m->buf_iova, jxbuf_get_phy(reinterpret_cast<uint64_t>(m->buf_addr)));
                EXPECT_TRUE(is_jxbuf_mem(reinterpret_cast<uint64_t>(m->buf_addr), m->buf_len));
                const unsigned char* d = rte_pktmbuf_mtod(m, const unsigned char*);
                // The kernel may send frames of its own over the pair, so only the test's
                // EtherType counts. The length is checked before bytes 12 and 13 are read.
                if (m->data_len >= 14 && d[12] == 0x88 && d[13] == 0xb5) got++;
                rte_pktmbuf_free(m);
            }
            if (n == 0) sched_yield();
        }
    }
    close(s);
    EXPECT_EQ(got, kFrames);
    ASSERT_EQ(rte_eth_dev_stop(port), 0);
    // All 1,024 elements must be back in the pool, so a received mbuf that was not freed would
    // show here.
    EXPECT_EQ(rte_mempool_avail_count(mp), 1024u);
    g_utcp_log_redirect.store(nullptr);
}

}  // namespace
