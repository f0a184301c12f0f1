// The receiving end of the data path: a ProtocolServer listens on one data
// endpoint, registers the layer's receive path on every connection a peer
// opens, hands each request to the upper layer's Dispatcher with a reply
// closure, and sends the replies back on the thread that received them.
//
// A received request, its dispatch, its reply and the reply's send completion
// all run on the thread that polls the worker (sub-queue) the request came on;
// head-pool blocks go back to that thread's pool. The server's state is
// process-wide, so a process runs at most one protocol server.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/shared_spin_lock.h"
#include "network/common/conn_export.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// The send hook of IoServerOption: only its presence is acted on.
using ServerSendHook = void (*)();

struct IoServerOption {
    ServerSendHook send_call_back = nullptr;
    // Workers that serve the server side; the transport requires it to equal
    // the workers initialised for server domains.
    uint32_t server_worker_num = 0;
    uint32_t timeout_ms = 500;  // carried for the caller
};

// The abstract message server.
class Server {
public:
    virtual ~Server() = default;
    virtual int Start(const std::string& endpoints, IoServerOption& option) = 0;
    virtual void Stop() = 0;
};

// The listening address of the last Start; Stop hands it to the transport.
extern EntityAddrT g_server_addr;

// --- the connection table: the accepted connections not yet closed

extern std::set<uint64_t> g_server_conns;
extern common::SharedSpinLock g_server_conns_spin;
// Raised by one on every insertion or removal attempt, under the lock.
extern std::atomic<uint64_t> g_server_conn_version;

// The members in ascending order and the version, as the change lines print them.
struct ServerConnSnapshot {
    std::string list;  // "5,7,9," (every member followed by ','), "" when empty
    uint64_t version = 0;
};
// Adds, removes (no change when present / absent; the version moves anyway),
// or only looks, each taking the snapshot under the lock.
ServerConnSnapshot AddServerConn(uint64_t conn);
ServerConnSnapshot RemoveServerConn(uint64_t conn);
ServerConnSnapshot SnapshotServerConns();
// Whether conn is live, on the calling thread's copy of the table, which is
// refreshed (under the lock) only when the version moved since the last time.
bool TlsCheckServerConn(uint64_t conn);

// --- message statistics, per thread

struct ServerMsgInfo {
    bool status = false;  // true for a connection's entry; false in the totals
    int64_t receive_msg_num = 0;     // kind 1
    int64_t reply_success = 0;       // kind 2: handed to the transport
    int64_t reply_failed = 0;        // kind 3: refused, or the connection gone
    int64_t reply_done_success = 0;  // kind 4: completed with status 0
    int64_t reply_done_failed = 0;   // kind 5: completed with another status
};

// Replies the calling thread dropped because their connection already held
// as many refused replies as one connection may (kind 3 counts them too).
extern thread_local uint64_t tls_server_replies_over_bound;
// What one connection may hold of the thread's head pool in refused replies
// waiting for a retry: a quarter of it; and all of the thread's connections
// together: half of it. So no set of peers that read nothing can take the
// blocks the other connections' requests need.
int64_t HeldRepliesBound();
int64_t HeldRepliesTotalBound();

extern thread_local std::unordered_map<uint64_t, ServerMsgInfo> tls_server_conn_msg_counter;
extern thread_local ServerMsgInfo tls_server_msg_counter;
extern thread_local uint64_t tls_server_conn_stat_version;

// Counts one event of kind 1..5 for conn on the calling thread; other kinds
// are ignored.
void IncMsgCount(uint64_t conn, int kind);
// The calling thread's counters per connection and its totals, after pruning
// the entries of connections that left the table (when it changed).
void TlsDumpServerMsgStatus(std::ostream& os);
// Sets "role" to "server" and "all conns" to the live connections described.
void GlobalDumpServerConnInfoJson(boost::json::object* out);
// "server\n" and one ExportConnInfo line per live connection.
std::string GlobalDumpServerConnInfoTable();
// Appends one record per live connection that can be described.
void GlobalDumpServerConnDetail(std::vector<ConnDetail>* out);

// --- requests and replies

// What the reply closure keeps of its request.
struct RequestInfo {
    void* ctx = nullptr;  // the connection's receive context: the server
    uint64_t conn = 0;
    uint64_t seq = 0;
    uint8_t local_sub_queue = 0;  // the receiving worker
    uint8_t peer_sub_queue = 0;   // the requester's worker: the reply goes there
    uint64_t dispatch_time = 0;   // ns; 0 when not measured
};

// The send context of one reply: holds its header block and data until the
// transport reports the send complete.
struct ReplyCtx {
    uint64_t seq = 0;
    iovec* header = nullptr;  // heap descriptor over a head-pool block (owned)
    common::IOSlice data;
    int64_t tid = 0;  // the thread that built the reply
    uint64_t send_time = 0;

    ReplyCtx(uint64_t s, iovec* h, common::IOSlice d);
    ReplyCtx(const ReplyCtx&) = delete;
    ReplyCtx& operator=(const ReplyCtx&) = delete;
    // Gives the block back to the calling thread's head pool, frees the
    // descriptor and drops the data.
    ~ReplyCtx();
};

// Sends the reply of one request when run, then frees itself. Run exactly
// once, on the thread that received the request.
class ServerClosure : public Closure {
public:
    ServerClosure(RequestInfo* info, Controller* cntl, iovec* request, iovec* reply_header);
    ~ServerClosure() override;
    ServerClosure(const ServerClosure&) = delete;
    ServerClosure& operator=(const ServerClosure&) = delete;

    void Run() override;
    void reply();

    RequestInfo* request_info() const { return info_; }
    Controller* controller() const { return cntl_; }
    iovec* reply_header() const { return reply_header_; }

private:
    RequestInfo* info_;
    Controller* cntl_;
    iovec* request_;       // header first; not owned
    iovec* reply_header_;  // owned until reply hands it to the ReplyCtx
    bool need_callback_ = true;
};

class ProtocolServer : public Server {
public:
    ProtocolServer() = default;
    // Frees the object only: it neither stops listening nor touches the tables.
    ~ProtocolServer() override = default;
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    // 0; -11810 when the address is not a dotted IPv4 address; -11812 when the
    // transport refuses to listen.
    int Start(const std::string& endpoints, IoServerOption& option) override;
    void Stop() override;
    bool started() const { return started_; }

    // The transport's new-connection callback: status callback, send
    // completion, receive callback and context for every worker, the table.
    // 0, -11829, -11819, -11817 or -11818.
    static int HandleNewConn(uint64_t conn, void* ctx, int status, void* user);
    static int SetRecieveCallBack(uint64_t conn, void* ctx);
    // Status 3 (closed) removes conn from the table; 0.
    static int ConnStatusChangedCallback(void* user, uint64_t conn, int status);

    // The receive callback of every accepted connection.
    static void MsDispatch(uint64_t conn, uint16_t worker, uint8_t priority, BufVectorT* msgs, int count, void* ctx);
    // A bodiless reply carrying code (a wire result byte) to the request.
    static void DirectReply(uint64_t conn, uint8_t code, uint16_t worker, int channel_priority,
                            const Message& request, iovec* reply_header);
    // The send completion of every reply: counts it and frees its context.
    static void ReplyMsgCallBack(uint64_t conn, void* send_ctx, uint32_t status);

    static bool need_call_back_;
    static ServerSendHook send_call_back_;

private:
    bool started_ = false;
};

}  // namespace moruk::tevo::network
