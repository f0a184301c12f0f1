// The bed of the jxbuf tests and benchmark: a private mount namespace where
// /dev/hugepages is a file system of the test's own and /var/run/dpdk (the
// layout file's directory) a tmpfs, so nothing reaches the host's /dev or
// /run; and a physical layout presented through the allocator's seam.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace utcp_test {

// Sets the bed up: "" on success, else why not. The process must already be
// in a mount namespace of its own (test/netns-run), unless own_namespace
// asks for one to be made here (the benchmark). /dev becomes a tmpfs of the
// namespace holding links to every entry of the real one (reached through a
// bind under the private /run), since the host's /dev has no hugepages
// directory and a mount point made there would show on the host; then
// /dev/hugepages is a fresh tmpfs. A second call does nothing.
std::string EnterJxbufBed(bool own_namespace = false);

// Mounts hugetlbfs with the page size ("2M") on dir, made in the bed.
std::string MountHugetlbfs(const std::string& dir, const std::string& pagesize);

// Presents area i of the first window (its initial mapping at
// JXBUF_VA_BASE + i x area size) at physical address phys[i]; any other
// address outside the first window reads as frame 0x1000.
void PresentAreas(uint64_t area_size, const std::vector<uint64_t>& phys);

// Runs fn in a forked child and gives back what it returned ("" for all
// well), or how the child ended when it did not return.
std::string InChild(const std::function<std::string()>& fn);

// A forked child that waits until Go() before it runs fn; Result() waits
// for its answer. Made before the parent maps its areas, so that the child
// starts with none of them.
class WaitingChild {
public:
    explicit WaitingChild(std::function<std::string()> fn);
    ~WaitingChild();
    void Go();
    std::string Result();

private:
    int go_fd_ = -1;
    int result_fd_ = -1;
    int pid_ = -1;
};

}  // namespace utcp_test
