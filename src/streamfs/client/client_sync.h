// Blocking calls over the client thread's asynchronous operations: the
// caller makes the context, queues one priority-1 job and sleeps on its own
// waiter until the operation completes the context. The job holds its own
// copies of the client, the target's id and the context, so nothing of the
// caller is read once it may have returned.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error/error_code.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/client.h"
#include "streamfs/client/filesystem.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {

// The common road of every blocking call on ctx type Ctx (outputs seen as
// Base*): run(client, ctx) is the job on the client thread, which must see
// ctx completed once. 12530 at once, without get_results, when the job is
// refused.
template <typename Ctx, typename Base, typename Run>
int32_t SyncCall(Client& client, const std::function<void(Base*)>& set_args,
                 const std::function<void(Base*)>& get_results, Run run) {
    static_assert(std::is_base_of_v<Base, Ctx>);
    SyncToAsyncHelper waiter;
    CallGateEntry entry(client.call_gate(), waiter);
    if (entry.result() != 0) return entry.result();
    std::shared_ptr<Client> self = client.shared_from_this();
    auto ctx = std::make_shared<Ctx>(self);
    waiter.SetResumeCBToAsyncCtx(ctx.get());
    if (set_args) set_args(ctx.get());
    const bool queued = client.SubmitJob(
        [self = std::move(self), ctx, run = std::move(run)]() mutable {
            // Taken before the stop, run after it began: nothing starts.
            if (self->stopping()) {
                ctx->Complete(error::kErrorClientIsAlreadyReleased);
                return;
            }
            run(*self, ctx);
        },
        kJobPrioCaller);
    if (!queued) {
        if (client.stopping()) return error::kErrorClientIsAlreadyReleased;
        TEVO_LOG(streamfsclient_logger, warning, " Client is busy!");
        return error::kErrorClientIsBusy;
    }
    // Released by the stop: the operation never ended, its outputs are not
    // the caller's.
    if (!waiter.WaitCond()) return error::kErrorClientIsAlreadyReleased;
    if (get_results) get_results(ctx.get());
    return ctx->ret;
}

template <auto Op, typename Ctx>
int32_t Client::FileSystemOp(uint32_t fs_id, const std::function<void(FileSystemOpAsyncContext*)>& set_args,
                             const std::function<void(FileSystemOpAsyncContext*)>& get_results) {
    return SyncCall<Ctx>(*this, set_args, get_results, [fs_id](Client& client, std::shared_ptr<Ctx>& ctx) {
        std::shared_ptr<FileSystem> fs = client.GetMountedFS(fs_id);
        if (!fs) {
            TEVO_LOG(streamfsclient_logger, warning, " No mounted filesystem with id=" << fs_id << " found!");
            ctx->Complete(error::kErrorFilesystemIsNotMounted);
            return;
        }
        (void)std::invoke(Op, *fs, std::shared_ptr<Ctx>(ctx));
    });
}

// The file table is looked up through a generic parameter, so this compiles
// only where an instance is made (with File and GetOpenedFile complete).
template <auto Op, typename Ctx>
int32_t Client::FileOp(uint32_t fd, const std::function<void(FileOpAsyncContext*)>& set_args,
                       const std::function<void(FileOpAsyncContext*)>& get_results) {
    return SyncCall<Ctx>(*this, set_args, get_results, [fd](auto& client, std::shared_ptr<Ctx>& ctx) {
        auto file = client.GetOpenedFile(fd);
        if (!file) {
            TEVO_LOG(streamfsclient_logger, warning, " No opened file with file_id=" << fd << " found!");
            ctx->Complete(error::kErrorFileIsNotOpened);
            return;
        }
        ctx->file = file;
        (void)std::invoke(Op, *file, std::shared_ptr<Ctx>(ctx));
    });
}

}  // namespace moruk::tevo::streamfs::client
