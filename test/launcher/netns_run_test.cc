// What test/netns-run promises a test: its own namespace with dummy0
// (10.9.0.1/24) and dummy1 (10.9.1.1/24) up, their routes in the main table,
// and local traffic between them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::map<std::string, std::string> Ipv4ByInterface() {
    std::map<std::string, std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        out[i->ifa_name] = text;
    }
    freeifaddrs(list);
    return out;
}

TEST(NetnsRun, GivesTwoDummyDevicesWithMainTableRoutes) {
    const auto addrs = Ipv4ByInterface();
    ASSERT_EQ(addrs.count("dummy0"), 1u);
    EXPECT_EQ(addrs.at("dummy0"), "10.9.0.1");
    ASSERT_EQ(addrs.count("dummy1"), 1u);
    EXPECT_EQ(addrs.at("dummy1"), "10.9.1.1");
    std::ifstream route("/proc/net/route");
    std::stringstream text;
    text << route.rdbuf();
    EXPECT_NE(text.str().find("dummy0\t0000090A"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("dummy1\t0001090A"), std::string::npos) << text.str();
}

TEST(NetnsRun, CarriesTrafficBetweenItsAddresses) {
    const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.1.1", &a.sin_addr);
    a.sin_port = htons(65408);  // a fixed port: no other test shares this namespace
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    const int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.0.1", &from.sin_addr);
    ASSERT_EQ(bind(cli, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const int acc = accept(srv, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    ASSERT_EQ(write(cli, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(acc, buf, 2), 2);
    close(acc);
    close(cli);
    close(srv);
}

}  // namespace
