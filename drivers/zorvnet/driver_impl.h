// The state of zorvnet and the work each part of it does, by the thread that owns it. The link
// server (LinkServer, on the link thread) serves the device socket: the library's connections,
// the requests as they come in, every datagram that goes out, and the library's reads. The
// relays (Relay, one per relaying thread) each own a share of the connections and endpoints,
// with their socket I/O: a connection is accepted by one relay's listener (the relays'
// listeners share their addresses) and stays there, and its id says which relay it is. They
// share Handoffs: a queue from the link server to each relay that neither waits on
// (handoff.h), the library's side of every relay (LibraryQueue: the events on their way, the
// reads, the datagrams to send, under one lock), the rules, the counts and the wake-ups. Every
// member function of a part checks it runs on its owner's thread (owning_thread.h, in debug and
// sanitizer builds). In transparent mode, work that may wait runs on helper threads the first
// relay only hands it to: the owner lookups (owner_lookup.h), whose answers come back to the
// relay that asked through queues of the same kind, and the checks of the listed inbound ports
// (a worker, worker.h). The definitions are split by job:
//   event_loop.cpp   descriptors, start, the relaying threads and each turn's interest
//   link_thread.cpp  the link server: device connections, their requests in, their datagrams out
//   library_queue.cpp  the library's side: events handed over, reads completed, datagrams out
//   device_link.cpp  a relay's side of the link: requests, replies, events handed over
//   requests.cpp     the messages the library writes
//   tcp_relay.cpp    TCP connections: accept, connect, relay
//   udp_relay.cpp    UDP endpoints
//   release.cpp      a connection or endpoint the library lets go
//   idle_close.cpp   the idle timeout of UDP endpoints and the teardown of what ended
//   transparent_relay.cpp  transparent mode: its sockets and rules, intercepted connections
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zorvapi.h>

#include "channel/message.h"
#include "driver.h"
#include "handoff.h"
#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"
#include "netrules.h"
#include "owner.h"
#include "owner_lookup.h"
#include "owning_thread.h"
#include "rules.h"
#include "transparent.h"
#include "worker.h"

namespace zorvnet {

using namespace zorvlink;
constexpr size_t LINK_HEADER = LINK_HEADER_SIZE;

// Win32 error codes in completions.
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_GRACEFUL_DISCONNECT = 1226;

// Limits. Each bounds memory against a slow or hostile side.
constexpr size_t MAX_BATCH = READ_BUFFER_SIZE;        // bytes in one read completion
constexpr size_t MAX_REQUEST = LINK_MAX_DATAGRAM;      // largest request datagram taken
constexpr size_t EVENT_LIMIT = 1 << 20;               // queued event bytes: above, no socket is read
constexpr size_t FLOW_LIMIT_BYTES = 65536;            // bytes waiting for one socket: above, writes are refused
                                                      // (posted: its source is no longer read)
constexpr size_t POSTED_HARD_LIMIT = 16 * FLOW_LIMIT_BYTES;  // posted bytes one direction holds: beyond, a reset
constexpr size_t REPLY_LIMIT = 1 << 20;               // unsent replies: above, no request is read
constexpr size_t MAX_PENDING_READS = 4;
constexpr size_t MAX_DEVICE_CONNECTIONS = 8;
constexpr size_t TCP_READ_CHUNK = 8192;               // the most the library posts back in one message: one event's data
constexpr size_t TCP_READ_MAX = 65536;                // bytes taken from a direct TCP connection's socket in one call
// From a filtered one: as many whole events as one read completion carries.
constexpr size_t FILTERED_READ_MAX = MAX_BATCH / (TCP_READ_CHUNK + MESSAGE_HEADER_SIZE) * TCP_READ_CHUNK;
constexpr size_t UDP_DATAGRAM_MAX = 65536;
constexpr int UDP_BURST = 64;                         // datagrams taken per wake-up of one socket
constexpr int DEVICE_BUFFER = 4 * (int)(MAX_BATCH + LINK_HEADER);

// Socket-option names understood in MSG_TCP_SET_SOCKOPT (the TDI connection-object ids).
constexpr uint32_t TCP_SOCKET_NODELAY = 1;
constexpr uint32_t TCP_SOCKET_KEEPALIVE = 2;
constexpr uint32_t TCP_SOCKET_WINDOW = 6;

// What an epoll token names: the kind in the top byte, an index or id below it. A new kind of
// socket gets a Kind, a case in handle() and its interest in refreshInterest() (event_loop.cpp);
// watch() registers any descriptor with the loop.
enum Kind : uint64_t {
    K_WAKE = 1,
    K_DEVICE_LISTEN,
    K_DEVICE,
    K_DEVICE_RING,  // the driver's wake-up of a device connection on shared rings
    K_TCP_LISTEN,
    K_UDP_LISTEN,
    K_TCP_CLIENT,
    K_TCP_UPSTREAM,
    K_UDP_UPSTREAM,
    K_GATED,  // the set of reads that stop while the event queue is full
    K_LOCK,   // the socket of the namespace hold, where another instance asks who holds it
};
constexpr uint64_t token(Kind kind, uint64_t id) { return (uint64_t(kind) << 56) | id; }

// getU32 and putU32 are the device link's (link/datagram.h).
inline uint64_t getU64(const unsigned char* at) {
    return uint64_t(getU32(at)) | uint64_t(getU32(at + 4)) << 32;
}

inline uint16_t windowsFamily(const Address& address) { return address.family() == AF_INET6 ? 23 : 2; }

inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A relay passes each chunk on as soon as it has it: holding a small segment back until the
// previous one is acknowledged (Nagle) only adds a stall on top of the sender's own choice.
inline void sendAtOnce(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class SteadyClock : public Clock {
public:
    uint64_t nowMs() override {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }
};

struct Completion {
    uint32_t status;
    uint32_t count;
};

// Bytes on their way to one socket: appended at the back, sent from the front. What was sent is
// dropped from the front only now and then, so a partial send costs no copy of the rest.
class OutBytes {
public:
    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return bytes_.data() + head_; }
    void append(const char* data, size_t length) { bytes_.append(data, length); }
    void consume(size_t length) {
        head_ += length;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        } else if (head_ >= TCP_READ_MAX && 2 * head_ >= bytes_.size()) {
            bytes_.erase(0, head_);
            head_ = 0;
        }
    }

private:
    std::string bytes_;
    size_t head_ = 0;
};

