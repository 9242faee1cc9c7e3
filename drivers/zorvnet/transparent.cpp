#include "transparent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zorvnet {

namespace {

bool makeTransparent(int fd) {
    int one = 1;
    // Both levels: the socket is IPv6 but also serves IPv4 (mapped) traffic.
    return setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
           setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
}

int openBound(int type, uint32_t mark, uint16_t& port, bool group, std::string& error) {
    int fd = socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int zero = 0, one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A socket that makes the group (port 0) takes its port as any socket does, so it never
    // joins a group someone else made; one given the port joins the group there.
    const bool makesGroup = group && port == 0, joinsGroup = group && port != 0;
    auto enterGroup = [&] { return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0; };
    if (joinsGroup && !enterGroup()) {
        error = std::string("transparent socket: SO_REUSEPORT: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!makeTransparent(fd) || !setMark(fd, mark)) {
        error = std::string("transparent socket: ") + std::strerror(errno) + " (CAP_NET_ADMIN is needed)";
        close(fd);
        return -1;
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    Address bound;
    bound.length = sizeof bound.storage;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || (makesGroup && !enterGroup()) ||
        (type == SOCK_STREAM && listen(fd, 512) != 0) || getsockname(fd, bound.get(), &bound.length) != 0) {
        error = std::string("transparent socket: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    port = bound.port();
    return fd;
}

}  // namespace

Address unmapped(const Address& address) {
    if (address.family() != AF_INET6) return address;
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return address;
    Address out;
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = in6->sin6_port;
    std::memcpy(&in->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    out.length = sizeof(sockaddr_in);
    return out;
}

bool setMark(int fd, uint32_t mark) { return setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0; }

// CAP_NET_ADMIN in the user namespace that owns this network namespace: in the effective set,
// with that namespace this process's own or one below it.
static bool hasNetAdmin() {
    unsigned long long effective = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
        std::fclose(status);
    }
    if (!(effective & (1ull << CAP_NET_ADMIN))) return false;
    struct stat own {};
    int net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0 || stat("/proc/self/ns/user", &own) != 0) {
        if (net >= 0) close(net);
        return true;  // no namespace files to tell: the capability decides
    }
    int owner = ioctl(net, NS_GET_USERNS);
    const int why = errno;
    close(net);
    if (owner < 0) return why == ENOTTY || why == EINVAL;  // a kernel without the query
    for (;;) {
        struct stat info {};
        bool mine = fstat(owner, &info) == 0 && info.st_dev == own.st_dev && info.st_ino == own.st_ino;
        int parent = mine ? -1 : ioctl(owner, NS_GET_PARENT);
        close(owner);
        if (mine) return true;
        if (parent < 0) return false;  // above this process's own namespace, or outside it
        owner = parent;
    }
}

bool mayIntercept() {
    if (!hasNetAdmin()) return false;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = makeTransparent(fd) && setMark(fd, 1);
    close(fd);
    return ok;
}

int openTransparentListener(uint32_t mark, uint16_t& port, bool group, std::string& error) {
    return openBound(SOCK_STREAM, mark, port, group, error);
}

int openTransparentUdp(uint32_t mark, uint16_t& port, bool group, std::string& error) {
    int fd = openBound(SOCK_DGRAM, mark, port, group, error);
    if (fd < 0) return -1;
    int one = 1;
    if (setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0) {
        error = std::string("transparent socket: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool originalDestination(int fd, Address& out) {
    Address local;
    local.length = sizeof local.storage;
    if (getsockname(fd, local.get(), &local.length) != 0) return false;
    out = unmapped(local);
    return true;
}

ssize_t receiveDatagram(int fd, char* buffer, size_t size, Address& from, Address& to) {
    Address sender;
    iovec io{buffer, size};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &sender.storage;
    message.msg_namelen = sizeof sender.storage;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return n;
    sender.length = message.msg_namelen;
    from = unmapped(sender);
    to = Address{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
            std::memcpy(&to.storage, CMSG_DATA(c), sizeof(sockaddr_in));
            to.length = sizeof(sockaddr_in);
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
                   c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6))) {
            std::memcpy(&to.storage, CMSG_DATA(c), sizeof(sockaddr_in6));
            to.length = sizeof(sockaddr_in6);
        }
    }
    if (to.length) to = unmapped(to);
    return n;
}

bool sendAs(const Address& from, const Address& to, const char* data, size_t length, uint32_t mark) {
    if (from.family() != to.family()) return false;
    int fd = socket(from.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd, from.family() == AF_INET6 ? SOL_IPV6 : SOL_IP,
                         from.family() == AF_INET6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one) == 0 &&
              setMark(fd, mark) && bind(fd, from.get(), from.length) == 0 &&
              sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.length) == ssize_t(length);
    close(fd);
    return ok;
}

