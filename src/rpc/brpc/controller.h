// Per-call settings and results, on both sides of a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/service.h>

#include "butil/endpoint.h"
#include "butil/iobuf.h"
#include "brpc/callback.h"
#include "brpc/closure_guard.h"
#include "brpc/errno.pb.h"

namespace brpc {

class Controller;
namespace details {
struct ControllerData;
struct ControllerAccess {
    static ControllerData& Get(Controller* c);
    static const ControllerData& Get(const Controller* c);
};
}  // namespace details

class Controller : public google::protobuf::RpcController {
public:
    Controller();
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Back to the state of a new controller; not while a call is in flight.
    void Reset() override;

    // Client side: settings of the next call. -1 time-out means none; an
    // unset value takes the channel's.
    void set_timeout_ms(int64_t timeout_ms);
    int64_t timeout_ms() const;
    void set_max_retry(int max_retry);
    int max_retry() const;
    int retried_count() const;
    // A log id once set goes on the wire, 0 too; an unset one does not.
    void set_log_id(uint64_t log_id);
    uint64_t log_id() const;
    bool has_log_id() const;

    // Results. On the server, SetFailed makes the call answer an error.
    bool Failed() const override;
    std::string ErrorText() const override;
    int ErrorCode() const;
    // Fails with EINTERNAL, as peers do for this form.
    void SetFailed(const std::string& reason) override;
    void SetFailed(int error_code, const char* reason_fmt, ...)
        __attribute__((format(printf, 3, 4)));

    void StartCancel() override {}
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    // Address of the peer / of this side of the connection the call used.
    butil::EndPoint remote_side() const;
    butil::EndPoint local_side() const;
    // Client: time from the start of the call to its end.
    int64_t latency_us() const;

    butil::IOBuf& request_attachment() { return _request_attachment; }
    const butil::IOBuf& request_attachment() const { return _request_attachment; }
    butil::IOBuf& response_attachment() { return _response_attachment; }
    const butil::IOBuf& response_attachment() const { return _response_attachment; }

    // Server: drop the connection instead of answering this call.
    void CloseConnection(const char* reason_fmt, ...) __attribute__((format(printf, 2, 3)));
    bool IsCloseConnection() const;

private:
    friend struct details::ControllerAccess;
    std::unique_ptr<details::ControllerData> _d;
    butil::IOBuf _request_attachment;
    butil::IOBuf _response_attachment;
};

// True after SIGINT (and SIGTERM when graceful_quit_on_sigterm is set) was
// received; the handlers are installed at the first call.
bool IsAskedToQuit();

}  // namespace brpc
