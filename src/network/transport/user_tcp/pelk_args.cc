/*
 * Turns the `pelk_cpus` text, a list of bus addresses and what the host reports into the input
 * DPDK starts with. PelkBuildEalArgs grows one heap list through PelkPushArg, which tears the list
 * down at the first failed allocation. PelkParseCpuMask reads the same CPU text into a bitset and
 * shares DpdkArgs with the builder, so both cut a text of several options at the same places.
 * PelkGetBdfByIp goes from slot addresses to interfaces to bus addresses through the PelkIfQueries
 * callbacks, and its comma-joined result has the form the builder splits `allow` from.
 */
#include "network/transport/user_tcp/pelk_args.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/transport/spine/internal.h"

// Takes ownership of `text`, which must come from malloc or strdup because PelkFreeArgs gives it
// to free(). The first call may pass a null list, since realloc then acts as malloc. After any
// call the old list pointer is dead; only the returned one counts.
char** PelkPushArg(char** list, int* count, char* text) {
    // A null text is taken as a failed strdup or pelk_format, so callers can pass those results
    // unchecked.
    if (text == nullptr) {
        QK_LOG(QK_LOG_ERROR, "%s: NULL arg supplied\n", __func__);
        PelkFreeArgs(list, *count);
        *count = 0;
        return nullptr;
    }
    auto* grown = static_cast<char**>(realloc(list, sizeof(char*) * static_cast<size_t>(*count + 1)));
    if (grown == nullptr) {
        // A failed realloc leaves the old block allocated, so it still has to be freed here.
        PelkFreeArgs(list, *count);
        free(text);
        *count = 0;
        return nullptr;
    }
    grown[(*count)++] = text;
    return grown;
}

void PelkFreeArgs(char** list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
}

char* pelk_format(const char* format, ...) {
    size_t size = 32;
    // The sizes run from 32 bytes to 32 * 2^15, which is 1 MiB, on the last try.
    for (int attempt = 0; attempt < 16; attempt++, size *= 2) {
        auto* buf = static_cast<char*>(malloc(size));
        if (buf == nullptr) return nullptr;
        va_list ap;
        // vsnprintf uses up the argument list, so each try has to start it afresh.
        va_start(ap, format);
        int n = vsnprintf(buf, size, format, ap);
        va_end(ap);
        // vsnprintf returns the length without the terminator, hence the strict comparison: 31
        // characters fit in 32 bytes, 32 characters need the next size.
        if (n >= 0 && static_cast<size_t>(n) < size) return buf;
        free(buf);
        if (n < 0) return nullptr;
    }
    return nullptr;
}

int PelkIommuMinWidth(const char* iommu_root) {
    DIR* d = iommu_root != nullptr ? opendir(iommu_root) : nullptr;
    if (d == nullptr) return -1;
    int min = -1;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "dmar", 4) != 0) continue;
        std::ifstream f(std::string(iommu_root) + "/" + e->d_name + "/intel-iommu/cap");
        std::string line;
        // A unit whose cap file is missing or empty is skipped and does not lower the minimum.
        if (!std::getline(f, line)) continue;
        errno = 0;
        char* end = nullptr;
        unsigned long long cap = strtoull(line.c_str(), &end, 16);
        if (end == line.c_str() || errno == ERANGE) continue;  // unreadable or overflowing
        // The six-bit field holds the width less one: a field of 38 gives 39, and 47 gives 48. The
        // result is therefore 1 to 64 and cannot be mistaken for the -1 of "none found".
        int width = static_cast<int>((cap >> 16) & 63) + 1;
        if (min < 0 || width < min) min = width;
    }
    closedir(d);
    return min;
}

