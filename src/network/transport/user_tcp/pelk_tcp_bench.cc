// The user-space TCP kind on the veth bed, beside the kernel TCP kind and
// beside the bare stack through the socket layer's sock_ calls, in one run:
// round trips (p50/p99/p99.9) at 44 B, 4 KiB and 16 KiB, messages per
// second at 64 outstanding (44 B) and bandwidth at 1 MiB (one message at a
// time each way), each against an
// echo in the far namespace (the kinds: the kernel echo peer with cross
// communication; the bare stack: the fastest plain echo of kernel sockets,
// reads as large as the bytes allow and each complete frame answered with
// one send, tcp_bench_util.h). The bare stack's side is the fastest plain
// program over the sock_ calls: one send per frame, large reads, the same
// number in flight as the kinds' rows. Ratios: the user-space kind over the
// bare stack (goals: at least 0.8 for the rate and the bandwidth, the
// transport's own cost; the summary line says whether each is met); the
// kernel kind is shown for information (af_packet's copies weigh on the
// stack's side).
// Each side runs in a child of its own (EAL once per process); the worker
// and the stack on the first CPU of the run, the echoes on the next two.
// Runs as root through test/netns-run (the veth bed, pelk_stack_bed_util.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <rte_lcore.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/ready_peer.h"
#include "fixtures/temp_dir.h"
#include "network/transport/spine/connection.h"
#include "network/transport/kernel_tcp/one_worker_options.h"
#include "network/transport/user_tcp/pelk_stack_bed_util.h"
#include "network/transport/tcp/tcp_bench_util.h"
#include "utcp/config/config.h"
#include "utcp/sock/sock.h"

