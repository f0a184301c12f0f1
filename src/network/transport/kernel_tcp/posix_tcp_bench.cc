// Kernel TCP transport against plain kernel sockets, two processes on
// dummy0 (run it under test/netns-run): round trips (p50/p99/p99.9) at 44 B,
// 4 KiB and 16 KiB, message rates with 1..256 outstanding and send batches
// of 1 and 64, bandwidth at 1 MiB and at the largest message one buffer
// chunk holds, the idle PollCompletion cost and latency statistics on
// against off. The baseline, measured in the same run, is the fastest plain
// socket program of its kind: non-blocking sockets with TCP_NODELAY and busy
// polling, a 4-byte length before each message's bytes, each frame written
// with one send, reads as large as the bytes there allow, an echo answering
// each complete frame with one send, and the transport's number of messages
// in flight on every row. The summary line gives each goal's ratio against
// it and whether it is met. Both sides pin their one worker.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/kernel_tcp/one_worker_options.h"
#include "network/transport/tcp/tcp_bench_util.h"
#include "network/transport/spine/transport.h"

extern char** environ;

namespace {

using namespace qk_bench;
Rx& g_rx = TheRx();

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kCtrlPort = 7200;
constexpr uint16_t kPlainPort = 7201;
constexpr uint64_t kMem = uint64_t{512} << 20;
constexpr uint32_t kChunkMax = 4194304 - 128;  // rounded up to 64 already; below the chunk less 88

void NoDelayNonBlocking(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The baseline's echo (tcp_bench_util.h): large reads, one send per frame.
[[noreturn]] void PlainEchoChild(int lfd) {
    Pin(0, 2);
    const int fd = accept(lfd, nullptr, nullptr);
    NoDelayNonBlocking(fd);
    FramedEcho(fd, kChunkMax);
}

// The baseline's client, the plain socket program written to be fast: each
// frame's length and bytes lie together and go out in one send, every read
// takes as much as has arrived and counts the frames it completed, and a
// send the socket takes only part of goes on between reads (several large
// frames in flight never block on each other).
struct Plain {
    int fd = -1;
    std::vector<char> out = std::vector<char>(4 + size_t{kChunkMax}, 'd');
    FrameReader in{kChunkMax};
    uint64_t got = 0;

    [[noreturn]] static void Broken() {
        fprintf(stderr, "baseline connection failed\n");
        exit(1);
    }
    size_t Frame(uint32_t len) {
        memcpy(out.data(), &len, 4);
        return 4 + size_t{len};
    }
    void Send(uint32_t len) {
        if (!WriteAll(fd, out.data(), Frame(len))) Broken();
    }
    // One read: how many frames it completed.
    uint64_t ReadSome() {
        const ssize_t r = recv(fd, in.Room(), in.RoomSize(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        if (r <= 0) Broken();
        in.Filled(static_cast<size_t>(r));
        const uint64_t k = in.TakeAll();
        if (in.bad()) Broken();
        got += k;
        return k;
    }
    // Reads until at least one frame is complete: how many were.
    uint64_t RecvSome() {
        for (;;)
            if (const uint64_t k = ReadSome()) return k;
    }
    // n frames of `len` bytes there and back with at most `outstanding` in
    // flight: MB/s one way.
    double Move(uint32_t len, int n, int outstanding) {
        const size_t bytes = Frame(len);
        const uint64_t t = NowNs(), base = got;
        int started = 0;
        size_t off = bytes;  // nothing being written
        while (got < base + uint64_t(n)) {
            if (off == bytes && started < n && uint64_t(started) - (got - base) < uint64_t(outstanding)) {
                off = 0;
                ++started;
            }
            if (off < bytes) {
                const ssize_t w = send(fd, out.data() + off, bytes - off, MSG_NOSIGNAL);
                if (w > 0) off += static_cast<size_t>(w);
                else if (w == 0 || (errno != EAGAIN && errno != EINTR)) Broken();
            }
            ReadSome();
        }
        return double(len) * n / (double(NowNs() - t) / 1e9) / 1e6;
    }
};

// ---------------------------------------------------------------------------
// The transport.

pid_t SpawnEcho() {
    const std::string p = std::to_string(kCtrlPort);
    char* argv[] = {const_cast<char*>(TEVO_TRANSPORT_ECHO_PATH), const_cast<char*>(kAddr), const_cast<char*>(p.c_str()),
                    const_cast<char*>("1"), nullptr};
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr && strncmp(line, "ready", 5) != 0) {
    }
    PinWorkers(pid, 1);
    return pid;  // stdin's write end stays open until the process ends
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    ReadAllowedCpus();
    // The baseline's echo is forked before any thread exists.
    const int lfd = ListenTcp(kAddr, kPlainPort);
    if (lfd < 0) {
        fprintf(stderr, "no %s here: run under test/netns-run\n", kAddr);
        return 1;
    }
    const pid_t plain_pid = fork();
    if (plain_pid == 0) PlainEchoChild(lfd);
    close(lfd);
    Plain plain;
    plain.fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = TcpAddr(kAddr, kPlainPort);
    if (connect(plain.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return 1;
    NoDelayNonBlocking(plain.fd);

    const pid_t echo_pid = SpawnEcho();
    SetNetLogLevels(QK_LOG_ERROR);
    InitOptions o = OneWorkerKernelTcpOptions(kAddr, 1024);
    if (QkInit(&o, kOneWorkerOptionMask) != 0) return 1;
    Pin(0, 0);  // after the control thread started, which stays unpinned
    Qk qk;
    if (!StartClient(&qk, aligned_alloc(4096, kMem), kMem, kChunkMax, kAddr, kCtrlPort, QK_TRANS_POSIX_TCP)) return 1;
    for (int i = 0; i < 5000000 && qk.Send(44, 1) == 0; ++i) qk.Poll();
    while (g_rx.got == 0) qk.Poll();

    // Only the side being measured polls: the other side's echo, which would
    // spin on a CPU of the run meanwhile, is stopped (on a virtual machine a
    // busy neighbouring CPU slows a path by half).
    auto alone = [](pid_t other, auto run) {
        kill(other, SIGSTOP);
        const auto r = run();
        kill(other, SIGCONT);
        return r;
    };
    auto qk_rtt = [&](uint32_t size, int n) { return alone(plain_pid, [&] { return qk.RoundTrips(size, n); }); };
    auto plain_rtt = [&](uint32_t size, int n) {
        std::vector<uint64_t> v;
        for (int i = 0; i < n; ++i) {
            const uint64_t t = NowNs();
            plain.Send(size);
            plain.RecvSome();
            v.push_back(NowNs() - t);
        }
        return Percentiles(v);
    };
    auto plain_rtt_alone = [&](uint32_t size, int n) { return alone(echo_pid, [&] { return plain_rtt(size, n); }); };
    printf("%-34s %10s %10s %10s\n", "round trip (us)", "p50", "p99", "p99.9");
    double qk44 = 0, plain44 = 0;
    for (uint32_t size : {44u, 4096u, 16384u}) {
        const Stats q = qk_rtt(size, 20000), p = plain_rtt_alone(size, 20000);
        if (size == 44) qk44 = q.p50, plain44 = p.p50;
        printf("transport %-24u %10.2f %10.2f %10.2f\n", size, q.p50, q.p99, q.p999);
        printf("raw socket %-23u %10.2f %10.2f %10.2f\n", size, p.p50, p.p99, p.p999);
    }

    auto qk_wait = [&]() { return qk.PollSome(); };
    printf("\n%-34s %14s\n", "messages/s (44 B)", "rate");
    double qk64 = 0, plain64 = 0;
    for (int out : {1, 8, 64, 256}) {
        for (int batch : {1, 64}) {
            const double r =
                alone(plain_pid, [&] { return Rate(out, [&](int n) { return qk.Send(44, n); }, qk_wait, batch); });
            if (out == 64 && batch == 1) qk64 = r;
            printf("transport outstanding %-3d batch %-3d %14.0f\n", out, batch, r);
        }
        const double p = alone(echo_pid, [&] {
            return Rate(out, [&](int n) {
                for (int i = 0; i < n; ++i) plain.Send(44);
                return n;
            }, [&]() { return plain.ReadSome(); }, 1);
        });
        if (out == 64) plain64 = p;
        printf("raw socket outstanding %-3d batch 1  %14.0f\n", out, p);
    }

    // Bandwidth in the steady state: the first gigabytes of a connection carry
    // the congestion control's start-up (on loopback, reordered segments and
    // their retransmissions), which would swamp a short run. Each side first
    // moves 2 GiB unmeasured, then 4 GiB measured; 4 messages outstanding on
    // each.
    printf("\n%-34s %14s\n", "bandwidth (MB/s, one way)", "rate");
    constexpr int kInFlight = 4;
    double qk1m = 0, plain1m = 0, qk4m = 0, plain4m = 0;
    for (uint32_t size : {1048576u, kChunkMax}) {
        const int n = static_cast<int>((uint64_t{4} << 30) / size);
        const double q = alone(plain_pid, [&] {
            qk.Move(size, n / 2, kInFlight);
            return qk.Move(size, n, kInFlight);
        });
        const double p = alone(echo_pid, [&] {
            plain.Move(size, n / 2, kInFlight);
            return plain.Move(size, n, kInFlight);
        });
        if (size == 1048576u) qk1m = q, plain1m = p;
        else qk4m = q, plain4m = p;
        printf("transport %-24u %14.1f\nraw socket %-23u %14.1f\n", size, q, size, p);
    }

    const double idle_ns = alone(plain_pid, [&] {
        const uint64_t t = NowNs();
        for (int i = 0; i < 1000000; ++i) qk.Poll();
        return double(NowNs() - t) / 1e6;
    });
    printf("\nidle PollCompletion: %.1f ns\n", idle_ns);
    SetOptions so{};
    so.latency_stat = 1;
    QkSet(&so, QK_SET_LATENCY_STAT);
    const Stats on = qk_rtt(44, 20000);
    so.latency_stat = 0;
    QkSet(&so, QK_SET_LATENCY_STAT);
    const Stats off = qk_rtt(44, 20000);
    printf("44 B p50 latency statistics on %.2f us, off %.2f us\n", on.p50, off.p50);

    // The goals, each against the raw socket of the same run.
    const double p50 = qk44 / plain44, rate = qk64 / plain64, bw4m = qk4m / plain4m;
    const bool goals[] = {p50 <= 1.2, rate >= 0.9, bw4m >= 0.9};
    auto met = [](bool m) { return m ? "met" : "not met"; };
    printf("\ntransport / raw socket: 44 B p50 %.2fx (goal <= 1.2x, %s), 44 B rate at 64 outstanding %.2f "
           "(goal >= 0.9, %s), 4 MiB bandwidth %.2f (goal >= 0.9, %s); 1 MiB bandwidth %.2f; goals met %d of 3\n",
           p50, met(goals[0]), rate, met(goals[1]), bw4m, met(goals[2]), qk1m / plain1m,
           int(goals[0]) + int(goals[1]) + int(goals[2]));
    CloseConnection(qk.conn);
    QkWorkerExit(0);
    QkExit();
    close(plain.fd);
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    waitpid(plain_pid, nullptr, 0);
    return 0;
}
