/*
 * Fills the requests and reads the answers of the four master calls. In each class SetRequestParam
 * copies the constructor's arguments into the protobuf request, DealRespons puts the answer's r
 * into ret_ and hands on the results, and LogArguments supplies the text that
 * CoMasterServiceCallBase puts in its log lines. The client id and the file-system information
 * reach the caller's record only on r 0, the heartbeat fills its map on every answer, and the map
 * call leaves its data in the call object.
 */
#include "streamfs/client/coroutines/co_master.h"

namespace moruk::tevo::streamfs::client {

// --- apply for a client id

CoDealApplyClientID_Master::CoDealApplyClientID_Master(const std::string& addr,
                                                       const std::string& wwn,
                                                       ClientLeaseInfo* lease)
    : CoMasterServiceCallBase(addr, "DealApplyClientID"), wwn_(wwn), lease_(lease) {}

void CoDealApplyClientID_Master::SetRequestParam(::streamfs::ApplyClientIDRequest* request) {
    request->set_wwn(wwn_);
}

// Only 0 counts as a grant, so 12402 and -12402 are both refusals and come back with their sign.
// Both lease fields change together or not at all: a caller's record of {3, 4} is still {3, 4}
// after a refusal.
void CoDealApplyClientID_Master::DealRespons(::streamfs::ApplyClientIDResponse* response) {
    ret_ = response->r();
    if (ret_ == 0 && lease_ != nullptr) {
        lease_->client_id = response->client_id();
        lease_->lease_length = response->lease_length();
    }
}

std::string CoDealApplyClientID_Master::LogArguments() { return "wwn=" + wwn_; }

// --- heartbeat

CoDealClientHeartbeat_Master::CoDealClientHeartbeat_Master(
    const std::string& addr, uint64_t client_id, const std::vector<uint32_t>& fsid_list,
    std::map<uint32_t, uint64_t>& fs_versions)
    : CoMasterServiceCallBase(addr, "DealClientHeartbeat"),
      client_id_(client_id),
      fsid_list_(fsid_list),
      fs_versions_(fs_versions) {}

void CoDealClientHeartbeat_Master::SetRequestParam(::streamfs::ClientHeartbeatRequest* request) {
    // The cast keeps the low 32 bits, so an id of (3 << 32) | 5 goes out as 5.
    request->set_client_id(static_cast<uint32_t>(client_id_));
    for (uint32_t id : fsid_list_) request->add_fsid_list(id);
}

// emplace does nothing for a key that is present. An answer of (1, 5), (2, 9), (1, 6) read into an
// empty map gives {1: 5, 2: 9}. A caller that wants newer versions must therefore pass a map
// without the old entries.
void CoDealClientHeartbeat_Master::DealRespons(::streamfs::ClientHeartbeatResponse* response) {
    ret_ = response->r();
    // Whatever r is; the first version of an id wins.
    for (const auto& v : response->fsversion_list()) fs_versions_.emplace(v.fs_id(), v.version());
}

// This hook and the two below read the configuration when they are called, not in the constructor.
int CoDealClientHeartbeat_Master::ReqTimeout() {
    return static_cast<int>(CurrentChannelConfig().sfs_client_heartbeat_timeout_ms);
}

int CoDealClientHeartbeat_Master::ConnectTimeout() {
    return static_cast<int>(CurrentChannelConfig().sfs_client_heartbeat_connect_timeout_ms);
}

int CoDealClientHeartbeat_Master::MaxRetry() {
    return static_cast<int>(CurrentChannelConfig().sfs_client_heartbeat_max_retry);
}

// Prints the whole 64-bit id, which differs from the number sent when the high half is not zero.
std::string CoDealClientHeartbeat_Master::LogArguments() {
    return "client_id=" + std::to_string(client_id_);
}

// --- file-system information

CoDealGetFSInfo_Master::CoDealGetFSInfo_Master(const std::string& addr,
                                               const std::string& fs_name, FsInfo* fs_info)
    : CoMasterServiceCallBase(addr, "DealGetFSInfo"), fs_name_(fs_name), fs_info_(fs_info) {}

void CoDealGetFSInfo_Master::SetRequestParam(::streamfs::GetFSInfoRequest* request) {
    request->set_fs_name(fs_name_);
}

void CoDealGetFSInfo_Master::DealRespons(::streamfs::GetFSInfoResponse* response) {
    ret_ = response->r();
    // The record is written only on r 0, so a refused query leaves the caller's earlier
    // description whole instead of mixing old and new fields.
    if (ret_ == 0 && fs_info_ != nullptr) {
        fs_info_->data_pool = response->data_pool_id();
        fs_info_->meta_pool = response->meta_pool_id();
        fs_info_->fsid = response->fs_id();
        fs_info_->name = response->fs_name();
        fs_info_->fs_ver = response->fs_version();
        fs_info_->map_ver = response->map_version();
    }
}

std::string CoDealGetFSInfo_Master::LogArguments() { return "fs_name=" + fs_name_; }

// --- file-system map

CoDealGetFSMap_Master::CoDealGetFSMap_Master(const std::string& addr, unsigned int fs_id)
    : CoMasterServiceCallBase(addr, "DealGetFSMap"), fs_id_(fs_id) {}

// Only the id is set here, not the map version the client already holds.
void CoDealGetFSMap_Master::SetRequestParam(::streamfs::GetFsMapRequest* request) {
    request->set_fs_id(fs_id_);
}

void CoDealGetFSMap_Master::DealRespons(::streamfs::GetFsMapResponse* response) {
    // The map stays in response_ for the refresh that reads it.
    ret_ = response->r();
}

std::string CoDealGetFSMap_Master::LogArguments() { return "fsid=" + std::to_string(fs_id_); }

}  // namespace moruk::tevo::streamfs::client
