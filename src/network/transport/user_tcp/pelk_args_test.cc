// The user-space TCP kind's start-up builders over fixture trees: the DPDK
// argument list, the IOMMU widths, the CPU mask and the allow list.
#include "network/transport/user_tcp/pelk_args.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "network/transport/fixtures/test_kinds.h"

namespace {

using qk_test::LogCapture;
namespace fs = std::filesystem;

// Compares what the pelk_args builders return with values worked out by hand, so no test here
// starts DPDK. Where a builder reads system directories, the test lays them out under a temporary
// root and passes in the paths. Interface lookups go through callbacks that a fixture struct
// answers from its own maps, and only the last test asks the running host. Log text is counted
// through the process-wide LogCapture, so it is cleared ahead of the calls whose lines are
// counted.
class TempTree {
public:
    TempTree() {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/tevo_pelk_args_XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~TempTree() {
        // With an error_code, a failed removal does not throw out of the destructor. remove_all
        // deletes symlinks themselves and does not follow them.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
    void Write(const std::string& rel, const std::string& text) const {
        fs::create_directories(fs::path(Path(rel)).parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a builder reads it.
        std::ofstream(Path(rel)) << text;
    }
    void Link(const std::string& rel, const std::string& target) const {
        fs::create_directories(fs::path(Path(rel)).parent_path());
        // The target is stored as given and need not exist, which lets a test use a device path
        // that leads nowhere.
        fs::create_symlink(target, Path(rel));
    }

private:
    std::string root_;
};

// Runs the builder and copies the C strings out before PelkFreeArgs releases them, so callers
// compare a vector that owns its text.
std::vector<std::string> Args(const PelkEalInputs& in) {
    int n = 0;
    char** list = PelkBuildEalArgs(in, &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.emplace_back(list[i]);
    PelkFreeArgs(list, n);
    return out;
}

// Counts whole arguments equal to s, not prefixes.
int Count(const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& x : v) n += x == s;
    return n;
}

// dmar units whose cap gives the widths asked for.
void Dmar(const TempTree& t, const std::vector<int>& widths) {
    for (size_t i = 0; i < widths.size(); i++) {
        char cap[32];
        // The width less one goes in from bit 16 up, where the constant has zeros, and is written
        // as hex without a prefix. Width 48 gives 47, or 0x2f, so the file reads d2008c402f0462.
        snprintf(cap, sizeof cap, "%llx\n", static_cast<unsigned long long>(widths[i] - 1) << 16 | 0xd2008c40000462ULL);
        // Units are numbered by position from dmar0, so a test can add higher numbers by hand
        // without overwriting these.
        t.Write("iommu/dmar" + std::to_string(i) + "/intel-iommu/cap", cap);
    }
}

TEST(PelkEalArgs, TheListInItsOrder) {
    TempTree t;
    // The inputs hold a bare pointer into this string, so it is a named local that outlives the
    // call. The directory itself is not created here, which is why the expected list has
    // --iova-mode=pa.
    const std::string iommu = t.Path("iommu");
    PelkEalInputs in{"[2,3,4]", "0000:03:00.0,0000:05:00.0", false, iommu.c_str(), 4321};
    EXPECT_EQ(Args(in), (std::vector<std::string>{
                            "pelk", "--no-shconf", "-l 2,3,4", "--allow=0000:03:00.0", "--allow=0000:05:00.0",
                            "--log-level=lib.eal:6", "--log-level=lib.cryptodev:5", "--log-level=user1:6",
                            "--iova-mode=pa", "--base-virtaddr=0x2000000000", "--match-allocations",
                            "--file-prefix=pelk_pid4321"}));
}

TEST(PelkEalArgs, CpuFormsAndIovaModes) {
    struct Row {
        const char* cpus;
        bool noiommu;
        std::vector<int> widths;  // none: no IOMMU directory
        const char* cpu_arg;
        int pa;
    };
    // Physical addressing is asked for when the narrowest unit is below 48 bits: 47 or {57, 39}
    // gives it, {48, 57} does not. A missing directory and the noiommu flag each add the argument
    // on their own, so the last row, which has both, expects it twice.
    const Row rows[] = {
        {"[2,3,4]", false, {}, "-l 2,3,4", 1},
        {"[2-4", false, {}, "-l 2-4", 1},
        {"0x1c", false, {48, 57}, "-c 0x1c", 0},
        {"-l 2-4", false, {48}, "-l 2-4", 0},
        {"--lcores=2", true, {48}, "--lcores=2", 1},
        {"0x1c", false, {57, 39}, "-c 0x1c", 1},
        {"0x1c", false, {47}, "-c 0x1c", 1},
        {"0x1c", true, {}, "-c 0x1c", 2},
    };
    for (const Row& r : rows) {
        TempTree t;
        if (!r.widths.empty()) Dmar(t, r.widths);
        const std::string iommu = t.Path("iommu");
        PelkEalInputs in{r.cpus, "", r.noiommu, iommu.c_str(), 1};
        std::vector<std::string> a = Args(in);
        // Guards the a[2] below; on failure it ends the whole test, not just this row.
        ASSERT_GE(a.size(), 3u) << r.cpus;
        // Index 2 follows the program name and --no-shconf.
        EXPECT_EQ(a[2], r.cpu_arg) << r.cpus;
        EXPECT_EQ(Count(a, "--iova-mode=pa"), r.pa) << r.cpus << " widths " << r.widths.size();
        // rfind with position 0 can match only at the start, so a result of 0 means the argument
        // begins with --allow.
        for (const auto& x : a) EXPECT_NE(x.rfind("--allow", 0), 0u) << "no allow entry for an empty list";
    }
}

// DPDK's own arguments after the CPU one (a virtual device, memory without
// hugepages) reach DPDK each as an argument of its own, in their order,
// before the fixed ones; an option keeps its value.
TEST(PelkEalArgs, DpdkArgumentsAfterTheCpuOneAreEachAnArgument) {
    struct Row {
        const char* cpus;
        std::vector<std::string> args;  // from the CPU argument to the log levels
    };
    // A value stays in the same argument as its option, space included, as in "-m 512". Runs of
    // spaces and trailing ones make no empty arguments.
    const Row rows[] = {
        {"-l 3 --no-huge -m 512 --vdev=net_af_packet0,iface=pe0",
         {"-l 3", "--no-huge", "-m 512", "--vdev=net_af_packet0,iface=pe0"}},
        {"-l 2-4   --no-pci  ", {"-l 2-4", "--no-pci"}},
        {"--lcores=2 -n 4", {"--lcores=2", "-n 4"}},
        {"-c 0x1c", {"-c 0x1c"}},
    };
    for (const Row& r : rows) {
        TempTree t;
        const std::string iommu = t.Path("iommu");
        PelkEalInputs in{r.cpus, "", false, iommu.c_str(), 1};
        std::vector<std::string> a = Args(in);
        // Covers the two leading arguments, the row's own and the one read after them, so the
        // slice and the index below stay in range.
        ASSERT_GE(a.size(), 3 + r.args.size()) << r.cpus;
        EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.begin() + 2 + static_cast<long>(r.args.size())), r.args)
            << r.cpus;
        // With an empty allow list the log levels come straight after the row's arguments, so this
        // also shows that nothing extra was split off.
        EXPECT_EQ(a[2 + r.args.size()], "--log-level=lib.eal:6") << r.cpus;
        // DPDK does not start with both.
        const bool no_huge = Count(r.args, "--no-huge") == 1;
        EXPECT_EQ(Count(a, "--match-allocations"), no_huge ? 0 : 1) << r.cpus;
        EXPECT_EQ(a.back(), "--file-prefix=pelk_pid1") << r.cpus;
    }
}

TEST(PelkEalArgs, IommuWidths) {
    TempTree t;
    // A directory that does not exist gives -1, which is distinct from any width.
    EXPECT_EQ(PelkIommuMinWidth(t.Path("none").c_str()), -1);
    Dmar(t, {57, 48, 39});
    t.Write("iommu/other0/intel-iommu/cap", "0\n");                      // not a dmar unit
    t.Write("iommu/dmar9/intel-iommu/cap", "ffffffffffffffffffffff\n");  // overflows: skipped
    t.Write("iommu/dmar8/intel-iommu/cap", "zz\n");                      // unreadable: skipped
    // The smallest of 57, 48 and 39. In the encoding Dmar uses, the zero cap under other0 would
    // mean width 1 and would win if that directory were counted.
    EXPECT_EQ(PelkIommuMinWidth(t.Path("iommu").c_str()), 39);
}

TEST(PelkArgHelpers, PushAndFormat) {
    LogCapture::Install();
    LogCapture::Clear();
    int n = 0;
    // The count is updated through the pointer, and the returned list replaces the old one. The
    // list takes over the text, so it has to come from the heap.
    char** list = PelkPushArg(nullptr, &n, strdup("a"));
    list = PelkPushArg(list, &n, pelk_format("%s-%d", "b", 7));
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[1], "b-7");
    // After this call the list and both texts are gone, so the test neither reads nor frees them
    // again.
    EXPECT_EQ(PelkPushArg(list, &n, nullptr), nullptr) << "a null text frees the list";
    EXPECT_EQ(n, 0);
    EXPECT_EQ(LogCapture::Count("PelkPushArg: NULL arg supplied"), 1) << LogCapture::All();
    // Long enough to show that the formatted text is not cut to a small fixed buffer.
    std::string big(5000, 'x');
    char* s = pelk_format("%s", big.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), big);
    // The formatted text was not handed to a list here, so the caller frees it.
    free(s);
}

