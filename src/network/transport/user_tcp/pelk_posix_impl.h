// Test fixture (no gtest): the socket layer's "posix" implementation with
// what the user-space kind asks of a stack and "posix" lacks (whether a
// socket is connected, a device's link, scatter reads, a release callback
// it only records), registered as "posix-pelk", an error it reports once on
// a socket of the test's choice, the DPDK lcore id of the last close, and a
// scripted answer to whether a context still holds sockets.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>

#include <rte_lcore.h>

#include <cstdint>

#include "utcp/sock/sock.h"

namespace qk_test {

// A copy of `base` named `name` with `edit` applied, registered with the
// socket layer on the first call (once per edit: each lambda is its own
// type); its name.
template <class Edit>
const char* RegisteredCopy(const net_impl& base, const char* name, Edit edit) {
    static net_impl impl = [&] {
        net_impl i = base;
        i.name = name;
        i.next = nullptr;
        edit(i);
        return i;
    }();
    static const bool registered = [] {
        net_impl_register(&impl);
        return true;
    }();
    (void)registered;
    return impl.name;
}

struct PelkPosixImpl {
    // The next group poll reports EPOLLERR | EPOLLHUP on this socket alone,
    // inject_err_times events of it (as a stack may report a socket more
    // than once in a batch).
    static inline sock* inject_err = nullptr;
    static inline int inject_err_times = 1;

    // The injected events, or the poll of `base`.
    static int PollOf(const net_impl& base, sock_group* g, int maxevents, sock_event* events) {
        if (inject_err != nullptr && maxevents > 0) {
            int n = 0;
            for (; n < inject_err_times && n < maxevents; ++n) {
                events[n].events = EPOLLERR | EPOLLHUP;
                events[n].data = reinterpret_cast<uintptr_t>(inject_err);
            }
            inject_err = nullptr;
            inject_err_times = 1;
            return n;
        }
        return base.group_impl_poll(g, maxevents, events);
    }
    static int Poll(sock_group* g, int maxevents, sock_event* events) {
        return PollOf(g_posix_net_impl, g, maxevents, events);
    }
    // Connected once the kernel knows the peer.
    static int Connected(sock* s) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        return getpeername(s->fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? 1 : 0;
    }
    static int LinkUp(uint32_t) { return 1; }
    static ssize_t Readv(sock* s, const struct iovec* iov, int n) { return ::readv(s->fd, iov, n); }

    // The last callback installed, on which socket, with which argument.
    static inline sock* cb_sock = nullptr;
    static inline sock_cb_fn cb = nullptr;
    static inline void* cb_arg = nullptr;
    static int SetCb(sock* s, uint64_t, uint64_t, sock_cb_fn fn, void* arg) {
        cb_sock = s;
        cb = fn;
        cb_arg = arg;
        return 0;
    }
    // The thread's lcore id during the last close of a socket.
    static inline unsigned close_lcore = LCORE_ID_ANY;
    static int Close(sock* s) {
        close_lcore = rte_lcore_id();
        return g_posix_net_impl.close(s);
    }

    // Stack turns and context destroys seen; while held_turns is not
    // negative, the context reports sockets held until that many more turns
    // ran (-1: the check answers -1, as "posix", which cannot tell). Each
    // turn calls on_turn when set (a test clock's step).
    static inline long turns = 0;
    static inline int destroys = 0;
    static inline long held_turns = -1;
    static inline void (*on_turn)() = nullptr;
    static int RunStack(mctx* ctx) {
        ++turns;
        if (held_turns > 0) --held_turns;
        if (on_turn != nullptr) on_turn();
        return g_posix_net_impl.run_stack(ctx);
    }
    static int HeldSockets(mctx*) {
        if (held_turns < 0) return -1;
        return held_turns > 0 ? 1 : 0;
    }
    static void DestroyCtx(mctx*) { ++destroys; }

    // Registers the implementation once; its name for pelk_set_sock_impl_name.
    static const char* Name() {
        return RegisteredCopy(g_posix_net_impl, "posix-pelk", [](net_impl& i) {
            i.group_impl_poll = Poll;
            i.is_connected = Connected;
            i.check_port_link_status = LinkUp;
            if (i.readv == nullptr) i.readv = Readv;
            i.set_cb = SetCb;
            i.close = Close;
            i.run_stack = RunStack;
            i.check_res_leak = HeldSockets;
            i.destroy_ctx = DestroyCtx;
        });
    }
};

// The stack's own "jxtcp" with PelkPosixImpl's injected events, registered
// as "jxtcp-err".
struct PelkJxtcpErrImpl {
    static int Poll(sock_group* g, int maxevents, sock_event* events) {
        return PelkPosixImpl::PollOf(g_jxtcp_net_impl, g, maxevents, events);
    }
    static const char* Name() {
        return RegisteredCopy(g_jxtcp_net_impl, "jxtcp-err", [](net_impl& i) { i.group_impl_poll = Poll; });
    }
};

}  // namespace qk_test
