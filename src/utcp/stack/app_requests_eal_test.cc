// The run loop's handling of the application's request queues, on the stream
// bed (stream_bed.h) with the core's senders and request queues.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utcp/stack/app_requests.h"
#include "utcp/config/config.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/stream_bed.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/tcp/tcp_timer.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::StreamBed;

// The stream bed's core with what the run loop drains and writes: the eight
// request queues and the senders.
struct RequestBed {
    // Stops before anything is made when the bed did not come up, which leaves m null and ok
    // false. Otherwise ok tells whether both the RTO store and the senders were made; the queues
    // are not checked here.
    RequestBed() {
        if (!bed.error.empty()) return;
        m = bed.mgr;
        m->connectq = CreateStreamQueue(16);
        m->sendq = CreateStreamQueue(16);
        m->ackq = CreateStreamQueue(16);
        m->closeq = CreateStreamQueue(16);
        // The two internal queues are a type of their own, with their own create, enqueue, dequeue
        // and destroy calls, so they cannot be mixed with the six stream queues around them.
        m->closeq_int = CreateInternalStreamQueue(16);
        m->resetq = CreateStreamQueue(16);
        m->resetq_int = CreateInternalStreamQueue(16);
        m->destroyq = CreateStreamQueue(16);
        m->rto_store = InitRTOHashstore();
        ok = m->rto_store != nullptr && InitTCPSenders(m) == 0;
        InitializeTCPStreamManager();
    }
    ~RequestBed() {
        // A null m means the constructor returned early and there is nothing to undo. This body
        // runs before the member bed is destroyed, so the manager is still there to be taken
        // apart.
        if (m == nullptr) return;
        FreeTCPSenders(m);
        DestroyRTOHashstore(m->rto_store);
        m->rto_store = nullptr;
        // Walks the addresses of the manager's fields, not copies of the pointers, so that each
        // field can be set to null once its queue is gone.
        for (stream_ring** q :
             {&m->connectq, &m->sendq, &m->ackq, &m->closeq, &m->resetq, &m->destroyq}) {
            DestroyStreamQueue(*q);
            *q = nullptr;
        }
        for (internal_stream_ring** q : {&m->closeq_int, &m->resetq_int}) {
            DestroyInternalStreamQueue(*q);
            *q = nullptr;
        }
    }
    StreamBed bed;
    utcp_manager* m = nullptr;
    bool ok = false;
};

// Names the request queue a row starts on; Enqueue turns it into the manager's queue and the
// matching flag.
enum class Q { connect, send, ack, close, close_int, reset, reset_int, destroy };
// The sender list a stream ends on, as ListOf works it out from the stream's flags.
enum class List { none, control, send, ack };

// One case of the table: a stream made in the given state goes on the queue, prepare alters it,
// one pass runs and the result is compared. For a destroyed stream the state, the list and the
// check are not looked at, so such rows carry 0, none and an empty check.
struct Row {
    const char* name;
    Q queue;
    uint8_t state;
    std::function<void(utcp_manager*, tcp_stream*)> prepare;  // may be empty
    bool destroyed;
    uint8_t state_after;
    List list_after;                               // the sender list it is on afterwards
    // Serves as a printf format: a %u in it is replaced by the low 24 bits of the stream's id.
    std::string line;                              // a line the pass logs, "" for none
    std::function<void(const tcp_stream*)> check;  // may be empty
};

// Stands in for the application's side of a request: sets the stream's flag for the queue, then
// puts the stream on it. The flags matter because the test later expects the pass to have cleared
// them.
void Enqueue(utcp_manager* m, Q q, tcp_stream* s) {
    tcp_send_vars* sv = s->send_vars;
    switch (q) {
        case Q::connect:
            sv->on_connectq = 1;
            StreamEnqueue(m->connectq, s);
            break;
        case Q::send:
            sv->on_sendq = 1;
            StreamEnqueue(m->sendq, s);
            break;
        case Q::ack:
            sv->on_ackq = 1;
            StreamEnqueue(m->ackq, s);
            break;
        case Q::close:
            sv->on_closeq = 1;
            StreamEnqueue(m->closeq, s);
            break;
        case Q::close_int:
            sv->on_closeq_int = 1;
            StreamInternalEnqueue(m->closeq_int, s);
            break;
        case Q::reset:
            sv->on_resetq = 1;
            StreamEnqueue(m->resetq, s);
            break;
        case Q::reset_int:
            sv->on_resetq_int = 1;
            StreamInternalEnqueue(m->resetq_int, s);
            break;
        // No flag is set for this queue, and the sum of flags tested after the pass has none for
        // it either.
        case Q::destroy:
            StreamEnqueue(m->destroyq, s);
            break;
    }
}

