// The table of one protocol client's requests that are sent and not yet
// settled, keyed by sequence number. Used only on the client's owning thread:
// no lock.
#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_map>

namespace moruk::tevo::network {

// The protocol client's per-request send context; the table only points at it.
struct SendMsgCtx;

// How far the transport has got with a pending request. 2 is never stored.
enum MsgState : int32_t {
    kMsgSending = 1,       // pushed before the first post; no send completion yet
    kMsgResendFailed = 3,  // the latest resend was refused; waits for its timer
    kMsgSendDone = 4,      // send completed with status 0; the reply is awaited
    kMsgSendFailed = 5,    // send completed with a non-zero status
};

struct MsgInfo {
    SendMsgCtx* ctx = nullptr;  // not owned
    MsgState state = kMsgSending;
};

class MsgBuffer {
public:
    using Map = std::unordered_map<int64_t, MsgInfo>;

    // Inserts a copy unless seq is present; a present entry stays as it is.
    void Push(int64_t seq, const MsgInfo& info) { map_.try_emplace(seq, info); }

    // Copies the entry to *out and removes it: 0; -11823 when absent, *out untouched.
    int Pop(int64_t seq, MsgInfo* out);

    // Sets the state of a present entry; nothing when absent.
    void ModifyMsgState(int64_t seq, MsgState state) {
        if (auto it = map_.find(seq); it != map_.end()) it->second.state = state;
    }

    // Entries removed: 1 or 0.
    size_t Erase(int64_t seq) { return map_.erase(seq); }

    // For look-ups without removal and for walks.
    Map& GetMap() { return map_; }
    const Map& GetMap() const { return map_; }

private:
    Map map_;
};

// "total : N", then "seq: S, state: V" per entry in the map's order; every line
// led by 15 blanks and flushed.
std::ostream& operator<<(std::ostream& os, const MsgBuffer& buffer);

}  // namespace moruk::tevo::network
