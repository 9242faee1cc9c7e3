#include "owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace zorvnet {

namespace {

constexpr size_t INDEX_LIMIT = 1 << 16;  // remembered sockets; above, the index starts over
constexpr pid_t NEWEST_WINDOW = 64;      // newest pids looked at before /proc is listed
constexpr size_t RECENT_OWNERS = 8;       // the last owners found, looked at before anyone else

struct Endpoint {
    int family = 0;           // AF_INET or AF_INET6
    uint16_t port = 0;        // network order
    uint32_t address[4] = {}; // network order, as inet_diag_sockid carries it
};

// An IPv4-mapped IPv6 address is taken as the IPv4 address it maps.
Endpoint endpointOf(const Address& address) {
    Endpoint e;
    if (address.family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        e.family = AF_INET;
        e.port = in->sin_port;
        std::memcpy(e.address, &in->sin_addr, 4);
    } else if (address.family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        e.port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.address, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.address, &in6->sin6_addr, 16);
        }
    }
    return e;
}

bool isAny(const uint32_t address[4]) { return !address[0] && !address[1] && !address[2] && !address[3]; }

// The socket address of `id` in `family` matches `want` exactly (1), by wildcard (2), or not (0).
int matchLocal(int family, const inet_diag_sockid& id, const Endpoint& want) {
    if (id.idiag_sport != want.port) return 0;
    if (family == want.family) {
        size_t words = family == AF_INET ? 1 : 4;
        if (std::memcmp(id.idiag_src, want.address, words * 4) == 0) return 1;
        return isAny(id.idiag_src) ? 2 : 0;
    }
    // An IPv6 socket bound to the IPv6 wildcard also takes IPv4 (unless it is IPv6-only,
    // which diagnostics do not say; such a socket would not have received the traffic).
    if (family == AF_INET6 && want.family == AF_INET) {
        if (isAny(id.idiag_src)) return 2;
        if (id.idiag_src[0] == 0 && id.idiag_src[1] == 0 && id.idiag_src[2] == htonl(0xffff) &&
            id.idiag_src[3] == want.address[0])
            return 1;
    }
    return 0;
}

// Sends one request and hands each inet_diag_msg of the answer to `each` until it returns false.
// 0 once the kernel has answered, or the error that it answered with or that ended the exchange;
// an exact lookup that finds no socket is answered with ENOENT, which is no error.
int query(const inet_diag_req_v2& request, bool dump, const std::function<bool(const inet_diag_msg&)>& each) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = 1;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        int error = errno;
        close(fd);
        return error;
    }
    std::vector<char> buffer(32768);
    bool more = true, wanted = true;
    int error = 0;
    while (more) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EPROTO;
            break;
        }
        size_t left = size_t(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* reply = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                error = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -reply->error : EPROTO;
                if (error == ENOENT && !dump) error = 0;
                more = false;
                break;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                more = false;
                break;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            if (wanted) wanted = each(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
        if (!dump) more = false;
    }
    close(fd);
    return error;
}

inet_diag_req_v2 requestFor(int family, int protocol, uint32_t states) {
    inet_diag_req_v2 request{};
    request.sdiag_family = uint8_t(family);
    request.sdiag_protocol = uint8_t(protocol);
    request.idiag_states = states;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The best match for a local address among the sockets of both families.
SocketOwner findBound(const Address& local, int protocol, uint32_t states) {
    Endpoint want = endpointOf(local);
    SocketOwner best;
    int bestMatch = 0;
    for (int family : {AF_INET, AF_INET6}) {
        if (want.family == AF_INET6 && family == AF_INET) continue;
        int error = query(requestFor(family, protocol, states), true, [&](const inet_diag_msg& msg) {
            int match = matchLocal(family, msg.id, want);
            if (match != 0 && (bestMatch == 0 || match < bestMatch)) {
                bestMatch = match;
                best.inode = msg.idiag_inode;
                best.uid = msg.idiag_uid;
            }
            return bestMatch != 1;
        });
        if (error != 0) best.error = error;
        if (bestMatch == 1) break;
    }
    return best;
}

}  // namespace

