// The link server, on the link thread: the device socket, the library's connections to it, each
// request as it comes in and every datagram that goes out. It answers by itself what needs none
// of a relay's state: the first OPEN, requests on a connection that did not open, and the
// library's reads and their cancels, which the library's queue (library_queue.cpp) serves.
// Every other request goes to the relay whose connection or endpoint it names (the first, when
// it names none), in the order it came; the datagrams the queue and the relays make come back in
// the order they were made.
// A connection that took the shared rings at OPEN carries the same datagrams through them, in
// the same order; its socket then only says when the library has gone.
#include "driver_impl.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/hostroot.h"

namespace zorvnet {

static std::string parentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool LinkServer::openDevice(std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || shared.linkWake.fd() < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (devicePath.empty() || devicePath.size() >= sizeof where.sun_path) {
        error = "device path does not fit a socket address: " + devicePath;
        return false;
    }
    std::memcpy(where.sun_path, devicePath.c_str(), devicePath.size() + 1);

    // Whoever can write the device's folder or the root above it can plant a device of their
    // own or take ours: both must be real folders of this user that nobody else may enter.
    std::string folder = parentFolder(devicePath);
    for (const std::string& fence : {parentFolder(folder), folder}) {
        std::string reason;
        if (!zorvhost::isPrivateFolder(fence, &reason)) {
            error = "not a private folder of this user: " + fence + " (" + reason + ")";
            return false;
        }
    }

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat info {};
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
    bound = true;
    listenFd = fd;
    if (chmod(devicePath.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        error = "cannot listen on " + devicePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void LinkServer::run() {
    ZORVNET_ON_OWNING_THREAD();
    owningThread.enter();
    pthread_setname_np(pthread_self(), "zorvnet-link");  // as ps, top and perf show it
    using Steady = std::chrono::steady_clock;
    epoll_event ready[64];
    const auto spin = std::chrono::microseconds(config.busyPollUs);
    Steady::time_point lastTraffic{};
    while (!shared.stopping.load(std::memory_order_acquire)) {
        bool sent = takeOutbound();
        bool took = serveRings();
        reapDevices();
        refreshInterest();
        // As the loop does: a request follows its reply within microseconds while traffic flows,
        // so the socket and the rings are polled for a bounded time before the thread sleeps.
        bool spinning = spin.count() > 0 && Steady::now() - lastTraffic < spin;
        bool sleeps = false;
        if (!spinning) {
            if (!shared.linkWake.maySleep([this] { return shared.outboundWaiting() || shared.stopping.load(std::memory_order_acquire); }))
                continue;
            if (!ringsMaySleep()) {
                shared.linkWake.awake();
                continue;
            }
            sleeps = true;
        }
        int n = epoll_wait(epollFd, ready, 64, sleeps ? -1 : 0);
        if (sleeps) {
            shared.linkWake.awake();
            ringsAwake();
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((n > 0 || sent || took) && spin.count() > 0) lastTraffic = Steady::now();
        for (int i = 0; i < n; ++i) {
            Kind kind = static_cast<Kind>(ready[i].data.u64 >> 56);
            uint64_t id = ready[i].data.u64 & ((uint64_t(1) << 56) - 1);
            if (kind == K_WAKE) {
                shared.linkWake.drain();
            } else if (kind == K_DEVICE_LISTEN) {
                acceptDevices();
            } else if (kind == K_DEVICE) {
                deviceReady(id, ready[i].events);
            } else if (kind == K_DEVICE_RING && !sleeps) {
                // Woken while polling (the library gave room back): the eventfd is emptied here;
                // after a sleep ringsAwake() did it. The next turn serves the rings.
                auto it = devices.find(id);
                if (it != devices.end() && it->second.rings) it->second.rings->awake();
            }
        }
    }
    // The relays may be waiting for nothing else: make sure they see the stop too.
    shared.stop();
    owningThread.leave();
}

void LinkServer::refreshInterest() {
    ZORVNET_ON_OWNING_THREAD();
    watchIn(epollFd, watches, shared.linkWake.fd(), token(K_WAKE, 0), EPOLLIN);
    watchIn(epollFd, watches, listenFd, token(K_DEVICE_LISTEN, 0), EPOLLIN);
    const size_t handed = shared.handedBytes.load(std::memory_order_acquire);
    bool throttled = false;
    for (auto& [serial, device] : devices) {
        const bool live = !device.dead && !device.closing;
        const bool reading = live && device.replyBytes + handed < REPLY_LIMIT;
        if (live && !reading) throttled = throttled || handed > 0;
        uint32_t mask = 0;
        if (device.rings) {
            // Requests come on the ring, and the driver's eventfd says when the library wrote
            // one or gave room back while this thread slept. The socket is read only to drop
            // what comes on it and to see the hang-up.
            if (!device.dead) mask = EPOLLIN;
            watchIn(epollFd, watches, device.rings->wakeFd(), token(K_DEVICE_RING, serial), mask);
        } else {
            if (reading) mask |= EPOLLIN;
            if (!device.dead && !device.replies.empty()) mask |= EPOLLOUT;
        }
        watchIn(epollFd, watches, device.fd, token(K_DEVICE, serial), mask);
    }
    if (throttled) {
        shared.linkThrottled.store(true, std::memory_order_seq_cst);
        // The loop may have taken everything before it could see the flag.
        if (shared.handedBytes.load(std::memory_order_seq_cst) < handed) shared.linkWake.ring();
    }
}

// Sends what the library's queue holds; true when there was anything.
bool LinkServer::takeOutbound() {
    ZORVNET_ON_OWNING_THREAD();
    bool broken = false;
    const bool any = shared.takeOutbound(outbound, broken);
    for (Outbound& out : outbound) {
        shared.handedBytes.fetch_sub(out.datagram.size(), std::memory_order_acq_rel);
        sendToDevice(out.device, std::move(out.datagram));
    }
    outbound.clear();
    if (broken) {
        auto it = devices.find(openedDevice);
        if (it != devices.end()) dropDevice(it->first, it->second);
    }
    return any;
}

void LinkServer::handToRelay(size_t relay, Inbound&& in) {
    ZORVNET_ON_OWNING_THREAD();
    RelayInbox& inbox = *shared.relays[relay];
    shared.handedBytes.fetch_add(in.bytes.size(), std::memory_order_acq_rel);
    inbox.requests.push(std::move(in));
    inbox.wake.notify();
}

void LinkServer::handToEveryRelay(const Inbound& in) {
    ZORVNET_ON_OWNING_THREAD();
    for (size_t i = 0; i < shared.relays.size(); ++i) handToRelay(i, Inbound(in));
}

// A write's message and a query's input both start with a kind and the id they name.
size_t LinkServer::relayFor(const unsigned char* datagram, size_t length) const {
    ZORVNET_ON_OWNING_THREAD();
    if (length < LINK_HEADER + 12) return 0;
    return shared.relayOf(getU64(datagram + LINK_HEADER + 4));
}

void LinkServer::sendToDevice(uint64_t serial, std::string&& datagram) {
    ZORVNET_ON_OWNING_THREAD();
    auto it = devices.find(serial);
    if (it == devices.end() || it->second.dead) return;
    DeviceConn& device = it->second;
    device.replyBytes += datagram.size();
    device.replies.push_back(std::move(datagram));
    flushReplies(serial, device);
}

// Sends the replies in order, as many as the socket or the reply ring takes now. One that does
// not fit waits for the next turn (on the rings the library is asked to wake this thread once it
// gives room back); one that can never go (too big: never for a reply made here, and a lost reply
// would hang its caller) or a connection that ended, a ring whose reader broke the rules
// included, drops the connection.
void LinkServer::flushReplies(uint64_t serial, DeviceConn& device) {
    ZORVNET_ON_OWNING_THREAD();
    while (!device.replies.empty()) {
        const std::string& next = device.replies.front();
        const LinkIo sent = LinkPort(device.fd, device.rings.get()).sendRaw(next.data(), next.size(), nullptr, 0, LINK_NOW);
        if (sent == LinkIo::Again) return;
        if (sent != LinkIo::Done) {
            dropDevice(serial, device);
            return;
        }
        device.replyBytes -= next.size();
        device.replies.pop_front();
    }
    if (device.closing) dropDevice(serial, device);
}

void LinkServer::dropDevice(uint64_t serial, DeviceConn& device) {
    ZORVNET_ON_OWNING_THREAD();
    if (device.dead) return;
    device.dead = true;
    if (serial != openedDevice) return;
    openedDevice = 0;
    shared.sessionEnded(serial);
    Inbound ended;
    ended.kind = Inbound::SessionEnded;
    ended.device = serial;
    handToEveryRelay(ended);
}

void LinkServer::reapDevices() {
    ZORVNET_ON_OWNING_THREAD();
    for (auto it = devices.begin(); it != devices.end();) {
        if (!it->second.dead) {
            ++it;
            continue;
        }
        if (it->second.rings) {
            // The library holds the same eventfd: closing ours would not take it out of the set.
            const int wake = it->second.rings->wakeFd();
            epoll_ctl(epollFd, EPOLL_CTL_DEL, wake, nullptr);
            watches.erase(wake);
        }
        watches.erase(it->second.fd);
        close(it->second.fd);
        it = devices.erase(it);
    }
}

void LinkServer::acceptDevices() {
    ZORVNET_ON_OWNING_THREAD();
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        device.pid = device.credentialsOk && peer.pid > 0 ? uint32_t(peer.pid) : 0;
        devices.emplace(nextDevice++, std::move(device));
    }
}

void LinkServer::deviceReady(uint64_t serial, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    auto it = devices.find(serial);
    if (it == devices.end() || it->second.dead) return;
    // A descriptor with no interest left reports only its hang-up: it leaves the set.
    if (unwantedIn(epollFd, watches, it->second.fd)) return;
    if (mask & EPOLLOUT) flushReplies(serial, it->second);
    if (!(mask & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    for (int i = 0; i < 32; ++i) {
        it = devices.find(serial);
        if (it == devices.end() || it->second.dead || it->second.closing) return;
        DeviceConn& device = it->second;
        if (device.rings) {
            // The rings carry every datagram now (from the OPEN that took them on): the socket
            // only says when the library has gone, and what comes on it is dropped.
            if (LinkPort(device.fd, device.rings.get()).socketEnded()) dropDevice(serial, device);
            return;
        }
        if (device.replyBytes + shared.handedBytes.load(std::memory_order_acquire) >= REPLY_LIMIT) return;
        // An empty datagram is a malformed request with no tag to answer: intake drops it.
        size_t n = 0;
        const LinkIo got = LinkPort(device.fd).receive(requestBuffer.data(), requestBuffer.size(), &n, LINK_NOW);
        if (got == LinkIo::Again) return;
        if (got != LinkIo::Done) {
            dropDevice(serial, device);
            return;
        }
        intake(serial, device, n);
    }
}

// One request datagram of `total` bytes (more than the buffer when it was truncated).
void LinkServer::intake(uint64_t serial, DeviceConn& device, size_t total) {
    ZORVNET_ON_OWNING_THREAD();
    if (total < LINK_HEADER) return;  // no tag to answer to
    const LinkHeader header = decodeLinkHeader(requestBuffer.data());
    auto answer = [&](uint32_t status) {
        sendToDevice(serial, linkHeader(OP_COMPLETE, header.tag, status, 0, 0));
    };
    if (!device.opened) {
        if (header.op == OP_OPEN) {
            if (!device.credentialsOk) {
                device.closing = true;
                answer(ERROR_ACCESS_DENIED);
            } else if (openedDevice != 0) {
                // The refusal names the process that has the device open, for the library's
                // reason (docs/device-link.md, "Opening").
                device.closing = true;
                auto holder = devices.find(openedDevice);
                unsigned char pid[4];
                putU32(pid, holder != devices.end() ? holder->second.pid : 0);
                sendToDevice(serial, linkHeader(OP_COMPLETE, header.tag, ERROR_SHARING_VIOLATION, sizeof pid, sizeof pid) +
                                         std::string(reinterpret_cast<const char*>(pid), sizeof pid));
            } else {
                device.opened = true;
                openedDevice = serial;
                const bool rings = offerRings(header, total, device);
                shared.sessionOpened(serial, rings ? device.rings.get() : nullptr);
                Inbound opened;
                opened.kind = Inbound::SessionOpened;
                opened.device = serial;
                opened.postedWrites = rings && device.postedWrites;
                handToEveryRelay(opened);
                if (!rings) answer(0);
            }
        } else if (header.op != OP_CANCEL) {
            answer(ERROR_INVALID_HANDLE);  // a CANCEL names nothing outstanding: no answer
        }
        return;
    }
    const bool whole = total <= requestBuffer.size();
    if (header.op == OP_CANCEL) {
        shared.cancelRequest(serial, header.tag);
        return;
    }
    if (header.op == OP_READ && whole) {
        shared.readRequest(serial, header.tag, header.size);
        return;
    }
    Inbound in;
    in.device = serial;
    in.total = total;
    in.bytes.assign(reinterpret_cast<const char*>(requestBuffer.data()), std::min(total, requestBuffer.size()));
    handToRelay(whole ? relayFor(requestBuffer.data(), total) : 0, std::move(in));
}

// The library's OPEN asks for the shared rings (bit 0 of its feature bits), and they are not
// turned off: makes them and sends the answer that offers them, with their descriptors, and with
// posted writes when it asked for them too (bit 1) and they are not turned off either. Only while
// nothing of this connection waits to be sent, as the offer must be the next datagram the library
// receives. True when the offer went out: from then on every datagram of the connection goes
// through the rings. False leaves the connection on the socket, without posted writes.
bool LinkServer::offerRings(const LinkHeader& open, size_t total, DeviceConn& device) {
    ZORVNET_ON_OWNING_THREAD();
    if (!config.sharedRings || total < LINK_HEADER || !device.replies.empty()) return false;
    const unsigned char* body = requestBuffer.data() + LINK_HEADER;
    const size_t bodyBytes = std::min(total, requestBuffer.size()) - LINK_HEADER;
    if (!openAsksForRings(body, bodyBytes)) return false;
    const bool posted = config.postedWrites && openAsksForPostedWrites(body, bodyBytes);
    std::unique_ptr<RingLink> rings(RingLink::create());
    if (!rings) return false;
    int error = 0;
    const uint32_t features = LINK_FEATURE_SHARED_RINGS | (posted ? LINK_FEATURE_POSTED_WRITES : 0);
    if (!sendRingOffer(device.fd, open.tag, rings->ringBytes(), rings->fds(), LINK_FD_COUNT, &error, features))
        return false;
    device.rings = std::move(rings);
    device.postedWrites = posted;
    return true;
}

// Whether the link thread takes requests from this connection's ring now.
bool LinkServer::ringReadable(const DeviceConn& device) const {
    ZORVNET_ON_OWNING_THREAD();
    return device.rings && !device.dead && !device.closing &&
           device.replyBytes + shared.handedBytes.load(std::memory_order_acquire) < REPLY_LIMIT;
}

// Each connection on rings: the replies that waited for room, then the requests, as many as
// from a socket per readiness. True when any request was taken.
bool LinkServer::serveRings() {
    ZORVNET_ON_OWNING_THREAD();
    bool took = false;
    for (auto& [serial, device] : devices) {
        if (!device.rings || device.dead) continue;
        if (!device.replies.empty()) flushReplies(serial, device);
        took = takeFromRing(serial, device) || took;
    }
    return took;
}

bool LinkServer::takeFromRing(uint64_t serial, DeviceConn& device) {
    ZORVNET_ON_OWNING_THREAD();
    bool took = false;
    for (int i = 0; i < 32 && ringReadable(device); ++i) {
        // At most LINK_MAX_DATAGRAM, which the buffer holds whole.
        uint32_t length = 0;
        const RingNext next = device.rings->take(requestBuffer.data(), requestBuffer.size(), &length);
        if (next == RingNext::Empty) break;
        if (next == RingNext::Broken) {
            dropDevice(serial, device);
            break;
        }
        took = true;
        intake(serial, device, length);  // one shorter than a header is dropped there
    }
    return took;
}

// Before a sleep: each ring this thread reads is told it sleeps, then looked at once more. False
// (and awake again) when a request is there, which the library may have written before it could
// see the flag. A ring it does not read now (too many replies wait) is not told: what lets the
// thread read again wakes it by itself (the loop taking requests, or the library giving room back).
bool LinkServer::ringsMaySleep() {
    ZORVNET_ON_OWNING_THREAD();
    for (auto& [serial, device] : devices)
        if (ringReadable(device) && device.rings->in().hasData()) return false;  // no need to say it
    for (auto& [serial, device] : devices) {
        if (ringReadable(device) && !device.rings->maySleep()) {
            ringsAwake();
            return false;
        }
    }
    return true;
}

// After a sleep, or one given up: clears this side's flags and empties its eventfd. A reply that
// still waits for room asks for it again when the next turn flushes it.
void LinkServer::ringsAwake() {
    ZORVNET_ON_OWNING_THREAD();
    for (auto& [serial, device] : devices)
        if (device.rings && !device.dead) device.rings->awake();
}

}  // namespace zorvnet
