// The protocol client and server end to end against the raw transport, two
// processes on dummy0 (run it under test/netns-run), one worker each: echo
// requests per second and p50/p99 round trips at 44 B (a header alone),
// 4 KiB and 64 KiB of data with 1, 8, 32 and 64 outstanding. The protocol path
// (ProtocolClient -> tevo-net-echo-server) runs with checksums off, on the
// header and on header and data ("full"). The baseline, measured in the same
// run: the transport itself (SendMessage of the same bytes) against the
// transport echo peer (tevo-transport-echo). Goal: with checksums off and 64
// outstanding the protocol path reaches at least 0.8 x the baseline's rate.
// Each path runs three times, alternating (the checksum modes in an order
// shifted each round); the best rate of each point counts.
// The two polling threads are pinned one CPU each (the bench's worker on the
// first CPU of the run, the peer's worker on the second; control threads and
// the peer's idle threads share the third), as in the transport's own bench.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/buffer/ioslice.h"
#include "common/crc/crc32c.h"
#include "common/log/logger.h"
#include "fixtures/ready_peer.h"
#include "network/mempool/proxy_pool.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/spine/internal.h"
#include "network/transport/kernel_tcp/one_worker_options.h"
#include "network/transport/tcp/tcp_bench_util.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {
namespace {

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kRawPort = 7430;
constexpr uint16_t kServerPort = 7431;
constexpr uint32_t kHeader = sizeof(InnerMsg);
constexpr uint64_t kRawMem = uint64_t{256} << 20;
const std::vector<uint32_t> kSizes = {0, 4096, 65536};  // data bytes after the 44-byte header
// 32 is a kernel TCP channel's limit: beyond it the client's posts wait for its retry.
const std::vector<int> kOutstanding = {1, 8, 32, 64};

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Result {
    double rate = 0;  // requests per second
    double p50_us = 0;
    double p99_us = 0;
    uint64_t reposts = 0;  // the client's re-posts of refused requests (after its retry interval)
};

// Round trips are recorded by request index; one sender, one poller.
struct Clock {
    std::vector<uint64_t> sent_at;
    std::vector<uint64_t> rtt;
    uint64_t done = 0;
    void Reset(size_t n) {
        sent_at.assign(n, 0);
        rtt.clear();
        rtt.reserve(n);
        done = 0;
    }
    void Done(size_t i) {
        rtt.push_back(NowNs() - sent_at[i]);
        ++done;
    }
};
Clock g_clock;

// Keeps `outstanding` requests in flight until `total` came back.
template <class Send, class Poll>
Result Measure(uint64_t total, int outstanding, Send send, Poll poll) {
    g_clock.Reset(total);
    uint64_t sent = 0;
    const uint64_t t0 = NowNs();
    while (g_clock.done < total) {
        while (sent - g_clock.done < static_cast<uint64_t>(outstanding) && sent < total) {
            g_clock.sent_at[sent] = NowNs();
            if (!send(sent)) break;
            ++sent;
        }
        poll();
    }
    Result r;
    r.rate = double(total) * 1e9 / double(NowNs() - t0);
    std::sort(g_clock.rtt.begin(), g_clock.rtt.end());
    r.p50_us = g_clock.rtt[g_clock.rtt.size() / 2] / 1000.0;
    r.p99_us = g_clock.rtt[std::min(g_clock.rtt.size() - 1, g_clock.rtt.size() * 99 / 100)] / 1000.0;
    return r;
}

uint64_t Total(uint32_t size) { return size >= 65536 ? 5000 : 20000; }

// Requests before a size's rows.
uint64_t Warmup(uint32_t size) { return size >= 65536 ? 5000 : 2000; }

// The layer's buffer region (twice the kernel TCP memory with the high
// priority channel: 512 MiB) is fresh in each run on both sides; its first
// touches (about 1 ms per MiB on this machine) fell into the 32 and 64
// outstanding rows, where both pollers waited on each other's faults, while
// the raw baseline and its peer fault their regions in before they start.
// Both sides of the protocol path fault theirs in before the warm-up too
// (populated in place: the transport keeps its allocator's headers there).
void PrefaultLayerRegion() {
    const mempool::ProxyPool* pool = mempool::ProxyPool::Get();
    madvise(pool->region_base(), static_cast<size_t>(pool->pool_size()), MADV_POPULATE_WRITE);
}

// Rounds per path: 3, or the count the command line names (1 under an
// instruction counter, whose counts no busy moment changes).
int g_rounds = 3;

// Only the rows of this data size, when the command line names one (its
// printed size, header included); every size otherwise.
int64_t g_only_size = -1;
std::vector<uint32_t> Sizes() {
    std::vector<uint32_t> v;
    for (uint32_t s : kSizes)
        if (g_only_size < 0 || g_only_size == int64_t{s} + kHeader) v.push_back(s);
    return v;
}

// Without pinning a busy poller shares its CPU whenever one more thread
// becomes runnable. Pinned, a run still follows what a hand-off between the
// two pollers' CPUs costs: on this kind of virtual machine a cache line goes
// between two virtual CPUs in about 70 ns or in about 340 ns, as the host
// places them, and the placement changes within seconds. So each path's run
// measures the three pairs first and puts the pollers on the cheapest one.
bool g_pin = true;

struct Placement {
    int poller = 0, peer = 1, rest = 2;  // indexes into the run's CPUs
    double pair_ns[3] = {0, 0, 0};       // line round trips: CPUs 0-1, 0-2, 1-2
};
std::vector<std::string> g_placements;  // one line per path run, printed last

// Before a peer is spawned and before the transport starts its control
// thread: both inherit the calling thread's CPU set, which must be the whole
// run's, not the one CPU the poller keeps. With three CPUs or more, the pair
// whose line round trip is the shortest takes the two pollers.
Placement Unpin(const std::string& what) {
    Placement p;
    if (!g_pin) return p;
    qk_bench::PinAll(0);
    if (qk_bench::AllowedCpus().size() < 3) return p;
    const int pairs[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}};
    int best = 0;
    for (int i = 0; i < 3; ++i) {
        p.pair_ns[i] = qk_bench::LineRoundTripNs(pairs[i][0], pairs[i][1]);
        if (p.pair_ns[i] < p.pair_ns[best]) best = i;
    }
    p.poller = pairs[best][0];
    p.peer = pairs[best][1];
    p.rest = pairs[best][2];
    char line[256];
    snprintf(line, sizeof(line), "%-22s pollers on CPUs %d and %d, the rest on %d; line round trips %d-%d %.0f ns, %d-%d %.0f ns, %d-%d %.0f ns",
             what.c_str(), qk_bench::AllowedCpu(p.poller), qk_bench::AllowedCpu(p.peer), qk_bench::AllowedCpu(p.rest),
             qk_bench::AllowedCpu(0), qk_bench::AllowedCpu(1), p.pair_ns[0], qk_bench::AllowedCpu(0),
             qk_bench::AllowedCpu(2), p.pair_ns[1], qk_bench::AllowedCpu(1), qk_bench::AllowedCpu(2), p.pair_ns[2]);
    g_placements.push_back(line);
    return p;
}