namespace {

// A text of DPDK's own arguments ("-l 3 --no-huge --vdev=NAME,iface=IF"):
// one argument from each option to the next (an option's value stays with
// it: "-l 3", which DPDK reads as "-l" with "3"), so an option after the
// CPU one is an option of its own, not part of the CPU list.
std::vector<std::string> DpdkArgs(const char* text) {
    // Callers pass a text that starts with '-', so the result has at least one element and they
    // may take front() unchecked.
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') {
            const char* q = p + strspn(p, " ");
            // A run of spaces ends an argument only when a '-' follows it. In "-l 3 --no-huge" the
            // space before 3 is kept and the one before "--no-huge" cuts, giving "-l 3" and
            // "--no-huge".
            if (*q == '-' && !cur.empty()) {
                out.push_back(cur);
                cur.clear();
                // The loop's ++p then lands on the '-' that opens the next option.
                p = q - 1;
                continue;
            }
            // Trailing spaces are dropped, so they do not become part of the last argument.
            if (*q == '\0') break;
        }
        cur.push_back(*p);
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

char** PelkBuildEalArgs(const PelkEalInputs& in, int* count) {
    *count = 0;
    char** list = nullptr;
    // On failure PelkPushArg has already freed the list and zeroed the count, so `list` turns
    // null. Callers must stop at the first false, as the || chains do; another push would begin a
    // new list without the earlier arguments.
    auto push = [&](char* text) {
        list = PelkPushArg(list, count, text);
        return list != nullptr;
    };
    const char* cpus = in.pelk_cpus != nullptr ? in.pelk_cpus : "";
    char* cpu_arg = nullptr;
    std::vector<std::string> more;  // DPDK's arguments after the CPU one
    // The first character picks the form: "-l 3 --no-huge" is passed on as DPDK's own arguments,
    // "[2-4]" becomes "-l 2-4", and "0x1c" becomes "-c 0x1c".
    if (cpus[0] == '-') {
        more = DpdkArgs(cpus);
        cpu_arg = strdup(more.front().c_str());
        more.erase(more.begin());
    } else if (cpus[0] == '[') {
        std::string inner(cpus + 1);
        if (!inner.empty() && inner.back() == ']') inner.pop_back();
        cpu_arg = pelk_format("-l %s", inner.c_str());
    } else {
        cpu_arg = pelk_format("-c %s", cpus);
    }
    if (!push(strdup("pelk")) || !push(strdup("--no-shconf")) || !push(cpu_arg)) return nullptr;
    for (const std::string& a : more)
        if (!push(strdup(a.c_str()))) return nullptr;
    std::stringstream allow(in.allow != nullptr ? in.allow : "");
    std::string entry;
    while (std::getline(allow, entry, ',')) {
        // Empty entries are skipped, so "a,,b" gives two --allow arguments and an empty text gives
        // none.
        if (!entry.empty() && !push(pelk_format("%s=%s", "--allow", entry.c_str()))) return nullptr;
    }
    if (!push(strdup("--log-level=lib.eal:6")) || !push(strdup("--log-level=lib.cryptodev:5")) ||
        !push(strdup("--log-level=user1:6")))
        return nullptr;
    if (in.vfio_noiommu && !push(strdup("--iova-mode=pa"))) return nullptr;
    int width = PelkIommuMinWidth(in.iommu_root);
    // An unknown width (-1) is treated like a narrow one: physical addresses are asked for unless
    // every unit that could be read has at least 48 bits.
    if ((width < 0 || width <= 47) && !push(strdup("--iova-mode=pa"))) return nullptr;
    // Memory without hugepages is allocated whole: DPDK refuses to start
    // with it and --match-allocations.
    const bool no_huge = std::find(more.begin(), more.end(), "--no-huge") != more.end();
    if (!push(pelk_format("--base-virtaddr=0x%lx", 0x2000000000UL)) ||
        (!no_huge && !push(strdup("--match-allocations"))) || !push(pelk_format("--file-prefix=pelk_pid%d", in.pid)))
        return nullptr;
    return list;
}

namespace {

using CpuMask = std::bitset<PELK_MAX_CPUS>;

// "2,3,4", "2-4,7": DPDK's core list.
bool ParseCoreList(const char* p, CpuMask* mask) {
    // Stays false for an empty text, which is how that is told apart from a list that named CPUs.
    bool any = false;
    while (*p != '\0') {
        while (*p == ' ') p++;
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        unsigned long lo = strtoul(p, &end, 10);
        unsigned long hi = lo;
        p = end;
        if (*p == '-') {
            p++;
            if (*p < '0' || *p > '9') return false;
            hi = strtoul(p, &end, 10);
            p = end;
            if (hi < lo) return false;
        }
        // The second bound ends the loop at 1024 however large `hi` is, so "1020-4000000000" sets
        // 1020 to 1023 and stops.
        for (unsigned long c = lo; c <= hi && c < PELK_MAX_CPUS; c++) mask->set(c);
        any = true;
        while (*p == ' ') p++;
        if (*p == ',') {
            p++;
        } else if (*p != '\0') {
            return false;
        }
    }
    return any;
}

// "0x1c", "1c": DPDK's core mask, lowest bit CPU 0.
bool ParseCoreMask(const char* p, CpuMask* mask) {
    while (*p == ' ') p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    size_t n = strlen(p);
    while (n > 0 && p[n - 1] == ' ') n--;
    if (n == 0) return false;
    // Walks from the last digit, the lowest four CPUs, to the first. For "1c", 'c' sets CPUs 2 and
    // 3 and '1' sets CPU 4.
    for (size_t i = 0; i < n; i++) {
        char ch = p[n - 1 - i];
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else {
            return false;
        }
        for (int b = 0; b < 4; b++) {
            size_t cpu = i * 4 + static_cast<size_t>(b);
            if ((v >> b) & 1) {
                // Digits past CPU 1023 are still checked for being hex, but their bits are
                // dropped.
                if (cpu < PELK_MAX_CPUS) mask->set(cpu);
            }
        }
    }
    return true;
}

}  // namespace

// The order of the tests matters: the bracket and option forms may themselves hold ',' or '-', so
// they are recognised before the plain list. A bare number is a hex mask, not a CPU number: "12"
// means CPUs 1 and 4.
bool PelkParseCpuMask(const char* pelk_cpus, CpuMask* mask) {
    mask->reset();
    if (pelk_cpus == nullptr) return false;
    // Of DPDK's own arguments only the first names the CPUs.
    const std::string first = pelk_cpus[0] == '-' ? DpdkArgs(pelk_cpus).front() : std::string(pelk_cpus);
    const char* text = first.c_str();
    bool ok;
    if (text[0] == '[') {
        std::string inner(text + 1);
        if (!inner.empty() && inner.back() == ']') inner.pop_back();
        ok = ParseCoreList(inner.c_str(), mask);
    } else if (strncmp(text, "-l", 2) == 0) {
        ok = ParseCoreList(text + 2 + strspn(text + 2, " "), mask);
    } else if (strncmp(text, "-c", 2) == 0) {
        ok = ParseCoreMask(text + 2, mask);
    } else if (text[0] == '-') {
        ok = false;
    } else if (strpbrk(text, ",-") != nullptr) {
        ok = ParseCoreList(text, mask);
    } else {
        ok = ParseCoreMask(text, mask);
    }
    // The parsers set bits as they read, so a text that turns bad halfway leaves some behind; they
    // are cleared here.
    if (!ok) mask->reset();
    return ok;
}

namespace {

// The socket serves only as a handle for the ioctl and carries no traffic; HostFlags and HostBus
// use theirs the same way.
bool HostList(void*, std::vector<std::pair<std::string, uint32_t>>* out) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq reqs[32];
    ifconf conf{};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    bool ok = ioctl(fd, SIOCGIFCONF, &conf) == 0;
    close(fd);
    if (!ok) return false;
    // The kernel has replaced ifc_len with the number of bytes it filled in.
    int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < n && i < 32; i++) {
        if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
        sockaddr_in sin;
        memcpy(&sin, &reqs[i].ifr_addr, sizeof(sin));
        out->emplace_back(std::string(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ)), sin.sin_addr.s_addr);
    }
    return true;
}

