// Tests' stream records without the stream module's pools: a stream with
// its two variable records and an empty send queue, state and id as given,
// unarmed, on the global sender, rto 1000 ms, mss 1460.
#pragma once

#include <cstdint>

#include "utcp/port/context.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace utcp_test {

struct TestStream {
    TestStream(uint32_t id, uint8_t state) {
        s.id = id;
        s.state = state;
        s.send_vars = &sv;
        s.recv_vars = &rv;
        s.on_rto_idx = -1;
        sv.rto = 1000;
        sv.mss = 1460;
        sv.nif_out = -1;
        sv.send_queue = &q;
    }
    TestStream(const TestStream&) = delete;
    TestStream& operator=(const TestStream&) = delete;
    tcp_stream s{};
    tcp_send_vars sv{};
    tcp_recv_vars rv{};
    zsock_snd_queue q{};
};

// A core's manager with its RTO wheel and senders (one per configured
// interface at construction): a manager of its own, or the one given (a
// core fixture's); DPDK's EAL must run. ok is false when a part could not
// be made.
struct TcpManagerBed {
    explicit TcpManagerBed(utcp_manager* on = nullptr) : mgr(on != nullptr ? on : &own) {
        mgr->rto_store = InitRTOHashstore();
        ok = mgr->rto_store != nullptr && InitTCPSenders(mgr) == 0;
    }
    ~TcpManagerBed() {
        FreeTCPSenders(mgr);
        DestroyRTOHashstore(mgr->rto_store);
        mgr->rto_store = nullptr;
    }
    TcpManagerBed(const TcpManagerBed&) = delete;
    TcpManagerBed& operator=(const TcpManagerBed&) = delete;
    utcp_manager own;
    utcp_manager* mgr;
    bool ok = false;
};

}  // namespace utcp_test