namespace {

uint16_t checksumOf(const std::string& bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += uint32_t(uint8_t(bytes[i])) << 8 | uint8_t(bytes[i + 1]);
    if (bytes.size() % 2) sum += uint32_t(uint8_t(bytes.back())) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t result = uint16_t(~sum);
    return result == 0 ? 0xffff : result;
}

}  // namespace

bool maySendRawUdp() {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool sendRawUdp(const Address& from, const Address& to, const char* data, size_t length, uint32_t mark) {
    if (from.family() != to.family() || length > 65507) return false;
    bool v6 = from.family() == AF_INET6;
    int fd = socket(from.family(), SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    // The header: ports as the addresses give them (network order), length, checksum.
    std::string datagram(8, '\0');
    uint16_t sourcePort = htons(from.port()), destinationPort = htons(to.port()), total = htons(uint16_t(8 + length));
    std::memcpy(&datagram[0], &sourcePort, 2);
    std::memcpy(&datagram[2], &destinationPort, 2);
    std::memcpy(&datagram[4], &total, 2);
    datagram.append(data, length);
    Address source = from, destination = to;
    bool ok = setMark(fd, mark);
    if (v6) {
        int offset = 6;  // the kernel fills in the checksum
        ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset) == 0;
        reinterpret_cast<sockaddr_in6*>(&source.storage)->sin6_port = 0;
        reinterpret_cast<sockaddr_in6*>(&destination.storage)->sin6_port = 0;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&source.storage);
        auto* d = reinterpret_cast<sockaddr_in*>(&destination.storage);
        // IPv4 pseudo-header: source, destination, zero, protocol, UDP length.
        std::string pseudo(12, '\0');
        std::memcpy(&pseudo[0], &s->sin_addr, 4);
        std::memcpy(&pseudo[4], &d->sin_addr, 4);
        pseudo[9] = char(IPPROTO_UDP);
        std::memcpy(&pseudo[10], &total, 2);
        uint16_t sum = htons(checksumOf(pseudo + datagram));
        std::memcpy(&datagram[6], &sum, 2);
        s->sin_port = d->sin_port = 0;
    }
    ok = ok && bind(fd, source.get(), source.length) == 0 &&
         sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, destination.get(), destination.length) ==
             ssize_t(datagram.size());
    close(fd);
    return ok;
}

void resetOnClose(int fd, bool reset) {
    if (fd < 0) return;
    linger abortive{reset ? 1 : 0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void resetAndClose(int fd) {
    if (fd < 0) return;
    resetOnClose(fd, true);
    close(fd);
}

bool isLocalAddress(const Address& address) {
    Address a = unmapped(address);
    size_t bytes = a.family() == AF_INET ? 4 : a.family() == AF_INET6 ? 16 : 0;
    if (bytes == 0) return false;
    const void* raw = &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
    if (a.family() == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
    // RTM_GETROUTE for the address: the route the kernel would take, whose type says local.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(16)];
    } request{};
    request.header.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(bytes));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = uint8_t(a.family());
    request.route.rtm_dst_len = uint8_t(bytes * 8);
    auto* destination = reinterpret_cast<rtattr*>(request.attributes);
    destination->rta_type = RTA_DST;
    destination->rta_len = uint16_t(RTA_LENGTH(bytes));
    std::memcpy(RTA_DATA(destination), raw, bytes);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool local = false;
    alignas(nlmsghdr) char answer[4096];
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(request.header.nlmsg_len)) {
        // The kernel answers within the send: the reply (or an error) is already queued.
        ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        size_t left = n > 0 ? size_t(n) : 0;
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left))
            if (header->nlmsg_type == RTM_NEWROUTE && header->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
                local = static_cast<const rtmsg*>(NLMSG_DATA(header))->rtm_type == RTN_LOCAL;
    }
    close(fd);
    return local;
}

