// The driver as a program (tevo-utcp-driver), run by this test through
// test/netns-run (a namespace of each run's own): it starts the bed, EAL and
// the stack itself, runs its cores' turns, drains and exits with its
// verdict.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct DriverRun {
    int status = -1;  // the exit code, or -1 when it did not exit
    std::string out;
};

DriverRun RunDriver(const std::string& args) {
    DriverRun r;
    const std::string cmd = std::string(TEVO_NETNS_RUN) + " " + TEVO_UTCP_DRIVER + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) r.out += buf;
    const int st = pclose(p);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

TEST(UtcpDriverProgram, StartsItsOwnBedRunsTheCoresAndDrains) {
    const DriverRun r = RunDriver("--cores 1,2 --ring-ports 2 --turns 50");
    if (r.status == 77) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("started: 2 core(s), 2 ring port(s)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("core 1: drained in 1 pass(es)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("core 2: drained in 1 pass(es)\n"), std::string::npos) << r.out;
}

TEST(UtcpDriverProgram, RefusesBadArgumentsAndAFailedStart) {
    struct Row {
        const char* args;
        int status;
        const char* says;
    };
    const Row rows[] = {
        {"--cores 0", 2, "--cores: not a core: 0"},
        {"--turns", 2, "--turns: a value is missing"},
        {"--ring-ports 9", 2, "bad argument: --ring-ports 9"},
        {"--config /nonexistent-utcp-driver-dir", 1, "the stack did not start"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const DriverRun r = RunDriver(row.args);
        if (r.status == 77) GTEST_SKIP() << r.out;
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    }
}

}  // namespace
