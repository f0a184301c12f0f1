#include "streamfs/client/co_client_op.h"

#include "common/error/error_code.h"
#include "streamfs/client/client_configs.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {

CoClientOP::CoClientOP(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> fs)
    : fs_(std::move(fs)), client_(std::move(client)) {}

CoClientOP::~CoClientOP() = default;

bool CoClientOP::NeedUpdateMapAndRetry(int r) {
    return r == error::kErrorShardIsNotExistInMds || r == error::kErrorReceiveShardVersionIsDifferentMds ||
           r == error::kErrorClientInodeShardVersionIsDifferent;
}

std::optional<uint32_t> CoClientOP::NeedRetry(int r) {
    switch (r) {
        case error::kErrorOpNeedToBeRetriedImmediately:
            return 0;
        case error::kErrorChunkServerAcquireVerifyRecoveryTransaction:
            return static_cast<uint32_t>(ClientConfigs::GetInstance()->configs->cma_seal_txn_timeout_ms);
        case error::kErrorAllocChunksFails:
        case error::kErrorCMABusy:
        case error::kErrorConnectFail:
        case error::kErrorOpNeedToBeRetried:
        case error::kErrorWriteInodeToChunkFailedRetry:
        case error::kErrorQueueIsFullRetryLater:
        case error::kErrorCanTWriteToAllLog:
        case error::kErrorFsIsLoadingRedoLater:
        case error::kErrorFsIsBusyPleaseTryLater:
        case error::kErrorMDSGetAClientIdNot:
            return static_cast<uint32_t>(RetryPeriodMs());
        default:
            return std::nullopt;
    }
}

uint64_t CoClientOP::RetryPeriodMs() { return ClientConfigs::GetInstance()->configs->sfs_client_op_retry_period_ms; }

uint64_t CoClientOP::MaxRetries() { return ClientConfigs::GetInstance()->configs->sfs_client_op_max_retry; }

int CoClientOP::CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) {
    const uint32_t limit = static_cast<uint32_t>(MaxRetries());
    uint32_t failures = 0;
    int r = 0;
    for (;;) {
        if (client_->dead()) return Done(error::kErrorClientDead);
        if (need_update_map_) {
            r = SubmitUpdateMapAndWait();
            if (r == 0) {
                need_update_map_ = false;
                continue;
            }
        } else {
            r = Entry(self);
            if (r == 0) return Done(0);
        }
        ++failures;
        uint32_t pause = 0;
        if (NeedUpdateMapAndRetry(r)) {
            TEVO_LOG(streamfsclient_logger, warning, "Op returns r=" << r << ". We will update map and retry.");
            need_update_map_ = true;
            pause = static_cast<uint32_t>(RetryPeriodMs());
        } else if (std::optional<uint32_t> p = NeedRetry(r)) {
            pause = *p;
        } else {
            break;
        }
        TEVO_LOG(streamfsclient_logger, debug, "Op returns r=" << r << ". (retry=" << failures << ")");
        SleepMs(pause);
        if (limit != 0 && failures >= limit) break;
    }
    if (limit != 0 && failures >= limit) OnReachedMaxRetry(r);
    return Done(r);
}

err_t CoClientOP::SubmitUpdateMapAndWait() {
    std::shared_ptr<FileSystem> fs = fs_.lock();
    if (!fs) return error::kErrorFilesystemIsNotMounted;
    return WaitMapUpdate(*fs, WantMapVer(), nullptr);
}

err_t CoClientOP::WaitMapUpdate(FileSystem& fs, uint64_t want, uint64_t* map_ver) {
    wait_sign_ = common::coroutine::GetSign();
    wait_ctx_.want_map_ver = want;
    // The resumption is posted, never run inside the file system's walk of
    // its waiters, and it carries the reference that kept this coroutine.
    wait_ctx_.cb = [this](int r, uint64_t ver, uint64_t) {
        wait_result_ = r;
        wait_map_ver_ = ver;
        std::shared_ptr<common::coroutine::CoroutineBase> hold = std::move(wait_hold_);
        env()->AsyncResume(std::move(hold), wait_sign_);
    };
    wait_hold_ = shared_from_this();
    const err_t r = fs.UpdateMapAsync(&wait_ctx_);
    if (r != 0) {
        wait_hold_.reset();
        return r;
    }
    Suspend(wait_sign_);
    if (wait_result_ == 0 && map_ver != nullptr) *map_ver = wait_map_ver_;
    return wait_result_;
}

}  // namespace moruk::tevo::streamfs::client
