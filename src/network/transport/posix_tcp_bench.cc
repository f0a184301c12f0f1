// Kernel TCP transport against plain kernel sockets, two processes on
// dummy0 (run it under test/netns-run): round trips (p50/p99/p99.9) at 44 B,
// 4 KiB and 16 KiB, message rates with 1..256 outstanding and send batches
// of 1 and 64, bandwidth at 1 MiB and at the largest message one buffer
// chunk holds, the idle PollCompletion cost and latency statistics on
// against off. The baseline, measured in the same run: non-blocking sockets
// with TCP_NODELAY and busy polling, one frame header per message, the same
// sizes. Both sides pin their one worker.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/one_worker_options.h"
#include "network/transport/tcp_bench_util.h"
#include "network/transport/transport.h"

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

// The baseline's echo: frames of a 4-byte length and the bytes, answered whole.
[[noreturn]] void PlainEchoChild(int lfd) {
    Pin(0, 2);
    const int fd = accept(lfd, nullptr, nullptr);
    NoDelayNonBlocking(fd);
    FramedEcho(fd, kChunkMax);
}

struct Plain {
    int fd = -1;
    std::vector<char> buf;
    bool Send(uint32_t len) {
        return WriteAll(fd, reinterpret_cast<char*>(&len), 4) && WriteAll(fd, buf.data(), len);
    }
    bool Recv() {
        uint32_t len;
        return ReadAll(fd, reinterpret_cast<char*>(&len), 4) && ReadAll(fd, buf.data(), len);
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
    plain.buf.resize(kChunkMax + 16);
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

    auto qk_rtt = [&](uint32_t size, int n) { return qk.RoundTrips(size, n); };
    auto plain_rtt = [&](uint32_t size, int n) {
        std::vector<uint64_t> v;
        for (int i = 0; i < n; ++i) {
            const uint64_t t = NowNs();
            plain.Send(size);
            plain.Recv();
            v.push_back(NowNs() - t);
        }
        return Percentiles(v);
    };
    printf("%-34s %10s %10s %10s\n", "round trip (us)", "p50", "p99", "p99.9");
    double qk44 = 0, plain44 = 0;
    for (uint32_t size : {44u, 4096u, 16384u}) {
        const Stats q = qk_rtt(size, 20000), p = plain_rtt(size, 20000);
        if (size == 44) qk44 = q.p50, plain44 = p.p50;
        printf("transport %-24u %10.2f %10.2f %10.2f\n", size, q.p50, q.p99, q.p999);
        printf("baseline  %-24u %10.2f %10.2f %10.2f\n", size, p.p50, p.p99, p.p999);
    }

    auto qk_wait = [&]() { return qk.PollSome(); };
    printf("\n%-34s %14s\n", "messages/s (44 B)", "rate");
    double qk64 = 0, plain64 = 0;
    for (int out : {1, 8, 64, 256}) {
        for (int batch : {1, 64}) {
            const double r = Rate(out, [&](int n) { return qk.Send(44, n); }, qk_wait, batch);
            if (out == 64 && batch == 1) qk64 = r;
            printf("transport outstanding %-3d batch %-3d %14.0f\n", out, batch, r);
        }
        const double p = Rate(out, [&](int n) {
            for (int i = 0; i < n; ++i) plain.Send(44);
            return n;
        }, [&]() { return plain.Recv() ? uint64_t{1} : uint64_t{0}; }, 1);
        if (out == 64) plain64 = p;
        printf("baseline  outstanding %-3d           %14.0f\n", out, p);
    }

    // Bandwidth in the steady state: the first gigabytes of a connection carry
    // the congestion control's start-up (on loopback, reordered segments and
    // their retransmissions), which would swamp a short run. Each side first
    // moves 2 GiB unmeasured, then 4 GiB measured; 4 messages outstanding on
    // the transport, which copies nothing, against the baseline's one.
    printf("\n%-34s %14s\n", "bandwidth (MB/s, one way)", "rate");
    double qk1m = 0, plain1m = 0;
    auto qk_move = [&](uint32_t size, int n) { return qk.Move(size, n, 4); };
    auto plain_move = [&](uint32_t size, int n) {
        const uint64_t t = NowNs();
        for (int i = 0; i < n; ++i) {
            plain.Send(size);
            plain.Recv();
        }
        return double(size) * n / (double(NowNs() - t) / 1e9) / 1e6;
    };
    for (uint32_t size : {1048576u, kChunkMax}) {
        const int n = static_cast<int>((uint64_t{4} << 30) / size);
        qk_move(size, n / 2);
        const double q = qk_move(size, n);
        plain_move(size, n / 2);
        const double p = plain_move(size, n);
        if (size == 1048576u) qk1m = q, plain1m = p;
        printf("transport %-24u %14.1f\nbaseline  %-24u %14.1f\n", size, q, size, p);
    }

    const uint64_t t = NowNs();
    for (int i = 0; i < 1000000; ++i) qk.Poll();
    printf("\nidle PollCompletion: %.1f ns\n", double(NowNs() - t) / 1e6);
    SetOptions so{};
    so.latency_stat = 1;
    QkSet(&so, QK_SET_LATENCY_STAT);
    const Stats on = qk_rtt(44, 20000);
    so.latency_stat = 0;
    QkSet(&so, QK_SET_LATENCY_STAT);
    const Stats off = qk_rtt(44, 20000);
    printf("44 B p50 latency statistics on %.2f us, off %.2f us\n", on.p50, off.p50);

    printf("\n44 B p50 ratio %.2f (goal <= 1.5)\nrate at 64 outstanding ratio %.2f (goal >= 0.7)\n"
           "1 MiB bandwidth ratio %.2f (goal >= 0.8)\n",
           qk44 / plain44, qk64 / plain64, qk1m / plain1m);
    CloseConnection(qk.conn);
    QkWorkerExit(0);
    QkExit();
    close(plain.fd);
    kill(echo_pid, SIGTERM);
    waitpid(echo_pid, nullptr, 0);
    waitpid(plain_pid, nullptr, 0);
    return 0;
}
