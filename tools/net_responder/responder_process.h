// The responder as a child process, for tests: spawned with its standard
// input and output on pipes, its ready line read, stopped by closing its
// standard input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace moruk::tevo::tools {

class ResponderProcess {
public:
    // Runs `path ADDR PORT extra...` and waits for its first output line.
    ResponderProcess(const std::string& path, const std::string& addr, uint16_t port,
                     const std::vector<std::string>& extra);
    // Stop, when not yet done.
    ~ResponderProcess();
    ResponderProcess(const ResponderProcess&) = delete;
    ResponderProcess& operator=(const ResponderProcess&) = delete;

    // The first line it printed ("" when it printed none), and its data ports
    // when that line is the ready line.
    const std::string& ready() const { return ready_; }
    std::vector<int> Ports() const;
    // Closes its standard input and waits: its exit status (0 for a clean
    // stop), -1 when it was not started or ended by a signal.
    int Stop();

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string ready_;
};

}  // namespace moruk::tevo::tools
