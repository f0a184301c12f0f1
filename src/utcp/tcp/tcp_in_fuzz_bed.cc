/*
 * Keeps one stack instance usable across many fuzz inputs. SetUp builds the listener once and
 * registers the bed as the entry's core; after each input Reset replaces the streams but leaves
 * the listener and the clock as they are.
 */
#include "utcp/tcp/tcp_in_fuzz_bed.h"

#include <rte_ring.h>

#include "utcp/port/flow.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"

namespace utcp_test {

void TcpInFuzzBed::SetUp() {
    TcpInBed::SetUp();
    if (m_ == nullptr || turn_ == nullptr) return;
    listener_.ctx.acceptq = CreateStreamQueue(4);
    ASSERT_NE(listener_.ctx.acceptq, nullptr);
    ASSERT_EQ(jxtcp_flow_insert_listener(m_, &listener_.ctx), 0);
    Reset();
    SetTcpInFuzzCore(this);
}

bool TcpInFuzzBed::Start() {
    SetUp();
    // A failed ASSERT only returns from SetUp, so the result is read from the state; one flow
    // means Reset made its stream.
    return m_ != nullptr && turn_ != nullptr && listener_.ctx.acceptq != nullptr &&
           m_->flow_cnt == 1;
}

void TcpInFuzzBed::TearDown() {
    SetTcpInFuzzCore(nullptr);
    if (m_ != nullptr && listener_.ctx.acceptq != nullptr) {
        while (StreamDequeue(listener_.ctx.acceptq) != nullptr) {
        }
        jxtcp_flow_remove_listener(m_, &listener_.ctx);
        DestroyStreamQueue(listener_.ctx.acceptq);
    }
    TcpInBed::TearDown();
}

void TcpInFuzzBed::FeedPacket(const std::vector<uint8_t>& ip_packet) {
    rte_mbuf* m = Frame(WireSegment(ip_packet), 0);
    if (m == nullptr) return;
    // On a full ring the mbuf is still ours to free.
    if (rte_ring_enqueue(ring_->rx[0], m) != 0) {
        rte_pktmbuf_free(m);
        return;
    }
    now_ += 1;
    RunLoop();
    Flush();
}

void TcpInFuzzBed::TurnAfter(uint32_t ms) {
    now_ += ms;
    Turn();
}

void TcpInFuzzBed::Reset() {
    // Emptied before the flows go, since the queue holds pointers to their streams.
    while (StreamDequeue(listener_.ctx.acceptq) != nullptr) {
    }
    DestroyResidueFlows(m_);
    tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
    if (s != nullptr) s->saw_timestamp = 1;
}

}  // namespace utcp_test