// The mask holds the CPUs DPDK runs on, whatever form the option takes.
TEST(PelkCpuMask, EveryFormDpdkTakes) {
    struct Row {
        const char* text;
        std::vector<int> cpus;  // empty: refused
    };
    // 0x1c is binary 11100, so CPUs 2, 3 and 4. CPUs from 1024 up are dropped while the rest stay,
    // but a malformed or reversed range refuses the whole text. The CPU option has to come first:
    // "--no-huge -l 3" is refused.
    const Row rows[] = {
        {"[2,3,4]", {2, 3, 4}},   {"[2-4]", {2, 3, 4}},   {"[0,2-3,7]", {0, 2, 3, 7}}, {"0x1c", {2, 3, 4}},
        {"0X1C", {2, 3, 4}},      {"1c", {2, 3, 4}},      {"2-4", {2, 3, 4}},          {"2,5", {2, 5}},
        {"-l 2-4", {2, 3, 4}},    {"-l2,3", {2, 3}},      {"-c 0x1c", {2, 3, 4}},      {"[1023,1024]", {1023}},
        {"[1022-1030]", {1022, 1023}}, {"--lcores=2", {}}, {"", {}},                   {"[2,x]", {}},
        {"[4-2]", {}},            {"0x", {}},             {"0xg", {}},
        // DPDK's arguments after the CPU one name no CPU.
        {"-l 3 --no-huge -m 512 --vdev=net_af_packet0,iface=pe0", {3}}, {"-c 0x1c --no-pci", {2, 3, 4}},
        {"-l 2,3 -n 4", {2, 3}},  {"--no-huge -l 3", {}},
    };
    for (const Row& r : rows) {
        std::bitset<PELK_MAX_CPUS> m;
        m.set(100);  // stale bits never survive
        bool ok = PelkParseCpuMask(r.text, &m);
        EXPECT_EQ(ok, !r.cpus.empty()) << r.text;
        std::vector<int> got;
        for (int c = 0; c < PELK_MAX_CPUS; c++)
            if (m.test(static_cast<size_t>(c))) got.push_back(c);
        // A refused row expects no CPUs, so this also checks that the mask is cleared on failure.
        EXPECT_EQ(got, r.cpus) << r.text;
    }
    std::bitset<PELK_MAX_CPUS> m;
    EXPECT_FALSE(PelkParseCpuMask(nullptr, &m));
    // A mask wider than 64 bits.
    ASSERT_TRUE(PelkParseCpuMask(("0x1" + std::string(32, '0')).c_str(), &m));
    // A 1 followed by 32 hex zeros of four bits each sets bit 128 alone.
    EXPECT_EQ(m.count(), 1u);
    EXPECT_TRUE(m.test(128));
}