namespace {

using namespace qk_bench;

constexpr char kStackIp[] = "10.10.6.1";
constexpr char kPeerIp[] = "10.10.6.2";
constexpr char kNear[] = "pb0";
constexpr uint16_t kCtrlPort = 7300;
constexpr uint16_t kPlainPort = 7301;
constexpr uint32_t kMaxLen = 1 << 20;
constexpr uint64_t kMem = uint64_t{256} << 20;
constexpr uint32_t kSizes[] = {44, 4096, 16384};
constexpr int kRoundTrips = 3000;
constexpr uint64_t kRateTotal = 20000;
constexpr int kBandwidthMiB = 256;

// One result line a child prints: "R key value".
void Report(const std::string& key, double v) { printf("R %s %.3f\n", key.c_str(), v); }
void ReportRoundTrips(uint32_t size, const Stats& s) {
    Report("rtt" + std::to_string(size) + ".p50", s.p50);
    Report("rtt" + std::to_string(size) + ".p99", s.p99);
    Report("rtt" + std::to_string(size) + ".p999", s.p999);
}

// The transport's client on the stack's address with `kind`'s channels.
int KindRun(uint8_t kind) {
    SetNetLogLevels(QK_LOG_ERROR);
    InitOptions o = OneWorkerKernelTcpOptions(kStackIp, 1024);
    uint32_t mask = kOneWorkerOptionMask;
    // The worker's thread is the stack's core: EAL's main lcore on the run's
    // first CPU.
    const std::string cpus = "[" + std::to_string(AllowedCpu(0)) + "]";
    if (kind == QK_TRANS_PELK_TCP) {
        o.transport |= 1u << QK_TRANS_PELK_TCP;
        o.pelk_cpus = cpus.c_str();
        o.pelk_eal_init = 0;
        mask |= QK_OPT_PELK_CPUS | QK_OPT_PELK_EAL_INIT;
    }
    if (QkInit(&o, mask) != 0) return 2;
    Pin(0, 0);
    Qk qk;
    if (!StartClient(&qk, aligned_alloc(4096, kMem), kMem, kMaxLen, kPeerIp, kCtrlPort, kind)) return 3;
    Rx& rx = TheRx();
    const uint64_t t_up = NowNs();
    while (qk.Send(44, 1) == 0) {
        qk.Poll();
        if (NowNs() - t_up > 60'000'000'000ull) return 4;
    }
    while (rx.got == 0) qk.Poll();
    if (reinterpret_cast<qk_ep_t*>(qk.conn)->trans_kind != kind) return 5;

    for (uint32_t size : kSizes) ReportRoundTrips(size, qk.RoundTrips(size, kRoundTrips));
    Report("rate64", Rate(64, [&](int n) { return qk.Send(44, n); }, [&] { return qk.PollSome(); }, 1, kRateTotal));
    // One 1 MiB message at a time each way, as the bare stack moves them; a
    // first quarter unmeasured.
    qk.Move(kMaxLen, kBandwidthMiB / 4, 1);
    Report("bw1m", qk.Move(kMaxLen, kBandwidthMiB, 1));
    CloseConnection(qk.conn);
    QkWorkerExit(0);
    QkExit();
    return 0;
}

// The bare stack: one stream through the sock_ calls to the framed echo,
// written as the fastest plain program over them: each frame's length and
// bytes lie together and go out in one sock_send, every read takes as much
// as has arrived and counts the frames it completed, and the stack is
// turned whenever a call would wait.
struct Bare {
    net_impl* impl = nullptr;
    mctx* ctx = nullptr;
    sock* s = nullptr;
    std::vector<char> out = std::vector<char>(4 + size_t{kMaxLen}, 'd');
    FrameReader in{kMaxLen};

    void Turn() { sock_run_stack(impl, ctx); }
    bool Send(uint32_t len) {
        memcpy(out.data(), &len, 4);
        const size_t total = 4 + size_t{len};
        size_t off = 0;
        while (off < total) {
            const ssize_t w = sock_send(s, out.data() + off, total - off);
            if (w > 0) off += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN) return false;
            else Turn();
        }
        return true;
    }
    // One read (the stack turned when nothing was there): how many frames it
    // completed, or -1 when the stream failed.
    int64_t ReadSome() {
        const ssize_t r = sock_recv(s, in.Room(), in.RoomSize(), 0);
        if (r < 0 && errno == EAGAIN) {
            Turn();
            return 0;
        }
        if (r <= 0) return -1;
        in.Filled(static_cast<size_t>(r));
        const uint64_t k = in.TakeAll();
        return in.bad() ? -1 : static_cast<int64_t>(k);
    }
    // Reads until at least one frame is complete.
    bool Recv() {
        for (;;) {
            const int64_t k = ReadSome();
            if (k != 0) return k > 0;
        }
    }
};

int BareRun() {
    const int core = AllowedCpu(0);
    utcp_init_arg arg{};
    arg.config_dir = "/etc/tevo/pelk";
    CPU_ZERO(&arg.cpu_mask);
    CPU_SET(core, &arg.cpu_mask);
    arg.pci_allow = nullptr;
    Bare b;
    b.impl = sock_library_init("jxtcp", &arg);
    if (b.impl == nullptr) return 2;
    RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(core);
    b.ctx = create_sock_context(b.impl, static_cast<uint32_t>(core));
    if (b.ctx == nullptr) return 3;
    b.s = sock_connect(b.impl, kPeerIp, kPlainPort, kStackIp, b.ctx);
    if (b.s == nullptr) return 4;
    const uint64_t t_up = NowNs();
    while (sock_is_connected(b.s) != 1) {
        b.Turn();
        if (NowNs() - t_up > 60'000'000'000ull) return 5;
    }
    for (uint32_t size : kSizes) {
        std::vector<uint64_t> v;
        for (int i = 0; i < kRoundTrips; ++i) {
            const uint64_t t = NowNs();
            if (!b.Send(size) || !b.Recv()) return 6;
            v.push_back(NowNs() - t);
        }
        ReportRoundTrips(size, Percentiles(v));
    }
    bool ok = true;
    Report("rate64", Rate(64,
                          [&](int n) {
                              for (int i = 0; i < n; ++i) ok = b.Send(44) && ok;
                              return n;
                          },
                          [&]() {
                              const int64_t k = b.ReadSome();
                              ok = k >= 0 && ok;
                              // A failed stream ends the loop rather than spin.
                              return k >= 0 ? static_cast<uint64_t>(k) : kRateTotal;
                          },
                          1, kRateTotal));
    // One 1 MiB frame at a time each way.
    auto move = [&](int n) {
        const uint64_t t = NowNs();
        for (int i = 0; i < n; ++i) ok = b.Send(kMaxLen) && b.Recv() && ok;
        return double(kMaxLen) * n / (double(NowNs() - t) / 1e9) / 1e6;
    };
    move(kBandwidthMiB / 4);
    Report("bw1m", move(kBandwidthMiB));
    sock_close(b.s);
    for (int i = 0; i < 1000000 && check_sock_res_leak(b.impl, b.ctx) > 0; ++i) b.Turn();
    destroy_sock_context(b.impl, b.ctx);
    sock_library_fini(b.impl);
    return ok ? 0 : 7;
}

// The results of a child's run, by key; empty when it failed (said why).
std::map<std::string, double> Results(const char* what, const moruk::tevo::test::ChildRun& run) {
    std::map<std::string, double> r;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string tag, key;
        double v = 0;
        if (l >> tag >> key >> v && tag == "R") r[key] = v;
    }
    if (run.status != 0) {
        fprintf(stderr, "%s: status %d\n%s\n", what, run.status,
                run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0).c_str());
        r.clear();
    }
    return r;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    ReadAllowedCpus();
    if (geteuid() != 0) {
        fprintf(stderr, "needs root: run under test/netns-run\n");
        return 77;
    }
    utcp_test::VethBed bed(kNear, "pb1", std::string(kPeerIp) + "/24");
    if (!bed.error().empty()) {
        fprintf(stderr, "no veth bed: %s (run under test/netns-run)\n", bed.error().c_str());
        return 1;
    }
    moruk::tevo::test::TempDir dir;
    moruk::tevo::test::EtcTevoView view(dir.path());
    const std::string err = qk_test::PrepareStackBed(bed, kStackIp, view.ConfDir() / "pelk", dir.path());
    if (!err.empty()) {
        fprintf(stderr, "bed: %s\n", err.c_str());
        return 1;
    }
    // The bare stack's framed echo in the far namespace, listening before any
    // child runs.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t plain = fork();
    if (plain == 0) {
        const int ns = open(("/proc/" + std::to_string(bed.holder()) + "/ns/net").c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
        Pin(0, 2);
        const int lfd = ListenTcp(kPeerIp, kPlainPort);
        if (lfd < 0) _exit(3);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        const int fd = accept(lfd, nullptr, nullptr);
        // Busy polling, as the kinds' echo peer polls.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        FramedEcho(fd, kMaxLen);
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1) return 1;
    moruk::tevo::test::ReadyPeer echo({"/usr/bin/nsenter", "-t", std::to_string(bed.holder()), "-n",
                                       TEVO_TRANSPORT_ECHO_PATH, "--cross-comm", kPeerIp, std::to_string(kCtrlPort),
                                       "1"});
    PinWorkers(echo.pid(), 1);

    // Only the echo of the side being measured polls: the other, which would
    // spin on a CPU of the run meanwhile, is stopped (on a virtual machine a
    // busy neighbouring CPU slows a path by half).
    kill(plain, SIGSTOP);
    const auto kernel = Results("kernel kind", moruk::tevo::test::RunInEtcTevoView(view, [] {
                                    return KindRun(QK_TRANS_POSIX_TCP);
                                }));
    const auto user = Results("user-space kind", moruk::tevo::test::RunInEtcTevoView(view, [] {
                                  const std::string e = qk_test::StartStackPort(kNear);
                                  if (!e.empty()) {
                                      fprintf(stderr, "port: %s\n", e.c_str());
                                      return 1;
                                  }
                                  return KindRun(QK_TRANS_PELK_TCP);
                              }));
    kill(plain, SIGCONT);
    kill(echo.pid(), SIGSTOP);
    const auto bare = Results("bare stack", moruk::tevo::test::RunInEtcTevoView(view, [] {
                                  const std::string e = qk_test::StartStackPort(kNear);
                                  if (!e.empty()) {
                                      fprintf(stderr, "port: %s\n", e.c_str());
                                      return 1;
                                  }
                                  return BareRun();
                              }));
    kill(echo.pid(), SIGCONT);
    (void)echo.Stop();
    kill(plain, SIGTERM);
    waitpid(plain, nullptr, 0);

    auto get = [](const std::map<std::string, double>& m, const std::string& k) {
        const auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second;
    };
    printf("%-28s %14s %14s %14s %12s\n", "", "kernel kind", "user-space", "bare stack", "user/bare");
    for (uint32_t size : kSizes)
        for (const char* q : {"p50", "p99", "p999"}) {
            const std::string k = "rtt" + std::to_string(size) + "." + q;
            const double u = get(user, k), b = get(bare, k);
            printf("round trip %-6u %-4s (us) %14.2f %14.2f %14.2f %12.2f\n", size, q, get(kernel, k), u, b,
                   b > 0 ? u / b : 0.0);
        }
    const double ur = get(user, "rate64"), br = get(bare, "rate64");
    printf("%-28s %14.0f %14.0f %14.0f %12.2f\n", "messages/s, 64 outstanding", get(kernel, "rate64"), ur, br,
           br > 0 ? ur / br : 0.0);
    const double ub = get(user, "bw1m"), bb = get(bare, "bw1m");
    printf("%-28s %14.1f %14.1f %14.1f %12.2f\n", "1 MiB bandwidth (MB/s)", get(kernel, "bw1m"), ub, bb,
           bb > 0 ? ub / bb : 0.0);
    const double rate = br > 0 ? ur / br : 0.0, bw = bb > 0 ? ub / bb : 0.0;
    auto met = [](bool m) { return m ? "met" : "not met"; };
    printf("\nuser-space kind / bare stack with the fair echo: 44 B rate at 64 outstanding %.2f (goal >= 0.8, %s), "
           "1 MiB bandwidth %.2f (goal >= 0.8, %s)\n",
           rate, met(rate >= 0.8), bw, met(bw >= 0.8));
    return kernel.empty() || user.empty() || bare.empty() ? 1 : 0;
}
