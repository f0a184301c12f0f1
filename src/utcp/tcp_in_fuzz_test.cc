// The fuzz entry point of TCP input over mutated seeds (the libFuzzer
// program needs clang): one core on the ring-port bed with a listener and an
// established stream, made again after every input. A crash, a leak or a
// sanitizer report fails it.
#include "utcp/tcp_in_fuzz.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utcp/flow.h"
#include "utcp/listener_test_util.h"
#include "utcp/log.h"
#include "utcp/tcp_in_test_util.h"
#include "utcp/tcp_stream.h"
#include "utcp/tcp_stream_queue.h"

namespace {

class UtcpTcpInFuzz : public utcp_test::TcpInBed, public utcp_test::TcpInFuzzCore {
protected:
    void SetUp() override {
        TcpInBed::SetUp();
        if (HasFatalFailure()) return;
        listener_.ctx.acceptq = CreateStreamQueue(4);
        ASSERT_NE(listener_.ctx.acceptq, nullptr);
        ASSERT_EQ(jxtcp_flow_insert_listener(m_, &listener_.ctx), 0);
        Reset();
        utcp_test::SetTcpInFuzzCore(this);
    }
    void TearDown() override {
        utcp_test::SetTcpInFuzzCore(nullptr);
        if (m_ != nullptr) {
            while (StreamDequeue(listener_.ctx.acceptq) != nullptr) {
            }
            jxtcp_flow_remove_listener(m_, &listener_.ctx);
            DestroyStreamQueue(listener_.ctx.acceptq);
        }
        TcpInBed::TearDown();
    }

    void FeedPacket(const std::vector<uint8_t>& ip_packet) override {
        rte_mbuf* m = Frame(utcp_test::WireSegment(ip_packet), 0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(rte_ring_enqueue(ring_->rx[0], m), 0);
        now_ += 1;
        turn_->Turn(now_);
        Flush();
    }
    void TurnAfter(uint32_t ms) override {
        now_ += ms;
        Turn();
    }
    void Reset() override {
        while (StreamDequeue(listener_.ctx.acceptq) != nullptr) {
        }
        DestroyResidueFlows(m_);
        ASSERT_EQ(m_->flow_cnt, 0u);
        tcp_stream* s = NewStream(TCP_ST_ESTABLISHED);
        ASSERT_NE(s, nullptr);
        s->saw_timestamp = 1;
    }

    utcp_test::TestListener listener_{utcp_test::LocalAddr(), htons(utcp_test::kLocalPort)};
};

TEST_F(UtcpTcpInFuzz, EntryOverMutatedSeeds) {
    // The lines a hostile peer makes are many; only their count matters here.
    utcp_log_set_print_level(-1);
    std::mt19937 rng(98);
    const std::vector<std::string> seeds = utcp_test::TcpInFuzzSeeds();
    for (const std::string& s : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    for (int iter = 0; iter < 3000 && !HasFatalFailure(); ++iter) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t pos = s.empty() ? 0 : rng() % s.size();
            switch (rng() % 5) {
                case 0:
                    if (!s.empty()) s[pos] = static_cast<char>(rng());
                    break;
                case 1:
                    if (!s.empty()) s.erase(pos, 1 + rng() % 4);
                    break;
                case 2:
                    s.insert(pos, 1, static_cast<char>(rng()));
                    break;
                case 3:
                    s.insert(pos, s.substr(pos, rng() % 16));
                    break;
                // Header bytes that steer the state machine: flags and the
                // data offset.
                case 4:
                    if (s.size() > 14) s[13 + rng() % 2] = static_cast<char>(rng());
                    break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ASSERT_LE(m_->flow_cnt, 1u);
    }
    // Most inputs reach TCP input; some are turned away by its header tests.
    const tcp_stats& st = m_->tcp_stat;
    EXPECT_GT(st.tcp_in, 1000u);
    EXPECT_GT(st.invalid_tcp_hdr + st.invalid_tcp_cksum, 0u);
    printf("tcp_in %lu, bad header %lu, bad checksum %lu, outside the window %lu\n",
           static_cast<unsigned long>(st.tcp_in), static_cast<unsigned long>(st.invalid_tcp_hdr),
           static_cast<unsigned long>(st.invalid_tcp_cksum), static_cast<unsigned long>(st.invalid_tcp_seq));
}

}  // namespace
