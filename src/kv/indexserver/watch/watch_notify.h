// The watch state of one shard: watch clients (one per watcher cookie), the
// watch channel of each watched key with its persisted client records, the
// stream handler of each watcher's stream, the acknowledgement table of each
// publication, and the shard's registry of channels.
//
// Tables and records change only on the shard's worker thread; stream
// callbacks on RPC-framework threads only look the tables up, record
// acknowledgements and hand closed streams back to the worker.
#pragma once

#include <libcuckoo/cuckoohash_map.hh>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brpc/stream.h"
#include "butil/iobuf.h"
#include "common/error/error.h"
#include "common/shared_spin_lock.h"
#include "kv/indexserver/watch_record/watch_record.h"
#include "kv/tevodb/db/db.h"
#include "parallel_hashmap/phmap.h"
#include "service_rpc.pb.h"

namespace brpc {
class Controller;
}  // namespace brpc

namespace moruk::tevo::kv::indexserver {

class WatchChannel;
class NotifyKeyHandler;

// A frame written but not acknowledged for longer than this counts as missed.
inline constexpr uint64_t kWatchAckTimeoutSeconds = 3;
// The server closes a watch stream that brought nothing for this long.
inline constexpr long kWatchStreamIdleTimeoutMs = 7000;

// The time rules of one shard's watch state. Tests shorten them.
struct WatchTimes {
    // Whole wall-clock seconds since the epoch; empty means the real clock.
    std::function<uint64_t()> clock;
    long stream_idle_timeout_ms = kWatchStreamIdleTimeoutMs;

    uint64_t Now() const { return clock ? clock() : WallClockSeconds(); }
};

template <class K, class V>
using WatchTable =
    phmap::parallel_flat_hash_map<K, V, phmap::Hash<K>, phmap::EqualTo<K>,
                                  std::allocator<std::pair<const K, V>>, 4, common::SharedSpinLock>;

enum WatchClientState : int32_t {
    kActive = 1,
    kIdle = 2,
    kDeleted = 4,
};

// One watcher of one key. Destroying it while active closes its stream.
class WatchClient {
public:
    WatchClient(std::string key, std::string cookie) : key_(std::move(key)), cookie_(std::move(cookie)) {}
    ~WatchClient();
    WatchClient(const WatchClient&) = delete;
    WatchClient& operator=(const WatchClient&) = delete;

    // One write without waiting, only while active; success moves last_seq_.
    void MessageSend(const butil::IOBuf& frame, uint64_t seq);
    // Re-sends the channel's value to a watcher that came back behind.
    void PushValueToClient(const std::string& value, uint64_t seq);

    uint64_t stream_id_ = 0;  // fixed before the client enters a table
    const std::string key_;
    const std::string cookie_;
    std::atomic<uint64_t> last_seq_{0};
    std::atomic<uint64_t> idle_time_{0};
    std::atomic<bool> retry_watch_{false};
    std::atomic<int32_t> state_{0};
};

using WatchClientPtr = std::shared_ptr<WatchClient>;

// Stream handler of one accepted watch stream; deletes itself in on_closed.
class WatchKeyHandler : public brpc::StreamInputHandler {
public:
    WatchKeyHandler(std::shared_ptr<WatchChannel> channel, std::string cookie)
        : channel_(std::move(channel)), cookie_(std::move(cookie)) {}
    ~WatchKeyHandler() override = default;

    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override;
    void on_idle_timeout(brpc::StreamId id) override;
    void on_closed(brpc::StreamId id) override;

    int SentHeartbeatResponse(brpc::StreamId id);

    std::shared_ptr<WatchChannel> channel_;
    brpc::StreamId stream_id_ = 0;
    std::string cookie_;

private:
    // Returns 0, or the close result when the stream was closed.
    int HandleHeartbeat(brpc::StreamId id, bool* closed);
};

// The acknowledgements of one published seq.
class NotifyKeyHandler {
public:
    enum NotifyAckStatus : int32_t {
        kNotSent = 0,
        kWaitAck = 1,
        kAcked = 2,
    };

    // channel: the publishing channel, which owns this handler and outlives it.
    NotifyKeyHandler(uint64_t seq, int64_t publish_time, WatchChannel* channel)
        : seq_(seq), publish_time_(publish_time), channel_(channel) {}

    void AddWaitingClient(std::string cookie, NotifyAckStatus status);
    void AddClientAck(std::string cookie, const tevorpcpb::WatchKeyAck& ack);
    // status: FINISH or PROCESSING; timed_out: watchers that missed the frame.
    common::Error GetResult(std::vector<tevorpcpb::WatchKeyAck>* acks, int32_t* status,
                            std::vector<std::string>* timed_out);

    uint64_t Seq() const { return seq_; }
    int64_t PublishTime() const { return publish_time_; }

private:
    WatchTable<std::string, std::pair<NotifyAckStatus, tevorpcpb::WatchKeyAck>> waiting_clients_;
    const uint64_t seq_;
    const int64_t publish_time_;
    WatchChannel* const channel_;
};

using NotifyKeyHandlerPtr = std::shared_ptr<NotifyKeyHandler>;

// The watchers of one key of one shard.
class WatchChannel : public std::enable_shared_from_this<WatchChannel> {
public:
    WatchChannel(std::string key, std::string value, std::shared_ptr<db::DB> db,
                 std::shared_ptr<const WatchTimes> times);
    ~WatchChannel();
    WatchChannel(const WatchChannel&) = delete;
    WatchChannel& operator=(const WatchChannel&) = delete;

