// The echo service and raw-socket helpers of the RPC tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "brpc/controller.h"
#include "brpc/details/socket.h"
#include "brpc/server.h"
#include "bthread/bthread.h"
#include "echo.pb.h"

namespace rpctest {

class EchoServiceImpl : public tevorpctest::EchoService {
public:
    explicit EchoServiceImpl(int port = 0) : port(port) {}
    void Echo(google::protobuf::RpcController* base, const tevorpctest::EchoRequest* req,
              tevorpctest::EchoResponse* resp, google::protobuf::Closure* done) override {
        brpc::ClosureGuard guard(done);
        auto* cntl = static_cast<brpc::Controller*>(base);
        calls.fetch_add(1);
        last_log_id.store(cntl->log_id());
        last_has_log_id.store(cntl->has_log_id());
        if (req->sleep_ms() > 0) bthread_usleep(static_cast<uint64_t>(req->sleep_ms()) * 1000);
        if (req->fail()) {
            cntl->SetFailed("failed on purpose");
            return;
        }
        if (req->close()) {
            cntl->CloseConnection("dropped on purpose");
            return;
        }
        resp->set_message(req->message());
        if (port != 0) resp->set_port(port);
        cntl->response_attachment().append(cntl->request_attachment());
        if (req->response_bytes() > 0) {
            cntl->response_attachment().append(
                std::string(static_cast<size_t>(req->response_bytes()), 'r'));
        }
        if (req->later()) {
            google::protobuf::Closure* d = guard.release();
            std::thread([d] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                d->Run();
            }).detach();
        }
    }
    int port;
    std::atomic<int> calls{0};
    std::atomic<uint64_t> last_log_id{0};
    std::atomic<bool> last_has_log_id{false};
};

// A loopback socket bound to a free port and not listening: connecting to
// it is refused. Returns the fd; *ep gets its address.
inline int BindLoopback(butil::EndPoint* ep) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *ep = butil::EndPoint(a.sin_addr, ntohs(a.sin_port));
    return fd;
}

// One synchronous Echo of `message` through ch.
inline void EchoOnce(google::protobuf::RpcChannel* ch, brpc::Controller* cntl,
                     const std::string& message, tevorpctest::EchoResponse* resp) {
    tevorpctest::EchoService_Stub stub(ch);
    tevorpctest::EchoRequest req;
    req.set_message(message);
    stub.Echo(cntl, &req, resp, nullptr);
}

// A client connection whose peer (*peer) never reads, so that written bytes
// pile up once the kernel buffer is full.
inline brpc::details::SocketPtr UnreadConnection(int* peer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return nullptr;
    *peer = fds[1];
    return brpc::details::Socket::Create(fds[0], brpc::details::Socket::kClient, {});
}

// receive_buffer > 0: the connection's receive buffer, set before the
// handshake, so that what it does not read backs up at the peer soon.
inline int RawConnect(const butil::EndPoint& ep, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ep.ip;
    a.sin_port = htons(static_cast<uint16_t>(ep.port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until n bytes, EOF or 5 s of silence; returns what came.
inline std::string ReadUpTo(int fd, size_t n, bool* eof = nullptr) {
    std::string out;
    if (eof) *eof = false;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[65536];
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (r <= 0) {
            if (eof) *eof = true;
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace rpctest
