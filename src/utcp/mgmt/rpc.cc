// Keeps the table of management RPC methods, dispatches JSON-RPC requests to them and owns the one
// listening server. Registration builds a linked list; utcp_jsonrpc_handler, which both kinds of
// listener pass to the server, looks the request's name up there, follows an alias to its target
// and tests the state bits before it calls the handler. utcp_rpc_listen fills g_listen for a Unix
// socket path or a TCP address, and utcp_rpc_close undoes that. The list has no lock, so
// registration must be over before another thread serves requests.
#define UTCP_LOG_UNIT "rpc.c"
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"
#include "utcp/mgmt/log_rpc.h"
#include "utcp/base/string_util.h"
#include "utcp/base/utcp_ctor.h"

namespace {

// Constant-initialised: registration runs before main, before any other
// unit's static initialisation.
utcp_rpc_method_entry* g_methods = nullptr;
// One failed registration turns this false and nothing here turns it back, so
// utcp_rpc_verify_methods can report it at any later time.
bool g_rpcs_correct = true;
// Stays 0 until utcp_rpc_set_state runs; with 0 every method passes the state test, as no bit can
// lie outside its mask.
std::atomic<uint32_t> g_rpc_state{0};

struct ListenRecord {
    sockaddr_un addr;
    char lock_path[sizeof(sockaddr_un::sun_path) + sizeof ".lock"];
    int lock_fd;
    utcp_jsonrpc_server* server;
};
// A non-null server is the sign that a listen is active. An empty sun_path or lock_path means
// there is no file to remove, and lock_fd -1 means no lock is held; utcp_rpc_close relies on all
// of these.
constinit ListenRecord g_listen = {{}, {}, -1, nullptr};

utcp_rpc_method_entry* find_method(const char* name) {
    for (utcp_rpc_method_entry* e = g_methods; e != nullptr; e = e->next) {
        if (strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

utcp_rpc_method_entry* add_entry(const char* name) {
    if (find_method(name) != nullptr) {
        UTCP_ERRLOG("duplicate RPC %s registered...\n", name);
        g_rpcs_correct = false;
        return nullptr;
    }
    auto* e = static_cast<utcp_rpc_method_entry*>(calloc(1, sizeof(utcp_rpc_method_entry)));
    if (e != nullptr) e->name = strdup(name);
    if (e == nullptr || e->name == nullptr) {
        UTCP_ERRLOG("Out of memory\n");
        free(e);
        g_rpcs_correct = false;
        return nullptr;
    }
    // Pushed on the head: a walk from g_methods meets the newest entry first.
    e->next = g_methods;
    g_methods = e;
    return e;
}

bool is_loopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

void clear_paths() {
    g_listen.addr.sun_path[0] = '\0';
    g_listen.lock_path[0] = '\0';
}

int listen_unix(const char* path) {
    g_listen.addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path as long as the array is refused; a
    // cut path would name another file.
    if (strlen(path) >= sizeof g_listen.addr.sun_path) {
        UTCP_ERRLOG("RPC Listen address Unix socket path too long\n");
        clear_paths();
        return -1;
    }
    snprintf(g_listen.addr.sun_path, sizeof g_listen.addr.sun_path, "%s", path);
    snprintf(g_listen.lock_path, sizeof g_listen.lock_path, "%s.lock", path);
    // The default directory is world-writable: a link or a file planted
    // there by someone else must neither be followed nor trusted. O_NONBLOCK
    // keeps a planted FIFO from blocking the open.
    const int fd =
        open(g_listen.lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        UTCP_ERRLOG("Cannot open lock file %s: %s\n", g_listen.lock_path, utcp_strerror(errno));
        clear_paths();
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        UTCP_ERRLOG("RPC lock file %s is not a regular file owned by uid %u: remove it or specify another path\n",
                    g_listen.lock_path, static_cast<unsigned>(geteuid()));
        close(fd);
        clear_paths();
        return -1;
    }
    // The lock comes before the unlink below: a server still running on this path holds it, so its
    // socket is not removed from under it. LOCK_NB turns waiting into an error.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        UTCP_ERRLOG("RPC Unix domain socket path %s in use. Specify another.\n", path);
        close(fd);
        clear_paths();
        return -1;
    }
    g_listen.lock_fd = fd;
    // bind fails on an existing name, so a socket file left by an earlier run has to go first.
    unlink(g_listen.addr.sun_path);
    g_listen.server = utcp_jsonrpc_server_listen(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&g_listen.addr),
                                                 sizeof g_listen.addr, utcp_jsonrpc_handler);
    // A failed server start still returns 0; the null server tells utcp_rpc_listen, which logs it
    // and returns -1.
    if (g_listen.server == nullptr) {
        close(g_listen.lock_fd);
        g_listen.lock_fd = -1;
        unlink(g_listen.lock_path);
        clear_paths();
    }
    return 0;
}

void listen_tcp(const char* text) {
    // The parser takes a writable string, and host and port may point into it, so the copy is
    // freed after the lookup and not before.
    char* copy = strdup(text);
    if (copy == nullptr) {
        UTCP_ERRLOG("Out of memory\n");
        return;
    }
    char* host = nullptr;
    char* port = nullptr;
    if (utcp_parse_ip_addr(copy, &host, &port) != 0) {
        UTCP_ERRLOG("Invalid listen address '%s'\n", text);
        free(copy);
        return;
    }
    if (port == nullptr) port = const_cast<char*>(UTCP_RPC_DEFAULT_PORT);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) {
        UTCP_ERRLOG("Unable to look up RPC listen address '%s'\n", text);
        free(copy);
        return;
    }
    // The methods change tunables and close connections as root: nothing
    // off this host may reach them.
    if (!is_loopback(res->ai_addr)) {
        UTCP_ERRLOG("RPC listen address '%s' is not a loopback address: the management server listens on loopback only\n",
                    text);
    } else {
        g_listen.server =
            utcp_jsonrpc_server_listen(res->ai_family, res->ai_protocol, res->ai_addr, res->ai_addrlen, utcp_jsonrpc_handler);
    }
    freeaddrinfo(res);
    free(copy);
}

}  // namespace

