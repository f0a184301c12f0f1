// The kernel TCP kind: data channels over ordinary non-blocking kernel
// sockets. Per worker one listening socket (first free port of
// 65408..65535) and one epoll set per domain; connects bound to a device
// address after a link and route check; the two pollers; and the life of a
// TCP channel both TCP kinds share (creation between peers, binding of
// accepted channels, close with re-creation, destruction, deferred free).
#pragma once

#include <cstdint>
#include <cstdio>

#include "network/transport/spine/internal.h"
#include "network/transport/tcp/tcp_path.h"

// What a TCP kind's record holds of its own; tcp_kind_record fills the
// slots from them (adapting the ones whose results the record does not
// take) and adds what both kinds share: receive returns, no memory
// registration, the channel choice.
struct tcp_kind_fns_t {
    uint8_t kind;
    decltype(qk_transport_t::post_send) post_send;
    int (*create_channel)(qk_ctx_t* ctx, uint32_t dev, qk_ep_t* ep, uint32_t domain, uint8_t is_main);
    int (*destroy_channel)(qk_ctx_t* ctx, qk_channel_t* ch);
    decltype(qk_transport_t::setup_msg) setup_msg;
    decltype(qk_transport_t::process_msg) process_msg;
    decltype(qk_transport_t::init_ctx) init_ctx;
    int (*exit_ctx)(qk_ctx_t* ctx);
    decltype(qk_transport_t::transfer_ch_state) transfer_ch_state;
    decltype(qk_transport_t::start_listen) start_listen;
    int (*destroy_sock_ctx)(qk_worker_t* worker);
};

template <const tcp_kind_fns_t& F>
qk_transport_t tcp_kind_record() {
    qk_transport_t t{};
    t.kind = F.kind;
    t.post_send = F.post_send;
    t.return_rx_wr = tcp_return_rx_wr;
    t.create_channel = [](qk_ctx_t* ctx, uint32_t dev, qk_ep_t* ep, uint32_t domain,
                          uint8_t is_main) -> qk_channel_t* {
        F.create_channel(ctx, dev, ep, domain, is_main);
        return nullptr;
    };
    t.destroy_channel = [](qk_ctx_t* ctx, qk_channel_t* ch) { F.destroy_channel(ctx, ch); };
    t.setup_msg = F.setup_msg;
    t.process_msg = F.process_msg;
    t.init_ctx = F.init_ctx;
    t.clean_ctx = [](qk_ctx_t* ctx) { F.exit_ctx(ctx); };
    t.reg_mr = [](qk_ctx_t*, qk_mr_t*) { return 0; };
    t.dereg_mr = [](qk_ctx_t*, qk_mr_t*) {};
    t.transfer_ch_state = F.transfer_ch_state;
    t.start_listen = F.start_listen;
    t.destroy_sock_ctx = [](qk_worker_t* w) { F.destroy_sock_ctx(w); };
    t.select_channel = tcp_select_channel;
    return t;
}

constexpr uint16_t QK_POSIX_PORT_FIRST = 65408;
constexpr uint32_t QK_POSIX_PORT_LAST = 65535;
constexpr int QK_POSIX_BACKLOG = 32;
constexpr int QK_POSIX_EPOLL_EVENTS = 128;
constexpr int QK_POSIX_SOCK_TIMEOUT_S = 10;
constexpr uint32_t QK_TCP_MSG_RING_SLOTS = 4096;
constexpr uint32_t QK_TCP_MSG_BURST = 64;
constexpr uint32_t QK_TCP_RECONNECT_MS = 1000;  // a re-creation waits this long after the connect
constexpr uint16_t QK_TCP_RECONNECT_MAX = 20;   // re-creations per lineage
constexpr uint16_t QK_TCP_RECONNECT_RUNS = 1000;  // poller runs before a delayed re-creation is looked at
// Accepted channels still waiting for their first frame, per worker. Beyond
// the bound the oldest one that may go (see posix_accept_room) makes room, or
// the new socket is closed.
constexpr uint32_t QK_POSIX_UNBOUND_MAX = 256;
// A waiting channel not expected (below) is closed after this long; an
// expected one waits while there is room.
constexpr uint32_t QK_POSIX_UNBOUND_TIMEOUT_MS = 10000;
// The waiting channels of one host, per worker, that are expected (kept while
// there is room): no more than a client's workers open, so a host whose one
// endpoint sent a load-balancer message cannot keep every waiting slot.
constexpr uint32_t QK_POSIX_EXPECTED_PER_HOST = 32;
constexpr uint64_t QK_POSIX_SWEEP_US = 100000;  // the waiting channels are looked at this often

