/*
 * Gives tests a private /dev/hugepages, physical addresses of their choosing and forked children
 * that report back in a string. The mounts in EnterJxbufBed build on each other: the tmpfs under
 * /run holds the bind of the real /dev, which must be in place before /dev is covered and is what
 * the links then lead to. PresentAreas stores a layout in globals and installs Presented to answer
 * from it. InChild and WaitingChild share one exchange: the child writes a marked answer to a pipe
 * in Answer, and the parent reads and reaps in Collect.
 */
#include "utcp/testing/jxbuf_bed.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utcp/mem/jxbuf.h"

namespace utcp_test {
namespace {

std::string NsLink(const std::string& proc) {
    char buf[128] = {0};
    ssize_t n = readlink((proc + "/ns/mnt").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

std::string Err(const std::string& what) { return what + ": " + strerror(errno); }

bool g_entered = false;
uint64_t g_area_size = 0;
std::vector<uint64_t> g_phys;

uint64_t Presented(uint64_t va) {
    uint64_t lo = JXBUF_VA_BASE;
    // The window is g_phys.size() areas long. With areas of 0x200000 at {0x40000000, 0x80000000},
    // base + 0x200010 is area 1, offset 0x10, and gives 0x80000010. Before any layout is set the
    // window is empty, so the division by a zero size is not reached.
    if (va >= lo && va < lo + g_area_size * g_phys.size()) {
        uint64_t i = (va - lo) / g_area_size;
        return g_phys[i] + (va - lo) % g_area_size;
    }
    // Only the offset within a 4096-byte page survives: an address ending in 0x123 reads as
    // 0x1000123.
    return 0x1000000 + va % 4096;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
}

std::string Ended(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return Err("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
    return "child exited with " + std::to_string(WEXITSTATUS(status));
}

[[noreturn]] void Answer(int fd, const std::string& r) {
    // A marker tells a returned "" from a child that died without a word.
    std::string msg = "R" + r;
    if (write(fd, msg.data(), msg.size()) < 0) _exit(3);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time in the child.
    _exit(0);
}

std::string Collect(int fd, int pid) {
    // Reading comes before waiting: a child whose answer exceeds the pipe's capacity blocks in
    // write until it is read, so waiting first could hang both.
    std::string out = ReadAll(fd);
    close(fd);
    std::string how = Ended(pid);
    // The way the child ended matters only when it left no answer; otherwise the marker is cut
    // off, so "R" gives "" and "Rbad" gives "bad".
    if (out.empty()) return how.empty() ? "child gave no answer" : how;
    return out.substr(1);
}

}  // namespace

std::string EnterJxbufBed(bool own_namespace) {
    if (g_entered) return "";
    if (own_namespace) {
        if (unshare(CLONE_NEWNS) != 0) return Err("unshare");
        // A new namespace can inherit shared mounts, through which later mounts would still spread
        // to the host; making the whole tree private stops that.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Err("make / private");
    } else {
        std::string self = NsLink("/proc/self");
        std::string parent = NsLink("/proc/" + std::to_string(getppid()));
        if (self.empty() || self == parent) {
            return "not in a mount namespace of its own: run through test/netns-run";
        }
    }
    struct stat st;
    bool host_run_dpdk = stat("/run/dpdk", &st) == 0;
    const char* run = host_run_dpdk ? "/run/dpdk" : "/run";
    if (mount("tmpfs", run, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
        return Err(std::string("mount tmpfs on ") + run);
    }
    if (!host_run_dpdk && mkdir("/run/dpdk", 0700) != 0) return Err("mkdir /run/dpdk");
    // The real /dev, seen through a bind kept under the private tmpfs.
    const std::string real = std::string(run) + "/.host-dev";
    if (mkdir(real.c_str(), 0755) != 0) return Err("mkdir " + real);
    if (mount("/dev", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Err("bind /dev");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0) return Err("mount /dev");
    DIR* d = opendir(real.c_str());
    if (d == nullptr) return Err("opendir " + real);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // With the tmpfs on /run, /dev/null becomes a link to /run/.host-dev/null, so the bind
        // must stay mounted as long as the bed is used.
        if (symlink((real + "/" + name).c_str(), ("/dev/" + name).c_str()) != 0) {
            closedir(d);
            return Err("link /dev/" + name);
        }
    }
    closedir(d);
    if (mkdir("/dev/hugepages", 0755) != 0) return Err("mkdir /dev/hugepages");
    // Plain pages, not huge=always: populating is slower so, but freeing whole
    // 2 MiB blocks of these areas once stalled the guest's free-page reporting
    // to the host, and with it both test cores, for minutes.
    if (mount("jxbuf-bed", "/dev/hugepages", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        return Err("mount /dev/hugepages");
    }
    // Set only after the last mount, so a call that failed halfway is not taken for a finished
    // bed.
    g_entered = true;
    return "";
}

std::string MountHugetlbfs(const std::string& dir, const std::string& pagesize) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err("mkdir " + dir);
    std::string opts = "mode=0700,pagesize=" + pagesize;
    if (mount("jxbuf-huge", dir.c_str(), "hugetlbfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        return Err("mount hugetlbfs on " + dir);
    }
    return "";
}

void PresentAreas(uint64_t area_size, const std::vector<uint64_t>& phys) {
    g_area_size = area_size;
    g_phys = phys;
    jxbuf_set_phys_source(Presented);
}

std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return Err("pipe");
    pid_t pid = fork();
    if (pid < 0) return Err("fork");
    if (pid == 0) {
        close(fds[0]);
        Answer(fds[1], fn());
    }
    // The parent must drop its copy of the write end: a read reports end of file only when no
    // writer is left, and ReadAll would otherwise never return.
    close(fds[1]);
    return Collect(fds[0], pid);
}

WaitingChild::WaitingChild(std::function<std::string()> fn) {
    int go[2];
    int res[2];
    // When a pipe cannot be made, pid_ stays -1 and Result answers "no child".
    if (pipe(go) != 0) return;
    if (pipe(res) != 0) {
        close(go[0]);
        close(go[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Were the child to keep its own copy of this write end, the read below could never see
        // end of file after the parent closes its end.
        close(go[1]);
        close(res[0]);
        char c;
        // Waits for the byte from Go; on end of file the child leaves with code 4 and fn is not
        // run.
        if (read(go[0], &c, 1) != 1) _exit(4);
        Answer(res[1], fn());
    }
    close(go[0]);
    close(res[1]);
    go_fd_ = go[1];
    result_fd_ = res[0];
}

WaitingChild::~WaitingChild() {
    if (go_fd_ >= 0) close(go_fd_);
    if (result_fd_ >= 0) Result();
}

void WaitingChild::Go() {
    // Go works once: the descriptor is -1 afterwards, so a repeated call, such as the one in
    // Result, returns at once.
    if (go_fd_ < 0) return;
    char c = 'g';
    if (write(go_fd_, &c, 1) != 1) {
        // The child reads an end of file and ends.
    }
    close(go_fd_);
    go_fd_ = -1;
}

std::string WaitingChild::Result() {
    if (pid_ <= 0) return "no child";
    if (result_fd_ < 0) return "result already taken";
    // Releases a child that was not yet told to start, as waiting for its answer would otherwise
    // never end.
    Go();
    int fd = result_fd_;
    // Given up before Collect closes it, so a second call reports "result already taken" and the
    // destructor does not collect again.
    result_fd_ = -1;
    return Collect(fd, pid_);
}

}  // namespace utcp_test
