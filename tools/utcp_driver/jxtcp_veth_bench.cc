// Kernel TCP beside the stack over the same veth pair (offloads off on both
// ends), in one run: (a) kernel TCP from the stack's namespace (a kernel
// address on the near end, beside the stack's own) and (b) the stack on one
// core in copy mode, both to the same kernel peer in the pair's second
// namespace. Each prints: bulk throughput of a 1 GiB transfer each way,
// request/response p50 and p99 for 64 B, 4 KiB and 64 KiB messages over one
// connection, and connections opened and closed per second (with the count
// of those that took over 100 ms, a stall rather than a rate); then the ratio
// stack / kernel and a summary of the goals against the kernel figures of the
// same run: bulk send at least 0.9, connections/s at least 0.9, 64 B p50 at
// most 1.0x, bulk receive at least 0.5.
//
// Runs through test/netns-run (it makes the veth pair):
//   flock /work/notes/bench.lock taskset -c 12-14 test/netns-run
//     build/prod/tools/utcp_driver/tevo_utcp_jxtcp_veth_bench (one line)
// TEVO_BENCH_BULK_MIB sets the bulk size (default 1024), TEVO_BENCH_CONNS the
// connections opened and closed (default 1000).
// TEVO_BENCH_RING_FRAMES sets the frames of the af_packet port's rings
// (default 8192; 0 keeps the port driver's own, 512). The port counts no
// frame its receive ring drops, and a kernel sender given a 4 MiB window
// overruns 512 frames in one burst: without SACK each loss costs the sender
// a recovery round or a retransmission timeout, so the bulk receive then
// measures the ring, not the stack. The drops during the stack's bulk
// receive are printed.
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utcp/sock/sock.h"
#include "utcp_driver/jxtcp_veth_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using utcp_test::JxtcpVethBed;

const char* kStackIp = "10.101.9.1";
const char* kPeerIp = "10.101.9.2";
const char* kNearKernelIp = "10.101.9.3";
constexpr uint16_t kOpsPort = 9500;    // the peer's bulk and echo server
constexpr uint16_t kCloserPort = 9501;  // the peer accepts and closes at once
int g_conn_cycles = 1000;  // TEVO_BENCH_CONNS
const size_t kRrSizes[] = {64, 4096, 65536};

// What the client asks of the peer, first on each connection to kOpsPort.
struct Request {
    char op;     // 'S' sink n bytes then answer 1 byte; 'G' send n bytes; 'E' echo m-byte messages
    uint64_t n;  // bytes
    uint32_t m;  // message size
} __attribute__((packed));

bool ReadAll(int fd, void* p, size_t n) { return utcp_test::RecvAll(fd, static_cast<uint8_t*>(p), n); }

// The peer: kernel servers in the second namespace, one thread per
// connection; Stop shuts the listeners.
class Peer {
public:
    explicit Peer(const utcp_test::VethBed& veth) {
        std::atomic<int> up{0};
        for (uint16_t port : {kOpsPort, kCloserPort}) {
            threads_.emplace_back([this, &veth, &up, port] {
                if (!utcp_test::EnterPeerNetns(veth)) return (void)up++;
                int lfd = socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                const sockaddr_in sa = utcp_test::Inet4(kPeerIp, port);
                bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
                listen(lfd, 1024);
                (port == kOpsPort ? ops_lfd_ : closer_lfd_) = lfd;
                up++;
                for (;;) {
                    const int fd = accept(lfd, nullptr, nullptr);
                    if (fd < 0) break;
                    if (port == kCloserPort) {
                        close(fd);
                        continue;
                    }
                    std::thread([fd] { Serve(fd); }).detach();
                }
                close(lfd);
            });
        }
        while (up.load() < 2) std::this_thread::yield();
    }
    ~Peer() {
        shutdown(ops_lfd_, SHUT_RDWR);
        shutdown(closer_lfd_, SHUT_RDWR);
        for (auto& t : threads_) t.join();
    }

private:
    static void Serve(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Request r{};
        std::vector<uint8_t> buf(1 << 20);
        if (ReadAll(fd, &r, sizeof r)) {
            if (r.op == 'S') {
                uint64_t left = r.n;
                while (left > 0) {
                    const ssize_t k = recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
                    if (k <= 0) break;
                    left -= static_cast<uint64_t>(k);
                }
                utcp_test::SendAll(fd, buf.data(), 1);
            } else if (r.op == 'G') {
                uint64_t left = r.n;
                while (left > 0) {
                    const size_t k = std::min<uint64_t>(left, buf.size());
                    if (!utcp_test::SendAll(fd, buf.data(), k)) break;
                    left -= k;
                }
            } else if (r.op == 'E' && r.m <= buf.size()) {
                while (ReadAll(fd, buf.data(), r.m) && utcp_test::SendAll(fd, buf.data(), r.m)) {
                }
            }
        }
        close(fd);
    }

