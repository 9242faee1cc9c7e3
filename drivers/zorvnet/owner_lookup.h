// The owner lookups of transparent mode, off the relaying thread. The loop asks for the owner
// of a new connection's or UDP flow's socket and holds that one connection until the answer
// comes (or its hold runs out); nothing else waits. Two threads answer: a quick one finds the
// socket in the kernel's diagnostics and looks among its user's processes, and hands what that
// does not decide to a thorough one, which looks at everyone's. Each takes the sockets' users
// in turn, so that one user's many lookups, or many descriptors, do not hold up another's.
// Every lookup is bounded in descriptors read and in time, and a socket found without an
// owner is remembered as such for a while.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "driver.h"
#include "handoff.h"
#include "owner.h"

namespace zorvnet {

struct OwnerQuestion {
    enum Kind : uint8_t {
        TcpConnection,  // the TCP socket with local address `local` and peer `remote`
        TcpListener,    // the TCP socket listening on `local`
        UdpSocket,      // the UDP socket bound to `local`
    };
    uint64_t id = 0;  // the connection or endpoint that waits for the answer
    Kind kind = TcpConnection;
    Address local, remote;
    uint64_t deadlineMs = 0;  // on the lookups' clock: from then on the answer is 0, unlooked for
    // A forward pair's client: looked for only when `local` is one of the host's own addresses
    // (a remote client's port may well be bound here by someone else).
    bool onlyLocal = false;
    uint32_t consumer = 0;  // whose answer queue it goes to (OwnerLookups' `consumers`)
};

struct OwnerAnswer {
    uint64_t id = 0;
    std::shared_ptr<const OwnerInfo> owner;  // never null; processId 0: not found
};

// Where owners come from: the kernel's socket diagnostics and /proc. The quick thread calls
// socketOf() and quickOwner(), the thorough thread thoroughOwner(); each has an index of its
// own, so neither waits for the other, and the misses the thorough one finds are the quick
// one's too. Tests substitute a source that is slow or blocked.
class OwnerSource {
public:
    explicit OwnerSource(std::function<uint64_t()> nowMs = nullptr)
        : misses_(nowMs), quick_("/proc", nowMs, &misses_), thorough_("/proc", nowMs, &misses_) {}
    virtual ~OwnerSource() = default;
    OwnerSource(const OwnerSource&) = delete;
    OwnerSource& operator=(const OwnerSource&) = delete;

    virtual SocketOwner socketOf(const OwnerQuestion& question);
    // True when decided, with the owner (0: none) in `pid`.
    virtual bool quickOwner(const SocketOwner& socket, const LookupBudget& budget, pid_t& pid) {
        return quick_.quickOwner(socket.inode, socket.uid, budget, pid);
    }
    virtual pid_t thoroughOwner(const SocketOwner& socket, const LookupBudget& budget) {
        return thorough_.owner(socket.inode, socket.uid, budget);
    }
    // The owner of `socket` found to be `pid` (0: none) by the quick or the thorough stage, with
    // the uid, name and executable captured now.
    virtual std::shared_ptr<const OwnerInfo> describe(const SocketOwner& socket, pid_t pid, bool thorough) {
        auto owner = std::make_shared<OwnerInfo>();
        if (socket.inode != 0) owner->uid = socket.uid;
        if (pid > 0) {
            owner->processId = uint32_t(pid);
            describeProcess("/proc", pid, socket.inode, (thorough ? thorough_ : quick_).descriptorOf(socket.inode), *owner);
        }
        return owner;
    }
    // Called by OwnerLookups::stop() before it joins its threads: a lookup waiting on anything
    // but the budget's cancel flag must end now.
    virtual void cancel() {}

private:
    MissMemory misses_;
    ProcessIndex quick_, thorough_;
};

class OwnerLookups {
public:
    // The budgets of one lookup in each stage, and the longest a connection is held for its owner.
    static constexpr size_t QUICK_DESCRIPTORS = 20000;
    static constexpr uint64_t QUICK_MS = 50;
    static constexpr size_t THOROUGH_DESCRIPTORS = 200000;
    static constexpr uint64_t THOROUGH_MS = 250;
    static constexpr uint64_t HOLD_MS = 1000;

    // `answered` is called (from the lookups' threads) after each answer is queued, with the
    // consumer it is queued for. `source`: null for the system's. `failures`: where a socket
    // lookup the kernel refused is noted (its owner is then 0, unless another family's answer
    // found the socket); null: nowhere. Either, when given, must outlive this. `consumers`:
    // threads that ask and take answers, each its own (a question's `consumer`).
    OwnerLookups(Clock& clock, std::function<void(size_t consumer)> answered, OwnerSource* source,
                 LookupFailures* failures, size_t consumers);
    OwnerLookups(Clock& clock, std::function<void()> answered, OwnerSource* source = nullptr,
                 LookupFailures* failures = nullptr)
        : OwnerLookups(clock, [answered](size_t) { answered(); }, source, failures, 1) {}
    ~OwnerLookups() { stop(); }
    OwnerLookups(const OwnerLookups&) = delete;
    OwnerLookups& operator=(const OwnerLookups&) = delete;

    bool start(std::string& error);
    // Cancels the lookups in flight and ends both threads; unanswered questions are dropped.
    // Idempotent.
    void stop();

    // A consumer's: a question, with its deadline set (from any consumer's thread); its answers,
    // in any order (from its own thread only).
    void ask(const OwnerQuestion& question);
    bool take(OwnerAnswer& answer, size_t consumer = 0);
    // Whether an answer waits for `consumer`; read sequentially consistently (its check before
    // it sleeps).
    bool answered(size_t consumer = 0) const {
        return !answers_[consumer].quick.empty() || !answers_[consumer].thorough.empty();
    }

private:
    struct Pending {
        OwnerQuestion question;
        SocketOwner socket;
    };
    using ByUser = std::map<uint32_t, std::deque<Pending>>;
    // The next user's oldest lookup after `last`, round the users; false when there is none.
    static bool takeTurn(ByUser& queues, uint32_t& last, Pending& out);
    void runQuick();
    void runThorough();
    void answer(const OwnerQuestion& question, const SocketOwner& socket, pid_t pid, bool thorough);

    Clock& clock_;
    std::function<void(size_t)> answered_;
    std::unique_ptr<OwnerSource> own_;
    OwnerSource* source_;
    LookupFailures* failures_;

    std::mutex mutex_;
    std::condition_variable quickWake_, thoroughWake_;
    std::deque<OwnerQuestion> questions_;  // for the quick thread
    ByUser quickByUser_;                   // the quick thread's own: sockets found, by their user
    uint32_t lastQuickUser_ = 0;           // whose lookup the quick thread took last
    ByUser slowByUser_;                    // for the thorough thread
    uint32_t lastSlowUser_ = 0;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};

    // A consumer's answers, from either thread: one queue for each producer.
    struct Answers {
        Handoff<OwnerAnswer> quick, thorough;
    };
    std::unique_ptr<Answers[]> answers_;
    size_t consumers_;
    std::thread quick_, thorough_;
};

}  // namespace zorvnet
