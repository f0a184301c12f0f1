// Packet capture: sessions on both points, refusals, the flow and filter
// expression checks, the limit, the files' time stamps, the dumper's end
// and its release after the cores' quiescent state.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <rte_errno.h>
#include <rte_mbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "utcp/testing/ctl_test_util.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/mgmt/pcap.h"
#include "utcp/base/utcp_clock.h"

namespace {

using utcp_ctl_test::Error;
using utcp_ctl_test::Eventually;
using utcp_ctl_test::Result;
using utcp_ctl_test::RpcBed;
using utcp_test::LogCapture;

// Two shrunk sessions fit the bed's EAL memory.
constexpr unsigned kBuffers = 512;

std::atomic<uint64_t> g_tsc{0};
uint64_t TestTsc() { return g_tsc.load(); }
uint64_t GigaHz() { return 1000000000; }
uint64_t HugeHz() { return UINT64_MAX / 2; }
constexpr uint64_t kWallMs = 1700000000123;
uint64_t TestWall() { return kWallMs; }

int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}


// Ethernet + IPv4 + TCP (or another protocol), addresses 10.0.0.1 ->
// 10.0.0.2; vlan puts a tag in front of the type.
std::vector<uint8_t> Packet(uint8_t proto, uint16_t dport, uint16_t frag = 0, bool vlan = false, size_t payload = 6) {
    std::vector<uint8_t> p = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    if (vlan) p.insert(p.end(), {0x81, 0x00, 0x00, 0x05});
    p.insert(p.end(), {0x08, 0x00});
    const uint16_t total = static_cast<uint16_t>(20 + 20 + payload);
    p.insert(p.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1,
                       static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag), 64, proto, 0, 0, 10, 0, 0, 1, 10,
                       0, 0, 2});
    p.insert(p.end(), {0x30, 0x39, static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport)});
    p.resize(p.size() + 16, 0);
    p.resize(p.size() + payload, 0xab);
    return p;
}

std::vector<uint8_t> Arp() {
    std::vector<uint8_t> p = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
    p.resize(60, 0x11);
    return p;
}

class PcapTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string err = utcp_ctl_test::StartBed();
        if (!err.empty()) GTEST_SKIP() << err;
        pool_ = rte_pktmbuf_pool_create("pcap-test-pkts", 64, 0, 0, 40000, SOCKET_ID_ANY);
        ASSERT_NE(pool_, nullptr);
        pcap_set_session_buffers(kBuffers);
    }
    void TearDown() override {
        for (rte_mbuf* m : made_) rte_pktmbuf_free(m);
        rte_mempool_free(pool_);
        utcp_set_tsc_source(nullptr, nullptr);
        utcp_set_wall_clock(nullptr);
    }

    // A packet of the test's own pool, kept until the end.
    rte_mbuf* Mbuf(const std::vector<uint8_t>& bytes) {
        rte_mbuf* m = rte_pktmbuf_alloc(pool_);
        EXPECT_NE(m, nullptr);
        memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(bytes.size())), bytes.data(), bytes.size());
        made_.push_back(m);
        return m;
    }

    struct Record {
        uint64_t sec, usec;
        uint32_t caplen, len;
        std::vector<uint8_t> data;
    };
    static std::vector<Record> ReadFile(const std::string& path) {
        std::vector<Record> out;
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
        EXPECT_NE(p, nullptr) << errbuf;
        if (p == nullptr) return out;
        EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
        EXPECT_EQ(pcap_snapshot(p), 65535);
        pcap_pkthdr* h;
        const u_char* data;
        while (pcap_next_ex(p, &h, &data) == 1) {
            out.push_back({static_cast<uint64_t>(h->ts.tv_sec), static_cast<uint64_t>(h->ts.tv_usec), h->caplen,
                           h->len, std::vector<uint8_t>(data, data + h->caplen)});
        }
        pcap_close(p);
        return out;
    }

    rte_mempool* pool_ = nullptr;
    std::vector<rte_mbuf*> made_;
    utcp_rpc_test::PrivateDir dir_;
};

std::string CreateRequest(int id, const std::string& point, const std::string& file, const std::string& more = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"rpc_pcap_create\",\"params\":{\"capture_point\":\"" + point + "\",\"file\":\"" + file +
           "\",\"count\":0,\"src\":0,\"dst\":0,\"src_port\":0,\"dst_port\":0,\"cpu\":0" + more + "}}";
}

