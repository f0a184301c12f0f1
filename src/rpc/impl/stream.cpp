#include "brpc/stream.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "brpc/controller.h"
#include "brpc/details/controller_data.h"
#include "brpc/details/frame.h"
#include "brpc/details/runtime.h"
#include "brpc/details/sharded_map.h"
#include "brpc/details/stream_impl.h"
#include "brpc/errno.pb.h"
#include "butil/time.h"

DECLARE_uint64(max_body_size);
DEFINE_uint64(stream_write_max_segment_size, 512 * 1024 * 1024,
              "A stream message larger than this is sent in several DATA frames");

namespace brpc {
namespace details {

namespace {

struct Stream {
    StreamId id = INVALID_STREAM_ID;
    StreamOptions options;
    std::mutex mu;
    std::condition_variable writable_cv;

    SocketPtr socket;  // bound connection (null until bound)
    int64_t remote_id = 0;
    bool peer_needs_feedback = false;
    bool peer_writable = true;  // the peer has a handler for what we write
    // A caller's stream before its call is answered: the first DATA message
    // that reaches it is the call's response, not stream data.
    bool awaiting_response = false;
    bool open_for_writes = false;  // frames may go out (else they wait in outbox)
    std::vector<butil::IOBuf> outbox;

    bool closed = false;      // no more writes; on_closed follows pending data
    bool close_sent = false;  // the peer knows (or needs no telling)
    bool delivering = false;  // callbacks may run (after the creating call)
    bool consumer_running = false;
    bool closed_notified = false;
    bool idle_due = false;
    uint64_t idle_timer = 0;

    std::deque<butil::IOBuf> inbox;
    butil::IOBuf partial;  // a message still missing its continuation

    int64_t produced = 0;
    int64_t remote_consumed = 0;
    int64_t consumed = 0;

