// What the TCP kinds' benchmarks share: the clock, the CPUs the run may use
// and pinning onto them, percentiles, the message-rate loop, the baselines'
// frames and their echo, and the transport client of one worker.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/transport.h"

namespace qk_bench {

inline uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The CPUs the bench was started on (taskset), in order: cpu n below is the
// n-th of them, so a run confined to some cores never pins onto others.
inline std::vector<int>& AllowedCpus() {
    static std::vector<int> cpus;
    return cpus;
}
inline void ReadAllowedCpus() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof(all), &all) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) AllowedCpus().push_back(c);
    if (AllowedCpus().empty()) AllowedCpus().push_back(0);
}
inline int AllowedCpu(int n) { return AllowedCpus()[static_cast<size_t>(n) % AllowedCpus().size()]; }

inline void Pin(pid_t pid, int cpu) {
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(AllowedCpu(cpu), &s);
    sched_setaffinity(pid, sizeof(s), &s);
}

// Back onto every CPU of the run: a thread or process made from the calling
// thread afterwards inherits that set, not one pinned CPU.
inline void PinAll(pid_t pid) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : AllowedCpus()) CPU_SET(c, &s);
    sched_setaffinity(pid, sizeof(s), &s);
}

// Nanoseconds per round trip of one cache line between the run's CPUs a and
// b (a thread on each hands it back and forth), i.e. what handing a message
// from one poller to the other costs. On a virtual machine it follows where
// the host put the two virtual CPUs, which can change while a run goes on.
// The calling thread is left on every CPU of the run.
inline double LineRoundTripNs(int a, int b, int rounds = 20000) {
    alignas(64) std::atomic<int> flag{0};
    std::thread peer([&] {
        Pin(0, b);
        for (int i = 0; i < rounds; ++i) {
            while (flag.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            flag.store(2 * i + 2, std::memory_order_release);
        }
    });
    Pin(0, a);
    const uint64_t t0 = NowNs();
    for (int i = 0; i < rounds; ++i) {
        flag.store(2 * i + 1, std::memory_order_release);
        while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
        }
    }
    const uint64_t t1 = NowNs();
    peer.join();
    PinAll(0);
    return double(t1 - t0) / rounds;
}

// Pins every thread of a process but the transport's control thread, which
// wakes every few milliseconds and would otherwise preempt the polling worker.
inline void PinWorkers(pid_t pid, int cpu) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char comm[32] = "";
        if (FILE* f = fopen((dir + "/" + e->d_name + "/comm").c_str(), "r")) {
            if (fgets(comm, sizeof(comm), f) == nullptr) comm[0] = 0;
            fclose(f);
        }
        if (strncmp(comm, "qk_ctrl", 7) != 0) Pin(static_cast<pid_t>(atoi(e->d_name)), cpu);
    }
    closedir(d);
}

struct Stats {
    double p50, p99, p999;
};
inline Stats Percentiles(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * v.size()))] / 1000.0; };
    return {at(0.5), at(0.99), at(0.999)};
}

// Messages per second with `outstanding` in flight, sent in batches of at
// most `batch`: send(n) gives how many it sent, wait_one() how many came
// back.
template <class Send, class Wait>
double Rate(int outstanding, Send send, Wait wait_one, int batch, uint64_t total = 40000) {
    uint64_t sent = 0, done = 0, inflight = 0;
    const uint64_t t0 = NowNs();
    while (done < total) {
        while (inflight < static_cast<uint64_t>(outstanding) && sent < total) {
            const int want = static_cast<int>(std::min<uint64_t>({uint64_t(batch), outstanding - inflight, total - sent}));
            const int n = send(want);
            if (n <= 0) break;
            sent += n;
            inflight += n;
        }
        const uint64_t d = wait_one();
        done += d;
        inflight -= d;
    }
    return total * 1e9 / double(NowNs() - t0);
}

