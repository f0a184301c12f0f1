// Test fixture (no gtest): the socket layer's "posix" implementation with
// what the user-space kind asks of a stack and "posix" lacks (whether a
// socket is connected, a device's link, scatter reads), registered as
// "posix-pelk", and an error it reports once on a socket of the test's
// choice.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>

#include <cstdint>

#include "utcp/sock.h"

namespace qk_test {

struct PelkPosixImpl {
    // The next group poll reports EPOLLERR | EPOLLHUP on this socket alone.
    static inline sock* inject_err = nullptr;

    static int Poll(sock_group* g, int maxevents, sock_event* events) {
        if (inject_err != nullptr && maxevents > 0) {
            events[0].events = EPOLLERR | EPOLLHUP;
            events[0].data = reinterpret_cast<uintptr_t>(inject_err);
            inject_err = nullptr;
            return 1;
        }
        return g_posix_net_impl.group_impl_poll(g, maxevents, events);
    }
    // Connected once the kernel knows the peer.
    static int Connected(sock* s) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        return getpeername(s->fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? 1 : 0;
    }
    static int LinkUp(uint32_t) { return 1; }
    static ssize_t Readv(sock* s, const struct iovec* iov, int n) { return ::readv(s->fd, iov, n); }

    // Registers the implementation once; its name for pelk_set_sock_impl_name.
    static const char* Name() {
        static net_impl impl = [] {
            net_impl i = g_posix_net_impl;
            i.name = "posix-pelk";
            i.group_impl_poll = Poll;
            i.is_connected = Connected;
            i.check_port_link_status = LinkUp;
            if (i.readv == nullptr) i.readv = Readv;
            i.next = nullptr;
            return i;
        }();
        static const bool registered = [] {
            net_impl_register(&impl);
            return true;
        }();
        (void)registered;
        return impl.name;
    }
};

}  // namespace qk_test
