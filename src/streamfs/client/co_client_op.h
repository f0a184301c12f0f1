// The coroutine of every operation on a mounted file system or an open file,
// and of the mount: the retry loop around the operation's body. Before every
// run and every map refresh a dead client ends the operation with 12537; a
// failed run is sorted by its code into "refresh the map, then run again",
// "run again after a pause" and "final"; failed runs and failed refreshes
// count against a limit read once at the start; Done gets the final result
// exactly once. Client thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/coroutine/coroutine.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/filesystem.h"

namespace moruk::tevo::streamfs::client {

class CoClientOP : public common::coroutine::CoroutineBase {
public:
    // fs is empty for the mount.
    CoClientOP(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> fs);
    ~CoClientOP() override;

    // The retry loop; what Done returned.
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

    // True exactly for 12607, 12613 and 12615.
    static bool NeedUpdateMapAndRetry(int r);
    // The pause before another run, or none when r is final.
    std::optional<uint32_t> NeedRetry(int r);

protected:
    // One run of the operation's body: 0 or a code.
    virtual int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) = 0;
    // Called once, with the final result; what CoEntry returns.
    virtual int Done(int r) { return r; }
    virtual uint64_t WantMapVer() { return 0; }
    virtual uint64_t RetryPeriodMs();
    // 0: no limit.
    virtual uint64_t MaxRetries();
    // Before Done, when the failures reached a nonzero limit.
    virtual void OnReachedMaxRetry(int r) { (void)r; }

    // Waits for the next completed refresh of the file system's map: 0, the
    // refresh's code, 12504 when the file system is gone.
    err_t SubmitUpdateMapAndWait();
    // Waits for a refresh of fs's map reaching want (the mount's form); on 0
    // the version reached goes to *map_ver when it is set.
    err_t WaitMapUpdate(FileSystem& fs, uint64_t want, uint64_t* map_ver);

    std::weak_ptr<FileSystem> fs_;
    uint32_t wait_sign_ = 0;
    FileSystem::WaitMapUpdateCtx wait_ctx_;
    std::shared_ptr<Client> client_;
    bool need_update_map_ = false;

private:
    // While the coroutine waits for a refresh: what keeps it alive, handed
    // to the posted resumption by the waiter's callback.
    std::shared_ptr<common::coroutine::CoroutineBase> wait_hold_;
    int wait_result_ = 0;
    uint64_t wait_map_ver_ = 0;
};

}  // namespace moruk::tevo::streamfs::client