SocketOwner findTcpSocket(const Address& local, const Address& remote) {
    Endpoint l = endpointOf(local), r = endpointOf(remote);
    SocketOwner found;
    if (l.family == 0 || l.family != r.family) return found;
    inet_diag_req_v2 request = requestFor(l.family, IPPROTO_TCP, ~(1u << TCP_LISTEN));
    request.id.idiag_sport = l.port;
    request.id.idiag_dport = r.port;
    std::memcpy(request.id.idiag_src, l.address, sizeof l.address);
    std::memcpy(request.id.idiag_dst, r.address, sizeof r.address);
    found.error = query(request, false, [&](const inet_diag_msg& msg) {
        found.inode = msg.idiag_inode;
        found.uid = msg.idiag_uid;
        return false;
    });
    return found;
}

SocketOwner findTcpListener(const Address& local) { return findBound(local, IPPROTO_TCP, 1u << TCP_LISTEN); }

SocketOwner findUdpSocket(const Address& local) { return findBound(local, IPPROTO_UDP, ~0u); }

namespace {

std::vector<uint16_t> portsInUse(const std::vector<uint16_t>& ports, int protocol, uint32_t states, int* failed) {
    std::unordered_set<uint16_t> used;
    for (int family : {AF_INET, AF_INET6}) {
        int error = query(requestFor(family, protocol, states), true, [&](const inet_diag_msg& msg) {
            used.insert(ntohs(msg.id.idiag_sport));
            return true;
        });
        if (error != 0 && failed) *failed = error;
    }
    std::vector<uint16_t> found;
    for (uint16_t port : ports)
        if (used.count(port)) found.push_back(port);
    return found;
}

}  // namespace

std::vector<uint16_t> listenedPorts(const std::vector<uint16_t>& ports, int* failed) {
    return portsInUse(ports, IPPROTO_TCP, 1u << TCP_LISTEN, failed);
}

std::vector<uint16_t> boundUdpPorts(const std::vector<uint16_t>& ports, int* failed) {
    return portsInUse(ports, IPPROTO_UDP, ~0u, failed);
}

int socketDiagnostics(const inet_diag_req_v2& request, bool dump, const std::function<bool(const inet_diag_msg&)>& each) {
    return query(request, dump, each);
}