// Refuses a name that would not fit with its terminator instead of cutting it, since a cut name
// could match another interface.
bool FillName(ifreq* r, const char* ifname) {
    if (strlen(ifname) >= IFNAMSIZ) return false;
    memset(r, 0, sizeof(*r));
    strncpy(r->ifr_name, ifname, IFNAMSIZ - 1);
    return true;
}

int HostFlags(void*, const char* ifname) {
    ifreq r;
    if (!FillName(&r, ifname)) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ioctl(fd, SIOCGIFFLAGS, &r);
    close(fd);
    // ifr_flags is a signed short. Without the cast, flags with the top bit set would come out
    // negative and be read as a failure.
    return rc == 0 ? static_cast<uint16_t>(r.ifr_flags) : -1;
}

std::string HostBus(void*, const char* ifname) {
    ifreq r;
    if (!FillName(&r, ifname)) return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    // The kernel writes its answer through this pointer, so `info` has to live until the ioctl
    // returns.
    r.ifr_data = reinterpret_cast<char*>(&info);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    int rc = ioctl(fd, SIOCETHTOOL, &r);
    close(fd);
    if (rc != 0) return {};
    return std::string(info.bus_info, strnlen(info.bus_info, sizeof(info.bus_info)));
}

// The PCI addresses the RDMA devices' "device" links point at.
std::vector<std::string> RdmaDevices(const char* ib_root) {
    std::vector<std::string> out;
    DIR* d = ib_root != nullptr ? opendir(ib_root) : nullptr;
    if (d == nullptr) return out;
    size_t joined = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string link = std::string(ib_root) + "/" + e->d_name + "/device";
        char target[4096];
        // readlink does not terminate the text; the byte held back is for the terminator written
        // below.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // The link ends with the device's PCI address; a "pci0000:00" bridge
        // on its way is no device.
        const char* base = strrchr(target, '/');
        const char* pci = strstr(base != nullptr ? base + 1 : target, "0000:");
        if (pci == nullptr) continue;
        size_t add = strlen(pci) + (out.empty() ? 0 : 1);
        // Keeps the addresses, counted as if joined by commas, within 1023 characters, and ends
        // the scan at the first that does not fit. With 12-character addresses that is 78 of them.
        if (joined + add > 1023) break;
        joined += add;
        out.emplace_back(pci);
    }
    closedir(d);
    return out;
}

