/*
 * Checks the string predicates, the list splitting and the per-message vector limits against
 * tables of inputs and expected results. The limit cases install a FakeNetwork, give its transport
 * a TransInfo and ask for the limits from a new thread, because the thread-local copy would
 * otherwise carry over from one case to the next. They also count on g_net_option.max_rndv_sge
 * being 0 unless a case sets it, so a changed value has to be put back.
 */
#include "network/common/network_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_transport.h"
#include "network/common/net_option.h"
#include "network/common/transport_interface.h"

namespace moruk::tevo::network {
namespace {

using Predicate = bool (*)(const std::string_view&);

// One predicate call and its expected answer; name only labels a failure. The input is a
// string_view so that a case can hold an embedded NUL: the five bytes of "rdma\0" must not equal
// "rdma".
struct PredicateCase {
    const char* name;
    Predicate fn;
    std::string_view input;
    bool expected;
};

TEST(NetworkTypesTest, PredicatesCompareWholeStringsIgnoringCase) {
    // The same padding counts differently by form: " rdma" fails IsRdmaNetwork, which compares the
    // string as it stands, while " rdma ,kernel-tcp" passes IsSupportRDMA, which trims each
    // element first.
    const PredicateCase cases[] = {
        {"IsRdmaNetwork", IsRdmaNetwork, "rdma", true},
        {"IsRdmaNetwork", IsRdmaNetwork, "RDMA", true},
        {"IsRdmaNetwork", IsRdmaNetwork, "RdMa", true},
        {"IsRdmaNetwork", IsRdmaNetwork, " rdma", false},
        {"IsRdmaNetwork", IsRdmaNetwork, "rdma ", false},
        {"IsRdmaNetwork", IsRdmaNetwork, "rdma,kernel-tcp", false},
        {"IsRdmaNetwork", IsRdmaNetwork, "rdm", false},
        {"IsRdmaNetwork", IsRdmaNetwork, std::string_view("rdma\0", 5), false},
        {"IsRdmaNetwork", IsRdmaNetwork, "", false},
        {"IsDpdkNetwork", IsDpdkNetwork, "pelk-dpdk", true},
        {"IsDpdkNetwork", IsDpdkNetwork, "PELK-DPDK", true},
        {"IsDpdkNetwork", IsDpdkNetwork, "pelk_dpdk", false},
        {"IsDpdkNetwork", IsDpdkNetwork, "", false},
        {"IsTcpNetwork", IsTcpNetwork, "kernel-tcp", true},
        {"IsTcpNetwork", IsTcpNetwork, "Kernel-TCP", true},
        {"IsTcpNetwork", IsTcpNetwork, "kernel_tcp", false},
        {"IsTcpNetwork", IsTcpNetwork, "rdma", false},
        {"IsTcpNetwork", IsTcpNetwork, "", false},
        {"IsRdmaModeRc", IsRdmaModeRc, "rc", true},
        {"IsRdmaModeRc", IsRdmaModeRc, "RC", true},
        {"IsRdmaModeRc", IsRdmaModeRc, "xrc", false},
        {"IsRdmaModeRc", IsRdmaModeRc, " rc", false},
        {"IsRdmaModeRc", IsRdmaModeRc, "", false},
        {"IsRdmaModeXrc", IsRdmaModeXrc, "xrc", true},
        {"IsRdmaModeXrc", IsRdmaModeXrc, "XRC", true},
        {"IsRdmaModeXrc", IsRdmaModeXrc, "rc", false},
        {"IsRdmaModeXrc", IsRdmaModeXrc, "", false},
        // The list forms split at commas and bars and trim each element.
        {"IsSupportTcp", IsSupportTcp, "rdma, KERNEL-TCP", true},
        {"IsSupportTcp", IsSupportTcp, "kernel-tcp,", true},
        {"IsSupportTcp", IsSupportTcp, "rdma", false},
        {"IsSupportTcp", IsSupportTcp, "", false},
        {"IsSupportRDMA", IsSupportRDMA, " rdma ,kernel-tcp", true},
        {"IsSupportRDMA", IsSupportRDMA, "\trdma\r\n", true},
        {"IsSupportRDMA", IsSupportRDMA, "rdma|kernel-tcp", true},
        {"IsSupportRDMA", IsSupportRDMA, "rd ma", false},
        {"IsSupportRDMA", IsSupportRDMA, ",", false},
        {"IsSupportRDMA", IsSupportRDMA, "", false},
        {"IsSupportDpdk", IsSupportDpdk, "rdma,,Pelk-Dpdk", true},
        {"IsSupportDpdk", IsSupportDpdk, "pelk-dpdk|rdma", true},
        {"IsSupportTcp", IsSupportTcp, "rdma | Kernel-Tcp", true},
        {"IsSupportTcp", IsSupportTcp, "rdma/kernel-tcp", false},
        {"IsSupportDpdk", IsSupportDpdk, "", false},
    };
    for (const PredicateCase& c : cases)
        EXPECT_EQ(c.fn(c.input), c.expected) << c.name << "(\"" << c.input << "\")";
}

TEST(NetworkTypesTest, TypeListSplitsAtCommasAndBarsAndTrimsElements) {
    // Empty elements are kept, so "," gives two and a blank string gives one; a slash is no
    // separator, and white space inside an element stays.
    const struct {
        std::string_view input;
        std::vector<std::string> expected;
    } cases[] = {
        {" rdma , kernel-tcp ", {"rdma", "kernel-tcp"}},
        {"", {""}},
        {"rdma,,kernel-tcp,", {"rdma", "", "kernel-tcp", ""}},
        {",rdma", {"", "rdma"}},
        {",", {"", ""}},
        {"rdma|kernel-tcp", {"rdma", "kernel-tcp"}},
        {"rdma|pelk-dpdk,kernel-tcp", {"rdma", "pelk-dpdk", "kernel-tcp"}},
        {"|", {"", ""}},
        {"rdma/kernel-tcp", {"rdma/kernel-tcp"}},
        {"\t rdma \r\n\v\f", {"rdma"}},
        {"  ", {""}},
        {" rd ma ", {"rd ma"}},
    };
    for (const auto& c : cases) EXPECT_EQ(GetTypeList(c.input), c.expected) << '"' << c.input << '"';
}

// The limits are cached per thread: every case runs on a thread of its own.
void OnFreshThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// Restores the process-wide options a case changed.
struct NetOptionGuard {
    // Copied when the guard is created, so the guard must be declared before the option is
    // changed.
    InitNetOption saved = g_net_option;
    ~NetOptionGuard() { g_net_option = saved; }
};

// In order: max_send_sge 4, max_rndv_sge 105 and raw_len 16896.
constexpr TransInfo kLimits{4, 105, 16896};

TEST(NetworkTypesTest, MaxSgeFollowsTheTransportLimits) {
    // max_sge counts the header's vector and io_max_sge leaves it out, so the two results of each
    // row differ by one.
    const struct {
        uint32_t max_rndv_sge;
        uint32_t len;
        int max_sge;
        int io_max_sge;
    } cases[] = {
        {0, 0, 4, 3},
        {0, 16896, 4, 3},    // at the limit: sent whole
        {32, 16896, 4, 3},   // the rendezvous setting does not apply
        {0, 16897, 106, 105},  // by rendezvous: the transport's limit and the header
        {32, 16897, 33, 32},   // the setting replaces the transport's limit
        {0, UINT32_MAX, 106, 105},
        // A setting beyond int range is no bound rather than a wrapped count.
        {UINT32_MAX, 16897, INT_MAX, INT_MAX - 1},
        {0x7FFFFFFFu, 16897, INT_MAX, INT_MAX - 1},
    };
    test::FakeNetwork net;
    net.transport()->SetTransInfo(kLimits);
    for (const auto& c : cases) {
        NetOptionGuard guard;
        g_net_option.max_rndv_sge = c.max_rndv_sge;
        // Capturing by reference works because OnFreshThread joins before it returns: c outlives
        // the thread, and the guard restores the option only afterwards.
        OnFreshThread([&] {
            EXPECT_EQ(GetMaxSge(c.len), c.max_sge) << "len " << c.len << ", max_rndv_sge " << c.max_rndv_sge;
            EXPECT_EQ(GetIoMaxSge(c.len), c.io_max_sge) << "len " << c.len << ", max_rndv_sge " << c.max_rndv_sge;
        });
    }
}

TEST(NetworkTypesTest, GetTransportInfoNeedsAnInstance) {
    TransInfo info{};
    // The -1 comes from GetTransportInfo itself, which finds no instance; the test needs none left
    // set by earlier ones.
    EXPECT_EQ(GetTransportInfo(&info), -1);
    test::FakeNetwork net;
    net.transport()->SetTransInfo(kLimits);
    ASSERT_EQ(GetTransportInfo(&info), 0);
    EXPECT_EQ(info.max_send_sge, 4);
    EXPECT_EQ(info.max_rndv_sge, 105);
    EXPECT_EQ(info.raw_len, 16896u);
    net.transport()->FailTransInfo(QK_ERR_NOT_INIT);
    // The transport's own error code passes through unchanged.
    EXPECT_EQ(GetTransportInfo(&info), QK_ERR_NOT_INIT);
}

// Before the transport starts the answer is 0; the same thread sees the real
// limits once it has started.
TEST(NetworkTypesTest, NoLimitsBeforeTheStartThenTheRealOnes) {
    OnFreshThread([] {
        // A failed ASSERT_EQ leaves only this lambda; the test goes on after the join.
        ASSERT_EQ(TransportInterface::Get(), nullptr);
        EXPECT_EQ(GetMaxSge(100), 0);
        EXPECT_EQ(GetIoMaxSge(100), 0);
        // Even a length beyond raw_len gives 0, because the fetch fails before lengths are
        // compared.
        EXPECT_EQ(GetIoMaxSge(16897), 0);
        // Installed inside the thread, after its failed calls, so that the copy they left empty
        // can be filled now.
        test::FakeNetwork net;
        net.transport()->SetTransInfo(kLimits);
        EXPECT_EQ(GetMaxSge(100), 4);
        EXPECT_EQ(GetIoMaxSge(16897), 105);
    });
    test::FakeNetwork net;
    net.transport()->SetTransInfo(kLimits);
    net.transport()->FailTransInfo(QK_ERR_NOT_INIT);
    OnFreshThread([&] {
        EXPECT_EQ(GetMaxSge(100), 0);
        EXPECT_EQ(GetIoMaxSge(100), 0);
        // One fetch comes from GetMaxSge and one from the GetMaxSge inside GetIoMaxSge; a
        // remembered failure would leave the count at 1.
        EXPECT_EQ(net.transport()->trans_info_calls(), 2) << "a failed fetch is asked again";
        net.transport()->SetTransInfo(kLimits);
        EXPECT_EQ(GetMaxSge(100), 4);
        EXPECT_EQ(GetIoMaxSge(16897), 105);
    });
}

// Each thread fetches once and keeps its copy; later sends do not ask the
// transport, and a change of the transport's limits is not seen.
TEST(NetworkTypesTest, LimitsAreFetchedOncePerThread) {
    test::FakeNetwork net;
    net.transport()->SetTransInfo(kLimits);
    OnFreshThread([&] {
        EXPECT_EQ(GetMaxSge(100), 4);
        // 20000 exceeds 16896, so this is 105 + 1, worked out from the copy the first call stored.
        EXPECT_EQ(GetMaxSge(20000), 106);
        EXPECT_EQ(GetIoMaxSge(100), 3);
        EXPECT_EQ(net.transport()->trans_info_calls(), 1);
        // The transport now reports 8, 50 and 1000, but this thread's filled copy still answers 4
        // and the call count stays at 1.
        net.transport()->SetTransInfo(TransInfo{8, 50, 1000});
        EXPECT_EQ(GetMaxSge(100), 4);
        EXPECT_EQ(net.transport()->trans_info_calls(), 1);
    });
    // A second thread starts with an empty copy and so gets the new limits; 1001 is just past
    // raw_len 1000, giving 50 + 1.
    OnFreshThread([] {
        EXPECT_EQ(GetMaxSge(100), 8);
        EXPECT_EQ(GetMaxSge(1001), 51);
    });
}

}  // namespace
}  // namespace moruk::tevo::network