// The kind's context record.
struct qk_posix_ctx_t {
    uint8_t dev_rr;  // rotating start of the device search
};

// The kind record (kind 3).
const qk_transport_t* get_posix_tcp_transport();

int PosixInitCtx(qk_ctx_t* ctx);
int PosixExitCtx(qk_ctx_t* ctx);
int PosixCreateSockCtx(qk_worker_t* worker, WorkerInitOptions* opts);
int PosixDestroySockCtx(qk_worker_t* worker);

// 1 when a local IPv4 interface carries the address (network order) and is
// up; its name (at most 128 bytes with the terminator) goes to `name`.
int posix_ip_is_up(uint32_t addr, char* name);
// 1 when a route of /proc/net/route for the address (network order) leaves
// through the interface, else 0.
int PosixGetRouteOutIf(const char* ifname, uint32_t addr);
// The same over a text in /proc/net/route's format (first line a heading).
int posix_route_out_if_stream(FILE* f, const char* ifname, uint32_t addr);

// Creates and connects one channel from local worker `local_wrk` to entry
// `r` of the peer's description; NULL when nothing was created.
qk_channel_t* PosixConnectChannel(qk_ctx_t* ctx, qk_dev_slot_t* dev, qk_ep_t* ep, uint16_t r, uint16_t local_wrk,
                                  uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main);
void PosixAcceptChannel(qk_ctx_t* ctx, qk_worker_t* worker, qk_tcp_channel_t* listen_ch, uint8_t domain);

// A connecting data channel's record as both kinds start it: INIT, of
// `kind` (its record and channel type), on the endpoint's domain and role,
// from `dev` on local worker w to the peer's worker `remote_wrk` after
// `reconnect_cnt` re-creations, the frame header read from its start.
void tcp_connect_ch_fill(qk_tcp_channel_t* ch, const qk_transport_t* kind, uint8_t ch_type, qk_ep_t* ep,
                         qk_dev_slot_t* dev, qk_worker_t* w, uint16_t local_wrk, uint16_t remote_wrk,
                         uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main);
// A kind's connect of one channel (PosixConnectChannel's signature).
typedef qk_channel_t* (*tcp_connect_fn)(qk_ctx_t* ctx, qk_dev_slot_t* dev, qk_ep_t* ep, uint16_t r, uint16_t local_wrk,
                                        uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main);
// Re-creation after a close, on the closing worker's thread: at most 20 per
// lineage (then the endpoint's keepalive check); at once 1000 ms after the
// connect, else from the worker's reconnect_list, which tcp_run_reconnects
// looks at every 1000 poller runs.
void tcp_recreate(qk_ctx_t* ctx, qk_tcp_channel_t* ch, TcpWrkPriv_t* priv, tcp_connect_fn connect);
void tcp_run_reconnects(qk_ctx_t* ctx, TcpWrkPriv_t* priv);
void tcp_free_reconnects(TcpWrkPriv_t* priv);
// The peer description a channel of this role connects to: the user-space
// ports for main channels to a user-space peer, else the kernel ports.
const qk_tcp_peer_t* tcp_peer_block(const qk_ep_t* ep, uint8_t is_main);
// What both kinds' create_channel do first: the endpoint's ctrl_port from
// its control socket; 0 failed, 1 a server (its channels come in through its
// listeners), 2 a client whose channels the kind creates now.
int tcp_create_channel_common(qk_ctx_t* ctx, qk_ep_t* ep);
// A local worker not yet active creates its channels once it is (checked at
// each deferred-free pass); 0 when the record could not be made.
typedef void (*tcp_each_create_fn)(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t local_wrk, uint8_t domain, uint8_t is_main);
int tcp_delay_create(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t local_wrk, uint8_t domain, uint8_t is_main,
                     tcp_each_create_fn each);