// Reads the three on-list flags in the send variables and does not search the lists themselves.
List ListOf(const tcp_stream* s) {
    const tcp_send_vars* sv = s->send_vars;
    int n = (sv->on_control_list ? 1 : 0) + (sv->on_send_list ? 1 : 0) + (sv->on_ack_list ? 1 : 0);
    // A stream on two lists at once gives 99, which is no enumerator, so the comparison fails
    // whatever list the row expects.
    if (n > 1) return static_cast<List>(99);
    if (sv->on_control_list) return List::control;
    if (sv->on_send_list) return List::send;
    if (sv->on_ack_list) return List::ack;
    return List::none;
}

// This and the next three helpers are prepare steps: they give the stream a list or a reset mark
// before the pass, which decides whether a close or reset request can go ahead or has to wait.
void OnControl(utcp_manager* m, tcp_stream* s) { AddtoControlList(m, s, 0); }
void OnSend(utcp_manager* m, tcp_stream* s) { AddtoSendList(m, s); }
void OnAck(utcp_manager* m, tcp_stream* s) { EnqueueACK(m, s, 0, ACK_AGGREGATE); }
void Reset(utcp_manager*, tcp_stream* s) { s->have_reset = 1; }
// 100 bytes written after snd_nxt and not handed out yet (counted only).
void QueuedData(utcp_manager* m, tcp_stream* s) {
    // A failed ASSERT leaves this helper alone, not the test that called it; here it keeps the
    // null queue from being written through.
    ASSERT_NE(s->send_vars->send_queue, nullptr);
    s->send_vars->send_queue->sndq_len = 100;
    AddtoSendList(m, s);
}

