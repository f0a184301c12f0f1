// Helpers of the management server's and client's tests: captured log lines,
// a private directory, raw peers over a Unix path or TCP, and the polls that
// carry a request to its answer without sleeping.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/testing/log_capture_util.h"

namespace utcp_rpc_test {

// A fresh directory of mode 0700, removed with its contents at the end.
class PrivateDir {
public:
    PrivateDir();
    ~PrivateDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A blocking client socket connected to a Unix path or host:port; -1 on
// failure.
int ConnectUnix(const std::string& path);
int ConnectTcp(const char* host, int port, int family = AF_INET);
void SendAll(int fd, const std::string& bytes);

// Polls the process's server and reads what it sends until `lines` answers
// (line feeds) have arrived or `polls` polls have passed.
std::string PollForLines(int fd, size_t lines, int polls = 20);
// Polls until the peer sees the connection closed; the bytes read meanwhile
// go to *got. True when closed.
bool PollUntilClosed(int fd, std::string* got, int polls = 20);
// One request and its one answer (without the line feed).
std::string Call(int fd, const std::string& request);

// Test methods, registered once per process with state mask 3 unless said:
//   "test_echo": answers its params (null when absent);
//   "test_echo_old": a deprecated alias of it;
//   "test_state2": mask 2 only;
//   "test_big": a string of N bytes, N = params[0];
//   "test_hold": keeps the request for the test (HeldRequests).
void RegisterTestMethods();
std::vector<utcp_jsonrpc_request*>& HeldRequests();

}  // namespace utcp_rpc_test