    // A watch-key request: accepts the stream on cntl (when given) and
    // persists the new watcher.
    common::Error AddWatcher(brpc::Controller* cntl, bool retry_flag, const std::string& key,
                             const std::string& cookie);
    // Insert, or replace handing the old delivery position on.
    void AddWatcher(const std::string& cookie, WatchClientPtr client);
    void DelWatcher(const std::string& cookie);
    // Cancels a watch: record deleted, stream closed, client erased.
    common::Error DeleteWatcher(const std::string& cookie);
    WatchClientPtr FindWatcher(const std::string& cookie) const;
    NotifyKeyHandlerPtr FindNotifyHandler(uint64_t seq) const;
    void ListWatcher(std::vector<std::string>* cookies) const;

    common::Error DumpClientToDb(const ClientInfo& info);
    void GetClientFromKeyValue(const std::string& record_key, const std::string& record_value,
                               ClientInfo* info) const;
    // Adopts the persisted watchers of exactly this key.
    void GetWatcherFromDb();

    void SetClientIdleAndDump(const std::string& cookie);
    void SetClientIdleAndDumpForClose(const std::string& cookie, uint64_t stream_id);
    void SetAllClientIdle();

    common::Error ChannelPublish(const std::string& key, const std::string& value,
                                 tevorpcpb::WatchEventType type, uint64_t* seq,
                                 int32_t* watcher_num);
    common::Error GetNotifyResult(uint64_t seq, std::vector<tevorpcpb::WatchKeyAck>* acks,
                                  int32_t* status);
    void AddNotifyHandler(uint64_t seq, NotifyKeyHandlerPtr handler);
    void AddWatchAck(std::string cookie, uint64_t seq, const tevorpcpb::WatchKeyAck& ack);

    size_t WatcherCount() const { return clients_.size(); }
    size_t PendingNotifyCount() const { return notify_handlers_.size(); }
    // The seq of the latest publication, 0 before the first.
    uint64_t LatestSeq() const { return curr_seq_.load() - 1; }
    std::string Value() const;
    const std::string& Key() const { return key_; }
    int32_t ShardSn() const { return shard_sn_.load(std::memory_order_relaxed); }
    void SetShardSn(int32_t sn) { shard_sn_.store(sn, std::memory_order_relaxed); }
    const WatchTimes& Times() const { return *times_; }

private:
    // The client of cookie when it is active; logs why not otherwise.
    WatchClientPtr ActiveClient(const std::string& cookie) const;
    void SetClientIdle(const WatchClientPtr& client, const char* failure_text);

    const std::string key_;
    WatchTable<std::string, WatchClientPtr> clients_;
    WatchTable<uint64_t, NotifyKeyHandlerPtr> notify_handlers_;
    std::atomic<uint64_t> curr_seq_{1};
    std::string value_;
    const std::shared_ptr<db::DB> db_;
    mutable std::mutex value_mutex_;
    std::atomic<int32_t> shard_sn_{0};
    const std::shared_ptr<const WatchTimes> times_;
};

using WatchChannelPtr = std::shared_ptr<WatchChannel>;

// The registry of one shard's watch channels.
class WatchService {
public:
    explicit WatchService(std::shared_ptr<db::DB> db,
                          std::shared_ptr<const WatchTimes> times = nullptr);
    ~WatchService();
    WatchService(const WatchService&) = delete;
    WatchService& operator=(const WatchService&) = delete;

    // The key's channel, built (and its watchers restored) when it has none;
    // every call re-reads the key's persisted watchers.
    WatchChannelPtr GetChannel(const std::string& key);
    common::Error AddWatcher(brpc::Controller* cntl, bool retry_flag, const std::string& key,
                             const std::string& cookie, int32_t shard_sn);
    void ListWatcher(const std::string& key, std::vector<std::string>* cookies);
    common::Error Notify(const std::string& key, const std::string& value,
                         tevorpcpb::WatchEventType type, uint64_t* seq, int32_t* watcher_num);
    common::Error GetNotifyResult(const std::string& key, uint64_t seq,
                                  std::vector<tevorpcpb::WatchKeyAck>* acks, int32_t* status);
    // On the thread that closes the shard: every watcher idle and persisted,
    // every channel dropped.
    void ResetForServerStop();

    // The registered channel of key, without building or loading anything.
    WatchChannelPtr FindChannel(const std::string& key) const;
    size_t ChannelCount() const { return channels_.size(); }

private:
    std::shared_ptr<db::DB> db_;
    libcuckoo::cuckoohash_map<std::string, WatchChannelPtr> channels_;
    std::shared_ptr<const WatchTimes> times_;
};

// Database access of the watch state, on column family "default".
common::Error BackendDbPut(const std::shared_ptr<db::DB>& db, const std::string& key,
                           const std::string& value);
// A missing key is a success.
common::Error BackendDbDelete(const std::shared_ptr<db::DB>& db, const std::string& key);
// Every pair whose key starts with prefix, in key order.
common::Error BackendDbPrefixGet(const std::shared_ptr<db::DB>& db, const std::string& prefix,
                                 std::vector<std::pair<std::string, std::string>>* out);
// NotFound reads as an empty value and success.
common::Error BackendDbGet(const std::shared_ptr<db::DB>& db, const std::string& key,
                           std::string* value);

}  // namespace moruk::tevo::kv::indexserver
