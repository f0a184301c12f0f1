// Mounting a file system by name: its description from the current
// file-system master, its data pool opened through the chunk client, a new
// FileSystem whose map reaches at least the description's map version, and
// the entry in the client's table (the first mount of an id wins). Every
// attempt repeats all of it; the retry loop of CoClientOP decides.
#pragma once

#include <cstdint>
#include <memory>

#include "streamfs/client/async_context.h"
#include "streamfs/client/client.h"
#include "streamfs/client/co_client_op.h"
#include "streamfs/client/filesystem.h"

namespace moruk::tevo::streamfs::client {

class CoMountFS : public CoClientOP {
public:
    CoMountFS(std::shared_ptr<Client> client, std::shared_ptr<MountFSAsyncContext> ctx);
    ~CoMountFS() override;

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    // Waits until fs's map answers at least want; on 0 the version reached
    // goes to *map_ver when it is set.
    err_t UpdateFsMap(const std::shared_ptr<FileSystem>& fs, uint64_t want, uint64_t* map_ver);

    std::shared_ptr<MountFSAsyncContext> ctx_;
};

}  // namespace moruk::tevo::streamfs::client