// A transmit and a receive session at once, created through the method
// (the control thread) and directly; every refusal; the listings; the end.
TEST_F(PcapTest, SessionsListingsAndRefusals) {
    LogCapture log;
    ASSERT_EQ(init_pcap(), 0);
    EXPECT_EQ(rte_pdump_register_ext_filter(nullptr), -1);
    EXPECT_EQ(rte_errno, EINVAL);
    EXPECT_EQ(rte_pdump_register_ext_filter([](const void*, const rte_mbuf*) -> uint32_t { return 0; }), -1);
    EXPECT_EQ(rte_errno, EEXIST);
    ASSERT_NE(rte_pdump_get_ext_filter(), nullptr);

    RpcBed rpc;
    ASSERT_TRUE(rpc.ok());
    ASSERT_EQ(create_ctl_thread(), 0);
    pcap_flow_spec none{};

    // A file that exists, or a link, is never opened: the request could
    // name any path of a process that runs as root.
    const std::string kept = dir_.File("kept");
    std::ofstream(kept) << "keep";
    ASSERT_EQ(symlink(kept.c_str(), dir_.File("link").c_str()), 0);
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_TX, kept.c_str(), &none, 0, nullptr), -1);
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_TX, dir_.File("link").c_str(), &none, 0, nullptr), -1);
    EXPECT_EQ(log.Count("0|failed to create pcap dumper\n"), 2);
    std::string text;
    std::getline(std::ifstream(kept), text);
    EXPECT_EQ(text, "keep");

    // A bad expression leaves no descriptor open (its file stays, empty).
    const int fds = OpenFds();
    EXPECT_EQ(create_pcap_session(UTCP_CAPTURE_TX, dir_.File("bad.pcap").c_str(), &none, 0, "tcp port nonsense"), -1);
    EXPECT_TRUE(log.Has("0|failed to compile tcpdump str\n"));
    EXPECT_EQ(OpenFds(), fds);

    EXPECT_EQ(create_pcap_session(2, dir_.File("p2.pcap").c_str(), &none, 0, nullptr), -1);
    EXPECT_EQ(create_pcap_session(UTCP_CAPTURE_RX, nullptr, &none, 0, nullptr), -1);
    EXPECT_EQ(log.Count("0|invalid argument\n"), 2);

    const std::string tx = dir_.File("tx.pcap");
    const std::string rx = dir_.File("rx.pcap");
    // The failed compile took id 0: ids are never given twice.
    EXPECT_EQ(rpc.Ask(CreateRequest(1, "PKT_CAPTURE_DRIVER_TX", tx)), Result(1, "1"));
    EXPECT_TRUE(log.Has("2|create pcap session at:PKT_CAPTURE_DRIVER_TX, file:" + tx + ", count:0 (disabled)\n"));
    EXPECT_TRUE(log.Has("2|set pdump0.0.0.0->0.0.0.0 srcport=0 dport=0 count=0\n"));
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_RX, rx.c_str(), &none, 0, nullptr), 2);
    EXPECT_EQ(rpc.Ask(CreateRequest(2, "PKT_CAPTURE_DRIVER_RX", dir_.File("rx2.pcap"))), Result(2, "-1"));
    EXPECT_TRUE(log.Has("0|capture point 1 already active\n"));
    EXPECT_EQ(rpc.Ask(CreateRequest(3, "PKT_CAPTURE_DRIVER", dir_.File("x.pcap"))),
              Error(3, -32602, "Unsupported capture point"));
    EXPECT_EQ(rpc.Ask(CreateRequest(4, "PKT_CAPTURE_DRIVER_TX", dir_.File("x.pcap"), ",\"extra\":1")),
              Error(4, -32602, "Invalid parameters"));

    EXPECT_EQ(rpc.Ask("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"rpc_pcap_list_caps\"}"),
              Result(5, "[{\"id\":0,\"name\":\"PKT_CAPTURE_DRIVER_TX\",\"help\":\"capture pkts at dpdk driver tx "
                        "side\"},{\"id\":1,\"name\":\"PKT_CAPTURE_DRIVER_RX\",\"help\":\"capture pkts at dpdk "
                        "driver rx side\"}]"));
    const std::string list = "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"rpc_pcap_list_sessions\"}";
    EXPECT_EQ(rpc.Ask(list), Result(6, "[{\"id\":1,\"capture point\":\"PKT_CAPTURE_DRIVER_TX\",\"captured\":0,"
                                       "\"dropped\":0,\"dropped ring\":0,\"skipped\":0},{\"id\":2,\"capture "
                                       "point\":\"PKT_CAPTURE_DRIVER_RX\",\"captured\":0,\"dropped\":0,"
                                       "\"dropped ring\":0,\"skipped\":0}]"));

    EXPECT_EQ(rpc.Ask("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"rpc_pcap_destroy\",\"params\":{\"session_id\":5}}"),
              Result(7, "-1"));
    EXPECT_TRUE(log.Has("0|session 5 not found\n"));
    EXPECT_EQ(destroy_pcap_session(-3), -1);
    EXPECT_TRUE(log.Has("0|invalid session id:-3\n"));
    EXPECT_EQ(rpc.Ask("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"rpc_pcap_destroy\",\"params\":{\"session_id\":1}}"),
              Result(8, "0"));
    EXPECT_EQ(destroy_pcap_session(2), 0);
    pcap_join_dumper();
    // The dumper's first line counts the sessions made before it ran: one, or
    // both on a loaded machine.
    EXPECT_EQ(log.Count("2|pkt capture thread running, number sessions:1\n") +
                  log.Count("2|pkt capture thread running, number sessions:2\n"),
              1)
        << "one dumper for both";
    EXPECT_EQ(log.Count("2|no pcap sessions, exit...\n"), 1);
    EXPECT_TRUE(log.Has("2|pcap: captured:0 dropped:0 for session:1\n"));
    EXPECT_TRUE(log.Has("2|pcap: captured:0 dropped:0 for session:2\n"));
    EXPECT_EQ(rpc.Ask(list), Result(6, "[]"));

    struct stat st;
    ASSERT_EQ(stat(tx.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 24) << "a file header only";
    EXPECT_TRUE(ReadFile(rx).empty());
    kill_ctl_thread();
    uninit_pcap();
}

