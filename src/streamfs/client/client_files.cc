// The open-file table with its descriptors, and the public blocking
// operations over the mounted file systems and the open files.

#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_sync.h"
#include "streamfs/client/file.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {
namespace {

// Five seconds in nanoseconds. An entry older than this no longer blocks a new open of its path,
// so an open that reached neither OpenFileFinish nor OpenFileAbort does not lock the path out for
// good.
constexpr int64_t kOpeningHoldNs = 5000000000;

// An unchecked downcast: Ctx must be the context type named in the operation's template arguments,
// as it is in the calls below.
template <typename Ctx, typename Base>
Ctx* As(Base* c) {
    return static_cast<Ctx*>(c);
}

}  // namespace

// Reserves a place for path, which OpenFileFinish turns into a descriptor and OpenFileAbort gives
// back. Nothing is stored when it returns an error.
int32_t Client::OpenFilePrepare(const std::string& path) {
    TEVO_LOG(streamfsclient_logger, debug, "Prepare to open file:'" << path << "'.");
    const int64_t now = static_cast<int64_t>(common::PerfClock::FioNow());
    auto it = opening_files_.find(path);
    // With a start at 1000000000 ns, a second open at 5999999999 is refused, while one at
    // 6000000000 goes on.
    if (it != opening_files_.end() && now - it->second.start_ns < kOpeningHoldNs) {
        TEVO_LOG(streamfsclient_logger, warning, "File:'" << path << "' is opening.");
        return error::kErrorFileIsOpening;
    }
    // Opens under way count against the limit as well. With max_fds_ 4 and 2 files open, room is
    // 2: one entry in opening_files_ lets this open through, two refuse it. OpenFileFinish adds no
    // file at max_fds_, which keeps the unsigned subtraction from wrapping.
    const uint32_t room = max_fds_ - static_cast<uint32_t>(opened_files_.size());
    if (room <= opening_files_.size()) {
        TEVO_LOG(streamfsclient_logger, warning, "File:'" << path << "' cannot be opened due to leak of FD.");
        return error::kErrorReachedTheMaxLimitationOfFiles;
    }
    // Also overwrites an expired entry of the same path, which starts its hold anew.
    opening_files_[path] = OpeningFile{path, now};
    return 0;
}

int32_t Client::OpenFileFinish(const std::string& path, const Inode& inode, const std::shared_ptr<FileSystem>& fs,
                               FileOpenMode mode, uint32_t* fd, std::weak_ptr<File>* file) {
    // The reservation goes first, so it is released on the failure return below too.
    opening_files_.erase(path);
    auto f = std::make_shared<File>(weak_from_this(), fs, inode);
    // Full bytes are passed over: the cost grows with the lowest free
    // descriptor, not with the bitmap.
    const uint8_t* bits = fd_bitmap_.data();
    size_t byte = 0;
    // A full table skips the search, since the next check refuses the open anyway.
    if (opened_files_.size() < max_fds_) {
        while (byte < FdBitmap::size() && bits[byte] == 0xFF) ++byte;
    }
    // The second test covers a bitmap with no free bit although the table is still below max_fds_.
    if (opened_files_.size() >= max_fds_ || byte == FdBitmap::size()) {
        TEVO_LOG(streamfsclient_logger, warning,
                 "Open file:'" << path << "' failed. Reached the max opened file number.");
        return error::kErrorReachedMaxOpenedFileNumber;
    }
    // Ends within the byte, because the search stopped at one that is not 0xFF. With byte 0 at
    // 0xFF and byte 1 at 0x05, bits 0 and 2 are taken, so bit 1 is chosen and the descriptor is 1
    // * 8 + 1 = 9.
    uint32_t bit = 0;
    while (bits[byte] & (1u << bit)) ++bit;
    const uint32_t d = static_cast<uint32_t>(byte * 8 + bit);
    // Table entry and bit are set together and cleared together in RemoveOpenedFile; if they
    // drifted apart, a descriptor in use could be chosen again or a free one lost.
    opened_files_.emplace(d, f);
    fd_bitmap_.data()[byte] |= static_cast<uint8_t>(1u << bit);
    f->mode_ = mode;
    TEVO_LOG(streamfsclient_logger, debug, "Open file:'" << path << "' success. fd=" << d);
    if (fd != nullptr) *fd = d;
    // The caller gets a weak reference: the table's own entry is what keeps the File alive while
    // it is open.
    if (file != nullptr) *file = f;
    return 0;
}