// This thread (the bench's worker) on the poller's CPU; the peer's threads
// but its control thread on the peer's, its main thread (which only waits
// for the end) on the rest.
void PinPollers(const Placement& p, pid_t peer) {
    if (!g_pin) return;
    qk_bench::Pin(0, p.poller);
    qk_bench::PinWorkers(peer, p.peer);
    qk_bench::Pin(peer, p.rest);
}

std::string Key(uint32_t size, int outstanding) { return std::to_string(size) + "/" + std::to_string(outstanding); }

// The order of a round's protocol runs (after its transport run), shifted by
// one each round, so that over three rounds each checksum mode runs once in
// each position: the first protocol run after the transport's may measure
// lower than the same mode later in the round, and with a fixed order that
// fell on one mode's rows only. "--order header,full,off" (or fewer modes, to
// run those only) names a fixed order instead; with "--rotate" as well that
// one is shifted too.
std::vector<std::string> g_order = {"off", "header", "full"};
bool g_rotate = true;
// "--each": every run's rates too, not only the best of the rounds.
bool g_each = false;
std::vector<std::string> g_each_lines;

void KeepEach(int round, const std::string& path, const std::map<std::string, Result>& run) {
    if (!g_each) return;
    for (uint32_t size : Sizes())
        for (int outstanding : kOutstanding) {
            const auto it = run.find(Key(size, outstanding));
            if (it == run.end()) continue;
            char line[128];
            snprintf(line, sizeof(line), "each round %d %-12s %-8u %6d %12.0f", round + 1, path.c_str(), size + kHeader,
                     outstanding, it->second.rate);
            g_each_lines.push_back(line);
        }
}

