// Serves JSON-RPC requests on a listening socket, driven by repeated calls of
// utcp_jsonrpc_server_poll. Each call first reclaims finished connections, then accepts at most
// one peer, and then sends queued answers and reads requests on every open connection. A parsed
// request is handed to the handler given at listen time; its answer is written into the request
// itself, which is queued on the connection and freed once sent or dropped. A lock guards the
// queue and the close callback, as answers may be queued from another thread. The pending count
// covers requests from parsing to freeing and keeps a connection's slot from being reused too
// early.
#define UTCP_LOG_UNIT "jsonrpc_server.c"
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/base/string_util.h"
#include "utcp/base/utcp_clock.h"

// With eight lines in one window, five pass and three are counted as dropped; the first line of a
// later window then reports those three before it goes out itself. A new limit has window start 0,
// so its first line normally opens a window.
bool utcp_log_limit_pass(utcp_log_limit* limit, int level) {
    const uint64_t now = utcp_wall_ms();
    uint64_t start = limit->window_start.load(std::memory_order_relaxed);
    // The second test catches a wall clock that was set back, where the old window could otherwise
    // last very long. When several threads find the window expired, the exchange lets one of them
    // reset the counters and the others just count their line.
    if ((now - start >= UTCP_LOG_LIMIT_WINDOW_MS || now < start) &&
        limit->window_start.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
        limit->lines.store(0, std::memory_order_relaxed);
        const uint32_t dropped = limit->dropped.exchange(0, std::memory_order_relaxed);
        if (dropped > 0) UTCP_LOG(level, "(%u more lines of the next kind were suppressed)\n", dropped);
    }
    if (limit->lines.fetch_add(1, std::memory_order_relaxed) < UTCP_LOG_LIMIT_LINES) return true;
    limit->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

namespace {

const char* error_text(int code) {
    switch (code) {
        case UTCP_JSONRPC_ERROR_PARSE_ERROR: return "Parse error";
        case UTCP_JSONRPC_ERROR_INVALID_REQUEST: return "Invalid request";
        case UTCP_JSONRPC_ERROR_METHOD_NOT_FOUND: return "Method not found";
        case UTCP_JSONRPC_ERROR_INVALID_PARAMS: return "Invalid parameters";
        case UTCP_JSONRPC_ERROR_INTERNAL_ERROR: return "Internal error";
        // Handlers may send codes of their own, so an unlisted one still gets a message.
        default: return "Error";
    }
}

// Errors after which the same call is simply tried again at the next poll, with no log line and no
// close.
bool is_transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Guards the answer queue and the close callback. Being a spin lock, it must be held briefly and
// not be taken again by its holder.
void lock(utcp_jsonrpc_server_conn* conn) { pthread_spin_lock(&conn->send_lock); }
void unlock(utcp_jsonrpc_server_conn* conn) { pthread_spin_unlock(&conn->send_lock); }

// Returns null when nothing is queued, which does not mean that nothing is pending: the handler
// may still hold requests.
utcp_jsonrpc_request* pop_answer(utcp_jsonrpc_server_conn* conn) {
    lock(conn);
    utcp_jsonrpc_request* r = conn->queue_head;
    if (r != nullptr) {
        conn->queue_head = r->queue_next;
        // With the last answer gone the tail must be cleared too, or the next one would be linked
        // behind a freed request.
        if (conn->queue_head == nullptr) conn->queue_tail = nullptr;
        r->queue_next = nullptr;
    }
    unlock(conn);
    return r;
}

// Frees every answer queued on the connection, unsent.
void drop_answers(utcp_jsonrpc_server_conn* conn) {
    while (utcp_jsonrpc_request* r = pop_answer(conn)) utcp_jsonrpc_free_request(r);
}

// Must run once per connection, so callers check that fd is not -1. The slot stays in the used
// list, and the release step of the poll takes it back when no request is pending any more.
void close_conn(utcp_jsonrpc_server_conn* conn) {
    utcp_jsonrpc_free_request(conn->sending);
    conn->sending = nullptr;
    drop_answers(conn);
    close(conn->fd);
    // Marks the connection as closed for the poll, which then neither serves it nor closes it
    // again.
    conn->fd = -1;
    lock(conn);
    utcp_jsonrpc_conn_closed_fn cb = conn->close_cb;
    void* arg = conn->close_cb_arg;
    // The callback runs after the unlock, because it may itself add or remove a close callback and
    // would then wait for a lock its own thread holds.
    unlock(conn);
    if (cb != nullptr) cb(conn, arg);
}

// Appends a chunk of answer text; an answer that outgrows its buffer logs
// once, however many chunks it drops.
int append_answer(utcp_jsonrpc_request* r, const void* data, size_t size) {
    size_t tried = 0;
    const size_t cap = r->send_cap;
    const int rc = utcp_jsonrpc_buf_append(&r->send_buf, &r->send_cap, &r->send_used, data, size,
                                           UTCP_JSONRPC_SEND_BUF_SIZE_MAX, &tried);
    // The writer may call once per chunk, so the flag in the request keeps one failed answer to
    // one message; the rate limit then works across answers.
    if (rc != 0 && !r->overflow_logged) {
        r->overflow_logged = true;
        if (rc == -28) {
            UTCP_LIMITED_ERRLOG("Send buf exceeded maximum size (%zu)\n", UTCP_JSONRPC_SEND_BUF_SIZE_MAX);
        } else {
            UTCP_LIMITED_ERRLOG("Resizing send_buf failed (current size %zu, new size %zu)\n", cap, tried);
        }
    }
    return rc;
}

int answer_cb(void* arg, const void* data, size_t size) {
    return append_answer(static_cast<utcp_jsonrpc_request*>(arg), data, size);
}

// Finishes the writer into the answer buffer, with the line feed behind.
void finish_answer(utcp_jsonrpc_request* r) {
    utcp_json_write_end(r->writer);
    // Cleared so that utcp_jsonrpc_free_request does not free a finished writer, and so that a
    // later attempt to answer finds none.
    r->writer = nullptr;
    append_answer(r, "\n", 1);
}

int capture_val(const utcp_json_val* val, void* out) {
    *static_cast<const utcp_json_val**>(out) = val;
    return 0;
}

// Filled by the decoder with pointers into the request's values array; members that the request
// lacks stay null.
struct RequestMembers {
    const utcp_json_val* jsonrpc;
    const utcp_json_val* method;
    const utcp_json_val* params;
    const utcp_json_val* id;
};

// A missing "method" makes the decode fail, so the code after a successful decode may use it
// unchecked. The other three are optional, "jsonrpc" included.
const utcp_json_member_decoder kRequestMembers[] = {
    {"jsonrpc", offsetof(RequestMembers, jsonrpc), capture_val, true},
    {"method", offsetof(RequestMembers, method), capture_val, false},
    {"params", offsetof(RequestMembers, params), capture_val, true},
    {"id", offsetof(RequestMembers, id), capture_val, true},
};

// The user of a loopback TCP peer: the owner of its socket, the entry of
// /proc/net/tcp (tcp6) whose local end is our peer and whose remote end is
// us. SO_PEERCRED knows nothing of TCP peers.
bool tcp_peer_uid(int family, int fd, uid_t* uid) {
    sockaddr_storage self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return false;
    }
    // Addresses as the table prints them: each 32-bit word of the address in
    // memory order, as a host-order hexadecimal number; ports in host order.
    uint32_t want_local[4] = {}, want_remote[4] = {};
    unsigned want_lport, want_rport;
    size_t words;
    if (family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* m = reinterpret_cast<const sockaddr_in*>(&self);
        memcpy(want_local, &p->sin_addr, 4);
        memcpy(want_remote, &m->sin_addr, 4);
        want_lport = ntohs(p->sin_port);
        want_rport = ntohs(m->sin_port);
        words = 1;
    } else {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(&self);
        want_lport = ntohs(p->sin6_port);
        want_rport = ntohs(m->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&p->sin6_addr)) {
            // An IPv4 peer of a socket bound to a mapped address: its own
            // socket is an IPv4 one.
            memcpy(want_local, &p->sin6_addr.s6_addr[12], 4);
            memcpy(want_remote, &m->sin6_addr.s6_addr[12], 4);
            // From here on the IPv4 table and one-word comparison apply, since the peer's own
            // socket is listed there.
            family = AF_INET;
            words = 1;
        } else {
            memcpy(want_local, &p->sin6_addr, 16);
            memcpy(want_remote, &m->sin6_addr, 16);
            words = 4;
        }
    }
    // Both tables list one socket per line; without the table the user is unknown and the caller
    // refuses the peer.
    FILE* f = fopen(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        char local[33], remote[33];
        unsigned lport, rport, owner;
        // The five stored fields are both addresses, both ports and the owner; starred ones are
        // skipped and not counted. The heading line does not match and is passed over. Ports are
        // hexadecimal, so 6010 appears as 177A.
        if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*s %*s %*s %u", local, &lport, remote, &rport,
                   &owner) != 5) {
            continue;
        }
        // Eight digits per word: an IPv4 address has 8 and an IPv6 address 32. The check also
        // ensures that the copies below stay within the text.
        if (lport != want_lport || rport != want_rport || strlen(local) != words * 8 || strlen(remote) != words * 8) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < words && same; i++) {
            // Nine bytes hold the eight digits of one word and the terminator strtoul needs.
            char a[9] = {}, b[9] = {};
            memcpy(a, local + i * 8, 8);
            memcpy(b, remote + i * 8, 8);
            same = static_cast<uint32_t>(strtoul(a, nullptr, 16)) == want_local[i] &&
                   static_cast<uint32_t>(strtoul(b, nullptr, 16)) == want_remote[i];
        }
        if (same) {
            *uid = static_cast<uid_t>(owner);
            found = true;
        }
    }
    fclose(f);
    return found;
}