// Where an accepted TCP connection comes from. Forward pairs: a local client, owner unknown.
struct Origin {
    bool intercepted = false;  // by transparent mode
    bool inbound = false;      // the client is the remote side
    uint32_t processId = 0;
};

// What the link server hands a relay, in the order it happened.
struct Inbound {
    enum Kind : uint8_t { Request, SessionOpened, SessionEnded };
    Kind kind = Request;
    uint64_t device = 0;
    bool postedWrites = false;  // SessionOpened: the library took posted writes
    size_t total = 0;   // a request's size as sent: more than `bytes` when it was truncated
    std::string bytes;  // the request datagram, as much of it as was taken
};
// A datagram on its way to the library, for the link server to send.
struct Outbound {
    uint64_t device = 0;
    std::string datagram;
};

// An event on its way to the library.
struct Event {
    uint32_t code;
    uint64_t id;
    std::string message;  // header and payload
};
// What the relay of an event learns once a read completion carried it.
struct TakenEvent {
    uint32_t code;
    uint64_t id;
    size_t dataBytes;  // the payload's
};
// A read of the library's, waiting for events.
struct PendingRead {
    uint64_t device;
    uint32_t tag;
    uint32_t size;
};

// The link server's queue for one relay, and what else wakes that relay.
struct RelayInbox {
    Handoff<Inbound> requests;
    Waker wake;  // the relay's wake-up: requests came, stop(), a moved clock, the flags below
    std::atomic<bool> eventsTaken{false};  // a read completion carried some of its events
    std::atomic<bool> recheck{false};      // the event queue drained or a connection slot came free
    void raise(std::atomic<bool>& flag) {
        flag.store(true, std::memory_order_seq_cst);
        wake.notify();
    }
};

// The library's side, which every relay shares: its session, the events of every relay on
// their way to it in the order they were handed over (so in order per connection), its
// outstanding reads, the owners of what closed, and every datagram to it in the order they
// were made. A relay gathers its turn's events and hands them over at once. When the session is
// on the shared rings, whichever thread makes a datagram puts it into the reply ring itself,
// under the lock, unless datagrams wait before it; those wait in `toLink` for the link server,
// which puts them in under the same lock once there is room.
struct LibraryQueue {
    struct ClosedOwner {
        std::shared_ptr<const OwnerInfo> owner;
        bool delivered = false;  // the close has gone out in a read completion
    };
    std::mutex mutex;
    // Under `mutex`:
    uint64_t session = 0;  // the device connection of the library that opened, 0 without one
    std::deque<Event> events;
    std::deque<PendingRead> reads;
    // The owners of connections and endpoints whose close the library has been told of, or is
    // about to be: it may still ask about them until it has walked the batch that carried the
    // close, which its next read says. (id, kind 6 or 17) -> the owner.
    std::map<std::pair<uint64_t, uint32_t>, ClosedOwner> closedOwners;
    std::deque<Outbound> toLink;
    RingLink* ring = nullptr;  // the session's reply ring (null: on the socket, or no session)
    bool ringFull = false;     // what waits for it waits for room, which wakes the link server
    std::vector<std::vector<TakenEvent>> taken;  // by relay, until it looks
    // The bytes of every event not yet in a read completion, those a relay has not handed over
    // yet included: at EVENT_LIMIT no relay reads a filtered source.
    std::atomic<size_t> eventBytes{0};
};

