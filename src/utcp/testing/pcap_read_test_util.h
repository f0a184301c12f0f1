// The frames of a capture file, read back with libpcap (a failure to open is
// a test failure and gives none).
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utcp_test {

inline std::vector<std::vector<uint8_t>> ReadPcapFrames(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    EXPECT_NE(p, nullptr) << errbuf;
    if (p == nullptr) return out;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) out.emplace_back(data, data + h->caplen);
    pcap_close(p);
    return out;
}

}  // namespace utcp_test
