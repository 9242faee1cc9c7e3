#include "driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include <zorvapi.h>

#include "channel/message.h"
#include "platform/linux/device_link.h"
#include "rules.h"

namespace zorvnet {

namespace {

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
constexpr size_t MAX_REQUEST = 16 + 16 + 262144;      // largest request datagram taken
constexpr size_t EVENT_LIMIT = 1 << 20;               // queued event bytes: above, no socket is read
constexpr size_t FLOW_LIMIT_BYTES = 65536;            // bytes waiting for one socket: above, writes are refused
constexpr size_t REPLY_LIMIT = 1 << 20;               // unsent replies: above, no request is read
constexpr size_t MAX_PENDING_READS = 4;
constexpr size_t MAX_DEVICE_CONNECTIONS = 8;
constexpr size_t TCP_READ_CHUNK = 16384;
constexpr size_t UDP_DATAGRAM_MAX = 65536;
constexpr int UDP_BURST = 64;                         // datagrams taken per wake-up of one socket
constexpr int DEVICE_BUFFER = 4 * (int)(MAX_BATCH + LINK_HEADER);

// Socket-option names understood in MSG_TCP_SET_SOCKOPT (the TDI connection-object ids).
constexpr uint32_t TCP_SOCKET_NODELAY = 1;
constexpr uint32_t TCP_SOCKET_KEEPALIVE = 2;
constexpr uint32_t TCP_SOCKET_WINDOW = 6;

enum Kind : uint64_t {
    K_WAKE = 1,
    K_DEVICE_LISTEN,
    K_DEVICE,
    K_TCP_LISTEN,
    K_UDP_LISTEN,
    K_TCP_CLIENT,
    K_TCP_UPSTREAM,
    K_UDP_UPSTREAM,
};
constexpr uint64_t token(Kind kind, uint64_t id) { return (uint64_t(kind) << 56) | id; }

uint32_t getU32(const unsigned char* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint64_t getU64(const unsigned char* at) {
    return uint64_t(getU32(at)) | uint64_t(getU32(at + 4)) << 32;
}

uint16_t windowsFamily(const Address& address) { return address.family() == AF_INET6 ? 23 : 2; }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A relay passes each chunk on as soon as it has it: holding a small segment back until the
// previous one is acknowledged (Nagle) only adds a stall on top of the sender's own choice.
void sendAtOnce(int fd) {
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

}  // namespace

struct Driver::Impl {
    // ------------------------------------------------------------------ state
    struct DeviceConn {
        int fd = -1;
        bool credentialsOk = false;
        bool opened = false;
        bool closing = false;  // closes once its replies are sent
        bool dead = false;
        std::deque<std::string> replies;
        size_t replyBytes = 0;
    };

    struct PendingRead {
        uint64_t device;
        uint32_t tag;
        uint32_t size;
    };

    struct Event {
        uint32_t code;
        uint64_t id;
        std::string message;  // header and payload
    };

    // One direction of a TCP connection: bytes on their way to the destination socket.
    struct Flow {
        std::string out;
        bool sourceEof = false;     // end of stream read from the source socket
        bool shutPending = false;   // the destination's write side shuts once `out` is written
        bool shut = false;
        bool readyOwed = false;     // a readiness event is due once `out` is below the limit
        bool readyQueued = false;   // a readiness event waits undelivered
    };

    enum class TcpState { AwaitAnswer, Connecting, Filtered, Direct };

    struct TcpConn {
        uint64_t id = 0;
        int client = -1;
        int upstream = -1;
        Address clientAddress;
        Address upstreamAddress;
        TcpState state = TcpState::AwaitAnswer;
        bool filtered = false;   // the library asked for events (once connected)
        bool reported = false;   // MSG_TCP_CONNECTED was sent in this session
        bool suspended = false;
        bool dead = false;
        uint32_t flags = 0;
        Flow send;     // client -> upstream
        Flow receive;  // upstream -> client
    };

    struct UdpEndpoint {
        uint64_t id = 0;
        size_t pair = 0;
        Address client;
        int sock = -1;
        bool filtered = false;
        bool reported = false;
        bool suspended = false;
        bool dead = false;
        bool sendOwed = false;
        bool receiveOwed = false;
        bool canSendQueued = false;
        bool canReceiveQueued = false;
        uint64_t lastActivity = 0;
        zorvapi::_ZORV_UDP_ENDPOINT record{};
    };

    struct Listener {
        int fd = -1;
        bool udp = false;
        Address upstream;
    };

    struct Watch {
        uint64_t token;
        uint32_t mask;
    };

    Config config;
    std::string devicePath;
    SteadyClock steadyClock;
    Clock* clock;

    int epollFd = -1;
    int wakeFd = -1;
    int deviceListenFd = -1;
    std::atomic<bool> stopping{false};
    bool deviceBound = false;

    std::vector<Listener> listeners;
    std::vector<Address> listenAddresses;
    std::unordered_map<int, Watch> watches;  // registered descriptors and their interest

    std::map<uint64_t, DeviceConn> devices;
    uint64_t nextDevice = 1;
    uint64_t client = 0;  // the device connection that opened, 0 without a library
    std::deque<PendingRead> pendingReads;

    std::deque<Event> events;
    size_t eventBytes = 0;
    std::atomic<size_t> publishedEventBytes{0};

    RuleSet rules;
    std::map<uint64_t, TcpConn> tcp;
    std::map<uint64_t, UdpEndpoint> udp;
    std::map<std::string, uint64_t> udpByClient;  // pair index + client address -> endpoint
    uint64_t nextId = 1;

    std::vector<unsigned char> requestBuffer = std::vector<unsigned char>(MAX_REQUEST);

    Impl(Config c, std::string path, Clock* testClock)
        : config(std::move(c)), devicePath(std::move(path)), clock(testClock ? testClock : &steadyClock) {}

    ~Impl() {
        for (auto& [id, conn] : tcp) closeTcp(conn);
        for (auto& [id, endpoint] : udp) closeFd(endpoint.sock);
        for (auto& [serial, device] : devices) closeFd(device.fd);
        for (Listener& listener : listeners) closeFd(listener.fd);
        if (deviceListenFd >= 0) {
            closeFd(deviceListenFd);
            if (deviceBound) unlink(devicePath.c_str());
        }
        closeFd(wakeFd);
        if (epollFd >= 0) close(epollFd);
    }

    // ------------------------------------------------------------------ descriptors
    void closeFd(int& fd) {
        if (fd < 0) return;
        watches.erase(fd);  // closing the descriptor also takes it out of the epoll set
        close(fd);
        fd = -1;
    }

    // Registers `fd` under `tok` with the events in `mask`. A descriptor without interest is
    // taken out of the set, so that a hung-up socket we do not want to read cannot spin the loop.
    void watch(int fd, uint64_t tok, uint32_t mask) {
        if (fd < 0) return;
        auto it = watches.find(fd);
        if (it == watches.end()) {
            if (mask == 0) return;
            epoll_event ev{};
            ev.events = mask;
            ev.data.u64 = tok;
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0) watches[fd] = Watch{tok, mask};
            return;
        }
        if (mask == 0) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            watches.erase(it);
            return;
        }
        if (it->second.mask == mask && it->second.token == tok) return;
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = tok;
        if (epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0) it->second = Watch{tok, mask};
    }

