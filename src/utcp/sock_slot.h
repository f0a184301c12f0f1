// The socket-table slot and the listener record, with the fields the TCP
// input path reads: a listener's bound address (its key in the listener
// table), the slot's registered event mask and the accept queue. The socket
// calls complete both records.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct stream_ring;
struct listen_ctx;
struct epoll_obj;
struct tcp_stream;

// Slot types.
constexpr int32_t UTCP_SOCK_FREE = 0;
constexpr int32_t UTCP_SOCK_STREAM = 1;
constexpr int32_t UTCP_SOCK_LISTENER = 3;
constexpr int32_t UTCP_SOCK_EPOLL = 4;

// Option bits of a slot.
constexpr uint32_t UTCP_SOCK_OPT_NONBLOCK = 0x1;
constexpr uint32_t UTCP_SOCK_OPT_BOUND = 0x2;
constexpr uint32_t UTCP_SOCK_OPT_ZEROCOPY = 0x4;

struct sock_slot {
    int32_t id;
    int32_t type;
    uint32_t opts;
    // A listener's or connecting socket's bound address, an accepted
    // socket's peer; network byte order.
    sockaddr_in saddr;
    union {
        tcp_stream* stream;
        listen_ctx* listener;
        epoll_obj* ep;
        void* object;
    };
    int32_t epoll_id;
    // The registered mask (0: not registered); bit 31 is edge-triggered.
    uint32_t epoll;
    uint32_t events;
    uint64_t ep_data;
};

struct listen_ctx {
    int32_t socket_id;
    sock_slot* socket;
    int32_t backlog;
    // New connections, filled by the input path (single producer).
    stream_ring* acceptq;
};