    bool Writable() const {
        return options.max_buf_size <= 0 || produced < remote_consumed + options.max_buf_size;
    }
};

ShardedIdMap<Stream>& Streams() {
    static auto* m = new ShardedIdMap<Stream>();
    return *m;
}

// answer: the frame carries a call's answer, which leaves with the round's
// other answers and, like them, is never refused for the unwritten bytes.
int WriteStreamFrame(const SocketPtr& s, const StreamFrameMeta& meta, const butil::IOBuf* data,
                     bool answer = false) {
    butil::IOBuf frame;
    if (!PackFrame(&frame, FrameKind::kStream, meta, data, nullptr)) return EINVAL;
    // Only stream data is held to the unwritten-bytes limit: a lost FEEDBACK
    // would stall the peer's writes, a lost CLOSE or RST leave its stream open.
    return s->Write(&frame, /*coalesce=*/answer,
                    /*ignore_overcrowded=*/answer || meta.frame_type() != FRAME_TYPE_DATA);
}

int SendStreamFrame(const SocketPtr& s, int64_t to, int64_t from, FrameType type,
                    const butil::IOBuf* data, int64_t consumed = -1) {
    StreamFrameMeta meta;
    meta.set_stream_id(to);
    if (type != FRAME_TYPE_RST) meta.set_source_stream_id(from);
    meta.set_frame_type(type);
    if (type == FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(consumed);
    if (type != FRAME_TYPE_DATA) return WriteStreamFrame(s, meta, data);
    // A message over the segment size goes in pieces the reader joins.
    const uint64_t segment = std::max<uint64_t>(1, FLAGS_stream_write_max_segment_size);
    if (data == nullptr || data->size() <= segment) {
        meta.set_has_continuation(false);
        return WriteStreamFrame(s, meta, data);
    }
    butil::IOBuf rest = *data;
    while (!rest.empty()) {
        butil::IOBuf piece;
        rest.cutn(&piece, std::min<uint64_t>(segment, rest.size()));
        meta.set_has_continuation(!rest.empty());
        int rc = WriteStreamFrame(s, meta, &piece);
        if (rc != 0) return rc;
    }
    return 0;
}

void Consume(std::shared_ptr<Stream> st);

// Under st->mu: starts the stream's consumer when it has something to do.
void KickLocked(const std::shared_ptr<Stream>& st) {
    if (!st->delivering || st->consumer_running) return;
    if (st->inbox.empty() && !(st->closed && !st->closed_notified) && !st->idle_due) return;
    st->consumer_running = true;
    RunInWorker([st] { Consume(st); });
}

void ArmIdleTimerLocked(const std::shared_ptr<Stream>& st) {
    if (st->idle_timer != 0) TimerCancel(st->idle_timer);
    st->idle_timer = 0;
    if (st->options.idle_timeout_ms <= 0 || st->closed) return;
    std::weak_ptr<Stream> weak = st;
    // The id is only known after TimerAdd: the callback compares it under
    // the lock, which TimerAdd's caller holds until it is stored.
    auto holder = std::make_shared<uint64_t>(0);
    uint64_t id = TimerAdd(butil::monotonic_time_us() + st->options.idle_timeout_ms * 1000,
                           [weak, holder] {
                               std::shared_ptr<Stream> s = weak.lock();
                               if (!s) return;
                               std::lock_guard<std::mutex> lk(s->mu);
                               if (s->idle_timer != *holder || s->idle_timer == 0) return;
                               s->idle_timer = 0;
                               s->idle_due = true;
                               KickLocked(s);
                           });
    *holder = id;
    st->idle_timer = id;
}

void Consume(std::shared_ptr<Stream> st) {
    StreamInputHandler* handler = st->options.handler;
    size_t batch = st->options.messages_in_batch == 0 ? 1 : st->options.messages_in_batch;
    std::unique_lock<std::mutex> lk(st->mu);
    for (;;) {
        if (!st->inbox.empty()) {
            std::vector<butil::IOBuf> msgs;
            while (!st->inbox.empty() && msgs.size() < batch) {
                msgs.push_back(std::move(st->inbox.front()));
                st->inbox.pop_front();
            }
            if (st->idle_timer != 0) {
                TimerCancel(st->idle_timer);
                st->idle_timer = 0;
            }
            lk.unlock();
            int64_t bytes = 0;
            std::vector<butil::IOBuf*> ptrs;
            for (auto& m : msgs) {
                bytes += static_cast<int64_t>(m.size());
                ptrs.push_back(&m);
            }
            if (handler) handler->on_received_messages(st->id, ptrs.data(), ptrs.size());
            lk.lock();
            st->consumed += bytes;
            // The peer counts on a report after every batch: its window
            // opens only by what we say we consumed, in total.
            if (st->peer_needs_feedback && st->socket && !st->closed) {
                SocketPtr s = st->socket;
                int64_t to = st->remote_id, consumed = st->consumed;
                lk.unlock();
                SendStreamFrame(s, to, static_cast<int64_t>(st->id), FRAME_TYPE_FEEDBACK, nullptr,
                                consumed);
                lk.lock();
            }
            continue;
        }
        if (st->closed && !st->closed_notified) {
            st->closed_notified = true;
            if (st->idle_timer != 0) TimerCancel(st->idle_timer);
            st->idle_timer = 0;
            SocketPtr s = std::move(st->socket);
            lk.unlock();
            if (s) s->RemoveStream(st->id);
            Streams().Erase(st->id);
            if (handler) handler->on_closed(st->id);
            return;  // the handler may be gone now
        }
        if (st->idle_due) {
            st->idle_due = false;
            lk.unlock();
            if (handler) handler->on_idle_timeout(st->id);
            lk.lock();
            continue;
        }
        st->consumer_running = false;
        ArmIdleTimerLocked(st);
        return;
    }
}

// Under st->mu: the stream is over from the peer's side or the connection's.
void MarkClosedLocked(const std::shared_ptr<Stream>& st, bool peer_knows) {
    if (!st->closed) {
        st->closed = true;
        st->writable_cv.notify_all();
    }
    if (peer_knows) st->close_sent = true;
    KickLocked(st);
}

std::shared_ptr<Stream> NewStream(const StreamOptions* options) {
    auto st = std::make_shared<Stream>();
    if (options) st->options = *options;
    st->id = Streams().NextId();
    Streams().Insert(st->id, st);
    return st;
}

void FlushOutboxLocked(const std::shared_ptr<Stream>& st) {
    st->open_for_writes = true;
    // A peer without a handler refuses data: what was held for it is dropped.
    if (!st->peer_writable) st->outbox.clear();
    for (auto& m : st->outbox) {
        SendStreamFrame(st->socket, st->remote_id, static_cast<int64_t>(st->id), FRAME_TYPE_DATA,
                        &m);
    }
    st->outbox.clear();
    if (st->closed && !st->close_sent) {
        st->close_sent = true;
        SendStreamFrame(st->socket, st->remote_id, static_cast<int64_t>(st->id), FRAME_TYPE_CLOSE,
                        nullptr);
    }
}

}  // namespace

int SendStreamResponse(const SocketPtr& s, int64_t remote_id, int64_t from, butil::IOBuf* frame) {
    StreamFrameMeta meta;
    meta.set_stream_id(remote_id);
    meta.set_source_stream_id(from);
    meta.set_frame_type(FRAME_TYPE_DATA);
    meta.set_has_continuation(false);
    const int rc = WriteStreamFrame(s, meta, frame, /*answer=*/true);
    frame->clear();
    return rc;
}

void SendStreamRst(const SocketPtr& s, int64_t remote_id) {
    SendStreamFrame(s, remote_id, 0, FRAME_TYPE_RST, nullptr);
}

void FillStreamSettings(StreamId id, StreamSettings* settings) {
    std::shared_ptr<Stream> st = Streams().Find(id);
    settings->set_stream_id(static_cast<int64_t>(id));
    settings->set_need_feedback(st && st->options.max_buf_size > 0);
    // Peers write only to a stream that has someone to read.
    settings->set_writable(st && st->options.handler != nullptr);
}

// open: client side (the peer already accepted); the server opens writes
// only once its response is out, so its frames never precede the response.
void StreamBind(StreamId id, const SocketPtr& s, const StreamSettings& remote, bool open) {
    std::shared_ptr<Stream> st = Streams().Find(id);
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->socket) return;
    if (!s->AddStream(id)) {
        MarkClosedLocked(st, true);
        return;
    }
    st->socket = s;
    st->remote_id = remote.stream_id();
    st->peer_needs_feedback = remote.need_feedback();
    st->peer_writable = remote.writable();
    st->awaiting_response = false;
    if (open) FlushOutboxLocked(st);
}

void StreamConnect(StreamId id, const SocketPtr& s, const StreamSettings& remote) {
    StreamBind(id, s, remote, true);
}

void StreamOpenWrites(StreamId id) {
    std::shared_ptr<Stream> st = Streams().Find(id);
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->socket && !st->open_for_writes) FlushOutboxLocked(st);
}

void StreamStartDelivery(StreamId id) {
    std::shared_ptr<Stream> st = Streams().Find(id);
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->delivering) return;
    st->delivering = true;
    if (!st->socket) MarkClosedLocked(st, true);  // never connected
    KickLocked(st);
    if (!st->consumer_running) ArmIdleTimerLocked(st);
}