    // ------------------------------------------------------------------ start
    bool start(std::string& error) {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd < 0 || wakeFd < 0) {
            error = std::string("epoll: ") + std::strerror(errno);
            return false;
        }
        watch(wakeFd, token(K_WAKE, 0), EPOLLIN);
        for (const ForwardPair& pair : config.pairs)
            if (!openListener(pair, error)) return false;
        return openDevice(error);
    }

    bool openListener(const ForwardPair& pair, std::string& error) {
        int fd = socket(pair.listen.family(), (pair.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = "socket: " + std::string(std::strerror(errno));
            return false;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (pair.listen.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        Address bound = pair.listen;
        if (bind(fd, pair.listen.get(), pair.listen.length) != 0 || (!pair.udp && listen(fd, 128) != 0)) {
            error = "cannot listen on " + formatAddress(pair.listen) + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        bound.length = sizeof bound.storage;
        getsockname(fd, bound.get(), &bound.length);
        listeners.push_back(Listener{fd, pair.udp, pair.upstream});
        listenAddresses.push_back(bound);
        return true;
    }

    bool openDevice(std::string& error) {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        if (devicePath.empty() || devicePath.size() >= sizeof where.sun_path) {
            error = "device path does not fit a socket address: " + devicePath;
            return false;
        }
        std::memcpy(where.sun_path, devicePath.c_str(), devicePath.size() + 1);

        // The folder must be ours and private: the socket's own mode is the second fence.
        std::string folder = devicePath.substr(0, devicePath.rfind('/'));
        if (folder.empty()) folder = "/";
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
            error = "device folder missing or not owned by this user: " + folder;
            return false;
        }
        if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
            error = "cannot make the device folder private: " + folder;
            return false;
        }

        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = "socket: " + std::string(std::strerror(errno));
            return false;
        }
        if (lstat(devicePath.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) {
                error = "not a socket: " + devicePath;
                close(fd);
                return false;
            }
            int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            bool served = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
            if (probe >= 0) close(probe);
            if (served) {
                error = "device already served: " + devicePath;
                close(fd);
                return false;
            }
            unlink(devicePath.c_str());  // left behind by a driver that did not stop cleanly
        }
        int size = DEVICE_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            error = "cannot bind " + devicePath + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        deviceBound = true;
        deviceListenFd = fd;
        if (chmod(devicePath.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
            error = "cannot listen on " + devicePath + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // ------------------------------------------------------------------ loop
    void run() {
        epoll_event ready[64];
        while (!stopping.load(std::memory_order_acquire)) {
            refreshInterest();
            int n = epoll_wait(epollFd, ready, 64, nextTimeout());
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < n; ++i) handle(ready[i].data.u64, ready[i].events);
            sweepIdle();
            deliver();
            reap();
            publishedEventBytes.store(eventBytes, std::memory_order_release);
        }
    }

    void handle(uint64_t tok, uint32_t mask) {
        Kind kind = static_cast<Kind>(tok >> 56);
        uint64_t id = tok & ((uint64_t(1) << 56) - 1);
        switch (kind) {
        case K_WAKE: {
            uint64_t value;
            while (read(wakeFd, &value, sizeof value) > 0) {
            }
            break;
        }
        case K_DEVICE_LISTEN: acceptDevices(); break;
        case K_DEVICE: deviceReady(id, mask); break;
        case K_TCP_LISTEN: acceptTcp(id); break;
        case K_UDP_LISTEN: udpListenerReady(id, mask); break;
        case K_TCP_CLIENT: tcpReady(id, mask, true); break;
        case K_TCP_UPSTREAM: tcpReady(id, mask, false); break;
        case K_UDP_UPSTREAM: udpUpstreamReady(id, mask); break;
        }
    }

    bool readsBlocked() const { return eventBytes >= EVENT_LIMIT; }

    size_t liveConnections() const { return tcp.size() + udp.size(); }

    // Every descriptor's interest follows from the state; set it once per turn of the loop.
    void refreshInterest() {
        watch(deviceListenFd, token(K_DEVICE_LISTEN, 0), EPOLLIN);
        for (auto& [serial, device] : devices) {
            uint32_t mask = 0;
            if (!device.dead && !device.closing && device.replyBytes < REPLY_LIMIT) mask |= EPOLLIN;
            if (!device.dead && !device.replies.empty()) mask |= EPOLLOUT;
            watch(device.fd, token(K_DEVICE, serial), mask);
        }
        bool acceptOk = client != 0 && !readsBlocked() && liveConnections() < config.maxConnections;
        for (size_t i = 0; i < listeners.size(); ++i) {
            const Listener& listener = listeners[i];
            if (!listener.udp) {
                watch(listener.fd, token(K_TCP_LISTEN, i), acceptOk ? uint32_t(EPOLLIN) : 0u);
                continue;
            }
            uint32_t mask = readsBlocked() ? 0u : uint32_t(EPOLLIN);
            for (auto& [id, endpoint] : udp)
                if (endpoint.pair == i && endpoint.receiveOwed) mask |= EPOLLOUT;
            watch(listener.fd, token(K_UDP_LISTEN, i), mask);
        }
        for (auto& [id, conn] : tcp) {
            if (conn.dead) continue;
            uint32_t clientMask = 0, upstreamMask = 0;
            if (conn.state == TcpState::Connecting) {
                upstreamMask = EPOLLOUT;
            } else if (conn.state != TcpState::AwaitAnswer) {
                if (canRead(conn, conn.send)) clientMask |= EPOLLIN;
                if (!conn.receive.out.empty()) clientMask |= EPOLLOUT;
                if (canRead(conn, conn.receive)) upstreamMask |= EPOLLIN;
                if (!conn.send.out.empty()) upstreamMask |= EPOLLOUT;
            }
            watch(conn.client, token(K_TCP_CLIENT, id), clientMask);
            watch(conn.upstream, token(K_TCP_UPSTREAM, id), upstreamMask);
        }
        for (auto& [id, endpoint] : udp) {
            if (endpoint.dead) continue;
            uint32_t mask = 0;
            if (!endpoint.suspended && !(endpoint.filtered && readsBlocked())) mask |= EPOLLIN;
            if (endpoint.sendOwed) mask |= EPOLLOUT;
            watch(endpoint.sock, token(K_UDP_UPSTREAM, id), mask);
        }
    }

    int nextTimeout() {
        if (udp.empty()) return -1;
        uint64_t now = clock->nowMs();
        uint64_t soonest = UINT64_MAX;
        for (auto& [id, endpoint] : udp)
            if (!endpoint.dead) soonest = std::min(soonest, endpoint.lastActivity + config.udpIdleMs);
        if (soonest == UINT64_MAX) return -1;
        if (soonest <= now) return 0;
        return int(std::min<uint64_t>(soonest - now, 60000));
    }

    // ------------------------------------------------------------------ events to the library
    void queueEvent(uint32_t code, uint64_t id, const void* payload, size_t length) {
        if (client == 0) return;  // nobody to tell: events belong to one library session
        Event event{code, id, std::string()};
        DriverMessage header{};
        fillHeader(&header, code, id, uint32_t(length));
        event.message.reserve(MESSAGE_HEADER_SIZE + length);
        event.message.append(reinterpret_cast<const char*>(&header), MESSAGE_HEADER_SIZE);
        if (length) event.message.append(static_cast<const char*>(payload), length);
        eventBytes += event.message.size();
        events.push_back(std::move(event));
    }

    void eventTaken(const Event& event) {
        eventBytes -= event.message.size();
        if (event.code == MSG_TCP_CAN_SEND || event.code == MSG_TCP_CAN_RECEIVE) {
            auto it = tcp.find(event.id);
            if (it != tcp.end())
                (event.code == MSG_TCP_CAN_SEND ? it->second.send : it->second.receive).readyQueued = false;
        } else if (event.code == MSG_UDP_CAN_SEND || event.code == MSG_UDP_CAN_RECEIVE) {
            auto it = udp.find(event.id);
            if (it != udp.end())
                (event.code == MSG_UDP_CAN_SEND ? it->second.canSendQueued : it->second.canReceiveQueued) = false;
        }
    }

    // Completes pending reads with as many whole events as each one holds.
    void deliver() {
        while (!pendingReads.empty() && !events.empty()) {
            PendingRead read = pendingReads.front();
            pendingReads.pop_front();
            size_t room = std::min<size_t>(read.size, MAX_BATCH);
            if (events.front().message.size() > room) {
                reply(read.device, OP_COMPLETE, read.tag, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
                continue;
            }
            // The events are copied once, straight into the completion datagram.
            size_t batchBytes = 0;
            for (auto it = events.begin(); it != events.end() && batchBytes + it->message.size() <= room; ++it)
                batchBytes += it->message.size();
            std::string datagram = linkHeader(OP_COMPLETE, read.tag, 0, uint32_t(batchBytes), batchBytes);
            while (!events.empty() && datagram.size() - LINK_HEADER + events.front().message.size() <= room) {
                datagram += events.front().message;
                eventTaken(events.front());
                events.pop_front();
            }
            queueDatagramToLibrary(read.device, std::move(datagram));
        }
    }

    // ------------------------------------------------------------------ device link
    void reply(uint64_t serial, uint32_t op, uint32_t tag, uint32_t status, uint32_t size,
               const void* body, size_t bodyLength) {
        std::string datagram = linkHeader(op, tag, status, size, bodyLength);
        if (bodyLength) datagram.append(static_cast<const char*>(body), bodyLength);
        queueDatagramToLibrary(serial, std::move(datagram));
    }

    // A link header with room reserved for `bodyLength` more bytes.
    static std::string linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, size_t bodyLength) {
        unsigned char bytes[LINK_HEADER];
        putU32(bytes, op);
        putU32(bytes + 4, tag);
        putU32(bytes + 8, status);
        putU32(bytes + 12, size);
        std::string datagram;
        datagram.reserve(LINK_HEADER + bodyLength);
        datagram.append(reinterpret_cast<const char*>(bytes), LINK_HEADER);
        return datagram;
    }

    void queueDatagramToLibrary(uint64_t serial, std::string&& datagram) {
        auto it = devices.find(serial);
        if (it == devices.end() || it->second.dead) return;
        DeviceConn& device = it->second;
        device.replyBytes += datagram.size();
        device.replies.push_back(std::move(datagram));
        flushReplies(serial, device);
    }

    void flushReplies(uint64_t serial, DeviceConn& device) {
        while (!device.replies.empty()) {
            const std::string& next = device.replies.front();
            ssize_t sent = send(device.fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (wouldBlock(errno)) return;
                dropDevice(serial, device);
                return;
            }
            device.replyBytes -= next.size();
            device.replies.pop_front();
        }
        if (device.closing) dropDevice(serial, device);
    }

    void dropDevice(uint64_t serial, DeviceConn& device) {
        if (device.dead) return;
        device.dead = true;
        if (serial == client) endSession();
    }

    void acceptDevices() {
        for (;;) {
            int fd = accept4(deviceListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (devices.size() >= MAX_DEVICE_CONNECTIONS) {
                close(fd);
                continue;
            }
            DeviceConn device;
            device.fd = fd;
            ucred peer{};
            socklen_t length = sizeof peer;
            device.credentialsOk = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                                   peer.uid == geteuid();
            devices.emplace(nextDevice++, std::move(device));
        }
    }

    void deviceReady(uint64_t serial, uint32_t mask) {
        auto it = devices.find(serial);
        if (it == devices.end() || it->second.dead) return;
        if (mask & EPOLLOUT) flushReplies(serial, it->second);
        if (!(mask & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
        for (int i = 0; i < 32; ++i) {
            it = devices.find(serial);
            if (it == devices.end() || it->second.dead || it->second.closing) return;
            if (it->second.replyBytes >= REPLY_LIMIT) return;
            ssize_t n = recv(it->second.fd, requestBuffer.data(), requestBuffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (!wouldBlock(errno)) dropDevice(serial, it->second);
                return;
            }
            if (n == 0) {
                dropDevice(serial, it->second);
                return;
            }
            request(serial, it->second, size_t(n));
        }
    }

    // One request datagram of `total` bytes (more than the buffer when it was truncated).
    void request(uint64_t serial, DeviceConn& device, size_t total) {
        if (total < LINK_HEADER) return;  // no tag to answer to
        const unsigned char* bytes = requestBuffer.data();
        uint32_t op = getU32(bytes), tag = getU32(bytes + 4), status = getU32(bytes + 8),
                 size = getU32(bytes + 12);
        bool truncated = total > requestBuffer.size();
        const unsigned char* body = bytes + LINK_HEADER;
        size_t bodyLength = truncated ? 0 : total - LINK_HEADER;

        if (op == OP_OPEN) {
            if (device.opened) {
                reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
            } else if (!device.credentialsOk) {
                device.closing = true;
                reply(serial, OP_COMPLETE, tag, ERROR_ACCESS_DENIED, 0, nullptr, 0);
            } else if (client != 0) {
                device.closing = true;
                reply(serial, OP_COMPLETE, tag, ERROR_SHARING_VIOLATION, 0, nullptr, 0);
            } else {
                device.opened = true;
                client = serial;
                reply(serial, OP_COMPLETE, tag, 0, 0, nullptr, 0);
            }
            return;
        }
        if (op == OP_CANCEL) {
            for (auto it = pendingReads.begin(); it != pendingReads.end(); ++it) {
                if (it->device == serial && it->tag == tag) {
                    pendingReads.erase(it);
                    reply(serial, OP_COMPLETE, tag, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
                    return;
                }
            }
            return;  // already completed: every write and control request completes at once
        }
        if (!device.opened) {
            reply(serial, OP_COMPLETE, tag, ERROR_INVALID_HANDLE, 0, nullptr, 0);
            return;
        }
        if (truncated) {
            reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
            return;
        }
        switch (op) {
        case OP_READ:
            if (size < MESSAGE_HEADER_SIZE) {
                reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
            } else if (pendingReads.size() >= MAX_PENDING_READS) {
                reply(serial, OP_COMPLETE, tag, ERROR_BUSY, 0, nullptr, 0);
            } else {
                pendingReads.push_back(PendingRead{serial, tag, size});
                deliver();
                for (const PendingRead& read : pendingReads)
                    if (read.device == serial && read.tag == tag) {
                        reply(serial, OP_PENDING, tag, 0, 0, nullptr, 0);
                        break;
                    }
            }
            break;
        case OP_WRITE: {
            Completion done{ERROR_INVALID_PARAMETER, 0};
            if (size == bodyLength) done = write(body, bodyLength);
            reply(serial, OP_COMPLETE, tag, done.status, done.count, nullptr, 0);
            runPendingFlushes();
            deliver();
            break;
        }
        case OP_IOCTL: {
            unsigned char out[MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE] = {};
            uint32_t status2 = queryAddress(status, body, bodyLength, size, out);
            if (status2 == 0)
                reply(serial, OP_COMPLETE, tag, 0, sizeof out, out, sizeof out);
            else
                reply(serial, OP_COMPLETE, tag, status2, 0, nullptr, 0);
            break;
        }
        default: reply(serial, OP_COMPLETE, tag, ERROR_INVALID_FUNCTION, 0, nullptr, 0); break;
        }
    }

    uint32_t queryAddress(uint32_t code, const unsigned char* in, size_t inLength, uint32_t outSize,
                          unsigned char* out) {
        if (code != IOCTL_QUERY_TCP_ADDRESS) return ERROR_INVALID_FUNCTION;
        if (inLength < MESSAGE_HEADER_SIZE) return ERROR_INVALID_PARAMETER;
        if (outSize < MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE) return ERROR_INSUFFICIENT_BUFFER;
        uint64_t id = getU64(in + 4);
        auto it = tcp.find(id);
        if (it == tcp.end() || it->second.dead || !it->second.reported) return ERROR_NOT_FOUND;
        DriverMessage header{};
        fillHeader(&header, 0, id, ADDRESS_SLOT_SIZE);
        std::memcpy(out, &header, MESSAGE_HEADER_SIZE);
        addressToSlot(it->second.clientAddress, out + MESSAGE_HEADER_SIZE);
        return 0;
    }

    // The library went away: what it filtered cannot be carried on without it. Released and
    // unfiltered connections go on relaying by themselves.
    void endSession() {
        client = 0;
        pendingReads.clear();
        events.clear();
        eventBytes = 0;
        rules.clear();
        for (auto& [id, conn] : tcp) {
            // A connection the library was to see or answer cannot go on without it.
            if (conn.filtered || conn.state == TcpState::AwaitAnswer) conn.dead = true;
            conn.reported = false;
            conn.send.readyQueued = conn.receive.readyQueued = false;
        }
        for (auto& [id, endpoint] : udp) {
            if (endpoint.filtered) endpoint.dead = true;
            endpoint.reported = false;
            endpoint.canSendQueued = endpoint.canReceiveQueued = false;
        }
    }

    // ------------------------------------------------------------------ requests
    Completion accepted(size_t length) { return Completion{0, uint32_t(length)}; }

    Completion write(const unsigned char* message, size_t length) {
        if (length < MESSAGE_HEADER_SIZE) return Completion{ERROR_INVALID_PARAMETER, 0};
        uint32_t code = getU32(message);
        uint64_t id = getU64(message + 4);
        uint32_t payloadLength = getU32(message + 12);
        if (payloadLength != length - MESSAGE_HEADER_SIZE) return Completion{ERROR_INVALID_PARAMETER, 0};
        const unsigned char* payload = message + MESSAGE_HEADER_SIZE;

        switch (code) {
        case MSG_TCP_RECEIVE:
        case MSG_TCP_SEND:
        case MSG_TCP_SUSPEND:
        case MSG_TCP_RESUME:
        case MSG_TCP_DISABLE_FILTERING:
        case MSG_TCP_SET_SOCKOPT:
        case MSG_TCP_CONNECT_REQUEST: {
            auto it = tcp.find(id);
            if (it == tcp.end() || it->second.dead) return Completion{ERROR_NOT_FOUND, 0};
            TcpConn& conn = it->second;
            if (code == MSG_TCP_CONNECT_REQUEST) return connectAnswer(conn, payload, payloadLength, length);
            if (conn.state != TcpState::Filtered && conn.state != TcpState::Direct)
                return Completion{ERROR_NOT_FOUND, 0};  // not yet reported to the library
            if (code == MSG_TCP_SEND || code == MSG_TCP_RECEIVE)
                return tcpData(conn, code == MSG_TCP_SEND, payload, payloadLength, length);
            if (payloadLength != 0 && code != MSG_TCP_SET_SOCKOPT) return Completion{ERROR_INVALID_PARAMETER, 0};
            if (code == MSG_TCP_SUSPEND || code == MSG_TCP_RESUME) {
                conn.suspended = code == MSG_TCP_SUSPEND;
                return accepted(length);
            }
            if (code == MSG_TCP_DISABLE_FILTERING) {
                release(conn);
                return accepted(length);
            }
            return setSocketOption(conn, payload, payloadLength, length);
        }
        case MSG_UDP_RECEIVE:
        case MSG_UDP_SEND:
        case MSG_UDP_SUSPEND:
        case MSG_UDP_RESUME:
        case MSG_UDP_DISABLE_FILTERING: {
            auto it = udp.find(id);
            if (it == udp.end() || it->second.dead) return Completion{ERROR_NOT_FOUND, 0};
            UdpEndpoint& endpoint = it->second;
            endpoint.lastActivity = clock->nowMs();
            if (code == MSG_UDP_SEND || code == MSG_UDP_RECEIVE)
                return udpData(endpoint, code == MSG_UDP_SEND, payload, payloadLength, length);
            if (payloadLength != 0) return Completion{ERROR_INVALID_PARAMETER, 0};
            if (code == MSG_UDP_DISABLE_FILTERING) {
                release(endpoint);
            } else {
                endpoint.suspended = code == MSG_UDP_SUSPEND;
            }
            return accepted(length);
        }
        case MSG_ADD_RULE_0:
        case MSG_ADD_RULE_1: {
            if (payloadLength != sizeof(zorvapi::_ZORV_RULE)) return Completion{ERROR_INVALID_PARAMETER, 0};
            zorvapi::_ZORV_RULE rule;
            std::memcpy(&rule, payload, sizeof rule);
            if (!rules.add(rule, code == MSG_ADD_RULE_1)) return Completion{ERROR_NOT_ENOUGH_MEMORY, 0};
            return accepted(length);
        }
        case MSG_DELETE_RULES:
            if (payloadLength != 0) return Completion{ERROR_INVALID_PARAMETER, 0};
            rules.clear();
            return accepted(length);
        default: return Completion{ERROR_INVALID_FUNCTION, 0};
        }
    }

    // ------------------------------------------------------------------ TCP
    void acceptTcp(uint64_t index) {
        if (index >= listeners.size()) return;
        Listener& listener = listeners[index];
        for (int i = 0; i < 16; ++i) {
            if (client == 0 || readsBlocked() || liveConnections() >= config.maxConnections) return;
            Address peer;
            peer.length = sizeof peer.storage;
            int fd = accept4(listener.fd, peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            sendAtOnce(fd);
            uint32_t flags = 0;
            Verdict verdict = rules.match(Candidate{6, peer, listener.upstream}, flags);
            if (verdict == Verdict::Block) {
                close(fd);
                continue;
            }
            TcpConn& conn = tcp[nextId];
            conn.id = nextId++;
            conn.client = fd;
            conn.clientAddress = peer;
            conn.upstreamAddress = listener.upstream;
            if (verdict == Verdict::Pass) {
                conn.flags = 0;
                connectUpstream(conn);
                continue;
            }
            conn.flags = flags;
            conn.state = TcpState::AwaitAnswer;
            // The request record has the connection record's layout.
            zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
            static_assert(sizeof record == sizeof(zorvapi::_ZORV_TCP_CONNECT_REQUEST), "same layout");
            queueEvent(MSG_TCP_CONNECT_REQUEST, conn.id, &record, sizeof record);
        }
    }

    zorvapi::_ZORV_TCP_CONNECTION connectionRecord(const TcpConn& conn) {
        zorvapi::_ZORV_TCP_CONNECTION record{};
        record.filteringFlags = conn.flags;
        record.processId = 0;
        record.direction = zorvapi::ZORV_DIRECTION_OUT;
        record.ipFamily = windowsFamily(conn.upstreamAddress);
        addressToSlot(conn.clientAddress, record.localAddress);
        addressToSlot(conn.upstreamAddress, record.remoteAddress);
        return record;
    }

    Completion connectAnswer(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length) {
        if (conn.state != TcpState::AwaitAnswer) return Completion{ERROR_NOT_FOUND, 0};
        if (payloadLength != sizeof(zorvapi::_ZORV_TCP_CONNECT_REQUEST)) return Completion{ERROR_INVALID_PARAMETER, 0};
        zorvapi::_ZORV_TCP_CONNECT_REQUEST answer;
        std::memcpy(&answer, payload, sizeof answer);
        Address target;
        if (answer.filteringFlags & zorvapi::ZORV_BLOCK) {
            conn.dead = true;
            return accepted(length);
        }
        if (!slotToAddress(answer.remoteAddress, target)) {
            conn.dead = true;  // the connection cannot go anywhere
            return Completion{ERROR_INVALID_PARAMETER, 0};
        }
        conn.upstreamAddress = target;
        conn.flags = answer.filteringFlags & (zorvapi::ZORV_FILTER | zorvapi::ZORV_NO_RELEASE);
        if (!(conn.flags & zorvapi::ZORV_FILTER)) conn.flags = 0;
        connectUpstream(conn);
        return accepted(length);
    }

    void connectUpstream(TcpConn& conn) {
        conn.filtered = (conn.flags & zorvapi::ZORV_FILTER) != 0;
        conn.state = TcpState::Connecting;
        conn.upstream = socket(conn.upstreamAddress.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (conn.upstream < 0 ||
            (connect(conn.upstream, conn.upstreamAddress.get(), conn.upstreamAddress.length) != 0 &&
             errno != EINPROGRESS)) {
            conn.dead = true;
            return;
        }
        sendAtOnce(conn.upstream);
    }

    void connected(TcpConn& conn) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(conn.upstream, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            conn.dead = true;  // the client sees its connection close
            return;
        }
        if (!conn.filtered) {
            conn.state = TcpState::Direct;
            return;
        }
        conn.state = TcpState::Filtered;
        if (client == 0) {
            conn.dead = true;
            return;
        }
        conn.reported = true;
        zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
        queueEvent(MSG_TCP_CONNECTED, conn.id, &record, sizeof record);
    }

    bool canRead(const TcpConn& conn, const Flow& flow) const {
        if (conn.suspended || flow.sourceEof || conn.dead) return false;
        if (conn.state == TcpState::Filtered) return !readsBlocked();
        if (conn.state == TcpState::Direct) return flow.out.size() < FLOW_LIMIT_BYTES;
        return false;
    }

    void tcpReady(uint64_t id, uint32_t mask, bool clientSide) {
        auto it = tcp.find(id);
        if (it == tcp.end() || it->second.dead) return;
        TcpConn& conn = it->second;
        if (conn.state == TcpState::Connecting) {
            if (!clientSide) connected(conn);
            return;
        }
        Flow& inbound = clientSide ? conn.send : conn.receive;   // read from this side
        Flow& outbound = clientSide ? conn.receive : conn.send;  // written to this side
        if (mask & EPOLLOUT) flush(conn, outbound);
        if (conn.dead) return;
        if ((mask & (EPOLLIN | EPOLLHUP | EPOLLERR)) && canRead(conn, inbound)) readSource(conn, inbound, clientSide);
    }

    void readSource(TcpConn& conn, Flow& flow, bool clientSide) {
        char buffer[TCP_READ_CHUNK];
        ssize_t n = recv(clientSide ? conn.client : conn.upstream, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (!wouldBlock(errno) && errno != EINTR) abort(conn);
            return;
        }
        uint32_t code = clientSide ? MSG_TCP_SEND : MSG_TCP_RECEIVE;
        if (n == 0) flow.sourceEof = true;
        if (conn.state == TcpState::Filtered) {
            queueEvent(code, conn.id, buffer, size_t(n));
            return;
        }
        if (n == 0)
            flow.shutPending = true;
        else
            flow.out.append(buffer, size_t(n));
        flush(conn, flow);
    }

    int destination(const TcpConn& conn, const Flow& flow) const {
        return &flow == &conn.send ? conn.upstream : conn.client;
    }

    void flush(TcpConn& conn, Flow& flow) {
        int fd = destination(conn, flow);
        while (!flow.out.empty()) {
            ssize_t n = send(fd, flow.out.data(), flow.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (wouldBlock(errno) || errno == EINTR) break;
                abort(conn);
                return;
            }
            flow.out.erase(0, size_t(n));
        }
        if (flow.out.empty() && flow.shutPending && !flow.shut) {
            shutdown(fd, SHUT_WR);
            flow.shut = true;
        }
        if (flow.readyOwed && flow.out.size() < FLOW_LIMIT_BYTES && conn.state == TcpState::Filtered) {
            flow.readyOwed = false;
            if (!flow.readyQueued && conn.reported) {
                flow.readyQueued = true;
                queueEvent(&flow == &conn.send ? MSG_TCP_CAN_SEND : MSG_TCP_CAN_RECEIVE, conn.id, nullptr, 0);
            }
        }
        if (conn.send.shut && conn.receive.shut) finish(conn);
    }

    // Both directions are done: the connection ends in order.
    void finish(TcpConn& conn) {
        if (conn.dead) return;
        conn.dead = true;
        if (conn.reported) {
            zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
            queueEvent(MSG_TCP_CLOSED, conn.id, &record, sizeof record);
        }
    }

    // A socket failed (reset, broken pipe): the connection ends at once.
    void abort(TcpConn& conn) { finish(conn); }

    Completion tcpData(TcpConn& conn, bool sendDirection, const unsigned char* data, uint32_t dataLength, size_t length) {
        Flow& flow = sendDirection ? conn.send : conn.receive;
        if (flow.shutPending || flow.shut)
            return dataLength == 0 ? accepted(length) : Completion{ERROR_GRACEFUL_DISCONNECT, 0};
        flow.readyOwed = true;
        if (flow.out.size() >= FLOW_LIMIT_BYTES) return Completion{0, 0};  // refused; readiness follows
        if (dataLength == 0)
            flow.shutPending = true;
        else
            flow.out.append(reinterpret_cast<const char*>(data), dataLength);
        // Flushed right after the completion is sent (the library waits for that, the socket
        // does not), and so before any readiness event that flush() queues.
        pendingFlush.push_back(DirectionItem{conn.id, sendDirection});
        return accepted(length);
    }

    // Work owed to one direction of a connection or endpoint after the current completion.
    struct DirectionItem {
        uint64_t id;
        bool sendDirection;
    };
    std::vector<DirectionItem> pendingFlush;

    void runPendingFlushes() {
        std::vector<DirectionItem> items;
        items.swap(pendingFlush);
        for (const DirectionItem& item : items) {
            auto it = tcp.find(item.id);
            if (it == tcp.end() || it->second.dead) continue;
            flush(it->second, item.sendDirection ? it->second.send : it->second.receive);
        }
    }

    // The library lets go: data it has not yet been handed goes straight on, in order.
    void release(TcpConn& conn) {
        if (conn.state != TcpState::Filtered) return;
        conn.state = TcpState::Direct;
        conn.filtered = false;
        for (auto it = events.begin(); it != events.end();) {
            bool mine = it->id == conn.id &&
                        (it->code == MSG_TCP_SEND || it->code == MSG_TCP_RECEIVE ||
                         it->code == MSG_TCP_CAN_SEND || it->code == MSG_TCP_CAN_RECEIVE);
            if (!mine) {
                ++it;
                continue;
            }
            if (it->code == MSG_TCP_SEND || it->code == MSG_TCP_RECEIVE) {
                Flow& flow = it->code == MSG_TCP_SEND ? conn.send : conn.receive;
                size_t dataLength = it->message.size() - MESSAGE_HEADER_SIZE;
                if (dataLength == 0)
                    flow.shutPending = true;
                else if (!flow.shutPending && !flow.shut)
                    flow.out.append(it->message, MESSAGE_HEADER_SIZE, dataLength);
            }
            eventBytes -= it->message.size();
            it = events.erase(it);
        }
        conn.send.readyOwed = conn.receive.readyOwed = false;
        conn.send.readyQueued = conn.receive.readyQueued = false;
        pendingFlush.push_back(DirectionItem{conn.id, true});
        pendingFlush.push_back(DirectionItem{conn.id, false});
    }

    Completion setSocketOption(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length) {
        if (payloadLength < 27) return Completion{ERROR_INVALID_PARAMETER, 0};
        uint32_t entity = getU32(payload), instance = getU32(payload + 4), infoClass = getU32(payload + 8),
                 infoType = getU32(payload + 12), name = getU32(payload + 16), valueLength = getU32(payload + 20);
        if (entity != 0x401 || instance != 0 || infoClass != 0x200 || infoType != 0x300)
            return Completion{ERROR_INVALID_PARAMETER, 0};
        if (uint64_t(valueLength) + 27 != payloadLength) return Completion{ERROR_INVALID_PARAMETER, 0};
        if (valueLength != 4) return Completion{ERROR_INVALID_PARAMETER, 0};
        int value = int(getU32(payload + 24));
        int level = 0, option = 0;
        switch (name) {
        case TCP_SOCKET_NODELAY: level = IPPROTO_TCP; option = TCP_NODELAY; value = value != 0; break;
        case TCP_SOCKET_KEEPALIVE: level = SOL_SOCKET; option = SO_KEEPALIVE; value = value != 0; break;
        case TCP_SOCKET_WINDOW:
            if (value <= 0) return Completion{ERROR_INVALID_PARAMETER, 0};
            level = SOL_SOCKET;
            option = SO_RCVBUF;
            break;
        default: return Completion{ERROR_NOT_SUPPORTED, 0};
        }
        if (setsockopt(conn.upstream, level, option, &value, sizeof value) != 0)
            return Completion{ERROR_INVALID_PARAMETER, 0};
        return accepted(length);
    }

    void closeTcp(TcpConn& conn) {
        closeFd(conn.client);
        closeFd(conn.upstream);
    }

    // ------------------------------------------------------------------ UDP
    std::string udpKey(size_t pair, const Address& address) { return std::to_string(pair) + "/" + address.key(); }

    void udpListenerReady(uint64_t index, uint32_t mask) {
        if (index >= listeners.size()) return;
        Listener& listener = listeners[index];
        if (mask & EPOLLOUT) {
            for (auto& [id, endpoint] : udp)
                if (endpoint.pair == index && endpoint.receiveOwed) {
                    endpoint.receiveOwed = false;
                    udpReadiness(endpoint, false);
                }
        }
        if (!(mask & EPOLLIN)) return;
        std::vector<char> buffer(UDP_DATAGRAM_MAX);
        for (int i = 0; i < UDP_BURST && !readsBlocked(); ++i) {
            Address from;
            from.length = sizeof from.storage;
            ssize_t n = recvfrom(listener.fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.get(), &from.length);
            if (n < 0) return;
            UdpEndpoint* endpoint = findOrCreateEndpoint(index, from);
            if (!endpoint) continue;  // blocked, no library, or too many endpoints: dropped
            endpoint->lastActivity = clock->nowMs();
            if (!endpoint->filtered) {
                sendto(endpoint->sock, buffer.data(), size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL,
                       listener.upstream.get(), listener.upstream.length);
                continue;
            }
            if (endpoint->suspended) continue;  // a suspended endpoint drops, as a full socket would
            queueDatagram(MSG_UDP_SEND, endpoint->id, listener.upstream, buffer.data(), size_t(n));
        }
    }

    UdpEndpoint* findOrCreateEndpoint(size_t pair, const Address& from) {
        std::string key = udpKey(pair, from);
        auto known = udpByClient.find(key);
        if (known != udpByClient.end()) {
            auto it = udp.find(known->second);
            if (it != udp.end() && !it->second.dead) return &it->second;
        }
        if (client == 0 || liveConnections() >= config.maxConnections) return nullptr;
        const Listener& listener = listeners[pair];
        uint32_t flags = 0;
        Verdict verdict = rules.match(Candidate{17, from, listener.upstream}, flags);
        if (verdict == Verdict::Block) return nullptr;
        int sock = socket(listener.upstream.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) return nullptr;
        UdpEndpoint& endpoint = udp[nextId];
        endpoint.id = nextId++;
        endpoint.pair = pair;
        endpoint.client = from;
        endpoint.sock = sock;
        endpoint.filtered = verdict == Verdict::Filter;
        endpoint.lastActivity = clock->nowMs();
        endpoint.record.processId = 0;
        endpoint.record.ipFamily = windowsFamily(from);
        addressToSlot(from, endpoint.record.localAddress);
        udpByClient[key] = endpoint.id;
        if (endpoint.filtered) {
            endpoint.reported = true;
            queueEvent(MSG_UDP_CREATED, endpoint.id, &endpoint.record, sizeof endpoint.record);
        }
        return &endpoint;
    }

    void queueDatagram(uint32_t code, uint64_t id, const Address& remote, const char* data, size_t length) {
        std::string payload(36 + length, '\0');
        addressToSlot(remote, reinterpret_cast<unsigned char*>(&payload[8]));
        if (length) std::memcpy(&payload[36], data, length);
        queueEvent(code, id, payload.data(), payload.size());
    }

    void udpUpstreamReady(uint64_t id, uint32_t mask) {
        auto it = udp.find(id);
        if (it == udp.end() || it->second.dead) return;
        UdpEndpoint& endpoint = it->second;
        if ((mask & EPOLLOUT) && endpoint.sendOwed) {
            endpoint.sendOwed = false;
            udpReadiness(endpoint, true);
        }
        if (!(mask & (EPOLLIN | EPOLLERR))) return;
        std::vector<char> buffer(UDP_DATAGRAM_MAX);
        const Listener& listener = listeners[endpoint.pair];
        for (int i = 0; i < UDP_BURST; ++i) {
            if (endpoint.suspended || (endpoint.filtered && readsBlocked())) return;
            Address from;
            from.length = sizeof from.storage;
            ssize_t n = recvfrom(endpoint.sock, buffer.data(), buffer.size(), MSG_DONTWAIT, from.get(), &from.length);
            if (n < 0) return;
            endpoint.lastActivity = clock->nowMs();
            if (endpoint.filtered)
                queueDatagram(MSG_UDP_RECEIVE, endpoint.id, from, buffer.data(), size_t(n));
            else
                sendto(listener.fd, buffer.data(), size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL, endpoint.client.get(),
                       endpoint.client.length);
        }
    }

    void udpReadiness(UdpEndpoint& endpoint, bool sendDirection) {
        if (!endpoint.filtered || !endpoint.reported) return;
        bool& queued = sendDirection ? endpoint.canSendQueued : endpoint.canReceiveQueued;
        if (queued) return;
        queued = true;
        queueEvent(sendDirection ? MSG_UDP_CAN_SEND : MSG_UDP_CAN_RECEIVE, endpoint.id, nullptr, 0);
    }

    // Parses a datagram payload: options header, options, address slot, data.
    static bool parseDatagram(const unsigned char* payload, uint32_t length, Address& remote,
                              const unsigned char*& data, size_t& dataLength) {
        if (length < 36) return false;
        int32_t optionsLength = int32_t(getU32(payload + 4));
        if (optionsLength < 0 || uint64_t(optionsLength) + 36 > length) return false;
        if (!slotToAddress(payload + 8 + optionsLength, remote)) return false;
        data = payload + 36 + optionsLength;
        dataLength = length - 36 - size_t(optionsLength);
        return true;
    }

    Completion udpData(UdpEndpoint& endpoint, bool sendDirection, const unsigned char* payload, uint32_t payloadLength,
                       size_t length) {
        Address remote;
        const unsigned char* data = nullptr;
        size_t dataLength = 0;
        if (!parseDatagram(payload, payloadLength, remote, data, dataLength)) return Completion{ERROR_INVALID_PARAMETER, 0};
        const Listener& listener = listeners[endpoint.pair];
        ssize_t sent = sendDirection
                           ? sendto(endpoint.sock, data, dataLength, MSG_DONTWAIT | MSG_NOSIGNAL, remote.get(), remote.length)
                           : sendto(listener.fd, data, dataLength, MSG_DONTWAIT | MSG_NOSIGNAL, endpoint.client.get(),
                                    endpoint.client.length);
        if (sent < 0) {
            if (wouldBlock(errno) || errno == ENOBUFS) {
                (sendDirection ? endpoint.sendOwed : endpoint.receiveOwed) = true;
                return Completion{0, 0};  // refused; readiness follows once the socket drains
            }
            return Completion{ERROR_INVALID_PARAMETER, 0};
        }
        pendingReadiness.push_back(DirectionItem{endpoint.id, sendDirection});
        return accepted(length);
    }

    std::vector<DirectionItem> pendingReadiness;

    void runPendingReadiness() {
        std::vector<DirectionItem> items;
        items.swap(pendingReadiness);
        for (const DirectionItem& item : items) {
            auto it = udp.find(item.id);
            if (it != udp.end() && !it->second.dead) udpReadiness(it->second, item.sendDirection);
        }
    }

    void release(UdpEndpoint& endpoint) {
        if (!endpoint.filtered) return;
        endpoint.filtered = false;
        const Listener& listener = listeners[endpoint.pair];
        for (auto it = events.begin(); it != events.end();) {
            bool mine = it->id == endpoint.id && (it->code == MSG_UDP_SEND || it->code == MSG_UDP_RECEIVE ||
                                                  it->code == MSG_UDP_CAN_SEND || it->code == MSG_UDP_CAN_RECEIVE);
            if (!mine) {
                ++it;
                continue;
            }
            if (it->code == MSG_UDP_SEND || it->code == MSG_UDP_RECEIVE) {
                auto* message = reinterpret_cast<const unsigned char*>(it->message.data());
                Address remote;
                const unsigned char* data = nullptr;
                size_t dataLength = 0;
                if (parseDatagram(message + MESSAGE_HEADER_SIZE, uint32_t(it->message.size() - MESSAGE_HEADER_SIZE),
                                  remote, data, dataLength)) {
                    if (it->code == MSG_UDP_SEND)
                        sendto(endpoint.sock, data, dataLength, MSG_DONTWAIT | MSG_NOSIGNAL, remote.get(), remote.length);
                    else
                        sendto(listener.fd, data, dataLength, MSG_DONTWAIT | MSG_NOSIGNAL, endpoint.client.get(),
                               endpoint.client.length);
                }
            }
            eventBytes -= it->message.size();
            it = events.erase(it);
        }
        endpoint.canSendQueued = endpoint.canReceiveQueued = false;
        endpoint.sendOwed = endpoint.receiveOwed = false;
    }

    void sweepIdle() {
        runPendingFlushes();
        runPendingReadiness();
        if (udp.empty()) return;
        uint64_t now = clock->nowMs();
        for (auto& [id, endpoint] : udp) {
            if (endpoint.dead || now - endpoint.lastActivity < config.udpIdleMs) continue;
            endpoint.dead = true;
            if (endpoint.reported) queueEvent(MSG_UDP_CLOSED, endpoint.id, &endpoint.record, sizeof endpoint.record);
        }
    }

    // ------------------------------------------------------------------ teardown of the dead
    void reap() {
        for (auto it = tcp.begin(); it != tcp.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            closeTcp(it->second);
            it = tcp.erase(it);
        }
        for (auto it = udp.begin(); it != udp.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            auto key = udpByClient.find(udpKey(it->second.pair, it->second.client));
            if (key != udpByClient.end() && key->second == it->first) udpByClient.erase(key);
            closeFd(it->second.sock);
            it = udp.erase(it);
        }
        for (auto it = devices.begin(); it != devices.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            closeFd(it->second.fd);
            it = devices.erase(it);
        }
    }
};

Driver::Driver(Config config, std::string devicePath, Clock* clock)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(devicePath), clock)) {}

Driver::~Driver() = default;

bool Driver::start(std::string& error) { return impl_->start(error); }

const std::vector<Address>& Driver::listenAddresses() const { return impl_->listenAddresses; }

void Driver::run() { impl_->run(); }

size_t Driver::queuedEventBytes() const { return impl_->publishedEventBytes.load(std::memory_order_acquire); }

void Driver::stop() {
    impl_->stopping.store(true, std::memory_order_release);
    wake();
}

void Driver::wake() {
    uint64_t one = 1;
    if (impl_->wakeFd >= 0) {
        ssize_t ignored = ::write(impl_->wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

}  // namespace zorvnet