// Returns false when the user cannot be told, and uid is then left unset. For Unix sockets the
// kernel itself reports the credentials of the peer.
bool peer_uid(int family, int fd, uid_t* uid) {
    if (family == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
        *uid = cred.uid;
        return true;
    }
    return tcp_peer_uid(family, fd, uid);
}

// Takes its slot from the free list without a check, so the caller must make sure that the list is
// not empty. Every refusal comes before the slot is taken and has just the descriptor to close.
void accept_one(utcp_jsonrpc_server* server) {
    const int fd = accept4(server->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // A peer that gave up before being accepted is no fault of the server, so it is not
        // logged.
        if (!is_transient(errno) && errno != ECONNABORTED) {
            UTCP_LIMITED_ERRLOG("accept() failed: %s\n", utcp_strerror(errno));
        }
        return;
    }
    // Only root and the stack's own user may manage the stack.
    uid_t uid;
    if (!peer_uid(server->family, fd, &uid)) {
        UTCP_LIMITED_ERRLOG("RPC peer refused: its user is unknown\n");
        close(fd);
        return;
    }
    if (uid != 0 && uid != server->owner_uid) {
        UTCP_LIMITED_ERRLOG("RPC peer of uid %u refused: only root and uid %u are served\n", static_cast<unsigned>(uid),
                            static_cast<unsigned>(server->owner_uid));
        close(fd);
        return;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, and a blocking
    // one would stall the poll for all connections.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        UTCP_LIMITED_ERRLOG("fcntl can't set nonblocking mode for socket, fd: %d (%s)\n", fd, utcp_strerror(errno));
        close(fd);
        return;
    }
    utcp_jsonrpc_server_conn* conn = server->free_head;
    server->free_head = conn->link_next;
    conn->server = server;
    conn->fd = fd;
    // The slot may have served an earlier connection, so its state is set anew, including the
    // close callback, which belonged to the former peer.
    conn->closing = false;
    conn->recv_count = 0;
    conn->pending_count = 0;
    pthread_spin_init(&conn->send_lock, PTHREAD_PROCESS_PRIVATE);
    conn->queue_head = conn->queue_tail = nullptr;
    conn->sending = nullptr;
    conn->close_cb = nullptr;
    conn->close_cb_arg = nullptr;
    conn->link_next = nullptr;
    // Appended at the tail, so the serve step of the same poll already reaches the new connection.
    if (server->used_tail != nullptr) {
        server->used_tail->link_next = conn;
    } else {
        server->used_head = conn;
    }
    server->used_tail = conn;
}

