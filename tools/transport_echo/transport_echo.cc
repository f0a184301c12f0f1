// The echo peer over the transport's public entry points.
#include "transport_echo/transport_echo.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <thread>
#include <vector>

#include "network/transport/spine/transport.h"
#include "network/transport/spine/internal.h"
#include "network/transport/tcp/tcp_path.h"

namespace moruk::tevo::tools {
namespace {

// Kept from the receive until the answer's send completes; then the message
// goes back to the transport.
struct Pending {
    uint64_t conn;
    uint16_t worker;
    struct iovec iov[2];
    BufVectorT msg;
};

// Answers a full channel refused, per worker thread, sent again in order
// after the next poll.
thread_local std::deque<Pending*> t_backlog;
// Answers sent whose completion has not come yet; they complete on the
// sending worker's thread.
thread_local int t_inflight = 0;

bool TrySend(Pending* p) {
    const uint8_t rsq = p->iov[0].iov_len > 0 ? *static_cast<const uint8_t*>(p->iov[0].iov_base) : 0;
    Mode mode{0, 0, rsq};
    int sent = 0;
    const int ret = SendMessage(p->conn, p->worker, &p->msg, 1, &mode, p, &sent);
    if (ret == 0 && sent == 1) {
        ++t_inflight;
        return true;
    }
    // Only a full queue is worth waiting for; anything else drops the answer.
    if (ret == QK_ERR_FC_LIMIT || ret == -1742) return false;
    ReturnMem(&p->msg);
    delete p;
    return true;
}

void FlushBacklog() {
    while (!t_backlog.empty() && TrySend(t_backlog.front())) t_backlog.pop_front();
}

void OnSent(uint64_t, void* send_ctx, uint32_t) {
    auto* p = static_cast<Pending*>(send_ctx);
    if (p == nullptr) return;
    --t_inflight;
    ReturnMem(&p->msg);
    delete p;
}

void OnRecv(uint64_t conn, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) {
        auto* p = new Pending{};
        p->conn = conn;
        p->worker = worker;
        p->msg.iov_num = msgs[i].iov_num < 2 ? msgs[i].iov_num : 2;
        for (int k = 0; k < p->msg.iov_num; ++k) p->iov[k] = msgs[i].iov[k];
        p->msg.iov = p->iov;
        if (!t_backlog.empty() || !TrySend(p)) t_backlog.push_back(p);
    }
}

int OnConn(uint64_t, void*, int, void*) { return 0; }

}  // namespace

int EchoKindByName(const char* name) {
    if (strcmp(name, "tcp") == 0) return QK_TRANS_POSIX_TCP;
    if (strcmp(name, "rc") == 0) return QK_TRANS_RC;
    if (strcmp(name, "xrc") == 0) return QK_TRANS_XRC;
    return -1;
}

bool ParseEchoArgs(int argc, char** argv, EchoOptions* o) {
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--cross-comm") == 0) {
            o->cross_comm = true;
        } else if (strcmp(argv[i], "--xrc-domain") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            o->xrc_domain_file = argv[++i];
        } else {
            return false;
        }
    }
    const int left = argc - i;
    if (left != 3 && left != 4) return false;
    const int kind = left == 4 ? EchoKindByName(argv[i + 3]) : QK_TRANS_POSIX_TCP;
    if (kind < 0) return false;
    o->addr = argv[i];
    o->port = static_cast<uint16_t>(atoi(argv[i + 1]));
    o->workers = static_cast<uint16_t>(atoi(argv[i + 2]));
    o->kind = static_cast<uint8_t>(kind);
    return true;
}

int RunEcho(const EchoOptions& o, std::atomic<bool>* stop, void (*on_ready)(const uint16_t* ports, int n)) {
    InitOptions io{};
    io.worker_num = static_cast<uint8_t>(o.workers);
    io.domain_num = 1;
    io.domains[0] = {0, 0, QK_SERVICE_SERVER, o.io_depth};
    io.transport = static_cast<uint8_t>(1u << o.kind);
    io.ip_addr_num = 1;
    inet_pton(AF_INET, o.addr.c_str(), io.ip_addr[0]);
    uint32_t mask = QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR;
    const bool rdma = o.kind == QK_TRANS_RC || o.kind == QK_TRANS_XRC;
    if (rdma) {
        // Every receive request of an RDMA kind holds a data buffer: small
        // ones keep the pools within the region below.
        io.raw_len = o.raw_len;
        io.tx_cq_depth = io.rx_cq_depth = 4096;
        mask |= QK_OPT_RAW_LEN | QK_OPT_TX_CQ_DEPTH | QK_OPT_RX_CQ_DEPTH;
    }
    if (o.cross_comm) mask |= QK_OPT_TCP_CROSS_COMM;
    io.xrcd_file = o.xrc_domain_file.c_str();
    mask |= QK_OPT_XRCD_FILE;
    int ret = QkInit(&io, mask);
    if (ret != 0) return ret;
    const uint64_t size = uint64_t{256} << 20;
    void* mem = aligned_alloc(4096, size);
    // Faulted in now: a first touch inside a receive would stall the peer.
    if (mem != nullptr) memset(mem, 0, size);
    const int mr = mem != nullptr ? RegisterMems(mem, size) : -1;
    RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv);
    RegisterConnectionRxContext(0, QK_ALL_WORKERS, reinterpret_cast<void*>(1));
    RegisterSendCallback(0, OnSent);
    std::vector<uint16_t> ports(o.workers, 0);
    std::vector<std::thread> threads;
    std::atomic<bool> up_failed{false};
    int up = 0;
    for (uint16_t w = 0; w < o.workers; ++w) {
        threads.emplace_back([&, w] {
            WorkerInitOptions wo{QK_SERVICE_SERVER};
            if (QkWorkerInit(w, &wo) != 0) {
                up_failed = true;
                __atomic_fetch_add(&up, 1, __ATOMIC_ACQ_REL);
                return;
            }
            const TcpWrkPriv_t* p = tcp_wrk_priv(&get_qk_ctx()->workers[w], QK_TRANS_POSIX_TCP);
            ports[w] = p != nullptr ? p->listen_port : 0;
            __atomic_fetch_add(&up, 1, __ATOMIC_ACQ_REL);
            while (!stop->load(std::memory_order_acquire)) {
                PollCompletion(w, QK_SERVICE_SERVER, 0, 64);
                FlushBacklog();
            }
            // Answers still in flight complete (or fail with their closed
            // channel) within a few polls; their messages go back then.
            for (int i = 0; i < 20000 && t_inflight > 0; ++i) {
                PollCompletion(w, QK_SERVICE_SERVER, 0, 64);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            for (Pending* p : t_backlog) {
                ReturnMem(&p->msg);
                delete p;
            }
            t_backlog.clear();
            QkWorkerExit(w);
        });
        // One at a time: worker w takes the w-th free port.
        while (__atomic_load_n(&up, __ATOMIC_ACQUIRE) <= w) std::this_thread::yield();
    }
    EntityAddrT addr{};
    inet_pton(AF_INET, o.addr.c_str(), &addr.ip);
    addr.port = htons(o.port);
    ret = mr < 0 ? mr : up_failed ? QK_ERR_WORKER_START : StartServer(&addr, o.workers, OnConn, nullptr);
    if (ret == 0 && on_ready != nullptr) on_ready(ports.data(), static_cast<int>(ports.size()));
    if (ret != 0) stop->store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    QkExit();
    free(mem);
    return ret;
}

}  // namespace moruk::tevo::tools
