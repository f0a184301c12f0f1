// Cores asking for and answering ARP at once: the pending requests under
// their spin lock, learned senders appended through the writer lock, the
// timer expiring records, and the counters read by another thread. No EAL:
// the cores have no port batches, so every frame they would build is
// counted as "no buffer".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mbuf.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/net/eth.h"
#include "utcp/config/neighbour.h"
#include "utcp/testing/net_bed.h"

namespace {

using utcp_test::Arp;
using utcp_test::Bytes;
using utcp_test::EthFrame;
using utcp_test::Ip;
using utcp_test::Mac;

constexpr int kCores = 4;
constexpr int kAddresses = 64;
constexpr int kRounds = 3000;

uint32_t Peer(int i) { return htonl(0x0a000064u + static_cast<uint32_t>(i)); }  // 10.0.0.100 ...

// A received frame in a plain buffer: the stack reads only the first
// segment's bytes, length and RSS hash.
struct FakeFrame {
    explicit FakeFrame(const Bytes& f) : bytes(f) {
        memset(&m, 0, sizeof m);
        m.buf_addr = bytes.data();
        m.data_len = static_cast<uint16_t>(bytes.size());
        m.pkt_len = m.data_len;
    }
    Bytes bytes;
    rte_mbuf m;
};

TEST(UtcpNetThread, CoresRequestAnswerAndExpireArpAtOnce) {
    utcp_test::ResetTables();
    utcp_test::ScratchDir dir;
    const std::string arp = dir.Write(
        "arp", "IP address       HW type     Flags       HW address            Mask     Device\n");
    const std::string route =
        dir.Write("route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
    utcp_neigh_set_proc_paths(arp.c_str(), route.c_str());

    std::vector<FakeFrame> replies;
    replies.reserve(kAddresses);
    const Mac stack = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    for (int i = 0; i < kAddresses; i++) {
        const Mac mac = {0x02, 0x97, 0, 0, 0, static_cast<uint8_t>(i)};
        replies.emplace_back(
            EthFrame(stack, mac, 0x0806, Arp(2, mac, Peer(i), stack, Ip("10.0.0.1"))));
    }
    std::vector<utcp_manager> mgrs(kCores);
    for (int c = 0; c < kCores; c++) mgrs[c].cpu = c;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            uint64_t sum = 0;
            for (const utcp_manager& m : mgrs)
                sum += m.nstat.net_eth_no_mbuf.load(std::memory_order_relaxed);
            seen.store(sum);
            (void)utcp_arp_pending_count();
        }
    });
    std::vector<std::thread> cores;
    for (int c = 0; c < kCores; c++) {
        cores.emplace_back([&, c] {
            utcp_manager* mtcp = &mgrs[c];
            for (int r = 0; r < kRounds; r++) {
                const int a = (r * 7 + c * 13) % kAddresses;
                const auto ts = static_cast<uint32_t>(r);
                RequestARP(mtcp, Peer(a), 0, 0, ts);
                if (r % 3 == c % 3) {
                    FakeFrame& f = replies[static_cast<size_t>((a + c) % kAddresses)];
                    // Each core reads the shared frame only.
                    ProcessPacket(mtcp, 0, ts, &f.m);
                }
                if (c == 0 && r % 50 == 0) ARPTimer(mtcp, ts);
            }
        });
    }
    for (std::thread& t : cores) t.join();
    stop = true;
    reader.join();

    // Every request found no buffer; every learned sender resolves.
    uint64_t no_mbuf = 0;
    for (const utcp_manager& m : mgrs) no_mbuf += m.nstat.net_eth_no_mbuf.load();
    EXPECT_GT(no_mbuf, 0u);
    const int learned = utcp_arp_count().load();
    EXPECT_GE(learned, kAddresses);
    EXPECT_LE(learned, kCores * kAddresses);
    for (int i = 0; i < kAddresses; i++) {
        const uint8_t* mac = nullptr;
        ASSERT_EQ(GetDestinationHWaddr(Peer(i), false, &mac), 0) << i;
        EXPECT_EQ(mac[5], i);
    }
    // The list is whole: its count matches its records.
    int pending = 0;
    for (int i = 0; i < kAddresses; i++) pending += utcp_arp_is_pending(Peer(i)) ? 1 : 0;
    EXPECT_EQ(pending, utcp_arp_pending_count());
    utcp_arp_pending_clear();
    EXPECT_EQ(utcp_arp_pending_count(), 0);
    utcp_neigh_set_proc_paths(nullptr, nullptr);
    UnloadConfiguration();
}

}  // namespace