std::vector<std::string> RoundOrder(int round) {
    std::vector<std::string> v = g_order;
    if (g_rotate && !v.empty()) std::rotate(v.begin(), v.begin() + round % static_cast<int>(v.size()), v.end());
    return v;
}

bool ParseOrder(const std::string& text) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        v.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != "off" && v[i] != "header" && v[i] != "full") return false;
        if (std::find(v.begin(), v.begin() + i, v[i]) != v.begin() + i) return false;
    }
    g_order = v;
    return true;
}

bool Runs(const std::string& crc) { return std::find(g_order.begin(), g_order.end(), crc) != g_order.end(); }

// Per point, the result with the highest rate.
void KeepBest(const std::map<std::string, Result>& run, std::map<std::string, Result>* best) {
    for (const auto& [k, r] : run)
        if (best->count(k) == 0 || r.rate > (*best)[k].rate) (*best)[k] = r;
}

// --- the baseline: the transport alone (its own entry points, ::)

struct Raw {
    uint64_t conn = 0;
    char* meta = nullptr;
    std::vector<char> data;
};
Raw g_raw;
constexpr uint32_t kRawSlots = 1024;

// The echo peer answers to the sub-queue named by the first meta byte (0);
// the request index rides in bytes 8..15.
void RawRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) {
        uint64_t index = 0;
        std::memcpy(&index, static_cast<const char*>(msgs[i].iov[0].iov_base) + 8, sizeof(index));
        g_clock.Done(index);
        ::ReturnMem(&msgs[i]);
    }
}
void RawSent(uint64_t, void*, uint32_t) {}
int RawStatus(void*, uint64_t, int) { return 0; }

bool RawSend(uint64_t index, uint32_t size) {
    char* block = g_raw.meta + (index % kRawSlots) * get_qk_ctx()->meta_block;
    std::memset(block, 0, kHeader);
    std::memcpy(block + 8, &index, sizeof(index));
    iovec iov[2] = {{block, kHeader}, {g_raw.data.data(), size}};
    BufVectorT m{iov, size > 0 ? 2 : 1};
    Mode mode{0, 0, 0};
    int sent = 0;
    ::SendMessage(g_raw.conn, 0, &m, 1, &mode, nullptr, &sent);
    return sent == 1;
}
void RawPoll() { ::PollCompletion(0, QK_SERVICE_CLIENT, 0, 64); }

// The transport echo peer lives for one raw run only: its worker polls all
// the time, and left running through the protocol rows it would take one of
// their CPUs (it did: the protocol path ran beside three busy pollers, the
// transport beside two). 1 when the peer did not come up.
int RunRaw(std::map<std::string, Result>* out, const std::string& what) {
    const Placement place = Unpin(what);
    test::ReadyPeer echo({TEVO_TRANSPORT_ECHO_PATH, kAddr, std::to_string(kRawPort), "1"});
    if (echo.ready().rfind("ready", 0) != 0) return 1;
    InitOptions o = OneWorkerKernelTcpOptions(kAddr, 1024);
    ::SetNetLogLevels(QK_LOG_ERROR);
    if (::QkInit(&o, kOneWorkerOptionMask) != 0) return 2;
    void* mem = aligned_alloc(4096, kRawMem);
    std::memset(mem, 0, kRawMem);
    ::RegisterMems(mem, kRawMem);
    ::RegisterReceiveCallback(0, QK_ALL_WORKERS, RawRecv);
    ::RegisterConnectionRxContext(0, QK_ALL_WORKERS, &g_raw);
    ::RegisterSendCallback(0, RawSent);
    WorkerInitOptions wo{QK_SERVICE_CLIENT};
    ::QkWorkerInit(0, &wo);
    PinPollers(place, echo.pid());
    const size_t meta_bytes = size_t{kRawSlots} * get_qk_ctx()->meta_block;
    g_raw.meta = static_cast<char*>(aligned_alloc(4096, meta_bytes));
    std::memset(g_raw.meta, 0, meta_bytes);
    g_raw.data.assign(65536, 'd');
    EntityAddrT ea{};
    inet_pton(AF_INET, kAddr, &ea.ip);
    ea.port = htons(kRawPort);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    g_raw.conn = ::OpenConnection(&ea, &co, RawStatus, nullptr);
    // Until the channels are up.
    g_clock.Reset(1);
    for (int i = 0; i < 5000000 && !RawSend(0, 0); ++i) RawPoll();
    while (g_clock.done == 0) RawPoll();
    for (uint32_t size : Sizes()) {
        Measure(Warmup(size), 8, [&](uint64_t i) { return RawSend(i, size); }, RawPoll);
        for (int outstanding : kOutstanding)
            (*out)[Key(size, outstanding)] =
                Measure(Total(size), outstanding, [&](uint64_t i) { return RawSend(i, size); }, RawPoll);
    }
    ::CloseConnection(g_raw.conn);
    ::QkWorkerExit(0);
    ::QkExit();
    free(g_raw.meta);
    free(mem);
    return echo.Stop() == 0 ? 0 : 2;
}