// Sends what the connection's answers still hold; false when the connection
// was closed.
bool send_answers(utcp_jsonrpc_server_conn* conn) {
    // The pending count also includes requests the handler is still working on, so an empty queue
    // ends the loop as well.
    while (conn->pending_count > 0) {
        if (conn->sending == nullptr) {
            conn->sending = pop_answer(conn);
            if (conn->sending == nullptr) break;
        }
        utcp_jsonrpc_request* r = conn->sending;
        // The answer to a notification has no bytes. It skips the send and is freed below like the
        // others, which lowers the pending count.
        if (r->send_done < r->send_used) {
            // A peer gone away must not end the process with SIGPIPE.
            const ssize_t n = send(conn->fd, r->send_buf + r->send_done, r->send_used - r->send_done, MSG_NOSIGNAL);
            if (n < 0) {
                if (is_transient(errno)) break;
                conn->closing = true;
                close_conn(conn);
                return false;
            }
            r->send_done += static_cast<size_t>(n);
            // A short send means that the socket is full. If 60 of 100 bytes went out, the answer
            // stays in sending and the next poll continues at byte 60.
            if (r->send_done < r->send_used) break;
        }
        conn->sending = nullptr;
        utcp_jsonrpc_free_request(r);
    }
    return true;
}

// Sending comes first, since it frees finished requests and may bring the pending count back under
// the limit for reading.
void serve(utcp_jsonrpc_server_conn* conn) {
    // A closing connection still gets its answers sent but reads no more, so a peer that has shut
    // down its sending side can receive what it asked for.
    if (!send_answers(conn) || conn->closing) return;
    // A peer with enough requests outstanding waits, its bytes in the kernel.
    if (conn->pending_count >= UTCP_JSONRPC_MAX_PENDING) return;
    // The buffer may be full of requests held back by the pending limit. A recv with no room would
    // return 0 and be mistaken for the peer's close.
    if (conn->recv_count < sizeof conn->recv_buf) {
        const ssize_t n = recv(conn->fd, conn->recv_buf + conn->recv_count, sizeof conn->recv_buf - conn->recv_count, 0);
        if (n == 0) {
            // Not closed at once: the release step does so when no request is pending.
            conn->closing = true;
            return;
        }
        // After a transient error the function goes on, because whole requests may still lie in
        // the buffer from an earlier poll.
        if (n < 0) {
            if (!is_transient(errno)) {
                conn->closing = true;
                close_conn(conn);
                return;
            }
        } else {
            conn->recv_count += static_cast<size_t>(n);
        }
    }
    size_t off = 0;
    bool incomplete = false;
    // One read may hold several requests. Each parsed one raises the pending count, so the limit
    // is tested again before the next.
    while (off < conn->recv_count && conn->pending_count < UTCP_JSONRPC_MAX_PENDING) {
        const ssize_t rc = utcp_jsonrpc_parse_request(conn, conn->recv_buf + off, conn->recv_count - off);
        if (rc < 0) {
            UTCP_LIMITED_ERRLOG("jsonrpc parse request failed\n");
            conn->closing = true;
            // Where one request ends and the next begins is lost after a failed parse, so the
            // connection ends here and queued answers are dropped.
            close_conn(conn);
            return;
        }
        if (rc == 0) {
            incomplete = true;
            break;
        }
        off += static_cast<size_t>(rc);
    }
    if (off > 0) {
        // The unparsed rest moves to the front, with memmove because the ranges can overlap. This
        // is why each request works on its own copy of the text.
        memmove(conn->recv_buf, conn->recv_buf + off, conn->recv_count - off);
        conn->recv_count -= off;
    }
    // A text longer than the buffer can never complete: as if the peer closed.
    if (incomplete && conn->recv_count == sizeof conn->recv_buf) conn->closing = true;
}

}  // namespace

