// The request side of the data path: one ProtocolClient talks to one peer over
// one transport connection, sends requests that each carry a sequence number
// and matches the replies that come back to the requests still pending.
//
// A client belongs to the thread whose sub-queue id it is built with and is
// used only from that thread's poll loop: sends, send completions, replies
// and request timers all run there, so nothing on those paths takes a lock.
// Each request's outcome reaches the upper layer exactly once: as a non-zero
// result of Send, or later through the dispatcher of its reply type.
#pragma once

#include <sys/uio.h>

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error/error.h"
#include "common/shared_spin_lock.h"
#include "common/timer/local_timer.h"
#include "network/common/conn_export.h"
#include "network/messages/message.h"
#include "network/messages/msg_buffer.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

class ProtocolClient;

// The options of Open, filled from the caller's configuration.
struct IoChannelOption {
    std::string conn_type;  // "SHARED" or "DEDICATED", case matters
    std::string net_type;   // "rdma", "pelk-dpdk" or "kernel-tcp", any case
    std::string rdma_mode;  // "rc" or "xrc", any case; read only for RDMA
};

class Client {
public:
    virtual ~Client() = default;
    virtual common::Error Open(const std::string& endpoints, IoChannelOption& option) = 0;
    virtual void Close() = 0;
    virtual common::Error Send(int32_t channel_priority, int32_t remote_sub_queue, const iovec& header,
                               const common::IOSlice& data, void* ctx) = 0;
};

// A request as posted: the header copied into head-pool memory, the caller's
// data shared, and the data checksum the header carries.
struct MsgRecord {
    iovec header{nullptr, 0};
    common::IOSlice data;
    uint32_t data_crc = 0;
};

// One per request until its send completes: the transport's send context.
struct SendDataCtx {
    ProtocolClient* client = nullptr;
    int32_t client_seq = 0;  // the client's client_seq_, to tell a dead client apart
    int64_t seq = 0;
    MsgRecord msg;
    uint64_t post_time = 0;  // ns when the transport accepted the post; 0 until then

    SendDataCtx() = default;
    SendDataCtx(const SendDataCtx&) = delete;
    SendDataCtx& operator=(const SendDataCtx&) = delete;
    ~SendDataCtx() { Reset(); }

    // Copies the header into a head-pool block; shares the data.
    common::Error BuildData(const iovec& header, const common::IOSlice& data);
    // Gives the header block back and drops the data.
    void Reset();
};

// Bytes of the request header kept for log lines: the header block goes back
// to the head pool at the send completion, long before the request ends.
inline constexpr size_t kLogHeaderBytes = sizeof(InnerMsg);

// One per request until the request ends; its request timer's context.
struct SendMsgCtx : common::LocalTimerContext {
    ProtocolClient* client = nullptr;
    int32_t client_seq = 0;
    int64_t seq = 0;
    uint8_t type = 0;
    Mode mode{};
    uint64_t timer_id = 0;
    uint64_t send_time_us = 0;
    uint64_t timeout_us = 0;
    int32_t ret = 0;
    void* ctx = nullptr;
    SendDataCtx* data_ctx = nullptr;  // null once the send completion gave it back
    MsgRecord msg;                    // header is {null, 0} once its block went back
    // Round-trip start, copied here when a post is accepted: the data context
    // is usually recycled by the send completion before the reply arrives.
    uint64_t post_time = 0;
    // The request ended while its timer had already been taken out for the
    // running batch of timers: the record waits for that timer's Run, which
    // gives it back, instead of going back to the pool (and maybe the heap).
    bool parked = false;
    alignas(8) uint8_t log_header[kLogHeaderBytes] = {};

    // Ignores an id other than timer_id: a timer cancelled too late, after
    // its batch was taken out.
    void Run(uint64_t timer_id) override;
    void Cancel(uint64_t /*timer_id*/) override {}
    // The kept header copy, for log lines.
    const Message& LogHeader() const { return *reinterpret_cast<const Message*>(log_header); }
    // Drops the members (the data reference) for reuse.
    void Reset();
};

// A per-thread free list of context records: a ring of kPoolSize pointers,
// filled at creation, most recently given back handed out first.
template <class T>
class CtxPool {
public:
    static constexpr uint32_t kPoolSize = 1024;
    static constexpr uint32_t kMask = kPoolSize - 1;

    CtxPool();
    ~CtxPool();
    CtxPool(const CtxPool&) = delete;
    CtxPool& operator=(const CtxPool&) = delete;

    // A record, or null when none can be allocated.
    T* Take();
    // Resets the record; keeps it while fewer than kPoolSize are cached.
    void Give(T* rec);

    uint64_t in_use() const { return in_use_; }
    uint32_t cached() const { return tail_ - head_; }
    // Records allocated after the initial fill.
    uint64_t fresh_allocs() const { return fresh_allocs_; }
    // Records freed because the ring was full.
    uint64_t freed() const { return freed_; }

private:
    T* ring_[kPoolSize];
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    uint64_t in_use_ = 0;
    uint64_t fresh_allocs_ = 0;
    uint64_t freed_ = 0;
};

using SendDataCtxPool = CtxPool<SendDataCtx>;
using SendMsgCtxPool = CtxPool<SendMsgCtx>;

// The calling thread's request sequence counter; the first request is 1.
extern thread_local int64_t tls_msg_seq;

// Next client sequence number; the first client gets 0.
extern std::atomic<int32_t> g_client_seq;
// Handles of the open, usable client connections, under g_client_conns_spin.
extern std::set<uint64_t> g_client_conns;
extern common::SharedSpinLock g_client_conns_spin;