// --- the protocol path

class TimingDispatcher : public Dispatcher {
public:
    bool MsgCanDispatch(int type) override { return type == 2; }
    using Dispatcher::MsgDispatch;
    void MsgDispatch(Controller* cntl, const iovec*, void* ctx) override {
        if (cntl->error_code != 0) {
            fprintf(stderr, "request failed: %d\n", cntl->error_code);
            std::exit(1);
        }
        g_clock.Done(reinterpret_cast<uintptr_t>(ctx));
    }
};

InitNetOption LayerOptions(const std::string& crc) {
    InitNetOption o = KernelTcpOptions(kAddr, crc, QK_SERVICE_CLIENT);
    o.conn_timeout_s = 10;
    return o;
}

bool RunProtocol(const std::string& crc, std::map<std::string, Result>* out, const std::string& what) {
    const Placement place = Unpin(what);
    test::ReadyPeer server(
        {TEVO_NET_ECHO_SERVER_PATH, kAddr, std::to_string(kServerPort), "--crc", crc, "--prefault"});
    if (server.ready().rfind("ready", 0) != 0) return false;
    if (!GlobalInit(LayerOptions(crc)).ok()) return false;
    PrefaultLayerRegion();
    const int32_t sq = GetTlsSubQueueId();
    if (!ThreadLocalInit({sq, {QK_SERVICE_CLIENT}}).ok()) return false;
    PinPollers(place, server.pid());
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new TimingDispatcher());
    {
        ProtocolClient client(sq);
        IoChannelOption co{"DEDICATED", "kernel-tcp", ""};
        if (!client.Open(std::string(kAddr) + ":" + std::to_string(kServerPort), co).ok()) return false;
        auto poll = [&] {
            PollCompletion(static_cast<uint16_t>(sq), QK_SERVICE_CLIENT, 0, 64);
            PollCompletion(static_cast<uint16_t>(sq), QK_SERVICE_CLIENT, 1, 64);
        };
        alignas(8) uint8_t head[kHeader];
        auto send = [&](uint64_t i, const common::IOSlice& data) {
            iovec v{head, sizeof(head)};
            WritableMessage<InnerMsg> m(&v);
            m->SetType(1);
            return client.Send(0, 0, v, data, reinterpret_cast<void*>(i)).ok();
        };
        for (uint32_t size : Sizes()) {
            // One data slice in registered buffers, shared by every request.
            common::IOSlice data;
            if (size > 0) data.append(std::string(size, 'd'));
            Measure(Warmup(size), 8, [&](uint64_t i) { return send(i, data); }, poll);
            for (int outstanding : kOutstanding) {
                const uint64_t before = client.send_retry_;
                Result r = Measure(Total(size), outstanding, [&](uint64_t i) { return send(i, data); }, poll);
                r.reposts = client.send_retry_ - before;
                (*out)[Key(size, outstanding)] = r;
            }
        }
        client.Close();
        for (int i = 0; i < 1000; ++i) poll();
    }
    ProtocolClient::ClearPool();
    DispatcherQueue::GetDispatcherQueue()->Clear();
    ThreadLocalClear();
    GlobalClear();
    return server.Stop() == 0;
}

}  // namespace
}  // namespace moruk::tevo::network