LookupFailures::LookupFailures(std::function<void(const std::string&)> report) : report_(std::move(report)) {
    if (!report_) report_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void LookupFailures::note(int error, const char* consequence) {
    int previous = last_.exchange(error, std::memory_order_relaxed);
    if (error != 0 && error != previous)
        report_(std::string("zorvnet: socket diagnostics failed (") + std::strerror(error) + "): " + consequence);
}

// ---------------------------------------------------------------------------- /proc index

void describeProcess(const std::string& root, pid_t pid, uint64_t inode, int fd, OwnerInfo& owner) {
    if (pid <= 0) return;
    std::string folder = root + "/" + std::to_string(pid);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    char buffer[OwnerInfo::EXE_MAX_BYTES + 2];
    if (fd >= 0) {
        std::string descriptor = "fd/" + std::to_string(fd);
        ssize_t n = readlinkat(dir, descriptor.c_str(), buffer, sizeof buffer - 1);
        std::string expected = "socket:[" + std::to_string(inode) + "]";
        if (n != ssize_t(expected.size()) || expected.compare(0, expected.size(), buffer, size_t(n)) != 0) {
            close(dir);
            return;
        }
    }
    int comm = openat(dir, "comm", O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
        ssize_t n = read(comm, buffer, OwnerInfo::NAME_MAX_BYTES + 1);
        close(comm);
        if (n > 0 && buffer[n - 1] == '\n') --n;  // the file ends the name with a line break
        if (n > 0 && size_t(n) <= OwnerInfo::NAME_MAX_BYTES && std::memchr(buffer, '\0', size_t(n)) == nullptr)
            owner.name.assign(buffer, size_t(n));
    }
    // A link that fills the buffer may have been cut: no path rather than part of one.
    ssize_t n = readlinkat(dir, "exe", buffer, OwnerInfo::EXE_MAX_BYTES + 1);
    if (n > 0 && size_t(n) <= OwnerInfo::EXE_MAX_BYTES && std::memchr(buffer, '\0', size_t(n)) == nullptr)
        owner.exe.assign(buffer, size_t(n));
    close(dir);
}

namespace {

uint64_t steadyMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

MissMemory::MissMemory(std::function<uint64_t()> nowMs) : now_(nowMs ? std::move(nowMs) : steadyMs) {}

bool MissMemory::remembered(uint64_t inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto miss = misses_.find(inode);
    if (miss == misses_.end()) return false;
    if (now_() < miss->second) return true;
    misses_.erase(miss);
    return false;
}

void MissMemory::remember(uint64_t inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // order_ is in order of expiry (one clock, one duration): the expired and, above the limit,
    // the oldest go first. An entry whose inode was remembered anew since is stale.
    uint64_t now = now_();
    while (!order_.empty() && (order_.front().second <= now || misses_.size() >= MISS_LIMIT)) {
        auto [oldInode, until] = order_.front();
        auto miss = misses_.find(oldInode);
        if (miss != misses_.end() && miss->second == until) misses_.erase(miss);
        order_.pop_front();
    }
    misses_[inode] = now + MISS_MS;
    order_.emplace_back(inode, now + MISS_MS);
}

ProcessIndex::ProcessIndex(std::string root, std::function<uint64_t()> nowMs, MissMemory* misses)
    : root_(std::move(root)), now_(nowMs ? std::move(nowMs) : steadyMs), misses_(misses) {
    if (!misses_) {
        ownMisses_ = std::make_unique<MissMemory>(now_);
        misses_ = ownMisses_.get();
    }
}

bool ProcessIndex::Spend::spent() {
    if (out) return true;
    if (left == 0 || (budget.cancel && budget.cancel->load(std::memory_order_relaxed))) return out = true;
    --left;
    // The clock is read once every 64 descriptors: a descriptor costs far less than a clock read.
    if (budget.deadlineMs != UINT64_MAX && left % 64 == 0 && now() >= budget.deadlineMs) return out = true;
    return false;
}

bool ProcessIndex::stillHolds(const Holder& holder, uint64_t inode) const {
    std::string path = root_ + "/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd);
    char link[64];
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    return std::string(link) == "socket:[" + std::to_string(inode) + "]";
}

bool ProcessIndex::scan(pid_t pid, uint64_t inode, Spend& spend) {
    if (spend.spent()) return false;  // the folder itself costs one
    std::string folder = root_ + "/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        seen_.insert(pid);
        return false;
    }
    bool found = false, holds = false, whole = true;
    char link[64];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        if (spend.spent()) {
            whole = false;
            break;
        }
        ++descriptorsRead_;
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link - 1);
        if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
        link[n] = '\0';
        uint64_t socketInode = std::strtoull(link + 8, nullptr, 10);
        byInode_[socketInode] = Holder{pid, std::atoi(entry->d_name)};
        holds = true;
        found = found || socketInode == inode;
    }
    closedir(dir);
    if (whole) seen_.insert(pid);  // one cut short is looked at again by a later lookup
    if (holds) holders_.insert(pid);
    return found;
}

pid_t ProcessIndex::processOf(pid_t task) const {
    // A thread's folder holds its process's descriptors; its process is the thread group.
    std::ifstream status(root_ + "/" + std::to_string(task) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 5, "Tgid:") == 0) return pid_t(std::atoi(line.c_str() + 5));
    return task;
}

pid_t ProcessIndex::newestPid() const {
    // The fifth field of loadavg is the most recently created pid.
    std::ifstream loadavg(root_ + "/loadavg");
    std::string field;
    for (int i = 0; i < 5 && loadavg >> field; ++i) {
    }
    return pid_t(std::atoi(field.c_str()));
}

pid_t ProcessIndex::known(uint64_t inode) {
    auto holder = byInode_.find(inode);
    if (holder != byInode_.end()) {
        ++descriptorsRead_;
        if (stillHolds(holder->second, inode)) return processOf(holder->second.pid);
        byInode_.erase(holder);
    }
    return misses_->remembered(inode) ? 0 : -1;
}

std::vector<pid_t> ProcessIndex::running() {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir(root_.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') pids.push_back(pid_t(std::atoi(entry->d_name)));
        closedir(dir);
    }
    std::sort(pids.begin(), pids.end(), std::greater<pid_t>());
    // Those gone are forgotten once they pile up.
    if (seen_.size() + users_.size() > 4 * pids.size() + 128) {
        std::unordered_set<pid_t> alive(pids.begin(), pids.end());
        for (auto it = seen_.begin(); it != seen_.end();) it = alive.count(*it) ? std::next(it) : seen_.erase(it);
        for (auto it = holders_.begin(); it != holders_.end();) it = alive.count(*it) ? std::next(it) : holders_.erase(it);
        for (auto it = users_.begin(); it != users_.end();) it = alive.count(it->first) ? std::next(it) : users_.erase(it);
    }
    return pids;
}