inline sockaddr_in TcpAddr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A plain kernel listener on ip:port (address reuse on, backlog 4), or -1.
inline int ListenTcp(const char* ip, uint16_t port) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) return -1;
    const sockaddr_in a = TcpAddr(ip, port);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(lfd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 4) != 0) {
        close(lfd);
        return -1;
    }
    return lfd;
}

// Plain kernel sockets: a whole write, busy (one send unless the socket
// takes part of it).
inline bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The baselines' frames: a 4-byte length, then the bytes (at most max_len).
// What arrives goes into one buffer of room for 16 of the largest frames,
// each read as large as that room allows, and the complete frames are taken
// where they lie: no read of a header alone, no copy out. A frame taken
// stays in place until released (an echo sends from it). A short leftover
// goes back to the front, so that small frames stay in the first cache
// lines; a long one only when its frame would not fit.
class FrameReader {
  public:
    explicit FrameReader(uint32_t max_len) : max_len_(max_len), buf_(16 * (size_t{max_len} + 4)) {}
    char* Room() { return buf_.data() + end_; }
    // The first byte taken and not yet released.
    const char* Held() const { return buf_.data() + held_; }
    void Release(size_t n) { held_ += n; }
    size_t RoomSize() const { return buf_.size() - end_; }
    void Filled(size_t n) { end_ += n; }
    // The next complete frame (its length and bytes), or false when none is
    // whole yet or a length is above the bound (bad()).
    bool Take(const char** frame, size_t* frame_bytes) {
        const size_t have = end_ - start_;
        uint32_t len = 0;
        if (have >= 4) {
            memcpy(&len, buf_.data() + start_, 4);
            if (len > max_len_) {
                bad_ = true;
                return false;
            }
            if (have >= 4 + size_t{len}) {
                *frame = buf_.data() + start_;
                *frame_bytes = 4 + size_t{len};
                start_ += 4 + size_t{len};
                return true;
            }
        }
        const size_t kept = end_ - held_;
        if (kept == 0) {
            held_ = start_ = end_ = 0;
        } else if (held_ > 0 && (kept <= 4096 || start_ + 4 + size_t{max_len_} > buf_.size())) {
            memmove(buf_.data(), buf_.data() + held_, kept);
            start_ -= held_;
            held_ = 0;
            end_ = kept;
        }
        return false;
    }
    // Takes every complete frame: how many.
    uint64_t TakeAll() {
        const char* f;
        size_t n;
        uint64_t k = 0;
        while (Take(&f, &n)) {
            Release(n);
            ++k;
        }
        return k;
    }
    bool bad() const { return bad_; }

  private:
    uint32_t max_len_;
    std::vector<char> buf_;
    size_t held_ = 0, start_ = 0, end_ = 0;
    bool bad_ = false;
};

// The baselines' echo on an accepted non-blocking connection, written to be
// fast: every read as large as the bytes there allow, each complete frame
// answered with one send of its length and bytes as they lie, and reads
// going on while the socket takes a large answer only in parts, until the
// peer ends. It spins on recv: waiting on epoll between reads measured no
// faster.
[[noreturn]] inline void FramedEcho(int fd, uint32_t max_len) {
    FrameReader in(max_len);
    size_t left = 0;  // of the frame being answered, from in.Held()
    for (;;) {
        if (left == 0) {
            const char* f;
            size_t n;
            if (in.Take(&f, &n)) left = n;
            else if (in.bad()) _exit(0);
        }
        if (left > 0) {
            const ssize_t w = send(fd, in.Held(), left, MSG_NOSIGNAL);
            if (w > 0) {
                in.Release(static_cast<size_t>(w));
                left -= static_cast<size_t>(w);
                if (left == 0) continue;  // the next frame may be whole already
            } else if (w == 0 || (errno != EAGAIN && errno != EINTR)) {
                _exit(0);
            }
        }
        if (in.RoomSize() == 0) continue;
        const ssize_t r = recv(fd, in.Room(), in.RoomSize(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) _exit(0);
        in.Filled(static_cast<size_t>(r));
    }
}

// The transport's side: one client worker, its messages counted and given
// back as they come.
struct Rx {
    uint64_t got = 0;
};
inline Rx& TheRx() {
    static Rx rx;
    return rx;
}
inline void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) ReturnMem(&msgs[i]);
    TheRx().got += static_cast<uint64_t>(count);
}
inline void OnSent(uint64_t, void*, uint32_t) {}
inline int OnStatus(void*, uint64_t, int) { return 0; }

