#include "transparent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorvnet {

namespace {

bool makeTransparent(int fd) {
    int one = 1;
    // Both levels: the socket is IPv6 but also serves IPv4 (mapped) traffic.
    return setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
           setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
}

int openBound(int type, uint32_t mark, uint16_t& port, std::string& error) {
    int fd = socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int zero = 0, one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!makeTransparent(fd) || !setMark(fd, mark)) {
        error = std::string("transparent socket: ") + std::strerror(errno) + " (CAP_NET_ADMIN is needed)";
        close(fd);
        return -1;
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    Address bound;
    bound.length = sizeof bound.storage;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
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

int openTransparentListener(uint32_t mark, uint16_t& port, std::string& error) {
    return openBound(SOCK_STREAM, mark, port, error);
}

int openTransparentUdp(uint32_t mark, uint16_t& port, std::string& error) {
    int fd = openBound(SOCK_DGRAM, mark, port, error);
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

void resetAndClose(int fd) {
    if (fd < 0) return;
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

}  // namespace zorvnet
