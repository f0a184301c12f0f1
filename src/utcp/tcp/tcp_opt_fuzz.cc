/*
 * Runs both option walks over one arbitrary option area and aborts when the stream they leave
 * behind breaks a rule. ParseTCPOptions goes first, because the saw_timestamp it leaves is then
 * held against what ParseTCPTimestamp reports for the same bytes. The seeds are packed in the same
 * layout, flags byte first.
 */
#include "utcp/tcp/tcp_opt_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "utcp/tcp/tcp_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool tso = (data[0] & 1) != 0;
    size_t len = size - 1;
    // A TCP header is at most 60 bytes, 20 of them fixed, which leaves 40 for options.
    if (len > 40) len = 40;
    // Exactly the area's bytes, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> opts(new uint8_t[len == 0 ? 1 : len]);
    if (len > 0) memcpy(opts.get(), data + 1, len);

    utcp_test::OptionStream st(tso);
    tcp_stream& s = st.s;
    tcp_send_vars& sv = st.sv;
    ParseTCPOptions(&s, 1, opts.get(), static_cast<int>(len));
    // OptionStream leaves eff_mss at 0, so the parser has to set it even when the area is empty.
    if (sv.mss < TCP_MIN_PEER_MSS || sv.mss > 1460 || sv.eff_mss != sv.mss - TCP_TIMESTAMP_ROOM) abort();
    if (sv.tso_seg_size != (tso ? 65407 : sv.eff_mss)) abort();
    if (sv.wscale_peer > TCP_MAX_WSCALE) abort();
    tcp_timestamp ts{};
    const int found = ParseTCPTimestamp(&s, &ts, opts.get(), static_cast<int>(len));
    if (found != 0 && found != 1) abort();
    // Both walks see the same options.
    if (found != s.saw_timestamp) abort();
    return 0;
}

namespace utcp_test {

std::vector<std::string> TcpOptionSeeds() {
    auto area = [](bool tso, std::initializer_list<uint8_t> bytes) {
        std::string s(1, tso ? '\1' : '\0');
        for (uint8_t b : bytes) s.push_back(static_cast<char>(b));
        return s;
    };
    return {
        // A typical SYN: MSS, SACK-permitted, timestamp, NOP, window scale.
        area(false, {2, 4, 5, 180, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7}),
        area(true, {2, 4, 35, 40, 1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 1}),
        area(false, {1, 1, 8, 10, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
        area(false, {2, 4, 0, 12}),
        area(false, {3, 0, 2, 4, 5, 180}),
        area(false, {2, 5, 5, 180, 0, 3, 3, 4}),
        area(false, {30, 6, 1, 2, 3, 4, 2, 4, 1, 0}),
        area(false, {8, 9, 1, 2, 3, 4, 5, 6, 7}),
        area(false, {}),
    };
}

}  // namespace utcp_test
