// The smallest thing that plays the driver over the device link, for the benchmarks: a
// listening SOCK_SEQPACKET socket at <root>/devices/Ctrl<name>, the accepted connection, and
// the frames {op, tag, status, size} + body both ways. The caller runs the serving loop itself
// (on the benchmark thread, or on a thread of its own), so nothing here adds a hand-off.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/device_link.h"

namespace zorvbench {

using namespace zorvlink;

using Frame = LinkHeader;

// The largest datagram of the link: a batch plus its header fits with room to spare.
constexpr size_t MAX_DATAGRAM = LINK_MAX_DATAGRAM;

inline void sizeBuffers(int fd) { sizeLinkBuffers(fd); }

// Listens as the device \\.\Ctrl<name> of the host root `root`; -1 on failure.
inline int listenDevice(const std::string& root, const std::string& name) {
    std::string folder = root + "/devices";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/Ctrl" + name;
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sizeBuffers(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One received datagram: its header and body. False at the end of the connection.
struct Received {
    Frame frame{};
    std::vector<unsigned char> body;
};

inline bool receiveFrame(int fd, Received* out, unsigned char* scratch, size_t scratchSize) {
    ssize_t n;
    do {
        n = recv(fd, scratch, scratchSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(LINK_HEADER_SIZE)) return false;
    out->frame = decodeLinkHeader(scratch);
    out->body.assign(scratch + LINK_HEADER_SIZE, scratch + n);
    return true;
}

// Sends the header and `length` body bytes as one datagram.
inline bool sendFrame(int fd, const Frame& frame, const void* body, size_t length) {
    unsigned char head[LINK_HEADER_SIZE];
    encodeLinkHeader(head, frame);
    iovec parts[2] = {{head, LINK_HEADER_SIZE}, {const_cast<void*>(body), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length != 0 ? 2 : 1;
    ssize_t n;
    do {
        n = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(LINK_HEADER_SIZE + length);
}

inline bool complete(int fd, uint32_t tag, uint32_t status, uint32_t size, const void* body = nullptr,
                     size_t length = 0) {
    return sendFrame(fd, Frame{OP_COMPLETE, tag, status, size}, body, length);
}

// Driver events: the library's 16-byte message header {code, id, length} and the payload.
inline void appendEvent(std::vector<unsigned char>* batch, uint32_t code, uint64_t id, const void* payload,
                        uint32_t length) {
    unsigned char header[16];
    std::memcpy(header, &code, 4);
    std::memcpy(header + 4, &id, 8);
    std::memcpy(header + 12, &length, 4);
    batch->insert(batch->end(), header, header + 16);
    const auto* bytes = static_cast<const unsigned char*>(payload);
    if (length != 0) batch->insert(batch->end(), bytes, bytes + length);
}

constexpr uint32_t EVENT_TCP_CONNECTED = 0;
constexpr uint32_t EVENT_TCP_SEND = 3;
constexpr uint32_t TCP_CONNECTION_BYTES = 67;

// A filtered outbound IPv4 connection record (filteringFlags 0x2, family 2).
inline std::vector<unsigned char> tcpConnectionRecord() {
    std::vector<unsigned char> record(TCP_CONNECTION_BYTES, 0);
    record[0] = 0x2;
    record[8] = 1;
    record[9] = 2;
    return record;
}

}  // namespace zorvbench