// The library's rules, matched by every relay, changed by whichever takes the request.
class SharedRules {
public:
    bool add(const zorvapi::_ZORV_RULE& rule, bool first) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        return rules_.add(rule, first);
    }
    void clear() {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        rules_.clear();
    }
    Verdict match(const Candidate& candidate, uint32_t& flags) const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return rules_.match(candidate, flags);
    }

private:
    mutable std::shared_mutex mutex_;
    RuleSet rules_;
};

// All the threads share. Bytes handed to a relay or waiting for the link server count against
// REPLY_LIMIT with the unsent replies: above it the link server reads no request, and it says
// so in linkThrottled, so that a relay wakes it once it has taken some.
struct Handoffs {
    explicit Handoffs(size_t relayCount);

    std::vector<std::unique_ptr<RelayInbox>> relays;
    LibraryQueue library;
    SharedRules rules;
    std::atomic<size_t> handedBytes{0};
    std::atomic<bool> linkThrottled{false};
    Waker linkWake;  // the link thread's: datagrams to send, stop()
    std::atomic<bool> stopping{false};
    // Connections and endpoints of every relay, against Config::maxConnections; a relay takes a
    // slot before it accepts, and gives it back when the connection is gone.
    std::atomic<uint32_t> liveConnections{0};

    // The relay that owns a connection's or endpoint's id (each makes ids of its own residue).
    size_t relayOf(uint64_t id) const { return size_t(id % relays.size()); }
    void stop();     // every thread ends its loop; safe in a signal handler
    void wakeAll();  // every relay re-reads the clock
    bool takeSlot(uint32_t max);
    void giveSlot(uint32_t max);

    // ---------------------------------------------------------- library_queue.cpp
    // Any thread: a datagram for the library, after what was made before it.
    void sendToLibrary(uint64_t device, std::string&& datagram);
    // The link server's: the queue's part of opening and of the library leaving, the reads and
    // their cancels, and the datagrams to send.
    void sessionOpened(uint64_t device, RingLink* ring);
    void sessionEnded(uint64_t device);
    void readRequest(uint64_t device, uint32_t tag, uint32_t size);
    void cancelRequest(uint64_t device, uint32_t tag);
    // What waits for the session's ring goes into it, as far as there is room; what is for the
    // socket (or for a connection that is gone) is moved to `out`. True when anything was
    // taken; `broken` when the ring's reader broke the rules, and the session must end.
    bool takeOutbound(std::deque<Outbound>& out, bool& broken);
    bool outboundWaiting();  // anything the link server can send now
    // A relay's: its events of `session` (dropped when that session is over) handed over, and
    // the reads completed with what the queue holds.
    void handOver(uint64_t session, std::deque<Event>& staged);
    // A relay's: what read completions carried of its events since it last looked.
    void takeTaken(size_t relay, std::vector<TakenEvent>& out);
    // A relay's: the events of `id` no read completion took yet whose code `mine` accepts, in
    // order, out of the queue.
    template <class Mine>
    std::vector<Event> takeEventsOf(uint64_t id, Mine mine) {
        std::vector<Event> out;
        std::lock_guard<std::mutex> lock(library.mutex);
        for (auto it = library.events.begin(); it != library.events.end();) {
            if (it->id != id || !mine(it->code)) {
                ++it;
                continue;
            }
            library.eventBytes.fetch_sub(it->message.size(), std::memory_order_relaxed);
            out.push_back(std::move(*it));
            it = library.events.erase(it);
        }
        return out;
    }
    void keepClosedOwner(uint64_t session, uint64_t id, uint32_t kind, const std::shared_ptr<const OwnerInfo>& owner);
    std::shared_ptr<const OwnerInfo> closedOwner(uint64_t id, uint32_t kind);

private:
    // Under library.mutex: completes the reads with as many whole events as each holds.
    void deliverLocked(std::vector<bool>& tookFrom, bool& eased, bool& linkWanted);
    void afterDelivery(const std::vector<bool>& tookFrom, bool eased, bool linkWanted);
    // True when the datagram waits for the link server (false: it is in the reply ring).
    bool queueLocked(uint64_t device, std::string&& datagram);
    bool replyLocked(uint64_t device, uint32_t tag, uint32_t status);
};

