// The stack's management server: JSON-RPC 2.0 over a Unix-domain socket or
// a loopback TCP address, the method registry, and the calls with which a
// handler writes its answer. The server has no thread of its own: the master
// core's loop polls it; handlers run there, and answers may be written on
// another thread (the control thread) and are sent by a later poll.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "utcp/mgmt/json.h"

// Error codes of answers.
enum {
    UTCP_JSONRPC_ERROR_PARSE_ERROR = -32700,
    UTCP_JSONRPC_ERROR_INVALID_REQUEST = -32600,
    UTCP_JSONRPC_ERROR_METHOD_NOT_FOUND = -32601,
    UTCP_JSONRPC_ERROR_INVALID_PARAMS = -32602,
    UTCP_JSONRPC_ERROR_INTERNAL_ERROR = -32603,
    UTCP_JSONRPC_ERROR_INVALID_STATE = -1,
};

// Server limits.
constexpr size_t UTCP_JSONRPC_MAX_CONNS = 64;
constexpr size_t UTCP_JSONRPC_RECV_BUF_SIZE = 32768;
constexpr size_t UTCP_JSONRPC_SEND_BUF_SIZE_INIT = 32768;
constexpr size_t UTCP_JSONRPC_SEND_BUF_SIZE_MAX = 32u << 20;
constexpr ssize_t UTCP_JSONRPC_MAX_VALUES = 1024;
// Requests of one connection that may exist at once (parsed, not yet sent):
// past it the server reads no more from that peer until answers have gone,
// so a peer that never reads cannot make the server hold unbounded answers.
constexpr uint32_t UTCP_JSONRPC_MAX_PENDING = 16;
constexpr const char* UTCP_RPC_DEFAULT_PORT = "5260";

struct utcp_jsonrpc_server;
struct utcp_jsonrpc_server_conn;

struct utcp_jsonrpc_request {
    utcp_jsonrpc_server_conn* conn;
    const utcp_json_val* id;  // a number, a string or null; absent when none
    size_t send_cap;
    size_t send_used;
    size_t send_done;
    char* text_copy;
    utcp_json_val* values;
    size_t value_count;
    uint8_t* send_buf;
    utcp_json_writer* writer;  // absent once the answer is finished
    utcp_jsonrpc_request* queue_next;
    bool overflow_logged;  // the answer outgrew the buffer (logged once)
};

typedef void (*utcp_jsonrpc_handle_request_fn)(utcp_jsonrpc_request* request,
                                               const utcp_json_val* method,
                                               const utcp_json_val* params);
typedef void (*utcp_jsonrpc_conn_closed_fn)(utcp_jsonrpc_server_conn* conn, void* arg);

struct utcp_jsonrpc_server_conn {
    utcp_jsonrpc_server* server;
    int fd;
    bool closing;
    size_t recv_count;
    uint32_t pending_count;  // changed on the polling thread only
    pthread_spinlock_t send_lock;  // answer_queue and the close callback
    utcp_jsonrpc_request* queue_head;
    utcp_jsonrpc_request* queue_tail;
    utcp_jsonrpc_request* sending;
    utcp_jsonrpc_conn_closed_fn close_cb;
    void* close_cb_arg;
    utcp_jsonrpc_server_conn* link_next;  // free or in-use list
    uint8_t recv_buf[UTCP_JSONRPC_RECV_BUF_SIZE];
};

struct utcp_jsonrpc_server {
    int sockfd;
    int family;
    uid_t owner_uid;  // besides root, the one user whose peers are served
    utcp_jsonrpc_handle_request_fn handle_request;
    utcp_jsonrpc_server_conn* free_head;
    utcp_jsonrpc_server_conn* used_head;  // in acceptance order
    utcp_jsonrpc_server_conn* used_tail;
    utcp_jsonrpc_server_conn conns[UTCP_JSONRPC_MAX_CONNS];
};

// ---- server and request calls ----------------------------------------------

utcp_jsonrpc_server* utcp_jsonrpc_server_listen(int domain, int protocol, const sockaddr* listen_addr,
                                                socklen_t addrlen,
                                                utcp_jsonrpc_handle_request_fn handle_request);