// The flow filter keeps TCP/IPv4 to the port only; a filter expression
// narrows further; a limit holds across bursts; a copy too long for a
// record counts as dropped ring; time stamps come from the time base.
TEST_F(PcapTest, FiltersLimitsAndTimeStamps) {
    LogCapture log;
    utcp_set_wall_clock(TestWall);
    utcp_set_tsc_source(TestTsc, GigaHz);
    g_tsc = 5000000000;
    ASSERT_EQ(init_pcap(), 0);

    pcap_flow_spec port80{};
    port80.dport = htons(80);
    port80.proto = 6;
    port80.filter_on = 1;
    const std::string rx = dir_.File("rx.pcap");
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_RX, rx.c_str(), &port80, 0, nullptr), 0);
    pcap_flow_spec limit10{};
    limit10.limit_on = 1;
    limit10.limit = 10;
    const std::string tx = dir_.File("tx.pcap");
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_TX, tx.c_str(), &limit10, 0, "ip"), 1);

    // 1.5 s and 250 us after the base.
    g_tsc = 5000000000 + 1500250000;
    const std::vector<uint8_t> to80 = Packet(6, 80);
    std::vector<rte_mbuf*> rx_burst = {
        Mbuf(Arp()),           Mbuf(to80),
        Mbuf(Packet(6, 81)),   Mbuf(Packet(6, 80, 0x2000)),  // more fragments
        Mbuf(Packet(6, 80, 0x0005)),                         // a later fragment
        Mbuf(Packet(6, 80, 0, true)),                        // VLAN-tagged
        Mbuf(Packet(17, 80)),  Mbuf(std::vector<uint8_t>(to80.begin(), to80.begin() + 33)),
        Mbuf(Packet(6, 80, 0, false, 100)),
    };
    const uint16_t n = static_cast<uint16_t>(rx_burst.size());
    capture_pkt(UTCP_CAPTURE_RX, rx_burst.data(), n);

    // 70,000 bytes in two segments: copied, but too long for a record.
    rte_mbuf* big = Mbuf(Packet(6, 80, 0, false, 35000 - 54));
    rte_mbuf* tail = rte_pktmbuf_alloc(pool_);
    ASSERT_NE(tail, nullptr);
    rte_pktmbuf_append(tail, 35000);
    ASSERT_EQ(rte_pktmbuf_chain(big, tail), 0);
    ASSERT_EQ(big->pkt_len, 70000u);
    capture_pkt(UTCP_CAPTURE_RX, &big, 1);

    // The filter expression "ip" lets no ARP through; the limit stops at 10.
    for (int b = 0; b < 4; b++) {
        std::vector<rte_mbuf*> burst = {Mbuf(Arp()), Mbuf(Packet(6, 1000 + b)), Mbuf(Packet(17, 7)),
                                        Mbuf(Packet(6, 80)), Mbuf(Packet(6, 90))};
        capture_pkt(UTCP_CAPTURE_TX, burst.data(), static_cast<uint16_t>(burst.size()));
    }
    // The packets are the caller's and unchanged.
    EXPECT_EQ(rte_mbuf_refcnt_read(rx_burst[1]), 1);
    EXPECT_EQ(0, memcmp(rte_pktmbuf_mtod(rx_burst[1], void*), to80.data(), to80.size()));

    EXPECT_EQ(destroy_pcap_session(0), 0);
    EXPECT_EQ(destroy_pcap_session(1), 0);
    pcap_join_dumper();
    EXPECT_TRUE(log.Has("2|pcap: captured:3 dropped:1 for session:0\n"));
    EXPECT_TRUE(log.Has("2|pcap: captured:10 dropped:0 for session:1\n"));
    EXPECT_TRUE(log.Has("0|mbuf 70000 len exceeds the maximum len\n"));

    const std::vector<Record> got = ReadFile(rx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, to80);
    EXPECT_EQ(got[1].len, Packet(6, 80, 0, false, 100).size());
    for (const Record& r : got) {
        EXPECT_EQ(r.caplen, r.len);
        // The base is 1700000000.123 s.
        EXPECT_EQ(r.sec, 1700000001u);
        EXPECT_EQ(r.usec, 623250u);
    }
    const std::vector<Record> sent = ReadFile(tx);
    ASSERT_EQ(sent.size(), 10u);
    for (const Record& r : sent) EXPECT_NE(r.data[12], 0x06) << "an ARP frame passed \"ip\"";
    uninit_pcap();
}