void utcp_rpc_register_method(const char* method, utcp_rpc_handler_fn func, uint32_t state_mask) {
    utcp_rpc_method_entry* e = add_entry(method);
    if (e == nullptr) return;
    e->handler = func;
    e->allowed_states = state_mask;
}

void utcp_rpc_register_alias_deprecated(const char* method, const char* alias) {
    // The target must already be registered, since its handler and mask are copied now.
    utcp_rpc_method_entry* target = find_method(method);
    if (target == nullptr) {
        UTCP_ERRLOG("cannot create alias %s - method %s does not exist\n", alias, method);
        g_rpcs_correct = false;
        return;
    }
    // Aliases point straight at a real method, so utcp_jsonrpc_handler resolves them in one step.
    if (target->alias_target != nullptr) {
        UTCP_ERRLOG("cannot create alias %s of alias %s\n", alias, method);
        g_rpcs_correct = false;
        return;
    }
    utcp_rpc_method_entry* e = add_entry(alias);
    if (e == nullptr) return;
    e->handler = target->handler;
    e->allowed_states = target->allowed_states;
    e->deprecated = true;
    e->alias_target = target;
}

utcp_rpc_method_entry* utcp_rpc_first_method() { return g_methods; }
bool utcp_rpc_verify_methods() { return g_rpcs_correct; }

// Returns -2 for an unknown name, -1 when state_mask has a bit the method does not allow, else 0.
// With allowed_states 3, a mask of 1 gives 1 & ~3 = 0 and passes, while 4 gives 4 and fails.
int utcp_rpc_is_method_allowed(const char* method, uint32_t state_mask) {
    const utcp_rpc_method_entry* e = find_method(method);
    if (e == nullptr) return -2;
    return (state_mask & ~e->allowed_states) != 0 ? -1 : 0;
}

void utcp_rpc_set_state(uint32_t state) { g_rpc_state.store(state, std::memory_order_relaxed); }
uint32_t utcp_rpc_get_state() { return g_rpc_state.load(std::memory_order_relaxed); }

void utcp_jsonrpc_handler(utcp_jsonrpc_request* request, const utcp_json_val* method,
                          const utcp_json_val* params) {
    utcp_rpc_method_entry* e = g_methods;
    while (e != nullptr && !utcp_json_strequal(method, e->name)) e = e->next;
    if (e == nullptr) {
        utcp_jsonrpc_server_handle_error(request, UTCP_JSONRPC_ERROR_METHOD_NOT_FOUND);
        return;
    }
    if (e->deprecated) {
        // The warning comes once per alias, not once per request. After it the target's own mask
        // and handler are used.
        if (!e->warned) {
            UTCP_WARNLOG("RPC method %s is deprecated.  Use %s instead.\n", e->name, e->alias_target->name);
            e->warned = true;
        }
        e = e->alias_target;
    }
    const uint32_t state = utcp_rpc_get_state();
    if ((state & ~e->allowed_states) != 0) {
        utcp_jsonrpc_send_error_response_fmt(request, UTCP_JSONRPC_ERROR_INVALID_STATE,
                                             "Method is allowed in any state in the mask (%x), but current state is (%x)",
                                             e->allowed_states, state);
        return;
    }
    e->handler(request, params);
}

int utcp_rpc_listen(const char* listen_addr) {
    if (g_listen.server != nullptr) {
        UTCP_ERRLOG("RPC server already listening\n");
        return -1;
    }
    memset(&g_listen.addr, 0, sizeof g_listen.addr);
    clear_paths();
    g_listen.lock_fd = -1;
    if (listen_addr == nullptr) listen_addr = "";
    if (listen_addr[0] == '/') {
        if (listen_unix(listen_addr) != 0) return -1;
    } else {
        listen_tcp(listen_addr);
    }
    if (g_listen.server == nullptr) {
        UTCP_ERRLOG("utcp_jsonrpc_server_listen() failed\n");
        return -1;
    }
    return 0;
}

void utcp_rpc_server_poll() {
    if (g_listen.server != nullptr) utcp_jsonrpc_server_poll(g_listen.server);
}

// Returns 0 when nothing listens, so a second call does nothing. After a TCP listen both paths are
// empty and no file is removed. Clearing server lets utcp_rpc_listen run again.
int utcp_rpc_close() {
    if (g_listen.server == nullptr) return 0;
    if (g_listen.addr.sun_path[0] != '\0') {
        unlink(g_listen.addr.sun_path);
        g_listen.addr.sun_path[0] = '\0';
    }
    utcp_jsonrpc_server_shutdown(g_listen.server);
    g_listen.server = nullptr;
    if (g_listen.lock_fd >= 0) {
        close(g_listen.lock_fd);
        g_listen.lock_fd = -1;
    }
    if (g_listen.lock_path[0] != '\0') {
        unlink(g_listen.lock_path);
        g_listen.lock_path[0] = '\0';
    }
    return 0;
}

utcp_jsonrpc_server* utcp_rpc_get_server() { return g_listen.server; }

// The log methods are the first of all (the stack's other methods and the
// aliases follow at later priorities, utcp_ctor.h). They register from this
// unit, which every user of the registry links.
UTCP_CONSTRUCTOR(UTCP_CTOR_RPC_METHODS) static void utcp_rpc_register_first_methods() {
    utcp_log_rpc_register_methods();
}
