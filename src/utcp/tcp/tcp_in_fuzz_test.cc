// The fuzz entry point of TCP input over mutated seeds (the libFuzzer
// program needs clang): one core on the ring-port bed with a listener and an
// established stream, made again after every input. A crash, a leak or a
// sanitizer report fails it.
#include "utcp/tcp/tcp_in_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utcp/base/log.h"
#include "utcp/testing/seed_mutation_test_util.h"
#include "utcp/tcp/tcp_in_fuzz_bed.h"
#include "utcp/testing/tcp_in_test_util.h"

namespace {

using UtcpTcpInFuzz = utcp_test::TcpInFuzzBed;

TEST_F(UtcpTcpInFuzz, EntryOverMutatedSeeds) {
    // The lines a hostile peer makes are many; only their count matters here.
    utcp_log_set_print_level(-1);
    std::mt19937 rng(98);
    const std::vector<std::string> seeds = utcp_test::TcpInFuzzSeeds();
    for (const std::string& s : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    utcp_test::SeedEdits how;
    // Header bytes that steer the state machine: flags and the data offset.
    how.extra = [](std::string& s, std::mt19937& r) {
        if (s.size() > 14) s[13 + r() % 2] = static_cast<char>(r());
    };
    for (int iter = 0; iter < 3000 && !HasFatalFailure(); ++iter) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        utcp_test::MutateSeed(s, rng, how);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ASSERT_LE(m_->flow_cnt, 1u);
    }
    // Most inputs reach TCP input; some are turned away by its header tests.
    const tcp_stats& st = m_->tcp_stat;
    EXPECT_GT(st.tcp_in, 1000u);
    EXPECT_GT(st.invalid_tcp_hdr + st.invalid_tcp_cksum, 0u);
    printf("tcp_in %lu, bad header %lu, bad checksum %lu, outside the window %lu\n",
           static_cast<unsigned long>(st.tcp_in), static_cast<unsigned long>(st.invalid_tcp_hdr),
           static_cast<unsigned long>(st.invalid_tcp_cksum),
           static_cast<unsigned long>(st.invalid_tcp_seq));
}

}  // namespace
