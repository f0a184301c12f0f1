/*
 * Fills the requests and reads the answers of the MDS calls: lookups by path, listing, opening,
 * updating and closing. Path calls take a names shard and inode calls an inodes shard. Each
 * SetRequestParam runs FillHeader and then sets its own fields, and each DealRespons takes ret_
 * through mds_detail::HeaderR. Lookups and open write their output only on r 0, while a listing
 * appends its entries on every answer. The two close calls share request and answer handling in
 * CoMDSCloseOp.
 */
#include "streamfs/client/coroutines/co_mds.h"

#include <sstream>

namespace moruk::tevo::streamfs::client {

namespace {

// Shared by the open and close calls. A non-null inode is printed whole and i_no is ignored; with
// null the number is printed instead. For example, "i_no=", null, 5 and a mode of value 1 give
// "i_no=5, mode=1".
std::string InodeAndMode(const char* name, const Inode* inode, uint64_t i_no, FileOpenMode mode) {
    std::ostringstream os;
    os << name;
    if (inode != nullptr) {
        os << *inode;
    } else {
        os << i_no;
    }
    os << ", mode=" << static_cast<int32_t>(mode);
    return os.str();
}

}  // namespace

CoDealQueryPathBRPC_MDS::CoDealQueryPathBRPC_MDS(const NamesShardInfo& shard,
                                                 const std::string& path, bool* is_exist)
    : CoMDSShardOp(shard, "DealQueryPath", "mds_query_path_lat"),
      path_(path),
      is_exist_out_(is_exist) {}

void CoDealQueryPathBRPC_MDS::SetRequestParam(::streamfs::QueryPathRequest* request) {
    FillHeader(request);
    request->set_path(path_);
}

void CoDealQueryPathBRPC_MDS::DealRespons(::streamfs::QueryPathResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
    // Existence is reported in is_exist, apart from r. On another r the caller's bool keeps its
    // old value and says nothing about the path.
    if (ret_ == 0 && is_exist_out_ != nullptr) *is_exist_out_ = response->is_exist();
}

std::string CoDealQueryPathBRPC_MDS::LogArguments() { return "path=" + path_; }

CoDealQueryInodeNoBRPC_MDS::CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& shard,
                                                       const std::string& path,
                                                       uint64_t* inode_no)
    : CoMDSShardOp(shard, "DealQueryInodeNo", "mds_query_inode_lat"),
      path_(path),
      inode_no_out_(inode_no) {}

void CoDealQueryInodeNoBRPC_MDS::SetRequestParam(::streamfs::QueryInodeNoRequest* request) {
    FillHeader(request);
    request->set_path(path_);
}

void CoDealQueryInodeNoBRPC_MDS::DealRespons(::streamfs::QueryInodeNoResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
    // The caller's number is valid only after a result of 0; a failed lookup leaves it as it was.
    if (ret_ == 0 && inode_no_out_ != nullptr) *inode_no_out_ = response->inode_no();
}

std::string CoDealQueryInodeNoBRPC_MDS::LogArguments() { return "path=" + path_; }

CoDealListBRPC_MDS::CoDealListBRPC_MDS(const NamesShardInfo& shard, const std::string& dir_path,
                                       const std::string& start, uint32_t max_count,
                                       std::vector<DirEntry>* entries)
    : CoMDSShardOp(shard, "DealList", "mds_list_lat"),
      dir_path_(dir_path),
      start_(start),
      max_count_(max_count),
      entries_out_(entries) {}

// One call asks for one page. start_ and max_count_ go out as given, so the meaning of an empty
// start or a count of 0 is left to the server.
void CoDealListBRPC_MDS::SetRequestParam(::streamfs::ListRequest* request) {
    FillHeader(request);
    request->set_dir_path(dir_path_);
    request->set_start(start_);
    request->set_max_count(max_count_);
}