// The slaves a bonding master lists ("Slave Interface: eth0").
bool BondSlaves(const char* bonding_root, const std::string& master, std::vector<std::string>* out) {
    std::ifstream f(std::string(bonding_root != nullptr ? bonding_root : "") + "/" + master);
    if (!f) return false;
    std::string line;
    while (std::getline(f, line) && out->size() < 16) {
        size_t at = line.find("Interface:");
        if (at == std::string::npos) continue;
        size_t from = line.find_first_not_of(" \t", at + strlen("Interface:"));
        if (from == std::string::npos) continue;
        std::string name = line.substr(from);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
        if (!name.empty() && name.size() <= 31) out->push_back(name);
    }
    return true;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

PelkIfQueries PelkHostIfQueries() { return PelkIfQueries{HostList, HostFlags, HostBus, nullptr}; }

PelkAllowResult PelkGetBdfByIp(const std::vector<uint32_t>& slot_addrs, const char* ib_root,
                               const char* bonding_root, const PelkIfQueries& q) {
    std::vector<std::string> allow;
    size_t allow_len = 0;
    const size_t limit = 33 * slot_addrs.size();
    // Entries are taken while the joined list stays within 33 characters per
    // device slot (the buffer the stack's memory set-up gets).
    auto append = [&](const std::string& bus) {
        // An empty bus address is a failed query, and a repeated one comes from slots or bonds
        // that share a device; neither is added.
        if (bus.empty() || Contains(allow, bus)) return;
        size_t add = bus.size() + 1;
        // Each entry counts one character more for its separator. With one slot the limit is 33,
        // so two 12-character addresses fit (26) and a third (39) does not.
        if (allow_len + add > limit) return;
        allow.push_back(bus);
        allow_len += add;
    };
    for (uint32_t addr : slot_addrs) {
        std::vector<std::string> rdma = RdmaDevices(ib_root);
        std::vector<std::pair<std::string, uint32_t>> ifs;
        if (!q.list(q.arg, &ifs)) {
            QK_LOG(QK_LOG_ERROR, "failed to set SIOCGIFCONF by ioctl.\n");
            continue;
        }
        for (const auto& [full, ifaddr] : ifs) {
            if (ifaddr != addr) continue;
            // Cuts a VLAN suffix, so "eth0.100" is looked up as its parent "eth0".
            std::string name = full.substr(0, full.find('.'));
            int flags = q.flags(q.arg, name.c_str());
            // When the flags cannot be read, the interface is handled as an ordinary one.
            if (flags >= 0 && (flags & IFF_MASTER) != 0) {
                std::vector<std::string> slaves;
                if (!BondSlaves(bonding_root, name, &slaves)) {
                    QK_LOG(QK_LOG_ERROR, "failed to open the file about bond configure.<%s>\n", name.c_str());
                    // Gives up on this slot address only; the outer loop goes on with the next.
                    break;
                }
                for (const std::string& s : slaves) {
                    std::string bus = q.bus(q.arg, s.c_str());
                    // Slaves count only if they are RDMA devices as well; an interface that is no
                    // bonding master is added without that check.
                    if (Contains(rdma, bus)) append(bus);
                }
            } else {
                append(q.bus(q.arg, name.c_str()));
            }
        }
    }
    PelkAllowResult r;
    // A nonzero count does not prove that `allow` has entries, because the slot count stands in
    // when nothing was found.
    r.devices = allow.empty() ? static_cast<int>(slot_addrs.size()) : static_cast<int>(allow.size());
    for (size_t i = 0; i < allow.size(); i++) r.allow += (i > 0 ? "," : "") + allow[i];
    return r;
}
