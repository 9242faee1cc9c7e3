// Which process owns a local socket: the kernel's socket diagnostics (NETLINK_SOCK_DIAG) give
// the socket's inode and uid from its addresses; an index of the sockets in /proc/*/fd gives
// the process that holds that inode. The index is built lazily and kept: a miss looks first
// at the newest tasks and at processes it has not seen yet (a new program is the usual owner
// of a new socket), then at those that held sockets before, and only then at every process,
// those of the socket's uid first.
#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"

namespace zorvnet {

struct SocketOwner {
    uint64_t inode = 0;  // 0: no such socket
    uint32_t uid = 0;
    int error = 0;       // the kernel refused the lookup (an errno): the socket may well exist
};

// The TCP socket whose local address is `local` and whose peer is `remote` (any state but
// listening). An AF_INET6 socket connected to an IPv4 address is found by its IPv4 addresses.
SocketOwner findTcpSocket(const Address& local, const Address& remote);

// The TCP socket listening on `local` (its address, or the wildcard address, and port).
SocketOwner findTcpListener(const Address& local);

// The UDP socket bound to `local` (its address or the wildcard address, and port).
SocketOwner findUdpSocket(const Address& local);

// Those of `ports` on which some TCP socket listens, or some UDP socket is bound (any
// address), in the order given. A lookup the kernel refused sets `*failed` to its errno.
std::vector<uint16_t> listenedPorts(const std::vector<uint16_t>& ports, int* failed = nullptr);
std::vector<uint16_t> boundUdpPorts(const std::vector<uint16_t>& ports, int* failed = nullptr);

// One request to the kernel's socket diagnostics, each socket of the answer handed to `each`
// until it returns false: 0 once answered (an exact lookup that finds no socket included), or
// the error the kernel answered with.
int socketDiagnostics(const inet_diag_req_v2& request, bool dump, const std::function<bool(const inet_diag_msg&)>& each);

class ProcessIndex {
public:
    // root: where the process folders are ("/proc"; tests point elsewhere only for their own).
    explicit ProcessIndex(std::string root = "/proc") : root_(std::move(root)) {}

    // The process holding socket `inode`, 0 when none does (it exited, or it is elsewhere).
    pid_t owner(uint64_t inode, uint32_t uid);

    // Convenience: the owner of the socket found by diagnostics, 0 when not found.
    pid_t owner(const SocketOwner& socket) { return socket.inode ? owner(socket.inode, socket.uid) : 0; }

private:
    struct Holder {
        pid_t pid;
        int fd;
    };
    bool stillHolds(const Holder& holder, uint64_t inode) const;
    pid_t processOf(pid_t task) const;
    pid_t newestPid() const;
    // Records every socket of `pid`; true if it holds `inode`.
    bool scan(pid_t pid, uint64_t inode);

    std::string root_;
    std::unordered_map<uint64_t, Holder> byInode_;
    std::unordered_set<pid_t> seen_;     // processes scanned at least once
    std::unordered_set<pid_t> holders_;  // processes that held a socket when scanned
};

}  // namespace zorvnet