class ProtocolClient : public Client {
public:
    explicit ProtocolClient(int local_sub_queue);
    ~ProtocolClient() override;
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // 0, -11810 (connection kind, network type), -11805 (RDMA mode), -11813
    // (no handle), or a registration's code with the connection closed again.
    common::Error Open(const std::string& endpoints, IoChannelOption& option) override;
    void Close() override;
    // 0 when the request is under way (or waits for a retry), else its
    // failure with nothing left behind: a header check code, -11001 when no
    // context record can be had, a head-pool code, or the transport's code.
    common::Error Send(int32_t channel_priority, int32_t remote_sub_queue, const iovec& header,
                       const common::IOSlice& data, void* ctx) override;

    int32_t RegisterCallBack();
    static int32_t ConnStatusChangedCallback(void* ctx, uint64_t conn, int32_t status);
    // Frees the calling thread's context pools; the next use builds new ones.
    static void ClearPool();

    common::Error SendMsg(SendMsgCtx* sctx);
    int32_t HandleSendMsgRet(SendMsgCtx* sctx, int32_t ret);
    static void SendMsgCallBack(uint64_t conn, void* send_ctx, uint32_t status);
    // The retry timer's re-post of a request whose last post was refused.
    void ResendMsg(SendMsgCtx* sctx);
    // The reply timer of a posted request: -11824 once the send completion
    // came back, else a connection reset and another look 50 ms later.
    void HandleTimeoutReply(SendMsgCtx* sctx);
    // First retry interval (us) of a refused post.
    static int32_t GetRetryInternal(int32_t code);

    static void MsDispatch(uint64_t conn, uint16_t worker, uint8_t priority, BufVectorT* msgs, int count,
                           void* ctx);
    static void HandleData(int32_t code, uint64_t conn, int32_t priority, int64_t seq, uint8_t type,
                           MsgBuffer& msg_buffer, iovec* header, common::IOSlice& data);
    static void CallbackUpperHandler(int32_t code, uint64_t conn, int32_t priority, uint8_t type, iovec* header,
                                     common::IOSlice& data, void* upper_ctx);

    // The client's counters and pending requests, for its owning thread.
    std::string DumpMsgStats() const;
    std::string GetNoReplyMsg() const;

    static SendDataCtxPool* GetSendDataCtxPool();
    static SendMsgCtxPool* GetSendMsgCtxPool();
    // Whether the record's client is alive on this thread (and the same one).
    static bool ClientAlive(const ProtocolClient* client, int32_t client_seq);

    int32_t client_seq_ = 0;
    std::string endpoints_;
    uint64_t conn_ = 0;
    // Written by the status callback on the transport's thread.
    std::atomic<int32_t> conn_status_{0};
    uint64_t send_msg_num_ = 0;
    uint64_t send_success_ = 0;
    uint64_t send_failed_ = 0;
    uint64_t send_retry_ = 0;
    uint64_t send_timeout_ = 0;
    uint64_t send_done_success_ = 0;
    uint64_t send_done_failed_ = 0;
    uint64_t receive_reply_num_ = 0;
    int32_t local_sub_queue_ = 0;
    int32_t io_depth_ = 0;
    uint8_t mode_flag_ = 1;
    MsgBuffer msg_buffer_;

    static thread_local SendDataCtxPool* p_send_data_ctx_pool;
    static thread_local SendMsgCtxPool* p_send_msg_ctx_pool;

private:
    // Gives a finished request's record back, or parks it when its timer is
    // due in the running batch.
    static void RecycleMsgCtx(SendMsgCtx* sctx);
    // Ends a pending request: timer cancelled, outcome to the dispatcher of
    // its reply type with an empty header and data, contexts recycled.
    void EndRequest(SendMsgCtx* sctx, int32_t code);
    std::string ConnText() const;
    // The client a reply on a connection goes to: of the thread's open
    // clients of the connection (and the registered context, when it is a
    // live client) the one with its sequence number pending, else the first
    // open one; without any open one, the registered context when it is a
    // live client (else null).
    static ProtocolClient* ReplyOwner(const std::vector<ProtocolClient*>* openers, ProtocolClient* registered,
                                      const iovec& header);
};

// A zero-filled buffer and the lock of its users. The timeout path formats
// the transport's statistics into the one instance (DumpBuffer()).
template <class Lock>
struct DumpBuff {
    explicit DumpBuff(uint64_t bytes) : size(bytes), buffer(static_cast<char*>(std::calloc(bytes, 1))) {}
    ~DumpBuff() { std::free(buffer); }
    DumpBuff(const DumpBuff&) = delete;
    DumpBuff& operator=(const DumpBuff&) = delete;

    Lock lock;
    uint64_t size;
    char* buffer;
};

inline constexpr uint64_t kDumpBuffBytes = 0x80000;
// The process-wide dump buffer, made on first use.
DumpBuff<std::mutex>& DumpBuffer();

// The open client connections, ascending by handle, under g_client_conns_spin:
// "client" and a line per connection.
std::string GlobalDumpClientConnInfoTable();
// Sets out's "role" to "client" and "all conns" to the connections the
// transport can describe.
void GlobalDumpClientConnInfoJson(boost::json::object* out);
// Appends a record (role client) per connection the transport can describe.
void GlobalDumpClientConnDetail(std::vector<ConnDetail>* out);

// Test seam: the next n context records the calling thread would allocate
// are refused, as an exhausted heap would.
void FailNextCtxAllocs(int n);

}  // namespace moruk::tevo::network