// Runs each row on a fresh stream and with one pass, and clears away what the row leaves behind
// before the next one, so that no row sees another's stream. A row's name is in the trace of its
// failures.
TEST(UtcpAppRequests, EachQueueMovesItsStreams) {
    RequestBed rb;
    if (!rb.bed.error.empty()) GTEST_SKIP() << rb.bed.error;
    ASSERT_TRUE(rb.ok);
    utcp_manager* m = rb.m;
    // Switches the state log flag on for the rows that look for a state change in the log; it is
    // cleared again at the end.
    ASSERT_EQ(utcp_log_set_flag("state"), 0);
    const std::string closed = "stream: 0:%u: TCP_ST_CLOSED\n";
    const std::vector<Row> rows = {
        {"connectq",
         Q::connect,
         TCP_ST_SYN_SENT,
         {},
         false,
         TCP_ST_SYN_SENT,
         List::control,
         "",
         {}},
        {"connectq, destroyed while waiting",
         Q::connect,
         TCP_ST_SYN_SENT,
         [](utcp_manager* mm, tcp_stream* s) {
             DestroyTCPStream(mm, s);  // only marks it: it is on the connect queue
             ASSERT_EQ(s->delay_free, 1);
         },
         true,
         0,
         List::none,
         "",
         {}},
        {"sendq", Q::send, TCP_ST_ESTABLISHED, {}, false, TCP_ST_ESTABLISHED, List::send, "", {}},
        {"ackq", Q::ack, TCP_ST_ESTABLISHED, {}, false, TCP_ST_ESTABLISHED, List::ack, "", {}},
        {"closeq, reset by the peer",
         Q::close,
         TCP_ST_ESTABLISHED,
         Reset,
         true,
         0,
         List::none,
         "3|stream: 0:%u: TCP_ST_CLOSED\n",
         {}},
        {"closeq, reset and already closed",
         Q::close,
         TCP_ST_CLOSED,
         Reset,
         false,
         TCP_ST_CLOSED,
         List::none,
         "0|Stream already closed.\n",
         {}},
        {"closeq, on the control list", Q::close, TCP_ST_ESTABLISHED, OnControl, false,
         TCP_ST_ESTABLISHED, List::control, "",
         [](const tcp_stream* s) { EXPECT_EQ(s->send_vars->on_closeq_int, 1); }},
        {"closeq, on the send list", Q::close, TCP_ST_ESTABLISHED, OnSend, false, TCP_ST_FIN_WAIT_1,
         List::send, "3|stream: 0:%u: TCP_ST_FIN_WAIT_1\n",
         [](const tcp_stream* s) { EXPECT_EQ(s->control_wait, 1); }},
        {"closeq, data queued and not yet sent", Q::close, TCP_ST_ESTABLISHED, QueuedData, false,
         TCP_ST_FIN_WAIT_1, List::send, "3|stream: 0:%u: TCP_ST_FIN_WAIT_1\n",
         [](const tcp_stream* s) {
             // 777 is snd_nxt and 100 bytes are queued, so the final sequence is 777 + 100 = 877.
             EXPECT_EQ(s->send_vars->fss, 877u);
             // The length was set with no bytes written behind it, so it goes back to 0 before the
             // stream is destroyed.
             s->send_vars->send_queue->sndq_len = 0;
         }},
        {"closeq, on the ACK list", Q::close, TCP_ST_CLOSE_WAIT, OnAck, false, TCP_ST_LAST_ACK,
         List::ack, "3|stream: 0:%u: TCP_ST_LAST_ACK\n",
         [](const tcp_stream* s) { EXPECT_EQ(s->control_wait, 1); }},
        {"closeq, on no list",
         Q::close,
         TCP_ST_ESTABLISHED,
         {},
         false,
         TCP_ST_FIN_WAIT_1,
         List::control,
         "3|stream: 0:%u: TCP_ST_FIN_WAIT_1\n",
         [](const tcp_stream* s) { EXPECT_EQ(s->control_wait, 0); }},
        {"closeq, closed",
         Q::close,
         TCP_ST_CLOSED,
         {},
         false,
         TCP_ST_CLOSED,
         List::none,
         "0|Already closed connection!\n",
         {}},
        {"closeq_int, still on the control list", Q::close_int, TCP_ST_ESTABLISHED, OnControl,
         false, TCP_ST_ESTABLISHED, List::control, "",
         [](const tcp_stream* s) { EXPECT_EQ(s->send_vars->on_closeq_int, 1); }},
        {"closeq_int, off the list",
         Q::close_int,
         TCP_ST_CLOSE_WAIT,
         {},
         false,
         TCP_ST_LAST_ACK,
         List::control,
         "3|stream: 0:%u: TCP_ST_LAST_ACK\n",
         [](const tcp_stream* s) { EXPECT_EQ(s->send_vars->on_closeq_int, 0); }},
        {"resetq, reset by the peer",
         Q::reset,
         TCP_ST_ESTABLISHED,
         Reset,
         true,
         0,
         List::none,
         "3|stream: 0:%u: TCP_ST_CLOSED\n",
         {}},
        {"resetq, on the send list", Q::reset, TCP_ST_ESTABLISHED, OnSend, false,
         TCP_ST_ESTABLISHED, List::send, "",
         [](const tcp_stream* s) { EXPECT_EQ(s->send_vars->on_resetq_int, 1); }},
        {"resetq, on no list",
         Q::reset,
         TCP_ST_ESTABLISHED,
         {},
         false,
         TCP_ST_CLOSED,
         List::control,
         "3|stream: 0:%u: TCP_ST_CLOSED\n",
         [](const tcp_stream* s) { EXPECT_EQ(s->close_reason, TCP_CR_CLOSE); }},
        {"resetq, closed",
         Q::reset,
         TCP_ST_CLOSED,
         {},
         false,
         TCP_ST_CLOSED,
         List::none,
         "0|Stream already closed.\n",
         {}},
        {"resetq_int, still on the ACK list", Q::reset_int, TCP_ST_ESTABLISHED, OnAck, false,
         TCP_ST_ESTABLISHED, List::ack, "",
         [](const tcp_stream* s) { EXPECT_EQ(s->send_vars->on_resetq_int, 1); }},
        {"resetq_int, off the lists",
         Q::reset_int,
         TCP_ST_ESTABLISHED,
         {},
         false,
         TCP_ST_CLOSED,
         List::control,
         "3|stream: 0:%u: TCP_ST_CLOSED\n",
         [](const tcp_stream* s) {
             EXPECT_EQ(s->close_reason, TCP_CR_CLOSE);
             EXPECT_EQ(s->send_vars->on_resetq_int, 0);
         }},
        {"destroyq", Q::destroy, TCP_ST_ESTABLISHED, {}, true, 0, List::none, "", {}},
    };
    // Each row takes the next port, 1000, then 1001 and so on, so no two streams share an address
    // and port pair.
    uint16_t dport = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tcp_stream* s = CreateTCPStream(m, nullptr, 0, inet_addr("10.0.0.1"), htons(4000),
                                        inet_addr("10.0.0.2"), htons(dport++));
        ASSERT_NE(s, nullptr);
        // The state is written directly, with no handshake, so a row can start anywhere.
        s->state = r.state;
        s->snd_nxt = 777;
        // The send queue's head is put at the same number as snd_nxt, as for a stream with nothing
        // in flight; 100 queued bytes then end at 877.
        if (s->send_vars->send_queue != nullptr) s->send_vars->send_queue->sndq_head_seq = 777;
        // The log prints the id as its top 8 bits, a colon and its low 24 bits. The rows write the
        // first part as a plain 0.
        const uint32_t id = s->id & 0xffffff;
        // Has to come before prepare: the row destroyed while waiting relies on the stream being
        // marked as on the connect queue when DestroyTCPStream is called.
        Enqueue(m, r.queue, s);
        if (r.prepare) r.prepare(m, s);
        // Counted after prepare, so the drop by one expected of a destroyed stream can only come
        // from the pass.
        const uint32_t flows = m->flow_cnt;
        // Read before the pass, since afterwards the stream may be gone.
        const zsock_snd_queue* q = s->send_vars->send_queue;
        const uint32_t queued = q != nullptr ? q->sndq_len : 0;
        // Set by hand so that the 0 expected below shows the pass clearing it.
        m->wakeup_flag = 1;
        // Starts here, so lines logged while the row was being set up do not count.
        LogCapture log;
        HandleApplicationRequests(m, 5000);
        EXPECT_EQ(m->wakeup_flag, 0u);
        EXPECT_EQ(m->flow_cnt, r.destroyed ? flows - 1 : flows);
        if (!r.line.empty()) {
            char want[128];
            // A line without %u comes out unchanged, as printf ignores arguments left over.
            snprintf(want, sizeof(want), r.line.c_str(), id);
            EXPECT_TRUE(log.Has(want)) << testing::PrintToString(log.Lines());
        }
        // The stream's memory has been given up, so nothing below may touch it.
        if (r.destroyed) continue;
        EXPECT_EQ(s->state, r.state_after);
        EXPECT_EQ(ListOf(s), r.list_after);
        const tcp_send_vars* sv = s->send_vars;
        // The two internal flags are left out: a stream kept waiting still has one set, and the
        // row's own check looks at that.
        EXPECT_EQ(sv->on_connectq + sv->on_sendq + sv->on_ackq + sv->on_closeq + sv->on_resetq, 0);
        // The FIN's place: after the bytes still queued.
        if (r.queue == Q::close) {
            // Also holds for the rows whose stream was closed already: with nothing queued they
            // must show 777.
            EXPECT_EQ(sv->fss, 777u + queued);
        }
        if (r.check) r.check(s);
        // Streams kept waiting on an internal queue stay there; the others
        // are taken off the lists and go.
        StreamInternalDequeue(m->closeq_int);
        // A row leaves at most its own stream waiting, so one dequeue from each internal queue
        // empties both. Otherwise the next pass would take up a destroyed stream.
        StreamInternalDequeue(m->resetq_int);
        RemoveFromControlList(m, s);
        RemoveFromSendList(m, s);
        RemoveFromACKList(m, s);
        DestroyTCPStream(m, s);
    }
    // Every row's stream must be gone by now, whether the pass or the clean-up destroyed it.
    EXPECT_EQ(m->flow_cnt, 0u);
    utcp_log_clear_flag("state");
}

}  // namespace
