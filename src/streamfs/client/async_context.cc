#include "streamfs/client/async_context.h"

namespace moruk::tevo::streamfs::client {

void ReadAsyncContext::ToPReadCtx(PReadAsyncContext* pctx, uint32_t at) const {
    pctx->arg = arg;
    pctx->cb = cb;
    pctx->ret = ret;
    pctx->client = client;
    pctx->file = file;
    pctx->offset = at;
    pctx->length = length;
    pctx->buf = buf;
}

void SyncToAsyncHelper::SetResumeCBToAsyncCtx(AsyncContext* ctx) {
    done_ = false;
    ctx->cb = [this](AsyncContext*, void*) { Resume(); };
}

void SyncToAsyncHelper::WaitCond() {
    std::unique_lock<std::mutex> lk(mu_);
    cond_.wait(lk, [this] { return done_; });
}

void SyncToAsyncHelper::Resume() {
    // Notified under the lock: the waiter (and this object) cannot go
    // before the lock is released.
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cond_.notify_all();
}

}  // namespace moruk::tevo::streamfs::client
