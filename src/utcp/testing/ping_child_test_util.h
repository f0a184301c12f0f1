// The ping child of an mlx interface in tests: a stand-in that waits as a
// ping without an answer does, and the check that a child was reaped.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace utcp_test {

// A script in a new directory of the temporary directory that sleeps 300 s;
// its path, or "" when it cannot be made. RemovePingScript takes both away.
inline std::string SleepingPingScript() {
    std::string dir = (std::filesystem::temp_directory_path() / "tevo-ping-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return "";
    const std::string path = dir + "/ping.sh";
    std::ofstream(path) << "#!/bin/sh\nexec /bin/sleep 300\n";
    if (chmod(path.c_str(), 0755) != 0) return "";
    return path;
}

inline void RemovePingScript(const std::string& path) {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Reaped already: no child of that id is left, not even a zombie (one that
// is left is ended here).
inline void ExpectReaped(pid_t child) {
    if (child <= 0) return;
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    if (errno != ECHILD) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

}  // namespace utcp_test
