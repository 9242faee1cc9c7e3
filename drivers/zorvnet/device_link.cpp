// The device socket: the library's connections to it, its requests, the replies, and the
// events handed over in read completions.
#include "driver_impl.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/hostroot.h"

namespace zorvnet {

static std::string parentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Driver::Impl::openDevice(std::string& error) {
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
    deviceBound = true;
    deviceListenFd = fd;
    if (chmod(devicePath.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        error = "cannot listen on " + devicePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Driver::Impl::queueEvent(uint32_t code, uint64_t id, const void* payload, size_t length) {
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

void Driver::Impl::eventTaken(const Event& event) {
    eventBytes -= event.message.size();
    if (event.code == MSG_TCP_CAN_SEND || event.code == MSG_TCP_CAN_RECEIVE) {
        auto it = tcp.find(event.id);
        if (it != tcp.end())
            flowOf(it->second, event.code == MSG_TCP_CAN_SEND).readyQueued = false;
    } else if (event.code == MSG_UDP_CAN_SEND || event.code == MSG_UDP_CAN_RECEIVE) {
        auto it = udp.find(event.id);
        if (it != udp.end())
            (event.code == MSG_UDP_CAN_SEND ? it->second.canSendQueued : it->second.canReceiveQueued) = false;
    }
}

// Completes pending reads with as many whole events as each one holds.
void Driver::Impl::deliver() {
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

void Driver::Impl::reply(uint64_t serial, uint32_t op, uint32_t tag, uint32_t status, uint32_t size,
           const void* body, size_t bodyLength) {
    std::string datagram = linkHeader(op, tag, status, size, bodyLength);
    if (bodyLength) datagram.append(static_cast<const char*>(body), bodyLength);
    queueDatagramToLibrary(serial, std::move(datagram));
}

// A link header with room reserved for `bodyLength` more bytes.
std::string Driver::Impl::linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, size_t bodyLength) {
    unsigned char bytes[LINK_HEADER];
    encodeLinkHeader(bytes, LinkHeader{op, tag, status, size});
    std::string datagram;
    datagram.reserve(LINK_HEADER + bodyLength);
    datagram.append(reinterpret_cast<const char*>(bytes), LINK_HEADER);
    return datagram;
}

void Driver::Impl::queueDatagramToLibrary(uint64_t serial, std::string&& datagram) {
    auto it = devices.find(serial);
    if (it == devices.end() || it->second.dead) return;
    DeviceConn& device = it->second;
    device.replyBytes += datagram.size();
    device.replies.push_back(std::move(datagram));
    flushReplies(serial, device);
}

void Driver::Impl::flushReplies(uint64_t serial, DeviceConn& device) {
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

void Driver::Impl::dropDevice(uint64_t serial, DeviceConn& device) {
    if (device.dead) return;
    device.dead = true;
    if (serial == client) endSession();
}

void Driver::Impl::acceptDevices() {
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

// True when the peer of a connected socket has gone (or shut its sending side).
static bool hungUp(int fd) {
    pollfd probe{fd, POLLRDHUP, 0};
    return poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void Driver::Impl::deviceReady(uint64_t serial, uint32_t mask) {
    auto it = devices.find(serial);
    if (it == devices.end() || it->second.dead) return;
    if (unwanted(it->second.fd)) return;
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
            // recv gives 0 both for an empty datagram and at the end of the connection; only
            // the socket's hang-up says the library went away. An empty datagram is a
            // malformed request with no tag to answer, and is dropped.
            if (hungUp(it->second.fd)) {
                dropDevice(serial, it->second);
                return;
            }
            continue;
        }
        request(serial, it->second, size_t(n));
    }
}

// One request datagram of `total` bytes (more than the buffer when it was truncated).
void Driver::Impl::request(uint64_t serial, DeviceConn& device, size_t total) {
    if (total < LINK_HEADER) return;  // no tag to answer to
    const unsigned char* bytes = requestBuffer.data();
    const LinkHeader header = decodeLinkHeader(bytes);
    const uint32_t op = header.op, tag = header.tag, status = header.status, size = header.size;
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

uint32_t Driver::Impl::queryAddress(uint32_t code, const unsigned char* in, size_t inLength, uint32_t outSize,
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
    addressToSlot(localAddressOf(it->second), out + MESSAGE_HEADER_SIZE);
    return 0;
}

// The library went away: what it filtered cannot be carried on without it. Released and
// unfiltered connections go on relaying by themselves.
void Driver::Impl::endSession() {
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
    touchAll = true;
}

}  // namespace zorvnet