// A descriptor registered in an epoll set, and its interest.
struct Watch {
    uint64_t token;
    uint32_t mask;
};
// Registers `fd` in `set` under `tok` with the events in `mask`, as `registered` records. A
// registered descriptor whose mask drops to nothing stays with an empty mask until
// unwantedIn() sees it report a hang-up.
void watchIn(int set, std::unordered_map<int, Watch>& registered, int fd, uint64_t tok, uint32_t mask);
// True (and out of the set) when `fd` had no interest left: it reported only its hang-up.
bool unwantedIn(int set, std::unordered_map<int, Watch>& registered, int fd);
// A link header with room reserved for `bodyLength` more bytes.
std::string linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, size_t bodyLength);

// The link thread's part: the device socket and the library's connections to it.
struct LinkServer {
    static constexpr const char* partName = "LinkServer";
    // A connection to the device socket.
    // Once it took the shared rings, its datagrams go through them both ways, and the socket
    // only says when the library has gone.
    struct DeviceConn {
        int fd = -1;
        bool credentialsOk = false;
        uint32_t pid = 0;  // the peer's, as SO_PEERCRED gave it (0: not known)
        bool opened = false;
        bool closing = false;  // closes once its replies are sent
        bool dead = false;
        std::deque<std::string> replies;
        size_t replyBytes = 0;
        std::unique_ptr<RingLink> rings;
        bool postedWrites = false;  // took them with the rings: its data writes get no reply
    };

    const Config& config;
    Handoffs& shared;
    std::string devicePath;
    OwningThread owningThread;

    int epollFd = -1;
    std::unordered_map<int, Watch> watches;
    int listenFd = -1;
    bool bound = false;  // the device socket is ours to remove
    std::map<uint64_t, DeviceConn> devices;
    uint64_t nextDevice = 1;
    uint64_t openedDevice = 0;  // the device connection that opened (0: none)
    std::vector<unsigned char> requestBuffer = std::vector<unsigned char>(MAX_REQUEST);
    std::deque<Outbound> outbound;  // taken from the library's queue, being sent

    LinkServer(const Config& c, Handoffs& h, std::string path) : config(c), shared(h), devicePath(std::move(path)) {}
    ~LinkServer();  // closes the device connections and removes the device socket

    bool openDevice(std::string& error);
    void run();  // until stop()
    void refreshInterest();
    bool takeOutbound();
    void acceptDevices();
    void deviceReady(uint64_t serial, uint32_t mask);
    void intake(uint64_t serial, DeviceConn& device, size_t total);
    bool offerRings(const LinkHeader& open, size_t total, DeviceConn& device);
    bool serveRings();
    bool takeFromRing(uint64_t serial, DeviceConn& device);
    bool ringsMaySleep();
    void ringsAwake();
    bool ringReadable(const DeviceConn& device) const;
    void sendToDevice(uint64_t serial, std::string&& datagram);
    void flushReplies(uint64_t serial, DeviceConn& device);
    void dropDevice(uint64_t serial, DeviceConn& device);
    void reapDevices();
    void handToRelay(size_t relay, Inbound&& in);
    void handToEveryRelay(const Inbound& in);
    // The relay a request goes to: the one whose id it names (the first for those that name none).
    size_t relayFor(const unsigned char* datagram, size_t length) const;
};

// A relaying thread's part: the relaying of its share of the connections and endpoints, and
// what the library is told and asks of them. The first relay also holds what there is one of:
// transparent mode's rules and hold, the owner lookups, the inbound and group checks.
struct Relay {
    static constexpr const char* partName = "Relay";

    // One direction of a TCP connection: bytes on their way to the destination socket.
    struct Flow {
        OutBytes out;
        size_t undelivered = 0;     // data of this direction's events not yet in a read completion
        bool sourceEof = false;     // end of stream read from the source socket
        bool shutPending = false;   // the destination's write side shuts once `out` is written
        bool shut = false;
        bool readyOwed = false;     // a readiness event is due once `out` is below the limit
        bool readyQueued = false;   // a readiness event waits undelivered
        bool flushOwed = false;     // in pendingFlush: `out` is sent when the run of requests ends
    };