// One poll: release closed connections, accept one, send, receive, parse.
// Always 0.
int utcp_jsonrpc_server_poll(utcp_jsonrpc_server* server);
void utcp_jsonrpc_server_shutdown(utcp_jsonrpc_server* server);

// Bytes consumed (0 while the text is incomplete), or -1: the connection is
// to be closed without an answer.
ssize_t utcp_jsonrpc_parse_request(utcp_jsonrpc_server_conn* conn, void* json, size_t size);
void utcp_jsonrpc_server_handle_request(utcp_jsonrpc_request* request, const utcp_json_val* method,
                                        const utcp_json_val* params);
void utcp_jsonrpc_server_handle_error(utcp_jsonrpc_request* request, int error);

// The answer's head; the handler writes exactly one value, then ends it.
// Null when the request was answered already.
utcp_json_writer* utcp_jsonrpc_begin_result(utcp_jsonrpc_request* request);
void utcp_jsonrpc_end_result(utcp_jsonrpc_request* request, utcp_json_writer* w);
void utcp_jsonrpc_send_error_response(utcp_jsonrpc_request* request, int error, const char* msg);
void utcp_jsonrpc_send_error_response_fmt(utcp_jsonrpc_request* request, int error, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void utcp_jsonrpc_server_send_response(utcp_jsonrpc_request* request);
utcp_jsonrpc_server_conn* utcp_jsonrpc_get_conn(utcp_jsonrpc_request* request);
void utcp_jsonrpc_free_request(utcp_jsonrpc_request* request);

// 0; -17 when this callback and argument are set already; -28 when another is.
int utcp_jsonrpc_conn_add_close_cb(utcp_jsonrpc_server_conn* conn, utcp_jsonrpc_conn_closed_fn cb,
                                   void* cb_arg);
// 0 when both match the set ones (cleared); else -2.
int utcp_jsonrpc_conn_del_close_cb(utcp_jsonrpc_server_conn* conn, utcp_jsonrpc_conn_closed_fn cb,
                                   void* cb_arg);

// Appends to a heap buffer that doubles while it is at most max / 2, so it
// grows to max at most. 0; -28 when the data would not fit in max; -12 when
// realloc failed (*tried: the size asked for).
int utcp_jsonrpc_buf_append(uint8_t** buf, size_t* cap, size_t* used, const void* data, size_t size,
                            size_t max, size_t* tried);

// ---- registry and the process's server ---------------------------------------

typedef void (*utcp_rpc_handler_fn)(utcp_jsonrpc_request* request, const utcp_json_val* params);

struct utcp_rpc_method_entry {
    char* name;
    utcp_rpc_handler_fn handler;
    utcp_rpc_method_entry* next;
    uint32_t allowed_states;
    bool deprecated;
    utcp_rpc_method_entry* alias_target;
    bool warned;
};

// Registration runs before main, single-threaded.
void utcp_rpc_register_method(const char* method, utcp_rpc_handler_fn func, uint32_t state_mask);
void utcp_rpc_register_alias_deprecated(const char* method, const char* alias);
// The registry, newest first.
utcp_rpc_method_entry* utcp_rpc_first_method();
bool utcp_rpc_verify_methods();
// 0; -1 when the method lacks a bit of the mask; -2 when no such name.
int utcp_rpc_is_method_allowed(const char* method, uint32_t state_mask);
void utcp_rpc_set_state(uint32_t state);
uint32_t utcp_rpc_get_state();

// The request handler of the process's server: dispatch by the registry.
void utcp_jsonrpc_handler(utcp_jsonrpc_request* request, const utcp_json_val* method,
                          const utcp_json_val* params);

// A path beginning with "/" (a Unix-domain socket, mode 0600, with its lock
// file "PATH.lock"), or a loopback "host[:port]" / "[v6host][:port]" (port
// 5260 by default). 0 or -1.
int utcp_rpc_listen(const char* listen_addr);
void utcp_rpc_server_poll();
int utcp_rpc_close();
// The process's server, or null (tests reach its connections).
utcp_jsonrpc_server* utcp_rpc_get_server();