void StreamAwaitResponse(StreamId id) {
    std::shared_ptr<Stream> st = Streams().Find(id);
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->socket == nullptr) {
        st->awaiting_response = true;
        st->partial.clear();
    }
}

void StreamAbort(StreamId id) {
    StreamClose(id);
    StreamStartDelivery(id);
}

void OnStreamsSocketFailed(const std::vector<uint64_t>& stream_ids) {
    // Not inline: the failing thread may hold a stream's lock while writing.
    RunInWorker([stream_ids] {
        for (uint64_t id : stream_ids) {
            std::shared_ptr<Stream> st = Streams().Find(id);
            if (!st) continue;
            std::lock_guard<std::mutex> lk(st->mu);
            MarkClosedLocked(st, true);
        }
    });
}

void ProcessStreamFrame(const SocketPtr& s, butil::IOBuf* meta_buf, butil::IOBuf* body) {
    StreamFrameMeta meta;
    if (!ParsePbFromIOBuf(&meta, *meta_buf)) {
        s->SetFailed(EREQUEST, "Fail to parse the meta of a stream frame");
        return;
    }
    const FrameType type = meta.frame_type();
    std::shared_ptr<Stream> st = Streams().Find(static_cast<StreamId>(meta.stream_id()));
    std::unique_lock<std::mutex> lk;
    bool ours = false;
    if (st) {
        lk = std::unique_lock<std::mutex>(st->mu);
        ours = !st->closed_notified &&
               (st->socket == s || (st->awaiting_response && st->socket == nullptr));
    }
    if (!ours) {
        if (lk.owns_lock()) lk.unlock();
        // Unknown or gone: the sender learns it by RST, except for FEEDBACK
        // and frames that name no stream of theirs (RST itself).
        if (type != FRAME_TYPE_FEEDBACK && meta.has_source_stream_id()) {
            SendStreamFrame(s, meta.source_stream_id(), 0, FRAME_TYPE_RST, nullptr);
        }
        return;
    }
    switch (type) {
        case FRAME_TYPE_DATA: {
            if (st->closed) return;  // closed here: what still comes is dropped
            if (st->partial.size() + body->size() > FLAGS_max_body_size) {
                // A message pieced together beyond what one frame may carry:
                // the peer is broken, drop the stream rather than the memory.
                st->partial.clear();
                MarkClosedLocked(st, true);
                lk.unlock();
                SendStreamFrame(s, meta.source_stream_id(), 0, FRAME_TYPE_RST, nullptr);
                return;
            }
            if (meta.has_continuation()) {
                st->partial.append(std::move(*body));
                return;
            }
            if (!st->partial.empty()) {
                st->partial.append(std::move(*body));
                body->swap(st->partial);
                st->partial.clear();
            }
            if (st->awaiting_response && st->socket == nullptr) {
                // The answer to the call that carries this stream; the call
                // connects the stream (or closes it) before the next frame.
                st->awaiting_response = false;
                lk.unlock();
                ProcessStreamResponse(s, st->id, body);
                return;
            }
            st->inbox.push_back(std::move(*body));
            KickLocked(st);
            return;
        }
        case FRAME_TYPE_FEEDBACK:
            if (st->socket == nullptr) return;  // not connected yet: ignored
            if (meta.feedback().consumed_size() > st->remote_consumed) {
                st->remote_consumed = meta.feedback().consumed_size();
                st->writable_cv.notify_all();
            }
            return;
        case FRAME_TYPE_CLOSE: {
            // The peer closed: ours closes too, and says so when connected.
            const bool answer = st->socket && st->open_for_writes && !st->close_sent;
            const int64_t to = st->remote_id;
            MarkClosedLocked(st, true);
            lk.unlock();
            if (answer) {
                SendStreamFrame(s, to, static_cast<int64_t>(meta.stream_id()), FRAME_TYPE_CLOSE,
                                nullptr);
            }
            return;
        }
        case FRAME_TYPE_RST:
            MarkClosedLocked(st, true);
            return;
        default:
            return;
    }
}

}  // namespace details

