// The real-brpc reference peers (prebuilt programs outside the tree, found
// through TEVO_BRPC_PEERS) as subprocesses of a test: run to the end, or kept
// running while the test talks to them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevo_interop {

// The peers' bin directory from TEVO_BRPC_PEERS; empty (with *why filled) when unset or missing.
inline std::string PeersDir(std::string* why) {
    std::string reason;
    std::string dir;
    const char* env = std::getenv("TEVO_BRPC_PEERS");
    if (env == nullptr || *env == '\0') {
        reason = "TEVO_BRPC_PEERS is not set (the bin directory of the brpc reference peers)";
    } else {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::canonical(env, ec);
        if (ec || !std::filesystem::is_directory(p)) {
            reason = std::string("TEVO_BRPC_PEERS=") + env + " is not a directory";
        } else {
            for (const char* name :
                 {"brpc-echo-server", "brpc-interop-client", "brpc-call", "brpc-watch-probe"}) {
                if (::access((p / name).c_str(), X_OK) != 0) {
                    reason += (reason.empty() ? "" : ", ") + std::string(name);
                }
            }
            if (reason.empty()) {
                dir = p.string();
            } else {
                reason = std::string("TEVO_BRPC_PEERS=") + env + " lacks the peers " + reason;
            }
        }
    }
    if (why != nullptr) *why = reason;
    return dir;
}

// In a TEST body: GTEST_SKIP()s with the reason when the peers are not available; else declares
// `const std::string peers_dir`.
#define TEVO_REQUIRE_BRPC_PEERS()                                                    \
    std::string tevo_brpc_peers_why_;                                                \
    const std::string peers_dir = ::tevo_interop::PeersDir(&tevo_brpc_peers_why_); \
    if (peers_dir.empty()) GTEST_SKIP() << tevo_brpc_peers_why_

// exit_code -1 with term_signal 0: the program did not end (or did not start).
struct PeerResult {
    int exit_code = -1;
    int term_signal = 0;
    std::string out;
    std::string err;
};

// For failure messages: how it ended, its stdout, and the end of its stderr (brpc logs a lot).
inline std::string Describe(const PeerResult& r) {
    constexpr size_t kErrTail = 8192;
    std::string text = "exit_code=" + std::to_string(r.exit_code) +
                       " term_signal=" + std::to_string(r.term_signal) + "\n--- stdout:\n" + r.out +
                       "--- stderr";
    if (r.err.size() > kErrTail) {
        text += " (last " + std::to_string(kErrTail) + " bytes):\n" +
                r.err.substr(r.err.size() - kErrTail);
    } else {
        text += ":\n" + r.err;
    }
    return text;
}

