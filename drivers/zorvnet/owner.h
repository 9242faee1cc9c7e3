// Which process owns a local socket: the kernel's socket diagnostics (NETLINK_SOCK_DIAG) give
// the socket's inode and uid from its addresses; an index of the sockets in /proc/*/fd gives
// the process that holds that inode. The index is built lazily and kept. A lookup of a socket
// it does not know looks at the processes of the socket's user first: the newest tasks (a new
// program is the usual owner of a new socket), then processes it has not seen yet, then those
// that held sockets before, then the rest; and only then at other users' processes, in the
// same order. Each lookup reads at most its budget of descriptors, and a socket no process was
// found for is remembered as such for a while.
#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"

namespace zorvnet {

// Who owns a socket, as captured when it was looked up: kept with its connection, so that it
// stays known after the process has gone.
struct OwnerInfo {
    static constexpr uint32_t NO_UID = 0xffffffffu;
    static constexpr size_t NAME_MAX_BYTES = 63;   // of /proc/PID/comm (15 for a program)
    static constexpr size_t EXE_MAX_BYTES = 4095;  // of the /proc/PID/exe link
    uint32_t uid = NO_UID;
    uint32_t processId = 0;
    std::string name;  // empty: not known
    std::string exe;
};

// The name and executable of process `pid` under `root` (/proc), read through one handle on
// its folder, so both are of that very process; when `fd` is not negative, only if that
// process still holds socket `inode` at descriptor `fd` (a pid that was reused meanwhile
// gives nothing). Bounded reads; what cannot be read stays empty.
void describeProcess(const std::string& root, pid_t pid, uint64_t inode, int fd, OwnerInfo& owner);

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

// Lookups the kernel refused, told once: a failure is reported when it is not the one noted
// last, and a lookup that worked (0) lets the next failure be told again. The threads that
// make lookups share one.
class LookupFailures {
public:
    // report: where the line goes (null: stderr).
    explicit LookupFailures(std::function<void(const std::string&)> report = nullptr);
    // `consequence` says what the failure means for the caller.
    void note(int error, const char* consequence);

private:
    std::atomic<int> last_{0};
    std::function<void(const std::string&)> report_;
};

// What one lookup may spend: descriptor links read, and time on the index's clock. A lookup
// that runs out gives up (no owner); `cancel`, when set, ends it as well.
struct LookupBudget {
    size_t descriptors = 200000;
    uint64_t deadlineMs = UINT64_MAX;
    const std::atomic<bool>* cancel = nullptr;
};

// Sockets that a lookup found without an owner (or gave up on), each remembered for MISS_MS, at
// most MISS_LIMIT of them, the oldest forgotten first. Indexes on different threads may share one.
class MissMemory {
public:
    static constexpr uint64_t MISS_MS = 10000;
    static constexpr size_t MISS_LIMIT = 4096;

    // nowMs: its clock (null: the monotonic clock).
    explicit MissMemory(std::function<uint64_t()> nowMs = nullptr);
    bool remembered(uint64_t inode);
    void remember(uint64_t inode);

private:
    std::mutex mutex_;
    std::function<uint64_t()> now_;
    std::unordered_map<uint64_t, uint64_t> misses_;        // inode -> until when
    std::deque<std::pair<uint64_t, uint64_t>> order_;      // (inode, until), oldest first
};

class ProcessIndex {
public:
    // root: where the process folders are ("/proc"; tests point elsewhere only for their own).
    // nowMs: the clock of budgets and of remembered misses (null: the monotonic clock).
    // misses: shared with other indexes (it must outlive this one); null for one of its own.
    explicit ProcessIndex(std::string root = "/proc", std::function<uint64_t()> nowMs = nullptr,
                          MissMemory* misses = nullptr);

    // The process holding socket `inode`, 0 when none does (it exited, or it is elsewhere) or
    // when the budget ran out first. Either way the socket is remembered as a miss and not
    // looked for again while it is.
    pid_t owner(uint64_t inode, uint32_t uid, const LookupBudget& budget = LookupBudget{});

    // Only the quick part: the socket known to the index, a remembered miss, and the processes
    // of the socket's user. True when that decided (`pid` the owner, or 0 for a remembered
    // miss); false when only a look at other users' processes can tell.
    bool quickOwner(uint64_t inode, uint32_t uid, const LookupBudget& budget, pid_t& pid);

    // Convenience: the owner of the socket found by diagnostics, 0 when not found.
    pid_t owner(const SocketOwner& socket) { return socket.inode ? owner(socket.inode, socket.uid) : 0; }

    // The descriptor at which the index last saw socket `inode` held, -1 when it does not know.
    int descriptorOf(uint64_t inode) const {
        auto holder = byInode_.find(inode);
        return holder == byInode_.end() ? -1 : holder->second.fd;
    }

    // Descriptor links read since the index was made (what lookups cost).
    uint64_t descriptorsRead() const { return descriptorsRead_; }

private:
    struct Holder {
        pid_t pid;
        int fd;
    };
    // The spending of one lookup.
    struct Spend {
        const LookupBudget& budget;
        std::function<uint64_t()>& now;
        size_t left;
        bool out = false;
        bool spent();  // true once the budget is gone; counts one descriptor
    };
    bool stillHolds(const Holder& holder, uint64_t inode) const;
    pid_t processOf(pid_t task) const;
    pid_t newestPid() const;
    // Records the sockets of `pid` until the budget runs out; true if it holds `inode`. A
    // process cut short is not taken as seen.
    bool scan(pid_t pid, uint64_t inode, Spend& spend);
    // Steps of a lookup: -1 while undecided.
    pid_t known(uint64_t inode);
    pid_t search(uint64_t inode, uint32_t uid, Spend& spend, bool mine);
    std::vector<pid_t> running();  // newest first
    void noteOwner(pid_t pid);     // puts `pid` first among the recent owners
    int64_t userOf(pid_t pid, Spend& spend);  // -1: gone, or the budget ran out

    std::string root_;
    std::function<uint64_t()> now_;
    std::unordered_map<uint64_t, Holder> byInode_;
    std::unordered_set<pid_t> seen_;     // processes scanned at least once
    std::unordered_set<pid_t> holders_;  // processes that held a socket when scanned
    std::unordered_map<pid_t, uint32_t> users_;  // the user of each process looked at
    std::vector<pid_t> recentOwners_;            // the last owners found, the latest first
    std::unique_ptr<MissMemory> ownMisses_;
    MissMemory* misses_;
    uint64_t descriptorsRead_ = 0;
};

}  // namespace zorvnet