// Returns 0 for a path without a reservation too, as erasing a missing key does nothing.
int32_t Client::OpenFileAbort(const std::string& path) {
    opening_files_.erase(path);
    return 0;
}

// An fd that is not in the table returns 0 and leaves the bitmap as it is.
int32_t Client::RemoveOpenedFile(uint32_t fd) {
    auto it = opened_files_.find(fd);
    if (it == opened_files_.end()) return 0;
    // Held until the table and the bitmap agree again: the File may go with it.
    std::shared_ptr<File> held = std::move(it->second);
    opened_files_.erase(it);
    // For fd 9 this is byte 1 with mask 0xFD, which clears bit 1 only.
    fd_bitmap_.data()[fd / 8] &= static_cast<uint8_t>(~(1u << (fd % 8)));
    held.reset();
    return 0;
}

// The returned pointer shares ownership, so a File being used survives a RemoveOpenedFile in the
// meantime. An unknown fd gives null.
std::shared_ptr<File> Client::GetOpenedFile(uint32_t fd) const {
    auto it = opened_files_.find(fd);
    return it == opened_files_.end() ? nullptr : it->second;
}

// --- the public operations: inputs into the context, the blocking call,
// outputs back (also after a failure, except a refused call).

namespace {

using FsArgs = std::function<void(FileSystemOpAsyncContext*)>;
using FileArgs = std::function<void(FileOpAsyncContext*)>;

// The setter keeps a reference to path, not a copy, so it has to run while the caller's string
// still exists. The operations below pass it straight into their blocking call.
template <typename Ctx>
FsArgs PathArg(const std::string& path) {
    return [&path](FileSystemOpAsyncContext* c) { As<Ctx>(c)->path = path; };
}

// Capturing reference parameters by reference binds to the caller's strings, not to this
// function's frame, so the setter stays valid after the return for as long as both strings live.
template <typename Ctx>
FsArgs RenameArgs(const std::string& old_path, const std::string& new_path) {
    return [&](FileSystemOpAsyncContext* c) {
        As<Ctx>(c)->old_path = old_path;
        As<Ctx>(c)->new_path = new_path;
    };
}

}  // namespace

int32_t Client::Stat(uint32_t fs_id, const std::string& path, FileStat& stat) {
    return FileSystemOp<&FileSystem::StatFileAsync, StatFileAsyncContext>(
        fs_id, PathArg<StatFileAsyncContext>(path),
        [&](FileSystemOpAsyncContext* c) { stat = As<StatFileAsyncContext>(c)->stat; });
}

int32_t Client::DeleteFile(uint32_t fs_id, const std::string& path) {
    return FileSystemOp<&FileSystem::DeleteFileAsync, DeleteFileAsyncContext>(
        fs_id, PathArg<DeleteFileAsyncContext>(path), nullptr);
}

// Look at the result before using fd: it is overwritten from the context after a failed open as
// well.
int32_t Client::OpenFile(uint32_t fs_id, const std::string& path, uint32_t& fd, FileOpenMode mode) {
    return FileSystemOp<&FileSystem::OpenFileAsync, OpenFileAsyncContext>(
        fs_id,
        [&](FileSystemOpAsyncContext* c) {
            As<OpenFileAsyncContext>(c)->path = path;
            As<OpenFileAsyncContext>(c)->mode = mode;
        },
        [&](FileSystemOpAsyncContext* c) { fd = As<OpenFileAsyncContext>(c)->fd; });
}

int32_t Client::Access(uint32_t fs_id, const std::string& path, bool* exists) {
    return FileSystemOp<&FileSystem::AccessAsync, AccessAsyncContext>(
        fs_id, PathArg<AccessAsyncContext>(path), [exists](FileSystemOpAsyncContext* c) {
            if (exists != nullptr) *exists = As<AccessAsyncContext>(c)->exists;
        });
}

int32_t Client::DeleteDir(uint32_t fs_id, const std::string& path) {
    return FileSystemOp<&FileSystem::DeleteDirAsync, DeleteDirAsyncContext>(
        fs_id, PathArg<DeleteDirAsyncContext>(path), nullptr);
}

int32_t Client::CreateFile(uint32_t fs_id, const std::string& path) {
    return FileSystemOp<&FileSystem::CreateFileAsync, CreateFileAsyncContext>(
        fs_id, PathArg<CreateFileAsyncContext>(path), nullptr);
}

int32_t Client::CreateDir(uint32_t fs_id, const std::string& path) {
    return FileSystemOp<&FileSystem::CreateDirAsync, CreateDirAsyncContext>(
        fs_id, PathArg<CreateDirAsyncContext>(path), nullptr);
}

