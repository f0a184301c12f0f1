// The calls to the metadata servers: one call class per request, routed to
// the server that owns the path's name shard or the inode's inode shard, each
// run once as a coroutine on the client thread. A call's result is the
// server's r (0 when the answer has no header), or a transport code of the
// frame; answers beyond r go through the pointers given to the constructor,
// and only when r is 0 (the listing appends whatever r is).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mds_client.pb.h"
#include "streamfs/client/client_types.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {

using MdsStub = ::streamfs::ClientToMdsMetaService_Stub;

namespace mds_detail {
// r of an answer's header (field 1, "response" or "metainfo"); 0 without one.
template <typename Response>
int32_t HeaderR(const Response& resp) {
    if constexpr (requires { resp.metainfo(); }) {
        return resp.metainfo().r();
    } else {
        return resp.response().r();
    }
}
}  // namespace mds_detail

// The call logs of every metadata-server call, and its latency counter.
template <auto Method>
class CoMDSServiceCallBase : public CoStreamFsClientBRPCCallBase<Method> {
    using Base = CoStreamFsClientBRPCCallBase<Method>;

public:
    // When set before the call runs, a failure writes no line (for answers
    // the caller expects, such as 12625 to a look-up before a create).
    bool silent_fail_ = false;

protected:
    CoMDSServiceCallBase(const std::string& host, const char* interface_name,
                         const char* perf_name)
        : Base(host), host_(host), interface_name_(interface_name) {
        this->perf_enabled_ = true;
        this->perf_name_ = perf_name;
    }

    void PreEntry() override {
        TEVO_LOG(streamfsclient_logger, trace,
                 "Call MDS interface '" << interface_name_ << "' on host:'" << host_
                                        << "'. (args: " << LogArguments() << ")");
    }
    void PostEntry(int r) override {
        if (r == 0 || silent_fail_) return;
        TEVO_LOG(streamfsclient_logger, warning,
                 "Call MDS interface '" << interface_name_ << "' on host:'" << host_
                                        << "' failed with r=" << r
                                        << ".(args: " << LogArguments() << ")");
    }
    // Built only when a line is written.
    virtual std::string LogArguments() { return ""; }

    std::string host_;
    std::string interface_name_;
};

// A call routed by a copy of its shard's record: a name shard for a call
// about a path, an inode shard for one about an inode.
template <auto Method, typename Shard>
class CoMDSShardOp : public CoMDSServiceCallBase<Method> {
protected:
    CoMDSShardOp(const Shard& shard, const char* interface_name, const char* perf_name)
        : CoMDSServiceCallBase<Method>(shard.addr, interface_name, perf_name), shard_(shard) {}

    template <typename Request>
    void FillHeader(Request* request) {
        shard_.ToProtoOpComm(request->mutable_info());
    }

    Shard shard_;
};

template <auto Method>
using CoMDSNamesShardOp = CoMDSShardOp<Method, NamesShardInfo>;
template <auto Method>
using CoMDSInodesShardOp = CoMDSShardOp<Method, InodesShardInfo>;

// Create and delete of a file or a directory: the path alone.
template <auto Method>
class CoMDSPathOp : public CoMDSNamesShardOp<Method> {
    using Base = CoMDSNamesShardOp<Method>;

protected:
    CoMDSPathOp(const NamesShardInfo& shard, const std::string& path, const char* interface_name,
                const char* perf_name, const char* arg_name)
        : Base(shard, interface_name, perf_name), path_(path), arg_name_(arg_name) {}

    void SetRequestParam(typename Base::Request* request) override {
        this->FillHeader(request);
        request->set_path(path_);
    }
    void DealRespons(typename Base::Response* response) override {
        this->ret_ = mds_detail::HeaderR(*response);
    }
    std::string LogArguments() override { return arg_name_ + path_; }

    std::string path_;
    std::string arg_name_;
};

class CoDealCreateDirBRPC_MDS : public CoMDSPathOp<&MdsStub::DealCreateDirRequest> {
public:
    CoDealCreateDirBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
        : CoMDSPathOp(shard, path, "DealCreateDir", "mds_create_dir_lat", "dir_path=") {}
};

class CoDealCreateFileBRPC_MDS : public CoMDSPathOp<&MdsStub::DealCreateFileRequest> {
public:
    CoDealCreateFileBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
        : CoMDSPathOp(shard, path, "DealCreateFile", "mds_create_lat", "file_path=") {}
};

class CoDealDeleteFileBRPC_MDS : public CoMDSPathOp<&MdsStub::DealDeleteFileRequest> {
public:
    CoDealDeleteFileBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
        : CoMDSPathOp(shard, path, "DealDeleteFile", "mds_delete_lat", "file_path=") {}
};

class CoDealDeleteDirBRPC_MDS : public CoMDSPathOp<&MdsStub::DealDeleteDirRequest> {
public:
    CoDealDeleteDirBRPC_MDS(const NamesShardInfo& shard, const std::string& path)
        : CoMDSPathOp(shard, path, "DealDeleteDir", "mds_delete_dir_lat", "file_path=") {}
};