int64_t ProcessIndex::userOf(pid_t pid, Spend& spend) {
    auto known = users_.find(pid);
    if (known != users_.end()) return known->second;
    if (spend.spent()) return -1;
    struct stat info {};
    std::string folder = root_ + "/" + std::to_string(pid);
    if (stat(folder.c_str(), &info) != 0) return -1;
    users_[pid] = info.st_uid;
    return info.st_uid;
}

// Looks at the processes of the socket's user (`mine`) or at everyone else's: among the first
// the last owners found and the newest tasks, then, for both, the processes not seen yet, those that held sockets, and
// the rest. A user's processes are what a socket of theirs is nearly always held by; looking
// there first keeps the descriptors of other users' processes out of the lookup. (A user is
// remembered per pid; a pid that changed hands is only looked at in the wrong turn.)
pid_t ProcessIndex::search(uint64_t inode, uint32_t uid, Spend& spend, bool mine) {
    if (byInode_.size() > INDEX_LIMIT) {  // the index starts over
        byInode_.clear();
        seen_.clear();
        holders_.clear();
    }
    auto ofUser = [&](pid_t pid) { return (userOf(pid, spend) == int64_t(uid)) == mine; };
    std::vector<pid_t> tried;  // the recent owners, looked at once per lookup
    if (mine) {
        // A program that opened one connection opens the next: the last owners found come
        // first, before the new programs that a busy machine starts by the hundred.
        for (pid_t pid : recentOwners_) {
            if (spend.out) return -1;
            if (!ofUser(pid)) continue;
            tried.push_back(pid);
            if (scan(pid, inode, spend)) return pid;
        }
        // A new program is the usual owner of a new socket, and this needs no listing of /proc.
        pid_t newest = newestPid();
        for (pid_t task = newest; task > 0 && task > newest - NEWEST_WINDOW && !spend.out; --task)
            if (ofUser(task) && scan(task, inode, spend)) return processOf(task);
    }
    std::vector<pid_t> unseen, holders, rest;
    for (pid_t pid : running()) {
        if (spend.out) return -1;
        if (!ofUser(pid) || std::find(tried.begin(), tried.end(), pid) != tried.end()) continue;
        (!seen_.count(pid) ? unseen : holders_.count(pid) ? holders : rest).push_back(pid);
    }
    for (const std::vector<pid_t>* group : {&unseen, &holders, &rest})
        for (pid_t pid : *group) {
            if (spend.out) return -1;
            if (scan(pid, inode, spend)) return pid;
        }
    return spend.out ? -1 : 0;
}

void ProcessIndex::noteOwner(pid_t pid) {
    auto at = std::find(recentOwners_.begin(), recentOwners_.end(), pid);
    if (at != recentOwners_.end()) recentOwners_.erase(at);
    recentOwners_.insert(recentOwners_.begin(), pid);
    if (recentOwners_.size() > RECENT_OWNERS) recentOwners_.pop_back();
}

bool ProcessIndex::quickOwner(uint64_t inode, uint32_t uid, const LookupBudget& budget, pid_t& pid) {
    pid = 0;
    if (inode == 0) return true;
    if ((pid = known(inode)) >= 0) return true;
    Spend spend{budget, now_, budget.descriptors};
    pid = search(inode, uid, spend, true);
    if (pid > 0) {
        noteOwner(pid);
        return true;
    }
    pid = 0;
    return false;
}

pid_t ProcessIndex::owner(uint64_t inode, uint32_t uid, const LookupBudget& budget) {
    if (inode == 0) return 0;
    pid_t pid = known(inode);
    if (pid >= 0) return pid;
    Spend spend{budget, now_, budget.descriptors};
    if ((pid = search(inode, uid, spend, true)) > 0 ||
        (!spend.out && (pid = search(inode, uid, spend, false)) > 0)) {
        noteOwner(pid);
        return pid;
    }
    misses_->remember(inode);
    return 0;
}

}  // namespace zorvnet
