/*
 * Gives tests raw sockets to the management server and a few methods to call on it. The server
 * runs only when polled here, so PollForLines and PollUntilClosed alternate one server poll with
 * non-blocking reads on the same thread. Call joins SendAll and PollForLines into one exchange.
 * Requests that TestHold receives stay in a process-wide list until the test deals with them.
 */
#include "utcp/testing/rpc_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "utcp/base/log.h"

namespace utcp_rpc_test {
namespace {

void TestEcho(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    utcp_json_writer* w = utcp_jsonrpc_begin_result(r);
    if (params != nullptr) {
        utcp_json_write_val(w, params);
    } else {
        utcp_json_write_null(w);
    }
    utcp_jsonrpc_end_result(r, w);
}

void TestBig(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    uint32_t n = 0;
    utcp_json_val* first = utcp_json_array_first(const_cast<utcp_json_val*>(params));
    // The null check comes first, so an empty array never reaches the conversion, and n is used
    // only once it has been converted.
    if (first == nullptr || utcp_json_number_to_uint32(first, &n) != 0) {
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
        return;
    }
    std::string s(n, 'b');
    utcp_json_writer* w = utcp_jsonrpc_begin_result(r);
    utcp_json_write_string_raw(w, s.data(), s.size());
    utcp_jsonrpc_end_result(r, w);
}

std::vector<utcp_jsonrpc_request*> g_held;

// Returns without answering, so the client sees nothing until the test completes the request
// itself.
void TestHold(utcp_jsonrpc_request* r, const utcp_json_val*) { g_held.push_back(r); }

}  // namespace

PrivateDir::PrivateDir() {
    char tmpl[] = "/tmp/tevo-utcp-rpc-XXXXXX";
    // mkdtemp replaces the X's in tmpl and returns a pointer to it; path_ takes its own copy
    // before the array goes.
    path_ = mkdtemp(tmpl);
}
PrivateDir::~PrivateDir() { std::filesystem::remove_all(path_); }

int ConnectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // On Linux sun_path has 108 bytes with the terminator, so the path may have at most 107
    // characters.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectTcp(const char* host, int port, int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        // inet_pton looks up no names: host must be numeric text of the given family, such as
        // "::1" here.
        inet_pton(AF_INET6, host, &a.sin6_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &a.sin_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program. send may take only part of the bytes, hence the offset.
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string PollForLines(int fd, size_t lines, int polls) {
    std::string got;
    for (int i = 0; i < polls; i++) {
        utcp_rpc_server_poll();
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
        size_t count = 0;
        // Counts over everything received so far, since one answer may arrive split across reads.
        // When the polls run out, the partial text is returned.
        for (char c : got) count += c == '\n';
        if (count >= lines) break;
    }
    return got;
}

bool PollUntilClosed(int fd, std::string* got, int polls) {
    for (int i = 0; i < polls; i++) {
        utcp_rpc_server_poll();
        char buf[4096];
        // After the reads below, 0 means an orderly close, while -1 with EAGAIN means nothing is
        // waiting yet and leads to the next poll.
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got->append(buf, static_cast<size_t>(n));
        // A close with bytes of ours unread shows as a reset.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

std::string Call(int fd, const std::string& request) {
    SendAll(fd, request);
    std::string a = PollForLines(fd, 1);
    // An empty result means that no byte arrived within the default 20 polls.
    if (!a.empty() && a.back() == '\n') a.pop_back();
    return a;
}

void RegisterTestMethods() {
    static bool done = false;
    if (done) return;
    done = true;
    utcp_rpc_register_method("test_echo", TestEcho, 3);
    utcp_rpc_register_method("test_state2", TestEcho, 2);
    utcp_rpc_register_method("test_big", TestBig, 3);
    utcp_rpc_register_method("test_hold", TestHold, 3);
    utcp_rpc_register_alias_deprecated("test_echo", "test_echo_old");
}

std::vector<utcp_jsonrpc_request*>& HeldRequests() { return g_held; }

}  // namespace utcp_rpc_test
