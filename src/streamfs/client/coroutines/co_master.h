// The calls to the file-system masters: applying for a client id, the lease
// heartbeat, the description of a file system by name and its map. Each is
// run once as a coroutine on the client thread. A call's result is the
// master's r exactly as sent, or a transport code of the frame (12308, 11301);
// outputs go through the pointers given to the constructor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "master_client.pb.h"
#include "streamfs/client/client_types.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {

using MasterStub = ::streamfs::ClientToFsMasterService_Stub;

// What a master grants: the lease length in seconds and the client id
// (masters grant 32-bit ids).
struct ClientLeaseInfo {
    uint32_t lease_length = 0;
    uint64_t client_id = 0;
};

// The call logs of every master call. Master calls take no latency sample.
template <auto Method>
class CoMasterServiceCallBase : public CoStreamFsClientBRPCCallBase<Method> {
    using Base = CoStreamFsClientBRPCCallBase<Method>;

protected:
    CoMasterServiceCallBase(const std::string& host, const char* interface_name)
        : Base(host), host_(host), interface_name_(interface_name) {}

    void PreEntry() override {
        TEVO_LOG(streamfsclient_logger, trace,
                 "Call Master interface '" << interface_name_ << "' on host:'" << host_
                                           << "'. (args: " << LogArguments() << ")");
    }
    // Also for failures the frame found itself; quiet_ does not silence it.
    void PostEntry(int r) override {
        if (r == 0) return;
        TEVO_LOG(streamfsclient_logger, warning,
                 "Call Master interface '" << interface_name_ << "' on host:'" << host_
                                           << "' failed with r=" << r
                                           << ".(args: " << LogArguments() << ")");
    }
    // Built only when a line is written.
    virtual std::string LogArguments() { return ""; }

    std::string host_;
    std::string interface_name_;
};

class CoDealApplyClientID_Master
    : public CoMasterServiceCallBase<&MasterStub::DealApplyClientIDRequest> {
public:
    // lease (may be null) is filled when the master grants; it must outlive
    // the call.
    CoDealApplyClientID_Master(const std::string& addr, const std::string& wwn,
                               ClientLeaseInfo* lease);

protected:
    void SetRequestParam(::streamfs::ApplyClientIDRequest* request) override;
    void DealRespons(::streamfs::ApplyClientIDResponse* response) override;
    std::string LogArguments() override;

    std::string wwn_;
    ClientLeaseInfo* lease_;
};

class CoDealClientHeartbeat_Master
    : public CoMasterServiceCallBase<&MasterStub::DealClientHeartbeatRequest> {
public:
    // fs_versions takes the answer's versions whatever its r, an id already
    // there keeping its first version; it must outlive the call.
    CoDealClientHeartbeat_Master(const std::string& addr, uint64_t client_id,
                                 const std::vector<uint32_t>& fsid_list,
                                 std::map<uint32_t, uint64_t>& fs_versions);

protected:
    void SetRequestParam(::streamfs::ClientHeartbeatRequest* request) override;
    void DealRespons(::streamfs::ClientHeartbeatResponse* response) override;
    // Heartbeats have channels of their own, with their own timeouts, taken
    // as configured (0 included).
    ChannelCache& ChanelCache() override { return GetHeartbeatChanelCache(); }
    int ReqTimeout() override;
    int ConnectTimeout() override;
    int MaxRetry() override;
    std::string LogArguments() override;

    uint64_t client_id_;
    std::vector<uint32_t> fsid_list_;
    std::map<uint32_t, uint64_t>& fs_versions_;
};

class CoDealGetFSInfo_Master : public CoMasterServiceCallBase<&MasterStub::DealGetFSInfoRequest> {
public:
    // fs_info (may be null) is filled when r is 0; it must outlive the call.
    CoDealGetFSInfo_Master(const std::string& addr, const std::string& fs_name, FsInfo* fs_info);

protected:
    void SetRequestParam(::streamfs::GetFSInfoRequest* request) override;
    void DealRespons(::streamfs::GetFSInfoResponse* response) override;
    std::string LogArguments() override;

    std::string fs_name_;
    FsInfo* fs_info_;
};

class CoDealGetFSMap_Master : public CoMasterServiceCallBase<&MasterStub::DealGetFSMapRequest> {
public:
    CoDealGetFSMap_Master(const std::string& addr, unsigned int fs_id);

    // The master's answer, for the map refresh that holds the call: read it
    // only after the call has ended with 0.
    const ::streamfs::GetFsMapResponse& response() const { return response_; }

protected:
    void SetRequestParam(::streamfs::GetFsMapRequest* request) override;
    void DealRespons(::streamfs::GetFsMapResponse* response) override;
    std::string LogArguments() override;

    uint32_t fs_id_;
};

}  // namespace moruk::tevo::streamfs::client
