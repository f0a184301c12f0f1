// Servers and connections: the bodies of StartServer, StopServer,
// OpenConnection, CloseConnection and ResetConnection, each run under the
// exclusive gate, and the control thread's acceptance of a new connection.
#pragma once

#include <cstdint>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"

constexpr int QK_LISTEN_BACKLOG = 16;
constexpr uint16_t QK_CONN_SHARED = 1;  // ConnOptions::share_mode

int start_server_internal(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user);
void stop_server_internal(EntityAddrT* addr);
uint64_t open_connection_internal(EntityAddrT* addr, ConnOptions* opts, qk_status_cb_t cb, void* user);
void close_connection_internal(uint64_t conn);
void reset_connection_internal(uint64_t conn);
// Closes the connections the listener accepted, then frees it.
void destroy_server_ep(qk_ctx_t* ctx, qk_ep_listen_t* listener);
// EPOLLIN on a listening socket, in the control cycle. An accept that ran
// out of descriptors or memory takes the listener out of the control epoll.
void accept_new_connection(qk_ctx_t* ctx, qk_ep_t* listener);
// In the control cycle: listeners paused for QK_ACCEPT_BACKOFF_US rejoin it.
void qk_resume_listeners(qk_ctx_t* ctx);
// An accepted endpoint, still open, whose handshake did not finish (no
// channel connected) within QK_EP_HANDSHAKE_TIMEOUT_MS of its accept (or of
// its error).
bool qk_handshake_expired(const qk_ep_t* ep);