int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
    details::ControllerData& d = details::Data(&cntl);
    if (request_stream == nullptr || d.request_stream != INVALID_STREAM_ID) return -1;
    auto st = details::NewStream(options);
    st->awaiting_response = true;
    d.request_stream = st->id;
    *request_stream = st->id;
    return 0;
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
    details::ControllerData& d = details::Data(&cntl);
    if (response_stream == nullptr || !d.has_remote_stream ||
        d.response_stream != INVALID_STREAM_ID) {
        return -1;
    }
    details::SocketPtr s = d.socket.lock();
    if (!s) return -1;
    auto st = details::NewStream(options);
    StreamSettings remote;
    remote.set_stream_id(d.remote_stream_id);
    remote.set_need_feedback(d.remote_need_feedback);
    remote.set_writable(d.remote_writable);
    details::StreamBind(st->id, s, remote, false);
    d.response_stream = st->id;
    *response_stream = st->id;
    return 0;
}

int StreamWrite(StreamId stream_id, const butil::IOBuf& message) {
    std::shared_ptr<details::Stream> st = details::Streams().Find(stream_id);
    if (!st) return EINVAL;
    details::SocketPtr s;
    int64_t to;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        if (st->closed) return EINVAL;
        if (st->socket && st->open_for_writes && !st->peer_writable) return EBADF;
        if (!st->Writable()) return EAGAIN;
        st->produced += static_cast<int64_t>(message.size());
        if (!st->open_for_writes) {
            st->outbox.push_back(message);
            return 0;
        }
        s = st->socket;
        to = st->remote_id;
    }
    int rc = details::SendStreamFrame(s, to, static_cast<int64_t>(stream_id), FRAME_TYPE_DATA,
                                      &message);
    if (rc == 0) return 0;
    {
        // Not sent: the peer will never report these bytes consumed.
        std::lock_guard<std::mutex> lk(st->mu);
        st->produced -= static_cast<int64_t>(message.size());
        st->writable_cv.notify_all();
    }
    return rc == EOVERCROWDED ? EAGAIN : EINVAL;
}

int StreamWait(StreamId stream_id, const timespec* due_time) {
    std::shared_ptr<details::Stream> st = details::Streams().Find(stream_id);
    if (!st) return EINVAL;
    std::unique_lock<std::mutex> lk(st->mu);
    bool handed_over = false;
    for (;;) {
        if (st->closed) return EINVAL;
        if (st->Writable()) return 0;
        if (!handed_over) {
            // A handler waiting here must not hold up its event thread's reads.
            handed_over = true;
            lk.unlock();
            details::BeforeBlocking();
            lk.lock();
            continue;
        }
        if (due_time == nullptr) {
            st->writable_cv.wait(lk);
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t left_us = (due_time->tv_sec - now.tv_sec) * 1000000L +
                          (due_time->tv_nsec - now.tv_nsec) / 1000;
        if (left_us <= 0) return ETIMEDOUT;
        st->writable_cv.wait_for(lk, std::chrono::microseconds(left_us));
    }
}

int StreamClose(StreamId stream_id) {
    std::shared_ptr<details::Stream> st = details::Streams().Find(stream_id);
    // Ids are never reused: one handed out but gone was closed already.
    if (!st) return details::Streams().Issued(stream_id) ? 0 : EINVAL;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->closed) return 0;
    bool tell = st->socket && st->open_for_writes && !st->close_sent;
    details::MarkClosedLocked(st, false);
    if (tell) {
        st->close_sent = true;
        details::SendStreamFrame(st->socket, st->remote_id, static_cast<int64_t>(stream_id),
                                 FRAME_TYPE_CLOSE, nullptr);
    }
    return 0;
}

}  // namespace brpc