struct Qk {
    static constexpr uint32_t kMeta = 8;
    uint64_t conn = 0;
    char* meta = nullptr;
    std::vector<char> data;
    uint32_t next = 0;
    // One message of `size` bytes in all (meta and data); batches of n.
    int Send(uint32_t size, int n) {
        struct iovec iov[64][2];
        BufVectorT m[64];
        for (int i = 0; i < n; ++i) {
            char* block = meta + (next++ % 1024) * get_qk_ctx()->meta_block;
            iov[i][0] = {block, kMeta};
            iov[i][1] = {data.data(), size > kMeta ? size - kMeta : 0};
            m[i] = {iov[i], size > kMeta ? 2 : 1};
        }
        Mode mode{0, 0, 0};
        int sent = 0;
        SendMessage(conn, 0, m, n, &mode, nullptr, &sent);
        return sent;
    }
    void Poll() { PollCompletion(0, QK_SERVICE_CLIENT, 0, 64); }
    // One poll; how many messages came back in it.
    uint64_t PollSome() {
        const uint64_t before = TheRx().got;
        Poll();
        return TheRx().got - before;
    }
    // n round trips of `size` bytes, one at a time.
    Stats RoundTrips(uint32_t size, int n) {
        std::vector<uint64_t> v;
        for (int i = 0; i < n; ++i) {
            const uint64_t want = TheRx().got + 1, t = NowNs();
            while (Send(size, 1) == 0) Poll();
            while (TheRx().got < want) Poll();
            v.push_back(NowNs() - t);
        }
        return Percentiles(v);
    }
    // n messages of `size` there and back with at most `outstanding` in
    // flight: MB/s one way.
    double Move(uint32_t size, int n, int outstanding) {
        const uint64_t t = NowNs(), want = TheRx().got + n;
        int sent = 0;
        while (TheRx().got < want) {
            if (sent < n && sent - int(TheRx().got - (want - n)) < outstanding) sent += Send(size, 1);
            Poll();
        }
        return double(size) * n / (double(NowNs() - t) / 1e9) / 1e6;
    }
};

// After QkInit: `mem` registered, the callbacks, worker 0 as a client on
// this thread, the client's meta blocks and data_len bytes of data, and its
// connection to addr:port on `kind`. False when a step failed.
inline bool StartClient(Qk* qk, void* mem, uint64_t mem_size, uint32_t data_len, const char* addr, uint16_t port,
                        uint8_t kind) {
    memset(mem, 0, mem_size);  // faulted in, as a baseline's buffer is
    if (RegisterMems(mem, mem_size) < 0) return false;
    RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv);
    RegisterConnectionRxContext(0, QK_ALL_WORKERS, &TheRx());
    RegisterSendCallback(0, OnSent);
    WorkerInitOptions wo{QK_SERVICE_CLIENT};
    if (QkWorkerInit(0, &wo) != 0) return false;
    const size_t meta_bytes = size_t{1024} * get_qk_ctx()->meta_block;
    qk->meta = static_cast<char*>(aligned_alloc(4096, meta_bytes));
    memset(qk->meta, 0, meta_bytes);
    qk->data.assign(data_len, 'd');
    EntityAddrT ea{};
    inet_pton(AF_INET, addr, &ea.ip);
    ea.port = htons(port);
    ConnOptions co{0, static_cast<uint16_t>(1u << kind)};
    qk->conn = OpenConnection(&ea, &co, OnStatus, nullptr);
    return qk->conn != 0;
}

}  // namespace qk_bench