    // AwaitOwner: an intercepted connection held, unread, until its owner is known.
    enum class TcpState { AwaitOwner, AwaitAnswer, Connecting, Filtered, Direct };

    struct TcpConn {
        uint64_t id = 0;
        int clientFd = -1;
        int upstreamFd = -1;
        Address clientAddress;
        Address upstreamAddress;
        TcpState state = TcpState::AwaitAnswer;
        bool filtered = false;   // the library asked for events (once connected)
        bool reported = false;   // MSG_TCP_CONNECTED was sent in this session
        bool suspended = false;
        bool dead = false;
        bool touched = false;    // in `touched` this turn
        bool inbound = false;  // intercepted inbound: the client is the remote side
        bool orderly = false;  // both directions ended in order: the sockets close in order too
        uint32_t processId = 0;
        std::shared_ptr<const OwnerInfo> owner;  // null: never looked up
        uint32_t flags = 0;
        Flow send;     // client -> upstream
        Flow receive;  // upstream -> client
    };


    struct UdpEndpoint {
        uint64_t id = 0;
        size_t pair = 0;
        Address clientAddress;
        int sock = -1;
        bool filtered = false;
        bool reported = false;
        bool suspended = false;
        bool dead = false;
        bool sendOwed = false;
        bool receiveOwed = false;
        bool canSendQueued = false;
        bool canReceiveQueued = false;
        bool touched = false;
        bool inbound = false;  // intercepted inbound: `clientAddress` is the remote peer, `local` the server
        Address local;         // where the client's datagrams were addressed
        // An intercepted flow waits for its owner before the rules see it; its datagrams are
        // held meanwhile (up to FLOW_LIMIT_BYTES, and EVENT_LIMIT for all flows together; more
        // are dropped, as a full socket would).
        struct Held {
            Address to;
            std::string data;
        };
        bool awaitingOwner = false;
        std::shared_ptr<const OwnerInfo> owner;  // null: never looked up
        std::vector<Held> held;
        size_t heldBytes = 0;
        // Posted datagrams its sockets could not take yet, in order: [0] from the endpoint's own
        // socket, [1] to the client. Up to FLOW_LIMIT_BYTES each; more are dropped.
        std::deque<Held> posted[2];
        size_t postedBytes[2] = {0, 0};
        uint64_t lastActivity = 0;
        std::list<uint64_t>::iterator idlePosition;  // in `idleOrder`
        zorvapi::_ZORV_UDP_ENDPOINT record{};
    };

    struct Listener {
        int fd = -1;
        bool udp = false;
        bool receiveOwed = false;  // UDP: a datagram to a client was refused; EPOLLOUT is wanted
        Address upstream;          // forward pairs; intercepted traffic goes to its original destination
        bool transparent = false;
        bool inbound = false;
    };

    Config& config;
    Handoffs& shared;
    const size_t index;  // among the relays; its ids are index + a multiple of their number
    RelayInbox& inbox;
    OwningThread owningThread;
    SteadyClock steadyClock;
    Clock* clock;

    int epollFd = -1;
    // The reads of filtered TCP connections, whose events go to the library, wait in an epoll
    // set of their own, watched by the loop's set while the event queue has room: when it
    // fills, one change stops them all, and their interest stays as it is.
    int gatedFd = -1;
    std::unordered_map<int, Watch> gatedWatches;

    std::vector<Listener> listeners;
    std::vector<Address> listenAddresses;
    std::unordered_map<int, Watch> watches;  // registered descriptors and their interest

    uint64_t session = 0;  // the device connection of the library that opened, 0 without one
    bool postedWrites = false;  // the session took posted writes: data writes are not answered
    size_t heldPeak = 0;        // the most bytes one direction has held for its destination
    std::atomic<size_t> publishedHeldPeak{0};

    // The turn's events, handed over to the library's queue (LibraryQueue) when the turn ends
    // or a run of requests was taken.
    std::deque<Event> events;
    std::vector<TakenEvent> takenBuffer;
    void keepClosedOwner(uint64_t id, uint32_t kind, const std::shared_ptr<const OwnerInfo>& owner) {
        if (owner) shared.keepClosedOwner(session, id, kind, owner);
    }

    std::unordered_map<uint64_t, TcpConn> tcp;
    std::unordered_map<uint64_t, UdpEndpoint> udp;
    std::list<uint64_t> idleOrder;  // UDP endpoints, least recently active first