// A host of fixture interfaces.
struct FakeHost {
    std::vector<std::pair<std::string, uint32_t>> ifs;
    std::map<std::string, int> flags;
    std::map<std::string, std::string> bus;
    bool list_fails = false;

    // The lambdas capture nothing and reach the maps through the void pointer, so this object must
    // stay in place while the queries are in use.
    PelkIfQueries Queries() {
        return PelkIfQueries{
            [](void* a, std::vector<std::pair<std::string, uint32_t>>* out) {
                auto* h = static_cast<FakeHost*>(a);
                // Fails without touching the output list.
                if (h->list_fails) return false;
                *out = h->ifs;
                return true;
            },
            [](void* a, const char* name) {
                auto* h = static_cast<FakeHost*>(a);
                auto it = h->flags.find(name);
                // An unlisted interface has no flags set, so it does not count as a bond master.
                return it != h->flags.end() ? it->second : 0;
            },
            [](void* a, const char* name) {
                auto* h = static_cast<FakeHost*>(a);
                auto it = h->bus.find(name);
                return it != h->bus.end() ? it->second : std::string();
            },
            this};
    }
};

// Gives the address in network byte order, the same form the interface list holds. Text that does
// not parse leaves zero.
uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

class PelkAllowList : public ::testing::Test {
protected:
    void SetUp() override {
        // The targets differ in depth, but each ends in the PCI address that h_.bus gives for eth2
        // or eth3. The address of eth5 has no link here.
        t_.Link("ib/mlx5_0/device", "../../../0000:03:00.0");
        t_.Link("ib/mlx5_1/device", "../../../devices/pci0000:00/0000:03:00.1");
        t_.Write("ib/mlx5_2/device_missing", "");  // an entry without its link
        // There is no file for bond1, although its flags mark it as a bond; the missing-file case
        // depends on that.
        t_.Write("bond/bond0",
                 "Bonding Mode: IEEE 802.3ad Dynamic link aggregation\n\nSlave Interface: eth2\nMII Status: up\n\n"
                 "Slave Interface: eth3\nMII Status: up\n\nSlave Interface: eth5\n");
        // m0, m1 and m2 share one address, so a single slot finds three devices. The VLAN eth1.100
        // has no bus entry of its own, only its parent eth1 has.
        h_.ifs = {{"bond0", Ip("10.0.0.1")}, {"eth1.100", Ip("10.0.0.2")}, {"eth4", Ip("10.0.0.3")},
                  {"bond1", Ip("10.0.0.4")}, {"m0", Ip("10.0.0.9")},       {"m1", Ip("10.0.0.9")},
                  {"m2", Ip("10.0.0.9")}};
        h_.flags = {{"bond0", IFF_MASTER | IFF_UP}, {"bond1", IFF_MASTER}};
        h_.bus = {{"eth1", "0000:05:00.0"}, {"eth2", "0000:03:00.0"}, {"eth3", "0000:03:00.1"},
                  {"eth4", "0000:06:00.0"}, {"eth5", "0000:07:00.0"}, {"m0", "0000:10:00.0"},
                  {"m1", "0000:11:00.0"},   {"m2", "0000:12:00.0"}};
    }
    PelkAllowResult Run(const std::vector<const char*>& slots) {
        std::vector<uint32_t> addrs;
        for (const char* s : slots) addrs.push_back(Ip(s));
        return PelkGetBdfByIp(addrs, t_.Path("ib").c_str(), t_.Path("bond").c_str(), h_.Queries());
    }
    TempTree t_;
    FakeHost h_;
};