namespace {

constexpr char TRANSPARENT_LOCK[] = "zorvnet-transparent";  // in the abstract namespace

// A process as a line can show it: "pid N (its command line)".
std::string describeProcess(pid_t pid) {
    if (pid <= 0) return "a process of another pid namespace";
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (command.size() > 200) command = command.substr(0, 200) + "...";
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& c : command)
        if (c == '\0')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return "pid " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// The abstract socket: -1 when another process holds it, with `error` naming that process.
int holdBySocket(std::string& error) {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path + 1, TRANSPARENT_LOCK, sizeof TRANSPARENT_LOCK - 1);
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof TRANSPARENT_LOCK - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&name), length) == 0 && listen(fd, 16) == 0) return fd;
    int reason = errno;
    close(fd);
    if (reason != EADDRINUSE) {
        error = std::string("cannot hold transparent mode in this network namespace: ") + std::strerror(reason);
        return -1;
    }
    // The holder's listener answers a connect with its own credentials, whatever it is doing.
    std::string holder = "another process";
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&name), length) == 0 &&
        getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        holder = describeProcess(credentials.pid);
    if (probe >= 0) close(probe);
    error = "transparent mode already runs in this network namespace, in " + holder + "; one at a time";
    return -1;
}

}  // namespace

bool TransparentHold::take(std::string& error) {
    release();
    struct stat space {};
    if (stat("/proc/thread-self/ns/net", &space) != 0) {
        error = std::string("cannot tell the network namespace: ") + std::strerror(errno);
        return false;
    }
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOENT) {
            error = "cannot make " + folder_ + ": " + std::strerror(errno);
            return false;
        }
        socket_ = holdBySocket(error);
        return socket_ >= 0;
    }
    folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat folder {};
    if (folderFd_ < 0 || fstat(folderFd_, &folder) != 0 || folder.st_uid != geteuid() || (folder.st_mode & 077) != 0) {
        error = folder_ + " is not a folder of this user's alone";
        release();
        return false;
    }
    name_ = "net-" + std::to_string(space.st_ino) + ".lock";
    // A holder removes its file as it lets go: one opened just before is not the one to lock.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = openat(folderFd_, name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open " + folder_ + "/" + name_ + ": " + std::strerror(errno);
            break;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            char said[512] = {};
            ssize_t n = pread(fd, said, sizeof said - 1, 0);
            std::string holder = n > 0 ? std::string(said, size_t(n)) : "another process";
            if (!holder.empty() && holder.back() == '\n') holder.pop_back();
            error = "transparent mode already runs in this network namespace, in " + holder + "; one at a time";
            close(fd);
            break;
        }
        struct stat opened {}, named {};
        if (fstat(fd, &opened) != 0 || fstatat(folderFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        // Who holds it, for the next one to name; the hold does not depend on it.
        std::string self = describeProcess(getpid()) + "\n";
        bool described = ftruncate(fd, 0) == 0 && pwrite(fd, self.data(), self.size(), 0) == ssize_t(self.size());
        (void)described;
        file_ = fd;
        return true;
    }
    release();
    return false;
}

void TransparentHold::release() {
    if (file_ >= 0) {
        unlinkat(folderFd_, name_.c_str(), 0);  // before the lock goes, as take() expects
        close(file_);
        file_ = -1;
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
        folderFd_ = -1;
    }
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

}  // namespace zorvnet