    // Connections and endpoints whose interest or life may have changed this turn; the end of
    // the turn reaps the dead among them and the next sets their interest. After a change that
    // concerns every one (the event queue filling or draining, the library leaving) all are
    // looked at once.
    std::vector<uint64_t> touched;
    bool touchAll = true;
    bool touchAllUdp = false;  // the event queue filled or drained: UDP reads follow it
    bool blockedAtRefresh = false;
    std::map<std::string, uint64_t> udpByClient;  // pair index + client address -> endpoint
    uint64_t nextSerial = 1;
    uint64_t newId() { return nextSerial++ * shared.relays.size() + index; }  // never 0

    std::vector<char> datagramBuffer = std::vector<char>(UDP_DATAGRAM_MAX);
    std::vector<char> relayBuffer = std::vector<char>(std::max(TCP_READ_MAX, FILTERED_READ_MAX));  // one TCP read

    NetRules netRules;          // transparent mode only; taken out when the driver goes
    TransparentHold transparentHold;  // of the namespace; let go after the rules are out
    LookupFailures lookupFailures;    // of the owner lookups and the inbound checks, told once
    // The inbound worker's once it runs (start() makes the first check itself).
    std::vector<uint16_t> openInbound;     // listed inbound ports with a local TCP listener, as installed
    std::vector<uint16_t> openInboundUdp;  // and with a local UDP socket (when inbound UDP is intercepted)
    uint64_t nextInboundCheck = 0;
    std::atomic<bool> inboundCheckBusy{false};  // a check was handed to the worker and has not ended
    std::string cgroupMount;           // --cgroup: the cgroup v2 mount the paths are below
    std::vector<ChosenGroup> groups;   // and the groups as the rules have them (then the worker's)
    uint64_t nextGroupCheck = 0;
    std::atomic<bool> groupCheckBusy{false};

    // Transparent mode's helper threads; declared after what they use, so they end first.
    OwnerSource* ownerSource;                  // null: the system's
    std::unique_ptr<OwnerLookups> ownLookups;  // the first relay's, made by start(): every relay asks them
    OwnerLookups* owners = nullptr;
    std::deque<std::pair<uint64_t, uint64_t>> ownerHolds;  // (deadline, id) of held ones, earliest first
    size_t heldBytes = 0;  // datagrams of all flows waiting for their owner
    Worker inboundWorker;

    Relay(Config& c, Handoffs& h, size_t i, Clock* testClock, OwnerSource* testOwners)
        : config(c), shared(h), index(i), inbox(*h.relays[i]), clock(testClock ? testClock : &steadyClock),
          ownerSource(testOwners) {}
    ~Relay();  // closes every descriptor of the relay, takes out transparent mode's rules

    // ---------------------------------------------------------- event_loop.cpp
    // The first relay: listeners, transparent mode and the owner lookups; then the device, by
    // the link server. Every other: listeners of its own in the same groups as the first's.
    void closeFd(int& fd);
    // Drops what the loop knows of `fd`'s registrations; closing it takes it out of the sets.
    void forget(int fd) {
        watches.erase(fd);
        gatedWatches.erase(fd);
    }
    void watch(int fd, uint64_t tok, uint32_t mask);
    void watchGated(int fd, uint64_t tok, uint32_t mask);
    void gatedReady();
    bool openSets(std::string& error);
    bool start(std::string& error);
    bool startBeside(const Relay& first, std::string& error);
    bool openListener(const ForwardPair& pair, std::string& error);
    // Listening sockets of several relays share their address in a SO_REUSEPORT group.
    bool sharesListeners() const { return shared.relays.size() > 1; }
    bool startHelpers();
    void stopHelpers();
    void runLoop();
    void handle(uint64_t tok, uint32_t mask);
    bool unwanted(int fd, bool gated = false);
    void refreshInterest();

    // Reads stop when the events waiting for the library reach EVENT_LIMIT, and start again only
    // once the library has taken half of them: each stop and start sets the interest of every
    // connection, so it should not happen on every read the library makes.
    size_t eventBytes() const { return shared.library.eventBytes.load(std::memory_order_relaxed); }
    bool readsBlocked() const {
        const size_t queued = eventBytes();
        return queued >= EVENT_LIMIT || (blockedAtRefresh && queued > EVENT_LIMIT / 2);
    }
    template <typename Connection>
    void touch(Connection& connection) {
        if (connection.touched) return;
        connection.touched = true;
        touched.push_back(connection.id);
    }
    void watchTcp(TcpConn& conn);
    void watchUdp(UdpEndpoint& endpoint);
    // A connection slot of the shared count, taken before a connection or endpoint is made.
    bool takeSlot() { return shared.takeSlot(config.maxConnections); }
    void giveSlot() { shared.giveSlot(config.maxConnections); }
    bool slotFree() const { return shared.liveConnections.load(std::memory_order_relaxed) < config.maxConnections; }

