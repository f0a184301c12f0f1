// A server of the RPC library on a free loopback port that serves both
// stream file system services with scripted answers, delays, failures and
// held replies, for tests and benchmarks of the client's calls.
#pragma once

#include <google/protobuf/service.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brpc/server.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"

namespace moruk::tevo::streamfs::testing {

class StreamFsTestServer {
public:
    // What a method answers. Unscripted methods answer r 0 at once.
    struct Script {
        int32_t r = 0;          // into the answer's r (top level or field 1's);
                                // 0 leaves a metadata server's answer headerless
        std::string reply;      // serialized answer the r goes into
        int delay_ms = 0;       // before answering
        int fail_code = 0;      // nonzero: the call fails with this code
        bool bad_utf8 = false;  // a string of the answer holds invalid UTF-8
        bool hold = false;      // the answer waits for ReleaseHeld
    };
    struct Record {
        std::string request;  // serialized
        uint64_t log_id = 0;
    };

    StreamFsTestServer();
    ~StreamFsTestServer();
    StreamFsTestServer(const StreamFsTestServer&) = delete;
    StreamFsTestServer& operator=(const StreamFsTestServer&) = delete;

    // Listens on 127.0.0.1 with a port the kernel picks; 0 or -1. Without
    // serve_mds only the file-system master service is there.
    int Start(bool serve_mds = true);
    void Stop();
    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // By method name, e.g. "DealGetFSInfoRequest".
    void SetScript(const std::string& method, const Script& script);
    std::vector<Record> Records(const std::string& method) const;
    size_t Calls(const std::string& method) const;
    void WaitHeld(size_t n);
    void ReleaseHeld();

    // Every method of both services comes here.
    void Handle(const google::protobuf::MethodDescriptor* method,
                google::protobuf::RpcController* cntl, const google::protobuf::Message* request,
                google::protobuf::Message* response, google::protobuf::Closure* done);

private:
    class MasterService;
    class MdsService;

    mutable std::mutex mu_;
    std::condition_variable held_changed_;
    std::map<std::string, Script> scripts_;
    std::map<std::string, std::vector<Record>> records_;
    std::vector<google::protobuf::Closure*> held_;
    std::unique_ptr<MasterService> master_;
    std::unique_ptr<MdsService> mds_;
    std::unique_ptr<brpc::Server> server_;
    int port_ = 0;
};

}  // namespace moruk::tevo::streamfs::testing