// Needs neither setter, since fs_id alone selects what to unmount.
int32_t Client::UnMountFS(uint32_t fs_id) {
    return FileSystemOp<&FileSystem::UnMountFSAsync, UnMountFSAsyncContext>(fs_id, nullptr, nullptr);
}

int32_t Client::RenameFile(uint32_t fs_id, const std::string& old_path, const std::string& new_path) {
    return FileSystemOp<&FileSystem::RenameFileAsync, RenameFileAsyncContext>(
        fs_id, RenameArgs<RenameFileAsyncContext>(old_path, new_path), nullptr);
}

// The listing is moved out of the context and replaces what entries held; it is not appended.
int32_t Client::ListDir(uint32_t fs_id, const std::string& path, std::vector<DirEntry>& entries) {
    return FileSystemOp<&FileSystem::ListDirAsync, ListDirAsyncContext>(
        fs_id, PathArg<ListDirAsyncContext>(path),
        [&](FileSystemOpAsyncContext* c) { entries = std::move(As<ListDirAsyncContext>(c)->entries); });
}

int32_t Client::RenameDir(uint32_t fs_id, const std::string& old_path, const std::string& new_path) {
    return FileSystemOp<&FileSystem::RenameDirAsync, RenameDirAsyncContext>(
        fs_id, RenameArgs<RenameDirAsyncContext>(old_path, new_path), nullptr);
}

int32_t Client::Seek(uint32_t fd, uint32_t offset) {
    return FileOp<&File::Seek, SeekAsyncContext>(
        fd, [offset](FileOpAsyncContext* c) { As<SeekAsyncContext>(c)->offset = offset; }, nullptr);
}

// The fd is passed twice, as the key for FileOp and inside the context. The other file operations
// here do not put it in their context.
int32_t Client::CloseFile(uint32_t fd) {
    return FileOp<&File::CloseAsync, CloseFileAsyncContext>(
        fd, [fd](FileOpAsyncContext* c) { As<CloseFileAsyncContext>(c)->fd = fd; }, nullptr);
}

// Only the pointer goes into the context, so buf must have room for length bytes until the call
// returns. A null bytes_read drops the count.
int32_t Client::Read(uint32_t fd, uint32_t length, char* buf, uint32_t* bytes_read) {
    return FileOp<&File::ReadAsync, ReadAsyncContext>(
        fd,
        [&](FileOpAsyncContext* c) {
            As<ReadAsyncContext>(c)->length = length;
            As<ReadAsyncContext>(c)->buf = buf;
        },
        [bytes_read](FileOpAsyncContext* c) {
            if (bytes_read != nullptr) *bytes_read = As<ReadAsyncContext>(c)->bytes_read;
        });
}

// Takes a signed fd, unlike its neighbours; -1 is passed on as 4294967295.
int32_t Client::Tell(int32_t fd, uint32_t& offset) {
    return FileOp<&File::Tell, TellAsyncContext>(
        static_cast<uint32_t>(fd), nullptr,
        [&offset](FileOpAsyncContext* c) { offset = As<TellAsyncContext>(c)->offset; });
}

// The context gets the pointer, not the bytes, so the caller must leave buf unchanged until the
// call returns.
int32_t Client::Append(uint32_t fd, const char* buf, uint32_t length, uint32_t* bytes_written) {
    return FileOp<&File::AppendAsync, AppendAsyncContext>(
        fd,
        [&](FileOpAsyncContext* c) {
            As<AppendAsyncContext>(c)->length = length;
            As<AppendAsyncContext>(c)->buf = buf;
        },
        [bytes_written](FileOpAsyncContext* c) {
            if (bytes_written != nullptr) *bytes_written = As<AppendAsyncContext>(c)->bytes_written;
        });
}

// Carries its own offset in the context, where Read passes only a length and a buffer.
int32_t Client::PRead(uint32_t fd, uint32_t offset, uint32_t length, char* buf, uint32_t* bytes_read) {
    return FileOp<&File::PReadAsync, PReadAsyncContext>(
        fd,
        [&](FileOpAsyncContext* c) {
            As<PReadAsyncContext>(c)->offset = offset;
            As<PReadAsyncContext>(c)->length = length;
            As<PReadAsyncContext>(c)->buf = buf;
        },
        [bytes_read](FileOpAsyncContext* c) {
            if (bytes_read != nullptr) *bytes_read = As<PReadAsyncContext>(c)->bytes_read;
        });
}

}  // namespace moruk::tevo::streamfs::client