// Both kinds' create_channel: the common part, then every local worker's
// channels to the peer's serving workers through `each` (the dedicated
// endpoint's worker alone), deferred for workers not yet active.
int tcp_create_channel(qk_ctx_t* ctx, qk_ep_t* ep, uint32_t domain, uint8_t is_main, tcp_each_create_fn each);
// create_channel: 1 while the endpoint's channels are being created, 0 on failure.
int PosixCreateChannel(qk_ctx_t* ctx, uint32_t dev, qk_ep_t* ep, uint32_t domain, uint8_t is_main);
void PosixEachWrkCreateFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t local_wrk, uint8_t domain, uint8_t is_main);
// destroy_channel: 0, or -1741 without channel or worker.
int PosixDestroyChannel(qk_ctx_t* ctx, qk_channel_t* ch);
int PosixTtransferChState(qk_channel_t* ch, uint32_t event, uint64_t arg);

// The binder of accepted channels (qk_tcp_set_bind_hook).
// A data connection from the host came in to a listener of either TCP kind:
// by the control protocol a client connects them right after the
// load-balancer exchange, so it finishes the handshake of one server endpoint
// of that host that had the exchange and had none (`handshaken`). True
// when the host has such an endpoint, connected: its channels are to come.
// On a worker thread; the endpoints are read through the array.
bool tcp_accepted_from_host(qk_ctx_t* ctx, uint32_t ip);
int posix_bind_channel(qk_ctx_t* ctx, qk_tcp_channel_t* ch, const qk_io_hdr_t* hdr);

// On the control thread: add puts the channel on its owner's list (or, for
// an owner gone or closing, has its worker close it); delete marks it CLOSED
// and queues its deferred free.
void PosixSockChAddOrDelList(void* ch, uint8_t add);
void PosixDelayFreeCh(void* ch);
void PosixEnableEpCheckKeepalive(void* ep, uint8_t);
// Closes a channel (its worker's thread): no more sends, queued sends fail
// with -1729, complete messages are delivered, a client channel is
// re-created, the socket closes and the control thread takes it off its
// owner's list. A channel already closed is left alone.
void PosixCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch);
// A blocked channel asks its epoll set for EPOLLOUT and is marked
// QK_TCP_F_WAIT_OUT: the flushes leave it alone until its poller sees the
// socket writable. 0, or -1 (no epoll set, or the change failed) when the
// channel is to be tried on every flush instead.
int posix_wait_writable(qk_tcp_channel_t* ch);
// Close steps both TCP kinds share: the start (false for a channel already
// closed; else no more sends and DISCONNECTED); the channel's queued sends fail with
// -1729 and are completed; a receive work request attached to a half-read
// message goes back without counting a return.
bool tcp_close_begin(qk_channel_t* ch);
void tcp_fail_queued_sends(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch);
void tcp_return_half_read(qk_ctx_t* ctx, qk_tcp_channel_t* ch);
// Closes a channel on its worker's thread, then frees the record; the last
// queued close of a channel whose deferred free already came frees the
// channel too (ring_refs).
struct async_close_rec_t {
    qk_ctx_t* ctx;
    qk_channel_t* ch;
};
void PosixAsyncCloseChannel(void* rec);

// Queues fn(arg, flag) to the control thread; during the teardown (the
// control thread's own calls once the library stops, or any call once the
// control ring is gone) the call runs at once.
void tcp_ctrl_call(qk_ctx_t* ctx, void* arg, void (*fn)(void*, uint8_t), uint8_t flag);
// 1 queued; 0 the ring was full (the call is lost); -1701; -1741; -1 no ring.
int tcp_wrk_msg_post(qk_worker_t* worker, void (*fn)(void*), void* arg);
void tcp_wrk_msg_run(qk_worker_t* worker);
// The same on the msg_ring of either TCP kind's worker record.
int tcp_wrk_msg_post_kind(qk_worker_t* worker, uint8_t kind, void (*fn)(void*), void* arg);
void tcp_wrk_msg_run_kind(qk_worker_t* worker, uint8_t kind);
// A worker record's local pool of domain d goes back to the shared pool.
void tcp_empty_local_pool(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint32_t d);
// Messages the application never gave back return to the pools; a later
// ReturnMem of one is refused (it has no channel any more).
void tcp_drop_inflight(qk_ctx_t* ctx, qk_worker_t* w, TcpWrkPriv_t* priv, const char* kind_name);
