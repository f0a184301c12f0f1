// The client library of the management protocol, for management tools:
// connect to the stack's server, build a request with the JSON writer, send
// it, poll for the answer and take it. Single-threaded per client.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "utcp/mgmt/json.h"

constexpr size_t UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT = 32768;
constexpr size_t UTCP_JSONRPC_CLIENT_BUF_SIZE_MAX = 32u << 20;
// Answers of more values are refused.
constexpr ssize_t UTCP_JSONRPC_CLIENT_MAX_VALUES = 8192;

struct utcp_jsonrpc_client_request {
    size_t send_buf_size;
    size_t send_len;
    size_t send_offset;
    uint8_t* send_buf;
};

// An answer's members, each null when it lacks them; the values live in the
// response.
struct utcp_jsonrpc_client_response {
    utcp_json_val* jsonrpc;
    utcp_json_val* id;
    utcp_json_val* result;
    utcp_json_val* error;
};

struct utcp_jsonrpc_client_response_internal;

struct utcp_jsonrpc_client {
    int sockfd;
    bool connected;
    size_t recv_buf_size;
    size_t recv_offset;
    char* recv_buf;  // absent until the first read
    utcp_jsonrpc_client_response_internal* resp;
    utcp_jsonrpc_client_request* request;  // waiting to be sent
};

// AF_UNIX: a socket path; otherwise "host[:port]" or "[v6host][:port]"
// (port 5260 by default). A connect in progress completes in poll. Null with
// errno set on failure.
utcp_jsonrpc_client* utcp_jsonrpc_client_connect(const char* addr, int addr_family);
void utcp_jsonrpc_client_close(utcp_jsonrpc_client* client);

utcp_jsonrpc_client_request* utcp_jsonrpc_client_create_request();
void utcp_jsonrpc_client_free_request(utcp_jsonrpc_client_request* req);
// Opens the request object with "jsonrpc", "id" (only when id >= 0) and
// "method" (when given); the caller then writes "params" if any.
utcp_json_writer* utcp_jsonrpc_begin_request(utcp_jsonrpc_client_request* request, int32_t id,
                                             const char* method);
void utcp_jsonrpc_end_request(utcp_jsonrpc_client_request* request, utcp_json_writer* w);
// 0, or -28 while a request is still waiting to be sent. The client takes
// the request over.
int utcp_jsonrpc_client_send_request(utcp_jsonrpc_client* client, utcp_jsonrpc_client_request* req);

// Connects, sends and receives, waiting at most timeout ms. 1 when a
// response is ready, 0 when not yet, a negative error number otherwise
// (-107 while the connect is still in progress).
int utcp_jsonrpc_client_poll(utcp_jsonrpc_client* client, int timeout);
// The ready response (the client lets go of it), or null.
utcp_jsonrpc_client_response* utcp_jsonrpc_client_get_response(utcp_jsonrpc_client* client);
void utcp_jsonrpc_client_free_response(utcp_jsonrpc_client_response* resp);

// 1 when a response is complete, 0 when more text is needed, else a negative
// error number.
int utcp_jsonrpc_parse_response(utcp_jsonrpc_client* client);