// The dumper frees a destroyed session only after every registered core has
// passed a quiescent state: the packet paths walk the lists without a lock.
TEST_F(PcapTest, ReleaseWaitsForTheCoresQuiescentState) {
    LogCapture log;
    utcp_set_tsc_source(TestTsc, HugeHz);
    ASSERT_EQ(init_pcap(), 0);
    pcap_flow_spec none{};
    ASSERT_EQ(create_pcap_session(UTCP_CAPTURE_RX, dir_.File("rx.pcap").c_str(), &none, 0, nullptr), 0);
    pal_rcu_register(3);
    EXPECT_EQ(destroy_pcap_session(0), 0);
    ASSERT_TRUE(Eventually([] { return g_worker_rcu_lock.waiting.load() != 0; }));
    EXPECT_EQ(log.CountPrefix("2|destory session ps:"), 0);
    pal_rcu_quiescent(3);
    pcap_join_dumper();
    EXPECT_EQ(log.CountPrefix("2|destory session ps:"), 1);
    g_worker_rcu_lock.registered[3].store(0);
    uninit_pcap();
}

// A TCP segment with the source's last address byte and port chosen.
std::vector<uint8_t> From(uint8_t src_last, uint16_t sport, uint16_t dport) {
    std::vector<uint8_t> p = Packet(6, dport);
    p[14 + 15] = src_last;
    p[14 + 20] = static_cast<uint8_t>(sport >> 8);
    p[14 + 21] = static_cast<uint8_t>(sport);
    return p;
}

