// A server dispatching baidu_std calls to protobuf services.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/service.h>

#include "butil/endpoint.h"
#include "brpc/controller.h"

namespace brpc {

// Settings of a server; the defaults are all its callers use.
struct ServerOptions {};

enum ServiceOwnership { SERVER_OWNS_SERVICE, SERVER_DOESNT_OWN_SERVICE };

namespace details {
class ServerImpl;
}

class Server {
public:
    enum Status { UNINITIALIZED = 0, READY = 1, RUNNING = 2, STOPPING = 3 };

    explicit Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Only before Start. Returns 0, or -1 for a null service, a second
    // service of the same name, or a running server.
    int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

    // Listens on "ip:port" (port 0 picks a free one). Returns 0 or -1.
    int Start(const char* ip_port_str, const ServerOptions* opt);
    int Start(const butil::EndPoint& endpoint, const ServerOptions* opt);
    int Start(int port, const ServerOptions* opt);
    // Stops accepting; calls arriving from now on are answered ELOGOFF.
    int Stop(int closewait_ms);
    // Waits until every accepted call has been answered, then closes the
    // connections once their answers are written (at most 1 s).
    int Join();
    // Stop and Join in the destructor; services owned are deleted.

    Status status() const;
    bool IsRunning() const { return status() == RUNNING; }
    butil::EndPoint listen_address() const;

private:
    std::shared_ptr<details::ServerImpl> _impl;
};

}  // namespace brpc
