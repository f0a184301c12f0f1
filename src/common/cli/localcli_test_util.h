// Unique queue names per test run, and removal of every queue a test made.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/cli/localcli_common.h"

namespace moruk::tevo::common::cli::test {

// "clitest-<pid>-<n>": unique across the parallel test processes and within one.
inline std::string UniqueName() {
    static std::atomic<int> counter{0};
    return "clitest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Removes every queue whose name starts with "tevolocalcli-" and `prefix`,
// and the lock files of such names.
inline void RemoveQueuesStartingWith(const std::string& prefix) {
    const std::string full = LocalCliName(prefix);
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        std::string file = entry->d_name;
        if (file.starts_with(full)) RemoveQueue(file);
        if (file.starts_with("." + full)) ::unlink(("/dev/shm/" + file).c_str());
    }
    ::closedir(dir);
}

// Gives each test a name prefix and removes its queues afterwards.
class QueueTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveQueuesStartingWith(prefix_); }
    std::string Name(const std::string& role) { return prefix_ + "-" + role; }

    const std::string prefix_ = UniqueName();
};

}  // namespace moruk::tevo::common::cli::test