// Appends and does not clear, so several pages can gather in one vector: with 100 entries held and
// 50 in the answer, room is reserved for 150. entries_out_ must not be null.
void CoDealListBRPC_MDS::DealRespons(::streamfs::ListResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
    // Whatever r is: the listing decides what a failed page's entries mean.
    entries_out_->reserve(entries_out_->size() + response->entrys_size());
    for (const ::streamfs::MetaInfo& e : response->entrys()) {
        // The element is created first so that FromProto writes straight into the vector. Thanks
        // to the reserve above, the loop does not reallocate.
        entries_out_->emplace_back();
        entries_out_->back().FromProto(&e);
    }
}

CoDealOpenInodeBRPC_MDS::CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, uint64_t i_no,
                                                 FileOpenMode mode, Inode* inode)
    : CoMDSShardOp(shard, "DealOpenInode", "mds_open_lat"),
      i_no_(i_no),
      mode_(mode),
      inode_out_(inode) {}

void CoDealOpenInodeBRPC_MDS::SetRequestParam(::streamfs::OpenInodeRequest* request) {
    FillHeader(request);
    request->set_i_no(i_no_);
    // The cast carries the number over as it is, so FileOpenMode and INodeOpenMode must give each
    // mode the same value.
    request->set_mode(static_cast<::streamfs::INodeOpenMode>(mode_));
}

void CoDealOpenInodeBRPC_MDS::DealRespons(::streamfs::OpenInodeResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
    // An absent inode_info reads as the empty record.
    if (ret_ == 0 && inode_out_ != nullptr) inode_out_->FromProto(&response->inode_info());
}

std::string CoDealOpenInodeBRPC_MDS::LogArguments() {
    // The call holds only a number, so null selects the branch that prints i_no_.
    return InodeAndMode("i_no=", nullptr, i_no_, mode_);
}

CoDealUpdateInodeRequestBRPC_MDS::CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& shard,
                                                                   const Inode& inode)
    : CoMDSShardOp(shard, "DealUpdateInodeRequest", "mds_update_lat"), inode_(inode) {}

void CoDealUpdateInodeRequestBRPC_MDS::SetRequestParam(::streamfs::UpdateInodeRequest* request) {
    FillHeader(request);
    // The number and the record below both come from inode_, so the request cannot mix two inodes.
    request->set_inode_no(inode_.i_no);
    inode_.ToProto(request->mutable_inode_info());
}

// Only the result is taken; nothing is written back to inode_.
void CoDealUpdateInodeRequestBRPC_MDS::DealRespons(::streamfs::UpdateInodeResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
}

std::string CoDealUpdateInodeRequestBRPC_MDS::LogArguments() {
    std::ostringstream os;
    os << "inode=" << inode_;
    return os.str();
}

// InodeNo() is asked while the request is being filled, which lets this one body serve closing by
// record and closing by number.
void CoMDSCloseOp::SetRequestParam(::streamfs::CloseFileRequest* request) {
    FillHeader(request);
    request->set_inode_no(InodeNo());
    request->set_mode(static_cast<::streamfs::INodeOpenMode>(mode_));
}

void CoMDSCloseOp::DealRespons(::streamfs::CloseFileResponse* response) {
    ret_ = mds_detail::HeaderR(*response);
}

// Keeps the address of the caller's inode, not a copy. The inode must stay alive until the call
// has ended, because LogArguments reads it too.
CoDealCloseFileBRPC_MDS::CoDealCloseFileBRPC_MDS(const InodesShardInfo& shard, Inode& inode,
                                                 FileOpenMode mode)
    : CoMDSCloseOp(shard, "DealCloseFile", mode), inode_(&inode) {}

std::string CoDealCloseFileBRPC_MDS::LogArguments() {
    // The 0 is not printed: inode_ comes from a reference, so the record is used.
    return InodeAndMode("inode=", inode_, 0, mode_);
}

CoDealCloseInodeByNumBRPC_MDS::CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& shard,
                                                             uint64_t i_no, FileOpenMode mode)
    : CoMDSCloseOp(shard, "DealCloseFileWithInodeNum", mode), i_no_(i_no) {}

std::string CoDealCloseInodeByNumBRPC_MDS::LogArguments() {
    return InodeAndMode("i_no=", nullptr, i_no_, mode_);
}

}  // namespace moruk::tevo::streamfs::client