int main(int argc, char** argv) {
    using namespace moruk::tevo;
    using namespace moruk::tevo::network;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool ok = true;
    bool order_named = false, rotate_named = false;
    while (ok && !args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--unpinned") {
            g_pin = false;
        } else if (args[0] == "--rotate") {
            rotate_named = true;
        } else if (args[0] == "--each") {
            g_each = true;
        } else if (args[0] == "--order" && args.size() >= 2) {
            ok = ParseOrder(args[1]);
            order_named = true;
            args.erase(args.begin());
        } else {
            ok = false;
        }
        args.erase(args.begin());
    }
    g_rotate = !order_named || rotate_named;
    ok = ok && args.size() <= 2;
    if (ok && !args.empty()) {
        g_rounds = atoi(args[0].c_str());
        ok = g_rounds >= 1 && g_rounds <= 100;
    }
    if (ok && args.size() == 2) {
        g_only_size = atoll(args[1].c_str());
        ok = !Sizes().empty();
    }
    if (!ok) {
        fprintf(stderr,
                "usage: %s [--unpinned] [--order off,header,full: any order, or fewer] [--rotate] [--each]\n"
                "          [ROUNDS 1..100, default 3 [SIZE 44, 4140 or 65580, default all]]\n",
                argv[0]);
        return 2;
    }
    qk_bench::ReadAllowedCpus();
    // The table goes to the real standard output; the log core's console sink
    // writes to descriptor 1, which from here on is standard error.
    FILE* out = fdopen(dup(1), "w");
    if (out == nullptr || dup2(2, 1) < 0) return 1;
    Logger::SetCoreSeverityLvl(severity::error);
    common::crc32_init();
    // The machine is shared: each path runs g_rounds times, alternating, and
    // keeps its best rate per point, so that a busy moment in one path's run
    // does not decide the ratio.
    std::map<std::string, Result> raw;
    std::map<std::string, std::map<std::string, Result>> proto;
    for (int round = 0; round < g_rounds; ++round) {
        std::map<std::string, Result> r;
        const std::string round_name = "round " + std::to_string(round + 1) + " ";
        if (const int e = RunRaw(&r, round_name + "transport"); e != 0) {
            fprintf(stderr, e == 1 ? "no transport echo peer: run under test/netns-run\n"
                                   : "the transport did not start or stop: run under test/netns-run\n");
            return 1;
        }
        KeepBest(r, &raw);
        KeepEach(round, "transport", r);
        for (const std::string& crc : RoundOrder(round)) {
            std::map<std::string, Result> p;
            if (!RunProtocol(crc, &p, round_name + "crc " + crc)) {
                fprintf(stderr, "protocol run with checksums %s failed\n", crc.c_str());
                return 1;
            }
            KeepBest(p, &proto[crc]);
            KeepEach(round, "crc " + crc, p);
        }
    }
    fprintf(out, "%-22s %-8s %6s %12s %9s %9s %7s %8s\n", "path", "size", "out", "req/s", "p50 us", "p99 us", "ratio",
            "reposts");
    for (uint32_t size : Sizes()) {
        for (int outstanding : kOutstanding) {
            const std::string k = Key(size, outstanding);
            const Result& b = raw[k];
            fprintf(out, "%-22s %-8u %6d %12.0f %9.2f %9.2f %7s\n", "transport", size + kHeader, outstanding, b.rate,
                   b.p50_us, b.p99_us, "1.00");
            for (const char* crc : {"off", "header", "full"}) {
                if (!Runs(crc)) continue;
                const Result& r = proto[crc][k];
                char ratio[16];
                snprintf(ratio, sizeof(ratio), "%.2f", r.rate / b.rate);
                fprintf(out, "%-22s %-8u %6d %12.0f %9.2f %9.2f %7s %8llu\n", (std::string("protocol crc ") + crc).c_str(),
                       size + kHeader, outstanding, r.rate, r.p50_us, r.p99_us, ratio,
                       static_cast<unsigned long long>(r.reposts));
            }
        }
    }
    if (Runs("off")) {
        fprintf(out, "\nchecksums off, 64 outstanding, rate ratio to the transport (goal >= 0.8):");
        for (uint32_t size : Sizes()) {
            const double r = proto["off"][Key(size, 64)].rate / raw[Key(size, 64)].rate;
            fprintf(out, " %u B %.2f %s", size + kHeader, r, r >= 0.8 ? "met" : "NOT met");
        }
        fprintf(out, "\n");
    }
    if (!g_pin)
        fprintf(out, "not pinned\n");
    else if (g_placements.empty())
        fprintf(out, "pinned: the bench's worker on CPU %d, the peer's worker on CPU %d, the other threads on CPU %d\n",
                qk_bench::AllowedCpu(0), qk_bench::AllowedCpu(1), qk_bench::AllowedCpu(2));
    for (const std::string& line : g_placements) fprintf(out, "%s\n", line.c_str());
    fprintf(out, "protocol runs of each round after its transport run:");
    for (const std::string& crc : g_order) fprintf(out, " %s", crc.c_str());
    fprintf(out, "%s\n", g_rotate ? ", shifted by one each round" : "");
    for (const std::string& line : g_each_lines) fprintf(out, "%s\n", line.c_str());
    return 0;
}
