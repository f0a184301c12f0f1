// What both sides of the local command line share: queue names, the queues
// themselves, and the cutting of a message into segments and their joining.
//
// Every party reads only its own queue and writes into its peer's. A queue
// message is one encoded cli::Segment carrying at most 200 bytes of a
// serialized cli::Command or cli::Result.
#pragma once

#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli.pb.h"

namespace moruk::tevo::common::cli {

inline constexpr std::size_t kQueueMessages = 128;
inline constexpr std::size_t kQueueMessageBytes = 256;
inline constexpr int32_t kSegmentBytes = 200;
// A joined message larger than this is dropped: a peer's `total` must not
// make a cache grow without bound.
inline constexpr std::size_t kMaxJoinedBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kEntryExpiry{10};

// Result codes of the local command line.
inline constexpr int32_t kCodeUsage = 22;     // EINVAL
inline constexpr int32_t kCodeTimeout = 110;  // ETIMEDOUT
inline constexpr int32_t kCodeUnreachable = -1;

using Queue = boost::interprocess::message_queue;

// "tevolocalcli-" followed by `name`.
std::string LocalCliName(const std::string& name);

// A party's own queue: open-or-create with room for 128 messages of 256
// bytes, readable by others but writable by its owner only. Refuses (throws)
// a queue of that name that another user owns, that others may write, or
// whose messages do not fit a 256-byte buffer.
std::unique_ptr<Queue> OpenOwnQueue(const std::string& name);
// A peer's queue, which must exist. Throws the queue library's error.
std::unique_ptr<Queue> OpenPeerQueue(const std::string& name);
// Unlinks the name; every error, a missing queue included, is ignored.
void RemoveQueue(const std::string& name) noexcept;
// Puts one message with priority 0, waiting at most `bound` while the queue is
// full. Throws std::runtime_error when the bound passes.
void PutMessage(Queue& queue, const void* data, std::size_t size, std::chrono::milliseconds bound);
// Takes one message into `buffer` (kQueueMessageBytes long) within `wait`.
// False when the wait passed without one.
bool TakeMessage(Queue& queue, char* buffer, std::size_t* size, std::chrono::milliseconds wait);

// Whether `cli_name` has a sender's form, "<name>(<pid>)": a non-empty name,
// decimal digits in the parentheses, no '/' or NUL, and at most 200 bytes.
bool IsSenderName(const std::string& cli_name);

// The lock file of a queue name, in the queues' directory. Its leading dot
// keeps it apart from every queue name that LocalCliName makes.
std::string QueueLockPath(const std::string& queue_name);

// Ownership of a queue name among the live processes of the host: an flock on
// the name's lock file, which the kernel releases when the holder dies, so a
// queue whose owner is gone can be taken over while a live owner's cannot.
class QueueNameLock {
public:
    explicit QueueNameLock(std::string queue_name) : path_(QueueLockPath(queue_name)) {}
    // Releases the lock if held.
    ~QueueNameLock();
    QueueNameLock(const QueueNameLock&) = delete;
    QueueNameLock& operator=(const QueueNameLock&) = delete;

    enum class Outcome { kHeld, kBusy, kFailed };
    // kHeld when this object holds the lock (already, or from now on); kBusy
    // while another open of the lock file (in any process) holds it; kFailed
    // when the file cannot be made or locked, with the system's text in `why`.
    Outcome TryAcquire(std::string* why = nullptr);
    bool Held() const { return fd_ >= 0; }
    // Unlinks the lock file, then gives the lock up.
    void Release() noexcept;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

using SendFunction = std::function<void(const char* data, int32_t size)>;

// Cuts `size` bytes at `data` into segments of `segment_size` payload bytes
// (the whole message when below 1) numbered `sn` and passes each encoded
// segment to `send`, in order; each segment carries `sender` when it is not 0.
// Sends nothing for a non-positive `sn` or an empty `send`; an empty message
// goes as one empty segment. An exception from `send` ends the sending and
// passes out.
void SegmentSend(int64_t sn, const char* data, int32_t size, int32_t segment_size,
                 const SendFunction& send, uint64_t sender = 0);

// Joins the segments of messages of type T by sender and `sn`, and calls back
// once per complete message that parses. Segments of several senders may
// interleave in one queue, and every sender numbers its messages from 1.
// One thread owns a cache; it takes no lock.
template <typename T>
class SegmentReceiveCache {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void(int64_t sn, T&& message)>;
    using NowFunction = Clock::time_point (*)();

    explicit SegmentReceiveCache(Callback callback, std::size_t max_joined = kMaxJoinedBytes,
                                 NowFunction now = &Clock::now)
        : callback_(std::move(callback)), max_joined_(max_joined), now_(now) {}

    void AddSegment(const ::cli::Segment& segment) {
        if (segment.total() < 2) {
            Deliver(segment.sn(), segment.payload());
        } else if (segment.index() != 0) {
            AppendEntry(segment);
        } else if (segment.payload().size() <= max_joined_) {
            // A second first segment of the same number leaves the first in place.
            entries_.try_emplace(KeyOf(segment), CacheEntry{segment, now_()});
        }
    }

    void AppendEntry(const ::cli::Segment& segment) {
        auto it = entries_.find(KeyOf(segment));
        if (it == entries_.end()) return;
        ::cli::Segment& joined = it->second.segment;
        if (joined.payload().size() + segment.payload().size() > max_joined_) {
            entries_.erase(it);
            return;
        }
        joined.mutable_payload()->append(segment.payload());
        if (segment.index() >= segment.total() - 1) {
            int64_t sn = joined.sn();
            std::string payload = std::move(*joined.mutable_payload());
            entries_.erase(it);
            Deliver(sn, payload);
            return;
        }
        joined.set_index(segment.index());
        it->second.last = now_();
    }

    // Erases the entries whose last segment came more than 10 s before `now`.
    void EraseExpired(Clock::time_point now) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.last < now - kEntryExpiry ? entries_.erase(it) : std::next(it);
        }
    }

    Clock::time_point Now() const { return now_(); }
    std::size_t Pending() const { return entries_.size(); }

private:
    struct CacheEntry {
        ::cli::Segment segment;
        Clock::time_point last;
    };
    struct Key {
        uint64_t sender;
        int64_t sn;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<uint64_t>()(k.sender * 0x9E3779B97F4A7C15ull ^
                                         static_cast<uint64_t>(k.sn));
        }
    };

    static Key KeyOf(const ::cli::Segment& segment) { return {segment.sender(), segment.sn()}; }

    void Deliver(int64_t sn, const std::string& payload) {
        T message;
        if (message.ParseFromString(payload)) callback_(sn, std::move(message));
    }

    Callback callback_;
    std::size_t max_joined_;
    NowFunction now_;
    std::unordered_map<Key, CacheEntry, KeyHash> entries_;
};

}  // namespace moruk::tevo::common::cli