    // ---------------------------------------------------------- device_link.cpp
    bool takeInbound();
    void request(uint64_t serial, const std::string& bytes, size_t total);
    uint32_t queryAddress(const unsigned char* in, size_t inLength, uint32_t outSize, std::string& out);
    uint32_t queryOwner(const unsigned char* in, size_t inLength, uint32_t outSize, std::string& out);
    void queueEvent(uint32_t code, uint64_t id, const void* payload, size_t length);
    void eventTaken(const TakenEvent& event);
    void takeTaken();
    void deliver();
    void reply(uint64_t serial, uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const void* body,
               size_t bodyLength);
    void queueDatagramToLibrary(uint64_t serial, std::string&& datagram);
    void endSession();

    // ---------------------------------------------------------- requests.cpp
    // One message the library writes; `posted`: a posted write, whose completion nobody sees.
    Completion write(const unsigned char* message, size_t length, bool posted = false);
    Completion accepted(size_t length) { return Completion{0, uint32_t(length)}; }

    // ---------------------------------------------------------- tcp_relay.cpp
    // Work owed to one direction of a connection or endpoint after the current completion.
    struct DirectionItem {
        uint64_t id;
        bool sendDirection;
    };
    std::vector<DirectionItem> pendingFlush;

    void acceptTcp(uint64_t index);
    void adoptClient(int fd, const Address& peer, const Address& upstream, const Origin& origin = Origin{});
    TcpConn& newTcp(int fd, const Address& peer, const Address& upstream, const Origin& origin);
    void admit(TcpConn& conn);  // the rules, then the library or the upstream
    zorvapi::_ZORV_TCP_CONNECTION connectionRecord(const TcpConn& conn);
    Completion connectAnswer(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length);
    void connectUpstream(TcpConn& conn);
    void connected(TcpConn& conn);
    bool canRead(const TcpConn& conn, const Flow& flow) const;
    void tcpReady(uint64_t id, uint32_t mask, bool clientSide, bool gated = false);
    void readSource(TcpConn& conn, Flow& flow, bool clientSide);
    void flush(TcpConn& conn, Flow& flow);
    void finish(TcpConn& conn);
    Completion tcpData(TcpConn& conn, bool sendDirection, const unsigned char* data, uint32_t dataLength,
                       size_t length, bool posted);
    void oweFlush(TcpConn& conn, Flow& flow);
    void runPendingFlushes();
    // A posted session's filtered connection reads a source only while the bytes of its direction
    // waiting for the destination or for the library stay below FLOW_LIMIT_BYTES.
    bool heldFull(const Flow& flow) const {
        return postedWrites && flow.out.size() + flow.undelivered >= FLOW_LIMIT_BYTES;
    }
    Completion setSocketOption(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length);

    int destination(const TcpConn& conn, const Flow& flow) const {
        return &flow == &conn.send ? conn.upstreamFd : conn.clientFd;
    }
    // A socket failed (reset, broken pipe): the connection ends at once.
    void abort(TcpConn& conn) { finish(conn); }
    // Relayed sockets are made to reset their connection when closed (an intercepted client's
    // from the start, a pair's client once its upstream is connected), so that one cut short (a
    // failed socket, the library or zorvnet itself gone, however zorvnet ends) never looks
    // complete to either side; only a connection that ended in order closes in order.
    void closeTcp(TcpConn& conn) {
        if (conn.orderly) {
            resetOnClose(conn.clientFd, false);
            resetOnClose(conn.upstreamFd, false);
        }
        closeFd(conn.clientFd);
        closeFd(conn.upstreamFd);
    }

    // ---------------------------------------------------------- udp_relay.cpp
    std::vector<DirectionItem> pendingReadiness;

