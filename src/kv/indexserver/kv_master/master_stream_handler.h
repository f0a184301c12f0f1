// The slot-exchange stream, the server's side: the master pushes commands
// (ExchangeSlotsResponse) that open, delete and close shards, and the server
// answers each change with a slot-status report (ExchangeSlotsRequest) on the
// same stream. The stream owns its handler; on_closed deletes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brpc/stream.h"
#include "common/error/error.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"

namespace moruk::tevo::kv::indexserver {

// The handlers of one master connection's streams that are still alive. A
// stream calls back on library threads until on_closed, and closing it does
// not wait for that: whoever must outlive the callbacks (the shard manager
// they use) closes the count and waits for the last handler to be gone.
class StreamHandlerCount {
public:
    // Counts one more handler; false, counting nothing, once closed.
    bool Add();
    void Remove();
    // No handler is counted from now on.
    void Close();
    bool Closed();
    void WaitNone();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int live_ = 0;
    bool closed_ = false;
};

class MasterStreamHandler : public brpc::StreamInputHandler {
public:
    // Retry the master is told for a slot that moved.
    static constexpr int kMigrateRetryMs = 1000;

    // `count`, when given, has counted this handler (Add); the handler's
    // deletion takes it off.
    MasterStreamHandler(slotmasterpb::Host host, const std::shared_ptr<std::atomic<bool>>& closed,
                        std::shared_ptr<StreamHandlerCount> count = nullptr);
    ~MasterStreamHandler() override;

    // Handlers not yet deleted by their stream's on_closed.
    static int LiveHandlers();

    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override;
    void on_idle_timeout(brpc::StreamId id) override;
    void on_closed(brpc::StreamId id) override;

    // 0, or the header error's code (negative) when the push is refused.
    int HandlePushPbMessage(brpc::StreamId id, const slotmasterpb::ExchangeSlotsResponse& push);
    int HandleMigrateShard(brpc::StreamId id, uint64_t call_id,
                           const slotmasterpb::MigrateSlot& migrate);
    int HandleGetSlotStatus(brpc::StreamId id, uint64_t call_id,
                            const slotmasterpb::GetSlotStatus& request);
    int HandleUpdateSlotView(brpc::StreamId id, uint64_t call_id,
                             const slotmasterpb::UpdateSlotView& request);
    int HandleCloseAllSlots(brpc::StreamId id, uint64_t call_id,
                            const slotmasterpb::CloseAllSlot& request);

    // Writes one report, waiting for room while the stream is full; gives up
    // with 108 once the connection is closed.
    static common::Error ReportSlotStatus(brpc::StreamId id, uint64_t call_id,
                                          const std::shared_ptr<std::atomic<bool>>& closed,
                                          const slotmasterpb::Host& host,
                                          const std::vector<slotmasterpb::SlotStatus>& statuses);
    static common::Error ReportSlotStatus(brpc::StreamId id, uint64_t call_id,
                                          const std::shared_ptr<std::atomic<bool>>& closed,
                                          const slotmasterpb::Host& host, int slot_sn,
                                          std::optional<slotmasterpb::SlotStatus_State> state,
                                          const common::Error& error, int retry_ms);

private:
    slotmasterpb::Host host_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::shared_ptr<StreamHandlerCount> count_;
};

}  // namespace moruk::tevo::kv::indexserver
