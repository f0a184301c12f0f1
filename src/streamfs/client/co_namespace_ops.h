// The namespace operations of a mounted file system: create, delete and
// rename of directories and files, the existence check and stat. Each run of
// a body routes by the map of that moment and sends one request to the
// metadata server of the path's name shard (stat then asks the inode's
// shard and the chunk store); the server's codes pass through unchanged.
#pragma once

#include <memory>
#include <string>

#include "streamfs/client/co_filesystem_op.h"
#include "streamfs/client/coroutines/co_mds.h"

namespace moruk::tevo::streamfs::client {

// One path, one request of type Call to its name shard; the answer's r.
template <typename Ctx, typename MdsCall>
class CoPathOp : public CoFileSystemOp<Ctx> {
public:
    using CoFileSystemOp<Ctx>::CoFileSystemOp;

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase>) override {
        const std::string full = this->FullPath(this->ctx_->path);
        NamesShardInfo shard;
        const err_t r = this->GetNameShardInfo(full, shard);
        if (r != 0) return r;
        return this->Call(std::make_shared<MdsCall>(shard, full));
    }
};

// Both paths made full; only the old one is routed, and its server gets both.
template <typename Ctx, typename MdsCall>
class CoRenameOp : public CoFileSystemOp<Ctx> {
public:
    using CoFileSystemOp<Ctx>::CoFileSystemOp;

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase>) override {
        const std::string old_full = this->FullPath(this->ctx_->old_path);
        const std::string new_full = this->FullPath(this->ctx_->new_path);
        NamesShardInfo shard;
        const err_t r = this->GetNameShardInfo(old_full, shard);
        if (r != 0) return r;
        return this->Call(std::make_shared<MdsCall>(shard, old_full, new_full));
    }
};

class CoCreateDir : public CoPathOp<CreateDirAsyncContext, CoDealCreateDirBRPC_MDS> {
public:
    using CoPathOp::CoPathOp;
};
class CoDeleteDir : public CoPathOp<DeleteDirAsyncContext, CoDealDeleteDirBRPC_MDS> {
public:
    using CoPathOp::CoPathOp;
};
class CoCreateFile : public CoPathOp<CreateFileAsyncContext, CoDealCreateFileBRPC_MDS> {
public:
    using CoPathOp::CoPathOp;
};
class CoDeleteFile : public CoPathOp<DeleteFileAsyncContext, CoDealDeleteFileBRPC_MDS> {
public:
    using CoPathOp::CoPathOp;
};
class CoRenameDir : public CoRenameOp<RenameDirAsyncContext, CoDealRenameDirBRPC_MDS> {
public:
    using CoRenameOp::CoRenameOp;
};
class CoRenameFile : public CoRenameOp<RenameFileAsyncContext, CoDealRenameFileBRPC_MDS> {
public:
    using CoRenameOp::CoRenameOp;
};

// The context's exists flag is written only by a successful answer.
class CoAccess : public CoFileSystemOp<AccessAsyncContext> {
public:
    using CoFileSystemOp::CoFileSystemOp;

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
};

// Inode number by name shard, a query-mode open at the inode shard (never
// closed), the current lengths of the unsealed chunks from the chunk store;
// the context's stat is written only when all of it succeeded.
class CoStatFile : public CoFileSystemOp<StatFileAsyncContext> {
public:
    using CoFileSystemOp::CoFileSystemOp;

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

    // As the last run's lookups left them.
    NamesShardInfo names_shard_;
    InodesShardInfo inodes_shard_;
};

}  // namespace moruk::tevo::streamfs::client