    std::vector<std::thread> threads_;
    int ops_lfd_ = -1, closer_lfd_ = -1;
};

// Frames the af_packet port's receive ring dropped since the last call (the
// kernel's count resets on each read), or -1 when no packet socket is found.
// The port driver keeps its socket to itself, so the process's descriptors
// are asked in turn.
long long RingDrops() {
    long long drops = -1;
    for (int fd = 0; fd < 4096; fd++) {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) continue;
        drops = (drops < 0 ? 0 : drops) + st.tp_drops;
    }
    return drops;
}

struct Figures {
    long long recv_ring_drops = -1;
    double send_gbps = 0, recv_gbps = 0;
    double p50_us[3] = {}, p99_us[3] = {};
    double conns_per_s = 0;
    int slow_conns = 0;  // connections that took over 100 ms (a SYN retransmitted, say)
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// A connection's open and close that took over 100 ms: a stall, not a rate.
int Slow(Clock::time_point t0) { return Seconds(t0) > 0.1 ? 1 : 0; }
double Gbps(uint64_t bytes, double s) { return s > 0 ? bytes * 8.0 / s / 1e9 : 0; }

void Percentiles(std::vector<double>& us, double* p50, double* p99) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    *p50 = us[us.size() / 2];
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

int RrRounds(size_t size) { return size >= 65536 ? 500 : 2000; }

// (a) kernel TCP from the near end's kernel address.
int KernelConnectFrom(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in me = utcp_test::Inet4(kNearKernelIp, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me);
    const sockaddr_in sa = utcp_test::Inet4(kPeerIp, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Figures KernelFigures(uint64_t bulk) {
    Figures f;
    std::vector<uint8_t> buf(1 << 20, 0x5a);
    {
        const int fd = KernelConnectFrom(kOpsPort);
        const Request r{'S', bulk, 0};
        const auto t0 = Clock::now();
        utcp_test::SendAll(fd, reinterpret_cast<const uint8_t*>(&r), sizeof r);
        for (uint64_t left = bulk; left > 0;) {
            const size_t k = std::min<uint64_t>(left, buf.size());
            if (!utcp_test::SendAll(fd, buf.data(), k)) break;
            left -= k;
        }
        uint8_t ack = 0;
        ReadAll(fd, &ack, 1);
        f.send_gbps = Gbps(bulk, Seconds(t0));
        close(fd);
    }
    {
        const int fd = KernelConnectFrom(kOpsPort);
        const Request r{'G', bulk, 0};
        const auto t0 = Clock::now();
        utcp_test::SendAll(fd, reinterpret_cast<const uint8_t*>(&r), sizeof r);
        uint64_t got = 0;
        while (got < bulk) {
            const ssize_t k = recv(fd, buf.data(), buf.size(), 0);
            if (k <= 0) break;
            got += static_cast<uint64_t>(k);
        }
        f.recv_gbps = Gbps(got, Seconds(t0));
        close(fd);
    }
    for (int i = 0; i < 3; i++) {
        const size_t m = kRrSizes[i];
        const int fd = KernelConnectFrom(kOpsPort);
        const Request r{'E', 0, static_cast<uint32_t>(m)};
        utcp_test::SendAll(fd, reinterpret_cast<const uint8_t*>(&r), sizeof r);
        std::vector<double> us;
        for (int k = 0; k < RrRounds(m); k++) {
            const auto t0 = Clock::now();
            if (!utcp_test::SendAll(fd, buf.data(), m) || !ReadAll(fd, buf.data(), m)) break;
            us.push_back(Seconds(t0) * 1e6);
        }
        Percentiles(us, &f.p50_us[i], &f.p99_us[i]);
        close(fd);
    }
    const auto t0 = Clock::now();
    int done = 0;
    for (; done < g_conn_cycles; done++) {
        const auto c0 = Clock::now();
        const int fd = KernelConnectFrom(kCloserPort);
        if (fd < 0) break;
        char b;
        recv(fd, &b, 1, 0);  // the peer's close
        close(fd);
        f.slow_conns += Slow(c0);
    }
    f.conns_per_s = done / Seconds(t0);
    return f;
}

// (b) the stack: every step on the core's thread, the stack's turns run in
// between by the step's own loop (as the transport's poller does).
class StackClient {
public:
    explicit StackClient(JxtcpVethBed& bed) : bed_(bed), impl_(bed.impl()) {}
    // Runs step with stack turns in between until it answers true (or a
    // minute's guard passes); whether it did.
    bool Run(const std::function<bool()>& step) {
        bool ok = false;
        bed_.OnCore([&](mctx* ctx) {
            const auto end = Clock::now() + std::chrono::seconds(120);
            while (!(ok = step()) && Clock::now() < end) sock_run_stack(impl_, ctx);
        });
        return ok;
    }
    sock* Connect(uint16_t port) {
        sock* s = nullptr;
        bed_.OnCore([&](mctx* ctx) { s = sock_connect(impl_, kPeerIp, port, kStackIp, ctx); });
        if (s == nullptr) return nullptr;
        if (!Run([&] { return sock_is_connected(s) == 1; })) {
            Close(s);
            return nullptr;
        }
        return s;
    }
    void Close(sock* s) {
        bed_.OnCore([&](mctx*) { sock_close(s); });
    }
    // Sends n bytes of buf (cycled); true when all went.
    bool SendAll(sock* s, const uint8_t* buf, size_t buflen, uint64_t n) {
        uint64_t sent = 0;
        return Run([&] {
            while (sent < n) {
                const ssize_t k = sock_send(s, buf, std::min<uint64_t>(n - sent, buflen));
                if (k <= 0) break;
                sent += static_cast<uint64_t>(k);
            }
            return sent >= n;
        });
    }
    bool RecvAll(sock* s, uint8_t* buf, size_t buflen, uint64_t n) {
        uint64_t got = 0;
        return Run([&] {
            while (got < n) {
                const ssize_t k = sock_recv(s, buf, std::min<uint64_t>(n - got, buflen), 0);
                if (k <= 0) break;
                got += static_cast<uint64_t>(k);
            }
            return got >= n;
        });
    }

private:
    JxtcpVethBed& bed_;
    net_impl* impl_;
};

Figures StackFigures(JxtcpVethBed& bed, uint64_t bulk) {
    Figures f;
    StackClient c(bed);
    std::vector<uint8_t> buf(1 << 20, 0x5a);
    if (sock* s = c.Connect(kOpsPort)) {
        const Request r{'S', bulk, 0};
        const auto t0 = Clock::now();
        c.SendAll(s, reinterpret_cast<const uint8_t*>(&r), sizeof r, sizeof r);
        c.SendAll(s, buf.data(), buf.size(), bulk);
        c.RecvAll(s, buf.data(), 1, 1);
        f.send_gbps = Gbps(bulk, Seconds(t0));
        c.Close(s);
    }
    if (sock* s = c.Connect(kOpsPort)) {
        const Request r{'G', bulk, 0};
        RingDrops();
        const auto t0 = Clock::now();
        c.SendAll(s, reinterpret_cast<const uint8_t*>(&r), sizeof r, sizeof r);
        if (c.RecvAll(s, buf.data(), buf.size(), bulk)) f.recv_gbps = Gbps(bulk, Seconds(t0));
        f.recv_ring_drops = RingDrops();
        c.Close(s);
    }
    for (int i = 0; i < 3; i++) {
        const size_t m = kRrSizes[i];
        sock* s = c.Connect(kOpsPort);
        if (s == nullptr) continue;
        const Request r{'E', 0, static_cast<uint32_t>(m)};
        c.SendAll(s, reinterpret_cast<const uint8_t*>(&r), sizeof r, sizeof r);
        std::vector<double> us;
        // The rounds inside one core task: no hand-over between rounds.
        const int rounds = RrRounds(m);
        int k = 0;
        uint64_t sent = 0, got = 0;
        Clock::time_point t0 = Clock::now();
        c.Run([&] {
            while (sent < m) {
                const ssize_t n = sock_send(s, buf.data() + sent, m - sent);
                if (n <= 0) break;
                sent += static_cast<uint64_t>(n);
            }
            while (got < m) {
                const ssize_t n = sock_recv(s, buf.data(), m - got, 0);
                if (n <= 0) break;
                got += static_cast<uint64_t>(n);
            }
            if (got < m) return false;
            us.push_back(Seconds(t0) * 1e6);
            sent = got = 0;
            t0 = Clock::now();
            return ++k >= rounds;
        });
        Percentiles(us, &f.p50_us[i], &f.p99_us[i]);
        c.Close(s);
    }
    const auto t0 = Clock::now();
    int done = 0;
    for (; done < g_conn_cycles; done++) {
        const auto c0 = Clock::now();
        sock* s = c.Connect(kCloserPort);
        if (s == nullptr) break;
        uint8_t b;
        // The peer's close reads as 0.
        c.Run([&] { return sock_recv(s, &b, 1, 0) == 0; });
        c.Close(s);
        f.slow_conns += Slow(c0);
    }
    f.conns_per_s = done / Seconds(t0);
    return f;
}

double Ratio(double stack, double kernel) { return kernel > 0 ? stack / kernel : 0; }

}  // namespace

int main() {
    uint64_t bulk_mib = 1024;
    if (const char* e = getenv("TEVO_BENCH_BULK_MIB"); e != nullptr && atoi(e) > 0) bulk_mib = atoi(e);
    const uint64_t bulk = bulk_mib << 20;
    int ring_frames = 8192;
    if (const char* e = getenv("TEVO_BENCH_RING_FRAMES"); e != nullptr) ring_frames = atoi(e);
    if (const char* e = getenv("TEVO_BENCH_CONNS"); e != nullptr && atoi(e) > 0) g_conn_cycles = atoi(e);
    JxtcpVethBed bed("z", kStackIp, kPeerIp,
                     "max_concurrency = 2048; sock_snd_seg = 16384; sndbuf = 4194304; rcvbuf = 4194304;",
                     ring_frames > 0 ? ",framecnt=" + std::to_string(ring_frames) : "");
    if (!bed.skip().empty()) {
        std::fprintf(stderr, "no veth bed: %s\n", bed.skip().c_str());
        return 77;
    }
    if (!bed.error().empty()) {
        std::fprintf(stderr, "the stack did not start: %s\n", bed.error().c_str());
        return 1;
    }
    // The kernel's own address on the near end, beside the stack's.
    if (system(("ip addr add " + std::string(kNearKernelIp) + "/24 dev " + bed.veth().near()).c_str()) != 0) {
        std::fprintf(stderr, "cannot give the near end a kernel address\n");
        return 1;
    }
    Figures k, s;
    {
        Peer peer(bed.veth());
        k = KernelFigures(bulk);
        s = StackFigures(bed, bulk);
    }
    std::printf("bulk %llu MiB each way; request/response %d rounds (500 for 64 KiB); %d connections\n",
                static_cast<unsigned long long>(bulk_mib), RrRounds(64), g_conn_cycles);
    std::printf("port rings: %s frames; receive ring drops during the stack's bulk receive: %lld\n",
                ring_frames > 0 ? std::to_string(ring_frames).c_str() : "the driver's", s.recv_ring_drops);
    std::printf("%-28s %12s %12s %8s\n", "figure", "kernel", "stack", "ratio");
    auto row = [](const char* name, double kv, double sv) {
        std::printf("%-28s %12.2f %12.2f %8.2f\n", name, kv, sv, Ratio(sv, kv));
    };
    row("bulk send Gbit/s", k.send_gbps, s.send_gbps);
    row("bulk receive Gbit/s", k.recv_gbps, s.recv_gbps);
    const char* names[3][2] = {{"64 B p50 us", "64 B p99 us"},
                               {"4 KiB p50 us", "4 KiB p99 us"},
                               {"64 KiB p50 us", "64 KiB p99 us"}};
    for (int i = 0; i < 3; i++) {
        row(names[i][0], k.p50_us[i], s.p50_us[i]);
        row(names[i][1], k.p99_us[i], s.p99_us[i]);
    }
    row("connections/s", k.conns_per_s, s.conns_per_s);
    std::printf("%-28s %12d %12d\n", "connections over 100 ms", k.slow_conns, s.slow_conns);
    // Each goal against the kernel figures of this same run.
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    const double send_ratio = Ratio(s.send_gbps, k.send_gbps);
    const double conns_ratio = Ratio(s.conns_per_s, k.conns_per_s);
    const double p50_ratio = Ratio(s.p50_us[0], k.p50_us[0]);
    std::printf("summary: bulk send %.2f (goal >= 0.9: %s); connections/s %.2f (goal >= 0.9: %s); "
                "64 B p50 %.2fx (goal <= 1.0x: %s)\n",
                send_ratio, verdict(send_ratio >= 0.9), conns_ratio, verdict(conns_ratio >= 0.9), p50_ratio,
                verdict(p50_ratio > 0 && p50_ratio <= 1.0));
    const double recv_ratio = Ratio(s.recv_gbps, k.recv_gbps);
    std::printf("summary: bulk receive %.2f (goal >= 0.5: %s)\n", recv_ratio, verdict(recv_ratio >= 0.5));
    bed.OnCore([](mctx*) {});
    return 0;
}