// The method's flow filter field by field: "src" and "dst" are numbers whose
// lowest byte is the address's first, ports are given in host order; only
// the fields given are checked; "count" is the limit.
TEST_F(PcapTest, CreateMethodFilterFields) {
    ASSERT_EQ(init_pcap(), 0);
    RpcBed rpc;
    ASSERT_TRUE(rpc.ok());
    ASSERT_EQ(create_ctl_thread(), 0);
    // 10.0.0.1:12345 -> 10.0.0.2:80, 10.0.0.3:12345 -> :80, 10.0.0.1:999 -> :80, 10.0.0.1:12345 -> :81
    std::vector<rte_mbuf*> burst = {Mbuf(From(1, 12345, 80)), Mbuf(From(3, 12345, 80)), Mbuf(From(1, 999, 80)),
                                    Mbuf(From(1, 12345, 81))};
    const uint32_t ip1 = 0x0100000a;  // 10.0.0.1
    const uint32_t ip2 = 0x0200000a;  // 10.0.0.2
    struct Row {
        uint32_t src, dst;
        uint16_t sport, dport;
        uint32_t count;
        std::vector<int> kept;  // indices into the burst
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, {0, 1, 2, 3}},    {ip1, 0, 0, 0, 0, {0, 2, 3}}, {0, ip2, 0, 80, 0, {0, 1, 2}},
        {0, 0, 12345, 0, 0, {0, 1, 3}},   {ip1, ip2, 12345, 80, 0, {0}}, {0, ip1, 0, 0, 0, {}},
        {0, 0, 0, 0, 2, {0, 1}},
    };
    int id = 1;
    for (const Row& r : rows) {
        const std::string file = dir_.File("f" + std::to_string(id) + ".pcap");
        const std::string params = "{\"capture_point\":\"PKT_CAPTURE_DRIVER_RX\",\"file\":\"" + file +
                                   "\",\"count\":" + std::to_string(r.count) + ",\"src\":" + std::to_string(r.src) +
                                   ",\"dst\":" + std::to_string(r.dst) + ",\"src_port\":" + std::to_string(r.sport) +
                                   ",\"dst_port\":" + std::to_string(r.dport) + ",\"cpu\":0}";
        const std::string answer = rpc.Ask(utcp_ctl_test::Request(id, "rpc_pcap_create", params));
        ASSERT_EQ(answer.rfind("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":", 0), 0u) << answer;
        const int session = std::stoi(answer.substr(answer.rfind(':') + 1));
        ASSERT_GE(session, 0) << answer;
        capture_pkt(UTCP_CAPTURE_RX, burst.data(), static_cast<uint16_t>(burst.size()));
        ASSERT_EQ(destroy_pcap_session(session), 0);
        pcap_join_dumper();
        const std::vector<Record> got = ReadFile(file);
        ASSERT_EQ(got.size(), r.kept.size()) << "row " << id;
        for (size_t k = 0; k < got.size(); k++) {
            const rte_mbuf* m = burst[static_cast<size_t>(r.kept[k])];
            EXPECT_EQ(0, memcmp(got[k].data.data(), rte_pktmbuf_mtod(m, const void*), m->data_len)) << "row " << id;
        }
        id++;
    }
    kill_ctl_thread();
    uninit_pcap();
}

// A session made while the dumper, having found no session left, is about
// to end: the hook creates it at that moment, and the dumper must stay and
// drain it.
std::string g_late_file;
std::atomic<int> g_late_id{-2};
void CreateLateSession() {
    if (g_late_id.load() != -2) return;
    std::thread([] {
        pcap_flow_spec none{};
        g_late_id = create_pcap_session(UTCP_CAPTURE_RX, g_late_file.c_str(), &none, 0, nullptr);
    }).join();
}

TEST_F(PcapTest, SessionCreatedWhileTheDumperEndsIsDrained) {
    LogCapture log;
    ASSERT_EQ(init_pcap(), 0);
    pcap_flow_spec none{};
    g_late_file = dir_.File("late.pcap");
    const int first = create_pcap_session(UTCP_CAPTURE_TX, dir_.File("first.pcap").c_str(), &none, 0, nullptr);
    ASSERT_GE(first, 0);
    pcap_set_dumper_end_hook(CreateLateSession);
    ASSERT_EQ(destroy_pcap_session(first), 0);
    ASSERT_TRUE(Eventually([] { return g_late_id.load() != -2; }));
    pcap_set_dumper_end_hook(nullptr);
    ASSERT_EQ(g_late_id.load(), first + 1);
    rte_mbuf* m = Mbuf(Packet(6, 80));
    capture_pkt(UTCP_CAPTURE_RX, &m, 1);
    ASSERT_EQ(destroy_pcap_session(g_late_id.load()), 0);
    pcap_join_dumper();
    EXPECT_EQ(ReadFile(g_late_file).size(), 1u);
    EXPECT_EQ(log.Count("2|no pcap sessions, exit...\n"), 1);
    uninit_pcap();
}

}  // namespace
