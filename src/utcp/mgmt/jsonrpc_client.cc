// Runs the calling side of a JSON-RPC conversation over one non-blocking stream socket. The
// connect call may return with the handshake still under way; utcp_jsonrpc_client_poll then
// completes it, sends the waiting request and reads into a growing buffer, which the parser turns
// into a response record that owns its text. A request belongs to the client once accepted and is
// freed after its last byte is sent, while a response belongs to the caller once taken. The client
// holds at most one of each, so an answer has to be taken before the next one can be parsed.
#define UTCP_LOG_UNIT "jsonrpc_client.c"
#include "utcp/mgmt/jsonrpc_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/base/string_util.h"

// The record and its values array are one allocation, so one free releases both, while buf is
// separate and holds the text that the values point into. The position of resp matters because
// utcp_jsonrpc_client_free_response casts the caller's pointer back to this record.
struct utcp_jsonrpc_client_response_internal {
    utcp_jsonrpc_client_response resp;  // first: the caller's view
    // Set after the second parse and the member checks have passed; until then the record is not
    // handed out.
    bool ready;
    char* buf;
    size_t value_count;
    utcp_json_val* values;  // right behind this record
};

namespace {

void free_response(utcp_jsonrpc_client_response_internal* r) {
    if (r == nullptr) return;
    free(r->buf);
    free(r);
}

// Stores the address of the value, not a copy, so a captured member is valid just as long as the
// values array it points into.
int capture_val(const utcp_json_val* val, void* out) {
    *static_cast<const utcp_json_val**>(out) = val;
    return 0;
}

// The last field tells whether a member may be missing. An answer without "jsonrpc" fails to
// decode, while the other three simply stay null from the zeroed record.
const utcp_json_member_decoder kResponseMembers[] = {
    {"jsonrpc", offsetof(utcp_jsonrpc_client_response, jsonrpc), capture_val, false},
    {"id", offsetof(utcp_jsonrpc_client_response, id), capture_val, true},
    {"result", offsetof(utcp_jsonrpc_client_response, result), capture_val, true},
    {"error", offsetof(utcp_jsonrpc_client_response, error), capture_val, true},
};

// Sink for the JSON writer, also called directly for the closing line feed. Text gathers in
// send_buf, whose size doubles from 32768 bytes to at most 32 MiB.
int request_write_cb(void* arg, const void* data, size_t size) {
    auto* r = static_cast<utcp_jsonrpc_client_request*>(arg);
    size_t tried = 0;
    const size_t cap = r->send_buf_size;
    const int rc = utcp_jsonrpc_buf_append(&r->send_buf, &r->send_buf_size, &r->send_len, data, size,
                                           UTCP_JSONRPC_CLIENT_BUF_SIZE_MAX, &tried);
    if (rc == -28) UTCP_ERRLOG("Send buf exceeded maximum size (%zu)\n", UTCP_JSONRPC_CLIENT_BUF_SIZE_MAX);
    // The append fills in tried on this failure alone, so the -28 message above names the limit
    // instead.
    if (rc == -12) UTCP_ERRLOG("Resizing send_buf failed (current size %zu, new size %zu)\n", cap, tried);
    return rc;
}

// The socket for the address, non-blocking, its connect started.
int open_and_connect(utcp_jsonrpc_client* client, int family, int protocol, const sockaddr* sa, socklen_t len) {
    // The descriptor goes into the client before anything can fail, because the error path of
    // utcp_jsonrpc_client_connect closes it from there.
    client->sockfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (client->sockfd < 0) return errno;
    const int flags = fcntl(client->sockfd, F_GETFL);
    if (flags < 0 || fcntl(client->sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int err = errno;
        UTCP_ERRLOG("fcntl(): can't set nonblocking mode for socket (%d): %s\n", err, utcp_strerror(err));
        return err;
    }
    // A Unix socket usually connects at once, and then the connect phase of the poll is skipped.
    if (connect(client->sockfd, sa, len) == 0) {
        client->connected = true;
        return 0;
    }
    // Not a failure: the handshake goes on in the kernel and connected stays false until a poll
    // sees its outcome.
    if (errno == EINPROGRESS) return 0;
    const int err = errno;
    UTCP_ERRLOG("could not connect to JSON-RPC server: %s\n", utcp_strerror(err));
    return err;
}

int connect_tcp(utcp_jsonrpc_client* client, const char* addr) {
    // The address parser gets a writable copy. It is kept until the connect has been started,
    // since host and port may point into it.
    char* copy = strdup(addr);
    if (copy == nullptr) return ENOMEM;
    char* host = nullptr;
    char* port = nullptr;
    if (utcp_parse_ip_addr(copy, &host, &port) != 0) {
        UTCP_ERRLOG("Invalid listen address '%s'\n", addr);
        free(copy);
        return EINVAL;
    }
    addrinfo hints{};
    // Lets the host text decide between IPv4 and IPv6; the caller's addr_family matters only for
    // telling Unix sockets from TCP.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, port != nullptr ? port : UTCP_RPC_DEFAULT_PORT, &hints, &res);
    if (rc != 0 || res == nullptr) {
        UTCP_ERRLOG("Unable to look up RPC connnect address '%s' (%d): %s\n", addr, rc, gai_strerror(rc));
        free(copy);
        return EINVAL;
    }
    // The first address of the lookup is the one used; the rest of the list is not tried.
    const int err = open_and_connect(client, res->ai_family, res->ai_protocol, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    free(copy);
    return err;
}

// Receives into the buffer, growing it while one byte is left for the NUL.
int receive(utcp_jsonrpc_client* client) {
    if (client->recv_buf == nullptr) {
        client->recv_buf = static_cast<char*>(malloc(UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT));
        if (client->recv_buf == nullptr) {
            const int err = errno;
            UTCP_ERRLOG("malloc() failed (%d): %s\n", err, utcp_strerror(err));
            return -err;
        }
        client->recv_buf_size = UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT;
        client->recv_offset = 0;
    }
    // One free byte is not enough, as it is reserved for the terminator. Starting at 32768 bytes,
    // ten doublings reach the 32 MiB limit; a full buffer of that size without a complete answer
    // yields -ENOSPC.
    if (client->recv_buf_size - client->recv_offset <= 1) {
        const size_t want = client->recv_buf_size * 2;
        if (want > UTCP_JSONRPC_CLIENT_BUF_SIZE_MAX) return -ENOSPC;
        // The old pointer stays in the client until realloc has succeeded, so after a failure the
        // received text is still owned and freed by the close.
        char* grown = static_cast<char*>(realloc(client->recv_buf, want));
        if (grown == nullptr) {
            UTCP_ERRLOG("Resizing recv_buf failed (current size %zu, new size %zu)\n", client->recv_buf_size, want);
            return -ENOMEM;
        }
        client->recv_buf = grown;
        client->recv_buf_size = want;
    }
    const ssize_t n = recv(client->sockfd, client->recv_buf + client->recv_offset,
                           client->recv_buf_size - client->recv_offset - 1, 0);
    // Zero means the peer has closed its end, so whatever is still missing from an answer will not
    // come.
    if (n == 0) return -EIO;
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        const int err = errno;
        UTCP_LIMITED_ERRLOG("recv() failed (%d): %s\n", err, utcp_strerror(err));
        return -err;
    }
    client->recv_offset += static_cast<size_t>(n);
    client->recv_buf[client->recv_offset] = '\0';
    // Each read is followed by a parse attempt over all the text gathered so far, which returns 0
    // while the answer is still partial.
    return utcp_jsonrpc_parse_response(client);
}

// Sends as much as the socket takes and leaves the rest for a later poll. With 100 bytes queued
// and 60 taken, send_offset is 60; if the next send would block, 0 is returned and the following
// poll resumes at byte 60.
int send_request(utcp_jsonrpc_client* client) {
    utcp_jsonrpc_client_request* r = client->request;
    while (r->send_offset < r->send_len) {
        const ssize_t n = send(client->sockfd, r->send_buf + r->send_offset, r->send_len - r->send_offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            const int err = errno;
            UTCP_LIMITED_ERRLOG("send() failed (%d): %s\n", err, utcp_strerror(err));
            return -err;
        }
        r->send_offset += static_cast<size_t>(n);
    }
    // Freeing the request and clearing the pointer makes room for the next one;
    // utcp_jsonrpc_client_send_request refuses while it is set.
    utcp_jsonrpc_client_free_request(r);
    client->request = nullptr;
    return 0;
}

}  // namespace

utcp_jsonrpc_client* utcp_jsonrpc_client_connect(const char* addr, int addr_family) {
    auto* client = static_cast<utcp_jsonrpc_client*>(calloc(1, sizeof(utcp_jsonrpc_client)));
    if (client == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Zero is a valid descriptor, so the zeroed field must become -1 before a failure path tests
    // it.
    client->sockfd = -1;
    int err;
    if (addr_family == AF_UNIX) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The path needs room for its terminator: with the 108-byte sun_path of Linux, 107
        // characters fit and 108 are refused rather than cut.
        if (strlen(addr) >= sizeof un.sun_path) {
            UTCP_ERRLOG("RPC Listen address Unix socket path too long\n");
            err = EINVAL;
        } else {
            snprintf(un.sun_path, sizeof un.sun_path, "%s", addr);
            err = open_and_connect(client, AF_UNIX, 0, reinterpret_cast<sockaddr*>(&un), sizeof un);
        }
    } else {
        err = connect_tcp(client, addr);
    }
    if (err != 0) {
        if (client->sockfd >= 0) close(client->sockfd);
        free(client);
        // Set last, because close and free may change errno on the way.
        errno = err;
        return nullptr;
    }
    return client;
}

// Frees an unsent request and an answer nobody took along with the client. Responses already taken
// are not touched and remain the caller's to free.
void utcp_jsonrpc_client_close(utcp_jsonrpc_client* client) {
    if (client == nullptr) return;
    if (client->sockfd >= 0) close(client->sockfd);
    free(client->recv_buf);
    free_response(client->resp);
    utcp_jsonrpc_client_free_request(client->request);
    free(client);
}

utcp_jsonrpc_client_request* utcp_jsonrpc_client_create_request() {
    auto* r = static_cast<utcp_jsonrpc_client_request*>(calloc(1, sizeof(utcp_jsonrpc_client_request)));
    if (r == nullptr) return nullptr;
    r->send_buf = static_cast<uint8_t*>(malloc(UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT));
    if (r->send_buf == nullptr) {
        UTCP_ERRLOG("memory malloc for send-buf failed\n");
        free(r);
        return nullptr;
    }
    // The size must be nonzero from the start, since the append grows the buffer by doubling it.
    r->send_buf_size = UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT;
    return r;
}

void utcp_jsonrpc_client_free_request(utcp_jsonrpc_client_request* req) {
    if (req == nullptr) return;
    free(req->send_buf);
    free(req);
}

// Returns with the object still open, so members the caller writes land beside these. A negative
// id leaves "id" out, which makes the request a notification; 0 is an ordinary id.
utcp_json_writer* utcp_jsonrpc_begin_request(utcp_jsonrpc_client_request* request, int32_t id, const char* method) {
    utcp_json_writer* w = utcp_json_write_begin(request_write_cb, request, 0);
    if (w == nullptr) return nullptr;
    utcp_json_write_object_begin(w);
    utcp_json_write_named_string(w, "jsonrpc", "2.0");
    if (id >= 0) utcp_json_write_named_int32(w, "id", id);
    if (method != nullptr) utcp_json_write_named_string(w, "method", method);
    return w;
}

// The writer has to be finished before the line feed is appended, since the line feed bypasses the
// writer and must land behind its text.
void utcp_jsonrpc_end_request(utcp_jsonrpc_client_request* request, utcp_json_writer* w) {
    utcp_json_write_object_end(w);
    utcp_json_write_end(w);
    request_write_cb(request, "\n", 1);
}

// Ownership moves only when 0 is returned; after -ENOSPC the request is still the caller's to
// free. Nothing is sent here, that is left to the poll.
int utcp_jsonrpc_client_send_request(utcp_jsonrpc_client* client, utcp_jsonrpc_client_request* req) {
    if (client->request != nullptr) return -ENOSPC;
    client->request = req;
    return 0;
}

int utcp_jsonrpc_client_poll(utcp_jsonrpc_client* client, int timeout) {
    pollfd pfd{client->sockfd, POLLOUT, 0};
    if (!client->connected) {
        const int rc = poll(&pfd, 1, timeout);
        // A timeout and an interrupted wait both mean that the connect is still undecided, so the
        // caller may simply poll again.
        if (rc == 0 || (rc < 0 && errno == EINTR)) return -ENOTCONN;
        if (rc < 0) {
            const int err = errno;
            UTCP_ERRLOG("poll() failed (%d): %s\n", err, utcp_strerror(err));
            return -EIO;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // Writability alone does not prove success: a failed connect also wakes the wait, with
        // error bits set or the reason in SO_ERROR.
        if (pfd.revents != POLLOUT || getsockopt(client->sockfd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
            so_error != 0) {
            return -EIO;
        }
        client->connected = true;
        // This call ends with the connect. A waiting request goes out with the next poll, hence 0
        // and not 1.
        return 0;
    }
    // Bytes left over behind an answer already taken may hold the next one.
    if (client->resp == nullptr && client->recv_offset > 0) {
        const int rc = utcp_jsonrpc_parse_response(client);
        if (rc != 0) return rc;
    }
    // Writable is asked for only while a request waits: otherwise the wait
    // would end at once.
    pfd.events = static_cast<short>(POLLIN | (client->request != nullptr ? POLLOUT : 0));
    const int rc = poll(&pfd, 1, timeout);
    if (rc < 0) {
        if (errno != EINTR) {
            const int err = errno;
            UTCP_ERRLOG("poll() failed (%d): %s\n", err, utcp_strerror(err));
            return -err;
        }
        // An interrupted wait leaves no usable events, so the call falls through and reports just
        // whether a response is held.
        pfd.revents = 0;
    }
    if ((pfd.revents & POLLOUT) != 0 && client->request != nullptr) {
        const int src = send_request(client);
        if (src != 0) return src;
    }
    // Hang-up and error also lead to recv, which delivers bytes still queued or else tells the end
    // or the error.
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int prc = receive(client);
        if (prc != 0) return prc;
    }
    return client->resp != nullptr && client->resp->ready ? 1 : 0;
}

// Works in two passes: the first counts the values and finds the end of the text, the second fills
// an array of exactly that size. Partial text stays untouched in the receive buffer for the next
// attempt.
int utcp_jsonrpc_parse_response(utcp_jsonrpc_client* client) {
    if (client->recv_buf == nullptr || client->recv_offset == 0) return 0;
    void* end = nullptr;
    const ssize_t count = utcp_json_parse(client->recv_buf, client->recv_offset, nullptr, 0, &end, 0);
    if (count == UTCP_JSON_PARSE_INCOMPLETE) return 0;
    // A count of 8192 is still accepted and 8193 is refused, before memory for the values is
    // allocated.
    if (count < 0 || count > UTCP_JSONRPC_CLIENT_MAX_VALUES) {
        UTCP_ERRLOG("JSON parse error (rc: %zd)\n", count);
        return -EINVAL;
    }
    const size_t n = static_cast<size_t>(count);
    auto* r = static_cast<utcp_jsonrpc_client_response_internal*>(
        calloc(1, sizeof(utcp_jsonrpc_client_response_internal) + n * sizeof(utcp_json_val)));
    if (r == nullptr) return -errno;
    // An answer not yet taken blocks the next one. The received text is kept, so it can be parsed
    // once utcp_jsonrpc_client_get_response has emptied the slot.
    if (client->resp != nullptr) {
        free(r);
        return -ENOSPC;
    }
    r->values = reinterpret_cast<utcp_json_val*>(r + 1);
    r->value_count = n;
    // The text becomes the response's; what follows it (the start of the
    // next answer) moves to a new receive buffer.
    const size_t used = static_cast<size_t>(static_cast<char*>(end) - client->recv_buf);
    const size_t rest = client->recv_offset - used;
    char* next = nullptr;
    if (rest > 0) {
        // Never below the initial size, and always with a byte for the terminator. With 40000
        // bytes left over the buffer gets 40001 and is full, so the next receive doubles it first.
        const size_t size = rest + 1 > UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT ? rest + 1 : UTCP_JSONRPC_CLIENT_BUF_SIZE_INIT;
        next = static_cast<char*>(malloc(size));
        if (next == nullptr) {
            // Until here the client is unchanged, so this failure loses no received text.
            free(r);
            return -ENOMEM;
        }
        memcpy(next, client->recv_buf + used, rest);
        next[rest] = '\0';
        client->recv_buf_size = size;
    }
    r->buf = client->recv_buf;
    client->recv_buf = next;
    client->recv_offset = rest;
    // Without leftovers there is no buffer any more, and the next receive allocates a fresh one.
    if (next == nullptr) client->recv_buf_size = 0;
    client->resp = r;
    // Runs over the response's own buffer and exactly the bytes of one answer, so the stored
    // values refer to text that moves no more.
    const ssize_t again = utcp_json_parse(r->buf, used, r->values, n, nullptr, UTCP_JSON_PARSE_IN_PLACE);
    int rc = -EINVAL;
    if (again != count) {
        UTCP_ERRLOG("JSON parse error on second pass (rc: %zd, expected: %zu)\n", again, n);
    } else if (r->values[0].type != UTCP_JSON_T_OBJECT_BEGIN) {
        UTCP_ERRLOG("top-level JSON value was not object\n");
    } else if (utcp_json_decode_object(r->values, kResponseMembers, 4, &r->resp) == 0 &&
               utcp_json_strequal(r->resp.jsonrpc, "2.0") &&
               // The server answers a request it could not read with "id": null.
               (r->resp.id == nullptr ||
                (r->resp.id->type & (UTCP_JSON_T_NUMBER | UTCP_JSON_T_STRING | UTCP_JSON_T_NULL)) != 0)) {
        rc = 1;
    }
    if (rc != 1) {
        // A refused answer is dropped with its text, but bytes behind it stay in the new receive
        // buffer.
        free_response(r);
        client->resp = nullptr;
        return rc;
    }
    r->ready = true;
    return 1;
}

// Clearing the slot passes ownership to the caller and lets the next answer be parsed. A second
// call then returns null.
utcp_jsonrpc_client_response* utcp_jsonrpc_client_get_response(utcp_jsonrpc_client* client) {
    utcp_jsonrpc_client_response_internal* r = client->resp;
    if (r == nullptr || !r->ready) return nullptr;
    client->resp = nullptr;
    return &r->resp;
}

// Takes null as well, so the result of utcp_jsonrpc_client_get_response can be passed on
// unchecked.
void utcp_jsonrpc_client_free_response(utcp_jsonrpc_client_response* resp) {
    free_response(reinterpret_cast<utcp_jsonrpc_client_response_internal*>(resp));
}
