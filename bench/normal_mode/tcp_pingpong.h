// The physical floor of one data-path append: a kernel TCP ping-pong between
// this process and echo processes (tevo-tcp-pingpong, tcp_pingpong_server.cc)
// on the data address. Each round sends `request` bytes on every connection
// at once and waits for `reply` bytes from each, so with two servers it is a
// round trip replicated to two servers in parallel. Blocking reads, or with
// `busy` a non-blocking poll loop on both ends (as the data path polls).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pingpong {

// Sent once after connecting: what each round carries.
struct Setup {
    uint32_t request = 0;
    uint32_t reply = 0;
    uint32_t busy = 0;
};

inline bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// On a non-blocking socket this spins until the bytes are there.
inline bool RecvAll(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    bool ok = false;
};

// `rounds` rounds against the servers at ip:ports (after a tenth as many
// unmeasured ones); ok false when a connection failed.
inline Figures Run(const std::string& ip, const std::vector<int>& ports, Setup setup, int rounds) {
    Figures f;
    std::vector<int> fds;
    auto close_all = [&] {
        for (int fd : fds) ::close(fd);
    };
    for (int port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        fds.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close_all();
            return f;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (!SendAll(fd, reinterpret_cast<const char*>(&setup), sizeof(setup))) {
            close_all();
            return f;
        }
        if (setup.busy != 0) {
            const int flags = ::fcntl(fd, F_GETFL, 0);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    if (fds.size() != ports.size() || fds.empty()) {
        close_all();
        return f;
    }
    std::vector<char> out(setup.request, 'a'), in(setup.reply);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(rounds));
    const int warm = std::max(1, rounds / 10);
    for (int i = 0; i < warm + rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int fd : fds)
            if (!SendAll(fd, out.data(), out.size())) {
                close_all();
                return f;
            }
        for (int fd : fds)
            if (!RecvAll(fd, in.data(), in.size())) {
                close_all();
                return f;
            }
        if (i >= warm)
            lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close_all();
    std::sort(lat.begin(), lat.end());
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    f.ok = true;
    return f;
}

}  // namespace pingpong