// Renames, addressed to the shard of the old path.
template <auto Method>
class CoMDSRenameOp : public CoMDSNamesShardOp<Method> {
    using Base = CoMDSNamesShardOp<Method>;

protected:
    CoMDSRenameOp(const NamesShardInfo& shard, const std::string& old_path,
                  const std::string& new_path, const char* interface_name, const char* perf_name)
        : Base(shard, interface_name, perf_name), old_path_(old_path), new_path_(new_path) {}

    void SetRequestParam(typename Base::Request* request) override {
        this->FillHeader(request);
        request->set_old_path(old_path_);
        request->set_new_path(new_path_);
    }
    void DealRespons(typename Base::Response* response) override {
        this->ret_ = mds_detail::HeaderR(*response);
    }
    std::string LogArguments() override {
        return "old_path=" + old_path_ + ", new_path=" + new_path_;
    }

    std::string old_path_;
    std::string new_path_;
};

class CoDealRenameFileBRPC_MDS : public CoMDSRenameOp<&MdsStub::DealRenameFileRequest> {
public:
    CoDealRenameFileBRPC_MDS(const NamesShardInfo& shard, const std::string& old_path,
                             const std::string& new_path)
        : CoMDSRenameOp(shard, old_path, new_path, "DealRenameFile", "mds_rename_lat") {}
};

class CoDealRenameDirBRPC_MDS : public CoMDSRenameOp<&MdsStub::DealRenameDirRequest> {
public:
    CoDealRenameDirBRPC_MDS(const NamesShardInfo& shard, const std::string& old_path,
                            const std::string& new_path)
        : CoMDSRenameOp(shard, old_path, new_path, "DealRenameDir", "mds_rename_dir_lat") {}
};

class CoDealQueryPathBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealQueryPathRequest> {
public:
    // is_exist may be null.
    CoDealQueryPathBRPC_MDS(const NamesShardInfo& shard, const std::string& path, bool* is_exist);

protected:
    void SetRequestParam(::streamfs::QueryPathRequest* request) override;
    void DealRespons(::streamfs::QueryPathResponse* response) override;
    std::string LogArguments() override;

    std::string path_;
    bool* is_exist_out_;
};

class CoDealQueryInodeNoBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealQueryInodeNoRequest> {
public:
    // inode_no may be null.
    CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& shard, const std::string& path,
                               uint64_t* inode_no);

protected:
    void SetRequestParam(::streamfs::QueryInodeNoRequest* request) override;
    void DealRespons(::streamfs::QueryInodeNoResponse* response) override;
    std::string LogArguments() override;

    std::string path_;
    uint64_t* inode_no_out_;
};

// One page of one name shard's entries of a directory.
class CoDealListBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealListRequest> {
public:
    // entries is required; the page's entries are appended to it.
    CoDealListBRPC_MDS(const NamesShardInfo& shard, const std::string& dir_path,
                       const std::string& start, uint32_t max_count,
                       std::vector<DirEntry>* entries);

protected:
    void SetRequestParam(::streamfs::ListRequest* request) override;
    void DealRespons(::streamfs::ListResponse* response) override;

    std::string dir_path_;
    std::string start_;
    uint32_t max_count_;
    std::vector<DirEntry>* entries_out_;
};

class CoDealOpenInodeBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealOpenInodeRequest> {
public:
    // inode may be null.
    CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, uint64_t i_no, FileOpenMode mode,
                            Inode* inode);

protected:
    void SetRequestParam(::streamfs::OpenInodeRequest* request) override;
    void DealRespons(::streamfs::OpenInodeResponse* response) override;
    std::string LogArguments() override;

    uint64_t i_no_;
    FileOpenMode mode_;
    Inode* inode_out_;
};

// Stores an inode as it is at construction.
class CoDealUpdateInodeRequestBRPC_MDS
    : public CoMDSInodesShardOp<&MdsStub::DealUpdateInodeRequest> {
public:
    CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& shard, const Inode& inode);

protected:
    void SetRequestParam(::streamfs::UpdateInodeRequest* request) override;
    void DealRespons(::streamfs::UpdateInodeResponse* response) override;
    std::string LogArguments() override;

    Inode inode_;
};

// Both closes send the same request and share its log ids and counter.
class CoMDSCloseOp : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
protected:
    CoMDSCloseOp(const InodesShardInfo& shard, const char* interface_name, FileOpenMode mode)
        : CoMDSShardOp(shard, interface_name, "mds_close_lat"), mode_(mode) {}

    virtual uint64_t InodeNo() const = 0;
    void SetRequestParam(::streamfs::CloseFileRequest* request) override;
    void DealRespons(::streamfs::CloseFileResponse* response) override;

    FileOpenMode mode_;
};

class CoDealCloseFileBRPC_MDS : public CoMDSCloseOp {
public:
    // inode is required and must outlive the call.
    CoDealCloseFileBRPC_MDS(const InodesShardInfo& shard, Inode& inode, FileOpenMode mode);

protected:
    uint64_t InodeNo() const override { return inode_->i_no; }
    std::string LogArguments() override;

    Inode* inode_;
};

class CoDealCloseInodeByNumBRPC_MDS : public CoMDSCloseOp {
public:
    CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& shard, uint64_t i_no, FileOpenMode mode);

protected:
    uint64_t InodeNo() const override { return i_no_; }
    std::string LogArguments() override;

    uint64_t i_no_;
};

}  // namespace moruk::tevo::streamfs::client