TEST_F(PelkAllowList, FromFixtureTrees) {
    LogCapture::Install();
    struct Row {
        std::vector<const char*> slots;
        const char* allow;
        int devices;
    };
    // An address takes 12 characters. For one slot, two addresses and a comma make 25 and fit in
    // 33, while a third would make 38 and is left out whole, not cut.
    const Row rows[] = {
        // A bond with two RDMA slaves; its third slave is no RDMA device.
        {{"10.0.0.1"}, "0000:03:00.0,0000:03:00.1", 2},
        // A VLAN interface stands for its parent; two slots on one device give
        // one entry (and so one device's memory).
        {{"10.0.0.2", "10.0.0.2"}, "0000:05:00.0", 1},
        {{"10.0.0.2", "10.0.0.3"}, "0000:05:00.0,0000:06:00.0", 2},
        // No interface with the address: the slot count.
        {{"10.0.0.7", "10.0.0.8"}, "", 2},
        // The list stays within 33 characters per slot.
        {{"10.0.0.9"}, "0000:10:00.0,0000:11:00.0", 2},
    };
    for (const Row& r : rows) {
        PelkAllowResult got = Run(r.slots);
        EXPECT_EQ(got.allow, r.allow) << r.slots[0];
        EXPECT_EQ(got.devices, r.devices) << r.slots[0];
    }
    LogCapture::Clear();
    PelkAllowResult missing = Run({"10.0.0.4", "10.0.0.3"});
    EXPECT_EQ(missing.allow, "0000:06:00.0") << "the slot of a bond without its file adds nothing";
    EXPECT_EQ(LogCapture::Count("failed to open the file about bond configure.<bond1>"), 1) << LogCapture::All();
    h_.list_fails = true;
    PelkAllowResult none = Run({"10.0.0.2"});
    EXPECT_EQ(none.allow, "");
    // When the interfaces cannot be listed, the device count falls back to the number of slots,
    // here one.
    EXPECT_EQ(none.devices, 1);
    EXPECT_EQ(LogCapture::Count("failed to set SIOCGIFCONF by ioctl."), 1) << LogCapture::All();
}

// The host's own queries answer for lo (no bus address) without failing.
TEST(PelkHostQueries, LoopbackAnswers) {
    PelkIfQueries q = PelkHostIfQueries();
    std::vector<std::pair<std::string, uint32_t>> ifs;
    // Stops here on failure, since the search for lo below would have nothing to look through.
    ASSERT_TRUE(q.list(q.arg, &ifs));
    bool lo = false;
    // Addresses in the list are in network byte order, hence the htonl.
    for (const auto& [name, addr] : ifs) lo |= name == "lo" && addr == htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(lo);
    EXPECT_GE(q.flags(q.arg, "lo"), 0);
    // Forty characters exceed the kernel's interface name limit of 16 with the terminator, so the
    // query answers -1.
    EXPECT_EQ(q.flags(q.arg, std::string(40, 'x').c_str()), -1);
    EXPECT_EQ(q.bus(q.arg, "lo"), "");
}

}  // namespace