// A peer that keeps running (the echo server, a watch probe): stdout/stderr captured to files or
// pipes.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Runs dir/name with args: execve, no shell, an environment of PATH and LC_ALL only, stdin
    // /dev/null. The child gets SIGKILL when the thread that started it ends, so a test that
    // dies leaves no peer behind. False (the reason in Errors()) when it cannot be started.
    bool Start(const std::string& dir, const std::string& name,
               const std::vector<std::string>& args) {
        if (pid_ > 0 || ended_) return Fail("already started");
        const std::string path = dir + "/" + name;
        if (::access(path.c_str(), X_OK) != 0) {
            return Fail("cannot run " + path + ": " + std::strerror(errno));
        }
        // Everything the child uses is made before the fork: between fork and exec a child of a
        // threaded process may only make async-signal-safe calls.
        std::vector<std::string> argv_s{path};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string env_path = "PATH=/usr/bin:/bin", env_lc = "LC_ALL=C";
        char* envp[] = {env_path.data(), env_lc.data(), nullptr};

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
        if (::pipe2(err, O_CLOEXEC) != 0) {
            CloseAll({out[0], out[1]});
            return Fail(std::string("pipe: ") + std::strerror(errno));
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            CloseAll({out[0], out[1], err[0], err[1]});
            return Fail(std::string("pipe: ") + std::strerror(errno));
        }
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            CloseAll({out[0], out[1], err[0], err[1], devnull, wake_[0], wake_[1]});
            wake_[0] = wake_[1] = -1;
            return Fail(std::string("fork: ") + std::strerror(e));
        }
        if (pid == 0) {
            if (devnull >= 0) ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Only 0-2 go to the peer: not our listening sockets or held ports.
            if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
                for (int fd = 3; fd < 4096; ++fd) ::close(fd);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);  // the library ignores it; exec keeps that
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
        CloseAll({out[1], err[1], devnull});
        pid_ = pid;
        out_fd_ = out[0];
        err_fd_ = err[0];
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
    }

    // Waits (bounded) for a stdout line starting with prefix; returns it (without the newline),
    // or "" on time-out/exit. The first such line of the whole output counts, also an old one.
    std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            size_t pos = 0;
            for (size_t nl; (nl = out_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                if (nl - pos >= prefix.size() && out_.compare(pos, prefix.size(), prefix) == 0) {
                    return out_.substr(pos, nl - pos);
                }
            }
            if (out_eof_) {
                // A last line without its newline.
                if (out_.size() - pos >= prefix.size() &&
                    out_.compare(pos, prefix.size(), prefix) == 0) {
                    return out_.substr(pos);
                }
                return "";
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                return "";
            }
        }
    }

    std::string Output() const {  // stdout so far
        std::lock_guard<std::mutex> lk(mu_);
        return out_;
    }
    std::string Errors() const {  // stderr so far
        std::lock_guard<std::mutex> lk(mu_);
        return err_;
    }
    // True between a successful Start and the end of the process being seen.
    bool Running() const { return pid_ > 0 && !ended_; }
    pid_t pid() const { return pid_; }

    // Sends sig, waits at most limit for the end, then SIGKILLs.
    PeerResult Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (Running()) {
            ::kill(pid_, sig);
            if (!Reap(limit)) {
                ::kill(pid_, SIGKILL);
                Reap(std::chrono::hours(1));  // a SIGKILLed child ends at once
            }
        }
        return Finish();
    }

    // Waits for it to end by itself; a result with exit_code -1 and term_signal 0 when it was
    // still running at the limit (it keeps running then).
    PeerResult Wait(std::chrono::milliseconds limit) {
        if (Running() && !Reap(limit)) {
            PeerResult r;
            r.out = Output();
            r.err = Errors();
            return r;
        }
        return Finish();
    }

    ~PeerProcess() {  // kills and reaps
        if (Running()) {
            ::kill(pid_, SIGKILL);
            Reap(std::chrono::hours(1));
        }
        StopReader(std::chrono::seconds(2));
        if (pidfd_ >= 0) ::close(pidfd_);
    }

private:
    bool Fail(const std::string& why) {
        std::lock_guard<std::mutex> lk(mu_);
        err_ += why + "\n";
        return false;
    }

    static void CloseAll(std::initializer_list<int> fds) {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Collects both outputs until EOF on both or until woken through wake_.
    void ReadLoop() {
        pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        char buf[65536];
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[2].revents != 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                std::lock_guard<std::mutex> lk(mu_);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                } else {
                    (i == 0 ? out_eof_ : err_eof_) = true;
                    fds[i].fd = -1;
                }
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lk(mu_);
        out_eof_ = err_eof_ = true;
        cv_.notify_all();
    }

    // Waits up to limit for the child to end; true when it has (and was reaped).
    bool Reap(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended_ = true;
                status_ = status;
                return true;
            }
            if (r < 0 && errno != EINTR) {  // not our child any more: nothing to wait for
                ended_ = true;
                status_ = -1;
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            const int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 100));
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                ::poll(&p, 1, ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
            }
        }
    }

    // Lets the reader take what the ended child left in the pipes, then ends it.
    void StopReader(std::chrono::milliseconds limit) {
        if (!reader_.joinable()) return;
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait_for(lk, limit, [this] { return out_eof_ && err_eof_; });
        }
        // Something the peer started may still hold the pipes open.
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
        reader_.join();
        CloseAll({out_fd_, err_fd_, wake_[0], wake_[1]});
        out_fd_ = err_fd_ = wake_[0] = wake_[1] = -1;
    }

    PeerResult Finish() {
        StopReader(std::chrono::seconds(5));
        PeerResult r;
        if (ended_ && status_ != -1) {
            if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
            if (WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
        }
        r.out = Output();
        r.err = Errors();
        return r;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_[2] = {-1, -1};
    bool ended_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool out_eof_ = false;
    bool err_eof_ = false;
};

// Runs dir/name with args (execv, no shell, empty-ish environment), waits at most `limit`,
// SIGKILLs after it.
inline PeerResult RunPeer(const std::string& dir, const std::string& name,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    PeerProcess p;
    if (!p.Start(dir, name, args)) {
        PeerResult r;
        r.err = p.Errors();
        return r;
    }
    PeerResult r = p.Wait(limit);
    if (p.Running()) r = p.Stop(SIGKILL);
    return r;
}

}  // namespace tevo_interop
