/*
 * Brings EAL up inside a private mount namespace and checks at the end that its run files stayed
 * there. StartEal first has MountRunDir verify the namespace and cover the run directory, then
 * spreads the lcores over the permitted CPUs, builds the argument list and calls rte_eal_init. The
 * static EalState keeps the result for later calls and for the lookups. Success also registers a
 * gtest environment, whose TearDown cleans up EAL and then looks for the prefix through the parent
 * process.
 */
#include "utcp/testing/eal_fixture.h"

#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace utcp_test {
namespace {

struct EalState {
    bool started = false;
    std::vector<unsigned> lcores;
    std::map<unsigned, int> cpu_of;
    std::string prefix;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

EalState& State() {
    static EalState state;
    return state;
}

std::string ParentPath(const std::string& path) {
    // /proc/PID/root shows the file system as that process sees it, so the path is looked up
    // without the tmpfs mounted here.
    return "/proc/" + std::to_string(getppid()) + "/root" + path;
}

std::string NsLink(const std::string& proc) {
    char buf[128] = {0};
    // The link text names the namespace by number, so equal texts mean the same namespace.
    // readlink adds no terminator, hence the length from n; a failure gives "".
    ssize_t n = readlink((proc + "/ns/mnt").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

std::string MountRunDir() {
    std::string self = NsLink("/proc/self");
    std::string parent = NsLink("/proc/" + std::to_string(getppid()));
    // Sharing the parent's namespace would make the mounts below visible outside the test, so this
    // stops before the first one.
    if (self.empty() || self == parent) {
        return "not in a mount namespace of its own: run through test/netns-run";
    }
    struct stat st;
    const char* target = stat("/run/dpdk", &st) == 0 ? "/run/dpdk" : "/run";
    if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
        return std::string("mount tmpfs on ") + target + ": " + strerror(errno);
    }
    // The directory already exists when the tmpfs was mounted on /run/dpdk itself; on a fresh /run
    // it has to be made.
    if (mkdir("/run/dpdk", 0700) != 0 && errno != EEXIST) {
        return std::string("mkdir /run/dpdk: ") + strerror(errno);
    }
    return "";
}

class EalEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        rte_eal_cleanup();
        EXPECT_FALSE(ExistsOnHost("/run/dpdk/" + EalPrefix()))
            << "EAL's run files reached the host's /run/dpdk";
    }
};

}  // namespace

std::string StartEal(const std::vector<unsigned>& lcores, const std::vector<std::string>& extra) {
    EalState& s = State();
    // The lists are compared in order, so {0, 1} and {1, 0} count as different; extra is not
    // compared.
    if (s.started) return s.lcores == lcores ? "" : "EAL already runs with other lcores";
    if (lcores.empty()) return "no lcores";
    std::string err = MountRunDir();
    if (!err.empty()) return err;

    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return "sched_getaffinity failed";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    if (cpus.empty()) return "no CPU";
    std::string map;
    for (size_t i = 0; i < lcores.size(); i++) {
        // CPUs are reused in turn when there are fewer than lcores: lcores 0, 1, 2 on CPUs 4 and 6
        // give "0@4,1@6,2@4".
        int cpu = cpus[i % cpus.size()];
        s.cpu_of[lcores[i]] = cpu;
        if (!map.empty()) map += ',';
        map += std::to_string(lcores[i]) + "@" + std::to_string(cpu);
    }
    s.prefix = "tevo-utcp-" + std::to_string(getpid());
    s.args = {"utcp-test", "--no-huge", "--no-pci", "--no-telemetry",   "--file-prefix",
              s.prefix,    "--lcores",  map,        "--log-level=error"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, so it is filled after the last insert; growing args
    // later would leave these pointers dangling. The closing nullptr is not part of the count
    // passed to EAL.
    for (std::string& a : s.args) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    if (rte_eal_init(static_cast<int>(s.args.size()), s.argv.data()) < 0) {
        return std::string("rte_eal_init: ") + strerror(rte_errno);
    }
    s.started = true;
    s.lcores = lcores;
    ::testing::AddGlobalTestEnvironment(new EalEnvironment);
    return "";
}

int EalCpuOf(unsigned lcore) {
    auto it = State().cpu_of.find(lcore);
    return it == State().cpu_of.end() ? -1 : it->second;
}

const std::string& EalPrefix() { return State().prefix; }

bool ExistsOnHost(const std::string& path) {
    struct stat st;
    return stat(ParentPath(path).c_str(), &st) == 0;
}

}  // namespace utcp_test
