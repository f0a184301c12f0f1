// The user-space TCP kind: data channels over the sockets of the user-space
// TCP/IP stack, reached only through the socket layer's sock_ calls. Each
// worker's thread owns one stack context on its first CPU and drives it
// from its pollers; every socket of a channel is used on that thread only.
#pragma once

#include <netinet/in.h>

#include <bitset>
#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/user_tcp/pelk_args.h"
#include "network/transport/tcp/tcp_path.h"

struct mctx;
struct net_impl;
struct sock_group;

constexpr uint16_t QK_PELK_NO_CORE = 0xFFFF;
constexpr int QK_PELK_ERR_LISTEN_PORT = -1755;  // the stack gave no listening port
constexpr uint32_t QK_PELK_LOCAL_WRS = 256;       // receive requests a worker takes per normal domain
constexpr int QK_PELK_POLL_EVENTS = 128;
constexpr uint32_t QK_PELK_EXIT_VISITS = 1002;   // stack turns the teardown gives the contexts to drain
constexpr uint32_t QK_PELK_EXIT_GUARD_MS = 10000;  // how long it waits on for closes still under way
constexpr uint32_t QK_PELK_FREE_FLOOR_MS = 5000;  // a closed channel lives at least this long
constexpr uint64_t QK_PELK_MEM_PER_DEV = uint64_t{2} << 30;
constexpr const char* QK_PELK_MEM_DIR = "/dev/hugepages";  // where the packet memory's areas go
constexpr const char* QK_PELK_CONF_DIR = "/etc/tevo/pelk";
constexpr const char* QK_PELK_CONF_FILE = "/etc/tevo/pelk/jxtcp.conf";

// The kind's context record: one per process while the kind is up.
struct qk_pelk_ctx_t {
    uint8_t dev_rr;   // rotating device index
    net_impl* impl;   // the socket implementation
    char* allow;      // the allow list handed to the stack; NULL when it names no device
    int devices;      // network devices of the allow list
    std::bitset<PELK_MAX_CPUS> cpus;  // the CPUs `pelk_cpus` names
};

// The worker record of the kind, at the worker's priv[2]; the shared TCP
// record comes first, so tcp_wrk_priv finds it.
struct PelkWrkPriv_t {
    TcpWrkPriv_t tcp;
    net_impl* sock_impl;
    mctx* ctx;        // the worker's stack context, NULL without one
    uint16_t core;    // QK_PELK_NO_CORE without one
    uint8_t port_taken;
    qk_list_t ch_list;  // channels not yet seen connected (wrk_link)
    qk_tcp_channel_t* listen_chs[QK_TCP_MAX_DEVS];
    sock_group* groups[QK_MAX_DOMAIN_NUM];  // created on first use
};

// The kind record (kind 2).
const qk_transport_t* get_pelk_tcp_transport();
// The worker's record of this kind, NULL without one.
PelkWrkPriv_t* pelk_priv(const qk_worker_t* worker);

int PelkInitCtx(qk_ctx_t* ctx);
int PelkExitCtx(qk_ctx_t* ctx);
int PelkCreateSockCtx(qk_worker_t* worker, WorkerInitOptions* opts);
int PelkDestroySockCtx(qk_worker_t* worker);
void PelkAcceptChannel(qk_ctx_t* ctx, qk_worker_t* worker, qk_tcp_channel_t* listen_ch, uint8_t domain);

// create_channel: a server only notes its control port (its channels come
// in through its listeners); a client queues one connect per serving remote
// worker on each local worker's msg_ring (PelkEachWrkCreatFullConnCh), or,
// for a worker not yet active, defers it (PelkDelayCreateFullConnCh). 1
// while the channels are being created, 0 on failure.
int PelkCreateChannel(qk_ctx_t* ctx, uint32_t dev, qk_ep_t* ep, uint32_t domain, uint8_t is_main);
void PelkEachWrkCreatFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t local_wrk, uint8_t domain, uint8_t is_main);
void PelkDelayCreateFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t local_wrk, uint8_t domain, uint8_t is_main);
// On the local worker's thread: a device whose link is up, a routable peer
// address, a stack socket connecting from the device address, the
// channel's group, list and flow. NULL when nothing was created.
qk_channel_t* PelkConnectChannel(qk_ctx_t* ctx, qk_dev_slot_t* dev, qk_ep_t* ep, uint16_t r, uint16_t local_wrk,
                                 uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main);

// The pollers PelkRunStack (a stack turn and connection detection),
// PelkPollSockGroup (the domain's socket group) and PelkThreadMsgRunBatch
// (the worker's msg_ring) are declared in sched.h; they do nothing for a
// worker without a stack context.

// Closes a channel on its worker's thread: no more sends, queued sends fail
// with -1729, a half-read message's work request goes back, the stack
// socket closes (with a stack turn to push the close out) and the control
// thread marks the channel CLOSED and queues its deferred free.
void PelkCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch);
// destroy_channel: 0, or -1741 without channel or worker; from another
// thread the close goes through the worker's msg_ring.
int PelkDestroyChannel(qk_ctx_t* ctx, qk_channel_t* ch);
void PelkAsyncCloseChannel(void* rec);
int PelkTtransferChState(qk_channel_t* ch, uint32_t event, uint64_t arg);
// On the control thread: delete marks the channel CLOSED (stamping
// state_time) and queues its deferred free; add puts it on its owner's list.
void PelkSockChAddOrDelList(void* ch, uint8_t add);
// Frees a CLOSED channel once every message it delivered came back and
// QK_PELK_FREE_FLOOR_MS passed since it became CLOSED; else waits again.
void PelkDelayFreeCh(void* ch);
// The release callback of every data socket (sock_set_cb, the channel as
// its argument), on the worker's thread: flag 0 gives back the jxbuf
// allocation that starts at buf once the stack dropped its last reference;
// flag 1 (an acknowledged zero-copy buffer of other memory) leaves the
// buffer to its owner, as this library sends none.
void PelkSockBufFreeCallback(void* buf, int flag, void* ch);
// The peer's IPv4 address of a channel's stack socket (sock_getaddr); false
// without one.
bool pelk_peer_addr(const qk_tcp_channel_t* ch, struct in_addr* out);
// The socket calls of user-space channels: sock_writev, sock_recv, sock_readv.
const qk_tcp_sock_ops_t* pelk_sock_ops();

// Test seam: the socket implementation PelkInitCtx starts ("jxtcp" unless
// set; nullptr restores it).
void pelk_set_sock_impl_name(const char* name);
