// tevo-tcp-pingpong ADDR: the echo end of the kernel TCP ping-pong
// (tcp_pingpong.h). Listens on ADDR (an IPv4 address, port chosen by the
// kernel), prints "ready PORT", and serves every connection on a thread of
// its own: after the connection's setup, each request of its size is
// answered with a reply of its size. Ends when its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tcp_pingpong.h"

namespace {

// Requests above this are refused: the bench sends one append's size.
constexpr uint32_t kMaxMessage = 16u << 20;

void Serve(int fd) {
    pingpong::Setup setup;
    if (!pingpong::RecvAll(fd, reinterpret_cast<char*>(&setup), sizeof(setup)) ||
        setup.request == 0 || setup.request > kMaxMessage || setup.reply > kMaxMessage) {
        ::close(fd);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (setup.busy != 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    std::vector<char> in(setup.request), out(setup.reply, 'r');
    while (pingpong::RecvAll(fd, in.data(), in.size()) && pingpong::SendAll(fd, out.data(), out.size())) {
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tevo-tcp-pingpong ADDR\n");
        return 2;
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (lfd < 0 || ::inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 ||
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 16) != 0) {
        std::fprintf(stderr, "tevo-tcp-pingpong: cannot listen on %s\n", argv[1]);
        return 1;
    }
    socklen_t len = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("ready %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    std::thread([] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();
    for (;;) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(Serve, fd).detach();
    }
}