// Returns 0, -28 when the text would need more than max, or -12 when memory runs out; in both
// failures the buffer and its counters are unchanged. The capacity must not be zero and must be at
// least the used size, as the growth doubles it and subtracts from it.
int utcp_jsonrpc_buf_append(uint8_t** buf, size_t* cap, size_t* used, const void* data, size_t size,
                            size_t max, size_t* tried) {
    if (size > *cap - *used) {
        size_t want = *cap;
        // With 32768 bytes of capacity, 32000 used and 1000 to add, 768 are free; one doubling to
        // 65536 leaves 33536 and ends the loop.
        while (want - *used < size) {
            // Comparing with half the maximum refuses the step before the doubling could pass the
            // limit or overflow.
            if (want > max / 2) return -28;
            want *= 2;
        }
        auto* grown = static_cast<uint8_t*>(realloc(*buf, want));
        if (grown == nullptr) {
            *tried = want;
            return -12;
        }
        *buf = grown;
        *cap = want;
    }
    memcpy(*buf + *used, data, size);
    *used += size;
    return 0;
}

utcp_jsonrpc_server* utcp_jsonrpc_server_listen(int domain, int protocol, const sockaddr* listen_addr,
                                                socklen_t addrlen,
                                                utcp_jsonrpc_handle_request_fn handle_request) {
    auto* server = static_cast<utcp_jsonrpc_server*>(calloc(1, sizeof(utcp_jsonrpc_server)));
    if (server == nullptr) return nullptr;
    // Runs from the last slot to the first, so the free list starts with slot 0. Each slot begins
    // as closed.
    for (size_t i = UTCP_JSONRPC_MAX_CONNS; i-- > 0;) {
        server->conns[i].fd = -1;
        server->conns[i].closing = true;
        server->conns[i].link_next = server->free_head;
        server->free_head = &server->conns[i];
    }
    server->handle_request = handle_request;
    server->family = domain;
    // Remembered for accept_one, which compares the user of each peer with it.
    server->owner_uid = geteuid();
    server->sockfd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (server->sockfd < 0) {
        UTCP_ERRLOG("socket() failed\n");
        free(server);
        return nullptr;
    }
    const int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(server->sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (protocol == IPPROTO_TCP) setsockopt(server->sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int flags = fcntl(server->sockfd, F_GETFL);
    if (flags < 0 || fcntl(server->sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
        UTCP_ERRLOG("fcntl can't set nonblocking mode for socket, fd: %d (%s)\n", server->sockfd,
                    utcp_strerror(errno));
        // The braces around the bind step keep its initialised locals out of this jump's way; C++
        // rejects a goto past them into their scope.
        goto fail;
    }
    {
        // A Unix socket is born with mode 0600: only root and this user can
        // connect to it.
        const mode_t old_mask = domain == AF_UNIX ? umask(0177) : 0;
        const int rc = bind(server->sockfd, listen_addr, addrlen);
        // Saved before umask is restored and the message is built, so the bind's own error is
        // reported.
        const int err = errno;
        if (domain == AF_UNIX) umask(old_mask);
        if (rc != 0) {
            UTCP_ERRLOG("could not bind JSON-RPC server: %s\n", utcp_strerror(err));
            goto fail;
        }
    }
    if (listen(server->sockfd, 512) != 0) {
        UTCP_ERRLOG("listen() failed, errno = %d\n", errno);
        goto fail;
    }
    return server;
fail:
    close(server->sockfd);
    free(server);
    return nullptr;
}

// Must be called again and again, as nothing else accepts, reads or sends. Releasing comes first,
// so a slot freed here can take a new peer in the same call.
int utcp_jsonrpc_server_poll(utcp_jsonrpc_server* server) {
    // Release.
    utcp_jsonrpc_server_conn* prev = nullptr;
    for (utcp_jsonrpc_server_conn* conn = server->used_head; conn != nullptr;) {
        // Read before the connection may move to the free list, which overwrites its link.
        utcp_jsonrpc_server_conn* next = conn->link_next;
        // A closing connection waits here until its last request has been freed, then its
        // descriptor goes.
        if (conn->closing && conn->pending_count == 0 && conn->fd != -1) close_conn(conn);
        // Answers queued (by the control thread) after the connection was
        // closed have nobody to go to: free them, so the slot comes back.
        if (conn->fd == -1 && conn->pending_count > 0) drop_answers(conn);
        // While a handler holds a request, that request points at this slot, so reuse has to wait
        // for the count to reach zero.
        if (conn->fd == -1 && conn->pending_count == 0) {
            if (prev != nullptr) {
                prev->link_next = next;
            } else {
                server->used_head = next;
            }
            // If the last connection goes, the one before it becomes the tail, or null when the
            // list is now empty.
            if (server->used_tail == conn) server->used_tail = prev;
            conn->closing = true;
            pthread_spin_destroy(&conn->send_lock);
            conn->link_next = server->free_head;
            server->free_head = conn;
        } else {
            // Advances only past connections that stay, so prev remains the predecessor in the
            // used list.
            prev = conn;
        }
        conn = next;
    }
    // Accept.
    if (server->free_head != nullptr) accept_one(server);
    // Serve.
    for (utcp_jsonrpc_server_conn* conn = server->used_head; conn != nullptr; conn = conn->link_next) {
        // Serving may close a connection but never unlinks one, so following link_next afterwards
        // holds.
        if (conn->fd != -1) serve(conn);
    }
    return 0;
}

// The connections live inside the server's own allocation, so no handler may still hold a request
// when this is called. Close callbacks run for the connections that are still open.
void utcp_jsonrpc_server_shutdown(utcp_jsonrpc_server* server) {
    if (server == nullptr) return;
    close(server->sockfd);
    for (utcp_jsonrpc_server_conn* conn = server->used_head; conn != nullptr; conn = conn->link_next) {
        conn->closing = true;
        if (conn->fd != -1) close_conn(conn);
        // Also needed for a connection closed earlier, on which answers may have been queued since
        // the last poll.
        drop_answers(conn);
        pthread_spin_destroy(&conn->send_lock);
    }
    free(server);
}

// Returns the number of bytes consumed, 0 when the text is incomplete, or -1 when the caller has
// to close the connection. A request that is valid JSON but not a valid call is answered with an
// error and still counts as consumed.
ssize_t utcp_jsonrpc_parse_request(utcp_jsonrpc_server_conn* conn, void* json, size_t size) {
    void* end = nullptr;
    const ssize_t count = utcp_json_parse(json, size, nullptr, 0, &end, 0);
    if (count == UTCP_JSON_PARSE_INCOMPLETE) return 0;
    auto* r = static_cast<utcp_jsonrpc_request*>(calloc(1, sizeof(utcp_jsonrpc_request)));
    if (r == nullptr) return -1;
    // Counted, and linked to its connection, before anything else can fail, because
    // utcp_jsonrpc_free_request uses that link to lower the count.
    conn->pending_count++;
    r->conn = conn;
    const size_t len = static_cast<size_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(json));
    r->text_copy = static_cast<char*>(malloc(len + 1));
    if (r->text_copy == nullptr) {
        UTCP_LIMITED_ERRLOG("Failed to allocate buffer to copy request (%zu bytes)\n", len + 1);
        utcp_jsonrpc_free_request(r);
        return -1;
    }
    // The request can outlive this call, while the receive buffer is shifted and refilled. Its id
    // and params point into this copy.
    memcpy(r->text_copy, json, len);
    r->text_copy[len] = '\0';
    // For a parse error or too many values the array stays null, and the check further down turns
    // that into -1.
    if (count >= 1 && count <= UTCP_JSONRPC_MAX_VALUES) {
        r->values = static_cast<utcp_json_val*>(calloc(static_cast<size_t>(count), sizeof(utcp_json_val)));
        if (r->values == nullptr) {
            UTCP_LIMITED_ERRLOG("Failed to allocate buffer for JSON values (%zu bytes)\n",
                                static_cast<size_t>(count) * sizeof(utcp_json_val));
            utcp_jsonrpc_free_request(r);
            return -1;
        }
        r->value_count = static_cast<size_t>(count);
    }
    r->send_buf = static_cast<uint8_t*>(malloc(UTCP_JSONRPC_SEND_BUF_SIZE_INIT));
    if (r->send_buf == nullptr) {
        UTCP_LIMITED_ERRLOG("Failed to allocate send_buf (%zu bytes)\n", UTCP_JSONRPC_SEND_BUF_SIZE_INIT);
        utcp_jsonrpc_free_request(r);
        return -1;
    }
    r->send_cap = UTCP_JSONRPC_SEND_BUF_SIZE_INIT;
    r->writer = utcp_json_write_begin(answer_cb, r, 0);
    if (r->writer == nullptr) {
        UTCP_LIMITED_ERRLOG("Failed to allocate response JSON write context.\n");
        utcp_jsonrpc_free_request(r);
        return -1;
    }
    // The second pass runs in place on the copy and must find the same number of values as the
    // first.
    if (r->values == nullptr ||
        utcp_json_parse(r->text_copy, len, r->values, r->value_count, nullptr, UTCP_JSON_PARSE_IN_PLACE) != count) {
        utcp_jsonrpc_free_request(r);
        return -1;
    }
    RequestMembers m{};
    // The order matters: the decode has to succeed before m.method is used. A missing "jsonrpc" is
    // tolerated, but a present one must be "2.0".
    if (r->values[0].type != UTCP_JSON_T_OBJECT_BEGIN ||
        utcp_json_decode_object(r->values, kRequestMembers, 4, &m) != 0 ||
        (m.jsonrpc != nullptr && !utcp_json_strequal(m.jsonrpc, "2.0")) || m.method->type != UTCP_JSON_T_STRING ||
        (m.id != nullptr &&
         (m.id->type & (UTCP_JSON_T_NUMBER | UTCP_JSON_T_STRING | UTCP_JSON_T_NULL)) == 0)) {
        // The id has not been stored yet, so this answer carries "id": null.
        utcp_jsonrpc_server_handle_error(r, UTCP_JSONRPC_ERROR_INVALID_REQUEST);
        return static_cast<ssize_t>(len);
    }
    r->id = m.id;
    if (m.params != nullptr) {
        if (m.params->type == UTCP_JSON_T_NULL) {
            // An explicit null counts as absent, so handlers see either null, an array or an
            // object.
            m.params = nullptr;
        } else if (m.params->type != UTCP_JSON_T_ARRAY_BEGIN && m.params->type != UTCP_JSON_T_OBJECT_BEGIN) {
            utcp_jsonrpc_server_handle_error(r, UTCP_JSONRPC_ERROR_INVALID_REQUEST);
            return static_cast<ssize_t>(len);
        }
    }
    // From here the request is in the handler's hands and is answered through the begin and end
    // calls or an error response, now or later.
    utcp_jsonrpc_server_handle_request(r, m.method, m.params);
    return static_cast<ssize_t>(len);
}

void utcp_jsonrpc_server_handle_request(utcp_jsonrpc_request* request, const utcp_json_val* method,
                                        const utcp_json_val* params) {
    request->conn->server->handle_request(request, method, params);
}

void utcp_jsonrpc_server_handle_error(utcp_jsonrpc_request* request, int error) {
    utcp_jsonrpc_send_error_response(request, error, error_text(error));
}

namespace {

// The answer object's head: "jsonrpc" and the request's id (or null).
utcp_json_writer* write_answer_head(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = request->writer;
    // The writer is null once an answer has been finished, so a second answer to the same request
    // is not begun.
    if (w == nullptr) return nullptr;
    utcp_json_write_object_begin(w);
    utcp_json_write_named_string(w, "jsonrpc", "2.0");
    utcp_json_write_name(w, "id");
    if (request->id != nullptr) {
        // Writes back the parsed value itself, so a number stays a number and a string stays a
        // string.
        utcp_json_write_val(w, request->id);
    } else {
        utcp_json_write_null(w);
    }
    return w;
}

}  // namespace

// Leaves the object open behind the name, so the caller must write exactly one value and then call
// utcp_jsonrpc_end_result with the same writer.
utcp_json_writer* utcp_jsonrpc_begin_result(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = write_answer_head(request);
    if (w != nullptr) utcp_json_write_name(w, "result");
    return w;
}

void utcp_jsonrpc_end_result(utcp_jsonrpc_request* request, utcp_json_writer* w) {
    // Accepts only the writer that is still open for this request; null or a finished one changes
    // nothing.
    if (w == nullptr || w != request->writer) return;
    if (request->id != nullptr && request->id->type != UTCP_JSON_T_NULL) {
        utcp_json_write_object_end(w);
        finish_answer(request);
    } else {
        // A notification: nothing goes back.
        utcp_json_write_end(w);
        request->writer = nullptr;
        // Discards the text after the writer has ended, since ending it may still have added some.
        // The empty request is queued all the same, so that the sending loop frees it.
        request->send_used = 0;
    }
    utcp_jsonrpc_server_send_response(request);
}

// Goes out even when the request had no id, unlike a result. The two object ends close "error" and
// then the answer.
void utcp_jsonrpc_send_error_response(utcp_jsonrpc_request* request, int error, const char* msg) {
    utcp_json_writer* w = write_answer_head(request);
    if (w == nullptr) return;
    utcp_json_write_named_object_begin(w, "error");
    utcp_json_write_named_int32(w, "code", error);
    utcp_json_write_named_string(w, "message", msg);
    utcp_json_write_object_end(w);
    utcp_json_write_object_end(w);
    finish_answer(request);
    utcp_jsonrpc_server_send_response(request);
}

void utcp_jsonrpc_send_error_response_fmt(utcp_jsonrpc_request* request, int error, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* msg = utcp_vsprintf_alloc(fmt, ap);
    va_end(ap);
    // If formatting fails, the standard text for the code is sent instead of no answer.
    utcp_jsonrpc_send_error_response(request, error, msg != nullptr ? msg : error_text(error));
    free(msg);
}

// Passes the request to the polling thread, which may send and free it as soon as the lock is
// released, so the caller must not touch it afterwards.
void utcp_jsonrpc_server_send_response(utcp_jsonrpc_request* request) {
    utcp_jsonrpc_server_conn* conn = request->conn;
    request->queue_next = nullptr;
    lock(conn);
    if (conn->queue_tail != nullptr) {
        conn->queue_tail->queue_next = request;
    } else {
        conn->queue_head = request;
    }
    conn->queue_tail = request;
    unlock(conn);
}

utcp_jsonrpc_server_conn* utcp_jsonrpc_get_conn(utcp_jsonrpc_request* request) { return request->conn; }

// The request must already be off the queue, since nothing here unlinks it. Buffers that were
// never allocated are null from the zeroed record, so a half-built request can be freed too.
void utcp_jsonrpc_free_request(utcp_jsonrpc_request* request) {
    if (request == nullptr) return;
    // When the last pending request goes, the poll may close a closing connection and reuse its
    // slot.
    request->conn->pending_count--;
    // An unfinished writer is dropped, not flushed: nothing of it goes out.
    free(request->writer);
    free(request->send_buf);
    free(request->values);
    free(request->text_copy);
    free(request);
}

// A connection has room for one callback. Adding the same function and argument again gives -17,
// and a different pair while one is set gives -28; in both cases the existing one stays.
int utcp_jsonrpc_conn_add_close_cb(utcp_jsonrpc_server_conn* conn, utcp_jsonrpc_conn_closed_fn cb,
                                   void* cb_arg) {
    int rc = 0;
    lock(conn);
    if (conn->close_cb != nullptr && conn->close_cb == cb && conn->close_cb_arg == cb_arg) {
        rc = -17;
    } else if (conn->close_cb != nullptr) {
        rc = -28;
    } else {
        conn->close_cb = cb;
        conn->close_cb_arg = cb_arg;
    }
    unlock(conn);
    return rc;
}

int utcp_jsonrpc_conn_del_close_cb(utcp_jsonrpc_server_conn* conn, utcp_jsonrpc_conn_closed_fn cb,
                                   void* cb_arg) {
    int rc = -2;
    lock(conn);
    // Function and argument must both match, so one user cannot remove the callback of another; -2
    // means that there was no such pair.
    if (conn->close_cb != nullptr && conn->close_cb == cb && conn->close_cb_arg == cb_arg) {
        conn->close_cb = nullptr;
        conn->close_cb_arg = nullptr;
        rc = 0;
    }
    unlock(conn);
    return rc;
}