    void udpListenerReady(uint64_t index, uint32_t mask);
    UdpEndpoint* findOrCreateEndpoint(size_t pair, const Address& from, const Address& to);
    UdpEndpoint& newEndpoint(size_t pair, const Address& from, const Address& to);
    Verdict matchEndpoint(const UdpEndpoint& endpoint);
    bool openEndpoint(UdpEndpoint& endpoint, Verdict verdict);
    void clientDatagram(UdpEndpoint& endpoint, const Address& from, const Address& to, const char* data, size_t length);
    void queueDatagram(uint32_t code, uint64_t id, const Address& remote, const char* data, size_t length);
    void udpUpstreamReady(uint64_t id, uint32_t mask);
    void udpReadiness(UdpEndpoint& endpoint, bool sendDirection);
    static bool parseDatagram(const unsigned char* payload, uint32_t length, Address& remote,
                              const unsigned char*& data, size_t& dataLength);
    Completion udpData(UdpEndpoint& endpoint, bool sendDirection, const unsigned char* payload,
                       uint32_t payloadLength, size_t length, bool posted);
    // Sends the posted datagrams one way ([0] own socket, [1] to the client) holds; false when
    // some still wait for room.
    bool flushPosted(UdpEndpoint& endpoint, int way);
    void runPendingReadiness();

    std::string udpKey(size_t pair, const Address& address) { return std::to_string(pair) + "/" + address.key(); }

    // ---------------------------------------------------------- release.cpp
    template <class Mine>
    void takeEventsOf(uint64_t id, Mine mine, std::vector<Event>& out);
    void release(TcpConn& conn);
    void release(UdpEndpoint& endpoint);

    // ---------------------------------------------------------- transparent_relay.cpp
    bool claimTransparent(std::string& error);  // before anything is opened or installed
    bool startTransparent(std::string& error);
    void answerLockProbes();
    bool redirectedHere(const Address& destination, bool udp, bool inbound) const;
    void adoptIntercepted(int fd, const Address& peer, bool inbound);
    // Whether `flow` carries the send direction (towards the remote side).
    bool sendDirectionOf(const TcpConn& conn, const Flow& flow) const { return (&flow == &conn.send) != conn.inbound; }
    Flow& flowOf(TcpConn& conn, bool sendDirection) { return sendDirection != conn.inbound ? conn.send : conn.receive; }
    const Address& localAddressOf(const TcpConn& conn) const { return conn.inbound ? conn.upstreamAddress : conn.clientAddress; }
    const Address& remoteAddressOf(const TcpConn& conn) const { return conn.inbound ? conn.clientAddress : conn.upstreamAddress; }
    void markSocket(int fd) {
        if (config.transparent.enabled && fd >= 0) setMark(fd, config.transparent.mark);
    }
    // The owner of a held connection or endpoint: asked for, known, or given up on (0).
    void askOwner(uint64_t id, OwnerQuestion::Kind kind, const Address& local, const Address& remote,
                  bool onlyLocal = false);
    bool takeOwners();
    void expireOwnerHolds();
    void ownerKnown(uint64_t id, std::shared_ptr<const OwnerInfo> owner);
    // A datagram to the endpoint's client (from `remote`, as far as it can tell), and one from
    // the endpoint's own socket (to `remote`, or inbound to the local server).
    ssize_t sendToClient(const UdpEndpoint& endpoint, const Address& remote, const void* data, size_t length);
    ssize_t sendToUpstream(const UdpEndpoint& endpoint, const Address& remote, const void* data, size_t length);
    void refreshInbound();      // hands a due check to the inbound worker
    void checkInboundPorts(bool udp);  // the check itself (UDP ports too when `udp`): socket diagnostics, and nft when they changed
    bool interceptsInboundUdp() const;
    uint64_t inboundDeadline() const;

    // ---------------------------------------------------------- chosen_groups.cpp
    bool chooseGroups(std::string& error);  // finds the --cgroup groups at start
    void refreshGroups();                   // has the worker give the rules a group made anew
    void checkGroups();                     // on the worker
    uint64_t groupDeadline() const;
    // Whether new connections are taken while no library has the device open.
    bool takesUnattached() const { return config.unattached != Unattached::Hold; }

    // ---------------------------------------------------------- idle_close.cpp
    void noteActivity(UdpEndpoint& endpoint);
    int nextTimeout();
    void closeIdleEndpoints();
    void closeUdp(UdpEndpoint& endpoint);
    void reap();
};

// The parts, and what they share; declared so that the link server goes first.
struct Driver::Impl {
    Config config;
    Handoffs shared;
    // [0] the first; the others end before it, as they use its owner lookups.
    struct Relays : std::vector<std::unique_ptr<Relay>> {
        ~Relays() {
            while (!empty()) pop_back();
        }
    } relays;
    LinkServer link;

    Impl(Config c, std::string path, Clock* testClock, OwnerSource* testOwners);

    bool start(std::string& error);
    // The link thread, the other relays and the helpers started, the first relay run here, and
    // all of them ended.
    void run();
};

}  // namespace zorvnet
